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

// The snapshot as this operation wrote it, noted as it was written: read back and
// written again it would come out as the same bytes, so it can go in as it stands.
bool asWritten(const control::SnapshotMarks& marks, std::string_view snapshot) {
  return marks.complete && marks.verbatim && marks.begin == 0 && marks.end == snapshot.size();
}

// The members, in their order; `snapshot_value` writes the value of "snapshot". The
// toolkit members come from `snapshot` where they were noted when it is as written,
// else from `snapshot_object` (the snapshot read back) when there is one.
template <class SnapshotValue>
void writeDocument(lm::json::Writer& w, const control::Control& ctl, std::string_view snapshot, bool as_written,
                   const Value* snapshot_object, const Value* decision, std::optional<lm::Error> failure,
                   bool receipt_available, SnapshotValue&& snapshot_value) {
  const control::SnapshotMarks& marks = ctl.snapshot;
  const bool failed = failure.has_value();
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
  memberOrNull(w, decision, "files");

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
  snapshot_value(w);

  w.key("failure");
  if (failed) {
    w.beginObject();
    w.key("code").string(operations::errorCode(*failure));
    w.key("message").string(lm::errorName(*failure));
    w.key("retryable").boolean(*failure == lm::Error::ConfigWriterBusy && !ctl.writing);
    const std::string_view detail = control::failureDetail(ctl, *failure);
    if (!detail.empty()) w.key("detail").string(detail);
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

// The operation's decision receipt, when it has an id and the receipt reads as an object.
std::optional<Value> readDecision(const control::Control& ctl) {
  if (!ctl.operation_id) return std::nullopt;
  auto text = receipts::decision(*ctl.operation_id);
  if (!text) return std::nullopt;
  auto v = lm::json::parse(*text);
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

void writeResult(std::string& out, const control::Control& ctl, std::string_view snapshot,
                 std::optional<lm::Error> failure, bool receipt_available) {
  // Any text but the one noted as written (cut short, replaced, handed in by a caller
  // that noted nothing) is read back and written again.
  const bool as_written = asWritten(ctl.snapshot, snapshot);
  std::optional<Value> parsed_snapshot;
  if (!as_written) {
    if (auto v = lm::json::parse(snapshot)) parsed_snapshot = std::move(*v);
  }
  const Value* snapshot_object = parsed_snapshot && parsed_snapshot->isObject() ? &*parsed_snapshot : nullptr;
  const std::optional<Value> decision = readDecision(ctl);
  lm::json::Writer w(out);
  writeDocument(w, ctl, snapshot, as_written, snapshot_object, decision ? &*decision : nullptr, failure,
                receipt_available, [&](lm::json::Writer& w) {
                  if (as_written) {
                    w.raw(snapshot);
                  } else if (parsed_snapshot) {
                    w.value(*parsed_snapshot);
                  } else {
                    w.null();
                  }
                });
}

void ResultInPlace::write(const control::Control& ctl, std::optional<lm::Error> failure, bool receipt_available) {
  takeBack();
  if (!asWritten(ctl.snapshot, output_)) {
    std::string document;
    writeResult(document, ctl, output_, failure, receipt_available);
    aside_ = std::move(output_);
    output_ = std::move(document);
    moved_aside_ = true;
    return;
  }
  // Everything but the snapshot, written around an empty place for it, then put on
  // either side of it where it stands.
  const std::optional<Value> decision = readDecision(ctl);
  std::string around;
  size_t place = 0;
  lm::json::Writer w(around);
  writeDocument(w, ctl, output_, true, nullptr, decision ? &*decision : nullptr, failure, receipt_available,
                [&](lm::json::Writer& w) {
                  place = around.size();
                  w.raw("");
                });
  const std::string_view text(around);
  // Within the snapshot's own reserve this moves it in place; the front end's final line
  // feed fits too.
  output_.reserve(output_.size() + around.size() + 1);
  output_.insert(0, text.substr(0, place));
  output_.append(text.substr(place));
  head_ = place;
  tail_ = around.size() - place;
}

void ResultInPlace::takeBack() {
  if (moved_aside_) {
    output_ = std::move(aside_);
    moved_aside_ = false;
  } else {
    output_.erase(output_.size() - tail_);
    output_.erase(0, head_);
  }
  head_ = tail_ = 0;
}

}  // namespace config_main
