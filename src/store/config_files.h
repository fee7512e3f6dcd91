#pragma once
// The six configuration files: where each one lives, and their texts loaded as
// documents. The compositor reads the same files by the same rules, so the rules
// below must not drift: a different path here means editing a file it never reads.
//
// An environment variable counts only when it is set and not empty.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/config_document.h"
#include "store/file_id.h"

namespace ConfigDocument {

// A file may hold at most this many bytes; one more fails with StreamTooLong.
inline constexpr size_t kMaxFileBytes = 1024 * 1024 - 1;

// Directory of the system-wide defaults, used only when such a file exists.
inline constexpr std::string_view kSystemConfigDir = "/etc/xdg/lumaren/";

// The base name of a file in the set: "wm.toml", "layout.toml", ...
std::string_view fileName(schema::FileId id);

struct ConfigFiles {
  struct File {
    std::string_view name;  // base name, "wm.toml" ...
    std::string path;       // as resolved: absolute, or relative to the working directory
    Document document;      // empty when the file does not exist
    bool dirty = false;     // set by whoever changes the document
    // The path is the system default's, given by the location rules (not by an
    // override variable or a path key): only such a file may be written to its
    // per-user path instead, which the rules then find first.
    bool system_default = false;
  };

  // Six empty documents with their names and no paths.
  ConfigFiles();

  // Resolves and reads the six files in FileId order (the wm file first: three
  // later rules read its path keys). Errors: ConfigPathUnavailable,
  // HomeUnavailable, and any error of reading a file (StreamTooLong, AccessDenied,
  // ...); a missing file is no error.
  static lm::Result<ConfigFiles> init();

  // Whether init would now give exactly these paths and texts (FileId order), with its
  // errors; each file is compared as it is read, in one buffer, instead of being kept.
  // `wm`, when given, holds texts[wm]: while the wm file is unchanged, the rules that
  // read its keys read them there, so its fresh text need not be indexed again.
  static lm::Result<bool> unchangedSince(const std::array<std::string_view, schema::kFileCount>& paths,
                                         const std::array<std::string_view, schema::kFileCount>& texts,
                                         const Document* wm);

  File& operator[](schema::FileId id) { return items[static_cast<size_t>(id)]; }
  const File& operator[](schema::FileId id) const { return items[static_cast<size_t>(id)]; }

  std::array<File, schema::kFileCount> items;
};

// Whether something exists at path (links followed, relative paths against the working
// directory): only a missing file (or a missing directory on the way) is absence; any
// other failure of the test is returned.
lm::Result<bool> fileExists(const std::string& path);

// The per-user location of file_name: $XDG_CONFIG_HOME/lumaren/NAME when that
// variable counts, else $HOME/.config/lumaren/NAME, else ConfigPathUnavailable.
// Never looks at the file system.
lm::Result<std::string> userPath(std::string_view file_name);

// The XDG location when it counts and exists, else the home location when it
// counts and exists, else none. Exists means stat() succeeds (links followed).
std::optional<std::string> existingUserPath(std::string_view file_name);

// A value starting with "~" becomes home followed by the rest of the value ("~/x"
// is home and "/x"; "~name" is home and "name": no other user's home is looked
// up); HomeUnavailable when home is none. Any other value is returned unchanged.
lm::Result<std::string> expandHome(std::string_view value,
                                   const std::optional<std::string>& home);

}  // namespace ConfigDocument
