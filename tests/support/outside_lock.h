#pragma once
// Another process holding the writer lock, as a second settings window would.
#include <sys/types.h>

#include <string>

namespace lmtest {

// Holds an exclusive flock on `path` through util-linux flock until released. Only
// flock itself holds the lock (-o keeps it from the command flock runs) and it runs in
// a process group of its own, so killing the group and reaping flock really frees the
// lock. The constructor returns once the lock is held, or flock gave up after ten
// seconds or could not start (then held() is false).
class OutsideLock {
 public:
  explicit OutsideLock(const std::string& path);
  ~OutsideLock() { release(); }
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;

  bool held() const { return held_; }
  void release();

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace lmtest
