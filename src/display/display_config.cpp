/*
 * Serializes the display configuration report as JSON. The text overload of write parses both
 * texts into snapshots. The snapshot overload writes a fixed header, each parsed source through
 * writeSource, the effective policy, the configured fold, constant limits and a support block.
 * writeSource and writeSpec walk a snapshot's policy, outputs and profiles, and write null for any
 * absent value, so every key appears in every object. Member order follows call order alone, and
 * the tests compare it byte for byte against golden fixtures.
 */
#include "display/display_config.h"

#include "base/numtext.h"

namespace DisplayConfig {

namespace {

using namespace wm::output::config;
using lm::json::Writer;

// Writes the key in every case, so an absent value shows as null rather than a missing member.
void optBool(Writer& w, std::string_view key, const std::optional<bool>& value) {
  w.key(key);
  if (value) {
    w.boolean(*value);
  } else {
    w.null();
  }
}

void optNumber(Writer& w, std::string_view key, const std::optional<double>& value) {
  w.key(key);
  if (value) {
    w.number(*value);
  } else {
    w.null();
  }
}

// The snapshot keeps each policy value as a set flag plus a plain value, so an unset member is
// written as null whatever `value` holds.
void policyMember(Writer& w, std::string_view key, bool set, bool value) {
  w.key(key);
  if (set) {
    w.boolean(value);
  } else {
    w.null();
  }
}

// Outputs wins only when its file is declarative and sets the key. Otherwise wm's value is written
// even when wm leaves it unset, and only the source tells "wm" from "default". Example: outputs
// declarative with apply_on_start = false gives {"value":false,"source":"outputs"}; two empty
// texts give {"value":true,"source":"default"}.
void effectiveFlag(Writer& w, std::string_view key, bool outputs_declarative, bool outputs_set,
                   bool outputs_value, bool wm_set, bool wm_value) {
  w.key(key).beginObject();
  if (outputs_declarative && outputs_set) {
    w.key("value").boolean(outputs_value);
    w.key("source").string("outputs");
  } else {
    w.key("value").boolean(wm_value);
    w.key("source").string(wm_set ? "wm" : "default");
  }
  w.endObject();
}

// The limits are constants that do not depend on either text; the three counts come from the
// output config's kMax constants.
void writeLimits(Writer& w) {
  w.beginObject();
  w.key("outputs_per_source").integer(kMaxOutputs);
  w.key("profiles_per_source").integer(kMaxProfiles);
  w.key("outputs_per_profile").integer(kMaxProfileOutputs);
  w.key("scale").beginObject();
  w.key("unit").string("logical_to_physical_ratio");
  w.key("min").number(0.5);
  w.key("max").integer(3);
  w.key("denominator").integer(120);
  w.endObject();
  w.key("mode").beginObject();
  w.key("dimensions").string("physical_pixels");
  w.key("refresh_mhz").string("integer_millihertz");
  w.key("custom").string("requires_backend_test");
  w.endObject();
  w.key("luminance").beginObject();
  w.key("unit").string("cd/m2");
  w.key("sdr_white_min").integer(80);
  w.key("sdr_white_max").integer(1000);
  w.endObject();
  // Every transform name in the order of kTransformNames, the same tags writeSpec uses for a
  // spec's transform.
  w.key("transforms").beginArray();
  for (auto n : kTransformNames) w.string(n);
  w.endArray();
  w.key("hdr_levels").beginArray();
  for (auto n : kHdrLevelNames) w.string(n);
  w.endArray();
  w.key("auto_hdr_boost").beginObject();
  w.key("min").integer(0);
  w.key("max").integer(1);
  w.endObject();
  w.endObject();
}

}  // namespace

void writeSpec(Writer& w, const Spec& spec) {
  w.beginObject();
  // The declaration is the table number the spec was read from, written as a signed integer.
  w.key("declaration").integer(static_cast<int64_t>(spec.declaration));
  w.key("name").string(spec.name.slice());
  w.key("edid").string(spec.edid.slice());
  w.key("mirror_of");
  if (spec.mirror_of) {
    w.string(spec.mirror_of->slice());
  } else {
    w.null();
  }
  optBool(w, "enabled", spec.enabled);
  w.key("mode");
  if (spec.mode) {
    w.beginObject();
    w.key("width").integer(spec.mode->width);
    w.key("height").integer(spec.mode->height);
    // A mode without a refresh rate keeps its width and height and writes refresh_mhz as null.
    w.key("refresh_mhz");
    if (spec.mode->refresh_mhz) {
      w.integer(*spec.mode->refresh_mhz);
    } else {
      w.null();
    }
    w.endObject();
  } else {
    w.null();
  }
  // Shortest text that reads back as the same single-precision value: 156/120 is 1.3.
  w.key("scale");
  if (spec.scale) {
    w.raw(lm::numtext::formatFloat32(*spec.scale));
  } else {
    w.null();
  }
  w.key("transform");
  if (spec.transform) {
    // The transform is written as its name tag, so the text '90' appears as "rotate_90".
    w.string(name(*spec.transform));
  } else {
    w.null();
  }
  w.key("position");
  // The position is written only when both coordinates are set; a spec with just one of them shows
  // null.
  if (spec.x && spec.y) {
    w.beginArray().integer(*spec.x).integer(*spec.y).endArray();
  } else {
    w.null();
  }
  optBool(w, "adaptive_sync", spec.adaptive_sync);
  optBool(w, "fullscreen_only_adaptive_sync", spec.fullscreen_only_adaptive_sync);
  optBool(w, "hdr", spec.hdr);
  w.key("hdr_level");
  if (spec.hdr_level) {
    w.string(name(*spec.hdr_level));
  } else {
    w.null();
  }
  optNumber(w, "sdr_white_level", spec.sdr_white_level);
  optBool(w, "auto_hdr", spec.auto_hdr);
  optNumber(w, "auto_hdr_boost", spec.auto_hdr_boost);
  optBool(w, "primary", spec.primary);
  w.endObject();
}

void writeSource(Writer& w, const Snapshot& s) {
  w.beginObject();
  w.key("declarative").boolean(s.declarative);
  w.key("diagnostics").beginObject();
  // The diagnostics are counts from parsing: fields the parser did not know and declarations it
  // rejected.
  w.key("unknown_fields").integer(static_cast<int64_t>(s.unknown_fields));
  w.key("rejected_declarations").integer(static_cast<int64_t>(s.rejected_declarations));
  w.endObject();
  w.key("policy").beginObject();
  policyMember(w, "apply_on_start", s.apply_on_start_set, s.apply_on_start);
  policyMember(w, "apply_on_reload", s.apply_on_reload_set, s.apply_on_reload);
  w.key("rollback_seconds");
  if (s.rollback_seconds_set) {
    w.integer(s.rollback_seconds);
  } else {
    w.null();
  }
  w.key("fallback_profile");
  if (s.fallback_profile_set) {
    w.string(s.fallback_profile.slice());
  } else {
    w.null();
  }
  w.key("identify_by");
  if (s.identify_by_set) {
    w.string(s.identify_by.slice());
  } else {
    w.null();
  }
  w.endObject();
  w.key("outputs").beginArray();
  // Only the first output_count entries are written, in snapshot order.
  for (size_t i = 0; i < s.output_count; ++i) writeSpec(w, s.outputs[i]);
  w.endArray();
  w.key("profiles").beginArray();
  for (size_t i = 0; i < s.profile_count; ++i) {
    const Profile& p = s.profiles[i];
    w.beginObject();
    w.key("declaration").integer(static_cast<int64_t>(p.declaration));
    w.key("name").string(p.name.slice());
    w.key("outputs").beginArray();
    // Profile members use the same writeSpec as top-level outputs, so they have the same shape
    // with nulls for absent fields.
    for (size_t j = 0; j < p.output_count; ++j) writeSpec(w, p.outputs[j]);
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

void write(Writer& w, const Snapshot& wm, const Snapshot& outputs) {
  w.beginObject();
  // The version, scope and resolution members are constants; the report never reflects a live
  // compositor.
  w.key("version").integer(1);
  w.key("identity_scope").string("generation");
  w.key("live_resolution").string("unavailable");
  w.key("reason").string("revision_bound_compositor_projection_unavailable");
  w.key("parsed_sources").beginObject();
  w.key("wm");
  writeSource(w, wm);
  w.key("outputs");
  writeSource(w, outputs);
  w.endObject();

  w.key("effective_policy").beginObject();
  effectiveFlag(w, "apply_on_start", outputs.declarative, outputs.apply_on_start_set, outputs.apply_on_start,
                wm.apply_on_start_set, wm.apply_on_start);
  effectiveFlag(w, "apply_on_reload", outputs.declarative, outputs.apply_on_reload_set,
                outputs.apply_on_reload, wm.apply_on_reload_set, wm.apply_on_reload);
  w.key("fallback_profile").beginObject();
  w.key("value").string(effectiveFallbackProfile(wm, outputs));
  // Same precedence as effectiveFlag: declarative outputs that set the key, then wm if set, else
  // default. The value itself comes from effectiveFallbackProfile, and is "" for two empty texts.
  const char* source = outputs.declarative && outputs.fallback_profile_set ? "outputs"
                       : wm.fallback_profile_set                           ? "wm"
                                                                           : "default";
  w.key("source").string(source);
  w.endObject();
  w.key("identify_by").beginObject();
  w.key("behavior").string("compatibility_only");
  w.key("runtime_effect").boolean(false);
  w.endObject();
  w.key("rollback_seconds").beginObject();
  w.key("behavior").string("compatibility_only");
  w.key("crash_safe_lease").boolean(false);
  w.endObject();
  w.endObject();

  w.key("configured_fold").beginArray();
  // Entries below fold.from_wm came from wm and the rest from outputs, so wm entries always
  // precede outputs entries. fold_order is the position in the fold, not the declaration number.
  const Fold fold = configuredSpecs(wm, outputs);
  for (size_t i = 0; i < fold.count; ++i) {
    w.beginObject();
    w.key("source").string(i < fold.from_wm ? "wm" : "outputs");
    w.key("fold_order").integer(static_cast<int64_t>(i));
    w.key("spec");
    writeSpec(w, *fold.specs[i]);
    w.endObject();
  }
  w.endArray();

  w.key("limits");
  writeLimits(w);
  w.key("support").beginObject();
  w.key("store").boolean(true);
  w.key("test").boolean(false);
  w.key("preview").boolean(false);
  w.key("reason").string("native_display_transaction_unavailable");
  w.endObject();
  w.endObject();
}

// Each text is parsed on its own; the two snapshots only meet in the effective policy and the
// fold.
void write(Writer& w, std::string_view wm_text, std::string_view outputs_text) {
  auto wm = parse(wm_text);
  auto outputs = parse(outputs_text);
  write(w, *wm, *outputs);
}

}  // namespace DisplayConfig
