// The display members of the snapshot and monitor changes, through the whole program,
// with the fake compositor and the fake control tool standing in for the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

const std::string kFakeTools = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin";

lm::json::Value parsed(const lmtest::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out;
  auto v = lm::json::parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  return v.has_value() ? *v : lm::json::Value{};
}

std::string compact(const lm::json::Value* v) { return v == nullptr ? "<absent>" : lm::json::stringify(*v); }

// The member as it stands in the printed text, byte for byte.
std::string rawMember(const std::string& doc, const std::string& name, const std::string& next) {
  auto at = doc.find("\"" + name + "\":");
  auto end = doc.find(",\"" + next + "\":");
  if (at == std::string::npos || end == std::string::npos) return "<absent>";
  at += name.size() + 3;
  return doc.substr(at, end - at);
}

TEST(DisplayCli, TheObservationIsTheCompositorsAnswerByteForByte) {
  Sandbox sb;
  lmtest::FakeScript script;
  const std::string answer = R"({"revision":"r7","outputs":[{"name":"DP-1","scale":1.5,"modes":[]}],"x":null})";
  script.on("display.snapshot").result = answer;
  lmtest::FakeCompositor fake(sb.root / "s", script);
  sb.extra.push_back(fake.env());
  auto r = sb.config({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rawMember(r.out, "display_observation", "display_configuration"), answer);
  EXPECT_EQ(rawMember(r.out, "live", "display_observation"), answer + "}");
  ASSERT_TRUE(fake.waitIdle());
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.snapshot"}));
}

TEST(DisplayCli, AnUnavailableCompositorGivesTheUnavailableForm) {
  struct Case {
    const char* what;
    std::optional<std::string> error;  // the compositor's refusal; nullopt: no socket variable at all
    std::string expected;
  } cases[] = {
      {"no socket variable", std::nullopt, R"({"status":"unavailable","reason":"CompositorUnavailable"})"},
      {"a refusal", std::string("unknown_operation"), R"({"status":"unavailable","reason":"CompositorRejected"})"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    lmtest::FakeScript script;
    std::optional<lmtest::FakeCompositor> fake;
    if (c.error) {
      script.on("display.snapshot").error = *c.error;
      fake.emplace(sb.root / "s", script);
      sb.extra.push_back(fake->env());
    }
    auto doc = parsed(sb.config({"snapshot"}));
    EXPECT_EQ(compact(doc.find("display_observation")), c.expected) << c.what;
    EXPECT_EQ(compact(doc.find("display_model")->find("live")), c.expected) << c.what;
  }
}

TEST(DisplayCli, LiveOutputsAreTheToolsArrayOrEmpty) {
  struct Case {
    const char* what;
    const char* reply;  // nullptr: the tool is not on the search path
    int status;
    const char* expected;
  } cases[] = {
      {"an array", R"([{"name":"DP-1","enabled":true}, 3])", 0, R"([{"name":"DP-1","enabled":true},3])"},
      {"an object", R"({"outputs":[]})", 0, "[]"},
      {"nothing", "", 0, "[]"},
      {"not JSON", "[1,", 0, "[]"},
      {"a failing tool", "[1]", 1, "[]"},
      {"no tool", nullptr, 0, "[]"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    if (c.reply != nullptr) {
      sb.path = kFakeTools + ":/usr/bin:/bin";
      lmtest::writeFile(sb.root / "reply.json", c.reply);
      sb.extra.push_back("FAKE_DUZAZUVURE_REPLY=" + (sb.root / "reply.json"));
      sb.extra.push_back("FAKE_DUZAZUVURE_STATUS=" + std::to_string(c.status));
      sb.extra.push_back("FAKE_DUZAZUVURE_LOG=" + (sb.root / "log"));
    }
    auto doc = parsed(sb.config({"snapshot"}));
    EXPECT_EQ(compact(doc.find("live_outputs")), c.expected) << c.what;
    if (c.reply != nullptr) {
      // Asked once for the outputs (later members ask the tool other things).
      const std::string log = lmtest::readFile(sb.root / "log");
      EXPECT_EQ(log.find("duzazuvure\toutputs\t--json\n"), 0u) << c.what;
      EXPECT_EQ(log.find("outputs", 20), std::string::npos) << c.what;
    }
  }
}

std::string generationOf(const Sandbox& sb) {
  auto doc = parsed(sb.config({"snapshot"}));
  return doc.find("generation")->text;
}

std::string request(const std::string& generation, const std::string& members) {
  return R"({"protocol":1,"expected_generation":")" + generation + "\"," + members + "}";
}

TEST(DisplayCli, MonitorChangesEditOnlyTheOutputsFileAndTheSnapshotShowsThem) {
  Sandbox sb;
  const std::string wm = "[general]\ngaps = 4\n[[output]]\nname = 'eDP-1'\nmode = '2880x1800@90'\n";
  const std::string outputs = "# monitors\n[[output]]\nname = 'DP-1'  # desk\nscale = 1.5\n";
  lmtest::writeFile(sb.file("wm"), wm);
  lmtest::writeFile(sb.file("outputs"), outputs);
  const std::string changes =
      R"("monitor_changes":[{"id":"wm-output:2","name":"eDP-1","x":0,"y":0,"transform":"normal","scale":2},)"
      R"({"id":"output:1","name":"DP-1","x":1440,"y":0,"transform":"90","mode":"2560x1440@143.912"}])";

  auto validated = parsed(sb.config({"validate", "--request", "-"}, request(generationOf(sb), changes)));
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), outputs);
  EXPECT_TRUE(validated.find("display_model")->find("candidate")->boolean);

  auto applied = sb.config({"apply", "--request", "-"}, request(generationOf(sb), changes));
  ASSERT_EQ(applied.status, 0) << applied.out;
  // eDP-1's table is appended first; DP-1's new keys then go after its last line.
  const std::string expected = "# monitors\n[[output]]\nname = 'DP-1'  # desk\nscale = 1.5\n\nposition = [1440, 0]\n"
                               "transform = \"90\"\nmode = \"2560x1440@143.912\"\n[[output]]\nname = \"eDP-1\"\n"
                               "position = [0, 0]\ntransform = \"normal\"\nscale = 2\n";
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), expected);
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), wm);
  auto doc = parsed(applied);
  std::string summary;
  for (const auto& m : doc.find("monitors")->items) {
    summary += m.find("id")->text + ":" + m.find("name")->text + ":" + compact(m.find("scale")) + ":" +
               m.find("mode")->text + ":" + compact(m.find("mode_inherited")) + " ";
  }
  EXPECT_EQ(summary, "output:1:DP-1:1.5:2560x1440@143.912:false output:2:eDP-1:2:2880x1800@90:true ");

  // The same request again, against the new generation, appends nothing.
  auto again = sb.config({"apply", "--request", "-"}, request(generationOf(sb), changes));
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), expected);
  auto snapshot = parsed(sb.config({"snapshot"}));
  EXPECT_FALSE(snapshot.find("display_model")->find("candidate")->boolean);
  const auto& ids = *snapshot.find("display_source_ids");
  EXPECT_EQ(ids.find("wm")->text.size(), 75u);
  EXPECT_NE(ids.find("wm")->text, ids.find("outputs")->text);
}

}  // namespace
