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
  // How blocks are compressed: `automatic` takes the x86 SHA instructions where the
  // processor has them and the portable code elsewhere. The others exist so that
  // tests can hold both to the same answers.
  enum class Engine : uint8_t { automatic, portable, x86 };
  // False for x86 on a processor (or build) without the SHA instructions.
  static bool available(Engine engine);

  // An engine that is not available falls back to `automatic`.
  explicit Sha256(Engine engine = Engine::automatic);
  void update(std::string_view bytes);
  // Pads and returns the digest; the object must not be updated afterwards.
  std::array<uint8_t, 32> finish();

 private:
  using Blocks = void (*)(uint32_t* state, const uint8_t* data, size_t count);

  Blocks blocks_;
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
// Whether text is exactly `length` lowercase hexadecimal digits, as writeHex writes them.
bool isLowerHex(std::string_view text, size_t length);

}  // namespace lm
