/*
 * Tests impact::prepare and its helper predicates through Case, which keeps the texts as loaded
 * next to a candidate copy, builds ConfigFiles from the candidate and calls prepare with a fixed
 * generation and digest. member parses the returned report and re-serializes one member, so every
 * expectation is compared as compact JSON text. SetUp clears LUMAREN_SOCKET, so a test reaches a
 * compositor only when it starts a FakeCompositor and points the variable at its socket.
 * Table-driven tests pin effects, completeness and changed fields, a seeded random test holds the
 * local and whole comparisons to one report, and the last two cover triple quotes and speed on
 * large files.
 */
#include "collections/impact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace impact {
namespace {

using schema::FileId;

// Both values are only echoed in the report; kGeneration is also expected verbatim as
// expected_generation in the compositor request.
const std::string kGeneration = "0123456789abcdef";
const std::string kDigest(64, 'c');

// The six texts as loaded and the candidate made from them by replacing some.
struct Case {
  // before is what the originals array views, and after is what the candidate documents are parsed
  // from; a file counts as changed only where the two differ.
  std::array<std::string, schema::kFileCount> before;
  std::array<std::string, schema::kFileCount> after;
  Case() {
    before[static_cast<size_t>(FileId::wm)] = "[blur]\nradius = 5\n\n[keybinds.custom]\n\"super+t\" = \"spawn:foot\"\n";
    before[static_cast<size_t>(FileId::layout)] = "[layout]\ngaps_inner = 4\n";
    before[static_cast<size_t>(FileId::input)] = "[keyboard]\nrepeat_rate = 25\n";
    before[static_cast<size_t>(FileId::outputs)] = "[[output]]\nname = \"DP-1\"\nscale = 1.5\n";
    before[static_cast<size_t>(FileId::rules)] = "[[window]]\napp_id = \"firefox\"\nopacity = 0.9\n";
    // Starting the candidate as an exact copy is what lets NothingChangedIsCompleteWithNoEffect
    // expect no changed files; each test then edits only the slots it means to change.
    after = before;
  }
  // Writes the candidate side only; a test that needs a different original assigns before[]
  // directly through the same static_cast index.
  std::string& operator[](FileId id) { return after[static_cast<size_t>(id)]; }
  // Every call rebuilds the documents from after, so one Case can be edited and reported again, as
  // the triple quote test does between its two checks.
  std::string report(Comparison comparison = Comparison::local) const {
    ConfigDocument::ConfigFiles files;
    std::array<std::string_view, schema::kFileCount> originals;
    for (size_t i = 0; i < schema::kFileCount; ++i) {
      files.items[i].document = ConfigDocument::Document(after[i]);
      // The views point into this Case's own before strings, which outlive the prepare call that
      // reads them.
      originals[i] = before[i];
    }
    return prepare(files, originals, kGeneration, kDigest, comparison);
  }
};

// The "<not json>" and "<absent>" markers make a failing EXPECT show what went wrong instead of
// failing on a null dereference; stringify quotes strings and writes null as null, which is why
// expectations carry escaped quotes.
std::string member(const std::string& doc, std::string_view name) {
  auto v = lm::json::parse(doc);
  if (!v || !v->isObject()) return "<not json>";
  const lm::json::Value* m = v->find(name);
  return m == nullptr ? "<absent>" : lm::json::stringify(*m);
}

class Impact : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  // Without this, a socket set in the test environment would let reports consult a live compositor
  // and change "display" and "effects".
  void SetUp() override { env.set("LUMAREN_SOCKET", std::nullopt); }
};

// The one test that pins the whole report byte for byte: the member order, the echoed generation
// and digest, "none" as the sole effect, and reason null when complete.
TEST_F(Impact, NothingChangedIsCompleteWithNoEffect) {
  EXPECT_EQ(Case().report(), R"({"version":1,"original_generation":"0123456789abcdef","candidate_digest":")" + kDigest +
                                 R"(","changed_files":[],"changed_fields":[],"effects":["none"],"complete":true,)"
                                 R"("display":null,"reason":null})");
}

TEST_F(Impact, EachKindOfChangeHasItsEffect) {
  // A null changed_fields leaves that member unchecked; the swapped rules and the display
  // declaration beside another table are pinned by effect only.
  struct Row {
    const char* name;
    FileId file;
    std::string text;
    const char* effects;
    const char* changed_fields;
  };
  // A changed value appears twice in changed_fields, once from each side, e.g. gaps_inner 4 to 8;
  // a respelled keybind still lists its key on both sides yet has the effect "none", and an added
  // known table such as [layout.slots] lists no field.
  const std::vector<Row> rows = {
      {"a comment", FileId::input, "# mine\n[keyboard]\nrepeat_rate = 25  # fast\n", R"(["none"])", "[]"},
      {"a catalog value", FileId::layout, "[layout]\ngaps_inner = 8\n", R"(["runtime_non_display"])",
       R"([{"file":"layout","section":"layout","declaration":1,"key":"gaps_inner"},)"
       R"({"file":"layout","section":"layout","declaration":1,"key":"gaps_inner"}])"},
      {"a catalog value respelled", FileId::layout, "[layout]\ngaps_inner=4\n", R"(["none"])", "[]"},
      {"a new custom keybind", FileId::wm,
       "[blur]\nradius = 5\n\n[keybinds.custom]\n\"super+t\" = \"spawn:foot\"\n\"super+b\" = \"spawn:firefox\"\n",
       R"(["runtime_non_display"])", R"([{"file":"wm","section":"keybinds.custom","declaration":2,"key":"super+b"}])"},
      {"a keybind respelled", FileId::wm, "[blur]\nradius = 5\n\n[keybinds.custom]\n\"super+t\"='spawn:foot'\n",
       R"(["none"])", R"([{"file":"wm","section":"keybinds.custom","declaration":2,"key":"super+t"},)"
       R"({"file":"wm","section":"keybinds.custom","declaration":2,"key":"super+t"}])"},
      {"two rules swapped", FileId::rules,
       "[[window]]\ntitle = \"Mail\"\n[[window]]\napp_id = \"firefox\"\nopacity = 0.9\n",
       R"(["runtime_non_display"])", nullptr},
      {"an unknown key in a known table", FileId::layout, "[layout]\ngaps_inner = 4\nwobble = 1\n", R"(["unknown"])",
       R"([{"file":"layout","section":"layout","declaration":1,"key":"wobble"}])"},
      {"an unknown table", FileId::input, "[keyboard]\nrepeat_rate = 25\n[wobble]\n", R"(["unknown"])", "[]"},
      {"a new repeated table", FileId::input, "[keyboard]\nrepeat_rate = 25\n[[keyboard]]\n", R"(["unknown"])", "[]"},
      {"a known table added", FileId::layout, "[layout]\ngaps_inner = 4\n[layout.slots]\n",
       R"(["runtime_non_display"])", "[]"},
      {"a triple-quoted text", FileId::input, "[keyboard]\nrepeat_rate = 26\nx = '''a'''\n", R"(["unknown"])", "[]"},
      {"a line the document does not read", FileId::input, "[keyboard]\nrepeat_rate = 25\ngarbage\n",
       R"(["unknown"])", "[]"},
      {"an unproven rule", FileId::rules, "[[window]]\nopacity = 0.9\n", R"(["unknown"])",
       R"([{"file":"rules","section":"window","declaration":1,"key":"app_id"}])"},
      {"only the spacing of display declarations", FileId::outputs, "[[output]]\nname='DP-1'\nscale=1.50\n",
       R"(["none"])", "[]"},
      {"a display declaration beside other tables", FileId::outputs,
       "[keyboard]\n[[output]]\nname='DP-1'\nscale=1.50\n", R"(["unknown"])", nullptr},
  };
  // Each row edits one file, so changed_files must name exactly that file, and with no socket
  // "display" is always null.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c;
    c[row.file] = row.text;
    const std::string report = c.report();
    EXPECT_EQ(member(report, "changed_files"), "[\"" + std::string(schema::name(row.file)) + "\"]");
    EXPECT_EQ(member(report, "effects"), row.effects) << report;
    // Completeness is derived rather than listed: a row is complete exactly when its effects lack
    // "unknown", and then the reason must be null; otherwise it is kIncompleteReason.
    const bool complete = std::string(row.effects).find("unknown") == std::string::npos;
    EXPECT_EQ(member(report, "complete"), complete ? "true" : "false");
    EXPECT_EQ(member(report, "reason"), complete ? "null" : "\"" + std::string(kIncompleteReason) + "\"");
    EXPECT_EQ(member(report, "display"), "null");
    if (row.changed_fields != nullptr) EXPECT_EQ(member(report, "changed_fields"), row.changed_fields);
  }
}

// Each row scripts the fake compositor's answer to display.candidate; a row without an answer
// makes it refuse with the error "display_busy".
TEST_F(Impact, DisplayChangesAreJudgedByTheCompositor) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;  // none: the compositor refuses
    const char* effects;
    bool display_kept;
  };
  // Any answer that is not an object holding "complete" as a boolean true and "effects" as an
  // array of texts adds "unknown"; a complete answer with an empty array adds no effect of its
  // own. The answer is kept as "display" even when malformed, and only a refusal leaves it null.
  const std::vector<Row> rows = {
      {"complete", R"({"complete":true,"effects":["mode","scale"],"display_revision":"r7","session":"s"})",
       R"(["runtime_non_display","mode","scale"])", true},
      {"nothing to do", R"({"complete":true,"effects":[]})", R"(["runtime_non_display"])", true},
      {"not complete", R"({"complete":false,"effects":["mode"]})", R"(["runtime_non_display","unknown"])", true},
      {"complete without effects", R"({"complete":true})", R"(["runtime_non_display","unknown"])", true},
      {"an effect that is no text", R"({"complete":true,"effects":["mode",1]})",
       R"(["runtime_non_display","unknown"])", true},
      {"complete as a text", R"({"complete":"true","effects":[]})", R"(["runtime_non_display","unknown"])", true},
      {"no object", R"([true])", R"(["runtime_non_display","unknown"])", true},
      {"refused", std::nullopt, R"(["runtime_non_display","unknown"])", false},
  };
  // Both a catalog value and a display value change, so runtime_non_display always comes first,
  // followed by whatever display effects the compositor returned.
  Case c;
  c[FileId::outputs] = "[[output]]\nname = \"DP-1\"\nscale = 2\n";
  c[FileId::layout] = "[layout]\ngaps_inner = 8\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lmtest::FakeScript script;
    if (row.answer) {
      script.on("display.candidate").result = row.answer;
    } else {
      script.on("display.candidate").error = "display_busy";
    }
    // A fresh fake per row at the same path; the previous one is destroyed when its iteration
    // ends, before the next one binds the socket.
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    const std::string report = c.report();
    EXPECT_EQ(member(report, "effects"), row.effects);
    EXPECT_EQ(member(report, "complete"), std::string(row.effects).find("unknown") == std::string::npos ? "true" : "false");
    EXPECT_EQ(member(report, "display"), row.display_kept ? *row.answer : "null");
    EXPECT_EQ(member(report, "changed_fields"),
              R"([{"file":"layout","section":"layout","declaration":1,"key":"gaps_inner"},)"
              R"({"file":"layout","section":"layout","declaration":1,"key":"gaps_inner"},)"
              R"({"file":"outputs","section":"output","declaration":1,"key":"scale"},)"
              R"({"file":"outputs","section":"output","declaration":1,"key":"scale"}])");
    // Waiting for idle first ensures the fake has recorded every request. Exactly one hello and
    // one display.candidate are expected per report.
    ASSERT_TRUE(fake.waitIdle());
    ASSERT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.candidate"}));
    // The params carry the generation and the candidate's wm and outputs texts; wm is unchanged
    // here, so its loaded text is sent as it stands.
    EXPECT_NE(fake.requests()[1].find(R"("params":{"expected_generation":")" + kGeneration +
                                      R"(","wm_source":"[blur]\nradius = 5\n\n[keybinds.custom]\n\"super+t\" = )"
                                      R"(\"spawn:foot\"\n","outputs_source":"[[output]]\nname = \"DP-1\"\nscale = 2\n"}})"),
              std::string::npos)
        << fake.requests()[1];
  }

  // Without a compositor the display cannot be proven; a change that needs no display
  // verdict asks nobody.
  env.set("LUMAREN_SOCKET", std::nullopt);
  // The same edits with no socket: the display part cannot be proven, so the report is incomplete
  // and "display" stays null.
  const std::string report = c.report();
  EXPECT_EQ(member(report, "effects"), R"(["runtime_non_display","unknown"])");
  EXPECT_EQ(member(report, "display"), "null");
  EXPECT_EQ(member(report, "complete"), "false");
  lmtest::FakeScript script;
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  Case settings_only;
  settings_only[FileId::layout] = "[layout]\ngaps_inner = 8\n";
  // Only a catalog value changes, so the report is complete without a display verdict, and the
  // fake records no connection at all.
  EXPECT_EQ(member(settings_only.report(), "complete"), "true");
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(Impact, AKeyAssignedMoreThanOnceIsComparedByItsLastAssignment) {
  // The compositor reads the last assignment of a key in a table: a change of that value
  // is a change of the setting however the lines moved; a change only before it is one
  // the report cannot vouch for.
  struct Row {
    const char* name;
    FileId file;
    std::string before, after;
    const char* effects;
    const char* changed_fields;
  };
  // changed_fields for a radius change: the same object once from each side, because declaration 1
  // is [blur] on both.
  const std::string radius = R"({"file":"wm","section":"blur","declaration":1,"key":"radius"})";
  const std::string twice = "[" + radius + "," + radius + "]";
  // A table of many entries is indexed rather than searched: the same answers.
  std::string many;
  // Forty lines of passes cycling through 0, 1 and 2 make the [blur] table large, so the first
  // rows exercise the indexed lookup.
  for (int i = 0; i < 40; ++i) many += "passes = " + std::to_string(i % 3) + "\n";
  const std::vector<Row> rows = {
      {"swapped among many", FileId::wm, "[blur]\n" + many + "radius = 4\n" + many + "radius = 8\n" + many,
       "[blur]\n" + many + "radius = 8\n" + many + "radius = 4\n" + many, R"(["runtime_non_display"])", twice.c_str()},
      {"only a shadowed one changed among many", FileId::wm,
       "[blur]\n" + many + "radius = 4\n" + many + "radius = 8\n" + many,
       "[blur]\n" + many + "radius = 5\n" + many + "radius = 8\n" + many, R"(["unknown"])", twice.c_str()},
      {"many moved, the same assignments of each key", FileId::wm, "[blur]\nradius = 8\n" + many,
       "[blur]\n" + many + "radius = 8\n", R"(["none"])", "[]"},
      {"the two assignments swapped", FileId::wm, "[blur]\nradius = 4\nradius = 8\n", "[blur]\nradius = 8\nradius = 4\n",
       R"(["runtime_non_display"])", twice.c_str()},
      {"one more assignment after the last", FileId::wm, "[blur]\nradius = 8\n", "[blur]\nradius = 8\nradius = 4\n",
       R"(["runtime_non_display"])", twice.c_str()},
      {"the last one removed", FileId::wm, "[blur]\nradius = 4\nradius = 8\n", "[blur]\nradius = 4\n",
       R"(["runtime_non_display"])", twice.c_str()},
      {"only the shadowed one changed", FileId::wm, "[blur]\nradius = 4\nradius = 8\n",
       "[blur]\nradius = 5\nradius = 8\n", R"(["unknown"])", twice.c_str()},
      {"a shadowed one added", FileId::wm, "[blur]\nradius = 8\n", "[blur]\nradius = 4\nradius = 8\n",
       R"(["unknown"])", twice.c_str()},
      {"a shadowed one removed", FileId::wm, "[blur]\nradius = 4\nradius = 8\n", "[blur]\nradius = 8\n",
       R"(["unknown"])", twice.c_str()},
      {"the same assignments in another order among other keys", FileId::wm,
       "[blur]\nradius = 4\npasses = 2\nradius = 8\n", "[blur]\npasses = 2\nradius = 4\nradius = 8\n", R"(["none"])",
       "[]"},
      {"two keys swapped", FileId::input, "[keyboard]\nrepeat_rate = 25\nrepeat_delay = 600\n",
       "[keyboard]\nrepeat_delay = 600\nrepeat_rate = 25\n", R"(["none"])", "[]"},
      // Without a compositor a display change cannot be proven: never "none".
      {"a display scale swapped", FileId::outputs, "[[output]]\nname = \"DP-1\"\nscale = 1\nscale = 2\n",
       "[[output]]\nname = \"DP-1\"\nscale = 2\nscale = 1\n", R"(["unknown"])",
       R"([{"file":"outputs","section":"output","declaration":1,"key":"scale"},)"
       R"({"file":"outputs","section":"output","declaration":1,"key":"scale"}])"},
  };
  // Only the row's file differs; both of its sides are replaced, while every other file keeps the
  // Case defaults on both sides.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c;
    c.before[static_cast<size_t>(row.file)] = row.before;
    c[row.file] = row.after;
    const std::string report = c.report();
    EXPECT_EQ(member(report, "effects"), row.effects) << report;
    EXPECT_EQ(member(report, "complete"), std::string(row.effects).find("unknown") == std::string::npos ? "true" : "false");
    EXPECT_EQ(member(report, "changed_fields"), row.changed_fields);
    // Every row must also give a byte-identical report when the whole texts are compared.
    EXPECT_EQ(report, c.report(Comparison::whole));
  }

  // The swapped scale is a display change: the compositor is asked, and a protected
  // apply is then held to a preview.
  lmtest::FakeScript script;
  // The answer names only "scale", so the report's effects are ["scale"] alone: a swap confined to
  // a display declaration adds no runtime_non_display.
  script.on("display.candidate").result = R"({"complete":true,"effects":["scale"],"display_revision":"r1","session":"s"})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  Case c;
  c.before[static_cast<size_t>(FileId::outputs)] = "[[output]]\nname = \"DP-1\"\nscale = 1\nscale = 2\n";
  c[FileId::outputs] = "[[output]]\nname = \"DP-1\"\nscale = 2\nscale = 1\n";
  const std::string report = c.report();
  EXPECT_EQ(member(report, "effects"), R"(["scale"])");
  EXPECT_EQ(member(report, "complete"), "true");
  // "display" must be the scripted answer text exactly as the fake returned it.
  EXPECT_EQ(member(report, "display"), *script.ops["display.candidate"][0].result);
  ASSERT_TRUE(fake.waitIdle());
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.candidate"}));
}

// An unknown key inside an output declaration makes the effect "unknown" alone. With no socket
// set, "display" is null here as well.
TEST_F(Impact, UnknownDisplayKeysAreNotDisplayChanges) {
  Case c;
  c[FileId::outputs] = "[[output]]\nname = \"DP-1\"\nscale = 1.5\nsparkle = true\n";
  const std::string report = c.report();
  EXPECT_EQ(member(report, "effects"), R"(["unknown"])");
  EXPECT_EQ(member(report, "display"), "null");
}

TEST_F(Impact, TablesAndLines) {
  // Display tables depend on the file: [output] counts for outputs but not for layout, and
  // [display.other] is not one of the listed names.
  EXPECT_TRUE(isDisplayTable(FileId::wm, "display.profile.output"));
  EXPECT_TRUE(isDisplayTable(FileId::outputs, "output"));
  EXPECT_FALSE(isDisplayTable(FileId::layout, "output"));
  EXPECT_FALSE(isDisplayTable(FileId::outputs, "display.other"));
  EXPECT_TRUE(knownScalarTable(FileId::layout, "layout"));
  EXPECT_TRUE(knownScalarTable(FileId::wm, "blur"));
  // The alias table is accepted even though its name is not written the way a catalog field is.
  EXPECT_TRUE(knownScalarTable(FileId::layout, "layout.options.reverse_dwindle"));  // an alias
  EXPECT_FALSE(knownScalarTable(FileId::input, "blur"));
  EXPECT_FALSE(knownScalarTable(FileId::input, "wobble"));

  // The parsed line count is the tables after the root plus the entries; the root table is
  // subtracted because it has no header line.
  auto understood = [](const std::string& text) {
    ConfigDocument::Document d(text);
    return understoodLines(d, d.tableCount() - 1 + d.entryCount());
  };
  // Comments, blank lines, indentation, a CR before the line feed and a '#' inside a quoted value
  // are all understood. A stray word, an unterminated string and a triple-quoted string are not.
  EXPECT_TRUE(understood("# c\n\n[a]\n  x = 1 # c\r\n[[b]]\ny='#'\n"));
  EXPECT_FALSE(understood("[a]\nx = 1\nnonsense\n"));
  EXPECT_FALSE(understood("[a]\nx = \"open\n"));
  EXPECT_FALSE(understood("[a]\nx = \"\"\"a\"\"\"\n"));
}

TEST_F(Impact, AnEditOfAFewLinesIsClassifiedAsTheWholeTextsAre) {
  // Texts of lines that matter to the classification (headers of every kind, collection
  // entries, catalog and unknown keys, trivia, lines the document cannot read), edited
  // a line or a few bytes at a time: the report must not depend on how it was found.
  const std::vector<std::string> good = {
      "[layout]", "[layout.snap-layout.a]", "[layout.snap-layout.a.zone.z]", "[layout.snap_zone.a]",
      "[keybinds.custom]", "[[window]]", "[blur]", "[keyboard]", "[output]", "[[output]]", "[display]",
      " [layout] # c", "gaps_inner = 4", "gaps_inner = 8", "gaps_inner=4", "snap_layout = \"a\"",
      "snap_layout = 'a'", "name = \"A\"", "padding = 2", "x = 0", "y = 0", "width = 0.5", "height = 1",
      "radius = 5", "\"super+t\" = \"spawn:foot\"", "\"super+b\" = 'spawn:foot'", "\"super+b\" = \"spawn:xterm\"",
      "app_id = \"firefox\"", "opacity = 0.9", "title = \"Mail\"", "repeat_rate = 25", "'gaps_inner' = 4",
      "k = \"a#b\" # c", "scale = 1.5", "", "", "# comment", "   ", "\r"};
  // Lines the document cannot read or the catalog cannot place: repeated tables of single-table
  // names, keys outside the catalog, broken strings and triple quotes, including one inside a
  // comment.
  const std::vector<std::string> odd = {
      "[window]", "[window.x]", "[[keyboard]]", "[wobble]", "[a] = 1", "[x] = [1]", "wobble = 1", "garbage",
      "x = \"open", "x = '''a'''", "= 3", "k = \"\"\"", "\"unterminated = 1", "k = \"'''\"", "# '''"};
  std::vector<std::string> pool = good;
  // Collections the signature proves and display declarations the model reads, with
  // lines that mostly keep them so.
  const std::map<FileId, std::pair<std::vector<std::string>, std::vector<std::string>>> proven = {
      {FileId::wm,
       {{"[blur]", "radius = 5", "", "[keybinds.custom]", "\"super+t\" = \"spawn:foot\"", "# mine",
         "\"super+c\" = \"spawn:xterm\""},
        {"\"super+b\" = 'spawn:foot'", "\"super+d\" = \"launch:x\"", "\"super+t\" = \"spawn:kitty\"", "# c", "",
         "radius = 6"}}},
      {FileId::rules,
       {{"[[window]]", "app_id = \"firefox\"", "opacity = 0.9", "", "[[window]]", "title = \"Mail\""},
        {"title = \"Chat\"", "opacity = 0.5", "app_id = \"x\"", "# c", ""}}},
      {FileId::layout,
       {{"[layout]", "gaps_inner = 4", "snap_layout = \"a\"", "", "[layout.snap-layout.a]", "name = \"A\"",
         "padding = 2", "[layout.snap-layout.a.zone.z]", "name = \"Z\"", "x = 0", "y = 0", "width = 0.5",
         "height = 1"},
        {"padding = 3", "width = 0.25", "name = \"B\"", "gaps_inner = 8", "# c", ""}}},
      {FileId::outputs,
       {{"[[output]]", "name = \"DP-1\"", "scale = 1.5", "", "[[output]]", "name = \"DP-2\"", "scale = 1"},
        {"scale = 1.50", "scale=1.5", "scale = 2", "name = 'DP-1'", "# c", "", "mode = \"1920x1080@60\""}}},
  };
  // Single bytes inserted into lines; each can open or close a string, a comment or a header, or
  // split a line in two.
  const std::string bytes = "=#\"'[] \r\nab1";
  const std::vector<FileId> files = {FileId::layout, FileId::wm, FileId::rules, FileId::input, FileId::outputs};
  // A fixed seed makes every round reproducible; the trace prints the texts of a failing round.
  std::mt19937 random(19);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 6000; ++round) {
    // Half the texts are read whole by the document; the others hold lines it cannot read.
    pool = good;
    // Only odd rounds add the unreadable lines to the pool, so even rounds compare texts the
    // document reads in full.
    if (round % 2 == 1) pool.insert(pool.end(), odd.begin(), odd.end());
    // One file changed, or two: what an earlier file proved decides how much a later
    // one must.
    Case c;
    std::string shown;
    const size_t first = pick(files.size());
    const size_t changed = 1 + pick(2);
    for (size_t k = 0; k < changed; ++k) {
      // For the second file, the offset is 1 to 4 steps around the five files, which is never a
      // multiple of five, so it always picks a different file than the first.
      const FileId file = files[(first + k * (1 + pick(files.size() - 1))) % files.size()];
      std::vector<std::string> lines;
      // A third of the texts hold proven collections, edited by lines of their kind.
      const auto collection = round % 3 == 2 ? proven.find(file) : proven.end();
      const std::vector<std::string>& edits_from = collection != proven.end() ? collection->second.second : pool;
      if (collection != proven.end()) {
        lines = collection->second.first;
      } else {
        // Between 0 and 29 lines; an empty text still gets edits, since an insertion at position 0
        // is always allowed.
        const size_t count = pick(30);
        for (size_t i = 0; i < count; ++i) lines.push_back(pool[pick(pool.size())]);
      }
      auto join = [&] {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        // Every fifth round drops the final line feed, so edits at the end of a text without one
        // are covered too.
        if (!text.empty() && round % 5 == 0) text.pop_back();
        return text;
      };
      const std::string before = join();
      const size_t edits = 1 + pick(2);
      for (size_t e = 0; e < edits; ++e) {
        // at may equal the line count; only insertion uses that position, and the other edit kinds
        // skip it.
        const size_t at = pick(lines.size() + 1);
        // The five edit kinds: insert a line, remove a line, replace a line, insert one byte, or
        // remove one byte.
        switch (pick(5)) {
          case 0:
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), edits_from[pick(edits_from.size())]);
            break;
          case 1:
            if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          case 2:
            if (at < lines.size()) lines[at] = edits_from[pick(edits_from.size())];
            break;
          case 3:
            if (at < lines.size()) lines[at].insert(pick(lines[at].size() + 1), 1, bytes[pick(bytes.size())]);
            break;
          default:
            if (at < lines.size() && !lines[at].empty()) lines[at].erase(pick(lines[at].size()), 1);
            break;
        }
      }
      c.before[static_cast<size_t>(file)] = before;
      c[file] = join();
      shown += std::string(schema::name(file)) + " before:\n" + before + "\nafter:\n" + c[file] + "\n";
    }
    SCOPED_TRACE(testing::Message() << "round " << round << "\n" << shown);
    // ASSERT stops at the first mismatch so the trace shows a single failing pair of texts.
    ASSERT_EQ(c.report(Comparison::local), c.report(Comparison::whole));
  }
}

TEST_F(Impact, ATripleQuoteAnywhereMakesTheChangeUnproven) {
  // At every place around the blocks the search looks at, in a comment of a changed file.
  for (size_t at = 0; at < 40; ++at) {
    for (char quote : {'"', '\''}) {
      for (size_t count : {2, 3}) {
        // The comment's quotes start after 0 to 39 'x' characters, shifting the quote run to every
        // offset the search might look at.
        const std::string comment = "#" + std::string(at, 'x') + std::string(count, quote) + "\n";
        // The value changes from 25 to 26 in both variants, so two quotes leave a plain settings
        // change while three make it unknown.
        const char* want = count == 3 ? R"(["unknown"])" : R"(["runtime_non_display"])";
        Case c;
        c.before[static_cast<size_t>(FileId::input)] = comment + "[input]\nrepeat_rate = 25\n";
        c[FileId::input] = comment + "[input]\nrepeat_rate = 26\n";
        EXPECT_EQ(member(c.report(), "effects"), want) << at << " " << quote << count;
        // Last in a text without a final line feed.
        const std::string last = comment.substr(0, comment.size() - 1);
        c.before[static_cast<size_t>(FileId::input)] = "[input]\nrepeat_rate = 25\n" + last;
        c[FileId::input] = "[input]\nrepeat_rate = 26\n" + last;
        EXPECT_EQ(member(c.report(), "effects"), want) << at << " " << quote << count << " at the end";
      }
    }
  }
}

TEST_F(Impact, TheEntryDiffOfTwoLargeFilesIsLinear) {
  // Two files near the size limit with tens of thousands of entries, differing in one.
  std::string big;
  // Tables are appended until the text reaches a million bytes, three lines each: a header, alpha
  // and beta.
  for (int i = 0; big.size() < 1000000; ++i) {
    big += "[table_" + std::to_string(i) + "]\nalpha = " + std::to_string(i) + "\nbeta = \"text " +
           std::to_string(i) + "\"\n";
  }
  Case c;
  c.before[static_cast<size_t>(FileId::input)] = big;
  c[FileId::input] = big;
  // The line feed in the search string makes the match unique, since "alpha = 200001" would
  // otherwise match as well; 14 is the length of the text being replaced.
  const size_t at = c[FileId::input].find("alpha = 20000\n");
  ASSERT_NE(at, std::string::npos);
  c[FileId::input].replace(at, 14, "alpha = 20001\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string report = c.report();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Declaration 20001 because the root table is 0 and table_0 is 1. These tables are not catalog
  // tables of input, so the effect is "unknown".
  EXPECT_EQ(member(report, "changed_fields"),
            R"([{"file":"input","section":"table_20000","declaration":20001,"key":"alpha"},)"
            R"({"file":"input","section":"table_20000","declaration":20001,"key":"alpha"}])");
  EXPECT_EQ(member(report, "effects"), R"(["unknown"])");
  // A quadratic comparison of these ~60,000 entries takes minutes.
  EXPECT_LT(ms.count(), 5000) << ms.count() << " ms";
  std::printf("impact of two %zu-byte files: %lld ms\n", big.size(), static_cast<long long>(ms.count()));
}

}  // namespace
}  // namespace impact
