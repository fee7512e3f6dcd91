/*
 * Checks that the generated tables agree: every error value has a non-empty, unique name that
 * looks it back up, the display flag matches a lowercase first letter with exactly eighteen such
 * errors, and sample errno values map as expected.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace lm {
namespace {

TEST(Errors, EveryErrorHasAUniqueNameThatLooksItUp) {
  std::set<std::string> seen;
  for (size_t i = 0; i < kErrorCount; ++i) {
    auto e = static_cast<Error>(i);
    std::string name(errorName(e));
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_TRUE(seen.insert(name).second) << name;
    Error back{};
    ASSERT_TRUE(errorFromName(name, &back)) << name;
    EXPECT_EQ(back, e);
  }
}

TEST(Errors, DisplayErrorsAreExactlyTheEighteenLowerCaseNames) {
  size_t display = 0;
  for (size_t i = 0; i < kErrorCount; ++i) {
    auto e = static_cast<Error>(i);
    bool lower = errorName(e).front() >= 'a' && errorName(e).front() <= 'z';
    EXPECT_EQ(isDisplayError(e), lower) << errorName(e);
    display += isDisplayError(e);
  }
  EXPECT_EQ(display, 18u);
}

TEST(Errors, ErrnoTable) {
  // EHOSTDOWN has no case in errnoError, so it exercises the default branch, which yields
  // Unexpected.
  struct Case { int err; Error want; } cases[] = {
      {ENOENT, Error::FileNotFound}, {EACCES, Error::AccessDenied},
      {EPERM, Error::PermissionDenied}, {ENOSPC, Error::NoSpaceLeft},
      {EROFS, Error::ReadOnlyFileSystem}, {EEXIST, Error::PathAlreadyExists},
      {EIO, Error::InputOutput}, {ENOMEM, Error::OutOfMemory},
      {EHOSTDOWN, Error::Unexpected},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoError(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace lm
