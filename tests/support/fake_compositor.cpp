/*
 * Turns a JSON script into a FakeScript and serves it on a unix socket, either on a thread of the
 * test (FakeCompositor) or inside the fake_compositor program (runFakeCompositor, started by
 * FakeCompositorProcess). serve polls a stop descriptor, the listening socket and every
 * connection, cuts received bytes at line feeds and hands each line to answer. answer records the
 * line, picks a reply by operation name and arrival count, runs its side effects and sends the
 * bytes. The recorded lines, counters and busy flag live in State under one mutex, and the
 * condition variable is notified whenever busy or the closed count changes, which is what waitIdle
 * waits on.
 */
#include "support/fake_compositor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "base/fd.h"
#include "base/json.h"
#include "store/config_files.h"
#include "store/generation.h"

extern char** environ;

namespace lmtest {

// Creates a list holding one default reply when `op` has none, and always returns the list's first
// entry, so repeated calls fill in the same reply.
FakeReply& FakeScript::on(std::string_view op) {
  auto it = ops.find(op);
  if (it == ops.end()) it = ops.emplace(std::string(op), std::vector<FakeReply>(1)).first;
  return it->second.front();
}

// A missing `op` starts as an empty list, so a first then() creates the first reply rather than
// the second.
FakeReply& FakeScript::then(std::string_view op) {
  auto it = ops.find(op);
  if (it == ops.end()) it = ops.emplace(std::string(op), std::vector<FakeReply>()).first;
  return it->second.emplace_back();
}

// ---- script file -----------------------------------------------------------------

namespace {

using lm::Error;
using lm::json::Type;
using lm::json::Value;

// Negative integers are refused, so the delays and chunk size cast from it are never negative; a
// value that is not of integer type is refused as well.
lm::Result<int64_t> intMember(const Value& v) {
  if (v.type != Type::Integer || v.integer < 0) return Error::InvalidArgument;
  return v.integer;
}

lm::Result<std::string> stringMember(const Value& v) {
  if (!v.isString()) return Error::InvalidArgument;
  return v.text;
}

lm::Result<bool> boolMember(const Value& v) {
  if (v.type != Type::Bool) return Error::InvalidArgument;
  return v.boolean;
}

// Members are applied in order, so a repeated member overwrites the earlier one; an unknown member
// stops the parse with UnknownField.
lm::Result<FakeReply> parseReply(const Value& v) {
  if (!v.isObject()) return Error::InvalidArgument;
  FakeReply r;
  for (const lm::json::Member& m : v.members) {
    const Value& x = m.value;
    if (m.name == "result") {
      // Any JSON value is kept as its serialized text and later pasted unchanged after "result":,
      // so {"status":"applied"} is answered as that object.
      r.result = lm::json::stringify(x);
    } else if (m.name == "error") {
      r.error = LM_TRY(stringMember(x));
    } else if (m.name == "raw") {
      r.raw = LM_TRY(stringMember(x));
    } else if (m.name == "delay_ms") {
      r.delay_ms = static_cast<int>(LM_TRY(intMember(x)));
    } else if (m.name == "chunk_bytes") {
      r.chunk_bytes = static_cast<size_t>(LM_TRY(intMember(x)));
    } else if (m.name == "chunk_delay_ms") {
      r.chunk_delay_ms = static_cast<int>(LM_TRY(intMember(x)));
    } else if (m.name == "close_before_newline") {
      r.close_before_newline = LM_TRY(boolMember(x));
    } else if (m.name == "silent") {
      r.silent = LM_TRY(boolMember(x));
    } else if (m.name == "reload_ack") {
      r.reload_ack = LM_TRY(boolMember(x));
    } else if (m.name == "write") {
      if (!x.isObject()) return Error::InvalidArgument;
      for (const lm::json::Member& w : x.members) {
        if (w.name == "path") {
          r.write_path = LM_TRY(stringMember(w.value));
        } else if (w.name == "text") {
          r.write_text = LM_TRY(stringMember(w.value));
        } else {
          return Error::UnknownField;
        }
      }
      // "text" may be left out and then writes an empty file, but a write without a path is
      // refused.
      if (!r.write_path) return Error::InvalidArgument;
    } else {
      return Error::UnknownField;
    }
  }
  return r;
}

}  // namespace

// Members the text leaves out keep FakeScript's defaults, such as the default session and a
// lifetime of 120000 ms.
lm::Result<FakeScript> parseFakeScript(std::string_view text) {
  Value doc = LM_TRY(lm::json::parse(text));
  if (!doc.isObject()) return Error::InvalidArgument;
  FakeScript s;
  for (const lm::json::Member& m : doc.members) {
    const Value& x = m.value;
    if (m.name == "session") {
      s.session = LM_TRY(stringMember(x));
    } else if (m.name == "capabilities") {
      // null becomes the empty string, which helloResult reads as leaving "capabilities" out of
      // the hello.
      s.capabilities = x.isNull() ? std::string() : lm::json::stringify(x);
    } else if (m.name == "log") {
      s.log_path = LM_TRY(stringMember(x));
    } else if (m.name == "lifetime_ms") {
      s.lifetime_ms = LM_TRY(intMember(x));
    } else if (m.name == "ops") {
      if (!x.isObject()) return Error::InvalidArgument;
      for (const lm::json::Member& op : x.members) {
        std::vector<FakeReply> replies;
        if (op.value.isArray()) {
          // An empty list is refused because answer needs at least one reply to fall back on; a
          // single object counts as a list of one.
          if (op.value.items.empty()) return Error::InvalidArgument;
          for (const Value& item : op.value.items) replies.push_back(LM_TRY(parseReply(item)));
        } else {
          replies.push_back(LM_TRY(parseReply(op.value)));
        }
        // Assignment replaces any earlier list for a repeated operation name.
        s.ops[op.name] = std::move(replies);
      }
    } else {
      return Error::UnknownField;
    }
  }
  return s;
}

// ---- the server ------------------------------------------------------------------

struct FakeCompositor::State {
  // Read by answer without the lock; nothing changes it while serving.
  FakeScript script;
  // -1 until listenOn succeeds.
  int listen_fd = -1;
  // -1 when the script names no log or the log cannot be opened; answer then skips logging.
  int log_fd = -1;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Every request line in arrival order, without its line feed.
  std::vector<std::string> lines;
  // The "op" of each entry in `lines` at the same index, "" when the line is not a request object.
  std::vector<std::string> ops;
  // Per operation, how many requests have arrived; it picks the reply and gives the reload
  // sequence number.
  std::map<std::string, size_t, std::less<>> arrivals;
  // Compared with `closed` by waitIdle; both are only changed under `mu`.
  size_t accepted = 0;
  size_t closed = 0;
  // True from the moment answer records a request until its reply is sent or given up.
  bool busy = false;
};

namespace {

using State = FakeCompositor::State;

// Sleeps up to `ms`; true when `stop_fd` became readable meanwhile.
bool pause(int stop_fd, int ms) {
  // Recomputes the time left on each pass, so a poll woken by a signal does not lengthen the wait.
  // Nothing ever reads stop_fd, so once it is readable every later pause returns true immediately.
  if (ms <= 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stop_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
  }
}

// Sends all of `data`; false when the peer went away or the server is stopping.
bool sendAll(int fd, std::string_view data, int stop_fd) {
  // The sockets are non-blocking; on EAGAIN it waits for room to write or for the stop descriptor.
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
  }
  return true;
}

// Failures to open or write are ignored; the reply is sent either way.
void writeWhole(const std::string& path, std::string_view text) {
  auto fd = lm::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd) (void)lm::writeAll(fd->get(), text);
}

// With session "abc" and no capabilities this gives {"session":"abc"}.
std::string helloResult(const FakeScript& s) {
  std::string out = "{\"session\":";
  lm::json::appendString(out, s.session);
  if (!s.capabilities.empty()) out += ",\"capabilities\":" + s.capabilities;
  out += "}";
  return out;
}

// What a compositor that has just loaded the files answers to a reload; none when
// the files cannot be read.
std::optional<std::string> reloadAcknowledgement(const FakeScript& s, size_t arrival) {
  // The files are located and read at the moment of the request, so a "write" of the same reply,
  // which runs first, is already reflected in the generation and digest.
  auto files = ConfigDocument::ConfigFiles::init();
  if (!files) return std::nullopt;
  std::string out;
  lm::json::Writer w(out);
  w.beginObject();
  w.key("status").string("applied");
  w.key("loaded_generation").string(ConfigDocument::generation(*files));
  w.key("candidate_digest").string(ConfigDocument::candidateDigest(*files));
  w.key("session").string(s.session);
  // The one-based arrival number as a JSON string, so the third "command" answers "sequence":"3".
  w.key("sequence").string(std::to_string(arrival));
  w.endObject();
  return out;
}

struct Conn {
  lm::Fd fd;
  // Received bytes not yet ending in a line feed.
  std::string in;
};

// Answers one request line; false when the connection is to be closed.
bool answer(State& st, Conn& c, std::string_view line, int stop_fd) {
  std::string op;
  // A line that does not parse, or has no "id", is answered with "id":null; a given id is echoed
  // as its JSON text, so "4" stays quoted.
  std::string id = "null";
  if (auto req = lm::json::parse(line); req && req->isObject()) {
    if (const Value* o = req->find("op"); o != nullptr && o->isString()) op = o->text;
    if (const Value* i = req->find("id"); i != nullptr) id = lm::json::stringify(*i);
  }
  // Written before any lock is taken and before the reply, one line per request.
  if (st.log_fd >= 0) {
    std::string entry(line);
    entry.push_back('\n');
    (void)lm::writeAll(st.log_fd, entry);
  }

  // Lives on this stack frame; `reply` points either here or into the script's reply list.
  FakeReply fallback;
  const FakeReply* reply = &fallback;
  size_t arrival = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.lines.emplace_back(line);
    st.ops.push_back(op);
    // Set under the same lock as the recording, so waitIdle never sees a request recorded while
    // busy is still false.
    st.busy = true;
    // n counts earlier arrivals of this op; the third "command" with a two-reply list gets n = 2,
    // min(2, 1) = 1, so the last reply repeats, and arrival 3.
    size_t n = st.arrivals[op]++;
    arrival = n + 1;
    // A scripted "hello" overrides the built-in one; a non-request line has op "" and is refused
    // unless the script names "".
    if (auto it = st.script.ops.find(op); it != st.script.ops.end() && !it->second.empty()) {
      reply = &it->second[std::min(n, it->second.size() - 1)];
    } else if (op == "hello") {
      fallback.result = helloResult(st.script);
    } else {
      fallback.error = "unknown_operation";
    }
  }
  st.cv.notify_all();

  // Every return after busy was set goes through this, so waitIdle is woken whatever way the reply
  // ends.
  auto done = [&](bool keep) {
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.busy = false;
    }
    st.cv.notify_all();
    return keep;
  };

  // The write and the hook run even for a silent reply, and before the delay.
  if (reply->write_path) writeWhole(*reply->write_path, reply->write_text);
  if (reply->hook) reply->hook(op, line);
  // Nothing is sent and the connection stays open.
  if (reply->silent) return done(true);
  // A stop during the delay closes the connection without answering.
  if (pause(stop_fd, reply->delay_ms)) return done(false);

  std::string bytes;
  std::optional<std::string> error = reply->error;
  std::optional<std::string> result = reply->result;
  // A failed read of the files turns into an error reply; when the reply also names an error, that
  // error wins below because error is tested before result.
  if (reply->reload_ack) {
    result = reloadAcknowledgement(st.script, arrival);
    if (!result) error = "config_unreadable";
  }
  // Precedence is raw, then error, then result, then "result":null.
  if (reply->raw) {
    bytes = *reply->raw;
  } else if (error) {
    bytes = "{\"id\":" + id + ",\"ok\":false,\"error\":{\"code\":";
    lm::json::appendString(bytes, *error);
    bytes += "}}\n";
  } else {
    bytes = "{\"id\":" + id + ",\"ok\":true,\"result\":" + result.value_or("null") + "}\n";
  }
  // Cuts at the first line feed; raw bytes without one are sent whole. The connection is then
  // closed at the end.
  if (reply->close_before_newline) bytes = bytes.substr(0, bytes.find('\n'));

  std::string_view rest = bytes;
  // chunk_bytes 0 sends everything as one piece; a 30-byte reply with chunk_bytes 5 goes out in
  // six sends with a pause between each pair but none after the last.
  size_t piece = reply->chunk_bytes > 0 ? reply->chunk_bytes : rest.size();
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, piece);
    if (!sendAll(c.fd.get(), part, stop_fd)) return done(false);
    rest.remove_prefix(part.size());
    if (!rest.empty() && pause(stop_fd, reply->chunk_delay_ms)) return done(false);
  }
  return done(!reply->close_before_newline);
}

// A negative lifetime means no deadline, which the thread mode uses. Slot 0 of the poll set is the
// stop descriptor, slot 1 the listening socket, and slot i from 2 on is conns[i - 2].
void serve(State& st, int stop_fd, int64_t lifetime_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  std::vector<Conn> conns;
  auto hangUp = [&](size_t i) {
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    {
      std::lock_guard<std::mutex> lock(st.mu);
      ++st.closed;
    }
    st.cv.notify_all();
  };
  for (;;) {
    std::vector<pollfd> p;
    p.push_back({stop_fd, POLLIN, 0});
    p.push_back({st.listen_fd, POLLIN, 0});
    for (Conn& c : conns) p.push_back({c.fd.get(), POLLIN, 0});
    int timeout = -1;
    if (lifetime_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    int r = ::poll(p.data(), p.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping takes precedence over any pending input or connection.
    if (p[0].revents != 0) return;
    // Connections first, by their index in `p`, before `conns` changes.
    for (size_t i = p.size(); i-- > 2;) {
      if (p[i].revents == 0) continue;
      // Indices are walked from the highest down so that hangUp erasing conns[ci] does not shift a
      // connection still to be visited.
      size_t ci = i - 2;
      char buf[65536];
      ssize_t n = ::recv(conns[ci].fd.get(), buf, sizeof(buf), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // Zero bytes means the peer closed; any other error also ends the connection.
      if (n <= 0) {
        hangUp(ci);
        continue;
      }
      Conn& c = conns[ci];
      // The bytes before `from` were already searched and held no line feed, so the search resumes
      // at the newly appended data.
      size_t from = c.in.size();
      c.in.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      bool keep = true;
      // Stops at the first answer that closes the connection; lines still buffered behind it are
      // dropped with it.
      for (size_t nl; keep && (nl = c.in.find('\n', from)) != std::string::npos; from = start) {
        keep = answer(st, c, std::string_view(c.in).substr(start, nl - start), stop_fd);
        start = nl + 1;
      }
      // Only the complete lines are removed; a partial line waits for more bytes.
      c.in.erase(0, start);
      if (!keep) hangUp(ci);
    }
    if (p[1].revents != 0) {
      // Accepting and counting under the lock lets waitIdle treat an uncounted connection as still
      // queued on the listening socket.
      std::lock_guard<std::mutex> lock(st.mu);
      int fd = ::accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        conns.push_back(Conn{lm::Fd(fd), {}});
        ++st.accepted;
      }
    }
  }
}

// Binds under a short temporary name beside `path` and renames it into place, so the
// path appears only once it accepts connections (and may use all 107 bytes).
int listenOn(const std::string& path) {
  // Makes the temporary names of sockets made in the same process differ.
  static std::atomic<unsigned> serial{0};
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string tmp = dir + ".fc" + std::to_string(::getpid()) + "." + std::to_string(serial++);
  sockaddr_un addr{};
  // Only the short temporary name has to fit sun_path with its terminating zero; the final path is
  // reached by rename.
  if (tmp.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp.data(), tmp.size());
  ::unlink(tmp.c_str());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On any failure the descriptor is closed and the temporary name removed, so nothing is left at
  // either name.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return -1;
  }
  return fd;
}

// The descriptor is handed over to the caller, who closes it.
int openLog(const std::string& path) {
  if (path.empty()) return -1;
  auto fd = lm::openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  return fd ? fd->release() : -1;
}

}  // namespace

// Returns 1 only when the socket cannot be set up; a log that cannot be opened just disables
// logging. The socket path is removed once serving ends.
int runFakeCompositor(const std::string& socket_path, const FakeScript& script, int stop_fd) {
  State st;
  st.script = script;
  st.listen_fd = listenOn(socket_path);
  if (st.listen_fd < 0) return 1;
  st.log_fd = openLog(script.log_path);
  serve(st, stop_fd, script.lifetime_ms);
  ::close(st.listen_fd);
  if (st.log_fd >= 0) ::close(st.log_fd);
  ::unlink(socket_path.c_str());
  return 0;
}

// ---- thread mode -----------------------------------------------------------------

FakeCompositor::FakeCompositor(std::string socket_path, FakeScript script) : path_(std::move(socket_path)) {
  // On failure the constructor frees what it made itself, since no destructor runs after a throw.
  state_ = new State;
  state_->script = std::move(script);
  state_->listen_fd = listenOn(path_);
  if (state_->listen_fd < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    delete state_;
    state_ = nullptr;
    throw std::runtime_error("fake compositor: cannot listen on " + path_);
  }
  state_->log_fd = openLog(state_->script.log_path);
  // Started last, once every field of State is set; -1 serves until stop.
  thread_ = std::thread([this] { serve(*state_, stop_pipe_[0], -1); });
}

FakeCompositor::~FakeCompositor() { stop(); }

// Does nothing a second time. The byte written is never read, so the pipe stays readable and also
// cuts short any pause or blocked send; the join comes before closing descriptors and freeing
// State so the thread never uses them afterwards.
void FakeCompositor::stop() {
  if (state_ == nullptr) return;
  char b = 1;
  (void)!::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(state_->listen_fd);
  if (state_->log_fd >= 0) ::close(state_->log_fd);
  ::unlink(path_.c_str());
  delete state_;
  state_ = nullptr;
}

// Returns a copy taken under the lock, so the server may keep appending.
std::vector<std::string> FakeCompositor::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> FakeCompositor::ops() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ops;
}

size_t FakeCompositor::count(std::string_view op) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Counts exact matches of the recorded op names.
  return static_cast<size_t>(std::count(state_->ops.begin(), state_->ops.end(), op));
}

size_t FakeCompositor::connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->accepted;
}

bool FakeCompositor::waitIdle(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Under the lock the server cannot be between accepting a connection and counting
  // it, so a connection not yet counted is still waiting on the listening socket.
  auto idle = [&] {
    // Idle means no reply in progress, every accepted connection closed by either side, and, from
    // the zero-timeout poll, no connection queued on the listening socket.
    if (state_->busy || state_->closed != state_->accepted) return false;
    pollfd p{state_->listen_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  // Measured on the steady clock from the call, so the wait ends near `timeout_ms` even with the
  // 20 ms rechecks.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!idle()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // A connection waiting to be accepted does not notify; look again soon.
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

// ---- program mode ----------------------------------------------------------------

FakeCompositorProcess::FakeCompositorProcess(const std::string& binary, std::string socket_path,
                                             const std::string& script_path)
    : path_(std::move(socket_path)) {
  ::unlink(path_.c_str());
  // The program receives the socket path and the script path; a stale socket file was removed just
  // above so the wait below only sees the new one.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(path_.c_str()),
                             const_cast<char*>(script_path.c_str()), nullptr};
  // The child gets this process's environment, so the LUMAREN_*, XDG_CONFIG_HOME and HOME values
  // of the test reach it.
  if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("fake compositor: cannot start " + binary);
  }
  // Checks 1000 times at 10 ms intervals, about ten seconds, for a socket at the path.
  for (int i = 0; i < 1000; ++i) {
    struct stat sb;
    if (::stat(path_.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) return;
    int status;
    // The child has already been reaped here, so pid_ is cleared before throwing and the
    // destructor does not signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("fake compositor: exited before listening on " + path_);
    }
    timespec ts{0, 10 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
  // Kills and reaps the child before throwing, as the destructor will not run.
  stop();
  throw std::runtime_error("fake compositor: not listening on " + path_);
}

FakeCompositorProcess::~FakeCompositorProcess() { stop(); }

// The wait status is kept, so a later call or the destructor returns the same value; 0 when
// nothing was started.
int FakeCompositorProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Retries only on EINTR so the child is reaped before pid_ is cleared.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status_;
}

}  // namespace lmtest
