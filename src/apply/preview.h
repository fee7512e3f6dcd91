#pragma once
// A display change committed under the compositor's display preview: before the commit
// the compositor must authorise exactly this candidate under the request's token and
// says how long its preview still runs; the commit must finish a second before that
// (the journal carries the deadline and the transaction refuses to write past it).
// After the commit the compositor is told to keep the preview. One connection each.
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace operations {

// What the compositor is asked to authorise.
struct PreviewCandidate {
  std::string_view candidate_digest;  // the review's, 64 lowercase hexadecimal characters
  std::string_view base_generation;   // 16 characters
  std::string_view wm_source;         // the candidate texts
  std::string_view outputs_source;
};

// The shortest and longest remaining preview time that lets a commit go on.
inline constexpr int64_t kMinRemainingMs = 1001;
inline constexpr int64_t kMaxRemainingMs = 10000;
// How long before the preview's end the commit must be done.
inline constexpr int64_t kCommitMarginMs = 1000;

// Authorises the commit of the candidate under `token`, in this order:
// UnclassifiedCandidate unless the impact is complete; OperationRecordRequired without
// a current operation with an id, or for a token not of 64 bytes (nothing is sent
// then); CandidateMismatch unless `requested_digest` is a string equal to the
// candidate's. Then the token is stored in the operation and the compositor asked
// ("display.preview.authorize"); its errors pass through; InvalidReply unless the result
// is an object with an integer "remaining_ms"; CommitExpired unless that lies in
// 1001..10000. On success the operation's commit deadline is now + remaining - 1000.
lm::Status authorizePreview(std::string_view token, const lm::json::Value* requested_digest,
                            const PreviewCandidate& candidate, bool impact_complete);

// Tells the compositor to keep the preview ("display.preview.finalize"); the reply's
// result is not looked at. Errors of the connection and the call pass through.
lm::Status finalizePreview(std::string_view token, std::string_view operation_id);

// After the commit, when the operation holds a preview token: the display outcome is
// failed until the compositor confirms, then kept. Any failure is
// DisplayFinalizeFailed, and the committed files stay as they are. Without a current
// operation or a token it does nothing.
lm::Status finishPreview();

}  // namespace operations
