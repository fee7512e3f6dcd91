#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace schema {

// The six configuration files, in the order every listing of them uses.
enum class FileId : uint8_t { wm, layout, input, outputs, rules, appearance };

inline constexpr size_t kFileCount = 6;

inline constexpr std::array<std::string_view, kFileCount> kFileNames = {
    "wm", "layout", "input", "outputs", "rules", "appearance"};

inline constexpr std::string_view name(FileId id) {
  return kFileNames[static_cast<size_t>(id)];
}

// Exact byte match: no case folding, no trimming.
inline constexpr std::optional<FileId> fromName(std::string_view text) {
  for (size_t i = 0; i < kFileCount; ++i) {
    if (kFileNames[i] == text) return static_cast<FileId>(i);
  }
  return std::nullopt;
}

}  // namespace schema
