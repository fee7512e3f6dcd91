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

bool onlyOneLineValuesChanged(std::string_view before, std::string_view after) {
  // The changed lines: from the start of the line where the texts part to the end of
  // the line where they meet again.
  const size_t shorter = std::min(before.size(), after.size());
  size_t head = std::mismatch(before.begin(), before.begin() + shorter, after.begin()).first - before.begin();
  if (head == before.size() && head == after.size()) return true;
  head = head == 0 ? 0 : before.rfind('\n', head - 1) + 1;  // npos + 1 is the text's start
  const size_t most = shorter - head;
  const size_t tail = std::mismatch(before.rbegin(), before.rbegin() + most, after.rbegin()).first - before.rbegin();
  const std::string_view rest = before.substr(before.size() - tail);
  const size_t feed = rest.find('\n');
  const size_t kept = feed == std::string_view::npos ? 0 : rest.size() - feed - 1;
  const std::string_view was = before.substr(head, before.size() - kept - head);
  const std::string_view now = after.substr(head, after.size() - kept - head);
  // Three quotes above a changed line may open a string the line belongs to; the lines
  // that change are each read alone below, which holds a string they open themselves.
  if (ConfigDocument::holdsTripleQuote(before.substr(0, head + was.size()))) return false;
  size_t i = 0, j = 0;
  while (i < was.size() && j < now.size()) {
    const std::string_view a = lineAt(was, i), b = lineAt(now, j);
    if (a != b) {
      const auto key = onlyKeyOf(a);
      if (!key || key != onlyKeyOf(b)) return false;
    }
    i += a.size();
    j += b.size();
  }
  return i == was.size() && j == now.size();
}

lm::Status keepTomlReadable(const Request& request, const ConfigDocument::ConfigFiles& files,
                            const LoadedFiles& loaded, const TouchedFiles& touched) {
  std::array<std::optional<std::string_view>, schema::kFileCount> given;
  for (const RawFile& raw : LM_TRY(rawFiles(request))) given[static_cast<size_t>(raw.file)] = raw.text;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    if (!touched[i] || loaded[i].shared != nullptr) continue;
    const std::string_view before = given[i] ? *given[i] : std::string_view(loaded[i].text);
    const std::string_view after = files.items[i].document.source();
    if (before == after || onlyOneLineValuesChanged(before, after)) continue;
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
