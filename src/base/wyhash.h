#pragma once
// 64-bit Wyhash, final version 4, with its standard secret. The streaming form
// gives exactly the one-shot value of the concatenated input; its state is a fixed
// buffer, so it never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lm {

inline constexpr std::array<uint64_t, 4> kWyhashSecret = {
    0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
    0x589965cc75374cc3ull};

uint64_t wyhash(std::string_view bytes, uint64_t seed);

class Wyhash {
 public:
  explicit Wyhash(uint64_t seed);
  void update(std::string_view bytes);
  // The object is left unchanged, so more bytes may follow.
  uint64_t finish() const;

 private:
  void mixBlock(const uint8_t* block);
  void consumeBlock();

  uint64_t seed_;
  uint64_t see1_;
  uint64_t see2_;
  uint64_t total_ = 0;
  // buf_[0, 16) holds the last 16 bytes of the previous 48-byte block, because the
  // final mix reads the last 16 input bytes even when fewer are still buffered;
  // buf_[16, 64) is the block being filled.
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
};

}  // namespace lm
