// Operations the settings application must be able to trust, through the whole program:
// an apply with an operation id runs once, its outcome can be asked for later, the
// result document tells what was saved, and the compositor's reload is confirmed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/config_transaction.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/outside_lock.h"
#include "support/sandbox.h"
#include "support/strace_inject.h"

namespace {

using lmtest::RunResult;
using lmtest::Sandbox;

// Fake executables, among them the control tool, that Desk puts first on PATH. The fake appends
// each call's arguments to its log as one tab-separated line, which the constants below match.
const std::string kFakeTools = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin";
// Exact log line of a reload request; toolReloads counts how many times this whole line appears.
const std::string kToolReload = "duzazuvure\tsession\treload\t--json\n";
// The snapshot asks the control tool for the live outputs and the live cursor before the
// reload runs.
const std::string kToolOutputs = "duzazuvure\toutputs\t--json\n";
// Tests that let the tool reload expect the log to hold the outputs line, then the cursor line,
// then the reload line, one of each.
const std::string kToolCursor = "duzazuvure\tcursor\t--json\n";

// Builds the one-line document the command prints when it fails outright, with exit status 1.
// Tests compare it byte for byte, so member order counts. Example: failure("invalid_operation_id",
// "InvalidOperationId") yields
// {"ok":false,"protocol":1,"code":"invalid_operation_id","message":"InvalidOperationId"} and a
// newline. The message goes in unescaped, so only plain names fit.
std::string failure(const std::string& code, const std::string& message) {
  return R"({"ok":false,"protocol":1,"code":")" + code + R"(","message":")" + message + "\"}\n";
}

// An id issued `age` seconds ago, as the settings application makes them.
std::string timedId(const std::string& tail, int64_t age = 0) {
  // The time comes first, then a dash, then the tail. A negative age puts the time in the future.
  // Example: a ten-digit time with tail "x" gives 12 bytes, and twenty 'x' are appended to reach
  // 32. Ids of 32 bytes or more are not padded.
  std::string id = std::to_string(static_cast<int64_t>(::time(nullptr)) - age) + "-" + tail;
  while (id.size() < 32) id += 'x';
  return id;
}

// Turns a parse failure into nullopt, so callers test one optional instead of the parser's own
// result type.
std::optional<lm::json::Value> parsed(const std::string& doc) {
  auto v = lm::json::parse(doc);
  if (!v.has_value()) return std::nullopt;
  return *v;
}

// A top-level member as compact JSON; "<absent>" or "<not json>" otherwise.
std::string member(const std::string& doc, std::string_view name) {
  auto v = parsed(doc);
  if (!v || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  // Example: member(R"({"a":{"b":1}})", "a") is {"b":1}. An absent member gives "<absent>", which
  // nested then treats as not JSON.
  return m == nullptr ? "<absent>" : lm::json::stringify(*m);
}

// Re-parses the outer member's compact text. A missing outer member therefore yields "<not json>",
// not "<absent>", and a test that expects a real value fails visibly.
std::string nested(const std::string& doc, std::string_view outer, std::string_view inner) {
  return member(member(doc, outer), inner);
}

// Names in document order. A document that does not parse gives an empty list, so an order check
// fails against any expected list.
std::vector<std::string> memberNames(const std::string& doc) {
  std::vector<std::string> names;
  if (auto v = parsed(doc)) {
    for (const auto& m : v->members) names.push_back(m.name);
  }
  return names;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A missing file reads as empty, so a tool that was never run counts zero reloads and an absent
// receipt compares as "".
std::string slurp(const std::string& path) { return lmtest::exists(path) ? lmtest::readFile(path) : ""; }

// A user's configuration with the fake control tool on PATH.
struct Desk {
  Sandbox sb;
  Desk() {
    // The fake tools come before the system directories, so the fake control tool is found first.
    // Tests that want no tool at all set path to a directory that does not exist.
    sb.path = kFakeTools + ":/usr/bin:/bin";
    // Each Desk's fake tool logs into its own sandbox, so counts never mix between cases.
    sb.extra.push_back("FAKE_DUZAZUVURE_LOG=" + toolLog());
    // Starts at gaps_inner = 3, so gaps(n) with any other n is a real change that gets saved.
    lmtest::writeFile(sb.file("layout"), "[layout]\ngaps_inner = 3\n");
  }
  std::string toolLog() const { return sb.root / "duzazuvure.log"; }
  // Lines of the tool's log that asked for a reload.
  size_t toolReloads() const {
    std::string log = slurp(toolLog());
    size_t n = 0;
    // Searching again from one past each hit counts every occurrence. Each hit is a whole log
    // line, so one reload counts once.
    for (size_t at = log.find(kToolReload); at != std::string::npos; at = log.find(kToolReload, at + 1)) ++n;
    return n;
  }
  // Passes the fake tool's reply file and exit status through the environment. The entries are
  // appended to extra, so they hold for every later run of this sandbox.
  void toolAnswers(const std::string& reply, int status = 0) {
    lmtest::writeFile(sb.root / "reply.json", reply);
    sb.extra.push_back("FAKE_DUZAZUVURE_REPLY=" + (sb.root / "reply.json"));
    sb.extra.push_back("FAKE_DUZAZUVURE_STATUS=" + std::to_string(status));
  }
  // Receipts live under receipts/ as <id>.<kind>, where kind is intent, decision or result. The
  // writer's lock and a leftover journal, active.json, sit directly in the writer root.
  std::string writerRoot() const { return sb.state_home + "/lumaren/config-writer"; }
  std::string receipts() const { return writerRoot() + "/receipts"; }
  std::string receipt(const std::string& id, const std::string& kind) const {
    return receipts() + "/" + id + "." + kind;
  }
  std::string generation() const {
    // Any file's raw read carries the generation of the whole configuration; wm is just the file
    // asked for.
    auto r = sb.config({"raw", "--file", "wm"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto g = member(r.out, "generation");
    // A generation prints as 16 characters inside quotes, 18 bytes in all, so the quotes are
    // stripped. Anything else, such as "<absent>", is returned whole so that the comparisons using
    // it fail.
    return g.size() == 18 ? g.substr(1, 16) : g;
  }
  // With empty members the request holds only protocol and expected_generation; tests use this as
  // an apply with no work.
  static std::string request(const std::string& generation, const std::string& members) {
    std::string text = R"({"protocol":1,"expected_generation":")" + generation + "\"";
    if (!members.empty()) text += "," + members;
    return text + "}";
  }
  // Reads the generation afresh on each call. A text built once goes stale as soon as another
  // apply saves.
  std::string gaps(int value) const {
    return request(generation(), R"("changes":[{"id":"layout.gaps_inner","value":)" + std::to_string(value) + "}]");
  }
  // Always asks for the version 1 result document. An empty id leaves out --operation-id, giving
  // an apply that no receipt remembers. Extra arguments go last.
  RunResult apply(const std::string& text, const std::string& id, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"apply", "--request", "-", "--result", "v1"};
    if (!id.empty()) args.insert(args.end(), {"--operation-id", id});
    args.insert(args.end(), more.begin(), more.end());
    return sb.config(args, text);
  }
  RunResult status(const std::string& id) const { return sb.config({"operation-status", "--operation-id", id}); }

  // Everything a run could change: each configuration file and receipt, with its
  // inode and modification time, so that a rewrite with equal bytes shows too.
  std::map<std::string, std::string> tree() const {
    // Only the direct entries of the three directories are taken; a directory not yet made is
    // skipped.
    std::map<std::string, std::string> t;
    for (const std::string& dir : {sb.configDir(), receipts(), writerRoot()}) {
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // Inode, modification time to the nanosecond and bytes make up each value. A file replaced
        // by one with equal bytes still differs, through its new inode or time.
        t[path] = std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + ":" + (S_ISREG(st.st_mode) ? slurp(path) : "<dir>");
      }
      closedir(d);
    }
    return t;
  }
};

// The fake acknowledges a reload from the files its own process finds, so for the
// span of a test this process's environment names the sandbox's files.
struct Compositor {
  lmtest::EnvGuard env;
  std::optional<lmtest::FakeCompositor> fake;
  Compositor(Desk& desk, lmtest::FakeScript script) {
    // Only the LUMAREN_ variables, HOME and XDG_CONFIG_HOME are copied into this process. rfind
    // with position 0 is a prefix test.
    for (const std::string& entry : desk.sb.env()) {
      auto eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      if (name.rfind("LUMAREN_", 0) == 0 || name == "HOME" || name == "XDG_CONFIG_HOME") {
        env.set(name, entry.substr(eq + 1));
      }
    }
    // The variables are set first, then the fake is made under the sandbox at "s". Its socket
    // entry joins extra, so every later CLI run of this Desk reaches it.
    fake.emplace(desk.sb.root / "s", std::move(script));
    desk.sb.extra.push_back(fake->env());
  }
  // fake is filled in by the constructor, so dereferencing it here never meets an empty optional.
  lmtest::FakeCompositor* operator->() { return &*fake; }
};

lmtest::FakeScript acknowledging() {
  lmtest::FakeScript script;
  // Only "command" requests get a reload acknowledgement; other requests get whatever the script
  // does by default.
  script.on("command").reload_ack = true;
  return script;
}

// The operation-status answer for an operation whose result is not stored. The save is uncertain,
// the reload unknown and a retry not allowed. before and digest are raw JSON, so callers pass
// "null" or a quoted string. Example: the "incomplete" case passes quoted(stale) and
// quoted(digest).
std::string unknownStatus(const std::string& id, const std::string& reason, const std::string& display = "not_requested",
                          const std::string& before = "null", const std::string& digest = "null") {
  return R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")" + id +
         R"(","receipt":"unknown","reason":")" + reason + R"(","save":"uncertain","reload":"unknown","display":")" +
         display + R"(","before_generation":)" + before + R"(,"candidate_digest":)" + digest +
         R"(,"retry_allowed":false})" "\n";
}

// ---- The same operation never runs twice ----

TEST(OperationIdCli, ARepeatedApplyPrintsItsFirstAnswerAndRunsNothing) {
  Desk d;
  Compositor compositor(d, acknowledging());
  // Built against the starting generation. Once the first apply saves, this text could no longer
  // run on its own merits.
  const std::string text = d.gaps(7);
  const std::string id = timedId("repeat-0123456789");

  // --report-reload makes the command write one line, reload=<outcome>, on standard error.
  auto first = d.apply(text, id, {"--report-reload", "1"});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(member(first.out, "save"), "\"saved\"") << first.out;
  EXPECT_EQ(member(first.out, "reload"), "\"applied\"");
  EXPECT_EQ(first.err, "reload=applied\n");
  ASSERT_TRUE(compositor->waitIdle());
  EXPECT_EQ(compositor->count("command"), 1u);
  // Baselines for the repeats: the compositor's connection count and the full file and receipt
  // tree.
  const size_t connections = compositor->connections();
  const auto after_first = d.tree();

  // The files moved on, so running the request again would now fail; the answer is
  // the first one, and neither the files, the receipts nor the compositor see anything.
  struct Case {
    const char* name;
    std::string text;
    const char* shell;
    bool same_operation;
  };
  std::string one_byte = text;
  // rfind takes the last '7', the gaps value that follows the generation, so the request asks for
  // 8. The generation itself is left as it was.
  one_byte[one_byte.rfind('7')] = '8';
  // Naming the default shell counts as the first request. A changed byte, another shell or none at
  // all makes it a different operation under a used id, which is refused with exit 1.
  const Case cases[] = {
      {"the same request", text, nullptr, true},
      {"the default shell named", text, "noctalia", true},
      {"one byte of the request changed", one_byte, nullptr, false},
      {"another shell", text, "dms", false},
      {"no shell", text, "none", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> more = {"--report-reload", "1"};
    // Each case names its shell after --report-reload, as the command sees it appended last.
    if (c.shell != nullptr) more.insert(more.end(), {"--shell", c.shell});
    auto again = d.apply(c.text, id, more);
    if (c.same_operation) {
      EXPECT_EQ(again.status, 0) << c.name;
      EXPECT_EQ(again.out, first.out) << c.name;
    } else {
      EXPECT_EQ(again.status, 1) << c.name;
      EXPECT_EQ(again.out, failure("operation_id_reused", "OperationIdReused")) << c.name;
    }
    // A stored answer is no reload of its own.
    EXPECT_EQ(again.err, "") << c.name;
    // An equal tree shows that nothing was rewritten, not even with the same bytes, and that no
    // receipt was added.
    EXPECT_EQ(d.tree(), after_first) << c.name;
    ASSERT_TRUE(compositor->waitIdle());
    // The connection count stays the same: a repeated id is answered without reaching the
    // compositor.
    EXPECT_EQ(compositor->connections(), connections) << c.name;
  }
  // The first apply reloaded through the compositor, so the control tool was never asked.
  EXPECT_EQ(d.toolReloads(), 0u);
}

TEST(OperationIdCli, AnOperationThatCannotBeginLeavesItsIdUnused) {
  Desk d;
  const std::string text = d.gaps(7);
  const std::string usable = timedId("usable-0123456789abcdef");
  std::string too_short = timedId("x");
  // timedId always pads to 32 bytes; cutting one byte gives the shortest id that is refused.
  too_short.resize(31);
  std::string no_dash = usable;
  // With a ten-digit time the dash stands at index 10; an underscore there leaves no dash after
  // the time.
  no_dash[10] = '_';
  struct Case {
    const char* name;
    std::string id;
    std::string text;
    const char* code;
    const char* message;
  };
  // A week is 604800 s, so 604801 + 5 lies past it with a margin for a slow run. An age of -600
  // puts the id ten minutes ahead. Dropping the closing brace ends the text early. 33 nested
  // brackets go past the parser's depth limit.
  const Case cases[] = {
      {"31 bytes", too_short, text, "invalid_operation_id", "InvalidOperationId"},
      {"no dash after the time", no_dash, text, "invalid_operation_id", "InvalidOperationId"},
      {"issued a week and a second ago", timedId("old-0123456789abcdefgh", 604801 + 5), text, "operation_id_expired",
       "OperationIdExpired"},
      {"issued ten minutes ahead", timedId("ahead-0123456789abcdef", -600), text, "operation_id_expired",
       "OperationIdExpired"},
      {"a request that is not JSON", usable, text.substr(0, text.size() - 1), "helper_error", "UnexpectedEndOfInput"},
      {"a request nested too deep", usable, std::string(33, '[') + std::string(33, ']'), "json_depth_exceeded",
       "JsonDepthExceeded"},
  };
  const auto before = d.tree();
  for (const Case& c : cases) {
    auto r = d.apply(c.text, c.id, {"--report-reload", "1"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, failure(c.code, c.message)) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    auto now = d.tree();
    // Beginning may create the empty receipts directory; nothing else changes.
    now.erase(d.receipts());
    EXPECT_EQ(now, before) << c.name;
  }
  // The id a refused request named is still free for the real one.
  auto applied = d.apply(text, usable);
  EXPECT_EQ(applied.status, 0);
  EXPECT_EQ(member(applied.out, "save"), "\"saved\"") << applied.out;
}

// ---- Room for new operations ----

// An id as the settings application makes them: the issue time and hexadecimal digits.
std::string hexIdAt(int64_t issued, uint64_t n) {
  char hex[25];
  // Twenty-four zero-padded hex digits plus the terminating zero fill hex[25]. Example: n = 0xdead
  // with a ten-digit time gives a 35-byte id whose hex part ends in "dead".
  std::snprintf(hex, sizeof hex, "%024llx", static_cast<unsigned long long>(n));
  return std::to_string(issued) + "-" + hex;
}
std::string hexId(uint64_t n, int64_t age = 0) { return hexIdAt(static_cast<int64_t>(::time(nullptr)) - age, n); }

std::vector<std::string> receiptNames(const Desk& d, const std::string& suffix) {
  std::vector<std::string> out;
  for (const std::string& n : lmtest::listDir(d.receipts())) {
    // The name must be longer than the suffix, so a file named only ".intent" is not counted.
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
  }
  return out;
}

TEST(ReceiptRoomCli, ThreeHundredAppliesInARowSucceedAndAnUnfinishedOperationIsKept) {
  Desk d;
  // Without tools the snapshot is quick; the reload is not what this is about.
  d.sb.path = d.sb.root / "no-tools";
  // An operation that never finished, older than all the others: its result could not
  // be stored (a directory stands where it would go), so only its intent and decision tell.
  const std::string unfinished = hexId(0xdead, 60);
  lmtest::makeDirs(d.receipt(unfinished, "result"));
  // The stored result fails, so only the intent and decision receipts remain; operation-status
  // rebuilds the answer from them as "recovered".
  auto first = d.apply(d.gaps(4), unfinished);
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(member(first.out, "receipt"), "\"unavailable\"") << first.out;
  const std::string unfinished_status = d.status(unfinished).out;
  ASSERT_EQ(member(unfinished_status, "receipt"), "\"recovered\"") << unfinished_status;

  std::string generation = d.generation();
  std::string first_id;
  std::string last_id, last_out;
  for (uint64_t i = 1; i <= 300; ++i) {
    const std::string id = hexId(i);
    if (first_id.empty()) first_id = id;
    // Every tenth commits a change and so leaves a decision too; the others save
    // nothing, which keeps 300 runs quick.
    const bool commit = i % 10 == 0;
    const std::string text = Desk::request(
        generation,
        commit ? R"("changes":[{"id":"layout.gaps_inner","value":)" + std::to_string(5 + i % 20 / 10) + "}]" : "");
    auto r = d.apply(text, id);
    ASSERT_EQ(r.status, 0) << "apply " << i << ": " << r.out;
    ASSERT_EQ(member(r.out, "save"), commit ? "\"saved\"" : "\"unchanged\"") << "apply " << i << ": " << r.out;
    ASSERT_EQ(member(r.out, "receipt"), "\"complete\"") << "apply " << i << ": " << r.out;
    const std::string after = member(r.out, "after_generation");
    ASSERT_EQ(after.size(), 18u) << r.out;
    // Each apply's after_generation, stripped of its quotes, becomes the next request's expected
    // generation, keeping every request current.
    generation = after.substr(1, 16);
    last_id = id;
    last_out = r.out;
  }
  // 301 operations began and 256 intents remain, so the 45 oldest finished ones were removed. What
  // is left is the unfinished one plus ids 46 to 300.
  EXPECT_EQ(receiptNames(d, ".intent").size(), 256u);
  // The unfinished one's and those of the 26 commits among the 255 newest operations.
  EXPECT_EQ(receiptNames(d, ".decision").size(), 27u);
  // The oldest finished operation went first; the unfinished one is kept whole.
  EXPECT_EQ(d.status(first_id).out, unknownStatus(first_id, "absent"));
  EXPECT_EQ(d.status(unfinished).out, unfinished_status);
  EXPECT_TRUE(lmtest::exists(d.receipt(unfinished, "intent")));
  EXPECT_EQ(d.status(last_id).out, last_out);
}

TEST(ReceiptRoomCli, AnApplyKilledWhileMakingRoomLeavesEveryOperationAnsweringTruly) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  // 256 finished operations, the oldest issued 1000 s ago: the next apply makes room by
  // deleting that one. Each is a copy of one real operation's receipts.
  auto fill = [](Desk& d) {
    const std::string model = hexId(0xfeed);
    auto r = d.apply(d.gaps(8), model);
    EXPECT_EQ(r.status, 0) << r.out;
    const int64_t base = static_cast<int64_t>(::time(nullptr)) - 1000;
    for (uint64_t i = 0; i < 255; ++i) {
      const std::string id = hexIdAt(base + static_cast<int64_t>(i), i);
      for (const char* kind : {"intent", "decision", "result"}) {
        lmtest::writeFile(d.receipt(id, kind), lmtest::readFile(d.receipt(model, kind)), 0600);
      }
    }
    return hexIdAt(base, 0);
  };
  // The request is read from a file, not standard input, since strace starts the program with no
  // input.
  const std::string request_path = "/request.json";
  auto program = [&](const Desk& d, const std::string& id) {
    return std::vector<std::string>{LUMAREN_CONFIG_BIN, "apply",          "--request", d.sb.root.path + request_path,
                                    "--result",         "v1",             "--operation-id", id};
  };
  auto env = [](const Desk& d) {
    std::vector<std::string> e = d.sb.env();
    e.push_back("ASAN_OPTIONS=detect_leaks=0");  // strace holds the process with ptrace
    return e;
  };
  // The request is written after fill, against the generation the model apply left, so each kill
  // run asks the same change from 8 to 9.
  auto deskFor = [&](Desk& d) {
    d.sb.path = d.sb.root / "no-tools";
    const std::string oldest = fill(d);
    lmtest::writeFile(d.sb.root.path + request_path, d.gaps(9));
    return oldest;
  };

  std::vector<lmtest::strace::Call> calls;
  std::string oldest_name;
  {
    Desk d;
    oldest_name = deskFor(d);
    auto count = lmtest::strace::countCalls(program(d, hexId(0xc0)), env(d), d.sb.root / "count.out");
    ASSERT_EQ(count.run.status, 0) << count.run.out;
    calls = count.calls;
  }
  std::vector<lmtest::strace::Call> points;
  for (const auto& c : calls) {
    // Keeps unlink calls whose path holds the oldest id's part after its ten-digit time and dash,
    // that is, its 24 hex digits. rfind with npos is a plain contains test.
    if (c.name.rfind("unlink", 0) == 0 && c.path.rfind(oldest_name.substr(11), std::string::npos) != std::string::npos) {
      points.push_back(c);
    }
  }
  // Making room removes the oldest operation's intent, decision and result, one unlink each.
  ASSERT_EQ(points.size(), 3u) << "the room was not made by deleting three receipts";
  for (const auto& at : points) {
    Desk d;
    const std::string oldest = deskFor(d);
    const std::string stored = lmtest::readFile(d.receipt(oldest, "result"));
    const std::string id = hexId(0xc1);
    // Each run gets a fresh Desk and is killed with SIGKILL at one of the three unlinks, so every
    // stage of the removal is covered.
    auto killed = lmtest::strace::injectAt(program(d, id), env(d), at, "signal=KILL", d.sb.root / "crash.out");
    ASSERT_EQ(lmtest::strace::notKilled(killed), "") << at.path;
    // Until its result goes, the operation answers with it; the killed one never began.
    EXPECT_EQ(d.status(oldest).out, stored + "\n") << at.path;
    EXPECT_EQ(d.status(id).out, unknownStatus(id, "absent")) << at.path;
    // Run again, it begins and saves; whatever is left of the deleted operation still
    // answers with its own result or as never seen.
    auto again = d.apply(lmtest::readFile(d.sb.root.path + request_path), id);
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(member(again.out, "save"), "\"saved\"") << at.path << again.out;
    const std::string now = d.status(oldest).out;
    EXPECT_TRUE(now == stored + "\n" || now == unknownStatus(oldest, "absent")) << at.path << now;
    // However the removal was cut short, the next apply keeps the count of intents at 256 or
    // fewer.
    EXPECT_LE(receiptNames(d, ".intent").size(), 256u);
  }
}

// ---- Operation status ----

TEST(OperationStatusCli, UnknownStoredAndExpiredAnswers) {
  Desk d;
  const std::string never = timedId("never-begun-0123456789");
  auto absent = d.status(never);
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.out, unknownStatus(never, "absent"));
  // Asking about an unknown id must not begin it: no intent receipt may appear.
  EXPECT_FALSE(lmtest::exists(d.receipt(never, "intent"))) << "asking must not begin the operation";

  const std::string id = timedId("stored-0123456789abc");
  auto applied = d.apply(d.gaps(7), id);
  ASSERT_EQ(applied.status, 0) << applied.out;
  ASSERT_EQ(member(applied.out, "receipt"), "\"complete\"");
  auto stored = d.status(id);
  EXPECT_EQ(stored.status, 0);
  // The status answer is the stored result itself, the same bytes the apply printed.
  EXPECT_EQ(stored.out, applied.out);
  EXPECT_EQ(stored.err, "");

  // Receipts whose id was issued more than a week ago tell nothing any more, even
  // while all three still exist.
  const std::string old = timedId("stored-0123456789abc", 604801 + 5);
  for (const char* kind : {"intent", "decision", "result"}) {
    ASSERT_TRUE(lmtest::exists(d.receipt(id, kind))) << kind;
    lmtest::writeFile(d.receipt(old, kind), lmtest::readFile(d.receipt(id, kind)), 0600);
  }
  auto expired = d.status(old);
  EXPECT_EQ(expired.status, 0);
  EXPECT_EQ(expired.out, unknownStatus(old, "expired"));
  // The next operation to begin deletes them, judged by the time in their name alone.
  auto next = d.apply(d.gaps(9), timedId("next-0123456789abcdefg"));
  ASSERT_EQ(next.status, 0) << next.out;
  for (const char* kind : {"intent", "decision", "result"}) {
    EXPECT_FALSE(lmtest::exists(d.receipt(old, kind))) << kind;
    EXPECT_TRUE(lmtest::exists(d.receipt(id, kind))) << kind;
  }

  // An underscore where the dash after the time must be makes the id malformed, and status exits
  // 1.
  auto malformed = d.status("1234567890_abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.out, failure("invalid_operation_id", "InvalidOperationId"));
}

TEST(OperationStatusCli, AnApplyThatLeftOnlyItsIntentIsIncompleteAndItsPreviewIsAskedFor) {
  Desk d;
  const std::string id = timedId("incomplete-0123456789");
  const std::string token(64, 't');
  const std::string digest(64, 'c');
  // The result cannot be stored: a directory stands where it would go.
  lmtest::makeDirs(d.receipt(id, "result"));
  // A generation that cannot match, so the apply fails with ExternalChange before any commit and
  // leaves no decision.
  const std::string stale = "0123456789abcdef";
  const std::string text =
      Desk::request(stale, R"("preview_token":")" + token + R"(","candidate_digest":")" + digest +
                               R"(","changes":[{"id":"layout.gaps_inner","value":7}])");
  auto applied = d.apply(text, id);
  ASSERT_EQ(applied.status, 0) << applied.out;
  EXPECT_EQ(member(applied.out, "save"), "\"failed\"");
  // The operation's own failure is what the caller learns, not the storing's.
  EXPECT_EQ(nested(applied.out, "failure", "message"), "\"ExternalChange\"") << applied.out;
  EXPECT_EQ(member(applied.out, "receipt"), "\"unavailable\"");
  ASSERT_TRUE(lmtest::exists(d.receipt(id, "intent")));
  ASSERT_FALSE(lmtest::exists(d.receipt(id, "decision")));

  // An unset answer means no compositor is offered. With error set, the answer text is sent as an
  // error reply rather than a result.
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // the compositor's result; none: no compositor
    bool error = false;
    const char* display;
  };
  // Only kept, reverted, invalidated and failed map through to display. Any other state, a bare
  // string, an error or no compositor gives "unknown".
  const Case cases[] = {
      {"kept", R"({"state":"kept"})", false, "kept"},
      {"reverted, with more members", R"({"since":3,"state":"reverted"})", false, "reverted"},
      {"invalidated", R"({"state":"invalidated"})", false, "invalidated"},
      {"failed", R"({"state":"failed"})", false, "failed"},
      {"a state outside the four", R"({"state":"pending"})", false, "unknown"},
      {"a bare string", R"("kept")", false, "unknown"},
      {"refused", "unknown_token", true, "unknown"},
      {"no compositor", std::nullopt, false, "unknown"},
  };
  for (const Case& c : cases) {
    lmtest::FakeScript script;
    if (c.answer) {
      auto& reply = script.on("display.preview.status");
      if (c.error) {
        reply.error = *c.answer;
      } else {
        reply.result = *c.answer;
      }
    }
    // A fake is made for every case but announced only when an answer is set, so the "no
    // compositor" case finds no socket.
    lmtest::FakeCompositor fake(d.sb.root / "s", script);
    // extra is saved and restored around the status call, so this case's fake is not named in the
    // next case.
    const auto env = d.sb.extra;
    if (c.answer) d.sb.extra.push_back(fake.env());
    auto status = d.status(id);
    d.sb.extra = env;
    EXPECT_EQ(status.status, 0) << c.name;
    // An incomplete answer carries the request's generation and digest, read back from the intent,
    // as before_generation and candidate_digest.
    EXPECT_EQ(status.out, unknownStatus(id, "incomplete", c.display, quoted(stale), quoted(digest))) << c.name;
    ASSERT_TRUE(fake.waitIdle());
    if (c.answer) {
      auto requests = fake.requests();
      ASSERT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.status"})) << c.name;
      // The preview token from the request reaches the compositor in the status request.
      EXPECT_NE(requests[1].find(R"({"token":")" + token + "\"}"), std::string::npos) << requests[1];
    }
  }
}

TEST(OperationStatusCli, ALeftoverJournalThatCannotBeSettledIsAnsweredNotFailed) {
  Desk d;
  const std::string id = timedId("conflict-0123456789ab");
  const std::string before = "[layout]\ngaps_inner = 3\n", after = "[layout]\ngaps_inner = 7\n";
  const std::string third = "[layout]\ngaps_inner = 5\n";
  ConfigTransaction::Journal j;
  // A journal left in phase committed, with one entry for layout moving from gaps 3 to 7, as an
  // interrupted commit would leave it.
  j.transaction_id = std::string(64, 'a');
  j.operation_id = id;
  j.candidate_digest = std::string(64, 'b');
  j.before_generation = "0000111122223333";
  j.after_generation = "4444555566667777";
  j.phase = ConfigTransaction::Phase::committed;
  ConfigTransaction::Entry e;
  e.path = d.sb.file("layout");
  e.before = before;
  e.before_digest = ConfigTransaction::digest(before);
  e.after = after;
  e.after_digest = ConfigTransaction::digest(after);
  j.entries.push_back(e);
  lmtest::makeDirs(d.writerRoot());
  const std::string journal = ConfigTransaction::encodeJournal(j);
  // active.json is the leftover journal the writer finds and tries to settle before its next step.
  lmtest::writeFile(d.writerRoot() + "/active.json", journal, 0600);
  // Someone edited the file after the commit began.
  lmtest::writeFile(d.sb.file("layout"), third);

  // Both the journal's own operation and an unrelated id get the conflict answer, with exit 0 and
  // ok false.
  for (const std::string& asked : {id, timedId("bystander-0123456789a")}) {
    auto r = d.status(asked);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"result_version":1,"operation_id":")" + asked +
                         R"(","receipt":"recovery_conflict","save":"recovery_conflict","reload":"unknown",)"
                         R"("display":"not_requested"})"
                         "\n");
  }
  // An apply is refused outright, and the journal, the file and the missing decision all stay as
  // they were.
  auto apply = d.apply(Desk::request("0000111122223333", ""), timedId("next-0123456789abcdef"));
  EXPECT_EQ(apply.status, 1);
  EXPECT_EQ(apply.out, failure("recovery_conflict", "RecoveryConflict"));
  EXPECT_EQ(lmtest::readFile(d.writerRoot() + "/active.json"), journal);
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), third);
  EXPECT_FALSE(lmtest::exists(d.receipt(id, "decision")));

  // Once the user puts the file back to the committed text, the same question settles it.
  lmtest::writeFile(d.sb.file("layout"), after);
  auto settled = d.status(id);
  EXPECT_EQ(settled.status, 0);
  EXPECT_EQ(member(settled.out, "receipt"), "\"recovered\"") << settled.out;
  EXPECT_EQ(member(settled.out, "save"), "\"saved\"");
  EXPECT_EQ(member(settled.out, "after_generation"), "\"4444555566667777\"");
  EXPECT_FALSE(lmtest::exists(d.writerRoot() + "/active.json"));
}

// ---- The result document ----

TEST(ResultDocumentCli, ASavedApplyReportsItsFilesGenerationsAndSnapshot) {
  Desk d;
  const std::string gen = d.generation();
  const std::string id = timedId("saved-0123456789abcdef");
  auto r = d.apply(d.gaps(7), id);
  ASSERT_EQ(r.status, 0) << r.out;
  // The result document's members come in this fixed order, all present even when null.
  EXPECT_EQ(memberNames(r.out),
            (std::vector<std::string>{"ok", "protocol", "result_version", "save", "reload", "reload_acknowledgement",
                                      "display", "before_generation", "after_generation", "candidate_digest", "files",
                                      "toolkit", "snapshot", "failure", "operation_id", "receipt"}));
  EXPECT_EQ(member(r.out, "ok"), "true");
  EXPECT_EQ(member(r.out, "save"), "\"saved\"");
  EXPECT_EQ(member(r.out, "failure"), "null");
  EXPECT_EQ(member(r.out, "before_generation"), quoted(gen));
  const std::string after = d.generation();
  EXPECT_NE(after, gen);
  EXPECT_EQ(member(r.out, "after_generation"), quoted(after));
  EXPECT_EQ(nested(r.out, "snapshot", "generation"), quoted(after));
  const std::string decision = slurp(d.receipt(id, "decision"));
  // The files list and candidate digest printed are the ones stored in the decision receipt.
  EXPECT_EQ(member(r.out, "files"), member(decision, "files"));
  EXPECT_EQ(member(r.out, "candidate_digest"), member(decision, "candidate_digest"));
  EXPECT_NE(member(r.out, "files").find(quoted(d.sb.file("layout"))), std::string::npos) << r.out;
  // A snapshot lacking a toolkit member shows it as null in the toolkit block.
  auto orNull = [](const std::string& v) { return v == "<absent>" ? "null" : v; };
  EXPECT_EQ(member(r.out, "toolkit"), R"({"typography":)" + orNull(nested(r.out, "snapshot", "desktop_typography")) +
                                          R"(,"cursor":)" + orNull(nested(r.out, "snapshot", "desktop_cursor")) + "}");
  EXPECT_EQ(member(r.out, "operation_id"), quoted(id));
  EXPECT_EQ(member(r.out, "receipt"), "\"complete\"");
  // The stored result is the printed document without its final newline.
  EXPECT_EQ(lmtest::readFile(d.receipt(id, "result")), r.out.substr(0, r.out.size() - 1));
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 7\n");
}

TEST(ResultDocumentCli, SaveOutcomeAndFailureByHowTheApplyEnded) {
  struct Case {
    const char* name;
    std::string members;  // of the request; "stale" requests use an old generation
    bool stale;
    const char* save;
    // The generations and the candidate are known only once the candidate was built.
    const char* failure;  // the whole "failure" member
    bool candidate_built;
    const char* reload;
  };
  // Stale generation gives external_change; 513 gives ValueTooLarge. A request with no work is
  // "unchanged" yet still reloads. Neither failing case builds a candidate, so both generations
  // stay null.
  const Case cases[] = {
      {"a change", R"("changes":[{"id":"layout.gaps_inner","value":9}])", false, "saved", "null", true, "applied"},
      {"no work at all", "", false, "unchanged", "null", true, "applied"},
      {"files changed since the request was made", R"("changes":[{"id":"layout.gaps_inner","value":9}])", true,
       "failed", R"({"code":"external_change","message":"ExternalChange","retryable":false})", false,
       "not_requested"},
      {"a value out of range", R"("changes":[{"id":"layout.gaps_inner","value":513}])", false, "failed",
       R"({"code":"invalid_value","message":"ValueTooLarge","retryable":false})", false, "not_requested"},
  };
  for (const Case& c : cases) {
    Desk d;
    // The fake tool confirms reloads, so "applied" is seen through the tool's log.
    d.toolAnswers(R"({"ok":true,"status":"applied"})");
    const std::string before = d.generation();
    const std::string layout = lmtest::readFile(d.sb.file("layout"));
    const std::string id = timedId("outcome-0123456789abcd");
    auto r = d.apply(Desk::request(c.stale ? "0123456789abcdef" : before, c.members), id);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    const bool ok = std::string(c.failure) == "null";
    EXPECT_EQ(member(r.out, "ok"), ok ? "true" : "false") << c.name;
    EXPECT_EQ(member(r.out, "save"), quoted(c.save)) << c.name;
    EXPECT_EQ(member(r.out, "failure"), c.failure) << c.name;
    EXPECT_EQ(member(r.out, "before_generation"), c.candidate_built ? quoted(before) : "null") << c.name;
    EXPECT_EQ(member(r.out, "after_generation"), c.candidate_built ? quoted(d.generation()) : "null") << c.name;
    // A digest prints as 64 hex digits in quotes, 66 bytes; without a candidate it prints as null,
    // 4 bytes.
    EXPECT_EQ(member(r.out, "candidate_digest").size(), c.candidate_built ? 66u : 4u) << c.name;
    EXPECT_EQ(member(r.out, "reload"), quoted(c.reload)) << c.name;
    // The tool is asked to reload only when the apply got as far as reloading.
    EXPECT_EQ(d.toolReloads(), std::string(c.reload) == "applied" ? 1u : 0u) << c.name;
    EXPECT_EQ(member(r.out, "receipt"), "\"complete\"") << c.name;
    if (std::string(c.save) == "saved") {
      EXPECT_EQ(member(r.out, "files"), member(slurp(d.receipt(id, "decision")), "files")) << c.name;
    } else {
      EXPECT_EQ(member(r.out, "files"), "null") << c.name;
      EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), layout) << c.name;
    }
    // Every outcome, failures included, is stored and answered again by operation-status.
    EXPECT_EQ(d.status(id).out, r.out) << c.name;
  }
}

TEST(ResultDocumentCli, ABusyWriterIsRetryableAndLeavesNothingBehind) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "util-linux flock is not installed";
  Desk d;
  const std::string text = d.gaps(7);
  const std::string layout = lmtest::readFile(d.sb.file("layout"));
  const std::string id = timedId("busy-0123456789abcdefg");
  {
    // Another process holds the writer's lock for the span of this block.
    lmtest::OutsideLock held(d.writerRoot() + "/lock");
    ASSERT_TRUE(held.held()) << "flock did not take the lock";
    // Without an id, the command still prints a full result document with exit 0. The failure is
    // marked retryable, and the receipt is unavailable since none can be written.
    auto anonymous = d.apply(text, "", {"--report-reload", "1"});
    EXPECT_EQ(anonymous.status, 0);
    EXPECT_EQ(anonymous.out,
              R"({"ok":false,"protocol":1,"result_version":1,"save":"failed","reload":"not_requested",)"
              R"("reload_acknowledgement":{"session":null,"generation":null,"candidate_digest":null,"sequence":""},)"
              R"("display":"not_requested","before_generation":null,"after_generation":null,"candidate_digest":null,)"
              R"("files":null,"toolkit":{"typography":null,"cursor":null},"snapshot":null,)"
              R"("failure":{"code":"config_writer_busy","message":"ConfigWriterBusy","retryable":true},)"
              R"("operation_id":null,"receipt":"unavailable"})"
              "\n");
    EXPECT_EQ(anonymous.err, "reload=not_requested\n");
    // With an id not even the intent can be written: the command itself fails, and
    // nothing remembers the id.
    auto named = d.apply(text, id);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, failure("config_writer_busy", "ConfigWriterBusy"));
    EXPECT_FALSE(lmtest::exists(d.receipt(id, "intent")));
    // Asking the status also needs the lock and fails the same way.
    auto status = d.status(id);
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, failure("config_writer_busy", "ConfigWriterBusy"));
  }
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), layout);
  // The lock is released, and since the id was never recorded, the retry with it begins and saves.
  auto retried = d.apply(text, id);
  EXPECT_EQ(retried.status, 0);
  EXPECT_EQ(member(retried.out, "save"), "\"saved\"") << retried.out;
}

TEST(ResultDocumentCli, AResultThatCannotBeStoredIsSaidSoAndTheDecisionAnswersLater) {
  Desk d;
  const std::string gen = d.generation();
  const std::string id = timedId("unstored-0123456789abc");
  // A directory where the result receipt would go makes storing it fail with IsDir.
  lmtest::makeDirs(d.receipt(id, "result"));
  const std::string text = d.gaps(7);
  auto r = d.apply(text, id, {"--report-reload", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(member(r.out, "ok"), "false");
  EXPECT_EQ(member(r.out, "save"), "\"saved\"");
  // The save succeeded but the storing failed, so ok is false while save is "saved".
  EXPECT_EQ(member(r.out, "failure"), R"({"code":"helper_error","message":"IsDir","retryable":false})");
  EXPECT_EQ(member(r.out, "receipt"), "\"unavailable\"");
  EXPECT_EQ(member(r.out, "operation_id"), quoted(id));
  const std::string after = d.generation();
  EXPECT_EQ(member(r.out, "after_generation"), quoted(after));
  EXPECT_EQ(nested(r.out, "snapshot", "generation"), quoted(after));
  EXPECT_EQ(r.err, "reload=failed\n");  // the fake tool printed nothing
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 7\n");

  auto status = d.status(id);
  EXPECT_EQ(status.status, 0);
  // The recovered answer comes from intent and decision alone. Reload and toolkit are unknown
  // because the result that held them was not stored.
  EXPECT_EQ(status.out, R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")" + id +
                            R"(","receipt":"recovered","save":"saved","reload":"unknown","display":"not_requested",)"
                            R"("before_generation":")" + gen + R"(","after_generation":")" + after +
                            R"(","candidate_digest":)" + member(r.out, "candidate_digest") +
                            R"(,"files":)" + member(r.out, "files") +
                            R"(,"toolkit":{"typography":"unknown","cursor":"unknown"}})"
                            "\n");  // A retry learns the same, and runs nothing.
  // The retry prints the recovered answer and runs nothing: no stderr line, and the tool's reload
  // count stays at 1.
  auto retried = d.apply(text, id, {"--report-reload", "1"});
  EXPECT_EQ(retried.status, 0);
  EXPECT_EQ(retried.out, status.out);
  EXPECT_EQ(retried.err, "");
  EXPECT_EQ(d.toolReloads(), 1u);
}

TEST(ResultDocumentCli, AnOversizedSnapshotIsLeftOutWhileTheSaveIsStillReported) {
  Desk d;
  // Bytes that are not UTF-8 appear in the snapshot as arrays of numbers, four output
  // bytes for each: five such files make a snapshot of about 20 MiB.
  for (const char* name : {"wm", "input", "outputs", "rules", "appearance"}) {
    // Each file is 1048000 bytes of 0xff behind a comment sign. None of them is valid UTF-8, so
    // each grows fourfold in the snapshot.
    lmtest::writeFile(d.sb.file(name), "#" + std::string(1048000, '\xff') + "\n");
  }
  const std::string id = timedId("oversized-0123456789ab");
  auto r = d.apply(d.gaps(7), id, {"--report-reload", "1"});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  // The snapshot is dropped, so the document stays small.
  EXPECT_LT(r.out.size(), 4096u);
  EXPECT_EQ(member(r.out, "ok"), "false");
  EXPECT_EQ(member(r.out, "save"), "\"saved\"");
  EXPECT_EQ(member(r.out, "after_generation"), quoted(d.generation()));
  EXPECT_EQ(member(r.out, "snapshot"), "null");
  EXPECT_EQ(member(r.out, "toolkit"), R"({"typography":null,"cursor":null})");
  EXPECT_EQ(member(r.out, "failure"), R"({"code":"helper_error","message":"SnapshotTooLarge","retryable":false})");
  // The document without its snapshot fits, so the receipt is still complete and status answers
  // with it.
  EXPECT_EQ(member(r.out, "receipt"), "\"complete\"");
  EXPECT_EQ(r.err, "reload=failed\n");
  EXPECT_EQ(d.status(id).out, r.out);

  // Plain mode has no place for the outcome: the document is refused as too large
  // although the files were written and the reload asked for.
  auto plain = d.sb.config({"apply", "--request", "-", "--report-reload", "1"}, d.gaps(9));
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, failure("helper_error", "ResponseTooLarge"));
  EXPECT_EQ(plain.err, "reload=failed\n");
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 9\n");
  // Each of the two applies asked the tool to reload once.
  EXPECT_EQ(d.toolReloads(), 2u);
}

// ---- Reload ----

TEST(ReloadCli, TheCompositorsAcknowledgementIsReported) {
  Desk d;
  Compositor compositor(d, acknowledging());
  auto r = d.apply(d.gaps(7), timedId("ack-0123456789abcdefgh"), {"--report-reload", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(member(r.out, "reload"), "\"applied\"");
  // The acknowledgement names the fake's session, this apply's after generation and candidate
  // digest, and sequence "1".
  EXPECT_EQ(member(r.out, "reload_acknowledgement"),
            R"({"session":")" + std::string(lmtest::kFakeSession) + R"(","generation":)" +
                member(r.out, "after_generation") + R"(,"candidate_digest":)" + member(r.out, "candidate_digest") +
                R"(,"sequence":"1"})");
  EXPECT_NE(member(r.out, "after_generation"), "null");
  EXPECT_EQ(r.err, "reload=applied\n");
  ASSERT_TRUE(compositor->waitIdle());
  std::string asked;
  // The last request carrying "command" is the reload request sent to the compositor.
  for (const auto& line : compositor->requests()) {
    if (line.find("\"command\"") != std::string::npos) asked = line;
  }
  EXPECT_NE(asked.find(R"({"action":"session.reload","fields":{}})"), std::string::npos) << asked;
  // The compositor confirmed the reload, so the control tool was not asked.
  EXPECT_EQ(d.toolReloads(), 0u);
}

// The result a compositor sends for a reload.
struct Ack {
  std::string status = "applied";
  std::string generation, digest;
  // A session of 32 bytes and a sequence of "1" are the form a well-formed acknowledgement takes.
  std::string session = std::string(32, 's');
  std::string sequence = "1";
  std::string json() const {
    return R"({"status":")" + status + R"(","loaded_generation":")" + generation + R"(","candidate_digest":")" +
           digest + R"(","session":")" + session + R"(","sequence":")" + sequence + "\"}";
  }
};

TEST(ReloadCli, AnAcknowledgementThatDoesNotConfirmThisApplyFailsOnlyTheReload) {
  struct Case {
    const char* name;
    void (*fault)(Ack&);
    bool recorded;  // the acknowledgement has the expected form, so it is reported
    bool bare_text = false;
  };
  // A wrong generation or candidate is well formed, so it is recorded yet fails the reload. A
  // 31-byte session, a 21-byte sequence, a status other than applied, or a bare string is not
  // recorded at all.
  const Case cases[] = {
      {"another generation", [](Ack& a) { a.generation = "0123456789abcdef"; a.sequence = "41"; }, true},
      {"another candidate", [](Ack& a) { a.digest = std::string(64, 'f'); a.sequence = ""; }, true},
      {"a session one byte short", [](Ack& a) { a.session.pop_back(); }, false},
      {"a sequence of 21 bytes", [](Ack& a) { a.sequence = std::string(21, '9'); }, false},
      {"not applied", [](Ack& a) { a.status = "pending"; }, false},
      {"a bare text", [](Ack&) {}, false, true},
  };
  for (const Case& c : cases) {
    Desk d;
    const std::string text = d.gaps(7);
    // The candidate this apply will write, as a check of the same request names it.
    auto checked = d.sb.config({"validate", "--request", "-"}, text);
    ASSERT_EQ(checked.status, 0) << checked.out;
    const std::string gen = member(checked.out, "generation");
    const std::string digest = nested(checked.out, "candidate_impact", "candidate_digest");
    ASSERT_EQ(gen.size(), 18u) << checked.out;
    ASSERT_EQ(digest.size(), 66u) << checked.out;
    Ack ack;
    // Quotes are stripped so the fault functions work on the bare values.
    ack.generation = gen.substr(1, 16);
    ack.digest = digest.substr(1, 64);
    c.fault(ack);
    lmtest::FakeScript script;
    // The bare-text case answers with the JSON string "applied" instead of an object.
    script.on("command").result = c.bare_text ? "\"applied\"" : ack.json();
    Compositor compositor(d, script);
    auto r = d.apply(text, timedId("mismatch-0123456789ab"), {"--report-reload", "1"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    // A failed reload leaves ok true; only the reload member reports it.
    EXPECT_EQ(member(r.out, "ok"), "true") << c.name;
    EXPECT_EQ(member(r.out, "save"), "\"saved\"") << c.name;
    EXPECT_EQ(member(r.out, "after_generation"), gen) << c.name;
    EXPECT_EQ(member(r.out, "candidate_digest"), digest) << c.name;
    EXPECT_EQ(member(r.out, "reload"), "\"failed\"") << c.name;
    EXPECT_EQ(r.err, "reload=failed\n") << c.name;
    // An unrecorded acknowledgement prints with null members and an empty sequence.
    std::string want_ack = R"({"session":null,"generation":null,"candidate_digest":null,"sequence":""})";
    if (c.recorded) {
      want_ack = R"({"session":")" + ack.session + R"(","generation":")" + ack.generation +
                 R"(","candidate_digest":")" + ack.digest + R"(","sequence":")" + ack.sequence + "\"}";
    }
    EXPECT_EQ(member(r.out, "reload_acknowledgement"), want_ack) << c.name;
    // A compositor that answered, however badly, is not asked a second way.
    EXPECT_EQ(d.toolReloads(), 0u) << c.name;
  }
}

TEST(ReloadCli, WithoutACompositorSocketTheControlToolReloads) {
  struct Case {
    const char* name;
    const char* socket;  // LUMAREN_SOCKET; nullptr: unset
    bool with_id;
    std::string reply;
    int status;
    const char* reload;
  };
  // Extra members in the tool's reply do not stop it being read as a confirmation.
  const std::string confirmed = R"({"ok":true,"status":"applied","took_ms":3})";
  // A socket variable naming nothing that listens falls back to the tool like no variable at all.
  // A nonzero exit, "ok" as a string or text that is not JSON all count as a failed reload.
  const Case cases[] = {
      {"no socket variable", nullptr, true, confirmed, 0, "applied"},
      {"nothing listening", "absent.sock", true, confirmed, 0, "applied"},
      {"without an operation id", "absent.sock", false, confirmed, 0, "applied"},
      {"the tool fails", nullptr, true, confirmed, 1, "failed"},
      {"\"ok\" as a text", nullptr, true, R"({"ok":"true","status":"applied"})", 0, "failed"},
      {"not JSON", nullptr, false, "applied\n", 0, "failed"},
  };
  for (const Case& c : cases) {
    Desk d;
    d.toolAnswers(c.reply, c.status);
    // Names a socket file that is never created.
    if (c.socket != nullptr) d.sb.extra.push_back("LUMAREN_SOCKET=" + (d.sb.root / c.socket));
    auto r = d.apply(d.gaps(7), c.with_id ? timedId("tool-0123456789abcdefg") : "", {"--report-reload", "1"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    EXPECT_EQ(member(r.out, "save"), "\"saved\"") << c.name;
    EXPECT_EQ(member(r.out, "reload"), quoted(c.reload)) << c.name;
    EXPECT_EQ(member(r.out, "reload_acknowledgement"),
              R"({"session":null,"generation":null,"candidate_digest":null,"sequence":""})")
        << c.name;
    EXPECT_EQ(r.err, std::string("reload=") + c.reload + "\n") << c.name;
    // Each case asks the tool exactly once for outputs, cursor and reload, in that order.
    EXPECT_EQ(slurp(d.toolLog()), kToolOutputs + kToolCursor + kToolReload) << c.name;
  }
}

TEST(ReloadCli, AnApplyThatChangesNothingStillReloads) {
  Desk d;
  Compositor compositor(d, acknowledging());
  const std::string gen = d.generation();
  // An empty change list saves nothing, yet the compositor is asked to reload the current
  // generation.
  auto r = d.apply(Desk::request(gen, R"("changes":[])"), timedId("nothing-0123456789abc"), {"--report-reload", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(member(r.out, "save"), "\"unchanged\"");
  EXPECT_EQ(member(r.out, "reload"), "\"applied\"");
  EXPECT_EQ(nested(r.out, "reload_acknowledgement", "generation"), quoted(gen));
  EXPECT_EQ(r.err, "reload=applied\n");
  ASSERT_TRUE(compositor->waitIdle());
  EXPECT_EQ(compositor->count("command"), 1u);
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 3\n");

  // Without an operation id the control tool is asked, even with a compositor listening.
  Desk plain;
  plain.toolAnswers(R"({"ok":true,"status":"applied"})");
  lmtest::FakeScript script;
  script.on("command").result = R"({"status":"applied"})";
  lmtest::FakeCompositor listening(plain.sb.root / "s", script);
  plain.sb.extra.push_back(listening.env());
  auto p = plain.sb.config({"apply", "--request", "-", "--report-reload", "1"}, Desk::request(plain.generation(), ""));
  ASSERT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.err, "reload=applied\n");
  EXPECT_EQ(slurp(plain.toolLog()), kToolOutputs + kToolCursor + kToolReload);
  ASSERT_TRUE(listening.waitIdle());
  // The listening compositor got no reload command; the tool did the reload.
  EXPECT_EQ(listening.count("command"), 0u);
}

}  // namespace

// ---- A commit under the compositor's display preview ----

struct PreviewDesk : Desk {
  // A fixed 64-byte token offered as the compositor's preview token.
  const std::string token = std::string(64, 'v');
  // A catalog setting: a change whose effect is proven.
  std::string previewRequest() const {
    const std::string members = R"("changes":[{"id":"layout.gaps_inner","value":7}])";
    // Validating gives the candidate digest, already quoted, which is placed as is into the
    // preview request.
    auto validated = sb.config({"validate", "--request", "-"}, request(generation(), members));
    EXPECT_EQ(validated.status, 0) << validated.out;
    return request(generation(), R"("preview_token":")" + token + R"(","candidate_digest":)" +
                                     nested(validated.out, "candidate_impact", "candidate_digest") + "," + members);
  }
};

TEST(PreviewCli, AKeptPreviewIsReportedAndAskedAboutLater) {
  PreviewDesk d;
  const std::string text = d.previewRequest();
  const std::string id = timedId("preview-kept-0123456789");
  const std::string unstored = timedId("preview-unstored-01234");
  // A second operation whose result cannot be stored, so only its decision can answer later.
  lmtest::makeDirs(d.receipt(unstored, "result"));
  {
    lmtest::FakeScript script = acknowledging();
    // The compositor authorises the preview with time left, finalises it and reports it kept.
    script.on("display.preview.authorize").result = R"({"remaining_ms":9000})";
    script.on("display.preview.finalize").result = "{}";
    script.on("display.preview.status").result = R"({"state":"kept"})";
    Compositor compositor(d, script);
    auto r = d.apply(text, id, {"--report-reload", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(member(r.out, "save"), "\"saved\"");
    EXPECT_EQ(member(r.out, "display"), "\"kept\"");
    EXPECT_EQ(member(r.out, "reload"), "\"applied\"");
    // The stored result answers without asking the compositor again.
    EXPECT_EQ(d.status(id).out, r.out);

    EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 7\n");

    // Only the decision tells: the compositor is asked what became of the preview.
    auto second = d.apply(d.previewRequest(), unstored);
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(member(second.out, "display"), "\"kept\"");
    auto status = d.status(unstored);
    EXPECT_EQ(member(status.out, "receipt"), "\"recovered\"") << status.out;
    EXPECT_EQ(member(status.out, "display"), "\"kept\"") << status.out;
    ASSERT_TRUE(compositor->waitIdle());
    std::vector<std::string> previews;
    for (const std::string& op : compositor->ops()) {
      if (op.rfind("display.preview.", 0) == 0) previews.push_back(op);
    }
    // Two authorise and finalise pairs, one per apply, then a single status request for the
    // unstored operation; the stored one was answered from its receipt.
    EXPECT_EQ(previews, (std::vector<std::string>{"display.preview.authorize", "display.preview.finalize",
                                                  "display.preview.authorize", "display.preview.finalize",
                                                  "display.preview.status"}));
  }
  // Without a compositor nobody can tell.
  auto status = d.status(unstored);
  EXPECT_EQ(member(status.out, "display"), "\"unknown\"") << status.out;
}

TEST(PreviewCli, ARefusedFinalisationLeavesTheFilesCommittedAndSkipsTheReload) {
  PreviewDesk d;
  const std::string text = d.previewRequest();
  lmtest::FakeScript script = acknowledging();
  script.on("display.preview.authorize").result = R"({"remaining_ms":9000})";
  // Finalising is refused, so the files stay committed but the reload is skipped.
  script.on("display.preview.finalize").error = "preview_expired";
  Compositor compositor(d, script);
  const std::string id = timedId("preview-refused-0123456");
  auto r = d.apply(text, id, {"--report-reload", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(member(r.out, "ok"), "false");
  EXPECT_EQ(member(r.out, "save"), "\"saved\"");
  EXPECT_EQ(member(r.out, "display"), "\"failed\"");
  EXPECT_EQ(member(r.out, "reload"), "\"not_requested\"");
  EXPECT_EQ(nested(r.out, "failure", "message"), "\"DisplayFinalizeFailed\"");
  EXPECT_EQ(r.err, "reload=not_requested\n");
  ASSERT_TRUE(compositor->waitIdle());
  EXPECT_EQ(compositor->count("command"), 0u);
  EXPECT_EQ(d.toolReloads(), 0u);
  // The decision is stored and the journal cleared, since the commit itself completed.
  EXPECT_TRUE(lmtest::exists(d.receipt(id, "decision")));
  EXPECT_FALSE(lmtest::exists(d.writerRoot() + "/active.json"));
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), "[layout]\ngaps_inner = 7\n");

  // Without an operation id no token is offered to the compositor.
  auto plain = d.sb.config({"apply", "--request", "-"}, d.previewRequest());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, failure("operation_record_required", "OperationRecordRequired"));
}

// A file changed by another program while the compositor authorises the preview, be it
// one the apply writes or not: the compositor authorised texts that are no longer on
// disk, so nothing is written and nothing more is said to it. The loaded texts stand:
// the save failed, which is no uncertainty.
TEST(PreviewCli, AFileChangedWhileThePreviewIsAuthorisedIsNotCommittedAndTheSaveFailed) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"the file the apply writes", "layout", "[layout]\ngaps_inner = 5\n"},
      {"a file the apply leaves alone", "wm", "[blur]\nradius = 5\n[[output]]\nname = \"DP-2\"\nscale = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewDesk d;
    // wm is written before the request is built, so in the second case the fake's write is a real
    // change to a file the apply does not touch.
    lmtest::writeFile(d.sb.file("wm"), "[blur]\nradius = 5\n");
    const std::string text = d.previewRequest();
    const std::string layout = lmtest::readFile(d.sb.file("layout"));
    lmtest::FakeScript script = acknowledging();
    auto& authorize = script.on("display.preview.authorize");
    authorize.result = R"({"remaining_ms":9000})";
    // While answering authorize, the fake writes the given text to the file, as another program
    // would.
    authorize.write_path = d.sb.file(c.file);
    authorize.write_text = c.text;
    script.on("display.preview.finalize").result = "{}";
    Compositor compositor(d, script);
    const std::string id = timedId("preview-edited-01234567");
    auto r = d.apply(text, id, {"--report-reload", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(member(r.out, "ok"), "false");
    EXPECT_EQ(member(r.out, "save"), "\"failed\"");
    EXPECT_EQ(nested(r.out, "failure", "code"), "\"external_change\"");
    EXPECT_EQ(member(r.out, "display"), "\"not_requested\"");
    EXPECT_EQ(member(r.out, "reload"), "\"not_requested\"");
    EXPECT_EQ(member(r.out, "after_generation"), "null");
    EXPECT_EQ(member(r.out, "files"), "null");
    EXPECT_EQ(d.status(id).out, r.out);
    // The other program's text stays on disk; nothing was rolled over it.
    EXPECT_EQ(lmtest::readFile(d.sb.file(c.file)), c.text);
    if (std::string(c.file) != "layout") EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), layout);
    EXPECT_FALSE(lmtest::exists(d.writerRoot() + "/active.json"));
    EXPECT_FALSE(lmtest::exists(d.receipt(id, "decision")));
    ASSERT_TRUE(compositor->waitIdle());
    // After authorize the compositor hears nothing more: no finalize and no reload.
    EXPECT_EQ(compositor->ops(), (std::vector<std::string>{"hello", "display.preview.authorize"}));
  }
}

// The compositor leaves the commit a millisecond and the disk takes longer: the commit
// stops at its deadline, the recovery rolls it back and records "failed", and the result
// says so.
TEST(PreviewCli, ACommitPastItsDeadlineIsRolledBackAndReportedAsFailed) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  PreviewDesk d;
  const std::string text = d.previewRequest();
  const std::string layout = lmtest::readFile(d.sb.file("layout"));
  lmtest::FakeScript script = acknowledging();
  // The compositor grants 1001 ms for the commit.
  script.on("display.preview.authorize").result = R"({"remaining_ms":1001})";
  script.on("display.preview.finalize").result = "{}";
  Compositor compositor(d, script);
  const std::string id = timedId("preview-expired-0123456");
  // Every sync held for 20 ms, as a slow disk would.
  std::vector<std::string> env = d.sb.env();
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  // strace holds each fsync for 20000 µs, 20 ms, before it returns, and writes its own trace to
  // /dev/null.
  auto r = lmtest::run(lmtest::strace::command({"-o", "/dev/null", "-e", "trace=fsync", "-e",
                                                "inject=fsync:delay_exit=20000"},
                                               {LUMAREN_CONFIG_BIN, "apply", "--request", "-", "--result", "v1",
                                                "--operation-id", id, "--report-reload", "1"}),
                       env, text, d.sb.root.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(member(r.out, "ok"), "false");
  EXPECT_EQ(nested(r.out, "failure", "code"), "\"commit_expired\"");
  EXPECT_EQ(member(r.out, "save"), "\"failed\"");
  EXPECT_EQ(member(r.out, "display"), "\"not_requested\"");
  EXPECT_EQ(member(r.out, "reload"), "\"not_requested\"");
  const std::string decision = slurp(d.receipt(id, "decision"));
  EXPECT_EQ(member(decision, "save"), "\"failed\"");
  EXPECT_EQ(member(r.out, "files"), member(decision, "files"));
  // The files list marks the written file as rolled back.
  EXPECT_NE(member(r.out, "files").find("\"rolled_back\""), std::string::npos) << r.out;
  EXPECT_EQ(d.status(id).out, r.out);
  EXPECT_EQ(lmtest::readFile(d.sb.file("layout")), layout);
  EXPECT_FALSE(lmtest::exists(d.writerRoot() + "/active.json"));
  ASSERT_TRUE(compositor->waitIdle());
  // As with a changed file, the compositor hears nothing after authorize.
  EXPECT_EQ(compositor->ops(), (std::vector<std::string>{"hello", "display.preview.authorize"}));
}
