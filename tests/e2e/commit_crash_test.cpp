// Crash safety of the journaled commit, shown by crashing for real: commit_probe runs a
// commit (or a recovery) under strace, which kills it or fails one system call at a
// chosen point; the next recovery must then leave every file wholly old or wholly new.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/config_transaction.h"
#include "support/sandbox.h"
#include "support/strace_inject.h"

namespace {

namespace ct = ConfigTransaction;

using lmtest::Spawned;
using lmtest::strace::Call;

const char kProbe[] = LUMAREN_BIN_commit_probe;
const std::string kOp = "1700000000-crashprobe-0123456789";

std::string slurp(const std::string& path) {
  if (!lmtest::exists(path)) return "";
  return lmtest::readFile(path);
}

// The process strace stopped with SIGSTOP, as its trace names it once the signal
// landed; 0 when none did within ten seconds.
pid_t stoppedProcess(const std::string& trace) {
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string text = slurp(trace);
    const size_t at = text.find("--- stopped by SIGSTOP ---");
    if (at != std::string::npos) {
      const pid_t pid = std::atoi(text.c_str() + text.rfind('\n', at) + 1);
      if (pid != 0) return pid;
    }
    usleep(10000);
  }
  return 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One case directory: configuration files under cfg/, the state under state/. Linked,
// the files live in dots/ as a link farm keeps them and cfg/ holds links to them: wm
// by a relative link, layout by a chain of two, rules by a link to a file not made yet.
struct Files {
  std::string dir;
  bool linked = false;
  std::string wm() const { return dir + "/cfg/wm.toml"; }
  std::string layout() const { return dir + "/cfg/layout.toml"; }
  std::string rules() const { return dir + "/cfg/new/rules.toml"; }
  // Where each file's text lives.
  std::string wmFile() const { return linked ? dir + "/dots/wm.toml" : wm(); }
  std::string layoutFile() const { return linked ? dir + "/dots/store/layout.toml" : layout(); }
  std::string rulesFile() const { return linked ? dir + "/dots/rules.toml" : rules(); }
  // Every link and what it says.
  std::vector<std::pair<std::string, std::string>> links() const {
    if (!linked) return {};
    return {{wm(), "../dots/wm.toml"},
            {layout(), "../dots/current/layout.toml"},
            {dir + "/dots/current/layout.toml", "../store/layout.toml"},
            {rules(), "../../dots/rules.toml"}};
  }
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
  if (f.linked) {
    lmtest::makeDirs(f.dir + "/cfg/new");
    lmtest::makeDirs(f.dir + "/dots/current");
    lmtest::makeDirs(f.dir + "/dots/store");
    for (const auto& [at, says] : f.links()) ASSERT_EQ(symlink(says.c_str(), at.c_str()), 0) << at;
  }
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
  auto wm = slurp(f.wmFile()), layout = slurp(f.layoutFile());
  bool rules = lmtest::exists(f.rulesFile());
  bool all_old = wm == kWmOld && layout == kLayoutOld && !rules;
  bool all_new = wm == kWmNew && layout == kLayoutNew && rules && slurp(f.rulesFile()) == kRulesNew;
  if (!all_old && !all_new) fail("files are neither all old nor all new");
  if (modeOf(f.wmFile()) != 0644 || modeOf(f.layoutFile()) != 0640) fail("a file lost its permissions");
  if (rules && modeOf(f.rulesFile()) != 0600) fail("new file mode");
  for (const auto& [at, says] : f.links()) {
    char buf[4096];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf);
    if (n < 0 || std::string(buf, static_cast<size_t>(n)) != says) fail("the link " + at + " is not as it was");
  }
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
    for (const std::string& dir : {f.dir + "/cfg", f.dir + "/cfg/new", f.dir + "/dots", f.dir + "/dots/store",
                                   f.root(), f.root() + "/receipts"}) {
      for (const std::string& name : lmtest::listDir(dir)) {
        if (name.find(".tmp") != std::string::npos) fail("temporary file " + dir + "/" + name + " left");
      }
    }
  }
  return why;
}

struct Point {
  Start start;
  Call call;
  std::string action;  // "signal=KILL", "error=EIO", "error=ENOSPC"
  bool linked = false;
};

std::string runPoint(const Point& p, const std::string& dir) {
  Files f{dir, p.linked};
  setUp(f, p.start);
  const std::string trace = dir + "/inject.trace";
  Spawned crashed =
      lmtest::strace::injectAt(probeArgs(f, p.start), f.env(), p.call, p.action, dir + "/crash.out", trace);
  bool kill = p.action == "signal=KILL";
  if (std::string how = lmtest::strace::notKilled(crashed); kill && !how.empty()) return "the probe was " + how;
  if (!kill && slurp(trace).find("(INJECTED)") == std::string::npos) {
    return "no error was injected";
  }
  std::optional<bool> durable;
  if (!kill && p.start == Start::before_commit) {
    if (crashed.out.find("durable=1") != std::string::npos) durable = true;
    if (crashed.out.find("durable=0") != std::string::npos) durable = false;
    // Only a failed write of the report itself leaves no report.
    if (!durable && !(crashed.out.empty() && p.call.name == "write")) return "commit output " + crashed.out;
  }
  Spawned recovered = lmtest::spawnToFile({kProbe, "recover"}, f.env(), dir + "/recover.out");
  std::string answer = recovered.out.substr(0, recovered.out.find('\n'));
  if (recovered.status != 0) return "the recovery after the crash failed: " + recovered.out;
  std::string why = checkSettled(f, answer, durable, !kill);
  if (p.start != Start::before_commit) {
    // A recovery that was interrupted must still reach the journal's own outcome.
    bool want_new = p.start == Start::committed;
    if (want_new != (slurp(f.wmFile()) == kWmNew)) why += "the recovery changed the journal's outcome; ";
  }
  return why;
}

// How often the probe calls each changing system call when nothing interferes.
std::map<std::string, int> countCalls(const std::string& dir, Start start, bool linked) {
  Files f{dir, linked};
  setUp(f, start);
  auto count = lmtest::strace::countCalls(probeArgs(f, start), f.env(), dir + "/count.out");
  std::map<std::string, int> counts;
  if (count.run.status != 0) return counts;
  for (const Call& c : count.calls) counts[c.name] = c.n;
  return counts;
}

const char* startName(Start s) {
  switch (s) {
    case Start::before_commit: return "commit";
    case Start::prepared_partial: return "rollback recovery";
    case Start::committed: return "roll-forward recovery";
  }
  return "";
}

void everyCrashPointSettlesWhole(bool linked) {
  lmtest::TempDir tmp;

  std::vector<Point> points;
  for (Start start : {Start::before_commit, Start::prepared_partial, Start::committed}) {
    auto counts = countCalls(tmp / ("count" + std::to_string(static_cast<int>(start))), start, linked);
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
      Call call;
      call.name = name;
      for (call.n = 1; call.n <= count; ++call.n) {
        for (const char* action : {"signal=KILL", "error=EIO", "error=ENOSPC"}) {
          points.push_back({start, call, action, linked});
        }
      }
    }
    std::printf("[ crash    ] %s:%s\n", startName(start), summary.c_str());
  }
  std::vector<std::string> failures(points.size());
  lmtest::onThreads(points.size(),
                    [&](size_t i) { failures[i] = runPoint(points[i], tmp / ("p" + std::to_string(i))); });
  size_t kills = 0, errors = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    (p.action == "signal=KILL" ? kills : errors)++;
    EXPECT_EQ(failures[i], "") << startName(p.start) << ": " << p.call.name << " #" << p.call.n << " " << p.action;
  }
  std::printf("[ crash    ] %zu crash points and %zu failed calls tried, none skipped\n", kills, errors);
}

TEST(CommitCrash, EveryCrashPointAndEveryFailedCallSettlesWhole) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  everyCrashPointSettlesWhole(false);
}

// The same with the files kept as links: each link stays, and the files they lead to
// end wholly old or wholly new.
TEST(CommitCrash, EveryCrashPointAndEveryFailedCallSettlesWholeThroughLinks) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  everyCrashPointSettlesWhole(true);
}

// ---- Order of the durable steps ----

std::string dirOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

TEST(CommitCrash, EveryNewNameIsSyncedInItsDirectory) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  lmtest::TempDir tmp;
  // Resolved, because strace names descriptors by their real paths.
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path.c_str(), real), nullptr);
  struct Case {
    Start start;
    std::string out;
    std::vector<std::string> created, replaced, removed;
  };
  // The rollback puts back the changed file and removes the one the commit created.
  // Through links the files are replaced and removed in the folders the links lead
  // to, and those folders are synced; the links' own folder exists already.
  auto cases = [](const Files& f) {
    std::vector<std::string> created = {f.dir + "/state/lumaren", f.root(), f.dir + "/cfg/new", f.root() + "/receipts"};
    if (f.linked) created.erase(created.begin() + 2);
    return std::vector<Case>{
        {Start::before_commit, "ok durable=1\n", created,
         {f.journal(), f.wmFile(), f.layoutFile(), f.rulesFile(), f.journal(), f.receipt()},
         {f.journal()}},
        {Start::prepared_partial, "rolled_back\n",
         {f.root() + "/receipts"},
         {f.wmFile(), f.receipt()},
         {f.rulesFile(), f.journal()}},
    };
  };
  for (int n = 0; n < 4; ++n) {
    Files f{std::string(real) + "/c" + std::to_string(n), n >= 2};
    const Case c = cases(f)[n % 2];
    SCOPED_TRACE(std::string(startName(c.start)) + (f.linked ? " through links" : ""));
    setUp(f, c.start);
    std::string trace = f.dir + "/order.trace";
    Spawned p = lmtest::spawnToFile(
        lmtest::strace::command(
            {"-y", "-o", trace, "-e", "trace=mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync"},
            probeArgs(f, c.start)),
        f.env(), f.dir + "/order.out");
    ASSERT_EQ(p.status, 0) << p.out;
    ASSERT_EQ(p.out, c.out);
    auto events = lmtest::strace::mainCalls(slurp(trace));

    std::vector<std::string> created, replaced, removed;
    for (size_t i = 0; i < events.size(); ++i) {
      const Call& e = events[i];
      const Call* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
      const Call* prev = i > 0 ? &events[i - 1] : nullptr;
      // A file the user keeps is renamed or removed by its name in its directory's
      // descriptor, the one the call names first.
      const std::string path = e.path.empty() || e.path[0] == '/' ? e.path : e.fdpath + "/" + e.path;
      bool next_syncs_dir = next && next->name == "fsync" && next->fdpath == dirOf(path);
      if (e.name == "mkdir" || e.name == "mkdirat") {
        created.push_back(path);
        EXPECT_NE(e.line.find("0700"), std::string::npos) << e.line;
        EXPECT_TRUE(next_syncs_dir) << "no sync of the parent after " << e.line;
      } else if (e.name.rfind("rename", 0) == 0) {
        replaced.push_back(path);
        EXPECT_TRUE(prev && prev->name == "fsync" && dirOf(prev->fdpath) == dirOf(path) &&
                    prev->fdpath.find(".tmp") != std::string::npos)
            << "the temporary file was not synced before " << e.line;
        EXPECT_TRUE(next_syncs_dir) << "no directory sync after " << e.line;
      } else if (e.name == "unlink" || e.name == "unlinkat") {
        removed.push_back(path);
        EXPECT_TRUE(next_syncs_dir) << "no directory sync after " << e.line;
      }
    }
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(removed, c.removed);
  }
}

// ---- A writer that does not take the lock ----

// The probe is stopped by strace right after its prepared journal is in place; another
// program then rewrites the first file before the commit writes it.
TEST(CommitCrash, AnOutsideEditAfterTheJournalIsNeverOverwritten) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  lmtest::TempDir tmp;
  Files f{tmp.path};
  setUp(f, Start::before_commit);
  const std::string trace = f.dir + "/stop.trace";
  const std::string outside = "[general]\r\nborder = 9\r\n";
  Spawned run;
  std::thread runner([&] {
    run = lmtest::spawnToFile(
        lmtest::strace::command({"-o", trace, "-e", "trace=rename,renameat,renameat2", "-e",
                                 "inject=rename,renameat,renameat2:signal=STOP:when=1"},
                                probeArgs(f, Start::before_commit)),
        f.env(), f.dir + "/stop.out");
  });
  const pid_t stopped = stoppedProcess(trace);
  if (stopped > 0) {
    EXPECT_TRUE(lmtest::exists(f.journal()));
    lmtest::writeFile(f.wm(), outside, 0644);
    kill(stopped, SIGCONT);
  }
  runner.join();
  ASSERT_GT(stopped, 0) << slurp(trace);
  EXPECT_EQ(run.out, "error RecoveryConflict durable=0\n");
  EXPECT_EQ(slurp(f.wm()), outside);
  EXPECT_EQ(slurp(f.layout()), kLayoutOld);
  EXPECT_FALSE(lmtest::exists(f.rules()));
  // The recovery will not pick a side for the file either.
  Spawned recovered = lmtest::spawnToFile({kProbe, "recover"}, f.env(), f.dir + "/recover.out");
  EXPECT_EQ(recovered.out, "error RecoveryConflict\n");
  EXPECT_EQ(slurp(f.wm()), outside);
}

// The probe is stopped while a file's new text is being synced (as a slow disk holds
// it), after the file was last compared before the write; an editor saves the file
// then. The comparison right before the rename must keep the editor's text, in a
// commit and in a recovery alike.
TEST(CommitCrash, AnEditorSaveWhileAFileIsBeingWrittenIsNeverOverwritten) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  lmtest::TempDir tmp;
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path.c_str(), real), nullptr);
  // The fsyncs of the files' temporary copies, in the order the probe writes them.
  auto heldCalls = [&](Start start) {
    Files counted{std::string(real) + "/count-" + std::to_string(static_cast<int>(start))};
    setUp(counted, start);
    auto count = lmtest::strace::countCalls(probeArgs(counted, start), counted.env(), counted.dir + "/out");
    EXPECT_EQ(count.run.status, 0) << count.run.out;
    std::vector<Call> held;
    for (const Call& c : count.calls) {
      if (c.name == "fsync" && c.fdpath.rfind(counted.dir + "/cfg/", 0) == 0 &&
          c.fdpath.find("/.lumaren-") != std::string::npos) {
        held.push_back(c);
      }
    }
    return held;
  };
  const std::vector<Call> commit_writes = heldCalls(Start::before_commit);
  const std::vector<Call> rollback_writes = heldCalls(Start::prepared_partial);
  ASSERT_EQ(commit_writes.size(), 3u);
  ASSERT_EQ(rollback_writes.size(), 1u);

  struct Case {
    const char* name;
    Start start;
    Call held;
    std::string (Files::*file)() const;
    std::string wm, layout;  // the other files afterwards ("": not looked at)
    const char* out;
  };
  const Case cases[] = {
      {"the first file", Start::before_commit, commit_writes[0], &Files::wm, "", kLayoutOld,
       "error RecoveryConflict durable=0\n"},
      {"the second file, after the first was written", Start::before_commit, commit_writes[1], &Files::layout,
       kWmNew, "", "error RecoveryConflict durable=0\n"},
      {"a new file", Start::before_commit, commit_writes[2], &Files::rules, kWmNew, kLayoutNew,
       "error RecoveryConflict durable=0\n"},
      {"a file the recovery puts back", Start::prepared_partial, rollback_writes[0], &Files::wm, "", kLayoutOld,
       "error RecoveryConflict\n"},
  };
  const std::string editor = "# saved by an editor\n";
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    Files f{std::string(real) + "/h" + std::to_string(n)};
    setUp(f, c.start);
    const std::string target = (f.*c.file)();
    const std::string trace = f.dir + "/hold.trace";
    Spawned run;
    std::thread runner([&] {
      run = lmtest::spawnToFile(
          lmtest::strace::command({"-o", trace, "-e", "trace=fsync", "-e",
                                   "inject=fsync:signal=STOP:when=" + std::to_string(c.held.n)},
                                  probeArgs(f, c.start)),
          f.env(), f.dir + "/hold.out");
    });
    const pid_t stopped = stoppedProcess(trace);
    if (stopped > 0) {
      // The new text is on its way: its temporary copy is there.
      bool temporary = false;
      for (const std::string& name : lmtest::listDir(target.substr(0, target.rfind('/')))) {
        temporary = temporary || name.rfind(".lumaren-", 0) == 0;
      }
      EXPECT_TRUE(temporary);
      lmtest::writeFile(target, editor, 0644);
      kill(stopped, SIGCONT);
    }
    runner.join();
    ASSERT_GT(stopped, 0) << slurp(trace);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(slurp(target), editor);
    if (!c.wm.empty()) EXPECT_EQ(slurp(f.wm()), c.wm);
    if (!c.layout.empty()) EXPECT_EQ(slurp(f.layout()), c.layout);
    EXPECT_TRUE(lmtest::exists(f.journal()));
    // The recovery will not pick a side for the file, and keeps the editor's text.
    Spawned recovered = lmtest::spawnToFile({kProbe, "recover"}, f.env(), f.dir + "/recover.out");
    EXPECT_EQ(recovered.out, "error RecoveryConflict\n");
    EXPECT_EQ(slurp(target), editor);
  }
}

}  // namespace
