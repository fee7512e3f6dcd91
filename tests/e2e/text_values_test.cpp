// Text settings as a user meets them: a value shows as the text it stands for, not with
// the escapes of its file spelling, and saving the value shown leaves the file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"

namespace {

using lmtest::RunResult;
using lmtest::Sandbox;

const std::vector<std::string> kFiles = {"wm", "layout", "input", "outputs", "rules", "appearance"};

RunResult config(const Sandbox& sb, const std::vector<std::string>& args, std::string_view input = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "20", LUMAREN_CONFIG_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return lmtest::run(argv, sb.env(), input, sb.root.path);
}

lm::json::Value snapshot(const Sandbox& sb) {
  auto r = config(sb, {"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  auto v = lm::json::parse(r.out);
  return v ? *v : lm::json::Value{};
}

const lm::json::Value* fieldOf(const lm::json::Value& snap, std::string_view id) {
  const lm::json::Value* fields = snap.find("fields");
  if (fields == nullptr) return nullptr;
  for (const auto& f : fields->items) {
    const lm::json::Value* fid = f.find("id");
    if (fid != nullptr && fid->text == id) return &f;
  }
  return nullptr;
}

std::string shown(const lm::json::Value& snap, std::string_view id) {
  const lm::json::Value* f = fieldOf(snap, id);
  if (f == nullptr || f->find("value") == nullptr) return "<no such field>";
  return lm::json::stringify(*f->find("value"));
}

RunResult apply(const Sandbox& sb, const lm::json::Value& snap, const std::string& changes) {
  const lm::json::Value* generation = snap.find("generation");
  std::string request = R"({"protocol":1,"expected_generation":")" +
                        (generation != nullptr ? generation->text : std::string()) +
                        R"(","backup_dir":")" + sb.root.path + R"(/backups","changes":[)" + changes + "]}";
  return config(sb, {"apply", "--request", "-"}, request);
}

std::vector<std::string> contents(const Sandbox& sb) {
  std::vector<std::string> out;
  for (const auto& name : kFiles) out.push_back(lmtest::exists(sb.file(name)) ? lmtest::readFile(sb.file(name)) : "<absent>");
  return out;
}

// Hand-written spellings of text settings: escaped, literal, with \u and \U escapes, a
// raw tab, list items of both quotings, and one value whose escape does not decode.
TEST(TextValues, HandWrittenTextsShowDecodedAndSaveBackUnchanged) {
  Sandbox sb;
  lmtest::writeFile(sb.file("wm"),
                    "[actions]\n"
                    "screenshot = \"grim -g \\\"$(slurp)\\\" - | wl-copy\"  # mine\n"
                    "spawn_terminal = 'C:\\term\\new'\n"
                    "lock_screen = \"lock\\u0020\\U0001F512\ttab\\\\\"\n"
                    "toggle_start_menu = \"bad \\q escape\"\n"
                    "[keybinds]\n"
                    "close_focused = [\"Super+\\u0051\", 'Alt+F4', \"Super+\\\"\"]\n");
  lmtest::writeFile(sb.file("layout"), "[layout]\ndefault = \"fl\\u006fat\"\n[layout.options.stacking]\nplacement = 'center'\n");
  lmtest::writeFile(sb.file("input"), "[input]\nxkb_layout = \"caf\\u00e9\"\n");
  lmtest::writeFile(sb.file("appearance"), "[desktop.font]\nfamily = \"  Sans\\t\"\n");
  const auto before = contents(sb);

  auto snap = snapshot(sb);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"actions.screenshot", R"("grim -g \"$(slurp)\" - | wl-copy")"},
      {"actions.spawn_terminal", R"("C:\\term\\new")"},
      {"actions.lock_screen", "\"lock \xF0\x9F\x94\x92\\ttab\\\\\""},
      {"actions.toggle_start_menu", R"("bad \\q escape")"},
      {"close_focused", R"(["Super+Q","Alt+F4","Super+\""])"},
      {"layout.default", R"("stacking")"},
      {"layout.options.float.placement", R"("center")"},
      {"input.xkb_layout", "\"caf\xC3\xA9\""},
      {"desktop.font.family", R"("  Sans\t")"},
  };
  std::string changes;
  for (const auto& [id, value] : want) {
    EXPECT_EQ(shown(snap, id), value) << id;
    if (!changes.empty()) changes += ",";
    changes += R"({"id":")" + id + R"(","value":)" + shown(snap, id) + "}";
  }
  // The font family decodes to a name with blanks around it, which passes the name
  // rules; before, its literal backslash made every apply fail with InvalidFontFamily.
  auto r = apply(sb, snap, changes);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(contents(sb), before);
}

// The issue's own example: the catalog default of the screenshot command goes through a
// save, a snapshot and a second save of the shown value without gaining backslashes;
// DEL is written escaped, since a strict TOML reader refuses it raw.
TEST(TextValues, ASavedTextShowsAsGivenAndSavesAgainUnchanged) {
  Sandbox sb;
  const std::string command = R"(grim -g \"$(slurp)\" - | wl-copy)";
  auto r = apply(sb, snapshot(sb),
                 R"({"id":"actions.screenshot","value":")" + command + R"("},)"
                 R"({"id":"input.xkb_options","value":"a\u007fb\tc"},)"
                 R"({"id":"close_focused","value":["Super+\\","Super+\u007f"]})");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  const std::string wm = lmtest::readFile(sb.file("wm"));
  EXPECT_NE(wm.find(R"(screenshot = "grim -g \"$(slurp)\" - | wl-copy")"), std::string::npos) << wm;
  EXPECT_NE(wm.find(R"(close_focused = ["Super+\\", "Super+\u007f"])"), std::string::npos) << wm;
  const std::string input = lmtest::readFile(sb.file("input"));
  EXPECT_NE(input.find(R"(xkb_options = "a\u007fb\tc")"), std::string::npos) << input;
  for (const auto& text : contents(sb)) EXPECT_EQ(text.find('\x7f'), std::string::npos);

  auto snap = snapshot(sb);
  EXPECT_EQ(shown(snap, "actions.screenshot"), R"("grim -g \"$(slurp)\" - | wl-copy")");
  EXPECT_EQ(shown(snap, "input.xkb_options"), "\"a\x7f" "b\\tc\"");
  EXPECT_EQ(shown(snap, "close_focused"), "[\"Super+\\\\\",\"Super+\x7f\"]");
  const auto before = contents(sb);
  r = apply(sb, snap,
            R"({"id":"actions.screenshot","value":)" + shown(snap, "actions.screenshot") + "}," +
                R"({"id":"input.xkb_options","value":)" + shown(snap, "input.xkb_options") + "}," +
                R"({"id":"close_focused","value":)" + shown(snap, "close_focused") + "}");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(contents(sb), before);
}

// A per-layout value is read from the last of its own table and the general "layout"
// table: a change that a later general table would hide is refused with nothing
// written, and one that it does not hide shows in the next snapshot.
TEST(TextValues, APerLayoutChangeALaterGeneralTableHidesIsRefused) {
  const std::string text = "[layout.options.tile]\nmaster_count = 1\n[layout]\ncenter_single_window = true\n";
  struct Case {
    std::string changes;
    bool refused;
    std::string tile_shows;
  };
  const std::vector<Case> cases = {
      {R"({"id":"layout.options.tile.center_single_window","value":false})", true, "true"},
      {R"({"id":"layout.options.tile.center_single_window","value":true})", false, "true"},
      // The general value changed first (as the catalog orders them) no longer hides it.
      {R"({"id":"layout.center_single_window","value":false},)"
       R"({"id":"layout.options.tile.center_single_window","value":false})", false, "false"},
      {R"({"id":"layout.center_single_window","value":false},)"
       R"({"id":"layout.options.tile.center_single_window","value":true})", true, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    Sandbox sb;
    lmtest::writeFile(sb.file("layout"), text);
    auto r = apply(sb, snapshot(sb), c.changes);
    if (c.refused) {
      EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"code":"invalid_value","message":"ConflictingEdits"})" "\n");
      EXPECT_EQ(lmtest::readFile(sb.file("layout")), text);
    } else {
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    }
    EXPECT_EQ(shown(snapshot(sb), "layout.options.tile.center_single_window"), c.tile_shows);
  }
}

}  // namespace
