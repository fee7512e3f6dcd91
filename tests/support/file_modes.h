#pragma once
// Permission bits in tests of the writers: the umask set for a scope, and a file's bits.
#include <sys/stat.h>

#include <string>

namespace lmtest {

struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
};

// The file's permission bits; 07777777 when it cannot be looked at.
inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777777;
  return st.st_mode & 07777;
}

}  // namespace lmtest
