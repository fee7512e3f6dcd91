/*
 * Tests the collection_schema checks that decide whether a window-rule value, a tag, a rule
 * table's scope, a snap table name or a snap zone's geometry is accepted. The published schema
 * text is compared with a golden fixture, then parsed back so that its options and ranges can be
 * checked against validateRuleRaw. The tag tests cross-check decodeRuleTag against validateRuleRaw
 * on fixed and seeded random inputs. The scope tests build a ConfigDocument from TOML text and
 * pass its entries to validateRuleScope. The tests share no state, and each builds its own inputs.
 */
#include "collections/collection_schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"

namespace {

namespace cs = collection_schema;
using ConfigDocument::Document;

// Each call writes the whole schema into a fresh string, so two calls can be compared to show that
// the output does not vary.
std::string schemaText() {
  std::string out;
  lm::json::Writer w(out);
  operations::writeCollectionSchema(w);
  return out;
}

TEST(CollectionSchema, PublishedSchemaIsTheGoldenDocument) {
  const std::string text = schemaText();
  // The fixture is read from the source tree, so any change to writeCollectionSchema's output
  // needs the fixture rewritten to match.
  EXPECT_EQ(text, lmtest::readFile(std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/collection_schema.json"));
  // A second call must give the same bytes as the first.
  EXPECT_EQ(text, schemaText());
  auto doc = lm::json::parse(text);
  ASSERT_TRUE(doc.has_value());
}

// The published fields and the enforced checks come from one table: every option of
// every key passes the check, every range bound passes and the next integer outside
// it does not.
TEST(CollectionSchema, PublishedFieldsAgreeWithTheChecks) {
  auto doc = lm::json::parse(schemaText());
  ASSERT_TRUE(doc.has_value());
  // The published fields are expected in the same order as cs::rule_keys; the loop compares them
  // index by index.
  const auto& fields = doc->find("window_rules")->find("fields")->items;
  ASSERT_EQ(fields.size(), cs::rule_keys.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const std::string key = f.find("key")->text;
    SCOPED_TRACE(key);
    EXPECT_EQ(key, cs::rule_keys[i]);
    for (const auto& option : f.find("options")->items) {
      // Each option is wrapped in double quotes, so it is validated as a quoted text, the way a
      // rules file would spell it.
      EXPECT_TRUE(cs::validateRuleRaw(key, "\"" + option.text + "\"").has_value()) << option.text;
    }
    const auto* range = f.find("range");
    // Fields with no range array, such as text keys, have only their options checked.
    if (!range->isArray()) continue;
    const bool exclusive = f.find("exclusive_minimum")->boolean;
    // Integer bounds are printed as plain decimals; other bounds are stringified as JSON, so a
    // double bound keeps a spelling that the parser reads back.
    const auto bound = [](const lm::json::Value& v) {
      return v.type == lm::json::Type::Integer ? std::to_string(v.integer) : lm::json::stringify(v);
    };
    // With exclusive_minimum the lower bound itself must be refused; for example, the case table
    // below expects "scale" to refuse 0.
    EXPECT_EQ(cs::validateRuleRaw(key, bound(range->items[0])).has_value(), !exclusive);
    EXPECT_TRUE(cs::validateRuleRaw(key, bound(range->items[1])).has_value());
    if (f.find("type")->text == "integer") {
      // For integer fields, the next integer on each side must fail; for example, the cases below
      // expect workspace to take 4294967295 and refuse 4294967296.
      EXPECT_FALSE(cs::validateRuleRaw(key, std::to_string(range->items[0].integer - 1)).has_value());
      EXPECT_FALSE(cs::validateRuleRaw(key, std::to_string(range->items[1].integer + 1)).has_value());
    }
  }
}

// Each case covers one spelling class: double-quoted, apostrophe-quoted and bare values, "_"
// between digits, hex floats, non-finite numbers, WxH sizes and tag escapes. A key outside the
// rule set, such as "not_a_rule_key", is accepted.
TEST(CollectionSchema, OneStoredValuePerKeyClass) {
  struct Case {
    const char* key;
    const char* raw;
    bool ok;
  } cases[] = {
      {"layout", "\"float\"", true},
      {"layout", "'stack'", true},
      {"layout", "floating", true},
      {"layout", "\"Tile\"", false},
      {"floating", "\"true\"", false},
      {"floating", "  false ", true},
      {"floating", "True", false},
      {"workspace", "0", false},
      {"workspace", "4294967296", false},
      {"workspace", "4294967295", true},
      {"workspace", "1_000", true},
      {"workspace", "_1", false},
      {"x", "-100000", true},
      {"x", "-100001", false},
      {"width", "\"5\"", false},
      {"scale", "16", true},
      {"scale", "0", false},
      {"scale", "0x1p-2", true},
      {"opacity", "0", true},
      {"scrolling_width", "1.5", false},
      {"scale", "inf", false},
      {"opacity", "nan", false},
      {"size", "native", true},
      {"size", "\"1920x1080\"", true},
      {"size", "0.5x1", true},
      {"size", "1x.5", true},
      {"size", "0x100", false},
      {"size", "2x0.5", false},
      {"size", "1920 x 1080", false},
      {"size", "1920X1080", false},
      {"size", "2147483647x1", true},
      {"size", "2147483648x1", false},
      {"tag", "\"a\\\"b\"", true},
      {"tag", "\"a\" \"b\"", false},
      {"tag", "\"\\q\"", false},
      {"tag", "'x'", true},
      {"tag", "", true},
      {"scope", "\"managed\"", true},
      // Text values are judged as the listing shows them: escapes decoded.
      {"scope", "\"man\\u0061ged\"", true},
      {"layout", "\"ti\\u006Ce\"", true},
      {"layout", "'ti\\u006Ce'", false},
      {"anchor", "\"\\U00000074op\"", true},
      {"scope", "\"floating\"", false},
      {"app_id", "anything at all", true},
      {"not_a_rule_key", "\"whatever\"", true},
  };
  for (const auto& c : cases) {
    auto status = cs::validateRuleRaw(c.key, c.raw);
    EXPECT_EQ(status.has_value(), c.ok) << c.key << " = " << c.raw;
    // The error code is compared only for a case that was meant to fail and did; a wrong
    // acceptance is already reported by the check above.
    if (!c.ok && !status.has_value()) EXPECT_EQ(status.error(), lm::Error::InvalidWindowRuleValue);
  }
}

// Each case pairs a raw value with the bytes it must decode to, or with none where decoding must
// fail.
TEST(CollectionSchema, TagsDecodeAsTomlStringsOrLiterally) {
  // Every escape of a TOML basic string, as the text settings read them.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\"\\U0001F600\"", "\xf0\x9f\x98\x80"},
      {"\"\\u00e9\\U000000E9\"", "\xc3\xa9\xc3\xa9"},
      {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "\b\t\n\f\r\"\\"},
      {"\"tab\tinside\"", "tab\tinside"},
      {"\"\\U00110000\"", std::nullopt},   // past the last code point
      {"\"\\ud83d\\ude00\"", std::nullopt},  // surrogate halves are no characters in TOML
      {"\"a\\/b\"", std::nullopt},          // JSON's escape of "/" is none in TOML
      {"\"\\e\"", std::nullopt},            // not in the TOML the files are read as
      {"\"\\x41\"", std::nullopt},
      {"\"del\x7f\"", std::nullopt},
      {"\"\xff\"", std::nullopt},            // not UTF-8
  };
  for (const auto& [raw, want] : cases) {
    auto got = cs::decodeRuleTag(raw);
    EXPECT_EQ(got.has_value(), want.has_value()) << raw;
    if (got && want) {
      EXPECT_EQ(*got, *want) << raw;
    }
  }
  // Blanks around a quoted tag are trimmed. An apostrophe literal keeps its backslash, and a bare
  // or empty text decodes to itself.
  EXPECT_EQ(*cs::decodeRuleTag(" \"say \\\"hi\\\"\\u00e9\" "), "say \"hi\"\xc3\xa9");
  EXPECT_EQ(*cs::decodeRuleTag("'a\\b'"), "a\\b");
  EXPECT_EQ(*cs::decodeRuleTag("plain"), "plain");
  EXPECT_EQ(*cs::decodeRuleTag(""), "");
  EXPECT_FALSE(cs::decodeRuleTag("\"open").has_value());
  // The inside is one byte over kTagBufferBytes, so decoding must refuse it.
  std::string big = "\"" + std::string(cs::kTagBufferBytes + 1, 'a') + "\"";
  EXPECT_FALSE(cs::decodeRuleTag(big).has_value());
}

// A tag is checked without being decoded where it can be: the check must refuse exactly
// the tags that do not decode, also at the size limit.
TEST(CollectionSchema, ATagIsValidExactlyWhenItDecodes) {
  // The fixed tags include an empty tag, unbalanced quotes, surrounding blanks, and insides of
  // exactly kTagBufferBytes and one byte more.
  std::vector<std::string> tags = {"\"\"", "\"", "\"a\"b\"", " \"x\" ", "\"" + std::string(cs::kTagBufferBytes, 'a') + "\"",
                                   "\"" + std::string(cs::kTagBufferBytes + 1, 'a') + "\""};
  // The alphabet mixes quotes, backslashes, control bytes, "u" and "0" for partial escapes, and
  // bytes that form or break UTF-8 sequences.
  const std::string alphabet = "a\"\\\x01\x7f\xc3\xa9\xff\xed\xa0 u0";
  // The fixed seed makes the 20000 random tags the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(5);
  for (int i = 0; i < 20000; ++i) {
    std::string inner;
    for (size_t n = random() % 8; n > 0; --n) inner += alphabet[random() % alphabet.size()];
    // One tag in four is left unquoted, so bare tags are also compared.
    tags.push_back(random() % 4 == 0 ? inner : "\"" + inner + "\"");
  }
  for (const std::string& tag : tags) {
    EXPECT_EQ(cs::validateRuleRaw("tag", tag).has_value(), cs::decodeRuleTag(tag).has_value()) << tag;
  }
}

// Each case is prefixed with "[[window]]", so all of its entries fall in one rule table. The cases
// show that the last scope entry decides and that escapes in a scope are decoded before it is
// compared.
TEST(CollectionSchema, ScopeRulesOfOneTable) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<lm::Error> error;
  } cases[] = {
      {"override_redirect with app_id", "scope = \"override_redirect\"\napp_id = \"x\"\n",
       lm::Error::UnsupportedOverrideRedirectRule},
      {"override_redirect with focus true", "scope = \"override_redirect\"\nfocus = true\nclass = \"x\"\n",
       lm::Error::UnsupportedOverrideRedirectRule},
      {"override_redirect with focus false", "class = \"x\"\nscope = \"override_redirect\"\nfocus = false\n",
       std::nullopt},
      {"override_redirect with an unknown key", "scope = 'override_redirect'\nclass = \"x\"\nmine = 1\n",
       lm::Error::UnsupportedOverrideRedirectRule},
      {"window_type when managed", "window_type = \"dock\"\n", lm::Error::WindowTypeRequiresOverrideRedirectScope},
      {"the last scope decides", "scope = \"override_redirect\"\nscope = \"managed\"\nwindow_type = \"dock\"\n",
       lm::Error::WindowTypeRequiresOverrideRedirectScope},
      {"a bad scope", "scope = \"other\"\n", lm::Error::InvalidWindowRuleValue},
      {"window_type with override_redirect", "scope = \"override_redirect\"\nwindow_type = \"dock\"\n",
       std::nullopt},
      {"a scope read through its escapes", "scope = \"override\\u005Fredirect\"\nwindow_type = \"dock\"\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Document doc(std::string("[[window]]\n") + c.text);
    std::vector<Document::EntryView> entries;
    // The document holds only the one rule table, so all of its entries are that table's entries.
    for (size_t i = 0; i < doc.entryCount(); ++i) entries.push_back(doc.entryView(i));
    auto status = cs::validateRuleScope(entries);
    if (c.error) {
      ASSERT_FALSE(status.has_value()) << c.what;
      EXPECT_EQ(status.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(status.has_value()) << c.what;
    }
  }
}

// Both "snap-layout" and "snap_layout" are accepted, with an optional ".zone.<id>". An empty id,
// an extra segment or "snap-zone" gives no path.
TEST(CollectionSchema, SnapTableNames) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::optional<std::string>>> path;
  } cases[] = {
      {"layout.snap-layout.work", {{"work", std::nullopt}}},
      {"layout.snap_layout.work.zone.left", {{"work", "left"}}},
      {"layout.snap-layout.work.zone.", std::nullopt},
      {"layout.snap-layout.a.b", std::nullopt},
      {"layout.snap-layout.", std::nullopt},
      {"layout.snap-zone.a", std::nullopt},
      {"layout.snap-layout.AZaz09_-", {{"AZaz09_-", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto path = cs::parseSnapTablePath(c.name);
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
    if (!path) continue;
    EXPECT_EQ(path->layout_id, c.path->first) << c.name;
    EXPECT_EQ(path->zone_id.has_value(), c.path->second.has_value()) << c.name;
    if (path->zone_id) EXPECT_EQ(*path->zone_id, *c.path->second) << c.name;
  }
  // Ids are accepted at 32 bytes and refused at 33, when empty, or when they contain a dot.
  EXPECT_TRUE(cs::validSnapId(std::string(32, 'a')));
  EXPECT_FALSE(cs::validSnapId(std::string(33, 'a')));
  EXPECT_FALSE(cs::validSnapId(""));
  EXPECT_FALSE(cs::validSnapId("a.b"));
}

// A zone is refused when x+width passes 1 (0.5 + 0.51), when the width is zero, when the height is
// missing, or when any value is NaN or infinite; -0.0 counts as a valid x.
TEST(CollectionSchema, SnapZoneGeometry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(cs::validSnapZone(0.5, 0, 0.5, 1));
  EXPECT_TRUE(cs::validSnapZone(-0.0, 0, 1, 1));
  EXPECT_FALSE(cs::validSnapZone(0.5, 0, 0.51, 1));
  EXPECT_FALSE(cs::validSnapZone(0, 0, 0, 1));
  EXPECT_FALSE(cs::validSnapZone(0, 0, 1, std::nullopt));
  EXPECT_FALSE(cs::validSnapZone(nan, 0, 1, 1));
  EXPECT_FALSE(cs::validSnapZone(0, 0, inf, 1));
  // parseFinite trims blanks, including "\r", and returns none for an empty optional.
  EXPECT_EQ(cs::parseFinite(std::string_view(" 0.25\r")), 0.25);
  EXPECT_FALSE(cs::parseFinite(std::string_view("inf")).has_value());
  EXPECT_FALSE(cs::parseFinite(std::optional<std::string>()).has_value());
}

}  // namespace
