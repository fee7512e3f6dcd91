#include "collections/keybinds.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/texts.h"

namespace {

using ConfigDocument::Document;
using lmtest::json;

std::string applied(std::string text, std::string_view changes) {
  Document doc(std::move(text));
  auto status = operations::applyCustomKeybindChanges(doc, json(changes));
  return lmtest::textOrError(status, doc.source());
}

std::string listing(std::string text) {
  std::string out;
  lm::json::Writer w(out);
  operations::writeCustomKeybinds(w, Document(std::move(text)));
  return out;
}

// Entries 0 to 2 stand before the table: the first binding is custom:3.
const std::string kWm =
    "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n"
    "\"Super+E\" = \"files\"  # mine\nSuper+B = 'firefox'\n[misc]\nz = 0\n";

TEST(CustomKeybinds, Edits) {
  struct Case {
    const char* what;
    std::string text;
    std::string changes;
    std::string want;
  } cases[] = {
      {"an update with its own chord keeps the line, spelling and comment", kWm,
       R"([{"id":"custom:3","chord":"Super+E","command":"nautilus"}])",
       "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n"
       "\"Super+E\" = \"nautilus\"  # mine\nSuper+B = 'firefox'\n[misc]\nz = 0\n"},
      {"a new chord moves the binding to the end of its table", kWm,
       R"([{"op":"update","id":"custom:3","chord":"Super+F","command":"files"}])",
       "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n"
       "Super+B = 'firefox'\n\"Super+F\" = \"files\"\n[misc]\nz = 0\n"},
      {"deletes, the highest entry first, once each", kWm,
       R"([{"op":"delete","id":"custom:3"},{"op":"delete","id":"custom:4"},{"op":"delete","id":"custom:3"}])",
       "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n[misc]\nz = 0\n"},
      {"adds go to the end of the table, in order", kWm,
       R"([{"op":"add","chord":"Ctrl+Alt+1","command":"one"},{"op":"add","chord":"Ctrl+Alt+2","command":"two"}])",
       "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n"
       "\"Super+E\" = \"files\"  # mine\nSuper+B = 'firefox'\n\"Ctrl+Alt+1\" = \"one\"\n\"Ctrl+Alt+2\" = \"two\"\n"
       "[misc]\nz = 0\n"},
      {"without the table, the first add appends it and the second lands there", "gap = 1",
       R"([{"op":"add","chord":"Ctrl+Alt+1","command":"one"},{"op":"add","chord":"Ctrl+Alt+2","command":"two"}])",
       "gap = 1\n\n[keybinds.custom]\n\"Ctrl+Alt+1\" = \"one\"\n\"Ctrl+Alt+2\" = \"two\"\n"},
      {"a chord another entry frees in the same request", kWm,
       R"([{"id":"custom:3","chord":"Super+B","command":"files"},{"op":"delete","id":"custom:4"}])",
       "gap = 1\n[blur]\nradius = 5\nenabled = true\n[keybinds.custom]\n\"Super+B\" = \"files\"\n"
       "[misc]\nz = 0\n"},
      {"quotation marks and backslashes are written escaped once", "",
       R"([{"op":"add","chord":"Super+\"","command":"sh -c \"echo \\\""}])",
       "[keybinds.custom]\n\"Super+\\\"\" = \"sh -c \\\"echo \\\\\\\"\"\n"},
      {"a chord of 128 bytes and a command of 1024", "",
       R"([{"op":"add","chord":")" + std::string(128, 'a') + R"(","command":")" + std::string(1024, 'c') + "\"}]",
       "[keybinds.custom]\n\"" + std::string(128, 'a') + "\" = \"" + std::string(1024, 'c') + "\"\n"},
      {"a built-in bound elsewhere frees its default chord", "[keybinds]\nspawn_terminal = \"Super+T\"\n",
       R"([{"op":"add","chord":"Super+Return","command":"foot"}])",
       "[keybinds]\nspawn_terminal = \"Super+T\"\n\n[keybinds.custom]\n\"Super+Return\" = \"foot\"\n"},
      {"chords are compared byte for byte", "", R"([{"op":"add","chord":"super+return","command":"foot"}])",
       "[keybinds.custom]\n\"super+return\" = \"foot\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(c.text, c.changes), c.want) << c.what;
}

TEST(CustomKeybinds, Refusals) {
  struct Case {
    std::string text;
    std::string changes;
    const char* error;
  } cases[] = {
      {kWm, R"([1])", "InvalidCustomKeybindChange"},
      {kWm, R"([{"op":"add","command":"x"}])", "InvalidCustomKeybindChord"},
      {kWm, R"([{"op":"add","chord":"","command":""}])", "InvalidCustomKeybindChord"},
      {kWm, R"([{"op":"add","chord":")" + std::string(129, 'a') + R"(","command":"x"}])",
       "InvalidCustomKeybindChord"},
      {kWm, R"([{"op":"add","chord":"a"}])", "InvalidCustomKeybindCommand"},
      {kWm, R"([{"op":"add","chord":"a","command":")" + std::string(1025, 'c') + "\"}]",
       "InvalidCustomKeybindCommand"},
      {kWm, R"([{"op":"delete"}])", "InvalidCustomKeybindId"},
      {kWm, R"([{"op":"delete","id":"custom:"}])", "InvalidCustomKeybindId"},
      {kWm, R"([{"op":"delete","id":"custom:x3"}])", "InvalidCustomKeybindId"},
      {kWm, R"([{"op":"delete","id":"custom:0"}])", "UnknownCustomKeybind"},
      {kWm, R"([{"op":"delete","id":"custom:99"}])", "UnknownCustomKeybind"},
      {kWm, R"([{"op":"rename","id":"custom:3"}])", "InvalidCustomKeybindChange"},
      {kWm, R"([{"op":"add","chord":"Super+Return","command":"foot"}])", "DuplicateCustomKeybind"},
      {kWm, R"([{"op":"add","chord":"Super+B","command":"x"}])", "DuplicateCustomKeybind"},
      {kWm, R"([{"op":"add","chord":"k","command":"x"},{"op":"add","chord":"k","command":"y"}])",
       "DuplicateCustomKeybind"},
      {kWm, R"([{"id":"custom:3","chord":"Super+B","command":"x"}])", "DuplicateCustomKeybind"},
      {"[keybinds]\nscreenshot = [\"Print\", 'Super+P']\n",
       R"([{"op":"add","chord":"Super+P","command":"x"}])", "DuplicateCustomKeybind"},
      // The stored chord is compared as the compositor reads it: escapes decoded.
      {"[keybinds.custom]\n\"Super+\\\"\" = \"x\"\n", R"([{"op":"add","chord":"Super+\"","command":"y"}])",
       "DuplicateCustomKeybind"},
      // A file whose own bindings clash refuses every keybind request.
      {"[keybinds.custom]\na = \"1\"\n'a' = \"2\"\n", R"([{"op":"add","chord":"b","command":"y"}])",
       "DuplicateCustomKeybind"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applied(c.text, c.changes), std::string("error: ") + c.error) << c.changes;
  }
  // Nothing is written when a later change is refused.
  Document doc(kWm);
  auto status = operations::applyCustomKeybindChanges(
      doc, json(R"([{"op":"delete","id":"custom:3"},{"op":"add","chord":"Super+Return","command":"x"}])"));
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(doc.source(), kWm);
}

TEST(CustomKeybinds, ListingShowsTheDecodedChordsAndCommands) {
  EXPECT_EQ(listing(kWm),
            R"([{"id":"custom:3","chord":"Super+E","command":"files"},)"
            R"({"id":"custom:4","chord":"Super+B","command":"firefox"}])");
  EXPECT_EQ(listing("[keybinds.custom]\n\"Super+\\\"\" = \"sh -c \\\"x\\\"\"\n'Super+\\' = 'lit\\eral'\n"
                    "[[keybinds.custom]]\nk = v\n"),
            R"([{"id":"custom:0","chord":"Super+\"","command":"sh -c \"x\""},)"
            R"({"id":"custom:1","chord":"Super+\\","command":"lit\\eral"},{"id":"custom:2","chord":"k","command":"v"}])");
  EXPECT_EQ(listing("[keybinds]\na = \"b\"\n"), "[]");
  // Every escape the compositor decodes, not only those JSON shares.
  EXPECT_EQ(listing("[keybinds.custom]\nk = \"smile \\U0001F600 \\u00e9\"\n"),
            R"([{"id":"custom:0","chord":"k","command":"smile )" "\xf0\x9f\x98\x80 \xc3\xa9" R"("}])");
}

// A binding sent back as listed changes nothing, and one that holds a quotation mark
// survives a round trip with one level of escapes.
TEST(CustomKeybinds, AListedBindingSentBackChangesNothing) {
  const std::string text = "[keybinds.custom]\n\"Super+\\\"\" = \"sh -c \\\"x\\\"\"  # quoted\nCtrl+Alt+K = 'kitty'\n";
  auto list = lm::json::parse(listing(text));
  ASSERT_TRUE(list.has_value());
  std::string changes = "[";
  for (const auto& item : list->items) {
    if (changes.size() > 1) changes += ",";
    changes += R"({"id":)" + lm::json::stringify(*item.find("id")) + R"(,"chord":)" +
               lm::json::stringify(*item.find("chord")) + R"(,"command":)" +
               lm::json::stringify(*item.find("command")) + "}";
  }
  changes += "]";
  EXPECT_EQ(applied(text, changes), text);
}

TEST(CustomKeybinds, BuiltinChordsAreGatheredOnce) {
  Document wm("[keybinds]\nspawn_terminal = [ \"Super+T\" , 'Super+Y' ]\nscreenshot = \"\"\n");
  auto chords = operations::builtinChords(wm);
  EXPECT_TRUE(chords.count("Super+T"));
  EXPECT_TRUE(chords.count("Super+Y"));
  EXPECT_FALSE(chords.count("Super+Return"));
  EXPECT_FALSE(chords.count("Print"));
  EXPECT_TRUE(chords.count("Super+Space"));  // a default of a key the file leaves alone
  EXPECT_TRUE(operations::chordConfiguredInBuiltins(wm, "Super+Y"));
}

}  // namespace
