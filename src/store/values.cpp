/*
 * Converts catalog setting values between the JSON a request gives, the raw TOML text a file
 * holds, and the text a reader of a setting sees. encodeTomlValue turns a request value into raw
 * text. setFieldRaw then picks the table to write (targetSection, lastPlainTable), refuses a write
 * that a later table would hide (hiddenAfterWrite), and skips one whose stored spelling already
 * means the same text (lastEntryIn, sameStoredText). checkRaw, run by validateKnownFields, applies
 * the matching rules to raw text already in the files. Besides the documents passed to the two
 * writers, no state is kept between calls.
 */
#include "store/values.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "store/generation.h"

namespace operations {

using lm::Error;
using lm::json::Type;
using lm::json::Value;
using lm::numtext::trimSpace;

// ---- JSON value readers ----

std::optional<std::string_view> jsonString(const Value* value) {
  // A null pointer and every non-string type both give nullopt; the view points into value->text,
  // so it is only valid while that value lives.
  if (value == nullptr || value->type != Type::String) return std::nullopt;
  return std::string_view(value->text);
}

std::optional<bool> jsonBool(const Value& value) {
  // Only the exact lower-case strings count, so "True" or "1" give nullopt rather than a guess.
  if (value.type == Type::Bool) return value.boolean;
  if (value.type == Type::String) {
    if (value.text == "true") return true;
    if (value.text == "false") return false;
  }
  return std::nullopt;
}

std::optional<int64_t> jsonInteger(const Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type) {
    case Type::Integer:
      return value->integer;
    case Type::Double: {
      double d = value->number;
      // trunc(d) != d refuses fractions such as 1.5; NaN and the infinities are refused first,
      // since trunc keeps them unchanged.
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // 2^63 itself is a double but no int64: the upper bound is exclusive.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      // -9223372036854775808.0 is exactly -2^63 and passes, so the cast reaches int64's minimum; a
      // literal such as 9.2233720368547758e18 rounds to 2^63 and is refused above.
      return static_cast<int64_t>(d);
    }
    case Type::NumberText:
    case Type::String: {
      // Number texts and strings share this reader, so both 42 and "42" give 42.
      auto v = lm::numtext::parseInt<int64_t>(value->text);
      if (!v) return std::nullopt;
      return *v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> jsonNumber(const Value& value) {
  switch (value.type) {
    case Type::Integer:
      // Integers beyond 2^53 in magnitude may round in this conversion.
      return static_cast<double>(value.integer);
    case Type::Double:
      return value.number;
    case Type::NumberText:
    case Type::String: {
      auto v = lm::numtext::parseDouble(value.text);
      if (!v) return std::nullopt;
      return *v;
    }
    default:
      return std::nullopt;
  }
}

// ---- Text helpers ----

std::string jsonStringLiteral(std::string_view text) {
  std::string out;
  // Two bytes for the quotes; escapes may still grow the string past this.
  out.reserve(text.size() + 2);
  lm::json::appendString(out, text);
  // DEL is never part of a longer UTF-8 sequence, so every such byte is the character.
  size_t del = out.find('\x7f');
  // With no DEL byte the literal is returned as appendString made it, without a second pass.
  if (del == std::string::npos) return out;
  std::string escaped;
  escaped.reserve(out.size() + 8);
  size_t from = 0;
  for (; del != std::string::npos; del = out.find('\x7f', from)) {
    escaped.append(out, from, del - from).append("\\u007f");
    from = del + 1;
  }
  escaped.append(out, from);
  return escaped;
}

std::string_view unquoteToml(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  // Both ends must hold the same quote character: "abc' and a lone quote are returned only
  // trimmed.
  if (t.size() >= 2 && t.front() == t.back() && (t.front() == '"' || t.front() == '\'')) {
    return t.substr(1, t.size() - 2);
  }
  return t;
}

namespace {

// Bytes no TOML string may hold raw: control characters but the tab, and DEL.
bool forbiddenInString(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The body of a basic string (between its quotes) with its escapes decoded; none when
// an escape does not decode or a byte cannot stand in such a string.
std::optional<std::string> decodeBasicBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t run = 0;  // start of the bytes not yet copied: they pass as they stand
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"' || forbiddenInString(c)) return std::nullopt;
    if (c != '\\') continue;
    // The pending run of plain bytes is copied before the escape's decoded byte, so the output
    // keeps the body's order.
    out.append(body.data() + run, i - run);
    // A backslash as the body's last byte has nothing to escape.
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        size_t digits = body[i] == 'u' ? 4 : 8;
        std::string_view hex = body.substr(i + 1, digits);
        if (hex.size() != digits) return std::nullopt;
        uint32_t cp = 0;
        for (char h : hex) {
          int v = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (v < 0) return std::nullopt;
          // At most eight digits are shifted in, so cp fits in 32 bits without overflow; a value
          // such as FFFFFFFF is then refused by the range test.
          cp = cp << 4 | static_cast<uint32_t>(v);
        }
        // Only Unicode scalar values: no surrogate halves, nothing past U+10FFFF.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        lm::appendUtf8(out, cp);
        // i now sits on the last hex digit; the loop's ++i and run = i + 1 resume right after it.
        i += digits;
        break;
      }
      default:
        return std::nullopt;
    }
    run = i + 1;
  }
  // Bytes after the last escape (or the whole body when there was none) are copied here.
  out.append(body.data() + run, body.size() - run);
  return out;
}

}  // namespace

std::optional<std::string> tomlStringValue(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  // Besides too-short text this refuses a bare word whose ends differ, like abc; a bare "aba"
  // passes here and is refused by the quote test below.
  if (t.size() < 2 || t.front() != t.back()) return std::nullopt;
  std::string_view body = t.substr(1, t.size() - 2);
  if (t.front() == '"') return decodeBasicBody(body);
  if (t.front() != '\'') return std::nullopt;
  // A literal string decodes no escape, so its body is taken byte for byte once no apostrophe or
  // forbidden control byte is found.
  for (char c : body) {
    if (c == '\'' || forbiddenInString(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(body);
}

std::string decodeTomlText(std::string_view raw) {
  // Any text that is not exactly one TOML string falls back to plain unquoting: "a\q" gives a\q,
  // with the backslash kept.
  if (auto text = tomlStringValue(raw)) return std::move(*text);
  return std::string(unquoteToml(raw));
}

std::string generationText(const ConfigDocument::ConfigFiles& files) {
  return ConfigDocument::generation(files);
}

bool pathExists(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), F_OK, 0) == 0;
}

std::optional<std::string> tableEntryRaw(std::span<const ConfigDocument::Document::Entry> entries,
                                         size_t table, std::string_view key) {
  // Entries come in file order, so one table's entries stand together.
  auto it = std::partition_point(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.table_index < table; });
  // The loop goes on after a match, so when a key is assigned twice in one table the later value
  // is returned.
  std::optional<std::string> found;
  for (; it != entries.end() && it->table_index == table; ++it) {
    if (it->key == key) found = it->value;
  }
  return found;
}

lm::Status setTableRaw(ConfigDocument::Document& document, size_t table, std::string_view key,
                       std::string_view raw) {
  // A lower bound by hand over document.entry(i): lo ends at the first entry whose table is not
  // below `table`; for table indices 0,0,1,1,2 and table 1, lo is 2.
  size_t count = document.entryCount();
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (document.entry(mid)->table_index < table) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::optional<size_t> last;
  for (size_t i = lo; i < count; ++i) {
    auto e = document.entry(i);
    if (e->table_index != table) break;
    // The last match is kept, the same entry tableEntryRaw would read.
    if (e->key == key) last = i;
  }
  // An existing entry is rewritten in place; only when the table lacks the key is a new entry
  // added to it.
  if (last) return document.setEntryRaw(*last, raw);
  return document.addToTable(table, key, raw);
}

std::optional<FieldRaw> resolveFieldRaw(const ConfigDocument::Document& document,
                                        const schema::Field& field) {
  // With aliases, getRawAliases reports which table name held the value, and FieldRaw keeps that
  // name rather than the field's own section.
  if (!field.section_aliases.empty()) {
    auto found = document.getRawAliases(field.section, field.section_aliases, field.key);
    if (!found) return std::nullopt;
    return FieldRaw{std::move(found->section), std::move(found->value)};
  }
  auto value = document.getRaw(field.section, field.key);
  if (!value) return std::nullopt;
  return FieldRaw{std::string(field.section), std::move(*value)};
}

std::string fieldRawOrDefault(const ConfigDocument::Document& document, std::string_view id) {
  const schema::Field* field = schema::find(id);
  if (field == nullptr) return {};
  // Only the field's own section is read here; section aliases are never consulted.
  if (auto raw = document.getRaw(field->section, field->key)) return std::move(*raw);
  return std::string(field->default_raw);
}

// ---- Colours, ranges, paths, lists ----

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly `digits` hexadecimal digits and nothing else: the integer reader would also
// let a sign or digit separators through.
std::optional<uint32_t> hexDigits(std::string_view text, size_t digits) {
  if (text.size() != digits || !std::all_of(text.begin(), text.end(), isHexDigit)) {
    return std::nullopt;
  }
  // hexDigits has already checked that every byte is a hex digit, so this parse cannot meet a sign
  // or separator.
  auto v = lm::numtext::parseInt<uint32_t>(text, 16);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::optional<uint32_t> parseConfigColor(std::string_view raw) {
  std::string_view t = unquoteToml(raw);
  if (t.size() < 2) return std::nullopt;
  // The prefix check reads t[1], hence the size test above; "0x" alone leaves an empty text, which
  // hexDigits refuses.
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  return hexDigits(t, 8);
}

bool validColor(std::string_view text) { return parseConfigColor(text).has_value(); }

lm::Result<uint32_t> parseTypedColor(std::string_view text) {
  std::string_view t = unquoteToml(text);
  // "#336699" gives 0xFF336699: the six digits fill RGB and alpha is forced to FF.
  if (!t.empty() && t.front() == '#') {
    auto rgb = hexDigits(t.substr(1), 6);
    if (!rgb) return Error::InvalidColor;
    return 0xFF000000u | *rgb;
  }
  // The original text is passed on, and parseConfigColor unquotes it again itself.
  auto color = parseConfigColor(text);
  if (!color) return Error::InvalidColor;
  return *color;
}

lm::Status validateRange(const schema::Field& field, double value) {
  if (!std::isfinite(value)) return Error::InvalidNumber;
  // An aspect ratio divides by the height: zero or less would make no window at all.
  if (field.key == "single_window_aspect_ratio" && value <= 0) return Error::ValueTooSmall;
  // Both bounds are optional and inclusive: a value equal to min or max passes.
  if (field.min && value < *field.min) return Error::ValueTooSmall;
  if (field.max && value > *field.max) return Error::ValueTooLarge;
  return {};
}

lm::Status validateBellPath(std::string_view path) {
  // The limit counts bytes, not characters.
  if (path.size() > kMaxBellPathBytes || path.find('\0') != std::string_view::npos) {
    return Error::InvalidBellPath;
  }
  return {};
}

lm::Result<std::string> encodeStringList(const Value& value) {
  std::vector<std::string_view> parts;
  // A string is split at every comma: "a,,b" gives a, an empty part and b; substr with npos takes
  // the rest for the last part.
  if (value.type == Type::String) {
    std::string_view rest = value.text;
    while (true) {
      size_t comma = rest.find(',');
      parts.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.type == Type::Array) {
    for (const auto& item : value.items) {
      if (item.type != Type::String) return Error::InvalidStringList;
      parts.push_back(item.text);
    }
  } else {
    return Error::InvalidStringList;
  }
  std::string out = "[";
  bool first = true;
  for (auto part : parts) {
    part = trimSpace(part);
    // Blank parts are dropped after trimming: " a , ,b" encodes as ["a", "b"].
    if (part.empty()) continue;
    // The list is read back by splitting at every comma, quotes or not: an item
    // holding one would come back as two.
    if (part.find(',') != std::string_view::npos) return Error::InvalidStringList;
    if (!first) out += ", ";
    first = false;
    out += jsonStringLiteral(part);
  }
  out += ']';
  return out;
}

lm::Result<std::string> decodeBellPath(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  // Only a double-quoted value is decoded strictly and can fail; apostrophe-quoted and bare values
  // go through decodeTomlText, which always gives a text.
  if (t.size() >= 2 && t.front() == '"') {
    auto decoded = tomlStringValue(t);
    if (!decoded || decoded->size() > kBellPathBuffer) return Error::InvalidBellPath;
    return std::move(*decoded);
  }
  return decodeTomlText(t);
}

lm::Result<std::vector<std::string>> stringListItems(std::string_view raw) {
  std::vector<std::string> items;
  std::string_view t = trimSpace(raw);
  // Trimming comes first, so "  [] " is also an empty list.
  if (t.empty() || t == "[]") return items;
  // A value that does not open with a bracket is one item: 'x' gives the single item x.
  if (t.front() != '[') {
    items.push_back(decodeTomlText(t));
    return items;
  }
  // A lone "[" or a list whose closing bracket is missing ends here.
  if (t.size() < 2 || t.back() != ']') return Error::InvalidStringList;
  std::string_view rest = t.substr(1, t.size() - 2);
  // Items are split at each comma as for encodeStringList: ["a", 'b', ] gives a and b.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = trimSpace(rest.substr(0, comma));
    if (!part.empty()) items.push_back(decodeTomlText(part));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

lm::Status writeStringList(lm::json::Writer& w, std::string_view raw) {
  // LM_TRY returns before beginArray, so on a bad list nothing is written to w.
  auto items = LM_TRY(stringListItems(raw));
  w.beginArray();
  for (const auto& item : items) w.string(item);
  w.endArray();
  return {};
}

// ---- Catalog fields ----

bool displayGrammarText(std::string_view text) {
  // The length limit is tested before the byte scan.
  if (text.size() > kMaxDisplayTextBytes) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

lm::Result<std::string> encodeTomlValue(const schema::Field& field, const Value& value) {
  switch (field.kind) {
    case schema::Kind::boolean: {
      auto b = jsonBool(value);
      if (!b) return Error::InvalidBoolean;
      return std::string(*b ? "true" : "false");
    }
    case schema::Kind::integer: {
      auto v = jsonInteger(&value);
      if (!v) return Error::InvalidInteger;
      // The range check runs on the value as a double, the type min and max are compared in.
      LM_TRY(validateRange(field, static_cast<double>(*v)));
      return lm::numtext::formatInt(*v);
    }
    case schema::Kind::double_: {
      auto v = jsonNumber(value);
      if (!v) return Error::InvalidNumber;
      LM_TRY(validateRange(field, *v));
      return lm::numtext::formatDouble(*v);
    }
    case schema::Kind::string: {
      auto s = jsonString(&value);
      if (!s) return Error::InvalidString;
      // Only the bell sound field gets the path limits; other strings only need to be strings.
      if (field.id == "bell.sound_file") LM_TRY(validateBellPath(*s));
      if (field.id == "display.fallback_profile" && !displayGrammarText(*s)) return Error::InvalidString;
      return jsonStringLiteral(*s);
    }
    case schema::Kind::string_list:
      return encodeStringList(value);
    case schema::Kind::select: {
      auto s = jsonString(&value);
      if (!s) return Error::InvalidSelection;
      // The normalized spelling is checked and written, not the one the request sent.
      std::string_view normalized = schema::normalizeLayout(*s);
      if (std::find(field.options.begin(), field.options.end(), normalized) == field.options.end()) {
        return Error::InvalidSelection;
      }
      return jsonStringLiteral(normalized);
    }
    case schema::Kind::color: {
      auto s = jsonString(&value);
      if (!s) return Error::InvalidColor;
      uint32_t color = LM_TRY(parseTypedColor(*s));
      // Written with eight hex digits, so a "#RRGGBB" request is stored in the configuration form
      // with alpha FF.
      return "0x" + lm::numtext::formatHex(color, 8, true);
    }
  }
  return Error::Unexpected;
}

bool isSingleWindowField(const schema::Field& field) {
  return field.file == schema::FileId::layout &&
         (field.key == "center_single_window" || field.key == "single_window_aspect_ratio");
}

namespace {

// The general "layout" table speaks for every layout; the reverse dwindle layout
// is also written with an underscore.
constexpr std::string_view kGeneralLayout[] = {"layout"};
constexpr std::string_view kGeneralLayoutReverse[] = {"layout", "layout.options.reverse_dwindle"};

bool sameValue(const schema::Field& field, std::string_view stored, std::string_view raw) {
  // Byte equality comes first, so non-text kinds still match when the raw texts are identical.
  return stored == raw || sameStoredText(field, stored, raw);
}

bool named(std::string_view name, const schema::Field& field, ConfigDocument::Names also) {
  return name == field.section || std::find(also.begin(), also.end(), name) != also.end();
}

// The name of the table setRawAliases (or setRaw) writes the field into.
std::string targetSection(const ConfigDocument::Document& document, const schema::Field& field) {
  // Without aliases the field is always written to its own section.
  if (field.section_aliases.empty()) return std::string(field.section);
  if (auto found = document.getRawAliases(field.section, field.section_aliases, field.key)) {
    return std::move(found->section);
  }
  // Scans from the last table down to index 1 for a plain table under the field's section or an
  // alias; table 0 is not considered.
  for (size_t t = document.tableCount(); t-- > 1;) {
    auto table = document.table(t);
    if (!table->repeated && named(table->name, field, field.section_aliases)) return table->name;
  }
  return std::string(field.section);
}

// The last plain table of that name, which setRaw writes into; none when it would
// append a new one.
std::optional<size_t> lastPlainTable(const ConfigDocument::Document& document, std::string_view name) {
  // Unlike targetSection, this scan reaches table 0.
  for (size_t t = document.tableCount(); t-- > 0;) {
    auto table = document.table(t);
    if (!table->repeated && table->name == name) return t;
  }
  return std::nullopt;
}

// Writes go into the last plain table of the name, while readers take the last entry
// of the key in any table they consult: a later entry there (in a repeated table of
// the name, or in the general "layout" table for a per-layout field) that holds
// another value would hide the write.
bool hiddenAfterWrite(const ConfigDocument::Document& document, const schema::Field& field,
                      size_t table, std::string_view raw) {
  ConfigDocument::Names also = readAliases(field);
  // Entries are walked from the end; the latest entry of the key in a consulted table after
  // `table` decides, and reaching `table` or earlier means no hiding entry exists. Writing into
  // table 3 while table 5 sets the key to another value gives true.
  for (size_t i = document.entryCount(); i-- > 0;) {
    auto e = document.entry(i);
    if (e->table_index <= table) return false;
    if (e->key == field.key && named(document.table(e->table_index)->name, field, also)) {
      return !sameValue(field, e->value, raw);
    }
  }
  return false;
}

// The last entry of the key in that table: the one setRaw rewrites.
std::optional<ConfigDocument::Document::Entry> lastEntryIn(const ConfigDocument::Document& document,
                                                           size_t table, std::string_view key) {
  std::optional<ConfigDocument::Document::Entry> last;
  for (size_t i = 0; i < document.entryCount(); ++i) {
    auto e = document.entry(i);
    // Entries are in file order, so nothing past a later table can belong to `table`.
    if (e->table_index > table) break;
    if (e->table_index == table && e->key == key) last = std::move(e);
  }
  return last;
}

}  // namespace

ConfigDocument::Names readAliases(const schema::Field& field) {
  // For non-single-window fields the readers' aliases are exactly the section aliases.
  if (!isSingleWindowField(field)) return field.section_aliases;
  return field.section == "layout.options.reverse-dwindle" ? ConfigDocument::Names(kGeneralLayoutReverse)
                                                           : ConfigDocument::Names(kGeneralLayout);
}

bool sameStoredText(const schema::Field& field, std::string_view stored, std::string_view raw) {
  switch (field.kind) {
    case schema::Kind::string: {
      // Outside the bell path, decoded texts are compared, so "a" and 'a' count as the same.
      if (field.id != "bell.sound_file") return decodeTomlText(stored) == decodeTomlText(raw);
      auto a = decodeBellPath(stored);
      auto b = decodeBellPath(raw);
      // A bell path that fails to decode on either side never matches.
      return a.has_value() && b.has_value() && *a == *b;
    }
    case schema::Kind::select:
      return schema::normalizeLayout(decodeTomlText(stored)) == schema::normalizeLayout(decodeTomlText(raw));
    case schema::Kind::string_list: {
      auto a = stringListItems(stored);
      auto b = stringListItems(raw);
      return a.has_value() && b.has_value() && *a == *b;
    }
    default:
      // Booleans, numbers and colours never match here, even with equal bytes; sameValue adds byte
      // equality for readers.
      return false;
  }
}

bool readsBack(const ConfigDocument::Document& document, const schema::Field& field,
               std::string_view raw) {
  ConfigDocument::Names aliases = readAliases(field);
  // Without aliases only the field's own table is read back.
  if (aliases.empty()) {
    auto read = document.getRaw(field.section, field.key);
    return read && sameValue(field, *read, raw);
  }
  auto read = document.getRawAliases(field.section, aliases, field.key);
  return read && sameValue(field, read->value, raw);
}

lm::Status setFieldRaw(ConfigDocument::Document& document, const schema::Field& field,
                       std::string_view raw) {
  // The order matters: the conflict check runs before anything is written, so a refused edit
  // leaves the document untouched.
  std::string section = targetSection(document, field);
  if (auto table = lastPlainTable(document, section)) {
    if (hiddenAfterWrite(document, field, *table, raw)) return Error::ConflictingEdits;
    auto current = lastEntryIn(document, *table, field.key);
    // The user's spelling is kept when the stored value already means the same text, so the file
    // stays byte for byte the same.
    if (current && sameStoredText(field, current->value, raw)) return {};
  }
  // When no plain table of that name exists, the checks are skipped and setRaw decides where the
  // entry goes.
  return document.setRaw(section, field.key, raw);
}

namespace {

lm::Status checkRaw(const schema::Field& field, std::string_view raw) {
  switch (field.kind) {
    case schema::Kind::boolean:
      // Compared without trimming, unlike the number kinds below.
      if (raw != "true" && raw != "false") return Error::InvalidBoolean;
      return {};
    case schema::Kind::integer: {
      auto v = lm::numtext::parseInt<int64_t>(trimSpace(raw));
      if (!v) return Error::InvalidInteger;
      return validateRange(field, static_cast<double>(*v));
    }
    case schema::Kind::double_: {
      auto v = lm::numtext::parseDouble(trimSpace(raw));
      if (!v) return Error::InvalidNumber;
      return validateRange(field, *v);
    }
    case schema::Kind::string: {
      if (field.id != "bell.sound_file") return {};
      std::string path = LM_TRY(decodeBellPath(raw));
      return validateBellPath(path);
    }
    case schema::Kind::string_list: {
      // The list is written into a throwaway buffer only to run its decoding; the text is dropped.
      std::string discarded;
      lm::json::Writer w(discarded);
      return writeStringList(w, raw);
    }
    case schema::Kind::select: {
      std::string text = decodeTomlText(raw);
      std::string_view normalized = schema::normalizeLayout(text);
      if (std::find(field.options.begin(), field.options.end(), normalized) == field.options.end()) {
        return Error::InvalidSelection;
      }
      return {};
    }
    case schema::Kind::color:
      // Trimmed first, then validColor unquotes and demands the eight-digit configuration form.
      if (!validColor(trimSpace(raw))) return Error::InvalidColor;
      return {};
  }
  return Error::Unexpected;
}

}  // namespace

lm::Status validateKnownFields(const ConfigDocument::ConfigFiles& files) {
  // Fields absent from their file are skipped; the first refusal ends the walk and is returned.
  for (const auto& field : schema::fields) {
    auto found = resolveFieldRaw(files[field.file].document, field);
    if (!found) continue;
    LM_TRY(checkRaw(field, found->value));
  }
  return {};
}

}  // namespace operations
