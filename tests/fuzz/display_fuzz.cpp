// Any bytes as a wm and an outputs file: the display grammar, the configuration report
// and the canonical-form check never crash; the report is one JSON document; and a text
// the canonical check admits has every declaration's ordinal equal to its table number
// in the document, so that the engine's tables and the grammar's declarations agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "display/display_config.h"
#include "display/display_mutations.h"
#include "display/output_config.h"
#include "store/config_document.h"
#include "store/trivia.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "display check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

namespace oc = wm::output::config;
using display_mutations::Kind;

void checkOrdinals(const ConfigDocument::Document& doc, const oc::Snapshot& s) {
  auto kindAt = [&](uint64_t table) {
    require(table < doc.tableCount());
    const auto view = doc.tableView(table);
    return display_mutations::kindOf(view.name, view.repeated);
  };
  for (size_t i = 0; i < s.output_count; ++i) require(kindAt(s.outputs[i].declaration) == Kind::output);
  for (size_t p = 0; p < s.profile_count; ++p) {
    require(kindAt(s.profiles[p].declaration) == Kind::profile);
    for (size_t m = 0; m < s.profiles[p].output_count; ++m) {
      require(kindAt(s.profiles[p].outputs[m].declaration) == Kind::member);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first NUL byte, when there is one, parts the wm text from the outputs text.
  size_t cut = input.find('\0');
  std::string_view wm = input.substr(0, cut);
  std::string_view outputs = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  std::string report;
  lm::json::Writer w(report);
  DisplayConfig::write(w, wm, outputs);
  require(lm::json::parse(report).has_value());

  for (std::string_view text : {wm, outputs}) {
    ConfigDocument::Document doc{std::string(text)};
    (void)candidate_review::signature(text);
    if (display_mutations::validateSource(doc).has_value()) {
      auto s = oc::parse(text);
      require(s->unknown_fields == 0 && s->rejected_declarations == 0);
      checkOrdinals(doc, *s);
    }
  }
  return 0;
}
