#pragma once
// The one running operation of the process: its deadline, its identity and the facts
// that the apply pipeline, the reload and the result document share. Only the
// execution frame publishes it as current; everything else reads it through the
// functions below, which do nothing when no operation runs.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace control {

enum class Phase : uint8_t { preparing = 0, cancelled = 1, committing = 2, synchronizing = 3, done = 4 };
enum class ReloadStatus : uint8_t { not_requested = 0, applied = 1, failed = 2 };
enum class DisplayOutcome : uint8_t { not_requested = 0, kept = 1, failed = 2 };

inline constexpr int64_t kBudgetMs = 30000;

// Where the candidate's snapshot stands in the command's output, noted while it is
// written: the result document embeds the text as it stands and takes its two desktop
// members from these places instead of reading eight mebibytes of JSON back.
struct SnapshotMarks {
  bool complete = false;  // the document was closed; offsets below are valid
  // Read back and written again the text would come out the same bytes: no member name
  // had to be mended (two mended names could clash) and nothing is nested deeper than
  // the reader allows. When false the result document reads the text back as before.
  bool verbatim = false;
  size_t begin = 0, end = 0;  // the whole document
  size_t typography_begin = 0, typography_end = 0;  // the value of "desktop_typography"
  size_t cursor_begin = 0, cursor_end = 0;          // the value of "desktop_cursor"
};
inline constexpr int64_t kMaxCommandTimeoutMs = 5000;

// The desktop's tools (fontconfig, gsettings, systemctl, the D-Bus activation tool,
// the shell and the compositor's tool asked for the live outputs and cursor) are
// consulted one after the other and none of them may fail a command, so together they
// get one budget, not five seconds each: a stuck session bus or a frozen compositor
// would otherwise hold a snapshot for half a minute and run it into the operation's
// deadline. The sync after an apply has one budget and the snapshot another; the
// budget counts only the time spent waiting for the tools.
// Healthy tools answer in tens of milliseconds; the real fontconfig on a cold cache,
// or any of them on a loaded machine, may take a second or two, which the budget
// still holds several times over. No one tool may take more than half of it, so that
// one that hangs (the compositor's, asked first by a snapshot) leaves the others time
// to answer, and a snapshot whose tools all hang is done waiting after six seconds.
inline constexpr int64_t kToolBudgetMs = 6000;
inline constexpr int64_t kMaxToolTimeoutMs = kToolBudgetMs / 2;

struct FailureDetail {
  lm::Error error;
  std::string text;
};

struct Control {
  int64_t deadline_ms = 0;
  std::optional<std::string> operation_id;
  std::optional<std::string> preview_token;
  std::optional<int64_t> commit_deadline_ms;
  std::atomic<Phase> phase{Phase::preparing};
  DisplayOutcome display = DisplayOutcome::not_requested;
  bool writing = false;
  bool saved = false;
  std::optional<std::array<char, 32>> reload_session;
  std::optional<std::array<char, 16>> reload_generation;
  std::optional<std::array<char, 64>> reload_digest;
  std::array<char, 20> reload_sequence{};
  uint64_t reload_sequence_len = 0;
  ReloadStatus reload = ReloadStatus::not_requested;
  std::optional<std::array<char, 16>> before_generation;
  std::optional<std::array<char, 16>> after_generation;
  std::optional<std::array<char, 64>> candidate_digest;
  // What is left of the desktop tools' budget.
  int64_t tool_budget_ms = kToolBudgetMs;
  SnapshotMarks snapshot;
  // What a refusal found where its name alone would leave the user guessing which
  // file and line to look at; said only beside that very error.
  std::optional<FailureDetail> failure_detail;

  // A fresh operation with a budget of 30 seconds from now.
  static void init(Control& c);
};

std::string_view phaseName(Phase p);
std::string_view reloadStatusName(ReloadStatus s);
std::string_view displayOutcomeName(DisplayOutcome d);

// The running operation, or nullptr. Set and cleared only by the execution frame.
Control* current();
void setCurrent(Control* c);

// Cancelled when the phase says so; OperationTimedOut at or past the deadline.
lm::Status check();
// Moves preparing -> committing exactly once; any other phase is Cancelled.
lm::Status beginCommit();
void markWriting();
// The commit ended with every file at its loaded text (nothing was written, or the
// recovery took it back): the save failed, and nothing about it is uncertain.
void markUnwritten();
void markSaved();
// The time an outside program may take: the remaining budget clamped to 1..5000 ms,
// 5000 without an operation; fails like check() once the budget is spent.
lm::Result<int64_t> commandTimeout();
// The time a desktop tool may take: commandTimeout, further limited to half of the
// tool budget and to what is left of it; CommandTimedOut (the tool is taken for one
// that did not answer) once the budget is spent. Without an operation, commandTimeout.
lm::Result<int64_t> toolTimeout();
// Notes what the refusal `error` found, for the failure documents; nothing without an
// operation.
void noteFailureDetail(lm::Error error, std::string text);
// The text noted for `failure`, or empty when none was noted for that error.
std::string_view failureDetail(const Control& c, lm::Error failure);
// Takes the time a desktop tool ran from the budget.
void chargeTool(int64_t elapsed_ms);
// A full budget again, for the snapshot that follows a sync.
void openToolBudget();

}  // namespace control
