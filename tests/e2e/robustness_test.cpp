// lumaren-config under the conditions real desktops produce: hand-written files with odd
// bytes, hostile requests, full disks, other users' permissions, strange things at the
// paths it uses, parallel runs and killed processes. Whatever happens, no byte outside
// a change is lost, every failure is a failure document, and nothing hangs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/private_mounts.h"
#include "support/sandbox.h"

namespace {

using lmtest::RunResult;
using lmtest::Sandbox;

const std::vector<std::string> kFiles = {"wm", "layout", "input", "outputs", "rules", "appearance"};
const std::string kSource = LUMAREN_SOURCE_DIR;

std::string failure(const std::string& code, const std::string& message) {
  return R"({"ok":false,"protocol":1,"code":")" + code + R"(","message":")" + message + "\"}\n";
}

std::optional<std::string> contentOf(const std::string& path) {
  if (!lmtest::exists(path)) return std::nullopt;
  return lmtest::readFile(path);
}

std::map<std::string, std::optional<std::string>> contents(const Sandbox& sb) {
  std::map<std::string, std::optional<std::string>> c;
  for (const auto& name : kFiles) c[name] = contentOf(sb.file(name));
  return c;
}

// Runs lumaren-config under a watchdog: a run that hangs ends with status 124.
RunResult bounded(const Sandbox& sb, const std::vector<std::string>& args, std::string_view input = {},
                  const std::vector<std::string>& prefix = {},
                  const std::string& program = LUMAREN_CONFIG_BIN) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/timeout", "20", program});
  argv.insert(argv.end(), args.begin(), args.end());
  return lmtest::run(argv, sb.env(), input, sb.root.path);
}

std::string topString(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  return m != nullptr && m->isString() ? m->text : "<absent>";
}

std::string generationOf(const Sandbox& sb) {
  auto r = bounded(sb, {"raw", "--file", "wm"});
  EXPECT_EQ(r.status, 0) << r.out;
  return topString(r.out, "generation");
}

std::string request(const Sandbox& sb, const std::string& members) {
  return R"({"protocol":1,"expected_generation":")" + generationOf(sb) + "\"," + members + "}";
}

RunResult applyRequest(const Sandbox& sb, const std::string& members, const std::vector<std::string>& prefix = {}) {
  return bounded(sb, {"apply", "--request", "-"}, request(sb, members), prefix);
}

// The typed value a snapshot document gives a catalog field, as compact JSON.
std::string fieldValue(const std::string& doc, std::string_view id) {
  auto v = lm::json::parse(doc);
  if (!v || !v->isObject()) return "<not json: " + doc.substr(0, 200) + ">";
  const lm::json::Value* fields = v->find("fields");
  if (fields == nullptr || !fields->isArray()) return "<no fields>";
  for (const auto& f : fields->items) {
    const lm::json::Value* fid = f.find("id");
    if (fid != nullptr && fid->isString() && fid->text == id) {
      const lm::json::Value* value = f.find("value");
      return value == nullptr ? "<absent>" : lm::json::stringify(*value);
    }
  }
  return "<no such field>";
}

std::string snapshotValue(const Sandbox& sb, std::string_view id) {
  auto r = bounded(sb, {"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  return fieldValue(r.out, id);
}

// Names in dir that the writer's temporary files use.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(".lumaren-", 0) == 0) found.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> leftovers(const Sandbox& sb) {
  auto found = temporaryFiles(sb.configDir());
  for (const auto& f : temporaryFiles(sb.state_home + "/lumaren/config-writer")) found.push_back(f);
  return found;
}

// ---------------------------------------------------------------------------------
// Hand-written files

struct Handwritten {
  const char* name;
  std::string before;
  std::optional<std::string> after;  // none: the change must be refused, the file kept
};

TEST(Robustness, HandWrittenBytesSurviveAFieldChangeOrTheChangeIsRefused) {
  using namespace std::string_literals;
  const std::vector<Handwritten> cases = {
      {"nul in a comment", "# \0\0 odd\n[layout]\ngaps_inner = 3 # mine\n"s,
       "# \0\0 odd\n[layout]\ngaps_inner = 7 # mine\n"s},
      {"bytes that are not UTF-8", "# caf\xe9\n[layout]\ngaps_inner = 3 # \xc3\n",
       "# caf\xe9\n[layout]\ngaps_inner = 7 # \xc3\n"},
      {"carriage returns, doubled", "[layout]\r\ngaps_inner = 3\r\r\n# end\r\n",
       "[layout]\r\ngaps_inner = 7\r\r\n# end\r\n"},
      {"quoted key", "[layout]\n\"gaps_inner\"\t=\t3\t# q\n", "[layout]\n\"gaps_inner\"\t=\t7\t# q\n"},
      {"header with blanks and a comment", "[ layout ] # main\n  gaps_inner=3\n",
       "[ layout ] # main\n  gaps_inner=7\n"},
      {"last line without a line feed", "[layout]\ngaps_inner = 3 # x", "[layout]\ngaps_inner = 7 # x"},
      {"duplicate keys: the last one counts", "[layout]\ngaps_inner = 3\ngaps_inner = 4 # wins\n",
       "[layout]\ngaps_inner = 3\ngaps_inner = 7 # wins\n"},
      {"a quote left open on another line", "[layout]\nname = \"abc\ngaps_inner = 3\n",
       "[layout]\nname = \"abc\ngaps_inner = 7\n"},
      {"hash and equals inside quotes", "[layout]\n\"a#b=c\" = '#='\ngaps_inner = 3\n",
       "[layout]\n\"a#b=c\" = '#='\ngaps_inner = 7\n"},
      {"only a comment, no line feed", "# c", "# c\n\n[layout]\ngaps_inner = 7\n"},
      {"lone carriage returns", "[layout]\rgaps_inner = 3\r", std::nullopt},
      {"byte order mark before the header", "\xef\xbb\xbf[layout]\ngaps_inner = 3\n", std::nullopt},
      {"value continued over lines", "[layout]\nfoo = [\n 1,\n]\ngaps_inner = 3\n", std::nullopt},
      {"multi-line string", "[layout]\nfoo = \"\"\"\ngaps_inner = 9\n\"\"\"\ngaps_inner = 3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    lmtest::writeFile(sb.file("layout"), c.before);
    auto r = applyRequest(sb, R"("changes":[{"id":"layout.gaps_inner","value":7}])");
    if (c.after) {
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
      EXPECT_EQ(contentOf(sb.file("layout")), *c.after);
      EXPECT_EQ(snapshotValue(sb, "layout.gaps_inner"), "7");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(topString(r.out, "code"), "invalid_value") << r.out;
      EXPECT_EQ(contentOf(sb.file("layout")), c.before);
    }
    EXPECT_TRUE(leftovers(sb).empty());
  }
}

TEST(Robustness, StringValuesThatCouldBreakTheirLineStayOnIt) {
  // Each value is written as one JSON string literal on the key's line: no line feed,
  // comment mark or quote in it may end the value early or start another line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a\nb")", R"("a\nb")"},         {R"("a # b")", R"("a # b")"},
      {R"("a\"b")", R"("a\"b")"},         {R"("it's")", R"("it's")"},
      {R"("back\\")", R"("back\\")"},     {R"("\r\t\u0000\u001b")", R"("\r\t\u0000\u001b")"},
      {R"("[x]\n[y]")", R"("[x]\n[y]")"}, {R"("caf\u00e9")", "\"caf\xc3\xa9\""},
  };
  for (const auto& [json, literal] : cases) {
    SCOPED_TRACE(json);
    Sandbox sb;
    lmtest::writeFile(sb.file("input"), "# keyboard\n[input]\nxkb_layout = \"us\" # mine\nrepeat_rate = 25\n");
    auto r = applyRequest(sb, R"("changes":[{"id":"input.xkb_layout","value":)" + json + "}]");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(contentOf(sb.file("input")),
              "# keyboard\n[input]\nxkb_layout = " + literal + " # mine\nrepeat_rate = 25\n");
    EXPECT_EQ(snapshotValue(sb, "input.repeat_rate"), "25");
  }
}

TEST(Robustness, HostileRequestsFailWithTheirDocumentAndWriteNothing) {
  Sandbox sb;
  const std::string text = "[layout]\ngaps_inner = 3\n";
  lmtest::writeFile(sb.file("layout"), text);
  const auto before = contents(sb);
  const std::string gen = generationOf(sb);
  auto head = R"({"protocol":1,"expected_generation":")" + gen + "\"";
  auto change = [&](const std::string& id, const std::string& value) {
    return head + R"(,"changes":[{"id":")" + id + R"(","value":)" + value + "}]}";
  };
  struct Case {
    std::string request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "JsonDepthExceeded"},
      {std::string(5000000, '['), "StreamTooLong"},
      {change("layout.gaps_inner", "9223372036854775808"), "InvalidInteger"},
      {change("layout.gaps_inner", "\"NaN\""), "InvalidInteger"},
      {change("layout.master_ratio", "1e400"), "InvalidNumber"},
      {change("layout.master_ratio", "\"inf\""), "InvalidNumber"},
      {change("input.xkb_layout", R"("\ud800")"), "SyntaxError"},
      {change("input.xkb_layout", "\"" + std::string(1100000, 'a') + "\""), "ConfigTooLarge"},
      {change("layout", "1"), "UnknownField"},
      {head + R"(,"protocol":1})", "DuplicateField"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // From a file: a child that stops reading early must not end this process by SIGPIPE.
    lmtest::writeFile(sb.root / "req", c.request);
    auto r = bounded(sb, {"apply", "--request", "req"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(topString(r.out, "message"), c.message) << r.out.substr(0, 300);
    EXPECT_EQ(contents(sb), before);
  }
  EXPECT_EQ(generationOf(sb), gen);
}

// ---------------------------------------------------------------------------------
// Hostile conditions

TEST(Robustness, AFullDiskMidCommitLeavesEveryFileAsItWas) {
  Sandbox sb;
  lmtest::inPrivateMounts("", [&] {
    ASSERT_EQ(::mount("tmpfs", sb.configDir().c_str(), "tmpfs", 0, "size=256k"), 0) << errno;
    const std::string wm = "# my desktop\n[blur]\nradius = 5  # soft\n";
    const std::string layout = "# mine\n[layout]\ngaps_inner = 3\n";
    lmtest::writeFile(sb.file("wm"), wm);
    lmtest::writeFile(sb.file("layout"), layout);
    // Leave one page free: the small wm text fits, the big layout text does not.
    lmtest::writeFile(sb.configDir() + "/pad", std::string(4096, 'p'));
    {
      int fd = ::open((sb.configDir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    ASSERT_EQ(::unlink((sb.configDir() + "/pad").c_str()), 0);
    const std::string big = "# " + std::string(64 * 1024, 'x') + "\\n[layout]\\ngaps_inner = 4\\n";
    auto r = applyRequest(sb, R"("backup_dir":")" + sb.root.path + R"(/backups","raw_files":{"layout":")" + big +
                           R"("},"changes":[{"id":"blur.radius","value":9}])");
    EXPECT_EQ(r.out, failure("helper_error", "NoSpaceLeft"));
    EXPECT_EQ(contentOf(sb.file("wm")), wm);
    EXPECT_EQ(contentOf(sb.file("layout")), layout);
    EXPECT_FALSE(lmtest::exists(sb.state_home + "/lumaren/config-writer/active.json"));
    EXPECT_TRUE(leftovers(sb).empty());
    EXPECT_EQ(snapshotValue(sb, "blur.radius"), "5");
  });
}

TEST(Robustness, ParallelAppliesHaveOneWinnerAndNoTornFile) {
  Sandbox sb;
  const std::string pad = "# " + std::string(200000, '-') + "\n";
  lmtest::writeFile(sb.file("wm"), pad + "[blur]\nradius = 5\n");
  lmtest::writeFile(sb.file("layout"), pad + "[layout]\ngaps_inner = 3\n");
  const std::string gen = generationOf(sb);
  constexpr int kRuns = 10;
  for (int i = 0; i < kRuns; ++i) {
    const std::string v = std::to_string(10 + i);
    lmtest::writeFile(sb.root / ("req" + std::to_string(i)),
                      R"({"protocol":1,"expected_generation":")" + gen + R"(","backup_dir":")" + sb.root.path +
                          "/b" + v + R"(","changes":[{"id":"blur.radius","value":)" + v +
                          R"(},{"id":"layout.gaps_inner","value":)" + v + "}]}");
  }
  // One shell starts them all at once and waits; snapshots run among them.
  std::string script;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    script += "\"$0\" apply --request req" + n + " >out" + n + " 2>&1 & \"$0\" snapshot >snap" + n + " 2>&1 & ";
  }
  script += "wait";
  auto all = lmtest::run({"/usr/bin/timeout", "60", "/bin/sh", "-c", script, LUMAREN_CONFIG_BIN}, sb.env(), {},
                         sb.root.path);
  ASSERT_EQ(all.status, 0) << all.err;
  int winners = 0;
  std::string winner;
  for (int i = 0; i < kRuns; ++i) {
    std::string out = lmtest::readFile(sb.root / ("out" + std::to_string(i)));
    if (out.rfind(R"({"ok":true)", 0) == 0) {
      ++winners;
      winner = std::to_string(10 + i);
    } else {
      EXPECT_TRUE(out == failure("config_writer_busy", "ConfigWriterBusy") ||
                  out == failure("external_change", "ExternalChange"))
          << out;
    }
    std::string snap = lmtest::readFile(sb.root / ("snap" + std::to_string(i)));
    EXPECT_TRUE(snap.rfind(R"({"ok":true)", 0) == 0 || snap == failure("config_writer_busy", "ConfigWriterBusy"))
        << snap.substr(0, 200);
  }
  // Busy fails at once, so the snapshots may crowd out every apply; never two win.
  ASSERT_LE(winners, 1);
  EXPECT_EQ(contentOf(sb.file("wm")), pad + "[blur]\nradius = " + (winner.empty() ? "5" : winner) + "\n");
  EXPECT_EQ(contentOf(sb.file("layout")),
            pad + "[layout]\ngaps_inner = " + (winner.empty() ? "3" : winner) + "\n");
  EXPECT_TRUE(leftovers(sb).empty());
}

TEST(Robustness, AnotherUsersPermissionsFailCleanly) {
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::string text = "# mine\n[layout]\ngaps_inner = 3\n";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> arrange;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"read-only configuration directory", [](Sandbox& sb) { ::chmod(sb.configDir().c_str(), 0555); },
       "permission_denied", "AccessDenied"},
      {"unreadable configuration file", [](Sandbox& sb) { ::chmod(sb.file("layout").c_str(), 0); },
       "permission_denied", "AccessDenied"},
      {"read-only state directory",
       [](Sandbox& sb) {
         lmtest::run({"/bin/rm", "-rf", sb.state_home + "/lumaren"}, {});
         ::chmod(sb.state_home.c_str(), 0555);
       },
       "permission_denied", "AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    lmtest::writeFile(sb.file("layout"), text);
    const std::string req = request(sb, R"("changes":[{"id":"layout.gaps_inner","value":7}])");
    // The other user may not be able to enter the directories above the build (a home
    // directory or a checkout made by mktemp is 0700), so it runs a copy of its own.
    const std::string program = sb.root / "lumaren-config";
    ASSERT_EQ(lmtest::run({"/bin/cp", LUMAREN_CONFIG_BIN, program}, {}).status, 0);
    ASSERT_EQ(lmtest::run({"/bin/chown", "-R", "65534:65534", sb.root.path}, {}).status, 0);
    c.arrange(sb);
    auto r = bounded(sb, {"apply", "--request", "-"}, req, nobody, program);
    EXPECT_EQ(r.out, failure(c.code, c.message));
    EXPECT_EQ(lmtest::readFile(sb.file("layout")), text);
    EXPECT_TRUE(leftovers(sb).empty());
  }
}

// ---------------------------------------------------------------------------------
// Desktop files of other programs

// An array of the shell's own that runs over several lines is not replaced: the font
// sync leaves the whole file as it was. (The last text is not TOML at all: an inline
// table may not go on over lines.) A string over several lines is one value, replaced
// whole.
TEST(Robustness, AShellSettingContinuedOverLinesIsLeftAloneByTheFontSync) {
  if (::access("/usr/bin/fc-list", X_OK) != 0 || ::access("/usr/bin/fc-match", X_OK) != 0) {
    GTEST_SKIP() << "fontconfig is not installed";
  }
  Sandbox sb;
  const std::string bin = sb.root / "bin";
  lmtest::makeDirs(bin);
  for (const char* tool : {"fc-list", "fc-match"}) {
    ASSERT_EQ(::symlink((std::string("/usr/bin/") + tool).c_str(), (bin + "/" + tool).c_str()), 0);
  }
  sb.path = bin;
  sb.extra = {"FONTCONFIG_FILE=" + kSource + "/tests/fixtures/fonts/fonts.conf"};
  lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"DejaVu Sans\"\nsize_pt = 11\n");
  const std::string shell_dir = sb.state_home + "/noctalia";
  lmtest::makeDirs(shell_dir);
  const std::vector<std::string> shell_texts = {
      "[accessibility]\nui_scale = [\n  1.0,\n]\n",
      "[bar.default]\nfont_scale = {\n}\n",
  };
  for (const auto& text : shell_texts) {
    SCOPED_TRACE(text);
    lmtest::writeFile(shell_dir + "/settings.toml", text);
    auto r = applyRequest(sb, R"("changes":[{"id":"desktop.font.size_pt","value":13}])");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(lmtest::readFile(shell_dir + "/settings.toml"), text);
    // The other targets are still written.
    EXPECT_EQ(contentOf(sb.config_home + "/gtk-3.0/settings.ini"), "[Settings]\ngtk-font-name=DejaVu Sans, 13\n");
    lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"DejaVu Sans\"\nsize_pt = 11\n");
  }
  // A string over several lines is replaced whole, the comment after it kept.
  lmtest::writeFile(shell_dir + "/settings.toml", "# shell\n[shell]\nfont_family = \"\"\"\nCantarell\n\"\"\" # mine\n[bar]\n");
  ASSERT_EQ(applyRequest(sb, R"("changes":[{"id":"desktop.font.size_pt","value":13}])").status, 0);
  EXPECT_EQ(lmtest::readFile(shell_dir + "/settings.toml").rfind("# shell\n[shell]\nfont_family = \"DejaVu Sans\" # mine\n[bar]\n", 0),
            0u)
      << lmtest::readFile(shell_dir + "/settings.toml");
  lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"DejaVu Sans\"\nsize_pt = 11\n");
  // A value on one line is still replaced in place.
  lmtest::writeFile(shell_dir + "/settings.toml", "[shell]\nfont_family = \"\"\"Cantarell\"\"\" # mine\n");
  ASSERT_EQ(applyRequest(sb, R"("changes":[{"id":"desktop.font.size_pt","value":13}])").status, 0);
  EXPECT_EQ(lmtest::readFile(shell_dir + "/settings.toml").rfind("[shell]\nfont_family = \"DejaVu Sans\" # mine\n", 0),
            0u)
      << lmtest::readFile(shell_dir + "/settings.toml");
}

// ---------------------------------------------------------------------------------
// Requested changes that must read back as requested

// The list's readers split it at every ",", quotes or not, so an item holding a comma
// cannot read back as written (the shortcut "Super+," would come back as "\"Super+"
// and "\"", and the next save of the form would write those): it is refused, and the
// file keeps every byte. A quote or a backslash is written escaped and read back
// decoded.
TEST(Robustness, AShortcutWithACommaReadsBackAsWritten) {
  const std::string text = "[keybinds]\nscreenshot = [\"Print\"] # mine\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(["Super+,"])", std::nullopt},
      {R"(["Print", "Super+Shift+,"])", std::nullopt},
      {R"(["Super+\"", "Print"])", R"(["Super+\"","Print"])"},
      {R"(["Super+\\", "Super+\u007f"])", std::string(R"(["Super+\\","Super+)") + "\x7f\"]"},
      {R"(["Super+[", "Super+]", "Super+'"])", R"(["Super+[","Super+]","Super+'"])"},
  };
  for (const auto& [json, shown] : cases) {
    SCOPED_TRACE(json);
    Sandbox sb;
    lmtest::writeFile(sb.file("wm"), text);
    auto r = applyRequest(sb, R"("changes":[{"id":"screenshot","value":)" + json + "}]");
    if (shown) {
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
      EXPECT_EQ(snapshotValue(sb, "screenshot"), *shown);
    } else {
      EXPECT_EQ(r.out.substr(0, 300), failure("invalid_value", "InvalidStringList"));
      EXPECT_EQ(contentOf(sb.file("wm")), text);
      EXPECT_EQ(snapshotValue(sb, "screenshot"), R"(["Print"])");
    }
  }
}

// A field is written into the last plain table of its name, never into a repeated
// one, while every reader takes the key's last entry in any table of the name. A later
// repeated table holding the key would hide the new value: such a change is refused
// rather than reported as done, unless that table already holds the value requested.
// Where no plain table of the name exists, the one added would make a TOML reader
// refuse the file it read: refused too, saying where.
TEST(Robustness, AChangeShadowedByALaterRepeatedTableIsNotReportedAsDone) {
  const std::string shadowed = "[layout]\ngaps_inner = 1\n[[layout]]\ngaps_inner = 3\n";
  struct Case {
    std::string text;
    const char* value;
    bool refused;
    std::string detail = {};
  };
  const std::vector<Case> cases = {
      {shadowed, "7", true},
      {shadowed, "3", false},
      {"[[layout]]\ngaps_inner = 3\n", "7", true,
       ",\"detail\":\"layout.toml: line 4, column 1: Error while parsing table header: cannot redefine existing "
       "array 'layout' as table\""},
      {"[[layout]]\ngaps_inner = 3\n[layout]\ngaps_inner = 1\n", "7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " <- " + c.value);
    Sandbox sb;
    lmtest::writeFile(sb.file("layout"), c.text);
    auto r = applyRequest(sb, R"("changes":[{"id":"layout.gaps_inner","value":)" + std::string(c.value) + "}]");
    if (c.refused) {
      std::string want = failure("invalid_value", "ConflictingEdits");
      want.insert(want.size() - 2, c.detail);
      EXPECT_EQ(r.out.substr(0, 300), want);
      EXPECT_EQ(contentOf(sb.file("layout")), c.text);
      EXPECT_EQ(snapshotValue(sb, "layout.gaps_inner"), "3");
    } else {
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
      EXPECT_EQ(snapshotValue(sb, "layout.gaps_inner"), c.value);
    }
  }
}

// ---------------------------------------------------------------------------------
// Strange things at the paths the writer uses

// Something other than a regular file at the lock's path (a FIFO would block a plain
// open for ever) fails every locked command at once, as it does at a configuration path.
TEST(Robustness, AFifoAtTheLockFileFailsInsteadOfHanging) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, "InvalidArgument"},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }, "IsDir"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string dir = sb.state_home + "/lumaren/config-writer";
    lmtest::makeDirs(dir);
    ASSERT_EQ(c.make(dir + "/lock"), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"snapshot"}, {"raw", "--file", "wm"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + args[0]);
      auto r = bounded(sb, args);
      EXPECT_EQ(r.status, 1) << "124 is the watchdog: the command hung";
      EXPECT_EQ(r.out, failure("helper_error", c.message));
    }
  }
}

// A configuration file linked to /dev/null (a common way to empty one) is not swapped
// for a file of ours, neither in /dev nor in place of the link: the save fails and
// changes nothing. A link to a regular file, or a dangling one, is written through:
// the file keeps its bits, a new one is private.
TEST(Robustness, AFileLinkedToDevNullIsRefusedAndALinkedFileKeepsItsBits) {
  struct Case {
    const char* name;
    std::string target;  // relative to the sandbox root unless absolute
    unsigned mode;       // of the target afterwards; 0: the save fails
  };
  const std::vector<Case> cases = {
      {"device", "/dev/null", 0},
      {"dangling", "missing.toml", 0600},
      {"regular file", "mine.toml", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    lmtest::writeFile(sb.root / "mine.toml", "[blur]\nradius = 5\n");
    ASSERT_EQ(::chmod((sb.root / "mine.toml").c_str(), 0640), 0);
    const std::string target = c.target[0] == '/' ? c.target : sb.root / c.target;
    ASSERT_EQ(::symlink(target.c_str(), sb.file("wm").c_str()), 0);
    auto r = applyRequest(sb, R"("changes":[{"id":"blur.radius","value":9}])");
    char says[4096];
    const ssize_t n = ::readlink(sb.file("wm").c_str(), says, sizeof says);
    EXPECT_EQ(n < 0 ? "" : std::string(says, static_cast<size_t>(n)), target);
    if (c.mode == 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"code":"helper_error","message":"InvalidArgument","detail":")" +
                           sb.file("wm") + " -> /dev/null: the file the link leads to cannot be written (InvalidArgument)\"}\n");
      EXPECT_EQ(snapshotValue(sb, "blur.radius"), snapshotValue(Sandbox(), "blur.radius"));
      struct stat device;
      EXPECT_TRUE(::stat("/dev/null", &device) == 0 && S_ISCHR(device.st_mode));
      EXPECT_TRUE(temporaryFiles("/dev").empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(snapshotValue(sb, "blur.radius"), "9");
  }
}

// A damaged result receipt (a disk error, a hand edit) counts as unreadable, like an
// oversized one: the other receipts answer, and the output is still one JSON document.
TEST(Robustness, ADamagedResultReceiptStillGivesAJsonDocument) {
  std::string id = std::to_string(static_cast<int64_t>(::time(nullptr))) + "-damaged-0123456789";
  while (id.size() < 32) id += 'x';
  const std::vector<std::string> damaged = {
      std::string("\xff\0{\"ok\":tr", 10), R"({"ok":true,"save":"saved")", "[1]", R"("saved")",
      R"({"ok":true} trailing)", std::string(3, '\0'),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    Sandbox sb;
    const std::string dir = sb.state_home + "/lumaren/config-writer/receipts";
    lmtest::makeDirs(dir);
    lmtest::writeFile(dir + "/" + id + ".result", text, 0600);
    auto r = bounded(sb, {"operation-status", "--operation-id", id});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(topString(r.out, "receipt"), "unknown") << r.out;
    EXPECT_EQ(topString(r.out, "reason"), "absent") << r.out;
  }
  // A sound one is still given back byte for byte.
  Sandbox sb;
  const std::string dir = sb.state_home + "/lumaren/config-writer/receipts";
  lmtest::makeDirs(dir);
  const std::string stored = R"({"ok":true,"protocol":1,"result_version":1,"save":"saved"})";
  lmtest::writeFile(dir + "/" + id + ".result", stored, 0600);
  EXPECT_EQ(bounded(sb, {"operation-status", "--operation-id", id}).out, stored + "\n");
}

// ---------------------------------------------------------------------------------
// Killed processes

bool straceWorks() {
  if (::access("/usr/bin/strace", X_OK) != 0) return false;
  return lmtest::run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "/bin/true"}, {"PATH=/usr/bin:/bin"})
             .status == 0;
}

// An apply killed between creating a temporary file and renaming it leaves
// ".lumaren-*.tmp" in the state directory (a whole journal, megabytes at a time) or
// beside the user's configuration file. The next command that holds the lock removes
// them; one that runs without it (version) may not, since a writer may be using them.
TEST(Robustness, AKilledApplyLeavesNoTemporaryFilesAfterTheNextCommand) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  // The first synced file is the journal's, the second the configuration file's.
  for (const char* signal : {"KILL", "TERM"}) {
    for (int when : {1, 3}) {
      SCOPED_TRACE(std::string(signal) + " at fsync " + std::to_string(when));
      Sandbox sb;
      const std::string text = "# mine\n[layout]\ngaps_inner = 3\n";
      lmtest::writeFile(sb.file("layout"), text);
      lmtest::writeFile(sb.root / "req", request(sb, R"("changes":[{"id":"layout.gaps_inner","value":7}])"));
      auto killed = lmtest::run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "inject=fsync:signal=" + std::string(signal) + ":when=" + std::to_string(when),
                                 LUMAREN_CONFIG_BIN, "apply", "--request", "req"},
                                sb.env(), {}, sb.root.path);
      EXPECT_TRUE(killed.out.empty()) << killed.out;
      ASSERT_FALSE(leftovers(sb).empty()) << "the kill came too late to leave anything";
      ASSERT_EQ(bounded(sb, {"version"}).status, 0);
      EXPECT_FALSE(leftovers(sb).empty());
      EXPECT_EQ(snapshotValue(sb, "layout.gaps_inner"), "3");
      EXPECT_EQ(contentOf(sb.file("layout")), text);
      EXPECT_TRUE(leftovers(sb).empty()) << leftovers(sb).front();
    }
  }
}

}  // namespace
