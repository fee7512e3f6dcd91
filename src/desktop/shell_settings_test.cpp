// The shell's settings.toml after a font sync, judged by a TOML reader that is not the
// one the code uses (Python's tomllib, where the machine has it): every way TOML lets a
// file hold the three values is edited where the value is, or the file is refused and
// left as it was; it is never made unreadable.
#include "desktop/shell_settings.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.h"
#include "support/timing.h"
#include "support/toml_reader.h"

namespace toolkit_sync {
namespace {

const std::string kFamily = "\"Noto Sans\"";
const std::string kScale = "0.9166666666666666";

std::optional<std::string> synced(const std::string& text) { return shellSettingsWithFont(text, kFamily, kScale); }

// tomllib refuses a byte-order mark that the TOML test suite (and toml++) take as the
// start of a file; the reading here skips it as they do.
std::string withoutBom(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// The text reads as exactly the data of the plain text.
void expectReadsAs(const std::string& text, const std::string& plain) {
  auto got = lmtest::readToml(withoutBom(text));
  if (!got.available) return;  // no tomllib here: the exact texts still stand
  auto want = lmtest::readToml(plain);
  ASSERT_TRUE(want.ok) << want.error;
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.json, want.json);
}

TEST(ShellSettings, EveryTomlFormIsEditedWhereItsValueIs) {
  const std::string s = kScale;
  const struct {
    const char* label;
    std::string text;
    std::string after;
    std::string reads_as;
  } cases[] = {
      {"plain tables, a missing one appended as always",
       "# shell\n[shell]\nfont_family = \"Old\"  # mine\nanimations = true\n\n[accessibility]\nui_scale = 2\n",
       "# shell\n[shell]\nfont_family = \"Noto Sans\"  # mine\nanimations = true\n\n[accessibility]\nui_scale = " + s +
           "\n\n[bar.default]\nfont_scale = " + s + "\n",
       "shell = {font_family = \"Noto Sans\", animations = true}\naccessibility = {ui_scale = " + s +
           "}\nbar.default.font_scale = " + s + "\n"},
      {"no file yet", "",
       "[shell]\nfont_family = \"Noto Sans\"\n\n[accessibility]\nui_scale = " + s + "\n\n[bar.default]\nfont_scale = " + s +
           "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"dotted keys",
       "shell.font_family = \"Old\" # the font\nshell.animations = true\naccessibility.ui_scale = 2\n"
       "bar.default.font_scale = 2\nbar.position = \"top\"\n",
       "shell.font_family = \"Noto Sans\" # the font\nshell.animations = true\naccessibility.ui_scale = " + s +
           "\nbar.default.font_scale = " + s + "\nbar.position = \"top\"\n",
       "[shell]\nfont_family = \"Noto Sans\"\nanimations = true\n[accessibility]\nui_scale = " + s +
           "\n[bar]\nposition = \"top\"\ndefault = {font_scale = " + s + "}\n"},
      {"dotted keys with line ends of CR LF",
       "shell.font_family = 'Old'\r\naccessibility.ui_scale = 2\r\nbar.default.font_scale = 2.0\r\n",
       "shell.font_family = \"Noto Sans\"\r\naccessibility.ui_scale = " + s + "\r\nbar.default.font_scale = " + s + "\r\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"dotted keys without the font keys",
       "shell.animations = true\n[bar]\n  default.size = 3\n",
       "shell.font_family = \"Noto Sans\"\nshell.animations = true\n[bar]\ndefault.font_scale = " + s +
           "\n  default.size = 3\n[accessibility]\nui_scale = " + s + "\n",
       "shell = {font_family = \"Noto Sans\", animations = true}\naccessibility.ui_scale = " + s +
           "\nbar.default = {font_scale = " + s + ", size = 3}\n"},
      {"inline tables",
       "shell = { font_family = \"Old\", animations = true }\naccessibility = {ui_scale=2}\n"
       "bar = { default = { font_scale = 2 }, position = \"top\" }\n",
       "shell = { font_family = \"Noto Sans\", animations = true }\naccessibility = {ui_scale=" + s +
           "}\nbar = { default = { font_scale = " + s + " }, position = \"top\" }\n",
       "shell = {font_family = \"Noto Sans\", animations = true}\naccessibility.ui_scale = " + s +
           "\nbar = {default.font_scale = " + s + ", position = \"top\"}\n"},
      {"inline tables without the font keys",
       "shell = { animations = true }\naccessibility = {}\nbar = { position = \"top\" }\n",
       "shell = { animations = true, font_family = \"Noto Sans\" }\naccessibility = { ui_scale = " + s +
           " }\nbar = { position = \"top\", default.font_scale = " + s + " }\n",
       "shell = {font_family = \"Noto Sans\", animations = true}\naccessibility.ui_scale = " + s +
           "\nbar = {default.font_scale = " + s + ", position = \"top\"}\n"},
      {"letters beyond ASCII and a tab before the value",
       "shell = { \"größe\" = \"ü\", font_family =\t\"Old\" }\naccessibility.ui_scale = 2\nbar.default.font_scale = 2\n",
       "shell = { \"größe\" = \"ü\", font_family =\t\"Noto Sans\" }\naccessibility.ui_scale = " + s +
           "\nbar.default.font_scale = " + s + "\n",
       "shell = {\"größe\" = \"ü\", font_family = \"Noto Sans\"}\naccessibility.ui_scale = " + s +
           "\nbar.default.font_scale = " + s + "\n"},
      {"a quoted table name",
       "[shell]\nfont_family = \"Old\"\n[accessibility]\nui_scale = 2\n[bar.\"default\"]\nfont_scale = 2 # keep\n",
       "[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = " + s + "\n[bar.\"default\"]\nfont_scale = " + s +
           " # keep\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"a quoted table name without the key", "[bar . 'default' ] # the bar\nsize = 3",
       "[bar . 'default' ] # the bar\nfont_scale = " + s +
           "\nsize = 3\n\n[shell]\nfont_family = \"Noto Sans\"\n\n[accessibility]\nui_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default = {font_scale = " + s +
           ", size = 3}\n"},
      {"a string over several lines, replaced whole", "[shell]\nfont_family = \"\"\"\n# Old\"\"\" # keep\n",
       "[shell]\nfont_family = \"Noto Sans\" # keep\n\n[accessibility]\nui_scale = " + s +
           "\n\n[bar.default]\nfont_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"a byte-order mark", "\xEF\xBB\xBF[shell]\nfont_family = \"Old\"\n",
       "\xEF\xBB\xBF[shell]\nfont_family = \"Noto Sans\"\n\n[accessibility]\nui_scale = " + s +
           "\n\n[bar.default]\nfont_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      // A string ends where TOML ends it, whatever quotes and "#" it holds, and the
      // comment after it stays.
      {"triple-quoted values on one line",
       "[shell]\nfont_family = \"\"\"O\"ld\"\"\" # keep me\n[accessibility]\nui_scale = '''1'#'2''' # scale\n"
       "[bar.default]\nfont_scale = \"\"\"a\"#\"b\"\"\" # c\n",
       "[shell]\nfont_family = \"Noto Sans\" # keep me\n[accessibility]\nui_scale = " + s + " # scale\n"
       "[bar.default]\nfont_scale = " + s + " # c\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"quotes closing a triple-quoted value, escapes and a literal string",
       "shell.font_family = \"\"\"x\\\"\"\"#\"\"\"\"\" #1\naccessibility.ui_scale = '''a''''' #2\n"
       "bar = { default = { font_scale = \"a\\\"#\" } } #3\n",
       "shell.font_family = \"Noto Sans\" #1\naccessibility.ui_scale = " + s + " #2\n"
       "bar = { default = { font_scale = " + s + " } } #3\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      {"a multi-line string elsewhere holding what looks like the keys",
       "[shell]\nnote = \"\"\"\nfont_family = \"x\" # not a comment\n[bar.default]\n\"\"\"\nfont_family = 'Old' # mine\n",
       "[shell]\nnote = \"\"\"\nfont_family = \"x\" # not a comment\n[bar.default]\n\"\"\"\nfont_family = \"Noto Sans\" # mine\n"
       "[accessibility]\nui_scale = " + s + "\n[bar.default]\nfont_scale = " + s + "\n",
       "shell = {note = \"font_family = \\\"x\\\" # not a comment\\n[bar.default]\\n\", font_family = \"Noto Sans\"}\n"
       "accessibility.ui_scale = " + s + "\nbar.default.font_scale = " + s + "\n"},
      // A table's own header defines it wherever it stands, also after the header of a
      // table below it, and under a name quoted or spaced otherwise.
      {"headers of tables below first", "[shell.widgets]\n[shell]\n[bar.\"default\"]\n",
       "[shell.widgets]\n[shell]\nfont_family = \"Noto Sans\"\n[bar.\"default\"]\nfont_scale = " + s +
           "\n[accessibility]\nui_scale = " + s + "\n",
       "shell = {font_family = \"Noto Sans\", widgets = {}}\naccessibility.ui_scale = " + s +
           "\nbar.default.font_scale = " + s + "\n"},
      {"a quoted table's own header after its sub-table's, with a comment",
       "[bar.default.widgets]\nclock = true\n[bar . \"default\"] # own\nsize = 2\n[accessibility.more]\n[ accessibility ]\n",
       "[bar.default.widgets]\nclock = true\n[bar . \"default\"] # own\nfont_scale = " + s +
           "\nsize = 2\n[accessibility.more]\n[ accessibility ]\nui_scale = " + s +
           "\n[shell]\nfont_family = \"Noto Sans\"\n",
       "shell.font_family = \"Noto Sans\"\naccessibility = {ui_scale = " + s + ", more = {}}\n"
       "bar.default = {font_scale = " + s + ", size = 2, widgets = {clock = true}}\n"},
      // A table that a dotted key added to once a header below it had made it is given
      // no header of its own: TOML defines a table once.
      {"a table made by a header below it, then added to by a dotted key",
       "[[bar.default.items]]\nn = 1\n[bar]\ndefault.widgets.clock = true\n",
       "[[bar.default.items]]\nn = 1\n[bar]\ndefault.font_scale = " + s +
           "\ndefault.widgets.clock = true\n[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default = {font_scale = " + s +
           ", items = [{n = 1}], widgets = {clock = true}}\n"},
      {"a table made by a header two below it, then added to by a dotted key",
       "[bar.default.widgets.clock]\n[bar]\ndefault.widgets.size = 2\n",
       "[bar.default.widgets.clock]\n[bar]\ndefault.font_scale = " + s +
           "\ndefault.widgets.size = 2\n[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default = {font_scale = " + s +
           ", widgets = {clock = {}, size = 2}}\n"},
      {"a table so far defined only by the header of a table below it", "[bar.default.widgets]\nclock = true\n",
       "[bar.default.widgets]\nclock = true\n\n[shell]\nfont_family = \"Noto Sans\"\n\n[accessibility]\nui_scale = " + s +
           "\n\n[bar.default]\nfont_scale = " + s + "\n",
       "shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = " + s + "\nbar.default = {font_scale = " + s +
           ", widgets = {clock = true}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto after = synced(c.text);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, c.after);
    expectReadsAs(*after, c.reads_as);
    EXPECT_TRUE(shellSettingsHoldFont(*after, kFamily, kScale));
    // Synced once more, the file stays as it is.
    EXPECT_EQ(synced(*after), after);
  }
}

TEST(ShellSettings, AFileThatCannotBeEditedInPlaceIsRefused) {
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"a key given twice", "[shell]\nfont_family = \"A\"\nfont_family = \"B\"\n"},
      {"a table given twice", "[shell]\nanimations = true\n[shell]\nfont_family = \"A\"\n"},
      {"a table that dotted keys defined, given again", "shell.font_family = \"Old\"\n[shell]\nfont_family = \"New\"\n"},
      {"a header without a name", "[.]\n"},
      {"bytes that are not UTF-8", "[shell]\nfont_family = \"\xff\"\n"},
      {"an array over several lines", "[accessibility]\nui_scale = [\n  1,\n]\n"},
      {"a table where the value goes", "[shell.font_family]\nname = \"Old\"\n"},
      {"a dotted table where the value goes", "shell.font_family.name = \"Old\"\n"},
      {"a value where a table goes", "shell = \"Old\"\n"},
      {"an array of tables where a table goes", "[[bar]]\nposition = \"top\"\n"},
      // toml++ reads these; TOML, and stricter readers, do not: a table defined twice.
      {"a header for a table a dotted key added to, made first by a header below it",
       "[[bar.default.items]]\n[bar]\ndefault.widgets.clock = true\n[bar.default]\nfont_scale = 2\n"},
      {"a header for a table a dotted key added to below it, made first by a header two below it",
       "[bar.default.widgets.clock]\n[bar]\ndefault.widgets.size = 2\n[bar.default]\nfont_scale = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(synced(c.text), std::nullopt);
  }
  // Tables nested far deeper than a settings file would: refused as unreadable, at
  // once, whatever the nesting is written with.
  std::string deep_header = "[a", deep_key = "a", deep_inline = "a = ";
  for (int i = 0; i < 300000; ++i) {
    deep_header += ".a";
    deep_key += ".a";
  }
  for (int i = 0; i < 200; ++i) deep_inline += "{b.c = ";
  deep_inline += "1" + std::string(200, '}');
  for (const std::string& deep : {deep_header + "]\nx = 1\n", deep_key + " = 1\n", deep_inline + "\n"}) {
    EXPECT_EQ(synced(deep), std::nullopt);
    EXPECT_FALSE(shellSettingsHoldFont(deep, kFamily, kScale));
  }
  // Up to that depth a file is a file like any other.
  std::string nested = "[a";
  for (int i = 0; i < 40; ++i) nested += ".a";
  EXPECT_TRUE(synced(nested + "]\nx = 1\n").has_value());
  // A family TOML cannot hold as written (DEL is a control character to it) is not
  // written into any file.
  EXPECT_EQ(shellSettingsWithFont("", "\"A\x7f\"", kScale), std::nullopt);
}

// Where each table and key stands is looked up once per line, however many a line holds
// and however far in they start.
TEST(ShellSettings, AFileOfLongLinesIsSyncedInTimeLinearInItsSize) {
  std::string text = "[shell]\n" + std::string(400000, ' ') + "items = [";
  for (int i = 0; i < 150000; ++i) text += "{},";
  text += "]\n" + std::string(100000, ' ') + "bar";
  for (int i = 0; i < 90; ++i) text += ".a";
  text += " = 1\n";
  ASSERT_LT(text.size(), size_t{1} << 20);
  const auto start = std::chrono::steady_clock::now();
  auto after = synced(text);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(shellSettingsHoldFont(*after, kFamily, kScale));
  EXPECT_LT(ms, lmtest::timeBudgetMs(3000.0));
}

TEST(ShellSettings, ValuesAreComparedAsTomlReadsThem) {
  const std::string tail = "[accessibility]\nui_scale = 0.91666\n[bar.default]\nfont_scale = 0.9167\n";
  const struct {
    std::string text;
    bool holds;
  } cases[] = {
      {"[shell]\nfont_family = \"Noto Sans\"\n" + tail, true},
      {"[shell]\nfont_family = 'Noto Sans'\n" + tail, true},
      {"[shell]\nfont_family = \"Noto\\u0020Sans\"\n" + tail, true},
      {"shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = 0.9166666666666666\nbar = {default={font_scale=0.91666}}\n",
       true},
      {"\xEF\xBB\xBF[shell]\nfont_family = \"Noto Sans\"\n" + tail, true},
      {"[shell]\nfont_family = \"Noto Sans \"\n" + tail, false},
      {"[shell]\nfont_family = [\"Noto Sans\"]\n" + tail, false},
      {"[shell]\nfont_family = \"Noto Sans\"\nfont_family = \"Noto Sans\"\n" + tail, false},
      {"[shell]\nfont_family = \"Noto Sans\"\n" + tail + "[shell]\n", false},
      {"[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = \"0.9166666666666666\"\n"
       "[bar.default]\nfont_scale = 0.9166666666666666\n",
       false},
      {"[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = 0.9\n[bar.default]\nfont_scale = 0.9167\n",
       false},
      {"[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = nan\n[bar.default]\nfont_scale = 0.9167\n",
       false},
      {"[shell]\nfont_family = \"Noto Sans\"\n[accessibility]\nui_scale = 0.9167\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellSettingsHoldFont(c.text, kFamily, kScale), c.holds) << c.text;
  }
  // A scale of 1 is held by an integer or a float alike.
  EXPECT_TRUE(shellSettingsHoldFont("shell.font_family = \"Noto Sans\"\naccessibility.ui_scale = 1.0\n"
                                    "bar.default.font_scale = 1\n",
                                    kFamily, "1"));
}

// ---------------------------------------------------------------- a corpus

std::vector<std::string> tomlFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (name.ends_with(".toml")) {
      out.push_back(path);
    } else {
      auto below = tomlFiles(path);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  ::closedir(d);
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out.append({kHex[c >> 4], kHex[c & 15]});
  return out;
}

// For each text and its synced form (or "-" when it was refused): the reader must take
// the synced form as the text's data with the three values set, and a text the reader
// refuses must have been refused too. Prints one line per text that breaks the rule,
// and the counts.
constexpr const char* kJudge = R"(import sys, json, tomllib
def data(b):
    return tomllib.loads(b.decode("utf-8-sig"))
def dump(d):
    return json.dumps(d, sort_keys=True, default=str)
edited = refused = 0
for line in sys.stdin:
    name, text, after = line.split()
    try:
        d = data(bytes.fromhex(text[1:]))
    except Exception:
        if after != "-": print("written although the reader refuses it:", name)
        continue
    if after == "-":
        refused += 1
        continue
    edited += 1
    try:
        got = data(bytes.fromhex(after[1:]))
    except Exception as e:
        print("made unreadable:", name, e)
        continue
    try:
        d.setdefault("shell", {})["font_family"] = "Noto Sans"
        d.setdefault("accessibility", {})["ui_scale"] = 1.25
        d.setdefault("bar", {}).setdefault("default", {})["font_scale"] = 1.25
    except Exception:
        print("edited although a value stands where a table goes:", name)
        continue
    if dump(got) != dump(d): print("other data changed:", name)
print("edited", edited, "refused", refused)
)";

// The toml-test suite's texts, valid and invalid, as Debian packages them and as the
// shared tree holds them (either may be absent).
TEST(ShellSettings, TheTomlTestSuiteIsEditedOrLeftAloneNeverBroken) {
  std::vector<std::string> files =
      tomlFiles("/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests");
  auto shared = tomlFiles(std::string(LUMAREN_SHARED_DIR) + "/conformance/toml");
  files.insert(files.end(), shared.begin(), shared.end());
  if (files.empty()) GTEST_SKIP() << "no toml-test texts on this machine";
  if (!lmtest::readToml("").available) GTEST_SKIP() << "no TOML reader to judge by";

  // Each text also follows a font key of its own, as a dotted key and in an inline
  // table, so that the text is edited at TOML's places, not by the line edit.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& path : files) {  // paths hold no blanks
    const std::string text = lmtest::readFile(path);
    texts.emplace_back(path, text);
    texts.emplace_back(path + "+dotted", "shell.font_family = \"Old\"\n" + text);
    texts.emplace_back(path + "+inline", "shell = { font_family = \"Old\" }\n" + text);
  }
  std::string lines;
  for (const auto& [name, text] : texts) {
    auto after = shellSettingsWithFont(text, kFamily, "1.25");
    if (after) {
      EXPECT_TRUE(shellSettingsHoldFont(*after, kFamily, "1.25")) << name;
    }
    lines.append(name).append(" x").append(hex(text)).append(after ? " x" : " -");
    lines.append(after ? hex(*after) : "").append("\n");
  }
  auto r = lmtest::run({"/usr/bin/python3", "-c", kJudge}, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, lines);
  ASSERT_EQ(r.status, 0) << r.err;
  // Every complaint names a text; the last line counts them.
  const size_t last = r.out.rfind("edited ");
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, last), "");
  int edited = 0, refused = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + last, "edited %d refused %d", &edited, &refused), 2);
  // Refused are only the texts whose font places hold something other than tables and
  // values on one line; most texts take the font.
  EXPECT_GT(edited, 4 * refused) << r.out;
}

}  // namespace
}  // namespace toolkit_sync
