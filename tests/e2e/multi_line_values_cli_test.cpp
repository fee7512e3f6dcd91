// Values written over several lines (multi-line strings, basic and literal) whose lines
// look like comments, edited through apply by every editor that deletes, moves or adds
// keys: no line of such a value is taken as some entry's comment or passed over to
// place a key, so what is written reads back with a real TOML reader as the old data
// with exactly the change.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/toml_reader.h"

namespace {

using lmtest::Sandbox;
using lmtest::requestFor;

// Applies the members to a sandbox whose file holds `before`: the file then holds
// `after`, which a TOML reader (where one is at hand) reads.
void expectWritten(const char* file, const std::string& before, const std::string& members,
                   const std::string& after) {
  // The helper seeds the sandbox's `file` with `before`, runs apply with the members, and returns
  // the run's status and output together with the file's text afterwards, so one call covers both
  // the command and what it left on disk.
  const auto applied = lmtest::appliedTo(file, before, members);
  // ASSERT rather than EXPECT ends the helper on a failed run, so the written text is never
  // compared after an error; the output is cut to 300 characters to keep the failure message
  // short.
  ASSERT_EQ(applied.run.status, 0) << applied.run.out.substr(0, 300);
  EXPECT_EQ(applied.written, after);
  // Unlike expectWrittenAndRead, only parsing is checked here and no JSON is compared: the exact
  // text in `after` already pins the data down.
  auto reading = lmtest::readToml(applied.written);
  // With no TOML reader at hand the text comparison is the whole check, and the test still passes
  // on it alone.
  if (reading.available) {
    EXPECT_TRUE(reading.ok) << reading.error << "\n" << applied.written;
  }
}

// A basic multi-line string whose two inner lines start with '#' and whose closing delimiter
// shares the second line. TOML trims the newline right after the opening delimiter, so a reader
// sees the value "# first step\n# second step", which is the value read_notes below spells out.
constexpr const char* kNotes = "notes = \"\"\"\n# first step\n# second step\"\"\"\n";

// The file written is the one expected, and a TOML reader (where there is one) reads
// from it the data expected.
void expectWrittenAndRead(const std::string& written, const std::string& after, const std::string& json) {
  // The text is compared first and with EXPECT, so a mismatch still lets the parse and data checks
  // report as well.
  EXPECT_EQ(written, after);
  auto reading = lmtest::readToml(written);
  // Without a reader only the exact text is checked; `json` goes unused in that case.
  if (!reading.available) return;
  EXPECT_TRUE(reading.ok) << reading.error << "\n" << written;
  // The expected JSON lists object keys alphabetically, not in file order. In one case "radius" is
  // written before "passes", yet "passes" comes first in the JSON.
  EXPECT_EQ(reading.json, json) << written;
}

// Each case seeds one file, runs validate and then apply with the same request, and checks the
// exact text written and what a TOML reader reads from it. No line of a value is cut off, taken as
// a comment or skipped over.
TEST(MultiLineValuesCli, NoEditCutsAValueOrEntersIt) {
  // Copied into a std::string so `+` can join it to the string literals in the case initialisers
  // below.
  const std::string notes = kNotes;
  // A JSON fragment spliced into the expected readings. The `\n` inside the raw string is JSON's
  // newline escape, not a C++ escape.
  const std::string read_notes = R"("notes":"# first step\n# second step")";
  // `file` names the config file the sandbox resolves through sb.file, and `members` is a bare
  // JSON fragment that requestFor turns into a full request. Custom binding ids count from 0 in
  // file order (custom:0 is the first binding), and window rule ids count from 1 (rule:1 is the
  // first [[window]]).
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;
    std::string json;  // what a TOML reader reads from it
  } cases[] = {
      {"a rule value unset under the value", "rules", "[[window]]\napp_id = \"a\"\n" + notes + "floating = true\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"floating":null}}])",
       "[[window]]\napp_id = \"a\"\n" + notes, R"({"window":[{"app_id":"a",)" + read_notes + "}]}"},
      {"a rule value added after it", "rules", "[[window]]\napp_id = \"a\"\n" + notes,
       R"("window_rule_changes":[{"id":"rule:1","values":{"opacity":0.5}}])",
       "[[window]]\napp_id = \"a\"\n" + notes + "opacity = 0.5\n",
       R"({"window":[{"app_id":"a",)" + read_notes + R"(,"opacity":0.5}]})"},
      {"a binding deleted under a value that looks like its comment", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n",
       R"({"keybinds":{"custom":{"Super+Ctrl+Alt+a":"# spawn:a"}}})"},
      {"a binding over several lines deleted whole", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n",
       R"({"keybinds":{"custom":{"Super+Ctrl+Alt+b":"spawn:b"}}})"},
      {"a binding whose chord changes takes its own comment, not the value's last line", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n# b\n\"Super+Ctrl+Alt+b\" = \"spawn:b\"\n"
       "\"Super+Ctrl+Alt+c\" = \"spawn:c\"\n",
       R"("custom_keybind_changes":[{"id":"custom:1","chord":"Super+Ctrl+Alt+x","command":"spawn:b"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n\"Super+Ctrl+Alt+c\" = \"spawn:c\"\n"
       "# b\n\"Super+Ctrl+Alt+x\" = \"spawn:b\"\n",
       R"({"keybinds":{"custom":{"Super+Ctrl+Alt+a":"# spawn:a","Super+Ctrl+Alt+c":"spawn:c",)"
       R"("Super+Ctrl+Alt+x":"spawn:b"}}})"},
      {"a binding added after it", "wm", "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n",
       R"("custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"\"\"\n# spawn:a\"\"\"\n\"Super+Ctrl+Alt+x\" = \"spawn:x\"\n",
       R"({"keybinds":{"custom":{"Super+Ctrl+Alt+a":"# spawn:a","Super+Ctrl+Alt+x":"spawn:x"}}})"},
      {"a field added after a value ending the table", "wm", "[blur]\nenabled = true\n" + notes,
       R"("changes":[{"id":"blur.radius","value":4}])", "[blur]\nenabled = true\n" + notes + "radius = 4\n",
       R"({"blur":{"enabled":true,)" + read_notes + R"(,"radius":4}})"},
      {"fields added in one batch, another table below", "wm",
       "[blur]\nenabled = true\n" + notes + "\n[decoration]\nrounding = 2\n",
       R"("changes":[{"id":"blur.radius","value":4},{"id":"blur.passes","value":2}])",
       "[blur]\nenabled = true\n" + notes + "radius = 4\npasses = 2\n\n[decoration]\nrounding = 2\n",
       R"({"blur":{"enabled":true,)" + read_notes + R"(,"passes":2,"radius":4},"decoration":{"rounding":2}})"},
      {"the default snap layout removed under such a value", "layout",
       "[layout]\nnotes = \"\"\"\n# old\n# default\"\"\"\nsnap_layout = \"a\"\n\n[layout.snap-layout.a]\nname = \"A\"\n"
       "padding = 0\n",
       R"("snap_layouts":[])", "[layout]\nnotes = \"\"\"\n# old\n# default\"\"\"\n",
       R"({"layout":{"notes":"# old\n# default"}})"},
      {"the default snap layout added after it, a layout after a table ending in one", "layout",
       "[layout]\nnotes = \"\"\"\n# a\"\"\"\n\n[layout.snap-layout.h]\nname = \"h\"\npadding = 0\n"
       "notes = \"\"\"\n# last\n# words\"\"\"\n",
       R"("snap_layouts":[{"id":"h","zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1}]}],)"
       R"("default_snap_layout":"h")",
       "[layout]\nnotes = \"\"\"\n# a\"\"\"\nsnap_layout = \"h\"\n\n[layout.snap-layout.h]\nname = \"h\"\npadding = 0\n"
       "notes = \"\"\"\n# last\n# words\"\"\"\n\n[layout.snap-layout.h.zone.l]\nname = \"l\"\nx = 0\ny = 0\n"
       "width = 0.5\nheight = 1\n",
       R"({"layout":{"notes":"# a","snap-layout":{"h":{"name":"h","notes":"# last\n# words","padding":0,)"
       R"("zone":{"l":{"height":1,"name":"l","width":0.5,"x":0,"y":0}}}},"snap_layout":"h"}})"},
      {"a snap zone's missing value added after a literal one", "layout",
       "[layout]\nsnap_layout = \"h\"\n\n[layout.snap-layout.h]\nname = \"h\"\npadding = 0\n\n"
       "[layout.snap-layout.h.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nnotes = '''\n# tall\n# zone'''\n",
       R"("snap_layouts":[{"id":"h","zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1}]}],)"
       R"("default_snap_layout":"h")",
       "[layout]\nsnap_layout = \"h\"\n\n[layout.snap-layout.h]\nname = \"h\"\npadding = 0\n\n"
       "[layout.snap-layout.h.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nnotes = '''\n# tall\n# zone'''\nheight = 1\n",
       R"({"layout":{"snap-layout":{"h":{"name":"h","padding":0,"zone":{"l":{"height":1,"notes":"# tall\n# zone",)"
       R"("width":0.5,"x":0,"y":0}}}},"snap_layout":"h"}})"},
      {"a legacy zone's missing value added after a literal one", "layout",
       "[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nnotes = '''\n# tall\n# zone'''\n",
       R"("snap_zone_changes":[{"id":"a","x":0,"y":0,"width":0.5,"height":1}])",
       "[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nnotes = '''\n# tall\n# zone'''\nheight = 1\n",
       R"({"layout":{"snap-zone":{"a":{"height":1,"notes":"# tall\n# zone","width":0.5,"x":0,"y":0}}}})"},
      {"a monitor's keys added after it", "outputs", "[[output]]\nname = \"DP-1\"\n" + notes,
       R"("monitor_changes":[{"id":"output:1","name":"DP-1","x":1920,"y":0,"transform":"normal","scale":2}])",
       "[[output]]\nname = \"DP-1\"\n" + notes + "position = [1920, 0]\ntransform = \"normal\"\nscale = 2\n",
       R"({"output":[{"name":"DP-1",)" + read_notes + R"(,"position":[1920,0],"scale":2,"transform":"normal"}]})"},
      {"stacking gathered: the last value wins whole", "layout",
       "[layout.options.float]\nnotes = \"\"\"\n# a\"\"\"\n\n[layout.options.stacking]\nnotes = \"\"\"\n# b\"\"\"\n",
       R"("normalize_stacking":true)", "[layout.options.stacking]\nnotes = \"\"\"\n# b\"\"\"\n",
       R"({"layout":{"options":{"stacking":{"notes":"# b"}}}})"},
      {"stacking gathered: a value over CRLF lines, a setting under it", "layout",
       "[layout.options.float]\r\nnotes = \"\"\"\r\n# a\"\"\"\r\nplacement = \"center\"\r\n",
       R"("normalize_stacking":true)",
       "[layout.options.stacking]\nnotes = \"\"\"\r\n# a\"\"\"\r\nplacement = \"center\"\n",
       R"({"layout":{"options":{"stacking":{"notes":"# a","placement":"center"}}}})"},
      {"stacking gathered: a literal value, its comment and the next table's setting", "layout",
       "[layout.options.stacking]\nnotes = '''\n# b\n\n# c''' # said\n\n# where\n[layout.options.float]\n"
       "placement = \"center\"\n",
       R"("normalize_stacking":true)",
       "# where\n[layout.options.stacking]\nnotes = '''\n# b\n\n# c''' # said\nplacement = \"center\"\n",
       R"({"layout":{"options":{"stacking":{"notes":"# b\n\n# c","placement":"center"}}}})"},
  };
  // Every case runs in isolation and a failure in one does not stop the others, since each ASSERT
  // only ends the current iteration's body, not the test.
  for (const Case& c : cases) {
    // Failures inside the iteration are labelled with the case's `what`, so a failing entry in the
    // table can be found.
    SCOPED_TRACE(c.what);
    // A fresh sandbox per case keeps files written by one case from leaking into the next.
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.before);
    // The request depends on the sandbox as well as the members, so it is built after the sandbox
    // exists and reused unchanged by both commands.
    const std::string request = requestFor(sb, c.members);
    // The candidate is judged as the commit judges it, and then written.
    auto checked = sb.config({"validate", "--request", "-"}, request);
    // Validation must accept the request; otherwise apply is never run for this case.
    ASSERT_EQ(checked.status, 0) << checked.out.substr(0, 300);
    // The same request goes to apply on standard input (`-`). The file is read back only after
    // apply has returned successfully.
    auto r = sb.config({"apply", "--request", "-"}, request);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    const std::string written = lmtest::readFile(sb.file(c.file));
    // Both the exact bytes and the reader's JSON must match. In the CRLF case, for example, the
    // `\r` inside the value survives while the lines the editor writes end in bare `\n`.
    expectWrittenAndRead(written, c.after, c.json);
  }
}

// Where a value's lines read as headers or entries to the line grammar, the edits the
// line grammar would place there cut the value or write into it; such a request is
// refused with nothing written, and an edit that leaves the value whole still goes.
TEST(MultiLineValuesCli, AnEditThatWouldCutAValueTheLineGrammarReadsAsTablesIsRefused) {
  // Here the line "[misc]" inside `notes` reads as a header to the line grammar. That grammar then
  // sees width and height under [misc], while a TOML reader sees all four keys in zone a. Writing
  // the zone's values would therefore place them inside or above the value, so that case is
  // refused.
  const std::string zone = "[layout.snap-zone.a]\nx = 0\ny = 0\nnotes = \"\"\"\n[misc]\n# it\"\"\"\nwidth = 0.5\nheight = 1\n";
  // The same value is placed last, so no zone key follows it. Adding zone b after it is accepted
  // and appended after a blank line, as the final case expects.
  const std::string last = "[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\nnotes = \"\"\"\n[misc]\n# it\"\"\"\n";
  // An empty `after` marks a refused request. Every other case must succeed and write exactly
  // `after`.
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;  // empty: refused
  } cases[] = {
      {"a binding the line grammar reads inside another's command, deleted", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''\n# spawn\nzq = 2'''\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:1"}])", ""},
      {"the command of a binding that runs into such a header, replaced", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''head\n[misc]\n# it'''\n",
       R"("custom_keybind_changes":[{"id":"custom:0","chord":"Super+Ctrl+Alt+a","command":"spawn:b"}])", ""},
      {"a window rule whose value runs into such a header, updated", "rules",
       "[[window]]\napp_id = \"a\"\nnotes = '''\n[misc]\n# it'''\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"floating":true}}])", ""},
      {"a binding added to the custom table the line grammar reads inside a value", "wm",
       "[blur]\nenabled = true\nnotes = \"\"\"\n[keybinds.custom]\n# a\"\"\"\n",
       R"("custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}])", ""},
      {"a snap layout removed up to a header inside its value", "layout",
       "[layout]\nsnap_layout = \"h\"\n\n[layout.snap-layout.h]\nname = \"h\"\npadding = 0\nnotes = '''\n[misc]\n# tall'''\n",
       R"("snap_layouts":[])", ""},
      {"a zone's values written above the value that hides them", "layout", zone,
       R"("snap_zone_changes":[{"id":"a","x":0.5,"y":0,"width":0.5,"height":0.5}])", ""},
      {"another zone added after one ending in such a value", "layout", last,
       R"("snap_zone_changes":[{"id":"b","x":0.5,"y":0,"width":0.5,"height":0.5}])",
       last + "\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 0.5\n"},
  };
  // Unlike the first test, only apply is run here, and its result decides which branch of checks
  // follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.before);
    const std::string request = requestFor(sb, c.members);
    auto r = sb.config({"apply", "--request", "-"}, request);
    const std::string written = lmtest::readFile(sb.file(c.file));
    // Refusal means status 1, this exact one-line JSON error followed by a newline, and the file
    // left byte for byte as it was.
    if (c.after.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"code":"invalid_value","message":"ConflictingEdits"})" "\n");
      EXPECT_EQ(written, c.before);
      // Skips the success checks, which would fail on a refused run.
      continue;
    }
    // Accepted cases must succeed and produce the exact text; where a reader exists it must also
    // parse the result. No JSON is compared here.
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(written, c.after);
    auto reading = lmtest::readToml(written);
    if (reading.available) {
      EXPECT_TRUE(reading.ok) << reading.error << "\n" << written;
    }
  }
}

// A value's closing line that reads like a comment is no comment ending its table: a
// table added, moved or left after it is parted from it as the file parts its tables,
// with no blank line of its own.
TEST(MultiLineValuesCli, AStringsClosingLineIsNoCommentToTheLayout) {
  // The tables here are glued with no blank line between them, and [b] ends in a value whose
  // closing line starts with '#'. Anything appended after it is expected with no blank line
  // either, matching how this file separates its tables.
  const std::string glued = "[misc]\nx = 1\n[b]\nn = \"\"\"\n# c\"\"\"\n";
  // Two [[window]] entries with no blank line between them, the first ending in a literal string
  // that closes on a '#' line. The move and delete cases must carry that closing line along with
  // its own rule.
  const std::string rules = "[[window]]\napp_id = \"a\"\nn = '''\n# c'''\n[[window]]\napp_id = \"b\"\n";
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;
  } cases[] = {
      {"a window rule added", "rules", glued, R"("window_rule_changes":[{"op":"add","values":{"app_id":"c"}}])",
       glued + "[[window]]\napp_id = \"c\"\n"},
      {"the first binding added", "wm", glued,
       R"("custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}])",
       glued + "[keybinds.custom]\n\"Super+Ctrl+Alt+x\" = \"spawn:x\"\n"},
      {"a snap layout and its default at the end", "layout", glued,
       R"("snap_layouts":[{"id":"a","name":"A","zones":[]}],"default_snap_layout":"a")",
       glued + "[layout]\nsnap_layout = \"a\"\n[layout.snap-layout.a]\nname = \"A\"\npadding = 0\n"},
      {"the default written into [layout]", "layout", "[misc]\nx = 1\n[layout]\nn = \"\"\"\n# c\"\"\"\n",
       R"("snap_layouts":[{"id":"a","name":"A","zones":[]}],"default_snap_layout":"a")",
       "[misc]\nx = 1\n[layout]\nn = \"\"\"\n# c\"\"\"\nsnap_layout = \"a\"\n"
       "[layout.snap-layout.a]\nname = \"A\"\npadding = 0\n"},
      {"a rule moved after the next", "rules", rules,
       R"("window_rule_changes":[{"op":"move","id":"rule:1","direction":1}])",
       "[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\nn = '''\n# c'''\n"},
      {"the rule between it and another deleted", "rules", rules + "[[window]]\napp_id = \"d\"\n",
       R"("window_rule_changes":[{"op":"delete","id":"rule:2"}])",
       "[[window]]\napp_id = \"a\"\nn = '''\n# c'''\n[[window]]\napp_id = \"d\"\n"},
  };
  // Each case goes through expectWritten, which runs apply alone, with no separate validate step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectWritten(c.file, c.before, c.members, c.after);
  }
}

// A binding the line grammar reads on a line inside another's command goes with that
// command: deleted or moved with it in one request, nothing after the table is written
// twice.
TEST(MultiLineValuesCli, ABindingReadInsideAnothersCommandGoesWithIt) {
  // The command's second line, "zq = 1", reads to the line grammar as a second binding, custom:1.
  // Deleting both bindings leaves only the table header, and nothing that follows the table is
  // written twice.
  const std::string table = "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''\nzq = 1'''\n";
  // There is no `file` field, because every case edits the "wm" file.
  const struct Case {
    const char* what;
    std::string before;
    std::string members;
    std::string after;
  } cases[] = {
      {"both deleted, a table after them", table + "[blur]\nenabled = true\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"},{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n[blur]\nenabled = true\n"},
      {"both deleted, a binding after them", table + "\"Super+Ctrl+Alt+y\" = \"spawn:y\"\n# end\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"},{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+y\" = \"spawn:y\"\n# end\n"},
      {"the command deleted, the binding inside it given another chord", table + "[blur]\nenabled = true\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"},)"
       R"({"id":"custom:1","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+x\" = \"spawn:x\"\n[blur]\nenabled = true\n"},
  };
  // Each case checks the exact text after apply and, where a reader exists, that it parses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectWritten("wm", c.before, c.members, c.after);
  }
}

// A value whose further lines the line grammar reads as entries (bindings, settings)
// holds entries the listing shows and a TOML reader never reads. An edit that deletes,
// replaces, moves or merges that value would take them along unnamed, so it is refused
// by validate and apply alike with nothing written, by every editor; one that also
// removes every entry read inside the value goes, and what it writes reads back as TOML.
TEST(MultiLineValuesCli, AValueHoldingEntriesGoesOnlyWithEveryOneOfThem) {
  // custom:0's command holds custom:1 ("Super+Ctrl+Alt+q" -> "x").
  const std::string binds =
      "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''\n\"Super+Ctrl+Alt+q\" = \"x\"\n# end'''\n[blur]\nenabled = true\n";
  // `title`'s value holds a line that reads as "floating = true". The rule may lose `title` only
  // if `floating` is unset in the same request, and the unset is accepted in either key order.
  const std::string rule = "[[window]]\napp_id = \"a\"\ntitle = '''\nfloating = true\n# t'''\n";
  // The snap layout's `name` value holds a line that reads as its padding. Renaming the layout is
  // refused, while removing the whole layout is accepted.
  const std::string snap = "[layout]\nsnap_layout = \"h\"\n\n[layout.snap-layout.h]\nname = '''\npadding = 4\n# n'''\n";
  // The zone's `width` value holds a line that reads as "notes = 1". Setting the zone's values is
  // refused, while deleting the zone is accepted.
  const std::string zone = "[layout.snap-zone.a]\nx = 0\ny = 0\nheight = 1\nwidth = '''\nnotes = 1\n# w'''\n";
  // Both rules carry identical `title` text holding an `app_id` line, so matching on text alone
  // cannot tell which rule's value holds which entry.
  const std::string twin_rules =
      "[[window]]\napp_id = \"a\"\ntitle = '''\napp_id = \"q\"\n# e'''\n\n[[window]]\napp_id = \"b\"\ntitle = '''\napp_id = \"q\"\n# e'''\n";
  // Both `after` and `json` are empty for a refused request; otherwise `json` is what a reader
  // must read back from the written text.
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
    std::string after;  // empty: refused
    std::string json;   // what a TOML reader reads from what was written
  } cases[] = {
      {"the command deleted, the binding read inside it updated", "wm", binds,
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"},)"
       R"({"id":"custom:1","chord":"Super+Ctrl+Alt+q","command":"spawn:q"}])", "", ""},
      {"the command deleted alone", "wm", binds, R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"}])", "",
       ""},
      {"the command replaced", "wm", binds,
       R"("custom_keybind_changes":[{"id":"custom:0","chord":"Super+Ctrl+Alt+a","command":"spawn:a"}])", "", ""},
      {"the binding given another chord, its command moving along", "wm", binds,
       R"("custom_keybind_changes":[{"id":"custom:0","chord":"Super+Ctrl+Alt+b","command":"spawn:a"}])", "", ""},
      {"the command deleted with the binding read inside it", "wm", binds,
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"},{"op":"delete","id":"custom:1"}])",
       "[keybinds.custom]\n[blur]\nenabled = true\n", R"({"blur":{"enabled":true},"keybinds":{"custom":{}}})"},
      {"stacking normalised: a float value holding a placement merged", "layout",
       "[layout.options.stacking]\nnotes = \"x\"\nplacement = \"center\"\n[layout.options.float]\nnotes = \"\"\"\n"
       "placement = \"under-pointer\"\n# y\"\"\"\n",
       R"("normalize_stacking":true)", "", ""},
      {"stacking normalised: such a value moved to the stacking table", "layout",
       "[layout.options.float]\nnotes = '''\nplacement = \"center\"\n# y'''\n", R"("normalize_stacking":true)", "", ""},
      {"a field whose value holds another setting, set", "wm", "[bell]\nsound_file = '''\nvolume = 80\n# ring'''\n",
       R"("changes":[{"id":"bell.sound_file","value":"/a.oga"}])", "", ""},
      {"a rule's value holding a setting, replaced", "rules", rule,
       R"("window_rule_changes":[{"id":"rule:1","values":{"title":"b"}}])", "", ""},
      {"a rule's value holding a setting, unset", "rules", rule,
       R"("window_rule_changes":[{"id":"rule:1","values":{"title":null}}])", "", ""},
      {"the rule holding such a value deleted", "rules", rule + "[[window]]\napp_id = \"b\"\n",
       R"("window_rule_changes":[{"op":"delete","id":"rule:1"}])", "[[window]]\napp_id = \"b\"\n",
       R"({"window":[{"app_id":"b"}]})"},
      {"a snap layout's name holding its padding, renamed", "layout", snap,
       R"("snap_layouts":[{"id":"h","name":"H","padding":4,"zones":[]}],"default_snap_layout":"h")", "", ""},
      {"the snap layout holding such a value removed", "layout", snap, R"("snap_layouts":[])", "[layout]\n",
       R"({"layout":{}})"},
      {"a zone's width holding another value, set", "layout", zone,
       R"("snap_zone_changes":[{"id":"a","x":0,"y":0,"width":0.5,"height":1}])", "", ""},
      {"the zone holding such a value deleted", "layout", "[misc]\nx = 1\n" + zone,
       R"("snap_zone_changes":[{"op":"delete","id":"a"}])", "[misc]\nx = 1\n", R"({"misc":{"x":1}})"},
      {"one rule deleted and unset, another holding the same value updated", "rules", twin_rules,
       R"("window_rule_changes":[{"op":"delete","id":"rule:1"},{"id":"rule:1","values":{"app_id":null}},)"
       R"({"id":"rule:2","values":{"title":"new"}}])", "", ""},
      {"a key unset whose line is read inside another key's value", "rules",
       "[[window]]\napp_id = \"a\"\ntitle = '''\napp_id = \"q\"\n# e'''\n\n[[window]]\napp_id = \"b\"\ntitle = '''\n# e'''\n",
       R"("window_rule_changes":[{"id":"rule:1","values":{"app_id":null}},{"id":"rule:2","values":{"title":"new"}}])",
       "", ""},
      {"stacking normalised: a placement read inside a value would come last", "layout",
       "[layout.options.float]\nplacement = \"center\"\n[layout.options.stacking]\nnotes = \"\"\"\n"
       "placement = \"under-pointer\"\n# y\"\"\"\nplacement = \"cascade\"\n",
       R"("normalize_stacking":true)", "", ""},
      {"a command left open to the end, deleted", "wm", "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''\n\"Super+Ctrl+Alt+q\" = \"x\"\n",
       R"("custom_keybind_changes":[{"op":"delete","id":"custom:0"}])", "", ""},
      {"every snap layout removed, one's header read inside the other's value", "layout",
       "[misc]\nx = 1\n[layout.snap-layout.a]\nname = \"A\"\nnotes = '''\n[layout.snap-layout.b]\nname = \"B\"\n# e'''\n",
       R"("snap_layouts":[],"default_snap_layout":"")", "[misc]\nx = 1\n", R"({"misc":{"x":1}})"},
      {"a rule's value and the key read inside it unset together, the inner one first", "rules", rule,
       R"("window_rule_changes":[{"id":"rule:1","values":{"floating":null,"title":null}}])",
       "[[window]]\napp_id = \"a\"\n", R"({"window":[{"app_id":"a"}]})"},
      {"a rule's value and the key read inside it unset together, the value first", "rules", rule,
       R"("window_rule_changes":[{"id":"rule:1","values":{"title":null,"floating":null}}])",
       "[[window]]\napp_id = \"a\"\n", R"({"window":[{"app_id":"a"}]})"},
      {"a rule deleted, a key read inside its own value unset", "rules", rule + "[[window]]\napp_id = \"b\"\n",
       R"("window_rule_changes":[{"op":"delete","id":"rule:1"},{"id":"rule:1","values":{"floating":null}}])",
       "[[window]]\napp_id = \"b\"\n", R"({"window":[{"app_id":"b"}]})"},
      {"stacking normalised where one table of the canonical name holds such a value", "layout",
       "[layout.options.stacking]\nnotes = '''\nplacement = \"center\"\n# y'''\n", R"("normalize_stacking":true)",
       "[layout.options.stacking]\nnotes = '''\nplacement = \"center\"\n# y'''\n",
       R"({"layout":{"options":{"stacking":{"notes":"placement = \"center\"\n# y"}}}})"},
      {"a command holding only comment lines, replaced", "wm",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = '''\n# spawn:a\n# end'''\n",
       R"("custom_keybind_changes":[{"id":"custom:0","chord":"Super+Ctrl+Alt+a","command":"spawn:a"}])",
       "[keybinds.custom]\n\"Super+Ctrl+Alt+a\" = \"spawn:a\"\n",
       R"({"keybinds":{"custom":{"Super+Ctrl+Alt+a":"spawn:a"}}})"},
  };
  // This loop runs validate and apply on every case and checks both, so the two commands are held
  // to the same verdict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.before);
    const std::string request = requestFor(sb, c.members);
    // Listing the writer's state directory before the run lets a refused run be shown to have left
    // no new or removed entries there.
    const std::string writer = sb.state_home + "/lumaren/config-writer";
    // These listings are taken before either command runs, so they are the baseline both commands
    // are measured against.
    const auto config_files = lmtest::listDir(sb.configDir());
    const auto state_files = lmtest::listDir(writer);
    // Apply runs whatever validate returned; both results are examined only afterwards.
    auto checked = sb.config({"validate", "--request", "-"}, request);
    auto r = sb.config({"apply", "--request", "-"}, request);
    const std::string written = lmtest::readFile(sb.file(c.file));
    // A refusal must come from both commands with the same error text. The file, the config
    // directory listing and the state directory listing must all be unchanged, so no partial write
    // or leftover entry is allowed.
    if (c.after.empty()) {
      const std::string refused = R"({"ok":false,"protocol":1,"code":"invalid_value","message":"ConflictingEdits"})" "\n";
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.out, refused);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, refused);
      EXPECT_EQ(written, c.before);
      EXPECT_EQ(lmtest::listDir(sb.configDir()), config_files);
      EXPECT_EQ(lmtest::listDir(writer), state_files);
      continue;
    }
    // Accepted cases need both commands to succeed before the written text and its reading are
    // compared.
    ASSERT_EQ(checked.status, 0) << checked.out.substr(0, 300);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    expectWrittenAndRead(written, c.after, c.json);
  }
}

// A line the line grammar reads as an array header inside a value is a snap table to
// the snap layout editor, which would declare that table again: the save is refused as
// such, with nothing written.
TEST(MultiLineValuesCli, AnArrayHeaderReadInsideAValueIsASnapTableDeclaredTwice) {
  // One sandbox serves both commands. Validate runs first and must leave the file untouched, so
  // apply then sees the same `before`.
  Sandbox sb;
  // The literal string's middle line reads as an array-of-tables header for snap layout a. A TOML
  // reader sees it only as text inside [misc].
  const std::string before = "[misc]\nnotes = '''\n[[layout.snap-layout.a]]\n# end'''\n";
  lmtest::writeFile(sb.file("layout"), before);
  const std::string request =
      requestFor(sb, R"("snap_layouts":[{"id":"a","name":"A","padding":0,"zones":[]}],"default_snap_layout":"a")");
  // The identical request goes to validate and then to apply, and each must refuse it in the same
  // way.
  for (const char* command : {"validate", "apply"}) {
    SCOPED_TRACE(command);
    auto r = sb.config({command, "--request", "-"}, request);
    EXPECT_EQ(r.status, 1);
    // Only the `message` member of the output is compared, unlike the full-output checks elsewhere
    // in this document.
    EXPECT_EQ(lmtest::stringMember(r.out, "message"), "DuplicateSnapTable") << r.out;
    // After each command the file must still hold exactly `before`.
    EXPECT_EQ(lmtest::readFile(sb.file("layout")), before);
  }
}

}  // namespace
