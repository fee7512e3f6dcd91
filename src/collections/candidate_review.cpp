/*
 * Builds the review that compares a change request's candidate files with the loaded originals,
 * and writes that review as JSON. prepare walks the files in index order and lists each one whose
 * text differs. It uses the trivia check to decide whether any difference goes beyond comments,
 * blank lines or whitespace at a line's edges. write emits the members in a fixed order.
 */
#include "collections/candidate_review.h"

#include "store/generation.h"

namespace candidate_review {

std::string digest(const ConfigDocument::ConfigFiles& candidate) { return ConfigDocument::candidateDigest(candidate); }

Report prepare(std::string_view original_generation, const std::array<std::string_view, schema::kFileCount>& originals,
               const ConfigDocument::ConfigFiles& candidate) {
  Report report;
  report.original_generation = std::string(original_generation);
  // One file changed beyond trivia makes the whole report incomplete; a file changed only in
  // trivia is still listed but leaves the report complete.
  bool unproven = false;
  for (size_t i = 0; i < schema::kFileCount; ++i) {
    const std::string& now = candidate.items[i].document.source();
    if (now == originals[i]) continue;
    report.changed_files.push_back(schema::kFileNames[i]);
    if (!triviaOnly(originals[i], now)) unproven = true;
  }
  report.candidate_digest = digest(candidate);
  report.complete = !unproven;
  report.effects = {unproven ? std::string_view("unknown") : std::string_view("none")};
  if (unproven) report.reason = "effective_candidate_classification_unavailable";
  return report;
}

void write(lm::json::Writer& w, const Report& report) {
  w.beginObject();
  w.key("version").integer(report.version);
  w.key("original_generation").string(report.original_generation);
  w.key("candidate_digest").string(report.candidate_digest);
  w.key("changed_files").beginArray();
  for (auto name : report.changed_files) w.string(name);
  w.endArray();
  w.key("effects").beginArray();
  for (auto effect : report.effects) w.string(effect);
  w.endArray();
  w.key("complete").boolean(report.complete);
  // Absent optionals are written as null rather than omitted, so every report carries the same
  // keys.
  w.key("display_revision");
  if (report.display_revision) {
    w.string(*report.display_revision);
  } else {
    w.null();
  }
  w.key("protected_apply").boolean(report.protected_apply);
  w.key("reason");
  if (report.reason) {
    w.string(*report.reason);
  } else {
    w.null();
  }
  w.endObject();
}

}  // namespace candidate_review
