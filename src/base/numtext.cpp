#include "base/numtext.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <system_error>

namespace lm::numtext {
namespace {

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) {
  return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digit's value in bases up to 36, or 36 for anything that is no digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

// Reads the unsigned body of an integer text (no sign) into its magnitude. The whole
// body is checked before Overflow is reported, so a text that is no number never
// passes for a merely large one.
Result<uint64_t> parseMagnitude(std::string_view body, int base) {
  assert(base >= 2 && base <= 36);
  const unsigned b = static_cast<unsigned>(base);
  if (body.empty()) return Error::InvalidCharacter;
  uint64_t value = 0;
  bool overflow = false;
  bool after_digit = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      if (!after_digit || i + 1 == body.size() || digitValue(body[i + 1]) >= b)
        return Error::InvalidCharacter;
      after_digit = false;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= b) return Error::InvalidCharacter;
    after_digit = true;
    if (overflow) continue;
    if (value > (std::numeric_limits<uint64_t>::max() - d) / b) {
      overflow = true;
      continue;
    }
    value = value * b + d;
  }
  if (overflow) return Error::Overflow;
  return value;
}

bool equalsIgnoreCase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Consumes a run of digits starting at `pos`, with "_" allowed between two of them.
// Returns the number of digits consumed; `pos` ends at the first byte that is neither.
size_t scanDigits(std::string_view s, size_t& pos, bool (*digit)(char)) {
  size_t count = 0;
  bool after_digit = false;
  while (pos < s.size()) {
    char c = s[pos];
    if (digit(c)) {
      ++count;
      after_digit = true;
      ++pos;
    } else if (c == '_' && after_digit && pos + 1 < s.size() && digit(s[pos + 1])) {
      after_digit = false;
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

// Checks the unsigned body of a decimal or hexadecimal (prefix removed) floating-point
// text against the grammar in the header.
bool validFloatBody(std::string_view s, bool hex) {
  auto mantissa_digit = hex ? isHex : isDecimal;
  size_t pos = 0;
  size_t digits = scanDigits(s, pos, mantissa_digit);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    digits += scanDigits(s, pos, mantissa_digit);
  }
  if (digits == 0) return false;
  if (pos == s.size()) return true;
  char e = s[pos];
  if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return false;
  ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  if (scanDigits(s, pos, isDecimal) == 0) return false;
  return pos == s.size();
}

// For a valid body without underscores whose value the parser found out of range:
// whether it is too large (rather than too small). Only the order of magnitude is
// needed, and out-of-range values are hundreds of powers of ten away from 1.
bool tooLarge(std::string_view s, bool hex) {
  auto mantissa_digit = hex ? isHex : isDecimal;
  size_t pos = 0;
  int64_t int_digits = 0;  // integer digits from the first nonzero one
  while (pos < s.size() && mantissa_digit(s[pos])) {
    if (int_digits > 0 || s[pos] != '0') ++int_digits;
    ++pos;
  }
  int64_t lead;  // position of the first nonzero digit, in digits, 0 = units
  if (int_digits > 0) {
    lead = int_digits - 1;
  } else {
    lead = -1;
    if (pos < s.size() && s[pos] == '.') ++pos;
    while (pos < s.size() && s[pos] == '0') {
      --lead;
      ++pos;
    }
  }
  while (pos < s.size() && (mantissa_digit(s[pos]) || s[pos] == '.')) ++pos;
  int64_t exponent = 0;
  if (pos < s.size()) {
    ++pos;  // the exponent letter
    bool negative = false;
    if (s[pos] == '+' || s[pos] == '-') negative = s[pos++] == '-';
    for (; pos < s.size(); ++pos) {
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (s[pos] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead * (hex ? 4 : 1) + exponent >= 0;
}

// Digits with at most one ".", fifteen digits at most: the usual value of a
// configuration. Its digits as an integer are exact in a double, and so is the power
// of ten they are divided by, so the one correctly rounded division gives the correctly
// rounded value, as the full reader would.
std::optional<double> plainDecimal(std::string_view text) {
  constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t digits = 0;
  size_t count = 0;
  size_t point = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      ++count;
    } else if (c == '.' && point == std::string_view::npos) {
      point = i;
    } else {
      return std::nullopt;
    }
  }
  if (count == 0 || count > 15) return std::nullopt;
  const size_t fraction = point == std::string_view::npos ? 0 : text.size() - point - 1;
  return static_cast<double>(digits) / kPowers[fraction];
}

template <class T>
Result<T> parseFloating(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if constexpr (std::is_same_v<T, double>) {
    if (auto plain = plainDecimal(text)) return negative ? -*plain : *plain;
  }
  T value;
  if (equalsIgnoreCase(text, "inf") || equalsIgnoreCase(text, "infinity")) {
    value = std::numeric_limits<T>::infinity();
  } else if (equalsIgnoreCase(text, "nan")) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else {
    bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    if (!validFloatBody(text, hex)) return Error::InvalidCharacter;
    std::string cleaned;
    if (text.find('_') != std::string_view::npos) {
      cleaned.reserve(text.size());
      for (char c : text)
        if (c != '_') cleaned += c;
      text = cleaned;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                             hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      value = tooLarge(text, hex) ? std::numeric_limits<T>::infinity() : T(0);
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return Error::InvalidCharacter;
    }
  }
  return negative ? -value : value;
}

template <class T>
std::string formatFloating(T value) {
  if (std::isnan(value)) return "nan";
  // The longest fixed text is that of the smallest double subnormal: "-0.", 323
  // zeros and one digit.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  assert(r.ec == std::errc());
  return std::string(buf, r.ptr);
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return text.substr(text.size());
  size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

Result<int64_t> parseInt64(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(text, base);
  if (!magnitude) return magnitude.error();
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return Error::Overflow;
    // Negating in unsigned arithmetic reaches the minimum without signed overflow.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return Error::Overflow;
  return static_cast<int64_t>(*magnitude);
}

Result<uint64_t> parseUint64(std::string_view text, int base) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parseMagnitude(text, base);
}

Result<double> parseDouble(std::string_view text) { return parseFloating<double>(text); }

Result<float> parseFloat32(std::string_view text) { return parseFloating<float>(text); }

std::string formatInt(int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string formatUint(uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string formatDouble(double value) { return formatFloating(value); }

std::string formatFloat32(float value) { return formatFloating(value); }

std::string formatHex(uint64_t value, int width, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  int n = 0;
  do {
    buf[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out;
  if (width > n) out.assign(static_cast<size_t>(width - n), '0');
  while (n > 0) out += buf[--n];
  return out;
}

}  // namespace lm::numtext
