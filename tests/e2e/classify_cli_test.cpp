// What a candidate will do, as the settings application sees it through the whole
// program: the impact report in the candidate's snapshot, and the protected apply that
// lets only a proven candidate through and sends display changes to the preview.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

// Parses the reply and returns the named member in its compact JSON form, so a string comes back
// with its quotes (for example "\"r7\"") and an array as JSON text; a reply that is not a JSON
// object gives "<not json>", and a missing member gives "<absent>".
std::string member(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  return m == nullptr ? "<absent>" : lm::json::stringify(*m);
}

std::string generationOf(const Sandbox& sb) {
  auto r = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string g = member(r.out, "generation");
  // The generation arrives quoted, so 18 characters means a 16-character value plus two quotes,
  // and the quotes are stripped; any other length, such as "<absent>", is returned as is and goes
  // into the request unchanged.
  return g.size() == 18 ? g.substr(1, 16) : g;
}

// The members text is spliced between a trailing comma and the closing brace, so it must hold at
// least one complete member and must not carry its own braces.
std::string request(const std::string& generation, const std::string& members) {
  return R"({"protocol":1,"expected_generation":")" + generation + "\"," + members + "}";
}

// This is the compositor's scripted answer to "display.candidate", and the first test expects a
// display change's impact to carry exactly this text as its "display" member.
const std::string kLive = R"({"complete":true,"effects":["scale"],"display_revision":"r7","session":"live"})";

// Each row gets a fresh desk with three config files and a fake compositor; an empty answer leaves
// "display.candidate" unscripted, which is the "cannot judge" case.
struct Desk {
  Sandbox sb;
  lmtest::FakeScript script;
  std::optional<lmtest::FakeCompositor> fake;
  explicit Desk(std::optional<std::string> answer = kLive) {
    lmtest::writeFile(sb.file("wm"), "[blur]\nradius = 5\n");
    lmtest::writeFile(sb.file("outputs"), "[[output]]\nname = \"DP-1\"\nscale = 1.5\n");
    lmtest::writeFile(sb.file("rules"), "[[window]]\napp_id = \"firefox\"\n");
    if (answer) script.on("display.candidate").result = *answer;
    // The answer is set on the script before the compositor is built on it, and the compositor's
    // environment is added to the sandbox so the program it launches reaches the fake.
    fake.emplace(sb.root / "s", script);
    sb.extra.push_back(fake->env());
  }
  lmtest::RunResult run(const std::string& command, const std::string& members) const {
    // The generation is read again on every call, so the request always names the current one and
    // is never stale on that count.
    return sb.config({command, "--request", "-"}, request(generationOf(sb), members));
  }
};

// Changes DP-1's scale from 1.5 to 2, a change in meaning that the fake compositor classifies as
// "scale".
const std::string kScale = R"("raw_files":{"outputs":"[[output]]\nname = \"DP-1\"\nscale = 2\n"})";

TEST(ClassifyCli, TheCandidatesSnapshotCarriesItsImpact) {
  struct Row {
    const char* name;
    std::string members;
    std::string effects;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"no change", R"("changes":[])", R"(["none"])", "null"},
      {"a setting", R"("changes":[{"id":"blur.radius","value":9}])", R"(["runtime_non_display"])", "null"},
      {"a rule reordered", R"("raw_files":{"rules":"[[window]]\napp_id = \"firefox\"\n[[window]]\ntitle = \"x\"\n"})",
       R"(["runtime_non_display"])", "null"},
      {"an unknown key", R"("raw_files":{"wm":"[blur]\nradius = 5\nsparkle = 1\n"})", R"(["unknown"])", "null"},
      {"a display declaration", kScale, R"(["scale"])", kLive},
      {"only the display spelling", R"("raw_files":{"outputs":"[[output]]\nname='DP-1'\nscale=1.50\n"})",
       R"(["none"])", "null"},
  };
  // Only a declaration change gets a non-null display member; changing only quoting and writing
  // 1.50 for 1.5 is judged "none", so impact follows values rather than text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Desk d;
    auto r = d.run("validate", row.members);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string impact = member(r.out, "candidate_impact");
    EXPECT_EQ(member(impact, "effects"), row.effects) << impact;
    EXPECT_EQ(member(impact, "display"), row.display);
    // The impact counts as incomplete only when a key cannot be classified.
    EXPECT_EQ(member(impact, "complete"), row.effects == R"(["unknown"])" ? "false" : "true");
  }
}

TEST(ClassifyCli, AProtectedApplyTakesOnlyProvenCandidatesAndSendsDisplayChangesToThePreview) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;
    std::string members;
    const char* message;  // null: applied
  };
  // The trailing comma means this prefix must always be followed by further members.
  const std::string protect = R"("protected_apply":true,)";
  const std::vector<Row> rows = {
      {"a setting", kLive, protect + R"("changes":[{"id":"blur.radius","value":9}])", nullptr},
      {"an unknown key", kLive, protect + R"("raw_files":{"wm":"[blur]\nsparkle = 1\n"})", "UnclassifiedCandidate"},
      {"a display change the compositor cannot judge", std::nullopt, protect + kScale, "UnclassifiedCandidate"},
      {"a display change without the revision seen", kLive, protect + kScale, "MissingDisplayRevision"},
      {"a display change against another revision", kLive,
       protect + R"("expected_display_revision":"r6","expected_session":"live",)" + kScale, "StaleDisplayRevision"},
      {"a display change against another session", kLive,
       protect + R"("expected_display_revision":"r7","expected_session":"old",)" + kScale, "StaleDisplayRevision"},
      {"a current display change", kLive,
       protect + R"("expected_display_revision":"r7","expected_session":"live",)" + kScale, "DisplayPreviewRequired"},
      {"an unprotected display change", kLive, kScale, nullptr},
  };
  // A null message means the apply is expected to succeed; even a display change whose revision
  // and session both match is refused with "DisplayPreviewRequired" when protected, while the same
  // change without protection goes through.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Desk d(row.answer);
    // Both files are read before the apply so that every refusal can be checked to leave them byte
    // for byte as they were.
    const std::string outputs = lmtest::readFile(d.sb.file("outputs"));
    const std::string wm = lmtest::readFile(d.sb.file("wm"));
    auto r = d.run("apply", row.members);
    if (row.message == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(member(r.out, "message"), "\"" + std::string(row.message) + "\"") << r.out;
      EXPECT_EQ(lmtest::readFile(d.sb.file("outputs")), outputs);
      EXPECT_EQ(lmtest::readFile(d.sb.file("wm")), wm);
    }
  }
}

}  // namespace
