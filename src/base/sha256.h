#pragma once
// SHA-256 (FIPS 180-4). The state is a fixed block buffer, so hashing never
// allocates: fingerprints of whole configuration sets stream over the texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Pads and returns the digest; the object must not be updated afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

std::array<uint8_t, 32> sha256(std::string_view bytes);

// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Writes 2 * bytes.size() lowercase hexadecimal digits to `out`.
void writeHex(const uint8_t* bytes, size_t size, char* out);

}  // namespace lm
