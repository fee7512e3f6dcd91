#pragma once
// Monitors as the settings application's monitor page sees them: the request member
// "monitor_changes" that sets one monitor's keys in an "[[output]]" table of the
// outputs file, and the listing of the monitors the files configure.
//
// A monitor is found by the "name" of its "[[output]]" table only (never by edid). The
// wm file (the legacy source) is only read: values always go to the outputs file, which
// gains a table for a monitor it does not carry yet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"

namespace operations {

// Limits of one monitor change.
inline constexpr size_t kMaxMonitorNameBytes = 128;
inline constexpr int64_t kMaxMonitorCoordinate = 100000;
inline constexpr int64_t kMaxModeDimension = 100000;

// Applies every change in order to `outputs`; the first refusal ends the edit (the
// changes before it stay in the document, which the caller then discards). Errors:
// InvalidMonitorChange, MissingMonitorId, MissingMonitorName, InvalidMonitorName,
// InvalidMonitorPosition, InvalidMonitorTransform, InvalidMonitorMode,
// InvalidMonitorScale, InvalidMonitorId, UnknownMonitor, InvalidDisplaySource, the
// operation's deadline and document errors.
//
// Beyond the change's own ranges, a scale must be one the display grammar reads (0.5 to
// 3): the compositor would drop a declaration with any other. A name or mirror_of must
// hold no quotation mark, backslash or control byte: such a text would be written
// escaped but read back unescaped, and would never match its own table again. A
// target table the display grammar does not read as an "[[output]]", a "name" it does
// not take, or a key the change would write where it does not take it, is
// InvalidDisplaySource.
lm::Status applyMonitorChanges(ConfigDocument::Document& outputs, const ConfigDocument::Document& wm,
                               const lm::json::Value& changes);

// Where the display grammar reads what the document model shows. The model trims
// blanks inside a header's brackets and takes a key out of its quotes; the display
// grammar compares the cleaned header line whole and the key as written, and ends a
// table at any line that starts with "[". A value written where the grammar does not
// read it would be saved, shown, and never used.
//
// Whether table `table` of `document` (not the root table) is one the display grammar
// reads as a table headed exactly `header` ("[display]", "[[output]]"): its header line
// cleaned is `header`, and no other line of the table starts with "[".
bool displayGrammarReadsTable(const ConfigDocument::Document& document, size_t table, std::string_view header);
// Whether the display grammar takes entry `entry` of `document` under the key the
// document gives it (a bare key, not one in quotes).
bool displayGrammarReadsEntry(const ConfigDocument::Document& document, size_t entry);
// A catalog field of the "[display]" table of the outputs file is written into the last
// plain table of that name, into its last entry of the key when it has one:
// InvalidDisplaySource when the display grammar would not read the value there.
lm::Status checkDisplayFieldSource(const ConfigDocument::Document& outputs, std::string_view key);

// The first "[[output]]" whose last "name" value, unquoted (unquoteToml), is `name`.
std::optional<size_t> outputTableByName(const ConfigDocument::Document& document, std::string_view name);
// The same over lists the caller holds.
std::optional<size_t> outputTableByExactName(std::span<const ConfigDocument::Document::Table> tables,
                                             std::span<const ConfigDocument::Document::Entry> entries,
                                             std::string_view name);
// The last "[[output]]" of the document; UnknownMonitor when there is none.
lm::Result<size_t> lastOutputTable(const ConfigDocument::Document& document);

struct ModeDimensions {
  int64_t width = 0;
  int64_t height = 0;
};
// Width "x" height, optionally "@" and anything: split at the first lowercase "x", the
// height ends at the first "@" after it; both decimal integers of at least 1.
std::optional<ModeDimensions> parseModeDimensions(std::string_view mode);

struct Position {
  int64_t x = 0;
  int64_t y = 0;
};
// "[x, y]": trimmed, at least 5 bytes, split at the first ",", each part trimmed of
// spaces and tabs a decimal integer.
std::optional<Position> parsePosition(std::string_view raw);

// Every monitor the files configure: first each named "[[output]]" of the outputs file
// (values it lacks taken from the wm file's first "[[output]]" of the same name), then
// each named "[[output]]" of the wm file that the outputs file does not name.
void writeConfiguredMonitors(lm::json::Writer& w, const ConfigDocument::Document& outputs,
                             const ConfigDocument::Document& wm);
// One monitor object. `entries` and `fallback_entries` are whole entry lists of their
// documents (in file order).
void writeConfiguredMonitor(lm::json::Writer& w, std::span<const ConfigDocument::Document::Entry> entries,
                            size_t table, std::span<const ConfigDocument::Document::Entry> fallback_entries,
                            std::optional<size_t> fallback_table, std::string_view prefix,
                            std::string_view name);

}  // namespace operations
