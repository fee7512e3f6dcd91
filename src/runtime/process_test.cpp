/*
 * Exercises lm_run_limits through real child processes. It covers captured output and exit code, a
 * large input, a child that closes its input, and the signal mask and SIGPIPE disposition seen by
 * child and caller. It also covers a SIGPIPE already pending, programs that cannot start, and a
 * caller without standard descriptors. Captured performs one run in its constructor and frees the
 * buffers when it goes out of scope.
 */
#include "runtime/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Captured {
  lm_result r{};
  // argv is taken by value so the terminating null can be pushed without touching the caller's
  // list. The defaults give a 5000 ms deadline, a 16 MiB output cap and a 64 KiB error cap.
  explicit Captured(std::vector<const char*> argv, const std::string& input = "",
               int32_t timeout_ms = 5000, uint64_t out_limit = 1 << 24,
               uint64_t err_limit = 1 << 16) {
    argv.push_back(nullptr);
    lm_run_limits(argv.data(), input.data(), input.size(), timeout_ms, out_limit, err_limit, &r);
  }
  ~Captured() { lm_result_free(&r); }
  std::string out() const { return r.out ? std::string(r.out, r.out_len) : std::string(); }
  std::string err() const { return r.err ? std::string(r.err, r.err_len) : std::string(); }
};

sigset_t currentMask() {
  sigset_t m;
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  return m;
}

// Packs signals 1 to 64 into bit s-1, the layout /proc/<pid>/status uses for its hexadecimal
// masks, so the two compare directly; signal 1 sets bit 0.
uint64_t maskBits(const sigset_t& m) {
  uint64_t bits = 0;
  for (int s = 1; s <= 64; ++s)
    if (sigismember(&m, s) == 1) bits |= uint64_t{1} << (s - 1);
  return bits;
}

// The value of a "SigBlk:" / "SigIgn:" line of /proc/<pid>/status text.
uint64_t statusBits(const std::string& status, const std::string& key) {
  // A missing key yields all ones, which no expected mask here equals. Otherwise the 16 hex digits
  // after the key, colon and tab are parsed.
  size_t at = status.find(key + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

bool pipePending() {
  sigset_t p;
  sigpending(&p);
  return sigismember(&p, SIGPIPE) == 1;
}

TEST(LowLevelRunner, CapturesBothStreamsAsNulTerminatedBuffers) {
  // printf writes a NUL between a and b, so the length, not the terminator, must bound what out()
  // returns.
  Captured run({"/bin/sh", "-c", "printf 'a\\000b'; printf 'oops' >&2; exit 7"});
  ASSERT_EQ(run.r.status, LM_RUN_OK);
  EXPECT_EQ(run.r.exit_code, 7);
  EXPECT_EQ(run.out(), std::string("a\0b", 3));
  EXPECT_EQ(run.err(), "oops");
  EXPECT_EQ(run.r.out[run.r.out_len], '\0');
  EXPECT_EQ(run.r.err[run.r.err_len], '\0');

  lm_result_free(&run.r);
  EXPECT_EQ(run.r.out, nullptr);
  EXPECT_EQ(run.r.out_len, 0u);
  EXPECT_EQ(run.r.status, 0);
  EXPECT_EQ(run.r.exit_code, 0);

  Captured silent({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(silent.r.status, LM_RUN_OK);
  EXPECT_EQ(silent.r.out, nullptr);
  EXPECT_EQ(silent.r.err, nullptr);
}

TEST(LowLevelRunner, FeedsInputThenEndOfFile) {
  std::string input(300 * 1024, 'x');
  // Marking every 4099th byte makes a dropped, repeated or reordered chunk change the content, not
  // just the length. The 300 KiB exceeds a default Linux pipe buffer, so writing and reading must
  // interleave.
  for (size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
  Captured echo({"cat"}, input);
  ASSERT_EQ(echo.r.status, LM_RUN_OK);
  EXPECT_EQ(echo.r.exit_code, 0);
  EXPECT_TRUE(echo.out() == input) << "got " << echo.r.out_len << " bytes";
}

// A child that never reads its input makes the runner's writes fail with EPIPE;
// the SIGPIPE that comes with them must neither end nor linger in this process.
TEST(LowLevelRunner, ChildIgnoringItsInputRaisesNoSignalHere) {
  const sigset_t before = currentMask();
  // The 1 MiB input cannot fit in the pipe, so once the shell closes its input the runner's writes
  // fail with EPIPE and raise SIGPIPE. The runner must absorb that signal.
  Captured run({"/bin/sh", "-c", "exec 0<&-; sleep 0.1; exit 4"}, std::string(1 << 20, 'y'));
  EXPECT_EQ(run.r.status, LM_RUN_OK);
  EXPECT_EQ(run.r.exit_code, 4);
  EXPECT_FALSE(pipePending());
  EXPECT_EQ(maskBits(currentMask()), maskBits(before));
}

// The child starts with the caller's mask (not the runner's blocked SIGPIPE)
// and with SIGPIPE at its default even when the caller ignores it; the caller
// gets its mask back unchanged.
TEST(LowLevelRunner, SignalMaskAndDispositionAcrossARun) {
  struct Case {
    const char* name;
    std::vector<int> blocked;
    bool ignore_pipe;
  };
  const Case cases[] = {
      {"nothing blocked", {}, false},
      {"one unrelated signal blocked", {SIGUSR1}, false},
      {"SIGPIPE already blocked", {SIGPIPE, SIGUSR2}, false},
      {"SIGPIPE ignored", {}, true},
  };
  const sigset_t original = currentMask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : c.blocked) sigaddset(&mask, s);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore_pipe) sigaction(SIGPIPE, &ignore, &previous);

    // grep reads the child's own /proc status, so its SigBlk and SigIgn lines show the mask and
    // ignored set the child started with.
    Captured run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

    // The disposition and mask are restored before any assertion, so a failing case cannot carry
    // them into the next case or into later tests.
    if (c.ignore_pipe) sigaction(SIGPIPE, &previous, nullptr);
    const uint64_t after = maskBits(currentMask());
    pthread_sigmask(SIG_SETMASK, &original, nullptr);

    ASSERT_EQ(run.r.status, LM_RUN_OK) << run.err();
    EXPECT_EQ(after, maskBits(mask));
    EXPECT_EQ(statusBits(run.out(), "SigBlk"), maskBits(mask)) << run.out();
    EXPECT_EQ(statusBits(run.out(), "SigIgn") & (uint64_t{1} << (SIGPIPE - 1)), 0u) << run.out();
  }
}

TEST(LowLevelRunner, LeavesACallersPendingSigpipeAlone) {
  const sigset_t original = currentMask();
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  // Raising SIGPIPE while it is blocked leaves it pending. Because the entry mask already blocks
  // SIGPIPE, the runner must not consume it.
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(pipePending());

  Captured run({"/bin/sh", "-c", "exit 0"});

  EXPECT_EQ(run.r.status, LM_RUN_OK);
  EXPECT_TRUE(pipePending());
  struct timespec zero = {0, 0};
  // The pending signal is drained before unblocking, so restoring the mask does not deliver it at
  // its default action and end the test process.
  while (sigtimedwait(&pipe_only, nullptr, &zero) >= 0) {
  }
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

TEST(LowLevelRunner, ProgramThatCannotStartIsNotAnExitCode) {
  const std::vector<std::vector<const char*>> cases = {
      {"lumaren-no-such-program-here"},
      {"/nonexistent/dir/program"},
      {"/tmp"},  // a directory
      {},        // nothing to start
  };
  // Each argv fails before any child exits, so the status is LM_RUN_FAILED and the exit code stays
  // -1. It is never confused with a child's exit code.
  for (const auto& argv : cases) {
    Captured run(argv);
    EXPECT_EQ(run.r.status, LM_RUN_FAILED) << (argv.empty() ? "(empty)" : argv[0]);
    EXPECT_EQ(run.r.exit_code, -1);
    EXPECT_EQ(run.r.out, nullptr);
  }
}

// With the standard descriptors closed, fresh pipe ends land on 0, 1 and 2;
// the child must still get its input on 0 and its outputs on 1 and 2.
TEST(LowLevelRunner, WorksWithTheStandardDescriptorsClosed) {
  // Closing happens in a forked child so this process keeps its descriptors. The child reports
  // only through its exit status, having nowhere else to write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    const char* argv[] = {"/bin/sh", "-c", "cat; echo e >&2", nullptr};
    lm_result r;
    lm_run_limits(argv, "hello", 5, 5000, 100, 100, &r);
    bool ok = r.status == LM_RUN_OK && r.exit_code == 0 && r.out_len == 5 &&
              memcmp(r.out, "hello", 5) == 0 && r.err_len == 2 && memcmp(r.err, "e\n", 2) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
