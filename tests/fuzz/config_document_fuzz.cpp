// Any text, any sequence of edits: the document never crashes, always answers as a
// plain line-by-line reading of its current text would, and an edit changes only
// the bytes it names.
//
// Input: byte 0 holds the number of edits (low 3 bits), then 4 bytes per edit,
// then the text. With bit 3 of byte 0 set, the rest of the input instead drives the
// generator of files written as people write them (values over several lines among
// them) and a few edits of the kinds editors make: a TOML reader must then read each
// result as the old data with exactly the edit, and a table appended as the editors
// append one must be parted as the others are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "store/config_document.h"
// Fuzz targets see only the source tree's src/ on their include path.
#include "../support/document_generator.h"
#include "../support/document_reference.h"

namespace {

using ConfigDocument::Document;

void fail(int line) {
  std::fprintf(stderr, "document check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

using lmtest::document_reference::Line;
using lmtest::document_reference::Reference;
using lmtest::document_reference::reference;
using lmtest::document_reference::layoutProblem;
using lmtest::document_reference::orderAfterDelete;
using lmtest::document_reference::orderAfterMove;

void checkAgainstReference(const Document& doc) {
  const std::string& text = doc.source();
  Reference ref = reference(text);
  require(doc.tables() == ref.tables);
  require(doc.entries() == ref.entries);
  for (size_t t = 0; t < ref.tables.size(); ++t) {
    size_t end = t + 1 < ref.tables.size() ? ref.table_starts[t + 1] : text.size();
    auto source = doc.tableSource(t);
    require(source && *source == text.substr(ref.table_starts[t], end - ref.table_starts[t]));
    auto bounds = doc.tableBounds(t);
    require(t == 0 ? !bounds : (bounds && bounds->start == ref.table_starts[t] && bounds->end == end));
    require(doc.ownStart(t) == ref.own_starts[t] && doc.entryEnd(t) == ref.entry_ends[t]);
    require(doc.addPoint(t) == ref.add_points[t]);
    auto own = doc.entryBounds(t);
    require(t == 0 ? !own
                   : (own && own->start == ref.own_starts[t] && own->end == ref.own_starts[ref.entry_ends[t]]));
  }
  require(doc.ownStart(ref.tables.size()) == text.size());
  require(!doc.tableSource(ref.tables.size()) && !doc.tableBounds(ref.tables.size()));
  size_t plain_named_first = 0;
  for (size_t t = 1; t < ref.tables.size(); ++t) {
    plain_named_first += !ref.tables[t].repeated && ref.tables[t].name == ref.tables.back().name;
  }
  require(doc.countSections(ref.tables.back().name, {}) == plain_named_first);
  // The last assignment of a key under any table of one name wins.
  for (size_t i = 0; i < ref.entries.size() && i < 64; ++i) {
    const auto& e = ref.entries[i];
    const std::string& name = ref.tables[e.table_index].name;
    std::optional<std::string> want;
    for (const auto& other : ref.entries) {
      if (other.key == e.key && ref.tables[other.table_index].name == name) want = other.value;
    }
    require(doc.getRaw(name, e.key) == want);
    auto resolved = doc.getRawAliases("\n", std::span<const std::string_view>(), e.key);
    require(!resolved);
    if (!name.empty()) {
      const std::string_view alias[] = {name};
      auto via = doc.getRawAliases("\n", alias, e.key);
      require(via && via->section == name && via->value == *want);
    }
  }
}

const char* const kRaws[] = {"1", "\"v # x\"", "'q'", "", "true", "[1, 2]", "\"\\\"\""};
const char* const kKeys[] = {"k", "mode", "a.b", "gaps_in"};
const char* const kSections[] = {"", "general", "x y", "keybinds.custom", "a#b"};
const char* const kHeaders[] = {"[n]", "[[n]]", " [n]", "[ ]", "[n] # c", "[[]]", "n", "[a\nb]", "[n.x]", "[[n.y]]"};

std::string_view pick(const char* const* list, size_t size, uint8_t b) { return list[b % size]; }
#define PICK(list, b) pick(list, std::size(list), b)

bool unchanged(const Document& doc, const std::string& before) { return doc.source() == before; }

// Before or after a whole-table edit, a header line stands inside a multi-line string
// (or opens one that runs over further headers): TOML's tables are not the line
// grammar's there, and the edit cuts the string wherever it goes.
bool tablesCutStrings(const Reference& before, const Document& after) {
  return before.headers_in_values || reference(after.source()).headers_in_values;
}

void runEdit(Document& doc, uint8_t kind, uint8_t a, uint8_t b, uint8_t c) {
  const std::string before = doc.source();
  const Reference ref = reference(before);
  const size_t entries = ref.entries.size();
  const size_t tables = ref.tables.size();
  switch (kind % 11) {
    case 0: {  // setEntryRaw
      size_t wanted = a % (entries + 2);
      std::string_view raw = PICK(kRaws, b);
      auto status = doc.setEntryRaw(wanted, raw);
      if (wanted >= entries) {
        require(!status && status.error() == lm::Error::EntryNotFound && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      const std::string& out = doc.source();
      Line line = ref.entry_lines[wanted];
      // A value written over several lines is replaced up to the line closing it.
      size_t tail = before.size() - ref.entry_ends_at[wanted];
      require(out.size() >= line.start + tail);
      require(out.compare(0, line.start, before, 0, line.start) == 0);
      require(out.compare(out.size() - tail, tail, before, before.size() - tail, tail) == 0);
      // A key starting with "[" and a value ending with "]" make a header line.
      std::string_view edited(out.data() + line.start, out.size() - tail - line.start);
      if (ConfigDocument::parseHeader(ConfigDocument::cleanLine(edited))) return;
      require(doc.entries() == lmtest::document_reference::entriesAfterEdit(ref, wanted, std::string(raw)));
      return;
    }
    case 1: {  // addToTable
      size_t table = a % (tables + 1);
      auto status = doc.addToTable(table, PICK(kKeys, b), PICK(kRaws, c));
      if (table >= tables) {
        require(!status && status.error() == lm::Error::TableNotFound && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      size_t end = ref.add_points[table];
      const std::string& out = doc.source();
      require(out.compare(0, end, before, 0, end) == 0);
      require(out.compare(out.size() - (before.size() - end), before.size() - end, before, end) == 0);
      require(doc.entryCount() == entries + 1);
      return;
    }
    case 2: {  // deleteEntry
      size_t wanted = a % (entries + 1);
      auto status = doc.deleteEntry(wanted);
      if (wanted >= entries) {
        require(!status && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      const size_t last_end = ref.entry_ends_at[wanted];
      size_t stop = last_end < before.size() ? last_end + 1 : last_end;
      const size_t start = ref.entry_starts[wanted];
      require(doc.source() == before.substr(0, start) + before.substr(stop));
      return;
    }
    case 3: {  // deleteTableEntry
      size_t table = a % (tables + 1);
      std::string key = entries > 0 ? ref.entries[b % entries].key : std::string("k");
      std::optional<size_t> last;
      for (const auto& e : ref.entries) {
        if (e.table_index == table && e.key == key) last = e.index;
      }
      // Every line of the key at once leaves what removing its last line again and
      // again leaves, unless one of them is read inside another's value (which the one
      // pass takes whole).
      {
        Document at_once(before), one_by_one(before);
        size_t count = 0, last_end = 0;
        bool inside = false;
        for (const auto& e : ref.entries) {
          if (e.table_index != table || e.key != key) continue;
          const auto lines = at_once.entryLines(e.index);
          inside = inside || (count > 0 && lines.own <= last_end);
          last_end = lines.end;
          ++count;
        }
        require(at_once.deleteTableEntries(table, key) == count);
        while (one_by_one.deleteTableEntry(table, key)) {
        }
        require(inside || at_once.source() == one_by_one.source());
      }
      require(doc.deleteTableEntry(table, key) == last.has_value());
      if (!last) require(unchanged(doc, before));
      if (last) require(doc.entries() == lmtest::document_reference::entriesAfterEdit(ref, *last, std::nullopt));
      return;
    }
    case 4: {  // deleteTable
      size_t wanted = a % (tables + 1);
      auto status = doc.deleteTable(wanted);
      if (wanted == 0 || wanted >= tables) {
        require(!status && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      // The item goes with its leading comments; what stays keeps its own text, its
      // comments and its separation (where the line grammar's tables are TOML's).
      require(tablesCutStrings(ref, doc) || layoutProblem(before, doc.source(), orderAfterDelete(ref, wanted)).empty());
      return;
    }
    case 5: {  // appendTable
      auto status = doc.appendTable(PICK(kHeaders, a), PICK(kKeys, b), PICK(kRaws, c));
      if (!status) {
        require(status.error() == lm::Error::InvalidTableHeader && unchanged(doc, before));
        return;
      }
      // The old text stays as it was up to its ending, which still ends the text.
      const ConfigDocument::Document old(before);
      const std::string_view ending = old.ending();
      const size_t kept = before.size() - ending.size();
      require(doc.source().compare(0, kept, before, 0, kept) == 0);
      require(kept == 0 || doc.source().ends_with(ending));
      require(doc.tableCount() == tables + 1 && doc.entryCount() == entries + 1);
      return;
    }
    case 6:
    case 7: {  // setRaw, setRawAliases
      std::string section = (a & 1) && tables > 1 ? ref.tables[1 + (a >> 1) % (tables - 1)].name
                                                  : std::string(PICK(kSections, a >> 1));
      std::string_view key = PICK(kKeys, b);
      std::string_view raw = PICK(kRaws, c);
      const std::string_view aliases[] = {"general", "x y"};
      auto status = kind % 11 == 6 ? doc.setRaw(section, key, raw) : doc.setRawAliases(section, aliases, key, raw);
      if (!status) {
        require(status.error() == lm::Error::InvalidTableHeader && unchanged(doc, before));
        return;
      }
      if (kind % 11 == 6) {
        bool repeated = false;
        for (const auto& t : doc.tables()) repeated = repeated || (t.repeated && t.name == section);
        if (!repeated) require(doc.getRaw(section, key) == std::string(raw));
      }
      return;
    }
    case 8: {  // moveTable
      size_t wanted = a % (tables + 1);
      size_t target = b % (tables + 1);
      bool after = c & 1;
      auto status = doc.moveTable(wanted, target, after);
      const auto order = orderAfterMove(ref, wanted, target, after);
      if (!order) {
        require(!status && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      require(tablesCutStrings(ref, doc) || layoutProblem(before, doc.source(), *order).empty());
      require(doc.entryCount() == entries);
      return;
    }
    case 9: {  // replace
      size_t start = before.empty() ? a % 2 : a % (before.size() + 2);
      size_t end = start + b % 8;
      auto status = doc.replace(start, end, PICK(kRaws, c));
      if (start > before.size() || end > before.size()) {
        require(!status && status.error() == lm::Error::InvalidArgument && unchanged(doc, before));
        return;
      }
      require(status.has_value());
      require(doc.source() == before.substr(0, start) + std::string(PICK(kRaws, c)) + before.substr(end));
      return;
    }
    default: {  // copies and moves answer for their own text
      Document copy = doc;
      Document moved = std::move(copy);
      require(moved.source() == before && moved.tables() == ref.tables);
      return;
    }
  }
}

void runGenerated(const uint8_t* data, size_t size) {
  namespace generated = lmtest::document_generator;
  generated::Generator<generated::ByteChoices> gen{{data, size}};
  std::string text = gen.file();
  for (int i = 0; i < 4; ++i) {
    const Reference ref = reference(text);
    const auto old_data = lmtest::tomlData(text);
    require(old_data.has_value());
    Document doc(text);
    checkAgainstReference(doc);
    const generated::Step step = generated::randomEdit(gen, doc, ref, *old_data);
    if (step.op == generated::Step::none) continue;
    require(!step.failed);
    const std::string& after = doc.source();
    const auto read = lmtest::tomlData(after);
    if (!read || !(*read == step.want)) {
      std::fprintf(stderr, "%s of:\n%s\n---- gives:\n%s\n", step.what.c_str(), text.c_str(), after.c_str());
      fail(__LINE__);
    }
    if (step.order) require(layoutProblem(text, after, *step.order).empty());
    if (step.op == generated::Step::append_laid_out) {
      require(generated::appendLayoutProblem(text, after, step.appended).empty());
    }
    text = after;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 8) {
    runGenerated(data + 1, size - 1);
    return 0;
  }
  size_t edits = data[0] & 7;
  size_t header = 1 + 4 * edits;
  if (size < header) return 0;
  Document doc{std::string(reinterpret_cast<const char*>(data) + header, size - header)};
  checkAgainstReference(doc);
  for (size_t i = 0; i < edits; ++i) {
    const uint8_t* op = data + 1 + 4 * i;
    runEdit(doc, op[0], op[1], op[2], op[3]);
    checkAgainstReference(doc);
  }
  return 0;
}
