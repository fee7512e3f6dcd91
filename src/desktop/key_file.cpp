// GLib's key-file rules, read and written without GLib: both programs link nothing
// but libc.
#include "desktop/key_file.h"

#include <algorithm>
#include <iterator>

#include "base/json.h"

namespace key_file {
namespace {

// Inclusive ranges, in order.
constexpr std::pair<uint32_t, uint32_t> kLettersAndDigits[] = {
#include "desktop/key_file_letters.inc"
};

}  // namespace

bool letterOrDigit(uint32_t cp) {
  const auto* it = std::upper_bound(std::begin(kLettersAndDigits), std::end(kLettersAndDigits), cp,
                                    [](uint32_t c, const auto& range) { return c < range.first; });
  return it != std::begin(kLettersAndDigits) && cp <= std::prev(it)->second;
}

namespace {

// g_ascii_isspace: the vertical tab is not among them.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool control(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool validGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '[' || c == ']' || control(c)) return false;
  }
  return true;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the reader steps to from s[i]: past it and the continuation bytes after it,
// whether or not they make one character with it.
size_t nextCharacter(std::string_view s, size_t i) {
  for (++i; i < s.size() && continuation(s[i]); ++i) {
  }
  return i;
}

// The code point of the well-formed UTF-8 character that starts s; nothing for a
// byte that starts none.
std::optional<uint32_t> codePoint(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (length > s.size() || !lm::json::validUtf8(s.substr(0, length))) return std::nullopt;
  uint32_t cp = length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
  for (size_t i = 1; i < length; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// A locale suffix holds letters and digits of any script, "-", "_", "." and "@".
bool localeCharacter(std::string_view s) {
  if (s[0] == '-' || s[0] == '_' || s[0] == '.' || s[0] == '@') return true;
  auto cp = codePoint(s);
  return cp && letterOrDigit(*cp);
}

// `key` is trimmed and starts with neither a blank nor "=".
bool validKey(std::string_view key) {
  size_t i = 0;
  while (i < key.size() && key[i] != '[' && key[i] != ']') ++i;
  if (i == 0) return false;
  // A space right before the suffix is refused; a tab is not.
  if (key[i - 1] == ' ') return false;
  if (i == key.size()) return true;
  if (key[i] != '[') return false;
  ++i;
  while (i < key.size() && localeCharacter(key.substr(i))) i = nextCharacter(key, i);
  return i + 1 == key.size() && key[i] == ']';
}

bool equalIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A group header as the reader knows one: "[", up to the first "]" before a NUL, then
// only spaces, tabs and the continuation bytes the reader steps over (it walks the
// line by UTF-8 characters: "[Settings]\xa0" is a header). The name runs to the
// line's last "]", past a NUL too, and is cut at the NUL: "[A]\0]" names "A]". The
// name itself is checked apart.
std::optional<std::string_view> headerName(std::string_view line) {
  const std::string_view seen = line.substr(0, line.find('\0'));
  if (seen.empty() || seen.front() != '[') return std::nullopt;
  const size_t close = seen.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  for (size_t i = nextCharacter(seen, close); i < seen.size(); i = nextCharacter(seen, i)) {
    if (seen[i] != ' ' && seen[i] != '\t') return std::nullopt;
  }
  const std::string_view name = line.substr(1, line.rfind(']') - 1);
  return name.substr(0, name.find('\0'));
}

bool isBlankLine(std::string_view text, const Line& line) {
  for (size_t i = line.begin; i < line.end; ++i) {
    if (!blank(text[i])) return false;
  }
  return true;
}

}  // namespace

Reading read(std::string_view text) {
  Reading r;
  std::optional<std::string_view> group;
  std::optional<std::string_view> first_group;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    const size_t nl = text.find('\n', pos);
    line.end = nl == std::string_view::npos ? text.size() : nl;
    line.next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.end > line.begin && text[line.end - 1] == '\r') --line.end;
    pos = line.next;

    // The reader's tests stop at a NUL; only the search for a header's last "]"
    // looks past it.
    std::string_view whole = text.substr(line.begin, line.end - line.begin);
    size_t skip = 0;
    while (skip < whole.size() && blank(whole[skip])) ++skip;
    whole.remove_prefix(skip);
    const std::string_view t = whole.substr(0, whole.find('\0'));

    if (t.empty() || t.front() == '#') {
      line.kind = LineKind::comment;
      line.group = group.value_or("");
    } else if (auto name = headerName(whole)) {
      // What follows a header the reader refuses was meant for that group, not for
      // the one above it.
      group.reset();
      if (validGroupName(*name)) {
        line.kind = LineKind::group;
        line.group = *name;
        group = *name;
        if (!first_group) first_group = *name;
      } else {
        line.kind = LineKind::refused;
      }
    } else if (size_t eq = t.find('='); !t.starts_with('[') && eq != std::string_view::npos && eq != 0) {
      std::string_view key = t.substr(0, eq);
      while (!key.empty() && blank(key.back())) key.remove_suffix(1);
      size_t value = skip + eq + 1;
      while (value < skip + t.size() && blank(text[line.begin + value])) ++value;
      line.key = key;
      line.value_begin = line.begin + value;
      line.value_end = line.begin + skip + t.size();
      line.group = group.value_or("");
      // The encoding is checked on the whole rest of the line, a NUL and what follows
      // it included.
      const bool encoding_refused =
          group && first_group && *group == *first_group && key == "Encoding" &&
          !equalIgnoreCase(text.substr(line.value_begin, line.end - line.value_begin), "UTF-8");
      line.kind = group && validKey(key) && !encoding_refused ? LineKind::entry : LineKind::refused;
    } else {
      line.kind = LineKind::refused;
      if (t.front() == '[') group.reset();  // an unclosed header's lines are its own too
    }
    if (line.kind == LineKind::refused) r.loads = false;
    r.lines.push_back(line);
  }
  return r;
}

std::optional<std::string_view> value(std::string_view text, std::string_view group, std::string_view key) {
  const Reading r = read(text);
  if (!r.loads) return std::nullopt;
  std::optional<std::string_view> found;
  for (const Line& line : r.lines) {
    if (line.kind == LineKind::entry && line.group == group && line.key == key) {
      found = text.substr(line.value_begin, line.value_end - line.value_begin);
    }
  }
  return found;
}

std::optional<std::string> decodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  if (!lm::json::validUtf8(out)) return std::nullopt;
  return out;
}

std::optional<int64_t> decodeInteger(std::string_view raw) {
  size_t i = 0;
  auto space = [](char c) { return blank(c); };
  while (i < raw.size() && (space(raw[i]) || raw[i] == '\v')) ++i;
  bool negative = false;
  if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) negative = raw[i++] == '-';
  const size_t digits = i;
  int64_t magnitude = 0;
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (raw[i] - '0');
    if (magnitude > int64_t{1} << 31) return std::nullopt;  // past any int, and no overflow here
  }
  if (i == digits || (i < raw.size() && !space(raw[i]))) return std::nullopt;
  const int64_t n = negative ? -magnitude : magnitude;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return n;
}

std::optional<std::string> encodeString(std::string_view text) {
  if (!lm::json::validUtf8(text) || text.find('\0') != std::string_view::npos || text.starts_with('\f')) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case ' ': out += i == 0 ? "\\s" : " "; break;
      case '\t': out += i == 0 ? "\\t" : "\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// The text with every refused line turned into a comment.
std::string commentRefused(std::string_view text, const Reading& r) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const Line& line : r.lines) {
    if (line.kind == LineKind::refused) out.push_back('#');
    out.append(text.substr(line.begin, line.next - line.begin));
  }
  return out;
}

std::string setRaw(std::string_view text, std::string_view group, std::string_view key, std::string_view raw) {
  const Reading r = read(text);
  const Line* last = nullptr;
  std::optional<size_t> group_end;
  for (const Line& line : r.lines) {
    if (line.group != group || line.kind == LineKind::refused) continue;
    if (line.kind == LineKind::entry && line.key == key) last = &line;
    if (!isBlankLine(text, line)) group_end = line.next;
  }
  return spliceEntry(text, last != nullptr ? std::optional(std::pair(last->value_begin, last->end)) : std::nullopt,
                     group_end, group, key, raw);
}

// Ends the text's last line, if it is open, so that it reads as before: a carriage
// return ending it was part of its value, which a line feed right after it would
// take away.
void endLastLine(std::string& out) {
  if (out.empty() || out.back() == '\n') return;
  if (out.back() == '\r') out.push_back('\r');
  out.push_back('\n');
}

}  // namespace

std::string spliceEntry(std::string_view text, std::optional<std::pair<size_t, size_t>> value,
                        std::optional<size_t> group_end, std::string_view group, std::string_view key,
                        std::string_view raw) {
  std::string out;
  out.reserve(text.size() + group.size() + key.size() + raw.size() + 8);
  if (value) {
    out.append(text.substr(0, value->first)).append(raw).append(text.substr(value->second));
    return out;
  }
  std::string entry;
  entry.append(key).append("=").append(raw).append("\n");
  if (group_end) {
    out.append(text.substr(0, *group_end));
    endLastLine(out);
    out.append(entry).append(text.substr(*group_end));
    return out;
  }
  out.append(text);
  if (!out.empty()) {
    endLastLine(out);
    out.push_back('\n');
  }
  out.append("[").append(group).append("]\n").append(entry);
  return out;
}

std::optional<std::string> setStrings(std::string_view text, std::string_view group,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::vector<std::string> raws;
  for (const auto& [key, string] : values) {
    auto raw = encodeString(string);
    if (!raw || !validKey(key) || key.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    raws.push_back(std::move(*raw));
  }
  // The values go in first, so that a new key joins its group before the lines that
  // are then turned into comments, not after them.
  std::string out(text);
  size_t i = 0;
  for (const auto& [key, string] : values) out = setRaw(out, group, key, raws[i++]);
  out = commentRefused(out, read(out));
  // What the reader will take from the result is what was meant, or nothing is written.
  for (const auto& [key, string] : values) {
    auto raw = value(out, group, key);
    auto back = raw ? decodeString(*raw) : std::nullopt;
    if (!back || *back != string) return std::nullopt;
  }
  return out;
}

}  // namespace key_file
