/*
 * Checks the field pipeline with tables of cases: where resolveSchemaField finds a value and
 * whether it counts as inherited, how writeTomlValue renders or falls back for each kind, the
 * exact JSON text of whole field objects, and that every catalog default renders. Two helpers
 * support them: catalogField looks a field up by id and records a test failure for an unknown one,
 * and filesWith builds the wm, layout and outputs documents from TOML text.
 */
#include "snapshot/schema_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace operations {
namespace {

using lm::Error;
using schema::FileId;

// For an unknown id the failure is recorded and fields[0] is returned, so the caller carries on
// instead of dereferencing a null pointer.
const schema::Field& catalogField(std::string_view id) {
  const schema::Field* f = schema::find(id);
  EXPECT_NE(f, nullptr) << id;
  return f ? *f : schema::fields[0];
}

// The outputs text defaults to empty because most cases only concern the wm and layout files.
ConfigDocument::ConfigFiles filesWith(std::string_view wm, std::string_view layout,
                                      std::string_view outputs = "") {
  ConfigDocument::ConfigFiles files;
  files[FileId::wm].document = ConfigDocument::Document::fromText(std::string(wm));
  files[FileId::layout].document = ConfigDocument::Document::fromText(std::string(layout));
  files[FileId::outputs].document = ConfigDocument::Document::fromText(std::string(outputs));
  return files;
}

// The cases pin the precedence rules: a field's own table in the wrong file does not count, an
// alias section is reported as written, and for single-window twins the line that comes later in
// the file wins, with a general [layout] line marked inherited. Only outputs-file fields fall back
// to the wm file.
TEST(SchemaFieldResolution, OwnTableAliasesSingleWindowTwinsAndOutputsFallback) {
  struct Case {
    const char* what;
    const char* field;
    const char* wm;
    const char* layout;
    const char* outputs;
    // An empty optional means the field is set nowhere the resolver looks; otherwise the whole
    // value, including section text and inherited flag, must match.
    std::optional<ResolvedField> want;
  } cases[] = {
      {"set nowhere", "layout.gaps_outer", "", "", "", std::nullopt},
      {"own table", "layout.gaps_outer", "", "[layout]\ngaps_outer = 3\n", "",
       ResolvedField{{"layout", "3"}, false}},
      {"own table in another file does not count", "layout.gaps_outer",
       "[layout]\ngaps_outer = 3\n", "", "", std::nullopt},
      {"stacking alias, as written", "layout.options.float.placement", "",
       "[layout.options.floating]\nplacement = \"center\"\n", "",
       ResolvedField{{"layout.options.floating", "\"center\""}, false}},
      {"per-layout twin takes the general value", "layout.options.tile.center_single_window", "",
       "[layout]\ncenter_single_window = true\n", "",
       ResolvedField{{"layout", "true"}, true}},
      {"per-layout value later in the file wins", "layout.options.tile.center_single_window", "",
       "[layout]\ncenter_single_window = true\n[layout.options.tile]\ncenter_single_window = false\n",
       "", ResolvedField{{"layout.options.tile", "false"}, false}},
      {"earlier per-layout value loses to the general line", "layout.options.tile.center_single_window",
       "", "[layout.options.tile]\ncenter_single_window = false\n[layout]\ncenter_single_window = true\n",
       "", ResolvedField{{"layout", "true"}, true}},
      {"general field in its own table", "layout.center_single_window", "",
       "[layout]\ncenter_single_window = true\n", "", ResolvedField{{"layout", "true"}, false}},
      {"single-window key only in the wm file", "layout.options.grid.single_window_aspect_ratio",
       "[layout]\nsingle_window_aspect_ratio = 2\n", "", "", ResolvedField{{"layout", "2"}, true}},
      {"general field only in the wm file", "layout.center_single_window",
       "[layout]\ncenter_single_window = true\n", "", "", ResolvedField{{"layout", "true"}, true}},
      {"layout file wins over the wm file", "layout.single_window_aspect_ratio",
       "[layout]\nsingle_window_aspect_ratio = 2\n", "[layout]\nsingle_window_aspect_ratio = 3\n", "",
       ResolvedField{{"layout", "3"}, false}},
      {"reverse dwindle underscore spelling", "layout.options.reverse-dwindle.center_single_window", "",
       "[layout.options.reverse_dwindle]\ncenter_single_window = true\n", "",
       ResolvedField{{"layout.options.reverse_dwindle", "true"}, false}},
      {"underscore spelling is not an alias of another layout", "layout.options.dwindle.center_single_window",
       "", "[layout.options.reverse_dwindle]\ncenter_single_window = true\n", "", std::nullopt},
      {"outputs field from the wm file", "display.identify_by", "[display]\nidentify_by = \"name\"\n",
       "", "", ResolvedField{{"display", "\"name\""}, true}},
      {"outputs file wins over the wm file", "display.identify_by",
       "[display]\nidentify_by = \"name\"\n", "", "[display]\nidentify_by = \"edid\"\n",
       ResolvedField{{"display", "\"edid\""}, false}},
      {"only outputs fields fall back to the wm file", "input.touchpad.tap", "[input.touchpad]\ntap = false\n",
       "", "", std::nullopt},
  };
  // Every case builds fresh documents, so no case sees another case's files.
  for (const auto& c : cases) {
    auto files = filesWith(c.wm, c.layout, c.outputs);
    // The defaulted ResolvedField equality compares the section, the raw text and the inherited
    // flag.
    EXPECT_EQ(resolveSchemaField(files, catalogField(c.field)), c.want) << c.what;
  }
}

// Returns the JSON text or "error " followed by the error name, so success and failure cases
// compare as plain strings.
std::string rendered(std::string_view id, std::string_view raw) {
  std::string out;
  lm::json::Writer w(out);
  auto status = writeTomlValue(w, catalogField(id), raw);
  if (!status.has_value()) return "error " + std::string(lm::errorName(status.error()));
  return out;
}

// The integer cases show what still reads: underscores (1_000 gives 1000) and a leading plus (+36
// gives 36), while hex, a decimal point or overflow give 0. The double cases accept a hex float
// (0x1p-2 gives 0.25) and underscores, and turn inf, nan, 1e999 and words into 0.
TEST(SchemaFieldRendering, EachKindFallsBackInsteadOfFailing) {
  struct Case {
    const char* field;
    std::string raw;
    std::string want;
  } cases[] = {
      {"blur.enabled", "true", "true"},
      {"blur.enabled", " true ", "true"},
      {"blur.enabled", "True", "false"},
      {"blur.enabled", "\"true\"", "false"},
      {"blur.enabled", "1", "false"},
      {"struts.top", "1_000", "1000"},
      {"struts.top", "+36", "36"},
      {"struts.top", "0x10", "0"},
      {"struts.top", "36.0", "0"},
      {"struts.top", "99999999999999999999", "0"},
      {"blur.noise", "0.25", "0.25"},
      {"blur.noise", "2", "2"},
      {"blur.noise", "0x1p-2", "0.25"},
      {"blur.noise", "1_0.5", "10.5"},
      {"blur.noise", "inf", "0"},
      {"blur.noise", "-inf", "0"},
      {"blur.noise", "nan", "0"},
      {"blur.noise", "1e999", "0"},
      {"blur.noise", "half", "0"},
      {"input.xkb_layout", " 'us' ", "\"us\""},
      {"input.xkb_layout", "\"a\\tb\\\"c\\\\\\u00e9\"", "\"a\\tb\\\"c\\\\\xC3\xA9\""},
      {"input.xkb_layout", "'a\\tb'", "\"a\\\\tb\""},      // literal: no escapes
      {"input.xkb_layout", "\"a\\qb\"", "\"a\\\\qb\""},  // does not decode: as written
      {"close_focused", "[\"Super+\\u0051\", 'Alt+\\t']", "[\"Super+Q\",\"Alt+\\\\t\"]"},
      {"layout.default", "\"fl\\u006fat\"", "\"stacking\""},
      {"bell.sound_file", "\"/s/caf\\u00e9.oga\"", "\"/s/caf\xC3\xA9.oga\""},
      {"bell.sound_file", "'/s/a b.oga'", "\"/s/a b.oga\""},
      {"bell.sound_file", "", "\"\""},
      {"bell.sound_file", "\"/s/open.oga", "error InvalidBellPath"},
      {"close_focused", "Super+Q", "[\"Super+Q\"]"},
      {"close_focused", "[\"Super+Q\", , 'Alt+F4']", "[\"Super+Q\",\"Alt+F4\"]"},
      {"close_focused", "[Super+Q", "error InvalidStringList"},
      {"layout.default", "\"float\"", "\"stacking\""},
      {"layout.options.float.placement", "'floating'", "\"stacking\""},
      {"layout.default", "\"Float\"", "\"Float\""},
      {"layout.border_focused", "0xFF81A1C1", "\"0xFF81A1C1\""},
      {"layout.border_focused", " \"0xff81a1c1\" ", "\"\\\"0xff81a1c1\\\"\""},
  };
  // The list cases show that a bare value becomes a one-item list, empty items are skipped and an
  // unclosed bracket is an error. The select cases show that alias matching is case-sensitive, so
  // "Float" is kept as it stands.
  for (const auto& c : cases) EXPECT_EQ(rendered(c.field, c.raw), c.want) << c.field << " = " << c.raw;
}

// The layout text configures placement under the stack alias with a trailing comment; the expected
// raw text is just the quoted word, and the value is normalised to stacking.
TEST(SchemaFieldObject, MembersInOrderWithOptionalOnesLeftOut) {
  auto files = filesWith("", "[layout.options.stack]\nplacement = \"float\"  # oops\n");
  struct Case {
    const char* field;
    // Labels and descriptions are taken from the catalog rather than written out, so only the
    // member order and the resolved parts are fixed here.
    std::string want;
  } cases[] = {
      {"layout.gaps_outer",
       "{\"id\":\"layout.gaps_outer\",\"category\":\"layouts\",\"label\":\"" +
           std::string(catalogField("layout.gaps_outer").label) + "\",\"description\":\"" +
           std::string(catalogField("layout.gaps_outer").description) +
           "\",\"file\":\"layout\",\"section\":\"layout\",\"key\":\"gaps_outer\",\"type\":\"integer\","
           "\"configured\":false,\"inherited\":false,\"advanced\":false,\"value\":8,\"default\":8,"
           "\"raw\":\"8\",\"min\":0,\"max\":512}"},
      {"layout.options.float.placement",
       "{\"id\":\"layout.options.float.placement\",\"category\":\"layouts\",\"label\":\"" +
           std::string(catalogField("layout.options.float.placement").label) +
           "\",\"description\":\"" +
           std::string(catalogField("layout.options.float.placement").description) +
           "\",\"file\":\"layout\",\"section\":\"layout.options.stacking\","
           "\"configured_section\":\"layout.options.stack\",\"key\":\"placement\",\"type\":\"select\","
           "\"configured\":true,\"inherited\":false,\"advanced\":false,\"value\":\"stacking\","
           "\"default\":\"cascade\",\"raw\":\"\\\"float\\\"\","
           "\"options\":[\"cascade\",\"center\",\"under-pointer\",\"minimal-overlap\"]}"},
      {"toggle_start_menu",
       "{\"id\":\"toggle_start_menu\",\"category\":\"keybinds\",\"label\":\"toggle_start_menu\","
       "\"description\":\"Shortcut for this built-in action.\",\"file\":\"wm\",\"section\":\"keybinds\","
       "\"key\":\"toggle_start_menu\",\"type\":\"string_list\",\"configured\":false,\"inherited\":false,"
       "\"advanced\":false,\"value\":[\"Super+Space\"],\"default\":[\"Super+Space\"],"
       "\"raw\":\"Super+Space\"}"},
  };
  // A new output string and writer for each case, so each expected string covers exactly one
  // object.
  for (const auto& c : cases) {
    std::string out;
    lm::json::Writer w(out);
    // ASSERT stops the test on an error, so the comparison below never runs on a half-written
    // object.
    ASSERT_TRUE(writeSchemaField(w, files, catalogField(c.field)).has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(SchemaFieldObject, EveryCatalogDefaultRenders) {
  // The defaults are rendered for every snapshot: none of them may fail, and every
  // field object must carry the members the settings application reads.
  ConfigDocument::ConfigFiles files;
  // The files are default-constructed, so no field resolves and every object shows its default.
  std::string out;
  lm::json::Writer w(out);
  ASSERT_TRUE(writeSchemaFields(w, files).has_value());
  auto doc = lm::json::parse(out);
  ASSERT_TRUE(doc.has_value());
  // One item per catalog field, in catalog order, which the loop below relies on when it indexes
  // both.
  ASSERT_EQ(doc->items.size(), schema::kFieldCount);
  for (size_t i = 0; i < schema::kFieldCount; ++i) {
    const auto& item = doc->items[i];
    EXPECT_EQ(item.find("id")->text, schema::fields[i].id);
    EXPECT_EQ(item.find("raw")->text, schema::fields[i].default_raw);
    // With nothing configured, the effective text is the default, so the two renderings must be
    // equal.
    EXPECT_EQ(*item.find("value"), *item.find("default")) << schema::fields[i].id;
    // Absent because no field resolved, which shows the member is left out rather than written
    // empty.
    EXPECT_EQ(item.find("configured_section"), nullptr);
  }
}

}  // namespace
}  // namespace operations
