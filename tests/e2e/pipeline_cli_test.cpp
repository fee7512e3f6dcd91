// "validate" and "apply" as the settings application runs them: whole requests through
// the whole program, with the files, the journal and the backups looked at afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

const std::vector<std::string> kFiles = {"wm", "layout", "input", "outputs", "rules", "appearance"};

// Builds the exact one-line failure document the tool prints, so tests can compare whole outputs
// byte for byte, trailing newline included. For example, failure("external_change",
// "ExternalChange") gives
// {"ok":false,"protocol":1,"code":"external_change","message":"ExternalChange"} followed by a
// newline.
std::string failure(const std::string& code, const std::string& message) {
  return R"({"ok":false,"protocol":1,"code":")" + code + R"(","message":")" + message + "\"}\n";
}

// Finds the first "name":" in the compact output and returns the text up to the next quote. It
// only reads string members whose value holds no escaped quote. A missing member gives "<absent>",
// so a comparison fails visibly instead of throwing.
std::string member(const std::string& doc, const std::string& name) {
  auto at = doc.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "<absent>";
  // Skips the name plus its two quotes, the colon and the value's opening quote. For "generation"
  // (10 characters) that is 14 characters past the match.
  at += name.size() + 4;
  // If no closing quote follows, find returns npos and substr takes the rest of the document.
  return doc.substr(at, doc.find('"', at) - at);
}

// nullopt keeps a missing file apart from an empty one. The backup test relies on this, because a
// file that did not exist is backed up as empty text.
std::optional<std::string> contentOf(const std::string& path) {
  if (!lmtest::exists(path)) return std::nullopt;
  return lmtest::readFile(path);
}

using Contents = std::map<std::string, std::optional<std::string>>;

// Snapshots every file in kFiles, keyed by name. Comparing two snapshots checks the bytes of all
// six files, and whether each exists, in one assertion.
Contents contents(const Sandbox& sb) {
  Contents c;
  for (const auto& name : kFiles) c[name] = contentOf(sb.file(name));
  return c;
}

// Reads the current generation through the raw command. The EXPECT records a failure but lets the
// test continue, with "<absent>" as the result.
std::string generationOf(const Sandbox& sb) {
  auto r = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(r.status, 0) << r.out;
  return member(r.out, "generation");
}

// The members text is spliced in as raw JSON after a comma, so callers pass members without
// braces. For example, request("abc", R"("x":1)") gives
// {"protocol":1,"expected_generation":"abc","x":1}.
std::string request(const std::string& generation, const std::string& members = "") {
  std::string text = R"({"protocol":1,"expected_generation":")" + generation + "\"";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// The request text goes to the tool on standard input through "--request -".
lmtest::RunResult run(const Sandbox& sb, const std::string& command, const std::string& text) {
  return sb.config({command, "--request", "-"}, text);
}

// Tests assert this journal is absent both after a successful commit and after any refusal.
std::string journalOf(const Sandbox& sb) { return sb.state_home + "/lumaren/config-writer/active.json"; }

// The wm text mixes CRLF and LF line endings, comments, a blank line and a quoted name, so a test
// can check that an edit keeps every other byte. The input, outputs and rules files are left
// missing.
void writeFixture(Sandbox& sb) {
  lmtest::writeFile(sb.file("wm"),
                    "# my desktop\r\n[blur]\r\nenabled = true\r\nradius = 5  # soft\r\n\r\n"
                    "[struts]\ntop=32\n[[output]]\nname = 'DP-1'\n");
  lmtest::writeFile(sb.file("layout"), "[layout]\ngaps_outer = 8 # px\n");
  lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"sans-serif\"\n");
}

TEST(PipelineCli, ApplyWritesOnlyTheChangedValueAndRepeatingItIsAnExternalChange) {
  Sandbox sb;
  writeFixture(sb);
  const Contents before = contents(sb);
  const std::string gen0 = generationOf(sb);
  const std::string text = request(gen0, R"("changes":[{"id":"blur.radius","value":9}])");

  // validate must predict the resulting generation without touching any file and without leaving a
  // journal.
  auto checked = run(sb, "validate", text);
  ASSERT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(contents(sb), before);
  EXPECT_FALSE(lmtest::exists(journalOf(sb)));
  const std::string candidate_generation = member(checked.out, "generation");
  EXPECT_NE(candidate_generation, gen0);
  // The candidate impact names the generation that the request was prepared against.
  EXPECT_NE(checked.out.find(R"("candidate_impact":{"version":1,"original_generation":")" + gen0),
            std::string::npos)
      << checked.out;

  auto applied = run(sb, "apply", text);
  ASSERT_EQ(applied.status, 0) << applied.out;
  ASSERT_EQ(applied.out.rfind(R"({"ok":true,"protocol":1,)", 0), 0u) << applied.out;
  Contents want = before;
  want["wm"] = "# my desktop\r\n[blur]\r\nenabled = true\r\nradius = 9  # soft\r\n\r\n"
               "[struts]\ntop=32\n[[output]]\nname = 'DP-1'\n";
  EXPECT_EQ(contents(sb), want);
  EXPECT_FALSE(lmtest::exists(journalOf(sb)));
  // apply reports the generation that validate predicted, and a fresh raw read agrees, so
  // validate's answer matches what apply then does.
  EXPECT_EQ(member(applied.out, "generation"), candidate_generation);
  EXPECT_EQ(generationOf(sb), candidate_generation);

  // The identical request still names gen0, which no longer matches the files, so it is refused as
  // an external change even though this tool made the change. Nothing is rewritten.
  auto again = run(sb, "apply", text);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, failure("external_change", "ExternalChange"));
  EXPECT_EQ(contents(sb), want);
}

TEST(PipelineCli, AnotherProgramsEditAfterLoadingFailsTheApplyAndWritesNothing) {
  // The font check runs fc-match between loading and committing; this one edits the
  // wm file as another program might at that moment. A sync alone reads the files
  // afresh as well.
  struct Case {
    const char* label;
    std::string members;
  };
  const std::vector<Case> cases = {
      {"two field changes", R"("changes":[{"id":"desktop.font.family","value":"Fancy Sans"},)"
                            R"({"id":"blur.radius","value":7}])"},
      {"a sync alone", R"("sync_typography":true)"},
  };
  // Each case gets a fresh sandbox, so the appended line from one case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    writeFixture(sb);
    // The sync case starts with the font family already set to the name that the stub fc-match
    // prints.
    if (c.members.find("sync_typography") != std::string::npos) {
      lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"Fancy Sans\"\n");
    }
    const std::string bin = sb.root / "bin";
    lmtest::makeDirs(bin);
    // The stub appends a line to the file named by EDIT_TARGET and then prints a font name. This
    // changes the wm file between loading and committing.
    lmtest::writeFile(bin + "/fc-match", "#!/bin/sh\nprintf 'gap = 1\\n' >> \"$EDIT_TARGET\"\necho 'Fancy Sans'\n",
                      0755);
    // bin is placed first in PATH, so the stub is found before any installed fc-match.
    sb.path = bin + ":/usr/bin:/bin";
    sb.extra.push_back("EDIT_TARGET=" + sb.file("wm"));
    const Contents before = contents(sb);
    const std::string backups = sb.root / "backups";
    // A backup directory is supplied, so the two-file case is not refused for lacking one. The
    // test then checks that the directory was never created.
    const std::string text = request(generationOf(sb), c.members + R"(,"backup_dir":")" + backups + "\"");

    auto r = run(sb, "apply", text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure("external_change", "ExternalChange"));
    Contents want = before;
    *want["wm"] += "gap = 1\n";
    EXPECT_EQ(contents(sb), want);
    EXPECT_FALSE(lmtest::exists(journalOf(sb)));
    EXPECT_FALSE(lmtest::exists(backups));
    // No desktop settings directory appears, so the sync also stopped before writing.
    EXPECT_FALSE(lmtest::exists(sb.config_home + "/gtk-3.0"));
  }
}

TEST(PipelineCli, TwoTouchedFilesNeedABackupDirectoryThatReceivesTheLoadedTexts) {
  Sandbox sb;
  writeFixture(sb);
  const Contents before = contents(sb);
  const std::string gen0 = generationOf(sb);
  const std::string changes =
      R"("changes":[{"id":"blur.radius","value":6},{"id":"input.focus_follows_mouse","value":true}])";

  // The changes touch wm and input, two files, so without backup_dir the apply is refused before
  // any write.
  auto refused = run(sb, "apply", request(gen0, changes));
  EXPECT_EQ(refused.out, failure("backup_dir_required", "BackupDirRequired"));
  EXPECT_EQ(contents(sb), before);
  EXPECT_FALSE(lmtest::exists(journalOf(sb)));

  const std::string backups = sb.root / "backups";
  // gen0 is still current here, because the refused apply wrote nothing.
  auto applied = run(sb, "apply", request(gen0, changes + R"(,"backup_dir":")" + backups + "\""));
  ASSERT_EQ(applied.status, 0) << applied.out;
  // Backups land at backup_dir/<starting generation>/<name>.toml and hold the text as it was
  // loaded.
  EXPECT_EQ(contentOf(backups + "/" + gen0 + "/wm.toml"), before.at("wm"));
  EXPECT_EQ(contentOf(backups + "/" + gen0 + "/input.toml"), "");  // did not exist
  // layout was not touched, so it gets no backup.
  EXPECT_FALSE(lmtest::exists(backups + "/" + gen0 + "/layout.toml"));
  // A file that did not exist is created holding just the section and the changed key.
  EXPECT_EQ(contentOf(sb.file("input")), "[input]\nfocus_follows_mouse = true\n");

  // One touched file needs no backup directory and leaves no backup.
  auto single = run(sb, "apply", request(generationOf(sb), R"("changes":[{"id":"blur.radius","value":4}])"));
  ASSERT_EQ(single.status, 0) << single.out;
  EXPECT_EQ(contentOf(backups + "/" + generationOf(sb)), std::nullopt);
}

TEST(PipelineCli, BackupsAreCompleteBeforeTheJournalIsWritten) {
  // A file size limit that the small backups fit under and the journal (both texts of
  // both files) does not: the process dies writing its journal, after the backups.
  Sandbox sb;
  writeFixture(sb);
  const Contents before = contents(sb);
  const std::string gen0 = generationOf(sb);
  const std::string backups = sb.root / "backups";
  const std::string text = request(
      gen0, R"("changes":[{"id":"blur.radius","value":6},{"id":"layout.gaps_outer","value":9}],"backup_dir":")" +
                backups + "\"");
  // prlimit caps the size of files the tool may write at 512 bytes. The tool runs with the sandbox
  // environment and with the sandbox root as its working directory.
  auto r = lmtest::run({"/usr/bin/prlimit", "--fsize=512", LUMAREN_CONFIG_BIN, "apply", "--request", "-"},
                       sb.env(), text, sb.root.path);
  // The process must fail, but only after both backups are complete.
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(contentOf(backups + "/" + gen0 + "/wm.toml"), before.at("wm"));
  EXPECT_EQ(contentOf(backups + "/" + gen0 + "/layout.toml"), before.at("layout"));
  EXPECT_FALSE(lmtest::exists(journalOf(sb)));
  // The configuration files are unchanged, because the commit never reached them.
  EXPECT_EQ(contents(sb), before);
}

TEST(PipelineCli, EachStageRefusesInItsOrderAndNothingIsWritten) {
  struct Case {
    const char* label;
    std::string members;
    const char* message;  // nullptr: accepted
    // The command defaults to apply; cases that only check set it to validate.
    const char* command = "apply";
    bool stale = false;   // prepared against another generation
  };
  // Each case reaches a particular check. Where the members would trip two checks, the expected
  // message shows which check runs first. For example, a text value for blur.radius next to an
  // invalid monitor change reports InvalidInteger.
  const std::vector<Case> cases = {
      {"monitor changes", R"("monitor_changes":{"id":"x"})", "InvalidMonitorChanges"},
      {"monitor change", R"("monitor_changes":[{"id":"x"}])", "MissingMonitorName"},
      {"custom keybinds", R"("custom_keybind_changes":[{}])", "InvalidCustomKeybindId"},
      {"custom keybinds of the wrong type", R"("custom_keybind_changes":{"a":1})", "InvalidCustomKeybindChanges"},
      {"snap zones", R"("snap_zone_changes":[{}])", "InvalidSnapZoneId"},
      {"snap layouts", R"("snap_layouts":[1])", "InvalidSnapLayout"},
      {"snap layouts of the wrong type", R"("snap_layouts":{})", "InvalidSnapLayouts"},
      {"window rules", R"("window_rule_changes":[{}])", "InvalidWindowRuleId"},
      {"a window rule without a matcher", R"("window_rule_changes":[{"op":"add","values":{"floating":true}}])",
       "WindowRuleMissingMatcher"},
      {"display declarations", R"("display_declaration_changes":{})", "InvalidDisplayMutation", "validate"},
      {"collection contract", R"("collection_apply_version":1)", "InvalidCollectionContract", "validate"},
      {"cursor sync of an unmanaged cursor", R"("sync_cursor":true)", nullptr},
      {"cursor setting", R"("changes":[{"id":"desktop.cursor.size","value":32}])", nullptr, "validate"},
      {"cursor theme the name rules refuse, managed or not",
       R"("changes":[{"id":"desktop.cursor.theme","value":"Bright#2"}])", "InvalidCursorTheme", "validate"},
      {"managed cursor theme that no icon directory holds",
       R"("changes":[{"id":"desktop.cursor.managed","value":true},{"id":"desktop.cursor.theme","value":"Nope"}])",
       "CursorThemeNotInstalled", "validate"},
      {"an unmanaged cursor may name a theme that is not installed",
       R"("changes":[{"id":"desktop.cursor.theme","value":"Nope"}])", nullptr, "validate"},
      {"cursor settings written as they already read need no sync",
       R"("changes":[{"id":"desktop.cursor.theme","value":"default"},{"id":"desktop.cursor.size","value":24}])",
       nullptr, "validate"},
      {"preview token on a candidate nothing classifies",
       R"("preview_token":"0123456789012345678901234567890123456789012345678901234567890123",)"
       R"("raw_files":{"wm":"[blur]\nwobble = 6\n"})",
       "UnclassifiedCandidate"},
      {"raw layout with stacking normalisation", R"("raw_files":{"layout":""},"normalize_stacking":true)",
       "ConflictingEdits"},
      {"raw file that fails the line check", R"("raw_files":{"wm":"[blur]\nradius\n"})", "InvalidAssignment"},
      {"raw file with a value out of range", R"("raw_files":{"wm":"[blur]\nradius = -1\n"})", "ValueTooSmall"},
      {"field value of the wrong kind comes before a later stage", 
       R"("changes":[{"id":"blur.radius","value":"x"}],"monitor_changes":[{}])", "InvalidInteger"},
      {"stale request with field changes", R"("changes":[{"id":"blur.radius","value":6}])", "ExternalChange",
       "validate", true},
      {"stale request with preconditions but a field change",
       R"("collection_preconditions":{"rules":"x"},"changes":[{"id":"blur.radius","value":6}])",
       "InvalidCollectionPreconditions", "validate", true},
      {"stale request with preconditions and nothing they could vouch for", R"("collection_preconditions":{})",
       "InvalidCollectionPreconditions", "validate", true},
      {"stale collection edit whose file cannot be shown unchanged",
       R"("collection_preconditions":{"wm":"0123456789012345678901234567890123456789012345678901234567890123"},)"
       R"("custom_keybind_changes":[{}])",
       "ExternalChange", "validate", true},
      {"protected apply of an unclassified candidate",
       R"("protected_apply":true,"raw_files":{"wm":"[blur]\nwobble = 6\n"})", "UnclassifiedCandidate"},
      {"protected apply asked for with the text true",
       R"("protected_apply":"true","raw_files":{"wm":"[blur]\nwobble = 6\n"})", "UnclassifiedCandidate"},
      {"protected validate is only a check", R"("protected_apply":true,"raw_files":{"wm":"[blur]\nwobble = 6\n"})",
       nullptr, "validate"},
      {"preview token without an operation",
       R"("preview_token":"0123456789012345678901234567890123456789012345678901234567890123")",
       "OperationRecordRequired"},
      {"empty lists do nothing", R"("custom_keybind_changes":[],"window_rule_changes":{},"changes":[])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    writeFixture(sb);
    const Contents before = contents(sb);
    // Stale cases send a fixed generation instead of the current one, as if the request had been
    // prepared against another state.
    std::string gen = c.stale ? std::string("0000000000000000") : generationOf(sb);
    auto r = run(sb, c.command, request(gen, c.members));
    // Accepted cases must exit 0, and refused ones must exit 1 with the listed message. Either
    // way, every file and the journal must stay as they were. This includes accepted applies, such
    // as the unmanaged cursor sync and the empty lists, which have nothing to write.
    if (c.message == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(member(r.out, "message"), c.message) << r.out;
    }
    EXPECT_EQ(contents(sb), before);
    EXPECT_FALSE(lmtest::exists(journalOf(sb)));
  }
}

TEST(PipelineCli, ReplacedFileTakesFieldChangesOnTopAndASyncAloneWritesNoConfiguration) {
  Sandbox sb;
  writeFixture(sb);
  // raw_files replaces layout whole, and the field change is then applied on top. That is why
  // gaps_inner follows the replaced text rather than the fixture's text.
  auto replaced = run(sb, "apply",
                      request(generationOf(sb), R"("raw_files":{"layout":"[layout]\ngaps_outer = 1\n"},)"
                                                R"("changes":[{"id":"layout.gaps_inner","value":3}])"));
  ASSERT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(contentOf(sb.file("layout")), "[layout]\ngaps_outer = 1\ngaps_inner = 3\n");

  // Only a font sync: the configuration stays byte for byte, no file appears, and the
  // desktop receives the font.
  const Contents before = contents(sb);
  // A request that asks only for a font sync.
  auto synced = run(sb, "apply", request(generationOf(sb), R"("sync_typography":true)"));
  ASSERT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(contents(sb), before);
  EXPECT_FALSE(lmtest::exists(journalOf(sb)));
  // The sync's output is gtk-3.0/settings.ini under the config home, outside the six configuration
  // files.
  EXPECT_TRUE(lmtest::exists(sb.config_home + "/gtk-3.0/settings.ini"));
}

TEST(PipelineCli, AFileFromTheSystemDefaultsIsWrittenOnlyAsAPerUserOverride) {
  Sandbox sb;
  sb.overrides = false;  // the input file is looked for in its usual places
  const std::string system_text = "# shipped\n[input]\nfocus_follows_mouse = false\n";
  const std::string changes = R"("changes":[{"id":"input.focus_follows_mouse","value":true}])";
  lmtest::makeDirs(sb.root / "sys/lumaren");
  // Inside the lambda the test writes and reads /etc/xdg/lumaren directly, with inPrivateMounts
  // given the sys directory made above.
  lmtest::inPrivateMounts(sb.root / "sys", [&] {
    lmtest::writeFile("/etc/xdg/lumaren/input.toml", system_text);
    auto raw = sb.config({"raw", "--file", "input"});
    // raw reports the system path, so the input file in use is the shipped one.
    EXPECT_NE(raw.out.find(R"("path":"/etc/xdg/lumaren/input.toml")"), std::string::npos) << raw.out;
    const std::string gen = member(raw.out, "generation");

    auto refused = run(sb, "apply", request(gen, changes));
    // Without create_user_override, the apply is refused and no per-user file is created.
    EXPECT_EQ(refused.out, failure("system_config_read_only", "SystemConfigReadOnly"));
    EXPECT_FALSE(lmtest::exists(sb.file("input")));

    auto applied = run(sb, "apply", request(gen, changes + R"(,"create_user_override":true)"));
    EXPECT_EQ(applied.status, 0) << applied.out;
    // With create_user_override, the per-user copy keeps the shipped text and comment with only
    // the value changed, and the system file stays as shipped.
    EXPECT_EQ(contentOf(sb.file("input")), "# shipped\n[input]\nfocus_follows_mouse = true\n");
    EXPECT_EQ(lmtest::readFile("/etc/xdg/lumaren/input.toml"), system_text);
  });
}

// A system-default path that an override variable or a wm path key names is read
// before any per-user file, so a per-user copy would never show and would make every
// later apply fail with ExternalChange: such a file is refused even with
// "create_user_override", and nothing is written anywhere.
TEST(PipelineCli, ASystemPathNamedByAVariableOrPathKeyIsNeverRetargeted) {
  struct Case {
    const char* label;
    std::string variable;  // NAME=value, or empty
    std::string user_wm;   // the per-user wm file, or empty for none
    std::string change;
  };
  const std::vector<Case> cases = {
      {"override variable", "LUMAREN_CONFIG=/etc/xdg/lumaren/wm.toml", "",
       R"({"id":"actions.spawn_terminal","value":"foot"})"},
      {"wm path key", "", "[input]\npath = \"/etc/xdg/lumaren/input.toml\"\n",
       R"({"id":"input.focus_follows_mouse","value":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    sb.overrides = false;
    // The variable case points the wm file at the system path through the environment.
    if (!c.variable.empty()) sb.extra.push_back(c.variable);
    // The path-key case has a per-user wm file that points input at the system path.
    if (!c.user_wm.empty()) lmtest::writeFile(sb.file("wm"), c.user_wm);
    const std::string wm_text = "[actions]\nspawn_terminal = \"xterm\"\n";
    const std::string input_text = "[input]\nfocus_follows_mouse = false\n";
    lmtest::makeDirs(sb.root / "sys/lumaren");
    lmtest::inPrivateMounts(sb.root / "sys", [&] {
      lmtest::writeFile("/etc/xdg/lumaren/wm.toml", wm_text);
      lmtest::writeFile("/etc/xdg/lumaren/input.toml", input_text);
      // The generation comes from raw wm, since that covers every file.
      const std::string gen = member(sb.config({"raw", "--file", "wm"}).out, "generation");
      auto refused = run(sb, "apply", request(gen, R"("changes":[)" + c.change + R"(],"create_user_override":true)"));
      // The output is cut to 200 characters, which only limits what a mismatch prints. An equal
      // result still needs the output to be exactly the failure line.
      EXPECT_EQ(refused.out.substr(0, 200), failure("system_config_read_only", "SystemConfigReadOnly"));
      EXPECT_EQ(lmtest::readFile("/etc/xdg/lumaren/wm.toml"), wm_text);
      EXPECT_EQ(lmtest::readFile("/etc/xdg/lumaren/input.toml"), input_text);
      // The config directory holds at most the wm file the case wrote itself, so no override file
      // was created anywhere.
      EXPECT_EQ(lmtest::listDir(sb.configDir()), c.user_wm.empty() ? std::vector<std::string>{}
                                                                     : std::vector<std::string>{"wm.toml"});
    });
  }
}

}  // namespace
