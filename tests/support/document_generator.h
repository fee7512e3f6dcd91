#pragma once
// Configuration texts written the way people write them, for the document's property
// tests and its fuzz target: comments above headers and keys, comments ending tables,
// blank lines or none between tables and between keys, arrays of tables with sub-tables right after
// their item or further down, values written over several lines (basic and literal
// strings whose lines look like comments, assignments or headers, with blank lines
// inside), files ending in blank lines or without a final line feed. And the data a
// TOML reader must find after each whole-table or key edit of such a text: the old
// data with exactly that edit. Header-only, for the g++ test binary and the clang fuzz
// targets alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "document_reference.h"
#include "toml_data.h"

namespace lmtest::document_generator {

// Choices drawn from a seeded generator.
struct RandomChoices {
  std::mt19937 rng;
  size_t below(size_t n) { return rng() % n; }
};

// Choices read from bytes (a fuzzer's input), 0 once they run out.
struct ByteChoices {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t below(size_t n) { return pos < size ? data[pos++] % n : 0; }
};

// Tables "[t<n>]", repeated tables "[[w]]" and their sub-tables "[w.hint]"; keys
// "k<n>" are unique in the file. The lines inside values hold keys named "p" only, so
// an edit of a key by name never meets them.
template <class Choices>
struct Generator {
  Choices choices;
  int plain_tables = 0;
  int keys = 0;

  size_t below(size_t n) { return choices.below(n); }
  bool chance(size_t in) { return below(in) == 0; }

  std::string blankLines() {
    std::string out;
    for (size_t n = below(4); n > 1; --n) out += chance(4) ? "  \n" : "\n";
    return out;
  }
  std::string comments(const char* about) {
    std::string out;
    for (size_t n = below(3); n > 0; --n) out += "# " + std::string(about) + "\n";
    return out;
  }
  // A string over several lines, from its opening quotes to its closing ones. In an
  // array, whose "]" ends the closing line, that line does not start with "[": the line
  // grammar would read a header there.
  std::string multiLineString(bool in_array) {
    static const char* const kInner[] = {"# looks like a comment", "", "  ", "p = 1", "[[w]] is no header here",
                                         "it's # no comment", "  # indented", "say \\\"\"\"hi\\\"\"\""};
    static const char* const kClosing[] = {"# the last line", "p = 2", "[not a table]", "", "# ends with a quote\""};
    const bool literal = chance(2);
    const std::string quotes = literal ? "'''" : "\"\"\"";
    std::string out = quotes;
    if (chance(3)) out += "first line";
    out += '\n';
    for (size_t n = below(4); n > 0; --n) out.append(kInner[below(std::size(kInner))]) += '\n';
    const char* closing = kClosing[below(std::size(kClosing))];
    out.append(in_array && closing[0] == '[' ? "" : closing).append(quotes);
    // Up to two more quotes belong to the string.
    if (chance(4)) out += quotes[0];
    return out;
  }
  std::string value() {
    if (!chance(4)) return std::to_string(below(100));
    const bool in_array = chance(4);
    std::string text = multiLineString(in_array);
    return in_array ? "[" + text + ", 1]" : text;
  }
  std::string entries(size_t most) {
    std::string out;
    for (size_t n = below(most + 1); n > 0; --n) {
      // Keys set apart by blank lines, as people group them.
      if (chance(3)) out += blankLines();
      if (chance(3)) out += "# about k" + std::to_string(keys) + "\n";
      out += "k" + std::to_string(keys++) + " = " + value() + (chance(5) ? " # said after it" : "") + "\n";
    }
    if (chance(3)) out += blankLines() + "# the table's last word\n";
    return out;
  }
  std::string plainTable() {
    return comments("a table") + "[t" + std::to_string(plain_tables++) + "]\n" + entries(3);
  }
  std::string file() {
    std::string out;
    if (chance(2)) out += "# the file\n" + blankLines();
    if (chance(3)) out += entries(2);
    // A sub-table that stands apart waits for the next plain table.
    bool hint_pending = false;
    bool item_open = false;
    for (size_t n = 1 + below(7); n > 0; --n) {
      out += blankLines();
      if (chance(2)) {
        out += comments("a rule") + "[[w]]\nk" + std::to_string(keys++) + " = 1\n" + entries(1);
        item_open = true;
        hint_pending = false;
        if (chance(3)) {
          out += comments("its hint") + "[w.hint]\n" + entries(1);
        } else if (chance(3)) {
          hint_pending = true;
        }
      } else {
        out += plainTable();
        if (hint_pending && item_open) {
          out += blankLines() + comments("its hint, further down") + "[w.hint]\n" + entries(1);
          hint_pending = false;
        }
      }
    }
    if (chance(4)) {
      out += chance(2) ? "\n" : "\n  \n\n";
    } else if (chance(4) && !out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }
};

// ---- The data a TOML reader makes of a generated text ----

// The data table that table t of the line grammar's reading stands for, or null.
inline toml::table* dataTable(toml::table& root, const document_reference::Reference& ref, size_t t) {
  if (t == 0) return &root;
  size_t items = 0;
  for (size_t u = 1; u < t; ++u) items += ref.tables[u].repeated;
  const std::string& name = ref.tables[t].name;
  toml::array* array = root["w"].as_array();
  if (ref.tables[t].repeated) return array != nullptr && items < array->size() ? array->get(items)->as_table() : nullptr;
  if (name == "w.hint") {
    if (array == nullptr || items == 0 || items > array->size()) return nullptr;
    toml::table* item = array->get(items - 1)->as_table();
    return item != nullptr ? (*item)["hint"].as_table() : nullptr;
  }
  return root[name].as_table();
}

// Table t's item taken away, as Document::deleteTable takes it.
inline void removeData(toml::table& root, const document_reference::Reference& ref, size_t t) {
  const std::string& name = ref.tables[t].name;
  if (ref.tables[t].repeated) {
    size_t items = 0;
    for (size_t u = 1; u < t; ++u) items += ref.tables[u].repeated;
    toml::array* array = root["w"].as_array();
    array->erase(array->begin() + static_cast<std::ptrdiff_t>(items));
    if (array->empty()) root.erase("w");
  } else if (name == "w.hint") {
    size_t items = 0;
    for (size_t u = 1; u < t; ++u) items += ref.tables[u].repeated;
    root["w"].as_array()->get(items - 1)->as_table()->erase("hint");
  } else {
    root.erase(name);
  }
}

// Items wanted and other of the array changed places (they are neighbours).
inline void swapItems(toml::table& root, const document_reference::Reference& ref, size_t wanted, size_t other) {
  size_t a = 0, b = 0;
  for (size_t u = 1; u < wanted; ++u) a += ref.tables[u].repeated;
  for (size_t u = 1; u < other; ++u) b += ref.tables[u].repeated;
  toml::array& array = *root["w"].as_array();
  toml::table first = *array.get(a)->as_table();
  toml::table second = *array.get(b)->as_table();
  array.replace(array.begin() + static_cast<std::ptrdiff_t>(a), std::move(second));
  array.replace(array.begin() + static_cast<std::ptrdiff_t>(b), std::move(first));
}

// The entries of the text that are keys of the data: not lines inside a value.
inline std::vector<size_t> dataEntries(const document_reference::Reference& ref) {
  std::vector<size_t> out;
  for (size_t e = 0; e < ref.entries.size(); ++e) {
    if (!ref.entry_continues[e]) out.push_back(e);
  }
  return out;
}

// The neighbour item of the array "w" in the given direction, as a rule editor moves
// rules, or none.
inline std::optional<size_t> neighbourItem(const document_reference::Reference& ref, size_t t, bool down) {
  if (down) {
    for (size_t u = t + 1; u < ref.tables.size(); ++u) {
      if (ref.tables[u].repeated) return u;
    }
  } else {
    for (size_t u = t; u > 1; --u) {
      if (ref.tables[u - 1].repeated) return u - 1;
    }
  }
  return std::nullopt;
}

// One edit of a kind the editors make, drawn by the generator and made on a document
// of a generated text, with the data a TOML reader must then find in it.
struct Step {
  enum Op { none, remove, move, add, append, unset, set, append_laid_out } op = none;
  std::string what;
  bool failed = false;  // the document refused it
  toml::table want;     // the old data with exactly the edit
  std::optional<std::vector<size_t>> order;  // removes and moves: the old tables in their new order
  std::string appended;                      // the table appended as the editors append one
  size_t entry = 0;                          // the entry unset
  std::string key;                           // the key added
};

template <class Choices>
Step randomEdit(Generator<Choices>& gen, ConfigDocument::Document& doc, const document_reference::Reference& ref,
                const toml::table& data) {
  using ConfigDocument::Block;
  Step step;
  step.want = data;
  const size_t tables = ref.tables.size();
  const std::vector<size_t> keys = dataEntries(ref);
  const size_t op = gen.below(7);
  if (op == 0 && tables > 1) {
    const size_t t = 1 + gen.below(tables - 1);
    step.op = Step::remove;
    step.what = "delete " + std::to_string(t);
    step.failed = !doc.deleteTable(t);
    step.order = document_reference::orderAfterDelete(ref, t);
    removeData(step.want, ref, t);
  } else if (op == 1 && tables > 1) {
    const size_t t = 1 + gen.below(tables - 1);
    const bool down = gen.chance(2);
    const auto other = ref.tables[t].repeated ? neighbourItem(ref, t, down) : std::optional<size_t>();
    if (!other) return step;
    step.op = Step::move;
    step.what = "move " + std::to_string(t) + (down ? " after " : " before ") + std::to_string(*other);
    step.order = document_reference::orderAfterMove(ref, t, *other, down);
    step.failed = !step.order || !doc.moveTable(t, *other, down);
    if (!step.failed) swapItems(step.want, ref, t, *other);
  } else if (op == 2) {
    const size_t t = gen.below(tables);
    step.op = Step::add;
    step.key = "added" + std::to_string(gen.keys++);
    step.what = "add " + step.key + " to " + std::to_string(t);
    step.failed = !doc.addToTable(t, step.key, "1");
    dataTable(step.want, ref, t)->insert_or_assign(step.key, 1);
  } else if (op == 3 || op == 6) {
    const std::string name = "t" + std::to_string(gen.plain_tables++);
    step.want.insert_or_assign(name, toml::table{{"k", 1}});
    if (op == 3) {
      step.op = Step::append;
      step.what = "append " + name;
      step.failed = !doc.appendTable("[" + name + "]", "k", "1");
      return step;
    }
    // As the editors append a table: laid out among the others by joinBlocks, the last
    // table a block of its own.
    step.op = Step::append_laid_out;
    step.what = "append " + name + " as the editors do";
    step.appended = "[" + name + "]\nk = 1\n";
    std::vector<Block> blocks;
    if (tables > 1) blocks.push_back(doc.block(0, tables - 1));
    blocks.push_back(doc.block(tables - 1, tables));
    Block fresh;
    fresh.text = step.appended;
    blocks.push_back(fresh);
    doc = ConfigDocument::Document(ConfigDocument::joinBlocks(blocks, doc.ending()));
  } else if ((op == 4 || op == 5) && !keys.empty()) {
    const auto& e = ref.entries[keys[gen.below(keys.size())]];
    toml::table* table = dataTable(step.want, ref, e.table_index);
    if (op == 4) {
      step.op = Step::unset;
      step.entry = e.index;
      step.what = "unset " + e.key;
      step.failed = !doc.deleteTableEntry(e.table_index, e.key);
      table->erase(e.key);
    } else {
      step.op = Step::set;
      step.what = "set " + e.key;
      step.failed = !doc.setEntryRaw(e.index, "2");
      table->insert_or_assign(e.key, 2);
    }
  }
  return step;
}

// What stands wrong in the layout of `after`, the text `before` with one table appended
// as the editors append tables (parted from the last table as that table was parted
// from the one above it; a comment ending it never directly above the new table; the
// text ending as it did); empty when all holds. A text of blank lines alone has no last
// table to part the new one from, and is not judged.
inline std::string appendLayoutProblem(std::string_view before, std::string_view after, std::string_view table) {
  if (before.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  const auto old = document_reference::stretches(before), now = document_reference::stretches(after);
  const size_t last = old.own.size() - 1;
  if (now.own.size() != old.own.size() + 1) return "table count";
  for (size_t t = 0; t < old.own.size(); ++t) {
    std::string want = old.own[t];
    if (t == last && !want.empty() && want.back() != '\n') want += '\n';
    if (now.own[t] != want) return "own text of table " + std::to_string(t) + ": " + now.own[t];
    if (t < last && now.blank_after[t] != old.blank_after[t]) return "blank lines after table " + std::to_string(t);
  }
  if (now.own.back() != table) return "the new table: " + now.own.back();
  std::string gap = last > 0 ? old.blank_after[last - 1] : std::string();
  // With nothing but blank lines above the last table, nothing tells how the text
  // parts its tables: a blank line does.
  bool alone = true;
  for (size_t t = 0; t < last; ++t) alone = alone && old.own[t].find_first_not_of(" \t\r\n") == std::string::npos;
  if (alone) gap = "\n";
  const std::string& own = old.own[last];
  const size_t line = own.find_last_of('\n', own.size() >= 2 ? own.size() - 2 : 0);
  const std::string_view last_line = std::string_view(own).substr(line == std::string::npos ? 0 : line + 1);
  const size_t first = last_line.find_first_not_of(" \t\r");
  // The closing line of a value written over several lines is no comment, whatever it
  // looks like.
  const auto lines = document_reference::splitLines(before);
  const size_t at = static_cast<size_t>(last_line.data() - own.data()) + document_reference::reference(before).own_starts[last];
  const auto l = std::find_if(lines.begin(), lines.end(), [&](const document_reference::Line& x) { return x.start == at; });
  const bool in_value = l != lines.end() && document_reference::readStrings(before, lines).continues[l - lines.begin()];
  if (gap.empty() && first != std::string_view::npos && last_line[first] == '#' && !in_value) gap = "\n";
  if (now.blank_after[last] != gap) return "blank lines before the new table: '" + now.blank_after[last] + "'";
  if (now.ending != old.ending) return "ending";
  return {};
}

}  // namespace lmtest::document_generator
