#include "collections/table_edits.h"

#include <iterator>

namespace collections {

lm::Result<TableEdits::Edited*> TableEdits::take(size_t index) {
  auto it = tables_.find(index);
  if (it != tables_.end()) return &it->second;
  if (index == 0) return lm::Error::TableNotFound;
  auto bounds = document_.entryBounds(index);
  if (!bounds) return lm::Error::TableNotFound;
  const size_t entry_end = document_.entryEnd(index);
  // Entries never overlap unless one holds the other: the neighbours tell.
  auto next = tables_.lower_bound(index);
  if (next != tables_.end() && next->first < entry_end) return lm::Error::InvalidArgument;
  if (next != tables_.begin() && std::prev(next)->second.entry_end > index) return lm::Error::InvalidArgument;
  // Up to where a key added to the entry's last table goes: the blank lines after it
  // that part it from the comments introducing the next table stay in place.
  const size_t add_point = document_.addPoint(entry_end - 1);
  std::string text = document_.source().substr(bounds->start, add_point - bounds->start);
  it = tables_.emplace(index, Edited{ConfigDocument::Document(std::move(text)), entry_end, false}).first;
  return &it->second;
}

lm::Result<ConfigDocument::Document*> TableEdits::table(size_t index) {
  return &LM_TRY(take(index))->text;
}

lm::Status TableEdits::remove(size_t index) {
  LM_TRY(take(index))->removed = true;
  return {};
}

void TableEdits::append(std::string table_text) { appended_.push_back(std::move(table_text)); }

std::string TableEdits::render() const {
  const std::string& text = document_.source();
  std::string out;
  out.reserve(text.size() + 64);
  size_t copied = 0;
  for (const auto& [index, edited] : tables_) {
    auto bounds = document_.entryBounds(index);
    if (!bounds) continue;
    out.append(text, copied, bounds->start - copied);
    if (edited.removed) {
      copied = bounds->end;
    } else {
      out.append(edited.text.source());
      copied = document_.addPoint(edited.entry_end - 1);
    }
  }
  out.append(text, copied, std::string::npos);
  for (const auto& table : appended_) {
    if (!out.empty()) {
      if (out.back() != '\n') out += '\n';
      out += '\n';
    }
    out.append(table);
  }
  return out;
}

}  // namespace collections
