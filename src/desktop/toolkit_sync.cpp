// Writing the desktop font into the shell, GTK, GSettings and the Qt configuration
// tools. Each target is written on its own: a failure in one leaves the others
// alone, and nothing is rolled back.
#include "desktop/toolkit_sync.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/numtext.h"
#include "desktop/key_file.h"
#include "runtime/commands.h"
#include "store/config_document.h"
#include "store/config_files.h"

namespace toolkit_sync {
namespace {

constexpr uint64_t kToolOutputCap = 64 * 1024;

std::string withSize(std::string text, int64_t size_pt) {
  text += lm::numtext::formatInt(size_pt);
  return text;
}

std::string joinNumbers(std::string head, std::initializer_list<int64_t> numbers) {
  for (int64_t n : numbers) {
    head.push_back(',');
    head += lm::numtext::formatInt(n);
  }
  return head;
}

// Desktop files are read like configuration files: whole, with the same limit, a
// missing one being empty, and a FIFO or socket refused rather than waited on.
std::optional<std::string> readDesktopFile(const std::string& path) {
  auto document = ConfigDocument::Document::read(path);
  if (!document) return std::nullopt;
  return document->source();
}

// One line of an ini file: [begin, end) without the line feed and without a
// carriage return before it.
struct IniLine {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;  // first byte of the following line
};

std::vector<IniLine> iniLines(std::string_view text) {
  std::vector<IniLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    IniLine line;
    line.begin = pos;
    line.next = nl == std::string_view::npos ? text.size() : nl + 1;
    line.end = nl == std::string_view::npos ? text.size() : nl;
    if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

// Sets the key in an ini text. GTK's and Qt's readers know no inline comments and no
// quoting of their own here, so the whole rest of the key's line is the value.
// Calls f(line, first byte of the value) for every assignment of key under a group
// named section, in file order; returns where a new key would join the last such group.
template <class F>
std::optional<size_t> forEachIniAssignment(std::string_view text, std::string_view section,
                                           std::string_view key, F&& f) {
  bool in_section = false;
  std::optional<size_t> last_group_end;
  for (const IniLine& line : iniLines(text)) {
    std::string_view content = text.substr(line.begin, line.end - line.begin);
    std::string_view t = ConfigDocument::trimBlanks(content);
    if (t.empty()) continue;
    if (t.front() == '[') {
      in_section = t.size() >= 2 && t.back() == ']' && t.substr(1, t.size() - 2) == section;
      if (in_section) last_group_end = line.next;
      continue;
    }
    if (!in_section) continue;
    last_group_end = line.next;
    if (t.front() == '#' || t.front() == ';') continue;
    size_t eq = content.find('=');
    if (eq == std::string_view::npos || ConfigDocument::trimBlanks(content.substr(0, eq)) != key) continue;
    size_t start = eq + 1;
    while (start < content.size() && (content[start] == ' ' || content[start] == '\t')) ++start;
    f(line, line.begin + start);
  }
  return last_group_end;
}

std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::optional<size_t> value_begin, value_end;
  // where a new key joins the last such group
  const std::optional<size_t> last_group_end =
      forEachIniAssignment(text, section, key, [&](const IniLine& line, size_t begin) {
        value_begin = begin;
        value_end = line.end;
      });

  return key_file::spliceEntry(text, value_begin ? std::optional(std::pair(*value_begin, *value_end)) : std::nullopt,
                               last_group_end, section, key, value);
}

}  // namespace

namespace {

// The weights Pango has a word for (400 is its default, written as nothing).
constexpr int64_t kPangoWeights[] = {100, 200, 300, 350, 380, 400, 500, 600, 700, 800, 900, 1000};

// What a word of a Pango font description sets.
enum class PangoField : uint8_t { none, weight, slant, width };

struct PangoFaceWord {
  std::string_view word;
  PangoField field;
  int64_t value;  // Pango's weight, or its style or stretch number
};

// Every word Pango reads as a weight, a slant or a width, in its own spelling: it
// compares without letter case, and a "-" here may be left out in the text. "Normal"
// matches any field and sets none.
constexpr PangoFaceWord kPangoFaceWords[] = {
    {"Thin", PangoField::weight, 100},          {"Ultra-Light", PangoField::weight, 200},
    {"Extra-Light", PangoField::weight, 200},   {"Light", PangoField::weight, 300},
    {"Semi-Light", PangoField::weight, 350},    {"Demi-Light", PangoField::weight, 350},
    {"Book", PangoField::weight, 380},          {"Regular", PangoField::weight, 400},
    {"Medium", PangoField::weight, 500},        {"Semi-Bold", PangoField::weight, 600},
    {"Demi-Bold", PangoField::weight, 600},     {"Bold", PangoField::weight, 700},
    {"Ultra-Bold", PangoField::weight, 800},    {"Extra-Bold", PangoField::weight, 800},
    {"Heavy", PangoField::weight, 900},         {"Black", PangoField::weight, 900},
    {"Ultra-Heavy", PangoField::weight, 1000},  {"Extra-Heavy", PangoField::weight, 1000},
    {"Ultra-Black", PangoField::weight, 1000},  {"Extra-Black", PangoField::weight, 1000},
    {"Normal", PangoField::none, 0},            {"Roman", PangoField::slant, 0},
    {"Oblique", PangoField::slant, 1},          {"Italic", PangoField::slant, 2},
    {"Ultra-Condensed", PangoField::width, 0},  {"Extra-Condensed", PangoField::width, 1},
    {"Condensed", PangoField::width, 2},        {"Semi-Condensed", PangoField::width, 3},
    {"Semi-Expanded", PangoField::width, 5},    {"Expanded", PangoField::width, 6},
    {"Extra-Expanded", PangoField::width, 7},   {"Ultra-Expanded", PangoField::width, 8},
};

// The rest of Pango's words: they name a variant or a gravity, never a face here,
// but Pango still takes them off the end of a family.
constexpr std::string_view kPangoVariantWords[] = {
    "Small-Caps", "All-Small-Caps", "Petite-Caps", "All-Petite-Caps", "Unicase", "Title-Caps",
};
constexpr std::string_view kPangoGravityWords[] = {
    "Not-Rotated", "South", "Upside-Down", "North", "Rotated-Left", "East", "Rotated-Right", "West",
};

bool pangoWordMatches(std::string_view table, std::string_view word) {
  size_t i = 0, j = 0;
  while (i < table.size() && j < word.size()) {
    if (equalIgnoreCase(table.substr(i, 1), word.substr(j, 1))) {
      ++i;
      ++j;
    } else if (table[i] == '-') {
      ++i;
    } else {
      return false;
    }
  }
  return i == table.size() && j == word.size();
}

const PangoFaceWord* pangoFaceWord(std::string_view word) {
  for (const PangoFaceWord& known : kPangoFaceWords) {
    if (pangoWordMatches(known.word, word)) return &known;
  }
  return nullptr;
}

bool lastWordIsPangos(std::string_view text) {
  const size_t blank = text.find_last_of(" \t\n\f\r");
  return pangoWord(blank == std::string_view::npos ? text : text.substr(blank + 1));
}

int64_t nearestPangoWeight(int64_t css_weight) {
  int64_t best = kPangoWeights[0];
  for (const int64_t w : kPangoWeights) {
    if (std::abs(w - css_weight) < std::abs(best - css_weight)) best = w;
  }
  return best;
}

// Pango's style and stretch numbers for the CSS names.
int64_t pangoSlantNumber(std::string_view slant) {
  if (slant == "italic") return 2;
  if (slant == "oblique") return 1;
  return 0;
}

constexpr std::string_view kCssWidths[] = {"ultra-condensed", "extra-condensed", "condensed",
                                           "semi-condensed",  "normal",          "semi-expanded",
                                           "expanded",        "extra-expanded",  "ultra-expanded"};

// What Pango asks fontconfig for, by Pango's style and stretch numbers.
constexpr int64_t kFontconfigSlants[] = {0, 110, 100};
constexpr int64_t kFontconfigWidths[] = {50, 63, 75, 87, 100, 113, 125, 150, 200};

int64_t pangoWidthNumber(std::string_view width) {
  for (size_t i = 0; i < std::size(kCssWidths); ++i) {
    if (width == kCssWidths[i]) return static_cast<int64_t>(i);
  }
  return 4;
}

// The word Pango's own printing uses for a field's value; empty for its default.
std::string_view pangoFieldWord(PangoField field, int64_t value) {
  if ((field == PangoField::weight && value == 400) || (field == PangoField::slant && value == 0) ||
      (field == PangoField::width && value == 4)) {
    return {};
  }
  for (const PangoFaceWord& w : kPangoFaceWords) {
    if (w.field == field && w.value == value) return w.word;
  }
  return {};
}

// The installed face the configured font names, if fontconfig listed it.
const FontFace* installedFace(const FontSpec& spec, const std::vector<FontFace>& installed) {
  for (const FontFace& face : installed) {
    if (faceIsSpec(face, trimFamily(spec.family), spec)) return &face;
  }
  return nullptr;
}

// The weight Pango is to ask for: the face's own, as fontconfig converts it for
// Pango; without the face, the Pango weight nearest the CSS weight.
int64_t pangoWeight(const FontSpec& spec, const std::vector<FontFace>& installed) {
  if (const FontFace* face = installedFace(spec, installed)) {
    if (auto weight = openTypeWeight(face->fontconfig_weight)) return *weight;
  }
  return nearestPangoWeight(spec.weight);
}

// The style's words as Pango reads them off the end of a description: nothing when
// one is not a weight, slant or width word (Pango would take it, and every word
// before it, for the family). The leftmost word of a field decides it.
struct PangoFields {
  int64_t weight = 400;
  int64_t slant = 0;
  int64_t width = 4;
};
std::optional<PangoFields> pangoFieldsOf(std::string_view style) {
  PangoFields fields;
  bool weight = false, slant = false, width = false;
  std::string_view rest = style;
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(" \t\n\f\r");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = rest.find_first_of(" \t\n\f\r");
    const PangoFaceWord* word = pangoFaceWord(rest.substr(0, end));
    if (word == nullptr) return std::nullopt;
    auto set = [&](bool& done, int64_t& field) {
      if (!done) field = word->value;
      done = true;
    };
    if (word->field == PangoField::weight) set(weight, fields.weight);
    if (word->field == PangoField::slant) set(slant, fields.slant);
    if (word->field == PangoField::width) set(width, fields.width);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// fontconfig's weights and the OpenType weights it converts them to and from,
// straight lines in between.
struct WeightPoint {
  int64_t open_type;
  int64_t fontconfig;
};
constexpr WeightPoint kWeightPoints[] = {
    {0, 0},     {100, 0},   {200, 40},  {300, 50},  {350, 55},  {380, 75},   {400, 80},
    {500, 100}, {600, 180}, {700, 200}, {800, 205}, {900, 210}, {1000, 215},
};

// A weight w within the table, read off one of its columns (`from`) into the other
// (`to`): at a point, that point's; between two, on the straight line joining them.
double alongWeights(int64_t w, int64_t WeightPoint::*from, int64_t WeightPoint::*to) {
  size_t i = 1;
  while (w > kWeightPoints[i].*from) ++i;
  const WeightPoint& a = kWeightPoints[i - 1];
  const WeightPoint& b = kWeightPoints[i];
  if (w == b.*from) return static_cast<double>(b.*to);
  return static_cast<double>(a.*to) + static_cast<double>(w - a.*from) * static_cast<double>(b.*to - a.*to) /
                                          static_cast<double>(b.*from - a.*from);
}

}  // namespace

std::optional<int64_t> openTypeWeight(int64_t fontconfig_weight) {
  if (fontconfig_weight < 0 || fontconfig_weight > kWeightPoints[std::size(kWeightPoints) - 1].fontconfig) {
    return std::nullopt;
  }
  return static_cast<int64_t>(alongWeights(fontconfig_weight, &WeightPoint::fontconfig, &WeightPoint::open_type) + 0.5);
}

double fontconfigWeight(int64_t open_type_weight) {
  if (open_type_weight < 0) return -1;
  const int64_t w = std::min(open_type_weight, kWeightPoints[std::size(kWeightPoints) - 1].open_type);
  return alongWeights(w, &WeightPoint::open_type, &WeightPoint::fontconfig);
}

std::string gtkFontValue(const FontSpec& spec, const std::vector<FontFace>& installed) {
  // Pango takes every word it does not know as part of the family, and a family's
  // last word that it does know (Roboto Condensed) as a style: the comma ends the
  // family list whatever the words are, and the face is named only by Pango's own
  // words for what fontconfig says it is. A weight Pango has no word for goes as
  // "weight=N", which Pango reads as that number.
  std::string out(trimFamily(spec.family));
  out += ", ";
  if (spec.isSpecific()) {
    const int64_t weight = pangoWeight(spec, installed);
    std::string weight_word(pangoFieldWord(PangoField::weight, weight));
    if (weight_word.empty() && weight != 400) weight_word = "weight=" + lm::numtext::formatInt(weight);
    for (std::string_view word : {std::string_view(weight_word),
                                  pangoFieldWord(PangoField::slant, pangoSlantNumber(spec.slant)),
                                  pangoFieldWord(PangoField::width, pangoWidthNumber(spec.width))}) {
      if (word.empty()) continue;
      out += word;
      out.push_back(' ');
    }
  }
  return withSize(std::move(out), spec.size_pt);
}

namespace {

bool anyWordMatches(std::span<const std::string_view> table, std::string_view word) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view known) { return pangoWordMatches(known, word); });
}

// A whole number Pango takes after "field=": decimal digits after an optional sign,
// from 0 to the largest int.
bool pangoNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value == 0 || (!negative && value <= INT32_MAX);
}

// "weight=", "style=", "stretch=", "variant=" or "gravity=" (in lower case) and a word
// of that field or a number: Pango reads it as that field.
bool pangoFieldAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view field = word.substr(0, eq), value = word.substr(eq + 1);
  if (pangoNumber(value)) return field == "weight" || field == "style" || field == "stretch" || field == "variant" || field == "gravity";
  if (field == "variant") return anyWordMatches(kPangoVariantWords, value);
  if (field == "gravity") return anyWordMatches(kPangoGravityWords, value);
  const PangoFaceWord* known = pangoFaceWord(value);
  const PangoField wanted = field == "weight" ? PangoField::weight
                            : field == "style" ? PangoField::slant
                            : field == "stretch" ? PangoField::width
                                                 : PangoField::none;
  return known != nullptr && wanted != PangoField::none && known->field == wanted;
}

}  // namespace

bool pangoWord(std::string_view word) {
  return pangoFaceWord(word) != nullptr || anyWordMatches(kPangoVariantWords, word) ||
         anyWordMatches(kPangoGravityWords, word) || pangoFieldAssignment(word);
}

std::string gtkFontValueWithoutComma(const FontSpec& spec, const std::vector<FontFace>& installed) {
  const std::string_view family = trimFamily(spec.family);
  if (family.empty() || lastWordIsPangos(family)) return {};
  std::string out(family);
  out.push_back(' ');
  if (spec.isSpecific()) {
    // Pango must read the style's words as the weight, slant and width that the
    // description with the comma names.
    const auto fields = pangoFieldsOf(spec.style);
    if (!fields || fields->weight != pangoWeight(spec, installed) || fields->slant != pangoSlantNumber(spec.slant) ||
        fields->width != pangoWidthNumber(spec.width)) {
      return {};
    }
    out += spec.style;
    out.push_back(' ');
  }
  return withSize(std::move(out), spec.size_pt);
}

bool pangoNamesFace(const FontSpec& spec) {
  return !spec.isSpecific() || (pangoFieldsOf(spec.style) && nearestPangoWeight(spec.weight) == spec.weight);
}

constexpr int64_t kGtkDpi = 96;

std::string pangoPattern(const FontSpec& spec, const std::vector<FontFace>& installed) {
  // Pango asks for the weight, slant and width its description names, by fontconfig's
  // numbers, never for a style; for the size in points, with the pixel size and dpi it
  // renders at (GTK's 96 dpi where nothing sets another), which a configuration's rules
  // may test; and for any face, variable or not, where fc-match would otherwise take
  // only faces that are not.
  const bool specific = spec.isSpecific();
  const int64_t slant = specific ? pangoSlantNumber(spec.slant) : 0;
  const int64_t width = specific ? pangoWidthNumber(spec.width) : 4;
  std::string out = fontconfigFamilyPattern(trimFamily(spec.family));
  out += ":weight=";
  out += lm::numtext::formatDouble(fontconfigWeight(specific ? pangoWeight(spec, installed) : 400));
  out += ":slant=";
  out += lm::numtext::formatInt(kFontconfigSlants[slant]);
  out += ":width=";
  out += lm::numtext::formatInt(kFontconfigWidths[width]);
  out += ":size=";
  out += lm::numtext::formatInt(spec.size_pt);
  out += ":pixelsize=";
  out += lm::numtext::formatDouble(static_cast<double>(spec.size_pt) * kGtkDpi / 72.0);
  out += ":dpi=";
  out += lm::numtext::formatInt(kGtkDpi);
  out += ":variable=dontcare";
  return out;
}

bool pangoLoadsFace(const FontSpec& spec, const std::vector<FontFace>& installed) {
  if (!spec.isSpecific()) return true;
  // fontconfig matches the family against every name of every face, comparing names
  // its own way, and breaks ties among faces as near as the chosen one by the order it
  // found them in: only fontconfig itself can say which face it gives Pango.
  const FontFace* face = installedFace(spec, installed);
  if (face == nullptr || face->files.empty()) {
    // fontconfig lists no such face, so Pango cannot load it; without fontconfig to
    // ask, the description's own words are all there is to go by.
    return !commandExists("fc-match") && pangoNamesFace(spec);
  }
  const FaceMatch match = matchFace(pangoPattern(spec, installed));
  if (match.end == FaceMatch::End::missing) return pangoNamesFace(spec);
  return match.end == FaceMatch::End::answered &&
         std::find(face->files.begin(), face->files.end(), match.face) != face->files.end();
}

std::string qfont5Value(const FontSpec& spec) {
  std::string out(trimFamily(spec.family));
  const bool specific = spec.isSpecific();
  return joinNumbers(std::move(out), {spec.size_pt, -1, 5, specific ? qt5Weight(spec.weight) : 50,
                                      specific ? qtStyle(spec.slant) : 0, 0, 0, 0, 0});
}

std::string qfont6Value(const FontSpec& spec) {
  std::string out(trimFamily(spec.family));
  const bool specific = spec.isSpecific();
  return joinNumbers(std::move(out),
                     {spec.size_pt, -1, 5, specific ? spec.weight : 400,
                      specific ? qtStyle(spec.slant) : 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      specific ? qtStretch(spec.width) : 0, 1});
}

std::string scaleValue(const FontSpec& spec) {
  return lm::numtext::formatDouble(static_cast<double>(spec.size_pt) / 12.0);
}

int64_t qt5Weight(int64_t w) {
  if (w < 101) return 0;
  if (w <= 200) return 12;
  if (w <= 300) return 25;
  if (w <= 400) return 50;
  if (w <= 500) return 57;
  if (w <= 600) return 63;
  if (w <= 700) return 75;
  if (w <= 800) return 81;
  return 87;
}

int64_t qtStyle(std::string_view slant) {
  if (slant == "italic") return 1;
  if (slant == "oblique") return 2;
  return 0;
}

int64_t qtStretch(std::string_view width) {
  if (width == "ultra-condensed") return 50;
  if (width == "extra-condensed") return 63;
  if (width == "condensed") return 75;
  if (width == "semi-condensed") return 87;
  if (width == "semi-expanded") return 113;
  if (width == "expanded") return 125;
  if (width == "extra-expanded") return 150;
  if (width == "ultra-expanded") return 200;
  return 100;
}

std::string tomlString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string gvariantStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('\'');
  return out;
}

lm::Result<std::string> configPath(std::string_view relative) {
  if (auto xdg = getenv("XDG_CONFIG_HOME")) return *xdg + "/" + std::string(relative);
  if (auto home = getenv("HOME")) return *home + "/.config/" + std::string(relative);
  return lm::Error::HomeUnavailable;
}

lm::Result<std::string> noctaliaSettingsPath() {
  if (auto dir = getenv("NOCTALIA_STATE_HOME")) return *dir + "/noctalia/settings.toml";
  if (auto dir = getenv("XDG_STATE_HOME")) return *dir + "/noctalia/settings.toml";
  if (auto home = getenv("HOME")) return *home + "/.local/state/noctalia/settings.toml";
  return lm::Error::HomeUnavailable;
}

static_assert(kMaxDesktopFileBytes == ConfigDocument::kMaxFileBytes);

bool writeDesktopFile(const std::string& path, std::string text, size_t most) {
  if (text.size() > most) return false;
  return ConfigDocument::Document(std::move(text)).write(path).has_value();
}

bool updateDocument(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
  return updateDocumentValues(path, section, {{key, value}});
}

bool updateDocumentValues(const std::string& path, std::string_view section,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // A line feed would end the line and start another key.
  for (const auto& [key, value] : values) {
    if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  }
  auto text = readDesktopFile(path);
  if (!text) return false;
  std::string updated = std::move(*text);
  for (const auto& [key, value] : values) updated = setIniValue(updated, section, key, value);
  return writeDesktopFile(path, std::move(updated));
}

std::optional<std::string_view> iniValue(std::string_view text, std::string_view section,
                                         std::string_view key) {
  std::optional<std::string_view> found;
  forEachIniAssignment(text, section, key, [&](const IniLine& line, size_t value_begin) {
    found = ConfigDocument::trimBlanks(text.substr(value_begin, line.end - value_begin));
  });
  return found;
}

bool updateGtkSettings(const std::string& path, std::string_view section,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  auto text = readDesktopFile(path);
  if (!text) return false;
  auto updated = key_file::setStrings(*text, section, values);
  if (!updated) return false;
  return writeDesktopFile(path, std::move(*updated));
}

namespace {

ToolOutput runTool(const std::vector<std::string>& argv, uint64_t stdout_cap, uint64_t stderr_cap,
                   Locale locale) {
  commands::Options options;
  options.argv = argv;
  options.stdout_limit = stdout_cap;
  options.stderr_limit = stderr_cap;
  options.tool_budget = true;
  if (locale == Locale::utf8) options.environment = {"LC_ALL=C.UTF-8"};
  auto result = commands::run(options);
  ToolOutput answer;
  if (!result) {
    // Past the operation's deadline no tool starts: it cannot answer in time either.
    const lm::Error e = result.error();
    if (e == lm::Error::CommandTimedOut || e == lm::Error::OperationTimedOut) answer.end = ToolEnd::silent;
    return answer;
  }
  if (!result->term.succeeded()) return answer;
  answer.end = ToolEnd::succeeded;
  answer.out = std::move(result->stdout);
  return answer;
}

}  // namespace

ToolEnd runQuiet(const std::vector<std::string>& argv, Locale locale) {
  return runTool(argv, kToolOutputCap, kToolOutputCap, locale).end;
}

ToolOutput runOutput(const std::vector<std::string>& argv, uint64_t stdout_cap, uint64_t stderr_cap,
                     Locale locale) {
  return runTool(argv, stdout_cap, stderr_cap, locale);
}

size_t Report::failedCount() const {
  size_t n = 0;
  for (const TargetStatus& t : targets) n += t.state == "failed" ? 1 : 0;
  return n;
}

namespace {

// One rule for a target's state, after a write and on a look alike: out of reach is
// "unavailable", in step "synced", and a reachable target out of step is `off_step`
// ("failed" after a write, "drifted" on a look). One that can hold only part of the
// face is "partial", and not synced.
TargetStatus targetStatus(std::string_view id, bool available, bool active, bool synced, bool partial,
                          std::string_view off_step) {
  TargetStatus s;
  s.id = id;
  s.available = available;
  s.active = active;
  s.synced = synced;
  s.state = !available ? "unavailable" : synced ? "synced" : off_step;
  if (available && synced && partial) {
    s.synced = false;
    s.state = "partial";
  }
  return s;
}

}  // namespace

TargetStatus appliedStatus(std::string_view id, bool available, bool active, bool written) {
  return targetStatus(id, available, active, written, false, "failed");
}

TargetStatus appliedStatusWithCapability(std::string_view id, bool available, bool active,
                                         bool written, bool holds_whole_face) {
  return targetStatus(id, available, active, written, !holds_whole_face, "failed");
}

TargetStatus status(std::string_view id, bool available, bool active, bool synced) {
  return targetStatus(id, available, active, synced, false, "drifted");
}

TargetStatus statusWithCapability(std::string_view id, bool available, bool active, bool synced,
                                  bool partial) {
  return targetStatus(id, available, active, synced, partial, "drifted");
}

FontTargets fontTargets(const FontSpec& spec) {
  // Only a chosen face needs fontconfig's word on its weight and on where it lies.
  const std::vector<FontFace> installed = spec.isSpecific() ? installedFaces() : std::vector<FontFace>{};
  return FontTargets{
      buildOrEmpty([&] { return gtkFontValue(spec, installed); }),
      buildOrEmpty([&] { return gtkFontValueWithoutComma(spec, installed); }),
      pangoLoadsFace(spec, installed),
      buildOrEmpty([&] { return tomlString(qfont5Value(spec)); }),
      buildOrEmpty([&] { return tomlString(qfont6Value(spec)); }),
      buildOrEmpty([&] { return scaleValue(spec); }),
      buildOrEmpty([&] { return tomlString(trimFamily(spec.family)); }),
      getenv("QT_QPA_PLATFORMTHEME").value_or(""),
      noctaliaSettingsPath(),
      configPath("gtk-3.0/settings.ini"),
      configPath("gtk-4.0/settings.ini"),
      configPath("qt5ct/qt5ct.conf"),
      configPath("qt6ct/qt6ct.conf"),
  };
}

QtTool qtTool(std::string_view name, const lm::Result<std::string>& path, std::string_view qt_theme) {
  QtTool tool;
  tool.active = containsIgnoreCase(qt_theme, name);
  tool.available = (path && pathExists(*path)) || commandExists(name) || tool.active;
  return tool;
}

Report applyForShell(const FontSpec& spec, Shell shell) {
  const FontTargets t = fontTargets(spec);

  Report report;
  const bool has_shell = shell == Shell::noctalia;
  bool shell_written = false;
  if (has_shell) {
    shell_written = t.shell_path && updateDocument3(*t.shell_path, t.family, t.scale);
    // The shell picks the new settings up on its own later; the reload only hurries it.
    if (shell_written && commandExists("noctalia")) runQuiet({"noctalia", "msg", "config-reload"});
  }
  report.targets[0] = has_shell ? appliedStatusWithCapability("noctalia", true, true, shell_written,
                                                              !spec.isSpecific())
                                : appliedStatus("noctalia", false, false, false);

  auto writeIni = [](const lm::Result<std::string>& path, std::string_view section,
                     std::string_view key, std::string_view value) {
    return path && updateDocument(*path, section, key, value);
  };
  auto writeGtk = [&](const lm::Result<std::string>& path) {
    return path && updateGtkSettings(*path, "Settings", {{"gtk-font-name", t.gtk}});
  };
  // GTK and GSettings get a Pango description, which may name less than the face.
  const bool whole = t.gtk_whole;
  report.targets[1] = appliedStatusWithCapability("gtk3", true, true, writeGtk(t.gtk3_path), whole);
  report.targets[2] = appliedStatusWithCapability("gtk4", true, true, writeGtk(t.gtk4_path), whole);

  if (commandExists("gsettings")) {
    const ToolEnd end = runQuiet(
        {"gsettings", "set", "org.gnome.desktop.interface", "font-name", gvariantStringLiteral(t.gtk)},
        Locale::utf8);
    const bool answered = end != ToolEnd::silent;
    report.targets[3] =
        appliedStatusWithCapability("gsettings", answered, answered, end == ToolEnd::succeeded, whole);
  } else {
    report.targets[3] = appliedStatus("gsettings", false, false, true);
  }

  const QtTool qt5ct = qtTool("qt5ct", t.qt5_path, t.qt_theme);
  const QtTool qt6ct = qtTool("qt6ct", t.qt6_path, t.qt_theme);
  const bool qt5 = !qt5ct.available || writeIni(t.qt5_path, "Fonts", "general", t.qt5);
  const bool qt6 = !qt6ct.available || writeIni(t.qt6_path, "Fonts", "general", t.qt6);
  // Qt 5's font string has no stretch: a face of another width is only approximated.
  report.targets[4] = appliedStatusWithCapability("qt5ct", qt5ct.available, qt5ct.active, qt5,
                                                  !spec.isSpecific() || spec.width == "normal");
  report.targets[5] = appliedStatus("qt6ct", qt6ct.available, qt6ct.active, qt6);
  return report;
}

}  // namespace toolkit_sync
