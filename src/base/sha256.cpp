/*
 * Computes SHA-256 digests with a streaming hasher whose block function is chosen per object:
 * portable C++, or SHA intrinsics on x86 processors that report them. update gathers input into a
 * 64-byte buffer and passes whole blocks to that function, which adds each compressed block into
 * the eight-word state. finish pads the tail, appends the bit length and writes the state
 * big-endian. sha256 and sha256Hex are one-shot wrappers, and writeHex and isLowerHex produce and
 * check the hexadecimal form.
 */
#include "base/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86 builds; it gates the intrinsic code and the CPUID probe, so other targets
// compile just the portable path.
#define LM_SHA256_X86 1
#endif

namespace lm {
namespace {

// Round i adds kRound[i]; the 16-byte alignment lets blocksX86 read four at a time with the
// aligned _mm_load_si128.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must lie in 1..31 because a shift by 32 is undefined; every call passes a fixed count in that
// range.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes as one big-endian word whatever the host order: bytes 01 02 03 04 give
// 0x01020304.
inline uint32_t loadBig(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One round with the working variables named in place instead of shifted: each call
// passes them rotated by one, so eight calls leave them where they started. Only d
// and h change.
#define LM_SHA_ROUND(a, b, c, d, e, f, g, h, i, wi)                                    \
  do {                                                                                 \
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + \
                  kRound[i] + (wi);                                                    \
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ ((a ^ b) & (b ^ c))); \
    d += t1;                                                                           \
    h = t1 + t2;                                                                       \
  } while (0)

// The schedule lives in a ring of sixteen words: word i replaces word i - 16.
#define LM_SHA_W(i) w[(i) & 15]
// Word i overwrites the slot that still holds word i-16, adding the i-2, i-7 and i-15 terms; for i
// = 16 it updates w[0] from w[14], w[9] and w[1].
#define LM_SHA_NEXT(i)                                                                   \
  (LM_SHA_W(i) += (rotr(LM_SHA_W(i - 2), 17) ^ rotr(LM_SHA_W(i - 2), 19) ^               \
                   (LM_SHA_W(i - 2) >> 10)) +                                            \
                  LM_SHA_W(i - 7) +                                                      \
                  (rotr(LM_SHA_W(i - 15), 7) ^ rotr(LM_SHA_W(i - 15), 18) ^ (LM_SHA_W(i - 15) >> 3)))

#define LM_SHA_EIGHT(i, W)                                 \
  LM_SHA_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  LM_SHA_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  LM_SHA_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  LM_SHA_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  LM_SHA_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  LM_SHA_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  LM_SHA_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  LM_SHA_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

// Compresses count consecutive 64-byte blocks from p. Rounds 0-15 use the loaded words as they
// are, and rounds 16-63 generate theirs in the ring as they go. The working copies are added back
// into state only after all 64 rounds of a block.
void blocksPortable(uint32_t* state, const uint8_t* p, size_t count) {
  for (; count > 0; --count, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBig(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    LM_SHA_EIGHT(0, LM_SHA_W);
    LM_SHA_EIGHT(8, LM_SHA_W);
    LM_SHA_EIGHT(16, LM_SHA_NEXT);
    LM_SHA_EIGHT(24, LM_SHA_NEXT);
    LM_SHA_EIGHT(32, LM_SHA_NEXT);
    LM_SHA_EIGHT(40, LM_SHA_NEXT);
    LM_SHA_EIGHT(48, LM_SHA_NEXT);
    LM_SHA_EIGHT(56, LM_SHA_NEXT);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef LM_SHA_EIGHT
#undef LM_SHA_NEXT
#undef LM_SHA_W
#undef LM_SHA_ROUND

#ifdef LM_SHA256_X86

// Leaf 1 must report SSSE3 and SSE4.1, which the shuffle, alignr and blend in blocksX86 need, and
// leaf 7 subleaf 0 the SHA bit; a leaf the processor lacks reads as unavailable.
bool hasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}

// The instructions keep the state as the pairs ABEF and CDGH; each sha256rnds2 runs
// two rounds and each group of four message words takes two of them.
__attribute__((target("sha,sse4.1"))) void blocksX86(uint32_t* state, const uint8_t* p,
                                                      size_t count) {
  // Applied to every message load so the words match what loadBig reads in the portable code.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Puts the state into the ABEF and CDGH pairs once, before the loop; the stores at the end undo
  // it, so callers keep the portable layout.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xf0);
  for (; count > 0; --count, p += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byte_swap);
    // Sixteen groups of four rounds make the 64 rounds; at group g, m0..m3 hold message words 4g
    // through 4g+15.
    for (int group = 0; group < 16; ++group) {
      __m128i k = _mm_add_epi32(m0, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
      // Two rounds make the old ABEF the new CDGH, so the second call's result lands
      // back in abef with cdgh holding the pair before it.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // The second pair of rounds takes the group's other two words of k, moved into the low half.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0e));
      __m128i next = m0;
      // Words for group g+4 are needed only while g+4 is at most 15, so the last four groups
      // generate none.
      if (group < 12) {
        next = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
      }
      m0 = m1;
      m1 = m2;
      m2 = m3;
      m3 = next;
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

bool x86Available() {
#ifdef LM_SHA256_X86
  // The CPUID probe runs once, on the first call.
  static const bool has = hasShaInstructions();
  return has;
#else
  return false;
#endif
}

}  // namespace

bool Sha256::available(Engine engine) {
  return engine != Engine::x86 || x86Available();
}

// Starts on the portable function; automatic and x86 both switch to blocksX86 when it is
// available, so an x86 request on a processor without it stays portable.
Sha256::Sha256(Engine engine)
    : blocks_(blocksPortable),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
             0x1f83d9ab, 0x5be0cd19} {
#ifdef LM_SHA256_X86
  if (engine != Engine::portable && x86Available()) blocks_ = blocksX86;
#else
  (void)engine;
#endif
}

// Tops up a partly filled block and compresses it once full, compresses whole blocks straight from
// the input, and buffers the rest, so used_ stays below 64. With used_ = 60 and 100 bytes: 4
// complete the block, one 64-byte block is hashed in place, and the last 32 are buffered, leaving
// used_ = 32.
void Sha256::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (used_ > 0) {
    size_t take = n < 64 - used_ ? n : 64 - used_;
    std::memcpy(block_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // Without this return, falling through with nothing left would reset used_ to 0 and lose the
    // buffered bytes.
    if (used_ < 64) return;
    blocks_(state_.data(), block_.data(), 1);
    used_ = 0;
  }
  // Whole blocks are hashed where they lie.
  if (n >= 64) {
    blocks_(state_.data(), p, n / 64);
    p += n & ~size_t{63};
    n &= 63;
  }
  if (n > 0) std::memcpy(block_.data(), p, n);
  used_ = n;
}

// Appends 0x80, zero fill and the 64-bit big-endian bit length in bytes 56..63. used_ is below 64
// on entry, so the marker always fits. With 3 bytes buffered, one block suffices; with 56 or more,
// the marker leaves no room for the length, so that block is zero-filled and compressed and a
// second one carries it.
std::array<uint8_t, 32> Sha256::finish() {
  uint64_t bits = total_ * 8;
  block_[used_++] = 0x80;
  if (used_ > 56) {
    std::memset(block_.data() + used_, 0, 64 - used_);
    blocks_(state_.data(), block_.data(), 1);
    used_ = 0;
  }
  std::memset(block_.data() + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  blocks_(state_.data(), block_.data(), 1);
  used_ = 0;
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// out receives exactly 2 * size characters and no terminator, high nibble first: byte 0xa5 becomes
// 'a' then '5'.
void writeHex(const uint8_t* bytes, size_t size, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
}

// Any other length or any uppercase digit fails, so only text in writeHex's own form passes.
bool isLowerHex(std::string_view text, size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256Hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  std::string out(64, '0');
  writeHex(digest.data(), digest.size(), out.data());
  return out;
}

}  // namespace lm
