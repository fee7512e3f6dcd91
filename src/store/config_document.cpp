#include "store/config_document.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ConfigDocument {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Objects, not functions: trim then takes them inline instead of calling through a
// pointer for every byte of every indexed line.
constexpr auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
constexpr auto isBlankOrCr = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };

template <class Pred>
std::string_view trim(std::string_view s, Pred pred) {
  size_t b = 0, e = s.size();
  while (b < e && pred(s[b])) ++b;
  while (e > b && pred(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Calls stop(i, byte) for every byte of the line outside quotes (the quote characters
// themselves left out) until it returns true; the offset it stopped at, or kNone.
template <class Stop>
size_t walkUnquoted(std::string_view line, Stop stop) {
  char quote = 0;
  bool escape = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char b = line[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (quote == '"' && b == '\\') {
      escape = true;
      continue;
    }
    if (quote != 0) {
      if (b == quote) quote = 0;
      continue;
    }
    if (b == '\'' || b == '"') {
      quote = b;
      continue;
    }
    if (stop(i, b)) return i;
  }
  return kNone;
}

// One walk of a line finding its first unquoted "#" and the first unquoted "="
// before it; both are kNone when absent.
struct Marks {
  size_t hash = kNone;
  size_t eq = kNone;
};

// The offset of the first byte at or after `from` that is one of the given bytes, or
// the line's length; eight bytes at a time where it can (every line of a large file
// goes through here when it is indexed).
template <char... Wanted>
size_t skipTo(std::string_view line, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const size_t n = line.size();
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    // The lowest flagged byte is exact; a borrow may flag others above it.
    const uint64_t found = (zero(w ^ (kOnes * static_cast<unsigned char>(Wanted))) | ...);
    if (found != 0) return i + (static_cast<size_t>(std::countr_zero(found)) >> 3);
  }
  for (; i < n; ++i) {
    if (((line[i] == Wanted) || ...)) return i;
  }
  return n;
}

// The same reading as walkUnquoted with a stop at the first "#" that also notes the
// first "=" before it, jumping from one byte that matters to the next.
Marks scanMarks(std::string_view line) {
  static_assert(std::endian::native == std::endian::little);
  Marks m;
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    i = skipTo<'\'', '"', '#', '='>(line, i);
    if (i >= n) break;
    const char b = line[i];
    if (b == '#') {
      m.hash = i;
      return m;
    }
    if (b == '=') {
      if (m.eq == kNone) m.eq = i;
      ++i;
      continue;
    }
    ++i;
    if (b == '\'') {
      i = skipTo<'\''>(line, i) + 1;
      continue;
    }
    // Inside double quotes a backslash escapes the next byte.
    while (true) {
      i = skipTo<'"', '\\'>(line, i);
      if (i >= n || line[i] == '"') break;
      i += 2;
    }
    ++i;
  }
  return m;
}

std::string_view unquoteKey(std::string_view key) {
  if (key.size() >= 2 && key.front() == key.back() && (key.front() == '"' || key.front() == '\'')) {
    return key.substr(1, key.size() - 2);
  }
  return key;
}

}  // namespace

// ---- Line grammar ----

std::optional<size_t> indexUnquoted(std::string_view line, char wanted) {
  size_t at = walkUnquoted(line, [wanted](size_t, char b) { return b == wanted; });
  if (at == kNone) return std::nullopt;
  return at;
}

std::string_view withoutComment(std::string_view line) {
  auto hash = indexUnquoted(line, '#');
  return hash ? line.substr(0, *hash) : line;
}

std::string_view cleanLine(std::string_view line) { return trim(withoutComment(line), isBlankOrCr); }

std::string_view trimBlanks(std::string_view text) { return trim(text, isBlank); }

LineMarks lineMarks(std::string_view line) {
  const Marks m = scanMarks(line);
  LineMarks out;
  out.comment = m.hash == kNone ? line.size() : m.hash;
  if (m.eq != kNone) out.equals = m.eq;
  return out;
}

std::optional<Header> parseHeader(std::string_view clean) {
  if (clean.size() >= 5 && clean.starts_with("[[") && clean.ends_with("]]")) {
    auto name = trim(clean.substr(2, clean.size() - 4), isBlank);
    if (name.empty()) return std::nullopt;
    return Header{name, true};
  }
  if (clean.size() >= 3 && clean.front() == '[' && clean.back() == ']') {
    auto name = trim(clean.substr(1, clean.size() - 2), isBlank);
    if (name.empty()) return std::nullopt;
    return Header{name, false};
  }
  return std::nullopt;
}

std::optional<Assignment> assignment(std::string_view clean) {
  auto eq = indexUnquoted(clean, '=');
  if (!eq) return std::nullopt;
  auto key = unquoteKey(trim(clean.substr(0, *eq), isBlank));
  if (key.empty()) return std::nullopt;
  return Assignment{key, trim(clean.substr(*eq + 1), isBlankOrCr)};
}

// ---- Index of one text ----
//
// Built once per text state and kept compact (offsets, not copies): every query of a
// large file goes through it, and its size is most of what a snapshot holds besides the
// texts themselves. Offsets are 32 bits: every text this program holds is bounded in
// mebibytes (files, requests, journals), far below 4 GiB.

namespace detail {

struct Span {
  uint32_t off = 0;
  uint32_t len = 0;
};

struct TableRec {
  uint32_t start = 0;        // first byte of the header line (0 for the root table)
  uint32_t first_entry = 0;  // entries of this table are [first_entry, next table's first_entry)
  Span name;
  bool repeated = false;
};

struct EntryRec {
  uint32_t line_start = 0;
  uint32_t table = 0;
  Span key;
  Span value;
};

// Lines that go on a multi-line string (basic or literal) begun on a line above them,
// as TOML reads the text: they hold part of a value whatever they look like, so no
// comment walk takes them and no key is placed among them. Strings that follow one
// another on those lines make one stretch; a string left open runs to the end.
struct ValueLines {
  uint32_t from = 0;       // first byte of the first such line
  uint32_t to = 0;         // end of the line the value ends on: its line feed or the text length
  uint32_t value_end = 0;  // on that line, where the value ends before a comment and blanks
};

struct Index {
  std::vector<TableRec> tables;
  std::vector<EntryRec> entries;
  std::vector<ValueLines> continued;  // in text order; empty for most texts
  bool ends_open = false;             // the text ends inside a multi-line string

  // The stretch holding the line that starts at line_start, or null.
  const ValueLines* continuing(size_t line_start) const {
    auto it = std::upper_bound(continued.begin(), continued.end(), line_start,
                               [](size_t at, const ValueLines& v) { return at < v.from; });
    if (it == continued.begin()) return nullptr;
    --it;
    return line_start <= it->to ? &*it : nullptr;
  }
  // The stretch that goes on from the line ending at line_end (its line feed), or null.
  const ValueLines* continuedAfter(size_t line_end) const {
    const ValueLines* v = continuing(line_end + 1);
    return v != nullptr && v->from == line_end + 1 ? v : nullptr;
  }
  // The further lines of entry e's value. None where the line grammar reads a header
  // among them: the tables are numbered by those headers, so such a value cannot be
  // followed, and its lines are left where they are.
  const ValueLines* valueLines(std::string_view text, size_t e) const {
    const ValueLines* v = continuedAfter(lineEnd(text, e));
    if (v == nullptr) return nullptr;
    const size_t next = entries[e].table + 1;
    return next < tables.size() && tables[next].start <= v->to ? nullptr : v;
  }

  // Keyed lookups, built on the first one. Every table name is hashed once, into
  // groups of the tables of one name; a group's keys are hashed on the first lookup
  // under its name. A large table nobody looks up by key (rules, custom keybinds) thus
  // costs nothing. Both tables are open-addressed and hold a number + 1 (0 is empty).
  bool grouped = false;
  std::vector<uint32_t> name_slots;     // table name -> group
  std::vector<uint32_t> group_name;     // group -> a table of that name
  std::vector<uint32_t> group_first;    // group -> its range in group_tables
  std::vector<uint32_t> group_tables;   // the tables of each group, in file order
  std::vector<std::vector<uint32_t>> key_slots;  // group -> (key -> last entry)

  static std::string_view view(std::string_view text, Span s) { return text.substr(s.off, s.len); }
  std::string_view tableName(std::string_view text, size_t t) const { return view(text, tables[t].name); }
  std::string_view key(std::string_view text, size_t e) const { return view(text, entries[e].key); }
  std::string_view value(std::string_view text, size_t e) const { return view(text, entries[e].value); }

  // The line feed ending entry e's line, or the text length: found from the value on,
  // so that the record need not hold it.
  size_t lineEnd(std::string_view text, size_t e) const {
    const size_t from = entries[e].value.off + entries[e].value.len;
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  }

  size_t entriesEnd(size_t table) const {
    return table + 1 < tables.size() ? tables[table + 1].first_entry : entries.size();
  }

  // Names and keys are short; a multiply-and-fold per eight bytes is all they need.
  static uint64_t hashText(std::string_view s) {
    auto mix = [](uint64_t a, uint64_t b) {
      const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
      return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    };
    uint64_t h = 0x243F6A8885A308D3ull ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = mix(h ^ w, 0x9E3779B97F4A7C15ull);
    }
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    return mix(h ^ w, 0xBF58476D1CE4E5B9ull);
  }

  static std::vector<uint32_t> emptySlots(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    return std::vector<uint32_t>(capacity, 0);
  }

  // The slot of `slots` holding a number whose text `textOf` gives as `wanted`, or the
  // empty slot where it would go.
  template <class TextOf>
  static size_t probe(const std::vector<uint32_t>& slots, std::string_view wanted, TextOf textOf) {
    const size_t mask = slots.size() - 1;
    for (size_t at = hashText(wanted) & mask;; at = (at + 1) & mask) {
      const uint32_t held = slots[at];
      if (held == 0 || textOf(held - 1) == wanted) return at;
    }
  }

  void buildGroups(std::string_view text) {
    if (grouped) return;
    name_slots = emptySlots(tables.size());
    std::vector<uint32_t> group_of(tables.size());
    std::vector<uint32_t> count;
    auto nameOf = [&](uint32_t g) { return tableName(text, group_name[g]); };
    for (size_t t = 0; t < tables.size(); ++t) {
      uint32_t& slot = name_slots[probe(name_slots, tableName(text, t), nameOf)];
      if (slot == 0) {
        group_name.push_back(static_cast<uint32_t>(t));
        count.push_back(0);
        slot = static_cast<uint32_t>(group_name.size());
      }
      group_of[t] = slot - 1;
      ++count[slot - 1];
    }
    group_first.resize(group_name.size() + 1);
    for (size_t g = 0; g < count.size(); ++g) group_first[g + 1] = group_first[g] + count[g];
    group_tables.resize(tables.size());
    std::vector<uint32_t> filled(group_first.begin(), group_first.end() - 1);
    for (size_t t = 0; t < tables.size(); ++t) group_tables[filled[group_of[t]]++] = static_cast<uint32_t>(t);
    key_slots.resize(group_name.size());
    grouped = true;
  }

  // The last entry of key under tables named name, or kNone.
  size_t lastEntry(std::string_view text, std::string_view name, std::string_view k) {
    buildGroups(text);
    auto nameOf = [&](uint32_t g) { return tableName(text, group_name[g]); };
    const uint32_t group = name_slots[probe(name_slots, name, nameOf)];
    if (group == 0) return kNone;
    const size_t g = group - 1;
    auto keyOf = [&](uint32_t e) { return key(text, e); };
    auto& slots = key_slots[g];
    if (slots.empty()) {
      size_t keys = 0;
      for (size_t i = group_first[g]; i < group_first[g + 1]; ++i) {
        const uint32_t t = group_tables[i];
        keys += entriesEnd(t) - tables[t].first_entry;
      }
      slots = emptySlots(keys);
      // Tables and their entries in file order: a later assignment takes the slot.
      for (size_t i = group_first[g]; i < group_first[g + 1]; ++i) {
        const uint32_t t = group_tables[i];
        for (size_t e = tables[t].first_entry; e < entriesEnd(t); ++e) {
          slots[probe(slots, key(text, e), keyOf)] = static_cast<uint32_t>(e + 1);
        }
      }
    }
    const uint32_t held = slots[probe(slots, k, keyOf)];
    return held == 0 ? kNone : held - 1;
  }
};

void IndexDeleter::operator()(Index* index) const { delete index; }

}  // namespace detail

namespace {

detail::Span spanOf(std::string_view text, std::string_view part) {
  return detail::Span{static_cast<uint32_t>(part.data() - text.data()), static_cast<uint32_t>(part.size())};
}

// An upper bound of how often a byte occurs, so the records are allocated once.
size_t occurrences(std::string_view text, char byte) {
  size_t n = 0;
  for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, byte, text.data() + text.size() - at)));
       ++at) {
    ++n;
  }
  return n;
}

// The lines of the text that go on a multi-line string, read as TOML reads strings and
// comments (the line grammar reads each line alone and does not see them). One pass;
// a text without three quotes in a row holds none and is not walked.
std::vector<detail::ValueLines> continuedLines(std::string_view text, bool& ends_open) {
  std::vector<detail::ValueLines> out;
  ends_open = false;
  if (!holdsTripleQuote(text)) return out;
  const size_t n = text.size();
  bool open = false;    // out.back() ends on the line being read
  bool valued = false;  // and its value_end is known
  auto valueEnds = [&](size_t at) {
    if (!open || valued) return;
    // Blanks only: never past the line's start, nor into the quotes that close it.
    while (at > 0 && isBlankOrCr(text[at - 1])) --at;
    out.back().value_end = static_cast<uint32_t>(at);
    valued = true;
  };
  size_t i = 0;
  while (i < n) {
    i = skipTo<'"', '\'', '#', '\n'>(text, i);
    if (i >= n) break;
    const char c = text[i];
    if (c == '\n') {
      valueEnds(i);
      if (open) out.back().to = static_cast<uint32_t>(i);
      open = false;
      ++i;
      continue;
    }
    if (c == '#') {
      valueEnds(i);
      i = skipTo<'\n'>(text, i);
      continue;
    }
    if (i + 2 >= n || text[i + 1] != c || text[i + 2] != c) {
      // A one-line string: to its closing quote, or left open where its line ends.
      ++i;
      while (true) {
        i = c == '"' ? skipTo<'"', '\\', '\n'>(text, i) : skipTo<'\'', '\n'>(text, i);
        if (i >= n || text[i] == '\n') break;
        if (text[i] == c) {
          ++i;
          break;
        }
        i += i + 1 < n && text[i + 1] != '\n' ? 2 : 1;  // an escape, never of the line feed
      }
      continue;
    }
    const size_t opened = i;
    i += 3;
    size_t close = std::string_view::npos;
    if (c == '\'') {
      close = text.find("'''", i);
    } else {
      while (true) {
        i = skipTo<'"', '\\'>(text, i);
        if (i >= n) break;
        if (text[i] == '\\') {
          i += 2;
        } else if (i + 2 < n && text[i + 1] == '"' && text[i + 2] == '"') {
          close = i;
          break;
        } else {
          ++i;
        }
      }
    }
    size_t end = n;
    ends_open = close == std::string_view::npos;
    if (close != std::string_view::npos) {
      // Up to two more quotes right before the closing three belong to the string.
      end = close + 3;
      while (end < n && end - close < 5 && text[end] == c) ++end;
    }
    const void* nl = std::memchr(text.data() + opened, '\n', end - opened);
    const size_t from = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : n;
    if (from < n) {
      if (!open) {
        out.push_back(detail::ValueLines{static_cast<uint32_t>(from), 0, 0});
        open = true;
      }
      valued = false;
    }
    i = end;
  }
  if (open) {
    // The text's last line ends it: a string left open holds every line to there.
    const size_t last = text[n - 1] == '\n' ? n - 1 : n;
    valueEnds(last);
    out.back().to = static_cast<uint32_t>(last);
  }
  return out;
}

// Indexes the lines of text from pos up to stop (the end of the text or of a line):
// a header opens a table, an assignment adds an entry to the last table.
void indexLines(std::string_view text, size_t pos, size_t stop, detail::Index* index) {
  while (pos < stop) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', stop - pos));
    size_t end = nl ? static_cast<size_t>(nl - text.data()) : stop;
    std::string_view line = text.substr(pos, end - pos);
    Marks marks = scanMarks(line);
    std::string_view content = marks.hash == kNone ? line : line.substr(0, marks.hash);
    std::string_view clean = trim(content, isBlankOrCr);
    if (auto header = parseHeader(clean)) {
      index->tables.push_back(detail::TableRec{static_cast<uint32_t>(pos),
                                               static_cast<uint32_t>(index->entries.size()),
                                               spanOf(text, header->name), header->repeated});
    } else if (marks.eq != kNone) {
      // The clean line starts after blanks that hold no quote, so the first
      // unquoted "=" of the line is also that of the clean line.
      size_t clean_start = static_cast<size_t>(clean.data() - line.data());
      auto key = unquoteKey(trim(line.substr(clean_start, marks.eq - clean_start), isBlank));
      if (!key.empty()) {
        size_t clean_end = clean_start + clean.size();
        auto value = trim(line.substr(marks.eq + 1, clean_end - (marks.eq + 1)), isBlankOrCr);
        index->entries.push_back(detail::EntryRec{static_cast<uint32_t>(pos),
                                                  static_cast<uint32_t>(index->tables.size() - 1),
                                                  spanOf(text, key), spanOf(text, value)});
      }
    }
    pos = end + 1;
  }
}

std::unique_ptr<detail::Index, detail::IndexDeleter> buildIndex(std::string_view text) {
  std::unique_ptr<detail::Index, detail::IndexDeleter> index(new detail::Index);
  // Every header holds a "[" and every assignment a "=".
  index->tables.reserve(occurrences(text, '[') + 1);
  index->entries.reserve(occurrences(text, '='));
  index->tables.push_back(detail::TableRec{});
  indexLines(text, 0, text.size(), index.get());
  index->continued = continuedLines(text, index->ends_open);
  return index;
}

// The bytes of entry e's line that a new value replaces: after the "=" and its blanks,
// up to the comment less trailing blanks and carriage returns.
std::pair<size_t, size_t> valueRange(const detail::Index& idx, std::string_view text, size_t e) {
  const size_t line_start = idx.entries[e].line_start;
  std::string_view line = text.substr(line_start, idx.lineEnd(text, e) - line_start);
  Marks marks = scanMarks(line);
  std::string_view part = marks.hash == kNone ? line : line.substr(0, marks.hash);
  size_t start = marks.eq + 1;
  while (start < part.size() && isBlank(part[start])) ++start;
  size_t end = part.size();
  while (end > start && isBlankOrCr(part[end - 1])) --end;
  // A value written over several lines ends on the line that closes it.
  if (const detail::ValueLines* value = idx.valueLines(text, e)) return {line_start + start, value->value_end};
  return {line_start + start, line_start + end};
}

// The start of the line that ends with the line feed just before `line_start`.
size_t previousLineStart(std::string_view text, size_t line_start) {
  const void* nl = ::memrchr(text.data(), '\n', line_start - 1);
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
}

// A line holding nothing but a comment.
bool commentOnly(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isBlankOrCr(line[i])) ++i;
  return i < line.size() && line[i] == '#';
}

bool blankOnly(std::string_view line) {
  for (char c : line) {
    if (!isBlankOrCr(c)) return false;
  }
  return true;
}

// Where the blank lines that end the stretch [from, to) begin; `to` when it ends with
// another line. `to` starts a line or is the end of the text.
size_t blankTail(std::string_view text, size_t from, size_t to) {
  size_t at = to;
  while (at > from) {
    const size_t content_end = text[at - 1] == '\n' ? at - 1 : at;
    const void* nl = content_end > from ? ::memrchr(text.data() + from, '\n', content_end - from) : nullptr;
    const size_t line = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : from;
    if (!blankOnly(text.substr(line, content_end - line))) break;
    at = line;
  }
  return at;
}

// The first of the comment-only lines that end right at `at`, or `at` when none does.
// `at` starts a line, or is the end of a text whose last line has no line feed (that
// line is then the first one looked at). Only the comment run is walked; a line that
// goes on a multi-line string is part of a value, whatever it looks like.
size_t commentRunAbove(const detail::Index& idx, std::string_view text, size_t at) {
  auto comment = [&](size_t line, size_t end) {
    return commentOnly(text.substr(line, end - line)) && idx.continuing(line) == nullptr;
  };
  if (at == text.size() && at > 0 && text.back() != '\n') {
    const size_t nl = text.rfind('\n');
    const size_t line = nl == std::string_view::npos ? 0 : nl + 1;
    if (!comment(line, text.size())) return at;
    at = line;
  }
  while (at > 0) {
    const size_t line = previousLineStart(text, at);
    if (!comment(line, at - 1)) break;
    at = line;
  }
  return at;
}

// Whether the line of the text starting at `line` goes on a value written over several
// lines, read from the text's start: such a line is part of the value, whatever it
// looks like. Not where the line grammar reads a header among the value's lines above
// it: the tables are numbered by that header, and the value is not followed (as the
// index does not follow it). Only for the odd line a layout asks about: it reads the
// text up to there.
bool continuesValue(std::string_view text, size_t line) {
  const size_t end = std::min(text.find('\n', line), text.size());
  if (!holdsTripleQuote(text.substr(0, end))) return false;
  bool open = false;
  const auto continued = continuedLines(text.substr(0, end), open);
  if (continued.empty() || continued.back().from > line || continued.back().to < line) return false;
  for (size_t at = continued.back().from; at < line;) {
    const size_t stop = text.find('\n', at);
    if (parseHeader(cleanLine(text.substr(at, stop - at)))) return false;
    at = stop + 1;
  }
  return true;
}

// The last line of the text is a comment-only line, not a line of a value.
bool endsWithComment(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  const size_t line = nl == std::string_view::npos ? 0 : nl + 1;
  return commentOnly(text.substr(line)) && !continuesValue(text, line);
}

// A header name that adds a further part to `name` ("window.hint" or "window . y" to
// "window").
bool extendsName(std::string_view sub, std::string_view name) {
  if (sub.size() <= name.size() || !sub.starts_with(name)) return false;
  size_t i = name.size();
  while (i < sub.size() && isBlank(sub[i])) ++i;
  return i < sub.size() && sub[i] == '.';
}

bool contains(std::string_view section, Names aliases, std::string_view name) {
  if (name == section) return true;
  for (auto alias : aliases) {
    if (name == alias) return true;
  }
  return false;
}

}  // namespace

std::pair<size_t, size_t> joinedBlankRuns(std::string_view before, std::string_view after) {
  const size_t above = blankTail(before, 0, before.size());
  if (above == before.size()) return {0, 0};
  if (after.empty()) {
    // A text that ended with what went ends with what stood above it; a comment there
    // stays parted from whatever comes to follow the text.
    const size_t line = above > 0 ? previousLineStart(before, above) : 0;
    if (above > 0 && commentOnly(before.substr(line, above - 1 - line)) && !continuesValue(before, line)) return {0, 0};
    return {before.size() - above, 0};
  }
  size_t below = 0;
  while (below < after.size()) {
    const size_t line_end = std::min(after.find('\n', below), after.size());
    if (!blankOnly(after.substr(below, line_end - below))) break;
    below = line_end < after.size() ? line_end + 1 : line_end;
  }
  if (below == 0) return {0, 0};
  auto lines = [](std::string_view run) { return std::count(run.begin(), run.end(), '\n'); };
  if (lines(before.substr(above)) <= lines(after.substr(0, below))) return {before.size() - above, 0};
  return {0, below};
}

bool holdsTripleQuote(std::string_view text) {
  return text.find("\"\"\"") != std::string_view::npos || text.find("'''") != std::string_view::npos;
}

// ---- Document ----

const detail::Index& Document::index() const {
  if (!cache_.ptr) cache_.ptr = buildIndex(text_);
  return *cache_.ptr;
}

void Document::commit(std::string text) {
  cache_.ptr.reset();
  text_ = std::move(text);
}

std::vector<Document::Table> Document::tables() const {
  const auto& idx = index();
  std::vector<Table> out;
  out.reserve(idx.tables.size());
  for (size_t i = 0; i < idx.tables.size(); ++i) {
    out.push_back(Table{i, std::string(idx.tableName(text_, i)), idx.tables[i].repeated});
  }
  return out;
}

std::vector<Document::Entry> Document::entries() const {
  const auto& idx = index();
  std::vector<Entry> out;
  out.reserve(idx.entries.size());
  for (size_t i = 0; i < idx.entries.size(); ++i) {
    out.push_back(Entry{i, idx.entries[i].table, std::string(idx.key(text_, i)), std::string(idx.value(text_, i))});
  }
  return out;
}

size_t Document::tableCount() const { return index().tables.size(); }
size_t Document::entryCount() const { return index().entries.size(); }

std::optional<Document::Table> Document::table(size_t i) const {
  const auto& idx = index();
  if (i >= idx.tables.size()) return std::nullopt;
  return Table{i, std::string(idx.tableName(text_, i)), idx.tables[i].repeated};
}

std::optional<Document::Entry> Document::entry(size_t i) const {
  const auto& idx = index();
  if (i >= idx.entries.size()) return std::nullopt;
  return Entry{i, idx.entries[i].table, std::string(idx.key(text_, i)), std::string(idx.value(text_, i))};
}

Document::TableView Document::tableView(size_t i) const {
  const auto& idx = index();
  return TableView{i, idx.tableName(text_, i), idx.tables[i].repeated};
}

Document::EntryView Document::entryView(size_t i) const {
  const auto& idx = index();
  return EntryView{i, idx.entries[i].table, idx.key(text_, i), idx.value(text_, i)};
}

std::pair<size_t, size_t> Document::tableEntries(size_t table) const {
  const auto& idx = index();
  if (table >= idx.tables.size()) return {idx.entries.size(), idx.entries.size()};
  return {idx.tables[table].first_entry, idx.entriesEnd(table)};
}

std::vector<Document::Entry> Document::entriesOf(size_t table) const {
  auto [first, end] = tableEntries(table);
  const auto& idx = index();
  std::vector<Entry> out;
  out.reserve(end - first);
  for (size_t i = first; i < end; ++i) {
    out.push_back(Entry{i, idx.entries[i].table, std::string(idx.key(text_, i)), std::string(idx.value(text_, i))});
  }
  return out;
}

std::optional<size_t> Document::lastEntry(std::string_view section, std::string_view key) const {
  index();
  size_t found = cache_.ptr->lastEntry(text_, section, key);
  if (found == kNone) return std::nullopt;
  return found;
}

std::optional<std::string> Document::getRaw(std::string_view section, std::string_view key) const {
  index();
  auto& idx = *cache_.ptr;
  size_t found = idx.lastEntry(text_, section, key);
  if (found == kNone) return std::nullopt;
  return std::string(idx.value(text_, found));
}

std::optional<Document::ResolvedRaw> Document::getRawAliases(std::string_view section, Names aliases,
                                                              std::string_view key) const {
  index();
  auto& idx = *cache_.ptr;
  size_t best = kNone;
  auto consider = [&](std::string_view name) {
    if (name.empty()) return;  // the root table is never addressed by name here
    size_t found = idx.lastEntry(text_, name, key);
    if (found != kNone && (best == kNone || found > best)) best = found;
  };
  consider(section);
  for (auto alias : aliases) consider(alias);
  if (best == kNone) return std::nullopt;
  return ResolvedRaw{std::string(idx.tableName(text_, idx.entries[best].table)), std::string(idx.value(text_, best))};
}

size_t Document::countSections(std::string_view section, Names aliases) const {
  // One walk over the tables: this is asked once or twice per command, so a map of
  // every name would cost more than it saves.
  const auto& idx = index();
  size_t count = 0;
  for (size_t t = 1; t < idx.tables.size(); ++t) {
    if (!idx.tables[t].repeated && contains(section, aliases, idx.tableName(text_, t))) ++count;
  }
  return count;
}

std::optional<Document::Bounds> Document::tableBounds(size_t wanted) const {
  const auto& idx = index();
  if (wanted == 0 || wanted >= idx.tables.size()) return std::nullopt;
  size_t end = wanted + 1 < idx.tables.size() ? idx.tables[wanted + 1].start : text_.size();
  return Bounds{idx.tables[wanted].start, end};
}

std::optional<std::string> Document::tableSource(size_t wanted) const {
  const auto& idx = index();
  if (wanted == 0) {
    size_t end = idx.tables.size() > 1 ? idx.tables[1].start : text_.size();
    return text_.substr(0, end);
  }
  auto bounds = tableBounds(wanted);
  if (!bounds) return std::nullopt;
  return text_.substr(bounds->start, bounds->end - bounds->start);
}

size_t Document::ownStart(size_t wanted) const {
  const auto& idx = index();
  if (wanted == 0) return 0;
  if (wanted >= idx.tables.size()) return text_.size();
  // Only the comment run is walked: each table's own lines are looked at once.
  return commentRunAbove(idx, text_, idx.tables[wanted].start);
}

size_t Document::headerEnd(size_t wanted) const {
  const auto& idx = index();
  if (wanted == 0 || wanted >= idx.tables.size()) return text_.size();
  const size_t nl = text_.find('\n', idx.tables[wanted].start);
  return nl == std::string::npos ? text_.size() : nl + 1;
}

size_t Document::entryEnd(size_t wanted) const {
  const auto& idx = index();
  if (wanted >= idx.tables.size()) return idx.tables.size();
  size_t end = wanted + 1;
  if (wanted == 0 || !idx.tables[wanted].repeated) return end;
  const std::string_view name = idx.tableName(text_, wanted);
  while (end < idx.tables.size() && extendsName(idx.tableName(text_, end), name)) ++end;
  return end;
}

std::optional<size_t> Document::heldBy(size_t e) const {
  const auto& idx = index();
  const size_t line = idx.entries[e].line_start;
  const detail::ValueLines* v = idx.continuing(line);
  if (v == nullptr || line < v->from) return std::nullopt;
  auto owner = std::lower_bound(idx.entries.begin(), idx.entries.end(), v->from,
                                [](const detail::EntryRec& r, size_t at) { return r.line_start < at; });
  if (owner == idx.entries.begin()) return std::nullopt;
  return static_cast<size_t>(owner - idx.entries.begin()) - 1;
}

Document::EntryLines Document::entryLines(size_t e) const {
  const auto& idx = index();
  EntryLines out;
  out.line = idx.entries[e].line_start;
  // The comment lines written right above an entry speak of it, as those above a
  // header speak of its table: left behind they would speak of whatever comes next,
  // the next table's header too.
  out.own = commentRunAbove(idx, text_, out.line);
  out.end = idx.lineEnd(text_, e);
  if (const detail::ValueLines* value = idx.valueLines(text_, e)) out.end = value->to;
  return out;
}

Document::Bounds Document::valueBounds(size_t e) const {
  auto [start, end] = valueRange(index(), text_, e);
  return Bounds{start, end};
}

std::optional<Document::Bounds> Document::entryBounds(size_t wanted) const {
  if (wanted == 0 || wanted >= tableCount()) return std::nullopt;
  return Bounds{ownStart(wanted), ownStart(entryEnd(wanted))};
}

size_t Document::addPoint(size_t t) const {
  const auto& idx = index();
  if (t >= idx.tables.size()) return text_.size();
  const size_t from = t == 0 ? 0 : idx.tables[t].start;
  const size_t stop = ownStart(t + 1);
  // Right after the table's last line that is neither blank nor a comment (its header
  // at least): the blank lines and comments that end the table stay below the new key,
  // still parted from it and from the next table as they were, and a comment never
  // comes to stand directly above the key, which would make it the key's own.
  size_t at = stop;
  while (at > from) {
    const size_t content_end = text_[at - 1] == '\n' && at - 1 >= from ? at - 1 : at;
    const size_t line = content_end > from ? previousLineStart(text_, content_end + 1) : from;
    const size_t after = content_end < text_.size() ? content_end + 1 : text_.size();
    const detail::ValueLines* value = idx.continuing(line);
    if (value == nullptr) {
      const std::string_view text = std::string_view(text_).substr(line, content_end - line);
      if (blankOnly(text) || commentOnly(text)) {
        at = line;
        continue;
      }
      value = after < text_.size() ? idx.continuedAfter(content_end) : nullptr;
      if (value == nullptr) return after;
    }
    // A value written over several lines: the key goes below its last line. A value
    // that runs on into the next table (whose header the line grammar reads inside it)
    // would be cut there, so the key goes above the line the value starts on and that
    // line's own comments; unless that line is the header itself.
    if (value->to < stop || stop == text_.size()) return value->to < text_.size() ? value->to + 1 : text_.size();
    const size_t opener = previousLineStart(text_, value->from);
    if (opener > from || t == 0) return commentRunAbove(idx, text_, opener);
    return after;
  }
  // A root table of comments and blank lines alone: its keys go below them, above the
  // blank lines that part them from the first table's comments, yet never directly
  // under a comment.
  size_t point = idx.tables.size() > 1 ? ownStart(1) : text_.size();
  if (idx.tables.size() > 1 && point != idx.tables[1].start) point = blankTail(text_, 0, point);
  return commentRunAbove(idx, text_, point);
}

// ---- Edits ----

lm::Status Document::replace(size_t start, size_t end, std::string_view replacement) {
  if (start > end || end > text_.size()) return lm::Error::InvalidArgument;
  std::string out;
  out.reserve(text_.size() - (end - start) + replacement.size());
  out.append(text_, 0, start);
  out.append(replacement);
  out.append(text_, end, std::string::npos);
  commit(std::move(out));
  return {};
}

lm::Status Document::setEntryRaw(size_t wanted, std::string_view raw) {
  const auto& idx = index();
  if (wanted >= idx.entries.size()) return lm::Error::EntryNotFound;
  auto [start, end] = valueRange(idx, text_, wanted);
  return replace(start, end, raw);
}

lm::Result<Document> Document::withEdits(std::span<const Edit> edits) const {
  const detail::Index& old = index();
  const std::string_view text(text_);
  // Where each edit lies in this text, checked.
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(edits.size());
  size_t inserted_bytes = 0;
  for (const Edit& edit : edits) {
    std::pair<size_t, size_t> range;
    if (edit.is_value) {
      if (edit.entry >= old.entries.size()) return lm::Error::EntryNotFound;
      if (edit.text.find('\n') != std::string_view::npos) return lm::Error::InvalidArgument;
      range = valueRange(old, text, edit.entry);
    } else {
      const bool line_start = edit.at == 0 || (edit.at <= text.size() && text[edit.at - 1] == '\n');
      if (edit.at > text.size() || (!line_start && edit.at != text.size())) return lm::Error::InvalidArgument;
      if (edit.at < text.size() && !edit.text.empty() && edit.text.back() != '\n') return lm::Error::InvalidArgument;
      range = {edit.at, edit.at};
    }
    if (!ranges.empty() && range.first < ranges.back().second) return lm::Error::InvalidArgument;
    ranges.push_back(range);
    inserted_bytes += edit.text.size();
  }
  std::string out;
  out.reserve(text.size() + inserted_bytes);
  size_t copied = 0;
  for (size_t i = 0; i < edits.size(); ++i) {
    out.append(text.substr(copied, ranges[i].first - copied));
    out.append(edits[i].text);
    copied = ranges[i].second;
  }
  out.append(text.substr(copied));
  Document result(std::move(out));
  const std::string_view now(result.text_);

  // The multi-line values stay where they were, moved by the bytes edited before them,
  // while no edit touches one's lines or may start one; else the new text is indexed
  // from scratch when first asked.
  std::vector<detail::ValueLines> continued;
  continued.reserve(old.continued.size());
  int64_t shift = 0;
  for (size_t i = 0, v = 0; i <= edits.size(); ++i) {
    const size_t at = i < edits.size() ? ranges[i].first : kNone;
    auto moved = [&](uint32_t offset) { return static_cast<uint32_t>(static_cast<int64_t>(offset) + shift); };
    for (; v < old.continued.size() && old.continued[v].to < at; ++v) {
      const detail::ValueLines& value = old.continued[v];
      continued.push_back(detail::ValueLines{moved(value.from), moved(value.to), moved(value.value_end)});
    }
    if (i == edits.size()) break;
    shift += static_cast<int64_t>(edits[i].text.size()) - static_cast<int64_t>(ranges[i].second - ranges[i].first);
    const Edit& edit = edits[i];
    // The old line the edit goes on: the value's, or a last line without a line feed
    // that lines inserted at the end continue; none for lines inserted at a line start.
    size_t line_start = at, line_end = at;
    if (edit.is_value) {
      line_start = old.entries[edit.entry].line_start;
      line_end = old.lineEnd(text, edit.entry);
    } else if (at > 0 && text[at - 1] != '\n') {
      line_start = previousLineStart(text, at + 1);
    }
    // (A string left open at the end of the text would take in what comes after it.)
    const bool apart = !old.ends_open && !holdsTripleQuote(edit.text) && old.continuing(line_start) == nullptr &&
                       (!edit.is_value || old.valueLines(text, edit.entry) == nullptr) &&
                       !holdsTripleQuote(text.substr(line_start, line_end - line_start));
    if (!apart) return result;
  }

  // The records of untouched lines are this index's, moved by the bytes edited before
  // them and numbered anew; only edited and inserted lines are read. Keyed lookups are
  // built again when first asked. Every inserted header holds a "[" and every inserted
  // assignment a "=", so the records are allocated once.
  size_t more_tables = 0, more_entries = 0;
  for (const Edit& edit : edits) {
    more_tables += occurrences(edit.text, '[');
    more_entries += occurrences(edit.text, '=');
  }
  std::unique_ptr<detail::Index, detail::IndexDeleter> index(new detail::Index);
  index->tables.reserve(old.tables.size() + more_tables);
  index->entries.reserve(old.entries.size() + more_entries);
  index->tables.push_back(detail::TableRec{});
  size_t next_table = 1, next_entry = 0, indexed_to = 0;
  int64_t delta = 0;
  auto moved = [&](uint32_t offset) { return static_cast<uint32_t>(static_cast<int64_t>(offset) + delta); };
  auto moveSpan = [&](detail::Span s) { return detail::Span{moved(s.off), s.len}; };
  // Copies the records of lines starting before `limit`, in text order.
  auto copyBefore = [&](size_t limit) {
    for (;;) {
      const size_t table_at = next_table < old.tables.size() ? old.tables[next_table].start : kNone;
      const size_t entry_at = next_entry < old.entries.size() ? old.entries[next_entry].line_start : kNone;
      if (table_at < entry_at && table_at < limit) {
        const detail::TableRec& t = old.tables[next_table++];
        index->tables.push_back(detail::TableRec{moved(t.start), static_cast<uint32_t>(index->entries.size()),
                                                 moveSpan(t.name), t.repeated});
      } else if (entry_at < table_at && entry_at < limit) {
        const detail::EntryRec& e = old.entries[next_entry++];
        index->entries.push_back(detail::EntryRec{moved(e.line_start), static_cast<uint32_t>(index->tables.size() - 1),
                                                  moveSpan(e.key), moveSpan(e.value)});
      } else {
        return;
      }
    }
  };
  // Drops the record of the line starting at `line_start`, if there is one.
  auto dropAt = [&](size_t line_start) {
    if (next_table < old.tables.size() && old.tables[next_table].start == line_start) ++next_table;
    if (next_entry < old.entries.size() && old.entries[next_entry].line_start == line_start) ++next_entry;
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    const Edit& edit = edits[i];
    size_t line_start;
    if (edit.is_value) {
      line_start = old.entries[edit.entry].line_start;
    } else if (edit.at == 0 || text[edit.at - 1] == '\n') {
      line_start = edit.at;
    } else {
      // Inserted at the end of a last line without a line feed: that line goes on.
      const void* nl = ::memrchr(text.data(), '\n', edit.at);
      line_start = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    }
    copyBefore(line_start);
    // Lines inserted at a line start leave the line there as it was.
    if (edit.is_value || line_start != edit.at) dropAt(line_start);
    // A line an earlier edit ended on has been read whole already.
    const size_t from = i > 0 && line_start < ranges[i - 1].second
                            ? indexed_to
                            : static_cast<size_t>(static_cast<int64_t>(line_start) + delta);
    delta += static_cast<int64_t>(edit.text.size()) - static_cast<int64_t>(ranges[i].second - ranges[i].first);
    // The edited bytes end where the untouched text goes on: at a line start after
    // lines inserted at one, else within a line that is read to its end.
    size_t stop = static_cast<size_t>(static_cast<int64_t>(ranges[i].second) + delta);
    if (edit.is_value || line_start != edit.at) {
      const void* nl = std::memchr(now.data() + stop, '\n', now.size() - stop);
      stop = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - now.data()) : now.size();
    }
    indexLines(now, from, stop, index.get());
    indexed_to = std::max(indexed_to, stop);
  }
  copyBefore(kNone);
  index->continued = std::move(continued);
  result.cache_.ptr = std::move(index);
  return result;
}

lm::Status Document::addToTable(size_t table_index, std::string_view key, std::string_view raw) {
  const auto& idx = index();
  if (table_index >= idx.tables.size()) return lm::Error::TableNotFound;
  const size_t point = addPoint(table_index);
  std::string line;
  line.reserve(key.size() + raw.size() + 5);
  if (point > 0 && text_[point - 1] != '\n') line += '\n';
  line.append(key).append(" = ").append(raw) += '\n';
  return replace(point, point, line);
}

std::pair<size_t, size_t> Document::entryRange(size_t wanted) const {
  const EntryLines own = entryLines(wanted);
  return {own.own, own.end < text_.size() ? own.end + 1 : text_.size()};
}

lm::Status Document::deleteEntry(size_t wanted) {
  if (wanted >= entryCount()) return lm::Error::EntryNotFound;
  const auto [start, end] = entryRange(wanted);
  return replace(start, end, {});
}

bool Document::deleteTableEntry(size_t table_index, std::string_view key) {
  const auto& idx = index();
  if (table_index >= idx.tables.size()) return false;
  for (size_t i = idx.entriesEnd(table_index); i > idx.tables[table_index].first_entry; --i) {
    if (idx.key(text_, i - 1) != key) continue;
    auto [start, end] = entryRange(i - 1);
    const auto [before, after] = joinedBlankRuns(std::string_view(text_).substr(0, start), std::string_view(text_).substr(end));
    return replace(start - before, end + after, {}).has_value();
  }
  return false;
}

size_t Document::deleteTableEntries(size_t table_index, std::string_view key) {
  const auto& idx = index();
  if (table_index >= idx.tables.size()) return 0;
  // The ranges to remove, in text order; one that starts inside the one before (a line
  // of its value) is taken into it.
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t removed = 0;
  for (size_t i = idx.tables[table_index].first_entry; i < idx.entriesEnd(table_index); ++i) {
    if (idx.key(text_, i) != key) continue;
    ++removed;
    const auto range = entryRange(i);
    if (!ranges.empty() && range.first < ranges.back().second) {
      ranges.back().second = std::max(ranges.back().second, range.second);
    } else {
      ranges.push_back(range);
    }
  }
  if (ranges.empty()) return 0;
  // From the last range back, as removals one after the other would go: each joins the
  // text in front of it, still as it was, to what the later ones left behind it. That
  // is built from the end of a buffer towards its start, so it is one view throughout.
  const std::string_view text = text_;
  std::string buffer(text.size(), '\0');
  size_t from = buffer.size();  // buffer[from, size) is the text after the cursor, as left
  size_t cursor = text.size();  // text[0, cursor) is still to be copied
  for (size_t r = ranges.size(); r > 0; --r) {
    const auto [start, end] = ranges[r - 1];
    from -= cursor - end;
    text.copy(buffer.data() + from, cursor - end, end);
    const auto [before, after] =
        joinedBlankRuns(text.substr(0, start), std::string_view(buffer).substr(from));
    from += after;
    cursor = start - before;
  }
  from -= cursor;
  text.copy(buffer.data() + from, cursor, 0);
  buffer.erase(0, from);
  commit(std::move(buffer));
  return removed;
}

lm::Status Document::deleteTable(size_t wanted) {
  if (wanted == 0) return lm::Error::CannotDeleteRootTable;
  if (wanted >= tableCount()) return lm::Error::TableNotFound;
  removeTables(itemTables(wanted));
  return {};
}

void Document::removeTables(std::span<const size_t> doomed) {
  if (doomed.empty()) return;
  const size_t count = tableCount();
  std::vector<size_t> order;
  order.reserve(count);
  size_t d = 0;
  for (size_t t = 0; t < count; ++t) {
    if (d < doomed.size() && doomed[d] == t) {
      ++d;
      continue;
    }
    order.push_back(t);
  }
  commit(arranged(order));
}

void Document::placeTables(std::span<const size_t> moving, size_t anchor, bool after) {
  if (moving.empty()) return;
  const size_t count = tableCount();
  std::vector<size_t> order;
  order.reserve(count);
  size_t m = 0;
  for (size_t t = 0; t < count; ++t) {
    if (!after && t == anchor) order.insert(order.end(), moving.begin(), moving.end());
    if (m < moving.size() && moving[m] == t) {
      ++m;
      continue;
    }
    order.push_back(t);
    if (after && t == anchor) order.insert(order.end(), moving.begin(), moving.end());
  }
  commit(arranged(order));
}

lm::Status Document::appendTable(std::string_view header, std::string_view key, std::string_view raw) {
  // The header must read back as written: no comment, no outer blanks, one line.
  if (header.find('\n') != std::string_view::npos || cleanLine(header).size() != header.size() ||
      !parseHeader(header)) {
    return lm::Error::InvalidTableHeader;
  }
  std::string table;
  table.reserve(header.size() + key.size() + raw.size() + 5);
  table.append(header) += '\n';
  table.append(key).append(" = ").append(raw) += '\n';
  const std::string_view added[] = {table};
  commit(appended(added));
  return {};
}

lm::Status Document::setRaw(std::string_view section, std::string_view key, std::string_view raw) {
  const auto& idx = index();
  size_t found = kNone;
  for (size_t t = idx.tables.size(); t > 0; --t) {
    if (!idx.tables[t - 1].repeated && idx.tableName(text_, t - 1) == section) {
      found = t - 1;
      break;
    }
  }
  if (found == kNone) {
    std::string header;
    header.reserve(section.size() + 2);
    header.append("[").append(section).append("]");
    // A name with outer blanks or brackets would come back as another table (or a
    // repeated one), and every later call would append yet another.
    auto parsed = parseHeader(header);
    if (!parsed || parsed->repeated || parsed->name != section) return lm::Error::InvalidTableHeader;
    return appendTable(header, key, raw);
  }
  for (size_t i = idx.entriesEnd(found); i > idx.tables[found].first_entry; --i) {
    if (idx.key(text_, i - 1) == key) return setEntryRaw(i - 1, raw);
  }
  return addToTable(found, key, raw);
}

lm::Status Document::setRawAliases(std::string_view section, Names aliases, std::string_view key,
                                   std::string_view raw) {
  if (auto resolved = getRawAliases(section, aliases, key)) return setRaw(resolved->section, key, raw);
  const auto& idx = index();
  for (size_t t = idx.tables.size(); t > 0; --t) {
    const auto& rec = idx.tables[t - 1];
    if (!rec.repeated && contains(section, aliases, idx.tableName(text_, t - 1))) {
      std::string name(idx.tableName(text_, t - 1));  // the edit below replaces the text this views
      return setRaw(name, key, raw);
    }
  }
  return setRaw(section, key, raw);
}

lm::Status Document::moveTable(size_t wanted, size_t target, bool after) {
  if (wanted == 0 || target == 0 || wanted == target) return lm::Error::InvalidTableMove;
  const size_t count = tableCount();
  if (wanted >= count || target >= count) return lm::Error::TableNotFound;
  if ((wanted < target) != after) return lm::Error::InvalidTableMove;
  const std::vector<size_t> moving = itemTables(wanted), beside = itemTables(target);
  auto holds = [](const std::vector<size_t>& item, size_t t) { return std::binary_search(item.begin(), item.end(), t); };
  if (holds(moving, target) || holds(beside, wanted)) return lm::Error::InvalidTableMove;
  // After the target's item (its last table, which may stand further down), or in
  // front of the target's header.
  placeTables(moving, after ? beside.back() : target, after);
  return {};
}

std::vector<size_t> Document::itemTables(size_t wanted) const {
  const auto& idx = index();
  if (wanted >= idx.tables.size()) return {};
  std::vector<size_t> out;
  const size_t end = entryEnd(wanted);
  for (size_t t = wanted; t < end; ++t) out.push_back(t);
  if (wanted == 0 || !idx.tables[wanted].repeated) return out;
  const std::string_view name = idx.tableName(text_, wanted);
  for (size_t t = end; t < idx.tables.size(); ++t) {
    const std::string_view other = idx.tableName(text_, t);
    // The array's next item, or a next item of an array holding this one, ends it.
    if (other == name || (idx.tables[t].repeated && extendsName(name, other))) break;
    if (extendsName(other, name)) out.push_back(t);
  }
  return out;
}

Block Document::block(size_t first, size_t end) const {
  const size_t start = ownStart(first), stop = ownStart(end);
  Block b;
  b.text = std::string_view(text_).substr(start, stop - start);
  const size_t above = first == 0 ? 0 : blankTail(text_, ownStart(first - 1), start);
  b.above = std::string_view(text_).substr(above, start - above);
  b.first = first;
  b.end = end;
  b.last = end == tableCount();
  // The item that ends the block: its tables' items one after the other.
  size_t item = first;
  for (size_t t = first; t < end; t = entryEnd(t)) item = t;
  if (item != first) {
    const size_t item_start = ownStart(item), gap = blankTail(text_, ownStart(item - 1), item_start);
    // Nothing but blank lines above it: nothing tells how the text parts its tables.
    b.inner_gap = blankTail(text_, 0, item_start) == 0 ? std::string_view("\n")
                                                        : std::string_view(text_).substr(gap, item_start - gap);
  }
  return b;
}

std::string_view Document::ending() const {
  const size_t from = blankTail(text_, 0, text_.size());
  return std::string_view(text_).substr(from);
}

namespace {

// The stretches of a text that an edit must keep whole or take whole, in text order:
// the lines of each value written over several lines; for a value holding a line the
// line grammar reads as a header, the whole of the table it starts in up to the next
// header outside it, since every edit of those tables lands where TOML reads another
// table than the line grammar does.
std::vector<std::pair<size_t, size_t>> valueUnits(const detail::Index& idx, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  auto tableAt = [&](size_t at) {  // the first table starting after `at`
    return std::upper_bound(idx.tables.begin() + 1, idx.tables.end(), at,
                            [](size_t a, const detail::TableRec& t) { return a < t.start; });
  };
  for (const auto& v : idx.continued) {
    std::pair<size_t, size_t> unit{v.from, v.to};
    auto next = tableAt(v.from == 0 ? 0 : v.from - 1);
    if (next != idx.tables.end() && next->start <= v.to) {
      // The table the value starts in (the root table at 0) up to the next real header.
      unit.first = std::prev(next) == idx.tables.begin() ? 0 : std::prev(next)->start;
      auto after = tableAt(v.to);
      // Less the blank lines and the line feed that end it: a table added after it
      // leaves it as it was.
      unit.second = blankTail(text, v.to, after == idx.tables.end() ? text.size() : after->start);
      if (unit.second > v.to && text[unit.second - 1] == '\n') --unit.second;
    }
    if (!out.empty() && unit.first <= out.back().second) {
      out.back().second = std::max(out.back().second, unit.second);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

}  // namespace

bool Document::keepsValuesOf(const Document& before) const {
  const detail::Index& was = before.index();
  const detail::Index& now = index();
  if (was.ends_open) return true;
  if (now.ends_open) return false;
  const auto was_units = valueUnits(was, before.text_), now_units = valueUnits(now, text_);
  auto unit = [](std::string_view text, std::pair<size_t, size_t> u) { return text.substr(u.first, u.second - u.first); };
  // Every unit of this text is one of before's, byte for byte.
  std::unordered_map<std::string_view, size_t> units;
  for (const auto& u : was_units) ++units[unit(before.text_, u)];
  for (const auto& u : now_units) {
    auto it = units.find(unit(text_, u));
    if (it == units.end() || it->second == 0) return false;
    --it->second;
  }
  // A unit that went must have gone whole: the lines of it that read as headers or
  // assignments may not stand elsewhere more often than they stood outside units.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> lines;  // {before, now}
  auto structural = [](std::string_view line) {
    const std::string_view clean = cleanLine(line);
    return !clean.empty() && (parseHeader(clean) || assignment(clean));
  };
  for (const auto& u : was_units) {
    const std::string_view gone = unit(before.text_, u);
    auto it = units.find(gone);
    if (it->second == 0) continue;
    --it->second;
    for (size_t at = 0; at < gone.size();) {
      const size_t end = std::min(gone.find('\n', at), gone.size());
      if (structural(gone.substr(at, end - at))) lines.try_emplace(gone.substr(at, end - at));
      at = end + 1;
    }
  }
  if (lines.empty()) return true;
  auto count = [&](std::string_view text, const std::vector<std::pair<size_t, size_t>>& inside, bool later) {
    size_t k = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      while (k < inside.size() && inside[k].second <= at) ++k;
      if (k == inside.size() || at < inside[k].first) {
        auto it = lines.find(text.substr(at, end - at));
        if (it != lines.end()) ++(later ? it->second.second : it->second.first);
      }
      at = end + 1;
    }
  };
  count(before.text_, was_units, false);
  count(text_, now_units, true);
  for (const auto& [line, seen] : lines) {
    if (seen.second > seen.first) return false;
  }
  return true;
}

namespace {

// A value written over several lines whose further lines the line grammar reads as
// entries or headers, known by the name of the table holding the line it opens on and
// its lines from that line's first byte: a name an edit elsewhere in the text, or the
// lifting of its table out of the text, leaves as it is.
struct HeldValue {
  std::string name;
  std::vector<size_t> held;  // where each held line starts, counted from the value's first byte
  size_t start = 0;          // where the line the value opens on starts
  bool open = false;         // a string left open to the end of the text
};

// The first byte of the line a value opens on, and its name.
std::string heldName(const detail::Index& idx, std::string_view text, const detail::ValueLines& v, size_t& start) {
  // `from` follows the line feed that ends the line the value opens on.
  const size_t feed = v.from >= 2 ? text.rfind('\n', v.from - 2) : std::string_view::npos;
  start = feed == std::string_view::npos ? 0 : feed + 1;
  auto next = std::upper_bound(idx.tables.begin() + 1, idx.tables.end(), start,
                               [](size_t at, const detail::TableRec& t) { return at < t.start; });
  const size_t table = static_cast<size_t>(next - idx.tables.begin()) - 1;
  std::string name(idx.tableName(text, table));
  name += '\n';
  name.append(text.substr(start, v.to - start));
  return name;
}

std::string heldLine(const std::string& value, size_t at) {
  std::string out = value;
  out += '\0';
  out += std::to_string(at);
  return out;
}

std::vector<HeldValue> heldValues(const detail::Index& idx, std::string_view text) {
  std::vector<HeldValue> out;
  for (const detail::ValueLines& v : idx.continued) {
    std::vector<size_t> lines;
    auto entry = std::lower_bound(idx.entries.begin(), idx.entries.end(), v.from,
                                  [](const detail::EntryRec& e, size_t at) { return e.line_start < at; });
    for (; entry != idx.entries.end() && entry->line_start <= v.to; ++entry) lines.push_back(entry->line_start);
    auto table = std::lower_bound(idx.tables.begin() + 1, idx.tables.end(), v.from,
                                  [](const detail::TableRec& t, size_t at) { return t.start < at; });
    for (; table != idx.tables.end() && table->start <= v.to; ++table) lines.push_back(table->start);
    if (lines.empty()) continue;
    HeldValue held;
    size_t start = 0;
    held.name = heldName(idx, text, v, start);
    for (size_t& at : lines) at -= start;
    held.held = std::move(lines);
    held.start = start;
    held.open = idx.ends_open && &v == &idx.continued.back();
    out.push_back(std::move(held));
  }
  return out;
}

}  // namespace

bool Document::keepsEntriesHeldBy(const Document& before, const NamedRemovals& named) const {
  // A string left open runs to the end for the editors too: the entries read after it
  // go with it as with any other value.
  const detail::Index& was = before.index();
  const std::vector<HeldValue> values = heldValues(was, before.text_);
  if (values.empty()) return true;
  std::unordered_map<std::string, size_t> here;
  for (HeldValue& v : heldValues(index(), text_)) ++here[std::move(v.name)];
  std::unordered_map<std::string, size_t> left = named.held_;
  for (const HeldValue& v : values) {
    auto kept = here.find(v.name);
    if (kept != here.end() && kept->second > 0) {
      --kept->second;
      continue;
    }
    // What is added after a string left open runs into it; its lines are all still
    // there when the text from its line on stands whole.
    if (v.open && text_.find(std::string_view(before.text_).substr(v.start)) != std::string::npos) continue;
    for (size_t at : v.held) {
      auto n = left.find(heldLine(v.name, at));
      if (n == left.end() || n->second == 0) return false;
      --n->second;
    }
  }
  return true;
}

void NamedRemovals::note(const Document& document, size_t first, size_t end) {
  const detail::Index& idx = document.index();
  if (idx.continued.empty()) return;
  const std::string_view text = document.text_;
  end = std::min(end, idx.entries.size());
  // The entries of one value follow one another: its name is made once for them.
  const detail::ValueLines* named = nullptr;
  std::string name;
  size_t start = 0;
  for (size_t e = first; e < end; ++e) {
    const size_t line = idx.entries[e].line_start;
    const detail::ValueLines* v = idx.continuing(line);
    if (v == nullptr || line < v->from) continue;
    if (v != named) {
      name = heldName(idx, text, *v, start);
      named = v;
    }
    ++held_[heldLine(name, line - start)];
  }
}

void NamedRemovals::noteTables(const Document& document, std::span<const size_t> tables) {
  const detail::Index& idx = document.index();
  for (size_t t : tables) {
    const auto [first, end] = document.tableEntries(t);
    note(document, first, end);
    // A header the line grammar reads inside a value goes with its table as well.
    if (t == 0 || t >= idx.tables.size()) continue;
    const size_t line = idx.tables[t].start;
    const detail::ValueLines* v = idx.continuing(line);
    if (v == nullptr || line < v->from) continue;
    size_t start = 0;
    const std::string name = heldName(idx, document.text_, *v, start);
    ++held_[heldLine(name, line - start)];
  }
}

std::string Document::arranged(std::span<const size_t> order, std::span<const std::string_view> added) const {
  std::vector<Block> blocks;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && order[j] == order[j - 1] + 1) ++j;
    blocks.push_back(block(order[i], order[j - 1] + 1));
    i = j;
  }
  for (std::string_view table : added) {
    Block b;
    b.text = table;
    blocks.push_back(b);
  }
  return joinBlocks(blocks, ending());
}

std::string Document::appended(std::span<const std::string_view> added) const {
  std::vector<size_t> order(tableCount());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  return arranged(order, added);
}

std::string joinBlocks(std::span<const Block> blocks, std::string_view ending) {
  size_t size = ending.size() + 2 * blocks.size();
  for (const Block& b : blocks) size += b.text.size() + 1;
  std::string out;
  out.reserve(size);
  auto lines = [](std::string_view blank) { return std::count(blank.begin(), blank.end(), '\n'); };
  auto tailOf = [](std::string_view text) { return text.substr(blankTail(text, 0, text.size())); };
  // How the last new block was parted from what stood before it: the blocks added
  // after it follow the same way.
  std::string_view added_gap = "\n";
  size_t last_old = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].first != kNewBlock) last_old = i;
  }
  // The blank lines put above the current block; a blank line where nothing stands
  // above it, as the measure of a table added after it.
  std::string_view above_x = "\n";
  bool content = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& x = blocks[i];
    const std::string_view tail = tailOf(x.text);
    const std::string_view body = x.text.substr(0, x.text.size() - tail.size());
    content = content || !body.empty();
    if (i + 1 == blocks.size()) {
      out.append(body);
      if (!ending.empty() && !out.empty() && out.back() != '\n') out += '\n';
      out.append(ending);
      break;
    }
    // A text of blank lines alone keeps them at its top, not at its end as well.
    if (i == 0 && body.empty() && x.last) ending = {};
    const Block& y = blocks[i + 1];
    const bool x_new = x.first == kNewBlock, y_new = y.first == kNewBlock;
    if (!x_new && !y_new && y.first == x.end) {
      out.append(x.text);
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (content) above_x = tail;
      continue;
    }
    std::string_view gap;
    if (!x_new && !y_new && x.first == y.end) {
      gap = tailOf(y.text);  // swapped neighbours: what parted them still does
    } else if (i == 0 && body.empty()) {
      gap = tail;  // the blank lines at the top of the text stay at the top
    } else if (x_new && y_new) {
      gap = added_gap;
    } else if (y_new) {
      // A table that ended the text was parted from nothing below it, and one that ends
      // the old tables now may have been parted from one that goes: the new one is
      // parted as that table's item is from the one above it.
      gap = x.last || i >= last_old ? x.inner_gap.value_or(above_x) : tail;
    } else if (x_new) {
      gap = y.above;
    } else {
      gap = lines(y.above) > lines(tail) ? y.above : tail;
    }
    out.append(body);
    if (!body.empty() && out.back() != '\n') out += '\n';
    if (gap.empty() && endsWithComment(body)) gap = "\n";
    if (y_new && !x_new && content) added_gap = gap;
    out.append(gap);
    if (!gap.empty() && gap.back() != '\n') out += '\n';
    if (content) above_x = gap;
  }
  return out;
}

}  // namespace ConfigDocument
