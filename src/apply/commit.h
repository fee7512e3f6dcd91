#pragma once
// The steps that move a checked candidate towards the disk: a file loaded from the
// system defaults moves to its per-user path, the loaded texts are copied aside before
// a multi-file apply, and the candidate is handed to the journaled transaction, with
// the recovery run at once when that commit fails.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/config_files.h"
#include "store/config_transaction.h"
#include "store/file_id.h"

namespace operations {

// A file as the request found it, taken right after loading and before any edit.
struct LoadedFile {
  bool existed = false;
  std::string text;
  std::string path;
  // Where the candidate's text of this file is still the loaded one, the copy in
  // `text` is dropped and this points at the candidate's text instead: a large
  // configuration is then held once, not twice.
  const std::string* shared = nullptr;
  const std::string& source() const { return shared != nullptr ? *shared : text; }
};
using LoadedFiles = std::array<LoadedFile, schema::kFileCount>;
// Per file (FileId order): whether some edit stage wrote to it. A touched file is
// written by the commit even when its text ends up as it was.
using TouchedFiles = std::array<bool, schema::kFileCount>;

using ConfigDocument::fileExists;

// The file's path becomes the per-user location of its name (ConfigDocument::userPath);
// its text stays. Errors: ConfigPathUnavailable.
lm::Status retargetUserOverride(ConfigDocument::ConfigFiles::File& file, schema::FileId id);

// Writes each touched file's loaded text to backup_dir + "/" + generation + "/" + the
// file name ("wm.toml" ...), joined as given, as ConfigDocument::Document::write writes
// (ConfigTransaction::writeReplacing, straight from the text). A file that did not
// exist is backed up empty. The first error ends the step; backups already written stay.
// Temporary files a killed backup left in the folder of any generation go first.
lm::Status backupOriginals(std::string_view backup_dir, std::string_view generation,
                           const LoadedFiles& loaded, const TouchedFiles& touched);

// The journal for the touched files of the candidate. Each entry's before text is what
// the file must still be when the commit reads it (the same path: the loaded text,
// or none when it did not exist; a file moved to its per-user path: none, nothing may
// lie there yet); the commit refuses anything else with ExternalChange before it
// writes. Paths are made absolute against the working directory. The operation id,
// preview token and commit deadline come from the current operation;
// `candidate_generation` is the generation of `candidate`, which the caller has
// already computed. The loaded texts of the touched files move into the journal
// (`loaded` keeps their paths and existence): nothing reads them after it.
lm::Result<ConfigTransaction::Journal> buildJournal(const ConfigDocument::ConfigFiles& candidate,
                                                    LoadedFiles& loaded, const TouchedFiles& touched,
                                                    std::string_view base_generation,
                                                    std::string_view candidate_generation,
                                                    std::string_view candidate_digest);

// Commits the journal (the writer lock must be held); `before_writing` is the commit's
// check of what the journal does not name (ConfigTransaction::commit). On failure the
// recovery runs at once; the operation is marked saved when the new texts were durable
// or the recovery rolled forward, and unwritten when every file holds its loaded text
// again (nothing was written, or the recovery rolled back); the commit's error is
// returned, or RecoveryConflict when the recovery itself failed.
lm::Status commitJournal(const ConfigTransaction::Journal& journal,
                         const std::function<lm::Status()>& before_writing = {});

}  // namespace operations
