#include "store/trivia.h"

#include <array>
#include <cstring>

namespace candidate_review {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Bytes that end a run of ordinary bytes outside quotes, and inside double quotes.
constexpr auto kOutside = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\''] = t['#'] = true;
  return t;
}();
constexpr auto kInBasic = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\\'] = true;
  return t;
}();

// Walks a text's meaningful lines one at a time, without building the signature: the
// comparison of two large texts then needs no copy of either and stops at the first
// line that differs. Runs of ordinary bytes are skipped by table, since the walk visits
// every byte of every line.
struct MeaningfulLines {
  std::string_view text;
  size_t pos = 0;
  bool done = false;
  bool invalid = false;

  // The next meaningful line, or none at the end of the text or at a line that gives
  // the text no signature (then `invalid`).
  std::optional<std::string_view> next() {
    while (!done) {
      const char* const base = text.data() + pos;
      const void* found = pos < text.size() ? std::memchr(base, '\n', text.size() - pos) : nullptr;
      const size_t n = found == nullptr ? text.size() - pos : static_cast<size_t>(static_cast<const char*>(found) - base);
      const std::string_view line(base, n);
      if (found == nullptr) {
        done = true;
      } else {
        pos += n + 1;
      }
      size_t end = n;
      size_t i = 0;
      while (true) {
        while (i < n && !kOutside[static_cast<unsigned char>(line[i])]) ++i;
        if (i == n) break;
        const char c = line[i];
        if (c == '#') {
          end = i;
          break;
        }
        if (i + 2 < n && line[i + 1] == c && line[i + 2] == c) return fail();
        ++i;
        if (c == '\'') {
          const void* close = i < n ? std::memchr(line.data() + i, '\'', n - i) : nullptr;
          if (close == nullptr) return fail();
          i = static_cast<size_t>(static_cast<const char*>(close) - line.data()) + 1;
          continue;
        }
        // A backslash inside double quotes makes the next byte ordinary.
        while (true) {
          while (i < n && !kInBasic[static_cast<unsigned char>(line[i])]) ++i;
          if (i >= n) return fail();
          if (line[i] == '"') break;
          i += 2;
        }
        ++i;
      }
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

std::optional<size_t> meaningfulLineCount(std::string_view text) {
  size_t count = 0;
  MeaningfulLines lines{text};
  while (lines.next()) ++count;
  if (lines.invalid) return std::nullopt;
  return count;
}

}  // namespace candidate_review
