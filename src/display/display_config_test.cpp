/*
 * Tests the display report end to end through the text overload of write: golden fixture pairs,
 * defaults from two empty texts, which source the effective policy takes each value from, the
 * fold, and how spec values are formatted. report renders the JSON text and parsed reads it back,
 * so each case can pick members with find and compare their stringify output.
 */
#include "display/display_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"

namespace DisplayConfig {
namespace {

// Fixtures are read from the source tree, so the test does not depend on the build directory.
std::string fixture(const std::string& name) {
  return lmtest::readFile(std::string(LUMAREN_SOURCE_DIR) + "/tests/fixtures/display/" + name);
}

std::string report(std::string_view wm, std::string_view outputs) {
  std::string out;
  lm::json::Writer w(out);
  write(w, wm, outputs);
  return out;
}

lm::json::Value parsed(std::string_view wm, std::string_view outputs) {
  auto doc = lm::json::parse(report(wm, outputs));
  EXPECT_TRUE(doc.has_value());
  // On a parse failure the expectation records it and an empty Value comes back in place of a
  // document.
  return doc.has_value() ? *doc : lm::json::Value{};
}

TEST(DisplayReport, FixturePairsGiveTheirGoldenReports) {
  // Each pair name picks three files: <pair>_wm.toml, <pair>_outputs.toml and the golden
  // <pair>.json.
  for (const char* pair : {"legacy", "canonical"}) {
    const std::string out = report(fixture(std::string(pair) + "_wm.toml"), fixture(std::string(pair) + "_outputs.toml"));
    std::string golden = fixture(std::string(pair) + ".json");
    while (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(out, golden) << pair;
  }
}

// With nothing set, both flags read true from "default", the fallback profile is "" and the fold
// is empty.
TEST(DisplayReport, TwoEmptyTextsGiveDefaultsAndAnEmptyFold) {
  auto doc = parsed("", "");
  EXPECT_EQ(lm::json::stringify(*doc.find("parsed_sources")->find("wm")),
            R"({"declarative":false,"diagnostics":{"unknown_fields":0,"rejected_declarations":0},)"
            R"("policy":{"apply_on_start":null,"apply_on_reload":null,"rollback_seconds":null,)"
            R"("fallback_profile":null,"identify_by":null},"outputs":[],"profiles":[]})");
  EXPECT_EQ(lm::json::stringify(*doc.find("effective_policy")),
            R"({"apply_on_start":{"value":true,"source":"default"},"apply_on_reload":{"value":true,"source":"default"},)"
            R"("fallback_profile":{"value":"","source":"default"},)"
            R"("identify_by":{"behavior":"compatibility_only","runtime_effect":false},)"
            R"("rollback_seconds":{"behavior":"compatibility_only","crash_safe_lease":false}})");
  EXPECT_EQ(lm::json::stringify(*doc.find("configured_fold")), "[]");
}

// Each case gives wm and outputs texts and the expected apply_on_start, apply_on_reload and
// fallback_profile members. The second case shows that an outputs file with only identify_by and a
// name-only output is not declarative, so wm's false wins. The third shows that an output scale
// makes it declarative. The fourth shows that declarative outputs that do not set fallback_profile
// leave wm's value in force.
TEST(DisplayReport, PolicySourcesFollowTheDeclarativeOutputsFile) {
  struct Case {
    const char* what;
    const char* wm;
    const char* outputs;
    const char* apply_on_start;
    const char* apply_on_reload;
    const char* fallback;
  } cases[] = {
      {"outputs declarative and setting it wins", "[display]\napply_on_start = true\n",
       "[display]\napply_on_start = false\n", R"({"value":false,"source":"outputs"})",
       R"({"value":true,"source":"default"})", R"({"value":"","source":"default"})"},
      {"outputs not declarative: wm counts by its flag alone", "[display]\napply_on_start = false\n",
       "[display]\nidentify_by = 'name'\n[[output]]\nname = 'X'\n", R"({"value":false,"source":"wm"})",
       R"({"value":true,"source":"default"})", R"({"value":"","source":"default"})"},
      {"an output scale makes outputs declarative", "[display]\napply_on_reload = true\nfallback_profile = 'a'\n",
       "[display]\napply_on_reload = false\n[[output]]\nname = 'DP-1'\nscale = 2\n",
       R"({"value":true,"source":"default"})", R"({"value":false,"source":"outputs"})",
       R"({"value":"a","source":"wm"})"},
      {"declarative outputs without the key leave wm's", "[display]\nfallback_profile = 'a'\n",
       "[display]\napply_on_start = true\n", R"({"value":true,"source":"outputs"})",
       R"({"value":true,"source":"default"})", R"({"value":"a","source":"wm"})"},
  };
  for (const auto& c : cases) {
    auto doc = parsed(c.wm, c.outputs);
    const auto& policy = *doc.find("effective_policy");
    EXPECT_EQ(lm::json::stringify(*policy.find("apply_on_start")), c.apply_on_start) << c.what;
    EXPECT_EQ(lm::json::stringify(*policy.find("apply_on_reload")), c.apply_on_reload) << c.what;
    EXPECT_EQ(lm::json::stringify(*policy.find("fallback_profile")), c.fallback) << c.what;
  }
}

// Reduces the fold to "source:order:name " per entry; an entry without a name contributes an empty
// name.
std::string foldOf(std::string_view wm, std::string_view outputs) {
  auto doc = parsed(wm, outputs);
  std::string out;
  for (const auto& entry : doc.find("configured_fold")->items) {
    out += entry.find("source")->text + ":" + std::to_string(entry.find("fold_order")->integer) + ":" +
           entry.find("spec")->find("name")->text + " ";
  }
  return out;
}

TEST(DisplayReport, TheFoldListsLegacyBeforePreferredAndFallsBackToNamesOnly) {
  // wm's name-only 'bare' is absent while its A with a mode is kept, and outputs' B and A follow
  // after it with fold orders 1 and 2.
  EXPECT_EQ(foldOf("[[output]]\nname = 'A'\nmode = '800x600'\n[[output]]\nname = 'bare'\n",
                   "[[output]]\nname = 'B'\nscale = 2\n[[output]]\nname = 'A'\nscale = 1\n"),
            "wm:0:A outputs:1:B outputs:2:A ");
  // With wm holding only a name-only output, the outputs' name-only X and edid-only entry both
  // enter the fold.
  EXPECT_EQ(foldOf("[[output]]\nname = 'bare'\n", "[[output]]\nname = 'X'\n[[output]]\nedid = 'E'\n"),
            "outputs:0:X outputs:1: ");
  // Here outputs' name-only X is left out and only wm's A with a mode remains.
  EXPECT_EQ(foldOf("[[output]]\nname = 'A'\nmode = '800x600'\n", "[[output]]\nname = 'X'\n"), "wm:0:A ");
  // Profiles never enter the fold.
  EXPECT_EQ(foldOf("", "[[display.profile]]\nname = 'p'\n[[display.profile.output]]\nname = 'M'\nscale = 2\n"), "");
}

// Scales 1.25 and 1.3 come back in their shortest text, '90' becomes "rotate_90", the hex 0x64
// reads as 100, and a mode without a rate has a null refresh_mhz.
TEST(DisplayReport, SpecValuesAreWrittenAsTagsAndShortestNumbers) {
  auto doc = parsed("", "[[output]]\nname = 'DP-1'\nscale = 1.25\ntransform = '90'\nmode = '1920x1080'\n"
                        "[[output]]\nname = 'DP-2'\nscale = 1.3\nsdr_white_level = 0x64\n");
  const auto& outputs = doc.find("parsed_sources")->find("outputs")->find("outputs")->items;
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(lm::json::stringify(*outputs[0].find("scale")), "1.25");
  EXPECT_EQ(outputs[0].find("transform")->text, "rotate_90");
  EXPECT_EQ(lm::json::stringify(*outputs[0].find("mode")), R"({"width":1920,"height":1080,"refresh_mhz":null})");
  EXPECT_EQ(lm::json::stringify(*outputs[1].find("scale")), "1.3");
  EXPECT_EQ(lm::json::stringify(*outputs[1].find("sdr_white_level")), "100");
}

}  // namespace
}  // namespace DisplayConfig
