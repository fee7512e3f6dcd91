#include "collections/candidate_review.h"

#include <gtest/gtest.h>

#include <string>

#include "store/generation.h"

namespace candidate_review {
namespace {

using schema::FileId;

TEST(TriviaSignature, KeepsMeaningfulLinesOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> signature;
  } cases[] = {
      {"", ""},
      {"# only a comment\n\n   \n", ""},
      {"  a = 1  # one\r\n[t]\t\nb='x#y' # z\n", "a = 1\n[t]\nb='x#y'\n"},
      {"a = \"q\\\"#\" # c", "a = \"q\\\"#\"\n"},
      {"a = 'back\\' # c\n", "a = 'back\\'\n"},
      {"a = \"open\n", std::nullopt},
      {"a = \"\"\"x\"\"\"\n", std::nullopt},
      {"a = '''x'''\n", std::nullopt},
      {"# a = \"\"\"x\n", ""},
      {"a = \"it's\" # x\n", "a = \"it's\"\n"},
      {"a = \"\\\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signature(c.text), c.signature) << c.text;
}

// The streaming checks must say exactly what building and comparing the signatures says,
// also where a difference comes before or after a line that gives no signature.
TEST(TriviaSignature, StreamingChecksAgreeWithTheSignatures) {
  const std::string texts[] = {
      "", "\n", "a = 1\n", "a = 1", "  a = 1 # c\n\n", "a = 2\n", "a = 1\nb = 2\n",
      "a = 1\nb = \"open\n", "b = \"open\na = 1\n", "a = 1\nc = '''x'''\n", "# only\n",
      "a = \"x#y\"\n", "a = \"x\" # y\n", "a = 1\r\n", "[t]\na = 1\n", "a = 1\n[t]\n",
  };
  for (const auto& x : texts) {
    EXPECT_EQ(hasSignature(x), signature(x).has_value()) << x;
    for (const auto& y : texts) {
      const auto sx = signature(x), sy = signature(y);
      EXPECT_EQ(triviaOnly(x, y), sx && sy && *sx == *sy) << x << " | " << y;
    }
  }
}

ConfigDocument::ConfigFiles filesOf(const std::array<std::string, schema::kFileCount>& texts) {
  ConfigDocument::ConfigFiles files;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    files.items[i].path = "/nonexistent-lumaren-test/" + std::string(files.items[i].name);
    files.items[i].document = ConfigDocument::Document(texts[i]);
  }
  return files;
}

TEST(CandidateReview, ClassifiesEachChangedFile) {
  const std::string rules = "[[rule]]\nmatch = \"a#b\" # note\ngap = 4\n";
  struct Case {
    const char* what;
    std::string after;  // the rules file's new text
    std::vector<std::string_view> changed;
    bool complete;
  } cases[] = {
      {"no change", rules, {}, true},
      {"a comment added", "# mine\n" + rules, {"rules"}, true},
      {"spacing inside an assignment", "[[rule]]\nmatch = \"a#b\" # note\ngap=4\n", {"rules"}, false},
      {"a carriage return on every line", "[[rule]]\r\nmatch = \"a#b\" # note\r\ngap = 4\r\n", {"rules"}, true},
      {"text after # inside quotes", "[[rule]]\nmatch = \"a#c\" # note\ngap = 4\n", {"rules"}, false},
      {"the comment after the value", "[[rule]]\nmatch = \"a#b\" # other\ngap = 4\n", {"rules"}, true},
  };
  std::array<std::string, schema::kFileCount> originals{"[general]\n", "", "", "", rules, ""};
  std::array<std::string_view, schema::kFileCount> views;
  for (size_t i = 0; i < schema::kFileCount; ++i) views[i] = originals[i];
  for (const auto& c : cases) {
    auto texts = originals;
    texts[static_cast<size_t>(FileId::rules)] = c.after;
    const auto files = filesOf(texts);
    Report r = prepare("0123456789abcdef", views, files);
    EXPECT_EQ(r.changed_files, c.changed) << c.what;
    EXPECT_EQ(r.complete, c.complete) << c.what;
    EXPECT_EQ(r.effects, std::vector<std::string_view>{c.complete ? "none" : "unknown"}) << c.what;
    EXPECT_EQ(r.reason.has_value(), !c.complete) << c.what;
    EXPECT_EQ(r.candidate_digest, ConfigDocument::candidateDigest(files)) << c.what;
  }
}

TEST(CandidateReview, ATripleQuotedTextMakesAnyChangeUnproven) {
  const std::string before = "a = \"\"\"x\"\"\"\n";
  std::array<std::string, schema::kFileCount> texts{before, "", "", "", "", ""};
  std::array<std::string_view, schema::kFileCount> views{before, "", "", "", "", ""};
  texts[0] = "# only a comment\n" + before;
  Report r = prepare("0123456789abcdef", views, filesOf(texts));
  EXPECT_FALSE(r.complete);
  std::string out;
  lm::json::Writer w(out);
  write(w, r);
  EXPECT_EQ(out, R"({"version":1,"original_generation":"0123456789abcdef","candidate_digest":")" + r.candidate_digest +
                     R"(","changed_files":["wm"],"effects":["unknown"],"complete":false,"display_revision":null,)"
                     R"("protected_apply":false,"reason":"effective_candidate_classification_unavailable"})");
}

}  // namespace
}  // namespace candidate_review
