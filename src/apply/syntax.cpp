#include "apply/syntax.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/schema.h"

namespace operations {

namespace {

// Calls visit(line) for every "\n"-separated line of text; the piece after the last
// "\n" is a line too. Stops at the first visit that returns an error.
template <class Visit>
lm::Status eachLine(std::string_view text, Visit visit) {
  size_t pos = 0;
  for (;;) {
    const void* nl = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    LM_TRY(visit(text.substr(pos, end - pos)));
    if (!nl) return {};
    pos = end + 1;
  }
}

bool blankOrCr(char c) { return c == ' ' || c == '\t' || c == '\r'; }

lm::Status checkLine(std::string_view line) {
  const ConfigDocument::LineMarks marks = ConfigDocument::lineMarks(line);
  // cleanLine: the line without its comment, trimmed.
  size_t first = 0, last = marks.comment;
  while (first < last && blankOrCr(line[first])) ++first;
  while (last > first && blankOrCr(line[last - 1])) --last;
  const std::string_view rest = line.substr(first, last - first);
  if (rest.empty()) return {};
  if (rest.front() == '[') {
    bool repeated = rest.size() >= 5 && rest.starts_with("[[") && rest.ends_with("]]");
    bool plain = rest.size() >= 3 && rest.back() == ']' && rest[1] != '[';
    if (repeated || plain) return {};
    return lm::Error::InvalidTableHeader;
  }
  // Blanks hold no quote and no "=": the first one outside quotes in the line is the
  // clean line's.
  if (!marks.equals) return lm::Error::InvalidAssignment;
  const size_t eq = *marks.equals;
  if (ConfigDocument::trimBlanks(line.substr(first, eq - first)).empty()) return lm::Error::InvalidAssignment;
  if (ConfigDocument::trimBlanks(line.substr(eq + 1, last - eq - 1)).empty()) return lm::Error::InvalidAssignment;
  return {};
}

bool named(std::string_view name, std::string_view section, ConfigDocument::Names aliases) {
  if (name == section) return true;
  for (auto alias : aliases) {
    if (name == alias) return true;
  }
  return false;
}

// Byte ranges of the plain tables named section or an alias, in document order.
std::vector<ConfigDocument::Document::Bounds> namedTables(const ConfigDocument::Document& document,
                                                          std::string_view section,
                                                          ConfigDocument::Names aliases) {
  std::vector<ConfigDocument::Document::Bounds> out;
  for (const auto& table : document.tables()) {
    if (table.index == 0 || table.repeated || !named(table.name, section, aliases)) continue;
    if (auto bounds = document.tableBounds(table.index)) out.push_back(*bounds);
  }
  return out;
}

struct Item {
  std::string key;       // as the document compares keys (one pair of quotes removed)
  std::string spelling;  // as written in the line the value came from
  std::string value;
  std::string comments;  // the comment lines written above its lines, each with "\n"
  std::string rest;      // what follows the value on that line (its comment), or ""
};

std::string_view withoutCr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// The assignments of table t of the document, read as the document reads them (its
// header line first): a value written over several lines is copied whole, with what
// follows it on its closing line byte for byte, and none of its lines is taken for a
// comment or a setting. The comment lines go with the assignment below them; those
// after the last one are added to `trailing`.
// False when a line inside a value reads as a setting: merged among other settings, it
// could come after the one of its key that is read now, and be read instead. The items
// are collected all the same.
bool collectItems(const ConfigDocument::Document& document, size_t t, std::vector<Item>& items,
                  std::unordered_map<std::string, size_t>& position, std::string& trailing) {
  const std::string_view text = document.source();
  const size_t stop = document.ownStart(t + 1);
  auto [e, entries_end] = document.tableEntries(t);
  bool alone = true;
  for (size_t held = e; held < entries_end && alone; ++held) alone = !document.heldBy(held);
  std::string pending;  // comment lines, and the blank lines after the first of them
  for (size_t pos = document.tableBounds(t)->start; pos < stop;) {
    const size_t end = std::min(text.find('\n', pos), stop);
    const std::string_view line = text.substr(pos, end - pos);
    size_t next = end + 1;
    // Lines read as settings inside a value that went before are part of it.
    ConfigDocument::Document::EntryLines lines;
    while (e < entries_end && (lines = document.entryLines(e)).line < pos) ++e;
    std::string_view clean = ConfigDocument::cleanLine(line);
    if (clean.empty()) {
      const bool comment = ConfigDocument::withoutComment(line).size() < line.size();
      if (comment || !pending.empty()) pending.append(withoutCr(line)) += '\n';
    } else if (e < entries_end && lines.line == pos) {
      // The first unquoted "=" of the clean line is the one the document split at.
      std::string_view spelling = ConfigDocument::trimBlanks(clean.substr(0, *indexUnquoted(clean, '=')));
      std::string_view value, rest;
      if (lines.end > end) {
        const auto bounds = document.valueBounds(e);
        value = text.substr(bounds.start, bounds.end - bounds.start);
        rest = text.substr(bounds.end, lines.end - bounds.end);
        next = lines.end + 1;
      } else {
        value = document.entryView(e).value;
        rest = withoutCr(line.substr(static_cast<size_t>(value.data() + value.size() - line.data())));
        if (ConfigDocument::trimBlanks(rest).empty()) rest = {};
      }
      std::string key(document.entryView(e).key);
      auto [it, fresh] = position.try_emplace(key, items.size());
      if (fresh) items.push_back(Item{std::move(key), {}, {}, {}, {}});
      Item& item = items[it->second];
      item.spelling.assign(spelling);
      item.value.assign(value);
      item.rest.assign(rest);
      item.comments += pending;
      pending.clear();
      ++e;
    }
    pos = next;
  }
  while (pending.ends_with("\n\n")) pending.pop_back();
  trailing += pending;
  return alone;
}

}  // namespace

lm::Status validateBasicToml(std::string_view text) {
  if (text.size() >= kMaxConfigTextBytes) return lm::Error::ConfigTooLarge;
  return eachLine(text, checkLine);
}

lm::Status deleteNamedSections(ConfigDocument::Document& document, std::string_view name,
                               ConfigDocument::Names aliases) {
  auto doomed = namedTables(document, name, aliases);
  if (doomed.empty()) return {};
  // One rebuild instead of one splice per table: the same text as deleting them from
  // the last to the first, without copying the file once per table.
  std::string_view text = document.source();
  std::string out;
  out.reserve(text.size());
  size_t kept_from = 0;
  for (const auto& bounds : doomed) {
    out.append(text.substr(kept_from, bounds.start - kept_from));
    kept_from = bounds.end;
  }
  out.append(text.substr(kept_from));
  return replaceDocumentSource(document, out);
}

lm::Status normalizeStackingSections(ConfigDocument::Document& document) {
  const schema::Field* placement = schema::find("layout.options.float.placement");
  if (placement == nullptr) return lm::Error::Unexpected;
  std::string_view section = placement->section;
  ConfigDocument::Names aliases = placement->section_aliases;

  std::vector<Item> items;
  std::unordered_map<std::string, size_t> position;
  const std::string_view text = document.source();
  // Every table stays but those merged, which go with the comments written above them.
  std::vector<size_t> order;
  std::string leading, trailing;
  bool held = false;
  for (size_t t = 0; t < document.tableCount(); ++t) {
    const auto view = document.tableView(t);
    if (t == 0 || view.repeated || !named(view.name, section, aliases)) {
      order.push_back(t);
      continue;
    }
    const size_t own = document.ownStart(t), start = document.tableBounds(t)->start;
    leading.append(text.substr(own, start - own));
    held |= !collectItems(document, t, items, position, trailing);
  }
  if (items.empty()) return {};

  // One table of the canonical name after the others, laid out as the document lays
  // out a table it appends: the comments of the merged tables stay theirs, the ones
  // above them above it, each one above a setting above that setting.
  std::string merged = std::move(leading);
  merged.append("[").append(section).append("]\n");
  for (const auto& item : items) {
    merged.append(item.comments).append(item.spelling).append(" = ").append(item.value).append(item.rest) += '\n';
  }
  merged += trailing;
  const std::string_view added[] = {merged};
  std::string normalised = document.arranged(order, added);
  // Already one table of the canonical name, laid out so: nothing moves.
  if (normalised == document.source()) return {};
  if (held) return lm::Error::ConflictingEdits;
  document = ConfigDocument::Document(std::move(normalised));
  return {};
}

lm::Status replaceDocumentSource(ConfigDocument::Document& document, std::string_view text) {
  document = ConfigDocument::Document(std::string(text));
  return {};
}

}  // namespace operations
