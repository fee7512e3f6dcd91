#include "collections/snap.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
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
  // The value of the key's last entry.
  std::optional<std::string_view> last(std::string_view key) const {
    for (size_t i = views_.size(); i > 0; --i) {
      if (views_[i - 1].key == key) return views_[i - 1].value;
    }
    return std::nullopt;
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
lm::Status deletePlainTables(Document& document, Pred doomed) {
  for (size_t t = document.tableCount(); t > 1; --t) {
    auto table = document.table(t - 1);
    if (!table->repeated && doomed(table->name)) LM_TRY(document.deleteTable(t - 1));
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

// The text setRaw would append for one new table after `text` + `tail`: a blank line
// before the header, then the header and its lines.
void appendTableText(std::string_view text, std::string& tail, std::string_view header,
                     std::string_view lines) {
  if (!text.empty() || !tail.empty()) {
    const char last = tail.empty() ? text.back() : tail.back();
    if (last != '\n') tail += '\n';
    tail += '\n';
  }
  tail.append("[").append(header).append("]\n").append(lines);
}

void line(std::string& out, std::string_view key, std::string_view raw) {
  out.append(key).append(" = ").append(raw) += '\n';
}

}  // namespace

lm::Status applySnapZoneChanges(Document& layout, const Value& changes) {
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
      LM_TRY(deletePlainTables(layout, [&](std::string_view name) { return name == hyphen || name == underscore; }));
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

lm::Status replaceSnapLayouts(Document& layout, const Value& layouts, std::string_view default_id) {
  auto plans = planLayouts(layouts, default_id);
  // Everything but the padding is refused before the file is touched.
  if (!plans && plans.error() != lm::Error::InvalidSnapLayoutPadding) return plans.error();

  LM_TRY(deletePlainTables(layout, [](std::string_view name) { return cs::parseSnapTablePath(name).has_value(); }));
  if (!plans) return plans.error();

  if (plans->empty()) {
    // Readers take the last "snap_layout" of any "[layout]" table: clearing it means
    // clearing it everywhere, not only in the first such table.
    for (size_t t = layout.tableCount(); t > 1; --t) {
      auto table = layout.table(t - 1);
      if (table->repeated || table->name != "layout") continue;
      while (layout.deleteTableEntry(t - 1, "snap_layout")) {
      }
    }
    return {};
  }

  LM_TRY(layout.setRaw("layout", "snap_layout", jsonStringLiteral(default_id)));
  // Every snap table is gone, so each one is appended anew, in request order: built
  // as one tail and added in one edit.
  std::string tail;
  for (const auto& plan : *plans) {
    const std::string section = std::string(kLayoutHyphen).append(plan.id);
    std::string lines;
    line(lines, "name", jsonStringLiteral(plan.name));
    line(lines, "padding", lm::numtext::formatInt(plan.padding));
    appendTableText(layout.source(), tail, section, lines);
    for (const auto& zone : plan.zones) {
      lines.clear();
      line(lines, "name", jsonStringLiteral(zone.name));
      for (size_t i = 0; i < kAxes.size(); ++i) line(lines, kAxes[i], lm::numtext::formatDouble(*zone.zone.v[i]));
      appendTableText(layout.source(), tail, section + ".zone." + std::string(zone.id), lines);
    }
  }
  return layout.replace(layout.source().size(), layout.source().size(), tail);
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
