#pragma once
// The compositor's grammar of keybind chords and of basic command strings, carried
// here so that a custom keybind can be judged the way the compositor will judge it.
//
// A chord is tokens joined by "+", each trimmed of spaces and tabs: any number of
// modifier words (in any ASCII case, repeats allowed, before or after the key) and
// exactly one key or one wheel direction. Keys are tried in this order: the named
// keys, then a function key F1 to F24 (any token of 2 or 3 bytes that is not a named
// key is read only as a function key), then any single printable ASCII byte.
//
// The primary modifier (LUMAREN_MOD) is remembered in a parsed chord but never decides
// whether a chord is accepted: the same text is valid or not in every session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wm::input::wheel {

enum class Direction : uint8_t { up = 0, down = 1, left = 2, right = 3 };

// "wheelup", "wheeldown", "wheelleft", "wheelright" in any ASCII case; nothing else.
std::optional<Direction> parse(std::string_view token);

}  // namespace wm::input::wheel

namespace wm::config::actions {

// Modifier bits of a chord.
inline constexpr uint32_t kShift = 1u << 0;
inline constexpr uint32_t kCtrl = 1u << 1;
inline constexpr uint32_t kAlt = 1u << 2;
inline constexpr uint32_t kLogo = 1u << 3;

// A key: a named key, a function key or one printable byte, each with its own range
// of codes so that no two spellings of different keys meet.
struct Key {
  enum class Kind : uint8_t { named, function, character };
  Kind kind = Kind::character;
  // named: position in the key name table (aliases share the first spelling's code);
  // function: 1 to 24; character: the byte.
  uint32_t code = 0;
  bool operator==(const Key&) const = default;
};

struct Chord {
  uint32_t modifiers = 0;  // kShift | kCtrl | kAlt | kLogo
  uint32_t primary = 0;    // the session's primary modifier when the chord was read
  std::optional<Key> key;  // exactly one of key and wheel is set
  std::optional<wm::input::wheel::Direction> wheel;

  bool isWheel() const { return wheel.has_value(); }
  bool usesPrimary() const { return primary != 0 && (modifiers & primary) == primary; }
};

// The primary modifier named by LUMAREN_MOD ("alt"/"mod1", "ctrl"/"control", "shift",
// anything else or nothing: the logo key).
uint32_t primaryMask();
// Reads the primary modifier from the environment and parses with it.
std::optional<Chord> parseChord(std::string_view chord);
std::optional<Chord> parseChordWithPrimary(std::string_view chord, uint32_t primary);
// One key token (already trimmed): a named key, a function key or a printable byte.
std::optional<Key> resolveKeysym(std::string_view token);
// The modifier bit of one modifier word (already trimmed, any ASCII case); none for a
// token that is no modifier word.
std::optional<uint32_t> modifierMask(std::string_view token);

}  // namespace wm::config::actions

namespace wm::config::loader {

inline constexpr size_t kBasicCapacity = 256;

// Decodes the inside of a double-quoted command: "\n", "\r" and "\t" become their
// control bytes, a backslash before any other byte gives that byte, a trailing lone
// backslash stays. The result views `out`; none when it needs more than 256 bytes.
std::optional<std::string_view> decodeBasic(std::string_view text, std::array<char, kBasicCapacity>& out);

}  // namespace wm::config::loader
