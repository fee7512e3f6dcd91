#include "collections/snap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "support/texts.h"

namespace {

using ConfigDocument::Document;
using lmtest::json;

std::string zonesApplied(std::string text, std::string_view changes) {
  Document doc(std::move(text));
  auto status = operations::applySnapZoneChanges(doc, json(changes));
  return lmtest::textOrError(status, doc.source());
}

std::string layoutsApplied(std::string text, std::string_view layouts, std::string_view default_id) {
  Document doc(std::move(text));
  auto status = operations::replaceSnapLayouts(doc, json(layouts), default_id);
  return lmtest::textOrError(status, doc.source());
}

template <class F>
std::string written(const std::string& text, F write) {
  std::string out;
  lm::json::Writer w(out);
  write(w, Document(text));
  return out;
}

TEST(SnapZones, LegacyZoneChanges) {
  struct Case {
    const char* what;
    std::string text;
    const char* changes;
    std::string want;
  } cases[] = {
      {"a new zone is appended with the hyphen spelling", "[layout]\ngaps = 1\n",
       R"([{"id":"a","x":0.5,"y":"0","width":0.5,"height":1.0}])",
       "[layout]\ngaps = 1\n\n[layout.snap-zone.a]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"},
      {"an existing table keeps its spelling and comments", "[layout.snap_zone.b]\nx = 0.0 # left\ny = 0\n",
       R"([{"op":"update","id":"b","x":0.25,"y":0,"width":0.5,"height":0.5}])",
       "[layout.snap_zone.b]\nx = 0.25 # left\ny = 0\nwidth = 0.5\nheight = 0.5\n"},
      {"a delete removes both spellings, and a later change sees it",
       "[layout.snap-zone.c]\nx = 0\n[mid]\n[layout.snap_zone.c]\ny = 0\n",
       R"([{"op":"delete","id":"c"},{"op":"delete","id":"c"}])", "[mid]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(zonesApplied(c.text, c.changes), c.want) << c.what;

  struct Refusal {
    const char* changes;
    const char* error;
  } refusals[] = {
      {R"([1])", "InvalidSnapZoneChange"},
      {R"([{"id":"e"}])", "InvalidSnapZoneId"},
      {R"([{"id":"ab"}])", "InvalidSnapZoneId"},
      {R"([{"id":"a","op":"move"}])", "InvalidSnapZoneOperation"},
      {R"([{"id":"a","x":0.6,"y":0,"width":0.5,"height":1}])", "InvalidSnapZoneValue"},
      {R"([{"id":"a","x":0,"y":0,"width":0,"height":1}])", "InvalidSnapZoneValue"},
      {R"([{"id":"a","x":0,"y":0,"width":1}])", "InvalidSnapZoneValue"},
      {R"([{"id":"a","x":"half","y":0,"width":1,"height":1}])", "InvalidSnapZoneValue"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(zonesApplied("", r.changes), std::string("error: ") + r.error) << r.changes;
  }
}

// A legacy zone's comment line above its header is its own: a delete takes it, and a key
// added to the zone above goes before it.
TEST(SnapZones, LegacyZoneEditsLeaveTheNextZonesComment) {
  const std::string zones =
      "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\n# right half\n"
      "[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n";
  EXPECT_EQ(zonesApplied(zones, R"([{"op":"delete","id":"a"}])"),
            "# right half\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
  EXPECT_EQ(zonesApplied(zones, R"([{"op":"delete","id":"b"}])"),
            "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\n");
  EXPECT_EQ(zonesApplied(zones, R"([{"id":"a","x":0,"y":0,"width":0.5,"height":1}])"),
            "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n# right half\n"
            "[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
}

TEST(SnapLayouts, ReplacementIsTotalAndRewrittenWithHyphens) {
  const std::string text =
      "[layout]\nsnap_layout = \"old\"\n[layout.snap_layout.old]\nname = \"Old\"\n"
      "[layout.snap_layout.old.zone.z]\nx = 0\n[keep]\nk = 1\n";
  EXPECT_EQ(layoutsApplied(text,
                           R"([{"id":"work","name":"Work \"desk\"","padding":8.0,"zones":[)"
                           R"({"id":"l","x":0,"y":0,"width":0.5,"height":1},{"id":"r","name":"Right","x":"0.5","y":0,"width":0.5,"height":1}]},)"
                           R"({"id":"empty","zones":[]}])",
                           "work"),
            "[layout]\nsnap_layout = \"work\"\n[keep]\nk = 1\n\n[layout.snap-layout.work]\nname = \"Work \\\"desk\\\"\"\n"
            "padding = 8\n\n[layout.snap-layout.work.zone.l]\nname = \"l\"\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n\n"
            "[layout.snap-layout.work.zone.r]\nname = \"Right\"\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n\n"
            "[layout.snap-layout.empty]\nname = \"empty\"\npadding = 0\n");
}

TEST(SnapLayouts, ClearingRemovesTheDefaultFromEveryLayoutTable) {
  // Readers take the last "snap_layout": clearing only the first table would leave the
  // second one naming a layout that no longer exists.
  const std::string text =
      "[layout]\nsnap_layout = \"a\"\ngaps = 1\n[layout.snap-layout.a]\nname = \"A\"\n"
      "[layout]\nsnap_layout = \"a\"\n";
  const std::string cleared = layoutsApplied(text, "[]", "a");
  EXPECT_EQ(cleared, "[layout]\ngaps = 1\n[layout]\n");
  EXPECT_EQ(written(cleared, operations::writeDefaultSnapLayout), "\"\"");
}

TEST(SnapLayouts, Refusals) {
  auto layouts = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"id":"l)") + std::to_string(i) + R"(","zones":[]})";
    return out + "]";
  };
  auto zones = [](int n) {
    std::string out = R"([{"id":"l","zones":[)";
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(R"({"id":"z)") + std::to_string(i) + R"(","x":0,"y":0,"width":1,"height":1})";
    }
    return out + "]}]";
  };
  struct Case {
    std::string layouts;
    const char* default_id;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {layouts(8), "l0", nullptr},
      {layouts(9), "l0", "TooManySnapLayouts"},
      {zones(16), "l", nullptr},
      {zones(17), "l", "InvalidSnapZones"},
      {R"([1])", "l", "InvalidSnapLayout"},
      {R"([{"id":"a.b","zones":[]}])", "a.b", "InvalidSnapLayoutId"},
      {R"([{"id":"a","zones":[]},{"id":"a","zones":[]}])", "a", "DuplicateSnapLayoutId"},
      {R"([{"id":"a"}])", "a", "InvalidSnapZones"},
      {R"([{"id":"a","zones":[1]}])", "a", "InvalidSnapZoneChange"},
      {R"([{"id":"a","zones":[{"x":0}]}])", "a", "InvalidSnapZoneId"},
      {R"([{"id":"a","zones":[{"id":"z","x":0,"y":0,"width":1,"height":1},{"id":"z","x":0,"y":0,"width":1,"height":1}]}])",
       "a", "DuplicateSnapZoneId"},
      {R"([{"id":"a","zones":[{"id":"z","x":0.5,"y":0,"width":1,"height":1}]}])", "a", "InvalidSnapZoneValue"},
      {R"([{"id":"a","zones":[]}])", "b", "InvalidDefaultSnapLayout"},
      {R"([{"id":"a","zones":[]}])", "", "InvalidDefaultSnapLayout"},
      {R"([{"id":"a","padding":512,"zones":[]}])", "a", nullptr},
      {R"([{"id":"a","padding":513,"zones":[]}])", "a", "InvalidSnapLayoutPadding"},
      {R"([{"id":"a","padding":-1,"zones":[]}])", "a", "InvalidSnapLayoutPadding"},
      {R"([{"id":"a","padding":1e300,"zones":[]}])", "a", "InvalidSnapLayoutPadding"},
      {R"([{"id":"a","padding":"8","zones":[]}])", "a", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = layoutsApplied("", c.layouts, c.default_id);
    if (c.error) {
      EXPECT_EQ(got, std::string("error: ") + c.error) << c.layouts;
    } else {
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << c.layouts << " " << got;
    }
  }
}

TEST(SnapZones, CandidateCheck) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[layout.snap-zone.a]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n", true},
      {"[layout.snap-zone.a]\nx = 0.5\ny = 0\nwidth = 0.51\nheight = 1\n", false},
      {"[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0\nheight = 1\n", false},
      {"[layout.snap-zone.a]\nx = -0\ny = 0\nwidth = 1\nheight = 1\n", true},
      {"[layout.snap_zone.q]\nx = 2\nx = 0\ny = 0\nwidth = 1\nheight = 1\n", true},  // the last x counts
      {"[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 1\n", false},
      {"[[layout.snap-zone.a]]\nx = 9\n", true},  // repeated tables are no zones
      {"[layout.snap-layout.w]\nname = \"W\"\n", true},  // a layout table has no geometry
      {"[layout.snap-layout.w.zone.z]\nx = 0\ny = 0\nwidth = 1\nheight = inf\n", false},
  };
  for (const auto& c : cases) {
    auto status = operations::validateConfiguredSnapZones(Document(c.text));
    EXPECT_EQ(status.has_value(), c.ok) << c.text;
    if (!c.ok && !status.has_value()) EXPECT_EQ(status.error(), lm::Error::InvalidSnapZoneValue);
  }
}

TEST(SnapZones, Listings) {
  const std::string none =
      R"([{"id":"a","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"b","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"c","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"d","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0}])";
  EXPECT_EQ(written("", operations::writeSnapZones), none);
  const std::string text =
      "[layout.snap-zone.a]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
      "[layout.snap_zone.b]\nx = 0.5\ny = 0\nwidth = 0.6\nheight = 1\n"
      "[layout.snap-zone.c]\ny = 0\nwidth = 0.5\nheight = 1\n"
      "[layout.snap-zone.d]\nx = 1\n[layout.snap_zone.d]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[[layout.snap-zone.a]]\nx = 0.9\n";
  EXPECT_EQ(written(text, operations::writeSnapZones),
            R"([{"id":"a","configured":true,"complete":true,"x":0.5,"y":0,"width":0.5,"height":1},)"
            R"({"id":"b","configured":true,"complete":false,"x":0.5,"y":0,"width":0.6,"height":1},)"
            R"({"id":"c","configured":true,"complete":false,"x":0,"y":0,"width":0.5,"height":1},)"
            R"({"id":"d","configured":true,"complete":true,"x":0,"y":0,"width":1,"height":1}])");
}

TEST(SnapLayouts, Listings) {
  const std::string text =
      "[layout]\nsnap_layout = 'work'\n"
      "[layout.snap-layout.work.zone.z1]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[layout.snap-layout.work]\nname = \"Work \\\"desk\\\"\"\npadding = 12\n"
      "[layout.snap_layout.work.zone.z2]\nname = 'Two'\nx = 0\n"
      "[layout.snap-layout.solo.zone.s]\nx = 0\ny = 0\nwidth = 0.5\nheight = 0.5\n"
      "[[layout.snap-layout.ghost]]\nname = \"never listed\"\n"
      "[[layout.snap-layout.solo]]\nname = \"Solo\"\npadding = x\n";
  EXPECT_EQ(written(text, operations::writeSnapLayouts),
            R"([{"id":"work","name":"Work \"desk\"","padding":12,"zones":[)"
            R"({"id":"z1","name":"z1","complete":true,"x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"z2","name":"Two","complete":false,"x":0,"y":0,"width":0,"height":0}]},)"
            R"({"id":"solo","name":"Solo","padding":0,"zones":[)"
            R"({"id":"s","name":"s","complete":true,"x":0,"y":0,"width":0.5,"height":0.5}]}])");
  EXPECT_EQ(written(text, operations::writeDefaultSnapLayout), "\"work\"");
  EXPECT_EQ(written("[layout]\n", operations::writeDefaultSnapLayout), "\"\"");
}

}  // namespace
