#pragma once
// The desktop font: its record, the name rules every change request must pass, the
// installation check and the installed lists from fontconfig, and the writing of the
// font into the desktop shell, GTK, GSettings and the Qt configuration tools.
//
// Nothing here fails a command once the configuration is saved: applyForShell turns
// every problem into the state of one target. Only the checks (validate*) return
// errors, and they run before anything is written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"

namespace toolkit_sync {

// The desktop shell named by "--shell"; its name also enters an operation's request
// digest. Only the Noctalia shell has a font target of its own.
enum class Shell : uint8_t { noctalia = 0, dms = 1, none = 2 };

inline std::string_view shellName(Shell s) {
  switch (s) {
    case Shell::noctalia: return "noctalia";
    case Shell::dms: return "dms";
    case Shell::none: return "none";
  }
  return "noctalia";
}

inline std::optional<Shell> shellFromName(std::string_view name) {
  if (name == "noctalia") return Shell::noctalia;
  if (name == "dms") return Shell::dms;
  if (name == "none") return Shell::none;
  return std::nullopt;
}

// ---- The font record ----

// The desktop font as the appearance file holds it (table "desktop.font"). The texts
// are taken as written (unquoted, not checked): the catalog checks the ranges and
// the options, validateFamily/validateStyle the names.
struct FontSpec {
  std::string family = "sans-serif";
  std::string style;  // empty: no specific face
  int64_t weight = 400;           // CSS weight
  std::string slant = "normal";   // "normal", "italic" or "oblique"
  std::string width = "normal";   // CSS stretch name
  int64_t size_pt = 12;

  bool isSpecific() const { return !style.empty(); }
};

// Where fontconfig found a face: its index within the file, and the file as fc-list
// and fc-match print it.
struct FaceFile {
  int64_t index = 0;
  std::string file;
  bool operator==(const FaceFile&) const = default;
};

// One installed face. slant and width are always one of the constant names of
// cssSlant and cssWidth.
struct FontFace {
  std::string family;  // fontconfig's first name for it: the one listed and chosen
  std::string style;
  int64_t weight = 400;  // CSS 100..900
  int64_t fontconfig_weight = 80;  // as fc-list gives it: what Pango is to be asked for
  std::string_view slant = "normal";
  std::string_view width = "normal";
  // Every listing of the face: fontconfig may list one family, style and values more
  // than once, which are one face to choose but several for fontconfig to pick from.
  std::vector<FaceFile> files;
};

// ---- Names ----

// The longest family or style accepted, in bytes.
inline constexpr size_t kMaxFontNameBytes = 128;

// The family without leading and trailing spaces, tabs, carriage returns and line
// feeds: the name that is checked, looked up and written to the desktop.
std::string_view trimFamily(std::string_view family);

// EmptyFontFamily, FontFamilyTooLong (more than 128 bytes once trimmed),
// InvalidFontFamily (NUL, tab, line feed, carriage return, '"', ',', '\' or '#').
// The desktop files are ini files whose values are written unquoted, so a '#'
// would read back as the start of a comment.
lm::Status validateFamily(std::string_view family);
// The style as it is (empty passes): FontStyleTooLong, InvalidFontStyle for the
// same characters as the family.
lm::Status validateStyle(std::string_view style);

// ---- fontconfig ----

// Byte comparison with ASCII letters lowered; a prefix sorts first.
bool lessThanIgnoreCase(std::string_view a, std::string_view b);
bool equalIgnoreCase(std::string_view a, std::string_view b);
// ASCII case-insensitive substring test.
bool containsIgnoreCase(std::string_view haystack, std::string_view needle);

// fontconfig's weight, slant and width numbers as CSS values (every number maps).
int64_t cssWeight(int64_t fontconfig_weight);
// fontconfig's weight as the OpenType weight fontconfig converts it to (and Pango
// asks for), rounded; nothing outside fontconfig's 0..215.
std::optional<int64_t> openTypeWeight(int64_t fontconfig_weight);
// An OpenType weight (Pango's) as the fontconfig weight it is matched at.
double fontconfigWeight(int64_t open_type_weight);
std::string_view cssSlant(int64_t fontconfig_slant);
std::string_view cssWidth(int64_t fontconfig_width);

// The family as one fontconfig pattern element: "-" and ":" (which would start a
// size or a property) and a leading "-" (which fc-match would take for an option)
// become literal through a backslash.
std::string fontconfigFamilyPattern(std::string_view family);

// A family list without case-insensitive duplicates; appending is linear overall.
struct FamilyList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // the names with ASCII letters lowered
};
// Appends the trimmed name unless it is empty, too long, holds a character a family
// may not hold, or is already listed ignoring ASCII case.
void appendFamily(FamilyList& list, std::string_view name);
// appendFamily for every line of the output.
void appendFamilyLines(FamilyList& list, std::string_view output);

struct FaceList {
  std::vector<FontFace> faces;
  std::unordered_map<std::string, size_t> seen;  // a face's key: its place in faces
};
// Reads fc-list's face lines (family, style, weight, slant, width, then the index and
// the file, all separated by tabs); a line that is not that, with a valid family, a
// non-empty valid style and four integers, is skipped. A line of the first five alone
// gives a face without a file. A face already listed (family and style equal ignoring
// ASCII case, same CSS values) only adds its file to the one listed.
void appendFaceLines(FaceList& list, std::string_view output);
bool faceLessThan(const FontFace& a, const FontFace& b);
// The face is the configured font's: the family given, style, slant and width equal ignoring
// ASCII case, the same CSS weight.
bool faceIsSpec(const FontFace& face, std::string_view family, const FontSpec& spec);

// The generic families, the configured family and every installed family, sorted
// with lessThanIgnoreCase. A missing or failing fc-list only leaves the installed
// ones out.
std::vector<std::string> installedFamilies(std::string_view configured_family);
// Every installed face, sorted with faceLessThan; empty when fc-list is missing or
// fails.
std::vector<FontFace> installedFaces();

// What fc-match answered for a pattern: the face fontconfig chose, or that fc-match is
// not installed, or did not answer with a face (a failed run, a time-out, an answer
// that is not one).
struct FaceMatch {
  enum class End : uint8_t { answered, missing, failed };
  End end = End::failed;
  FaceFile face;
};
// Runs fc-match once with the pattern (fontconfig's own syntax) on the desktop tools'
// budget.
FaceMatch matchFace(std::string_view pattern);

// The name checks, then: without a style, fc-match must answer with the family
// itself (the generic families pass without asking); with a style, fc-list must list
// a face with that family, style, weight, slant and width. A missing fc-match or
// fc-list lets the check pass. Errors: those of the name checks, FontLookupFailed
// (the tool did not start, timed out, overflowed or exited non-zero),
// FontFamilyNotInstalled, FontFaceNotInstalled.
lm::Status validateInstalledFont(const FontSpec& spec);

// ---- Environment and PATH ----

// The variable's value; nothing when it is unset or empty.
std::optional<std::string> getenv(const char* name);
// True for a non-empty path that exists (links followed, relative to the working
// directory).
bool pathExists(const std::string& path);
// The first PATH entry (an empty entry is ".") joined with the program's name that
// exists; no execute test. Nothing when PATH is unset or empty.
std::optional<std::string> commandPath(std::string_view name);
bool commandExists(std::string_view name);

// ---- Values written to the desktop ----

// The GTK font string, a Pango font description: the family ended by a comma, then,
// for a specific face, Pango's words for its weight, slant and width, then the size.
// The weight is the installed face's own (openTypeWeight of its fontconfig weight),
// as "weight=N" where Pango has no word for it; without the face among `installed`,
// the Pango word nearest the CSS weight.
std::string gtkFontValue(const FontSpec& spec, const std::vector<FontFace>& installed = {});
// Without fontconfig to ask, whether the description names the whole face: no style,
// or a style made only of words Pango reads as a weight, slant or width (Display,
// Text, Caption, W3 are not) and a CSS weight Pango has a word for.
bool pangoNamesFace(const FontSpec& spec);
// The pattern Pango hands fontconfig for gtkFontValue's description, in fc-match's
// syntax: the family, fontconfig's weight, slant and width for Pango's, the size in
// points with the pixel size and dpi it renders at, and variable faces allowed.
std::string pangoPattern(const FontSpec& spec, const std::vector<FontFace>& installed = {});
// Whether Pango loads the chosen face for the description: without a style, always;
// with one, when fc-match, given pangoPattern, answers with a file of the face that
// `installed` lists for the chosen family and style. Runs fc-match at most once. A face fontconfig does
// not list is never loaded; without fc-match, pangoNamesFace decides.
bool pangoLoadsFace(const FontSpec& spec, const std::vector<FontFace>& installed);
// Any word Pango's font descriptions know (weights, slants, widths, variants,
// gravities, and "weight=N" and the like), compared as Pango compares them.
bool pangoWord(std::string_view word);
// "family size" or "family style size", as earlier versions wrote it, when Pango
// reads that as the same description as gtkFontValue (the family's last word is none
// of Pango's, the style's words all are and give the same weight, slant and width);
// else empty. A desktop that holds it is in step without a rewrite.
std::string gtkFontValueWithoutComma(const FontSpec& spec, const std::vector<FontFace>& installed = {});
// Qt 5: family,size,-1,5,weight,style,0,0,0,0 with the Qt 5 weight scale.
std::string qfont5Value(const FontSpec& spec);
// Qt 6 reads 16 fields (17 with a style name); with fewer it takes the weight for a
// Qt 5 weight. family,size,-1,5,weight,style,0,0,0,0,0,0,0,0,stretch,1.
std::string qfont6Value(const FontSpec& spec);
// size_pt / 12 as the shortest decimal that reads back (12 pt: "1").
std::string scaleValue(const FontSpec& spec);
int64_t qt5Weight(int64_t css_weight);
int64_t qtStyle(std::string_view slant);
int64_t qtStretch(std::string_view width);
// The text in double quotation marks with '"', '\' and control bytes escaped as JSON
// writes them; every other byte passes unchanged.
std::string tomlString(std::string_view text);

// The text as a GVariant string literal: between apostrophes, with the apostrophe and
// the backslash escaped by a backslash, and control bytes as \t, \n, \r or \uXXXX.
// "gsettings set" reads its value as GVariant text whenever it can (a name such as
// 'quoted' would lose its apostrophes, and one opening a quote it never closes could
// not be set at all), so every string goes to it in this form and it stores exactly
// the text.
std::string gvariantStringLiteral(std::string_view text);

// $XDG_CONFIG_HOME/relative, else $HOME/.config/relative; else HomeUnavailable.
lm::Result<std::string> configPath(std::string_view relative);
// $NOCTALIA_STATE_HOME, else $XDG_STATE_HOME, then "/noctalia/settings.toml"; else
// $HOME/.local/state/noctalia/settings.toml; else HomeUnavailable.
lm::Result<std::string> noctaliaSettingsPath();

// Sets key in [section] of a Qt configuration tool's ini file (qt5ct/qt6ct.conf; GTK's
// settings.ini has stricter rules, see updateGtkSettings). Groups of one name read as
// one, so the key's last line under any of them has its value replaced up to the end
// of the line; else the line "key=value" ends the last such group; else the group is
// appended. Comments, other keys and line ends stay byte for byte. A missing file is
// empty; true when the file was read and replaced (never past what is read back,
// writeDesktopFile).
bool updateDocument(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);
// updateDocument for several keys of one group, one after the other, then one write.
bool updateDocumentValues(const std::string& path, std::string_view section,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values);
// The value of key as updateDocument would replace it: the rest of the key's last line
// under any group named section, without the blanks after "=" and before the line end.
std::optional<std::string_view> iniValue(std::string_view text, std::string_view section,
                                         std::string_view key);

// Sets string keys in [section] of a GTK settings.ini so that GLib's key-file reader
// loads the file and reads exactly these texts (key_file::setStrings). A missing file
// is empty. False, with the file left alone, when it cannot be read or a text cannot
// be written for that reader or the file would grow past what is read back
// (writeDesktopFile); true when the file was replaced.
bool updateGtkSettings(const std::string& path, std::string_view section,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The most a desktop file may hold: what the program reads back of it, a
// configuration file's limit (less than 1 MiB).
inline constexpr size_t kMaxDesktopFileBytes = 1024 * 1024 - 1;
// Replaces the desktop file at path with the text, atomically. A text longer than
// `most` (the most its reader takes) is not written: every later look would find the
// file unreadable and every later sync would fail on it. True when written.
bool writeDesktopFile(const std::string& path, std::string text, size_t most = kMaxDesktopFileBytes);

// The shell's TOML settings with shell.font_family, accessibility.ui_scale and
// bar.default.font_scale set (shellSettingsWithFont), then one write. False, with the
// file left alone, when it is not TOML, the values cannot be set in place, or the
// result would be longer than what is read back (writeDesktopFile).
bool updateDocument3(const std::string& path, std::string_view family_literal,
                     std::string_view scale);

// How a desktop tool's run ended. `silent`: it did not answer in its time, or the
// tool budget (control::toolTimeout) was spent before it could start; a
// target that only such a tool reaches is then out of reach, not out of step.
enum class ToolEnd : uint8_t { succeeded, failed, silent };

struct ToolOutput {
  ToolEnd end = ToolEnd::failed;
  std::string out;  // standard output, after an exit with status 0
};

// A look at a target through a tool: in step, out of step, or no answer in time,
// which leaves the target out of reach.
enum class Look : uint8_t { matches, differs, silent };

// The locale a desktop tool runs in: the caller's, or a UTF-8 one of its own
// (LC_ALL=C.UTF-8) for gsettings and systemctl, which print values through the
// locale's character set: without one, as a service may be started, every character
// beyond ASCII comes out as "?" and no name holding one would ever compare equal.
enum class Locale : uint8_t { inherited, utf8 };

// Runs the program by name on the tool budget with its outputs discarded.
ToolEnd runQuiet(const std::vector<std::string>& argv, Locale locale = Locale::inherited);
// Runs the program by name on the tool budget.
ToolOutput runOutput(const std::vector<std::string>& argv, uint64_t stdout_cap, uint64_t stderr_cap,
                     Locale locale = Locale::inherited);

// ---- Synchronisation ----

// A value the builders could not make for lack of memory is left empty: the targets
// that need it are still written or compared, and fail or drift on their own.
template <class F>
std::string buildOrEmpty(F&& build) {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// One target of the desktop font or of the desktop cursor (cursor_sync's ids and its
// "unmanaged" state).
struct TargetStatus {
  std::string_view id;     // "noctalia", "gtk3", "gtk4", "gsettings", "qt5ct", "qt6ct"
  std::string_view state;  // "synced", "failed", "unavailable", "partial" ("drifted")
  bool available = false;  // the tool, file or shell can be reached
  bool active = false;     // in effect for the session
  bool synced = false;     // written (apply) or matching (inspection)
};

struct Report {
  std::array<TargetStatus, 6> targets;  // in the order of the ids above
  size_t failedCount() const;
};

// What the font becomes on each target and where each target lives, for writing
// (applyForShell) and comparing (inspectForShell) alike.
struct FontTargets {
  std::string gtk;       // gtkFontValue
  std::string gtk_plain; // gtkFontValueWithoutComma: read by Pango as gtk, or empty
  bool gtk_whole = true; // pangoLoadsFace: Pango loads the chosen face for gtk
  std::string qt5;       // qfont5Value as a TOML string
  std::string qt6;       // qfont6Value as a TOML string
  std::string scale;     // scaleValue
  std::string family;    // the trimmed family as a TOML string
  std::string qt_theme;  // $QT_QPA_PLATFORMTHEME
  lm::Result<std::string> shell_path, gtk3_path, gtk4_path, qt5_path, qt6_path;
};
FontTargets fontTargets(const FontSpec& spec);

// A Qt configuration tool ("qt5ct", "qt6ct"): active when the platform theme names it,
// available when its file or its program exists, or when it is active.
struct QtTool {
  bool active = false;
  bool available = false;
};
QtTool qtTool(std::string_view name, const lm::Result<std::string>& path, std::string_view qt_theme);

// A target after a write: unavailable, else synced or failed.
TargetStatus appliedStatus(std::string_view id, bool available, bool active, bool written);
// As appliedStatus, but a written target that cannot hold the whole face is "partial"
// with synced false.
TargetStatus appliedStatusWithCapability(std::string_view id, bool available, bool active,
                                         bool written, bool holds_whole_face);

// Writes the font into the shell's settings (only for the Noctalia shell, which is
// then asked to reload), GTK 3, GTK 4, GSettings, qt5ct and qt6ct, in that order.
// Never fails: one status per target.
Report applyForShell(const FontSpec& spec, Shell shell);

// ---- Inspection: the same values compared with what the desktop holds now ----

// Blanks and line ends trimmed, then one pair of enclosing double quotation marks or
// apostrophes dropped; no escapes are processed.
std::string_view unquote(std::string_view text);
// C-style backslash escapes as GVariant's text and a POSIX shell's $'...' write them:
// \a \b \e \f \n \r \t \v, \x with one or two hexadecimal digits, one to three octal
// digits, \u and \U with up to four and eight hexadecimal digits (as UTF-8); any other
// escaped character stands for itself.
std::string decodeEscapes(std::string_view text);
// The value gsettings prints for a string: GVariant's text, in apostrophes or, when
// it holds one, in double quotation marks, with backslash escapes. Anything that is
// not such a string is returned trimmed and unquoted.
std::string gvariantString(std::string_view printed);
// Equal once unquoted, or both numbers less than 0.0001 apart. Doubles carry the
// decimal texts' difference with an error of a few units in the last place (1.0001 - 1
// is 9.99999999999989e-05), so the limit leaves that much room below 0.0001.
bool valuesEqual(std::string_view actual, std::string_view expected);
// Both finite and less than 0.0001 apart, with the same room as valuesEqual.
bool numbersClose(double a, double b);
// The file exists, reads, and the key's value in [section] (iniValue) unquoted equals
// the expected text unquoted: how qt5ct and qt6ct (QSettings) read their values.
bool documentMatches(const std::string& path, std::string_view section, std::string_view key,
                     std::string_view expected);
// A GTK settings.ini exists, reads, GLib's key-file reader loads it, and GTK would take
// the key's string in [Settings] (key_file) to be the expected text.
bool gtkSettingMatches(const std::string& path, std::string_view key, std::string_view expected);
// The shell's settings read as TOML and hold the family and the scale in their three
// places (shellSettingsHoldFont).
bool documentMatches3(const std::string& path, std::string_view family_literal, std::string_view scale);
// gsettings answers the GTK font string for org.gnome.desktop.interface font-name,
// or `also` when that is not empty.
Look gsettingsMatches(std::string_view expected, std::string_view also = {});

// unavailable, else synced or drifted.
TargetStatus status(std::string_view id, bool available, bool active, bool synced);
// As status, but a matching target that cannot hold the whole face is "partial".
TargetStatus statusWithCapability(std::string_view id, bool available, bool active, bool synced,
                                  bool partial);

// The six targets compared read-only with what applyForShell would write. Starts
// reading programs only; never fails and never reports "failed".
Report inspectForShell(const FontSpec& spec, Shell shell);

}  // namespace toolkit_sync
