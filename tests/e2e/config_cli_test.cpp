// Whole-program tests of lumaren-config's command line, exit status and output rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using lmtest::Sandbox;

// Builds the exact failure document the program prints, trailing newline included; code and
// message go in unescaped, so callers pass plain identifiers only, e.g. failure("helper_error",
// "UnknownShell").
std::string failure(const char* code, const char* message) {
  return std::string(R"({"ok":false,"protocol":1,"code":")") + code + R"(","message":")" + message + "\"}\n";
}

// Compared byte for byte with stdout, so any capability added, removed or reordered in the program
// has to be mirrored here, together with the final newline.
const char kVersionDocument[] =
    R"({"ok":true,"protocol":1,"version":"1.0.5","capabilities":["schema_fields","validate",)"
    R"("generation_check","stdin_requests","atomic_file_replace","monitor_modes","monitor_mirroring",)"
    R"("live_outputs","keybinds","window_rules","cursor_sync","typography_sync","shell_dms","shell_none",)"
    R"("monitor_scale","display_configuration_v1","candidate_review_v1","helper_writer_lock_v1",)"
    R"("apply_result_v1","collection_identity_v1","display_model_v2","recoverable_commit_v1",)"
    R"("operation_receipts_v1","candidate_impact_v1","display_observation_v1","display_preview_commit_v1",)"
    R"("collection_schema_v1","collection_preconditions_v1","display_preview_feature_policy_v1",)"
    R"("protected_collection_apply_v1","collection_preconditions_v2","display_declaration_mutations_v1"]})"
    "\n";

TEST(ConfigCli, VersionNeedsNothingAtAll) {
  // No HOME, no configuration, no compositor.
  auto r = lmtest::run({LUMAREN_CONFIG_BIN, "version"}, {});
  // The empty environment list gives the program no variables at all, so "version" must succeed on
  // its arguments alone.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionDocument);
  EXPECT_EQ(r.err, "");
}

TEST(ConfigCli, CommandLineFailuresInTheirOrder) {
  Sandbox sb;
  // The file exists so that the relative path req.json resolves and the run gets past FileNotFound
  // to the rejection of --result v2.
  lmtest::writeFile(sb.root / "req.json", "{}");
  // The pairs pin which check comes first: the command before the shell (bogus with --shell nope
  // gives UnknownCommand), the shell before the request file (UnknownShell though /nonexistent is
  // missing), and the request file before the result format (FileNotFound ahead of the bad v2);
  // command names are case sensitive, so Version is unknown.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "MissingCommand"},
      {{"Version"}, "UnknownCommand"},
      {{"bogus", "--shell", "nope"}, "UnknownCommand"},
      {{"version", "--shell", "gnome"}, "UnknownShell"},
      {{"version", "--shell", ""}, "UnknownShell"},
      {{"apply", "--shell", "x", "--request", "/nonexistent"}, "UnknownShell"},
      {{"apply"}, "MissingRequest"},
      {{"validate", "--request"}, "MissingRequest"},  // the last argument is never an option
      {{"apply", "--request", "/nonexistent", "--result", "v2"}, "FileNotFound"},
      {{"apply", "--request", "req.json", "--result", "v2"}, "InvalidResultFormat"},
      {{"snapshot", "--result", "v1"}, "InvalidResultFormat"},
      {{"snapshot", "--operation-id", "1234567890-abcdefghijklmnopqrstu"}, "InvalidResultFormat"},
  };
  for (const auto& c : cases) {
    auto r = sb.config(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    // Every command-line failure exits with 1, answers on stdout and leaves stderr empty; the
    // joined argument line only labels a failing expectation.
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, failure("helper_error", c.message)) << line;
    EXPECT_EQ(r.err, "") << line;
  }
  // "operation-status" is handled before the shell is looked at.
  for (auto args : {std::vector<std::string>{"operation-status"},
                    std::vector<std::string>{"operation-status", "--shell", "bogus"}}) {
    // Both forms fail with the invalid_operation_id code rather than helper_error, whether or not
    // an unknown shell is also given.
    auto r = sb.config(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failure("invalid_operation_id", "InvalidOperationId"));
  }
}

// A set but empty state directory variable counts (no silent fall back to HOME) and
// fails every locked command, with the code the failure-code table gives it.
TEST(ConfigCli, AnEmptyStateDirectoryVariableFails) {
  lmtest::Sandbox sb;
  // A set but empty value; both commands must then refuse with ConfigPathUnavailable.
  sb.state_home = "";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"snapshot"}, {"operation-status", "--operation-id", "1700000000-aaaaaaaaaaaaaaaaaaaaa"}}) {
    auto r = sb.config(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, R"({"ok":false,"protocol":1,"code":"helper_error","message":"ConfigPathUnavailable"})" "\n")
        << args[0];
  }
  // Neither refusal may create the state directory under HOME on the way.
  EXPECT_FALSE(lmtest::exists(sb.home + "/.local/state"));
}

TEST(ConfigCli, ReloadLineOnlyWhenTheOptionHasAValue) {
  Sandbox sb;
  // With a value after --report-reload a successful command writes one reload line to stderr;
  // version reloads nothing, so it reads not_requested while stdout stays the plain version
  // document.
  auto with = sb.config({"version", "--report-reload", "1"});
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.err, "reload=not_requested\n");
  EXPECT_EQ(with.out, kVersionDocument);
  // As the last argument --report-reload has no value, which suppresses the line without failing
  // the command.
  auto last = sb.config({"version", "--report-reload"});
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.err, "");
  // A failed command prints no reload line.
  auto failed = sb.config({"version", "--shell", "x", "--report-reload", "1"});
  // Exit 1 from the unknown shell x, with stderr still empty despite the reload option.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
}

TEST(ConfigCli, OptionsTakeTheirFirstValueAsItStands) {
  Sandbox sb;
  // "--shell" is the value of "--shell" here, and the second occurrence is ignored.
  auto r = sb.config({"version", "--shell", "dms", "--shell", "bogus"});
  // The first --shell takes dms, a known shell, and the later bogus one is never judged.
  EXPECT_EQ(r.status, 0);
  // The first --shell takes the second as its literal value, and "--shell" is no known shell.
  auto r2 = sb.config({"version", "--shell", "--shell"});
  EXPECT_EQ(r2.out, failure("helper_error", "UnknownShell"));
}

TEST(ConfigCli, RequestSizeLimitOnStandardInput) {
  Sandbox sb;
  // The limit is judged before the request is parsed: exactly 4 MiB is refused unread.
  std::string big(4 * 1024 * 1024, ' ');
  // 4 MiB is 4194304 bytes; that length is refused with StreamTooLong.
  auto r = sb.config({"apply", "--request", "-", "--result", "v2"}, big);
  EXPECT_EQ(r.out, failure("helper_error", "StreamTooLong"));
  // 4194303 bytes pass the limit, and the run then fails only on the v2 result format.
  big.pop_back();
  auto ok = sb.config({"apply", "--request", "-", "--result", "v2"}, big);
  EXPECT_EQ(ok.out, failure("helper_error", "InvalidResultFormat"));
}

TEST(ConfigCli, UnwritableOutputIsReportedOnStandardError) {
  Sandbox sb;
  // The shell points stdout at /dev/full, where every write fails for lack of space; that must
  // come back as exit 1 and one error line on stderr.
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(LUMAREN_CONFIG_BIN) + " version > /dev/full"};
  auto r = lmtest::run(argv, sb.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: NoSpaceLeft\n");
}

TEST(ConfigCli, ClosedStandardDescriptorsAreReopened) {
  Sandbox sb;
  // With stdin closed the program must still answer normally on stdout.
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(LUMAREN_CONFIG_BIN) + " version <&-"};
  // "<&-" closes descriptor 0 before the program starts.
  auto r = lmtest::run(argv, sb.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionDocument);
}

TEST(ConfigCli, LinksOnlyLibc) {
  if (LUMAREN_SANITIZED) GTEST_SKIP() << "sanitizer builds link their runtimes";
  auto r = lmtest::run({"/usr/bin/readelf", "-d", LUMAREN_CONFIG_BIN}, {});
  // Exit status 127 is taken to mean readelf could not be run.
  if (r.status == 127) GTEST_SKIP() << "readelf is not installed";
  std::vector<std::string> needed;
  size_t pos = 0;
  // Each "(NEEDED)" entry names its library in brackets; the text between the next '[' and ']' is
  // collected and the search resumes at the closing bracket.
  while ((pos = r.out.find("(NEEDED)", pos)) != std::string::npos) {
    size_t open = r.out.find('[', pos), close = r.out.find(']', open);
    needed.push_back(r.out.substr(open + 1, close - open - 1));
    pos = close;
  }
  for (const auto& lib : needed) {
    // Only libc.so.6 and a loader whose name starts with ld-linux may be needed.
    EXPECT_TRUE(lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) << lib;
  }
  // An empty list would mean nothing was parsed, so it fails instead of passing vacuously.
  EXPECT_FALSE(needed.empty());
}

}  // namespace

namespace {

TEST(ConfigCli, NonBlockingStandardOutputIsWaitedFor) {
  // A parent may hand over a non-blocking pipe; a large document must still arrive whole.
  lmtest::Sandbox sb;
  // 900000 bytes, far more than one pipe buffer holds, so the program's writes cannot all complete
  // at once.
  lmtest::writeFile(sb.file("wm"), std::string(900000, '#'));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Set before fork; file status flags belong to the open file description, so the child's stdout
  // after dup2 is non-blocking too.
  fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
  auto env = sb.env();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    std::vector<char*> e;
    for (auto& v : env) e.push_back(v.data());
    e.push_back(nullptr);
    const char* argv[] = {LUMAREN_CONFIG_BIN, "raw", "--file", "wm", nullptr};
    execve(argv[0], const_cast<char**>(argv), e.data());
    // Reached only if execve fails; 127 then shows as a failed exit status below.
    _exit(127);
  }
  // The parent drops its copy of the write end so read returns 0 once the child has exited.
  close(p[1]);
  std::string data;
  char buf[4096];
  for (;;) {
    usleep(1000);  // a slow reader keeps the pipe full
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // More than the 900000 file bytes, since the contents arrive wrapped in the JSON document.
  EXPECT_GT(data.size(), 900000u);
  // The document must end with its closing quote, brace and newline, not be cut short where a
  // write would have returned EAGAIN.
  EXPECT_EQ(data.substr(data.size() - 3), "\"}\n");
}

}  // namespace
