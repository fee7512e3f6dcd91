#include "apply/toml_reading.h"

#include <algorithm>
#include <array>
#include <vector>

#include "desktop/toml_plus_plus.h"
#include "runtime/control.h"
#include "store/config_document.h"
#include "store/file_id.h"

namespace operations {

namespace {

// The key path a line read alone gives its one value (dotted keys as their parts), or
// none when the line alone is not exactly one key given one value.
std::optional<std::vector<std::string>> onlyKeyOf(std::string_view line) {
  // A header of an array of tables read alone is one key given one value too.
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '[') return std::nullopt;
  toml::parse_result parsed = toml::parse(line);
  if (!parsed) return std::nullopt;
  std::vector<std::string> path;
  const toml::table* table = &parsed.table();
  while (true) {
    if (table->size() != 1) return std::nullopt;
    // The iterator holds the pair it points at: it must outlive the names bound to it.
    const auto only = table->begin();
    const auto& [key, node] = *only;
    path.emplace_back(key.str());
    // A table that is not inline was made by the dotted key; an inline one is the value.
    const toml::table* inner = node.as_table();
    if (inner == nullptr || inner->is_inline()) return path;
    table = inner;
  }
}

// The line of `text` starting at `from`, with its line feed when it has one.
std::string_view lineAt(std::string_view text, size_t from) {
  const size_t feed = text.find('\n', from);
  return text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed + 1 - from);
}

// Each added key is looked for in the whole old text: past a few, reading the candidate
// costs less.
constexpr size_t kMostAdded = 8;

bool blankOrComment(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || line[first] == '#';
}

// Whether a line read where `line` stands is at the top level of a table, given that a
// TOML reader reads the text and no string over several lines opens above it: a whole
// entry on its line is (inside an array it would be an error), and so is a header
// without quotes (inside an array, ["x"] is an array; [x] an error).
bool atTopLevel(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  if (first != std::string_view::npos && line[first] == '[') {
    return line.find_first_of("\"'") == std::string_view::npos && static_cast<bool>(toml::parse(line));
  }
  return onlyKeyOf(line).has_value();
}

}  // namespace

std::optional<std::string> tomlReadingLost(std::string_view before, std::string_view after) {
  toml::parse_result read = toml::parse(after);
  if (read) return std::nullopt;
  if (!toml::parse(before)) return std::nullopt;
  const toml::parse_error& error = read.error();
  std::string out = "line " + std::to_string(error.source().begin.line) + ", column " +
                    std::to_string(error.source().begin.column) + ": ";
  out += error.description();
  return out;
}

bool plainlyStillRead(std::string_view before, std::string_view after) {
  // The changed lines: from the start of the line where the texts part to the end of
  // the line where they meet again.
  const size_t shorter = std::min(before.size(), after.size());
  size_t head = std::mismatch(before.begin(), before.begin() + shorter, after.begin()).first - before.begin();
  if (head == before.size() && head == after.size()) return true;
  head = head == 0 ? 0 : before.rfind('\n', head - 1) + 1;  // npos + 1 is the text's start
  const size_t most = shorter - head;
  size_t kept = std::mismatch(before.rbegin(), before.rbegin() + most, after.rbegin()).first - before.rbegin();
  // The lines kept start a line in both texts.
  const auto lineStart = [&](std::string_view text) { return kept == text.size() || text[text.size() - kept - 1] == '\n'; };
  if (!lineStart(before) || !lineStart(after)) {
    const size_t feed = before.find('\n', before.size() - kept);
    kept = feed == std::string_view::npos ? 0 : before.size() - feed - 1;
  }
  const std::string_view was = before.substr(head, before.size() - kept - head);
  const std::string_view now = after.substr(head, after.size() - kept - head);
  // Three quotes above a changed line may open a string the line belongs to; the lines
  // that change are each read alone below, which holds a string they open themselves.
  if (ConfigDocument::holdsTripleQuote(before.substr(0, head + was.size()))) return false;
  // An added entry whose key the old text spells nowhere declares nothing that meets
  // another declaration. An escape by number could spell any of a key's letters
  // otherwise; a short escape only a quote, a backslash or a control character.
  const bool escapes = before.find("\\u") != std::string_view::npos || before.find("\\U") != std::string_view::npos ||
                       before.find("\\x") != std::string_view::npos;
  const auto escapable = [](std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  std::vector<std::string> added;
  // The last line above that is neither blank nor a comment (none at the text's start).
  std::string_view last;
  for (size_t end = head; end > 0 && last.empty();) {
    const size_t start = end == 1 ? 0 : before.rfind('\n', end - 2) + 1;
    if (!blankOrComment(before.substr(start, end - start))) last = before.substr(start, end - start);
    end = start;
  }
  size_t i = 0, j = 0;
  while (j < now.size()) {
    const std::string_view b = lineAt(now, j);
    j += b.size();
    const std::string_view a = i < was.size() ? lineAt(was, i) : std::string_view();
    if (!a.empty() && a == b) {
      i += a.size();
      if (!blankOrComment(b)) last = b;
      continue;
    }
    const auto key = onlyKeyOf(b);
    if (!key) return false;
    if (!a.empty() && onlyKeyOf(a) == key) {
      // The same key given another value on its line.
      i += a.size();
    } else {
      const std::string& name = key->front();
      if (escapes || name.empty() || escapable(name) || before.find(name) != std::string_view::npos ||
          added.size() == kMostAdded || std::find(added.begin(), added.end(), name) != added.end() ||
          (!last.empty() && !atTopLevel(last))) {
        return false;
      }
      added.push_back(name);
    }
    last = b;
  }
  return i == was.size();
}

lm::Status keepTomlReadable(const Request& request, const ConfigDocument::ConfigFiles& files,
                            const LoadedFiles& loaded, const TouchedFiles& touched) {
  std::array<std::optional<std::string_view>, schema::kFileCount> given;
  for (const RawFile& raw : LM_TRY(rawFiles(request))) given[static_cast<size_t>(raw.file)] = raw.text;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    if (!touched[i] || loaded[i].shared != nullptr) continue;
    const std::string_view before = given[i] ? *given[i] : std::string_view(loaded[i].text);
    const std::string_view after = files.items[i].document.source();
    if (before == after || plainlyStillRead(before, after)) continue;
    if (auto reason = tomlReadingLost(before, after)) {
      std::string detail(schema::kFileNames[i]);
      detail += ".toml: ";
      detail += *reason;
      control::noteFailureDetail(lm::Error::ConflictingEdits, std::move(detail));
      return lm::Error::ConflictingEdits;
    }
  }
  return {};
}

}  // namespace operations
