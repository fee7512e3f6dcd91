#include "store/trivia.h"

namespace candidate_review {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<std::string> signature(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    char quote = 0;
    bool escaped = false;
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (escaped) {
        escaped = false;
      } else if (quote != 0) {
        if (quote == '"' && c == '\\') {
          escaped = true;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        if (i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c) return std::nullopt;
        quote = c;
      } else if (c == '#') {
        end = i;
        break;
      }
    }
    if (end == line.size() && (quote != 0 || escaped)) return std::nullopt;
    std::string_view meaningful = line.substr(0, end);
    while (!meaningful.empty() && blank(meaningful.front())) meaningful.remove_prefix(1);
    while (!meaningful.empty() && blank(meaningful.back())) meaningful.remove_suffix(1);
    if (!meaningful.empty()) {
      out.append(meaningful);
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool triviaOnly(std::string_view before, std::string_view after) {
  auto a = signature(before);
  if (!a) return false;
  auto b = signature(after);
  return b && *a == *b;
}

}  // namespace candidate_review
