#pragma once
// The desktop cursor: its record, the name rule every change request must pass, the
// installed themes in the icon directories, the push of theme and size to the
// compositor, the uwsm session environment, the systemd and D-Bus activation
// environment, GTK 3, GTK 4 and GSettings, and the read-only inspection of the same
// six targets.
//
// Only the checks (validate*) return errors, and they run before anything is saved.
// apply and inspect never fail: every outcome is the state of one target.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "desktop/toolkit_sync.h"
#include "store/config_document.h"
#include "store/config_files.h"

namespace cursor_sync {

// The desktop cursor as the appearance file holds it (table "desktop.cursor").
struct CursorSpec {
  std::string theme = "default";  // as written, unquoted, not checked
  uint32_t size = 24;             // pixels
  bool managed = false;           // the cursor is pushed to the desktop at all
};

// ---- Names and installed themes ----

// The longest theme name accepted, in bytes.
inline constexpr size_t kMaxThemeBytes = 255;

// The theme without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimTheme(std::string_view theme);

// EmptyCursorTheme, CursorThemeTooLong (more than 255 bytes once trimmed),
// InvalidCursorTheme ("." or "..", or NUL, line feed, carriage return, "/", "\" or
// "#"). GTK's settings files hold the name unquoted, and a "#" would read back as
// the start of a comment. A tab inside the name is allowed.
lm::Status validateTheme(std::string_view theme);
// validateTheme, then CursorThemeNotInstalled unless themeExists.
lm::Status validateInstalledTheme(std::string_view theme);

// The directories a theme is looked up in, in order: $XCURSOR_PATH's entries,
// $HOME/.icons, $XDG_DATA_HOME/icons (else $HOME/.local/share/icons), then
// $XDG_DATA_DIRS's entries (default /usr/local/share:/usr/share) with "/icons".
std::vector<std::string> iconRoots();
// "default" in any letter case always; else the first root holding theme/cursors.
bool themeExists(std::string_view theme);
bool themeExistsInRoot(std::string_view root, std::string_view theme);

// A theme list without case-insensitive duplicates (the first spelling stays).
struct ThemeList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // names with ASCII letters lowered
};
// Appends the trimmed name unless it breaks a validateTheme rule or is listed.
void appendTheme(ThemeList& list, std::string_view name);
// Every entry of root, of any kind, with a valid name and a "cursors" inside it.
void scanIconRoot(ThemeList& list, const std::string& root);
// "default", the configured theme, then every theme of every root, sorted with
// lessThanIgnoreCase.
std::vector<std::string> installedThemes(std::string_view configured_theme);

bool lessThanIgnoreCase(std::string_view a, std::string_view b);

// ---- Environment and tools (the rules of toolkit_sync) ----

std::optional<std::string> getenv(const char* name);
bool pathExists(const std::string& path);
bool commandExists(std::string_view name);
// $XDG_CONFIG_HOME/relative, else $HOME/.config/relative; else HomeUnavailable.
lm::Result<std::string> configPath(std::string_view relative);
using toolkit_sync::ToolEnd;
// Runs the program by name on the tool budget, outputs discarded.
ToolEnd runQuiet(const std::vector<std::string>& argv, toolkit_sync::Locale locale = toolkit_sync::Locale::inherited);

// ---- Values written to the desktop ----

// The text between apostrophes, each apostrophe in it written '"'"', so that a POSIX
// shell reads the text back unchanged.
std::string shellQuote(std::string_view text);
// The uwsm environment file: a header line and two exports, each ended by a line feed.
std::string envContents(const CursorSpec& spec);
// config dir + "uwsm/env-lumaren.d/90-lumaren-cursor".
lm::Result<std::string> uwsmPath();

// ---- Synchronisation ----

// The same record of a target as the font's, here with the ids "lumaren", "uwsm",
// "activation", "gtk3", "gtk4", "gsettings" (in this order in a Report) and the
// states "synced", "failed", "unavailable", "unmanaged" ("drifted").
using TargetStatus = toolkit_sync::TargetStatus;
using Report = toolkit_sync::Report;

// {"unmanaged", available, not active, not synced}.
TargetStatus unmanagedStatus(std::string_view id);
// All six targets unmanaged.
Report unmanagedReport();

// The uwsm file replaced whole, never longer than its reader takes (16 KiB); true when
// written.
bool writeUwsmFile(const CursorSpec& spec);
// True when the file is gone afterwards (deleted, or never there).
bool removeUwsmFile();
// Sets gtk-cursor-theme-name and gtk-cursor-theme-size in [Settings] so that GLib's
// key-file reader loads the file and reads both (toolkit_sync::updateGtkSettings);
// true when the file was written.
bool updateGtk(const std::string& path, const CursorSpec& spec, std::string_view size_text);

// Managed: the six targets written in order (compositor, uwsm, activation, GTK 3,
// GTK 4, GSettings); not managed: only the uwsm file removed. Never fails.
Report apply(const CursorSpec& spec);

// ---- Inspection ----

// The compositor's cursor as "duzazuvure cursor --json" tells it.
struct LiveState {
  std::string theme;
  uint32_t size = 0;
  bool available = false;
};
LiveState queryLive();
// The answer of "duzazuvure cursor --json": an object with "ok" true, a string
// "theme" and an integer "size" from 1 to 512; anything else is not available.
LiveState parseLive(std::string_view output);

// Blanks and line ends trimmed, one pair of enclosing quotes dropped.
std::string_view unquote(std::string_view text);
// The file reads whole within 16 KiB and equals expected byte for byte.
bool fileMatches(const std::string& path, std::string_view expected);
// A GTK settings.ini that GLib's key-file reader loads, holding the wanted cursor's
// theme and size in [Settings] as GTK reads them (key_file).
bool documentMatches(const std::string& path, const CursorSpec& spec);
// The value as "systemctl show-environment" prints it: systemd writes a value with
// blanks or other special characters as $'...' with C escapes; undone here.
std::string systemdValue(std::string_view printed);
// The user manager's environment holds the wanted cursor's theme and size (the last
// line of each decides).
using toolkit_sync::Look;
Look activationMatches(const CursorSpec& spec);
bool activationOutputMatches(std::string_view show_environment, const CursorSpec& spec);
Look gsettingsValueMatches(std::string_view key, std::string_view expected);
// cursor-theme, then (only when it matched) cursor-size.
Look gsettingsMatches(std::string_view theme, std::string_view size_text);

// unavailable, else synced or drifted.
using toolkit_sync::status;

// The six targets compared read-only with what apply would write; `live` is the
// snapshot's one answer of the compositor. Never fails, never "failed".
Report inspect(const CursorSpec& spec, const LiveState& live);

}  // namespace cursor_sync

namespace operations {

// The three "desktop.cursor" fields from their last assignments, else their catalog
// defaults: managed only when exactly true, the theme decoded, a size that is no
// unsigned 32-bit decimal reads as 24.
cursor_sync::CursorSpec desktopCursorFromDocument(const ConfigDocument::Document& document);
cursor_sync::CursorSpec desktopCursor(const ConfigDocument::ConfigFiles& files);
bool cursorSpecsEqual(const cursor_sync::CursorSpec& a, const cursor_sync::CursorSpec& b);

}  // namespace operations
