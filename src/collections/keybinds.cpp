#include "collections/keybinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/numtext.h"
#include "collections/chords.h"
#include "collections/collection_schema.h"
#include "collections/table_edits.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {

namespace {

using ConfigDocument::Document;
using lm::json::Value;
using lm::numtext::trimSpace;

constexpr std::string_view kCustomTable = "keybinds.custom";
constexpr std::string_view kCustomPrefix = "custom:";

// Per entry of the text, in the document's numbering: whether its key was written
// between double quotation marks. The document hands keys out with their quotes
// removed, so only the line itself can tell whether escapes are to be decoded.
// The chord an entry binds, as the compositor reads its key: a key written between
// double quotation marks is a text with escapes. The key is a view into the document's
// text, so the byte before it tells how it was written.
std::string entryChord(const Document& wm, const Document::EntryView& e) {
  if (e.key.data() > wm.source().data() && e.key.data()[-1] == '"') {
    std::string quoted;
    quoted.reserve(e.key.size() + 2);
    quoted.append(1, '"').append(e.key).append(1, '"');
    return decodeTomlText(quoted);
  }
  return std::string(e.key);
}

// The chords one built-in value holds: one chord, or a bracketed list split at every
// comma, each piece trimmed and unquoted.
void addChords(std::string_view raw, std::unordered_set<std::string>& out) {
  std::string_view t = trimSpace(raw);
  if (t.empty()) return;
  if (t.front() != '[') {
    out.insert(decodeTomlText(t));
    return;
  }
  if (t.size() < 2 || t.back() != ']') return;
  std::string_view rest = t.substr(1, t.size() - 2);
  while (true) {
    size_t comma = rest.find(',');
    out.insert(decodeTomlText(trimSpace(rest.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A line one binding becomes at the end of its table: its entry (counted from 0
// within the table) when it moves there from its old place, none for a new binding.
struct Appended {
  std::optional<size_t> from;
  std::string line;  // "key = value"
};

// One table's text (a document whose table 1 is the table) with its entries changed:
// `lines` maps an entry (counted from 0 within the table) to its new raw value, or to
// nothing for an entry that goes; each of `appended` is then added where
// Document::addToTable would add it, above the blank lines and comments ending the
// table. An entry owns its lines as Document::deleteEntry has them (the comment lines
// right above it, a value written over several lines): they go with an entry that
// goes, and a moved binding's comments lead its line at the end.
std::string rewriteTable(const Document& table,
                         const std::unordered_map<size_t, std::optional<std::string>>& lines,
                         const std::vector<Appended>& appended) {
  const std::string_view text = table.source();
  const size_t add_at = appended.empty() ? text.size() : table.addPoint(1);
  std::string out;
  out.reserve(text.size() + 64 * appended.size());
  std::unordered_map<size_t, std::string_view> own_comments;  // of the entries that move
  const auto [first, end] = table.tableEntries(1);
  size_t copied = 0;
  for (size_t e = first; e < end; ++e) {
    auto change = lines.find(e - first);
    if (change == lines.end()) continue;
    // A line read as a binding inside a value that went with its binding went with it.
    const Document::EntryLines own = table.entryLines(e);
    if (own.line < copied) continue;
    if (change->second) {
      const Document::Bounds value = table.valueBounds(e);
      out.append(text.substr(copied, value.start - copied)).append(*change->second);
      copied = value.end;
    } else {
      out.append(text.substr(copied, own.own - copied));
      own_comments[e - first] = text.substr(own.own, own.line - own.own);
      copied = own.end < text.size() ? own.end + 1 : text.size();
      // Gone with its comments, it leaves what stood around it parted as it was (the
      // lines added at the end follow what stood above it as it did).
      if (copied < add_at || appended.empty()) {
        const auto [before, after] = ConfigDocument::joinedBlankRuns(out, text.substr(copied));
        out.resize(out.size() - before);
        copied += after;
      }
    }
  }
  out.append(text.substr(copied, add_at - std::min(copied, add_at)));
  for (const auto& add : appended) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (add.from) {
      auto lead = own_comments.find(*add.from);
      if (lead != own_comments.end()) out.append(lead->second);
    }
    out.append(add.line) += '\n';
  }
  out.append(text.substr(std::max(copied, add_at)));
  return out;
}

struct Pending {
  enum class Op { update, remove } op = Op::update;
  size_t entry = 0;
  size_t table = 0;
  std::string chord;
  std::string command;
};
struct Added {
  std::string chord;
  std::string command;
};

lm::Status chordAndCommand(const Value& change, std::string& chord, std::string& command) {
  auto c = jsonString(change.find("chord"));
  if (!c) return lm::Error::InvalidCustomKeybindChord;
  auto m = jsonString(change.find("command"));
  if (!m) {
    if (c->empty() || c->size() > kMaxChordBytes) return lm::Error::InvalidCustomKeybindChord;
    return lm::Error::InvalidCustomKeybindCommand;
  }
  LM_TRY(validateCustomKeybind(*c, *m));
  chord = *c;
  command = *m;
  return {};
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Readings of a text the grammar takes as a chord and of one it does not never meet.
constexpr char kChordReading = 'g';
constexpr char kTextReading = 't';

}  // namespace

std::string chordReading(std::string_view chord) {
  namespace actions = wm::config::actions;
  // The primary modifier never decides whether a chord is read.
  if (!actions::parseChordWithPrimary(chord, actions::kLogo)) return std::string(1, kTextReading).append(chord);
  std::vector<std::string> modifiers;
  std::string key;
  size_t start = 0;
  while (true) {
    const size_t plus = chord.find('+', start);
    const std::string_view token =
        trimSpaceTab(chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (actions::modifierMask(token)) {
      std::string word(token);
      for (char& c : word) c = lowered(c);
      modifiers.push_back(std::move(word));
    } else if (auto direction = wm::input::wheel::parse(token)) {
      key.assign(1, 'w').append(lm::numtext::formatUint(static_cast<uint64_t>(*direction)));
    } else if (auto k = actions::resolveKeysym(token)) {
      // Spellings the grammar resolves to one key (any case, "F01" and "F1", the
      // names of one key) share its code.
      const char kind = k->kind == actions::Key::Kind::named      ? 'n'
                        : k->kind == actions::Key::Kind::function ? 'f'
                                                                  : 'c';
      key.assign(1, kind).append(lm::numtext::formatUint(k->code));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::sort(modifiers.begin(), modifiers.end());
  modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
  std::string out(1, kChordReading);
  for (const auto& word : modifiers) out.append(word) += '+';
  out += key;
  return out;
}

bool isBuiltinKeybind(const schema::Field& field) {
  return field.category == schema::Category::keybinds && field.section == "keybinds";
}

lm::Status BuiltinKeybindCheck::check(const schema::Field& field, std::string_view raw) {
  if (!isBuiltinKeybind(field)) return {};
  if (!custom_) {
    custom_.emplace();
    for (size_t t = 0; t < wm_.tableCount(); ++t) {
      if (wm_.tableView(t).name != kCustomTable) continue;
      const auto [first, end] = wm_.tableEntries(t);
      for (size_t i = first; i < end; ++i) custom_->insert(chordReading(entryChord(wm_, wm_.entryView(i))));
    }
  }
  if (custom_->empty()) return {};
  std::unordered_set<std::string> chords;
  addChords(raw, chords);
  std::unordered_set<std::string> present;
  {
    std::unordered_set<std::string> held;
    auto stored = wm_.getRaw("keybinds", field.key);
    addChords(stored ? std::string_view(*stored) : field.default_raw, held);
    for (const auto& chord : held) present.insert(chordReading(chord));
  }
  for (const auto& chord : chords) {
    std::string reading = chordReading(chord);
    if (custom_->count(reading) != 0 && present.count(reading) == 0) return lm::Error::DuplicateCustomKeybind;
  }
  return {};
}

lm::Status validateCustomKeybind(std::string_view chord, std::string_view command) {
  if (chord.empty() || chord.size() > kMaxChordBytes) return lm::Error::InvalidCustomKeybindChord;
  if (command.empty() || command.size() > kMaxCommandBytes) return lm::Error::InvalidCustomKeybindCommand;
  // A control byte other than a line feed, carriage return or tab is written as an
  // escape the compositor reads as several bytes ("\u0001" as "u0001"): the limit holds
  // for what it reads.
  const std::string literal = jsonStringLiteral(command);
  std::array<char, wm::config::loader::kBasicCapacity> decoded{};
  if (!wm::config::loader::decodeBasic(std::string_view(literal).substr(1, literal.size() - 2), decoded)) {
    return lm::Error::InvalidCustomKeybindCommand;
  }
  return {};
}

std::optional<size_t> customKeybindTable(const Document& wm) {
  for (size_t t = wm.tableCount(); t > 1; --t) {
    auto table = wm.table(t - 1);
    if (!table->repeated && table->name == kCustomTable) return t - 1;
  }
  return std::nullopt;
}

std::unordered_set<std::string> builtinChords(const Document& wm) {
  std::unordered_set<std::string> out;
  for (const auto& field : schema::fields) {
    if (!isBuiltinKeybind(field)) continue;
    auto raw = wm.getRaw("keybinds", field.key);
    addChords(raw ? std::string_view(*raw) : field.default_raw, out);
  }
  return out;
}

bool chordConfiguredInBuiltins(const Document& wm, std::string_view chord) {
  return builtinChords(wm).count(std::string(chord)) != 0;
}

lm::Status applyCustomKeybindChanges(Document& wm, const Value& changes, ConfigDocument::NamedRemovals* named) {
  auto custom = [&](size_t table) { return wm.tableView(table).name == kCustomTable; };

  std::vector<Pending> pending;
  std::vector<Added> added;
  for (const Value& change : changes.items) {
    if (!change.isObject()) return lm::Error::InvalidCustomKeybindChange;
    auto op_text = jsonString(change.find("op"));
    std::string_view op = op_text ? *op_text : "update";
    if (op == "add") {
      Added add;
      LM_TRY(chordAndCommand(change, add.chord, add.command));
      added.push_back(std::move(add));
      continue;
    }
    auto id = jsonString(change.find("id"));
    if (!id || !id->starts_with(kCustomPrefix)) return lm::Error::InvalidCustomKeybindId;
    auto number = lm::numtext::parseUint64(id->substr(kCustomPrefix.size()));
    if (!number) return lm::Error::InvalidCustomKeybindId;
    if (*number >= wm.entryCount() || !custom(wm.entryView(*number).table_index)) {
      return lm::Error::UnknownCustomKeybind;
    }
    Pending p;
    p.entry = static_cast<size_t>(*number);
    p.table = wm.entryView(p.entry).table_index;
    if (op == "delete") {
      p.op = Pending::Op::remove;
    } else if (op == "update") {
      LM_TRY(chordAndCommand(change, p.chord, p.command));
    } else {
      return lm::Error::InvalidCustomKeybindChange;
    }
    pending.push_back(std::move(p));
  }

  // Only the last change naming an entry counts.
  std::unordered_map<size_t, size_t> last;
  for (size_t i = 0; i < pending.size(); ++i) last[pending[i].entry] = i;

  const auto builtin = builtinChords(wm);
  std::unordered_set<std::string> bound;
  auto bind = [&](std::string chord) -> lm::Status {
    if (builtin.count(chord) != 0 || !bound.insert(std::move(chord)).second) {
      return lm::Error::DuplicateCustomKeybind;
    }
    return {};
  };
  std::vector<std::string> current(wm.entryCount());
  for (size_t i = 0; i < wm.entryCount(); ++i) {
    const auto e = wm.entryView(i);
    if (!custom(e.table_index)) continue;
    current[e.index] = entryChord(wm, e);
    auto it = last.find(e.index);
    if (it == last.end()) {
      LM_TRY(bind(current[e.index]));
    } else if (pending[it->second].op == Pending::Op::update) {
      LM_TRY(bind(pending[it->second].chord));
    }
  }
  for (const auto& add : added) LM_TRY(bind(add.chord));

  // The compositor reads chords by its grammar, so a chord the request adds or gives
  // an entry must not read as another binding's. Bindings the request leaves alone are
  // not compared this way among themselves: a file holding "super+a" and "Super+A"
  // stays editable.
  std::vector<std::string_view> made;
  for (const auto& [entry, i] : last) {
    const Pending& p = pending[i];
    if (p.op == Pending::Op::update && p.chord != current[entry]) made.push_back(p.chord);
  }
  for (const auto& add : added) made.push_back(add.chord);
  if (!made.empty()) {
    std::unordered_map<std::string, size_t> readings;  // every resulting custom chord
    for (const auto& chord : bound) ++readings[chordReading(chord)];
    std::unordered_set<std::string> builtin_readings;
    for (const auto& chord : builtin) builtin_readings.insert(chordReading(chord));
    for (std::string_view chord : made) {
      const std::string reading = chordReading(chord);
      if (builtin_readings.count(reading) != 0 || readings[reading] > 1) return lm::Error::DuplicateCustomKeybind;
    }
  }

  // Each change stays inside its own table. A table may hold thousands of bindings, so
  // each touched table is rewritten in one pass over its lines: a line whose binding is
  // deleted or gets another chord goes, a new command replaces the value in place, and
  // the bindings that changed chord (from the highest entry down, as one edit after the
  // other would leave them) and then the adds follow at the table's end.
  std::map<size_t, std::vector<const Pending*>> by_table;
  for (const auto& [entry, i] : last) by_table[pending[i].table].push_back(&pending[i]);
  const std::optional<size_t> target = added.empty() ? std::nullopt : customKeybindTable(wm);
  if (target) by_table[*target];

  collections::TableEdits edits(wm);
  for (auto& [table, changes] : by_table) {
    std::sort(changes.begin(), changes.end(), [](const Pending* a, const Pending* b) { return a->entry > b->entry; });
    const size_t first = wm.tableEntries(table).first;
    std::unordered_map<size_t, std::optional<std::string>> lines;  // local entry -> new value, or gone
    std::vector<Appended> appended;
    for (const Pending* p : changes) {
      const size_t local = p->entry - first;
      if (p->op == Pending::Op::remove) {
        lines[local] = std::nullopt;
        if (named) named->note(wm, p->entry);
      } else if (p->chord == current[p->entry]) {
        // The same chord keeps its line, spelling and comment; an unchanged command
        // leaves the line as it is.
        if (decodeTomlText(wm.entryView(p->entry).value) != p->command) {
          lines[local] = jsonStringLiteral(p->command);
        }
      } else {
        // The binding at its old chord is gone, as the request asked.
        lines[local] = std::nullopt;
        if (named) named->note(wm, p->entry);
        appended.push_back({local, jsonStringLiteral(p->chord) + " = " + jsonStringLiteral(p->command)});
      }
    }
    if (target && table == *target) {
      for (const auto& add : added) {
        appended.push_back({std::nullopt, jsonStringLiteral(add.chord) + " = " + jsonStringLiteral(add.command)});
      }
    }
    Document* doc = LM_TRY(edits.table(table));
    *doc = Document(rewriteTable(*doc, lines, appended));
  }
  if (!added.empty() && !target) {
    std::string table = "[keybinds.custom]\n";
    for (const auto& add : added) {
      table.append(jsonStringLiteral(add.chord)).append(" = ").append(jsonStringLiteral(add.command)) += '\n';
    }
    edits.append(std::move(table));
  }
  if (edits.empty()) return {};
  std::string text = edits.render();
  wm = Document(std::move(text));
  return {};
}

void writeCustomKeybinds(lm::json::Writer& w, const Document& wm) {
  w.beginArray();
  // Tables in file order, each one's entries after it: the entries in file order.
  for (size_t t = 0; t < wm.tableCount(); ++t) {
    if (wm.tableView(t).name != kCustomTable) continue;
    const auto [first, end] = wm.tableEntries(t);
    for (size_t i = first; i < end; ++i) {
      const auto e = wm.entryView(i);
      w.beginObject();
      field(w, "id", std::string(kCustomPrefix) + lm::numtext::formatUint(e.index));
      field(w, "chord", entryChord(wm, e));
      field(w, "command", decodeTomlText(e.value));
      w.endObject();
    }
  }
  w.endArray();
}

}  // namespace operations
