// The source folders are floors: a module includes only from its own folder or from a
// lower floor, so that nothing low (the store, the runtime) comes to depend on the
// program's front end. Collections may read display's identities, never the reverse.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

const std::map<std::string, int> kFloor = {
    {"base", 0},    {"runtime", 1}, {"store", 2},    {"display", 3}, {"collections", 3},
    {"desktop", 3}, {"snapshot", 4}, {"apply", 5},   {"cli", 6},
};

bool allowed(const std::string& from, const std::string& to) {
  if (from == to) return true;
  if (from == "collections" && to == "display") return true;
  auto f = kFloor.find(from), t = kFloor.find(to);
  if (f == kFloor.end() || t == kFloor.end()) return false;
  return t->second < f->second;
}

// The folder names of every `#include "folder/..."` line of a text.
std::vector<std::string> includedFolders(const std::string& text) {
  std::vector<std::string> out;
  const std::string mark = "#include \"";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t begin = at + mark.size();
    size_t slash = text.find('/', begin);
    size_t quote = text.find('"', begin);
    if (slash == std::string::npos || slash > quote) continue;
    out.push_back(text.substr(begin, slash - begin));
  }
  return out;
}

TEST(SourceLayers, IncludesRunOnlyDownward) {
  const std::string src = std::string(LUMAREN_SOURCE_DIR) + "/src";
  std::vector<std::string> wrong;
  size_t modules = 0;
  for (const auto& folder : lmtest::listDir(src)) {
    if (folder == "launcher") continue;  // its own program, checked below
    ASSERT_TRUE(kFloor.count(folder)) << "a source folder without a floor: " << folder;
    for (const auto& name : lmtest::listDir(src + "/" + folder)) {
      // Unit tests may reach up for fixtures; the modules themselves may not.
      if (name.ends_with("_test.cpp")) continue;
      ++modules;
      for (const auto& to : includedFolders(lmtest::readFile(src + "/" + folder + "/" + name))) {
        if (!allowed(folder, to)) wrong.push_back(folder + "/" + name + " includes " + to + "/");
      }
    }
  }
  EXPECT_GT(modules, 40u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(SourceLayers, TheLauncherSharesNothing) {
  const std::string dir = std::string(LUMAREN_SOURCE_DIR) + "/src/launcher";
  for (const auto& name : lmtest::listDir(dir)) {
    if (name.ends_with("_test.cpp")) continue;
    EXPECT_TRUE(includedFolders(lmtest::readFile(dir + "/" + name)).empty()) << name;
  }
}

TEST(SourceLayers, TheCheckSeesAnUpwardInclude) {
  EXPECT_EQ(includedFolders("#include <x>\n#include \"cli/dispatch.h\"\n// #include \"apply/a.h\"\n"),
            std::vector<std::string>{"cli"});
  EXPECT_FALSE(allowed("snapshot", "cli"));
  EXPECT_FALSE(allowed("display", "collections"));
  EXPECT_FALSE(allowed("desktop", "display"));
  EXPECT_TRUE(allowed("apply", "store"));
}

}  // namespace
