#include "apply/field_changes.h"

#include <functional>

#include "store/values.h"

namespace operations {

namespace {

// Added entries sort after every original entry of their table, in the order added.
constexpr size_t kAddedOrder = static_cast<size_t>(-1) / 2;
// Names looked up one by one in the tables before all of them are mapped at once.
constexpr size_t kPlainScans = 16;

size_t mix(size_t a, size_t b) { return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2)); }

// A raw value that, written after "key = ", reads back as exactly itself and leaves
// the rest of its line (a comment after a replaced value) as it was.
bool selfContained(std::string_view raw) {
  if (raw.find('\n') != std::string_view::npos) return false;
  if (ConfigDocument::cleanLine(raw).size() != raw.size()) return false;
  std::string probe(raw);
  probe += '#';
  auto hash = ConfigDocument::indexUnquoted(probe, '#');
  return hash && *hash == raw.size();
}

std::string plainHeader(std::string_view section) {
  std::string header;
  header.reserve(section.size() + 2);
  header.append("[").append(section).append("]");
  return header;
}

template <class Ref>
bool later(const Ref& a, const Ref& b) {
  return a.table != b.table ? a.table > b.table : a.order > b.order;
}

}  // namespace

size_t FieldEdits::PairHash::operator()(const std::pair<std::string_view, std::string_view>& p) const {
  return mix(std::hash<std::string_view>()(p.first), std::hash<std::string_view>()(p.second));
}

size_t FieldEdits::TableKeyHash::operator()(const std::pair<size_t, std::string_view>& p) const {
  return mix(std::hash<size_t>()(p.first), std::hash<std::string_view>()(p.second));
}

FieldEdits::FieldEdits(const ConfigDocument::Document& document, std::span<const std::string_view> keys)
    : document_(document),
      text_(document.source()),
      keys_(keys.begin(), keys.end()),
      original_tables_(document.tableCount()) {}

std::string_view FieldEdits::tableName(size_t table) const {
  if (table < original_tables_) return document_.tableView(table).name;
  return added_tables_[table - original_tables_].name;
}

std::optional<FieldEdits::Ref> FieldEdits::lastByName(std::string_view name, std::string_view key) const {
  std::optional<Ref> found;
  if (auto e = document_.lastEntry(name, key)) found = Ref{document_.entryView(*e).table_index, *e, *e, false};
  auto added = added_by_name_.find({name, key});
  if (added != added_by_name_.end() && (!found || later(added->second, *found))) found = added->second;
  return found;
}

std::optional<FieldEdits::Ref> FieldEdits::lastInTable(size_t table, std::string_view key) const {
  // An entry added to a table follows all of its original ones.
  auto added = added_in_table_.find({table, key});
  if (added != added_in_table_.end()) return added->second;
  if (table >= original_tables_) return std::nullopt;
  auto e = document_.lastEntry(tableName(table), key);
  if (!e) return std::nullopt;
  const size_t holder = document_.entryView(*e).table_index;
  if (holder < table) return std::nullopt;
  if (holder == table) return Ref{table, *e, *e, false};
  // A later table of the same name holds the key too: this table's own last one is
  // looked for once.
  auto [cached, fresh] = original_in_table_.try_emplace({table, key});
  if (fresh) {
    auto [first, end] = document_.tableEntries(table);
    for (size_t i = end; i > first; --i) {
      if (document_.entryView(i - 1).key == key) {
        cached->second = i - 1;
        break;
      }
    }
  }
  if (!cached->second) return std::nullopt;
  return Ref{table, *cached->second, *cached->second, false};
}

std::optional<size_t> FieldEdits::lastPlain(std::string_view name) const {
  // A table added is the last of its name.
  auto added = added_plain_.find(name);
  if (added != added_plain_.end()) return added->second;
  auto known = original_plain_.find(name);
  if (known != original_plain_.end()) return known->second;
  if (all_plain_) return std::nullopt;
  if (++plain_misses_ > kPlainScans) {
    // Many names: one walk maps them all.
    original_plain_.clear();
    for (size_t t = 0; t < original_tables_; ++t) {
      auto view = document_.tableView(t);
      if (!view.repeated) original_plain_[view.name] = t;
    }
    all_plain_ = true;
    known = original_plain_.find(name);
    return known != original_plain_.end() ? known->second : std::nullopt;
  }
  std::optional<size_t> found;
  // The root table is the plain table named "".
  for (size_t t = original_tables_; t > 0; --t) {
    auto view = document_.tableView(t - 1);
    if (!view.repeated && view.name == name) {
      found = t - 1;
      break;
    }
  }
  original_plain_.emplace(name, found);
  return found;
}

void FieldEdits::remember(const Ref& ref, std::string_view key) {
  auto [by_name, fresh_name] = added_by_name_.try_emplace({tableName(ref.table), key}, ref);
  if (!fresh_name && later(ref, by_name->second)) by_name->second = ref;
  auto [in_table, fresh_table] = added_in_table_.try_emplace({ref.table, key}, ref);
  if (!fresh_table && later(ref, in_table->second)) in_table->second = ref;
}

lm::Status FieldEdits::set(const schema::Field& field, std::string raw) {
  if (!selfContained(raw) || keys_.count(field.key) == 0) return lm::Error::InvalidArgument;
  std::string copy = raw;
  lm::Status written = field.section_aliases.empty() ? setRaw(field, field.section, std::move(raw))
                                                     : setRawAliases(field, std::move(raw));
  if (written) {
    ++writes_;
    last_written_[&field] = std::move(copy);
  }
  return written;
}

lm::Status FieldEdits::checkReadBack(const ConfigDocument::Document& rendered) const {
  for (const auto& [field, raw] : last_written_) {
    if (!readsBack(rendered, *field, raw)) return lm::Error::ConflictingEdits;
  }
  return {};
}

lm::Status FieldEdits::setRawAliases(const schema::Field& field, std::string raw) {
  // Where the key already stands under any of the names, the last such entry decides
  // the table name; else the last plain table of any of the names; else a new table.
  std::optional<Ref> best;
  auto consider = [&](std::string_view name) {
    if (name.empty()) return;
    auto r = lastByName(name, field.key);
    if (r && (!best || later(*r, *best))) best = r;
  };
  consider(field.section);
  for (auto alias : field.section_aliases) consider(alias);
  if (best) return setRaw(field, tableName(best->table), std::move(raw));

  std::optional<size_t> plain;
  auto plainOf = [&](std::string_view name) {
    auto t = lastPlain(name);
    if (t && (!plain || *t > *plain)) plain = t;
  };
  plainOf(field.section);
  for (auto alias : field.section_aliases) plainOf(alias);
  if (plain) return setRaw(field, tableName(*plain), std::move(raw));
  return setRaw(field, field.section, std::move(raw));
}

std::string_view FieldEdits::currentValue(const Ref& ref) const {
  if (ref.added) return added_[ref.id].raw;
  auto written = new_values_.find(ref.id);
  if (written != new_values_.end()) return written->second;
  return document_.entryView(ref.id).value;
}

lm::Status FieldEdits::setRaw(const schema::Field& field, std::string_view section, std::string raw) {
  std::string_view key = field.key;
  auto plain = lastPlain(section);
  if (!plain) {
    std::string header = plainHeader(section);
    auto parsed = ConfigDocument::parseHeader(header);
    if (!parsed || parsed->repeated || parsed->name != section ||
        header.find('\n') != std::string::npos ||
        ConfigDocument::cleanLine(header).size() != header.size()) {
      return lm::Error::InvalidTableHeader;
    }
    appendTable(section, key, std::move(raw));
    return {};
  }
  size_t table = *plain;
  // Only plain tables are edited, yet readers take the last entry of the key in any
  // table they consult (a repeated one of the name, the general "layout" table of a
  // per-layout field): one after the table written would hide the new value.
  std::optional<Ref> read;
  auto consider = [&](std::string_view name) {
    auto r = lastByName(name, key);
    if (r && (!read || later(*r, *read))) read = r;
  };
  consider(field.section);
  for (auto alias : readAliases(field)) consider(alias);
  if (read && read->table > table) {
    std::string_view value = currentValue(*read);
    if (value != raw && !sameStoredText(field, value, raw)) return lm::Error::ConflictingEdits;
  }
  if (auto entry = lastInTable(table, key)) {
    // The same text already written keeps the user's spelling of it.
    if (sameStoredText(field, currentValue(*entry), raw)) return {};
    write(*entry, std::move(raw));
  } else {
    addToTable(table, key, std::move(raw));
  }
  return {};
}

void FieldEdits::write(const Ref& ref, std::string raw) {
  if (ref.added) {
    added_[ref.id].raw = std::move(raw);
  } else {
    new_values_[ref.id] = std::move(raw);
  }
}

size_t FieldEdits::insertionPiece(size_t table) const {
  // A key goes right after its table's lines: before the next added table starts.
  size_t next = table + 1 - original_tables_;
  return next < added_tables_.size() ? added_tables_[next].header_piece - 1 : tail_.size();
}

void FieldEdits::addToTable(size_t table, std::string_view key, std::string raw) {
  size_t id = added_.size();
  added_.push_back(Added{key, std::move(raw)});
  if (table + 1 < original_tables_ || (table < original_tables_ && document_.addPoint(table) < text_.size())) {
    // Inside the original text the lines go at the table's addPoint, which is always
    // the start of a line: no line feed is needed before them. The last table's point
    // lies inside the text too when comments end it.
    inner_added_[table].push_back(id);
  } else {
    size_t at = insertionPiece(table);
    tail_.insert(tail_.begin() + static_cast<std::ptrdiff_t>(at), Piece{{}, id});
    for (AddedTable& t : added_tables_) {
      if (t.header_piece >= at) ++t.header_piece;
    }
  }
  remember(Ref{table, kAddedOrder + id, id, true}, key);
}

void FieldEdits::appendTable(std::string_view section, std::string_view key, std::string raw) {
  tail_.push_back(Piece{{}, kNoAdded, true});
  size_t header_piece = tail_.size();
  tail_.push_back(Piece{plainHeader(section) + '\n', kNoAdded});
  size_t id = added_.size();
  added_.push_back(Added{key, std::move(raw)});
  tail_.push_back(Piece{{}, id});
  added_tables_.push_back(AddedTable{section, header_piece});
  size_t table = original_tables_ + added_tables_.size() - 1;
  added_plain_[section] = table;
  remember(Ref{table, kAddedOrder + id, id, true}, key);
}

std::string FieldEdits::renderAdded(size_t id) const {
  const Added& a = added_[id];
  std::string line;
  line.reserve(a.key.size() + a.raw.size() + 5);
  line.append(a.key).append(" = ").append(a.raw) += '\n';
  return line;
}

lm::Result<ConfigDocument::Document> FieldEdits::document() const {
  using Edit = ConfigDocument::Document::Edit;
  std::vector<Edit> edits;
  edits.reserve(new_values_.size() + inner_added_.size() + 1);
  // The lines added inside the text, one insertion per table, and the tail: the edits
  // view them.
  std::vector<std::string> inserted;
  inserted.reserve(inner_added_.size() + 1);
  auto value = new_values_.begin();
  for (const auto& [table, ids] : inner_added_) {
    // The values written in this table and before it come first.
    const size_t next_first = document_.tableEntries(table + 1).first;
    for (; value != new_values_.end() && value->first < next_first; ++value) {
      edits.push_back(Edit::value(value->first, value->second));
    }
    std::string lines;
    for (size_t id : ids) lines += renderAdded(id);
    inserted.push_back(std::move(lines));
    edits.push_back(Edit::lines(document_.addPoint(table), inserted.back()));
  }
  for (; value != new_values_.end(); ++value) edits.push_back(Edit::value(value->first, value->second));
  // What follows the text: keys added to its last table, then the tables added after
  // it, each a whole text that the document lays out as it lays out added tables.
  std::string tail;
  std::vector<std::string> tables;
  for (const Piece& p : tail_) {
    if (p.table_start) {
      tables.emplace_back();
    } else {
      (tables.empty() ? tail : tables.back()) += p.added != kNoAdded ? renderAdded(p.added) : p.text;
    }
  }
  if (!tail.empty()) {
    if (!text_.empty() && text_.back() != '\n') tail.insert(0, 1, '\n');
    inserted.push_back(std::move(tail));
    edits.push_back(Edit::lines(text_.size(), inserted.back()));
  }
  auto edited = document_.withEdits(edits);
  if (!edited || tables.empty()) return edited;
  const std::vector<std::string_view> added(tables.begin(), tables.end());
  return ConfigDocument::Document(edited->appended(added));
}

std::string FieldEdits::render() const {
  auto rendered = document();
  return rendered ? rendered->source() : std::string();
}

}  // namespace operations
