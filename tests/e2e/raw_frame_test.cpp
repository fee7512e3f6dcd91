// The "raw" document and the execution frame around it: the writer lock and
// the leftover journal of an interrupted commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/outside_lock.h"
#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

std::string failure(const char* code, const char* message) {
  return std::string(R"({"ok":false,"protocol":1,"code":")") + code + R"(","message":")" + message + "\"}\n";
}

// Pulls the value of a top-level string member out of a compact document.
std::string member(const std::string& doc, const std::string& name) {
  auto at = doc.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 4;
  return doc.substr(at, doc.find('"', at) - at);
}

TEST(RawCommand, PrintsTheFileExactlyAsStored) {
  Sandbox sb;
  // The text mixes CRLF, escaped quotes, a tab, a single-quoted value and no final newline. The
  // output must carry every byte, with the quotes escaped in the JSON.
  const std::string text = "# my window manager\r\n[general]\ngap = 4 # \"tight\"\n\n[decor]\tborder='x' ";
  lmtest::writeFile(sb.file("wm"), text);
  auto r = sb.config({"raw", "--file", "wm"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string gen = member(r.out, "generation");
  // The generation is 16 lowercase hexadecimal digits.
  EXPECT_EQ(gen.size(), 16u);
  EXPECT_EQ(gen.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.out, R"({"ok":true,"protocol":1,"generation":")" + gen + R"(","file":"wm","path":")" +
                       sb.file("wm") +
                       R"(","source":"# my window manager\r\n[general]\ngap = 4 # \"tight\"\n\n[decor]\tborder='x' "})"
                       "\n");
  // The generation covers every file: changing another one changes it.
  lmtest::writeFile(sb.file("input"), "[keyboard]\n");
  EXPECT_NE(member(sb.config({"raw", "--file", "wm"}).out, "generation"), gen);
}

TEST(RawCommand, MissingFileIsEmptyAndBytesThatAreNotUtf8AreAnArray) {
  Sandbox sb;
  // A missing file still succeeds, with empty source text.
  auto missing = sb.config({"raw", "--file", "rules"});
  ASSERT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find(R"("file":"rules","path":")" + sb.file("rules") + R"(","source":""})"),
            std::string::npos)
      << missing.out;
  // The length 6 is passed so the string holds exactly these six bytes, including the 0xff byte.
  lmtest::writeFile(sb.file("layout"), std::string("a=\"\xff\"\n", 6));
  auto bytes = sb.config({"raw", "--file", "layout"});
  ASSERT_EQ(bytes.status, 0);
  // Source that is not valid UTF-8 is printed as an array of byte values instead of a string.
  EXPECT_NE(bytes.out.find(R"("source":[97,61,34,255,34,10]})"), std::string::npos) << bytes.out;
}

TEST(RawCommand, FileNamesAreExact) {
  Sandbox sb;
  for (auto args : std::vector<std::vector<std::string>>{
           {"raw", "--file", "wm.toml"}, {"raw", "--file", "WM"}, {"raw"}, {"raw", "--file"}, {"raw", "--file", ""}}) {
    auto r = sb.config(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure("unknown_file", "UnknownFile"));
  }
}

TEST(RawCommand, SizeLimitIsOneMebibyteExclusive) {
  Sandbox sb;
  // 1048575 bytes is one under 1048576, so this file loads. A file of exactly 1048576 bytes fails.
  lmtest::writeFile(sb.file("appearance"), std::string(1048575, '#'));
  auto ok = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(ok.status, 0) << ok.out.substr(0, 200);
  lmtest::writeFile(sb.file("appearance"), std::string(1048576, '#'));
  // Every file loads before the document is written, so any file over the limit fails it.
  auto big = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, failure("helper_error", "StreamTooLong"));
}

TEST(RawCommand, AFifoAtAConfigurationPathFailsInsteadOfHanging) {
  Sandbox sb;
  // The FIFO sits at rules, a file that raw wm still loads. The tool must report InvalidArgument
  // rather than wait for a writer.
  ASSERT_EQ(mkfifo(sb.file("rules").c_str(), 0600), 0);
  auto r = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, failure("helper_error", "InvalidArgument"));
}

TEST(ExecutionFrame, BusyLockFailsAtOnceButVersionRuns) {
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "util-linux flock is not installed";
  Sandbox sb;
  std::string root = sb.state_home + "/lumaren/config-writer";
  lmtest::makeDirs(root);
  // The writer lock on root/lock is held outside the tool. raw must fail at once with
  // ConfigWriterBusy, while version does not wait on the lock.
  lmtest::OutsideLock held(root + "/lock");
  ASSERT_TRUE(held.held()) << "flock did not take the lock";
  auto busy = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, failure("config_writer_busy", "ConfigWriterBusy"));
  EXPECT_EQ(sb.config({"version"}).status, 0);
}

TEST(ExecutionFrame, ValidateRefusesALeftoverJournalAndLeavesIt) {
  Sandbox sb;
  std::string root = sb.state_home + "/lumaren/config-writer";
  lmtest::makeDirs(root);
  const std::string journal = "{\"leftover\": true}";
  // A leftover journal whose content the tool cannot use as a journal.
  lmtest::writeFile(root + "/active.json", journal, 0600);
  lmtest::writeFile(sb.root / "req.json", "{}");
  // validate refuses while a journal is present and leaves the file byte for byte.
  auto r = sb.config({"validate", "--request", "req.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, failure("recovery_required", "RecoveryRequired"));
  EXPECT_EQ(lmtest::readFile(root + "/active.json"), journal);
  // Any other locked command tries to settle it first, and an unreadable journal stops it.
  auto raw = sb.config({"raw", "--file", "wm"});
  EXPECT_EQ(raw.out, failure("invalid_journal", "InvalidJournal"));
  EXPECT_EQ(lmtest::readFile(root + "/active.json"), journal);
}

}  // namespace

#include "support/fake_compositor.h"

namespace {

TEST(PreviewFeaturesCommand, AsksTheCompositorUnderTheLock) {
  lmtest::Sandbox sb;
  lmtest::FakeScript script;
  // Scripted replies from the fake compositor for the two operations the command may send.
  script.on("display.preview.features").result = R"({"hdr":{"allowed":true}})";
  script.on("display.preview.evidence").result = R"([1,"x"])";
  lmtest::FakeCompositor fake(sb.root / "s", script);
  sb.extra.push_back(fake.env());
  // Without a token the command prints preview_features. With --token it prints the evidence reply
  // under preview_evidence.
  auto plain = sb.config({"preview-features"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "{\"ok\":true,\"protocol\":1,\"preview_features\":{\"hdr\":{\"allowed\":true}}}\n");
  auto token = sb.config({"preview-features", "--token", "abc"});
  EXPECT_EQ(token.out, "{\"ok\":true,\"protocol\":1,\"preview_evidence\":[1,\"x\"]}\n");
  ASSERT_TRUE(fake.waitIdle());
  // Each run connects and sends hello before its request, so two runs give four operations in this
  // order.
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.features", "hello",
                                                  "display.preview.evidence"}));
}

TEST(PreviewFeaturesCommand, NoCompositorIsAFailureNotAFallback) {
  lmtest::Sandbox sb;
  // The socket path names nothing, and the command must fail rather than print a default answer.
  sb.extra.push_back("LUMAREN_SOCKET=" + (sb.root / "absent.sock"));
  auto r = sb.config({"preview-features"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"protocol\":1,\"code\":\"helper_error\",\"message\":\"CompositorUnavailable\"}\n");
}

}  // namespace
