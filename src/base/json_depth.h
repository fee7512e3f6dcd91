#pragma once
// A bound on how deeply a JSON text nests, checked over the raw bytes before any
// parse, so that a request or any other text from outside is refused for its shape
// alone and the same way wherever it arrives.
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace lm::json {

// One pass with a depth counter: outside strings "[" and "{" open a level and "]" and
// "}" close one; inside a string a byte after a backslash is skipped and a quotation
// mark ends it. JsonDepthExceeded once more than `max_depth` levels are open at a time
// (max_depth levels pass); InvalidJson for a closing bracket with no level open.
// Everything else, unbalanced text included, is left to the parser.
lm::Status checkDepth(std::string_view text, size_t max_depth);

}  // namespace lm::json
