/*
 * Tests for the cursor synchronisation functions. They cover the theme name rules, the icon roots
 * built from environment variables, the theme list with case-insensitive duplicates removed, the
 * "desktop.cursor" record read from a config document, the uwsm file's shell quoting, undoing
 * systemd's $'...' printing, parsing the compositor's JSON answer, and byte-for-byte and GTK
 * settings matching under the read limit. Tests that touch files build them under a temporary
 * directory and set HOME and the XDG variables through an EnvGuard, so only that tree is searched.
 */
#include "desktop/cursor_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace cursor_sync {
namespace {

// Turns a Status into "ok" or the error's name, so each case's expectation is a plain string.
std::string errorOf(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

TEST(CursorSync, ThemeNameRules) {
  // The length limit is counted after trimming: 255 letters between blanks pass and 256 fail. Only
  // "." and ".." are refused among the dot names, so "..." passes.
  const struct {
    std::string theme;
    const char* want;
  } cases[] = {
      {std::string(255, 'a'), "ok"},
      {std::string(256, 'a'), "CursorThemeTooLong"},
      {"  " + std::string(255, 'a') + "\n", "ok"},
      {"Bibata\tModern", "ok"},
      {"Bob's \"Cursors\"", "ok"},
      {"", "EmptyCursorTheme"},
      {" \t\r\n", "EmptyCursorTheme"},
      {".", "InvalidCursorTheme"},
      {" .. ", "InvalidCursorTheme"},
      {"...", "ok"},
      {"a/b", "InvalidCursorTheme"},
      {"a\\b", "InvalidCursorTheme"},
      {"a\nb", "InvalidCursorTheme"},
      {"a\rb", "InvalidCursorTheme"},
      {std::string("a\0b", 3), "InvalidCursorTheme"},
      {"Nope#2", "InvalidCursorTheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(validateTheme(c.theme)), c.want) << c.theme;
}

// HOME, the XDG data directories and XCURSOR_PATH pointed into a temporary tree.
struct IconDirs {
  lmtest::TempDir root;
  lmtest::EnvGuard env;
  // XDG_DATA_DIRS points at a path that is never created, so the /usr/share defaults are not
  // searched. XDG_DATA_HOME and XCURSOR_PATH are cleared.
  IconDirs() {
    env.set("HOME", root / "home");
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_DATA_DIRS", root / "nowhere");
    env.set("XCURSOR_PATH", std::nullopt);
  }
  // The "cursors" subdirectory is what makes a directory count as a theme.
  void theme(const std::string& dir, const std::string& name) const {
    lmtest::makeDirs(root / (dir + "/" + name + "/cursors"));
  }
};

TEST(CursorSync, IconRootsFollowTheVariablesInOrder) {
  IconDirs d;
  const std::string r = d.root.path;
  // Empty entries from leading, doubled and trailing colons are dropped, so only x1 and x2 come
  // from this list.
  d.env.set("XCURSOR_PATH", ":" + r + "/x1::" + r + "/x2:");
  d.env.set("XDG_DATA_DIRS", r + "/d1::" + r + "/d2");
  EXPECT_EQ(iconRoots(), (std::vector<std::string>{r + "/x1", r + "/x2", r + "/home/.icons",
                                                   r + "/home/.local/share/icons", r + "/d1/icons",
                                                   r + "/d2/icons"}));
  // A data home replaces the one under HOME; an empty list of data dirs is the default.
  d.env.set("XDG_DATA_HOME", r + "/data");
  // An empty XDG_DATA_DIRS gives the two default roots, and an empty XCURSOR_PATH gives none.
  d.env.set("XDG_DATA_DIRS", "");
  d.env.set("XCURSOR_PATH", "");
  EXPECT_EQ(iconRoots(), (std::vector<std::string>{r + "/home/.icons", r + "/data/icons",
                                                   "/usr/local/share/icons", "/usr/share/icons"}));
  // Without HOME there is neither a .icons root nor a .local/share root, so only the defaults
  // remain.
  d.env.set("HOME", std::nullopt);
  d.env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(iconRoots(), (std::vector<std::string>{"/usr/local/share/icons", "/usr/share/icons"}));
}

TEST(CursorSync, InstalledThemesAreListedOnceInTheFirstSpellingFound) {
  IconDirs d;
  d.env.set("XCURSOR_PATH", d.root / "x");
  d.theme("x", "bibata");
  // x is searched before home/.icons, so the spelling "bibata" is kept and "Bibata" is dropped.
  d.theme("home/.icons", "Bibata");  // the same theme in another root and letter case
  d.theme("home/.icons", "Adwaita");
  d.theme("home/.local/share/icons", "zeta");
  // These entries must not be listed: no "cursors" inside, a plain file, a name with "#", while
  // the symlinked directory below does count.
  lmtest::makeDirs(d.root / "home/.icons/NoCursors/icons");
  lmtest::writeFile(d.root / "home/.icons/PlainFile", "");
  lmtest::makeDirs(d.root / "home/.icons/Broken#Name/cursors");
  lmtest::makeDirs(d.root / "elsewhere/Linked/cursors");
  ASSERT_EQ(::symlink((d.root / "elsewhere/Linked").c_str(), (d.root / "home/.icons/Linked").c_str()), 0);

  // The configured "ADWAITA" is appended before the scan, so it wins over the installed "Adwaita".
  // The list is then sorted ignoring case: ADWAITA, bibata, default, Linked, zeta.
  EXPECT_EQ(installedThemes("ADWAITA"),
            (std::vector<std::string>{"ADWAITA", "bibata", "default", "Linked", "zeta"}));
  EXPECT_TRUE(themeExists("zeta"));
  EXPECT_TRUE(themeExists("Linked"));
  EXPECT_FALSE(themeExists("NoCursors"));
  EXPECT_FALSE(themeExists("PlainFile"));
  // A configured theme that breaks the rules is not listed.
  EXPECT_EQ(installedThemes("../x"), (std::vector<std::string>{"Adwaita", "bibata", "default", "Linked", "zeta"}));

  // With a data home, the one under HOME is not searched.
  d.env.set("XDG_DATA_HOME", d.root / "data");
  // zeta sits only under home/.local/share/icons, and a set data home takes that root's place.
  EXPECT_FALSE(themeExists("zeta"));
  EXPECT_EQ(errorOf(validateInstalledTheme("zeta")), "CursorThemeNotInstalled");
  EXPECT_EQ(errorOf(validateInstalledTheme("Adwaita")), "ok");
}

TEST(CursorSync, DefaultIsInstalledWithoutLookingAnywhere) {
  lmtest::EnvGuard env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XCURSOR_PATH"}) env.set(name, std::nullopt);
  // XDG_DATA_DIRS names a path that does not exist, so no root holds any theme.
  env.set("XDG_DATA_DIRS", "/nonexistent-lumaren-test");
  for (const char* name : {"default", "Default", "DEFAULT"}) EXPECT_TRUE(themeExists(name)) << name;
  EXPECT_FALSE(themeExists("default2"));
  // With no roots, the list holds only "default".
  EXPECT_EQ(installedThemes("default"), std::vector<std::string>{"default"});
}

TEST(CursorSync, SettingsReadFromTheAppearanceFile) {
  const struct {
    const char* text;
    const char* theme;
    uint32_t size;
    bool managed;
  } cases[] = {
      {"", "default", 24, false},
      {"[desktop.cursor]\nmanaged = true\ntheme = \"Bibata Modern\"\nsize = 48\n", "Bibata Modern", 48, true},
      {"[desktop.cursor]\nmanaged = \"true\"\n", "default", 24, false},
      {"[desktop.cursor]\nmanaged = true \r\nsize = -1\n", "default", 24, true},
      {"[desktop.cursor]\nsize = 24px\ntheme = 'Bob\\u'\n", "Bob\\u", 24, false},
      {"[desktop.cursor]\nsize = 4294967296\ntheme = \"Caf\\u00e9\"\n", "Caf\xc3\xa9", 24, false},
      {"[desktop.cursor]\nsize = +1_0\nsize = 32\n", "default", 32, false},
  };
  auto specOf = [](const std::string& text) {
    return operations::desktopCursorFromDocument(ConfigDocument::Document(text));
  };
  for (const auto& c : cases) {
    CursorSpec spec = specOf(c.text);
    EXPECT_EQ(spec.theme, c.theme) << c.text;
    EXPECT_EQ(spec.size, c.size) << c.text;
    EXPECT_EQ(spec.managed, c.managed) << c.text;
  }
  CursorSpec a = specOf("[desktop.cursor]\ntheme = \"x\"\n");
  // The literal and basic spellings and an explicit size 24 produce the same spec as the defaults,
  // and the trailing comment is ignored.
  CursorSpec b = specOf("[desktop.cursor]\ntheme = 'x'  # same\nsize = 24\n");
  EXPECT_TRUE(operations::cursorSpecsEqual(a, b));
  b.size = 25;
  EXPECT_FALSE(operations::cursorSpecsEqual(a, b));
}

TEST(CursorSync, SessionFileQuotesTheThemeForAShell) {
  CursorSpec spec;
  spec.theme = "Adwaita";
  spec.size = 24;
  EXPECT_EQ(envContents(spec),
            "# Generated by Lumaren Settings. Manual edits may be replaced.\n"
            "export XCURSOR_THEME='Adwaita'\nexport XCURSOR_SIZE='24'\n");
  // Each theme is written into a file, sourced by /bin/sh and printed back. It must come out
  // unchanged despite apostrophes, $, backticks, quotes, a backslash and a tab.
  for (const char* theme : {"it's", "''", "a $b `c` \"d\" \\e\tf", "'"}) {
    lmtest::TempDir dir;
    spec.theme = theme;
    lmtest::writeFile(dir / "env", envContents(spec));
    // The file path is passed as $0 of the inline script.
    auto r = lmtest::run({"/bin/sh", "-c", ". \"$0\" && printf '%s' \"$XCURSOR_THEME\"", dir / "env"}, {});
    EXPECT_EQ(r.status, 0) << theme;
    EXPECT_EQ(r.out, theme);
  }
}

TEST(CursorSync, SystemdValuesAreReadBackFromTheirShellQuoting) {
  const struct {
    std::string printed;
    std::string value;
  } cases[] = {
      {"Adwaita", "Adwaita"},
      {"$'Bob\\'s Cursors'", "Bob's Cursors"},
      {"$'a\\tb\\\\c\\\"d'", "a\tb\\c\"d"},
      {"$'\\x41\\101\\u00e9\\U0001F600'", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {"$'\\n\\r\\a\\b\\e\\f\\v\\?'", "\n\r\a\b\x1b\f\v?"},
      {"$'7\\0617'", "717"},
      {"$'", "$'"},
      {"$''", ""},
      {"'x'", "'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdValue(c.printed), c.value) << c.printed;
}

TEST(CursorSync, TheLastAssignmentOfTheUserManagerDecides) {
  CursorSpec spec;
  spec.theme = "Bob's Cursors";
  spec.size = 32;
  // The last assignment of each variable decides. The size is compared by value, so 032 matches
  // 32. A missing size or a differently named variable does not match.
  const struct {
    const char* output;
    bool matches;
  } cases[] = {
      {"HOME=/h\nXCURSOR_THEME=$'Bob\\'s Cursors'\nXCURSOR_SIZE=32\n", true},
      {"XCURSOR_THEME=Adwaita\nXCURSOR_SIZE=32\nXCURSOR_THEME=$'Bob\\'s Cursors'", true},
      {"XCURSOR_THEME=$'Bob\\'s Cursors'\nXCURSOR_SIZE=32\nXCURSOR_THEME=Adwaita\n", false},
      {"XCURSOR_THEME=$'Bob\\'s Cursors'\nXCURSOR_SIZE=032\n", true},
      {"XCURSOR_THEME=$'Bob\\'s Cursors'\nXCURSOR_SIZE=24\n", false},
      {"XCURSOR_THEME=$'Bob\\'s Cursors'\n", false},
      {"XCURSOR_THEMES=$'Bob\\'s Cursors'\nXCURSOR_SIZE=32\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(activationOutputMatches(c.output, spec), c.matches) << c.output;
}

TEST(CursorSync, LiveCursorOnlyFromACompleteAnswer) {
  const struct {
    const char* output;
    bool available;
  } cases[] = {
      {R"({"ok":true,"theme":"Adwaita","size":24})", true},
      {R"({"ok":true,"theme":"","size":512,"extra":[1]})", true},
      {R"({"ok":true,"theme":"Adwaita","size":0})", false},
      {R"({"ok":true,"theme":"Adwaita","size":513})", false},
      {R"({"ok":true,"theme":"Adwaita","size":24.0})", false},
      {R"({"ok":"true","theme":"Adwaita","size":24})", false},
      {R"({"ok":true,"theme":null,"size":24})", false},
      {R"({"ok":true,"size":24})", false},
      {R"([true])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    LiveState live = parseLive(c.output);
    EXPECT_EQ(live.available, c.available) << c.output;
    // A refused answer leaves the empty theme and the size 0 behind.
    if (!live.available) {
      EXPECT_EQ(live.theme, "");
      EXPECT_EQ(live.size, 0u);
    }
  }
  EXPECT_EQ(parseLive(R"({"ok":true,"theme":"Adwaita","size":24})").theme, "Adwaita");
}

TEST(CursorSync, FilesMatchOnlyByteForByteAndWithinTheirLimit) {
  lmtest::TempDir dir;
  const std::string expected = "export XCURSOR_THEME='x'\n";
  lmtest::writeFile(dir / "f", expected);
  EXPECT_TRUE(fileMatches(dir / "f", expected));
  lmtest::writeFile(dir / "f", expected + "\n");
  EXPECT_FALSE(fileMatches(dir / "f", expected));
  EXPECT_FALSE(fileMatches(dir / "missing", expected));
  // A file of exactly 16 KiB is read whole, and one byte more fails even when the content equals
  // expected.
  const std::string full(16 * 1024, 'x');
  lmtest::writeFile(dir / "f", full);
  EXPECT_TRUE(fileMatches(dir / "f", full));
  lmtest::writeFile(dir / "f", full + "x");
  EXPECT_FALSE(fileMatches(dir / "f", full + "x"));
}

TEST(CursorSync, GtkSettingsMatchTheirTwoKeys) {
  lmtest::TempDir dir;
  CursorSpec spec;
  spec.theme = "Bob's Cursors";
  spec.size = 32;
  // Blanks around "=", a trailing carriage return and the \s escape are accepted, as is "+32 " as
  // an integer. Quotes and a trailing space after the name stay part of the value. Keys from a
  // reopened [Settings] group count, and a later size of 24 overrides 32.
  const struct {
    const char* text;
    bool matches;
  } cases[] = {
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors\ngtk-cursor-theme-size=32\n", true},
      {"[Settings]\ngtk-cursor-theme-name = Bob's\\sCursors\r\ngtk-cursor-theme-size = +32 \n", true},
      // GTK (GLib's key-file reader) keeps the quotes: another name, and no number.
      {"[Settings]\ngtk-cursor-theme-name=\"Bob's Cursors\"\ngtk-cursor-theme-size=32\n", false},
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors\ngtk-cursor-theme-size=\"32\"\n", false},
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors \ngtk-cursor-theme-size=32\n", false},
      {"[Settings]\ngtk-cursor-theme-size=32\n[Other]\nx=1\n[Settings]\ngtk-cursor-theme-name=Bob's Cursors\n", true},
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors\ngtk-cursor-theme-size=32\ngtk-cursor-theme-size=24\n", false},
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors\n", false},
      {"[Settings]\ngtk-cursor-theme-name=Bob's Cursors\ngtk-cursor-theme-size=32px\n", false},
      {"[Other]\ngtk-cursor-theme-name=Bob's Cursors\ngtk-cursor-theme-size=32\n", false},
  };
  for (const auto& c : cases) {
    lmtest::writeFile(dir / "settings.ini", c.text);
    EXPECT_EQ(documentMatches(dir / "settings.ini", spec), c.matches) << c.text;
  }
  EXPECT_FALSE(documentMatches(dir / "missing.ini", spec));
}

// The cursor's GTK files obey the read limit as the font's do: a file at the limit that
// the new theme name would lengthen is left alone, one a byte below reaches it exactly
// and reads back in step.
TEST(CursorSync, AGtkFileTheSyncWouldTakePastTheReadLimitIsLeftAlone) {
  lmtest::TempDir dir;
  CursorSpec spec;
  spec.theme = "Adwaita";
  const std::string path = dir / "settings.ini";
  const std::string head = "[Settings]\ngtk-cursor-theme-name=Adwait\ngtk-cursor-theme-size=24\n";
  // Builds a file of exactly `size` bytes: head, "#", size - head.size() - 2 letters x, then a
  // line feed.
  auto fill = [&](size_t size) {
    const std::string text = head + "#" + std::string(size - head.size() - 2, 'x') + "\n";
    lmtest::writeFile(path, text);
    return text;
  };
  const size_t limit = toolkit_sync::kMaxDesktopFileBytes;

  // Changing "Adwait" to "Adwaita" adds one byte, which would take a file at the limit past it. So
  // updateGtk writes nothing and returns false.
  const std::string at_limit = fill(limit);
  EXPECT_FALSE(updateGtk(path, spec, "24"));
  EXPECT_TRUE(lmtest::readFile(path) == at_limit) << "rewritten";  // a MiB: not printed
  EXPECT_FALSE(documentMatches(path, spec));

  // One byte below the limit, the added byte brings the file exactly to the limit, and it still
  // reads back as matching.
  fill(limit - 1);
  EXPECT_TRUE(updateGtk(path, spec, "24"));
  EXPECT_EQ(lmtest::readFile(path).size(), limit);
  EXPECT_TRUE(documentMatches(path, spec));
}

TEST(CursorSync, FailedCountCountsOnlyFailedTargets) {
  Report r = unmanagedReport();
  EXPECT_EQ(r.failedCount(), 0u);
  // Indices 0 and 4 are the "lumaren" and "gtk4" targets. The "drifted" state at index 5 is not
  // counted, so the total is 2.
  r.targets[0].state = "failed";
  r.targets[4].state = "failed";
  r.targets[5].state = "drifted";
  EXPECT_EQ(r.failedCount(), 2u);
}

}  // namespace
}  // namespace cursor_sync
