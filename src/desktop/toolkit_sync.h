#pragma once
// Desktop font synchronisation. For now: the shell the settings application runs
// under, named by "--shell"; its name also enters an operation's request digest.
#include <cstdint>
#include <optional>
#include <string_view>

namespace toolkit_sync {

enum class Shell : uint8_t { noctalia = 0, dms = 1, none = 2 };

inline std::string_view shellName(Shell s) {
  switch (s) {
    case Shell::noctalia: return "noctalia";
    case Shell::dms: return "dms";
    case Shell::none: return "none";
  }
  return "noctalia";
}

inline std::optional<Shell> shellFromName(std::string_view name) {
  if (name == "noctalia") return Shell::noctalia;
  if (name == "dms") return Shell::dms;
  if (name == "none") return Shell::none;
  return std::nullopt;
}

}  // namespace toolkit_sync
