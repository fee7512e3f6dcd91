// An apply killed for real at a system call, through the whole program: strace kills
// lumaren-config at a chosen call, then the next command must find every file wholly
// old or wholly new, the journal settled and the operation's receipts telling the truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

const char kStrace[] = "/usr/bin/strace";
const std::string kFakeTools = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin";
const std::string kToolReload = "duzazuvure\tsession\treload\t--json\n";
// The calls that change what is on disk; each invocation by lumaren-config is a crash point.
const char kChanging[] =
    "write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat";

struct Proc {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

std::string slurp(const std::string& path) { return lmtest::exists(path) ? lmtest::readFile(path) : ""; }

std::optional<std::string> contentOf(const std::string& path) {
  if (!lmtest::exists(path)) return std::nullopt;
  return lmtest::readFile(path);
}

// posix_spawn, because the sweep starts programs from several threads at once.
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

std::string member(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v.has_value() || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  return m == nullptr ? "<absent>" : lm::json::stringify(*m);
}

std::string unquoted(const std::string& json) {
  return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : json;
}

std::string timedId(const std::string& tail) {
  std::string id = std::to_string(static_cast<int64_t>(::time(nullptr))) + "-" + tail;
  while (id.size() < 32) id += 'x';
  return id;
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

// One traced call of lumaren-config itself (its children count their calls apart,
// and strace's "when=N" counts per process too).
struct Call {
  std::string name;
  int n = 0;         // the how-manieth call of this name
  std::string path;  // the last quoted argument: what was renamed to, removed, created
};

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
    if (main_pid.empty()) main_pid = pid;
    if (pid != main_pid) continue;
    size_t i = line.find_first_not_of(' ', sp);
    size_t paren = line.find('(', i);
    if (i == std::string::npos || paren == std::string::npos) continue;
    std::string name = line.substr(i, paren - i);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    if (name == "execve") continue;
    Call c;
    c.name = name;
    c.n = ++seen[name];
    for (size_t q = line.find('"', paren); q != std::string::npos; q = line.find('"', q + 1)) {
      size_t close = line.find('"', q + 1);
      if (close == std::string::npos) break;
      c.path = line.substr(q + 1, close - q - 1);
      q = close;
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// A user's desk: configuration files, the fake control tool, and one request file.
struct Desk {
  Sandbox sb;
  std::string request_path;
  explicit Desk(bool tools) {
    sb.path = tools ? kFakeTools + ":/usr/bin:/bin" : sb.root / "nothing";
    sb.extra.push_back("FAKE_DUZAZUVURE_LOG=" + toolLog());
    lmtest::writeFile(sb.root / "reply.json", R"({"ok":true,"status":"applied"})");
    sb.extra.push_back("FAKE_DUZAZUVURE_REPLY=" + (sb.root / "reply.json"));
    // strace holds the process with ptrace, which the leak checker needs too.
    sb.extra.push_back("ASAN_OPTIONS=detect_leaks=0");
    request_path = sb.root / "request.json";
  }
  std::string toolLog() const { return sb.root / "duzazuvure.log"; }
  std::string writerRoot() const { return sb.state_home + "/lumaren/config-writer"; }
  std::string journal() const { return writerRoot() + "/active.json"; }
  std::string receipt(const std::string& id, const std::string& kind) const {
    return writerRoot() + "/receipts/" + id + "." + kind;
  }
  Proc config(const std::vector<std::string>& args, const std::string& tag) const {
    std::vector<std::string> argv = {LUMAREN_CONFIG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnWait(argv, sb.env(), sb.root / tag);
  }
  std::string generation() const {
    Proc r = config({"raw", "--file", "wm"}, "raw.out");
    return unquoted(member(r.out, "generation"));
  }
  std::vector<std::string> applyArgs(const std::string& id) const {
    return {"apply", "--request", request_path, "--result", "v1", "--operation-id", id, "--report-reload", "1"};
  }
  // The apply under strace: traced to `trace`, or killed at the n-th call of `name`.
  Proc traced(const std::string& id, const std::string& strace_args, const std::string& tag) const {
    std::vector<std::string> argv = {kStrace, "-f", "-qq"};
    size_t start = 0;
    while (start < strace_args.size()) {
      size_t sp = strace_args.find(' ', start);
      if (sp == std::string::npos) sp = strace_args.size();
      argv.push_back(strace_args.substr(start, sp - start));
      start = sp + 1;
    }
    argv.push_back(LUMAREN_CONFIG_BIN);
    for (auto& a : applyArgs(id)) argv.push_back(a);
    return spawnWait(argv, sb.env(), sb.root / tag);
  }
  std::vector<Call> countCalls(const std::string& id) const {
    std::string trace = sb.root / "count.trace";
    Proc p = traced(id, "-y -o " + trace + " -e trace=" + kChanging, "count.out");
    EXPECT_EQ(p.status, 0) << p.out << slurp(sb.root / "count.out.err");
    return mainCalls(slurp(trace));
  }
  Proc killedAt(const std::string& id, const Call& at) const {
    return traced(id, "-o /dev/null -e inject=" + at.name + ":signal=KILL:when=" + std::to_string(at.n),
                  "crash.out");
  }
};

// ---- Killed after the commit, before the result was stored ----

TEST(ApplyCrash, KilledAfterItsCommitTheOperationIsRecoveredAndNeverRunAgain) {
  std::string why;
  if (!straceWorks(why)) GTEST_SKIP() << why;
  const std::string old_text = "[layout]\ngaps_inner = 3\n", new_text = "[layout]\ngaps_inner = 7\n";
  auto setUp = [&](Desk& d) {
    lmtest::writeFile(d.sb.file("layout"), old_text);
    lmtest::writeFile(d.request_path, R"({"protocol":1,"expected_generation":")" + d.generation() +
                                          R"(","changes":[{"id":"layout.gaps_inner","value":7}]})");
  };
  std::vector<Call> calls;
  {
    Desk d(true);
    setUp(d);
    calls = d.countCalls(timedId("count-0123456789abcdefg"));
  }
  auto find = [&](const std::string& prefix, const std::string& suffix) -> std::optional<Call> {
    for (const Call& c : calls) {
      if (c.name.rfind(prefix, 0) == 0 && c.path.size() >= suffix.size() &&
          c.path.compare(c.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return c;
      }
    }
    return std::nullopt;
  };
  struct Point {
    const char* name;
    std::optional<Call> call;
  };
  const Point points[] = {
      {"before the decision receipt is in place", find("rename", ".decision")},
      {"before the journal is removed", find("unlink", "/active.json")},
      {"before the result receipt is in place", find("rename", ".result")},
  };
  for (const Point& p : points) {
    ASSERT_TRUE(p.call) << p.name << ": no such call in the uninjected run";
    Desk d(true);
    setUp(d);
    const std::string gen = d.generation();
    const std::string id = timedId("killed-0123456789abcdef");
    Proc crashed = d.killedAt(id, *p.call);
    ASSERT_EQ(crashed.status, 128 + 9) << p.name << ": " << crashed.out;
    ASSERT_EQ(slurp(d.sb.file("layout")), new_text) << p.name;
    ASSERT_FALSE(lmtest::exists(d.receipt(id, "result"))) << p.name;
    const std::string reloads = slurp(d.toolLog());

    Proc status = d.config({"operation-status", "--operation-id", id}, "status.out");
    EXPECT_EQ(status.status, 0) << p.name;
    EXPECT_EQ(member(status.out, "receipt"), "\"recovered\"") << p.name << ": " << status.out;
    EXPECT_EQ(member(status.out, "save"), "\"saved\"") << p.name;
    EXPECT_EQ(member(status.out, "before_generation"), "\"" + gen + "\"") << p.name;
    EXPECT_EQ(member(status.out, "after_generation"), "\"" + d.generation() + "\"") << p.name;
    EXPECT_NE(member(status.out, "files").find(R"("decision":"committed")"), std::string::npos) << p.name;
    EXPECT_FALSE(lmtest::exists(d.journal())) << p.name;

    // The settings application retries with the same id: it learns the outcome and
    // nothing runs again, neither the commit nor the reload.
    struct stat before_retry;
    ASSERT_EQ(stat(d.sb.file("layout").c_str(), &before_retry), 0);
    Proc retried = d.config(d.applyArgs(id), "retry.out");
    EXPECT_EQ(retried.status, 0) << p.name;
    EXPECT_EQ(retried.out, status.out) << p.name;
    EXPECT_EQ(slurp(d.sb.root / "retry.out.err"), "") << p.name;
    struct stat after_retry;
    ASSERT_EQ(stat(d.sb.file("layout").c_str(), &after_retry), 0);
    EXPECT_EQ(after_retry.st_ino, before_retry.st_ino) << p.name;
    EXPECT_EQ(slurp(d.toolLog()), reloads) << p.name;
    EXPECT_EQ(d.config({"operation-status", "--operation-id", id}, "again.out").out, status.out) << p.name;
  }
}

// ---- Every crash point of a three-file apply ----

// wm keeps CRLF line ends, layout changes, rules is new.
const std::string kWmOld = "# desk\r\n[general]\r\nborder = 2\r\n";
const std::string kWmNew = "# desk\r\n[general]\r\nborder = 4\r\n# tuned\r\n";
const std::string kLayoutOld = "[layout]\ngaps_inner = 3\n";
const std::string kLayoutNew = "[layout]\ngaps_inner = 9\n";
const std::string kRulesNew = "[game_mode]\ngaps_inner = 8\n";

void threeFileDesk(Desk& d) {
  lmtest::writeFile(d.sb.file("wm"), kWmOld);
  lmtest::writeFile(d.sb.file("layout"), kLayoutOld);
  std::string text = R"({"protocol":1,"expected_generation":")" + d.generation() + R"(","raw_files":{"wm":)";
  lm::json::appendString(text, kWmNew);
  text += ",\"layout\":";
  lm::json::appendString(text, kLayoutNew);
  text += ",\"rules\":";
  lm::json::appendString(text, kRulesNew);
  text += "},\"backup_dir\":";
  lm::json::appendString(text, d.sb.root / "backups");
  text += "}";
  lmtest::writeFile(d.request_path, text);
}

enum class Action { kill, eio };

struct Verdict {
  std::string why;  // "" when everything held
  bool ended_new = false;
};

// Runs the apply, killed or failed at `at`, then the next command and the questions
// the settings application would ask.
Verdict interruptAndSettle(const Call& at, Action action, const std::string& tag) {
  Desk d(false);
  threeFileDesk(d);
  const std::string id = timedId("sweep-" + tag + "-0123456789abcdef");
  Verdict v;
  auto fail = [&](const std::string& s) { v.why += s + "; "; };
  Proc run = action == Action::kill
                 ? d.killedAt(id, at)
                 : d.traced(id, "-o /dev/null -e inject=" + at.name + ":error=EIO:when=" + std::to_string(at.n),
                            "failed.out");
  if (action == Action::kill && run.status != 128 + 9) {
    v.why = "not killed (status " + std::to_string(run.status) + ")";
    return v;
  }
  const bool journal_left = lmtest::exists(d.journal());
  const bool intent_left = lmtest::exists(d.receipt(id, "intent"));

  Proc next = d.config({"raw", "--file", "wm"}, "next.out");
  if (next.status != 0) {
    v.why = "the next command failed: " + next.out;
    return v;
  }
  auto wm = contentOf(d.sb.file("wm")), layout = contentOf(d.sb.file("layout")), rules = contentOf(d.sb.file("rules"));
  const bool all_old = wm == kWmOld && layout == kLayoutOld && !rules;
  const bool all_new = wm == kWmNew && layout == kLayoutNew && rules == kRulesNew;
  v.ended_new = all_new;
  if (wm != kWmOld && wm != kWmNew) fail("wm is neither old nor new");
  if (layout != kLayoutOld && layout != kLayoutNew) fail("layout is neither old nor new");
  if (rules && rules != kRulesNew) fail("the new rules file is incomplete");
  if (!all_old && !all_new) fail("some files are old and some new");
  std::string shown;
  lm::json::appendString(shown, wm.value_or(""));
  if (member(next.out, "source") != shown) fail("raw shows another text than the file holds");
  if (lmtest::exists(d.journal())) fail("the journal is still there");

  const std::string decision = slurp(d.receipt(id, "decision"));
  const std::string save = unquoted(member(decision, "save"));
  if (journal_left && decision.empty()) fail("the recovery wrote no decision");
  if (all_new && save != "saved") fail("new files, but the decision says '" + save + "'");
  if (all_old && !decision.empty() && save != "failed") fail("old files, but the decision says '" + save + "'");
  if (!decision.empty()) {
    const std::string files = member(decision, "files");
    const char* want = all_new ? R"("decision":"committed")" : R"("decision":"rolled_back")";
    if (files.find(want) == std::string::npos) fail("the decision's files say otherwise: " + files);
  }

  // A failed call ends the command with a document that tells what became of the files.
  if (action == Action::eio && !run.out.empty()) {
    const std::string printed = unquoted(member(run.out, "save"));
    if (run.status == 0) {
      if (printed == "saved" && !all_new) fail("the result says saved, but the files are old");
      if (printed == "failed" && !all_old) fail("the result says failed, but the files are new");
      if (printed != "saved" && printed != "failed" && printed != "uncertain") fail("the result says " + printed);
      if (all_new && printed == "failed") fail("saved files reported as failed");
    } else if (member(run.out, "code") == "<absent>" || !all_old) {
      fail("the command failed (" + run.out + ") but the files are " + (all_new ? "new" : "not old"));
    }
  }

  // What the settings application learns when it asks, and when it retries.
  Proc status = d.config({"operation-status", "--operation-id", id}, "status.out");
  if (status.status != 0) fail("operation-status failed: " + status.out);
  const std::string told = unquoted(member(status.out, "save"));
  if (all_new && told != "saved") fail("the status says '" + told + "' for saved files");
  if (all_old && told == "saved") fail("the status says saved for old files");
  if (action == Action::eio && run.status == 0 && member(run.out, "receipt") == "\"complete\"" &&
      status.out != run.out) {
    fail("the stored result differs from the printed one");
  }
  Proc retried = d.config(d.applyArgs(id), "retry.out");
  if (retried.status != 0) fail("the retry failed: " + retried.out);
  if (intent_left) {
    if (retried.out != status.out) fail("the retry ran again instead of answering the status");
    if (contentOf(d.sb.file("wm")) != wm || contentOf(d.sb.file("rules")) != rules) fail("the retry changed files");
  } else if (unquoted(member(retried.out, "save")) != "saved" || contentOf(d.sb.file("rules")) != kRulesNew) {
    fail("a retry of an operation that never began did not apply it: " + retried.out.substr(0, 200));
  }
  return v;
}

TEST(ApplyCrash, EveryCrashPointAndFailedCallOfAThreeFileApplyLeavesEachFileWholeAndTheReceiptsTrue) {
  std::string why;
  if (!straceWorks(why)) GTEST_SKIP() << why;
  std::vector<Call> calls;
  {
    Desk d(false);
    threeFileDesk(d);
    calls = d.countCalls(timedId("count-0123456789abcdefg"));
    ASSERT_EQ(slurp(d.sb.file("rules")), kRulesNew) << "the uninjected apply did not apply";
  }
  std::map<std::string, int> per_name;
  for (const Call& c : calls) per_name[c.name] = c.n;
  std::string summary;
  for (const auto& [name, count] : per_name) summary += " " + name + "=" + std::to_string(count);
  for (const char* kind : {"write", "fsync", "rename", "unlink", "mkdir"}) {
    int seen = 0;
    for (const auto& [name, count] : per_name) seen += name.rfind(kind, 0) == 0 ? count : 0;
    EXPECT_GT(seen, 0) << "the apply never calls " << kind << ":" << summary;
  }

  struct Point {
    Call call;
    Action action;
  };
  std::vector<Point> points;
  for (Action action : {Action::kill, Action::eio}) {
    for (const Call& c : calls) points.push_back({c, action});
  }
  std::vector<Verdict> verdicts(points.size());
  std::atomic<size_t> next{0};
  unsigned workers = std::max(2u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        verdicts[i] = interruptAndSettle(points[i].call, points[i].action, std::to_string(i));
      }
    });
  }
  for (auto& t : pool) t.join();
  size_t ended_new[2] = {0, 0};
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    EXPECT_EQ(verdicts[i].why, "") << (p.action == Action::kill ? "killed at " : "EIO at ") << p.call.name << " #"
                                   << p.call.n << " (" << p.call.path << ")";
    ended_new[p.action == Action::kill ? 0 : 1] += verdicts[i].ended_new;
  }
  // Both outcomes must occur, or the points missed the commit.
  EXPECT_GT(ended_new[0], 0u);
  EXPECT_LT(ended_new[0], calls.size());
  std::printf("[ crash    ] three-file apply:%s\n", summary.c_str());
  std::printf("[ crash    ] %zu crash points tried (%zu ended with the new files), %zu failed calls tried (%zu), none "
              "skipped\n",
              calls.size(), ended_new[0], calls.size(), ended_new[1]);
}

}  // namespace
