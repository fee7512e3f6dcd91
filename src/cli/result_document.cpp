#include "cli/result_document.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "cli/failures.h"
#include "store/receipts.h"

namespace config_main {

namespace {

using lm::json::Value;

std::string_view saveOutcome(const control::Control& ctl, bool failed) {
  if (ctl.saved) return ctl.writing ? "saved" : "unchanged";
  if (ctl.writing) return "uncertain";
  return failed ? "failed" : "unchanged";
}

template <size_t N>
void textOrNull(lm::json::Writer& w, const std::optional<std::array<char, N>>& v) {
  if (v) {
    w.string(std::string_view(v->data(), N));
  } else {
    w.null();
  }
}

void memberOrNull(lm::json::Writer& w, const Value* object, std::string_view name) {
  const Value* v = object != nullptr ? object->find(name) : nullptr;
  if (v != nullptr) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

void writeResult(std::string& out, const control::Control& ctl, std::string_view snapshot,
                 std::optional<lm::Error> failure, bool receipt_available) {
  // The candidate's snapshot as this operation wrote it: read back and written again it
  // would come out as the same bytes, so it goes in as it stands, and so do its two
  // desktop members from where they were noted. Any other text (cut short, replaced,
  // handed in by a caller that noted nothing) is read back and written again.
  const control::SnapshotMarks& marks = ctl.snapshot;
  const bool as_written = marks.complete && marks.verbatim && marks.begin == 0 && marks.end == snapshot.size();
  std::optional<Value> parsed_snapshot;
  if (!as_written) {
    if (auto v = lm::json::parse(snapshot)) parsed_snapshot = std::move(*v);
  }
  const Value* snapshot_object =
      parsed_snapshot && parsed_snapshot->isObject() ? &*parsed_snapshot : nullptr;

  std::optional<Value> decision;
  size_t decision_bytes = 0;
  if (ctl.operation_id) {
    if (auto text = receipts::decision(*ctl.operation_id)) {
      decision_bytes = text->size();
      if (auto v = lm::json::parse(*text); v && v->isObject()) decision = std::move(*v);
    }
  }

  if (as_written) {
    // One allocation for the document, with room for the line feed the front end adds:
    // growing a string of many mebibytes copies all of it.
    constexpr size_t kOwnMembers = 2048;
    out.reserve(out.size() + kOwnMembers + decision_bytes + snapshot.size() +
                (marks.typography_end - marks.typography_begin) + (marks.cursor_end - marks.cursor_begin));
  }

  const bool failed = failure.has_value();
  lm::json::Writer w(out);
  w.beginObject();
  w.key("ok").boolean(!failed);
  w.key("protocol").integer(1);
  w.key("result_version").integer(1);
  w.key("save").string(saveOutcome(ctl, failed));
  w.key("reload").string(control::reloadStatusName(ctl.reload));

  w.key("reload_acknowledgement").beginObject();
  w.key("session");
  textOrNull(w, ctl.reload_session);
  w.key("generation");
  textOrNull(w, ctl.reload_generation);
  w.key("candidate_digest");
  textOrNull(w, ctl.reload_digest);
  size_t sequence_len = std::min<uint64_t>(ctl.reload_sequence_len, ctl.reload_sequence.size());
  w.key("sequence").string(std::string_view(ctl.reload_sequence.data(), sequence_len));
  w.endObject();

  w.key("display").string(control::displayOutcomeName(ctl.display));
  w.key("before_generation");
  textOrNull(w, ctl.before_generation);
  w.key("after_generation");
  textOrNull(w, ctl.saved || !failed ? ctl.after_generation : std::nullopt);
  w.key("candidate_digest");
  textOrNull(w, ctl.candidate_digest);
  w.key("files");
  memberOrNull(w, decision ? &*decision : nullptr, "files");

  w.key("toolkit").beginObject();
  w.key("typography");
  if (as_written) {
    w.raw(snapshot.substr(marks.typography_begin, marks.typography_end - marks.typography_begin));
  } else {
    memberOrNull(w, snapshot_object, "desktop_typography");
  }
  w.key("cursor");
  if (as_written) {
    w.raw(snapshot.substr(marks.cursor_begin, marks.cursor_end - marks.cursor_begin));
  } else {
    memberOrNull(w, snapshot_object, "desktop_cursor");
  }
  w.endObject();

  w.key("snapshot");
  if (as_written) {
    w.raw(snapshot);
  } else if (parsed_snapshot) {
    w.value(*parsed_snapshot);
  } else {
    w.null();
  }

  w.key("failure");
  if (failed) {
    w.beginObject();
    w.key("code").string(operations::errorCode(*failure));
    w.key("message").string(lm::errorName(*failure));
    w.key("retryable").boolean(*failure == lm::Error::ConfigWriterBusy && !ctl.writing);
    w.endObject();
  } else {
    w.null();
  }

  w.key("operation_id");
  if (ctl.operation_id) {
    w.string(*ctl.operation_id);
  } else {
    w.null();
  }
  w.key("receipt").string(ctl.operation_id && receipt_available ? "complete" : "unavailable");
  w.endObject();
}

}  // namespace config_main
