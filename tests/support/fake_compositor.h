#pragma once
// A stand-in for the compositor's configuration socket, for tests.
//
// It listens on a unix socket, answers "hello" with a session and capabilities, and
// answers every other operation from a script: per operation name a reply spec (a
// result, an error code or raw bytes; a delay; the reply in chunks; a close before
// the line feed; silence), optionally running a hook when the operation arrives.
// Every request line is logged in memory and, when the script names a file, there too.
//
// As a thread inside a test:
//   lmtest::FakeScript script;
//   script.on("display.preview.features").result = R"({"hdr":true})";
//   lmtest::FakeCompositor fake(dir / "s", script);       // listening on return
//   ... run the code under test with LUMAREN_SOCKET=fake.socket() ...
//   fake.waitIdle();  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "..."}));
//
// As a program (`fake_compositor SOCKET SCRIPT.json`, path LUMAREN_BIN_fake_compositor):
// the script file uses the JSON form below; the socket path appears only once it is
// listening (it is bound under another name and renamed), so a starter waits for the
// path to exist (FakeCompositorProcess does). SIGTERM or SIGINT ends it, and so does
// "lifetime_ms" (default 120000) so that a forgotten one never lingers.
//
// Script JSON (every member optional; an unknown member is refused):
//   {"session": "<32 bytes>",
//    "capabilities": {...} | null,        // null: the hello carries no "capabilities"
//    "log": "/path/requests.log",         // every request line appended, one per line
//    "lifetime_ms": 120000,
//    "ops": {"<op>": REPLY | [REPLY, ...]}}  // a list is used in turn, its last repeats
//   REPLY: {"result": <any JSON>, "error": "<code>", "raw": "<bytes sent as they are>",
//           "delay_ms": N, "chunk_bytes": N, "chunk_delay_ms": N,
//           "close_before_newline": true, "silent": true,
//           "write": {"path": "...", "text": "..."}, "reload_ack": true}
// A reply without result, error, raw or reload_ack answers "result": null.
// "reload_ack" answers like a compositor that has just loaded the configuration files:
// {"status":"applied","loaded_generation":G,"candidate_digest":D,"session":S,
// "sequence":N}, G and D computed from the files as the fake's environment (the
// LUMAREN_* overrides, XDG_CONFIG_HOME, HOME) locates them when the request arrives
// (after "write"), S the script's session and N the arrival number of the operation
// ("1" for its first arrival); when the files cannot be read it answers the error
// code "config_unreadable". An operation the script
// does not name is refused with the code "unknown_operation"; "hello" answers
// {"session", "capabilities"} unless the script names it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace lmtest {

struct FakeReply {
  // Exactly one of these four decides the bytes; none means "result": null.
  std::optional<std::string> result;  // JSON text: {"id":<id>,"ok":true,"result":<result>}
  std::optional<std::string> error;   // code: {"id":<id>,"ok":false,"error":{"code":<code>}}
  std::optional<std::string> raw;     // sent exactly as given (no line feed added)
  bool reload_ack = false;            // the acknowledgement of a reload (see above)
  int delay_ms = 0;                   // before the first byte is sent
  size_t chunk_bytes = 0;             // > 0: sent in pieces of this size ...
  int chunk_delay_ms = 20;            // ... with this pause between them
  bool close_before_newline = false;  // send the reply up to its line feed, then hang up
  bool silent = false;                // never answer (the connection stays open)
  // Run when the operation arrives, before the reply: a file written whole, and/or
  // code of the test (thread mode only) given the operation name and the request line.
  std::optional<std::string> write_path;
  std::string write_text;
  std::function<void(std::string_view op, std::string_view line)> hook;
};

inline constexpr std::string_view kFakeSession = "fake-session-0123456789abcdefghi";

struct FakeScript {
  std::string session = std::string(kFakeSession);
  // JSON text of the hello's "capabilities"; empty: the member is left out.
  std::string capabilities = R"({"display_preview_feature_policy_v1":true})";
  std::map<std::string, std::vector<FakeReply>, std::less<>> ops;
  std::string log_path;
  int64_t lifetime_ms = 120000;  // program mode only

  // The reply list of `op`, created on first use; returns its first reply to fill in.
  FakeReply& on(std::string_view op);
  // Appends one more reply for `op` (the n-th arrival takes the n-th reply).
  FakeReply& then(std::string_view op);
};

// Reads the JSON form of a script. Errors: the JSON reader's, UnknownField for a
// member it does not know, InvalidArgument for a member of the wrong type.
lm::Result<FakeScript> parseFakeScript(std::string_view text);

// Serves a script on a thread of the calling process.
class FakeCompositor {
 public:
  // Listens on `socket_path` (replacing a stale file) before returning; aborts the
  // test program when the socket cannot be set up.
  FakeCompositor(std::string socket_path, FakeScript script);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  const std::string& socket() const { return path_; }
  // "LUMAREN_SOCKET=<path>", for a child's environment.
  std::string env() const { return "LUMAREN_SOCKET=" + path_; }
  // Every request line received so far (without its line feed), in order.
  std::vector<std::string> requests() const;
  // The "op" of each request so far ("" for a line that is not a request).
  std::vector<std::string> ops() const;
  size_t count(std::string_view op) const;
  size_t connections() const;
  // Waits until every accepted connection has been closed by its client and no
  // request is being answered; false when that takes longer than `timeout_ms`.
  bool waitIdle(int timeout_ms = 10000) const;
  // Stops serving and removes the socket; the destructor does it too.
  void stop();

  struct State;

 private:
  std::string path_;
  State* state_ = nullptr;
  std::thread thread_;
  int stop_pipe_[2] = {-1, -1};
};

// Runs the fake_compositor program on `socket_path` with the script file
// `script_path`, waiting until it listens; the destructor ends it (SIGTERM, then
// reaps it). `binary` is the program's path, normally LUMAREN_BIN_fake_compositor.
class FakeCompositorProcess {
 public:
  FakeCompositorProcess(const std::string& binary, std::string socket_path, const std::string& script_path);
  ~FakeCompositorProcess();
  FakeCompositorProcess(const FakeCompositorProcess&) = delete;
  FakeCompositorProcess& operator=(const FakeCompositorProcess&) = delete;
  const std::string& socket() const { return path_; }
  pid_t pid() const { return pid_; }
  // Ends the program and returns its wait status.
  int stop();

 private:
  std::string path_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The program's body: serves `script` on `socket_path` until `stop_fd` becomes
// readable or the script's lifetime ends. Returns the exit status.
int runFakeCompositor(const std::string& socket_path, const FakeScript& script, int stop_fd);

}  // namespace lmtest
