/*
 * Runs handleRequest end to end in a sandbox: the six files sit under a temporary directory named
 * through environment overrides, a fresh control record is published as current, and some tests
 * put a fake compositor on a socket. Each case builds a request against the generation it has just
 * loaded and runs it under the writer lock. It then checks the operation's phase, its saved and
 * writing flags, the recorded generations and digest, each file's inode, mode and text, that no
 * journal is left, and which compositor operations arrived. Most tests are tables of rows, each
 * under SCOPED_TRACE.
 */
#include "apply/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/control.h"
#include "store/config_files.h"
#include "store/config_transaction.h"
#include "store/file_id.h"
#include "store/generation.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace operations {
namespace {

// kOverrides[i] names the path of the file kNames[i], and SetUp pairs them by index, so the two
// arrays must keep the same order and both hold six entries.
const char* const kOverrides[] = {"LUMAREN_CONFIG",  "LUMAREN_LAYOUT", "LUMAREN_INPUT",
                                  "LUMAREN_OUTPUTS", "LUMAREN_RULES",  "LUMAREN_APPEARANCE"};
// These short names build the file paths and also serve as the raw_files keys in requests, such as
// "wm" and "outputs".
const char* const kNames[] = {"wm", "layout", "input", "outputs", "rules", "appearance"};

// The six files in a temporary directory, the writer's state beside them, no
// compositor and no outside programs, and an operation published as current.
class RequestPipeline : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  // handleRequest changes this record, so each row calls Control::init on it before it runs.
  control::Control ctl;

  // The state and config homes point inside the sandbox, so the journal lands under tmp/state.
  // PATH names an empty directory, so no outside program is found, and the socket variable is
  // unset, so there is no compositor until a test sets one. Only wm exists at first, with radius
  // 5.
  void SetUp() override {
    lmtest::makeDirs(tmp / "cfg");
    lmtest::makeDirs(tmp / "bin");
    for (size_t i = 0; i < 6; ++i) env.set(kOverrides[i], file(kNames[i]));
    env.set("XDG_STATE_HOME", tmp / "state");
    env.set("XDG_CONFIG_HOME", tmp / "xdg");
    env.set("HOME", tmp / "home");
    env.set("PATH", tmp / "bin");
    env.set("LUMAREN_SOCKET", std::nullopt);
    lmtest::writeFile(file("wm"), "[blur]\nradius = 5\n");
    control::Control::init(ctl);
    control::setCurrent(&ctl);
  }
  // Unpublishing the record keeps the current pointer from outliving this fixture's ctl.
  void TearDown() override { control::setCurrent(nullptr); }

  std::string file(const char* name) const { return tmp / ("cfg/" + std::string(name) + ".toml"); }
  // The transaction's journal would sit here; every test expects it gone after the run, whether or
  // not anything was committed.
  std::string journal() const { return tmp / "state/lumaren/config-writer/active.json"; }

  // If loading fails, this records a test failure and returns empty files, so the test goes on and
  // reports its other mismatches.
  static ConfigDocument::ConfigFiles load() {
    auto files = ConfigDocument::ConfigFiles::init();
    EXPECT_TRUE(files.has_value());
    return files.has_value() ? std::move(*files) : ConfigDocument::ConfigFiles();
  }
  // Members are pasted in raw after a comma, so they must already be valid JSON members. For
  // example, request("g", "") gives {"protocol":1,"expected_generation":"g"}.
  static std::string request(const std::string& generation, const std::string& members) {
    std::string text = R"({"protocol":1,"expected_generation":")" + generation + "\"";
    if (!members.empty()) text += "," + members;
    return text + "}";
  }
  // The lock lives until run returns, so the whole call runs under it. The output text is thrown
  // away.
  lm::Status run(bool apply, const std::string& text) {
    // An apply commits under the writer lock, as the execution frame holds it.
    auto lock = ConfigTransaction::Lock::acquire();
    EXPECT_TRUE(lock.has_value());
    std::string out;
    return handleRequest(text, apply, toolkit_sync::Shell::none, out);
  }
};

// Statuses become "ok" or the error's name, so rows can compare plain strings.
std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

template <size_t N>
std::string text(const std::optional<std::array<char, N>>& a) {
  return a ? std::string(a->data(), N) : "<none>";
}

TEST_F(RequestPipeline, TheOperationRecordsTheCandidateAndMovesItsPhaseOnlyAsFarAsTheRequestGoes) {
  using P = control::Phase;
  const std::string wm = "[blur]\nradius = 5\n";
  const std::string wm9 = "[blur]\nradius = 9\n";
  const std::string change = R"("changes":[{"id":"blur.radius","value":9}])";
  struct Row {
    const char* name;
    bool apply;
    std::string members;
    const char* want;
    P phase;
    bool saved, writing, wm_written;
    std::string wm_candidate, layout_candidate;
  };
  // Each row sets the wm and layout texts expected in the candidate. The backups row changes a
  // second, absent file and fails once the phase is committing, with nothing written. The wobble
  // row is unclassified under the protected rules, yet its generations are recorded and it stays
  // in preparing.
  const std::vector<Row> rows = {
      {"validate only checks", false, change, "ok", P::preparing, false, false, false, wm9, ""},
      {"an apply without work commits nothing", true, R"("changes":[],"raw_files":{})", "ok", P::preparing, false,
       false, false, wm, ""},
      {"an apply with a change is saved", true, change, "ok", P::synchronizing, true, true, true, wm9, ""},
      {"a sync alone is saved without writing", true, R"("sync_typography":true)", "ok", P::synchronizing, true,
       false, false, wm, ""},
      {"a replaced file equal to its text is still written", true, R"("raw_files":{"wm":"[blur]\nradius = 5\n"})",
       "ok", P::synchronizing, true, true, true, wm, ""},
      {"backups come after the switch to committing", true,
       R"("changes":[{"id":"blur.radius","value":9},{"id":"layout.gaps_outer","value":1}])", "BackupDirRequired",
       P::committing, false, false, false, wm9, "[layout]\ngaps_outer = 1\n"},
      {"the protected rules come after the candidate is recorded", true,
       R"("raw_files":{"wm":"[blur]\nradius = 5\nwobble = 1\n"},"protected_apply":true)", "UnclassifiedCandidate",
       P::preparing, false, false, false, wm + "wobble = 1\n", ""},
      {"a protected apply of a proven change is saved", true, change + R"(,"protected_apply":true)", "ok",
       P::synchronizing, true, true, true, wm9, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(file("wm").c_str());
    lmtest::writeFile(file("wm"), wm, 0640);
    control::Control::init(ctl);
    // The request carries this generation as expected_generation, so the files already fit the
    // request.
    const std::string before = ConfigDocument::generation(load());
    struct stat was {};
    ASSERT_EQ(::stat(file("wm").c_str(), &was), 0);

    EXPECT_EQ(outcome(run(row.apply, request(before, row.members))), row.want);
    EXPECT_EQ(ctl.phase.load(), row.phase);
    EXPECT_EQ(ctl.saved, row.saved);
    EXPECT_EQ(ctl.writing, row.writing);
    EXPECT_FALSE(lmtest::exists(journal()));
    // No row leaves a layout file behind, not even the one whose candidate sets layout, because
    // that row fails before anything is written.
    EXPECT_FALSE(lmtest::exists(file("layout")));

    // The expected candidate is the files as loaded now, with the row's wm and layout texts set
    // in, and it is hashed with the same functions the pipeline uses.
    ConfigDocument::ConfigFiles candidate = load();
    candidate[schema::FileId::wm].document = ConfigDocument::Document(row.wm_candidate);
    candidate[schema::FileId::layout].document = ConfigDocument::Document(row.layout_candidate);
    EXPECT_EQ(text(ctl.before_generation), before);
    EXPECT_EQ(text(ctl.after_generation), ConfigDocument::generation(candidate));
    EXPECT_EQ(text(ctl.candidate_digest), ConfigDocument::candidateDigest(candidate));

    // A written file is a new file in place of the old one, with the old one's mode.
    struct stat now {};
    ASSERT_EQ(::stat(file("wm").c_str(), &now), 0);
    // A new inode shows the file was replaced and an old inode shows it was not touched. The row
    // that replaces wm with its own text still expects a new inode.
    EXPECT_EQ(now.st_ino != was.st_ino, row.wm_written);
    EXPECT_EQ(now.st_mode & 0777, 0640u);
    EXPECT_EQ(lmtest::readFile(file("wm")), row.wm_written ? row.wm_candidate : wm);
  }
}

// The rows run the checks in order. An unclassified candidate fails first. A missing operation id
// or a 63-byte token gives OperationRecordRequired, and a missing or different digest gives
// CandidateMismatch. A request that passes all of these gives CompositorUnavailable, because no
// socket is set.
TEST_F(RequestPipeline, APreviewTokenIsJudgedBeforeTheCommitInTheAuthorisationsOrder) {
  const std::string token64(64, 'a');
  // The digest of the unchanged files is right for the rows that edit nothing.
  const std::string digest = ConfigDocument::candidateDigest(load());
  struct Row {
    const char* name;
    bool operation;
    std::string members;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"a candidate nothing classifies", true,
       R"("preview_token":")" + token64 + R"(","raw_files":{"wm":"[blur]\nradius = 5\nwobble = 1\n"})",
       "UnclassifiedCandidate"},
      {"no operation id", false, R"("preview_token":")" + token64 + R"(","candidate_digest":")" + digest + "\"",
       "OperationRecordRequired"},
      {"a token one byte short", true,
       R"("preview_token":")" + token64.substr(1) + R"(","candidate_digest":")" + digest + "\"",
       "OperationRecordRequired"},
      {"no candidate digest", true, R"("preview_token":")" + token64 + "\"", "CandidateMismatch"},
      {"another candidate digest", true,
       R"("preview_token":")" + token64 + R"(","candidate_digest":")" + std::string(64, '0') + "\"",
       "CandidateMismatch"},
      {"no compositor to authorise it", true,
       R"("preview_token":")" + token64 + R"(","candidate_digest":")" + digest + "\"", "CompositorUnavailable"},
  };
  const std::string wm = lmtest::readFile(file("wm"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control::Control::init(ctl);
    // Only rows that have an operation get an id.
    if (row.operation) ctl.operation_id = "1700000000-preview-operation-0001";
    auto status = run(true, request(ConfigDocument::generation(load()), row.members));
    EXPECT_EQ(outcome(status), row.want);
    EXPECT_EQ(ctl.phase.load(), control::Phase::preparing);
    // Only a token offered to the compositor becomes the operation's.
    EXPECT_EQ(ctl.preview_token.has_value(), std::string(row.want) == "CompositorUnavailable");
    // No row reaches an authorisation answer, so no commit deadline is set.
    EXPECT_FALSE(ctl.commit_deadline_ms.has_value());
    EXPECT_EQ(ctl.display, control::DisplayOutcome::not_requested);
    EXPECT_EQ(lmtest::readFile(file("wm")), wm);
    EXPECT_FALSE(lmtest::exists(file("layout")));
    EXPECT_FALSE(lmtest::exists(journal()));
  }
}

TEST_F(RequestPipeline, ACommitUnderAPreviewIsAuthorisedThenKeptOrLeftCommitted) {
  const std::string token(64, 'p');
  const std::string wm = lmtest::readFile(file("wm"));
  ConfigDocument::ConfigFiles changed = load();
  changed[schema::FileId::wm].document = ConfigDocument::Document("[blur]\nradius = 9\n");
  // This is the digest the pipeline computes for the radius 9 candidate, so the token's digest
  // matches.
  const std::string digest = ConfigDocument::candidateDigest(changed);
  const std::string members = R"("preview_token":")" + token + R"(","candidate_digest":")" + digest +
                              R"(","changes":[{"id":"blur.radius","value":9}])";
  struct Row {
    const char* name;
    std::string remaining;
    std::optional<std::string> finalize_error;
    const char* want;
    control::Phase phase;
    bool saved, written;
    control::DisplayOutcome display;
    std::vector<std::string> ops;
  };
  using D = control::DisplayOutcome;
  // When finalisation is refused, the snapshot request never follows. Each compositor request is
  // preceded by its own "hello".
  const std::vector<std::string> both = {"hello", "display.preview.authorize", "hello", "display.preview.finalize"};
  const std::vector<Row> rows = {
      {"kept, then the snapshot", "8000", std::nullopt, "ok", control::Phase::synchronizing, true, true, D::kept,
       {"hello", "display.preview.authorize", "hello", "display.preview.finalize", "hello", "display.snapshot"}},
      {"finalisation refused", "8000", "preview_expired", "DisplayFinalizeFailed", control::Phase::synchronizing,
       true, true, D::failed, both},
      {"too little time left", "1000", std::nullopt, "CommitExpired", control::Phase::preparing, false, false,
       D::not_requested, {"hello", "display.preview.authorize"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control::Control::init(ctl);
    lmtest::writeFile(file("wm"), wm);
    ctl.operation_id = "1700000000-preview-operation-0001";
    lmtest::FakeScript script;
    // The remaining time the fake reports decides the outcome: 8000 lets the commit go ahead,
    // while 1000 fails with CommitExpired while still in preparing, with nothing written.
    script.on("display.preview.authorize").result = R"({"remaining_ms":)" + row.remaining + "}";
    auto& finalize = script.on("display.preview.finalize");
    // A refused finalisation leaves the files saved and written but marks the display outcome as
    // failed.
    if (row.finalize_error) finalize.error = row.finalize_error;
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    struct stat was {};
    ASSERT_EQ(::stat(file("wm").c_str(), &was), 0);

    EXPECT_EQ(outcome(run(true, request(ConfigDocument::generation(load()), members))), row.want);
    EXPECT_EQ(ctl.phase.load(), row.phase);
    EXPECT_EQ(ctl.saved, row.saved);
    EXPECT_EQ(ctl.display, row.display);
    // Every row got as far as the compositor, so each records the token.
    EXPECT_EQ(ctl.preview_token, token);
    struct stat now {};
    ASSERT_EQ(::stat(file("wm").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino != was.st_ino, row.written);
    EXPECT_EQ(lmtest::readFile(file("wm")), row.written ? "[blur]\nradius = 9\n" : wm);
    EXPECT_FALSE(lmtest::exists(journal()));
    ASSERT_TRUE(fake.waitIdle());
    EXPECT_EQ(fake.ops(), row.ops);
    // The next row's fake listens on the same path, so the variable is cleared between rows.
    env.set("LUMAREN_SOCKET", std::nullopt);
  }

  // Another program's edit after the authorisation fails the commit before anything is
  // written, whether or not the commit was to write that file, and the compositor hears
  // nothing more: its preview runs out on its own. The loaded texts stand, so the save
  // is not uncertain.
  struct Edit {
    const char* name;
    schema::FileId touches;
    const char* change;
    std::string candidate;  // the touched file's text in the candidate
    const char* edited;     // the file the other program writes
    std::string text;
  };
  // The other program writes wm in the first two rows and creates outputs in the third, where it
  // did not exist before.
  const std::vector<Edit> edits = {
      {"the file the commit writes", schema::FileId::wm, R"({"id":"blur.radius","value":9})", "[blur]\nradius = 9\n",
       "wm", "[blur]\nradius = 7\n"},
      {"a file the commit leaves alone", schema::FileId::layout, R"({"id":"layout.gaps_outer","value":1})",
       "[layout]\ngaps_outer = 1\n", "wm", wm + "[[output]]\nname = \"DP-2\"\nscale = 2\n"},
      {"a file that did not exist", schema::FileId::wm, R"({"id":"blur.radius","value":9})", "[blur]\nradius = 9\n",
       "outputs", "[[output]]\nname = \"DP-2\"\nscale = 2\n"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    control::Control::init(ctl);
    lmtest::writeFile(file("wm"), wm);
    ::unlink(file("layout").c_str());
    ::unlink(file("outputs").c_str());
    ctl.operation_id = "1700000000-preview-operation-0001";
    // The digest is computed over the files as loaded with the touched file's new text, so
    // authorisation goes through.
    ConfigDocument::ConfigFiles candidate = load();
    candidate[edit.touches].document = ConfigDocument::Document(edit.candidate);
    const std::string request_text =
        request(ConfigDocument::generation(load()), R"("preview_token":")" + token + R"(","candidate_digest":")" +
                                                        ConfigDocument::candidateDigest(candidate) +
                                                        R"(","changes":[)" + edit.change + "]");
    lmtest::FakeScript script;
    auto& authorize = script.on("display.preview.authorize");
    authorize.result = R"({"remaining_ms":8000})";
    // The fake writes this file while answering the authorisation. The edit therefore lands after
    // the validate stage's fresh read, and the commit is what catches it, already in the
    // committing phase.
    authorize.write_path = file(edit.edited);
    authorize.write_text = edit.text;
    script.on("display.preview.finalize");
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    EXPECT_EQ(outcome(run(true, request_text)), "ExternalChange");
    EXPECT_EQ(ctl.phase.load(), control::Phase::committing);
    EXPECT_FALSE(ctl.saved);
    EXPECT_FALSE(ctl.writing);
    EXPECT_EQ(ctl.display, control::DisplayOutcome::not_requested);
    EXPECT_EQ(lmtest::readFile(file(edit.edited)), edit.text);
    // If the other program edited a different file, wm still holding its old text shows the commit
    // wrote nothing.
    if (std::string(edit.edited) != "wm") EXPECT_EQ(lmtest::readFile(file("wm")), wm);
    EXPECT_FALSE(lmtest::exists(file("layout")));
    EXPECT_FALSE(lmtest::exists(journal()));
    ASSERT_TRUE(fake.waitIdle());
    EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.authorize"}));
    env.set("LUMAREN_SOCKET", std::nullopt);
  }
  // This restores wm and removes the outputs file the last edit row created.
  lmtest::writeFile(file("wm"), wm);
  ::unlink(file("outputs").c_str());

  // Without a token the compositor hears nothing of the commit.
  control::Control::init(ctl);
  ctl.operation_id = "1700000000-preview-operation-0001";
  lmtest::FakeScript script;
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  // This apply replaces wm with its current text and has no token; it is saved, and neither
  // preview operation is sent.
  EXPECT_EQ(outcome(run(true, request(ConfigDocument::generation(load()), R"("raw_files":{"wm":"[blur]\nradius = 5\n"})"))),
            "ok");
  EXPECT_EQ(ctl.display, control::DisplayOutcome::not_requested);
  EXPECT_EQ(fake.count("display.preview.authorize") + fake.count("display.preview.finalize"), 0u);
}

// The compositor reads the last of two assignments of a key: swapping them changes the
// display, and a protected apply must not commit that without a preview.
TEST_F(RequestPipeline, ADisplayValueChangedBySwappingItsAssignmentsNeedsAPreview) {
  // The file holds two scale assignments for the same output, with 2 as the last one.
  const std::string outputs = "[[output]]\nname = \"DP-1\"\nscale = 1\nscale = 2\n";
  lmtest::writeFile(file("outputs"), outputs);
  lmtest::FakeScript script;
  // The fake reports the candidate as complete with a scale effect. Its revision and session equal
  // the expected values in the request.
  script.on("display.candidate").result =
      R"({"complete":true,"effects":["scale"],"display_revision":"r1","session":"s1"})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  const std::string members =
      R"("raw_files":{"outputs":"[[output]]\nname = \"DP-1\"\nscale = 2\nscale = 1\n"},"protected_apply":true,)"
      R"("expected_display_revision":"r1","expected_session":"s1")";
  // The swapped file is refused with DisplayPreviewRequired, and the file keeps its old text.
  EXPECT_EQ(outcome(run(true, request(ConfigDocument::generation(load()), members))), "DisplayPreviewRequired");
  EXPECT_EQ(lmtest::readFile(file("outputs")), outputs);
  EXPECT_FALSE(ctl.writing);
  ASSERT_TRUE(fake.waitIdle());
  // The compositor was asked about the display candidate exactly once.
  EXPECT_EQ(fake.count("display.candidate"), 1u);
}

}  // namespace
}  // namespace operations
