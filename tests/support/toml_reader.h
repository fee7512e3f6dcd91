#pragma once
// A real TOML reader's view of a text, for tests that must show a written file is
// still valid TOML and holds what it should. The reader is Python's tomllib; on a
// machine without it the reading is marked unavailable and such checks are skipped.
#include <string>
#include <string_view>

namespace lmtest {

struct TomlReading {
  bool available = false;  // python3 with tomllib was found
  bool ok = false;         // the reader accepted the text
  std::string json;        // the data read, as compact JSON with sorted keys
  std::string error;       // the reader's message when it refused the text
};

TomlReading readToml(std::string_view text);

}  // namespace lmtest
