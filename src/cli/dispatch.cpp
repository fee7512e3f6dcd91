#include "cli/dispatch.h"

#include "base/json.h"
#include "runtime/control.h"

namespace operations {

std::optional<Command> commandFromWord(std::string_view word) {
  if (word == "version") return Command::version;
  if (word == "snapshot") return Command::snapshot;
  if (word == "validate") return Command::validate;
  if (word == "apply") return Command::apply;
  if (word == "raw") return Command::raw;
  if (word == "preview-features") return Command::preview_features;
  return std::nullopt;
}

void writeVersion(std::string& out) {
  lm::json::Writer w(out);
  w.beginObject();
  w.key("ok").boolean(true);
  w.key("protocol").integer(1);
  w.key("version").string(kVersion);
  w.key("capabilities").beginArray();
  for (auto name : kCapabilities) w.string(name);
  w.endArray();
  w.endObject();
}

lm::Status execute(Command command, toolkit_sync::Shell shell, std::string_view request, std::string& out) {
  LM_TRY(control::check());
  switch (command) {
    case Command::version:
      writeVersion(out);
      return {};
    default:
      // Not available in this build yet: refuse plainly rather than pretend.
      return lm::Error::Unexpected;
  }
}

}  // namespace operations
