// Rule and legacy zone files written the way people write them, edited through apply:
// every table keeps the comments written above it and the sub-tables of its item, and
// what is written reads back with a real TOML reader as the same data.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/toml_reader.h"

namespace {

using lmtest::Sandbox;

lm::json::Value snapshotOf(const Sandbox& sb) {
  auto r = sb.config({"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto doc = lm::json::parse(r.out);
  EXPECT_TRUE(doc.has_value()) << r.out;
  return doc ? std::move(*doc) : lm::json::Value{};
}

// Applies the members against the current generation; the command's output.
lmtest::RunResult applied(const Sandbox& sb, const std::string& members) {
  const std::string request =
      R"({"protocol":1,"expected_generation":")" + snapshotOf(sb).find("generation")->text + "\"," + members + "}";
  return sb.config({"apply", "--request", "-"}, request);
}

std::string ruleId(const Sandbox& sb, size_t position) {
  return snapshotOf(sb).find("window_rules")->items.at(position).find("id")->text;
}

// The file as a TOML reader sees it, when one is at hand.
void expectTomlReads(const std::string& text, const std::string& json) {
  auto reading = lmtest::readToml(text);
  if (!reading.available) return;
  EXPECT_TRUE(reading.ok) << reading.error << "\n" << text;
  EXPECT_EQ(reading.json, json) << text;
}

TEST(NeighbourTablesCli, DeletingARuleTakesItsSubTableAndTheFileStaysValid) {
  Sandbox sb;
  lmtest::writeFile(sb.file("rules"), "[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n");
  auto r = applied(sb, R"("window_rule_changes":[{"op":"delete","id":")" + ruleId(sb, 0) + R"("}])");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules, "[[window]]\napp_id = \"b\"\n");
  expectTomlReads(rules, R"({"window":[{"app_id":"b"}]})");
  // What was written before, the sub-table left in front of the next item, is refused.
  auto stray = lmtest::readToml("[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n");
  if (stray.available) EXPECT_FALSE(stray.ok) << stray.json;
}

TEST(NeighbourTablesCli, RulesMovedAndDeletedKeepTheirOwnComments) {
  Sandbox sb;
  lmtest::writeFile(sb.file("rules"),
                    "# Browser: workspace 2.\n[[window]]\napp_id = \"firefox\"\nworkspace = 2\n"
                    "# Hints for the browser.\n[window.hint]\nnote = \"x\"\n\n"
                    "# Video player floats.\n[[window]]\napp_id = \"mpv\"\nfloating = true\n\n"
                    "# Terminal.\n[[window]]\napp_id = \"foot\"\n");

  // The last rule moved up: its comment goes with it, the one it passes keeps its own,
  // and the blank line stays between them.
  auto moved = applied(sb, R"("window_rule_changes":[{"op":"move","id":")" + ruleId(sb, 2) + R"(","direction":-1}])");
  ASSERT_EQ(moved.status, 0) << moved.out;
  std::string rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules,
            "# Browser: workspace 2.\n[[window]]\napp_id = \"firefox\"\nworkspace = 2\n"
            "# Hints for the browser.\n[window.hint]\nnote = \"x\"\n\n"
            "# Terminal.\n[[window]]\napp_id = \"foot\"\n\n"
            "# Video player floats.\n[[window]]\napp_id = \"mpv\"\nfloating = true\n");
  expectTomlReads(rules, R"({"window":[{"app_id":"firefox","hint":{"note":"x"},"workspace":2},)"
                         R"({"app_id":"foot"},{"app_id":"mpv","floating":true}]})");

  // A key added to the first rule goes above its sub-table's comment; then the first
  // rule is deleted with its comment and sub-table, the next keeps its comment.
  auto updated = applied(sb, R"("window_rule_changes":[{"id":")" + ruleId(sb, 0) + R"(","values":{"opacity":0.9}}])");
  ASSERT_EQ(updated.status, 0) << updated.out;
  rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules.substr(0, rules.find("[window.hint]")),
            "# Browser: workspace 2.\n[[window]]\napp_id = \"firefox\"\nworkspace = 2\nopacity = 0.9\n"
            "# Hints for the browser.\n");
  auto deleted = applied(sb, R"("window_rule_changes":[{"op":"delete","id":")" + ruleId(sb, 0) + R"("}])");
  ASSERT_EQ(deleted.status, 0) << deleted.out;
  rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules, "# Terminal.\n[[window]]\napp_id = \"foot\"\n\n"
                   "# Video player floats.\n[[window]]\napp_id = \"mpv\"\nfloating = true\n");
  expectTomlReads(rules, R"({"window":[{"app_id":"foot"},{"app_id":"mpv","floating":true}]})");
}

// Whole rules deleted and moved leave every comment with its owner and every blank
// line that parted two tables between them; a sub-table standing apart from its rule
// is still its rule's.
TEST(NeighbourTablesCli, WholeRuleEditsHandNoCommentOrSubTableToAnotherTable) {
  struct Case {
    const char* what;
    std::string before;
    size_t position;
    std::string change;  // the change after the rule's id
    std::string after;
    std::string json;  // what a TOML reader reads from it
  } cases[] = {
      {"a sub-table standing apart goes with its rule",
       "[[window]]\napp_id = \"a\"\n[misc]\nx = 1\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n", 0,
       R"("op":"delete")", "[misc]\nx = 1\n[[window]]\napp_id = \"b\"\n", R"({"misc":{"x":1},"window":[{"app_id":"b"}]})"},
      {"and comes to stand after it when the rule moves",
       "[[window]]\napp_id = \"a\"\n[misc]\nx = 1\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n", 0,
       R"("op":"move","direction":1)",
       "[misc]\nx = 1\n[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n",
       R"({"misc":{"x":1},"window":[{"app_id":"b"},{"app_id":"a","hint":{"note":"x"}}]})"},
      {"a comment kept apart stays apart when its rule moves",
       "[[window]]\napp_id = \"a\"\n\n# about a, kept apart\n\n[[window]]\napp_id = \"b\"\n[misc]\nx = 1\n", 0,
       R"("op":"move","direction":1)",
       "[[window]]\napp_id = \"b\"\n\n[[window]]\napp_id = \"a\"\n\n# about a, kept apart\n\n[misc]\nx = 1\n",
       R"({"misc":{"x":1},"window":[{"app_id":"b"},{"app_id":"a"}]})"},
      {"the file's last comment does not come to lead a rule",
       "[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n# last line of b\n", 0, R"("op":"move","direction":1)",
       "[[window]]\napp_id = \"b\"\n# last line of b\n\n[[window]]\napp_id = \"a\"\n",
       R"({"window":[{"app_id":"b"},{"app_id":"a"}]})"},
      {"a deleted rule leaves the blank line before the next rule's comment",
       "[[window]]\napp_id = 'a'\n# b\n[[window]]\napp_id = 'b'\n\n# c\n[[window]]\napp_id = 'c'\n", 1,
       R"("op":"delete")", "[[window]]\napp_id = 'a'\n\n# c\n[[window]]\napp_id = 'c'\n",
       R"({"window":[{"app_id":"a"},{"app_id":"c"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file("rules"), c.before);
    const std::string members =
        R"("window_rule_changes":[{"id":")" + ruleId(sb, c.position) + "\"," + c.change + "}]";
    // validate shows the candidate the apply then writes.
    const std::string request =
        R"({"protocol":1,"expected_generation":")" + snapshotOf(sb).find("generation")->text + "\"," + members + "}";
    auto validated = sb.config({"validate", "--request", "-"}, request);
    ASSERT_EQ(validated.status, 0) << validated.out;
    auto doc = lm::json::parse(validated.out);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->find("raw_files")->find("rules")->text, c.after);
    auto r = applied(sb, members);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string rules = lmtest::readFile(sb.file("rules"));
    EXPECT_EQ(rules, c.after);
    expectTomlReads(rules, c.json);
  }
}

// A key goes with the comment lines right above it: left behind, they would stand
// above the next table's own comment and read as speaking of that table.
TEST(NeighbourTablesCli, AKeyRemovedTakesItsOwnCommentsAndLeavesTheNextTables) {
  Sandbox sb;
  lmtest::writeFile(sb.file("wm"),
                    "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# the browser binding follows\n"
                    "\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n# blur settings\n[blur]\nradius = 5\n");
  lmtest::writeFile(sb.file("rules"),
                    "[[window]]\napp_id = \"mpv\"\n# float it\nfloating = true\n"
                    "# games\n[[window]]\napp_id = \"steam\"\n");
  const auto snapshot = snapshotOf(sb);
  const std::string binding = snapshot.find("custom_keybinds")->items.at(1).find("id")->text;
  ASSERT_EQ(binding, "custom:1");
  auto r = applied(sb, R"("custom_keybind_changes":[{"op":"delete","id":")" + binding +
                           R"("}],"window_rule_changes":[{"id":")" + ruleId(sb, 0) +
                           R"(","values":{"floating":null}}],"backup_dir":")" + sb.root.path + R"(/backups")");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string wm = lmtest::readFile(sb.file("wm"));
  EXPECT_EQ(wm, "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# blur settings\n[blur]\nradius = 5\n");
  expectTomlReads(wm, R"({"blur":{"radius":5},"keybinds":{"custom":{"Super+Ctrl+Alt+a":"spawn:a"}}})");
  const std::string rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules, "[[window]]\napp_id = \"mpv\"\n# games\n[[window]]\napp_id = \"steam\"\n");
  expectTomlReads(rules, R"({"window":[{"app_id":"mpv"},{"app_id":"steam"}]})");

  // A binding given a new chord moves to the end of its table with its comment.
  lmtest::writeFile(sb.file("wm"),
                    "[keybinds.custom]\n# the browser\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n"
                    "\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n# blur settings\n[blur]\nradius = 5\n");
  auto moved = applied(sb, R"("custom_keybind_changes":[{"id":"custom:0","chord":"Super+Ctrl+Alt+c","command":"spawn:b"}])");
  ASSERT_EQ(moved.status, 0) << moved.out;
  const std::string again = lmtest::readFile(sb.file("wm"));
  EXPECT_EQ(again, "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# the browser\n"
                   "\"Super+Ctrl+Alt+c\" = \"spawn:b\"\n\n# blur settings\n[blur]\nradius = 5\n");
  expectTomlReads(again, R"({"blur":{"radius":5},"keybinds":{"custom":{"Super+Ctrl+Alt+a":"spawn:a",)"
                         R"("Super+Ctrl+Alt+c":"spawn:b"}}})");
}

TEST(NeighbourTablesCli, LegacyZoneEditsLeaveTheNextZonesComment) {
  Sandbox sb;
  lmtest::writeFile(sb.file("layout"),
                    "# Left half.\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\n"
                    "# Right half.\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
  auto updated = applied(sb, R"("snap_zone_changes":[{"id":"a","x":0,"y":0,"width":0.5,"height":1}])");
  ASSERT_EQ(updated.status, 0) << updated.out;
  std::string layout = lmtest::readFile(sb.file("layout"));
  EXPECT_EQ(layout, "# Left half.\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n"
                    "# Right half.\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
  auto deleted = applied(sb, R"("snap_zone_changes":[{"op":"delete","id":"a"}])");
  ASSERT_EQ(deleted.status, 0) << deleted.out;
  layout = lmtest::readFile(sb.file("layout"));
  EXPECT_EQ(layout, "# Right half.\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
  expectTomlReads(layout, R"({"layout":{"snap-zone":{"b":{"height":1,"width":0.5,"x":0.5,"y":0}}}})");
}

}  // namespace

// Every editor that adds a whole table after the last one lays it out as the file lays
// out its tables: parted from the table above as that one is from the one above it,
// and the file ends as it did, with no blank lines piling up there.
TEST(NeighbourTablesCli, ATableAddedAtTheEndIsPartedAsTheLastOneIs) {
  const std::string parted_rules = "[[window]]\napp_id = \"a\"\n\n[[window]]\napp_id = \"b\"\n\n";
  const std::string zone_a = "[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n";
  const std::string zone_b = "[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n";
  const std::string layout_a = "[layout.snap-layout.a]\nname = \"A\"\npadding = 0\n";
  const std::string layout_b = "[layout.snap-layout.b]\nname = \"B\"\npadding = 0\n";
  const std::string two_layouts =
      R"("snap_layouts":[{"id":"a","name":"A","zones":[]},{"id":"b","name":"B","zones":[]}],"default_snap_layout":"a")";
  struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;
    std::string json;  // the written file as a TOML reader reads it
  } cases[] = {
      {"a window rule, tables parted by a blank line", "rules", parted_rules,
       R"("window_rule_changes":[{"op":"add","values":{"app_id":"c"}}])",
       parted_rules + "[[window]]\napp_id = \"c\"\n\n",
       R"({"window":[{"app_id":"a"},{"app_id":"b"},{"app_id":"c"}]})"},
      {"a window rule, tables glued", "rules", "[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n",
       R"("window_rule_changes":[{"op":"add","values":{"app_id":"c"}}])",
       "[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"c\"\n",
       R"({"window":[{"app_id":"a"},{"app_id":"b"},{"app_id":"c"}]})"},
      {"a window rule after a rule with a sub-table", "rules",
       "[[window]]\napp_id = \"a\"\n\n\n[[window]]\napp_id = \"b\"\n[window.hint]\nnote = \"x\"\n",
       R"("window_rule_changes":[{"op":"add","values":{"app_id":"c"}}])",
       "[[window]]\napp_id = \"a\"\n\n\n[[window]]\napp_id = \"b\"\n[window.hint]\nnote = \"x\"\n\n\n"
       "[[window]]\napp_id = \"c\"\n",
       R"({"window":[{"app_id":"a"},{"app_id":"b","hint":{"note":"x"}},{"app_id":"c"}]})"},
      {"the first custom keybind", "wm", "[blur]\nradius = 5\n\n[misc]\nx = 1\n\n",
       R"("custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+a","command":"spawn:a"}])",
       "[blur]\nradius = 5\n\n[misc]\nx = 1\n\n[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n",
       R"({"blur":{"radius":5},"keybinds":{"custom":{"Super+Ctrl+Alt+a":"spawn:a"}},"misc":{"x":1}})"},
      {"a new snap layout behind the last one", "layout",
       "[layout]\nsnap_layout = \"a\"\n\n" + layout_a + "\n", two_layouts,
       "[layout]\nsnap_layout = \"a\"\n\n" + layout_a + "\n" + layout_b + "\n",
       R"({"layout":{"snap-layout":{"a":{"name":"A","padding":0},"b":{"name":"B","padding":0}},"snap_layout":"a"}})"},
      {"a legacy zone set up anew", "layout", "[layout]\ngaps_outer = 8\n\n" + zone_a + "\n",
       R"("snap_zone_changes":[{"id":"b","x":0.5,"y":0,"width":0.5,"height":1}])",
       "[layout]\ngaps_outer = 8\n\n" + zone_a + "\n" + zone_b + "\n",
       R"({"layout":{"gaps_outer":8,"snap-zone":{"a":{"height":1,"width":0.5,"x":0,"y":0},)"
       R"("b":{"height":1,"width":0.5,"x":0.5,"y":0}}}})"},
      {"a field whose table is missing", "wm", "[blur]\nradius = 5\n\n\n[misc]\nx = 1\n",
       R"("changes":[{"id":"struts.top","value":40}])", "[blur]\nradius = 5\n\n\n[misc]\nx = 1\n\n\n[struts]\ntop = 40\n",
       R"({"blur":{"radius":5},"misc":{"x":1},"struts":{"top":40}})"},
      {"a monitor not yet declared", "outputs", "[[output]]\nname = \"A\"\n\n[[output]]\nname = \"B\"\n\n",
       R"("monitor_changes":[{"id":"live:C","name":"C","x":1,"y":2,"transform":"90"}])",
       "[[output]]\nname = \"A\"\n\n[[output]]\nname = \"B\"\n\n[[output]]\nname = \"C\"\nposition = [1, 2]\ntransform = \"90\"\n\n",
       R"({"output":[{"name":"A"},{"name":"B"},{"name":"C","position":[1,2],"transform":"90"}]})"},
      {"the stacking table gathered", "layout",
       "[layout.options.float]\nplacement = \"center\"\n\n[layout.tile]\ngaps = 4\n\n[layout.grid]\ncolumns = 3\n\n",
       R"("normalize_stacking":true)",
       "[layout.tile]\ngaps = 4\n\n[layout.grid]\ncolumns = 3\n\n[layout.options.stacking]\nplacement = \"center\"\n\n",
       R"({"layout":{"grid":{"columns":3},"options":{"stacking":{"placement":"center"}},"tile":{"gaps":4}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto applied = lmtest::appliedTo(c.file, c.before, c.members);
    ASSERT_EQ(applied.run.status, 0) << applied.run.out;
    const std::string& written = applied.written;
    EXPECT_EQ(written, c.after);
    expectTomlReads(written, c.json);
  }
}

// A key set apart by a blank line, with its own comment, goes and leaves one run of
// blank lines where it stood between two: the tables stay parted as they were.
TEST(NeighbourTablesCli, AKeyRemovedBetweenBlankLinesLeavesOneRun) {
  Sandbox sb;
  lmtest::writeFile(sb.file("wm"), "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n# the b binding\n"
                                   "\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n\n[blur]\nradius = 5\n");
  lmtest::writeFile(sb.file("rules"),
                    "[[window]]\napp_id = \"a\"\n\n# float it\nfloating = true\n\n[[window]]\napp_id = \"b\"\n");
  auto r = applied(sb, R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"}],)"
                       R"("window_rule_changes":[{"id":")" + ruleId(sb, 0) +
                           R"(","values":{"floating":null}}],"backup_dir":")" + sb.root.path + R"(/backups")");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string wm = lmtest::readFile(sb.file("wm"));
  EXPECT_EQ(wm, "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n[blur]\nradius = 5\n");
  expectTomlReads(wm, R"({"blur":{"radius":5},"keybinds":{"custom":{"Super+Ctrl+Alt+a":"spawn:a"}}})");
  const std::string rules = lmtest::readFile(sb.file("rules"));
  EXPECT_EQ(rules, "[[window]]\napp_id = \"a\"\n\n[[window]]\napp_id = \"b\"\n");
  expectTomlReads(rules, R"({"window":[{"app_id":"a"},{"app_id":"b"}]})");
}


// A key removed at the end of its table, between the blank lines above it and those
// that part the table from the next one, leaves the longer of the two runs, as a key
// removed anywhere else does; a comment of the table stays parted from what follows.
TEST(NeighbourTablesCli, AKeyRemovedAtTheEndOfItsTableLeavesTheLongerBlankRun) {
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;
  } cases[] = {
      {"a rule's value under a comment and a blank line", "rules",
       "[[window]]\napp_id = \"a\"\n# kept\n\nworkspace = 1\n\n\n[misc]\nx = 1\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"workspace":null}}])",
       "[[window]]\napp_id = \"a\"\n# kept\n\n\n[misc]\nx = 1\n"},
      {"a rule's value after two blank lines, one below", "rules",
       "[[window]]\napp_id = \"a\"\n\n\nworkspace = 1\n\n[[window]]\napp_id = \"b\"\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"workspace":null}}])",
       "[[window]]\napp_id = \"a\"\n\n\n[[window]]\napp_id = \"b\"\n"},
      {"a rule's value before the comment ending its table", "rules",
       "[[window]]\napp_id = \"a\"\n\n\nworkspace = 1\n\n# the end\n\n[misc]\nx = 1\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"workspace":null}}])",
       "[[window]]\napp_id = \"a\"\n\n\n# the end\n\n[misc]\nx = 1\n"},
      {"the last binding under a comment", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# kept\n\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n\n\n"
       "[misc]\nx = 1\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# kept\n\n\n[misc]\nx = 1\n"},
      {"the last binding after two blank lines", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n\n[misc]\nx = 1\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n\n[misc]\nx = 1\n"},
      {"the last binding gone and one added", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n\n# end\n\n"
       "[misc]\nx = 1\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"},)"
       R"({"op":"add","chord":"Super+Ctrl+Alt+c","command":"spawn:c"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n\n\"Super+Ctrl+Alt+c\" = \"spawn:c\"\n\n# end\n\n"
       "[misc]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto applied = lmtest::appliedTo(c.file, c.before, c.members);
    ASSERT_EQ(applied.run.status, 0) << applied.run.out;
    const std::string& written = applied.written;
    EXPECT_EQ(written, c.after);
    auto reading = lmtest::readToml(written);
    if (reading.available) {
      EXPECT_TRUE(reading.ok) << reading.error << "\n" << written;
    }
  }
}
