/*
 * Checks both fingerprints against stored values for three sets. Shows that shifting, swapping or
 * adding bytes between parts changes both fingerprints, and that fields other than path and text
 * do not count. Each case builds a full six-file ConfigFiles from PathText pairs through makeSet,
 * placing pair i at item i. The hex formatting and the length prefix are also checked on their
 * own.
 */
#include "store/generation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ConfigDocument {
namespace {

using namespace std::string_literals;

struct PathText {
  std::string path;
  std::string text;
};

// Only path and document are set; every other member of each File keeps its default.
ConfigFiles makeSet(const std::array<PathText, 6>& parts) {
  ConfigFiles files;
  for (size_t i = 0; i < parts.size(); ++i) {
    files.items[i].path = parts[i].path;
    files.items[i].document = Document(parts[i].text);
  }
  return files;
}

// A plain home set with two missing (empty) files.
const std::array<PathText, 6> kHomeSet = {{
    {"/home/ana/.config/lumaren/wm.toml",
     "[general]\ngaps = 8\n\n[layout]\npath = \"layout.toml\"\n"},
    {"/home/ana/.config/lumaren/layout.toml", "# tiling\n[layout]\nmode = 'dwindle'\n"},
    {"/etc/xdg/lumaren/input.toml", ""},
    {"/home/ana/.config/lumaren/outputs.toml", "[[output]]\nname = \"DP-1\"\nscale = 1.5\n"},
    {"/home/ana/.config/lumaren/rules.toml", ""},
    {"/home/ana/.config/lumaren/appearance.toml", "[font]\nfamily = \"Noto Sans\"\nsize = 11\n"},
}};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Awkward bytes: a byte-order mark, CRLF, NUL and 0xFF (the separators themselves),
// relative and empty paths, texts around the 48-byte block size of the hash.
const std::array<PathText, 6> kOddSet = {{
    {"cfg/wm.toml", "\xef\xbb\xbf[general]\r\nname = \"caf\xc3\xa9\"\r\n# \x00 and \xff bytes\r\n"s +
                        repeat("x = 1\n", 20)},
    {"cfg/layout.toml", "\xff"},
    {"~user/input.toml", "\x00"s},
    {"/tmp/o", std::string(47, 'a')},
    {"/tmp/r", std::string(48, 'b') + std::string(49, 'c')},
    {"", "no final line feed"},
}};

TEST(Generation, GoldenValues) {
  // Computed once by a separate implementation of both hashes.
  struct Case {
    const char* label;
    std::array<PathText, 6> set;
    const char* generation;
    const char* digest;
  };
  // The empty case has six empty paths and texts, so it pins what the seeds, separators and
  // prefixes alone produce.
  const Case cases[] = {
      {"home", kHomeSet, "230d694c12e4d949",
       "1562364f51fef4b6cb91e4a6ad0764928c603604191f2ab62e1893d76bdce39a"},
      {"odd", kOddSet, "18124ea8e2f753f8",
       "f924410e1e32162760e85dd899d822b2d573e8c1a180198d0adbfe2716fa483f"},
      {"empty", {}, "57fd3041dcb492b0",
       "78b3c820702175221f65b428d35ba83974f6c762a51963011250595c6f5701f9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigFiles files = makeSet(c.set);
    EXPECT_EQ(generation(files), c.generation);
    EXPECT_EQ(candidateDigest(files), c.digest);
  }
}

TEST(Generation, EveryShiftOfBytesBetweenPartsChangesBothFingerprints) {
  using Edit = void (*)(std::array<PathText, 6>&);
  struct Case {
    const char* label;
    Edit edit;
  };
  const Case cases[] = {
      {"last path byte moves into the same file's text",
       [](auto& s) {
         // The path loses its last character and the text gains it at its front, so the same bytes
         // are fed with only the separator or length prefix moved; both fingerprints must still
         // change.
         s[0].text.insert(0, 1, s[0].path.back());
         s[0].path.pop_back();
       }},
      {"last text byte moves into the next file's path",
       [](auto& s) {
         // The first text's last byte moves to the front of the second path, which moves the 0xFF
         // separator instead.
         s[1].path.insert(0, 1, s[0].text.back());
         s[0].text.pop_back();
       }},
      {"an empty text gains a byte", [](auto& s) { s[4].text = "\n"; }},
      {"the last file's text changes", [](auto& s) { s[5].text.back() = ' '; }},
      {"two paths trade places", [](auto& s) { std::swap(s[1].path, s[3].path); }},
      {"two texts trade places", [](auto& s) { std::swap(s[1].text, s[3].text); }},
  };
  ConfigFiles base = makeSet(kHomeSet);
  std::set<std::string> generations = {generation(base)};
  std::set<std::string> digests = {candidateDigest(base)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto set = kHomeSet;
    c.edit(set);
    ConfigFiles files = makeSet(set);
    // The sets start with the base fingerprints, and insert gives false for a value already
    // present, so each edit must differ from the base and from every earlier case.
    EXPECT_TRUE(generations.insert(generation(files)).second);
    EXPECT_TRUE(digests.insert(candidateDigest(files)).second);
  }
}

TEST(Generation, NeitherFingerprintSeesDirtyFlagsOrReplacedNames) {
  ConfigFiles files = makeSet(kOddSet);
  std::string gen = generation(files);
  std::string digest = candidateDigest(files);
  // Marking every file dirty and clearing its name must leave both strings as they were, since
  // neither hash reads those members.
  for (auto& f : files.items) {
    f.dirty = true;
    f.name = {};
  }
  EXPECT_EQ(generation(files), gen);
  EXPECT_EQ(candidateDigest(files), digest);
}

TEST(Generation, TextIsAlwaysSixteenDigits) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0000000000000000"},
      {0xabc, "0000000000000abc"},
      {0x0fffffffffffffffull, "0fffffffffffffff"},
      {0xfedcba9876543210ull, "fedcba9876543210"},
  };
  // The last case sets the top nibble, so no digit is lost at the left; the third keeps a leading
  // zero.
  for (const Case& c : cases) EXPECT_EQ(formatGeneration(c.value), c.text);
}

TEST(Generation, HashPartPrefixesTheLengthInBigEndian) {
  lm::Sha256 a;
  hashPart(a, std::string(300, 'z'));
  lm::Sha256 b;
  // 0x012c is 300, written as the eight big-endian bytes that hashPart puts before the 300 bytes.
  b.update("\x00\x00\x00\x00\x00\x00\x01\x2c"s);
  b.update(std::string(300, 'z'));
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
}  // namespace ConfigDocument
