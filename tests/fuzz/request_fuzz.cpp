// Any bytes as a change request, as a configuration text and as a layout document:
// decoding never crashes and refuses exactly the documents nested deeper than the
// limit; a text that passes the syntax check passes it again after normalisation when
// it only gained a table; normalisation keeps every gathered setting readable under
// the canonical table, with the value the last assignment gave it (a value written over
// several lines holds its lines, which are no settings).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apply/request.h"
#include "apply/syntax.h"
#include "base/json.h"
#include "store/config_document.h"
#include "store/schema.h"
// Fuzz targets see only the source tree's src/ on their include path.
#include "../support/document_reference.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "request check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

size_t depthOf(const lm::json::Value& v) {
  size_t inner = 0;
  for (const auto& item : v.items) inner = std::max(inner, depthOf(item));
  for (const auto& member : v.members) inner = std::max(inner, depthOf(member.value));
  bool container = v.type == lm::json::Type::Array || v.type == lm::json::Type::Object;
  return inner + (container ? 1 : 0);
}

lm::Status stages(std::string_view text, bool do_apply) {
  auto request = LM_TRY(operations::decodeRequest(text));
  require(request.root != nullptr && request.root->isObject());
  LM_TRY(operations::finishDecoding(request, do_apply));
  if (do_apply && request.preview_token != nullptr) require(request.preview_token->isString());
  auto raw = LM_TRY(operations::rawFiles(request));
  for (const auto& file : raw) require(operations::validateBasicToml(file.text).has_value());
  LM_TRY(operations::normalizeStacking(request));
  LM_TRY(operations::changeList(request, operations::ChangeList::custom_keybind_changes));
  LM_TRY(operations::changeList(request, operations::ChangeList::snap_zone_changes));
  LM_TRY(operations::snapLayouts(request));
  LM_TRY(operations::changeList(request, operations::ChangeList::window_rule_changes));
  if (const lm::json::Value* items = LM_TRY(operations::changeList(request, operations::ChangeList::changes))) {
    require(items->isArray() && !items->items.empty());
    for (const auto& item : items->items) {
      auto change = LM_TRY(operations::fieldChange(item));
      require(change.field != nullptr && change.value != nullptr);
    }
  }
  LM_TRY(operations::changeList(request, operations::ChangeList::monitor_changes));
  (void)operations::defaultSnapLayout(request);
  (void)operations::protectedApply(request);
  (void)operations::createUserOverride(request);
  (void)operations::previewToken(request);
  if (auto dir = operations::backupDirectory(request)) {
    require(!dir->empty() && dir->find('\0') == std::string_view::npos);
  }
  return {};
}

void checkDepth(std::string_view text) {
  auto parsed = lm::json::parse(text);
  if (!parsed) return;
  auto depth = operations::validateJsonDepth(text);
  if (depthOf(*parsed) > operations::kMaxRequestDepth) {
    require(!depth && depth.error() == lm::Error::JsonDepthExceeded);
  } else {
    require(depth.has_value());
  }
}

// The entries of the document that are settings: not lines of a value written over
// several lines that an entry above them in their table holds (Document::entryLines).
std::vector<bool> settings(const ConfigDocument::Document& doc) {
  std::vector<bool> out(doc.entryCount(), true);
  for (size_t t = 0; t < doc.tableCount(); ++t) {
    const auto [first, end] = doc.tableEntries(t);
    size_t held_to = 0;
    for (size_t e = first; e < end; ++e) {
      const auto lines = doc.entryLines(e);
      if (e > first && lines.line <= held_to) {
        out[e] = false;
        continue;
      }
      held_to = lines.end;
    }
  }
  return out;
}

// Every line that goes on a string begun above it, as TOML reads strings, is one of the
// lines of a value an entry holds (Document::entryLines).
bool valuesFollowed(const ConfigDocument::Document& doc) {
  const std::string& text = doc.source();
  const auto lines = lmtest::document_reference::splitLines(text);
  const auto strings = lmtest::document_reference::readStrings(text, lines);
  std::vector<std::pair<size_t, size_t>> held;  // (after the entry's line, end of its last line]
  for (size_t e = 0; e < doc.entryCount(); ++e) {
    const auto own = doc.entryLines(e);
    held.emplace_back(own.line, own.end);
  }
  size_t h = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    if (!strings.continues[l]) continue;
    while (h < held.size() && held[h].second < lines[l].start) ++h;
    if (h == held.size() || held[h].first >= lines[l].start) return false;
  }
  return true;
}

// A line put after the text would go on a string the text leaves open.
bool endsInsideString(std::string_view text) {
  const std::string longer = std::string(text) + "\nx";
  const auto lines = lmtest::document_reference::splitLines(longer);
  return lmtest::document_reference::readStrings(longer, lines).continues.back();
}

void checkNormalisation(std::string_view text) {
  const schema::Field* placement = schema::find("layout.options.float.placement");
  require(placement != nullptr);
  auto named = [&](std::string_view name) {
    if (name == placement->section) return true;
    for (auto alias : placement->section_aliases) {
      if (name == alias) return true;
    }
    return false;
  };

  ConfigDocument::Document doc{std::string(text)};
  // What the document itself lists as the stacking settings, last value winning.
  auto tables = doc.tables();
  std::vector<std::string> order;
  std::unordered_map<std::string, std::string> value;
  const std::vector<bool> setting = settings(doc);
  for (const auto& e : doc.entries()) {
    const auto& t = tables[e.table_index];
    if (t.index == 0 || t.repeated || !named(t.name) || !setting[e.index]) continue;
    if (!value.count(e.key)) order.push_back(e.key);
    value[e.key] = e.value;
  }
  bool was_valid = operations::validateBasicToml(text).has_value();
  const ConfigDocument::Document before_doc{std::string(text)};

  // A setting the line grammar reads inside a value of a stacking table could be read
  // in place of its key's once the tables are merged: such a text is refused, unchanged.
  bool held = false;
  for (const auto& e : doc.entries()) {
    const auto& t = tables[e.table_index];
    if (t.index != 0 && !t.repeated && named(t.name) && doc.heldBy(e.index)) held = true;
  }
  auto normalised = operations::normalizeStackingSections(doc);
  if (!normalised) {
    require(held && normalised.error() == lm::Error::ConflictingEdits && doc.source() == text);
    return;
  }
  if (order.empty()) {
    require(doc.source() == text);
    return;
  }
  auto after = doc.tables();
  size_t plain_named = 0;
  for (const auto& t : after) plain_named += (t.index != 0 && !t.repeated && named(t.name)) ? 1 : 0;
  require(plain_named == 1);
  require(after.back().name == placement->section && !after.back().repeated);
  const std::vector<bool> setting_after = settings(doc);
  std::unordered_map<std::string, std::string> gathered;
  size_t in_last = 0;
  for (const auto& e : doc.entries()) {
    if (e.table_index != after.back().index || !setting_after[e.index]) continue;
    ++in_last;
    gathered[e.key] = e.value;
  }
  // (Where a value's lines hold a header, the line grammar's tables are not TOML's and
  // such a value is not followed, nor is one a line opens that is no setting; a value
  // left open takes in whatever comes to follow it: files no TOML reader reads, kept as
  // they read.)
  if (valuesFollowed(before_doc) && !endsInsideString(text)) {
    require(in_last == order.size());
    for (const auto& key : order) require(gathered[key] == value[key]);
  }
  // Only whole tables went and one well-formed table came: a text that passed the
  // check still does (when it still fits).
  if (was_valid && doc.source().size() < operations::kMaxConfigTextBytes) {
    require(operations::validateBasicToml(doc.source()).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stages(text, true);
  (void)stages(text, false);
  checkDepth(text);
  (void)operations::validateBasicToml(text);
  checkNormalisation(text);
  return 0;
}
