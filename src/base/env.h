#pragma once
// Environment lookups. For file locations, the state directory, the socket and the
// desktop sync a variable counts only when it is set and not empty.
#include <cstdlib>
#include <optional>
#include <string>

namespace lm {

inline std::optional<std::string> envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace lm
