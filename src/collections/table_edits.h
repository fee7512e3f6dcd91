#pragma once
// Many edits of one large document, each confined to one table, made in one pass.
//
// A request may carry thousands of collection changes for a file of nearly a mebibyte;
// each document edit copies and re-indexes the whole text, so applying them one by one
// costs the file's size for every change. Here each touched table is lifted out as a
// document of its own (its header line is that document's table 1), edited there at
// the cost of its own size, and the whole text is put together once. The line grammar
// reads every line alone, so a table edited apart reads back exactly as it would have
// been edited in place; text appended after the last table joins the same way.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/config_document.h"

namespace collections {

class TableEdits {
 public:
  // The document must not change while this object is used.
  explicit TableEdits(const ConfigDocument::Document& document) : document_(document) {}

  // The entry of table `index` (not the root table: Document::entryBounds, so its
  // leading comments and, for a repeated table, the tables extending its item, with the
  // blank lines and comments that end its last table) as a document of its own, its
  // header being table 1 and its first entry entry 0; later calls return the same,
  // edited, one. The lines that open the next table (its leading comments and header)
  // follow it there, not to be edited: a key added goes where it would go in the whole
  // text (Document::addPoint), and one removed leaves the text parted as there. TableNotFound; InvalidArgument for a table
  // inside an entry already taken out, or one whose entry holds such a table.
  lm::Result<ConfigDocument::Document*> table(size_t index);
  // The item of table `index` goes away as Document::deleteTable takes it: the entry
  // table() would have taken out and the tables of the item standing further down.
  // TableNotFound, InvalidArgument as there and for an item holding a table taken out.
  lm::Status remove(size_t index);
  // Appends a table the way Document::appendTable (and setRaw on a new name) would,
  // laid out as every added table. `table_text` is the table's whole text, header line
  // first, ending with a line feed.
  void append(std::string table_text);

  bool empty() const { return tables_.empty() && appended_.empty(); }
  // The whole text with every edit, laid out as Document::deleteTable lays it out.
  std::string render() const;

 private:
  struct Edited {
    ConfigDocument::Document text;
    size_t entry_end = 0;  // the number after the entry's last table
    bool removed = false;
    size_t next_lines = 0;  // the bytes at the end of text that open the next table
  };
  lm::Result<Edited*> take(size_t index);
  const ConfigDocument::Document& document_;
  std::map<size_t, Edited> tables_;
  std::set<size_t> gone_apart_;  // tables of removed items that stood apart from them
  std::vector<std::string> appended_;
};

}  // namespace collections
