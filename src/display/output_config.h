#pragma once
// The display declarations of one configuration text: a small policy ("[display]"),
// top-level output declarations ("[[output]]") and named profiles
// ("[[display.profile]]", each with its "[[display.profile.output]]" members).
//
// The parser never fails: whatever it cannot accept it drops and counts, so every
// caller gets a complete answer for any text. It reads only the four display headers;
// every other table, and every line outside a table, is ignored. It allocates nothing
// and does no input or output. A Snapshot is one fixed record of about half a megabyte:
// keep it on the heap (parse() below hands one out).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "display/wm_config.h"

namespace wm::output::config {

using Text = wm::config::wm::Text;

inline constexpr size_t kMaxOutputs = 64;
inline constexpr size_t kMaxProfiles = 16;
inline constexpr size_t kMaxProfileOutputs = 32;
// Outputs of both sources together in the configured fold.
inline constexpr size_t kMaxFold = 2 * kMaxOutputs;

struct Mode {
  int32_t width = 0;   // > 0
  int32_t height = 0;  // > 0
  std::optional<int32_t> refresh_mhz;  // 1 to 2147483647 when present
};

enum class Transform : uint8_t {
  normal,
  rotate_90,
  rotate_180,
  rotate_270,
  flipped,
  flipped_90,
  flipped_180,
  flipped_270,
};
// The tag names ("rotate_90"), as reports write them.
std::string_view name(Transform transform);

enum class HdrLevelChoice : uint8_t { auto_, l100, l400, l1000 };
std::string_view name(HdrLevelChoice level);  // "auto", "l100", ...

inline constexpr std::array<std::string_view, 8> kTransformNames = {
    "normal", "rotate_90", "rotate_180", "rotate_270", "flipped", "flipped_90", "flipped_180", "flipped_270"};
inline constexpr std::array<std::string_view, 4> kHdrLevelNames = {"auto", "l100", "l400", "l1000"};

// One output declaration: a top-level "[[output]]" or a profile member.
struct Spec {
  uint64_t declaration = 0;  // 1-based ordinal of its header among all header lines
  Text name;
  Text edid;
  std::optional<Text> mirror_of;
  bool valid = false;  // false once any assignment in it was refused
  std::optional<bool> enabled;
  std::optional<Mode> mode;
  std::optional<float> scale;  // 0.5 to 3, whole 120ths
  std::optional<int32_t> x, y;  // always set together
  std::optional<Transform> transform;
  std::optional<bool> adaptive_sync;
  std::optional<bool> fullscreen_only_adaptive_sync;
  std::optional<bool> hdr;
  std::optional<HdrLevelChoice> hdr_level;
  std::optional<double> sdr_white_level;  // 80 to 1000
  std::optional<bool> auto_hdr;
  std::optional<double> auto_hdr_boost;  // 0 to 1
  std::optional<bool> primary;

  // Any field beyond the declaration's number, its identity (name, edid) and validity.
  bool hasDisplayField() const;
};

struct Profile {
  uint64_t declaration = 0;
  Text name;  // a profile without a name is not kept
  std::array<Spec, kMaxProfileOutputs> outputs;
  uint8_t output_count = 0;
};

struct Snapshot {
  uint64_t unknown_fields = 0;
  uint64_t rejected_declarations = 0;
  std::array<Spec, kMaxOutputs> outputs;
  uint8_t output_count = 0;
  std::array<Profile, kMaxProfiles> profiles;
  uint8_t profile_count = 0;

  bool apply_on_start = true;
  bool apply_on_start_set = false;
  bool apply_on_reload = true;
  bool apply_on_reload_set = false;
  uint16_t rollback_seconds = 0;
  bool rollback_seconds_set = false;
  Text fallback_profile;
  bool fallback_profile_set = false;
  Text identify_by = defaultIdentifyBy();
  bool identify_by_set = false;

  // Sets apply_on_start, apply_on_reload or fallback_profile, or keeps an output
  // declaration with a display field.
  bool declarative = false;

  static Text defaultIdentifyBy() {
    Text t;
    t.set("edid");
    return t;
  }
};

enum class Section : uint8_t { none, display, output, profile, profile_output };

// Every count 0, every flag false, the policy defaults.
void reset(Snapshot& snapshot);
// Parses into `out` (reset first). Never fails.
void parse(std::string_view text, Snapshot& out);
// The same, on the heap.
std::unique_ptr<Snapshot> parse(std::string_view text);

// One of the 16 output keys, in their published order.
inline constexpr std::array<std::string_view, 16> kSpecKeys = {
    "name",  "edid",      "mirror_of",     "enabled",         "mode",     "scale",
    "transform", "position", "adaptive_sync", "fullscreen_only_adaptive_sync", "hdr", "hdr_level",
    "sdr_white_level", "auto_hdr", "auto_hdr_boost", "primary"};
inline constexpr std::array<std::string_view, 5> kPolicyKeys = {
    "apply_on_start", "apply_on_reload", "fallback_profile", "identify_by", "rollback_seconds"};
bool knownSpecKey(std::string_view key);
bool knownPolicyKey(std::string_view key);

// Applies one assignment to a pending declaration; `value` is the value as written,
// trimmed of spaces and tabs, quotes kept. A refused value marks the declaration invalid.
void applySpec(Spec& spec, std::string_view key, std::string_view value);

// Close a pending declaration (keep it or count it as rejected) and clear it.
void flushOutput(Snapshot& snapshot, std::optional<Spec>& pending);
void flushProfileOutput(Snapshot& snapshot, std::optional<Profile>& profile, std::optional<Spec>& member);
void flushProfile(Snapshot& snapshot, std::optional<Profile>& pending);

// A mode text: width "x" height, optionally "@" and a refresh rate in hertz.
std::optional<Mode> parseMode(std::string_view text);

// ---- Combining the legacy (wm) and preferred (outputs) sources ----

// The outputs file's fallback_profile when it is declarative and sets one, else the wm
// file's (empty when unset).
std::string_view effectiveFallbackProfile(const Snapshot& wm, const Snapshot& outputs);
// The profile a fallback_profile name refers to: among the outputs file's profiles when
// that file is declarative, then among the wm file's; nullptr when none carries it.
const Profile* effectiveProfile(const Snapshot& wm, const Snapshot& outputs, std::string_view name);

// The configured fold: the wm file's kept outputs with a display field, then the
// outputs file's; when both give none, every kept output of the outputs file.
struct Fold {
  std::array<const Spec*, kMaxFold> specs{};
  size_t count = 0;
  size_t from_wm = 0;  // the first from_wm entries come from the wm file
};
Fold configuredSpecs(const Snapshot& wm, const Snapshot& outputs);

}  // namespace wm::output::config
