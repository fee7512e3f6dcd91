/*
 * Tests the configuration-socket client against a scripted fake compositor that LUMAREN_SOCKET
 * points at. The tests cover socket path rules, exact and numbered request lines, hello
 * validation, reply framing and error mapping, both size limits, tolerance of signals, and the
 * single 5000 ms budget. Each test fills a FakeScript with replies keyed by operation, starts the
 * fake, opens a Client, calls and closes. A test that inspects what was sent first waits for the
 * fake to go idle, so the recorded lines are complete. outcome() folds any result into one string
 * so case tables compare a single value.
 */
#include "runtime/config_ipc_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "runtime/process.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace ConfigIpcClient {
namespace {

using lm::Error;
using lmtest::FakeCompositor;
using lmtest::FakeScript;

// A fake compositor in a fresh directory, with LUMAREN_SOCKET pointing at it.
struct Compositor {
  // Members are built in declaration order: the directory exists before the fake creates its
  // socket inside it, and the variable is set only once the fake's socket path is known.
  // Destruction runs in reverse, so the variable is restored before the fake and the directory go
  // away.
  lmtest::TempDir dir;
  FakeCompositor fake;
  lmtest::EnvGuard env;
  explicit Compositor(FakeScript script, const std::string& name = "s")
      : fake(dir / name, std::move(script)), env("LUMAREN_SOCKET", fake.socket()) {}
};

// Failures read as "error <name>" in expectations, so every mismatch message shows the error by
// name.
std::string errorText(Error e) { return std::string(lm::errorName(e)); }

// A string result shows its text, any other successful result shows "ok", and a failure shows
// "error <name>". This lets each case in a table be checked with one EXPECT_EQ.
template <class T>
std::string outcome(const lm::Result<T>& r) {
  if (!r) return "error " + errorText(r.error());
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return "ok";
  }
}

TEST(ConfigIpcClient, SocketVariableMustNameAnAbsolutePathThatFits) {
  lmtest::TempDir dir;
  // Fills the name with 'x' so the whole path is exactly 107 bytes whatever the temp directory's
  // length. For example, a 20-byte directory plus the slash leaves 86 filler bytes; appending "y"
  // below makes the 108-byte case.
  std::string at107 = dir.path + "/" + std::string(107 - dir.path.size() - 1, 'x');
  ASSERT_EQ(at107.size(), 107u);
  struct Case {
    std::optional<std::string> value;
    const char* why;
  };
  // Every one of these values, including a well-formed path with no listener behind it, must end
  // in CompositorUnavailable rather than any other error.
  const Case refused[] = {
      {std::nullopt, "unset"},
      {"", "empty"},
      {"relative/socket", "relative"},
      {at107 + "y", "108 bytes"},
      {dir / "nobody-listens", "connect refused"},
  };
  for (const Case& c : refused) {
    // A nullopt value stands for the variable being absent, the "unset" case.
    lmtest::EnvGuard env("LUMAREN_SOCKET", c.value);
    auto r = Client::open();
    EXPECT_EQ(outcome(r), "error CompositorUnavailable") << c.why;
  }

  // The 107-byte path is accepted once something listens there; the fake's default script answers
  // hello with kFakeSession and a true policy capability.
  FakeCompositor fake(at107, FakeScript{});
  lmtest::EnvGuard env("LUMAREN_SOCKET", at107);
  auto r = Client::open();
  ASSERT_TRUE(r.has_value()) << errorText(r.error());
  EXPECT_EQ(r->session, lmtest::kFakeSession);
  EXPECT_TRUE(r->preview_feature_policy);
  r->close();
}

TEST(ConfigIpcClient, RequestLinesAreExactAndNumberedAndRepliesComeBackCompact) {
  FakeScript script;
  // Any 32 bytes: one that needs escaping shows it is written back as a JSON string.
  script.session = "quote\"slash\\tab\t-0123456789abcde";
  ASSERT_EQ(script.session.size(), 32u);
  // Spaces, the trailing zero in 2.50 and member order test re-encoding: the reply comes back
  // compact, as 2.5, and with "b" still before "a".
  script.on("display.snapshot").result = R"( { "b" : [1, 2.50, "x/y"], "a" : {} } )";
  script.on("display.preview.evidence").result = "\"e\"";
  Compositor c(script);

  auto client = Client::open();
  ASSERT_TRUE(client.has_value()) << errorText(client.error());
  EXPECT_EQ(client->session, script.session);
  EXPECT_EQ(outcome(client->call("display.snapshot")), R"({"b":[1,2.5,"x/y"],"a":{}})");
  EXPECT_EQ(outcome(client->call("display.preview.evidence", R"({"token":"t"})")), "\"e\"");
  client->close();

  // Waiting for idle before reading requests() ensures all three lines have reached the fake.
  ASSERT_TRUE(c.fake.waitIdle());
  // The same session as it must appear inside a request: quote and backslash escaped, tab written
  // as \t.
  const std::string session = R"("quote\"slash\\tab\t-0123456789abcde")";
  // Ids are sent as JSON strings counting from "1", the hello carries an empty session, and a call
  // without params sends {}.
  EXPECT_EQ(c.fake.requests(), (std::vector<std::string>{
                                   R"({"ipc":1,"id":"1","session":"","op":"hello","params":{}})",
                                   R"({"ipc":1,"id":"2","session":)" + session +
                                       R"(,"op":"display.snapshot","params":{}})",
                                   R"({"ipc":1,"id":"3","session":)" + session +
                                       R"(,"op":"display.preview.evidence","params":{"token":"t"}})",
                               }));
}

TEST(ConfigIpcClient, HelloNeedsA32ByteSessionAndReadsOnlyABooleanPolicy) {
  struct Case {
    std::string hello;  // the hello's "result"
    std::string want;   // "error <name>", or the policy flag "policy true|false"
  };
  const std::string s32 = "\"" + std::string(32, 's') + "\"";
  const Case cases[] = {
      {"{\"session\":\"" + std::string(31, 's') + "\"}", "error InvalidReply"},
      {"{\"session\":\"" + std::string(33, 's') + "\"}", "error InvalidReply"},
      // 31 characters, 32 bytes once decoded.
      {"{\"session\":\"" + std::string(30, 's') + "\\u00e9\"}", "policy false"},
      {R"({"session":12345678901234567890123456789012})", "error InvalidReply"},
      {R"({"capabilities":{}})", "error InvalidReply"},
      {"[" + s32 + "]", "error InvalidReply"},
      {s32, "error InvalidReply"},
      {"{\"session\":" + s32 + "}", "policy false"},
      {"{\"session\":" + s32 + R"(,"capabilities":{"display_preview_feature_policy_v1":"true"}})", "policy false"},
      {"{\"session\":" + s32 + R"(,"capabilities":{"display_preview_feature_policy_v1":false}})", "policy false"},
      {"{\"session\":" + s32 + R"(,"capabilities":["display_preview_feature_policy_v1"]})", "policy false"},
      {"{\"session\":" + s32 + R"(,"capabilities":{"display_preview_feature_policy_v1":true}})", "policy true"},
  };
  for (const Case& k : cases) {
    // A fresh fake for each case, so one case's failed hello cannot affect the next.
    FakeScript script;
    script.on("hello").result = k.hello;
    Compositor c(script);
    auto r = Client::open();
    std::string got = r ? std::string("policy ") + (r->preview_feature_policy ? "true" : "false")
                        : "error " + errorText(r.error());
    EXPECT_EQ(got, k.want) << k.hello;
    if (r) r->close();
    // A failed open leaves nothing open: the fake sees its connection end.
    EXPECT_TRUE(c.fake.waitIdle()) << k.hello;
  }
}

TEST(ConfigIpcClient, ReplyFramingAndErrorMapping) {
  struct Case {
    const char* name;
    lmtest::FakeReply reply;
    std::string want;  // result text or "error <name>"
  };
  // raw sends its bytes verbatim with no framing by the fake; code makes the fake reply with that
  // error code.
  auto raw = [](std::string bytes) {
    lmtest::FakeReply r;
    r.raw = std::move(bytes);
    return r;
  };
  auto code = [](std::string c) {
    lmtest::FakeReply r;
    r.error = std::move(c);
    return r;
  };
  // Three-byte chunks 2 ms apart force the client to join many reads into one line.
  lmtest::FakeReply chunked;
  chunked.result = R"({"outputs":["DP-1","HDMI-A-1"]})";
  chunked.chunk_bytes = 3;
  chunked.chunk_delay_ms = 2;
  lmtest::FakeReply hangup;
  hangup.result = "1";
  hangup.close_before_newline = true;

  // The reply must carry the id string of this request ("2", after hello's "1"), a boolean ok, and
  // a result when ok is true. JSON reader errors surface under their own names. An error code
  // passes through only when it is a display error name in its exact lower-case spelling; every
  // other refusal becomes CompositorRejected.
  const Case cases[] = {
      {"chunks are joined", chunked, R"({"outputs":["DP-1","HDMI-A-1"]})"},
      {"bytes after the line feed are dropped", raw("{\"id\":\"2\",\"ok\":true,\"result\":7}\n{\"id\":\"3\"\n"), "7"},
      {"a carriage return before the line feed", raw("{\"id\":\"2\",\"ok\":true,\"result\":null}\r\n"), "null"},
      {"hang-up before the line feed", hangup, "error CompositorDisconnected"},
      {"id as a number", raw("{\"id\":2,\"ok\":true,\"result\":1}\n"), "error InvalidReply"},
      {"id of another request", raw("{\"id\":\"1\",\"ok\":true,\"result\":1}\n"), "error InvalidReply"},
      {"no id", raw("{\"ok\":true,\"result\":1}\n"), "error InvalidReply"},
      {"ok as text", raw("{\"id\":\"2\",\"ok\":\"true\",\"result\":1}\n"), "error InvalidReply"},
      {"no ok", raw("{\"id\":\"2\",\"result\":1}\n"), "error InvalidReply"},
      {"ok without result", raw("{\"id\":\"2\",\"ok\":true}\n"), "error InvalidReply"},
      {"not an object", raw("[\"2\",true]\n"), "error InvalidReply"},
      {"truncated JSON", raw("{\"id\":\"2\",\"ok\":true,\n"), "error UnexpectedEndOfInput"},
      {"trailing junk", raw("{\"id\":\"2\",\"ok\":true,\"result\":1}}\n"), "error SyntaxError"},
      {"repeated member", raw("{\"id\":\"2\",\"ok\":true,\"ok\":true,\"result\":1}\n"), "error DuplicateField"},
      {"display error", code("hdr_unsupported"), "error hdr_unsupported"},
      {"display error in upper case", code("HDR_UNSUPPORTED"), "error CompositorRejected"},
      {"another error's name", code("InvalidReply"), "error CompositorRejected"},
      {"unknown code", code("busy"), "error CompositorRejected"},
      {"code as a number", raw("{\"id\":\"2\",\"ok\":false,\"error\":{\"code\":3}}\n"), "error CompositorRejected"},
      {"error as text", raw("{\"id\":\"2\",\"ok\":false,\"error\":\"hdr_unsupported\"}\n"), "error CompositorRejected"},
      {"refusal without error", raw("{\"id\":\"2\",\"ok\":false,\"result\":1}\n"), "error CompositorRejected"},
  };
  for (const Case& k : cases) {
    FakeScript script;
    script.on("display.snapshot") = k.reply;
    Compositor c(script);
    auto client = Client::open();
    ASSERT_TRUE(client.has_value()) << k.name;
    EXPECT_EQ(outcome(client->call("display.snapshot")), k.want) << k.name;
    client->close();
  }
}

TEST(ConfigIpcClient, EveryDisplayErrorNamePassesThroughAndTheClientStaysUsable) {
  FakeScript script;
  std::vector<Error> names;
  // Walks every Error value, keeping only display errors, and queues one reply per error with
  // then() so successive calls to the same operation get them in order.
  for (size_t i = 0; i < lm::kErrorCount; ++i) {
    Error e = static_cast<Error>(i);
    if (!lm::isDisplayError(e)) continue;
    names.push_back(e);
    script.then("display.preview.authorize").error = errorText(e);
  }
  // The count of display error names is pinned, so adding or removing one makes this test fail.
  ASSERT_EQ(names.size(), 18u);
  script.then("display.preview.authorize").result = R"({"remaining_ms":5000})";
  Compositor c(script);
  auto client = Client::open();
  ASSERT_TRUE(client.has_value());
  // Each call must return exactly the queued error, in order; the final success shows that an
  // error reply leaves the client usable.
  for (Error e : names) {
    auto r = client->call("display.preview.authorize", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), e) << errorText(e);
  }
  EXPECT_EQ(outcome(client->call("display.preview.authorize", "{}")), R"({"remaining_ms":5000})");
  client->close();
}

// The request object is everything but its line feed.
std::string paramsForRequestOf(size_t bytes, std::string_view op) {
  // The request with an empty pad and id "2" gives the fixed overhead; the pad makes up the rest.
  // For instance, a 120-byte bare request and bytes 65536 give 65416 'p's. Ids "2" and "3" have
  // the same length, so the size stays exact for the second call.
  std::string bare = "{\"ipc\":1,\"id\":\"2\",\"session\":\"" + std::string(lmtest::kFakeSession) + "\",\"op\":\"" +
                     std::string(op) + "\",\"params\":{\"pad\":\"\"}}";
  return "{\"pad\":\"" + std::string(bytes - bare.size(), 'p') + "\"}";
}

TEST(ConfigIpcClient, RequestsUpTo65536BytesAreSentLargerOnesAreNot) {
  FakeScript script;
  script.on("display.candidate").result = "true";
  Compositor c(script);
  auto client = Client::open();
  ASSERT_TRUE(client.has_value());
  // The 65537-byte request is refused before anything is written: the fake later records only the
  // hello and the 65536-byte line.
  EXPECT_EQ(outcome(client->call("display.candidate", paramsForRequestOf(65537, "display.candidate"))),
            "error CompositorRequestTooLarge");
  // The refused request still used its number.
  EXPECT_EQ(outcome(client->call("display.candidate", paramsForRequestOf(65536, "display.candidate"))), "true");
  client->close();
  ASSERT_TRUE(c.fake.waitIdle());
  auto lines = c.fake.requests();
  ASSERT_EQ(lines.size(), 2u);
  // The recorded line excludes the line feed, so the request object itself is exactly the
  // 65536-byte limit.
  EXPECT_EQ(lines[1].size(), 65536u);
  // Id "3" shows the refused request still used number 2.
  EXPECT_NE(lines[1].find("\"id\":\"3\""), std::string::npos);
}

TEST(ConfigIpcClient, ReplyLineIsLimitedTo4259840BytesWithItsLineFeed) {
  // A reply line of exactly `bytes` bytes, line feed included.
  const std::string head = "{\"id\":\"2\",\"ok\":true,\"result\":\"";
  const std::string tail = "\"}\n";
  // Pads with 'r' so the whole line, quotes and line feed included, is exactly `bytes` long.
  auto line = [&](size_t bytes) { return head + std::string(bytes - head.size() - tail.size(), 'r') + tail; };
  struct Case {
    const char* name;
    lmtest::FakeReply reply;
    const char* want;
  };
  lmtest::FakeReply at_limit;
  at_limit.raw = line(kMaxReplyBytes);
  lmtest::FakeReply over;
  over.raw = line(kMaxReplyBytes + 1);
  lmtest::FakeReply endless;
  endless.raw = std::string(kMaxReplyBytes + 10, 'x');
  // The next reply's bytes arrive with the line's last ones: they are not part of it.
  lmtest::FakeReply followed;
  // The first chunk stops 100 bytes short of the line feed, and the second brings those bytes
  // together with 8000 bytes of the next line. Success shows the limit is measured up to the line
  // feed, not over everything read.
  followed.raw = line(kMaxReplyBytes) + std::string(8000, 'n') + "\n";
  followed.chunk_bytes = kMaxReplyBytes - 100;
  followed.chunk_delay_ms = 300;
  const Case cases[] = {
      {"at the limit", at_limit, "ok"},
      {"one byte over", over, "error InvalidReply"},
      {"no line feed", endless, "error InvalidReply"},
      {"at the limit, more bytes behind", followed, "ok"},
  };
  for (const Case& k : cases) {
    FakeScript script;
    script.on("display.snapshot") = k.reply;
    Compositor c(script);
    auto client = Client::open();
    ASSERT_TRUE(client.has_value());
    auto r = client->call("display.snapshot");
    if (r) {
      // The returned result is the JSON string of 'r's plus its two quotes, hence the +2.
      EXPECT_EQ(r->size(), kMaxReplyBytes - head.size() - tail.size() + 2) << k.name;
    }
    EXPECT_EQ(r ? std::string("ok") : "error " + errorText(r.error()), k.want) << k.name;
    client->close();
  }
}

TEST(ConfigIpcClient, SignalsDuringTheWaitDoNotEndIt) {
  FakeScript script;
  script.on("display.snapshot").result = "\"late\"";
  script.on("display.snapshot").delay_ms = 400;
  Compositor c(script);

  // An empty handler without SA_RESTART makes blocking calls fail with EINTR instead of killing
  // the process.
  struct sigaction act {}, old{};
  act.sa_handler = [](int) {};
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: poll returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  pthread_t caller = pthread_self();
  std::atomic<bool> done{false};
  // Sends SIGUSR1 every 20 ms throughout the 400 ms delayed reply, so the client's wait is
  // interrupted many times and must resume with the remaining budget.
  std::thread pest([&] {
    while (!done) {
      pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto client = Client::open();
  std::string got = client ? outcome(client->call("display.snapshot")) : outcome(client);
  done = true;
  pest.join();
  // Restores the previous handler so later tests are not affected.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got, "\"late\"");
}

TEST(ConfigIpcClient, OneBudgetOf5000MsCoversTheWholeConnection) {
  FakeScript script;
  // The slow hello spends about 3000 ms of the 5000 ms budget, and the silent snapshot never
  // answers.
  script.on("hello").delay_ms = 3000;
  script.on("hello").result = "{\"session\":\"" + std::string(lmtest::kFakeSession) + "\"}";
  script.on("display.snapshot").silent = true;
  Compositor c(script);

  int64_t start = lm_now_ms();
  auto client = Client::open();
  ASSERT_TRUE(client.has_value());
  int64_t opened = lm_now_ms();
  EXPECT_EQ(outcome(client->call("display.snapshot")), "error CompositorTimeout");
  int64_t ended = lm_now_ms();
  // Counted from the open: the silent request had only what the slow hello left.
  EXPECT_GE(ended - start, 4990);
  EXPECT_LT(ended - start, 5500);
  EXPECT_LT(ended - opened, 2500);
  // Used up: nothing more is sent.
  EXPECT_EQ(outcome(client->call("display.snapshot")), "error CompositorTimeout");
  // With the budget gone, the second call fails at once without waiting, and ops() confirms it was
  // never sent.
  EXPECT_LT(lm_now_ms() - ended, 100);
  client->close();
  ASSERT_TRUE(c.fake.waitIdle());
  EXPECT_EQ(c.fake.ops(), (std::vector<std::string>{"hello", "display.snapshot"}));
}

}  // namespace
}  // namespace ConfigIpcClient
