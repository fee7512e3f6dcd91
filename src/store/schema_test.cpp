/*
 * Tests that check the compiled-in settings catalog against fixed expectations: how its fields are
 * grouped and counted, how ids derive from table and key, where aliases sit, whether each default
 * fits its kind, range and options, and the fixed labels, texts and rows. They also cover `find`,
 * `normalizeLayout` and the enum and file name tables. No test shares state with another. Several
 * tests index `fields` by position, so inserting or reordering entries shifts their expected
 * indices.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace schema {
namespace {

// The table is usable at compile time; consumers rely on that for their own checks.
static_assert(fields.front().id == "desktop.cursor.managed");
// Together with the assert above, this pins both ends of the table at compile time, so adding or
// moving a field at either end fails the build.
static_assert(fields.back().id == "actions.lock_screen");

// Copies the views into owned strings so gtest can compare whole vectors by content and print
// them; an empty span yields an empty vector, matching `{}` in the expectations.
std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

// The table that holds the stacking fields; their ids use the "layout.options.float." prefix
// instead of this name.
constexpr std::string_view kStacking = "layout.options.stacking";

// Splits the catalog into runs of consecutive fields that share file, category and keybind-table
// flag. A field placed away from its group starts an extra run and fails the size check. The
// counts sum to 9+24+51+27+5+3+116+4 = 239, which is kFieldCount.
TEST(SchemaCatalog, GroupsFollowEachOtherInCatalogOrder) {
  struct Group {
    FileId file;
    Category category;
    bool keybind_table;
    size_t count;
  };
  const Group expected[] = {
      {FileId::appearance, Category::appearance, false, 9},
      {FileId::wm, Category::appearance, false, 24},
      {FileId::layout, Category::layouts, false, 51},
      {FileId::input, Category::input, false, 27},
      {FileId::outputs, Category::displays, false, 5},
      {FileId::rules, Category::rules, false, 3},
      {FileId::wm, Category::keybinds, true, 116},
      {FileId::wm, Category::keybinds, false, 4},
  };
  std::vector<Group> seen;
  for (const Field& f : fields) {
    // This flag separates the 116 keybind rows from the 4 action-command rows, which share
    // FileId::wm and Category::keybinds.
    bool keybind_table = f.section == "keybinds";
    if (seen.empty() || seen.back().file != f.file || seen.back().category != f.category ||
        seen.back().keybind_table != keybind_table) {
      seen.push_back({f.file, f.category, keybind_table, 0});
    }
    ++seen.back().count;
  }
  // ASSERT stops here so the loop below never indexes `expected` out of range.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].file, expected[i].file) << "group " << i;
    EXPECT_EQ(seen[i].category, expected[i].category) << "group " << i;
    EXPECT_EQ(seen[i].keybind_table, expected[i].keybind_table) << "group " << i;
    EXPECT_EQ(seen[i].count, expected[i].count) << "group " << i;
  }
}

// Keybind ids are the bare key, stacking ids use the float prefix, and all others are section +
// "." + key. For example, table "layout.options.grid" with key "single_window_aspect_ratio" gives
// that id. `places` also rejects two fields that write the same table and key under different ids.
TEST(SchemaCatalog, IdsAreUniqueAndFollowTheSectionRuleWithItsTwoExceptions) {
  std::set<std::string_view> ids;
  std::set<std::pair<std::string_view, std::string_view>> places;
  size_t keybind_ids = 0, stacking_ids = 0;
  for (const Field& f : fields) {
    ASSERT_FALSE(f.section.empty()) << f.id;
    ASSERT_FALSE(f.key.empty()) << f.id;
    std::string expected;
    if (f.section == "keybinds") {
      expected = std::string(f.key);
      ++keybind_ids;
    } else if (f.section == kStacking) {
      expected = "layout.options.float." + std::string(f.key);
      ++stacking_ids;
    } else {
      expected = std::string(f.section) + "." + std::string(f.key);
    }
    EXPECT_EQ(f.id, expected);
    EXPECT_TRUE(ids.insert(f.id).second) << "duplicate id " << f.id;
    EXPECT_TRUE(places.insert({f.section, f.key}).second) << "duplicate place " << f.id;
  }
  // These counts pin both exceptions; 116 matches the keybind run in the grouping test.
  EXPECT_EQ(keybind_ids, 116u);
  EXPECT_EQ(stacking_ids, 9u);
}

// Each of the 9 stacking fields lists the three older table spellings, and the two reverse-dwindle
// keys list the underscore spelling, giving 11 aliased fields. Alias order matters because whole
// vectors are compared.
TEST(SchemaCatalog, SectionAliasesStandOnlyOnStackingAndTheReverseDwindleSingleWindowFields) {
  const std::vector<std::string> stacking = {"layout.options.float", "layout.options.floating",
                                             "layout.options.stack"};
  const std::vector<std::string> reverse = {"layout.options.reverse_dwindle"};
  size_t with_aliases = 0;
  for (const Field& f : fields) {
    std::vector<std::string> expected;
    if (f.section == kStacking) {
      expected = stacking;
    } else if (f.section == "layout.options.reverse-dwindle" &&
               (f.key == "center_single_window" || f.key == "single_window_aspect_ratio")) {
      expected = reverse;
    }
    EXPECT_EQ(strings(f.section_aliases), expected) << f.id;
    if (!f.section_aliases.empty()) ++with_aliases;
  }
  EXPECT_EQ(with_aliases, 11u);
}

// Lowercase a–f is rejected, so a colour such as "0xffbf616a" fails.
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// from_chars must succeed and consume every byte. A trailing space, or "1.5" read as an integer,
// leaves `end` short and fails. T selects integer or floating parsing.
template <class T>
bool parsesWhole(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

TEST(SchemaCatalog, EveryDefaultIsAValueOfItsKindWithinItsRangeAndOptions) {
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string(f.id));
    // No catalog entry is marked advanced.
    EXPECT_FALSE(f.advanced);
    EXPECT_FALSE(f.label.empty());
    EXPECT_FALSE(f.description.empty());
    bool numeric = f.kind == Kind::integer || f.kind == Kind::double_;
    // Every numeric field needs a minimum, while a maximum is optional. Non-numeric fields may
    // have neither.
    EXPECT_EQ(f.min.has_value(), numeric) << "every numeric field has a minimum, no other";
    if (!numeric) {
      EXPECT_FALSE(f.max.has_value());
    }
    // Options are present exactly when the field is a select.
    EXPECT_EQ(f.options.empty(), f.kind != Kind::select);
    if (f.min && f.max) {
      EXPECT_LT(*f.min, *f.max);
    }

    double number = 0;
    switch (f.kind) {
      case Kind::boolean:
        EXPECT_TRUE(f.default_raw == "true" || f.default_raw == "false") << f.default_raw;
        break;
      case Kind::integer: {
        int64_t i = 0;
        ASSERT_TRUE(parsesWhole(f.default_raw, &i)) << f.default_raw;
        number = static_cast<double>(i);
        // Integer bounds must be whole: 2048.0 survives the round trip through int64_t, but 1.5
        // would become 1.0 and fail.
        EXPECT_EQ(*f.min, static_cast<double>(static_cast<int64_t>(*f.min)));
        if (f.max) {
          EXPECT_EQ(*f.max, static_cast<double>(static_cast<int64_t>(*f.max)));
        }
        break;
      }
      case Kind::double_:
        ASSERT_TRUE(parsesWhole(f.default_raw, &number)) << f.default_raw;
        break;
      case Kind::select: {
        std::set<std::string_view> unique(f.options.begin(), f.options.end());
        EXPECT_EQ(unique.size(), f.options.size());
        // The default must be one of the options, so an empty default is invalid for a select.
        EXPECT_EQ(unique.count(f.default_raw), 1u) << f.default_raw;
        break;
      }
      case Kind::color:
        // The expected form is "0x" plus eight uppercase hex digits, for example "0xFFBF616A".
        ASSERT_EQ(f.default_raw.size(), 10u);
        EXPECT_EQ(f.default_raw.substr(0, 2), "0x");
        for (char c : f.default_raw.substr(2)) EXPECT_TRUE(isUpperHex(c)) << f.default_raw;
        break;
      // String defaults go unchecked and may be empty, as bell.sound_file is.
      case Kind::string:
      case Kind::string_list:
        break;
    }
    // Inclusive range check on the value parsed in the integer or double branch.
    if (numeric) {
      EXPECT_GE(number, *f.min);
      if (f.max) {
        EXPECT_LE(number, *f.max);
      }
    }
  }
}

TEST(SchemaCatalog, FixedLabelsAndDescriptions) {
  constexpr std::string_view kAspect =
      "Maximum width divided by height for a centered single tile; 1.778 is approximately "
      "16:9. Must be greater than zero.";
  std::vector<std::string> aspect_labels;
  for (const Field& f : fields) {
    // Every keybind field takes its id as its label, shares one description and is a string_list.
    if (f.section == "keybinds") {
      EXPECT_EQ(f.label, f.id);
      EXPECT_EQ(f.description, "Shortcut for this built-in action.");
      EXPECT_EQ(f.kind, Kind::string_list) << f.id;
    }
    // This key appears in six tables and is matched by key alone, so the labels are collected in
    // catalog order.
    if (f.key == "single_window_aspect_ratio") {
      EXPECT_EQ(f.description, kAspect) << f.id;
      aspect_labels.emplace_back(f.label);
    }
  }
  const std::vector<std::string> expected_aspect = {
      "Single window aspect ratio",         "Tile: Single window aspect ratio",
      "Grid: Single window aspect ratio",   "Rows: Single window aspect ratio",
      "Dwindle: Single window aspect ratio", "Reverse dwindle: Single window aspect ratio"};
  EXPECT_EQ(aspect_labels, expected_aspect);

  const std::pair<std::string_view, std::string_view> actions[] = {
      {"Launcher command", "Command run by the start-menu action."},
      {"Terminal command", "Command run by the terminal action."},
      {"Screenshot command", "Command run by the screenshot action."},
      {"Lock command", "Command run by the lock-screen action."},
  };
  // The last four fields, indices 235–238, are taken to be the action commands in this order.
  for (size_t i = 0; i < 4; ++i) {
    const Field& f = fields[kFieldCount - 4 + i];
    EXPECT_EQ(f.label, actions[i].first);
    EXPECT_EQ(f.description, actions[i].second);
  }
}

// Rows compared by hand with the published catalog: its ends, and one of each
// shape that a slip in transcription would most likely damage.
TEST(SchemaCatalog, HandCheckedRows) {
  // Mirrors Field with owned vectors; `index` is the entry's position in `fields`.
  struct Row {
    size_t index;
    std::string_view id, section, key;
    Kind kind;
    std::string_view default_raw;
    std::optional<double> min, max;
    std::vector<std::string> options, aliases;
    Category category;
    FileId file;
  };
  const std::vector<std::string> layouts8 = {"tile",    "monocle",         "grid",      "rows",
                                             "dwindle", "reverse-dwindle", "scrolling", "stacking"};
  // layout.default additionally accepts game-mode and composable, while game_mode.remainder_layout
  // offers only the eight basic layouts.
  std::vector<std::string> layouts10 = layouts8;
  layouts10.insert(layouts10.end(), {"game-mode", "composable"});
  const std::vector<std::string> float_aliases = {"layout.options.float", "layout.options.floating",
                                                  "layout.options.stack"};
  const Row rows[] = {
      {0, "desktop.cursor.managed", "desktop.cursor", "managed", Kind::boolean, "false", {}, {},
       {}, {}, Category::appearance, FileId::appearance},
      {7, "desktop.font.width", "desktop.font", "width", Kind::select, "normal", {}, {},
       {"ultra-condensed", "extra-condensed", "condensed", "semi-condensed", "normal",
        "semi-expanded", "expanded", "extra-expanded", "ultra-expanded"},
       {}, Category::appearance, FileId::appearance},
      {31, "bell.sound_file", "bell", "sound_file", Kind::string, "", {}, {}, {}, {},
       Category::appearance, FileId::wm},
      {33, "layout.default", "layout", "default", Kind::select, "tile", {}, {}, layouts10, {},
       Category::layouts, FileId::layout},
      {43, "layout.options.grid.single_window_aspect_ratio", "layout.options.grid",
       "single_window_aspect_ratio", Kind::double_, "1.7777777777777777", 0.0, std::nullopt, {},
       {}, Category::layouts, FileId::layout},
      {53, "layout.border_urgent", "layout", "border_urgent", Kind::color, "0xFFBF616A", {}, {},
       {}, {}, Category::layouts, FileId::layout},
      {78, "layout.options.float.move_step_coarse", kStacking, "move_step_coarse", Kind::integer,
       "50", 1.0, 2048.0, {}, float_aliases, Category::layouts, FileId::layout},
      {91, "input.pointer_acceleration_factor", "input", "pointer_acceleration_factor",
       Kind::double_, "0.0", -1.0, 1.0, {}, {}, Category::input, FileId::input},
      {115, "display.rollback_seconds", "display", "rollback_seconds", Kind::integer, "0", 0.0,
       65535.0, {}, {}, Category::displays, FileId::outputs},
      {116, "game_mode.remainder_layout", "game_mode", "remainder_layout", Kind::select, "grid",
       {}, {}, layouts8, {}, Category::rules, FileId::rules},
      {120, "spawn_terminal", "keybinds", "spawn_terminal", Kind::string_list, "Super+Return", {},
       {}, {}, {}, Category::keybinds, FileId::wm},
      {125, "window_switcher_next", "keybinds", "window_switcher_next", Kind::string_list, "", {},
       {}, {}, {}, Category::keybinds, FileId::wm},
      {234, "untrap_pointer", "keybinds", "untrap_pointer", Kind::string_list, "Super+grave", {},
       {}, {}, {}, Category::keybinds, FileId::wm},
      {237, "actions.screenshot", "actions", "screenshot", Kind::string,
       "grim -g \"$(slurp)\" - | wl-copy", {}, {}, {}, {}, Category::keybinds, FileId::wm},
      {238, "actions.lock_screen", "actions", "lock_screen", Kind::string, "noctalia msg lock", {},
       {}, {}, {}, Category::keybinds, FileId::wm},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.id));
    // Every index is below 239, which the static_assert on the size guarantees.
    const Field& f = fields[r.index];
    EXPECT_EQ(f.id, r.id);
    EXPECT_EQ(f.section, r.section);
    EXPECT_EQ(f.key, r.key);
    EXPECT_EQ(f.kind, r.kind);
    EXPECT_EQ(f.default_raw, r.default_raw);
    // Optionals compare both presence and value, so a 0.0 minimum is distinct from no minimum.
    EXPECT_EQ(f.min, r.min);
    EXPECT_EQ(f.max, r.max);
    EXPECT_EQ(strings(f.options), r.options);
    EXPECT_EQ(strings(f.section_aliases), r.aliases);
    EXPECT_EQ(f.category, r.category);
    EXPECT_EQ(f.file, r.file);
  }
}

// Pointer equality also shows that no earlier entry carries the same id, since find returns the
// first match.
TEST(SchemaFind, EveryIdFindsItsOwnEntry) {
  for (const Field& f : fields) EXPECT_EQ(find(f.id), &f) << f.id;
}

TEST(SchemaFind, NearMissesFindNothing) {
  using namespace std::string_view_literals;
  // Each miss differs from a real id by case, a trailing space or byte, a missing part or an
  // embedded NUL. The "sv" literal keeps the NUL in the length, so byte-for-byte comparison must
  // reject it.
  const std::string_view misses[] = {
      "",
      "layout.options.stacking.placement",  // the table name is not the id
      "keybinds.focus_left",                // keybind ids carry no table
      "Blur.enabled",
      "blur.enabled ",
      "blur.enable",
      "blur.enabledx",
      "blur.enabled\0"sv,
      ".enabled",
      "enabled",
  };
  for (std::string_view id : misses) EXPECT_EQ(find(id), nullptr) << '"' << id << '"';
  // The float-prefixed id resolves to a field stored in the stacking table.
  ASSERT_NE(find("layout.options.float.placement"), nullptr);
  EXPECT_EQ(find("layout.options.float.placement")->section, kStacking);
}

TEST(SchemaNormalizeLayout, OnlyTheThreeOtherSpellingsOfStackingChange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"float", "stacking"},  {"floating", "stacking"}, {"stack", "stacking"},
      {"stacking", "stacking"}, {"Float", "Float"},     {"STACK", "STACK"},
      {" float", " float"},   {"floats", "floats"},     {"stacked", "stacked"},
      {"tile", "tile"},       {"", ""},
  };
  for (auto [in, out] : cases) {
    // Heap-backed copy, so the pointer check proves an unchanged value is the caller's own view
    // and not an equal literal.
    std::string owned(in);  // unchanged values must come back as the caller's own storage
    std::string_view got = normalizeLayout(owned);
    EXPECT_EQ(got, out) << in;
    if (out == in) {
      EXPECT_EQ(got.data(), owned.data()) << in;
    }
  }
}

// Category and kind names are indexed by enumerator value, and file names follow FileId order.
// fromName accepts only exact names and rejects case changes, suffixes, spaces and near spellings.
TEST(SchemaNames, TagsAndFileNamesRoundTrip) {
  const std::string_view categories[] = {"appearance", "layouts", "input",
                                         "displays",   "rules",   "keybinds"};
  for (size_t i = 0; i < std::size(categories); ++i)
    EXPECT_EQ(name(static_cast<Category>(i)), categories[i]);
  const std::string_view kinds[] = {"boolean",     "integer", "double", "string",
                                    "string_list", "select",  "color"};
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(name(static_cast<Kind>(i)), kinds[i]);

  const std::string_view files[] = {"wm", "layout", "input", "outputs", "rules", "appearance"};
  // Guarantees the list covers every FileId, so a new file id cannot go untested.
  static_assert(std::size(files) == kFileCount);
  for (size_t i = 0; i < kFileCount; ++i) {
    auto id = static_cast<FileId>(i);
    EXPECT_EQ(name(id), files[i]);
    EXPECT_EQ(fromName(files[i]), id);
  }
  for (std::string_view bad : {"", "WM", "wm.toml", "wm ", "output", "appearances"})
    EXPECT_EQ(fromName(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace schema
