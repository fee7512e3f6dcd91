#include "collections/table_edits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/document_generator.h"
#include "support/document_reference.h"

namespace {

using ConfigDocument::Document;

// The same edits made one after the other on the whole document and through
// TableEdits give the same text, including at a last line without a line feed.
TEST(TableEdits, EditsApartGiveWhatEditsInPlaceGive) {
  const std::string texts[] = {
      "top = 1\n[a]\nx = 1\ny = 2 # two\n\n[[b]]\nz = 3\n[c]\nw = 4",
      "[a]\r\nx = 1\r\n[b]\nz = 3\n[c]\n",
      "# only a comment\n[a]\n[b]\nk = v\n",
      "# about a\n[a]\nx = 1\n# about b\n[[b]]\ny = 2\n# hint\n[b.hint]\nz = 3\n\n# c\n[[b]]\nw = 4",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const size_t tables = Document(text).tableCount();
    for (size_t t = 1; t < tables; ++t) {
      // Change table t: its first entry's value, a new key, and then every other table
      // removed in turn; finally a table appended.
      for (size_t gone = 0; gone < tables; ++gone) {
        if (gone == t) continue;
        Document whole(text);
        collections::TableEdits edits(whole);
        Document* part = *edits.table(t);
        auto first = whole.entries();
        size_t local_entries = part->entryCount();
        if (local_entries > 0) {
          ASSERT_TRUE(part->setEntryRaw(0, "\"new\"").has_value());
        }
        ASSERT_TRUE(part->addToTable(1, "added", "7").has_value());
        // A table inside the entry of the one edited, or holding it, cannot go apart.
        const bool nested = gone != 0 && ((gone < t && t < whole.entryEnd(gone)) || (t < gone && gone < whole.entryEnd(t)));
        if (gone != 0) {
          auto removed = edits.remove(gone);
          ASSERT_EQ(removed.has_value(), !nested);
          if (nested) continue;
        }
        edits.append("[[appended]]\nq = 1\n");
        const std::string rendered = edits.render();

        Document expect(text);
        if (local_entries > 0) {
          size_t global = 0;
          while (first[global].table_index != t) ++global;
          ASSERT_TRUE(expect.setEntryRaw(global, "\"new\"").has_value());
        }
        ASSERT_TRUE(expect.addToTable(t, "added", "7").has_value());
        if (gone != 0) {
          ASSERT_TRUE(expect.deleteTable(gone).has_value());
        }
        ASSERT_TRUE(expect.appendTable("[[appended]]", "q", "1").has_value());
        EXPECT_EQ(rendered, expect.source()) << "table " << t << ", removed " << gone;
      }
    }
  }
}

TEST(TableEdits, RootTableAndMissingTablesAreRefused) {
  Document doc("[a]\n");
  collections::TableEdits edits(doc);
  EXPECT_EQ(edits.table(0).error(), lm::Error::TableNotFound);
  EXPECT_EQ(edits.table(2).error(), lm::Error::TableNotFound);
  EXPECT_TRUE(edits.empty());
  EXPECT_EQ(edits.render(), "[a]\n");
  edits.append("[b]\nk = 1\n");
  EXPECT_EQ(edits.render(), "[a]\n\n[b]\nk = 1\n");
  Document empty;
  collections::TableEdits from_nothing(empty);
  from_nothing.append("[b]\nk = 1\n");
  EXPECT_EQ(from_nothing.render(), "[b]\nk = 1\n");
}

// A key removed from a table taken out leaves what removing it from the whole text
// leaves: the blank runs it stood between brought together as the longer one, a comment
// above it parted from what follows; only the text ends as it did. Over generated files
// with blank runs, comments ending tables and values written over several lines.
TEST(TableEdits, AKeyRemovedApartLeavesWhatARemovalInPlaceLeaves) {
  namespace gen_ns = lmtest::document_generator;
  gen_ns::Generator<gen_ns::RandomChoices> gen{{std::mt19937(20261213)}};
  size_t compared = 0, between = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = gen.file();
    const auto ref = lmtest::document_reference::reference(text);
    const std::string ending(Document(text).ending());
    for (size_t e : gen_ns::dataEntries(ref)) {
      const auto& entry = ref.entries[e];
      if (entry.table_index == 0) continue;
      Document whole(text);
      collections::TableEdits edits(whole);
      auto part = edits.table(entry.table_index);
      ASSERT_TRUE(part.has_value()) << text;
      ASSERT_TRUE((*part)->deleteTableEntry(1, entry.key)) << text;
      const std::string apart = edits.render();
      Document in_place(text);
      ASSERT_TRUE(in_place.deleteTableEntry(entry.table_index, entry.key));
      std::string want = in_place.source();
      want.resize(want.size() - in_place.ending().size());
      if (!ending.empty() && !want.empty() && want.back() != '\n') want += '\n';
      want += ending;
      ASSERT_EQ(apart, want) << "unset " << entry.key << " of:\n" << text;
      ++compared;
      // Blank lines both above the key's own lines and below them.
      const size_t above = ref.entry_starts[e];
      const size_t below = ref.entry_ends_at[e] + 1;
      between += above >= 2 && text[above - 1] == '\n' && text[above - 2] == '\n' && below + 1 < text.size() &&
                 (text[below] == '\n' || text.compare(below, 3, "  \n") == 0);
    }
  }
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(between, 200u);
}

}  // namespace
