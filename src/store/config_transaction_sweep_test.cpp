// The writer clears the temporary files of writers that were killed mid-write, and
// nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "store/config_transaction.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace {

namespace ct = ConfigTransaction;

const std::string kTemp = ".lumaren-0123456789abcdef.tmp";

class TempSweep : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  std::string root;

  void SetUp() override {
    env.set("XDG_STATE_HOME", tmp / "state");
    env.set("HOME", tmp / "home");
    root = tmp / "state/lumaren/config-writer";
  }
};

TEST_F(TempSweep, RemovesOnlyRegularFilesNamedAsTheWriterNamesThem) {
  const std::string dir = tmp / "cfg";
  lmtest::makeDirs(dir);
  // Names near the writer's: upper case digits, one digit short or over, a digit that is
  // not hexadecimal, an editor's copy, prefixes and suffixes.
  const std::vector<std::string> kept = {
      ".lumaren-0123456789ABCDEF.tmp",  ".lumaren-0123456789abcde.tmp",  ".lumaren-0123456789abcdef0.tmp",
      ".lumaren-0123456789abcdeg.tmp",  ".lumaren-0123456789abcdef.tmp~", ".lumaren-0123456789abcdef.tmpx",
      "lumaren-0123456789abcdef.tmp",   "x.lumaren-0123456789abcdef.tmp", ".lumaren--123456789abcdef.tmp",
      "wm.toml",
  };
  for (const auto& name : kept) lmtest::writeFile(dir + "/" + name, "mine");
  // A directory or a link of the name is no file of the writer's.
  const std::string dir_name = ".lumaren-aaaaaaaaaaaaaaaa.tmp";
  const std::string link_name = ".lumaren-bbbbbbbbbbbbbbbb.tmp";
  ASSERT_EQ(::mkdir((dir + "/" + dir_name).c_str(), 0700), 0);
  ASSERT_EQ(::symlink("wm.toml", (dir + "/" + link_name).c_str()), 0);
  lmtest::writeFile(dir + "/" + kTemp, "dead writer");
  lmtest::writeFile(dir + "/.lumaren-fedcba9876543210.tmp", "");

  std::vector<std::string> expected = kept;
  expected.push_back(dir_name);
  expected.push_back(link_name);
  std::sort(expected.begin(), expected.end());

  // Without the lock another writer may be using them.
  ct::removeTemporaries(dir);
  EXPECT_EQ(lmtest::listDir(dir).size(), expected.size() + 2);
  {
    auto lock = ct::Lock::acquire();
    ASSERT_TRUE(lock);
    ct::removeTemporaries(dir);
  }
  EXPECT_EQ(lmtest::listDir(dir), expected);
  EXPECT_EQ(lmtest::readFile(dir + "/wm.toml"), "mine");
  ct::removeTemporaries(tmp / "missing");  // nothing to do, no failure
}

TEST_F(TempSweep, AWriteUnderTheLockFirstClearsItsDirectoryOncePerHolding) {
  const std::string near = ".lumaren-0123456789ABCDEF.tmp";  // not a name the writer makes
  struct Case {
    const char* name;
    std::function<lm::Status(const std::string&)> write;
  };
  const Case cases[] = {
      {"durableWrite", [](const std::string& path) { return ct::durableWrite(path, "new", 0600); }},
      {"writeReplacing", [](const std::string& path) { return ct::writeReplacing(path, "new"); }},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp / c.name;
    lmtest::makeDirs(dir);
    auto plant = [&] {
      lmtest::writeFile(dir + "/" + kTemp, "dead writer");
      lmtest::writeFile(dir + "/" + near, "theirs");
    };
    plant();
    // Without the lock another writer may be using it.
    ASSERT_TRUE(c.write(dir + "/a"));
    EXPECT_TRUE(lmtest::exists(dir + "/" + kTemp)) << c.name;
    {
      auto lock = ct::Lock::acquire();
      ASSERT_TRUE(lock);
      ASSERT_TRUE(c.write(dir + "/a"));
      EXPECT_EQ(lmtest::listDir(dir), (std::vector<std::string>{near, "a"})) << c.name;
    }
    // Once the lock was given up, a dead writer may have left one again.
    plant();
    auto lock = ct::Lock::acquire();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(c.write(dir + "/b"));
    EXPECT_EQ(lmtest::listDir(dir), (std::vector<std::string>{near, "a", "b"})) << c.name;
    EXPECT_EQ(lmtest::readFile(dir + "/" + near), "theirs") << c.name;
  }
}

TEST_F(TempSweep, FoldersBelowADirectoryAreClearedOnlyWhenTheirNameIsWantedAndNotThroughLinks) {
  const std::string dir = tmp / "backups";
  const std::string elsewhere = tmp / "elsewhere";
  for (const auto& d : {dir + "/0123456789abcdef", dir + "/notes", elsewhere}) {
    lmtest::makeDirs(d);
    lmtest::writeFile(d + "/" + kTemp, "dead writer");
  }
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/fedcba9876543210").c_str()), 0);
  lmtest::writeFile(dir + "/" + kTemp, "not below");
  auto wanted = [](std::string_view name) { return name != "notes"; };
  // Without the lock another writer may be using them.
  ct::removeTemporariesBelow(dir, wanted);
  EXPECT_TRUE(lmtest::exists(dir + "/0123456789abcdef/" + kTemp));
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);
  ct::removeTemporariesBelow(dir, wanted);
  EXPECT_EQ(lmtest::listDir(dir + "/0123456789abcdef"), std::vector<std::string>{});
  EXPECT_TRUE(lmtest::exists(dir + "/notes/" + kTemp));
  EXPECT_TRUE(lmtest::exists(elsewhere + "/" + kTemp));
  EXPECT_TRUE(lmtest::exists(dir + "/" + kTemp));
  ct::removeTemporariesBelow(tmp / "missing", wanted);  // nothing to do, no failure
}

TEST_F(TempSweep, RecoveryClearsTheStateAndTheJournalsDirectoriesOnly) {
  const std::string cfg = tmp / "cfg";
  const std::string other = tmp / "other";
  for (const auto& d : {cfg, other, root + "/receipts"}) lmtest::makeDirs(d);
  auto plant = [&] {
    for (const auto& d : {root, root + "/receipts", cfg, other}) lmtest::writeFile(d + "/" + kTemp, "x");
  };
  auto present = [&](const std::string& d) { return lmtest::exists(d + "/" + kTemp); };
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);

  // No journal: the state root and its receipts.
  plant();
  ASSERT_EQ(ct::recover().value(), ct::Recovery::none);
  EXPECT_FALSE(present(root));
  EXPECT_FALSE(present(root + "/receipts"));
  EXPECT_TRUE(present(cfg));
  EXPECT_TRUE(present(other));

  // A journal adds the directories of its files.
  plant();
  lmtest::writeFile(cfg + "/wm.toml", "old");
  ct::Journal j;
  j.transaction_id = std::string(64, 't');
  j.candidate_digest = std::string(64, 'c');
  j.before_generation = "0123456789abcdef";
  j.after_generation = "fedcba9876543210";
  ct::Entry e;
  e.path = cfg + "/wm.toml";
  e.before = "old";
  e.before_digest = ct::digest("old");
  e.after = "new";
  e.after_digest = ct::digest("new");
  j.entries.push_back(e);
  ASSERT_TRUE(ct::writeJournal(j));
  ASSERT_EQ(ct::recover().value(), ct::Recovery::rolled_back);
  EXPECT_FALSE(present(root));
  EXPECT_FALSE(present(root + "/receipts"));
  EXPECT_FALSE(present(cfg));
  EXPECT_TRUE(present(other));
  EXPECT_EQ(lmtest::readFile(cfg + "/wm.toml"), "old");
}

}  // namespace
