/*
 * Turns one configuration text into a Snapshot of display policy, top-level output declarations
 * and named profiles, then combines two such snapshots. parse walks the text line by line and
 * tracks the current section. Each display header first closes whatever declaration is pending
 * through the flush functions, which either keep it or count it as rejected. Assignments go to
 * applyPolicy or applySpec, which mark a pending Spec invalid instead of stopping. The effective*
 * functions and configuredSpecs then read a wm snapshot and an outputs snapshot, preferring the
 * outputs one when it is declarative.
 */
#include "display/output_config.h"

#include <cmath>

#include "base/numtext.h"
#include "display/scaling.h"

namespace wm::output::config {

namespace {

namespace wmc = wm::config::wm;
using lm::numtext::parseDouble;
using lm::numtext::parseInt;

// Word order must match the Transform enumerators, because applySpec casts the matching index
// straight to the enum: "90" at index 1 becomes rotate_90.
constexpr std::string_view kTransformWords[] = {"normal",  "90",         "180",         "270",
                                                "flipped", "flipped-90", "flipped-180", "flipped-270"};
// Same index-to-enum rule for HdrLevelChoice: "400" at index 2 becomes l400.
constexpr std::string_view kHdrLevelWords[] = {"auto", "100", "400", "1000"};

std::optional<bool> parseBool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// A finite double within [lo, hi].
std::optional<double> parseRange(std::string_view text, double lo, double hi) {
  auto v = parseDouble(text);
  // The isfinite test is what rejects NaN, since NaN fails both range comparisons and would
  // otherwise pass.
  if (!v || !std::isfinite(*v) || *v < lo || *v > hi) return std::nullopt;
  return *v;
}

template <class T>
std::optional<T> integer(std::string_view text) {
  auto v = parseInt<T>(text);
  if (!v) return std::nullopt;
  return *v;
}

bool parsePosition(std::string_view text, int32_t& x, int32_t& y) {
  // Five characters is the shortest possible form, "[1,2]".
  if (text.size() < 5 || text.front() != '[' || text.back() != ']') return false;
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto px = integer<int32_t>(wmc::trimSpaceTab(text.substr(1, comma - 1)));
  // For "[10, -3]" (size 8, comma at 3), x reads "10" from substr(1, 2), and y reads " -3" from
  // substr(4, 3), trimmed to "-3".
  auto py = integer<int32_t>(wmc::trimSpaceTab(text.substr(comma + 1, text.size() - comma - 2)));
  if (!px || !py) return false;
  x = *px;
  y = *py;
  return true;
}

// A declaration starts valid; any refused assignment in applySpec clears valid for good.
Spec startSpec(uint64_t declaration) {
  Spec spec;
  spec.valid = true;
  spec.declaration = declaration;
  return spec;
}

// An unknown key is counted and otherwise ignored. A known key with a bad value is counted as a
// rejected declaration and leaves the earlier setting in place.
void applyPolicy(Snapshot& s, std::string_view key, std::string_view value) {
  if (!knownPolicyKey(key)) ++s.unknown_fields;
  std::string_view unquoted = wmc::unquote(value);
  if (key == "apply_on_start" || key == "apply_on_reload") {
    auto v = parseBool(unquoted);
    if (!v) {
      ++s.rejected_declarations;
      return;
    }
    if (key == "apply_on_start") {
      s.apply_on_start = *v;
      s.apply_on_start_set = true;
    } else {
      s.apply_on_reload = *v;
      s.apply_on_reload_set = true;
    }
    s.declarative = true;
  } else if (key == "rollback_seconds") {
    // Signed reading first: "-0" is the integer 0 like any other spelling of it.
    auto v = integer<int64_t>(unquoted);
    // The range 0 to 65535 is exactly what uint16_t holds, so the cast below cannot wrap; "70000"
    // is rejected.
    if (!v || *v < 0 || *v > 65535) {
      ++s.rejected_declarations;
      return;
    }
    s.rollback_seconds = static_cast<uint16_t>(*v);
    s.rollback_seconds_set = true;
  } else if (key == "fallback_profile") {
    if (!s.fallback_profile.set(unquoted)) {
      ++s.rejected_declarations;
      return;
    }
    s.fallback_profile_set = true;
    s.declarative = true;
  } else if (key == "identify_by") {
    if (!s.identify_by.set(unquoted)) {
      ++s.rejected_declarations;
      return;
    }
    // identify_by and rollback_seconds do not make the snapshot declarative.
    s.identify_by_set = true;
  }
}

}  // namespace

// Both name tables list tags in enum order, so the enum value is the index.
std::string_view name(Transform transform) { return kTransformNames[static_cast<size_t>(transform)]; }
std::string_view name(HdrLevelChoice level) { return kHdrLevelNames[static_cast<size_t>(level)]; }

bool Spec::hasDisplayField() const {
  // Tests presence, not value: enabled = false still counts as a display field.
  return mirror_of || enabled || mode || scale || x || y || transform || adaptive_sync ||
         fullscreen_only_adaptive_sync || hdr || hdr_level || sdr_white_level || auto_hdr ||
         auto_hdr_boost || primary;
}

bool knownSpecKey(std::string_view key) {
  for (auto k : kSpecKeys) {
    if (k == key) return true;
  }
  return false;
}

bool knownPolicyKey(std::string_view key) {
  for (auto k : kPolicyKeys) {
    if (k == key) return true;
  }
  return false;
}

std::optional<Mode> parseMode(std::string_view text) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  size_t at = text.find('@', x + 1);
  std::string_view height_text =
      at == std::string_view::npos ? text.substr(x + 1) : text.substr(x + 1, at - x - 1);
  auto width = integer<int32_t>(text.substr(0, x));
  auto height = integer<int32_t>(height_text);
  // Zero or negative sizes are refused, for example "0x1080".
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  Mode mode;
  mode.width = *width;
  mode.height = *height;
  if (at != std::string_view::npos) {
    auto rate = parseDouble(text.substr(at + 1));
    if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
    double product = *rate * 1000.0;
    // 0.49999999999999994 is the largest double below one half (see roundScale).
    double rounded = std::trunc(product + 0.49999999999999994);
    // Written as a negated test so that any NaN fails as well. The bounds keep the int32_t cast
    // defined.
    if (!(rounded >= 1.0 && rounded <= 2147483647.0)) return std::nullopt;
    mode.refresh_mhz = static_cast<int32_t>(rounded);
  }
  return mode;
}

// Unknown keys fall through every branch and change nothing. A repeated key overwrites the earlier
// value, but a refusal is never undone.
void applySpec(Spec& spec, std::string_view key, std::string_view value) {
  std::string_view v = wmc::unquote(value);
  auto refuse = [&] { spec.valid = false; };
  auto boolean = [&](std::optional<bool>& slot, std::string_view text) {
    if (auto b = parseBool(text)) {
      slot = *b;
    } else {
      refuse();
    }
  };
  if (key == "name") {
    spec.name.set(v);  // too long: ignored, the declaration stays valid
  } else if (key == "edid") {
    spec.edid.set(v);
  } else if (key == "mirror_of") {
    Text text;
    // A mirror target is refused if it contains a newline, carriage return, '*' or '?', or if Text
    // refuses it.
    if (v.find_first_of("\n\r*?") != std::string_view::npos || !text.set(v)) return refuse();
    spec.mirror_of = text;
  } else if (key == "enabled") {
    boolean(spec.enabled, v);
  } else if (key == "mode") {
    if (auto mode = parseMode(v)) {
      spec.mode = *mode;
    } else {
      refuse();
    }
  } else if (key == "scale") {
    if (auto scale = scaling::parseScale(v)) {
      spec.scale = *scale;
    } else {
      refuse();
    }
  } else if (key == "transform") {
    for (size_t i = 0; i < std::size(kTransformWords); ++i) {
      if (kTransformWords[i] == v) {
        spec.transform = static_cast<Transform>(i);
        return;
      }
    }
    refuse();
  } else if (key == "position") {
    int32_t x = 0, y = 0;
    // Reads the raw value, because a position is written as a bracketed pair rather than a quoted
    // string.
    if (!parsePosition(value, x, y)) return refuse();
    spec.x = x;
    spec.y = y;
  } else if (key == "adaptive_sync") {
    boolean(spec.adaptive_sync, v);
  } else if (key == "fullscreen_only_adaptive_sync") {
    boolean(spec.fullscreen_only_adaptive_sync, value);
  } else if (key == "hdr") {
    boolean(spec.hdr, v);
  } else if (key == "hdr_level") {
    for (size_t i = 0; i < std::size(kHdrLevelWords); ++i) {
      if (kHdrLevelWords[i] == v) {
        spec.hdr_level = static_cast<HdrLevelChoice>(i);
        return;
      }
    }
    refuse();
  } else if (key == "sdr_white_level") {
    if (auto level = parseRange(v, 80, 1000)) {
      spec.sdr_white_level = *level;
    } else {
      refuse();
    }
  } else if (key == "auto_hdr") {
    boolean(spec.auto_hdr, v);
  } else if (key == "auto_hdr_boost") {
    if (auto boost = parseRange(v, 0, 1)) {
      spec.auto_hdr_boost = *boost;
    } else {
      refuse();
    }
  } else if (key == "primary") {
    boolean(spec.primary, v);
  }
}

void flushOutput(Snapshot& s, std::optional<Spec>& pending) {
  if (!pending) return;
  const Spec& spec = *pending;
  // A kept output needs a valid state, a name or edid, and a free slot. Once 64 outputs are kept,
  // every further one counts as rejected.
  if (spec.valid && (!spec.name.empty() || !spec.edid.empty()) && s.output_count < kMaxOutputs) {
    s.outputs[s.output_count++] = spec;
    if (spec.hasDisplayField()) s.declarative = true;
  } else {
    ++s.rejected_declarations;
  }
  pending.reset();
}

void flushProfileOutput(Snapshot& s, std::optional<Profile>& profile, std::optional<Spec>& member) {
  if (!member) return;
  const Spec& spec = *member;
  // A member with no open profile is rejected. This happens when it comes before any
  // [[display.profile]] or after another header has closed the profile.
  if (profile && spec.valid && (!spec.name.empty() || !spec.edid.empty()) &&
      profile->output_count < kMaxProfileOutputs) {
    profile->outputs[profile->output_count++] = spec;
  } else {
    ++s.rejected_declarations;
  }
  member.reset();
}

void flushProfile(Snapshot& s, std::optional<Profile>& pending) {
  if (!pending) return;
  // An unnamed profile is dropped. Its members were copied into it earlier, so they are dropped
  // with it.
  if (!pending->name.empty() && s.profile_count < kMaxProfiles) {
    s.profiles[s.profile_count++] = *pending;
  } else {
    ++s.rejected_declarations;
  }
  pending.reset();
}

void reset(Snapshot& s) {
  // Field by field: a default Snapshot as a temporary would put half a megabyte on the
  // stack. Slots past the counts are never read.
  s.unknown_fields = 0;
  s.rejected_declarations = 0;
  s.output_count = 0;
  s.profile_count = 0;
  s.apply_on_start = true;
  s.apply_on_start_set = false;
  s.apply_on_reload = true;
  s.apply_on_reload_set = false;
  s.rollback_seconds = 0;
  s.rollback_seconds_set = false;
  s.fallback_profile = Text();
  s.fallback_profile_set = false;
  s.identify_by = Snapshot::defaultIdentifyBy();
  s.identify_by_set = false;
  s.declarative = false;
}

void parse(std::string_view text, Snapshot& s) {
  reset(s);
  // The pending profile is large: it lives on the heap.
  Section section = Section::none;
  // Counts every header line, recognised or not, so a Spec's declaration is its ordinal among all
  // headers.
  uint64_t headers = 0;
  std::optional<Spec> output;
  std::optional<Spec> member;
  auto profile_box = std::make_unique<std::optional<Profile>>();
  std::optional<Profile>& profile = *profile_box;

  size_t pos = 0;
  // Using <= also handles a last line with no newline. A text ending in '\n' yields one extra
  // empty line, which is skipped, and then pos becomes size + 1.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    // Outside the display sections only headers matter, and a header line starts with
    // "[" once trimmed: most lines of a large file need no further look.
    if (section == Section::none) {
      // This fast path skips any line that cannot be a header while no display section is open.
      const size_t first = raw.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || raw[first] != '[') continue;
    }
    std::string_view line = wmc::cleanLine(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      ++headers;
      // Order matters here: the pending member goes into its profile before that profile is copied
      // into the snapshot.
      flushOutput(s, output);
      flushProfileOutput(s, profile, member);
      // A member header leaves the profile open, so consecutive members gather in one profile. Any
      // other header, including a new profile, closes it.
      if (line != "[[display.profile.output]]") flushProfile(s, profile);
      if (line == "[display]") {
        section = Section::display;
      } else if (line == "[[output]]") {
        output = startSpec(headers);
        section = Section::output;
      } else if (line == "[[display.profile]]") {
        profile.emplace();
        profile->declaration = headers;
        section = Section::profile;
      } else if (line == "[[display.profile.output]]") {
        member = startSpec(headers);
        section = Section::profile_output;
      } else {
        section = Section::none;
      }
      continue;
    }
    auto eq = wmc::indexUnquoted(line, '=');
    if (!eq) continue;
    std::string_view key = wmc::trimSpaceTab(line.substr(0, *eq));
    std::string_view value = wmc::trimSpaceTab(line.substr(*eq + 1));
    switch (section) {
      // Whenever section is output, profile_output or profile, the matching optional was filled by
      // its header, so the dereferences below are valid.
      case Section::none:
        break;
      case Section::display:
        applyPolicy(s, key, value);
        break;
      case Section::output:
      case Section::profile_output:
        if (!knownSpecKey(key)) ++s.unknown_fields;
        applySpec(section == Section::output ? *output : *member, key, value);
        break;
      case Section::profile:
        if (key == "name") {
          // A profile table accepts only name; every other key is counted as unknown.
          profile->name.set(wmc::unquote(value));
        } else {
          ++s.unknown_fields;
        }
        break;
    }
  }
  // The last declarations are closed in the same order as at a header.
  flushOutput(s, output);
  flushProfileOutput(s, profile, member);
  flushProfile(s, profile);
}

// Heap form of parse, since a Snapshot is too large for the stack.
std::unique_ptr<Snapshot> parse(std::string_view text) {
  auto s = std::make_unique<Snapshot>();
  parse(text, *s);
  return s;
}

std::string_view effectiveFallbackProfile(const Snapshot& wm, const Snapshot& outputs) {
  // The outputs file's value wins only when it is both declarative and set. Otherwise the wm
  // file's value is used, whether or not it was set.
  if (outputs.declarative && outputs.fallback_profile_set) return outputs.fallback_profile.slice();
  return wm.fallback_profile.slice();
}

const Profile* effectiveProfile(const Snapshot& wm, const Snapshot& outputs, std::string_view name) {
  if (outputs.declarative) {
    for (size_t i = 0; i < outputs.profile_count; ++i) {
      // Within one file the first profile with a matching name wins, so later duplicates are
      // unreachable.
      if (outputs.profiles[i].name.slice() == name) return &outputs.profiles[i];
    }
  }
  for (size_t i = 0; i < wm.profile_count; ++i) {
    if (wm.profiles[i].name.slice() == name) return &wm.profiles[i];
  }
  return nullptr;
}

// The fold holds pointers into both snapshots, which must outlive it. Each source keeps at most 64
// outputs, so the 128 slots cannot overflow.
Fold configuredSpecs(const Snapshot& wm, const Snapshot& outputs) {
  Fold fold;
  for (size_t i = 0; i < wm.output_count; ++i) {
    if (wm.outputs[i].hasDisplayField()) fold.specs[fold.count++] = &wm.outputs[i];
  }
  fold.from_wm = fold.count;
  for (size_t i = 0; i < outputs.output_count; ++i) {
    if (outputs.outputs[i].hasDisplayField()) fold.specs[fold.count++] = &outputs.outputs[i];
  }
  if (fold.count == 0) {
    // If neither file gives an output with a display field, every kept outputs-file entry is
    // listed, including identity-only ones. from_wm stays 0 in that case.
    for (size_t i = 0; i < outputs.output_count; ++i) fold.specs[fold.count++] = &outputs.outputs[i];
  }
  return fold;
}

}  // namespace wm::output::config
