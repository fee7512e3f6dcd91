// Any bytes as a "validate" request against a small configuration: the pipeline never
// crashes, never writes a file or a journal, and a request it accepts yields one JSON
// snapshot. Field changes written in one pass per file give the same text as writing
// them one by one.
//
// Inputs may spell the current generation as GGGGGGGGGGGGGGGG: it is replaced before
// the run, so seeds reach the stages after the base check although the configuration
// lives in a new temporary directory on every start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apply/field_changes.h"
#include "apply/pipeline.h"
#include "apply/request.h"
#include "base/json.h"
#include "store/config_document.h"
#include "store/config_files.h"
#include "store/file_id.h"
#include "store/generation.h"
#include "store/values.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "pipeline check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

constexpr std::string_view kPlaceholder = "GGGGGGGGGGGGGGGG";

struct Config {
  std::string dir;
  std::vector<std::string> paths;  // FileId order
  std::vector<std::string> texts;
  std::string generation;
  std::string journal;
};
Config* g_config = nullptr;

const char* const kTexts[] = {
    ("# wm\n[blur]\nenabled = true\nradius = 5 # soft\n\n[struts]\ntop=32\n[[output]]\nname = 'DP-1'\n"
     "[keybinds.custom]\n\"Ctrl+Alt+T\" = \"foot\"  # term\nCtrl+Alt+\\ = 'sh -c \"x\"'\n"),
    ("[layout]\ngaps_outer = 8\n[layout.options.float]\nplacement = \"center\"\n"
     "[layout.options.stacking]\ncascade_step = 16\n"),
    "[input]\nfocus_follows_mouse = false\r\n",
    "",
    ("[[rule]]\napp_id = \"x\"\n[[window]]\napp_id = \"w\"\nfloating = true\n[other]\n"
     "[[window]]\ntag = \"t\\\"\"\nscope = 'managed'"),
    "[desktop.font]\nfamily = \"sans-serif\"\n",
};
const char* const kVariables[] = {"LUMAREN_CONFIG", "LUMAREN_LAYOUT",   "LUMAREN_INPUT",
                                  "LUMAREN_OUTPUTS", "LUMAREN_RULES", "LUMAREN_APPEARANCE"};

void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr);
  require(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  require(std::fclose(f) == 0);
}

std::string readText(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void removeConfig() {
  if (g_config == nullptr) return;
  for (const auto& p : g_config->paths) std::remove(p.c_str());
  std::remove((g_config->dir + "/cfg").c_str());
  std::remove((g_config->dir + "/bin").c_str());
  std::remove(g_config->dir.c_str());
}

// Catalog field changes once through the pipeline's one-pass writer and once through
// the document's own edits, one by one: the texts must agree.
void checkFieldChanges(std::string_view text) {
  auto request = operations::decodeRequest(text);
  if (!request) return;
  auto items = operations::changeList(*request, operations::ChangeList::changes);
  if (!items || *items == nullptr) return;
  std::vector<ConfigDocument::Document> one_by_one, originals;
  std::vector<operations::FieldEdits> batches;
  for (const auto& t : g_config->texts) one_by_one.emplace_back(t);
  originals = one_by_one;  // the batches view these: no more are added
  static const auto keys = [] {
    std::vector<std::vector<std::string_view>> out(schema::kFileCount);
    for (const auto& field : schema::fields) out[static_cast<size_t>(field.file)].push_back(field.key);
    return out;
  }();
  for (size_t i = 0; i < schema::kFileCount; ++i) batches.emplace_back(originals[i], keys[i]);
  for (const auto& item : (*items)->items) {
    auto change = operations::fieldChange(item);
    if (!change) return;
    auto raw = operations::encodeTomlValue(*change->field, *change->value);
    if (!raw) return;
    size_t file = static_cast<size_t>(change->field->file);
    auto single = operations::setFieldRaw(one_by_one[file], *change->field, *raw);
    auto batched = batches[file].set(*change->field, *raw);
    require(single.has_value() == batched.has_value());
    if (!single) return;
  }
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    auto batched = batches[i].document();
    require(batched.has_value() && batched->source() == one_by_one[i].source());
    // The index kept from the old text answers as one read afresh.
    require(batched->tables() == one_by_one[i].tables() && batched->entries() == one_by_one[i].entries());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/lm-pipeline-fuzz.XXXXXX";
  require(::mkdtemp(tmpl) != nullptr);
  g_config = new Config;
  g_config->dir = tmpl;
  require(::mkdir((g_config->dir + "/cfg").c_str(), 0700) == 0);
  require(::mkdir((g_config->dir + "/bin").c_str(), 0700) == 0);
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    std::string path = g_config->dir + "/cfg/" + std::string(schema::kFileNames[i]) + ".toml";
    g_config->paths.push_back(path);
    g_config->texts.emplace_back(kTexts[i]);
    // outputs.toml stays missing: a file that does not exist is part of every set.
    if (i != static_cast<size_t>(schema::FileId::outputs)) writeText(path, kTexts[i]);
    ::setenv(kVariables[i], path.c_str(), 1);
  }
  ::setenv("HOME", g_config->dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_config->dir + "/xdg").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (g_config->dir + "/state").c_str(), 1);
  // No outside program can be found: the font check passes without one.
  ::setenv("PATH", (g_config->dir + "/bin").c_str(), 1);
  ::unsetenv("LUMAREN_SOCKET");
  g_config->journal = g_config->dir + "/state/lumaren/config-writer/active.json";
  auto files = ConfigDocument::ConfigFiles::init();
  require(files.has_value());
  g_config->generation = ConfigDocument::generation(*files);
  std::atexit(removeConfig);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + kPlaceholder.size())) {
    text.replace(at, kPlaceholder.size(), g_config->generation);
  }

  std::string out;
  auto status = operations::handleRequest(text, false, toolkit_sync::Shell::none, out);
  if (status) {
    auto doc = lm::json::parse(out);
    require(doc.has_value() && doc->isObject());
    const lm::json::Value* ok = doc->find("ok");
    require(ok != nullptr && ok->type == lm::json::Type::Bool && ok->boolean);
  }
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    bool missing = i == static_cast<size_t>(schema::FileId::outputs);
    require(readText(g_config->paths[i]) == (missing ? "<missing>" : g_config->texts[i]));
  }
  require(::access(g_config->journal.c_str(), F_OK) != 0);

  checkFieldChanges(text);
  return 0;
}
