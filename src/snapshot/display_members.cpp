/*
 * Builds the snapshot's display members from three kinds of source: the compositor's own reply
 * over its IPC connection, the JSON printed by an outside command, and the wm and outputs files.
 * The two outside sources turn every failure into a placeholder value (an "unavailable" object or
 * an empty array), so only renderDisplayTexts can return an error. renderDisplayTexts renders the
 * declarations and the configuration once into strings; writeDisplayModel and the caller then
 * insert those strings unchanged, which is why the texts also carry the depth and name-mending
 * results their writers recorded.
 */
#include "snapshot/display_members.h"

#include <algorithm>

#include "base/errors.h"
#include "display/display_config.h"
#include "display/display_mutations.h"
#include "runtime/commands.h"
#include "runtime/config_ipc_client.h"

namespace operations {

namespace {

using lm::json::Value;
using schema::FileId;

// Output caps for the outputs query: 1 MiB of stdout and 64 KiB of stderr.
constexpr uint64_t kLiveOutputsStdout = 1024 * 1024;
constexpr uint64_t kLiveOutputsStderr = 64 * 1024;

// Built by hand as a two-member object, so the placeholder's shape never depends on parsing.
Value unavailable(std::string_view reason) {
  Value v;
  v.type = lm::json::Type::Object;
  v.members.push_back({"status", lm::json::stringValue("unavailable")});
  v.members.push_back({"reason", lm::json::stringValue(std::string(reason))});
  return v;
}

}  // namespace

Value observeDisplay() {
  auto client = ConfigIpcClient::Client::open();
  if (!client) return unavailable(lm::errorName(client.error()));
  auto result = client->call("display.snapshot");
  // Closed before the result is checked, so a successfully opened connection is closed whether the
  // call succeeded or not.
  client->close();
  if (!result) return unavailable(lm::errorName(result.error()));
  auto parsed = lm::json::parse(*result);
  if (!parsed) return unavailable("invalid_reply");
  // Any valid JSON is passed on as it is; unlike liveOutputs, its shape is not checked.
  return std::move(parsed).value();
}

void writeDisplayObservation(std::string& out) { lm::json::appendValue(out, observeDisplay()); }

Value liveOutputs() {
  Value empty;
  empty.type = lm::json::Type::Array;
  commands::Options options;
  options.argv = {"duzazuvure", "outputs", "--json"};
  options.stdout_limit = kLiveOutputsStdout;
  options.stderr_limit = kLiveOutputsStderr;
  // A frozen compositor hangs this query as it hangs the live cursor's: it shares
  // their budget, so the snapshot still answers in a few seconds.
  options.tool_budget = true;
  auto run = commands::run(options);
  // A command that could not run, or ran but did not succeed, yields the empty array rather than
  // an error.
  if (!run || !run->term.succeeded()) return empty;
  auto parsed = lm::json::parse(run->stdout);
  // Valid JSON of another type is also replaced: printing {} gives [].
  if (!parsed || !parsed->isArray()) return empty;
  return std::move(parsed).value();
}

void writeLiveOutputs(lm::json::Writer& w) { w.value(liveOutputs()); }

lm::Result<DisplayTexts> renderDisplayTexts(const ConfigDocument::ConfigFiles& files, std::string_view generation) {
  DisplayTexts texts;
  {
    lm::json::Writer w(texts.declarations);
    LM_TRY(writeDisplayDeclarations(w, files, generation, &texts.source_ids));
    // The results of the two writers are combined: the larger depth (4 and 6 give 6) and the
    // logical OR of the mended flags.
    texts.max_depth = w.maxDepth();
    texts.mended_names = w.mendedNames();
  }
  lm::json::Writer w(texts.configuration);
  DisplayConfig::write(w, files[FileId::wm].document.source(), files[FileId::outputs].document.source());
  texts.max_depth = std::max(texts.max_depth, w.maxDepth());
  texts.mended_names = texts.mended_names || w.mendedNames();
  return texts;
}

void writeDisplayModel(lm::json::Writer& w, std::string_view generation, bool candidate, const DisplayTexts& texts,
                       const Value& observation) {
  w.beginObject();
  w.key("version").integer(2);
  w.key("generation").string(generation);
  w.key("candidate").boolean(candidate);
  // Inserted as already rendered text without parsing it again, so the texts must be valid JSON on
  // their own.
  w.key("declarations").raw(texts.declarations);
  w.key("configured").raw(texts.configuration);
  w.key("live").value(observation);
  w.endObject();
}

void writeDisplaySourceIds(lm::json::Writer& w, const DisplayTexts& texts) {
  w.beginObject();
  // Index 0 holds the wm file's identity and index 1 the outputs file's, as
  // writeDisplayDeclarations filled them in renderDisplayTexts.
  w.key(schema::name(FileId::wm)).string(texts.source_ids[0]);
  w.key(schema::name(FileId::outputs)).string(texts.source_ids[1]);
  w.endObject();
}

}  // namespace operations
