/*
 * Maps each lm::Error to the stable code the settings application branches on, and writes the
 * failure document that carries it. errorCode passes display errors through under their own names,
 * gives fixed codes to a named set, folds a group of value errors into "invalid_value" and sends
 * the rest to "helper_error". writeFailure appends one object holding ok false, protocol 1, that
 * code, the error's exact name as the message and an optional detail.
 */
#include "cli/failures.h"

#include "base/json.h"

namespace operations {

using lm::Error;

// No path yields an empty code, which the table test checks for every error.
std::string_view errorCode(Error e) {
  // The compositor's display errors travel under their own names.
  if (lm::isDisplayError(e)) return lm::errorName(e);
  // The display check above runs first, so any error it accepts returns its own name even if a
  // case below also lists it.
  switch (e) {
    // PermissionDenied and AccessDenied share one code, so callers need not tell them apart.
    case Error::PermissionDenied:
    case Error::AccessDenied: return "permission_denied";
    case Error::InvalidOperationId: return "invalid_operation_id";
    case Error::InvalidJournal: return "invalid_journal";
    case Error::ConfigWriterBusy: return "config_writer_busy";
    case Error::UnknownField: return "unknown_field";
    case Error::RecoveryConflict: return "recovery_conflict";
    case Error::OperationIdExpired: return "operation_id_expired";
    case Error::OperationIdReused: return "operation_id_reused";
    case Error::ReceiptCapacity: return "receipt_capacity";
    case Error::JsonDepthExceeded: return "json_depth_exceeded";
    case Error::RecoveryRequired: return "recovery_required";
    case Error::UnknownFile: return "unknown_file";
    case Error::UnsupportedProtocol: return "unsupported_protocol";
    case Error::InvalidDisplayMutation: return "invalid_display_mutation";
    case Error::CandidateMismatch: return "candidate_mismatch";
    // The code is "conflicting_edits", not one taken from the name; ConflictingEdits itself falls
    // in the invalid_value group below.
    case Error::ConflictingDisplayEdits: return "conflicting_edits";
    case Error::InvalidCollectionContract: return "invalid_collection_contract";
    case Error::InvalidGeneration: return "invalid_generation";
    case Error::InvalidCollectionPreconditions: return "invalid_collection_preconditions";
    case Error::ExternalChange: return "external_change";
    case Error::InvalidDisplaySource: return "invalid_display_source";
    case Error::InvalidDisplayField: return "invalid_display_field";
    case Error::InvalidDisplayValue: return "invalid_display_value";
    case Error::InvalidDisplayId: return "invalid_display_id";
    case Error::InvalidDisplayReference: return "invalid_display_reference";
    case Error::SystemConfigReadOnly: return "system_config_read_only";
    case Error::UnclassifiedCandidate: return "unclassified_candidate";
    case Error::MissingDisplayRevision: return "missing_display_revision";
    case Error::StaleDisplayRevision: return "stale_display_revision";
    case Error::DisplayPreviewRequired: return "display_preview_required";
    case Error::OperationRecordRequired: return "operation_record_required";
    case Error::CommitExpired: return "commit_expired";
    case Error::BackupDirRequired: return "backup_dir_required";
    case Error::DisplayFinalizeFailed: return "display_finalize_failed";

    // These 62 errors all share "invalid_value". The document's "message" still carries each one's
    // own name: ConflictingEdits gives code invalid_value and message ConflictingEdits.
    case Error::InvalidNumber:
    case Error::InvalidBellPath:
    case Error::InvalidStringList:
    case Error::InvalidWindowRuleValue:
    case Error::EmptyFontFamily:
    case Error::FontFamilyTooLong:
    case Error::InvalidFontFamily:
    case Error::FontStyleTooLong:
    case Error::InvalidFontStyle:
    case Error::EmptyCursorTheme:
    case Error::CursorThemeTooLong:
    case Error::InvalidCursorTheme:
    case Error::InvalidCursorSyncRequest:
    case Error::ConfigTooLarge:
    case Error::InvalidTableHeader:
    case Error::InvalidAssignment:
    case Error::InvalidNormalizeRequest:
    case Error::ConflictingEdits:
    case Error::InvalidCustomKeybindChanges:
    case Error::InvalidCustomKeybindChange:
    case Error::InvalidCustomKeybindChord:
    case Error::InvalidCustomKeybindCommand:
    case Error::InvalidCustomKeybindId:
    case Error::UnknownCustomKeybind:
    case Error::DuplicateCustomKeybind:
    case Error::InvalidSnapZoneChanges:
    case Error::InvalidSnapZoneChange:
    case Error::InvalidSnapZoneId:
    case Error::InvalidSnapZoneOperation:
    case Error::InvalidSnapZoneValue:
    case Error::InvalidWindowRuleChanges:
    case Error::InvalidWindowRuleChange:
    case Error::ConflictingRuleOperations:
    case Error::InvalidWindowRuleId:
    case Error::UnknownWindowRule:
    case Error::InvalidWindowRuleMove:
    case Error::InvalidWindowRuleValues:
    case Error::InvalidWindowRuleKey:
    case Error::InvalidWindowRuleOperation:
    case Error::WindowRuleMissingMatcher:
    case Error::InvalidBoolean:
    case Error::InvalidInteger:
    case Error::ValueTooSmall:
    case Error::ValueTooLarge:
    case Error::InvalidString:
    case Error::InvalidSelection:
    case Error::InvalidColor:
    case Error::InvalidMonitorChanges:
    case Error::InvalidMonitorChange:
    case Error::MissingMonitorId:
    case Error::MissingMonitorName:
    case Error::InvalidMonitorName:
    case Error::InvalidMonitorPosition:
    case Error::InvalidMonitorTransform:
    case Error::InvalidMonitorMode:
    case Error::InvalidMonitorScale:
    case Error::InvalidMonitorId:
    case Error::UnknownMonitor:
    case Error::CursorThemeNotInstalled:
    case Error::FontLookupFailed:
    case Error::FontFaceNotInstalled:
    case Error::FontFamilyNotInstalled: return "invalid_value";

    // Every error not matched above, such as FileNotFound or ResponseTooLarge, gives
    // "helper_error".
    default: return "helper_error";
  }
}

// "code" and "message" come from the same error, so for a pass-through display error both hold the
// same text.
void writeFailure(std::string& out, Error e, std::string_view detail) {
  lm::json::Writer w(out);
  w.beginObject();
  w.key("ok").boolean(false);
  w.key("protocol").integer(1);
  w.key("code").string(errorCode(e));
  w.key("message").string(lm::errorName(e));
  // An empty detail leaves the member out rather than writing an empty string, so documents
  // without detail keep the fixed shape byte for byte.
  if (!detail.empty()) w.key("detail").string(detail);
  w.endObject();
}

}  // namespace operations
