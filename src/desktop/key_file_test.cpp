#include "desktop/key_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/desktop_readers.h"
#include "support/sandbox.h"

namespace key_file {
namespace {

// What GTK gets for key "k" of [Settings]: "refused" (the whole file), "absent",
// "unreadable" or "=" and the string.
std::string ours(const std::string& text) {
  if (!read(text).loads) return "refused";
  auto raw = value(text, "Settings", "k");
  if (!raw) return "absent";
  auto s = decodeString(*raw);
  return s ? "=" + *s : "unreadable";
}

// The same through GLib itself; nothing where GLib is missing.
std::optional<std::string> glibs(const lmtest::TempDir& dir, const std::string& text) {
  lmtest::writeFile(dir / "settings.ini", text);
  auto r = lmtest::glibKeyFile(dir / "settings.ini", "Settings", {"s:k"});
  if (!r) return std::nullopt;
  return r->empty() ? "<no answer>" : r->front();
}

TEST(KeyFile, ReadsAFileAsGLibReadsIt) {
  const struct {
    std::string text;
    std::string gtk_gets;
  } cases[] = {
      {"[Settings]\nk=v\n", "=v"},
      // Whole files GLib refuses for one line.
      {"[Settings]\n; my note\nk=v\n", "refused"},
      {"[Settings]\nold stuff\nk=v\n", "refused"},
      {"k=v\n[Settings]\n", "refused"},
      {"[Settings\nk=v\n", "refused"},
      {"[Settings] x\nk=v\n", "refused"},
      {"[Se]ttings]\nk=v\n", "refused"},
      {"[]\nk=v\n", "refused"},
      {"[Set\x01]\nk=v\n", "refused"},
      {"[Settings]\r", "refused"},
      {"\xef\xbb\xbf[Settings]\nk=v\n", "refused"},
      {"\v[Settings]\nk=v\n", "refused"},
      {"[Settings]\n=v\n", "refused"},
      {"[Settings]\nk[de=v\n", "refused"},
      {"[Settings]\nk[d e]=v\n", "refused"},
      {"[Settings]\nEncoding=latin1\nk=v\n", "refused"},
      {"[Other]\nEncoding=latin1\n[Settings]\nk=v\n", "refused"},
      // What it takes.
      {"[A]\n[Settings]\nEncoding=latin1\nk=v\n", "=v"},
      {"[Settings]\nEncoding=utf-8\nk=v\n", "=v"},
      {"  [Settings]  \t\n  k  =  v\n", "=v"},
      {"[Settings]\n  # c\n\t\n\f\n\r\nk=v", "=v"},
      {"[Settings]\nk[de]=v\nk=x\n", "=x"},
      {"[Settings]\na b=1\nk\t=v\n", "=v"},
      {"[Settings]\n#\xff\nk=v\n", "=v"},
      {"[Settings]\nk=v\n[Other]\nk=w\n[Settings]\nk=x\n", "=x"},
      {"[Other]\nk=v\n", "absent"},
      // Values: blanks after "=" skipped (not a vertical tab), the rest kept to the end
      // of the line, a carriage return too unless a line feed follows it.
      {"[Settings]\nk=Adwaita\r", "=Adwaita\r"},
      {"[Settings]\nk=Adwaita\r\n", "=Adwaita"},
      {"[Settings]\nk=a\rb\n", "=a\rb"},
      {"[Settings]\nk= \t\f\vLead\n", "=\vLead"},
      {"[Settings]\nk=Lead  \t\n", "=Lead  \t"},
      {"[Settings]\nk=\"Adwaita\"\n", "=\"Adwaita\""},
      {"[Settings]\nk=Inter # 11\n", "=Inter # 11"},
      {"[Settings]\nk=v\0x\n", "=v"},
      {"[Settings]\nk=\\sLead\\\\s\n", "= Lead\\s"},
      {"[Settings]\nk=\\fLead\n", "unreadable"},
      {"[Settings]\nk=a\\\n", "unreadable"},
      {"[Settings]\nk=\xff\n", "unreadable"},
  };
  lmtest::TempDir dir;
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ours(c.text), c.gtk_gets);
    if (auto glib = glibs(dir, c.text)) {
      judged = true;
      EXPECT_EQ(*glib, c.gtk_gets);
    }
  }
  if (!judged) GTEST_SKIP() << "GLib is not installed: the table was checked against itself only";
}

TEST(KeyFile, StringsAndIntegersDecodeAsGLibDecodesThem) {
  const std::string text =
      "[Settings]\ngtk-font-name = Cantarell 9\n[Other]\ngtk-font-name=Elsewhere\n"
      "[Settings]\n  gtk-font-name=\tInter # 11  \r\n";
  EXPECT_EQ(value(text, "Settings", "gtk-font-name"), std::optional<std::string_view>("Inter # 11  "));
  EXPECT_EQ(value(text, "Settings", "gtk-theme-name"), std::nullopt);

  const struct {
    std::string value;
    std::optional<std::string> text;
  } strings[] = {
      {"Adwaita", "Adwaita"},
      {"\"Adwaita\"", "\"Adwaita\""},
      {"'Adwaita'", "'Adwaita'"},
      {"Adwaita ", "Adwaita "},
      {"\\sA\\tb\\nc\\rd\\\\e", " A\tb\nc\rd\\e"},
      {"a\\qb", std::nullopt},
      {"a\\\"b", std::nullopt},
      {"ab\\", std::nullopt},
      {"\xff", std::nullopt},
      {"", ""},
  };
  for (const auto& c : strings) EXPECT_EQ(decodeString(c.value), c.text) << c.value;

  const struct {
    std::string value;
    std::optional<int64_t> n;
  } integers[] = {
      {"24", 24},          {"+24 ", 24},         {"024", 24},
      {"-0", 0},           {"24 px", 24},        {"\"24\"", std::nullopt},
      {"'24'", std::nullopt}, {"24px", std::nullopt}, {"2_4", std::nullopt},
      {"", std::nullopt},  {"-", std::nullopt},  {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : integers) EXPECT_EQ(decodeInteger(c.value), c.n) << c.value;
}

// Every line of `before` but the replaced one is in `after`, as it was or behind a "#".
void expectEveryLineKept(const std::string& before, const std::string& after) {
  size_t pos = 0;
  while (pos < before.size()) {
    size_t nl = before.find('\n', pos);
    const std::string line = before.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? before.size() : nl + 1;
    if (line.find("Old") != std::string::npos) continue;  // the value that was replaced
    EXPECT_NE(after.find(line), std::string::npos) << "lost: " << line;
  }
}

TEST(KeyFile, SetStringsLeavesAFileGLibLoadsWithTheValuesAndEveryLineOfTheUser) {
  const struct {
    std::string before;
    std::string name;
    std::string after;  // empty: only loaded and read back
  } cases[] = {
      {"", "Adwaita", "[Settings]\nk=Adwaita\nn=24\n"},
      {"[Settings]\n; my note\nk=Old\n", "Adwaita", "[Settings]\n#; my note\nk=Adwaita\nn=24\n"},
      {"[Settings]\nold stuff\nk=Old\n", "Adwaita", "[Settings]\n#old stuff\nk=Adwaita\nn=24\n"},
      {"gtk-theme-name=Mine\n[Settings]\nk=Old\n", "Adwaita", "#gtk-theme-name=Mine\n[Settings]\nk=Adwaita\nn=24\n"},
      // What was under a header GLib refuses stays out of the group above it.
      {"[Settings]\nk=Old\n[Other\nx=1\n\n# c\n[Next]\ny=2\n", "Adwaita",
       "[Settings]\nk=Adwaita\nn=24\n#[Other\n#x=1\n\n# c\n[Next]\ny=2\n"},
      {"[Settings]\nk=Old\r", "Adwaita", "[Settings]\nk=Adwaita\nn=24\n"},
      {"[Settings]\r\nk = Old\r\n", "Adwaita", "[Settings]\r\nk = Adwaita\r\nn=24\n"},
      {"[Settings]\nEncoding=latin1\nk=Old\n", "Adwaita", "[Settings]\n#Encoding=latin1\nk=Adwaita\nn=24\n"},
      {"[Settings]\nk=Old\n", " Lead", "[Settings]\nk=\\sLead\nn=24\n"},
      {"[Settings]\nk=Old\n", "\tTab", "[Settings]\nk=\\tTab\nn=24\n"},
      {"[Settings]\nk=Old\n", "back\\slash s\r\n", "[Settings]\nk=back\\\\slash s\\r\\n\nn=24\n"},
      {"[Settings]\nk=Old\n", "trailing  ", "[Settings]\nk=trailing  \nn=24\n"},
      {"[Settings]\nk=Old\n", "\xc3\x96k\xc3\xb6 \"q\" 'a' #1", ""},
      {"[Settings]\nk=Old\n", "\vVertical", ""},
  };
  lmtest::TempDir dir;
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " <- " + c.name);
    auto after = setStrings(c.before, "Settings", {{"k", c.name}, {"n", "24"}});
    ASSERT_TRUE(after.has_value());
    if (!c.after.empty()) EXPECT_EQ(*after, c.after);
    expectEveryLineKept(c.before, *after);
    EXPECT_EQ(ours(*after), "=" + c.name);
    lmtest::writeFile(dir / "settings.ini", *after);
    if (auto glib = lmtest::glibKeyFile(dir / "settings.ini", "Settings", {"s:k", "i:n"})) {
      judged = true;
      EXPECT_EQ(*glib, (std::vector<std::string>{"=" + c.name, "=24"}));
    }
  }
  if (!judged) GTEST_SKIP() << "GLib is not installed: the results were read back by this reader only";
}

TEST(KeyFile, ANameGLibCannotReadBackIsNotWritten) {
  for (const std::string& name : std::vector<std::string>{"\fLead", "ab\xff", std::string("a\0b", 3)}) {
    EXPECT_EQ(encodeString(name), std::nullopt);
    EXPECT_EQ(setStrings("[Settings]\nk=Old\n", "Settings", {{"k", name}}), std::nullopt);
  }
}

}  // namespace
}  // namespace key_file
