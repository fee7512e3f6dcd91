#pragma once
// The snapshot document: the one JSON object that tells the settings application
// everything it shows about the configuration. Writing it reads the files it is
// given and writes nothing anywhere but `out`.
//
// Any internal error (a list or bell path that a hand edit broke, an impact text
// that is not JSON) fails the whole document: the caller then discards `out`.
// Outside sources that are missing never fail it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "collections/candidate_review.h"
#include "collections/collection_transaction.h"
#include "desktop/cursor_sync.h"
#include "desktop/toolkit_sync.h"
#include "runtime/control.h"
#include "store/config_document.h"
#include "store/config_files.h"

namespace operations {

// What the caller knows beyond the files. "snapshot" passes only the shell;
// "validate" and "apply" add what the candidate's checks produced.
struct SnapshotInputs {
  toolkit_sync::Shell shell = toolkit_sync::Shell::noctalia;
  // The candidate impact report as JSON text; written as "candidate_impact" when given.
  std::optional<std::string_view> impact;
  // The outcome of a request with a collection contract; written as
  // "collection_transaction" when given.
  std::optional<collection_transaction::Report> collection_transaction;
  // The reports of a font or cursor synchronisation that has just run; without one
  // the snapshot inspects those targets itself.
  const toolkit_sync::Report* typography_report = nullptr;
  const cursor_sync::Report* cursor_report = nullptr;
  // The candidate's review; written as "candidate_review" when given, and it marks
  // the snapshot as one of a candidate.
  const candidate_review::Report* review = nullptr;
  // The generation of `files` when the caller has it already (hashing six large files
  // again costs a few milliseconds); computed here when absent.
  std::optional<std::string_view> generation;
  // The rules file has passed the whole window rule check: its listing need not look
  // at each value again.
  bool window_rules_checked = false;
  // Filled as the document is written (offsets into `out`): where the document and its
  // two desktop members stand, for a result document that embeds them as they are.
  // Marked complete only once the document is closed.
  control::SnapshotMarks* marks = nullptr;
};

// Appends the whole document (without a final line feed) to `out`. The files are
// taken whole: each text is let go as soon as its escaped copy is written, so that the
// process never holds every text and the whole document at once.
lm::Status writeSnapshot(std::string& out, ConfigDocument::ConfigFiles files, const SnapshotInputs& inputs = {});

// The "snapshot" command: loads the six files afresh and writes their snapshot.
// Errors of loading the files and of writing the document pass through.
lm::Status snapshotCommand(toolkit_sync::Shell shell, std::string& out);

// Plain headers in the layout document that name the stacking layout's options
// table under any of its spellings.
size_t stackingAliasCount(const ConfigDocument::Document& layout);

// The wm document still carries display policy: a "[display]" key of the policy, or
// an output setting in a "[[output]]" table.
bool hasLegacyDisplayPolicy(const ConfigDocument::Document& wm);

inline constexpr std::string_view kLegacyDisplayWarning =
    "Display policy inherited from wm.toml remains active until the corresponding setting is "
    "written to outputs.toml.";
inline constexpr std::string_view kStackingAliasWarning =
    "Multiple stacking option aliases are configured; the last assignment for each key is "
    "effective and typed edits update that section.";

}  // namespace operations
