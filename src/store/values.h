#pragma once
// Values of the settings catalog between their three forms: the JSON a change request
// gives, the raw TOML text a configuration file holds, and the typed JSON a snapshot
// shows. Also the small readers and text helpers that the request pipeline, the
// collection editors, the display edits, the snapshot and the desktop sync share.
//
// Everything here is a pure function of its arguments, except setTableRaw and
// setFieldRaw (which edit the document they are given) and pathExists.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/numtext.h"
#include "base/result.h"
#include "store/config_document.h"
#include "store/config_files.h"
#include "store/schema.h"

namespace operations {

// A field's raw value as found: the table name under which it stands, as written in
// the file, and the raw value text.
struct FieldRaw {
  std::string section;
  std::string value;
  bool operator==(const FieldRaw&) const = default;
};

// ---- JSON value readers. None of them fails; nullopt means "not this kind". ----

// The text of a string value; nullopt for an absent value and every other type.
std::optional<std::string_view> jsonString(const lm::json::Value* value);
// A boolean, or exactly the strings "true" and "false" (case matters).
std::optional<bool> jsonBool(const lm::json::Value& value);
// An integer; a finite integral double in [-2^63, 2^63); a number text or string that
// reads as a base-10 int64 text (no trimming). Fractions, overflows and every other
// type give nullopt.
std::optional<int64_t> jsonInteger(const lm::json::Value* value);
// An integer as a double; a double as is; a number text or string read as a
// floating-point text (no trimming; it may read as an infinity, which every range
// check refuses).
std::optional<double> jsonNumber(const lm::json::Value& value);

// ---- JSON and TOML text helpers ----

// The text as a JSON string literal. Double-quoted configuration values use the same
// form, so this is also how a string is written into a file; DEL is written as
// \u007f, since a strict TOML reader refuses the raw byte in a string.
std::string jsonStringLiteral(std::string_view text);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void writeFieldValue(lm::json::Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      w.raw(lm::numtext::formatUint(value));
    } else {
      w.integer(static_cast<int64_t>(value));
    }
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, lm::json::Value>) {
    w.value(value);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    w.null();
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      writeFieldValue(w, *value);
    } else {
      w.null();
    }
  } else {
    // A nested record: a callable that writes one complete value.
    value(w);
  }
}
}  // namespace detail

// Writes one object member: the name, then the value. Values: texts, integers,
// doubles (non-finite ones become null), booleans, parsed JSON values, optionals
// (null when absent) and callables taking the writer (nested records).
template <class T>
void field(lm::json::Writer& w, std::string_view name, const T& value) {
  w.key(name);
  detail::writeFieldValue(w, value);
}

// Spaces, tabs and carriage returns trimmed, then one pair of enclosing double
// quotation marks or apostrophes removed; escapes are not processed. A view into raw.
// Readers of a text setting want decodeTomlText instead.
std::string_view unquoteToml(std::string_view raw);

// The text that a raw value of a text setting stands for, as every reader of such a
// setting (the snapshot, selections, string list items, the desktop settings) must
// see it. After trimming: a double-quoted value has its escapes decoded (\b \t \n
// \f \r \" \\ \uXXXX \UXXXXXXXX); an apostrophe-quoted one is taken literally; a
// bare one is taken as it stands. A quoted value that is not exactly one TOML string
// (an escape that does not decode, a quote inside) is taken as written, without its
// outer quotes (unquoteToml).
std::string decodeTomlText(std::string_view raw);

// The text of raw when, trimmed, it is exactly one TOML string on one line: a basic
// string whose escapes all decode, or a literal string; none for a bare word, a
// control character other than a tab, or anything a strict TOML reader would refuse.
std::optional<std::string> tomlStringValue(std::string_view raw);

// The 16-character generation of the six files.
std::string generationText(const ConfigDocument::ConfigFiles& files);

// True when an access test of the path succeeds (links followed, relative paths
// against the working directory); any failure counts as absent.
bool pathExists(const std::string& path);

// The value of the last entry of table `table` whose key is `key`. `entries` is a
// document's entry list (or any part of it in file order); only that table's entries
// are looked at.
std::optional<std::string> tableEntryRaw(std::span<const ConfigDocument::Document::Entry> entries,
                                         size_t table, std::string_view key);
// Rewrites the last entry of `table` with that key, else adds the key to that table.
// Document errors pass through.
lm::Status setTableRaw(ConfigDocument::Document& document, size_t table, std::string_view key,
                       std::string_view raw);
// The field's value in its own table (or one of its section aliases) of `document`;
// nullopt when absent.
std::optional<FieldRaw> resolveFieldRaw(const ConfigDocument::Document& document,
                                        const schema::Field& field);
// The raw value of the catalog field `id` in its own table of `document` (its last
// assignment; section aliases are not read), else the field's catalog default; empty
// for an id the catalog does not hold.
std::string fieldRawOrDefault(const ConfigDocument::Document& document, std::string_view id);

// ---- Colours, ranges, paths, lists ----

// A colour as the configuration files write it: optionally quoted, optionally "0x" or
// "0X", then exactly eight hexadecimal digits (AARRGGBB). Nothing else: no sign, no
// separators, no "#".
std::optional<uint32_t> parseConfigColor(std::string_view raw);
bool validColor(std::string_view text);
// A colour as a request may give it: "#RRGGBB" (six hexadecimal digits, alpha FF) or
// the configuration form. InvalidColor.
lm::Result<uint32_t> parseTypedColor(std::string_view text);
// Non-finite: InvalidNumber. A single-window aspect ratio of 0 or less, or a value
// below the field's minimum: ValueTooSmall. Above its maximum: ValueTooLarge.
lm::Status validateRange(const schema::Field& field, double value);

inline constexpr size_t kMaxBellPathBytes = 4095;
// At most 4095 bytes and no NUL byte, else InvalidBellPath.
lm::Status validateBellPath(std::string_view path);

// The request form of a list (a comma-separated string, or an array of strings) as a
// TOML list of JSON string literals, blank items dropped: "[\"a\", \"b\"]".
// InvalidStringList, also for an item holding a comma, which the list's reader would
// split.
lm::Result<std::string> encodeStringList(const lm::json::Value& value);

// The bell path that a raw value stands for: a double-quoted value is decoded as one
// JSON string literal (at most kBellPathBuffer bytes once decoded), anything else is
// unquoted without escape processing. InvalidBellPath for a double-quoted value that
// is not exactly one valid literal, or that decodes too long.
inline constexpr size_t kBellPathBuffer = 8192;
lm::Result<std::string> decodeBellPath(std::string_view raw);

// The items a raw list value stands for: "" and "[]" are empty, a bare value is a list
// of its one text, and "[...]" is split at every comma (quotes do not protect one),
// each item trimmed and decoded (decodeTomlText), empty items skipped.
// InvalidStringList for "[" without a closing "]".
lm::Result<std::vector<std::string>> stringListItems(std::string_view raw);
// Writes those items as a JSON array of strings; nothing is written on an error.
lm::Status writeStringList(lm::json::Writer& w, std::string_view raw);

// ---- Catalog fields ----

// A layout-file field whose key is "center_single_window" or
// "single_window_aspect_ratio": the general value and the per-layout twins, which
// also read the general "layout" table and the wm file.
bool isSingleWindowField(const schema::Field& field);
// The table names besides the field's own section whose entries a reader of the field
// takes: for a single-window field the general "layout" table (and the underscore
// spelling of reverse dwindle), else the field's section aliases.
ConfigDocument::Names readAliases(const schema::Field& field);

// Whether a reader of the field (its own table, its section aliases, and for a
// single-window field the general "layout" table) takes `raw` from the document, or
// the same text in another spelling (sameStoredText).
bool readsBack(const ConfigDocument::Document& document, const schema::Field& field,
               std::string_view raw);

// Whether `stored`, a value found in a file, shows as the same text (or list of texts,
// or selection) as `raw`: a write of `raw` in its place then leaves the user's
// spelling as it is, so saving the value a form shows changes no byte. Only text kinds
// (string, select, string_list) are ever the same this way.
bool sameStoredText(const schema::Field& field, std::string_view stored, std::string_view raw);

// Whether a text, written as a JSON string literal, reads back as itself in the display
// grammar, which decodes no escape and keeps at most 256 bytes of a value: no
// quotation mark, backslash, control byte or DEL, and at most 256 bytes.
inline constexpr size_t kMaxDisplayTextBytes = 256;
bool displayGrammarText(std::string_view text);

// The request's value for the field as raw TOML text, or the refusal of its kind
// (InvalidBoolean, InvalidInteger, InvalidNumber, InvalidString, InvalidStringList,
// InvalidSelection, InvalidColor), its range or the bell path limits. A text for
// "display.fallback_profile" must be a displayGrammarText (else InvalidString): the
// compositor reads that field with the display grammar.
lm::Result<std::string> encodeTomlValue(const schema::Field& field, const lm::json::Value& value);
// Writes raw text as the field's value (through its section aliases when it has any).
// ConflictingEdits, with nothing written, when a table after the table written that
// readers of the field also consult (a repeated table of the name, the general
// "layout" table of a per-layout field) sets the key to another value: readers would
// go on taking that one. A value that already stands for the same text
// (sameStoredText) is left as written.
lm::Status setFieldRaw(ConfigDocument::Document& document, const schema::Field& field,
                       std::string_view raw);
// Checks the raw text of every catalog field present in the files, in catalog order;
// the first refusal is returned.
lm::Status validateKnownFields(const ConfigDocument::ConfigFiles& files);

}  // namespace operations
