#pragma once
// How an error reaches the settings application: its exact name and a stable code.
#include <string>
#include <string_view>

#include "base/errors.h"

namespace operations {

// The failure code of an error; a constant text, never fails.
std::string_view errorCode(lm::Error e);

// Appends the failure document {"ok":false,"protocol":1,"code":...,"message":...}.
// "message" is always the error's exact name, which callers match; a non-empty
// `detail` (what the refusal found, for a person) follows it as "detail". The caller
// empties its buffer first.
void writeFailure(std::string& out, lm::Error e, std::string_view detail = {});

}  // namespace operations
