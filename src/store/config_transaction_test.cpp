/*
 * Tests for the configuration transaction store. They cover durable and document writes, the path
 * helpers, how the state root follows the environment, operation ids, the writer lock, the journal
 * codec and its validation, size-limited reads, and commit and recovery. Each fixture test points
 * XDG_STATE_HOME and HOME into its own sandbox, so the state root, lock, journal and receipts all
 * live there. journalOf builds journals whose lengths and digests satisfy validate, so each
 * refusal case breaks exactly one rule. commit, recover and pending all need a held Lock, which
 * tests take first. The journal on disk records a prepared phase before files change and a
 * committed phase after the commit point. Recovery uses that phase to roll back or forward.
 */
#include "store/config_transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runtime/process.h"
#include "store/config_document.h"
#include "store/config_transaction_paths.h"
#include "support/env_guard.h"
#include "support/file_modes.h"
#include "support/outside_lock.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

namespace ct = ConfigTransaction;
using lm::Error;

using lmtest::modeOf;
using lmtest::UmaskGuard;

// Exit status of a short outside program (full path), or -1.
int runStatus(const std::vector<std::string>& argv) { return lmtest::run(argv, {"PATH=/usr/bin:/bin"}).status; }

// Every test runs with its own state directory and never sees the real one.
class ConfigTx : public ::testing::Test {
 protected:
  // Sandbox directory for the test; the state root, the lock file, the journal and the
  // configuration files all lie below it.
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  // The state root rootPath is expected to derive from the XDG_STATE_HOME set in SetUp;
  // StateRootFollowsTheEnvironment checks the same rule directly.
  std::string root;

  // Both variables point into the sandbox, so whichever one rootPath ends up using, nothing
  // outside tmp is read or written.
  void SetUp() override {
    env.set("XDG_STATE_HOME", tmp / "state");
    env.set("HOME", tmp / "home");
    root = tmp / "state/lumaren/config-writer";
    // cfg/ exists up front because most tests write their files there directly rather than through
    // a writer that creates parents.
    lmtest::makeDirs(tmp / "cfg");
  }

  std::string cfg(const std::string& name) const { return tmp / ("cfg/" + name); }
  // The one active journal has a fixed name in the state root; its presence is what pending
  // reports, and what commit refuses to run over.
  std::string journalFile() const { return root + "/active.json"; }
  // Receipts are named after the operation id; the suffix is a separate argument of receiptPath,
  // as the ".intent" case below shows.
  std::string receiptFile(const std::string& id) const { return root + "/receipts/" + id + ".decision"; }
};

// An operation id that validOperationId accepts: 35 characters of digits, lower-case letters and
// one hyphen, inside the 16 to 64 range.
const std::string kOp = "1700000000-opabcdefghijklmnopqrstuv";

// One file's change for journalOf. An empty before means the file did not exist. The 0600 default
// matches what the decoder assumes when mode is missing.
struct FileChange {
  std::string path;
  std::optional<std::string> before;
  std::string after;
  uint32_t mode = 0600;
};

// The 64-character ids and 16-character generations are the lengths validate demands. Digests are
// computed from the texts, so the journal is valid until a test breaks one rule. Passing no
// operation id gives a journal whose settlement writes no receipt.
ct::Journal journalOf(const std::vector<FileChange>& changes, std::optional<std::string> op = kOp) {
  ct::Journal j;
  j.transaction_id = std::string(64, 't');
  j.operation_id = std::move(op);
  j.candidate_digest = std::string(64, 'c');
  j.before_generation = "0123456789abcdef";
  j.after_generation = "fedcba9876543210";
  for (const FileChange& c : changes) {
    ct::Entry e;
    e.path = c.path;
    e.before = c.before;
    // The before digest exists exactly when the before text does; validate refuses a journal with
    // either one alone.
    if (c.before) e.before_digest = ct::digest(*c.before);
    e.after = c.after;
    e.after_digest = ct::digest(c.after);
    e.mode = c.mode;
    j.entries.push_back(std::move(e));
  }
  return j;
}

using lmtest::contentOf;

// ---- Durable writes ----

TEST_F(ConfigTx, DurableWriteCreatesPrivateParentsAndKeepsTheExactMode) {
  UmaskGuard mask(077);  // would turn 0640 into 0600 if it applied
  std::string path = tmp / "a/b/c/file.toml";
  // None of a, a/b or a/b/c exists yet; durableWrite creates each with 0700, and the file gets
  // 0640 exactly, since the umask does not apply.
  ASSERT_TRUE(ct::durableWrite(path, "x = 1\n", 0640));
  EXPECT_EQ(lmtest::readFile(path), "x = 1\n");
  EXPECT_EQ(modeOf(path), 0640u);
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp / dir), 0700u) << dir;

  // Replacing gives the new mode and leaves nothing else in the directory.
  ASSERT_TRUE(ct::durableWrite(path, "x = 2\n", 0604));
  EXPECT_EQ(lmtest::readFile(path), "x = 2\n");
  EXPECT_EQ(modeOf(path), 0604u);
  // The replacement went through a temporary file beside the target; only the target may remain
  // once the rename is done.
  EXPECT_EQ(lmtest::listDir(tmp / "a/b/c"), std::vector<std::string>{"file.toml"});
}

TEST_F(ConfigTx, PathsWithoutADirectoryPartAreRefused) {
  // A bare name has no parent directory to create or sync, so it is refused rather than resolved
  // against the working directory. "/" is refused as well, because parentOf gives none for it.
  EXPECT_EQ(ct::durableWrite("active.json", "{}", 0600).error(), Error::InvalidJournal);
  EXPECT_EQ(ct::makeParents("active.json").error(), Error::InvalidJournal);
  EXPECT_EQ(ct::makeParents("/").error(), Error::InvalidJournal);
  // The refusal happens before anything is created in the working directory.
  EXPECT_FALSE(lmtest::exists("active.json"));
}

TEST(ConfigTxPaths, DirectoryAndNameIgnoreRepeatedAndTrailingSlashes) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
    std::string base;
  } cases[] = {
      {"/wm.toml", "/", "wm.toml"},    {"//wm.toml", "/", "wm.toml"},  {"/a/b", "/a", "b"},
      {"/a//b", "/a", "b"},            {"/a/b//", "/a", "b"},          {"a/b", "a", "b"},
      {"wm.toml", std::nullopt, "wm.toml"}, {"/", std::nullopt, ""},  {"///", std::nullopt, ""},
  };
  // parentOf ignores trailing slashes and collapses the run of slashes before the last component,
  // so "/a/b//" gives "/a" and "b", and "//wm.toml" gives "/". A path of slashes only has no
  // parent and an empty base.
  for (const auto& c : cases) {
    EXPECT_EQ(ct::detail::parentOf(c.path), c.parent) << c.path;
    EXPECT_EQ(ct::detail::baseOf(c.path), c.base) << c.path;
  }
}

// Runs f with writes limited to a few bytes, so writing a larger file fails midway.
lm::Status withTinyFileLimit(const std::function<lm::Status()>& f) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which would end the test process. Ignored, the
  // write fails with EFBIG instead, which the writers report as FileTooBig.
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Four bytes: the old three-byte text fits, but the 29-byte replacement text fails partway
  // through its write.
  tiny.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &tiny);
  lm::Status s = f();
  // The limit and the handler are put back in reverse order, so later tests write normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  return s;
}

TEST_F(ConfigTx, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  std::string path = cfg("wm.toml");
  lmtest::writeFile(path, "old", 0640);
  ConfigDocument::Document doc("a text longer than the limit\n");
  std::vector<std::function<lm::Status()>> writers = {
      [&] { return ct::durableWrite(path, "a text longer than the limit\n", 0600); },
      [&] { return doc.write(path); },
  };
  for (auto& write : writers) {
    // Both writers run under the limit. Each must report FileTooBig and keep the old text and its
    // 0640 mode, and the partial temporary file must be removed.
    lm::Status s = withTinyFileLimit(write);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::FileTooBig);
    EXPECT_EQ(lmtest::readFile(path), "old");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(lmtest::listDir(tmp / "cfg"), std::vector<std::string>{"wm.toml"});
  }
}

TEST_F(ConfigTx, AWriteRefusedJustBeforeItsRenameLeavesTheFileAsItIs) {
  std::string path = cfg("wm.toml");
  lmtest::writeFile(path, "old", 0640);
  std::vector<std::string> seen;
  // durableWrite calls this hook after the new text is complete in its temporary file and before
  // the rename. Returning an error aborts the write with that same error.
  auto refuse = [&]() -> lm::Status {
    // The new text is complete beside the file, which is still the old one.
    seen = lmtest::listDir(tmp / "cfg");
    EXPECT_EQ(lmtest::readFile(path), "old");
    return Error::RecoveryConflict;
  };
  lm::Status s = ct::durableWrite(path, "new", 0600, refuse);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::RecoveryConflict);
  // Two names: the untouched target and the temporary file holding the complete new text.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(lmtest::readFile(path), "old");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(lmtest::listDir(tmp / "cfg"), std::vector<std::string>{"wm.toml"});
  // A hook that returns an empty Status lets the rename proceed, so the same call succeeds.
  ASSERT_TRUE(ct::durableWrite(path, "new", 0600, [] { return lm::Status(); }));
  EXPECT_EQ(lmtest::readFile(path), "new");
}

TEST_F(ConfigTx, DocumentWriteUsesTheUmaskAndOrdinaryDirectories) {
  // Document writes honour the umask, unlike durableWrite: 0666 & ~027 gives 0640 for the file and
  // 0777 & ~027 gives 0750 for each new directory.
  UmaskGuard mask(027);
  std::string path = tmp / "backup/one/wm.toml";
  ConfigDocument::Document doc("a = 'b'\r\n");
  ASSERT_TRUE(doc.write(path));
  EXPECT_EQ(lmtest::readFile(path), "a = 'b'\r\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(modeOf(tmp / "backup"), 0750u);
  EXPECT_EQ(modeOf(tmp / "backup/one"), 0750u);

  // An existing file is replaced whole and keeps its own permissions: a private file
  // must not become readable by others because the desktop was synchronised.
  chmod(path.c_str(), 0600);
  ConfigDocument::Document shorter("x");
  // The file was set to 0600 first; the write replaces its content whole but keeps 0600 instead of
  // the 0640 the umask would give a new file.
  ASSERT_TRUE(shorter.write(path));
  EXPECT_EQ(lmtest::readFile(path), "x");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(lmtest::listDir(tmp / "backup/one"), std::vector<std::string>{"wm.toml"});
}

// ---- State directory ----

TEST_F(ConfigTx, StateRootFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    // An unset variable is an empty optional, which env.set is given below.
    std::optional<std::string> root;  // none: ConfigPathUnavailable
  } cases[] = {
      {"/s", "/h", "/s/lumaren/config-writer"},
      {std::nullopt, "/h", "/h/.local/state/lumaren/config-writer"},
      {std::nullopt, "", "/.local/state/lumaren/config-writer"},
      {"", "/h", std::nullopt},  // set but empty: no silent fall-back to HOME
      {"state", "/h", std::nullopt},
      {std::nullopt, "h", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // XDG_STATE_HOME wins when it is absolute. When it is unset, HOME plus .local/state is used,
  // even an empty HOME, giving "/.local/state/...". An XDG value that is empty or relative, a
  // relative HOME, or neither variable set all give ConfigPathUnavailable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    env.set("XDG_STATE_HOME", c.xdg);
    env.set("HOME", c.home);
    // rootPath, journalPath and receiptPath must agree, since the journal and the receipts are
    // placed relative to the root.
    auto r = ct::rootPath();
    auto j = ct::journalPath();
    auto receipt = ct::receiptPath(kOp, "intent");
    if (c.root) {
      EXPECT_EQ(*r, *c.root);
      EXPECT_EQ(*j, *c.root + "/active.json");
      EXPECT_EQ(*receipt, *c.root + "/receipts/" + kOp + ".intent");
    } else {
      EXPECT_EQ(r.error(), Error::ConfigPathUnavailable);
      EXPECT_EQ(j.error(), Error::ConfigPathUnavailable);
      EXPECT_EQ(receipt.error(), Error::ConfigPathUnavailable);
      // Without a root there is no lock file either: acquiring fails with the same error and
      // leaves the depth at zero.
      EXPECT_EQ(ct::Lock::acquire().error(), Error::ConfigPathUnavailable);
      EXPECT_EQ(ct::lockDepth(), 0u);
    }
    // The id is judged before the location.
    EXPECT_EQ(ct::receiptPath("../../etc/passwd", "intent").error(), Error::InvalidOperationId);
  }
}

// Ids are 16 to 64 characters of ASCII letters, digits, underscore and hyphen. Dots, slashes,
// spaces, NUL and UTF-8 bytes are refused, so an id used in a receipt's file name cannot name
// another directory.
TEST(ConfigTxIds, OperationIdAlphabetAndLength) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(16, 'a'), true},
      {std::string(64, 'Z'), true},
      {"abc_DEF-0123456789", true},
      {std::string(15, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {"abcdefgh.ijklmnop", false},
      {"abcdefgh/ijklmnop", false},
      {"abcdefgh ijklmnop", false},
      {std::string("abcdefgh\0ijklmnop", 17), false},
      {"abcdefgh\xc3\xa9ijklmnop", false},
  };
  // The NUL case is built with an explicit length of 17, so the byte after "abcdefgh" is part of
  // the id rather than its end.
  for (const Case& c : cases) EXPECT_EQ(ct::validOperationId(c.id), c.valid) << c.id;
}

// ---- Writer lock ----

TEST_F(ConfigTx, LockRepairsThePermissionsOfTheStateRoot) {
  // The state root is made beforehand with 0755, to see that acquiring the lock narrows it to
  // 0700.
  lmtest::makeDirs(root);
  chmod(root.c_str(), 0755);
  {
    auto lock = ct::Lock::acquire();
    ASSERT_TRUE(lock);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root + "/lock"), 0600u);
    EXPECT_EQ(modeOf(tmp / "state/lumaren"), 0755u);  // existed already: left alone
  }
  // Leaving the scope destroys the Lock, which gives the system lock back and returns the depth to
  // zero.
  EXPECT_EQ(ct::lockDepth(), 0u);
}

TEST_F(ConfigTx, LockHeldByAnotherProcessFailsAtOnce) {
  std::string lockfile = root + "/lock";
  { ASSERT_TRUE(ct::Lock::acquire()); }  // creates the state root and the lock file
  // The holder takes the file's lock outside this process's Lock bookkeeping, so acquire sees it
  // as another writer.
  lmtest::OutsideLock holder(lockfile);
  ASSERT_TRUE(holder.held()) << "flock did not take the lock";
  auto start = std::chrono::steady_clock::now();
  auto lock = ct::Lock::acquire();
  auto waited = std::chrono::steady_clock::now() - start;
  holder.release();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::ConfigWriterBusy);
  // Acquire does not wait for the holder: a blocking attempt would last until release, which only
  // happens after the time is measured.
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_EQ(ct::lockDepth(), 0u);
  // Once the holder is gone the lock is free again.
  bool freed = false;
  // The holder's release may take a moment to reach the file, so acquisition is retried up to 200
  // times at 10 ms, about two seconds in all.
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = ct::Lock::acquire().has_value();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed);
}

TEST_F(ConfigTx, NestedAcquisitionsTakeTheSystemLockOnce) {
  std::string lockfile = root + "/lock";
  // Runs flock -n in a separate process; it exits with a non-zero status when it cannot take the
  // lock at once, which means some process holds it.
  auto heldOutside = [&] { return runStatus({"/usr/bin/flock", "-n", lockfile, "true"}) != 0; };
  auto outer = ct::Lock::acquire();
  ASSERT_TRUE(outer);
  // Only the outermost Lock holds a descriptor; a nested one holds none and only raises the depth.
  EXPECT_TRUE(outer->file.valid());
  auto inner = ct::Lock::acquire();
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->file.valid());
  EXPECT_EQ(ct::lockDepth(), 2u);
  EXPECT_TRUE(heldOutside());
  // No program started while the lock is held may inherit it: it would keep the lock
  // after this process ends.
  EXPECT_NE(fcntl(outer->file.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Releasing the inner Lock drops the depth to one, but the system lock stays until the outer
  // release.
  inner->release();
  EXPECT_EQ(ct::lockDepth(), 1u);
  EXPECT_TRUE(heldOutside());
  outer->release();
  EXPECT_EQ(ct::lockDepth(), 0u);
  EXPECT_FALSE(heldOutside());
  outer->release();  // a second release of the same Lock changes nothing
  EXPECT_EQ(ct::lockDepth(), 0u);
}

// ---- Journal codec ----

// A journal of texts that are not UTF-8 (written as arrays of byte values) is read
// holding each byte once, not as one JSON value per byte: measured in a child process,
// so that nothing else the tests hold is counted.
TEST(ConfigTxJournal, TextsStoredAsByteArraysAreReadWithoutAValuePerByte) {
  // 2 << 20 is 2 MiB of 0xff with a letter on every seventh byte, so the text is not UTF-8 and
  // must be stored as a byte array.
  std::string text(2 << 20, '\xff');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  ct::Journal j = journalOf({{"/c/wm.toml", text, text, 0600}, {"/c/layout.toml", text, text, 0600}});
  const std::string encoded = ct::encodeJournal(j);
  // Four copies of the text (two entries, before and after each) at no fewer than three characters
  // per byte, such as "97," or "255,", exceed twelve characters per text byte.
  ASSERT_GT(encoded.size(), 12 * text.size());  // every byte written as a number

  // The decode runs in a forked child, so that ru_maxrss grows only by what decodeJournal itself
  // allocates.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto back = ct::decodeJournal(encoded);
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is counted in kilobytes here, so 64 * 1024 is the 64 MB ceiling named in the
    // failure message.
    const long grown_kb = after.ru_maxrss - before.ru_maxrss;
    const bool same = back && back->entries.size() == 2 && back->entries[1].after == text;
    // About a hundred bytes per byte of text would be some 800 MB here.
    ::_exit(!same ? 2 : grown_kb > 64 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for example for want of memory, fails here rather than being read
  // as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: read back wrong, 3: grew by more than 64 MB";
}

// The journal as a plain writer makes it, every text escaped alone.
std::string plainJournal(const ct::Journal& j) {
  // Reference encoder writing the members in the order encodeJournal uses, each text passed on its
  // own to json::Writer. Whatever the writer does with bytes that are not UTF-8 is therefore the
  // expected result.
  std::string out;
  lm::json::Writer w(out);
  // An absent optional text is written as null, a present one as a string.
  auto text = [&w](const std::optional<std::string>& s) { s ? (void)w.string(*s) : (void)w.null(); };
  w.beginObject();
  w.key("version").integer(j.version);
  w.key("transaction_id").string(j.transaction_id);
  w.key("operation_id");
  text(j.operation_id);
  w.key("preview_token");
  text(j.preview_token);
  w.key("candidate_digest").string(j.candidate_digest);
  w.key("before_generation").string(j.before_generation);
  w.key("after_generation").string(j.after_generation);
  w.key("phase").string(j.phase == ct::Phase::committed ? "committed" : "prepared");
  w.key("commit_deadline_ms");
  // The deadline is an optional integer, null when absent.
  j.commit_deadline_ms ? (void)w.integer(*j.commit_deadline_ms) : (void)w.null();
  w.key("entries").beginArray();
  for (const ct::Entry& e : j.entries) {
    w.beginObject();
    w.key("path").string(e.path);
    w.key("before");
    text(e.before);
    w.key("after").string(e.after);
    w.key("before_digest");
    text(e.before_digest);
    w.key("after_digest").string(e.after_digest);
    w.key("mode").integer(e.mode);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

// A file's before and after texts share most of their bytes, which are escaped once
// for both: the journal must still be every text escaped alone, whatever the edit and
// wherever a sequence of several bytes or a byte that is not UTF-8 lies.
TEST(ConfigTxJournal, TextsSharingTheirEndsAreWrittenAsEachAlone) {
  // A fixed seed makes every round reproducible, so a failing before and after pair can be found
  // again.
  std::mt19937 rng(4242);
  // Pieces include two-, three- and four-byte UTF-8 sequences, characters that need escapes, lone
  // bytes (0xff, 0xc3, 0x80) that split or break sequences, and a 1500-byte run that makes texts
  // long.
  const std::vector<std::string> pieces = {"a", "key = \"v\"\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\t\"\\\n", "\x01", "\xff", "\xc3", "\x80", std::string(1500, 'x')};
  auto randomText = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 1500; ++round) {
    std::string before = randomText(rng() % 40);
    std::string after = before;
    // One to three edits somewhere, or none at all.
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      // An edit may start anywhere, the end included; the cut is at most three bytes and never
      // runs past the end.
      const size_t at = after.empty() ? 0 : rng() % (after.size() + 1);
      const size_t cut = std::min<size_t>(rng() % 4, after.size() - at);
      after.replace(at, cut, randomText(rng() % 3));
    }
    // One round in ten swaps the texts, so the after text is also the shorter or unedited one.
    if (rng() % 10 == 0) std::swap(before, after);
    ct::Journal j = journalOf({{"/c/wm.toml", before, after, 0600},
                               {"/c/layout.toml", rng() % 3 == 0 ? std::nullopt : std::optional(after), before, 0600}});
    j.phase = rng() % 2 ? ct::Phase::committed : ct::Phase::prepared;
    ASSERT_EQ(ct::encodeJournal(j), plainJournal(j)) << "before: " << before << "\nafter: " << after;
  }
}

TEST(ConfigTxJournal, EncodesEveryMemberInOrderAndReadsItBack) {
  // The 0xff in the second path and the 0xfe in its before text make them invalid UTF-8, so both
  // are written as arrays of byte values, while the control characters of the first after text are
  // escaped.
  ct::Journal j = journalOf({{"/c/wm.toml", std::nullopt, "a\r\n\x01", 0640}, {"/c/\xff.toml", "\xfe\n", "", 0600}});
  j.preview_token = std::string(64, 'p');
  // A negative deadline is encoded as it is, not refused by the encoder.
  j.commit_deadline_ms = -5;
  j.phase = ct::Phase::committed;
  std::string text = ct::encodeJournal(j);
  std::string d_a = ct::digest("a\r\n\x01"), d_fe = ct::digest("\xfe\n"), d_empty = ct::digest("");
  // Modes appear in decimal: 0640 is 416 and 0600 is 384. An absent before text and its digest are
  // both null.
  EXPECT_EQ(text,
            "{\"version\":1,\"transaction_id\":\"" + std::string(64, 't') + "\",\"operation_id\":\"" + kOp +
                "\",\"preview_token\":\"" + std::string(64, 'p') + "\",\"candidate_digest\":\"" +
                std::string(64, 'c') +
                "\",\"before_generation\":\"0123456789abcdef\",\"after_generation\":\"fedcba9876543210\","
                "\"phase\":\"committed\",\"commit_deadline_ms\":-5,\"entries\":["
                "{\"path\":\"/c/wm.toml\",\"before\":null,\"after\":\"a\\r\\n\\u0001\",\"before_digest\":null,"
                "\"after_digest\":\"" + d_a + "\",\"mode\":416},"
                "{\"path\":[47,99,47,255,46,116,111,109,108],\"before\":[254,10],\"after\":\"\",\"before_digest\":\"" +
                d_fe + "\",\"after_digest\":\"" + d_empty + "\",\"mode\":384}]}");
  auto back = ct::decodeJournal(text);
  ASSERT_TRUE(back);
  // Decoding and encoding again reproduces the text exactly, byte arrays included.
  EXPECT_EQ(ct::encodeJournal(*back), text);
  EXPECT_EQ(back->entries[1].path, "/c/\xff.toml");
  EXPECT_EQ(back->entries[1].before, "\xfe\n");
}

TEST(ConfigTxJournal, OptionalMembersMayBeMissing) {
  std::string h64(64, 'a');
  // Only version, operation_id, preview_token, commit_deadline_ms and mode may be left out. The
  // after_digest of "d" is accepted because decoding does not check digests; validate does.
  auto j = ct::decodeJournal(R"({"transaction_id":")" + h64 + R"(","candidate_digest":")" + h64 +
                             R"(","before_generation":"0123456789abcdef","after_generation":"0123456789abcdef",)"
                             R"("phase":"prepared","entries":[{"path":"/x","before":null,"after":[104,105],)"
                             R"("before_digest":null,"after_digest":"d"}]})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->version, 1u);
  EXPECT_FALSE(j->operation_id);
  EXPECT_FALSE(j->preview_token);
  EXPECT_FALSE(j->commit_deadline_ms);
  EXPECT_EQ(j->phase, ct::Phase::prepared);
  EXPECT_EQ(j->entries.at(0).mode, 0600u);
  EXPECT_EQ(j->entries.at(0).after, "hi");
}

TEST(ConfigTxJournal, MalformedJournalsAreRefused) {
  ct::Journal base = journalOf({{"/c/wm.toml", "a", "b", 0600}});
  std::string good = ct::encodeJournal(base);
  ASSERT_TRUE(ct::decodeJournal(good));
  // Replaces the first occurrence only. EXPECT_NE flags a case whose search text is absent, so
  // every case really differs from the good journal.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  std::string entryStart = "{\"path\":";
  // Everything before the entries member, for the cases that rebuild the entries themselves.
  std::string withoutEntries = good.substr(0, good.find(",\"entries\":["));
  // Each case breaks one rule of the format. All must fail with InvalidJournal, including
  // duplicate members, numbers out of range and texts that are neither strings nor byte arrays.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown member", replaced("{\"version\":1", "{\"version\":1,\"extra\":0")},
      {"unknown entry member", replaced(entryStart, "{\"size\":1,\"path\":")},
      {"repeated member", replaced("{\"version\":1", "{\"version\":1,\"version\":1")},
      {"repeated entry member", replaced("\"mode\":384", "\"mode\":384,\"mode\":384")},
      {"version as text", replaced("\"version\":1", "\"version\":\"1\"")},
      {"negative version", replaced("\"version\":1", "\"version\":-1")},
      {"version beyond 32 bits", replaced("\"version\":1", "\"version\":4294967297")},
      {"version null", replaced("\"version\":1", "\"version\":null")},
      {"fractional mode", replaced("\"mode\":384", "\"mode\":384.5")},
      {"huge mode", replaced("\"mode\":384", "\"mode\":99999999999999999999999")},
      {"unknown phase", replaced("\"prepared\"", "\"done\"")},
      {"entries not an array", replaced("\"entries\":[", "\"entries\":{\"a\":[") + "}"},
      {"path as number", replaced("\"path\":\"/c/wm.toml\"", "\"path\":5")},
      {"byte out of range", replaced("\"before\":\"a\"", "\"before\":[97,256]")},
      {"byte as text", replaced("\"before\":\"a\"", "\"before\":[\"a\"]")},
      {"after null", replaced("\"after\":\"b\"", "\"after\":null")},
      {"deadline as text", replaced("\"commit_deadline_ms\":null", "\"commit_deadline_ms\":\"5\"")},
      {"deadline fractional", replaced("\"commit_deadline_ms\":null", "\"commit_deadline_ms\":1.5")},
      {"operation id as number", replaced("\"operation_id\":\"" + kOp + "\"", "\"operation_id\":7")},
      {"missing transaction id", replaced("\"transaction_id\":\"" + std::string(64, 't') + "\",", "")},
      {"missing phase", replaced("\"phase\":\"prepared\",", "")},
      {"missing entries", withoutEntries + "}"},
      {"entry not an object", withoutEntries + ",\"entries\":[\"x\"]}"},
      {"missing before", replaced("\"before\":\"a\",", "")},
      {"missing before digest", replaced(",\"before_digest\":\"" + ct::digest("a") + "\"", "")},
      {"missing after digest", replaced(",\"after_digest\":\"" + ct::digest("b") + "\"", "")},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing text", good + "x"},
      {"top-level array", "[" + good + "]"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    auto r = ct::decodeJournal(text);
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_EQ(r.error(), Error::InvalidJournal) << name;
    }
  }
  // Seven entries are refused even when the reader could take them.
  ct::Journal seven = base;
  // One entry plus six copies makes seven. Each copy gets its own path suffix, so only the count
  // exceeds the limit of six.
  for (int i = 0; i < 6; ++i) {
    seven.entries.push_back(seven.entries[0]);
    seven.entries.back().path += std::to_string(i);
  }
  EXPECT_EQ(ct::decodeJournal(ct::encodeJournal(seven)).error(), Error::InvalidJournal);
}

// ---- Validation ----

TEST_F(ConfigTx, ValidateRefusesEveryBrokenRule) {
  std::string wm = cfg("wm.toml"), layout = cfg("layout.toml");
  lmtest::writeFile(wm, "a");
  // wm.toml exists and holds its before text "a"; layout.toml has no before text, so the base
  // journal validates.
  ct::Journal base = journalOf({{wm, "a", "b"}, {layout, std::nullopt, "c"}});
  ASSERT_TRUE(ct::validate(base));

  using Edit = std::function<void(ct::Journal&)>;
  // A text of exactly kConfigFileLimit bytes; texts must be shorter, as the valid case one byte
  // shorter shows.
  const std::string mib(ct::kConfigFileLimit, 'x');
  // The digest is recomputed with the text, so only the size rule is broken.
  auto setAfter = [](ct::Entry& e, std::string text) {
    e.after = std::move(text);
    e.after_digest = ct::digest(e.after);
  };
  const std::vector<std::pair<const char*, Edit>> invalid = {
      {"version 2", [](ct::Journal& j) { j.version = 2; }},
      {"seven entries",
       [&](ct::Journal& j) {
         // Two entries plus five make seven, each with its own path, so only the entry count
         // breaks a rule.
         for (int i = 0; i < 5; ++i) {
           j.entries.push_back(j.entries[1]);
           j.entries.back().path = cfg(std::to_string(i) + ".toml");
         }
       }},
      {"short transaction id", [](ct::Journal& j) { j.transaction_id.pop_back(); }},
      {"long candidate digest", [](ct::Journal& j) { j.candidate_digest += 'c'; }},
      {"short before generation", [](ct::Journal& j) { j.before_generation.pop_back(); }},
      {"long after generation", [](ct::Journal& j) { j.after_generation += '0'; }},
      {"operation id too short", [](ct::Journal& j) { j.operation_id = "abc"; }},
      {"operation id with a slash", [](ct::Journal& j) { j.operation_id = "../../../../outside"; }},
      {"no entries and no preview token", [](ct::Journal& j) { j.entries.clear(); }},
      {"relative path", [](ct::Journal& j) { j.entries[1].path = "cfg/layout.toml"; }},
      {"empty path", [](ct::Journal& j) { j.entries[1].path.clear(); }},
      {"path of 4097 bytes", [](ct::Journal& j) { j.entries[1].path = "/" + std::string(4096, 'p'); }},
      {"path with NUL", [](ct::Journal& j) { j.entries[1].path += std::string(1, '\0') + "x"; }},
      {"mode 0o1000", [](ct::Journal& j) { j.entries[0].mode = 01000; }},
      {"after digest", [](ct::Journal& j) { j.entries[0].after_digest = ct::digest("other"); }},
      {"before digest", [](ct::Journal& j) { j.entries[0].before_digest = ct::digest("other"); }},
      {"before without digest", [](ct::Journal& j) { j.entries[0].before_digest.reset(); }},
      {"digest without before", [](ct::Journal& j) { j.entries[1].before_digest = ct::digest(""); }},
      {"duplicate path", [](ct::Journal& j) { j.entries[1].path = j.entries[0].path; }},
      {"after of 1 MiB", [&](ct::Journal& j) { setAfter(j.entries[1], mib); }},
      {"before of 1 MiB",
       [&](ct::Journal& j) {
         // The digest matches the oversized before text, leaving only the size rule broken.
         j.entries[0].before = mib;
         j.entries[0].before_digest = ct::digest(mib);
       }},
  };
  // Each edit breaks a single rule of the base journal: lengths, ids, paths (absolute, at most
  // 4096 bytes, no NUL), modes within 0777, digests matching their texts, unique paths and text
  // sizes.
  for (const auto& [name, edit] : invalid) {
    ct::Journal j = base;
    edit(j);
    auto r = ct::validate(j);
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_EQ(r.error(), Error::InvalidJournal) << name;
    }
  }

  const std::vector<std::pair<const char*, Edit>> valid = {
      {"phase committed", [](ct::Journal& j) { j.phase = ct::Phase::committed; }},
      {"no operation id", [](ct::Journal& j) { j.operation_id.reset(); }},
      {"only a preview token",
       [](ct::Journal& j) {
         // A journal with a preview token needs no entries; without the token an empty journal is
         // refused.
         j.entries.clear();
         j.preview_token = std::string(64, 'p');
         j.transaction_id = std::string(64, 't');
       }},
      {"path of 4096 bytes", [](ct::Journal& j) { j.entries[1].path = "/" + std::string(4095, 'p'); }},
      {"mode 0o777", [](ct::Journal& j) { j.entries[0].mode = 0777; }},
      {"largest readable text", [&](ct::Journal& j) { setAfter(j.entries[1], mib.substr(1)); }},
  };
  for (const auto& [name, edit] : valid) {
    ct::Journal j = base;
    edit(j);
    EXPECT_TRUE(ct::validate(j)) << name;
  }
}

TEST_F(ConfigTx, ValidateRefusesOneFileNamedTwice) {
  std::string dir = tmp / "cfg";
  lmtest::writeFile(dir + "/wm.toml", "a");
  lmtest::makeDirs(dir + "/sub");
  ASSERT_EQ(symlink("wm.toml", (dir + "/link.toml").c_str()), 0);
  ASSERT_EQ(link((dir + "/wm.toml").c_str(), (dir + "/hard.toml").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (tmp / "dirlink").c_str()), 0);
  struct Case {
    std::string first, second;
    bool same;
  } cases[] = {
      {dir + "/wm.toml", dir + "/./wm.toml", true},
      {dir + "/wm.toml", dir + "//wm.toml", true},
      {dir + "/wm.toml", dir + "/link.toml", true},
      {dir + "/wm.toml", dir + "/hard.toml", true},
      {dir + "/wm.toml", dir + "/sub/../wm.toml", true},
      {dir + "/new.toml", dir + "/sub/../new.toml", true},
      {dir + "/new.toml", tmp / "dirlink/new.toml", true},
      {dir + "/gone/new.toml", dir + "/gone/./x/../new.toml", true},
      {dir + "/new.toml", dir + "/sub/new.toml", false},
      {dir + "/wm.toml", dir + "/new.toml", false},
  };
  // validate compares where paths lead, not how they are spelt. Dot, double slash, "..", a
  // symbolic link, a hard link and a linked directory all name one file. This also holds for files
  // and directories that do not exist yet, such as gone/.
  for (const Case& c : cases) {
    // Each before text is the file's actual content, or none when missing, so digests and
    // existence agree with the disk.
    auto before = [&](const std::string& p) { return contentOf(p); };
    ct::Journal j = journalOf({{c.first, before(c.first), "x"}, {c.second, before(c.second), "y"}});
    auto r = ct::validate(j);
    EXPECT_EQ(r.has_value(), !c.same) << c.first << " " << c.second;
    if (c.same && !r) {
      EXPECT_EQ(r.error(), Error::InvalidJournal);
    }
  }
}

TEST_F(ConfigTx, JournalsTheReaderCouldNotTakeBackAreNotWritten) {
  // The size of the encoding with an empty after text; every 'a' added costs exactly one byte, so
  // the fill below reaches the limit exactly.
  ct::Journal j = journalOf({{cfg("wm.toml"), std::nullopt, ""}});
  size_t overhead = ct::encodeJournal(j).size();
  j.entries[0].after.assign(ct::kJournalLimit - overhead, 'a');
  ASSERT_EQ(ct::encodeJournal(j).size(), ct::kJournalLimit);
  // An encoding of exactly kJournalLimit bytes is refused, because readOptional refuses a file of
  // the size of its limit and recovery could not read it back.
  EXPECT_EQ(ct::writeJournal(j).error(), Error::JournalTooLarge);
  j.entries[0].after.push_back('a');
  EXPECT_EQ(ct::writeJournal(j).error(), Error::JournalTooLarge);
  EXPECT_FALSE(lmtest::exists(journalFile()));

  // One byte under the limit is written with mode 0600 and read back whole under the same limit.
  j.entries[0].after.resize(ct::kJournalLimit - overhead - 1);
  ASSERT_TRUE(ct::writeJournal(j));
  EXPECT_EQ(modeOf(journalFile()), 0600u);
  auto back = ct::readOptional(journalFile(), ct::kJournalLimit);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value().size(), ct::kJournalLimit - 1);
}

TEST_F(ConfigTx, ReadOptionalStopsAtTheLimit) {
  std::string path = cfg("f");
  // A missing file is an empty optional, not an error.
  EXPECT_EQ(*ct::readOptional(path, 4), std::nullopt);
  lmtest::writeFile(path, "abc");
  EXPECT_EQ(*ct::readOptional(path, 4), std::optional<std::string>("abc"));
  // "abc" reads under a limit of 4 but not of 3: content must be strictly shorter than the limit,
  // so a limit of zero refuses any file, while an empty file passes a limit of 1.
  EXPECT_EQ(ct::readOptional(path, 3).error(), Error::StreamTooLong);
  EXPECT_EQ(ct::readOptional(path, 0).error(), Error::StreamTooLong);
  // A directory gives IsDir; a path below a regular file gives NotDir.
  EXPECT_EQ(ct::readOptional(tmp / "cfg", 4).error(), Error::IsDir);
  EXPECT_EQ(ct::readOptional(path + "/below", 4).error(), Error::NotDir);
  lmtest::writeFile(path, "");
  EXPECT_EQ(*ct::readOptional(path, 1), std::optional<std::string>(""));
}

// A file is read in one buffer of the size it had when opened; one whose size says
// nothing of its content (the kernel's files say 0) must still come whole, and under
// the same limit.
TEST_F(ConfigTx, ReadOptionalReadsPastTheSizeAFileStatedWhenOpened) {
  // Files under /proc state a size of zero, yet their whole text must come back.
  auto status = ct::readOptional("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE(status->value().starts_with("Name:"));
  EXPECT_NE(status->value().find("\nVmRSS:"), std::string::npos);
  // Both small limits fail, so reading past the stated size still counts every byte against the
  // limit.
  EXPECT_EQ(ct::readOptional("/proc/self/status", 2).error(), Error::StreamTooLong);
  EXPECT_EQ(ct::readOptional("/proc/self/status", 1).error(), Error::StreamTooLong);

  // A large file whose stated size is right, read whole just under the limit.
  std::string path = cfg("large");
  // One byte under the limit, with a letter every 4093 bytes, so a misplaced or repeated chunk
  // would change the text.
  std::string text(ct::kConfigFileLimit - 1, 'x');
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  lmtest::writeFile(path, text);
  EXPECT_EQ(*ct::readOptional(path, ct::kConfigFileLimit), std::optional<std::string>(text));
  // With a limit one lower the same file equals its limit and is refused.
  EXPECT_EQ(ct::readOptional(path, ct::kConfigFileLimit - 1).error(), Error::StreamTooLong);
}

TEST_F(ConfigTx, AFifoWhereAFileBelongsFailsInsteadOfWaitingForAWriter) {
  // pending and recover need the lock; it is held for the whole test.
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  std::string fifo = cfg("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The journal's own path is a FIFO too, so pending and recover meet one when they read it.
  ASSERT_EQ(mkfifo(journalFile().c_str(), 0600), 0);
  // Should a reader block on a FIFO, this writer lets it go (it sees an empty file)
  // so that the test fails instead of hanging.
  std::atomic<bool> done = false;
  // Opening the write end without blocking succeeds only while a reader waits. Closing it again
  // gives that reader end of file.
  std::thread rescue([&] {
    while (!done) {
      for (const std::string& p : {fifo, journalFile()}) {
        int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto file = ct::readOptional(fifo, 16);
  auto pending = ct::pending();
  auto recovered = ct::recover();
  done = true;
  rescue.join();
  ASSERT_FALSE(file);
  // All three refuse the FIFO with InvalidArgument instead of reading from it.
  EXPECT_EQ(file.error(), Error::InvalidArgument);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), Error::InvalidArgument);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), Error::InvalidArgument);
}

// ---- Commit ----

std::string decisionText(const ct::Journal& j, const std::string& save, bool committed) {
  // Expected receipt text: after_generation is null for a rollback, and every file carries whether
  // it existed, its digests and the decision. Paths are pasted in unescaped, so it only suits
  // paths that need no escaping.
  std::string out = "{\"operation_id\":\"" + *j.operation_id + "\",\"preview_token\":" +
                    (j.preview_token ? "\"" + *j.preview_token + "\"" : "null") + ",\"save\":\"" + save +
                    "\",\"before_generation\":\"" + j.before_generation + "\",\"after_generation\":" +
                    (committed ? "\"" + j.after_generation + "\"" : "null") + ",\"candidate_digest\":\"" +
                    j.candidate_digest + "\",\"files\":[";
  for (size_t i = 0; i < j.entries.size(); ++i) {
    const ct::Entry& e = j.entries[i];
    if (i) out += ',';
    out += "{\"path\":\"" + e.path + "\",\"existed\":" + (e.before ? "true" : "false") + ",\"before_digest\":" +
           (e.before_digest ? "\"" + *e.before_digest + "\"" : "null") + ",\"after_digest\":\"" + e.after_digest +
           "\",\"decision\":\"" + (committed ? "committed" : "rolled_back") + "\"}";
  }
  return out + "]}";
}

TEST_F(ConfigTx, CommitWritesEveryFileAndTheDecision) {
  // Umask 077 would narrow 0644 and 0640; the modes checked below come from the journal.
  UmaskGuard mask(077);
  std::string wm = cfg("wm.toml"), layout = cfg("layout.toml"), rules = cfg("new/rules.toml");
  lmtest::writeFile(wm, "a = 1\r\nb = 2\r\n", 0644);
  lmtest::writeFile(layout, "old", 0640);
  ct::Journal j = journalOf({{wm, "a = 1\r\nb = 2\r\n", "a = 1\r\nb = 3\r\n", 0644},
                             {layout, "old", "new \xff", 0640},
                             {rules, std::nullopt, "[[rule]]\n", 0600}});
  // A deadline one minute ahead, so the commit is not expired.
  j.commit_deadline_ms = lm_now_ms() + 60000;
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  bool durable = false;
  // durable is set to true only once the files are past the commit point.
  ASSERT_TRUE(ct::commit(j, durable));
  EXPECT_TRUE(durable);
  EXPECT_EQ(lmtest::readFile(wm), "a = 1\r\nb = 3\r\n");
  EXPECT_EQ(lmtest::readFile(layout), "new \xff");
  EXPECT_EQ(lmtest::readFile(rules), "[[rule]]\n");
  EXPECT_EQ(modeOf(wm), 0644u);
  EXPECT_EQ(modeOf(layout), 0640u);
  EXPECT_EQ(modeOf(rules), 0600u);
  // A missing directory is created with 0700, as durableWrite does.
  EXPECT_EQ(modeOf(cfg("new")), 0700u);
  EXPECT_FALSE(lmtest::exists(journalFile()));
  // A successful commit writes the decision receipt with "saved", removes the journal, and leaves
  // nothing pending.
  EXPECT_EQ(lmtest::readFile(receiptFile(kOp)), decisionText(j, "saved", true));
  EXPECT_EQ(modeOf(receiptFile(kOp)), 0600u);
  EXPECT_EQ(modeOf(root + "/receipts"), 0700u);
  EXPECT_EQ(*ct::pending(), false);
}

TEST_F(ConfigTx, CommitRefusalsLeaveEverythingAsItWas) {
  std::string wm = cfg("wm.toml"), layout = cfg("layout.toml");
  lmtest::writeFile(wm, "a");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    ct::Journal journal;
    Error error;
    bool journal_left;
    std::function<lm::Status()> before_writing = {};
  };
  // The before text differs from the "a" on disk, so the commit finds an external change, writes
  // nothing and leaves no journal.
  ct::Journal edited = journalOf({{layout, std::nullopt, "l"}, {wm, "a (as loaded)", "b"}});
  ct::Journal expired = journalOf({{layout, std::nullopt, "l"}, {wm, "a", "b"}});
  // A deadline one millisecond past: commit fails with CommitExpired after the prepared journal is
  // written, and that journal stays for recovery.
  expired.commit_deadline_ms = lm_now_ms() - 1;
  ct::Journal invalid = journalOf({{layout, std::nullopt, "l"}, {wm, "a", "b"}});
  // 01777 lies beyond 0777, which validate refuses.
  invalid.entries[1].mode = 01777;
  // A leftover journal is found before any file is read (a directory here).
  ct::Journal unreadable = journalOf({{tmp / "cfg", std::nullopt, "l"}});
  const std::vector<Case> cases = {
      {"edited by hand", [] {}, edited, Error::ExternalChange, false},
      {"deadline passed", [] {}, expired, Error::CommitExpired, true},
      {"invalid", [] {}, invalid, Error::InvalidJournal, false},
      {"leftover journal", [&] { lmtest::writeFile(journalFile(), "not json", 0600); }, unreadable,
       Error::RecoveryRequired, true},
      {"a file the journal does not name changed", [] {}, expired, Error::ExternalChange, false,
       [] { return lm::Status(Error::ExternalChange); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(journalFile().c_str());
    c.prepare();
    auto lock = ct::Lock::acquire();
    ASSERT_TRUE(lock);
    bool durable = true;
    auto r = ct::commit(c.journal, durable, c.before_writing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // durable starts true and every refusal must reset it to false.
    EXPECT_FALSE(durable);
    EXPECT_EQ(lmtest::readFile(wm), "a");
    EXPECT_FALSE(lmtest::exists(layout));
    EXPECT_EQ(lmtest::exists(journalFile()), c.journal_left);
    EXPECT_FALSE(lmtest::exists(receiptFile(kOp)));
  }
  // The expired commit left a prepared journal that rolls back to nothing.
  unlink(journalFile().c_str());
  auto lock = ct::Lock::acquire();
  bool durable = false;
  // The expired commit is repeated to leave a prepared journal; recovery rolls it back and writes
  // a "failed" receipt.
  EXPECT_EQ(ct::commit(expired, durable).error(), Error::CommitExpired);
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);
  EXPECT_EQ(lmtest::readFile(receiptFile(kOp)), decisionText(expired, "failed", false));
}

// The commit compares each file with its before text piece by piece as it reads it:
// any difference, at any length, is an external change, and a file grown to the limit
// fails as reading it whole would.
TEST_F(ConfigTx, CommitFindsEveryDifferenceFromTheBeforeText) {
  std::string wm = cfg("wm.toml");
  // 200000 bytes with a newline every 997; the change at offset 150000 lies well into the file.
  std::string before(200000, 'a');
  for (size_t i = 0; i < before.size(); i += 997) before[i] = '\n';
  struct Case {
    const char* label;
    std::string on_disk;
    std::optional<Error> error;
  };
  std::string late_byte = before;
  late_byte[150000] = 'b';
  const std::vector<Case> cases = {
      {"the same", before, std::nullopt},
      {"one byte more", before + "x", Error::ExternalChange},
      {"one byte less", before.substr(0, before.size() - 1), Error::ExternalChange},
      {"a byte changed past the first piece", late_byte, Error::ExternalChange},
      {"empty", "", Error::ExternalChange},
      {"grown to the limit", std::string(ct::kConfigFileLimit, 'a'), Error::StreamTooLong},
  };
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lmtest::writeFile(wm, c.on_disk);
    // No operation id, so no receipt is involved.
    ct::Journal j = journalOf({{wm, before, "new"}}, std::nullopt);
    bool durable = true;
    auto r = ct::commit(j, durable);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      // On every failure the file keeps what was on disk and no journal remains.
      EXPECT_EQ(lmtest::readFile(wm), c.on_disk);
      EXPECT_FALSE(lmtest::exists(journalFile()));
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(lmtest::readFile(wm), "new");
    }
  }
}

TEST_F(ConfigTx, CommitNeedsTheLock) {
  bool durable = true;
  ct::Journal j = journalOf({{cfg("wm.toml"), std::nullopt, "x"}});
  // Without the lock, commit, recover and pending all fail; nothing is written and durable stays
  // false.
  EXPECT_FALSE(ct::commit(j, durable));
  EXPECT_FALSE(durable);
  EXPECT_FALSE(ct::recover());
  EXPECT_FALSE(ct::pending());
  EXPECT_FALSE(lmtest::exists(cfg("wm.toml")));
  EXPECT_FALSE(lmtest::exists(journalFile()));
}

TEST_F(ConfigTx, ACommitWithoutFilesStillHonoursItsDeadlineAndIsRecorded) {
  // No entries but a preview token, which validate accepts.
  ct::Journal j = journalOf({});
  j.preview_token = std::string(64, 'p');
  auto lock = ct::Lock::acquire();
  bool durable = true;
  j.commit_deadline_ms = lm_now_ms() - 1;
  // Even with no files the deadline is checked, and recovery records a "failed" receipt.
  EXPECT_EQ(ct::commit(j, durable).error(), Error::CommitExpired);
  EXPECT_FALSE(durable);
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);
  EXPECT_EQ(lmtest::readFile(receiptFile(kOp)), decisionText(j, "failed", false));

  j.commit_deadline_ms = lm_now_ms() + 60000;
  ASSERT_TRUE(ct::commit(j, durable));
  EXPECT_TRUE(durable);
  // A commit that changes no file is recorded as "unchanged".
  EXPECT_EQ(lmtest::readFile(receiptFile(kOp)), decisionText(j, "unchanged", true));
}

TEST_F(ConfigTx, AFailureAfterTheCommitPointIsFinishedByTheRecovery) {
  std::string wm = cfg("wm.toml");
  lmtest::writeFile(wm, "a");
  ct::Journal j = journalOf({{wm, "a", "b"}});
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  // The receipt cannot be written while a file stands where its directory belongs.
  lmtest::writeFile(root + "/receipts", "");
  bool durable = false;
  auto r = ct::commit(j, durable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NotDir);
  // durable is true: the failure came after the commit point, so the new text is final.
  EXPECT_TRUE(durable);
  EXPECT_EQ(lmtest::readFile(wm), "b");
  EXPECT_EQ(*ct::pending(), true);
  // Recovery needs the same receipt, fails in the same way, and keeps the journal.
  EXPECT_EQ(ct::recover().error(), Error::NotDir);  // still blocked: journal kept
  EXPECT_EQ(*ct::pending(), true);

  unlink((root + "/receipts").c_str());
  // With the obstruction gone, recovery rolls forward and writes the "saved" receipt.
  EXPECT_EQ(*ct::recover(), ct::Recovery::committed);
  EXPECT_EQ(lmtest::readFile(wm), "b");
  EXPECT_EQ(lmtest::readFile(receiptFile(kOp)), decisionText(j, "saved", true));
  EXPECT_EQ(*ct::pending(), false);
}

// Recovery reads back exactly what the commit wrote: at each of its two points the
// journal on disk is the encoding of the journal in that phase, whatever phase the
// caller set, with texts that need escapes and one that is not UTF-8.
TEST_F(ConfigTx, TheJournalOnDiskIsTheEncodingOfItsPhase) {
  std::string wm = cfg("wm.toml"), layout = cfg("layout.toml");
  const std::string wm_before = "# \"quoted\"\r\n[a]\nb = \"\\t\"\t\x01\n", layout_before = "x = 1\n";
  lmtest::writeFile(wm, wm_before);
  lmtest::writeFile(layout, layout_before);
  ct::Journal j = journalOf({{wm, wm_before, wm_before + "c = \"\xc3\xa9\"\n"}, {layout, layout_before, "x = \xff\n"}});
  j.preview_token = std::string(64, 'p');
  j.phase = ct::Phase::committed;
  // Copies holding the phases the journal on disk is expected to show at each point.
  ct::Journal prepared = j, committed = j;
  prepared.phase = ct::Phase::prepared;
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);

  // Expired once the prepared journal is down: nothing else is written.
  j.commit_deadline_ms = prepared.commit_deadline_ms = lm_now_ms() - 1;
  bool durable = false;
  EXPECT_EQ(ct::commit(j, durable).error(), Error::CommitExpired);
  // j says committed, yet the journal written first is the prepared encoding: commit sets the
  // phase itself.
  EXPECT_EQ(lmtest::readFile(journalFile()), ct::encodeJournal(prepared));
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);

  // Stopped after the commit point by a receipt that cannot be written.
  j.commit_deadline_ms = committed.commit_deadline_ms = lm_now_ms() + 60000;
  // The receipts directory made by the first recovery is moved aside, so that a file can take its
  // name.
  ASSERT_EQ(::rename((root + "/receipts").c_str(), (root + "/receipts.rolled_back").c_str()), 0);
  lmtest::writeFile(root + "/receipts", "");
  EXPECT_EQ(ct::commit(j, durable).error(), Error::NotDir);
  EXPECT_TRUE(durable);
  // After the commit point the journal on disk is the committed encoding.
  EXPECT_EQ(lmtest::readFile(journalFile()), ct::encodeJournal(committed));
  unlink((root + "/receipts").c_str());
  EXPECT_EQ(*ct::recover(), ct::Recovery::committed);
  EXPECT_EQ(lmtest::readFile(layout), "x = \xff\n");
}

// ---- Recovery ----

enum class Holds { before, after, third, absent };

TEST_F(ConfigTx, RecoverySettlesOrRefusesEveryState) {
  std::string wm = cfg("wm.toml"), layout = cfg("layout.toml"), rules = cfg("rules.toml");
  // rules.toml has no before text, so rolling back must remove it.
  const std::vector<FileChange> changes = {
      {wm, "wm before\r\n", "wm after\r\n", 0640},
      {layout, "layout before", "layout after", 0600},
      {rules, std::nullopt, "rules after", 0600},
  };
  struct Case {
    const char* name;
    ct::Phase phase;
    std::vector<Holds> now;
    std::optional<ct::Recovery> outcome;  // none: RecoveryConflict
    std::vector<Holds> then;
  } cases[] = {
      {"prepared, first file written", ct::Phase::prepared, {Holds::after, Holds::before, Holds::absent},
       ct::Recovery::rolled_back, {Holds::before, Holds::before, Holds::absent}},
      {"prepared, all written", ct::Phase::prepared, {Holds::after, Holds::after, Holds::after},
       ct::Recovery::rolled_back, {Holds::before, Holds::before, Holds::absent}},
      {"prepared, nothing written", ct::Phase::prepared, {Holds::before, Holds::before, Holds::absent},
       ct::Recovery::rolled_back, {Holds::before, Holds::before, Holds::absent}},
      {"committed, all written", ct::Phase::committed, {Holds::after, Holds::after, Holds::after},
       ct::Recovery::committed, {Holds::after, Holds::after, Holds::after}},
      {"committed, one behind", ct::Phase::committed, {Holds::after, Holds::before, Holds::absent},
       ct::Recovery::committed, {Holds::after, Holds::after, Holds::after}},
      {"edited to a third content", ct::Phase::prepared, {Holds::after, Holds::third, Holds::after},
       std::nullopt, {Holds::after, Holds::third, Holds::after}},
      {"existing file deleted", ct::Phase::committed, {Holds::after, Holds::absent, Holds::after},
       std::nullopt, {Holds::after, Holds::absent, Holds::after}},
  };
  // Removes the file, then writes the chosen content with its mode. A file without a before text
  // is left absent for Holds::before.
  auto put = [&](size_t i, Holds h) {
    const FileChange& c = changes[i];
    unlink(c.path.c_str());
    if (h == Holds::before && c.before) lmtest::writeFile(c.path, *c.before, c.mode);
    if (h == Holds::after) lmtest::writeFile(c.path, c.after, c.mode);
    if (h == Holds::third) lmtest::writeFile(c.path, "edited by hand", c.mode);
  };
  // Checks the content, or absence, and the mode whenever a file should exist.
  auto expectHolds = [&](size_t i, Holds h) {
    const FileChange& c = changes[i];
    std::optional<std::string> want;
    if (h == Holds::before) want = c.before;
    if (h == Holds::after) want = c.after;
    if (h == Holds::third) want = "edited by hand";
    EXPECT_EQ(contentOf(c.path), want) << c.path;
    if (want) {
      EXPECT_EQ(modeOf(c.path), c.mode) << c.path;
    }
  };
  // A prepared journal rolls back whatever subset was written, and a committed one rolls forward.
  // A file holding neither text, or an existing file deleted, is a conflict that changes nothing
  // and keeps the journal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ct::Journal j = journalOf(changes);
    j.phase = c.phase;
    j.commit_deadline_ms = 0;  // long past: a recovery always completes
    for (size_t i = 0; i < changes.size(); ++i) put(i, c.now[i]);
    // A receipt left by the previous case would hide whether this recovery wrote one.
    unlink(receiptFile(kOp).c_str());
    ASSERT_TRUE(ct::writeJournal(j));
    auto lock = ct::Lock::acquire();
    auto r = ct::recover();
    for (size_t i = 0; i < changes.size(); ++i) expectHolds(i, c.then[i]);
    if (c.outcome) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.outcome);
      bool committed = c.phase == ct::Phase::committed;
      EXPECT_EQ(lmtest::readFile(receiptFile(kOp)),
                decisionText(j, committed ? "saved" : "failed", committed));
      EXPECT_FALSE(lmtest::exists(journalFile()));
      // Once settled, a second recovery finds no journal.
      EXPECT_EQ(*ct::recover(), ct::Recovery::none);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::RecoveryConflict);
      EXPECT_TRUE(lmtest::exists(journalFile()));
      EXPECT_FALSE(lmtest::exists(receiptFile(kOp)));
      // The journal kept by a conflict is removed so the next case starts clean.
      unlink(journalFile().c_str());
    }
  }
}

TEST_F(ConfigTx, RecoveryActsOnlyOnAJournalItCanTrust) {
  std::string wm = cfg("wm.toml");
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  // With no journal, recovery does nothing and does not even create the receipts directory.
  EXPECT_EQ(*ct::recover(), ct::Recovery::none);
  EXPECT_FALSE(lmtest::exists(root + "/receipts"));
  // Removing a journal that does not exist is FileNotFound.
  EXPECT_EQ(ct::removeJournal().error(), Error::FileNotFound);

  ct::Journal j = journalOf({{wm, "before", "after"}});
  std::string good = ct::encodeJournal(j);
  ct::Journal bad_id = j;
  bad_id.operation_id = "../../escape-the-root";
  const std::vector<std::pair<const char*, std::string>> untrusted = {
      {"unknown member", good.substr(0, good.size() - 1) + ",\"note\":1}"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"operation id that names no receipt", ct::encodeJournal(bad_id)},
  };
  // Each untrusted journal is refused with InvalidJournal. The file and the journal stay as they
  // were and pending still reports it.
  for (const auto& [name, text] : untrusted) {
    lmtest::writeFile(wm, "after");
    lmtest::writeFile(journalFile(), text, 0600);
    auto r = ct::recover();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), Error::InvalidJournal) << name;
    EXPECT_EQ(lmtest::readFile(wm), "after") << name;
    EXPECT_EQ(lmtest::readFile(journalFile()), text) << name;
    EXPECT_TRUE(*ct::pending());
  }

  // Without an operation the files are repaired and no receipt is written.
  j.operation_id.reset();
  ASSERT_TRUE(ct::writeJournal(j));
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);
  EXPECT_EQ(lmtest::readFile(wm), "before");
  EXPECT_FALSE(lmtest::exists(root + "/receipts"));
  EXPECT_FALSE(*ct::pending());
}

}  // namespace
