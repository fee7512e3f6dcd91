/*
 * Checks how a checked candidate is handed to the disk: the journal buildJournal makes (before
 * texts, modes, absolute paths, operation fields, file order), the layout of backupOriginals,
 * retargetUserOverride, fileExists, and how commitJournal settles a failed commit and sets the
 * operation's saved and writing flags. The CommitHandOff fixture points the state, home and config
 * variables into a temporary directory, so the journal, the lock and the per-user paths all land
 * there. CurrentOperation publishes an operation that buildJournal and commitJournal read through
 * control::current(). A commit is always run with ConfigTransaction::Lock held, as commitJournal
 * requires.
 */
#include "apply/commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/control.h"
#include "runtime/process.h"
#include "store/generation.h"
#include "support/env_guard.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace operations {
namespace {

using lm::Error;
using schema::FileId;

// Publishes an operation for the length of a test.
struct CurrentOperation {
  // Fields set on ctl after construction still reach the code under test, since only a pointer to
  // it is published and it is read when buildJournal or commitJournal runs.
  control::Control ctl;
  CurrentOperation() {
    control::Control::init(ctl);
    control::setCurrent(&ctl);
  }
  // Clearing the published pointer keeps later code from reaching a Control that no longer exists
  // once this object goes.
  ~CurrentOperation() { control::setCurrent(nullptr); }
};

using lmtest::contentOf;

class CommitHandOff : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  std::string journal;

  // XDG_STATE_HOME decides where the writer's state lives, hence the journal path below; HOME and
  // XDG_CONFIG_HOME decide the per-user path, so the retarget test expects it under tmp/xdg.
  void SetUp() override {
    env.set("XDG_STATE_HOME", tmp / "state");
    env.set("HOME", tmp / "home");
    env.set("XDG_CONFIG_HOME", tmp / "xdg");
    lmtest::makeDirs(tmp / "cfg");
    journal = tmp / "state/lumaren/config-writer/active.json";
  }

  // Six files under cfg/, none of them touched, all loaded as absent and empty.
  void freshSet(ConfigDocument::ConfigFiles& files, LoadedFiles& loaded) {
    for (size_t i = 0; i < schema::kFileCount; ++i) {
      files.items[i].path = tmp / ("cfg/" + std::string(ConfigDocument::fileName(static_cast<FileId>(i))));
      // Each slot is loaded as absent, with an empty text and the same path as its candidate file,
      // so an untouched slot never becomes a journal entry.
      loaded[i] = LoadedFile{false, "", files.items[i].path};
    }
  }
};

TEST_F(CommitHandOff, JournalEntriesCheckEachTouchedFileAgainstWhatWasLoaded) {
  struct Case {
    const char* label;
    bool existed;                      // at loading, with text "a = 1\n"
    std::optional<std::string> now;    // on disk at the commit
    unsigned mode = 0644;              // of the file on disk
    bool moved = false;                // the candidate goes to another (per-user) path ...
    std::optional<std::string> there;  // ... where this already lies
    const char* error = nullptr;
    std::optional<std::string> before = std::nullopt;
    // The expected entry mode: the default 0600 wherever no regular file lies at the candidate's
    // path.
    unsigned want_mode = 0600;
  };
  // The mode case 04755 expects 0755 because permissionBits keeps st_mode & 0777. In the moved
  // cases the entry names the per-user path, where nothing lies yet, so there is no before text
  // and the mode is 0600. "appeared since loading" writes an empty file, yet even that differs
  // from "no file" and is refused.
  const std::vector<Case> cases = {
      {"unchanged file keeps its permission bits", true, "a = 1\n", 0640, false, {}, nullptr, "a = 1\n", 0640},
      {"set-id and sticky bits are not carried", true, "a = 1\n", 04755, false, {}, nullptr, "a = 1\n", 0755},
      {"a new file: no before text, mode 0600", false, std::nullopt, 0, false, {}, nullptr, std::nullopt, 0600},
      {"edited since loading", true, "a = 2\n", 0644, false, {}, "ExternalChange"},
      {"appeared since loading", false, "", 0644, false, {}, "ExternalChange"},
      {"removed since loading", true, std::nullopt, 0, false, {}, "ExternalChange"},
      {"moved to a free per-user path", true, "a = 1\n", 0644, true, std::nullopt, nullptr, std::nullopt, 0600},
      {"moved, but a per-user file appeared", true, "a = 1\n", 0644, true, "x = 1\n", "ExternalChange"},
  };
  // The case counter gives every case its own inputN.toml, so no case sees files left by another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigDocument::ConfigFiles files;
    LoadedFiles loaded;
    freshSet(files, loaded);
    const size_t input = static_cast<size_t>(FileId::input);
    std::string path = tmp / ("cfg/input" + std::to_string(++n) + ".toml");
    loaded[input] = LoadedFile{c.existed, c.existed ? "a = 1\n" : "", path};
    files.items[input].path = path;
    if (c.now) {
      // chmod runs after the write so the mode under test is the one on disk; when now is empty no
      // file is made at all.
      lmtest::writeFile(path, *c.now);
      ::chmod(path.c_str(), c.mode);
    }
    if (c.moved) {
      // The candidate now names a path other than the loaded one, so buildJournal records no
      // before text for it.
      files.items[input].path = tmp / ("user/input" + std::to_string(n) + ".toml");
      if (c.there) {
        lmtest::makeDirs(tmp / "user");
        lmtest::writeFile(files.items[input].path, *c.there);
      }
    }
    files.items[input].document = ConfigDocument::Document("a = 9\n");
    TouchedFiles touched{};
    touched[input] = true;

    // Building succeeds in every case, refused ones too; files are compared with the before texts
    // only at the commit.
    auto built = buildJournal(files, loaded, touched, "0123456789abcdef", ConfigDocument::generation(files), std::string(64, 'd'));
    ASSERT_TRUE(built.has_value()) << lm::errorName(built.error());
    if (c.error != nullptr) {
      // The commit finds the file is not what the journal says it was, and writes nothing.
      auto lock = ConfigTransaction::Lock::acquire();
      ASSERT_TRUE(lock.has_value());
      // The commit fails and the recovery runs at once. The file must keep the text it had, the
      // per-user file must keep its own text, and no journal may be left.
      auto status = commitJournal(*built);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(lm::errorName(status.error()), c.error);
      // An absent file is compared as nullopt, so a removed file must still be absent afterwards.
      EXPECT_EQ(lmtest::exists(path) ? std::optional<std::string>(contentOf(path)) : std::nullopt, c.now);
      if (c.moved) {
        EXPECT_EQ(contentOf(files.items[input].path), *c.there);
      }
      EXPECT_FALSE(lmtest::exists(journal));
      continue;
    }
    ASSERT_EQ(built->entries.size(), 1u);
    const auto& e = built->entries[0];
    EXPECT_EQ(e.path, files.items[input].path);
    EXPECT_EQ(e.before, c.before);
    // A digest is present exactly when a before text is.
    EXPECT_EQ(e.before_digest.has_value(), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(*e.before_digest, ConfigTransaction::digest(*c.before));
    }
    EXPECT_EQ(e.after, "a = 9\n");
    EXPECT_EQ(e.after_digest, ConfigTransaction::digest("a = 9\n"));
    EXPECT_EQ(e.mode, c.want_mode);
    EXPECT_TRUE(ConfigTransaction::validate(*built).has_value());
  }
}

// The loaded texts move into the journal; one the edits left as it was is the
// candidate's own text, which stays.
TEST_F(CommitHandOff, JournalTakesTheLoadedTextsAndLeavesTheCandidates) {
  ConfigDocument::ConfigFiles files;
  LoadedFiles loaded;
  freshSet(files, loaded);
  const size_t wm = static_cast<size_t>(FileId::wm), input = static_cast<size_t>(FileId::input);
  files.items[wm].document = ConfigDocument::Document("w = 2\n");
  // wm holds its own loaded copy, which moves into the journal; input's loaded copy is empty and
  // shared points at the candidate's text, which is copied, so the candidate keeps it.
  loaded[wm] = LoadedFile{true, "w = 1\n", files.items[wm].path};
  files.items[input].document = ConfigDocument::Document("i = 1\n");
  loaded[input] = LoadedFile{true, "", files.items[input].path, &files.items[input].document.source()};
  TouchedFiles touched{};
  touched[wm] = touched[input] = true;
  auto built = buildJournal(files, loaded, touched, "0123456789abcdef", ConfigDocument::generation(files), std::string(64, 'd'));
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->entries.size(), 2u);
  EXPECT_EQ(built->entries[0].before, "w = 1\n");
  EXPECT_EQ(built->entries[0].after, "w = 2\n");
  EXPECT_EQ(built->entries[1].before, "i = 1\n");
  EXPECT_EQ(built->entries[1].after, "i = 1\n");
  // The candidate's text must survive the build, since the entry took a copy of it and did not
  // move it.
  EXPECT_EQ(files.items[input].document.source(), "i = 1\n");
  EXPECT_EQ(loaded[input].path, files.items[input].path);
  EXPECT_TRUE(ConfigTransaction::validate(*built).has_value());
}

TEST_F(CommitHandOff, JournalCarriesTheOperationAndOnlyTouchedFilesInFileOrder) {
  ConfigDocument::ConfigFiles files;
  LoadedFiles loaded;
  freshSet(files, loaded);
  // Only rules and wm get texts, each "<name> = 1\n", and only those two are touched.
  for (FileId id : {FileId::rules, FileId::wm}) {
    files[id].document = ConfigDocument::Document(std::string(schema::name(id)) + " = 1\n");
  }
  // A relative path is the same file seen from the working directory.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // rules gets a relative path below; the working directory is moved back before any ASSERT can
  // return early and leave it changed for later tests.
  ASSERT_EQ(::chdir(tmp.path.c_str()), 0);
  files[FileId::rules].path = "cfg/rules.toml";
  loaded[static_cast<size_t>(FileId::rules)].path = "cfg/rules.toml";
  TouchedFiles touched{};
  touched[static_cast<size_t>(FileId::rules)] = true;
  touched[static_cast<size_t>(FileId::wm)] = true;

  // Built before CurrentOperation exists, so this journal carries no operation id, token or
  // deadline.
  auto bare = buildJournal(files, loaded, touched, "0123456789abcdef", ConfigDocument::generation(files), std::string(64, 'd'));
  CurrentOperation op;
  op.ctl.operation_id = "1700000000-opabcdefghijklmnopqrstuv";
  op.ctl.preview_token = std::string(64, 'p');
  op.ctl.commit_deadline_ms = 123456;
  auto full = buildJournal(files, loaded, touched, "0123456789abcdef", ConfigDocument::generation(files), std::string(64, 'd'));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(full.has_value());

  EXPECT_EQ(bare->operation_id, std::nullopt);
  EXPECT_EQ(bare->preview_token, std::nullopt);
  EXPECT_EQ(bare->commit_deadline_ms, std::nullopt);
  EXPECT_EQ(full->operation_id, op.ctl.operation_id);
  EXPECT_EQ(full->preview_token, op.ctl.preview_token);
  EXPECT_EQ(full->commit_deadline_ms, 123456);

  EXPECT_EQ(full->version, 1u);
  EXPECT_EQ(full->phase, ConfigTransaction::Phase::prepared);
  EXPECT_EQ(full->before_generation, "0123456789abcdef");
  EXPECT_EQ(full->after_generation, ConfigDocument::generation(files));
  EXPECT_EQ(full->candidate_digest, std::string(64, 'd'));
  // 32 random bytes written as 64 lowercase hex digits; two builds never share one here.
  EXPECT_EQ(full->transaction_id.size(), 64u);
  EXPECT_EQ(full->transaction_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(full->transaction_id, bare->transaction_id);

  ASSERT_EQ(full->entries.size(), 2u);
  // Entries follow FileId order, not the order of the touched flags: wm comes before rules. rules'
  // path is the working directory joined to its relative path.
  EXPECT_EQ(full->entries[0].path, tmp / "cfg/wm.toml");
  EXPECT_EQ(full->entries[1].path, tmp.path + "/cfg/rules.toml");
  EXPECT_EQ(full->entries[1].after, "rules = 1\n");
}

TEST_F(CommitHandOff, BackupsHoldTheLoadedTextsOfTouchedFilesUnderTheGeneration) {
  LoadedFiles loaded;
  // The CRLF line must reach the backup byte for byte; layout is loaded but untouched, and rules
  // did not exist, so it is backed up empty.
  loaded[static_cast<size_t>(FileId::wm)] = LoadedFile{true, "# mine\r\ngap = 4\n", "/x/wm.toml"};
  loaded[static_cast<size_t>(FileId::layout)] = LoadedFile{true, "untouched\n", "/x/layout.toml"};
  loaded[static_cast<size_t>(FileId::rules)] = LoadedFile{false, "", "/x/rules.toml"};
  TouchedFiles touched{};
  touched[static_cast<size_t>(FileId::wm)] = true;
  touched[static_cast<size_t>(FileId::rules)] = true;

  ASSERT_TRUE(backupOriginals(tmp / "b/new", "0123456789abcdef", loaded, touched).has_value());
  EXPECT_EQ(contentOf(tmp / "b/new/0123456789abcdef/wm.toml"), "# mine\r\ngap = 4\n");
  EXPECT_EQ(contentOf(tmp / "b/new/0123456789abcdef/rules.toml"), "");
  EXPECT_FALSE(lmtest::exists(tmp / "b/new/0123456789abcdef/layout.toml"));

  // A directory that cannot be made ends the step with the platform's error.
  lmtest::writeFile(tmp / "b/file", "");
  // b/file is a regular file, so no generation folder can be made below it and the platform's
  // NotDir ends the step.
  auto blocked = backupOriginals(tmp / "b/file", "0123456789abcdef", loaded, touched);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), Error::NotDir);
}

TEST_F(CommitHandOff, RetargetMovesOnlyThePath) {
  ConfigDocument::ConfigFiles files;
  files[FileId::input].path = "/etc/xdg/lumaren/input.toml";
  files[FileId::input].document = ConfigDocument::Document("[keyboard]\n");
  // The path moves to XDG_CONFIG_HOME/lumaren/input.toml; the text stays.
  ASSERT_TRUE(retargetUserOverride(files[FileId::input], FileId::input).has_value());
  EXPECT_EQ(files[FileId::input].path, tmp / "xdg/lumaren/input.toml");
  EXPECT_EQ(files[FileId::input].document.source(), "[keyboard]\n");

  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With neither XDG_CONFIG_HOME nor HOME set there is no per-user location.
  auto nowhere = retargetUserOverride(files[FileId::wm], FileId::wm);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), Error::ConfigPathUnavailable);
}

TEST_F(CommitHandOff, ExistenceIsOnlyDeniedForMissingFiles) {
  lmtest::writeFile(tmp / "cfg/plain", "");
  EXPECT_EQ(fileExists(tmp / "cfg/plain").value(), true);
  EXPECT_EQ(fileExists(tmp / "cfg/missing").value(), false);
  EXPECT_EQ(fileExists(tmp / "missing-dir/x").value(), false);
  // A path that runs through a regular file is an error, not "missing".
  auto through_file = fileExists(tmp / "cfg/plain/x");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error(), Error::NotDir);
}

TEST_F(CommitHandOff, AFailedCommitIsSettledAtOnceAndTheSavedFlagTellsWhichTextsStand) {
  struct Case {
    const char* label;
    bool past_deadline;      // the commit is refused before any file is written
    bool receipts_blocked;   // the decision receipt cannot be written
    const char* on_disk;     // the file's text when the commit starts (loaded: "old\n")
    bool others_changed;     // the check of the files the journal does not name fails
    bool earlier_journal;    // an earlier commit left its committed journal
    const char* error;
    bool saved;
    bool writing;            // false: the loaded texts stand again, the save failed
    const char* file;        // expected text afterwards
    bool journal_left;
  };
  // In the receipt case the new text is already durable when the receipt fails and the recovery
  // fails too, so the operation counts as saved, the file holds "new\n" and the journal stays for
  // a later recovery.
  const Case cases[] = {
      {"committed", false, false, "old\n", false, false, nullptr, false, true, "new\n", false},
      {"deadline passed: rolled back, not saved", true, false, "old\n", false, false, "CommitExpired", false, false,
       "old\n", false},
      {"durable, then the receipt failed and so did the recovery", false, true, "old\n", false, false,
       "RecoveryConflict", true, true, "new\n", true},
      {"the file changed since loading: nothing written", false, false, "edited\n", false, false, "ExternalChange",
       false, false, "edited\n", false},
      {"another file changed since loading: nothing written", false, false, "old\n", true, false, "ExternalChange",
       false, false, "old\n", false},
      // The recovery finishes the earlier commit: that is not this one saved.
      {"an earlier commit's journal: nothing written", false, false, "old\n", false, true, "RecoveryRequired", false,
       false, "old\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case gets its own state root, so a journal or blocked receipts folder from one case
    // cannot reach the next; the lock is taken only after the root is set.
    env.set("XDG_STATE_HOME", tmp / ("state" + std::to_string(++n)));
    std::string state_root = tmp / ("state" + std::to_string(n) + "/lumaren/config-writer");
    auto lock = ConfigTransaction::Lock::acquire();
    ASSERT_TRUE(lock.has_value());
    // A regular file where the receipts folder should be makes writing the receipt fail.
    if (c.receipts_blocked) lmtest::writeFile(state_root + "/receipts", "");

    std::string path = tmp / ("cfg/wm" + std::to_string(n) + ".toml");
    lmtest::writeFile(path, c.on_disk);
    ConfigDocument::ConfigFiles files;
    LoadedFiles loaded;
    freshSet(files, loaded);
    files[FileId::wm].path = path;
    files[FileId::wm].document = ConfigDocument::Document("new\n");
    // Slot 0 is the wm slot here, loaded as "old\n"; the on_disk text decides whether the commit
    // finds the file as loaded.
    loaded[0] = LoadedFile{true, "old\n", path};
    TouchedFiles touched{};
    touched[0] = true;

    if (c.earlier_journal) {
      const std::string other = tmp / ("cfg/other" + std::to_string(n) + ".toml");
      lmtest::writeFile(other, "b\n");
      ConfigTransaction::Journal earlier;
      earlier.transaction_id = std::string(64, 'e');
      earlier.candidate_digest = std::string(64, 'd');
      earlier.before_generation = "0000000000000000";
      earlier.after_generation = "1111111111111111";
      // A committed-phase journal of another file: the recovery rolls it forward to "b\n", while
      // this commit stops with RecoveryRequired before it writes anything.
      earlier.phase = ConfigTransaction::Phase::committed;
      ConfigTransaction::Entry entry;
      entry.path = other;
      entry.before = "a\n";
      entry.before_digest = ConfigTransaction::digest("a\n");
      entry.after = "b\n";
      entry.after_digest = ConfigTransaction::digest("b\n");
      earlier.entries.push_back(entry);
      ASSERT_TRUE(ConfigTransaction::writeJournal(earlier).has_value());
    }
    CurrentOperation op;
    op.ctl.operation_id = "1700000000-opabcdefghijklmnopqrstuv";
    // One millisecond in the past, so the commit is refused as CommitExpired.
    if (c.past_deadline) op.ctl.commit_deadline_ms = lm_now_ms() - 1;
    auto journal = buildJournal(files, loaded, touched, "0123456789abcdef", ConfigDocument::generation(files), std::string(64, 'd'));
    ASSERT_TRUE(journal.has_value());
    // As the pipeline marks it before its commit.
    op.ctl.writing = true;
    bool asked = false;
    auto status = commitJournal(*journal, [&]() -> lm::Status {
      asked = true;
      if (c.others_changed) return lm::Error::ExternalChange;
      return {};
    });
    // The other files are looked at only once the journal's own files were found as loaded.
    EXPECT_EQ(asked, std::string(c.on_disk) == "old\n" && !c.earlier_journal);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value()) << lm::errorName(status.error());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(lm::errorName(status.error()), c.error);
    }
    EXPECT_EQ(op.ctl.saved, c.saved);
    EXPECT_EQ(op.ctl.writing, c.writing);
    // The operation moves to synchronizing exactly when it is marked saved.
    EXPECT_EQ(op.ctl.phase.load() == control::Phase::synchronizing, c.saved);
    EXPECT_EQ(contentOf(path), c.file);
    // A journal is left only where the recovery itself failed.
    EXPECT_EQ(lmtest::exists(state_root + "/active.json"), c.journal_left);
  }
}

}  // namespace
}  // namespace operations
