/*
 * Tests the configuration document reader and editor against hand-written expectations, fixture
 * files and generated texts: how single lines are classified, how tables and entries are listed
 * and looked up, and how each edit changes exactly the bytes it must. Table-driven edit tests
 * describe each case as an EditCase, and expectEdit runs it, then checks that the edited Document
 * answers every query the way a Document read afresh from the expected text does. The property
 * tests walk whole corpora (the project's fixtures, generated texts and optional external TOML
 * folders) through expectEditsPreserveUntouchedBytes. That helper judges each result against the
 * independent reading in support/document_reference.h. A final group bounds the cost of per-item
 * queries on a document of about 100,000 lines.
 */
#include "store/config_document.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "support/document_reference.h"
#include "support/timing.h"
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fd.h"

namespace ConfigDocument {
namespace {

using Table = Document::Table;
using Entry = Document::Entry;
using Resolved = Document::ResolvedRaw;

// lm::readFile gets 1 << 20 (1048576) as its size argument. A failed read adds a non-fatal failure
// that names the path and yields an empty string, so the caller goes on with an empty text instead
// of stopping.
std::string readBytes(const std::string& path) {
  auto bytes = lm::readFile(path, 1 << 20);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.has_value() ? *bytes : std::string();
}

// Fixtures are read from tests/fixtures/documents under LUMAREN_SOURCE_DIR, the same folder
// ownCorpus walks.
std::string fixture(const std::string& name) {
  return readBytes(std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/documents/" + name);
}

using lmtest::document_reference::Line;
using lmtest::document_reference::Reference;
using lmtest::document_reference::reference;
using lmtest::document_reference::layoutProblem;
using lmtest::document_reference::orderAfterDelete;
using lmtest::document_reference::orderAfterMove;

// Independent answer to getRaw, computed from the reference reading: it looks through every entry
// of every table carrying that exact name, plain or repeated.
std::optional<std::string> referenceGetRaw(const Reference& ref, std::string_view section,
                                           std::string_view key) {
  std::optional<std::string> found;
  for (const auto& e : ref.entries) {
    // Assigning on every match instead of returning on the first makes the last match in text
    // order win. In the KeyedQueries text, x/k gives "3" from the [[x]] table, not "1" or "2" from
    // the first [x].
    if (ref.tables[e.table_index].name == section && e.key == key) found = e.value;
  }
  return found;
}

// ---- Line grammar ----

TEST(ConfigDocumentGrammar, ClassifiesLines) {
  // kind: 'h' plain header, 'r' repeated header, 'a' assignment, '-' ignored.
  struct Case {
    // Given both to the free grammar functions and, as a whole one-line text, to a Document.
    std::string_view line;
    char kind;
    std::string_view first = {};   // header name or key
    std::string_view second = {};  // value
  } cases[] = {
      {"[general]", 'h', "general"},
      {"  [ deco ration ]  # trailing", 'h', "deco ration"},
      {"[[ keybinds.custom ]]\r", 'r', "keybinds.custom"},
      {"[ ]", '-'},
      {"[[ \t]]", '-'},
      {"[[]]", 'h', "[]"},
      {"[[a]", 'h', "[a"},
      {"[a]]", 'h', "a]"},
      {"[a # b]", '-'},
      {"[a] = 1", 'a', "[a]", "1"},
      {"[a=b]", 'h', "a=b"},
      {"key = value", 'a', "key", "value"},
      {"\tkey=value # note", 'a', "key", "value"},
      {"\"quoted key\" = 1", 'a', "quoted key", "1"},
      {"'k#1' = 2", 'a', "k#1", "2"},
      {"\"\" = 1", '-'},
      {"'' = 1", '-'},
      {"\"a'b\" = 1", 'a', "a'b", "1"},
      {"\"a\"b\" = 1", '-'},
      {"k = \"a # b\" # c", 'a', "k", "\"a # b\""},
      {"k = 'a # b'#c", 'a', "k", "'a # b'"},
      {"k = \"say \\\"hi\\\" # x\" # c", 'a', "k", "\"say \\\"hi\\\" # x\""},
      {"k = 'back\\' # c", 'a', "k", "'back\\'"},
      {"k = it's # here", 'a', "k", "it's # here"},
      {"k = \"open # x", 'a', "k", "\"open # x"},
      {"k = a = b", 'a', "k", "a = b"},
      {"a \"=\" b = c", 'a', "a \"=\" b", "c"},
      {"'x=y' = z", 'a', "x=y", "z"},
      {"k = 1\r", 'a', "k", "1"},
      {"k =\r1", 'a', "k", "1"},
      {"k =\t\r 'v' \r# c", 'a', "k", "'v'"},
      {"k =", 'a', "k", ""},
      {"k = \t\r", 'a', "k", ""},
      {"# k = 1", '-'},
      {"", '-'},
      {" \t\r", '-'},
      {"just words", '-'},
      {"= 1", '-'},
      {"k # = 1", '-'},
      {"k\xff = \xfe\x80", 'a', "k\xff", "\xfe\x80"},
  };
  // The grammar is checked twice: once through the free functions cleanLine, parseHeader and
  // assignment, and once through a Document built from the raw line.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    // cleanLine drops the unquoted comment, surrounding blanks and tabs, and carriage returns
    // before the line is classified.
    auto clean = cleanLine(c.line);
    auto header = parseHeader(clean);
    // An assignment is sought only when the line is not a header. A text like "[a] = 1" is
    // rejected by parseHeader and then read as an assignment whose key is "[a]".
    auto assign = header ? std::nullopt : assignment(clean);
    // The same letter code the cases use, so a mismatch shows both kinds in the failure message.
    char kind = header ? (header->repeated ? 'r' : 'h') : assign ? 'a' : '-';
    ASSERT_EQ(kind, c.kind);
    if (header) {
      EXPECT_EQ(header->name, c.first);
    }
    if (assign) {
      EXPECT_EQ(assign->key, c.first);
      EXPECT_EQ(assign->value, c.second);
    }
    // The document reads a one-line text the same way.
    Document doc{std::string(c.line)};
    // The root table (index 0, empty name) is always present, so a header line gives two tables
    // and any other line gives one.
    EXPECT_EQ(doc.tableCount(), header ? 2u : 1u);
    // A line the grammar ignores, such as "just words" or "= 1", yields no entry at all, not an
    // entry with an empty key.
    EXPECT_EQ(doc.entryCount(), assign ? 1u : 0u);
    if (assign) {
      EXPECT_EQ(doc.entry(0)->key, c.first);
      EXPECT_EQ(doc.entry(0)->value, c.second);
    }
  }
}

// indexUnquoted returns the offset of the first wanted character standing outside quotes, or
// nullopt. A backslash escapes a quotation mark only inside double quotes, and a quote never
// closed hides the rest of the line.
TEST(ConfigDocumentGrammar, QuoteAwareSearch) {
  struct Case {
    std::string_view line;
    char wanted;
    // nullopt when the character occurs only inside quotes or not at all.
    std::optional<size_t> at;
  } cases[] = {
      {"a#b", '#', 1},
      {"\"#\"#", '#', 3},
      {"'#'#", '#', 3},
      {"\"'#\"", '#', std::nullopt},  // an apostrophe inside double quotes is ordinary
      {"'\"#'", '#', std::nullopt},
      {"\"\\\"#\"#", '#', 5},  // escaped quotation mark does not close
      {"'\\'#", '#', 3},       // no escapes inside apostrophes
      {"\\\"#\"#", '#', 4},    // nor outside quotes
      {"\"never closed #", '#', std::nullopt},
      {"k = v", '=', 2},
      {"", '#', std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexUnquoted(c.line, c.wanted), c.at) << c.line;
  }
  // withoutComment cuts at the first unquoted '#' and keeps the blank before it, so the quoted
  // "x#" stays part of the value.
  EXPECT_EQ(withoutComment("a = 'x#' # y"), "a = 'x#' ");
  // cleanLine also removes leading blanks and tabs and the carriage return after the comment,
  // leaving just "a = 1".
  EXPECT_EQ(cleanLine(" \ta = 1 \t# y\r"), "a = 1");
  // A trailing blank and carriage return are stripped even when the line has no comment.
  EXPECT_EQ(cleanLine("a = 1 \r"), "a = 1");
}

// ---- Listing and queries ----

TEST(ConfigDocument, ListsTablesAndEntriesOfAHandWrittenFile) {
  // The fixture mixes quoted keys, hashes inside strings, escaped quotes and a repeated header, so
  // every listing rule is exercised on one file.
  Document doc{fixture("handwritten.toml")};
  // Tables are listed as index, name and repeated flag. Both [[keybinds.custom]] headers give
  // separate tables with the same name, each with repeated set.
  std::vector<Table> tables = {{0, "", false},         {1, "general", false},
                               {2, "decoration", false}, {3, "keybinds.custom", true},
                               {4, "keybinds.custom", true}, {5, "appearance", false}};
  // Entries are index, table index, key and raw value. The value keeps its quotes and escapes
  // exactly as written and loses only the trailing comment; a quoted key is stored without its
  // quotes.
  std::vector<Entry> entries = {
      {0, 0, "mod", "\"super\""},
      {1, 0, "terminal", "'foot --server'"},
      {2, 1, "gaps_in", "5"},
      {3, 1, "gaps_out", "10"},
      {4, 1, "border size", "2"},
      {5, 1, "focus#mode", "\"click # not a comment\""},
      {6, 1, "title", "\"say \\\"hi\\\" # still the value\""},
      {7, 1, "motto", "'it''s'"},
      {8, 2, "rounding", "8"},
      {9, 2, "blur", "true"},
      {10, 3, "chord", "\"SUPER+Return\""},
      {11, 3, "action", "\"spawn foot\""},
      {12, 4, "chord", "\"SUPER+Q\""},
      {13, 4, "action", "\"close\""},
      {14, 5, "font_family", "\"Inter\""},
      {15, 5, "cursor_size", "24"},
      {16, 5, "unknown_key", "[1, 2, 3]"},
  };
  EXPECT_EQ(doc.tables(), tables);
  EXPECT_EQ(doc.entries(), entries);
  // entry(i) and table(i) must give the same records as the full listings, index by index.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(doc.entry(i), entries[i]);
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(doc.table(i), tables[i]);
  // An index one past the last gives nullopt instead of failing.
  EXPECT_EQ(doc.entry(entries.size()), std::nullopt);
  EXPECT_EQ(doc.table(tables.size()), std::nullopt);
  // Two tables are named keybinds.custom; getRaw answers from the later one (table 4), so the
  // value is "SUPER+Q", not "SUPER+Return".
  EXPECT_EQ(doc.getRaw("keybinds.custom", "chord"), "\"SUPER+Q\"");
  EXPECT_EQ(doc.getRaw("decoration", "blur"), "true");

  // A CRLF file yields the same keys and values as an LF file, with no carriage return left at the
  // end of any value.
  Document crlf{fixture("crlf.toml")};
  std::vector<Entry> crlf_entries = {{0, 1, "gaps_in", "5"},
                                     {1, 1, "layout", "\"dwindle\""},
                                     {2, 2, "kb_layout", "us"},
                                     {3, 2, "repeat_rate", "25"}};
  EXPECT_EQ(crlf.entries(), crlf_entries);
  EXPECT_EQ(crlf.table(2), (Table{2, "input", false}));

  // Bytes that are not valid UTF-8 are kept byte for byte in keys and values; nothing is decoded
  // or replaced.
  Document latin1{fixture("latin1.toml")};
  EXPECT_EQ(latin1.getRaw("shell", "font_family"), "\"Caf\xe9 Sans\"");
  EXPECT_EQ(latin1.getRaw("shell", "\xff\xfe"), "raw");
  EXPECT_EQ(latin1.getRaw("shell", "name"), "\"\xc3\x28\"");
}

// A default-built Document stands for an empty text.
TEST(ConfigDocument, EmptyTextHasOnlyTheRootTable) {
  Document doc;
  EXPECT_EQ(doc.tables(), (std::vector<Table>{{0, "", false}}));
  EXPECT_TRUE(doc.entries().empty());
  EXPECT_EQ(doc.getRaw("", "k"), std::nullopt);
  // The root table of an empty text has an empty own text; it is reported as such, not as nullopt.
  EXPECT_EQ(doc.tableSource(0), "");
  // There is no table 1, so there are no bounds for it.
  EXPECT_EQ(doc.tableBounds(1), std::nullopt);
  // The root table is never counted as a section, even under the empty name.
  EXPECT_EQ(doc.countSections("", {}), 0u);
}

TEST(ConfigDocument, KeyedQueries) {
  // Two plain [x] tables with a repeated [[x]] between them, [y] and [Y] differing only in case,
  // and an [old] table used below as an alias.
  const std::string text =
      "a = root\n"
      "[x]\n"
      "k = 1\n"
      "k = 2\n"
      "[[x]]\n"
      "k = 3\n"
      "[y]\n"
      "k = 4\n"
      "[old]\n"
      "k = 5\n"
      "j = 6\n"
      "[x]\n"
      "j = 7\n"
      "[Y]\n"
      "k = 8\n";
  Document doc{text};

  // One getRaw query and the raw value it must return, or nullopt when the key is not found.
  struct Get {
    std::string_view section, key;
    std::optional<std::string> want;
  } gets[] = {
      {"", "a", "root"},  {"x", "k", "3"},       {"x", "j", "7"},         {"y", "k", "4"},
      {"Y", "k", "8"},    {"", "k", std::nullopt}, {"X", "k", std::nullopt}, {"x", "a", std::nullopt},
      {"old", "K", std::nullopt},
  };
  // getRaw returns the last assignment of the key over all tables of exactly that name: x/k is "3"
  // from [[x]], and x/j is "7" from the second [x]. Names and keys compare case-sensitively, and
  // root keys are found only under the empty name.
  for (const auto& g : gets) {
    EXPECT_EQ(doc.getRaw(g.section, g.key), g.want) << g.section << "/" << g.key;
  }

  // Names is built from these arrays, so a test can pass a list of aliases of any length, or {}
  // for none.
  const std::array<std::string_view, 1> old = {"old"};
  const std::array<std::string_view, 1> y = {"y"};
  const std::array<std::string_view, 1> x = {"x"};
  const std::array<std::string_view, 2> y_old = {"y", "old"};
  const std::array<std::string_view, 1> root = {""};
  // A getRawAliases query and its expected ResolvedRaw, which carries the name of the table the
  // value came from.
  struct Alias {
    std::string_view section;
    Names aliases;
    std::string_view key;
    std::optional<Resolved> want;
  } aliases[] = {
      {"y", old, "k", Resolved{"old", "5"}},
      {"y", old, "j", Resolved{"old", "6"}},
      {"x", y, "k", Resolved{"y", "4"}},
      {"nope", x, "j", Resolved{"x", "7"}},
      {"x", {}, "k", Resolved{"x", "3"}},
      {"", {}, "a", std::nullopt},
      {"nope", root, "a", std::nullopt},
      {"y", {}, "j", std::nullopt},
  };
  // Where both the section and an alias hold the key in these rows (y/k, x/k), the alias's table
  // is the later one in the text and its value is returned. The empty name, as a section or as an
  // alias, never reaches the root's "a".
  for (const auto& a : aliases) {
    EXPECT_EQ(doc.getRawAliases(a.section, a.aliases, a.key), a.want) << a.section << "/" << a.key;
  }

  // countSections counts plain tables named by the section or an alias. The repeated [[x]] is left
  // out, so "x" alone counts 2.
  struct Count {
    std::string_view section;
    Names aliases;
    size_t want;
  } counts[] = {
      {"x", {}, 2}, {"x", x, 2}, {"x", y_old, 4}, {"", {}, 0}, {"", root, 0}, {"keybinds", {}, 0},
  };
  // Naming x again as an alias still counts 2, so a table is not counted twice. With y and old as
  // aliases the count is 2 + 1 + 1 = 4; [Y] is not counted.
  for (const auto& c : counts) EXPECT_EQ(doc.countSections(c.section, c.aliases), c.want) << c.section;

  // A table's own text runs from its header line to the next header. Index 7 is one past the last
  // table, so there is no source.
  struct Source {
    size_t table;
    std::optional<std::string> want;
  } sources[] = {
      {0, "a = root\n"},        {1, "[x]\nk = 1\nk = 2\n"}, {2, "[[x]]\nk = 3\n"},
      {5, "[x]\nj = 7\n"},      {6, "[Y]\nk = 8\n"},        {7, std::nullopt},
  };
  for (const auto& s : sources) {
    EXPECT_EQ(doc.tableSource(s.table), s.want) << s.table;
    auto bounds = doc.tableBounds(s.table);
    // The root table has a source but never has bounds, and neither does a table that does not
    // exist.
    if (s.table == 0 || !s.want) {
      EXPECT_EQ(bounds, std::nullopt);
    } else {
      ASSERT_TRUE(bounds);
      // The bounds slice the original text to exactly the same bytes tableSource returns.
      EXPECT_EQ(text.substr(bounds->start, bounds->end - bounds->start), *s.want);
    }
  }
  // "a = root\n" takes 9 bytes, so [x] starts at 9. "[x]\nk = 1\nk = 2\n" is 4 + 6 + 6 = 16 bytes,
  // so it ends at 25.
  EXPECT_EQ(doc.tableBounds(1), (Document::Bounds{9, 25}));
  // The last table "[Y]\nk = 8\n" is 10 bytes and runs to the end of the text.
  EXPECT_EQ(doc.tableBounds(6), (Document::Bounds{text.size() - 10, text.size()}));

  // A header's range starts at its line, blanks before the bracket included.
  Document indented{"a=1\n  [x]  # c\nb=2\n\t[[y]]\nc=3"};
  EXPECT_EQ(indented.tableSource(0), "a=1\n");
  // The indented header line, its comment included, begins table 1's range.
  EXPECT_EQ(indented.tableSource(1), "  [x]  # c\nb=2\n");
  EXPECT_EQ(indented.tableSource(2), "\t[[y]]\nc=3");
  Document headless{"a = 1\n# no header\n"};
  // Without a header the root table owns the whole text, including a trailing comment line.
  EXPECT_EQ(headless.tableSource(0), headless.source());
}

// ---- Edits ----

using Edit = std::function<lm::Status(Document&)>;

// Turns the bool result into an lm::Status so the call fits the Edit signature; false becomes
// EntryNotFound.
lm::Status deleteTableEntryAsStatus(Document& d, size_t table, std::string_view key) {
  if (d.deleteTableEntry(table, key)) return {};
  return lm::Error::EntryNotFound;
}

// deleteTableEntries returns how many lines it removed; zero is reported as EntryNotFound.
lm::Status deleteTableEntriesAsStatus(Document& d, size_t table, std::string_view key) {
  if (d.deleteTableEntries(table, key) > 0) return {};
  return lm::Error::EntryNotFound;
}

// One edit of a document: the text it must give, or the error that leaves it as it was.
struct EditCase {
  // Shown through SCOPED_TRACE, so a failure names its case.
  const char* name;
  // The text the Document is built from; when an error is expected, the source must still equal it
  // afterwards.
  std::string before;
  // Runs on the Document built from `before` and reports success or the error.
  Edit edit;
  std::string after;  // ignored when an error is expected
  // When set, the edit must fail with this error and change no byte.
  std::optional<lm::Error> error = std::nullopt;
};

// Runs one EditCase and checks both the new text and every answer the edited Document gives
// afterwards.
void expectEdit(const EditCase& c) {
  SCOPED_TRACE(c.name);
  Document doc{c.before};
  (void)doc.getRaw("", "");  // warm every lookup so a stale one would show below
  // The lookup is built before the edit, so the edit itself must keep the lookup in step with the
  // changed text.
  lm::Status status = c.edit(doc);
  if (c.error) {
    ASSERT_FALSE(status.has_value());
    // The errors are compared by their names, which is also what appears in the failure message.
    EXPECT_EQ(lm::errorName(status.error()), lm::errorName(*c.error));
    // A refused edit must leave the source unchanged, byte for byte.
    EXPECT_EQ(doc.source(), c.before);
    return;
  }
  ASSERT_TRUE(status.has_value()) << lm::errorName(status.error());
  // The exact bytes are compared, so an added blank, line feed or carriage return fails the case.
  EXPECT_EQ(doc.source(), c.after);
  // What the document answers afterwards is what a fresh read of the new text says.
  Document fresh{c.after};
  // A Document read afresh from the expected text is the yardstick: tables, entries and every
  // keyed lookup of the edited Document must match it.
  EXPECT_EQ(doc.tables(), fresh.tables());
  EXPECT_EQ(doc.entries(), fresh.entries());
  for (const auto& e : fresh.entries()) {
    // Each entry is looked up under its own table's name, so a stale lookup for any key of any
    // table would show here.
    auto name = fresh.table(e.table_index)->name;
    EXPECT_EQ(doc.getRaw(name, e.key), fresh.getRaw(name, e.key));
  }
}

TEST(ConfigDocumentEdits, ChangeExactlyTheExpectedBytes) {
  // Alias list for the setRawAliases cases, which find a key under "old" when asked for "new".
  const std::array<std::string_view, 1> old = {"old"};
  // Root key r, then t1 to t4; t3 has a leading comment and t4 is parted from t3 by a blank line.
  // The moveTable cases use it to show that a moved table carries its comment and that the blank
  // line stays where it was.
  const std::string four =
      "r = 0\n[t1]\na = 1\n[t2]\nb = 2\n# about t3\n[t3]\nc = 3\n\n[t4]\nd = 4\n";
  // Worked rules from these cases: an empty value before a comment takes the new text right before
  // the '#', as in "k =   X# c". New lines end with a bare line feed even in CRLF text.
  // deleteEntry takes the comment lines right above the entry, stopping at a blank line, a header,
  // another assignment or a line the grammar ignores. When one key's removal joins two blank runs,
  // the longer run stays, or the later one when both are equally long.
  const EditCase cases[] = {
      // setEntryRaw
      {"value between indentation, quoted key and comment", "  \"k\"=1 # c\n",
       [](Document& d) { return d.setEntryRaw(0, "22"); }, "  \"k\"=22 # c\n"},
      {"value on a CRLF line", "a = 1\r\nb = 2\r\n",
       [](Document& d) { return d.setEntryRaw(1, "3"); }, "a = 1\r\nb = 3\r\n"},
      {"quoted value holding a hash", "t = \"a # b\"  # c\n",
       [](Document& d) { return d.setEntryRaw(0, "\"z\""); }, "t = \"z\"  # c\n"},
      {"empty value before a comment", "k =   # c\n",
       [](Document& d) { return d.setEntryRaw(0, "X"); }, "k =   X# c\n"},
      {"empty value on a CRLF line", "k = \r\n",
       [](Document& d) { return d.setEntryRaw(0, "X"); }, "k = X\r\n"},
      {"entries are counted across tables, comments skipped", "[x]\n# k = 0\nk = 1\n[y]\nk = 2\n",
       [](Document& d) { return d.setEntryRaw(1, "9"); }, "[x]\n# k = 0\nk = 1\n[y]\nk = 9\n"},
      {"last line without line feed", "a = 1",
       [](Document& d) { return d.setEntryRaw(0, "2"); }, "a = 2"},
      {"missing entry", "a = 1\nb = 2\n", [](Document& d) { return d.setEntryRaw(2, "2"); }, "",
       lm::Error::EntryNotFound},
      // addToTable
      {"after the table's last line, before the blank line that parts the next header", "[a]\nx = 1\n\n[b]\n",
       [](Document& d) { return d.addToTable(1, "y", "2"); }, "[a]\nx = 1\ny = 2\n\n[b]\n"},
      {"last table without final line feed", "[a]\nx = 1",
       [](Document& d) { return d.addToTable(1, "y", "2"); }, "[a]\nx = 1\ny = 2\n"},
      {"root table of an empty text", "",
       [](Document& d) { return d.addToTable(0, "k", "v"); }, "k = v\n"},
      {"root table of a text starting with a header", "[a]\n",
       [](Document& d) { return d.addToTable(0, "k", "v"); }, "k = v\n[a]\n"},
      {"new lines end with a bare line feed in CRLF text", "[a]\r\nx = 1\r\n",
       [](Document& d) { return d.addToTable(1, "y", "2"); }, "[a]\r\nx = 1\r\ny = 2\n"},
      {"table of a repeated header", "[[a]]\nx = 1\n[[a]]\nx = 2\n",
       [](Document& d) { return d.addToTable(1, "y", "2"); }, "[[a]]\nx = 1\ny = 2\n[[a]]\nx = 2\n"},
      {"missing table", "[a]\n", [](Document& d) { return d.addToTable(2, "k", "v"); }, "",
       lm::Error::TableNotFound},
      // deleteEntry
      {"middle line with its comment", "a = 1\nb = 2 # c\nc = 3\n",
       [](Document& d) { return d.deleteEntry(1); }, "a = 1\nc = 3\n"},
      {"last line without line feed", "a = 1\nb = 2",
       [](Document& d) { return d.deleteEntry(1); }, "a = 1\n"},
      {"CRLF line", "a = 1\r\nb = 2\r\n", [](Document& d) { return d.deleteEntry(0); }, "b = 2\r\n"},
      {"missing entry", "a = 1\n", [](Document& d) { return d.deleteEntry(1); }, "",
       lm::Error::EntryNotFound},
      {"its comment lines go, not the next table's", "[k]\na = 1\n# about b\n#  more\nb = 2\n# about t\n[t]\n",
       [](Document& d) { return d.deleteEntry(1); }, "[k]\na = 1\n# about t\n[t]\n"},
      {"a comment parted by a blank line stays", "a = 1\n# about the rest\n\nb = 2\n",
       [](Document& d) { return d.deleteEntry(1); }, "a = 1\n# about the rest\n\n"},
      {"comment run stops at the header", "[k]\n# first\na = 1\n",
       [](Document& d) { return d.deleteEntry(0); }, "[k]\n"},
      {"comment run stops at another assignment", "a = 1 # mine\n\t# b's\r\nb = 2\r\nc = 3\n",
       [](Document& d) { return d.deleteEntry(1); }, "a = 1 # mine\nc = 3\n"},
      {"comment run stops at a line the grammar ignores", "a = [\n  1,\n]\n# c's\nc = 3\n",
       [](Document& d) { return d.deleteEntry(1); }, "a = [\n  1,\n]\n"},
      {"comments from the start of the text", "# c's\nc = 3",
       [](Document& d) { return d.deleteEntry(0); }, ""},
      // deleteTableEntry
      {"last assignment of the key in that table", "[a]\nk = 1\nk = 2\n[b]\nk = 3\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\nk = 1\n[b]\nk = 3\n"},
      {"its own comment with the table's last key", "[a]\nj = 1\n# the k\nk = 2\n# about b\n[b]\nk = 3\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\nj = 1\n# about b\n[b]\nk = 3\n"},
      {"between two blank runs it leaves the longer one", "[a]\nj = 1\n\n# the k\nk = 2\n\n\n[b]\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\nj = 1\n\n\n[b]\n"},
      {"and the later one when they are as long", "[a]\nj = 1\n\r\nk = 2\n\n[b]\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\nj = 1\n\n[b]\n"},
      {"the text ends as it did", "[a]\nj = 1\n\n# the k\nk = 2\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\nj = 1\n"},
      {"but a comment above the blank line stays parted", "[a]\n# j's\n\nk = 2\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "[a]\n# j's\n\n"},
      {"key only in another table", "[a]\nj = 1\n[b]\nk = 3\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "", lm::Error::EntryNotFound},
      {"table beyond the last", "k = 1\n",
       [](Document& d) { return deleteTableEntryAsStatus(d, 1, "k"); }, "", lm::Error::EntryNotFound},
      // deleteTableEntries
      {"every line of the key in that table, no other table's", "[a]\nk = 1\nj = 2\nk = 3\n[b]\nk = 4\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\nj = 2\n[b]\nk = 4\n"},
      {"each with its own comments", "[a]\n# first k\nk = 1 # said\nj = 2\n# second k\nk = 3\n# about b\n[b]\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\nj = 2\n# about b\n[b]\n"},
      {"blank runs parted by them become the longest", "[a]\nj = 1\n\nk = 1\n\n\nk = 2\n\ni = 3\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\nj = 1\n\n\ni = 3\n"},
      {"lines next to each other at the end of the text", "[a]\nj = 1\n\nk = 1\r\nk = 2",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\nj = 1\n"},
      {"a comment parted by a blank line stays", "[a]\nk = 1\n# j's\n\nk = 2\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\n# j's\n\n"},
      {"a line read inside a value goes with the value", "[a]\nk = '''\nk = 1'''\nj = 2\nk = 3\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "[a]\nj = 2\n"},
      {"no such key", "[a]\nj = 1\n[b]\nk = 3\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "", lm::Error::EntryNotFound},
      {"no such table", "k = 1\n",
       [](Document& d) { return deleteTableEntriesAsStatus(d, 1, "k"); }, "", lm::Error::EntryNotFound},
      // deleteTable
      {"last table, and no blank line is left at the end", "[a]\nx = 1\n\n[b]\ny = 2",
       [](Document& d) { return d.deleteTable(2); }, "[a]\nx = 1\n"},
      {"a blank line that parted the table from the next parts what was around it",
       "r = 1\n[a]\nx = 1\n\n[b]\ny = 2", [](Document& d) { return d.deleteTable(1); }, "r = 1\n\n[b]\ny = 2"},
      {"root table", "[a]\n", [](Document& d) { return d.deleteTable(0); }, "",
       lm::Error::CannotDeleteRootTable},
      {"missing table", "[a]\n", [](Document& d) { return d.deleteTable(2); }, "",
       lm::Error::TableNotFound},
      // appendTable
      {"to an empty text", "", [](Document& d) { return d.appendTable("[a]", "k", "v"); },
       "[a]\nk = v\n"},
      {"to a text without final line feed", "x = 1",
       [](Document& d) { return d.appendTable("[a]", "k", "v"); }, "x = 1\n\n[a]\nk = v\n"},
      {"to a text with final line feed", "x = 1\n",
       [](Document& d) { return d.appendTable("[[a]]", "k", "v"); }, "x = 1\n\n[[a]]\nk = v\n"},
      {"header with a leading blank", "x = 1\n",
       [](Document& d) { return d.appendTable(" [a]", "k", "v"); }, "", lm::Error::InvalidTableHeader},
      {"header with a comment", "x = 1\n",
       [](Document& d) { return d.appendTable("[a] # c", "k", "v"); }, "",
       lm::Error::InvalidTableHeader},
      {"header naming nothing", "", [](Document& d) { return d.appendTable("[ ]", "k", "v"); }, "",
       lm::Error::InvalidTableHeader},
      {"header spanning two lines", "",
       [](Document& d) { return d.appendTable("[a]\n[b]", "k", "v"); }, "",
       lm::Error::InvalidTableHeader},
      {"not a header", "", [](Document& d) { return d.appendTable("a", "k", "v"); }, "",
       lm::Error::InvalidTableHeader},
      // setRaw
      {"second plain table of a name, second line of a key",
       "[a]\nk = 1\n[a]\nk = 2 # two\nk = 3 # three\n",
       [](Document& d) { return d.setRaw("a", "k", "9"); },
       "[a]\nk = 1\n[a]\nk = 2 # two\nk = 9 # three\n"},
      {"root table key", "k = 1\n[a]\nk = 5\n", [](Document& d) { return d.setRaw("", "k", "2"); },
       "k = 2\n[a]\nk = 5\n"},
      {"new root key goes before the first header", "[a]\n",
       [](Document& d) { return d.setRaw("", "n", "2"); }, "n = 2\n[a]\n"},
      {"missing key is added to the table", "[a]\nk = 1\n\n[b]\n",
       [](Document& d) { return d.setRaw("a", "j", "2"); }, "[a]\nk = 1\nj = 2\n\n[b]\n"},
      {"repeated tables are never edited", "[[a]]\nk = 1\n",
       [](Document& d) { return d.setRaw("a", "k", "2"); }, "[[a]]\nk = 1\n\n[a]\nk = 2\n"},
      {"missing table is appended", "x = 1",
       [](Document& d) { return d.setRaw("a.b", "k", "v"); }, "x = 1\n\n[a.b]\nk = v\n"},
      {"section that cannot be a header", "x = 1\n",
       [](Document& d) { return d.setRaw("a#b", "k", "v"); }, "", lm::Error::InvalidTableHeader},
      {"section that would read back trimmed", "x = 1\n",
       [](Document& d) { return d.setRaw(" a", "k", "v"); }, "", lm::Error::InvalidTableHeader},
      {"section that would read back as a repeated table", "[[ [b] ]]\nk = 1\n",
       [](Document& d) { return d.setRaw("[b]", "k", "v"); }, "", lm::Error::InvalidTableHeader},
      // setRawAliases
      {"key found under an alias", "[old]\nk = 1\n[new]\nj = 2\n",
       [&](Document& d) { return d.setRawAliases("new", old, "k", "5"); },
       "[old]\nk = 5\n[new]\nj = 2\n"},
      {"last plain table of any name", "[new]\nj = 2\n[old]\nx = 1\n",
       [&](Document& d) { return d.setRawAliases("new", old, "k", "5"); },
       "[new]\nj = 2\n[old]\nx = 1\nk = 5\n"},
      {"no table of any name", "x = 1\n",
       [&](Document& d) { return d.setRawAliases("new", old, "k", "5"); }, "x = 1\n\n[new]\nk = 5\n"},
      {"key only in a repeated table", "[[new]]\nk = 1\n",
       [&](Document& d) { return d.setRawAliases("new", old, "k", "5"); },
       "[[new]]\nk = 1\n\n[new]\nk = 5\n"},
      // moveTable
      {"later table before an earlier one", four,
       [](Document& d) { return d.moveTable(3, 1, false); },
       "r = 0\n# about t3\n[t3]\nc = 3\n[t1]\na = 1\n[t2]\nb = 2\n\n[t4]\nd = 4\n"},
      {"earlier table after a later one", four, [](Document& d) { return d.moveTable(1, 3, true); },
       "r = 0\n[t2]\nb = 2\n# about t3\n[t3]\nc = 3\n[t1]\na = 1\n\n[t4]\nd = 4\n"},
      {"last table without final line feed moves first", "[a]\nx = 1\n[b]\ny = 2",
       [](Document& d) { return d.moveTable(2, 1, false); }, "[b]\ny = 2\n[a]\nx = 1\n"},
      {"table moves after the last one without final line feed", "[a]\nx = 1\n[b]\ny = 2",
       [](Document& d) { return d.moveTable(1, 2, true); }, "[b]\ny = 2\n[a]\nx = 1\n"},
      {"earlier table before a later one", four,
       [](Document& d) { return d.moveTable(1, 3, false); }, "", lm::Error::InvalidTableMove},
      {"later table after an earlier one", four, [](Document& d) { return d.moveTable(3, 1, true); },
       "", lm::Error::InvalidTableMove},
      {"root table", four, [](Document& d) { return d.moveTable(0, 1, false); }, "",
       lm::Error::InvalidTableMove},
      {"next to the root table", four, [](Document& d) { return d.moveTable(1, 0, false); }, "",
       lm::Error::InvalidTableMove},
      {"onto itself", four, [](Document& d) { return d.moveTable(2, 2, true); }, "",
       lm::Error::InvalidTableMove},
      {"missing target", four, [](Document& d) { return d.moveTable(1, 9, true); }, "",
       lm::Error::TableNotFound},
      // replace
      {"splice", "abcdef", [](Document& d) { return d.replace(1, 3, "XY"); }, "aXYdef"},
      {"append at the end", "abc", [](Document& d) { return d.replace(3, 3, "d"); }, "abcd"},
      {"reversed range", "abcdef", [](Document& d) { return d.replace(4, 3, "X"); }, "",
       lm::Error::InvalidArgument},
      {"range past the end", "abc", [](Document& d) { return d.replace(0, 4, ""); }, "",
       lm::Error::InvalidArgument},
  };
  // Every case goes through expectEdit, so each successful edit is also checked against a Document
  // read afresh from its expected text.
  for (const EditCase& c : cases) expectEdit(c);
}

// Comment lines written directly above a header introduce that table, and the headers
// that extend a repeated table's item are part of it: edits of one table leave its
// neighbours' comments and sub-tables where the user wrote them.
TEST(ConfigDocumentEdits, ATableKeepsItsLeadingCommentsAndItsItemsSubTables) {
  // Each table has a comment line directly above its header, which belongs to that table, not to
  // the one before.
  const std::string two = "# about a\n[a]\nx = 1\n# about b\n[b]\ny = 2\n";
  // An array item with a sub-table [window.hint] that belongs to it, followed by a second item.
  const std::string rule_with_hint = "[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n";
  // The sub-table stands after an unrelated [misc] yet belongs to the first [[window]] item, the
  // last item of its array above it.
  const std::string apart = "[[window]]\napp_id = \"a\"\n[misc]\nx = 1\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n";
  // A comment with blank lines on both sides, after the first item: it belongs to no header and
  // travels with the table it ends.
  const std::string kept_apart =
      "[[window]]\napp_id = \"a\"\n\n# about a, kept apart\n\n[[window]]\napp_id = \"b\"\n[misc]\nx = 1\n";
  // The comment for c is parted by a blank line and the comment for b is not; a deletion must keep
  // that difference.
  const std::string three_rules =
      "[[window]]\napp_id = 'a'\n# b\n[[window]]\napp_id = 'b'\n\n# c\n[[window]]\napp_id = 'c'\n";
  // A top comment and a blank line before [display], then two items each with its own comment;
  // swapping or deleting them must leave no blank line at the top or the end.
  const std::string monitors = "# top\n\n[display]\nx = 1\n\n# A\n[[output]]\nname = 'A'\n\n# B\n[[output]]\nname = 'B'\n";
  // A new key goes after the table's last line and above both the blank lines and the comment
  // lines that introduce the next header. A key is never put above its own table's header, and a
  // whole-table edit takes the table's leading comments and every sub-table of its item.
  const EditCase cases[] = {
      {"a new key goes above the comments introducing the next table", "[a]\nx = 1\n# about b\n[b]\ny = 2\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n# about b\n[b]\ny = 2\n"},
      {"above the blank line that parts a run of comments from the table", "[a]\nx = 1\n\n# one\n  # two\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n\n# one\n  # two\n[b]\n"},
      {"above every blank line, blanks and tabs too", "[a]\nx = 1\n \t\n\n# b\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n \t\n\n# b\n[b]\n"},
      {"CRLF blank lines", "[a]\r\nx = 1\r\n\r\n\r\n# b\r\n[b]\r\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\r\nx = 1\r\nz = 3\n\r\n\r\n# b\r\n[b]\r\n"},
      {"never above the table's own header", "[a]\n\n# b\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nz = 3\n\n# b\n[b]\n"},
      {"above a comment that ends the table, which would otherwise become the key's own",
       "[a]\nx = 1\n# a's note\n\n# b\n[b]\n", [](Document& d) { return d.addToTable(1, "z", "3"); },
       "[a]\nx = 1\nz = 3\n# a's note\n\n# b\n[b]\n"},
      {"the last table's comment at the end of a text without a final line feed", "[a]\nx = 1\n# end",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n# end"},
      {"never above the header", "[a]\n# nothing yet\n", [](Document& d) { return d.addToTable(1, "z", "3"); },
       "[a]\nz = 3\n# nothing yet\n"},
      {"a root key above the blank lines at the top", "\n# about a\n[a]\n",
       [](Document& d) { return d.addToTable(0, "k", "v"); }, "k = v\n\n# about a\n[a]\n"},
      {"without comments above the next header, still before the blank lines", "[a]\nx = 1\n\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n\n[b]\n"},
      {"the last table's key before its blank lines", "[a]\nx = 1\n\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n\n"},
      {"a comment a blank line parts from the header stays below the table's new key", "[a]\nx = 1\n# a's note\n\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nz = 3\n# a's note\n\n[b]\n"},
      {"CRLF comment lines", "[a]\r\nx = 1\r\n# about b\r\n[b]\r\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\r\nx = 1\r\nz = 3\n# about b\r\n[b]\r\n"},
      {"a root key goes above the comments of the first table", "# about a\n[a]\n",
       [](Document& d) { return d.addToTable(0, "k", "v"); }, "k = v\n# about a\n[a]\n"},
      {"a key of an item goes above its sub-table's comments", "[[window]]\na = 1\n# hint\n[window.hint]\nn = 1\n",
       [](Document& d) { return d.addToTable(1, "k", "2"); }, "[[window]]\na = 1\nk = 2\n# hint\n[window.hint]\nn = 1\n"},
      {"a deleted table takes its own comments and leaves the next one's", two,
       [](Document& d) { return d.deleteTable(1); }, "# about b\n[b]\ny = 2\n"},
      {"the last table deleted with its comments", two, [](Document& d) { return d.deleteTable(2); },
       "# about a\n[a]\nx = 1\n"},
      {"a moved table carries its comments", two, [](Document& d) { return d.moveTable(2, 1, false); },
       "# about b\n[b]\ny = 2\n# about a\n[a]\nx = 1\n"},
      {"the blank line between two swapped tables stays between them", "# a\n[[w]]\nx = 1\n\n# b\n[[w]]\ny = 2",
       [](Document& d) { return d.moveTable(2, 1, false); }, "# b\n[[w]]\ny = 2\n\n# a\n[[w]]\nx = 1\n"},
      {"an item goes with its sub-tables", rule_with_hint, [](Document& d) { return d.deleteTable(1); },
       "[[window]]\napp_id = \"b\"\n"},
      {"an item moves down with its sub-tables", rule_with_hint,
       [](Document& d) { return d.moveTable(1, 3, true); },
       "[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n"},
      {"an item moves up past another's sub-tables", rule_with_hint,
       [](Document& d) { return d.moveTable(3, 1, false); },
       "[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n"},
      {"nested sub-tables and arrays of the item", "[[window]]\na = 1\n[window.hint]\n[ window.hint.x ]\n[[window.y]]\n[[window]]\nb = 2\n",
       [](Document& d) { return d.deleteTable(1); }, "[[window]]\nb = 2\n"},
      {"a sub-table deleted alone", rule_with_hint, [](Document& d) { return d.deleteTable(2); },
       "[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n"},
      {"a name that only starts alike is another table", "[[window]]\na = 1\n[windows]\nb = 2\n",
       [](Document& d) { return d.deleteTable(1); }, "[windows]\nb = 2\n"},
      {"a plain table's dotted neighbour stays", "[a]\nx = 1\n[a.b]\ny = 2\n",
       [](Document& d) { return d.deleteTable(1); }, "[a.b]\ny = 2\n"},
      // A sub-table belongs to the last item of its array above it, wherever it stands.
      {"a sub-table standing apart goes with its item", apart,
       [](Document& d) { return d.deleteTable(1); }, "[misc]\nx = 1\n[[window]]\napp_id = \"b\"\n"},
      {"and comes to stand after it when the item moves", apart,
       [](Document& d) { return d.moveTable(1, 4, true); },
       "[misc]\nx = 1\n[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n"},
      {"an item moved up lands after the sub-tables of the item above it", apart + "[[window]]\napp_id = \"c\"\n",
       [](Document& d) { return d.moveTable(5, 4, false); },
       "[[window]]\napp_id = \"a\"\n[misc]\nx = 1\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"c\"\n"
       "[[window]]\napp_id = \"b\"\n"},
      {"an item moved down goes past the target's sub-table standing apart",
       "[[w]]\na = 1\n[[w]]\nb = 2\n[misc]\n[w.hint]\nn = 1\n",
       [](Document& d) { return d.moveTable(1, 2, true); }, "[[w]]\nb = 2\n[misc]\n[w.hint]\nn = 1\n[[w]]\na = 1\n"},
      {"a sub-table of an outer array's next item is not this item's",
       "[[a]]\n[[a.b]]\nx = 1\n[[a]]\n[a.b.c]\n", [](Document& d) { return d.deleteTable(2); },
       "[[a]]\n[[a]]\n[a.b.c]\n"},
      // Whole-table edits never hand a comment to another table nor glue what was parted.
      {"a trailing comment moves with its table, still parted from the next header", kept_apart,
       [](Document& d) { return d.moveTable(1, 2, true); },
       "[[window]]\napp_id = \"b\"\n\n[[window]]\napp_id = \"a\"\n\n# about a, kept apart\n\n[misc]\nx = 1\n"},
      {"the last line's comment does not come to lead a moved table",
       "[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n# last line of b\n",
       [](Document& d) { return d.moveTable(1, 2, true); },
       "[[window]]\napp_id = \"b\"\n# last line of b\n\n[[window]]\napp_id = \"a\"\n"},
      {"a delete keeps the blank line that parted the next table's comments", three_rules,
       [](Document& d) { return d.deleteTable(2); }, "[[window]]\napp_id = 'a'\n\n# c\n[[window]]\napp_id = 'c'\n"},
      {"swapped tables keep the blank line between them and none goes to the end", monitors,
       [](Document& d) { return d.moveTable(3, 2, false); },
       "# top\n\n[display]\nx = 1\n\n# B\n[[output]]\nname = 'B'\n\n# A\n[[output]]\nname = 'A'\n"},
      {"deleting the last table leaves no blank line at the end", monitors,
       [](Document& d) { return d.deleteTable(3); }, "# top\n\n[display]\nx = 1\n\n# A\n[[output]]\nname = 'A'\n"},
      {"deleting the first table leaves no blank line at the top", "[a]\n\n[b]\ny = 2\n",
       [](Document& d) { return d.deleteTable(1); }, "[b]\ny = 2\n"},
      {"an item after its own sub-table", rule_with_hint, [](Document& d) { return d.moveTable(1, 2, true); }, "",
       lm::Error::InvalidTableMove},
      {"a sub-table before its own item", rule_with_hint, [](Document& d) { return d.moveTable(2, 1, false); }, "",
       lm::Error::InvalidTableMove},
  };
  // Every case goes through expectEdit, so the whole-table edits are checked against a fresh
  // reading of their results too.
  for (const EditCase& c : cases) expectEdit(c);
  // The published ranges stay the header-to-header ones the identities are made of.
  Document doc{two};
  // tableSource still runs header to header, so it holds "# about b" even though that comment
  // belongs to b.
  EXPECT_EQ(doc.tableSource(1), "[a]\nx = 1\n# about b\n");
  // Table a's own text begins at its leading comment, offset 0, not at its header.
  EXPECT_EQ(doc.ownStart(1), 0u);
  EXPECT_EQ(doc.ownStart(2), two.find("# about b"));
  // Asking for the table one past the last gives the end of the text.
  EXPECT_EQ(doc.ownStart(3), two.size());
  // A key added to a lands where b's comment begins; for the last table, and one past it, that
  // point is the end of the text.
  EXPECT_EQ(doc.addPoint(1), two.find("# about b"));
  EXPECT_EQ(doc.addPoint(2), two.size());
  EXPECT_EQ(doc.addPoint(3), two.size());
  // The root table has no item range, just as it has no tableBounds.
  EXPECT_EQ(doc.entryBounds(0), std::nullopt);
  Document rules{rule_with_hint};
  // entryEnd gives the first table past the item: 3 both for item 1, whose sub-table is 2, and for
  // table 2 itself.
  EXPECT_EQ(rules.entryEnd(1), 3u);
  EXPECT_EQ(rules.entryEnd(2), 3u);
  // The item's range runs from offset 0 through its sub-table up to where the second [[window]]
  // begins.
  EXPECT_EQ(rules.entryBounds(1), (Document::Bounds{0, rule_with_hint.find("[[window]]\napp_id = \"b\"")}));
}

// A value written over several lines is one value: its lines are never some entry's or
// table's comments, no key goes among them, and it goes or is replaced whole. The
// queries still read each line alone.
TEST(ConfigDocumentEdits, AValueOverSeveralLinesIsNeverCutOrEntered) {
  // A basic string written over three lines whose lines look like a comment, a blank and another
  // comment; none of them is a comment to the editor.
  const std::string notes = "[a]\nx = 1\nnotes = \"\"\"\n# first\n\n# second\"\"\"\n";
  // A literal string over lines that look like comments, with a real comment after its closing
  // quotes and then a commented key.
  const std::string literal = "[a]\nnotes = '''\n# first\n# second''' # said after it\n# about y\ny = 2\n";
  // Shown by these cases: deleting a value takes all of its lines, setEntryRaw replaces them all
  // and keeps the comment after the closing quotes, and a key added to the table goes after the
  // last line.
  const EditCase cases[] = {
      {"a key under it keeps the value's last line", notes + "# about y\ny = 2\n",
       [](Document& d) { return d.deleteEntry(2); }, notes},
      {"the value goes whole, with its own comment", "[a]\nx = 1\n# the notes\n" + notes.substr(10),
       [](Document& d) { return d.deleteEntry(1); }, "[a]\nx = 1\n"},
      {"a literal one goes whole, its comment after it too", literal, [](Document& d) { return d.deleteEntry(0); },
       "[a]\n# about y\ny = 2\n"},
      {"replaced whole, the comment after it kept", literal, [](Document& d) { return d.setEntryRaw(0, "\"n\""); },
       "[a]\nnotes = \"n\" # said after it\n# about y\ny = 2\n"},
      {"a key added after it, not inside", notes, [](Document& d) { return d.addToTable(1, "z", "3"); },
       notes + "z = 3\n"},
      {"and before the next table's comments", notes + "# about b\n[b]\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, notes + "z = 3\n# about b\n[b]\n"},
      {"a table after it takes only its own comments", notes + "# about b\n[b]\ny = 2\n",
       [](Document& d) { return d.deleteTable(2); }, notes},
      {"escaped quotes and up to two more quotes do not close it early",
       "[a]\nq = \"\"\"say \\\"\"\"\n# hi\"\"\"\"\"\n# about y\ny = 2\n", [](Document& d) { return d.deleteEntry(1); },
       "[a]\nq = \"\"\"say \\\"\"\"\n# hi\"\"\"\"\"\n"},
      {"a value running into what the grammar reads as a header gets the key above it",
       "[a]\nx = 1\n# the notes\nnotes = \"\"\"\n[b]\n\"\"\"\n", [](Document& d) { return d.addToTable(1, "z", "3"); },
       "[a]\nx = 1\nz = 3\n# the notes\nnotes = \"\"\"\n[b]\n\"\"\"\n"},
      {"and such a value is left where it is when its key goes", "[a]\nnotes = \"\"\"\n[b]\n\"\"\"\n",
       [](Document& d) { return d.deleteEntry(0); }, "[a]\n[b]\n\"\"\"\n"},
      {"a string left open holds every line to the end", "[a]\nx = 1\nnotes = \"\"\"\n# open\n",
       [](Document& d) { return d.addToTable(1, "z", "3"); }, "[a]\nx = 1\nnotes = \"\"\"\n# open\nz = 3\n"},
  };
  // Every case goes through expectEdit, so the edited text must also read the same way a fresh
  // Document reads it.
  for (const auto& c : cases) expectEdit(c);
  // The grammar still reads the value's lines alone: an assignment there is an entry.
  EXPECT_EQ(Document("[a]\nv = '''\nk = 1'''\n").getRaw("a", "k"), "1'''");
}

// Whether an edited text still holds each value over several lines whole or not at
// all, judged against the text it came from: where a value's lines read as headers or
// entries to the line grammar, an edit of those would cut it or write into it.
TEST(ConfigDocumentEdits, TellsWhetherAnEditKeptTheValuesOverSeveralLinesWhole) {
  // Its lines "# one" and "k = 2\"\"\"" sit inside the string; the grammar reads the second as an
  // entry of its own.
  const std::string plain = "[a]\nx = 1\nnotes = \"\"\"\n# one\nk = 2\"\"\"\ny = 3\n";
  // The literal string holds a line the line grammar reads as the header [b].
  const std::string header = "[a]\nx = 1\nnotes = '''\n[b]\nk = 2'''\ny = 3\n";
  const struct Case {
    // Shown through SCOPED_TRACE as the case's label.
    const char* what;
    std::string before, after;
    // Expected result of keepsValuesOf: true when each value over several lines of `before` is in
    // `after` whole or not at all.
    bool kept;
  } cases[] = {
      {"a key added after a value", plain, plain + "z = 4\n", true},
      {"a value gone with its key", plain, "[a]\nx = 1\ny = 3\n", true},
      {"a value replaced by a one-line one", plain, "[a]\nx = 1\nnotes = 'n'\ny = 3\n", true},
      {"the entry inside a value deleted", plain, "[a]\nx = 1\nnotes = \"\"\"\n# one\ny = 3\n", false},
      {"a key written into a value", plain, "[a]\nx = 1\nnotes = \"\"\"\n# one\nz = 4\nk = 2\"\"\"\ny = 3\n", false},
      {"a value's opening line gone, its lines left", plain, "[a]\nx = 1\n# one\nk = 2\"\"\"\ny = 3\n", false},
      {"a key added above a value that holds a header", header,
       "[a]\nz = 4\nx = 1\nnotes = '''\n[b]\nk = 2'''\ny = 3\n", false},
      {"the table of such a value deleted up to that header", header, "[b]\nk = 2'''\ny = 3\n", false},
      {"its table gone whole", header + "[c]\nw = 5\n", "[c]\nw = 5\n", true},
      {"a table added after it", header, header + "\n[c]\nw = 5\n", true},
      {"a table added after it in a text without a final line feed", "[a]\nnotes = '''\n[b]'''",
       "[a]\nnotes = '''\n[b]'''\n\n[c]\nw = 5\n", true},
      {"a text left open that was closed", plain, "[a]\nnotes = \"\"\"\n# one\n", false},
      {"a text whose string was left open is not judged", "[a]\nnotes = \"\"\"\n# open\n", "[a]\n# open\n", true},
  };
  // Cases include a value replaced by a one-line value or deleted with its key, which count as
  // kept whole, and a deleted inner entry or a key written into the value, which do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The edited text is asked about the original. When the original's string is left open, no
    // judgement is made and the answer is true.
    EXPECT_EQ(Document(c.after).keepsValuesOf(Document(c.before)), c.kept);
  }
}

// Whether an edited text kept each value over several lines whose lines read as
// entries to the line grammar, or let it go only with every such entry named for
// removal: a value that goes, changes or moves would otherwise take unnamed entries.
TEST(ConfigDocumentEdits, TellsWhetherAValueHoldingEntriesWentOnlyWithThemNamed) {
  // Entries: x 0, notes 1, k 2 (read inside the value), y 3.
  const std::string plain = "[a]\nx = 1\nnotes = \"\"\"\n# one\nk = 2\"\"\"\ny = 3\n";
  // Its inner lines read only as comments, so the value holds no entries and may go without
  // anything being named.
  const std::string comments = "[a]\nnotes = '''\n# k = 2\n# one'''\n";
  // Two identical values in two [a] tables; each holds its own k entry, 1 and 3 in the entry
  // numbering.
  const std::string twice = "[a]\nv = '''\nk = 2'''\n[a]\nv = '''\nk = 2'''\n";  // k: 1 and 3
  const struct Case {
    const char* what;
    std::string before, after;
    // Indices into the text `noted_on` refers to; each one is noted as removed by name.
    std::vector<size_t> named;  // entries of `noted_on` the request removes by name
    // Expected result of keepsEntriesHeldBy for the edited text against `before`.
    bool kept;
    // Lets a case take its notes on a different text, such as a table lifted out of the text on
    // its own.
    std::string noted_on = {};  // the text the notes are taken on; `before` when empty
  } cases[] = {
      {"a key added after the value", plain, plain + "z = 4\n", {}, true},
      {"the value gone with its key, the entry inside it named", plain, "[a]\nx = 1\ny = 3\n", {2}, true},
      {"the value gone, nothing named", plain, "[a]\nx = 1\ny = 3\n", {}, false},
      {"the value gone, an entry outside it named", plain, "[a]\ny = 3\n", {0}, false},
      {"the value replaced by a one-line one", plain, "[a]\nx = 1\nnotes = 'n'\ny = 3\n", {}, false},
      {"the value moved under another table", plain, "[a]\nx = 1\ny = 3\n[b]\nnotes = \"\"\"\n# one\nk = 2\"\"\"\n",
       {}, false},
      {"its table moved whole", plain + "[c]\nw = 5\n", "[c]\nw = 5\n" + plain, {}, true},
      {"a value of comment lines alone gone", comments, "[a]\n", {}, true},
      {"one of two like values gone, its entry named", twice, "[a]\nv = '''\nk = 2'''\n", {3}, true},
      {"both gone, one entry named", twice, "[a]\n", {3}, false},
      {"gone, its entry named on its table lifted out of the text", "[z]\nw = 1\n" + plain, "[z]\nw = 1\n", {1},
       true, "[a]\nnotes = \"\"\"\n# one\nk = 2\"\"\"\n"},
      {"a string left open runs to the end: what is read after it goes unnamed", "[a]\nv = '''\nk = 2\n", "[a]\n", {},
       false},
      {"a string left open goes with the entry read after it named", "[a]\nv = '''\nk = 2\n", "[a]\n", {0, 1}, true},
  };
  // A value holding entries may go, change or move only if every entry read inside it is named.
  // Naming one of two identical values' entries covers just one of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // When noted_on is empty, the notes are taken on `before` itself.
    const Document noted_on(c.noted_on.empty() ? c.before : c.noted_on);
    NamedRemovals named;
    // Each named index is recorded against noted_on, so indices are read in the text the notes
    // were taken on.
    for (size_t e : c.named) named.note(noted_on, e);
    // The edited text is asked whether it kept, or let go with their names, all entries held by
    // values of `before`.
    EXPECT_EQ(Document(c.after).keepsEntriesHeldBy(Document(c.before), named), c.kept);
  }
}

// A run of edits in sequence against one fixture; table indices refer to the document as the
// earlier edits left it.
TEST(ConfigDocumentEdits, HandEditedFilesKeepEverythingElse) {
  Document doc{fixture("handwritten.toml")};
  const std::array<std::string_view, 1> decoration = {"decoration"};
  // Replaces an existing value in place.
  ASSERT_TRUE(doc.setRaw("general", "gaps_out", "12"));
  // decoration has no shadow key, so a new line is added at the end of that table.
  ASSERT_TRUE(doc.setRaw("decoration", "shadow", "false"));
  // Table 4 is the second [[keybinds.custom]] item; only its action line goes.
  ASSERT_TRUE(doc.deleteTableEntry(4, "action"));
  // No misc table exists, so a new table is appended at the end, which leaves appearance as table
  // 5.
  ASSERT_TRUE(doc.setRaw("misc", "vrr", "1"));
  // Moves appearance, with its comments, in front of decoration.
  ASSERT_TRUE(doc.moveTable(5, 2, false));
  ASSERT_TRUE(doc.setRaw("", "mod", "\"alt\""));
  // "decor" has no table, so rounding is found and replaced under the alias "decoration".
  ASSERT_TRUE(doc.setRawAliases("decor", decoration, "rounding", "4"));
  // The expected file holds the exact bytes, so every edit must have left the rest of the text
  // untouched.
  EXPECT_EQ(doc.source(), fixture("handwritten.edited.toml"));

  Document crlf{fixture("crlf.toml")};
  ASSERT_TRUE(crlf.setRaw("general", "layout", "\"master\""));
  // An added key in the CRLF file; as the edit cases show, the new line ends with a bare line
  // feed.
  ASSERT_TRUE(crlf.setRaw("input", "repeat_delay", "600"));
  ASSERT_TRUE(crlf.setRaw("general", "gaps_out", "3"));
  EXPECT_EQ(crlf.source(), fixture("crlf.edited.toml"));

  std::string latin1 = fixture("latin1.toml");
  Document bytes{latin1};
  ASSERT_TRUE(bytes.setRaw("shell", "font_family", "\"Noto\""));
  std::string want = latin1;
  // The quoted value is 11 bytes: two quotation marks, three letters, one more byte, a blank and
  // four letters. The expected text is the original with only those bytes swapped for "\"Noto\"".
  want.replace(want.find("\"Caf\xe9 Sans\""), 11, "\"Noto\"");
  EXPECT_EQ(bytes.source(), want);
}

TEST(ConfigDocument, CopiesAndMovesKeepTheirOwnText) {
  // Short texts live inside the string object itself, so a moved document must not
  // answer from an index of the old location.
  Document a{"[x]\nk = 1\n"};
  // The first query builds the lookup on the text held by `a`.
  ASSERT_EQ(a.getRaw("x", "k"), "1");
  // The copy has its own text and lookup, so editing it must not change what `a` answers.
  Document b = a;
  ASSERT_TRUE(b.setRaw("x", "k", "2"));
  EXPECT_EQ(a.getRaw("x", "k"), "1");
  EXPECT_EQ(b.getRaw("x", "k"), "2");
  // After the move, c answers from the text it now holds, not from b's old storage.
  Document c = std::move(b);
  EXPECT_EQ(c.getRaw("x", "k"), "2");
  EXPECT_EQ(c.entries(), (std::vector<Entry>{{0, 1, "k", "2"}}));
  // Copy assignment replaces a's text and lookup with c's.
  a = c;
  EXPECT_EQ(a.getRaw("x", "k"), "2");
  Document d;
  // Move assignment into a default-built Document, whose only table was the root.
  d = std::move(c);
  EXPECT_EQ(d.tables(), (std::vector<Table>{{0, "", false}, {1, "x", false}}));
  // The index went along with the text: what was left behind answers from its own.
  c = Document{"[y]\n"};
  // The object moved from, given a new text, answers only from that text.
  EXPECT_EQ(c.getRaw("x", "k"), std::nullopt);
  EXPECT_EQ(c.tables(), (std::vector<Table>{{0, "", false}, {1, "y", false}}));
  // Move construction from d, whose text had already come through a move assignment.
  Document e = std::move(d);
  EXPECT_EQ(e.getRaw("x", "k"), "2");
}

// Values replaced and lines inserted at once: the text is what the same edits give
// one by one, and the index, kept from the old text with only the edited lines read,
// answers every query as an index read afresh from the new text does.
TEST(ConfigDocumentEdits, EditsAtOnceGiveTheTextAndIndexOfTheNewText) {
  // Line pieces covering headers, spaced headers, entries with comments, ignored lines and strings
  // written over several lines.
  const std::vector<std::string> lines = {
      "[a]", "[[a]]", "[b.c]", " [ a ] # c", "x = 1", "y=2", "  x = 3  # note", "x = 'v # w'\r",
      "\"x\" = \"=\"", "x =", "x = \r 5", "# only a comment", "", "  ", "not an entry", "[x = 1",
      "z = \"open", "y = [1, 2] # list",
      // Values over several lines: their lines are kept, moved, or read anew.
      "s = \"\"\"", "# inside\"\"\"", "t = ''" "'", "p = 1''" "' # c", "u = \"\"\"one\"\"\""};
  // Raw values used for Edit::value, among them the empty one, one with a hash and a literal
  // string.
  const std::vector<std::string> raws = {"7", "\"a # b\"", "[1]", "'q'", "", "2]", "x # y", "''" "'b''" "'"};
  // Inserted blocks, each ending in a line feed, some of which add headers or a value over several
  // lines.
  const std::vector<std::string> inserts = {"x = 9\n", "[a]\ny = 8\n", "\n[[a]]\n", "# c\n\nx=1\n", "[n]\n",
                                            "v = \"\"\"\n# c\"\"\"\n"};
  // A fixed seed, so any failing text comes back on every run.
  std::mt19937 rng(7331);
  for (int round = 0; round < 4000; ++round) {
    // Builds a text of 0 to 9 pieces; the last piece lacks its line feed in about a third of the
    // texts.
    std::string text;
    const int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      text += lines[rng() % lines.size()];
      if (i + 1 < n || rng() % 3 != 0) text += '\n';
    }
    Document doc(text);
    const Reference before = reference(text);
    // Line starts, and per entry whether it is written: edits in text order.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts.push_back(i + 1);
    }
    // Splice keeps a pointer into storage and the edits refer to the same strings. Reserving 64
    // prevents any reallocation, since one round pushes at most one insert per line start (up to
    // 10), one value per entry (up to 9) and one tail piece.
    std::vector<std::string> storage;
    storage.reserve(64);
    // Built in text order, the order withEdits demands, as EditsAtOnceRefuseWhatTheyCannotPlace
    // shows.
    std::vector<Document::Edit> edits;
    // The same bytes replaced one by one from the last to the first, each placed by
    // the old text (a value's bytes found by writing a mark with setEntryRaw).
    struct Splice {
      // Byte range [start, end) of the old text; an insertion has start == end.
      size_t start, end;
      const std::string* text;
    };
    // Replayed from last to first on a separate Document to get the text withEdits must produce.
    std::vector<Splice> splices;
    // Walks the reference entries in text order alongside the line starts.
    size_t entry = 0;
    // Edits never overlap: a value written over several lines is replaced whole, so
    // nothing is placed among its lines.
    auto free = [&](size_t at) { return splices.empty() || at >= splices.back().end; };
    for (size_t start : starts) {
      const bool at_end = start == text.size();
      // About one line start in four gets an inserted block.
      if (rng() % 4 == 0 && (at_end || start == 0 || text[start - 1] == '\n') && free(start)) {
        storage.push_back(inserts[rng() % inserts.size()]);
        edits.push_back(Document::Edit::lines(start, storage.back()));
        // An insertion replaces the empty range at the line start.
        splices.push_back({start, start, &storage.back()});
      }
      // Only a line where an entry begins gets a value edit; inner lines of a value over several
      // lines are skipped.
      if (entry < before.entries.size() && before.entry_lines[entry].start == start) {
        // Writing a one-byte mark into a copy shows where the value's bytes begin; the size
        // difference shows how many there were.
        Document marked(text);
        ASSERT_TRUE(marked.setEntryRaw(entry, "\x01"));
        const size_t at = marked.source().find('\x01');
        // About half the entries get a new value, provided its position is not covered by an
        // earlier splice.
        if (rng() % 2 == 0 && free(at)) {
          storage.push_back(raws[rng() % raws.size()]);
          edits.push_back(Document::Edit::value(entry, storage.back()));
          // The old value length is text.size() + 1 - marked.size(). For "x = 12\n" (7 bytes) the
          // marked text is 6 bytes, at is 4, and end is 4 + 7 + 1 - 6 = 6, covering "12".
          splices.push_back({at, at + text.size() + 1 - marked.source().size(), &storage.back()});
        }
        // Counted whether or not the entry got an edit, so the index stays in step with the
        // reference entries.
        ++entry;
      }
    }
    // Only for a text whose last line lacks a line feed, and only when no splice reaches the end
    // of the text, so a value ending there is not followed by lines at the same offset.
    if (!text.empty() && text.back() != '\n' && rng() % 3 == 0 && free(text.size()) &&
        (splices.empty() || splices.back().end < text.size())) {
      // At the end of a last line without a line feed: it goes on.
      storage.push_back(rng() % 2 ? "\n[t]\nx = 4\n" : " = 5\nq = 6");
      // The appended piece continues the unterminated last line instead of starting a fresh one.
      edits.push_back(Document::Edit::lines(text.size(), storage.back()));
      splices.push_back({text.size(), text.size(), &storage.back()});
    }
    Document want(text);
    // Splices are replayed from last to first so each one's old-text offsets are still valid when
    // it is applied.
    for (size_t i = splices.size(); i-- > 0;) ASSERT_TRUE(want.replace(splices[i].start, splices[i].end, *splices[i].text));

    // withEdits returns a new Document and must leave doc untouched.
    auto got = doc.withEdits(edits);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(got->source(), want.source()) << text;
    EXPECT_EQ(doc.source(), text);
    // The reference reading of the expected text serves as the yardstick for the index withEdits
    // kept.
    const Reference after = reference(want.source());
    ASSERT_EQ(got->tables(), after.tables) << text << "\n->\n" << want.source();
    ASSERT_EQ(got->entries(), after.entries) << text << "\n->\n" << want.source();
    for (size_t t = 1; t < after.tables.size(); ++t) {
      // Header offsets of tables 1 and later must match the reference; the root table has no
      // bounds.
      ASSERT_EQ(got->tableBounds(t)->start, after.table_starts[t]);
      ASSERT_EQ(got->tableSource(t), want.tableSource(t));
    }
    for (size_t t = 0; t < after.tables.size(); ++t) {
      // Own starts and add points are compared for every table, root included, since addToTable
      // and the whole-table edits rely on them.
      ASSERT_EQ(got->ownStart(t), after.own_starts[t]) << want.source();
      ASSERT_EQ(got->addPoint(t), after.add_points[t]) << want.source();
    }
    for (const Entry& e : after.entries) {
      const std::string& name = after.tables[e.table_index].name;
      // Keyed lookups, and lastEntry compared against the Document the splices produced.
      ASSERT_EQ(got->getRaw(name, e.key), referenceGetRaw(after, name, e.key)) << want.source();
      ASSERT_EQ(got->lastEntry(name, e.key), want.lastEntry(name, e.key));
      // An edit through the kept index must write the same bytes as the same edit on a Document
      // read afresh.
      ASSERT_TRUE(got->setEntryRaw(e.index, "0"));  // edits read the kept offsets too
      Document check(want.source());
      ASSERT_TRUE(check.setEntryRaw(e.index, "0"));
      ASSERT_EQ(got->source(), check.source());
      // setEntryRaw changed got, so it is rebuilt before the next entry is checked.
      got = doc.withEdits(edits);
    }
  }
}

TEST(ConfigDocumentEdits, EditsAtOnceRefuseWhatTheyCannotPlace) {
  const Document doc("[a]\nx = 1\ny = 2\n[b]\nz = 3");
  using E = Document::Edit;
  struct Case {
    const char* label;
    std::vector<E> edits;
    lm::Error error;
  };
  // Offset 5 lies inside the x line, a block at 4 without a line feed would run into that line,
  // and 26 is past the end; edits must also come in text order.
  const std::vector<Case> cases = {
      {"no such entry", {E::value(3, "1")}, lm::Error::EntryNotFound},
      {"a value of two lines", {E::value(0, "1\n2")}, lm::Error::InvalidArgument},
      {"out of order", {E::value(1, "5"), E::value(0, "4")}, lm::Error::InvalidArgument},
      {"lines inside a line", {E::lines(5, "q = 1\n")}, lm::Error::InvalidArgument},
      {"lines that run into the next", {E::lines(4, "q = 1")}, lm::Error::InvalidArgument},
      {"past the end", {E::lines(26, "q = 1\n")}, lm::Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = doc.withEdits(c.edits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // A value edit, a block at the line start of [b], and a line feed at offset 25, which ends the
  // unterminated last line.
  auto fine = doc.withEdits(std::vector<E>{E::value(0, "4"), E::lines(16, "w = 0\n"), E::lines(25, "\n")});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->source(), "[a]\nx = 4\ny = 2\nw = 0\n[b]\nz = 3\n");
}

// ---- Byte preservation as a property over a corpus ----

std::vector<std::string> listFiles(const std::string& dir) {
  // Walks the folder recursively and returns regular files only; a folder that cannot be opened
  // gives an empty list.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // A name that cannot be stat-ed is skipped.
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto sub = listFiles(path);
      out.insert(out.end(), sub.begin(), sub.end());
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
  closedir(d);
  // The full path list is sorted, so the corpus comes in the same order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Texts built from the awkward pieces hand-written files contain.
std::vector<std::string> generatedTexts() {
  // Each piece becomes one line: malformed headers, empty keys, an unclosed array, non-UTF-8 bytes
  // and stray carriage returns among them.
  static const char* const pieces[] = {
      "# comment", "", "  ", "\t", "[general]", "  [ spaced name ]  # c", "[[rules]]",
      "[[ rules ]]", "[ ]", "[[]]", "key = value", "  indented = 1", "\"quoted key\" = \"v\"",
      "'single key' = 'v'", "k = \"a # b\" # c", "k = 'a # b' # c", "k = \"esc \\\" # x\"",
      "k = it's # open", "k =", "k = 1 # c", "= 1", "\"\" = 1", "k = [1, 2,", "  3]",
      "x = { a = 1 }", "weird \xff\xfe = \xc3\x28", "caf\xe9 = 1", "k = v\r", "[t]\r",
      "# \r", "k = \"open", "a = b = c", "[a] = 1", "[[a]",
  };
  // Fixed seed, so the 300 generated texts are the same on every run.
  std::mt19937 rng(20240611);
  // Edge texts: empty, only line feeds, a single entry or header without a line feed.
  std::vector<std::string> texts = {"", "\n", "\r\n", "k = v", "[x]", "\n\n\n"};
  for (int n = 0; n < 300; ++n) {
    std::string text;
    // 0 to 23 lines; one text in four uses CRLF endings.
    size_t lines = rng() % 24;
    bool crlf = rng() % 4 == 0;
    for (size_t i = 0; i < lines; ++i) {
      text += pieces[rng() % std::size(pieces)];
      text += crlf ? "\r\n" : "\n";
    }
    // In a CRLF text this removes only the line feed, leaving a lone carriage return at the end of
    // the last line.
    if (!text.empty() && rng() % 3 == 0) text.pop_back();  // no final line feed
    texts.push_back(std::move(text));
  }
  // 306 texts: the 6 fixed ones and the 300 generated ones.
  return texts;
}

// The project's own fixtures and the generated texts: always there.
std::vector<std::pair<std::string, std::string>> ownCorpus() {
  // Fixtures are named by their path, generated texts by "generated #" and their position.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& path : listFiles(std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/documents")) {
    out.emplace_back(path, readBytes(path));
  }
  auto generated = generatedTexts();
  for (size_t i = 0; i < generated.size(); ++i) {
    out.emplace_back("generated #" + std::to_string(i), std::move(generated[i]));
  }
  return out;
}

// Real-world texts, valid and invalid alike, from a folder that may be absent.
std::vector<std::pair<std::string, std::string>> tomlTexts(const std::string& dir) {
  // Only files ending in ".toml" are kept; an absent folder gives none.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& path : listFiles(dir)) {
    if (path.ends_with(".toml")) out.emplace_back(path, readBytes(path));
  }
  return out;
}

// The toml-test texts as Debian ships them (make check installs the package).
const std::string kPackagedTomlTests =
    "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests";
// Conformance texts under LUMAREN_SHARED_DIR.
const std::string kSharedTomlTests = std::string(LUMAREN_SHARED_DIR) + "/conformance/toml";

// The text with the byte range [start, end) removed.
std::string without(const std::string& text, size_t start, size_t end) {
  return text.substr(0, start) + text.substr(end);
}

// Every text loads and writes back unchanged, and each edit changes exactly the bytes
// it must, judged against the reference reading of the line grammar.
void expectEditsPreserveUntouchedBytes(const std::vector<std::pair<std::string, std::string>>& texts) {
  // Each text is checked in turn: reading, per-entry edits, per-table edits, a move and an
  // appended section.
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    // The reference reading is the yardstick for every check below.
    const Reference ref = reference(text);
    Document doc{text};
    ASSERT_EQ(doc.tables(), ref.tables);
    ASSERT_EQ(doc.entries(), ref.entries);
    // The views and the per-table ranges tell the same as the owning records.
    for (const auto& t : ref.tables) {
      // A table view, copied into an owning record, must equal the reference table.
      auto v = doc.tableView(t.index);
      ASSERT_EQ(Document::Table({v.index, std::string(v.name), v.repeated}), t);
      // tableEntries gives the half-open range [first, end) of the table's entry indices.
      auto [first, end] = doc.tableEntries(t.index);
      const std::vector<Entry> own(ref.entries.begin() + first, ref.entries.begin() + end);
      ASSERT_EQ(doc.entriesOf(t.index), own);
      // A table's entries are consecutive and ordered by table index: each entry in the range
      // carries that table, the one before it an earlier table, the one after it a later one.
      for (size_t i = first; i < end; ++i) ASSERT_EQ(ref.entries[i].table_index, t.index);
      if (first > 0) ASSERT_LT(ref.entries[first - 1].table_index, t.index);
      if (end < ref.entries.size()) ASSERT_GT(ref.entries[end].table_index, t.index);
    }
    for (const auto& e : ref.entries) {
      auto v = doc.entryView(e.index);
      ASSERT_EQ(Document::Entry({v.index, v.table_index, std::string(v.key), std::string(v.value)}), e);
    }
    for (const auto& e : ref.entries) {
      ASSERT_EQ(doc.getRaw(ref.tables[e.table_index].name, e.key),
                referenceGetRaw(ref, ref.tables[e.table_index].name, e.key));
    }
    // Reading alone never changes the text.
    ASSERT_EQ(doc.source(), text);

    for (const auto& e : ref.entries) {
      // The line where the entry's key is written.
      const Line line = ref.entry_lines[e.index];
      // A value written over several lines owns them up to the one closing it.
      const size_t last_end = ref.entry_ends_at[e.index];
      // One past the line feed ending that last line, clamped to the text size when the text ends
      // without one.
      const size_t line_stop = std::min(last_end + 1, text.size());
      {
        // A new value changes only bytes of its own lines, and only the value reads differently.
        Document edited{text};
        ASSERT_TRUE(edited.setEntryRaw(e.index, "\"X\""));
        const std::string& out = edited.source();
        // Nothing before the entry's line changes.
        ASSERT_EQ(out.compare(0, line.start, text, 0, line.start), 0);
        const size_t tail = text.size() - last_end;
        // Everything from the end of the value's last line onward is unchanged.
        ASSERT_EQ(out.compare(out.size() - tail, tail, text, last_end, tail), 0);
        // entriesAfterEdit computes from the reference what the entry list must become.
        ASSERT_EQ(edited.entries(), entriesAfterEdit(ref, e.index, "\"X\""));
        ASSERT_EQ(edited.tables(), ref.tables);
      }
      {
        Document edited{text};
        // The entry goes with the comment lines right above it, and nothing else.
        ASSERT_TRUE(edited.deleteEntry(e.index));
        // Exactly the range from the first comment line owned by the entry to the end of its
        // value's last line goes.
        ASSERT_EQ(edited.source(), without(text, ref.entry_starts[e.index], line_stop));
        // Only the number of remaining entries is compared here.
        ASSERT_EQ(edited.entries().size(), entriesAfterEdit(ref, e.index, std::nullopt).size());
      }
    }

    for (size_t t = 0; t < ref.tables.size(); ++t) {
      // A table's own text ends where the comments introducing the next one begin; a
      // key added to it stays above the blank lines before those comments.
      const size_t end = ref.add_points[t];
      // ownStart, addPoint and entryEnd must match the reference for every table.
      ASSERT_EQ(doc.ownStart(t), ref.own_starts[t]);
      ASSERT_EQ(doc.addPoint(t), end);
      ASSERT_EQ(doc.entryEnd(t), ref.entry_ends[t]);
      // The root table cannot be deleted, so deletion is tried from table 1 on.
      if (t > 0) {
        // The table goes with its leading comments and every table of its item; what
        // stays keeps its own text and its separation.
        Document edited{text};
        ASSERT_TRUE(edited.deleteTable(t));
        // layoutProblem returns an empty string when every remaining table keeps its own text and
        // its separation in the expected order.
        ASSERT_EQ(layoutProblem(text, edited.source(), orderAfterDelete(ref, t)), "") << text;
      }
      // A new key lands at the end of its table; everything around it stays.
      Document edited{text};
      ASSERT_TRUE(edited.addToTable(t, "added_key", "1"));
      const std::string& out = edited.source();
      // The bytes before the add point and after it are unchanged, so the new key lies exactly at
      // the add point.
      ASSERT_EQ(out.compare(0, end, text, 0, end), 0);
      ASSERT_EQ(out.compare(out.size() - (text.size() - end), text.size() - end, text, end), 0);
      auto added = edited.entries();
      ASSERT_EQ(added.size(), ref.entries.size() + 1);
      auto it = std::find_if(added.begin(), added.end(),
                             [](const Entry& x) { return x.key == "added_key" && x.value == "1"; });
      ASSERT_NE(it, added.end());
      // It belongs to the table it was added to.
      ASSERT_EQ(it->table_index, t);
    }

    // Moving the first table's item after the last table: every table keeps its own
    // text and its separation. The item may hold the last table itself.
    if (ref.tables.size() > 2) {
      // The last table index; with more than two tables, table 1 and the last are different
      // tables.
      const size_t last = ref.tables.size() - 1;
      Document moved{text};
      const lm::Status status = moved.moveTable(1, last, true);
      // orderAfterMove returns nullopt when the move is not allowed, for instance when item 1
      // holds the last table as a sub-table.
      if (auto order = orderAfterMove(ref, 1, last, true)) {
        ASSERT_TRUE(status);
        ASSERT_EQ(layoutProblem(text, moved.source(), *order), "") << text;
      } else {
        ASSERT_EQ(status.error(), lm::Error::InvalidTableMove);
        // A refused move leaves the text unchanged.
        ASSERT_EQ(moved.source(), text);
      }
    }

    // A new section follows the old text less the blank lines that end it, which end
    // the new one, and reads back.
    Document appended{text};
    // setRaw of a section that has no table appends a new table.
    ASSERT_TRUE(appended.setRaw("zz_fresh", "k", "1"));
    const Document old(text);
    // ending() gives the blank lines that close the old text.
    const std::string_view ending = old.ending();
    const size_t kept = text.size() - ending.size();
    // Everything before that ending stays as it was; the ending then closes the new text.
    ASSERT_EQ(appended.source().compare(0, kept, text, 0, kept), 0);
    if (kept > 0) ASSERT_TRUE(appended.source().ends_with(ending));
    // The appended section reads back through an ordinary lookup.
    ASSERT_EQ(appended.getRaw("zz_fresh", "k"), "1");
  }
}

TEST(ConfigDocumentProperty, ReadingAndEditingPreservesUntouchedBytes) {
  // ownCorpus always holds the 306 generated texts, so the size check cannot fail because fixtures
  // are missing.
  auto texts = ownCorpus();
  ASSERT_GT(texts.size(), 300u);
  expectEditsPreserveUntouchedBytes(texts);
}

// A corpus that is not on this machine is a skip that names its path, never a pass of
// nothing.
TEST(ConfigDocumentProperty, PackagedTomlTestTextsKeepTheirUntouchedBytes) {
  auto texts = tomlTexts(kPackagedTomlTests);
  // An absent folder is reported as a skip that names the path.
  if (texts.empty()) GTEST_SKIP() << "no texts in " << kPackagedTomlTests;
  // Once present, the package must supply more than 300 texts.
  ASSERT_GT(texts.size(), 300u);
  expectEditsPreserveUntouchedBytes(texts);
}

TEST(ConfigDocumentProperty, SharedConformanceTextsKeepTheirUntouchedBytes) {
  auto texts = tomlTexts(kSharedTomlTests);
  // No minimum count here; an empty folder is likewise a skip.
  if (texts.empty()) GTEST_SKIP() << "no texts in " << kSharedTomlTests;
  expectEditsPreserveUntouchedBytes(texts);
}

// ---- Cost ----

std::string largeDocument() {
  // Just under 1 MiB in 100,000 short lines: one header every 20 lines.
  std::string text;
  // Room for the whole text, which stays under 1 MiB.
  text.reserve(1 << 20);
  // Every 20th line is a header: 5000 headers plus the root give 5001 tables and 95000 entries.
  for (int i = 0; i < 100000; ++i) {
    // Keys are the line index in five hex digits, so each key is distinct; the value is the index
    // modulo 100.
    char line[64];
    int n = (i % 20 == 0) ? std::snprintf(line, sizeof line, "[s%d]\n", i / 20)
                          : std::snprintf(line, sizeof line, "k%05x=%d\n", i, i % 100);
    // Appends exactly the bytes snprintf wrote, without the terminating zero.
    text.append(line, n);
  }
  return text;
}

// Milliseconds, as a double, since the given time point.
double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Removing every line of a key in one pass leaves what removing its last line, again
// and again, leaves: each line goes with its own comments and each removal parts what
// stays as one removal does. Texts where a line of the key is read inside a value of
// the key are left out: there the one pass takes the value whole.
TEST(ConfigDocumentEdits, EveryLineOfAKeyGoesAsOneRemovalAfterAnotherTakesThem) {
  // The key k appears plain, with comments, indented, with a quoted hash, over several lines and
  // with a carriage return, among comments, blanks and headers.
  static const char* const pieces[] = {"k = 1",   "k=2 # c", "  k = 3", "k = \"a # b\"", "j = 1", "# c",
                                       "  # c",   "",        "  ",      "\t",            "[t]",   "[[t]]",
                                       "[u]",     "k = [1,", "  2]",    "k = '''",        "# x'''", "k = 4\r"};
  // Fixed seed, so the 3000 texts are the same on every run.
  std::mt19937 rng(4404);
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const bool crlf = rng() % 5 == 0;
    // 0 to 15 pieces; one text in five uses CRLF endings.
    for (size_t i = rng() % 16; i > 0; --i) text.append(pieces[rng() % std::size(pieces)]).append(crlf ? "\r\n" : "\n");
    // A third of the texts lose their last line feed, or only the line feed of a CRLF ending.
    if (!text.empty() && rng() % 3 == 0) text.pop_back();
    texts.push_back(std::move(text));
  }
  // The fixtures and generated texts of ownCorpus are compared as well.
  for (const auto& [name, text] : ownCorpus()) texts.push_back(text);
  size_t compared = 0;
  for (const std::string& text : texts) {
    const Document doc{text};
    for (size_t t = 0; t < doc.tableCount(); ++t) {
      std::vector<std::string> keys;
      const auto [first, end] = doc.tableEntries(t);
      // The distinct keys of the table, sorted and deduplicated, so each key is compared once per
      // table.
      for (size_t e = first; e < end; ++e) keys.emplace_back(doc.entryView(e).key);
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (const std::string& key : keys) {
        bool inside = false;
        size_t count = 0, last_end = 0;
        for (size_t e = first; e < end; ++e) {
          if (doc.entryView(e).key != key) continue;
          // entryLines gives the start of the entry's own lines (`own`) and the end of its last
          // line.
          const auto lines = doc.entryLines(e);
          // A later line of the key starting at or before the end of an earlier one is read inside
          // that earlier value.
          inside = inside || (count > 0 && lines.own <= last_end);
          last_end = lines.end;
          ++count;
        }
        // Such texts are skipped: the single pass removes the enclosing value whole, so the
        // results would differ.
        if (inside) continue;
        Document one_by_one{text};
        // Each call removes the key's last line in the table, until none is left.
        while (one_by_one.deleteTableEntry(t, key)) {
        }
        Document at_once{text};
        // The single pass must report one removal per line of the key.
        ASSERT_EQ(at_once.deleteTableEntries(t, key), count) << text;
        ASSERT_EQ(at_once.source(), one_by_one.source()) << "table " << t << " key " << key << " of\n" << text;
        ++compared;
      }
    }
  }
  // Makes sure the generated texts actually produced enough comparisons.
  EXPECT_GT(compared, 5000u);
}

TEST(ConfigDocument, PerItemQueriesOfALargeDocumentDoNotRescan) {
  Document doc{largeDocument()};
  // The text must stay under 1 MiB (1048575 bytes or fewer).
  ASSERT_LE(doc.source().size(), 1048575u);
  auto start = std::chrono::steady_clock::now();
  auto tables = doc.tables();
  auto entries = doc.entries();
  ASSERT_EQ(tables.size(), 5001u);
  ASSERT_EQ(entries.size(), 95000u);
  // One lookup per entry and per table: quadratic work here would take minutes.
  size_t found = 0;
  // 95000 keyed lookups, each of which must find its value.
  for (const auto& e : entries) found += doc.getRaw(tables[e.table_index].name, e.key).has_value();
  // 5001 table sources; the root's own text is empty but still present.
  for (const auto& t : tables) found += doc.tableSource(t.index).has_value();
  for (size_t i = 0; i < entries.size(); ++i) found += doc.entry(i).has_value();
  // 95000 lookups, 95000 entry fetches and 5001 sources: 195001.
  EXPECT_EQ(found, 95000u * 2 + 5001u);
  ASSERT_TRUE(doc.setRaw("s2500", "k0c351", "0"));
  EXPECT_EQ(doc.getRaw("s2500", "k0c351"), "0");
  // Replacing a value leaves the number of entries unchanged.
  EXPECT_EQ(doc.entryCount(), 95000u);
  // The limit comes from lmtest::timeBudgetMs for 5000 ms.
  EXPECT_LT(elapsedMs(start), lmtest::timeBudgetMs(5000.0));
}

// The DISABLED_ prefix means it runs only when disabled tests are asked for; it prints timings
// instead of checking them.
TEST(ConfigDocument, DISABLED_Benchmark) {
  const std::string text = largeDocument();
  auto t0 = std::chrono::steady_clock::now();
  Document doc{text};
  auto tables = doc.tables();
  auto entries = doc.entries();
  double listing = elapsedMs(t0);
  t0 = std::chrono::steady_clock::now();
  size_t hits = 0;
  for (const auto& e : entries) hits += doc.getRaw(tables[e.table_index].name, e.key).has_value();
  double lookups = elapsedMs(t0);
  t0 = std::chrono::steady_clock::now();
  // 0x7d1 is 2001, in table s100; each of the 100 edits replaces that value.
  for (int i = 0; i < 100; ++i) (void)doc.setRaw("s100", "k007d1", std::to_string(i));
  // The average time of one edit.
  double edits = elapsedMs(t0) / 100;
  std::printf("listing %zu tables + %zu entries: %.2f ms\n", tables.size(), entries.size(), listing);
  std::printf("%zu keyed lookups: %.2f ms\n", hits, lookups);
  std::printf("one edit + re-index: %.2f ms\n", edits);
}

}  // namespace
}  // namespace ConfigDocument
