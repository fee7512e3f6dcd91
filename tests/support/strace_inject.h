#pragma once
// Crashing a program for real: strace kills it, or fails one system call, at a chosen
// invocation, and the test then looks at what was left on disk. The sweeps start many
// programs from several threads at once.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lmtest {

struct Spawned {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
};

// Runs argv[0] (a path) with exactly `env`, standard input from /dev/null, standard
// output to the file `out` (returned too) and standard error to `out` + ".err".
// posix_spawn, so several threads may start programs at once (fork with allocation
// may not).
Spawned spawnToFile(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& out);

// Calls run(i) for every i below count, spread over a few threads.
void onThreads(size_t count, const std::function<void(size_t)>& run);

namespace strace {

inline constexpr char kPath[] = "/usr/bin/strace";
// The system calls that change what is on disk: each invocation is a crash point.
inline constexpr char kChangingCalls[] =
    "write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat";

// False, with the reason, where strace is missing or may not trace here.
bool usable(std::string& why);

// strace following children, quiet, with `options`, running `program`.
std::vector<std::string> command(const std::vector<std::string>& options, const std::vector<std::string>& program);

// One call of the traced program's own process: its children count their calls apart,
// and so does strace's "when=N".
struct Call {
  std::string name;
  int n = 0;           // the how-manieth call of this name
  std::string path;    // the last quoted argument: what was renamed to, removed, created
  std::string fdpath;  // with -y: the file the first descriptor argument names
  std::string line;
};

// The calls of the first process of a trace written with -f -o, execve left out.
std::vector<Call> mainCalls(const std::string& trace);

struct Count {
  Spawned run;
  std::vector<Call> calls;  // the changing calls of the program's own process
};
// Runs `program` once undisturbed, its changing calls traced to `out` + ".trace".
Count countCalls(const std::vector<std::string>& program, const std::vector<std::string>& env,
                 const std::string& out);

// Runs `program` with `action` ("signal=KILL", "error=EIO", "error=ENOSPC") injected at
// the call `at`, the trace written to `trace` ("/dev/null" when nobody reads it).
Spawned injectAt(const std::vector<std::string>& program, const std::vector<std::string>& env, const Call& at,
                 std::string_view action, const std::string& out, const std::string& trace = "/dev/null");

// "" when the run was killed by SIGKILL; otherwise what became of it.
std::string notKilled(const Spawned& run);

}  // namespace strace
}  // namespace lmtest
