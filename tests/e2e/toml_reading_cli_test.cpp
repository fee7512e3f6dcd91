// A file a TOML reader reads before a request is still read after it, whatever
// spelling the editors met: where the candidate would no longer be read, validate and
// apply both refuse with ConflictingEdits, say which file and line, and write nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"
#include "support/toml_reader.h"

namespace {

using lmtest::Sandbox;
using lmtest::requestFor;

// Every file under the sandbox's root with its bytes: the configuration, backups, the
// journal, receipts and the desktop's files alike.
std::map<std::string, std::string> tree(const Sandbox& sb) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sb.root.path)) {
    const std::string path = entry.path().string();
    out[path] = entry.is_directory() ? "<dir>" : lmtest::readFile(path);
  }
  return out;
}

const std::string kSaveA = R"("snap_layouts":[{"id":"a","name":"A","padding":0,"zones":[]}],"default_snap_layout":"a")";
const std::string kSaveB = R"("snap_layouts":[{"id":"b","name":"B","padding":0,"zones":[]}],"default_snap_layout":"b")";
const std::string kNormalize = R"("normalize_stacking":true)";

struct Refused {
  const char* what;
  const char* file;
  std::string before;
  std::string members;
};

// Each of these was answered ok while the file written was one a TOML reader refuses.
const Refused kRefused[] = {
    {"a layout's table made by dotted keys under [layout]", "layout", "[layout]\nsnap-layout.a.name = \"Q\"\n", kSaveA},
    {"layouts in an inline table", "layout", "[layout]\nsnap-layout = { a = { name = \"Q\" } }\n", kSaveB},
    {"the default's key made a table by dotted keys", "layout", "[layout]\nsnap_layout.a.name = \"Q\"\n", kSaveB},
    {"a layout made by a dotted key under the namespace's table", "layout", "[layout.snap-layout]\na.name = \"A\"\n",
     kSaveA},
    {"a string line repeating a real header hides a quoted layout table", "layout",
     "[misc]\nnotes = '''\n[misc]\n# x'''\n[layout.\"snap_layout\".a]\nname = \"A\"\n", kSaveA},
    {"a legacy zone's table spelled with quotes", "layout", "[layout.\"snap-zone\".a]\nx = 0\n",
     R"("snap_zone_changes":[{"id":"a","x":0,"y":0,"width":0.5,"height":1}])"},
    {"stacking: the same dotted key in two tables", "layout",
     "[layout.options.float]\na.b = 1\n\n[layout.options.stacking]\na . b = 2\n", kNormalize},
    {"stacking: a dotted key and a plain one", "layout",
     "[layout.options.float]\na.b = 1\n\n[layout.options.stacking]\na = 2\n", kNormalize},
    {"stacking: an inline table and a dotted key into it", "layout",
     "[layout.options.float]\na = { b = 1 }\n\n[layout.options.stacking]\na.c = 2\n", kNormalize},
    {"stacking: a value and a dotted key into it", "layout",
     "[layout.options.float]\nnotes = \"a\"\n[layout.options.stacking]\nnotes.x = 1\n", kNormalize},
    {"stacking: a value over several lines and a dotted key into it", "layout",
     "[layout.options.float]\nnotes = \"\"\"\n# a\"\"\"\n[layout.options.stacking]\nnotes.x = 1\n", kNormalize},
    {"a whole file given, then a field whose key it made a table", "layout", "[layout]\n",
     R"("raw_files":{"layout":"[layout]\ngaps_inner.x = 1\n"},"changes":[{"id":"layout.gaps_inner","value":7}])"},
    {"a window rule added where the rules are written as an empty array", "rules", "window = []\n",
     R"("window_rule_changes":[{"op":"add","values":{"app_id":"b"}}])"},
};

// A refusal says which file, line and column the reader stopped at, beside the name
// callers match.
void expectRefusalDocument(const std::string& out, const Refused& c) {
  auto doc = lm::json::parse(out);
  ASSERT_TRUE(doc.has_value()) << out;
  const lm::json::Value* failure = doc->find("failure");
  const lm::json::Value& f = failure != nullptr && failure->isObject() ? *failure : *doc;
  ASSERT_NE(f.find("message"), nullptr) << out;
  EXPECT_EQ(f.find("message")->text, "ConflictingEdits") << out;
  EXPECT_EQ(f.find("code")->text, "invalid_value") << out;
  const lm::json::Value* detail = f.find("detail");
  ASSERT_NE(detail, nullptr) << out;
  EXPECT_TRUE(std::regex_match(detail->text, std::regex(std::string(c.file) + R"(\.toml: line \d+, column \d+: .+)")))
      << detail->text;
}

// validate and apply alike refuse the request and leave every file of the sandbox as
// it was.
void expectRefusedByBoth(const Sandbox& sb, const std::string& request, const Refused& c) {
  const auto files = tree(sb);
  for (const char* command : {"validate", "apply"}) {
    SCOPED_TRACE(command);
    auto r = sb.config({command, "--request", "-"}, request);
    EXPECT_EQ(r.status, 1) << r.out.substr(0, 300);
    expectRefusalDocument(r.out, c);
    EXPECT_EQ(tree(sb), files);
  }
}

TEST(TomlReadingCli, AnEditAfterWhichATomlReaderWouldStopReadingTheFileIsRefusedWritingNothing) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.before);
    ASSERT_TRUE(lmtest::readToml(c.before).ok || !lmtest::readToml(c.before).available) << c.before;
    // A second file touched: backups are taken first, where any are taken.
    const std::string request = requestFor(
        sb, c.members + R"(,"custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}],)" +
                R"("backup_dir":")" + sb.root.path + R"(/backups")");
    const auto files = tree(sb);
    expectRefusedByBoth(sb, request, c);
    // In result mode the refusal's own receipts are all that is written.
    std::string id = std::to_string(static_cast<int64_t>(::time(nullptr))) + "-toml-reading-refused";
    id.resize(32, 'x');
    auto r = sb.config({"apply", "--request", "-", "--result", "v1", "--operation-id", id}, request);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    expectRefusalDocument(r.out, c);
    const auto doc = lmtest::json(r.out);
    EXPECT_EQ(doc.find("save")->text, "failed");
    auto after = tree(sb);
    std::erase_if(after, [](const auto& item) { return item.first.find("/receipts") != std::string::npos; });
    EXPECT_EQ(after, files);
  }
}

// A chord the file already spells, with an escape, as a dotted key's first part: the
// binding added would declare that key a second time. The file is read in full to
// tell, whatever the added key looks like in the old text.
TEST(TomlReadingCli, ABindingWhoseChordTheFileSpellsWithAnEscapeIsRefused) {
  const Refused cases[] = {
    {"a binding added whose chord a dotted key spells with an escaped quote", "wm",
     "[keybinds.custom]\n\"Super+\\\"\".x = \"a\"\n",
     R"("custom_keybind_changes":[{"op":"add","chord":"Super+\"","command":"spawn:q"}])"},
    {"a binding added whose chord a dotted key spells with an escaped tab", "wm",
     "[keybinds.custom]\n\"Super+\\t\".x = \"a\"\n",
     R"("custom_keybind_changes":[{"op":"add","chord":"Super+\t","command":"spawn:q"}])"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file(c.file), c.before);
    ASSERT_TRUE(lmtest::readToml(c.before).ok || !lmtest::readToml(c.before).available) << c.before;
    const std::string request = requestFor(sb, c.members);
    expectRefusedByBoth(sb, request, c);
  }
}

// The same spellings where a TOML reader still reads the result: written, and read back.
TEST(TomlReadingCli, SpellingsThatStayReadableAreWritten) {
  const struct Case {
    const char* what;
    const char* file;
    std::string before;
    std::string members;
  } cases[] = {
      {"a layout saved beside dotted keys of another table", "layout", "[layout]\nnotes.a = 1\n", kSaveA},
      {"a layout saved beside an inline table", "layout", "[layout]\nmisc = { a = { b = 1 } }\n", kSaveA},
      {"stacking gathered from dotted keys that do not meet", "layout",
       "[layout.options.float]\na.b = 1\n\n[layout.options.stacking]\na.c = 2\n", kNormalize},
      {"stacking gathered beside an inline table", "layout",
       "[layout.options.float]\nplacement = \"center\"\n[layout.options.stacking]\nx = { y = 1 }\n", kNormalize},
      {"a window rule added after a table holding an inline table", "rules",
       "[[window]]\napp_id = \"a\"\n[misc]\nsize = { w = 1 }\n", R"("window_rule_changes":[{"op":"add","values":{"app_id":"b"}}])"},
      {"a field whose one-line value gives way to another", "layout", "[layout]\ngaps_inner = 1 # narrow\n",
       R"("changes":[{"id":"layout.gaps_inner","value":7}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto applied = lmtest::appliedTo(c.file, c.before, c.members);
    ASSERT_EQ(applied.run.status, 0) << applied.run.out.substr(0, 300);
    EXPECT_NE(applied.written, c.before);
    auto reading = lmtest::readToml(applied.written);
    if (reading.available) {
      EXPECT_TRUE(reading.ok) << reading.error << "\n" << applied.written;
    }
  }
}

// A file no TOML reader reads today (a table declared twice, as the compositor's own
// dialect allows) stays under the line grammar alone: it is edited as before.
TEST(TomlReadingCli, AFileThatWasNoTomlBeforeIsStillEdited) {
  const std::string wm = "[blur]\nenabled = true\n\n[blur]\npasses = 2\n";
  const auto applied = lmtest::appliedTo(
      "wm", wm, R"("custom_keybind_changes":[{"op":"add","chord":"Super+Ctrl+Alt+x","command":"spawn:x"}])");
  ASSERT_EQ(applied.run.status, 0) << applied.run.out.substr(0, 300);
  EXPECT_EQ(applied.written, wm + "\n[keybinds.custom]\n\"Super+Ctrl+Alt+x\" = \"spawn:x\"\n");
  // A whole file given that no reader reads is the user's own text, edited further.
  const auto raw = lmtest::appliedTo(
      "layout", "[layout]\n",
      R"("raw_files":{"layout":"[layout]\n[layout]\n"},"changes":[{"id":"layout.gaps_inner","value":7}])");
  ASSERT_EQ(raw.run.status, 0) << raw.run.out.substr(0, 300);
  EXPECT_EQ(raw.written, "[layout]\n[layout]\ngaps_inner = 7\n");
}

}  // namespace
