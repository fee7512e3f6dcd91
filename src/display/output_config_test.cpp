/*
 * Tests the display declaration parser by passing configuration text to parse and checking the
 * returned Snapshot: its policy flags and their "_set" markers, the per-output and per-profile
 * records, and the two counters for unknown fields and rejected declarations. The helper "of"
 * makes each case one call. The helper "output" puts a minimal named output table in front of the
 * line under test, so that line alone decides whether the output is kept. The last test checks how
 * effectiveProfile picks between the profiles of two snapshots.
 */
#include "display/output_config.h"

#include <gtest/gtest.h>

#include <string>

#include "display/scaling.h"

namespace wm::output::config {
namespace {

// The caller owns the snapshot through the unique_ptr, and each case gets a fresh one.
std::unique_ptr<Snapshot> of(const std::string& text) { return parse(text); }

// The name alone identifies the output, so a body line that fails makes the whole output disappear
// from outputs and counts as one rejected declaration.
std::string output(const std::string& body) { return "[[output]]\nname = 'DP-1'\n" + body; }

// An empty text, a foreign [general] table whose keys share names with display keys, and a key
// outside any table all leave every default in place. None of them is counted as unknown, so keys
// outside display tables are never inspected.
TEST(DisplayParser, AnEmptyTextOrOneWithoutDisplayTablesGivesTheDefaults) {
  for (const char* text : {"", "[general]\nscale = 7\napply_on_start = false\n", "apply_on_start = false\n"}) {
    auto s = of(text);
    EXPECT_TRUE(s->apply_on_start) << text;
    EXPECT_TRUE(s->apply_on_reload);
    EXPECT_EQ(s->identify_by.slice(), "edid");
    EXPECT_FALSE(s->apply_on_start_set || s->apply_on_reload_set || s->fallback_profile_set ||
                 s->identify_by_set || s->rollback_seconds_set || s->declarative);
    EXPECT_EQ(s->output_count, 0);
    EXPECT_EQ(s->profile_count, 0);
    EXPECT_EQ(s->unknown_fields, 0u) << text;
    EXPECT_EQ(s->rejected_declarations, 0u);
  }
}

// A kept value is rounded to whole 120ths: 1.3 x 120 = 156, stored as 156/120, and 1.004 x 120 =
// 120.48, which rounds to 120 and gives 1.0. A value outside 0.5 to 3, such as 3.001 or 0.25,
// rejects the output instead of being clamped. A quoted number and the hexadecimal float form are
// read, digit separators are not.
TEST(DisplayParser, ScalesAreWhole120thsWithinHalfToThreeAndNeverClamped) {
  struct Case {
    const char* value;
    std::optional<float> kept;  // none: the declaration is rejected
  } cases[] = {
      {"1.3", 156.0f / 120.0f}, {"1.004", 1.0f},  {"3", 3.0f},       {"0.5", 0.5f},
      {"1.25", 1.25f},          {"'1.5'", 1.5f},  {"3.001", {}},     {"0.25", {}},
      {"4", {}},                {"nan", {}},      {"inf", {}},       {"-1", {}},
      {"abc", {}},              {"", {}},         {"0x1.8p0", 1.5f}, {"1_0", {}},
  };
  // Each case is a separate parse, so a rejection shows as exactly one counted declaration and no
  // output.
  for (const auto& c : cases) {
    auto s = of(output("scale = " + std::string(c.value) + "\n"));
    if (c.kept) {
      ASSERT_EQ(s->output_count, 1) << c.value;
      ASSERT_TRUE(s->outputs[0].scale) << c.value;
      EXPECT_EQ(*s->outputs[0].scale, *c.kept) << c.value;
      EXPECT_EQ(s->rejected_declarations, 0u) << c.value;
    } else {
      EXPECT_EQ(s->output_count, 0) << c.value;
      EXPECT_EQ(s->rejected_declarations, 1u) << c.value;
    }
  }
  // Calls roundScale directly, using the same single-precision arithmetic the parser applies, so
  // 1.3 lands exactly on 156/120.
  EXPECT_EQ(scaling::roundScale(1.3f) * 120.0f, 156.0f);
}

TEST(DisplayParser, ModesAndTheirRefreshRounding) {
  struct Case {
    const char* value;
    bool kept;
    int32_t width = 0, height = 0;
    // Stays none for a mode written without an "@" part.
    std::optional<int32_t> mhz = std::nullopt;
  } cases[] = {
      {"'1920x1080'", true, 1920, 1080},
      {"'1920x1080@60'", true, 1920, 1080, 60000},
      {"\"2560x1440@143.912\"", true, 2560, 1440, 143912},
      {"'2560x1440@59.9995'", true, 2560, 1440, 60000},
      {"'800x600@0.0005'", true, 800, 600, 1},
      {"'800x600@0.0004'", false},
      {"'1920 x 1080'", false},
      {"'0x1080'", false},
      {"'1920X1080'", false},
      {"'1920x1080@'", false},
      {"'1920x1080@-60'", false},
      {"'1920x1080@nan'", false},
      {"'1920x1080@3000000'", false},
      {"'1920x1080x2'", false},
      {"'99999999999x1'", false},
  };
  for (const auto& c : cases) {
    auto s = of(output("mode = " + std::string(c.value) + "\n"));
    ASSERT_EQ(s->output_count, c.kept ? 1 : 0) << c.value;
    if (!c.kept) continue;
    // Dereferenced only after the count check, so the mode is present in every case that gets
    // here.
    const auto& mode = *s->outputs[0].mode;
    EXPECT_EQ(mode.width, c.width) << c.value;
    EXPECT_EQ(mode.height, c.height) << c.value;
    EXPECT_EQ(mode.refresh_mhz, c.mhz) << c.value;
  }
}

// The "#" after a quoted name starts a comment, while inside quotes it belongs to the name. A bare
// array gives the position. A quoted position, an array without a comma and a quoted value for
// fullscreen_only_adaptive_sync each reject their output, but a quoted 'true' is accepted for
// adaptive_sync.
TEST(DisplayParser, QuotingDecidesWhatAValueIs) {
  auto s = of("[[output]]\nname = 'HDMI-A-1' # the TV\nposition = [1920, -1080]\nadaptive_sync = 'true'\n"
              "[[output]]\nname = \"a#b\"\nmirror_of = ''\n"
              "[[output]]\nname = 'X'\nposition = '[1, 2]'\n"
              "[[output]]\nname = 'Y'\nfullscreen_only_adaptive_sync = 'true'\n"
              "[[output]]\nname = 'Z'\nposition = [1 2]\n");
  // Only the first two outputs survive; X, Y and Z are dropped.
  ASSERT_EQ(s->output_count, 2);
  EXPECT_EQ(s->outputs[0].name.slice(), "HDMI-A-1");
  EXPECT_EQ(s->outputs[0].x, 1920);
  EXPECT_EQ(s->outputs[0].y, -1080);
  EXPECT_EQ(s->outputs[0].adaptive_sync, true);
  EXPECT_EQ(s->outputs[1].name.slice(), "a#b");
  ASSERT_TRUE(s->outputs[1].mirror_of);
  // An empty quoted text still counts as present, so mirror_of is set but holds nothing.
  EXPECT_EQ(s->outputs[1].mirror_of->slice(), "");
  // One rejection each for X, Y and Z.
  EXPECT_EQ(s->rejected_declarations, 3u);
}

// Transforms come from a fixed set of names, and True with a capital letter is not a boolean.
// sdr_white_level starts at 80, and auto_hdr_boost goes from 0 to at most 1. mirror_of refuses the
// pattern characters "*" and "?". An unknown key such as brightness does not cost the output.
TEST(DisplayParser, EnumerationsBooleansAndRanges) {
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {"transform = '90'", true},       {"transform = 'flipped-270'", true}, {"transform = '45'", false},
      {"transform = 'rotate_90'", false}, {"hdr_level = 400", true},         {"hdr_level = 'l400'", false},
      {"enabled = True", false},        {"primary = false", true},           {"sdr_white_level = 80", true},
      {"sdr_white_level = 79.9", false}, {"sdr_white_level = 1000", true},   {"auto_hdr_boost = 1.01", false},
      {"auto_hdr_boost = 0", true},     {"mirror_of = 'DP-*'", false},       {"mirror_of = 'a?'", false},
      {"edid = 'ABC'", true},           {"brightness = 3", true},
  };
  for (const auto& c : cases) {
    auto s = of(output(c.line + "\n"));
    EXPECT_EQ(s->output_count, c.kept ? 1 : 0) << c.line;
  }
  // The unknown key is counted even though the output itself is kept.
  auto s = of(output("brightness = 3\n"));
  EXPECT_EQ(s->unknown_fields, 1u);
  s = of(output("transform = 'flipped-90'\nhdr_level = 'auto'\n"));
  EXPECT_EQ(s->outputs[0].transform, Transform::flipped_90);
  EXPECT_EQ(s->outputs[0].hdr_level, HdrLevelChoice::auto_);
}

// On an output that also has an edid, a 257-byte name is ignored: the output is kept with an empty
// name. 256 bytes fits the text capacity exactly and is kept whole. The same 257 bytes in
// mirror_of rejects the output. At display level each over-long value is rejected and leaves its
// default.
TEST(DisplayParser, LongTextsAreIgnoredOrRefusedNeverCut) {
  const std::string name257(257, 'n');
  const std::string name256(256, 'n');
  auto s = of("[[output]]\nedid = 'E'\nname = '" + name257 + "'\n[[output]]\nname = '" + name256 + "'\n");
  ASSERT_EQ(s->output_count, 2);
  EXPECT_EQ(s->outputs[0].name.slice(), "");
  EXPECT_EQ(s->outputs[1].name.slice(), name256);
  s = of(output("mirror_of = '" + name257 + "'\n"));
  EXPECT_EQ(s->output_count, 0);
  s = of("[display]\nfallback_profile = '" + name257 + "'\nidentify_by = '" + name257 + "'\n");
  EXPECT_EQ(s->rejected_declarations, 2u);
  EXPECT_FALSE(s->fallback_profile_set);
  EXPECT_FALSE(s->declarative);
}

// In these cases, an accepted output with a setting beyond its name, or an accepted
// fallback_profile or apply_on_reload, makes the snapshot declarative. identify_by,
// rollback_seconds, a rejected output and profile contents do not.
TEST(DisplayParser, TheDeclarativeFlag) {
  struct Case {
    const char* text;
    bool declarative;
  } cases[] = {
      {"[[output]]\nname = 'DP-1'\n", false},
      {"[[output]]\nname = 'DP-1'\nenabled = true\n", true},
      {"[[output]]\nenabled = true\n", false},  // rejected: neither name nor edid
      {"[display]\nidentify_by = 'name'\nrollback_seconds = 5\n", false},
      {"[display]\napply_on_reload = false\n", true},
      {"[display]\nfallback_profile = 'desk'\n", true},
      {"[display]\napply_on_start = maybe\n", false},
      {"[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-1'\nscale = 2\n", false},
  };
  // A fresh parse for each text, so no flag carries over between cases.
  for (const auto& c : cases) EXPECT_EQ(of(c.text)->declarative, c.declarative) << c.text;
}

// A value that fails leaves the earlier accepted one in place: apply_on_start stays false after
// "maybe". 70000 seconds is refused, while the quoted '30' is read as 30. That makes two
// rejections, plus one unknown key.
TEST(DisplayParser, PolicyValuesThatDoNotReadAreCountedAndLeaveTheEarlierOne) {
  auto s = of("[display]\napply_on_start = false\napply_on_start = maybe\nrollback_seconds = 70000\n"
              "rollback_seconds = '30'\nbrightness = 2\n");
  EXPECT_FALSE(s->apply_on_start);
  EXPECT_EQ(s->rollback_seconds, 30);
  EXPECT_EQ(s->rejected_declarations, 2u);
  EXPECT_EQ(s->unknown_fields, 1u);
  s = of("[display]\nrollback_seconds = -0\n");
  // Negative zero reads as zero and is accepted; -1 is refused.
  EXPECT_TRUE(s->rollback_seconds_set);
  s = of("[display]\nrollback_seconds = -1\n");
  EXPECT_FALSE(s->rollback_seconds_set);
  s = of("[display]\napply_on_start = maybe\n");
  EXPECT_TRUE(s->apply_on_start);
  // A failed value neither changes the default nor marks the key as set.
  EXPECT_FALSE(s->apply_on_start_set);
}

// Limits of 64 outputs, 16 profiles and 32 members per profile. Each declaration past a limit is
// dropped and counted once.
TEST(DisplayParser, CapacitiesCountEachDroppedDeclarationOnce) {
  std::string text;
  for (int i = 0; i < 65; ++i) text += "[[output]]\nname = 'O" + std::to_string(i) + "'\n";
  for (int p = 0; p < 17; ++p) {
    text += "[[display.profile]]\nname = 'P" + std::to_string(p) + "'\n";
    int members = p == 0 ? 33 : 1;
    // Only profile 0 goes one member over its limit; the others have one member each.
    for (int m = 0; m < members; ++m) text += "[[display.profile.output]]\nname = 'M" + std::to_string(m) + "'\n";
  }
  auto s = of(text);
  EXPECT_EQ(s->output_count, 64);
  EXPECT_EQ(s->profile_count, 16);
  EXPECT_EQ(s->profiles[0].output_count, 32);
  // The 65th output, the 33rd member of the first profile, the 17th profile (whose
  // member is gathered with it and not counted again).
  EXPECT_EQ(s->rejected_declarations, 3u);
}

// A declaration number is the header's position in the text counting from 1: [general] is 1, the
// profile 2, its members 3 and 4, and the output 5. A member that follows an output table is
// orphaned, and a profile without a name is dropped together with its member.
TEST(DisplayParser, ProfilesOwnTheMembersThatFollowThemDirectly) {
  auto s = of("# top\n[general]\n[[display.profile]]\nname = 'desk'\ncolour = 1\n"
              "[[display.profile.output]]\nname = 'DP-1'\n[[display.profile.output]]\nedid = 'E'\n"
              "[[output]]\nname = 'eDP-1'\n[[display.profile.output]]\nname = 'lost'\n"
              "[[display.profile]]\n[[display.profile.output]]\nname = 'orphan'\n");
  ASSERT_EQ(s->profile_count, 1);
  EXPECT_EQ(s->profiles[0].declaration, 2u);
  EXPECT_EQ(s->profiles[0].name.slice(), "desk");
  ASSERT_EQ(s->profiles[0].output_count, 2);
  EXPECT_EQ(s->profiles[0].outputs[0].declaration, 3u);
  EXPECT_EQ(s->profiles[0].outputs[1].edid.slice(), "E");
  ASSERT_EQ(s->output_count, 1);
  EXPECT_EQ(s->outputs[0].declaration, 5u);
  EXPECT_EQ(s->unknown_fields, 1u);
  // The member after an output, and the nameless profile with its member counted once.
  EXPECT_EQ(s->rejected_declarations, 2u);
}

// Spaces inside the brackets and an unclosed bracket select no table, so keys under them are
// neither applied nor counted as unknown. Each of these headers still takes a declaration number,
// which makes the real output table number 4.
TEST(DisplayParser, HeadersSpelledOtherwiseSelectNothingButStillCount) {
  auto s = of("[ display ]\napply_on_start = false\n[[ output ]]\nname = 'A'\n[oops\n[[output]]\nname = 'B'\n");
  EXPECT_FALSE(s->apply_on_start_set);
  ASSERT_EQ(s->output_count, 1);
  EXPECT_EQ(s->outputs[0].declaration, 4u);
  EXPECT_EQ(s->unknown_fields, 0u);
}

// The outputs snapshot is consulted first only when it is declarative; here apply_on_start makes
// it so. A name it lacks falls back to the profiles of the wm snapshot, and a name in neither
// gives nullptr.
TEST(DisplayParser, EffectiveProfileLooksInTheDeclarativeOutputsFileFirst) {
  auto wm = of("[[display.profile]]\nname = 'desk'\n[[display.profile]]\nname = 'wm-only'\n");
  auto outputs = of("[display]\napply_on_start = true\n[[display.profile]]\nname = 'desk'\n");
  EXPECT_EQ(effectiveProfile(*wm, *outputs, "desk"), &outputs->profiles[0]);
  EXPECT_EQ(effectiveProfile(*wm, *outputs, "wm-only"), &wm->profiles[1]);
  EXPECT_EQ(effectiveProfile(*wm, *outputs, "none"), nullptr);
  // This snapshot holds 'desk' too, but nothing in it makes it declarative, so the wm snapshot's
  // profile wins.
  auto passive = of("[[display.profile]]\nname = 'desk'\n");
  EXPECT_EQ(effectiveProfile(*wm, *passive, "desk"), &wm->profiles[0]);
}

}  // namespace
}  // namespace wm::output::config
