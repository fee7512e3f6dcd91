// GLib's key-file rules, read and written without GLib: both programs link nothing
// but libc.
#include "desktop/key_file.h"

#include "base/json.h"

namespace key_file {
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

bool localeChar(char c) {
  auto b = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '@' || b >= 0x80;
}

bool validKey(std::string_view key) {
  size_t i = key.find_first_of("=[]");
  if (i == 0) return false;
  if (i == std::string_view::npos) return true;
  if (key[i] != '[') return false;
  size_t j = i + 1;
  while (j < key.size() && localeChar(key[j])) ++j;
  return j + 1 == key.size() && key[j] == ']';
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

// A group header as the reader knows one: "[", a name up to the first "]", then only
// spaces and tabs. The name itself is checked apart.
std::optional<std::string_view> headerName(std::string_view t) {
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  for (size_t i = close + 1; i < t.size(); ++i) {
    if (t[i] != ' ' && t[i] != '\t') return std::nullopt;
  }
  return t.substr(1, close - 1);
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

    std::string_view seen = text.substr(line.begin, line.end - line.begin);
    seen = seen.substr(0, seen.find('\0'));
    size_t skip = 0;
    while (skip < seen.size() && blank(seen[skip])) ++skip;
    const std::string_view t = seen.substr(skip);

    if (t.empty() || t.front() == '#') {
      line.kind = LineKind::comment;
      line.group = group.value_or("");
    } else if (auto name = headerName(t); name && validGroupName(*name)) {
      line.kind = LineKind::group;
      line.group = *name;
      group = *name;
      if (!first_group) first_group = *name;
    } else if (size_t eq = t.find('='); !t.starts_with('[') && eq != std::string_view::npos && eq != 0) {
      std::string_view key = t.substr(0, eq);
      while (!key.empty() && blank(key.back())) key.remove_suffix(1);
      size_t value = skip + eq + 1;
      while (value < seen.size() && blank(seen[value])) ++value;
      line.key = key;
      line.value_begin = line.begin + value;
      line.value_end = line.begin + seen.size();
      line.group = group.value_or("");
      const bool encoding_refused =
          group && group == first_group && key == "Encoding" &&
          !equalIgnoreCase(text.substr(line.value_begin, line.value_end - line.value_begin), "UTF-8");
      line.kind = group && validKey(key) && !encoding_refused ? LineKind::entry : LineKind::refused;
    } else {
      line.kind = LineKind::refused;
      // What follows a header the reader refuses was meant for that group, not for
      // the one above it.
      if (t.front() == '[') group.reset();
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
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(entry).append(text.substr(*group_end));
    return out;
  }
  out.append(text);
  if (!out.empty()) {
    if (out.back() != '\n') out.push_back('\n');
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
