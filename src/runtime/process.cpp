#include "runtime/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

int64_t lm_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void lm_result_free(lm_result* r) {
  free(r->out);
  free(r->err);
  memset(r, 0, sizeof *r);
}

namespace {

constexpr int kPollIntervalMs = 20;
constexpr size_t kChunk = 8192;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A pipe whose ends are both above the standard descriptors: should this process
// run with 0, 1 or 2 closed, a fresh end could land there, and the child's
// dup2 onto its standard descriptors would then clobber or close it.
bool makePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > 2) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(ends[i]);
    ends[i] = moved;
  }
  return true;
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One captured stream: the record's buffer and length, plus how much is allocated.
struct Capture {
  char** buf;
  uint64_t* len;
  uint64_t limit;
  uint64_t allocated = 0;
};

enum class Drain { again, eof, failed, overrun };

// Reads what the pipe holds now. A chunk that would carry the stream past its
// limit is dropped, so a stream never holds more than its limit.
Drain collect(int fd, Capture& c) {
  char chunk[kChunk];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return Drain::eof;
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Drain::again : Drain::failed;
    uint64_t held = *c.len;
    uint64_t got = static_cast<uint64_t>(n);
    if (got > c.limit - held) return Drain::overrun;
    uint64_t need = held + got + 1;
    if (need > c.allocated) {
      // Geometric growth keeps a 16 MiB stream from costing thousands of copies;
      // it never reserves more than the limit allows.
      uint64_t want = std::max(need, c.allocated * 2);
      if (c.limit < UINT64_MAX) want = std::min(want, c.limit + 1);
      want = std::max(want, need);
      char* grown = static_cast<char*>(realloc(*c.buf, want));
      if (grown == nullptr) return Drain::failed;
      *c.buf = grown;
      c.allocated = want;
    }
    memcpy(*c.buf + held, chunk, got);
    *c.len = held + got;
    (*c.buf)[*c.len] = '\0';
  }
}

struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  void closeAll() {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  }
};

pid_t spawnChild(const char* const* argv, const char* const* envp, Pipes& p, const sigset_t& child_mask) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  // SIGPIPE back to its default too: a process that ignores it would otherwise
  // hand the ignoring to the child across exec, and a child writing into a
  // closed pipe would then loop on EPIPE instead of ending.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  bool ok =
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                          POSIX_SPAWN_SETSIGDEF) == 0 &&
      posix_spawnattr_setpgroup(&attr, 0) == 0 &&
      posix_spawnattr_setsigmask(&attr, &child_mask) == 0 &&
      posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, p.in[0], 0) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.in[0]) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.in[1]) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, p.out[1], 1) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.out[0]) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.out[1]) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, p.err[1], 2) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.err[0]) == 0 &&
      posix_spawn_file_actions_addclose(&actions, p.err[1]) == 0;
  pid_t pid = -1;
  if (ok && posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv),
                         envp != nullptr ? const_cast<char* const*>(envp) : environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Feeds, drains and waits until the child is reaped with both output streams
// at end-of-file, or until the deadline, a failure or an overrun. Returns the
// status; `reaped` and `wstatus` tell whether and how the child was reaped.
int32_t superviseChild(pid_t pid, Pipes& p, const char* input, size_t input_len,
                       int32_t timeout_ms, Capture (&streams)[2], bool& reaped, int& wstatus) {
  int32_t status = LM_RUN_OK;
  const int64_t deadline = lm_now_ms() + timeout_ms;
  size_t written = 0;
  int* readers[2] = {&p.out[0], &p.err[0]};
  while (!(reaped && p.out[0] < 0 && p.err[0] < 0)) {
    int64_t now = lm_now_ms();
    if (now >= deadline) return LM_RUN_TIMED_OUT;
    if (written == input_len) closeFd(p.in[1]);

    struct pollfd fds[3];
    int watched[3];  // which of input, output, error each entry is
    nfds_t n = 0;
    if (p.in[1] >= 0) {
      fds[n] = {p.in[1], POLLOUT, 0};
      watched[n++] = 0;
    }
    for (int s = 0; s < 2; ++s) {
      if (*readers[s] < 0) continue;
      fds[n] = {*readers[s], POLLIN, 0};
      watched[n++] = s + 1;
    }
    int wait_ms = static_cast<int>(std::min<int64_t>(kPollIntervalMs, deadline - now));
    if (poll(fds, n, wait_ms) < 0) {
      if (errno != EINTR) return LM_RUN_FAILED;
      n = 0;  // nothing polled ready; still look at the child below
    }

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (watched[i] == 0) {
        if (p.in[1] < 0) continue;
        ssize_t w = write(p.in[1], input + written, input_len - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          // The child stopped reading: what it did not take is dropped.
          closeFd(p.in[1]);
        }
        continue;
      }
      int s = watched[i] - 1;
      if (*readers[s] < 0) continue;
      Drain d = collect(*readers[s], streams[s]);
      if (d == Drain::again) continue;
      closeFd(*readers[s]);
      if (status == LM_RUN_OK && d == Drain::failed) status = LM_RUN_FAILED;
      if (status == LM_RUN_OK && d == Drain::overrun) status = LM_RUN_OVERFLOW;
    }

    if (status == LM_RUN_OK && !reaped) {
      pid_t got = waitpid(pid, &wstatus, WNOHANG);
      if (got == pid) {
        reaped = true;
      } else if (got < 0 && errno != EINTR) {
        status = LM_RUN_FAILED;
      }
    }
    if (status != LM_RUN_OK) return status;
  }
  return status;
}

}  // namespace

void lm_run_limits(const char* const* argv, const char* input, size_t input_len,
                   int32_t timeout_ms, uint64_t out_limit, uint64_t err_limit, lm_result* r,
                   const char* const* envp) {
  memset(r, 0, sizeof *r);
  r->exit_code = -1;
  if (input == nullptr) input_len = 0;

  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  Pipes p;
  pid_t pid = -1;
  if (argv == nullptr || argv[0] == nullptr || !makePipe(p.in) || !makePipe(p.out) ||
      !makePipe(p.err)) {
    r->status = LM_RUN_FAILED;
  } else {
    pid = spawnChild(argv, envp, p, previous);
    if (pid < 0) r->status = LM_RUN_FAILED;
  }

  if (pid > 0) {
    closeFd(p.in[0]);
    closeFd(p.out[1]);
    closeFd(p.err[1]);
    bool reaped = false;
    int wstatus = 0;
    if (!setNonBlocking(p.in[1]) || !setNonBlocking(p.out[0]) || !setNonBlocking(p.err[0])) {
      r->status = LM_RUN_FAILED;
    } else {
      Capture streams[2] = {{&r->out, &r->out_len, out_limit}, {&r->err, &r->err_len, err_limit}};
      r->status = superviseChild(pid, p, input, input_len, timeout_ms, streams, reaped, wstatus);
    }
    if (r->status != LM_RUN_OK) {
      // The child leads its own group, so this also reaches whatever it started.
      kill(-pid, SIGKILL);
      // Should the child have moved itself to another group, it must still die:
      // the wait below would otherwise block for as long as it chose to run.
      if (!reaped) kill(pid, SIGKILL);
    }
    while (!reaped) {
      pid_t got = waitpid(pid, &wstatus, 0);
      if (got == pid) reaped = true;
      else if (got < 0 && errno != EINTR) break;
    }
    if (reaped && WIFEXITED(wstatus)) r->exit_code = WEXITSTATUS(wstatus);
  }

  p.closeAll();
  // A SIGPIPE raised by writing to a child that stopped reading is ours to drop.
  // One that was already held back by the caller's own mask stays pending for it.
  if (!sigismember(&previous, SIGPIPE)) {
    struct timespec zero = {0, 0};
    for (;;) {
      if (sigtimedwait(&pipe_only, nullptr, &zero) >= 0) continue;
      if (errno != EINTR) break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
