/*
 * Checks the location rules and read limits against real files. runCase gives each case its own
 * tree of home, xdg, other, work and sys directories, bind-mounts its sys directory over /etc/xdg,
 * and sets only the case's variables. It then calls init and checks each resolved path and loaded
 * text. Next it asks unchangedSince about the loaded state, which must report true, and about each
 * single changed path or text, which must report false. The other tests cover the byte limit of
 * Document::read, the errors it passes through, and how a comparison that has already seen a
 * change still returns a later read error.
 */
#include "store/config_files.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace ConfigDocument {
namespace {

using schema::FileId;

// Every variable the rules read; runCase unsets each of them before applying a case, so neither
// the outer environment nor an earlier case leaks in.
constexpr const char* kVariables[] = {
    "HOME",          "XDG_CONFIG_HOME", "LUMAREN_CONFIG", "LUMAREN_LAYOUT",
    "LUMAREN_INPUT", "LUMAREN_OUTPUTS", "LUMAREN_RULES",  "LUMAREN_APPEARANCE"};

// A file spelled under this prefix is written into the case's sys directory instead, which the
// bind mount shows at this prefix.
constexpr std::string_view kSystemPrefix = "/etc/xdg/";

struct Var {
  const char* name;
  const char* value;
};

// One file a case writes before init runs.
struct FileSpec {
  const char* path;          // spelled as the expected paths are
  // The default uses the unexpanded spelling, e.g. "# {x}/lumaren/wm.toml", so each file's text
  // differs from every other file's.
  const char* text = nullptr;  // default: "# " and the spelled path
  // 1024 * 1024 bytes is kMaxFileBytes + 1, the first size that fails with StreamTooLong.
  size_t size = 0;           // when non-zero: that many bytes of "x" instead
};

// One scenario: the environment, the files on disk, and either the expected paths or an error
// name.
struct Case {
  const char* label;
  std::vector<Var> env;
  std::vector<FileSpec> files;
  // Six expected paths in FileId order, or one error name. Texts may use the
  // tokens of the paths.
  std::vector<const char*> paths;
  // When set, `paths` stays empty and both init and unchangedSince must fail with this error name.
  const char* error = nullptr;
};

// In the paths of a case, {h} is HOME, {x} XDG_CONFIG_HOME, {o} an unrelated
// directory; relative paths are relative to the working directory {w}.
std::string expand(std::string_view text, const std::string& dir) {
  // Each token is exactly three characters. With dir "/t/c3", "{x}/lumaren/wm.toml" becomes
  // "/t/c3/xdg/lumaren/wm.toml", while "rel/in.toml" is left as it is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The test i + 2 < size keeps text[i + 2] in range; a "{" near the end is copied as a plain
    // character.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
      switch (text[i + 1]) {
        case 'h': out += dir + "/home"; break;
        case 'x': out += dir + "/xdg"; break;
        case 'o': out += dir + "/other"; break;
        case 'w': out += dir + "/work"; break;
        default: ADD_FAILURE() << "bad token in " << text;
      }
      // Skips the letter and the "}", since the loop's own increment steps past the "{".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Creates the parent directories first; a path with no slash, such as "in.toml", is written into
// the working directory as it is.
void writeAt(const std::string& path, const std::string& text) {
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    lmtest::makeDirs(path.substr(0, slash));
  }
  lmtest::writeFile(path, text);
}

// Runs one case in a fresh tree under `root`; /etc/xdg already shows root/sys.
void runCase(const Case& c, const std::string& root, int number) {
  SCOPED_TRACE(c.label);
  // A numbered directory per case, so no case finds files written by an earlier one.
  std::string dir = root + "/c" + std::to_string(number);
  lmtest::makeDirs(dir + "/work");
  lmtest::makeDirs(dir + "/home");
  lmtest::makeDirs(dir + "/xdg");
  lmtest::makeDirs(dir + "/sys");
  // Each case gets its own system directory, stacked on the earlier ones.
  ASSERT_EQ(::mount(dir.append("/sys").c_str(), "/etc/xdg", nullptr, MS_BIND, nullptr), 0);
  // The append above made dir end in "/sys"; cutting those four characters restores the case
  // directory for the token expansion below.
  dir.resize(dir.size() - 4);
  // Relative paths in a case, whether override values, path keys or expected paths, all resolve
  // against this work directory.
  ASSERT_EQ(::chdir((dir + "/work").c_str()), 0);

  std::map<std::string, std::string> texts;
  for (const FileSpec& f : c.files) {
    std::string spelled = expand(f.path, dir);
    // The explicit size wins over the text, and the text wins over the default.
    std::string text = f.size ? std::string(f.size, 'x')
                       : f.text ? expand(f.text, dir)
                                : "# " + std::string(f.path);
    std::string real = spelled;
    // E.g. "/etc/xdg/lumaren/wm.toml" is written to dir + "/sys/lumaren/wm.toml" but stays keyed
    // by its spelled path, which is the path init reports.
    if (real.starts_with(kSystemPrefix)) real = dir + "/sys/" + real.substr(kSystemPrefix.size());
    writeAt(real, text);
    texts[spelled] = text;
  }
  // All variables are unset first, so the ones a case leaves out really are unset and the empty
  // ones it gives are really empty.
  for (const char* name : kVariables) ::unsetenv(name);
  for (const Var& v : c.env) ::setenv(v.name, expand(v.value, dir).c_str(), 1);

  auto files = ConfigFiles::init();
  if (c.error != nullptr) {
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(lm::errorName(files.error()), c.error);
    // The comparison resolves by the same rules, so it must fail with the same error; with empty
    // arrays it has already differed before the failing step.
    auto same = ConfigFiles::unchangedSince({}, {}, nullptr);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(lm::errorName(same.error()), c.error);
    return;
  }
  ASSERT_TRUE(files.has_value()) << lm::errorName(files.error());
  ASSERT_EQ(c.paths.size(), schema::kFileCount);
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    const ConfigFiles::File& f = files->items[i];
    std::string want = expand(c.paths[i], dir);
    EXPECT_EQ(f.path, want) << schema::name(static_cast<FileId>(i));
    auto it = texts.find(want);
    // An expected path that no case file was written to must load as an empty document.
    EXPECT_EQ(f.document.source(), it == texts.end() ? "" : it->second) << want;
    EXPECT_EQ(f.name, fileName(static_cast<FileId>(i)));
    EXPECT_FALSE(f.dirty);
  }

  // The comparison with what was loaded follows the same rules to the same files, with
  // the wm keys read from the loaded document or from the file.
  std::array<std::string_view, schema::kFileCount> loaded_paths, loaded_texts;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    loaded_paths[i] = files->items[i].path;
    loaded_texts[i] = files->items[i].document.source();
  }
  const Document* wm = &files->items[0].document;
  // Covers both ways the wm keys are read: from the loaded document, and from a fresh parse of the
  // file.
  for (const Document* keys : {wm, static_cast<const Document*>(nullptr)}) {
    auto same = ConfigFiles::unchangedSince(loaded_paths, loaded_texts, keys);
    ASSERT_TRUE(same.has_value()) << lm::errorName(same.error());
    EXPECT_TRUE(*same);
  }
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    const std::string other_text = std::string(loaded_texts[i]) + "#";
    const std::string other_path = std::string(loaded_paths[i]) + "x";
    // Appending "#" or "x" makes exactly one entry differ from what was loaded.
    auto changed_texts = loaded_texts, changed_paths = loaded_paths;
    changed_texts[i] = other_text;
    changed_paths[i] = other_path;
    // A wm document given must hold the text compared.
    const Document* keys = i == 0 ? nullptr : wm;
    EXPECT_FALSE(*ConfigFiles::unchangedSince(loaded_paths, changed_texts, keys));
    EXPECT_FALSE(*ConfigFiles::unchangedSince(changed_paths, loaded_texts, keys));
  }
}

TEST(ConfigFiles, LocationRules) {
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME and nothing on disk: every file at its XDG location",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}},
       {},
       {"{x}/lumaren/wm.toml", "{x}/lumaren/layout.toml", "{x}/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml", "{x}/lumaren/appearance.toml"}},
      {"empty variables count as unset",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "{h}"}, {"LUMAREN_CONFIG", ""},
        {"LUMAREN_LAYOUT", ""}, {"LUMAREN_INPUT", ""}, {"LUMAREN_OUTPUTS", ""},
        {"LUMAREN_RULES", ""}, {"LUMAREN_APPEARANCE", ""}},
       {{"{h}/.config/lumaren/input.toml"}},
       {"{h}/.config/lumaren/wm.toml", "{h}/.config/lumaren/layout.toml",
        "{h}/.config/lumaren/input.toml", "{h}/.config/lumaren/outputs.toml",
        "{h}/.config/lumaren/rules.toml", "{h}/.config/lumaren/appearance.toml"}},
      {"an existing file is looked for in XDG, then home; outputs never looks",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}},
       {{"{x}/lumaren/wm.toml"}, {"{h}/.config/lumaren/wm.toml"},
        {"{h}/.config/lumaren/input.toml"}, {"{h}/.config/lumaren/rules.toml"},
        {"{h}/.config/lumaren/outputs.toml"}, {"{h}/.config/lumaren/appearance.toml"}},
       {"{x}/lumaren/wm.toml", "{x}/lumaren/layout.toml", "{h}/.config/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{h}/.config/lumaren/rules.toml",
        "{x}/lumaren/appearance.toml"}},
      {"override variables, with ~ expanded and relative paths kept relative",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}, {"LUMAREN_CONFIG", "{o}/main.toml"},
        {"LUMAREN_LAYOUT", "~/l.toml"}, {"LUMAREN_INPUT", "rel/in.toml"},
        {"LUMAREN_OUTPUTS", "~/o.toml"}, {"LUMAREN_RULES", "{o}/r.toml"},
        {"LUMAREN_APPEARANCE", "~bob/a.toml"}},
       {{"{o}/main.toml", "[layout]\npath = \"ignored.toml\"\n"}, {"{h}/l.toml"},
        {"rel/in.toml"}, {"{o}/r.toml"}, {"{x}/lumaren/input.toml"}},
       {"{o}/main.toml", "{h}/l.toml", "rel/in.toml", "{h}/o.toml", "{o}/r.toml", "{h}bob/a.toml"}},
      {"the home layout file beats LUMAREN_LAYOUT and the path key",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}, {"LUMAREN_LAYOUT", "{o}/l.toml"}},
       {{"{x}/lumaren/wm.toml", "[layout]\npath = \"mine.toml\"\n"},
        {"{h}/.config/lumaren/layout.toml"}, {"{o}/l.toml"}},
       {"{x}/lumaren/wm.toml", "{h}/.config/lumaren/layout.toml", "{x}/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml", "{x}/lumaren/appearance.toml"}},
      {"an XDG layout file loses to LUMAREN_LAYOUT",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}, {"LUMAREN_LAYOUT", "{o}/l.toml"}},
       {{"{x}/lumaren/layout.toml"}},
       {"{x}/lumaren/wm.toml", "{o}/l.toml", "{x}/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml", "{x}/lumaren/appearance.toml"}},
      {"path keys: layout joins the wm directory, input stays relative, rules expands ~",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}},
       {{"{x}/lumaren/wm.toml",
         "[layout]\npath = \"first.toml\"\n[input]\npath = 'in.toml'  # own file\n"
         "[rules]\npath = \"~/r.toml\"\n[layout]\npath = \"sub/l.toml\"\n"},
        {"{x}/lumaren/layout.toml"}, {"{x}/lumaren/sub/l.toml"}, {"in.toml"},
        {"{x}/lumaren/input.toml"}},
       {"{x}/lumaren/wm.toml", "{x}/lumaren/sub/l.toml", "in.toml", "{x}/lumaren/outputs.toml",
        "{h}/r.toml", "{x}/lumaren/appearance.toml"}},
      {"path keys beat the per-user files; a wm path without a directory joins \".\"",
       {{"HOME", "{h}"}, {"LUMAREN_CONFIG", "wm-main.toml"}},
       {{"wm-main.toml", "[layout]\npath = \"l.toml\"\n[rules]\npath = \"{o}/abs.toml\"\n"},
        {"{h}/.config/lumaren/rules.toml"}},
       {"wm-main.toml", "./l.toml", "{h}/.config/lumaren/input.toml",
        "{h}/.config/lumaren/outputs.toml", "{o}/abs.toml",
        "{h}/.config/lumaren/appearance.toml"}},
      {"path keys made of two quotes count as absent",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}},
       {{"{x}/lumaren/wm.toml", "[layout]\npath = \"\"\n[input]\npath = ''\n[rules]\npath =\n"},
        {"{h}/.config/lumaren/input.toml"}},
       {"{x}/lumaren/wm.toml", "{x}/lumaren/layout.toml", "{h}/.config/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml", "{x}/lumaren/appearance.toml"}},
      {"system defaults for wm, layout and input when no user file exists",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", "{h}"}},
       {{"/etc/xdg/lumaren/wm.toml"}, {"/etc/xdg/lumaren/layout.toml"},
        {"/etc/xdg/lumaren/input.toml"}, {"/etc/xdg/lumaren/outputs.toml"},
        {"/etc/xdg/lumaren/rules.toml"}, {"/etc/xdg/lumaren/appearance.toml"}},
       {"/etc/xdg/lumaren/wm.toml", "/etc/xdg/lumaren/layout.toml",
        "/etc/xdg/lumaren/input.toml", "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml",
        "{x}/lumaren/appearance.toml"}},
      {"a user file beats the system default; the XDG layout beats it too",
       {{"XDG_CONFIG_HOME", "{x}"}},
       {{"/etc/xdg/lumaren/wm.toml"}, {"{x}/lumaren/wm.toml"}, {"/etc/xdg/lumaren/layout.toml"},
        {"{x}/lumaren/layout.toml"}, {"/etc/xdg/lumaren/input.toml"}, {"{x}/lumaren/input.toml"}},
       {"{x}/lumaren/wm.toml", "{x}/lumaren/layout.toml", "{x}/lumaren/input.toml",
        "{x}/lumaren/outputs.toml", "{x}/lumaren/rules.toml", "{x}/lumaren/appearance.toml"}},
      {"system defaults need neither HOME nor XDG_CONFIG_HOME",
       {{"LUMAREN_OUTPUTS", "{o}/o.toml"}, {"LUMAREN_RULES", "{o}/r.toml"},
        {"LUMAREN_APPEARANCE", "{o}/a.toml"}},
       {{"/etc/xdg/lumaren/wm.toml", "[layout]\npath = \"moved.toml\"\n"},
        {"/etc/xdg/lumaren/input.toml"}},
       {"/etc/xdg/lumaren/wm.toml", "/etc/xdg/lumaren/moved.toml",
        "/etc/xdg/lumaren/input.toml", "{o}/o.toml", "{o}/r.toml", "{o}/a.toml"}},
      {"no location at all",
       {{"LUMAREN_CONFIG", "{o}/wm.toml"}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}},
       {{"/etc/xdg/lumaren/layout.toml"}, {"/etc/xdg/lumaren/input.toml"}},
       {},
       "ConfigPathUnavailable"},
      {"~ in an override without HOME",
       {{"XDG_CONFIG_HOME", "{x}"}, {"LUMAREN_CONFIG", "~/wm.toml"}},
       {},
       {},
       "HomeUnavailable"},
      {"~ in a path key with an empty HOME",
       {{"XDG_CONFIG_HOME", "{x}"}, {"HOME", ""}},
       {{"{x}/lumaren/wm.toml", "[input]\npath = \"~/in.toml\"\n"}},
       {},
       "HomeUnavailable"},
      {"a file of 1 MiB fails the whole set",
       {{"XDG_CONFIG_HOME", "{x}"}},
       {{"{x}/lumaren/rules.toml", nullptr, 1024 * 1024}},
       {},
       "StreamTooLong"},
  };

  // Each case's bind mount over /etc/xdg is stacked under root/sys.
  lmtest::TempDir root;
  // The child owns its environment, working directory and mounts.
  lmtest::inPrivateMounts(root / "sys", [&] {
    int number = 0;
    // Cases are numbered from 1, and each number names that case's directory.
    for (const Case& c : cases) runCase(c, root.path, ++number);
  });
}

TEST(ConfigFiles, DocumentReadLimitAndMissingFile) {
  lmtest::TempDir dir;
  struct Case {
    const char* label;
    std::string path;
    // kMaxFileBytes is the largest size accepted and kMaxFileBytes + 1 the smallest size rejected.
    size_t size;  // bytes written first; npos: write nothing
    const char* error;
  };
  const Case cases[] = {
      {"largest file accepted", dir / "max", kMaxFileBytes, nullptr},
      {"one byte more", dir / "over", kMaxFileBytes + 1, "StreamTooLong"},
      {"missing file reads as empty", dir / "none", std::string::npos, nullptr},
      {"endless input stops at the limit", "/dev/zero", std::string::npos, "StreamTooLong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    if (c.size != std::string::npos) {
      // Letters a to z in turn, so a shifted or truncated read cannot compare equal.
      for (size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
      lmtest::writeFile(c.path, text);
    }
    auto doc = Document::read(c.path);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(lm::errorName(doc.error()), c.error);
    } else {
      ASSERT_TRUE(doc.has_value()) << lm::errorName(doc.error());
      EXPECT_TRUE(doc->source() == text);
    }
  }
}

TEST(ConfigFiles, AComparisonWithWhatWasLoadedReportsReadErrorsFirst) {
  // As a load would: a file that cannot be read fails the comparison even when an
  // earlier file has already changed.
  lmtest::TempDir dir;
  lmtest::EnvGuard env;
  std::array<std::string_view, schema::kFileCount> paths, texts;
  std::array<std::string, schema::kFileCount> names;
  const char* variables[] = {"LUMAREN_CONFIG", "LUMAREN_LAYOUT", "LUMAREN_INPUT",
                             "LUMAREN_OUTPUTS", "LUMAREN_RULES", "LUMAREN_APPEARANCE"};
  // Every file gets an override variable pointing at its own written file, so each file resolves
  // to exactly the path stored in `paths`.
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    names[i] = dir / std::string(fileName(static_cast<FileId>(i)));
    lmtest::writeFile(names[i], "a = 1\n");
    env.set(variables[i], names[i]);
    paths[i] = names[i];
    texts[i] = "a = 1\n";
  }
  // The rules for the system defaults and the user files need HOME, even though every override
  // here is absolute.
  env.set("HOME", dir / "home");
  EXPECT_TRUE(*ConfigFiles::unchangedSince(paths, texts, nullptr));
  // Only the layout text differs now, so the comparison must report false and no error.
  lmtest::writeFile(names[1], "a = 2\n");
  EXPECT_FALSE(*ConfigFiles::unchangedSince(paths, texts, nullptr));
  // Pointing LUMAREN_RULES at a directory makes the rules file unreadable, after layout has
  // already differed.
  lmtest::makeDirs(dir / "rules-dir");
  env.set("LUMAREN_RULES", dir / "rules-dir");
  auto same = ConfigFiles::unchangedSince(paths, texts, nullptr);
  ASSERT_FALSE(same.has_value());
  // init, under the same environment, must fail the same way, so the comparison reports the read
  // error and not the earlier difference.
  EXPECT_EQ(same.error(), ConfigFiles::init().error());
}

TEST(ConfigFiles, DocumentReadPassesOtherErrorsThrough) {
  lmtest::TempDir dir;
  lmtest::writeFile(dir / "plain", "x");
  // A directory and a path through a regular file are no missing files.
  for (std::string path : {dir.path, dir / "plain/below"}) {
    SCOPED_TRACE(path);
    auto doc = Document::read(path);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error(), lm::Error::FileNotFound);
  }
}

}  // namespace
}  // namespace ConfigDocument
