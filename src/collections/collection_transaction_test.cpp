/*
 * Tests the parsing and checking of protected collection-apply requests, together with the digests
 * that vouch for each touched file. Helpers build request JSON as text, and parsed() reduces a
 * parse result to an error name, "no contract", or the names of the touched source files. The
 * later tests write real files into a temporary directory, take a snapshot of their preconditions
 * and check it again after the files change. The last tests pin each digest to an exact JSON array
 * and cover the older version-1 precondition check.
 */
#include "collections/collection_transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

namespace ct = collection_transaction;
using ConfigDocument::ConfigFiles;
using lm::json::Value;
using schema::FileId;

// Sixteen lowercase hex characters; the same length in uppercase is rejected as InvalidGeneration.
const std::string kGen = "0123456789abcdef";
// Sixty-four lowercase hex characters, the shape every digest in a request must have.
const std::string kDigest(64, 'a');

using lmtest::json;

// Builds one member of the sources object with exactly three members (path, exists, digest); a
// fourth member makes the preconditions invalid.
std::string source(const std::string& name, const std::string& path = "/p", bool exists = true,
                   const std::string& digest = kDigest) {
  return "\"" + name + "\":{\"path\":\"" + path + "\",\"exists\":" + (exists ? "true" : "false") +
         ",\"digest\":\"" + digest + "\"}";
}

// Wraps `members` into a full version-1 protected request with version-2 preconditions; `members`
// is pasted between two commas, so it must be non-empty and must not end in a comma.
std::string contract(const std::string& members, const std::string& sources) {
  return R"({"protocol":1,"expected_generation":")" + kGen +
         R"(","collection_apply_version":1,"protected_apply":true,)" + members +
         R"(,"collection_preconditions_v2":{"version":2,"sources":{)" + sources + "}}}";
}

// Yields the error name on a parse failure, "no contract" when the request is a plain catalog
// request, or each touched file's name followed by a space, in the order of ct::source_ids.
std::string parsed(const std::string& text) {
  Value request = json(text);
  auto result = ct::parse(request);
  // parse returns an expected holding an optional contract: the outer level carries errors, and
  // the inner level is empty when neither contract member is present.
  if (!result.has_value()) return std::string(lm::errorName(result.error()));
  if (!*result) return "no contract";
  std::string touched;
  for (FileId id : ct::source_ids) {
    if ((**result).touched[static_cast<size_t>(id)]) touched += std::string(schema::name(id)) + " ";
  }
  return "touches " + touched;
}

TEST(CollectionContract, RequestVariants) {
  const std::string rules = source("rules");
  // Each case names itself so a failing expectation shows which request it was. A digest of the
  // wrong length is reported as CandidateMismatch, not as a malformed contract.
  struct Case {
    const char* what;
    std::string request;
    std::string want;
  } cases[] = {
      {"neither member", R"({"protocol":1,"expected_generation":"x","changes":[]})", "no contract"},
      {"preconditions without a version",
       R"({"protocol":1,"expected_generation":"x","collection_preconditions_v2":{}})", "InvalidCollectionContract"},
      {"a contract", contract(R"("window_rule_changes":[])", rules), "touches rules "},
      {"three files", contract(R"("custom_keybind_changes":[],"snap_layouts":[],"default_snap_layout":"a",)"
                               R"("window_rule_changes":[{}],"backup_dir":"/b","create_user_override":false,)"
                               R"("candidate_digest":")" + kDigest + "\"",
                               source("wm") + "," + rules + "," + source("layout")),
       "touches wm rules layout "},
      {"catalog changes", contract(R"("window_rule_changes":[],"changes":[])", rules), "InvalidCollectionContract"},
      {"version 1 preconditions too", contract(R"("window_rule_changes":[],"collection_preconditions":{})", rules),
       "InvalidCollectionContract"},
      {"version 1.0", R"({"protocol":1,"expected_generation":")" + kGen +
                          R"(","collection_apply_version":1.0,"protected_apply":true})",
       "InvalidCollectionContract"},
      {"no protected apply", R"({"protocol":1,"expected_generation":")" + kGen +
                                 R"(","collection_apply_version":1,"window_rule_changes":[]})",
       "InvalidCollectionContract"},
      {"no generation", R"({"protocol":1,"collection_apply_version":1,"protected_apply":true})", "MissingGeneration"},
      {"uppercase generation", R"({"protocol":1,"expected_generation":"0123456789ABCDEF",)"
                               R"("collection_apply_version":1,"protected_apply":true})",
       "InvalidGeneration"},
      {"a default without layouts", contract(R"("default_snap_layout":"a")", source("layout")),
       "InvalidCollectionContract"},
      {"rules as an object", contract(R"("window_rule_changes":{})", rules), "InvalidCollectionContract"},
      {"an empty backup_dir", contract(R"("window_rule_changes":[],"backup_dir":"")", rules),
       "InvalidCollectionContract"},
      {"create_user_override as text", contract(R"("window_rule_changes":[],"create_user_override":"true")", rules),
       "InvalidCollectionContract"},
      {"a short candidate digest", contract(R"("window_rule_changes":[],"candidate_digest":"abc")", rules),
       "CandidateMismatch"},
      {"a source for an untouched file", contract(R"("custom_keybind_changes":[])", source("wm") + "," + rules),
       "InvalidCollectionPreconditions"},
      {"no source for a touched file", contract(R"("custom_keybind_changes":[])", rules),
       "InvalidCollectionPreconditions"},
      {"a source with a fourth member",
       contract(R"("window_rule_changes":[])",
                R"("rules":{"path":"/p","exists":true,"digest":")" + kDigest + R"(","x":1})"),
       "InvalidCollectionPreconditions"},
      {"an empty path", contract(R"("window_rule_changes":[])", source("rules", "")),
       "InvalidCollectionPreconditions"},
      {"an uppercase digest", contract(R"("window_rule_changes":[])", source("rules", "/p", true, std::string(64, 'A'))),
       "InvalidCollectionPreconditions"},
      {"nothing touched", contract(R"("backup_dir":"/b")", ""), "InvalidCollectionPreconditions"},
      {"preconditions missing", R"({"protocol":1,"expected_generation":")" + kGen +
                                    R"(","collection_apply_version":1,"protected_apply":true,"window_rule_changes":[]})",
       "InvalidCollectionPreconditions"},
      {"preconditions of version 1", R"({"protocol":1,"expected_generation":")" + kGen +
                                         R"(","collection_apply_version":1,"protected_apply":true,"window_rule_changes":[],)"
                                         R"("collection_preconditions_v2":{"version":1,"sources":{}}})",
       "InvalidCollectionPreconditions"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.request), c.want) << c.what;
}

// Reads every known config file under `dir`. The expectation requires read to succeed even for a
// file never written, which an empty directory relies on.
ConfigFiles filesIn(const lmtest::TempDir& dir) {
  ConfigFiles files;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    auto& file = files.items[i];
    file.path = dir / std::string(file.name);
    auto doc = ConfigDocument::Document::read(file.path);
    EXPECT_TRUE(doc.has_value());
    if (doc) file.document = std::move(*doc);
  }
  return files;
}

// The request the settings application would send after reading `files`' snapshot.
std::string requestFor(const ConfigFiles& files) {
  // The snapshot holds a "sources" object with one member per file; only the rules member is
  // copied into a request that changes rules alone, so only rules is vouched for.
  std::string snapshot;
  lm::json::Writer w(snapshot);
  auto sources = ct::sources(files);
  EXPECT_TRUE(sources.has_value());
  ct::writePreconditions(w, files, *sources);
  Value v2 = json(snapshot);
  const Value* rules = v2.find("sources")->find("rules");
  return contract(R"("window_rule_changes":[])", "\"rules\":" + lm::json::stringify(*rules));
}

// Parses `request_text`, expects a contract to be present, and returns its check against the
// current files.
lm::Status checked(const std::string& request_text, const ConfigFiles& files) {
  Value request = json(request_text);
  auto contract = ct::parse(request);
  EXPECT_TRUE(contract.has_value() && contract->has_value());
  return (**contract).check(files);
}

TEST(CollectionContract, CheckAgainstTheFiles) {
  lmtest::TempDir dir;
  // A file missing when the snapshot was taken and still missing passes.
  const std::string missing = requestFor(filesIn(dir));
  EXPECT_TRUE(checked(missing, filesIn(dir)).has_value());
  // A missing file is recorded as exists false, with the digest sourceDigest computes for it with
  // exists false.
  EXPECT_NE(missing.find(R"("exists":false,"digest":")" + ct::sourceDigest(filesIn(dir)[FileId::rules], false)),
            std::string::npos);

  // Once it is created the same request fails.
  lmtest::writeFile(dir / "rules.toml", "[[window]]\napp_id = \"a\"\n");
  // The recorded absence no longer matches once rules.toml exists, so the check reports
  // ExternalChange.
  EXPECT_EQ(checked(missing, filesIn(dir)).error(), lm::Error::ExternalChange);

  const std::string present = requestFor(filesIn(dir));
  EXPECT_TRUE(checked(present, filesIn(dir)).has_value());
  // A change of another file does not matter; one of the touched file does.
  lmtest::writeFile(dir / "wm.toml", "[blur]\n");
  // wm.toml is not part of the request's sources, so changing it leaves the check passing.
  EXPECT_TRUE(checked(present, filesIn(dir)).has_value());
  lmtest::writeFile(dir / "rules.toml", "[[window]]\napp_id = \"b\"\n");
  EXPECT_EQ(checked(present, filesIn(dir)).error(), lm::Error::ExternalChange);

  // The same text under another path is another source.
  ConfigFiles moved = filesIn(dir);
  // The path is part of the source digest, so a moved file with identical text gets a different
  // digest.
  const std::string before = ct::sourceDigest(moved[FileId::rules], true);
  moved[FileId::rules].path += ".other";
  EXPECT_NE(ct::sourceDigest(moved[FileId::rules], true), before);
}

TEST(CollectionContract, DigestsCoverExactlyTheirArrays) {
  ConfigFiles files;
  files[FileId::rules].path = "/x/r\"ules.toml";
  files[FileId::rules].document = ConfigDocument::Document("a\n\xff");
  // The version-1 digest hashes the JSON array [path, text]. Because the text holds \xff it is not
  // UTF-8, so it is written as its byte values 97, 10 and 255, while the path keeps its escaped
  // quote.
  EXPECT_EQ(operations::collectionDigest(files[FileId::rules]),
            lm::sha256Hex("[\"/x/r\\\"ules.toml\",[97,10,255]]"));
  // The version-2 digest prefixes a fixed tag string and adds the exists flag between the path and
  // the text.
  EXPECT_EQ(ct::sourceDigest(files[FileId::rules], false),
            lm::sha256Hex("[\"lumaren-collection-source-v2\",\"/x/r\\\"ules.toml\",false,[97,10,255]]"));
}

// The digests hash a text's JSON form piece by piece; a piece boundary must never show,
// whatever stands there, and a text that is not UTF-8 anywhere turns the whole array
// into byte values.
TEST(CollectionContract, DigestsOfLargeTextsEqualTheWholeArrays) {
  // Twenty thousand plain bytes, so every inserted sequence sits in a long text.
  const std::string plain(20000, 'k');
  // Returns `plain` with `piece` overwriting the bytes starting at `at`; the length stays 20000
  // unless the piece runs past the end.
  auto around = [&](size_t at, const std::string& piece) {
    std::string text = plain;
    text.replace(at, piece.size(), piece);
    return text;
  };
  // A four-byte and a three-byte UTF-8 sequence, by their lead bytes, for splitting at every
  // offset.
  const std::string four = "\xF0\x9F\x98\x80", three = "\xE2\x82\xAC";
  std::vector<std::string> texts = {"", "a = \"b\"\n\t\x01\x7f\\", plain};
  // Offsets 16381 to 16385 make each sequence straddle, start at, or follow offset 16384 in every
  // alignment; the escaped characters newline, quote and backslash are placed the same way.
  for (size_t at = 16381; at <= 16385; ++at) {
    texts.push_back(around(at, four));
    texts.push_back(around(at, three));
    texts.push_back(around(at, "\n\"\\"));
  }
  texts.push_back(around(16383, "\x80\x80\x80\x80\x80"));  // continuation bytes across a boundary
  texts.push_back(around(19999, "\xF0"));                      // a sequence cut by the end
  texts.push_back(around(5, "\xC0\xAF"));                     // an overlong
  std::string everything;
  // All 128 ASCII values, control characters included, each needing its own JSON escape or none.
  for (int c = 0; c < 128; ++c) everything += static_cast<char>(c);
  // 300 rounds of 135 bytes on top of the first 128 give 40628 valid UTF-8 bytes, so this text
  // stays a JSON string.
  for (int i = 0; i < 300; ++i) everything += everything.substr(0, 128) + four + three;
  texts.push_back(everything);

  // The second path has a byte that is not UTF-8 plus a quote, so the path's rendering is checked
  // too.
  for (const std::string path : {"/c/rules.toml", "/c/\xff\"odd"}) {
    for (const std::string& text : texts) {
      ConfigFiles files;
      files[FileId::rules].path = path;
      files[FileId::rules].document = ConfigDocument::Document(text);
      std::string one, two;
      // The expected digests come from writing each array in one Writer call, so the piecewise
      // hashing must reproduce Writer's output byte for byte.
      lm::json::Writer(one).beginArray().string(path).string(text).endArray();
      lm::json::Writer(two).beginArray().string("lumaren-collection-source-v2").string(path).boolean(true).string(text).endArray();
      // Records the text's length so a failure shows which text broke.
      SCOPED_TRACE(text.size());
      // sourceDigests gives both versions at once; the last two expectations tie the
      // single-version functions to it.
      const auto both = ct::sourceDigests(files[FileId::rules], true);
      EXPECT_EQ(both.version1, lm::sha256Hex(one));
      EXPECT_EQ(both.version2, lm::sha256Hex(two));
      EXPECT_EQ(operations::collectionDigest(files[FileId::rules]), both.version1);
      EXPECT_EQ(ct::sourceDigest(files[FileId::rules], true), both.version2);
    }
  }
}

TEST(CollectionContract, CandidateDigest) {
  Value request = json(R"({"candidate_digest":")" + kDigest + "\"}");
  EXPECT_TRUE(ct::checkCandidateDigest(request, kDigest).has_value());
  EXPECT_EQ(ct::checkCandidateDigest(request, std::string(64, 'b')).error(), lm::Error::CandidateMismatch);
  // A request without candidate_digest is a mismatch too, not a pass.
  EXPECT_EQ(ct::checkCandidateDigest(json("{}"), kDigest).error(), lm::Error::CandidateMismatch);
}

TEST(CollectionPreconditions, VersionOneRebase) {
  // No disk is read: each file gets a path under /c, and only rules gets text, so the wm and rules
  // digests differ.
  ConfigFiles files;
  for (auto& file : files.items) file.path = "/c/" + std::string(file.name);
  files[FileId::rules].document = ConfigDocument::Document("[[window]]\napp_id = \"a\"\n");
  const std::string wm = operations::collectionDigest(files[FileId::wm]);
  const std::string rules = operations::collectionDigest(files[FileId::rules]);
  struct Case {
    const char* what;
    std::string request;
    std::optional<lm::Error> error;
  } cases[] = {
      {"rules with the right digest", R"({"protocol":1,"window_rule_changes":[],"collection_preconditions":{"rules":")" +
                                          rules + "\"}}",
       std::nullopt},
      {"and an extra change", R"({"window_rule_changes":[],"changes":[],"collection_preconditions":{"rules":")" + rules +
                                  "\"}}",
       lm::Error::InvalidCollectionPreconditions},
      {"a wrong digest", R"({"window_rule_changes":[],"collection_preconditions":{"rules":")" + wm + "\"}}",
       lm::Error::ExternalChange},
      {"two files, both digests", R"({"custom_keybind_changes":[],"window_rule_changes":[],)"
                                  R"("collection_preconditions":{"rules":")" + rules + R"(","wm":")" + wm + "\"}}",
       std::nullopt},
      {"two files, one digest", R"({"custom_keybind_changes":[],"window_rule_changes":[],)"
                                R"("collection_preconditions":{"rules":")" + rules + "\"}}",
       lm::Error::InvalidCollectionPreconditions},
      {"no preconditions", R"({"window_rule_changes":[]})", lm::Error::ExternalChange},
      {"preconditions that are no object", R"({"window_rule_changes":[],"collection_preconditions":[]})",
       lm::Error::InvalidCollectionPreconditions},
      {"nothing to vouch for", R"({"backup_dir":"/b","collection_preconditions":{}})",
       lm::Error::InvalidCollectionPreconditions},
  };
  // In the version-1 check a wrong digest, or no preconditions at all, is ExternalChange. Extra
  // catalog changes, a touched file without a digest, a non-object, or nothing to vouch for are
  // InvalidCollectionPreconditions.
  for (const auto& c : cases) {
    auto status = operations::checkCollectionPreconditions(json(c.request), files);
    if (c.error) {
      // ASSERT leaves the test here so error() is never read from a successful status.
      ASSERT_FALSE(status.has_value()) << c.what;
      EXPECT_EQ(status.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(status.has_value()) << c.what;
    }
  }
}

}  // namespace
