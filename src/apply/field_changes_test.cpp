#include "apply/field_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/values.h"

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

schema::Field withKind(schema::Field f, schema::Kind kind, schema::FileId file = schema::FileId::wm) {
  f.kind = kind;
  f.file = file;
  return f;
}

// Fields over a few tables, two of them known under older names too, a text field, and
// a per-layout field with its general twin (readers of the former also take the
// general "layout" table).
const std::vector<schema::Field>& testFields() {
  static const std::vector<schema::Field> fields = {
      makeField("a", "x"),         makeField("a", "y"),          makeField("b", "x"),
      makeField("b.c", "z"),       makeField("g", "p", kGroupAliases),
      makeField("g", "q", kGroupAliases), makeField("h.new", "r", kRootAlias),
      makeField("a", "quoted"),
      withKind(makeField("a", "s"), schema::Kind::string),
      withKind(makeField("layout.options.tile", "center_single_window"), schema::Kind::boolean,
               schema::FileId::layout),
      withKind(makeField("layout", "center_single_window"), schema::Kind::boolean, schema::FileId::layout),
  };
  return fields;
}

// The value a reader of the field takes from the document.
std::optional<std::string> readBack(const ConfigDocument::Document& doc, const schema::Field& field) {
  auto aliases = readAliases(field);
  if (aliases.empty()) return doc.getRaw(field.section, field.key);
  auto found = doc.getRawAliases(field.section, aliases, field.key);
  if (!found) return std::nullopt;
  return found->value;
}

// Whether what a reader takes is the written value, in the user's spelling or ours.
bool readsAsWritten(const ConfigDocument::Document& doc, const schema::Field& field, const std::string& raw) {
  auto read = readBack(doc, field);
  return read && (*read == raw || sameStoredText(field, *read, raw));
}

using Writes = std::vector<std::pair<const schema::Field*, std::string>>;

// What a series of writes gives: the text, and per write "" when it was made or the
// name of its refusal.
struct Outcome {
  std::string text;
  std::vector<std::string> refusals;
};

std::string refusalOf(const lm::Status& s) { return s ? "" : std::string(lm::errorName(s.error())); }

// Sequential writes through the document: the behaviour the batch must reproduce.
Outcome sequentialOutcome(const std::string& text, const Writes& writes) {
  ConfigDocument::Document doc(text);
  Outcome out;
  for (const auto& [field, raw] : writes) out.refusals.push_back(refusalOf(setFieldRaw(doc, *field, raw)));
  out.text = doc.source();
  return out;
}

constexpr std::string_view kTestKeys[] = {"x", "y", "z", "p", "q", "r", "quoted", "s", "center_single_window"};

Outcome batchedOutcome(const std::string& text, const Writes& writes) {
  const ConfigDocument::Document original(text);
  FieldEdits edits(original, kTestKeys);
  Outcome out;
  for (const auto& [field, raw] : writes) out.refusals.push_back(refusalOf(edits.set(*field, raw)));
  out.text = edits.render();
  return out;
}

// For writes that must all be made.
std::string sequential(const std::string& text, const Writes& writes) {
  Outcome out = sequentialOutcome(text, writes);
  EXPECT_EQ(out.refusals, std::vector<std::string>(writes.size()));
  return out.text;
}

std::string batched(const std::string& text, const Writes& writes) {
  Outcome out = batchedOutcome(text, writes);
  EXPECT_EQ(out.refusals, std::vector<std::string>(writes.size()));
  return out.text;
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
       "[a]\ny = 1\n[[a]]\nx = 9\n[a]\nq = 0\n[[a]]\nz = 8\n", {{&f[0], "5"}, {&f[1], "6"}}},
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

// A setting added to one table goes above the comment lines that introduce the next
// table, not under them, and above the blank lines that part those comments from it,
// in one write and in a batch alike.
TEST(FieldEdits, ANewKeyGoesAboveTheCommentsIntroducingTheNextTable) {
  const auto& f = testFields();
  const Writes writes = {{&f[1], "2"}, {&f[7], "\"q\""}};
  const std::string added = "y = 2\nquoted = \"q\"\n";
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"no blank line", "[a]\nx = 1\n# about b\n# (two lines)\n[b]\nx = 2\n",
       "[a]\nx = 1\n" + added + "# about b\n# (two lines)\n[b]\nx = 2\n"},
      {"a blank line, then comments", "[a]\nx = 1\n\n# about b\n[b]\nx = 2\n",
       "[a]\nx = 1\n" + added + "\n# about b\n[b]\nx = 2\n"},
      {"two blank lines", "[a]\nx = 1\n\n\n# about b\n[b]\nx = 2\n",
       "[a]\nx = 1\n" + added + "\n\n# about b\n[b]\nx = 2\n"},
      {"CRLF", "[a]\r\nx = 1\r\n\r\n# about b\r\n[b]\r\nx = 2\r\n",
       "[a]\r\nx = 1\r\n" + added + "\r\n# about b\r\n[b]\r\nx = 2\r\n"},
      {"no comments: right after the table's last line, above the blank line", "[a]\nx = 1\n\n[b]\nx = 2\n",
       "[a]\nx = 1\n" + added + "\n[b]\nx = 2\n"},
      {"a comment ending the table stays below the new keys", "[a]\nx = 1\n# a's note\n\n[b]\nx = 2\n",
       "[a]\nx = 1\n" + added + "# a's note\n\n[b]\nx = 2\n"},
      {"and at the end of the file", "[a]\nx = 1\n# a's note\n", "[a]\nx = 1\n" + added + "# a's note\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sequential(c.text, writes), c.want);
    EXPECT_EQ(batched(c.text, writes), c.want);
  }
}

// Readers take the last entry of a key in any table of the name, repeated ones
// included, while writes go to the last plain table: a later repeated table that sets
// the key to another value would hide the write, which is refused instead.
TEST(FieldEdits, AWriteALaterRepeatedTableWouldHideIsRefused) {
  const auto& f = testFields();
  struct Case {
    const char* label;
    std::string text;
    Writes writes;
    std::vector<std::string> refusals;
  };
  const std::vector<Case> cases = {
      {"hidden, then another key of the table is written", "[a]\nx = 1\n[[a]]\nx = 3\n",
       {{&f[0], "7"}, {&f[1], "2"}}, {"ConflictingEdits", ""}},
      {"the value the repeated table already holds", "[a]\nx = 1\n[[a]]\nx = 3 # r\r\n", {{&f[0], "3"}},
       {""}},
      {"the value it holds after a carriage return", "[a]\nx = 1\n[[a]]\nx =\r3\n", {{&f[0], "3"}}, {""}},
      {"the repeated table comes before the last plain one", "[a]\nx = 1\n[[a]]\nx = 3\n[a]\n",
       {{&f[0], "7"}}, {""}},
      {"no plain table of the name: a new one goes last", "[[a]]\nx = 3\n", {{&f[0], "7"}}, {""}},
      {"another key, another name", "[a]\nx = 1\n[[a]]\ny = 3\n[[b]]\nx = 4\n", {{&f[0], "7"}}, {""}},
      {"under an alias", "[g.old]\np = 1\n[[g.old]]\np = 2\n", {{&f[4], "5"}, {&f[4], "2"}},
       {"ConflictingEdits", ""}},
      {"the key last in a repeated alias table without a plain one", "[g]\np = 1\n[[g.older]]\np = 2\n",
       {{&f[4], "5"}}, {""}},
      {"a per-layout value hidden by a later general table",
       "[layout.options.tile]\nmaster_count = 1\n[layout]\ncenter_single_window = true\n",
       {{&f[9], "false"}, {&f[9], "true"}}, {"ConflictingEdits", ""}},
      {"hidden by a general value an earlier write of the request put there",
       "[layout.options.tile]\n[layout]\n", {{&f[10], "true"}, {&f[9], "false"}}, {"", "ConflictingEdits"}},
      {"the general table before the per-layout one", "[layout]\ncenter_single_window = true\n[layout.options.tile]\n",
       {{&f[9], "false"}}, {""}},
      {"no per-layout table: a new one goes last", "[layout]\ncenter_single_window = true\n",
       {{&f[9], "false"}}, {""}},
      {"a general value is not hidden by a per-layout one",
       "[layout]\ncenter_single_window = true\n[layout.options.tile]\ncenter_single_window = true\n",
       {{&f[10], "false"}}, {""}},
      {"a repeated table holding the same text in another spelling", "[a]\ns = \"w\"\n[[a]]\ns = '\\v'\n",
       {{&f[8], "\"\\\\v\""}, {&f[8], "\"x\""}}, {"", "ConflictingEdits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome one = sequentialOutcome(c.text, c.writes);
    Outcome batch = batchedOutcome(c.text, c.writes);
    EXPECT_EQ(one.refusals, c.refusals);
    EXPECT_EQ(batch.refusals, c.refusals);
    EXPECT_EQ(batch.text, one.text);
    ConfigDocument::Document doc(one.text);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const auto& [field, raw] = c.writes[i];
      if (c.refusals[i].empty()) {
        EXPECT_TRUE(readsAsWritten(doc, *field, raw)) << i << "\n" << one.text;
      }
    }
    if (std::count(c.refusals.begin(), c.refusals.end(), "") == 0) {
      EXPECT_EQ(one.text, c.text);
    }
  }
}

TEST(FieldEdits, RandomDocumentsAndWritesMatchOneByOneWrites) {
  const auto& f = testFields();
  const std::vector<std::string> lines = {
      "[a]", "[b]", "[b.c]", "[g]", "[g.old]", "[g.older]", "[h]", "[[a]]", "[[g.old]]", "[ a ]",
      "x = 1", "y=2", "  z = 3  # note", "p = 4\r", "q = 'v # w'", "r = \"=\"", "quoted = \"\"",
      "x =", "# only a comment", "", "   ", "not an entry", "\"x\" = 5", "[[b.c]] # repeated",
      "[layout]", "[layout.options.tile]", "[[layout]]", "center_single_window = true", "s = 'v'",
      "s = \"\\u0076\" # v", "s = \"v\x7f\"",
  };
  const std::vector<std::string> raws = {"1", "true", "\"a # b\"", "[\"x\", \"y\"]", "0xFF00FF00",
                                         "\"it's\"", "-7", "\"v\"", "\"v\\u007f\""};
  std::mt19937 rng(20240611);
  int hidden = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      text += lines[rng() % lines.size()];
      if (i + 1 < n || rng() % 3 != 0) text += '\n';
    }
    Writes writes;
    int w = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < w; ++i) writes.emplace_back(&f[rng() % f.size()], raws[rng() % raws.size()]);
    Outcome want = sequentialOutcome(text, writes);
    Outcome got = batchedOutcome(text, writes);
    ASSERT_EQ(got.text, want.text) << "text:\n" << text;
    ASSERT_EQ(got.refusals, want.refusals) << "text:\n" << text;
    // Every field reads back as its last write that was made, unless the check of the
    // rendered text refuses the whole batch.
    ConfigDocument::Document doc(want.text);
    const ConfigDocument::Document original(text);
    FieldEdits check(original, kTestKeys);
    for (const auto& [field, raw] : writes) (void)check.set(*field, raw);
    bool all = true;
    for (size_t i = 0; i < writes.size(); ++i) {
      if (!want.refusals[i].empty()) continue;
      bool later = false;
      for (size_t j = i + 1; j < writes.size(); ++j) {
        later |= writes[j].first == writes[i].first && want.refusals[j].empty();
      }
      if (later) continue;
      all = all && readsAsWritten(doc, *writes[i].first, writes[i].second);
    }
    ASSERT_EQ(check.checkReadBack(doc).has_value(), all) << "text:\n" << text << "\nwritten:\n" << want.text;
    if (!all) ++hidden;
  }
  EXPECT_GT(hidden, 0) << "no series of writes hid another";
}

// A value that already shows as the text written (literal, escaped, even a spelling a
// strict reader would refuse) keeps its spelling: saving the value a form shows leaves
// the file as it was. Another text is written in the canonical form.
TEST(FieldEdits, AValueShowingTheSameTextKeepsItsSpelling) {
  const auto& f = testFields();
  struct Case {
    std::string text;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[a]\ns = 'C:\\v' # c\n", "\"C:\\\\v\"", "[a]\ns = 'C:\\v' # c\n"},
      {"[a]\ns = \"caf\\u00e9\"\n", "\"caf\xC3\xA9\"", "[a]\ns = \"caf\\u00e9\"\n"},
      {"[a]\ns = \"v\x7f\"\n", "\"v\\u007f\"", "[a]\ns = \"v\x7f\"\n"},
      {"[a]\ns = \"a\\qb\"\n", "\"a\\\\qb\"", "[a]\ns = \"a\\qb\"\n"},  // shown as written
      {"[a]\ns = v\n", "\"v\"", "[a]\ns = v\n"},
      {"[a]\ns = 'v'\n", "\"w\"", "[a]\ns = \"w\"\n"},
      {"[a]\ns = 'v'\n", "\"v \"", "[a]\ns = \"v \"\n"},
      {"[a]\nx = 1_0\n", "10", "[a]\nx = 10\n"},  // only texts keep their spelling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " <- " + c.raw);
    const schema::Field* field = c.text.find("x =") != std::string::npos ? &f[0] : &f[8];
    EXPECT_EQ(sequential(c.text, {{field, c.raw}}), c.want);
    EXPECT_EQ(batched(c.text, {{field, c.raw}}), c.want);
    // Another value first, then the stored text again: the later write is made.
    Writes twice = {{field, "\"other\""}, {field, c.raw}};
    EXPECT_EQ(batched(c.text, twice), sequential(c.text, twice));
  }
}

TEST(FieldEdits, RefusesRawTextThatWouldNotReadBackAndKeysNotNamed) {
  const auto& f = testFields();
  for (const char* raw : {"1\n2", " 1", "1 ", "\"open", "1 # c", "1\r"}) {
    SCOPED_TRACE(raw);
    const ConfigDocument::Document original("[a]\nx = 1\n");
    FieldEdits edits(original, kTestKeys);
    auto s = edits.set(f[0], raw);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), lm::Error::InvalidArgument);
    EXPECT_TRUE(edits.empty());
  }
  // Only the keys named at construction were indexed, so no other can be set.
  constexpr std::string_view only_y[] = {"y"};
  const ConfigDocument::Document original("[a]\nx = 1\n");
  FieldEdits edits(original, only_y);
  EXPECT_EQ(edits.set(f[0], "2").error(), lm::Error::InvalidArgument);
  EXPECT_TRUE(edits.set(f[1], "2").has_value());
  EXPECT_FALSE(edits.empty());

  // A section that would not read back as the same plain table is never appended.
  for (const char* section : {"a#b", " a", "[b]", "a]\n[b"}) {
    SCOPED_TRACE(section);
    schema::Field field = makeField(section, "x");
    const ConfigDocument::Document k("k = 1\n");
    FieldEdits fresh(k, kTestKeys);
    EXPECT_EQ(refusalOf(fresh.set(field, "2")), "InvalidTableHeader");
    EXPECT_EQ(fresh.render(), "k = 1\n");
    EXPECT_EQ(sequentialOutcome("k = 1\n", {{&field, "2"}}).refusals, std::vector<std::string>{"InvalidTableHeader"});
  }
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
  const ConfigDocument::Document original(text);
  FieldEdits edits(original, keys);
  for (const auto& field : fields) ASSERT_TRUE(edits.set(field, "42").has_value());
  std::string out = edits.render();
  ConfigDocument::Document doc(out);
  EXPECT_EQ(doc.getRaw("t1999", "k11"), "42");
  EXPECT_EQ(doc.getRaw("t0", "k3"), "42");
  EXPECT_EQ(doc.entryCount(), 24000u);
}

}  // namespace
}  // namespace operations
