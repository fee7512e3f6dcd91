#pragma once
// How long a property test's generated series runs: its own length in `make check`,
// that many times longer when LM_SERIES_SCALE is set, for the longer runs made by hand
// before a change lands.
#include <cstdlib>

namespace lmtest {

inline int seriesLength(int rounds) {
  const char* scale = std::getenv("LM_SERIES_SCALE");
  const long times = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
  return times > 1 ? static_cast<int>(rounds * times) : rounds;
}

}  // namespace lmtest
