#pragma once
// The display configuration report: what display declarations the wm file (the legacy
// source) and the outputs file (the preferred source) hold, which policy takes effect
// and from where, the configured fold of output declarations, and the limits the
// declarations obey. Computed from the two texts alone; no compositor is asked.
#include <string_view>

#include "base/json.h"
#include "display/output_config.h"

namespace DisplayConfig {

// The whole report of the two texts.
void write(lm::json::Writer& w, std::string_view wm_text, std::string_view outputs_text);
// The same from texts already parsed.
void write(lm::json::Writer& w, const wm::output::config::Snapshot& wm,
           const wm::output::config::Snapshot& outputs);
// One source: declarative flag, diagnostics, the policy the text sets, outputs, profiles.
void writeSource(lm::json::Writer& w, const wm::output::config::Snapshot& snapshot);
// One declaration; every absent field is null.
void writeSpec(lm::json::Writer& w, const wm::output::config::Spec& spec);

}  // namespace DisplayConfig
