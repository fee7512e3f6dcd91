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
// decoded). A chord a request adds or changes is also compared by the grammar's
// reading ("super+return" and "Return + SUPER" are one chord); a clash between
// bindings the file already holds is found byte for byte only, so that a file people
// already have does not newly block their edits.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"
#include "store/schema.h"

namespace operations {

inline constexpr size_t kMaxChordBytes = 128;
// The compositor decodes a command into at most this many bytes and refuses a longer
// one: a command the editor accepted beyond it would be saved and never run.
inline constexpr size_t kMaxCommandBytes = 256;

// InvalidCustomKeybindChord unless 1 to 128 bytes, then InvalidCustomKeybindCommand
// unless 1 to 256 bytes, as written into the file (a JSON string literal) and decoded
// again by the compositor's reading of a command.
lm::Status validateCustomKeybind(std::string_view chord, std::string_view command);

// The last plain table named "keybinds.custom".
std::optional<size_t> customKeybindTable(const ConfigDocument::Document& wm);

// Every chord the built-in keybinds hold in this wm document (the value of each
// built-in key in "[keybinds]", else its default), gathered once.
std::unordered_set<std::string> builtinChords(const ConfigDocument::Document& wm);
bool chordConfiguredInBuiltins(const ConfigDocument::Document& wm, std::string_view chord);

// How the chord grammar reads a chord, for finding two spellings of one chord: the set
// of modifier words (ASCII case folded, each once, in any order, blanks around tokens
// dropped) and the key as the grammar resolves it (named keys without ASCII case, F01
// as F1, one printable byte as written). Modifier aliases ("Mod4", "Logo", "Win",
// "Meta" beside "Super", "Control" beside "Ctrl") stay apart: which key "Super" is, is
// the session's choice. A text the grammar does not read as a chord is compared as it
// stands. Two chords with the same reading are one binding to the compositor.
std::string chordReading(std::string_view chord);

// Whether the field is a built-in keybind: category keybinds, table "keybinds".
bool isBuiltinKeybind(const schema::Field& field);

// Judges the values that catalog changes give built-in keybinds against the custom
// bindings of one wm document, whose custom entries are read once.
class BuiltinKeybindCheck {
 public:
  // `wm` must stay alive and unchanged while this object is used.
  explicit BuiltinKeybindCheck(const ConfigDocument::Document& wm) : wm_(wm) {}
  // DuplicateCustomKeybind when `raw`, the new value of the built-in keybind `field`,
  // holds a chord that a custom binding holds by the grammar's reading, unless the
  // field's present value already holds that chord: a clash the file has, the change
  // does not make.
  lm::Status check(const schema::Field& field, std::string_view raw);

 private:
  const ConfigDocument::Document& wm_;
  std::optional<std::unordered_set<std::string>> custom_;  // readings of the custom chords
};

// Applies the changes (a non-empty list). Every check runs before the first edit.
// Errors: InvalidCustomKeybindChange, InvalidCustomKeybindChord,
// InvalidCustomKeybindCommand, InvalidCustomKeybindId, UnknownCustomKeybind,
// DuplicateCustomKeybind; document errors pass through. DuplicateCustomKeybind: a
// resulting chord equal to a built-in's or another binding's byte for byte, or a chord
// the request adds or changes that reads (chordReading) as a built-in's or another
// binding's. The bindings deleted, and those whose old chord goes, are noted in `named`.
lm::Status applyCustomKeybindChanges(ConfigDocument::Document& wm, const lm::json::Value& changes,
                                     ConfigDocument::NamedRemovals* named = nullptr);

// The "custom_keybinds" listing.
void writeCustomKeybinds(lm::json::Writer& w, const ConfigDocument::Document& wm);

}  // namespace operations
