/*
 * Runs built programs in isolation: TempDir makes and later deletes a /tmp directory, run forks
 * and execs a program with a given environment while feeding stdin and draining stdout and stderr
 * through poll, and Sandbox lays out HOME and the XDG directories inside a TempDir and builds the
 * environment lumaren-config starts with. The file helpers throw std::runtime_error on failure,
 * except listDir.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lmtest {

TempDir::TempDir() {
  // mkdtemp fills in the six X characters in place, so the template must be a writable buffer, not
  // a string literal.
  char tmpl[] = "/tmp/lm.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  pid_t pid = fork();
  if (pid == 0) {
    // Tests may leave read-only directories behind; make them removable first.
    execl("/bin/sh", "sh", "-c", "chmod -R u+rwx \"$0\" 2>/dev/null; rm -rf \"$0\"", path.c_str(), (char*)nullptr);
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string_view input,
              const std::string& cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The child may not allocate: a thread of this process (a fake compositor) can hold
  // the allocator's lock at the fork, and the child would wait for it forever.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit code 126 tells a failed chdir apart from a failed execve (127) in the returned status.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t sent = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Nonblocking writes let a large input go in pieces while stdout and stderr are drained, so a
  // child that fills its output pipe before reading all its input cannot leave both sides blocked.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in[1] >= 0) { io = n; fds[n++] = {in[1], POLLOUT, 0}; }
    if (out_open) { oo = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { eo = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // Closing stdin after the last byte gives the child end of file; a write error closes it as
      // well.
      if (w < 0 || sent == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (oo >= 0 && fds[oo].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      // A read of 0 (end of file) or an error stops polling that stream; the loop ends once both
      // output streams are closed.
      if (k > 0) r.out.append(buf, static_cast<size_t>(k)); else out_open = false;
    }
    if (eo >= 0 && fds[eo].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, static_cast<size_t>(k)); else err_open = false;
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  // Example: a child killed by SIGKILL is reported as 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Sandbox::Sandbox() {
  home = root / "home";
  config_home = root / "config";
  state_home = root / "state";
  data_home = root / "data";
  makeDirs(home);
  // Creating config/lumaren also creates config_home itself, since makeDirs walks every prefix.
  makeDirs(configDir());
  makeDirs(state_home);
  makeDirs(data_home);
}

std::vector<std::string> Sandbox::env() const {
  std::vector<std::string> e = {
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + config_home,
      "XDG_STATE_HOME=" + state_home,
      "XDG_DATA_HOME=" + data_home,
      "XDG_DATA_DIRS=" + data_home,
      "XDG_CACHE_HOME=" + root.path + "/cache",
      "PATH=" + path,
  };
  // Each of the six overrides names root/config/lumaren/<name>.toml, e.g.
  // LUMAREN_LAYOUT=.../layout.toml, whether or not that file exists.
  if (overrides) {
    for (auto [var, name] : {std::pair{"LUMAREN_CONFIG", "wm"}, {"LUMAREN_LAYOUT", "layout"},
                             {"LUMAREN_INPUT", "input"}, {"LUMAREN_OUTPUTS", "outputs"},
                             {"LUMAREN_RULES", "rules"}, {"LUMAREN_APPEARANCE", "appearance"}}) {
      e.push_back(std::string(var) + "=" + file(name));
    }
  }
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

RunResult Sandbox::config(const std::vector<std::string>& args, std::string_view input) const {
  std::vector<std::string> argv = {LUMAREN_CONFIG_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env(), input, root.path);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = write(fd, content.data() + off, content.size() - off);
    // A write of 0 also counts as failure, so the loop cannot spin forever.
    if (w <= 0) {
      close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<size_t>(w);
  }
  close(fd);
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  std::string s;
  char buf[65536];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(k));
  close(fd);
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void makeDirs(const std::string& path) {
  // Each prefix ending before a slash, and then the whole path, is created in turn: for /tmp/a/b
  // that is /tmp, /tmp/a, /tmp/a/b. Starting at 1 skips the empty prefix of an absolute path;
  // EEXIST is accepted.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + part);
    }
  }
}

}  // namespace lmtest
