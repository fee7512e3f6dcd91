/*
 * Checks the read-back helpers case by case, then runs applyForShell and inspectForShell end to
 * end in a throwaway home tree. Numeric tolerance, gsettings quoting, ini lookup and the literal
 * round trip are table tests. The Desktop fixture points HOME and the XDG directories into a
 * temporary directory and points PATH at a bin directory that nothing fills, so gsettings is never
 * found and its slot always reads unavailable. Each scenario writes or edits files, then compares
 * the joined states of all six targets.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/toolkit_sync.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace toolkit_sync {
namespace {

// Exactly a ten-thousandth apart is unequal, just under is equal. Rounding can leave 1000.0001 a
// hair under 1000 plus 0.0001; at this size the margin is about 9e-13, which keeps the two apart.
TEST(ToolkitInspect, ScalesMatchWithinATenThousandth) {
  const struct {
    const char* actual;
    const char* expected;
    bool equal;
  } cases[] = {
      {"1.00001", "1", true},
      {"1.0001", "1", false},
      {"0.9999", "1", false},
      {"0.99991", "1", true},
      {"1.0", "1", true},
      {" \"1.25\" ", "1.25", true},
      {"0.91666", "0.9166666666666666", true},
      {"0.9166", "0.9166666666666666", true},
      {"0.9165", "0.9166666666666666", false},
      {"1000.0001", "1000", false},
      {"1000.00009", "1000", true},
      {"\"DejaVu Sans\"", "'DejaVu Sans'", true},
      {"\"DejaVu Sans\"", "\"DejaVu Serif\"", false},
      {"inf", "inf", true},
      {"inf", "1e400", false},
      {"nan", "1", false},
      {"x", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valuesEqual(c.actual, c.expected), c.equal) << c.actual << " " << c.expected;
}

TEST(ToolkitInspect, GsettingsStringsAreReadBackFromTheirQuoting) {
  const struct {
    std::string printed;
    std::string value;
  } cases[] = {
      {"'DejaVu Sans 11'\n", "DejaVu Sans 11"},
      {"\"Bob's Cursors\"\n", "Bob's Cursors"},
      {"'it\\'s \"x\"'\n", "it's \"x\""},
      {"'a\\tb\\\\c\\u00e9'\n", "a\tb\\c\xc3\xa9"},
      {"32\n", "32"},
      {"''\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gvariantString(c.printed), c.value) << c.printed;
}

// The later [Settings] line wins over the earlier one. A ; line is skipped, a # inside a value is
// kept, and surrounding blanks and the CR are trimmed. A key before any section header belongs to
// no section.
TEST(ToolkitInspect, IniValueIsTheRestOfTheKeysLastLine) {
  const std::string text =
      "[Settings]\ngtk-font-name = Cantarell 9\n; gtk-font-name=Commented\n[Other]\ngtk-font-name=Elsewhere\n"
      "[Settings]\n  gtk-font-name=\tInter # 11  \r\n";
  EXPECT_EQ(iniValue(text, "Settings", "gtk-font-name"), std::optional<std::string_view>("Inter # 11"));
  EXPECT_EQ(iniValue(text, "Other", "gtk-font-name"), std::optional<std::string_view>("Elsewhere"));
  EXPECT_EQ(iniValue(text, "Settings", "gtk-theme-name"), std::nullopt);
  EXPECT_EQ(iniValue("gtk-font-name=Root\n", "Settings", "gtk-font-name"), std::nullopt);
}

TEST(ToolkitInspect, NamesGoToGsettingsAsGVariantStringLiterals) {
  const struct {
    std::string name;
    std::string literal;
  } cases[] = {
      {"DejaVu Sans 11", "'DejaVu Sans 11'"},
      {"'quoted'", "'\\'quoted\\''"},
      {"\"dq\"", "'\"dq\"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\there\n\r\x01\x7f", "'tab\\there\\n\\r\\u0001\\u007f'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gvariantStringLiteral(c.name), c.literal) << c.name;
    // gsettings prints what it stored in the same notation; read back, it is the name.
    EXPECT_EQ(gvariantString(c.literal), c.name) << c.name;
  }
}

// HOME and the configuration and state directories in a temporary tree; no tool on PATH.
struct Desktop {
  lmtest::TempDir root;
  lmtest::EnvGuard env;
  // The noctalia state override and the Qt platform theme are cleared, so the host's values cannot
  // choose paths or make qt6ct look active.
  Desktop() {
    env.set("HOME", root / "home");
    env.set("XDG_CONFIG_HOME", root / "config");
    env.set("XDG_STATE_HOME", root / "state");
    env.set("NOCTALIA_STATE_HOME", std::nullopt);
    env.set("QT_QPA_PLATFORMTHEME", std::nullopt);
    env.set("PATH", root / "bin");
  }
  // Makes the parent directories up to the last slash, so rel needs one; every call here names a
  // directory.
  void write(const std::string& rel, const std::string& text) const {
    const std::string path = root / rel;
    lmtest::makeDirs(path.substr(0, path.rfind('/')));
    lmtest::writeFile(path, text);
  }
};

// Joins id:state pairs with single spaces in slot order, giving one string to compare for all six
// targets.
std::string states(const Report& r) {
  std::string out;
  for (const TargetStatus& t : r.targets) out += std::string(out.empty() ? "" : " ") + std::string(t.id) + ":" + std::string(t.state);
  return out;
}

// Before any apply the only file is a qt5ct file without the general key, so every reachable
// target is drifted. qt6ct is reachable because the platform theme names it.
TEST(ToolkitInspect, WhatApplyWroteIsSyncedAndAHandEditDrifts) {
  Desktop d;
  FontSpec spec;
  spec.family = "Noto Sans";
  spec.size_pt = 11;
  d.env.set("QT_QPA_PLATFORMTHEME", "qt6ct");
  d.write("config/qt5ct/qt5ct.conf", "[Fonts]\nfixed=\"Mono,10,-1,5,50,0,0,0,0,0\"\n");
  EXPECT_EQ(states(inspectForShell(spec, Shell::noctalia)),
            "noctalia:drifted gtk3:drifted gtk4:drifted gsettings:unavailable qt5ct:drifted qt6ct:drifted");
  // After a sync every target reads synced. With no shell, only the noctalia slot turns
  // unavailable.
  applyForShell(spec, Shell::noctalia);
  EXPECT_EQ(states(inspectForShell(spec, Shell::noctalia)),
            "noctalia:synced gtk3:synced gtk4:synced gsettings:unavailable qt5ct:synced qt6ct:synced");
  EXPECT_EQ(states(inspectForShell(spec, Shell::none)),
            "noctalia:unavailable gtk3:synced gtk4:synced gsettings:unavailable qt5ct:synced qt6ct:synced");

  // A scale written with fewer digits still matches. GTK takes quotes around its value
  // for part of the font name, so a quoted GTK value is out of step, while GLib's own
  // escapes are read as GTK reads them.
  d.write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-font-name=\"Noto Sans 11\"\n");
  // Both scales, written with fewer digits, stay within a ten-thousandth and so still count as
  // synced.
  d.write("state/noctalia/settings.toml",
          "[shell]\nfont_family = 'Noto Sans'\n[accessibility]\nui_scale = 0.91666\n[bar.default]\nfont_scale = 0.9167\n");
  // \s is decoded to a space on reading, so this value matches.
  d.write("config/gtk-4.0/settings.ini", "[Settings]\ngtk-font-name=Noto\\sSans 11\n");
  EXPECT_EQ(states(inspectForShell(spec, Shell::noctalia)),
            "noctalia:synced gtk3:drifted gtk4:synced gsettings:unavailable qt5ct:synced qt6ct:synced");
  d.write("config/gtk-4.0/settings.ini", "[Settings]\ngtk-font-name=Noto Sans 12\n");
  EXPECT_EQ(inspectForShell(spec, Shell::noctalia).targets[2].state, "drifted");
  // The next sync writes the plain value.
  applyForShell(spec, Shell::noctalia);
  // The re-sync replaces the quoted GTK 3 value with the comma form.
  EXPECT_EQ(lmtest::readFile(d.root / "config/gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=Noto Sans, 11\n");
  EXPECT_EQ(inspectForShell(spec, Shell::noctalia).targets[1].state, "synced");
  // 0.9 is far outside the tolerance, so the shell file drifts.
  d.write("state/noctalia/settings.toml",
          "[shell]\nfont_family = 'Noto Sans'\n[accessibility]\nui_scale = 0.9\n[bar.default]\nfont_scale = 0.9167\n");
  EXPECT_EQ(inspectForShell(spec, Shell::noctalia).targets[0].state, "drifted");
}

// A bold italic condensed face: the shell file and qt5ct cannot hold it whole and read partial,
// which is neither synced nor a failure. No platform theme is set here, and qt6ct reads
// unavailable.
TEST(ToolkitInspect, AFaceTheTargetCannotHoldWhollyIsPartial) {
  Desktop d;
  FontSpec spec;
  spec.family = "Noto Sans";
  spec.style = "Bold Italic";
  spec.weight = 700;
  spec.slant = "italic";
  spec.width = "condensed";
  spec.size_pt = 10;
  d.write("config/qt5ct/qt5ct.conf", "");
  applyForShell(spec, Shell::noctalia);
  const Report r = inspectForShell(spec, Shell::noctalia);
  EXPECT_EQ(states(r), "noctalia:partial gtk3:synced gtk4:synced gsettings:unavailable qt5ct:partial qt6ct:unavailable");
  EXPECT_FALSE(r.targets[4].synced);
  EXPECT_EQ(r.failedCount(), 0u);
  // With a normal width qt5ct can hold the face again and reads synced.
  spec.width = "normal";
  applyForShell(spec, Shell::noctalia);
  EXPECT_EQ(inspectForShell(spec, Shell::noctalia).targets[4].state, "synced");

  // GTK holds what Pango's words say: not a style of a name Pango does not know.
  spec.style = "Display Bold";
  applyForShell(spec, Shell::noctalia);
  EXPECT_EQ(states(inspectForShell(spec, Shell::noctalia)),
            "noctalia:partial gtk3:partial gtk4:partial gsettings:unavailable qt5ct:synced qt6ct:unavailable");
  // A name spelled out by hand differs from what apply wrote, so the file drifts.
  d.write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-font-name=Noto Sans Display Bold Italic 10\n");
  EXPECT_EQ(inspectForShell(spec, Shell::noctalia).targets[1].state, "drifted");
}

// Only the GTK 3 file changes per case, and Shell::none leaves the shell out. The comma forms here
// all match. A bare name matches only where Pango splits family and style the same way and the
// style words give the spec's weight and slant.
TEST(ToolkitInspect, AGtkFontAsEarlierVersionsWroteItMatchesOnlyWherePangoReadsItAlike) {
  Desktop d;
  const struct {
    const char* family;
    const char* style;
    int64_t weight;
    const char* slant;
    const char* written;
    const char* state;
  } cases[] = {
      {"Noto Sans", "", 400, "normal", "Noto Sans 11", "synced"},
      {"Noto Sans", "", 400, "normal", "Noto Sans, 11", "synced"},
      {"Roboto Condensed", "", 400, "normal", "Roboto Condensed 11", "drifted"},
      {"Roboto Condensed", "", 400, "normal", "Roboto Condensed, 11", "synced"},
      // With a style, as the previous version wrote it: alike where Pango reads the
      // style's words as the face's weight, slant and width.
      {"Noto Sans", "Bold", 700, "normal", "Noto Sans Bold 11", "synced"},
      {"Noto Sans", "Bold", 700, "normal", "Noto Sans, Bold 11", "synced"},
      {"Noto Sans", "Bold Italic", 700, "italic", "Noto Sans Bold Italic 11", "synced"},
      {"Noto Sans", "SemiBold", 600, "normal", "Noto Sans SemiBold 11", "synced"},
      {"Noto Sans", "Regular", 400, "normal", "Noto Sans Regular 11", "synced"},
      {"Noto Sans", "Italic", 400, "italic", "Noto Sans Italic 11", "synced"},
      {"Noto Sans", "Book", 400, "normal", "Noto Sans Book 11", "drifted"},      // Book is 380
      {"Noto Sans", "Bold", 600, "normal", "Noto Sans Bold 11", "drifted"},      // not that weight
      {"Noto Sans", "Italic", 400, "oblique", "Noto Sans Italic 11", "drifted"}, // not that slant
      {"Noto Sans", "Display Bold", 700, "normal", "Noto Sans Display Bold 11", "drifted"},
      {"Roboto Condensed", "Bold", 700, "normal", "Roboto Condensed Bold 11", "drifted"},
      {"Noto Sans", "Bold", 700, "normal", "Noto Sans Bold 12", "drifted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    FontSpec spec;
    spec.family = c.family;
    spec.style = c.style;
    spec.weight = c.weight;
    spec.slant = c.slant;
    spec.size_pt = 11;
    d.write("config/gtk-3.0/settings.ini", std::string("[Settings]\ngtk-font-name=") + c.written + "\n");
    EXPECT_EQ(inspectForShell(spec, Shell::none).targets[1].state, c.state);
  }
}

}  // namespace
}  // namespace toolkit_sync
