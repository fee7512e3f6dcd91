#pragma once
// The candidate review: which files a change request changed, and whether every change
// is trivia only (comments, blank lines, spaces around a line), so that a candidate with
// no effect can be told from one whose effect is not proven. The candidate's snapshot
// publishes it as "candidate_review".
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/config_files.h"
#include "store/file_id.h"
#include "store/trivia.h"

namespace candidate_review {

struct Report {
  uint32_t version = 1;
  std::string original_generation;  // the files' generation before the request
  std::string candidate_digest;     // 64 lowercase hex digits
  std::vector<std::string_view> changed_files;  // file id names, in file order
  std::vector<std::string_view> effects;        // ["none"] when complete, else ["unknown"]
  bool complete = true;
  std::optional<std::string> display_revision;  // never set by the review itself
  bool protected_apply = false;
  std::optional<std::string> reason;  // why the review is not complete
};

// `originals` are the loaded texts in file order.
Report prepare(std::string_view original_generation,
               const std::array<std::string_view, schema::kFileCount>& originals,
               const ConfigDocument::ConfigFiles& candidate);

// The candidate digest of the candidate files.
std::string digest(const ConfigDocument::ConfigFiles& candidate);

// The nine members in their order; absent texts as null.
void write(lm::json::Writer& w, const Report& report);

}  // namespace candidate_review
