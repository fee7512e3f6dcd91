/*
 * Writes the snapshot's desktop font and desktop cursor objects as JSON. Each writer reads the
 * wanted settings from the configuration files, lists what is installed, and takes its target
 * statuses either from a report the caller passes in or from a fresh inspection; the "applied"
 * member records which of the two was used. Both objects end with "failed_count" and a "targets"
 * array written by the shared helper, so a reader parses font and cursor targets the same way. The
 * writers share no state and can be called in either order.
 */
#include "snapshot/desktop_members.h"

#include "desktop/typography.h"
#include "store/values.h"

namespace operations {
namespace {

constexpr int64_t kBaselineSizePt = 12;

// The font and the cursor report their six targets in one form.
void writeTargets(lm::json::Writer& w, const toolkit_sync::Report& report) {
  // One object per report entry, in the report's order; a report with no targets gives
  // "targets":[]. The same helper serves toolkit_sync and cursor_sync reports through their common
  // TargetStatus type.
  w.key("targets").beginArray();
  for (const toolkit_sync::TargetStatus& t : report.targets) {
    w.beginObject();
    field(w, "id", t.id);
    field(w, "available", t.available);
    field(w, "active", t.active);
    field(w, "synced", t.synced);
    field(w, "state", t.state);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

void writeDesktopTypography(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                            const toolkit_sync::Report* applied, toolkit_sync::Shell shell) {
  // The spec comes from the files alone, so "family", "style" and the other spec members describe
  // the configuration even when the running desktop differs.
  const toolkit_sync::FontSpec spec = desktopTypography(files);
  const std::vector<std::string> families = toolkit_sync::installedFamilies(spec.family);
  // Faces are listed with no filter from the spec, unlike the families, which are asked for with
  // spec.family.
  const std::vector<toolkit_sync::FontFace> faces = toolkit_sync::installedFaces();
  // A caller's report wins; only when `applied` is null is the current state inspected for the
  // given shell. Either way the report is held by value for the rest of the call.
  const toolkit_sync::Report report = applied ? *applied : toolkit_sync::inspectForShell(spec, shell);

  w.beginObject();
  field(w, "applied", applied != nullptr);
  field(w, "family", spec.family);
  w.key("families").beginArray();
  for (const std::string& name : families) w.string(name);
  w.endArray();
  field(w, "style", spec.style);
  field(w, "weight", spec.weight);
  field(w, "slant", spec.slant);
  field(w, "width", spec.width);
  field(w, "size_pt", spec.size_pt);
  w.key("faces").beginArray();
  for (const toolkit_sync::FontFace& face : faces) {
    w.beginObject();
    field(w, "family", face.family);
    field(w, "style", face.style);
    field(w, "weight", face.weight);
    field(w, "slant", face.slant);
    field(w, "width", face.width);
    w.endObject();
  }
  w.endArray();
  // Written as a fixed constant, independent of spec.size_pt, which is written separately above.
  field(w, "baseline_size_pt", kBaselineSizePt);
  // Counted from whichever report was chosen above, so after a sync it reflects that run's
  // results.
  field(w, "failed_count", report.failedCount());
  writeTargets(w, report);
  w.endObject();
}

void writeDesktopCursor(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files,
                        const cursor_sync::Report* applied) {
  const cursor_sync::CursorSpec spec = desktopCursor(files);
  const std::vector<std::string> themes = cursor_sync::installedThemes(spec.theme);
  // Queried before the report is chosen, so the "effective_*" members show the live state even
  // when a sync report is passed in.
  const cursor_sync::LiveState live = cursor_sync::queryLive();
  const cursor_sync::Report report = applied ? *applied : cursor_sync::inspect(spec, live);

  w.beginObject();
  field(w, "applied", applied != nullptr);
  field(w, "managed", spec.managed);
  field(w, "theme", spec.theme);
  // A name the rules refuse is never installed, whatever a directory of that name holds.
  field(w, "theme_available", cursor_sync::validateTheme(spec.theme).has_value() &&
                                  cursor_sync::themeExists(spec.theme));
  field(w, "size", spec.size);
  field(w, "effective_available", live.available);
  field(w, "effective_theme", live.theme);
  field(w, "effective_size", live.size);
  field(w, "failed_count", report.failedCount());
  w.key("themes").beginArray();
  for (const std::string& name : themes) w.string(name);
  w.endArray();
  writeTargets(w, report);
  w.endObject();
}

}  // namespace operations
