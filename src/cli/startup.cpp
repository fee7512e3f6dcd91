#include "cli/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace startup {
namespace {

constexpr rlim_t kWantedStack = 16 * 1024 * 1024;

// A closed 0, 1 or 2 would be taken by the next pipe or file we open, and then
// handed to a child as its standard stream or closed under it.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Some steps keep large working buffers on the stack; never lower a larger limit.
void raiseStackLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_STACK, &lim) != 0) return;
  rlim_t want = kWantedStack;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    (void)setrlimit(RLIMIT_STACK, &lim);
  }
}

void writeRaw(const char* s) { (void)!write(STDERR_FILENO, s, strlen(s)); }

void crashHandler(int sig) {
  // Only async-signal-safe calls here.
  writeRaw("lumaren-config: crashed with signal ");
  char digits[8];
  int n = 0;
  int v = sig;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 7);
  while (n > 0) (void)!write(STDERR_FILENO, &digits[--n], 1);
  writeRaw("\n");
  signal(sig, SIG_DFL);
  raise(sig);
}

void ignoreSignal(int) {}

void installHandlers() {
  // A crash on a blown stack still needs a stack to report on.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  (void)sigaltstack(&ss, nullptr);

  struct sigaction crash {};
  crash.sa_handler = crashHandler;
  crash.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&crash.sa_mask);
  for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) (void)sigaction(sig, &crash, nullptr);

  // A handler rather than SIG_IGN: a write to a closed pipe fails with EPIPE here,
  // while children still start with the default disposition.
  struct sigaction quiet {};
  quiet.sa_handler = ignoreSignal;
  sigemptyset(&quiet.sa_mask);
  for (int sig : {SIGPIPE, SIGIO}) (void)sigaction(sig, &quiet, nullptr);

  // An inherited SIG_IGN for SIGCHLD would make children unreapable.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(SIGCHLD, &dfl, nullptr);
}

// A command's large buffers (file texts, indexes, listings, the journal) live one
// stage each. With a fixed threshold they are mapped apart and given back when freed,
// so the process holds at its peak only what is alive then. glibc's own threshold
// rises after the first such buffer is freed, and the later ones then come from the
// heap, whose freed memory mostly stays with the process.
void boundLargeAllocations() { (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace

void prepareProcess() {
  ensureStandardDescriptors();
  raiseStackLimit();
  installHandlers();
  boundLargeAllocations();
}

}  // namespace startup
