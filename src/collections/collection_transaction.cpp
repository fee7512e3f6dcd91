/*
 * Computes and checks the fingerprints that guard collection edits against concurrent changes to
 * the wm, rules and layout files. Each digest hashes a compact JSON array of a file's path and
 * text, with a tag and an existence flag in version 2, fed to SHA-256 piece by piece. sources
 * gathers both versions per file, and the snapshot writers publish them. On the way back, parse
 * validates a contract request and keeps a pointer into it, and Contract::check recomputes the
 * touched files' digests against that pointer. checkCollectionPreconditions performs the version 1
 * rebase test.
 */
#include "collections/collection_transaction.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/sha256.h"
#include "collections/collection_schema.h"
#include "collections/keybinds.h"
#include "collections/snap.h"
#include "collections/window_rules.h"
#include "store/values.h"

namespace collection_transaction {

namespace {

using lm::json::Value;
using schema::FileId;

// Request members a contract may carry without marking any file as touched; parse passes over them
// without checking their values.
constexpr std::string_view kCompanions[] = {"protocol",
                                            "expected_generation",
                                            "collection_apply_version",
                                            "protected_apply",
                                            "collection_preconditions_v2",
                                            "candidate_digest"};

// A linear scan over a fixed list; the array reference carries N, so no size is passed.
template <size_t N>
bool oneOf(std::string_view name, const std::string_view (&list)[N]) {
  for (auto item : list) {
    if (item == name) return true;
  }
  return false;
}

// The file a mutation member of a request edits.
std::optional<FileId> mutationSource(std::string_view member) {
  if (member == "window_rule_changes") return FileId::rules;
  if (member == "custom_keybind_changes") return FileId::wm;
  if (member == "snap_layouts" || member == "snap_zone_changes" || member == "default_snap_layout") {
    return FileId::layout;
  }
  return std::nullopt;
}

// Index of a file in arrays sized by schema::kFileCount, such as Contract::touched.
size_t at(FileId id) { return static_cast<size_t>(id); }

// Null-safe, so a missing member just fails the test; a string or boolean never matches.
bool isInteger(const Value* v, int64_t wanted) {
  return v != nullptr && v->type == lm::json::Type::Integer && v->integer == wanted;
}

}  // namespace

lm::Result<bool> exists(const std::string& path) {
  // F_OK tests presence only, and no AT_SYMLINK_NOFOLLOW is passed, so links are followed and a
  // dangling link reads as missing through ENOENT.
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, 0) == 0) return true;
  // A plain file where a directory should be: nothing can be at the path, as for a
  // missing directory on the way.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Other failures, such as EACCES on a directory on the way, become errors, so a path that cannot
  // be tested is never reported as absent.
  return lm::errnoError(errno);
}

namespace {

// The first element of every version 2 array, which keeps that array distinct from the version 1
// array of the same path and text.
constexpr std::string_view kSourceTag = "lumaren-collection-source-v2";

// The digests of the JSON arrays [path, text] (version 1) and [tag, path, present,
// text] (version 2), built and hashed as a whole: the form a text that is not UTF-8
// takes, and the reference the streamed form must equal.
SourceDigests wholeDigests(const ConfigDocument::ConfigFiles::File& file, bool present, bool v1, bool v2) {
  SourceDigests out;
  std::string array;
  lm::json::Writer w(array);
  if (v1) {
    w.beginArray().string(file.path).string(file.document.source()).endArray();
    out.version1 = lm::sha256Hex(array);
    // Clearing the buffer between the two arrays keeps version 1's bytes out of the version 2
    // hash.
    array.clear();
  }
  if (v2) {
    lm::json::Writer w2(array);
    w2.beginArray().string(kSourceTag).string(file.path).boolean(present);
    w2.string(file.document.source()).endArray();
    out.version2 = lm::sha256Hex(array);
  }
  return out;
}

std::string hexOf(lm::Sha256& hash) {
  const auto digest = hash.finish();
  // A SHA-256 digest is 32 bytes, so writeHex fills the 64-character buffer exactly.
  std::string out(64, '0');
  lm::writeHex(digest.data(), digest.size(), out.data());
  return out;
}

// The text, escaped once, goes to the hashes of the wanted versions piece by piece;
// the arrays are never held whole.
SourceDigests streamedDigests(const ConfigDocument::ConfigFiles::File& file, bool present, bool v1, bool v2) {
  // Each hash is first fed the bytes the Writer would emit before the text: for version 1, the
  // opening bracket, the escaped path and a comma with an opening quote; for version 2, the tag
  // and the path, then true or false. The path is escaped once into head and shared by both.
  lm::Sha256 first, second;
  std::string head;
  lm::json::appendString(head, file.path);
  if (v1) {
    first.update("[");
    first.update(head);
    first.update(",\"");
  }
  if (v2) {
    std::string tagged = "[";
    lm::json::appendString(tagged, kSourceTag);
    tagged += ',';
    tagged += head;
    tagged += present ? ",true,\"" : ",false,\"";
    second.update(tagged);
  }
  // Every escaped piece goes to whichever hashes are wanted, so the text is escaped only once for
  // both versions.
  const bool utf8 = lm::json::streamEscaped(file.document.source(), [&](std::string_view piece) {
    if (v1) first.update(piece);
    if (v2) second.update(piece);
  });
  // A text that is not valid UTF-8 drops the partial hashes and rebuilds the arrays whole. Its
  // digest then comes from the Writer's own handling of such text.
  if (!utf8) return wholeDigests(file, present, v1, v2);
  SourceDigests out;
  if (v1) {
    // Closing the string and the array completes the bytes the Writer would have produced for the
    // same values.
    first.update("\"]");
    out.version1 = hexOf(first);
  }
  if (v2) {
    second.update("\"]");
    out.version2 = hexOf(second);
  }
  return out;
}

}  // namespace

SourceDigests sourceDigests(const ConfigDocument::ConfigFiles::File& file, bool present) {
  return streamedDigests(file, present, true, true);
}

std::string sourceDigest(const ConfigDocument::ConfigFiles::File& file, bool present) {
  return streamedDigests(file, present, false, true).version2;
}

// out[i] belongs to source_ids[i]. An existence failure aborts the whole result through LM_TRY,
// before later files are hashed.
lm::Result<std::array<Source, source_ids.size()>> sources(const ConfigDocument::ConfigFiles& files) {
  std::array<Source, source_ids.size()> out;
  for (size_t i = 0; i < source_ids.size(); ++i) {
    const auto& file = files[source_ids[i]];
    // Existence is known before hashing because the version 2 digest includes it.
    out[i].present = LM_TRY(exists(file.path));
    out[i].digests = sourceDigests(file, out[i].present);
  }
  return out;
}

// Lists all three files, while parse accepts only the touched ones, so a request must quote the
// subset of sources for the files it edits.
void writePreconditions(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                        const std::array<Source, source_ids.size()>& sources) {
  w.beginObject();
  w.key("version").integer(2);
  w.key("sources").beginObject();
  for (size_t i = 0; i < source_ids.size(); ++i) {
    const auto& file = files[source_ids[i]];
    w.key(schema::name(source_ids[i])).beginObject();
    w.key("path").string(file.path);
    w.key("exists").boolean(sources[i].present);
    w.key("digest").string(sources[i].digests.version2);
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

// Relies on parse having proven that sources and each touched file's path, exists and digest are
// present with the right types, since the find results are not null-checked. Existence is tested
// anew, so a file created or deleted since the snapshot changes both the flag and the digest.
lm::Status Contract::check(const ConfigDocument::ConfigFiles& files) const {
  const Value* sources = preconditions->find("sources");
  for (FileId id : source_ids) {
    if (!touched[at(id)]) continue;
    const Value* source = sources->find(schema::name(id));
    const auto& file = files[id];
    const bool present = LM_TRY(exists(file.path));
    // The || chain tests path and existence before the costly digest. The first difference returns
    // ExternalChange, and the digest is skipped when a cheaper test already differs.
    if (source->find("path")->text != file.path || source->find("exists")->boolean != present ||
        source->find("digest")->text != sourceDigest(file, present)) {
      return lm::Error::ExternalChange;
    }
  }
  return {};
}

lm::Result<std::optional<Contract>> parse(const Value& request) {
  const Value* version = request.find("collection_apply_version");
  // Without a version the request is not a contract, unless it carries version 2 preconditions,
  // which only a contract may send.
  if (version == nullptr) {
    if (request.find("collection_preconditions_v2") != nullptr) return lm::Error::InvalidCollectionContract;
    return std::optional<Contract>();
  }
  const Value* protected_apply = request.find("protected_apply");
  // The version must be the integer 1 and protected_apply the boolean true; "1" or false both
  // refuse.
  if (!isInteger(version, 1) || protected_apply == nullptr || protected_apply->type != lm::json::Type::Bool ||
      !protected_apply->boolean) {
    return lm::Error::InvalidCollectionContract;
  }
  const Value* generation = request.find("expected_generation");
  if (generation == nullptr) return lm::Error::MissingGeneration;
  // Exactly 16 lowercase hexadecimal digits. A missing generation and a malformed one get
  // different errors.
  if (!generation->isString() || !lm::isLowerHex(generation->text, 16)) return lm::Error::InvalidGeneration;

  Contract contract;
  // Every member must be known. A mutation marks its file touched and must have the right shape,
  // companions pass, and backup_dir and create_user_override are type-checked. Any other name
  // refuses the whole request.
  for (const auto& member : request.members) {
    const std::string& name = member.name;
    const Value& value = member.value;
    if (auto file = mutationSource(name)) {
      contract.touched[at(*file)] = true;
      if (name == "default_snap_layout") {
        // A string, and valid only alongside snap_layouts in the same request.
        if (!value.isString() || request.find("snap_layouts") == nullptr) {
          return lm::Error::InvalidCollectionContract;
        }
      } else if (!value.isArray()) {
        return lm::Error::InvalidCollectionContract;
      }
    } else if (oneOf(name, kCompanions)) {
      continue;
    } else if (name == "backup_dir") {
      if (!value.isString() || value.text.empty()) return lm::Error::InvalidCollectionContract;
    } else if (name == "create_user_override") {
      if (value.type != lm::json::Type::Bool) return lm::Error::InvalidCollectionContract;
    } else {
      return lm::Error::InvalidCollectionContract;
    }
  }

  // Optional at this stage, but malformed if present; checkCandidateDigest later requires it and
  // its value.
  if (const Value* digest = request.find("candidate_digest")) {
    if (!digest->isString() || !lm::isLowerHex(digest->text, 64)) return lm::Error::CandidateMismatch;
  }

  const Value* preconditions = request.find("collection_preconditions_v2");
  // Exactly two members, one being version 2, so the second must be sources for the lookup below
  // to succeed.
  if (preconditions == nullptr || !preconditions->isObject() || preconditions->members.size() != 2 ||
      !isInteger(preconditions->find("version"), 2)) {
    return lm::Error::InvalidCollectionPreconditions;
  }
  const Value* sources = preconditions->find("sources");
  if (sources == nullptr || !sources->isObject()) return lm::Error::InvalidCollectionPreconditions;
  size_t touched = 0;
  for (FileId id : source_ids) {
    if (!contract.touched[at(id)]) continue;
    ++touched;
    const Value* source = sources->find(schema::name(id));
    // Exactly three members per source, so there is room only for path, exists and digest.
    if (source == nullptr || !source->isObject() || source->members.size() != 3) {
      return lm::Error::InvalidCollectionPreconditions;
    }
    const Value* path = source->find("path");
    const Value* present = source->find("exists");
    const Value* digest = source->find("digest");
    if (path == nullptr || !path->isString() || path->text.empty() || present == nullptr ||
        present->type != lm::json::Type::Bool || digest == nullptr || !digest->isString() ||
        !lm::isLowerHex(digest->text, 64)) {
      return lm::Error::InvalidCollectionPreconditions;
    }
  }
  // touched == 0 refuses a contract that edits nothing. The size test refuses quotes for untouched
  // files: a request with only window_rule_changes may quote the rules file alone, and quoting wm
  // too gives 2 != 1.
  if (touched == 0 || sources->members.size() != touched) return lm::Error::InvalidCollectionPreconditions;
  // Keeps a pointer into request, so the request must outlive the Contract.
  contract.preconditions = preconditions;
  return std::optional<Contract>(contract);
}

lm::Status checkCandidateDigest(const Value& request, std::string_view expected) {
  const Value* digest = request.find("candidate_digest");
  // Unlike parse, a missing digest fails here too, and a value different from expected gets the
  // same error as a malformed one.
  if (digest == nullptr || !digest->isString() || !lm::isLowerHex(digest->text, 64) || digest->text != expected) {
    return lm::Error::CandidateMismatch;
  }
  return {};
}

void writeReport(lm::json::Writer& w, const Report& report) {
  w.beginObject();
  w.key("version").integer(report.version);
  w.key("requested_generation").string(report.requested_generation);
  w.key("effective_generation").string(report.effective_generation);
  w.key("rebased").boolean(report.rebased);
  w.key("candidate_digest").string(report.candidate_digest);
  w.key("base_preconditions");
  // A null pointer writes JSON null rather than leaving out the key, so the report always has the
  // same members.
  if (report.base_preconditions != nullptr) {
    w.value(*report.base_preconditions);
  } else {
    w.null();
  }
  w.endObject();
}

}  // namespace collection_transaction

namespace operations {

using schema::FileId;

std::string collectionDigest(const ConfigDocument::ConfigFiles::File& file) {
  // present is passed as false because only version 1 is computed, and its array holds no
  // existence flag.
  return collection_transaction::streamedDigests(file, false, true, false).version1;
}

lm::Status checkCollectionPreconditions(const lm::json::Value& request, const ConfigDocument::ConfigFiles& files) {
  const lm::json::Value* preconditions = request.find("collection_preconditions");
  // A request without preconditions cannot be rebased, so it is treated as an external change.
  if (preconditions == nullptr) return lm::Error::ExternalChange;
  if (!preconditions->isObject()) return lm::Error::InvalidCollectionPreconditions;
  bool any = false;
  for (const auto& member : request.members) {
    const std::string& name = member.name;
    // The listed bookkeeping members, including default_snap_layout, need no quoted digest. Only
    // collection edits do, and any other member blocks the rebase.
    if (name == "protocol" || name == "expected_generation" || name == "collection_preconditions" ||
        name == "backup_dir" || name == "create_user_override" || name == "default_snap_layout") {
      continue;
    }
    FileId file;
    if (name == "custom_keybind_changes") {
      file = FileId::wm;
    } else if (name == "snap_layouts" || name == "snap_zone_changes") {
      file = FileId::layout;
    } else if (name == "window_rule_changes") {
      file = FileId::rules;
    } else {
      return lm::Error::InvalidCollectionPreconditions;
    }
    const lm::json::Value* quoted = preconditions->find(schema::name(file));
    if (quoted == nullptr || !quoted->isString()) return lm::Error::InvalidCollectionPreconditions;
    // The file's current version 1 digest must equal the quoted one. snap_layouts and
    // snap_zone_changes both check the layout file.
    if (quoted->text != collectionDigest(files[file])) return lm::Error::ExternalChange;
    any = true;
  }
  // A request without any collection edit has nothing to rebase on.
  if (!any) return lm::Error::InvalidCollectionPreconditions;
  return {};
}

lm::Status writeCollectionIdentityMembers(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                                          std::string_view generation) {
  // A fixed description of the generation-scoped rules the snapshot advertises, written before any
  // file is read.
  w.key("collection_identity").beginObject();
  field(w, "version", 1);
  field(w, "scope", "generation");
  field(w, "generation", generation);
  field(w, "precondition", "expected_generation");
  field(w, "stale_edit", "external_change");
  field(w, "raw_and_structured_same_collection", "conflicting_edits");
  field(w, "rebase", "unsupported");
  w.endObject();
  // Both versions' digests of a file come from one pass over its text.
  const auto sources = LM_TRY(collection_transaction::sources(files));
  w.key("collection_preconditions").beginObject();
  for (size_t i = 0; i < sources.size(); ++i) {
    // Version 1 maps each file's name straight to its digest, with no path or existence flag.
    field(w, schema::name(collection_transaction::source_ids[i]), sources[i].digests.version1);
  }
  w.endObject();
  w.key("collection_preconditions_v2");
  collection_transaction::writePreconditions(w, files, sources);
  w.key("collection_schema");
  writeCollectionSchema(w);
  return {};
}

}  // namespace operations
