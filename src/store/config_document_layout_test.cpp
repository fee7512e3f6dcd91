// Whole-table and key edits of generated files written the way people write them
// (document_generator.h): after any sequence of deletes, moves, adds, appends, sets and
// unsets, a TOML reader reads the file as the old data with exactly the edit, every
// table keeps its own text, no comment changes its owner, and a table appended as the
// editors append it is parted as the others are.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/config_document.h"
#include "support/document_generator.h"
#include "support/document_reference.h"
#include "support/toml_reader.h"

namespace ConfigDocument {
namespace {

using lmtest::document_reference::layoutProblem;
using lmtest::document_reference::orderAfterDelete;
using lmtest::document_reference::orderAfterMove;
using lmtest::document_reference::Reference;
using lmtest::document_reference::reference;

using Generator = lmtest::document_generator::Generator<lmtest::document_generator::RandomChoices>;

// The neighbour item of the array "w" in the given direction, as a rule editor moves
// rules, or none.
std::optional<size_t> neighbourItem(const Reference& ref, size_t t, bool down) {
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

// Each comment line of the text (never a line of a value written over several lines)
// with the table whose own text holds it, and where it starts.
struct Owned {
  size_t at;
  std::string line;
  size_t table;
};
std::vector<Owned> commentOwners(std::string_view text) {
  const Reference ref = reference(text);
  const auto lines = lmtest::document_reference::splitLines(text);
  const auto strings = lmtest::document_reference::readStrings(text, lines);
  std::vector<Owned> out;
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::string_view line = text.substr(lines[l].start, lines[l].end - lines[l].start);
    const size_t first = line.find_first_not_of(" \t\r");
    if (strings.continues[l] || first == std::string_view::npos || line[first] != '#') continue;
    const size_t t = static_cast<size_t>(std::upper_bound(ref.own_starts.begin(), ref.own_starts.end() - 1,
                                                          lines[l].start) - ref.own_starts.begin()) - 1;
    out.push_back({lines[l].start, std::string(line), t});
  }
  return out;
}
std::vector<std::pair<std::string, size_t>> owners(const std::vector<Owned>& owned) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& o : owned) out.emplace_back(o.line, o.table);
  return out;
}

TEST(ConfigDocumentProperty, WholeTableEditsOfGeneratedFilesKeepEveryOwnerAndStayValid) {
  namespace gen_ns = lmtest::document_generator;
  Generator gen{{std::mt19937(20261213)}};
  std::vector<std::string> sample;  // results Python's TOML reader checks as well
  size_t edits = 0, values_over_lines = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text = gen.file();
    if (round < 12) sample.push_back(text);
    for (int step = 0; step < 8; ++step) {
      const Reference ref = reference(text);
      const size_t tables = ref.tables.size();
      const auto data = lmtest::tomlData(text);
      ASSERT_TRUE(data.has_value()) << text;
      const std::vector<size_t> keys = gen_ns::dataEntries(ref);
      for (size_t e = 0; e < ref.entries.size(); ++e) values_over_lines += ref.value_ends[e] != std::string::npos;
      // The data a TOML reader must find after the edit: the old data with exactly it.
      toml::table want = *data;
      Document doc(text);
      std::string what;
      std::optional<std::vector<size_t>> order;  // for deletes and moves
      std::string appended;                     // the table appended as the editors append
      size_t unset = 0;
      const size_t op = gen.below(7);
      if (op == 0 && tables > 1) {
        const size_t t = 1 + gen.below(tables - 1);
        what = "delete " + std::to_string(t);
        ASSERT_TRUE(doc.deleteTable(t)) << what;
        order = orderAfterDelete(ref, t);
        gen_ns::removeData(want, ref, t);
      } else if (op == 1 && tables > 1) {
        const size_t t = 1 + gen.below(tables - 1);
        const bool down = gen.chance(2);
        const auto other = ref.tables[t].repeated ? neighbourItem(ref, t, down) : std::optional<size_t>();
        if (!other) continue;
        what = "move " + std::to_string(t) + (down ? " after " : " before ") + std::to_string(*other);
        order = orderAfterMove(ref, t, *other, down);
        ASSERT_TRUE(order.has_value()) << what << "\n" << text;
        ASSERT_TRUE(doc.moveTable(t, *other, down)) << what;
        gen_ns::swapItems(want, ref, t, *other);
      } else if (op == 2) {
        const size_t t = gen.below(tables);
        const std::string key = "added" + std::to_string(gen.keys++);
        what = "add " + key + " to " + std::to_string(t);
        ASSERT_TRUE(doc.addToTable(t, key, "1"));
        gen_ns::dataTable(want, ref, t)->insert_or_assign(key, 1);
      } else if (op == 3) {
        const std::string name = "t" + std::to_string(gen.plain_tables++);
        what = "append a table";
        ASSERT_TRUE(doc.appendTable("[" + name + "]", "k", "1"));
        want.insert_or_assign(name, toml::table{{"k", 1}});
      } else if (op == 4 && !keys.empty()) {
        unset = keys[gen.below(keys.size())];
        const auto& e = ref.entries[unset];
        what = "unset " + e.key;
        ASSERT_TRUE(doc.deleteTableEntry(e.table_index, e.key));
        gen_ns::dataTable(want, ref, e.table_index)->erase(e.key);
      } else if (op == 5 && !keys.empty()) {
        const auto& e = ref.entries[keys[gen.below(keys.size())]];
        what = "set " + e.key;
        ASSERT_TRUE(doc.setEntryRaw(e.index, "2"));
        gen_ns::dataTable(want, ref, e.table_index)->insert_or_assign(e.key, 2);
      } else if (op == 6) {
        // As the editors append a table: laid out among the others by joinBlocks, the
        // last table as a block of its own.
        const std::string name = "t" + std::to_string(gen.plain_tables++);
        what = "append " + name + " as the editors do";
        appended = "[" + name + "]\nk = 1\n";
        std::vector<Block> blocks;
        if (tables > 1) blocks.push_back(doc.block(0, tables - 1));
        blocks.push_back(doc.block(tables - 1, tables));
        Block fresh;
        fresh.text = appended;
        blocks.push_back(fresh);
        doc = Document(joinBlocks(blocks, doc.ending()));
        want.insert_or_assign(name, toml::table{{"k", 1}});
      } else {
        continue;
      }
      ++edits;
      const std::string& after = doc.source();
      SCOPED_TRACE(what + " of:\n" + text + "\n---- gives:\n" + after);
      const auto read = lmtest::tomlData(after);
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(*read == want);
      if (order) {
        ASSERT_EQ(layoutProblem(text, after, *order), "");
      } else if (!appended.empty()) {
        // (A text of blank lines alone has no last table to part the new one from.)
        if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
          ASSERT_EQ(gen_ns::appendLayoutProblem(text, after, appended), "");
        }
      } else {
        // Keys and tables added, keys taken away or set: every comment that stays keeps
        // the table it belonged to, and no comment comes to stand above an added key.
        auto before_owners = commentOwners(text);
        const auto after_owners = commentOwners(after);
        if (op == 4) {
          // The unset key's own comments (the run right above its line) go with it.
          const size_t from = ref.entry_starts[unset], to = ref.entry_lines[unset].start;
          std::erase_if(before_owners, [&](const Owned& o) { return o.at >= from && o.at < to; });
        }
        ASSERT_EQ(owners(after_owners), owners(before_owners));
        if (op == 2) {
          const size_t at = after.find("added" + std::to_string(gen.keys - 1) + " = 1");
          ASSERT_NE(at, std::string::npos);
          for (const auto& o : after_owners) {
            ASSERT_FALSE(o.at + o.line.size() + 1 == at) << "under " << o.line;
          }
        }
      }
      if (round < 12) sample.push_back(after);
      text = after;
    }
  }
  EXPECT_GT(edits, 3000u);
  EXPECT_GT(values_over_lines, 1000u);
  for (const auto& text : sample) {
    auto reading = lmtest::readToml(text);
    if (!reading.available) break;
    EXPECT_TRUE(reading.ok) << reading.error << "\n" << text;
  }
}

}  // namespace
}  // namespace ConfigDocument
