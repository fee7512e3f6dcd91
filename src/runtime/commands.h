#pragma once
// The one way this program starts an outside program. A run never outlives the
// operation's deadline (and never takes more than five seconds), never holds
// more than the caps of output, and leaves no process of its group behind when
// it fails. How the program ended is reported, not judged: callers count only
// an exit with status 0 as success (process::Term::succeeded).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/process.h"

namespace commands {

// What "unlimited" stands for.
inline constexpr uint64_t kUnlimitedStdout = 16 * 1024 * 1024;
inline constexpr uint64_t kUnlimitedStderr = 64 * 1024;

struct Options {
  // The program (looked up on PATH) and its arguments; never empty.
  std::vector<std::string> argv;
  // The most bytes accepted on each stream; nullopt is unlimited.
  std::optional<uint64_t> stdout_limit;
  std::optional<uint64_t> stderr_limit;
  // A desktop tool: its time-out comes from the operation's tool budget
  // (control::toolTimeout), which the run's time is then taken from.
  bool tool_budget = false;
  // "NAME=value" entries that the child gets in place of the inherited variables of
  // the same names; every other variable is inherited.
  std::vector<std::string> environment;
};

// Runs the program with an empty standard input and the whole environment, with
// the options' entries in place of the inherited ones of the same names.
// Errors: Cancelled and OperationTimedOut (the operation, before anything is
// started), InvalidArgument (an empty argv or a NUL byte in an argument; nothing
// is started), StreamTooLong (a stream passed its cap), CommandTimedOut (the
// program and both of its streams did not finish in time), CommandFailed (not
// started, or reading or waiting failed). A desktop tool also fails with
// CommandTimedOut, unstarted, once the tool budget is spent.
lm::Result<process::RunResult> run(const Options& options);

}  // namespace commands
