#include "runtime/commands.h"

#include <cstring>

#include "runtime/control.h"

extern char** environ;

namespace commands {
namespace {

// The runner's buffers are released on every way out, a failed copy included.
struct ResultGuard {
  lm_result r{};
  ~ResultGuard() { lm_result_free(&r); }
};

}  // namespace

lm::Result<process::RunResult> run(const Options& options) {
  // Refuses to start once the operation is cancelled or past its deadline.
  const int64_t timeout_ms =
      options.tool_budget ? LM_TRY(control::toolTimeout()) : LM_TRY(control::commandTimeout());
  const uint64_t out_limit = options.stdout_limit.value_or(kUnlimitedStdout);
  const uint64_t err_limit = options.stderr_limit.value_or(kUnlimitedStderr);

  if (options.argv.empty()) return lm::Error::InvalidArgument;
  std::vector<const char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) {
    // The child would see the argument cut at the NUL: refuse rather than run
    // something other than what the caller asked for.
    if (arg.find('\0') != std::string::npos) return lm::Error::InvalidArgument;
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);

  std::vector<const char*> envp;
  for (const std::string& own : options.environment) {
    if (own.find('=') == std::string::npos || own.find('\0') != std::string::npos) {
      return lm::Error::InvalidArgument;
    }
  }
  if (!options.environment.empty()) {
    auto overridden = [&](const char* entry) {
      for (const std::string& own : options.environment) {
        const size_t name = own.find('=');
        if (std::strncmp(entry, own.c_str(), name + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) envp.push_back(*e);
    }
    for (const std::string& own : options.environment) envp.push_back(own.c_str());
    envp.push_back(nullptr);
  }

  ResultGuard guard;
  lm_result& r = guard.r;
  const int64_t started = lm_now_ms();
  lm_run_limits(argv.data(), nullptr, 0, static_cast<int32_t>(timeout_ms), out_limit, err_limit,
                &r, envp.empty() ? nullptr : envp.data());
  if (options.tool_budget) control::chargeTool(lm_now_ms() - started);
  if (r.status == LM_RUN_OVERFLOW) return lm::Error::StreamTooLong;
  if (r.status == LM_RUN_TIMED_OUT) return lm::Error::CommandTimedOut;
  if (r.status != LM_RUN_OK) return lm::Error::CommandFailed;

  process::RunResult result;
  if (r.out != nullptr) result.stdout.assign(r.out, r.out_len);
  if (r.err != nullptr) result.stderr.assign(r.err, r.err_len);
  if (r.exit_code >= 0) {
    result.term = {process::TermKind::exited, static_cast<uint32_t>(r.exit_code)};
  } else {
    result.term = {process::TermKind::signal, 9};
  }
  return result;
}

}  // namespace commands
