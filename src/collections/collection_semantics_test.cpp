/*
 * Tests the collection signatures and comparisons for the rules, wm and layout files through two
 * entry points. signature renders a file's collections as a canonical JSON list of sections with
 * their properties. compare reports whether two documents' collections differ. Each test feeds
 * small TOML texts and checks one of three things: the exact JSON, whether a rewrite changes the
 * verdict, or that an uncertain form is refused with UnprovenSemantics instead of getting a
 * signature. Limits are probed in pairs, one step past and one step inside.
 */
#include "collections/collection_semantics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace collection_semantics {
namespace {

using ConfigDocument::Document;
using schema::FileId;

// Folds the result into one string so that tests compare errors and signatures the same way. A
// failure becomes its error name in angle brackets, such as "<UnprovenSemantics>", which the
// refusal checks below match against.
std::string sig(FileId file, const std::string& text) {
  auto s = signature(file, Document(text));
  if (!s) return std::string("<") + std::string(lm::errorName(s.error())) + ">";
  return *s;
}

// Two [[window]] rules, the second with a literal-string title. It serves as the before text of
// several rows below.
const std::string kRules = "[[window]]\napp_id = \"firefox\"\nopacity = 0.9\n\n[[window]]\ntitle = 'Mail'\nfloating = true\n";
// One active layout name, one snap layout and one zone whose keys are written x, y, width, height.
// Its first 9 characters are "[layout]\n" and its last 23 are "width = 0.5\nheight = 1\n", which
// two rows below cut at.
const std::string kLayout =
    "[layout]\nsnap_layout = \"work\"\n\n[layout.snap-layout.work]\nname = \"Work\"\npadding = 4\n\n"
    "[layout.snap-layout.work.zone.left]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n";

TEST(CollectionSemantics, SignaturesAreCanonical) {
  // Rules keep both the order of rules and the order of keys inside a rule, and 'Mail' written as
  // a literal string comes out as a plain JSON string.
  EXPECT_EQ(sig(FileId::rules, kRules),
            R"([{"section":"window","properties":[{"key":"app_id","value":"firefox"},{"key":"opacity","value":0.9}]},)"
            R"({"section":"window","properties":[{"key":"title","value":"Mail"},{"key":"floating","value":true}]}])");
  // Zone keys come out sorted (height, width, x, y) although they are written x, y, width, height,
  // so their written order never matters.
  EXPECT_EQ(sig(FileId::layout, kLayout),
            R"([{"section":"layout","properties":[{"key":"snap_layout","value":"work"}]},)"
            R"({"section":"layout.snap-layout.work","properties":[{"key":"name","value":"Work"},{"key":"padding","value":4}]},)"
            R"({"section":"layout.snap-layout.work.zone.left","properties":[{"key":"height","value":1},)"
            R"({"key":"width","value":0.5},{"key":"x","value":0},{"key":"y","value":0}]}])");
  // Only [keybinds.custom] of the wm file counts: [blur] and the trailing comment disappear from
  // the signature.
  EXPECT_EQ(sig(FileId::wm, "[blur]\nradius = 5\n\n[keybinds.custom]\n\"super+Return\" = \"spawn:foot\"  # term\n"),
            R"([{"section":"keybinds.custom","properties":[{"key":"super+Return","value":"spawn:foot"}]}])");
  // Files without collections, whatever they hold.
  for (FileId file : {FileId::input, FileId::outputs, FileId::appearance}) {
    // Even a header like "[ ]" or a quoted key, which the rules and keybinds checks refuse
    // elsewhere, is not looked at in these files: their signature stays the empty list.
    EXPECT_EQ(sig(file, "[[window]]\n\"app_id\" = 1\n[ ]\n[keybinds.custom]\n"), "[]");
  }
  // An empty file gives the empty list, not an error, and so does a wm file without
  // [keybinds.custom].
  EXPECT_EQ(sig(FileId::rules, ""), "[]");
  EXPECT_EQ(sig(FileId::wm, "[blur]\nradius = 5\n"), "[]");
}

// Each row pairs a before and an after text of one file with the expected verdict. compare's
// result nests two layers: the outer one carries an error, the inner one is empty when the
// difference cannot be proven, and the bool says whether the collections differ.
TEST(CollectionSemantics, WhatChangesTheSignatureAndWhatDoesNot) {
  struct Row {
    const char* name;
    FileId file;
    std::string before, after;
    bool differs;
  };
  // In "a zone widened", the final 23 characters of kLayout ("width = 0.5\nheight = 1\n") are
  // replaced so that only width moves to 0.6. In "a backslash means itself…", 'a\\b' keeps both
  // backslashes while "a\\b" decodes to one, so the texts differ. The last row slips gaps = 4 into
  // [layout] by keeping kLayout after its 9-character header.
  const std::vector<Row> rows = {
      {"two rules swapped", FileId::rules, kRules,
       "[[window]]\ntitle = 'Mail'\nfloating = true\n\n[[window]]\napp_id = \"firefox\"\nopacity = 0.9\n", true},
      {"keys of a rule swapped", FileId::rules, kRules,
       "[[window]]\nopacity = 0.9\napp_id = \"firefox\"\n\n[[window]]\ntitle = 'Mail'\nfloating = true\n", true},
      {"keys of a zone swapped", FileId::layout, kLayout,
       "[layout]\nsnap_layout = \"work\"\n\n[layout.snap-layout.work]\npadding = 4\nname = \"Work\"\n\n"
       "[layout.snap-layout.work.zone.left]\nheight = 1\nwidth = 0.5\ny = 0\nx = 0\n",
       false},
      {"layout spelled with an underscore", FileId::layout, kLayout,
       "[layout]\nsnap_layout = 'work'\n\n[layout.snap_layout.work]\nname = \"Work\"\npadding = 4\n\n"
       "[layout.snap_layout.work.zone.left]\nx = 0.0\ny = 0\nwidth = 0.50\nheight = 1\n",
       false},
      {"comments, blanks and spacing", FileId::rules, kRules,
       "# mine\n[[window]]   # first\n  app_id=\"firefox\"\nopacity   =   0.9\n[[window]]\ntitle = \"Mail\"\nfloating = true\n",
       false},
      {"a zone widened", FileId::layout, kLayout, kLayout.substr(0, kLayout.size() - 23) + "width = 0.6\nheight = 1\n",
       true},
      {"a floating layout spelled otherwise", FileId::rules, "[[window]]\napp_id = 'a'\nlayout = 'float'\n",
       "[[window]]\napp_id = 'a'\nlayout = \"stacking\"\n", false},
      {"the same text in either quote style", FileId::rules, "[[window]]\ntitle = 'C:\\dir'\n",
       "[[window]]\ntitle = \"C:\\\\dir\"\n", false},
      {"a backslash means itself only between apostrophes", FileId::rules, "[[window]]\ntitle = 'a\\\\b'\n",
       "[[window]]\ntitle = \"a\\\\b\"\n", true},
      {"a tag decoded", FileId::rules, "[[window]]\ntag = \"a\\u0062\"\n", "[[window]]\ntag = 'ab'\n", false},
      {"a keybind's command decoded", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"spawn:say \\\"hi\\\"\"\n",
       "[keybinds.custom]\n\"super+a\" = 'spawn:say \"hi\"'\n", false},
      {"other tables of the layout file", FileId::layout, kLayout, "[layout]\ngaps = 4\n" + kLayout.substr(9), false},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message, since the loop alone would not say which row failed.
    SCOPED_TRACE(row.name);
    auto answer = compare(row.file, Document(row.before), Document(row.after));
    ASSERT_TRUE(answer.has_value());
    // A row must be free of errors and proven before its verdict is compared; on failure, both
    // signatures are printed to show where they part.
    ASSERT_TRUE(answer->has_value()) << sig(row.file, row.before) << "\n" << sig(row.file, row.after);
    EXPECT_EQ(**answer, row.differs) << sig(row.file, row.before) << "\n" << sig(row.file, row.after);
  }
}

// Every row here must make signature refuse rather than guess a meaning. The checks after the
// table repeat the limit cases one step inside and expect a proven result.
TEST(CollectionSemantics, UnprovenWhereTheMeaningIsNotCertain) {
  // Distinct valid chords: five modifier sets over 36 keys.
  auto bindings = [](int count) {
    const char* mods[] = {"super", "super+shift", "super+ctrl", "super+alt", "super+shift+ctrl"};
    const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text = "[keybinds.custom]\n";
    for (int i = 0; i < count; ++i) {
      // Chord i uses modifier set i / 36 and key i % 36, so up to 180 distinct chords can be
      // built. With 161 chords the last is i = 160: set 4 ("super+shift+ctrl") with key 16, 'q'.
      text += "\"" + std::string(mods[i / 36]) + "+" + keys[static_cast<size_t>(i % 36)] + "\" = \"spawn:x\"\n";
    }
    return text;
  };
  std::string shifts;
  // Twenty-one "shift+" make 126 bytes. Followed by "shift+a", the chord is 133 bytes, past 128;
  // followed by just "a", it is 127 bytes and proven below.
  for (int i = 0; i < 21; ++i) shifts += "shift+";
  std::string many_layouts = "[layout]\n";
  for (int i = 0; i < 9; ++i) many_layouts += "[layout.snap-layout.l" + std::to_string(i) + "]\nname = \"n\"\n";
  std::string many_zones = "[layout.snap-layout.w]\nname = \"w\"\n";
  for (int i = 0; i < 17; ++i) {
    many_zones += "[layout.snap-layout.w.zone.z" + std::to_string(i) + "]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n";
  }
  struct Row {
    const char* name;
    FileId file;
    std::string text;
  };
  const std::vector<Row> rows = {
      // Rules.
      {"a plain [window]", FileId::rules, "[window]\napp_id = \"a\"\n"},
      {"a quoted rule key", FileId::rules, "[[window]]\n\"app_id\" = \"a\"\n"},
      {"an unknown rule key", FileId::rules, "[[window]]\napp_id = \"a\"\nwobble = true\n"},
      {"a rule value the rules refuse", FileId::rules, "[[window]]\napp_id = \"a\"\nopacity = 2\n"},
      {"a repeated rule key", FileId::rules, "[[window]]\napp_id = \"a\"\napp_id = \"b\"\n"},
      {"no matcher", FileId::rules, "[[window]]\nfloating = true\n"},
      {"an empty matcher only", FileId::rules, "[[window]]\napp_id = \"\"\n"},
      {"a table inside the rules' namespace", FileId::rules, "[window.extra]\na = 1\n"},
      {"an unquoted rule text", FileId::rules, "[[window]]\napp_id = firefox\n"},
      {"a control byte in a text", FileId::rules, "[[window]]\napp_id = \"a\tb\"\n"},
      {"a bad escape", FileId::rules, "[[window]]\napp_id = \"a\\xb\"\n"},
      {"an apostrophe inside apostrophes", FileId::rules, "[[window]]\napp_id = 'a'b'\n"},
      // Keybinds.
      {"a header written otherwise", FileId::wm, "[ keybinds.custom ]\n\"super+a\" = \"spawn:x\"\n"},
      {"a repeated keybind table", FileId::wm, "[[keybinds.custom]]\n\"super+a\" = \"spawn:x\"\n"},
      {"two entries of one chord", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"spawn:x\"\n\"super+a\" = \"spawn:y\"\n"},
      {"a chord the compositor refuses", FileId::wm, "[keybinds.custom]\n\"super+a+b\" = \"spawn:x\"\n"},
      {"a chord over 128 bytes", FileId::wm, "[keybinds.custom]\n\"" + shifts + "shift+a\" = \"spawn:x\"\n"},
      {"a command without a colon", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"spawn\"\n"},
      {"an empty argument", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"spawn:  \"\n"},
      {"another command kind", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"exec:x\"\n"},
      {"an unknown layout", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"set_layout:spiral\"\n"},
      {"an unknown builtin", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin:fly\"\n"},
      {"a snap builtin without its argument", FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin:snap_zone:\"\n"},
      {"a wheel releasing the pointer", FileId::wm,
       "[keybinds.custom]\n\"super+wheelup\" = \"builtin:untrap_pointer\"\n"},
      // However the command spells the action, the command check reads it as that one.
      {"a wheel releasing the pointer, blank after the colon", FileId::wm,
       "[keybinds.custom]\n\"super+wheelup\" = \"builtin: untrap_pointer\"\n"},
      {"a wheel releasing the pointer, trailing blank", FileId::wm,
       "[keybinds.custom]\n\"WheelDown+Super\" = \"builtin:untrap_pointer \"\n"},
      {"a wheel releasing the pointer, with a parameter", FileId::wm,
       "[keybinds.custom]\n\"super+wheelleft\" = \"builtin:untrap_pointer:x\"\n"},
      {"a wheel releasing the pointer, escaped", FileId::wm,
       "[keybinds.custom]\n\"super+wheelright\" = \"builtin:\\untrap_pointer\"\n"},
      // A key escape the editor never writes: how the compositor reads it is not certain.
      {"a chord key escaped otherwise", FileId::wm, "[keybinds.custom]\n\"super+\\u005C\" = \"spawn:x\"\n"},
      {"one chord in two quote styles", FileId::wm,
       "[keybinds.custom]\n\"super+\\\\\" = \"spawn:x\"\n'super+\\' = \"spawn:y\"\n"},
      {"a text JSON reads and TOML does not", FileId::rules, "[[window]]\napp_id = \"a\\/b\"\n"},
      {"a tag TOML does not decode", FileId::rules, "[[window]]\ntag = \"\\e\"\n"},
      {"a command over 256 bytes", FileId::wm,
       "[keybinds.custom]\n\"super+a\" = \"spawn:" + std::string(251, 'x') + "\"\n"},
      {"161 keybinds", FileId::wm, bindings(161)},
      {"a table inside the keybinds' namespace", FileId::wm, "[keybinds.custom.more]\n\"super+a\" = \"spawn:x\"\n"},
      // Snap layouts and zones.
      {"a layout spelled both ways", FileId::layout,
       "[layout.snap-layout.work]\nname = \"a\"\n[layout.snap_layout.work]\npadding = 1\n"},
      {"an unknown layout key", FileId::layout, "[layout.snap-layout.work]\ncolour = 1\n"},
      {"a name with #", FileId::layout, "[layout.snap-layout.work]\nname = \"a#b\"\n"},
      {"a name of 65 bytes", FileId::layout, "[layout.snap-layout.work]\nname = \"" + std::string(65, 'n') + "\"\n"},
      {"padding over 512", FileId::layout, "[layout.snap-layout.work]\npadding = 513\n"},
      {"a zone outside the screen", FileId::layout,
       "[layout.snap-layout.w.zone.z]\nx = 0.6\ny = 0\nwidth = 0.5\nheight = 1\n"},
      {"a zone without its height", FileId::layout, "[layout.snap-layout.w.zone.z]\nx = 0\ny = 0\nwidth = 1\n"},
      {"a legacy zone with a name", FileId::layout,
       "[layout.snap-zone.a]\nname = \"a\"\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"},
      {"a zone number that is no number", FileId::layout,
       "[layout.snap-layout.w.zone.z]\nx = zero\ny = 0\nwidth = 1\nheight = 1\n"},
      {"nine layouts", FileId::layout, many_layouts},
      {"seventeen zones", FileId::layout, many_zones},
      {"snap_layout naming no layout", FileId::layout, "[layout]\nsnap_layout = \"none\"\n"},
      {"snap_layout twice", FileId::layout, "[layout]\nsnap_layout = \"\"\n[layout]\nsnap_layout = \"\"\n"},
      {"a table inside the snap namespace", FileId::layout, "[layout.snap-zone.e]\nx = 0\n"},
      {"a quoted zone key", FileId::layout, "[layout.snap-layout.w.zone.z]\n\"x\" = 0\ny = 0\nwidth = 1\nheight = 1\n"},
  };
  for (const Row& row : rows) {
    // The message gives the row name and what signature actually returned.
    EXPECT_EQ(sig(row.file, row.text), "<UnprovenSemantics>") << row.name << ": " << sig(row.file, row.text);
  }
  // The same forms, one step inside the limits, are proven.
  EXPECT_NE(sig(FileId::wm, bindings(160)), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"" + shifts + "a\" = \"spawn:x\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::layout, many_layouts.substr(0, many_layouts.rfind("[layout.snap"))), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::layout, many_zones.substr(0, many_zones.rfind("[layout.snap"))), "<UnprovenSemantics>");
  // An empty snap_layout names no layout yet is proven, unlike "none", which names a missing one.
  EXPECT_NE(sig(FileId::layout, "[layout]\nsnap_layout = \"\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::rules, "[[window]]\ntag = \"\"\n"), "<UnprovenSemantics>");
  // untrap_pointer is refused only on wheel chords, in every spelling; on an ordinary key it is
  // proven, even with a blank, a parameter or a trailing space.
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin:untrap_pointer\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin: untrap_pointer:x \"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin:snap_zone:left\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"builtin: screenshot\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"set_layout:float\"\n"), "<UnprovenSemantics>");
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"set_layout:tile\"\n"), "<UnprovenSemantics>");
  // "spawn:" plus 250 characters is 256 bytes, the largest command accepted; 251 made it 257 and
  // was refused.
  EXPECT_NE(sig(FileId::wm, "[keybinds.custom]\n\"super+a\" = \"spawn:" + std::string(250, 'x') + "\"\n"),
            "<UnprovenSemantics>");
  // Name length 64 and padding 512 sit at their limits, one below the refused 65 and 513.
  EXPECT_NE(sig(FileId::layout, "[layout.snap-layout.work]\nname = \"" + std::string(64, 'n') + "\"\npadding = 512\n"),
            "<UnprovenSemantics>");
}

// A chord on the backslash or quotation mark key, as the editor writes it (escaped in a
// double-quoted key), is judged by the key it decodes to.
TEST(CollectionSemantics, EscapedChordKeysAreJudgedDecoded) {
  // Both double-quoted keys decode to a single backslash or quotation mark, which the JSON shows
  // escaped. A literal-string key with the same decoded text then compares equal.
  EXPECT_EQ(sig(FileId::wm, "[keybinds.custom]\n\"super+\\\\\" = \"spawn:a\"\n\"super+\\\"\" = \"spawn:b\"\n"),
            R"([{"section":"keybinds.custom","properties":[{"key":"super+\\","value":"spawn:a"},)"
            R"({"key":"super+\"","value":"spawn:b"}]}])");
  auto same = compare(FileId::wm, Document("[keybinds.custom]\n\"super+\\\\\" = \"spawn:a\"\n"),
                      Document("[keybinds.custom]\n'super+\\' = \"spawn:a\"\n"));
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_FALSE(**same);
}

TEST(CollectionSemantics, TagsAreReadAsTomlStrings) {
  // The \U escape decodes to the four UTF-8 bytes written raw in the expected JSON. A document
  // that holds those bytes directly compares equal.
  EXPECT_EQ(sig(FileId::rules, "[[window]]\ntag = \"\\U0001F600\"\n"),
            R"([{"section":"window","properties":[{"key":"tag","value":")" "\xf0\x9f\x98\x80" R"("}]}])");
  auto same = compare(FileId::rules, Document("[[window]]\ntag = \"\\U0001F600\"\n"),
                      Document("[[window]]\ntag = \"\xf0\x9f\x98\x80\"\n"));
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_FALSE(**same);
}

}  // namespace
}  // namespace collection_semantics
