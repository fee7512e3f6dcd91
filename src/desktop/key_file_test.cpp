/*
 * Tests the key-file reader, decoders and writer against tables of cases and, where the lmtest
 * helpers find GLib, against GLib's own loader. ours() runs the reader and string decoder on a
 * text, and glibs() writes the same text to a temporary file and asks GLib, so each table row is
 * checked both ways. The last test builds random texts with KeyFileTexts, compares describe() of
 * each with GLib's batch description, then writes a font into each with setStrings and checks that
 * GLib still reads everything it read before. LM_KEYFILE_SEED and LM_KEYFILE_TEXTS set that test's
 * seed and text count.
 */
#include "desktop/key_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/desktop_readers.h"
#include "support/sandbox.h"

namespace key_file {
namespace {

// What GTK gets for key "k" of [Settings]: "refused" (the whole file), "absent",
// "unreadable" or "=" and the string.
std::string ours(const std::string& text) {
  // The load check has to come first: value() also gives nothing for a refused file, so without it
  // a refused file would come out as "absent".
  if (!read(text).loads) return "refused";
  auto raw = value(text, "Settings", "k");
  if (!raw) return "absent";
  auto s = decodeString(*raw);
  // The "=" in front keeps every decoded string apart from the status words, so an empty value
  // reads "=" and never "absent".
  return s ? "=" + *s : "unreadable";
}

// The same through GLib itself; nothing where GLib is missing.
std::optional<std::string> glibs(const lmtest::TempDir& dir, const std::string& text) {
  lmtest::writeFile(dir / "settings.ini", text);
  // Each call overwrites the same settings.ini in the shared directory.
  auto r = lmtest::glibKeyFile(dir / "settings.ini", "Settings", {"s:k"});
  if (!r) return std::nullopt;
  // An empty reply becomes "<no answer>", which matches no row, so the comparison then fails
  // instead of passing.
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
      {std::string("[Settings]\nEncoding=UTF-8\0\nk=v\n", 27), "refused"},
      {"[Settings]\nk [de]=Mein\nk=v\n", "refused"},
      {"[Settings]\nx[de\xe2\x80\x94]=1\nk=v\n", "refused"},
      {"[Settings]\nx[de\xff]=1\nk=v\n", "refused"},
      {"[Settings]\nx[\xcc\x81]=1\nk=v\n", "refused"},
      {std::string("[A]\0]\n[Settings]\nk=v\n", 15), "refused"},
      {"[Settings]\xa0]\nk=v\n", "refused"},
      // What it takes.
      {"[A]\n[Settings]\nEncoding=latin1\nk=v\n", "=v"},
      {"[Settings]\nEncoding=utf-8\nk=v\n", "=v"},
      {"  [Settings]  \t\n  k  =  v\n", "=v"},
      {"[Settings]\n  # c\n\t\n\f\n\r\nk=v", "=v"},
      {"[Settings]\nk[de]=v\nk=x\n", "=x"},
      {"[Settings]\na b=1\nk\t=v\n", "=v"},
      {"[Settings]\n#\xff\nk=v\n", "=v"},
      {"[Settings]\nk=v\n[Other]\nk=w\n[Settings]\nk=x\n", "=x"},
      // It walks a header by UTF-8 characters and steps over stray continuation bytes.
      {"[Settings]\xa0\nk=v\n", "=v"},
      {"[Settings] \x80\t\xbf\nk=v\n", "=v"},
      {std::string("[Settings]\0x]\nk=v\n", 18), "refused"},
      {std::string("[Settings]\0x\nk=v\n", 17), "=v"},
      // A suffix of letters and digits of any script, a tab before it.
      {"[Settings]\nx[d\xc3\xa9]=1\nx\t[de]=1\nx[\xd9\xa3]=1\nx[d\x80]=1\nk=v\n", "=v"},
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
  // One directory serves every row; glibs rewrites its file for each.
  lmtest::TempDir dir;
  bool judged = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ours(c.text), c.gtk_gets);
    // GLib's answer is compared only when the helper gives one; our own answer is checked on every
    // row regardless.
    if (auto glib = glibs(dir, c.text)) {
      judged = true;
      EXPECT_EQ(*glib, c.gtk_gets);
    }
  }
  // The skip comes after the loop, so the expectations on our reader have already run and any of
  // their failures still count.
  if (!judged) GTEST_SKIP() << "GLib is not installed: the table was checked against itself only";
}

TEST(KeyFile, StringsAndIntegersDecodeAsGLibDecodesThem) {
  const std::string text =
      "[Settings]\ngtk-font-name = Cantarell 9\n[Other]\ngtk-font-name=Elsewhere\n"
      "[Settings]\n  gtk-font-name=\tInter # 11  \r\n";
  // The last [Settings] entry wins across both groups of that name: the blanks before the key and
  // the tab after "=" are skipped, "\r\n" is dropped, and the two trailing spaces stay, giving
  // "Inter # 11  ".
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
  // A blank and then anything may follow the digits, so "24 px" gives 24, while "24px" has no
  // blank and is unreadable.
  for (const auto& c : integers) EXPECT_EQ(decodeInteger(c.value), c.n) << c.value;
}

// Every line of `before` but the replaced one is in `after`, as it was or behind a "#".
void expectEveryLineKept(const std::string& before, const std::string& after) {
  // Lines are split on line feeds only, so a carriage return stays part of the line it ends.
  size_t pos = 0;
  while (pos < before.size()) {
    size_t nl = before.find('\n', pos);
    const std::string line = before.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? before.size() : nl + 1;
    // Any line containing "Old" is the one whose value was replaced, so it is not looked for.
    if (line.find("Old") != std::string::npos) continue;  // the value that was replaced
    // The line is searched for anywhere in the result, so a line put behind a "#" still counts as
    // found.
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
    // Every case also writes n=24; with no n in the text, it goes in right after the group's last
    // line.
    auto after = setStrings(c.before, "Settings", {{"k", c.name}, {"n", "24"}});
    // A value that cannot be encoded gives nothing; ASSERT stops the test there instead of reading
    // an empty result.
    ASSERT_TRUE(after.has_value());
    // An empty expected text means the result is only loaded and read back, not compared byte for
    // byte.
    if (!c.after.empty()) EXPECT_EQ(*after, c.after);
    expectEveryLineKept(c.before, *after);
    // Our own reader must return the exact name, escapes and all, e.g. " Lead" written as "\sLead"
    // must read back as " Lead".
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
  // The NUL name is built with an explicit length of 3; a plain literal would stop at the NUL and
  // leave "a".
  for (const std::string& name : std::vector<std::string>{"\fLead", "ab\xff", std::string("a\0b", 3)}) {
    EXPECT_EQ(encodeString(name), std::nullopt);
    // A single value that cannot be encoded makes setStrings give nothing at all, rather than
    // write the other values.
    EXPECT_EQ(setStrings("[Settings]\nk=Old\n", "Settings", {{"k", name}}), std::nullopt);
  }
}


TEST(KeyFile, LocaleLettersAreGLibsLettersAndDigits) {
  auto glib = lmtest::glibLetters();
  if (!glib) GTEST_SKIP() << "GLib is not installed";
  std::string ours;
  std::optional<uint32_t> start;
  char line[32];
  // The loop runs to 0x110000, one past the last code point, where `in` is forced false, so a run
  // still open at 0x10FFFF is closed and written.
  for (uint32_t c = 0; c <= 0x110000; ++c) {
    const bool in = c < 0x110000 && letterOrDigit(c);
    if (in && !start) start = c;
    if (!in && start) {
      // Each run of accepted code points becomes one "start end" line in lowercase hex, both ends
      // included, to match the format glibLetters returns.
      std::snprintf(line, sizeof line, "%x %x\n", *start, c - 1);
      ours += line;
      start.reset();
    }
  }
  EXPECT_EQ(ours, *glib);
}

// ------------------------------------------------- compared with GLib's own loader

std::string hex(std::string_view bytes) {
  // Each byte becomes two lowercase digits, e.g. a line feed becomes "0a"; the cast to unsigned
  // char keeps high bytes such as 0xff from indexing out of range.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// What this reader loads from the text, written as desktop_readers keyfile-batch
// writes GLib's: groups and keys sorted, each key with its last value.
std::string describe(std::string_view text) {
  const Reading r = read(text);
  if (!r.loads) return "refused\n";
  std::map<std::string, std::map<std::string, std::string>> groups;
  for (const Line& line : r.lines) {
    // Indexing the map adds a group even when it has no keys, so a bare header still shows as a
    // "g" line; groups of one name merge into one entry.
    if (line.kind == LineKind::group) groups[std::string(line.group)];
    if (line.kind == LineKind::entry) {
      // Later entries overwrite earlier ones, so each key keeps its last value, as the reader's
      // rule says.
      groups[std::string(line.group)][std::string(line.key)] =
          text.substr(line.value_begin, line.value_end - line.value_begin);
    }
  }
  std::string out;
  for (const auto& [group, keys] : groups) {
    out += "g " + hex(group) + "\n";
    for (const auto& [key, raw] : keys) {
      auto string = decodeString(raw);
      // A key line holds the key and raw value in hex, then "=" and the decoded string in hex, or
      // "-" when decodeString refuses it.
      out += "k " + hex(key) + " " + hex(raw) + " " + (string ? "=" + hex(*string) : "-") + "\n";
    }
  }
  return out + "end\n";
}

// Key files built from the corners of GLib's rules, then mutated byte by byte.
class KeyFileTexts {
 public:
  // The same seed always yields the same sequence of texts, so a failing run can be repeated
  // through LM_KEYFILE_SEED.
  explicit KeyFileTexts(uint64_t seed) : random_(seed) {}

  std::string next() {
    // Half the texts keep to forms GLib mostly takes, so that loaded files, and the
    // sync of them, are compared as often as refused ones.
    odd_ = pick(2) == 0 ? 2 : 16;
    std::string text;
    // From 0 to 8 lines; with zero lines the text is empty and the mutation loop does not start.
    const size_t lines = pick(9);
    for (size_t i = 0; i < lines; ++i) {
      text += i == 0 && odd_ != 2 ? header() : line();
      text += either({"\n", "\r\n"}, {"\r", "\n\n", "", "\r\r\n"});
    }
    // Odd texts get 0 to 3 mutations; the emptiness check matters because mutate picks a byte from
    // inside the text.
    for (size_t m = odd_ == 2 ? pick(4) : 0; m > 0 && !text.empty(); --m) mutate(text);
    return text;
  }

 private:
  // Uniform over 0 to n-1; callers always pass at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string one(std::initializer_list<std::string_view> choices) {
    return std::string(choices.begin()[pick(choices.size())]);
  }
  // One of the plain choices, or now and then one of the odd ones.
  std::string either(std::initializer_list<std::string_view> plain, std::initializer_list<std::string_view> odd) {
    // An odd choice comes up once in odd_ picks.
    return pick(odd_) == 0 ? one(odd) : one(plain);
  }

  std::string line() {
    // One line in three gets leading bytes, some of which (a vertical tab, a byte-order mark) the
    // reader refuses.
    std::string lead = pick(3) == 0 ? either({" ", "\t", "  \t", "\f", "\r"}, {"\v", "\xef\xbb\xbf"}) : "";
    // Cases 2 to 4 all give entries, so three lines in five are entries.
    switch (pick(5)) {
      // The string_view's explicit length keeps the NUL and the "junk" after it in the line.
      case 0: return lead + either({"#", "# c", "#\xff", "", "  "}, {"; c", std::string_view("\0junk", 5), "junk"});
      case 1: return lead + header();
      default: return lead + entry();
    }
  }

  std::string header() {
    std::string name = either({"Settings", "A", "Other", "A=b", "x y", "D\xc3\xa9", "#A", "\xff", "\xa0"},
                              {"", "Se]t", "Se[t", "\x01", "A\x7f", std::string_view("A\0B", 3)});
    std::string tail = either({"", " ", "\t", " \t ", "\xa0", "\x80\xbf", " \x80", "\x80 \xbf\t",
                               std::string_view("\0x", 2), std::string_view("\0", 1)},
                              {"x", "]", " ]", std::string_view("\0]", 2), "\r", "\v", "\f", ";c", " #c", "=x",
                               "\xc3\xa9"});
    // The closing "]" is left out once in odd_ * 4 headers: one in 8 for odd texts, one in 64 for
    // plain ones.
    return "[" + name + (pick(odd_ * 4) == 0 ? "" : "]") + tail;
  }

  std::string entry() {
    std::string key = either({"k", "gtk-font-name", "gtk-theme-name", "Encoding", "a b", "a\tb", "x", "\xc3\xa9",
                              "\x80k", "k\v", "K", "#k"},
                             {"[k", "k]", "k[", "k="});
    std::string locale = pick(2) == 0 ? ""
                                      : either({"[de]", "\t[de]", "[]", "[de_DE.UTF-8@euro]", "[d\xc3\xa9]",
                                                "[d\x80]", "[\xd9\xa3]", "[\xe2\x85\xb7]", "[d\xc3\xa9\x80]"},
                                               {" [de]", "  [de]", "[de\xe2\x80\x94]", "[de\xff]", "[de ]", "[de]x",
                                                "[de", "[d[e]]", "[a\xcc\x81]", "[\xc3]", "[\xed\xa0\x80]",
                                                "[\xc0\xaf]", "[\xf4\x90\x80\x80]", "[de]]", "[de] "});
    std::string sep = one({"=", " = ", "\t=\t", " =", "=\v", "= \f", "==", "=\r"});
    std::string value = either({"v", "", "Adwaita", " lead", "trail  ", "\\s\\n", "\\q", "a\\", "\xff", "UTF-8",
                                "utf-8", std::string_view("a\0b", 3), "a#b", "\"q\"", "x=y", "[A]",
                                "DejaVu Sans, 11"},
                               {"latin1", std::string_view("UTF-8\0", 6)});
    // The locale suffix comes right after the key, so a separator such as " = " puts blanks only
    // around the "=".
    return key + locale + sep + value;
  }

  void mutate(std::string& text) {
    // The explicit length of 22 counts the NUL at position 7, which would otherwise end the
    // literal's view.
    static constexpr std::string_view kBytes("[]= \t\n\r\0\x80\xa0\xbf\xc3\xe2\xff#a\v\f-@.;", 22);
    // The position may equal the text's size, so an insert can append; the erase and overwrite
    // cases check for that position.
    const size_t at = pick(text.size() + 1);
    switch (pick(4)) {
      case 0: text.insert(text.begin() + static_cast<ptrdiff_t>(at), kBytes[pick(kBytes.size())]); break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 2:
        if (at < text.size()) text[at] = kBytes[pick(kBytes.size())];
        break;
      default: {
        const size_t from = pick(text.size());
        // Copies up to 11 bytes from elsewhere in the text; substr shortens the copy when it runs
        // past the end.
        text.insert(at, text.substr(from, pick(12)));
      }
    }
  }

  std::mt19937_64 random_;
  // Set anew by each next() call; the 2 here only applies before the first.
  size_t odd_ = 2;  // one choice in this many is an odd one
};

size_t textCount() {
  const char* n = std::getenv("LM_KEYFILE_TEXTS");
  // A value strtoul cannot read gives 0, and then no text is generated or compared.
  return n != nullptr ? std::strtoul(n, nullptr, 10) : 100000;
}

// A sync writes the font into whatever it finds: GLib must then load the file, read
// the font, and read every other value as before.
std::string withFont(std::string_view text) {
  auto out = setStrings(text, "Settings", {{"gtk-font-name", "DejaVu Sans, 11"}});
  // A text that setStrings refuses becomes "<not written>", which then fails the check that the
  // font is present.
  return out ? *out : "<not written>";
}

TEST(KeyFile, LoadsEveryTextAsGLibLoadsItAndASyncKeepsWhatGLibRead) {
  const char* seed_text = std::getenv("LM_KEYFILE_SEED");
  // The seed defaults to 36, so runs without the variable all see the same texts.
  const uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : 36;
  const size_t total = textCount();
  // Texts go to GLib in batches of 20000, one glibKeyFiles call for each.
  constexpr size_t kBatch = 20000;
  KeyFileTexts texts(seed);
  size_t compared = 0, loaded = 0, disagreements = 0;
  for (size_t done = 0; done < total; done += kBatch) {
    std::vector<std::string> batch;
    for (size_t i = done; i < std::min(total, done + kBatch); ++i) batch.push_back(texts.next());
    std::vector<std::string> synced;
    for (const std::string& text : batch) synced.push_back(withFont(text));
    auto glib = lmtest::glibKeyFiles(batch);
    // The skip comes at the first batch, before anything is compared.
    if (!glib) GTEST_SKIP() << "GLib is not installed";
    auto glib_synced = lmtest::glibKeyFiles(synced);
    ASSERT_TRUE(glib_synced.has_value());
    ASSERT_EQ(glib->size(), batch.size());
    ASSERT_EQ(glib_synced->size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      ++compared;
      const std::string& text = batch[i];
      // Where the reading of the original already disagrees with GLib, its sync is not judged.
      // Every disagreement is counted, but only the first 20 are reported in full.
      if ((*glib)[i] != describe(text)) {
        if (++disagreements <= 20) ADD_FAILURE() << "text " << hex(text) << "\nGLib:\n" << (*glib)[i] << "ours:\n" << describe(text);
        continue;
      }
      // GLib's reading of the synced file: the original's values but the font's,
      // the font in [Settings], nothing lost.
      const std::string& after = (*glib_synced)[i];
      if (after != describe(synced[i])) {
        if (++disagreements <= 20) ADD_FAILURE() << "synced " << hex(synced[i]) << "\nGLib:\n" << after;
        continue;
      }
      // The " =" after the raw value's hex means the written font also decoded as a string, not
      // just that the key is present.
      EXPECT_NE(after.find("k " + hex("gtk-font-name") + " " + hex("DejaVu Sans, 11") + " ="), std::string::npos)
          << hex(synced[i]);
      // For a refused original, the synced file only has to load with the font in it; there is no
      // earlier reading to keep.
      if ((*glib)[i] == "refused\n") continue;
      ++loaded;
      size_t pos = 0;
      const std::string& before = (*glib)[i];
      while (pos < before.size()) {
        const size_t nl = before.find('\n', pos);
        const std::string line = before.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        // Every "g" line and every other key's line from GLib's first reading must recur in its
        // second, which shows that no group, key or value was lost.
        if (line == "end\n" || line.starts_with("k " + hex("gtk-font-name") + " ")) continue;
        EXPECT_NE(after.find(line), std::string::npos) << "lost " << line << " of " << hex(text);
      }
      // A file GLib loads has no line to hide from it.
      EXPECT_LE(std::count(synced[i].begin(), synced[i].end(), '#'), std::count(text.begin(), text.end(), '#'))
          << hex(text);
    }
  }
  // Zero overall even when some disagreements were not printed.
  EXPECT_EQ(disagreements, 0u);
  std::printf("compared %zu texts with GLib's loader (%zu of them loaded), and as many synced\n", compared, loaded);
}

}  // namespace
}  // namespace key_file
