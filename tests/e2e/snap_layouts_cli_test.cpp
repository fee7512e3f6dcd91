// Snap layouts saved the way the settings application saves them: the snapshot's
// "snap_layouts" and "default_snap_layout" sent back, changed or not, through apply.
// Every written layout file is read back by a real TOML reader where one is at hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/toml_reader.h"
#include "support/texts.h"

namespace {

using lmtest::Sandbox;
using lm::json::Value;

const std::string kLayout =
    "# Layout settings\n"
    "[layout]\n"
    "gaps_outer = 8\n"
    "snap_layout = \"work\"\n"
    "\n"
    "# for reading\n"
    "[layout.snap-layout.tall]\n"
    "name = \"Tall\"\n"
    "\n"
    "[layout.snap-layout.tall.zone.all]\n"
    "x = 0\n"
    "y = 0\n"
    "width = 1\n"
    "height = 1\n"
    "# my desk\n"
    "[layout.snap-layout.work]\n"
    "name = \"Work\"\n"
    "padding = 4\n"
    "my_note = \"keep\"  # not read by the compositor\n"
    "\n"
    "# left half\n"
    "[layout.snap-layout.work.zone.left]\n"
    "name = \"Left\"\n"
    "x = 0\n"
    "y = 0\n"
    "width = 0.5\n"
    "height = 1\n"
    "\n"
    "[layout.snap-layout.work.zone.right]\n"
    "name = \"Right\"\n"
    "x = 0.5   # right of the middle\n"
    "y = 0\n"
    "width = 0.5\n"
    "height = 1\n"
    "\n"
    "# stacking: new windows float centred\n"
    "[layout.options.stacking]\n"
    "placement = \"center\"\n";

Value parsed(const std::string& text) {
  auto doc = lm::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? std::move(*doc) : Value{};
}

Value snapshotOf(const Sandbox& sb) {
  auto r = sb.config({"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out;
  return parsed(r.out);
}

Value saved(const Sandbox& sb, const std::string& request, int status = 0) {
  auto r = sb.config({"apply", "--request", "-"}, request);
  EXPECT_EQ(r.status, status) << request << "\n" << r.out;
  return parsed(r.out);
}

std::string layoutDigest(const Value& snapshot) {
  return snapshot.find("collection_preconditions_v2")->find("sources")->find("layout")->find("digest")->text;
}

// A save of the given layouts (JSON text) and default against that snapshot.
std::string saveRequest(const Value& snapshot, const std::string& layouts, const std::string& default_id) {
  return R"({"protocol":1,"expected_generation":")" + snapshot.find("generation")->text + R"(","snap_layouts":)" +
         layouts + R"(,"default_snap_layout":")" + default_id + "\"}";
}

std::string sameAgain(const Value& snapshot) {
  return saveRequest(snapshot, lm::json::stringify(*snapshot.find("snap_layouts")),
                     snapshot.find("default_snap_layout")->text);
}

// The file as a TOML reader sees it, as JSON; none when no reader is at hand.
std::optional<Value> tomlOf(const std::string& path) {
  static const bool reader =
      lmtest::exists("/usr/bin/python3") &&
      lmtest::run({"/usr/bin/python3", "-c", "import tomllib"}, {"PATH=/usr/bin:/bin"}).status == 0;
  if (!reader) return std::nullopt;
  auto r = lmtest::run({"/usr/bin/python3", "-c",
                        "import sys, json, tomllib\n"
                        "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                        path},
                       {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err << lmtest::readFile(path);
  return parsed(r.out);
}

// The value at a path of member names (a number picks an array item), as JSON text;
// "<absent>" when there is none.
std::string at(const Value& doc, std::initializer_list<std::string_view> path) {
  const Value* v = &doc;
  for (std::string_view name : path) {
    if (v == nullptr) break;
    if (v->isArray()) {
      const size_t item = static_cast<size_t>(name[0] - '0');
      v = item < v->items.size() ? &v->items[item] : nullptr;
    } else {
      v = v->find(name);
    }
  }
  return v == nullptr ? "<absent>" : lm::json::stringify(*v);
}

TEST(SnapLayoutsCli, SavingTheListingUnchangedChangesNoByteAndNoDigest) {
  Sandbox sb;
  lmtest::writeFile(sb.file("layout"), kLayout);
  const Value first = snapshotOf(sb);
  ASSERT_EQ(first.find("snap_layouts")->items.size(), 2u);

  Value result;
  for (int save = 0; save < 3; ++save) {
    result = saved(sb, sameAgain(save == 0 ? first : result));
    EXPECT_EQ(lmtest::readFile(sb.file("layout")), kLayout) << "save " << save;
    EXPECT_EQ(layoutDigest(result), layoutDigest(first)) << "save " << save;
    EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), lm::json::stringify(*first.find("snap_layouts")));
  }

  // A save prepared against the first snapshot still finds the file it was prepared on.
  const Value* layout_source = first.find("collection_preconditions_v2")->find("sources")->find("layout");
  const std::string contract =
      R"({"protocol":1,"expected_generation":")" + first.find("generation")->text +
      R"(","collection_apply_version":1,"protected_apply":true,"snap_layouts":)" +
      lm::json::stringify(*first.find("snap_layouts")) + R"(,"default_snap_layout":"work",)" +
      R"("collection_preconditions_v2":{"version":2,"sources":{"layout":)" + lm::json::stringify(*layout_source) + "}}}";
  auto validated = sb.config({"validate", "--request", "-"}, contract);
  EXPECT_EQ(validated.status, 0) << validated.out;
  EXPECT_EQ(lmtest::stringMember(validated.out, "code"), "<absent>") << validated.out;
}

TEST(SnapLayoutsCli, ChangesEditTheirValuesAddAndRemoveTables) {
  Sandbox sb;
  lmtest::writeFile(sb.file("layout"), kLayout);
  const Value snapshot = snapshotOf(sb);
  const std::string listed = lm::json::stringify(*snapshot.find("snap_layouts"));

  // The right zone narrower: one value in the file changes, comment and all kept.
  const std::string narrower = lmtest::replaceAll(listed, R"("x":0.5,"y":0,"width":0.5)", R"("x":0.5,"y":0,"width":0.25)");
  ASSERT_NE(narrower, listed);
  Value result = saved(sb, saveRequest(snapshot, narrower, "work"));
  const std::string want = lmtest::replaceAll(kLayout, "y = 0\nwidth = 0.5\nheight = 1\n\n# stacking",
                                              "y = 0\nwidth = 0.25\nheight = 1\n\n# stacking");
  ASSERT_NE(want, kLayout);
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), want);
  EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), narrower);
  if (auto toml = tomlOf(sb.file("layout"))) {
    EXPECT_EQ(at(*toml, {"layout", "snap-layout", "work", "zone", "right", "width"}), "0.25");
    EXPECT_EQ(at(*toml, {"layout", "snap-layout", "work", "my_note"}), "\"keep\"");
  }

  // "tall" goes and "work" gets a third zone; the default follows to a layout that
  // still exists.
  const Value now = result;
  ASSERT_EQ(now.find("snap_layouts")->items.size(), 2u);
  const std::string work = lm::json::stringify(now.find("snap_layouts")->items[1]);
  const std::string with_top =
      "[" + work.substr(0, work.size() - 2) +
      R"(,{"id":"top","name":"Top","complete":true,"x":0,"y":0,"width":1,"height":0.5}]}])";
  result = saved(sb, saveRequest(now, with_top, "work"));
  EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), with_top);
  const std::string text = lmtest::readFile(sb.file("layout"));
  EXPECT_EQ(text.find("tall"), std::string::npos) << text;
  EXPECT_EQ(text.find("# for reading"), std::string::npos) << text;
  EXPECT_NE(text.find("snap_layout = \"work\"\n\n# my desk\n[layout.snap-layout.work]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("height = 1\n\n[layout.snap-layout.work.zone.top]\nname = \"Top\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# left half\n[layout.snap-layout.work.zone.left]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("my_note = \"keep\"  # not read by the compositor\n"), std::string::npos) << text;
  // The table outside the snap layouts stays last, with its comment.
  EXPECT_TRUE(text.ends_with("\n\n# stacking: new windows float centred\n[layout.options.stacking]\nplacement = \"center\"\n"))
      << text;
  if (auto toml = tomlOf(sb.file("layout"))) {
    EXPECT_EQ(at(*toml, {"layout", "snap-layout", "work", "zone", "top", "height"}), "0.5");
    EXPECT_EQ(at(*toml, {"layout", "snap-layout", "tall"}), "<absent>");
    EXPECT_EQ(at(*toml, {"layout", "snap_layout"}), "\"work\"");
  }

  // The left zone goes with its own comment; everything else stays as it was.
  const std::string before = text;
  const Value* zones = result.find("snap_layouts")->items.at(0).find("zones");
  ASSERT_EQ(zones->items.size(), 3u);
  const std::string without_left = lmtest::replaceAll(with_top, lm::json::stringify(zones->items[0]) + ",", "");
  ASSERT_NE(without_left, with_top);
  result = saved(sb, saveRequest(result, without_left, "work"));
  EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), without_left);
  const size_t left_at = before.find("# left half\n");
  const size_t right_at = before.find("[layout.snap-layout.work.zone.right]");
  ASSERT_LT(left_at, right_at);
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), before.substr(0, left_at) + before.substr(right_at));
  if (auto toml = tomlOf(sb.file("layout"))) {
    EXPECT_EQ(at(*toml, {"layout", "snap-layout", "work", "zone", "left"}), "<absent>");
  }
}

TEST(SnapLayoutsCli, TheDefaultInARepeatedLayoutTableFollowsTheReplacement) {
  Sandbox sb;
  const std::string text =
      "[[layout]]\ngaps_outer = 4\nsnap_layout = \"old\"  # picked by hand\n\n"
      "[layout.snap-layout.old]\nname = \"Old\"\n\n"
      "[layout.snap-layout.new]\nname = \"New\"\n";
  lmtest::writeFile(sb.file("layout"), text);
  Value snapshot = snapshotOf(sb);
  EXPECT_EQ(snapshot.find("default_snap_layout")->text, "old");

  // "old" goes: the default names "new" where it was written, comment and all.
  Value result = saved(sb, saveRequest(snapshot, R"([{"id":"new","name":"New","zones":[]}])", "new"));
  EXPECT_EQ(lmtest::readFile(sb.file("layout")),
            "[[layout]]\ngaps_outer = 4\nsnap_layout = \"new\"  # picked by hand\n\n"
            "[layout.snap-layout.new]\nname = \"New\"\n");
  EXPECT_EQ(result.find("default_snap_layout")->text, "new");
  if (auto toml = tomlOf(sb.file("layout"))) {
    EXPECT_EQ(at(*toml, {"layout", "0", "snap_layout"}), "\"new\"");
  }

  // No layouts at all: no default is left naming one.
  result = saved(sb, saveRequest(result, "[]", "new"));
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), "[[layout]]\ngaps_outer = 4\n");
  EXPECT_EQ(result.find("default_snap_layout")->text, "");
  EXPECT_EQ(result.find("snap_layouts")->items.size(), 0u);
  if (auto toml = tomlOf(sb.file("layout"))) {
    EXPECT_EQ(at(*toml, {"layout", "0", "snap_layout"}), "<absent>");
    EXPECT_EQ(at(*toml, {"layout", "0", "gaps_outer"}), "4");
  }
}

// The settings application sends a default whenever layouts exist. Written into
// [layout], it and a table spelled [layout.snap_layout.a] would be one path to a TOML
// reader: the tables take the hyphen spelling, and the file reads as it did.
TEST(SnapLayoutsCli, AWrittenDefaultKeepsAFileOfUnderscoreTablesReadable) {
  Sandbox sb;
  const std::string underscore =
      "[layout]\ngaps_outer = 8\n\n# mine\n[layout.snap_layout.a]\nname = \"A\"\npadding = 4\n"
      "[layout.snap_layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1  # half\n";
  lmtest::writeFile(sb.file("layout"), underscore);
  const auto before = tomlOf(sb.file("layout"));
  const Value snapshot = snapshotOf(sb);
  EXPECT_EQ(snapshot.find("default_snap_layout")->text, "");
  const std::string request = saveRequest(snapshot, lm::json::stringify(*snapshot.find("snap_layouts")), "a");

  auto checked = sb.config({"validate", "--request", "-"}, request);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), underscore);
  const Value result = saved(sb, request);
  const std::string written = lmtest::readFile(sb.file("layout"));
  EXPECT_EQ(written, "[layout]\ngaps_outer = 8\nsnap_layout = \"a\"\n\n# mine\n[layout.snap-layout.a]\nname = \"A\"\n"
                     "padding = 4\n[layout.snap-layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1  # half\n");
  EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), lm::json::stringify(*snapshot.find("snap_layouts")));
  EXPECT_EQ(result.find("default_snap_layout")->text, "a");
  if (auto after = tomlOf(sb.file("layout"))) {
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(at(*after, {"layout", "snap_layout"}), "\"a\"");
    EXPECT_EQ(at(*after, {"layout", "snap-layout"}), at(*before, {"layout", "snap_layout"}));
  }

  // Sent back again, nothing changes.
  saved(sb, sameAgain(result));
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), written);
}

// A header TOML reads as layout -> snap_layout whatever its spelling (quoted parts,
// blanks around the dots, escapes) takes the hyphen in that part when the default is
// written; every other byte of it stays, so the compositor reads it as before. One that
// only looks alike ("layout.snap_layout" quoted whole) is another path and stays.
TEST(SnapLayoutsCli, EveryHeaderTomlReadsUnderTheUnderscorePathTakesTheHyphen) {
  Sandbox sb;
  const std::string spelled =
      "[layout]\ngaps_outer = 8\n\n[layout.\"snap_layout\".a]\nnote = 1\n\n[ layout . snap_layout . b ]\nnote = 2\n\n"
      "[layout.'snap_layout'.c.zone.l]\nnote = 3\n\n[layout.\"snap\\u005flayout\".d]\nnote = 4\n\n"
      "[\"layout.snap_layout\".e]\nnote = 5\n\n[layout.snap-layout.f]\nname = \"F\"\n";
  lmtest::writeFile(sb.file("layout"), spelled);
  const auto before = tomlOf(sb.file("layout"));
  const Value snapshot = snapshotOf(sb);
  EXPECT_EQ(lm::json::stringify(*snapshot.find("snap_layouts")),
            R"([{"id":"f","name":"F","padding":0,"zones":[]}])");
  const Value result = saved(sb, saveRequest(snapshot, lm::json::stringify(*snapshot.find("snap_layouts")), "f"));
  const std::string written = lmtest::readFile(sb.file("layout"));
  EXPECT_EQ(written,
            "[layout]\ngaps_outer = 8\nsnap_layout = \"f\"\n\n[layout.\"snap-layout\".a]\nnote = 1\n\n"
            "[ layout . snap-layout . b ]\nnote = 2\n\n[layout.'snap-layout'.c.zone.l]\nnote = 3\n\n"
            "[layout.\"snap-layout\".d]\nnote = 4\n\n[\"layout.snap_layout\".e]\nnote = 5\n\n"
            "[layout.snap-layout.f]\nname = \"F\"\n");
  EXPECT_EQ(lm::json::stringify(*result.find("snap_layouts")), lm::json::stringify(*snapshot.find("snap_layouts")));
  if (auto after = tomlOf(sb.file("layout"))) {
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(at(*after, {"layout", "snap_layout"}), "\"f\"");
    EXPECT_EQ(at(*after, {"layout", "snap-layout", "a"}), at(*before, {"layout", "snap_layout", "a"}));
    EXPECT_EQ(at(*after, {"layout", "snap-layout", "d"}), at(*before, {"layout", "snap_layout", "d"}));
    EXPECT_EQ(at(*after, {"layout.snap_layout", "e"}), at(*before, {"layout.snap_layout", "e"}));
  }

  // Where TOML already reads a table under the new path, the rename would declare it
  // twice: refused, nothing written.
  const std::string twins = "[layout]\ngaps_outer = 8\n[layout . \"snap_layout\" . a]\npadding = 4\n"
                            "[layout.snap-layout.a]\nname = \"A\"\n";
  lmtest::writeFile(sb.file("layout"), twins);
  const Value again = snapshotOf(sb);
  const Value refused = saved(sb, saveRequest(again, lm::json::stringify(*again.find("snap_layouts")), "a"), 1);
  EXPECT_EQ(refused.find("message")->text, "DuplicateSnapTable");
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), twins);
}

// A table spelled both ways cannot take the hyphen spelling without being declared
// twice: the save is refused and the file left as it was.
TEST(SnapLayoutsCli, ATableSpelledBothWaysIsRefusedWhenTheDefaultIsWritten) {
  Sandbox sb;
  const std::string twins =
      "[layout]\ngaps_outer = 8\n[layout.snap_layout.a]\npadding = 4\n[layout.snap-layout.a]\nname = \"A\"\n";
  lmtest::writeFile(sb.file("layout"), twins);
  const Value snapshot = snapshotOf(sb);
  const Value refused = saved(sb, saveRequest(snapshot, lm::json::stringify(*snapshot.find("snap_layouts")), "a"), 1);
  EXPECT_EQ(refused.find("message")->text, "DuplicateSnapTable");
  EXPECT_EQ(lmtest::readFile(sb.file("layout")), twins);
}

// A table TOML reads under the path a saved layout is written to, spelled so that the
// listing does not read it (quotes, blanks around the dots): the save would declare
// that table twice, which a TOML reader refuses. Refused, nothing written; where the
// paths differ, the save goes and the file still reads.
TEST(SnapLayoutsCli, ALayoutSavedWhereTheFileSpellsItsTableOtherwiseIsRefused) {
  const std::string layout_a = R"([{"id":"a","name":"A","padding":0,"zones":[]}])";
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // empty: refused
  } cases[] = {
      {"quoted, renamed by the default", "[layout.\"snap_layout\".a]\nname = \"A\"\n", ""},
      {"blanks around the dots, under [layout]", "[layout]\nx = 1\n[ layout . snap_layout . a ]\nname = \"A\"\n", ""},
      {"quoted with the hyphen already", "[layout]\nsnap_layout = \"a\"\n[layout.'snap-layout'.a]\nname = \"A\"\n", ""},
      {"a zone of it quoted", "[layout]\nx = 1\n\n[layout.\"snap-layout\".a.zone.l]\nx = 0\n",
       "[layout]\nx = 1\nsnap_layout = \"a\"\n\n[layout.\"snap-layout\".a.zone.l]\nx = 0\n\n"
       "[layout.snap-layout.a]\nname = \"A\"\npadding = 0\n"},
      {"another layout's table quoted", "[layout.\"snap_layout\".b]\nname = \"B\"\n",
       "[layout.\"snap-layout\".b]\nname = \"B\"\n\n[layout]\nsnap_layout = \"a\"\n\n"
       "[layout.snap-layout.a]\nname = \"A\"\npadding = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file("layout"), c.before);
    const Value snapshot = snapshotOf(sb);
    const std::string request = saveRequest(snapshot, layout_a, "a");
    if (c.after.empty()) {
      auto r = sb.config({"apply", "--request", "-"}, request);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"code":"helper_error","message":"DuplicateSnapTable"})" "\n");
      EXPECT_EQ(lmtest::readFile(sb.file("layout")), c.before);
      continue;
    }
    saved(sb, request);
    const std::string written = lmtest::readFile(sb.file("layout"));
    EXPECT_EQ(written, c.after);
    auto reading = lmtest::readToml(written);
    if (reading.available) {
      EXPECT_TRUE(reading.ok) << reading.error << "\n" << written;
    }
  }
}

}  // namespace
