// Whole-table edits of generated files written the way people write them: comments
// above headers and keys, comments ending tables, blank lines or none between tables,
// arrays of tables with sub-tables right after their item or further down. After any
// sequence of deletes, moves, adds and unsets the file reads as valid TOML wherever it
// did before, every table keeps its own text, and no comment changes its owner.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/config_document.h"
#include "support/document_reference.h"
#include "support/toml_reader.h"

namespace ConfigDocument {
namespace {

using lmtest::document_reference::layoutProblem;
using lmtest::document_reference::orderAfterDelete;
using lmtest::document_reference::orderAfterMove;
using lmtest::document_reference::Reference;
using lmtest::document_reference::reference;
using lmtest::document_reference::stretches;

// Whether TOML takes the tables and keys of a text made of the generator's pieces:
// plain tables declared once, "[w.hint]" only inside an item of "[[w]]" and once per
// item, keys once per table. (Values and names are all plain, so nothing else can
// make such a text invalid; a real reader checks a sample of the same texts below.)
bool validToml(std::string_view text) {
  const Reference ref = reference(text);
  std::set<std::string> plain;
  size_t items = 0;
  bool hinted = false;
  for (const auto& t : ref.tables) {
    if (t.index == 0) continue;
    if (t.repeated) {
      if (t.name != "w") return false;
      ++items;
      hinted = false;
    } else if (t.name == "w.hint") {
      if (items == 0 || hinted) return false;
      hinted = true;
    } else if (t.name == "w" || !plain.insert(t.name).second) {
      return false;
    }
  }
  std::map<size_t, std::set<std::string>> keys;
  for (const auto& e : ref.entries) {
    if (!keys[e.table_index].insert(e.key).second) return false;
  }
  return true;
}

struct Generator {
  std::mt19937 rng;
  int plain_tables = 0;
  int keys = 0;

  size_t below(size_t n) { return rng() % n; }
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
  std::string entries(size_t most) {
    std::string out;
    for (size_t n = below(most + 1); n > 0; --n) {
      if (chance(3)) out += "# about k" + std::to_string(keys) + "\n";
      out += "k" + std::to_string(keys++) + " = " + std::to_string(below(100)) + "\n";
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
    if (chance(4) && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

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

// Each comment line of the text with the table whose own text holds it.
std::vector<std::pair<std::string, size_t>> commentOwners(std::string_view text) {
  const auto parts = stretches(text);
  std::vector<std::pair<std::string, size_t>> out;
  for (size_t t = 0; t < parts.own.size(); ++t) {
    std::string_view own = parts.own[t];
    size_t pos = 0;
    while (pos < own.size()) {
      size_t nl = own.find('\n', pos);
      if (nl == std::string_view::npos) nl = own.size();
      std::string_view line = own.substr(pos, nl - pos);
      const size_t first = line.find_first_not_of(" \t\r");
      if (first != std::string_view::npos && line[first] == '#') out.emplace_back(line, t);
      pos = nl + 1;
    }
  }
  return out;
}

TEST(ConfigDocumentProperty, WholeTableEditsOfGeneratedFilesKeepEveryOwnerAndStayValid) {
  Generator gen{std::mt19937(20261213)};
  std::vector<std::string> sample;  // results a real TOML reader checks as well
  size_t edits = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text = gen.file();
    ASSERT_TRUE(validToml(text)) << text;
    if (round < 12) sample.push_back(text);
    for (int step = 0; step < 8; ++step) {
      const Reference ref = reference(text);
      const size_t tables = ref.tables.size();
      Document doc(text);
      std::string what;
      std::optional<std::vector<size_t>> order;  // for deletes and moves
      size_t unset = 0;
      const size_t op = gen.below(5);
      if (op == 0 && tables > 1) {
        const size_t t = 1 + gen.below(tables - 1);
        what = "delete " + std::to_string(t);
        ASSERT_TRUE(doc.deleteTable(t)) << what;
        order = orderAfterDelete(ref, t);
      } else if (op == 1 && tables > 1) {
        const size_t t = 1 + gen.below(tables - 1);
        const bool down = gen.chance(2);
        const auto other = ref.tables[t].repeated ? neighbourItem(ref, t, down) : std::optional<size_t>();
        if (!other) continue;
        what = "move " + std::to_string(t) + (down ? " after " : " before ") + std::to_string(*other);
        order = orderAfterMove(ref, t, *other, down);
        ASSERT_TRUE(order.has_value()) << what << "\n" << text;
        ASSERT_TRUE(doc.moveTable(t, *other, down)) << what;
      } else if (op == 2) {
        const size_t t = gen.below(tables);
        what = "add a key to " + std::to_string(t);
        ASSERT_TRUE(doc.addToTable(t, "added" + std::to_string(gen.keys++), "1"));
      } else if (op == 3) {
        what = "append a table";
        ASSERT_TRUE(doc.appendTable("[t" + std::to_string(gen.plain_tables++) + "]", "k", "1"));
      } else if (!ref.entries.empty()) {
        unset = gen.below(ref.entries.size());
        const auto& e = ref.entries[unset];
        what = "unset " + e.key;
        ASSERT_TRUE(doc.deleteTableEntry(e.table_index, e.key));
      } else {
        continue;
      }
      ++edits;
      const std::string& after = doc.source();
      SCOPED_TRACE(what + " of:\n" + text + "\n---- gives:\n" + after);
      ASSERT_TRUE(validToml(after));
      if (order) {
        ASSERT_EQ(layoutProblem(text, after, *order), "");
      } else {
        // Keys and tables added, keys taken away: every comment that stays keeps the
        // table it belonged to, and no comment comes to stand above an added key.
        auto before_owners = commentOwners(text), after_owners = commentOwners(after);
        if (op == 3) ASSERT_EQ(after_owners, before_owners);
        if (op == 4) {
          // The unset key's own comments (the run right above its line) go with it.
          size_t line = ref.entry_lines[unset].start, own = 0;
          while (line > 0) {
            const size_t above = text.rfind('\n', line - 2) == std::string::npos ? 0 : text.rfind('\n', line - 2) + 1;
            const std::string_view raw = std::string_view(text).substr(above, line - 1 - above);
            const size_t first = raw.find_first_not_of(" \t\r");
            if (first == std::string_view::npos || raw[first] != '#') break;
            ++own;
            line = above;
          }
          size_t before_line = 0;
          for (size_t pos = 0; pos < line;) {
            size_t nl = text.find('\n', pos);
            const std::string_view raw = std::string_view(text).substr(pos, nl - pos);
            const size_t first = raw.find_first_not_of(" \t\r");
            before_line += first != std::string_view::npos && raw[first] == '#';
            pos = nl + 1;
          }
          before_owners.erase(before_owners.begin() + static_cast<std::ptrdiff_t>(before_line),
                              before_owners.begin() + static_cast<std::ptrdiff_t>(before_line + own));
          ASSERT_EQ(after_owners, before_owners);
        }
        if (op == 2) {
          ASSERT_EQ(after_owners, before_owners);
          const size_t at = after.find("added" + std::to_string(gen.keys - 1) + " = 1");
          ASSERT_NE(at, std::string::npos);
          if (at > 0) {
            const size_t line = after.rfind('\n', at - 2);
            std::string_view above = std::string_view(after).substr(line == std::string::npos ? 0 : line + 1);
            above = above.substr(0, above.find('\n'));
            const size_t first = above.find_first_not_of(" \t\r");
            ASSERT_TRUE(first == std::string_view::npos || above[first] != '#') << "under " << above;
          }
        }
      }
      if (round < 12) sample.push_back(after);
      text = after;
    }
  }
  EXPECT_GT(edits, 3000u);
  for (const auto& text : sample) {
    auto reading = lmtest::readToml(text);
    if (!reading.available) break;
    EXPECT_TRUE(reading.ok) << reading.error << "\n" << text;
  }
}

}  // namespace
}  // namespace ConfigDocument
