// The shell's settings.toml through a real TOML reader (toml++, compiled in this unit
// alone, header-only, so nothing is added at run time). Every edit is proven before it
// is kept: the new text must read as the old text's data with just the three font
// values changed, so no guess below about where a value goes can break the file.
#include "desktop/shell_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "desktop/toml_plus_plus.h"
#include "desktop/toolkit_sync.h"
#include "store/config_document.h"

namespace toolkit_sync {
namespace {

// Where one of the three values lives: its tables from the root, its key, and the
// table name the line edit uses for it.
struct Place {
  std::span<const std::string_view> tables;
  std::string_view key;
  std::string_view section;
};

constexpr std::string_view kShellTables[] = {"shell"};
constexpr std::string_view kAccessibilityTables[] = {"accessibility"};
constexpr std::string_view kBarDefaultTables[] = {"bar", "default"};
constexpr Place kFamily{kShellTables, "font_family", "shell"};
constexpr Place kUiScale{kAccessibilityTables, "ui_scale", "accessibility"};
constexpr Place kFontScale{kBarDefaultTables, "font_scale", "bar.default"};

// Far deeper than any settings file nests its tables.
constexpr size_t kMaxNesting = 100;

// Just past the string whose opening quote is at i; the end of its line for a
// one-line string left open, the end of the text for a multi-line one.
size_t pastString(std::string_view t, size_t i) {
  const char quote = t[i];
  const bool multi = t.size() - i >= 3 && t[i + 1] == quote && t[i + 2] == quote;
  for (i += multi ? 3 : 1; i < t.size(); ++i) {
    if (quote == '"' && t[i] == '\\') {
      ++i;
    } else if (!multi && t[i] == '\n') {
      return i;
    } else if (t[i] == quote && (!multi || (t.size() - i >= 3 && t[i + 1] == quote && t[i + 2] == quote))) {
      if (!multi) return i + 1;
      size_t stop = i + 3;
      // Up to two quotes right before the closing three belong to the string.
      for (int extra = 0; extra < 2 && stop < t.size() && t[stop] == quote; ++extra) ++stop;
      return stop;
    }
  }
  return t.size();
}

// The comments of a TOML text, in order: from each "#" outside strings up to the line
// feed. A comment is the one thing a check of the data alone cannot see go missing.
std::vector<std::string_view> comments(std::string_view t) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '"' || t[i] == '\'') {
      i = pastString(t, i);
    } else if (t[i] == '#') {
      const size_t end = std::min(t.find('\n', i), t.size());
      out.push_back(t.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// How deep the tables and arrays of a text can nest, never less than a TOML reader
// would build from it: header names, dotted keys (inside inline tables too) and
// brackets count; strings, comments and the dots of numbers do not. toml++ builds and
// frees its tree by recursion, so a few hundred kilobytes of "[a.a.a..." would
// otherwise run it out of stack.
size_t nestingBound(std::string_view t) {
  struct Frame {
    char kind;     // '{' or '['
    size_t depth;  // of the inline table or array itself
  };
  std::vector<Frame> frames;
  size_t best = 0;
  size_t header = 0;    // depth of the table the last header opened
  size_t depth = 0;     // of the value or key being read
  size_t key_dots = 0;  // dots of the key being read
  bool in_key = false;
  bool line_start = true;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\n') {
      line_start = frames.empty();
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      i = std::min(t.find('\n', i), t.size());
    } else if (line_start && c == '[') {
      // A header: the segments of its name, and one more for an element of an array
      // of tables.
      size_t dots = 0;
      for (++i; i < t.size() && t[i] != '\n' && t[i] != ']' && t[i] != '#';) {
        if (t[i] == '"' || t[i] == '\'') {
          i = pastString(t, i);
        } else {
          dots += t[i++] == '.' ? 1 : 0;
        }
      }
      header = dots + 2;
      best = std::max(best, header);
      line_start = false;
    } else {
      if (line_start) {
        line_start = false;
        in_key = true;
        key_dots = 0;
        depth = header;
      }
      if (c == '"' || c == '\'') {
        i = pastString(t, i);
        continue;
      }
      if (in_key) {
        if (c == '.') {
          ++key_dots;
        } else if (c == '=') {
          in_key = false;
          depth += key_dots + 1;
          key_dots = 0;
        }
      } else if (c == '{' || c == '[') {
        frames.push_back({c, depth});
        in_key = c == '{';
        key_dots = 0;
        depth += c == '[' ? 1 : 0;
      } else if (c == ',' && !frames.empty()) {
        in_key = frames.back().kind == '{';
        key_dots = 0;
        depth = frames.back().depth + (in_key ? 0 : 1);
      } else if ((c == '}' || c == ']') && !frames.empty()) {
        depth = frames.back().depth;
        frames.pop_back();
      }
      best = std::max(best, depth + key_dots + 1);
      ++i;
    }
  }
  return best;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Byte offsets of the reader's positions: lines counted at line feeds, columns in code
// points, the first line starting after a byte-order mark.
struct Lines {
  std::string_view text;
  std::vector<size_t> starts;
  std::vector<size_t> firsts;  // of each line, its first byte that is not a blank

  explicit Lines(std::string_view t) : text(t) {
    starts.push_back(t.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    for (size_t i = starts.front(); i < t.size(); ++i) {
      if (t[i] == '\n') starts.push_back(i + 1);
    }
    firsts.reserve(starts.size());
    for (size_t start : starts) {
      while (start < t.size() && isBlank(t[start])) ++start;
      firsts.push_back(start);
    }
  }

  std::optional<size_t> offset(const toml::source_position& at) const {
    if (at.line == 0 || at.line > starts.size() || at.column == 0) return std::nullopt;
    size_t pos = starts[at.line - 1];
    for (uint32_t column = 1; column < at.column; ++column) {
      if (pos >= text.size()) return std::nullopt;
      const auto lead = static_cast<unsigned char>(text[pos]);
      pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return pos <= text.size() ? std::optional<size_t>(pos) : std::nullopt;
  }

  // The offset of `at` when only blanks stand before it on its line.
  std::optional<size_t> firstOnLine(const toml::source_position& at) const {
    if (at.line == 0 || at.line > starts.size()) return std::nullopt;
    const size_t first = firsts[at.line - 1];
    return at.column == 1 + (first - starts[at.line - 1]) ? std::optional<size_t>(first) : std::nullopt;
  }

  // The line end the line holding pos uses ("\r\n" or "\n").
  std::string_view lineEnd(size_t pos) const {
    const size_t nl = text.find('\n', pos);
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  }
};

// The number of keys a table header at `at` names and the offset just past its "]";
// nothing for an array of tables' header. Quoted keys may hold dots and brackets.
std::optional<std::pair<size_t, size_t>> headerName(std::string_view t, size_t at) {
  if (at + 1 >= t.size() || t[at] != '[' || t[at + 1] == '[') return std::nullopt;
  size_t keys = 1;
  for (size_t i = at + 1; i < t.size();) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      i = pastString(t, i);
    } else if (c == ']') {
      return std::pair(keys, i + 1);
    } else if (c == '\n' || c == '#') {
      return std::nullopt;
    } else {
      keys += c == '.' ? 1 : 0;
      ++i;
    }
  }
  return std::nullopt;
}

// Just past the "]" of the table's own header: the reader's place for the table is a
// header's "[", first on its line, naming `depth` keys.
std::optional<size_t> ownHeader(const Lines& lines, const toml::table& table, size_t depth) {
  const auto at = lines.firstOnLine(table.source().begin);
  const auto header = at ? headerName(lines.text, *at) : std::nullopt;
  if (!header || header->first != depth) return std::nullopt;
  return header->second;
}

// The lines of a text's headers, in order: the reader's place for each table that a
// header names, an element of an array of tables included.
void collectHeaders(const Lines& lines, const toml::node& node, std::vector<uint32_t>& out) {
  if (const toml::table* table = node.as_table()) {
    const auto at = lines.firstOnLine(table->source().begin);
    if (at && *at < lines.text.size() && lines.text[*at] == '[') out.push_back(table->source().begin.line);
    for (auto&& [key, value] : *table) collectHeaders(lines, value, out);
  } else if (const toml::array* items = node.as_array()) {
    for (const toml::node& item : *items) collectHeaders(lines, item, out);
  }
}

// toml++ takes a header for a table that a dotted key in another table's body has added
// to already, when a header of a table below it made the table first ("[[a.b.l]]",
// "[a]", "b.c = 1", "[a.b]"); TOML defines a table once, and stricter readers refuse
// such a file. Every key below a table with a header of its own, down to the tables
// with headers of their own, stands in that table's body (after its header, before the
// next) or in a header.
bool definedOnce(const Lines& lines, const std::vector<uint32_t>& headers, const toml::node& node, size_t depth,
                 std::optional<std::pair<uint32_t, uint32_t>> body) {
  if (const toml::array* items = node.as_array()) {
    for (const toml::node& item : *items) {
      if (!definedOnce(lines, headers, item, depth, std::nullopt)) return false;
    }
    return true;
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) return true;
  if (depth > 0 && ownHeader(lines, *table, depth)) {
    const uint32_t line = table->source().begin.line;
    const auto next = std::upper_bound(headers.begin(), headers.end(), line);
    body = std::pair(line, next == headers.end() ? UINT32_MAX : *next);
  }
  for (auto&& [key, value] : *table) {
    const uint32_t line = key.source().begin.line;
    if (body && !(body->first < line && line < body->second) &&
        !std::binary_search(headers.begin(), headers.end(), line)) {
      return false;
    }
    if (!definedOnce(lines, headers, value, depth + 1, body)) return false;
  }
  return true;
}

bool definedOnce(std::string_view text, const toml::table& root) {
  const Lines lines(text);
  std::vector<uint32_t> headers;
  collectHeaders(lines, root, headers);
  std::sort(headers.begin(), headers.end());
  return definedOnce(lines, headers, root, 0, std::nullopt);
}

std::optional<toml::table> readToml(std::string_view text) {
  if (nestingBound(text) > kMaxNesting) return std::nullopt;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed || !definedOnce(text, parsed.table())) return std::nullopt;
  return std::move(parsed).table();
}

// The one value a literal stands for, as TOML reads it.
std::optional<toml::table> literalTable(std::string_view literal) {
  if (literal.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string text = "v = ";
  text.append(literal);
  auto table = readToml(text);
  if (!table || table->size() != 1 || table->get("v") == nullptr) return std::nullopt;
  return table;
}

const toml::node* find(const toml::table& root, const Place& place) {
  const toml::table* table = &root;
  for (std::string_view name : place.tables) {
    const toml::node* node = table->get(name);
    table = node != nullptr ? node->as_table() : nullptr;
    if (table == nullptr) return nullptr;
  }
  return table->get(place.key);
}

// The data with the value set at the place, creating the tables on the way. False when
// something other than a table stands where one of them would be.
bool assign(toml::table& root, const Place& place, const toml::node& value) {
  toml::table* table = &root;
  for (std::string_view name : place.tables) {
    toml::node* node = table->get(name);
    if (node == nullptr) node = &table->insert(name, toml::table{}).first->second;
    table = node->as_table();
    if (table == nullptr) return false;
  }
  value.visit([&](const auto& v) { table->insert_or_assign(place.key, v); });
  return true;
}

bool sameFloat(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // -0.0 is not 0.0: a kept byte reads alike
}

// Equal as data: the same types and values, tables by keys, arrays in order.
bool sameData(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      if (x.size() != y.size()) return false;
      for (auto&& [key, value] : x) {
        const toml::node* other = y.get(key.str());
        if (other == nullptr || !sameData(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameData(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point:
      return sameFloat(a.as_floating_point()->get(), b.as_floating_point()->get());
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

bool readsAs(std::string_view text, const toml::table& wanted) {
  auto table = readToml(text);
  return table && sameData(*table, wanted);
}

std::string spliced(std::string_view text, size_t begin, size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (end - begin) + with.size());
  out.append(text.substr(0, begin)).append(with).append(text.substr(end));
  return out;
}

// The dotted key of the places below a table: its tables from `from` on, then the key.
std::string dottedKey(const Place& place, size_t from) {
  std::string out;
  for (size_t i = from; i < place.tables.size(); ++i) out.append(place.tables[i]).append(".");
  return out.append(place.key);
}

// The tables of a place's path that exist, from the root down, with the keys that name
// them in their parents. Nothing when a value stands in the path.
struct Chain {
  std::vector<const toml::table*> tables;  // tables[0] is the root
  std::vector<const toml::key*> keys;      // keys[i] names tables[i]; keys[0] is unused
};

std::optional<Chain> existingTables(const toml::table& root, const Place& place) {
  Chain chain;
  chain.tables.push_back(&root);
  chain.keys.push_back(nullptr);
  for (std::string_view name : place.tables) {
    auto it = chain.tables.back()->find(name);
    if (it == chain.tables.back()->end()) break;
    if (!it->second.is_table()) return std::nullopt;
    chain.tables.push_back(it->second.as_table());
    chain.keys.push_back(&it->first);
  }
  return chain;
}

// The value's own bytes replaced, when it is the value of a "key = value" on one line.
// A value that goes on over further lines is left alone: its rest would have to go too.
std::optional<std::string> replaceValue(const Lines& lines, const toml::key& key, const toml::node& value,
                                        std::string_view literal) {
  // A string over several lines goes whole, as on one line (where toml++ puts its ends
  // is proven by the caller, which reads the result back and finds every comment). An
  // array or inline table over several lines may hold comments of its own: left alone.
  const toml::source_region& at = value.source();
  if (at.begin.line != at.end.line && !value.is_string()) return std::nullopt;
  const auto key_end = lines.offset(key.source().end);
  const auto begin = lines.offset(at.begin);
  const auto end = lines.offset(at.end);
  if (!key_end || !begin || !end || *key_end > *begin || *begin >= *end) return std::nullopt;
  // A table opened by a header or by a dotted key has no "=" of its own before it.
  std::string_view between = lines.text.substr(*key_end, *begin - *key_end);
  while (!between.empty() && isBlank(between.front())) between.remove_prefix(1);
  while (!between.empty() && isBlank(between.back())) between.remove_suffix(1);
  if (between != "=") return std::nullopt;
  return spliced(lines.text, *begin, *end, literal);
}

// The ways to add a missing key, best first; each is kept only when it reads right.

// As the line edit adds it: a new table at the end. Right when no definition of the
// table exists yet.
std::optional<std::string> appendTable(std::string_view text, const Place& place, std::string_view literal) {
  ConfigDocument::Document doc{std::string(text)};
  std::string header = "[";
  header.append(place.section).append("]");
  if (!doc.appendTable(header, place.key, literal).has_value()) return std::nullopt;
  return doc.source();
}

// Inside the deepest inline table of the path, before its closing brace.
std::optional<std::string> intoInlineTable(const Lines& lines, const Chain& chain, const Place& place,
                                           std::string_view literal) {
  for (size_t i = chain.tables.size(); i-- > 1;) {
    if (!chain.tables[i]->is_inline()) continue;
    const auto end = lines.offset(chain.tables[i]->source().end);
    if (!end || *end == 0 || lines.text[*end - 1] != '}') return std::nullopt;
    size_t at = *end - 1;
    while (at > 0 && isBlank(lines.text[at - 1])) --at;
    const bool empty = at > 0 && lines.text[at - 1] == '{';
    std::string entry = empty ? " " : ", ";
    entry.append(dottedKey(place, i)).append(" = ").append(literal);
    if (empty) entry.push_back(' ');
    return spliced(lines.text, at, at, entry);
  }
  return std::nullopt;
}

// Right below the header that defines the deepest table of the path that has one. The
// reader places a table where its own header stands, also when the header of a table
// below it came first and made it already; a header of a table below names more keys.
std::optional<std::string> belowHeader(const Lines& lines, const Chain& chain, const Place& place,
                                       std::string_view literal) {
  for (size_t i = chain.tables.size(); i-- > 1;) {
    const auto header_end = ownHeader(lines, *chain.tables[i], i);
    if (!header_end) continue;
    std::string entry = dottedKey(place, i);
    entry.append(" = ").append(literal);
    const size_t nl = lines.text.find('\n', *header_end);
    if (nl == std::string_view::npos) return std::string(lines.text).append("\n").append(entry).append("\n");
    entry.append(lines.lineEnd(*header_end));
    return spliced(lines.text, nl + 1, nl + 1, entry);
  }
  return std::nullopt;
}

// A dotted key on a line of its own just before the one that defines the deepest table
// of the path through a dotted key, with that line's indentation and key prefix.
std::optional<std::string> beforeDottedKey(const Lines& lines, const Chain& chain, const Place& place,
                                           std::string_view literal) {
  for (size_t i = chain.tables.size(); i-- > 1;) {
    const toml::source_region& at = chain.keys[i]->source();
    const auto key_end = lines.offset(at.end);
    if (!key_end || at.begin.line == 0 || at.begin.line > lines.starts.size()) continue;
    const size_t line_start = lines.starts[at.begin.line - 1];
    size_t first = line_start;
    while (first < *key_end && isBlank(lines.text[first])) ++first;
    if (first >= *key_end || lines.text[first] == '[') continue;  // a header's name
    std::string entry(lines.text.substr(line_start, *key_end - line_start));
    entry.append(".").append(dottedKey(place, i)).append(" = ").append(literal);
    entry.append(lines.lineEnd(line_start));
    return spliced(lines.text, line_start, line_start, entry);
  }
  return std::nullopt;
}

// As the configuration files' line edit sets it: the last line of the key in the last
// table with that header is rewritten, else the key ends that table, else the table is
// appended. That edit knows no multi-line strings and scans quotes one by one, so it
// only adds keys here; a value already there is replaced where TOML says it is.
std::optional<std::string> lineEdit(std::string_view text, const Place& place, std::string_view literal) {
  ConfigDocument::Document doc{std::string(text)};
  if (!doc.setRaw(place.section, place.key, literal).has_value()) return std::nullopt;
  return doc.source();
}

// The text with one value set where TOML defines it, proven against the wanted data
// and against the text's comments, each of which must still be there as it was.
std::optional<std::string> placeValue(std::string_view text, const toml::table& root, const Place& place,
                                      std::string_view literal, const toml::table& wanted) {
  const Lines lines(text);
  const auto kept = comments(text);
  auto right = [&](const std::optional<std::string>& candidate) {
    return candidate && readsAs(*candidate, wanted) && comments(*candidate) == kept;
  };
  auto chain = existingTables(root, place);
  if (!chain) return std::nullopt;
  if (chain->tables.size() == place.tables.size() + 1) {
    auto it = chain->tables.back()->find(place.key);
    if (it != chain->tables.back()->end()) {
      auto replaced = replaceValue(lines, it->first, it->second, literal);
      if (right(replaced)) return replaced;
      return std::nullopt;
    }
  }
  // A file that needs only what the line edit does gets exactly that edit, as it
  // always did.
  for (auto& candidate : {lineEdit(text, place, literal), appendTable(text, place, literal),
                          intoInlineTable(lines, *chain, place, literal), belowHeader(lines, *chain, place, literal),
                          beforeDottedKey(lines, *chain, place, literal)}) {
    if (right(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<double> number(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (auto i = node->as_integer()) return static_cast<double>(i->get());
  if (auto f = node->as_floating_point()) return f->get();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> shellSettingsWithFont(std::string_view text, std::string_view family_literal,
                                                 std::string_view scale) {
  auto original = readToml(text);
  auto family = literalTable(family_literal);
  auto scale_value = literalTable(scale);
  if (!original || !family || !scale_value) return std::nullopt;
  const std::array<std::pair<const Place*, std::string_view>, 3> settings = {
      {{&kFamily, family_literal}, {&kUiScale, scale}, {&kFontScale, scale}}};
  auto valueOf = [&](const Place* place) -> const toml::node& {
    return *(place == &kFamily ? *family : *scale_value).get("v");
  };

  // One value at a time, each found in a fresh reading of the text as the previous one
  // left it.
  std::string current(text);
  for (const auto& [place, literal] : settings) {
    if (place != settings.front().first) original = readToml(current);
    if (!original) return std::nullopt;
    toml::table step = *original;
    if (!assign(step, *place, valueOf(place))) return std::nullopt;
    auto next = placeValue(current, *original, *place, literal, step);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

bool shellSettingsHoldFont(std::string_view text, std::string_view family_literal, std::string_view scale) {
  auto root = readToml(text);
  auto family = literalTable(family_literal);
  auto scale_value = literalTable(scale);
  if (!root || !family || !scale_value) return false;
  const toml::node* held = find(*root, kFamily);
  const auto* held_family = held != nullptr ? held->as_string() : nullptr;
  const auto* wanted_family = family->get("v")->as_string();
  if (held_family == nullptr || wanted_family == nullptr || held_family->get() != wanted_family->get()) {
    return false;
  }
  const auto wanted_scale = number(scale_value->get("v"));
  if (!wanted_scale) return false;
  for (const Place* place : {&kUiScale, &kFontScale}) {
    const auto held_scale = number(find(*root, *place));
    if (!held_scale || !numbersClose(*held_scale, *wanted_scale)) return false;
  }
  return true;
}

bool updateDocument3(const std::string& path, std::string_view family_literal, std::string_view scale) {
  auto read = ConfigDocument::Document::read(path);
  if (!read) return false;
  auto text = shellSettingsWithFont(read->source(), family_literal, scale);
  return text && writeDesktopFile(path, std::move(*text));
}

bool documentMatches3(const std::string& path, std::string_view family_literal, std::string_view scale) {
  if (!pathExists(path)) return false;
  auto document = ConfigDocument::Document::read(path);
  return document && shellSettingsHoldFont(document->source(), family_literal, scale);
}

}  // namespace toolkit_sync
