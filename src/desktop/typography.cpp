// The desktop font: reading it from the appearance file, the name rules, and what
// fontconfig says is installed.
#include "desktop/typography.h"


#include <algorithm>
#include <cstring>

#include "base/env.h"
#include "base/numtext.h"
#include "runtime/commands.h"
#include "store/schema.h"
#include "store/values.h"

namespace operations {
namespace {

// Decodes the field's raw TOML text with decodeTomlText, so the spec holds plain strings rather
// than quoted TOML.
std::string textField(const ConfigDocument::Document& document, std::string_view id) {
  return decodeTomlText(fieldRawOrDefault(document, id));
}

// Trims spaces, then parses a signed 64-bit integer; text that does not parse, such as "bold",
// gives the fallback, while " 500 " gives 500.
int64_t integerField(const ConfigDocument::Document& document, std::string_view id,
                     int64_t fallback) {
  std::string raw = fieldRawOrDefault(document, id);
  auto value = lm::numtext::parseInt64(lm::numtext::trimSpace(raw));
  return value ? *value : fallback;
}

}  // namespace

// Weight and size fall back to 400 and 12 when their fields are not integer text. The weight is
// later compared with the CSS-scale weight that appendFaceLines stores, so it is read on that
// scale.
toolkit_sync::FontSpec desktopTypographyFromDocument(const ConfigDocument::Document& document) {
  toolkit_sync::FontSpec spec;
  spec.family = textField(document, "desktop.font.family");
  spec.style = textField(document, "desktop.font.style");
  spec.weight = integerField(document, "desktop.font.weight", 400);
  spec.slant = textField(document, "desktop.font.slant");
  spec.width = textField(document, "desktop.font.width");
  spec.size_pt = integerField(document, "desktop.font.size_pt", 12);
  return spec;
}

// Only the appearance file's document supplies the font.
toolkit_sync::FontSpec desktopTypography(const ConfigDocument::ConfigFiles& files) {
  return desktopTypographyFromDocument(files[schema::FileId::appearance].document);
}

// Exact, case-sensitive comparison of every field, unlike faceIsSpec, which ignores case.
bool typographySpecsEqual(const toolkit_sync::FontSpec& a, const toolkit_sync::FontSpec& b) {
  return a.family == b.family && a.style == b.style && a.weight == b.weight &&
         a.slant == b.slant && a.width == b.width && a.size_pt == b.size_pt;
}

}  // namespace operations

namespace toolkit_sync {
namespace {

// Byte limits handed to commands::run: the family and face lists cap standard output, kMatchCap
// caps both streams of fc-match, and kErrorCap caps standard error of fc-list.
constexpr uint64_t kFamilyListCap = 4 * 1024 * 1024;
constexpr uint64_t kFaceListCap = 8 * 1024 * 1024;
constexpr uint64_t kMatchCap = 16 * 1024;
constexpr uint64_t kErrorCap = 64 * 1024;

// The first family name of each face, one per line; appendFamilyLines removes the duplicates this
// gives.
constexpr std::string_view kFamilyFormat = "%{family[0]}\n";
// After the five fields, where fontconfig found the face (its index in the file, and
// the file): that tells the face fc-match chooses from every other. A path is not
// escaped in the output, so its tabs and line feeds become '#'; fc-list and fc-match
// are given the same words for it, so the two answers compare alike.
constexpr std::string_view kFaceFormat =
    "%{family[0]}\t%{style[0]}\t%{weight}\t%{slant}\t%{width}\t%{index}\t%{file|translate(\t\n,##)}\n";
// Uses the same translate as kFaceFormat, so a file path from fc-match compares equal to the one
// fc-list printed.
constexpr std::string_view kMatchFormat = "%{index}\t%{file|translate(\t\n,##)}\n";

// Accepted by checkFamilyInstalled without running fc-match, and always offered by
// installedFamilies.
constexpr std::string_view kGenericFamilies[] = {"sans-serif", "serif", "monospace"};

// ASCII-only: bytes outside A–Z, including UTF-8 sequences, are left unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The characters a family or style may not hold: the desktop files write names
// unquoted, comma-separated (Qt) or inside double quotation marks, one per line.
bool forbiddenName(std::string_view name) {
  // The explicit length 8 keeps the leading NUL in the set; built from the literal alone, the view
  // would end at that NUL and nothing would be forbidden.
  return name.find_first_of(std::string_view("\0\t\n\r\",\\#", 8)) != std::string_view::npos;
}

// A listed face needs a non-empty style, unlike validateStyle, where an empty style means a
// family-only request.
bool acceptableStyle(std::string_view style) {
  return !style.empty() && style.size() <= kMaxFontNameBytes && !forbiddenName(style);
}

// Tabs are not trimmed because they separate the fields this is applied to.
std::string_view trimSpaceAndReturn(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\r')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\r')) --e;
  return text.substr(b, e - b);
}

// Calls f once per line without the line feed; a final line feed gives no extra empty line, but an
// empty line between two line feeds is passed on. "a\n\nb" gives "a", "", "b".
template <class F>
void forEachLine(std::string_view output, F&& f) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    f(output.substr(0, nl));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
}

std::optional<int64_t> integerText(std::string_view text) {
  auto value = lm::numtext::parseInt64(lm::numtext::trimSpace(text));
  if (!value) return std::nullopt;
  return *value;
}

// Runs a fontconfig tool found on PATH by its joined path. Nothing when the tool
// could not be run to a normal exit with status 0. The installed lists only inform,
// so they run on the desktop tools' budget; the installation check decides whether a
// request is refused, so a slow fontconfig (a cold cache) gets its full time there
// rather than a FontLookupFailed for a font that is installed.
enum class Budget : bool { own, shared };
// The path becomes argv[0] and the arguments are moved in after it. Only standard output is
// returned, and only for a run that ended with status 0.
std::optional<std::string> runFontconfig(const std::string& path, std::vector<std::string> args,
                                         uint64_t stdout_cap, uint64_t stderr_cap, Budget budget) {
  commands::Options options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(path);
  for (std::string& a : args) options.argv.push_back(std::move(a));
  options.stdout_limit = stdout_cap;
  options.stderr_limit = stderr_cap;
  options.tool_budget = budget == Budget::shared;
  auto result = commands::run(options);
  if (!result || !result->term.succeeded()) return std::nullopt;
  return std::move(result->stdout);
}

// When fc-match is not on PATH the family is accepted unchecked. fc-match answers with its best
// substitute, so a mismatch between the first family it prints and the request means the family is
// absent; asking for "Foo" and getting "DejaVu Sans" gives FontFamilyNotInstalled.
lm::Status checkFamilyInstalled(std::string_view family) {
  for (std::string_view generic : kGenericFamilies) {
    if (equalIgnoreCase(family, generic)) return {};
  }
  auto fc_match = commandPath("fc-match");
  if (!fc_match) return {};
  auto out = runFontconfig(*fc_match,
                           {"-f", std::string(kFamilyFormat), fontconfigFamilyPattern(family)},
                           kMatchCap, kMatchCap, Budget::own);
  if (!out) return lm::Error::FontLookupFailed;
  // trimFamily drops the line feed that kFamilyFormat appends.
  if (!equalIgnoreCase(trimFamily(*out), family)) return lm::Error::FontFamilyNotInstalled;
  return {};
}

// Lists every face and accepts the request if any parsed face matches it; no fc-list on PATH means
// no check.
lm::Status checkFaceInstalled(std::string_view family, const FontSpec& spec) {
  auto fc_list = commandPath("fc-list");
  if (!fc_list) return {};
  auto out = runFontconfig(*fc_list, {"-f", std::string(kFaceFormat)}, kFaceListCap, kErrorCap, Budget::own);
  if (!out) return lm::Error::FontLookupFailed;
  FaceList list;
  appendFaceLines(list, *out);
  for (const FontFace& face : list.faces) {
    if (faceIsSpec(face, family, spec)) return {};
  }
  return lm::Error::FontFaceNotInstalled;
}

}  // namespace

// Strips space, tab, CR and LF from both ends; an all-blank name gives an empty view.
std::string_view trimFamily(std::string_view family) {
  constexpr std::string_view blanks = " \t\r\n";
  size_t b = family.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = family.find_last_not_of(blanks);
  return family.substr(b, e - b + 1);
}

// Checks run in order (empty, too long, forbidden characters), and the length is measured after
// trimming.
lm::Status validateFamily(std::string_view family) {
  std::string_view name = trimFamily(family);
  if (name.empty()) return lm::Error::EmptyFontFamily;
  if (name.size() > kMaxFontNameBytes) return lm::Error::FontFamilyTooLong;
  if (forbiddenName(name)) return lm::Error::InvalidFontFamily;
  return {};
}

// Empty is allowed, and the style is not trimmed, so surrounding spaces count toward the length
// limit.
lm::Status validateStyle(std::string_view style) {
  if (style.size() > kMaxFontNameBytes) return lm::Error::FontStyleTooLong;
  if (forbiddenName(style)) return lm::Error::InvalidFontStyle;
  return {};
}

// Compares bytes after ASCII lowering, as unsigned, so UTF-8 bytes sort after ASCII. When one
// string is a prefix of the other the shorter sorts first: "Sans" before "sans serif".
bool lessThanIgnoreCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(lower(a[i]));
    auto y = static_cast<unsigned char>(lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool equalIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A brute-force scan of every position; an empty needle matches any haystack, even an empty one.
bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Buckets fontconfig weight numbers into CSS weights: anything below 21, negatives included, gives
// 100, 80 gives 400, 205 gives 800 and 210 gives 900.
int64_t cssWeight(int64_t w) {
  if (w < 21) return 100;
  if (w <= 45) return 200;
  if (w <= 52) return 300;
  if (w <= 90) return 400;
  if (w <= 140) return 500;
  if (w <= 190) return 600;
  if (w <= 202) return 700;
  if (w <= 207) return 800;
  return 900;
}

// For example 0 gives normal, 100 gives italic and 110 gives oblique.
std::string_view cssSlant(int64_t s) {
  if (s < 50) return "normal";
  if (s <= 104) return "italic";
  return "oblique";
}

// For example 87 gives semi-condensed, 100 gives normal and 200 gives ultra-expanded.
std::string_view cssWidth(int64_t w) {
  if (w <= 56) return "ultra-condensed";
  if (w <= 69) return "extra-condensed";
  if (w <= 81) return "condensed";
  if (w <= 93) return "semi-condensed";
  if (w <= 106) return "normal";
  if (w <= 119) return "semi-expanded";
  if (w <= 137) return "expanded";
  if (w <= 175) return "extra-expanded";
  return "ultra-expanded";
}

// Puts a backslash before '-', ':' and '\' so fc-match reads the whole name as one family: "Noto
// Sans-Mono" becomes "Noto Sans\-Mono". The reserve is only a hint, and more escapes simply grow
// the string.
std::string fontconfigFamilyPattern(std::string_view family) {
  std::string out;
  out.reserve(family.size() + 4);
  for (char c : family) {
    if (c == '-' || c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Names that validateFamily would reject are dropped silently. Duplicates are found by their
// lowered form, so the first spelling added is the one kept.
void appendFamily(FamilyList& list, std::string_view name) {
  std::string_view trimmed = trimFamily(name);
  if (trimmed.empty() || trimmed.size() > kMaxFontNameBytes || forbiddenName(trimmed)) return;
  if (!list.seen.insert(lowered(trimmed)).second) return;
  list.names.emplace_back(trimmed);
}

void appendFamilyLines(FamilyList& list, std::string_view output) {
  forEachLine(output, [&](std::string_view line) { appendFamily(list, line); });
}

// Splits each line on tabs into at most seven trimmed fields. Any line whose shape, names or
// numbers do not parse is skipped rather than failing the whole list.
void appendFaceLines(FaceList& list, std::string_view output) {
  forEachLine(output, [&](std::string_view line) {
    std::array<std::string_view, 7> fields;
    size_t count = 0;
    for (;;) {
      size_t tab = line.find('\t');
      // A line with an eighth field is dropped here, before anything is stored.
      if (count == fields.size()) return;
      fields[count++] = trimSpaceAndReturn(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    // Five fields, or five and where the face is.
    if (count != 5 && count != 7) return;
    std::string_view family = fields[0], style = fields[1];
    if (!validateFamily(family).has_value() || !acceptableStyle(style)) return;
    auto weight = integerText(fields[2]);
    auto slant = integerText(fields[3]);
    auto width = integerText(fields[4]);
    if (!weight || !slant || !width) return;
    std::optional<FaceFile> file;
    if (count == 7) {
      auto index = integerText(fields[5]);
      if (!index) return;
      // The index must still parse when the file is empty, but no FaceFile is recorded for it.
      if (!fields[6].empty()) file = FaceFile{*index, std::string(fields[6])};
    }

    FontFace face;
    face.family = std::string(trimFamily(family));
    face.style = std::string(style);
    face.weight = cssWeight(*weight);
    face.fontconfig_weight = *weight;
    face.slant = cssSlant(*slant);
    face.width = cssWidth(*width);

    // The key joins the lowered family and style with the CSS weight, slant and width, separated
    // by NUL, which forbiddenName keeps out of names. Two fontconfig weights in the same CSS
    // bucket therefore become one face.
    std::string key = lowered(face.family);
    key.push_back('\0');
    key += lowered(face.style);
    key.push_back('\0');
    key += lm::numtext::formatInt(face.weight);
    key.push_back('\0');
    key += face.slant;
    key.push_back('\0');
    key += face.width;
    // A face listed again is the same choice for the user, so a description that loads
    // any of its files loads the face.
    auto [seen, added] = list.seen.try_emplace(std::move(key), list.faces.size());
    // The first listing keeps its fields, fontconfig_weight included; later duplicates only add
    // their file.
    if (!added) {
      if (file) list.faces[seen->second].files.push_back(std::move(*file));
      return;
    }
    if (file) face.files.push_back(std::move(*file));
    list.faces.push_back(std::move(face));
  });
}

// The family is passed in already trimmed instead of being read from spec.family. Weight must be
// equal, while the text fields ignore case.
bool faceIsSpec(const FontFace& face, std::string_view family, const FontSpec& spec) {
  return equalIgnoreCase(face.family, family) && equalIgnoreCase(face.style, spec.style) &&
         face.weight == spec.weight && equalIgnoreCase(face.slant, spec.slant) &&
         equalIgnoreCase(face.width, spec.width);
}

// Orders by family, then style, ignoring case; the stable sorts that use it keep fontconfig's
// order for equal entries.
bool faceLessThan(const FontFace& a, const FontFace& b) {
  if (equalIgnoreCase(a.family, b.family)) return lessThanIgnoreCase(a.style, b.style);
  return lessThanIgnoreCase(a.family, b.family);
}

// Generic and configured families come first, so they survive a missing or failing fc-list and
// keep their spelling over fc-list's. A configured family that fails validation is left out.
std::vector<std::string> installedFamilies(std::string_view configured_family) {
  FamilyList list;
  for (std::string_view generic : kGenericFamilies) appendFamily(list, generic);
  appendFamily(list, configured_family);
  if (auto fc_list = commandPath("fc-list")) {
    if (auto out = runFontconfig(*fc_list, {"-f", std::string(kFamilyFormat)}, kFamilyListCap,
                                 kErrorCap, Budget::shared)) {
      appendFamilyLines(list, *out);
    }
  }
  std::stable_sort(list.names.begin(), list.names.end(),
                   [](const std::string& a, const std::string& b) { return lessThanIgnoreCase(a, b); });
  return std::move(list.names);
}

// Empty when fc-list is missing or fails.
std::vector<FontFace> installedFaces() {
  FaceList list;
  if (auto fc_list = commandPath("fc-list")) {
    if (auto out = runFontconfig(*fc_list, {"-f", std::string(kFaceFormat)}, kFaceListCap,
                                 kErrorCap, Budget::shared)) {
      appendFaceLines(list, *out);
    }
  }
  std::stable_sort(list.faces.begin(), list.faces.end(), faceLessThan);
  return std::move(list.faces);
}

// Three outcomes: tool missing, run failed or answer malformed, and answered. The answer must be
// one line with exactly one tab, after removing a single trailing line feed; "0\t/x/y.ttf\n" gives
// index 0 and file "/x/y.ttf".
FaceMatch matchFace(std::string_view pattern) {
  auto fc_match = commandPath("fc-match");
  if (!fc_match) return {FaceMatch::End::missing, {}};
  auto out = runFontconfig(*fc_match, {"-f", std::string(kMatchFormat), std::string(pattern)}, kMatchCap,
                           kMatchCap, Budget::shared);
  const FaceMatch failed{FaceMatch::End::failed, {}};
  if (!out) return failed;
  std::string_view answer = *out;
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  const size_t tab = answer.find('\t');
  if (tab == std::string_view::npos || answer.find_first_of("\t\n", tab + 1) != std::string_view::npos) return failed;
  auto index = integerText(trimSpaceAndReturn(answer.substr(0, tab)));
  const std::string_view file = trimSpaceAndReturn(answer.substr(tab + 1));
  if (!index || file.empty()) return failed;
  return {FaceMatch::End::answered, FaceFile{*index, std::string(file)}};
}

// The name checks run first, so a malformed name never reaches fontconfig. An empty style asks
// only for the family; otherwise the exact face must be listed.
lm::Status validateInstalledFont(const FontSpec& spec) {
  LM_TRY(validateFamily(spec.family));
  LM_TRY(validateStyle(spec.style));
  std::string_view family = trimFamily(spec.family);
  if (spec.style.empty()) return checkFamilyInstalled(family);
  return checkFaceInstalled(family, spec);
}

std::optional<std::string> getenv(const char* name) { return lm::envNonEmpty(name); }

bool pathExists(const std::string& path) { return operations::pathExists(path); }

// Splits PATH on ':', an empty entry meaning the current directory, and returns the first joined
// path that exists; only existence is tested. PATH "/usr/bin::/bin" tries "/usr/bin/fc-list",
// "./fc-list", then "/bin/fc-list".
std::optional<std::string> commandPath(std::string_view name) {
  auto path = getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::string joined(entry.empty() ? std::string_view(".") : entry);
    joined.push_back('/');
    joined.append(name);
    if (pathExists(joined)) return joined;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool commandExists(std::string_view name) { return commandPath(name).has_value(); }

}  // namespace toolkit_sync
