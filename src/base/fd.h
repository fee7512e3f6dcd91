#pragma once
// Descriptors and whole-file reads. Every descriptor this program opens is
// close-on-exec, so no outside program it starts can inherit one (a lock held
// by a forgotten child would block every later writer).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lm {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` (relative to `dirfd`, AT_FDCWD for the working directory) with
// O_CLOEXEC added to `flags`. Errors are the errno table's names.
Result<Fd> openAt(int dirfd, const char* path, int flags, unsigned mode = 0);
Result<Fd> openFile(const std::string& path, int flags, unsigned mode = 0);

// Reads `fd` to its end. At most `max_bytes` are accepted: reading stops as soon
// as one byte more has arrived and the result is StreamTooLong, so a hostile or
// endless input never costs more than the limit.
Result<std::string> readAll(int fd, size_t max_bytes);

// Reads a whole file with the same limit; a missing file is FileNotFound.
Result<std::string> readFile(const std::string& path, size_t max_bytes);

// Writes all of `data`, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);

}  // namespace lm
