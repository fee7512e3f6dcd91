#include "collections/snap.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/numtext.h"
#include "collections/collection_schema.h"
#include "store/values.h"

namespace operations {

namespace {

using ConfigDocument::Document;
using lm::json::Value;
namespace cs = collection_schema;

constexpr std::string_view kZoneHyphen = "layout.snap-zone.";
constexpr std::string_view kZoneUnderscore = "layout.snap_zone.";
constexpr std::string_view kLayoutHyphen = "layout.snap-layout.";
constexpr std::array<std::string_view, 4> kAxes = {"x", "y", "width", "height"};
constexpr std::array<std::string_view, 4> kLetters = {"a", "b", "c", "d"};

struct Zone {
  std::array<std::optional<double>, 4> v;  // x, y, width, height
  bool complete() const { return cs::validSnapZone(v[0], v[1], v[2], v[3]); }
};

// One table's entries as views, gathered once for the several keys read from it (the
// buffer kept from table to table).
class TableValues {
 public:
  TableValues& read(const Document& document, size_t table) {
    views_.clear();
    const auto [first, end] = document.tableEntries(table);
    for (size_t i = first; i < end; ++i) views_.push_back(document.entryView(i));
    return *this;
  }
  // The key's last entry.
  std::optional<Document::EntryView> lastEntry(std::string_view key) const {
    for (size_t i = views_.size(); i > 0; --i) {
      if (views_[i - 1].key == key) return views_[i - 1];
    }
    return std::nullopt;
  }
  // The value of the key's last entry.
  std::optional<std::string_view> last(std::string_view key) const {
    auto entry = lastEntry(key);
    return entry ? std::optional(entry->value) : std::nullopt;
  }

 private:
  std::vector<Document::EntryView> views_;
};

Zone readZone(const TableValues& values) {
  Zone z;
  for (size_t i = 0; i < kAxes.size(); ++i) {
    if (auto raw = values.last(kAxes[i])) z.v[i] = cs::parseFinite(*raw);
  }
  return z;
}

void writeGeometry(lm::json::Writer& w, const Zone& z) {
  field(w, "complete", z.complete());
  for (size_t i = 0; i < kAxes.size(); ++i) field(w, kAxes[i], z.v[i].value_or(0.0));
}

// The four numbers of a change, each a JSON number or a number text.
lm::Result<Zone> requestedZone(const Value& change) {
  Zone z;
  for (size_t i = 0; i < kAxes.size(); ++i) {
    const Value* v = change.find(kAxes[i]);
    if (v == nullptr) return lm::Error::InvalidSnapZoneValue;
    z.v[i] = jsonNumber(*v);
    if (!z.v[i]) return lm::Error::InvalidSnapZoneValue;
  }
  if (!z.complete()) return lm::Error::InvalidSnapZoneValue;
  return z;
}

bool legacyZoneName(std::string_view name) {
  return name.starts_with(kZoneHyphen) || name.starts_with(kZoneUnderscore);
}

// Removes every plain table whose name passes `doomed`, the last first so that the
// numbers of those still to go stay valid.
template <class Pred>
lm::Status deletePlainTables(Document& document, Pred doomed, ConfigDocument::NamedRemovals* named) {
  for (size_t t = document.tableCount(); t > 1; --t) {
    auto table = document.table(t - 1);
    if (table->repeated || !doomed(table->name)) continue;
    if (named) named->noteTables(document, document.itemTables(t - 1));
    LM_TRY(document.deleteTable(t - 1));
  }
  return {};
}

struct LayoutPlan {
  std::string_view id;
  std::string name;
  int64_t padding = 0;
  struct PlannedZone {
    std::string_view id;
    std::string name;
    Zone zone;
  };
  std::vector<PlannedZone> zones;
};

std::string nameOr(const Value& item, std::string_view id) {
  auto name = jsonString(item.find("name"));
  return std::string(name ? *name : id);
}

lm::Result<std::vector<LayoutPlan>> planLayouts(const Value& layouts, std::string_view default_id) {
  if (layouts.items.size() > kMaxSnapLayouts) return lm::Error::TooManySnapLayouts;
  std::vector<LayoutPlan> plans;
  for (const Value& layout : layouts.items) {
    if (!layout.isObject()) return lm::Error::InvalidSnapLayout;
    auto id = jsonString(layout.find("id"));
    if (!id || !cs::validSnapId(*id)) return lm::Error::InvalidSnapLayoutId;
    for (const auto& earlier : plans) {
      if (earlier.id == *id) return lm::Error::DuplicateSnapLayoutId;
    }
    const Value* zones = layout.find("zones");
    if (zones == nullptr || !zones->isArray() || zones->items.size() > kMaxSnapZonesPerLayout) {
      return lm::Error::InvalidSnapZones;
    }
    LayoutPlan plan;
    plan.id = *id;
    plan.name = nameOr(layout, *id);
    for (const Value& zone : zones->items) {
      if (!zone.isObject()) return lm::Error::InvalidSnapZoneChange;
      auto zone_id = jsonString(zone.find("id"));
      if (!zone_id || !cs::validSnapId(*zone_id)) return lm::Error::InvalidSnapZoneId;
      for (const auto& earlier : plan.zones) {
        if (earlier.id == *zone_id) return lm::Error::DuplicateSnapZoneId;
      }
      Zone geometry = LM_TRY(requestedZone(zone));
      plan.zones.push_back({*zone_id, nameOr(zone, *zone_id), geometry});
    }
    plans.push_back(std::move(plan));
  }
  if (!plans.empty()) {
    bool named = cs::validSnapId(default_id) &&
                 std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.id == default_id; });
    if (!named) return lm::Error::InvalidDefaultSnapLayout;
  }
  // The padding is judged last, as the error order of a replacement has it.
  for (size_t i = 0; i < plans.size(); ++i) {
    const Value* padding = layouts.items[i].find("padding");
    if (padding == nullptr) continue;
    auto v = jsonInteger(padding);
    if (!v || *v < 0 || *v > kMaxSnapPadding) return lm::Error::InvalidSnapLayoutPadding;
    plans[i].padding = *v;
  }
  return plans;
}

void line(std::string& out, std::string_view key, std::string_view raw) {
  out.append(key).append(" = ").append(raw) += '\n';
}

constexpr std::string_view kLayoutUnderscore = "layout.snap_layout.";

// A table of the snap layout namespace, numbered as the current text numbers it.
struct SnapTable {
  size_t table = 0;
  std::string layout;
  std::optional<std::string> zone;
  bool underscore = false;
  bool repeated = false;
};

// The tables the listing reads, in file order: those of every layout id that a plain
// table names, a repeated one included (it may be the layout's table or a zone).
std::vector<SnapTable> snapTables(const Document& document) {
  std::vector<SnapTable> out;
  std::unordered_set<std::string> listed;
  for (size_t t = 1; t < document.tableCount(); ++t) {
    const auto view = document.tableView(t);
    auto path = cs::parseSnapTablePath(view.name);
    if (!path) continue;
    SnapTable found{t, std::string(path->layout_id), std::nullopt, view.name.starts_with(kLayoutUnderscore),
                    view.repeated};
    if (path->zone_id) found.zone = std::string(*path->zone_id);
    if (!view.repeated) listed.insert(found.layout);
    out.push_back(std::move(found));
  }
  std::erase_if(out, [&](const SnapTable& t) { return !listed.contains(t.layout); });
  return out;
}

// The last table of that name; with `plain`, the plain one (after the replacement has
// removed the others, there is one at most).
const SnapTable* findTable(const std::vector<SnapTable>& tables, std::string_view layout,
                           std::optional<std::string_view> zone, bool plain = false) {
  const SnapTable* found = nullptr;
  for (const auto& t : tables) {
    if (t.layout == layout && t.zone == zone && !(plain && t.repeated)) found = &t;
  }
  return found;
}

// The first and the last table of one layout (with `plain`, of its plain tables,
// which alone order the layouts), none when it has no such table.
std::optional<std::pair<size_t, size_t>> layoutSpan(const std::vector<SnapTable>& tables, std::string_view layout,
                                                    bool plain = false) {
  std::optional<std::pair<size_t, size_t>> span;
  for (const auto& t : tables) {
    if (t.layout != layout || (plain && t.repeated)) continue;
    if (!span) span = std::pair{t.table, t.table};
    span->second = t.table;
  }
  return span;
}

// One part of a table name as TOML splits it: its text, and the bytes it takes in the
// name, quotes included.
struct KeyPart {
  std::string text;
  size_t start = 0;
  size_t end = 0;
  bool quoted = false;
};

// The parts of a table name as TOML reads them: bare keys, "basic" and 'literal'
// strings, blanks around the dots. None for a name TOML would refuse.
std::optional<std::vector<KeyPart>> keyParts(std::string_view name) {
  std::vector<KeyPart> parts;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
  };
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (;;) {
    skipBlanks();
    KeyPart part;
    part.start = i;
    if (i < name.size() && (name[i] == '"' || name[i] == '\'')) {
      const char quote = name[i];
      size_t close = i + 1;
      while (close < name.size() && name[close] != quote) close += quote == '"' && name[close] == '\\' ? 2 : 1;
      if (close >= name.size()) return std::nullopt;
      auto text = tomlStringValue(name.substr(i, close + 1 - i));
      if (!text) return std::nullopt;
      part.text = std::move(*text);
      part.quoted = true;
      i = close + 1;
    } else {
      while (i < name.size() && bare(name[i])) ++i;
      if (i == part.start) return std::nullopt;
      part.text = std::string(name.substr(part.start, i - part.start));
    }
    part.end = i;
    parts.push_back(std::move(part));
    skipBlanks();
    if (i == name.size()) return parts;
    if (name[i] != '.') return std::nullopt;
    ++i;
  }
}

// One part of a path text: its length first, so that no two paths run together.
void appendPart(std::string& key, const KeyPart& part) {
  key.append(std::to_string(part.text.size())).append(1, ':').append(part.text);
}

// The path as one text that two names share exactly when TOML reads them as one table.
std::string pathKey(const std::vector<KeyPart>& parts) {
  std::string key;
  for (const auto& part : parts) appendPart(key, part);
  return key;
}

// Whether the headers of the file declare a table twice as a TOML reader reads them,
// which makes the reader refuse the file: a table named by two plain headers, or named
// by a plain header, or made by the headers of the tables under it, and by a header of
// an array of tables. Tables under different items of an array are different tables.
bool declaresTwice(const Document& document) {
  enum class Made { under, named, array };
  struct Path {
    Made made;
    size_t items = 0;
  };
  std::unordered_map<std::string, Path> paths;  // with the item of every array on the way
  for (size_t t = 1; t < document.tableCount(); ++t) {
    const auto view = document.tableView(t);
    auto parts = keyParts(view.name);
    if (!parts) continue;
    std::string path;
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      appendPart(path, (*parts)[i]);
      auto [it, fresh] = paths.try_emplace(path, Path{Made::under});
      if (!fresh && it->second.made == Made::array) path.append(1, '#').append(std::to_string(it->second.items)) += '/';
    }
    appendPart(path, parts->back());
    auto [it, fresh] = paths.try_emplace(path, Path{view.repeated ? Made::array : Made::named});
    if (view.repeated) {
      if (it->second.made != Made::array) return true;
      ++it->second.items;
    } else if (!fresh) {
      if (it->second.made != Made::under) return true;
      it->second.made = Made::named;
    }
  }
  return false;
}

// The compositor reads "layout.snap_layout." and "layout.snap-layout." alike and splits
// no dotted name, but a TOML reader takes every header whose path starts layout ->
// snap_layout ("[layout.snap_layout.a]", "[layout.\"snap_layout\".a]",
// "[ layout . snap_layout . a ]") as a table where a "snap_layout" key of [layout]
// already holds a text: it stops reading the file. Once that key is written, each such
// header takes the hyphen in that part of its name (a quoted part keeps its quotes, and
// is written plainly when escapes spelled it); every other byte stays, so the
// compositor reads each header as it did. Where TOML already reads a table under the
// new path (and the two are not both repeated), the rename would declare it twice,
// which no TOML reader accepts either: DuplicateSnapTable, and the file is left for its
// owner to join the two.
lm::Status hyphenateSnapTables(Document& layout) {
  struct Renamed {
    size_t table;
    KeyPart part;
  };
  std::vector<Renamed> renamed;  // in file order
  std::unordered_map<std::string, bool> kept;  // another table's path -> all of them repeated
  for (size_t t = 1; t < layout.tableCount(); ++t) {
    const auto view = layout.tableView(t);
    auto parts = keyParts(view.name);
    if (parts && parts->size() >= 2 && (*parts)[0].text == "layout" && (*parts)[1].text == "snap_layout") {
      renamed.push_back({t, (*parts)[1]});
      continue;
    }
    auto [it, fresh] = kept.try_emplace(parts ? pathKey(*parts) : "=" + std::string(view.name), view.repeated);
    if (!fresh) it->second = it->second && view.repeated;
  }
  if (renamed.empty()) return {};
  const std::string_view text = layout.source();
  std::string out;
  out.reserve(text.size() + renamed.size());
  size_t copied = 0;
  for (const auto& [t, part] : renamed) {
    const auto view = layout.tableView(t);
    auto parts = *keyParts(view.name);
    parts[1].text = "snap-layout";
    auto twin = kept.find(pathKey(parts));
    if (twin != kept.end() && !(twin->second && view.repeated)) return lm::Error::DuplicateSnapTable;
    const size_t name_at = static_cast<size_t>(view.name.data() - text.data());
    const size_t inner = part.quoted ? 1 : 0;
    out.append(text.substr(copied, name_at + part.start + inner - copied)).append("snap-layout");
    copied = name_at + part.end - inner;
  }
  out.append(text.substr(copied));
  layout = Document(std::move(out));
  return {};
}

std::string_view trimLine(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The line that ends just before `at` (a line start above 0).
std::pair<size_t, std::string_view> lineAbove(std::string_view text, size_t at) {
  const size_t end = at - 1;
  const size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
  const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
  return {start, text.substr(start, end - start)};
}

// A new table, placed as someone editing the file by hand would place it: in front of
// a given table (above its comments), separated from its neighbours the way the file
// already separates them, or after the last table as the document appends one.
struct NewTable {
  size_t at = 0;  // a line start in front of a table, or the text's length
  size_t order = 0;
  std::string text;
};

// The table that follows `table`'s position, or the end of the text.
size_t placeAfter(const Document& document, size_t table) {
  return document.ownStart(table + 1);
}

lm::Status insertTables(Document& document, std::vector<NewTable>& tables) {
  if (tables.empty()) return {};
  std::stable_sort(tables.begin(), tables.end(),
                   [](const NewTable& a, const NewTable& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
  const std::string_view text = document.source();
  std::vector<std::string> texts;
  std::vector<size_t> points;
  // Those at the end are laid out as the document lays out what it appends.
  std::vector<std::string_view> appended;
  for (const NewTable& table : tables) {
    if (table.at == text.size()) {
      appended.push_back(table.text);
      continue;
    }
    if (points.empty() || points.back() != table.at) {
      points.push_back(table.at);
      texts.emplace_back();
    }
    std::string& out = texts.back();
    out += table.text;
    // A file that puts blank lines between its tables gets one after the new table.
    if (table.at == 0 || trimLine(lineAbove(text, table.at).second).empty()) out += '\n';
  }
  std::vector<Document::Edit> edits;
  for (size_t i = 0; i < points.size(); ++i) edits.push_back(Document::Edit::lines(points[i], texts[i]));
  if (!edits.empty()) document = LM_TRY(document.withEdits(edits));
  if (!appended.empty()) document = Document(document.appended(appended));
  return {};
}

std::string layoutTableText(std::string_view prefix, const LayoutPlan& plan) {
  std::string out = std::string("[").append(prefix).append(plan.id).append("]\n");
  line(out, "name", jsonStringLiteral(plan.name));
  line(out, "padding", lm::numtext::formatInt(plan.padding));
  return out;
}

std::string zoneTableText(std::string_view prefix, std::string_view layout_id, const LayoutPlan::PlannedZone& zone) {
  std::string out = std::string("[").append(prefix).append(layout_id).append(".zone.").append(zone.id).append("]\n");
  line(out, "name", jsonStringLiteral(zone.name));
  for (size_t i = 0; i < kAxes.size(); ++i) line(out, kAxes[i], lm::numtext::formatDouble(*zone.zone.v[i]));
  return out;
}

// The values of kept tables that differ from the request, each planned against the
// text as it was: rewritten in place where the key is written, added to its table
// where it is not.
struct ValueEdits {
  std::vector<std::pair<size_t, std::string>> values;  // entry, raw
  std::vector<std::tuple<size_t, std::string, std::string>> added;  // table, key, raw

  void set(size_t table, const std::optional<Document::EntryView>& entry, std::string_view key, std::string raw) {
    if (entry) {
      values.emplace_back(entry->index, std::move(raw));
    } else {
      added.emplace_back(table, std::string(key), std::move(raw));
    }
  }
  void name(size_t table, const TableValues& current, std::string_view id, const std::string& wanted) {
    auto entry = current.lastEntry("name");
    if ((entry ? decodeTomlText(entry->value) : std::string(id)) != wanted) {
      set(table, entry, "name", jsonStringLiteral(wanted));
    }
  }
  lm::Status apply(Document& document) {
    if (!values.empty()) {
      std::sort(values.begin(), values.end());
      std::vector<Document::Edit> edits;
      for (const auto& [entry, raw] : values) edits.push_back(Document::Edit::value(entry, raw));
      document = LM_TRY(document.withEdits(edits));
    }
    // Adding lines renumbers entries, never tables.
    for (const auto& [table, key, raw] : added) LM_TRY(document.addToTable(table, key, raw));
    return {};
  }
};


}  // namespace

lm::Status applySnapZoneChanges(Document& layout, const Value& changes, ConfigDocument::NamedRemovals* named) {
  for (const Value& change : changes.items) {
    if (!change.isObject()) return lm::Error::InvalidSnapZoneChange;
    auto id = jsonString(change.find("id"));
    if (!id || std::find(kLetters.begin(), kLetters.end(), *id) == kLetters.end()) {
      return lm::Error::InvalidSnapZoneId;
    }
    auto op_text = jsonString(change.find("op"));
    std::string_view op = op_text ? *op_text : "update";
    const std::string hyphen = std::string(kZoneHyphen).append(*id);
    const std::string underscore = std::string(kZoneUnderscore).append(*id);
    if (op == "delete") {
      LM_TRY(deletePlainTables(
          layout, [&](std::string_view name) { return name == hyphen || name == underscore; }, named));
    } else if (op == "update") {
      Zone z = LM_TRY(requestedZone(change));
      const std::string_view aliases[] = {underscore};
      for (size_t i = 0; i < kAxes.size(); ++i) {
        LM_TRY(layout.setRawAliases(hyphen, aliases, kAxes[i], lm::numtext::formatDouble(*z.v[i])));
      }
    } else {
      return lm::Error::InvalidSnapZoneOperation;
    }
  }
  return {};
}

lm::Status replaceSnapLayouts(Document& layout, const Value& layouts, std::string_view default_id,
                              ConfigDocument::NamedRemovals* named) {
  // Every check, the padding's included, comes before the first edit.
  const std::vector<LayoutPlan> plans = LM_TRY(planLayouts(layouts, default_id));
  auto planOf = [&](std::string_view id) -> const LayoutPlan* {
    auto it = std::find_if(plans.begin(), plans.end(), [&](const LayoutPlan& p) { return p.id == id; });
    return it == plans.end() ? nullptr : &*it;
  };

  // A table written or renamed here that meets one the file spells otherwise
  // ([layout."snap_layout".a], [ layout . snap-layout . a ]) gets its own name for the
  // refusal. The headers are counted as the line grammar reads them, so a file that
  // only seems to declare a table twice is left to the reading of the whole candidate.
  const bool declared_once = !declaresTwice(layout);

  // What the listing showed before, for the default below.
  const auto before = snapTables(layout);
  std::unordered_set<std::string> listed_before;
  for (const auto& t : before) listed_before.insert(t.layout);
  const auto default_before = layout.getRaw("layout", "snap_layout");
  const bool default_changes = !default_before || decodeTomlText(*default_before) != default_id;

  // The request is the listing as the user wants it, so only what differs is written:
  // a table that stays keeps its text, its unknown keys and comments; its values that
  // changed are rewritten in place. The listing reads the last table of a name, so
  // that one is edited.
  {
    const auto& tables = before;
    std::unordered_map<std::string, size_t> last, last_plain;
    auto nameKey = [](const SnapTable& t) { return t.zone ? t.layout + "/" + *t.zone : t.layout; };
    for (size_t i = 0; i < tables.size(); ++i) {
      last[nameKey(tables[i])] = i;
      if (!tables[i].repeated) last_plain[nameKey(tables[i])] = i;
    }
    std::vector<size_t> doomed;
    ValueEdits edits;
    TableValues values;
    for (size_t i = 0; i < tables.size(); ++i) {
      const SnapTable& t = tables[i];
      const LayoutPlan* plan = planOf(t.layout);
      const LayoutPlan::PlannedZone* zone = nullptr;
      if (plan && t.zone) {
        for (const auto& z : plan->zones) {
          if (z.id == *t.zone) zone = &z;
        }
      }
      if (plan == nullptr || (t.zone && zone == nullptr)) {
        // A repeated table stays where it is: what follows it may belong to it.
        if (!t.repeated) doomed.push_back(t.table);
        continue;
      }
      if (last[nameKey(t)] != i) {
        // The listing shows every table of a zone, so a zone written twice would show
        // twice; a layout's table written twice shows once and is left as it is.
        if (t.zone && !t.repeated && last_plain[nameKey(t)] != i) doomed.push_back(t.table);
        continue;
      }
      values.read(layout, t.table);
      if (zone == nullptr) {
        edits.name(t.table, values, plan->id, plan->name);
        auto entry = values.lastEntry("padding");
        int64_t padding = 0;
        if (entry) {
          if (auto v = lm::numtext::parseInt64(lm::numtext::trimSpace(entry->value))) padding = *v;
        }
        if (padding != plan->padding) edits.set(t.table, entry, "padding", lm::numtext::formatInt(plan->padding));
        continue;
      }
      edits.name(t.table, values, zone->id, zone->name);
      for (size_t a = 0; a < kAxes.size(); ++a) {
        auto entry = values.lastEntry(kAxes[a]);
        std::optional<double> current = entry ? cs::parseFinite(entry->value) : std::nullopt;
        if (!current || *current != *zone->zone.v[a]) {
          edits.set(t.table, entry, kAxes[a], lm::numtext::formatDouble(*zone->zone.v[a]));
        }
      }
    }
    LM_TRY(edits.apply(layout));
    if (named) named->noteTables(layout, doomed);
    layout.removeTables(doomed);
  }

  // The default is read from the last "snap_layout" of any table named "layout",
  // plain or repeated. When it changes, every one of them is set to it; a shadowed one
  // that names a layout this replacement removes is set too, so that none names a
  // layout that is gone; one that already names nothing is left as the user wrote it.
  if (plans.empty()) {
    for (size_t t = layout.tableCount(); t > 1; --t) {
      if (layout.tableView(t - 1).name != "layout") continue;
      const auto [first, end] = layout.tableEntries(t - 1);
      for (size_t e = first; e < end && named; ++e) {
        if (layout.entryView(e).key == "snap_layout") named->note(layout, e);
      }
      layout.deleteTableEntries(t - 1, "snap_layout");
    }
    return {};
  }
  {
    const std::string literal = jsonStringLiteral(default_id);
    ValueEdits edits;
    bool written = false;
    for (size_t e = 0; e < layout.entryCount(); ++e) {
      const auto entry = layout.entryView(e);
      if (entry.key != "snap_layout" || entry.table_index == 0 || layout.tableView(entry.table_index).name != "layout") {
        continue;
      }
      written = true;
      const std::string named = decodeTomlText(entry.value);
      if (named != default_id && (default_changes || (listed_before.contains(named) && planOf(named) == nullptr))) {
        edits.set(entry.table_index, entry, "snap_layout", literal);
      }
    }
    LM_TRY(edits.apply(layout));
    if (!written) {
      std::optional<size_t> plain, repeated;
      for (size_t t = 1; t < layout.tableCount(); ++t) {
        const auto table = layout.tableView(t);
        if (table.name == "layout") (table.repeated ? repeated : plain) = t;
      }
      if (plain || repeated) {
        LM_TRY(layout.addToTable(plain ? *plain : *repeated, "snap_layout", literal));
      } else {
        LM_TRY(layout.appendTable("[layout]", "snap_layout", literal));
      }
    }
    // A default left as it was leaves every byte, the spelling of the tables included.
    if (!written || !edits.values.empty()) LM_TRY(hyphenateSnapTables(layout));
  }

  // The listing orders a layout's zones by their tables and the layouts by their first
  // plain tables: where the request orders them otherwise, the tables move as a person
  // would move them (zone next to zone, a layout behind the ones it follows).
  auto tables = snapTables(layout);
  for (const auto& plan : plans) {
    std::optional<std::string_view> previous;
    for (const auto& zone : plan.zones) {
      const SnapTable* here = findTable(tables, plan.id, zone.id, true);
      if (here == nullptr) continue;
      if (previous) {
        const SnapTable* before = findTable(tables, plan.id, *previous, true);
        if (here->table < before->table) {
          layout.placeTables(std::vector<size_t>{here->table}, before->table, true);
          tables = snapTables(layout);
        }
      }
      previous = zone.id;
    }
  }
  std::vector<const LayoutPlan*> placed;
  for (const auto& plan : plans) {
    if (layoutSpan(tables, plan.id, true)) placed.push_back(&plan);
  }
  for (size_t i = 1; i < placed.size(); ++i) {
    if (layoutSpan(tables, placed[i]->id, true)->first > layoutSpan(tables, placed[i - 1]->id, true)->first) continue;
    auto earlier = [&](const SnapTable& t) {
      return std::any_of(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const LayoutPlan* p) { return p->id == t.layout; });
    };
    // The layout's tables in front of the last plain table of the layouts before it, of
    // either kind, follow that table in their order, so the table its listing reads
    // stays its last.
    size_t anchor = 0;
    for (const auto& t : tables) {
      if (!t.repeated && earlier(t)) anchor = t.table;
    }
    std::vector<size_t> moving;
    for (const auto& t : tables) {
      if (t.table < anchor && t.layout == placed[i]->id) moving.push_back(t.table);
    }
    layout.placeTables(moving, anchor, true);
    tables = snapTables(layout);
  }

  // New tables: a zone goes in front of the next zone of its layout that exists, else
  // behind its layout's last table; a layout in front of the next layout that exists,
  // else behind the last snap layout table, else at the end of the file.
  std::vector<NewTable> fresh;
  for (size_t j = 0; j < plans.size(); ++j) {
    const LayoutPlan& plan = plans[j];
    const size_t order = j * (kMaxSnapZonesPerLayout + 1);
    const auto span = layoutSpan(tables, plan.id);
    if (!span) {
      size_t at = tables.empty() ? layout.source().size() : placeAfter(layout, tables.back().table);
      for (size_t k = j + 1; k < plans.size(); ++k) {
        if (auto next = layoutSpan(tables, plans[k].id, true)) {
          at = layout.ownStart(next->first);
          break;
        }
      }
      fresh.push_back({at, order, layoutTableText(kLayoutHyphen, plan)});
      for (size_t z = 0; z < plan.zones.size(); ++z) {
        fresh.push_back({at, order + 1 + z, zoneTableText(kLayoutHyphen, plan.id, plan.zones[z])});
      }
      continue;
    }
    // New tables of a layout are spelled as its own tables are.
    const SnapTable* own = findTable(tables, plan.id, std::nullopt);
    const SnapTable* first = own;
    for (const auto& t : tables) {
      if (first == nullptr && t.layout == plan.id) first = &t;
    }
    const std::string_view prefix = first->underscore ? kLayoutUnderscore : kLayoutHyphen;
    if (own == nullptr && (plan.name != plan.id || plan.padding != 0)) {
      fresh.push_back({layout.ownStart(span->first), order, layoutTableText(prefix, plan)});
    }
    for (size_t z = 0; z < plan.zones.size(); ++z) {
      if (findTable(tables, plan.id, plan.zones[z].id) != nullptr) continue;
      size_t at = placeAfter(layout, span->second);
      for (size_t n = z + 1; n < plan.zones.size(); ++n) {
        if (const SnapTable* next = findTable(tables, plan.id, plan.zones[n].id)) {
          at = layout.ownStart(next->table);
          break;
        }
      }
      fresh.push_back({at, order + 1 + z, zoneTableText(prefix, plan.id, plan.zones[z])});
    }
  }
  LM_TRY(insertTables(layout, fresh));
  if (declared_once && declaresTwice(layout)) return lm::Error::DuplicateSnapTable;
  return {};
}

lm::Status validateConfiguredSnapZones(const Document& layout) {
  TableValues values;
  for (size_t t = 1; t < layout.tableCount(); ++t) {
    const auto table = layout.tableView(t);
    if (table.repeated) continue;
    bool zone = legacyZoneName(table.name);
    if (!zone) {
      auto path = cs::parseSnapTablePath(table.name);
      zone = path && path->zone_id;
    }
    if (!zone) continue;
    if (!readZone(values.read(layout, t)).complete()) return lm::Error::InvalidSnapZoneValue;
  }
  return {};
}

void writeSnapZones(lm::json::Writer& w, const Document& layout) {
  std::array<std::optional<size_t>, 4> found;
  for (size_t t = 0; t < layout.tableCount(); ++t) {
    const auto table = layout.tableView(t);
    if (table.repeated || !legacyZoneName(table.name)) continue;
    std::string_view letter = table.name.substr(kZoneHyphen.size());
    for (size_t i = 0; i < kLetters.size(); ++i) {
      if (letter == kLetters[i]) found[i] = table.index;
    }
  }
  w.beginArray();
  for (size_t i = 0; i < kLetters.size(); ++i) {
    w.beginObject();
    field(w, "id", kLetters[i]);
    field(w, "configured", found[i].has_value());
    Zone z;
    if (found[i]) z = readZone(TableValues().read(layout, *found[i]));
    writeGeometry(w, z);
    w.endObject();
  }
  w.endArray();
}

void writeSnapLayouts(lm::json::Writer& w, const Document& layout) {
  struct Listed {
    std::string_view id;
    std::optional<size_t> table;  // the last layout table of the id, of any kind
    std::vector<std::pair<std::string_view, size_t>> zones;  // zone id, table
  };
  std::vector<Listed> listed;
  std::unordered_map<std::string_view, size_t> at;
  // Ids come from plain tables only; a repeated table still serves an id listed so.
  for (size_t t = 0; t < layout.tableCount(); ++t) {
    const auto table = layout.tableView(t);
    if (table.repeated) continue;
    if (auto path = cs::parseSnapTablePath(table.name)) {
      if (at.emplace(path->layout_id, listed.size()).second) listed.push_back(Listed{path->layout_id, {}, {}});
    }
  }
  for (size_t t = 0; t < layout.tableCount(); ++t) {
    const auto table = layout.tableView(t);
    auto path = cs::parseSnapTablePath(table.name);
    if (!path) continue;
    auto it = at.find(path->layout_id);
    if (it == at.end()) continue;
    Listed& l = listed[it->second];
    if (path->zone_id) {
      l.zones.emplace_back(*path->zone_id, table.index);
    } else {
      l.table = table.index;
    }
  }
  w.beginArray();
  TableValues values;
  for (const auto& l : listed) {
    auto valueOf = [&](std::string_view key) {
      return l.table ? values.last(key) : std::nullopt;
    };
    if (l.table) values.read(layout, *l.table);
    w.beginObject();
    field(w, "id", l.id);
    auto name = valueOf("name");
    field(w, "name", name ? decodeTomlText(*name) : std::string(l.id));
    int64_t padding = 0;
    if (auto raw = valueOf("padding")) {
      if (auto v = lm::numtext::parseInt64(lm::numtext::trimSpace(*raw))) padding = *v;
    }
    field(w, "padding", padding);
    w.key("zones").beginArray();
    for (const auto& [zone_id, table] : l.zones) {
      w.beginObject();
      field(w, "id", zone_id);
      values.read(layout, table);
      auto zone_name = values.last("name");
      field(w, "name", zone_name ? decodeTomlText(*zone_name) : std::string(zone_id));
      writeGeometry(w, readZone(values));
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

void writeDefaultSnapLayout(lm::json::Writer& w, const Document& layout) {
  auto raw = layout.getRaw("layout", "snap_layout");
  w.string(raw ? decodeTomlText(*raw) : std::string());
}

}  // namespace operations
