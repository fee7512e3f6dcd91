#include "collections/table_edits.h"

namespace collections {

lm::Result<ConfigDocument::Document*> TableEdits::table(size_t index) {
  auto it = tables_.find(index);
  if (it == tables_.end()) {
    if (index == 0) return lm::Error::TableNotFound;
    auto text = document_.tableSource(index);
    if (!text) return lm::Error::TableNotFound;
    it = tables_.emplace(index, Edited{ConfigDocument::Document(std::move(*text)), false}).first;
  }
  return &it->second.text;
}

void TableEdits::remove(size_t index) {
  if (index == 0) return;
  tables_[index].removed = true;
}

void TableEdits::append(std::string table_text) { appended_.push_back(std::move(table_text)); }

std::string TableEdits::render() const {
  const std::string& text = document_.source();
  std::string out;
  out.reserve(text.size() + 64);
  size_t copied = 0;
  for (const auto& [index, edited] : tables_) {
    auto bounds = document_.tableBounds(index);
    if (!bounds) continue;
    out.append(text, copied, bounds->start - copied);
    if (!edited.removed) out.append(edited.text.source());
    copied = bounds->end;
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
