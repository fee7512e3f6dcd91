#include "display/scaling.h"

#include <cmath>

#include "base/numtext.h"

namespace scaling {

float clampScale(float value) {
  if (value < kMinScale) return kMinScale;
  if (value > kMaxScale) return kMaxScale;
  return value;
}

float roundScale(float value) {
  float scaled = value * static_cast<float>(kDenominator);
  // 0.49999997 is the largest float below one half: adding one half itself would
  // round 0.49999997 up to 1.
  float half = scaled < 0 ? -0.49999997f : 0.49999997f;
  float whole = std::trunc(scaled + half);
  return whole / static_cast<float>(kDenominator);
}

float normalizeScale(float value) { return roundScale(value); }

std::optional<float> parseScale(std::string_view text) {
  auto parsed = lm::numtext::parseFloat32(text);
  if (!parsed) return std::nullopt;
  float value = *parsed;
  if (!std::isfinite(value) || clampScale(value) != value) return std::nullopt;
  return normalizeScale(value);
}

}  // namespace scaling
