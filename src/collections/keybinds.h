#pragma once
// Custom keybinds: the entries of the "[keybinds.custom]" table of the wm file, the key
// the chord and the value the command. The editor turns a request's
// "custom_keybind_changes" into edits of the wm document in memory, after making sure
// no chord would be bound twice, among the custom entries or against a built-in
// keybind; the listing publishes the entries with the ids the changes use.
//
// An id is "custom:" and the entry's number among all entries of the wm document,
// valid only for the text it was read from. Chords and commands are compared and
// listed as the texts the compositor reads (escapes of a double-quoted key or value
// decoded), byte for byte: "super+return" and "Super+Return" are two chords.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"

namespace operations {

inline constexpr size_t kMaxChordBytes = 128;
inline constexpr size_t kMaxCommandBytes = 1024;

// InvalidCustomKeybindChord unless 1 to 128 bytes, then InvalidCustomKeybindCommand
// unless 1 to 1024 bytes.
lm::Status validateCustomKeybind(std::string_view chord, std::string_view command);

// The last plain table named "keybinds.custom".
std::optional<size_t> customKeybindTable(const ConfigDocument::Document& wm);

// Every chord the built-in keybinds hold in this wm document (the value of each
// built-in key in "[keybinds]", else its default), gathered once.
std::unordered_set<std::string> builtinChords(const ConfigDocument::Document& wm);
bool chordConfiguredInBuiltins(const ConfigDocument::Document& wm, std::string_view chord);

// Applies the changes (a non-empty list). Every check runs before the first edit.
// Errors: InvalidCustomKeybindChange, InvalidCustomKeybindChord,
// InvalidCustomKeybindCommand, InvalidCustomKeybindId, UnknownCustomKeybind,
// DuplicateCustomKeybind; document errors pass through.
lm::Status applyCustomKeybindChanges(ConfigDocument::Document& wm, const lm::json::Value& changes);

// The "custom_keybinds" listing.
void writeCustomKeybinds(lm::json::Writer& w, const ConfigDocument::Document& wm);

}  // namespace operations
