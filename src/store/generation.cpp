/*
 * Computes two fingerprints of a configuration set by streaming each file's path and source text
 * into a hash, in item order. The generation feeds Wyhash, started from the fixed seed, with a
 * 0x00 byte after each path and a 0xFF byte after each text. The candidate digest feeds SHA-256
 * length-prefixed parts, each file's constant name included.
 */
#include "store/generation.h"

#include "base/wyhash.h"

namespace ConfigDocument {

uint64_t generationValue(const ConfigFiles& files) {
  static constexpr char kPathEnd = '\x00';
  static constexpr char kTextEnd = '\xff';
  lm::Wyhash hash(kGenerationSeed);
  for (const ConfigFiles::File& f : files.items) {
    hash.update(f.path);
    hash.update(std::string_view(&kPathEnd, 1));
    hash.update(f.document.source());
    hash.update(std::string_view(&kTextEnd, 1));
  }
  return hash.finish();
}

std::string formatGeneration(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills right to left, four bits per step: 0xabc puts c, b and a at places 15, 14 and 13, and
  // leaves thirteen leading '0's.
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 0xf];
  return out;
}

std::string generation(const ConfigFiles& files) { return formatGeneration(generationValue(files)); }

void hashPart(lm::Sha256& hash, std::string_view part) {
  uint64_t size = part.size();
  char prefix[8];
  // Shifting by 56 first puts the top byte first: a size of 300 gives six zero bytes, then 0x01,
  // then 0x2c.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(size >> (56 - 8 * i));
  hash.update(std::string_view(prefix, sizeof prefix));
  hash.update(part);
}

std::array<uint8_t, 32> candidateDigestBytes(const ConfigFiles& files) {
  lm::Sha256 hash;
  hashPart(hash, "lumaren-candidate-v1");
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    const ConfigFiles::File& f = files.items[i];
    // The constant name, not the member: a File replaced wholesale keeps its place.
    hashPart(hash, fileName(static_cast<schema::FileId>(i)));
    hashPart(hash, f.path);
    hashPart(hash, f.document.source());
  }
  return hash.finish();
}

std::string candidateDigest(const ConfigFiles& files) {
  auto digest = candidateDigestBytes(files);
  std::string out(64, '0');
  lm::writeHex(digest.data(), digest.size(), out.data());
  return out;
}

}  // namespace ConfigDocument
