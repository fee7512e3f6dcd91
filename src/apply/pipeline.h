#pragma once
// "validate" and "apply": one change request, from its text to the snapshot of the
// candidate it makes.
//
// The road, strictly in this order: decode the request; load the six files; make sure
// the request still fits them (or rebase it); keep a copy of every loaded file; apply
// the edit kinds in their fixed order to the documents in memory; move touched files
// that came from the system defaults to their per-user paths and syntax-check them;
// check the whole candidate (catalog fields, a TOML reader still reading every changed
// file it read, font and cursor names); classify it;
// record the generations and the candidate digest in the operation; the protected
// apply rules; read the files afresh to catch another program's edit. "validate" ends
// there. "apply" with work goes on: preview authorisation, the switch to committing,
// backups, the journaled commit, saved, preview finalisation, the desktop sync. Both
// end with the candidate's snapshot.
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/toolkit_sync.h"

namespace operations {

// `apply` false runs "validate", true runs "apply". The caller holds the writer lock
// and has published the operation (control::current) when there is one; everything
// here that uses the operation does nothing without one. On success `out` holds one
// snapshot document of the candidate, without a final line feed. On failure the
// first error in stage order is returned and `out` may hold partial output. Before the
// commit begins no file is written (backups aside); from then on the transaction and
// its recovery decide, and the operation's saved flag tells whether the new texts are
// in place.
lm::Status handleRequest(std::string_view request, bool apply, toolkit_sync::Shell shell,
                         std::string& out);

}  // namespace operations
