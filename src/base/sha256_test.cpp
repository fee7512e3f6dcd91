#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace lm {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

std::string hex(const std::array<uint8_t, 32>& d) {
  std::string out(64, '0');
  writeHex(d.data(), d.size(), out.data());
  return out;
}

using Engine = Sha256::Engine;

// Every engine this processor can run: the default one, the portable code, and the
// x86 SHA instructions where present. Each must give the same answers.
std::vector<Engine> engines() {
  std::vector<Engine> out = {Engine::automatic, Engine::portable};
  if (Sha256::available(Engine::x86)) out.push_back(Engine::x86);
  return out;
}

std::array<uint8_t, 32> digestWith(Engine engine, std::string_view input) {
  Sha256 h(engine);
  h.update(input);
  return h.finish();
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padded block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.input), c.digest);
    for (Engine engine : engines()) {
      EXPECT_EQ(hex(digestWith(engine, c.input)), c.digest) << "engine " << int(engine);
    }
  }
}

TEST(Sha256, EveryLengthMatchesAnIndependentComputation) {
  // The digests of pattern(n) for n = 0..200, 1000 and 4099, concatenated and hashed
  // again; the value was computed once with another SHA-256 implementation. It covers
  // every padding position across several block boundaries.
  for (Engine engine : engines()) {
    Sha256 outer(engine);
    for (size_t n = 0; n <= 202; ++n) {
      size_t len = n <= 200 ? n : (n == 201 ? 1000 : 4099);
      auto d = digestWith(engine, pattern(len));
      outer.update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    EXPECT_EQ(hex(outer.finish()),
              "6d17528a53ddb9ba6de45b4da9565d3297525527d6bc442997dbbbc9b1db3acb")
        << "engine " << int(engine);
  }
}

TEST(Sha256, StreamingEqualsOneShotForEverySplit) {
  for (Engine engine : engines()) {
    for (size_t n = 0; n <= 200; ++n) {
      std::string input = pattern(n);
      auto whole = sha256(input);
      for (size_t a = 0; a <= n; ++a) {
        // Three pieces, the middle one of varying size, reach every buffer state and
        // leave whole blocks at every alignment.
        size_t b = a + (n - a) / 2;
        Sha256 h(engine);
        h.update(std::string_view(input).substr(0, a));
        h.update(std::string_view(input).substr(a, b - a));
        h.update(std::string_view(input).substr(b));
        ASSERT_EQ(h.finish(), whole)
            << "engine " << int(engine) << " n=" << n << " split=" << a << "," << b;
      }
    }
  }
}

TEST(Sha256, TheProcessorsShaInstructionsAreTakenWhereItHasThem) {
  // Otherwise the tests above would quietly check the portable code twice.
  auto cpuinfo = readFile("/proc/cpuinfo", size_t{1} << 22);
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
  bool listed = cpuinfo->find(" sha_ni") != std::string::npos;
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(Sha256::available(Engine::x86), listed);
#else
  EXPECT_FALSE(Sha256::available(Engine::x86));
  (void)listed;
#endif
  EXPECT_TRUE(Sha256::available(Engine::portable));
  EXPECT_TRUE(Sha256::available(Engine::automatic));
}

}  // namespace
}  // namespace lm
