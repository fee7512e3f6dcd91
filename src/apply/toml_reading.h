#pragma once
// The promise every save keeps for the editors and shells that read the files as TOML:
// a file a TOML reader reads before a request is still read after it. The editors
// write by the configuration's line grammar, which allows what TOML does not (a table
// declared twice, a key both dotted and plain); rather than teach each editor every
// spelling that can collide, the whole candidate text is read once, by toml++, before
// anything is shown or written.
#include <optional>
#include <string>
#include <string_view>

#include "apply/commit.h"
#include "apply/request.h"
#include "base/result.h"
#include "store/config_files.h"

namespace operations {

// Where a TOML reader reads `before` but not `after`: why not, as "line L, column C:
// reason" of `after`. None when it reads `after`, or did not read `before` either (such
// a file stays under the line grammar alone). `after` is read first; `before` only
// when that fails.
std::optional<std::string> tomlReadingLost(std::string_view before, std::string_view after);

// Whether a TOML reader that reads `before` plainly reads `after` too, without reading
// either: every line that differs gives a key another value written on that one line,
// or adds an entry on its own line whose key `before` spells nowhere, below an entry or
// a header and with nothing above that could hold it inside a string. Such changes
// declare nothing that meets another declaration. False whenever that is not plain.
bool plainlyStillRead(std::string_view before, std::string_view after);

// For every file the edits changed (`touched`, its text before them in `loaded`, or
// the text "raw_files" gave for it): ConflictingEdits when a TOML reader read that text
// and cannot read the candidate's, with the file and the reader's reason noted beside
// the error for the failure documents. The text "raw_files" gives is the user's own
// and is not judged itself.
lm::Status keepTomlReadable(const Request& request, const ConfigDocument::ConfigFiles& files,
                            const LoadedFiles& loaded, const TouchedFiles& touched);

}  // namespace operations
