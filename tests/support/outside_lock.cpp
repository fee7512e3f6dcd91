/*
 * Forks a child that becomes flock in its own process group, then waits on a pipe for the byte the
 * command under flock writes once the lock is taken; release kills that group and reaps flock.
 */
#include "support/outside_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace lmtest {

OutsideLock::OutsideLock(const std::string& path) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // flock's command reports on descriptor 3 once flock has taken the lock.
    if (ready[1] == 3) {
      // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so the flag
      // is cleared directly.
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(ready[1], 3);
    }
    execl("/usr/bin/flock", "flock", "-o", "-x", "-w", "10", path.c_str(), "/bin/sh", "-c",
          "echo >&3; exec sleep 30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 if the child exits without writing, so
  // held_ stays false.
  close(ready[1]);
  if (pid_ > 0) {
    char c;
    ssize_t n;
    while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    held_ = n == 1;
  }
  close(ready[0]);
}

void OutsideLock::release() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  held_ = false;
}

}  // namespace lmtest
