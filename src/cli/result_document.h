#pragma once
// The versioned result document of result mode: what became of one "apply", written
// whatever happened, printed and stored as the operation's result receipt.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "runtime/control.h"

namespace config_main {

// A command output above this many bytes is not embedded; the front end reports
// SnapshotTooLarge instead (exactly this many is embedded).
inline constexpr size_t kMaxSnapshotBytes = 15 * 1024 * 1024;

// Appends the result document for the operation `ctl` describes. `snapshot` is the
// command's output (the candidate's snapshot, possibly cut short or empty) and
// `failure` the operation's error. With an operation id the operation's decision
// receipt is read for "files"; an unreadable or malformed snapshot or receipt gives
// null members, never an error. `receipt_available` says whether the result receipt
// was (or is about to be) stored.
void writeResult(std::string& out, const control::Control& ctl, std::string_view snapshot,
                 std::optional<lm::Error> failure, bool receipt_available);

}  // namespace config_main
