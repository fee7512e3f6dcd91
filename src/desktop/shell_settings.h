#pragma once
// The Noctalia shell's settings.toml. The shell writes and reads it as standard TOML,
// so the font goes in as a TOML reader will find it: a dotted key, a value inside an
// inline table or under a quoted table name is edited where it stands, and a text the
// shell could not load, before or after, is never written.
#include <optional>
#include <string>
#include <string_view>

namespace toolkit_sync {

// The text with shell.font_family set to the family literal (a TOML string) and
// accessibility.ui_scale and bar.default.font_scale set to the scale (a TOML number).
// A value already there is replaced exactly where TOML says it starts and ends, the
// comment after it kept; a missing one is added as the configuration files' line edit
// adds it, else where TOML says its table is defined (its own header, wherever that
// stands, a dotted key, an inline table), with every other byte kept. Nothing when the
// text is not TOML, when a value cannot be replaced in place (it runs over several
// lines, or a table or an array of tables stands where it would go), or when the
// result would not read as the text's data with just these three values changed, or
// would not hold every comment of the text as it was.
std::optional<std::string> shellSettingsWithFont(std::string_view text, std::string_view family_literal,
                                                 std::string_view scale);

// The text is TOML whose shell.font_family is the family literal's string and whose
// accessibility.ui_scale and bar.default.font_scale are numbers within a ten-thousandth
// of the scale (numbersClose).
bool shellSettingsHoldFont(std::string_view text, std::string_view family_literal, std::string_view scale);

}  // namespace toolkit_sync
