#include "apply/field_changes.h"

#include <cstring>
#include <functional>

#include "store/values.h"

namespace operations {

namespace {

// Added entries sort after every original entry of their table, in the order added.
constexpr size_t kAddedOrder = static_cast<size_t>(-1) / 2;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBlankOrCr(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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

}  // namespace

size_t FieldEdits::PairHash::operator()(const std::pair<std::string_view, std::string_view>& p) const {
  return mix(std::hash<std::string_view>()(p.first), std::hash<std::string_view>()(p.second));
}

size_t FieldEdits::TableKeyHash::operator()(const std::pair<size_t, std::string_view>& p) const {
  return mix(std::hash<size_t>()(p.first), std::hash<std::string_view>()(p.second));
}

FieldEdits::FieldEdits(std::string_view text, std::span<const std::string_view> keys)
    : text_(text), keys_(keys.begin(), keys.end()) {
  // The same reading of lines, headers and assignments as the document's own index.
  tables_.push_back(Table{"", false, 0});
  table_starts_.push_back(0);
  first_entry_.push_back(0);
  size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::string_view content = ConfigDocument::withoutComment(line);
    std::string_view clean = ConfigDocument::cleanLine(line);
    if (auto header = ConfigDocument::parseHeader(clean)) {
      tables_.push_back(Table{header->name, header->repeated, 0});
      table_starts_.push_back(pos);
      first_entry_.push_back(value_spans_.size());
    } else if (auto assignment = ConfigDocument::assignment(clean)) {
      // Where a new value goes: after the "=" and its blanks, up to the comment less
      // trailing blanks and carriage returns.
      size_t eq = *ConfigDocument::indexUnquoted(content, '=');
      size_t start = eq + 1;
      while (start < content.size() && isBlank(content[start])) ++start;
      size_t stop = content.size();
      while (stop > start && isBlankOrCr(content[stop - 1])) --stop;
      size_t id = value_spans_.size();
      value_spans_.push_back(Span{pos + start, pos + stop});
      if (keys_.count(assignment->key) != 0) remember(Ref{tables_.size() - 1, id, id, false}, assignment->key);
    }
    pos = end + 1;
  }
  original_tables_ = tables_.size();
  for (size_t t = 0; t < tables_.size(); ++t) {
    if (!tables_[t].repeated) last_plain_[tables_[t].name] = t;
  }
  new_values_.resize(value_spans_.size());
  has_new_value_.resize(value_spans_.size(), false);
  inner_added_.resize(original_tables_ - 1);
}

void FieldEdits::remember(const Ref& ref, std::string_view key) {
  auto later = [](const Ref& a, const Ref& b) {
    return a.table != b.table ? a.table > b.table : a.order > b.order;
  };
  auto [by_name, fresh_name] = last_by_name_.try_emplace({tables_[ref.table].name, key}, ref);
  if (!fresh_name && later(ref, by_name->second)) by_name->second = ref;
  auto [in_table, fresh_table] = last_in_table_.try_emplace({ref.table, key}, ref);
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
  const Ref* best = nullptr;
  auto consider = [&](std::string_view name) {
    if (name.empty()) return;
    auto it = last_by_name_.find({name, field.key});
    if (it == last_by_name_.end()) return;
    const Ref& r = it->second;
    if (best == nullptr || r.table > best->table || (r.table == best->table && r.order > best->order)) {
      best = &r;
    }
  };
  consider(field.section);
  for (auto alias : field.section_aliases) consider(alias);
  if (best != nullptr) return setRaw(field, tables_[best->table].name, std::move(raw));

  std::optional<size_t> plain;
  auto plainOf = [&](std::string_view name) {
    auto it = last_plain_.find(name);
    if (it != last_plain_.end() && (!plain || it->second > *plain)) plain = it->second;
  };
  plainOf(field.section);
  for (auto alias : field.section_aliases) plainOf(alias);
  if (plain) return setRaw(field, tables_[*plain].name, std::move(raw));
  return setRaw(field, field.section, std::move(raw));
}

std::string_view FieldEdits::currentValue(const Ref& ref) const {
  if (ref.added) return added_[ref.id].raw;
  if (has_new_value_[ref.id]) return new_values_[ref.id];
  const Span& span = value_spans_[ref.id];
  std::string_view value = text_.substr(span.start, span.end - span.start);
  while (!value.empty() && isBlankOrCr(value.front())) value.remove_prefix(1);  // as the document reads it
  return value;
}

lm::Status FieldEdits::setRaw(const schema::Field& field, std::string_view section, std::string raw) {
  std::string_view key = field.key;
  auto plain = last_plain_.find(section);
  if (plain == last_plain_.end()) {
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
  size_t table = plain->second;
  // Only plain tables are edited, yet readers take the last entry of the key in any
  // table they consult (a repeated one of the name, the general "layout" table of a
  // per-layout field): one after the table written would hide the new value.
  const Ref* read = nullptr;
  auto consider = [&](std::string_view name) {
    auto it = last_by_name_.find({name, key});
    if (it == last_by_name_.end()) return;
    const Ref& r = it->second;
    if (read == nullptr || r.table > read->table || (r.table == read->table && r.order > read->order)) {
      read = &r;
    }
  };
  consider(field.section);
  for (auto alias : readAliases(field)) consider(alias);
  if (read != nullptr && read->table > table) {
    std::string_view value = currentValue(*read);
    if (value != raw && !sameStoredText(field, value, raw)) return lm::Error::ConflictingEdits;
  }
  auto entry = last_in_table_.find({table, key});
  if (entry != last_in_table_.end()) {
    // The same text already written keeps the user's spelling of it.
    if (sameStoredText(field, currentValue(entry->second), raw)) return {};
    write(entry->second, std::move(raw));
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
    has_new_value_[ref.id] = true;
  }
}

std::optional<char> FieldEdits::lastByteBefore(size_t piece) const {
  for (size_t i = piece; i-- > 0;) {
    const Piece& p = tail_[i];
    if (p.added != kNoAdded) return '\n';  // an added line always ends with its line feed
    if (!p.text.empty()) return p.text.back();
  }
  if (!text_.empty()) return text_.back();
  return std::nullopt;
}

size_t FieldEdits::insertionPiece(size_t table) const {
  // A table ends where the next one's header line starts.
  size_t next = table + 1;
  return next < tables_.size() ? tables_[next].end_piece : tail_.size();
}

void FieldEdits::addToTable(size_t table, std::string_view key, std::string raw) {
  size_t id = added_.size();
  added_.push_back(Added{key, std::move(raw), false});
  if (table + 1 < original_tables_) {
    // Inside the original text the next header line starts after a line feed, or at
    // the very start of the text.
    size_t point = table_starts_[table + 1];
    added_[id].newline_before = inner_added_[table].empty() && point > 0 && text_[point - 1] != '\n';
    inner_added_[table].push_back(id);
  } else {
    size_t at = insertionPiece(table);
    auto before = lastByteBefore(at);
    added_[id].newline_before = before && *before != '\n';
    tail_.insert(tail_.begin() + static_cast<std::ptrdiff_t>(at), Piece{{}, id});
    for (size_t t = original_tables_; t < tables_.size(); ++t) {
      if (tables_[t].end_piece >= at) ++tables_[t].end_piece;
    }
  }
  remember(Ref{table, kAddedOrder + id, id, true}, key);
}

void FieldEdits::appendTable(std::string_view section, std::string_view key, std::string raw) {
  auto before = lastByteBefore(tail_.size());
  std::string separator;
  if (before) {
    if (*before != '\n') separator += '\n';
    separator += '\n';
  }
  tail_.push_back(Piece{std::move(separator), kNoAdded});
  size_t header_piece = tail_.size();
  tail_.push_back(Piece{plainHeader(section) + '\n', kNoAdded});
  size_t id = added_.size();
  added_.push_back(Added{key, std::move(raw), false});
  tail_.push_back(Piece{{}, id});
  tables_.push_back(Table{section, false, header_piece});
  size_t table = tables_.size() - 1;
  last_plain_[section] = table;
  remember(Ref{table, kAddedOrder + id, id, true}, key);
}

std::string FieldEdits::renderAdded(size_t id) const {
  const Added& a = added_[id];
  std::string line;
  line.reserve(a.key.size() + a.raw.size() + 5);
  if (a.newline_before) line += '\n';
  line.append(a.key).append(" = ").append(a.raw) += '\n';
  return line;
}

std::string FieldEdits::render() const {
  size_t extra = 0;
  for (const Added& a : added_) extra += a.key.size() + a.raw.size() + 5;
  for (size_t i = 0; i < new_values_.size(); ++i) {
    if (has_new_value_[i]) extra += new_values_[i].size();
  }
  for (const Piece& p : tail_) extra += p.text.size();
  std::string out;
  out.reserve(text_.size() + extra);

  size_t copied = 0;
  for (size_t t = 0; t < original_tables_; ++t) {
    size_t first = first_entry_[t];
    size_t last = t + 1 < original_tables_ ? first_entry_[t + 1] : value_spans_.size();
    for (size_t e = first; e < last; ++e) {
      if (!has_new_value_[e]) continue;
      out.append(text_.substr(copied, value_spans_[e].start - copied));
      out.append(new_values_[e]);
      copied = value_spans_[e].end;
    }
    if (t + 1 < original_tables_ && !inner_added_[t].empty()) {
      size_t point = table_starts_[t + 1];
      out.append(text_.substr(copied, point - copied));
      copied = point;
      for (size_t id : inner_added_[t]) out.append(renderAdded(id));
    }
  }
  out.append(text_.substr(copied));
  for (const Piece& p : tail_) {
    if (p.added != kNoAdded) {
      out.append(renderAdded(p.added));
    } else {
      out.append(p.text);
    }
  }
  return out;
}

}  // namespace operations
