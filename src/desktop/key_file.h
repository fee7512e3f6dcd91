#pragma once
// GTK's settings.ini as GTK takes it: GTK loads the file with GLib's key-file reader
// and ignores all of it when that reader refuses a single line, so a value counts only
// when the whole file loads, and a value written must read back through the same
// rules. The rules here are that reader's:
//
// - lines end at a line feed; a carriage return right before it is dropped, any
//   other stays part of the line (a lone one ending the last line is in the value);
//   a NUL ends what the reader sees of its line, but for a header's closing "]"
//   and the encoding's value, which are looked for to the line's end;
// - blanks (space, tab, line feed, form feed, carriage return; not the vertical tab)
//   before the first character are skipped; what is then empty or starts with "#" is
//   a comment;
// - "[name]" followed only by spaces, tabs and stray UTF-8 continuation bytes (the
//   reader steps over them as it walks by characters) is a group header; the name
//   runs to the line's last "]" (past a NUL too) and is cut at a NUL; it must not be
//   empty and holds no "[", "]" or control character; groups of one name are one;
// - "key=value" is an entry when the key, blanks trimmed, is not empty, holds no "=",
//   "[" or "]" except one trailing "[locale]" (letters and digits of any script,
//   "-", "_", ".", "@") with no space before it, and a group came before it; the
//   value starts after the blanks that follow "=" and runs to the end of the line,
//   blanks after it kept; the last entry of a key is the one read;
// - "Encoding" in the first group must say UTF-8, and nothing after it;
// - anything else (";" comments, a stray word, an unclosed header, a byte-order mark)
//   is refused, and with it the whole file.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace key_file {

enum class LineKind : uint8_t { comment, group, entry, refused };

// One line of a key file as the reader takes it; offsets into the text.
struct Line {
  size_t begin = 0;
  size_t end = 0;   // before the line feed, and before a carriage return right before it
  size_t next = 0;  // the first byte of the following line
  LineKind kind = LineKind::comment;
  std::string_view group;  // a group header's name; an entry's group
  std::string_view key;    // an entry's key, blanks trimmed
  size_t value_begin = 0;  // an entry's value: [value_begin, value_end)
  size_t value_end = 0;
};

struct Reading {
  std::vector<Line> lines;
  bool loads = true;  // no line is refused
};

Reading read(std::string_view text);

// Whether the reader takes the code point for a letter or digit in a locale suffix:
// the Unicode letter and number categories, as GLib's tables have them.
bool letterOrDigit(uint32_t code_point);

// The raw value of the key's last entry under any group of that name; nothing when
// the key is absent or the file does not load (GTK then reads none of it).
std::optional<std::string_view> value(std::string_view text, std::string_view group, std::string_view key);

// A raw value as a string: \s, \n, \t, \r and \\ decoded; any other escape, a lone
// backslash at the end or a text that is not UTF-8 makes it unreadable.
std::optional<std::string> decodeString(std::string_view raw);
// A raw value as an integer, read as strtol reads it (blanks and a sign before the
// digits, a blank and anything after them) within the 32 bits of an int; anything
// else is unreadable.
std::optional<int64_t> decodeInteger(std::string_view raw);
// The raw value that decodes to exactly the text: a leading space or tab escaped
// (the reader skips blanks after "="), line ends and backslashes escaped. Nothing
// for a text the reader cannot get back: not UTF-8, holding a NUL, or starting with
// a form feed, for which it knows no escape.
std::optional<std::string> encodeString(std::string_view text);

// The ini text with "key" set to the raw value, every other byte kept: the bytes
// [value->first, value->second) replaced where the key's value stands, else
// "key=raw" put in at group_end (right after the group's last line), else the group
// appended after a blank line. Where the value and the group's end lie is the
// reader's to say; GLib's rules here and Qt's in toolkit_sync place them alike.
std::string spliceEntry(std::string_view text, std::optional<std::pair<size_t, size_t>> value,
                        std::optional<size_t> group_end, std::string_view group, std::string_view key,
                        std::string_view raw);

// The text with the strings set under the group, as one the reader loads: each key's
// last entry under a group of that name gets the new raw value, else the entry ends
// the last such group, else the group is appended. A refused line is kept as a
// comment ("#" put before it), and so are the entries under a refused header, which
// would otherwise fall into the group above. Every other byte stays. Nothing when a
// value cannot be encoded.
std::optional<std::string> setStrings(std::string_view text, std::string_view group,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace key_file
