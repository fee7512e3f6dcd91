#pragma once
// A plain re-reading of the document line grammar, one line at a time, with no index:
// the oracle the indexed document is compared against, by the unit tests and by the
// fuzzer alike. Header-only so the clang fuzz targets and the g++ test binary share it
// without either linking the other's support code.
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
};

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
  for (auto line : splitLines(text)) {
    const std::string_view raw = text.substr(line.start, line.end - line.start);
    auto clean = ConfigDocument::cleanLine(raw);
    const size_t first = raw.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
      if (!blanks) blanks = line.start;
      comments.reset();
      continue;
    }
    if (raw[first] == '#') {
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
      ref.own_starts.push_back(comments.value_or(line.start));
    } else if (auto a = ConfigDocument::assignment(clean)) {
      ref.entries.push_back({ref.entries.size(), ref.tables.size() - 1, std::string(a->key),
                             std::string(a->value)});
      ref.entry_lines.push_back(line);
      ref.entry_starts.push_back(comments.value_or(line.start));
    }
    comments.reset();
  }
  ref.own_starts.push_back(text.size());
  ref.add_points.push_back(text.size());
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
  return ref;
}

}  // namespace lmtest::document_reference
