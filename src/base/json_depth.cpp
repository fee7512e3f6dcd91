/*
 * Implements the header's depth bound as one byte scan over three pieces of state: the open-level
 * count, whether the scan is inside a string, and whether the previous string byte was a
 * backslash.
 */
#include "base/json_depth.h"

namespace lm::json {

lm::Status checkDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Counting before comparing lets exactly max_depth levels pass: with max_depth 32, the
        // 33rd open bracket makes depth 33 and fails.
        if (++depth > max_depth) return lm::Error::JsonDepthExceeded;
        break;
      case ']':
      case '}':
        if (depth == 0) return lm::Error::InvalidJson;
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace lm::json
