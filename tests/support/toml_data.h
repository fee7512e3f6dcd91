#pragma once
// A real TOML reader in process (toml++, included as the program includes it), for
// property tests and fuzz targets that read thousands of texts: Python's reader
// (toml_reader.h) costs a process per text. Header-only, for the g++ test binary and
// the clang fuzz targets alike.
#include <optional>
#include <string_view>

#include "desktop/toml_plus_plus.h"

namespace lmtest {

// The data of a TOML text, or none when the reader refuses it.
inline std::optional<toml::table> tomlData(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

}  // namespace lmtest
