// Whole-program tests of lumaren-activity-launch: a fake compositor serves the
// activity socket from a thread, the "shell" is /bin/sh reporting what it got.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Must match the launcher's usage text byte for byte, because the test compares stderr exactly.
const char kUsage[] = "usage: lumaren-activity-launch /absolute/shell [arguments...]\n";
// Written into the first memfd. When the shell reads it back through the named descriptor, that
// shows the descriptor is the one the server sent.
const char kPayload[] = "activity-payload";

// Writes its report to "$1": the variable, the shell's own argv[0], its
// second argument, what the named descriptor reads, then every descriptor the
// shell holds with its target: ls replaces the shell, so it inherits exactly
// those (plus its own directory stream), and the permanent redirection of
// exec leaves no saved copy behind.
const char kShellScript[] =
    "out=$1\n"
    "{\n"
    "  echo \"var=${LUMAREN_INPUT_ACTIVITY_FD-unset}\"\n"
    "  echo \"argv0=$(tr '\\000' '\\n' </proc/$$/cmdline | head -n 1)\"\n"
    "  echo \"arg2=$2\"\n"
    "  if [ -n \"${LUMAREN_INPUT_ACTIVITY_FD+x}\" ]; then\n"
    "    echo \"content=$(cat <&\"$LUMAREN_INPUT_ACTIVITY_FD\")\"\n"
    "  fi\n"
    "} >\"$out\"\n"
    "exec ls -l /proc/self/fd >>\"$out\"\n";

// The monotonic clock keeps the duration bounds unaffected by wall-clock changes.
double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Gives an empty text when the file does not exist, for instance when the shell never ran.
std::string readWhole(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// read returns 0 only after every write end of the pipe is closed, so this is called after the
// child has exited and the parent's write ends are gone.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lm.XXXXXX";
    // On failure path stays empty, which each test asserts against before using it.
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // A directory whose own path is exactly `length` bytes long, so that the
  // "/" after it lands at index `length`.
  std::string dirOfLength(size_t length) const {
    // The slash and length - path.size() - 1 'd' bytes bring the total to exactly length. With the
    // 14-byte "/tmp/lm.XXXXXX" and length 93, that is 78 'd' bytes: 14 + 1 + 78 = 93.
    std::string dir = path + "/" + std::string(length - path.size() - 1, 'd');
    mkdir(dir.c_str(), 0700);
    return dir;
  }
};

// The compositor's side of the activity socket: answers one connection.
struct ActivityServer {
  // Send writes the byte with the descriptors, Silent accepts the connection and holds it, and
  // CloseAtOnce accepts it and hangs up.
  enum class Mode { Send, Silent, CloseAtOnce };

  Mode mode = Mode::Send;
  unsigned char byte = 1;
  // With 0 descriptors, only the byte is sent, without a control message.
  int descriptors = 1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::vector<int> to_send;
  // Incremented on the server thread and read by stop after the join.
  std::atomic<int> accepted{0};
  std::thread thread;

  // `path` may fill all 108 bytes of the address, without a terminating NUL.
  bool start(const std::string& path, Mode m, unsigned char b, int n) {
    mode = m;
    byte = b;
    descriptors = n;
    for (int i = 0; i < descriptors; ++i) {
      // The first memfd holds kPayload and the others "extra-N", so the content read through the
      // variable tells which descriptor the shell received.
      int fd = memfd_create("activity", MFD_CLOEXEC);
      if (fd < 0) return false;
      std::string content = i == 0 ? kPayload : "extra-" + std::to_string(i);
      if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return false;
      // Rewinds to the start: the received descriptor shares this file offset, so the shell reads
      // from the start.
      lseek(fd, 0, SEEK_SET);
      to_send.push_back(fd);
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path may fill all of sun_path; binding with sizeof addr then uses the full 108 bytes
    // without a NUL.
    if (path.size() > sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.data(), path.size());
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return false;
    if (bind(listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (listen(listen_fd, 4) != 0) return false;
    // Writing into this pipe wakes the server thread out of poll when the test calls stop.
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
    // The thread is started last, so an early false return leaves no thread running, and the
    // destructor closes whatever was already opened.
    thread = std::thread([this] { serve(); });
    return true;
  }

  // Returns how many connections arrived.
  int stop() {
    // The joinable check lets the destructor call stop again after the test has stopped the
    // server.
    if (thread.joinable()) {
      char c = 'x';
      (void)!write(stop_pipe[1], &c, 1);
      thread.join();
    }
    return accepted.load();
  }

  ~ActivityServer() {
    stop();
    for (int fd : to_send) close(fd);
    if (listen_fd >= 0) close(listen_fd);
    if (stop_pipe[0] >= 0) close(stop_pipe[0]);
    if (stop_pipe[1] >= 0) close(stop_pipe[1]);
  }

  // Waits for `fd` to become readable or for the test to stop the server.
  bool waitFor(int fd) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    // The 20-second limit matches runLauncher's own, so a server that never sees a connection does
    // not hang the test.
    if (poll(p, 2, 20000) <= 0) return false;
    // Once stop has been requested, this gives false even if fd is ready too.
    return (p[1].revents & POLLIN) == 0;
  }

  void serve() {
    // Serves at most one connection, which the accepted counter records.
    if (!waitFor(listen_fd)) return;
    int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    accepted.fetch_add(1);
    if (mode == Mode::Send) {
      struct iovec iov = {&byte, 1};
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // Sized for every descriptor. Three descriptors are more than the launcher's room for one
      // int, so its recvmsg reports a truncated control message.
      std::vector<char> control(CMSG_SPACE(sizeof(int) * to_send.size()));
      // Without descriptors, msg_control stays null and only the byte travels.
      if (!to_send.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * to_send.size());
        memcpy(CMSG_DATA(c), to_send.data(), sizeof(int) * to_send.size());
      }
      (void)sendmsg(conn, &msg, MSG_NOSIGNAL);
    } else if (mode == Mode::Silent) {
      // Holds the connection until the launcher hangs up.
      waitFor(conn);
    }
    // Closing the connection gives the launcher end of file. In CloseAtOnce mode, that is its only
    // answer.
    close(conn);
  }
};

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  // Time from just before the fork until the child is reaped, checked against the failure cases'
  // bounds.
  double seconds = 0;
};

// Runs the launcher in a clean environment. With `closed_std` it starts with
// descriptors 0, 1 and 2 closed; otherwise they are /dev/null and two pipes.
// Nothing of the test process reaches it but what is passed here.
RunResult runLauncher(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& cwd, bool closed_std) {
  RunResult result;
  std::vector<char*> argv;
  std::string bin = LUMAREN_LAUNCH_BIN;
  argv.push_back(bin.data());
  // Copied so that data() gives the mutable char pointers that argv and envp need.
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the launcher; dup2 clears the flag on the
  // copies at 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const double start = nowSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 126 tells a failed chdir apart from a failed execve (127).
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (closed_std) {
      // Closes every descriptor, 0, 1 and 2 included, so the launcher starts with none and its
      // socket takes the lowest free numbers.
      close_range(0, ~0U, 0);
    } else {
      dup2(null_fd, 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      // Only 0, 1 and 2 stay open, so the shell's list of descriptors shows exactly what the
      // launcher adds.
      close_range(3, ~0U, 0);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(null_fd);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  int wstatus = 0;
  for (;;) {
    // Polls without blocking every 5 ms, so that a launcher still running after 20 s can be
    // killed.
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (nowSeconds() - start > 20) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the launcher did not finish within 20 s";
      break;
    }
    usleep(5000);
  }
  result.seconds = nowSeconds() - start;
  result.out = drain(out_pipe[0]);
  result.err = drain(err_pipe[0]);
  // status stays -1 when the child was killed by a signal.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

struct ShellReport {
  std::string var;
  std::string argv0;
  std::string arg2;
  bool has_content = false;
  std::string content;
  std::set<int> fds;
  std::string var_target;
  std::string text;  // the whole report, for failure messages
};

// Lines with the report's prefixes fill the named fields. Any other line with " -> " is an "ls -l"
// entry: the word before the arrow is the descriptor number, and the text after it is the target.
ShellReport parseReport(const std::string& text) {
  ShellReport r;
  r.text = text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("var=", 0) == 0) {
      r.var = line.substr(4);
    } else if (line.rfind("argv0=", 0) == 0) {
      r.argv0 = line.substr(6);
    } else if (line.rfind("arg2=", 0) == 0) {
      r.arg2 = line.substr(5);
    } else if (line.rfind("content=", 0) == 0) {
      r.has_content = true;
      r.content = line.substr(8);
    } else if (size_t arrow = line.find(" -> "); arrow != std::string::npos) {
      // Searches back from just before the arrow to the space in front of the descriptor number.
      size_t name = line.rfind(' ', arrow - 1);
      if (name == std::string::npos) continue;
      std::string fd = line.substr(name + 1, arrow - name - 1);
      std::string target = line.substr(arrow + 4);
      // "ls" lists /proc/self/fd through a directory stream of its own, whose target lies under
      // /proc.
      if (target.rfind("/proc/", 0) == 0) continue;  // ls reading the listing

      r.fds.insert(atoi(fd.c_str()));
      // The variable's value is compared as text with the descriptor number, which gives the
      // target of the descriptor the shell was told about.
      if (fd == r.var) r.var_target = target;
    }
  }
  return r;
}

// Where the launcher is pointed and where the compositor listens.
struct Layout {
  // When false, the socket variable is left out of the environment altogether.
  bool socket_set = true;
  std::string socket_env;
  std::string server_path;  // empty: nothing listens
  // Empty means the child keeps the test's working directory.
  std::string cwd;
};

struct Launch {
  RunResult run;
  ShellReport report;
  int connections = 0;
};

// Runs one launch. The server, if a path is given, answers a single connection; the launcher then
// execs /bin/sh with the report script. The report is read and removed afterwards.
Launch launchShell(const TempDir& tmp, const Layout& layout, ActivityServer::Mode mode,
                   unsigned char byte, int descriptors, bool closed_std) {
  Launch launch;
  ActivityServer server;
  if (!layout.server_path.empty()) {
    EXPECT_TRUE(server.start(layout.server_path, mode, byte, descriptors))
        << "cannot serve " << layout.server_path << ": " << strerror(errno);
  }
  const std::string report_path = tmp.path + "/report";
  // The variable is preset to 5, so an "unset" report shows the launcher removed a value it
  // inherited.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LUMAREN_INPUT_ACTIVITY_FD=5"};
  if (layout.socket_set) env.push_back("LUMAREN_SOCKET=" + layout.socket_env);
  // After "-c" and the script, "shell" becomes $0, report_path $1 and "second" $2. The launcher
  // execs argv + 1, so the shell's own argv[0] is /bin/sh.
  launch.run = runLauncher({"/bin/sh", "-c", kShellScript, "shell", report_path, "second"}, env,
                           layout.cwd, closed_std);
  // The server is stopped before the report is read, so the connection count is final.
  launch.connections = server.stop();
  launch.report = parseReport(readWhole(report_path));
  unlink(report_path.c_str());
  return launch;
}

struct HandOverCase {
  const char* name;
  Layout (*layout)(const TempDir&);
};

const HandOverCase kHandOverCases[] = {
    {"socket file beside the configuration socket",
     [](const TempDir& t) {
       return Layout{true, t.path + "/config.sock", t.path + "/activity.sock", ""};
     }},
    {"relative socket path",
     [](const TempDir& t) {
       // The working directory is the temporary one, so "./config.sock" leads the launcher to
       // "./activity.sock" there.
       return Layout{true, "./config.sock", t.path + "/activity.sock", t.path};
     }},
    {"last slash at index 93 in a 107-byte value",
     [](const TempDir& t) {
       // The slash sits at index 93 of a 107-byte value, just under the launcher's 108-byte limit.
       // Its replacement needs 93 + 14 + 1 = 108 bytes and fits exactly with the NUL.
       std::string dir = t.dirOfLength(93);
       return Layout{true, dir + "/" + std::string(13, 'c'), dir + "/activity.sock", ""};
     }},
};

TEST(ActivityLaunch, HandsTheReceivedDescriptorToTheShell) {
  for (const HandOverCase& c : kHandOverCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout layout = c.layout(tmp);
    Launch l = launchShell(tmp, layout, ActivityServer::Mode::Send, 1, 1, false);

    EXPECT_EQ(l.run.status, 0);
    EXPECT_EQ(l.run.err, "");
    EXPECT_EQ(l.connections, 1);
    ASSERT_TRUE(l.report.has_content) << "variable: " << l.report.var;
    EXPECT_EQ(l.report.content, kPayload);
    // The target starts with the name given to memfd_create, which proves the descriptor came from
    // the server.
    EXPECT_EQ(l.report.var_target.rfind("/memfd:activity", 0), 0u) << l.report.var_target;
    int fd = atoi(l.report.var.c_str());
    EXPECT_GE(fd, 3);
    // Exactly these numbers, so neither the socket nor any other descriptor reached the shell.
    EXPECT_EQ(l.report.fds, (std::set<int>{0, 1, 2, fd})) << l.report.text;
    EXPECT_EQ(l.report.argv0, "/bin/sh");
    EXPECT_EQ(l.report.arg2, "second");
  }
}

// With 0, 1 and 2 closed the socket and the received descriptor would take
// those numbers; the shell must not find the descriptor as its stdin/stdout.
TEST(ActivityLaunch, KeepsTheDescriptorClearOfStandardStreams) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  Layout layout{true, tmp.path + "/config.sock", tmp.path + "/activity.sock", ""};
  Launch l = launchShell(tmp, layout, ActivityServer::Mode::Send, 1, 1, true);

  EXPECT_EQ(l.run.status, 0);
  EXPECT_EQ(l.connections, 1);
  ASSERT_TRUE(l.report.has_content) << "variable: " << l.report.var;
  EXPECT_EQ(l.report.content, kPayload);
  EXPECT_EQ(l.report.var_target.rfind("/memfd:activity", 0), 0u) << l.report.var_target;
  int fd = atoi(l.report.var.c_str());
  // The socket took 0 and the received descriptor 1, so this proves the descriptor was moved to 3
  // or above.
  EXPECT_GE(fd, 3);
  // 1 is the report that the shell opens for itself.
  EXPECT_EQ(l.report.fds, (std::set<int>{1, fd})) << l.report.text;
}

struct FailureCase {
  const char* name;
  Layout (*layout)(const TempDir&);
  ActivityServer::Mode mode;
  unsigned char byte;
  int descriptors;
  int connections;      // how many the compositor must have seen
  double min_seconds;   // the shell starts no earlier than this...
  double max_seconds;   // ...and no later
};

Layout besideConfig(const TempDir& t) {
  return Layout{true, t.path + "/config.sock", t.path + "/activity.sock", ""};
}

// Every case makes the launcher give up on the hand-over: two descriptors, three that do not fit,
// a wrong byte, no descriptor, a hang-up, or no reply within the 2.5-second poll, which the silent
// case times from 2.45 s to allow for timer granularity. The remaining cases never connect, as
// their zero connection counts show.
const FailureCase kFailureCases[] = {
    {"two descriptors", besideConfig, ActivityServer::Mode::Send, 1, 2, 1, 0, 2},
    {"three descriptors, more than fit", besideConfig, ActivityServer::Mode::Send, 1, 3, 1, 0, 2},
    {"byte 0 with one descriptor", besideConfig, ActivityServer::Mode::Send, 0, 1, 1, 0, 2},
    {"byte 1 without a descriptor", besideConfig, ActivityServer::Mode::Send, 1, 0, 1, 0, 2},
    {"hang-up without an answer", besideConfig, ActivityServer::Mode::CloseAtOnce, 1, 0, 1, 0, 2},
    {"silent compositor", besideConfig, ActivityServer::Mode::Silent, 1, 0, 1, 2.45, 4.5},
    {"no activity socket",
     [](const TempDir& t) { return Layout{true, t.path + "/config.sock", "", ""}; },
     ActivityServer::Mode::Send, 1, 1, 0, 0, 2},
    {"no LUMAREN_SOCKET",
     [](const TempDir& t) { return Layout{false, "", t.path + "/activity.sock", t.path}; },
     ActivityServer::Mode::Send, 1, 1, 0, 0, 2},
    {"LUMAREN_SOCKET without a slash",
     [](const TempDir& t) { return Layout{true, "config.sock", t.path + "/activity.sock", t.path}; },
     ActivityServer::Mode::Send, 1, 1, 0, 0, 2},
    {"108-byte LUMAREN_SOCKET",
     [](const TempDir& t) {
       // The value is 93 + 1 + 14 = 108 bytes, which is not shorter than sun_path and so is
       // refused.
       std::string dir = t.dirOfLength(93);
       return Layout{true, dir + "/" + std::string(14, 'c'), dir + "/activity.sock", ""};
     },
     ActivityServer::Mode::Send, 1, 1, 0, 0, 2},
    // The compositor listens where a cut-off name would lead.
    {"last slash at index 94",
     [](const TempDir& t) {
       // The replacement would need 94 + 14 + 1 = 109 bytes. The server listens on the name cut to
       // 108 bytes, so a zero connection count shows the launcher did not connect there.
       std::string dir = t.dirOfLength(94);
       return Layout{true, dir + "/c", (dir + "/activity.sock").substr(0, 108), ""};
     },
     ActivityServer::Mode::Send, 1, 1, 0, 0, 2},
};

// For every failure case the shell still starts normally, the preset variable is gone, and no
// descriptor beyond 0, 1 and 2 is open.
TEST(ActivityLaunch, FailedHandOverStartsTheShellWithoutTheVariable) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Layout layout = c.layout(tmp);
    Launch l = launchShell(tmp, layout, c.mode, c.byte, c.descriptors, false);

    EXPECT_EQ(l.run.status, 0);
    // The script writes into the report file, so anything on stdout would come from the launcher
    // itself.
    EXPECT_EQ(l.run.out, "");
    EXPECT_EQ(l.run.err, "");
    EXPECT_EQ(l.connections, c.connections);
    EXPECT_EQ(l.report.var, "unset");
    EXPECT_FALSE(l.report.has_content);
    EXPECT_EQ(l.report.fds, (std::set<int>{0, 1, 2})) << l.report.text;
    EXPECT_EQ(l.report.arg2, "second");
    EXPECT_GE(l.run.seconds, c.min_seconds);
    EXPECT_LE(l.run.seconds, c.max_seconds);
  }
}

TEST(ActivityLaunch, WrongCommandLinePrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"sh"}, {""}, {"bin/sh", "-c", "true"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : "first: '" + args[0] + "'");
    RunResult r = runLauncher(args, {"PATH=/usr/bin:/bin"}, "", false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(ActivityLaunch, ShellThatCannotStartIsReported) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string not_executable = tmp.path + "/shell";
  int fd = open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct {
    std::string shell;
    const char* error;
  } cases[] = {
      {tmp.path + "/missing", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    RunResult r = runLauncher({c.shell}, {"PATH=/usr/bin:/bin"}, "", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // perror appends the message for errno to the launcher's prefix.
    EXPECT_EQ(r.err, std::string("lumaren-activity-launch: exec: ") + c.error + "\n");
  }
}

TEST(ActivityLaunch, NeedsOnlyTheCLibrary) {
#if defined(LUMAREN_SANITIZED) && LUMAREN_SANITIZED
  GTEST_SKIP() << "a sanitized build links its run-time libraries dynamically";
#endif
  if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "readelf is not installed";
  std::string text;
  // LC_ALL=C keeps readelf's output in its untranslated form for the parsing below.
  FILE* pipe = popen("LC_ALL=C /usr/bin/readelf -d '" LUMAREN_LAUNCH_BIN "'", "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << text;
  ASSERT_NE(text.find("(NEEDED)"), std::string::npos) << text;
  size_t pos = 0;
  while ((pos = text.find("(NEEDED)", pos)) != std::string::npos) {
    // readelf prints each needed library inside square brackets on its "(NEEDED)" line.
    size_t open = text.find('[', pos);
    size_t close = text.find(']', open);
    ASSERT_NE(close, std::string::npos);
    std::string lib = text.substr(open + 1, close - open - 1);
    // Any library other than the C library or the dynamic loader fails the test.
    EXPECT_TRUE(lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) << "needs " << lib;
    // Continues the search after this entry's closing bracket.
    pos = close;
  }
}

}  // namespace
