// Files kept as symbolic links, as a link farm leaves them: every write goes through
// the links into the file they lead to, and the links themselves stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/config_document.h"
#include "store/config_transaction.h"
#include "support/env_guard.h"
#include "support/file_modes.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

namespace ct = ConfigTransaction;
using lm::Error;
using lmtest::contentOf;

using lmtest::modeOf;
using lmtest::UmaskGuard;

// What the link at path says, or "<not a link>".
std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

// cfg/ holds the user's names, dots/ the files they lead to.
class Links : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;

  void SetUp() override {
    env.set("XDG_STATE_HOME", tmp / "state");
    env.set("HOME", tmp / "home");
    lmtest::makeDirs(tmp / "cfg");
    lmtest::makeDirs(tmp / "dots/store");
  }
  std::string cfg(const std::string& name) const { return tmp / ("cfg/" + name); }
  std::string dots(const std::string& name) const { return tmp / ("dots/" + name); }
  void link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  // The file a write to path lands in, as "dir-inode/name", for comparison with a
  // path whose directory is known.
  static std::string landing(const std::string& path) {
    auto t = ct::resolveLinks(path);
    if (!t) return std::string("error: ") + std::string(lm::errorName(t.error()));
    struct stat st;
    if (fstat(t->dir.get(), &st) != 0) return "<unstatable>";
    return std::to_string(st.st_ino) + "/" + t->name + (t->linked ? " linked" : "");
  }
  static std::string at(const std::string& dir, const std::string& name, bool linked) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "<no " + dir + ">";
    return std::to_string(st.st_ino) + "/" + name + (linked ? " linked" : "");
  }
};

TEST_F(Links, ResolvingFollowsLinksAsTheSystemReadsThem) {
  lmtest::writeFile(dots("wm.toml"), "x");
  lmtest::writeFile(dots("store/layout.toml"), "x");
  link("../dots/wm.toml", cfg("wm.toml"));                  // relative, as stow makes it
  link("../dots/current.toml", cfg("layout.toml"));         // a chain of two: the second
  link("store/layout.toml", dots("current.toml"));          // counts from dots/, not cfg/
  link(dots("wm.toml"), cfg("absolute.toml"));
  link("../dots/missing.toml", cfg("dangling.toml"));
  link("../gone/x.toml", cfg("gone.toml"));
  link("loop-b.toml", cfg("loop-a.toml"));
  link("loop-a.toml", cfg("loop-b.toml"));
  link("self.toml", cfg("self.toml"));
  link("../dots/store", cfg("dir.toml"));
  link("../dots/store/", cfg("slash.toml"));
  lmtest::writeFile(cfg("plain.toml"), "x");
  std::string far = "../dots/wm.toml";
  for (int i = 0; i < 41; ++i) {
    link(i == 0 ? far : "hop" + std::to_string(i - 1), cfg("hop" + std::to_string(i)));
  }
  // Links between directories on the way are the system's to follow.
  link(tmp / "dots", tmp / "dotlink");

  struct Case {
    std::string path, want;
  } cases[] = {
      {cfg("plain.toml"), at(tmp / "cfg", "plain.toml", false)},
      {cfg("new.toml"), at(tmp / "cfg", "new.toml", false)},
      {cfg("wm.toml"), at(tmp / "dots", "wm.toml", true)},
      {cfg("layout.toml"), at(tmp / "dots/store", "layout.toml", true)},
      {cfg("absolute.toml"), at(tmp / "dots", "wm.toml", true)},
      {cfg("dangling.toml"), at(tmp / "dots", "missing.toml", true)},
      {tmp / "dotlink/current.toml", at(tmp / "dots/store", "layout.toml", true)},
      {cfg("hop39"), at(tmp / "dots", "wm.toml", true)},  // 40 links
      {cfg("hop40"), "error: SymLinkLoop"},               // 41
      {cfg("gone.toml"), "error: FileNotFound"},
      {cfg("loop-a.toml"), "error: SymLinkLoop"},
      {cfg("self.toml"), "error: SymLinkLoop"},
      {cfg("slash.toml"), "error: IsDir"},
      {tmp / "missing/wm.toml", "error: FileNotFound"},
  };
  for (const Case& c : cases) EXPECT_EQ(landing(c.path), c.want) << c.path;
  // A link to a directory ends at that directory's entry in dots/: no file can be
  // put there, which the writers find (below).
  EXPECT_EQ(landing(cfg("dir.toml")), at(tmp / "dots", "store", true));
}

// Both writers, to a link farm's links: the target changes and keeps its bits, a
// dangling link gets its file, and the link is the same link afterwards.
TEST_F(Links, WritesLandInTheFileTheLinksLeadToAndTheLinksStay) {
  UmaskGuard mask(022);
  using Writer = std::function<lm::Status(const std::string&, std::string_view)>;
  const std::pair<const char*, Writer> writers[] = {
      {"durable", [](const std::string& p, std::string_view t) { return ct::durableWriteThroughLinks(p, t, 0640); }},
      {"document", [](const std::string& p, std::string_view t) { return ConfigDocument::Document(std::string(t)).write(p); }},
  };
  for (const auto& [label, write] : writers) {
    SCOPED_TRACE(label);
    lmtest::TempDir d;
    lmtest::makeDirs(d / "cfg");
    lmtest::makeDirs(d / "dots/store");
    lmtest::writeFile(d / "dots/wm.toml", "old wm", 0640);
    lmtest::writeFile(d / "dots/store/layout.toml", "old layout", 0640);
    ASSERT_EQ(::chmod((d / "dots/wm.toml").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((d / "dots/store/layout.toml").c_str(), 0640), 0);
    struct Case {
      std::string link, says, target;
      unsigned mode;  // of the target afterwards
    } cases[] = {
        {d / "cfg/wm.toml", "../dots/wm.toml", d / "dots/wm.toml", 0640},
        {d / "cfg/layout.toml", "../dots/current.toml", d / "dots/store/layout.toml", 0640},
        {d / "cfg/rules.toml", "../dots/rules.toml", d / "dots/rules.toml",
         std::string(label) == "durable" ? 0640u : 0644u},
    };
    ASSERT_EQ(::symlink("store/layout.toml", (d / "dots/current.toml").c_str()), 0);
    for (const Case& c : cases) ASSERT_EQ(::symlink(c.says.c_str(), c.link.c_str()), 0);
    for (const Case& c : cases) {
      ASSERT_TRUE(write(c.link, "new " + c.target)) << c.link;
      EXPECT_EQ(linkText(c.link), c.says);
      EXPECT_EQ(contentOf(c.target), "new " + c.target);
      EXPECT_EQ(modeOf(c.target), c.mode) << c.target;
    }
    EXPECT_EQ(linkText(d / "dots/current.toml"), "store/layout.toml");
    // Nothing but the files themselves was left in either directory.
    EXPECT_EQ(lmtest::listDir(d / "cfg"), (std::vector<std::string>{"layout.toml", "rules.toml", "wm.toml"}));
    EXPECT_EQ(lmtest::listDir(d / "dots"),
              (std::vector<std::string>{"current.toml", "rules.toml", "store", "wm.toml"}));
  }
}

// A link whose file cannot be written through it is an error that changes nothing:
// the link is never replaced by a file of its own.
TEST_F(Links, ALinkThatCannotBeWrittenThroughFailsAndStays) {
  lmtest::makeDirs(dots("dir"));
  ASSERT_EQ(::mkfifo(dots("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string says;
    Error error;
  } cases[] = {
      {"directory gone", "../gone/wm.toml", Error::FileNotFound},
      {"loop", "wm.toml", Error::SymLinkLoop},
      {"a directory", "../dots/dir", Error::IsDir},
      {"a FIFO", "../dots/fifo", Error::InvalidArgument},
      {"through a file", "../dots/fifo/wm.toml", Error::NotDir},
  };
  using Writer = std::function<lm::Status(const std::string&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"durable", [](const std::string& p) { return ct::durableWriteThroughLinks(p, "new", 0600); }},
      {"document", [](const std::string& p) { return ConfigDocument::Document("new").write(p); }},
      {"remove", [](const std::string& p) { return ct::removeThroughLinks(p); }},
  };
  for (const Case& c : cases) {
    for (const auto& [label, write] : writers) {
      SCOPED_TRACE(std::string(c.name) + ", " + label);
      const std::string path = cfg("wm.toml");
      unlink(path.c_str());
      link(c.says, path);
      auto written = write(path);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
      EXPECT_EQ(linkText(path), c.says);
      EXPECT_EQ(lmtest::listDir(tmp / "cfg"), std::vector<std::string>{"wm.toml"});
      EXPECT_EQ(lmtest::listDir(tmp / "dots"), (std::vector<std::string>{"dir", "fifo", "store"}));
      EXPECT_EQ(lmtest::listDir(dots("dir")), std::vector<std::string>{});
      EXPECT_FALSE(lmtest::exists(tmp / "gone"));
    }
  }
}

// A file that did not exist is removed again where the commit made it: behind its
// link, which stays dangling as it was.
TEST_F(Links, RemovingTakesTheFileBehindTheLink) {
  link("../dots/store/rules.toml", cfg("rules.toml"));
  lmtest::writeFile(dots("store/rules.toml"), "made");
  ASSERT_TRUE(ct::removeThroughLinks(cfg("rules.toml")));
  EXPECT_EQ(linkText(cfg("rules.toml")), "../dots/store/rules.toml");
  EXPECT_FALSE(lmtest::exists(dots("store/rules.toml")));
  EXPECT_EQ(ct::removeThroughLinks(cfg("rules.toml")).error(), Error::FileNotFound);
}

ct::Entry entryOf(const std::string& path, std::optional<std::string> before, std::string after, uint32_t mode) {
  ct::Entry e;
  e.path = path;
  e.before = std::move(before);
  if (e.before) e.before_digest = ct::digest(*e.before);
  e.after = std::move(after);
  e.after_digest = ct::digest(e.after);
  e.mode = mode;
  return e;
}

ct::Journal journalOf(std::vector<ct::Entry> entries, ct::Phase phase) {
  ct::Journal j;
  j.transaction_id = std::string(64, 't');
  j.candidate_digest = std::string(64, 'c');
  j.before_generation = "0123456789abcdef";
  j.after_generation = "fedcba9876543210";
  j.phase = phase;
  j.entries = std::move(entries);
  return j;
}

// The journal names the user's paths; the commit and the recovery write the files
// those lead to. A recovery of a journal from before links were followed finds a
// link that commit already replaced by a file of its own, and settles that file.
TEST_F(Links, CommitAndRecoveryWriteThroughTheSameLinks) {
  link("../dots/wm.toml", cfg("wm.toml"));
  link("../dots/current.toml", cfg("layout.toml"));
  link("store/layout.toml", dots("current.toml"));
  link("../dots/rules.toml", cfg("rules.toml"));
  auto setUp = [&] {
    lmtest::writeFile(dots("wm.toml"), "wm old", 0644);
    lmtest::writeFile(dots("store/layout.toml"), "layout old", 0640);
    ASSERT_EQ(::chmod(dots("wm.toml").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dots("store/layout.toml").c_str(), 0640), 0);
    unlink(dots("rules.toml").c_str());
  };
  auto journal = [&](ct::Phase phase) {
    return journalOf({entryOf(cfg("wm.toml"), "wm old", "wm new", 0644),
                      entryOf(cfg("layout.toml"), "layout old", "layout new", 0640),
                      entryOf(cfg("rules.toml"), std::nullopt, "rules new", 0600)},
                     phase);
  };
  auto linksStay = [&] {
    EXPECT_EQ(linkText(cfg("wm.toml")), "../dots/wm.toml");
    EXPECT_EQ(linkText(cfg("layout.toml")), "../dots/current.toml");
    EXPECT_EQ(linkText(dots("current.toml")), "store/layout.toml");
    EXPECT_EQ(linkText(cfg("rules.toml")), "../dots/rules.toml");
  };
  auto lock = ct::Lock::acquire();
  ASSERT_TRUE(lock);

  setUp();
  bool durable = false;
  ASSERT_TRUE(ct::commit(journal(ct::Phase::prepared), durable));
  linksStay();
  EXPECT_EQ(contentOf(dots("wm.toml")), "wm new");
  EXPECT_EQ(contentOf(dots("store/layout.toml")), "layout new");
  EXPECT_EQ(contentOf(dots("rules.toml")), "rules new");
  EXPECT_EQ(modeOf(dots("store/layout.toml")), 0640u);

  // Died after two files: rolled back behind the links, the new file removed there.
  setUp();
  lmtest::writeFile(cfg("wm.toml"), "wm new");
  lmtest::writeFile(cfg("rules.toml"), "rules new");
  ASSERT_TRUE(ct::writeJournal(journal(ct::Phase::prepared)));
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);
  linksStay();
  EXPECT_EQ(contentOf(dots("wm.toml")), "wm old");
  EXPECT_EQ(contentOf(dots("store/layout.toml")), "layout old");
  EXPECT_FALSE(lmtest::exists(dots("rules.toml")));

  // Died after the commit point: rolled forward behind the links.
  setUp();
  lmtest::writeFile(cfg("wm.toml"), "wm new");
  ASSERT_TRUE(ct::writeJournal(journal(ct::Phase::committed)));
  EXPECT_EQ(*ct::recover(), ct::Recovery::committed);
  linksStay();
  EXPECT_EQ(contentOf(dots("wm.toml")), "wm new");
  EXPECT_EQ(contentOf(dots("store/layout.toml")), "layout new");
  EXPECT_EQ(contentOf(dots("rules.toml")), "rules new");
  EXPECT_EQ(modeOf(dots("rules.toml")), 0600u);

  // The previous build renamed its new text over the first link before it died.
  setUp();
  ASSERT_EQ(unlink(cfg("wm.toml").c_str()), 0);
  lmtest::writeFile(cfg("wm.toml"), "wm new", 0644);
  ASSERT_TRUE(ct::writeJournal(journal(ct::Phase::prepared)));
  EXPECT_EQ(*ct::recover(), ct::Recovery::rolled_back);
  EXPECT_EQ(contentOf(cfg("wm.toml")), "wm old");
  EXPECT_EQ(contentOf(dots("wm.toml")), "wm old");
  EXPECT_EQ(linkText(cfg("layout.toml")), "../dots/current.toml");
  EXPECT_EQ(contentOf(dots("store/layout.toml")), "layout old");
}

// Two entries that lead to one file, the same dangling target included, are one file
// named twice.
TEST_F(Links, TwoLinksToOneFileAreOneEntry) {
  lmtest::writeFile(dots("wm.toml"), "a");
  link("../dots/wm.toml", cfg("wm.toml"));
  link(dots("wm.toml"), cfg("also.toml"));
  link("../dots/new.toml", cfg("new.toml"));
  link(tmp / "dots/store/../new.toml", cfg("again.toml"));
  struct Case {
    std::string first, second;
    bool same;
  } cases[] = {
      {cfg("wm.toml"), cfg("also.toml"), true},
      {cfg("wm.toml"), dots("wm.toml"), true},
      {cfg("new.toml"), cfg("again.toml"), true},
      {cfg("new.toml"), dots("new.toml"), true},
      {cfg("new.toml"), cfg("other.toml"), false},
  };
  for (const Case& c : cases) {
    auto before = [](const std::string& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0 ? contentOf(p) : std::nullopt;
    };
    ct::Journal j = journalOf({entryOf(c.first, before(c.first), "x", 0600), entryOf(c.second, before(c.second), "y", 0600)},
                              ct::Phase::prepared);
    EXPECT_EQ(ct::validate(j).has_value(), !c.same) << c.first << " " << c.second;
  }
}

}  // namespace
