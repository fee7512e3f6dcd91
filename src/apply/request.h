#pragma once
// The change request that "validate" and "apply" read: one JSON object carrying the
// generation it was prepared against and any mix of edit kinds, contracts and flags.
//
// Decoding judges only what must hold before any configuration file is loaded, in this
// order: size, the operation check, nesting, the parse, an object root, "protocol",
// "expected_generation" (decodeRequest); then, after the display contract's preflight
// and the collection contract's parse have seen the request, a lone
// "collection_preconditions_v2", the two sync flags and, for "apply", a "preview_token"
// that is not a string (finishDecoding). Every other member is judged when the pipeline
// reaches its stage, through the accessors below, so that a request with several faults
// reports the first in stage order:
//   raw_files, normalize_stacking, custom keybinds, snap zones, snap layouts,
//   window rules, changes, monitors.
// Unknown members are ignored here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/file_id.h"
#include "store/schema.h"

namespace operations {

// The largest request decoded; exactly this many bytes pass.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// The deepest nesting of arrays and objects a request may have; exactly this passes.
inline constexpr size_t kMaxRequestDepth = 32;

// One pass over raw JSON bytes: outside strings "[" and "{" open a level and "]" and
// "}" close one; a "\"" opens or closes a string, inside which a backslash makes the
// next byte plain. More than kMaxRequestDepth open levels: JsonDepthExceeded; a close
// with none open: InvalidJson. Unclosed brackets and strings are left to the parser.
// Allocates nothing.
lm::Status validateJsonDepth(std::string_view text);

struct Request {
  // The parsed object. It lives on the heap so that the member pointers below stay
  // valid when the request is moved.
  std::unique_ptr<lm::json::Value> root;

  std::string expected_generation;  // compared byte for byte; may be empty
  bool display_contract = false;     // "display_declaration_changes" is present
  bool collection_contract = false;  // "collection_apply_version" is present
  bool sync_typography = false;      // set by finishDecoding
  bool sync_cursor = false;          // set by finishDecoding

  // Members as given, for the stages that judge them; nullptr when absent.
  const lm::json::Value* display_declaration_changes = nullptr;
  const lm::json::Value* collection_apply_version = nullptr;
  const lm::json::Value* collection_preconditions_v2 = nullptr;
  const lm::json::Value* collection_preconditions = nullptr;
  const lm::json::Value* raw_files = nullptr;
  const lm::json::Value* normalize_stacking = nullptr;
  const lm::json::Value* custom_keybind_changes = nullptr;
  const lm::json::Value* snap_zone_changes = nullptr;
  const lm::json::Value* snap_layouts = nullptr;
  const lm::json::Value* default_snap_layout = nullptr;
  const lm::json::Value* window_rule_changes = nullptr;
  const lm::json::Value* changes = nullptr;
  const lm::json::Value* monitor_changes = nullptr;
  const lm::json::Value* create_user_override = nullptr;
  const lm::json::Value* protected_apply = nullptr;
  const lm::json::Value* candidate_digest = nullptr;
  const lm::json::Value* expected_display_revision = nullptr;
  const lm::json::Value* expected_session = nullptr;
  const lm::json::Value* preview_token = nullptr;
  const lm::json::Value* backup_dir = nullptr;
};

// Size (RequestTooLarge above kMaxRequestBytes), control::check (Cancelled,
// OperationTimedOut), validateJsonDepth, the parse (its errors unchanged), the root
// (InvalidRequest unless an object), "protocol" (MissingProtocol unless it reads as an
// integer: an integer, an integral float, or a decimal text; UnsupportedProtocol
// unless 1), "expected_generation" (MissingGeneration unless a string).
lm::Result<Request> decodeRequest(std::string_view text);

// The rest of decoding, run after the display preflight and the collection contract's
// parse: "collection_preconditions_v2" without "collection_apply_version"
// (InvalidCollectionContract; the contract parse refuses it too), "sync_typography"
// (InvalidTypographySyncRequest) and "sync_cursor" (InvalidCursorSyncRequest), each a
// boolean or the text "true"/"false" when present; then, when do_apply, a
// "preview_token" that is present but not a string (OperationRecordRequired: it would
// count as work yet authorise no preview). After success with do_apply a present
// "preview_token" is always a string.
lm::Status finishDecoding(Request& request, bool do_apply);

// ---- Stage accessors, in stage order ----

struct RawFile {
  schema::FileId file;
  std::string_view text;  // view into the request
};
// "raw_files": absent gives none. InvalidRawFiles unless an object; then per member in
// input order: UnknownFile for a name other than the six file names, InvalidRawFile
// for a value that is not a string, and the errors of validateBasicToml.
lm::Result<std::vector<RawFile>> rawFiles(const Request& request);

// "normalize_stacking": false when absent; InvalidNormalizeRequest unless the JSON
// true; ConflictingEdits when "raw_files" replaces layout.
lm::Result<bool> normalizeStacking(const Request& request);

enum class ChangeList : uint8_t {
  custom_keybind_changes,  // InvalidCustomKeybindChanges; conflicts with raw wm
  snap_zone_changes,       // InvalidSnapZoneChanges; conflicts with raw layout
  window_rule_changes,     // InvalidWindowRuleChanges; conflicts with raw rules
  changes,                 // InvalidChanges; no conflict (a field lands on the new text)
  monitor_changes,         // InvalidMonitorChanges; conflicts with raw outputs
};
// The list's items when its stage has work (a non-empty array), nullptr when the stage
// is skipped (absent, empty array, empty object), else the list's error; with work,
// ConflictingEdits when "raw_files" replaces the list's file.
lm::Result<const lm::json::Value*> changeList(const Request& request, ChangeList list);

// "snap_layouts": nullptr when absent; any array (even empty) is work; else
// InvalidSnapLayouts; with work, ConflictingEdits when "raw_files" replaces layout.
lm::Result<const lm::json::Value*> snapLayouts(const Request& request);
// "default_snap_layout" as a text; absent or not a string reads as "".
std::string_view defaultSnapLayout(const Request& request);

// One item of "changes": InvalidChange unless an object, MissingFieldId unless "id" is
// a string, UnknownField unless the catalog has that id, MissingValue without "value".
struct FieldChange {
  const schema::Field* field;
  const lm::json::Value* value;  // view into the request
};
lm::Result<FieldChange> fieldChange(const lm::json::Value& item);

// ---- Flags and texts read by later stages ----

// "protected_apply" true or "true", read like every other boolean member.
bool protectedApply(const Request& request);
// "create_user_override" true or "true".
bool createUserOverride(const Request& request);
// The token when "preview_token" is a string.
std::optional<std::string_view> previewToken(const Request& request);
// "backup_dir" for a multi-file apply: BackupDirRequired unless a non-empty string
// without a NUL byte (an empty one would put the backups under "/", and a NUL byte
// would cut the path short).
lm::Result<std::string_view> backupDirectory(const Request& request);

}  // namespace operations
