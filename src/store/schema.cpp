#include "store/schema.h"

namespace schema {

const Field* find(std::string_view id) {
  for (const Field& f : fields) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

std::string_view normalizeLayout(std::string_view value) {
  // Older files and window rules spell the stacking layout in three other ways.
  if (value == "float" || value == "floating" || value == "stack") return "stacking";
  return value;
}

}  // namespace schema
