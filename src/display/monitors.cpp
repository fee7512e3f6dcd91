#include "display/monitors.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/numtext.h"
#include "display/scaling.h"
#include "display/wm_config.h"
#include "runtime/control.h"
#include "store/values.h"

namespace operations {

namespace {

using ConfigDocument::Document;
using lm::Error;
using lm::json::Value;

// Long change lists look at the operation's deadline this often.
constexpr size_t kCheckEvery = 64;

constexpr std::string_view kTransforms[] = {"normal",  "90",         "180",         "270",
                                            "flipped", "flipped-90", "flipped-180", "flipped-270"};

constexpr std::string_view kChangeMembers[] = {"id",        "name", "x",     "y",
                                               "transform", "mirror_of", "mode", "scale",
                                               "adaptive_sync", "fullscreen_only_adaptive_sync"};

template <size_t N>
bool oneOf(std::string_view text, const std::string_view (&set)[N]) {
  for (auto item : set) {
    if (item == text) return true;
  }
  return false;
}

// A byte the files' quoting cannot carry through a round trip: written into a JSON
// literal it comes back escaped.
bool unsafeNameByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || u < 0x20 || u == 0x7F;
}

bool hasUnsafeByte(std::string_view text) {
  for (char c : text) {
    if (unsafeNameByte(c)) return true;
  }
  return false;
}

bool isOutputTable(const Document::Table& t) { return t.repeated && t.name == "output"; }

// The name in a "name" value: trimmed, one pair of matching quotes removed.
std::string_view nameOf(std::string_view raw) { return unquoteToml(raw); }

// All decimal digits, fitting a table number.
std::optional<size_t> tableNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto n = lm::numtext::parseUint64(text);
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

struct MonitorChange {
  std::string_view id;
  std::string_view name;
  int64_t x = 0;
  int64_t y = 0;
  std::string_view transform;
  std::optional<std::string_view> mirror_of;
  std::optional<std::string_view> mode;
  std::optional<std::string> scale;  // as written into the file
  std::optional<bool> adaptive_sync;
  std::optional<bool> fullscreen_only_adaptive_sync;
};

bool validModeText(std::string_view mode) {
  auto dims = parseModeDimensions(mode);
  if (!dims || dims->width > kMaxModeDimension || dims->height > kMaxModeDimension) return false;
  size_t x = mode.find('x');
  size_t at = mode.find('@', x + 1);
  if (at == std::string_view::npos) return true;
  auto rate = lm::numtext::parseDouble(mode.substr(at + 1));
  return rate && std::isfinite(*rate) && *rate >= 0.001 && *rate <= 1000;
}

lm::Result<MonitorChange> checkChange(const Value& item) {
  if (!item.isObject()) return Error::InvalidMonitorChange;
  for (const auto& member : item.members) {
    if (!oneOf(member.name, kChangeMembers)) return Error::InvalidMonitorChange;
  }
  MonitorChange change;
  auto id = jsonString(item.find("id"));
  if (!id) return Error::MissingMonitorId;
  change.id = *id;
  auto name = jsonString(item.find("name"));
  if (!name) return Error::MissingMonitorName;
  if (name->empty() || name->size() > kMaxMonitorNameBytes || hasUnsafeByte(*name)) {
    return Error::InvalidMonitorName;
  }
  change.name = *name;
  auto x = jsonInteger(item.find("x"));
  auto y = jsonInteger(item.find("y"));
  auto inRange = [](int64_t v) { return v >= -kMaxMonitorCoordinate && v <= kMaxMonitorCoordinate; };
  if (!x || !y || !inRange(*x) || !inRange(*y)) {
    return Error::InvalidMonitorPosition;
  }
  change.x = *x;
  change.y = *y;
  auto transform = jsonString(item.find("transform"));
  if (!transform || !oneOf(*transform, kTransforms)) return Error::InvalidMonitorTransform;
  change.transform = *transform;
  if (const Value* mirror = item.find("mirror_of")) {
    auto text = jsonString(mirror);
    if (!text || text->size() > kMaxMonitorNameBytes || text->find_first_of("\n\r*?") != std::string_view::npos ||
        hasUnsafeByte(*text) || *text == change.name) {
      return Error::InvalidMonitorChange;
    }
    change.mirror_of = *text;
  }
  if (const Value* mode = item.find("mode")) {
    auto text = jsonString(mode);
    if (!text || !validModeText(*text)) return Error::InvalidMonitorMode;
    change.mode = *text;
  }
  if (const Value* scale = item.find("scale")) {
    auto number = jsonNumber(*scale);
    if (!number || !std::isfinite(*number) || *number <= 0 || *number > 8) return Error::InvalidMonitorScale;
    std::string text = lm::numtext::formatDouble(*number);
    // What the compositor will read back must be a scale it keeps.
    if (!scaling::parseScale(text)) return Error::InvalidMonitorScale;
    change.scale = std::move(text);
  }
  for (auto [member, slot] : {std::pair{"adaptive_sync", &change.adaptive_sync},
                              std::pair{"fullscreen_only_adaptive_sync", &change.fullscreen_only_adaptive_sync}}) {
    if (const Value* flag = item.find(member)) {
      if (flag->type != lm::json::Type::Bool) return Error::InvalidMonitorChange;
      *slot = flag->boolean;
    }
  }
  return change;
}

}  // namespace

std::optional<ModeDimensions> parseModeDimensions(std::string_view mode) {
  size_t x = mode.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  size_t at = mode.find('@', x + 1);
  std::string_view height = at == std::string_view::npos ? mode.substr(x + 1) : mode.substr(x + 1, at - x - 1);
  auto w = lm::numtext::parseInt64(mode.substr(0, x));
  auto h = lm::numtext::parseInt64(height);
  if (!w || !h || *w < 1 || *h < 1) return std::nullopt;
  return ModeDimensions{*w, *h};
}

std::optional<Position> parsePosition(std::string_view raw) {
  std::string_view v = lm::numtext::trimSpace(raw);
  if (v.size() < 5 || v.front() != '[' || v.back() != ']') return std::nullopt;
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto blanks = [](std::string_view t) { return ConfigDocument::trimBlanks(t); };
  auto x = lm::numtext::parseInt64(blanks(v.substr(1, comma - 1)));
  auto y = lm::numtext::parseInt64(blanks(v.substr(comma + 1, v.size() - comma - 2)));
  if (!x || !y) return std::nullopt;
  return Position{*x, *y};
}

bool displayGrammarReadsTable(const Document& document, size_t table, std::string_view header) {
  if (table == 0 || table >= document.tableCount()) return false;
  const std::string_view text = document.source();
  const size_t start = document.tableBounds(table)->start;
  const size_t end = table + 1 < document.tableCount() ? document.tableBounds(table + 1)->start : text.size();
  std::string_view rest = text.substr(start, end - start);
  bool first = true;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = wm::config::wm::cleanLine(rest.substr(0, nl));
    if (first) {
      if (line != header) return false;
      first = false;
    } else if (!line.empty() && line.front() == '[') {
      return false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return !first;
}

bool displayGrammarReadsEntry(const Document& document, size_t entry) {
  const Document::EntryView e = document.entryView(entry);
  const std::string_view text = document.source();
  // The key views the text: its line is found around it.
  const size_t at = static_cast<size_t>(e.key.data() - text.data());
  const size_t nl = text.rfind('\n', at);
  const size_t from = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t to = std::min(text.find('\n', at), text.size());
  const std::string_view line = wm::config::wm::cleanLine(text.substr(from, to - from));
  auto equals = wm::config::wm::indexUnquoted(line, '=');
  return equals && wm::config::wm::trimSpaceTab(line.substr(0, *equals)) == e.key;
}

namespace {

// The last entry of `key` in table `table`.
std::optional<size_t> lastEntryIn(const Document& document, size_t table, std::string_view key) {
  const auto [first, end] = document.tableEntries(table);
  for (size_t i = end; i > first; --i) {
    if (document.entryView(i - 1).key == key) return i - 1;
  }
  return std::nullopt;
}

}  // namespace

lm::Status checkDisplayFieldSource(const Document& outputs, std::string_view key) {
  // The table a write lands in: the last plain "display" (without one, a new
  // "[display]" is appended, which the grammar reads).
  for (size_t t = outputs.tableCount(); t > 1; --t) {
    const auto view = outputs.tableView(t - 1);
    if (view.repeated || view.name != "display") continue;
    if (!displayGrammarReadsTable(outputs, t - 1, "[display]")) return Error::InvalidDisplaySource;
    auto entry = lastEntryIn(outputs, t - 1, key);
    if (entry && !displayGrammarReadsEntry(outputs, *entry)) return Error::InvalidDisplaySource;
    return {};
  }
  return {};
}

std::optional<size_t> outputTableByExactName(std::span<const Document::Table> tables,
                                             std::span<const Document::Entry> entries, std::string_view name) {
  for (const auto& t : tables) {
    if (!isOutputTable(t)) continue;
    auto raw = tableEntryRaw(entries, t.index, "name");
    if (raw && nameOf(*raw) == name) return t.index;
  }
  return std::nullopt;
}

std::optional<size_t> outputTableByName(const Document& document, std::string_view name) {
  const auto tables = document.tables();
  const auto entries = document.entries();
  return outputTableByExactName(tables, entries, name);
}

lm::Result<size_t> lastOutputTable(const Document& document) {
  const auto tables = document.tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (isOutputTable(*it)) return it->index;
  }
  return Error::UnknownMonitor;
}

namespace {

// The outputs document cut into its tables, each edited on its own and the text put
// together once at the end: a long list of changes to a large file costs one pass
// instead of a rewrite of the whole text per key. Table numbers never change (tables
// are only appended), so the bytes come out as the same edits made in place would
// leave them.
class OutputEdits {
 public:
  explicit OutputEdits(const Document& doc) : doc_(doc) {
    const size_t count = doc.tableCount();
    segments_.resize(count);
    output_.resize(count);
    for (size_t t = 0; t < count; ++t) {
      const auto view = doc.tableView(t);
      output_[t] = view.repeated && view.name == "output";
      if (!output_[t]) continue;
      auto [first, end] = doc.tableEntries(t);
      std::optional<std::string_view> name;
      for (size_t e = first; e < end; ++e) {
        const auto entry = doc.entryView(e);
        if (entry.key == "name") name = entry.value;
      }
      if (name) by_name_.try_emplace(std::string(nameOf(*name)), t);
    }
  }

  bool isOutput(size_t table) const { return table < output_.size() && output_[table]; }

  lm::Result<size_t> findOrAppend(std::string_view name) {
    if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
    // Where it stands among the others is laid out by render(), once the text before
    // it is final.
    segments_.emplace_back(Document("[[output]]\nname = " + jsonStringLiteral(name) + "\n"));
    output_.push_back(true);
    by_name_.try_emplace(std::string(name), segments_.size() - 1);
    return segments_.size() - 1;
  }

  // InvalidDisplaySource unless the display grammar reads the table as an
  // "[[output]]" and takes its name: the change would otherwise be saved and never
  // used. Each table is looked at once.
  lm::Status checkReadable(size_t table) {
    if (readable_.size() <= table) readable_.resize(segments_.size(), false);
    if (readable_[table]) return {};
    // Every segment but the root holds its table as table 1.
    const Document& doc = segment(table);
    if (!displayGrammarReadsTable(doc, 1, "[[output]]")) return Error::InvalidDisplaySource;
    auto name = lastEntryIn(doc, 1, "name");
    if (name && !displayGrammarReadsEntry(doc, *name)) return Error::InvalidDisplaySource;
    readable_[table] = true;
    return {};
  }

  lm::Status set(size_t table, std::string_view key, std::string_view raw) {
    Document& doc = segment(table);
    // The value replaces the table's last entry of the key: the grammar must take that
    // one under the key.
    auto entry = lastEntryIn(doc, 1, key);
    if (entry && !displayGrammarReadsEntry(doc, *entry)) return Error::InvalidDisplaySource;
    return setTableRaw(doc, 1, key, raw);
  }

  // Each table a block of its own, the appended ones new: laid out as the document
  // lays out what it appends.
  std::string render() const {
    std::vector<std::string> texts;
    texts.reserve(segments_.size());
    std::vector<ConfigDocument::Block> blocks;
    blocks.reserve(segments_.size());
    for (size_t t = 0; t < segments_.size(); ++t) {
      if (t >= doc_.tableCount()) {
        blocks.emplace_back().text = segments_[t]->source();
        continue;
      }
      blocks.push_back(doc_.block(t, t + 1));
      if (segments_[t]) {
        texts.push_back(segments_[t]->source() + std::string(gap(t)));
        blocks.back().text = texts.back();
      }
    }
    return ConfigDocument::joinBlocks(blocks, doc_.ending());
  }

 private:
  // Each table with the comments written directly above its header, up to where a key
  // added to it goes (Document::addPoint); the blank lines from there to the comments
  // that introduce the next table follow it unedited, so an added key stays above them.
  std::string_view original(size_t t) const {
    const size_t start = doc_.ownStart(t);
    return std::string_view(doc_.source()).substr(start, doc_.addPoint(t) - start);
  }
  // Nothing for the tables appended here.
  std::string_view gap(size_t t) const {
    if (t >= doc_.tableCount()) return {};
    const size_t start = doc_.addPoint(t);
    return std::string_view(doc_.source()).substr(start, doc_.ownStart(t + 1) - start);
  }
  Document& segment(size_t t) {
    if (!segments_[t]) segments_[t].emplace(std::string(original(t)));
    return *segments_[t];
  }

  const Document& doc_;
  std::vector<std::optional<Document>> segments_;
  std::vector<bool> output_;
  std::vector<bool> readable_;  // tables found readable by the display grammar
  std::unordered_map<std::string, size_t> by_name_;
};

lm::Result<size_t> targetTable(OutputEdits& outputs, const Document& wm, const MonitorChange& change) {
  auto wmOutput = [&](size_t n) {
    if (n >= wm.tableCount()) return false;
    const auto view = wm.tableView(n);
    return view.repeated && view.name == "output";
  };
  if (change.id.starts_with("output:")) {
    auto n = tableNumber(change.id.substr(7));
    if (!n) return Error::InvalidMonitorId;
    if (!outputs.isOutput(*n)) return Error::UnknownMonitor;
    return *n;
  }
  if (change.id.starts_with("wm-output:")) {
    auto n = tableNumber(change.id.substr(10));
    if (!n) return Error::InvalidMonitorId;
    if (!wmOutput(*n)) return Error::UnknownMonitor;
    return outputs.findOrAppend(change.name);
  }
  if (change.id.starts_with("live:")) {
    if (change.id.substr(5) != change.name) return Error::InvalidMonitorId;
    return outputs.findOrAppend(change.name);
  }
  return Error::InvalidMonitorId;
}

}  // namespace

lm::Status applyMonitorChanges(Document& outputs, const Document& wm, const Value& changes) {
  OutputEdits edits(outputs);
  size_t n = 0;
  for (const Value& item : changes.items) {
    if (++n % kCheckEvery == 0) LM_TRY(control::check());
    const MonitorChange change = LM_TRY(checkChange(item));
    const size_t table = LM_TRY(targetTable(edits, wm, change));
    LM_TRY(edits.checkReadable(table));
    if (change.adaptive_sync) LM_TRY(edits.set(table, "adaptive_sync", *change.adaptive_sync ? "true" : "false"));
    if (change.fullscreen_only_adaptive_sync) {
      LM_TRY(edits.set(table, "fullscreen_only_adaptive_sync", *change.fullscreen_only_adaptive_sync ? "true" : "false"));
    }
    if (change.mirror_of) LM_TRY(edits.set(table, "mirror_of", jsonStringLiteral(*change.mirror_of)));
    std::string position = "[" + lm::numtext::formatInt(change.x) + ", " + lm::numtext::formatInt(change.y) + "]";
    LM_TRY(edits.set(table, "position", position));
    LM_TRY(edits.set(table, "transform", jsonStringLiteral(change.transform)));
    if (change.scale) LM_TRY(edits.set(table, "scale", *change.scale));
    if (change.mode) LM_TRY(edits.set(table, "mode", jsonStringLiteral(*change.mode)));
  }
  outputs = Document(edits.render());
  return {};
}

void writeConfiguredMonitor(lm::json::Writer& w, std::span<const Document::Entry> entries, size_t table,
                            std::span<const Document::Entry> fallback_entries, std::optional<size_t> fallback_table,
                            std::string_view prefix, std::string_view name) {
  bool own_mode = false;
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    if (auto raw = tableEntryRaw(entries, table, key)) {
      if (key == "mode") own_mode = true;
      return raw;
    }
    if (fallback_table) return tableEntryRaw(fallback_entries, *fallback_table, key);
    return std::nullopt;
  };
  const bool inherited = prefix == "wm-output";
  const auto position_raw = value("position");
  const auto transform_raw = value("transform");
  const auto mode_raw = value("mode");
  const auto mirror_raw = value("mirror_of");
  const auto scale_raw = value("scale");
  const auto position = position_raw ? parsePosition(*position_raw) : std::nullopt;

  double scale = 1;
  if (scale_raw) {
    // A scale that does not read, or reads as no finite number, shows as 1.
    auto parsed = lm::numtext::parseDouble(lm::numtext::trimSpace(*scale_raw));
    if (parsed && std::isfinite(*parsed)) scale = *parsed;
  }
  const std::string_view mode = mode_raw ? unquoteToml(*mode_raw) : std::string_view();

  w.beginObject();
  w.key("id").string(std::string(prefix) + ":" + lm::numtext::formatUint(table));
  w.key("name").string(name);
  w.key("configured").boolean(true);
  w.key("inherited").boolean(inherited);
  w.key("positioned").boolean(position.has_value());
  if (position) {
    w.key("x").integer(position->x);
    w.key("y").integer(position->y);
  }
  w.key("transform").string(transform_raw ? unquoteToml(*transform_raw) : std::string_view("normal"));
  w.key("scale").number(scale);
  w.key("mirror_of").string(mirror_raw ? unquoteToml(*mirror_raw) : std::string_view());
  w.key("mirror_configured").boolean(mirror_raw.has_value());
  w.key("scale_configured").boolean(scale_raw.has_value());
  w.key("mode").string(mode);
  w.key("mode_inherited").boolean(mode_raw.has_value() && (!own_mode || inherited));
  if (auto dims = parseModeDimensions(mode)) {
    w.key("width").integer(dims->width);
    w.key("height").integer(dims->height);
  }
  w.endObject();
}

void writeConfiguredMonitors(lm::json::Writer& w, const Document& outputs, const Document& wm) {
  const auto out_tables = outputs.tables();
  const auto wm_tables = wm.tables();

  // One look at each file's names instead of a search per monitor; entries are copied
  // one output table at a time, not the whole of two large files at once.
  std::unordered_map<std::string, size_t> wm_first;
  std::vector<std::pair<size_t, std::string>> wm_named;
  for (const auto& t : wm_tables) {
    if (!isOutputTable(t)) continue;
    auto raw = tableEntryRaw(wm.entriesOf(t.index), t.index, "name");
    if (!raw) continue;
    std::string name(nameOf(*raw));
    wm_first.try_emplace(name, t.index);
    if (!name.empty()) wm_named.emplace_back(t.index, std::move(name));
  }
  std::unordered_set<std::string> out_names;

  w.beginArray();
  for (const auto& t : out_tables) {
    if (!isOutputTable(t)) continue;
    const auto own = outputs.entriesOf(t.index);
    auto raw = tableEntryRaw(own, t.index, "name");
    if (!raw) continue;
    std::string name(nameOf(*raw));
    out_names.insert(name);
    if (name.empty()) continue;
    std::optional<size_t> fallback;
    std::vector<Document::Entry> fallback_entries;
    if (auto it = wm_first.find(name); it != wm_first.end()) {
      fallback = it->second;
      fallback_entries = wm.entriesOf(it->second);
    }
    writeConfiguredMonitor(w, own, t.index, fallback_entries, fallback, "output", name);
  }
  for (const auto& [table, name] : wm_named) {
    if (out_names.count(name)) continue;
    writeConfiguredMonitor(w, wm.entriesOf(table), table, {}, std::nullopt, "wm-output", name);
  }
  w.endArray();
}

}  // namespace operations
