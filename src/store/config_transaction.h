#pragma once
// The configuration writer's transaction: durable atomic file writes, the per-user
// state directory with its writer lock, the journaled commit of up to six files and
// the recovery that settles a commit a crash interrupted.
//
// Crash model: before any configuration file changes, the complete before and after
// texts of every file reach the journal "active.json" durably; the files are then
// replaced one by one, the journal is marked committed, the operation's decision
// receipt is written and the journal removed. Whatever the moment of a crash, the
// next recover() brings every file wholly to its before text (the journal was still
// "prepared") or wholly to its after text (it was "committed").
//
// A file kept as a symbolic link is written through it. The journal names each file
// as the user's configuration does, links and all, and the commit and the recovery
// each resolve that path when they write: neither ever changes a link, so a crash
// cannot change where a path leads, and a journal written before links were followed
// names its files the same way. Should the user point a link elsewhere before the
// recovery runs, the file it now leads to is held against the journal's texts like
// any other, and one holding neither is a RecoveryConflict that writes nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace ConfigTransaction {

// A configuration file may hold at most kConfigFileLimit - 1 bytes, a journal at most
// kJournalLimit - 1: readers stop with StreamTooLong once the limit has arrived.
inline constexpr size_t kConfigFileLimit = 1048576;  // 1 MiB
inline constexpr size_t kJournalLimit = 83886080;    // 80 MiB
inline constexpr size_t kMaxEntries = 6;
inline constexpr size_t kMaxPathBytes = 4096;
// A decision receipt is read with this limit. It is sized by what the writer can
// produce for a valid journal, so every receipt written can be read back: six paths
// of kMaxPathBytes whose every byte takes the six bytes of a \u00XX escape, and the
// rest of the record around them (a journal whose receipt would not fit is invalid).
inline constexpr size_t kDecisionLimit = 262144;  // 256 KiB
static_assert(kMaxEntries * (6 * kMaxPathBytes + 512) + 1024 < kDecisionLimit);
inline constexpr uint32_t kDefaultMode = 0600;

// ---- Durable writes ----

// Replaces the file at path (relative paths against the working directory) with
// bytes: missing parent directories are created (makeParents), a new randomly named
// temporary file in the destination directory receives the bytes, is set to exactly
// `mode` (the umask does not change it), synced and renamed over path, and then the
// directory is synced. Before the rename any failure removes the temporary file and
// leaves the target untouched. InvalidJournal when path has no directory part.
lm::Status durableWrite(const std::string& path, std::string_view bytes, unsigned mode);
// As durableWrite, with `before_rename` run once the temporary file is synced and just
// before it is renamed over path: its error removes the temporary file, leaves the
// target untouched and is returned.
lm::Status durableWrite(const std::string& path, std::string_view bytes, unsigned mode,
                        const std::function<lm::Status()>& before_rename);

// Replaces the file at path atomically with `text` (data synced, directory not), for
// files outside the journal: missing directories are made with the umask's bits, a new
// file gets them too, and a regular file replaced keeps its own. Whatever stands at
// path is replaced, a symbolic link included: for the program's own files (backups).
lm::Status writeReplacing(const std::string& path, std::string_view text);

// ---- Files the user keeps ----
//
// A user's file may be a symbolic link into a dotfiles folder (a link farm): the new
// text must land in the file the link names, and the link must stay. So these writers
// resolve the path's links first and replace the file they end at, in that file's own
// directory; a link is never renamed over, removed or made. A write that cannot be
// done so fails and changes nothing: it never falls back to replacing the link.

// Where a write to a path lands: the directory that holds the file, open, and the
// file's name in it. `linked` tells whether a symbolic link led there.
struct WriteTarget {
  lm::Fd dir;
  std::string name;
  bool linked = false;
};

// Follows the links of path's last component (directories on the way are followed by
// the system as it opens them): a relative link counts from the link's own directory,
// a chain is followed to its end, and the end may be missing (a dangling link: the
// file is created there). SymLinkLoop after 40 links; FileNotFound or NotDir when a
// link names a directory that is not there; IsDir when a link names a directory
// itself; the errors of opening the directories.
lm::Result<WriteTarget> resolveLinks(const std::string& path);

// durableWrite for a user's configuration file: the path's links are resolved and the
// file they end at is replaced in its own directory (temporary file, sync, rename,
// directory sync); missing directories above path itself are made as durableWrite
// makes them, never those a link names. InvalidArgument when the file is something
// else than a regular file (a device, a FIFO), IsDir for a directory.
lm::Status durableWriteThroughLinks(const std::string& path, std::string_view bytes, unsigned mode,
                                    const std::function<lm::Status()>& before_rename = {});

// writeReplacing for a user's desktop file, through its links as durableWriteThroughLinks
// goes: missing directories above path are made with the umask's bits, the file the
// links end at keeps its permission bits, a new one gets the umask's. ConfigDocument's
// Document::write is this.
lm::Status writeReplacingThroughLinks(const std::string& path, std::string_view text);

// Before anything of a commit is written: every path that is a link leads to a regular
// file, or to none, in a directory that can be written (the errors of the write that
// would fail, with a detail naming the link), and no two paths lead to one file
// (ConflictingEdits). Paths that are no links are left to their writes, as ever.
lm::Status writableThroughLinks(const std::vector<std::string>& paths);

// Removes the file path's links end at (never a link) and syncs its directory.
lm::Status removeThroughLinks(const std::string& path);

// removeTemporaries for the directory a write to path lands in, its links followed.
void removeTemporariesBeside(const std::string& path);

// Makes sure every directory above path exists, creating the missing ones from the
// top down with mode 0700 and syncing the directory above each one it created.
// InvalidJournal when path has no directory part.
lm::Status makeParents(const std::string& path);

// Removes from dir the regular files named exactly as durableWrite and writeReplacing
// name their temporary files (".lumaren-", 16 lowercase hexadecimal digits, ".tmp"): a
// killed writer leaves them behind. Does nothing unless this process holds the writer
// lock, since another writer's files may be in use. Errors are ignored: what stays is
// tried again later. durableWrite and writeReplacing do the same, once per directory
// while the lock is held, before they write into a directory.
void removeTemporaries(const std::string& dir);
// The same in every directory directly inside dir whose name `wanted` accepts (links
// not followed), each once while the lock is held as before a write into it: for a
// directory holding folders that a later write rarely comes back to.
void removeTemporariesBelow(const std::string& dir, const std::function<bool(std::string_view)>& wanted);

// Opens the directory (following symbolic links) and flushes it to stable storage.
// Only the open can fail: a failed flush is not reported.
lm::Status syncDir(const std::string& path);

// ---- State directory ----

// XDG_STATE_HOME (counted once set, even empty) else HOME + "/.local/state", then
// "/lumaren/config-writer". ConfigPathUnavailable when neither is set or the base is
// not absolute.
lm::Result<std::string> rootPath();
// rootPath() + "/active.json".
lm::Result<std::string> journalPath();
// rootPath() + "/receipts/" + id + "." + kind; InvalidOperationId (checked first).
lm::Result<std::string> receiptPath(std::string_view operation_id, std::string_view kind);
// 16 to 64 bytes, each an ASCII letter or digit, "_" or "-".
bool validOperationId(std::string_view id);

// The writer lock: an exclusive, non-blocking flock on root + "/lock", re-entrant
// within the process. The outermost acquisition carries the open lock file (which is
// close-on-exec, so no child keeps the lock); nested ones only count. release() gives
// back one acquisition; a Lock that goes out of scope unreleased releases itself.
// Releases must mirror acquisitions, the outermost one last.
struct Lock {
  lm::Fd file;  // the lock file for the outermost holder, else not valid
  bool held = false;

  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }

  // ConfigWriterBusy at once when another process holds the lock; ConfigPathUnavailable;
  // errors of creating the state directories and opening the lock file. A failure
  // leaves the depth unchanged.
  static lm::Result<Lock> acquire();
  void release();
};

// How many acquisitions of this thread are outstanding; 0 when the lock is not held.
size_t lockDepth();

// ---- Journal ----

enum class Phase : uint8_t { prepared, committed };

struct Entry {
  std::string path;                          // absolute, 1..4096 bytes, no NUL; links unresolved
  std::optional<std::string> before;         // none: the file did not exist
  std::string after;
  std::optional<std::string> before_digest;  // present exactly when before is
  std::string after_digest;
  uint32_t mode = kDefaultMode;              // permission bits of the written file
};

struct Journal {
  uint32_t version = 1;
  std::string transaction_id;                // 64 bytes
  std::optional<std::string> operation_id;
  std::optional<std::string> preview_token;
  std::string candidate_digest;              // 64 bytes
  std::string before_generation;             // 16 bytes
  std::string after_generation;              // 16 bytes
  Phase phase = Phase::prepared;
  std::optional<int64_t> commit_deadline_ms;  // monotonic clock (lm_now_ms)
  std::vector<Entry> entries;                 // 0..6, distinct files
};

// A text's SHA-256 as 64 lowercase hexadecimal digits.
std::string digest(std::string_view text);

// The journal as one compact JSON object, every member in its fixed order, absent
// optionals as null, texts that are not UTF-8 as arrays of byte values.
std::string encodeJournal(const Journal& journal);
// Reads a journal strictly: unknown, repeated or missing required members, wrong
// types, an unknown phase or trailing text give InvalidJournal. version,
// operation_id, preview_token, commit_deadline_ms and an entry's mode may be
// missing. Texts may be strings or arrays of byte values.
lm::Result<Journal> decodeJournal(std::string_view text);

// InvalidJournal unless: version 1, at most 6 entries, ids and generations of their
// lengths, a valid operation id when one is set; no entries only with a preview
// token; every entry an absolute path of at most 4096 bytes without NUL, texts
// shorter than kConfigFileLimit with matching digests, mode at most 0777; no two
// entries naming the same file, however spelled (an existing file by device and
// inode, a new one by its canonical directory and name).
lm::Status validate(const Journal& journal);

// Serialises the journal and durably writes "active.json" with mode 0600.
// JournalTooLarge for a text of kJournalLimit bytes or more (it could not be read back).
lm::Status writeJournal(const Journal& journal);

// commit, recover and pending require this process to hold the writer lock; called
// without it they fail with Unexpected and touch nothing.

// Commits the journal's after texts. Requires the writer lock. durable tells on
// return whether the committed state reached the journal: after an error with durable
// true every file holds its after text and recover() finishes the commit; with
// durable false recover() rolls back whatever was written. Errors: InvalidJournal,
// RecoveryRequired (a journal exists), ExternalChange (a file differs from its
// before text; nothing written), CommitExpired, RecoveryConflict, JournalTooLarge,
// read and write errors. Errors from the journal's first write on leave the journal
// for the recovery. `before_writing`, when given, runs once every entry's file was
// found at its before text and before the journal is written: the caller's check of
// files the journal does not name; its error ends the commit with nothing written.
// Each file is compared with its before text once more just before its new text is
// renamed over it; a difference there is RecoveryConflict.
lm::Status commit(const Journal& journal, bool& durable,
                  const std::function<lm::Status()>& before_writing = {});

// ---- Recovery ----

enum class Recovery : uint8_t { none = 0, rolled_back = 1, committed = 2 };

// Settles a leftover journal. Requires the writer lock. Temporary files a killed writer
// left are removed first from the state root and receipts/, and, when a journal is
// read, from the directories of its files. none when there is no journal; otherwise
// every file is brought to its before text ("prepared") or its after text
// ("committed"), the decision receipt is written when the journal names an
// operation, and the journal is removed. RecoveryConflict, with nothing written
// and the journal kept, when a file holds neither text. InvalidJournal, read, write
// and delete errors leave the journal in place; a later recovery starts over.
lm::Result<Recovery> recover();

// True when "active.json" exists (read whole with the journal limit). Requires the lock.
lm::Result<bool> pending();

// The whole file, or none when it does not exist. A file of `limit` bytes or more
// fails with StreamTooLong; every other error passes through.
lm::Result<std::optional<std::string>> readOptional(const std::string& path, size_t limit);
// As readOptional, into `out` (emptied for a missing file, then false), reusing its
// buffer: for a caller that reads many files only to look at each once.
lm::Result<bool> readOptionalInto(const std::string& path, size_t limit, std::string& out);

// Deletes "active.json" (FileNotFound when it is missing) and syncs the state root.
lm::Status removeJournal();

// One file of a decision receipt.
struct FileDetail {
  std::string path;
  bool existed = false;
  std::optional<std::string> before_digest;
  std::string after_digest;
  bool committed = false;  // decision "committed", else "rolled_back"
};

// Writes receipts/<operation id>.decision (mode 0600, durably) for the journal's
// outcome, which its phase decides: save "saved" (committed with files), "unchanged"
// (committed without files) or "failed" (rolled back). InvalidOperationId,
// ConfigPathUnavailable, write errors.
lm::Status recordDecision(std::string_view operation_id, const Journal& journal);

}  // namespace ConfigTransaction
