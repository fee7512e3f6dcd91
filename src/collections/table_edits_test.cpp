#include "collections/table_edits.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
