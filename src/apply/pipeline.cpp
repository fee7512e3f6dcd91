#include "apply/pipeline.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "apply/commit.h"
#include "apply/field_changes.h"
#include "apply/preview.h"
#include "apply/request.h"
#include "apply/syntax.h"
#include "apply/toml_reading.h"
#include "base/json.h"
#include "base/numtext.h"
#include "collections/candidate_review.h"
#include "collections/collection_transaction.h"
#include "collections/impact.h"
#include "collections/keybinds.h"
#include "collections/snap.h"
#include "collections/window_rules.h"
#include "desktop/cursor_sync.h"
#include "desktop/typography.h"
#include "display/display_mutations.h"
#include "display/monitors.h"
#include "runtime/control.h"
#include "snapshot/snapshot.h"
#include "store/config_files.h"
#include "store/config_transaction.h"
#include "store/file_id.h"
#include "store/generation.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {

namespace {

using ConfigDocument::ConfigFiles;
using lm::json::Value;
using schema::FileId;

constexpr size_t kFiles = schema::kFileCount;
// Long edit loops look at the operation's deadline this often.
constexpr size_t kCheckEvery = 1024;

size_t at(FileId id) { return static_cast<size_t>(id); }

// The keys of the catalog fields of each file: the only keys a field change looks for.
const std::array<std::vector<std::string_view>, kFiles>& catalogKeys() {
  static const auto keys = [] {
    std::array<std::vector<std::string_view>, kFiles> out;
    for (const auto& field : schema::fields) out[at(field.file)].push_back(field.key);
    return out;
  }();
  return keys;
}

// Marks the files the edit stages change, each before its first edit, and keeps its
// loaded text aside then: a file no stage marks still holds its loaded text, which
// need not be copied or compared.
struct Touches {
  const ConfigFiles& files;
  LoadedFiles& loaded;
  TouchedFiles& touched;
  void operator()(size_t i) {
    if (touched[i]) return;
    loaded[i].text = files.items[i].document.source();
    touched[i] = true;
  }
  void operator()(FileId id) { (*this)(at(id)); }
};

// "changes": every item decoded, encoded and written in order, one pass per file.
lm::Status applyFieldChanges(ConfigFiles& files, const Value& items, Touches& touch) {
  std::array<std::optional<FieldEdits>, kFiles> edits;
  // The custom bindings stand as the custom keybind stage left them: a built-in moved
  // onto one of their chords would give the compositor two bindings for it.
  std::optional<BuiltinKeybindCheck> keybinds;
  std::unordered_set<const schema::Field*> display_checked;
  size_t n = 0;
  for (const Value& item : items.items) {
    if (++n % kCheckEvery == 0) LM_TRY(control::check());
    auto change = LM_TRY(fieldChange(item));
    std::string raw = LM_TRY(encodeTomlValue(*change.field, *change.value));
    if (isBuiltinKeybind(*change.field)) {
      if (!keybinds) keybinds.emplace(files[FileId::wm].document);
      LM_TRY(keybinds->check(*change.field, raw));
    }
    // The compositor reads the display policy with the display grammar, which must find
    // the value where it is written. Each field's place is looked at once.
    if (change.field->file == FileId::outputs && change.field->section == "display" &&
        display_checked.insert(change.field).second) {
      LM_TRY(checkDisplayFieldSource(files[FileId::outputs].document, change.field->key));
    }
    size_t file = at(change.field->file);
    if (!edits[file]) {
      touch(file);
      edits[file].emplace(files.items[file].document, catalogKeys()[file]);
    }
    LM_TRY(edits[file]->set(*change.field, std::move(raw)));
  }
  for (size_t i = 0; i < kFiles; ++i) {
    if (!edits[i]) continue;
    ConfigDocument::Document edited = LM_TRY(edits[i]->document());
    LM_TRY(edits[i]->checkReadBack(edited));
    // The edits view the document this replaces: they go first.
    edits[i].reset();
    files.items[i].document = std::move(edited);
  }
  return {};
}

using NamedRemovals = std::array<ConfigDocument::NamedRemovals, kFiles>;

// The edit stages, in their fixed order. The entries the request removes by name are
// noted in `named`, per file.
lm::Status applyEdits(const Request& request, const std::optional<display_mutations::TouchedSet>& display,
                      ConfigFiles& files, Touches& touch, NamedRemovals& named) {
  // Display declarations, before every other kind: they demand the files as loaded.
  if (display) {
    for (size_t i = 0; i < kFiles; ++i) {
      if ((*display)[i]) touch(i);
    }
    LM_TRY(display_mutations::apply(files, *request.root, *display));
  }
  // Whole files.
  for (const RawFile& raw : LM_TRY(rawFiles(request))) {
    LM_TRY(control::check());
    touch(raw.file);
    LM_TRY(replaceDocumentSource(files[raw.file].document, raw.text));
  }
  if (LM_TRY(normalizeStacking(request))) {
    touch(FileId::layout);
    LM_TRY(normalizeStackingSections(files[FileId::layout].document));
  }
  if (const Value* items = LM_TRY(changeList(request, ChangeList::custom_keybind_changes))) {
    touch(FileId::wm);
    LM_TRY(applyCustomKeybindChanges(files[FileId::wm].document, *items, &named[at(FileId::wm)]));
  }
  if (const Value* items = LM_TRY(changeList(request, ChangeList::snap_zone_changes))) {
    touch(FileId::layout);
    LM_TRY(applySnapZoneChanges(files[FileId::layout].document, *items, &named[at(FileId::layout)]));
  }
  if (const Value* layouts = LM_TRY(snapLayouts(request))) {
    touch(FileId::layout);
    LM_TRY(replaceSnapLayouts(files[FileId::layout].document, *layouts, defaultSnapLayout(request),
                              &named[at(FileId::layout)]));
  }
  if (const Value* items = LM_TRY(changeList(request, ChangeList::window_rule_changes))) {
    touch(FileId::rules);
    LM_TRY(applyWindowRuleChanges(files[FileId::rules].document, *items, &named[at(FileId::rules)]));
  }
  if (const Value* items = LM_TRY(changeList(request, ChangeList::changes))) {
    LM_TRY(applyFieldChanges(files, *items, touch));
  }
  if (const Value* items = LM_TRY(changeList(request, ChangeList::monitor_changes))) {
    touch(FileId::outputs);
    LM_TRY(applyMonitorChanges(files[FileId::outputs].document, files[FileId::wm].document, *items));
  }
  return {};
}

// Touched files loaded from the system defaults move to their per-user paths (only
// when the request allows it), and every touched file must pass the syntax check.
lm::Result<size_t> settleTouchedFiles(const Request& request, ConfigFiles& files,
                                      const TouchedFiles& touched) {
  size_t count = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    if (!touched[i]) continue;
    ++count;
    auto& file = files.items[i];
    if (std::string_view(file.path).starts_with("/etc/xdg/")) {
      // A path named by an override variable or a path key would still be read after
      // the per-user file was written: the change would never show.
      if (!file.system_default || !createUserOverride(request)) return lm::Error::SystemConfigReadOnly;
      LM_TRY(retargetUserOverride(file, static_cast<FileId>(i)));
    }
    LM_TRY(validateBasicToml(file.document.source()));
  }
  return count;
}

// The values written over several lines come through the edits whole: where their
// lines read as headers or entries to the line grammar, an edit of those would cut a
// value or write into it, and a TOML reader would find other data than the edit meant.
// Nor may such a value go, change or move while the entries read on its lines go with
// it unnamed: the listing showed them, a TOML reader never read them, and which of the
// two the user meant no one can tell. Such a request is refused with nothing written.
// A file the request gives whole is the user's own text.
lm::Status keepValuesWhole(const Request& request, const ConfigFiles& files, const LoadedFiles& loaded,
                           const TouchedFiles& touched, const NamedRemovals& named) {
  std::array<bool, kFiles> given{};
  for (const RawFile& raw : LM_TRY(rawFiles(request))) given[at(raw.file)] = true;
  for (size_t i = 0; i < kFiles; ++i) {
    if (!touched[i] || given[i] || loaded[i].shared != nullptr) continue;
    const std::string& was = loaded[i].text;
    if (!ConfigDocument::holdsTripleQuote(was)) continue;
    const ConfigDocument::Document before(was);
    const ConfigDocument::Document& now = files.items[i].document;
    if (!now.keepsValuesOf(before) || !now.keepsEntriesHeldBy(before, named[i])) {
      return lm::Error::ConflictingEdits;
    }
  }
  return {};
}

template <size_t N>
std::optional<std::array<char, N>> fixedText(std::string_view text) {
  if (text.size() != N) return std::nullopt;
  std::array<char, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = text[i];
  return out;
}

bool impactComplete(const Value& impact) {
  const Value* complete = impact.find("complete");
  return complete != nullptr && complete->type == lm::json::Type::Bool && complete->boolean;
}

// The protected-apply rules over the impact report.
lm::Status protectedApplyRules(const Request& request, const candidate_review::Report& review,
                               const Value& impact) {
  if (!impactComplete(impact)) return lm::Error::UnclassifiedCandidate;
  if (request.display_contract || request.collection_contract) {
    auto quoted = jsonString(request.candidate_digest);
    if (!quoted || *quoted != review.candidate_digest) return lm::Error::CandidateMismatch;
  }
  const Value* display = impact.find("display");
  if (display != nullptr && display->isObject() && request.preview_token == nullptr) {
    auto revision = jsonString(request.expected_display_revision);
    auto session = jsonString(request.expected_session);
    auto live_revision = jsonString(display->find("display_revision"));
    auto live_session = jsonString(display->find("session"));
    if (!revision || !session || !live_revision || !live_session) return lm::Error::MissingDisplayRevision;
    if (*revision != *live_revision || *session != *live_session) return lm::Error::StaleDisplayRevision;
    return lm::Error::DisplayPreviewRequired;
  }
  return {};
}

// Another program's edit since loading: the six files read again must be what was
// loaded (`texts`, FileId order), and a per-user override about to be created must not
// exist yet.
lm::Status rereadUnchanged(const ConfigFiles& candidate, const LoadedFiles& loaded,
                           const std::array<std::string_view, kFiles>& texts,
                           const std::optional<collection_transaction::Contract>& contract) {
  // The generation is a hash of nothing but these paths and texts: comparing them is
  // the generation check, without hashing six files once more. Every file is compared
  // before any is looked up, as the generation was.
  if (contract) {
    // The contract is checked against the files as they are now, so they are kept.
    auto fresh = LM_TRY(ConfigFiles::init());
    LM_TRY(contract->check(fresh));
    for (size_t i = 0; i < kFiles; ++i) {
      const auto& now = fresh.items[i];
      if (now.path != loaded[i].path || now.document.source() != texts[i]) {
        return lm::Error::ExternalChange;
      }
    }
  } else {
    std::array<std::string_view, kFiles> paths;
    for (size_t i = 0; i < kFiles; ++i) paths[i] = loaded[i].path;
    // An untouched wm file's candidate document holds the loaded text, already indexed.
    const ConfigDocument::Document* wm =
        loaded[at(FileId::wm)].shared != nullptr ? &candidate[FileId::wm].document : nullptr;
    if (!LM_TRY(ConfigFiles::unchangedSince(paths, texts, wm))) return lm::Error::ExternalChange;
  }
  // Unchanged: the paths are the loaded ones.
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string& path = loaded[i].path;
    if (LM_TRY(fileExists(path)) != loaded[i].existed) return lm::Error::ExternalChange;
    if (candidate.items[i].path != path && LM_TRY(fileExists(candidate.items[i].path))) {
      return lm::Error::ExternalChange;
    }
  }
  return {};
}

std::array<std::string_view, kFiles> loadedTexts(const LoadedFiles& loaded) {
  std::array<std::string_view, kFiles> texts;
  for (size_t i = 0; i < kFiles; ++i) texts[i] = loaded[i].source();
  return texts;
}

// The loaded texts once the journal is built: a touched file that keeps its path has
// its loaded text in its entry (none: it did not exist, and was read as empty).
std::array<std::string_view, kFiles> loadedTexts(const ConfigFiles& candidate, const LoadedFiles& loaded,
                                                 const TouchedFiles& touched,
                                                 const ConfigTransaction::Journal& journal) {
  std::array<std::string_view, kFiles> texts = loadedTexts(loaded);
  size_t entry = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    if (!touched[i]) continue;
    const auto& before = journal.entries[entry++].before;
    if (candidate.items[i].path == loaded[i].path) texts[i] = before ? std::string_view(*before) : std::string_view();
  }
  return texts;
}

}  // namespace

lm::Status handleRequest(std::string_view text, bool apply, toolkit_sync::Shell shell, std::string& out) {
  // Decoding.
  Request request = LM_TRY(decodeRequest(text));
  const auto display = LM_TRY(display_mutations::preflight(*request.root));
  const auto contract = LM_TRY(collection_transaction::parse(*request.root));
  LM_TRY(finishDecoding(request, apply));

  // Loading, the collection contract and the base check.
  ConfigFiles files = LM_TRY(ConfigFiles::init());
  if (contract) LM_TRY(contract->check(files));
  std::string base_generation = generationText(files);
  bool rebased = false;
  if (request.expected_generation != base_generation) {
    if (request.display_contract) return lm::Error::ExternalChange;
    if (!contract) LM_TRY(checkCollectionPreconditions(*request.root, files));
    rebased = true;
  }

  LoadedFiles loaded;
  for (size_t i = 0; i < kFiles; ++i) {
    loaded[i].existed = LM_TRY(fileExists(files.items[i].path));
    loaded[i].path = files.items[i].path;
  }

  // Edits, then the touched files and the whole candidate.
  TouchedFiles touched{};
  Touches touch{files, loaded, touched};
  NamedRemovals named;
  LM_TRY(applyEdits(request, display, files, touch, named));
  for (size_t i = 0; i < kFiles; ++i) {
    // Every edit stage has run: the candidate texts stay as they are from here on. A
    // file no stage touched is its loaded text.
    const std::string& now = files.items[i].document.source();
    if (!touched[i] || now == loaded[i].text) {
      std::string().swap(loaded[i].text);
      loaded[i].shared = &now;
    }
  }
  LM_TRY(keepValuesWhole(request, files, loaded, touched, named));
  const size_t touched_count = LM_TRY(settleTouchedFiles(request, files, touched));
  LM_TRY(validateKnownFields(files));
  LM_TRY(validateConfiguredSnapZones(files[FileId::layout].document));
  LM_TRY(validateWindowRules(files[FileId::rules].document));
  LM_TRY(keepTomlReadable(request, files, loaded, touched));

  // Desktop font and cursor.
  const toolkit_sync::FontSpec font = desktopTypography(files);
  const cursor_sync::CursorSpec cursor = desktopCursor(files);
  // An appearance text the edits left as it was holds the same font and cursor; one
  // they changed is read as it was once, for both.
  std::optional<ConfigDocument::Document> appearance_before;
  if (loaded[at(FileId::appearance)].shared == nullptr) {
    appearance_before.emplace(std::string(loaded[at(FileId::appearance)].source()));
  }
  const bool typography =
      request.sync_typography ||
      (appearance_before && !typographySpecsEqual(font, desktopTypographyFromDocument(*appearance_before)));
  const bool cursor_sync_wanted =
      request.sync_cursor ||
      (appearance_before && !cursorSpecsEqual(cursor, desktopCursorFromDocument(*appearance_before)));
  appearance_before.reset();
  LM_TRY(toolkit_sync::validateFamily(font.family));
  LM_TRY(toolkit_sync::validateStyle(font.style));
  LM_TRY(cursor_sync::validateTheme(cursor.theme));
  if (cursor_sync_wanted && cursor.managed) LM_TRY(cursor_sync::validateInstalledTheme(cursor.theme));
  if (typography) LM_TRY(toolkit_sync::validateInstalledFont(font));

  // Classification, and what the operation records of it.
  std::array<std::string_view, kFiles> loaded_texts;
  for (size_t i = 0; i < kFiles; ++i) loaded_texts[i] = loaded[i].source();
  const candidate_review::Report review = candidate_review::prepare(base_generation, loaded_texts, files);
  const std::string impact = impact::prepare(files, loaded_texts, base_generation, review.candidate_digest);
  // The candidate's paths and texts are final from here on: its generation serves the
  // operation's record and the snapshot alike.
  const std::string candidate_generation = generationText(files);
  if (control::Control* c = control::current()) {
    c->before_generation = fixedText<16>(base_generation);
    c->after_generation = fixedText<16>(candidate_generation);
    c->candidate_digest = fixedText<64>(review.candidate_digest);
  }

  const Value impact_report = LM_TRY(lm::json::parse(impact));
  if (apply && protectedApply(request)) LM_TRY(protectedApplyRules(request, review, impact_report));
  LM_TRY(control::check());

  const bool any_contract = request.display_contract || request.collection_contract;
  const bool work = touched_count > 0 || request.sync_typography || request.sync_cursor ||
                    request.preview_token != nullptr;
  if (any_contract || (apply && work)) LM_TRY(rereadUnchanged(files, loaded, loadedTexts(loaded), contract));

  std::optional<toolkit_sync::Report> typography_report;
  std::optional<cursor_sync::Report> cursor_report;
  if (apply && work) {
    if (auto token = previewToken(request)) {
      const PreviewCandidate candidate{review.candidate_digest, base_generation,
                                       files[FileId::wm].document.source(),
                                       files[FileId::outputs].document.source()};
      LM_TRY(authorizePreview(*token, request.candidate_digest, candidate, impactComplete(impact_report)));
    }
    LM_TRY(control::beginCommit());
    if (touched_count > 0) {
      // A file kept behind a link that cannot be written there fails before a backup,
      // the journal or any file is written.
      std::vector<std::string> paths;
      for (size_t i = 0; i < kFiles; ++i) {
        if (touched[i]) paths.push_back(files.items[i].path);
      }
      LM_TRY(ConfigTransaction::writableThroughLinks(paths));
    }
    if (touched_count >= 2) {
      std::string_view backup_dir = LM_TRY(backupDirectory(request));
      LM_TRY(backupOriginals(backup_dir, base_generation, loaded, touched));
    }
    if (touched_count > 0 || request.preview_token != nullptr) {
      for (size_t i = 0; i < kFiles; ++i) files.items[i].dirty = touched[i];
      if (touched_count > 0) control::markWriting();
      auto journal = LM_TRY(buildJournal(files, loaded, touched, base_generation, candidate_generation, review.candidate_digest));
      // The compositor authorised these wm and outputs texts, and the candidate was
      // built from all six files as loaded, while the journal names only the touched
      // ones: just before anything is written, every file must still be as loaded.
      // A difference is ExternalChange with nothing written and nothing more said to
      // the compositor, whose preview then runs out on its own.
      const auto unchanged = [&]() {
        return rereadUnchanged(files, loaded, loadedTexts(files, loaded, touched, journal), std::nullopt);
      };
      LM_TRY(commitJournal(journal, unchanged));
    }
    control::markSaved();

    LM_TRY(finishPreview());

    if (typography) typography_report = toolkit_sync::applyForShell(font, shell);
    if (cursor_sync_wanted) cursor_report = cursor_sync::apply(cursor);
  }

  SnapshotInputs inputs;
  inputs.shell = shell;
  inputs.impact = impact;
  inputs.review = &review;
  inputs.generation = candidate_generation;
  inputs.window_rules_checked = true;
  if (control::Control* c = control::current()) inputs.marks = &c->snapshot;
  if (contract) {
    collection_transaction::Report report;
    report.requested_generation = request.expected_generation;
    report.effective_generation = base_generation;
    report.rebased = rebased;
    report.candidate_digest = review.candidate_digest;
    report.base_preconditions = contract->preconditions;
    inputs.collection_transaction = std::move(report);
  }
  if (typography_report) inputs.typography_report = &*typography_report;
  if (cursor_report) inputs.cursor_report = &*cursor_report;
  return writeSnapshot(out, std::move(files), inputs);
}

}  // namespace operations
