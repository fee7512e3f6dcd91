#pragma once
// The small line functions the display declaration parser reads text with. They follow
// the same line grammar as the configuration document, but the parser keeps its own
// copy: the compositor reads display tables with exactly these rules, and they must not
// drift when the document model's are tuned.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wm::config::wm {

inline constexpr size_t kTextCapacity = 256;

// A text of at most 256 bytes, held in place so that a parse result is one fixed record.
struct Text {
  uint16_t len = 0;
  std::array<char, kTextCapacity> bytes{};

  // False, leaving the text unchanged, when `value` is longer than 256 bytes: a value is
  // never cut short.
  bool set(std::string_view value);
  std::string_view slice() const { return {bytes.data(), len}; }
  bool empty() const { return len == 0; }
};

// A text of at least 2 bytes enclosed in a matching pair of apostrophes or double
// quotation marks, without them; anything else unchanged. No trimming, no escapes.
std::string_view unquote(std::string_view text);

// Spaces, tabs and carriage returns trimmed at both ends, the line cut at the first "#"
// outside quotes, and trimmed again.
std::string_view cleanLine(std::string_view line);

// Index of the first `needle` outside quotes. An apostrophe or double quotation mark
// opens a quote only the same byte closes; inside double quotation marks a backslash
// makes the next byte ordinary, inside apostrophes it does not.
std::optional<size_t> indexUnquoted(std::string_view text, char needle);

// Spaces and tabs trimmed at both ends.
std::string_view trimSpaceTab(std::string_view text);

}  // namespace wm::config::wm
