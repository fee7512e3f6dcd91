// Durable writes, the state directory and the writer lock.
#include "store/config_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "runtime/control.h"
#include "store/config_document.h"
#include "store/config_transaction_paths.h"

namespace ConfigTransaction {

namespace detail {

std::optional<std::string> parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace detail

namespace {

using detail::parentOf;

// The directory that holds `dir` when `dir` has no directory part of its own.
std::string aboveTopLevel(const std::string& dir) { return dir[0] == '/' ? "/" : "."; }

// Creates the missing directories of `dir` from the top down. A relative first
// component hangs off the working directory, which exists by definition.
lm::Status createMissing(const std::string& dir, unsigned mode, bool durable) {
  std::vector<std::string> missing;
  std::string cur = dir;
  for (;;) {
    if (::faccessat(AT_FDCWD, cur.c_str(), F_OK, 0) == 0) break;
    if (errno != ENOENT) return lm::errnoError(errno);
    missing.push_back(cur);
    auto up = parentOf(cur);
    if (!up) break;
    cur = std::move(*up);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const std::string& d = missing[i];
    // A concurrent creation is as good as our own.
    if (::mkdirat(AT_FDCWD, d.c_str(), mode) != 0 && errno != EEXIST) return lm::errnoError(errno);
    if (durable) {
      auto up = parentOf(d);
      LM_TRY(syncDir(up ? *up : aboveTopLevel(d)));
    }
  }
  return {};
}

// Temporary files are named kTempPrefix, kTempHexDigits lowercase hexadecimal digits,
// kTempSuffix; removeTemporaries() removes nothing but names of exactly that form.
constexpr std::string_view kTempPrefix = ".lumaren-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempHexDigits = 16;

bool isTemporaryName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  if (name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
  return lm::isLowerHex(name.substr(kTempPrefix.size(), kTempHexDigits), kTempHexDigits);
}

lm::Result<std::pair<std::string, lm::Fd>> createTemp(int dirfd, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    uint8_t random[kTempHexDigits / 2];
    ::arc4random_buf(random, sizeof random);
    char hex[kTempHexDigits];
    lm::writeHex(random, sizeof random, hex);
    std::string name = std::string(kTempPrefix) + std::string(hex, sizeof hex) + std::string(kTempSuffix);
    auto fd = lm::openAt(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd) return std::pair{std::move(name), std::move(*fd)};
    if (fd.error() != lm::Error::PathAlreadyExists || attempt == 16) return fd.error();
  }
}

lm::Status fillTemp(int fd, std::string_view bytes, std::optional<unsigned> exact_mode) {
  if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return lm::errnoError(errno);
  LM_TRY(lm::writeAll(fd, bytes));
  if (::fsync(fd) != 0) return lm::errnoError(errno);
  return {};
}

thread_local size_t t_lock_depth = 0;

// Directories (device and inode) cleared of dead writers' temporary files since this
// process took the writer lock. One look per directory is enough while the lock is
// held: no writer of ours can leave a new one there meanwhile, and our own failed
// writes remove theirs.
thread_local std::vector<std::pair<dev_t, ino_t>> t_swept;

// Removes the temporary files named as createTemp names them from the directory `dfd`,
// regular files only; errors are ignored, what stays is tried again by a later writer.
void sweepAt(int dfd) {
  auto again = lm::openAt(dfd, ".", O_RDONLY | O_DIRECTORY);
  if (!again) return;
  DIR* listing = ::fdopendir(again->get());
  if (listing == nullptr) return;
  int own = again->release();
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    if (!isTemporaryName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(own, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(e->d_name);
  }
  for (const std::string& name : found) ::unlinkat(own, name.c_str(), 0);
  ::closedir(listing);
}

// Clears the directory `dfd` of a killed writer's temporary files before a write into
// it, once per directory while this process holds the writer lock. Without the lock
// nothing is removed: every writer of these files takes it, so only then is none of
// them in use.
void sweepBeforeWriting(int dfd) {
  if (t_lock_depth == 0) return;
  struct stat st {};
  if (::fstat(dfd, &st) != 0) return;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (std::find(t_swept.begin(), t_swept.end(), id) != t_swept.end()) return;
  t_swept.push_back(id);
  sweepAt(dfd);
}

struct Replace {
  std::optional<unsigned> exact_mode;  // set on the temporary file whatever the umask
  unsigned create_mode = 0;
  bool sync_dir = false;
  const std::function<lm::Status()>* before_rename = nullptr;
};

// A configuration file's or the journal's replacement: exactly its bits, and its
// directory synced after the rename.
Replace durably(unsigned mode, const std::function<lm::Status()>& before_rename) {
  Replace how;
  how.exact_mode = mode & 07777;
  how.create_mode = mode & 07777;
  how.sync_dir = true;
  how.before_rename = &before_rename;
  return how;
}

// Writes `bytes` to a temporary file in the directory `dirfd` and renames it to `to`
// (relative to `to_dirfd`). The temporary file never survives a failure that happens
// before the rename.
lm::Status replaceAt(const lm::Fd& dirfd, int to_dirfd, const std::string& to, std::string_view bytes,
                     const Replace& how) {
  sweepBeforeWriting(dirfd.get());
  auto temp = LM_TRY(createTemp(dirfd.get(), how.create_mode));
  const std::string& name = temp.first;
  lm::Status filled = fillTemp(temp.second.get(), bytes, how.exact_mode);
  temp.second.reset();
  if (filled && how.before_rename != nullptr && *how.before_rename) filled = (*how.before_rename)();
  if (filled && ::renameat(dirfd.get(), name.c_str(), to_dirfd, to.c_str()) != 0) {
    filled = lm::errnoError(errno);
  }
  if (!filled) {
    ::unlinkat(dirfd.get(), name.c_str(), 0);
    return filled.error();
  }
  // The rename is in place; a failed directory flush cannot be undone or acted upon.
  if (how.sync_dir) ::fsync(dirfd.get());
  return {};
}

// Writes `bytes` to a temporary file in `dir` and renames it over `path`, whatever
// stands there.
lm::Status replaceFile(const std::string& dir, const std::string& path, std::string_view bytes,
                       const Replace& how) {
  lm::Fd dirfd = LM_TRY(lm::openFile(dir, O_RDONLY | O_DIRECTORY));
  return replaceAt(dirfd, AT_FDCWD, path, bytes, how);
}

// As many links as the system follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// What stands at the end of the path's links: none when nothing does yet. Only a
// regular file can be replaced by a renamed one: a device (a link to /dev/null) or a
// FIFO would be swapped for a file of our own in a directory that is not the user's.
lm::Result<std::optional<struct stat>> replaceable(const WriteTarget& t) {
  struct stat st {};
  if (::fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return lm::errnoError(errno);
  }
  if (S_ISDIR(st.st_mode)) return lm::Error::IsDir;
  if (!S_ISREG(st.st_mode)) return lm::Error::InvalidArgument;
  return std::optional<struct stat>(st);
}

}  // namespace

lm::Result<WriteTarget> resolveLinks(const std::string& path) {
  if (path.find('\0') != std::string::npos) return lm::Error::BadPathName;
  WriteTarget t;
  t.dir = LM_TRY(lm::openFile(parentOf(path).value_or("."), O_RDONLY | O_DIRECTORY));
  t.name = detail::baseOf(path);
  if (t.name.empty() || t.name == "." || t.name == ".." || t.name == "/") return lm::Error::IsDir;
  for (int followed = 0;; ++followed) {
    char target[kMaxPathBytes + 1];
    const ssize_t n = ::readlinkat(t.dir.get(), t.name.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link, or nothing there yet: this is the file.
      if (errno == EINVAL || errno == ENOENT) return t;
      return lm::errnoError(errno);
    }
    if (followed == kMaxLinks) return lm::Error::SymLinkLoop;
    if (static_cast<size_t>(n) == sizeof target) return lm::Error::NameTooLong;
    const std::string_view to(target, static_cast<size_t>(n));
    // An empty link names nothing; one ending in "/" (or ".", "..") names a directory.
    if (to.empty()) return lm::Error::FileNotFound;
    std::string name = detail::baseOf(to);
    if (to.back() == '/' || name == "." || name == "..") return lm::Error::IsDir;
    if (auto dir = parentOf(to)) {
      // A relative link counts from the directory the link stands in, as the system
      // reads it, not from the working directory.
      t.dir = LM_TRY(lm::openAt(to.front() == '/' ? AT_FDCWD : t.dir.get(), dir->c_str(), O_RDONLY | O_DIRECTORY));
    }
    t.name = std::move(name);
    t.linked = true;
  }
}

lm::Status syncDir(const std::string& path) {
  lm::Fd fd = LM_TRY(lm::openFile(path, O_RDONLY | O_DIRECTORY));
  ::fsync(fd.get());
  return {};
}

lm::Status makeParents(const std::string& path) {
  if (path.find('\0') != std::string::npos) return lm::Error::BadPathName;
  auto parent = parentOf(path);
  if (!parent) return lm::Error::InvalidJournal;
  return createMissing(*parent, 0700, true);
}

lm::Status durableWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  return durableWrite(path, bytes, mode, {});
}

lm::Status durableWrite(const std::string& path, std::string_view bytes, unsigned mode,
                        const std::function<lm::Status()>& before_rename) {
  LM_TRY(makeParents(path));
  return replaceFile(*parentOf(path), path, bytes, durably(mode, before_rename));
}

namespace {

// The links from `path` on, as the user wrote them (" -> ../dots/layout.toml"): empty
// when the path is no link. Read again as text only once a write has failed, to say
// where it failed.
std::string linkChain(const std::string& path) {
  std::string at = path, chain;
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    char to[kMaxPathBytes + 1];
    const ssize_t n = ::readlink(at.c_str(), to, sizeof to);
    if (n <= 0 || static_cast<size_t>(n) == sizeof to) break;
    const std::string next(to, static_cast<size_t>(n));
    chain += " -> " + next;
    at = next.front() == '/' ? next : parentOf(at).value_or(".") + "/" + next;
  }
  return chain;
}

// A configuration file that cannot be written behind its link fails the commit; its
// error alone names neither the link nor the file it leads to, which is all the user
// needs to look at.
lm::Status namingLinks(const std::string& path, lm::Status written) {
  if (written.has_value()) return written;
  std::string chain = linkChain(path);
  if (!chain.empty()) {
    control::noteFailureDetail(written.error(), path + chain + ": the file the link leads to cannot be written (" +
                                                    std::string(lm::errorName(written.error())) + ")");
  }
  return written;
}

lm::Status writeThroughLinks(const std::string& path, std::string_view bytes, unsigned mode,
                             const std::function<lm::Status()>& before_rename) {
  WriteTarget target = LM_TRY(resolveLinks(path));
  LM_TRY(replaceable(target));
  return replaceAt(target.dir, target.dir.get(), target.name, bytes, durably(mode, before_rename));
}

lm::Status removeLinkedFile(const std::string& path) {
  WriteTarget target = LM_TRY(resolveLinks(path));
  LM_TRY(replaceable(target));
  if (::unlinkat(target.dir.get(), target.name.c_str(), 0) != 0) return lm::errnoError(errno);
  ::fsync(target.dir.get());
  return {};
}

}  // namespace

lm::Status durableWriteThroughLinks(const std::string& path, std::string_view bytes, unsigned mode,
                                    const std::function<lm::Status()>& before_rename) {
  LM_TRY(makeParents(path));
  return namingLinks(path, writeThroughLinks(path, bytes, mode, before_rename));
}

lm::Status removeThroughLinks(const std::string& path) { return namingLinks(path, removeLinkedFile(path)); }

namespace {

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The directory and name a write lands at, comparable across paths.
struct Landing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const Landing&) const = default;
};

std::optional<Landing> landingOf(const WriteTarget& target) {
  struct stat st {};
  if (::fstat(target.dir.get(), &st) != 0) return std::nullopt;
  return Landing{st.st_dev, st.st_ino, target.name};
}

lm::Status linkedWritable(const WriteTarget& target) {
  LM_TRY(replaceable(target));
  // EROFS even for root, whom the permission bits do not stop.
  if (::faccessat(target.dir.get(), ".", W_OK, AT_EACCESS) != 0) return lm::errnoError(errno);
  return {};
}

}  // namespace

lm::Status writableThroughLinks(const std::vector<std::string>& paths) {
  if (std::none_of(paths.begin(), paths.end(), isLink)) return {};
  std::vector<std::optional<Landing>> landings;
  for (const std::string& path : paths) {
    auto target = resolveLinks(path);
    if (isLink(path)) LM_TRY(namingLinks(path, target ? linkedWritable(*target) : lm::Status(target.error())));
    landings.push_back(target ? landingOf(*target) : std::nullopt);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = i + 1; j < paths.size(); ++j) {
      if (!landings[i] || landings[i] != landings[j]) continue;
      // Each file's edits would be written over the other's.
      control::noteFailureDetail(lm::Error::ConflictingEdits,
                                 paths[i] + " and " + paths[j] + " lead to one file, and each would be written over the other");
      return lm::Error::ConflictingEdits;
    }
  }
  return {};
}

void removeTemporariesBeside(const std::string& path) {
  if (lockDepth() == 0) return;
  auto target = resolveLinks(path);
  if (target) sweepAt(target->dir.get());
}

void removeTemporaries(const std::string& dir) {
  // Only a writer holding the lock has temporary files in use; any other is a dead one's.
  if (lockDepth() == 0) return;
  auto opened = lm::openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  sweepAt(opened->get());
}

void removeTemporariesBelow(const std::string& dir, const std::function<bool(std::string_view)>& wanted) {
  if (lockDepth() == 0) return;
  auto opened = lm::openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  DIR* listing = ::fdopendir(opened->get());
  if (listing == nullptr) return;
  const int own = opened->release();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && wanted(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    auto sub = lm::openAt(own, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub) sweepBeforeWriting(sub->get());
  }
  ::closedir(listing);
}

std::string digest(std::string_view text) { return lm::sha256Hex(text); }

// ---- State directory and lock ----

lm::Result<std::string> rootPath() {
  // Counted once set, even when empty: an empty XDG_STATE_HOME is a relative base and
  // fails rather than silently moving the writer's state elsewhere.
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME")) {
    base = state;
  } else if (const char* home = std::getenv("HOME")) {
    base = std::string(home) + "/.local/state";
  } else {
    return lm::Error::ConfigPathUnavailable;
  }
  if (base.empty() || base[0] != '/') return lm::Error::ConfigPathUnavailable;
  return base + "/lumaren/config-writer";
}

lm::Result<std::string> journalPath() { return LM_TRY(rootPath()) + "/active.json"; }

bool validOperationId(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

lm::Result<std::string> receiptPath(std::string_view operation_id, std::string_view kind) {
  if (!validOperationId(operation_id)) return lm::Error::InvalidOperationId;
  std::string root = LM_TRY(rootPath());
  root += "/receipts/";
  root += operation_id;
  root += '.';
  root += kind;
  return root;
}

size_t lockDepth() { return t_lock_depth; }

Lock::Lock(Lock&& other) noexcept : file(std::move(other.file)), held(other.held) { other.held = false; }

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    held = other.held;
    other.held = false;
  }
  return *this;
}

lm::Result<Lock> Lock::acquire() {
  if (t_lock_depth > 0) {
    Lock nested;
    nested.held = true;
    ++t_lock_depth;
    return nested;
  }
  std::string root = LM_TRY(rootPath());
  LM_TRY(makeParents(root + "/lock"));
  auto opened = lm::openFile(root, O_RDONLY | O_DIRECTORY);
  if (!opened && opened.error() == lm::Error::FileNotFound) {
    if (::mkdirat(AT_FDCWD, root.c_str(), 0700) != 0 && errno != EEXIST) return lm::errnoError(errno);
    opened = lm::openFile(root, O_RDONLY | O_DIRECTORY);
  }
  lm::Fd dir = LM_TRY(std::move(opened));
  // The state holds every file's full text: nobody else may read it.
  if (::fchmod(dir.get(), 0700) != 0) return lm::errnoError(errno);
  // Opened without blocking: a FIFO left at the lock's path would otherwise hold every
  // locked command until some other process writes to it. flock ignores the flag.
  lm::Fd file = LM_TRY(lm::openAt(dir.get(), "lock", O_RDONLY | O_CREAT | O_NONBLOCK, 0600));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return lm::errnoError(errno);
  if (S_ISDIR(st.st_mode)) return lm::Error::IsDir;
  if (!S_ISREG(st.st_mode)) return lm::Error::InvalidArgument;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return lm::Error::ConfigWriterBusy;
    return lm::errnoError(errno);
  }
  Lock lock;
  lock.file = std::move(file);
  lock.held = true;
  t_lock_depth = 1;
  return lock;
}

void Lock::release() {
  if (!held) return;
  held = false;
  if (t_lock_depth > 0) --t_lock_depth;
  if (file.valid()) {
    // Once the lock is given up, other writers may leave temporary files anywhere.
    t_swept.clear();
    ::flock(file.get(), LOCK_UN);
    file.reset();
  }
}

// Backups and desktop files live outside the journal: atomic, with synced data, but
// in ordinary directories with the umask's permissions and no directory flush.
lm::Status writeReplacing(const std::string& path, std::string_view text) {
  if (path.find('\0') != std::string::npos) return lm::Error::BadPathName;
  std::string dir = ConfigTransaction::detail::parentOf(path).value_or(".");
  LM_TRY(ConfigTransaction::createMissing(dir, 0777, false));
  ConfigTransaction::Replace how;
  how.create_mode = 0666;
  // A file the user keeps private (a settings file with tokens, say) must stay so:
  // replacing it keeps its permission bits, and only a new file gets the umask's.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) how.exact_mode = st.st_mode & 07777;
  return ConfigTransaction::replaceFile(dir, path, text, how);
}

lm::Status writeReplacingThroughLinks(const std::string& path, std::string_view text) {
  if (path.find('\0') != std::string::npos) return lm::Error::BadPathName;
  LM_TRY(ConfigTransaction::createMissing(ConfigTransaction::detail::parentOf(path).value_or("."), 0777, false));
  WriteTarget target = LM_TRY(resolveLinks(path));
  ConfigTransaction::Replace how;
  how.create_mode = 0666;
  // As writeReplacing: the file the links end at keeps its bits.
  if (auto st = LM_TRY(ConfigTransaction::replaceable(target))) how.exact_mode = st->st_mode & 07777;
  return ConfigTransaction::replaceAt(target.dir, target.dir.get(), target.name, text, how);
}

}  // namespace ConfigTransaction

namespace ConfigDocument {

lm::Status Document::write(const std::string& path) const {
  return ConfigTransaction::writeReplacingThroughLinks(path, source());
}

}  // namespace ConfigDocument
