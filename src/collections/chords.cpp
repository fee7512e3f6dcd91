/*
 * Parses keybind chord text into a Chord and decodes basic command strings. A chord is split on
 * "+", each token is trimmed and tried in turn as a modifier word, a wheel direction or a key,
 * using case-insensitive lookups in constant tables. A chord is refused unless exactly one key or
 * wheel token is present. primaryMask reads LUMAREN_MOD on each parseChord call, and the result is
 * only stored in the chord. decodeBasic unescapes command text into a fixed buffer owned by the
 * caller and returns a view of it, so that view lasts only as long as the buffer and its next
 * reuse.
 */
#include "collections/chords.h"

#include <cstdlib>
#include <string_view>

namespace {

// Folds only ASCII A to Z. Any other byte, including bytes of 0x80 and above, is returned
// unchanged, so matching ignores case for ASCII letters only.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the token side is folded, so every table word passed as lower_word must already be
// lowercase or it can never match. A size mismatch returns false before any byte is compared.
bool equalsFolded(std::string_view token, std::string_view lower_word) {
  if (token.size() != lower_word.size()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    if (lower(token[i]) != lower_word[i]) return false;
  }
  return true;
}

// Strips spaces and tabs only. Other whitespace, such as a newline, stays in the token and makes
// it unrecognised.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Word {
  std::string_view text;
  uint32_t value;
};

using namespace wm::config::actions;

// Several words share a bit, so "win+super" sets kLogo only once. Entries must stay lowercase
// because equalsFolded folds only the token.
constexpr Word kModifiers[] = {
    {"shift", kShift}, {"super", kLogo}, {"alt", kAlt},   {"win", kLogo},  {"control", kCtrl},
    {"ctrl", kCtrl},   {"logo", kLogo},  {"meta", kLogo}, {"mod4", kLogo}, {"mod1", kAlt},
};

// Spellings of one key share a code.
constexpr Word kNamedKeys[] = {
    {"return", 0},
    {"enter", 0},
    {"space", 1},
    {"tab", 2},
    {"escape", 3},
    {"esc", 3},
    {"backspace", 4},
    {"delete", 5},
    {"capslock", 6},
    {"caps_lock", 6},
    {"caps", 6},
    {"print", 7},
    {"printscreen", 7},
    {"left", 8},
    {"up", 9},
    {"right", 10},
    {"down", 11},
    {"home", 12},
    {"end", 13},
    {"pageup", 14},
    {"pagedown", 15},
    {"comma", 16},
    {"period", 17},
    {"semicolon", 18},
    {"slash", 19},
    {"minus", 20},
    {"equal", 21},
    {"plus", 22},
    {"bracketleft", 23},
    {"bracketright", 24},
    {"grave", 25},
    {"apostrophe", 26},
    {"backslash", 27},
    {"xf86audioraisevolume", 28},
    {"xf86audiolowervolume", 29},
    {"xf86audiomute", 30},
    {"xf86audiomicmute", 31},
    {"xf86audioplay", 32},
    {"xf86audiopause", 33},
    {"xf86audiostop", 34},
    {"xf86audionext", 35},
    {"xf86audioprev", 36},
    {"xf86monbrightnessup", 37},
    {"xf86monbrightnessdown", 38},
    {"xf86kbdbrightnessup", 39},
    {"xf86kbdbrightnessdown", 40},
    {"xf86display", 41},
    {"xf86search", 42},
    {"xf86launch1", 43},
};

std::optional<uint32_t> modifier(std::string_view token) {
  for (const Word& w : kModifiers) {
    if (equalsFolded(token, w.text)) return w.value;
  }
  return std::nullopt;
}

// "F" and 1 to 24 written as an unsigned decimal: leading zeros and a "+" sign pass.
std::optional<uint32_t> functionKey(std::string_view token) {
  // The size bound admits at most two digits, so "F1" and "F24" pass while "f100" never reaches
  // the digit loop. A "+" may take the first digit's place, so "f+7" reads as 7, and "f+" leaves
  // no digits and is refused.
  if (token.size() < 2 || token.size() > 3 || lower(token[0]) != 'f') return std::nullopt;
  std::string_view digits = token.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  // The range is checked after accumulation: "f0" and "f00" give 0 and "f25" gives 25, and all of
  // them are refused.
  if (n < 1 || n > 24) return std::nullopt;
  return n;
}

}  // namespace

namespace wm::input::wheel {

std::optional<Direction> parse(std::string_view token) {
  constexpr std::pair<std::string_view, Direction> kDirections[] = {
      {"wheelup", Direction::up},
      {"wheeldown", Direction::down},
      {"wheelleft", Direction::left},
      {"wheelright", Direction::right},
  };
  for (const auto& [word, direction] : kDirections) {
    if (equalsFolded(token, word)) return direction;
  }
  return std::nullopt;
}

}  // namespace wm::input::wheel

namespace wm::config::actions {

uint32_t primaryMask() {
  // The variable is read on every call and nothing is cached, so a change to LUMAREN_MOD applies
  // from the next parseChord.
  const char* value = std::getenv("LUMAREN_MOD");
  if (value == nullptr) return kLogo;
  std::string_view text = trimSpaceTab(value);
  // Matching happens after trimming and ignores case, so " ALT\t" selects kAlt. An empty value,
  // "super" or any unknown word falls through to kLogo.
  if (equalsFolded(text, "alt") || equalsFolded(text, "mod1")) return kAlt;
  if (equalsFolded(text, "ctrl") || equalsFolded(text, "control")) return kCtrl;
  if (equalsFolded(text, "shift")) return kShift;
  return kLogo;
}

std::optional<Chord> parseChord(std::string_view chord) { return parseChordWithPrimary(chord, primaryMask()); }

std::optional<uint32_t> modifierMask(std::string_view token) { return modifier(token); }

std::optional<Key> resolveKeysym(std::string_view token) {
  // Named keys are tried first because several of them are two or three bytes long ("up", "tab",
  // "esc", "end"), and below that size is read only as a function key.
  for (const Word& w : kNamedKeys) {
    if (equalsFolded(token, w.text)) return Key{Key::Kind::named, w.value};
  }
  // A 2- or 3-byte token that is not a named key never reaches the single-byte case, so "ab" and
  // "fx" are refused outright.
  if (token.size() == 2 || token.size() == 3) {
    auto n = functionKey(token);
    if (!n) return std::nullopt;
    return Key{Key::Kind::function, *n};
  }
  // Bytes of 0x80 and above are negative as a signed char and fail the lower bound, so UTF-8 text
  // is refused. The code is the byte value, so "a" (97) and "A" (65) stay distinct.
  if (token.size() == 1 && token[0] >= 0x20 && token[0] <= 0x7e) {
    return Key{Key::Kind::character, static_cast<uint32_t>(static_cast<unsigned char>(token[0]))};
  }
  return std::nullopt;
}

// Splits on every "+" with no escape, so "+" can never be a key. An empty token from "super++a" or
// a trailing "+" reaches resolveKeysym and is refused. For example, "shift + Super+F12" gives
// shift 1, Super 8 and function key 12, so modifiers is 9.
std::optional<Chord> parseChordWithPrimary(std::string_view text, uint32_t primary) {
  Chord chord;
  chord.primary = primary;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string_view token =
        trimSpaceTab(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Modifier words are tested before the one-key rule, so they may follow the key ("a+super").
    // Any other token after a key or wheel refuses the whole chord.
    if (auto mask = modifier(token)) {
      chord.modifiers |= *mask;
    } else if (chord.key || chord.wheel) {
      return std::nullopt;
    } else if (auto direction = wm::input::wheel::parse(token)) {
      chord.wheel = direction;
    } else if (auto key = resolveKeysym(token)) {
      chord.key = key;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A chord made only of modifiers, such as "super+shift", reaches this point with neither key nor
  // wheel set and is refused.
  if (!chord.key && !chord.wheel) return std::nullopt;
  return chord;
}

}  // namespace wm::config::actions

namespace wm::config::loader {

std::optional<std::string_view> decodeBasic(std::string_view text, std::array<char, kBasicCapacity>& out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The check runs before each write, so exactly 256 decoded bytes fit and a 257th returns none.
    // An escape pair counts as one decoded byte.
    if (n == out.size()) return std::nullopt;
    char c = text[i];
    // A backslash that is the last byte fails this test and is stored as itself.
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
      if (c == 'n') {
        c = '\n';
      } else if (c == 'r') {
        c = '\r';
      } else if (c == 't') {
        c = '\t';
      }
    }
    out[n++] = c;
  }
  return std::string_view(out.data(), n);
}

}  // namespace wm::config::loader
