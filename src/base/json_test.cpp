/*
 * Tests the JSON reader and writer against a public conformance corpus, when its directory exists,
 * and against their own tables of accepted and refused documents. Most reader tests call parse and
 * compare the value's type, contents or error name, while writer tests compare exact output bytes,
 * either with fixed expectations or with a byte-by-byte reference escaper. Round trips are checked
 * twice over: a value written and read back must equal the first, and writing it again must give
 * the same bytes. Further tests cover parseByteArrays, the streaming Writer's separators and depth
 * report, and check() answering exactly as parse does.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "support/timing.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/numtext.h"

namespace lm::json {
namespace {

// Corpus tests turn an empty listing of this directory into GTEST_SKIP, so a machine without the
// corpus still runs everything else.
const std::string kCorpus = LUMAREN_SHARED_DIR "/conformance/json";

// Keeps names that start with `prefix` and end in ".json", sorted so that failures are reported in
// the same order on every run; an unopenable directory gives an empty list. The size check keeps
// substr from being asked for the last five characters of a shorter name, and the suffix test also
// drops "." and "..".
std::vector<std::string> corpusFiles(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(kCorpus.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json") {
      names.push_back(n);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string corpusText(const std::string& name) {
  // A file that cannot be read records a failure and yields an empty string, which parse refuses
  // with UnexpectedEndOfInput.
  auto text = readFile(kCorpus + "/" + name, 16 << 20);
  EXPECT_TRUE(text.has_value()) << name;
  return text.has_value() ? *text : std::string();
}

// The double a written number reads back as, whichever type the reader chose for it.
bool readsBackAs(const Value& v, double want) {
  // Integer is compared after conversion to double, and NumberText is read with from_chars; text
  // such as "1e400" fails there with result_out_of_range, so it never matches a finite double.
  switch (v.type) {
    case Type::Integer: return static_cast<double>(v.integer) == want;
    case Type::Double: return v.number == want;
    case Type::NumberText: {
      double d = 0;
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      return r.ec == std::errc() && d == want;
    }
    default: return false;
  }
}

// Equal after a write and a read: doubles may come back as integers or as text ("2").
bool sameAfterRoundTrip(const Value& before, const Value& after) {
  // A Double written out may change type: 2.0 is written "2" and reads back as Integer 2, and
  // 1e300 is written as 301 digits, too big for int64, so it comes back as NumberText; only the
  // numeric value is compared.
  if (before.type == Type::Double) return readsBackAs(after, before.number);
  if (before.type != after.type) return false;
  if (before.type == Type::Array) {
    if (before.items.size() != after.items.size()) return false;
    for (size_t i = 0; i < before.items.size(); ++i) {
      if (!sameAfterRoundTrip(before.items[i], after.items[i])) return false;
    }
    return true;
  }
  if (before.type == Type::Object) {
    if (before.members.size() != after.members.size()) return false;
    for (size_t i = 0; i < before.members.size(); ++i) {
      if (before.members[i].name != after.members[i].name) return false;
      if (!sameAfterRoundTrip(before.members[i].value, after.members[i].value)) return false;
    }
    return true;
  }
  // Remaining types (null, bool, integer, number text, string) fall to operator==, which also
  // requires the types to match.
  return before == after;
}

// The lower bound on the file count catches a corpus that is only partly present. The two files
// with a repeated member name are valid JSON but refused here with DuplicateField by this reader's
// rule.
TEST(JsonConformance, AcceptedDocumentsParseExceptRepeatedNames) {
  auto files = corpusFiles("y_");
  if (files.empty()) GTEST_SKIP() << "no conformance corpus at " << kCorpus;
  ASSERT_GT(files.size(), 90u);
  for (const auto& name : files) {
    auto v = parse(corpusText(name));
    if (name == "y_object_duplicated_key.json" || name == "y_object_duplicated_key_and_value.json") {
      ASSERT_FALSE(v.has_value()) << name;
      EXPECT_EQ(v.error(), Error::DuplicateField) << name;
    } else {
      EXPECT_TRUE(v.has_value()) << name << ": " << errorName(v.error());
    }
  }
}

// A refused document must fail with one of these two kinds only; DuplicateField or OutOfMemory for
// any of these files would fail the test.
TEST(JsonConformance, RefusedDocumentsAreRefused) {
  auto files = corpusFiles("n_");
  if (files.empty()) GTEST_SKIP() << "no conformance corpus at " << kCorpus;
  ASSERT_GT(files.size(), 150u);
  for (const auto& name : files) {
    auto v = parse(corpusText(name));
    ASSERT_FALSE(v.has_value()) << name;
    EXPECT_TRUE(v.error() == Error::SyntaxError || v.error() == Error::UnexpectedEndOfInput)
        << name << ": " << errorName(v.error());
  }
}

// The suite leaves these open; this reader's rules decide every one of them.
TEST(JsonConformance, OpenCasesFollowOurRules) {
  // rfind with position 0 is a prefix test; string and object cases must be refused with
  // SyntaxError and every other open case accepted.
  auto files = corpusFiles("i_");
  if (files.empty()) GTEST_SKIP() << "no conformance corpus at " << kCorpus;
  ASSERT_GT(files.size(), 30u);
  for (const auto& name : files) {
    auto v = parse(corpusText(name));
    if (name.rfind("i_string_", 0) == 0 || name.rfind("i_object_", 0) == 0 ||
        name == "i_structure_UTF-8_BOM_empty_object.json") {
      // bad UTF-8, broken surrogates, other encodings, byte order mark
      ASSERT_FALSE(v.has_value()) << name;
      EXPECT_EQ(v.error(), Error::SyntaxError) << name;
    } else {
      EXPECT_TRUE(v.has_value()) << name;
    }
  }
  // Underflowing numbers become Double 0.0 (their `text` entry is unused), while overflowing ones
  // and integers beyond int64 keep their exact spelling as NumberText.
  struct Case { const char* file; Type type; const char* text; } numbers[] = {
      {"i_number_double_huge_neg_exp.json", Type::Double, ""},
      {"i_number_real_underflow.json", Type::Double, ""},
      {"i_number_neg_int_huge_exp.json", Type::NumberText, "-1e+9999"},
      {"i_number_real_pos_overflow.json", Type::NumberText, "123123e100000"},
      {"i_number_too_big_neg_int.json", Type::NumberText, "-123123123123123123123123123123"},
      {"i_number_too_big_pos_int.json", Type::NumberText, "100000000000000000000"},
  };
  for (const auto& c : numbers) {
    auto v = parse(corpusText(c.file));
    // Each of these files holds a one-element array, so the number is items[0].
    ASSERT_TRUE(v.has_value() && v->items.size() == 1) << c.file;
    const Value& n = v->items[0];
    EXPECT_EQ(n.type, c.type) << c.file;
    if (c.type == Type::Double) {
      EXPECT_EQ(n.number, 0.0) << c.file;
    } else {
      EXPECT_EQ(n.text, c.text) << c.file;
    }
  }
}

// Written out and read back, a value is the same, and a second writing is byte for byte
// the first.
void expectRoundTrip(const std::string& name, const std::string& text) {
  // Example: "[1.0]" reads as Double 1, is written "[1]", reads back as Integer 1, which
  // sameAfterRoundTrip accepts, and writes again as "[1]", equal to t1.
  auto v1 = parse(text);
  ASSERT_TRUE(v1.has_value()) << name << ": " << errorName(v1.error());
  std::string t1 = stringify(*v1);
  auto v2 = parse(t1);
  ASSERT_TRUE(v2.has_value()) << name << " wrote " << t1;
  EXPECT_TRUE(sameAfterRoundTrip(*v1, *v2)) << name << " wrote " << t1;
  EXPECT_EQ(stringify(*v2), t1) << name;
}

TEST(JsonConformance, WritingAndReadingBackGivesTheSameValue) {
  auto files = corpusFiles("y_");
  if (files.empty()) GTEST_SKIP() << "no conformance corpus at " << kCorpus;
  size_t checked = 0;
  for (const auto& name : files) {
    // Skips what parse refuses, which in the y_ set are the repeated-name files; each kept file is
    // read from disk twice.
    if (!parse(corpusText(name)).has_value()) continue;  // the repeated names
    expectRoundTrip(name, corpusText(name));
    ++checked;
  }
  EXPECT_GT(checked, 90u);
}

// Example: nestedArrays(3) is "[[[]]]", three levels open at once.
std::string nestedArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The reader's own table of whole documents, so that its rules are held on a machine
// without the public suite too.
const std::vector<std::string> kAcceptedDocuments = {
    "[]", "{}", " [ ] ", "\t{\n}\r\n", "[[[]]]", "[{}]", "{\"\":{}}",
    "[1,2,3]", "[-0]", "[0e0]", "[0E+1]", "[1e-1]", "[123.456e78]",
    "[1E22]", "[12345678901234567890123]", "[9223372036854775807]",
    "[-9223372036854775808]", "[1.7976931348623157e308]", "[4.9e-324]",
    "[true,false,null]", "\"\"", "\"\\u0000\"", "[\"\\/\\\\\\\"\"]",
    "[\"\\uD834\\uDD1E\"]", "[\"\\uFFFF\"]", "[\"\xF4\x8F\xBF\xBF\"]",
    "[\"\xE2\x80\xA8\xE2\x80\xA9\"]", "[\"\x7F\"]", "[\"a/*b*/c\"]",
    "{\"a\":[1,{\"b\":null}],\"A\":2}", "{\"a\":1,\"b\":{\"a\":1}}",
    "[\"\\u0061\\u30af\\u30EA\\u30b9\"]", "123", "-1.5", "null", " true ",
};

// Expected errors per document; the last entry shows that nesting one level past kMaxDepth is
// reported as SyntaxError, not as a separate kind.
const std::vector<std::pair<std::string, Error>> kRefusedDocuments = {
    {"[1,,2]", Error::SyntaxError},        {"[,1]", Error::SyntaxError},
    {"{\"a\" 1}", Error::SyntaxError},     {"[\"a\":1]", Error::SyntaxError},
    {"{\"a\":1 \"b\":2}", Error::SyntaxError}, {"{\"a\":1}}", Error::SyntaxError},
    {"]", Error::SyntaxError},             {"[", Error::UnexpectedEndOfInput},
    {"[[]", Error::UnexpectedEndOfInput},  {"NaN", Error::SyntaxError},
    {"[Infinity]", Error::SyntaxError},    {"[-Infinity]", Error::SyntaxError},
    {"[0x10]", Error::SyntaxError},        {"[.5]", Error::SyntaxError},
    {"[1.5e]", Error::SyntaxError},        {"[-]", Error::SyntaxError},
    {"[-01]", Error::SyntaxError},         {"['single']", Error::SyntaxError},
    {"[\"\\u00\"]", Error::SyntaxError},   {"/**/[]", Error::SyntaxError},
    {"[1]//", Error::SyntaxError},         {"{\"a\":tru}", Error::SyntaxError},
    {"[nul]", Error::SyntaxError},         {"{a:1}", Error::SyntaxError},
    {"[\"\\U0041\"]", Error::SyntaxError}, {"[\"\xFF\"]", Error::SyntaxError},
    {"[\"\xC3\"]", Error::SyntaxError},     {"[\"\xF8\x88\x80\x80\x80\"]", Error::SyntaxError},
    {"[\"\xED\xBF\xBF\"]", Error::SyntaxError}, {"[\"\\uDFAA\\uD834\"]", Error::SyntaxError},
    {"[\"\\uD834\"]", Error::SyntaxError},  {"{\"a\":1,\"a\":2}", Error::DuplicateField},
    {"{\"x\":[{\"k\":1,\"k\":1}]}", Error::DuplicateField},
    {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), Error::SyntaxError},
};

TEST(JsonReader, OwnTableOfAcceptedDocumentsParsesAndRoundTrips) {
  // Each document serves as both its own name in failure messages and its text.
  for (const auto& doc : kAcceptedDocuments) expectRoundTrip(doc, doc);
}

TEST(JsonReader, OwnTableOfRefusedDocumentsIsRefusedWithItsError) {
  for (const auto& [doc, want] : kRefusedDocuments) {
    auto v = parse(doc);
    ASSERT_FALSE(v.has_value()) << doc.substr(0, 80);
    // Compared by name so that a mismatch prints readable error names rather than enum values.
    EXPECT_EQ(errorName(v.error()), errorName(want)) << doc.substr(0, 80);
  }
}

TEST(JsonReader, NestingIsBoundedWithoutCrashing) {
  // A million levels would exhaust the stack if each level took a recursive call. Every document
  // gives SyntaxError, even the unclosed ones, because the depth bound is passed long before the
  // input ends.
  const size_t kDeep = 1'000'000;
  std::string open(kDeep, '[');
  std::string closed = open + std::string(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += "{\"a\":";
  std::string mixed;
  for (size_t i = 0; i < kDeep / 2; ++i) mixed += "[{\"a\":";
  for (const std::string* doc : {&open, &closed, &objects, &mixed}) {
    auto v = parse(*doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), Error::SyntaxError);
  }

  // Exactly kMaxDepth levels parse and are written back unchanged; wrapping them in one more array
  // is refused.
  std::string limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = parse(limit);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(stringify(*v), limit);
  std::string over = "[" + limit + "]";
  ASSERT_FALSE(parse(over).has_value());
  EXPECT_EQ(parse(over).error(), Error::SyntaxError);
}

// Arrays of byte values come back as bytes only from parseByteArrays, and only when
// every value is a byte; anything else in the array turns it back into items.
TEST(JsonReader, ByteArraysAreHeldAsBytesOnlyWhereAsked) {
  // Expected per case: whether `bytes` is set, what `text` holds, and how many items remain. "[]"
  // stays plain because bytes needs a non-empty array; 256, -1, 1.0 (a Double) and a nested array
  // each turn the whole array back into items.
  struct Case {
    const char* in;
    bool bytes;
    std::string text;
    size_t items;
  } cases[] = {
      {"[104,105]", true, "hi", 0},
      {"[255, 0 ,7]", true, std::string("\xff\0\x07", 3), 0},
      {"[]", false, "", 0},
      {"[1,256]", false, "", 2},
      {"[1,2,\"a\"]", false, "", 3},
      {"[-1]", false, "", 1},
      {"[1.0]", false, "", 1},
      {"[1,[2]]", false, "", 2},
  };
  for (const auto& c : cases) {
    auto v = parseByteArrays(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->bytes, c.bytes) << c.in;
    EXPECT_EQ(v->text, c.text) << c.in;
    EXPECT_EQ(v->items.size(), c.items) << c.in;
    // Written out, either form is the array that was read.
    auto plain = parse(c.in);
    ASSERT_TRUE(plain.has_value());
    // The bytes form writes as the same array of numbers as plain parse's items, e.g. "[104,105]"
    // both ways.
    EXPECT_EQ(stringify(*v), stringify(*plain)) << c.in;
    EXPECT_FALSE(plain->bytes) << c.in;
  }
  // Each array is judged alone: "b" holds an array, so it keeps items, while its inner [3] is
  // still held as bytes.
  auto nested = parseByteArrays(R"({"a":[1,2],"b":[[3],4]})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(nested->find("a")->bytes);
  EXPECT_FALSE(nested->find("b")->bytes);
  EXPECT_TRUE(nested->find("b")->items[0].bytes);
  EXPECT_EQ(nested->find("b")->items[1].integer, 4);
}

TEST(JsonReader, Scalars) {
  // `i` doubles as the expected boolean (1 for true); `text` is used only for String and
  // NumberText.
  struct Case { std::string in; Type type; int64_t i; double d; std::string text; } cases[] = {
      {"0", Type::Integer, 0, 0, ""},
      {" -0 ", Type::Integer, 0, 0, ""},
      {"9223372036854775807", Type::Integer, INT64_MAX, 0, ""},
      {"-9223372036854775808", Type::Integer, INT64_MIN, 0, ""},
      {"9223372036854775808", Type::NumberText, 0, 0, "9223372036854775808"},
      {"-9223372036854775809", Type::NumberText, 0, 0, "-9223372036854775809"},
      {"1.5", Type::Double, 0, 1.5, ""},
      {"1E2", Type::Double, 0, 100, ""},
      {"-2.5e-3", Type::Double, 0, -0.0025, ""},
      {"1e400", Type::NumberText, 0, 0, "1e400"},
      {"-1.0E+400", Type::NumberText, 0, 0, "-1.0E+400"},
      {"1e-400", Type::Double, 0, 0.0, ""},
      {"5e-324", Type::Double, 0, 5e-324, ""},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\"", Type::String, 0, 0, "a\"\\/\b\f\n\r\tz"},
      {"\"\\u0000\\u00e9\\u20AC\"", Type::String, 0, 0, std::string("\0\xC3\xA9\xE2\x82\xAC", 6)},
      {"\"\\ud83d\\ude00\"", Type::String, 0, 0, "\xF0\x9F\x98\x80"},
      {"\"\xF4\x8F\xBF\xBF\x7F\"", Type::String, 0, 0, "\xF4\x8F\xBF\xBF\x7F"},
      {"\t\r\n true \n", Type::Bool, 1, 0, ""},
      {"false", Type::Bool, 0, 0, ""},
      {"null", Type::Null, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << errorName(v.error());
    EXPECT_EQ(v->type, c.type) << c.in;
    switch (c.type) {
      case Type::Integer: EXPECT_EQ(v->integer, c.i) << c.in; break;
      case Type::Bool: EXPECT_EQ(v->boolean, c.i == 1) << c.in; break;
      case Type::Double: EXPECT_EQ(v->number, c.d) << c.in; break;
      case Type::String:
      case Type::NumberText: EXPECT_EQ(v->text, c.text) << c.in; break;
      default: break;
    }
  }
  // -1e-400 underflows to negative zero; EXPECT_EQ would accept 0.0 == -0.0, so signbit is what
  // shows the sign is kept.
  auto negative_zero = parse("-1e-400");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(negative_zero->number));
}

TEST(JsonReader, TruncationAndGrammarFaultsAreTold) {
  // The rule these cases hold: input that stops where more could legally follow gives
  // UnexpectedEndOfInput, while a byte that cannot continue gives SyntaxError. Compare "tru" with
  // "trux", "1." with "1.e3", and "\"\xE2\x82" (cut at end of input) with the same bytes followed
  // by a quote.
  struct Case { std::string in; Error want; } cases[] = {
      {"", Error::UnexpectedEndOfInput},
      {" \n", Error::UnexpectedEndOfInput},
      {"[1,", Error::UnexpectedEndOfInput},
      {"[1", Error::UnexpectedEndOfInput},
      {"{\"a\"", Error::UnexpectedEndOfInput},
      {"{\"a\":", Error::UnexpectedEndOfInput},
      {"{\"a\":1,", Error::UnexpectedEndOfInput},
      {"\"abc", Error::UnexpectedEndOfInput},
      {"\"\\u12", Error::UnexpectedEndOfInput},
      {"\"\\ud800", Error::UnexpectedEndOfInput},
      {"\"\xE2\x82", Error::UnexpectedEndOfInput},
      {"tru", Error::UnexpectedEndOfInput},
      {"-", Error::UnexpectedEndOfInput},
      {"1.", Error::UnexpectedEndOfInput},
      {"1e+", Error::UnexpectedEndOfInput},
      {"trux", Error::SyntaxError},
      {"[1,]", Error::SyntaxError},
      {"{\"a\":1,}", Error::SyntaxError},
      {"{1:2}", Error::SyntaxError},
      {"[1 2]", Error::SyntaxError},
      {"01", Error::SyntaxError},
      {"1.e3", Error::SyntaxError},
      {"+1", Error::SyntaxError},
      {"1 2", Error::SyntaxError},
      {"{} x", Error::SyntaxError},
      {"\xEF\xBB\xBF{}", Error::SyntaxError},
      {"\"a\tb\"", Error::SyntaxError},
      {"\"\\x\"", Error::SyntaxError},
      {"\"\xC0\xAF\"", Error::SyntaxError},          // overlong
      {"\"\xE0\x9F\xBF\"", Error::SyntaxError},      // overlong
      {"\"\xED\xA0\x80\"", Error::SyntaxError},      // surrogate
      {"\"\xF4\x90\x80\x80\"", Error::SyntaxError},  // above U+10FFFF
      {"\"\xE2\x82\"", Error::SyntaxError},          // sequence cut by the quote
      {"\"\x80\"", Error::SyntaxError},
      {"\"\\ud800\"", Error::SyntaxError},
      {"\"\\udc00\"", Error::SyntaxError},
      {"\"\\ude00\\ud83d\"", Error::SyntaxError},
      {"\"\\ud800\\u0041\"", Error::SyntaxError},
      {"\"\\ud800\\n\"", Error::SyntaxError},
      {"\"\\ud800x\"", Error::SyntaxError},
      {"\"\\u00g0\"", Error::SyntaxError},
      {std::string("[\0]", 3), Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(errorName(v.error()), errorName(c.want)) << c.in;
  }
}

TEST(JsonReader, MembersKeepInputOrderAndNamesMustBeUnique) {
  // The empty name is a legal, distinct member, and find locates it like any other; names in
  // nested objects are kept separately.
  auto v = parse(R"({"b":1,"a":{"z":true,"y":null},"c":[{"b":2}],"":3})");
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> names;
  for (const auto& m : v->members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", ""}));
  EXPECT_EQ(v->members[1].value.members[0].name, "z");
  ASSERT_NE(v->find("c"), nullptr);
  EXPECT_EQ(v->find("c")->items[0].find("b")->integer, 2);
  EXPECT_EQ(v->find("")->integer, 3);
  EXPECT_EQ(v->find("x"), nullptr);

  // Forty members "k0" to "k39" with a trailing comma; repeated_many is made before that comma
  // becomes '}', so it ends with a second "k17" and must be refused, while `many` itself is
  // accepted.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string repeated_many = many + "\"k17\":0}";
  many.back() = '}';
  EXPECT_TRUE(parse(many).has_value());

  for (const std::string& doc : {std::string(R"({"a":1,"a":1})"), std::string(R"([{"x":{"a":1,"b":2,"a":3}}])"),
                                 std::string(R"({"a":1,"\u0061":2})"), repeated_many}) {
    auto r = parse(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error(), Error::DuplicateField) << doc;
  }
}

// The string writer copies plain runs a word at a time; it must give exactly what
// escaping byte by byte gives, wherever a special byte or a bad sequence falls.
std::string escapedByteByByte(std::string_view s) {
  std::string out;
  if (!validUtf8(s)) {
    out += '[';
    for (size_t i = 0; i < s.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(static_cast<unsigned char>(s[i]));
    }
    return out + ']';
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

TEST(JsonWriter, StringsEscapeAsByteByByteWhereverTheSpecialBytesFall) {
  // Pieces mix plain text, every escaped kind, DEL, valid multi-byte sequences and invalid ones (a
  // lone 0xff, a cut 0xc3, an encoded surrogate), so random joins hit both the string form and the
  // byte-array form.
  const std::string pieces[] = {"a", "plain text", "\"", "\\", "\x1f", "\x7f", "\t", "\xc3\xa9",
                                "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", " ", "0123456789abcdef"};
  uint32_t seed = 12345;
  // Linear congruential generator with a fixed seed, so every run tests the same strings; the
  // shift drops the low bits, whose cycles are short.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    // Zero to eleven pieces per string.
    for (size_t k = next() % 12; k > 0; --k) s += pieces[next() % std::size(pieces)];
    // The leading "x" checks that appendString appends to what `out` already holds.
    std::string out = "x";
    appendString(out, s);
    ASSERT_EQ(out, "x" + escapedByteByByte(s)) << ::testing::PrintToString(s);
  }
  // Long texts: escapes gathered across many blocks, and plain runs longer than any
  // buffer on the way.
  const std::string long_run(5000, 'p');
  for (int n = 0; n < 200; ++n) {
    std::string s;
    // Up to 1999 pieces, about one in 200 of them a 5000-byte plain run.
    for (size_t k = next() % 2000; k > 0; --k) s += next() % 200 == 0 ? long_run : pieces[next() % std::size(pieces)];
    std::string out;
    appendString(out, s);
    ASSERT_EQ(out, escapedByteByByte(s)) << n;
  }
  // Each of the 256 byte values at each of 17 offsets in a run of 'q', 4352 strings; a byte of
  // 0x80 or above standing alone is not UTF-8, so those strings come out as byte arrays.
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 17; ++at) {
      std::string s(17, 'q');
      s[at] = static_cast<char>(c);
      std::string out;
      appendString(out, s);
      ASSERT_EQ(out, escapedByteByByte(s)) << c << " at " << at;
    }
  }
}

TEST(JsonWriter, ExactOutput) {
  // The escapes input carries a NUL, so its length (12) is given explicitly; '/' and DEL pass
  // unescaped. 1e21 and 5e-324 are written out in full digits because no exponent is ever used,
  // and NaN is written "null".
  struct Case { const char* what; std::string got; std::string want; } cases[] = {
      {"escapes", [] { std::string s; appendString(s, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0", 12)); return s; }(),
       R"("\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")"},
      {"utf-8 passes", [] { std::string s; appendString(s, "\xC3\xA9\xF0\x9F\x98\x80"); return s; }(),
       "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"bad utf-8 as bytes", [] { std::string s; appendString(s, "\xFF" "a"); return s; }(), "[255,97]"},
      {"surrogate bytes", [] { std::string s; appendString(s, "\xED\xA0\x80"); return s; }(), "[237,160,128]"},
      {"empty", [] { std::string s; appendString(s, ""); return s; }(), "\"\""},
      {"2.0", [] { std::string s; appendDouble(s, 2.0); return s; }(), "2"},
      {"0.1", [] { std::string s; appendDouble(s, 0.1); return s; }(), "0.1"},
      {"-1.25", [] { std::string s; appendDouble(s, -1.25); return s; }(), "-1.25"},
      // "-0" would read back as the integer 0 and then be written "0": written so at once.
      {"-0.0", [] { std::string s; appendDouble(s, -0.0); return s; }(), "0"},
      {"1e21", [] { std::string s; appendDouble(s, 1e21); return s; }(), "1000000000000000000000"},
      {"5e-324", [] { std::string s; appendDouble(s, 5e-324); return s; }(), "0." + std::string(323, '0') + "5"},
      {"nan", [] { std::string s; appendDouble(s, NAN); return s; }(), "null"},
      {"int64 min", [] { std::string s; appendInteger(s, INT64_MIN); return s; }(), "-9223372036854775808"},
      {"int64 max", [] { std::string s; appendInteger(s, INT64_MAX); return s; }(), "9223372036854775807"},
      {"number text", stringify(*parse("[1e400,-12345678901234567890123]")), "[1e400,-12345678901234567890123]"},
      {"document", stringify(*parse(" { \"a\" : [ 1 , 2.50 , { } , [ ] , \"\\u00e9\" ] , \"b\" : null } ")),
       "{\"a\":[1,2.5,{},[],\"\xC3\xA9\"],\"b\":null}"},
  };
  // Each case prints its `what` label when its output differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Shortest fixed form: no exponent, and it reads back to the same double.
  for (double d : {1e300, 1.7976931348623157e308, 2.2250738585072014e-308, 123456.789e-20, 1.0 / 3}) {
    std::string s;
    appendDouble(s, d);
    // An 'e' or 'E' anywhere would mean exponent notation slipped through.
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // The written text must parse back with from_chars to the identical double.
    EXPECT_TRUE(r.ec == std::errc() && back == d) << s;
  }
  // Whole numbers take a shorter way; they must come out as the general fixed form.
  for (double d : {1.0, -1.0, 42.0, -7.0, 1e15, 123456789012345.0, 9007199254740991.0, -9007199254740991.0,
                   9007199254740992.0, 9007199254740994.0, -9007199254740994.0, 4503599627370495.5}) {
    // std::to_chars in fixed format gives the shortest digits that read back, written without an
    // exponent; the values include 2^53 = 9007199254740992 and beyond, where not every whole
    // number is a double, and 4503599627370495.5, which has a fractional half.
    std::string s;
    appendDouble(s, d);
    char want[400];
    auto r = std::to_chars(want, want + sizeof want, d, std::chars_format::fixed);
    EXPECT_EQ(s, std::string(want, r.ptr)) << d;
  }
  // 1e300 has "1" as its shortest digits, so it is written as "1" and 300 zeros: 301 characters
  // whose first 17 are a one and sixteen zeros.
  std::string big;
  appendDouble(big, 1e300);
  EXPECT_EQ(big.substr(0, 17), "10000000000000000");
  EXPECT_EQ(big.size(), 301u);
}

TEST(JsonWriter, StreamingPlacesSeparators) {
  // The Writer inserts every comma and colon itself. The raw text is copied unchanged, and the key
  // with byte 0xFF comes out with that byte replaced by EF BF BD (U+FFFD), unlike a string value
  // that is not UTF-8, which becomes a byte array.
  std::string out;
  Writer w(out);
  Value inner = *parse(R"({"x":[1,"y"]})");
  w.beginObject()
      .key("ok").boolean(true)
      .key("list").beginArray().integer(1).number(0.5).null().beginObject().endObject().beginArray().endArray()
      .string("s").endArray()
      .key("raw").raw("{\"r\":1}")
      .key("value").value(inner)
      .key("bad\xFFname").string("v")
      .endObject();
  EXPECT_EQ(out, "{\"ok\":true,\"list\":[1,0.5,null,{},[],\"s\"],\"raw\":{\"r\":1},"
                 "\"value\":{\"x\":[1,\"y\"]},\"bad\xEF\xBF\xBDname\":\"v\"}");
  EXPECT_TRUE(parse(out).has_value());
}

// What the writer produces, read back and written again, comes out as the very same
// bytes: the result document embeds a snapshot as it was written instead of reading it
// back, and must not differ from what reading it back would give.
TEST(JsonWriter, ItsOutputReadBackIsWrittenAgainAsTheSameBytes) {
  // Holds when parse accepts the text and stringify gives back exactly the same bytes.
  auto same = [](const std::string& written) {
    auto v = parse(written);
    if (!v.has_value()) return ::testing::AssertionFailure() << "refused: " << written.substr(0, 80);
    std::string again = stringify(*v);
    if (again != written) return ::testing::AssertionFailure() << written.substr(0, 80) << " -> " << again.substr(0, 80);
    return ::testing::AssertionSuccess();
  };
  // Infinities and NaN are written "null", which reads back as null and writes again as "null".
  auto number = [](double d) {
    std::string out;
    Writer(out).number(d);
    return out;
  };
  const double kDoubles[] = {0.0, -0.0, 0.1, -2.5, 1.0 / 3, 1e21, 1e300, -1e308, 4.9e-324, -4.9e-324,
                             2.2250738585072009e-308, 2.2250738585072014e-308, 9007199254740992.0,
                             9007199254740993.0, 9223372036854775807.0, -9223372036854775808.0, 1.8446744073709552e19,
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (double d : kDoubles) EXPECT_TRUE(same(number(d))) << d;
  // Every bit pattern is as likely: huge, tiny and subnormal numbers alike.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    double d;
    std::memcpy(&d, &state, sizeof d);
    ASSERT_TRUE(same(number(d))) << d;
  }
  // Every power of two from 2^-1075 to 2^1024, which reaches past the smallest subnormal (2^-1074)
  // and the largest finite power (2^1023), and beside each the next double toward zero, whose
  // mantissa bits are all ones.
  for (int e = -1075; e <= 1024; ++e) {
    ASSERT_TRUE(same(number(std::ldexp(1.0, e))));
    ASSERT_TRUE(same(number(std::nextafter(std::ldexp(1.0, e), 0.0))));
  }
  // Display scales, whole 120ths from 0.5 to 3, go in as their single-precision text.
  for (int k = 60; k <= 360; ++k) {
    // k/120 runs from 60/120 = 0.5 to 360/120 = 3; the text formatFloat32 gives for each scale
    // must already be in the writer's form.
    const float scale = static_cast<float>(k) / 120.0f;
    EXPECT_TRUE(same(lm::numtext::formatFloat32(scale))) << k;
  }
  // Numbers kept as their text, and texts of every kind: escapes, DEL, line separators,
  // and bytes that are not UTF-8 (written as arrays of byte values).
  for (const char* doc : {"[123456789012345678901234,-9223372036854775809,1E400,-1e999]", "[1.50,2e0,-0.0,1e-400]"}) {
    // What is checked is the written form, not these inputs: "1.50" is written "1.5", -0.0 and
    // 1e-400 are both written "0", and number texts are written as they were read.
    EXPECT_TRUE(same(stringify(*parse(doc)))) << doc;
  }
  for (std::string text : {std::string("plain"), std::string("\"q\" \\ / \x7f \xe2\x80\xa8 \x01\x1f\n\t"),
                           std::string("\0", 1), std::string("caf\xe9"), std::string("\xff\xfe"),
                           std::string("\xc3\x28"), std::string(100, '\x80') + "x" + std::string(70, '"')}) {
    // Texts such as "caf\xe9" and "\xff\xfe" are written as byte arrays, which read back as arrays
    // of integers and write again as the same bytes.
    std::string out;
    Writer(out).string(text);
    EXPECT_TRUE(same(out)) << out;
  }
}

// The writer tells what could still make its output read back differently: nesting
// past the reader's limit, and member names it had to mend (two can come out equal).
TEST(JsonWriter, TellsItsDepthAndWhetherItMendedAName) {
  // One object and two arrays open at once give a depth of 3. value() is looked into, so an object
  // holding five nested arrays reaches 6, while raw insertions are not counted. "caf\xc3\xa9" is
  // valid UTF-8, so no mend happens; "x\xff" and "x\xfe" both mend to the same name, and reading
  // the output back then gives DuplicateField.
  std::string out;
  Writer w(out);
  EXPECT_EQ(w.maxDepth(), 0u);
  w.beginObject().key("a").beginArray().beginArray().endArray().endArray().key("b").beginObject().endObject();
  EXPECT_EQ(w.maxDepth(), 3u);
  EXPECT_FALSE(w.mendedNames());
  w.key("c").value(*parse(nestedArrays(5)));
  EXPECT_EQ(w.maxDepth(), 6u);
  w.key("caf\xc3\xa9");
  w.null();
  EXPECT_FALSE(w.mendedNames());
  w.key("x\xff").null().key("x\xfe").null().endObject();
  EXPECT_TRUE(w.mendedNames());
  EXPECT_EQ(parse(out).error(), Error::DuplicateField);
}

// check() must answer exactly what parse() answers: operation-status relies on it to
// judge a stored result without building it.
TEST(JsonReader, CheckAnswersWhatParseAnswers) {
  // Gathers both tables, then cases for repeated names across nesting levels (only names within
  // one object clash), trailing bytes, empty or blank input, and truncation.
  std::vector<std::string> docs = kAcceptedDocuments;
  for (const auto& [doc, error] : kRefusedDocuments) docs.push_back(doc);
  for (const char* doc : {"{\"a\":1,\"a\":2", "{\"a\":1,\"b\":[{\"a\":1}],\"a\":2}", "{\"\\u0061\":1,\"a\":2}",
                          "[{\"a\":1},{\"a\":1}]", "{\"a\":{\"b\":1,\"b\":2}}", "{\"a\":{}, \"a\":[]}", "[1,2]x",
                          "", " ", "{\"a\"", "{\"a\":", "[\"\xe2\x82", "{\"k\x7f\":\"\\ud800\\udc00\"}"}) {
    docs.push_back(doc);
  }
  // Forty members with a trailing comma; finishing with a repeated "f7" must give DuplicateField,
  // with a new "g" must be accepted.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  docs.push_back(wide + "\"f7\":0}");
  docs.push_back(wide + "\"g\":0}");
  docs.push_back(nestedArrays(kMaxDepth));
  docs.push_back(nestedArrays(kMaxDepth + 1));
  // And every cut and every one-byte change of a document with a little of everything.
  const std::string seed =
      R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,null,{"b":{},"c":[]}],"d":{"a":0,"e":"\n"},"f":1E400})";
  // Every prefix from empty to whole, then every position replaced by each of 12 bytes: 12 changed
  // documents per position.
  for (size_t i = 0; i <= seed.size(); ++i) docs.push_back(seed.substr(0, i));
  for (size_t i = 0; i < seed.size(); ++i) {
    for (char c : {'{', '}', '[', ']', '"', ',', ':', '\\', 'a', '1', ' ', '\xff'}) {
      std::string changed = seed;
      changed[i] = c;
      docs.push_back(changed);
    }
  }
  for (const std::string& doc : docs) {
    auto parsed = parse(doc);
    auto checked = check(doc);
    // Both must agree on success; on success the types must match, on failure the error names.
    ASSERT_EQ(parsed.has_value(), checked.has_value()) << doc;
    if (parsed.has_value()) {
      EXPECT_EQ(parsed->type, *checked) << doc;
    } else {
      EXPECT_EQ(errorName(parsed.error()), errorName(checked.error())) << doc;
    }
  }
}

TEST(JsonReader, LargeDocumentsParseInLinearTime) {
  // About 4 MiB of small objects, a 4 MiB string and an object of 100000 members. A duplicate
  // check that compared each new name with all earlier ones would cost about 5·10^9 comparisons
  // here and miss the budget.
  std::string doc = "{\"items\":[";
  while (doc.size() < (4u << 20)) doc += R"({"name":"window-rule-entry","size":12345,"scale":1.25,"on":true},)";
  doc.back() = ']';
  doc += ",\"long\":\"" + std::string(4u << 20, 'x') + "\",\"wide\":{";
  for (int i = 0; i < 100000; ++i) doc += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc.back() = '}';
  doc += '}';

  auto start = std::chrono::steady_clock::now();
  auto v = parse(doc);
  std::string out = v.has_value() ? stringify(*v) : "";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("long")->text.size(), 4u << 20);
  EXPECT_EQ(v->find("wide")->members.size(), 100000u);
  // The document is already compact, with numbers in written form (12345, 1.25), so writing it
  // gives back exactly as many bytes.
  EXPECT_EQ(out.size(), doc.size());
  EXPECT_LT(ms, lmtest::timeBudgetMs(3000)) << "parse and write of " << doc.size() << " bytes";
}

}  // namespace
}  // namespace lm::json
