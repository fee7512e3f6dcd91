// Any bytes as a change request, as a configuration text and as a layout document:
// decoding never crashes and refuses exactly the documents nested deeper than the
// limit; a text that passes the syntax check passes it again after normalisation when
// it only gained a table; normalisation keeps every gathered setting readable under
// the canonical table, with the value the last assignment gave it.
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
  for (const auto& e : doc.entries()) {
    const auto& t = tables[e.table_index];
    if (t.index == 0 || t.repeated || !named(t.name)) continue;
    if (!value.count(e.key)) order.push_back(e.key);
    value[e.key] = e.value;
  }
  bool was_valid = operations::validateBasicToml(text).has_value();

  require(operations::normalizeStackingSections(doc).has_value());
  if (order.empty()) {
    require(doc.source() == text);
    return;
  }
  auto after = doc.tables();
  size_t plain_named = 0;
  for (const auto& t : after) plain_named += (t.index != 0 && !t.repeated && named(t.name)) ? 1 : 0;
  require(plain_named == 1);
  require(after.back().name == placement->section && !after.back().repeated);
  size_t in_last = 0;
  for (const auto& e : doc.entries()) in_last += e.table_index == after.back().index ? 1 : 0;
  require(in_last == order.size());
  for (const auto& key : order) require(doc.getRaw(placement->section, key) == value[key]);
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
