#pragma once
// A plain re-reading of the document line grammar, one line at a time, with no index:
// the oracle the indexed document is compared against, by the unit tests and by the
// fuzzer alike. Header-only so the clang fuzz targets and the g++ test binary share it
// without either linking the other's support code.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config_document.h"

namespace lmtest::document_reference {

struct Line {
  size_t start, end;  // end is the line feed or the text length
};

struct Reference {
  std::vector<ConfigDocument::Document::Table> tables;
  std::vector<ConfigDocument::Document::Entry> entries;
  std::vector<Line> entry_lines;
  // Where each entry's own text starts: its line, or the comment lines right above it.
  std::vector<size_t> entry_starts;
  std::vector<size_t> table_starts;  // [0] is 0 for the root table
  // Where each table's own text starts (its header, or the comment lines right above
  // it, which belong to it); one more item, the text length, closes the last.
  std::vector<size_t> own_starts;
  // Per table, the number after the last table of its entry (a repeated table's item
  // holds the headers after it that extend its name).
  std::vector<size_t> entry_ends;
  // Per table, where a key added to it goes: before the blank lines that part it from
  // the comment lines introducing the next table, else at the next header.
  std::vector<size_t> add_points;
  // Per table, every table of its item: for a repeated table also the tables further
  // down that extend its name, up to the array's next item (or an outer array's).
  std::vector<std::vector<size_t>> item_tables;
  // Per entry, the end of its last line (line feed excluded) and where its value ends:
  // on its own line, or on the line closing a value written over several lines.
  std::vector<size_t> entry_ends_at;
  std::vector<size_t> value_ends;
  // Per entry, whether its line goes on a multi-line string (the grammar reads such a
  // line alone; TOML reads it as part of a value).
  std::vector<bool> entry_continues;
  // Some header line goes on a multi-line string: TOML's tables are then not the line
  // grammar's, and moving or deleting those cuts the string wherever it goes.
  bool headers_in_values = false;
};

// Per line, as TOML reads strings: whether the line goes on a multi-line string begun
// above it, and where a value ending on it ends (before its comment and blanks). A
// byte-at-a-time reading with no shortcuts.
struct StringReading {
  std::vector<bool> continues;
  std::vector<size_t> value_end;
};

inline StringReading readStrings(std::string_view text, const std::vector<Line>& lines) {
  enum State { plain, comment, basic, literal, multi_basic, multi_literal };
  State state = plain;
  std::vector<bool> inside_at(text.size() + 1, false);
  std::vector<size_t> hash_at(text.size() + 1, std::string_view::npos);  // by line start
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0 || text[i - 1] == '\n') {
      line_start = i;
      inside_at[i] = state == multi_basic || state == multi_literal;
    }
    const char c = text[i];
    auto triple = [&](char q) { return i + 2 < text.size() && text[i] == q && text[i + 1] == q && text[i + 2] == q; };
    auto close = [&](char q) {
      size_t end = i + 3;
      while (end < text.size() && end - i < 5 && text[end] == q) ++end;
      i = end - 1;
      state = plain;
    };
    switch (state) {
      case plain:
        if (c == '#') {
          state = comment;
          hash_at[line_start] = i;
        } else if (c == '"' || c == '\'') {
          if (triple(c)) {
            state = c == '"' ? multi_basic : multi_literal;
            i += 2;
          } else {
            state = c == '"' ? basic : literal;
          }
        }
        break;
      case comment:
        if (c == '\n') state = plain;
        break;
      case basic:
        if (c == '\n' || c == '"') {
          state = plain;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        }
        break;
      case literal:
        if (c == '\n' || c == '\'') state = plain;
        break;
      case multi_basic:
        if (c == '\\') {
          ++i;
        } else if (triple('"')) {
          close('"');
        }
        break;
      case multi_literal:
        if (triple('\'')) close('\'');
        break;
    }
  }
  StringReading out;
  for (const Line& line : lines) {
    out.continues.push_back(inside_at[line.start]);
    size_t end = std::min(hash_at[line.start], line.end);
    while (end > line.start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    out.value_end.push_back(end);
  }
  return out;
}

inline std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back({pos, end});
    pos = end + 1;
  }
  return lines;
}

inline Reference reference(std::string_view text) {
  Reference ref;
  ref.tables.push_back({0, "", false});
  ref.table_starts.push_back(0);
  ref.own_starts.push_back(0);
  std::optional<size_t> comments;  // start of the comment lines just read
  std::optional<size_t> blanks;    // start of the blank lines just read
  std::optional<size_t> blanks_above_comments;
  const auto all_lines = splitLines(text);
  const StringReading strings = readStrings(text, all_lines);
  // The line number of each entry, for its value's further lines below.
  std::vector<size_t> entry_line_numbers;
  for (size_t l = 0; l < all_lines.size(); ++l) {
    const Line line = all_lines[l];
    const std::string_view raw = text.substr(line.start, line.end - line.start);
    auto clean = ConfigDocument::cleanLine(raw);
    const size_t first = strings.continues[l] ? 0 : raw.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
      if (!blanks) blanks = line.start;
      comments.reset();
      continue;
    }
    if (!strings.continues[l] && raw[first] == '#') {
      if (!comments) {
        comments = line.start;
        blanks_above_comments = blanks;
      }
      blanks.reset();
      continue;
    }
    blanks.reset();
    if (auto h = ConfigDocument::parseHeader(clean)) {
      ref.add_points.push_back(comments ? blanks_above_comments.value_or(*comments) : line.start);
      ref.tables.push_back({ref.tables.size(), std::string(h->name), h->repeated});
      ref.table_starts.push_back(line.start);
      ref.headers_in_values = ref.headers_in_values || strings.continues[l];
      ref.own_starts.push_back(comments.value_or(line.start));
    } else if (auto a = ConfigDocument::assignment(clean)) {
      ref.entries.push_back({ref.entries.size(), ref.tables.size() - 1, std::string(a->key),
                             std::string(a->value)});
      ref.entry_lines.push_back(line);
      ref.entry_starts.push_back(comments.value_or(line.start));
      entry_line_numbers.push_back(l);
      ref.entry_continues.push_back(strings.continues[l]);
    }
    comments.reset();
  }
  ref.own_starts.push_back(text.size());
  ref.add_points.push_back(text.size());
  // A new key goes right after its table's last line that is neither blank nor a
  // comment (the header at least); in a root table of comments and blank lines alone,
  // at the point found above, moved up over any comment lines directly above it.
  auto isBlankOrComment = [&](size_t l) {
    const Line line = all_lines[l];
    const std::string_view raw = text.substr(line.start, line.end - line.start);
    const size_t first = raw.find_first_not_of(" \t\r");
    return !strings.continues[l] && (first == std::string_view::npos || raw[first] == '#');
  };
  auto isComment = [&](size_t l) {
    const Line line = all_lines[l];
    const std::string_view raw = text.substr(line.start, line.end - line.start);
    const size_t first = raw.find_first_not_of(" \t\r");
    return !strings.continues[l] && first != std::string_view::npos && raw[first] == '#';
  };
  // The comment lines directly above line l, moved over upwards.
  auto aboveComments = [&](size_t l) {
    while (l > 0 && isComment(l - 1)) --l;
    return l;
  };
  // The last line of the stretch of continuing lines holding line l.
  auto lastContinuing = [&](size_t l) {
    while (l + 1 < all_lines.size() && strings.continues[l + 1]) ++l;
    return l;
  };
  auto after = [&](size_t l) { return all_lines[l].end < text.size() ? all_lines[l].end + 1 : text.size(); };
  size_t next_line = 0;
  for (size_t t = 0; t + 1 < ref.own_starts.size(); ++t) {
    const size_t stop = ref.own_starts[t + 1];
    std::optional<size_t> content;  // the table's last line that is neither blank nor a comment
    while (next_line < all_lines.size() && all_lines[next_line].start < stop) {
      const size_t l = next_line++;
      if (all_lines[l].start >= ref.table_starts[t] && !isBlankOrComment(l)) content = l;
    }
    size_t& point = ref.add_points[t];
    if (content) {
      point = after(*content);
      const bool opens = *content + 1 < all_lines.size() && strings.continues[*content + 1];
      if (strings.continues[*content] || opens) {
        // A value that runs on past the table gets the key above the line it starts on.
        const size_t last = lastContinuing(*content + (opens ? 1 : 0));
        size_t opener = *content;
        while (strings.continues[opener]) --opener;
        if (all_lines[last].end >= stop && stop < text.size() &&
            (all_lines[opener].start > ref.table_starts[t] || t == 0)) {
          point = all_lines[aboveComments(opener)].start;
        }
      }
      continue;
    }
    for (size_t i = all_lines.size(); i > 0; --i) {
      const Line line = all_lines[i - 1];
      if (line.start >= point) continue;
      if (!(line.end == point || line.end + 1 == point) || !isComment(i - 1)) break;
      point = line.start;
    }
  }
  // An entry's value goes on over the lines continuing after its own, unless a header
  // stands among them.
  for (size_t e = 0; e < ref.entries.size(); ++e) {
    const size_t l = entry_line_numbers[e];
    size_t last = l;
    if (!strings.continues[l] && l + 1 < all_lines.size() && strings.continues[l + 1]) {
      last = lastContinuing(l + 1);
      const size_t next = ref.entries[e].table_index + 1;
      if (next < ref.table_starts.size() && ref.table_starts[next] <= all_lines[last].end) last = l;
    }
    ref.entry_ends_at.push_back(all_lines[last].end);
    ref.value_ends.push_back(last == l ? std::string::npos : strings.value_end[last]);
  }
  for (size_t t = 0; t < ref.tables.size(); ++t) {
    size_t end = t + 1;
    if (t > 0 && ref.tables[t].repeated) {
      const std::string& name = ref.tables[t].name;
      while (end < ref.tables.size()) {
        const std::string& sub = ref.tables[end].name;
        if (sub.size() <= name.size() || sub.compare(0, name.size(), name) != 0) break;
        const size_t dot = sub.find_first_not_of(" \t", name.size());
        if (dot == std::string::npos || sub[dot] != '.') break;
        ++end;
      }
    }
    ref.entry_ends.push_back(end);
  }
  auto extends = [](const std::string& sub, const std::string& name) {
    if (sub.size() <= name.size() || sub.compare(0, name.size(), name) != 0) return false;
    const size_t dot = sub.find_first_not_of(" \t", name.size());
    return dot != std::string::npos && sub[dot] == '.';
  };
  for (size_t t = 0; t < ref.tables.size(); ++t) {
    std::vector<size_t> item;
    for (size_t u = t; u < ref.entry_ends[t]; ++u) item.push_back(u);
    if (t > 0 && ref.tables[t].repeated) {
      const std::string& name = ref.tables[t].name;
      for (size_t u = ref.entry_ends[t]; u < ref.tables.size(); ++u) {
        const auto& other = ref.tables[u];
        if (other.name == name || (other.repeated && extends(name, other.name))) break;
        if (extends(other.name, name)) item.push_back(u);
      }
    }
    ref.item_tables.push_back(std::move(item));
  }
  return ref;
}

// The entries after entry e got a new value (or went, with no value): the entries the
// line grammar read on its value's further lines go with them.
inline std::vector<ConfigDocument::Document::Entry> entriesAfterEdit(const Reference& ref, size_t e,
                                                                     std::optional<std::string> value) {
  std::vector<ConfigDocument::Document::Entry> out;
  for (size_t i = 0; i < ref.entries.size(); ++i) {
    const size_t start = ref.entry_lines[i].start;
    if (start > ref.entry_lines[e].end && start <= ref.entry_ends_at[e]) continue;
    if (i == e && !value) continue;
    out.push_back(ref.entries[i]);
    if (i == e) out.back().value = *value;
    out.back().index = out.size() - 1;
  }
  return out;
}

// The old tables that make up the text after deleting table t's item.
inline std::vector<size_t> orderAfterDelete(const Reference& ref, size_t t) {
  std::vector<size_t> order;
  const auto& item = ref.item_tables[t];
  for (size_t u = 0; u < ref.tables.size(); ++u) {
    if (std::find(item.begin(), item.end(), u) == item.end()) order.push_back(u);
  }
  return order;
}

// The old tables that make up the text after moving table wanted's item next to
// target's, or none when the move must be refused.
inline std::optional<std::vector<size_t>> orderAfterMove(const Reference& ref, size_t wanted, size_t target,
                                                         bool after) {
  const size_t tables = ref.tables.size();
  if (wanted == 0 || target == 0 || wanted == target || wanted >= tables || target >= tables) return std::nullopt;
  if ((wanted < target) != after) return std::nullopt;
  const auto& moving = ref.item_tables[wanted];
  const auto& beside = ref.item_tables[target];
  auto holds = [](const std::vector<size_t>& item, size_t t) { return std::find(item.begin(), item.end(), t) != item.end(); };
  if (holds(moving, target) || holds(beside, wanted)) return std::nullopt;
  const size_t anchor = after ? beside.back() : target;
  std::vector<size_t> order;
  for (size_t u = 0; u < tables; ++u) {
    if (!after && u == anchor) order.insert(order.end(), moving.begin(), moving.end());
    if (holds(moving, u)) continue;
    order.push_back(u);
    if (after && u == anchor) order.insert(order.end(), moving.begin(), moving.end());
  }
  return order;
}

// The blank lines that end text[from, to), found line by line.
inline size_t blankRunStart(std::string_view text, size_t from, size_t to) {
  size_t at = to;
  while (at > from) {
    const size_t content_end = text[at - 1] == '\n' ? at - 1 : at;
    const size_t nl = content_end > from ? text.rfind('\n', content_end - 1) : std::string_view::npos;
    const size_t line = nl == std::string_view::npos || nl < from ? from : nl + 1;
    if (text.substr(line, content_end - line).find_first_not_of(" \t\r") != std::string_view::npos) break;
    at = line;
  }
  return at;
}

// Each table's own text (its leading comments, header and lines, without the blank
// lines that end it) and the blank lines that follow it.
struct Stretches {
  std::vector<std::string> own;
  std::vector<std::string> blank_after;
  std::string ending;
};

inline Stretches stretches(std::string_view text) {
  const Reference ref = reference(text);
  Stretches out;
  for (size_t t = 0; t < ref.tables.size(); ++t) {
    const size_t start = ref.own_starts[t], stop = ref.own_starts[t + 1];
    const size_t blank = blankRunStart(text, start, stop);
    out.own.emplace_back(text.substr(start, blank - start));
    out.blank_after.emplace_back(text.substr(blank, stop - blank));
  }
  out.ending = text.substr(blankRunStart(text, 0, text.size()));
  return out;
}

// What must hold after whole tables were deleted or moved, `order` naming the old
// tables that make up the new text, in its order: every table keeps its own text (its
// leading comments included) byte for byte, a last line gaining only a line feed when
// something comes to follow it; so no comment comes to stand above another header.
// Tables that a blank line parted stay parted, and the text ends as it did. Empty when
// all holds, else what does not.
inline std::string layoutProblem(std::string_view before, std::string_view after, const std::vector<size_t>& order) {
  const Stretches old = stretches(before), now = stretches(after);
  if (now.own.size() != order.size()) return "table count";
  // The runs of tables that kept their order, as [first, end) of old numbers.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < order.size(); ++i) {
    std::string want = old.own[order[i]];
    const bool last = i + 1 == order.size();
    if (!last && !want.empty() && want.back() != '\n' && old.blank_after[order[i]].empty()) want += '\n';
    const bool empty_root = i == 0 && order[0] == 0 && old.own[0].empty();
    if (now.own[i] != want && !empty_root) return "own text of table " + std::to_string(order[i]) + ": " + now.own[i];
    if (!runs.empty() && runs.back().second == order[i]) {
      ++runs.back().second;
    } else {
      runs.push_back({order[i], order[i] + 1});
    }
  }
  size_t at = 0;
  for (size_t r = 0; r + 1 < runs.size(); ++r) {
    at += runs[r].second - runs[r].first;
    const auto x = runs[r], y = runs[r + 1];
    if (x.first == 0 && old.own[0].empty()) continue;
    const bool parted = x.first == y.second ? !old.blank_after[y.second - 1].empty()
                                            : !old.blank_after[x.second - 1].empty() || !old.blank_after[y.first - 1].empty();
    if (parted && now.blank_after[at - 1].empty()) {
      return "tables " + std::to_string(x.second - 1) + " and " + std::to_string(y.first) + " glued";
    }
  }
  if (now.ending != old.ending && order.size() > 1) return "ending";
  return {};
}

}  // namespace lmtest::document_reference
