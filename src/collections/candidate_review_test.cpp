/*
 * Tests the trivia signature functions and the candidate review built on them. Fixed cases pin
 * down how comments, quotes, escapes and trimming shape a signature. A cross product over sample
 * texts checks the streaming checks against building and comparing signatures. A seeded random run
 * compares all of them with plainSignature, a byte-by-byte reference reading. The review tests
 * feed prepare in-memory files from filesOf.
 */
#include "collections/candidate_review.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
      // Two texts count as trivia-only apart only when both have a signature and the signatures
      // are equal, so an unreadable text compared even with itself gives false.
      EXPECT_EQ(triviaOnly(x, y), sx && sy && *sx == *sy) << x << " | " << y;
    }
  }
}

// The line grammar read plainly, byte by byte: the walker skips runs of bytes and must
// still agree with it on every text.
std::optional<std::string> plainSignature(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    char quote = 0;
    bool escaped = false;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (escaped) {
        escaped = false;
      } else if (quote != 0) {
        // Only double-quoted text has backslash escapes; in single quotes a backslash is literal,
        // so 'back\' closes at its second quote.
        if (quote == '"' && c == '\\') {
          escaped = true;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        // Three equal quotes in a row open a multi-line string, which this reading does not
        // follow, so the whole text gets no signature.
        if (line.substr(i, 3) == std::string(3, c)) return std::nullopt;
        quote = c;
      } else if (c == '#') {
        end = i;
        break;
      }
    }
    // A '#' inside an open quote does not end the line, so a line whose quote is never closed
    // always reaches here with end at its size and makes the whole text unreadable.
    if (end == line.size() && quote != 0) return std::nullopt;
    std::string_view kept = line.substr(0, end);
    while (!kept.empty() && (kept.front() == ' ' || kept.front() == '\t' || kept.front() == '\r')) kept.remove_prefix(1);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r')) kept.remove_suffix(1);
    // A line left empty after dropping its comment and trimming spaces, tabs and carriage returns
    // leaves no trace, and every kept line ends with one newline even when the text's last line
    // had none.
    if (!kept.empty()) out.append(kept).push_back('\n');
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

TEST(TriviaSignature, AgreesWithAPlainReadingOfEveryByte) {
  const std::string alphabet = "ab =\t\r\n\"'#\\";
  // The fixed seed keeps the random texts the same on every run, and the small alphabet of
  // letters, spaces, tabs, line ends, both quotes, '#' and backslash makes quote, escape and
  // comment interplay common.
  std::mt19937 random(7);
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    const size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const auto expected = plainSignature(text);
    ASSERT_EQ(signature(text), expected) << text;
    EXPECT_EQ(hasSignature(text), expected.has_value());
    // The meaningful line count must equal the number of newlines in the reference signature, one
    // per kept line.
    EXPECT_EQ(meaningfulLineCount(text),
              expected ? std::optional<size_t>(std::count(expected->begin(), expected->end(), '\n')) : std::nullopt);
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
  // Only the rules file differs between originals and candidate in each case, so changed_files is
  // either empty or just rules.
  std::array<std::string, schema::kFileCount> originals{"[general]\n", "", "", "", rules, ""};
  std::array<std::string_view, schema::kFileCount> views;
  for (size_t i = 0; i < schema::kFileCount; ++i) views[i] = originals[i];
  for (const auto& c : cases) {
    auto texts = originals;
    // Removing the spaces in "gap = 4" changes a meaningful line, while carriage returns are
    // trimmed and a reworded trailing comment is dropped; text after a '#' inside quotes is not a
    // comment, so editing it is unproven.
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
  // Prepending only a comment would be trivia, but the unchanged triple-quoted line has no
  // signature, so the change cannot be proven.
  texts[0] = "# only a comment\n" + before;
  Report r = prepare("0123456789abcdef", views, filesOf(texts));
  EXPECT_FALSE(r.complete);
  std::string out;
  lm::json::Writer w(out);
  write(w, r);
  // The expected JSON fixes all nine members in order, with display_revision null and the reason
  // set because the review is incomplete.
  EXPECT_EQ(out, R"({"version":1,"original_generation":"0123456789abcdef","candidate_digest":")" + r.candidate_digest +
                     R"(","changed_files":["wm"],"effects":["unknown"],"complete":false,"display_revision":null,)"
                     R"("protected_apply":false,"reason":"effective_candidate_classification_unavailable"})");
}

}  // namespace
}  // namespace candidate_review
