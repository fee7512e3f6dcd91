#pragma once
// The snapshot's "fields" member: every catalog field with the value the
// configuration files give it, where that value was found, and its typed rendering.
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_files.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {

struct ResolvedField {
  FieldRaw raw;            // section as written where the value was found, and its text
  bool inherited = false;  // found somewhere other than the field's own table
  bool operator==(const ResolvedField&) const = default;
};

// Where the files set the field, if anywhere: its own table (or section aliases);
// for single-window fields the "layout" table of the wm and layout files; for
// outputs-file fields the same table of the wm file as a fallback.
std::optional<ResolvedField> resolveSchemaField(const ConfigDocument::ConfigFiles& files,
                                                const schema::Field& field);

// The typed JSON rendering of raw text by the field's kind. Texts that do not read as
// their kind fall back to false or 0 (the raw text stays visible beside it); only a
// broken list (InvalidStringList) or bell path (InvalidBellPath) is an error.
lm::Status writeTomlValue(lm::json::Writer& w, const schema::Field& field, std::string_view raw);

// One object of "fields".
lm::Status writeSchemaField(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                            const schema::Field& field);

// The whole "fields" array, in catalog order.
lm::Status writeSchemaFields(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files);

}  // namespace operations
