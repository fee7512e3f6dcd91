// A rule table may set one key on several lines: the compositor reads each line alone
// and the last one wins. A key removed from a rule is gone only when every one of its
// lines is, so nothing reads a value for it afterwards; each line goes with its own
// comments as a removed key's line always does. Each case runs validate and apply and
// reads the snapshot afterwards.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/texts.h"

namespace {

using lmtest::Sandbox;

lm::json::Value run(const Sandbox& sb, const std::vector<std::string>& args, const std::string& input = {}) {
  auto r = sb.config(args, input);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
  return lmtest::json(r.out);
}

std::string rulesOf(const lm::json::Value& doc) {
  std::string out;
  for (const auto& rule : doc.find("window_rules")->items) {
    out += rule.find("id")->text + " " + lm::json::stringify(*rule.find("values")) + "\n";
  }
  return out;
}

TEST(KeysWrittenTwiceCli, ARemovedRuleKeyLeavesNoLineThatSetsIt) {
  const struct Case {
    const char* what;
    std::string before;
    std::string change;  // the values of an update of rule:1
    std::string after;
    std::string rules;  // the snapshot's rules afterwards
  } cases[] = {
      {"a matcher removed while another key is set", "[[window]]\napp_id = \"a\"\napp_id = \"b\"\n",
       R"({"app_id":null,"title":"t"})", "[[window]]\ntitle = \"t\"\n", "rule:1 {\"title\":\"t\"}\n"},
      {"each line with its own comment; the blank lines part what stays as before",
       "[[window]]\napp_id = \"mpv\"\n# float it\nfloating = true\n\n# not after all\nfloating = false\n\n"
       "[[window]]\napp_id = \"b\"\nfloating = true\n",
       R"({"floating":null})", "[[window]]\napp_id = \"mpv\"\n\n[[window]]\napp_id = \"b\"\nfloating = true\n",
       "rule:1 {\"app_id\":\"mpv\"}\nrule:2 {\"app_id\":\"b\",\"floating\":true}\n"},
      {"an empty text removes as null does, lines apart and at the end of the file",
       "[[window]]\ntitle = \"x\"\napp_id = \"a\"\ntitle = \"y\" # the one read\n", R"({"title":""})",
       "[[window]]\napp_id = \"a\"\n", "rule:1 {\"app_id\":\"a\"}\n"},
      {"a comment parted by a blank line stays, and so does the rule's sub-table",
       "[[window]]\napp_id = \"a\"\nopacity = 0.5\n# about the hint\n\nopacity = 0.7\n[window.hint]\nopacity = 1\n",
       R"({"opacity":null})", "[[window]]\napp_id = \"a\"\n# about the hint\n\n[window.hint]\nopacity = 1\n",
       "rule:1 {\"app_id\":\"a\"}\n"},
      {"setting such a key still writes the line the compositor reads",
       "[[window]]\napp_id = \"a\"\nfloating = false\nfloating = false\n", R"({"floating":true})",
       "[[window]]\napp_id = \"a\"\nfloating = false\nfloating = true\n",
       "rule:1 {\"app_id\":\"a\",\"floating\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    lmtest::writeFile(sb.file("rules"), c.before);
    const std::string request = R"({"protocol":1,"expected_generation":")" +
                                run(sb, {"snapshot"}).find("generation")->text +
                                R"(","window_rule_changes":[{"id":"rule:1","values":)" + c.change + "}]}";
    const auto validated = run(sb, {"validate", "--request", "-"}, request);
    ASSERT_NE(validated.find("raw_files"), nullptr);
    EXPECT_EQ(validated.find("raw_files")->find("rules")->text, c.after);
    EXPECT_EQ(rulesOf(validated), c.rules);
    EXPECT_EQ(lmtest::readFile(sb.file("rules")), c.before);

    run(sb, {"apply", "--request", "-"}, request);
    EXPECT_EQ(lmtest::readFile(sb.file("rules")), c.after);
    EXPECT_EQ(rulesOf(run(sb, {"snapshot"})), c.rules);
  }
}

}  // namespace
