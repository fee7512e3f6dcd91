#include "collections/impact.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "store/trivia.h"
#include "collections/collection_semantics.h"
#include "display/display_config.h"
#include "display/output_config.h"
#include "runtime/config_ipc_client.h"
#include "store/schema.h"

namespace impact {

namespace {

using ConfigDocument::Document;
using schema::FileId;

constexpr size_t kFiles = schema::kFileCount;

size_t at(FileId id) { return static_cast<size_t>(id); }

// Lines that are neither blank nor a comment, blanks and carriage returns trimmed.
size_t meaningfulLines(std::string_view text);

size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// A place in a file by name: (file, table, key) or (file, table).
struct Place {
  size_t file = 0;
  std::string_view table;
  std::string_view key;
  bool operator==(const Place&) const = default;
};
struct PlaceHash {
  size_t operator()(const Place& p) const {
    std::hash<std::string_view> h;
    return mix(mix(p.file, h(p.table)), h(p.key));
  }
};

// The catalog's places, indexed once: each field under its own table, and every table
// a field of the file may be written under.
struct CatalogIndex {
  std::unordered_set<Place, PlaceHash> fields;
  std::unordered_set<Place, PlaceHash> tables;
  CatalogIndex() {
    for (const schema::Field& field : schema::fields) {
      fields.insert({at(field.file), field.section, field.key});
      tables.insert({at(field.file), field.section, {}});
      for (std::string_view alias : field.section_aliases) tables.insert({at(field.file), alias, {}});
    }
  }
};

const CatalogIndex& catalog() {
  static const CatalogIndex index;
  return index;
}

// Three equal quotes in a row anywhere in the text, also in comments and strings.
bool hasTripleQuote(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starting places at a time: a quote equal to the two bytes after it. Quotes
  // are common in a configuration, so a search for one quote at a time stops too often.
  const __m128i double_quote = _mm_set1_epi8('"'), apostrophe = _mm_set1_epi8('\'');
  for (; i + 18 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    const __m128i three = _mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c));
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(a, double_quote), _mm_cmpeq_epi8(a, apostrophe));
    if (_mm_movemask_epi8(_mm_and_si128(three, quote)) != 0) return true;
  }
#endif
  for (; i + 2 < n; ++i) {
    if ((p[i] == '"' || p[i] == '\'') && p[i + 1] == p[i] && p[i + 2] == p[i]) return true;
  }
  return false;
}

// One side of a changed file: the candidate's own document (whose index the snapshot
// then reuses), or the original text parsed here. Keys and values are read where they
// stand in the text, which neither side edits, instead of being listed and copied.
struct Side {
  std::optional<Document> owned;
  const Document& document;
  explicit Side(std::string_view text) : owned(Document(std::string(text))), document(*owned) {}
  explicit Side(const Document& existing) : document(existing) {}
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  size_t tableCount() const { return document.tableCount(); }
  size_t entryCount() const { return document.entryCount(); }
  Document::TableView table(size_t t) const { return document.tableView(t); }
  Document::EntryView entry(size_t i) const { return document.entryView(i); }
  std::pair<size_t, size_t> range(size_t t) const { return document.tableEntries(t); }
};

struct Verdict {
  bool settings = false;
  bool display = false;
  bool unproven = false;
};

// The outputs file holds nothing but display declarations on both sides, and they
// render the same: a change of spelling only.
bool sameDisplayProjection(std::string_view before, std::string_view after) {
  const auto a = wm::output::config::parse(before);
  const auto b = wm::output::config::parse(after);
  for (const auto* s : {a.get(), b.get()}) {
    if (s->unknown_fields != 0 || s->rejected_declarations != 0) return false;
  }
  std::string ra, rb;
  lm::json::Writer wa(ra), wb(rb);
  DisplayConfig::writeSource(wa, *a);
  DisplayConfig::writeSource(wb, *b);
  return ra == rb;
}

// Whether every table of the outputs file after the root one is a display table.
bool displayTablesOnly(const Document& document) {
  for (size_t i = 1; i < document.tableCount(); ++i) {
    if (!isDisplayTable(FileId::outputs, document.tableView(i).name)) return false;
  }
  return true;
}

// ... and no entry stands before the first table.
bool onlyDisplayTables(const Document& document) {
  return displayTablesOnly(document) && (document.entryCount() == 0 || document.entryView(0).table_index != 0);
}

void classifyEntry(FileId file, const Document::EntryView& entry, std::string_view table, Verdict& verdict) {
  if (collection_semantics::ownsEntry(file, table, entry.key)) return;
  if ((file == FileId::wm || file == FileId::outputs) && (table == "output" || table.starts_with("display"))) {
    const bool display = ((table == "output" || table == "display.profile.output") &&
                          wm::output::config::knownSpecKey(entry.key)) ||
                         (table == "display" && wm::output::config::knownPolicyKey(entry.key)) ||
                         (table == "display.profile" && entry.key == "name");
    (display ? verdict.display : verdict.unproven) = true;
    return;
  }
  if (catalog().fields.contains(Place{at(file), table, entry.key})) {
    verdict.settings = true;
  } else {
    verdict.unproven = true;
  }
}

constexpr size_t kNoEntry = static_cast<size_t>(-1);

// One table's assignments by key. The compositor reads the last assignment of a key in
// a table, so that is what two tables are compared by; the earlier ones are reached
// from it backwards, each through the one before it with the same key. Most tables
// hold a few entries (a window rule, a display declaration), and thousands of them
// differ when one is inserted or removed: those are searched where they stand rather
// than indexed.
template <class Entry>
class Assignments {
 public:
  Assignments(size_t count, const Entry& entry) : count_(count), entry_(entry) {
    if (count_ <= kFew) return;
    previous_.assign(count_, kNoEntry);
    last_.reserve(count_);
    for (size_t i = 0; i < count_; ++i) {
      auto [it, added] = last_.try_emplace(entry_(i).key, i);
      if (!added) {
        previous_[i] = it->second;
        it->second = i;
      }
    }
  }
  // The last assignment of key, or kNoEntry.
  size_t last(std::string_view key) const {
    if (count_ > kFew) {
      const auto it = last_.find(key);
      return it == last_.end() ? kNoEntry : it->second;
    }
    return before(count_, key);
  }
  // The assignment before entry i of the same key, or kNoEntry.
  size_t previous(size_t i) const { return count_ > kFew ? previous_[i] : before(i, entry_(i).key); }

 private:
  static constexpr size_t kFew = 16;
  size_t before(size_t end, std::string_view key) const {
    for (size_t i = end; i-- > 0;) {
      if (entry_(i).key == key) return i;
    }
    return kNoEntry;
  }
  size_t count_;
  const Entry& entry_;
  std::unordered_map<std::string_view, size_t> last_;
  std::vector<size_t> previous_;
};

// The entries of table t of `from` whose key the same table of `to` reads differently,
// each key once, where its last assignment stands. A last value that differs, or a key
// `to` lacks, is a change of what the compositor reads, classified like any change of
// that key. The same last value with other assignments before it is a change nobody
// can vouch for: the last one wins where the catalog is read, but a reader that checks
// every assignment (the display declarations refuse a declaration with one bad value)
// sees the difference, so such a change is unproven unless a collection owns the entry,
// whose signature decides. `from` and `to` give the tables' entries by position.
template <class From, class To>
void diffTable(FileId file, size_t t, std::string_view table, size_t from_count, const From& from,
               size_t to_count, const To& to, Verdict& verdict, std::vector<Change>& changes) {
  if (from_count == 0) return;
  if (from_count == to_count) {
    bool equal = true;
    for (size_t i = 0; equal && i < from_count; ++i) {
      const Document::EntryView x = from(i), y = to(i);
      equal = x.key == y.key && x.value == y.value;
    }
    if (equal) return;
  }
  const Assignments<From> mine(from_count, from);
  const Assignments<To> theirs(to_count, to);
  for (size_t i = 0; i < from_count; ++i) {
    const Document::EntryView e = from(i);
    if (mine.last(e.key) != i) continue;
    const size_t other = theirs.last(e.key);
    bool changed = other == kNoEntry || to(other).value != e.value;
    bool shadowed = false;
    if (!changed) {
      for (size_t x = mine.previous(i), y = theirs.previous(other);; x = mine.previous(x), y = theirs.previous(y)) {
        if (x == kNoEntry || y == kNoEntry) {
          shadowed = x != y;
          break;
        }
        if (from(x).value != to(y).value) {
          shadowed = true;
          break;
        }
      }
      if (!shadowed) continue;
    }
    changes.push_back({schema::name(file), std::string(table), t, std::string(e.key)});
    if (changed) {
      classifyEntry(file, e, table, verdict);
    } else if (!collection_semantics::ownsEntry(file, table, e.key)) {
      verdict.unproven = true;
    }
  }
}

// Entries of `from` that `to` does not read alike in the same numbered table of the
// same name. Tables are compared one by one, and only a table whose entries differ is
// indexed, so the usual edit of a few values in a large file costs one pass.
void diffEntries(FileId file, const Side& from, const Side& to, Verdict& verdict, std::vector<Change>& changes) {
  for (size_t t = 0; t < from.tableCount(); ++t) {
    const auto [first, end] = from.range(t);
    if (first == end) continue;
    const std::string_view table = from.table(t).name;
    const bool same_table = t < to.tableCount() && to.table(t).name == table;
    const auto [to_first, to_end] = same_table ? to.range(t) : std::pair<size_t, size_t>{0, 0};
    diffTable(
        file, t, table, end - first, [&, first = first](size_t i) { return from.entry(first + i); },
        to_end - to_first, [&, to_first = to_first](size_t i) { return to.entry(to_first + i); }, verdict, changes);
  }
}

// diffEntries for one table whose entries are given as lists.
void diffTableEntries(FileId file, size_t t, std::string_view table, const std::vector<Document::EntryView>& from,
                      const std::vector<Document::EntryView>& to, Verdict& verdict, std::vector<Change>& changes) {
  diffTable(
      file, t, table, from.size(), [&](size_t i) { return from[i]; }, to.size(), [&](size_t i) { return to[i]; },
      verdict, changes);
}

void classifyTable(FileId file, const Document::TableView& table, Verdict& verdict) {
  if (isDisplayTable(file, table.name)) {
    verdict.display = true;
  } else if (table.repeated || !knownScalarTable(file, table.name)) {
    verdict.unproven = true;
  } else {
    verdict.settings = true;
  }
}

// Tables outside the collections, compared by position.
void diffTables(FileId file, const Side& before, const Side& after, Verdict& verdict) {
  auto plain = [file](const Side& side) {
    std::vector<Document::TableView> out;
    for (size_t i = 0; i < side.tableCount(); ++i) {
      const Document::TableView t = side.table(i);
      if (collection_semantics::kind(file, t.name) == collection_semantics::Kind::none) out.push_back(t);
    }
    return out;
  };
  const auto a = plain(before), b = plain(after);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const Document::TableView* x = i < a.size() ? &a[i] : nullptr;
    const Document::TableView* y = i < b.size() ? &b[i] : nullptr;
    if (x != nullptr && y != nullptr && x->name == y->name && x->repeated == y->repeated) continue;
    if (x != nullptr) classifyTable(file, *x, verdict);
    if (y != nullptr) classifyTable(file, *y, verdict);
  }
}

// The bytes two texts share at their start and, after that, at their end.
size_t commonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}
size_t commonSuffix(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kBlock = 256;
  size_t i = 0;
  while (i + kBlock <= limit &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The entries of the lines of a window, read by the document's own line grammar; none
// when a line opens a table (or merely starts like a header) or is meaningful without
// being an assignment.
std::optional<std::vector<Document::EntryView>> windowEntries(std::string_view window, size_t table) {
  std::vector<Document::EntryView> out;
  size_t assignments = 0;
  while (true) {
    const size_t end = window.find('\n');
    const std::string_view clean = ConfigDocument::cleanLine(window.substr(0, end));
    if (!clean.empty()) {
      if (clean.front() == '[') return std::nullopt;
      auto a = ConfigDocument::assignment(clean);
      if (!a) return std::nullopt;
      out.push_back(Document::EntryView{assignments++, table, a->key, a->value});
    }
    if (end == std::string_view::npos) break;
    window.remove_prefix(end + 1);
  }
  return out;
}

// An edit confined to a few lines outside every header line, classified from those
// lines alone: the lines both texts share are the same lines in the same tables on both
// sides, so every whole-text question the full classification asks of the original has
// the candidate's answer there, and the two sides can differ only inside the window.
// Where the window holds collection entries, only an unproven candidate is decided so.
// Answers nothing (and changes nothing) when the edit is not of that shape; the full
// classification then runs.
bool classifyLocalChange(FileId file, std::string_view original, const Document& candidate, Verdict& verdict,
                         std::vector<Change>& changes) {
  const std::string_view now = candidate.source();
  const size_t prefix = commonPrefix(original, now);
  const size_t suffix = commonSuffix(original, now, std::min(original.size(), now.size()) - prefix);
  // The window: whole lines around the differing bytes, starting at the same place on
  // both sides and followed by the same bytes. Lines added or removed as a whole end
  // where the shared lines begin; otherwise the window runs to the end of the line.
  const size_t start = prefix == 0 ? 0 : original.rfind('\n', prefix - 1) + 1;
  auto lineStart = [](std::string_view text, size_t at) { return at == 0 || text[at - 1] == '\n'; };
  size_t tail = suffix;
  if (!lineStart(original, original.size() - suffix) || !lineStart(now, now.size() - suffix)) {
    const size_t newline = original.find('\n', original.size() - suffix);
    tail = newline == std::string_view::npos ? 0 : original.size() - newline;
  }
  const std::string_view before_window = original.substr(start, original.size() - tail - start);
  const std::string_view after_window = now.substr(start, now.size() - tail - start);
  const size_t window_end = start + after_window.size();

  // Where a record stands in the candidate's text: offsets grow with record numbers, so
  // the first record at or after an offset is found by halving.
  auto offsetOf = [&](std::string_view part) { return static_cast<size_t>(part.data() - now.data()); };
  auto firstFrom = [](size_t low, size_t high, size_t at, auto offset) {
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (offset(mid) < at) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  };
  // The window's table: the last whose header line lies before it.
  const size_t table =
      firstFrom(1, candidate.tableCount(), start, [&](size_t t) { return offsetOf(candidate.tableView(t).name); }) - 1;
  if (table + 1 < candidate.tableCount() &&
      offsetOf(candidate.tableView(table + 1).name) < window_end) {
    return false;
  }
  const std::string_view table_name = candidate.tableView(table).name;

  if (!candidate_review::hasSignature(before_window)) return false;
  auto before_entries = windowEntries(before_window, table);
  auto after_entries = windowEntries(after_window, table);
  if (!before_entries || !after_entries) return false;
  if (meaningfulLines(before_window) != before_entries->size() ||
      meaningfulLines(after_window) != after_entries->size()) {
    return false;
  }
  bool collection_lines = false;
  for (const auto* side : {&*before_entries, &*after_entries}) {
    for (const Document::EntryView& e : *side) {
      collection_lines = collection_lines || collection_semantics::ownsEntry(file, table_name, e.key);
    }
  }
  // The candidate's own index must read the window as it was read here.
  const auto [first, end] = candidate.tableEntries(table);
  const size_t window_first =
      firstFrom(first, end, start, [&](size_t e) { return offsetOf(candidate.entryView(e).key); });
  size_t window_after = window_first;
  for (const Document::EntryView& e : *after_entries) {
    if (window_after == end) return false;
    const Document::EntryView mine = candidate.entryView(window_after++);
    if (mine.key.data() != e.key.data() || mine.value != e.value || mine.key != e.key) return false;
  }
  if (window_after < end &&
      offsetOf(candidate.entryView(window_after).key) < window_end) {
    return false;
  }

  // The whole-text checks, answered by the candidate and the original's window.
  if (hasTripleQuote(now) || hasTripleQuote(before_window)) {
    verdict.unproven = true;
    return true;
  }
  // On a text with a signature, its lines are the meaningful ones.
  const std::optional<size_t> lines = candidate_review::meaningfulLineCount(now);
  if (!lines || *lines != candidate.tableCount() - 1 + candidate.entryCount()) {
    verdict.unproven = true;
    return true;
  }
  if (!collection_lines) {
    // Both sides have the same collection lines: one signature tells whether they are
    // proven, and they cannot differ.
    if (!verdict.unproven && !collection_semantics::proven(file, candidate)) verdict.unproven = true;
  } else if (!verdict.unproven || !verdict.settings) {
    // The signatures can differ only when both are proven: an unproven candidate
    // decides without the original's.
    if (!collection_semantics::proven(file, candidate)) {
      verdict.unproven = true;
    } else {
      // A proven one proves every other table of both sides. A rule's record depends on
      // nothing outside its table, so the window's table alone, read as a file of its
      // own on each side, tells whether the original is proven and whether the two
      // differ. Other collections count across tables: the whole comparison decides.
      if (file != FileId::rules) return false;
      const auto bounds = candidate.tableBounds(table);
      if (!bounds) return false;
      const std::string_view after_table_text = now.substr(bounds->start, bounds->end - bounds->start);
      const std::string_view before_table_text =
          original.substr(bounds->start, bounds->end + original.size() - now.size() - bounds->start);
      const auto b = collection_semantics::signature(file, Document(std::string(after_table_text)));
      if (!b) return false;
      const auto a = collection_semantics::signature(file, Document(std::string(before_table_text)));
      if (!a) {
        verdict.unproven = true;
      } else if (*a != *b) {
        verdict.settings = true;
      }
    }
  }
  if (candidate_review::triviaOnly(before_window, after_window)) return true;

  // Only the window's table can differ; its entries on the original's side are the
  // candidate's outside the window and the window's own.
  std::vector<Document::EntryView> after_table, before_table;
  after_table.reserve(end - first);
  for (size_t i = first; i < end; ++i) after_table.push_back(candidate.entryView(i));
  before_table.reserve(end - first - after_entries->size() + before_entries->size());
  before_table.insert(before_table.end(), after_table.begin(), after_table.begin() + (window_first - first));
  before_table.insert(before_table.end(), before_entries->begin(), before_entries->end());
  before_table.insert(before_table.end(), after_table.begin() + (window_after - first), after_table.end());
  if (file == FileId::outputs) {
    // Both sides have the same tables; the root table's entries differ only when the
    // window stands in it.
    const auto [root_first, root_end] = candidate.tableEntries(0);
    const bool after_root = root_first != root_end;
    const bool before_root = table == 0 ? !before_table.empty() : after_root;
    if (displayTablesOnly(candidate) && !after_root && !before_root && sameDisplayProjection(original, now)) {
      return true;
    }
  }
  diffTableEntries(file, table, table_name, before_table, after_table, verdict, changes);
  diffTableEntries(file, table, table_name, after_table, before_table, verdict, changes);
  return true;
}

void classifyFile(FileId file, std::string_view original, const Document& candidate, Comparison comparison,
                  Verdict& verdict, std::vector<Change>& changes) {
  if (comparison == Comparison::local && classifyLocalChange(file, original, candidate, verdict, changes)) return;
  if (hasTripleQuote(original) || hasTripleQuote(candidate.source())) {
    verdict.unproven = true;
    return;
  }
  const Side before(original), after(candidate);
  for (const Side* side : {&before, &after}) {
    const bool has_signature = candidate_review::hasSignature(side->document.source());
    if (!has_signature || meaningfulLines(side->document.source()) != side->tableCount() - 1 + side->entryCount()) {
      verdict.unproven = true;
      return;
    }
  }
  auto a = collection_semantics::signature(file, before.document);
  auto b = collection_semantics::signature(file, after.document);
  if (!a || !b) {
    verdict.unproven = true;
  } else if (*a != *b) {
    verdict.settings = true;
  }
  if (candidate_review::triviaOnly(original, candidate.source())) return;
  if (file == FileId::outputs && onlyDisplayTables(before.document) && onlyDisplayTables(after.document) &&
      sameDisplayProjection(original, candidate.source())) {
    return;
  }
  diffEntries(file, before, after, verdict, changes);
  diffEntries(file, after, before, verdict, changes);
  diffTables(file, before, after, verdict);
}

// The compositor's verdict on the candidate's displays; none when it cannot be had.
std::optional<lm::json::Value> askCompositor(std::string_view generation, const ConfigDocument::ConfigFiles& files) {
  // Connected first: without a compositor the two sources are not escaped for nothing.
  auto client = ConfigIpcClient::Client::open();
  if (!client) return std::nullopt;
  std::string params;
  lm::json::Writer w(params);
  w.beginObject();
  w.key("expected_generation").string(generation);
  w.key("wm_source").string(files.items[at(FileId::wm)].document.source());
  w.key("outputs_source").string(files.items[at(FileId::outputs)].document.source());
  w.endObject();
  auto result = client->callValue("display.candidate", params);
  client->close();
  if (!result) {
    if (result.error() == lm::Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(*result);
}

// The display effects of a complete answer; none for any other answer.
std::optional<std::vector<std::string_view>> displayEffects(const lm::json::Value& answer) {
  if (!answer.isObject()) return std::nullopt;
  const lm::json::Value* complete = answer.find("complete");
  if (complete == nullptr || complete->type != lm::json::Type::Bool || !complete->boolean) return std::nullopt;
  const lm::json::Value* effects = answer.find("effects");
  if (effects == nullptr || !effects->isArray()) return std::nullopt;
  std::vector<std::string_view> out;
  for (const lm::json::Value& e : effects->items) {
    if (!e.isString()) return std::nullopt;
    out.push_back(e.text);
  }
  return out;
}

}  // namespace

bool understoodLines(const Document& document, size_t parsed_lines) {
  const std::string& text = document.source();
  return candidate_review::triviaOnly(text, text) && meaningfulLines(text) == parsed_lines;
}

namespace {

size_t meaningfulLines(std::string_view text) {
  size_t meaningful = 0;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') ++meaningful;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return meaningful;
}

}  // namespace

bool isDisplayTable(FileId file, std::string_view table) {
  if (file != FileId::wm && file != FileId::outputs) return false;
  return table == "output" || table == "display" || table == "display.profile" || table == "display.profile.output";
}

bool knownScalarTable(FileId file, std::string_view table) {
  if (file == FileId::layout && table == "layout") return true;
  return catalog().tables.contains(Place{at(file), table, {}});
}

std::string prepare(const ConfigDocument::ConfigFiles& candidate, const std::array<std::string_view, kFiles>& originals,
                    std::string_view original_generation, std::string_view candidate_digest, Comparison comparison) {
  std::vector<FileId> changed_files;
  std::vector<Change> changes;
  Verdict verdict;
  for (size_t i = 0; i < kFiles; ++i) {
    const FileId file = static_cast<FileId>(i);
    const Document& now = candidate.items[i].document;
    if (now.source() == originals[i]) continue;
    changed_files.push_back(file);
    classifyFile(file, originals[i], now, comparison, verdict, changes);
  }

  std::vector<std::string_view> effects;
  if (verdict.settings) effects.push_back("runtime_non_display");
  std::optional<lm::json::Value> display;
  bool display_proven = true;
  if (verdict.display) {
    display = askCompositor(original_generation, candidate);
    auto shown = display ? displayEffects(*display) : std::nullopt;
    if (shown) {
      effects.insert(effects.end(), shown->begin(), shown->end());
    } else {
      display_proven = false;
    }
  }
  const bool complete = !verdict.unproven && display_proven;
  if (!complete) effects.push_back("unknown");
  if (effects.empty()) effects.push_back("none");

  std::string out;
  lm::json::Writer w(out);
  w.beginObject();
  w.key("version").integer(1);
  w.key("original_generation").string(original_generation);
  w.key("candidate_digest").string(candidate_digest);
  w.key("changed_files").beginArray();
  for (FileId file : changed_files) w.string(schema::name(file));
  w.endArray();
  w.key("changed_fields").beginArray();
  for (const Change& c : changes) {
    w.beginObject();
    w.key("file").string(c.file);
    w.key("section").string(c.section);
    w.key("declaration").integer(static_cast<int64_t>(c.declaration));
    w.key("key").string(c.key);
    w.endObject();
  }
  w.endArray();
  w.key("effects").beginArray();
  for (std::string_view e : effects) w.string(e);
  w.endArray();
  w.key("complete").boolean(complete);
  w.key("display");
  if (display) {
    w.value(*display);
  } else {
    w.null();
  }
  w.key("reason");
  if (complete) {
    w.null();
  } else {
    w.string(kIncompleteReason);
  }
  w.endObject();
  return out;
}

}  // namespace impact
