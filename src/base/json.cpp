#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace lm::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at p[0] (a byte >= 0x80), 0 when it
// is ill-formed. `avail` counts the bytes from p on; a sequence cut short by the end of
// the input sets *cut and returns 0, so the reader can tell truncation from bad bytes.
size_t utf8Sequence(const unsigned char* p, size_t avail, bool* cut) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= avail) {
      if (cut) *cut = true;
      return 0;
    }
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of a JSON number text that from_chars found out of range:
// positive means it overflowed, negative that it underflowed to zero.
int64_t magnitude(std::string_view t) {
  size_t i = 0;
  if (t[i] == '-') ++i;
  int64_t mag = 0;
  while (i < t.size() && t[i] == '0') ++i;
  size_t int_start = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  mag = static_cast<int64_t>(i - int_start);
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (mag == 0) {
      size_t zeros = i;
      while (i < t.size() && t[i] == '0') ++i;
      mag = -static_cast<int64_t>(i - zeros);
    }
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    int64_t e = 0;
    for (; i < t.size(); ++i) {
      if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
    }
    mag += neg ? -e : e;
  }
  return mag;
}

struct Frame {
  Value value;
  std::string key;  // objects: the name of the member whose value is being read
};

struct Parser {
  std::string_view text;
  size_t pos = 0;

  bool atEnd() const { return pos >= text.size(); }

  void skipSpace() {
    while (pos < text.size()) {
      char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos;
    }
  }

  // Four hex digits after "\u".
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return Error::UnexpectedEndOfInput;
      char c = text[pos++];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Error::SyntaxError;
      }
      v = v << 4 | d;
    }
    return v;
  }

  // At the opening quote; decodes into `out` (which is cleared first).
  Status string(std::string& out) {
    out.clear();
    ++pos;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (;;) {
      size_t run = pos;
      while (pos < text.size()) {
        unsigned char c = bytes[pos];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos;
      }
      out.append(text.data() + run, pos - run);
      if (atEnd()) return Error::UnexpectedEndOfInput;
      unsigned char c = bytes[pos];
      if (c == '"') {
        ++pos;
        return {};
      }
      if (c < 0x20) return Error::SyntaxError;
      if (c >= 0x80) {
        bool cut = false;
        size_t len = utf8Sequence(bytes + pos, text.size() - pos, &cut);
        if (len == 0) return cut ? Error::UnexpectedEndOfInput : Error::SyntaxError;
        out.append(text.data() + pos, len);
        pos += len;
        continue;
      }
      ++pos;  // backslash
      if (atEnd()) return Error::UnexpectedEndOfInput;
      char e = text[pos++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = LM_TRY(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Error::SyntaxError;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (atEnd()) return Error::UnexpectedEndOfInput;
            if (text[pos] != '\\') return Error::SyntaxError;
            ++pos;
            if (atEnd()) return Error::UnexpectedEndOfInput;
            if (text[pos] != 'u') return Error::SyntaxError;
            ++pos;
            uint32_t low = LM_TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) return Error::SyntaxError;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return Error::SyntaxError;
      }
    }
  }

  Status digits() {
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (!isDigit(text[pos])) return Error::SyntaxError;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    return {};
  }

  Result<Value> number() {
    size_t start = pos;
    bool integral = true;
    if (text[pos] == '-') {
      ++pos;
      if (atEnd()) return Error::UnexpectedEndOfInput;
    }
    if (text[pos] == '0') {
      ++pos;
    } else {
      LM_TRY(digits());
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      integral = false;
      LM_TRY(digits());
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
      ++pos;
      integral = false;
      if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
      LM_TRY(digits());
    }
    std::string_view t = text.substr(start, pos - start);
    Value v;
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        v.type = Type::Integer;
        v.integer = i;
        return v;
      }
    } else {
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(d)) {
        v.type = Type::Double;
        v.number = d;
        return v;
      }
      // from_chars reports underflow like overflow; a number too small to hold is zero.
      if (r.ec == std::errc::result_out_of_range && magnitude(t) < 0) {
        v.type = Type::Double;
        v.number = t[0] == '-' ? -0.0 : 0.0;
        return v;
      }
    }
    v.type = Type::NumberText;
    v.text.assign(t);
    return v;
  }

  Status literal(std::string_view word) {
    std::string_view rest = text.substr(pos);
    if (rest.size() < word.size()) {
      return word.substr(0, rest.size()) == rest ? Error::UnexpectedEndOfInput : Error::SyntaxError;
    }
    if (rest.substr(0, word.size()) != word) return Error::SyntaxError;
    pos += word.size();
    return {};
  }

  // After '{' or ',' in an object: the member name and its colon.
  Status memberName(std::string& key) {
    skipSpace();
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (text[pos] != '"') return Error::SyntaxError;
    LM_TRY(string(key));
    skipSpace();
    if (atEnd()) return Error::UnexpectedEndOfInput;
    if (text[pos] != ':') return Error::SyntaxError;
    ++pos;
    return {};
  }
};

const std::string& nameOf(const Member& m) { return m.name; }
const std::string& nameOf(const std::string& name) { return name; }

template <class Named>
Status checkUniqueNames(const std::vector<Named>& members) {
  size_t n = members.size();
  if (n <= 8) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (nameOf(members[i]) == nameOf(members[j])) return Error::DuplicateField;
      }
    }
    return {};
  }
  std::vector<std::string_view> names;
  names.reserve(n);
  for (const auto& m : members) names.emplace_back(nameOf(m));
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return Error::DuplicateField;
  return {};
}

// Iterative so that the depth of the input never reaches the machine stack: open
// containers live in `stack`, bounded by kMaxDepth.
Result<Value> parseText(std::string_view text, bool byte_arrays) {
  Parser p{text};
  std::vector<Frame> stack;
  p.skipSpace();
  for (;;) {
    // A value starts here.
    p.skipSpace();
    if (p.atEnd()) return Error::UnexpectedEndOfInput;
    Value v;
    char c = text[p.pos];
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return Error::SyntaxError;
      ++p.pos;
      stack.emplace_back();
      Frame& f = stack.back();
      f.value.type = c == '{' ? Type::Object : Type::Array;
      f.value.bytes = byte_arrays && c == '[';
      p.skipSpace();
      if (p.atEnd()) return Error::UnexpectedEndOfInput;
      char close = c == '{' ? '}' : ']';
      if (text[p.pos] != close) {
        if (c == '{') LM_TRY(p.memberName(f.key));
        continue;
      }
      ++p.pos;
      f.value.bytes = false;  // empty
      v = std::move(f.value);
      stack.pop_back();
    } else if (c == '"') {
      v.type = Type::String;
      LM_TRY(p.string(v.text));
    } else if (c == '-' || isDigit(c)) {
      v = LM_TRY(p.number());
    } else if (c == 't' || c == 'f') {
      LM_TRY(p.literal(c == 't' ? "true" : "false"));
      v.type = Type::Bool;
      v.boolean = c == 't';
    } else if (c == 'n') {
      LM_TRY(p.literal("null"));
    } else {
      return Error::SyntaxError;
    }

    // Hand the finished value to its container; close containers as long as they end.
    for (;;) {
      if (stack.empty()) {
        p.skipSpace();
        if (!p.atEnd()) return Error::SyntaxError;
        return v;
      }
      Frame& f = stack.back();
      bool object = f.value.type == Type::Object;
      if (object) {
        f.value.members.push_back(Member{std::move(f.key), std::move(v)});
      } else if (f.value.bytes && v.type == Type::Integer && v.integer >= 0 && v.integer <= 255) {
        f.value.text.push_back(static_cast<char>(v.integer));
      } else {
        if (f.value.bytes) {
          // Not an array of bytes after all: the values read so far become items.
          f.value.bytes = false;
          for (char b : f.value.text) {
            Value item;
            item.type = Type::Integer;
            item.integer = static_cast<unsigned char>(b);
            f.value.items.push_back(std::move(item));
          }
          std::string().swap(f.value.text);
        }
        f.value.items.push_back(std::move(v));
      }
      p.skipSpace();
      if (p.atEnd()) return Error::UnexpectedEndOfInput;
      char d = text[p.pos++];
      if (d == ',') {
        if (object) LM_TRY(p.memberName(f.key));
        break;
      }
      if (d != (object ? '}' : ']')) return Error::SyntaxError;
      if (object) LM_TRY(checkUniqueNames(f.value.members));
      if (!object && f.value.text.empty()) f.value.bytes = false;
      v = std::move(f.value);
      stack.pop_back();
    }
  }
}

// parseText's walk with nothing kept but what its checks need: the kind of each open
// container and the member names of each open object. Every step, and so every
// refusal and its order, is parseText's.
Result<Type> checkText(std::string_view text) {
  Parser p{text};
  std::vector<bool> objects;                // per open container: an object
  std::vector<std::vector<std::string>> names;  // per depth; reused by the next object there
  std::string scratch;
  auto openObjectNames = [&]() -> std::vector<std::string>& { return names[objects.size() - 1]; };
  p.skipSpace();
  for (;;) {
    p.skipSpace();
    if (p.atEnd()) return Error::UnexpectedEndOfInput;
    Type type = Type::Null;
    char c = text[p.pos];
    if (c == '{' || c == '[') {
      if (objects.size() >= kMaxDepth) return Error::SyntaxError;
      ++p.pos;
      objects.push_back(c == '{');
      if (names.size() < objects.size()) names.emplace_back();
      openObjectNames().clear();
      p.skipSpace();
      if (p.atEnd()) return Error::UnexpectedEndOfInput;
      char close = c == '{' ? '}' : ']';
      if (text[p.pos] != close) {
        if (c == '{') {
          LM_TRY(p.memberName(scratch));
          openObjectNames().push_back(scratch);
        }
        continue;
      }
      ++p.pos;
      type = c == '{' ? Type::Object : Type::Array;
      objects.pop_back();
    } else if (c == '"') {
      type = Type::String;
      LM_TRY(p.string(scratch));
    } else if (c == '-' || isDigit(c)) {
      type = LM_TRY(p.number()).type;
    } else if (c == 't' || c == 'f') {
      LM_TRY(p.literal(c == 't' ? "true" : "false"));
      type = Type::Bool;
    } else if (c == 'n') {
      LM_TRY(p.literal("null"));
    } else {
      return Error::SyntaxError;
    }

    for (;;) {
      if (objects.empty()) {
        p.skipSpace();
        if (!p.atEnd()) return Error::SyntaxError;
        return type;
      }
      const bool object = objects.back();
      p.skipSpace();
      if (p.atEnd()) return Error::UnexpectedEndOfInput;
      char d = text[p.pos++];
      if (d == ',') {
        if (object) {
          LM_TRY(p.memberName(scratch));
          openObjectNames().push_back(scratch);
        }
        break;
      }
      if (d != (object ? '}' : ']')) return Error::SyntaxError;
      if (object) LM_TRY(checkUniqueNames(openObjectNames()));
      type = object ? Type::Object : Type::Array;
      objects.pop_back();
    }
  }
}

bool sameValue(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Null: return true;
    case Type::Bool: return a.boolean == b.boolean;
    case Type::Integer: return a.integer == b.integer;
    case Type::Double: return a.number == b.number;
    case Type::NumberText:
    case Type::String: return a.text == b.text;
    case Type::Array:
      if (a.bytes != b.bytes || (a.bytes && a.text != b.text)) return false;
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!sameValue(a.items[i], b.items[i])) return false;
      }
      return true;
    case Type::Object:
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].name != b.members[i].name) return false;
        if (!sameValue(a.members[i].value, b.members[i].value)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

const Value* Value::find(std::string_view name) const {
  for (const auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view name) {
  for (auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return sameValue(a, b); }

Value stringValue(std::string text) {
  Value v;
  v.type = Type::String;
  v.text = std::move(text);
  return v;
}

Value integerValue(int64_t i) {
  Value v;
  v.type = Type::Integer;
  v.integer = i;
  return v;
}

Value doubleValue(double d) {
  Value v;
  v.type = Type::Double;
  v.number = d;
  return v;
}

Value boolValue(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}

Result<Value> parse(std::string_view text) {
  try {
    return parseText(text, false);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<Value> parseByteArrays(std::string_view text) {
  try {
    return parseText(text, true);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<Type> check(std::string_view text) {
  try {
    return checkText(text);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8Sequence(p + i, n - i, nullptr);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

#if !defined(__SSE2__)
// The bytes of w (eight bytes of text, the first in the lowest byte) that need a second
// look: at or above 0x80 (UTF-8 to check), below 0x20 (a control byte), a quotation
// mark or a backslash. A flagged byte's high bit is set; the lowest one is always
// exact, though a borrow may flag bytes above it that are plain.
static_assert(std::endian::native == std::endian::little);
inline uint64_t specialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto below = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  return (w & kHigh) | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
}
#endif

inline bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Gathers escaped output in a small buffer: one append to the string per few KiB
// rather than two for every escaped byte, which in a configuration text comes about
// every ten bytes (each quotation mark and line end).
class Escaper {
 public:
  Escaper(std::string& out, std::string_view s) : out_(out), s_(s) {}

  // The text from the end of the last escape up to `at`, then the escape of the byte there.
  void escape(size_t at) {
    copy(at);
    run_ = at + 1;
    const auto c = static_cast<unsigned char>(s_[at]);
    char* d = buf_ + used_;
    d[0] = '\\';
    used_ += 2;
    switch (c) {
      case '"': d[1] = '"'; return;
      case '\\': d[1] = '\\'; return;
      case '\b': d[1] = 'b'; return;
      case '\f': d[1] = 'f'; return;
      case '\n': d[1] = 'n'; return;
      case '\r': d[1] = 'r'; return;
      case '\t': d[1] = 't'; return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char rest[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(d + 1, rest, sizeof rest);
        used_ += sizeof rest - 1;
      }
    }
  }

  void finish() {
    copy(s_.size());
    out_.append(buf_, used_);
  }

 private:
  static constexpr size_t kLongestEscape = 6;

  // Copies the pending run, always leaving room for one escape after it.
  void copy(size_t upto) {
    const size_t len = upto - run_;
#if defined(__SSE2__)
    // Most runs are short: sixteen bytes moved at once, whatever follows the run
    // overwritten later, where both the text and the buffer have them.
    if (len <= 16 && run_ + 16 <= s_.size() && used_ + 16 + kLongestEscape <= sizeof buf_) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buf_ + used_),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + run_)));
      used_ += len;
      return;
    }
#endif
    if (used_ + len + kLongestEscape > sizeof buf_) {
      out_.append(buf_, used_);
      used_ = 0;
      if (len + kLongestEscape > sizeof buf_) {
        out_.append(s_.data() + run_, len);
        return;
      }
    }
    // An empty text may have no bytes at all to copy from.
    if (len != 0) std::memcpy(buf_ + used_, s_.data() + run_, len);
    used_ += len;
  }

  std::string& out_;
  std::string_view s_;
  size_t run_ = 0;
  size_t used_ = 0;
  char buf_[4096];
};

void appendByteArray(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() * 4 + 2);
  out += '[';
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ',';
    appendInteger(out, static_cast<unsigned char>(s[i]));
  }
  out += ']';
}

}  // namespace

namespace detail {

// One pass: the bytes that matter are found sixteen (or eight) at a time, and runs of
// plain ASCII between them are copied whole.
bool appendEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  Escaper escaper(out, s);
  // One byte that needs a look: from 0x80 up a sequence to check, below it perhaps an
  // escape. False where the text is not UTF-8.
  auto look = [&](size_t& at) {
    if (p[at] >= 0x80) {
      const size_t len = utf8Sequence(p + at, n - at, nullptr);
      at += len;
      return len != 0;
    }
    if (needsEscape(p[at])) escaper.escape(at);
    ++at;
    return true;
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes: only 0x20 to 0x7f stand above 0x1f; control bytes and
    // bytes from 0x80 up do not.
    const auto plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, control)));
    auto special = (~plain & 0xFFFFu) | static_cast<unsigned>(_mm_movemask_epi8(
                                              _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (special == 0) {
      i += 16;
      continue;
    }
    // The escapes before the first byte from 0x80 up, which starts a sequence to check.
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned stop = high != 0 ? static_cast<unsigned>(std::countr_zero(high)) : 16;
    if (high != 0) special &= (1u << stop) - 1;
    for (; special != 0; special &= special - 1) escaper.escape(i + static_cast<size_t>(std::countr_zero(special)));
    i += stop;
    if (high != 0 && !look(i)) return false;
  }
#else
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t special = specialBytes(w);
    if (special == 0) {
      i += 8;
      continue;
    }
    // Straight to the first byte that needs a look.
    i += static_cast<size_t>(std::countr_zero(special)) >> 3;
    if (!look(i)) return false;
  }
#endif
  while (i < n) {
    if (!look(i)) return false;
  }
  escaper.finish();
  return true;
}

size_t pieceEnd(std::string_view s, size_t from, size_t size) {
  if (s.size() - from <= size) return s.size();
  size_t end = from + size;
  // Back over at most three continuation bytes: a longer run is no UTF-8 anyway, and
  // either half then shows it.
  for (int k = 0; k < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return end;
}

}  // namespace detail

namespace {

// Short texts that need no escape: most member names, ids and values of a listing.
// Checked byte by byte without branching, they go in as they stand.
constexpr size_t kShortText = 64;
bool shortAndPlain(std::string_view s) {
  if (s.size() > kShortText) return false;
  bool plain = true;
  for (char b : s) {
    const auto c = static_cast<unsigned char>(b);
    plain &= (c >= 0x20) & (c < 0x80) & (c != '"') & (c != '\\');
  }
  return plain;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  out.append(s);
  out += '"';
}

}  // namespace

// A text found not to be UTF-8 on the way is written again as its byte values.
void appendString(std::string& out, std::string_view s) {
  if (shortAndPlain(s)) {
    appendQuoted(out, s);
    return;
  }
  const size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  if (!detail::appendEscaped(out, s)) {
    out.resize(mark);
    appendByteArray(out, s);
    return;
  }
  out += '"';
}

void appendDouble(std::string& out, double d) {
  // JSON has no spelling for these; null keeps the document readable.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // A negative zero reads back as the integer 0, which is written "0": one spelling
  // for every pass through the reader and writer.
  if (d == 0) d = 0.0;
  // A whole number below 2^53 is exactly its integer, whose digits are the fixed form:
  // the integer writer is much the cheaper (zones and scales are mostly 0 and 1).
  constexpr double kExact = 9007199254740992.0;
  if (d > -kExact && d < kExact && d == static_cast<double>(static_cast<int64_t>(d))) {
    appendInteger(out, static_cast<int64_t>(d));
    return;
  }
  // The longest fixed form is the smallest subnormal: "-0." and 324 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Value& v) {
  Writer w(out);
  w.value(v);
}

std::string stringify(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) {
    out_ += ',';
  } else {
    has_items_.back() = true;
  }
}

void Writer::opened() {
  has_items_.push_back(false);
  if (has_items_.size() > max_depth_) max_depth_ = has_items_.size();
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  opened();
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  opened();
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  if (shortAndPlain(name)) {
    appendQuoted(out_, name);
  } else if (validUtf8(name)) {
    appendString(out_, name);
  } else {
    // A member name cannot be a byte array; mark the bad bytes rather than emit a
    // document no reader accepts.
    mended_names_ = true;
    std::string fixed;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
      size_t len = p[i] < 0x80 ? 1 : utf8Sequence(p + i, name.size() - i, nullptr);
      if (len == 0) {
        fixed += "\xEF\xBF\xBD";
        ++i;
      } else {
        fixed.append(name.data() + i, len);
        i += len;
      }
    }
    appendString(out_, fixed);
  }
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  separate();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  appendDouble(out_, d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type) {
    case Type::Null: return null();
    case Type::Bool: return boolean(v.boolean);
    case Type::Integer: return integer(v.integer);
    case Type::Double: return number(v.number);
    case Type::NumberText: return raw(v.text);
    case Type::String: return string(v.text);
    case Type::Array:
      beginArray();
      if (v.bytes) {
        for (char b : v.text) integer(static_cast<unsigned char>(b));
      }
      for (const auto& item : v.items) value(item);
      return endArray();
    case Type::Object:
      beginObject();
      for (const auto& m : v.members) {
        key(m.name);
        value(m.value);
      }
      return endObject();
  }
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
  return *this;
}

}  // namespace lm::json
