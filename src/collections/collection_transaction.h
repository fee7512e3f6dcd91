#pragma once
// The guard of collection edits against concurrent changes to the same files. A
// snapshot publishes a fingerprint of each collection file (wm, rules, layout); a
// request sends back the fingerprints it was prepared against:
// - version 1, "collection_preconditions": a digest per file, which lets a request
//   prepared on an older generation be rebased when its collections' files are
//   unchanged;
// - version 2, "collection_preconditions_v2" inside a collection contract
//   ("collection_apply_version" 1): path, existence and digest of exactly the files the
//   request touches, checked against the loaded files and again before the commit. A
//   contract request changes nothing but collections and asks for the protected apply.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_files.h"
#include "store/file_id.h"

namespace collection_transaction {

// The collection files, in the order every precondition object uses.
inline constexpr std::array<schema::FileId, 3> source_ids = {schema::FileId::wm, schema::FileId::rules,
                                                             schema::FileId::layout};

// Whether something is at path (links followed): only a missing file (or a path
// through a missing directory or a plain file) is absence; any other failure of the
// test is returned.
lm::Result<bool> exists(const std::string& path);

// SHA-256, in 64 lowercase hexadecimal digits, of the compact JSON array
// ["lumaren-collection-source-v2", path, present, text].
std::string sourceDigest(const ConfigDocument::ConfigFiles::File& file, bool present);

// Both digests of one collection file, from one pass over its text: `version1` as
// operations::collectionDigest gives it, `version2` as sourceDigest does.
struct SourceDigests {
  std::string version1;
  std::string version2;
};
SourceDigests sourceDigests(const ConfigDocument::ConfigFiles::File& file, bool present);

// One collection file as "collection_preconditions_v2" quotes it.
struct Source {
  bool present = false;
  SourceDigests digests;
};
// The files of source_ids, in that order. Errors of the existence tests.
lm::Result<std::array<Source, source_ids.size()>> sources(const ConfigDocument::ConfigFiles& files);

// The value of "collection_preconditions_v2": version 2 and a source per collection file.
void writePreconditions(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                        const std::array<Source, source_ids.size()>& sources);

// Exactly `length` characters of 0-9 and a-f.
bool hex(std::string_view text, size_t length);

struct Contract {
  const lm::json::Value* preconditions = nullptr;  // the request's member, unchanged
  std::array<bool, schema::kFileCount> touched{};

  // Each touched file's path, existence and source digest must be what the
  // preconditions say: ExternalChange at the first difference; errors of exists.
  lm::Status check(const ConfigDocument::ConfigFiles& files) const;
};

// The request's contract; none without "collection_apply_version". Errors, in the
// order checked: InvalidCollectionContract, MissingGeneration, InvalidGeneration,
// InvalidCollectionContract (members), CandidateMismatch (a malformed
// "candidate_digest"), InvalidCollectionPreconditions.
lm::Result<std::optional<Contract>> parse(const lm::json::Value& request);

// "candidate_digest" must be present, 64 lowercase hexadecimal characters and equal
// to `expected`; else CandidateMismatch.
lm::Status checkCandidateDigest(const lm::json::Value& request, std::string_view expected);

// What became of a contract request, published with its candidate's snapshot.
struct Report {
  uint32_t version = 1;
  std::string requested_generation;
  std::string effective_generation;
  bool rebased = false;
  std::string candidate_digest;
  const lm::json::Value* base_preconditions = nullptr;  // written back verbatim
};
void writeReport(lm::json::Writer& w, const Report& report);

}  // namespace collection_transaction

namespace operations {

// SHA-256, in 64 lowercase hexadecimal digits, of the compact JSON array [path, text].
std::string collectionDigest(const ConfigDocument::ConfigFiles::File& file);

// The version 1 rebase of a request prepared against another generation: it may edit
// nothing but collections, and each edited collection's file must still have the
// digest its "collection_preconditions" quote. ExternalChange without preconditions or
// for a changed file; InvalidCollectionPreconditions for anything else that stands in
// the way.
lm::Status checkCollectionPreconditions(const lm::json::Value& request, const ConfigDocument::ConfigFiles& files);

// The snapshot's members "collection_identity", "collection_preconditions",
// "collection_preconditions_v2" and "collection_schema", in that order.
lm::Status writeCollectionIdentityMembers(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                                          std::string_view generation);

}  // namespace operations
