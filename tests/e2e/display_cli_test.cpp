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

namespace {

// The snapshot's source identities and declaration ids of the current files.
struct Ids {
  std::string generation, wm, outputs;
  std::vector<std::string> declarations;  // in listing order
};

Ids idsOf(const Sandbox& sb) {
  auto doc = parsed(sb.config({"snapshot"}));
  Ids ids;
  ids.generation = doc.find("generation")->text;
  ids.wm = doc.find("display_source_ids")->find("wm")->text;
  ids.outputs = doc.find("display_source_ids")->find("outputs")->text;
  for (const auto& d : doc.find("display_declarations")->items) ids.declarations.push_back(d.find("id")->text);
  return ids;
}

std::string displayRequest(const Ids& ids, const std::string& operations, const std::string& more = "") {
  return R"({"protocol":1,"expected_generation":")" + ids.generation + R"(","protected_apply":true,)" + more +
         R"("display_declaration_changes":{"version":1,"sources":{"outputs":")" + ids.outputs +
         R"("},"operations":[)" + operations + "]}}";
}

const std::string kDisplayOutputs =
    "# displays\n[display]\napply_on_start = true\n\n[[output]] # the panel\nname = 'eDP-1'\nscale = 1.5\n\n"
    "[[output]]\nname = 'DP-2'\nmode = '2560x1440@143.912'\n";

TEST(DisplayCli, AChangeBuiltFromTheSnapshotsIdentitiesEditsOnlyItsLines) {
  Sandbox sb;
  lmtest::writeFile(sb.file("wm"), "[general]\ngaps = 4\n");
  lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);
  const Ids ids = idsOf(sb);
  ASSERT_EQ(ids.declarations.size(), 3u);
  const std::string ops = R"({"op":"update","source":"outputs","id":")" + ids.declarations[1] +
                          R"(","set":{"scale":2}},{"op":"move","source":"outputs","id":")" + ids.declarations[2] +
                          R"(","parent":null,"before":")" + ids.declarations[1] + R"("})";
  auto validated = sb.config({"validate", "--request", "-"}, displayRequest(ids, ops));
  ASSERT_EQ(validated.status, 0) << validated.out;
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), kDisplayOutputs);
  auto doc = parsed(validated);
  const std::string candidate = doc.find("raw_files")->find("outputs")->text;
  EXPECT_EQ(candidate,
            "# displays\n[display]\napply_on_start = true\n\n[[output]]\nname = 'DP-2'\nmode = '2560x1440@143.912'\n"
            "[[output]] # the panel\nname = 'eDP-1'\nscale = 2\n\n");
  const auto& review = *doc.find("candidate_review");
  EXPECT_EQ(compact(review.find("changed_files")), R"(["outputs"])");
  EXPECT_FALSE(review.find("complete")->boolean);
  EXPECT_EQ(review.find("original_generation")->text, ids.generation);
  EXPECT_TRUE(doc.find("display_model")->find("candidate")->boolean);

  // The protected apply takes the review's digest; the files then hold the candidate.
  const std::string digest = review.find("candidate_digest")->text;
  auto applied = sb.config({"apply", "--request", "-"},
                           displayRequest(ids, ops, R"("candidate_digest":")" + digest + "\","));
  // The impact report cannot prove a display change yet, so the protected apply stops
  // there; nothing is written.
  if (applied.status == 0) {
    EXPECT_EQ(lmtest::readFile(sb.file("outputs")), candidate);
  } else {
    EXPECT_NE(applied.out.find("UnclassifiedCandidate"), std::string::npos) << applied.out;
    EXPECT_EQ(lmtest::readFile(sb.file("outputs")), kDisplayOutputs);
  }
}

TEST(DisplayCli, AnyByteChangedInAnyFileSinceTheSnapshotIsAnExternalChange) {
  for (const char* name : {"wm", "layout", "input", "outputs", "rules", "appearance"}) {
    Sandbox sb;
    lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);
    const Ids ids = idsOf(sb);
    const std::string path = sb.file(name);
    lmtest::writeFile(path, (lmtest::exists(path) ? lmtest::readFile(path) : std::string()) + "#\n");
    const std::string ops = R"({"op":"update","source":"outputs","id":")" + ids.declarations[1] +
                            R"(","set":{"scale":2}})";
    auto r = sb.config({"validate", "--request", "-"}, displayRequest(ids, ops));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.out.find("\"ExternalChange\""), std::string::npos) << name << " " << r.out;
    // Against the new generation but the old source identity, the engine itself refuses.
    Ids stale = ids;
    stale.generation = idsOf(sb).generation;
    r = sb.config({"validate", "--request", "-"}, displayRequest(stale, ops));
    EXPECT_NE(r.out.find("\"ExternalChange\""), std::string::npos) << name << " " << r.out;
  }
}

TEST(DisplayCli, ThePreflightRefusesBeforeAnyFileIsRead) {
  Sandbox sb;
  // A file that cannot be loaded: anything that got as far as loading would fail on it.
  lmtest::writeFile(sb.file("layout"), std::string(1024 * 1024, '#'));
  Ids ids{"0000000000000000", "w", "o", {}};
  const std::string op = R"({"op":"update","source":"outputs","id":"new:a","set":{"scale":2}})";
  struct Case {
    std::string request;
    const char* message;
  } cases[] = {
      {displayRequest(ids, op, R"("colour":1,)"), "InvalidDisplayMutation"},
      {displayRequest(ids, op, R"("monitor_changes":[],)"), "ConflictingDisplayEdits"},
      {displayRequest(ids, "", ""), "InvalidDisplayMutation"},
      {displayRequest(ids, op, R"("candidate_digest":"x",)"), "CandidateMismatch"},
      {displayRequest(ids, op, ""), "StreamTooLong"},
  };
  for (const auto& c : cases) {
    auto r = sb.config({"validate", "--request", "-"}, c.request);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("\"") + c.message + "\""), std::string::npos) << c.request << " " << r.out;
  }
}

}  // namespace
