// The desktop font through the whole program: a change of the font is checked
// against the fonts fontconfig knows before anything is saved, and once saved it
// reaches GTK 3 and 4, qt5ct, qt6ct, the shell's settings and GSettings. The real
// fontconfig and gsettings run, pinned to the DejaVu fonts and to a key file inside
// the sandbox; the shell is a fake that logs its reload.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "support/desktop_readers.h"
#include "support/private_mounts.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/toml_reader.h"

namespace {

using lmtest::contentOf;
using lmtest::Sandbox;

const std::string kSource = LUMAREN_SOURCE_DIR;
const std::string kAppearance = "# my look\n[desktop.font]\nfamily = \"DejaVu Sans\"  # everyday\nsize_pt = 11\n";

struct FontDesktop {
  Sandbox sb;
  std::string bin = sb.root / "bin";
  std::string log = sb.root / "noctalia.log";

  std::string fonts_conf;

  explicit FontDesktop(const std::string& fonts = "fonts.conf") : fonts_conf(kSource + "/tests/fixtures/fonts/" + fonts) {
    lmtest::makeDirs(bin);
    for (const char* tool : {"fc-list", "fc-match", "gsettings"}) {
      link(std::string("/usr/bin/") + tool, tool);
    }
    link(kSource + "/tests/support/bin/fonts/noctalia", "noctalia");
    sb.path = bin;
    sb.extra = {"FONTCONFIG_FILE=" + fonts_conf,
                "GSETTINGS_BACKEND=keyfile",
                "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas",
                "QT_QPA_PLATFORMTHEME=qt6ct",
                "FAKE_TOOL_LOG=" + log};
    lmtest::writeFile(sb.file("appearance"), kAppearance);
    // qt5ct counts as present through its file, qt6ct through the variable.
    lmtest::makeDirs(config("qt5ct"));
    lmtest::writeFile(config("qt5ct/qt5ct.conf"),
                      "[Fonts]\nfixed=\"DejaVu Sans Mono,10,-1,5,50,0,0,0,0,0\"\ngeneral=\"Cantarell,11,-1,5,50,0,0,0,0,0\"\n");
  }
  // Another fontconfig configuration for the program and its tools.
  void useFonts(const std::string& conf) {
    fonts_conf = conf;
    sb.extra[0] = "FONTCONFIG_FILE=" + conf;
  }
  void link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + name).c_str()), 0) << name;
  }
  std::string config(const std::string& rel) const { return sb.config_home + "/" + rel; }
  std::string shellFile() const { return sb.state_home + "/noctalia/settings.toml"; }

  std::string generation() const {
    auto r = sb.config({"raw", "--file", "appearance"});
    EXPECT_EQ(r.status, 0) << r.out;
    return lmtest::stringMember(r.out, "generation");
  }
  lmtest::RunResult run(const std::string& command, const std::string& members,
                        const std::vector<std::string>& options = {}) const {
    std::string text = R"({"protocol":1,"expected_generation":")" + generation() + "\"," + members + "}";
    std::vector<std::string> args = {command, "--request", "-"};
    args.insert(args.end(), options.begin(), options.end());
    return sb.config(args, text);
  }
  std::string gsettings(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {bin + "/gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = lmtest::run(argv, sb.env());
    return r.status == 0 ? r.out : "<failed: " + r.err + ">";
  }
  std::string gsettingsFont() const {
    return gsettings({"get", "org.gnome.desktop.interface", "font-name"});
  }

  // Everything the font sync may write, as one text to compare.
  std::string desktop() const {
    std::string out;
    for (const std::string& path : {config("gtk-3.0/settings.ini"), config("gtk-4.0/settings.ini"),
                                    config("qt5ct/qt5ct.conf"), config("qt6ct/qt6ct.conf"), shellFile(),
                                    config("glib-2.0/settings/keyfile"), log}) {
      out += "== " + path.substr(sb.root.path.size()) + "\n" + contentOf(path).value_or("<none>\n");
    }
    return out;
  }
};

std::string failure(const std::string& message) {
  return R"({"ok":false,"protocol":1,"code":"invalid_value","message":")" + message + "\"}\n";
}

TEST(FontsApply, AFontThatIsNotInstalledIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* label;
    const char* command;
    std::string changes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown family", "apply", R"({"id":"desktop.font.family","value":"Noto Sans"})", "FontFamilyNotInstalled"},
      {"validate checks alike", "validate", R"({"id":"desktop.font.family","value":"Noto Sans"})",
       "FontFamilyNotInstalled"},
      {"face the family does not have", "apply",
       R"({"id":"desktop.font.style","value":"Bold"},{"id":"desktop.font.weight","value":400})",
       "FontFaceNotInstalled"},
      {"name rules before fontconfig", "apply", R"({"id":"desktop.font.family","value":"DejaVu, Sans"})",
       "InvalidFontFamily"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FontDesktop d;
    const std::string before = d.desktop();
    auto r = d.run(c.command, R"("changes":[)" + c.changes + "]");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure(c.message));
    EXPECT_EQ(contentOf(d.sb.file("appearance")), kAppearance);
    EXPECT_EQ(d.desktop(), before);
    EXPECT_EQ(d.gsettingsFont(), "'Cantarell 11'\n");  // the schema's default
  }
}

TEST(FontsApply, ANewFamilyIsSavedAndReachesEveryToolkit) {
  FontDesktop d;
  lmtest::makeDirs(d.config("gtk-3.0"));
  lmtest::writeFile(d.config("gtk-3.0/settings.ini"),
                    "[Settings]\ngtk-theme-name=Adwaita-dark\ngtk-font-name=Cantarell 11\n");

  auto r = d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"DejaVu Serif"}])");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(contentOf(d.sb.file("appearance")),
            "# my look\n[desktop.font]\nfamily = \"DejaVu Serif\"  # everyday\nsize_pt = 11\n");
  EXPECT_EQ(contentOf(d.config("gtk-3.0/settings.ini")),
            "[Settings]\ngtk-theme-name=Adwaita-dark\ngtk-font-name=DejaVu Serif, 11\n");
  EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Serif, 11\n");
  EXPECT_EQ(contentOf(d.config("qt5ct/qt5ct.conf")),
            "[Fonts]\nfixed=\"DejaVu Sans Mono,10,-1,5,50,0,0,0,0,0\"\n"
            "general=\"DejaVu Serif,11,-1,5,50,0,0,0,0,0\"\n");
  EXPECT_EQ(contentOf(d.config("qt6ct/qt6ct.conf")),
            "[Fonts]\ngeneral=\"DejaVu Serif,11,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n");
  EXPECT_EQ(contentOf(d.shellFile()),
            "[shell]\nfont_family = \"DejaVu Serif\"\n\n[accessibility]\nui_scale = 0.9166666666666666\n\n"
            "[bar.default]\nfont_scale = 0.9166666666666666\n");
  EXPECT_EQ(contentOf(d.log), "noctalia\tmsg\tconfig-reload\n");
  EXPECT_EQ(d.gsettingsFont(), "'DejaVu Serif, 11'\n");

  // A face of the family, named with its style.
  auto face = d.run("apply", R"("changes":[{"id":"desktop.font.style","value":"Bold Italic"},)"
                             R"({"id":"desktop.font.weight","value":700},{"id":"desktop.font.slant","value":"italic"}])");
  ASSERT_EQ(face.status, 0) << face.out;
  EXPECT_EQ(d.gsettingsFont(), "'DejaVu Serif, Bold Italic 11'\n");
  EXPECT_EQ(contentOf(d.config("qt6ct/qt6ct.conf")),
            "[Fonts]\ngeneral=\"DejaVu Serif,11,-1,5,700,1,0,0,0,0,0,0,0,0,100,1\"\n");
}

TEST(FontsApply, OnlyAChangedFontOrAnAskedSyncReachesTheDesktop) {
  FontDesktop d;
  // A change elsewhere neither looks the font up nor writes it: the configured
  // family need not even be installed.
  lmtest::writeFile(d.sb.file("appearance"), "[desktop.font]\nfamily = \"Noto Sans\"\n");
  const std::string untouched = d.desktop();
  auto other = d.run("apply", R"("changes":[{"id":"layout.gaps_inner","value":7}])");
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(d.desktop(), untouched);

  // Asked for, the sync checks the configured family too.
  auto refused = d.run("apply", R"("sync_typography":true)");
  EXPECT_EQ(refused.out, failure("FontFamilyNotInstalled"));
  EXPECT_EQ(d.desktop(), untouched);

  // The desktop drifted away from an installed family: a sync alone brings every
  // target back and leaves the configuration as it was.
  lmtest::writeFile(d.sb.file("appearance"), kAppearance);
  ASSERT_EQ(d.gsettings({"set", "org.gnome.desktop.interface", "font-name", "Cantarell 9"}), "");
  lmtest::makeDirs(d.config("gtk-4.0"));
  lmtest::writeFile(d.config("gtk-4.0/settings.ini"), "[Settings]\ngtk-font-name=Cantarell 9\n");
  const std::string generation = d.generation();
  auto synced = d.run("apply", R"("sync_typography":true)");
  ASSERT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(contentOf(d.sb.file("appearance")), kAppearance);
  EXPECT_EQ(d.generation(), generation);
  EXPECT_EQ(d.gsettingsFont(), "'DejaVu Sans, 11'\n");
  EXPECT_EQ(contentOf(d.config("gtk-3.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Sans, 11\n");
  EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Sans, 11\n");
  EXPECT_NE(contentOf(d.config("qt5ct/qt5ct.conf"))->find("general=\"DejaVu Sans,11,-1,5,50,0,0,0,0,0\"\n"),
            std::string::npos);
  EXPECT_EQ(contentOf(d.config("qt6ct/qt6ct.conf")),
            "[Fonts]\ngeneral=\"DejaVu Sans,11,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n");
  EXPECT_NE(contentOf(d.shellFile())->find("font_family = \"DejaVu Sans\"\n"), std::string::npos);
  EXPECT_EQ(contentOf(d.log), "noctalia\tmsg\tconfig-reload\n");

  // A validate of the same request writes nothing anywhere.
  const std::string after = d.desktop();
  auto checked = d.run("validate", R"("sync_typography":true)");
  ASSERT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(d.desktop(), after);
}

// "id:state" for every font target of a document.
std::string fontStates(const std::string& document) {
  auto doc = lm::json::parse(document);
  if (!doc || doc->find("desktop_typography") == nullptr) return "<no document>";
  std::string out;
  for (const auto& t : doc->find("desktop_typography")->find("targets")->items) {
    out += (out.empty() ? "" : " ") + t.find("id")->text + ":" + t.find("state")->text;
  }
  return out;
}

TEST(FontsApply, AHandQuotedGtkFontIsDriftedAndTheNextSyncWritesItPlain) {
  FontDesktop d;
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  lmtest::writeFile(d.config("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=\"DejaVu Sans 11\"\n");
  auto seen = d.sb.config({"snapshot"});
  EXPECT_EQ(fontStates(seen.out),
            "noctalia:synced gtk3:drifted gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  EXPECT_EQ(contentOf(d.config("gtk-3.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Sans, 11\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
            "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
}

// The shell reads its settings as TOML: a file written with dotted keys gets the font
// at those keys, one TOML refuses is neither written nor taken as in step, and a scale
// written as a string is not a scale.
TEST(FontsApply, TheShellsSettingsAreEditedAndInspectedAsToml) {
  FontDesktop d;
  lmtest::makeDirs(d.sb.state_home + "/noctalia");
  const std::string everything_synced =
      "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced";

  lmtest::writeFile(d.shellFile(), "shell.font_family = \"Old\"\naccessibility.ui_scale = 2\n"
                                   "bar.default.font_scale = 2\nbar.position = \"top\"\n");
  auto r = d.run("apply", R"("sync_typography":true)");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fontStates(r.out), everything_synced);
  EXPECT_EQ(contentOf(d.shellFile()),
            "shell.font_family = \"DejaVu Sans\"\naccessibility.ui_scale = 0.9166666666666666\n"
            "bar.default.font_scale = 0.9166666666666666\nbar.position = \"top\"\n");
  auto read = lmtest::readToml(*contentOf(d.shellFile()));
  if (read.available) {
    EXPECT_EQ(read.json,
              R"({"accessibility":{"ui_scale":0.9166666666666666},"bar":{"default":{"font_scale":0.9166666666666666},)"
              R"("position":"top"},"shell":{"font_family":"DejaVu Sans"}})");
  }
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), everything_synced);

  for (const std::string unreadable :
       {"[shell]\nfont_family = \"DejaVu Sans\"\n[accessibility]\nui_scale = 0.9166666666666666\n"
        "[bar.default]\nfont_scale = 0.9166666666666666\n[shell]\n",
        "[shell]\nfont_family = \"DejaVu Sans\"\nfont_family = \"DejaVu Sans\"\n"
        "[accessibility]\nui_scale = 0.9166666666666666\n[bar.default]\nfont_scale = 0.9166666666666666\n"}) {
    SCOPED_TRACE(unreadable);
    lmtest::writeFile(d.shellFile(), unreadable);
    EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out).substr(0, 17), "noctalia:drifted ");
    auto failed = d.run("apply", R"("sync_typography":true)");
    ASSERT_EQ(failed.status, 0) << failed.out;
    EXPECT_EQ(fontStates(failed.out).substr(0, 16), "noctalia:failed ");
    EXPECT_EQ(contentOf(d.shellFile()), unreadable);
  }

  const std::string string_scale =
      "[shell]\nfont_family = \"DejaVu Sans\"\n[accessibility]\nui_scale = \"0.9166666666666666\"\n"
      "[bar.default]\nfont_scale = 0.9166666666666666\n";
  lmtest::writeFile(d.shellFile(), string_scale);
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out).substr(0, 17), "noctalia:drifted ");
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  EXPECT_EQ(contentOf(d.shellFile()),
            "[shell]\nfont_family = \"DejaVu Sans\"\n[accessibility]\nui_scale = 0.9166666666666666\n"
            "[bar.default]\nfont_scale = 0.9166666666666666\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), everything_synced);
}

// A value written as a triple-quoted string on one line is replaced whole with the
// comment after it kept, and a missing key goes under its table's own header even
// where that follows the header of a table below it.
TEST(FontsApply, TheShellsValuesAreReplacedWholeAndKeysGoUnderTheirOwnHeaders) {
  const std::string s = "0.9166666666666666";
  const struct {
    std::string text, after;
    std::string shell_rest;  // the shell table's other members as the reader gives them
  } cases[] = {
      {"[shell]\nfont_family = \"\"\"O\"ld\"\"\" # keep me\n[accessibility]\nui_scale = '''2''' # two\n"
       "[bar.default]\nfont_scale = \"\"\"a\"#\"b\"\"\" # c\n",
       "[shell]\nfont_family = \"DejaVu Sans\" # keep me\n[accessibility]\nui_scale = " + s + " # two\n"
       "[bar.default]\nfont_scale = " + s + " # c\n",
       ""},
      {"[shell.widgets]\n[shell]\n[bar.\"default\"]\n",
       "[shell.widgets]\n[shell]\nfont_family = \"DejaVu Sans\"\n[bar.\"default\"]\nfont_scale = " + s +
           "\n[accessibility]\nui_scale = " + s + "\n",
       R"(,"widgets":{})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FontDesktop d;
    lmtest::makeDirs(d.sb.state_home + "/noctalia");
    lmtest::writeFile(d.shellFile(), c.text);
    auto r = d.run("apply", R"("sync_typography":true)");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fontStates(r.out).substr(0, 16), "noctalia:synced ");
    EXPECT_EQ(contentOf(d.shellFile()), c.after);
    auto read = lmtest::readToml(*contentOf(d.shellFile()));
    if (read.available) {
      EXPECT_EQ(read.json, R"({"accessibility":{"ui_scale":)" + s + R"(},"bar":{"default":{"font_scale":)" + s +
                               R"(}},"shell":{"font_family":"DejaVu Sans")" + c.shell_rest + "}}");
    }
    EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out).substr(0, 16), "noctalia:synced ");
  }
}

// The program reads the shell's settings up to a limit (a byte less than 1 MiB): a sync
// whose result just fits is written and then seen in step; one byte more and the file
// is left as it was, the sync failed, and the file still read as it stands.
TEST(FontsApply, TheShellsSettingsAreNeverWrittenPastWhatIsReadBack) {
  const std::string s = "0.9166666666666666";
  const std::string head = "[shell]\nfont_family = \"Old\" # mine\n[accessibility]\nui_scale = 2\n[bar.default]\n";
  const std::string synced_head =
      "[shell]\nfont_family = \"DejaVu Sans\" # mine\n[accessibility]\nui_scale = " + s + "\n[bar.default]\n";
  const size_t limit = 1024 * 1024 - 1;
  for (const size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // Comment lines fill the file so that the synced text is `extra` bytes past the limit.
    std::string text = head + "font_scale = 2\n";
    const size_t wanted = limit + extra - (synced_head.size() - head.size()) - (s.size() - 1);
    while (text.size() + 80 < wanted) text.append("# ").append(77, 'x').append("\n");
    text.append(wanted - text.size() - 1, '#').append("\n");
    ASSERT_EQ(text.size(), wanted);

    FontDesktop d;
    lmtest::makeDirs(d.sb.state_home + "/noctalia");
    lmtest::writeFile(d.shellFile(), text);
    auto r = d.run("apply", R"("sync_typography":true)");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string state = extra == 0 ? "noctalia:synced " : "noctalia:failed ";
    EXPECT_EQ(fontStates(r.out).substr(0, state.size()), state);
    auto after = contentOf(d.shellFile());
    ASSERT_TRUE(after.has_value());
    if (extra == 0) {
      EXPECT_EQ(after->size(), limit);
      EXPECT_TRUE(*after == synced_head + "font_scale = " + s + text.substr(head.size() + 15 - 1));
      auto read = lmtest::readToml(*after);
      if (read.available) {
        EXPECT_EQ(read.json, R"({"accessibility":{"ui_scale":)" + s + R"(},"bar":{"default":{"font_scale":)" + s +
                                 R"(}},"shell":{"font_family":"DejaVu Sans"}})");
      }
      EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out).substr(0, state.size()), "noctalia:synced ");
    } else {
      EXPECT_TRUE(*after == text);  // a MiB: compared without printing it
      EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out).substr(0, 17), "noctalia:drifted ");
    }
  }
}

TEST(FontsApply, AHangingGsettingsLeavesFontconfigItsTimeAndIsUnavailable) {
  FontDesktop d;
  ::unlink((d.bin + "/gsettings").c_str());
  d.link(kSource + "/tests/support/bin/hang", "gsettings");
  const auto begin = std::chrono::steady_clock::now();
  auto r = d.sb.config({"snapshot"});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(fontStates(r.out), "noctalia:drifted gtk3:drifted gtk4:drifted gsettings:unavailable qt5ct:drifted qt6ct:drifted");
  auto doc = lm::json::parse(r.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(lm::json::stringify(*doc->find("desktop_typography")->find("families")).find("\"DejaVu Serif\""),
            std::string::npos);
}

TEST(FontsApply, OnlyTheNoctaliaShellReceivesTheFont) {
  for (const char* shell : {"dms", "none"}) {
    SCOPED_TRACE(shell);
    FontDesktop d;
    auto r = d.run("apply", R"("sync_typography":true)", {"--shell", shell});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(contentOf(d.config("gtk-3.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Sans, 11\n");
    EXPECT_EQ(d.gsettingsFont(), "'DejaVu Sans, 11'\n");
    EXPECT_FALSE(lmtest::exists(d.shellFile()));
    EXPECT_FALSE(lmtest::exists(d.log));
  }
}

// What GTK takes for its font from a settings.ini, as GLib reads it ("refused",
// "absent", "=" and the text); nothing where GLib is missing.
std::optional<std::string> gtkFont(const std::string& path) {
  auto r = lmtest::glibKeyFile(path, "Settings", {"s:gtk-font-name"});
  if (!r) return std::nullopt;
  return r->empty() ? "<no answer>" : r->front();
}

TEST(FontsApply, AFaceWhoseStyleIsNotPangosLoadsInPangoAndIsSyncedWhereItsWeightSlantAndWidthSingleItOut) {
  FontDesktop d("styles.conf");
  const std::vector<std::string> fontconfig = {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + d.fonts_conf,
                                               "XDG_CACHE_HOME=" + (d.sb.root / "cache")};
  auto r = d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"DejaVu Serif"},)"
                          R"({"id":"desktop.font.style","value":"Display"},)"
                          R"({"id":"desktop.font.width","value":"semi-condensed"}])");
  ASSERT_EQ(r.status, 0) << r.out;
  // No other face of DejaVu Serif is semi-condensed and of that weight and slant.
  const std::string display = "noctalia:partial gtk3:synced gtk4:synced gsettings:synced qt5ct:partial qt6ct:synced";
  EXPECT_EQ(fontStates(r.out), display);
  EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Serif, Semi-Condensed 11\n");
  EXPECT_EQ(d.gsettingsFont(), "'DejaVu Serif, Semi-Condensed 11'\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), display);
  // GTK reads the description and Pango loads the face itself, which the family and
  // style as one text never named.
  bool judged = false;
  if (auto value = gtkFont(d.config("gtk-3.0/settings.ini"))) {
    ASSERT_EQ(*value, "=DejaVu Serif, Semi-Condensed 11");
    if (auto face = lmtest::pangoLoads(value->substr(1), fontconfig)) {
      judged = true;
      EXPECT_EQ(*face, "DejaVu Serif\tDisplay\n");
      EXPECT_FALSE(lmtest::pangoLoads("DejaVu Serif Display 11", fontconfig)->starts_with("DejaVu Serif\t"));
    }
  }

  // A family whose last word Pango knows stays the family.
  auto plain = d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"Gyre Condensed"},)"
                              R"({"id":"desktop.font.style","value":""},{"id":"desktop.font.width","value":"normal"}])");
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string synced = "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced";
  EXPECT_EQ(fontStates(plain.out), synced);
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), synced);
  if (auto value = gtkFont(d.config("gtk-3.0/settings.ini"))) {
    ASSERT_EQ(*value, "=Gyre Condensed, 11");
    if (auto face = lmtest::pangoLoads(value->substr(1), fontconfig)) EXPECT_EQ(*face, "Gyre Condensed\tRegular\n");
  }
  if (!judged) GTEST_SKIP() << "GLib or Pango is not installed: what GTK loads was not checked";
}

// fontconfig matches the family Pango asks for against every name a face has: a face
// of another family that bears the chosen one as a further name, and is as near in
// slant, weight and width, may be the one Pango loads, so the description names the
// chosen face only in part. The lists of families and faces still go by each face's
// first name.
TEST(FontsApply, AFaceOfAnotherFamilyBearingTheChosenOneAmongItsNamesLeavesTheDescriptionPartial) {
  FontDesktop d("family_names.conf");
  const std::vector<std::string> fontconfig = {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + d.fonts_conf,
                                               "XDG_CACHE_HOME=" + (d.sb.root / "cache")};
  const struct {
    const char* style;
    int weight;
    const char* gtk;
    const char* state;   // of gtk3, gtk4 and gsettings
    const char* loaded;  // the face Pango loads for the description
  } cases[] = {
      // Lumen Sans Display's Regular is as near as Lumen Sans's own, and fontconfig takes it.
      {"Regular", 400, "Lumen Sans, 11", "partial", "Lumen Sans Display\tRegular\n"},
      // Nothing else of Lumen Sans is as bold.
      {"Bold", 700, "Lumen Sans, Bold 11", "synced", "Lumen Sans\tBold\n"},
  };
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    auto r = d.run("apply", std::string(R"("changes":[{"id":"desktop.font.family","value":"Lumen Sans"},)") +
                                R"({"id":"desktop.font.style","value":")" + c.style + R"("},)" +
                                R"({"id":"desktop.font.weight","value":)" + std::to_string(c.weight) + "}]");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string states = std::string("noctalia:partial gtk3:") + c.state + " gtk4:" + c.state +
                               " gsettings:" + c.state + " qt5ct:synced qt6ct:synced";
    EXPECT_EQ(fontStates(r.out), states);
    auto snapshot = d.sb.config({"snapshot"});
    EXPECT_EQ(fontStates(snapshot.out), states);
    EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=" + std::string(c.gtk) + "\n");
    EXPECT_EQ(d.gsettingsFont(), "'" + std::string(c.gtk) + "'\n");

    auto doc = lm::json::parse(snapshot.out);
    ASSERT_TRUE(doc.has_value()) << snapshot.out;
    const auto* typography = doc->find("desktop_typography");
    std::string families, faces;
    for (const auto& name : typography->find("families")->items) {
      if (name.text.starts_with("Lumen")) families += name.text + "\n";
    }
    for (const auto& face : typography->find("faces")->items) {
      const std::string& family = face.find("family")->text;
      if (family.starts_with("Lumen")) faces += family + "|" + face.find("style")->text + "\n";
    }
    EXPECT_EQ(families, "Lumen Sans\nLumen Sans Display\n");
    EXPECT_EQ(faces, "Lumen Sans|Bold\nLumen Sans|Regular\nLumen Sans Display|Regular\n");

    if (auto value = gtkFont(d.config("gtk-3.0/settings.ini"))) {
      ASSERT_EQ(*value, "=" + std::string(c.gtk));
      if (auto loaded = lmtest::pangoLoads(value->substr(1), fontconfig)) {
        judged = true;
        EXPECT_EQ(*loaded, c.loaded);
      }
    }
  }
  if (!judged) GTEST_SKIP() << "GLib or Pango is not installed: what GTK loads was not checked";
}

// fontconfig's rule, applied as it scans the fonts, that edits the face of a family and
// style; and one edit of it.
std::string scanRule(const std::string& family, const std::string& style, const std::string& edits) {
  return "  <match target=\"scan\">\n    <test name=\"family\"><string>" + family +
         "</string></test>\n    <test name=\"style\"><string>" + style + "</string></test>\n" + edits +
         "  </match>\n";
}
std::string scanEdit(const std::string& name, const std::string& value, const std::string& mode = "assign",
                     const std::string& type = "string") {
  return "    <edit name=\"" + name + "\" mode=\"" + mode + "\" binding=\"same\"><" + type + ">" + value + "</" +
         type + "></edit>\n";
}

// DejaVu Sans's Book as the Regular of another family that bears `further` as its
// second name.
std::string sansAs(const std::string& family, const std::string& further) {
  return scanRule("DejaVu Sans", "Book",
                  scanEdit("family", family) + scanEdit("family", further, "append_last") +
                      scanEdit("style", "Regular"));
}

// A fontconfig configuration of its own under dir: a font directory of links to the
// DejaVu files, named so that fontconfig, which reads a directory's files in the
// order of their names, finds them in the order given or in the reverse one; DejaVu
// Serif's Book and Bold re-declared as the faces Regular and Bold of `family`, then
// the further rules.
struct LinkedFonts {
  std::string conf;
  std::map<std::string, std::string> links;  // DejaVu file name: its link
};
LinkedFonts linkedFonts(const std::string& dir, const std::string& family, const std::vector<std::string>& files,
                        bool reversed, const std::string& rules) {
  LinkedFonts out;
  lmtest::makeDirs(dir + "/fonts");
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t place = reversed ? files.size() - 1 - i : i;
    const std::string link = dir + "/fonts/" + std::to_string(place) + "-" + files[i];
    EXPECT_EQ(::symlink(("/usr/share/fonts/truetype/dejavu/" + files[i]).c_str(), link.c_str()), 0) << link;
    out.links[files[i]] = link;
  }
  out.conf = dir + "/fonts.conf";
  lmtest::writeFile(out.conf,
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
                    "  <dir>" + dir + "/fonts</dir>\n  <cachedir>" + dir + "/cache</cachedir>\n" +
                        scanRule("DejaVu Serif", "Book", scanEdit("family", family) + scanEdit("style", "Regular")) +
                        scanRule("DejaVu Serif", "Bold", scanEdit("family", family)) + rules + "</fontconfig>\n");
  return out;
}

// fontconfig matches the family Pango asks for against every name of every face, as
// it compares names (letter case beyond ASCII and blanks aside), whatever the listing
// makes of the face, and breaks a tie by the order it found the fonts in: the chosen
// face is synced on GTK and GSettings exactly where Pango loads it, in either order.
// The Regular has a face of another family as near as itself; nothing else is as bold
// as the Bold.
TEST(FontsApply, ADescriptionIsSyncedExactlyWherePangoLoadsTheChosenFaceForIt) {
  const std::string serif = "DejaVuSerif.ttf", bold = "DejaVuSerif-Bold.ttf", sans = "DejaVuSans.ttf";
  const struct {
    const char* label;
    std::string family;
    std::vector<std::string> files;  // in the order listed forward
    std::string rules;
  } cases[] = {
      {"a name the listing refuses", "Lumen Sans", {serif, bold, sans}, sansAs("Lumen, Sans Display", "Lumen Sans")},
      {"a face listed twice, the first without the name",
       "Lumen Sans",
       {serif, bold, "DejaVuSans-Bold.ttf", sans},
       sansAs("Lumen Sans Display", "Lumen Sans") +
           scanRule("DejaVu Sans", "Bold",
                    scanEdit("family", "Lumen Sans Display") + scanEdit("style", "Regular") +
                        scanEdit("weight", "80", "assign", "int"))},
      {"letter case beyond ASCII", "\xc3\x96k\xc3\xb6 Sans", {serif, bold, sans},
       sansAs("\xc3\x96k\xc3\xb6 Display", "\xc3\x96K\xc3\x96 SANS")},
      {"blanks", "Lumen Sans", {serif, bold, sans}, sansAs("Lumen Sans Display", "LumenSans")},
  };
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::set<std::string> regular_loads;  // "own" or "another", over both orders
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(reversed ? "reversed" : "forward");
      FontDesktop d;
      const LinkedFonts fonts = linkedFonts(d.sb.root / "fontconfig", c.family, c.files, reversed, c.rules);
      d.useFonts(fonts.conf);
      // fc-match, logging the pattern it is given.
      ASSERT_EQ(::unlink((d.bin + "/fc-match").c_str()), 0);
      lmtest::writeFile(d.bin + "/fc-match",
                        "#!/bin/sh\nprintf 'fc-match %s\\n' \"$3\" >> \"$FAKE_TOOL_LOG\"\nexec /usr/bin/fc-match \"$@\"\n", 0755);
      const std::vector<std::string> fontconfig = {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + fonts.conf};
      for (const auto& [style, weight, file] :
           {std::tuple("Regular", 400, serif), std::tuple("Bold", 700, bold)}) {
        SCOPED_TRACE(style);
        auto r = d.run("apply", R"("changes":[{"id":"desktop.font.family","value":")" + c.family + R"("},)" +
                                    R"({"id":"desktop.font.style","value":")" + style + R"("},)" +
                                    R"({"id":"desktop.font.weight","value":)" + std::to_string(weight) + "}]");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string gtk = c.family + ", " + (weight == 700 ? "Bold 11" : "11");
        EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=" + gtk + "\n");
        const std::string applied = fontStates(r.out);
        EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), applied);
        // Once for the apply and once for the snapshot, with what Pango asks for.
        const std::string asked = "fc-match " + c.family + ":weight=" + (weight == 700 ? "200" : "80") +
                                  ":slant=0:width=100:size=11:pixelsize=14.666666666666666:dpi=96:variable=dontcare\n";
        const std::string log = contentOf(d.log).value_or("");
        std::string matched;
        for (size_t pos = 0; pos < log.size();) {
          const size_t end = std::min(log.find('\n', pos), log.size() - 1) + 1;
          if (log.compare(pos, 9, "fc-match ") == 0) matched += log.substr(pos, end - pos);
          pos = end;
        }
        EXPECT_EQ(matched, asked + asked);
        lmtest::writeFile(d.log, "");
        auto loaded = lmtest::pangoLoadsFile(gtk, fontconfig);
        if (!loaded) continue;
        judged = true;
        const bool own = *loaded == "0\t" + fonts.links.at(file) + "\n";
        const std::string state = own ? "synced" : "partial";
        EXPECT_EQ(applied, "noctalia:partial gtk3:" + state + " gtk4:" + state + " gsettings:" + state +
                               " qt5ct:synced qt6ct:synced")
            << *loaded;
        if (weight == 700) {
          EXPECT_TRUE(own) << *loaded;
        } else {
          regular_loads.insert(own ? "own" : "another");
        }
      }
    }
    // The order decides between two faces as near: one order or the other gives Pango
    // the face of the other family.
    if (judged) {
      EXPECT_EQ(regular_loads, (std::set<std::string>{"another", "own"}));
    }
  }
  if (!judged) GTEST_SKIP() << "Pango is not installed: what GTK loads was not checked";
}

// A configuration's rule may test the pixel size and dpi Pango renders at (a bolder
// face for small text): fontconfig is asked with them, so the Regular that Pango never
// gets at that size is not called synced.
TEST(FontsApply, ARuleOnThePixelSizePangoRendersAtDecidesAsForPango) {
  const std::string serif = "DejaVuSerif.ttf", bold = "DejaVuSerif-Bold.ttf";
  const std::string small_is_bold =
      "  <match target=\"pattern\">\n    <test name=\"family\"><string>Lumen Sans</string></test>\n"
      "    <test name=\"pixelsize\" compare=\"less_eq\"><double>16</double></test>\n"
      "    <edit name=\"weight\" mode=\"assign\"><const>bold</const></edit>\n  </match>\n";
  FontDesktop d;
  const LinkedFonts fonts = linkedFonts(d.sb.root / "fontconfig", "Lumen Sans", {serif, bold}, false, small_is_bold);
  d.useFonts(fonts.conf);
  auto r = d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"Lumen Sans"},)"
                          R"({"id":"desktop.font.style","value":"Regular"},{"id":"desktop.font.weight","value":400}])");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fontStates(r.out), "noctalia:partial gtk3:partial gtk4:partial gsettings:partial qt5ct:synced qt6ct:synced");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), fontStates(r.out));
  auto loaded = lmtest::pangoLoadsFile("Lumen Sans, 11", {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + fonts.conf});
  if (!loaded) GTEST_SKIP() << "Pango is not installed: what GTK loads was not checked";
  EXPECT_EQ(*loaded, "0\t" + fonts.links.at(bold) + "\n");
}

TEST(FontsApply, AGtkFileGLibRefusesIsDriftedAndASyncLeavesOneGLibLoadsWithTheUsersLines) {
  const std::vector<std::string> refused = {
      "[Settings]\n; my note\ngtk-font-name=DejaVu Sans, 11\n",
      "[Settings]\nold stuff\ngtk-font-name=DejaVu Sans, 11\n",
      "gtk-theme-name=Mine\n[Settings]\ngtk-font-name=DejaVu Sans, 11\n",
      "[Settings\ngtk-font-name=DejaVu Sans, 11\n",
      "[Settings]\ngtk-font-name=DejaVu Sans, 11\r",
  };
  FontDesktop d;
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  const std::string synced = "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced";
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    lmtest::writeFile(d.config("gtk-3.0/settings.ini"), text);
    if (auto value = gtkFont(d.config("gtk-3.0/settings.ini"))) EXPECT_NE(*value, "=DejaVu Sans, 11");
    EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
              "noctalia:synced gtk3:drifted gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
    auto r = d.run("apply", R"("sync_typography":true)");
    EXPECT_EQ(fontStates(r.out), synced);
    const std::string after = *contentOf(d.config("gtk-3.0/settings.ini"));
    for (const char* line : {"; my note", "old stuff", "gtk-theme-name=Mine", "[Settings\n"}) {
      if (text.find(line) != std::string::npos) EXPECT_NE(after.find(line), std::string::npos) << after;
    }
    if (auto value = gtkFont(d.config("gtk-3.0/settings.ini"))) EXPECT_EQ(*value, "=DejaVu Sans, 11") << after;
    EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), synced);
  }
}

TEST(FontsApply, AFontAsEarlierVersionsWroteItIsSyncedWhenPangoReadsItAlike) {
  FontDesktop d("styles.conf");
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  ASSERT_EQ(d.gsettings({"set", "org.gnome.desktop.interface", "font-name", "DejaVu Sans 11"}), "");
  lmtest::writeFile(d.config("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=DejaVu Sans 11\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
            "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
  // With a style, exactly as the previous version wrote DejaVu Sans Bold 15.
  ASSERT_EQ(d.run("apply", R"("changes":[{"id":"desktop.font.style","value":"Bold"},)"
                           R"({"id":"desktop.font.weight","value":700},{"id":"desktop.font.size_pt","value":15}])")
                .status,
            0);
  EXPECT_EQ(contentOf(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=DejaVu Sans, Bold 15\n");
  ASSERT_EQ(d.gsettings({"set", "org.gnome.desktop.interface", "font-name", "DejaVu Sans Bold 15"}), "");
  for (const char* gtk : {"gtk-3.0/settings.ini", "gtk-4.0/settings.ini"}) {
    lmtest::writeFile(d.config(gtk), "[Settings]\ngtk-font-name=DejaVu Sans Bold 15\n");
  }
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
            "noctalia:partial gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
  if (auto old = lmtest::pangoReads("DejaVu Sans Bold 15")) EXPECT_EQ(*old, *lmtest::pangoReads("DejaVu Sans, Bold 15"));
  // Pango reads "DejaVu Sans Bold Oblique 15" as another face: out of step.
  lmtest::writeFile(d.config("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=DejaVu Sans Bold Oblique 15\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
            "noctalia:partial gtk3:drifted gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
  ASSERT_EQ(d.run("apply", R"("changes":[{"id":"desktop.font.style","value":""},)"
                           R"({"id":"desktop.font.weight","value":400},{"id":"desktop.font.size_pt","value":11}])")
                .status,
            0);
  // Pango reads "Gyre Condensed 11" as the family Gyre, condensed.
  lmtest::writeFile(d.sb.file("appearance"), "[desktop.font]\nfamily = \"Gyre Condensed\"\nsize_pt = 11\n");
  ASSERT_EQ(d.run("apply", R"("sync_typography":true)").status, 0);
  ASSERT_EQ(d.gsettings({"set", "org.gnome.desktop.interface", "font-name", "Gyre Condensed 11"}), "");
  lmtest::writeFile(d.config("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=Gyre Condensed 11\n");
  EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out),
            "noctalia:synced gtk3:drifted gtk4:synced gsettings:drifted qt5ct:synced qt6ct:synced");
}

// A face whose weight lies between fontconfig's usual steps, or is one Pango names
// otherwise than the nearest CSS weight, reaches GTK as Pango's word for its own
// weight (or its number), and Pango loads that very face; of two faces at one weight,
// which the description cannot tell apart, only the one fontconfig gives Pango is
// synced.
TEST(FontsApply, AFaceReachesGtkAsPangosWordForItsOwnWeightAndPangoLoadsIt) {
  struct Case {
    const char* style;
    int css_weight;   // what the snapshot lists for the face, as before
    const char* gtk;  // the font string GTK and GSettings receive
    const char* state;
  };
  const std::vector<Case> cases = {
      {"SemiLight", 400, "DejaVu Sans, Semi-Light 11", "synced"},
      {"Book", 400, "DejaVu Sans, Book 11", "synced"},
      {"Regular", 400, "DejaVu Sans, 11", "synced"},
      {"Medium", 400, "DejaVu Sans, weight=450 11", "synced"},
      {"Black", 900, "DejaVu Sans, Heavy 11", "synced"},
      {"ExtraBlack", 900, "DejaVu Sans, Ultra-Heavy 11", "synced"},
      {"Heavy", 700, "DejaVu Sans, Bold 11", "partial"},
      {"Bold", 700, "DejaVu Sans, Bold 11", "synced"},
  };
  FontDesktop d("weights.conf");
  const std::vector<std::string> fontconfig = {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + d.fonts_conf,
                                               "XDG_CACHE_HOME=" + (d.sb.root / "cache")};
  bool judged = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    auto r = d.run("apply", std::string(R"("changes":[{"id":"desktop.font.style","value":")") + c.style +
                                R"("},{"id":"desktop.font.weight","value":)" + std::to_string(c.css_weight) + "}]");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string states = std::string("noctalia:partial gtk3:") + c.state + " gtk4:" + c.state +
                               " gsettings:" + c.state + " qt5ct:synced qt6ct:synced";
    EXPECT_EQ(fontStates(r.out), states);
    EXPECT_EQ(fontStates(d.sb.config({"snapshot"}).out), states);
    const std::string face = std::string("{\"family\":\"DejaVu Sans\",\"style\":\"") + c.style +
                             "\",\"weight\":" + std::to_string(c.css_weight) + ",";
    EXPECT_NE(r.out.find(face), std::string::npos) << r.out;
    EXPECT_EQ(d.gsettingsFont(), "'" + std::string(c.gtk) + "'\n");
    for (const char* gtk : {"gtk-3.0/settings.ini", "gtk-4.0/settings.ini"}) {
      auto value = gtkFont(d.config(gtk));
      if (!value) continue;
      EXPECT_EQ(*value, "=" + std::string(c.gtk));
      auto loaded = lmtest::pangoLoads(value->substr(1), fontconfig);
      if (!loaded) continue;
      judged = true;
      EXPECT_EQ(*loaded == "DejaVu Sans\t" + std::string(c.style) + "\n", std::string(c.state) == "synced") << *loaded;
    }
  }
  if (!judged) GTEST_SKIP() << "GLib or Pango is not installed: what GTK loads was not checked";
}

// GTK's settings kept in a dotfiles folder and linked into place, as a link farm does
// it: gtk-3.0's by one relative link to a file, gtk-4.0's by a chain of two links to a
// file not made yet. The sync writes the files the links lead to; the links stay.
struct LinkedGtk {
  FontDesktop d;
  std::string gtk3 = d.sb.root / "dots/gtk-3.0/settings.ini";
  std::string gtk4 = d.sb.root / "dots/store/gtk-4.0/settings.ini";
  const std::string gtk3_old = "[Settings]\ngtk-theme-name=Adwaita-dark\ngtk-font-name=Cantarell 11\n";

  LinkedGtk() {
    lmtest::makeDirs(d.sb.root / "dots/gtk-3.0");
    lmtest::makeDirs(d.sb.root / "dots/store/gtk-4.0");
    lmtest::makeDirs(d.sb.root / "dots/current");
    lmtest::makeDirs(d.config("gtk-3.0"));
    lmtest::makeDirs(d.config("gtk-4.0"));
    lmtest::writeFile(gtk3, gtk3_old, 0600);
    EXPECT_EQ(::symlink("../../dots/gtk-3.0/settings.ini", d.config("gtk-3.0/settings.ini").c_str()), 0);
    EXPECT_EQ(::symlink("../store/gtk-4.0/settings.ini", (d.sb.root / "dots/current/gtk-4.0").c_str()), 0);
    EXPECT_EQ(::symlink("../../dots/current/gtk-4.0", d.config("gtk-4.0/settings.ini").c_str()), 0);
  }
  static std::string says(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
  }
  // "" while every link is the link it was.
  std::string changedLinks() const {
    std::string out;
    for (const auto& [at, text] : {std::pair{d.config("gtk-3.0/settings.ini"), "../../dots/gtk-3.0/settings.ini"},
                                   {d.sb.root / "dots/current/gtk-4.0", "../store/gtk-4.0/settings.ini"},
                                   {d.config("gtk-4.0/settings.ini"), "../../dots/current/gtk-4.0"}}) {
      if (says(at) != text) out += at + " now " + says(at) + "; ";
    }
    return out;
  }
};

TEST(FontsApply, AFontSyncWritesGtkSettingsThroughTheirLinks) {
  LinkedGtk g;
  auto r = g.d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"DejaVu Serif"}])");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  const std::string synced = "noctalia:synced gtk3:synced gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced";
  EXPECT_EQ(fontStates(r.out), synced);
  EXPECT_EQ(g.changedLinks(), "");
  EXPECT_EQ(contentOf(g.gtk3), "[Settings]\ngtk-theme-name=Adwaita-dark\ngtk-font-name=DejaVu Serif, 11\n");
  EXPECT_EQ(contentOf(g.gtk4), "[Settings]\ngtk-font-name=DejaVu Serif, 11\n");
  struct stat st;
  ASSERT_EQ(::stat(g.gtk3.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What GTK reads through the links, and what the inspection finds there.
  for (const char* gtk : {"gtk-3.0/settings.ini", "gtk-4.0/settings.ini"}) {
    if (auto value = gtkFont(g.d.config(gtk))) {
      EXPECT_EQ(*value, "=DejaVu Serif, 11") << gtk;
    }
  }
  EXPECT_EQ(fontStates(g.d.sb.config({"snapshot"}).out), synced);
}

// A GTK file in a read-only place fails its own target only; the link stays and the
// font is still saved and synced everywhere else.
TEST(FontsApply, AGtkSettingsLinkIntoAReadOnlyPlaceFailsItsTargetOnly) {
  LinkedGtk g;
  const std::string store = g.d.sb.root / "dots/gtk-3.0";
  lmtest::inPrivateMounts("", [&] {
    if (::mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, store.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);  // no read-only mount here: skipped as a missing namespace is
    }
    auto r = g.d.run("apply", R"("changes":[{"id":"desktop.font.family","value":"DejaVu Serif"}])");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(fontStates(r.out),
              "noctalia:synced gtk3:failed gtk4:synced gsettings:synced qt5ct:synced qt6ct:synced");
    EXPECT_EQ(g.changedLinks(), "");
    EXPECT_EQ(contentOf(g.gtk3), g.gtk3_old);
    EXPECT_EQ(contentOf(g.gtk4), "[Settings]\ngtk-font-name=DejaVu Serif, 11\n");
    EXPECT_EQ(contentOf(g.d.sb.file("appearance")),
              "# my look\n[desktop.font]\nfamily = \"DejaVu Serif\"  # everyday\nsize_pt = 11\n");
    EXPECT_EQ(lmtest::listDir(store), std::vector<std::string>{"settings.ini"});
  });
}

}  // namespace
