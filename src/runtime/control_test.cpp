/*
 * Tests the operation-control functions by publishing a Control through a scoped helper, as the
 * execution frame would. The tests cover the no-op behaviour without an operation, the 30-second
 * init, timeout clamping, the shared tool budget, a single commit, check() in cancelled and late
 * phases, and markSaved(). Timing expectations allow small ranges because the clock moves between
 * setup and call.
 */
#include "runtime/control.h"

#include <gtest/gtest.h>

#include "runtime/process.h"

namespace control {
namespace {

// Publishes an operation for the span of one test, as the execution frame does.
struct Current {
  Control c;
  // init() runs first, and the deadline is then overwritten so each case chooses its own remaining
  // time, negative for an already late operation.
  explicit Current(int64_t left_ms) {
    Control::init(c);
    c.deadline_ms = lm_now_ms() + left_ms;
    setCurrent(&c);
  }
  // Clearing on destruction keeps a later test, or the next loop case, from seeing a dangling
  // operation.
  ~Current() { setCurrent(nullptr); }
};

TEST(Control, WithoutAnOperationEverythingIsANoOp) {
  ASSERT_EQ(current(), nullptr);
  EXPECT_TRUE(check().has_value());
  EXPECT_TRUE(beginCommit().has_value());
  markWriting();
  markSaved();
  auto t = commandTimeout();
  ASSERT_TRUE(t.has_value());
  // Without an operation there is no deadline, so the full 5000 ms maximum applies.
  EXPECT_EQ(*t, 5000);
}

TEST(Control, InitGivesAThirtySecondBudget) {
  Control c;
  int64_t before = lm_now_ms();
  Control::init(c);
  EXPECT_GE(c.deadline_ms, before + 30000);
  EXPECT_LE(c.deadline_ms, lm_now_ms() + 30000);
  EXPECT_EQ(c.phase.load(), Phase::preparing);
  EXPECT_EQ(c.reload, ReloadStatus::not_requested);
}

TEST(Control, CommandTimeoutIsTheRemainingBudgetClamped) {
  // Ranges absorb the time that passes: 4000 ms left may read a little lower by the call. Zero or
  // negative time left fails with OperationTimedOut.
  struct Case { int64_t left; int64_t lo, hi; bool timed_out; } cases[] = {
      {20, 1, 20, false}, {9000, 5000, 5000, false}, {4000, 3900, 4000, false},
      {0, 0, 0, true}, {-50, 0, 0, true},
  };
  for (const auto& k : cases) {
    Current op(k.left);
    auto t = commandTimeout();
    if (k.timed_out) {
      ASSERT_FALSE(t.has_value()) << k.left;
      EXPECT_EQ(t.error(), lm::Error::OperationTimedOut);
    } else {
      ASSERT_TRUE(t.has_value()) << k.left;
      EXPECT_GE(*t, k.lo) << k.left;
      EXPECT_LE(*t, k.hi) << k.left;
    }
  }
}

TEST(Control, DesktopToolsShareOneBudget) {
  EXPECT_EQ(*toolTimeout(), 5000);  // no operation, no budget
  struct Case {
    int64_t deadline_left, budget_left;
    lm::Result<int64_t> want;
  } cases[] = {
      {20000, kToolBudgetMs, kToolBudgetMs / 2},  // no one tool takes the whole budget
      {20000, 1200, 1200},
      {20000, 1, 1},
      {20000, 0, lm::Error::CommandTimedOut},
      {20000, -300, lm::Error::CommandTimedOut},
      {40, kToolBudgetMs, 40},                     // nor more than the operation has left
      {-1, kToolBudgetMs, lm::Error::OperationTimedOut},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.deadline_left) + " " + std::to_string(k.budget_left));
    Current op(k.deadline_left);
    op.c.tool_budget_ms = k.budget_left;
    auto t = toolTimeout();
    ASSERT_EQ(t.has_value(), k.want.has_value());
    if (!t) {
      EXPECT_EQ(t.error(), k.want.error());
    } else {
      // The result may fall up to 20 ms below the expectation as the deadline approaches during
      // the case.
      EXPECT_LE(*t, *k.want);
      EXPECT_GE(*t, *k.want - 20);
    }
  }

  Current op(20000);
  EXPECT_EQ(op.c.tool_budget_ms, kToolBudgetMs);
  chargeTool(2500);
  // After these two charges the budget is 6000 - 2500 = 3500; the negative charge changed nothing.
  chargeTool(-7);  // a clock never runs backwards into the budget
  EXPECT_EQ(op.c.tool_budget_ms, kToolBudgetMs - 2500);
  // Charging another 6000 drives the budget below zero, so tools are refused while commandTimeout
  // keeps its own limit.
  chargeTool(kToolBudgetMs);
  EXPECT_EQ(toolTimeout().error(), lm::Error::CommandTimedOut);
  // The commandTimeout of every other program does not draw on it.
  EXPECT_EQ(*commandTimeout(), 5000);
  openToolBudget();
  EXPECT_EQ(*toolTimeout(), kToolBudgetMs / 2);
}

TEST(Control, BeginCommitOnlyOnceAndNotPastTheDeadline) {
  {
    Current op(10000);
    ASSERT_TRUE(beginCommit().has_value());
    EXPECT_EQ(op.c.phase.load(), Phase::committing);
    auto again = beginCommit();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), lm::Error::Cancelled);
  }
  {
    Current op(-1);
    // The deadline check inside beginCommit fails before the exchange, so the phase stays
    // preparing.
    auto late = beginCommit();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), lm::Error::OperationTimedOut);
    EXPECT_EQ(op.c.phase.load(), Phase::preparing);
  }
}

TEST(Control, CancelledAndLatePhasesStillFailTheCheck) {
  Current op(10000);
  op.c.phase.store(Phase::cancelled);
  EXPECT_EQ(check().error(), lm::Error::Cancelled);
  op.c.phase.store(Phase::synchronizing);
  // Only the cancelled phase fails check(); synchronizing and other phases still pass until the
  // deadline.
  EXPECT_TRUE(check().has_value());
  op.c.deadline_ms = lm_now_ms() - 1;
  EXPECT_EQ(check().error(), lm::Error::OperationTimedOut);
}

TEST(Control, MarkSavedMovesToSynchronizing) {
  Current op(10000);
  markWriting();
  EXPECT_TRUE(op.c.writing);
  // markSaved() sets both saved and the synchronizing phase, and leaves writing as it was.
  markSaved();
  EXPECT_TRUE(op.c.saved);
  EXPECT_EQ(op.c.phase.load(), Phase::synchronizing);
}

}  // namespace
}  // namespace control
