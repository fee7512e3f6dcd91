/*
 * Runs custom keybind requests against small wm texts and compares results byte for byte:
 * `applied` feeds a change list to applyCustomKeybindChanges and returns the resulting text, or
 * "error: " and the error's name as the refusal cases expect, while `listing` renders
 * writeCustomKeybinds. The cases cover in-place edits, moves to a table's end, how comment lines
 * travel with their binding, every refusal, the listing's decoding and ids, and round trips. They
 * also cover the chord grammar's reading, the built-in check and the published command limit. Each
 * case builds its own document, so no state passes between cases.
 */
#include "collections/keybinds.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "collections/chords.h"
#include "collections/collection_schema.h"
#include "store/schema.h"
#include "support/texts.h"

namespace {

using ConfigDocument::Document;
using lmtest::json;

// A fresh document per call, and no NamedRemovals is passed, so only the text or the refusal is
// observed.
std::string applied(std::string text, std::string_view changes) {
  Document doc(std::move(text));
  auto status = operations::applyCustomKeybindChanges(doc, json(changes));
  return lmtest::textOrError(status, doc.source());
}

// writeCustomKeybinds only reads the document, so a temporary built from the text is enough; the
// result is the JSON array as written.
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

// Traced on kWm: a duplicate delete of custom:3 counts once because only the last change per entry
// is kept. Moving custom:3 onto Super+B passes when custom:4 is deleted in the same request, since
// only the resulting chords are bound. "super+a" to "Super+A" differs byte for byte, so the line
// moves and is rewritten quoted; its reading clashes with nothing. In the alike file, only the add
// Super+Z is compared by reading, so the existing pair does not block it.
TEST(CustomKeybinds, Edits) {
  // `want` is the whole expected file text, or "error: " and a name.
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
      {"a chord of 128 bytes and a command of 256", "",
       R"([{"op":"add","chord":")" + std::string(128, 'a') + R"(","command":")" + std::string(256, 'c') + "\"}]",
       "[keybinds.custom]\n\"" + std::string(128, 'a') + "\" = \"" + std::string(256, 'c') + "\"\n"},
      {"a command of 256 bytes holding escapes the compositor decodes back", "",
       R"([{"op":"add","chord":"a","command":")" + std::string(254, 'c') + R"(\"\n"}])",
       "[keybinds.custom]\n\"a\" = \"" + std::string(254, 'c') + "\\\"\\n\"\n"},
      {"a built-in bound elsewhere frees its default chord", "[keybinds]\nspawn_terminal = \"Super+T\"\n",
       R"([{"op":"add","chord":"Super+Return","command":"foot"}])",
       "[keybinds]\nspawn_terminal = \"Super+T\"\n\n[keybinds.custom]\n\"Super+Return\" = \"foot\"\n"},
      {"modifier aliases are other chords", "", R"([{"op":"add","chord":"Mod4+Return","command":"foot"}])",
       "[keybinds.custom]\n\"Mod4+Return\" = \"foot\"\n"},
      {"an update keeping its chord in a file whose bindings read alike", "[keybinds.custom]\nsuper+a = \"1\"\nSuper+A = \"2\"\n",
       R"([{"id":"custom:0","chord":"super+a","command":"3"},{"op":"add","chord":"Super+Z","command":"4"}])",
       "[keybinds.custom]\nsuper+a = \"3\"\nSuper+A = \"2\"\n\"Super+Z\" = \"4\"\n"},
      {"a chord given a new spelling of itself", "[keybinds.custom]\nsuper+a = \"1\"\n",
       R"([{"id":"custom:0","chord":"Super+A","command":"1"}])", "[keybinds.custom]\n\"Super+A\" = \"1\"\n"},
  };
  // `what` labels a failing case, since the texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(applied(c.text, c.changes), c.want) << c.what;
}

// The comment lines right above a binding are its own; a comment parted from it by a
// blank line, and those introducing the next table, stay where they are.
TEST(CustomKeybinds, ABindingsOwnCommentsGoWhereItGoes) {
  // Entry 1 owns "# the browser binding follows", the comment right above it. "# blur settings"
  // stands at the table's end, below the last entry, so it leads the next table and no binding
  // takes it.
  const std::string wm =
      "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# the browser binding follows\n"
      "\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n# blur settings\n[blur]\nradius = 5\n";
  // "# about the table" is parted from the first binding by a blank line, so no entry owns it.
  // Entry 0 owns "# files" and "#  (nautilus)", entry 1 owns "# browser", and entry 2 owns "#
  // terminal". The trailing "# mine" sits on entry 2's own line, so it goes whenever that line
  // goes.
  const std::string commented =
      "[keybinds.custom]\n# about the table\n\n# files\n#  (nautilus)\nSuper+E = \"files\"\n"
      "# browser\nSuper+B = \"firefox\"\n# terminal\nSuper+T = \"foot\" # mine\n";
  // Traced case: moving custom:1 and custom:2 appends from the highest entry down, so Ctrl+Alt+X
  // with "# terminal" comes first, then Ctrl+Alt+W with "# browser". The add follows them with no
  // comment, and "# mine" is dropped with the old Super+T line.
  struct Case {
    const char* what;
    std::string text;
    std::string changes;
    std::string want;
  } cases[] = {
      {"a deleted last binding takes its comment, the next table keeps its own", wm,
       R"([{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n# blur settings\n[blur]\nradius = 5\n"},
      {"a deleted binding takes only its own comment lines", commented, R"([{"op":"delete","id":"custom:0"}])",
       "[keybinds.custom]\n# about the table\n\n# browser\nSuper+B = \"firefox\"\n"
       "# terminal\nSuper+T = \"foot\" # mine\n"},
      {"a binding given a new chord carries its comments to the table's end", commented,
       R"([{"id":"custom:0","chord":"Super+F","command":"files"},{"op":"delete","id":"custom:2"}])",
       "[keybinds.custom]\n# about the table\n\n# browser\nSuper+B = \"firefox\"\n"
       "# files\n#  (nautilus)\n\"Super+F\" = \"files\"\n"},
      {"moved bindings keep their own comments apart, an add after them has none", commented,
       R"([{"id":"custom:1","chord":"Ctrl+Alt+W","command":"firefox"},{"id":"custom:2","chord":"Ctrl+Alt+X","command":"foot"},)"
       R"({"op":"add","chord":"Ctrl+Alt+Y","command":"y"}])",
       "[keybinds.custom]\n# about the table\n\n# files\n#  (nautilus)\nSuper+E = \"files\"\n"
       "# terminal\n\"Ctrl+Alt+X\" = \"foot\"\n# browser\n\"Ctrl+Alt+W\" = \"firefox\"\n\"Ctrl+Alt+Y\" = \"y\"\n"},
      {"a new command keeps the binding's place and comments", commented,
       R"([{"id":"custom:2","chord":"Super+T","command":"kitty"}])",
       "[keybinds.custom]\n# about the table\n\n# files\n#  (nautilus)\nSuper+E = \"files\"\n"
       "# browser\nSuper+B = \"firefox\"\n# terminal\nSuper+T = \"kitty\" # mine\n"},
      {"a moved binding in the middle of a table followed by another", wm,
       R"([{"id":"custom:1","chord":"Super+Ctrl+Alt+c","command":"spawn:c"},{"op":"delete","id":"custom:0"}])",
       "[keybinds.custom]\n# the browser binding follows\n\"Super+Ctrl+Alt+c\" = \"spawn:c\"\n"
       "# blur settings\n[blur]\nradius = 5\n"},
  };
  // In the last case, the moved line and its comment land above "# blur settings", because
  // appended lines go where addToTable would put them, before the comments ending the table.
  for (const auto& c : cases) EXPECT_EQ(applied(c.text, c.changes), c.want) << c.what;
}

// Traced: custom:0 is "gap", outside the custom table, so it is unknown. An empty chord fails
// before its empty command is looked at. A missing command is reported only after the chord passes
// its length check. The 254 bytes plus the five-byte escape give 259, over 256. A rename with a
// valid id fails on its op, which is judged after the id. The last file's two keys both decode to
// "a", so binding the untouched entries fails before any chord of the request is compared.
TEST(CustomKeybinds, Refusals) {
  // `error` is the name the output shows after "error: ".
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
      {kWm, R"([{"op":"add","chord":"a","command":")" + std::string(257, 'c') + "\"}]",
       "InvalidCustomKeybindCommand"},
      // 255 bytes, but a control byte is written as an escape the compositor reads as five.
      {kWm, R"([{"op":"add","chord":"a","command":")" + std::string(254, 'c') + R"(\u0001"}])",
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
      // A file whose own bindings are one chord byte for byte refuses every keybind request.
      {"[keybinds.custom]\na = \"1\"\n'a' = \"2\"\n", R"([{"op":"add","chord":"b","command":"y"}])",
       "DuplicateCustomKeybind"},
  };
  // The changes text labels a failure, since these cases have no description.
  for (const auto& c : cases) {
    EXPECT_EQ(applied(c.text, c.changes), std::string("error: ") + c.error) << c.changes;
  }
  // Nothing is written when a later change is refused.
  Document doc(kWm);
  // The delete alone would pass, but the add clashes with a built-in chord; every check runs
  // before the first edit, so the document must stay as given.
  auto status = operations::applyCustomKeybindChanges(
      doc, json(R"([{"op":"delete","id":"custom:3"},{"op":"add","chord":"Super+Return","command":"x"}])"));
  // A Status holding no value is an error.
  EXPECT_FALSE(status.has_value());
  // The text after the refusal must be exactly kWm, delete included.
  EXPECT_EQ(doc.source(), kWm);
}

// Ids count entries across the whole document, not within the table, so kWm's two bindings are
// custom:3 and custom:4.
TEST(CustomKeybinds, ListingShowsTheDecodedChordsAndCommands) {
  EXPECT_EQ(listing(kWm),
            R"([{"id":"custom:3","chord":"Super+E","command":"files"},)"
            R"({"id":"custom:4","chord":"Super+B","command":"firefox"}])");
  // The listing selects tables by name only, so the entry of the repeated "[[keybinds.custom]]"
  // table is listed as custom:2, although customKeybindTable skips repeated tables. The
  // single-quoted key and value are literal, so their backslashes stay.
  EXPECT_EQ(listing("[keybinds.custom]\n\"Super+\\\"\" = \"sh -c \\\"x\\\"\"\n'Super+\\' = 'lit\\eral'\n"
                    "[[keybinds.custom]]\nk = v\n"),
            R"([{"id":"custom:0","chord":"Super+\"","command":"sh -c \"x\""},)"
            R"({"id":"custom:1","chord":"Super+\\","command":"lit\\eral"},{"id":"custom:2","chord":"k","command":"v"}])");
  // With no custom table, the listing is an empty array, not an absent one.
  EXPECT_EQ(listing("[keybinds]\na = \"b\"\n"), "[]");
  // Every escape the compositor decodes, not only those JSON shares.
  EXPECT_EQ(listing("[keybinds.custom]\nk = \"smile \\U0001F600 \\u00e9\"\n"),
            R"([{"id":"custom:0","chord":"k","command":"smile )" "\xf0\x9f\x98\x80 \xc3\xa9" R"("}])");
}

// A binding sent back as listed changes nothing, and one that holds a quotation mark
// survives a round trip with one level of escapes.
TEST(CustomKeybinds, AListedBindingSentBackChangesNothing) {
  // A double-quoted key with an escaped quotation mark, a trailing comment and a single-quoted
  // value: every way a line could be rewritten.
  const std::string text = "[keybinds.custom]\n\"Super+\\\"\" = \"sh -c \\\"x\\\"\"  # quoted\nCtrl+Alt+K = 'kitty'\n";
  // Each listed item becomes an update carrying its own id, its chord as decoded and its command
  // as decoded.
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
  // Every chord equals the entry's own and every command equals its decoded value, so no line is
  // given a new value or removed. rewriteTable then copies the table through unchanged, comment
  // and quoting included.
  EXPECT_EQ(applied(text, changes), text);
}

TEST(CustomKeybinds, BuiltinChordsAreGatheredOnce) {
  // The list has blanks around its items and mixes quote kinds; addChords trims and unquotes each
  // piece. The empty screenshot value gives an empty chord, not its default.
  Document wm("[keybinds]\nspawn_terminal = [ \"Super+T\" , 'Super+Y' ]\nscreenshot = \"\"\n");
  // A stored value replaces the field's default, so chords only the default would give are absent.
  auto chords = operations::builtinChords(wm);
  EXPECT_TRUE(chords.count("Super+T"));
  EXPECT_TRUE(chords.count("Super+Y"));
  EXPECT_FALSE(chords.count("Super+Return"));
  EXPECT_FALSE(chords.count("Print"));
  EXPECT_TRUE(chords.count("Super+Space"));  // a default of a key the file leaves alone
  EXPECT_TRUE(operations::chordConfiguredInBuiltins(wm, "Super+Y"));
}

}  // namespace

namespace {

// The chord grammar reads each group as one chord; a chord added beside any other
// member of its group, or given to an entry, is a second binding of it.
TEST(CustomKeybinds, ChordsTheGrammarReadsAsOneClash) {
  // "Super+Super+Return" reads the same as "Super+Return" because modifiers are sorted and
  // deduplicated. The tab and trailing blank in "super+\treturn " are trimmed. Enter and Return
  // resolve to one key code.
  const std::vector<std::vector<std::string>> alike = {
      {"Super+Return", "super+return", "Return+Super", "SUPER + RETURN", "Super+Super+Return", "super+\treturn "},
      {"Super+F1", "super+f01", "F1+SUPER", "super + F01"},
      {"Ctrl+Alt+a", "alt+ctrl+a", "ALT + CTRL + a"},
      {"Super+WheelUp", "wheelup+super"},
      {"Super+Enter", "super+return"},  // two names the grammar gives one key
  };
  for (const auto& group : alike) {
    for (const auto& a : group) {
      for (const auto& b : group) {
        if (a == b) continue;
        // Entries here are spawn_terminal (0), the chord `a` (1) and "other" (2), so custom:2
        // names "other".
        const std::string wm = "[keybinds]\nspawn_terminal = \"Super+T\"\n[keybinds.custom]\n" +
                               lm::json::stringify(lm::json::stringValue(a)) + " = \"x\"\nother = \"y\"\n";
        EXPECT_EQ(applied(wm, R"([{"op":"add","chord":)" + lm::json::stringify(lm::json::stringValue(b)) +
                                  R"(,"command":"z"}])"),
                  "error: DuplicateCustomKeybind")
            << a << " / " << b;
        // Giving entry 2 the chord `b` is a changed chord, so it is compared by reading against
        // `a` as an add is.
        EXPECT_EQ(applied(wm, R"([{"id":"custom:2","chord":)" + lm::json::stringify(lm::json::stringValue(b)) +
                                  R"(,"command":"z"}])"),
                  "error: DuplicateCustomKeybind")
            << a << " / " << b;
        // The clash comes from equal readings, not from byte equality.
        EXPECT_EQ(operations::chordReading(a), operations::chordReading(b)) << a << " / " << b;
      }
    }
  }
  // Against the built-ins too, a default included.
  EXPECT_EQ(applied("", R"([{"op":"add","chord":"return + super","command":"z"}])"), "error: DuplicateCustomKeybind");
  // "alt+f04" resolves to the function key F4, which a listed built-in chord already holds.
  EXPECT_EQ(applied("[keybinds]\nclose_focused = [\"Super+Q\", \"Alt+F4\"]\n",
                    R"([{"op":"add","chord":"alt+f04","command":"z"}])"),
            "error: DuplicateCustomKeybind");
}

TEST(CustomKeybinds, ChordsTheGrammarReadsApartDoNotClash) {
  // Aliases stay apart, and a single printable key keeps its case. A wheel direction gets a key
  // code apart from the Up key. F1 and F11 are different function codes. "bogus" is no chord, so
  // both texts are compared as written and case matters.
  const std::pair<std::string, std::string> apart[] = {
      {"Super+A", "Mod4+A"},   {"Super+A", "Logo+A"}, {"Super+A", "Win+A"}, {"Super+A", "Meta+A"},
      {"Ctrl+A", "Control+A"}, {"Super+a", "Super+A"}, {"Super+A", "Super+Shift+A"},
      {"Ctrl+WheelUp", "Ctrl+Up"}, {"Super+F1", "Super+F11"}, {"super+bogus", "SUPER+BOGUS"},
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(operations::chordReading(a), operations::chordReading(b)) << a << " / " << b;
    const std::string wm = "[keybinds.custom]\n" + lm::json::stringify(lm::json::stringValue(a)) + " = \"x\"\n";
    // Only the absence of a duplicate refusal is checked; the add may succeed or fail otherwise.
    EXPECT_NE(applied(wm, R"([{"op":"add","chord":)" + lm::json::stringify(lm::json::stringValue(b)) +
                              R"(,"command":"z"}])"),
              "error: DuplicateCustomKeybind")
        << a << " / " << b;
  }
}

TEST(CustomKeybinds, ABuiltinMovedOntoACustomChordClashes) {
  // The file already holds "super+q" beside the built-in Super+Q, a clash by reading it had before
  // any change.
  const Document wm("[keybinds]\nclose_focused = \"Super+Q\"\n[keybinds.custom]\n\"Super+A\" = \"x\"\n"
                    "\"super+q\" = \"y\"\n");
  const schema::Field* spawn = schema::find("spawn_terminal");
  const schema::Field* close = schema::find("close_focused");
  ASSERT_NE(spawn, nullptr);
  ASSERT_NE(close, nullptr);
  struct Case {
    const schema::Field* field;
    const char* raw;
    bool clash;
  } cases[] = {
      {spawn, "[\"Super+A\"]", true},
      {spawn, "[\"Super+T\", \"A + SUPER\"]", true},
      {spawn, "[\"Super+T\"]", false},
      {spawn, "[]", false},
      // The clash with "super+q" is the file's own: keeping the chord is no new clash.
      {close, "[\"Super+Q\", \"Alt+F4\"]", false},
      {close, "[\"SUPER+Q\"]", false},
      {close, "[\"Super+A\"]", true},
  };
  for (const auto& c : cases) {
    // A new check per case; the custom readings are gathered on its first call to check and reused
    // after.
    operations::BuiltinKeybindCheck check(wm);
    auto status = check.check(*c.field, c.raw);
    EXPECT_EQ(!status.has_value() && status.error() == lm::Error::DuplicateCustomKeybind, c.clash)
        << c.field->id << " " << c.raw;
  }
  // Fields that are no built-in keybind are not looked at.
  operations::BuiltinKeybindCheck check(wm);
  // blur.radius is not a built-in keybind, so check returns success without reading any chord.
  EXPECT_TRUE(check.check(*schema::find("blur.radius"), "\"Super+A\"").has_value());
}

TEST(CustomKeybinds, ThePublishedCommandLimitIsTheEnforcedOne) {
  std::string out;
  lm::json::Writer w(out);
  // The collection schema publishes the command limit a client sees.
  operations::writeCollectionSchema(w);
  auto schema = lm::json::parse(out);
  ASSERT_TRUE(schema.has_value());
  const auto* command = schema->find("custom_bindings")->find("command");
  // The published max_bytes must equal kMaxCommandBytes, the limit validateCustomKeybind enforces.
  EXPECT_EQ(command->find("max_bytes")->integer, static_cast<int64_t>(operations::kMaxCommandBytes));
  // And it must equal the loader's buffer, which validateCustomKeybind decodes a command into, so
  // an accepted command is never refused when run.
  EXPECT_EQ(operations::kMaxCommandBytes, wm::config::loader::kBasicCapacity);
}

}  // namespace
