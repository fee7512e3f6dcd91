/*
 * Tests the readers and writers of numtext against tables of expected outcomes, against the
 * standard reader, and against each other. A Want holds either the value a reader must give or the
 * error it must give. `same` judges a Result against it, and `show` renders the Result that was
 * actually got for the failure message. The shared table kRows runs each text through three
 * readers at once: int64, uint32 and double. Further tests cover other bases and widths, single
 * precision, trimming, formatting, and random round trips from writer to reader.
 */
#include "base/numtext.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace lm::numtext {
namespace {

// Short names for the two reader errors, so a table cell holds either a value or one of these.
constexpr Error kBad = Error::InvalidCharacter;
constexpr Error kBig = Error::Overflow;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// One expected outcome: a value, or the error the reader must give.
template <class T>
struct Want {
  // Both constructors are implicit, so a table cell may be a bare value such as 10 or an Error
  // such as kBad. When `ok` is true the `error` field keeps its default and is never read.
  Want(T v) : ok(true), value(v) {}  // NOLINT: tables read better without a wrapper
  Want(Error e) : ok(false), error(e) {}  // NOLINT
  bool ok;
  T value{};
  Error error = Error::Unexpected;
};

// Renders a Result for a failure message: the error's name, or the value. A float is widened to
// double, which is exact, and printed with %a so that every bit of the value shows.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return std::string(errorName(r.error()));
  if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", static_cast<double>(*r));
    return buf;
  } else {
    return std::to_string(*r);
  }
}

// A match needs the same kind of outcome first. Errors then compare by code and integers by value.
template <class T>
bool same(const Result<T>& got, const Want<T>& want) {
  if (got.has_value() != want.ok) return false;
  if (!want.ok) return got.error() == want.error;
  if constexpr (std::is_floating_point_v<T>) {
    // Any NaN matches an expected NaN, whatever its sign or payload bits.
    if (std::isnan(want.value)) return std::isnan(*got);
    // Bitwise, so that -0 and 0 differ.
    return std::memcmp(&*got, &want.value, sizeof(T)) == 0;
  } else {
    return *got == want.value;
  }
}

// Every reader over the same texts: how each one treats a spelling is the contract.
struct Row {
  const char* text;
  Want<int64_t> i64;
  // Goes through parseInt<uint32_t>, so any "-" is refused, and a value above 4294967295 that
  // parses is Overflow.
  Want<uint32_t> u32;
  Want<double> f64;
};

// All three columns must hold for the same text. The double column also exercises the
// short-decimal path: "-0" reads as 0/1 = 0, and negating that gives -0.0, which `same` tells
// apart from 0.0 bitwise.
const Row kRows[] = {
    {"10", 10, 10u, 10.0},
    {"+7", 7, 7u, 7.0},
    {"-7", -7, kBad, -7.0},
    {"-0", 0, kBad, -0.0},
    {"007", 7, 7u, 7.0},
    {"1_0", 10, 10u, 10.0},
    {"1_000_000", 1000000, 1000000u, 1e6},
    {"1__0", kBad, kBad, kBad},
    {"_1", kBad, kBad, kBad},
    {"1_", kBad, kBad, kBad},
    {"+_1", kBad, kBad, kBad},
    {"-_1", kBad, kBad, kBad},
    {"_", kBad, kBad, kBad},
    {"", kBad, kBad, kBad},
    {"+", kBad, kBad, kBad},
    {"-", kBad, kBad, kBad},
    {"+-1", kBad, kBad, kBad},
    {"--1", kBad, kBad, kBad},
    {" 1", kBad, kBad, kBad},
    {"1 ", kBad, kBad, kBad},
    {"1\r", kBad, kBad, kBad},
    {"1x", kBad, kBad, kBad},
    {"0x10", kBad, kBad, 16.0},
    {"1e1", kBad, kBad, 10.0},
    {"1.5", kBad, kBad, 1.5},
    // The issue-time field of an operation id: ten bytes.
    {"-000000001", -1, kBad, -1.0},
    {"1_23456789", 123456789, 123456789u, 123456789.0},
    {"123456789_", kBad, kBad, kBad},
    // Limits: 2^32 - 1 fits 32 bits, 2^63 - 1 and -2^63 fit 64.
    {"4294967295", 4294967295, 4294967295u, 4294967295.0},
    {"+4294967296", 4294967296, kBig, 4294967296.0},
    {"9223372036854775807", kMax64, kBig, 9223372036854775807.0},
    {"9223372036854775808", kBig, kBig, 9223372036854775808.0},
    {"-9223372036854775808", kMin64, kBad, -9223372036854775808.0},
    {"-9223372036854775809", kBig, kBad, -9223372036854775809.0},
    {"99999999999999999999999", kBig, kBig, 99999999999999999999999.0},
    // A text that is no number is refused as such, however long.
    {"99999999999999999999999x", kBad, kBad, kBad},
    // Floating-point spellings.
    {"0.1", kBad, kBad, 0.1},
    {".5", kBad, kBad, 0.5},
    {"5.", kBad, kBad, 5.0},
    {".", kBad, kBad, kBad},
    {"-.5e1", kBad, kBad, -5.0},
    {"1E+2", kBad, kBad, 100.0},
    {"1e-2", kBad, kBad, 0.01},
    {"1e", kBad, kBad, kBad},
    {"1e+", kBad, kBad, kBad},
    {"e1", kBad, kBad, kBad},
    {"1e1.5", kBad, kBad, kBad},
    {"1e300", kBad, kBad, 1e300},
    {"1_000.000_1", kBad, kBad, 1000.0001},
    {"1e1_0", kBad, kBad, 1e10},
    {"1_.0", kBad, kBad, kBad},
    {"1._0", kBad, kBad, kBad},
    {"1_e1", kBad, kBad, kBad},
    {"1e_1", kBad, kBad, kBad},
    {"1e+_1", kBad, kBad, kBad},
    {"0x1p-2", kBad, kBad, 0.25},
    {"-0X1P-2", kBad, kBad, -0.25},
    {"0x1.8p1", kBad, kBad, 3.0},
    {"0x.8", kBad, kBad, 0.5},
    {"0xff_ffp-16", kBad, kBad, 65535.0 / 65536.0},
    {"0x1p1_0", kBad, kBad, 1024.0},
    {"0x_1", kBad, kBad, kBad},
    {"0x", kBad, kBad, kBad},
    {"0xp1", kBad, kBad, kBad},
    {"0x1p", kBad, kBad, kBad},
    {"0x-1", kBad, kBad, kBad},
    {"0x1e1", kBad, kBad, 481.0},
    {"0x0x1", kBad, kBad, kBad},
    {"inf", kBad, kBad, kInf},
    {"+INF", kBad, kBad, kInf},
    {"-Infinity", kBad, kBad, -kInf},
    {"nan", kBad, kBad, std::numeric_limits<double>::quiet_NaN()},
    {"NaN", kBad, kBad, std::numeric_limits<double>::quiet_NaN()},
    {"infinit", kBad, kBad, kBad},
    {"infinityy", kBad, kBad, kBad},
    {"nan(1)", kBad, kBad, kBad},
    {"in_f", kBad, kBad, kBad},
    // Beyond the range: infinities and zeros of the text's sign, told apart by magnitude.
    {"1e999", kBad, kBad, kInf},
    {"-1e999", kBad, kBad, -kInf},
    {"1e-999", kBad, kBad, 0.0},
    {"-1e-999", kBad, kBad, -0.0},
    {"0.000000001e318", kBad, kBad, kInf},
    {"0.0000000001e318", kBad, kBad, 1e308},
    {"1000e-330", kBad, kBad, 0.0},
    {"0x1p99999", kBad, kBad, kInf},
    {"0x0.01p-1070", kBad, kBad, 0.0},
    {"1e99999999999999999999999", kBad, kBad, kInf},
    {"0e99999999999999999999999", kBad, kBad, 0.0},
    {"5e-324", kBad, kBad, std::numeric_limits<double>::denorm_min()},
    {"1.7976931348623157e308", kBad, kBad, std::numeric_limits<double>::max()},
};

// A failing row reports the reader, the text and what came back, so a single run shows every bad
// cell.
TEST(NumText, EveryReaderOverOneTableOfTexts) {
  for (const Row& row : kRows) {
    auto i64 = parseInt<int64_t>(row.text);
    EXPECT_TRUE(same(i64, row.i64)) << "int64 '" << row.text << "': " << show(i64);
    auto u32 = parseInt<uint32_t>(row.text);
    EXPECT_TRUE(same(u32, row.u32)) << "uint32 '" << row.text << "': " << show(u32);
    auto f64 = parseDouble(row.text);
    EXPECT_TRUE(same(f64, row.f64)) << "double '" << row.text << "': " << show(f64);
  }
}

// Short decimal texts are read without the general reader: every one must give the
// correctly rounded value, as the standard reader does, with its sign.
TEST(NumText, ShortDecimalsReadAsTheStandardReaderReadsThem) {
  // Fixed edge texts. "9999999999999999" has sixteen digits, one more than the short path takes,
  // and "4503599627370497.5" is longer than its sixteen-byte limit, so both go to the general
  // reader. "1..2", "." and "" must be refused.
  std::vector<std::string> texts = {"0", "00.000", ".5", "5.", "999999999999999", "9999999999999999",
                                    "0.000000000000001", "123456789012345", "0.1", "0.3", "2.675",
                                    "1.7976931348623157", "4503599627370497.5", "1..2", ".", ""};
  std::mt19937 random(11);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    // Texts of 1 to 17 bytes. The byte at index `point` becomes "." when it lies inside the text.
    // For length 5, `point` ranges over 0 to 6, so 5 and 6 give a text with no point.
    const size_t length = 1 + random() % 17;
    const size_t point = random() % (length + 2);
    for (size_t j = 0; j < length; ++j) text += j == point ? '.' : static_cast<char>('0' + random() % 10);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (std::string_view sign : {"", "-", "+"}) {
      const std::string signed_text = std::string(sign) + text;
      auto got = parseDouble(signed_text);
      double want = 0;
      // The unsigned text is read with std::from_chars as the reference. Whenever that reader
      // refuses the text or stops before its end, parseDouble must refuse the signed text too.
      const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        EXPECT_FALSE(got.has_value()) << signed_text;
        continue;
      }
      // The sign is applied after reading, so "-0" is expected to give -0.0.
      if (sign == "-") want = -want;
      ASSERT_TRUE(got.has_value()) << signed_text;
      // Compared as bit patterns, so both a wrong last bit and a lost minus on zero fail.
      EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want)) << signed_text;
    }
  }
}

// Each text goes through three readers. The int32 column shows the narrowing range check after
// parseInt64: "FF00aa11" is 4278233617, which exceeds 2^31 - 1, so it is Overflow. "-80000000" in
// base 16 is exactly -2^31 and fits. In base 36, "zZ" is 35 * 36 + 35 = 1295.
TEST(NumText, IntegersInOtherBasesAndWidths) {
  struct Case {
    const char* text;
    int base;
    Want<int64_t> i64;
    Want<uint64_t> u64;
    Want<int32_t> i32;
  };
  const Case cases[] = {
      {"FF00aa11", 16, 0xFF00AA11, 0xFF00AA11u, kBig},
      {"ffffffffffffffff", 16, kBig, 0xFFFFFFFFFFFFFFFFu, kBig},
      {"10000000000000000", 16, kBig, kBig, kBig},
      {"-8000000000000000", 16, kMin64, kBad, kBig},
      {"ab_cd", 16, 0xABCD, 0xABCDu, 0xABCD},
      {"ab__cd", 16, kBad, kBad, kBad},
      {"0x1F", 16, kBad, kBad, kBad},
      {"g", 16, kBad, kBad, kBad},
      {"+7fffffff", 16, 0x7FFFFFFF, 0x7FFFFFFFu, 0x7FFFFFFF},
      {"-80000000", 16, -0x80000000LL, kBad, -0x7FFFFFFF - 1},
      {"18446744073709551615", 10, kBig, 18446744073709551615u, kBig},
      {"18446744073709551616", 10, kBig, kBig, kBig},
      {"2147483648", 10, 2147483648, 2147483648u, kBig},
      {"-2147483648", 10, -2147483648LL, kBad, -2147483647 - 1},
      {"101", 2, 5, 5u, 5},
      {"2", 2, kBad, kBad, kBad},
      {"zZ", 36, 36 * 35 + 35, 36u * 35 + 35, 36 * 35 + 35},
  };
  for (const Case& c : cases) {
    auto i64 = parseInt<int64_t>(c.text, c.base);
    EXPECT_TRUE(same(i64, c.i64)) << "int64 '" << c.text << "' base " << c.base << ": " << show(i64);
    auto u64 = parseInt<uint64_t>(c.text, c.base);
    EXPECT_TRUE(same(u64, c.u64)) << "uint64 '" << c.text << "' base " << c.base << ": " << show(u64);
    auto i32 = parseInt<int32_t>(c.text, c.base);
    EXPECT_TRUE(same(i32, c.i32)) << "int32 '" << c.text << "' base " << c.base << ": " << show(i32);
  }
  // 65536 is 2^16. It parses as a uint64_t and then fails the uint16_t range check.
  auto u16 = parseInt<uint16_t>("65536");
  EXPECT_TRUE(same(u16, Want<uint16_t>(kBig))) << show(u16);
}

// Each text is read straight into a float, so the expected value rounds the decimal text only
// once.
TEST(NumText, SinglePrecisionIsRoundedOnceFromTheText) {
  const float kMaxF = std::numeric_limits<float>::max();
  struct Case {
    const char* text;
    Want<float> want;
  };
  const Case cases[] = {
      {"1.3", 1.3f},
      {"1_0.5", 10.5f},
      {"3.4028235e38", kMaxF},
      {"0x1.fffffep127", kMaxF},
      // Past the halfway point to the next power of two: an infinity.
      {"3.4028236e38", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"1e-46", 0.0f},
      {"0x1p-149", std::numeric_limits<float>::denorm_min()},
      // Just above the midpoint between 1 and the next float. Reading a double first
      // would land exactly on the midpoint and round down to 1.
      {"1.00000005960464477539062500001", std::nextafter(1.0f, 2.0f)},
      {"-inf", -std::numeric_limits<float>::infinity()},
      {"1__0", kBad},
      {"", kBad},
  };
  for (const Case& c : cases) {
    auto got = parseFloat32(c.text);
    EXPECT_TRUE(same(got, c.want)) << "'" << c.text << "': " << show(got);
  }
}

// Line feeds are kept, and an all-blank or empty text trims to an empty view.
TEST(NumText, TrimSpaceRemovesOnlySpacesTabsAndCarriageReturns) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {" \t\r 12 \r\t", "12"}, {"\n1\n", "\n1\n"}, {"a b", "a b"},
      {" \t\r ", ""},          {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.text), c.want) << "'" << c.text << "'";
}

TEST(NumText, FormattingWritesTheShortestTextWithoutExponent) {
  // The fixed text of the smallest double subnormal, whose shortest round-trip digit is 5, at the
  // 324th decimal place.
  const std::string kSmallest = "0." + std::string(323, '0') + "5";
  struct DoubleCase {
    double value;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which has no double, so the constant is already 2^53 and is
  // written as such. 1e21 is written out in full, since the fixed format never uses an exponent. A
  // negative NaN still gives "nan", because the NaN check comes before any sign is written.
  const DoubleCase doubles[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1.25, "1.25"},
      {11 / 12.0, "0.9166666666666666"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::denorm_min(), kSmallest},
      {-std::numeric_limits<double>::denorm_min(), "-" + kSmallest},
      {-0.0, "-0"},
      {0.0, "0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const DoubleCase& c : doubles) EXPECT_EQ(formatDouble(c.value), c.want) << c.value;

  struct FloatCase {
    float value;
    std::string want;
  };
  // The float subnormal 2^-149 has the shortest round-trip digit 1 at the 45th decimal place.
  // 16777216 is 2^24 and is written without a point.
  const FloatCase floats[] = {
      {1.5f, "1.5"},
      {156.0f / 120.0f, "1.3"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::denorm_min(), "0." + std::string(44, '0') + "1"},
  };
  for (const FloatCase& c : floats) EXPECT_EQ(formatFloat32(c.value), c.want) << c.value;

  EXPECT_EQ(formatInt(kMin64), "-9223372036854775808");
  EXPECT_EQ(formatInt(0), "0");
  EXPECT_EQ(formatUint(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The width is only a minimum: 0x123 keeps all three digits at width 2. Zero still gives one
  // digit, because the digit loop runs at least once.
  EXPECT_EQ(formatHex(0xFF00AA11, 8, true), "FF00AA11");
  EXPECT_EQ(formatHex(0x1a, 16, false), "000000000000001a");
  EXPECT_EQ(formatHex(0, 0, false), "0");
  EXPECT_EQ(formatHex(0x123, 2, true), "123");
}

// Whatever the writer produces, the reader brings back bit for bit.
TEST(NumText, WrittenNumbersReadBackExactly) {
  // A fixed seed makes any failure repeatable.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach subnormals, negatives, negative zero and extreme exponents.
    // Non-finite patterns are skipped.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = formatDouble(d);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    auto back = parseDouble(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;

    // Shifting by 17 and truncating keeps bits 17 to 48 of the same pattern as the float's bits,
    // so no second random draw is needed.
    uint32_t fbits = static_cast<uint32_t>(bits >> 17);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string ftext = formatFloat32(f);
    auto fback = parseFloat32(ftext);
    ASSERT_TRUE(fback.has_value()) << ftext;
    ASSERT_EQ(std::memcmp(&*fback, &f, sizeof f), 0) << ftext;

    // The same 64 bits, taken as a signed integer, cover both signs, including values near the
    // limits.
    auto v = static_cast<int64_t>(bits);
    auto iback = parseInt<int64_t>(formatInt(v));
    ASSERT_TRUE(iback.has_value());
    ASSERT_EQ(*iback, v);
    // Alternating case checks that the base-16 reader takes both cases. Width 16 writes leading
    // zeros, and the reader must accept them.
    auto hback = parseInt<uint64_t>(formatHex(bits, 16, i % 2 == 0), 16);
    ASSERT_TRUE(hback.has_value());
    ASSERT_EQ(*hback, bits);
  }
}

}  // namespace
}  // namespace lm::numtext
