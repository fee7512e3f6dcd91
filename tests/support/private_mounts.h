#pragma once
// Cases about the system defaults under /etc/xdg run in a forked child with mounts of
// its own, so the real /etc is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "support/sandbox.h"

namespace lmtest {

// Makes this process's mounts private (through a new user namespace where plain
// CAP_SYS_ADMIN is missing) and, unless `etc_xdg` is empty, shows that directory
// (created here) at /etc/xdg. False where the machine allows neither. It changes the
// whole process, so only a forked child calls it.
inline bool enterPrivateMounts(const std::string& etc_xdg) {
  auto put = [](const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  };
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
    if (!put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) return false;
  if (etc_xdg.empty()) return true;
  struct stat st;
  if (::stat("/etc/xdg", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  makeDirs(etc_xdg);
  return ::mount(etc_xdg.c_str(), "/etc/xdg", nullptr, MS_BIND, nullptr) == 0;
}

// Runs `body` in a forked child that entered private mounts. Failures inside are
// printed by the child and fail the test through its exit status; where no private
// mount namespace is allowed the test is skipped. Call it last in a test.
inline void inPrivateMounts(const std::string& etc_xdg, const std::function<void()>& body) {
  constexpr int kNotAllowed = 77;
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never returns into the test framework, whatever happens.
    int code = 1;
    try {
      if (!enterPrivateMounts(etc_xdg)) ::_exit(kNotAllowed);
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNotAllowed) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures printed above";
}

}  // namespace lmtest
