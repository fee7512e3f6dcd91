// The journal, the commit, the recovery and the decision receipt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/json.h"
#include "runtime/process.h"
#include "store/config_transaction.h"
#include "store/config_transaction_paths.h"

namespace ConfigTransaction {

namespace {

using detail::parentOf;

std::string_view phaseName(Phase phase) { return phase == Phase::committed ? "committed" : "prepared"; }

void optionalString(lm::json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// How many bytes a and b share at their start, and then at their end.
std::pair<size_t, size_t> sharedEnds(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 4096;
  size_t head = 0;
  while (head + kBlock <= n && std::memcmp(a.data() + head, b.data() + head, kBlock) == 0) head += kBlock;
  while (head < n && a[head] == b[head]) ++head;
  size_t tail = 0;
  const size_t room = n - head;
  while (tail + kBlock <= room &&
         std::memcmp(a.data() + a.size() - tail - kBlock, b.data() + b.size() - tail - kBlock, kBlock) == 0) {
    tail += kBlock;
  }
  while (tail < room && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return {head, tail};
}

bool continuationByte(std::string_view s, size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// Appends the escaped body of `s` in three parts split at `head` and `tail_at`; false,
// with `out` partly written, when a part is not UTF-8. Where each part starts in `out`
// goes to `at`.
bool escapeParts(std::string& out, std::string_view s, size_t head, size_t tail_at, size_t at[3]) {
  at[0] = out.size();
  if (!lm::json::detail::appendEscaped(out, s.substr(0, head))) return false;
  at[1] = out.size();
  if (!lm::json::detail::appendEscaped(out, s.substr(head, tail_at - head))) return false;
  at[2] = out.size();
  return lm::json::detail::appendEscaped(out, s.substr(tail_at));
}

// Appends out[from, from + n) to out.
void appendOwn(std::string& out, size_t from, size_t n) {
  out.reserve(out.size() + n);
  out.append(out.data() + from, n);
}

// The "before" and "after" members of a file. Its two texts differ in a few bytes: the
// bytes they share at their start and end are escaped once, for the before text, and
// copied into the after text. Escaping goes sequence by sequence, so where every part
// is UTF-8 the parts escaped one after another are the whole text escaped; where one is
// not, the texts are written as they would be alone (a text that is not UTF-8 becomes
// an array of byte values).
void textMembers(lm::json::Writer& w, const std::optional<std::string>& before, const std::string& after) {
  w.key("before");
  std::string& out = w.out();
  if (before) {
    auto [head, tail] = sharedEnds(*before, after);
    // Parts end between UTF-8 sequences, in both texts.
    while (head > 0 && (continuationByte(*before, head) || continuationByte(after, head))) --head;
    while (tail > 0 && (continuationByte(*before, before->size() - tail) || continuationByte(after, after.size() - tail))) {
      --tail;
    }
    const size_t mark = out.size();
    size_t at[3];
    out += '"';
    if (escapeParts(out, *before, head, before->size() - tail, at)) {
      out += '"';
      w.raw("");  // the value just appended
      const size_t head_bytes = at[1] - at[0], tail_at = at[2], tail_bytes = out.size() - 1 - at[2];
      w.key("after");
      const size_t after_mark = out.size();
      out += '"';
      appendOwn(out, at[0], head_bytes);
      if (lm::json::detail::appendEscaped(out, std::string_view(after).substr(head, after.size() - tail - head))) {
        appendOwn(out, tail_at, tail_bytes);
        out += '"';
        w.raw("");
        return;
      }
      out.resize(after_mark);
      w.string(after);
      return;
    }
    out.resize(mark);
  }
  optionalString(w, before);
  w.key("after").string(after);
}

// `phase_at`, when given, receives the offset of the phase's value (its opening quote).
std::string encode(const Journal& j, Phase phase, size_t* phase_at = nullptr) {
  // Configuration texts hold quotes and line feeds that take two bytes each: room for
  // twice the texts is only address space until written, and spares copying megabytes
  // over while the journal grows.
  size_t estimate = 512 + (j.preview_token ? 2 * j.preview_token->size() : 0);
  for (const Entry& e : j.entries) {
    estimate += 2 * (e.path.size() + e.after.size() + (e.before ? e.before->size() : 0)) + 256;
  }
  std::string out;
  out.reserve(estimate);
  lm::json::Writer w(out);
  w.beginObject();
  w.key("version").integer(j.version);
  w.key("transaction_id").string(j.transaction_id);
  w.key("operation_id");
  optionalString(w, j.operation_id);
  w.key("preview_token");
  optionalString(w, j.preview_token);
  w.key("candidate_digest").string(j.candidate_digest);
  w.key("before_generation").string(j.before_generation);
  w.key("after_generation").string(j.after_generation);
  w.key("phase");
  if (phase_at != nullptr) *phase_at = out.size();
  w.string(phaseName(phase));
  w.key("commit_deadline_ms");
  if (j.commit_deadline_ms) {
    w.integer(*j.commit_deadline_ms);
  } else {
    w.null();
  }
  w.key("entries").beginArray();
  for (const Entry& e : j.entries) {
    w.beginObject();
    w.key("path").string(e.path);
    textMembers(w, e.before, e.after);
    w.key("before_digest");
    optionalString(w, e.before_digest);
    w.key("after_digest").string(e.after_digest);
    w.key("mode").integer(e.mode);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

// ---- Strict reading ----

// A text is a JSON string or, when it is not UTF-8, an array of byte values.
bool readText(const lm::json::Value& v, std::string& out) {
  if (v.type == lm::json::Type::String) {
    out = v.text;
    return true;
  }
  if (v.type != lm::json::Type::Array) return false;
  if (v.bytes) {
    out = v.text;
    return true;
  }
  out.clear();
  out.reserve(v.items.size());
  for (const lm::json::Value& item : v.items) {
    if (item.type != lm::json::Type::Integer || item.integer < 0 || item.integer > 255) return false;
    out.push_back(static_cast<char>(item.integer));
  }
  return true;
}

bool readOptionalText(const lm::json::Value& v, std::optional<std::string>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!readText(v, text)) return false;
  out = std::move(text);
  return true;
}

bool readU32(const lm::json::Value& v, uint32_t& out) {
  if (v.type != lm::json::Type::Integer || v.integer < 0 || v.integer > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v.integer);
  return true;
}

bool readEntry(const lm::json::Value& v, Entry& e) {
  if (!v.isObject()) return false;
  bool path = false, before = false, after = false, before_digest = false, after_digest = false;
  for (const lm::json::Member& m : v.members) {
    bool ok;
    if (m.name == "path") {
      ok = path = readText(m.value, e.path);
    } else if (m.name == "before") {
      ok = before = readOptionalText(m.value, e.before);
    } else if (m.name == "after") {
      ok = after = readText(m.value, e.after);
    } else if (m.name == "before_digest") {
      ok = before_digest = readOptionalText(m.value, e.before_digest);
    } else if (m.name == "after_digest") {
      ok = after_digest = readText(m.value, e.after_digest);
    } else if (m.name == "mode") {
      ok = readU32(m.value, e.mode);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return path && before && after && before_digest && after_digest;
}

bool readJournal(const lm::json::Value& v, Journal& j) {
  if (!v.isObject()) return false;
  bool transaction_id = false, candidate_digest = false, before_generation = false,
       after_generation = false, phase = false, entries = false;
  for (const lm::json::Member& m : v.members) {
    bool ok;
    const std::string& n = m.name;
    if (n == "version") {
      ok = readU32(m.value, j.version);
    } else if (n == "transaction_id") {
      ok = transaction_id = readText(m.value, j.transaction_id);
    } else if (n == "operation_id") {
      ok = readOptionalText(m.value, j.operation_id);
    } else if (n == "preview_token") {
      ok = readOptionalText(m.value, j.preview_token);
    } else if (n == "candidate_digest") {
      ok = candidate_digest = readText(m.value, j.candidate_digest);
    } else if (n == "before_generation") {
      ok = before_generation = readText(m.value, j.before_generation);
    } else if (n == "after_generation") {
      ok = after_generation = readText(m.value, j.after_generation);
    } else if (n == "phase") {
      ok = phase = m.value.isString() && (m.value.text == "prepared" || m.value.text == "committed");
      if (ok) j.phase = m.value.text == "committed" ? Phase::committed : Phase::prepared;
    } else if (n == "commit_deadline_ms") {
      ok = m.value.isNull() || m.value.type == lm::json::Type::Integer;
      if (ok && !m.value.isNull()) {
        j.commit_deadline_ms = m.value.integer;
      } else {
        j.commit_deadline_ms.reset();
      }
    } else if (n == "entries") {
      ok = entries = m.value.isArray() && m.value.items.size() <= kMaxEntries;
      for (size_t i = 0; ok && i < m.value.items.size(); ++i) {
        Entry e;
        ok = readEntry(m.value.items[i], e);
        j.entries.push_back(std::move(e));
      }
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return transaction_id && candidate_digest && before_generation && after_generation && phase && entries;
}

// ---- Identity of the file an entry names ----

// The location of path with every existing directory resolved; the part that does
// not exist yet cannot hold a link, so "." and ".." are resolved by name there.
std::string canonicalLocation(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  auto parent = parentOf(path);
  std::string base = canonicalLocation(parent ? *parent : std::string("."));
  std::string name = detail::baseOf(path);
  if (name == "." || name.empty()) return base;
  if (name == "..") return parentOf(base).value_or("/");
  if (base != "/") base += '/';
  return base + name;
}

// Where a file that does not exist yet will be made, its links followed (two dangling
// links may name one file): the directory by device and inode, and the name. None
// when that directory is missing too.
std::optional<std::string> newFileLocation(const std::string& path) {
  auto target = resolveLinks(path);
  struct stat st;
  if (!target || ::fstat(target->dir.get(), &st) != 0) return std::nullopt;
  return "d" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + target->name;
}

// Two entries name the same file when an existing file has the same device and
// inode (a symlink, a hard link, "/x/./wm.toml"), or a new one the same location.
std::string fileIdentity(const std::string& path) {
  std::string id;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id += 'i';
    id += std::to_string(st.st_dev);
    id += ':';
    id += std::to_string(st.st_ino);
  } else {
    // Spelled canonically first, so that "/x/gone/../wm.toml" meets "/x/wm.toml".
    const std::string canonical = canonicalLocation(path);
    if (auto at = newFileLocation(canonical)) return *at;
    id += 'p';
    id += canonical;
  }
  return id;
}

bool sameContent(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool sameContent(const std::optional<std::string>& a, const std::string& b) { return a && *a == b; }

lm::Status checkDeadline(const Journal& j) {
  if (j.commit_deadline_ms && lm_now_ms() >= *j.commit_deadline_ms) return lm::Error::CommitExpired;
  return {};
}

lm::Status writeJournalText(const std::string& text) {
  // A journal of the reading limit could be written but never read back.
  if (text.size() >= kJournalLimit) return lm::Error::JournalTooLarge;
  return durableWrite(LM_TRY(journalPath()), text, 0600);
}

// A regular file read whole in one buffer of the size it had when opened: every file
// of a large configuration (and the journal) is read so, and growing a buffer chunk by
// chunk would copy and fault in each of them twice over. A file that changed size since
// is still read to its end, under the same limit.
// The text goes to `out`, whose buffer is reused when it is large enough.
lm::Status readSizedInto(int fd, size_t expected, size_t max_bytes, std::string& out) {
  // Emptied first: a buffer that must grow has nothing worth copying.
  out.clear();
  out.resize(expected);
  size_t got = 0;
  while (got < expected) {
    ssize_t n = ::read(fd, out.data() + got, expected - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lm::errnoError(errno);
    }
    if (n == 0) {
      out.resize(got);
      return {};
    }
    got += static_cast<size_t>(n);
  }
  // One byte more tells whether the end has come.
  char next;
  for (;;) {
    ssize_t n = ::read(fd, &next, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lm::errnoError(errno);
    }
    if (n == 0) return {};
    break;
  }
  if (got + 1 > max_bytes) return lm::Error::StreamTooLong;
  out += next;
  out += LM_TRY(lm::readAll(fd, max_bytes - got - 1));
  return {};
}

std::string encodeDecision(std::string_view operation_id, const Journal& j, Phase outcome) {
  bool committed = outcome == Phase::committed;
  std::string_view save = !committed ? "failed" : j.entries.empty() ? "unchanged" : "saved";
  std::string out;
  lm::json::Writer w(out);
  w.beginObject();
  w.key("operation_id").string(operation_id);
  w.key("preview_token");
  optionalString(w, j.preview_token);
  w.key("save").string(save);
  w.key("before_generation").string(j.before_generation);
  w.key("after_generation");
  if (committed) {
    w.string(j.after_generation);
  } else {
    w.null();
  }
  w.key("candidate_digest").string(j.candidate_digest);
  w.key("files").beginArray();
  for (const Entry& e : j.entries) {
    FileDetail d{e.path, e.before.has_value(), e.before_digest, e.after_digest, committed};
    w.beginObject();
    w.key("path").string(d.path);
    w.key("existed").boolean(d.existed);
    w.key("before_digest");
    optionalString(w, d.before_digest);
    w.key("after_digest").string(d.after_digest);
    w.key("decision").string(d.committed ? "committed" : "rolled_back");
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

lm::Status writeDecision(std::string_view operation_id, const Journal& j, Phase outcome) {
  std::string path = LM_TRY(receiptPath(operation_id, "decision"));
  return durableWrite(path, encodeDecision(operation_id, j, outcome), 0600);
}

}  // namespace

std::string encodeJournal(const Journal& journal) { return encode(journal, journal.phase); }

lm::Result<Journal> decodeJournal(std::string_view text) {
  auto parsed = lm::json::parseByteArrays(text);
  if (!parsed) {
    if (parsed.error() == lm::Error::OutOfMemory) return lm::Error::OutOfMemory;
    return lm::Error::InvalidJournal;
  }
  Journal j;
  if (!readJournal(*parsed, j)) return lm::Error::InvalidJournal;
  return j;
}

lm::Status validate(const Journal& j) {
  constexpr auto bad = lm::Error::InvalidJournal;
  if (j.version != 1 || j.entries.size() > kMaxEntries) return bad;
  if (j.transaction_id.size() != 64 || j.candidate_digest.size() != 64) return bad;
  if (j.before_generation.size() != 16 || j.after_generation.size() != 16) return bad;
  // Checked here rather than when the receipt is written: a recovery would otherwise
  // repair the files and then fail on the receipt every time it runs.
  if (j.operation_id && !validOperationId(*j.operation_id)) return bad;
  // Likewise a receipt its readers would refuse as too long (only an outsize preview
  // token can make one: the paths are bounded below). A committed outcome is the
  // longer one.
  if (j.operation_id && encodeDecision(*j.operation_id, j, Phase::committed).size() >= kDecisionLimit) {
    return bad;
  }
  if (j.entries.empty()) {
    if (!j.preview_token) return bad;
    return {};
  }
  for (size_t i = 0; i < j.entries.size(); ++i) {
    const Entry& e = j.entries[i];
    if (e.path.empty() || e.path[0] != '/' || e.path.size() > kMaxPathBytes) return bad;
    if (e.path.find('\0') != std::string::npos) return bad;
    // Texts must stay readable: the commit and the recovery read files below the limit.
    if (e.after.size() >= kConfigFileLimit) return bad;
    if (e.mode > 0777) return bad;
    if (e.after_digest != digest(e.after)) return bad;
    if (e.before) {
      if (e.before->size() >= kConfigFileLimit) return bad;
      if (!e.before_digest || *e.before_digest != digest(*e.before)) return bad;
    } else if (e.before_digest) {
      return bad;
    }
    for (size_t k = 0; k < i; ++k) {
      if (j.entries[k].path == e.path) return bad;
    }
  }
  std::vector<std::string> ids;
  ids.reserve(j.entries.size());
  for (const Entry& e : j.entries) {
    std::string id = fileIdentity(e.path);
    for (const std::string& seen : ids) {
      if (seen == id) return bad;
    }
    ids.push_back(std::move(id));
  }
  return {};
}

lm::Status writeJournal(const Journal& journal) { return writeJournalText(encodeJournal(journal)); }

lm::Result<std::optional<std::string>> readOptional(const std::string& path, size_t limit) {
  std::string out;
  if (!LM_TRY(readOptionalInto(path, limit, out))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

namespace {

// A file opened to be read whole, with what fstat says of it; none when it does not
// exist. Opened without blocking: a FIFO left where a file or the journal belongs would
// otherwise hold the writer (and its lock) until some other process writes to it.
struct Opened {
  lm::Fd fd;
  struct stat st {};
};

lm::Result<std::optional<Opened>> openWhole(const std::string& path, size_t limit) {
  auto opened = lm::openFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error() == lm::Error::FileNotFound) return std::optional<Opened>();
    return opened.error();
  }
  Opened out;
  out.fd = std::move(*opened);
  if (::fstat(out.fd.get(), &out.st) != 0) return lm::errnoError(errno);
  if (S_ISFIFO(out.st.st_mode) || S_ISSOCK(out.st.st_mode)) return lm::Error::InvalidArgument;
  if (S_ISDIR(out.st.st_mode)) return lm::Error::IsDir;
  int flags = ::fcntl(out.fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (limit == 0) return lm::Error::StreamTooLong;
  return std::optional<Opened>(std::move(out));
}

// Whether the file at path holds exactly `text` (none: it does not exist), with the
// errors readOptional gives, a file of `limit` bytes or more included. A regular file is
// compared piece by piece as it is read: the commit looks at each file twice and keeps
// nothing of it, so it need not hold a mebibyte for it.
lm::Result<bool> holdsText(const std::string& path, size_t limit, const std::optional<std::string>& text) {
  auto opened = LM_TRY(openWhole(path, limit));
  if (!opened) return !text.has_value();
  if (!S_ISREG(opened->st.st_mode)) {
    const std::string now = LM_TRY(lm::readAll(opened->fd.get(), limit - 1));
    return text && now == *text;
  }
  constexpr size_t kPiece = 64 * 1024;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  bool same = text.has_value();
  size_t seen = 0;
  for (;;) {
    // Never more than one byte past the limit: that byte alone decides.
    const size_t want = std::min(kPiece, limit - seen);
    const ssize_t n = ::read(opened->fd.get(), piece.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lm::errnoError(errno);
    }
    if (n == 0) return same && seen == text->size();
    const auto got = static_cast<size_t>(n);
    if (same && (seen + got > text->size() || std::memcmp(piece.get(), text->data() + seen, got) != 0)) same = false;
    seen += got;
    if (seen >= limit) return lm::Error::StreamTooLong;
  }
}

// A file about to be replaced must still hold what was found in it: an editor may save
// it while the new text is written and synced, which a slow disk makes seconds, so it
// is compared once more right before the rename. The rename itself cannot be made
// conditional on the file's content, so the window between this comparison and the
// rename can only be shrunk (to the time of one read), never closed: the editor that
// keeps its file open without a lock we share can always win that race.
lm::Status stillHolds(const std::string& path, const std::optional<std::string>& text) {
  if (!LM_TRY(holdsText(path, kConfigFileLimit, text))) return lm::Error::RecoveryConflict;
  return {};
}

}  // namespace

lm::Result<bool> readOptionalInto(const std::string& path, size_t limit, std::string& out) {
  auto opened = LM_TRY(openWhole(path, limit));
  if (!opened) {
    out.clear();
    return false;
  }
  if (S_ISREG(opened->st.st_mode) && static_cast<uint64_t>(opened->st.st_size) < limit) {
    LM_TRY(readSizedInto(opened->fd.get(), static_cast<size_t>(opened->st.st_size), limit - 1, out));
    return true;
  }
  out = LM_TRY(lm::readAll(opened->fd.get(), limit - 1));
  return true;
}

lm::Status commit(const Journal& j, bool& durable, const std::function<lm::Status()>& before_writing) {
  durable = false;
  // Callers must hold the writer lock; without it a concurrent writer could interleave.
  if (lockDepth() == 0) return lm::Error::Unexpected;
  LM_TRY(validate(j));
  std::string journal_path = LM_TRY(journalPath());
  if (LM_TRY(readOptional(journal_path, kJournalLimit))) return lm::Error::RecoveryRequired;
  for (const Entry& e : j.entries) {
    if (!LM_TRY(holdsText(e.path, kConfigFileLimit, e.before))) return lm::Error::ExternalChange;
  }
  if (before_writing) LM_TRY(before_writing());
  // Whatever phase the caller set, files are only written under a "prepared" journal,
  // so a failure on the way is always rolled back.
  size_t phase_at = 0;
  std::string text = encode(j, Phase::prepared, &phase_at);
  LM_TRY(writeJournalText(text));
  for (const Entry& e : j.entries) {
    LM_TRY(checkDeadline(j));
    // A change since the journal was written is found right before the rename, the
    // latest moment it can be: a look before writing the new text would only repeat it.
    LM_TRY(durableWriteThroughLinks(e.path, e.after, e.mode, [&e]() { return stillHolds(e.path, e.before); }));
  }
  LM_TRY(checkDeadline(j));
  // The committed journal differs from the prepared one in the phase alone: the texts,
  // megabytes of escapes, are not encoded a second time.
  const std::string prepared = "\"" + std::string(phaseName(Phase::prepared)) + "\"";
  text.replace(phase_at, prepared.size(), "\"" + std::string(phaseName(Phase::committed)) + "\"");
  LM_TRY(writeJournalText(text));
  durable = true;
  if (j.operation_id) LM_TRY(writeDecision(*j.operation_id, j, Phase::committed));
  return removeJournal();
}

lm::Result<Recovery> recover() {
  if (lockDepth() == 0) return lm::Error::Unexpected;
  std::string root = LM_TRY(rootPath());
  removeTemporaries(root);
  removeTemporaries(root + "/receipts");
  std::string journal_path = LM_TRY(journalPath());
  auto text = LM_TRY(readOptional(journal_path, kJournalLimit));
  if (!text) return Recovery::none;
  Journal j = LM_TRY(decodeJournal(*text));
  text.reset();
  LM_TRY(validate(j));
  std::vector<std::string> dirs;
  for (const Entry& e : j.entries) {
    std::string dir = parentOf(e.path).value_or("/");
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) removeTemporaries(dir);
  for (const Entry& e : j.entries) removeTemporariesBeside(e.path);
  for (const Entry& e : j.entries) {
    auto current = LM_TRY(readOptional(e.path, kConfigFileLimit));
    if (!sameContent(current, e.before) && !sameContent(current, e.after)) return lm::Error::RecoveryConflict;
  }
  bool forward = j.phase == Phase::committed;
  for (const Entry& e : j.entries) {
    auto current = LM_TRY(readOptional(e.path, kConfigFileLimit));
    bool at_target = forward ? sameContent(current, e.after) : sameContent(current, e.before);
    if (at_target) continue;
    if (!sameContent(current, e.before) && !sameContent(current, e.after)) return lm::Error::RecoveryConflict;
    const auto unchanged = [&e, &current]() { return stillHolds(e.path, current); };
    if (forward) {
      LM_TRY(durableWriteThroughLinks(e.path, e.after, e.mode, unchanged));
    } else if (e.before) {
      LM_TRY(durableWriteThroughLinks(e.path, *e.before, e.mode, unchanged));
    } else {
      LM_TRY(removeThroughLinks(e.path));
    }
  }
  if (j.operation_id) LM_TRY(recordDecision(*j.operation_id, j));
  LM_TRY(removeJournal());
  return forward ? Recovery::committed : Recovery::rolled_back;
}

lm::Result<bool> pending() {
  if (lockDepth() == 0) return lm::Error::Unexpected;
  std::string journal_path = LM_TRY(journalPath());
  return LM_TRY(readOptional(journal_path, kJournalLimit)).has_value();
}

lm::Status removeJournal() {
  std::string root = LM_TRY(rootPath());
  std::string path = root + "/active.json";
  if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return lm::errnoError(errno);
  return syncDir(root);
}

lm::Status recordDecision(std::string_view operation_id, const Journal& journal) {
  return writeDecision(operation_id, journal, journal.phase);
}

}  // namespace ConfigTransaction
