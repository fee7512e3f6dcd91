// Collection edits as the settings application makes them: read a snapshot, send back
// its ids and digests with the changes, and see what the files hold afterwards.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

// Runs "snapshot" and expects success and JSON; on a parse failure the check is recorded and an
// empty value is returned.
lm::json::Value snapshotOf(const Sandbox& sb) {
  auto r = sb.config({"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto doc = lm::json::parse(r.out);
  EXPECT_TRUE(doc.has_value()) << r.out;
  return doc ? std::move(*doc) : lm::json::Value{};
}

// Same as above, but for any request command and an expected status, since refusals are JSON
// replies too and carry a "message" member.
lm::json::Value runRequest(const Sandbox& sb, const std::string& command, const std::string& text, int status) {
  auto r = sb.config({command, "--request", "-"}, text);
  EXPECT_EQ(r.status, status) << r.out;
  auto doc = lm::json::parse(r.out);
  EXPECT_TRUE(doc.has_value()) << r.out;
  return doc ? std::move(*doc) : lm::json::Value{};
}

std::string message(const lm::json::Value& doc) {
  const auto* m = doc.find("message");
  return m != nullptr ? m->text : "<none>";
}

// The rules carry a full-line comment and an inline comment so that edits can be shown to keep
// them; "wm" provides a second file whose changes move the generation without touching the rules.
void writeRules(const Sandbox& sb) {
  lmtest::writeFile(sb.file("rules"),
                    "# my rules\n[[window]]\napp_id = \"firefox\"\nfloating = true\n\n"
                    "[[window]]\napp_id = \"mpv\"  # video\n");
  lmtest::writeFile(sb.file("wm"), "[blur]\nradius = 5\n");
}

// Builds a protected contract at the snapshot's generation and copies the snapshot's version-2
// entry for the rules source as its precondition; the changes argument must be JSON array text.
std::string contractFor(const lm::json::Value& snapshot, const std::string& changes) {
  const auto* rules = snapshot.find("collection_preconditions_v2")->find("sources")->find("rules");
  return R"({"protocol":1,"expected_generation":")" + snapshot.find("generation")->text +
         R"(","collection_apply_version":1,"protected_apply":true,"window_rule_changes":)" + changes +
         R"(,"collection_preconditions_v2":{"version":2,"sources":{"rules":)" + lm::json::stringify(*rules) + "}}}";
}

TEST(CollectionsCli, AContractRequestIsCheckedAgainstTheFilesItWasPreparedOn) {
  Sandbox sb;
  writeRules(sb);
  const auto snapshot = snapshotOf(sb);
  const auto& rules = snapshot.find("window_rules")->items;
  ASSERT_EQ(rules.size(), 2u);
  const std::string id = rules[1].find("id")->text;
  const std::string text = contractFor(snapshot, R"([{"id":")" + id + R"(","values":{"workspace":2}}])");

  // Validated at the same generation, the request is not rebased: requested and effective
  // generations match, the digest agrees with the impact's, and the preconditions are echoed back
  // unchanged.
  auto validated = runRequest(sb, "validate", text, 0);
  const auto* report = validated.find("collection_transaction");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->find("requested_generation")->text, snapshot.find("generation")->text);
  EXPECT_EQ(report->find("effective_generation")->text, snapshot.find("generation")->text);
  EXPECT_FALSE(report->find("rebased")->boolean);
  EXPECT_EQ(report->find("candidate_digest")->text, validated.find("candidate_impact")->find("candidate_digest")->text);
  EXPECT_EQ(lm::json::stringify(*report->find("base_preconditions")),
            lm::json::stringify(*lm::json::parse(text)->find("collection_preconditions_v2")));
  // The edited rule keeps its app_id and gains the new workspace.
  EXPECT_EQ(lm::json::stringify(*validated.find("window_rules")->items[1].find("values")),
            R"({"app_id":"mpv","workspace":2})");

  // A file the contract does not touch changes: the request is rebased onto it.
  lmtest::writeFile(sb.file("input"), "[input]\n");
  // Writing "input" moves the generation, and validation reports the newer generation as effective
  // instead of refusing.
  auto rebased = runRequest(sb, "validate", text, 0);
  report = rebased.find("collection_transaction");
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->find("rebased")->boolean);
  EXPECT_EQ(report->find("requested_generation")->text, snapshot.find("generation")->text);
  EXPECT_EQ(report->find("effective_generation")->text, snapshotOf(sb).find("generation")->text);
  EXPECT_NE(report->find("effective_generation")->text, snapshot.find("generation")->text);

  // Another program edits the rules file by hand before the request arrives.
  const std::string edited = "[[window]]\napp_id = \"kitty\"\n";
  lmtest::writeFile(sb.file("rules"), edited);
  // The refused apply leaves the hand edit in place.
  auto stale = runRequest(sb, "apply", text, 1);
  EXPECT_EQ(message(stale), "ExternalChange");
  EXPECT_EQ(lmtest::readFile(sb.file("rules")), edited);

  // A contract carrying anything but collection members is no contract at all.
  auto mixed = runRequest(
      sb, "validate",
      text.substr(0, text.size() - 1) + R"(,"changes":[{"id":"blur.radius","value":6}]})", 1);
  EXPECT_EQ(message(mixed), "InvalidCollectionContract");
}

TEST(CollectionsCli, AStaleWindowRuleEditIsRebasedWhenItsFileIsUnchanged) {
  Sandbox sb;
  writeRules(sb);
  const auto snapshot = snapshotOf(sb);
  // This test uses the older, version-less precondition form: a map from source name to digest
  // string.
  const std::string digest = snapshot.find("collection_preconditions")->find("rules")->text;
  const std::string id = snapshot.find("window_rules")->items[0].find("id")->text;
  // Another file changes meanwhile: the generation moves, the rules file does not.
  lmtest::writeFile(sb.file("wm"), "[blur]\nradius = 6\n");
  const std::string base = R"({"protocol":1,"expected_generation":")" + snapshot.find("generation")->text +
                           R"(","collection_preconditions":{"rules":")" + digest +
                           R"("},"window_rule_changes":[{"id":")" + id + R"(","values":{"floating":false}}])";

  // A plain setting change alongside these preconditions is refused with status 1.
  auto extra = runRequest(sb, "apply", base + R"(,"changes":[{"id":"blur.radius","value":7}]})", 1);
  EXPECT_EQ(message(extra), "InvalidCollectionPreconditions");

  // The apply succeeds at an outdated generation because only "wm" changed; floating is rewritten
  // in place with both comments kept, and "wm" keeps the value written meanwhile.
  auto applied = runRequest(sb, "apply", base + "}", 0);
  EXPECT_EQ(lmtest::readFile(sb.file("rules")),
            "# my rules\n[[window]]\napp_id = \"firefox\"\nfloating = false\n\n"
            "[[window]]\napp_id = \"mpv\"  # video\n");
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), "[blur]\nradius = 6\n");

  // Now the rules file itself has changed: the same digest no longer vouches for it.
  auto again = runRequest(sb, "apply", base + "}", 1);
  EXPECT_EQ(message(again), "ExternalChange");
}

TEST(CollectionsCli, KeybindsAndSnapLayoutsRoundTripThroughTheSnapshot) {
  Sandbox sb;
  // In TOML the escaped quotes decode to the command sh -c "foot", which the snapshot must report.
  lmtest::writeFile(sb.file("wm"), "[keybinds.custom]\n\"Ctrl+Alt+T\" = \"sh -c \\\"foot\\\"\"\n");
  lmtest::writeFile(sb.file("layout"), "[layout]\ngaps_outer = 8\n");
  auto snapshot = snapshotOf(sb);
  const auto& binding = snapshot.find("custom_keybinds")->items.at(0);
  EXPECT_EQ(binding.find("command")->text, "sh -c \"foot\"");
  const std::string gen = snapshot.find("generation")->text;

  // The existing binding is sent back unchanged by id alongside an added one, with one snap layout
  // of a single half-width zone made the default.
  auto r = runRequest(sb, "apply",
                      R"({"protocol":1,"expected_generation":")" + gen + R"(","custom_keybind_changes":[{"id":")" +
                          binding.find("id")->text + R"(","chord":"Ctrl+Alt+T","command":"sh -c \"foot\""},)"
                          R"({"op":"add","chord":"Ctrl+Alt+Y","command":"kitty"}],)"
                          R"("snap_layouts":[{"id":"halves","zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1}]}],)"
                          R"("default_snap_layout":"halves","backup_dir":")" + sb.root.path + R"(/backups"})",
                      0);
  // The existing binding line stays byte for byte and the new one is appended; the layout file
  // gains the default key under [layout], then tables for the layout and its zone, with padding
  // written as 0.
  EXPECT_EQ(lmtest::readFile(sb.file("wm")),
            "[keybinds.custom]\n\"Ctrl+Alt+T\" = \"sh -c \\\"foot\\\"\"\n\"Ctrl+Alt+Y\" = \"kitty\"\n");
  EXPECT_EQ(lmtest::readFile(sb.file("layout")),
            "[layout]\ngaps_outer = 8\nsnap_layout = \"halves\"\n\n[layout.snap-layout.halves]\nname = \"halves\"\n"
            "padding = 0\n\n[layout.snap-layout.halves.zone.l]\nname = \"l\"\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n");
  EXPECT_EQ(r.find("default_snap_layout")->text, "halves");
  EXPECT_EQ(r.find("snap_layouts")->items.size(), 1u);
}

}  // namespace

namespace {

TEST(CollectionsCli, AContractApplyCommitsTheCandidateItWasShown) {
  Sandbox sb;
  writeRules(sb);
  const auto snapshot = snapshotOf(sb);
  const std::string id = snapshot.find("window_rules")->items[0].find("id")->text;
  const std::string text = contractFor(snapshot, R"([{"id":")" + id + R"(","values":{"workspace":2}}])");
  const std::string before = lmtest::readFile(sb.file("rules"));

  auto validated = runRequest(sb, "validate", text, 0);
  const std::string digest = validated.find("candidate_review")->find("candidate_digest")->text;
  // Inserts one member before the request's closing brace.
  auto with = [&](const std::string& member) { return text.substr(0, text.size() - 1) + "," + member + "}"; };

  // An apply without the digest from validation, or with a made-up 64-character one, is refused
  // and the rules stay unchanged.
  EXPECT_EQ(message(runRequest(sb, "apply", text, 1)), "CandidateMismatch");
  EXPECT_EQ(message(runRequest(sb, "apply", with(R"("candidate_digest":")" + std::string(64, '0') + "\""), 1)),
            "CandidateMismatch");
  EXPECT_EQ(lmtest::readFile(sb.file("rules")), before);

  // The digest is the one from candidate_review, and the commit reports it back; workspace is
  // appended after floating in the first rule.
  auto applied = runRequest(sb, "apply", with(R"("candidate_digest":")" + digest + "\""), 0);
  EXPECT_EQ(applied.find("collection_transaction")->find("candidate_digest")->text, digest);
  EXPECT_EQ(lmtest::readFile(sb.file("rules")),
            "# my rules\n[[window]]\napp_id = \"firefox\"\nfloating = true\nworkspace = 2\n\n"
            "[[window]]\napp_id = \"mpv\"  # video\n");
}

}  // namespace
