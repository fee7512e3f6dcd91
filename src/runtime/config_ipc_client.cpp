/*
 * A client for a compositor reached over the unix stream socket named by LUMAREN_SOCKET, speaking
 * one JSON object per line. open connects and sets a single deadline, kBudgetMs ahead, that every
 * later poll is measured against. It then sends "hello" as request 1 with an empty session and
 * keeps the session and optional capability it returns. callValue numbers each request, writes it
 * whole, reads up to the first line feed and hands that line to decodeReply, which checks the id
 * and maps errors.
 */
#include "runtime/config_ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/errors.h"
#include "runtime/process.h"

namespace ConfigIpcClient {
namespace {

using lm::Error;

constexpr size_t kChunkBytes = 4096;

// The reply line of one request: its "result" on success, else the mapped error.
lm::Result<lm::json::Value> decodeReply(std::string_view line, std::string_view id) {
  // The reply must be an object whose "id" string equals the request id and whose "ok" is a
  // boolean. When ok is true, "result" is moved out. When false, error.code becomes that error
  // only if it names a display error; otherwise, or when code is missing, the result is
  // CompositorRejected.
  lm::json::Value reply = LM_TRY(lm::json::parse(line));
  if (!reply.isObject()) return Error::InvalidReply;
  const lm::json::Value* rid = reply.find("id");
  if (rid == nullptr || !rid->isString() || rid->text != id) return Error::InvalidReply;
  const lm::json::Value* ok = reply.find("ok");
  if (ok == nullptr || ok->type != lm::json::Type::Bool) return Error::InvalidReply;
  if (ok->boolean) {
    lm::json::Value* result = reply.find("result");
    if (result == nullptr) return Error::InvalidReply;
    return std::move(*result);
  }
  const lm::json::Value* error = reply.find("error");
  if (error == nullptr || !error->isObject()) return Error::CompositorRejected;
  const lm::json::Value* code = error->find("code");
  if (code == nullptr || !code->isString()) return Error::CompositorRejected;
  Error named;
  if (lm::errorFromName(code->text, &named) && lm::isDisplayError(named)) return named;
  return Error::CompositorRejected;
}

}  // namespace

lm::Result<Client> Client::open() {
  std::optional<std::string> path = lm::envNonEmpty("LUMAREN_SOCKET");
  if (!path) return Error::CompositorUnavailable;
  sockaddr_un addr{};
  // The path must be absolute and shorter than sun_path, so the zero-filled addr{} leaves the name
  // terminated.
  if ((*path)[0] != '/' || path->size() >= sizeof(addr.sun_path)) return Error::CompositorUnavailable;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());

  Client c;
  c.fd = lm::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c.fd.valid()) return Error::CompositorUnavailable;
  // Set once here; since ready() reads this field, hello and every later call share this one
  // budget.
  c.deadline = lm_now_ms() + kBudgetMs;
  // A unix stream connect either completes at once or fails (EAGAIN: the listener's
  // backlog is full); a compositor that busy is treated as absent.
  if (::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Error::CompositorUnavailable;
  }

  lm::json::Value hello = LM_TRY(c.callValue("hello", "{}"));
  if (!hello.isObject()) return Error::InvalidReply;
  const lm::json::Value* session = hello.find("session");
  // The session must be exactly kSessionBytes long; a missing or non-bool policy capability leaves
  // preview_feature_policy as it was.
  if (session == nullptr || !session->isString() || session->text.size() != kSessionBytes) {
    return Error::InvalidReply;
  }
  c.session = session->text;
  if (const lm::json::Value* caps = hello.find("capabilities"); caps != nullptr && caps->isObject()) {
    const lm::json::Value* policy = caps->find(kPreviewFeaturePolicy);
    if (policy != nullptr && policy->type == lm::json::Type::Bool) c.preview_feature_policy = policy->boolean;
  }
  return c;
}

lm::Result<std::string> Client::call(std::string_view op, std::string_view params) {
  lm::json::Value result = LM_TRY(callValue(op, params));
  return lm::json::stringify(result);
}

lm::Result<lm::json::Value> Client::callValue(std::string_view op, std::string_view params) {
  // The id is the request's number as a string; request 1 sends an empty session because none is
  // known yet.
  ++number;
  std::string id = std::to_string(number);
  std::string request;
  lm::json::Writer w(request);
  w.beginObject();
  w.key("ipc").integer(1);
  w.key("id").string(id);
  w.key("session").string(number == 1 ? std::string_view() : std::string_view(session));
  w.key("op").string(op);
  w.key("params").raw(params);
  w.endObject();
  // The size is checked before the line feed is appended, so the feed does not count against
  // kMaxRequestBytes.
  if (request.size() > kMaxRequestBytes) return Error::CompositorRequestTooLarge;
  request.push_back('\n');

  std::string_view rest = request;
  while (!rest.empty()) {
    LM_TRY(ready(POLLOUT));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and partial writes
    // loop on the rest.
    ssize_t n = ::sendto(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL, nullptr, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error::CompositorDisconnected;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string buffer;
  size_t line_end = std::string::npos;
  while (line_end == std::string::npos) {
    LM_TRY(ready(POLLIN));
    char chunk[kChunkBytes];
    ssize_t n = ::recvfrom(fd.get(), chunk, sizeof(chunk), 0, nullptr, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error::CompositorDisconnected;
    }
    if (n == 0) return Error::CompositorDisconnected;
    // Only the new bytes can hold the line feed; bytes after it are dropped and do
    // not count against the limit.
    std::string_view fresh(chunk, static_cast<size_t>(n));
    size_t nl = fresh.find('\n');
    if (nl != std::string_view::npos) fresh = fresh.substr(0, nl + 1);
    // For example, 4000 buffered bytes plus 200 up to and including the feed are checked as 4200
    // against kMaxReplyBytes.
    if (buffer.size() + fresh.size() > kMaxReplyBytes) return Error::InvalidReply;
    // line_end indexes the feed within buffer, and the line handed to decodeReply stops just
    // before it.
    if (nl != std::string_view::npos) line_end = buffer.size() + nl;
    buffer.append(fresh);
  }
  return decodeReply(std::string_view(buffer).substr(0, line_end), id);
}

lm::Status Client::ready(int16_t events) {
  for (;;) {
    int64_t remaining = deadline - lm_now_ms();
    if (remaining <= 0) return Error::CompositorTimeout;
    pollfd p{fd.get(), events, 0};
    // poll waits at most the milliseconds left, and a zero return means the budget ran out.
    int r = ::poll(&p, 1, static_cast<int>(remaining));
    if (r > 0) return {};
    // A signal is not the end of the budget: wait again for what is left of it.
    if (r < 0 && errno == EINTR) continue;
    return Error::CompositorTimeout;
  }
}

void Client::close() { fd.reset(); }

}  // namespace ConfigIpcClient
