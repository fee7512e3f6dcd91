/*
 * Exercises the fake through the real ConfigIpcClient, both as the separate program driven by a
 * script file and as a thread driven by a FakeScript, and checks that malformed script files are
 * refused with the expected error. Each test works in its own TempDir and points LUMAREN_SOCKET,
 * and for the reload test the configuration paths, at it through EnvGuard so the variables are
 * restored afterwards.
 */
#include "support/fake_compositor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "runtime/config_ipc_client.h"
#include "store/config_files.h"
#include "store/generation.h"
#include "support/env_guard.h"
#include "support/sandbox.h"

namespace lmtest {
namespace {

// Folds a value or an error name into one string so that each call is checked with a single
// EXPECT_EQ.
std::string outcome(const lm::Result<std::string>& r) {
  return r ? *r : "error " + std::string(lm::errorName(r.error()));
}

// The program reads its script from a file: replies in turn, hooks, the log, and a
// hello without capabilities.
TEST(FakeCompositor, ProgramServesItsScriptFileAndLogsEveryRequest) {
  TempDir dir;
  std::string script = R"({
    "session": "program-session-0123456789abcdef",
    "capabilities": null,
    "log": ")" + (dir / "requests.log") + R"(",
    "ops": {
      "command": [
        {"result": {"status": "applied"}, "write": {"path": ")" + (dir / "changed.toml") + R"(", "text": "x = 1\n"}},
        {"error": "busy", "chunk_bytes": 5, "chunk_delay_ms": 1}
      ],
      "display.snapshot": {"raw": "{\"id\":\"4\",\"ok\":true,\"result\":[1]}\n", "delay_ms": 10}
    }
  })";
  writeFile(dir / "script.json", script);
  // Spawned before LUMAREN_SOCKET is set, so only the client below sees that variable.
  FakeCompositorProcess fake(LUMAREN_BIN_fake_compositor, dir / "s", dir / "script.json");
  EnvGuard env("LUMAREN_SOCKET", fake.socket());

  auto client = ConfigIpcClient::Client::open();
  ASSERT_TRUE(client.has_value()) << lm::errorName(client.error());
  EXPECT_EQ(client->session, "program-session-0123456789abcdef");
  // The null capabilities leave the hello without the preview feature policy.
  EXPECT_FALSE(client->preview_feature_policy);
  const std::string params = R"({"action":"session.reload","fields":{}})";
  EXPECT_EQ(outcome(client->call("command", params)), R"({"status":"applied"})");
  EXPECT_EQ(readFile(dir / "changed.toml"), "x = 1\n");
  // The second reply's error code "busy" reaches the client as CompositorRejected although it
  // arrives in 5-byte chunks.
  EXPECT_EQ(outcome(client->call("command", params)), "error CompositorRejected");
  // The raw bytes carry id "4", which is the id the client gives its fourth request, as the log
  // below shows.
  EXPECT_EQ(outcome(client->call("display.snapshot")), "[1]");
  EXPECT_EQ(outcome(client->call("command", params)), "error CompositorRejected");  // the last repeats
  EXPECT_EQ(outcome(client->call("display.candidate")), "error CompositorRejected");  // not in the script
  client->close();

  // SIGTERM makes the program leave its serve loop, remove the socket and exit with 0.
  int status = fake.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(exists(dir / "s"));
  std::string log = readFile(dir / "requests.log");
  const std::string s = R"("program-session-0123456789abcdef")";
  // The hello goes out with an empty session; every later request carries the session the fake
  // announced.
  EXPECT_EQ(log, R"({"ipc":1,"id":"1","session":"","op":"hello","params":{}})" "\n"
                 R"({"ipc":1,"id":"2","session":)" + s + R"(,"op":"command","params":)" + params + "}\n"
                 R"({"ipc":1,"id":"3","session":)" + s + R"(,"op":"command","params":)" + params + "}\n"
                 R"({"ipc":1,"id":"4","session":)" + s + R"(,"op":"display.snapshot","params":{}})" "\n"
                 R"({"ipc":1,"id":"5","session":)" + s + R"(,"op":"command","params":)" + params + "}\n"
                 R"({"ipc":1,"id":"6","session":)" + s + R"(,"op":"display.candidate","params":{}})" "\n");
}

// The hook runs before the reply is sent, so `seen` is filled by the time call returns.
TEST(FakeCompositor, ThreadHookSeesTheRequestBeforeTheReplyLeaves) {
  TempDir dir;
  FakeScript script;
  std::string seen;
  FakeReply& reply = script.on("display.preview.status");
  reply.result = R"({"state":"kept"})";
  reply.hook = [&](std::string_view op, std::string_view line) {
    seen = std::string(op) + " " + std::string(line.substr(line.find("\"params\"")));
  };
  FakeCompositor fake(dir / "s", script);
  EnvGuard env("LUMAREN_SOCKET", fake.socket());
  auto client = ConfigIpcClient::Client::open();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(outcome(client->call("display.preview.status", R"({"token":"t"})")), R"({"state":"kept"})");
  EXPECT_EQ(seen, R"(display.preview.status "params":{"token":"t"}})");
  client->close();
  // Waits until the server has counted the client's close before reading the counters.
  ASSERT_TRUE(fake.waitIdle());
  EXPECT_EQ(fake.count("display.preview.status"), 1u);
  EXPECT_EQ(fake.connections(), 1u);
}

// The acknowledgement names the files as they are when the reload arrives, found
// through the program's environment like the real compositor finds them.
TEST(FakeCompositor, ReloadAcknowledgementFollowsTheFilesOnDisk) {
  TempDir dir;
  const char* variables[][2] = {{"LUMAREN_CONFIG", "wm"},       {"LUMAREN_LAYOUT", "layout"},
                                {"LUMAREN_INPUT", "input"},     {"LUMAREN_OUTPUTS", "outputs"},
                                {"LUMAREN_RULES", "rules"},     {"LUMAREN_APPEARANCE", "appearance"}};
  // The variables are set before the program is spawned, so it finds the same six files as
  // fingerprint does in this process.
  EnvGuard env;
  for (const auto& [variable, name] : variables) {
    writeFile(dir / (std::string(name) + ".toml"), std::string("# ") + name + "\n");
    env.set(variable, dir / (std::string(name) + ".toml"));
  }
  // The same generation and digest computed in the test process, joined by a space.
  auto fingerprint = [] {
    auto files = ConfigDocument::ConfigFiles::init();
    EXPECT_TRUE(files.has_value());
    return files ? ConfigDocument::generation(*files) + " " + ConfigDocument::candidateDigest(*files) : "";
  };
  std::string before = fingerprint();
  std::string script = R"({"session": "program-session-0123456789abcdef", "ops": {"command": [
      {"reload_ack": true},
      {"reload_ack": true, "write": {"path": ")" + (dir / "rules.toml") + R"(", "text": "[[rules]]\n"}},
      {"reload_ack": true, "write": {"path": ")" + (dir / "input.toml") + R"(", "text": ")" +
                       std::string(ConfigDocument::kMaxFileBytes + 1, 'x') + R"("}}]}})";
  writeFile(dir / "script.json", script);
  FakeCompositorProcess fake(LUMAREN_BIN_fake_compositor, dir / "s", dir / "script.json");
  env.set("LUMAREN_SOCKET", fake.socket());

  auto client = ConfigIpcClient::Client::open();
  ASSERT_TRUE(client.has_value()) << lm::errorName(client.error());
  auto ack = [&](const std::string& fingerprints, const char* sequence) {
    // Takes the first 16 characters as the generation and skips the separating space for the
    // digest.
    std::string g = fingerprints.substr(0, 16), d = fingerprints.substr(17);
    return R"({"status":"applied","loaded_generation":")" + g + R"(","candidate_digest":")" + d +
           R"(","session":"program-session-0123456789abcdef","sequence":")" + sequence + "\"}";
  };
  const std::string params = R"({"action":"session.reload","fields":{}})";
  EXPECT_EQ(outcome(client->call("command", params)), ack(before, "1"));
  std::string rules_written = outcome(client->call("command", params));
  std::string after = fingerprint();
  // The second reply rewrote rules.toml before answering, so its acknowledgement must match the
  // new fingerprint and not the old one.
  EXPECT_NE(after, before);
  EXPECT_EQ(rules_written, ack(after, "2"));
  EXPECT_EQ(outcome(client->call("command", params)), "error CompositorRejected");  // unreadable input file
  client->close();
}

TEST(FakeCompositor, ScriptFileMistakesAreRefused) {
  struct Case {
    const char* text;
    lm::Error want;
  };
  // Covers a misspelled top-level member, a misspelled reply member, a wrongly typed value, an
  // empty reply list, a write without path, a quoted boolean and truncated JSON.
  const Case cases[] = {
      {R"({"sesion":"x"})", lm::Error::UnknownField},
      {R"({"ops":{"hello":{"reslt":1}}})", lm::Error::UnknownField},
      {R"({"ops":{"hello":{"delay_ms":"5"}}})", lm::Error::InvalidArgument},
      {R"({"ops":{"hello":[]}})", lm::Error::InvalidArgument},
      {R"({"ops":{"hello":{"write":{"text":"no path"}}}})", lm::Error::InvalidArgument},
      {R"({"ops":{"command":{"reload_ack":"true"}}})", lm::Error::InvalidArgument},
      {R"({"ops":)", lm::Error::UnexpectedEndOfInput},
  };
  for (const Case& k : cases) {
    auto r = parseFakeScript(k.text);
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_EQ(r.error(), k.want) << k.text;
  }
}

}  // namespace
}  // namespace lmtest
