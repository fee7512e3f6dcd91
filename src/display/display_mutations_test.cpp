// The display declaration edit engine: preflight, addressing, placement and checks.
#include "display/display_mutations.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "../tests/support/toml_reader.h"

namespace display_mutations {
namespace {

using ConfigDocument::ConfigFiles;
using schema::FileId;

// Holds a full ConfigFiles set whose wm and outputs documents come from the given texts, builds
// requests against them, and runs preflight and apply on them in place, so every check below reads
// the edited texts straight from this fixture.
struct Fixture {
  ConfigFiles files;
  Fixture(std::string wm, std::string outputs) {
    // Every file is given a path under one fixed directory first; only the wm and outputs
    // documents get text afterwards.
    for (auto& f : files.items) f.path = "/nonexistent-lumaren-test/" + std::string(f.name);
    files[FileId::wm].document = ConfigDocument::Document(std::move(wm));
    files[FileId::outputs].document = ConfigDocument::Document(std::move(outputs));
  }
  // The identity of table n as identity() computes it from the current files, dereferenced at
  // once, so callers pass the index of a table that exists; table 0's identity is what a request
  // quotes as the file's source.
  std::string id(FileId file, uint64_t table) const { return *identity(files, file, table); }
  std::string wmId(uint64_t t) const { return id(FileId::wm, t); }
  std::string outId(uint64_t t) const { return id(FileId::outputs, t); }

  // A request with these operations; sources quoted for the files they name.
  std::string request(const std::string& operations, const std::string& more = "") const {
    // A file is quoted in "sources" only when its exact "source":"wm" spelling occurs in the
    // operations, which matches preflight's rule that sources hold exactly the touched files and
    // no others.
    std::string sources;
    if (operations.find("\"source\":\"wm\"") != std::string::npos) sources += "\"wm\":\"" + wmId(0) + "\"";
    if (operations.find("\"source\":\"outputs\"") != std::string::npos) {
      // The comma goes in only when wm was quoted first, e.g. both files give
      // {"wm":"…","outputs":"…"}.
      sources += std::string(sources.empty() ? "" : ",") + "\"outputs\":\"" + outId(0) + "\"";
    }
    // "more" is spliced in before display_declaration_changes, so each extra member passed must
    // end with its own comma; protected_apply is always true here because preflight refuses any
    // request without it.
    return R"({"protocol":1,"expected_generation":"x","protected_apply":true,)" + more +
           R"("display_declaration_changes":{"version":1,"sources":{)" + sources + R"(},"operations":[)" + operations +
           "]}}";
  }

  // Runs preflight and apply; "ok" or the error name.
  std::string run(const std::string& request_text) {
    // Requests written by the tests are meant to parse; a parse failure is reported but run still
    // dereferences the result.
    auto request = lm::json::parse(request_text);
    EXPECT_TRUE(request.has_value()) << request_text;
    // Preflight's error, if any, is returned by name; a success must carry a TouchedSet, since
    // every request here holds display_declaration_changes.
    auto touched = preflight(*request);
    if (!touched) return std::string(lm::errorName(touched.error()));
    EXPECT_TRUE(touched->has_value());
    // apply edits files in place, so after "ok" wm() and outputs() show the new texts.
    auto status = apply(files, *request, **touched);
    return status.has_value() ? "ok" : std::string(lm::errorName(status.error()));
  }
  const std::string& wm() const { return files[FileId::wm].document.source(); }
  const std::string& outputs() const { return files[FileId::outputs].document.source(); }
};

// The three spaces and comment after the first [[output]] header, the blank line before the
// profile and the glued members are what the placement and header-rewrite cases check against.
const std::string kOutputs =
    "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
    "[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-1'\n"
    "[[display.profile.output]]\nname = 'DP-2'\n\n[general]\ngaps = 4\n";
// Tables: 0 root, 1 [display], 2 output eDP-1, 3 profile desk, 4 member DP-1, 5 member DP-2, 6 [general].

TEST(DisplayMutations, PreflightJudgesTheRequestAlone) {
  // The wm file is empty, so only the outputs file can be touched by the cases below.
  Fixture f("", kOutputs);
  // A valid update of eDP-1, so any refusal in the cases comes from the request members added
  // around it.
  const std::string op = R"({"op":"update","source":"outputs","id":")" + f.outId(2) + R"(","set":{"scale":2}})";
  // Sixty-four lowercase hex digits pass the digest check; "ABC" fails it and yields
  // CandidateMismatch rather than InvalidDisplayMutation.
  const std::string digest(64, 'a');
  struct Case {
    std::string request;
    const char* expected;
  } cases[] = {
      {f.request(op, R"("colour":1,)"), "InvalidDisplayMutation"},
      {f.request(op, R"("monitor_changes":[],)"), "ConflictingDisplayEdits"},
      {f.request(op, R"("candidate_digest":"ABC",)"), "CandidateMismatch"},
      {f.request(op, R"("candidate_digest":")" + digest + "\","), "ok"},
      {f.request(op, R"("raw_files":[],)"), "InvalidRawFiles"},
      {f.request(op, R"("raw_files":{"outputs":""},)"), "ConflictingDisplayEdits"},
      {f.request(op, R"("raw_files":{"wm":"x = 1\n"},)"), "ok"},
      {f.request(op, R"("changes":[1],)"), "InvalidChange"},
      {f.request(op, R"("changes":[{"id":"no.such.field","value":1}],)"), "UnknownField"},
      {f.request(op, R"("collection_apply_version":1,)"), "ConflictingDisplayEdits"},
      {f.request(op, R"("custom_keybind_changes":[],)"), "ok"},
      {f.request(op, R"("sync_cursor":"true",)"), "InvalidDisplayMutation"},
      {f.request(op, R"("preview_token":1,)"), "InvalidDisplayMutation"},
      {R"({"protocol":1,"expected_generation":"x","display_declaration_changes":{"version":1,"sources":{"outputs":")" +
           f.outId(0) + R"("},"operations":[)" + op + "]}}",
       "InvalidDisplayMutation"},
      {R"({"protocol":1,"protected_apply":true,"display_declaration_changes":{"version":2,"sources":{},"operations":[]}})",
       "InvalidDisplayMutation"},
      {R"({"protocol":1,"protected_apply":true,"display_declaration_changes":{"version":1,"sources":{},"operations":[]}})",
       "InvalidDisplayMutation"},
      {R"({"protocol":1,"protected_apply":true,"display_declaration_changes":{"version":1,"sources":{"wm":"x","outputs":")" +
           f.outId(0) + R"("},"operations":[)" + op + "]}}",
       "InvalidDisplayMutation"},
      {R"({"protocol":1,"protected_apply":true,"display_declaration_changes":{"version":1,"sources":{"layout":"x"},)"
       R"("operations":[{"op":"add","source":"layout"}]}})",
       "InvalidDisplayMutation"},
  };
  // A case that succeeds edits the files, so each request runs on a fresh fixture built from
  // kOutputs; the identities in the requests still match, having been taken from the same unedited
  // text.
  for (const auto& c : cases) {
    Fixture fresh("", kOutputs);
    EXPECT_EQ(fresh.run(c.request), c.expected) << c.request;
  }
  // A catalog field in a touched file, and keybinds beside a touched wm file.
  Fixture g("[general]\n", kOutputs);
  // An add in the wm file marks wm as touched, which makes custom_keybind_changes conflict here
  // though it passed above, where only outputs was touched.
  const std::string wm_op = R"({"op":"add","source":"wm","kind":"profile","set":{"name":"x"}})";
  EXPECT_EQ(g.run(g.request(wm_op, R"("custom_keybind_changes":[],)")), "ConflictingDisplayEdits");
  // This expects a conflict, which holds only while schema::find places blur.radius in the wm
  // file.
  EXPECT_EQ(g.run(g.request(wm_op, R"("changes":[{"id":"blur.radius","value":3}],)")), "ConflictingDisplayEdits");
  std::string many;
  // 257 operations, one more than kMaxOperations, are refused before any is read for its meaning.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + wm_op;
  EXPECT_EQ(g.run(g.request(many)), "InvalidDisplayMutation");
}

// One request updates two tables; each is addressed once, so neither update conflicts.
TEST(DisplayMutations, AnUpdateChangesOnlyItsLines) {
  Fixture f("", kOutputs);
  // Trace: scale exists and is replaced on its own line, mode is new and added after the table's
  // last line, and position is absent so unsetting it changes nothing; in [display]
  // fallback_profile is added after apply_on_start, then apply_on_start is removed, leaving only
  // the new key.
  EXPECT_EQ(f.run(f.request(R"({"op":"update","source":"outputs","id":")" + f.outId(2) +
                            R"(","set":{"scale":2,"mode":"1920x1080@60"},"unset":["position"]},)"
                            R"({"op":"update","source":"outputs","id":")" + f.outId(1) +
                            R"(","set":{"fallback_profile":"desk"},"unset":["apply_on_start"]})")),
            "ok");
  // A new key goes right after its table's last line: above the blank line that parts it
  // from the next declaration, whether a comment introduces that one or not.
  EXPECT_EQ(f.outputs(), "# displays\n[display]\nfallback_profile = 'desk'\n\n# the panel\n[[output]]   # left\n"
                         "name = 'eDP-1'\nscale = 2\nmode = '1920x1080@60'\n\n[[display.profile]]\nname = 'desk'\n"
                         "[[display.profile.output]]\nname = 'DP-1'\n[[display.profile.output]]\nname = 'DP-2'\n\n"
                         "[general]\ngaps = 4\n");
}

// A key's own comment lines go with it when it is unset; the comment introducing the
// next declaration stays with that one.
TEST(DisplayMutations, AnUnsetKeyTakesItsOwnComments) {
  // The comment directly above position belongs to it; "# scale" is parted from scale by a blank
  // line, so it is not that key's own comment.
  Fixture f("", "[[output]]\nname = 'eDP-1'\n# position of the panel\nposition = [0, 0]\n"
                "# the desk\n[[output]]\nname = 'DP-1'\n# scale\n\nscale = 2\n");
  // Two updates in one request, one per output; the final fallback-profile check passes because
  // neither file sets one.
  EXPECT_EQ(f.run(f.request(R"({"op":"update","source":"outputs","id":")" + f.outId(1) +
                            R"(","unset":["position"]},{"op":"update","source":"outputs","id":")" + f.outId(2) +
                            R"(","unset":["scale"]})")),
            "ok");
  // The blank line that parted the last key from its comment ends the file no more.
  EXPECT_EQ(f.outputs(), "[[output]]\nname = 'eDP-1'\n# the desk\n[[output]]\nname = 'DP-1'\n# scale\n");
}

// Each case starts from kOutputs and an untouched wm file; an expected value is either the whole
// outputs text after the edit or the error name.
TEST(DisplayMutations, PlacementOfAddedAndMovedDeclarations) {
  struct Case {
    const char* what;
    std::string operations;  // "@n" stands for the outputs file's identity of table n
    std::string expected;    // the outputs text after the edit, or an error name
  } cases[] = {
      {"a top-level output goes to the end of its file",
       R"({"op":"add","source":"outputs","kind":"output","parent":null,"set":{"name":"HDMI-A-1"}})",
       kOutputs + "\n[[output]]\nname = 'HDMI-A-1'\n"},
      {"a member goes after its profile's last member",
       R"({"op":"add","source":"outputs","kind":"output","parent":"@3","set":{"name":"DP-3","enabled":false}})",
       "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
       "[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-1'\n"
       "[[display.profile.output]]\nname = 'DP-2'\n\n[[display.profile.output]]\nname = 'DP-3'\nenabled = false\n"
       "\n[general]\ngaps = 4\n"},
      {"before another member",
       R"({"op":"add","source":"outputs","kind":"output","parent":"@3","before":"@4","set":{"name":"DP-0"}})",
       "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
       "[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-0'\n"
       "[[display.profile.output]]\nname = 'DP-1'\n[[display.profile.output]]\nname = 'DP-2'\n\n[general]\ngaps = 4\n"},
      {"before a node of another parent", R"({"op":"add","source":"outputs","kind":"output","parent":null,"before":"@4","set":{"name":"X"}})",
       "InvalidDisplayMutation"},
      {"an output moved under a profile keeps its header comment and the comment above it",
       R"({"op":"move","source":"outputs","id":"@2","parent":"@3"})",
       "# displays\n[display]\napply_on_start = true\n\n[[display.profile]]\nname = 'desk'\n"
       "[[display.profile.output]]\nname = 'DP-1'\n[[display.profile.output]]\nname = 'DP-2'\n\n"
       "# the panel\n[[display.profile.output]] # left\nname = 'eDP-1'\nscale = 1.5\n\n[general]\ngaps = 4\n"},
      {"a profile moved to the end takes its members along",
       R"({"op":"add","source":"outputs","kind":"profile","ref":"p","before":"@3","set":{"name":"p"}},)"
       R"({"op":"move","source":"outputs","id":"@3","before":"new:p"})",
       "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
       "[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\nname = 'DP-1'\n"
       "[[display.profile.output]]\nname = 'DP-2'\n\n[[display.profile]]\nname = 'p'\n\n[general]\ngaps = 4\n"},
      {"a profile goes before a profile only",
       R"({"op":"add","source":"outputs","kind":"profile","before":"@2","set":{"name":"p"}})", "InvalidDisplayMutation"},
      {"the policy cannot move", R"({"op":"move","source":"outputs","id":"@1"})", "InvalidDisplayMutation"},
      {"a profile deleted with its members moved to the top level",
       R"({"op":"delete","source":"outputs","id":"@3","members":"move","parent":null})",
       "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
       "[general]\ngaps = 4\n[[output]]\nname = 'DP-1'\n[[output]]\nname = 'DP-2'\n"},
      {"a profile deleted with its members",
       R"({"op":"delete","source":"outputs","id":"@3","members":"delete"})",
       "# displays\n[display]\napply_on_start = true\n\n# the panel\n[[output]]   # left\nname = 'eDP-1'\nscale = 1.5\n\n"
       "[general]\ngaps = 4\n"},
      {"members moved into the profile being deleted",
       R"({"op":"delete","source":"outputs","id":"@3","members":"move","parent":"@3"})", "InvalidDisplayMutation"},
      {"a profile delete needs members", R"({"op":"delete","source":"outputs","id":"@3"})", "InvalidDisplayMutation"},
      {"an output delete takes no members", R"({"op":"delete","source":"outputs","id":"@2","members":"delete"})",
       "InvalidDisplayMutation"},
      {"a second policy table", R"({"op":"add","source":"outputs","kind":"policy","set":{"apply_on_reload":true}})",
       "InvalidDisplaySource"},
      {"a table that is no declaration", R"({"op":"update","source":"outputs","id":"@6","set":{"name":"x"}})",
       "InvalidDisplayId"},
      {"the root table", R"({"op":"update","source":"outputs","id":"@0","set":{"name":"x"}})", "InvalidDisplayId"},
      {"a malformed address", R"({"op":"update","source":"outputs","id":"display-v1:00","set":{"name":"x"}})",
       "InvalidDisplayId"},
      {"an address of the other file", R"({"op":"update","source":"wm","id":"@2","set":{"name":"x"}})",
       "InvalidDisplayId"},
      {"a parent that is no profile", R"({"op":"move","source":"outputs","id":"@4","parent":"@2"})", "InvalidDisplayId"},
      {"an unknown op", R"({"op":"rename","source":"outputs","id":"@2"})", "InvalidDisplayMutation"},
      {"an output without a parent member", R"({"op":"add","source":"outputs","kind":"output","set":{"name":"x"}})",
       "InvalidDisplayMutation"},
  };
  // A fresh fixture per case, since identities are taken from the unedited text.
  for (const auto& c : cases) {
    Fixture f("[general]\n", kOutputs);
    std::string ops = c.operations;
    // Each "@n" is swapped for the identity of table n: the two characters after the opening quote
    // are replaced, so only single-digit table numbers work.
    for (size_t at; (at = ops.find("\"@")) != std::string::npos;) {
      ops.replace(at + 1, 2, f.outId(static_cast<uint64_t>(ops[at + 2] - '0')));
    }
    std::string result = f.run(f.request(ops));
    // The result is the outputs text on success, otherwise the error name, so one expected string
    // covers both outcomes.
    EXPECT_EQ(result == "ok" ? f.outputs() : result, c.expected) << c.what;
    // Only outputs is named in every case, and apply rebuilds only touched files, so wm must stay
    // byte for byte.
    EXPECT_EQ(f.wm(), "[general]\n") << c.what;
  }
}

// The header is rewritten once on the way under the profile and once on the way back; a comment
// after it survives both.
TEST(DisplayMutations, MovingUnderAProfileAndBackRestoresTheHeader) {
  Fixture f("", kOutputs);
  // Both identities are read before run, while they still name tables of the unedited text.
  const std::string out = f.outId(2), profile = f.outId(3);
  // eDP-1 goes under desk, then X is added at top level and moved under desk by its local ref, so
  // an added declaration and an existing one both change parent in one request.
  EXPECT_EQ(f.run(f.request(R"({"op":"move","source":"outputs","id":")" + out + R"(","parent":")" + profile +
                            R"("},{"op":"add","source":"outputs","kind":"output","parent":null,"ref":"n","set":{"name":"X"}},)"
                            R"({"op":"move","source":"outputs","id":"new:n","parent":")" + profile + R"("})")),
            "ok");
  // A second fixture is built from the edited text, because its tables now have new indices and
  // identities; the move back must address them afresh.
  Fixture back("", f.outputs());
  // The moved output is table 5 now, after the profile's two old members; X is 6.
  EXPECT_EQ(back.run(back.request(R"({"op":"move","source":"outputs","id":")" + back.outId(5) +
                                  R"(","parent":null},{"op":"delete","source":"outputs","id":")" + back.outId(6) +
                                  R"("})")),
            "ok");
  // The header regains [[output]] but keeps one space before "# left", not the original three, and
  // the moved declaration now stands after [general], since a top-level move with no "before" goes
  // to the end.
  EXPECT_EQ(back.outputs(),
            "# displays\n[display]\napply_on_start = true\n\n[[display.profile]]\nname = 'desk'\n"
            "[[display.profile.output]]\nname = 'DP-1'\n[[display.profile.output]]\nname = 'DP-2'\n\n"
            "[general]\ngaps = 4\n\n# the panel\n[[output]] # left\nname = 'eDP-1'\nscale = 1.5\n");
}

// The tables that extend an output's item belong to its declaration wherever they
// stand; whole declarations added, moved and deleted leave every comment with its
// owner and every blank line that parted two tables between them.
TEST(DisplayMutations, ADeclarationGoesWithItsSubTablesAndLeavesItsNeighboursAsTheyWere) {
  // The extension table follows A directly, so A and [output.extra] form one declaration, table 1,
  // with the extension table not addressable on its own.
  const std::string sub = "[[output]]\nname = 'A'\n[output.extra]\nnote = 'about A'\n[[output]]\nname = 'B'\n";
  // With Z first, A becomes table 2 and B table 4.
  const std::string z_first = "[[output]]\nname = 'Z'\n" + sub;
  // [misc] stands between A and its extension table, so that table is a node of its own owned by
  // A: it stays in place while A does, goes when A is deleted, and follows A when A moves.
  const std::string apart = "[[output]]\nname = 'A'\n[misc]\nx = 1\n[output.extra]\nnote = 'about A'\n"
                            "[[output]]\nname = 'B'\n";
  struct Case {
    const char* what;
    std::string before;
    std::string operations;  // "@n" stands for the identity of table n
    std::string expected;
  } cases[] = {
      {"a deleted output takes its sub-table", sub, R"({"op":"delete","source":"outputs","id":"@1"})",
       "[[output]]\nname = 'B'\n"},
      {"and leaves the one before it alone", z_first, R"({"op":"delete","source":"outputs","id":"@2"})",
       "[[output]]\nname = 'Z'\n[[output]]\nname = 'B'\n"},
      {"an output moved to the end carries its sub-table", z_first,
       R"({"op":"move","source":"outputs","id":"@2","parent":null})",
       "[[output]]\nname = 'Z'\n[[output]]\nname = 'B'\n[[output]]\nname = 'A'\n[output.extra]\nnote = 'about A'\n"},
      {"a sub-table standing apart goes with its output", apart, R"({"op":"delete","source":"outputs","id":"@1"})",
       "[misc]\nx = 1\n[[output]]\nname = 'B'\n"},
      {"and comes to stand after it when the output moves", apart,
       R"({"op":"move","source":"outputs","id":"@1","parent":null})",
       "[misc]\nx = 1\n[[output]]\nname = 'B'\n[[output]]\nname = 'A'\n[output.extra]\nnote = 'about A'\n"},
      {"an output added after a trailing comment stays apart from it",
       "[[output]]\nname = \"A\"\n\n# A is the laptop panel\n",
       R"({"op":"add","source":"outputs","kind":"output","parent":null,"set":{"name":"B"}})",
       "[[output]]\nname = \"A\"\n\n# A is the laptop panel\n\n[[output]]\nname = 'B'\n"},
      {"an output added after the only one: nothing tells how the file parts them, a blank line does",
       "[[output]]\nname = 'A'\n", R"({"op":"add","source":"outputs","kind":"output","parent":null,"set":{"name":"B"}})",
       "[[output]]\nname = 'A'\n\n[[output]]\nname = 'B'\n"},
      {"an output added after glued ones is glued, and the file ends as it did",
       "[[output]]\nname = 'A'\n[[output]]\nname = 'B'\n\n",
       R"({"op":"add","source":"outputs","kind":"output","parent":null,"set":{"name":"C"}})",
       "[[output]]\nname = 'A'\n[[output]]\nname = 'B'\n[[output]]\nname = 'C'\n\n"},
      {"a delete keeps the next declaration's comment parted",
       "[[output]]\nname = 'a'\n# b\n[[output]]\nname = 'b'\n\n# c\n[[output]]\nname = 'c'\n",
       R"({"op":"delete","source":"outputs","id":"@2"})",
       "[[output]]\nname = 'a'\n\n# c\n[[output]]\nname = 'c'\n"},
  };
  // SCOPED_TRACE names the case on every failure below, including the ASSERT that ends the
  // iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f("", c.before);
    std::string ops = c.operations;
    for (size_t at; (at = ops.find("\"@")) != std::string::npos;) {
      ops.replace(at + 1, 2, f.outId(static_cast<uint64_t>(ops[at + 2] - '0')));
    }
    ASSERT_EQ(f.run(f.request(ops)), "ok");
    EXPECT_EQ(f.outputs(), c.expected);
    // When the optional TOML reader is available, every result must also parse as TOML on its own.
    if (auto r = lmtest::readToml(f.outputs()); r.available) {
      EXPECT_TRUE(r.ok) << r.error;
    }
  }

  // Under a profile its sub-tables would need another name the display grammar has no
  // place for: the move is refused and nothing changes.
  const std::string profiled = "[[display.profile]]\nname = 'desk'\n" + sub;
  // Table 1 is the profile and table 2 is A with its extension table, so A has more than two
  // tables and may not become a member.
  Fixture moved("", profiled);
  // relocate refuses before apply reaches its final loop, which is the only place files are
  // written, so the text stays as it was.
  EXPECT_EQ(moved.run(moved.request(R"({"op":"move","source":"outputs","id":")" + moved.outId(2) +
                                    R"(","parent":")" + moved.outId(1) + "\"}")),
            "InvalidDisplayMutation");
  EXPECT_EQ(moved.outputs(), profiled);

  // A legacy declaration in the wm file goes with its sub-tables of either kind.
  Fixture legacy("[[output]]\nname = 'A'\n[output.extra]\nx = 1\n[[output.more]]\ny = 2\n[[output]]\nname = 'B'\n", "");
  ASSERT_EQ(legacy.run(legacy.request(R"({"op":"delete","source":"wm","id":")" + legacy.wmId(1) + "\"}")), "ok");
  EXPECT_EQ(legacy.wm(), "[[output]]\nname = 'B'\n");
}

// Each declaration can be addressed by one update, move or delete per request; an add does not
// count as addressing the declaration it creates.
TEST(DisplayMutations, EachDeclarationIsAddressedOnce) {
  struct Case {
    const char* what;
    std::string operations;
    const char* expected;
  } cases[] = {
      {"two updates of one declaration",
       R"({"op":"update","source":"outputs","id":"@2","set":{"scale":2}},{"op":"update","source":"outputs","id":"@2","set":{"scale":1}})",
       "ConflictingDisplayEdits"},
      {"an added declaration takes one update",
       R"({"op":"add","source":"outputs","kind":"profile","ref":"a","set":{"name":"p"}},{"op":"update","source":"outputs","id":"new:a","set":{"name":"q"}})",
       "ok"},
      {"but not two",
       R"({"op":"add","source":"outputs","kind":"profile","ref":"a","set":{"name":"p"}},{"op":"update","source":"outputs","id":"new:a","set":{"name":"q"}},{"op":"delete","source":"outputs","id":"new:a","members":"delete"})",
       "ConflictingDisplayEdits"},
      {"a ref used twice",
       R"({"op":"add","source":"outputs","kind":"profile","ref":"a","set":{"name":"p"}},{"op":"add","source":"outputs","kind":"profile","ref":"a","set":{"name":"q"}})",
       "ConflictingDisplayEdits"},
      {"a bad ref", R"({"op":"add","source":"outputs","kind":"profile","ref":"a b","set":{"name":"p"}})",
       "InvalidDisplayMutation"},
      {"an unknown ref", R"({"op":"update","source":"outputs","id":"new:zz","set":{"name":"q"}})", "InvalidDisplayId"},
      {"a member of a deleted profile",
       R"({"op":"delete","source":"outputs","id":"@3","members":"delete"},{"op":"update","source":"outputs","id":"@4","set":{"scale":2}})",
       "ConflictingDisplayEdits"},
      {"members moved count as addressed",
       R"({"op":"delete","source":"outputs","id":"@3","members":"move","parent":null},{"op":"update","source":"outputs","id":"@4","set":{"scale":2}})",
       "ConflictingDisplayEdits"},
      {"a member addressed before its profile moves it",
       R"({"op":"update","source":"outputs","id":"@4","set":{"scale":2}},{"op":"delete","source":"outputs","id":"@3","members":"move","parent":null})",
       "ConflictingDisplayEdits"},
      {"an unset that is also set", R"({"op":"update","source":"outputs","id":"@2","set":{"scale":2},"unset":["scale"]})",
       "ConflictingDisplayEdits"},
      {"an unset repeated", R"({"op":"update","source":"outputs","id":"@2","unset":["mode","mode"]})",
       "ConflictingDisplayEdits"},
      {"an unset the table lacks", R"({"op":"update","source":"outputs","id":"@2","unset":["mode"]})", "ok"},
      {"an unset key unknown to the kind", R"({"op":"update","source":"outputs","id":"@3","unset":["scale"]})",
       "InvalidDisplayField"},
      {"a value the grammar refuses", R"({"op":"update","source":"outputs","id":"@2","set":{"transform":"45"}})",
       "InvalidDisplayValue"},
      {"a fallback naming no profile", R"({"op":"update","source":"outputs","id":"@1","set":{"fallback_profile":"gone"}})",
       "InvalidDisplayReference"},
      {"a fallback naming a profile", R"({"op":"update","source":"outputs","id":"@1","set":{"fallback_profile":"desk"}})",
       "ok"},
  };
  // Each case gets a fresh kOutputs fixture and the same "@n" substitution as above.
  for (const auto& c : cases) {
    Fixture f("", kOutputs);
    std::string ops = c.operations;
    for (size_t at; (at = ops.find("\"@")) != std::string::npos;) {
      ops.replace(at + 1, 2, f.outId(static_cast<uint64_t>(ops[at + 2] - '0')));
    }
    // Notable outcomes: a profile's members moved by its delete are marked used, so a later update
    // of one conflicts; an unset of a key the table lacks passes; a fallback naming no profile
    // fails only after all operations, in the final reference check.
    EXPECT_EQ(f.run(f.request(ops)), c.expected) << c.what;
  }
}

TEST(DisplayMutations, FallbackProfilesOfANonDeclarativeOutputsFileDoNotCount) {
  // The outputs file only names outputs: not declarative, so its profiles are not
  // searched; the wm file's are.
  const std::string outputs = "[[output]]\nname = 'DP-1'\n[[display.profile]]\nname = 'o'\n";
  // In this wm file table 1 is [display] and table 2 the profile w.
  Fixture f("[display]\napply_on_start = true\n[[display.profile]]\nname = 'w'\n", outputs);
  // The open prefix of an update of [display]; each use below appends the profile name and closes
  // the objects.
  const std::string set = R"({"op":"update","source":"wm","id":")" + f.wmId(1) + R"(","set":{"fallback_profile":)";
  // Profile o stands in the outputs file, which holds no [display] table, and the check refuses
  // the name.
  EXPECT_EQ(f.run(f.request(set + R"("o"}})")), "InvalidDisplayReference");
  // apply has already replaced the wm document when the reference check refuses, so the passing
  // case starts from a fresh fixture.
  Fixture g("[display]\napply_on_start = true\n[[display.profile]]\nname = 'w'\n", outputs);
  EXPECT_EQ(g.run(g.request(set + R"("w"}})")), "ok");
  // The new key goes after apply_on_start, directly above the profile header, since no blank line
  // parted them.
  EXPECT_EQ(g.wm(), "[display]\napply_on_start = true\nfallback_profile = 'w'\n[[display.profile]]\nname = 'w'\n");
}

TEST(DisplayMutations, StaleSourcesAndNonCanonicalFilesAreRefused) {
  Fixture f("", kOutputs);
  // The request quotes the outputs identity computed from the files as they are now.
  const std::string request = f.request(R"({"op":"update","source":"outputs","id":")" + f.outId(2) +
                                        R"(","set":{"scale":2}})");
  // Changing another file's text changes the generation computed over all files, which apply feeds
  // into the identities it compares, so the quoted source no longer matches.
  f.files[FileId::input].document = ConfigDocument::Document("x = 1\n");
  EXPECT_EQ(f.run(request), "ExternalChange");
  // The outputs text holds scale as a string, which validateSource refuses before any operation
  // runs.
  Fixture g("", "[[output]]\nname = 'A'\nscale = '2'\n");
  EXPECT_EQ(g.run(g.request(R"({"op":"update","source":"outputs","id":")" + g.outId(1) + R"(","set":{"scale":2}})")),
            "InvalidDisplaySource");
}


// An unset key leaves what removing it from the whole text leaves (Document's own
// removal: the blank runs it stood between brought together as the longer one, a
// comment above it parted from what follows); only the file ends as it did. Over
// generated files in canonical form, keys set apart by blank lines and comments,
// tables ending in comments, declarations introduced by comments or glued.
TEST(DisplayMutations, AnUnsetKeyLeavesTheBlankLinesAsARemovalInTheWholeTextDoes) {
  // A fixed seed keeps every generated text the same from run to run.
  std::mt19937 rng(20261213);
  // A value in [0, n), by remainder.
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A run of blank lines: none half the time, one or two a quarter of the time each, as
  // four-in-one gives zero and otherwise below(3) picks 0, 1 or 2.
  auto blanks = [&] { return std::string(below(4) == 0 ? 0 : below(3), '\n'); };
  // Four keys whose values pass the outputs grammar, so each generated file validates before its
  // unset.
  const char* const kKeys[] = {"scale = 2", "position = [1, 0]", "enabled = true", "transform = 'normal'"};
  size_t compared = 0, between = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = below(3) == 0 ? "# displays\n" + blanks() : "";
    // keys[t] lists the keys present in output t, which is table t + 1 of the file.
    std::vector<std::vector<std::string>> keys;  // per table from 1
    // One to four outputs per file.
    for (size_t t = 0, n = 1 + below(4); t < n; ++t) {
      if (below(2) == 0) text += "# output " + std::to_string(t) + "\n";
      text += below(4) == 0 ? "[[output]] # here\n" : "[[output]]\n";
      text += "name = 'O" + std::to_string(t) + "'\n";
      keys.emplace_back();
      // Each key is written with chance two in three, in a fixed order, so no table repeats a key.
      for (const char* key : kKeys) {
        if (below(3) == 0) continue;
        text += blanks();
        if (below(3) == 0) text += "# about it\n";
        text += std::string(key) + "\n";
        // The key's name is its text up to the first space, e.g. "position".
        keys.back().emplace_back(std::string_view(key).substr(0, std::string_view(key).find(' ')));
      }
      if (below(3) == 0) text += blanks() + "# the end of it\n";
      text += blanks();
    }
    // One file in four loses its final newline, testing that the edited file ends as the original
    // did.
    if (below(4) == 0 && !text.empty() && text.back() == '\n') text.pop_back();
    // The original ending is kept, because the rebuilt file must end as the unedited one did.
    const std::string ending(ConfigDocument::Document(text).ending());
    for (size_t t = 0; t < keys.size(); ++t) {
      for (const auto& key : keys[t]) {
        // A fresh fixture per unset, since each comparison starts from the same text.
        Fixture f("", text);
        ASSERT_EQ(f.run(f.request(R"({"op":"update","source":"outputs","id":")" + f.outId(t + 1) +
                                  R"(","unset":[")" + key + "\"]}")),
                  "ok")
            << text;
        // The expected text comes from Document removing the key across the whole file; its own
        // ending is then cut off and the original one put back.
        ConfigDocument::Document in_place(text);
        ASSERT_TRUE(in_place.deleteTableEntry(t + 1, key));
        std::string want = in_place.source();
        want.resize(want.size() - in_place.ending().size());
        // When the cut text stops mid-line, a newline goes in before the original ending is added
        // back.
        if (!ending.empty() && !want.empty() && want.back() != '\n') want += '\n';
        want += ending;
        ASSERT_EQ(f.outputs(), want) << "unset " << key << " of output " << t << " in:\n" << text;
        ++compared;
        // The key's line is found after its output's name line, since every output can hold the
        // same keys.
        const size_t at = text.find(key + " = ", text.find("name = 'O" + std::to_string(t) + "'"));
        const size_t line_end = text.find('\n', at);
        // Counts keys with a blank line both above and below, where the two blank runs must be
        // merged into the longer one.
        between += at >= 2 && text.compare(at - 2, 2, "\n\n") == 0 && line_end != std::string::npos &&
                   text.compare(line_end, 2, "\n\n") == 0;
      }
    }
  }
  // These floors ensure the random files covered enough unsets, and enough of the merging cases,
  // for the comparisons to mean something.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(between, 50u);
}

}  // namespace
}  // namespace display_mutations
