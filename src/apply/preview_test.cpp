/*
 * Drives the preview functions against a fake compositor reached through LUMAREN_SOCKET. A control
 * record is set as current in SetUp and cleared in TearDown. Table tests check how the reply's
 * remaining time becomes a deadline or a refusal, the exact request sent, which local checks stop
 * before any connection, how compositor errors come back, and when finishing keeps the preview.
 * Each row re-inits the control record and starts its own fake, whose recorded ops begin with
 * "hello" before the named op.
 */
#include "apply/preview.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/control.h"
#include "runtime/process.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace operations {
namespace {

const std::string kToken(64, 't');
const std::string kDigest(64, 'd');
const std::string kOperation = "1700000000-preview-operation-0001";

class Preview : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  control::Control ctl;
  lm::json::Value digest;

  void SetUp() override {
    // No socket by default. A test that opens no fake sees the compositor as unavailable, as the
    // last lines of TheCompositorsRefusalPassesThrough expect.
    env.set("LUMAREN_SOCKET", std::nullopt);
    control::Control::init(ctl);
    ctl.operation_id = kOperation;
    // authorizePreview and finishPreview read the record through control::current, so the
    // fixture's record must be set current.
    control::setCurrent(&ctl);
    digest.type = lm::json::Type::String;
    digest.text = kDigest;
  }
  void TearDown() override { control::setCurrent(nullptr); }

  lm::Status authorize(std::string_view token = kToken) {
    // The generation is 16 characters and the texts hold quotes and newlines, so the exact-request
    // test also checks escaping.
    const PreviewCandidate candidate{kDigest, "0123456789abcdef", "[blur]\nradius = \"5\"\n", "[[output]]\n"};
    return authorizePreview(token, &digest, candidate, true);
  }
};

// Turns a status into "ok" or the error's name, so table rows can name their expectation as text.
std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

TEST_F(Preview, TheRemainingTimeBoundsTheCommit) {
  struct Row {
    std::string result;
    const char* want;
    int64_t remaining;  // when accepted
  };
  // Text "5000" and integral 5000.0 both read as integers, and extra members are ignored. A
  // trailing space, a fraction, null or a missing member is InvalidReply. -1 reads as an integer
  // but lies below 1001.
  const std::vector<Row> rows = {
      {R"({"remaining_ms":1000})", "CommitExpired", 0},
      {R"({"remaining_ms":1001})", "ok", 1001},
      {R"({"remaining_ms":10000})", "ok", 10000},
      {R"({"remaining_ms":10001})", "CommitExpired", 0},
      {R"({"remaining_ms":"5000"})", "ok", 5000},
      {R"({"remaining_ms":5000.0,"more":[]})", "ok", 5000},
      {R"({"remaining_ms":-1})", "CommitExpired", 0},
      {R"({"remaining_ms":"5000 "})", "InvalidReply", 0},
      {R"({"remaining_ms":5000.5})", "InvalidReply", 0},
      {R"({"remaining_ms":null})", "InvalidReply", 0},
      {R"({})", "InvalidReply", 0},
      {R"(5000)", "InvalidReply", 0},
      {R"([{"remaining_ms":5000}])", "InvalidReply", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    // Re-init so one row's token or deadline cannot leak into the next.
    control::Control::init(ctl);
    ctl.operation_id = kOperation;
    lmtest::FakeScript script;
    script.on("display.preview.authorize").result = row.result;
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());

    // The deadline is bracketed by the clock before and after the call. For 1001 it must lie
    // between before + 1 and after + 1.
    const int64_t before = lm_now_ms();
    auto status = authorize();
    const int64_t after = lm_now_ms();
    EXPECT_EQ(outcome(status), row.want);
    // The token is the operation's from the moment it is offered to the compositor.
    EXPECT_EQ(ctl.preview_token, kToken);
    // Only accepted rows carry a deadline; every refusal leaves it unset.
    if (status.has_value()) {
      ASSERT_TRUE(ctl.commit_deadline_ms);
      EXPECT_GE(*ctl.commit_deadline_ms, before + row.remaining - 1000);
      EXPECT_LE(*ctl.commit_deadline_ms, after + row.remaining - 1000);
    } else {
      EXPECT_FALSE(ctl.commit_deadline_ms);
    }
    // Waiting for the fake to go idle makes its recorded ops complete before they are compared.
    ASSERT_TRUE(fake.waitIdle());
    // One connection per call: a hello, then the authorize op, and nothing more.
    EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.authorize"}));
  }
}

TEST_F(Preview, TheCompositorIsAskedAboutExactlyThisCandidate) {
  lmtest::FakeScript script;
  script.on("display.preview.authorize").result = R"({"remaining_ms":4000})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  ASSERT_TRUE(authorize().has_value());
  ASSERT_TRUE(fake.waitIdle());
  ASSERT_EQ(fake.requests().size(), 2u);
  // The authorize request is the second message on its connection, with id "2" after the hello.
  // Its params appear in the order authorizePreview writes them, with the candidate texts escaped.
  EXPECT_EQ(fake.requests()[1], R"({"ipc":1,"id":"2","session":")" + std::string(lmtest::kFakeSession) +
                                    R"(","op":"display.preview.authorize","params":{"token":")" + kToken +
                                    R"(","operation_id":")" + kOperation + R"(","candidate_digest":")" + kDigest +
                                    R"(","expected_generation":"0123456789abcdef",)"
                                    R"("wm_source":"[blur]\nradius = \"5\"\n","outputs_source":"[[output]]\n"}})");
}

TEST_F(Preview, WhatIsJudgedLocallyIsJudgedBeforeAnythingIsSent) {
  lmtest::FakeScript script;
  script.on("display.preview.authorize").result = R"({"remaining_ms":4000})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  const PreviewCandidate candidate{kDigest, "0123456789abcdef", "", ""};
  lm::json::Value other = digest;
  other.text = std::string(64, 'e');
  lm::json::Value number;
  number.type = lm::json::Type::Integer;
  struct Row {
    const char* name;
    std::string token;
    bool operation, complete;
    const lm::json::Value* digest;
    const char* want;
  };
  // The first row has a short token, no operation and no digest, yet it reports
  // UnclassifiedCandidate, which shows the impact check runs first.
  const std::vector<Row> rows = {
      {"unclassified candidate first", kToken.substr(1), false, false, nullptr, "UnclassifiedCandidate"},
      {"no operation", kToken, false, true, &digest, "OperationRecordRequired"},
      {"token of 63 bytes", kToken.substr(1), true, true, &digest, "OperationRecordRequired"},
      {"token of 65 bytes", kToken + "t", true, true, &digest, "OperationRecordRequired"},
      {"no digest", kToken, true, true, nullptr, "CandidateMismatch"},
      {"digest not a string", kToken, true, true, &number, "CandidateMismatch"},
      {"another digest", kToken, true, true, &other, "CandidateMismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control::Control::init(ctl);
    if (row.operation) ctl.operation_id = kOperation;
    // Re-init without an operation_id reproduces the missing-operation case while a record is
    // still current.
    EXPECT_EQ(outcome(authorizePreview(row.token, row.digest, candidate, row.complete)), row.want);
    // A local refusal never stores the token.
    EXPECT_FALSE(ctl.preview_token);
  }
  // Without a current operation at all.
  control::setCurrent(nullptr);
  // With no current record at all the result is the same error as a record without an id.
  EXPECT_EQ(outcome(authorizePreview(kToken, &digest, candidate, true)), "OperationRecordRequired");
  control::setCurrent(&ctl);
  // Zero connections across all rows shows that no local refusal reached the compositor.
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(Preview, TheCompositorsRefusalPassesThrough) {
  struct Row {
    lmtest::FakeReply reply;
    const char* want;
  };
  // The test expects "hdr_unsupported" to come back under its own name, "preview_expired" to come
  // back as CompositorRejected, and a reply cut off before its newline to read as a disconnect.
  std::vector<Row> rows(3);
  rows[0].reply.error = "hdr_unsupported";
  rows[0].want = "hdr_unsupported";
  rows[1].reply.error = "preview_expired";
  rows[1].want = "CompositorRejected";
  rows[2].reply.result = R"({"remaining_ms":4000})";
  rows[2].reply.close_before_newline = true;
  rows[2].want = "CompositorDisconnected";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    control::Control::init(ctl);
    ctl.operation_id = kOperation;
    lmtest::FakeScript script;
    script.on("display.preview.authorize") = row.reply;
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    EXPECT_EQ(outcome(authorize()), row.want);
    // No compositor failure leaves a deadline behind.
    EXPECT_FALSE(ctl.commit_deadline_ms);
  }
  env.set("LUMAREN_SOCKET", std::nullopt);
  // With no socket configured the call fails as CompositorUnavailable.
  EXPECT_EQ(outcome(authorize()), "CompositorUnavailable");
}

TEST_F(Preview, FinishingKeepsThePreviewOnlyWhenTheCompositorConfirms) {
  struct Row {
    std::optional<std::string> error;
    const char* want;
    control::DisplayOutcome display;
  };
  // Any compositor error leaves the outcome at failed and reports DisplayFinalizeFailed; only a
  // clean reply reaches kept.
  const std::vector<Row> rows = {
      {std::nullopt, "ok", control::DisplayOutcome::kept},
      {"preview_expired", "DisplayFinalizeFailed", control::DisplayOutcome::failed},
      {"hdr_unsupported", "DisplayFinalizeFailed", control::DisplayOutcome::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    control::Control::init(ctl);
    ctl.operation_id = kOperation;
    // A stored token is what gives finishPreview work to do.
    ctl.preview_token = kToken;
    lmtest::FakeScript script;
    auto& reply = script.on("display.preview.finalize");
    if (row.error) reply.error = row.error;
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    EXPECT_EQ(outcome(finishPreview()), row.want);
    EXPECT_EQ(ctl.display, row.display);
    ASSERT_TRUE(fake.waitIdle());
    ASSERT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.finalize"}));
    // The finalize params carry the stored token and the operation id, in that order.
    EXPECT_NE(fake.requests()[1].find(R"("params":{"token":")" + kToken + R"(","operation_id":")" + kOperation +
                                      "\"}}"),
              std::string::npos)
        << fake.requests()[1];
  }
  // No compositor: the preview cannot be kept.
  env.set("LUMAREN_SOCKET", std::nullopt);
  // Failing to connect is folded into the same DisplayFinalizeFailed.
  EXPECT_EQ(outcome(finishPreview()), "DisplayFinalizeFailed");
  EXPECT_EQ(ctl.display, control::DisplayOutcome::failed);
  // Nothing to finish without a token.
  control::Control::init(ctl);
  // After init there is no token, so finishing succeeds without touching the outcome, which stays
  // not_requested.
  EXPECT_TRUE(finishPreview().has_value());
  EXPECT_EQ(ctl.display, control::DisplayOutcome::not_requested);
}

}  // namespace
}  // namespace operations
