#pragma once
// Catalog field writes to one document, many at a time, in one pass over its text.
//
// A request may carry thousands of field changes for a file of nearly a mebibyte;
// writing them one by one with setFieldRaw would copy and re-index the whole text for
// each of them. FieldEdits finds entries and tables through the document's own index,
// follows in a small model where each write lands exactly as setFieldRaw would put it
// (the same table, the same entry, the same added lines and tables), and renders the
// new text once, with an index that is the old one with only the lines written read
// again. The result is byte for byte what the same writes made one after another with
// setFieldRaw give.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "store/config_document.h"
#include "store/schema.h"

namespace operations {

class FieldEdits {
 public:
  // `document` must stay unchanged and alive while this object is used: its index
  // answers every lookup. Only fields whose key is one of `keys` may be set; `keys`
  // must outlive this object.
  FieldEdits(const ConfigDocument::Document& document, std::span<const std::string_view> keys);

  // Records one write of `raw` as the value of `field`. The raw text must be one line
  // that reads back as itself (no line break, no outer blanks, quotes closed, no "#"
  // outside quotes): every text encodeTomlValue makes is such a text. InvalidArgument
  // for any other raw text and for a field whose key was not named at construction;
  // InvalidTableHeader where setFieldRaw would refuse the field's table name;
  // ConflictingEdits where it would, for a key that a later table its readers consult
  // sets to another value; and like it, a value already standing for the same text
  // keeps its spelling. A refused write changes nothing.
  lm::Status set(const schema::Field& field, std::string raw);

  // ConflictingEdits when a field written does not read back from the rendered text
  // as its last value: one write can hide another field's (a general "layout" value
  // written after a per-layout one), and no change may be reported done that a
  // reader would not see.
  lm::Status checkReadBack(const ConfigDocument::Document& rendered) const;

  // Whether any write was recorded.
  bool empty() const { return writes_ == 0; }

  // The document with every recorded write; its index is the original's with only the
  // written and added lines read again (built anew when tables were added, which the
  // document lays out as it lays out every added table). Errors of Document::withEdits, which the
  // edits recorded never give.
  lm::Result<ConfigDocument::Document> document() const;
  // Its text.
  std::string render() const;

 private:
  // An added table (at the end of the text): its name and the tail piece holding its
  // header line.
  struct AddedTable {
    std::string_view name;
    size_t header_piece = 0;
  };
  struct Added {
    std::string_view key;
    std::string raw;
  };
  // Where an entry stands: its table, its order in the document, and either an
  // original entry (its number) or an added one (its index in added_). Tables number
  // the original ones first, then the added ones.
  struct Ref {
    size_t table = 0;
    size_t order = 0;
    size_t id = 0;
    bool added = false;
  };
  static constexpr size_t kNoAdded = static_cast<size_t>(-1);
  struct Piece {
    std::string text;         // literal bytes, or ...
    size_t added = kNoAdded;  // ... the added entry rendered here, or ...
    bool table_start = false;  // ... where an added table starts
  };

  struct PairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const;
  };
  struct TableKeyHash {
    size_t operator()(const std::pair<size_t, std::string_view>& p) const;
  };

  lm::Status setRaw(const schema::Field& field, std::string_view section, std::string raw);
  lm::Status setRawAliases(const schema::Field& field, std::string raw);
  std::string_view tableName(size_t table) const;
  // The last entry of key in any table of that name, or in table `table`; the last
  // plain table of a name.
  std::optional<Ref> lastByName(std::string_view name, std::string_view key) const;
  std::optional<Ref> lastInTable(size_t table, std::string_view key) const;
  std::optional<size_t> lastPlain(std::string_view name) const;
  // The value text an entry holds now, with the writes recorded so far.
  std::string_view currentValue(const Ref& ref) const;
  void write(const Ref& ref, std::string raw);
  void addToTable(size_t table, std::string_view key, std::string raw);
  void appendTable(std::string_view section, std::string_view key, std::string raw);
  void remember(const Ref& ref, std::string_view key);
  size_t insertionPiece(size_t table) const;
  std::string renderAdded(size_t id) const;

  const ConfigDocument::Document& document_;
  std::string_view text_;
  std::unordered_set<std::string_view> keys_;
  size_t original_tables_ = 0;
  std::vector<AddedTable> added_tables_;
  std::map<size_t, std::string> new_values_;  // original entries: the new raw text
  std::vector<Added> added_;
  std::map<size_t, std::vector<size_t>> inner_added_;  // per original table but the last
  std::vector<Piece> tail_;  // what follows the original text
  // Added entries only: the original ones are the document's to find.
  std::unordered_map<std::pair<std::string_view, std::string_view>, Ref, PairHash> added_by_name_;
  std::unordered_map<std::pair<size_t, std::string_view>, Ref, TableKeyHash> added_in_table_;
  std::unordered_map<std::string_view, size_t> added_plain_;
  // Found on demand in the original text and kept: the last plain table of a name, and
  // the last entry of a key in a table where a later table of its name also has one.
  mutable std::unordered_map<std::string_view, std::optional<size_t>> original_plain_;
  mutable size_t plain_misses_ = 0;
  mutable bool all_plain_ = false;  // original_plain_ holds every name
  mutable std::unordered_map<std::pair<size_t, std::string_view>, std::optional<size_t>, TableKeyHash>
      original_in_table_;
  size_t writes_ = 0;
  std::unordered_map<const schema::Field*, std::string> last_written_;
};

}  // namespace operations
