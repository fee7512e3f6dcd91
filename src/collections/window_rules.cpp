#include "collections/window_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/numtext.h"
#include "collections/collection_schema.h"
#include "collections/table_edits.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {

namespace {

using ConfigDocument::Document;
using lm::json::Value;
using lm::numtext::trimSpace;
namespace cs = collection_schema;

constexpr size_t kMaxRuleTextBytes = 1024;
constexpr std::string_view kRulePrefix = "rule:";

bool isRuleTable(const Document::Table& t) { return t.repeated && t.name == "window"; }
bool isRuleTable(const Document::TableView& t) { return t.repeated && t.name == "window"; }

std::optional<size_t> idNumber(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  auto n = lm::numtext::parseUint64(id.substr(prefix.size()));
  if (!n || *n > SIZE_MAX) return std::nullopt;
  return static_cast<size_t>(*n);
}

// The last entry of `table` with that key, found without listing the whole document.
std::optional<Document::Entry> lastTableEntry(const Document& document, size_t table, std::string_view key) {
  size_t lo = 0, hi = document.entryCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (document.entry(mid)->table_index <= table) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (size_t i = lo; i > 0; --i) {
    auto e = document.entry(i - 1);
    if (e->table_index != table) break;
    if (e->key == key) return e;
  }
  return std::nullopt;
}

std::string listed(std::string_view key, std::string_view raw) {
  std::string out;
  lm::json::Writer w(out);
  if (!writeRuleJsonValue(w, key, raw).has_value()) return {};
  return out;
}

// null, or "" for any key but "tag": the key is to be removed.
bool removes(std::string_view key, const Value& value) {
  return value.isNull() || (value.isString() && value.text.empty() && key != "tag");
}

lm::Status applyRuleValues(Document& document, size_t table, const Value& values,
                           ConfigDocument::NamedRemovals* named, bool goes) {
  std::vector<std::string_view> removed;
  for (const auto& member : values.members) {
    if (!cs::ruleKnown(member.name)) return lm::Error::InvalidWindowRuleKey;
    if (removes(member.name, member.value)) removed.push_back(member.name);
  }
  const auto isRemoved = [&](std::string_view key) {
    return std::find(removed.begin(), removed.end(), key) != removed.end();
  };
  // Named before any line goes, so that a line read inside another removed key's value
  // is named whichever of the two the request lists first.
  const auto [first, end] = document.tableEntries(table);
  for (size_t e = first; e < end; ++e) {
    if (!isRemoved(document.entryView(e).key)) continue;
    // A line read inside the value of a key that stays would be cut out of that value;
    // in a rule that goes, the value goes along.
    if (auto owner = document.heldBy(e); owner && !goes && !isRemoved(document.entryView(*owner).key)) {
      return lm::Error::ConflictingEdits;
    }
    if (named) named->note(document, e);
  }
  std::vector<std::string> gone;
  const auto removeKey = [&](const std::string& key) {
    if (std::find(gone.begin(), gone.end(), key) != gone.end()) return;
    gone.push_back(key);
    // A removed value holding a line of this key goes first, whole, and takes it along.
    for (bool again = true; again;) {
      again = false;
      const auto [from, to] = document.tableEntries(table);
      for (size_t e = from; e < to && !again; ++e) {
        if (document.entryView(e).key != key) continue;
        auto owner = document.heldBy(e);
        if (!owner) continue;
        std::string holder(document.entryView(*owner).key);
        if (holder == key || !isRemoved(holder) || std::find(gone.begin(), gone.end(), holder) != gone.end()) continue;
        gone.push_back(holder);
        document.deleteTableEntries(table, holder);
        again = true;
      }
    }
    // Every line goes: the compositor reads a key written twice from its last line,
    // and removing only that one would bring the one above back into force.
    document.deleteTableEntries(table, key);
  };
  for (const auto& member : values.members) {
    const std::string& key = member.name;
    if (removes(key, member.value)) {
      removeKey(key);
      continue;
    }
    std::string raw = LM_TRY(encodeRuleValue(key, member.value));
    // A value the listing already shows this way stays as written: sending a listed
    // rule back must not rewrite it.
    auto current = lastTableEntry(document, table, key);
    if (current && cs::validateRuleRaw(key, current->value).has_value() &&
        listed(key, current->value) == listed(key, raw)) {
      continue;
    }
    LM_TRY(setTableRaw(document, table, key, raw));
  }
  return {};
}

lm::Result<size_t> ruleFromChange(const Document& document, const Value& change) {
  const Value* id = change.find("id");
  if (id == nullptr || !id->isString()) return lm::Error::InvalidWindowRuleId;
  return ruleTableFromId(document, id->text);
}

lm::Status moveRule(Document& document, const Value& change) {
  const size_t table = LM_TRY(ruleFromChange(document, change));
  auto direction = jsonInteger(change.find("direction"));
  if (!direction || (*direction != 1 && *direction != -1)) return lm::Error::InvalidWindowRuleMove;
  const size_t count = document.tableCount();
  std::optional<size_t> neighbour;
  if (*direction == 1) {
    for (size_t t = table + 1; t < count && !neighbour; ++t) {
      if (isRuleTable(*document.table(t))) neighbour = t;
    }
  } else {
    for (size_t t = table; t > 1 && !neighbour; --t) {
      if (isRuleTable(*document.table(t - 1))) neighbour = t - 1;
    }
  }
  if (!neighbour) return {};
  return document.moveTable(table, *neighbour, *direction == 1);
}

std::string_view opOf(const Value& change) {
  auto op = jsonString(change.find("op"));
  return op ? *op : std::string_view("update");
}

// The text of a new rule: "[[window]]" with its first usable value, then the others.
lm::Result<std::string> newRule(const Value& change) {
  const Value* values = change.find("values");
  if (values == nullptr || !values->isObject() || values->members.empty()) {
    return lm::Error::InvalidWindowRuleValues;
  }
  // Every key is judged before the rule is written: a key that is no rule key would
  // otherwise be dropped without a word.
  const lm::json::Member* first = nullptr;
  for (const auto& member : values->members) {
    if (!cs::ruleKnown(member.name)) return lm::Error::InvalidWindowRuleKey;
    if (first == nullptr && !removes(member.name, member.value)) first = &member;
  }
  if (first == nullptr) return lm::Error::InvalidWindowRuleValues;
  Document rule;
  LM_TRY(rule.appendTable("[[window]]", first->name, LM_TRY(encodeRuleValue(first->name, first->value))));
  for (const auto& member : values->members) {
    if (&member == first || removes(member.name, member.value)) continue;
    std::string value = LM_TRY(encodeRuleValue(member.name, member.value));
    LM_TRY(setTableRaw(rule, 1, member.name, value));
  }
  return rule.source();
}

}  // namespace

lm::Result<size_t> ruleTableFromId(const Document& document, std::string_view id) {
  auto number = idNumber(id, kRulePrefix);
  if (!number) return lm::Error::InvalidWindowRuleId;
  auto table = document.table(*number);
  if (!table || !isRuleTable(*table)) return lm::Error::UnknownWindowRule;
  return *number;
}

lm::Result<std::string> encodeRuleValue(std::string_view key, const Value& value) {
  if (cs::ruleBoolean(key)) {
    auto b = jsonBool(value);
    if (!b) return lm::Error::InvalidWindowRuleValue;
    return std::string(*b ? "true" : "false");
  }
  if (cs::ruleInteger(key)) {
    auto v = jsonInteger(&value);
    auto range = cs::ruleRange(key);
    if (!v || static_cast<double>(*v) < range->min || static_cast<double>(*v) > range->max) {
      return lm::Error::InvalidWindowRuleValue;
    }
    return lm::numtext::formatInt(*v);
  }
  if (cs::ruleDouble(key)) {
    auto v = jsonNumber(value);
    auto range = cs::ruleRange(key);
    if (!v || !std::isfinite(*v) || (range->exclusive_minimum ? *v <= range->min : *v < range->min) ||
        *v > range->max) {
      return lm::Error::InvalidWindowRuleValue;
    }
    return lm::numtext::formatDouble(*v);
  }
  if (!value.isString() || value.text.size() > kMaxRuleTextBytes) return lm::Error::InvalidWindowRuleValue;
  std::string_view text = value.text;
  if (key == "layout") text = schema::normalizeLayout(text);
  if (!cs::validRuleText(key, text)) return lm::Error::InvalidWindowRuleValue;
  return jsonStringLiteral(text);
}

lm::Status applyWindowRuleChanges(Document& rules, const Value& changes, ConfigDocument::NamedRemovals* named) {
  bool move = false;
  for (const Value& change : changes.items) {
    if (!change.isObject()) return lm::Error::InvalidWindowRuleChange;
    if (opOf(change) == "move") move = true;
  }
  if (move) {
    if (changes.items.size() != 1) return lm::Error::ConflictingRuleOperations;
    return moveRule(rules, changes.items.front());
  }

  // Updates and deletes stay inside their tables and adds go after the last one: the
  // tables are edited apart and the text put together once.
  collections::TableEdits edits(rules);
  // A rule the request deletes has every entry named by the deletion: its updates
  // name none again, or one line would count for two values written alike.
  std::vector<size_t> deleted;
  for (const Value& change : changes.items) {
    if (opOf(change) != "delete") continue;
    if (auto table = ruleFromChange(rules, change)) deleted.push_back(*table);
  }
  for (const Value& change : changes.items) {
    if (opOf(change) != "update") continue;
    const size_t table = LM_TRY(ruleFromChange(rules, change));
    const Value* values = change.find("values");
    if (values == nullptr || !values->isObject()) return lm::Error::InvalidWindowRuleValues;
    const bool goes = std::find(deleted.begin(), deleted.end(), table) != deleted.end();
    LM_TRY(applyRuleValues(*LM_TRY(edits.table(table)), 1, *values, goes ? nullptr : named, goes));
  }

  for (const Value& change : changes.items) {
    std::string_view op = opOf(change);
    if (op == "delete") {
      const size_t table = LM_TRY(ruleFromChange(rules, change));
      LM_TRY(edits.remove(table));
      if (named) named->noteTables(rules, rules.itemTables(table));
    } else if (op != "update" && op != "add") {
      return lm::Error::InvalidWindowRuleOperation;
    }
  }

  for (const Value& change : changes.items) {
    if (opOf(change) == "add") edits.append(LM_TRY(newRule(change)));
  }
  if (!edits.empty()) {
    std::string text = edits.render();
    rules = Document(std::move(text));
  }
  return validateWindowRules(rules);
}

lm::Status validateWindowRules(const Document& rules) {
  // Views of one rule's entries at a time, in one vector: thousands of rules would
  // otherwise copy every key and value.
  std::vector<Document::EntryView> own;
  for (size_t t = 0; t < rules.tableCount(); ++t) {
    if (!isRuleTable(rules.tableView(t))) continue;
    own.clear();
    const auto [first, end] = rules.tableEntries(t);
    for (size_t i = first; i < end; ++i) own.push_back(rules.entryView(i));
    LM_TRY(cs::validateRuleScope(std::span<const Document::EntryView>(own)));
    bool matcher = false;
    for (const auto& e : own) {
      if (!cs::ruleKnown(e.key)) continue;
      LM_TRY(cs::validateRuleRaw(e.key, e.value));
      if (cs::ruleMatcher(e.key) && (e.key == "tag" || !unquoteToml(e.value).empty())) matcher = true;
    }
    if (!matcher) return lm::Error::WindowRuleMissingMatcher;
  }
  return {};
}

lm::Status writeRuleJsonValue(lm::json::Writer& w, std::string_view key, std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  if (key == "tag") {
    // A tag that does not decode is shown as written, like any other value its key
    // refuses, and its rule carries the diagnostic: the file stays readable.
    auto tag = cs::decodeRuleTag(raw);
    w.string(tag ? *tag : decodeTomlText(raw));
    return {};
  }
  if (cs::ruleBoolean(key) && (t == "true" || t == "false")) {
    w.boolean(t == "true");
    return {};
  }
  if (cs::ruleInteger(key)) {
    if (auto v = lm::numtext::parseInt64(t)) {
      w.integer(*v);
      return {};
    }
  }
  if (cs::ruleDouble(key)) {
    if (auto v = cs::parseFinite(t)) {
      w.number(*v);
      return {};
    }
  }
  if (!cs::ruleKnown(key)) {
    w.string(raw);
    return {};
  }
  std::string text = decodeTomlText(raw);
  if (key == "layout") {
    w.string(schema::normalizeLayout(text));
  } else {
    w.string(text);
  }
  return {};
}

lm::Status writeWindowRules(lm::json::Writer& w, const Document& rules, bool checked) {
  w.beginArray();
  size_t position = 0;
  std::string id(kRulePrefix);
  // One rule's entries at a time, as views (the buffer kept from rule to rule). A rule
  // with many keys finds repeated ones through the map (emptied for each rule, its
  // buckets kept); a short rule compares its few keys directly.
  std::vector<Document::EntryView> own;
  constexpr size_t kShortRule = 16;
  std::unordered_map<std::string_view, size_t> last;
  for (size_t t = 0; t < rules.tableCount(); ++t) {
    if (!isRuleTable(rules.tableView(t))) continue;
    const auto [first, end] = rules.tableEntries(t);
    own.clear();
    for (size_t i = first; i < end; ++i) own.push_back(rules.entryView(i));
    const size_t count = own.size();
    const bool short_rule = count <= kShortRule;
    w.beginObject();
    id.resize(kRulePrefix.size());
    id += lm::numtext::formatUint(t);
    field(w, "id", id);
    field(w, "position", position++);
    // A key written twice counts once, where it first stands, with the value readers
    // take: the last one.
    if (!short_rule) {
      last.clear();
      for (size_t i = 0; i < count; ++i) last[own[i].key] = i;
    }
    w.key("values").beginObject();
    for (size_t i = 0; i < count; ++i) {
      const std::string_view key = own[i].key;
      size_t winner = i;
      if (short_rule) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) seen = own[j].key == key;
        if (seen) continue;
        for (size_t j = i + 1; j < count; ++j) {
          if (own[j].key == key) winner = j;
        }
      } else {
        auto it = last.find(key);
        if (it == last.end()) continue;
        winner = it->second;
        last.erase(it);
      }
      w.key(own[winner].key);
      LM_TRY(writeRuleJsonValue(w, own[winner].key, own[winner].value));
    }
    w.endObject();
    w.key("diagnostics").beginArray();
    for (const auto& e : own) {
      std::string_view code;
      if (!cs::ruleKnown(e.key)) {
        code = "unknown_field_preserved";
      } else if (!checked && !cs::validateRuleRaw(e.key, e.value).has_value()) {
        code = "invalid_value";
      } else {
        continue;
      }
      w.beginObject();
      field(w, "field", e.key);
      field(w, "code", code);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  return {};
}

}  // namespace operations
