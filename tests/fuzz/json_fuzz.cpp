// Reads arbitrary bytes; whatever is accepted must write out as JSON that reads back to
// the same value and writes out identically again, and check() must agree with parse(). Any byte string must also survive
// the string writer.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

using lm::json::Type;
using lm::json::Value;

bool readsBackAs(const Value& v, double want) {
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

// Doubles may come back as integers or number text ("2.0" is written "2").
bool same(const Value& a, const Value& b) {
  if (a.type == Type::Double) return readsBackAs(b, a.number);
  if (a.type != b.type) return false;
  if (a.type == Type::Array) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!same(a.items[i], b.items[i])) return false;
    }
    return true;
  }
  if (a.type == Type::Object) {
    if (a.members.size() != b.members.size()) return false;
    for (size_t i = 0; i < a.members.size(); ++i) {
      if (a.members[i].name != b.members[i].name || !same(a.members[i].value, b.members[i].value)) {
        return false;
      }
    }
    return true;
  }
  if (a.type == Type::String && !lm::json::validUtf8(a.text)) return false;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto v1 = lm::json::parse(input);
  // The check without a value answers exactly what the reader answers.
  auto checked = lm::json::check(input);
  if (checked.has_value() != v1.has_value()) abort();
  if (checked.has_value() ? *checked != v1->type : checked.error() != v1.error()) abort();
  if (v1.has_value()) {
    std::string t1 = lm::json::stringify(*v1);
    auto v2 = lm::json::parse(t1);
    if (!v2.has_value() || !same(*v1, *v2)) abort();
    // -0.0 is written "-0", which reads back as the integer 0: the text settles by the
    // second write.
    std::string t2 = lm::json::stringify(*v2);
    auto v3 = lm::json::parse(t2);
    if (!v3.has_value() || !(*v3 == *v2) || lm::json::stringify(*v3) != t2) abort();
  } else {
    lm::Error e = v1.error();
    if (e != lm::Error::SyntaxError && e != lm::Error::UnexpectedEndOfInput &&
        e != lm::Error::DuplicateField && e != lm::Error::OutOfMemory) {
      abort();
    }
  }

  std::string literal;
  lm::json::appendString(literal, input);
  auto back = lm::json::parse(literal);
  if (!back.has_value()) abort();
  if (lm::json::validUtf8(input)) {
    if (back->type != Type::String || back->text != input) abort();
  } else {
    if (back->type != Type::Array || back->items.size() != size) abort();
    for (size_t i = 0; i < size; ++i) {
      if (back->items[i].type != Type::Integer || back->items[i].integer != data[i]) abort();
    }
  }
  return 0;
}
