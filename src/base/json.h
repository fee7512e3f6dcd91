#pragma once
// The one JSON reader and writer of lumaren-config.
//
// Reader: objects keep their members in input order; a member name repeated in one
// object is DuplicateField; a number without fraction or exponent is an int64, or kept
// as its text (NumberText) when it does not fit; any other number is a double, or kept
// as its text when it is not finite; strings must be valid UTF-8 with paired surrogate
// escapes. Nesting is bounded (kMaxDepth), so no input can exhaust the stack.
//
// Writer: compact output; strings escape '"', '\\' and bytes below 0x20 (\b \t \n \f \r
// by letter, the rest as \u00xx); '/', DEL and UTF-8 pass through; a byte string that is
// not valid UTF-8 is written as an array of its byte values; doubles are written in the
// shortest text that reads back, never with an exponent, integral ones without a point.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::json {

inline constexpr size_t kMaxDepth = 512;

enum class Type : uint8_t { Null, Bool, Integer, NumberText, Double, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;             // String: the decoded bytes; NumberText: the number as written;
                                // Array read by parseByteArrays with `bytes` set: its items
  std::vector<Value> items;     // Array
  // Only parseByteArrays sets this: a non-empty array of integers 0 to 255, held in
  // `text` one byte each instead of one Value each.
  bool bytes = false;
  std::vector<Member> members;  // Object, in input order

  bool isNull() const { return type == Type::Null; }
  bool isObject() const { return type == Type::Object; }
  bool isArray() const { return type == Type::Array; }
  bool isString() const { return type == Type::String; }
  // The first member with this name, or nullptr (names are unique after parsing).
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
};

struct Member {
  std::string name;
  Value value;
};

// Values the program builds rather than reads.
Value stringValue(std::string text);
Value integerValue(int64_t i);
Value doubleValue(double d);
Value boolValue(bool b);

// Same type and same contents, members compared in order (Integer 2 and Double 2.0 differ).
bool operator==(const Value& a, const Value& b);

// Parses one JSON text (surrounding whitespace allowed, nothing else after it).
// Errors: SyntaxError (also for bad UTF-8, unpaired surrogates and nesting deeper
// than kMaxDepth), UnexpectedEndOfInput, DuplicateField, OutOfMemory.
Result<Value> parse(std::string_view text);
// The same, except that an array holding nothing but integers from 0 to 255 comes back
// with `bytes` set and its values in `text`: for documents that carry large texts
// that are not UTF-8 as such arrays (the journal), which would otherwise take about a
// hundred bytes of memory per byte of text.
Result<Value> parseByteArrays(std::string_view text);

// What parse would answer, without building the value: the type of the value the text
// holds, or the error parse gives for it (the same one). Holds no more than the member
// names of the objects open at one time.
Result<Type> check(std::string_view text);

// True when `s` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s);

// Appends `s` as a JSON string literal, or as an array of byte values when it is not UTF-8.
void appendString(std::string& out, std::string_view s);
// The escaped body of `s` (appendString's output without the quotes), handed to
// `sink` in pieces of at most a few KiB, so that hashing the JSON form of a large text
// needs no copy of it. False, with some pieces already handed over, when `s` is not
// UTF-8: appendString writes such a text as byte values instead.
template <class Sink>
bool streamEscaped(std::string_view s, Sink&& sink);
// Appends a finite double in the shortest form that reads back; never an exponent.
void appendDouble(std::string& out, double d);
void appendInteger(std::string& out, int64_t v);
// Appends a parsed value back as compact JSON (NumberText is written as its text).
void appendValue(std::string& out, const Value& v);
std::string stringify(const Value& v);

// Streaming writer into a string; separators are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& number(double d);  // finite only; NaN and infinities are written as null
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);
  // Inserts an already-encoded JSON value as it stands.
  Writer& raw(std::string_view encoded);

  std::string& out() { return out_; }

  // What decides whether the reader takes the output back unchanged: the most
  // containers open at once (raw insertions not looked into), and whether a member
  // name that is not UTF-8 had to be mended (two such names can come out equal).
  size_t maxDepth() const { return max_depth_; }
  bool mendedNames() const { return mended_names_; }

 private:
  void separate();
  void opened();
  std::string& out_;
  std::vector<bool> has_items_;  // per open container: whether a separator is due
  bool after_key_ = false;
  bool mended_names_ = false;
  size_t max_depth_ = 0;
};

namespace detail {
// Appends the escaped body of `s`; false, with `out` partly written, when `s` is not UTF-8.
bool appendEscaped(std::string& out, std::string_view s);
// Where a piece of `s` that starts at `from` and is at most `size` long can end without
// cutting a UTF-8 sequence in two.
size_t pieceEnd(std::string_view s, size_t from, size_t size);
}  // namespace detail

template <class Sink>
bool streamEscaped(std::string_view s, Sink&& sink) {
  // Small enough to stay out of the mapped allocations even when every byte grows six-fold.
  constexpr size_t kPiece = 16 * 1024;
  std::string buffer;
  for (size_t from = 0; from < s.size();) {
    const size_t end = detail::pieceEnd(s, from, kPiece);
    buffer.clear();
    if (!detail::appendEscaped(buffer, s.substr(from, end - from))) return false;
    sink(std::string_view(buffer));
    from = end;
  }
  return true;
}

}  // namespace lm::json
