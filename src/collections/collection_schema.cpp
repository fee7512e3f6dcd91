/*
 * Answers every question about window rule and snap layout values from one set of constant key
 * lists. The typed lists, ruleOptions and ruleRange classify each key. validateRuleRaw dispatches
 * one raw value by that class, and validateRuleScope checks a whole rule table against its scope.
 * The snap helpers check table names, ids and zone fractions. writeCollectionSchema walks the same
 * rule_keys and asks the same classifiers, so the published JSON and the checks describe the same
 * rules.
 */
#include "collections/collection_schema.h"

#include <cmath>
#include <cstdint>

#include "base/numtext.h"
#include "store/schema.h"
#include "store/values.h"

namespace collection_schema {

namespace {

using lm::numtext::trimSpace;

// Exact, case-sensitive linear search. The key is compared as given, with no trimming.
template <size_t N>
bool in(std::string_view key, const std::string_view (&list)[N]) {
  for (auto item : list) {
    if (item == key) return true;
  }
  return false;
}

// A key in none of the boolean, integer or double lists is validated as text by validateRuleRaw.
constexpr std::string_view kBooleanKeys[] = {"floating",   "fullscreen",     "scrolling_full_width",
                                             "ignore_struts", "blur",         "hdr_expand",
                                             "focus",      "fixed_position", "skip_switcher",
                                             "skip_taskbar"};
constexpr std::string_view kIntegerKeys[] = {"workspace", "width", "height", "x", "y"};
constexpr std::string_view kDoubleKeys[] = {"scale", "opacity", "scrolling_width"};
// "scope" is included so the scope entry passes validateRuleScope's own key check. opacity and
// focus also sit in typed lists, so their values are still checked by type.
constexpr std::string_view kOverrideRedirectKeys[] = {"scope",   "class", "title", "window_type", "opacity",
                                                      "focus",   "x",     "y",     "output"};
constexpr std::string_view kMatcherKeys[] = {"app_id", "class", "title", "content_type", "window_type", "tag"};

constexpr std::string_view kScope[] = {"managed", "override_redirect"};
constexpr std::string_view kWindowType[] = {"desktop", "dock",         "toolbar",    "menu",
                                            "utility", "splash",       "dialog",     "dropdown_menu",
                                            "popup_menu", "tooltip",   "notification", "combo",
                                            "dnd",     "normal"};
constexpr std::string_view kContentType[] = {"none", "photo", "video", "game"};
constexpr std::string_view kPlacementPolicy[] = {"cascade", "center", "under-pointer", "minimal-overlap"};
constexpr std::string_view kAnchor[] = {"center", "top", "bottom", "left", "right"};
constexpr std::string_view kBufferScalePolicy[] = {"native", "integer-ceil"};
constexpr std::string_view kOverlayPlane[] = {"off", "prefer"};
constexpr std::string_view kStackLayer[] = {"below", "normal", "above"};

// Trims before parsing, and leaves out untouched when parsing fails.
bool integerText(std::string_view raw, int64_t& out) {
  auto v = lm::numtext::parseInt64(trimSpace(raw));
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

// Linear search over the 33 published keys, exact match only.
bool ruleKnown(std::string_view key) {
  for (auto k : rule_keys) {
    if (k == key) return true;
  }
  return false;
}
bool ruleBoolean(std::string_view key) { return in(key, kBooleanKeys); }
bool ruleInteger(std::string_view key) { return in(key, kIntegerKeys); }
bool ruleDouble(std::string_view key) { return in(key, kDoubleKeys); }
bool overrideRedirectKey(std::string_view key) { return in(key, kOverrideRedirectKeys); }
bool ruleMatcher(std::string_view key) { return in(key, kMatcherKeys); }

// Each span views a static constant array, so it stays valid for the whole program. Keys without
// options get an empty span, which validRuleText treats as free text.
std::span<const std::string_view> ruleOptions(std::string_view key) {
  if (key == "scope") return kScope;
  if (key == "window_type") return kWindowType;
  if (key == "layout") return schema::catalog_detail::kLayoutNames;
  if (key == "content_type") return kContentType;
  if (key == "placement_policy") return kPlacementPolicy;
  if (key == "anchor") return kAnchor;
  if (key == "buffer_scale_policy") return kBufferScalePolicy;
  if (key == "overlay_plane") return kOverlayPlane;
  if (key == "stack_layer") return kStackLayer;
  return {};
}

// Every key in kIntegerKeys and kDoubleKeys has an entry here. validateRuleRaw dereferences the
// result for those keys without checking it, so any new numeric key needs a range as well. opacity
// is inclusive [0, 1], while scale is (0, 16] and scrolling_width is (0, 1].
std::optional<RuleRange> ruleRange(std::string_view key) {
  if (key == "workspace") return RuleRange{1, 4294967295.0, false};
  if (key == "width" || key == "height") return RuleRange{1, 100000, false};
  if (key == "x" || key == "y") return RuleRange{-100000, 100000, false};
  if (key == "scale") return RuleRange{0, 16, true};
  if (key == "opacity") return RuleRange{0, 1, false};
  if (key == "scrolling_width") return RuleRange{0, 1, true};
  return std::nullopt;
}

bool valueIn(std::string_view text, std::span<const std::string_view> options) {
  for (auto option : options) {
    if (option == text) return true;
  }
  return false;
}

// "1920x1080" is read as two int32 values, each above 0. A "." on either side switches both sides
// to doubles, so "0.5x0.25" passes and "1.0x800" fails because 800 is above 1. The split is at the
// first lowercase "x".
bool validRuleSize(std::string_view text) {
  if (text == "native") return true;
  size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  std::string_view w = text.substr(0, x), h = text.substr(x + 1);
  if (w.find('.') != std::string_view::npos || h.find('.') != std::string_view::npos) {
    auto fw = lm::numtext::parseDouble(w), fh = lm::numtext::parseDouble(h);
    if (!fw || !fh) return false;
    auto fraction = [](double v) { return std::isfinite(v) && v > 0 && v <= 1; };
    return fraction(*fw) && fraction(*fh);
  }
  auto iw = lm::numtext::parseInt<int32_t>(w), ih = lm::numtext::parseInt<int32_t>(h);
  return iw && ih && *iw > 0 && *ih > 0;
}

bool validRuleText(std::string_view key, std::string_view text) {
  auto options = ruleOptions(key);
  // Option-valued keys must match one option byte for byte, and "size" has its own grammar. Every
  // other text key, such as app_id or output, accepts any text.
  if (!options.empty()) return valueIn(text, options);
  if (key == "size") return validRuleSize(text);
  return true;
}

lm::Result<std::string> decodeRuleTag(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  // A value without a leading quotation mark always succeeds, so only quoted tags can be refused.
  if (t.empty() || t.front() != '"') return std::string(operations::unquoteToml(t));
  // Every escape of a TOML basic string, as the text settings are read: a tag the
  // compositor's reader takes (say "\U0001F600") must not make the rules unreadable.
  auto decoded = operations::tomlStringValue(t);
  // Each of the three failures gives the same error: tomlStringValue rejects the literal, the
  // decoded tag exceeds 131072 bytes, or the bytes are not valid UTF-8.
  if (!decoded || decoded->size() > kTagBufferBytes || !lm::json::validUtf8(*decoded)) {
    return lm::Error::InvalidWindowRuleValue;
  }
  return std::move(*decoded);
}

namespace {

// The text inside a double-quoted tag that holds no escape, no quotation mark, no
// control byte and no DEL and is valid UTF-8: what decoding it gives, found without
// decoding.
std::optional<std::string_view> plainTag(std::string_view t) {
  // The size check also rejects a lone quotation mark, whose first and last byte are the same.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  const std::string_view inner = t.substr(1, t.size() - 2);
  // Any byte that could start an escape or end the string early sends the tag to full decoding
  // instead. This is why the inner text returned here equals what decoding would give.
  for (char c : inner) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return std::nullopt;
  }
  if (!lm::json::validUtf8(inner)) return std::nullopt;
  return inner;
}

// The text a rule value stands for, as the listing shows it (operations::decodeTomlText):
// a view into raw when it holds no escape, else decoded into storage.
std::string_view ruleText(std::string_view raw, std::string& storage) {
  const std::string_view unquoted = operations::unquoteToml(raw);
  if (unquoted.find('\\') == std::string_view::npos) return unquoted;
  storage = operations::decodeTomlText(raw);
  return storage;
}

}  // namespace

// Branch order decides the check: tag first, then the boolean, integer and double lists, then
// text. A key listed in more than one place takes the first branch that matches.
lm::Status validateRuleRaw(std::string_view key, std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  bool ok = true;
  if (key == "tag") {
    // Thousands of rules carry a plain tag; only one with escapes is decoded to be checked.
    auto plain = plainTag(t);
    // A plain tag needs only its length checked against kTagBufferBytes. Anything else, including
    // an unquoted value, goes through decodeRuleTag.
    ok = plain ? plain->size() <= kTagBufferBytes : decodeRuleTag(raw).has_value();
  } else if (ruleBoolean(key)) {
    // Only these exact lowercase words pass after trimming, so "True" and "1" are refused.
    ok = t == "true" || t == "false";
  } else if (ruleInteger(key)) {
    int64_t v = 0;
    auto range = ruleRange(key);
    // The int64 is compared as a double against the range. For example, workspace "0" is refused
    // by its minimum of 1, while x "-100000" is accepted.
    ok = integerText(t, v) && static_cast<double>(v) >= range->min && static_cast<double>(v) <= range->max;
  } else if (ruleDouble(key)) {
    auto v = parseFinite(t);
    auto range = ruleRange(key);
    // scale "0" is refused by its exclusive minimum while "16" passes, and opacity "0" passes
    // because its minimum is inclusive. Non-finite values never get here because parseFinite drops
    // them.
    ok = v && (range->exclusive_minimum ? *v > range->min : *v >= range->min) && *v <= range->max;
  } else {
    std::string storage;
    std::string_view text = ruleText(raw, storage);
    // The layout value is put through schema::normalizeLayout before it is compared with the
    // layout names, so the comparison uses the normalized text, not the text as written.
    if (key == "layout") text = schema::normalizeLayout(text);
    ok = validRuleText(key, text);
  }
  if (!ok) return lm::Error::InvalidWindowRuleValue;
  return {};
}

// Uses two passes because scope may come after the keys it governs in file order. The first pass
// finds the scope, and the second checks every entry against it.
lm::Status validateRuleScope(std::span<const ConfigDocument::Document::EntryView> table_entries) {
  bool override_redirect = false;
  for (const auto& e : table_entries) {
    // A later scope entry overwrites an earlier one's result, and each entry is validated, so any
    // bad scope value fails the table.
    if (e.key != "scope") continue;
    LM_TRY(validateRuleRaw("scope", e.value));
    std::string storage;
    override_redirect = ruleText(e.value, storage) == "override_redirect";
  }
  for (const auto& e : table_entries) {
    // Under override_redirect, only the listed keys pass, and focus must be exactly "false" after
    // trimming. Under any other scope, or none, only window_type is refused.
    if (override_redirect) {
      if (!overrideRedirectKey(e.key)) return lm::Error::UnsupportedOverrideRedirectRule;
      if (e.key == "focus" && trimSpace(e.value) != "false") return lm::Error::UnsupportedOverrideRedirectRule;
    } else if (e.key == "window_type") {
      return lm::Error::WindowTypeRequiresOverrideRedirectScope;
    }
  }
  return {};
}

std::optional<double> parseFinite(std::string_view raw) {
  auto v = lm::numtext::parseDouble(trimSpace(raw));
  // Infinities and NaN are dropped here, so range checks never compare them.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<double> parseFinite(const std::optional<std::string>& raw) {
  // An absent value gives none, the same as unreadable text.
  if (!raw) return std::nullopt;
  return parseFinite(std::string_view(*raw));
}

// ---- Snap vocabulary ----

bool validSnapId(std::string_view text) {
  // Dots are refused, so a valid layout id cannot contain ".zone.", and parseSnapTablePath's split
  // at the first ".zone." is unambiguous.
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<SnapTablePath> parseSnapTablePath(std::string_view name) {
  constexpr std::string_view kHyphen = "layout.snap-layout.";
  constexpr std::string_view kUnderscore = "layout.snap_layout.";
  if (!name.starts_with(kHyphen) && !name.starts_with(kUnderscore)) return std::nullopt;
  // Both prefixes are 19 bytes long, so cutting kHyphen's length strips either one. For example,
  // "layout.snap_layout.halves.zone.left" gives layout "halves" and zone "left".
  std::string_view rest = name.substr(kHyphen.size());
  size_t zone = rest.find(".zone.");
  if (zone != std::string_view::npos) {
    // 6 is the length of ".zone.". A zone id that holds further dots fails validSnapId.
    std::string_view layout = rest.substr(0, zone), id = rest.substr(zone + 6);
    if (!validSnapId(layout) || !validSnapId(id)) return std::nullopt;
    return SnapTablePath{layout, id};
  }
  if (!validSnapId(rest)) return std::nullopt;
  return SnapTablePath{rest, std::nullopt};
}

bool validSnapZone(std::optional<double> x, std::optional<double> y, std::optional<double> width,
                   std::optional<double> height) {
  if (!x || !y || !width || !height) return false;
  // The bounds are closed. x 0.5 with width 0.5 reaches exactly 1 and passes, while x 0.6 with
  // width 0.5 overruns and is refused. A zero width or height is refused.
  return *x >= 0 && *y >= 0 && *width > 0 && *height > 0 && *x + *width <= 1 && *y + *height <= 1;
}

}  // namespace collection_schema

namespace operations {

namespace {

// Writes the items as one JSON array of strings, in the given order.
void strings(lm::json::Writer& w, std::initializer_list<std::string_view> items) {
  w.beginArray();
  for (auto item : items) w.string(item);
  w.endArray();
}

void ruleFields(lm::json::Writer& w) {
  using namespace collection_schema;
  w.beginArray();
  // Walks rule_keys in declared order and classifies each key with the same functions
  // validateRuleRaw uses, so the published types, options and ranges follow the checks.
  for (auto key : rule_keys) {
    w.beginObject();
    field(w, "key", key);
    std::string_view type = ruleBoolean(key)   ? "boolean"
                            : ruleInteger(key) ? "integer"
                            : ruleDouble(key)  ? "number"
                                               : "string";
    field(w, "type", type);
    // The default is written as null for every key.
    w.key("default").null();
    w.key("options").beginArray();
    for (auto option : ruleOptions(key)) w.string(option);
    w.endArray();
    // Only these three keys are published with a glob matcher. Every other key, including the
    // other matcher keys, gets null.
    if (key == "app_id" || key == "class" || key == "title") {
      field(w, "matcher", "anchored_case_sensitive_glob");
    } else {
      w.key("matcher").null();
    }
    auto range = ruleRange(key);
    if (range) {
      w.key("range").beginArray().number(range->min).number(range->max).endArray();
    } else {
      w.key("range").null();
    }
    // Written as false when the key has no range.
    field(w, "exclusive_minimum", range && range->exclusive_minimum);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

// Every value is a literal, so the output depends only on the writer's state, and the keys always
// appear in this fixed order.
void writeCollectionSchema(lm::json::Writer& w) {
  w.beginObject();
  field(w, "version", 1);
  w.key("identity").beginObject();
  field(w, "scope", "generation");
  field(w, "precondition", "expected_generation");
  field(w, "rebase", "requires_new_snapshot");
  field(w, "ordering", "source_order");
  field(w, "duplicate_identity", "distinct_source_indices");
  w.endObject();

  w.key("window_rules").beginObject();
  w.key("operations");
  strings(w, {"add", "update", "delete", "move"});
  field(w, "missing_field", "inherit");
  w.key("matchers").beginObject();
  field(w, "combination", "all_present");
  field(w, "ordering", "first_match_wins");
  w.key("glob").beginObject();
  field(w, "anchored", true);
  field(w, "case_sensitive", true);
  field(w, "star", "zero_or_more_bytes");
  field(w, "question_mark", "one_byte");
  field(w, "missing_value", "empty_string");
  w.endObject();
  w.key("tag").beginObject();
  field(w, "backslash_escape", true);
  field(w, "missing_value", "never_matches");
  w.endObject();
  w.endObject();
  w.key("fields");
  ruleFields(w);
  w.endObject();

  w.key("custom_bindings").beginObject();
  w.key("operations");
  strings(w, {"add", "update", "delete"});
  w.key("chord").beginObject();
  field(w, "min_bytes", 1);
  field(w, "max_bytes", 128);
  field(w, "semantic_validation", "compositor");
  field(w, "separator", "+");
  field(w, "key_count", 1);
  w.key("modifiers");
  strings(w, {"Super", "Mod4", "Logo", "Win", "Meta", "Ctrl", "Control", "Alt", "Mod1", "Shift"});
  field(w, "modifier_case_sensitive", false);
  field(w, "super", "configured_primary_modifier");
  field(w, "meta", "physical_super");
  field(w, "key", "XKB_keysym_or_wheel_direction");
  w.endObject();
  w.key("command").beginObject();
  field(w, "min_bytes", 1);
  field(w, "max_bytes", 256);
  field(w, "semantic_validation", "compositor");
  field(w, "prefix_separator", ":");
  w.key("prefixes");
  strings(w, {"spawn", "launch", "set_layout", "builtin"});
  field(w, "spawn", "shell_command");
  field(w, "launch", "application_profile");
  field(w, "set_layout", "layout_name");
  field(w, "builtin", "compositor_action");
  w.endObject();
  w.endObject();

  w.key("snap_layouts").beginObject();
  w.key("operations");
  strings(w, {"replace"});
  field(w, "max_layouts", 8);
  field(w, "max_zones_per_layout", 16);
  w.key("id").beginObject();
  field(w, "min_bytes", 1);
  field(w, "max_bytes", 32);
  // The pattern and the 32-byte limit restate the rule that validSnapId enforces.
  field(w, "pattern", "^[A-Za-z0-9_-]+$");
  field(w, "unique_within", "parent_collection");
  w.endObject();
  w.key("padding").beginObject();
  field(w, "min", 0);
  field(w, "max", 512);
  w.endObject();
  field(w, "default", "must_reference_existing_layout");
  w.key("zone").beginObject();
  field(w, "unit", "fraction_of_work_area");
  for (auto axis : {"x", "y", "width", "height"}) {
    // Each axis is published as the closed range [0, 1], the same bounds validSnapZone applies.
    w.key(axis).beginArray().integer(0).integer(1).endArray();
  }
  field(w, "positive_dimensions", true);
  field(w, "contained", true);
  w.endObject();
  w.endObject();
  w.endObject();
}

}  // namespace operations
