#pragma once
// Snap zones of the layout file: the four legacy zones "a" to "d"
// ("[layout.snap-zone.a]", also spelled "layout.snap_zone.a") and the named snap
// layouts ("[layout.snap-layout.ID]" with their zones "[layout.snap-layout.ID.zone.Z]",
// either spelling), one of which "[layout]" "snap_layout" names as the default. Zone
// geometry is fractions of the output.
//
// The editors change the layout document in memory; the check and the listings read it.
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"

namespace operations {

inline constexpr size_t kMaxSnapLayouts = 8;
inline constexpr size_t kMaxSnapZonesPerLayout = 16;
inline constexpr int64_t kMaxSnapPadding = 512;

// Legacy zone changes (a non-empty list), each seeing the edits of the ones before:
// "delete" removes the zone's tables of both spellings; "update" (the default) writes
// x, y, width and height, keeping the spelling of a table that exists. Errors:
// InvalidSnapZoneChange, InvalidSnapZoneId, InvalidSnapZoneOperation,
// InvalidSnapZoneValue. The entries of the tables deleted are noted in `named`.
lm::Status applySnapZoneChanges(ConfigDocument::Document& layout, const lm::json::Value& changes,
                                ConfigDocument::NamedRemovals* named = nullptr);

// Makes the snap layouts the given list (possibly empty) and sets the default, editing
// the file as a person would: a layout or zone that stays keeps its table, spelling,
// unknown keys and comments, and only its values that differ are rewritten; a new one
// is written beside its layout (a new layout behind the others); a removed one goes
// with the comment lines directly above its header; tables move only where the list
// orders them otherwise. Sending the listing back unchanged changes no byte. Every
// "snap_layout" of a [layout] or [[layout]] table follows a changed default, and none
// is left naming a removed layout. When a default is written, the tables spelled
// "layout.snap_layout." take the hyphen spelling in their headers, so that a TOML
// reader still reads the file. Every check runs before the first edit, but for
// DuplicateSnapTable: a table spelled both ways, which that rename would declare
// twice, or one the file spells otherwise (quoted, with blanks) that a table written
// here would declare again, is found once the edits are made (the caller drops the
// document then).
// Errors: TooManySnapLayouts, InvalidSnapLayout, InvalidSnapLayoutId,
// DuplicateSnapLayoutId, InvalidSnapZones, InvalidSnapZoneChange, InvalidSnapZoneId,
// DuplicateSnapZoneId, InvalidSnapZoneValue, InvalidDefaultSnapLayout,
// InvalidSnapLayoutPadding, DuplicateSnapTable. The entries of the tables removed and the
// defaults removed are noted in `named`.
lm::Status replaceSnapLayouts(ConfigDocument::Document& layout, const lm::json::Value& layouts,
                              std::string_view default_id, ConfigDocument::NamedRemovals* named = nullptr);

// The geometry of every plain zone table, legacy or of a layout: the first one that is
// incomplete or does not fit the output fails with InvalidSnapZoneValue.
lm::Status validateConfiguredSnapZones(const ConfigDocument::Document& layout);

// The "snap_zones", "snap_layouts" and "default_snap_layout" listings.
void writeSnapZones(lm::json::Writer& w, const ConfigDocument::Document& layout);
void writeSnapLayouts(lm::json::Writer& w, const ConfigDocument::Document& layout);
void writeDefaultSnapLayout(lm::json::Writer& w, const ConfigDocument::Document& layout);

}  // namespace operations
