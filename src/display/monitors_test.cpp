/*
 * Exercises the monitor edits and listings through small case tables: `apply` runs
 * `applyMonitorChanges` and turns its status into an error name, and `change` builds a one-item
 * change array. Each case starts from a fresh outputs document, while the wm document is shared
 * and checked to stay byte-for-byte unchanged. Results are compared as whole file texts. Some are
 * also fed back through the display grammar's parser (`wm::output::config::parse`) to confirm it
 * reads the monitor where the edit put it. A reference that makes the same edits one by one in
 * place (`inPlace`) checks that the single-pass rendering yields identical bytes.
 */
#include "display/monitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "display/output_config.h"
#include "store/values.h"
#include "support/texts.h"
#include "support/timing.h"

namespace operations {
namespace {

using ConfigDocument::Document;
using lm::Error;
using lmtest::json;

// Applies the changes (a JSON array text) to `outputs`; returns the error name or "ok".
std::string apply(Document& outputs, const Document& wm, std::string_view changes) {
  // `applyMonitorChanges` assigns `outputs` only after every change has passed, so an error name
  // always comes with the document untouched.
  auto status = applyMonitorChanges(outputs, wm, json(changes));
  return status.has_value() ? "ok" : std::string(lm::errorName(status.error()));
}

// Every change built here has position (10, -20) and transform "90". `more` is spliced just before
// the closing brace, so it must begin with a comma. `id` and `name` go in unescaped.
std::string change(std::string_view id, std::string_view name, std::string_view more = "") {
  return "[{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"x\":10,\"y\":-20,\"transform\":\"90\"" + std::string(more) + "}]";
}

// Table numbers: root 0, [display] 1, DP-1 2, HDMI-A-1 3. DP-1's indented name and the trailing
// comments show whether in-place edits keep the surrounding text.
const std::string kOutputs =
    "# monitors\n[display]\napply_on_start = true\n\n[[output]]\n  name = 'DP-1'   # desk\n"
    "  position = [0, 0] # origin\n\n[[output]]\nname = \"HDMI-A-1\"\n";
// Table numbers: root 0, [general] 1, eDP-1 2, DP-1 3. The mode on eDP-1 shows that appending a
// table for it copies nothing from this file.
const std::string kWm = "[general]\n[[output]]\nname = 'eDP-1'\nmode = '1920x1080'\n[[output]]\nname = 'DP-1'\n";

TEST(MonitorChanges, TheThreeIdFormsFindOrAppendTheirTable) {
  struct Case {
    const char* what;
    std::string changes;
    std::string expected;  // the outputs text after the edit, or the error name
  } cases[] = {
      {"output: sets keys in place, keeping indentation and comments", change("output:2", "DP-1"),
       "# monitors\n[display]\napply_on_start = true\n\n[[output]]\n  name = 'DP-1'   # desk\n"
       "  position = [10, -20] # origin\ntransform = \"90\"\n\n[[output]]\nname = \"HDMI-A-1\"\n"},
      {"output: never rewrites the name", change("output:3", "Other"),
       kOutputs + "position = [10, -20]\ntransform = \"90\"\n"},
      {"output: a table that is no [[output]]", change("output:1", "DP-1"), "UnknownMonitor"},
      {"output: past the last table", change("output:9", "DP-1"), "UnknownMonitor"},
      {"output: not a number", change("output:x", "DP-1"), "InvalidMonitorId"},
      {"output: a signed number", change("output:+2", "DP-1"), "InvalidMonitorId"},
      {"wm-output: finds the outputs table of that name", change("wm-output:3", "DP-1"),
       "# monitors\n[display]\napply_on_start = true\n\n[[output]]\n  name = 'DP-1'   # desk\n"
       "  position = [10, -20] # origin\ntransform = \"90\"\n\n[[output]]\nname = \"HDMI-A-1\"\n"},
      {"wm-output: appends a table and copies nothing", change("wm-output:2", "eDP-1"),
       kOutputs + "\n[[output]]\nname = \"eDP-1\"\nposition = [10, -20]\ntransform = \"90\"\n"},
      {"wm-output: table of the wm file that is no output", change("wm-output:1", "eDP-1"), "UnknownMonitor"},
      {"wm-output: the root table", change("wm-output:0", "eDP-1"), "UnknownMonitor"},
      {"live: appends once, the second change finds it",
       R"([{"id":"live:DP-3","name":"DP-3","x":0,"y":0,"transform":"normal"},)"
       R"({"id":"live:DP-3","name":"DP-3","x":5,"y":6,"transform":"180","scale":1.25,"mode":"2560x1440@143.912"}])",
       kOutputs + "\n[[output]]\nname = \"DP-3\"\nposition = [5, 6]\ntransform = \"180\"\nscale = 1.25\n"
                  "mode = \"2560x1440@143.912\"\n"},
      {"live: the name must be the id's", change("live:HDMI-A-1", "DP-1"), "InvalidMonitorId"},
      {"another prefix", change("monitor:1", "DP-1"), "InvalidMonitorId"},
      {"every optional key, in their order", change("output:3", "HDMI-A-1",
        R"(,"mode":"1920x1080","scale":2.0,"mirror_of":"DP-1","fullscreen_only_adaptive_sync":false,"adaptive_sync":true)"),
       kOutputs + "adaptive_sync = true\nfullscreen_only_adaptive_sync = false\nmirror_of = \"DP-1\"\n"
                  "position = [10, -20]\ntransform = \"90\"\nscale = 2\nmode = \"1920x1080\"\n"},
  };
  // The "every optional key" case expects the fixed order `applyMonitorChanges` writes in, not the
  // JSON member order, and scale 2.0 formatted as "2".
  const Document wm(kWm);
  for (const auto& c : cases) {
    Document outputs(kOutputs);
    std::string result = apply(outputs, wm, c.changes);
    // Success and failure compare against the same `expected` string: the edited text when the
    // result is "ok", otherwise the error name.
    EXPECT_EQ(result == "ok" ? outputs.source() : result, c.expected) << c.what;
    // The wm file is only ever read, even when a wm-output id makes the outputs file gain a table.
    EXPECT_EQ(wm.source(), kWm);
  }
}

// The document model trims blanks inside brackets and takes keys out of their quotes;
// the display grammar does neither, and ends a table at any line starting with "[". A
// change the grammar would not read where it is written is refused; one it would read
// is written, and the grammar then sees the new position on the monitor.
TEST(MonitorChanges, OnlyWhereTheDisplayGrammarReadsTheTable) {
  struct Case {
    const char* what;
    std::string outputs;
    std::string id;
    // When false, the change must be refused with InvalidDisplaySource and the text left exactly
    // as given.
    bool read;
  } cases[] = {
      {"a header with blanks inside", "[[ output ]]\nname = 'DP-1'\n", "output:1", false},
      {"found by a name in a quoted key", "[[output]]\n\"name\" = 'DP-1'\n", "live:DP-1", false},
      {"found by a name in an apostrophe-quoted key", "[[output]]\n'name' = 'DP-1'\n", "live:DP-1", false},
      {"a name the grammar reads earlier, a quoted one last", "[[output]]\nname = 'DP-1'\n\"name\" = 'DP-1'\n",
       "output:1", false},
      {"the key written is quoted", "[[output]]\nname = 'DP-1'\n\"position\" = [0, 0]\n", "output:1", false},
      {"a line the grammar takes for a header", "[[output]]\nname = 'DP-1'\n[ ]\nposition = [0, 0]\n", "output:1",
       false},
      {"found by name under a spaced header", "[[output]]\nname = 'X'\n[[ output ]]\nname = 'DP-1'\n", "live:DP-1",
       false},
      {"a comment after the header, blanks around keys", "[[output]] # desk\n  name = 'DP-1'\n  position=[0, 0]\n",
       "output:1", true},
      {"a quoted key before the one written", "[[output]]\nname = 'DP-1'\n\"position\" = [0, 0]\nposition = [1, 1]\n",
       "output:1", true},
      {"an unreadable table elsewhere", "[[ output ]]\nname = 'X'\n[[output]]\nname = 'DP-1'\n", "live:DP-1", true},
      {"a new table", "[[ output ]]\nname = 'X'\n", "live:DP-1", true},
  };
  // Only the targeted table is checked: "an unreadable table elsewhere" passes because live:DP-1
  // resolves by name to the plain second table, and "a new table" passes because DP-1 is appended.
  const Document wm(kWm);
  for (const auto& c : cases) {
    Document outputs(c.outputs);
    const std::string result = apply(outputs, wm, change(c.id, "DP-1"));
    if (!c.read) {
      EXPECT_EQ(result, "InvalidDisplaySource") << c.what;
      EXPECT_EQ(outputs.source(), c.outputs) << c.what;
      continue;
    }
    ASSERT_EQ(result, "ok") << c.what;
    // Reading the result with the display grammar proves the written position is the one it sees
    // for DP-1, not merely that the document model shows it.
    auto parsed = wm::output::config::parse(outputs.source());
    bool seen = false;
    for (size_t i = 0; i < parsed->output_count; ++i) {
      const auto& spec = parsed->outputs[i];
      if (spec.name.slice() != "DP-1") continue;
      seen = true;
      EXPECT_EQ(spec.x, 10) << c.what;
      EXPECT_EQ(spec.y, -20) << c.what;
    }
    EXPECT_TRUE(seen) << c.what << "\n" << outputs.source();
  }
}

TEST(DisplayFieldSource, APolicyValueMustLandWhereTheDisplayGrammarReadsIt) {
  struct Case {
    const char* what;
    const char* outputs;
    bool read;
  } cases[] = {
      {"no [display] yet: one is appended", "[[output]]\nname = 'DP-1'\n", true},
      {"a plain [display]", "[display]  # policy\napply_on_start = true\napply_on_reload = false\n", true},
      {"a header with blanks inside", "[ display ]\napply_on_reload = true\n", false},
      {"a quoted key the write would replace", "[display]\n\"apply_on_reload\" = true\n", false},
      {"a quoted other key", "[display]\n\"apply_on_start\" = true\n", true},
      {"the last of two tables is spaced", "[display]\n[ display ]\n", false},
      {"the last of two tables is plain", "[ display ]\n[display]\n", true},
      {"a line the grammar takes for a header", "[display]\n[ ]\nidentify_by = 'edid'\n", false},
  };
  for (const auto& c : cases) {
    // `checkDisplayFieldSource` looks only at the last plain "display" table and at its last
    // "apply_on_reload" entry, which is why a quoted apply_on_start key still passes.
    auto status = checkDisplayFieldSource(Document(c.outputs), "apply_on_reload");
    EXPECT_EQ(status.has_value(), c.read) << c.what;
    if (!status) {
      EXPECT_EQ(status.error(), Error::InvalidDisplaySource) << c.what;
    }
  }
}

// A key written into one declaration goes above the comment that introduces the next,
// and above the blank lines that part that comment from it, so a reader does not take
// it for the next monitor's. Without such a comment it goes right before the next header.
TEST(MonitorChanges, ANewKeyStaysWithItsOwnDeclaration) {
  // `panel` has no trailing line break, so each case's separator decides where the added key's
  // line begins.
  const std::string panel = "# Laptop panel, left.\n[[output]]\nname = \"eDP-1\"\nposition = [0, 0]";
  const std::string desk = "# Desk monitor, right of the panel.\n[[output]]\nname = \"DP-2\"\nposition = [1920, 0]\n";
  const std::string bare_desk = "[[output]]\nname = \"DP-2\"\nposition = [1920, 0]\n";
  // The CRLF case expects this line with a bare "\n" even though the lines around it end in
  // "\r\n".
  const std::string added = "transform = \"90\"\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"no blank line", panel + "\n" + desk, panel + "\n" + added + desk},
      {"a blank line", panel + "\n\n" + desk, panel + "\n" + added + "\n" + desk},
      {"two blank lines", panel + "\n\n\n" + desk, panel + "\n" + added + "\n\n" + desk},
      {"CRLF", panel + "\r\n\r\n" + desk, panel + "\r\n" + added + "\r\n" + desk},
      {"no comment above the next header", panel + "\n\n" + bare_desk, panel + "\n" + added + "\n" + bare_desk},
  };
  const Document wm("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc(c.before);
    // output:1 is the panel declaration, because the comment above its header belongs to that
    // table and not to the root.
    EXPECT_EQ(apply(doc, wm, R"([{"id":"output:1","name":"eDP-1","x":0,"y":0,"transform":"90"}])"), "ok");
    EXPECT_EQ(doc.source(), c.after);
  }
  // A declaration appended after the last one that the change also edits.
  Document doc(panel + "\n\n" + desk);
  // The first change targets the last declaration, so its key goes at the very end. The third
  // change appends a table, which `render` places after that, parted by one blank line.
  EXPECT_EQ(apply(doc, wm,
                  R"([{"id":"output:2","name":"DP-2","x":1920,"y":0,"transform":"90"},)"
                  R"({"id":"output:1","name":"eDP-1","x":0,"y":0,"transform":"90"},)"
                  R"({"id":"live:HDMI-A-1","name":"HDMI-A-1","x":0,"y":0,"transform":"normal"}])"),
            "ok");
  EXPECT_EQ(doc.source(), panel + "\n" + added + "\n" + desk + added +
                              "\n[[output]]\nname = \"HDMI-A-1\"\nposition = [0, 0]\ntransform = \"normal\"\n");
}

// A second run finds DP-3 and the eDP-1 table appended for wm-output:2 by name, so it only
// replaces values with identical text.
TEST(MonitorChanges, RepeatingTheSameChangesAppendsNothing) {
  const Document wm(kWm);
  Document outputs(kOutputs);
  const std::string changes = R"([{"id":"live:DP-3","name":"DP-3","x":0,"y":0,"transform":"normal"},)"
                              R"({"id":"wm-output:2","name":"eDP-1","x":1,"y":2,"transform":"270","scale":1.5}])";
  ASSERT_EQ(apply(outputs, wm, changes), "ok");
  const std::string once = outputs.source();
  ASSERT_EQ(apply(outputs, wm, changes), "ok");
  EXPECT_EQ(outputs.source(), once);
  // What was written reads back as valid declarations.
  auto parsed = wm::output::config::parse(once);
  // Four declarations: DP-1 and HDMI-A-1 from kOutputs, plus DP-3 and eDP-1 appended by the first
  // run.
  EXPECT_EQ(parsed->output_count, 4);
  EXPECT_EQ(parsed->rejected_declarations, 0u);
}

// `checkChange` tests id, name, x and y, transform, mirror_of, mode, scale and the flags in that
// order, so an item lacking later members still fails at its earliest fault.
// `{"id":"live:A","name":""}`, for example, is InvalidMonitorName, not a position error.
TEST(MonitorChanges, EachMemberIsCheckedInItsOrderAndWithinItsBounds) {
  struct Case {
    std::string item;
    const char* expected;
  } cases[] = {
      {R"("x")", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","colour":1})", "InvalidMonitorChange"},
      {R"({"name":"A"})", "MissingMonitorId"},
      {R"({"id":1,"name":"A"})", "MissingMonitorId"},
      {R"({"id":"live:A"})", "MissingMonitorName"},
      {R"({"id":"live:A","name":""})", "InvalidMonitorName"},
      {R"({"id":"live:A","name":")" + std::string(129, 'n') + R"("})", "InvalidMonitorName"},
      {R"({"id":"live:A","name":"A\"B","x":0,"y":0,"transform":"normal"})", "InvalidMonitorName"},
      {R"({"id":"live:A","name":"A\\B","x":0,"y":0,"transform":"normal"})", "InvalidMonitorName"},
      {R"({"id":"live:A","name":"A\tB","x":0,"y":0,"transform":"normal"})", "InvalidMonitorName"},
      {R"({"id":"live:A","name":"A","y":0})", "InvalidMonitorPosition"},
      {R"({"id":"live:A","name":"A","x":100001,"y":0})", "InvalidMonitorPosition"},
      {R"({"id":"live:A","name":"A","x":0,"y":-100001})", "InvalidMonitorPosition"},
      {R"({"id":"live:A","name":"A","x":0.5,"y":0})", "InvalidMonitorPosition"},
      {R"({"id":"live:A","name":"A","x":-9223372036854775808,"y":0})", "InvalidMonitorPosition"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"45"})", "InvalidMonitorTransform"},
      {R"({"id":"live:A","name":"A","x":0,"y":0})", "InvalidMonitorTransform"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mirror_of":"A"})", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mirror_of":"B*"})", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mirror_of":"B\\"})", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mirror_of":1})", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mode":"1920x1080@0.0009"})", "InvalidMonitorMode"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mode":"100001x100"})", "InvalidMonitorMode"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mode":"1920x1080@1000.5"})", "InvalidMonitorMode"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","mode":" 1920x1080"})", "InvalidMonitorMode"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","scale":0})", "InvalidMonitorScale"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","scale":8.5})", "InvalidMonitorScale"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","scale":8})", "InvalidMonitorScale"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","scale":0.25})", "InvalidMonitorScale"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","scale":"x"})", "InvalidMonitorScale"},
      {R"({"id":"live:A","name":"A","x":0,"y":0,"transform":"normal","adaptive_sync":"true"})", "InvalidMonitorChange"},
      {R"({"id":"live:A","name":"A","x":"10","y":100000,"transform":"flipped-270","scale":"3",)"
       R"("mode":"100000x1@1000","mirror_of":"","adaptive_sync":false})", "ok"},
      {R"({"id":"live:A","name":"A","x":10.0,"y":0,"transform":"normal","mode":"1x1@0.001","scale":0.5})", "ok"},
  };
  const Document wm(kWm);
  for (const auto& c : cases) {
    Document outputs(kOutputs);
    EXPECT_EQ(apply(outputs, wm, "[" + c.item + "]"), c.expected) << c.item;
  }
}

// Both documents are temporaries that live until `writeConfiguredMonitors` returns; the writer
// appends its JSON to `out`.
std::string monitors(std::string_view outputs, std::string_view wm) {
  std::string out;
  lm::json::Writer w(out);
  writeConfiguredMonitors(w, Document(std::string(outputs)), Document(std::string(wm)));
  return out;
}

// DP-1 keeps its own scale and takes position, mode and transform from wm table 1, the first DP-1,
// so mode_inherited is true. The table named '' and the unnamed one are skipped. The wm's second
// DP-1 is not listed because the outputs file names DP-1. Mode "auto" yields no width or height.
TEST(MonitorListing, OutputsMonitorsMergeTheirWmFallbackAndWmOnlyOnesAreInherited) {
  EXPECT_EQ(monitors("[[output]]\nname = 'DP-1'\nscale = 1.5\n[[output]]\nname = ''\n[[output]]\nscale = 2\n",
                     "[[output]]\nname = \"DP-1\"\nposition = [10, 20]\nmode = '2560x1440@144'\ntransform = '90'\n"
                     "[[output]]\nname = 'HDMI-A-1'\nmode = 'auto'\nmirror_of = 'DP-1'\n[[output]]\nname = 'DP-1'\n"),
            R"([{"id":"output:1","name":"DP-1","configured":true,"inherited":false,"positioned":true,"x":10,"y":20,)"
            R"("transform":"90","scale":1.5,"mirror_of":"","mirror_configured":false,"scale_configured":true,)"
            R"("mode":"2560x1440@144","mode_inherited":true,"width":2560,"height":1440},)"
            R"({"id":"wm-output:2","name":"HDMI-A-1","configured":true,"inherited":true,"positioned":false,)"
            R"("transform":"normal","scale":1,"mirror_of":"DP-1","mirror_configured":true,"scale_configured":false,)"
            R"("mode":"auto","mode_inherited":true}])");
}

// Parsing is only what the listing needs: a quoted position or scale does not read, so it shows as
// unpositioned and scale 1 while scale_configured stays true. Scale 8 and transform 'sideways' are
// shown although a change could not write them.
TEST(MonitorListing, ValuesShowAsWrittenWithoutTheGrammarsChecks) {
  struct Case {
    const char* table;
    const char* expected;  // the members after "inherited"
  } cases[] = {
      {"position = '[10, 20]'\nscale = '1.5'\n",
       R"("positioned":false,"transform":"normal","scale":1,"mirror_of":"","mirror_configured":false,)"
       R"("scale_configured":true,"mode":"","mode_inherited":false)"},
      {"position = [ -5 ,7 ]\nscale = 8\ntransform = 'sideways'\nmode = '1920x1080'\n",
       R"("positioned":true,"x":-5,"y":7,"transform":"sideways","scale":8,"mirror_of":"","mirror_configured":false,)"
       R"("scale_configured":true,"mode":"1920x1080","mode_inherited":false,"width":1920,"height":1080)"},
      {"scale = nan\nposition = [1 2]\n",
       R"("positioned":false,"transform":"normal","scale":1,"mirror_of":"","mirror_configured":false,)"
       R"("scale_configured":true,"mode":"","mode_inherited":false)"},
      {"scale = inf\n",
       R"("positioned":false,"transform":"normal","scale":1,"mirror_of":"","mirror_configured":false,)"
       R"("scale_configured":true,"mode":"","mode_inherited":false)"},
  };
  // Each case's table is appended to a declaration named M in an otherwise empty outputs file,
  // with an empty wm file.
  for (const auto& c : cases) {
    const std::string out = monitors(std::string("[[output]]\nname = 'M'\n") + c.table, "");
    EXPECT_EQ(out, std::string(R"([{"id":"output:1","name":"M","configured":true,"inherited":false,)") +
                       c.expected + "}]")
        << c.table;
  }
}

TEST(MonitorListing, NamesMatchOnlyWhenExactAfterOnePairOfQuotes) {
  // "[output]" is not a repeated table, so it never counts. The space inside 'DP-1 ' is kept after
  // unquoting, so only table 3 is "DP-1".
  Document doc("[output]\nname = 'DP-1'\n[[output]]\nname = 'DP-1 '\n[[output]]\nname = \"DP-1\"\n");
  EXPECT_EQ(outputTableByName(doc, "DP-1"), 3u);
  EXPECT_EQ(outputTableByName(doc, "DP-1 "), 2u);
  EXPECT_EQ(outputTableByName(doc, "DP-2"), std::nullopt);
  auto last = lastOutputTable(Document("[general]\n"));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), Error::UnknownMonitor);
  EXPECT_EQ(parseModeDimensions("2560x1440@anything")->width, 2560);
  // The split is at a lowercase "x" only, and both dimensions must be at least 1.
  EXPECT_FALSE(parseModeDimensions("2560X1440"));
  EXPECT_FALSE(parseModeDimensions("0x1440"));
}

}  // namespace
}  // namespace operations

namespace operations {
namespace {

// The same changes made one by one on the whole document, as the simplest reading of
// the edit: find by name or append, then set each key in place.
std::string inPlace(std::string text, const std::vector<std::pair<std::string, std::string>>& changes) {
  // The reference writes position "[1, 2]" and transform "90" for every change, matching the x, y
  // and transform in the JSON built at the call site.
  Document doc(std::move(text));
  for (const auto& [id, name] : changes) {
    size_t table;
    if (id.starts_with("output:")) {
      // An output: id names its table directly; any other id here is found by name, as the first
      // matching table.
      table = std::stoul(id.substr(7));
    } else if (auto found = outputTableByName(doc, name)) {
      table = *found;
    } else {
      // A new declaration goes at the end of the document, so `lastOutputTable` then returns it.
      EXPECT_TRUE(doc.appendTable("[[output]]", "name", "\"" + name + "\"").has_value());
      table = *lastOutputTable(doc);
    }
    EXPECT_TRUE(setTableRaw(doc, table, "position", "[1, 2]").has_value());
    EXPECT_TRUE(setTableRaw(doc, table, "transform", "\"90\"").has_value());
  }
  return doc.source();
}

// The cases cover an empty file, a comment-only file, a missing final line break, trailing blank
// lines and comments, a duplicated key where the last one is replaced, and CRLF with two tables
// sharing a name. Both sides resolve live:A to the first of these.
TEST(MonitorChanges, OnePassGivesTheBytesOfEditsMadeInPlace) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"", {{"live:A", "A"}, {"live:A", "A"}, {"live:B", "B"}}},
      {"# only a comment", {{"live:A", "A"}}},
      {"[[output]]\nname = 'A'", {{"live:B", "B"}, {"output:1", "A"}, {"live:C", "C"}}},
      {"[[output]]\nname = 'A'\n\n# trailing\n\n", {{"live:B", "B"}, {"output:1", "A"}}},
      {"[[output]]\nname = 'A'\nposition = [0, 0]\nposition = [5, 5] # last\n[general]\nx = 1",
       {{"output:1", "A"}, {"live:D", "D"}}},
      {"x = 1\n[[output]]\nname = \"A\"\r\n[[output]]\nname = 'A'\n", {{"live:A", "A"}, {"output:2", "A"}}},
  };
  const Document wm("");
  for (const auto& [text, changes] : cases) {
    std::string json = "[";
    for (const auto& [id, name] : changes) {
      // x, y and transform here must stay equal to the values `inPlace` writes, or the byte
      // comparison fails for reasons unrelated to rendering.
      json += std::string(json.size() > 1 ? "," : "") + R"({"id":")" + id + R"(","name":")" + name +
              R"(","x":1,"y":2,"transform":"90"})";
    }
    Document outputs(text);
    ASSERT_EQ(apply(outputs, wm, json + "]"), "ok") << text;
    EXPECT_EQ(outputs.source(), inPlace(text, changes)) << text;
  }
}

TEST(MonitorChanges, AThousandChangesToAMegabyteFileCostOnePass) {
  std::string text;
  // Tables are added until the text is within 200 bytes of ConfigDocument::kMaxFileBytes, each
  // carrying a scale and a comment line.
  for (int n = 0; text.size() < ConfigDocument::kMaxFileBytes - 200; ++n) {
    text += "[[output]]\nname = 'DP-" + std::to_string(n) + "'\nscale = 1\n# padding of the file\n";
  }
  std::string json = "[";
  for (int i = 0; i < 1000; ++i) {
    // Every third name is offset by 100000, far above the others, so the list mixes that range
    // with names between DP-0 and DP-11999, and several changes hit the same name.
    const std::string name = "DP-" + std::to_string(i * 7 % 12000 + (i % 3 == 0 ? 100000 : 0));
    json += std::string(i ? "," : "") + R"({"id":"live:)" + name + R"(","name":")" + name +
            R"(","x":1,"y":2,"transform":"90","scale":1.5,"mode":"1920x1080"})";
  }
  Document outputs(text);
  const Document wm("");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(apply(outputs, wm, json + "]"), "ok");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The whole list must finish within the budget `lmtest::timeBudgetMs` derives from 1000 ms.
  EXPECT_LT(ms, lmtest::timeBudgetMs(1000));
  // The file must grow, since every change writes a position, a transform, a scale of 1.5 and a
  // mode into its table.
  EXPECT_GT(outputs.source().size(), text.size());
}

}  // namespace
}  // namespace operations
