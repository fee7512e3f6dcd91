#include "cli/result_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "store/receipts.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace config_main {
namespace {

using lm::Error;

// A private state directory for decision receipts, for the span of a test.
struct StateDir {
  lmtest::TempDir dir;
  lmtest::EnvGuard env{"XDG_STATE_HOME", dir.path};
  void decision(const std::string& id, const std::string& text) {
    std::string receipts = dir / "lumaren/config-writer/receipts";
    lmtest::makeDirs(receipts);
    lmtest::writeFile(receipts + "/" + id + ".decision", text);
  }
};

const std::string kId = "1765540000-0123456789abcdefABCDEF";
const std::string kBefore = "0123456789abcdef";
const std::string kAfter = "fedcba9876543210";
const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

template <size_t N>
std::array<char, N> bytes(std::string_view s) {
  std::array<char, N> out{};
  std::copy_n(s.begin(), N, out.begin());
  return out;
}

// An apply that got as far as computing its candidate.
void prepared(control::Control& ctl) {
  control::Control::init(ctl);
  ctl.before_generation = bytes<16>(kBefore);
  ctl.after_generation = bytes<16>(kAfter);
  ctl.candidate_digest = bytes<64>(kDigest);
}

lm::json::Value document(const control::Control& ctl, std::string_view snapshot, std::optional<Error> failure,
                         bool receipt = true) {
  std::string out;
  writeResult(out, ctl, snapshot, failure, receipt);
  auto v = lm::json::parse(out);
  EXPECT_TRUE(v.has_value()) << out;
  return v ? *v : lm::json::Value{};
}

std::string member(const lm::json::Value& doc, std::string_view name) {
  const lm::json::Value* v = doc.find(name);
  return v != nullptr ? lm::json::stringify(*v) : "(missing)";
}

TEST(ResultDocument, SaveOutcomeFollowsTheWriteFlagsAndTheFailure) {
  struct Case {
    bool saved, writing;
    std::optional<Error> failure;
    const char* save;
    bool after_generation;  // reported, else null
  };
  const Case cases[] = {
      {true, true, std::nullopt, "saved", true},
      {true, true, Error::DisplayFinalizeFailed, "saved", true},
      {true, false, std::nullopt, "unchanged", true},
      {true, false, Error::OperationTimedOut, "unchanged", true},
      {false, true, std::nullopt, "uncertain", true},
      {false, true, Error::NoSpaceLeft, "uncertain", false},
      {false, false, Error::ExternalChange, "failed", false},
      {false, false, std::nullopt, "unchanged", true},
  };
  for (const Case& k : cases) {
    control::Control ctl;
    prepared(ctl);
    ctl.saved = k.saved;
    ctl.writing = k.writing;
    auto doc = document(ctl, "", k.failure);
    std::string label = std::string(k.save) + (k.saved ? " saved" : "") + (k.writing ? " writing" : "") +
                        (k.failure ? " failed" : "");
    EXPECT_EQ(member(doc, "save"), "\"" + std::string(k.save) + "\"") << label;
    EXPECT_EQ(member(doc, "ok"), k.failure ? "false" : "true") << label;
    EXPECT_EQ(member(doc, "after_generation"), k.after_generation ? "\"" + kAfter + "\"" : "null") << label;
    // What the apply started from and what it computed are reported whatever happened.
    EXPECT_EQ(member(doc, "before_generation"), "\"" + kBefore + "\"") << label;
    EXPECT_EQ(member(doc, "candidate_digest"), "\"" + kDigest + "\"") << label;
  }
}

// Only a busy writer lock met before anything was written invites the caller to try
// the same operation again.
TEST(ResultDocument, OnlyABusyWriterBeforeWritingIsRetryable) {
  struct Case {
    Error failure;
    bool writing;
    const char* want;
  };
  const Case cases[] = {
      {Error::ConfigWriterBusy, false,
       R"({"code":"config_writer_busy","message":"ConfigWriterBusy","retryable":true})"},
      {Error::ConfigWriterBusy, true,
       R"({"code":"config_writer_busy","message":"ConfigWriterBusy","retryable":false})"},
      {Error::RecoveryConflict, false, R"({"code":"recovery_conflict","message":"RecoveryConflict","retryable":false})"},
      {Error::OperationTimedOut, false, R"({"code":"helper_error","message":"OperationTimedOut","retryable":false})"},
      {Error::hdr_unsupported, false, R"({"code":"hdr_unsupported","message":"hdr_unsupported","retryable":false})"},
  };
  for (const Case& k : cases) {
    control::Control ctl;
    control::Control::init(ctl);
    ctl.writing = k.writing;
    EXPECT_EQ(member(document(ctl, "", k.failure), "failure"), k.want);
  }
}

// The snapshot and the decision receipt are read as far as they go: whatever is
// missing or malformed becomes null, never a failure of the document.
TEST(ResultDocument, UnreadableInputsBecomeNull) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::optional<std::string> decision;  // the receipt's text; none: no receipt
    bool operation_id;
    const char* want_snapshot;
    const char* want_toolkit;
    const char* want_files;
  };
  const std::string kToolkit = R"({"typography":{"family":"Inter"},"cursor":null})";
  const Case cases[] = {
      {"complete", R"({"desktop_typography":{"family":"Inter"},"desktop_cursor":null,"n":1.50})",
       R"({"save":"saved","files":[{"path":"/c/wm.toml"}]})", true,
       R"({"desktop_typography":{"family":"Inter"},"desktop_cursor":null,"n":1.5})", kToolkit.c_str(),
       R"([{"path":"/c/wm.toml"}])"},
      {"snapshot cut short", R"({"desktop_typography":{"family":"Inter"},"desk)", R"({"files":[]})", true, "null",
       R"({"typography":null,"cursor":null})", "[]"},
      {"snapshot not an object", R"([{"desktop_typography":1}])", std::nullopt, true, R"([{"desktop_typography":1}])",
       R"({"typography":null,"cursor":null})", "null"},
      {"receipt without files", "{}", R"({"save":"failed"})", true, "{}", R"({"typography":null,"cursor":null})",
       "null"},
      {"receipt not an object", "{}", R"(["files"])", true, "{}", R"({"typography":null,"cursor":null})", "null"},
      {"receipt not JSON", "{}", R"({"files":[1],)", true, "{}", R"({"typography":null,"cursor":null})", "null"},
      {"receipt too large", "{}", R"({"files":")" + std::string(receipts::kDecisionLimit, 'f') + "\"}", true, "{}",
       R"({"typography":null,"cursor":null})", "null"},
      {"receipt but no operation id", "{}", R"({"files":[1]})", false, "{}", R"({"typography":null,"cursor":null})",
       "null"},
  };
  for (const Case& k : cases) {
    StateDir state;
    if (k.decision) state.decision(kId, *k.decision);
    control::Control ctl;
    prepared(ctl);
    if (k.operation_id) ctl.operation_id = kId;
    auto doc = document(ctl, k.snapshot, std::nullopt);
    EXPECT_EQ(member(doc, "snapshot"), k.want_snapshot) << k.name;
    EXPECT_EQ(member(doc, "toolkit"), k.want_toolkit) << k.name;
    EXPECT_EQ(member(doc, "files"), k.want_files) << k.name;
  }
}

TEST(ResultDocument, WholeDocuments) {
  StateDir state;
  state.decision(kId, R"({"version":1,"operation_id":")" + kId +
                          R"(","save":"saved","files":[{"path":"/c/wm.toml","decision":"committed"}]})");

  // Saved and reloaded, the compositor's acknowledgement recorded.
  control::Control saved;
  prepared(saved);
  saved.operation_id = kId;
  saved.writing = saved.saved = true;
  saved.display = control::DisplayOutcome::kept;
  saved.reload = control::ReloadStatus::applied;
  saved.reload_session = bytes<32>("session-0123456789abcdefghijklmn");
  saved.reload_generation = bytes<16>(kAfter);
  saved.reload_digest = bytes<64>(kDigest);
  std::copy_n("17", 2, saved.reload_sequence.begin());
  saved.reload_sequence_len = 2;
  std::string out;
  writeResult(out, saved, R"({"ok":true,"desktop_typography":{"family":"Inter"},"desktop_cursor":{"size":24}})",
              std::nullopt, true);
  EXPECT_EQ(out,
            R"({"ok":true,"protocol":1,"result_version":1,"save":"saved","reload":"applied",)"
            R"("reload_acknowledgement":{"session":"session-0123456789abcdefghijklmn","generation":"fedcba9876543210",)"
            R"("candidate_digest":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","sequence":"17"},)"
            R"("display":"kept","before_generation":"0123456789abcdef","after_generation":"fedcba9876543210",)"
            R"("candidate_digest":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
            R"("files":[{"path":"/c/wm.toml","decision":"committed"}],)"
            R"("toolkit":{"typography":{"family":"Inter"},"cursor":{"size":24}},)"
            R"("snapshot":{"ok":true,"desktop_typography":{"family":"Inter"},"desktop_cursor":{"size":24}},)"
            R"("failure":null,"operation_id":"1765540000-0123456789abcdefABCDEF","receipt":"complete"})");

  // Refused at once by a busy writer lock: nothing known, everything null.
  control::Control busy;
  control::Control::init(busy);
  out.clear();
  writeResult(out, busy, "", Error::ConfigWriterBusy, true);
  EXPECT_EQ(out,
            R"({"ok":false,"protocol":1,"result_version":1,"save":"failed","reload":"not_requested",)"
            R"("reload_acknowledgement":{"session":null,"generation":null,"candidate_digest":null,"sequence":""},)"
            R"("display":"not_requested","before_generation":null,"after_generation":null,"candidate_digest":null,)"
            R"("files":null,"toolkit":{"typography":null,"cursor":null},"snapshot":null,)"
            R"("failure":{"code":"config_writer_busy","message":"ConfigWriterBusy","retryable":true},)"
            R"("operation_id":null,"receipt":"unavailable"})");

  // Committed, then the output was too large to embed, the reload failed and the
  // result receipt could not be stored.
  control::Control large;
  prepared(large);
  large.operation_id = kId;
  large.writing = large.saved = true;
  large.reload = control::ReloadStatus::failed;
  out.clear();
  writeResult(out, large, "", Error::SnapshotTooLarge, false);
  EXPECT_EQ(out,
            R"({"ok":false,"protocol":1,"result_version":1,"save":"saved","reload":"failed",)"
            R"("reload_acknowledgement":{"session":null,"generation":null,"candidate_digest":null,"sequence":""},)"
            R"("display":"not_requested","before_generation":"0123456789abcdef","after_generation":"fedcba9876543210",)"
            R"("candidate_digest":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
            R"("files":[{"path":"/c/wm.toml","decision":"committed"}],"toolkit":{"typography":null,"cursor":null},)"
            R"("snapshot":null,"failure":{"code":"helper_error","message":"SnapshotTooLarge","retryable":false},)"
            R"("operation_id":"1765540000-0123456789abcdefABCDEF","receipt":"unavailable"})");
}

}  // namespace
}  // namespace config_main
