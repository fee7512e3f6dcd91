// The display members of the snapshot and monitor changes, through the whole program,
// with the fake compositor and the fake control tool standing in for the session.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/toml_reader.h"

namespace {

using lmtest::Sandbox;

// Directory of fake programs that tests put ahead of the system directories on PATH.
const std::string kFakeTools = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin";

// Expects exit 0 and a JSON document on stdout, recording a failure otherwise and returning a
// default value so the caller can go on.
lm::json::Value parsed(const lmtest::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out;
  auto v = lm::json::parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  return v.has_value() ? *v : lm::json::Value{};
}

// Missing members render as "<absent>", so present and missing members compare as strings.
std::string compact(const lm::json::Value* v) { return v == nullptr ? "<absent>" : lm::json::stringify(*v); }

// The member as it stands in the printed text, byte for byte.
std::string rawMember(const std::string& doc, const std::string& name, const std::string& next) {
  // Takes the first "name": key and the first ,"next": key in the text and returns the bytes
  // between them, so next must be the member printed right after name.
  auto at = doc.find("\"" + name + "\":");
  auto end = doc.find(",\"" + next + "\":");
  if (at == std::string::npos || end == std::string::npos) return "<absent>";
  // Skips two quotes, the name and the colon: for "live" that is 4 + 3 = 7 bytes.
  at += name.size() + 3;
  return doc.substr(at, end - at);
}

TEST(DisplayCli, TheObservationIsTheCompositorsAnswerByteForByte) {
  Sandbox sb;
  lmtest::FakeScript script;
  const std::string answer = R"({"revision":"r7","outputs":[{"name":"DP-1","scale":1.5,"modes":[]}],"x":null})";
  // The fake answers display.snapshot with exactly this text, the null member and the 1.5 scale
  // included.
  script.on("display.snapshot").result = answer;
  lmtest::FakeCompositor fake(sb.root / "s", script);
  sb.extra.push_back(fake.env());
  auto r = sb.config({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The observation must be these same bytes, not a re-serialised copy.
  EXPECT_EQ(rawMember(r.out, "display_observation", "display_configuration"), answer);
  // live holds the same bytes; the extra brace shows live is the last member of the object that
  // display_observation follows.
  EXPECT_EQ(rawMember(r.out, "live", "display_observation"), answer + "}");
  ASSERT_TRUE(fake.waitIdle());
  // One hello, then one display.snapshot: both members come from that single answer.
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
    // The fake exists only in the refusal case; without it the sandbox passes no socket variable.
    std::optional<lmtest::FakeCompositor> fake;
    if (c.error) {
      script.on("display.snapshot").error = *c.error;
      fake.emplace(sb.root / "s", script);
      sb.extra.push_back(fake->env());
    }
    auto doc = parsed(sb.config({"snapshot"}));
    EXPECT_EQ(compact(doc.find("display_observation")), c.expected) << c.what;
    // display_model's live member carries the same unavailable form as display_observation.
    EXPECT_EQ(compact(doc.find("display_model")->find("live")), c.expected) << c.what;
  }
}

TEST(DisplayCli, LiveOutputsAreTheToolsArrayOrEmpty) {
  // Only a JSON array from a tool exiting with 0 passes through, compacted (the space after the
  // comma goes); an object, empty output, broken JSON, a nonzero exit or no tool at all each give
  // an empty array.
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
      // The fake tools come first on PATH, with the system directories after them for anything
      // else the program runs.
      sb.path = kFakeTools + ":/usr/bin:/bin";
      lmtest::writeFile(sb.root / "reply.json", c.reply);
      // The fake reads its reply, exit status and log path from these variables.
      sb.extra.push_back("FAKE_DUZAZUVURE_REPLY=" + (sb.root / "reply.json"));
      sb.extra.push_back("FAKE_DUZAZUVURE_STATUS=" + std::to_string(c.status));
      sb.extra.push_back("FAKE_DUZAZUVURE_LOG=" + (sb.root / "log"));
    }
    auto doc = parsed(sb.config({"snapshot"}));
    EXPECT_EQ(compact(doc.find("live_outputs")), c.expected) << c.what;
    if (c.reply != nullptr) {
      // Asked once for the outputs (later members ask the tool other things).
      const std::string log = lmtest::readFile(sb.root / "log");
      // The log's first line is the invocation, tab separated, so the outputs query has to be the
      // first call.
      EXPECT_EQ(log.find("duzazuvure\toutputs\t--json\n"), 0u) << c.what;
      // "duzazuvure\t" is 11 bytes, so the first "outputs" sits at offset 11; searching from 20
      // skips it, and any hit would be a second outputs query.
      EXPECT_EQ(log.find("outputs", 20), std::string::npos) << c.what;
    }
  }
}

// Takes a fresh snapshot and returns its generation, the value a request has to name as
// expected_generation.
std::string generationOf(const Sandbox& sb) {
  auto doc = parsed(sb.config({"snapshot"}));
  return doc.find("generation")->text;
}

// Splices members in as raw JSON, so the caller's text must be complete members with no trailing
// comma.
std::string request(const std::string& generation, const std::string& members) {
  return R"({"protocol":1,"expected_generation":")" + generation + "\"," + members + "}";
}

TEST(DisplayCli, MonitorChangesEditOnlyTheOutputsFileAndTheSnapshotShowsThem) {
  Sandbox sb;
  // wm declares eDP-1 with a mode, while outputs declares only DP-1.
  const std::string wm = "[general]\ngaps = 4\n[[output]]\nname = 'eDP-1'\nmode = '2880x1800@90'\n";
  const std::string outputs = "# monitors\n[[output]]\nname = 'DP-1'  # desk\nscale = 1.5\n";
  lmtest::writeFile(sb.file("wm"), wm);
  lmtest::writeFile(sb.file("outputs"), outputs);
  // wm-output:2 addresses the eDP-1 declaration held in wm; output:1 the DP-1 table in outputs.
  const std::string changes =
      R"("monitor_changes":[{"id":"wm-output:2","name":"eDP-1","x":0,"y":0,"transform":"normal","scale":2},)"
      R"({"id":"output:1","name":"DP-1","x":1440,"y":0,"transform":"90","mode":"2560x1440@143.912"}])";

  // Validate writes nothing but reports that a candidate exists.
  auto validated = parsed(sb.config({"validate", "--request", "-"}, request(generationOf(sb), changes)));
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), outputs);
  EXPECT_TRUE(validated.find("display_model")->find("candidate")->boolean);

  // The generation is read again; validate wrote nothing, so it still matches.
  auto applied = sb.config({"apply", "--request", "-"}, request(generationOf(sb), changes));
  ASSERT_EQ(applied.status, 0) << applied.out;
  // eDP-1's table is appended first; DP-1's new keys then go after its last line,
  // above the blank line that parts it from eDP-1's.
  const std::string expected = "# monitors\n[[output]]\nname = 'DP-1'  # desk\nscale = 1.5\nposition = [1440, 0]\n"
                               "transform = \"90\"\nmode = \"2560x1440@143.912\"\n\n[[output]]\nname = \"eDP-1\"\n"
                               "position = [0, 0]\ntransform = \"normal\"\nscale = 2\n";
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), expected);
  // Though eDP-1's first declaration lives in wm, only the outputs file changes.
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), wm);
  auto doc = parsed(applied);
  std::string summary;
  // One "id:name:scale:mode:inherited" entry per monitor, in listing order.
  for (const auto& m : doc.find("monitors")->items) {
    summary += m.find("id")->text + ":" + m.find("name")->text + ":" + compact(m.find("scale")) + ":" +
               m.find("mode")->text + ":" + compact(m.find("mode_inherited")) + " ";
  }
  // eDP-1 is now output:2, its scale 2 from outputs and its mode 2880x1800@90 from wm, hence
  // mode_inherited true; DP-1's mode is its own.
  EXPECT_EQ(summary, "output:1:DP-1:1.5:2560x1440@143.912:false output:2:eDP-1:2:2880x1800@90:true ");

  // The same request again, against the new generation, appends nothing.
  auto again = sb.config({"apply", "--request", "-"}, request(generationOf(sb), changes));
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), expected);
  auto snapshot = parsed(sb.config({"snapshot"}));
  // A plain snapshot reports no candidate.
  EXPECT_FALSE(snapshot.find("display_model")->find("candidate")->boolean);
  const auto& ids = *snapshot.find("display_source_ids");
  // Each source file has its own identity; wm's is 75 characters long.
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

// All values come from one snapshot, so generation, source identities and declaration ids agree
// with each other.
Ids idsOf(const Sandbox& sb) {
  auto doc = parsed(sb.config({"snapshot"}));
  Ids ids;
  ids.generation = doc.find("generation")->text;
  ids.wm = doc.find("display_source_ids")->find("wm")->text;
  ids.outputs = doc.find("display_source_ids")->find("outputs")->text;
  for (const auto& d : doc.find("display_declarations")->items) ids.declarations.push_back(d.find("id")->text);
  return ids;
}

// A protected request naming only the outputs source; more is spliced in ahead of the changes and
// must end with a comma, as judged's fragment does.
std::string displayRequest(const Ids& ids, const std::string& operations, const std::string& more = "") {
  return R"({"protocol":1,"expected_generation":")" + ids.generation + R"(","protected_apply":true,)" + more +
         R"("display_declaration_changes":{"version":1,"sources":{"outputs":")" + ids.outputs +
         R"("},"operations":[)" + operations + "]}}";
}

// Over kDisplayOutputs: the panel's scale set to 2, then DP-2 moved before it.
std::string scaleAndSwapOps(const Ids& ids) {
  // Over kDisplayOutputs the declarations list the display policy, the eDP-1 panel and DP-2, so
  // index 1 is the panel and 2 the desk monitor; parent null keeps DP-2 at top level.
  return R"({"op":"update","source":"outputs","id":")" + ids.declarations[1] +
         R"(","set":{"scale":2}},{"op":"move","source":"outputs","id":")" + ids.declarations[2] +
         R"(","parent":null,"before":")" + ids.declarations[1] + R"("})";
}

// The panel's header carries a trailing comment, and a blank line parts each declaration from the
// next.
const std::string kDisplayOutputs =
    "# displays\n[display]\napply_on_start = true\n\n[[output]] # the panel\nname = 'eDP-1'\nscale = 1.5\n\n"
    "[[output]]\nname = 'DP-2'\nmode = '2560x1440@143.912'\n";

TEST(DisplayCli, AChangeBuiltFromTheSnapshotsIdentitiesEditsOnlyItsLines) {
  Sandbox sb;
  lmtest::writeFile(sb.file("wm"), "[general]\ngaps = 4\n");
  lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);
  const Ids ids = idsOf(sb);
  ASSERT_EQ(ids.declarations.size(), 3u);
  const std::string ops = scaleAndSwapOps(ids);
  auto validated = sb.config({"validate", "--request", "-"}, displayRequest(ids, ops));
  ASSERT_EQ(validated.status, 0) << validated.out;
  // Validate leaves the file untouched.
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), kDisplayOutputs);
  auto doc = parsed(validated);
  const std::string candidate = doc.find("raw_files")->find("outputs")->text;
  // DP-2 comes first with its mode, the blank line now parts it from the panel, and the panel
  // keeps its header comment with only its scale line changed.
  EXPECT_EQ(candidate,
            "# displays\n[display]\napply_on_start = true\n\n[[output]]\nname = 'DP-2'\nmode = '2560x1440@143.912'\n\n"
            "[[output]] # the panel\nname = 'eDP-1'\nscale = 2\n");
  const auto& review = *doc.find("candidate_review");
  EXPECT_EQ(compact(review.find("changed_files")), R"(["outputs"])");
  // Without a compositor to judge it, the review cannot be complete.
  EXPECT_FALSE(review.find("complete")->boolean);
  EXPECT_EQ(review.find("original_generation")->text, ids.generation);
  EXPECT_TRUE(doc.find("display_model")->find("candidate")->boolean);

  // The protected apply takes the review's digest; the files then hold the candidate.
  const std::string digest = review.find("candidate_digest")->text;
  auto applied = sb.config({"apply", "--request", "-"},
                           displayRequest(ids, ops, R"("candidate_digest":")" + digest + "\","));
  // No compositor can say what the change would do to the displays, so the protected
  // apply stops there; nothing is written.
  EXPECT_EQ(applied.status, 1);
  EXPECT_NE(applied.out.find("\"UnclassifiedCandidate\""), std::string::npos) << applied.out;
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), kDisplayOutputs);
}

// An id issued just now, as the settings application makes them.
std::string operationId(const std::string& tail) {
  // Seconds, a dash and the tail, padded with x to 32: ten digits, a dash and
  // "display-kept-012345" (19 characters) make 30, so two x are appended; longer ids stay as they
  // are.
  std::string id = std::to_string(static_cast<int64_t>(::time(nullptr))) + "-" + tail;
  while (id.size() < 32) id += 'x';
  return id;
}

// Nested calls work because compact output is JSON again, as in member(member(out, "failure"),
// "message"); "<not json>" covers text that is no object.
std::string member(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v || !v->isObject()) return "<not json>";
  return compact(v->find(name));
}

// The text as a JSON string literal with quotes and escapes, the form the program's documents
// hold.
std::string quotedJson(const std::string& text) {
  std::string out;
  lm::json::appendString(out, text);
  return out;
}

// A session whose compositor judges display candidates, authorises and finalises their
// previews and acknowledges reloads.
struct PreviewSession {
  Sandbox sb;
  // Keeps the copied variables set in this process while the session lives.
  lmtest::EnvGuard env;
  std::optional<lmtest::FakeCompositor> fake;
  // 64 characters, sent as preview_token and expected back in each preview request.
  const std::string token = std::string(64, 'p');

  explicit PreviewSession(const std::string& effects) {
    // The reload's acknowledgement is computed from the files as this process locates them.
    for (const std::string& entry : sb.env()) {
      auto eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      if (name.rfind("LUMAREN_", 0) == 0 || name == "HOME" || name == "XDG_CONFIG_HOME") {
        env.set(name, entry.substr(eq + 1));
      }
    }
    lmtest::FakeScript script;
    // Every candidate is judged complete with the given effects against revision r7 in session
    // live; judged passes these back.
    script.on("display.candidate").result =
        R"({"complete":true,"effects":)" + effects + R"(,"display_revision":"r7","session":"live"})";
    script.on("display.preview.authorize").result = R"({"remaining_ms":9000})";
    script.on("display.preview.finalize").result = "{}";
    // Lets the reload command be acknowledged, so an apply can report the reload applied.
    script.on("command").reload_ack = true;
    fake.emplace(sb.root / "s", script);
    sb.extra.push_back(fake->env());
  }

  // The validate the settings application runs first: the candidate digest and the
  // display revision and session it was judged against, as request members.
  std::string judged(const std::string& request) const {
    // The validate must succeed before its digest is of any use.
    auto validated = sb.config({"validate", "--request", "-"}, request);
    EXPECT_EQ(validated.status, 0) << validated.out;
    auto doc = lm::json::parse(validated.out);
    // Empty on unparsable output; callers assert the fragment is not empty.
    if (!doc) return "";
    const lm::json::Value* impact = doc->find("candidate_impact");
    // The impact must be complete and carry the same digest as the candidate review.
    EXPECT_TRUE(impact->find("complete")->boolean) << compact(impact);
    EXPECT_EQ(compact(impact->find("candidate_digest")), compact(doc->find("candidate_review")->find("candidate_digest")));
    // Values stay compact JSON, quotes included, and the trailing comma lets the fragment go
    // straight into displayRequest's more.
    return R"("candidate_digest":)" + compact(impact->find("candidate_digest")) + R"(,"expected_display_revision":)" +
           compact(impact->find("display")->find("display_revision")) + R"(,"expected_session":)" +
           compact(impact->find("display")->find("session")) + ",";
  }

  lmtest::RunResult apply(const std::string& request, const std::string& id) const {
    // --result v1 with an operation id stores the result, which operation-status later returns.
    return sb.config({"apply", "--request", "-", "--result", "v1", "--operation-id", id}, request);
  }

  // The preview requests the compositor received, as "op params".
  std::vector<std::string> previews() const {
    // Waits until the fake has handled everything, so no late request is missed.
    EXPECT_TRUE(fake->waitIdle());
    std::vector<std::string> out;
    for (const std::string& line : fake->requests()) {
      auto v = lm::json::parse(line);
      // Lines that are not JSON objects with an op are skipped.
      if (!v || !v->isObject() || v->find("op") == nullptr) continue;
      const std::string op = v->find("op")->text;
      if (op.rfind("display.preview.", 0) == 0) out.push_back(op + " " + compact(v->find("params")));
    }
    return out;
  }
  // authorize names the token, operation id, already-quoted digest, generation and both whole
  // candidate files; finalize follows with only the token and id.
  std::vector<std::string> expectedPreviews(const std::string& id, const std::string& digest,
                                            const std::string& generation, const std::string& wm,
                                            const std::string& outputs) const {
    return {R"(display.preview.authorize {"token":")" + token + R"(","operation_id":")" + id +
                R"(","candidate_digest":)" + digest + R"(,"expected_generation":")" + generation +
                R"(","wm_source":)" + quotedJson(wm) + R"(,"outputs_source":)" + quotedJson(outputs) + "}",
            R"(display.preview.finalize {"token":")" + token + R"(","operation_id":")" + id + "\"}"};
  }
};

TEST(DisplayCli, AProtectedDisplayChangeCommitsUnderThePreviewAndIsReportedKept) {
  PreviewSession ps(R"(["scale","order"])");
  Sandbox& sb = ps.sb;
  const std::string wm = "[general]\ngaps = 4\n";
  lmtest::writeFile(sb.file("wm"), wm);
  lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);

  // What the settings application does: a fresh snapshot for the identities, a validate
  // for the digest and the display revision it was judged against, then the apply.
  const Ids ids = idsOf(sb);
  ASSERT_EQ(ids.declarations.size(), 3u);
  const std::string ops = scaleAndSwapOps(ids);
  // The digest plus the display revision and session validate judged against, as request members.
  const std::string seen = ps.judged(displayRequest(ids, ops));
  ASSERT_FALSE(seen.empty());
  // r7 and live are the fake's answers, handed back as the expected revision and session.
  EXPECT_NE(seen.find(R"("expected_display_revision":"r7","expected_session":"live")"), std::string::npos) << seen;
  const std::string expected =
      "# displays\n[display]\napply_on_start = true\n\n[[output]]\nname = 'DP-2'\nmode = '2560x1440@143.912'\n\n"
      "[[output]] # the panel\nname = 'eDP-1'\nscale = 2\n";

  // Without a preview token the change is refused, even against the revision it was judged by.
  auto refused = ps.apply(displayRequest(ids, ops, seen), operationId("display-refused-0123"));
  // Without the token the save fails with DisplayPreviewRequired, the display is never asked,
  // neither file changes and no preview request is sent.
  EXPECT_EQ(member(refused.out, "save"), "\"failed\"") << refused.out;
  EXPECT_EQ(member(member(refused.out, "failure"), "message"), "\"DisplayPreviewRequired\"") << refused.out;
  EXPECT_EQ(member(refused.out, "display"), "\"not_requested\"");
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), kDisplayOutputs);
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), wm);
  EXPECT_TRUE(ps.previews().empty());

  // With the token the compositor authorises exactly this candidate and the commit is finalised.
  const std::string id = operationId("display-kept-012345");
  // The judged fragment plus the token, under a fresh operation id.
  auto applied = ps.apply(displayRequest(ids, ops, seen + R"("preview_token":")" + ps.token + "\","), id);
  ASSERT_EQ(applied.status, 0) << applied.out;
  EXPECT_EQ(member(applied.out, "failure"), "null");
  EXPECT_EQ(member(applied.out, "ok"), "true");
  EXPECT_EQ(member(applied.out, "save"), "\"saved\"");
  EXPECT_EQ(member(applied.out, "display"), "\"kept\"");
  // The fake's reload acknowledgement makes the reload count as applied.
  EXPECT_EQ(member(applied.out, "reload"), "\"applied\"");
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), expected);
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), wm);
  EXPECT_EQ(member(applied.out, "before_generation"), quotedJson(ids.generation));
  // after_generation must match what a fresh snapshot now reports.
  EXPECT_EQ(member(applied.out, "after_generation"), quotedJson(idsOf(sb).generation));
  const std::string digest = member(applied.out, "candidate_digest");
  // The result's digest is the one validate handed out.
  EXPECT_NE(seen.find(digest), std::string::npos) << seen;

  // The stored result is what operation-status gives back.
  auto status = sb.config({"operation-status", "--operation-id", id});
  EXPECT_EQ(status.status, 0);
  // operation-status answers with exit 0 and the stored result byte for byte.
  EXPECT_EQ(status.out, applied.out);
  // One authorize, then one finalize, with the unchanged wm text and the new outputs text.
  EXPECT_EQ(ps.previews(), ps.expectedPreviews(id, digest, ids.generation, wm, expected));
}

TEST(DisplayCli, AChangeToBothFilesIsBackedUpAndAuthorisedWithBothCandidates) {
  PreviewSession ps(R"(["profile"])");
  Sandbox& sb = ps.sb;
  // The [display] table in wm is listed as a policy declaration of source wm.
  const std::string wm = "[general]\ngaps = 4\n[display]\napply_on_reload = true\n";
  lmtest::writeFile(sb.file("wm"), wm);
  lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);
  auto doc = parsed(sb.config({"snapshot"}));
  const std::string generation = doc.find("generation")->text;
  const lm::json::Value& sources = *doc.find("display_source_ids");
  std::string policy;
  for (const auto& d : doc.find("display_declarations")->items) {
    // The policy is picked by source and kind, since its id is only known from the snapshot.
    if (d.find("source")->text == "wm" && d.find("kind")->text == "policy") policy = d.find("id")->text;
  }
  ASSERT_FALSE(policy.empty());
  // The wm file's fallback names a profile that only this request adds to the outputs file.
  const std::string ops =
      R"({"op":"add","source":"outputs","kind":"profile","ref":"desk","set":{"name":"desk"}},)"
      R"({"op":"add","source":"outputs","kind":"output","parent":"new:desk","set":{"name":"DP-3","scale":1.25}},)"
      R"({"op":"update","source":"wm","id":")" + policy + R"(","set":{"fallback_profile":"desk"}})";
  // Like displayRequest but naming both sources, since this request edits both files.
  auto request = [&](const std::string& more) {
    return R"({"protocol":1,"expected_generation":")" + generation + R"(","protected_apply":true,)" + more +
           R"("display_declaration_changes":{"version":1,"sources":{"wm":")" + sources.find("wm")->text +
           R"(","outputs":")" + sources.find("outputs")->text + R"("},"operations":[)" + ops + "]}}";
  };
  const std::string seen = ps.judged(request(""));
  const std::string backups = sb.root / "backups";
  const std::string id = operationId("display-both-012345");
  auto applied = ps.apply(
      request(seen + R"("preview_token":")" + ps.token + R"(","backup_dir":")" + backups + "\","), id);
  ASSERT_EQ(applied.status, 0) << applied.out;
  EXPECT_EQ(member(applied.out, "failure"), "null");
  EXPECT_EQ(member(applied.out, "save"), "\"saved\"");
  EXPECT_EQ(member(applied.out, "display"), "\"kept\"");
  // One line appended to wm; outputs gains a blank line and the profile with its output sub-table.
  const std::string new_wm = wm + "fallback_profile = 'desk'\n";
  const std::string new_outputs =
      kDisplayOutputs + "\n[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-3'\nscale = 1.25\n";
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), new_wm);
  EXPECT_EQ(lmtest::readFile(sb.file("outputs")), new_outputs);
  // Backups go under backup_dir/<generation>/ as wm.toml and outputs.toml and hold the files as
  // they were before the change.
  EXPECT_EQ(lmtest::readFile(backups + "/" + generation + "/wm.toml"), wm);
  EXPECT_EQ(lmtest::readFile(backups + "/" + generation + "/outputs.toml"), kDisplayOutputs);
  // authorize carries both new file texts.
  EXPECT_EQ(ps.previews(),
            ps.expectedPreviews(id, member(applied.out, "candidate_digest"), generation, new_wm, new_outputs));
}

TEST(DisplayCli, AnyByteChangedInAnyFileSinceTheSnapshotIsAnExternalChange) {
  // Includes files no operation touches.
  for (const char* name : {"wm", "layout", "input", "outputs", "rules", "appearance"}) {
    Sandbox sb;
    lmtest::writeFile(sb.file("outputs"), kDisplayOutputs);
    const Ids ids = idsOf(sb);
    const std::string path = sb.file(name);
    // Appends a comment line, creating the file if missing; the data it reads as stays the same,
    // yet the request must be refused.
    lmtest::writeFile(path, (lmtest::exists(path) ? lmtest::readFile(path) : std::string()) + "#\n");
    const std::string ops = R"({"op":"update","source":"outputs","id":")" + ids.declarations[1] +
                            R"(","set":{"scale":2}})";
    // Still names the generation from before the edit.
    auto r = sb.config({"validate", "--request", "-"}, displayRequest(ids, ops));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.out.find("\"ExternalChange\""), std::string::npos) << name << " " << r.out;
    // Against the new generation but the old source identity, the engine itself refuses.
    Ids stale = ids;
    // Only the generation is refreshed; the outputs identity stays as the first snapshot gave it,
    // and the refusal must hold for every one of the six files.
    stale.generation = idsOf(sb).generation;
    r = sb.config({"validate", "--request", "-"}, displayRequest(stale, ops));
    EXPECT_NE(r.out.find("\"ExternalChange\""), std::string::npos) << name << " " << r.out;
  }
}

TEST(DisplayCli, ThePreflightRefusesBeforeAnyFileIsRead) {
  Sandbox sb;
  // A file that cannot be loaded: anything that got as far as loading would fail on it.
  lmtest::writeFile(sb.file("layout"), std::string(1024 * 1024, '#'));
  // Identities that come from no snapshot, with no declarations.
  Ids ids{"0000000000000000", "w", "o", {}};
  const std::string op = R"({"op":"update","source":"outputs","id":"new:a","set":{"scale":2}})";
  // The first four fail on the request alone: an unknown member, monitor_changes beside
  // declaration changes, an empty operation list and a digest matching no candidate.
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
    // The message is searched for with its quotes, so a longer name containing it does not match.
    EXPECT_NE(r.out.find(std::string("\"") + c.message + "\""), std::string::npos) << c.request << " " << r.out;
  }
}

// The project's example outputs file edited as the settings application edits it:
// each declaration keeps the comment written above it, whatever happens to the others.
TEST(DisplayCli, EditsOfOneDeclarationLeaveTheCommentsOfTheOthers) {
  PreviewSession ps(R"(["order"])");
  Sandbox& sb = ps.sb;
  const std::string wm = "[general]\ngaps = 4\n";
  const std::string example = lmtest::readFile(std::string(LUMAREN_SOURCE_DIR) + "/examples/outputs.toml");
  const std::string head =
      "# Displays: the policy, then one declaration per monitor.\n\n[display]\napply_on_start = true\n"
      "identify_by = \"name\"\nrollback_seconds = 15\n\n";
  const std::string panel =
      "# Laptop panel, left.\n[[output]]\nname = \"eDP-1\"\nmode = \"2880x1800@90\"\nscale = 1.5\nposition = [0, 0]\n";
  const std::string desk =
      "# Desk monitor, right of the panel.\n[[output]]\nname = \"DP-2\"\nmode = \"2560x1440@143.912\"\nscale = 1\n"
      "position = [1920, 0]\nadaptive_sync = true\n";
  // The expectations below are assembled from these parts, so the example must be exactly head,
  // panel, a blank line and desk.
  ASSERT_EQ(example, head + panel + "\n" + desk);
  lmtest::writeFile(sb.file("wm"), wm);

  // Runs the operations built from the current identities through validate and apply.
  auto run = [&](const std::string& tail, auto operations) {
    // Each run takes fresh identities, validates for the digest and applies with the token under a
    // new operation id.
    const Ids ids = idsOf(sb);
    const std::string ops = operations(ids);
    const std::string seen = ps.judged(displayRequest(ids, ops));
    auto applied = ps.apply(displayRequest(ids, ops, seen + R"("preview_token":")" + ps.token + "\","),
                            operationId(tail));
    EXPECT_EQ(applied.status, 0) << applied.out;
    EXPECT_EQ(member(applied.out, "save"), "\"saved\"") << applied.out;
  };
  // The data readToml must yield, per declaration, when a TOML reader is available.
  const std::string policy = R"("display":{"apply_on_start":true,"identify_by":"name","rollback_seconds":15})";
  const std::string panel_json =
      R"({"mode":"2880x1800@90","name":"eDP-1","position":[0,0],"scale":1.5})";
  const std::string desk_json =
      R"({"adaptive_sync":true,"mode":"2560x1440@143.912","name":"DP-2","position":[1920,0],"scale":1})";

  // The panel deleted: its comment goes, the desk monitor's stays above it.
  lmtest::writeFile(sb.file("outputs"), example);
  run("display-neighbours-delete", [](const Ids& ids) {
    return R"({"op":"delete","source":"outputs","id":")" + ids.declarations.at(1) + R"("})";
  });
  std::string outputs = lmtest::readFile(sb.file("outputs"));
  // The panel's comment, its lines and the blank line after it are gone; head's own trailing blank
  // line now parts it from desk.
  EXPECT_EQ(outputs, head + desk);
  if (auto r = lmtest::readToml(outputs); r.available) {
    EXPECT_EQ(r.json, "{" + policy + R"(,"output":[)" + desk_json + "]}") << r.error;
  }

  // The desk monitor moved before the panel carries its comment along: the file with
  // the two declarations exchanged and the blank line still between them.
  lmtest::writeFile(sb.file("outputs"), example);
  run("display-neighbours-move", [](const Ids& ids) {
    return R"({"op":"move","source":"outputs","id":")" + ids.declarations.at(2) + R"(","parent":null,"before":")" +
           ids.declarations.at(1) + R"("})";
  });
  outputs = lmtest::readFile(sb.file("outputs"));
  // desk first with its comment, a blank line, then the panel with its comment.
  EXPECT_EQ(outputs, head + desk + "\n" + panel);
  if (auto r = lmtest::readToml(outputs); r.available) {
    EXPECT_EQ(r.json, "{" + policy + R"(,"output":[)" + desk_json + "," + panel_json + "]}") << r.error;
  }

  // A key added to the panel stays in its declaration, above the blank line that parts
  // it from the desk monitor's comment.
  lmtest::writeFile(sb.file("outputs"), example);
  run("display-neighbours-update", [](const Ids& ids) {
    return R"({"op":"update","source":"outputs","id":")" + ids.declarations.at(1) +
           R"(","set":{"transform":"90"}})";
  });
  outputs = lmtest::readFile(sb.file("outputs"));
  // The transform line follows the panel's last key, before the blank line, written single quoted.
  EXPECT_EQ(outputs, head + panel + "transform = '90'\n\n" + desk);
  if (auto r = lmtest::readToml(outputs); r.available) {
    const std::string rotated = R"({"mode":"2880x1800@90","name":"eDP-1","position":[0,0],"scale":1.5,"transform":"90"})";
    EXPECT_EQ(r.json, "{" + policy + R"(,"output":[)" + rotated + "," + desk_json + "]}") << r.error;
  }

  // The panel's last key unset goes with the comment above it, not onto the desk
  // monitor's comment.
  const std::string placed = lmtest::replaceAll(panel, "position = [0, 0]\n", "# where it sits\nposition = [0, 0]\n");
  lmtest::writeFile(sb.file("outputs"), head + placed + "\n" + desk);
  run("display-neighbours-unset", [](const Ids& ids) {
    return R"({"op":"update","source":"outputs","id":")" + ids.declarations.at(1) + R"(","unset":["position"]})";
  });
  outputs = lmtest::readFile(sb.file("outputs"));
  // The key and that comment both go, while the blank line and desk's comment stay.
  EXPECT_EQ(outputs, head + lmtest::replaceAll(panel, "position = [0, 0]\n", "") + "\n" + desk);
  if (auto r = lmtest::readToml(outputs); r.available) {
    const std::string unplaced = R"({"mode":"2880x1800@90","name":"eDP-1","scale":1.5})";
    EXPECT_EQ(r.json, "{" + policy + R"(,"output":[)" + unplaced + "," + desk_json + "]}") << r.error;
  }
  // wm is untouched by all four applies.
  EXPECT_EQ(lmtest::readFile(sb.file("wm")), wm);
}

// A declaration's sub-tables go with it, and a deleted last declaration leaves no blank
// line at the end: the candidate validate shows, read back by a TOML reader.
TEST(DisplayCli, AWholeDeclarationEditLeavesItsNeighboursAsTheyWere) {
  const std::string example = lmtest::readFile(std::string(LUMAREN_SOURCE_DIR) + "/examples/outputs.toml");
  // Without a policy table, declaration 0 of the first case is A, deleted along with its
  // [output.extra] sub-table; in the example, declaration 2 is the desk monitor, leaving
  // everything before the blank line above its comment plus one newline.
  struct Case {
    const char* what;
    std::string outputs;
    size_t declaration;  // among the snapshot's declarations
    std::string expected;
  } cases[] = {
      {"an output's sub-table goes with it",
       "[[output]]\nname = 'A'\n[output.extra]\nnote = 'about A'\n[[output]]\nname = 'B'\n", 0,
       "[[output]]\nname = 'B'\n"},
      {"the example's desk monitor deleted", example, 2,
       example.substr(0, example.find("\n\n# Desk monitor")) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file("outputs"), c.outputs);
    const Ids ids = idsOf(sb);
    const std::string op =
        R"({"op":"delete","source":"outputs","id":")" + ids.declarations.at(c.declaration) + R"("})";
    auto validated = sb.config({"validate", "--request", "-"}, displayRequest(ids, op));
    ASSERT_EQ(validated.status, 0) << validated.out;
    const std::string candidate = parsed(validated).find("raw_files")->find("outputs")->text;
    EXPECT_EQ(candidate, c.expected);
    // Exactly one newline at the end, never a trailing blank line.
    EXPECT_TRUE(candidate.ends_with("\n") && !candidate.ends_with("\n\n"));
    if (auto r = lmtest::readToml(candidate); r.available) EXPECT_TRUE(r.ok) << r.error;
    // Validate writes nothing.
    EXPECT_EQ(lmtest::readFile(sb.file("outputs")), c.outputs);
  }
}

// A header a move rewrites keeps its line's carriage return, and a key unset leaves one
// run of blank lines where its own comment stood after one.
TEST(DisplayCli, DeclarationEditsKeepTheLineEndsAndTheSeparationTheFileHas) {
  // Declarations in order: profile desk, its output DP-1, then top-level A, every line ending in
  // \r\n.
  const std::string crlf = "[[display.profile]]\r\nname = 'desk'\r\n[[display.profile.output]]\r\nname = 'DP-1'\r\n"
                           "[[output]]\r\nname = 'A'\r\n";
  const std::string commented = "[[output]]\nname = 'A'\n\n# the panel is scaled\nscale = 1.5\n\n[[output]]\nname = 'B'\n";
  // A member moved out goes to the end as [[output]] after A; A moved into the profile follows
  // DP-1 as [[display.profile.output]]; unsetting a key drops it, its comment and the blank line
  // after it, keeping the run before it, so "\n\n\nscale = 2\n\n" leaves "\n\n\n".
  struct Case {
    const char* what;
    std::string outputs;
    std::string operation;  // "@n" stands for the identity of declaration n
    std::string expected;
  } cases[] = {
      {"a member moved out of its profile", crlf, R"({"op":"move","source":"outputs","id":"@1","parent":null})",
       "[[display.profile]]\r\nname = 'desk'\r\n[[output]]\r\nname = 'A'\r\n[[output]]\r\nname = 'DP-1'\r\n"},
      {"an output moved into a profile", crlf, R"({"op":"move","source":"outputs","id":"@2","parent":"@0"})",
       "[[display.profile]]\r\nname = 'desk'\r\n[[display.profile.output]]\r\nname = 'DP-1'\r\n"
       "[[display.profile.output]]\r\nname = 'A'\r\n"},
      {"the last key unset with its comment", commented,
       R"({"op":"update","source":"outputs","id":"@0","unset":["scale"]})",
       "[[output]]\nname = 'A'\n\n[[output]]\nname = 'B'\n"},
      {"the last key unset between a comment's blank line and the trailing comment's",
       "[[output]]\nname = 'A'\n# kept\n\nposition = [1, 0]\n\n# trailing\n",
       R"({"op":"update","source":"outputs","id":"@0","unset":["position"]})",
       "[[output]]\nname = 'A'\n# kept\n\n# trailing\n"},
      {"the last key unset between two blank lines and one", "[[output]]\nname = 'A'\n\n\nscale = 2\n\n[[output]]\nname = 'B'\n",
       R"({"op":"update","source":"outputs","id":"@0","unset":["scale"]})",
       "[[output]]\nname = 'A'\n\n\n[[output]]\nname = 'B'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file("outputs"), c.outputs);
    const Ids ids = idsOf(sb);
    std::string op = c.operation;
    // Replaces each "@n", the two characters after the quote, with declaration n's identity; one
    // digit is read, so n runs from 0 to 9.
    for (size_t at; (at = op.find("\"@")) != std::string::npos;) {
      op.replace(at + 1, 2, ids.declarations.at(static_cast<size_t>(op[at + 2] - '0')));
    }
    auto validated = sb.config({"validate", "--request", "-"}, displayRequest(ids, op));
    ASSERT_EQ(validated.status, 0) << validated.out;
    const std::string candidate = parsed(validated).find("raw_files")->find("outputs")->text;
    EXPECT_EQ(candidate, c.expected);
    if (auto r = lmtest::readToml(candidate); r.available) EXPECT_TRUE(r.ok) << r.error;
  }
}

// A monitor change that rotates the panel of the example file writes the rotation into
// the panel's declaration, above the blank line and the comment that introduce the next
// monitor.
TEST(DisplayCli, AMonitorChangeWritesIntoItsOwnDeclaration) {
  Sandbox sb;
  const std::string example = lmtest::readFile(std::string(LUMAREN_SOURCE_DIR) + "/examples/outputs.toml");
  lmtest::writeFile(sb.file("outputs"), example);
  // Position 0, 0 is already the panel's, and only the transform line is expected to appear.
  auto applied = sb.config({"apply", "--request", "-"},
                           request(generationOf(sb), R"("monitor_changes":[{"id":"output:2","name":"eDP-1",)"
                                                     R"("x":0,"y":0,"transform":"90"}])"));
  ASSERT_EQ(applied.status, 0) << applied.out;
  const std::string outputs = lmtest::readFile(sb.file("outputs"));
  const std::string desk = "# Desk monitor, right of the panel.\n[[output]]\nname = \"DP-2\"";
  // The desk declaration must be present, after a blank line, or the expected text would be built
  // at the wrong place.
  ASSERT_NE(example.find(desk), std::string::npos);
  ASSERT_NE(example.find("\n\n" + desk), std::string::npos);
  // Above the blank line that parts the panel from the desk monitor's comment.
  std::string expected = example;
  // find gives the panel's last newline; one past it is the start of the blank line, where the
  // transform goes.
  expected.insert(example.find("\n\n" + desk) + 1, "transform = \"90\"\n");
  EXPECT_EQ(outputs, expected);
  if (auto r = lmtest::readToml(outputs); r.available) {
    ASSERT_TRUE(r.ok) << r.error;
    auto data = lm::json::parse(r.json);
    ASSERT_TRUE(data.has_value());
    const auto& monitors = data->find("output")->items;
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(compact(monitors[0].find("transform")), "\"90\"");
    // The desk monitor gains no transform.
    EXPECT_EQ(monitors[1].find("transform"), nullptr);
  }
}

}  // namespace
