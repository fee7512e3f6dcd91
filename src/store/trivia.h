#pragma once
// The trivia-free signature of a configuration text: its meaningful lines, each cut at
// its comment and trimmed, so that two texts with the same signature differ only in
// comments, blank lines and spaces around a line. The candidate review classifies
// changes with it, and the display declaration edits demand a text that has one; both
// sit above this floor, so it lives here.
#include <optional>
#include <string>
#include <string_view>

namespace candidate_review {

// Each meaningful line without its comment, trimmed of spaces, tabs and carriage
// returns, followed by "\n"; empty lines left out. None when the text holds a triple
// quote outside strings, or a line ends inside a string.
std::optional<std::string> signature(std::string_view text);

// Whether the text has a signature, found without building it.
bool hasSignature(std::string_view text);
// The number of lines of the signature, or none when the text has none.
std::optional<size_t> meaningfulLineCount(std::string_view text);

// Both texts have a signature and the two are equal. Two different texts are told
// apart at their first differing meaningful line.
bool triviaOnly(std::string_view before, std::string_view after);

}  // namespace candidate_review
