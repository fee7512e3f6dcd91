/*
 * Supports crash-point tests: countCalls runs a program once under strace to list its
 * disk-changing calls, and injectAt reruns it with a kill or an error injected at one of them.
 * mainCalls numbers the calls per name, as strace's when=N counts them, and onThreads spreads the
 * many resulting spawnToFile runs over a small pool.
 */
#include "support/strace_inject.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "support/sandbox.h"

namespace lmtest {

namespace {

// Empty for a missing file, so a program that died before writing anything still yields a result.
std::string slurp(const std::string& path) { return exists(path) ? readFile(path) : ""; }

}  // namespace

Spawned spawnToFile(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& out) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Spawned p;
  pid_t pid;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  p.out = slurp(out);
  return p;
}

void onThreads(size_t count, const std::function<void(size_t)>& run) {
  std::atomic<size_t> next{0};
  // Between two and six workers; hardware_concurrency may report 0, which the max lifts to 2.
  unsigned workers = std::max(2u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // Each worker takes the next unclaimed index from the shared atomic counter until it reaches
      // count, so every index runs exactly once.
      for (size_t i = next++; i < count; i = next++) run(i);
    });
  }
  for (auto& t : pool) t.join();
}

namespace strace {

bool usable(std::string& why) {
  if (access(kPath, X_OK) != 0) {
    why = "strace is not installed";
    return false;
  }
  TempDir t;
  // Tracing /bin/true shows whether ptrace is permitted; otherwise strace's own message, written
  // to out.err, is the reason.
  Spawned p = spawnToFile({kPath, "-f", "-qq", "-o", "/dev/null", "/bin/true"}, {"PATH=/usr/bin:/bin"}, t / "out");
  if (p.status != 0) {
    why = "ptrace is not permitted here: " + slurp(t / "out.err");
    return false;
  }
  return true;
}

std::vector<std::string> command(const std::vector<std::string>& options, const std::vector<std::string>& program) {
  std::vector<std::string> argv = {kPath, "-f", "-qq"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::vector<Call> mainCalls(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::string main_pid;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string pid = line.substr(0, sp);
    // The pid on the first line is taken as the program's own process; lines from its children are
    // skipped.
    if (main_pid.empty()) main_pid = pid;
    if (pid != main_pid) continue;
    size_t i = line.find_first_not_of(' ', sp);
    size_t paren = line.find('(', i);
    if (i == std::string::npos || paren == std::string::npos) continue;
    std::string name = line.substr(i, paren - i);
    // Only names of lowercase letters, digits and underscores count, which drops lines such as
    // exit notices and resumed calls.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    if (name == "execve") continue;
    Call c;
    c.name = name;
    // n counts calls of this name in this process from 1: the third write gets n = 3, matching
    // when=3 in injectAt.
    c.n = ++seen[name];
    // Each quoted string replaces the previous one, so path ends as the last: for rename("a.tmp",
    // "a") it is "a".
    for (size_t q = line.find('"', paren); q != std::string::npos; q = line.find('"', q + 1)) {
      size_t close = line.find('"', q + 1);
      if (close == std::string::npos) break;
      c.path = line.substr(q + 1, close - q - 1);
      q = close;
    }
    size_t lt = line.find('<', paren), gt = line.find('>', lt);
    // With -y strace prints the file behind a descriptor in angle brackets, as in
    // write(3</dir/file>, ...); the first such pair after the parenthesis is kept.
    if (lt != std::string::npos && gt != std::string::npos) c.fdpath = line.substr(lt + 1, gt - lt - 1);
    c.line = std::move(line);
    calls.push_back(std::move(c));
  }
  return calls;
}

Count countCalls(const std::vector<std::string>& program, const std::vector<std::string>& env,
                 const std::string& out) {
  const std::string trace = out + ".trace";
  Count count;
  count.run = spawnToFile(command({"-y", "-o", trace, "-e", std::string("trace=") + kChangingCalls}, program), env, out);
  count.calls = mainCalls(slurp(trace));
  return count;
}

Spawned injectAt(const std::vector<std::string>& program, const std::vector<std::string>& env, const Call& at,
                 std::string_view action, const std::string& out, const std::string& trace) {
  // For a Call named write with n = 3 and action error=EIO this gives
  // inject=write:error=EIO:when=3, acting on the third write only.
  std::string inject = "inject=" + at.name + ":" + std::string(action) + ":when=" + std::to_string(at.n);
  return spawnToFile(command({"-o", trace, "-e", inject}, program), env, out);
}

std::string notKilled(const Spawned& run) {
  if (run.status == 128 + 9) return "";
  return "not killed (status " + std::to_string(run.status) + ", output " + run.out + ")";
}

}  // namespace strace
}  // namespace lmtest
