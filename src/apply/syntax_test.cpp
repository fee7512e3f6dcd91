#include "apply/syntax.h"

#include <gtest/gtest.h>

#include "apply/toml_reading.h"
#include "support/document_generator.h"
#include "support/toml_data.h"
#include "support/timing.h"
#include "support/series.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace operations {
namespace {

using ConfigDocument::Document;
using lm::Error;

std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

// Valid assignment lines filling exactly `size` bytes.
std::string validText(size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() + 32 <= size) text += "key_0000 = 1234\n";
  text += "k=" + std::string(size - text.size() - 2, '1');
  return text;
}

TEST(BasicSyntax, EachLineIsBlankACommentAHeaderOrAnAssignment) {
  struct Row {
    std::string text;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"", "ok"},
      {" \t\r\n\n# only a comment\n   # indented comment", "ok"},
      {"a = 1\r\n[b]\r\nc=2\r\n", "ok"},
      {"\n", "ok"},
      {"a = 1\n\n", "ok"},  // a blank last line before the final line feed
      // Headers.
      {"[table]", "ok"},
      {"[[repeated]]", "ok"},
      {"[ ]", "ok"},
      {"[a]]", "ok"},
      {"[[ ]]", "ok"},
      {"  [a.b]  # trailing comment", "ok"},
      {"[]", "InvalidTableHeader"},
      {"[[]]", "InvalidTableHeader"},
      {"[[a]", "InvalidTableHeader"},
      {"[a", "InvalidTableHeader"},
      {"[a] x", "InvalidTableHeader"},
      {"[a]\r", "ok"},
      // Assignments.
      {"a=1", "ok"},
      {"path = 'a#b'", "ok"},
      {"text = \"a#b\" # real comment", "ok"},
      {"'a\\'=1", "ok"},                // no escapes between apostrophes
      {"\"a\\\"=1", "InvalidAssignment"},  // the escaped quote keeps the string open
      {"\"a=b\"", "InvalidAssignment"},
      {"= 1", "InvalidAssignment"},
      {"a =", "InvalidAssignment"},
      {"a = \t", "InvalidAssignment"},
      {"a =\r", "InvalidAssignment"},
      {"bare", "InvalidAssignment"},
      {"a # = 1", "InvalidAssignment"},
      {"list = [\n  1,\n]", "InvalidAssignment"},  // continuation lines stand alone
      {"]", "InvalidAssignment"},
      // The first failing line decides; the piece after the last line feed is a line.
      {"[]\nbare", "InvalidTableHeader"},
      {"bare\n[]", "InvalidAssignment"},
      {"a = 1\n[b", "InvalidTableHeader"},
      // Size: a text the file set could not load again is refused.
      {validText(kMaxConfigTextBytes - 1), "ok"},
      {validText(kMaxConfigTextBytes), "ConfigTooLarge"},
      {validText(kMaxConfigTextBytes + 1), "ConfigTooLarge"},
      {std::string(kMaxConfigTextBytes, '['), "ConfigTooLarge"},
  };
  for (const auto& row : rows) {
    std::string shown = row.text.size() > 80 ? std::to_string(row.text.size()) + " bytes" : row.text;
    EXPECT_EQ(outcome(validateBasicToml(row.text)), row.want) << shown;
  }
}

// The line check reads each line in one pass; it must judge every line as the document
// model's own line grammar does.
TEST(BasicSyntax, AgreesWithTheLineGrammarOnEveryLine) {
  auto reference = [](std::string_view line) -> std::string {
    const std::string_view rest = ConfigDocument::cleanLine(line);
    if (rest.empty()) return "ok";
    if (rest.front() == '[') {
      const bool repeated = rest.size() >= 5 && rest.starts_with("[[") && rest.ends_with("]]");
      const bool plain = rest.size() >= 3 && rest.back() == ']' && rest[1] != '[';
      return repeated || plain ? "ok" : "InvalidTableHeader";
    }
    auto eq = ConfigDocument::indexUnquoted(rest, '=');
    if (!eq || ConfigDocument::trimBlanks(rest.substr(0, *eq)).empty() ||
        ConfigDocument::trimBlanks(rest.substr(*eq + 1)).empty()) {
      return "InvalidAssignment";
    }
    return "ok";
  };
  const std::string alphabet = "a =#[]\"'\\\t\r";
  std::mt19937 random(3);
  for (int round = 0; round < 100000; ++round) {
    std::string line;
    for (size_t n = random() % 14; n > 0; --n) line += alphabet[random() % alphabet.size()];
    ASSERT_EQ(outcome(validateBasicToml(line)), reference(line)) << line;
  }
}

TEST(StackingNormalisation, WholeTextsBeforeAndAfter) {
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Row> rows = {
      {"older and canonical tables merge at the end, last value wins, first position kept, no comment lost",
       "# layout\n"
       "default = \"tile\"\n"
       "\n"
       "[layout.options.float]\n"
       "placement = \"center\"\n"
       "# about the float table\n"
       "\n"
       "[layout.tile]\n"
       "gaps = 4\n"
       "[layout.options.stacking]\n"
       "placement = \"cascade\"\n"
       "cascade_step = 16 # wide\n"
       "\n"
       "[layout.grid]\n"
       "columns = 3\n",
       "# layout\n"
       "default = \"tile\"\n"
       "\n"
       "[layout.tile]\n"
       "gaps = 4\n"
       "\n"
       "[layout.grid]\n"
       "columns = 3\n"
       "\n"
       "[layout.options.stacking]\n"
       "placement = \"cascade\"\n"
       "cascade_step = 16 # wide\n"
       "# about the float table\n"},
      {"the comments above a merged table go with the merged table",
       "# floating windows\n[layout.options.float]\nplacement = \"center\"\n\n[layout.slots]\nx = 1\n",
       "[layout.slots]\nx = 1\n\n# floating windows\n[layout.options.stacking]\nplacement = \"center\"\n"},
      {"and those above a setting with that setting",
       "[layout.options.float]\n# centre\nplacement = \"center\"\n# cascade instead\n[layout.options.stacking]\r\n"
       "# the step\r\nstep = 2 # px\r\nplacement = \"cascade\"\r\n[other]\n",
       "[other]\n\n# cascade instead\n[layout.options.stacking]\n# centre\nplacement = \"cascade\"\n# the step\n"
       "step = 2 # px\n"},
      {"quoted keys keep their spelling; the winning line gives it",
       "[layout.options.stack]\n"
       "\"a=b\" = 1\n"
       "'c' = 2\n"
       "d = 3\n"
       "[layout.options.floating]\n"
       "\"d\" = 4\n",
       "[layout.options.stacking]\n"
       "\"a=b\" = 1\n"
       "'c' = 2\n"
       "\"d\" = 4\n"},
      {"a file without a final line feed gets one; its glued tables stay so",
       "x = 1\n[ layout.options.float ] # old name\nsnap_gap=8\n[after]\ny = 2",
       "x = 1\n[after]\ny = 2\n[layout.options.stacking]\nsnap_gap = 8\n"},
      {"the stacking table alone becomes the whole file",
       "[layout.options.stacking]\r\nresistance = 5\r\n",
       "[layout.options.stacking]\nresistance = 5\n"},
      {"repeated tables of those names are neither merged nor deleted",
       "[[layout.options.float]]\nplacement = \"center\"\n[layout.options.float]\nmove_step = 3\n",
       "[[layout.options.float]]\nplacement = \"center\"\n\n[layout.options.stacking]\nmove_step = 3\n"},
      {"root keys and other tables never join",
       "placement = \"center\"\n[layout.options.stacking.extra]\nplacement = \"smart\"\n",
       "placement = \"center\"\n[layout.options.stacking.extra]\nplacement = \"smart\"\n"},
      {"tables without settings leave the text as it is",
       "[layout.options.float]\n# nothing here\n[layout.options.stacking]\n\n",
       "[layout.options.float]\n# nothing here\n[layout.options.stacking]\n\n"},
      {"no stacking table at all", "a = 1\n[b]\nc = 'd'", "a = 1\n[b]\nc = 'd'"},
  };
  for (const auto& row : rows) {
    Document doc{row.before};
    ASSERT_TRUE(normalizeStackingSections(doc)) << row.name;
    EXPECT_EQ(doc.source(), row.after) << row.name;
  }
}

TEST(StackingNormalisation, EveryGatheredSettingReadsBackUnderTheCanonicalTable) {
  Document doc{
      "[layout.options.float]\n\"a=b\" = 1\n'#' = 2\n\"x\\\"y\" = 3\n"
      "[layout.options.stack]\n\"a=b\" = 4\n"};
  ASSERT_TRUE(normalizeStackingSections(doc));
  EXPECT_EQ(doc.getRaw("layout.options.stacking", "a=b"), "4");
  EXPECT_EQ(doc.getRaw("layout.options.stacking", "#"), "2");
  EXPECT_EQ(doc.getRaw("layout.options.stacking", "x\\\"y"), "3");
  EXPECT_EQ(doc.entryCount(), 3u);
  EXPECT_TRUE(validateBasicToml(doc.source()));
}

TEST(StackingNormalisation, DeletingNamedSectionsSparesRootRepeatedAndOtherTables) {
  const std::string_view aliases[] = {"old", "older"};
  Document doc{"k = 1\n[keep]\n[old]\na = 1\n# gone too\n[[old]]\nb = 2\n[older]\n[new]\nc = 3\n[new]"};
  ASSERT_TRUE(deleteNamedSections(doc, "new", aliases));
  EXPECT_EQ(doc.source(), "k = 1\n[keep]\n[[old]]\nb = 2\n");
}

TEST(StackingNormalisation, ReplacingTheSourceRefreshesEveryQuery) {
  Document doc{"[a]\nx = 1\n"};
  ASSERT_EQ(doc.tableCount(), 2u);
  ASSERT_TRUE(replaceDocumentSource(doc, "[b]\ny = 2\n[c]\n"));
  EXPECT_EQ(doc.source(), "[b]\ny = 2\n[c]\n");
  EXPECT_EQ(doc.tableCount(), 3u);
  EXPECT_EQ(doc.getRaw("b", "y"), "2");
  EXPECT_FALSE(doc.getRaw("a", "x"));
}

TEST(StackingNormalisation, ManyTablesNearTheSizeLimitStayLinear) {
  // About 35,000 older-spelling tables of one distinct setting each: a splice per
  // table or per setting would copy the megabyte tens of thousands of times.
  std::string text;
  size_t count = 0;
  while (text.size() < kMaxConfigTextBytes - 64) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "[layout.options.float]\nk%zu = %zu\n", count, count);
    text.append(line, n);
    ++count;
  }
  Document doc{text};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(normalizeStackingSections(doc));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(doc.tableCount(), 2u);
  EXPECT_EQ(doc.entryCount(), count);
  std::string last = std::to_string(count - 1);
  EXPECT_EQ(doc.getRaw("layout.options.stacking", 'k' + last), last);
  EXPECT_LT(ms, lmtest::timeBudgetMs(3000.0));
}


// Stacking tables whose settings are written over several lines (strings whose lines
// read as comments, settings or table names, blank lines inside, closings with extra
// quotes, some in arrays), among other tables written the way people write them: a
// TOML reader reads the gathered file as the old data with the stacking tables made one,
// each setting with its last value, whole, and every value over several lines comes
// through whole.
// Whether a line inside a value of one of the stacking tables reads as a setting to
// the line grammar: merged among the other settings it could be read in place of one,
// so such a file is refused with nothing changed.
bool holdsSettingsInValues(const Document& doc) {
  for (size_t t = 1; t < doc.tableCount(); ++t) {
    const std::string name(doc.tableView(t).name);
    if (!name.starts_with("layout.options.")) continue;
    const auto [first, end] = doc.tableEntries(t);
    for (size_t e = first; e < end; ++e) {
      if (doc.heldBy(e)) return true;
    }
  }
  return false;
}

// Normalises doc; false where, for a setting read inside a value, it was refused or
// found nothing to move, as it must be, leaving the text as it was.
bool normalisedOrHeld(Document& doc, const std::string& text) {
  const bool held = holdsSettingsInValues(doc);
  auto normalised = normalizeStackingSections(doc);
  if (held) {
    if (!normalised) EXPECT_EQ(normalised.error(), lm::Error::ConflictingEdits);
    EXPECT_EQ(doc.source(), text);
    return false;
  }
  EXPECT_TRUE(normalised.has_value()) << text;
  return true;
}

TEST(StackingNormalisation, ValuesOverSeveralLinesAreGatheredWhole) {
  namespace gen_ns = lmtest::document_generator;
  gen_ns::Generator<gen_ns::RandomChoices> gen{{std::mt19937(20261213)}};
  const std::string_view names[] = {"float", "floating", "stack", "stacking"};
  const char* const keys[] = {"placement", "notes", "step"};
  size_t gathered = 0, over_lines = 0, held = 0;
  for (int round = 0; round < lmtest::seriesLength(800); ++round) {
    std::string text;
    std::vector<std::string_view> order;  // the stacking tables, in file order
    for (size_t n = 1 + gen.below(5); n > 0; --n) {
      text += gen.blankLines();
      std::vector<std::string_view> left;
      for (auto name : names) {
        if (std::find(order.begin(), order.end(), name) == order.end()) left.push_back(name);
      }
      if (gen.chance(3) || left.empty()) {
        text += gen.plainTable();
        continue;
      }
      order.push_back(left[gen.below(left.size())]);
      text += gen.comments("stacking") + "[layout.options." + std::string(order.back()) + "]\n";
      for (const char* key : keys) {
        if (gen.chance(3)) continue;
        if (gen.chance(4)) text += gen.blankLines();
        if (gen.chance(3)) text += "# about " + std::string(key) + "\n";
        const std::string value = gen.value();
        over_lines += value.find('\n') != std::string::npos;
        text += std::string(key) + " = " + value + (gen.chance(5) ? " # said after it" : "") + "\n";
      }
      if (gen.chance(3)) text += gen.blankLines() + "# the table's last word\n";
    }
    const auto data = lmtest::tomlData(text);
    ASSERT_TRUE(data.has_value()) << text;
    toml::table want = *data;
    toml::table merged;
    for (auto name : order) {
      toml::table* options = want["layout"]["options"].as_table();
      for (auto&& [key, value] : *(*options)[name].as_table()) merged.insert_or_assign(key, value);
      options->erase(name);
    }
    if (!merged.empty()) {
      want["layout"]["options"].as_table()->insert_or_assign("stacking", merged);
    } else {
      want = *data;
    }
    Document doc{text};
    if (!normalisedOrHeld(doc, text)) {
      ++held;
      continue;
    }
    SCOPED_TRACE(text + "\n---- gives:\n" + doc.source());
    const auto read = lmtest::tomlData(doc.source());
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(*read == want);
    ASSERT_TRUE(doc.keepsValuesOf(Document(text)));
    gathered += !merged.empty();
  }
  EXPECT_GT(gathered, 400u);
  EXPECT_GT(over_lines, 300u);
  EXPECT_GT(held, 10u);
}

// Stacking tables that also hold tables made by dotted keys and inline tables, which
// the line grammar reads as settings of their own: a file a TOML reader reads is either
// gathered into one a reader reads as the old data with the stacking tables made one
// (each setting with its last value, tables made by dotted keys merged), or refused by
// the reading of the whole candidate, which then writes nothing.
TEST(StackingNormalisation, DottedKeysAndInlineTablesAreGatheredOrLeftToTheReading) {
  namespace gen_ns = lmtest::document_generator;
  gen_ns::Generator<gen_ns::RandomChoices> gen{{std::mt19937(4302)}};
  const std::string_view names[] = {"float", "floating", "stack", "stacking"};
  const char* const keys[] = {"placement", "notes", "a.b", "a . b", "a.c", "a", "notes.x", "x"};
  // Where a key's value lies after an earlier one: tables made by dotted keys take the
  // later one's entries, anything else is replaced.
  std::function<void(toml::table&, const toml::table&)> merge = [&](toml::table& into, const toml::table& from) {
    for (auto&& [key, value] : from) {
      toml::table* have = into[key].as_table();
      const toml::table* next = value.as_table();
      if (have != nullptr && next != nullptr && !have->is_inline() && !next->is_inline()) {
        merge(*have, *next);
      } else {
        into.insert_or_assign(key, value);
      }
    }
  };
  size_t gathered = 0, refused = 0;
  for (int round = 0; round < lmtest::seriesLength(3000); ++round) {
    std::string text;
    std::vector<std::string_view> order;
    for (size_t n = 1 + gen.below(4); n > 0; --n) {
      std::vector<std::string_view> left;
      for (auto name : names) {
        if (std::find(order.begin(), order.end(), name) == order.end()) left.push_back(name);
      }
      if (gen.chance(4) || left.empty()) {
        text += gen.plainTable();
        continue;
      }
      order.push_back(left[gen.below(left.size())]);
      text += "[layout.options." + std::string(order.back()) + "]\n";
      for (const char* key : keys) {
        if (!gen.chance(3)) continue;
        text += std::string(key) + " = " + (gen.chance(3) ? "{ b = 1, d = { e = 2 } }" : gen.value()) + "\n";
      }
    }
    const auto data = lmtest::tomlData(text);
    if (!data) continue;
    Document doc{text};
    if (!normalisedOrHeld(doc, text)) continue;
    SCOPED_TRACE(text + "\n---- gives:\n" + doc.source());
    const auto read = lmtest::tomlData(doc.source());
    if (!read) {
      ASSERT_TRUE(tomlReadingLost(text, doc.source()).has_value());
      ++refused;
      continue;
    }
    toml::table want = *data;
    toml::table merged;
    for (auto name : order) {
      toml::table* options = want["layout"]["options"].as_table();
      merge(merged, *(*options)[name].as_table());
      options->erase(name);
    }
    if (merged.empty()) continue;
    want["layout"]["options"].as_table()->insert_or_assign("stacking", merged);
    ASSERT_TRUE(*read == want);
    ++gathered;
  }
  EXPECT_GT(gathered, 300u);
  EXPECT_GT(refused, 150u);
}

}  // namespace
}  // namespace operations
