#pragma once
// Text helpers the tests share: files that may be missing, JSON given inline, the
// outcome of an edit, and the parts of a golden document that differ per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "support/sandbox.h"

namespace lmtest {

// The file's bytes; none when it does not exist.
inline std::optional<std::string> contentOf(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  return readFile(path);
}

// A file of the source tree, by its path relative to the tree's root.
inline std::string sourceFile(std::string_view relative) {
  return readFile(std::string(LUMAREN_SOURCE_DIR) + "/" + std::string(relative));
}

// The text parsed; a failure of the test (and null) when it is not JSON.
inline lm::json::Value json(std::string_view text) {
  auto v = lm::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : lm::json::Value{};
}

// The text of the first string member of that name in a JSON text, found by its
// spelling; "<absent>" when there is none.
inline std::string stringMember(const std::string& doc, const std::string& name) {
  auto at = doc.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 4;
  return doc.substr(at, doc.find('"', at) - at);
}

// The generation of the files in the sandbox as they stand.
inline std::string currentGeneration(const Sandbox& sb) {
  auto r = sb.config({"snapshot"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto doc = lm::json::parse(r.out);
  return doc && doc->find("generation") != nullptr ? doc->find("generation")->text : std::string();
}

// A request with these members, prepared against the files as they stand.
inline std::string requestFor(const Sandbox& sb, const std::string& members) {
  return R"({"protocol":1,"expected_generation":")" + currentGeneration(sb) + "\"," + members + "}";
}

// What an edit left: the text, or "error: " and the name of the error it returned.
inline std::string textOrError(const lm::Status& status, std::string text) {
  if (!status.has_value()) return std::string("error: ") + std::string(lm::errorName(status.error()));
  return text;
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Display identities cover the paths and the generation, which differ per run: each
// distinct one becomes @DISPLAY_ID_n@ in order of first appearance, so the document
// still shows which members name the same table.
inline std::string maskDisplayIds(std::string text) {
  const std::string prefix = "display-v1:";
  std::vector<std::string> seen;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(prefix, pos)) != std::string::npos;) {
    const std::string id = text.substr(at, prefix.size() + 64);
    if (id.size() != prefix.size() + 64 ||
        id.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) {
      out += text.substr(pos, at + prefix.size() - pos);
      pos = at + prefix.size();
      continue;
    }
    size_t n = std::find(seen.begin(), seen.end(), id) - seen.begin();
    if (n == seen.size()) seen.push_back(id);
    out += text.substr(pos, at - pos) + "@DISPLAY_ID_" + std::to_string(n) + "@";
    pos = at + id.size();
  }
  return out + text.substr(pos);
}

// A fresh sandbox whose configuration file `file` holds `before`, and a request of these
// members applied to it against the generation it has: the command's outcome and the
// file as it then stands.
struct Applied {
  RunResult run;
  std::string written;
};
inline Applied appliedTo(std::string_view file, std::string_view before, std::string_view members) {
  Sandbox sb;
  writeFile(sb.file(file), before);
  const lm::json::Value snapshot = json(sb.config({"snapshot"}).out);
  const lm::json::Value* generation = snapshot.find("generation");
  const std::string request = R"({"protocol":1,"expected_generation":")" +
                              (generation != nullptr ? generation->text : std::string()) + "\"," +
                              std::string(members) + "}";
  RunResult run = sb.config({"apply", "--request", "-"}, request);
  return {std::move(run), readFile(sb.file(file))};
}

}  // namespace lmtest
