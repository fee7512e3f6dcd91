// An apply killed for real at a system call, through the whole program: strace kills
// lumaren-config at a chosen call, then the next command must find every file wholly
// old or wholly new, the journal settled and the operation's receipts telling the truth.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/strace_inject.h"

namespace {

using lmtest::Sandbox;
using lmtest::Spawned;
using lmtest::strace::Call;

// Directory put first on PATH when a Desk is built with tools. The fake control tool there logs
// its calls and answers from the reply file.
const std::string kFakeTools = std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin";

// Reads a file, or gives "" when it does not exist, so absent receipts and logs compare as empty
// instead of failing the read.
std::string slurp(const std::string& path) { return lmtest::exists(path) ? lmtest::readFile(path) : ""; }

using lmtest::contentOf;

// Returns one top-level member as stringified JSON, so a string keeps its quotes. Marker texts
// stand in for unparsable output or an absent member, so a crashed command's output can still be
// compared.
std::string member(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v.has_value() || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  return m == nullptr ? "<absent>" : lm::json::stringify(*m);
}

// Drops the first and last character when the text is at least two long and starts with a quote,
// giving the bare text of a string member from member().
std::string unquoted(const std::string& json) {
  return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : json;
}

// The writer's own temporary files (".lumaren-", 16 hexadecimal digits, ".tmp") anywhere
// under `dir`, as paths below it.
void ourTemporaries(const std::string& dir, const std::string& below, std::vector<std::string>& out) {
  // Recurses with lstat, so links are not followed. A match has exactly 29 characters: ".lumaren-"
  // (9), then 16 lower-case hex digits at positions 9 to 24, then ".tmp" at 25. find_first_not_of
  // returning 25 proves all 16 are hex, so names with upper-case digits or another length do not
  // match.
  for (const std::string& name : lmtest::listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ourTemporaries(path, below + name + "/", out);
    } else if (name.size() == 29 && name.rfind(".lumaren-", 0) == 0 && name.compare(25, 4, ".tmp") == 0 &&
               name.find_first_not_of("0123456789abcdef", 9) == 25) {
      out.push_back(below + name);
    }
  }
}
// Joins the found paths with spaces, or gives "" when none are found; callers test for "" and look
// for a space to tell one path from several.
std::string ourTemporaries(const std::string& dir) {
  std::vector<std::string> found;
  ourTemporaries(dir, "", found);
  std::string out;
  for (const std::string& f : found) out += (out.empty() ? "" : " ") + f;
  return out;
}

// Builds an operation id from the current second and a tail, padded with x up to 32 characters; a
// longer tail is left as it is. Each call site passes a distinct tail, so ids made within the same
// second differ.
std::string timedId(const std::string& tail) {
  std::string id = std::to_string(static_cast<int64_t>(::time(nullptr))) + "-" + tail;
  while (id.size() < 32) id += 'x';
  return id;
}

// A user's desk: configuration files, the fake control tool, and one request file.
// Linked, wm, layout and rules are kept in dots/ as a link farm keeps them: wm by a
// relative link, layout by a chain of two, rules by a link to a file not made yet.
struct Desk {
  Sandbox sb;
  std::string request_path;
  bool linked = false;
  // Links are made first, with relative targets, so applies run through them. PATH names either
  // the fake tools or a directory that does not exist, so no other program is found. The reply
  // file makes the fake tool report success.
  explicit Desk(bool tools, bool linked_files = false) : linked(linked_files) {
    if (linked) {
      lmtest::makeDirs(sb.root / "dots/current");
      lmtest::makeDirs(sb.root / "dots/store");
      for (const auto& [at, says] : links()) {
        EXPECT_EQ(::symlink(says.c_str(), at.c_str()), 0) << at;
      }
    }
    sb.path = tools ? kFakeTools + ":/usr/bin:/bin" : sb.root / "nothing";
    sb.extra.push_back("FAKE_DUZAZUVURE_LOG=" + toolLog());
    lmtest::writeFile(sb.root / "reply.json", R"({"ok":true,"status":"applied"})");
    sb.extra.push_back("FAKE_DUZAZUVURE_REPLY=" + (sb.root / "reply.json"));
    // strace holds the process with ptrace, which the leak checker needs too.
    sb.extra.push_back("ASAN_OPTIONS=detect_leaks=0");
    request_path = sb.root / "request.json";
  }
  std::string toolLog() const { return sb.root / "duzazuvure.log"; }
  // Where the file's text lives.
  std::string holder(const std::string& name) const {
    // Outside link mode, and for every other file, the text lives at the sandbox path; layout's
    // chain of two links ends at dots/store/layout.toml.
    if (!linked || (name != "wm" && name != "layout" && name != "rules")) return sb.file(name);
    return sb.root / (name == "layout" ? "dots/store/layout.toml" : "dots/" + name + ".toml");
  }
  // Each pair is a link and the exact target text it must keep. The rules target does not exist
  // until an apply writes it, so the writer has to create the file the link leads to while leaving
  // the link in place.
  std::vector<std::pair<std::string, std::string>> links() const {
    if (!linked) return {};
    return {{sb.file("wm"), "../../dots/wm.toml"},
            {sb.file("layout"), "../../dots/current/layout.toml"},
            {sb.root / "dots/current/layout.toml", "../store/layout.toml"},
            {sb.file("rules"), "../../dots/rules.toml"}};
  }
  // "" while every link is the link it was.
  std::string changedLinks() const {
    std::string out;
    for (const auto& [at, says] : links()) {
      // readlink does not terminate the buffer, so the text is built from the returned length. A
      // link that is gone or was replaced by a file gives n < 0 and is listed as changed.
      char buf[4096];
      const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
      if (n < 0 || std::string(buf, static_cast<size_t>(n)) != says) out += at + " ";
    }
    return out;
  }
  // The journal and receipts live under the state directory, apart from the configuration files,
  // so a crash cannot leave them among the files they describe.
  std::string writerRoot() const { return sb.state_home + "/lumaren/config-writer"; }
  std::string journal() const { return writerRoot() + "/active.json"; }
  std::string receipt(const std::string& id, const std::string& kind) const {
    return writerRoot() + "/receipts/" + id + "." + kind;
  }
  Spawned config(const std::vector<std::string>& args, const std::string& tag) const {
    std::vector<std::string> argv = {LUMAREN_CONFIG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return lmtest::spawnToFile(argv, sb.env(), sb.root / tag);
  }
  // Runs the raw command and returns its generation, the value requests must give as
  // expected_generation. It runs the program once per call.
  std::string generation() const {
    Spawned r = config({"raw", "--file", "wm"}, "raw.out");
    return unquoted(member(r.out, "generation"));
  }
  std::vector<std::string> applyArgs(const std::string& id) const {
    return {"apply", "--request", request_path, "--result", "v1", "--operation-id", id, "--report-reload", "1"};
  }
  std::vector<std::string> applyCommand(const std::string& id) const {
    std::vector<std::string> argv = {LUMAREN_CONFIG_BIN};
    for (auto& a : applyArgs(id)) argv.push_back(a);
    return argv;
  }
  // Runs the whole apply once under strace without injection, listing each system call. The run
  // must succeed, so the later injections hit calls of an apply that works.
  std::vector<Call> countCalls(const std::string& id) const {
    auto count = lmtest::strace::countCalls(applyCommand(id), sb.env(), sb.root / "count.out");
    EXPECT_EQ(count.run.status, 0) << count.run.out << slurp(sb.root / "count.out.err");
    return count.calls;
  }
  // The apply killed, or its call failed, at `at`.
  Spawned interrupted(const std::string& id, const Call& at, std::string_view action, const std::string& tag) const {
    return lmtest::strace::injectAt(applyCommand(id), sb.env(), at, action, sb.root / tag);
  }
};

// ---- Killed after the commit, before the result was stored ----

TEST(ApplyCrash, KilledAfterItsCommitTheOperationIsRecoveredAndNeverRunAgain) {
  // Skips when strace cannot trace processes in this environment.
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  const std::string old_text = "[layout]\ngaps_inner = 3\n", new_text = "[layout]\ngaps_inner = 7\n";
  // The request is rebuilt for each Desk because its expected generation is read from that Desk's
  // own files.
  auto setUp = [&](Desk& d) {
    lmtest::writeFile(d.sb.file("layout"), old_text);
    lmtest::writeFile(d.request_path, R"({"protocol":1,"expected_generation":")" + d.generation() +
                                          R"(","changes":[{"id":"layout.gaps_inner","value":7}]})");
  };
  std::vector<Call> calls;
  {
    Desk d(true);
    setUp(d);
    // Calls are listed in a throwaway Desk with the same setup, so the later Desks should make the
    // same calls in the same order.
    calls = d.countCalls(timedId("count-0123456789abcdefg"));
  }
  // Finds the first call whose name starts with prefix, so variants such as renameat also match,
  // and whose path ends with suffix.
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
  // All three points come after the commit: the layout file already holds the new text, and no
  // result receipt exists yet.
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
    Spawned crashed = d.interrupted(id, *p.call, "signal=KILL", "crash.out");
    // notKilled gives "" when the run really died at the injected call; otherwise it gives the
    // reason it did not.
    ASSERT_EQ(lmtest::strace::notKilled(crashed), "") << p.name;
    ASSERT_EQ(slurp(d.sb.file("layout")), new_text) << p.name;
    ASSERT_FALSE(lmtest::exists(d.receipt(id, "result"))) << p.name;
    const std::string reloads = slurp(d.toolLog());

    // operation-status must rebuild the outcome from what the crash left. It reports recovered and
    // saved, the generation before the apply, today's generation, committed files, and no journal
    // left behind.
    Spawned status = d.config({"operation-status", "--operation-id", id}, "status.out");
    EXPECT_EQ(status.status, 0) << p.name;
    EXPECT_EQ(member(status.out, "receipt"), "\"recovered\"") << p.name << ": " << status.out;
    EXPECT_EQ(member(status.out, "save"), "\"saved\"") << p.name;
    EXPECT_EQ(member(status.out, "before_generation"), "\"" + gen + "\"") << p.name;
    const std::string after = d.generation();
    EXPECT_EQ(member(status.out, "after_generation"), "\"" + after + "\"") << p.name;
    EXPECT_NE(member(status.out, "files").find(R"("decision":"committed")"), std::string::npos) << p.name;
    EXPECT_FALSE(lmtest::exists(d.journal())) << p.name;

    // The settings application retries with the same id: it learns the outcome and
    // nothing runs again, neither the commit nor the reload.
    struct stat before_retry;
    // The layout file's inode is kept before the retry. Replacing the file by rename would change
    // the inode, so an unchanged inode shows the retry did not rewrite it.
    ASSERT_EQ(stat(d.sb.file("layout").c_str(), &before_retry), 0);
    Spawned retried = d.config(d.applyArgs(id), "retry.out");
    EXPECT_EQ(retried.status, 0) << p.name;
    // The retry must print exactly the status document with nothing on stderr. An unchanged tool
    // log shows that no second reload ran.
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

// The generation is read after the old files are written, so the request matches them. The request
// replaces wm and layout, creates rules, and keeps backups inside the sandbox.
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

// kill delivers SIGKILL at the call; eio makes the call return EIO and lets the program go on.
enum class Action { kill, eio };

struct Verdict {
  std::string why;  // "" when everything held
  bool ended_new = false;
};

// Runs the apply, killed or failed at `at`, then the next command and the questions
// the settings application would ask.
Verdict interruptAndSettle(const Call& at, Action action, const std::string& tag, bool linked) {
  // Each point gets a fresh Desk without the fake tools, so the points share no files and can run
  // on separate threads.
  Desk d(false, linked);
  threeFileDesk(d);
  const std::string id = timedId("sweep-" + tag + "-0123456789abcdef");
  Verdict v;
  auto fail = [&](const std::string& s) { v.why += s + "; "; };
  Spawned run = action == Action::kill ? d.interrupted(id, at, "signal=KILL", "crash.out")
                                       : d.interrupted(id, at, "error=EIO", "failed.out");
  // A kill that did not actually stop the process makes the point meaningless, so its reason is
  // returned as the verdict.
  if (action == Action::kill && !lmtest::strace::notKilled(run).empty()) {
    v.why = lmtest::strace::notKilled(run);
    return v;
  }
  // Journal and intent receipt are noted before the next command, which may settle them.
  const bool journal_left = lmtest::exists(d.journal());
  const bool intent_left = lmtest::exists(d.receipt(id, "intent"));

  // The next command is a plain read. It must succeed, show the text the file now holds, and leave
  // no journal behind.
  Spawned next = d.config({"raw", "--file", "wm"}, "next.out");
  if (next.status != 0) {
    v.why = "the next command failed: " + next.out;
    return v;
  }
  auto wm = contentOf(d.holder("wm")), layout = contentOf(d.holder("layout")), rules = contentOf(d.holder("rules"));
  // contentOf gives an empty optional for a missing file, so "all old" includes the rules file not
  // existing.
  const bool all_old = wm == kWmOld && layout == kLayoutOld && !rules;
  const bool all_new = wm == kWmNew && layout == kLayoutNew && rules == kRulesNew;
  v.ended_new = all_new;
  if (wm != kWmOld && wm != kWmNew) fail("wm is neither old nor new");
  if (layout != kLayoutOld && layout != kLayoutNew) fail("layout is neither old nor new");
  if (rules && rules != kRulesNew) fail("the new rules file is incomplete");
  if (!all_old && !all_new) fail("some files are old and some new");
  std::string shown;
  lm::json::appendString(shown, wm.value_or(""));
  // raw's source member is compared with wm's text encoded the same way, by appendString.
  if (member(next.out, "source") != shown) fail("raw shows another text than the file holds");
  if (lmtest::exists(d.journal())) fail("the journal is still there");
  if (const std::string changed = d.changedLinks(); !changed.empty()) fail("links changed: " + changed);

  const std::string decision = slurp(d.receipt(id, "decision"));
  const std::string save = unquoted(member(decision, "save"));
  // A journal left by the crash must produce a decision receipt. Its save must say saved for new
  // files and failed for old ones, and its files must say committed or rolled_back to match.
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
  Spawned status = d.config({"operation-status", "--operation-id", id}, "status.out");
  if (status.status != 0) fail("operation-status failed: " + status.out);
  const std::string told = unquoted(member(status.out, "save"));
  if (all_new && told != "saved") fail("the status says '" + told + "' for saved files");
  if (all_old && told == "saved") fail("the status says saved for old files");
  // When the printed result was complete, operation-status must return that same document.
  if (action == Action::eio && run.status == 0 && member(run.out, "receipt") == "\"complete\"" &&
      status.out != run.out) {
    fail("the stored result differs from the printed one");
  }
  Spawned retried = d.config(d.applyArgs(id), "retry.out");
  if (retried.status != 0) fail("the retry failed: " + retried.out);
  // An intent receipt means the operation began, so the retry must only answer like
  // operation-status and change no file. Without one nothing began, so the retry must perform the
  // apply and create rules.
  if (intent_left) {
    if (retried.out != status.out) fail("the retry ran again instead of answering the status");
    if (contentOf(d.holder("wm")) != wm || contentOf(d.holder("rules")) != rules) fail("the retry changed files");
  } else if (unquoted(member(retried.out, "save")) != "saved" || contentOf(d.holder("rules")) != kRulesNew) {
    fail("a retry of an operation that never began did not apply it: " + retried.out.substr(0, 200));
  }

  // No temporary file of a killed write outlives the next write into its directory. A
  // retry that only answered wrote no backups, so those may wait for the next apply.
  const std::string left = ourTemporaries(d.sb.root.path);
  // No temporary may remain. The one exception is when the retry only answered: then a single
  // leftover path under backups/ (no space in the list) may wait for a later apply.
  const bool only_backups = left.empty() || (left.rfind("backups/", 0) == 0 && left.find(' ') == std::string::npos);
  if (!left.empty() && !(intent_left && only_backups)) fail("temporary files left: " + left);
  return v;
}

TEST(ApplyCrash, AWriteKilledOutsideTheJournalLeavesNoTemporaryFileOnceTheNextApplyWritesThere) {
  // (A backup's folder is named by its generation: the next apply's backups clear the
  // folders of every generation.)
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  // Files of other programs whose names come close to the writer's own.
  const std::vector<std::string> theirs = {".lumaren-0123456789ABCDEF.tmp", ".lumaren-0123456789abcde.tmp",
                                           ".lumaren-0123456789abcdef.tmp.part", "lumaren-0123456789abcdef.tmp",
                                           ".lumaren-settings.tmp"};
  struct Case {
    const char* name;
    std::function<void(Desk&)> setUp;         // the first request, whose write is killed
    std::function<std::string(Desk&)> where;  // the directory of the killed write
    std::function<void(Desk&)> next;          // the request of the apply after it
  };
  const std::string cursor = R"("changes":[{"id":"desktop.cursor.managed","value":true},)"
                             R"({"id":"desktop.cursor.theme","value":"Adwaita"},{"id":"desktop.cursor.size","value":24}])";
  auto requestOf = [](Desk& d, const std::string& members) {
    lmtest::writeFile(d.request_path,
                      R"({"protocol":1,"expected_generation":")" + d.generation() + "\"," + members + "}");
  };
  auto cursorDesk = [&](Desk& d) {
    lmtest::makeDirs(d.sb.data_home + "/icons/Adwaita/cursors");
    requestOf(d, cursor);
  };
  // The first two cases kill a backup write. The second edits the input file so the generation
  // changes and the next backups go into another folder. The cursor cases kill a write into a
  // session environment directory or a GTK settings directory, and then only sync the cursor.
  const Case cases[] = {
      {"a backup", threeFileDesk, [](Desk& d) { return d.sb.root / "backups/" + d.generation(); },
       [](Desk&) {}},  // nothing was committed: the same request again
      // The files changed meanwhile: the next backups go into another generation's folder.
      {"a backup, then one of another generation", threeFileDesk,
       [](Desk& d) { return d.sb.root / "backups/" + d.generation(); },
       [](Desk& d) {
         lmtest::writeFile(d.sb.file("input"), "# edited since\n");
         threeFileDesk(d);
       }},
      {"the uwsm session file", cursorDesk, [](Desk& d) { return d.sb.config_home + "/uwsm/env-lumaren.d"; },
       [&](Desk& d) { requestOf(d, R"("sync_cursor":true)"); }},
      {"a GTK settings file", cursorDesk, [](Desk& d) { return d.sb.config_home + "/gtk-3.0"; },
       [&](Desk& d) { requestOf(d, R"("sync_cursor":true)"); }},
  };
  for (const Case& c : cases) {
    std::optional<Call> at;
    {
      Desk d(false);
      c.setUp(d);
      const std::string dir = c.where(d);
      // The point is the first write whose descriptor refers to a writer temporary in that
      // directory, found in an uninjected run.
      for (const Call& call : d.countCalls(timedId("count-0123456789abcdefg"))) {
        if (call.name == "write" && call.fdpath.rfind(dir + "/.lumaren-", 0) == 0) {
          at = call;
          break;
        }
      }
    }
    ASSERT_TRUE(at) << c.name << ": no write into its directory";
    Desk d(false);
    c.setUp(d);
    const std::string dir = c.where(d);
    Spawned crashed = d.interrupted(timedId("killed-0123456789abcdef"), *at, "signal=KILL", "crash.out");
    ASSERT_EQ(lmtest::strace::notKilled(crashed), "") << c.name;
    // The kill must leave a temporary there, or the check after the next apply would pass without
    // testing anything.
    ASSERT_NE(ourTemporaries(dir), "") << c.name << ": the kill left nothing to clear";
    for (const std::string& name : theirs) lmtest::writeFile(dir + "/" + name, "theirs");

    c.next(d);
    Spawned next = d.config(d.applyArgs(timedId("next-0123456789abcdefgh")), "next.out");
    ASSERT_EQ(next.status, 0) << c.name << next.out;
    ASSERT_EQ(member(next.out, "ok"), "true") << c.name << next.out;
    // After the next apply, no writer temporary may remain anywhere in the sandbox, and each decoy
    // must keep its content.
    EXPECT_EQ(ourTemporaries(d.sb.root.path), "") << c.name;
    for (const std::string& name : theirs) EXPECT_EQ(slurp(dir + "/" + name), "theirs") << c.name << " " << name;
  }
}

void everyCrashPointOfAThreeFileApply(bool linked) {
  std::vector<Call> calls;
  {
    Desk d(false, linked);
    threeFileDesk(d);
    calls = d.countCalls(timedId("count-0123456789abcdefg"));
    ASSERT_EQ(slurp(d.holder("rules")), kRulesNew) << "the uninjected apply did not apply";
    ASSERT_EQ(d.changedLinks(), "");
  }
  // Keeps the n of the last listed call of each name, printed in the summary as that name's count.
  std::map<std::string, int> per_name;
  for (const Call& c : calls) per_name[c.name] = c.n;
  std::string summary;
  for (const auto& [name, count] : per_name) summary += " " + name + "=" + std::to_string(count);
  // Names are matched by prefix. Each kind must occur at least once, or the sweep would miss a
  // whole class of crash points.
  for (const char* kind : {"write", "fsync", "rename", "unlink", "mkdir"}) {
    int seen = 0;
    for (const auto& [name, count] : per_name) seen += name.rfind(kind, 0) == 0 ? count : 0;
    EXPECT_GT(seen, 0) << "the apply never calls " << kind << ":" << summary;
  }

  struct Point {
    Call call;
    Action action;
  };
  // Every listed call is tried twice, once killed and once failed with EIO.
  std::vector<Point> points;
  for (Action action : {Action::kill, Action::eio}) {
    for (const Call& c : calls) points.push_back({c, action});
  }
  std::vector<Verdict> verdicts(points.size());
  // Each verdict is stored at its own index, so the threads write to no shared slot.
  lmtest::onThreads(points.size(), [&](size_t i) {
    verdicts[i] = interruptAndSettle(points[i].call, points[i].action, std::to_string(i), linked);
  });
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

TEST(ApplyCrash, EveryCrashPointAndFailedCallOfAThreeFileApplyLeavesEachFileWholeAndTheReceiptsTrue) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  everyCrashPointOfAThreeFileApply(false);
}

// The same with the files kept as links: each link stays, and the files they lead to
// end wholly old or wholly new.
TEST(ApplyCrash, EveryCrashPointAndFailedCallOfAThreeFileApplyThroughLinksKeepsTheLinks) {
  std::string why;
  if (!lmtest::strace::usable(why)) GTEST_SKIP() << why;
  everyCrashPointOfAThreeFileApply(true);
}

}  // namespace
