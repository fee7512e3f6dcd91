#include "collections/collection_semantics.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "base/numtext.h"
#include "collections/chords.h"
#include "collections/collection_schema.h"
#include "display/wm_config.h"
#include "store/schema.h"
#include "store/values.h"

namespace collection_semantics {

namespace {

using ConfigDocument::Document;
using lm::Error;
using schema::FileId;

constexpr Error kUnproven = Error::UnprovenSemantics;

struct Property {
  std::string key;
  lm::json::Value value;
};

struct Record {
  std::string section;
  std::vector<Property> properties;
};

using lm::json::boolValue;
using lm::json::doubleValue;
using lm::json::integerValue;
using lm::json::stringValue;

std::string_view trimSpaceTab(std::string_view s) { return wm::config::wm::trimSpaceTab(s); }

bool startsWithSegment(std::string_view name, std::string_view prefix) {
  return name == prefix || (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.');
}

// A decimal integer as the rule and layout values are written ("_" between digits).
lm::Result<int64_t> integer(std::string_view raw) {
  auto v = lm::numtext::parseInt64(lm::numtext::trimSpace(raw));
  if (!v) return kUnproven;
  return *v;
}

// The catalog keys a "builtin:" command may name.
bool keybindField(std::string_view name) {
  for (const auto& field : schema::fields) {
    if (field.category == schema::Category::keybinds && field.key == name) return true;
  }
  return false;
}

// What the compositor accepts as a keybind's command. The result is the name of the
// compositor action a "builtin:" command runs, as the compositor reads it (blanks
// trimmed, a parameter after ":" dropped); empty for the other kinds.
lm::Result<std::string_view> checkCommand(std::string_view command) {
  const size_t colon = command.find(':');
  if (colon == std::string_view::npos) return kUnproven;
  const std::string_view kind = command.substr(0, colon);
  const std::string_view argument = trimSpaceTab(command.substr(colon + 1));
  if (argument.empty()) return kUnproven;
  if (kind == "spawn" || kind == "launch") return std::string_view();
  if (kind == "set_layout") {
    const schema::Field* field = schema::find("layout.slots.primary");
    if (field == nullptr) return kUnproven;
    const std::string_view layout = schema::normalizeLayout(argument);
    for (std::string_view option : field->options) {
      if (option == layout) return std::string_view();
    }
    return kUnproven;
  }
  if (kind != "builtin") return kUnproven;
  const size_t inner = argument.find(':');
  const std::string_view name = argument.substr(0, inner);
  if (keybindField(name)) return name;
  for (std::string_view parameterised : {"snap_zone", "set_snap_layout", "focus_composable", "move_to_composable"}) {
    if (name == parameterised) {
      if (inner == std::string_view::npos || inner + 1 >= argument.size()) return kUnproven;
      return name;
    }
  }
  return kUnproven;
}

// The chord of a custom binding as the compositor reads the entry's key: a key between
// double quotation marks has its escapes decoded. Only the two escapes the editor
// writes ("\\" and "\"") are taken; how the compositor would read any other in a key
// is not certain.
lm::Result<std::string> chordOf(const Document& document, const Document::EntryView& entry) {
  const std::string_view key = entry.key;
  const bool quoted = key.data() > document.source().data() && key.data()[-1] == '"';
  if (!quoted || key.find('\\') == std::string_view::npos) return std::string(key);
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\') continue;
    if (i + 1 == key.size() || (key[i + 1] != '\\' && key[i + 1] != '"')) return kUnproven;
    ++i;
  }
  std::string literal;
  literal.reserve(key.size() + 2);
  literal.append(1, '"').append(key).append(1, '"');
  auto decoded = operations::tomlStringValue(literal);
  if (!decoded) return kUnproven;
  return std::move(*decoded);
}

// A layout or zone name: a quoted text of at most 64 bytes without "#".
lm::Result<std::string> snapName(std::string_view raw) {
  std::string name = LM_TRY(string(raw));
  if (name.size() > kMaxNameBytes || name.find('#') != std::string::npos) return kUnproven;
  return name;
}

struct Builder {
  FileId file = FileId::wm;
  const Document* document = nullptr;
  size_t bindings = 0;
  std::optional<std::string> snap_layout;
  std::set<std::string, std::less<>> snap_sections;
  std::map<std::string, size_t, std::less<>> zones_per_layout;  // every layout id seen

  lm::Result<lm::json::Value> ruleValue(std::string_view key, std::string_view raw) {
    if (!collection_schema::ruleKnown(key)) return kUnproven;
    if (!collection_schema::validateRuleRaw(key, raw).has_value()) return kUnproven;
    if (collection_schema::ruleBoolean(key)) return boolValue(lm::numtext::trimSpace(raw) == "true");
    if (collection_schema::ruleInteger(key)) return integerValue(LM_TRY(integer(raw)));
    if (collection_schema::ruleDouble(key)) return doubleValue(LM_TRY(number(raw)));
    std::string text = LM_TRY(string(raw));
    if (key == "tag") {
      // A text without an escape decodes to itself.
      if (text.find('\\') == std::string::npos) return stringValue(std::move(text));
      auto decoded = collection_schema::decodeRuleTag(raw);
      if (!decoded) return kUnproven;
      return stringValue(std::move(*decoded));
    }
    if (key == "layout") return stringValue(std::string(schema::normalizeLayout(text)));
    return stringValue(std::move(text));
  }

  lm::Result<lm::json::Value> bindingValue(std::string_view chord_text, std::string_view raw) {
    if (chord_text.size() > kMaxChordBytes) return kUnproven;
    auto chord = wm::config::actions::parseChord(chord_text);
    if (!chord) return kUnproven;
    const std::string text = LM_TRY(string(raw));
    std::array<char, wm::config::loader::kBasicCapacity> buffer{};
    auto command = wm::config::loader::decodeBasic(text, buffer);
    if (!command || command->empty()) return kUnproven;
    const std::string_view action = LM_TRY(checkCommand(*command));
    // The compositor refuses to let a wheel release a trapped pointer, however the
    // command spells the action.
    if (chord->isWheel() && action == "untrap_pointer") return kUnproven;
    if (++bindings > kMaxBindings) return kUnproven;
    return stringValue(std::string(*command));
  }

  lm::Result<lm::json::Value> value(Kind kind, std::string_view key, std::string_view raw) {
    switch (kind) {
      case Kind::rule:
        return ruleValue(key, raw);
      case Kind::binding:
        return bindingValue(key, raw);
      case Kind::layout:
        if (key == "name") return stringValue(LM_TRY(snapName(raw)));
        if (key == "padding") {
          const int64_t padding = LM_TRY(integer(raw));
          if (padding < 0 || padding > kMaxPadding) return kUnproven;
          return integerValue(padding);
        }
        return kUnproven;
      case Kind::zone:
        if (key == "name") return stringValue(LM_TRY(snapName(raw)));
        [[fallthrough]];
      case Kind::legacy_zone:
        if (key == "x" || key == "y" || key == "width" || key == "height") return doubleValue(LM_TRY(number(raw)));
        return kUnproven;
      case Kind::none:
        return stringValue(LM_TRY(string(raw)));
    }
    return kUnproven;
  }

  // One table's record, or none for a table that holds nothing of a collection.
  lm::Result<std::optional<Record>> record(const Document::Table& table,
                                           std::span<const Document::EntryView> entries) {
    const Kind k = kind(file, table.name);
    if (k == Kind::rule && !collection_schema::validateRuleScope(entries).has_value()) return kUnproven;
    if (k == Kind::none && collectionNamespace(file, table.name)) return kUnproven;

    Record rec;
    for (const Document::EntryView& entry : entries) {
      if (!ownsEntry(file, table.name, entry.key)) continue;
      if (k == Kind::binding) {
        // Bindings are told apart by the chords they bind, escapes decoded.
        std::string chord = LM_TRY(chordOf(*document, entry));
        for (const Property& taken : rec.properties) {
          if (taken.key == chord) return kUnproven;
        }
        lm::json::Value v = LM_TRY(value(k, chord, entry.value));
        rec.properties.push_back({std::move(chord), std::move(v)});
        continue;
      }
      for (const Property& taken : rec.properties) {
        if (taken.key == entry.key) return kUnproven;
      }
      if (k == Kind::none) {
        // "snap_layout" of [layout]: once in the whole file, never in a repeated table.
        if (table.repeated || snap_layout) return kUnproven;
        lm::json::Value v = LM_TRY(value(k, entry.key, entry.value));
        snap_layout = v.text;
        rec.properties.push_back({std::string(entry.key), std::move(v)});
        continue;
      }
      // Never an early return inside a braced list: the key copied before it would leak.
      lm::json::Value v = LM_TRY(value(k, entry.key, entry.value));
      rec.properties.push_back({std::string(entry.key), std::move(v)});
    }
    if (k == Kind::none && rec.properties.empty()) return std::optional<Record>();
    if ((k == Kind::rule) != table.repeated) return kUnproven;

    if (k == Kind::rule) {
      bool matcher = false;
      for (const Property& p : rec.properties) {
        if (p.key == "tag") matcher = true;
        if (collection_schema::ruleMatcher(p.key) && p.value.isString() && !p.value.text.empty()) matcher = true;
      }
      if (!matcher) return kUnproven;
    }
    if (k == Kind::zone || k == Kind::legacy_zone) {
      auto get = [&](std::string_view key) -> std::optional<double> {
        for (const Property& p : rec.properties) {
          if (p.key == key) return p.value.number;
        }
        return std::nullopt;
      };
      if (!collection_schema::validSnapZone(get("x"), get("y"), get("width"), get("height"))) return kUnproven;
    }

    rec.section = table.name;
    if (k == Kind::layout || k == Kind::zone) {
      auto path = collection_schema::parseSnapTablePath(table.name);
      if (!path) return kUnproven;
      rec.section = "layout.snap-layout." + std::string(path->layout_id);
      if (path->zone_id) rec.section += ".zone." + std::string(*path->zone_id);
      if (!snap_sections.insert(rec.section).second) return kUnproven;
      auto [it, added] = zones_per_layout.try_emplace(std::string(path->layout_id), 0);
      if (added && zones_per_layout.size() > kMaxLayouts) return kUnproven;
      if (path->zone_id && ++it->second > kMaxZonesPerLayout) return kUnproven;
    }
    if (k != Kind::rule && k != Kind::binding) {
      std::stable_sort(rec.properties.begin(), rec.properties.end(),
                       [](const Property& a, const Property& b) { return a.key < b.key; });
    }
    return std::optional<Record>(std::move(rec));
  }
};

// Every collection line must be written as the document model reads it: the headers of
// keybinds and rules exactly, collection keys bare (outside the wm file, whose chords
// are quoted) and with an "=" the compositor's own line reader finds too.
lm::Status validateNativeSyntax(FileId file, const Document& document, const std::vector<Kind>& kinds) {
  std::string_view text = document.source();
  const size_t tables = document.tableCount(), entries = document.entryCount();
  size_t table = 0, entry = 0;
  while (true) {
    const size_t end = text.find('\n');
    const std::string_view line = wm::config::wm::cleanLine(text.substr(0, end));
    if (!line.empty()) {
      if (line.front() == '[') {
        if (++table >= tables) return kUnproven;
        const Kind k = kinds[table];
        if (k == Kind::binding && line != "[keybinds.custom]") return kUnproven;
        if (k == Kind::rule && line != "[[window]]") return kUnproven;
      } else {
        if (entry >= entries) return kUnproven;
        const Document::EntryView e = document.entryView(entry++);
        // ownsEntry, with the table's kind found once.
        if (kinds[e.table_index] != Kind::none ||
            (file == FileId::layout && e.key == "snap_layout" && document.tableView(e.table_index).name == "layout")) {
          auto equals = wm::config::wm::indexUnquoted(line, '=');
          if (!equals) return kUnproven;
          if (file != FileId::wm && trimSpaceTab(line.substr(0, *equals)) != e.key) return kUnproven;
        }
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

Kind kind(FileId file, std::string_view table) {
  switch (file) {
    case FileId::rules:
      return table == "window" ? Kind::rule : Kind::none;
    case FileId::wm:
      return table == "keybinds.custom" ? Kind::binding : Kind::none;
    case FileId::layout: {
      if (auto path = collection_schema::parseSnapTablePath(table)) {
        return path->zone_id ? Kind::zone : Kind::layout;
      }
      if (table.size() == 18 && (table.starts_with("layout.snap-zone.") || table.starts_with("layout.snap_zone.")) &&
          table[17] >= 'a' && table[17] <= 'd') {
        return Kind::legacy_zone;
      }
      return Kind::none;
    }
    default:
      return Kind::none;
  }
}

bool ownsEntry(FileId file, std::string_view table, std::string_view key) {
  if (kind(file, table) != Kind::none) return true;
  return file == FileId::layout && table == "layout" && key == "snap_layout";
}

bool collectionNamespace(FileId file, std::string_view table) {
  switch (file) {
    case FileId::wm:
      return table.starts_with("keybinds.custom.");
    case FileId::rules:
      return table.starts_with("window.");
    case FileId::layout:
      for (std::string_view prefix :
           {"layout.snap-layout", "layout.snap_layout", "layout.snap-zone", "layout.snap_zone"}) {
        if (startsWithSegment(table, prefix)) return true;
      }
      return false;
    default:
      return false;
  }
}

lm::Result<double> number(std::string_view raw) {
  auto v = collection_schema::parseFinite(lm::numtext::trimSpace(raw));
  if (!v) return kUnproven;
  return *v;
}

lm::Result<std::string> string(std::string_view raw) {
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) return kUnproven;
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner) {
    if (static_cast<unsigned char>(c) < 0x20) return kUnproven;
  }
  if (raw.front() == '\'') {
    // A literal text means its bytes: spelled as a double-quoted inside, so that 'a\b'
    // and "a\\b" (the same text) compare equal and 'a\\b' and "a\\b" do not.
    std::string out;
    out.reserve(inner.size());
    for (char c : inner) {
      if (c == '\'') return kUnproven;
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    if (!lm::json::validUtf8(out)) return kUnproven;
    return out;
  }
  bool escapes = false;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      escapes = true;
      ++i;
    } else if (inner[i] == '"') {
      return kUnproven;
    }
  }
  if (!lm::json::validUtf8(inner)) return kUnproven;
  // Escapes as a TOML reader takes them (the same decoder as every text setting's):
  // "\U0001F600" is a text, "\/" is no string at all.
  if (escapes && !operations::tomlStringValue(raw)) return kUnproven;
  return std::string(inner);
}

namespace {

// The records of the file's collection tables, in table order; each is only checked,
// not kept, when `out` is null.
lm::Status records(FileId file, const Document& document, const std::vector<Kind>& kinds,
                   std::vector<Record>* out) {
  Builder builder;
  builder.file = file;
  builder.document = &document;
  // Views of one table's entries at a time, in one vector.
  std::vector<Document::EntryView> own;
  for (size_t t = 0; t < document.tableCount(); ++t) {
    const Document::TableView view = document.tableView(t);
    // A table that can own no entry holds nothing of a collection; only its name can
    // make the file unproven.
    if (kinds[t] == Kind::none && !(file == FileId::layout && view.name == "layout")) {
      if (collectionNamespace(file, view.name)) return kUnproven;
      continue;
    }
    const Document::Table table{t, std::string(view.name), view.repeated};
    own.clear();
    const auto [first, end] = document.tableEntries(t);
    for (size_t i = first; i < end; ++i) own.push_back(document.entryView(i));
    auto rec = LM_TRY(builder.record(table, own));
    if (rec && out != nullptr) out->push_back(std::move(*rec));
  }
  if (builder.snap_layout && !builder.snap_layout->empty() &&
      !builder.zones_per_layout.contains(*builder.snap_layout)) {
    return kUnproven;
  }
  return {};
}

std::vector<Kind> kindsOf(FileId file, const Document& document) {
  std::vector<Kind> kinds(document.tableCount());
  for (size_t t = 0; t < kinds.size(); ++t) kinds[t] = kind(file, document.tableView(t).name);
  return kinds;
}

}  // namespace

bool proven(FileId file, const Document& document) {
  if (file != FileId::wm && file != FileId::rules && file != FileId::layout) return true;
  const std::vector<Kind> kinds = kindsOf(file, document);
  return records(file, document, kinds, nullptr).has_value() && validateNativeSyntax(file, document, kinds).has_value();
}

lm::Result<std::string> signature(FileId file, const Document& document) {
  if (file != FileId::wm && file != FileId::rules && file != FileId::layout) return std::string("[]");
  const std::vector<Kind> kinds = kindsOf(file, document);
  // The records are usually the quicker to refuse a file, but a file whose lines are not
  // written natively is unproven whatever its records give.
  std::vector<Record> proven;
  auto built = records(file, document, kinds, &proven);
  if (!built && built.error() == kUnproven) return kUnproven;
  LM_TRY(validateNativeSyntax(file, document, kinds));
  LM_TRY(built);

  std::string out;
  lm::json::Writer w(out);
  w.beginArray();
  for (const Record& rec : proven) {
    w.beginObject().key("section").string(rec.section).key("properties").beginArray();
    for (const Property& p : rec.properties) w.beginObject().key("key").string(p.key).key("value").value(p.value).endObject();
    w.endArray().endObject();
  }
  w.endArray();
  return out;
}

lm::Result<std::optional<bool>> compare(FileId file, const Document& before, const Document& after) {
  auto a = signature(file, before);
  if (!a && a.error() != kUnproven) return a.error();
  auto b = signature(file, after);
  if (!b && b.error() != kUnproven) return b.error();
  if (!a || !b) return std::optional<bool>();
  return std::optional<bool>(*a != *b);
}

}  // namespace collection_semantics
