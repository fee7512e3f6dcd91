// Whole-program runs of "lumaren-config snapshot".
#include <algorithm>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

using lmtest::maskDisplayIds;
using lmtest::replaceAll;
using lmtest::Sandbox;
using lmtest::sourceFile;

// The six configuration files, each filled from its example of the same name in the golden test.
constexpr const char* kFileNames[] = {"wm", "layout", "input", "outputs", "rules", "appearance"};

TEST(SnapshotCli, ExampleConfigurationPrintsTheGoldenDocument) {
  Sandbox sb;
  // No desktop tool: what this machine has installed never shows.
  sb.path = sb.root / "bin";
  // The search path points at an empty directory made here, so no program on it can be found.
  lmtest::makeDirs(sb.path);
  for (const char* name : kFileNames) {
    lmtest::writeFile(sb.file(name), sourceFile(std::string("examples/") + name + ".toml"));
  }
  auto r = sb.config({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto doc = lm::json::parse(r.out);
  ASSERT_TRUE(doc.has_value());
  // The generation is replaced by a placeholder so the golden comparison does not depend on its
  // value.
  std::string out = replaceAll(r.out, doc->find("generation")->text, "@GENERATION@");
  // The collection digests cover the paths too; the unit test checks their values.
  for (const auto& m : doc->find("collection_preconditions")->members) {
    out = replaceAll(out, m.value.text, "@DIGEST_" + m.name + "@");
  }
  for (const auto& m : doc->find("collection_preconditions_v2")->find("sources")->members) {
    out = replaceAll(out, m.value.find("digest")->text, "@SOURCE_DIGEST_" + m.name + "@");
  }
  // The sandbox directory appears inside file paths; masking it lets the fixture hold one fixed
  // text.
  out = replaceAll(out, sb.configDir(), "@CONFIG_DIR@");
  out = maskDisplayIds(out);
  // The output ends in a newline, as checked above, which the fixture text lacks, so one is
  // appended.
  EXPECT_EQ(out, sourceFile("tests/fixtures/snapshot/example.json") + "\n");
}

TEST(SnapshotCli, MissingFilesStillGiveACompleteDocument) {
  Sandbox sb;
  auto r = sb.config({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto doc = lm::json::parse(r.out);
  ASSERT_TRUE(doc.has_value());
  // With no file present the field list still has its full length, not an empty one.
  EXPECT_EQ(doc->find("fields")->items.size(), 239u);
  for (const auto& file : doc->find("files")->members) {
    // Each file entry names its path inside the sandbox and reports it writable, absent and of
    // size zero.
    EXPECT_EQ(lm::json::stringify(file.value),
              R"({"path":")" + sb.file(file.name) + R"(","writable":true,"exists":false,"size":0})");
  }
}

TEST(SnapshotCli, AHandEditedValueThatCannotBeShownFailsTheWholeSnapshot) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  } cases[] = {
      {"wm", "[keybinds]\nclose_focused = [\"Super+Q\", \"Alt+F4\"\n", "InvalidStringList"},
      {"wm", "[bell]\nsound_file = \"/usr/share/sounds/bell.oga\n", "InvalidBellPath"},
      {"wm", "[bell]\nsound_file = \"/snd/\\x41.oga\"\n", "InvalidBellPath"},
  };
  // Every case gets a fresh sandbox, so one bad value alone must fail the snapshot with status 1
  // and a one-line error document carrying that case's message.
  for (const auto& c : cases) {
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.text);
    auto r = sb.config({"snapshot"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, std::string(R"({"ok":false,"protocol":1,"code":"invalid_value","message":")") +
                         c.message + "\"}\n")
        << c.text;
  }
}

}  // namespace
