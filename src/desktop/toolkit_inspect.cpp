// Looking at the desktop's font targets without touching them: the values applyForShell
// would write, compared with what the files, GSettings and the shell hold now.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/numtext.h"
#include "base/utf8.h"
#include "desktop/key_file.h"
#include "desktop/toolkit_sync.h"
#include "store/config_document.h"

namespace toolkit_sync {
namespace {

constexpr uint64_t kGsettingsCap = 16 * 1024;

bool isBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips spaces, tabs, CR and LF from both ends, so a tool's trailing newline or a file's CRLF
// does not spoil a comparison.
std::string_view trimLines(std::string_view text) {
  while (!text.empty() && isBlankOrLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlankOrLineEnd(text.back())) text.remove_suffix(1);
  return text;
}

// Gives the value of one hex digit, or -1. The digits helper below also uses it for octal and
// stops at any result at or above the base, so '8' ends an octal run.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Trims, then drops one pair of matching outer quotes, single or double, and leaves escapes inside
// untouched; a lone quote or a mismatched pair stays as written.
std::string_view unquote(std::string_view text) {
  text = trimLines(text);
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::string decodeEscapes(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  auto digits = [&](size_t from, size_t most, int base) {
    uint32_t v = 0;
    size_t n = 0;
    for (; n < most && from + n < t.size(); ++n) {
      int d = hexDigit(t[from + n]);
      if (d < 0 || d >= base) break;
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    return std::pair{v, n};
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 == t.size()) {
      out.push_back(t[i]);
      continue;
    }
    const char c = t[++i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e':
      case 'E': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        auto [v, n] = digits(i + 1, 2, 16);
        if (n == 0) {
          out.append("\\x");
          break;
        }
        out.push_back(static_cast<char>(v));
        i += n;
        break;
      }
      case 'u':
      case 'U': {
        auto [cp, n] = digits(i + 1, c == 'u' ? 4 : 8, 16);
        if (n == 0 || cp > 0x10FFFF) {
          out.push_back('\\');
          out.push_back(c);
          break;
        }
        lm::appendUtf8(out, cp);
        i += n;
        break;
      }
      default:
        // Octal reading starts at the digit already taken, so n is at least 1 and i only moves by
        // n - 1. For example, \101 gives 'A', and \777 is 511, which keeps only its low byte 0xFF.
        if (c >= '0' && c <= '7') {
          auto [v, n] = digits(i, 3, 8);
          out.push_back(static_cast<char>(v & 0xFF));
          i += n - 1;
        } else {
          out.push_back(c);  // \\, \', \" and \? stand for themselves
        }
    }
  }
  return out;
}

// Reads back what gsettings get prints. A quoted string loses its quotes and has its escapes
// decoded, so 'it\'s' becomes it's. Anything else, such as a bare 32, comes back trimmed and
// otherwise unchanged.
std::string gvariantString(std::string_view printed) {
  std::string_view t = trimLines(printed);
  if (t.size() < 2 || t.front() != t.back() || (t.front() != '"' && t.front() != '\'')) {
    return std::string(unquote(t));
  }
  return decodeEscapes(t.substr(1, t.size() - 2));
}

// Matches when the texts are equal after unquote, or when both parse as numbers within a
// ten-thousandth. So 0.9166 matches 0.9166666666666666, while words, nan and infinities match only
// by identical text.
bool valuesEqual(std::string_view actual, std::string_view expected) {
  actual = unquote(actual);
  expected = unquote(expected);
  if (actual == expected) return true;
  auto a = lm::numtext::parseDouble(actual);
  auto b = lm::numtext::parseDouble(expected);
  return a && b && numbersClose(*a, *b);
}

// Non-finite values are never close. The bound is 0.0001 less four epsilons scaled by the larger
// magnitude, with 1 as the floor for that magnitude, so rounding cannot let values a full
// ten-thousandth apart through.
bool numbersClose(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const double margin = 4 * std::numeric_limits<double>::epsilon() * std::max({1.0, std::fabs(a), std::fabs(b)});
  return std::fabs(a - b) < 0.0001 - margin;
}

// Returns false for a missing or unreadable file or an absent key. Otherwise it compares the
// unquoted texts exactly, with no numeric tolerance.
bool documentMatches(const std::string& path, std::string_view section, std::string_view key,
                     std::string_view expected) {
  if (!pathExists(path)) return false;
  auto document = ConfigDocument::Document::read(path);
  if (!document) return false;
  auto value = iniValue(document->source(), section, key);
  return value && unquote(*value) == unquote(expected);
}

// Compares the decoded key_file string exactly, without unquote, so quotes written around the name
// stay part of it and make the value differ.
bool gtkSettingMatches(const std::string& path, std::string_view key, std::string_view expected) {
  if (!pathExists(path)) return false;
  auto document = ConfigDocument::Document::read(path);
  if (!document) return false;
  auto value = key_file::value(document->source(), "Settings", key);
  if (!value) return false;
  auto text = key_file::decodeString(*value);
  return text && *text == expected;
}

// An empty second spelling is skipped, so a blank setting cannot match it. A tool that gives no
// answer is silent; any other failure differs.
Look gsettingsMatches(std::string_view expected, std::string_view also) {
  if (!commandExists("gsettings")) return Look::differs;
  auto answer = runOutput({"gsettings", "get", "org.gnome.desktop.interface", "font-name"},
                          kGsettingsCap, kGsettingsCap, Locale::utf8);
  if (answer.end == ToolEnd::silent) return Look::silent;
  if (answer.end != ToolEnd::succeeded) return Look::differs;
  const std::string value = gvariantString(answer.out);
  return value == expected || (!also.empty() && value == also) ? Look::matches : Look::differs;
}

// Fills the six report slots in a fixed order: noctalia, gtk3, gtk4, gsettings, qt5ct, qt6ct. The
// last argument of statusWithCapability flags a face the target cannot hold whole, and the tests
// show such a target as partial.
Report inspectForShell(const FontSpec& spec, Shell shell) {
  const FontTargets t = fontTargets(spec);
  auto matches = [](const lm::Result<std::string>& path, std::string_view section, std::string_view key,
                    std::string_view expected) {
    return path && documentMatches(*path, section, key, expected);
  };

  Report report;
  // The shell's own file is checked only for Shell::noctalia. For any other shell that slot is
  // neither available nor active.
  if (shell == Shell::noctalia) {
    const bool synced = t.shell_path && documentMatches3(*t.shell_path, t.family, t.scale);
    report.targets[0] = statusWithCapability("noctalia", true, true, synced, spec.isSpecific());
  } else {
    report.targets[0] = status("noctalia", false, false, false);
  }
  // A GTK file matches either spelling from fontTargets; the plain one counts only when it is
  // non-empty.
  auto gtkMatches = [&](const lm::Result<std::string>& path) {
    return path && (gtkSettingMatches(*path, "gtk-font-name", t.gtk) ||
                    (!t.gtk_plain.empty() && gtkSettingMatches(*path, "gtk-font-name", t.gtk_plain)));
  };
  const bool lost = !t.gtk_whole;
  report.targets[1] = statusWithCapability("gtk3", true, true, gtkMatches(t.gtk3_path), lost);
  report.targets[2] = statusWithCapability("gtk4", true, true, gtkMatches(t.gtk4_path), lost);
  // gsettings that does not answer in time is out of reach, like one that is missing.
  const Look gsettings = commandExists("gsettings") ? gsettingsMatches(t.gtk, t.gtk_plain) : Look::silent;
  const bool answered = gsettings != Look::silent;
  report.targets[3] = statusWithCapability("gsettings", answered, answered, gsettings == Look::matches, lost);

  const QtTool qt5ct = qtTool("qt5ct", t.qt5_path, t.qt_theme);
  const QtTool qt6ct = qtTool("qt6ct", t.qt6_path, t.qt_theme);
  // Only qt5ct is flagged, and only for a specific face whose width is not normal.
  report.targets[4] = statusWithCapability(
      "qt5ct", qt5ct.available, qt5ct.active,
      qt5ct.available && matches(t.qt5_path, "Fonts", "general", t.qt5),
      spec.isSpecific() && spec.width != "normal");
  report.targets[5] = status("qt6ct", qt6ct.available, qt6ct.active,
                             qt6ct.available && matches(t.qt6_path, "Fonts", "general", t.qt6));
  return report;
}

}  // namespace toolkit_sync
