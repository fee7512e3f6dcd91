// Any text as the shell's settings: the font sync never crashes, and a text it writes
// holds the font, reads in step, and is written again unchanged by the next sync.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/shell_settings.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "shell settings check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kFamily = "\"Noto Sans\"";
  constexpr std::string_view kScale = "1.25";
  auto synced = toolkit_sync::shellSettingsWithFont(text, kFamily, kScale);
  if (!synced) return 0;
  require(toolkit_sync::shellSettingsHoldFont(*synced, kFamily, kScale));
  require(toolkit_sync::shellSettingsWithFont(*synced, kFamily, kScale) == synced);
  return 0;
}
