#include "collections/table_edits.h"

#include <iterator>

namespace collections {

lm::Result<TableEdits::Edited*> TableEdits::take(size_t index) {
  auto it = tables_.find(index);
  if (it != tables_.end()) return &it->second;
  if (index == 0) return lm::Error::TableNotFound;
  if (gone_apart_.contains(index)) return lm::Error::InvalidArgument;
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
  // A last value that runs into a header the line grammar reads inside it takes the
  // table's new keys above it: the text up to there lacks the entries from that value
  // on, and an edit of them would be lost while reported done.
  const auto [first, end] = document_.tableEntries(entry_end - 1);
  if (end > first && document_.entryLines(end - 1).line >= add_point) return lm::Error::ConflictingEdits;
  // With the blank lines and comments that end it, and the lines that open the next
  // table: a key removed from its end is parted from what follows as in the whole text.
  const size_t next_end = document_.headerEnd(entry_end);
  std::string text = document_.source().substr(bounds->start, next_end - bounds->start);
  it = tables_.emplace(index, Edited{ConfigDocument::Document(std::move(text)), entry_end, false,
                                     next_end - bounds->end})
           .first;
  return &it->second;
}

lm::Result<ConfigDocument::Document*> TableEdits::table(size_t index) {
  return &LM_TRY(take(index))->text;
}

lm::Status TableEdits::remove(size_t index) {
  Edited* edited = LM_TRY(take(index));
  const std::vector<size_t> item = document_.itemTables(index);
  for (size_t t : item) {
    if (t >= edited->entry_end && tables_.contains(t)) return lm::Error::InvalidArgument;
  }
  edited->removed = true;
  for (size_t t : item) {
    if (t >= edited->entry_end) gone_apart_.insert(t);
  }
  return {};
}

void TableEdits::append(std::string table_text) { appended_.push_back(std::move(table_text)); }

std::string TableEdits::render() const {
  const size_t count = document_.tableCount();
  // Runs of untouched tables keep their text; an edited entry is its new text.
  std::vector<ConfigDocument::Block> blocks;
  size_t run = 0;
  auto closeRun = [&](size_t end) {
    if (end > run) blocks.push_back(document_.block(run, end));
  };
  auto edited = tables_.begin();
  auto apart = gone_apart_.begin();
  for (size_t t = 0; t < count;) {
    if (edited != tables_.end() && edited->first == t) {
      closeRun(t);
      const Edited& e = edited->second;
      if (!e.removed) {
        ConfigDocument::Block b = document_.block(t, e.entry_end);
        b.text = e.text.source();
        b.text.remove_suffix(e.next_lines);
        blocks.push_back(b);
      }
      t = run = e.entry_end;
      ++edited;
    } else if (apart != gone_apart_.end() && *apart == t) {
      closeRun(t);
      t = run = t + 1;
      ++apart;
    } else {
      ++t;
    }
  }
  closeRun(count);
  for (const auto& table : appended_) {
    ConfigDocument::Block added;
    added.text = table;
    blocks.push_back(added);
  }
  return ConfigDocument::joinBlocks(blocks, document_.ending());
}

}  // namespace collections
