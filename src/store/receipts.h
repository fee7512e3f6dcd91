#pragma once
// Operation receipts: what makes an operation with an id idempotent and lets its
// outcome be asked for later, also after a crash of lumaren-config.
//
// Three files per operation id live in <state root>/receipts/, named <id>.<kind>:
// - "intent", written by begin() before the operation runs: the request's digest and
//   the tokens the request carried (at most kIntentLimit - 1 bytes are read back);
// - "decision", written by the commit and its recovery (ConfigTransaction::recordDecision);
// - "result", written by finish(): the complete result document that was printed.
//
// An id that starts or asks about an operation carries its issue time: at least 32
// bytes, a "-" at index 10 and, before it, the decimal Unix time in seconds. Receipts
// are judged old by that time, never by file times; a begin() deletes those older than
// kRetentionSeconds and, when the new operation would not fit otherwise, the oldest
// finished operations' receipts. Nothing else deletes receipts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/config_transaction.h"

namespace receipts {

inline constexpr int64_t kRetentionSeconds = 604800;  // 7 days
inline constexpr int64_t kFutureToleranceSeconds = 300;
inline constexpr size_t kMinTimedIdBytes = 32;
// Read limits: a receipt of the limit or more fails with StreamTooLong.
inline constexpr size_t kIntentLimit = 4096;
inline constexpr size_t kDecisionLimit = ConfigTransaction::kDecisionLimit;
// The largest result finish() stores. Results are read back with a limit one byte
// above it, so every stored result can be returned.
inline constexpr size_t kMaxResultBytes = 16777216;
inline constexpr size_t kResultLimit = kMaxResultBytes + 1;
// A new operation is refused while more live intents than this exist.
inline constexpr size_t kMaxLiveIntents = 255;
inline constexpr uint64_t kMaxLiveBytes = 67108864;  // 64 MiB, every kind counted
// Nesting allowed in a request (the 33rd level fails), as for change requests.
inline constexpr size_t kMaxRequestDepth = 32;

// The id's issue time in Unix seconds: the id passes
// ConfigTransaction::validOperationId, has at least 32 bytes and a "-" at index 10,
// and bytes 0..9 are a decimal integer with an optional sign and "_" only between two
// digits. None otherwise.
std::optional<int64_t> timestamp(std::string_view id);

// The wall clock in whole seconds (truncated).
int64_t nowSeconds();

// InvalidOperationId for an id without an issue time; OperationIdExpired for one
// issued before now - kRetentionSeconds or after now + kFutureToleranceSeconds (both
// bounds inclusive).
lm::Status checkIssueTime(std::string_view id, int64_t now);

// SHA-256 hex of "lumaren-operation-v1\n", the shell's name, "\n" and the request's bytes.
std::string requestDigest(std::string_view shell_name, std::string_view request);

// The member's text when it exists, is a JSON string and has exactly `length` bytes.
std::optional<std::string> boundString(const lm::json::Value& object, std::string_view name, size_t length);

// The intent receipt.
struct Intent {
  uint32_t version = 1;
  std::string request_digest;  // 64 bytes
  std::string operation_id;
  std::optional<std::string> preview_token;        // 64 bytes when present
  std::optional<std::string> candidate_digest;     // 64 bytes when present
  std::optional<std::string> expected_generation;  // 16 bytes when present
};

// Compact JSON, members in the order of the record, absent optionals as null.
std::string encodeIntent(const Intent& intent);
// Reads an intent strictly: UnknownField for a member the record lacks, DuplicateField,
// MissingField without "request_digest" or "operation_id", InvalidJson for a member of
// the wrong type (or a digest that is not 64 bytes) and for a text that is not an
// object; the parser's errors for what is not JSON. "version" is read, not compared.
lm::Result<Intent> decodeIntent(std::string_view text);

// One operation's live receipts, as the prune finds them.
struct Held {
  std::string id;
  int64_t issued = 0;
  bool intent = false;  // <id>.intent exists
  bool result = false;  // <id>.result exists
  uint64_t bytes = 0;   // every receipt of the id together
  // The result is an operation's last receipt: it is written once the command, with
  // any commit and recovery of it, is over. Receipts without an intent are what a prune
  // stopped half-way left behind; no running operation owns them.
  bool finished() const { return result || !intent; }
};

// The finished operations (indices into `held`) whose receipts must go so that at most
// kMaxLiveIntents intents and kMaxLiveBytes bytes remain: the oldest issue time first,
// then the smaller id, and no more than needed. ReceiptCapacity when the unfinished
// operations alone pass a limit: then nothing is to be deleted, since no deletion would
// make room.
lm::Result<std::vector<size_t>> evictions(const std::vector<Held>& held);

// Deletes every receipt whose id's issue time is before now - kRetentionSeconds, then,
// when more than 255 live intents or more than 64 MiB of live receipts remain, the
// receipts of the operations evictions() names (its ReceiptCapacity passes through).
// Only regular files named <timed id>.<anything> are deleted or counted. An operation's
// intent goes first and durably, its result last, so an operation stopped half-way
// still answers with its own result until a later prune or begin of the id takes the
// rest. Creates the receipts directory when missing. Requires the writer lock.
lm::Status prune(int64_t now);

// Starts an operation. Takes the writer lock and runs the journal recovery first.
// None: the intent was written (after removing what a stopped prune left of the id)
// and the caller runs the operation. A text: the same
// shell and request were begun before under this id; the caller prints that
// operation-status document as its whole response and runs nothing.
// Errors: those of the lock and the recovery, InvalidOperationId, OperationIdExpired,
// OperationIdReused (another request under this id), the intent reader's errors,
// ReceiptCapacity, JsonDepthExceeded, InvalidJson and the parser's errors for a request
// that is not a JSON object, write errors.
lm::Result<std::optional<std::string>> begin(std::string_view operation_id, std::string_view shell_name,
                                             std::string_view request);

// Stores the result document as the operation's result receipt (under the writer lock,
// replacing an earlier one). ResultTooLarge above kMaxResultBytes; InvalidOperationId
// for an id ConfigTransaction::validOperationId refuses; lock and write errors.
lm::Status finish(std::string_view operation_id, std::string_view result_document);

// The decision receipt's text; none when it is missing and on every failure. No lock.
std::optional<std::string> decision(std::string_view operation_id);

// The operation-status document for "operation-status". InvalidOperationId for an id
// without an issue time (before the lock is taken); a leftover journal that cannot be
// settled gives the recovery-conflict document (its "ok" is false) as success; other
// errors of the lock, the recovery and statusLocked are returned.
lm::Status status(std::string_view operation_id, std::string& out);

// The document itself; the caller holds the writer lock and has run the recovery.
// The stored result byte for byte when it reads as a JSON object (one that does not,
// or is too large, counts as missing); else the status rebuilt from the decision; else
// the "unknown" status ("expired" for an id older than the retention, "incomplete"
// with an intent, "absent" without). Errors: InvalidOperationId, read errors of the
// decision and intent receipts, the parser's errors, InvalidJson for a receipt that
// is JSON but not an object.
lm::Result<std::string> statusLocked(std::string_view operation_id);

// The "unknown" status; `intent` is the intent receipt as parsed, or nullptr.
std::string unknown(std::string_view operation_id, std::string_view reason, const lm::json::Value* intent);

// The recovery-conflict status.
std::string recoveryConflict(std::string_view operation_id);

// What became of a display preview: "not_requested" without a token or for one that
// is not a string; otherwise the compositor's answer to "display.preview.status"
// ("kept", "reverted", "invalidated", "failed"), or "unknown" when it cannot be asked
// or answers anything else.
std::string displayState(const lm::json::Value* preview_token);

}  // namespace receipts
