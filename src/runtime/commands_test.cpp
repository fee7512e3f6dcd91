/*
 * Tests commands::run by starting /bin/sh scripts inside a fresh temporary directory and checking
 * the inclusive output caps, the operation deadline, the desktop tool budget, how output and
 * endings are reported, how the environment is merged, which inputs are refused before anything
 * starts, and that no descriptor or signal-mask change is left behind. Scripts write marker files
 * and grandchild pids into that directory. The tests then read /proc to tell whether a run killed
 * the whole process group. An Operation publishes a control::Control as current, so it must be
 * alive around every run whose deadline, phase or tool budget matters.
 */
#include "runtime/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "runtime/control.h"
#include "support/env_guard.h"

namespace {

using lm::Error;

// Each test gets its own mkdtemp directory, removed in TearDown; path() names a file inside it and
// exists() checks it with access(F_OK).
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lm-commands.XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir_ copies the finished name.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

  std::string dir_;
};

// A running operation with `remaining_ms` left, published as current.
struct Operation {
  control::Control c;
  // The deadline is set relative to now, so a negative remaining_ms gives a deadline already
  // passed; the destructor clears the current pointer so no later run sees this object once it is
  // gone.
  Operation(int64_t remaining_ms, control::Phase phase = control::Phase::preparing) {
    control::Control::init(c);
    c.deadline_ms = lm_now_ms() + remaining_ms;
    c.phase.store(phase);
    control::setCurrent(&c);
  }
  ~Operation() { control::setCurrent(nullptr); }
};

// "sh" becomes $0, so the extra args start at $1: sh("touch \"$1\"", {f}) runs /bin/sh -c 'touch
// "$1"' sh f.
commands::Options sh(const std::string& script, std::vector<std::string> args = {}) {
  commands::Options o;
  o.argv = {"/bin/sh", "-c", script, "sh"};
  for (std::string& a : args) o.argv.push_back(std::move(a));
  return o;
}

// The pid a script wrote to a file.
pid_t readPid(const std::string& file) {
  // A missing or empty file gives -1, which the callers' ASSERT_GT or grandchild > 0 check
  // catches; std::stol stops at the newline that echo writes.
  auto text = lm::readFile(file, 64);
  if (!text.has_value() || text->empty()) return -1;
  return static_cast<pid_t>(std::stol(*text));
}

// False once the process is gone or a zombie: a killed orphan may wait a while
// for its new parent to reap it, but it no longer runs.
bool running(pid_t pid) {
  auto stat = lm::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.has_value()) return false;
  // The command name sits in parentheses and may itself hold ')', so the last one is used; the
  // state letter is two characters after it, past a space.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  char state = (*stat)[paren + 2];
  return state != 'Z' && state != 'X';
}

bool deadSoon(pid_t pid) {
  // Polls up to 200 times, 10 ms apart, so it gives the group about two seconds to die.
  for (int i = 0; i < 200; ++i) {
    if (!running(pid)) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Every case leaves a sleeping grandchild behind that holds none of the pipes:
// a passing run may leave it running, a refused one must kill it with its group.
TEST_F(Commands, OutputCapsAreInclusiveAndOverrunKillsTheGroup) {
  struct Case {
    const char* name;
    uint64_t out_bytes, err_bytes;
    std::optional<uint64_t> out_limit, err_limit;
    bool passes;
  };
  // The caps are inclusive: exactly at the cap passes and one byte more fails. A nullopt cap means
  // kUnlimitedStdout (16777216) or kUnlimitedStderr (65536), and a zero cap allows only silence.
  const Case cases[] = {
      {"stdout exactly at its cap", 1000, 0, 1000, 10, true},
      {"stdout one byte past its cap", 1001, 0, 1000, 10, false},
      {"stderr exactly at its cap", 0, 500, std::nullopt, 500, true},
      {"stderr one byte past its cap", 0, 501, std::nullopt, 500, false},
      {"zero caps and silence", 0, 0, 0, 0, true},
      {"zero cap and one byte", 1, 0, 0, 0, false},
      {"unlimited stdout at 16 MiB", 16777216, 0, std::nullopt, std::nullopt, true},
      {"unlimited stdout past 16 MiB", 16777217, 0, std::nullopt, std::nullopt, false},
      {"unlimited stderr at 64 KiB", 0, 65536, std::nullopt, std::nullopt, true},
      {"unlimited stderr past 64 KiB", 0, 65537, std::nullopt, std::nullopt, false},
  };
  const std::string pidfile = path("grandchild");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(pidfile.c_str());
    // The backgrounded sleep has every stream redirected, so it holds no pipe, and its pid goes to
    // $1; then $2 zero bytes go to stdout and $3 to stderr.
    commands::Options o = sh(
        "sleep 30 </dev/null >/dev/null 2>&1 & echo $! >\"$1\"\n"
        "head -c \"$2\" /dev/zero; head -c \"$3\" /dev/zero >&2; sleep 0.05",
        {pidfile, std::to_string(c.out_bytes), std::to_string(c.err_bytes)});
    o.stdout_limit = c.out_limit;
    o.stderr_limit = c.err_limit;

    auto r = commands::run(o);

    pid_t grandchild = readPid(pidfile);
    ASSERT_GT(grandchild, 0);
    if (c.passes) {
      ASSERT_TRUE(r.has_value()) << lm::errorName(r.error());
      EXPECT_EQ(r->stdout.size(), c.out_bytes);
      EXPECT_EQ(r->stderr.size(), c.err_bytes);
      EXPECT_TRUE(r->term.succeeded());
      EXPECT_TRUE(running(grandchild));
      // A passing run may leave the grandchild alive, so it is killed here and does not outlive
      // the test.
      kill(grandchild, SIGKILL);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::StreamTooLong);
      EXPECT_TRUE(deadSoon(grandchild));
    }
  }
}

TEST_F(Commands, DeadlineOfTheOperation) {
  struct Case {
    const char* name;
    int64_t remaining_ms;
    control::Phase phase;
    const char* script;  // $1 marks the start, $2 receives a grandchild's pid
    Error want;
    bool starts;
  };
  // Only the first two cases start the script. One times out after its complete output; the other
  // exits at once, but its background sleep keeps stdout open until the 300 ms run out. The rest
  // are refused before starting, including a cancelled phase that still has 10 s left.
  const Case cases[] = {
      {"complete output, then sleeps past the time-out", 300, control::Phase::preparing,
       "touch \"$1\"; echo done; sleep 10", Error::CommandTimedOut, true},
      {"exits while a background child keeps stdout open", 300, control::Phase::preparing,
       "touch \"$1\"; sleep 10 & echo $! >\"$2\"; exit 0", Error::CommandTimedOut, true},
      {"deadline already passed", -1, control::Phase::preparing, "touch \"$1\"",
       Error::OperationTimedOut, false},
      {"deadline passed after the commit began", 0, control::Phase::synchronizing,
       "touch \"$1\"", Error::OperationTimedOut, false},
      {"operation cancelled", 10000, control::Phase::cancelled, "touch \"$1\"", Error::Cancelled,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string started = path("started"), pidfile = path("grandchild");
    // Files left by the previous case would otherwise satisfy exists() and readPid().
    unlink(started.c_str());
    unlink(pidfile.c_str());
    Operation op(c.remaining_ms, c.phase);
    const int64_t begin = lm_now_ms();

    auto r = commands::run(sh(c.script, {started, pidfile}));

    const int64_t took = lm_now_ms() - begin;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(exists("started"), c.starts);
    if (c.starts) {
      // The time-out is the operation's remaining time, not the 5 s ceiling.
      EXPECT_GE(took, c.remaining_ms - 20);
      // The 20 ms below and 1500 ms above allow for timer slack and for killing and reaping the
      // group.
      EXPECT_LT(took, c.remaining_ms + 1500);
    }
    // Only the background-child case writes a pid, and that sleep must die with the group.
    pid_t grandchild = readPid(pidfile);
    if (grandchild > 0) {
      EXPECT_TRUE(deadSoon(grandchild));
    }
  }
}

TEST_F(Commands, DesktopToolsStopWhenTheirBudgetIsSpent) {
  Operation op(20000);
  // A 400 ms budget inside a 20 s operation, so the budget, not the deadline, ends the hung tool.
  op.c.tool_budget_ms = 400;
  const std::string started = path("started");
  auto tool = [&](const std::string& script) {
    commands::Options o = sh(script, {started});
    o.tool_budget = true;
    return o;
  };

  // A tool that hangs is stopped when the budget runs out, not after five seconds,
  // and the time it took is gone from the budget.
  int64_t begin = lm_now_ms();
  auto hung = commands::run(tool("touch \"$1\"; sleep 10"));
  int64_t took = lm_now_ms() - begin;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error(), Error::CommandTimedOut);
  EXPECT_GE(took, 380);
  EXPECT_LT(took, 1900);
  EXPECT_TRUE(exists("started"));
  // chargeTool took the roughly 400 ms the run lasted, leaving at most 20 ms.
  EXPECT_LE(op.c.tool_budget_ms, 20);

  // Once spent, the next tool is not even started; other programs still run.
  unlink(started.c_str());
  begin = lm_now_ms();
  auto skipped = commands::run(tool("touch \"$1\""));
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error(), Error::CommandTimedOut);
  // The spent budget refuses the tool in well under 200 ms and creates no marker; without
  // tool_budget the same script still runs.
  EXPECT_LT(lm_now_ms() - begin, 200);
  EXPECT_FALSE(exists("started"));
  auto other = commands::run(sh("touch \"$1\"", {started}));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(exists("started"));

  // A tool that answers takes only its own time from the budget.
  op.c.tool_budget_ms = control::kToolBudgetMs;
  ASSERT_TRUE(commands::run(tool("exit 0")).has_value());
  EXPECT_GT(op.c.tool_budget_ms, control::kToolBudgetMs - 1000);
}

TEST_F(Commands, ReportsOutputAndHowTheProgramEnded) {
  using process::TermKind;
  struct Case {
    const char* script;
    std::string out, err;
    TermKind kind;
    uint32_t code;
  };
  // NUL bytes in output survive, and exit codes are reported rather than judged. run maps any
  // negative exit_code to kind signal with code 9, so TERM, HUP and KILL are all expected as 9.
  const Case cases[] = {
      {"printf 'x\\000y'; printf warn >&2", std::string("x\0y", 3), "warn", TermKind::exited, 0},
      {"echo partial; exit 3", "partial\n", "", TermKind::exited, 3},
      {"exit 255", "", "", TermKind::exited, 255},
      {"echo before; kill -TERM $$", "before\n", "", TermKind::signal, 9},
      {"kill -HUP $$", "", "", TermKind::signal, 9},
      {"kill -KILL $$", "", "", TermKind::signal, 9},
      // Standard input is at end-of-file at once: cat returns instead of
      // waiting for the time-out.
      {"cat; echo eof", "eof\n", "", TermKind::exited, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = commands::run(sh(c.script));
    ASSERT_TRUE(r.has_value()) << lm::errorName(r.error());
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr, c.err);
    EXPECT_EQ(r->term.kind, c.kind);
    EXPECT_EQ(r->term.code, c.code);
    // succeeded() holds only for an exit with status 0.
    EXPECT_EQ(r->term.succeeded(), c.kind == TermKind::exited && c.code == 0);
  }
}

TEST_F(Commands, AChildGetsItsOwnVariablesInPlaceOfTheInheritedOnes) {
  lmtest::EnvGuard env;
  env.set("LC_ALL", "xx_XX.ISO-8859-1");
  env.set("LC_ALL_NOT", "kept");
  env.set("LUMAREN_COMMANDS_PROBE", "inherited");
  commands::Options o;
  o.argv = {"/usr/bin/env"};
  // An inherited entry is replaced only when it matches the name plus '=', so "LC_ALL=" replaces
  // LC_ALL but keeps LC_ALL_NOT. In "LUMAREN_COMMANDS_NEW=a=b" the name ends at the first '='.
  o.environment = {"LC_ALL=C.UTF-8", "LUMAREN_COMMANDS_NEW=a=b"};
  auto r = commands::run(o);
  ASSERT_TRUE(r.has_value()) << lm::errorName(r.error());
  std::vector<std::string> seen;
  for (size_t pos = 0; pos < r->stdout.size();) {
    size_t nl = r->stdout.find('\n', pos);
    const std::string line = r->stdout.substr(pos, nl - pos);
    if (line.starts_with("LC_ALL") || line.starts_with("LUMAREN_COMMANDS_")) seen.push_back(line);
    pos = nl + 1;
  }
  // Sorted so the check does not depend on the order env prints in.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"LC_ALL=C.UTF-8", "LC_ALL_NOT=kept", "LUMAREN_COMMANDS_NEW=a=b",
                                            "LUMAREN_COMMANDS_PROBE=inherited"}));
  // Without entries of its own the child has exactly the caller's variables.
  o.environment.clear();
  auto plain = commands::run(o);
  ASSERT_TRUE(plain.has_value());
  // The leading "\n" lets a match on the very first line still look like "\nNAME=value\n".
  EXPECT_NE(("\n" + plain->stdout).find("\nLC_ALL=xx_XX.ISO-8859-1\n"), std::string::npos);

  // An entry without '=' is refused as InvalidArgument.
  o.environment = {"NO_EQUALS_SIGN"};
  auto refused = commands::run(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::InvalidArgument);
}

TEST_F(Commands, RefusesWhatItCannotStart) {
  const std::string plain = path("not-executable");
  // Created with mode 0644, so the file exists but has no execute bit.
  ASSERT_TRUE(lm::openFile(plain, O_WRONLY | O_CREAT, 0644).has_value());
  const std::string marker = path("started");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Error want;
  };
  // A std::string built with an explicit length keeps its NUL, as in "/bin/sh\0" of length 8; each
  // case must be refused without the marker being touched.
  const Case cases[] = {
      {"program not on PATH", {"lumaren-no-such-program-here"}, Error::CommandFailed},
      {"file without execute permission", {plain}, Error::CommandFailed},
      {"NUL byte in an argument",
       {"/bin/sh", "-c", "touch \"$1\"", "sh", marker + std::string("\0x", 2)},
       Error::InvalidArgument},
      {"NUL byte in the program name", {std::string("/bin/sh\0", 8), "-c", "touch " + marker},
       Error::InvalidArgument},
      {"empty argv", {}, Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::Options o;
    o.argv = c.argv;
    auto r = commands::run(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(exists("started"));
  }
}

// Counts the entries of /proc/self/fd other than "." and ".."; the descriptor opendir holds is
// counted in every call alike.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Whatever the outcome, a run leaves no descriptor open and the caller's
// signal mask as it was.
TEST_F(Commands, EveryOutcomeLeavesNoTrace) {
  sigset_t original, mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &original);
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  // SIGUSR1 is blocked first so the check can tell a restored mask from one reset to empty.
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  const size_t before = openDescriptors();

  commands::Options overflow = sh("head -c 100000 /dev/zero");
  overflow.stdout_limit = 10;
  // The cases cover success, a nonzero exit, death by signal, overflow and an unstartable program;
  // the last is aggregate-initialised as argv, stdout_limit and stderr_limit.
  commands::Options cases[] = {sh("echo ok"), sh("exit 1"), sh("kill -TERM $$"), overflow,
                               commands::Options{{"lumaren-no-such-program-here"}, {}, {}}};
  for (const commands::Options& o : cases) (void)commands::run(o);
  {
    // The inner scope ends the Operation before the descriptor and mask checks, and its 100 ms
    // deadline forces a time-out.
    Operation op(100);
    EXPECT_EQ(commands::run(sh("sleep 5")).error(), Error::CommandTimedOut);
  }

  EXPECT_EQ(openDescriptors(), before);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, &original, &after);
  // Signals 1 to 64 are checked one by one between the mask read back and the one set before the
  // runs.
  for (int s = 1; s < 65; ++s) EXPECT_EQ(sigismember(&after, s), sigismember(&mask, s)) << s;
}

}  // namespace
