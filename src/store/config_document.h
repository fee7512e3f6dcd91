#pragma once
// One configuration file held as its exact text. Every question is answered from
// that text by the line grammar below, and every edit splices the text so that the
// bytes it did not have to touch (comments, blank lines, spacing, order, unknown
// keys) stay exactly as the user wrote them.
//
// Line grammar: lines split at "\n" (the line feed belongs to no line; a text that
// ends with "\n" has no further empty line). A comment starts at the first "#"
// outside quotes; quotes are "'" and "\"", and a backslash escapes the next byte
// only inside "\"". After the comment is cut and spaces, tabs and carriage returns
// are trimmed, a line is a header ("[name]" plain, "[[name]]" repeated), an
// assignment ("key = value", split at the first "=" outside quotes), or ignored.
//
// Numbering: table 0 is the root table (the text before the first header, named
// ""); every header line, of either kind, opens the next table. Entries (assignment
// lines) count from 0 in file order. An edit renumbers what follows it, so list
// again after each edit.
//
// Records handed out (Table, Entry, ResolvedRaw, tableSource) are owning copies:
// nothing dangles when the document changes. Queries build an index of the current
// text once and reuse it until the next edit, so repeated queries are cheap.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ConfigDocument {

// ---- Line grammar (pure functions over one line; results view the given line) ----

// Offset of the first `wanted` byte outside quotes, or none.
std::optional<size_t> indexUnquoted(std::string_view line, char wanted);
// The line up to the first "#" outside quotes (the whole line when there is none).
std::string_view withoutComment(std::string_view line);
// withoutComment, then spaces, tabs and carriage returns trimmed at both ends.
std::string_view cleanLine(std::string_view line);
// Spaces and tabs trimmed at both ends.
std::string_view trimBlanks(std::string_view text);
// In one walk: where the comment starts (the line's length when it has none) and the
// first "=" outside quotes before it (none when there is none).
struct LineMarks {
  size_t comment = 0;
  std::optional<size_t> equals;
};
LineMarks lineMarks(std::string_view line);

struct Header {
  std::string_view name;  // trimmed of spaces and tabs, otherwise verbatim
  bool repeated = false;
};
// Recognises a header on a clean line; none for any other line (also "[ ]").
std::optional<Header> parseHeader(std::string_view clean);

struct Assignment {
  std::string_view key;    // trimmed, one pair of enclosing quotes removed, never empty
  std::string_view value;  // raw value text, trimmed
};
// Recognises an assignment on a clean line that is not a header.
std::optional<Assignment> assignment(std::string_view clean);

// Further table names under which one logical table may be written.
using Names = std::span<const std::string_view>;

// ---- Whole tables laid out anew ----

inline constexpr size_t kNewBlock = static_cast<size_t>(-1);

// One stretch of a text that joinBlocks lays out among others: the tables [first, end)
// of the text it came from, or a new stretch (first == end == kNewBlock).
struct Block {
  std::string_view text;   // its lines, then the blank lines that followed it there
  std::string_view above;  // the blank lines that stood directly above it there
  size_t first = kNewBlock;
  size_t end = kNewBlock;
  bool last = false;  // it ended the text it came from
  // For a block of several items (a table with the tables extending its item is one):
  // the blank lines above the last of them, a blank line when nothing stands above
  // that one. None for one item, which stands where the layout puts it.
  std::optional<std::string_view> inner_gap;
};

// The blocks one after the other, parted as a person editing by hand would part them:
// - neighbours that were neighbours keep what stood between them, byte for byte;
// - two neighbours that changed places keep the blank lines that were between them;
// - other neighbours are parted by the longer of the blank runs that followed the one
//   and stood above the other;
// - a new block is parted from its neighbours as they were parted from the blocks
//   that followed or preceded them; after the last of the old blocks (or the one
//   that ended the text) as the item ending it is parted from what stands above it
//   now (its inner_gap, else the blank lines put above the block, a blank line when
//   nothing stands above it), and the new blocks after it as the first of them;
// - a comment ending a block never comes to stand directly above the next block,
//   where it would read as that block's own: a blank line parts them;
// - the last block ends the text as `ending` (the blank lines that ended the old
//   text), so none pile up at the end; a first block with no lines of its own (an
//   empty root table) keeps its blank lines, which are not repeated at the end when
//   they were the whole text.
// Every block's last line ends with a line feed when another follows it.
std::string joinBlocks(std::span<const Block> blocks, std::string_view ending);

// Where a removal joins the text before it to the text after it (which starts a line):
// the blank lines to drop so that what stays is parted as it was, as {bytes at the end
// of before, bytes at the start of after}. Two runs of blank lines brought together
// become the longer one (the later one when they are as long); where nothing follows,
// the run that ends before goes, unless a comment stands above it (a line of a value
// written over several lines is none), which stays parted from whatever comes to follow.
std::pair<size_t, size_t> joinedBlankRuns(std::string_view before, std::string_view after);

// Whether the text holds three quotes in a row: without them it holds no value written
// over several lines, and nothing about such values need be looked at.
bool holdsTripleQuote(std::string_view text);

class NamedRemovals;

namespace detail {
struct Index;
struct IndexDeleter {
  void operator()(Index* index) const;
};
// The index describes one text by offsets. A moved document takes its text and so
// its index along (the candidate's snapshot reuses what the checks built); a copy
// starts without one rather than doubling what it holds.
struct IndexCache {
  IndexCache() = default;
  IndexCache(const IndexCache&) {}
  IndexCache(IndexCache&& other) noexcept : ptr(std::move(other.ptr)) {}
  IndexCache& operator=(const IndexCache&) {
    ptr.reset();
    return *this;
  }
  IndexCache& operator=(IndexCache&& other) noexcept {
    ptr = std::move(other.ptr);
    return *this;
  }
  std::unique_ptr<Index, IndexDeleter> ptr;
};
}  // namespace detail

class Document {
 public:
  struct Table {
    size_t index = 0;    // 0 is the root table
    std::string name;    // "" for the root table
    bool repeated = false;
    bool operator==(const Table&) const = default;
  };
  struct Entry {
    size_t index = 0;        // position among the document's assignments
    size_t table_index = 0;  // the Table::index of the table holding the line
    std::string key;
    std::string value;       // raw TOML text
    bool operator==(const Entry&) const = default;
  };
  struct ResolvedRaw {
    std::string section;  // header name under which the value stands, as written
    std::string value;
    bool operator==(const ResolvedRaw&) const = default;
  };
  struct Bounds {
    size_t start = 0;  // first byte of the header line
    size_t end = 0;    // first byte of the next header line, or the text length
    bool operator==(const Bounds&) const = default;
  };

  Document() = default;
  explicit Document(std::string text) : text_(std::move(text)) {}
  static Document fromText(std::string text) { return Document(std::move(text)); }

  // The whole file at path (relative to the working directory); a missing file is an
  // empty document; at most 1,048,575 bytes, else StreamTooLong. Other open and read
  // errors pass through. Defined with the file set.
  static lm::Result<Document> read(const std::string& path);
  // Replaces the file at path atomically with the text (data synced, directory not),
  // through its symbolic links: the file they end at is replaced, the links stay.
  // Defined with the atomic file writes.
  lm::Status write(const std::string& path) const;

  // The exact current text.
  const std::string& source() const { return text_; }

  // ---- Queries (never fail; all comparisons are exact byte comparisons) ----

  // Item 0 is always the root table {0, "", false}; then one per header line.
  std::vector<Table> tables() const;
  // One per assignment line, in file order.
  std::vector<Entry> entries() const;
  // Cheap single-item access for callers that walk by number.
  size_t tableCount() const;
  size_t entryCount() const;
  std::optional<Table> table(size_t index) const;
  std::optional<Entry> entry(size_t index) const;

  // Views of one record, valid only until the next edit (or releaseIndex): for walks
  // over large documents that would otherwise copy every name, key and value. The
  // number must be below tableCount() / entryCount().
  struct TableView {
    size_t index = 0;
    std::string_view name;
    bool repeated = false;
  };
  struct EntryView {
    size_t index = 0;
    size_t table_index = 0;
    std::string_view key;
    std::string_view value;
  };
  TableView tableView(size_t index) const;
  EntryView entryView(size_t index) const;
  // The entries of table t are the numbers [first, end) of this pair.
  std::pair<size_t, size_t> tableEntries(size_t table) const;
  // Owning copies of one table's entries (none for a table that does not exist): for
  // a walk table by table that need not copy the whole document's entries at once.
  std::vector<Entry> entriesOf(size_t table) const;

  // The lines entry e owns. A value written over several lines (a multi-line string,
  // basic or literal, as TOML reads it) holds every line up to the one that closes it,
  // whatever those lines look like: none of them is ever taken as a comment, and no
  // edit puts a line among them. (The queries above still read each line alone.)
  struct EntryLines {
    size_t own = 0;   // the first of the comment lines directly above its line, else `line`
    size_t line = 0;  // the first byte of its line
    size_t end = 0;   // the end of its last line: the line feed, or the text length
  };
  // The number must be below entryCount().
  EntryLines entryLines(size_t e) const;
  // The entry whose value, written over several lines, holds the line of entry e, which
  // the line grammar reads as an entry of its own; none for an entry on a line of its own.
  std::optional<size_t> heldBy(size_t e) const;
  // The bytes a new value of entry e replaces (setEntryRaw): from the value's first
  // byte to its last, on the line that closes it for a value over several lines.
  Bounds valueBounds(size_t e) const;

  // The value of the last assignment of key under any header named section ("" is
  // the root table); several tables of one name act as one.
  std::optional<std::string> getRaw(std::string_view section, std::string_view key) const;
  // The number of the entry getRaw takes its value from, or none.
  std::optional<size_t> lastEntry(std::string_view section, std::string_view key) const;
  // As getRaw over every table named section or one of aliases (never the root
  // table); tells under which name the winning value stands.
  std::optional<ResolvedRaw> getRawAliases(std::string_view section, Names aliases,
                                           std::string_view key) const;
  // Number of plain header lines named section or one of aliases.
  size_t countSections(std::string_view section, Names aliases) const;
  // Byte range of table wanted: its header line up to the next header line (or the
  // end). None for 0 and for a table that does not exist.
  std::optional<Bounds> tableBounds(size_t wanted) const;
  // Text of table wanted; for 0 the text before the first header line.
  std::optional<std::string> tableSource(size_t wanted) const;

  // What a table owns when it is edited as a whole. The comment lines written directly
  // above a header (no blank line between them and it) introduce that table, so they
  // go where it goes; comments followed by a blank line stay with the table above.
  //
  // The first byte table wanted owns: the first of its leading comment lines, else its
  // header line. 0 for the root table, the text length for a number past the last.
  size_t ownStart(size_t wanted) const;
  // The byte after table wanted's header line, its line feed included: from ownStart
  // up to there stand the lines that open the table. The text length for the root
  // table and a number past the last.
  size_t headerEnd(size_t wanted) const;
  // The number after the last table of the entry that table wanted opens. The headers
  // directly after a repeated table whose names extend its name ("[window.hint]",
  // "[[window.y]]" after "[[window]]") belong to that one item of the array; any other
  // table's entry is the table alone.
  size_t entryEnd(size_t wanted) const;
  // ownStart(wanted) up to ownStart(entryEnd(wanted)): what an edit of table wanted as
  // a whole takes away or carries elsewhere. None for 0 and missing tables.
  std::optional<Bounds> entryBounds(size_t wanted) const;
  // Where a key added to table t goes: right after t's last line that is neither blank
  // nor a comment (its header line at least). The blank lines and comments that end t
  // stay below the key, parted from it and from the next table as they were, and no
  // comment comes to stand directly above the key, where it would read as the key's
  // own. A root table of comments and blank lines alone takes its keys below them,
  // above the blank lines that part them from the first table's leading comments, yet
  // never directly under a comment. The text length past the last table. Always the
  // start of a line or the end of the text.
  size_t addPoint(size_t t) const;

  // Every table of the entry table wanted opens, ascending: for a repeated table also
  // the tables extending its item that stand further down, before the array's next
  // item (TOML gives "[window.hint]" to the last "[[window]]" above it, wherever it
  // stands). {wanted} for a plain table and the root table; none for a missing one.
  std::vector<size_t> itemTables(size_t wanted) const;
  // The text with its tables laid out in the given order (the root table first, each
  // table at most once), then the new tables `added` (each a whole table's text, header
  // line first, ending with a line feed), by joinBlocks: runs of tables that keep their
  // order keep their text, each table goes with its leading comments, and the added
  // ones are parted as every added table is.
  std::string arranged(std::span<const size_t> order, std::span<const std::string_view> added = {}) const;
  // The text with the new tables after its last one, laid out as arranged lays them out.
  std::string appended(std::span<const std::string_view> added) const;
  // The block of the tables [first, end) as joinBlocks takes it (end > first).
  Block block(size_t first, size_t end) const;
  // The blank lines that end the text.
  std::string_view ending() const;

  // Whether this text, made from `before` by edits that write no value over several
  // lines of their own, holds each such value of `before` whole or not at all: a
  // value's lines may read as headers or assignments to the line grammar, and an edit
  // of those tables or entries would cut the value, or enter it, where a TOML reader
  // reads one string. True when `before` ends inside a string it cannot follow.
  bool keepsValuesOf(const Document& before) const;
  // Whether this text, made from `before` by a request's edits, keeps every value of
  // `before` written over several lines whose further lines the line grammar reads as
  // entries or headers: it stands here as it stood there (its lines byte for byte, under
  // a table of the same name), or it went and the request named every entry read on
  // those lines for removal (`named`). Otherwise an edit deleted, replaced, moved or
  // merged it and took along entries the request did not name, which the listing
  // showed and a TOML reader never read: no one can tell which reading was meant.
  // A string `before` leaves open runs to its end, as the editors take it.
  bool keepsEntriesHeldBy(const Document& before, const NamedRemovals& named) const;

  // Frees the index of the current text (the next query builds it again): for a
  // caller that is done querying a large document but still holds its text.
  void releaseIndex() const { cache_.ptr.reset(); }

  // ---- Edits (all-or-nothing: on any error, OutOfMemory included, the text is
  // unchanged; only the bytes named change) ----

  // Text becomes text[0, start) + replacement + text[end, length).
  // InvalidArgument unless start <= end <= length.
  lm::Status replace(size_t start, size_t end, std::string_view replacement);
  // Replaces the value text of entry wanted (valueBounds); indentation, key spelling,
  // blanks, the comment and a carriage return stay. EntryNotFound.
  lm::Status setEntryRaw(size_t wanted, std::string_view raw);
  // Adds "key = raw\n" to table table_index at addPoint (a line feed first when the
  // text's last line has none). TableNotFound.
  lm::Status addToTable(size_t table_index, std::string_view key, std::string_view raw);
  // Removes the lines of entry wanted (entryLines: its value's lines too) with the last
  // line feed, and the comment-only lines directly above it (no blank line between):
  // they are the entry's own. A comment parted from it by a blank line stays.
  // EntryNotFound.
  lm::Status deleteEntry(size_t wanted);
  // Removes the last entry of table table_index with that key as deleteEntry does, and
  // leaves the table parted as it was: two runs of blank lines the removal brings
  // together become the longer one, and a run it leaves at the end of the text goes
  // (unless a comment stands above it, which stays parted from what may follow).
  // False (nothing changed) when there is none.
  bool deleteTableEntry(size_t table_index, std::string_view key);
  // Removes every entry of table table_index with that key, each as deleteTableEntry
  // removes one (the text is the one that removing the last of them, again and again,
  // leaves), in one pass. The compositor reads each line alone, so a key written twice
  // is only gone when all of its lines are. A line read inside another's value goes
  // with that value. The number of entries removed (0: nothing changed).
  size_t deleteTableEntries(size_t table_index, std::string_view key);
  // Removes the tables of itemTables(wanted), each with its leading comments, and lays
  // out what stays by joinBlocks (what a blank line parted stays parted; no blank
  // lines are left at the end). CannotDeleteRootTable, TableNotFound.
  lm::Status deleteTable(size_t wanted);
  // Appends the table "header\nkey = raw\n" after the last one, laid out as arranged
  // lays out an added table. InvalidTableHeader unless header is exactly a header line
  // as written.
  lm::Status appendTable(std::string_view header, std::string_view key, std::string_view raw);
  // Sets key in the last plain table named section (the root table for ""): its
  // last assignment of key is rewritten, else the key is added, else the table
  // "[section]" is appended. Repeated tables are never edited.
  lm::Status setRaw(std::string_view section, std::string_view key, std::string_view raw);
  // As setRaw for a table known under several names: where the key is found, else
  // in the last plain table of any of the names, else a new "[section]".
  lm::Status setRawAliases(std::string_view section, Names aliases, std::string_view key,
                           std::string_view raw);
  // One edit of withEdits: the value text of an entry replaced as setEntryRaw replaces
  // it (the raw text must be one line), or lines inserted at a byte that starts a line
  // (the text then ends with a line feed) or at the end of the text.
  struct Edit {
    static Edit value(size_t entry, std::string_view raw) { return Edit{entry, 0, raw, true}; }
    static Edit lines(size_t at, std::string_view text) { return Edit{0, at, text, false}; }
    size_t entry = 0;
    size_t at = 0;
    std::string_view text;
    bool is_value = false;
  };
  // The document after every edit, each placed by this text, given in its order and
  // not overlapping. The new document's index is this one's with only the edited and
  // inserted lines read: a few edits to a large file need not read all of it again.
  // This document is left as it is. EntryNotFound; InvalidArgument for edits out of
  // order, a raw value of more than one line and lines placed elsewhere.
  lm::Result<Document> withEdits(std::span<const Edit> edits) const;
  // Removes the given tables (ascending, not the root table), each with its leading
  // comments, in one pass; what stays is laid out as deleteTable lays it out.
  void removeTables(std::span<const size_t> doomed);
  // Moves the given tables (ascending, anchor not among them), each with its leading
  // comments and in their order, directly after table anchor or directly before it,
  // in one pass, laid out as moveTable lays them out.
  void placeTables(std::span<const size_t> moving, size_t anchor, bool after);
  // Moves the tables of itemTables(wanted) directly after those of itemTables(target)
  // (wanted lies before it, after = true) or directly before target (wanted lies after
  // it, after = false), laid out by joinBlocks: a sub-table standing apart from its item
  // comes to stand directly after it. InvalidTableMove for the root table, equal
  // numbers, other directions and a table inside the other's item; TableNotFound.
  lm::Status moveTable(size_t wanted, size_t target, bool after);

 private:
  friend class NamedRemovals;
  const detail::Index& index() const;
  void commit(std::string text);
  // What deleteEntry takes away: the entry's line with its line feed and its own comments.
  std::pair<size_t, size_t> entryRange(size_t wanted) const;

  std::string text_;
  mutable detail::IndexCache cache_;
};

// The entries a request removes by name (a binding deleted, a rule or table removed
// whole, a key unset), noted by the editors as they remove them, where the line grammar
// reads them on a further line of a value written over several lines. Each is known by
// that value's table name and lines and its place among them, so a note taken on one
// table lifted out of a file, or after an earlier edit of it, still finds the value.
class NamedRemovals {
 public:
  // Entry e of the document goes because the request names it or a table holding it.
  void note(const Document& document, size_t e) { note(document, e, e + 1); }
  // The entries [first, end) of the document go so.
  void note(const Document& document, size_t first, size_t end);
  // Every entry of the given tables goes so.
  void noteTables(const Document& document, std::span<const size_t> tables);

 private:
  friend class Document;
  std::unordered_map<std::string, size_t> held_;  // a held line's name -> times named
};

}  // namespace ConfigDocument
