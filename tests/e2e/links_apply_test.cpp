// Configuration files kept in a dotfiles folder and linked into place, as a link farm
// (stow, home-manager, yadm) leaves them: an apply changes the file the link leads to
// and leaves the link as it was; a link that cannot be written through fails the
// save and changes nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/private_mounts.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

using lmtest::contentOf;
using lmtest::Sandbox;

// What the link at path says; "<not a link>" for anything else.
std::string linkText(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "<not a link>";
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<unreadable>" : std::string(buf, static_cast<size_t>(n));
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// How a link farm links a file: one relative link, or a chain of two (a link to the
// folder's current generation, which links to the store).
enum class Shape { relative, chain };
const char* shapeName(Shape s) { return s == Shape::relative ? "relative link" : "chain of two links"; }

// A sandbox whose files live under dots/ and are linked into place.
struct Farm {
  Sandbox sb;
  std::string dots = sb.root / "dots";
  std::vector<std::pair<std::string, std::string>> links;  // every link made, and what it says

  // Makes `at` lead to dots/<name> (relative) or through dots/current/<name> to
  // dots/store/<name> (chain); the file at the end gets `text` unless none. Gives
  // the file at the end.
  std::string farm(const std::string& at, const std::string& name, Shape shape,
                   const std::optional<std::string>& text, unsigned mode = 0640) {
    const std::string target = shape == Shape::relative ? dots + "/" + name : dots + "/store/" + name;
    lmtest::makeDirs(dirOf(target));
    if (text) {
      lmtest::writeFile(target, *text, mode);
      EXPECT_EQ(::chmod(target.c_str(), mode), 0);
    }
    if (shape == Shape::relative) {
      link(target, at);
    } else {
      const std::string hop = dots + "/current/" + name;
      lmtest::makeDirs(dirOf(hop));
      link(target, hop);
      link(hop, at);
    }
    return target;
  }
  // Relative, as a link farm writes it: from the link's own directory.
  void link(const std::string& to, const std::string& at) {
    lmtest::makeDirs(dirOf(at));
    const std::string says = std::filesystem::path(to).lexically_relative(dirOf(at)).string();
    ASSERT_EQ(::symlink(says.c_str(), at.c_str()), 0) << at;
    links.emplace_back(at, says);
  }
  // The link at `at` and what each link from it on says, as the user would trace them.
  std::string traced(const std::string& at) const {
    std::string out = at, hop = at;
    for (bool more = true; more;) {
      more = false;
      for (const auto& [l, says] : links) {
        if (l != hop) continue;
        out += " -> " + says;
        hop = (std::filesystem::path(dirOf(l)) / says).lexically_normal().string();
        more = true;
        break;
      }
    }
    return out;
  }
  // Every link is still the link it was; "" when so.
  std::string changedLinks() const {
    std::string out;
    for (const auto& [at, says] : links) {
      if (linkText(at) != says) out += at + " now " + linkText(at) + "; ";
    }
    return out;
  }

  std::string generation() const {
    auto r = sb.config({"raw", "--file", "wm"});
    EXPECT_EQ(r.status, 0) << r.out;
    return lmtest::stringMember(r.out, "generation");
  }
  lmtest::RunResult apply(const std::string& members) const {
    return sb.config({"apply", "--request", "-"},
                     R"({"protocol":1,"expected_generation":")" + generation() + "\"," + members + "}");
  }
  // gaps_inner set in layout and in rules, with their backups under root/backups.
  lmtest::RunResult applyToBoth() const {
    return apply(R"("backup_dir":")" + (sb.root / "backups") +
                 R"(","changes":[{"id":"layout.gaps_inner","value":7},{"id":"game_mode.gaps_inner","value":6}])");
  }
  // The file as lumaren-config reads it back.
  std::optional<std::string> raw(const std::string& file) const {
    auto r = sb.config({"raw", "--file", file});
    if (r.status != 0) return std::nullopt;
    auto doc = lm::json::parse(r.out);
    if (!doc || doc->find("source") == nullptr) return std::nullopt;
    return doc->find("source")->text;
  }
  // The writer's temporary files and its journal, anywhere in the sandbox: "" when none.
  std::string leftovers() const {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sb.root.path)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".lumaren-", 0) == 0 || name == "active.json") out += e.path().string() + " ";
    }
    return out;
  }
};

// A save that failed behind a link names the link and where it leads.
std::string failureBehind(const std::string& message, const std::string& traced) {
  return R"({"ok":false,"protocol":1,"code":"helper_error","message":")" + message + R"(","detail":")" + traced +
         ": the file the link leads to cannot be written (" + message + ")\"}\n";
}

TEST(LinksApply, AOneFileChangeLandsInTheLinkedFile) {
  for (Shape shape : {Shape::relative, Shape::chain}) {
    SCOPED_TRACE(shapeName(shape));
    Farm f;
    const std::string target = f.farm(f.sb.file("layout"), "layout.toml", shape, "# mine\n[layout]\ngaps_inner = 3\n");
    auto r = f.apply(R"("changes":[{"id":"layout.gaps_inner","value":7}])");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(f.changedLinks(), "");
    const std::string want = "# mine\n[layout]\ngaps_inner = 7\n";
    EXPECT_EQ(contentOf(target), want);
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(f.raw("layout"), want);
    EXPECT_EQ(f.leftovers(), "");
  }
}

TEST(LinksApply, ATwoFileCommitWithBackupsWritesBothLinkedFiles) {
  Farm f;
  const std::string wm_old = "[blur]\nradius = 5\n", layout_old = "[layout]\ngaps_inner = 3\n";
  const std::string wm = f.farm(f.sb.file("wm"), "wm.toml", Shape::relative, wm_old, 0600);
  const std::string layout = f.farm(f.sb.file("layout"), "layout.toml", Shape::chain, layout_old);
  const std::string generation = f.generation();
  auto r = f.apply(R"("backup_dir":")" + (f.sb.root / "backups") +
                   R"(","changes":[{"id":"blur.radius","value":9},{"id":"layout.gaps_inner","value":7}])");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(f.changedLinks(), "");
  EXPECT_EQ(contentOf(wm), "[blur]\nradius = 9\n");
  EXPECT_EQ(contentOf(layout), "[layout]\ngaps_inner = 7\n");
  EXPECT_EQ(modeOf(wm), 0600u);
  EXPECT_EQ(modeOf(layout), 0640u);
  EXPECT_EQ(f.raw("wm"), contentOf(wm));
  EXPECT_EQ(f.raw("layout"), contentOf(layout));
  // The backups are the program's own files: the texts as they were, as plain files.
  const std::string backups = f.sb.root / ("backups/" + generation);
  EXPECT_EQ(contentOf(backups + "/wm.toml"), wm_old);
  EXPECT_EQ(contentOf(backups + "/layout.toml"), layout_old);
  EXPECT_EQ(linkText(backups + "/layout.toml"), "<not a link>");
  EXPECT_EQ(f.leftovers(), "");
}

// A dangling link whose folder exists gets its file there, private as any new one.
TEST(LinksApply, ADanglingLinkGetsItsFileWhereItPoints) {
  for (Shape shape : {Shape::relative, Shape::chain}) {
    SCOPED_TRACE(shapeName(shape));
    Farm f;
    const std::string target = f.farm(f.sb.file("layout"), "layout.toml", shape, std::nullopt);
    auto r = f.apply(R"("changes":[{"id":"layout.gaps_inner","value":7}])");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_EQ(f.changedLinks(), "");
    ASSERT_TRUE(contentOf(target));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(f.raw("layout"), contentOf(target));
    EXPECT_NE(contentOf(target)->find("gaps_inner = 7"), std::string::npos) << *contentOf(target);
    EXPECT_EQ(f.leftovers(), "");
  }
}

// A link into a folder that is gone is never answered by making the folder, nor by a
// file in the link's place: the save fails and every file stays as it was.
TEST(LinksApply, ALinkIntoAFolderThatIsGoneFailsTheSave) {
  for (Shape shape : {Shape::relative, Shape::chain}) {
    SCOPED_TRACE(shapeName(shape));
    Farm f;
    const std::string layout_old = "[layout]\ngaps_inner = 3\n";
    lmtest::writeFile(f.sb.file("layout"), layout_old);
    const std::string target = f.farm(f.sb.file("rules"), "rules.toml", shape, std::nullopt);
    ASSERT_EQ(::rmdir(dirOf(target).c_str()), 0);
    auto r = f.applyToBoth();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failureBehind("FileNotFound", f.traced(f.sb.file("rules"))));
    EXPECT_FALSE(lmtest::exists(f.sb.root / "backups"));
    EXPECT_EQ(f.changedLinks(), "");
    EXPECT_FALSE(lmtest::exists(dirOf(target)));
    EXPECT_EQ(contentOf(f.sb.file("layout")), layout_old);
    EXPECT_EQ(f.leftovers(), "");
  }
}

// Two files linked to one: each file's edits would be written over the other's, so
// the save is refused before anything is written.
TEST(LinksApply, TwoFilesLinkedToOneAreRefusedWithNothingWritten) {
  Farm f;
  const std::string shared = "[layout]\ngaps_inner = 3\n[game_mode]\ngaps_inner = 2\n";
  const std::string target = f.farm(f.sb.file("layout"), "shared.toml", Shape::relative, shared);
  f.link(target, f.sb.file("rules"));
  auto r = f.applyToBoth();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lmtest::stringMember(r.out, "message"), "ConflictingEdits") << r.out;
  EXPECT_NE(lmtest::stringMember(r.out, "detail").find(f.sb.file("rules")), std::string::npos) << r.out;
  EXPECT_FALSE(lmtest::exists(f.sb.root / "backups"));
  EXPECT_EQ(contentOf(target), shared);
  EXPECT_EQ(f.changedLinks(), "");
  EXPECT_EQ(f.leftovers(), "");
  // One of them alone goes, into the file both lead to.
  r = f.apply(R"("changes":[{"id":"layout.gaps_inner","value":7}])");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(contentOf(target), "[layout]\ngaps_inner = 7\n[game_mode]\ngaps_inner = 2\n");
  EXPECT_EQ(f.changedLinks(), "");
}

// home-manager's store is read-only: a linked file there fails the whole commit, and
// the file written before it is put back.
TEST(LinksApply, ALinkedFileInAReadOnlyPlaceFailsTheWholeCommit) {
  Farm f;
  const std::string layout_old = "[layout]\ngaps_inner = 3\n", rules_old = "[game_mode]\ngaps_inner = 2\n";
  lmtest::writeFile(f.sb.file("layout"), layout_old);
  const std::string rules = f.farm(f.sb.file("rules"), "rules.toml", Shape::chain, rules_old, 0644);
  const std::string store = dirOf(rules);
  lmtest::inPrivateMounts("", [&] {
    if (::mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, store.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);  // no read-only mount here: skipped as a missing namespace is
    }
    auto r = f.applyToBoth();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failureBehind("ReadOnlyFileSystem", f.traced(f.sb.file("rules"))));
    EXPECT_FALSE(lmtest::exists(f.sb.root / "backups"));
    EXPECT_EQ(f.changedLinks(), "");
    EXPECT_EQ(contentOf(rules), rules_old);
    EXPECT_EQ(contentOf(f.sb.file("layout")), layout_old);
    EXPECT_EQ(f.raw("rules"), rules_old);
    EXPECT_EQ(f.leftovers(), "");
  });
}

}  // namespace
