/*
 * Tests the guard that keeps TOML-readable files readable after an edit. The first test checks how
 * tomlReadingLost reports a loss with the candidate's line and column, and when it reports
 * nothing. The table of cases pins which edits plainlyStillRead lets skip the full reading: values
 * replaced on their own lines and fresh keys added on their own lines. The generated series checks
 * soundness: whenever plainlyStillRead says skip, lmtest::tomlData reads the changed text.
 */
#include "apply/toml_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/document_generator.h"
#include "support/toml_data.h"
#include "support/series.h"

namespace operations {
namespace {

TEST(TomlReading, ALossIsToldWithTheCandidatesLineAndColumn) {
  const std::string before = "[layout]\nsnap-layout.a.name = \"Q\"\n";
  const auto lost = tomlReadingLost(before, before + "[layout.snap-layout.a]\nname = \"A\"\n");
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(lost->starts_with("line 3, column ")) << *lost;
  // Some text must follow the position. The length compared is that of the prefix with a one-digit
  // column.
  EXPECT_GT(lost->size(), std::string("line 3, column 1: ").size()) << *lost;
  // Read after: nothing lost. Not read before: nothing to keep.
  EXPECT_FALSE(tomlReadingLost(before, before + "[misc]\nx = 1\n"));
  // The old text declares [a] twice, so a reader never read it and nothing can be lost, whatever
  // the candidate holds.
  EXPECT_FALSE(tomlReadingLost("[a]\n[a]\n", "[a]\n[a]\nb.c = 1\nb = 2\n"));
}

// The changes that may skip the reading, and spellings next to them that may not (some
// of which a reader would still read: the skip is only for the plain cases).
TEST(TomlReading, ValuesReplacedAndKeysAddedOnTheirOwnLinesSkipTheReading) {
  // Each case gives the texts before and after and whether plainlyStillRead must return true.
  // False cases include edits a reader would still accept, because the skip covers only the plain
  // ones.
  const struct Case {
    const char* what;
    std::string before, after;
    bool skip;
  } cases[] = {
      {"nothing changed", "[a]\nx = 1\n", "[a]\nx = 1\n", true},
      {"one value", "[a]\nx = 1\ny = 2\n", "[a]\nx = 10\ny = 2\n", true},
      {"a value on the last line, no final line feed", "[a]\nx = 1", "[a]\nx = \"one\"", true},
      {"CRLF lines", "[a]\r\nx = 1\r\ny = 2\r\n", "[a]\r\nx = [1, 2]\r\ny = 2\r\n", true},
      {"two values, an unchanged line between", "x = 1\n[a]\ny = 2\n", "x = 3\n[a]\ny = 4\n", true},
      {"a dotted key, its value", "[a]\nb.c = 1\n", "[a]\nb . c = { d = 2 }\n", true},
      {"a value now a one-line triple-quoted string", "x = 1\n", "x = '''it'''\n", true},
      {"the key renamed", "[a]\nx = 1\n", "[a]\ny = 1\n", false},
      {"a key now dotted", "[a]\nx = 1\n", "[a]\nx.y = 1\n", false},
      {"a key the text names nowhere, added under an entry", "[a]\nx = 1\n[b]\n", "[a]\nx = 1\ny = 2\n[b]\n", true},
      {"such keys added under a header, a comment and a blank line", "[a]\n# c\n\n[b]\n",
       "[a]\n# c\n\ny = [1]\nz.w = 2\n[b]\n", true},
      {"such a key added at the start and at the end", "x = 1", "y = 1\nx = 1\nz = 2\n", true},
      {"a key added that a header names elsewhere", "[a]\nx = 1\n[a.y]\n", "[a]\nx = 1\ny = 2\n[a.y]\n", false},
      {"a key added that an escape may spell elsewhere", "[a]\nx = 1\n[\"\\u0079\"]\n",
       "[a]\nx = 1\ny = 2\n[\"\\u0079\"]\n", false},
      {"the same key added twice", "[a]\n[b]\n", "[a]\ny = 1\n[b]\ny = 2\n", false},
      {"an entry added inside an array over several lines", "a = [\n  1,\n]\n", "a = [\n  1,\ny = 2\n]\n", false},
      {"an entry added under a comment inside such an array", "a = [\n# c\n]\n", "a = [\n# c\ny = 2\n]\n", false},
      {"an entry added under an array that reads as a header", "a = [\n[\"x\"]\n]\n", "a = [\n[\"x\"]\ny = 1\n]\n",
       false},
      {"a key replaced by another", "[a]\nx = 1\n", "[a]\nz = 1\n", false},
      {"entries added before the old text's only line, on its line", "a = 1\n", "b = 2\nc = 3 a = 1\n", false},
      {"a line removed", "[a]\nx = 1\ny = 2\n", "[a]\nx = 1\n", false},
      {"a header changed", "[a]\nx = 1\n", "[b]\nx = 1\n", false},
      {"a header of an array of tables made a value of its name", "[[w]]\nx = 1\n", "w = 1\nx = 1\n", false},
      {"a comment changed", "[a]\n# one\nx = 1\n", "[a]\n# two\nx = 1\n", false},
      {"a value left open", "x = 1\ny = 2\n", "x = \"\"\"\ny = 2\n", false},
      {"a value now ending in a stray quote", "x = 1\n", "x = 1 '\n", false},
      {"a line under a string that may hold it", "s = '''\nx = 1\n'''\n", "s = '''\nx = 2\n'''\n", false},
      {"two lines into one", "x = 1\ny = 2\n", "x = 1 y = 2\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainlyStillRead(c.before, c.after), c.skip) << c.what;
  }
}

// The skip is sound: over generated files written the way people write them (values
// over several lines whose lines look like entries among them) and lines given other
// values, replaced or added at random, wherever it says the reading may be skipped, a reader
// of the old text reads the new one.
TEST(TomlReading, ASkippedReadingNeverHidesALoss) {
  namespace gen_ns = lmtest::document_generator;
  // A fixed seed makes every run generate the same files and the same edits, so a failure can be
  // repeated.
  gen_ns::Generator<gen_ns::RandomChoices> gen{{std::mt19937(4301)}};
  // These values replace what follows " = ". Several open a string or array that never closes, add
  // a second entry on the line, or repeat a key, so both readable and unreadable candidates arise.
  const char* const kValues[] = {"5", "\"five\"", "{ a = 1 }", "[1, 2]", "'''x'''", "'''", "\"\"\"", "1 k1 = 2",
                                 "1979-05-27", "1 # c '''", "{ a = 1, a = 2 }", "\"open", "[", "true"};
  // Added lines mix keys spelled nowhere with keys that kLines can also declare (k0, p, w, t0).
  // Some are left open or have no line feed, and those must never be skipped.
  const char* const kAdded[] = {"fresh = 1\n", "fresh.x = { y = 1 }\n", "\"fresh\" = [\"a\"]\n", "k0 = 1\n",
                                 "p = 1\n", "w = 1\n", "t0 = 2\n", "fresh = [\n", "hint = 1\n", "fresh = 3 "};
  // Whole-line replacements: headers, dotted keys, comments and blanks that can meet declarations
  // already in the file.
  const char* const kLines[] = {"k0.a = 1\n", "p = 3\n", "[t0]\n", "[[w]]\n", "# note\n", "\n", "w = 1\n", "t0 = 1\n"};
  size_t skipped = 0, readable = 0, lost = 0;
  for (int round = 0; round < lmtest::seriesLength(4000); ++round) {
    const std::string before = gen.file();
    // A text no reader reads has nothing to keep, as tomlReadingLost also treats it, so it takes
    // no part in the series.
    if (!lmtest::tomlData(before)) continue;
    ++readable;
    std::vector<size_t> starts{0};
    // The bound at + 1 < size stops a final line feed from adding a start offset at the very end
    // of the text.
    for (size_t at = before.find('\n'); at != std::string::npos && at + 1 < before.size(); at = before.find('\n', at + 1)) {
      starts.push_back(at + 1);
    }
    std::string after = before;
    // One to three lines changed, from the last one chosen up, so the offsets hold.
    std::vector<size_t> chosen;
    for (size_t n = 1 + gen.below(3); n > 0; --n) chosen.push_back(starts[gen.below(starts.size())]);
    std::sort(chosen.rbegin(), chosen.rend());
    // Equal offsets sit side by side after the sort, so unique drops repeats and no line is edited
    // twice.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (size_t start : chosen) {
      if (gen.chance(3)) {
        after.insert(start, kAdded[gen.below(std::size(kAdded))]);
        continue;
      }
      size_t end = after.find('\n', start);
      end = end == std::string::npos ? after.size() : end + 1;
      const std::string line = after.substr(start, end - start);
      const size_t equals = line.find(" = ");
      std::string replacement = kLines[gen.below(std::size(kLines))];
      // A line that has " = " usually keeps its key and gets a new value. Every other line is
      // replaced whole.
      if (equals != std::string::npos && !gen.chance(5)) {
        replacement = line.substr(0, equals + 3) + kValues[gen.below(std::size(kValues))] + "\n";
      }
      after.replace(start, end - start, replacement);
    }
    const bool read_after = lmtest::tomlData(after).has_value();
    lost += !read_after;
    // Only edits that plainlyStillRead lets skip need the reader's agreement. Unreadable
    // candidates it refuses are the expected case.
    if (!plainlyStillRead(before, after)) continue;
    ++skipped;
    ASSERT_TRUE(read_after) << before << "---- became:\n" << after;
  }
  std::printf("%zu read before; %zu changes skipped the reading, %zu lost it\n", readable, skipped, lost);
  // These lower bounds keep the check from passing trivially: the series must hold many readable
  // files, many skipped edits and many real losses.
  EXPECT_GT(readable, 1000u);
  EXPECT_GT(skipped, 300u);
  EXPECT_GT(lost, 300u);
}

}  // namespace
}  // namespace operations
