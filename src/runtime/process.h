#pragma once
// The low-level runner of outside programs. Every deadline and time-out of the
// system is measured on the clock below.
//
// lm_run_limits starts one program in its own process group with fresh pipes,
// feeds it its input, captures its standard output and standard error up to
// fixed caps and always reaps it before returning. When anything goes wrong
// (time-out, a cap passed, a failed read or wait) the whole group is killed, so
// no program it started in turn outlives the run. The calling thread's signal
// mask is the same at return as on entry, and no descriptor stays open.
#include <cstddef>
#include <cstdint>
#include <string>

// The monotonic clock in milliseconds (never jumps with the wall clock).
int64_t lm_now_ms();

// lm_result.status values.
inline constexpr int32_t LM_RUN_OK = 0;
// Not started, or an I/O, memory or wait failure while running.
inline constexpr int32_t LM_RUN_FAILED = 1;
// The child was not reaped with both output streams at end-of-file in time.
inline constexpr int32_t LM_RUN_TIMED_OUT = 2;
// Standard output or standard error passed its cap.
inline constexpr int32_t LM_RUN_OVERFLOW = 3;

struct lm_result {
  // Captured bytes from malloc/realloc, each followed by one NUL that the length
  // does not count; null when nothing was read. Never more than the cap.
  char* out;
  char* err;
  uint64_t out_len;
  uint64_t err_len;
  int32_t status;
  // 0..255 when the child ended by exit; -1 when a signal ended it or it never started.
  int32_t exit_code;
};

// Runs argv[0] (looked up on PATH) with `argv` (NULL-terminated, at least one
// element; an empty one starts nothing and fails) and the whole environment.
// `r` is overwritten without freeing what it held. A run completes (status 0)
// only when the child was reaped and both of its output streams reached
// end-of-file before `timeout_ms` elapsed; a stream may hold exactly its cap.
// `envp` (NULL-terminated) replaces the environment when it is not null.
void lm_run_limits(const char* const* argv, const char* input, size_t input_len,
                   int32_t timeout_ms, uint64_t out_limit, uint64_t err_limit, lm_result* r,
                   const char* const* envp = nullptr);

// Frees the captured buffers and zeroes the whole record.
void lm_result_free(lm_result* r);

namespace process {

enum class TermKind : uint8_t { exited, signal };

// How a child ended. A death by any signal is reported as signal 9: callers
// only ever distinguish "exited 0" from everything else.
struct Term {
  TermKind kind = TermKind::exited;
  uint32_t code = 0;  // the exit code (0..255), or 9 for a signal

  bool succeeded() const { return kind == TermKind::exited && code == 0; }
};

struct RunResult {
  std::string stdout;
  std::string stderr;
  Term term;
};

}  // namespace process
