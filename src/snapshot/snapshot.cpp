#include "snapshot/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "collections/keybinds.h"
#include "collections/snap.h"
#include "collections/window_rules.h"
#include "display/display_mutations.h"
#include "display/monitors.h"
#include "runtime/control.h"
#include "snapshot/display_members.h"
#include "snapshot/desktop_members.h"
#include "snapshot/schema_fields.h"
#include "store/file_id.h"
#include "store/protocol.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {

using schema::FileId;

namespace {

constexpr schema::Category kCategories[] = {
    schema::Category::appearance, schema::Category::layouts, schema::Category::input,
    schema::Category::displays,   schema::Category::rules,   schema::Category::keybinds};

constexpr std::string_view kDisplayPolicyKeys[] = {"apply_on_start", "apply_on_reload",
                                                   "fallback_profile", "identify_by",
                                                   "rollback_seconds"};
constexpr std::string_view kOutputPolicyKeys[] = {
    "enabled",      "mode",          "scale",           "transform", "position",
    "adaptive_sync", "fullscreen_only_adaptive_sync", "hdr", "hdr_level", "sdr_white_level",
    "auto_hdr",     "auto_hdr_boost", "primary"};

template <size_t N>
bool oneOf(std::string_view text, const std::string_view (&set)[N]) {
  for (auto item : set) {
    if (item == text) return true;
  }
  return false;
}

constexpr schema::FileId kFileOrder[] = {FileId::wm,      FileId::layout, FileId::input,
                                         FileId::outputs, FileId::rules,  FileId::appearance};

void writeFiles(lm::json::Writer& w, const ConfigDocument::ConfigFiles& files) {
  w.beginObject();
  for (auto id : kFileOrder) {
    const auto& file = files[id];
    w.key(schema::name(id)).beginObject();
    field(w, "path", file.path);
    // Loaded from the system defaults: a change must go to a per-user copy instead.
    field(w, "writable", !std::string_view(file.path).starts_with("/etc/xdg/"));
    field(w, "exists", pathExists(file.path));
    field(w, "size", file.document.source().size());
    w.endObject();
  }
  w.endObject();
}

// Only the appearance file is read after the raw texts; the others go once written.
void writeRawFiles(lm::json::Writer& w, ConfigDocument::ConfigFiles& files) {
  w.beginObject();
  for (auto id : kFileOrder) {
    field(w, schema::name(id), files[id].document.source());
    // Moved out, not assigned over: an assigned string keeps its buffer.
    if (id != FileId::appearance) ConfigDocument::Document gone = std::move(files[id].document);
  }
  w.endObject();
}

// The document is written front to back into one reserve of many mebibytes: where the
// system offers large pages for it, each fault maps two mebibytes instead of four
// kibibytes, which saves some thousands of faults. The pages touched last may hold up to
// one large page more than was written. A system without them ignores the advice.
void adviseLargePages(const std::string& out) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (start + out.capacity()) & ~(kLarge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

size_t stackingAliasCount(const ConfigDocument::Document& layout) {
  // The catalog always holds the placement field; its table names are the stacking ones.
  const schema::Field* placement = schema::find("layout.options.float.placement");
  if (placement == nullptr) return 0;
  return layout.countSections(placement->section, placement->section_aliases);
}

bool hasLegacyDisplayPolicy(const ConfigDocument::Document& wm) {
  for (auto key : kDisplayPolicyKeys) {
    if (wm.getRaw("display", key)) return true;
  }
  // Only the entries of [[output]] tables are looked at, where they stand.
  for (size_t t = 1; t < wm.tableCount(); ++t) {
    const auto table = wm.tableView(t);
    if (!table.repeated || table.name != "output") continue;
    const auto [first, end] = wm.tableEntries(t);
    for (size_t i = first; i < end; ++i) {
      if (oneOf(wm.entryView(i).key, kOutputPolicyKeys)) return true;
    }
  }
  return false;
}

lm::Status writeSnapshot(std::string& out, ConfigDocument::ConfigFiles files, const SnapshotInputs& inputs) {
  if (inputs.marks != nullptr) *inputs.marks = {};
  const std::string generation = inputs.generation ? std::string(*inputs.generation) : generationText(files);
  // The snapshot's tools get a budget of their own: a sync that just waited out a
  // stuck bus must not leave the document without live outputs and installed fonts.
  control::openToolBudget();
  // The compositor is asked before anything is written, once; its answer appears twice.
  const lm::json::Value observation = observeDisplay();
  // Most of the document is the raw texts, escaped. Reserving for them once keeps the
  // output from being copied as it grows; pages of the reserve that are never written
  // are never touched, so a generous reserve costs address space, not memory.
  size_t raw_bytes = 0;
  for (auto id : kFileOrder) raw_bytes += files[id].document.source().size();
  out.reserve(out.size() + 2 * raw_bytes + (4 << 20));
  adviseLargePages(out);
  const size_t begin = out.size();
  size_t raw_depth = 0;
  bool raw_mended = false;
  lm::json::Writer w(out);
  w.beginObject();
  field(w, "ok", true);
  field(w, "protocol", 1);
  field(w, "helper_version", kVersion);
  w.key("capabilities").beginArray();
  for (auto name : kCapabilities) w.string(name);
  w.endArray();
  field(w, "generation", generation);
  if (inputs.review != nullptr) {
    w.key("candidate_review");
    candidate_review::write(w, *inputs.review);
  }
  if (inputs.impact) {
    // Parsed first so that a broken report fails the document instead of corrupting it.
    auto impact = LM_TRY(lm::json::parse(*inputs.impact));
    field(w, "candidate_impact", impact);
  }
  if (inputs.collection_transaction) {
    w.key("collection_transaction");
    collection_transaction::writeReport(w, *inputs.collection_transaction);
  }
  {
    const DisplayTexts display = LM_TRY(renderDisplayTexts(files, generation));
    w.key("display_model");
    writeDisplayModel(w, generation, inputs.review != nullptr, display, observation);
    w.key("display_observation").value(observation);
    w.key("display_configuration").raw(display.configuration);
    w.key("display_declarations").raw(display.declarations);
    w.key("display_declaration_mutations");
    display_mutations::writeContract(w);
    w.key("display_source_ids");
    writeDisplaySourceIds(w, display);
    // Inserted two levels down at most (inside "display_model").
    raw_depth = 2 + display.max_depth;
    raw_mended = display.mended_names;
  }
  LM_TRY(writeCollectionIdentityMembers(w, files, generation));

  const size_t stacking = stackingAliasCount(files[FileId::layout].document);
  field(w, "stacking_alias_count", stacking);
  w.key("files");
  writeFiles(w, files);
  w.key("categories").beginArray();
  for (auto c : kCategories) w.string(schema::name(c));
  w.endArray();
  w.key("fields");
  LM_TRY(writeSchemaFields(w, files));
  // From here on each file's index goes after the last member that reads it: together
  // they weigh about as much as the texts.
  files[FileId::input].document.releaseIndex();
  const bool legacy_display = hasLegacyDisplayPolicy(files[FileId::wm].document);
  w.key("monitors");
  writeConfiguredMonitors(w, files[FileId::outputs].document, files[FileId::wm].document);
  files[FileId::outputs].document.releaseIndex();
  w.key("live_outputs");
  writeLiveOutputs(w);
  w.key("custom_keybinds");
  writeCustomKeybinds(w, files[FileId::wm].document);
  files[FileId::wm].document.releaseIndex();
  const auto& layout = files[FileId::layout].document;
  w.key("snap_zones");
  writeSnapZones(w, layout);
  w.key("snap_layouts");
  writeSnapLayouts(w, layout);
  w.key("default_snap_layout");
  writeDefaultSnapLayout(w, layout);
  layout.releaseIndex();
  w.key("window_rules");
  LM_TRY(writeWindowRules(w, files[FileId::rules].document, inputs.window_rules_checked));
  files[FileId::rules].document.releaseIndex();
  w.key("raw_files");
  writeRawFiles(w, files);
  w.key("warnings").beginArray();
  if (legacy_display) w.string(kLegacyDisplayWarning);
  if (stacking > 1) w.string(kStackingAliasWarning);
  w.endArray();
  w.key("desktop_typography");
  const size_t typography_begin = out.size();
  writeDesktopTypography(w, files, inputs.typography_report, inputs.shell);
  const size_t typography_end = out.size();
  w.key("desktop_cursor");
  const size_t cursor_begin = out.size();
  writeDesktopCursor(w, files, inputs.cursor_report);
  const size_t cursor_end = out.size();
  w.endObject();
  if (inputs.marks != nullptr) {
    control::SnapshotMarks& m = *inputs.marks;
    m.complete = true;
    // Every text the writer produces reads back as the same value and is written again
    // as the same bytes (strings, byte arrays, numbers, the display scales' own text:
    // base/json_test holds it), so only what the reader refuses can make the two differ:
    // nesting past its limit, or a name repeated in one object. Names repeat only where
    // the writer mended them: all others are fixed in the code or, in a rule's values,
    // told apart before they are written.
    m.verbatim = std::max(w.maxDepth(), raw_depth) <= lm::json::kMaxDepth && !w.mendedNames() && !raw_mended;
    m.begin = begin;
    m.end = out.size();
    m.typography_begin = typography_begin;
    m.typography_end = typography_end;
    m.cursor_begin = cursor_begin;
    m.cursor_end = cursor_end;
  }
  return {};
}

lm::Status snapshotCommand(toolkit_sync::Shell shell, std::string& out) {
  auto files = LM_TRY(ConfigDocument::ConfigFiles::init());
  SnapshotInputs inputs;
  inputs.shell = shell;
  return writeSnapshot(out, std::move(files), inputs);
}

}  // namespace operations
