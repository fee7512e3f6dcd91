// What a change saves is what the compositor reads: keybind chords compared by the
// chord grammar, commands held to the compositor's limit, rule tags read as TOML
// strings, display values written only where the display grammar reads them. Each case
// runs whole requests through the program and looks at the files afterwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

// Each test builds a Desk, a sandbox whose six files from kFiles are written from a map, with an
// empty file wherever the map has no entry. Desk::run first takes a snapshot to learn the current
// generation, then pipes a JSON request with protocol 1, that generation and the case's members
// into the command. It also checks that the exit status matches the reply's ok flag. expectRefused
// brackets an apply with two reads of every file, so a refusal must name the expected error and
// change nothing; other cases read files or snapshots afterwards.
const std::vector<std::string> kFiles = {"wm", "layout", "input", "outputs", "rules", "appearance"};

using Texts = std::map<std::string, std::string>;

// Owns one case's sandbox; the constructor writes every file in kFiles, so each exists even when
// the case gives it no text.
struct Desk {
  Sandbox sb;
  explicit Desk(const Texts& texts) {
    for (const auto& name : kFiles) {
      auto it = texts.find(name);
      lmtest::writeFile(sb.file(name), it == texts.end() ? std::string() : it->second);
    }
  }

  // Reads all six files anew on each call, so two calls around a request show by map equality
  // whether any file changed.
  std::map<std::string, std::string> texts() const {
    std::map<std::string, std::string> out;
    for (const auto& name : kFiles) out[name] = lmtest::readFile(sb.file(name));
    return out;
  }

  // Runs the snapshot command and parses its JSON; an unparsable reply records a test failure and
  // yields a default Value instead of the document.
  lm::json::Value snapshot() const {
    auto r = sb.config({"snapshot"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto doc = lm::json::parse(r.out);
    EXPECT_TRUE(doc.has_value()) << r.out;
    return doc ? std::move(*doc) : lm::json::Value{};
  }

  // Runs the command with the request members after protocol and generation; the
  // parsed document (a failure document on a refusal).
  lm::json::Value run(const std::string& command, const std::string& members) const {
    // The generation is fetched again before every request, so later requests on the same Desk
    // carry the generation left by earlier applies.
    const std::string generation = snapshot().find("generation")->text;
    auto r = sb.config({command, "--request", "-"},
                       R"({"protocol":1,"expected_generation":")" + generation + "\"," + members + "}");
    auto doc = lm::json::parse(r.out);
    EXPECT_TRUE(doc.has_value()) << r.out;
    // The exit status must be 0 exactly when the reply's ok member is true; a reply without ok, or
    // one that did not parse, expects status 1.
    EXPECT_EQ(r.status, doc && doc->find("ok") && doc->find("ok")->boolean ? 0 : 1) << r.out;
    return doc ? std::move(*doc) : lm::json::Value{};
  }
};

// Yields the refusal name, or "<ok>" when the reply has no message member, which is how the cases
// test for success.
std::string message(const lm::json::Value& doc) {
  const auto* m = doc.find("message");
  return m != nullptr ? m->text : "<ok>";
}

// Encodes text as a JSON string literal with its quotes and escapes, so chords and commands
// holding backslashes or quotes go into request bodies intact.
std::string quoted(const std::string& text) { return lm::json::stringify(lm::json::stringValue(text)); }

// A refused request leaves every file as it was.
void expectRefused(const Desk& desk, const std::string& members, const std::string& error) {
  const auto before = desk.texts();
  EXPECT_EQ(message(desk.run("apply", members)), error) << members;
  EXPECT_EQ(desk.texts(), before) << members;
}

// Two custom binds as quoted keys; the id custom:0 used below names the first of them, Super+A,
// since custom ids count from 0.
const std::string kCustom = "[keybinds.custom]\n\"Super+A\" = \"spawn:files\"\n\"Ctrl+Alt+T\" = \"spawn:foot\"\n";

TEST(CompositorReadingCli, ABuiltinKeybindMovedOntoACustomChordIsRefused) {
  Desk desk(Texts{{"wm", kCustom}});
  // The second chord in the string differs from the file's Super+A only by case, order and spaces,
  // so it clashes too.
  expectRefused(desk, R"("changes":[{"id":"spawn_terminal","value":["Super+A"]}])", "DuplicateCustomKeybind");
  expectRefused(desk, R"("changes":[{"id":"screenshot","value":"Print, A + SUPER"}])", "DuplicateCustomKeybind");
  // The request's own custom edits count.
  expectRefused(desk,
                R"("custom_keybind_changes":[{"op":"add","chord":"Super+Y","command":"spawn:y"}],)"
                R"("changes":[{"id":"spawn_terminal","value":["Super+Y"]}])",
                "DuplicateCustomKeybind");
  // A chord the request frees is free.
  auto freed = desk.run("apply",
                        R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"}],)"
                        R"("changes":[{"id":"spawn_terminal","value":["Super+A"]}])");
  EXPECT_EQ(message(freed), "<ok>");
  // The deleted Super+A line goes, Ctrl+Alt+T stays, and the builtin is written into a new
  // [keybinds] table after a blank line.
  EXPECT_EQ(lmtest::readFile(desk.sb.file("wm")),
            "[keybinds.custom]\n\"Ctrl+Alt+T\" = \"spawn:foot\"\n\n[keybinds]\nspawn_terminal = [\"Super+A\"]\n");
}

TEST(CompositorReadingCli, ChordsTheGrammarReadsAsOneAreOneBinding) {
  Desk desk(Texts{{"wm", kCustom}});
  // Each spelling varies only case, key order or spaces around + from a chord already bound, so
  // each is refused; the desk stays unchanged between tries.
  for (const std::string& chord : std::vector<std::string>{"super+return", "Return+Super", "SUPER + RETURN", "super+A", "alt+CTRL+T"}) {
    expectRefused(desk, R"("custom_keybind_changes":[{"op":"add","chord":)" + quoted(chord) + R"(,"command":"spawn:x"}])",
                  "DuplicateCustomKeybind");
  }
  // A modifier alias is another chord: which key Super is, the session decides.
  auto alias = desk.run("apply", R"("custom_keybind_changes":[{"op":"add","chord":"Mod4+Return","command":"spawn:x"}])");
  EXPECT_EQ(message(alias), "<ok>");
}

TEST(CompositorReadingCli, AClashTheFileAlreadyHoldsKeepsItEditable) {
  Desk desk(Texts{{"wm", "[keybinds.custom]\nsuper+a = \"spawn:one\"\nSuper+A = \"spawn:two\"\nsuper+b = \"spawn:three\"\n"}});
  // custom:2 is the third entry, super+b; its delete succeeds although super+a and Super+A already
  // clash, and both clashing lines are kept as they were.
  auto r = desk.run("apply", R"("custom_keybind_changes":[{"op":"delete","id":"custom:2"}])");
  EXPECT_EQ(message(r), "<ok>");
  EXPECT_EQ(lmtest::readFile(desk.sb.file("wm")), "[keybinds.custom]\nsuper+a = \"spawn:one\"\nSuper+A = \"spawn:two\"\n");
}

TEST(CompositorReadingCli, ACommandHoldsWhatTheCompositorDecodes) {
  Desk desk(Texts{});
  const auto snapshot = desk.snapshot();
  const auto* command = snapshot.find("collection_schema")->find("custom_bindings")->find("command");
  // The schema's limit is 256 bytes; "spawn:" is 6 bytes, so with 251 x the command is 257 bytes,
  // one over.
  EXPECT_EQ(command->find("max_bytes")->integer, 256);
  const std::string long_command = "spawn:" + std::string(251, 'x');
  expectRefused(desk,
                R"("custom_keybind_changes":[{"op":"add","chord":"Super+Y","command":)" + quoted(long_command) + "}]",
                "InvalidCustomKeybindCommand");
  // 256 bytes are saved, and proven by the impact report.
  auto r = desk.run("apply", R"("protected_apply":true,"custom_keybind_changes":[{"op":"add","chord":"Super+Y","command":)" +
                                 quoted(long_command.substr(0, 256)) + "}]");
  // substr(0, 256) drops one x to reach the limit exactly, and protected_apply makes this success
  // rest on the impact report covering the new bind.
  EXPECT_EQ(message(r), "<ok>");
}

// Chords on the backslash and quotation mark keys are written escaped and proven by
// the impact report, so a protected apply takes them.
TEST(CompositorReadingCli, ChordsOnEscapedKeysAreProven) {
  Desk desk(Texts{});
  auto r = desk.run("apply", R"("protected_apply":true,"custom_keybind_changes":[)"
                             R"({"op":"add","chord":"super+\\","command":"spawn:a"},)"
                             R"({"op":"add","chord":"super+\"","command":"spawn:b"}])");
  ASSERT_EQ(message(r), "<ok>");
  // complete true is the impact report's proof that both escaped chords read back as written.
  EXPECT_TRUE(r.find("candidate_impact")->find("complete")->boolean);
  // In TOML the backslash key is written doubled and the quotation mark key escaped, each inside a
  // quoted key.
  EXPECT_EQ(lmtest::readFile(desk.sb.file("wm")),
            "[keybinds.custom]\n\"super+\\\\\" = \"spawn:a\"\n\"super+\\\"\" = \"spawn:b\"\n");
  const auto snapshot = desk.snapshot();
  const auto& listed = snapshot.find("custom_keybinds")->items;
  ASSERT_EQ(listed.size(), 2u);
  // The snapshot decodes the escapes back to a single backslash and a single quotation mark.
  EXPECT_EQ(listed[0].find("chord")->text, "super+\\");
  EXPECT_EQ(listed[1].find("chord")->text, "super+\"");
}

TEST(CompositorReadingCli, AWheelUntrapIsUnprovenHoweverItIsSpelled) {
  // A space after the colon, a trailing space and an extra argument vary the spelling; a fresh
  // Desk per spelling keeps the cases apart.
  for (const char* command :
       {"builtin:untrap_pointer", "builtin: untrap_pointer", "builtin:untrap_pointer ", "builtin:untrap_pointer:x"}) {
    Desk desk(Texts{});
    const std::string wm = "[keybinds.custom]\n\"super+wheelup\" = " + quoted(command) + "\n";
    const std::string raw = R"("raw_files":{"wm":)" + quoted(wm) + "}";
    auto validated = desk.run("validate", raw);
    // validate must call the impact incomplete for each spelling, and a protected apply of the
    // same raw wm text is refused with no file changed.
    EXPECT_FALSE(validated.find("candidate_impact")->find("complete")->boolean) << command;
    expectRefused(desk, R"("protected_apply":true,)" + raw, "UnclassifiedCandidate");
  }
}

TEST(CompositorReadingCli, RuleTagsAreReadAsTomlStrings) {
  // The TOML eight-digit \U escape names one code point, which the snapshot must give as the four
  // UTF-8 bytes compared below.
  Desk desk(Texts{{"rules", "[[window]]\napp_id = \"chat\"\ntag = \"\\U0001F600\"\n"}});
  auto snapshot = desk.snapshot();
  const auto& rule = snapshot.find("window_rules")->items.at(0);
  EXPECT_EQ(rule.find("values")->find("tag")->text, "\xf0\x9f\x98\x80");
  EXPECT_TRUE(rule.find("diagnostics")->items.empty());
  // A change elsewhere is not held up by the rules file.
  auto r = desk.run("apply", R"("changes":[{"id":"blur.radius","value":7}])");
  EXPECT_EQ(message(r), "<ok>");
  // blur.radius lands in the wm file as a new [blur] table even though the rules file holds an
  // earlier rule.
  EXPECT_EQ(lmtest::readFile(desk.sb.file("wm")), "[blur]\nradius = 7\n");
}

TEST(CompositorReadingCli, ATagNoTomlReaderDecodesIsADiagnostic) {
  // \e is not a TOML escape, so the tag is reported as its raw text with an invalid_value
  // diagnostic on the tag field.
  Desk desk(Texts{{"rules", "[[window]]\napp_id = \"chat\"\ntag = \"\\e[0m\"\n"}});
  auto snapshot = desk.snapshot();
  const auto& rule = snapshot.find("window_rules")->items.at(0);
  EXPECT_EQ(rule.find("values")->find("tag")->text, "\\e[0m");
  EXPECT_EQ(lm::json::stringify(*rule.find("diagnostics")), R"([{"field":"tag","code":"invalid_value"}])");
  // Repairing it is a change like any other.
  auto r = desk.run("apply", R"("window_rule_changes":[{"id":"rule:1","values":{"tag":"reset"}}])");
  EXPECT_EQ(message(r), "<ok>");
  // Only the tag line is rewritten; rule ids count from 1, so rule:1 is the file's only window
  // rule.
  EXPECT_EQ(lmtest::readFile(desk.sb.file("rules")), "[[window]]\napp_id = \"chat\"\ntag = \"reset\"\n");
}

TEST(CompositorReadingCli, DisplayValuesGoOnlyWhereTheDisplayGrammarReadsThem) {
  const std::string monitor = R"("monitor_changes":[{"id":"output:1","name":"DP-1","x":1920,"y":0,"transform":"normal"}])";
  // Spaces inside the array-table brackets, or a quoted key name, are valid TOML, yet each source
  // is refused as InvalidDisplaySource and left untouched.
  expectRefused(Desk(Texts{{"outputs", "[[ output ]]\nname = 'DP-1'\n"}}), monitor, "InvalidDisplaySource");
  expectRefused(Desk(Texts{{"outputs", "[[output]]\n\"name\" = 'DP-1'\n"}}), monitor, "InvalidDisplaySource");
  const std::string policy = R"("changes":[{"id":"display.apply_on_reload","value":false}])";
  expectRefused(Desk(Texts{{"outputs", "[ display ]\napply_on_reload = true\n"}}), policy, "InvalidDisplaySource");
  expectRefused(Desk(Texts{{"outputs", "[display]\n\"apply_on_reload\" = true\n"}}), policy, "InvalidDisplaySource");

  // Written where the grammar reads them, the compositor's view shows the new values.
  Desk desk(Texts{{"outputs", "[display]  # policy\napply_on_reload = true\n\n[[output]] # desk\nname = 'DP-1'\n"}});
  // Comments after the table headers are accepted, and the policy change and the monitor change go
  // in one request.
  auto r = desk.run("apply", policy + R"(,"monitor_changes":[{"id":"output:2","name":"DP-1","x":1920,"y":0,"transform":"normal"}])");
  ASSERT_EQ(message(r), "<ok>");
  // The reply's parsed view of the outputs file, read back after the write, shows apply_on_reload
  // false and DP-1 at 1920,0.
  const auto* configured = r.find("display_configuration")->find("parsed_sources")->find("outputs");
  EXPECT_FALSE(configured->find("policy")->find("apply_on_reload")->boolean);
  EXPECT_EQ(lm::json::stringify(*configured->find("outputs")->items.at(0).find("position")), "[1920,0]");
}

TEST(CompositorReadingCli, TheFallbackProfileHoldsOnlyTextsTheDisplayGrammarReadsAsThemselves) {
  Desk desk(Texts{});
  // A backslash, a double quote, a tab, DEL and a 257-byte text are each refused as InvalidString.
  for (const std::string& text : std::vector<std::string>{"a\\b", "say \"hi\"", "tab\there", "del\x7f", std::string(257, 'p')}) {
    expectRefused(desk, R"("changes":[{"id":"display.fallback_profile","value":)" + quoted(text) + "}]", "InvalidString");
  }
  // Single quotes, spaces and # are taken and reported back unchanged in the effective policy.
  auto r = desk.run("apply", R"("changes":[{"id":"display.fallback_profile","value":"docked 'desk' #2"}])");
  ASSERT_EQ(message(r), "<ok>");
  const auto* policy = r.find("display_configuration")->find("effective_policy")->find("fallback_profile");
  EXPECT_EQ(policy->find("value")->text, "docked 'desk' #2");
}

}  // namespace
