#pragma once
// What a candidate will do at run time: every changed file is compared with its text as
// loaded, entry by entry and table by table, against the settings catalog, the
// collection signature and the display declaration model; when display declarations
// change, the running compositor is asked ("display.candidate") what the candidate
// would do to the displays. Entries are compared by what the compositor reads: the last
// assignment of each key in each table. Whatever cannot be proven is the effect
// "unknown" with "complete" false; an unreachable compositor is a verdict, never a
// failure.
//
// The report is one compact JSON object, members in this order: "version" (1),
// "original_generation", "candidate_digest", "changed_files", "changed_fields"
// ([{"file","section","declaration","key"}], a changed value once from each side),
// "effects" ("runtime_non_display", then the compositor's display effects, then
// "unknown"; "none" when nothing else), "complete", "display" (the compositor's answer
// as received, or null), "reason".
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "store/config_document.h"
#include "store/config_files.h"
#include "store/file_id.h"

namespace impact {

inline constexpr std::string_view kIncompleteReason = "unproven_semantics_or_live_projection_unavailable";

// One changed entry: its file's name, its table's name ("" for the root table), the
// number of that table on the side where the entry was found (the root table is 0),
// and its key.
struct Change {
  std::string_view file;
  std::string section;
  size_t declaration = 0;
  std::string key;
};

// How a changed file is compared with its original: an edit confined to a few lines
// is classified from those lines where that gives the same answer (`local`), or the
// whole texts are always compared (`whole`). The reports are the same; `whole` is there
// for the tests that hold the two to it.
enum class Comparison { local, whole };

// The report of `candidate` against the texts it was loaded from (FileId order).
std::string prepare(const ConfigDocument::ConfigFiles& candidate,
                    const std::array<std::string_view, schema::kFileCount>& originals,
                    std::string_view original_generation, std::string_view candidate_digest,
                    Comparison comparison = Comparison::local);

// Whether every meaningful line of the text (not blank, not a comment) is one that the
// document model parsed, `parsed_lines` of them (tables after the root plus entries),
// and the text has no construct the line grammar cannot see through.
bool understoodLines(const ConfigDocument::Document& document, size_t parsed_lines);
// [output], [display], [display.profile] and [display.profile.output] of wm and outputs.
bool isDisplayTable(schema::FileId file, std::string_view table);
// [layout] of layout, and every table under which a catalog field of the file lives.
bool knownScalarTable(schema::FileId file, std::string_view table);

}  // namespace impact
