#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lm {

namespace {

// A descriptor we inherited may be non-blocking (the flag belongs to the open file,
// shared with whoever started us): wait for it instead of failing half-way through.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> openAt(int dirfd, const char* path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::openat(dirfd, path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return errnoError(errno);
  }
}

Result<Fd> openFile(const std::string& path, int flags, unsigned mode) {
  if (path.find('\0') != std::string::npos) return Error::BadPathName;
  return openAt(AT_FDCWD, path.c_str(), flags, mode);
}

Result<std::string> readAll(int fd, size_t max_bytes) {
  std::string out;
  size_t chunk = 64 * 1024;
  for (;;) {
    // Never ask for more than one byte past the limit: that byte alone decides.
    size_t room = max_bytes + 1 - out.size();
    size_t want = room < chunk ? room : chunk;
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      int err = errno;
      out.resize(old);
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd, POLLIN)) continue;
      return errnoError(err);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) return out;
    if (out.size() > max_bytes) return Error::StreamTooLong;
  }
}

Result<std::string> readFile(const std::string& path, size_t max_bytes) {
  Fd fd = LM_TRY(openFile(path, O_RDONLY));
  return readAll(fd.get(), max_bytes);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd, POLLOUT)) continue;
      return errnoError(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace lm
