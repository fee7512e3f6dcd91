#pragma once
// Text-level steps of the request pipeline: the line-by-line syntax check every
// whole-file replacement and every touched file must pass, the gathering of the
// stacking layout's settings into one table, and the whole-text swap of a document.
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "store/config_document.h"

namespace operations {

// A checked text holds fewer bytes than this, like every configuration file the file
// set can load again (ConfigDocument::kMaxFileBytes).
inline constexpr size_t kMaxConfigTextBytes = 1024 * 1024;

// Quotes as the configuration line grammar reads them ("'" and "\"", a backslash
// escaping one byte inside "\"").
using ConfigDocument::indexUnquoted;
using ConfigDocument::withoutComment;

// Each line ("\n" separated) must be empty after its comment is cut and spaces, tabs
// and carriage returns are trimmed, a header ("[[" ... "]]" of at least 5 bytes, or
// "[" ... "]" of at least 3 bytes whose second byte is not "["; the name is not
// examined) or an assignment (an unquoted "=" with a non-blank key before it and a
// non-blank value after it; the value is not examined). Much weaker than a TOML parser,
// and deliberately so: values continued over lines are refused.
// Errors: ConfigTooLarge (kMaxConfigTextBytes or more), then the first failing line's
// InvalidTableHeader or InvalidAssignment. Allocates nothing.
lm::Status validateBasicToml(std::string_view text);

// Deletes every plain table (never the root table, never a repeated table) named name
// or one of aliases, each from its header line up to the next header line.
lm::Status deleteNamedSections(ConfigDocument::Document& document, std::string_view name,
                               ConfigDocument::Names aliases);

// Gathers the settings of the stacking layout, written under its table or any older
// spelling of it (the sections of the catalog field "layout.options.float.placement"),
// into one table of the canonical name appended at the end, as the document appends a
// table: keys in first-seen order, each with its last value, every key line spelled as
// in the line it came from, with that line's comment. A value written over several
// lines is copied whole, as a TOML reader reads it, and none of its lines is taken for
// a comment or a setting. All old tables of those names go;
// their comments go with the new one: those above them above its header, those above
// a setting's lines above that setting, the rest at its end. Without any such setting
// the document is left as it is, empty tables included.
lm::Status normalizeStackingSections(ConfigDocument::Document& document);

// The document's text becomes a copy of text.
lm::Status replaceDocumentSource(ConfigDocument::Document& document, std::string_view text);

}  // namespace operations
