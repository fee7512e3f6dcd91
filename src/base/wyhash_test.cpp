/*
 * Checks wyhash against fixed reference values, and checks that the streaming class gives the
 * one-shot value however its input is split.
 */
#include "base/wyhash.h"

#include <gtest/gtest.h>

#include <string>

namespace lm {
namespace {

// Byte i is (131i + 7) mod 256, giving 7, 138, 13 and so on; because 131 is odd, any 256
// consecutive bytes take every value once.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST(Wyhash, ReferenceVectors) {
  struct Case {
    std::string input;
    uint64_t seed;
    uint64_t hash;
  };
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  const Case cases[] = {
      {"", 0, 0x0409638ee2bde459ull},
      {"a", 1, 0xa8412d091b5fe0a9ull},
      {"abc", 2, 0x32dd92e4b2915153ull},
      {"message digest", 3, 0x8619124089a3a16bull},
      {"abcdefghijklmnopqrstuvwxyz", 4, 0x7a43afb61d7f5f40ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5,
       0xff42329b90e50d58ull},
      {digits, 6, 0xc39cab13b115aad3ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(wyhash(c.input, c.seed), c.hash);
  }
}

TEST(Wyhash, EveryLengthMatchesAnIndependentComputation) {
  // Each value seeds the next: pattern(n) for n = 0..200, 1000 and 4099. Computed once
  // by a separate implementation; covers the short forms (0, 1-3, 4-16 bytes), the
  // 16-byte tail loop and tails that reach back into an already mixed 48-byte block.
  uint64_t acc = 0;
  // Each hash seeds the next, so one constant covers all 203 lengths; n = 201 and 202 stand for
  // lengths 1000 and 4099.
  for (size_t n = 0; n <= 202; ++n) {
    size_t len = n <= 200 ? n : (n == 201 ? 1000 : 4099);
    acc = wyhash(pattern(len), acc);
  }
  EXPECT_EQ(acc, 0xa09c8fff21ac54ecull);
}

TEST(Wyhash, StreamingEqualsOneShotForEverySplit) {
  for (size_t n = 0; n <= 200; ++n) {
    std::string input = pattern(n);
    uint64_t whole = wyhash(input, 42);
    for (size_t a = 0; a <= n; ++a) {
      // Every pair of split points up to length 200, empty pieces included.
      for (size_t b = a; b <= n; ++b) {
        Wyhash h(42);
        h.update(std::string_view(input).substr(0, a));
        h.update(std::string_view(input).substr(a, b - a));
        h.update(std::string_view(input).substr(b));
        ASSERT_EQ(h.finish(), whole) << "n=" << n << " split=" << a << "," << b;
      }
    }
  }
}

// One-byte updates leave exactly 48 buffered at each block boundary, so every block goes through
// the deferred consumeBlock path.
TEST(Wyhash, ByteAtATime) {
  std::string input = pattern(300);
  Wyhash h(7);
  for (char c : input) h.update(std::string_view(&c, 1));
  EXPECT_EQ(h.finish(), wyhash(input, 7));
}

}  // namespace
}  // namespace lm
