// Rule and legacy zone files written the way people write them, edited through apply:
// every table keeps the comments written above it and the sub-tables of its item, and
// what is written reads back with a real TOML reader as the same data.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"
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
