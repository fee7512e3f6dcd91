#pragma once
// The one list of named errors (errors.def) as an enum, and its names.
#include <cstdint>
#include <string_view>

namespace lm {

enum class Error : uint16_t {
#define LM_ERROR(name) name,
#define LM_DISPLAY_ERROR(name) name,
#include "base/errors.def"
#undef LM_ERROR
#undef LM_DISPLAY_ERROR
};

inline constexpr size_t kErrorCount = 0
#define LM_ERROR(name) +1
#define LM_DISPLAY_ERROR(name) +1
#include "base/errors.def"
#undef LM_ERROR
#undef LM_DISPLAY_ERROR
    ;

// The exact name the settings application sees in "message".
std::string_view errorName(Error e);
// True for the compositor's lower_snake_case display errors, whose name is also their code.
bool isDisplayError(Error e);
// Looks an error up by its exact name; used where a peer (the compositor) names one.
bool errorFromName(std::string_view name, Error* out);
// Maps an errno value to its named error; anything unmapped is Unexpected.
Error errnoError(int err);

}  // namespace lm
