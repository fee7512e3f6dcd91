#pragma once
// The catalog of simple settings: every value the settings application edits one
// at a time, where it lives (file, table, key), how its text is typed and checked,
// and what the application shows for it. Compiled in; nothing reads it from disk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "store/file_id.h"

namespace schema {

// The settings page a field is shown on.
enum class Category : uint8_t { appearance, layouts, input, displays, rules, keybinds };

// How a field's raw text is typed. `double_` is the kind named "double".
enum class Kind : uint8_t { boolean, integer, double_, string, string_list, select, color };

constexpr std::string_view name(Category c) {
  constexpr std::array<std::string_view, 6> names = {"appearance", "layouts", "input",
                                                     "displays",   "rules",   "keybinds"};
  return names[static_cast<size_t>(c)];
}

constexpr std::string_view name(Kind k) {
  constexpr std::array<std::string_view, 7> names = {
      "boolean", "integer", "double", "string", "string_list", "select", "color"};
  return names[static_cast<size_t>(k)];
}

struct Field {
  std::string_view id;           // name in requests and snapshots; unique
  std::string_view label;
  std::string_view description;
  std::string_view section;      // table that holds the value; never empty
  std::string_view key;
  // Booleans "true"/"false", numbers as decimal text, strings, selections and
  // chords without quotes, colours "0xAARRGGBB"; may be empty.
  std::string_view default_raw;
  std::optional<double> min = std::nullopt;  // inclusive; integer fields too
  std::optional<double> max = std::nullopt;  // inclusive
  std::span<const std::string_view> options = {};          // select fields only, display order
  std::span<const std::string_view> section_aliases = {};  // other tables holding the same value
  Category category;
  FileId file;
  Kind kind;
  bool advanced = false;
};

inline constexpr size_t kFieldCount = 239;

#include "store/schema_catalog.inc"

// Every consumer iterates `fields` in this order; the snapshot writes it so.
static_assert(fields.size() == kFieldCount);

// The entry whose id equals `id` byte for byte, or nullptr.
const Field* find(std::string_view id);

// "float", "floating" and "stack" read as "stacking"; any other text (including
// other spellings such as "Float") comes back as the very same view.
std::string_view normalizeLayout(std::string_view value);

}  // namespace schema
