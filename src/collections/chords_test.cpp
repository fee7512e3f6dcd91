/*
 * Tests the chord grammar and the command decoder through their public functions. A table of chord
 * texts is checked for acceptance. Single chords are checked for the fields they hold and for key
 * identity across aliases and case. Chords parsed under several LUMAREN_MOD values must get the
 * same verdicts. decodeBasic is tested for its escapes and for its 256-byte bound counted on
 * decoded bytes.
 */
#include "collections/chords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"

namespace {

using wm::config::actions::Chord;
using wm::config::actions::Key;
using wm::config::actions::parseChord;
using wm::config::actions::parseChordWithPrimary;

// Each row goes through parseChordWithPrimary with kLogo passed in, so the environment never
// affects these verdicts.
TEST(Chords, AcceptsExactlyOneKeyOrWheelWithAnyModifiers) {
  struct Row {
    std::string chord;
    bool valid;
  };
  const std::vector<Row> rows = {
      // Modifiers in any case and spacing, before and after the key, repeated.
      {"Super+Shift+Return", true},
      {"super + shift + return", true},
      {"SUPER+shift+RETURN", true},
      {"\tctrl\t+ alt +Delete ", true},
      {"a+super", true},
      {"super+super+a", true},
      {"win+logo+meta+mod4+mod1+control+ctrl+alt+shift+space", true},
      // Lone modifiers and empty tokens.
      {"super", false},
      {"super+shift", false},
      {"", false},
      {" ", false},
      {"super+", false},
      {"+a", false},
      {"super++a", false},
      // Two keys, or a wheel direction and a key.
      {"super+a+b", false},
      {"super+wheelup+a", false},
      {"super+a+wheelup", false},
      {"wheelup+wheeldown", false},
      {"super+WheelUp", true},
      {"wheelright", true},
      // Named keys and their aliases.
      {"super+esc", true},
      {"super+caps_lock", true},
      {"super+XF86AudioRaiseVolume", true},
      {"super+xf86launch2", false},
      {"super+unknownkey", false},
      // Function keys: 2 or 3 bytes are read only as one.
      {"F1", true},
      {"f24", true},
      {"F01", true},
      {"f25", false},
      {"f0", false},
      {"f00", false},
      {"fx", false},
      {"ab", false},
      {"super+abc", false},
      {"f1x", false},
      // One printable byte.
      {"super+/", true},
      {"super+7", true},
      {"super+~", true},
      {"super+\x7f", false},
      {"super+\xc3\xa9", false},
      {"super+\x01", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseChordWithPrimary(row.chord, wm::config::actions::kLogo).has_value(), row.valid)
        << '"' << row.chord << '"';
  }
}

TEST(Chords, WhatAChordHolds) {
  using namespace wm::config::actions;
  // Traced: shift sets 1 and Super sets 8, giving modifiers 9. With kLogo (8) as primary, (9 & 8)
  // == 8, so usesPrimary is true.
  auto chord = parseChordWithPrimary("shift + Super+F12", kLogo);
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->modifiers, kShift | kLogo);
  EXPECT_EQ(chord->key, (Key{Key::Kind::function, 12}));
  EXPECT_FALSE(chord->isWheel());
  EXPECT_TRUE(chord->usesPrimary());

  // alt sets 4, and (4 & 8) != 8, so this wheel chord does not use the logo primary.
  auto wheel = parseChordWithPrimary("alt+wheelLeft", kLogo);
  ASSERT_TRUE(wheel);
  EXPECT_TRUE(wheel->isWheel());
  EXPECT_EQ(wheel->wheel, wm::input::wheel::Direction::left);
  EXPECT_FALSE(wheel->key);
  EXPECT_FALSE(wheel->usesPrimary());

  // Aliases are one key; different keys never meet.
  EXPECT_EQ(resolveKeysym("Enter"), resolveKeysym("return"));
  EXPECT_EQ(resolveKeysym("CAPS"), resolveKeysym("capslock"));
  // Single characters keep their byte, 97 against 65, so case matters here even though named keys
  // ignore it.
  EXPECT_NE(resolveKeysym("a"), resolveKeysym("A"));
  // "f1" is a function key with code 1 and "1" is a character with code 49, so both the kinds and
  // the codes differ.
  EXPECT_NE(resolveKeysym("f1"), resolveKeysym("1"));
  EXPECT_EQ(wm::input::wheel::parse("WHEELDOWN"), wm::input::wheel::Direction::down);
  EXPECT_FALSE(wm::input::wheel::parse("wheel"));
}

TEST(Chords, ThePrimaryModifierNeverChangesAVerdict) {
  using namespace wm::config::actions;
  lmtest::EnvGuard env;
  // "mod+a" fails because "mod" is not a modifier word and, being three bytes long, is read only
  // as a function key. "f25" is out of range.
  const std::vector<std::string> chords = {"super+a", "alt+shift+Return", "super", "a+b", "mod+a", "f25", "wheelup"};
  std::vector<bool> first;
  // The empty value takes the path where the trimmed text is empty and the primary falls back to
  // the logo key.
  for (const char* mod : {"", "alt", "Mod1", "ctrl", "shift", "super", "nonsense"}) {
    env.set("LUMAREN_MOD", std::string(mod));
    std::vector<bool> verdicts;
    for (const auto& c : chords) verdicts.push_back(parseChord(c).has_value());
    // The verdicts under the first value become the reference that every later value must equal.
    if (first.empty()) first = verdicts;
    EXPECT_EQ(verdicts, first) << "LUMAREN_MOD=" << mod;
  }
  env.set("LUMAREN_MOD", std::nullopt);
  EXPECT_EQ(primaryMask(), kLogo);
  env.set("LUMAREN_MOD", "ALT");
  EXPECT_EQ(primaryMask(), kAlt);
  // With LUMAREN_MOD=ALT the primary is 4, so "alt+a" uses it and "super+a", which holds only bit
  // 8, does not.
  EXPECT_TRUE(parseChord("alt+a")->usesPrimary());
  EXPECT_FALSE(parseChord("super+a")->usesPrimary());
}

TEST(Chords, DecodeBasicUnescapesWithinTheBound) {
  // One buffer is shared by every decode call. The lambda copies each result into a std::string
  // before the next call overwrites the bytes it views.
  std::array<char, wm::config::loader::kBasicCapacity> buffer{};
  auto decode = [&](std::string_view text) -> std::optional<std::string> {
    auto out = wm::config::loader::decodeBasic(text, buffer);
    if (!out) return std::nullopt;
    return std::string(*out);
  };
  EXPECT_EQ(decode(R"(spawn:a\nb\rc\td)"), std::string("spawn:a\nb\rc\td"));
  EXPECT_EQ(decode(R"(\q\\\"x)"), std::string("q\\\"x"));
  EXPECT_EQ(decode(R"(end\)"), std::string("end\\"));
  EXPECT_EQ(decode(""), std::string());

  // Bounds are on the decoded bytes: an escape counts once.
  EXPECT_EQ(decode(std::string(256, 'x'))->size(), 256u);
  EXPECT_FALSE(decode(std::string(257, 'x')));
  std::string escaped;
  // 512 input bytes decode to exactly 256, which fills the bound, so adding one more byte is
  // refused.
  for (int i = 0; i < 256; ++i) escaped += "\\n";
  EXPECT_EQ(decode(escaped), std::string(256, '\n'));
  EXPECT_FALSE(decode(escaped + "x"));
  EXPECT_EQ(decode(std::string(255, 'x') + "\\")->size(), 256u);
}

}  // namespace
