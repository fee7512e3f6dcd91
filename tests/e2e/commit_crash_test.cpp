// Crash safety of the journaled commit, shown by crashing for real: commit_probe runs a
// commit (or a recovery) under strace, which kills it or fails one system call at a
// chosen point; the next recovery must then leave every file wholly old or wholly new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/config_transaction.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

namespace ct = ConfigTransaction;

const char kProbe[] = LUMAREN_BIN_commit_probe;
const char kStrace[] = "/usr/bin/strace";
const std::string kOp = "1700000000-crashprobe-0123456789";

// The system calls that change what is on disk. Whichever of them the probe uses is
// counted and every one of its invocations becomes a crash point.
const std::vector<std::string> kChanging = {"write",  "pwrite64", "fsync",  "fdatasync", "rename",
                                            "renameat", "renameat2", "unlink", "unlinkat",  "mkdir",
                                            "mkdirat"};

struct Proc {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

std::string slurp(const std::string& path) {
  if (!lmtest::exists(path)) return "";
  return lmtest::readFile(path);
}

// posix_spawn is safe from several threads at once (fork with allocation is not).
Proc spawnWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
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
  Proc p;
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

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One case directory: configuration files under cfg/, the state under state/.
struct Files {
  std::string dir;
  std::string wm() const { return dir + "/cfg/wm.toml"; }
  std::string layout() const { return dir + "/cfg/layout.toml"; }
  std::string rules() const { return dir + "/cfg/new/rules.toml"; }
  std::string root() const { return dir + "/state/lumaren/config-writer"; }
  std::string journal() const { return root() + "/active.json"; }
  std::string receipt() const { return root() + "/receipts/" + kOp + ".decision"; }
  std::string plan() const { return dir + "/plan.json"; }
  std::vector<std::string> env() const {
    // The leak checker stops the process with ptrace, which strace already holds.
    return {"XDG_STATE_HOME=" + dir + "/state", "HOME=" + dir + "/home", "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
};

// Three files: one with CRLF line ends, one changed (with a byte that is not UTF-8,
// so the journal carries it as a byte array), one new in a directory that is missing.
const std::string kWmOld = "[general]\r\nborder = 2\r\n# keep\r\n";
const std::string kWmNew = "[general]\r\nborder = 4\r\n# keep\r\n";
const std::string kLayoutOld = "gaps = 8\nname = \"caf\xe9\"\n";
const std::string kLayoutNew = "gaps = 12\nname = \"caf\xe9\"\n";
const std::string kRulesNew = "[[rule]]\napp_id = \"term\"\nfloating = true\n";

ct::Journal planOf(const Files& f, ct::Phase phase) {
  ct::Journal j;
  j.transaction_id = std::string(64, 'a');
  j.operation_id = kOp;
  j.candidate_digest = std::string(64, 'b');
  j.before_generation = "0000111122223333";
  j.after_generation = "4444555566667777";
  j.phase = phase;
  auto add = [&](std::string path, std::optional<std::string> before, std::string after, uint32_t mode) {
    ct::Entry e;
    e.path = std::move(path);
    e.before = std::move(before);
    if (e.before) e.before_digest = ct::digest(*e.before);
    e.after = std::move(after);
    e.after_digest = ct::digest(e.after);
    e.mode = mode;
    j.entries.push_back(std::move(e));
  };
  add(f.wm(), kWmOld, kWmNew, 0644);
  add(f.layout(), kLayoutOld, kLayoutNew, 0640);
  add(f.rules(), std::nullopt, kRulesNew, 0600);
  return j;
}

enum class Start {
  before_commit,     // old files, no journal: the probe commits
  prepared_partial,  // a commit died after writing two files: the probe recovers
  committed,         // a commit died before its receipt: the probe recovers
};

void setUp(const Files& f, Start start) {
  lmtest::makeDirs(f.dir + "/cfg");
  lmtest::makeDirs(f.dir + "/home");
  lmtest::makeDirs(f.dir + "/state");
  lmtest::writeFile(f.wm(), kWmOld, 0644);
  lmtest::writeFile(f.layout(), kLayoutOld, 0640);
  chmod(f.wm().c_str(), 0644);
  chmod(f.layout().c_str(), 0640);
  if (start == Start::before_commit) {
    lmtest::writeFile(f.plan(), ct::encodeJournal(planOf(f, ct::Phase::prepared)), 0600);
    return;
  }
  ct::Phase phase = start == Start::committed ? ct::Phase::committed : ct::Phase::prepared;
  lmtest::makeDirs(f.root());
  lmtest::writeFile(f.journal(), ct::encodeJournal(planOf(f, phase)), 0600);
  lmtest::makeDirs(f.dir + "/cfg/new");
  lmtest::writeFile(f.wm(), kWmNew, 0644);
  lmtest::writeFile(f.rules(), kRulesNew, 0600);
  chmod(f.rules().c_str(), 0600);
  if (start == Start::committed) lmtest::writeFile(f.layout(), kLayoutNew, 0640);
}

std::vector<std::string> probeArgs(const Files& f, Start start) {
  if (start == Start::before_commit) return {kProbe, "commit", f.plan()};
  return {kProbe, "recover"};
}

std::string saveOf(const std::string& receipt) {
  auto at = receipt.find("\"save\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return receipt.substr(at, receipt.find('"', at) - at);
}

// What every crash must leave once the next recovery has run; "" when it holds.
std::string checkSettled(const Files& f, const std::string& recovered, std::optional<bool> durable,
                         bool no_leftovers) {
  std::string why;
  auto fail = [&](const std::string& s) { why += s + "; "; };
  auto wm = slurp(f.wm()), layout = slurp(f.layout());
  bool rules = lmtest::exists(f.rules());
  bool all_old = wm == kWmOld && layout == kLayoutOld && !rules;
  bool all_new = wm == kWmNew && layout == kLayoutNew && rules && slurp(f.rules()) == kRulesNew;
  if (!all_old && !all_new) fail("files are neither all old nor all new");
  if (modeOf(f.wm()) != 0644 || modeOf(f.layout()) != 0640) fail("a file lost its permissions");
  if (rules && modeOf(f.rules()) != 0600) fail("new file mode");
  if (lmtest::exists(f.journal())) fail("journal left behind");
  std::string receipt = slurp(f.receipt());
  std::string save = saveOf(receipt);
  if (recovered == "rolled_back") {
    if (!all_old || save != "failed") fail("rolled back, but files or receipt disagree");
  } else if (recovered == "committed") {
    if (!all_new || save != "saved") fail("committed, but files or receipt disagree");
  } else if (recovered == "none") {
    if (all_new && save != "saved") fail("new files without a saved receipt");
    if (all_old && !receipt.empty() && save != "failed") fail("old files with a receipt that is not failed");
  } else {
    fail("recovery answered " + recovered);
  }
  if (durable && *durable != all_new) fail("the commit's durable flag disagrees with the outcome");
  if (no_leftovers) {
    for (const std::string& dir : {f.dir + "/cfg", f.dir + "/cfg/new", f.root(), f.root() + "/receipts"}) {
      for (const std::string& name : listDir(dir)) {
        if (name.find(".tmp") != std::string::npos) fail("temporary file " + dir + "/" + name + " left");
      }
    }
  }
  return why;
}

struct Point {
  Start start;
  std::string syscall;
  int n;
  std::string action;  // "signal=KILL", "error=EIO", "error=ENOSPC"
};

struct Outcome {
  std::string failure;  // empty when the point passed
};

std::string runPoint(const Point& p, const std::string& dir) {
  Files f{dir};
  setUp(f, p.start);
  std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", dir + "/inject.trace",
                                   "-e", "inject=" + p.syscall + ":" + p.action + ":when=" + std::to_string(p.n)};
  for (auto& a : probeArgs(f, p.start)) argv.push_back(a);
  Proc crashed = spawnWait(argv, f.env(), dir + "/crash.out");
  bool kill = p.action == "signal=KILL";
  if (kill && crashed.status != 128 + 9) {
    return "the probe was not killed (status " + std::to_string(crashed.status) + ", output " + crashed.out + ")";
  }
  if (!kill && slurp(dir + "/inject.trace").find("(INJECTED)") == std::string::npos) {
    return "no error was injected";
  }
  std::optional<bool> durable;
  if (!kill && p.start == Start::before_commit) {
    if (crashed.out.find("durable=1") != std::string::npos) durable = true;
    if (crashed.out.find("durable=0") != std::string::npos) durable = false;
    // Only a failed write of the report itself leaves no report.
    if (!durable && !(crashed.out.empty() && p.syscall == "write")) return "commit output " + crashed.out;
  }
  Proc recovered = spawnWait({kProbe, "recover"}, f.env(), dir + "/recover.out");
  std::string answer = recovered.out.substr(0, recovered.out.find('\n'));
  if (recovered.status != 0) return "the recovery after the crash failed: " + recovered.out;
  std::string why = checkSettled(f, answer, durable, !kill);
  if (p.start != Start::before_commit) {
    // A recovery that was interrupted must still reach the journal's own outcome.
    bool want_new = p.start == Start::committed;
    if (want_new != (slurp(f.wm()) == kWmNew)) why += "the recovery changed the journal's outcome; ";
  }
  return why;
}

// How often the probe calls each changing system call when nothing interferes.
std::map<std::string, int> countCalls(const std::string& dir, Start start) {
  Files f{dir};
  setUp(f, start);
  std::string trace = dir + "/count.trace";
  std::string names;
  for (const auto& s : kChanging) names += (names.empty() ? "" : ",") + s;
  std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", trace, "-e", "trace=" + names};
  for (auto& a : probeArgs(f, start)) argv.push_back(a);
  Proc p = spawnWait(argv, f.env(), dir + "/count.out");
  std::map<std::string, int> counts;
  if (p.status != 0) return counts;
  std::string text = slurp(trace);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t i = line.find_first_not_of("0123456789 ");
    size_t paren = line.find('(', i);
    if (i == std::string::npos || paren == std::string::npos) continue;
    counts[line.substr(i, paren - i)]++;
  }
  return counts;
}

bool straceWorks(std::string& why) {
  if (access(kStrace, X_OK) != 0) {
    why = "strace is not installed";
    return false;
  }
  lmtest::TempDir t;
  Proc p = spawnWait({kStrace, "-f", "-qq", "-o", "/dev/null", "/bin/true"}, {"PATH=/usr/bin:/bin"}, t / "out");
  if (p.status != 0) {
    why = "ptrace is not permitted here: " + slurp(t / "out.err");
    return false;
  }
  return true;
}

// Runs every point on a few threads, each point in a directory of its own.
std::vector<std::string> runAll(const std::vector<Point>& points, const std::string& base) {
  std::vector<std::string> failures(points.size());
  std::atomic<size_t> next{0};
  unsigned workers = std::max(2u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        failures[i] = runPoint(points[i], base + "/p" + std::to_string(i));
      }
    });
  }
  for (auto& t : pool) t.join();
  return failures;
}

const char* startName(Start s) {
  switch (s) {
    case Start::before_commit: return "commit";
    case Start::prepared_partial: return "rollback recovery";
    case Start::committed: return "roll-forward recovery";
  }
  return "";
}

TEST(CommitCrash, EveryCrashPointAndEveryFailedCallSettlesWhole) {
  std::string why;
  if (!straceWorks(why)) GTEST_SKIP() << why;
  lmtest::TempDir tmp;

  std::vector<Point> points;
  for (Start start : {Start::before_commit, Start::prepared_partial, Start::committed}) {
    auto counts = countCalls(tmp / ("count" + std::to_string(static_cast<int>(start))), start);
    ASSERT_FALSE(counts.empty()) << "the uninjected " << startName(start) << " failed";
    // Each run writes, syncs, renames, removes and creates a directory (the receipts').
    for (const char* kind : {"write", "fsync", "rename", "unlink", "mkdir"}) {
      int seen = 0;
      for (const auto& [name, count] : counts) seen += name.rfind(kind, 0) == 0 ? count : 0;
      EXPECT_GT(seen, 0) << startName(start) << " never calls " << kind;
    }
    std::string summary;
    for (const auto& [name, count] : counts) {
      summary += " " + name + "=" + std::to_string(count);
      for (int n = 1; n <= count; ++n) {
        points.push_back({start, name, n, "signal=KILL"});
        points.push_back({start, name, n, "error=EIO"});
        points.push_back({start, name, n, "error=ENOSPC"});
      }
    }
    std::printf("[ crash    ] %s:%s\n", startName(start), summary.c_str());
  }
  auto failures = runAll(points, tmp.path);
  size_t kills = 0, errors = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    (p.action == "signal=KILL" ? kills : errors)++;
    EXPECT_EQ(failures[i], "") << startName(p.start) << ": " << p.syscall << " #" << p.n << " " << p.action;
  }
  std::printf("[ crash    ] %zu crash points and %zu failed calls tried, none skipped\n", kills, errors);
}

// ---- Order of the durable steps ----

struct Event {
  std::string name;
  std::string path;    // the last quoted path argument (mkdir, rename target, unlink)
  std::string fdpath;  // for fsync: the file the descriptor names
  std::string line;
};

std::vector<Event> traceEvents(const std::string& text) {
  std::vector<Event> events;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t i = line.find_first_not_of("0123456789 ");
    size_t paren = line.find('(', i);
    if (i == std::string::npos || paren == std::string::npos) continue;
    Event e;
    e.name = line.substr(i, paren - i);
    e.line = line;
    // Quoted arguments; the last one is the path acted upon.
    for (size_t q = line.find('"', paren); q != std::string::npos; q = line.find('"', q + 1)) {
      size_t close = line.find('"', q + 1);
      if (close == std::string::npos) break;
      e.path = line.substr(q + 1, close - q - 1);
      q = close;
    }
    size_t lt = line.find('<', paren), gt = line.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos) e.fdpath = line.substr(lt + 1, gt - lt - 1);
    events.push_back(std::move(e));
  }
  return events;
}

std::string dirOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

TEST(CommitCrash, EveryNewNameIsSyncedInItsDirectory) {
  std::string why;
  if (!straceWorks(why)) GTEST_SKIP() << why;
  lmtest::TempDir tmp;
  // Resolved, because strace names descriptors by their real paths.
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path.c_str(), real), nullptr);
  Files f{real};
  setUp(f, Start::before_commit);
  std::string trace = f.dir + "/order.trace";
  Proc p = spawnWait({kStrace, "-f", "-qq", "-y", "-o", trace, "-e",
                      "trace=mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync", kProbe,
                      "commit", f.plan()},
                     f.env(), f.dir + "/order.out");
  ASSERT_EQ(p.status, 0) << p.out;
  ASSERT_EQ(p.out, "ok durable=1\n");
  auto events = traceEvents(slurp(trace));

  std::vector<std::string> created, replaced, removed;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    const Event* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
    const Event* prev = i > 0 ? &events[i - 1] : nullptr;
    bool next_syncs_dir = next && next->name == "fsync" && next->fdpath == dirOf(e.path);
    if (e.name == "mkdir" || e.name == "mkdirat") {
      created.push_back(e.path);
      EXPECT_NE(e.line.find("0700"), std::string::npos) << e.line;
      EXPECT_TRUE(next_syncs_dir) << "no sync of the parent after " << e.line;
    } else if (e.name.rfind("rename", 0) == 0) {
      replaced.push_back(e.path);
      EXPECT_TRUE(prev && prev->name == "fsync" && dirOf(prev->fdpath) == dirOf(e.path) &&
                  prev->fdpath.find(".tmp") != std::string::npos)
          << "the temporary file was not synced before " << e.line;
      EXPECT_TRUE(next_syncs_dir) << "no directory sync after " << e.line;
    } else if (e.name == "unlink" || e.name == "unlinkat") {
      removed.push_back(e.path);
      EXPECT_TRUE(next_syncs_dir) << "no directory sync after " << e.line;
    }
  }
  EXPECT_EQ(created, (std::vector<std::string>{f.dir + "/state/lumaren", f.root(), f.dir + "/cfg/new",
                                                f.root() + "/receipts"}));
  EXPECT_EQ(replaced,
            (std::vector<std::string>{f.journal(), f.wm(), f.layout(), f.rules(), f.journal(), f.receipt()}));
  EXPECT_EQ(removed, std::vector<std::string>{f.journal()});
}

}  // namespace
