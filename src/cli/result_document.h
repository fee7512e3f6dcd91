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

// The same document written in place of the command's output, which it embeds. When
// the output is the snapshot the operation noted as written, the other members are put
// on either side of it where it stands: a snapshot of many mebibytes is neither read
// back nor copied. Any other output is set aside and writeResult's document takes its
// place.
class ResultInPlace {
 public:
  // `output` is the command's output (empty when it was too large to embed).
  explicit ResultInPlace(std::string& output) : output_(output) {}
  // Replaces the output by the document (a document written before is taken back first).
  void write(const control::Control& ctl, std::optional<lm::Error> failure, bool receipt_available);
  // Puts the command's output back as it was.
  void takeBack();

 private:
  std::string& output_;
  std::string aside_;
  bool moved_aside_ = false;
  size_t head_ = 0, tail_ = 0;
};

}  // namespace config_main
