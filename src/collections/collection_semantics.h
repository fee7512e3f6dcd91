#pragma once
// What the compositor will do with the collections of one file (custom keybinds, window
// rules, snap layouts and zones, legacy snap zones), as one canonical JSON text in
// which formatting, comments, quoting and equivalent spellings no longer matter: two
// texts whose signatures are equal mean the same collections.
//
// The signature is built only where the meaning is certain. A collection written in a
// form the compositor might read differently (a quoted rule key, a plain [window], a
// keybind the compositor would refuse, a layout spelled two ways, a limit passed) is
// UnprovenSemantics: a verdict, not a fault, which the caller records and goes on.
//
// Signature: [{"section": name, "properties": [{"key": k, "value": v}, ...]}, ...] in
// table order; rule and keybind properties in file order, all others sorted by key.
// Snap layout and zone sections are respelled with hyphens.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"
#include "store/file_id.h"

namespace collection_semantics {

enum class Kind : uint8_t { none = 0, rule = 1, binding = 2, layout = 3, zone = 4, legacy_zone = 5 };

inline constexpr size_t kMaxBindings = 160;
inline constexpr size_t kMaxChordBytes = 128;
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr int64_t kMaxPadding = 512;
inline constexpr size_t kMaxLayouts = 8;
inline constexpr size_t kMaxZonesPerLayout = 16;

// The collection kind of a table of `file`.
Kind kind(schema::FileId file, std::string_view table);
// Whether an entry belongs to a collection: every entry of a collection table, and
// "snap_layout" of [layout] in the layout file.
bool ownsEntry(schema::FileId file, std::string_view table, std::string_view key);
// Whether a table name lies where only collection tables may stand.
bool collectionNamespace(schema::FileId file, std::string_view table);

// A raw value read as a finite number (any floating-point spelling, blanks trimmed).
lm::Result<double> number(std::string_view raw);
// A quoted raw value's text: the inside of a double-quoted value as written (its
// escapes checked, not decoded), or an apostrophe-quoted value's text spelled as the
// inside of the equivalent double-quoted value, so that the two quote styles compare
// by meaning. Control bytes, a stray quote or a bad escape: UnprovenSemantics.
lm::Result<std::string> string(std::string_view raw);

// The file's signature (always "[]" for the input, outputs and appearance files).
// Errors: UnprovenSemantics, OutOfMemory.
lm::Result<std::string> signature(schema::FileId file, const ConfigDocument::Document& document);

// Whether signature() gives a signature (no error of any kind), found without writing it.
bool proven(schema::FileId file, const ConfigDocument::Document& document);

// Whether the two documents' signatures differ; none when either is unproven.
lm::Result<std::optional<bool>> compare(schema::FileId file, const ConfigDocument::Document& before,
                                        const ConfigDocument::Document& after);

}  // namespace collection_semantics
