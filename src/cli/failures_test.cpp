/*
 * Pins the failure codes and failure documents against tables kept apart from errorCode's switch.
 * The first test builds the expected map from three tables: fixed codes, the invalid_value group
 * and names that pass through. It checks the table sizes and that no name is listed twice, then
 * walks every error by index, so anything unlisted must give "helper_error". The second test
 * compares whole failure documents byte for byte, one with an escaped detail.
 */
#include "cli/failures.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace operations {
namespace {

// Looks an error up by its exact name. A name errorFromName does not know records a test failure,
// and the value-initialized Error is returned so the test can go on.
lm::Error byName(const std::string& name) {
  lm::Error e{};
  EXPECT_TRUE(lm::errorFromName(name, &e)) << "no error named " << name;
  return e;
}

// The codes the settings application branches on, written out independently of the
// implementation's switch so a slip in either shows.
const std::map<std::string, std::string> kFixed = {
    {"PermissionDenied", "permission_denied"}, {"AccessDenied", "permission_denied"},
    {"InvalidOperationId", "invalid_operation_id"}, {"InvalidJournal", "invalid_journal"},
    {"ConfigWriterBusy", "config_writer_busy"}, {"UnknownField", "unknown_field"},
    {"RecoveryConflict", "recovery_conflict"}, {"OperationIdExpired", "operation_id_expired"},
    {"OperationIdReused", "operation_id_reused"}, {"ReceiptCapacity", "receipt_capacity"},
    {"JsonDepthExceeded", "json_depth_exceeded"}, {"RecoveryRequired", "recovery_required"},
    {"UnknownFile", "unknown_file"}, {"UnsupportedProtocol", "unsupported_protocol"},
    {"InvalidDisplayMutation", "invalid_display_mutation"}, {"CandidateMismatch", "candidate_mismatch"},
    {"ConflictingDisplayEdits", "conflicting_edits"},
    {"InvalidCollectionContract", "invalid_collection_contract"},
    {"InvalidGeneration", "invalid_generation"},
    {"InvalidCollectionPreconditions", "invalid_collection_preconditions"},
    {"ExternalChange", "external_change"}, {"InvalidDisplaySource", "invalid_display_source"},
    {"InvalidDisplayField", "invalid_display_field"}, {"InvalidDisplayValue", "invalid_display_value"},
    {"InvalidDisplayId", "invalid_display_id"}, {"InvalidDisplayReference", "invalid_display_reference"},
    {"SystemConfigReadOnly", "system_config_read_only"}, {"UnclassifiedCandidate", "unclassified_candidate"},
    {"MissingDisplayRevision", "missing_display_revision"}, {"StaleDisplayRevision", "stale_display_revision"},
    {"DisplayPreviewRequired", "display_preview_required"},
    {"OperationRecordRequired", "operation_record_required"}, {"CommitExpired", "commit_expired"},
    {"BackupDirRequired", "backup_dir_required"}, {"DisplayFinalizeFailed", "display_finalize_failed"},
};

// Every name here must map to "invalid_value"; the size check below holds it at 62, the number of
// case labels in that group of errorCode.
const char* const kInvalidValue[] = {
    "InvalidNumber", "InvalidBellPath", "InvalidStringList", "InvalidWindowRuleValue", "EmptyFontFamily",
    "FontFamilyTooLong", "InvalidFontFamily", "FontStyleTooLong", "InvalidFontStyle", "EmptyCursorTheme",
    "CursorThemeTooLong", "InvalidCursorTheme", "InvalidCursorSyncRequest", "ConfigTooLarge",
    "InvalidTableHeader", "InvalidAssignment", "InvalidNormalizeRequest", "ConflictingEdits",
    "InvalidCustomKeybindChanges", "InvalidCustomKeybindChange", "InvalidCustomKeybindChord",
    "InvalidCustomKeybindCommand", "InvalidCustomKeybindId", "UnknownCustomKeybind", "DuplicateCustomKeybind",
    "InvalidSnapZoneChanges", "InvalidSnapZoneChange", "InvalidSnapZoneId", "InvalidSnapZoneOperation",
    "InvalidSnapZoneValue", "InvalidWindowRuleChanges", "InvalidWindowRuleChange", "ConflictingRuleOperations",
    "InvalidWindowRuleId", "UnknownWindowRule", "InvalidWindowRuleMove", "InvalidWindowRuleValues",
    "InvalidWindowRuleKey", "InvalidWindowRuleOperation", "WindowRuleMissingMatcher", "InvalidBoolean",
    "InvalidInteger", "ValueTooSmall", "ValueTooLarge", "InvalidString", "InvalidSelection", "InvalidColor",
    "InvalidMonitorChanges", "InvalidMonitorChange", "MissingMonitorId", "MissingMonitorName",
    "InvalidMonitorName", "InvalidMonitorPosition", "InvalidMonitorTransform", "InvalidMonitorMode",
    "InvalidMonitorScale", "InvalidMonitorId", "UnknownMonitor", "CursorThemeNotInstalled", "FontLookupFailed",
    "FontFaceNotInstalled", "FontFamilyNotInstalled",
};

// Names expected to come out unchanged as their own code.
const char* const kPassThrough[] = {
    "mode_not_advertised", "preview_backend_unsupported", "hdr_unsupported", "vrr_unsupported",
    "hardware_acceptance_pending", "hdr_hardware_acceptance_pending", "vrr_hardware_acceptance_pending",
    "hdr_vrr_hardware_acceptance_pending", "auto_hdr_hardware_acceptance_pending",
    "mirroring_hardware_acceptance_pending", "custom_mode_hardware_acceptance_pending",
    "mirroring_renderer_unsupported", "acceptance_output_not_selected", "acceptance_features_invalid",
    "hdr_acceptance_not_selected", "vrr_acceptance_not_selected", "hdr_vrr_acceptance_not_selected",
    "auto_hdr_acceptance_not_selected",
};

TEST(FailureCodes, EveryErrorHasExactlyTheCodeOfTheTable) {
  std::map<std::string, std::string> want = kFixed;
  // A name lost from or added to either list fails here, even when the map checks still pass.
  EXPECT_EQ(std::size(kInvalidValue), 62u);
  EXPECT_EQ(std::size(kPassThrough), 18u);
  // emplace returns false for a name already present, so a name in two tables fails instead of
  // silently keeping its first code.
  for (auto n : kInvalidValue) EXPECT_TRUE(want.emplace(n, "invalid_value").second) << n;
  for (auto n : kPassThrough) EXPECT_TRUE(want.emplace(n, n).second) << n;
  // Each name must resolve and give exactly its listed code.
  for (const auto& [name, code] : want) EXPECT_EQ(errorCode(byName(name)), code) << name;
  // Everything the table does not name is a helper error.
  for (size_t i = 0; i < lm::kErrorCount; ++i) {
    auto e = static_cast<lm::Error>(i);
    std::string name(lm::errorName(e));
    EXPECT_FALSE(errorCode(e).empty()) << name;
    // Listed names were checked above; only the rest are held to "helper_error".
    if (!want.count(name)) {
      EXPECT_EQ(errorCode(e), "helper_error") << name;
    }
  }
}

TEST(FailureCodes, FailureDocuments) {
  // The cases cover a fixed code, a pass-through display error, an invalid_value error and two
  // helper errors, each with the error's name as its message.
  struct Case { lm::Error e; const char* doc; } cases[] = {
      {lm::Error::ConfigWriterBusy,
       R"({"ok":false,"protocol":1,"code":"config_writer_busy","message":"ConfigWriterBusy"})"},
      {lm::Error::hdr_unsupported, R"({"ok":false,"protocol":1,"code":"hdr_unsupported","message":"hdr_unsupported"})"},
      {lm::Error::ConflictingEdits, R"({"ok":false,"protocol":1,"code":"invalid_value","message":"ConflictingEdits"})"},
      {lm::Error::ResponseTooLarge, R"({"ok":false,"protocol":1,"code":"helper_error","message":"ResponseTooLarge"})"},
      {lm::Error::FileNotFound, R"({"ok":false,"protocol":1,"code":"helper_error","message":"FileNotFound"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Each case gets a fresh buffer, since writeFailure appends. No detail is given, so no
    // "detail" member appears.
    writeFailure(out, c.e);
    EXPECT_EQ(out, c.doc);
  }
  // A refusal that says where the trouble is keeps its name as the message.
  std::string out;
  // The quotes inside the detail come out escaped in the document, and "detail" follows "message".
  writeFailure(out, lm::Error::ConflictingEdits, "layout.toml: line 2, column 5: \"a\"");
  EXPECT_EQ(out, R"({"ok":false,"protocol":1,"code":"invalid_value","message":"ConflictingEdits",)"
                 R"("detail":"layout.toml: line 2, column 5: \"a\""})");
}

}  // namespace
}  // namespace operations
