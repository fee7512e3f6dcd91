/*
 * Turns a command word into a Command and runs it, writing one JSON document into the caller's
 * buffer. execute first passes control::check, then switches to the command's writer. validate and
 * apply share handleRequest and differ only in its flag. raw loads the config files before it
 * judges the requested file name.
 */
#include "cli/dispatch.h"

#include "apply/pipeline.h"
#include "base/json.h"
#include "runtime/control.h"
#include "runtime/preview_features.h"
#include "snapshot/snapshot.h"
#include "store/config_files.h"
#include "store/file_id.h"
#include "store/generation.h"

namespace operations {

// The match is exact and case-sensitive; any other word, the empty one included, gives nullopt.
std::optional<Command> commandFromWord(std::string_view word) {
  if (word == "version") return Command::version;
  if (word == "snapshot") return Command::snapshot;
  if (word == "validate") return Command::validate;
  if (word == "apply") return Command::apply;
  if (word == "raw") return Command::raw;
  if (word == "preview-features") return Command::preview_features;
  return std::nullopt;
}

// Appends to `out`, with protocol 1 as in every document here, then the capabilities in
// kCapabilities order.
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

namespace {

lm::Status writeRaw(std::string_view file_name, std::string& out) {
  // The files load first, so a file that cannot be read fails before the name is judged.
  auto files = LM_TRY(ConfigDocument::ConfigFiles::init());
  auto id = schema::fromName(file_name);
  if (!id) return lm::Error::UnknownFile;
  const auto& file = files[*id];
  lm::json::Writer w(out);
  w.beginObject();
  w.key("ok").boolean(true);
  w.key("protocol").integer(1);
  w.key("generation").string(ConfigDocument::generation(files));
  w.key("file").string(schema::name(*id));
  w.key("path").string(file.path);
  w.key("source").string(file.document.source());
  w.endObject();
  return {};
}

}  // namespace

lm::Status execute(Command command, toolkit_sync::Shell shell, std::string_view request, std::string& out) {
  // A failed check ends every command, version included, before anything is written to `out`.
  LM_TRY(control::check());
  switch (command) {
    case Command::version:
      writeVersion(out);
      return {};
    case Command::snapshot:
      return snapshotCommand(shell, out);
    case Command::raw:
      return writeRaw(request, out);
    case Command::preview_features:
      return previewFeatures(request, out);
    case Command::validate:
      return handleRequest(request, false, shell, out);
    case Command::apply:
      return handleRequest(request, true, shell, out);
  }
  // Reached only by a value outside the enum's six named members, such as one cast from an
  // unchecked byte.
  return lm::Error::UnknownCommand;
}

}  // namespace operations
