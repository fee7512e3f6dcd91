#pragma once
// Shared between the two halves of the display declaration engine.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "display/display_mutations.h"
#include "display/output_config.h"

namespace display_mutations {

// encode with a Snapshot the caller keeps for many probes (one is half a megabyte).
lm::Result<std::string> encodeWith(wm::output::config::Snapshot& scratch, Kind kind, std::string_view key,
                                   const lm::json::Value& value);

}  // namespace display_mutations
