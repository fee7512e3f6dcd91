// Whole-table and key edits of generated files written the way people write them
// (document_generator.h): after any sequence of deletes, moves, adds, appends, sets and
// unsets, a TOML reader reads the file as the old data with exactly the edit, every
// table keeps its own text, no comment changes its owner, and a table appended as the
// editors append it is parted as the others are.
#include <cstdlib>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/config_document.h"
#include "support/document_generator.h"
#include "support/document_reference.h"
#include "support/toml_reader.h"

namespace ConfigDocument {
namespace {

using lmtest::document_reference::layoutProblem;
using lmtest::document_reference::orderAfterDelete;
using lmtest::document_reference::orderAfterMove;
using lmtest::document_reference::Reference;
using lmtest::document_reference::reference;

using Generator = lmtest::document_generator::Generator<lmtest::document_generator::RandomChoices>;

// Each comment line of the text (never a line of a value written over several lines)
// with the table whose own text holds it, and where it starts.
struct Owned {
  size_t at;
  std::string line;
  size_t table;
};
std::vector<Owned> commentOwners(std::string_view text) {
  const Reference ref = reference(text);
  const auto lines = lmtest::document_reference::splitLines(text);
  const auto strings = lmtest::document_reference::readStrings(text, lines);
  std::vector<Owned> out;
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::string_view line = text.substr(lines[l].start, lines[l].end - lines[l].start);
    const size_t first = line.find_first_not_of(" \t\r");
    if (strings.continues[l] || first == std::string_view::npos || line[first] != '#') continue;
    const size_t t = static_cast<size_t>(std::upper_bound(ref.own_starts.begin(), ref.own_starts.end() - 1,
                                                          lines[l].start) - ref.own_starts.begin()) - 1;
    out.push_back({lines[l].start, std::string(line), t});
  }
  return out;
}
std::vector<std::pair<std::string, size_t>> owners(const std::vector<Owned>& owned) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& o : owned) out.emplace_back(o.line, o.table);
  return out;
}

TEST(ConfigDocumentProperty, WholeTableEditsOfGeneratedFilesKeepEveryOwnerAndStayValid) {
  namespace gen_ns = lmtest::document_generator;
  // LM_DOCUMENT_SEED and LM_DOCUMENT_ROUNDS run other and longer series by hand.
  const char* seed = std::getenv("LM_DOCUMENT_SEED");
  const char* rounds_text = std::getenv("LM_DOCUMENT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 600;
  Generator gen{{std::mt19937(seed != nullptr ? std::strtoul(seed, nullptr, 10) : 20261213)}};
  std::vector<std::string> sample;  // results Python's TOML reader checks as well
  size_t edits = 0, values_over_lines = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text = gen.file();
    if (round < 12) sample.push_back(text);
    for (int step = 0; step < 8; ++step) {
      const Reference ref = reference(text);
      const auto data = lmtest::tomlData(text);
      ASSERT_TRUE(data.has_value()) << text;
      for (size_t e = 0; e < ref.entries.size(); ++e) values_over_lines += ref.value_ends[e] != std::string::npos;
      Document doc(text);
      const gen_ns::Step step = gen_ns::randomEdit(gen, doc, ref, *data);
      if (step.op == gen_ns::Step::none) continue;
      ASSERT_FALSE(step.failed) << step.what << "\n" << text;
      ++edits;
      const std::string& after = doc.source();
      SCOPED_TRACE(step.what + " of:\n" + text + "\n---- gives:\n" + after);
      // The data a TOML reader finds is the old data with exactly the edit.
      const auto read = lmtest::tomlData(after);
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(*read == step.want);
      if (step.order) {
        ASSERT_EQ(layoutProblem(text, after, *step.order), "");
      } else if (step.op == gen_ns::Step::append_laid_out) {
        ASSERT_EQ(gen_ns::appendLayoutProblem(text, after, step.appended), "");
      } else {
        // Keys and tables added, keys taken away or set: every comment that stays keeps
        // the table it belonged to, and no comment comes to stand above an added key.
        auto before_owners = commentOwners(text);
        const auto after_owners = commentOwners(after);
        if (step.op == gen_ns::Step::unset) {
          // The unset key's own comments (the run right above its line) go with it.
          const size_t from = ref.entry_starts[step.entry], to = ref.entry_lines[step.entry].start;
          std::erase_if(before_owners, [&](const Owned& o) { return o.at >= from && o.at < to; });
        }
        ASSERT_EQ(owners(after_owners), owners(before_owners));
        if (step.op == gen_ns::Step::add) {
          const size_t at = after.find(step.key + " = 1");
          ASSERT_NE(at, std::string::npos);
          for (const auto& o : after_owners) {
            ASSERT_FALSE(o.at + o.line.size() + 1 == at) << "under " << o.line;
          }
        }
      }
      if (round < 12) sample.push_back(after);
      text = after;
    }
  }
  EXPECT_GT(edits, 3000u);
  EXPECT_GT(values_over_lines, 1000u);
  for (const auto& text : sample) {
    auto reading = lmtest::readToml(text);
    if (!reading.available) break;
    EXPECT_TRUE(reading.ok) << reading.error << "\n" << text;
  }
}

}  // namespace
}  // namespace ConfigDocument
