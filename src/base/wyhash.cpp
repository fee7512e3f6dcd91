#include "base/wyhash.h"

#include <cstring>

namespace lm {
namespace {

constexpr const std::array<uint64_t, 4>& s = kWyhashSecret;

inline void mum(uint64_t* a, uint64_t* b) {
  unsigned __int128 r = static_cast<unsigned __int128>(*a) * *b;
  *a = static_cast<uint64_t>(r);
  *b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  mum(&a, &b);
  return a ^ b;
}

// Little-endian reads, whatever the host order.
inline uint64_t r8(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}
inline uint64_t r4(const uint8_t* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) |
         (uint64_t{p[3]} << 24);
}
inline uint64_t r3(const uint8_t* p, size_t k) {
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

inline uint64_t startSeed(uint64_t seed) { return seed ^ mix(seed ^ s[0], s[1]); }

// The last step: `tail` points at the final `rest` bytes (1..48 when the input was
// longer than 16 bytes), with at least 16 readable bytes before its end.
uint64_t finalize(uint64_t seed, const uint8_t* tail, size_t rest, uint64_t len) {
  uint64_t a, b;
  if (len <= 16) {
    if (len >= 4) {
      a = (r4(tail) << 32) | r4(tail + ((len >> 3) << 2));
      b = (r4(tail + len - 4) << 32) | r4(tail + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = r3(tail, len);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    while (rest > 16) {
      seed = mix(r8(tail) ^ s[1], r8(tail + 8) ^ seed);
      tail += 16;
      rest -= 16;
    }
    a = r8(tail + rest - 16);
    b = r8(tail + rest - 8);
  }
  a ^= s[1];
  b ^= seed;
  mum(&a, &b);
  return mix(a ^ s[0] ^ len, b ^ s[1]);
}

}  // namespace

uint64_t wyhash(std::string_view bytes, uint64_t seed) {
  Wyhash h(seed);
  h.update(bytes);
  return h.finish();
}

Wyhash::Wyhash(uint64_t seed) : seed_(startSeed(seed)), see1_(seed_), see2_(seed_) {}

void Wyhash::mixBlock(const uint8_t* p) {
  seed_ = mix(r8(p) ^ s[1], r8(p + 8) ^ seed_);
  see1_ = mix(r8(p + 16) ^ s[2], r8(p + 24) ^ see1_);
  see2_ = mix(r8(p + 32) ^ s[3], r8(p + 40) ^ see2_);
}

void Wyhash::consumeBlock() {
  mixBlock(buf_.data() + 16);
  std::memcpy(buf_.data(), buf_.data() + 48, 16);
  used_ = 0;
}

void Wyhash::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (n > 0 && used_ == 48) consumeBlock();
  if (used_ == 0 && n > 48) {
    // Whole blocks followed by more input are mixed where they stand, not copied into
    // the buffer first; the buffer keeps the last 16 bytes mixed, as consumeBlock does.
    while (n > 48) {
      mixBlock(p);
      p += 48;
      n -= 48;
    }
    std::memcpy(buf_.data(), p - 16, 16);
  }
  while (n > 0) {
    // A full block is mixed only once a later byte proves it is not the last one.
    if (used_ == 48) consumeBlock();
    size_t take = n < 48 - used_ ? n : 48 - used_;
    std::memcpy(buf_.data() + 16 + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
  }
}

uint64_t Wyhash::finish() const {
  uint64_t seed = seed_;
  // More than 48 bytes in all means at least one block went through the three lanes.
  if (total_ > 48) seed ^= see1_ ^ see2_;
  return finalize(seed, buf_.data() + 16, used_, total_);
}

}  // namespace lm
