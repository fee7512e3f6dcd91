/*
 * Tests of writeSnapshot that build the six configuration files either by copying the example
 * configuration into a temporary directory or from literal texts, write the document with the
 * desktop environment pointed at an empty directory, then parse it and compare members or the
 * whole text. loadDir and fromTexts produce the files, EmptyDesktop isolates the desktop members,
 * and snapshotOf and parsedSnapshot tie them together. The environment guard must stay alive for
 * the whole writeSnapshot call, which is why snapshotOf owns it. The cases cover member order,
 * optional members, desktop reports, file existence, error propagation and the two warnings.
 */
#include "snapshot/snapshot.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "collections/collection_transaction.h"
#include "store/generation.h"
#include "store/schema.h"
#include "store/values.h"
#include "support/env_guard.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace operations {
namespace {

using lm::Error;
using lmtest::maskDisplayIds;
using lmtest::replaceAll;
using lmtest::sourceFile;
using schema::FileId;

// Same order as the writer's "files" and "raw_files" members, so the expected text built in
// FilesTellPathExistenceAndTheSizeOfTheTextInHand lines up member for member.
constexpr FileId kAllFiles[] = {FileId::wm,      FileId::layout, FileId::input,
                                FileId::outputs, FileId::rules,  FileId::appearance};

// The six files of `dir` loaded as the "snapshot" command loads them, without going
// through the environment.
ConfigDocument::ConfigFiles loadDir(const std::string& dir) {
  // Starts from a default ConfigFiles, so each slot's name is already set before the path is built
  // from it.
  ConfigDocument::ConfigFiles files;
  for (auto id : kAllFiles) {
    auto& file = files[id];
    file.path = dir + "/" + std::string(file.name);
    auto doc = ConfigDocument::Document::read(file.path);
    // A failed read records a test failure but leaves that slot's document as it was, so the
    // remaining files still load and the test can report more than one problem.
    EXPECT_TRUE(doc.has_value()) << file.path;
    if (doc.has_value()) file.document = std::move(*doc);
  }
  return files;
}

// Documents from texts only; their paths lie in a directory that holds nothing.
ConfigDocument::ConfigFiles fromTexts(std::initializer_list<std::pair<FileId, std::string>> texts) {
  ConfigDocument::ConfigFiles files;
  // No file exists under this directory, so "exists" reads false, while "writable" reads true
  // because the path is not under /etc/xdg/.
  for (auto id : kAllFiles) files[id].path = "/nonexistent-lumaren-test/" + std::string(files[id].name);
  // Files not named keep their default document; naming the same id twice leaves the later text in
  // place.
  for (const auto& [id, text] : texts) files[id].document = ConfigDocument::Document::fromText(text);
  return files;
}

// The desktop members look at the home directory and run tools found on PATH: point
// both into an empty directory so that what this machine has installed never shows.
struct EmptyDesktop {
  // Declared before env, so env is destroyed first and never points at a directory that is already
  // gone.
  lmtest::TempDir dir;
  lmtest::EnvGuard env;
  EmptyDesktop() {
    for (const char* name : {"PATH", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                             "XDG_DATA_DIRS"}) {
      // With PATH in an empty directory no tool can be found, and the home and XDG locations hold
      // no themes or settings.
      env.set(name, dir.path);
    }
    for (const char* name : {"XCURSOR_PATH", "NOCTALIA_STATE_HOME", "QT_QPA_PLATFORMTHEME"}) {
      // These are unset rather than redirected, so no cursor path, state home or Qt theme from the
      // machine leaks in.
      env.set(name, std::nullopt);
    }
  }
};

std::string snapshotOf(const ConfigDocument::ConfigFiles& files, const SnapshotInputs& inputs = {}) {
  // Lives until the function returns, covering the whole writeSnapshot call.
  EmptyDesktop desktop;
  std::string out;
  // writeSnapshot takes the files by value, so this copies them and the caller's files stay whole;
  // the golden test relies on that when it hashes them afterwards.
  auto status = writeSnapshot(out, files, inputs);
  // On failure `out` may hold part of a document, which then fails to parse in parsedSnapshot and
  // adds a second failure.
  EXPECT_TRUE(status.has_value()) << lm::errorName(status.error());
  return out;
}

lm::json::Value parsedSnapshot(const ConfigDocument::ConfigFiles& files,
                               const SnapshotInputs& inputs = {}) {
  auto doc = lm::json::parse(snapshotOf(files, inputs));
  EXPECT_TRUE(doc.has_value());
  // A default Value stands in after a failed parse so that callers still get a value to query.
  return doc.has_value() ? *doc : lm::json::Value{};
}

// Copies the example configuration into a fresh directory.
void copyExamples(const lmtest::TempDir& dir) {
  for (auto id : kAllFiles) {
    // Each file is named after its schema id, which matches the names loadDir reads back.
    std::string name = std::string(schema::name(id)) + ".toml";
    lmtest::writeFile(dir / name, sourceFile("examples/" + name));
  }
}

TEST(Snapshot, ExampleConfigurationMatchesTheGoldenDocument) {
  lmtest::TempDir dir;
  copyExamples(dir);
  auto files = loadDir(dir.path);
  std::string out = snapshotOf(files);
  // The generation covers the paths, which differ per run: check it, then mask it.
  const std::string generation = ConfigDocument::generation(files);
  ASSERT_NE(out.find("\"generation\":\"" + generation + "\""), std::string::npos);
  // Masked before the directory path, so the path replacement cannot cut through the generation's
  // text.
  out = replaceAll(out, generation, "@GENERATION@");
  // So do the collection digests.
  for (auto id : collection_transaction::source_ids) {
    const std::string name(schema::name(id));
    // Both the collection digest and the source digest vary with the files, so each gets its own
    // named mask per source id.
    out = replaceAll(out, operations::collectionDigest(files[id]), "@DIGEST_" + name + "@");
    out = replaceAll(out, collection_transaction::sourceDigest(files[id], true), "@SOURCE_DIGEST_" + name + "@");
  }
  out = replaceAll(out, dir.path, "@CONFIG_DIR@");
  // Display identities are masked last, after every other replacement has run.
  out = maskDisplayIds(out);
  EXPECT_EQ(out, sourceFile("tests/fixtures/snapshot/example.json"));
}

TEST(Snapshot, ExampleConfigurationPassesTheCandidateCheck) {
  lmtest::TempDir dir;
  copyExamples(dir);
  // The examples must pass the same known-field check a candidate goes through, not only produce a
  // snapshot.
  auto status = validateKnownFields(loadDir(dir.path));
  EXPECT_TRUE(status.has_value()) << lm::errorName(status.error());
}

// Every member of the finished document, in order. The ones in kNotWrittenYet belong to
// parts of the system that are not built yet; they join writeSnapshot with them.
const std::vector<std::string> kAllMembers = {
    "ok",
    "protocol",
    "helper_version",
    "capabilities",
    "generation",
    "candidate_review",
    "candidate_impact",
    "collection_transaction",
    "display_model",
    "display_observation",
    "display_configuration",
    "display_declarations",
    "display_declaration_mutations",
    "display_source_ids",
    "collection_identity",
    "collection_preconditions",
    "collection_preconditions_v2",
    "collection_schema",
    "stacking_alias_count",
    "files",
    "categories",
    "fields",
    "monitors",
    "live_outputs",
    "custom_keybinds",
    "snap_zones",
    "snap_layouts",
    "default_snap_layout",
    "window_rules",
    "raw_files",
    "warnings",
    "desktop_typography",
    "desktop_cursor",
};
// Empty, so every name in kAllMembers must appear in every document, apart from the three optional
// ones filtered below.
const std::set<std::string> kNotWrittenYet = {};

std::vector<std::string> memberNames(const lm::json::Value& doc) {
  std::vector<std::string> names;
  for (const auto& m : doc.members) names.push_back(m.name);
  return names;
}

TEST(Snapshot, MembersComeInTheirFixedOrderAndGivenOnesOnlyWhenGiven) {
  auto files = fromTexts({});
  struct Case {
    const char* what;
    std::optional<std::string_view> impact;
    bool review;
    bool contract = false;
  } cases[] = {{"snapshot command", std::nullopt, false},
               {"candidate with its review and impact", R"({"complete":false,"display":"unknown"})", true},
               {"candidate of a collection contract", R"({"complete":false,"display":"unknown"})", true, true}};
  // A default report is enough: only its presence decides whether "candidate_review" is written
  // and whether the model is marked as a candidate.
  const candidate_review::Report review;
  // Declared outside the loop because the transaction report holds only a pointer to it, and it
  // must outlive each writeSnapshot call.
  const lm::json::Value preconditions = *lm::json::parse(R"({"version":2,"sources":{}})");
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& name : kAllMembers) {
      // The expected list is kAllMembers filtered case by case, so order is checked together with
      // presence; for the first case the three optional members drop out.
      if (kNotWrittenYet.count(name)) continue;
      if (name == "candidate_impact" && !c.impact) continue;
      if (name == "candidate_review" && !c.review) continue;
      if (name == "collection_transaction" && !c.contract) continue;
      want.push_back(name);
    }
    SnapshotInputs inputs;
    inputs.impact = c.impact;
    if (c.review) inputs.review = &review;
    if (c.contract) {
      collection_transaction::Report report;
      report.requested_generation = "0000000000000000";
      report.effective_generation = "1111111111111111";
      report.rebased = true;
      report.candidate_digest = std::string(64, 'c');
      report.base_preconditions = &preconditions;
      // The optional holds its own copy of the report, so the local going out of scope at the
      // brace does no harm.
      inputs.collection_transaction = report;
    }
    const auto doc = parsedSnapshot(files, inputs);
    EXPECT_EQ(memberNames(doc), want) << c.what;
    // The "candidate" flag inside display_model follows the review pointer, not the impact text.
    EXPECT_EQ(doc.find("display_model")->find("candidate")->boolean, c.review) << c.what;
    if (c.contract) {
      // The report is written with a leading version, then its members in this order, and
      // base_preconditions embedded as the parsed value.
      EXPECT_EQ(lm::json::stringify(*doc.find("collection_transaction")),
                R"({"version":1,"requested_generation":"0000000000000000","effective_generation":"1111111111111111",)"
                R"("rebased":true,"candidate_digest":")" + std::string(64, 'c') +
                    R"(","base_preconditions":{"version":2,"sources":{}}})")
          << c.what;
    }
  }
}

TEST(Snapshot, FixedMembersAndTheFieldsInCatalogOrder) {
  auto doc = parsedSnapshot(fromTexts({}));
  EXPECT_EQ(lm::json::stringify(*doc.find("ok")), "true");
  EXPECT_EQ(lm::json::stringify(*doc.find("protocol")), "1");
  EXPECT_EQ(doc.find("helper_version")->text, "1.0.5");
  const auto& caps = doc.find("capabilities")->items;
  // The catalogue of capabilities is fixed: 32 entries, checked by count and by its first and last
  // names.
  ASSERT_EQ(caps.size(), 32u);
  EXPECT_EQ(caps.front().text, "schema_fields");
  EXPECT_EQ(caps.back().text, "display_declaration_mutations_v1");
  EXPECT_EQ(lm::json::stringify(*doc.find("categories")),
            R"(["appearance","layouts","input","displays","rules","keybinds"])");
  const auto& fields = doc.find("fields")->items;
  ASSERT_EQ(fields.size(), 239u);
  for (size_t i = 0; i < fields.size(); ++i) {
    ASSERT_TRUE(fields[i].isObject());
    // Fields appear exactly in catalog order: entry i of the document has the id of
    // schema::fields[i].
    EXPECT_EQ(fields[i].find("id")->text, schema::fields[i].id) << i;
  }
}

TEST(Snapshot, DesktopTargetsComeFromAGivenSyncReportElseFromALook) {
  auto files = fromTexts({{FileId::appearance, "[desktop.font]\nfamily = \"Inter\"\nstyle = \"Bold\"\n"
                                               "[desktop.cursor]\nmanaged = true\ntheme = \"Adwaita\"\nsize = 32\n"}});
  toolkit_sync::Report font;
  // i % 3 != 1 leaves synced false only at i = 1 and i = 4, gtk3 and qt5ct, which gives
  // failed_count 2 and state "failed" for those two.
  for (size_t i = 0; i < font.targets.size(); ++i) {
    font.targets[i] = toolkit_sync::appliedStatus(std::array{"noctalia", "gtk3", "gtk4", "gsettings", "qt5ct", "qt6ct"}[i],
                                                  true, true, i % 3 != 1);
  }
  SnapshotInputs inputs;
  // Only the font report is given, so typography is read from it and the cursor targets are
  // inspected in the empty environment.
  inputs.typography_report = &font;
  auto doc = parsedSnapshot(files, inputs);
  const auto& typography = *doc.find("desktop_typography");
  EXPECT_EQ(lm::json::stringify(typography),
            R"({"applied":true,"family":"Inter","families":["Inter","monospace","sans-serif","serif"],)"
            R"("style":"Bold","weight":400,"slant":"normal","width":"normal","size_pt":12,"faces":[],)"
            R"("baseline_size_pt":12,"failed_count":2,"targets":[)"
            R"({"id":"noctalia","available":true,"active":true,"synced":true,"state":"synced"},)"
            R"({"id":"gtk3","available":true,"active":true,"synced":false,"state":"failed"},)"
            R"({"id":"gtk4","available":true,"active":true,"synced":true,"state":"synced"},)"
            R"({"id":"gsettings","available":true,"active":true,"synced":true,"state":"synced"},)"
            R"({"id":"qt5ct","available":true,"active":true,"synced":false,"state":"failed"},)"
            R"({"id":"qt6ct","available":true,"active":true,"synced":true,"state":"synced"}]})");
  // No cursor report: the cursor's targets are looked at, and nothing is installed.
  EXPECT_EQ(lm::json::stringify(*doc.find("desktop_cursor")),
            R"({"applied":false,"managed":true,"theme":"Adwaita","theme_available":false,"size":32,)"
            R"("effective_available":false,"effective_theme":"","effective_size":0,"failed_count":0,)"
            R"("themes":["Adwaita","default"],"targets":[)"
            R"({"id":"lumaren","available":false,"active":false,"synced":false,"state":"unavailable"},)"
            R"({"id":"uwsm","available":true,"active":true,"synced":false,"state":"drifted"},)"
            R"({"id":"activation","available":false,"active":false,"synced":false,"state":"unavailable"},)"
            R"({"id":"gtk3","available":true,"active":true,"synced":false,"state":"drifted"},)"
            R"({"id":"gtk4","available":true,"active":true,"synced":false,"state":"drifted"},)"
            R"({"id":"gsettings","available":false,"active":false,"synced":false,"state":"unavailable"}]})");

  cursor_sync::Report cursor = cursor_sync::unmanagedReport();
  // Setting target 1 to "failed" is what turns failed_count to 1 and its state to "failed" below.
  cursor.targets[1].state = "failed";
  // Reset so that the font report of the first half does not carry over; typography then falls
  // back to inspection and reads as not applied.
  inputs = {};
  inputs.cursor_report = &cursor;
  doc = parsedSnapshot(files, inputs);
  EXPECT_EQ(lm::json::stringify(*doc.find("desktop_typography")->find("applied")), "false");
  // Without a font report its targets are looked at: nothing holds the font here.
  EXPECT_EQ(lm::json::stringify(doc.find("desktop_typography")->find("targets")->items[0]),
            R"({"id":"noctalia","available":true,"active":true,"synced":false,"state":"drifted"})");
  const auto& applied_cursor = *doc.find("desktop_cursor");
  EXPECT_EQ(lm::json::stringify(*applied_cursor.find("applied")), "true");
  EXPECT_EQ(lm::json::stringify(*applied_cursor.find("failed_count")), "1");
  EXPECT_EQ(applied_cursor.find("targets")->items[1].find("state")->text, "failed");
}

TEST(Snapshot, ImpactIsRewrittenCompactlyInItsOwnOrder) {
  SnapshotInputs inputs;
  // The padding is dropped and z stays before a, so the impact is parsed and written again in its
  // given order, not sorted.
  inputs.impact = " { \"z\" : 1 , \"a\" : [ true , null ] } ";
  auto doc = parsedSnapshot(fromTexts({}), inputs);
  EXPECT_EQ(lm::json::stringify(*doc.find("candidate_impact")), R"({"z":1,"a":[true,null]})");
}

TEST(Snapshot, AnInternalErrorFailsTheWholeDocument) {
  struct Case {
    const char* what;
    FileId file;
    std::string text;
    std::optional<std::string_view> impact;
    Error want;
  } cases[] = {
      {"unclosed keybind list", FileId::wm, "[keybinds]\nclose_focused = [\"Super+Q\"\n",
       std::nullopt, Error::InvalidStringList},
      {"unclosed bell path", FileId::wm, "[bell]\nsound_file = \"/snd/bell.oga\n", std::nullopt,
       Error::InvalidBellPath},
      {"impact that is not JSON", FileId::wm, "", "{\"complete\":", Error::UnexpectedEndOfInput},
      {"impact with a repeated member", FileId::wm, "", R"({"a":1,"a":2})", Error::DuplicateField},
  };
  for (const auto& c : cases) {
    auto files = fromTexts({{c.file, c.text}});
    SnapshotInputs inputs;
    inputs.impact = c.impact;
    std::string out;
    // Only the status matters here: the partial text in `out` is discarded, as the caller of
    // writeSnapshot is expected to do.
    auto status = writeSnapshot(out, files, inputs);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.want) << c.what;
  }
}

TEST(Snapshot, FilesTellPathExistenceAndTheSizeOfTheTextInHand) {
  lmtest::TempDir dir;
  lmtest::writeFile(dir / "wm.toml", "[struts]\ntop = 1\n");
  lmtest::writeFile(dir / "rules.toml", "# on disk\n");
  auto files = loadDir(dir.path);
  // A candidate edit: the size is the candidate's, existence is the disk's.
  files[FileId::rules].document = ConfigDocument::Document::fromText("# on disk\n[game_mode]\n");
  files[FileId::input].document = ConfigDocument::Document::fromText("[input]\n");
  // Built with an explicit length of 2 so that the NUL byte stays in the text; raw_files then
  // writes it as a byte array.
  files[FileId::appearance].document = ConfigDocument::Document::fromText(std::string("\xff\x00", 2));

  auto doc = parsedSnapshot(files);
  std::string want_files = "{";
  struct Want {
    FileId id;
    bool exists;
    size_t size;
  } wants[] = {{FileId::wm, true, 17},     {FileId::layout, false, 0}, {FileId::input, false, 8},
               {FileId::outputs, false, 0}, {FileId::rules, true, 22},  {FileId::appearance, false, 2}};
  for (const auto& w : wants) {
    const std::string name(schema::name(w.id));
    // A comma goes before every member after the first, since the string starts as the single
    // brace.
    if (want_files.size() > 1) want_files += ",";
    want_files.append("\"").append(name).append("\":{\"path\":\"").append(dir.path);
    want_files.append("/").append(name).append(".toml\",\"writable\":true,\"exists\":");
    want_files.append(w.exists ? "true" : "false").append(",\"size\":");
    want_files.append(std::to_string(w.size)).append("}");
  }
  want_files += "}";
  EXPECT_EQ(lm::json::stringify(*doc.find("files")), want_files);
  EXPECT_EQ(lm::json::stringify(*doc.find("raw_files")),
            R"({"wm":"[struts]\ntop = 1\n","layout":"","input":"[input]\n","outputs":"",)"
            R"("rules":"# on disk\n[game_mode]\n","appearance":[255,0]})");
}

// Existence follows symbolic links to their target, and any path whose test fails reads as false
// instead of failing the snapshot.
TEST(Snapshot, ExistenceFollowsLinksAndAnyFailedTestReadsAsAbsent) {
  lmtest::TempDir dir;
  lmtest::writeFile(dir / "file.toml", "[struts]\n");
  ASSERT_EQ(::symlink((dir / "file.toml").c_str(), (dir / "link.toml").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone.toml").c_str(), (dir / "dangling.toml").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir / "file.toml", true},
      {dir / "link.toml", true},
      {dir / "dangling.toml", false},
      {dir / "file.toml/wm.toml", false},  // through a plain file: not "missing", still absent
      {dir / "missing/wm.toml", false},
      {dir.path, true},
  };
  // The input file: the wm and outputs paths also enter the display identities, whose
  // existence test fails the snapshot on anything but a missing file.
  for (const auto& c : cases) {
    // The text stays fixed, so every case expects a size of 17; only the path and its existence
    // vary.
    auto files = fromTexts({{FileId::input, "[struts]\ntop = 1\n"}});
    files[FileId::input].path = c.path;
    std::string out;
    auto status = writeSnapshot(out, files);
    ASSERT_TRUE(status.has_value()) << c.path << " " << lm::errorName(status.error());
    auto doc = lm::json::parse(out);
    ASSERT_TRUE(doc.has_value()) << c.path;
    // The directory itself counts as existing: the test does not ask for a regular file.
    const auto* input = doc->find("files")->find("input");
    EXPECT_EQ(lm::json::stringify(*input), "{\"path\":\"" + c.path +
                                            "\",\"writable\":true,\"exists\":" +
                                            (c.exists ? "true" : "false") + ",\"size\":17}")
        << c.path;
  }
}

// The count and the warnings come from the wm and layout texts alone; warnings are listed with the
// legacy one before the stacking one.
TEST(Snapshot, StackingAliasesAndLegacyDisplayPolicyRaiseWarnings) {
  const std::string legacy(kLegacyDisplayWarning);
  const std::string stacking(kStackingAliasWarning);
  struct Case {
    const char* what;
    std::string wm, layout;
    int64_t count;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing", "", "", 0, {}},
      {"display policy in wm", "[display]\nidentify_by = \"name\"\n", "", 0, {legacy}},
      {"other display key in wm", "[display]\nbrightness = 1\n", "", 0, {}},
      {"plain output table in wm", "[output]\nmode = \"1920x1080\"\n", "", 0, {}},
      {"output declaration with a setting", "[[output]]\nname = \"DP-1\"\nscale = 1.5\n", "", 0,
       {legacy}},
      {"output declaration with a name only", "[[output]]\nname = \"DP-1\"\n[x]\nscale = 2\n", "", 0,
       {}},
      {"one stacking table", "", "[layout.options.stacking]\nplacement = \"center\"\n", 1, {}},
      {"two spellings", "",
       "[layout.options.stacking]\nplacement = \"center\"\n[layout.options.float]\nsnap_gap = 2\n", 2,
       {stacking}},
      {"one spelling twice", "", "[layout.options.stack]\n[layout.options.stack]\n", 2, {stacking}},
      {"repeated tables do not count", "", "[[layout.options.float]]\n[layout.options.float]\n", 1,
       {}},
      {"both warnings in order", "[display]\napply_on_reload = false\n",
       "[layout.options.floating]\n[layout.options.float]\n", 2, {legacy, stacking}},
  };
  for (const auto& c : cases) {
    // The other four files stay empty, so nothing else can add a warning.
    auto doc = parsedSnapshot(fromTexts({{FileId::wm, c.wm}, {FileId::layout, c.layout}}));
    EXPECT_EQ(doc.find("stacking_alias_count")->integer, c.count) << c.what;
    std::vector<std::string> warnings;
    for (const auto& w : doc.find("warnings")->items) warnings.push_back(w.text);
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

}  // namespace
}  // namespace operations
