/*
 * Carries a display commit through the compositor's preview. authorizePreview checks the candidate
 * locally, records the token in the current operation, asks the compositor, and turns the reply's
 * remaining time into the operation's commit deadline. finishPreview later asks the compositor to
 * keep the preview and records the display outcome. Each request goes through exchange, which uses
 * its own connection. The current control record is the shared state: authorize writes
 * preview_token and commit_deadline_ms, and finish reads the token and writes display.
 */
#include "apply/preview.h"

#include <string>

#include "runtime/config_ipc_client.h"
#include "runtime/control.h"
#include "runtime/process.h"
#include "store/values.h"

namespace operations {

namespace {

// One exchange on its own connection, closed on every way out.
lm::Result<lm::json::Value> exchange(std::string_view op, std::string_view params) {
  // A failed open returns here, so there is no client to close.
  auto client = LM_TRY(ConfigIpcClient::Client::open());
  auto result = client.callValue(op, params);
  // Closing comes before the return, so the connection is shut whether the call succeeded or
  // failed.
  client.close();
  return result;
}

}  // namespace

lm::Status authorizePreview(std::string_view token, const lm::json::Value* requested_digest,
                            const PreviewCandidate& candidate, bool impact_complete) {
  if (!impact_complete) return lm::Error::UnclassifiedCandidate;
  control::Control* c = control::current();
  // These checks come before any connection is opened, and the token length must be exactly 64.
  if (c == nullptr || !c->operation_id || token.size() != 64) return lm::Error::OperationRecordRequired;
  auto digest = jsonString(requested_digest);
  if (!digest || *digest != candidate.candidate_digest) return lm::Error::CandidateMismatch;

  // The token is stored before the compositor answers, so it stays recorded even when the
  // compositor refuses.
  c->preview_token = std::string(token);
  std::string params;
  lm::json::Writer w(params);
  w.beginObject();
  w.key("token").string(token);
  w.key("operation_id").string(*c->operation_id);
  w.key("candidate_digest").string(candidate.candidate_digest);
  w.key("expected_generation").string(candidate.base_generation);
  w.key("wm_source").string(candidate.wm_source);
  w.key("outputs_source").string(candidate.outputs_source);
  w.endObject();
  const lm::json::Value result = LM_TRY(exchange("display.preview.authorize", params));

  if (!result.isObject()) return lm::Error::InvalidReply;
  auto remaining = jsonInteger(result.find("remaining_ms"));
  if (!remaining) return lm::Error::InvalidReply;
  // Example: 1000 is refused, while 1001 passes and leaves a deadline only one millisecond ahead.
  if (*remaining < kMinRemainingMs || *remaining > kMaxRemainingMs) return lm::Error::CommitExpired;
  // Example: a remaining_ms of 4000 gives now + 3000.
  c->commit_deadline_ms = lm_now_ms() + *remaining - kCommitMarginMs;
  return {};
}

lm::Status finalizePreview(std::string_view token, std::string_view operation_id) {
  std::string params;
  lm::json::Writer w(params);
  w.beginObject().key("token").string(token).key("operation_id").string(operation_id).endObject();
  (void)LM_TRY(exchange("display.preview.finalize", params));
  return {};
}

lm::Status finishPreview() {
  control::Control* c = control::current();
  if (c == nullptr || !c->preview_token) return {};
  // Failed is set first, so every early way out leaves the outcome at failed.
  c->display = control::DisplayOutcome::failed;
  // An operation without an id sends an empty operation_id.
  if (!finalizePreview(*c->preview_token, c->operation_id.value_or("")).has_value()) {
    return lm::Error::DisplayFinalizeFailed;
  }
  c->display = control::DisplayOutcome::kept;
  return {};
}

}  // namespace operations
