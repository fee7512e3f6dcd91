// Any text as the shell's settings: the font sync never crashes, and a text it writes
// holds the font, reads in step, reads as the text's data with just the three values
// set, keeps every comment of the text as it was, and is written again unchanged by
// the next sync.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/shell_settings.h"
#include "desktop/toml_plus_plus.h"

namespace {

void fail(int line) {
  std::fprintf(stderr, "shell settings check failed at line %d\n", line);
  std::abort();
}
#define require(ok) ((ok) ? (void)0 : fail(__LINE__))

// The comments of a text TOML reads, by a walk of its own over the string kinds: a
// run of three or more closing quotes ends a multi-line string (the last three close
// it), a backslash escapes the next byte in the two basic kinds only.
std::vector<std::string_view> commentsOf(std::string_view t) {
  enum class In { code, basic, literal, multi_basic, multi_literal };
  std::vector<std::string_view> out;
  In in = In::code;
  auto run = [&](size_t i, char q) {
    size_t n = 0;
    while (i + n < t.size() && t[i + n] == q) ++n;
    return n;
  };
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    switch (in) {
      case In::code:
        if (c == '#') {
          const size_t end = t.find('\n', i);
          out.push_back(t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
          i = end == std::string_view::npos ? t.size() : end;
        } else if (c == '"' || c == '\'') {
          const bool multi = run(i, c) >= 3;
          in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
          i += multi ? 3 : 1;
        } else {
          ++i;
        }
        break;
      case In::basic:
      case In::multi_basic:
        if (c == '\\') {
          i += 2;
        } else if (c == '"' && (in == In::basic || run(i, '"') >= 3)) {
          i += in == In::basic ? 1 : run(i, '"');
          in = In::code;
        } else {
          ++i;
        }
        break;
      case In::literal:
      case In::multi_literal:
        if (c == '\'' && (in == In::literal || run(i, '\'') >= 3)) {
          i += in == In::literal ? 1 : run(i, '\'');
          in = In::code;
        } else {
          ++i;
        }
        break;
    }
  }
  return out;
}

toml::table& tableIn(toml::table& parent, std::string_view name) {
  return *parent.insert(name, toml::table{}).first->second.as_table();
}

// The synced text reads as the text's data with the three values set. A text holding a
// NaN equals nothing, not even itself, and is not compared.
bool sameDataWithFont(std::string_view text, std::string_view synced) {
  toml::parse_result before = toml::parse(text);
  toml::parse_result after = toml::parse(synced);
  if (!before || !after) return false;
  toml::table want = std::move(before).table();
  if (want != want) return true;
  tableIn(want, "shell").insert_or_assign("font_family", "Noto Sans");
  tableIn(want, "accessibility").insert_or_assign("ui_scale", 1.25);
  tableIn(tableIn(want, "bar"), "default").insert_or_assign("font_scale", 1.25);
  return want == after.table();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kFamily = "\"Noto Sans\"";
  constexpr std::string_view kScale = "1.25";
  auto synced = toolkit_sync::shellSettingsWithFont(text, kFamily, kScale);
  if (!synced) return 0;
  require(toolkit_sync::shellSettingsHoldFont(*synced, kFamily, kScale));
  require(sameDataWithFont(text, *synced));
  // The sync adds values and keys, never a comment, and takes none away.
  require(commentsOf(*synced) == commentsOf(text));
  require(toolkit_sync::shellSettingsWithFont(*synced, kFamily, kScale) == synced);
  return 0;
}
