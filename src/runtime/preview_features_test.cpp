/*
 * Drives previewFeatures against a fake compositor reached through LUMAREN_SOCKET. Each case
 * checks both the document written and the exact request lines the fake received. The first test
 * varies the announced capabilities and the token. The second maps error replies, a reply cut off
 * before its newline, and an unserved socket to the command's errors.
 */
#include "runtime/preview_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace operations {
namespace {

// The fake's session as a JSON string, spliced into each expected request line after the hello.
const std::string kSession = "\"" + std::string(lmtest::kFakeSession) + "\"";

TEST(PreviewFeatures, AsksForFeaturesOrEvidenceOnlyWhenThePolicyIsAnnounced) {
  struct Case {
    const char* name;
    std::string capabilities;
    std::string token;
    std::string want_out;                 // the document, or "error <name>"
    std::vector<std::string> want_after;  // request lines after the hello
  };
  // Only this member set to JSON true counts as announcing the policy. The cases with false, with
  // the text "true" and with no capabilities all end in UnsupportedPreviewFeaturePolicy and send
  // nothing after the hello.
  const std::string policy = R"({"display_preview_feature_policy_v1":true})";
  // The evidence token holds a quote, which must reach the compositor escaped inside params.
  const Case cases[] = {
      {"features", policy, "",
       // A negative zero prints as 0, as every later reading and writing of it gives.
       R"({"ok":true,"protocol":1,"preview_features":{"modes":["2560x1440@144"],"hdr":false,"gamma":0}})",
       {R"({"ipc":1,"id":"2","session":)" + kSession + R"(,"op":"display.preview.features","params":{}})"}},
      {"evidence", policy, "tok\"en",
       R"({"ok":true,"protocol":1,"preview_evidence":{"accepted":true}})",
       {R"({"ipc":1,"id":"2","session":)" + kSession +
        R"(,"op":"display.preview.evidence","params":{"token":"tok\"en"}})"}},
      {"no capabilities", "", "", "error UnsupportedPreviewFeaturePolicy", {}},
      {"policy false", R"({"display_preview_feature_policy_v1":false})", "t",
       "error UnsupportedPreviewFeaturePolicy", {}},
      {"policy as text", R"({"display_preview_feature_policy_v1":"true"})", "",
       "error UnsupportedPreviewFeaturePolicy", {}},
  };
  for (const Case& k : cases) {
    lmtest::TempDir dir;
    lmtest::FakeScript script;
    script.capabilities = k.capabilities;
    script.on("display.preview.features").result = R"({"modes": ["2560x1440@144"], "hdr": false, "gamma": -0.0})";
    script.on("display.preview.evidence").result = R"({"accepted":true})";
    lmtest::FakeCompositor fake(dir / "s", script);
    lmtest::EnvGuard env("LUMAREN_SOCKET", fake.socket());

    std::string out;
    lm::Status st = previewFeatures(k.token, out);
    // A failure becomes its error's name, so success and failure both compare against the single
    // want_out string.
    EXPECT_EQ(st ? out : "error " + std::string(lm::errorName(st.error())), k.want_out) << k.name;
    ASSERT_TRUE(fake.waitIdle()) << k.name;
    std::vector<std::string> lines = fake.requests();
    ASSERT_FALSE(lines.empty()) << k.name;
    // The hello goes out before the policy is known, so it is the first line even in the error
    // cases, with id 1 and an empty session.
    EXPECT_EQ(lines.front(), R"({"ipc":1,"id":"1","session":"","op":"hello","params":{}})") << k.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), k.want_after) << k.name;
  }
}

TEST(PreviewFeatures, CompositorFailuresFailTheCommand) {
  struct Case {
    const char* name;
    lmtest::FakeReply reply;
    lm::Error want;
  };
  // The fake's error "mode_not_advertised" comes back as the same-named error, while "internal"
  // becomes the generic CompositorRejected.
  lmtest::FakeReply display;
  display.error = "mode_not_advertised";
  lmtest::FakeReply other;
  other.error = "internal";
  lmtest::FakeReply hangup;
  hangup.result = "{}";
  hangup.close_before_newline = true;
  const Case cases[] = {
      {"display error", display, lm::Error::mode_not_advertised},
      {"other refusal", other, lm::Error::CompositorRejected},
      {"hang-up", hangup, lm::Error::CompositorDisconnected},
  };
  for (const Case& k : cases) {
    lmtest::TempDir dir;
    lmtest::FakeScript script;
    script.on("display.preview.evidence") = k.reply;
    lmtest::FakeCompositor fake(dir / "s", script);
    lmtest::EnvGuard env("LUMAREN_SOCKET", fake.socket());
    std::string out;
    lm::Status st = previewFeatures("token", out);
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_EQ(st.error(), k.want) << k.name;
  }

  lmtest::TempDir dir;
  // Nothing listens on this path, so opening the client fails and LM_TRY returns
  // CompositorUnavailable before any policy check or request.
  lmtest::EnvGuard env("LUMAREN_SOCKET", dir / "nobody");
  std::string out;
  lm::Status st = previewFeatures("", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), lm::Error::CompositorUnavailable);
}

}  // namespace
}  // namespace operations
