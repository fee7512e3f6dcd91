// fake_compositor SOCKET SCRIPT.json: serves the script on SOCKET until SIGTERM, SIGINT
// or the script's lifetime ends. See fake_compositor.h for the script's form.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/errors.h"
#include "base/fd.h"
#include "support/fake_compositor.h"

// Exits with 2 for a wrong command line or a bad script, and with 1 when the stop descriptor or
// the socket cannot be set up.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_compositor SOCKET SCRIPT.json\n");
    return 2;
  }
  // Script files are read up to 64 MiB.
  auto text = lm::readFile(argv[2], 64u << 20);
  if (!text) {
    std::fprintf(stderr, "fake_compositor: %s: %s\n", argv[2], std::string(lm::errorName(text.error())).c_str());
    return 2;
  }
  auto script = lmtest::parseFakeScript(*text);
  if (!script) {
    std::fprintf(stderr, "fake_compositor: %s: %s\n", argv[2], std::string(lm::errorName(script.error())).c_str());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // The signals are blocked before signalfd is made, so they queue on the descriptor instead of
  // killing the process; serve then sees it readable and returns, and the socket is removed.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) return 1;
  int status = lmtest::runFakeCompositor(argv[1], *script, stop_fd);
  // A nonzero status can only mean the socket could not be set up.
  if (status != 0) std::fprintf(stderr, "fake_compositor: cannot listen on %s\n", argv[1]);
  return status;
}
