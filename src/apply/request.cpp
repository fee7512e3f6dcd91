/*
 * Turns request text into a Request whose member pointers view a heap-held parse tree, and gives
 * each pipeline stage an accessor that judges its own member only when asked. decodeRequest does
 * the early checks and records every known member. finishDecoding runs later for the cross-member
 * and flag checks. Several accessors share replacedWhole to refuse an edit whose target file
 * "raw_files" replaces. A Request must outlive every view the accessors return, since raw texts,
 * field values and list pointers all point into root.
 */
#include "apply/request.h"

#include "base/json_depth.h"

#include "apply/syntax.h"
#include "runtime/control.h"
#include "store/values.h"

namespace operations {

namespace {

using lm::json::Type;
using lm::json::Value;

// Whether "raw_files" replaces the file of that name.
bool replacedWhole(const Request& request, schema::FileId file) {
  // Only the member's presence counts, whatever its value. A "raw_files" that is not an object
  // conflicts with nothing here; the rawFiles stage refuses it.
  return request.raw_files != nullptr && request.raw_files->isObject() &&
         request.raw_files->find(schema::name(file)) != nullptr;
}

// An empty object counts as an empty list, so {} skips a stage rather than failing with that
// list's error.
bool isEmptyList(const Value& v) {
  return (v.isArray() && v.items.empty()) || (v.isObject() && v.members.empty());
}

// member selects which Request pointer holds the list, refusal is the error for a non-array, and
// conflicting is the file a whole raw replacement would clash with.
struct ListRule {
  const Value* Request::*member;
  lm::Error refusal;
  std::optional<schema::FileId> conflicting;
};

ListRule listRule(ChangeList list) {
  switch (list) {
    case ChangeList::custom_keybind_changes:
      return {&Request::custom_keybind_changes, lm::Error::InvalidCustomKeybindChanges,
              schema::FileId::wm};
    case ChangeList::snap_zone_changes:
      return {&Request::snap_zone_changes, lm::Error::InvalidSnapZoneChanges, schema::FileId::layout};
    case ChangeList::window_rule_changes:
      return {&Request::window_rule_changes, lm::Error::InvalidWindowRuleChanges,
              schema::FileId::rules};
    case ChangeList::changes:
      return {&Request::changes, lm::Error::InvalidChanges, std::nullopt};
    case ChangeList::monitor_changes:
      return {&Request::monitor_changes, lm::Error::InvalidMonitorChanges, schema::FileId::outputs};
  }
  // Reached only for a value outside the enumerators; it reports Unexpected.
  return {&Request::changes, lm::Error::Unexpected, std::nullopt};
}

}  // namespace

lm::Status validateJsonDepth(std::string_view text) { return lm::json::checkDepth(text, kMaxRequestDepth); }

lm::Result<Request> decodeRequest(std::string_view text) {
  // Size is checked first, so an oversized text is neither depth-scanned nor parsed; exactly
  // kMaxRequestBytes passes.
  if (text.size() > kMaxRequestBytes) return lm::Error::RequestTooLarge;
  LM_TRY(control::check());
  // The depth scan runs before the parse, so a too-deep text is refused without building a tree.
  LM_TRY(validateJsonDepth(text));
  auto parsed = LM_TRY(lm::json::parse(text));
  if (!parsed.isObject()) return lm::Error::InvalidRequest;

  Request request;
  // The parse is moved to the heap before any member pointer is taken, so moving the Request
  // leaves those pointers valid.
  request.root = std::make_unique<Value>(std::move(parsed));
  const Value& root = *request.root;

  // Example: 1, 1.0 and "1" are all accepted; 2 gives UnsupportedProtocol.
  auto protocol = jsonInteger(root.find("protocol"));
  if (!protocol) return lm::Error::MissingProtocol;
  if (*protocol != 1) return lm::Error::UnsupportedProtocol;

  auto generation = jsonString(root.find("expected_generation"));
  if (!generation) return lm::Error::MissingGeneration;
  request.expected_generation = *generation;

  // Each pointer is nullptr when the member is absent. None of these members is judged here.
  request.display_declaration_changes = root.find("display_declaration_changes");
  request.collection_apply_version = root.find("collection_apply_version");
  request.collection_preconditions_v2 = root.find("collection_preconditions_v2");
  request.collection_preconditions = root.find("collection_preconditions");
  request.raw_files = root.find("raw_files");
  request.normalize_stacking = root.find("normalize_stacking");
  request.custom_keybind_changes = root.find("custom_keybind_changes");
  request.snap_zone_changes = root.find("snap_zone_changes");
  request.snap_layouts = root.find("snap_layouts");
  request.default_snap_layout = root.find("default_snap_layout");
  request.window_rule_changes = root.find("window_rule_changes");
  request.changes = root.find("changes");
  request.monitor_changes = root.find("monitor_changes");
  request.create_user_override = root.find("create_user_override");
  request.protected_apply = root.find("protected_apply");
  request.candidate_digest = root.find("candidate_digest");
  request.expected_display_revision = root.find("expected_display_revision");
  request.expected_session = root.find("expected_session");
  request.preview_token = root.find("preview_token");
  request.backup_dir = root.find("backup_dir");

  // Presence alone turns a contract on, even when the value is null.
  request.display_contract = request.display_declaration_changes != nullptr;
  request.collection_contract = request.collection_apply_version != nullptr;
  return request;
}

lm::Status finishDecoding(Request& request, bool do_apply) {
  // Version 2 preconditions without an apply version are refused.
  if (request.collection_preconditions_v2 != nullptr && request.collection_apply_version == nullptr) {
    return lm::Error::InvalidCollectionContract;
  }
  // An absent flag keeps the default of false.
  if (const Value* v = request.root->find("sync_typography")) {
    auto flag = jsonBool(*v);
    if (!flag) return lm::Error::InvalidTypographySyncRequest;
    request.sync_typography = *flag;
  }
  if (const Value* v = request.root->find("sync_cursor")) {
    auto flag = jsonBool(*v);
    if (!flag) return lm::Error::InvalidCursorSyncRequest;
    request.sync_cursor = *flag;
  }
  // Validation alone never refuses an odd token; only apply does.
  if (do_apply && request.preview_token != nullptr && !request.preview_token->isString()) {
    return lm::Error::OperationRecordRequired;
  }
  return {};
}

lm::Result<std::vector<RawFile>> rawFiles(const Request& request) {
  std::vector<RawFile> out;
  if (request.raw_files == nullptr) return out;
  if (!request.raw_files->isObject()) return lm::Error::InvalidRawFiles;
  out.reserve(request.raw_files->members.size());
  for (const auto& member : request.raw_files->members) {
    // The first bad member stops the scan, and entries gathered so far are dropped with out.
    auto file = schema::fromName(member.name);
    if (!file) return lm::Error::UnknownFile;
    if (!member.value.isString()) return lm::Error::InvalidRawFile;
    LM_TRY(validateBasicToml(member.value.text));
    out.push_back(RawFile{*file, member.value.text});
  }
  return out;
}

lm::Result<bool> normalizeStacking(const Request& request) {
  const Value* v = request.normalize_stacking;
  if (v == nullptr) return false;
  // Only the JSON true passes: false and the text "true" are both refused, unlike the jsonBool
  // readers below.
  if (v->type != Type::Bool || !v->boolean) return lm::Error::InvalidNormalizeRequest;
  // The conflict is checked only after the type, so a malformed flag reports its own error first.
  if (replacedWhole(request, schema::FileId::layout)) return lm::Error::ConflictingEdits;
  return true;
}

lm::Result<const lm::json::Value*> changeList(const Request& request, ChangeList list) {
  ListRule rule = listRule(list);
  const Value* v = request.*rule.member;
  // Example: [] or {} gives nullptr, meaning no work. The cast lets the Result hold the pointer
  // type rather than a null literal.
  if (v == nullptr || isEmptyList(*v)) return static_cast<const Value*>(nullptr);
  // A non-empty object, or any scalar, gets the list's own refusal.
  if (!v->isArray()) return rule.refusal;
  // Lists with a nullopt conflicting file, namely "changes", never conflict.
  if (rule.conflicting && replacedWhole(request, *rule.conflicting)) return lm::Error::ConflictingEdits;
  return v;
}

lm::Result<const lm::json::Value*> snapLayouts(const Request& request) {
  const Value* v = request.snap_layouts;
  // Unlike changeList, an empty array here is still returned as work.
  if (v == nullptr) return static_cast<const Value*>(nullptr);
  if (!v->isArray()) return lm::Error::InvalidSnapLayouts;
  if (replacedWhole(request, schema::FileId::layout)) return lm::Error::ConflictingEdits;
  return v;
}

std::string_view defaultSnapLayout(const Request& request) {
  // The view points into the request.
  return jsonString(request.default_snap_layout).value_or(std::string_view());
}

lm::Result<FieldChange> fieldChange(const lm::json::Value& item) {
  if (!item.isObject()) return lm::Error::InvalidChange;
  const Value* id = item.find("id");
  if (id == nullptr || !id->isString()) return lm::Error::MissingFieldId;
  const schema::Field* field = schema::find(id->text);
  if (field == nullptr) return lm::Error::UnknownField;
  const Value* value = item.find("value");
  if (value == nullptr) return lm::Error::MissingValue;
  return FieldChange{field, value};
}

bool protectedApply(const Request& request) {
  // The same reader as every other boolean member: a client that sends the text "true"
  // must not get an unguarded write.
  if (request.protected_apply == nullptr) return false;
  // A value that jsonBool cannot read, such as a number, counts as false rather than failing.
  return jsonBool(*request.protected_apply).value_or(false);
}

bool createUserOverride(const Request& request) {
  if (request.create_user_override == nullptr) return false;
  return jsonBool(*request.create_user_override).value_or(false);
}

std::optional<std::string_view> previewToken(const Request& request) {
  // A non-string token reads as absent here; for apply, finishDecoding has already refused it.
  return jsonString(request.preview_token);
}

lm::Result<std::string_view> backupDirectory(const Request& request) {
  const Value* v = request.backup_dir;
  // An empty path and a path holding a NUL byte are both refused with the same error as a missing
  // one.
  if (v == nullptr || !v->isString() || v->text.empty() ||
      v->text.find('\0') != std::string::npos) {
    return lm::Error::BackupDirRequired;
  }
  return std::string_view(v->text);
}

}  // namespace operations
