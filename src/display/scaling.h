#pragma once
// Output scales: logical-to-physical ratios from 0.5 to 3, kept as whole 120ths so that
// a scale always maps whole logical pixels onto the compositor's fractional grid.
#include <optional>
#include <string_view>

namespace scaling {

inline constexpr float kMinScale = 0.5f;
inline constexpr float kMaxScale = 3.0f;
inline constexpr int kDenominator = 120;

float clampScale(float value);
// value x 120 rounded half away from zero, divided by 120, all in single precision.
float roundScale(float value);
float normalizeScale(float value);

// A scale as the display grammar accepts it: a single-precision number, finite and
// within 0.5 to 3 (never clamped), normalised to 120ths; none otherwise.
std::optional<float> parseScale(std::string_view text);

}  // namespace scaling
