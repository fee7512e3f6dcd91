#pragma once
// The vocabulary of the collections: the window rule keys with their value classes,
// options and ranges, the checks of one stored value and of one rule's scope, and the
// snap table names, ids and zone geometry. The window rule editor, the candidate
// checks, the listings and the published collection schema all ask here, so what the
// settings application is told and what the checks enforce come from one table.
//
// Everything is a pure function of its arguments. Raw values are value texts as the
// document gives them (after "=", comment removed, blanks trimmed).
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/config_document.h"

namespace collection_schema {

// The 33 window rule keys; the order is the order the published schema lists them in.
inline constexpr std::array<std::string_view, 33> rule_keys = {
    "app_id",          "class",          "title",         "content_type",
    "layout",          "output",         "workspace",     "floating",
    "fullscreen",      "ignore_struts",  "width",         "height",
    "x",               "y",              "placement_policy", "anchor",
    "size",            "scale",          "blur",          "opacity",
    "buffer_scale_policy", "hdr_expand", "overlay_plane", "stack_layer",
    "focus",           "fixed_position", "skip_switcher", "skip_taskbar",
    "scrolling_full_width", "scrolling_width", "tag",     "scope",
    "window_type"};

bool ruleKnown(std::string_view key);
bool ruleBoolean(std::string_view key);
bool ruleInteger(std::string_view key);
bool ruleDouble(std::string_view key);
// The options of an option-valued key, in published order; empty for other keys.
std::span<const std::string_view> ruleOptions(std::string_view key);
// Keys a rule of scope override_redirect may hold ("focus" only with false).
bool overrideRedirectKey(std::string_view key);
// Keys that can make a rule match a window (a tag counts even when empty).
bool ruleMatcher(std::string_view key);

// Inclusive bounds of the numeric keys; `exclusive_minimum` for scale and
// scrolling_width, whose minimum itself is refused.
struct RuleRange {
  double min = 0;
  double max = 0;
  bool exclusive_minimum = false;
};
std::optional<RuleRange> ruleRange(std::string_view key);

bool valueIn(std::string_view text, std::span<const std::string_view> options);
// "native", or width "x" height: both integers above 0 fitting 32 bits, or, when
// either holds a ".", both fractions in (0, 1].
bool validRuleSize(std::string_view text);
// An already unquoted text for a key that is neither boolean, integer nor double.
bool validRuleText(std::string_view key, std::string_view text);

// The longest decoded tag; a longer one is refused like a broken literal.
inline constexpr size_t kTagBufferBytes = 131072;
// The text of a tag value: a value starting with a double quotation mark must be one
// TOML basic string, decoded as the text settings are (operations::tomlStringValue:
// \uXXXX, \UXXXXXXXX and the single-letter escapes), in valid UTF-8; anything else is
// unquoted without escape processing. InvalidWindowRuleValue.
lm::Result<std::string> decodeRuleTag(std::string_view raw);

// Accepts or refuses one stored value for a key; a key outside the list passes as a
// text. InvalidWindowRuleValue.
lm::Status validateRuleRaw(std::string_view key, std::string_view raw);

// The scope rules of one rule table, given views of that table's entries in file
// order. InvalidWindowRuleValue for a bad scope value, UnsupportedOverrideRedirectRule,
// WindowTypeRequiresOverrideRedirectScope.
lm::Status validateRuleScope(std::span<const ConfigDocument::Document::EntryView> table_entries);

// A raw value read as a finite double: trimmed, any floating-point spelling; none when
// absent, unreadable or not finite.
std::optional<double> parseFinite(const std::optional<std::string>& raw);
std::optional<double> parseFinite(std::string_view raw);

// ---- Snap vocabulary ----

// 1 to 32 bytes of ASCII letters, digits, "_" and "-".
bool validSnapId(std::string_view text);

struct SnapTablePath {
  std::string_view layout_id;
  std::optional<std::string_view> zone_id;  // present for a zone table
};
// "layout.snap-layout.ID" or "layout.snap_layout.ID", optionally followed by
// ".zone.ZONE"; the ids view `name`.
std::optional<SnapTablePath> parseSnapTablePath(std::string_view name);

// All four present, x, y >= 0, width, height > 0, x + width <= 1, y + height <= 1.
bool validSnapZone(std::optional<double> x, std::optional<double> y, std::optional<double> width,
                   std::optional<double> height);

}  // namespace collection_schema

namespace operations {
// The published collection schema: one constant JSON object, the same bytes in every
// run, written at the writer's current position.
void writeCollectionSchema(lm::json::Writer& w);
}  // namespace operations
