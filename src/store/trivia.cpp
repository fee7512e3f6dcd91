#include "store/trivia.h"

namespace candidate_review {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Walks a text's meaningful lines one at a time, without building the signature: the
// comparison of two large texts then needs no copy of either and stops at the first
// line that differs.
struct MeaningfulLines {
  std::string_view text;
  size_t pos = 0;
  bool done = false;
  bool invalid = false;

  // The next meaningful line, or none at the end of the text or at a line that gives
  // the text no signature (then `invalid`).
  std::optional<std::string_view> next() {
    while (!done) {
      const size_t nl = text.find('\n', pos);
      const std::string_view line =
          text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (nl == std::string_view::npos) {
        done = true;
      } else {
        pos = nl + 1;
      }
      char quote = 0;
      bool escaped = false;
      size_t end = line.size();
      for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (escaped) {
          escaped = false;
        } else if (quote != 0) {
          if (quote == '"' && c == '\\') {
            escaped = true;
          } else if (c == quote) {
            quote = 0;
          }
        } else if (c == '"' || c == '\'') {
          if (i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c) return fail();
          quote = c;
        } else if (c == '#') {
          end = i;
          break;
        }
      }
      if (end == line.size() && (quote != 0 || escaped)) return fail();
      std::string_view meaningful = line.substr(0, end);
      while (!meaningful.empty() && blank(meaningful.front())) meaningful.remove_prefix(1);
      while (!meaningful.empty() && blank(meaningful.back())) meaningful.remove_suffix(1);
      if (!meaningful.empty()) return meaningful;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> fail() {
    invalid = done = true;
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> signature(std::string_view text) {
  std::string out;
  MeaningfulLines lines{text};
  while (auto line = lines.next()) {
    out.append(*line);
    out += '\n';
  }
  if (lines.invalid) return std::nullopt;
  return out;
}

bool hasSignature(std::string_view text) {
  MeaningfulLines lines{text};
  while (lines.next()) {
  }
  return !lines.invalid;
}

bool triviaOnly(std::string_view before, std::string_view after) {
  MeaningfulLines a{before}, b{after};
  while (true) {
    auto x = a.next();
    auto y = b.next();
    if (a.invalid || b.invalid) return false;
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

}  // namespace candidate_review
