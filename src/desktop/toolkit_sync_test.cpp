/*
 * Exercises toolkit_sync end to end: the name rules, the fontconfig and Qt number tables, the
 * strings built for GTK, Pango, Qt and the shell, the reading of fc-list output, the installation
 * check, the PATH search, ini editing, and applyForShell and inspectForShell against a temporary
 * desktop. Anything that starts a program runs inside isolated(), a forked child with exactly the
 * given environment. There, PATH points at a directory of links to fake or real tools, and every
 * file lives under a TempDir. Comparisons with Pango or the real fontconfig go through lmtest
 * helpers and skip where those are not installed. The fakes record each run's arguments, joined by
 * tabs, in FAKE_TOOL_LOG, which tests read to see which tools ran.
 */
#include "desktop/toolkit_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "desktop/typography.h"
#include "runtime/commands.h"
#include "store/config_files.h"
#include "support/desktop_readers.h"

namespace {

using toolkit_sync::FontSpec;
using Env = std::vector<std::pair<std::string, std::string>>;

// The fake fontconfig and shell programs, and a fontconfig configuration that pins the real tools
// to the fixture fonts; both are resolved against the source tree, so they do not depend on the
// working directory.
const std::string kFakes = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin/fonts";
const std::string kFontsConf = std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/fonts/fonts.conf";

// A unique directory under /tmp, removed with everything in it when the test's scope ends.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lm-fonts.XXXXXX";
    // mkdtemp rewrites the X's in tmpl in place and returns tmpl itself, so `made` points into the
    // local array and is copied into path before the constructor returns.
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    // On failure the expectation already fails the test; "/nonexistent" then makes every later
    // file operation fail rather than write relative to the working directory.
    path = made ? made : "/nonexistent";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload never throws, so a directory the test made unremovable (a FIFO, a
    // directory in place of a file) cannot abort the destructor.
    std::filesystem::remove_all(path, ec);
  }
  // Plain concatenation with one "/", with no normalisation. Because "/" binds tighter than "+",
  // dir / "a:" + dir / "b" yields "<dir>/a:<dir>/b", a two-entry PATH.
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
};

// Creates the missing parent directories, then truncates or creates the file. An ASSERT here ends
// only this helper, not the calling test.
void writeText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto fd = lm::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd.has_value()) << path;
  ASSERT_TRUE(lm::writeAll(fd->get(), text).has_value());
}

std::string readText(const std::string& path) {
  // Reads at most 1 << 20 = 1048576 bytes, one more than kMaxDesktopFileBytes. A failed read comes
  // back as the error name in angle brackets (for example "<FileNotFound>"), so a missing file can
  // be compared as text.
  auto text = lm::readFile(path, 1 << 20);
  return text ? *text : "<" + std::string(lm::errorName(text.error())) + ">";
}

// A directory for PATH holding exactly the named tools: each name links to a real
// program or to one of the fakes.
std::string toolDir(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& tools) {
  // Each name becomes a symbolic link in dir/bin; create_symlink throws if the name is already
  // there, so a tool list must hold each name once.
  std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  for (const auto& [name, target] : tools) std::filesystem::create_symlink(target, bin + "/" + name);
  return bin;
}

// Runs body in a forked child with exactly the given environment: the programs the
// code starts inherit the whole environment, so the test's own must stay untouched.
std::string isolated(const Env& env, const std::function<std::string()>& body) {
  int fds[2];
  // "<pipe>" cannot equal any expected text, so a failed pipe shows up as a mismatch in the
  // caller.
  if (::pipe(fds) != 0) return "<pipe>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::clearenv();
    // Only the listed variables exist in the child; a variable left out, such as PATH, is unset
    // rather than inherited.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string out = body();
    (void)lm::writeAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The parent drains the pipe before waitpid. A child whose output exceeds the pipe's capacity
  // blocks on its write until it is read, so waiting first could hang both processes. EOF comes
  // once the child exits, because the parent closed its own write end above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash in the child, or the SIGALRM that the FIFO test arms, shows up here as a non-zero
  // status; the returned text is then partial or empty.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::string statusText(const lm::Status& s) {
  // "ok" for success, else the error's name, so cases can list expected outcomes as plain strings.
  return s ? "ok" : std::string(lm::errorName(s.error()));
}

// One line per target, "id state" and then the available, active and synced flags as digits. For
// example, "qt5ct partial 100" is available, not active and not synced. The last line is
// failedCount.
std::string reportText(const toolkit_sync::Report& r) {
  std::string out;
  for (const auto& t : r.targets) {
    out += std::string(t.id) + " " + std::string(t.state) + " " + (t.available ? "1" : "0") +
           (t.active ? "1" : "0") + (t.synced ? "1" : "0") + "\n";
  }
  out += "failed " + std::to_string(r.failedCount()) + "\n";
  return out;
}

// Defaults equal FontSpec's own except for the family, so spec("Inter") is the default record with
// another family.
FontSpec spec(std::string family, std::string style = "", int64_t weight = 400,
              std::string slant = "normal", std::string width = "normal", int64_t size = 12) {
  FontSpec s;
  s.family = std::move(family);
  s.style = std::move(style);
  s.weight = weight;
  s.slant = std::move(slant);
  s.width = std::move(width);
  s.size_pt = size;
  return s;
}

// ---------------------------------------------------------------- names

TEST(FontNames, FamilyAndStyleRules) {
  struct Case {
    std::string text;
    const char* family;
    const char* style;
  };
  // Each text is fed both as a family and as a style. The family is trimmed of spaces, tabs, CR
  // and LF before the length and character checks, while the style is checked as given. So " " +
  // 128 'a' passes as a family (128 bytes once trimmed) but is a 129-byte style.
  const std::vector<Case> cases = {
      {"Noto Sans", "ok", "ok"},
      // The family is trimmed, the style taken as it is.
      {"  Noto Sans\t", "ok", "InvalidFontStyle"},
      {" Bold", "ok", "ok"},
      {"", "EmptyFontFamily", "ok"},
      {" \t\r\n", "EmptyFontFamily", "InvalidFontStyle"},
      {" ", "EmptyFontFamily", "ok"},
      {std::string(128, 'a'), "ok", "ok"},
      {" " + std::string(128, 'a') + "\n", "ok", "FontStyleTooLong"},
      {std::string(129, 'a'), "FontFamilyTooLong", "FontStyleTooLong"},
      {" " + std::string(128, 'a'), "ok", "FontStyleTooLong"},
      {"Noto,Sans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Noto\"Sans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Noto\\Sans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Noto\tSans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Noto\nSans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Noto\rSans", "InvalidFontFamily", "InvalidFontStyle"},
      {std::string("Noto\0Sans", 9), "InvalidFontFamily", "InvalidFontStyle"},
      // Written unquoted into ini files, where it would read back as a comment.
      {"Noto#Sans", "InvalidFontFamily", "InvalidFontStyle"},
      {"Nöto Sans's", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(toolkit_sync::validateFamily(c.text)), c.family) << "[" << c.text << "]";
    EXPECT_EQ(statusText(toolkit_sync::validateStyle(c.text)), c.style) << "[" << c.text << "]";
  }
}

TEST(FontNames, FamilyPatternForFontconfig) {
  EXPECT_EQ(toolkit_sync::fontconfigFamilyPattern("DejaVu Sans"), "DejaVu Sans");
  // Every '-' and ':' is escaped, the leading '-' included, and the letters are left alone.
  EXPECT_EQ(toolkit_sync::fontconfigFamilyPattern("-Noto-Sans:bold"), "\\-Noto\\-Sans\\:bold");
}

// ---------------------------------------------------------------- fontconfig numbers

TEST(FontNumbers, FontconfigToCssTables) {
  // Each pair marks one end of a CSS bucket; 20→100 and 21→200 show that the upper bound of each
  // range is inclusive. Values below 0 or above 215 clamp to 100 and 900.
  const std::vector<std::pair<int64_t, int64_t>> weights = {
      {-5, 100}, {20, 100}, {21, 200}, {45, 200}, {46, 300}, {52, 300}, {53, 400}, {80, 400},
      {90, 400}, {91, 500}, {140, 500}, {141, 600}, {190, 600}, {191, 700}, {202, 700},
      {203, 800}, {207, 800}, {208, 900}, {1000, 900}};
  for (auto [fc, css] : weights) EXPECT_EQ(toolkit_sync::cssWeight(fc), css) << fc;

  // Below 50 is normal, 50 to 104 italic, and 105 and above oblique.
  const std::vector<std::pair<int64_t, std::string_view>> slants = {
      {-1, "normal"}, {49, "normal"}, {50, "italic"}, {104, "italic"}, {105, "oblique"}};
  for (auto [fc, css] : slants) EXPECT_EQ(toolkit_sync::cssSlant(fc), css) << fc;

  const std::vector<std::pair<int64_t, std::string_view>> widths = {
      {0, "ultra-condensed"},  {56, "ultra-condensed"}, {57, "extra-condensed"},
      {69, "extra-condensed"}, {70, "condensed"},       {81, "condensed"},
      {82, "semi-condensed"},  {93, "semi-condensed"},  {94, "normal"},
      {106, "normal"},         {107, "semi-expanded"},  {119, "semi-expanded"},
      {120, "expanded"},       {137, "expanded"},       {138, "extra-expanded"},
      {175, "extra-expanded"}, {176, "ultra-expanded"}};
  for (auto [fc, css] : widths) EXPECT_EQ(toolkit_sync::cssWidth(fc), css) << fc;
}

TEST(FontNumbers, QtTables) {
  // CSS ranges of 100, each with its upper end inclusive: 301..400 → 50 and 401..500 → 57.
  // Anything at or below 100 gives 0, and anything above 800 gives 87.
  const std::vector<std::pair<int64_t, int64_t>> weights = {
      {-400, 0}, {100, 0},  {101, 12}, {200, 12}, {201, 25}, {300, 25}, {301, 50}, {400, 50},
      {401, 57}, {500, 57}, {501, 63}, {600, 63}, {601, 75}, {700, 75}, {701, 81}, {800, 81},
      {801, 87}, {1000, 87}};
  for (auto [css, qt] : weights) EXPECT_EQ(toolkit_sync::qt5Weight(css), qt) << css;

  // Only the exact lower-case CSS names map; "Condensed" and the empty text fall back to 100, the
  // same as normal.
  const std::vector<std::pair<std::string_view, int64_t>> stretches = {
      {"ultra-condensed", 50}, {"extra-condensed", 63}, {"condensed", 75},
      {"semi-condensed", 87},  {"normal", 100},         {"semi-expanded", 113},
      {"expanded", 125},       {"extra-expanded", 150}, {"ultra-expanded", 200},
      {"Condensed", 100},      {"", 100}};
  for (auto [w, qt] : stretches) EXPECT_EQ(toolkit_sync::qtStretch(w), qt) << w;

  EXPECT_EQ(toolkit_sync::qtStyle("italic"), 1);
  EXPECT_EQ(toolkit_sync::qtStyle("oblique"), 2);
  EXPECT_EQ(toolkit_sync::qtStyle("normal"), 0);
  // Matching is case-sensitive here as well: "Italic" counts as upright.
  EXPECT_EQ(toolkit_sync::qtStyle("Italic"), 0);
}

// ---------------------------------------------------------------- values written

TEST(FontValues, StringsForEveryToolkit) {
  struct Case {
    FontSpec spec;
    const char* gtk;
    const char* qt5;
    const char* qt6;
    const char* scale;
  };
  // Scale is size_pt / 12: 11 → 0.9166666666666666, 10 → 0.8333333333333334, 15 → 1.25, 30 → 2.5.
  // For bold italic condensed, the Qt 5 string has weight 75 and style 1, while Qt 6 keeps the CSS
  // weight 700 and puts stretch 75 in the 15th field. Without a style, the Qt 6 stretch field is
  // 0. With the style " Book", which is not empty, it is 100 even though the GTK string drops the
  // Regular weight and normal width.
  const std::vector<Case> cases = {
      {spec("Noto Sans", "", 400, "normal", "normal", 11), "Noto Sans, 11",
       "Noto Sans,11,-1,5,50,0,0,0,0,0", "Noto Sans,11,-1,5,400,0,0,0,0,0,0,0,0,0,0,1",
       "0.9166666666666666"},
      // Without a style the weight, slant and width are left to the family.
      {spec("Noto Sans", "", 900, "italic", "expanded", 12), "Noto Sans, 12",
       "Noto Sans,12,-1,5,50,0,0,0,0,0", "Noto Sans,12,-1,5,400,0,0,0,0,0,0,0,0,0,0,1", "1"},
      {spec("Noto Sans", "Bold Italic", 700, "italic", "condensed", 10),
       "Noto Sans, Bold Italic Condensed 10", "Noto Sans,10,-1,5,75,1,0,0,0,0",
       "Noto Sans,10,-1,5,700,1,0,0,0,0,0,0,0,0,75,1", "0.8333333333333334"},
      {spec("\tInter ", "Light Oblique", 300, "oblique", "ultra-expanded", 15),
       "Inter, Light Oblique Ultra-Expanded 15", "Inter,15,-1,5,25,2,0,0,0,0",
       "Inter,15,-1,5,300,2,0,0,0,0,0,0,0,0,200,1", "1.25"},
      {spec("Fira Sans", " Book", 400, "normal", "normal", 30), "Fira Sans, 30",
       "Fira Sans,30,-1,5,50,0,0,0,0,0", "Fira Sans,30,-1,5,400,0,0,0,0,0,0,0,0,0,100,1", "2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit_sync::gtkFontValue(c.spec), c.gtk);
    EXPECT_EQ(toolkit_sync::qfont5Value(c.spec), c.qt5);
    EXPECT_EQ(toolkit_sync::qfont6Value(c.spec), c.qt6);
    EXPECT_EQ(toolkit_sync::scaleValue(c.spec), c.scale);
    // Qt 6 takes a string of fewer fields for a Qt 5 one and misreads the weight.
    std::string qt6 = c.qt6;
    // Fifteen commas means exactly 16 fields, the count at which Qt 6 stops treating the weight as
    // a Qt 5 one.
    EXPECT_EQ(std::count(qt6.begin(), qt6.end(), ','), 15) << qt6;
  }
}

TEST(FontValues, PangoReadsTheGtkStringAsTheChosenFace) {
  struct Case {
    FontSpec spec;
    const char* gtk;
    bool whole;         // Pango's words name the face
    const char* pango;  // weight, style, stretch as Pango reads them
  };
  // The pango column uses Pango's numbers: style 0 is normal, 1 oblique and 2 italic, and stretch
  // runs from 0 (ultra-condensed) through 4 (normal) to 8 (ultra-expanded). The whole column is
  // pangoNamesFace, which is false whenever the style holds a word Pango does not know, even if
  // the weight, slant and width are still written.
  const std::vector<Case> cases = {
      // A family whose last word is one of Pango's, or a number, stays one family.
      {spec("Roboto Condensed", "", 400, "normal", "normal", 11), "Roboto Condensed, 11", true, "400 0 4"},
      {spec("Source Serif 4", "Caption", 400), "Source Serif 4, 12", false, "400 0 4"},
      {spec("Foo Bold", "Book", 400), "Foo Bold, 12", true, "400 0 4"},
      // A style Pango does not know is left out; weight, slant and width remain.
      {spec("DejaVu Serif", "Display", 400, "normal", "semi-condensed", 11), "DejaVu Serif, Semi-Condensed 11",
       false, "400 0 3"},
      {spec("Hiragino Sans", "W3", 300), "Hiragino Sans, Light 12", false, "300 0 4"},
      {spec("Noto Sans", "Bold Italic", 700, "italic", "condensed", 10), "Noto Sans, Bold Italic Condensed 10", true,
       "700 2 2"},
      {spec("Inter", "SemiBold", 600), "Inter, Semi-Bold 12", true, "600 0 4"},
      {spec("Inter", "Light Oblique", 300, "oblique", "ultra-expanded", 15),
       "Inter, Light Oblique Ultra-Expanded 15", true, "300 1 8"},
      {spec("Inter", "Thin", 100, "normal", "ultra-condensed"), "Inter, Thin Ultra-Condensed 12", true, "100 0 0"},
      {spec("Inter", "Black", 900), "Inter, Heavy 12", true, "900 0 4"},
      // A weight Pango has no word for gets the nearest one, and is not the face.
      {spec("Inter", "Regular", 450), "Inter, 12", false, "400 0 4"},
      {spec("Inter", "Regular", 460), "Inter, Medium 12", false, "500 0 4"},
  };
  bool judged = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gtk);
    const std::string gtk = toolkit_sync::gtkFontValue(c.spec);
    EXPECT_EQ(gtk, c.gtk);
    EXPECT_EQ(toolkit_sync::pangoNamesFace(c.spec), c.whole);
    // Pango's reading comes back as lines "family=", "weight=", "style=", "stretch=" and "size=";
    // without Pango the case keeps only the string checks above.
    auto read = lmtest::pangoReads(gtk);
    if (!read) continue;
    judged = true;
    int weight = 0, style = 0, stretch = 0, size = 0;
    const size_t family_end = read->find('\n');
    // Scanning starts at the line feed that ends the family line, so the family itself, which may
    // hold spaces, never reaches sscanf.
    ASSERT_EQ(std::sscanf(read->c_str() + family_end, "\nweight=%d\nstyle=%d\nstretch=%d\nsize=%d", &weight,
                          &style, &stretch, &size),
              4)
        << *read;
    EXPECT_EQ(read->substr(0, family_end), "family=" + std::string(toolkit_sync::trimFamily(c.spec.family)));
    EXPECT_EQ(std::to_string(weight) + " " + std::to_string(style) + " " + std::to_string(stretch), c.pango);
    // Pango sizes are in units of 1/1024 point, so 10 pt reads back as 10240.
    EXPECT_EQ(size, c.spec.size_pt * 1024);
  }
  if (!judged) GTEST_SKIP() << "Pango is not installed: the strings were not read back";
}

TEST(FontValues, WeightsConvertAsFontconfigConvertsThem) {
  // Only fontconfig weights 0..215 convert, and each gives the rounded OpenType weight: 45 → 250,
  // 60 → 358, 215 → 1000. Both -1 and 216 give nothing.
  const std::pair<int64_t, std::optional<int64_t>> cases[] = {
      {-1, std::nullopt}, {0, 100}, {40, 200}, {45, 250}, {50, 300}, {55, 350}, {60, 358}, {75, 380},
      {80, 400},          {90, 450}, {100, 500}, {140, 550}, {200, 700}, {210, 900}, {215, 1000}, {216, std::nullopt},
  };
  for (const auto& [fc, ot] : cases) EXPECT_EQ(toolkit_sync::openTypeWeight(fc), ot) << fc;
  EXPECT_EQ(toolkit_sync::fontconfigWeight(350), 55);
  // The reverse conversion clamps: 1500 maps no higher than fontconfig's top weight of 215.
  EXPECT_EQ(toolkit_sync::fontconfigWeight(1500), 215);

  auto real = lmtest::fontconfigWeights();
  if (!real) GTEST_SKIP() << "fontconfig is not installed: the conversions were not compared with its own";
  std::string ours;
  char line[64];
  // The expected text has one "to" line per fontconfig weight from -1 to 216 and one "from" line
  // per OpenType weight from -1 to 1001, printed with six decimals, so the whole range is compared
  // against fontconfig in one string.
  for (int w = -1; w <= 216; ++w) {
    std::snprintf(line, sizeof line, "to %d %d\n", w, static_cast<int>(toolkit_sync::openTypeWeight(w).value_or(-1)));
    ours += line;
  }
  for (int w = -1; w <= 1001; ++w) {
    std::snprintf(line, sizeof line, "from %d %.6f\n", w, toolkit_sync::fontconfigWeight(w));
    ours += line;
  }
  // fontconfig's integer conversion of a weight it cannot convert rounds -1 to 0.
  for (int w : {-1, 216}) {
    const std::string mine = "to " + std::to_string(w) + " -1\n";
    // Rewrites our "-1" for the two out-of-range weights into fontconfig's 0 before comparing.
    ours.replace(ours.find(mine), mine.size(), "to " + std::to_string(w) + " 0\n");
  }
  EXPECT_EQ(ours, *real);
}

// fc-list's lines for a family's faces: style, fontconfig weight, slant, width.
std::vector<toolkit_sync::FontFace> facesOf(const std::string& family,
                                            const std::vector<std::tuple<std::string, int, int, int>>& faces) {
  toolkit_sync::FaceList list;
  std::string lines;
  for (const auto& [style, weight, slant, width] : faces) {
    lines += family + "\t" + style + "\t" + std::to_string(weight) + "\t" + std::to_string(slant) + "\t" +
             std::to_string(width) + "\n";
  }
  toolkit_sync::appendFaceLines(list, lines);
  return list.faces;
}

TEST(FontValues, AFaceIsNamedByItsOwnWeight) {
  // Each listed fontconfig weight maps to the spec's CSS weight, yet the description uses the
  // face's own OpenType weight. SemiLight 55 has CSS 400 but OpenType 350, hence Semi-Light. Book
  // 75 gives 380, Retina 90 gives 450 with no word, hence "weight=450", and ExtraBlack 215 gives
  // 1000, Ultra-Heavy. Hairline at 300 is outside 0..215, so the nearest word to its CSS 900 is
  // used.
  const auto installed = facesOf("Fam", {{"SemiLight", 55, 0, 100},
                                         {"Book", 75, 0, 100},
                                         {"Regular", 80, 0, 100},
                                         {"Retina", 90, 0, 100},
                                         {"Bold", 200, 0, 100},
                                         {"Heavy", 200, 0, 100},
                                         {"Bold Italic", 200, 100, 100},
                                         {"ExtraBlack", 215, 0, 100},
                                         {"Hairline", 300, 0, 100}});
  const struct {
    FontSpec spec;
    const char* gtk;
    int pango_weight;
  } cases[] = {
      {spec("Fam", "SemiLight", 400), "Fam, Semi-Light 12", 350},
      {spec("Fam", "Book", 400), "Fam, Book 12", 380},
      {spec("Fam", "Regular", 400), "Fam, 12", 400},
      // A style Pango has no word for: the face's weight as a number.
      {spec("Fam", "Retina", 400), "Fam, weight=450 12", 450},
      {spec("Fam", "Bold", 700), "Fam, Bold 12", 700},
      {spec("Fam", "Bold Italic", 700, "italic"), "Fam, Bold Italic 12", 700},
      {spec("Fam", "ExtraBlack", 900), "Fam, Ultra-Heavy 12", 1000},
      // A weight beyond fontconfig's range: the nearest word to its CSS weight.
      {spec("Fam", "Hairline", 900), "Fam, Heavy 12", 900},
      // A face fontconfig does not list: the nearest word, as before.
      {spec("Fam", "Light", 300), "Fam, Light 12", 300},
  };
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gtk);
    EXPECT_EQ(toolkit_sync::gtkFontValue(c.spec, installed), c.gtk);
    // Checked against what Pango actually reads: the weight line must carry the face's own number,
    // for example 380 for Book rather than 400.
    if (auto read = lmtest::pangoReads(c.gtk)) {
      judged = true;
      EXPECT_NE(read->find("\nweight=" + std::to_string(c.pango_weight) + "\n"), std::string::npos) << *read;
    }
  }
  if (!judged) GTEST_SKIP() << "Pango is not installed: the strings were not read back";
}

// What fc-match is asked: the numbers Pango was seen to hand fontconfig for the
// description's weight, slant and width (Semi-Light 55, Bold 200, italic 100, oblique
// 110, ultra-condensed 50), the size in points, any face variable or not, and the
// family escaped as a pattern needs it.
TEST(FontValues, ThePatternIsWhatPangoAsksFontconfigFor) {
  // The pixel size is size_pt * 96 / 72, so 11 → 14.666666666666666 and 9 → 12. Listed faces give
  // their own fontconfig weight: Retina 90, and Slanted 100, whose slant 30 still counts as normal
  // and so asks for slant=0. Unlisted specs use Pango's numbers for the CSS values, and no style
  // asks for weight 80. The family is trimmed and escaped as in fontconfigFamilyPattern.
  const auto installed = facesOf("Fam", {{"Retina", 90, 0, 100}, {"Slanted", 100, 30, 100}});
  const struct {
    FontSpec spec;
    const char* pattern;
  } cases[] = {
      {spec("Fam", "Retina", 400, "normal", "normal", 11), "Fam:weight=90:slant=0:width=100:size=11:pixelsize=14.666666666666666:dpi=96:variable=dontcare"},
      {spec("Fam", "Slanted", 500), "Fam:weight=100:slant=0:width=100:size=12:pixelsize=16:dpi=96:variable=dontcare"},
      {spec("Inter", "Semi-Light Oblique", 350, "oblique", "ultra-condensed", 9),
       "Inter:weight=55:slant=110:width=50:size=9:pixelsize=12:dpi=96:variable=dontcare"},
      {spec("Inter", "Bold Italic", 700, "italic", "semi-expanded"),
       "Inter:weight=200:slant=100:width=113:size=12:pixelsize=16:dpi=96:variable=dontcare"},
      {spec(" Sans-Mono:Code ", "Thin", 100), "Sans\\-Mono\\:Code:weight=0:slant=0:width=100:size=12:pixelsize=16:dpi=96:variable=dontcare"},
      {spec("Inter"), "Inter:weight=80:slant=0:width=100:size=12:pixelsize=16:dpi=96:variable=dontcare"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_sync::pangoPattern(c.spec, installed), c.pattern) << c.spec.style;
}

TEST(FontValues, AStyledFontAsEarlierVersionsWroteItCountsWherePangoReadsItAlike) {
  const struct {
    FontSpec spec;
    bool alike;
  } cases[] = {
      {spec("DejaVu Sans", "Bold", 700, "normal", "normal", 15), true},
      {spec("Noto Sans", "Bold Italic", 700, "italic"), true},
      {spec("Noto Sans", "Italic Bold", 700, "italic"), true},
      {spec("Inter", "Condensed Bold", 700, "normal", "condensed"), true},
      {spec("Inter", "Regular", 400), true},
      {spec("Inter", "Normal", 400), true},
      {spec("Inter", " Bold", 700), true},
      {spec("Inter", "Black", 900), true},
      {spec("Inter", "Italic Oblique", 400, "italic"), true},  // Pango keeps the first
      {spec("Inter", "Bold Light", 700), true},
      {spec("Inter", "Light Bold", 700), false},
      {spec("Inter", "Book", 400), false},
      {spec("Inter", "ExtraBlack", 900), false},
      {spec("Inter", "Light Oblique", 300, "oblique", "ultra-expanded"), false},
      {spec("Inter", "Bold Small-Caps", 700), false},
      {spec("Roboto Condensed", "Bold", 700), false},
      {spec("Source Serif 4", "Caption", 400), false},
      {spec("Hiragino Sans", "W3", 300), false},
      {spec("Foo weight=700", "Bold", 700), false},  // Pango takes the family's last word for the weight
  };
  bool judged = false;
  for (const auto& c : cases) {
    // The old form joins the trimmed family, the untrimmed style and the size with single spaces,
    // so " Bold" yields two spaces, which Pango still reads alike.
    const std::string old = std::string(toolkit_sync::trimFamily(c.spec.family)) + " " + c.spec.style + " " +
                            std::to_string(c.spec.size_pt);
    SCOPED_TRACE(old);
    EXPECT_EQ(toolkit_sync::gtkFontValueWithoutComma(c.spec), c.alike ? old : "");
    auto read_old = lmtest::pangoReads(old);
    auto read_new = lmtest::pangoReads(toolkit_sync::gtkFontValue(c.spec));
    if (!read_old || !read_new) continue;
    judged = true;
    // Where Pango is present, identical readings must coincide exactly with the alike column, so
    // neither a false alike nor a missed one passes.
    EXPECT_EQ(*read_old == *read_new, c.alike) << *read_old << *read_new;
  }
  if (!judged) GTEST_SKIP() << "Pango is not installed: the strings were not read back";
}

TEST(FontValues, PangoWordsAreTheWordsPangoTakesOffAFamily) {
  const struct {
    const char* word;
    bool pangos;
  } cases[] = {
      {"Thin", true},           {"Ultra-Light", true},     {"ExtraLight", true},     {"light", true},
      {"Semi-Light", true},     {"DemiLight", true},       {"Book", true},           {"Regular", true},
      {"Medium", true},         {"SemiBold", true},        {"Demi-Bold", true},      {"BOLD", true},
      {"UltraBold", true},      {"Extra-Bold", true},      {"Heavy", true},          {"Black", true},
      {"Ultra-Heavy", true},    {"ExtraHeavy", true},      {"UltraBlack", true},     {"Extra-Black", true},
      {"Normal", true},         {"Roman", true},           {"Oblique", true},        {"Italic", true},
      {"UltraCondensed", true}, {"Extra-Condensed", true}, {"Condensed", true},      {"SemiCondensed", true},
      {"Semi-Expanded", true},  {"Expanded", true},        {"ExtraExpanded", true},  {"Ultra-Expanded", true},
      {"Small-Caps", true},     {"AllSmallCaps", true},    {"Petite-Caps", true},    {"All-Petite-Caps", true},
      {"Unicase", true},        {"Title-Caps", true},      {"Not-Rotated", true},    {"South", true},
      {"Upside-Down", true},    {"North", true},           {"Rotated-Left", true},   {"East", true},
      {"Rotated-Right", true},  {"West", true},
      {"Display", false},       {"Text", false},           {"Caption", false},       {"Retina", false},
      {"W3", false},            {"Sans", false},           {"Mono", false},          {"Hairline", false},
      {"Semi", false},          {"Semi--Bold", false},     {"Bold-", false},         {"-Bold", false},
      {"Boldface", false},      {"Ital", false},           {"450", false},           {"Gyre", false},
      // A field named before its value, as Pango also reads it.
      {"weight=700", true},     {"weight=+7", true},       {"weight=-0", true},      {"weight=2147483647", true},
      {"weight=SemiBold", true}, {"style=italic", true},   {"style=Roman", true},    {"stretch=3", true},
      {"stretch=condensed", true}, {"variant=small-caps", true}, {"gravity=east", true},
      {"Weight=7", false},      {"weight=-1", false},      {"weight=2147483648", false}, {"weight=0x10", false},
      {"weight=", false},       {"weight=normal", false},  {"weight=italic", false}, {"stretch=normal", false},
      {"gravity=auto", false},  {"size=7", false},         {"weight==7", false},
  };
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(toolkit_sync::pangoWord(c.word), c.pangos);
    // Pango takes a word it knows off the end of the family, so the family reads back as exactly
    // "Some Family" only for its own words.
    auto read = lmtest::pangoReads(std::string("Some Family ") + c.word + " 11");
    if (!read) continue;
    judged = true;
    EXPECT_EQ(read->starts_with("family=Some Family\n"), c.pangos) << *read;
  }
  if (!judged) GTEST_SKIP() << "Pango is not installed: the words were not checked against it";
}

TEST(FontValues, TomlStringLiteral) {
  EXPECT_EQ(toolkit_sync::tomlString("Noto Sans"), "\"Noto Sans\"");
  EXPECT_EQ(toolkit_sync::tomlString("Nöto \"x\" \\ \t\x01/\x7f"),
            "\"Nöto \\\"x\\\" \\\\ \\t\\u0001/\x7f\"");
  // Bytes of another encoding pass unchanged instead of turning the value into a list.
  EXPECT_EQ(toolkit_sync::tomlString("Caf\xe9"), "\"Caf\xe9\"");
}

// ---------------------------------------------------------------- extraction

TEST(FontExtraction, AppearanceTexts) {
  struct Case {
    std::string text;
    FontSpec want;
  };
  // Empty text gives the FontSpec defaults. A quoted weight, a fractional or hexadecimal size and
  // an integer past int64 are not taken, leaving the defaults. "+1_000" reads as 1000, and a
  // negative size is kept as written, since the ranges are checked elsewhere.
  const std::vector<Case> cases = {
      {"", spec("sans-serif", "", 400, "normal", "normal", 12)},
      {"[desktop.font]\nfamily = 'Noto Sans'\nstyle = \"Bold\"\nweight = 700\nslant = "
       "\"italic\"\nwidth = \"condensed\"\nsize_pt = 11\n",
       spec("Noto Sans", "Bold", 700, "italic", "condensed", 11)},
      // A quoted weight and a fractional size are not integers: the defaults stand.
      {"[desktop.font]\nweight = \"700\"\nsize_pt = 11.5\n", spec("sans-serif")},
      {"[desktop.font]\nweight = +1_000\nsize_pt = -3\n",
       spec("sans-serif", "", 1000, "normal", "normal", -3)},
      {"[desktop.font]\nweight = 99999999999999999999\nsize_pt = 0x10\n", spec("sans-serif")},
      // The last assignment counts, over every table of that name; others are ignored.
      {"[desktop.font]\nfamily = \"A\"\n[desktop.cursor]\nfamily = \"C\"\n[desktop.font]\n"
       "family = \"B\" # comment\n",
       spec("B")},
      // Escapes are decoded, inner blanks stay, an apostrophe-quoted text is literal and
      // one whose escapes do not decode is taken as written.
      {"[desktop.font]\nfamily = \" A\\tB\\u00e9 \"\nstyle = ''\nslant = oblique\n",
       spec(" A\tB\xC3\xA9 ", "", 400, "oblique")},
      {"[desktop.font]\nfamily = 'A\\tB'\nstyle = \"x\\qy\"\n", spec("A\\tB", "x\\qy")},
  };
  for (const auto& c : cases) {
    // Parses each text as a configuration document and compares every member of the resulting spec
    // with the expected one.
    FontSpec got = operations::desktopTypographyFromDocument(ConfigDocument::Document(c.text));
    EXPECT_TRUE(operations::typographySpecsEqual(got, c.want))
        << c.text << "\n-> [" << got.family << "][" << got.style << "] " << got.weight << " "
        << got.slant << " " << got.width << " " << got.size_pt;
  }

  // Only the appearance file's table counts: a [desktop.font] table in the wm file does not
  // override it.
  ConfigDocument::ConfigFiles files;
  files[schema::FileId::appearance].document =
      ConfigDocument::Document("[desktop.font]\nfamily = \"Inter\"\n");
  files[schema::FileId::wm].document = ConfigDocument::Document("[desktop.font]\nfamily = \"X\"\n");
  EXPECT_EQ(operations::desktopTypography(files).family, "Inter");
}

TEST(FontExtraction, SpecsEqualComparesEveryMember) {
  const FontSpec base = spec("Inter", "Bold", 700, "italic", "condensed", 11);
  EXPECT_TRUE(operations::typographySpecsEqual(base, base));
  // Each copy differs in one member, and even a case change or a trailing space counts: the
  // comparison is exact.
  std::vector<FontSpec> changed(6, base);
  changed[0].family = "inter";
  changed[1].style = "Bold ";
  changed[2].weight = 701;
  changed[3].slant = "oblique";
  changed[4].width = "normal";
  changed[5].size_pt = 12;
  for (const FontSpec& c : changed) EXPECT_FALSE(operations::typographySpecsEqual(base, c));
}

// ---------------------------------------------------------------- installed lists

std::string facesText(const std::vector<toolkit_sync::FontFace>& faces) {
  std::string out;
  for (const auto& f : faces) {
    out += f.family + "|" + f.style + "|" + std::to_string(f.weight) + "|" +
           std::string(f.slant) + "|" + std::string(f.width) + "\n";
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

TEST(InstalledFonts, FakeListingIsCleanedDeduplicatedAndSorted) {
  TempDir dir;
  std::string bin = toolDir(dir, {{"fc-list", kFakes + "/fc-list"}});
  // Of these lines, only five faces survive. The first three Bold lines merge into one face
  // (family and style equal ignoring case), and only the two lines with files add a listing. Lines
  // with a bad index, extra fields, a weight range, four fields, an empty or invalid style, an
  // empty or invalid family or a non-numeric slant are skipped. The last line needs no final line
  // feed, and its slant 110 and width 200 become oblique and ultra-expanded.
  writeText(dir / "faces",
            "Inter\tBold\t200\t0\t100\t0\t/f/Inter-Bold.ttf\n"
            " inter \t bold\r\t200\t0\t100\t3\t/f/Inter.ttc\n"  // the same face in other letter case
            "Inter\tBold\t200\t0\t100\n"                     // and once more, without its file
            "Inter\tMedium\t100\t0\t100\tx\t/f/Inter.ttc\n"  // no index
            "Inter\tMedium\t100\t0\t100\t1\t/f/Inter.ttc\tmore\n"
            "Inter\tBold\t200\t0\t87\n"        // another width: another face
            "Inter\tThin\t[0 210]\t0\t100\n"   // a variable font's weight range
            "Inter\tRegular\t80\t0\n"
            "Inter\tRegular\t80\t0\t100\textra\n"
            "Inter\t\t80\t0\t100\n"
            "Inter\tSemi,Bold\t180\t0\t100\n"
            "\tRegular\t80\t0\t100\n"
            "Bad#Family\tRegular\t80\t0\t100\n"
            "Inter\tItalic\t80\tx\t100\n"
            "\n"
            "Abel\tRegular\t80\t0\t100\n"
            "inter\tBlack Italic\t210\t100\t100\n"
            "Inter\tbook\t80\t110\t200");  // no final line feed
  // "INTER" and "Serif" repeat earlier names ignoring case and are dropped, so the generic "serif"
  // keeps its lower case. "  Zilla Slab\t" is trimmed, while "Bad,Name", "Bad#Name", the empty
  // line and the 129-byte name are refused.
  writeText(dir / "families",
            "Inter\nINTER\n  Zilla Slab\t\nSerif\nsans-serif\nBad,Name\nBad#Name\n\n" +
                std::string(129, 'x') + "\nabel\n");
  std::string log = dir / "log";
  const Env env = {{"PATH", bin}, {"FAKE_TOOL_LOG", log}};

  std::string faces = isolated(env, [&] {
    ::setenv("FAKE_FC_LIST_OUTPUT", (dir / "faces").c_str(), 1);
    std::string out;
    for (const toolkit_sync::FontFace& face : toolkit_sync::installedFaces()) {
      out += facesText({face});
      for (const toolkit_sync::FaceFile& file : face.files) out += "  " + std::to_string(file.index) + " " + file.file + "\n";
    }
    return out;
  });
  // The face keeps the family as first listed: the separate "Black Italic" face stays "inter",
  // while the merged Bold face keeps "Inter" and lists both of its files, in order.
  EXPECT_EQ(faces,
            "Abel|Regular|400|normal|normal\n"
            "inter|Black Italic|900|italic|normal\n"
            "Inter|Bold|700|normal|normal\n"
            "  0 /f/Inter-Bold.ttf\n"
            "  3 /f/Inter.ttc\n"
            "Inter|Bold|700|normal|semi-condensed\n"
            "Inter|book|400|oblique|ultra-expanded\n");

  std::string families = isolated(env, [&] {
    ::setenv("FAKE_FC_LIST_OUTPUT", (dir / "families").c_str(), 1);
    return joinLines(toolkit_sync::installedFamilies(" Configured Family "));
  });
  EXPECT_EQ(families,
            "abel\nConfigured Family\nInter\nmonospace\nsans-serif\nserif\nZilla Slab\n");

  // One run per listing. The %{file|translate(\t\n,##)} format turns tabs and line feeds in file
  // names into '#', so a path can never split a line or shift the tab-separated fields.
  EXPECT_EQ(readText(log),
            "fc-list\t-f\t%{family[0]}\t%{style[0]}\t%{weight}\t%{slant}\t%{width}"
            "\t%{index}\t%{file|translate(\t\n,##)}\n\n"
            "fc-list\t-f\t%{family[0]}\n\n");
}

TEST(InstalledFonts, MissingOrFailingFcListLeavesOnlyTheConfiguredNames) {
  TempDir dir;
  std::string bin = toolDir(dir, {{"fc-list", kFakes + "/fc-list"}});
  writeText(dir / "families", "Inter\n");
  // First no fc-list on PATH, then an fc-list that exits with status 1. Both leave only the three
  // generic families (the configured "serif" merges into them) and no faces.
  for (const Env& env : {Env{{"PATH", dir / "empty"}},
                         Env{{"PATH", bin},
                             {"FAKE_FC_LIST_OUTPUT", dir / "families"},
                             {"FAKE_FC_LIST_STATUS", "1"}}}) {
    std::string out = isolated(env, [] {
      return joinLines(toolkit_sync::installedFamilies("serif")) + "--\n" +
             facesText(toolkit_sync::installedFaces());
    });
    EXPECT_EQ(out, "monospace\nsans-serif\nserif\n--\n");
  }
}

// The fontconfig tools of the machine, pinned to the DejaVu fonts.
Env realFontconfig(const TempDir& dir, const std::string& bin) {
  // env[1] must stay FONTCONFIG_FILE: the fixture test below swaps the configuration by that
  // index. Cache and home under the temporary directory keep fontconfig's cache writes out of the
  // real user's.
  return {{"PATH", bin},
          {"FONTCONFIG_FILE", kFontsConf},
          {"XDG_CACHE_HOME", dir / "cache"},
          {"HOME", dir / "home"}};
}

TEST(InstalledFonts, RealFontconfig) {
  TempDir dir;
  std::string bin = toolDir(dir, {{"fc-list", "/usr/bin/fc-list"}});
  std::string out = isolated(realFontconfig(dir, bin), [] {
    return joinLines(toolkit_sync::installedFamilies("Noto Sans")) + "--\n" +
           facesText(toolkit_sync::installedFaces());
  });
  // The fixture includes a family named "Sans-Mono:Code", whose '-' and ':' would break an
  // unescaped pattern; it lists and sorts like any other family.
  EXPECT_EQ(out,
            "DejaVu Math TeX Gyre\nDejaVu Sans\nDejaVu Serif\nmonospace\nNoto Sans\n"
            "Sans-Mono:Code\nsans-serif\nserif\n--\n"
            "DejaVu Math TeX Gyre|Regular|400|normal|normal\n"
            "DejaVu Sans|Bold|700|normal|normal\n"
            "DejaVu Sans|Bold Oblique|700|oblique|normal\n"
            "DejaVu Sans|Book|400|normal|normal\n"
            "DejaVu Sans|Condensed|400|normal|semi-condensed\n"
            "DejaVu Sans|Condensed Bold|700|normal|semi-condensed\n"
            "DejaVu Sans|Condensed Bold Oblique|700|oblique|semi-condensed\n"
            "DejaVu Sans|Condensed Oblique|400|oblique|semi-condensed\n"
            "DejaVu Sans|ExtraLight|200|normal|normal\n"
            "DejaVu Sans|Oblique|400|oblique|normal\n"
            "DejaVu Serif|Bold|700|normal|normal\n"
            "DejaVu Serif|Bold Italic|700|italic|normal\n"
            "DejaVu Serif|Book|400|normal|normal\n"
            "DejaVu Serif|Condensed|400|normal|semi-condensed\n"
            "DejaVu Serif|Condensed Bold|700|normal|semi-condensed\n"
            "DejaVu Serif|Condensed Bold Italic|700|italic|semi-condensed\n"
            "DejaVu Serif|Condensed Italic|400|italic|semi-condensed\n"
            "DejaVu Serif|Italic|400|italic|normal\n"
            "Sans-Mono:Code|Bold|700|normal|normal\n"
            "Sans-Mono:Code|Bold Oblique|700|oblique|normal\n"
            "Sans-Mono:Code|Book|400|normal|normal\n"
            "Sans-Mono:Code|Oblique|400|oblique|normal\n");
}

// ---------------------------------------------------------------- installation check

// Every face fontconfig lists, chosen: the description is said to load it exactly
// where Pango, given the description, loads one of the face's files. Faces at one
// weight, faces that lean less than an italic and a face of another family bearing
// the chosen one among its names are among them.
TEST(InstalledFonts, AFaceIsSaidToBeLoadedExactlyWherePangoLoadsIt) {
  TempDir dir;
  std::string bin = toolDir(dir, {{"fc-list", "/usr/bin/fc-list"}, {"fc-match", "/usr/bin/fc-match"}});
  size_t loads = 0, others = 0;
  for (const char* fixture : {"weights.conf", "family_names.conf", "styles.conf"}) {
    SCOPED_TRACE(fixture);
    Env env = realFontconfig(dir, bin);
    // Swaps FONTCONFIG_FILE to this fixture's configuration; the cache directory is shared across
    // fixtures.
    env[1].second = std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/fonts/" + fixture;
    // One line per face: family, style, description, verdict, then index and file of
    // each of its listings.
    const std::string listed = isolated(env, [] {
      std::string out;
      const std::vector<toolkit_sync::FontFace> installed = toolkit_sync::installedFaces();
      for (const toolkit_sync::FontFace& face : installed) {
        // Each installed face is chosen as a spec at 11 pt with its own family, style and CSS
        // values, so gtkFontValue and pangoLoadsFace see it among `installed`.
        const FontSpec s = spec(face.family, face.style, face.weight, std::string(face.slant), std::string(face.width), 11);
        out += face.family + "\t" + face.style + "\t" + toolkit_sync::gtkFontValue(s, installed) + "\t" +
               (toolkit_sync::pangoLoadsFace(s, installed) ? "loads" : "another");
        for (const toolkit_sync::FaceFile& file : face.files) out += "\t" + std::to_string(file.index) + "\t" + file.file;
        out += "\n";
      }
      return out;
    });
    if (listed.empty()) GTEST_SKIP() << "fontconfig lists no font here";
    if (std::string(fixture) == "weights.conf") {
      // Known verdicts in the weights fixture: a Slanted face described as Medium is not the one
      // Pango loads, while SemiLight described as Semi-Light is.
      EXPECT_NE(listed.find("DejaVu Serif\tSlanted\tDejaVu Serif, Medium 11\tanother\t"), std::string::npos) << listed;
      EXPECT_NE(listed.find("DejaVu Sans\tSemiLight\tDejaVu Sans, Semi-Light 11\tloads\t"), std::string::npos) << listed;
    }
    for (size_t pos = 0; pos < listed.size();) {
      const size_t nl = listed.find('\n', pos);
      std::vector<std::string> fields;
      // Splits one line on tabs up to its line feed: fields 0 to 3 are family, style, description
      // and verdict, followed by index and file pairs. The condition b <= nl also takes the last
      // field, the one ending at the line feed.
      for (size_t b = pos; b <= nl;) {
        const size_t e = std::min(listed.find('\t', b), nl);
        fields.push_back(listed.substr(b, e - b));
        b = e + 1;
      }
      pos = nl + 1;
      SCOPED_TRACE(fields[0] + " " + fields[1]);
      // Asks Pango, under the same fontconfig configuration, which index and file it loads for the
      // description, and compares that with every listing of the face.
      auto loaded = lmtest::pangoLoadsFile(fields[2], {"PATH=/usr/bin:/bin", "FONTCONFIG_FILE=" + env[1].second,
                                                       "XDG_CACHE_HOME=" + (dir / "cache")});
      if (!loaded) GTEST_SKIP() << "Pango is not installed";
      bool own = false;
      for (size_t i = 4; i + 1 < fields.size(); i += 2) own = own || *loaded == fields[i] + "\t" + fields[i + 1] + "\n";
      EXPECT_EQ(fields[3] == "loads", own) << *loaded;
      // Counts each outcome; the bounds below make sure the fixtures exercise both verdicts rather
      // than only one.
      ++(own ? loads : others);
    }
  }
  EXPECT_GT(loads, 40u);
  EXPECT_GT(others, 3u);
}

TEST(InstalledFontCheck, RealFontconfigAnswers) {
  TempDir dir;
  std::string bin =
      toolDir(dir, {{"fc-list", "/usr/bin/fc-list"}, {"fc-match", "/usr/bin/fc-match"}});
  struct Case {
    FontSpec spec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {spec("DejaVu Sans"), "ok"},
      {spec(" dejavu serif\t"), "ok"},
      // fontconfig substitutes a family it does not have.
      {spec("Noto Sans"), "FontFamilyNotInstalled"},
      // A pattern's size, property and a leading dash (an option) are not the family.
      {spec("DejaVu Sans-12"), "FontFamilyNotInstalled"},
      {spec("DejaVu Sans:weight=bold"), "FontFamilyNotInstalled"},
      {spec("-DejaVu Sans"), "FontFamilyNotInstalled"},
      // An installed family holding those characters is found.
      {spec("Sans-Mono:Code"), "ok"},
      {spec("sans-mono:code", "Bold Oblique", 700, "oblique"), "ok"},
      {spec("DejaVu Sans", "Bold", 700), "ok"},
      {spec("dejavu sans", "bold", 700), "ok"},
      {spec("DejaVu Sans", "Bold", 400), "FontFaceNotInstalled"},
      {spec("DejaVu Sans", "Condensed Bold", 700, "normal", "semi-condensed"), "ok"},
      {spec("DejaVu Sans", "Condensed Bold", 700, "normal", "condensed"), "FontFaceNotInstalled"},
      {spec("DejaVu Serif", "Italic", 400, "italic"), "ok"},
      {spec("DejaVu Serif", "Italic", 400, "oblique"), "FontFaceNotInstalled"},
      {spec("Noto Sans", "Bold", 700), "FontFaceNotInstalled"},
      {spec("Bad,Family"), "InvalidFontFamily"},
      {spec("DejaVu Sans", "Bold\t", 700), "InvalidFontStyle"},
  };
  // All cases run in one child, so they share one fontconfig cache and one environment; the joined
  // answers are compared in order.
  std::string got = isolated(realFontconfig(dir, bin), [&] {
    std::string out;
    for (const auto& c : cases) out += statusText(toolkit_sync::validateInstalledFont(c.spec)) + "\n";
    return out;
  });
  std::string want;
  for (const auto& c : cases) want += std::string(c.want) + "\n";
  EXPECT_EQ(got, want);
}

TEST(InstalledFontCheck, ToolsMissingFailingOrNotNeeded) {
  TempDir dir;
  std::string fakes =
      toolDir(dir, {{"fc-list", kFakes + "/fc-list"}, {"fc-match", kFakes + "/fc-match"}});
  std::string log = dir / "log";
  struct Case {
    Env env;
    FontSpec spec;
    const char* want;
  };
  // Generic names pass without running anything, even with a failing fc-match. Without PATH, or
  // without the tools on it, the check passes. A tool exiting non-zero gives FontLookupFailed. A
  // style makes the check use fc-list rather than fc-match, and an answer with surrounding blanks,
  // another case and a CR still equals the family.
  const std::vector<Case> cases = {
      // Generic families are never looked up.
      {{{"PATH", fakes}, {"FAKE_FC_MATCH_STATUS", "1"}}, spec("Sans-Serif"), "ok"},
      {{{"PATH", fakes}, {"FAKE_FC_MATCH_STATUS", "1"}}, spec("MONOSPACE"), "ok"},
      // Without fontconfig nothing can be checked, and nothing is refused.
      {{{"PATH", dir / "nowhere"}}, spec("Noto Sans"), "ok"},
      {{}, spec("Noto Sans", "Bold", 700), "ok"},
      {{{"PATH", fakes}, {"FAKE_FC_MATCH_STATUS", "1"}}, spec("Noto Sans"), "FontLookupFailed"},
      {{{"PATH", fakes}, {"FAKE_FC_LIST_STATUS", "2"}}, spec("Noto Sans", "Bold", 700),
       "FontLookupFailed"},
      {{{"PATH", fakes}, {"FAKE_FC_MATCH_ANSWER", "  noto SANS \r"}}, spec("Noto Sans"), "ok"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env.emplace_back("FAKE_TOOL_LOG", log);
    EXPECT_EQ(isolated(env, [&] { return statusText(toolkit_sync::validateInstalledFont(c.spec)); }),
              c.want)
        << c.spec.family;
  }
  // Only the three failing or answering fakes ran.
  EXPECT_EQ(readText(log),
            "fc-match\t-f\t%{family[0]}\n\tNoto Sans\n"
            "fc-list\t-f\t%{family[0]}\t%{style[0]}\t%{weight}\t%{slant}\t%{width}"
            "\t%{index}\t%{file|translate(\t\n,##)}\n\n"
            "fc-match\t-f\t%{family[0]}\n\tNoto Sans\n");
}

TEST(CommandPath, SearchOrderAndEmptyEntries) {
  TempDir dir;
  writeText(dir / "a/tool", "");
  writeText(dir / "b/tool", "");
  writeText(dir / "b/other", "");
  struct Case {
    std::string path;  // unset when empty
    std::string cwd;
    std::string name;
    std::string want;
  };
  // The first directory holding the name wins: "tool" is found in a, and "other" only in b.
  const std::string ab = dir / "a:" + dir / "b";
  // An empty entry (leading, or between "::") stands for ".", so the result is "./name". A
  // relative entry stays relative, as "b/other". An unset PATH finds nothing, even with the tool
  // in the working directory.
  const std::vector<Case> cases = {
      {ab, dir.path, "tool", dir / "a/tool"},
      {ab, dir.path, "other", dir / "b/other"},
      {ab, dir.path, "missing", "-"},
      // An empty entry is the working directory, wherever it stands.
      {":" + dir / "b", dir / "a", "tool", "./tool"},
      {dir / "x::", dir / "b", "other", "./other"},
      {"b", dir.path, "other", "b/other"},
      {"", dir / "a", "tool", "-"},
  };
  for (const auto& c : cases) {
    Env env;
    if (!c.path.empty()) env.emplace_back("PATH", c.path);
    std::string got = isolated(env, [&] {
      // chdir happens in the child, so relative entries resolve there without moving the test
      // process.
      if (::chdir(c.cwd.c_str()) != 0) return std::string("<chdir>");
      auto found = toolkit_sync::commandPath(c.name);
      return found ? *found : std::string("-");
    });
    EXPECT_EQ(got, c.want) << c.path << " " << c.name;
  }
}

// ---------------------------------------------------------------- ini files

TEST(DesktopFiles, IniEditKeepsEverythingElse) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Cases cover, in order: a missing file, which becomes a new group; appending to the group's
  // end; replacing the whole rest of the line; CRLF kept; commented keys ignored; the last key
  // line across repeated groups; a key in an earlier group of the name; insertion before a blank
  // line; a file without a final line feed; and a new group after another group. "[ Settings ]"
  // and "[Settings.x]" are different groups.
  const std::vector<Case> cases = {
      {"", "[Settings]\nk=V\n"},
      {"# theme\n[Settings]\ngtk-theme-name=Adwaita\n",
       "# theme\n[Settings]\ngtk-theme-name=Adwaita\nk=V\n"},
      // The whole rest of the line is the old value: ini readers know no inline comments.
      {"[Settings]\nk = Old 10 # not a comment\nz=1\n", "[Settings]\nk = V\nz=1\n"},
      {"[Settings]\r\nk=Old\r\nz=1\r\n", "[Settings]\r\nk=V\r\nz=1\r\n"},
      {"[Settings]\n#k=commented\n;k=too\nk=\n", "[Settings]\n#k=commented\n;k=too\nk=V\n"},
      // The last line of the key in the last group of the name is the one readers keep.
      {"[Settings]\nk=A\n[Other]\nk=B\n[Settings]\nk=C\nk=D\n",
       "[Settings]\nk=A\n[Other]\nk=B\n[Settings]\nk=C\nk=V\n"},
      {"[Settings]\nk=A\n[Other]\nx=1\n[Settings]\nz=2\n",
       "[Settings]\nk=V\n[Other]\nx=1\n[Settings]\nz=2\n"},
      {"[Settings]\na=1\n\n[Other]\nb=2\n", "[Settings]\na=1\nk=V\n\n[Other]\nb=2\n"},
      {"[Settings]\na=1", "[Settings]\na=1\nk=V\n"},
      {"[Other]\nk=1", "[Other]\nk=1\n\n[Settings]\nk=V\n"},
      {"[ Settings ]\nk=1\n[Settings.x]\nk=2\nkk=3\n",
       "[ Settings ]\nk=1\n[Settings.x]\nk=2\nkk=3\n\n[Settings]\nk=V\n"},
      {"top=1\n[Settings]\n\tk\t=\tOld\n", "top=1\n[Settings]\n\tk\t=\tV\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / "conf/settings.ini";
    std::filesystem::remove_all(dir / "conf");
    // An empty "before" writes no file, which shows that a missing file is handled like an empty
    // one.
    if (*c.before) writeText(path, c.before);
    EXPECT_TRUE(toolkit_sync::updateDocument(path, "Settings", "k", "V")) << c.before;
    EXPECT_EQ(readText(path), c.after) << c.before;
  }

  // A value that would start another line is refused and nothing is written.
  std::string path = dir / "settings.ini";
  writeText(path, "[Settings]\nk=1\n");
  // A line feed in the value would add a key line of its own, so the edit is refused and the file
  // keeps its bytes.
  EXPECT_FALSE(toolkit_sync::updateDocument(path, "Settings", "k", "V\nother=1"));
  EXPECT_EQ(readText(path), "[Settings]\nk=1\n");
  // An unreadable file is not replaced.
  std::filesystem::create_directories(dir / "isdir");
  // A directory at the path cannot be read as a file, so updateDocument returns false and leaves
  // it in place.
  EXPECT_FALSE(toolkit_sync::updateDocument(dir / "isdir", "Settings", "k", "V"));
}

TEST(DesktopFiles, PathsFromTheEnvironment) {
  struct Case {
    Env env;
    const char* config;
    const char* shell;
  };
  // NOCTALIA_STATE_HOME comes before XDG_STATE_HOME, and every empty variable counts as unset. In
  // the last case a relative NOCTALIA_STATE_HOME is used as given even without HOME, while the
  // config path fails with HomeUnavailable.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, "/h/.config/gtk-3.0/settings.ini",
       "/h/.local/state/noctalia/settings.toml"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}},
       "/c/gtk-3.0/settings.ini", "/s/noctalia/settings.toml"},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"NOCTALIA_STATE_HOME", "/n"}},
       "/h/.config/gtk-3.0/settings.ini", "/n/noctalia/settings.toml"},
      // Empty variables count as unset.
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"NOCTALIA_STATE_HOME", ""}},
       "/h/.config/gtk-3.0/settings.ini", "/h/.local/state/noctalia/settings.toml"},
      {{{"HOME", ""}}, "HomeUnavailable", "HomeUnavailable"},
      {{{"NOCTALIA_STATE_HOME", "rel"}}, "HomeUnavailable", "rel/noctalia/settings.toml"},
  };
  for (const auto& c : cases) {
    std::string got = isolated(c.env, [] {
      auto a = toolkit_sync::configPath("gtk-3.0/settings.ini");
      auto b = toolkit_sync::noctaliaSettingsPath();
      return (a ? *a : std::string(lm::errorName(a.error()))) + "|" +
             (b ? *b : std::string(lm::errorName(b.error())));
    });
    EXPECT_EQ(got, std::string(c.config) + "|" + c.shell);
  }
}

// ---------------------------------------------------------------- synchronisation

struct Desktop {
  TempDir dir;
  std::string bin;
  std::string log = dir / "tool.log";
  Env env;

  explicit Desktop(std::vector<std::pair<std::string, std::string>> tools = {
                       {"gsettings", "/usr/bin/gsettings"}, {"noctalia", kFakes + "/noctalia"}}) {
    bin = toolDir(dir, tools);
    // Every home and XDG directory is under the temporary directory. GSETTINGS_BACKEND=keyfile
    // keeps gsettings writes in a file there, and XDG_DATA_DIRS=/usr/share lets gsettings find the
    // installed schemas.
    env = {{"PATH", bin},
           {"HOME", dir / "home"},
           {"XDG_CONFIG_HOME", dir / "config"},
           {"XDG_STATE_HOME", dir / "state"},
           {"XDG_DATA_DIRS", "/usr/share"},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"FAKE_TOOL_LOG", log}};
  }
  std::string config(std::string_view rel) const { return dir / ("config/" + std::string(rel)); }
  std::string shellFile() const { return dir / "state/noctalia/settings.toml"; }

  std::string apply(const FontSpec& s, toolkit_sync::Shell shell, Env extra = {}) const {
    Env e = env;
    // Each extra pair replaces any variable of that name, and an empty value leaves it unset:
    // {"HOME", ""} removes HOME altogether.
    for (auto& kv : extra) {
      std::erase_if(e, [&](const auto& p) { return p.first == kv.first; });
      if (!kv.second.empty()) e.push_back(kv);
    }
    return isolated(e, [&] { return reportText(toolkit_sync::applyForShell(s, shell)); });
  }
  std::string gsettingsFont() const {
    return isolated(env, [] {
      commands::Options options;
      // Read back through gsettings in the same environment, so the answer is GVariant text in
      // apostrophes ending with a line feed.
      options.argv = {"gsettings", "get", "org.gnome.desktop.interface", "font-name"};
      auto r = commands::run(options);
      return r && r->term.succeeded() ? r->stdout : std::string("<failed>");
    });
  }
};

TEST(FontSync, WritesEveryTargetAndKeepsTheRestOfEachFile) {
  Desktop d;
  writeText(d.config("gtk-3.0/settings.ini"),
            "# my gtk settings\n[Settings]\ngtk-theme-name=Adwaita-dark\n"
            "gtk-font-name=Cantarell 11\ngtk-icon-theme-name=Papirus\n");
  writeText(d.config("qt5ct/qt5ct.conf"),
            "[Appearance]\nstyle=Fusion\n\n[Fonts]\nfixed=\"Hack,10,-1,5,50,0,0,0,0,0\"\n"
            "general=\"Cantarell,11,-1,5,50,0,0,0,0,0\"\n\n[Interface]\nmenus_have_icons=true\n");
  writeText(d.shellFile(),
            "# shell\n[shell]\nfont_family = \"Cantarell\"\nanimations = true\n\n"
            "[accessibility]\nui_scale = 1\n");

  // "QT6CT:kde" makes qt6ct active despite its case, and qt5ct inactive; qt5ct is still available
  // through its file. The shell is partial: it takes only the family and the scale. qt5ct is
  // partial because the Qt 5 string has no stretch field and this face is condensed.
  EXPECT_EQ(d.apply(spec("Noto Sans", "Bold Italic", 700, "italic", "condensed", 10),
                    toolkit_sync::Shell::noctalia, {{"QT_QPA_PLATFORMTHEME", "QT6CT:kde"}}),
            "noctalia partial 110\n"
            "gtk3 synced 111\n"
            "gtk4 synced 111\n"
            "gsettings synced 111\n"
            "qt5ct partial 100\n"
            "qt6ct synced 111\n"
            "failed 0\n");
  EXPECT_EQ(readText(d.config("gtk-3.0/settings.ini")),
            "# my gtk settings\n[Settings]\ngtk-theme-name=Adwaita-dark\n"
            "gtk-font-name=Noto Sans, Bold Italic Condensed 10\ngtk-icon-theme-name=Papirus\n");
  EXPECT_EQ(readText(d.config("gtk-4.0/settings.ini")),
            "[Settings]\ngtk-font-name=Noto Sans, Bold Italic Condensed 10\n");
  EXPECT_EQ(readText(d.config("qt5ct/qt5ct.conf")),
            "[Appearance]\nstyle=Fusion\n\n[Fonts]\nfixed=\"Hack,10,-1,5,50,0,0,0,0,0\"\n"
            "general=\"Noto Sans,10,-1,5,75,1,0,0,0,0\"\n\n[Interface]\nmenus_have_icons=true\n");
  EXPECT_EQ(readText(d.config("qt6ct/qt6ct.conf")),
            "[Fonts]\ngeneral=\"Noto Sans,10,-1,5,700,1,0,0,0,0,0,0,0,0,75,1\"\n");
  // The [shell] family and [accessibility] ui_scale are replaced in place, and a [bar.default]
  // table is appended for font_scale; the comment and the other keys stay.
  EXPECT_EQ(readText(d.shellFile()),
            "# shell\n[shell]\nfont_family = \"Noto Sans\"\nanimations = true\n\n"
            "[accessibility]\nui_scale = 0.8333333333333334\n\n"
            "[bar.default]\nfont_scale = 0.8333333333333334\n");
  EXPECT_EQ(d.gsettingsFont(), "'Noto Sans, Bold Italic Condensed 10'\n");
  // One reload message to the shell after its file was written.
  EXPECT_EQ(readText(d.log), "noctalia\tmsg\tconfig-reload\n");

  // A plain family: every target holds it whole; qt5ct, found by its file, is not in
  // effect without the variable.
  EXPECT_EQ(d.apply(spec("Noto Sans", "", 700, "italic", "condensed", 11),
                    toolkit_sync::Shell::noctalia),
            "noctalia synced 111\n"
            "gtk3 synced 111\n"
            "gtk4 synced 111\n"
            "gsettings synced 111\n"
            "qt5ct synced 101\n"
            "qt6ct synced 101\n"
            "failed 0\n");
  EXPECT_EQ(readText(d.config("gtk-4.0/settings.ini")), "[Settings]\ngtk-font-name=Noto Sans, 11\n");
  EXPECT_EQ(readText(d.config("qt6ct/qt6ct.conf")),
            "[Fonts]\ngeneral=\"Noto Sans,11,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n");
  EXPECT_NE(readText(d.config("qt5ct/qt5ct.conf")).find("general=\"Noto Sans,11,-1,5,50,0,0,0,0,0\"\n"),
            std::string::npos);
  EXPECT_NE(readText(d.shellFile()).find("ui_scale = 0.9166666666666666\n"), std::string::npos);
  EXPECT_EQ(d.gsettingsFont(), "'Noto Sans, 11'\n");
}

TEST(FontSync, OtherShellsLeaveTheShellAlone) {
  for (auto shell : {toolkit_sync::Shell::dms, toolkit_sync::Shell::none}) {
    Desktop d;
    writeText(d.shellFile(), "[shell]\nfont_family = \"Cantarell\"\n");
    // The shell target is unavailable with every flag clear. The Qt tools, with no file, no
    // program and no platform theme, are unavailable and not written, yet report synced.
    EXPECT_EQ(d.apply(spec("Inter"), shell),
              "noctalia unavailable 000\n"
              "gtk3 synced 111\n"
              "gtk4 synced 111\n"
              "gsettings synced 111\n"
              "qt5ct unavailable 001\n"
              "qt6ct unavailable 001\n"
              "failed 0\n");
    EXPECT_EQ(readText(d.shellFile()), "[shell]\nfont_family = \"Cantarell\"\n");
    // A missing log means no fake ran: the shell was neither written nor asked to reload.
    EXPECT_EQ(readText(d.log), "<FileNotFound>");
    EXPECT_FALSE(toolkit_sync::pathExists(d.config("qt5ct/qt5ct.conf")));
  }
}

TEST(FontSync, TargetsWithoutHomeToolOrFile) {
  {
    // No home anywhere: every file target fails; gsettings (kept away from any real
    // home by its memory backend) is still written.
    Desktop d;
    // With no home, every file path fails. The shell, GTK 3 and 4 and qt5ct, active through the
    // variable, count as available but failed, which makes four failures. The memory backend lets
    // gsettings succeed without any home.
    EXPECT_EQ(d.apply(spec("Inter"), toolkit_sync::Shell::noctalia,
                      {{"HOME", ""},
                       {"XDG_CONFIG_HOME", ""},
                       {"XDG_STATE_HOME", ""},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"QT_QPA_PLATFORMTHEME", "qt5ct"}}),
              "noctalia failed 110\n"
              "gtk3 failed 110\n"
              "gtk4 failed 110\n"
              "gsettings synced 111\n"
              "qt5ct failed 110\n"
              "qt6ct unavailable 001\n"
              "failed 4\n");
    // No reload is sent when the shell's settings were not written.
    EXPECT_EQ(readText(d.log), "<FileNotFound>");
  }
  {
    // No tools: gsettings and the shell's reload are skipped; qt6ct is found on PATH.
    Desktop d(std::vector<std::pair<std::string, std::string>>{{"qt6ct", "/bin/true"}});
    // The shell counts as synced once its file is written, even with no program to ask for a
    // reload. gsettings is absent from PATH and unavailable, and qt6ct is found on PATH, so its
    // file is created although it is inactive.
    EXPECT_EQ(d.apply(spec("Inter"), toolkit_sync::Shell::noctalia),
              "noctalia synced 111\n"
              "gtk3 synced 111\n"
              "gtk4 synced 111\n"
              "gsettings unavailable 001\n"
              "qt5ct unavailable 001\n"
              "qt6ct synced 101\n"
              "failed 0\n");
    EXPECT_EQ(readText(d.config("qt6ct/qt6ct.conf")),
              "[Fonts]\ngeneral=\"Inter,12,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n");
  }
  {
    // gsettings without its schema fails; an unreadable GTK file fails only its target.
    Desktop d;
    // A directory in place of the GTK 3 file fails only that target, and the GTK 4 file is still
    // written. Pointing XDG_DATA_DIRS at an empty place leaves gsettings without its schema, so it
    // fails.
    std::filesystem::create_directories(d.config("gtk-3.0/settings.ini"));
    EXPECT_EQ(d.apply(spec("Inter"), toolkit_sync::Shell::none,
                      {{"XDG_DATA_DIRS", d.dir / "nothing"}}),
              "noctalia unavailable 000\n"
              "gtk3 failed 110\n"
              "gtk4 synced 111\n"
              "gsettings failed 110\n"
              "qt5ct unavailable 001\n"
              "qt6ct unavailable 001\n"
              "failed 2\n");
  }
}

TEST(FontSync, AFifoAtADesktopFileFailsItsTargetWithoutWaiting) {
  Desktop d;
  const std::vector<std::string> specials = {d.config("gtk-3.0/settings.ini"),
                                             d.config("qt6ct/qt6ct.conf"), d.shellFile()};
  for (const auto& path : specials) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // FIFOs stand at the GTK 3, qt6ct and shell files. A FIFO that is opened for reading with no
    // writer blocks, so any reader that opens one hangs.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  // Nobody ever writes to the FIFOs: a reader that opened one would wait forever.
  std::string got = isolated(d.env, [&] {
    ::alarm(20);
    return reportText(toolkit_sync::applyForShell(spec("Inter"), toolkit_sync::Shell::noctalia));
  });
  // Each FIFO fails its own target, and qt6ct, available through the FIFO but inactive, reads 100.
  // The other targets are written as usual.
  EXPECT_EQ(got,
            "noctalia failed 110\n"
            "gtk3 failed 110\n"
            "gtk4 synced 111\n"
            "gsettings synced 111\n"
            "qt5ct unavailable 001\n"
            "qt6ct failed 100\n"
            "failed 3\n");
  for (const auto& path : specials) {
    struct stat st {};
    // lstat does not follow links, so this proves the FIFO itself is still there rather than a
    // file written in its place.
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << path << " was replaced";
  }
}

// What the program reads back of a desktop file is its limit; a sync never writes past
// it. Each file holds a value one byte shorter than the new one, so a file at the limit
// would grow past it ("failed", left as it is, still read as out of step) and a file one
// byte below would reach it exactly (written, and read back in step).
TEST(FontSync, AFileTheSyncWouldTakePastTheReadLimitIsLeftAlone) {
  Desktop d;
  const std::vector<std::pair<std::string, std::string>> files = {
      {d.config("gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=Inter, 9\n"},
      {d.config("gtk-4.0/settings.ini"), "[Settings]\ngtk-font-name=Inter, 9\n"},
      {d.config("qt5ct/qt5ct.conf"), "[Fonts]\ngeneral=\"Inter,9,-1,5,50,0,0,0,0,0\"\n"},
      {d.config("qt6ct/qt6ct.conf"), "[Fonts]\ngeneral=\"Inter,9,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n"},
      {d.shellFile(), "[shell]\nfont_family = \"Inte\"\n[accessibility]\nui_scale = 1\n[bar.default]\nfont_scale = 1\n"},
  };
  // Builds each file to exactly `size` bytes: head + '#' + (size - head.size() - 2) x's + '\n'.
  // The padding is a comment line to both ini and TOML readers. Each head's value is one byte
  // shorter than the new one ("Inter, 9" against "Inter, 12", "Inte" against "Inter").
  auto fill = [&](size_t size) {
    for (const auto& [path, head] : files) {
      std::string text = head + "#" + std::string(size - head.size() - 2, 'x') + "\n";
      writeText(path, text);
    }
  };
  auto whole = [](const std::string& path) {
    // Reads up to 4 MiB, past the limit, so a file grown beyond it would be noticed rather than
    // cut off.
    auto text = lm::readFile(path, 4 << 20);
    return text ? *text : std::string("<unreadable>");
  };
  auto inspect = [&] {
    return isolated(d.env, [] {
      return reportText(toolkit_sync::inspectForShell(spec("Inter"), toolkit_sync::Shell::noctalia));
    });
  };
  const Env qt = {{"QT_QPA_PLATFORMTHEME", "qt5ct:qt6ct"}};
  const size_t limit = toolkit_sync::kMaxDesktopFileBytes;
  // The write limit must equal the configuration reader's own, or files could be written that
  // later reads refuse.
  ASSERT_EQ(limit, ConfigDocument::kMaxFileBytes);

  fill(limit);
  std::vector<std::string> before;
  for (const auto& file : files) before.push_back(whole(file.first));
  // At the limit, each file target would grow by one byte and is refused. gsettings is unaffected,
  // and the report shows five failures.
  EXPECT_EQ(d.apply(spec("Inter"), toolkit_sync::Shell::noctalia, qt),
            "noctalia failed 110\n"
            "gtk3 failed 110\n"
            "gtk4 failed 110\n"
            "gsettings synced 111\n"
            "qt5ct failed 110\n"
            "qt6ct failed 110\n"
            "failed 5\n");
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(whole(files[i].first) == before[i]) << files[i].first << " was rewritten";  // a MiB each
  }
  EXPECT_EQ(readText(d.log), "<FileNotFound>");  // nothing written, nothing to reload
  // Inspection runs without the Qt variable, so the Qt tools read 100 here. Every refused file
  // reads as drifted, and inspection never reports failed.
  EXPECT_EQ(inspect(),
            "noctalia drifted 110\n"
            "gtk3 drifted 110\n"
            "gtk4 drifted 110\n"
            "gsettings synced 111\n"
            "qt5ct drifted 100\n"
            "qt6ct drifted 100\n"
            "failed 0\n");

  fill(limit - 1);
  // One byte below the limit, each write grows the file to exactly the limit and is accepted.
  EXPECT_EQ(d.apply(spec("Inter"), toolkit_sync::Shell::noctalia, qt),
            "noctalia synced 111\n"
            "gtk3 synced 111\n"
            "gtk4 synced 111\n"
            "gsettings synced 111\n"
            "qt5ct synced 111\n"
            "qt6ct synced 111\n"
            "failed 0\n");
  // Every file ends at exactly kMaxDesktopFileBytes bytes, the most a later read accepts.
  for (const auto& file : files) EXPECT_EQ(whole(file.first).size(), limit) << file.first;
  // Read back at exactly the limit, every target is in step.
  EXPECT_EQ(inspect(),
            "noctalia synced 111\n"
            "gtk3 synced 111\n"
            "gtk4 synced 111\n"
            "gsettings synced 111\n"
            "qt5ct synced 101\n"
            "qt6ct synced 101\n"
            "failed 0\n");
}

// The one check every desktop file's write goes through, also for a reader with a
// smaller limit (the uwsm fragment's).
TEST(DesktopFiles, AWriteLongerThanItsReaderTakesIsRefusedAndTheFileKept) {
  TempDir dir;
  const std::string path = dir / "sub/file";
  // Exactly `most` bytes are accepted, and the missing "sub" directory is created on the way.
  EXPECT_TRUE(toolkit_sync::writeDesktopFile(path, "1234", 4));
  // One byte over `most` is refused, and the earlier content stays.
  EXPECT_FALSE(toolkit_sync::writeDesktopFile(path, "12345", 4));
  EXPECT_EQ(readText(path), "1234");
  // A refused write to a new path leaves nothing behind.
  EXPECT_FALSE(toolkit_sync::writeDesktopFile(dir / "new", "12345", 4));
  EXPECT_FALSE(toolkit_sync::pathExists(dir / "new"));
}

}  // namespace
