/*
 * Keeps receipt files for each operation, so a repeated request under the same operation id is
 * answered from what the first attempt left instead of being run again. Under the transaction
 * lock, begin records a request digest in an intent file, or returns the status of an operation
 * already begun with the same request. finish stores the result document. status answers from the
 * result, else the decision, else the intent, in that order. Ids carry their issue second in their
 * first ten characters; prune deletes expired files and evicts the oldest finished operations when
 * the live totals pass their limits.
 */
#include "store/receipts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "base/fd.h"
#include "base/json_depth.h"
#include "base/numtext.h"
#include "base/sha256.h"
#include "runtime/config_ipc_client.h"
#include "store/config_transaction.h"

namespace receipts {

using lm::Error;
namespace ct = ConfigTransaction;

namespace {

constexpr std::string_view kDigestPrefix = "lumaren-operation-v1\n";
constexpr size_t kDigestBytes = 64;
constexpr size_t kGenerationBytes = 16;

void optionalString(lm::json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// A member copied as stored, null when the object lacks it.
void copied(lm::json::Writer& w, const lm::json::Value& object, std::string_view name) {
  if (const lm::json::Value* v = object.find(name)) {
    w.value(*v);
  } else {
    w.null();
  }
}

// Opens the response object and writes the shared members without closing it; each caller adds its
// own members and the final endObject.
void head(lm::json::Writer& w, bool ok, std::string_view operation_id, std::string_view receipt) {
  w.beginObject();
  w.key("ok").boolean(ok);
  w.key("protocol").integer(1);
  w.key("result_version").integer(1);
  w.key("operation_id").string(operation_id);
  w.key("receipt").string(receipt);
}

// Built from a decision receipt when no usable result exists. The stored fields are copied as they
// were, reload and toolkit states are reported as unknown, and the display state is asked for
// afresh from the preview token.
std::string recovered(std::string_view operation_id, const lm::json::Value& decision) {
  std::string out;
  lm::json::Writer w(out);
  head(w, true, operation_id, "recovered");
  w.key("save");
  copied(w, decision, "save");
  w.key("reload").string("unknown");
  w.key("display").string(displayState(decision.find("preview_token")));
  w.key("before_generation");
  copied(w, decision, "before_generation");
  w.key("after_generation");
  copied(w, decision, "after_generation");
  w.key("candidate_digest");
  copied(w, decision, "candidate_digest");
  w.key("files");
  copied(w, decision, "files");
  w.key("toolkit").beginObject();
  w.key("typography").string("unknown");
  w.key("cursor").string("unknown");
  w.endObject();
  w.endObject();
  return out;
}

// A receipt read as generic JSON must at least be an object to be taken apart.
lm::Result<lm::json::Value> parseObject(std::string_view text) {
  lm::json::Value v = LM_TRY(lm::json::parse(text));
  if (!v.isObject()) return Error::InvalidJson;
  return v;
}

// The same judgement without building the value: a stored result holds a whole
// snapshot, which as a value tree would take several times its size.
bool readsAsObject(std::string_view text) {
  auto type = lm::json::check(text);
  return type.has_value() && *type == lm::json::Type::Object;
}

// Strictly older than the window: an id issued exactly kRetentionSeconds before now is still live.
bool isExpired(int64_t issued, int64_t now) { return issued < now - kRetentionSeconds; }

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d != nullptr) closedir(d);
  }
};

}  // namespace

std::optional<int64_t> timestamp(std::string_view id) {
  // Needs at least kMinTimedIdBytes characters with a '-' at index 10, and then reads the first
  // ten characters as the issue second.
  if (!ct::validOperationId(id) || id.size() < kMinTimedIdBytes || id[10] != '-') return std::nullopt;
  auto issued = lm::numtext::parseInt<int64_t>(id.substr(0, 10));
  if (!issued) return std::nullopt;
  return *issued;
}

int64_t nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return ns / 1000000000;
}

lm::Status checkIssueTime(std::string_view id, int64_t now) {
  auto issued = timestamp(id);
  if (!issued) return Error::InvalidOperationId;
  // A malformed id and an id outside the window fail differently: an id too old, or more than
  // kFutureToleranceSeconds ahead of now, gives OperationIdExpired.
  if (isExpired(*issued, now) || *issued > now + kFutureToleranceSeconds) return Error::OperationIdExpired;
  return {};
}

// Feeds the prefix, the shell name, a newline and then the request bytes; the hex text is 64
// characters, the length decodeIntent requires of request_digest.
std::string requestDigest(std::string_view shell_name, std::string_view request) {
  lm::Sha256 h;
  h.update(kDigestPrefix);
  h.update(shell_name);
  h.update("\n");
  h.update(request);
  auto bytes = h.finish();
  std::string hex(bytes.size() * 2, '0');
  lm::writeHex(bytes.data(), bytes.size(), hex.data());
  return hex;
}

// A member of the wrong type or any other length is dropped rather than rejected, so the intent
// records only values of the expected shape and null otherwise.
std::optional<std::string> boundString(const lm::json::Value& object, std::string_view name, size_t length) {
  const lm::json::Value* v = object.find(name);
  if (v == nullptr || !v->isString() || v->text.size() != length) return std::nullopt;
  return v->text;
}

// All six members are always written, with absent optionals as null, which decodeIntent reads back
// as absent.
std::string encodeIntent(const Intent& intent) {
  std::string out;
  lm::json::Writer w(out);
  w.beginObject();
  w.key("version").integer(intent.version);
  w.key("request_digest").string(intent.request_digest);
  w.key("operation_id").string(intent.operation_id);
  w.key("preview_token");
  optionalString(w, intent.preview_token);
  w.key("candidate_digest");
  optionalString(w, intent.candidate_digest);
  w.key("expected_generation");
  optionalString(w, intent.expected_generation);
  w.endObject();
  return out;
}

lm::Result<Intent> decodeIntent(std::string_view text) {
  lm::json::Value v = LM_TRY(parseObject(text));
  Intent intent;
  bool has_digest = false;
  bool has_id = false;
  auto optional = [](const lm::json::Value& m, std::optional<std::string>& out) {
    if (m.isNull()) return true;
    if (!m.isString()) return false;
    out = m.text;
    return true;
  };
  // Members are checked in document order and the first bad one decides the error; a name met
  // twice keeps its later value.
  for (const lm::json::Member& m : v.members) {
    bool ok = true;
    if (m.name == "version") {
      ok = m.value.type == lm::json::Type::Integer && m.value.integer >= 0 && m.value.integer <= UINT32_MAX;
      if (ok) intent.version = static_cast<uint32_t>(m.value.integer);
    } else if (m.name == "request_digest") {
      ok = m.value.isString() && m.value.text.size() == kDigestBytes;
      if (ok) intent.request_digest = m.value.text;
      has_digest = true;
    } else if (m.name == "operation_id") {
      ok = m.value.isString();
      if (ok) intent.operation_id = m.value.text;
      has_id = true;
    } else if (m.name == "preview_token") {
      ok = optional(m.value, intent.preview_token);
    } else if (m.name == "candidate_digest") {
      ok = optional(m.value, intent.candidate_digest);
    } else if (m.name == "expected_generation") {
      ok = optional(m.value, intent.expected_generation);
    } else {
      return Error::UnknownField;
    }
    if (!ok) return Error::InvalidJson;
  }
  // version and the three optional members may be missing; request_digest and operation_id may
  // not.
  if (!has_digest || !has_id) return Error::MissingField;
  return intent;
}

lm::Result<std::vector<size_t>> evictions(const std::vector<Held>& held) {
  auto over = [](size_t intents, uint64_t bytes) { return intents > kMaxLiveIntents || bytes > kMaxLiveBytes; };
  size_t intents = 0, open_intents = 0;
  uint64_t bytes = 0, open_bytes = 0;
  std::vector<size_t> finished;
  for (size_t i = 0; i < held.size(); ++i) {
    const Held& h = held[i];
    intents += h.intent ? 1 : 0;
    bytes += h.bytes;
    if (h.finished()) {
      finished.push_back(i);
    } else {
      open_intents += h.intent ? 1 : 0;
      open_bytes += h.bytes;
    }
  }
  std::vector<size_t> out;
  if (!over(intents, bytes)) return out;
  // If the unfinished operations alone are over, removing every finished one could not help, so
  // nothing is chosen and the caller gets ReceiptCapacity.
  if (over(open_intents, open_bytes)) return Error::ReceiptCapacity;
  // Oldest issue second first, with the id breaking ties, so the choice does not depend on
  // directory order.
  std::sort(finished.begin(), finished.end(), [&](size_t a, size_t b) {
    if (held[a].issued != held[b].issued) return held[a].issued < held[b].issued;
    return held[a].id < held[b].id;
  });
  // Stops once both totals fit. Example: one intent over the limit, and the oldest finished
  // operation holds none. That operation is taken and lowers only the bytes, and the loop goes on
  // until one holding an intent has gone.
  for (size_t i : finished) {
    if (!over(intents, bytes)) break;
    out.push_back(i);
    intents -= held[i].intent ? 1 : 0;
    bytes -= held[i].bytes;
  }
  return out;
}

namespace {

lm::Status unlinkPresent(int dfd, const std::string& name) {
  // A file already gone counts as removed, so deleting an operation again after an interruption
  // does not fail on it.
  if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) return lm::errnoError(errno);
  return {};
}

// Deletes one operation's receipts (`names`, all in the directory `dfd`). The intent
// goes first and reaches the disk before anything else goes: from then on a begin of
// the id no longer finds the operation it would repeat, while the status still answers
// from the result, which goes last. Whatever a kill leaves is an operation without an
// intent that counts as finished, so the next prune or begin of the id takes the rest.
lm::Status removeOperation(int dfd, const std::string& id, const std::vector<std::string>& names) {
  const std::string intent = id + ".intent";
  const std::string result = id + ".result";
  for (const std::string& name : names) {
    if (name != intent) continue;
    LM_TRY(unlinkPresent(dfd, name));
    ::fsync(dfd);
  }
  for (const std::string& name : names) {
    if (name != intent && name != result) LM_TRY(unlinkPresent(dfd, name));
  }
  for (const std::string& name : names) {
    if (name == result) LM_TRY(unlinkPresent(dfd, name));
  }
  return {};
}

// What a prune stopped half-way left of `operation_id` (its intent already gone): a new
// operation under the id must not be answered for by an earlier one's decision or result.
lm::Status removeLeftovers(std::string_view operation_id) {
  bool removed = false;
  for (std::string_view kind : {"decision", "result"}) {
    std::string path = LM_TRY(ct::receiptPath(operation_id, kind));
    // Only what a prune would have deleted: a regular file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return lm::errnoError(errno);
    }
  }
  if (removed) LM_TRY(ct::syncDir(LM_TRY(ct::rootPath()) + "/receipts"));
  return {};
}

}  // namespace

lm::Status prune(int64_t now) {
  std::string dir = LM_TRY(ct::rootPath()) + "/receipts";
  LM_TRY(ct::makeParents(dir + "/x"));
  lm::Fd fd = LM_TRY(lm::openFile(dir, O_RDONLY | O_DIRECTORY));
  DIR* listing = fdopendir(fd.get());
  if (listing == nullptr) return lm::errnoError(errno);
  // The stream now owns the descriptor and closedir closes it, so the Fd must stop owning it.
  fd.release();
  DirCloser closer{listing};
  int dfd = dirfd(listing);

  std::vector<Held> held;
  std::vector<std::vector<std::string>> names;  // each operation's files, by its index in held
  std::unordered_map<std::string, size_t> index;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    dirent* e = readdir(listing);
    if (e == nullptr) {
      if (errno != 0) return lm::errnoError(errno);
      break;
    }
    // DT_UNKNOWN is let through because some filesystems leave d_type unset; the fstatat below
    // makes the real check.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    std::string_view name = e->d_name;
    // The id ends at the first dot and the kind is everything after it. Names without a dot, or
    // whose id carries no issue time, are left untouched.
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    std::string_view id = name.substr(0, dot);
    auto issued = timestamp(id);
    if (!issued) continue;
    struct stat st {};
    // Without following links, a symlink is seen as itself and skipped by the regular-file check.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return lm::errnoError(errno);
    if (!S_ISREG(st.st_mode)) continue;
    // Expired files are removed one by one as they are met, whatever their kind, and never enter
    // the totals.
    if (isExpired(*issued, now)) {
      if (::unlinkat(dfd, e->d_name, 0) != 0) return lm::errnoError(errno);
      continue;
    }
    auto [at, fresh] = index.try_emplace(std::string(id), held.size());
    if (fresh) {
      held.push_back(Held{std::string(id), *issued});
      names.emplace_back();
    }
    Held& h = held[at->second];
    h.bytes += static_cast<uint64_t>(st.st_size);
    std::string_view kind = name.substr(dot + 1);
    if (kind == "intent") h.intent = true;
    if (kind == "result") h.result = true;
    names[at->second].emplace_back(name);
  }
  // A capacity error returns here, before any file is deleted.
  const std::vector<size_t> evicted = LM_TRY(evictions(held));
  for (size_t i : evicted) LM_TRY(removeOperation(dfd, held[i].id, names[i]));
  if (!evicted.empty()) ::fsync(dfd);
  return {};
}

lm::Result<std::optional<std::string>> begin(std::string_view operation_id, std::string_view shell_name,
                                             std::string_view request) {
  ct::Lock lock = LM_TRY(ct::Lock::acquire());
  (void)LM_TRY(ct::recover());
  LM_TRY(checkIssueTime(operation_id, nowSeconds()));
  std::string digest = requestDigest(shell_name, request);
  std::string path = LM_TRY(ct::receiptPath(operation_id, "intent"));

  // An intent already on disk means the id was begun before: the same request gets back the
  // current status as a replay, and a different one is refused.
  if (auto stored = LM_TRY(ct::readOptional(path, kIntentLimit))) {
    Intent earlier = LM_TRY(decodeIntent(*stored));
    if (earlier.request_digest != digest) return Error::OperationIdReused;
    return std::optional<std::string>(LM_TRY(statusLocked(operation_id)));
  }

  // Only new operations prune, and the depth bound is checked on the raw text before parsing
  // builds a value tree.
  LM_TRY(prune(nowSeconds()));
  LM_TRY(lm::json::checkDepth(request, kMaxRequestDepth));
  lm::json::Value parsed = LM_TRY(lm::json::parse(request));
  if (!parsed.isObject()) return Error::InvalidJson;

  Intent intent;
  intent.request_digest = std::move(digest);
  intent.operation_id = std::string(operation_id);
  intent.preview_token = boundString(parsed, "preview_token", kDigestBytes);
  intent.candidate_digest = boundString(parsed, "candidate_digest", kDigestBytes);
  intent.expected_generation = boundString(parsed, "expected_generation", kGenerationBytes);
  // Leftovers must go before the intent is written, since statusLocked consults the result and
  // decision first and would otherwise answer with an earlier operation's outcome.
  LM_TRY(removeLeftovers(operation_id));
  LM_TRY(ct::durableWrite(path, encodeIntent(intent), 0600));
  // An empty optional tells the caller to carry out the operation; a filled one is the answer to
  // return instead.
  return std::optional<std::string>();
}

lm::Status finish(std::string_view operation_id, std::string_view result_document) {
  if (result_document.size() > kMaxResultBytes) return Error::ResultTooLarge;
  ct::Lock lock = LM_TRY(ct::Lock::acquire());
  std::string path = LM_TRY(ct::receiptPath(operation_id, "result"));
  return ct::durableWrite(path, result_document, 0600);
}

// Takes no lock; a bad id, a failed read and a missing file all give nullopt.
std::optional<std::string> decision(std::string_view operation_id) {
  auto path = ct::receiptPath(operation_id, "decision");
  if (!path) return std::nullopt;
  auto text = ct::readOptional(*path, kDecisionLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

lm::Status status(std::string_view operation_id, std::string& out) {
  if (!timestamp(operation_id)) return Error::InvalidOperationId;
  ct::Lock lock = LM_TRY(ct::Lock::acquire());
  auto recovery = ct::recover();
  // A recovery conflict is reported as a status document with ok false while the call itself
  // succeeds; any other recovery error is returned as an error.
  if (!recovery && recovery.error() == Error::RecoveryConflict) {
    out = recoveryConflict(operation_id);
    return {};
  }
  if (!recovery) return recovery.error();
  out = LM_TRY(statusLocked(operation_id));
  return {};
}

lm::Result<std::string> statusLocked(std::string_view operation_id) {
  int64_t now = nowSeconds();
  auto issued = timestamp(operation_id);
  if (!issued) return Error::InvalidOperationId;
  if (isExpired(*issued, now)) return unknown(operation_id, "expired", nullptr);

  // Any failure to read the result, an oversized one included, leaves the receipts
  // below to tell the outcome; so does a damaged one (a disk error, a hand edit),
  // which printed as stored would be no JSON document at all.
  std::string result_path = LM_TRY(ct::receiptPath(operation_id, "result"));
  auto result = ct::readOptional(result_path, kResultLimit);
  // Used only when the read succeeded, the file exists and its text checks as a JSON object; it is
  // then returned byte for byte.
  if (result && *result && readsAsObject(**result)) return std::move(**result);

  std::string decision_path = LM_TRY(ct::receiptPath(operation_id, "decision"));
  // Unlike the result, a failing decision or intent read is an error for the whole call.
  auto decision_text = LM_TRY(ct::readOptional(decision_path, kDecisionLimit));
  if (decision_text) return recovered(operation_id, LM_TRY(parseObject(*decision_text)));

  std::string intent_path = LM_TRY(ct::receiptPath(operation_id, "intent"));
  auto intent_text = LM_TRY(ct::readOptional(intent_path, kIntentLimit));
  if (!intent_text) return unknown(operation_id, "absent", nullptr);
  lm::json::Value intent = LM_TRY(parseObject(*intent_text));
  // An intent with no decision or usable result means the operation began but left no outcome, so
  // its recorded expectations are echoed back.
  return unknown(operation_id, "incomplete", &intent);
}

std::string unknown(std::string_view operation_id, std::string_view reason, const lm::json::Value* intent) {
  std::string out;
  lm::json::Writer w(out);
  head(w, true, operation_id, "unknown");
  w.key("reason").string(reason);
  w.key("save").string("uncertain");
  w.key("reload").string("unknown");
  // Without an intent no preview was recorded, so the display is not_requested; with one,
  // displayState asks for the preview's state.
  w.key("display").string(intent != nullptr ? displayState(intent->find("preview_token")) : "not_requested");
  w.key("before_generation");
  if (intent != nullptr) {
    copied(w, *intent, "expected_generation");
  } else {
    w.null();
  }
  w.key("candidate_digest");
  if (intent != nullptr) {
    copied(w, *intent, "candidate_digest");
  } else {
    w.null();
  }
  w.key("retry_allowed").boolean(false);
  w.endObject();
  return out;
}

std::string recoveryConflict(std::string_view operation_id) {
  std::string out;
  lm::json::Writer w(out);
  head(w, false, operation_id, "recovery_conflict");
  w.key("save").string("recovery_conflict");
  w.key("reload").string("unknown");
  w.key("display").string("not_requested");
  w.endObject();
  return out;
}

std::string displayState(const lm::json::Value* preview_token) {
  // Any failure to reach the service or to read its answer gives unknown; only the four listed
  // states pass through, and any other value also becomes unknown.
  if (preview_token == nullptr || !preview_token->isString()) return "not_requested";
  auto client = ConfigIpcClient::Client::open();
  if (!client) return "unknown";
  std::string params;
  lm::json::Writer w(params);
  w.beginObject().key("token").string(preview_token->text).endObject();
  auto answer = client->callValue("display.preview.status", params);
  client->close();
  if (!answer || !answer->isObject()) return "unknown";
  const lm::json::Value* state = answer->find("state");
  if (state == nullptr || !state->isString()) return "unknown";
  for (std::string_view known : {"kept", "reverted", "invalidated", "failed"}) {
    if (state->text == known) return state->text;
  }
  return "unknown";
}

}  // namespace receipts
