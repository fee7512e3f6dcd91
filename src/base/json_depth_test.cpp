#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

TEST(JsonDepth, Table) {
  // n levels of arrays between `before` and `after`.
  auto nested = [](int n, std::string before = "", std::string_view after = "") {
    before.append(n, '[').append(n, ']').append(after);
    return before;
  };
  struct Case {
    std::string text;
    size_t max_depth;
    std::string want;
  } cases[] = {
      {nested(32), 32, "ok"},
      {nested(33), 32, "JsonDepthExceeded"},
      {nested(31, "{\"a\":", "}"), 32, "ok"},
      {nested(32, "{\"a\":", "}"), 32, "JsonDepthExceeded"},
      // Depth is what is open at once, not how many containers there are.
      {[] {
         std::string s = "[";
         for (int i = 0; i < 600; ++i) s += "{},";
         return s + "{}]";
       }(),
       2, "ok"},
      {R"({"s":")" + std::string(40, '[') + R"("})", 32, "ok"},           // brackets in a string
      {R"({"s":"\")" + std::string(40, '{') + R"("})", 32, "ok"},         // after an escaped quote
      {R"({"s":"\\"})" + std::string(33, '['), 32, "JsonDepthExceeded"},  // escaped backslash ends it
      {"]", 32, "InvalidJson"},
      {"{}}", 32, "InvalidJson"},
      {nested(40, "}"), 32, "InvalidJson"},  // whichever fault comes first
      {"[[[", 32, "ok"},                      // left to the parser
      {"{}", 0, "JsonDepthExceeded"},
      {"7", 0, "ok"},
      {"", 0, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(lm::json::checkDepth(c.text, c.max_depth)), c.want) << c.text.substr(0, 60);
  }
}

}  // namespace
