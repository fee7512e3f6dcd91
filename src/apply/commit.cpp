#include "apply/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/sha256.h"
#include "runtime/control.h"

namespace operations {

namespace {

// The journal names files absolutely; a file found through a relative override is
// the same file seen from the working directory.
lm::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[ConfigTransaction::kMaxPathBytes + 1];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return lm::errnoError(errno);
  std::string out(buffer);
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

// The new file keeps the bits of the file it replaces, a link's target included. Only a
// regular file has bits worth keeping: a link to /dev/null (a common way to empty a
// file) would otherwise hand its 0666 to a file of key bindings anyone could rewrite.
uint32_t permissionBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ConfigTransaction::kDefaultMode;
  return static_cast<uint32_t>(st.st_mode & 0777);
}

std::string transactionId() {
  uint8_t random[32];
  ::arc4random_buf(random, sizeof random);
  char hex[64];
  lm::writeHex(random, sizeof random, hex);
  return std::string(hex, sizeof hex);
}

}  // namespace

lm::Status retargetUserOverride(ConfigDocument::ConfigFiles::File& file, schema::FileId id) {
  file.path = LM_TRY(ConfigDocument::userPath(ConfigDocument::fileName(id)));
  return {};
}

lm::Status backupOriginals(std::string_view backup_dir, std::string_view generation,
                           const LoadedFiles& loaded, const TouchedFiles& touched) {
  // A backup killed mid-write leaves its temporary file in the folder of its
  // generation, which a later apply seldom writes into again: the folders of every
  // generation are cleared of them here, the one written below too.
  ConfigTransaction::removeTemporariesBelow(std::string(backup_dir),
                                            [](std::string_view name) { return lm::isLowerHex(name, 16); });
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    if (!touched[i]) continue;
    std::string path(backup_dir);
    path.append("/").append(generation).append("/").append(ConfigDocument::fileName(static_cast<schema::FileId>(i)));
    LM_TRY(ConfigTransaction::writeReplacing(path, loaded[i].source()));
  }
  return {};
}

lm::Result<ConfigTransaction::Journal> buildJournal(const ConfigDocument::ConfigFiles& candidate,
                                                    LoadedFiles& loaded, const TouchedFiles& touched,
                                                    std::string_view base_generation,
                                                    std::string_view candidate_generation,
                                                    std::string_view candidate_digest) {
  ConfigTransaction::Journal journal;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    if (!touched[i]) continue;
    const auto& file = candidate.items[i];
    ConfigTransaction::Entry entry;
    entry.path = LM_TRY(absolutePath(file.path));
    entry.mode = permissionBits(file.path);
    // The commit reads every file before it writes anything and refuses one that is
    // not its entry's before text: a file edited, made or removed since loading, or a
    // per-user override that appeared where the file moves to, is ExternalChange there.
    // Reading it here as well would only take a mebibyte more of time and memory.
    if (file.path == loaded[i].path && loaded[i].existed) {
      // The loaded text moves into the journal: a mebibyte less to copy and to hold.
      entry.before = loaded[i].shared != nullptr ? *loaded[i].shared : std::move(loaded[i].text);
      entry.before_digest = ConfigTransaction::digest(*entry.before);
    }
    entry.after = file.document.source();
    entry.after_digest = ConfigTransaction::digest(entry.after);
    journal.entries.push_back(std::move(entry));
  }
  journal.version = 1;
  journal.transaction_id = transactionId();
  if (const control::Control* c = control::current()) {
    journal.operation_id = c->operation_id;
    journal.preview_token = c->preview_token;
    journal.commit_deadline_ms = c->commit_deadline_ms;
  }
  journal.candidate_digest = std::string(candidate_digest);
  journal.before_generation = std::string(base_generation);
  journal.after_generation = std::string(candidate_generation);
  journal.phase = ConfigTransaction::Phase::prepared;
  return journal;
}

lm::Status commitJournal(const ConfigTransaction::Journal& journal,
                         const std::function<lm::Status()>& before_writing) {
  bool durable = false;
  auto committed = ConfigTransaction::commit(journal, durable, before_writing);
  if (committed.has_value()) return {};
  // The new texts are in place once the journal says so, whatever the recovery finds.
  if (durable) control::markSaved();
  auto recovered = ConfigTransaction::recover();
  if (!recovered.has_value()) return lm::Error::RecoveryConflict;
  // A journal left by an earlier commit is that commit's to settle: this one wrote
  // nothing before it found the journal.
  if (committed.error() == lm::Error::RecoveryRequired) {
    control::markUnwritten();
  } else if (*recovered == ConfigTransaction::Recovery::committed) {
    control::markSaved();
  } else if (!durable) {
    // No journal of this commit (it stopped before writing one) or a rolled-back one:
    // the loaded texts stand, and the result can say the save failed.
    control::markUnwritten();
  }
  return committed.error();
}

}  // namespace operations
