#pragma once
// Asking the compositor to load the configuration an apply just wrote, and checking
// that it says so. Nothing here fails a command: the execution frame records any
// error as the reload status "failed".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "runtime/control.h"

namespace reload {

inline constexpr std::string_view kAction = "session.reload";
// Caps on what `duzazuvure session reload --json` may print.
inline constexpr uint64_t kToolStdoutLimit = 4096;
inline constexpr uint64_t kToolStderrLimit = 65536;
inline constexpr size_t kMaxSequenceBytes = 20;

// Over the compositor's socket: "command" with action "session.reload". The
// acknowledgement (session, loaded generation, candidate digest, sequence) is copied
// into `ctl` as soon as it has the expected form, and stays there even when it then
// names another generation or candidate than `ctl`'s after_generation and
// candidate_digest (ReloadGenerationMismatch; a missing value is not compared).
// When no connection can be opened, request() runs instead and its outcome is returned.
// Errors: ReloadNotConfirmed for an acknowledgement of the wrong form, the socket
// client's errors, and request()'s when it ran.
lm::Status requestRecorded(control::Control& ctl);

// Through `duzazuvure session reload --json` (its output must be an object with "ok"
// true and "status" "applied"). Runs within the current operation's deadline.
// Errors: ReloadFailed (not exited with 0), ReloadNotConfirmed, the JSON reader's
// errors for output that is not JSON, and those of commands::run (CommandFailed when
// the tool is missing, CommandTimedOut, StreamTooLong, OperationTimedOut, ...).
lm::Status request();

}  // namespace reload
