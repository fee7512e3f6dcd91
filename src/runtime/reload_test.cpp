/*
 * Tests both reload paths in a staged environment. The stage has six configuration files named
 * through their variables and a fake duzazuvure placed first on PATH. That fake logs its
 * tab-separated argv and prints a prepared reply with a prepared exit status. A test may add a
 * fake compositor on a socket under the stage. The socket tests check what the control records and
 * when the acknowledgement counts as a mismatch. The tool tests check which outputs confirm a
 * reload and which errors the tool's failures become.
 */
#include "runtime/reload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "runtime/process.h"
#include "store/config_files.h"
#include "store/generation.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace reload {
namespace {

// Each configuration variable is paired with its file's base name. Stage writes <name>.toml for
// each pair and points the variable at it.
constexpr const char* kFiles[][2] = {
    {"LUMAREN_CONFIG", "wm"},       {"LUMAREN_LAYOUT", "layout"}, {"LUMAREN_INPUT", "input"},
    {"LUMAREN_OUTPUTS", "outputs"}, {"LUMAREN_RULES", "rules"},   {"LUMAREN_APPEARANCE", "appearance"},
};

// A configuration the compositor would load, the fake control tool on PATH, and no
// compositor socket until a test names one.
struct Stage {
  lmtest::TempDir dir;
  lmtest::EnvGuard env;
  std::string generation;
  std::string digest;

  Stage() {
    env.set("HOME", dir / "home");
    // XDG_CONFIG_HOME and LUMAREN_SOCKET are unset, so neither the user's configuration nor a
    // running compositor reaches a test.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    for (const auto& [variable, name] : kFiles) {
      std::string path = dir / (std::string(name) + ".toml");
      lmtest::writeFile(path, std::string("# ") + name + "\n[general]\ngaps = 4\n");
      env.set(variable, path);
    }
    env.set("LUMAREN_SOCKET", std::nullopt);
    // The test support directory comes first on PATH, so the fake duzazuvure is found before any
    // other program of that name.
    env.set("PATH", std::string(LUMAREN_SOURCE_DIR) + "/tests/support/bin:/usr/bin:/bin");
    env.set("FAKE_DUZAZUVURE_LOG", log());
    env.set("FAKE_DUZAZUVURE_REPLY", dir / "reply.json");
    env.set("FAKE_DUZAZUVURE_STDERR", std::nullopt);
    env.set("FAKE_DUZAZUVURE_STATUS", std::nullopt);
    // By default the tool confirms an applied reload and exits 0. A test changes this with
    // toolAnswers.
    toolAnswers(R"({"ok":true,"status":"applied"})" "\n");
    auto files = ConfigDocument::ConfigFiles::init();
    if (!files) throw std::runtime_error("cannot load the staged configuration");
    // The generation and digest come from the staged files as the configuration store reads them.
    // They are the values a matching acknowledgement must carry.
    generation = ConfigDocument::generation(*files);
    digest = ConfigDocument::candidateDigest(*files);
  }

  std::string log() const { return dir / "tool.log"; }
  // An absent log means the tool never ran, which reads as an empty string.
  std::string toolLog() const { return lmtest::exists(log()) ? lmtest::readFile(log()) : ""; }
  void toolAnswers(std::string_view text, int status = 0) {
    lmtest::writeFile(dir / "reply.json", text);
    env.set("FAKE_DUZAZUVURE_STATUS", std::to_string(status));
  }
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

const std::string kToolLine = "duzazuvure\tsession\treload\t--json\n";

std::string outcome(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }

template <size_t N>
std::string text(const std::optional<std::array<char, N>>& v) {
  // Renders a fixed field as its N bytes, or "(none)" when unset, so an absent field never equals
  // an expected text.
  return v ? std::string(v->data(), N) : "(none)";
}

std::string sequence(const control::Control& ctl) {
  return std::string(ctl.reload_sequence.data(), ctl.reload_sequence_len);
}

template <size_t N>
std::array<char, N> bytes(std::string_view s) {
  std::array<char, N> out{};
  // copy_n takes exactly N bytes, so the source must hold at least N. The tests pass texts of
  // exactly 16 or 64 bytes.
  std::copy_n(s.begin(), N, out.begin());
  return out;
}

// The acknowledgement's members as JSON texts; a test replaces or drops one of them.
struct Ack {
  std::vector<std::pair<std::string, std::string>> members;

  Ack(const std::string& generation, const std::string& digest) {
    members = {{"status", R"("applied")"},
               {"loaded_generation", "\"" + generation + "\""},
               {"candidate_digest", "\"" + digest + "\""},
               {"session", "\"" + std::string(32, 's') + "\""},
               {"sequence", R"("42")"}};
  }
  // An empty value drops the member; an unknown name is added.
  Ack& with(const std::string& name, const std::string& json) {
    // The first member with that name is replaced in place, keeping the order, so only the changed
    // member differs from the default acknowledgement.
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != name) continue;
      if (json.empty()) {
        members.erase(it);
      } else {
        it->second = json;
      }
      return *this;
    }
    members.emplace_back(name, json);
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    // A comma goes before every member but the first, which is detected by out still being just
    // the opening brace.
    for (const auto& [name, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + value;
    return out + "}";
  }
};

// The compositor acknowledges what it loaded; the control keeps it whether or not it
// names the generation and candidate this apply wrote.
TEST(Reload, SocketAcknowledgementIsRecordedAndCompared) {
  struct Case {
    const char* name;
    bool after_generation;        // the control holds the staged generation ...
    bool candidate_digest;        // ... and the staged candidate digest
    std::string_view wrong_member;  // one of them replaced by another value
    bool files_change_on_reload;  // the fake edits a file before it answers
    const char* want;
  };
  const Case cases[] = {
      {"matching", true, true, "", false, "ok"},
      {"nothing to compare (saved nothing)", false, false, "", false, "ok"},
      {"only the generation to compare", true, false, "", false, "ok"},
      {"another generation", true, true, "after_generation", false, "ReloadGenerationMismatch"},
      {"another candidate", true, true, "candidate_digest", false, "ReloadGenerationMismatch"},
      {"files changed under the compositor", true, true, "", true, "ReloadGenerationMismatch"},
  };
  for (const Case& k : cases) {
    Stage stage;
    lmtest::FakeScript script;
    lmtest::FakeReply& reply = script.on("command");
    // Judging by the assertions below, the fake acknowledges the configuration as it reads it when
    // answering. Editing rules.toml first therefore changes both the generation and the digest it
    // reports.
    reply.reload_ack = true;
    if (k.files_change_on_reload) {
      reply.write_path = stage.dir / "rules.toml";
      reply.write_text = "[[rules]]\nmatch = 'x'\n";
    }
    lmtest::FakeCompositor fake(stage.dir / "s", script);
    stage.env.set("LUMAREN_SOCKET", fake.socket());

    control::Control ctl;
    control::Control::init(ctl);
    if (k.after_generation) ctl.after_generation = bytes<16>(stage.generation);
    if (k.candidate_digest) ctl.candidate_digest = bytes<64>(stage.digest);
    // The wrong values keep the right lengths, so the form checks pass and only the comparison
    // fails.
    if (k.wrong_member == "after_generation") ctl.after_generation = bytes<16>("0123456789abcdef");
    if (k.wrong_member == "candidate_digest") ctl.candidate_digest = bytes<64>(std::string(64, 'e'));

    EXPECT_EQ(outcome(requestRecorded(ctl)), k.want) << k.name;
    ASSERT_TRUE(fake.waitIdle()) << k.name;
    auto lines = fake.requests();
    // There are exactly two lines, the hello and one command. A mismatch neither retries nor falls
    // back to the tool, as the empty log below also shows.
    ASSERT_EQ(lines.size(), 2u) << k.name;
    EXPECT_EQ(lines[1], R"({"ipc":1,"id":"2","session":")" + std::string(lmtest::kFakeSession) +
                            R"(","op":"command","params":{"action":"session.reload","fields":{}}})")
        << k.name;
    EXPECT_EQ(text(ctl.reload_session), lmtest::kFakeSession) << k.name;
    if (!k.files_change_on_reload) {
      EXPECT_EQ(text(ctl.reload_generation), stage.generation) << k.name;
      EXPECT_EQ(text(ctl.reload_digest), stage.digest) << k.name;
    } else {
      EXPECT_NE(text(ctl.reload_generation), stage.generation) << k.name;
      EXPECT_NE(text(ctl.reload_digest), stage.digest) << k.name;
    }
    // Each case starts a fresh fake, whose acknowledgement carries the sequence "1".
    EXPECT_EQ(sequence(ctl), "1") << k.name;
    EXPECT_EQ(stage.toolLog(), "") << k.name;
  }
}

// An answer that does not confirm an applied reload in exactly the expected form is
// refused and leaves nothing in the control; the texts' contents are not judged.
TEST(Reload, AcknowledgementOfTheWrongFormIsNotConfirmed) {
  Stage stage;
  const std::string g = stage.generation;
  const std::string d = stage.digest;
  struct Case {
    const char* name;
    std::string result;  // the reply's "result"; empty: the reply below
    lmtest::FakeReply reply;
    const char* want;
    const char* want_sequence;
  };
  auto plain = [](std::string result) {
    lmtest::FakeReply r;
    r.result = std::move(result);
    return r;
  };
  lmtest::FakeReply rejected;
  rejected.error = "reload_in_progress";
  lmtest::FakeReply cut;
  cut.result = "{}";
  cut.close_before_newline = true;
  // An empty sequence passes because only a length above 20 bytes is refused, and 20 bytes is the
  // largest accepted. The "sessión with spaces/and symbols" text is 31 characters but 32 bytes,
  // since ó takes two, so only its byte length is judged. Thirty-two é letters make 64 bytes and
  // fail.
  const Case cases[] = {
      {"empty sequence", Ack(g, d).with("sequence", R"("")").json(), {}, "ok", ""},
      {"20-byte sequence, other members", Ack(g, d).with("sequence", R"("12345678901234567890")").with("x", "[1]").json(),
       {}, "ok", "12345678901234567890"},
      {"any characters, counted in bytes", Ack(g, d).with("session", R"("sessión with spaces/and symbols")").json(), {},
       "ok", "42"},
      {"32 two-byte letters", Ack(g, d).with("session", "\"" + repeat("é", 32) + "\"").json(), {},
       "ReloadNotConfirmed", ""},
      {"21-byte sequence", Ack(g, d).with("sequence", R"("123456789012345678901")").json(), {}, "ReloadNotConfirmed",
       ""},
      {"31-byte session", Ack(g, d).with("session", "\"" + std::string(31, 's') + "\"").json(), {},
       "ReloadNotConfirmed", ""},
      {"33-byte session", Ack(g, d).with("session", "\"" + std::string(33, 's') + "\"").json(), {},
       "ReloadNotConfirmed", ""},
      {"15-byte generation", Ack(g, d).with("loaded_generation", "\"" + g.substr(1) + "\"").json(), {},
       "ReloadNotConfirmed", ""},
      {"generation as a number", Ack(g, d).with("loaded_generation", "1234567890123456").json(), {},
       "ReloadNotConfirmed", ""},
      {"65-byte digest", Ack(g, d).with("candidate_digest", "\"" + d + "0\"").json(), {}, "ReloadNotConfirmed", ""},
      {"no digest", Ack(g, d).with("candidate_digest", "").json(), {}, "ReloadNotConfirmed", ""},
      {"sequence as a number", Ack(g, d).with("sequence", "42").json(), {}, "ReloadNotConfirmed", ""},
      {"no sequence", Ack(g, d).with("sequence", "").json(), {}, "ReloadNotConfirmed", ""},
      {"status failed", Ack(g, d).with("status", R"("failed")").json(), {}, "ReloadNotConfirmed", ""},
      {"no status", Ack(g, d).with("status", "").json(), {}, "ReloadNotConfirmed", ""},
      {"not an object", "", plain("[]"), "ReloadNotConfirmed", ""},
      {"null result", "", plain("null"), "ReloadNotConfirmed", ""},
      {"refused", "", rejected, "CompositorRejected", ""},
      {"hang-up", "", cut, "CompositorDisconnected", ""},
  };
  for (const Case& k : cases) {
    lmtest::FakeScript script;
    // A non-empty result text is wrapped as a plain reply. The refusal, the hang-up and the
    // non-object results come from their prepared replies.
    script.on("command") = k.result.empty() ? k.reply : plain(k.result);
    lmtest::FakeCompositor fake(stage.dir / "s", script);
    stage.env.set("LUMAREN_SOCKET", fake.socket());

    control::Control ctl;
    control::Control::init(ctl);
    // Both expectations hold the staged values, so any acknowledgement that passes the form checks
    // also passes the comparison and ends "ok".
    ctl.after_generation = bytes<16>(g);
    ctl.candidate_digest = bytes<64>(d);
    std::string got = outcome(requestRecorded(ctl));
    EXPECT_EQ(got, k.want) << k.name;
    bool accepted = got == "ok";
    // A refused acknowledgement writes none of the fields, because every form check in
    // requestRecorded runs before its first assignment to the control.
    EXPECT_EQ(ctl.reload_session.has_value(), accepted) << k.name;
    EXPECT_EQ(ctl.reload_generation.has_value(), accepted) << k.name;
    EXPECT_EQ(ctl.reload_digest.has_value(), accepted) << k.name;
    EXPECT_EQ(sequence(ctl), k.want_sequence) << k.name;
    // The command is sent once. A refused or cut-off acknowledgement does not fall back to the
    // tool, as the final log check confirms.
    EXPECT_EQ(fake.count("command"), 1u) << k.name;
    ASSERT_TRUE(fake.waitIdle()) << k.name;
  }
  EXPECT_EQ(stage.toolLog(), "");
}

// Without a connection to the compositor the control tool reloads it, and nothing is
// acknowledged; a compositor that answers but refuses the reload is not second-guessed.
TEST(Reload, NoConnectionFallsBackToTheControlTool) {
  struct Case {
    const char* name;
    const char* socket;        // LUMAREN_SOCKET below the stage, or none
    bool listening;            // a fake compositor serves it
    bool hello_fails;          // ... and refuses the hello
    int tool_status;
    const char* want;
    bool tool_ran;
  };
  // "hello refused" falls back like an unreachable socket, because the refused hello makes opening
  // the client fail.
  const Case cases[] = {
      {"no socket variable", nullptr, false, false, 0, "ok", true},
      {"nothing listening", "s", false, false, 0, "ok", true},
      {"hello refused", "s", true, true, 0, "ok", true},
      {"no socket, tool fails", nullptr, false, false, 1, "ReloadFailed", true},
  };
  for (const Case& k : cases) {
    Stage stage;
    stage.toolAnswers(R"({"ok":true,"status":"applied"})", k.tool_status);
    std::optional<lmtest::FakeCompositor> fake;
    if (k.socket != nullptr) {
      if (k.listening) {
        lmtest::FakeScript script;
        if (k.hello_fails) script.on("hello").error = "starting";
        script.on("command").reload_ack = true;
        // The fake sits in an optional so the "nothing listening" case can still point
        // LUMAREN_SOCKET at a path nobody serves.
        fake.emplace(stage.dir / k.socket, script);
      }
      stage.env.set("LUMAREN_SOCKET", stage.dir / k.socket);
    }
    control::Control ctl;
    control::Control::init(ctl);
    ctl.after_generation = bytes<16>(stage.generation);
    EXPECT_EQ(outcome(requestRecorded(ctl)), k.want) << k.name;
    EXPECT_EQ(stage.toolLog(), k.tool_ran ? kToolLine : "") << k.name;
    // The tool path records nothing in the control, even though ctl expects a generation.
    EXPECT_FALSE(ctl.reload_session || ctl.reload_generation || ctl.reload_digest) << k.name;
    EXPECT_EQ(ctl.reload_sequence_len, 0u) << k.name;
    if (fake) {
      ASSERT_TRUE(fake->waitIdle()) << k.name;
      // The fake saw only the refused hello, never a command.
      EXPECT_EQ(fake->count("command"), 0u) << k.name;
    }
  }
}

TEST(Reload, ControlToolMustConfirmAnAppliedReload) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    const char* want;
  };
  // "not JSON" and "nothing printed" surface the JSON reader's own errors through LM_TRY. The pad
  // cases start with the 37-byte prefix {"ok":true,"status":"applied","pad":" and end with the
  // 2-byte "}. So 4096 - 39 padding bytes make exactly kToolStdoutLimit, which is accepted, and
  // one more byte gives StreamTooLong.
  const Case cases[] = {
      {"confirmed", R"({"ok":true,"status":"applied"})" "\n", 0, "ok"},
      {"confirmed with more members", R"({"ok":true,"status":"applied","generation":"x","took_ms":3})", 0, "ok"},
      {"ok as a string", R"({"ok":"true","status":"applied"})", 0, "ReloadNotConfirmed"},
      {"ok false", R"({"ok":false,"status":"applied"})", 0, "ReloadNotConfirmed"},
      {"status other", R"({"ok":true,"status":"queued"})", 0, "ReloadNotConfirmed"},
      {"status missing", R"({"ok":true})", 0, "ReloadNotConfirmed"},
      {"not an object", R"([{"ok":true,"status":"applied"}])", 0, "ReloadNotConfirmed"},
      {"not JSON", "reloaded\n", 0, "SyntaxError"},
      {"nothing printed", "", 0, "UnexpectedEndOfInput"},
      {"confirmed but exit 3", R"({"ok":true,"status":"applied"})", 3, "ReloadFailed"},
      {"4096 bytes", R"({"ok":true,"status":"applied","pad":")" + std::string(4096 - 39, 'p') + "\"}", 0, "ok"},
      {"4097 bytes", R"({"ok":true,"status":"applied","pad":")" + std::string(4097 - 39, 'p') + "\"}", 0,
       "StreamTooLong"},
  };
  for (const Case& k : cases) {
    Stage stage;
    stage.toolAnswers(k.output, k.status);
    EXPECT_EQ(outcome(request()), k.want) << k.name;
    // The tool runs in every case, including refused answers, so its log always holds exactly the
    // one argv line.
    EXPECT_EQ(stage.toolLog(), kToolLine) << k.name;
  }
}

TEST(Reload, ControlToolThatCannotRunFails) {
  {
    Stage stage;
    // With no duzazuvure on this PATH the tool cannot be found, which commands::run reports as
    // CommandFailed.
    stage.env.set("PATH", stage.dir / "nowhere");
    EXPECT_EQ(outcome(request()), "CommandFailed");
  }
  {
    // Past the operation's deadline nothing is started.
    Stage stage;
    control::Control ctl;
    control::Control::init(ctl);
    ctl.deadline_ms = lm_now_ms() - 1;
    // setCurrent makes this control the one whose deadline request() runs within. It is cleared
    // right after the call so nothing later sees a stale control.
    control::setCurrent(&ctl);
    lm::Status s = request();
    control::setCurrent(nullptr);
    EXPECT_EQ(outcome(s), "OperationTimedOut");
    EXPECT_EQ(stage.toolLog(), "");
  }
}

}  // namespace
}  // namespace reload
