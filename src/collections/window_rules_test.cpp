/*
 * Tests the window-rule edits, refusals, whole-document check and listing by comparing whole texts
 * or JSON strings. Two helpers build a document from text: `applied` runs a JSON change list
 * through applyWindowRuleChanges and returns the new source or the error's name, and `listing`
 * returns the "window_rules" JSON. Rule ids in every case count tables from the root table 0, so a
 * rule's id shifts with the plain tables above it. Later tests feed one function's output into
 * another: a checked listing against a full one, and a listed rule sent back as an update.
 */
#include "collections/window_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "support/texts.h"

namespace {

using ConfigDocument::Document;
using operations::applyWindowRuleChanges;
using lmtest::json;

// The text after applying, or the error's name.
std::string applied(std::string text, std::string_view changes) {
  Document doc(std::move(text));
  // No NamedRemovals is passed, so what deletions and unsets note is not checked here; json()
  // parses the change list, which must be valid JSON.
  auto status = applyWindowRuleChanges(doc, json(changes));
  // On failure only the error's name comes back, so a document left partly edited by a failed
  // change never reaches a comparison.
  return lmtest::textOrError(status, doc.source());
}

std::string listing(std::string text) {
  Document doc(std::move(text));
  std::string out;
  lm::json::Writer w(out);
  // `checked` stays false, so every known key's value is validated again and invalid ones get a
  // diagnostic.
  auto status = operations::writeWindowRules(w, doc);
  return lmtest::textOrError(status, out);
}

// Tables here are root 0, [game_mode] 1 and the rules 2 and 3, so "rule:1" names a plain table.
// "floating" is written twice in rule 2, and reads and updates go by its last line.
const std::string kTwoRules =
    "# rules\n[game_mode]\nx = 1\n[[window]]\napp_id = \"a\"\nfloating = false # first\nfloating = true\n"
    "[[window]]\napp_id = \"b\"\n";

// Each case compares the whole resulting text. The "encodings" case shows the stored forms: the
// text "7" becomes the integer 7, 7.0 is written as 7, "1.50" as 1.5, "floating" as "stacking".
// The add case skips app_id (null) and title (empty), opens with class, and gets a line feed after
// "k = 1", which had none. Directions 1.0 and "-1" are accepted as integers, and a move with no
// rule beyond it in that direction leaves the text unchanged.
TEST(WindowRules, Edits) {
  struct Case {
    const char* what;
    std::string text;
    std::string changes;
    std::string want;
  } cases[] = {
      {"no op is an update, of the last entry", kTwoRules, R"([{"id":"rule:2","values":{"floating":false}}])",
       "# rules\n[game_mode]\nx = 1\n[[window]]\napp_id = \"a\"\nfloating = false # first\nfloating = false\n"
       "[[window]]\napp_id = \"b\"\n"},
      {"an op that is no string is an update, and {} changes nothing", kTwoRules,
       R"([{"op":1,"id":"rule:2","values":{}}])", kTwoRules},
      {"null removes every entry of the key, none left to be read", kTwoRules,
       R"([{"id":"rule:2","values":{"floating":null}}])",
       "# rules\n[game_mode]\nx = 1\n[[window]]\napp_id = \"a\"\n[[window]]\napp_id = \"b\"\n"},
      {"an empty text removes, but is an empty tag", "[[window]]\napp_id = \"a\"\ntitle = \"t\"\n",
       R"([{"id":"rule:1","values":{"title":"","tag":""}}])", "[[window]]\napp_id = \"a\"\ntag = \"\"\n"},
      {"encodings", "[[window]]\napp_id = \"a\"\n",
       R"([{"id":"rule:1","values":{"workspace":"7","width":7.0,"scale":"1.50","layout":"floating","opacity":1}}])",
       "[[window]]\napp_id = \"a\"\nworkspace = 7\nwidth = 7\nscale = 1.5\nlayout = \"stacking\"\nopacity = 1\n"},
      {"a text of 1024 bytes", "[[window]]\napp_id = \"a\"\n",
       std::string(R"([{"id":"rule:1","values":{"title":")") + std::string(1024, 't') + "\"}}]",
       "[[window]]\napp_id = \"a\"\ntitle = \"" + std::string(1024, 't') + "\"\n"},
      {"deletes from the highest table down, once each", kTwoRules,
       R"([{"op":"delete","id":"rule:2"},{"op":"delete","id":"rule:3"},{"op":"delete","id":"rule:2"}])",
       "# rules\n[game_mode]\nx = 1\n"},
      {"an add is appended at the end, parted as the file parts its tables",
       "[[window]]\napp_id = \"a\"\n[other]\nk = 1",
       R"([{"op":"add","values":{"app_id":null,"class":"c","floating":true,"title":""}}])",
       "[[window]]\napp_id = \"a\"\n[other]\nk = 1\n[[window]]\nclass = \"c\"\nfloating = true\n"},
      {"move down past a table that is no rule", kTwoRules, R"([{"op":"move","id":"rule:2","direction":1.0}])",
       "# rules\n[game_mode]\nx = 1\n[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n"
       "floating = false # first\nfloating = true\n"},
      {"move up", kTwoRules, R"([{"op":"move","id":"rule:3","direction":"-1"}])",
       "# rules\n[game_mode]\nx = 1\n[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n"
       "floating = false # first\nfloating = true\n"},
      {"the last rule moved down stays", kTwoRules, R"([{"op":"move","id":"rule:3","direction":1}])", kTwoRules},
      {"the first rule moved up stays", kTwoRules, R"([{"op":"move","id":"rule:2","direction":-1}])", kTwoRules},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(c.text, c.changes), c.want) << c.what;
}

// What the user wrote above a rule, and the tables that extend it, belong to that rule:
// deleting, moving or extending one rule leaves its neighbours' text where it was.
TEST(WindowRules, EachRuleKeepsItsOwnCommentsAndSubTables) {
  // Rule 1 is firefox, rule 2 mpv; the comment above each header travels with the rule below it.
  const std::string commented =
      "# browser\n[[window]]\napp_id = \"firefox\"\n\n# video, always floating\n[[window]]\napp_id = \"mpv\"\n";
  // Tables are rule "a" 1, its [window.hint] 2 and rule "b" 3; table 2 is no rule, so "b" is
  // rule:3 and a move up from it skips the sub-table and lands before table 1.
  const std::string hinted = "[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n";
  struct Case {
    const char* what;
    std::string text;
    std::string changes;
    std::string want;
  } cases[] = {
      {"a deleted rule takes its comment and leaves the next rule's", commented,
       R"([{"op":"delete","id":"rule:1"}])", "# video, always floating\n[[window]]\napp_id = \"mpv\"\n"},
      {"a rule moved up carries its comment", commented, R"([{"op":"move","id":"rule:2","direction":-1}])",
       "# video, always floating\n[[window]]\napp_id = \"mpv\"\n\n# browser\n[[window]]\napp_id = \"firefox\"\n"},
      {"a rule moved down carries its comment", commented, R"([{"op":"move","id":"rule:1","direction":1}])",
       "# video, always floating\n[[window]]\napp_id = \"mpv\"\n\n# browser\n[[window]]\napp_id = \"firefox\"\n"},
      {"a new key goes above the next rule's comment",
       "# browser\n[[window]]\napp_id = \"firefox\"\n# video\n[[window]]\napp_id = \"mpv\"\n",
       R"([{"id":"rule:1","values":{"floating":true}}])",
       "# browser\n[[window]]\napp_id = \"firefox\"\nfloating = true\n# video\n[[window]]\napp_id = \"mpv\"\n"},
      {"a deleted rule takes its sub-table", hinted, R"([{"op":"delete","id":"rule:1"}])",
       "[[window]]\napp_id = \"b\"\n"},
      {"a rule moved down takes its sub-table", hinted, R"([{"op":"move","id":"rule:1","direction":1}])",
       "[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n"},
      {"a rule moved up lands before the other's sub-table", hinted,
       R"([{"op":"move","id":"rule:3","direction":-1}])",
       "[[window]]\napp_id = \"b\"\n[[window]]\napp_id = \"a\"\n[window.hint]\nnote = \"x\"\n"},
      {"a new key of a rule goes above its sub-table", hinted, R"([{"id":"rule:1","values":{"floating":true}}])",
       "[[window]]\napp_id = \"a\"\nfloating = true\n[window.hint]\nnote = \"x\"\n[[window]]\napp_id = \"b\"\n"},
      {"a key set to null takes its own comment, not the next rule's",
       "[[window]]\napp_id = \"mpv\"\n# float it\nfloating = true\n# games\n[[window]]\napp_id = \"steam\"\n",
       R"([{"id":"rule:1","values":{"floating":null}}])",
       "[[window]]\napp_id = \"mpv\"\n# games\n[[window]]\napp_id = \"steam\"\n"},
      {"a key removed by an empty text, its comment parted by a blank line stays",
       "[[window]]\napp_id = \"mpv\"\n# about the title\n\ntitle = \"t\"\n# games\n[[window]]\napp_id = \"steam\"\n",
       R"([{"id":"rule:1","values":{"title":""}}])",
       "[[window]]\napp_id = \"mpv\"\n# about the title\n\n# games\n[[window]]\napp_id = \"steam\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(c.text, c.changes), c.want) << c.what;
}

// Every change list is applied to kTwoRules. Ids must be "rule:" and a decimal table number of a
// [[window]] table, which rule:1 ([game_mode]) and rule:99 are not. The last three errors come
// from the whole-document check after the edits: removing app_id leaves rule 2 with only
// "floating" lines, which match nothing.
TEST(WindowRules, Refusals) {
  struct Case {
    const char* changes;
    const char* error;
  } cases[] = {
      {R"([1])", "InvalidWindowRuleChange"},
      {R"([{"op":"move","id":"rule:2","direction":1},{"id":"rule:3","values":{}}])", "ConflictingRuleOperations"},
      {R"([{"op":"move","id":"rule:2","direction":2}])", "InvalidWindowRuleMove"},
      {R"([{"op":"move","id":"rule:2","direction":1e30}])", "InvalidWindowRuleMove"},
      {R"([{"op":"move","id":"rule:2"}])", "InvalidWindowRuleMove"},
      {R"([{"values":{}}])", "InvalidWindowRuleId"},
      {R"([{"id":"rule:","values":{}}])", "InvalidWindowRuleId"},
      {R"([{"id":"rule:x","values":{}}])", "InvalidWindowRuleId"},
      {R"([{"id":"rule:1","values":{}}])", "UnknownWindowRule"},
      {R"([{"id":"rule:99","values":{}}])", "UnknownWindowRule"},
      {R"([{"id":"rule:2"}])", "InvalidWindowRuleValues"},
      {R"([{"id":"rule:2","values":{"colour":"red"}}])", "InvalidWindowRuleKey"},
      {R"([{"id":"rule:2","values":{"workspace":0}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"workspace":1e300}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"floating":"yes"}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"layout":"Tile"}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"size":"1920X1080"}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"scale":0}}])", "InvalidWindowRuleValue"},
      {R"([{"id":"rule:2","values":{"app_id":7}}])", "InvalidWindowRuleValue"},
      {R"([{"op":"rename","id":"rule:2"}])", "InvalidWindowRuleOperation"},
      {R"([{"op":"add","values":{}}])", "InvalidWindowRuleValues"},
      {R"([{"op":"add","values":{"app_id":null,"title":""}}])", "InvalidWindowRuleValues"},
      {R"([{"op":"add","values":{"floating":true}}])", "WindowRuleMissingMatcher"},
      {R"([{"op":"add","values":{"colour":"red","app_id":"x"}}])", "InvalidWindowRuleKey"},
      // A key that is no rule key after the first usable one is refused too, not dropped.
      {R"([{"op":"add","values":{"app_id":"x","colour":"red"}}])", "InvalidWindowRuleKey"},
      {R"([{"id":"rule:2","values":{"app_id":null}}])", "WindowRuleMissingMatcher"},
      {R"([{"id":"rule:2","values":{"window_type":"dock"}}])", "WindowTypeRequiresOverrideRedirectScope"},
      {R"([{"id":"rule:2","values":{"scope":"override_redirect"}}])", "UnsupportedOverrideRedirectRule"},
  };
  for (const auto& c : cases) {
    // The helper reports failures as "error: " and the name, so the expected text is built the
    // same way.
    EXPECT_EQ(applied(kTwoRules, c.changes), std::string("error: ") + c.error) << c.changes;
  }
  // 1025 bytes is one past the 1024-byte limit that the "a text of 1024 bytes" edit case still
  // accepts.
  std::string long_title = R"([{"id":"rule:2","values":{"title":")" + std::string(1025, 't') + "\"}}]";
  EXPECT_EQ(applied(kTwoRules, long_title), "error: InvalidWindowRuleValue");
}

// Runs validateWindowRules directly on texts. A plain [window] table and [[windows]] are no rules
// and pass unchecked; an unknown key such as "mine" passes; an empty tag counts as a matcher while
// an empty title does not, so the content_type case passes on content_type alone. The second text
// shows that one rule without a matcher fails the whole file.
TEST(WindowRules, WholeDocumentCheck) {
  struct Case {
    const char* text;
    std::optional<lm::Error> error;
  } cases[] = {
      {"[window]\nfloating = true\n", std::nullopt},  // a plain table is no rule
      {"[[windows]]\nfloating = true\n", std::nullopt},
      {"[[window]]\ntag = \"\"\n", std::nullopt},
      {"[[window]]\ntitle = ''\ncontent_type = \"game\"\n", std::nullopt},
      {"[[window]]\ntitle = ''\nfloating = true\n", lm::Error::WindowRuleMissingMatcher},
      {"[[window]]\napp_id = \"a\"\nmine = \"kept\"\n", std::nullopt},
      {"[[window]]\napp_id = \"a\"\nwidth = \"wide\"\n", lm::Error::InvalidWindowRuleValue},
      {"[[window]]\napp_id = \"a\"\n[[window]]\nfloating = true\n", lm::Error::WindowRuleMissingMatcher},
  };
  for (const auto& c : cases) {
    auto status = operations::validateWindowRules(Document(c.text));
    if (c.error) {
      // The status is asserted to hold an error before error() is read, so a success stops this
      // case instead of reading an error that is not there.
      ASSERT_FALSE(status.has_value()) << c.text;
      EXPECT_EQ(status.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(status.has_value()) << c.text;
    }
  }
}

// Tables are [window] 1 (plain), rule 2, [other] 3 and rule 4, so the ids are rule:2 and rule:4
// while positions count rules only, 0 and 1. "wide" for width and nan for opacity are refused and
// shown as text with "invalid_value"; the unknown "mine" is shown raw, quotes included, with
// "unknown_field_preserved"; workspace appears once with its last value 3; 'float' is listed as
// "stacking".
TEST(WindowRules, ListingTypesValuesAndReportsWhatItCannotType) {
  const std::string text =
      "[window]\napp_id = \"plain table\"\n"
      "[[window]]\napp_id = \"a\"\nwidth = \"wide\"\nfloating = true\nscale = 1.50\nlayout = 'float'\n"
      "mine = 'kept'\nworkspace = 2\nworkspace = 3\ntitle = \"say \\\"hi\\\"\\t!\"\ntag = \"t\\u00e9\"\n"
      "[other]\n[[window]]\nclass = \"b\"\nopacity = nan\n";
  EXPECT_EQ(listing(text),
            R"([{"id":"rule:2","position":0,"values":{"app_id":"a","width":"wide","floating":true,"scale":1.5,)"
            R"("layout":"stacking","mine":"'kept'","workspace":3,"title":"say \"hi\"\t!","tag":"t)" "\xc3\xa9" R"("},)"
            R"("diagnostics":[{"field":"width","code":"invalid_value"},{"field":"mine","code":"unknown_field_preserved"}]},)"
            R"({"id":"rule:4","position":1,"values":{"class":"b","opacity":"nan"},)"
            R"("diagnostics":[{"field":"opacity","code":"invalid_value"}]}])");
  // The listing is JSON this system reads back, also with a key set twice.
  EXPECT_TRUE(lm::json::parse(listing(text)).has_value());
  // A tag no TOML reader decodes is shown as written and diagnosed, like any bad value;
  // one a TOML reader decodes is shown decoded.
  EXPECT_EQ(listing("[[window]]\ntag = \"broken\nclass = \"c\"\n"),
            R"([{"id":"rule:1","position":0,"values":{"tag":"\"broken","class":"c"},)"
            R"("diagnostics":[{"field":"tag","code":"invalid_value"}]}])");
  // The escape "\e" fails to decode as a tag, so the value shows the escape's two characters as
  // written, with a diagnostic.
  EXPECT_EQ(listing("[[window]]\ntag = \"\\e\"\n"),
            R"([{"id":"rule:1","position":0,"values":{"tag":"\\e"},"diagnostics":[{"field":"tag","code":"invalid_value"}]}])");
  // An eight-digit \U escape decodes, so the tag is shown decoded with no diagnostic.
  EXPECT_EQ(listing("[[window]]\ntag = \"\\U0001F600\"\n"),
            R"([{"id":"rule:1","position":0,"values":{"tag":")" "\xf0\x9f\x98\x80" R"("},"diagnostics":[]}])");
  // An empty text has only the root table, so the listing is an empty array.
  EXPECT_EQ(listing(""), "[]");
}

// A rule with many keys (they are looked up another way than in a short one) lists
// each key once where it first stands, with its last value.
TEST(WindowRules, ARuleWithManyKeysListsEachOnceWithItsLastValue) {
  // The rule gets 32 entries, over the 16 a short rule may have, so the map path runs. k0 to k9
  // are each written three times, with values i, i+10 and i+20, and app_id is written first and
  // last.
  std::string text = "[[window]]\napp_id = \"a\"\n";
  std::string values = R"("app_id":"z")";
  for (int i = 0; i < 30; ++i) {
    const std::string key = "k" + std::to_string(i % 10);
    text += key + " = " + std::to_string(i) + "\n";
    // The expected object lists app_id first with its last value "z", then each k key once, in
    // first-seen order, with its last value n+20; unknown keys are listed as raw text, hence the
    // quoted numbers.
    if (i < 10) values += ",\"" + key + "\":\"" + std::to_string(i + 20) + "\"";
  }
  text += "app_id = \"z\"\n";
  const std::string out = listing(text);
  EXPECT_NE(out.find(R"("values":{)" + values + "}"), std::string::npos) << out;
}

// After the whole check has passed, the listing skips checking values again; it must
// come out the same.
TEST(WindowRules, AListingOfCheckedRulesEqualsTheFullListing) {
  // Each text must pass the whole check first; only then may writeWindowRules skip revalidating,
  // and the two listings must match byte for byte.
  for (const std::string text : {kTwoRules, std::string("[[window]]\nclass = \"x\"\nmine = 1\nscale = 2.5\ntag = \"t\"\n"),
                                 std::string("[[window]]\napp_id = \"a\"\nscope = \"managed\"\nworkspace = 3\n")}) {
    Document doc(text);
    ASSERT_TRUE(operations::validateWindowRules(doc).has_value()) << text;
    std::string full, checked;
    lm::json::Writer a(full), b(checked);
    ASSERT_TRUE(operations::writeWindowRules(a, doc).has_value());
    ASSERT_TRUE(operations::writeWindowRules(b, doc, true).has_value());
    EXPECT_EQ(checked, full) << text;
  }
}

// The settings application sends a listed rule back as it was shown: nothing changes,
// and a text holding quotation marks or backslashes is not escaped a second time.
TEST(WindowRules, AListedRuleSentBackChangesNothing) {
  // The stored forms differ from what encodeRuleValue would write: a literal string holding a
  // backslash, escaped quotes, 1_000, 1.50, a bare float and a trailing comment.
  const std::string text =
      "[[window]]\napp_id = 'lit\\eral'  # mine\ntitle = \"say \\\"hi\\\" \\\\ there\"\nworkspace = 1_000\n"
      "scale = 1.50\nfloating = true\nlayout = float\ntag = \"q\\\"\"\nsize = 'native'\n";
  auto list = lm::json::parse(listing(text));
  ASSERT_TRUE(list.has_value());
  // The listed "values" object of the only rule (table 1) is sent back as an update.
  std::string changes = R"([{"id":"rule:1","values":)" + lm::json::stringify(*list->items[0].find("values")) + "}]";
  // Each sent value lists the same as the stored one, so applyRuleValues keeps every line as
  // written. In the second call only title lists differently, so only its line is rewritten,
  // escaped once.
  EXPECT_EQ(applied(text, changes), text);
  // A real change of one of them still lands, with a single level of escapes.
  EXPECT_EQ(applied(text, R"([{"id":"rule:1","values":{"title":"say \"bye\""}}])"),
            "[[window]]\napp_id = 'lit\\eral'  # mine\ntitle = \"say \\\"bye\\\"\"\nworkspace = 1_000\n"
            "scale = 1.50\nfloating = true\nlayout = float\ntag = \"q\\\"\"\nsize = 'native'\n");
}

}  // namespace
