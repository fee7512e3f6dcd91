/*
 * Tests for decoding a change request. Each row runs a JSON text through decodeInStageOrder, which
 * applies every check a request meets before any file edit in pipeline order, and compares the
 * first error's name, or "ok". Other tests check three things. The control check (deadline,
 * cancellation) falls between the size check and the nesting check. A Request moved out of its
 * decode result still serves every reader. Flags and texts accept only their documented spellings.
 * The helpers req, nested and padded build the texts.
 */
#include "apply/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/control.h"

namespace operations {
namespace {

using lm::Error;

// Turns a status into "ok" or the error's name, so rows state expectations as plain strings and
// failures print readably.
std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

// Every check a request meets before the first configuration file would be edited, in
// the order the pipeline meets them (the editors themselves are not run).
lm::Status decodeInStageOrder(std::string_view text, bool do_apply) {
  // LM_TRY returns on the first error, so the status names only the earliest failing stage; the
  // rows holding several faults depend on this.
  auto request = LM_TRY(decodeRequest(text));
  // do_apply selects apply or validate mode: preview_token without an operation record is refused
  // only when applying, and in validate mode the same row goes on to fail at rawFiles.
  LM_TRY(finishDecoding(request, do_apply));
  // Runs before the list stages so a non-empty list aimed at a replaced file can be refused; per
  // the rows, an empty list and catalog field changes never conflict.
  LM_TRY(rawFiles(request));
  // Only a JSON true is accepted when the member is present; false, null and the string "true" are
  // refused, and true together with a replaced layout file is ConflictingEdits.
  LM_TRY(normalizeStacking(request));
  LM_TRY(changeList(request, ChangeList::custom_keybind_changes));
  LM_TRY(changeList(request, ChangeList::snap_zone_changes));
  LM_TRY(snapLayouts(request));
  LM_TRY(changeList(request, ChangeList::window_rule_changes));
  // changeList yields a null pointer when the member is absent, so items are checked only when a
  // list exists; the first item fieldChange refuses ends the loop.
  if (const lm::json::Value* items = LM_TRY(changeList(request, ChangeList::changes))) {
    for (const auto& item : items->items) LM_TRY(fieldChange(item));
  }
  LM_TRY(changeList(request, ChangeList::monitor_changes));
  return {};
}

// A well-formed request with further members.
std::string req(const std::string& members = "") {
  // Protocol 1 and a string generation satisfy the first two checks, so a row built with req can
  // fail only on the members it adds.
  std::string text = R"({"protocol":1,"expected_generation":"0123456789abcdef")";
  // Members are spliced in as raw JSON text after a comma; an empty argument leaves just the two
  // required members.
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// Each bracket is one nesting level: nested(2, "1") gives "[[1]]", two levels.
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Pads with trailing spaces, which JSON ignores, to an exact byte size, so a row can sit exactly
// at kMaxRequestBytes or one byte past it.
std::string padded(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST(ChangeRequest, DecodingRefusesEachFaultInStageOrder) {
  struct Row {
    std::string text;
    const char* want;
    // Rows default to apply mode; only one row runs finishDecoding in validate mode.
    bool apply = true;
  };
  // big_raw plus eight "\n" escapes decodes to exactly 1024 * 1024 bytes, which reaches
  // kMaxConfigTextBytes and gives ConfigTooLarge, while big_raw alone stays below it.
  const std::string big_raw(1024 * 1024 - 8, '#');
  // Rows follow stage order. In the nesting group, nested(32) passes the depth check and fails
  // only because its root is not an object, nested(33) is one level too deep, and brackets inside
  // strings never count.
  const std::vector<Row> rows = {
      {req(), "ok"},
      // Size comes before everything else, parsing included.
      {padded(req(), kMaxRequestBytes), "ok"},
      {padded(req(), kMaxRequestBytes + 1), "RequestTooLarge"},
      {std::string(kMaxRequestBytes + 1, '['), "RequestTooLarge"},
      // Nesting: the root object is the first level.
      {nested(32), "InvalidRequest"},
      {nested(33), "JsonDepthExceeded"},
      {req(R"("x":)" + nested(31)), "ok"},
      {req(R"("x":)" + nested(32)), "JsonDepthExceeded"},
      {req(R"("x":")" + std::string(40, '[') + R"(")"), "ok"},
      {req(R"("x":"\"]}]}")"), "ok"},
      {R"({"x":"\\"}})", "InvalidJson"},
      {"]", "InvalidJson"},
      {nested(40) + "}", "JsonDepthExceeded"},
      // Parser errors pass through.
      {R"({"protocol":1,"protocol":1,"expected_generation":""})", "DuplicateField"},
      {"{'protocol':1}", "SyntaxError"},
      {"", "UnexpectedEndOfInput"},
      // The root.
      {"[]", "InvalidRequest"},
      {R"("protocol")", "InvalidRequest"},
      {"null", "InvalidRequest"},
      // Protocol, then generation.
      {"{}", "MissingProtocol"},
      {R"({"expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":1.0,"expected_generation":"g"})", "ok"},
      {R"({"protocol":"1","expected_generation":"g"})", "ok"},
      {R"({"protocol":1e0,"expected_generation":"g"})", "ok"},
      {R"({"protocol":2,"expected_generation":"g"})", "UnsupportedProtocol"},
      {R"({"protocol":"2"})", "UnsupportedProtocol"},
      {R"({"protocol":"one","expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":" 1","expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":1.5,"expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":true,"expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":null,"expected_generation":"g"})", "MissingProtocol"},
      {R"({"protocol":1})", "MissingGeneration"},
      {R"({"protocol":1,"expected_generation":16})", "MissingGeneration"},
      {R"({"protocol":1,"expected_generation":""})", "ok"},
      // Lone version 2 preconditions, then the sync flags, then a token that is no text.
      {req(R"("collection_preconditions_v2":{},"sync_typography":1)"), "InvalidCollectionContract"},
      {req(R"("sync_typography":"true","sync_cursor":false)"), "ok"},
      {req(R"("sync_typography":"yes")"), "InvalidTypographySyncRequest"},
      {req(R"("sync_typography":null)"), "InvalidTypographySyncRequest"},
      {req(R"("sync_cursor":"true")"), "ok"},
      {req(R"("sync_cursor":1,"sync_typography":1)"), "InvalidTypographySyncRequest"},
      {req(R"("sync_cursor":1,"preview_token":1)"), "InvalidCursorSyncRequest"},
      {req(R"("preview_token":7,"raw_files":1)"), "OperationRecordRequired"},
      {req(R"("preview_token":null)"), "OperationRecordRequired"},
      {req(R"("preview_token":7,"raw_files":1)"), "InvalidRawFiles", false},
      {req(R"("preview_token":"short")"), "ok"},
      // Whole files, member by member.
      {req(R"("raw_files":{})"), "ok"},
      {req(R"("raw_files":[])"), "InvalidRawFiles"},
      {req(R"("raw_files":"wm")"), "InvalidRawFiles"},
      {req(R"("raw_files":{"wm":"a = 1","rules":"[[rule]]\nx='y'"})"), "ok"},
      {req(R"("raw_files":{"WM":"a = 1"})"), "UnknownFile"},
      {req(R"("raw_files":{"wm":null})"), "InvalidRawFile"},
      {req(R"("raw_files":{"wm":"bare","x":1})"), "InvalidAssignment"},
      {req(R"("raw_files":{"x":1,"wm":"bare"})"), "UnknownFile"},
      {req(R"("raw_files":{"layout":"[]"})"), "InvalidTableHeader"},
      {req(R"("raw_files":{"layout":")" + big_raw + R"(\n\n\n\n\n\n\n\n"})"), "ConfigTooLarge"},
      {req(R"("raw_files":{"layout":")" + big_raw + R"("})"), "ok"},
      // Stacking, and its conflict with a replaced layout.
      {req(R"("normalize_stacking":true)"), "ok"},
      {req(R"("normalize_stacking":false)"), "InvalidNormalizeRequest"},
      {req(R"("normalize_stacking":null)"), "InvalidNormalizeRequest"},
      {req(R"("normalize_stacking":"true")"), "InvalidNormalizeRequest"},
      {req(R"("normalize_stacking":true,"raw_files":{"layout":""})"), "ConflictingEdits"},
      {req(R"("normalize_stacking":true,"raw_files":{"wm":""})"), "ok"},
      {req(R"("normalize_stacking":false,"raw_files":{"x":""})"), "UnknownFile"},
      // The list rule, list by list.
      {req(R"("custom_keybind_changes":[],"snap_zone_changes":{},"window_rule_changes":[],)"
           R"("changes":{},"monitor_changes":[])"),
       "ok"},
      {req(R"("custom_keybind_changes":[{}],"snap_zone_changes":[{}],"window_rule_changes":[1],)"
           R"("monitor_changes":[null])"),
       "ok"},
      {req(R"("custom_keybind_changes":{"a":1})"), "InvalidCustomKeybindChanges"},
      {req(R"("custom_keybind_changes":null)"), "InvalidCustomKeybindChanges"},
      {req(R"("snap_zone_changes":"[]")"), "InvalidSnapZoneChanges"},
      {req(R"("window_rule_changes":0)"), "InvalidWindowRuleChanges"},
      {req(R"("changes":{"id":"layout.default"})"), "InvalidChanges"},
      {req(R"("monitor_changes":true)"), "InvalidMonitorChanges"},
      {req(R"("snap_layouts":[])"), "ok"},
      {req(R"("snap_layouts":{})"), "InvalidSnapLayouts"},
      {req(R"("snap_layouts":null)"), "InvalidSnapLayouts"},
      {req(R"("default_snap_layout":7)"), "ok"},
      // Conflicts with a replaced file, only for lists that have work.
      {req(R"("custom_keybind_changes":[{}],"raw_files":{"wm":""})"), "ConflictingEdits"},
      {req(R"("custom_keybind_changes":[],"raw_files":{"wm":""})"), "ok"},
      {req(R"("snap_zone_changes":[{}],"raw_files":{"layout":""})"), "ConflictingEdits"},
      {req(R"("snap_layouts":[],"raw_files":{"layout":""})"), "ConflictingEdits"},
      {req(R"("window_rule_changes":[{}],"raw_files":{"rules":""})"), "ConflictingEdits"},
      {req(R"("monitor_changes":[{}],"raw_files":{"outputs":""})"), "ConflictingEdits"},
      {req(R"("monitor_changes":[{}],"raw_files":{"wm":""})"), "ok"},
      {req(R"("changes":[{"id":"layout.default","value":"tile"}],"raw_files":{"layout":""})"), "ok"},
      // Catalog field changes, item by item.
      {req(R"("changes":[1])"), "InvalidChange"},
      {req(R"("changes":[{}])"), "MissingFieldId"},
      {req(R"("changes":[{"id":5,"value":1}])"), "MissingFieldId"},
      {req(R"("changes":[{"id":"layout.nothing","value":1}])"), "UnknownField"},
      {req(R"("changes":[{"id":"layout.default"}])"), "MissingValue"},
      {req(R"("changes":[{"id":"layout.default","value":null}])"), "ok"},
      {req(R"("changes":[{"id":"x","value":1},1])"), "UnknownField"},
      // A request with several faults reports the first in stage order.
      {req(R"("monitor_changes":1,"custom_keybind_changes":1,"normalize_stacking":false)"),
       "InvalidNormalizeRequest"},
      {req(R"("monitor_changes":1,"snap_zone_changes":1,"custom_keybind_changes":1)"),
       "InvalidCustomKeybindChanges"},
      {req(R"("window_rule_changes":1,"snap_layouts":1,"snap_zone_changes":1)"), "InvalidSnapZoneChanges"},
      {req(R"("window_rule_changes":1,"snap_layouts":1)"), "InvalidSnapLayouts"},
      {req(R"("monitor_changes":1,"changes":1,"window_rule_changes":1)"), "InvalidWindowRuleChanges"},
      {req(R"("monitor_changes":1,"changes":[{}])"), "MissingFieldId"},
      // Members the request does not define are ignored.
      {req(R"("whatever":[1],"raw_file":7)"), "ok"},
  };
  for (const auto& row : rows) {
    // Texts over 200 bytes are shown by size only, so a failure message stays readable.
    std::string shown = row.text.size() > 200 ? std::to_string(row.text.size()) + " bytes" : row.text;
    EXPECT_EQ(outcome(decodeInStageOrder(row.text, row.apply)), row.want)
        << shown << (row.apply ? " (apply)" : " (validate)");
  }
}

TEST(ChangeRequest, TheOperationCheckComesAfterTheSizeAndBeforeTheNesting) {
  // A deadline of zero is expected to count as already passed, giving OperationTimedOut.
  control::Control expired;
  expired.deadline_ms = 0;
  control::Control cancelled;
  // The cancelled control is initialised first and then put in the cancelled phase.
  control::Control::init(cancelled);
  cancelled.phase = control::Phase::cancelled;
  struct Row {
    control::Control* current;
    std::string text;
    const char* want;
  };
  // An oversized text fails on size even under an expired control; with nested(40) the control
  // decides before the depth check, and only without a control does JsonDepthExceeded surface.
  const std::vector<Row> rows = {
      {&expired, std::string(kMaxRequestBytes + 1, ' '), "RequestTooLarge"},
      {&expired, nested(40), "OperationTimedOut"},
      {&cancelled, nested(40), "Cancelled"},
      {nullptr, nested(40), "JsonDepthExceeded"},
  };
  for (const auto& row : rows) {
    // decodeRequest consults the installed control; it is cleared before the assertions because an
    // ASSERT failure returns early and would otherwise leave it installed for later tests.
    control::setCurrent(row.current);
    auto decoded = decodeRequest(row.text);
    control::setCurrent(nullptr);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(lm::errorName(decoded.error()), row.want);
  }
}

TEST(ChangeRequest, TheDecodedRecordHoldsWhatLaterStagesRead) {
  auto decoded = decodeRequest(req(
      R"("display_declaration_changes":{"version":1},"collection_apply_version":1,)"
      R"("raw_files":{"rules":"a = 1","wm":""},"snap_layouts":[{"id":"x"}],"default_snap_layout":"x",)"
      R"("changes":[{"id":"layout.default","value":"float"}],"protected_apply":true,)"
      R"("create_user_override":"true","preview_token":"t","backup_dir":"/tmp/b",)"
      R"("sync_cursor":"true","expected_session":"s")"));
  ASSERT_TRUE(decoded.has_value());
  // Moved out of the result: the member views must still point into the request.
  Request request = std::move(decoded).value();
  // The flags below are read only after finishDecoding. Here display_declaration_changes,
  // collection_apply_version and sync_cursor "true" are expected to set them, while
  // sync_typography, absent, stays false.
  ASSERT_TRUE(finishDecoding(request, true));
  EXPECT_EQ(request.expected_generation, "0123456789abcdef");
  EXPECT_TRUE(request.display_contract);
  EXPECT_TRUE(request.collection_contract);
  EXPECT_TRUE(request.sync_cursor);
  EXPECT_FALSE(request.sync_typography);
  ASSERT_NE(request.expected_session, nullptr);
  EXPECT_EQ(request.expected_session->text, "s");
  // expected_display_revision was not given, so it stays null while expected_session points at its
  // text.
  EXPECT_EQ(request.expected_display_revision, nullptr);

  auto raw = rawFiles(request);
  ASSERT_TRUE(raw.has_value());
  // Two entries come back, rules then wm; an empty text is still a file to replace.
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[0].file, schema::FileId::rules);
  EXPECT_EQ((*raw)[0].text, "a = 1");
  EXPECT_EQ((*raw)[1].file, schema::FileId::wm);
  EXPECT_EQ((*raw)[1].text, "");

  auto layouts = snapLayouts(request);
  ASSERT_TRUE(layouts.has_value());
  ASSERT_NE(*layouts, nullptr);
  EXPECT_EQ((*layouts)->items.size(), 1u);
  // defaultSnapLayout returns the member's text as given.
  EXPECT_EQ(defaultSnapLayout(request), "x");

  auto changes = changeList(request, ChangeList::changes);
  ASSERT_TRUE(changes.has_value() && *changes != nullptr);
  auto change = fieldChange((*changes)->items[0]);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->field->id, "layout.default");
  EXPECT_EQ(change->value->text, "float");

  EXPECT_TRUE(protectedApply(request));
  EXPECT_TRUE(createUserOverride(request));
  EXPECT_EQ(previewToken(request), "t");
  EXPECT_EQ(backupDirectory(request).value(), "/tmp/b");

  // A request with only the required members: every optional reader falls back, so
  // normalizeStacking is false, snapLayouts is null and defaultSnapLayout is empty.
  auto plain = decodeRequest(req());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(finishDecoding(*plain, true));
  EXPECT_FALSE(plain->display_contract || plain->collection_contract);
  EXPECT_FALSE(protectedApply(*plain) || createUserOverride(*plain));
  EXPECT_FALSE(previewToken(*plain).has_value());
  EXPECT_EQ(normalizeStacking(*plain).value(), false);
  EXPECT_EQ(snapLayouts(*plain).value(), nullptr);
  EXPECT_EQ(defaultSnapLayout(*plain), "");
}

TEST(ChangeRequest, FlagsAndTextsReadOnlyTheirDocumentedForms) {
  struct Row {
    const char* members;
    bool protected_apply;
    bool user_override;
    const char* backup;  // the directory, or the error
  };
  // Only the JSON true and the lowercase string "true" turn a flag on; "TRUE", "True", 1 and
  // "false" leave it off. backup_dir must be a non-empty string without a NUL byte, while " " and
  // relative paths are returned as given.
  const Row rows[] = {
      {R"("protected_apply":"true","create_user_override":1,"backup_dir":"")", true, false,
       "BackupDirRequired"},
      {R"("protected_apply":"TRUE","create_user_override":"True")", false, false, "BackupDirRequired"},
      {R"("protected_apply":"false","create_user_override":"true")", false, true, "BackupDirRequired"},
      {R"("protected_apply":1,"create_user_override":"false","backup_dir":"a\u0000b")", false, false,
       "BackupDirRequired"},
      {R"("protected_apply":false,"create_user_override":true,"backup_dir":7)", false, true,
       "BackupDirRequired"},
      {R"("protected_apply":true,"backup_dir":" ")", true, false, " "},
      {R"("backup_dir":"relative/dir")", false, false, "relative/dir"},
      {"", false, false, "BackupDirRequired"},
  };
  for (const auto& row : rows) {
    auto request = decodeRequest(req(row.members));
    ASSERT_TRUE(request.has_value()) << row.members;
    EXPECT_EQ(protectedApply(*request), row.protected_apply) << row.members;
    EXPECT_EQ(createUserOverride(*request), row.user_override) << row.members;
    auto dir = backupDirectory(*request);
    // Folds the directory or the error's name into one string, so one column holds both outcomes.
    EXPECT_EQ(dir ? std::string(*dir) : std::string(lm::errorName(dir.error())), row.backup)
        << row.members;
  }
}

}  // namespace
}  // namespace operations
