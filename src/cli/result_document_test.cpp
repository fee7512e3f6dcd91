#include "cli/result_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "snapshot/snapshot.h"
#include "store/file_id.h"
#include "store/receipts.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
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

// What a refusal noted beside its error follows the failure's other members, and only
// for that error: "message" stays the name callers match.
TEST(ResultDocument, AFailureCarriesTheDetailNotedForThatErrorOnly) {
  control::Control ctl;
  control::Control::init(ctl);
  ctl.failure_detail = control::FailureDetail{Error::ConflictingEdits, "rules.toml: line 3, column 1: \"x\""};
  EXPECT_EQ(member(document(ctl, "", Error::ConflictingEdits), "failure"),
            R"({"code":"invalid_value","message":"ConflictingEdits","retryable":false,)"
            R"("detail":"rules.toml: line 3, column 1: \"x\""})");
  EXPECT_EQ(member(document(ctl, "", Error::ReceiptCapacity), "failure"),
            R"({"code":"receipt_capacity","message":"ReceiptCapacity","retryable":false})");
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

// A snapshot written as an apply writes it, over these texts, while the compositor
// answers "display.snapshot" with `observation`. Marks go to `ctl`.
std::string candidateSnapshot(control::Control& ctl, const std::map<schema::FileId, std::string>& texts,
                              const std::string& observation) {
  lmtest::TempDir dir;
  lmtest::EnvGuard env;
  // Nothing this machine has installed may show in the desktop members.
  for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
    env.set(name, dir.path);
  }
  for (const char* name : {"XCURSOR_PATH", "NOCTALIA_STATE_HOME", "QT_QPA_PLATFORMTHEME"}) env.set(name, std::nullopt);
  lmtest::FakeScript script;
  script.on("display.snapshot").result = observation;
  lmtest::FakeCompositor fake(dir / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());

  ConfigDocument::ConfigFiles files;
  for (size_t i = 0; i < files.items.size(); ++i) files.items[i].path = dir / ("absent-" + std::to_string(i));
  for (const auto& [id, text] : texts) files[id].document = ConfigDocument::Document::fromText(text);
  operations::SnapshotInputs inputs;
  inputs.marks = &ctl.snapshot;
  std::string out;
  auto written = operations::writeSnapshot(out, std::move(files), inputs);
  EXPECT_TRUE(written.has_value()) << lm::errorName(written.error());
  return out;
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The snapshot goes in as it was written, and its desktop members from where they were
// noted: the document must be, byte for byte, the one that reading the snapshot back
// and writing it again gives. Where it would not be, the snapshot is read back after all.
TEST(ResultDocument, ASnapshotEmbeddedAsWrittenIsTheOneReadBackAndWrittenAgain) {
  using schema::FileId;
  const std::map<FileId, std::string> plain = {
      {FileId::wm, "[blur]\nnoise = 0.1\ncontrast = 1e-310\nbrightness = -0.0\n"},
      {FileId::outputs, "[[output]]\nname = 'DP-1'\nscale = 1.3\n[[output]]\nname = 'DP-2'\nscale = 2.25\n"},
      {FileId::appearance, "[desktop.font]\nfamily = \"In\\u0001ter \\\"x\\\" \xe2\x80\xa8\x7f\"\nsize = 11\n"},
  };
  std::map<FileId, std::string> not_utf8 = plain;
  not_utf8[FileId::appearance] += "# caf\xe9 \xff\xfe\n";
  not_utf8[FileId::layout] = "[layout]\ngaps_inner = 7 # \xc3\x28\n";
  std::map<FileId, std::string> clashing_names = plain;
  clashing_names[FileId::rules] = "[[window]]\nmatch_app_id = 'x'\nfoo\xff = 1\nfoo\xfe = 2\n";
  const std::string odd_numbers =
      R"({"a":1E400,"b":-0.0,"c":1e-320,"d":12345678901234567890,"e":-9223372036854775809,"f":[0.1,1.5e3,-2E-2,)"
      R"(1e21,5e-324,2.2250738585072014e-308,123456789.123456789],"g":"\u00e9\ud83d\ude00\u2028\u0000\u001f\u007f/"})";
  struct Case {
    const char* name;
    std::map<FileId, std::string> texts;
    std::string observation;
    bool verbatim;  // embedded as it stands
    bool embedded;  // "snapshot" is not null
  };
  // The observation sits three levels down ("display_model"."live"): 510 levels of its
  // own reach the reader's limit, 511 go past it.
  const Case cases[] = {
      {"catalog numbers, scales, escapes", plain, R"({"outputs":[]})", true, true},
      {"texts that are not UTF-8, odd numbers", not_utf8, odd_numbers, true, true},
      {"rule keys that come out the same", clashing_names, "{}", false, false},
      {"observation at the reader's limit", plain, nested(510), true, true},
      {"observation past it", plain, nested(511), false, false},
  };
  for (const Case& k : cases) {
    StateDir state;
    state.decision(kId, R"({"save":"saved","files":[{"path":"/c/wm.toml"}]})");
    control::Control ctl;
    prepared(ctl);
    ctl.operation_id = kId;
    ctl.saved = ctl.writing = true;
    const std::string snapshot = candidateSnapshot(ctl, k.texts, k.observation);
    ASSERT_TRUE(ctl.snapshot.complete) << k.name;
    EXPECT_EQ(ctl.snapshot.verbatim, k.verbatim) << k.name;

    std::string as_written;
    writeResult(as_written, ctl, snapshot, std::nullopt, true);
    std::string in_place = snapshot;
    ResultInPlace result(in_place);
    result.write(ctl, std::nullopt, true);
    EXPECT_EQ(in_place, as_written) << k.name;
    std::string unstored;
    writeResult(unstored, ctl, snapshot, Error::NoSpaceLeft, false);
    result.write(ctl, Error::NoSpaceLeft, false);
    EXPECT_EQ(in_place, unstored) << k.name;
    result.takeBack();
    EXPECT_EQ(in_place, snapshot) << k.name;

    // The same text without marks is read back and written again, as it always was.
    ctl.snapshot = {};
    std::string read_back;
    writeResult(read_back, ctl, snapshot, std::nullopt, true);
    EXPECT_EQ(as_written, read_back) << k.name;
    // Looked for as text: one level more than the snapshot, the document at the limit
    // is itself too deep to read back.
    EXPECT_EQ(as_written.find(R"(,"snapshot":null,)") == std::string::npos, k.embedded) << k.name;
    EXPECT_EQ(as_written.find(R"("toolkit":{"typography":null,"cursor":null})") == std::string::npos, k.embedded)
        << k.name;
    if (k.embedded) EXPECT_NE(as_written.find(snapshot), std::string::npos) << k.name;
  }
}

}  // namespace
}  // namespace config_main
