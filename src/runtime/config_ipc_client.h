#pragma once
// One connection to the compositor's configuration socket (named by LUMAREN_SOCKET).
//
// Lines of compact JSON go both ways: a request {"ipc":1,"id":N,"session":S,"op":OP,
// "params":P} and its reply {"id":N,"ok":...,"result"|"error":...}. A connection begins
// with "hello", which yields the session every later request carries and the
// compositor's capabilities. One budget of 5000 ms covers the whole connection from
// the moment its socket exists; it is never renewed, so a caller that needs more time
// opens a new connection.
//
// Usage: auto c = LM_TRY(Client::open()); auto r = c.call(op, params); c.close();
// Calls run one after another, never two at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"

namespace ConfigIpcClient {

inline constexpr int64_t kBudgetMs = 5000;
// Longest request object, without its line feed.
inline constexpr size_t kMaxRequestBytes = 65536;
// Longest reply line, its line feed included (4 MiB plus 64 KiB).
inline constexpr size_t kMaxReplyBytes = 4259840;
inline constexpr size_t kSessionBytes = 32;
inline constexpr std::string_view kPreviewFeaturePolicy = "display_preview_feature_policy_v1";

struct Client {
  int64_t deadline = 0;  // lm_now_ms() at which the connection's budget ends
  lm::Fd fd;
  uint32_t number = 0;   // number of the last request sent; the hello is 1
  std::string session;   // exactly kSessionBytes bytes once open
  bool preview_feature_policy = false;

  // Connects and says hello. Errors: CompositorUnavailable (no usable LUMAREN_SOCKET,
  // no socket, connect refused), InvalidReply (hello result without a 32-byte string
  // "session"), and every error of call(). Nothing stays open after a failure.
  static lm::Result<Client> open();

  // Sends one request and returns the reply's "result" as compact JSON text.
  // `params` is the operation's parameter object, already encoded ("{}" for none).
  // Errors: CompositorRequestTooLarge, CompositorTimeout, CompositorDisconnected,
  // InvalidReply, CompositorRejected, the compositor's display error names and the
  // JSON reader's errors for a malformed reply line. The client stays open either way.
  lm::Result<std::string> call(std::string_view op, std::string_view params = "{}");

  // Waits until the socket is ready for `events` (POLLOUT, POLLIN) within what is left
  // of the budget; CompositorTimeout once it is used up.
  lm::Status ready(int16_t events);

  // Closes the socket; never fails.
  void close();

  // call() without re-encoding: the reply's "result" value as parsed.
  lm::Result<lm::json::Value> callValue(std::string_view op, std::string_view params);
};

}  // namespace ConfigIpcClient
