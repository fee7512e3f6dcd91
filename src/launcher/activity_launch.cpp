// lumaren-activity-launch: started by the compositor in place of the desktop
// shell. It fetches one descriptor from the compositor's activity socket,
// names it in LUMAREN_INPUT_ACTIVITY_FD and becomes the shell. The shell must
// start whatever happens to the hand-over, so every hand-over failure is
// silent and merely leaves the variable unset.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static constexpr const char* kFdVariable = "LUMAREN_INPUT_ACTIVITY_FD";
static constexpr const char* kActivityName = "/activity.sock";
static constexpr int kReplyTimeoutMs = 2500;

// Returns the received descriptor (close-on-exec, never 0, 1 or 2) or -1.
static int capability() {
  const char* socket_path = getenv("LUMAREN_SOCKET");
  if (socket_path == nullptr) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  const size_t len = strlen(socket_path);
  if (len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, socket_path, len);
  char* slash = strrchr(addr.sun_path, '/');
  if (slash == nullptr) return -1;
  const size_t at = static_cast<size_t>(slash - addr.sun_path);
  if (at + strlen(kActivityName) + 1 > sizeof addr.sun_path) return -1;
  memcpy(slash, kActivityName, strlen(kActivityName) + 1);
  addr.sun_family = AF_UNIX;

  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  // The socket does not block, so connect never waits: the poll is the only
  // wait the shell's start can suffer.
  struct pollfd ready = {sock, POLLIN, 0};
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      poll(&ready, 1, kReplyTimeoutMs) <= 0) {
    close(sock);
    return -1;
  }

  unsigned char byte = 0;
  struct iovec iov = {&byte, 1};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  const ssize_t got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (got < 0) {
    close(sock);
    return -1;
  }

  // Every descriptor that arrived is ours to close, except the one handed on,
  // whatever else is wrong with the message.
  int kept = -1;
  int count = 0;
  if (msg.msg_controllen >= sizeof(struct cmsghdr)) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_len < sizeof(struct cmsghdr)) break;
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const unsigned char* data = CMSG_DATA(c);
      const size_t room = static_cast<size_t>(
          reinterpret_cast<unsigned char*>(control.bytes) + msg.msg_controllen - data);
      size_t data_len = c->cmsg_len - CMSG_LEN(0);
      if (data_len > room) data_len = room;
      for (size_t i = 0; i + sizeof(int) <= data_len; i += sizeof(int)) {
        int fd;
        memcpy(&fd, data + i, sizeof fd);
        if (count == 0) {
          kept = fd;
        } else {
          close(fd);
        }
        ++count;
      }
    }
  }
  close(sock);

  const bool accepted = got == 1 && msg.msg_controllen >= sizeof(struct cmsghdr) &&
                        byte == 1 && count == 1 &&
                        (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (!accepted) {
    if (kept >= 0) close(kept);
    return -1;
  }
  // Started with 0, 1 or 2 closed, the descriptor may have taken one of those
  // numbers and would become the shell's standard input or output.
  if (kept < 3) {
    int moved = fcntl(kept, F_DUPFD_CLOEXEC, 3);
    close(kept);
    return moved < 0 ? -1 : moved;
  }
  return kept;
}

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    static const char usage[] = "usage: lumaren-activity-launch /absolute/shell [arguments...]\n";
    ssize_t ignored = write(STDERR_FILENO, usage, sizeof usage - 1);
    (void)ignored;
    return 2;
  }

  unsetenv(kFdVariable);
  int fd = capability();
  if (fd >= 0) {
    char text[32];
    snprintf(text, sizeof text, "%d", fd);
    if (setenv(kFdVariable, text, 1) != 0 || fcntl(fd, F_SETFD, 0) != 0) {
      close(fd);
      unsetenv(kFdVariable);
    }
  }

  execv(argv[1], argv + 1);
  perror("lumaren-activity-launch: exec");
  return 1;
}
