/*
 * Keeps the operation running on this thread in a thread-local pointer and offers free functions
 * that read or change it; each one does nothing, or returns the unbounded default, when no
 * operation is published. check() fails on cancellation or a passed deadline. beginCommit() moves
 * preparing to committing once, and markSaved() moves on to synchronizing. commandTimeout() turns
 * the remaining deadline into a clamped wait, and toolTimeout() narrows it further with the tool
 * budget that chargeTool() spends and openToolBudget() refills.
 */
#include "runtime/control.h"

#include <algorithm>

#include "runtime/process.h"

namespace control {
namespace {
// thread_local: every thread has its own current operation and sees nullptr until it publishes
// one.
thread_local Control* g_current = nullptr;
}

void Control::init(Control& c) {
  // Every field is reset, so a reused Control carries nothing over from its previous operation.
  c.deadline_ms = lm_now_ms() + kBudgetMs;
  c.operation_id.reset();
  c.preview_token.reset();
  c.commit_deadline_ms.reset();
  c.phase.store(Phase::preparing);
  c.display = DisplayOutcome::not_requested;
  c.writing = false;
  c.saved = false;
  c.reload_session.reset();
  c.reload_generation.reset();
  c.reload_digest.reset();
  c.reload_sequence = {};
  c.reload_sequence_len = 0;
  c.reload = ReloadStatus::not_requested;
  c.before_generation.reset();
  c.after_generation.reset();
  c.candidate_digest.reset();
  c.tool_budget_ms = kToolBudgetMs;
  c.snapshot = {};
  c.failure_detail.reset();
}

std::string_view phaseName(Phase p) {
  switch (p) {
    case Phase::preparing: return "preparing";
    case Phase::cancelled: return "cancelled";
    case Phase::committing: return "committing";
    case Phase::synchronizing: return "synchronizing";
    case Phase::done: return "done";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "done";
}

std::string_view reloadStatusName(ReloadStatus s) {
  switch (s) {
    case ReloadStatus::not_requested: return "not_requested";
    case ReloadStatus::applied: return "applied";
    case ReloadStatus::failed: return "failed";
  }
  return "not_requested";
}

std::string_view displayOutcomeName(DisplayOutcome d) {
  switch (d) {
    case DisplayOutcome::not_requested: return "not_requested";
    case DisplayOutcome::kept: return "kept";
    case DisplayOutcome::failed: return "failed";
  }
  return "not_requested";
}

Control* current() { return g_current; }
void setCurrent(Control* c) { g_current = c; }

lm::Status check() {
  Control* c = g_current;
  if (c == nullptr) return {};
  // Cancellation is tested before the deadline, so a cancelled operation that is also late reports
  // Cancelled.
  if (c->phase.load() == Phase::cancelled) return lm::Error::Cancelled;
  if (lm_now_ms() >= c->deadline_ms) return lm::Error::OperationTimedOut;
  return {};
}

lm::Status beginCommit() {
  Control* c = g_current;
  if (c == nullptr) return {};
  LM_TRY(check());
  Phase expected = Phase::preparing;
  // The compare-exchange makes the move happen once. A second call, or a cancellation stored after
  // check(), finds a phase other than preparing and gets Cancelled.
  if (!c->phase.compare_exchange_strong(expected, Phase::committing)) return lm::Error::Cancelled;
  return {};
}

void markWriting() {
  if (g_current != nullptr) g_current->writing = true;
}

void markUnwritten() {
  if (g_current != nullptr) g_current->writing = false;
}

void markSaved() {
  if (g_current == nullptr) return;
  g_current->saved = true;
  g_current->phase.store(Phase::synchronizing);
}

lm::Result<int64_t> commandTimeout() {
  Control* c = g_current;
  if (c == nullptr) return kMaxCommandTimeoutMs;
  LM_TRY(check());
  // The clock is read again after check(), so time can pass in between; the lower clamp keeps the
  // result at least 1. Examples: 20 ms left gives 20, 9000 gives 5000.
  int64_t left = c->deadline_ms - lm_now_ms();
  if (left < 1) left = 1;
  if (left > kMaxCommandTimeoutMs) left = kMaxCommandTimeoutMs;
  return left;
}

lm::Result<int64_t> toolTimeout() {
  int64_t timeout = LM_TRY(commandTimeout());
  Control* c = g_current;
  if (c == nullptr) return timeout;
  // A spent tool budget fails even when the operation itself still has time.
  if (c->tool_budget_ms <= 0) return lm::Error::CommandTimedOut;
  // With 20000 ms left and a full 6000 ms budget, this gives min(5000, 6000, 3000) = 3000. With
  // 1200 ms of budget it gives 1200; with 40 ms to the deadline it gives 40.
  return std::min({timeout, c->tool_budget_ms, kMaxToolTimeoutMs});
}

void chargeTool(int64_t elapsed_ms) {
  // A negative elapsed time counts as zero, so charging never adds to the budget.
  if (g_current != nullptr) g_current->tool_budget_ms -= std::max<int64_t>(elapsed_ms, 0);
}

void openToolBudget() {
  if (g_current != nullptr) g_current->tool_budget_ms = kToolBudgetMs;
}

void noteFailureDetail(lm::Error error, std::string text) {
  if (g_current != nullptr) g_current->failure_detail = FailureDetail{error, std::move(text)};
}

std::string_view failureDetail(const Control& c, lm::Error failure) {
  // Text noted for a different error is withheld. Only one detail is kept, so a later note
  // replaces an earlier one.
  if (!c.failure_detail || c.failure_detail->error != failure) return {};
  return c.failure_detail->text;
}

}  // namespace control
