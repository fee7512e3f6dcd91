/*
 * Confirms a configuration reload over the compositor socket and records the acknowledged session,
 * generation, digest and sequence in the control. When no connection opens, it runs the control
 * tool instead and checks its JSON answer. Both paths accept only the status "applied". Only the
 * socket path compares what was loaded with the generation and digest the control expects.
 */
#include "runtime/reload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "base/json.h"
#include "runtime/commands.h"
#include "runtime/config_ipc_client.h"

namespace reload {

namespace {

using lm::Error;
using lm::json::Type;
using lm::json::Value;

// The member's text when it is a string of exactly N bytes.
template <size_t N>
std::optional<std::array<char, N>> fixedText(const Value& ack, std::string_view name) {
  // The length is counted in bytes of the string's text, so 32 two-byte letters fail a 32-byte
  // field. A missing member, another type or another size yields nullopt.
  const Value* v = ack.find(name);
  if (v == nullptr || !v->isString() || v->text.size() != N) return std::nullopt;
  std::array<char, N> out;
  std::memcpy(out.data(), v->text.data(), N);
  return out;
}

template <size_t N>
bool differs(const std::optional<std::array<char, N>>& expected, const std::array<char, N>& loaded) {
  // An absent expectation never counts as a difference, so a control with nothing saved accepts
  // any acknowledged generation or digest.
  return expected.has_value() && *expected != loaded;
}

}  // namespace

lm::Status requestRecorded(control::Control& ctl) {
  auto opened = ConfigIpcClient::Client::open();
  // Only a failure to open falls back to the tool. Errors from the call after opening are returned
  // as they are.
  if (!opened) return request();
  ConfigIpcClient::Client client = std::move(*opened);

  std::string params;
  lm::json::Writer w(params);
  w.beginObject().key("action").string(kAction);
  w.key("fields").beginObject().endObject();
  w.endObject();
  auto answer = client.callValue("command", params);
  client.close();
  if (!answer) return answer.error();
  const Value& ack = *answer;
  if (!ack.isObject()) return Error::ReloadNotConfirmed;

  const Value* status = ack.find("status");
  if (status == nullptr || !status->isString() || status->text != "applied") return Error::ReloadNotConfirmed;
  auto generation = fixedText<16>(ack, "loaded_generation");
  auto digest = fixedText<64>(ack, "candidate_digest");
  auto session = fixedText<32>(ack, "session");
  const Value* sequence = ack.find("sequence");
  if (!generation || !digest || !session || sequence == nullptr || !sequence->isString() ||
      sequence->text.size() > kMaxSequenceBytes) {
    return Error::ReloadNotConfirmed;
  }

  ctl.reload_session = *session;
  ctl.reload_generation = *generation;
  ctl.reload_digest = *digest;
  // Zeroing first leaves no bytes of a longer earlier sequence past the new length. The copy is
  // bounded by the 20-byte check above.
  ctl.reload_sequence.fill(0);
  std::copy(sequence->text.begin(), sequence->text.end(), ctl.reload_sequence.begin());
  ctl.reload_sequence_len = sequence->text.size();

  if (differs(ctl.after_generation, *generation) || differs(ctl.candidate_digest, *digest)) {
    return Error::ReloadGenerationMismatch;
  }
  return {};
}

lm::Status request() {
  commands::Options options;
  options.argv = {"duzazuvure", "session", "reload", "--json"};
  options.stdout_limit = kToolStdoutLimit;
  options.stderr_limit = kToolStderrLimit;
  process::RunResult run = LM_TRY(commands::run(options));
  if (!run.term.succeeded()) return Error::ReloadFailed;

  Value answer = LM_TRY(lm::json::parse(run.stdout));
  if (!answer.isObject()) return Error::ReloadNotConfirmed;
  const Value* ok = answer.find("ok");
  const Value* status = answer.find("status");
  if (ok == nullptr || ok->type != Type::Bool || !ok->boolean) return Error::ReloadNotConfirmed;
  if (status == nullptr || !status->isString() || status->text != "applied") return Error::ReloadNotConfirmed;
  return {};
}

}  // namespace reload
