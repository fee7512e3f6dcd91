/*
 * Tests the layer between JSON requests and TOML configuration text. Readers turn JSON values into
 * integers, booleans, numbers and strings. Text helpers unquote, decode and re-encode TOML
 * strings, and lookups and edits are scoped to one table of a parsed document. encodeTomlValue
 * checks a JSON value against a catalog field's kind and range and yields the TOML text to store,
 * and validateKnownFields checks whole files and returns the first refusal. Most tests are case
 * tables run in a loop, with each input echoed in the failure message.
 */
#include "store/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace operations {
namespace {

using lm::Error;
using lm::json::Value;

// Parses a JSON literal from a case table. A parse failure is recorded as a test failure and
// yields a default Value, so the loop carries on with the remaining cases.
Value parsed(std::string_view text) {
  auto v = lm::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.has_value() ? *v : Value{};
}

// Looks a field up in the schema catalog by id. An unknown id fails the test and falls back to the
// first catalog field, so the caller still gets a reference rather than a null.
const schema::Field& catalogField(std::string_view id) {
  const schema::Field* f = schema::find(id);
  EXPECT_NE(f, nullptr) << id;
  return f ? *f : schema::fields[0];
}

// Renders an Error as text, so an outcome that is either a string or an Error can be compared as
// one string and printed whole on mismatch.
std::string errorText(Error e) { return "error " + std::string(lm::errorName(e)); }

// ---- JSON value readers ----

TEST(ValueReaders, IntegerAcceptsIntegralNumbersAndDecimalTextsOnly) {
  // Integral doubles (10.0, -0.0) and decimal texts with a sign or underscores are accepted.
  // Fractions, exponents inside text, untrimmed text, hex and anything outside int64 are refused.
  // At the edges, -9223372036854775808.0 is exactly -2^63 and fits, while 9223372036854775808.0 is
  // 2^63, one past the largest int64.
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {"10", 10},
      {"10.0", 10},
      {"-0.0", 0},
      {"\"10\"", 10},
      {"\"+7\"", 7},
      {"\"1_0\"", 10},
      {"\"-9223372036854775808\"", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"10.5", std::nullopt},
      {"\"1e1\"", std::nullopt},
      {"\" 10\"", std::nullopt},  // texts are not trimmed
      {"\"0x10\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"1e19", std::nullopt},
      {"9223372036854775808.0", std::nullopt},  // 2^63: a double, but no int64
      {"99999999999999999999", std::nullopt},   // kept as number text, does not fit
      {"1e999", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.json);
    EXPECT_EQ(jsonInteger(&v), c.want) << c.json;
  }
  // A null pointer and a NaN double cannot come from parsing text, so they are checked outside the
  // table; a NaN built by hand must not read as an integer.
  EXPECT_EQ(jsonInteger(nullptr), std::nullopt);
  Value nan;
  nan.type = lm::json::Type::Double;
  nan.number = std::nan("");
  EXPECT_EQ(jsonInteger(&nan), std::nullopt);
}

TEST(ValueReaders, BooleanNumberAndStringReaders) {
  // Only JSON booleans and the exact lower-case texts "true" and "false" are read. Capitalised or
  // padded text, the number 1 and null are refused.
  struct BoolCase {
    const char* json;
    std::optional<bool> want;
  } bools[] = {{"true", true},   {"false", false},       {"\"true\"", true},
               {"\"false\"", false}, {"\"True\"", std::nullopt}, {"\" true\"", std::nullopt},
               {"1", std::nullopt},  {"null", std::nullopt}};
  for (const auto& c : bools) EXPECT_EQ(jsonBool(parsed(c.json)), c.want) << c.json;

  // Numbers come from JSON numbers or from decimal text with underscores allowed, as in the
  // integer reader. Padded text, non-numeric text, null and booleans are refused.
  struct NumberCase {
    const char* json;
    std::optional<double> want;
  } numbers[] = {{"2", 2.0},           {"0.25", 0.25},       {"\"0.5\"", 0.5},
                 {"\"1_000.5\"", 1000.5}, {"\"abc\"", std::nullopt}, {"\" 1\"", std::nullopt},
                 {"null", std::nullopt}, {"false", std::nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(jsonNumber(parsed(c.json)), c.want) << c.json;
  // Non-finite texts read; the range check is what refuses them.
  auto inf = jsonNumber(parsed("1e999"));
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(*inf));

  // jsonString gives a view of the text only for a JSON string; a number or a null pointer gives
  // nullopt.
  Value s = parsed("\"x\"");
  Value i = parsed("1");
  EXPECT_EQ(jsonString(&s), std::optional<std::string_view>("x"));
  EXPECT_EQ(jsonString(&i), std::nullopt);
  EXPECT_EQ(jsonString(nullptr), std::nullopt);
}

// ---- Text helpers ----

TEST(ValueText, UnquoteTrimsThenDropsOneMatchingPair) {
  // unquoteToml trims surrounding blanks (space, tab, CR), then drops one pair of quotes only when
  // the first and last characters are the same quote. A lone quote character stays because it
  // cannot be both ends. Backslashes stay as written.
  struct Case {
    std::string_view raw, want;
  } cases[] = {
      {" \t'a'\r", "a"},
      {"\"a\"", "a"},
      {"\"\"", ""},
      {"\"a'", "\"a'"},  // mismatched quotes stay
      {"'", "'"},
      {"\"", "\""},
      {"''x''", "'x'"},  // one pair only
      {"\"a\\\"\"", "a\\\""},  // escapes are not processed
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteToml(c.raw), c.want) << c.raw;
}

TEST(ValueText, DecodeTomlTextDecodesBasicStringsOnly) {
  struct Case {
    std::string_view raw, want;
    bool one_string;  // whether tomlStringValue accepts it
  } cases[] = {
      {" \"grim -g \\\"$(slurp)\\\" - | wl-copy\" ", "grim -g \"$(slurp)\" - | wl-copy", true},
      {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "\b\t\n\f\r\"\\", true},
      {"\"caf\\u00e9 \\U0001F600 \\u007F\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f", true},
      {"\"a\tb\"", "a\tb", true},  // a raw tab may stand in a string
      {"\"\"", "", true},
      {"'C:\\dir\\n'", "C:\\dir\\n", true},  // literal: no escapes
      {"''", "", true},
      // Not one string, or an escape that does not decode: as written, less the quotes.
      {"\"a\\qb\"", "a\\qb", false},
      {"\"a\\/b\"", "a\\/b", false},  // JSON's escape, not TOML's
      {"\"\\ud800\"", "\\ud800", false},
      {"\"\\U00110000\"", "\\U00110000", false},
      {"\"\\u00e\"", "\\u00e", false},
      {"\"\\u00eg\"", "\\u00eg", false},
      {"\"abc\\\"", "abc\\", false},
      {"\"a\" \"b\"", "a\" \"b", false},
      {"'a'b'", "a'b", false},
      {"\"a\x7f\"", "a\x7f", false},  // raw DEL
      {"\"a\x01\"", "a\x01", false},
      {"\"open", "\"open", false},
      {"'mixed\"", "'mixed\"", false},
      {"  bare \\t word ", "bare \\t word", false},
  };
  // Both functions run on every case: the lenient decoder always yields text, and the strict one
  // must agree with it whenever it accepts.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeTomlText(c.raw), c.want) << c.raw;
    auto strict = tomlStringValue(c.raw);
    EXPECT_EQ(strict.has_value(), c.one_string) << c.raw;
    if (strict) {
      EXPECT_EQ(*strict, c.want) << c.raw;
    }
  }
}

// Round trip: each text written by jsonStringLiteral must read back byte for byte through
// tomlStringValue. The texts include NUL, other control bytes, backslashes, quotes and multibyte
// UTF-8.
TEST(ValueText, EveryTextWrittenReadsBackAsItself) {
  const std::string texts[] = {
      "",
      "grim -g \"$(slurp)\" - | wl-copy",
      std::string("nul") + '\0' + ", bell\a, esc\x1b, del\x7f, tab\t, lf\n, cr\r",
      "back\\slash \\u00e9 'apostrophe' # hash = eq [x]",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
  };
  for (const auto& text : texts) {
    std::string literal = jsonStringLiteral(text);
    EXPECT_EQ(literal.find('\x7f'), std::string::npos) << literal;
    auto back = tomlStringValue(literal);
    ASSERT_TRUE(back.has_value()) << literal;
    EXPECT_EQ(*back, text) << literal;
  }
  EXPECT_EQ(jsonStringLiteral("a\x7f\x7f"), "\"a\\u007f\\u007f\"");
}

TEST(ValueText, FieldWritesEveryKindOfMember) {
  // field is overloaded by member type, and each call writes one key and value into the open
  // object. uint64 max is written in full, 2.0 as 2, infinity as null, an empty optional as null,
  // a parsed Value as its JSON, and a callable is handed the writer to produce a nested record.
  std::string out;
  lm::json::Writer w(out);
  w.beginObject();
  field(w, "s", std::string_view("a\"b"));
  field(w, "n", 7);
  field(w, "u", uint64_t{18446744073709551615u});
  field(w, "d", 2.0);
  field(w, "inf", std::numeric_limits<double>::infinity());
  field(w, "b", false);
  field(w, "none", std::optional<int>());
  field(w, "some", std::optional<std::string>("x"));
  field(w, "v", parsed("{\"k\":[1,null]}"));
  field(w, "rec", [](lm::json::Writer& inner) { inner.beginObject().key("x").integer(1).endObject(); });
  w.endObject();
  EXPECT_EQ(out,
            "{\"s\":\"a\\\"b\",\"n\":7,\"u\":18446744073709551615,\"d\":2,\"inf\":null,\"b\":false,"
            "\"none\":null,\"some\":\"x\",\"v\":{\"k\":[1,null]},\"rec\":{\"x\":1}}");
  EXPECT_EQ(jsonStringLiteral("tab\there"), "\"tab\\there\"");
}

// ---- Table lookups and edits ----

TEST(ValueTables, EntryLookupStaysInsideItsTable) {
  // Table indexes count headers in order, with 0 for the root entries before any header. Here 1 is
  // the first [a], 2 is [b] and 3 is the second [a]. A repeated header is a separate table, so
  // lookups never merge the two [a] tables.
  auto doc = ConfigDocument::Document::fromText(
      "k = 0\n[a]\nk = 1\nk = 2\nother = 9\n[b]\nk = 3\n[a]\nx = 4\n");
  auto entries = doc.entries();
  // Root k is 0. In table 1, k appears twice and the later value 2 wins. Table 3 has no k although
  // the first [a] does, and index 9 names no table.
  EXPECT_EQ(tableEntryRaw(entries, 0, "k"), "0");
  EXPECT_EQ(tableEntryRaw(entries, 1, "k"), "2");  // last of its own table only
  EXPECT_EQ(tableEntryRaw(entries, 2, "k"), "3");
  EXPECT_EQ(tableEntryRaw(entries, 3, "k"), std::nullopt);  // same name, other table
  EXPECT_EQ(tableEntryRaw(entries, 9, "k"), std::nullopt);
}

TEST(ValueTables, SetTableRawRewritesTheLastEntryOrAddsOne) {
  // setTableRaw rewrites the value of the last entry with that key in the table, keeping its
  // trailing comment, or appends a new entry after the table's last line. With no root entries in
  // this text, table 2 is the second [a], and table 0 gets "k = 5" above the first header.
  struct Case {
    size_t table;
    std::string_view key;
    std::string want_text;
  } cases[] = {
      {1, "k", "[a]\nk = 1\nk = 5 # c\n[a]\nk = 3\n"},
      {2, "k", "[a]\nk = 1\nk = 2 # c\n[a]\nk = 5\n"},
      {2, "new", "[a]\nk = 1\nk = 2 # c\n[a]\nk = 3\nnew = 5\n"},
      {0, "k", "k = 5\n[a]\nk = 1\nk = 2 # c\n[a]\nk = 3\n"},
  };
  for (const auto& c : cases) {
    auto doc = ConfigDocument::Document::fromText("[a]\nk = 1\nk = 2 # c\n[a]\nk = 3\n");
    // Each case starts from a fresh document, since setTableRaw edits in place.
    ASSERT_TRUE(setTableRaw(doc, c.table, c.key, "5").has_value()) << c.table;
    EXPECT_EQ(doc.source(), c.want_text) << c.table << " " << c.key;
  }
  // A table index past the last header is refused with TableNotFound, and the source text is left
  // unchanged.
  auto doc = ConfigDocument::Document::fromText("[a]\n");
  auto missing = setTableRaw(doc, 7, "k", "1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::TableNotFound);
  EXPECT_EQ(doc.source(), "[a]\n");
}

TEST(ValueTables, FieldRawComesFromTheOwnTableOrItsAliases) {
  // resolveFieldRaw returns the table name and raw value a catalog field is read from. The float
  // placement field has no table of its own here and is found under layout.options.stack, not
  // under the stacking table that also holds a placement. A field with no entry anywhere yields
  // nullopt.
  auto doc = ConfigDocument::Document::fromText(
      "[layout.options.stacking]\nplacement = \"cascade\"\n"
      "[layout.options.stack]\nplacement = \"center\"\n"
      "[layout]\ngaps_outer = 3\n");
  EXPECT_EQ(resolveFieldRaw(doc, catalogField("layout.options.float.placement")),
            (FieldRaw{"layout.options.stack", "\"center\""}));
  EXPECT_EQ(resolveFieldRaw(doc, catalogField("layout.gaps_outer")), (FieldRaw{"layout", "3"}));
  EXPECT_EQ(resolveFieldRaw(doc, catalogField("layout.gaps_inner")), std::nullopt);

  // setFieldRaw writes where the field resolves. move_step, absent everywhere, is appended to the
  // existing layout.options.stack table instead of opening a float table, and gaps_outer is
  // rewritten in place.
  ASSERT_TRUE(setFieldRaw(doc, catalogField("layout.options.float.move_step"), "4").has_value());
  ASSERT_TRUE(setFieldRaw(doc, catalogField("layout.gaps_outer"), "5").has_value());
  EXPECT_EQ(doc.source(),
            "[layout.options.stacking]\nplacement = \"cascade\"\n"
            "[layout.options.stack]\nplacement = \"center\"\nmove_step = 4\n"
            "[layout]\ngaps_outer = 5\n");
}

// ---- Encoding request values ----

struct EncodeCase {
  // One encoding case: the catalog field id, the JSON request value, and either the TOML text
  // expected or the Error expected.
  const char* field;
  const char* json;
  std::variant<std::string, Error> want;
};

// Compares both kinds of outcome as text through errorText, so a wrong error and a wrong value
// show in the same message.
void expectEncodes(const EncodeCase& c) {
  auto got = encodeTomlValue(catalogField(c.field), parsed(c.json));
  std::string got_text = got.has_value() ? *got : errorText(got.error());
  std::string want_text = std::holds_alternative<std::string>(c.want)
                              ? std::get<std::string>(c.want)
                              : errorText(std::get<Error>(c.want));
  EXPECT_EQ(got_text, want_text) << c.field << " <- " << c.json;
}

TEST(EncodeTomlValue, NumbersAndBooleans) {
  // Integers are read like jsonInteger and then range-checked. -2^63 reads as an integer and so
  // fails on range (ValueTooSmall), not as InvalidInteger. Numbers that are non-finite after
  // reading are InvalidNumber before any range check. 2.0000001 exceeds the contrast maximum of 2,
  // and aspect ratios refuse 0 and below.
  const EncodeCase cases[] = {
      // layout.master_count: 1 to 64
      {"layout.master_count", "10", "10"},
      {"layout.master_count", "10.0", "10"},
      {"layout.master_count", "\"10\"", "10"},
      {"layout.master_count", "\"+7\"", "7"},
      {"layout.master_count", "\"1_0\"", "10"},
      {"layout.master_count", "10.5", Error::InvalidInteger},
      {"layout.master_count", "\"1e1\"", Error::InvalidInteger},
      {"layout.master_count", "1e19", Error::InvalidInteger},
      {"layout.master_count", "9223372036854775808.0", Error::InvalidInteger},
      {"layout.master_count", "-9223372036854775808.0", Error::ValueTooSmall},  // an integer, too small
      {"layout.master_count", "64", "64"},
      {"layout.master_count", "65", Error::ValueTooLarge},
      {"layout.master_count", "0", Error::ValueTooSmall},
      {"layout.master_count", "true", Error::InvalidInteger},
      // blur.contrast: 0 to 2
      {"blur.contrast", "2", "2"},
      {"blur.contrast", "0.1", "0.1"},
      {"blur.contrast", "\"0.25\"", "0.25"},
      {"blur.contrast", "\"nan\"", Error::InvalidNumber},
      {"blur.contrast", "\"-inf\"", Error::InvalidNumber},
      {"blur.contrast", "1e999", Error::InvalidNumber},
      {"blur.contrast", "\"half\"", Error::InvalidNumber},
      {"blur.contrast", "2.0000001", Error::ValueTooLarge},
      {"blur.contrast", "-0.5", Error::ValueTooSmall},
      // aspect ratios must be above zero and have no maximum
      {"layout.single_window_aspect_ratio", "0.0001", "0.0001"},
      {"layout.single_window_aspect_ratio", "0", Error::ValueTooSmall},
      {"layout.options.tile.single_window_aspect_ratio", "-1", Error::ValueTooSmall},
      // booleans
      {"blur.enabled", "true", "true"},
      {"blur.enabled", "\"false\"", "false"},
      {"blur.enabled", "\"True\"", Error::InvalidBoolean},
      {"blur.enabled", "1", Error::InvalidBoolean},
  };
  for (const auto& c : cases) expectEncodes(c);

  // Huge values are written out in full: no exponent, and the text reads back exactly.
  auto huge = encodeTomlValue(catalogField("layout.single_window_aspect_ratio"), parsed("1e300"));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 301u);
  EXPECT_EQ(huge->find_first_not_of("0123456789"), std::string::npos) << *huge;
  EXPECT_EQ(lm::numtext::parseDouble(*huge).value(), 1e300);
}

TEST(EncodeTomlValue, TextsListsSelectionsAndColours) {
  // Sizes sit on the limits: a 4095-byte bell path is accepted and 4096 refused, and a 256-byte
  // fallback profile is accepted and 257 refused.
  const std::string path4095 = "/" + std::string(4094, 'p');
  const std::string path4096 = "/" + std::string(4095, 'p');
  const std::string json4095 = "\"" + path4095 + "\"";
  const std::string json4096 = "\"" + path4096 + "\"";
  const std::string json256 = "\"" + std::string(256, 'p') + "\"";
  const std::string json257 = "\"" + std::string(257, 'p') + "\"";
  // Texts become TOML basic strings with escapes, but the fallback profile also refuses backslash,
  // double quote, tab and DEL. Lists come from comma-separated text or a JSON array, with items
  // trimmed and empty items dropped. "float", "stack" and "floating" become "stacking" only where
  // that is an option. Colours take #RRGGBB (alpha set to FF) or eight hex digits with an optional
  // 0x, written upper-case after 0x.
  const EncodeCase cases[] = {
      {"input.xkb_layout", "\"us,de\"", "\"us,de\""},
      {"input.xkb_layout", "\"a\\\"b\\\\\"", "\"a\\\"b\\\\\""},
      {"input.xkb_layout", "5", Error::InvalidString},
      {"bell.sound_file", json4095.c_str(), "\"" + path4095 + "\""},
      {"bell.sound_file", json4096.c_str(), Error::InvalidBellPath},
      {"bell.sound_file", "\"a\\u0000b\"", Error::InvalidBellPath},
      // the fallback profile is read by the display grammar, which decodes no escape
      {"display.fallback_profile", "\"docked 'home' \u00e9#1\"", "\"docked 'home' \u00e9#1\""},
      {"display.fallback_profile", json256.c_str(), "\"" + std::string(256, 'p') + "\""},
      {"display.fallback_profile", json257.c_str(), Error::InvalidString},
      {"display.fallback_profile", "\"a\\\\b\"", Error::InvalidString},
      {"display.fallback_profile", "\"a\\\"b\"", Error::InvalidString},
      {"display.fallback_profile", "\"a\\tb\"", Error::InvalidString},
      {"display.fallback_profile", "\"a\\u007fb\"", Error::InvalidString},
      {"display.fallback_profile", "\"\"", "\"\""},
      // other texts may hold those bytes
      {"input.xkb_options", "\"a\\\\b\"", "\"a\\\\b\""},
      // string lists
      {"close_focused", "\" a , b ,, c \"", "[\"a\", \"b\", \"c\"]"},
      {"close_focused", "[\" x \", \"\"]", "[\"x\"]"},
      // an item the list's reader would split; escapes are read back decoded
      {"close_focused", "[\"Super+,\"]", Error::InvalidStringList},
      {"close_focused", "[\"a\\\"b\"]", "[\"a\\\"b\"]"},
      {"close_focused", "[\"a\\\\b\"]", "[\"a\\\\b\"]"},
      {"close_focused", "[\"a\\nb\\u007f\"]", "[\"a\\nb\\u007f\"]"},
      {"close_focused", "\"a, b\\\"c\"", "[\"a\", \"b\\\"c\"]"},
      {"close_focused", "[\"'a'\", \"Super+[\"]", "[\"'a'\", \"Super+[\"]"},
      {"close_focused", "[]", "[]"},
      {"close_focused", "\"\"", "[]"},
      {"close_focused", "[\"x\", 1]", Error::InvalidStringList},
      {"close_focused", "{}", Error::InvalidStringList},
      // selections: "stacking" spellings only where stacking is an option
      {"layout.default", "\"float\"", "\"stacking\""},
      {"layout.default", "\"stack\"", "\"stacking\""},
      {"layout.default", "\"tile\"", "\"tile\""},
      {"layout.default", "\"Tile\"", Error::InvalidSelection},
      {"layout.options.float.placement", "\"float\"", Error::InvalidSelection},
      {"layout.options.float.placement", "\"center\"", "\"center\""},
      {"game_mode.remainder_layout", "\"floating\"", "\"stacking\""},
      {"layout.default", "3", Error::InvalidSelection},
      // colours
      {"layout.border_focused", "\"#88c0d0\"", "0xFF88C0D0"},
      {"layout.border_focused", "\"0x80112233\"", "0x80112233"},
      {"layout.border_focused", "\"80aabbcc\"", "0x80AABBCC"},
      {"layout.border_focused", "\"0Xffffffff\"", "0xFFFFFFFF"},
      {"layout.border_focused", "\"#FF88C0D0\"", Error::InvalidColor},
      {"layout.border_focused", "\"#+12345\"", Error::InvalidColor},
      {"layout.border_focused", "\"#12_456\"", Error::InvalidColor},
      {"layout.border_focused", "\"0x+1234567\"", Error::InvalidColor},
      {"layout.border_focused", "\"0x1_234567\"", Error::InvalidColor},
      {"layout.border_focused", "\"0x1234567\"", Error::InvalidColor},
      {"layout.border_focused", "\"#\"", Error::InvalidColor},
      {"layout.border_focused", "4278190080", Error::InvalidColor},
  };
  for (const auto& c : cases) expectEncodes(c);
}

TEST(ConfigColor, OnlyEightHexDigitsOptionallyPrefixedAndQuoted) {
  // parseConfigColor reads stored text: after unquoting, exactly eight hex digits with an optional
  // 0x or 0X. The # form is refused here even with six digits; only encodeTomlValue accepts it, on
  // the request side.
  struct Case {
    std::string_view raw;
    std::optional<uint32_t> want;
  } cases[] = {
      {"0xFF88C0D0", 0xFF88C0D0u}, {"ff88c0d0", 0xFF88C0D0u},  {" '0x00000001' ", 1u},
      {"\"0XaBcDeF01\"", 0xABCDEF01u}, {"#FF88C0D0", std::nullopt}, {"#88C0D0", std::nullopt},
      {"0xFF88C0D", std::nullopt}, {"0xFF88C0D00", std::nullopt}, {"-1234567", std::nullopt},
      {"0x", std::nullopt},         {"", std::nullopt},            {"0xGG88C0D0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConfigColor(c.raw), c.want) << c.raw;
}

// ---- Raw lists and bell paths (shared with the snapshot) ----

TEST(RawValues, StringListsRenderAsArraysOfUnquotedItems) {
  // writeStringList turns a list field's raw TOML value into a JSON array. Single bare or quoted
  // text becomes one item, and empty text or [] gives an empty array. Items are split at every
  // comma and unquoted, and empty ones vanish. Quotes do not protect a comma, so ["a,b"] gives two
  // items that keep the stray quotes. A lone ] is one item, but an unclosed [ is refused.
  struct Case {
    std::string_view raw;
    std::variant<std::string, Error> want;
  } cases[] = {
      {"Super+Q", "[\"Super+Q\"]"},
      {"\"Super+Q\"", "[\"Super+Q\"]"},
      {"", "[]"},
      {" [] ", "[]"},
      {"[ ]", "[]"},
      {"[\"Super+Q\", , 'Alt+F4']", "[\"Super+Q\",\"Alt+F4\"]"},
      {"[\"a,b\"]", "[\"\\\"a\",\"b\\\"\"]"},  // quotes do not protect a comma
      {"]", "[\"]\"]"},
      {"[", Error::InvalidStringList},
      {"[\"Super+Q\"", Error::InvalidStringList},
  };
  for (const auto& c : cases) {
    std::string out;
    lm::json::Writer w(out);
    auto status = writeStringList(w, c.raw);
    std::string got = status.has_value() ? out : errorText(status.error());
    std::string want = std::holds_alternative<std::string>(c.want) ? std::get<std::string>(c.want)
                                                                 : errorText(std::get<Error>(c.want));
    EXPECT_EQ(got, want) << c.raw;
    // A refused list must leave the output empty, so the caller never has to undo a half-written
    // array.
    if (!status.has_value()) {
      EXPECT_EQ(out, "") << "nothing is written for a refused list";
    }
  }
}

TEST(RawValues, BellPathsDecodeDoubleQuotedLiteralsOnly) {
  // 8192 bytes between quotes fit as a bell path; 8193 are refused.
  const std::string fits = "\"" + std::string(8192, 'a') + "\"";
  const std::string too_long = "\"" + std::string(8193, 'a') + "\"";
  // decodeBellPath decodes a double-quoted string with its escapes, takes an apostrophe literal as
  // written, and trims bare text. An unclosed quote, two strings, or an escape that does not
  // decode is refused, and empty text gives an empty path.
  struct Case {
    std::string raw;
    std::variant<std::string, Error> want;
  } cases[] = {
      {"\"/snd/caf\\u00e9.oga\"", "/snd/caf\xC3\xA9.oga"},
      {"'/snd/a\\n.oga'", "/snd/a\\n.oga"},  // apostrophes: no escapes
      {" /snd/bare.oga ", "/snd/bare.oga"},
      {"", ""},
      {"\"\"", ""},
      {"\"/snd/open.oga", Error::InvalidBellPath},
      {"\"a\" \"b\"", Error::InvalidBellPath},
      {"\"bad \\q escape\"", Error::InvalidBellPath},
      {fits, std::string(8192, 'a')},
      {too_long, Error::InvalidBellPath},
  };
  for (const auto& c : cases) {
    auto got = decodeBellPath(c.raw);
    std::string got_text = got.has_value() ? *got : errorText(got.error());
    std::string want = std::holds_alternative<std::string>(c.want) ? std::get<std::string>(c.want)
                                                                 : errorText(std::get<Error>(c.want));
    EXPECT_EQ(got_text, want) << c.raw.substr(0, 40);
  }
}

// ---- Checking a candidate ----

TEST(ValidateKnownFields, ChecksEveryPresentFieldByKind) {
  // Each case puts one text into one file and expects acceptance or the given Error. Stored values
  // follow TOML syntax. 1_0 and 0x1p-2 pass, while True, a quoted "true" for a boolean, 0x10 for
  // an integer, nan and 1e999 fail. A # colour is refused on the stored side. Keys in another
  // file's tables or outside the catalog are ignored.
  struct Case {
    schema::FileId file;
    std::string text;
    std::optional<Error> want;
  } cases[] = {
      {schema::FileId::wm, "", std::nullopt},
      {schema::FileId::wm, "[struts]\ntop = 1_0\n[blur]\nnoise = 0x1p-2\n", std::nullopt},
      {schema::FileId::wm, "[state]\nfullscreen_hides_bar = True\n", Error::InvalidBoolean},
      {schema::FileId::wm, "[state]\nfullscreen_hides_bar = \"true\"\n", Error::InvalidBoolean},
      {schema::FileId::wm, "[struts]\ntop = 5000\n", Error::ValueTooLarge},
      {schema::FileId::wm, "[struts]\ntop = ten\n", Error::InvalidInteger},
      {schema::FileId::wm, "[struts]\ntop = 0x10\n", Error::InvalidInteger},
      {schema::FileId::wm, "[blur]\nnoise = nan\n", Error::InvalidNumber},
      {schema::FileId::wm, "[blur]\nnoise = 1e999\n", Error::InvalidNumber},
      {schema::FileId::wm, "[bell]\nsound_file = \"/a\\u0000b\"\n", Error::InvalidBellPath},
      {schema::FileId::wm, "[bell]\nsound_file = \"/open\n", Error::InvalidBellPath},
      {schema::FileId::wm, "[bell]\nsound_file = '/a \\ b'\nmode = 'sound'\n", std::nullopt},
      {schema::FileId::wm, "[keybinds]\nclose_focused = [\"Super+Q\"\n", Error::InvalidStringList},
      {schema::FileId::wm, "[keybinds]\nclose_focused = [\"Super+Q\", 'Alt+F4']\n", std::nullopt},
      {schema::FileId::layout, "[layout]\ndefault = \"float\"\n", std::nullopt},
      {schema::FileId::layout, "[layout.options.float]\nplacement = \"float\"\n",
       Error::InvalidSelection},
      {schema::FileId::layout, "[layout]\nborder_focused = \"#88C0D0\"\n", Error::InvalidColor},
      {schema::FileId::layout, "[layout]\nborder_focused = '0xff88c0d0'\n", std::nullopt},
      {schema::FileId::layout, "[layout]\nsingle_window_aspect_ratio = 0\n", Error::ValueTooSmall},
      // Keys outside their field's file, table or catalog are not fields.
      {schema::FileId::layout, "[struts]\ntop = many\n[layout]\nunknown = x\n", std::nullopt},
      {schema::FileId::outputs, "[display]\nidentify_by = \"serial\"\n", Error::InvalidSelection},
  };
  for (const auto& c : cases) {
    // Only the named file gets text; the other files of the ConfigFiles stay default-constructed.
    ConfigDocument::ConfigFiles files;
    files[c.file].document = ConfigDocument::Document::fromText(c.text);
    auto status = validateKnownFields(files);
    if (c.want) {
      ASSERT_FALSE(status.has_value()) << c.text;
      EXPECT_EQ(status.error(), *c.want) << c.text;
    } else {
      EXPECT_TRUE(status.has_value()) << c.text << " " << lm::errorName(status.error());
    }
  }
}

TEST(ValidateKnownFields, FirstRefusalInCatalogOrderWins) {
  // Both files hold a bad value, but fields are checked in catalog order and the first refusal is
  // returned. So the appearance file's InvalidBoolean wins over the wm file's range error.
  ConfigDocument::ConfigFiles files;
  // The appearance file comes first in the catalog, the wm fields after it.
  files[schema::FileId::wm].document = ConfigDocument::Document::fromText("[struts]\ntop = -1\n");
  files[schema::FileId::appearance].document =
      ConfigDocument::Document::fromText("[desktop.cursor]\nmanaged = yes\n");
  auto status = validateKnownFields(files);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), Error::InvalidBoolean);
}

}  // namespace
}  // namespace operations
