#include "apply/field_changes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "apply/values.h"

namespace operations {
namespace {

constexpr std::string_view kGroupAliases[] = {"g.old", "g.older"};
constexpr std::string_view kRootAlias[] = {"h"};

schema::Field makeField(std::string_view section, std::string_view key,
                        std::span<const std::string_view> aliases = {}) {
  schema::Field f{};
  f.id = key;
  f.section = section;
  f.key = key;
  f.section_aliases = aliases;
  return f;
}

// Fields over a few tables, two of them known under older names too.
const std::vector<schema::Field>& testFields() {
  static const std::vector<schema::Field> fields = {
      makeField("a", "x"),         makeField("a", "y"),          makeField("b", "x"),
      makeField("b.c", "z"),       makeField("g", "p", kGroupAliases),
      makeField("g", "q", kGroupAliases), makeField("h.new", "r", kRootAlias),
      makeField("a", "quoted"),
  };
  return fields;
}

// Sequential writes through the document: the behaviour the batch must reproduce.
std::string sequential(const std::string& text,
                       const std::vector<std::pair<const schema::Field*, std::string>>& writes) {
  ConfigDocument::Document doc(text);
  for (const auto& [field, raw] : writes) {
    EXPECT_TRUE(setFieldRaw(doc, *field, raw).has_value());
  }
  return doc.source();
}

constexpr std::string_view kTestKeys[] = {"x", "y", "z", "p", "q", "r", "quoted"};

std::string batched(const std::string& text,
                    const std::vector<std::pair<const schema::Field*, std::string>>& writes) {
  FieldEdits edits(text, kTestKeys);
  for (const auto& [field, raw] : writes) {
    EXPECT_TRUE(edits.set(*field, raw).has_value());
  }
  return edits.render();
}

TEST(FieldEdits, HandPickedDocumentsMatchOneByOneWrites) {
  const auto& f = testFields();
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::pair<const schema::Field*, std::string>> writes;
  };
  const std::vector<Case> cases = {
      {"empty text: a new table, then a second key into it", "", {{&f[0], "1"}, {&f[1], "2"}}},
      {"value replaced, comment and CRLF kept", "[a]\r\nx = 4 # four\r\ny=5\r\n", {{&f[0], "40"}}},
      {"key added at the end of its table, before the next header",
       "[a]\nx = 1\n\n# trailing\n[b]\nx = 2\n", {{&f[1], "true"}, {&f[2], "3"}}},
      {"no final line feed: added key and new table", "[a]\nx = 1", {{&f[1], "2"}, {&f[3], "\"s\""}}},
      {"last plain table of several wins; repeated tables are never edited",
       "[a]\ny = 1\n[[a]]\nx = 9\n[a]\nq = 0\n[[a]]\nx = 8\n", {{&f[0], "5"}, {&f[1], "6"}}},
      {"alias table holding the key is edited under its own name",
       "[g]\nq = 1\n[g.old]\np = 1\n", {{&f[4], "2"}, {&f[5], "3"}}},
      {"key only in a repeated alias table: a plain table of that name is made",
       "[[g.older]]\np = 1\n", {{&f[4], "2"}, {&f[4], "3"}, {&f[5], "4"}}},
      {"no table of any name: the canonical one is appended", "x = 1\n", {{&f[5], "1"}, {&f[4], "2"}}},
      {"a key added to the last original table after a new table exists",
       "[b]\nx = 1\n", {{&f[0], "1"}, {&f[2], "2"}, {&f[1], "3"}}},
      {"quoted values with # and = inside", "[a]\nquoted = \"a # b\" # c\n",
       {{&f[7], "\"x = # y\""}, {&f[7], "'z'"}}},
      {"the same field many times: last value, first position", "[a]\n",
       {{&f[0], "1"}, {&f[1], "2"}, {&f[0], "3"}, {&f[1], "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(batched(c.text, c.writes), sequential(c.text, c.writes));
  }
}

TEST(FieldEdits, RandomDocumentsAndWritesMatchOneByOneWrites) {
  const auto& f = testFields();
  const std::vector<std::string> lines = {
      "[a]", "[b]", "[b.c]", "[g]", "[g.old]", "[g.older]", "[h]", "[[a]]", "[[g.old]]", "[ a ]",
      "x = 1", "y=2", "  z = 3  # note", "p = 4\r", "q = 'v # w'", "r = \"=\"", "quoted = \"\"",
      "x =", "# only a comment", "", "   ", "not an entry", "\"x\" = 5", "[[b.c]] # repeated",
  };
  const std::vector<std::string> raws = {"1", "true", "\"a # b\"", "[\"x\", \"y\"]", "0xFF00FF00",
                                         "\"it's\"", "-7"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      text += lines[rng() % lines.size()];
      if (i + 1 < n || rng() % 3 != 0) text += '\n';
    }
    std::vector<std::pair<const schema::Field*, std::string>> writes;
    int w = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < w; ++i) writes.emplace_back(&f[rng() % f.size()], raws[rng() % raws.size()]);
    std::string want = sequential(text, writes);
    std::string got = batched(text, writes);
    ASSERT_EQ(got, want) << "text:\n" << text;
  }
}

TEST(FieldEdits, RefusesRawTextThatWouldNotReadBackAndKeysNotNamed) {
  const auto& f = testFields();
  for (const char* raw : {"1\n2", " 1", "1 ", "\"open", "1 # c", "1\r"}) {
    SCOPED_TRACE(raw);
    FieldEdits edits("[a]\nx = 1\n", kTestKeys);
    auto s = edits.set(f[0], raw);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), lm::Error::InvalidArgument);
    EXPECT_TRUE(edits.empty());
  }
  // Only the keys named at construction were indexed, so no other can be set.
  constexpr std::string_view only_y[] = {"y"};
  FieldEdits edits("[a]\nx = 1\n", only_y);
  EXPECT_EQ(edits.set(f[0], "2").error(), lm::Error::InvalidArgument);
  EXPECT_TRUE(edits.set(f[1], "2").has_value());
}

TEST(FieldEdits, ManyWritesToALargeTextStayLinear) {
  // Tens of thousands of entries and writes: one pass each way, so this finishes in
  // well under a second where writing one at a time would copy the text every time.
  auto named = [](char prefix, int n) { return std::string(1, prefix).append(std::to_string(n)); };
  std::string text;
  for (int t = 0; t < 2000; ++t) {
    text.append("[").append(named('t', t)).append("]\n");
    for (int k = 0; k < 10; ++k) text.append(named('k', k)).append(" = ").append(std::to_string(t * k)) += '\n';
  }
  std::vector<std::string> sections, key_texts;
  for (int t = 0; t < 2000; ++t) sections.push_back(named('t', t));
  for (int k = 0; k < 12; ++k) key_texts.push_back(named('k', k));
  std::vector<std::string_view> keys(key_texts.begin(), key_texts.end());
  std::vector<schema::Field> fields;
  for (int t = 0; t < 2000; ++t) {
    for (int k = 0; k < 12; ++k) fields.push_back(makeField(sections[t], key_texts[k]));
  }
  FieldEdits edits(text, keys);
  for (const auto& field : fields) ASSERT_TRUE(edits.set(field, "42").has_value());
  std::string out = edits.render();
  ConfigDocument::Document doc(out);
  EXPECT_EQ(doc.getRaw("t1999", "k11"), "42");
  EXPECT_EQ(doc.getRaw("t0", "k3"), "42");
  EXPECT_EQ(doc.entryCount(), 24000u);
}

}  // namespace
}  // namespace operations
