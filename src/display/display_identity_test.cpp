// Identities of display tables and the declaration listing.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/json.h"
#include "display/display_mutations.h"
#include "store/generation.h"
#include "support/sandbox.h"
#include "support/timing.h"

namespace display_mutations {
namespace {

using ConfigDocument::ConfigFiles;
using schema::FileId;

// Every file gets a path under `dir` from its own name; only the listed files get a document, and
// the rest keep a default one.
ConfigFiles filesIn(const std::string& dir, std::initializer_list<std::pair<FileId, std::string>> texts) {
  ConfigFiles files;
  for (auto& file : files.items) file.path = dir + "/" + std::string(file.name);
  for (const auto& [id, text] : texts) files[id].document = ConfigDocument::Document(text);
  return files;
}

// The directory does not exist, so both files count as missing even though they hold text; the
// identity then hashes a present byte of 0.
ConfigFiles fixedFiles() {
  return filesIn("/nonexistent-lumaren-test",
                 {{FileId::wm, "[general]\ngaps = 4\n"}, {FileId::outputs, "[[output]]\nname = 'DP-1'\n"}});
}

// On failure the expectation records it and an empty string comes back.
std::string id(const ConfigFiles& files, FileId file, uint64_t table) {
  auto r = identity(files, file, table);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? *r : std::string();
}

TEST(DisplayIdentity, AKnownAnswerComputedElsewhere) {
  // SHA-256 over the seven length-prefixed parts, computed with another tool for these
  // two texts at their paths (the outputs file missing, so its present byte is 0).
  const ConfigFiles files = fixedFiles();
  // Pinning the generation first separates a change in the generation from a change in the
  // identity hashing itself.
  ASSERT_EQ(ConfigDocument::generation(files), "9f1ddc509790d8f4");
  EXPECT_EQ(id(files, FileId::outputs, 1),
            "display-v1:92b3fdbd2bef08d8c28d7c17c0491e2501c6fcfc2c07f145209734dacf283128");
}

TEST(DisplayIdentity, StableAcrossRunsAndChangedByAnyByteOfAnyFile) {
  const ConfigFiles base = fixedFiles();
  const std::string wm0 = id(base, FileId::wm, 0), out0 = id(base, FileId::outputs, 0);
  EXPECT_EQ(id(fixedFiles(), FileId::wm, 0), wm0);
  // The identity is kIdentityBytes long, the prefix plus the hex digest.
  EXPECT_EQ(wm0.size(), kIdentityBytes);
  // Appending a space to any file of the set, not just wm or outputs, changes both identities,
  // because the generation is hashed into each of them.
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    ConfigFiles changed = fixedFiles();
    changed.items[i].document = ConfigDocument::Document(changed.items[i].document.source() + " ");
    EXPECT_NE(id(changed, FileId::wm, 0), wm0) << i;
    EXPECT_NE(id(changed, FileId::outputs, 0), out0) << i;
  }
  // Same text and table in both files still differ: name and path are hashed.
  ConfigFiles same = filesIn("/nonexistent-lumaren-test", {{FileId::wm, "x = 1\n"}, {FileId::outputs, "x = 1\n"}});
  EXPECT_NE(id(same, FileId::wm, 0), id(same, FileId::outputs, 0));
  std::set<std::string> tables;
  // Five table numbers of one file give five distinct identities.
  for (uint64_t t = 0; t < 5; ++t) tables.insert(id(base, FileId::wm, t));
  EXPECT_EQ(tables.size(), 5u);
}

TEST(DisplayIdentity, AMissingFileDiffersFromAnEmptyOneAndOtherFailuresAreErrors) {
  lmtest::TempDir dir;
  ConfigFiles files = filesIn(dir.path, {});
  // The directory exists but the file does not, so the present byte is 0.
  const std::string missing = id(files, FileId::outputs, 0);
  // Now the file exists with the same empty text, so only the present byte differs.
  lmtest::writeFile(dir / "outputs.toml", "");
  EXPECT_NE(id(files, FileId::outputs, 0), missing);
  // A plain file used as a directory component makes the existence test fail with NotDir. That is
  // reported as an error, not as a missing file.
  lmtest::writeFile(dir / "plain", "");
  files[FileId::outputs].path = dir / "plain/outputs.toml";
  auto r = identity(files, FileId::outputs, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), lm::Error::NotDir);
}

// Writes the listing through the overload that computes the generation itself, then parses it
// back.
lm::json::Value listing(const ConfigFiles& files) {
  std::string out;
  lm::json::Writer w(out);
  auto status = operations::writeDisplayDeclarations(w, files);
  EXPECT_TRUE(status.has_value());
  auto doc = lm::json::parse(out);
  EXPECT_TRUE(doc.has_value()) << out;
  return doc.has_value() ? *doc : lm::json::Value{};
}

TEST(DisplayDeclarations, ListsDisplayTablesWithKindsParentsAndRawEntries) {
  const ConfigFiles files = filesIn(
      "/nonexistent-lumaren-test",
      {{FileId::wm, "[general]\ngaps = 4\n[[display.profile]]\nname = 'desk'\n[[display.profile.output]]\n"
                    "name = \"DP-1\"  # left\n[[display.profile.output]]\nname = 'DP-2'\n[[output]]\nname = 'X'\n"
                    "[[display.profile.output]]\nname = 'late'\n[keybinds]\na = 1\n"},
       {FileId::outputs, "[display]\napply_on_start = true\n[output]\n[[display]]\n[display.extra]\nk = 'v'\n"
                         "[[display.profile]]\nname = 'p'\n[general]\n[[display.profile.output]]\nname = 'M'\n"}});
  auto doc = listing(files);
  std::string summary;
  for (const auto& d : doc.items) {
    summary += d.find("source")->text + ":" + std::to_string(d.find("declaration")->integer) + ":" +
               d.find("kind")->text + ":" + d.find("section")->text + (d.find("repeated")->boolean ? "[]" : "") + " ";
  }
  // [general], [keybinds] and the outputs file's second [general] are absent because their names
  // are not display tables. A plain [output] and a repeated [[display]] list as other. Each member
  // names the profile only while no other table has come between them.
  EXPECT_EQ(summary,
            "wm:2:profile:display.profile[] wm:3:member:display.profile.output[] wm:4:member:display.profile.output[] "
            "wm:5:output:output[] wm:6:member:display.profile.output[] outputs:1:policy:display "
            "outputs:2:other:output outputs:3:other:display[] outputs:4:other:display.extra "
            "outputs:5:profile:display.profile[] outputs:7:member:display.profile.output[] ");
  const auto& items = doc.items;
  const std::string profile = items[0].find("id")->text;
  EXPECT_EQ(profile, id(files, FileId::wm, 2));
  EXPECT_EQ(items[1].find("parent_id")->text, profile);
  EXPECT_EQ(items[2].find("parent_id")->text, profile);
  EXPECT_TRUE(items[4].find("parent_id")->isNull());   // after an output
  EXPECT_TRUE(items[10].find("parent_id")->isNull());  // after [general]
  // The raw value keeps its double quotes and drops the trailing comment and spaces.
  EXPECT_EQ(lm::json::stringify(*items[1].find("entries")), R"([{"key":"name","raw":"\"DP-1\""}])");
  // Item 5 is the outputs file's first entry; its path is the path set on the file.
  EXPECT_EQ(items[5].find("path")->text, "/nonexistent-lumaren-test/outputs.toml");
}

TEST(DisplayDeclarations, ListingAMegabyteOfTablesIsLinear) {
  std::string text;
  // Fills the text up to just under kMaxFileBytes with three-line output tables, so each file
  // holds tens of thousands of tables.
  while (text.size() < ConfigDocument::kMaxFileBytes - 200) {
    text += "[[output]]\nname = 'DP-" + std::to_string(text.size()) + "'\nscale = 1\n";
  }
  // The same text goes in both files, doubling the tables listed.
  ConfigFiles files = filesIn("/nonexistent-lumaren-test", {{FileId::wm, text}, {FileId::outputs, text}});
  std::string out;
  lm::json::Writer w(out);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(operations::writeDisplayDeclarations(w, files).has_value());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Quadratic work (a generation or a whole-text hash per table) would take minutes.
  EXPECT_LT(ms, lmtest::timeBudgetMs(5000));
  auto doc = lm::json::parse(out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_GT(doc->items.size(), 40000u);
}

}  // namespace
}  // namespace display_mutations
