#pragma once
// Fingerprints of a configuration file set. Both stream over the paths and texts
// in FileId order without copying them; only the returned text is allocated.
//
// The generation (16 lowercase hex digits) names the loaded state: requests carry
// the one they were prepared against, and the compositor reports the one it
// loaded. The candidate digest (64 lowercase hex digits, SHA-256) names one exact
// candidate set, file names included.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "store/config_files.h"

namespace ConfigDocument {

// "LUMAREN" as a big-endian integer.
inline constexpr uint64_t kGenerationSeed = 0x004C554D4152454Eull;

// Wyhash over path, 0x00, text, 0xFF for each file.
uint64_t generationValue(const ConfigFiles& files);
// The value as exactly 16 lowercase hex digits, zero-padded.
std::string formatGeneration(uint64_t value);
std::string generation(const ConfigFiles& files);

// Feeds one part as its length (8 bytes, big-endian) and then its bytes.
void hashPart(lm::Sha256& hash, std::string_view part);

// SHA-256 over the parts "lumaren-candidate-v1", then name, path and text of each file.
std::array<uint8_t, 32> candidateDigestBytes(const ConfigFiles& files);
std::string candidateDigest(const ConfigFiles& files);

}  // namespace ConfigDocument
