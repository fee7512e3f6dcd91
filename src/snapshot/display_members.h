#pragma once
// The snapshot's display members: how the files declare displays ("display_model",
// "display_configuration", "display_declarations", "display_source_ids", "monitors")
// and how the running compositor and its control tool see them ("display_observation",
// "live_outputs").
//
// The outside sources never fail a snapshot: an unreachable compositor becomes the
// unavailable observation and a failing control tool an empty output list.
#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/config_files.h"

namespace operations {

// The compositor's answer to "display.snapshot" as one JSON value, or
// {"status":"unavailable","reason":R} with R the name of the error that opening the
// connection or the call failed with, or "invalid_reply" for a result that is no JSON.
lm::json::Value observeDisplay();
// The same written compactly into `out`.
void writeDisplayObservation(std::string& out);

// The array `duzazuvure outputs --json` prints, when it ran, exited with status 0 and
// printed a JSON array; [] in every other case.
lm::json::Value liveOutputs();
void writeLiveOutputs(lm::json::Writer& w);

// The declaration listing and the configuration report, each rendered once: the
// snapshot writes both twice (inside "display_model" and on their own).
struct DisplayTexts {
  std::string declarations;   // JSON array
  std::string configuration;  // JSON object
  std::array<std::string, 2> source_ids;  // of the wm and outputs files
  // The writers' account of both texts (lm::json::Writer::maxDepth and mendedNames):
  // inserted as they stand, the snapshot's own writer does not see into them.
  size_t max_depth = 0;
  bool mended_names = false;
};
lm::Result<DisplayTexts> renderDisplayTexts(const ConfigDocument::ConfigFiles& files, std::string_view generation);

// "display_model": version 2, the generation, whether this is a candidate, the
// declarations, the configuration report and the observation.
void writeDisplayModel(lm::json::Writer& w, std::string_view generation, bool candidate,
                       const DisplayTexts& texts, const lm::json::Value& observation);
// "display_source_ids": the source identities of the wm and outputs files.
void writeDisplaySourceIds(lm::json::Writer& w, const DisplayTexts& texts);

}  // namespace operations
