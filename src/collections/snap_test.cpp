/*
 * Exercises the snap editors and listings of the layout document: legacy zone changes, the total
 * replacement of snap layouts, the geometry check and the three JSON listings. Each editing test
 * builds a Document from text, runs one operation and compares the resulting source, or "error: "
 * and the error name, with the expected text. Many tests then feed the result back through
 * writeSnapLayouts and replaceSnapLayouts, so that the listing, the editor and the byte-for-byte
 * stability are checked together. The last part generates layout files and requests from seeds and
 * checks that every result keeps the same properties.
 */
#include "collections/snap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "collections/collection_schema.h"
#include "store/values.h"
#include "support/texts.h"
#include "support/toml_data.h"
#include "support/toml_reader.h"
#include "support/series.h"

namespace {

using ConfigDocument::Document;
using lmtest::json;

// Runs applySnapZoneChanges on a fresh document; textOrError yields the edited source on success
// or "error: " followed by the error name, which is the form every expected string below uses.
std::string zonesApplied(std::string text, std::string_view changes) {
  Document doc(std::move(text));
  auto status = operations::applySnapZoneChanges(doc, json(changes));
  return lmtest::textOrError(status, doc.source());
}

// Same shape as zonesApplied for replaceSnapLayouts: the default id is passed through as given, so
// an empty one can be tested.
std::string layoutsApplied(std::string text, std::string_view layouts, std::string_view default_id) {
  Document doc(std::move(text));
  auto status = operations::replaceSnapLayouts(doc, json(layouts), default_id);
  return lmtest::textOrError(status, doc.source());
}

// Builds a Document from the text and hands it to one of the write* listings; the JSON the writer
// appends to `out` is returned as a string for direct comparison.
template <class F>
std::string written(const std::string& text, F write) {
  std::string out;
  lm::json::Writer w(out);
  write(w, Document(text));
  return out;
}

// Each change list runs against its own text. The second string of the first case shows that a
// quoted number ("0") is accepted and that numbers are written in short form (1.0 becomes 1).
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
  // The case name is streamed into the failure message so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(zonesApplied(c.text, c.changes), c.want) << c.what;

  // Every refusal starts from an empty document, so the error comes from the change list alone: a
  // non-object entry, an id outside a to d or longer than one letter, an unknown op, x plus width
  // above 1 (0.6 + 0.5), a zero width, a missing height, and a non-numeric string.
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
  // A refused change must leave only the error, never partly edited text.
  for (const auto& r : refusals) {
    EXPECT_EQ(zonesApplied("", r.changes), std::string("error: ") + r.error) << r.changes;
  }
}

// A legacy zone's comment line above its header is its own: a delete takes it, and a key
// added to the zone above goes before it.
TEST(SnapZones, LegacyZoneEditsLeaveTheNextZonesComment) {
  // Zone a lacks height, so the third edit has a key to add; where it lands shows whose comment "#
  // right half" is.
  const std::string zones =
      "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\n# right half\n"
      "[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n";
  // Deleting a takes "# left half" with it but keeps "# right half", which belongs to b.
  EXPECT_EQ(zonesApplied(zones, R"([{"op":"delete","id":"a"}])"),
            "# right half\n[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
  // Deleting the last zone removes only its own header and keys; a's comment and keys stay.
  EXPECT_EQ(zonesApplied(zones, R"([{"op":"delete","id":"b"}])"),
            "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\n");
  // The added "height = 1" goes after a's last key, above b's comment, not after it.
  EXPECT_EQ(zonesApplied(zones, R"([{"id":"a","x":0,"y":0,"width":0.5,"height":1}])"),
            "# left half\n[layout.snap-zone.a]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n# right half\n"
            "[layout.snap-zone.b]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n");
}

// The file holds an underscore-spelled layout "old" with one zone, an unrelated [keep] table and a
// default naming "old"; the request replaces "old" with two new layouts.
TEST(SnapLayouts, ReplacementIsTotalAndRewrittenWithHyphens) {
  const std::string text =
      "[layout]\nsnap_layout = \"old\"\n[layout.snap_layout.old]\nname = \"Old\"\n"
      "[layout.snap_layout.old.zone.z]\nx = 0\n[keep]\nk = 1\n";
  // Expected: the old tables go, the default is rewritten to "work", and the new tables follow
  // [keep] with the hyphen spelling. The name's quotes are escaped again in TOML, padding 8.0
  // becomes 8, the string "0.5" is taken as a number, a zone without a name gets its id as name,
  // and the empty layout gets its id as name and padding 0.
  EXPECT_EQ(layoutsApplied(text,
                           R"([{"id":"work","name":"Work \"desk\"","padding":8.0,"zones":[)"
                           R"({"id":"l","x":0,"y":0,"width":0.5,"height":1},{"id":"r","name":"Right","x":"0.5","y":0,"width":0.5,"height":1}]},)"
                           R"({"id":"empty","zones":[]}])",
                           "work"),
            // Parted from each other as the file parts its tables.
            "[layout]\nsnap_layout = \"work\"\n[keep]\nk = 1\n[layout.snap-layout.work]\nname = \"Work \\\"desk\\\"\"\n"
            "padding = 8\n[layout.snap-layout.work.zone.l]\nname = \"l\"\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n"
            "[layout.snap-layout.work.zone.r]\nname = \"Right\"\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
            "[layout.snap-layout.empty]\nname = \"empty\"\npadding = 0\n");
}

// Two [layout] tables both name "a"; replacing the list with none while passing "a" as default
// removes every snap_layout key.
TEST(SnapLayouts, ClearingRemovesTheDefaultFromEveryLayoutTable) {
  // Readers take the last "snap_layout": clearing only the first table would leave the
  // second one naming a layout that no longer exists.
  const std::string text =
      "[layout]\nsnap_layout = \"a\"\ngaps = 1\n[layout.snap-layout.a]\nname = \"A\"\n"
      "[layout]\nsnap_layout = \"a\"\n";
  // Only the snap_layout lines and the layout table go: gaps and both [layout] headers remain.
  const std::string cleared = layoutsApplied(text, "[]", "a");
  EXPECT_EQ(cleared, "[layout]\ngaps = 1\n[layout]\n");
  // After clearing, the default listing shows an empty string.
  EXPECT_EQ(written(cleared, operations::writeDefaultSnapLayout), "\"\"");
}

// Each request starts from an empty file; layouts(n) builds n zone-less layouts l0, l1, and so on,
// and zones(n) builds one layout "l" with n full-screen zones, so the limits are probed on both
// sides.
TEST(SnapLayouts, Refusals) {
  // For n = 2 this yields [{"id":"l0","zones":[]},{"id":"l1","zones":[]}]; the leading comma is
  // left out for i = 0.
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
  // Rows come in pairs around each limit: 8 layouts pass and 9 fail, 16 zones pass and 17 fail,
  // padding 512 passes and 513, -1 and 1e300 fail. A dotted id, a missing zones array, a default
  // naming no listed layout, and an empty default with layouts present are all refused; a padding
  // sent as the string "8" is accepted.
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
  // Accepted rows are checked only for the absence of the error prefix, not for their text.
  for (const auto& c : cases) {
    std::string got = layoutsApplied("", c.layouts, c.default_id);
    if (c.error) {
      EXPECT_EQ(got, std::string("error: ") + c.error) << c.layouts;
    } else {
      // rfind with position 0 only looks at the very start, so this is a prefix test.
      EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << c.layouts << " " << got;
    }
  }
}

// Only the geometry check runs here, straight on the document text, with no editing first.
TEST(SnapZones, CandidateCheck) {
  // The rows cover a zone that exactly fills the right half (0.5 + 0.5), one that overflows by
  // 0.01, zero width, negative zero, a repeated key where the last value counts, a zone id outside
  // a to d in the underscore spelling (checked too), a missing height, a repeated [[ ]] table
  // (skipped), a layout table without geometry, and a layout zone with infinite height.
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
  // The status is compared with the expected outcome; only failing rows also check the error code.
  for (const auto& c : cases) {
    auto status = operations::validateConfiguredSnapZones(Document(c.text));
    EXPECT_EQ(status.has_value(), c.ok) << c.text;
    // Every failure must be InvalidSnapZoneValue, whatever part of the geometry is wrong.
    if (!c.ok && !status.has_value()) EXPECT_EQ(status.error(), lm::Error::InvalidSnapZoneValue);
  }
}

// On an empty file all four legacy ids are still listed, unconfigured, incomplete and with zero
// geometry.
TEST(SnapZones, Listings) {
  const std::string none =
      R"([{"id":"a","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"b","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"c","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0},)"
      R"({"id":"d","configured":false,"complete":false,"x":0,"y":0,"width":0,"height":0}])";
  EXPECT_EQ(written("", operations::writeSnapZones), none);
  // Zone b overflows (0.5 + 0.6), c has no x, d has a hyphen table with only x = 1 and a later
  // underscore table with full geometry, and a repeated [[layout.snap-zone.a]] adds x = 0.9.
  const std::string text =
      "[layout.snap-zone.a]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
      "[layout.snap_zone.b]\nx = 0.5\ny = 0\nwidth = 0.6\nheight = 1\n"
      "[layout.snap-zone.c]\ny = 0\nwidth = 0.5\nheight = 1\n"
      "[layout.snap-zone.d]\nx = 1\n[layout.snap_zone.d]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[[layout.snap-zone.a]]\nx = 0.9\n";
  // b and c are listed as configured but incomplete with the values they do have, c's missing x as
  // 0. d shows the values of the later underscore table and counts as complete. a keeps x = 0.5,
  // so the repeated table is not read.
  EXPECT_EQ(written(text, operations::writeSnapZones),
            R"([{"id":"a","configured":true,"complete":true,"x":0.5,"y":0,"width":0.5,"height":1},)"
            R"({"id":"b","configured":true,"complete":false,"x":0.5,"y":0,"width":0.6,"height":1},)"
            R"({"id":"c","configured":true,"complete":false,"x":0,"y":0,"width":0.5,"height":1},)"
            R"({"id":"d","configured":true,"complete":true,"x":0,"y":0,"width":1,"height":1}])");
}

// Zone z1 comes before its layout's table, z2 uses the underscore spelling, solo has a plain zone
// table but its name and padding only in a repeated table, and ghost exists only as a repeated
// table.
TEST(SnapLayouts, Listings) {
  const std::string text =
      "[layout]\nsnap_layout = 'work'\n"
      "[layout.snap-layout.work.zone.z1]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[layout.snap-layout.work]\nname = \"Work \\\"desk\\\"\"\npadding = 12\n"
      "[layout.snap_layout.work.zone.z2]\nname = 'Two'\nx = 0\n"
      "[layout.snap-layout.solo.zone.s]\nx = 0\ny = 0\nwidth = 0.5\nheight = 0.5\n"
      "[[layout.snap-layout.ghost]]\nname = \"never listed\"\n"
      "[[layout.snap-layout.solo]]\nname = \"Solo\"\npadding = x\n";
  // work is listed first, with both zones in file order across the two spellings. z2 is incomplete
  // and shows zero geometry. solo takes "Solo" from its repeated table, and its unreadable padding
  // x lists as 0. ghost, with no zone, is absent.
  EXPECT_EQ(written(text, operations::writeSnapLayouts),
            R"([{"id":"work","name":"Work \"desk\"","padding":12,"zones":[)"
            R"({"id":"z1","name":"z1","complete":true,"x":0,"y":0,"width":1,"height":1},)"
            R"({"id":"z2","name":"Two","complete":false,"x":0,"y":0,"width":0,"height":0}]},)"
            R"({"id":"solo","name":"Solo","padding":0,"zones":[)"
            R"({"id":"s","name":"s","complete":true,"x":0,"y":0,"width":0.5,"height":0.5}]}])");
  // The single-quoted default 'work' is listed in its decoded form.
  EXPECT_EQ(written(text, operations::writeDefaultSnapLayout), "\"work\"");
  // A [layout] table without snap_layout lists an empty default.
  EXPECT_EQ(written("[layout]\n", operations::writeDefaultSnapLayout), "\"\"");
}

}  // namespace

namespace {

// A layout file written by hand: an unknown key, comments inside and between the
// tables, and an unrelated table (with its own comment) after the snap layouts.
const std::string kDesk =
    "# Layout settings\n"
    "[layout]\n"
    "gaps_outer = 8\n"
    "snap_layout = \"work\"\n"
    "\n"
    "[layout.snap-layout.work]\n"
    "name = \"Work\"\n"
    "padding = 4\n"
    "my_note = \"keep\"  # not read by the compositor\n"
    "\n"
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

// Listing of snap layouts as JSON, in the very form replaceSnapLayouts accepts as a request.
std::string listingOf(const std::string& text) { return written(text, operations::writeSnapLayouts); }

// Reads the raw snap_layout value of the "layout" table and decodes its TOML quoting. A missing
// key gives the empty string, which replaceSnapLayouts then receives as the default.
std::string defaultOf(const std::string& text) {
  auto raw = Document(text).getRaw("layout", "snap_layout");
  return raw ? operations::decodeTomlText(*raw) : std::string();
}

// The snapshot's own listing sent back, as the settings application does on save.
std::string sentBack(const std::string& text) { return layoutsApplied(text, listingOf(text), defaultOf(text)); }

// Each text is sent back twice: the first time must change nothing, and so must the second, run on
// the first result.
TEST(SnapLayouts, TheListingSentBackChangesNoByte) {
  const std::string cases[] = {
      kDesk,
      // Underscore spelling, a zone above its layout table, single quotes, a layout
      // with zones only, a padding that does not read, no final line feed.
      "[layout.snap_layout.w.zone.b]\nname = 'B'\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
      "[other]\nk = 1\n"
      "[layout.snap_layout.w]\nname = 'W'\npadding = x\n"
      "[layout.snap-layout.solo.zone.s]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[layout]\nsnap_layout = 'solo'",
      // Carriage returns, and a repeated table that the listing reads as a layout's.
      "[layout]\r\nsnap_layout = \"a\"\r\n[layout.snap-layout.a.zone.z]\r\nx = 0.25\r\ny = 0\r\nwidth = 0.5\r\n"
      "height = 0.5\r\n[[layout.snap-layout.a]]\r\nname = \"A\"\r\npadding = 3\r\n",
      // The default only in a repeated [[layout]] table.
      "[[layout]]\nsnap_layout = \"a\"\n[layout.snap-layout.a]\nname = \"A\"\n",
      // A plain layout table that a repeated one of the same name shadows.
      "[layout.snap-layout.a]\nname = \"P\"\n[[layout.snap-layout.a]]\nname = \"R\"\n[layout]\nsnap_layout = \"a\"\n",
  };
  // Texts cover both spellings, zones before their layout, single quotes, an unreadable padding, a
  // missing final line feed, CRLF line ends, repeated tables and a default held only by
  // [[layout]].
  for (const auto& text : cases) {
    const std::string once = sentBack(text);
    EXPECT_EQ(once, text);
    EXPECT_EQ(sentBack(once), text);
  }
}

// Each case makes one textual change to kDesk, takes the listing of the changed text as the
// request and applies it to the unchanged kDesk.
TEST(SnapLayouts, AChangedValueIsRewrittenInPlace) {
  // Each request is what the listing shows after the change: the listing after the
  // replacement must show exactly it, and the file differ only in `from` -> `to`.
  struct Case {
    const char* what;
    std::string from, to;
    std::string default_id = "work";
  } cases[] = {
      {"a zone's width", "width = 0.5\nheight = 1\n\n# stacking", "width = 0.25\nheight = 1\n\n# stacking"},
      {"a value with a comment", "x = 0.5   # right", "x = 0.25   # right"},
      {"the layout's name", "name = \"Work\"", "name = \"Desk \\\"A\\\"\""},
      {"the padding", "padding = 4", "padding = 512"},
      {"a zone's name", "name = \"Left\"", "name = \"Links\""},
  };
  // The default stays "work" in every case, so only the changed value may differ.
  for (const auto& c : cases) {
    // The wanted file is kDesk with the one substitution.
    const std::string want = lmtest::replaceAll(kDesk, c.from, c.to);
    // Guards against a `from` that kDesk does not contain, which would make the case pass
    // trivially.
    ASSERT_NE(want, kDesk) << c.what;
    // The request is read off the wanted text, so it carries exactly the values the edit must
    // write.
    const std::string request = listingOf(want);
    const std::string got = layoutsApplied(kDesk, request, c.default_id);
    EXPECT_EQ(got, want) << c.what;
    // The listing of the result must read back as the request it came from.
    EXPECT_EQ(listingOf(got), request) << c.what;
  }
}

// Layout w has only an unknown key and no name or padding, and the zone has no name; the file has
// no [layout] table at all.
TEST(SnapLayouts, AMissingValueIsAddedToItsTable) {
  const std::string text =
      "[layout.snap-layout.w]\nmy_note = 1\n\n[layout.snap-layout.w.zone.z]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "\n[tail]\nt = 1\n";
  // The missing name and padding are added after my_note, before the blank line. The zone name
  // goes after height. A new [layout] table holding the default is appended at the end of the
  // file, after a blank line, behind [tail].
  EXPECT_EQ(layoutsApplied(text,
                           R"([{"id":"w","name":"Wide","padding":2,"zones":[)"
                           R"({"id":"z","name":"Zed","x":0,"y":0,"width":1,"height":1}]}])",
                           "w"),
            "[layout.snap-layout.w]\nmy_note = 1\nname = \"Wide\"\npadding = 2\n\n"
            "[layout.snap-layout.w.zone.z]\nx = 0\ny = 0\nwidth = 1\nheight = 1\nname = \"Zed\"\n\n"
            "[tail]\nt = 1\n\n[layout]\nsnap_layout = \"w\"\n");
}

TEST(SnapLayouts, LayoutsAndZonesAreAddedBesideTheirsAndRemoved) {
  // Shared request pieces: `work` is an unclosed layout object that each case completes with its
  // zone list, and `top_table` is the exact text a new zone "top" is written as.
  const std::string zone = R"("x":0,"y":0,"width":0.5,"height":1)";
  const std::string left = R"({"id":"left","name":"Left","complete":true,)" + zone + "}";
  const std::string right = R"({"id":"right","name":"Right","complete":true,"x":0.5,"y":0,"width":0.5,"height":1})";
  const std::string top = R"({"id":"top","name":"top","complete":true,"x":0,"y":0,"width":1,"height":0.5})";
  const std::string work = R"({"id":"work","name":"Work","padding":4,"zones":[)";
  const std::string top_table = "[layout.snap-layout.work.zone.top]\nname = \"top\"\nx = 0\ny = 0\nwidth = 1\nheight = 0.5\n";
  // The text a new layout "solo" with one zone s is written as; name and padding default to the id
  // and 0.
  const std::string solo_tables =
      "[layout.snap-layout.solo]\nname = \"solo\"\npadding = 0\n\n"
      "[layout.snap-layout.solo.zone.s]\nname = \"s\"\nx = 0\ny = 0\nwidth = 1\nheight = 1\n";
  const std::string solo = R"({"id":"solo","name":"solo","padding":0,"zones":[)"
                           R"({"id":"s","name":"s","complete":true,"x":0,"y":0,"width":1,"height":1}]})";
  // The comment and header of the unrelated table after the snap layouts; new tables must land
  // above this comment, not between it and its header.
  const std::string stacking = "# stacking: new windows float centred\n[layout.options.stacking]\n";
  // left_table is the text from zone left's header up to zone right's header, taking in its
  // trailing blank line, so removing it leaves right directly after the layout's blank line.
  const size_t left_at = kDesk.find("[layout.snap-layout.work.zone.left]");
  const std::string left_table =
      kDesk.substr(left_at, kDesk.find("[layout.snap-layout.work.zone.right]") - left_at);
  // Each case names where a new table lands, gives the request, the default and the expected kDesk
  // edit.
  struct Case {
    const char* what;
    std::string request, default_id, want;
  } cases[] = {
      {"a zone after the last one goes behind it, above the next table's comment",
       "[" + work + left + "," + right + "," + top + "]}]", "work",
       lmtest::replaceAll(kDesk, stacking, top_table + "\n" + stacking)},
      {"a zone between two goes in front of the next one",
       "[" + work + left + "," + top + "," + right + "]}]", "work",
       lmtest::replaceAll(kDesk, "[layout.snap-layout.work.zone.right]",
                          top_table + "\n[layout.snap-layout.work.zone.right]")},
      {"a new layout goes behind the last snap layout table",
       "[" + work + left + "," + right + "]}," + solo + "]", "solo",
       lmtest::replaceAll(lmtest::replaceAll(kDesk, stacking, solo_tables + "\n" + stacking), "snap_layout = \"work\"",
                          "snap_layout = \"solo\"")},
      {"a new layout put first goes in front of the first one",
       "[" + solo + "," + work + left + "," + right + "]}]", "work",
       lmtest::replaceAll(kDesk, "[layout.snap-layout.work]\n", solo_tables + "\n[layout.snap-layout.work]\n")},
      {"a removed zone goes", "[" + work + right + "]}]", "work", lmtest::replaceAll(kDesk, left_table, "")},
  };
  // Besides the text, each result must list as its request and be stable when sent back.
  for (const auto& c : cases) {
    const std::string got = layoutsApplied(kDesk, c.request, c.default_id);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(listingOf(got), c.request) << c.what;
    EXPECT_EQ(sentBack(got), got) << c.what;
  }
}

// Layout b and its zone are the last tables, each preceded by a blank line; the request keeps only
// a.
TEST(SnapLayouts, RemovingTheLastTableLeavesNoBlankLineBehind) {
  const std::string text =
      "[layout]\nsnap_layout = \"a\"\n\n[layout.snap-layout.a]\nname = \"A\"\n\n"
      "[layout.snap-layout.b]\nname = \"B\"\n\n[layout.snap-layout.b.zone.z]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n";
  // Both b tables go with the blank lines between them and a, so the file ends at a's last key,
  // without a trailing blank line.
  EXPECT_EQ(layoutsApplied(text, R"([{"id":"a","name":"A","zones":[]}])", "a"),
            "[layout]\nsnap_layout = \"a\"\n\n[layout.snap-layout.a]\nname = \"A\"\n");
}

// The snap tables a, a.zone.x, a.zone.y, b and b.zone.z are interleaved with [keep.one],
// [keep.two] and [layout]. The request reverses the layouts and a's zones.
TEST(SnapLayouts, TheOrderOfTheRequestIsTheOrderOfTheListing) {
  const std::string text =
      "[layout.snap-layout.a]\nname = \"A\"\n"
      "[layout.snap-layout.a.zone.x]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[keep.one]\nk = 1\n"
      "[layout.snap-layout.a.zone.y]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[layout.snap-layout.b]\nname = \"B\"\n"
      "[keep.two]\nk = 2\n"
      "[layout.snap-layout.b.zone.z]\nx = 0\ny = 0\nwidth = 1\nheight = 1\n"
      "[layout]\nsnap_layout = \"a\"\n";
  // Builds a full-screen zone object whose name equals its id, as the listing would print it.
  auto zone = [](const char* id) {
    return std::string(R"({"id":")") + id + R"(","name":")" + id + R"(","complete":true,"x":0,"y":0,"width":1,"height":1})";
  };
  const std::string request = R"([{"id":"b","name":"B","padding":0,"zones":[)" + zone("z") +
                              R"(]},{"id":"a","name":"A","padding":0,"zones":[)" + zone("y") + "," + zone("x") + "]}]";
  // Only the order of the listing is compared; the placement of tables is checked through the
  // unrelated ones that follow.
  const std::string got = layoutsApplied(text, request, "a");
  EXPECT_EQ(listingOf(got), request);
  // Only snap layout tables moved: the others keep their order and their text.
  EXPECT_LT(got.find("[keep.one]\nk = 1\n"), got.find("[keep.two]\nk = 2\n"));
  // [layout] stays after [keep.two], as in the source.
  EXPECT_LT(got.find("[keep.two]"), got.find("[layout]\nsnap_layout = \"a\"\n"));
  EXPECT_EQ(sentBack(got), got);
}

// `zone` is a shared full-screen geometry block for the zone tables below.
TEST(SnapLayouts, AMovedTableTakesItsOwnComments) {
  const std::string zone = "x = 0\ny = 0\nwidth = 1\nheight = 1\n";
  // Two layouts, each with its own comment line and blank line, are followed by a commented
  // unrelated table and [layout].
  const std::string layouts =
      "# A\n[layout.snap-layout.a]\nname = \"A\"\n\n# B\n[layout.snap-layout.b]\nname = \"B\"\n\n"
      "# stacking\n[layout.options.stacking]\nk = 1\n[layout]\nsnap_layout = \"a\"\n";
  // Swapping a and b moves each header with its comment and following blank line; the stacking
  // table and its comment stay where they were.
  EXPECT_EQ(layoutsApplied(layouts, R"([{"id":"b","name":"B","zones":[]},{"id":"a","name":"A","zones":[]}])", "a"),
            "# B\n[layout.snap-layout.b]\nname = \"B\"\n\n# A\n[layout.snap-layout.a]\nname = \"A\"\n\n"
            "# stacking\n[layout.options.stacking]\nk = 1\n[layout]\nsnap_layout = \"a\"\n");
  // Moved to the end of the file, a zone keeps a blank line in front of it instead of
  // leaving one behind it.
  const std::string zones = "[layout]\nsnap_layout = \"a\"\n[layout.snap-layout.a]\n\n# one\n[layout.snap-layout.a.zone.one]\n" + zone +
                            "\n# two\n[layout.snap-layout.a.zone.two]\n" + zone;
  // Zone one moves behind zone two, which is the last table, so it takes the blank line before it
  // and leaves none at the file's end.
  EXPECT_EQ(layoutsApplied(zones,
                           R"([{"id":"a","zones":[{"id":"two","x":0,"y":0,"width":1,"height":1},)"
                           R"({"id":"one","x":0,"y":0,"width":1,"height":1}]}])",
                           "a"),
            "[layout]\nsnap_layout = \"a\"\n[layout.snap-layout.a]\n\n# two\n[layout.snap-layout.a.zone.two]\n" + zone +
                "\n# one\n[layout.snap-layout.a.zone.one]\n" + zone);
}

// Both a [layout] table and a [[layout]] table hold snap_layout = "a", the latter single-quoted
// and with a trailing comment.
TEST(SnapLayouts, TheDefaultFollowsEveryLayoutTableThatHoldsIt) {
  const std::string text =
      "[layout]\nsnap_layout = \"a\"\n[layout.snap-layout.a]\nname = \"A\"\n"
      "[layout.snap-layout.b]\nname = \"B\"\n[[layout]]\ngaps = 2\nsnap_layout = 'a'  # mine\n";
  // `listed` is the default listing expected after the edit.
  struct Case {
    const char* request;
    const char* default_id;
    std::string want;
    const char* listed;
  } cases[] = {
      {R"([{"id":"b","name":"B","zones":[]}])", "b",
       "[layout]\nsnap_layout = \"b\"\n[layout.snap-layout.b]\nname = \"B\"\n"
       "[[layout]]\ngaps = 2\nsnap_layout = \"b\"  # mine\n",
       "\"b\""},
      {"[]", "a", "[layout]\n[[layout]]\ngaps = 2\n", "\"\""},
      {R"([{"id":"a","name":"A","zones":[]},{"id":"b","name":"B","zones":[]}])", "a", text, "\"a\""},
  };
  // The first row changes the default to b, so both snap_layout values are rewritten in double
  // quotes and the "# mine" comment stays. The second clears it from both tables. The third
  // changes nothing, so the text comes back whole.
  for (const auto& c : cases) {
    const std::string got = layoutsApplied(text, c.request, c.default_id);
    EXPECT_EQ(got, c.want) << c.request;
    EXPECT_EQ(written(got, operations::writeDefaultSnapLayout), c.listed) << c.request;
  }
  // With no default written anywhere, it joins the last table named "layout".
  EXPECT_EQ(layoutsApplied("[[layout]]\ngaps = 1\n[tail]\n", R"([{"id":"a","zones":[]}])", "a"),
            "[[layout]]\ngaps = 1\nsnap_layout = \"a\"\n[tail]\n[layout.snap-layout.a]\nname = \"a\"\npadding = 0\n");
}

// Once a default is written, a TOML reader must still read the file: the key
// "snap_layout" of [layout] and a table [layout.snap_layout.x] are the same path to
// it, so the tables take the hyphen spelling (headers only). A file whose default is
// left as it was keeps every byte (TheListingSentBackChangesNoByte).
TEST(SnapLayouts, AWrittenDefaultGivesUnderscoreTablesTheHyphenSpelling) {
  // An underscore layout with one zone and no default written anywhere; sending it back with
  // default "a" adds a snap_layout key.
  const std::string a =
      "[layout]\ngaps_outer = 8\n\n[layout.snap_layout.a]\nname = \"A\"\npadding = 4\n"
      "[layout.snap_layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n";
  // A default "b" changes to "a" in a file whose first header has blanks and a trailing comment,
  // and with an unknown key and an unrelated sub-table [layout.snap_layout.a.hints].
  const std::string commented =
      "[layout]\nsnap_layout = \"b\"\n# work\n[ layout.snap_layout.a ]  # mine\nname = \"A\"\nmy_note = 1\n"
      "[layout.snap_layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n[layout.snap_layout.a.hints]\nh = 1\n"
      "[layout.snap_layout.b]\nname = \"B\"\n";
  // Rows whose `want` is an error stop after the text comparison.
  struct Case {
    const char* what;
    std::string text;
    std::string layouts;
    const char* default_id;
    std::string want;
  } cases[] = {
      {"the snapshot's own listing sent back with a new default", a,
       R"([{"id":"a","name":"A","padding":4,"zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1}]}])", "a",
       "[layout]\ngaps_outer = 8\nsnap_layout = \"a\"\n\n[layout.snap-layout.a]\nname = \"A\"\npadding = 4\n"
       "[layout.snap-layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n"},
      {"a changed default: comments, blanks and unknown keys and tables stay", commented,
       R"([{"id":"a","name":"A","zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1}]},{"id":"b","name":"B","zones":[]}])",
       "a",
       "[layout]\nsnap_layout = \"a\"\n# work\n[ layout.snap-layout.a ]  # mine\nname = \"A\"\nmy_note = 1\n"
       "[layout.snap-layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n[layout.snap-layout.a.hints]\nh = 1\n"
       "[layout.snap-layout.b]\nname = \"B\"\n"},
      {"a new zone of a renamed layout is spelled as it now is", a,
       R"([{"id":"a","name":"A","padding":4,"zones":[{"id":"l","x":0,"y":0,"width":0.5,"height":1},)"
       R"({"id":"r","x":0.5,"y":0,"width":0.5,"height":1}]}])",
       "a",
       "[layout]\ngaps_outer = 8\nsnap_layout = \"a\"\n\n[layout.snap-layout.a]\nname = \"A\"\npadding = 4\n"
       "[layout.snap-layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n"
       "[layout.snap-layout.a.zone.r]\nname = \"r\"\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"},
      {"repeated tables of both spellings are one array", "[[layout.snap_layout.a.zone]]\nk = 1\n"
       "[[layout.snap-layout.a.zone]]\nk = 2\n[layout.snap-layout.a]\nname = \"A\"\n",
       R"([{"id":"a","name":"A","zones":[]}])", "a",
       "[[layout.snap-layout.a.zone]]\nk = 1\n[[layout.snap-layout.a.zone]]\nk = 2\n[layout.snap-layout.a]\nname = \"A\"\n"
       "[layout]\nsnap_layout = \"a\"\n"},
      // The hyphen name is taken: renamed, the table would be declared twice.
      {"a layout table spelled both ways", "[layout.snap_layout.a]\npadding = 2\n[layout.snap-layout.a]\nname = \"A\"\n",
       R"([{"id":"a","name":"A","padding":2,"zones":[]}])", "a", "error: DuplicateSnapTable"},
      {"a plain table beside a repeated one of the other spelling",
       "[layout.snap_layout.a]\nname = \"P\"\n[[layout.snap-layout.a]]\nname = \"R\"\n",
       R"([{"id":"a","name":"R","zones":[]}])", "a", "error: DuplicateSnapTable"},
  };
  // Successful rows must list as their expected text does and, where a TOML reader is available,
  // read as valid TOML.
  for (const auto& c : cases) {
    const std::string got = layoutsApplied(c.text, c.layouts, c.default_id);
    EXPECT_EQ(got, c.want) << c.what;
    // An error result has no listing or TOML reading to compare.
    if (got.starts_with("error: ")) continue;
    EXPECT_EQ(listingOf(got), listingOf(c.want)) << c.what;
    // readToml reports whether a reader could run at all; without one, only the text checks hold.
    const auto reading = lmtest::readToml(got);
    if (reading.available) {
      EXPECT_TRUE(reading.ok) << c.what << ": " << reading.error;
    }
  }
  // The underscore spelling is left where no default is written.
  const std::string kept = "[layout.snap_layout.a]\nname = \"A\"\n[layout]\nsnap_layout = \"a\"\n";
  // Sending the same default back writes nothing, so the underscore header stays and the text is
  // unchanged.
  EXPECT_EQ(layoutsApplied(kept, R"([{"id":"a","name":"A","zones":[]}])", "a"), kept);
}

// Zone l of layout a and layout b are removed. Each takes its own comment line ("# left half", "#
// B") but not the next table's.
TEST(SnapLayouts, ARemovedTableTakesItsOwnCommentsAndLeavesTheNextOnes) {
  const std::string text =
      "[layout]\nsnap_layout = \"a\"\n\n# A is for work\n[layout.snap-layout.a]\nname = \"A\"\n"
      "# left half\n[layout.snap-layout.a.zone.l]\nx = 0\ny = 0\nwidth = 0.5\nheight = 1\n"
      "# right half\n[layout.snap-layout.a.zone.r]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
      "# B\n[layout.snap-layout.b]\nname = \"B\"\n"
      "# stacking: centred\n[layout.options.stacking]\nplacement = \"center\"\n";
  // "# right half" and "# stacking: centred" stay with the tables they stand above.
  const std::string got = layoutsApplied(
      text, R"([{"id":"a","name":"A","zones":[{"id":"r","x":0.5,"y":0,"width":0.5,"height":1}]}])", "a");
  EXPECT_EQ(got,
            "[layout]\nsnap_layout = \"a\"\n\n# A is for work\n[layout.snap-layout.a]\nname = \"A\"\n"
            "# right half\n[layout.snap-layout.a.zone.r]\nx = 0.5\ny = 0\nwidth = 0.5\nheight = 1\n"
            "# stacking: centred\n[layout.options.stacking]\nplacement = \"center\"\n");
}

}  // namespace

namespace {

// Layout files put together from pieces people write (either spelling, zones above or
// below their layout, duplicates, repeated tables, comments, blank lines, carriage
// returns, unknown keys and other tables in between), and requests drawn at random.
class Pieces {
 public:
  // The seed is scrambled into the initial state, and 1 is added so that seed 0 does not start
  // from state 0.
  explicit Pieces(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  // One 64-bit linear congruential step. The value comes from the high bits above bit 33, reduced
  // modulo n; n must be non-zero.
  size_t below(size_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state_ >> 33) % n);
  }
  // Picks one element of a built-in array, each with roughly equal chance, through below.
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // Builds one layout file. A quarter of the files use CRLF line ends, and each holds 1 to 9
  // pieces, each piece optionally with a comment before it, a stray key and a blank line after it.
  std::string layoutFile() {
    const char* eol = below(4) == 0 ? "\r\n" : "\n";
    std::string out;
    const size_t tables = 1 + below(9);
    for (size_t i = 0; i < tables; ++i) {
      if (below(3) == 0) out += pick({"# about the next one", "#", "  # indented"}) + std::string(eol);
      // A third of the pieces use the underscore spelling of the snap namespace.
      const char* listed = below(3) == 0 ? "layout.snap_layout." : "layout.snap-layout.";
      // Spelled so that TOML reads the path the listing's spelling names, yet the
      // listing does not read it.
      const char* prefix = below(6) == 0 ? pick({"layout.\"snap_layout\".", "layout.'snap-layout'.",
                                                 " layout . snap_layout . ", "layout . \"snap-layout\" . "})
                                         : listed;
      // Only three layout ids are used, so pieces often hit the same layout and produce duplicate
      // or split tables.
      const std::string layout = pick({"a", "b", "c"});
      // Cases 0 and 1 are layout tables, 2 and 3 zone tables, and 4 to 6 are tricky shapes; the
      // default branch covers 6 and 7 with [layout], [[layout]] or unrelated tables.
      switch (below(8)) {
        case 0:
        case 1:
          out += std::string("[") + prefix + layout + "]" + eol;
          if (below(2)) out += std::string("name = \"") + pick({"A", "Work", "a"}) + "\"" + eol;
          if (below(2)) out += std::string("padding = ") + pick({"0", "4", "x"}) + eol;
          break;
        case 2:
        case 3:
          out += std::string("[") + prefix + layout + ".zone." + pick({"x", "y", "z"}) + "]" + eol;
          if (below(2)) out += std::string("name = '") + pick({"X", "Left"}) + "'" + eol;
          out += std::string("x = ") + pick({"0", "0.5"}) + eol + "y = 0" + eol;
          // Four in five zones get a width; the rest stay incomplete.
          if (below(5)) out += std::string("width = 0.5") + eol;
          // The trailing comment checks that a value's comment survives a rewrite.
          out += std::string("height = ") + pick({"1", "0.25"}) + "  # tall" + eol;
          break;
        case 4:
          // A repeated table the listing reads as the layout's table.
          out += std::string("[") + listed + layout + "]" + eol + "name = \"P\"" + eol;
          // The repeated table always uses the hyphen spelling, while the plain one before it may
          // be spelled either way.
          out += std::string("[[layout.snap-layout.") + layout + "]]" + eol + "name = \"R\"" + eol;
          break;
        case 5:
          // Tables TOML makes from dotted keys and inline tables, which the line
          // grammar reads as keys: beside the layouts, or where they will be written.
          out += std::string("[layout]") + eol;
          out += pick({"snap-layout.", "snap_layout.", "notes."}) + layout + ".name = \"Q\"" + eol;
          if (below(2)) out += std::string(pick({"snap-layout = { ", "misc = { ", "snap_layout = { "})) + layout +
                               " = { name = \"Q\" } }" + eol;
          break;
        case 6:
          out += std::string(pick({"[layout.snap-layout]", "[layout.\"snap_layout\"]", "[layout.snap-layout.a]"})) + eol;
          out += layout + pick({".name = \"A\"", " = { name = \"A\" }", ".zone.x = { x = 0 }"}) + eol;
          // A string line repeating a real header: to the line grammar the file then
          // seems to declare that table twice.
          if (below(3) == 0) out += std::string("[misc]") + eol + "notes = '''" + eol + "[misc]" + eol + "# x'''" + eol;
          break;
        default:
          out += std::string(pick({"[layout]", "[[layout]]", "[other]", "[layout.options.stacking]"})) + eol;
          // The default may name "gone", which no request lists.
          if (below(2)) out += std::string("snap_layout = \"") + pick({"a", "b", "gone"}) + "\"" + eol;
          out += std::string("k = 1") + eol;
      }
      if (below(3) == 0) out += std::string("my_note = \"keep\"") + eol;
      if (below(2)) out += eol;
    }
    // About one file in five loses its last character, so files without a final line feed are
    // covered.
    if (below(5) == 0 && !out.empty()) out.pop_back();
    return out;
  }

  // A request in the listing's own form, so the listing after it must read the same.
  std::string request() {
    // Draws 0 to 3 layouts with distinct ids from a to d, each with 0 to 3 distinct zones, and
    // writes them exactly as writeSnapLayouts would list them, complete flag included.
    std::string out = "[";
    std::vector<std::string> ids = {"a", "b", "c", "d"};
    const size_t layouts = below(4);
    for (size_t i = 0; i < layouts; ++i) {
      const std::string id = ids[below(ids.size())];
      // Removing the chosen id keeps the ids of one request distinct, so DuplicateSnapLayoutId
      // never occurs.
      std::erase(ids, id);
      out += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":")" + pick({"A", "Work", "a"}) +
             R"(","padding":)" + pick({"0", "4"}) + R"(,"zones":[)";
      std::vector<std::string> zones = {"x", "y", "z", "w"};
      const size_t count = below(4);
      for (size_t z = 0; z < count; ++z) {
        const std::string zone = zones[below(zones.size())];
        std::erase(zones, zone);
        // width is always 0.5 and x at most 0.5, so every zone fits the output and the geometry
        // check never refuses.
        out += std::string(z ? "," : "") + R"({"id":")" + zone + R"(","name":")" + pick({"X", "x", "y"}) +
               R"(","complete":true,"x":)" + pick({"0", "0.5"}) + R"(,"y":0,"width":0.5,"height":)" +
               pick({"1", "0.25"}) + "}";
      }
      out += "]}";
    }
    return out + "]";
  }

 private:
  // Advanced by every below call, so a seed gives the same file and request on every run.
  uint64_t state_;
};

// The header lines outside the snap layout namespace, in file order.
std::vector<std::string> otherHeaders(const std::string& text) {
  std::vector<std::string> out;
  const Document doc(text);
  // Index 0 is skipped; every name parseSnapTablePath accepts is left out, which leaves the
  // headers the snap edits must not touch.
  for (const auto& t : doc.tables()) {
    if (t.index != 0 && !collection_schema::parseSnapTablePath(t.name)) out.push_back(t.name);
  }
  return out;
}

// Every "snap_layout" of a table named layout, in file order.
std::vector<std::string> defaults(const std::string& text) {
  const Document doc(text);
  std::vector<std::string> out;
  for (const auto& e : doc.entries()) {
    // The table_index check comes before doc.table, so that lookup is made only for an index other
    // than 0.
    if (e.key == "snap_layout" && e.table_index != 0 && doc.table(e.table_index)->name == "layout") out.push_back(e.value);
  }
  return out;
}

// A header of the snap namespace spelled with quotes or blanks, which the listing does
// not read.
bool spelledOtherwise(const std::string& text) {
  for (const auto& t : Document(text).tables()) {
    // Matches any table whose name contains "snap" together with a quote or a space.
    if (t.name.find("snap") != std::string::npos && t.name.find_first_of("\"' ") != std::string::npos) return true;
  }
  return false;
}

// The header name as the rename of a written default leaves it: layout -> snap_layout
// takes the hyphen, in whatever quotes and blanks.
std::string renamedSpelling(std::string name) {
  // The name must start, after blanks, with "layout" followed only by blanks up to the first dot.
  // For " layout . snap_layout . a", first is 1 and the dot is at 8, the next non-blank after
  // "layout" is that dot, part lands on the 's' at 10, and index 14, the underscore, becomes a
  // hyphen.
  const size_t first = name.find_first_not_of(' ');
  const size_t dot = name.find('.');
  if (first == std::string::npos || dot == std::string::npos || name.compare(first, 6, "layout") != 0 ||
      name.find_first_not_of(' ', first + 6) != dot) {
    return name;
  }
  // Quotes and blanks after the dot are skipped, so the quoted form "layout.\"snap_layout\".a" is
  // renamed too.
  const size_t part = name.find_first_not_of(" \"'", dot + 1);
  if (part != std::string::npos && name.compare(part, 11, "snap_layout") == 0) name[part + 4] = '-';
  return name;
}

// True when some table named "layout.snap_layout.X" has a twin "layout.snap-layout.X"; 19 is the
// length of the underscore prefix, so substr(19) is the remainder X.
bool spelledBothWays(const std::string& text) {
  std::set<std::string> names;
  for (const auto& t : Document(text).tables()) names.insert(t.name);
  for (const auto& name : names) {
    if (name.starts_with("layout.snap_layout.") && names.contains("layout.snap-layout." + name.substr(19))) return true;
  }
  return false;
}

TEST(SnapLayouts, AnyFileAndRequestGiveTheRequestedListingAndAStableText) {
  // Counts files a TOML reader accepted, those spelled otherwise among them, refusals of such
  // files as DuplicateSnapTable, and results left invalid by the reading; the last three must each
  // occur at least once.
  size_t valid = 0, otherwise_valid = 0, refused_valid = 0, refused_by_reading = 0;
  // The number of seeds comes from lmtest::seriesLength, given 5000.
  for (uint32_t seed = 0; seed < static_cast<uint32_t>(lmtest::seriesLength(5000)); ++seed) {
    Pieces pieces(seed);
    const std::string text = pieces.layoutFile();
    // Sent back as listed, wherever the listing is a valid request, nothing changes.
    // (An empty listing with a default naming nothing clears that default.)
    const std::string back = sentBack(text);
    // Only a result without an error prefix is compared with the text.
    if (back.rfind("error: ", 0) != 0 && (listingOf(text) != "[]" || defaultOf(text).empty())) {
      ASSERT_EQ(back, text) << "seed " << seed;
    }

    const std::string request = pieces.request();
    // The default is the first layout's id: the request opens with [{"id":" (eight characters), so
    // index 8 is that id's single letter. "[]" has size 2 and gives an empty default.
    const std::string default_id = request.size() > 9 ? request.substr(8, 1) : "";
    const std::string got = layoutsApplied(text, request, default_id);
    // Whether a TOML reader accepts the generated file, before any edit.
    const bool toml_before = lmtest::tomlData(text).has_value();
    // A file a TOML reader read and no longer reads is refused by the reading of the
    // whole candidate, with nothing written; everything below holds for what is written.
    if (toml_before && got.rfind("error: ", 0) != 0 && !lmtest::tomlData(got)) {
      // Such files are set aside uncounted by the other checks.
      ++refused_by_reading;
      continue;
    }
    // This refusal is allowed only for the file shapes the header names.
    if (got == "error: DuplicateSnapTable") {
      // Refused only where a table is spelled both ways, or otherwise than the listing
      // reads it.
      ASSERT_TRUE(spelledBothWays(text) || spelledOtherwise(text)) << "seed " << seed << " " << request << "\n" << text;
      // Counted only for files a TOML reader accepted, where the refusal has to be told apart from
      // invalid input.
      refused_valid += toml_before;
      continue;
    }
    // Any other error fails the seed.
    ASSERT_EQ(got.rfind("error: ", 0), std::string::npos) << "seed " << seed << "\n" << got;
    // A file a TOML reader reads, it still reads.
    if (toml_before) {
      ++valid;
      otherwise_valid += spelledOtherwise(text);
      // Validity before implies validity after, unless the case was set aside above.
      ASSERT_TRUE(lmtest::tomlData(got).has_value()) << "seed " << seed << " " << request << "\n" << text << "----\n" << got;
    }
    // Where a default was written, no table is left spelled the way a TOML reader
    // would take for the same path as that key.
    if (defaults(got) != defaults(text)) {
      for (const auto& t : Document(got).tables()) {
        EXPECT_FALSE(t.name.starts_with("layout.snap_layout.")) << "seed " << seed << "\n" << got;
      }
    }
    // The listing, the default listing and the stability checks hold for every successful result.
    EXPECT_EQ(listingOf(got), request) << "seed " << seed << "\n" << text << "----\n" << got;
    // A listed default is quoted, so it must equal default_id within quotes; an empty default id
    // lists as "".
    EXPECT_EQ(written(got, operations::writeDefaultSnapLayout), "\"" + default_id + "\"") << "seed " << seed << "\n" << got;
    EXPECT_EQ(sentBack(got), got) << "seed " << seed << "\n" << got;
    // A file without a [layout] table gets one for the default, at its end.
    auto others = otherHeaders(got);
    const auto before = otherHeaders(text);
    if (!request.empty() && request != "[]" && std::count(before.begin(), before.end(), "layout") == 0 &&
        !others.empty() && others.back() == "layout") {
      others.pop_back();
    }
    // (Headers spelled otherwise take the hyphen where the default is written.)
    std::vector<std::string> renamed;
    // Headers may instead come back with the underscore renamed to a hyphen after a default was
    // written; the list must match one of the two forms as a whole.
    for (const auto& name : before) renamed.push_back(renamedSpelling(name));
    EXPECT_TRUE(others == before || others == renamed) << "seed " << seed << "\n" << text << "----\n" << got;
    // Every zone the result holds passes the geometry check, which also holds because the requests
    // only use fitting zones.
    EXPECT_TRUE(operations::validateConfiguredSnapZones(Document(got)).has_value()) << "seed " << seed << "\n" << got;
    // The loop stops at the first failing seed so one fault does not flood the output.
    if (HasFailure()) break;
  }
  std::printf("%zu TOML files accepted, %zu of them spelled otherwise; %zu refused, %zu left to the reading\n",
              valid, otherwise_valid, refused_valid, refused_by_reading);
  // These counts guard the generator: if it stopped producing otherwise-spelled, refused or
  // reading-refused files, the checks above would pass without testing those paths.
  EXPECT_GT(otherwise_valid, 0u);
  EXPECT_GT(refused_valid, 0u);
  EXPECT_GT(refused_by_reading, 0u);
}

}  // namespace
