#pragma once
// Number texts in and out: the one place where the program reads integers and
// floating-point numbers out of configuration values, request strings and ids, and
// writes them back. Nothing here depends on the locale, and nothing skips whitespace:
// a caller that wants surrounding blanks ignored calls trimSpace first.
//
// Shared spelling rules of every reader:
// - An underscore is accepted only between two digits ("1_000"); "_1", "1_", "1__0",
//   "+_1" and "1_.5" are refused. Underscores carry no value.
// - A sign, when the reader takes one, is the first byte and stands alone: "+-1" and
//   "--1" are refused.
// - The whole text must be the number; an empty text is refused.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace lm::numtext {

// Removes spaces, tabs and carriage returns at both ends (line feeds stay).
std::string_view trimSpace(std::string_view text);

// Integer texts: an optional sign, then digits of `base` (2 to 36; letters in either
// case), "_" between digits. No base prefix: "0x10" is not a base-10 or base-16 text.
// parseInt64 takes "+" or "-"; parseUint64 takes only "+", so "-0" is refused.
// Errors: InvalidCharacter for any spelling fault (checked over the whole text first),
// then Overflow when the value does not fit.
Result<int64_t> parseInt64(std::string_view text, int base = 10);
Result<uint64_t> parseUint64(std::string_view text, int base = 10);

// The same for any integer type: signed types read like parseInt64, unsigned ones like
// parseUint64, and a value outside T is Overflow.
template <class T>
Result<T> parseInt(std::string_view text, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    auto v = parseInt64(text, base);
    if (!v) return v.error();
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
      return Error::Overflow;
    return static_cast<T>(*v);
  } else {
    auto v = parseUint64(text, base);
    if (!v) return v.error();
    if (*v > std::numeric_limits<T>::max()) return Error::Overflow;
    return static_cast<T>(*v);
  }
}

// Floating-point texts: an optional "+" or "-", then one of
// - decimal digits with an optional "." and fraction (".5" and "5." read) and an
//   optional exponent "e"/"E", optional sign, digits;
// - "0x"/"0X", hexadecimal digits with an optional "." and fraction, and an optional
//   binary exponent "p"/"P", optional sign, decimal digits;
// - "inf", "infinity" or "nan" in any letter case.
// "_" may stand between two digits of the mantissa or of the exponent.
// The value is correctly rounded; a magnitude too large gives an infinity and one too
// small a zero of the text's sign. Non-finite results are returned: every caller that
// checks a value must refuse them itself. The only error is InvalidCharacter.
Result<double> parseDouble(std::string_view text);
// The same spelling read straight into single precision (one rounding, not two).
Result<float> parseFloat32(std::string_view text);

// Decimal integers, "-" for negatives.
std::string formatInt(int64_t value);
std::string formatUint(uint64_t value);

// The shortest decimal that reads back to the same value, never with an exponent and
// without a point when integral: 2.0 gives "2", 0.1 gives "0.1", -0.0 gives "-0".
// Non-finite values give "inf", "-inf" or "nan"; no configuration or JSON text may hold
// those, so writers check finiteness before they get here.
std::string formatDouble(double value);
// The same for single precision, shortest among texts that read back to that float:
// 156/120 in single precision gives "1.3".
std::string formatFloat32(float value);

// Hexadecimal digits of `value`, zero-padded on the left to at least `width` digits.
std::string formatHex(uint64_t value, int width, bool uppercase);

}  // namespace lm::numtext
