// Looking at the desktop's font targets without touching them: the values applyForShell
// would write, compared with what the files, GSettings and the shell hold now.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "base/numtext.h"
#include "desktop/toolkit_sync.h"
#include "store/config_document.h"

namespace toolkit_sync {
namespace {

constexpr uint64_t kGsettingsCap = 16 * 1024;

bool isBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLines(std::string_view text) {
  while (!text.empty() && isBlankOrLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlankOrLineEnd(text.back())) text.remove_suffix(1);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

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
        appendUtf8(out, cp);
        i += n;
        break;
      }
      default:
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

std::string gvariantString(std::string_view printed) {
  std::string_view t = trimLines(printed);
  if (t.size() < 2 || t.front() != t.back() || (t.front() != '"' && t.front() != '\'')) {
    return std::string(unquote(t));
  }
  return decodeEscapes(t.substr(1, t.size() - 2));
}

bool valuesEqual(std::string_view actual, std::string_view expected) {
  actual = unquote(actual);
  expected = unquote(expected);
  if (actual == expected) return true;
  auto a = lm::numtext::parseDouble(actual);
  auto b = lm::numtext::parseDouble(expected);
  if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) return false;
  const double margin =
      4 * std::numeric_limits<double>::epsilon() * std::max({1.0, std::fabs(*a), std::fabs(*b)});
  return std::fabs(*a - *b) < 0.0001 - margin;
}

bool documentMatches(const std::string& path, std::string_view section, std::string_view key,
                     std::string_view expected) {
  if (!pathExists(path)) return false;
  auto document = ConfigDocument::Document::read(path);
  if (!document) return false;
  auto value = iniValue(document->source(), section, key);
  return value && unquote(*value) == unquote(expected);
}

bool documentMatches3(const std::string& path, std::string_view family_literal, std::string_view scale) {
  if (!pathExists(path)) return false;
  auto document = ConfigDocument::Document::read(path);
  if (!document) return false;
  auto family = document->getRaw("shell", "font_family");
  auto ui_scale = document->getRaw("accessibility", "ui_scale");
  auto font_scale = document->getRaw("bar.default", "font_scale");
  return family && ui_scale && font_scale && valuesEqual(*family, family_literal) &&
         valuesEqual(*ui_scale, scale) && valuesEqual(*font_scale, scale);
}

bool gsettingsMatches(std::string_view expected) {
  if (!commandExists("gsettings")) return false;
  auto out = runOutput({"gsettings", "get", "org.gnome.desktop.interface", "font-name"},
                       kGsettingsCap, kGsettingsCap);
  return out && gvariantString(*out) == expected;
}

TargetStatus status(std::string_view id, bool available, bool active, bool synced) {
  TargetStatus s;
  s.id = id;
  s.available = available;
  s.active = active;
  s.synced = synced;
  s.state = !available ? "unavailable" : synced ? "synced" : "drifted";
  return s;
}

TargetStatus statusWithCapability(std::string_view id, bool available, bool active, bool synced,
                                  bool partial) {
  TargetStatus s = status(id, available, active, synced);
  if (available && synced && partial) {
    s.synced = false;
    s.state = "partial";
  }
  return s;
}

Report inspectForShell(const FontSpec& spec, Shell shell) {
  auto build = [](auto&& f) -> std::string {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return {};
    }
  };
  const std::string gtk = build([&] { return gtkFontValue(spec); });
  const std::string qt5_value = build([&] { return tomlString(qfont5Value(spec)); });
  const std::string qt6_value = build([&] { return tomlString(qfont6Value(spec)); });
  const std::string scale = build([&] { return scaleValue(spec); });
  const std::string family = build([&] { return tomlString(trimFamily(spec.family)); });
  const std::string theme = getenv("QT_QPA_PLATFORMTHEME").value_or("");

  const auto shell_path = noctaliaSettingsPath();
  const auto gtk3_path = configPath("gtk-3.0/settings.ini");
  const auto gtk4_path = configPath("gtk-4.0/settings.ini");
  const auto qt5_path = configPath("qt5ct/qt5ct.conf");
  const auto qt6_path = configPath("qt6ct/qt6ct.conf");
  auto matches = [](const lm::Result<std::string>& path, std::string_view section, std::string_view key,
                    std::string_view expected) {
    return path && documentMatches(*path, section, key, expected);
  };

  Report report;
  if (shell == Shell::noctalia) {
    const bool synced = shell_path && documentMatches3(*shell_path, family, scale);
    report.targets[0] = statusWithCapability("noctalia", true, true, synced, spec.isSpecific());
  } else {
    report.targets[0] = status("noctalia", false, false, false);
  }
  report.targets[1] = status("gtk3", true, true, matches(gtk3_path, "Settings", "gtk-font-name", gtk));
  report.targets[2] = status("gtk4", true, true, matches(gtk4_path, "Settings", "gtk-font-name", gtk));
  const bool gsettings = commandExists("gsettings");
  report.targets[3] = status("gsettings", gsettings, gsettings, gsettings && gsettingsMatches(gtk));

  const bool qt5_active = containsIgnoreCase(theme, "qt5ct");
  const bool qt6_active = containsIgnoreCase(theme, "qt6ct");
  const bool qt5_available =
      (qt5_path && pathExists(*qt5_path)) || commandExists("qt5ct") || qt5_active;
  const bool qt6_available =
      (qt6_path && pathExists(*qt6_path)) || commandExists("qt6ct") || qt6_active;
  report.targets[4] = statusWithCapability(
      "qt5ct", qt5_available, qt5_active,
      qt5_available && matches(qt5_path, "Fonts", "general", qt5_value),
      spec.isSpecific() && spec.width != "normal");
  report.targets[5] = status("qt6ct", qt6_available, qt6_active,
                             qt6_available && matches(qt6_path, "Fonts", "general", qt6_value));
  return report;
}

}  // namespace toolkit_sync
