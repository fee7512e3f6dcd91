/*
 * Implements the fixed-capacity Text and the line helpers the display parser reads with. cleanLine
 * trims a line and cuts it at the first "#" that indexUnquoted finds outside quotes, while unquote
 * and trimSpaceTab strip the quotes and blanks around values.
 */
#include "display/wm_config.h"

#include <cstring>

namespace wm::config::wm {

bool Text::set(std::string_view value) {
  // The length is checked before anything is written, so a value that is too long leaves both the
  // bytes and len unchanged.
  if (value.size() > kTextCapacity) return false;
  // An empty view may carry a null data pointer, which must not be passed to memcpy.
  if (!value.empty()) std::memcpy(bytes.data(), value.data(), value.size());
  len = static_cast<uint16_t>(value.size());
  return true;
}

std::string_view unquote(std::string_view text) {
  // At least two bytes are required, so a single quote character is returned as it is rather than
  // read as a pair.
  if (text.size() >= 2) {
    char first = text.front();
    if ((first == '\'' || first == '"') && text.back() == first) return text.substr(1, text.size() - 2);
  }
  return text;
}

namespace {

bool lineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimLine(std::string_view text) {
  while (!text.empty() && lineBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && lineBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<size_t> indexUnquoted(std::string_view text, char needle) {
  // Holds the quote character that is currently open, or 0 outside quotes.
  char quote = 0;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == 0) {
      // The needle is tested before the quote check, so a quote character used as the needle
      // matches where it would otherwise open a quote.
      if (c == needle) return i;
      if (c == '\'' || c == '"') quote = c;
    } else if (escaped) {
      escaped = false;
    } else if (quote == '"' && c == '\\') {
      escaped = true;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return std::nullopt;
}

std::string_view cleanLine(std::string_view line) {
  line = trimLine(line);
  // The cut comes before the second trim so that blanks in front of the "#" go too: "a = 1  # x"
  // becomes "a = 1".
  if (auto hash = indexUnquoted(line, '#')) line = line.substr(0, *hash);
  return trimLine(line);
}

}  // namespace wm::config::wm
