// Values of display declarations and the canonical form.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "display/display_mutations.h"

namespace display_mutations {
namespace {

// Folds success and failure into one string, with errors as "!" plus the error name, so each case
// is a single comparison.
std::string encoded(Kind kind, std::string_view key, std::string_view json) {
  auto value = lm::json::parse(json);
  EXPECT_TRUE(value.has_value()) << json;
  auto r = encode(kind, key, *value);
  return r.has_value() ? *r : "!" + std::string(lm::errorName(r.error()));
}

// Each case gives a kind, a key, JSON input and the expected text. An apostrophe forces double
// quotes, 2.0 comes out as 2, and unknown keys for a kind give InvalidDisplayField before any
// value check.
TEST(DisplayValues, EncodingByKeyClassAndProbe) {
  // 256 bytes are accepted as a name, while 257 (this plus 'x') are rejected as an edid.
  const std::string n256(256, 'n');
  // Failures beyond type checks, like scale 4, auto_hdr_boost 1.5, transform 45 or mirror_of with
  // a wildcard, come from the probe parse.
  struct Case {
    Kind kind;
    const char* key;
    std::string json;
    std::string expected;
  } cases[] = {
      {Kind::output, "name", R"("DP-1")", "'DP-1'"},
      {Kind::output, "name", R"("Bob's TV")", "\"Bob's TV\""},
      {Kind::output, "name", R"("Bob's \"TV\"")", "!InvalidDisplayValue"},
      {Kind::output, "name", R"("Bob's \\TV")", "!InvalidDisplayValue"},
      {Kind::output, "name", R"("say \"hi\"")", "'say \"hi\"'"},
      {Kind::output, "name", "\"" + n256 + "\"", "'" + n256 + "'"},
      {Kind::output, "edid", "\"" + n256 + "x\"", "!InvalidDisplayValue"},
      {Kind::output, "name", R"("a\tb")", "!InvalidDisplayValue"},
      {Kind::output, "name", R"("a\u007fb")", "!InvalidDisplayValue"},
      {Kind::output, "name", "7", "!InvalidDisplayValue"},
      {Kind::member, "scale", "1.25", "1.25"},
      {Kind::member, "scale", "2.0", "2"},
      {Kind::output, "scale", R"("1.25")", "!InvalidDisplayValue"},
      {Kind::output, "scale", "4", "!InvalidDisplayValue"},
      {Kind::output, "sdr_white_level", "80", "80"},
      {Kind::output, "auto_hdr_boost", "1.5", "!InvalidDisplayValue"},
      {Kind::output, "position", "[0, 0]", "[0,0]"},
      {Kind::output, "position", "[-1920, 1080]", "[-1920,1080]"},
      {Kind::output, "position", "[0, 0, 0]", "!InvalidDisplayValue"},
      {Kind::output, "position", "[0.5, 0]", "!InvalidDisplayValue"},
      {Kind::output, "position", "[4294967296, 0]", "!InvalidDisplayValue"},
      {Kind::policy, "rollback_seconds", "30", "30"},
      {Kind::policy, "rollback_seconds", "30.0", "!InvalidDisplayValue"},
      {Kind::policy, "rollback_seconds", "70000", "!InvalidDisplayValue"},
      {Kind::policy, "apply_on_start", "false", "false"},
      {Kind::policy, "apply_on_start", R"("false")", "!InvalidDisplayValue"},
      {Kind::policy, "fallback_profile", R"("desk")", "'desk'"},
      {Kind::output, "hdr_level", R"("400")", "'400'"},
      {Kind::output, "hdr_level", R"("l400")", "!InvalidDisplayValue"},
      {Kind::output, "mode", R"("1920x1080x2")", "!InvalidDisplayValue"},
      {Kind::output, "mode", R"("2560x1440@143.912")", "'2560x1440@143.912'"},
      {Kind::output, "transform", R"("45")", "!InvalidDisplayValue"},
      {Kind::output, "mirror_of", R"("DP-*")", "!InvalidDisplayValue"},
      {Kind::output, "mirror_of", R"("")", "''"},
      {Kind::profile, "name", R"("")", "!InvalidDisplayValue"},
      {Kind::profile, "name", R"("travel")", "'travel'"},
      {Kind::output, "brightness", "1", "!InvalidDisplayField"},
      {Kind::policy, "name", R"("x")", "!InvalidDisplayField"},
      {Kind::profile, "scale", "1", "!InvalidDisplayField"},
      {Kind::other, "name", R"("x")", "!InvalidDisplayField"},
  };
  // On failure the key and JSON are printed to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(encoded(c.kind, c.key, c.json), c.expected) << c.key << " " << c.json;
}

// Each text is wrapped in a ConfigDocument::Document and passed to validateSource. The empty text
// counts as canonical, and so do comments, blank lines, padded "=" and CRLF line endings. Other
// tables accept values like 0x1F or bare words, but a triple-quoted string is not canonical.
TEST(DisplayValues, TheCanonicalForm) {
  // what labels the case in failure output; canonical is whether validateSource must succeed.
  struct Case {
    const char* what;
    std::string text;
    bool canonical;
  } cases[] = {
      {"empty", "", true},
      {"comments, blank lines, spaces around =",
       "# top\n\n[display]   # policy\napply_on_start   =   true\n\n[[output]]\nname='DP-1' # desk\nscale = 1.5\n"
       "position = [0, 0]\nhdr_level = auto\n[[display.profile]]\nname = \"it's\"\n[[display.profile.output]]\n"
       "edid = 'E'\n[general]\ngaps = 4\nlist = [1, 2]\n",
       true},
      {"other tables' values in any form", "[general]\nx = 0x1F\ny = '''z'''\n", false},
      {"other tables' values in any form, no triple quote", "[general]\nx = 0x1F\ny = bare\n", true},
      {"a display header with inner spaces", "[ display ]\napply_on_start = true\n", false},
      {"a repeated display table", "[[display]]\n", false},
      {"a plain output table", "[output]\nname = 'x'\n", false},
      {"a table named display.extra", "[display.extra]\n", false},
      {"a display key twice", "[[output]]\nname = 'A'\nname = 'B'\n", false},
      {"a quoted scale", "[[output]]\nname = 'A'\nscale = '1.5'\n", false},
      {"a scale out of range", "[[output]]\nname = 'A'\nscale = 4\n", false},
      {"a line without = in an output", "[[output]]\nname = 'A'\nenabled\n", false},
      {"a line without = elsewhere", "[general]\nenabled\n", false},
      {"a bare name", "[[output]]\nname = DP-1\n", false},
      {"a boolean in quotes", "[[output]]\nname = 'A'\nenabled = 'true'\n", false},
      {"an unknown key in an output", "[[output]]\nname = 'A'\nbrightness = 1\n", false},
      {"a quoted key", "[[output]]\n'name' = 'A'\n", false},
      {"two policy tables", "[display]\n[display]\n", false},
      {"an output without name or edid", "[[output]]\nenabled = true\n", false},
      {"a member without its profile", "[[output]]\nname = 'A'\n[[display.profile.output]]\nname = 'B'\n", false},
      {"a header line the document does not take", "[general]\n[ ]\n", false},
      {"a string left open", "[general]\nx = \"open\n", false},
      {"carriage returns", "[[output]]\r\nname = 'A'\r\n", true},
  };
  // A document rejected for any reason must report InvalidDisplaySource rather than another error.
  for (const auto& c : cases) {
    auto status = validateSource(ConfigDocument::Document(c.text));
    EXPECT_EQ(status.has_value(), c.canonical) << c.what;
    if (!status.has_value()) {
      EXPECT_EQ(status.error(), lm::Error::InvalidDisplaySource) << c.what;
    }
  }
}

}  // namespace
}  // namespace display_mutations
