/*
 * Reads TOML through Python's tomllib by running the interpreter with a fixed script, returning
 * the data as sorted compact JSON or the reader's error message; available stays false when Python
 * or tomllib is missing.
 */
#include "support/toml_reader.h"

#include <unistd.h>

#include "support/sandbox.h"

namespace lmtest {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Exit 3: no tomllib (older Python); 1: the text was refused, with the message.
constexpr const char* kScript = R"(import sys, json
try:
    import tomllib
except ImportError:
    sys.exit(3)
try:
    data = tomllib.loads(sys.stdin.buffer.read().decode("utf-8"))
except Exception as e:
    sys.stdout.write(str(e))
    sys.exit(1)
sys.stdout.write(json.dumps(data, sort_keys=True, separators=(",", ":"), default=str))
)";

}  // namespace

TomlReading readToml(std::string_view text) {
  TomlReading out;
  if (::access(kPython, X_OK) != 0) return out;
  RunResult r = run({kPython, "-c", kScript}, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}, text);
  // Exit 3 (no tomllib) or any other status besides 0 and 1 leaves available false.
  if (r.status != 0 && r.status != 1) return out;
  out.available = true;
  out.ok = r.status == 0;
  (out.ok ? out.json : out.error) = r.out;
  return out;
}

}  // namespace lmtest
