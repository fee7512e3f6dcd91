/*
 * Tests for the receipts module: operation ids and their issue time, the request digest, the
 * intent record, begin, finish, prune and status, all run against a temporary state root. The
 * Receipts fixture points XDG_STATE_HOME at its own temporary directory and unsets LUMAREN_SOCKET,
 * so nothing reaches a real compositor. Tests that need one start a FakeCompositor and point the
 * socket at it. Most tests are tables whose expected outcome is an error name turned into a string
 * by errorOf, or a whole status document.
 */
#include "store/receipts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/numtext.h"
#include "store/config_transaction.h"
#include "support/env_guard.h"
#include "support/fake_compositor.h"
#include "support/sandbox.h"

namespace {

namespace ct = ConfigTransaction;
using lm::Error;

// An id issued at `t`, padded to `size` bytes.
std::string timedId(int64_t t, std::string_view tag = "op", size_t size = 32) {
  // Pads the decimal time with zeros to ten characters. For a negative time the zeros go after the
  // sign, so -1 becomes "-000000001". timedId(1700000000) is "1700000000-op" followed by 19 'x',
  // which makes the 32 bytes that timestamp() requires.
  std::string id = lm::numtext::formatInt(t);
  while (id.size() < 10) id.insert(id.begin() + (t < 0 ? 1 : 0), '0');
  // The "-" lands at index 10 only while the formatted time fits in ten characters, which holds
  // for every time these tests pass.
  id += "-";
  id += tag;
  while (id.size() < size) id += 'x';
  return id;
}

// Success reads as "ok" and a failure as its error name, so each table compares one string and a
// failing case prints the name.
std::string errorOf(const lm::Status& s) { return s ? "ok" : std::string(lm::errorName(s.error())); }
template <class T>
std::string errorOf(const lm::Result<T>& r) {
  return r ? "ok" : std::string(lm::errorName(r.error()));
}

// Each test gets a fresh temporary directory, so receipts, the lock and any journal never carry
// over from one test to the next.
class Receipts : public ::testing::Test {
 protected:
  lmtest::TempDir tmp;
  lmtest::EnvGuard env;
  // The tests take the state root to be <XDG_STATE_HOME>/lumaren/config-writer. ByteCapacity
  // builds the same path for each of its per-case directories.
  std::string root = tmp / "state/lumaren/config-writer";
  std::string dir = root + "/receipts";
  // This clock is read once, when the fixture is built. begin and status read their own clock
  // later, which can only make an id look older. For that reason cases near the past edge keep a
  // margin, as with now - 604800 - 60.
  int64_t now = receipts::nowSeconds();

  void SetUp() override {
    env.set("XDG_STATE_HOME", tmp / "state");
    // With no socket, displayState answers "unknown" without connecting. Tests with no preview
    // token get "not_requested" whatever the socket is.
    env.set("LUMAREN_SOCKET", std::nullopt);
  }
  std::string receipt(std::string_view id, std::string_view kind) const {
    return dir + "/" + std::string(id) + "." + std::string(kind);
  }
  // Lists the receipts directory, dot files included, one entry per output line. It returns
  // nothing when the directory is missing, because ls then prints nothing to stdout.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The minimal PATH keeps the listing from depending on the caller's environment.
    lmtest::RunResult r = lmtest::run({"/bin/ls", "-A", dir}, {"PATH=/usr/bin:/bin"});
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(r.out.substr(start, nl - start));
    return out;
  }
  // Folds the document or the error into one string, so a case can expect either one, such as
  // "error StreamTooLong".
  std::string statusOf(std::string_view id) {
    std::string out;
    auto s = receipts::status(id, out);
    return s ? out : "error " + errorOf(s);
  }
};

// ---- Ids and their issue time ----

TEST(ReceiptsId, IssueTimeTable) {
  // Eleven bytes of "<time>-" plus these 21 make 32, the shortest id that carries an issue time.
  // The cases then vary one rule at a time: the length (31 fails, 64 passes, 65 fails), the place
  // of the "-", the sign, and where "_" may stand.
  const std::string tail21(21, 'a');
  struct Case {
    std::string id;
    std::optional<int64_t> issued;
  } cases[] = {
      {"1700000000-" + tail21, 1700000000},
      {"1700000000-" + std::string(20, 'a'), std::nullopt},      // 31 bytes
      {"17000000000" + tail21, std::nullopt},                    // no "-" at index 10
      {"170000000-0" + tail21, std::nullopt},                    // "-" at index 9
      {"1_23456789-" + tail21, 123456789},
      {"-000000001-" + tail21, -1},
      {"123456789_-" + tail21, std::nullopt},                    // trailing "_"
      {"1__2345678-" + tail21, std::nullopt},                    // "_" not between two digits
      {"_123456789-" + tail21, std::nullopt},
      {"-_23456789-" + tail21, std::nullopt},                    // "_" after the sign
      {"12345a7890-" + tail21, std::nullopt},
      {"----------" + std::string("-") + tail21, std::nullopt},  // signs only
      {"1700000000-" + std::string(54, 'a'), std::nullopt},      // 65 bytes
      {"1700000000-" + std::string(53, 'a'), 1700000000},       // 64 bytes
      {"1700000000-" + std::string(20, 'a') + ".", std::nullopt},
  };
  // Streaming the id names the failing row, since every row runs under the same expectation.
  for (const Case& c : cases) EXPECT_EQ(receipts::timestamp(c.id), c.issued) << c.id;
}

// Both edges of the window are inclusive. With now = 1700000000, now - 604800 and now + 300 pass,
// and one second past either edge gives OperationIdExpired. A malformed id reads as
// InvalidOperationId, not as expired, because the issue time is parsed before it is compared.
TEST(ReceiptsId, IssueTimeWindowIsInclusive) {
  const int64_t now = 1700000000;
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {timedId(now), "ok"},
      {timedId(now - 604800), "ok"},
      {timedId(now - 604801), "OperationIdExpired"},
      {timedId(now + 300), "ok"},
      {timedId(now + 301), "OperationIdExpired"},
      {timedId(-1), "OperationIdExpired"},
      {timedId(now).substr(0, 31), "InvalidOperationId"},
      {"1__2345678-" + std::string(21, 'a'), "InvalidOperationId"},
  };
  // checkIssueTime takes the clock as an argument, so this window test depends only on the fixed
  // now above.
  for (const Case& c : cases) EXPECT_EQ(errorOf(receipts::checkIssueTime(c.id, now)), c.want) << c.id;
}

// ---- Request digest, nesting and the intent record ----

TEST(ReceiptsIntent, DigestCoversShellAndRequestBytes) {
  // Reference values from an independent SHA-256 tool.
  EXPECT_EQ(receipts::requestDigest("noctalia", "{}"),
            "73a257aa983dda68d6639998fa48f26cdbd9aa5006803a121aa8cc2ad9d72a2a");
  // Fixed expected hex values pin down the exact prefix, the separators and the order of the shell
  // name and the request bytes, not only that the digest is deterministic.
  EXPECT_EQ(receipts::requestDigest("dms", R"({"a":1})"),
            "7e5b3ba18d99d81ec54e171d6056ae1623cf3706cffa91a081434a96416e1f8b");
}

// One parsed object serves every case. The lengths are counted in bytes: the "utf" member is 31
// 'e' plus the two-byte UTF-8 sequence, which is 33.
TEST(ReceiptsIntent, BoundStringTable) {
  auto parsed = lm::json::parse(R"({"t64":")" + std::string(64, 't') + R"(","t63":")" + std::string(63, 't') +
                                R"(","num":1234567890123456,"nul":null,"utf":")" + std::string(31, 'e') +
                                "\xc3\xa9" + R"("})");
  ASSERT_TRUE(parsed);
  struct Case {
    std::string name;
    size_t length;
    std::optional<std::string> want;
  } cases[] = {
      {"t64", 64, std::string(64, 't')},
      {"t63", 64, std::nullopt},
      {"t64", 16, std::nullopt},
      {"num", 16, std::nullopt},
      {"nul", 64, std::nullopt},
      {"missing", 64, std::nullopt},
      {"utf", 33, std::string(31, 'e') + "\xc3\xa9"},  // bytes, not characters
  };
  // Each missing, null, non-string or wrong-length member must give none, not an empty or
  // shortened string.
  for (const Case& c : cases) EXPECT_EQ(receipts::boundString(*parsed, c.name, c.length), c.want) << c.name;
}

// The decoder accepts version 7 because the version is read but not compared. It refuses -1
// because a negative number does not fit the unsigned field. A 63-byte digest counts as a wrong
// type, so it gives InvalidJson.
TEST(ReceiptsIntent, DecodeTable) {
  const std::string digest(64, 'd');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"version":1,"request_digest":")" + digest + R"(","operation_id":"x","preview_token":null,)"
       R"("candidate_digest":null,"expected_generation":"0123456789abcdef"})",
       "ok"},
      {R"({"request_digest":")" + digest + R"(","operation_id":"x"})", "ok"},
      {R"({"version":7,"request_digest":")" + digest + R"(","operation_id":"x"})", "ok"},
      {R"({"request_digest":")" + digest + R"(","operation_id":"x","extra":1})", "UnknownField"},
      {R"({"request_digest":")" + digest + R"(","operation_id":"x","operation_id":"y"})", "DuplicateField"},
      {R"({"operation_id":"x"})", "MissingField"},
      {R"({"request_digest":")" + digest + R"("})", "MissingField"},
      {R"({"request_digest":")" + digest.substr(1) + R"(","operation_id":"x"})", "InvalidJson"},
      {R"({"request_digest":")" + digest + R"(","operation_id":5})", "InvalidJson"},
      {R"({"request_digest":")" + digest + R"(","operation_id":"x","preview_token":1})", "InvalidJson"},
      {R"({"version":-1,"request_digest":")" + digest + R"(","operation_id":"x"})", "InvalidJson"},
      {R"(["not","an","object"])", "InvalidJson"},
      {R"({"request_digest":")", "UnexpectedEndOfInput"},
  };
  // The last row is not complete JSON, so its error comes from the parser, not from the record
  // checks.
  for (const Case& c : cases) EXPECT_EQ(errorOf(receipts::decodeIntent(c.text)), c.want) << c.text;
}

// ---- begin ----

TEST_F(Receipts, BeginWritesTheIntent) {
  std::string id = timedId(now);
  // The request carries a 64-byte token, a 63-byte candidate digest and a 16-byte generation. Only
  // values of the exact length are copied into the intent.
  std::string request = R"({"preview_token":")" + std::string(64, 'p') + R"(","candidate_digest":")" +
                        std::string(63, 'c') + R"(","expected_generation":"0123456789abcdef","changes":[]})";
  auto begun = receipts::begin(id, "dms", request);
  ASSERT_TRUE(begun) << errorOf(begun);
  EXPECT_FALSE(*begun);

  // candidate_digest is null because its 63 bytes miss the 64 that boundString demands. The token
  // and the generation are copied, and the members follow the record's order.
  std::string want = R"({"version":1,"request_digest":")" + receipts::requestDigest("dms", request) +
                     R"(","operation_id":")" + id + R"(","preview_token":")" + std::string(64, 'p') +
                     R"(","candidate_digest":null,"expected_generation":"0123456789abcdef"})";
  EXPECT_EQ(lmtest::readFile(receipt(id, "intent")), want);
  struct stat st {};
  ASSERT_EQ(stat(receipt(id, "intent").c_str(), &st), 0);
  // Receipts are 0600 and the directory is 0700, both checked by mode bits with the type bits
  // masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A lock depth of zero after begin returns shows that the writer lock was released on the
  // success path.
  EXPECT_EQ(ct::lockDepth(), 0u);
}

// A second begin with the same shell and the same bytes must return a status document and run
// nothing. Any change to the shell or to a single byte of the request is a different request under
// a used id.
TEST_F(Receipts, BeginAgainReturnsTheStatusOrRefusesAnotherRequest) {
  std::string id = timedId(now);
  std::string request = R"({"expected_generation":"0123456789abcdef","changes":[{"id":"a","value":1}]})";
  ASSERT_TRUE(receipts::begin(id, "noctalia", request));
  std::string intent = lmtest::readFile(receipt(id, "intent"));

  // Same shell and bytes: the operation is not run again; its status comes back.
  auto again = receipts::begin(id, "noctalia", request);
  ASSERT_TRUE(again) << errorOf(again);
  ASSERT_TRUE(*again);
  // With only an intent present, the answer is the "incomplete" unknown status. before_generation
  // is taken from the intent's expected_generation.
  EXPECT_EQ(**again, R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")" + id +
                         R"(","receipt":"unknown","reason":"incomplete","save":"uncertain","reload":"unknown",)"
                         R"("display":"not_requested","before_generation":"0123456789abcdef",)"
                         R"("candidate_digest":null,"retry_allowed":false})");
  // The repeat wrote no receipt of its own: the intent is still the only file.
  EXPECT_EQ(names(), std::vector<std::string>{id + ".intent"});

  // Once finished, the stored result is the answer.
  const std::string result = "{\"ok\":true,\"any\":\"stored bytes\"}\n";
  // Once a result exists, a repeat returns those stored bytes unchanged, trailing newline
  // included.
  ASSERT_TRUE(receipts::finish(id, result));
  again = receipts::begin(id, "noctalia", request);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, result);

  // changed differs from request in a single byte, so its digest differs.
  std::string changed = request;
  changed[changed.size() - 3] = '2';
  struct Case {
    std::string shell, request;
  } reused[] = {{"noctalia", changed}, {"dms", request}, {"none", request}, {"noctalia", request + " "}};
  // The last row adds one trailing space. The digest covers raw bytes, not the parsed value, so
  // even whitespace counts as another request.
  for (const Case& c : reused)
    EXPECT_EQ(errorOf(receipts::begin(id, c.shell, c.request)), "OperationIdReused") << c.shell << c.request;
  // None of the refused repeats may rewrite the intent of the first request.
  EXPECT_EQ(lmtest::readFile(receipt(id, "intent")), intent);
}

// Every refusal must happen before the intent is written. The id "1_23456789" parses to 123456789,
// long before the window, so it is expired rather than invalid. 33 opening brackets pass
// kMaxRequestDepth by one.
TEST_F(Receipts, BeginRefusalsLeaveNoIntent) {
  struct Case {
    std::string id, request, want;
  } cases[] = {
      {timedId(now).substr(0, 31), "{}", "InvalidOperationId"},
      {"1__2345678-" + std::string(21, 'a'), "{}", "InvalidOperationId"},
      {"1_23456789-" + std::string(21, 'a'), "{}", "OperationIdExpired"},
      {timedId(now - 604800 - 60), "{}", "OperationIdExpired"},
      {timedId(now + 400), "{}", "OperationIdExpired"},
      {timedId(-1), "{}", "OperationIdExpired"},
      {timedId(now, "deep"), std::string(33, '[') + std::string(33, ']'), "JsonDepthExceeded"},
      {timedId(now, "close"), "}{", "InvalidJson"},
      {timedId(now, "array"), "[1]", "InvalidJson"},
      {timedId(now, "text"), "not json", "SyntaxError"},
      {timedId(now, "cut"), R"({"a":)", "UnexpectedEndOfInput"},
      {timedId(now, "dup"), R"({"a":1,"a":2})", "DuplicateField"},
  };
  for (const Case& c : cases) {
    // Each row uses a distinct tag, so a leftover intent from one row cannot hide another row's
    // result.
    EXPECT_EQ(errorOf(receipts::begin(c.id, "noctalia", c.request)), c.want) << c.id << " " << c.request;
    EXPECT_FALSE(lmtest::exists(receipt(c.id, "intent"))) << c.id;
  }
  // The lock is released on every failure path, including the parse errors that occur after it was
  // taken.
  EXPECT_EQ(ct::lockDepth(), 0u);
}

// A repeat reads the existing intent. When that read fails, begin returns the reader's error
// instead of treating the id as new.
TEST_F(Receipts, DamagedIntentFailsTheRepeat) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"request_digest":"short","operation_id":"x"})", "InvalidJson"},
      {"{\"request_digest\":", "UnexpectedEndOfInput"},
      {std::string(4096, ' '), "StreamTooLong"},
  };
  for (const Case& c : cases) {
    std::string id = timedId(now, "damaged");
    lmtest::makeDirs(dir);
    // Rewriting the same id each round replaces the previous round's damaged intent.
    lmtest::writeFile(receipt(id, "intent"), c.text, 0600);
    // 4096 spaces equal kIntentLimit, and a receipt at the limit fails with StreamTooLong.
    EXPECT_EQ(errorOf(receipts::begin(id, "noctalia", "{}")), c.want);
  }
}

// ---- Pruning and capacity ----

TEST_F(Receipts, LiveIntentCapacity) {
  // Writes 255 live intents, the most that may exist before a new operation is refused. Each one
  // is issued a second apart and has a distinct tag, so no two share an id.
  lmtest::makeDirs(dir);
  for (int i = 0; i < 255; ++i) lmtest::writeFile(receipt(timedId(now - i, "live" + std::to_string(i)), "intent"), "{}");
  // Expired receipts of every kind go first, so they never count.
  for (int i = 0; i < 20; ++i) {
    // One second past the retention makes these expired. Prune removes them before counting, so
    // they never take room.
    std::string old = timedId(now - 604801 - i, "old" + std::to_string(i));
    lmtest::writeFile(receipt(old, "intent"), "{}");
    lmtest::writeFile(receipt(old, "result"), "{}");
  }
  // Results and decisions count towards the bytes only.
  lmtest::writeFile(receipt(timedId(now, "res"), "result"), "{}");
  lmtest::writeFile(receipt(timedId(now, "dec"), "decision"), "{}");

  std::string id255 = timedId(now, "new255");
  // 255 intents on disk fit. The new intent makes 256, the intents are unfinished, and so no
  // eviction happens.
  ASSERT_TRUE(receipts::begin(id255, "noctalia", "{}"));
  // 256 intents plus the lone result and the lone decision make 258 entries, none of them expired.
  EXPECT_EQ(names().size(), 256u + 2);
  for (const std::string& n : names()) EXPECT_EQ(n.find("old"), std::string::npos) << n;

  std::string id256 = timedId(now, "new256");
  // Now 256 unfinished intents exist, and deleting a finished operation without an intent cannot
  // lower that count, so begin fails and writes nothing.
  EXPECT_EQ(errorOf(receipts::begin(id256, "noctalia", "{}")), "ReceiptCapacity");
  EXPECT_FALSE(lmtest::exists(receipt(id256, "intent")));
  // A repeat of a begun operation needs no room.
  EXPECT_TRUE(receipts::begin(id255, "noctalia", "{}"));
}

// evictions is tested on constructed Held lists, without touching files.
TEST(ReceiptsEviction, WhatMustGoForANewOperation) {
  using receipts::Held;
  const uint64_t kMiB = 1048576;
  // n operations issued at t0, t0+1, ..., each with the given receipts and bytes.
  auto many = [](size_t n, int64_t t0, bool intent, bool result, uint64_t bytes) {
    // Entry i is issued at t0 + i, and its id embeds that same time. Later ids therefore sort
    // after earlier ones.
    std::vector<Held> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(Held{timedId(t0 + static_cast<int64_t>(i), "m" + std::to_string(i)),
                         t0 + static_cast<int64_t>(i), intent, result, bytes});
    }
    return out;
  };
  auto join = [](std::vector<Held> a, const std::vector<Held>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::string want;  // the evicted ids' tags in order, or an error
  };
  auto tags = [](const std::vector<Held>& held, const lm::Result<std::vector<size_t>>& r) {
    // Reports an error as "error <name>", so error rows sit in the same want column as the
    // eviction lists.
    if (!r) return "error " + std::string(lm::errorName(r.error()));
    std::string out;
    // The tag is the text between index 11 and the first 'x' of the padding, for example "m12".
    // Tags from different batches can repeat, such as two "m0".
    for (size_t i : *r) out += (out.empty() ? "" : ",") + held[i].id.substr(11, held[i].id.find('x', 11) - 11);
    return out;
  };
  // Limits: intents count only where an intent exists, bytes count for every receipt. In the byte
  // row, 3×30 MiB finished plus 5 MiB unfinished is 95 MiB. Dropping the first leaves 65 MiB,
  // dropping the second leaves 35 MiB, so two go. In "one byte over", the one-byte half-deleted
  // entry issued at 10 is the oldest finished one, and removing it leaves exactly 64 MiB.
  const Case cases[] = {
      {"255 intents fit", many(255, 1000, true, true, 10), ""},
      {"the 256th finished intent makes the oldest go", many(256, 1000, true, true, 10), "m0"},
      {"older unfinished operations stay, the oldest finished goes",
       join(many(10, 900, true, false, 10), many(246, 1000, true, true, 10)), "m0"},
      {"a finished one newer than every unfinished one still goes",
       join(many(255, 1000, true, false, 10), many(1, 5000, true, true, 10)), "m0"},
      {"256 unfinished intents: no room, and nothing goes", many(256, 1000, true, false, 10),
       "error ReceiptCapacity"},
      {"results without intents count only bytes",
       join(many(255, 1000, true, false, 10), many(50, 100, false, true, 10)), ""},
      {"bytes over the limit: the oldest finished go until it fits",
       join(many(3, 1000, true, true, 30 * kMiB), many(1, 500, true, false, 5 * kMiB)), "m0,m1"},
      {"exactly 64 MiB fits", many(2, 1000, true, true, 32 * kMiB), ""},
      {"one byte over", join(many(2, 1000, true, true, 32 * kMiB), many(1, 10, false, false, 1)), "m0"},
      {"unfinished bytes alone over the limit", join(many(2, 1000, true, false, 33 * kMiB), many(1, 10, true, true, 1)),
       "error ReceiptCapacity"},
      {"a half-deleted operation (no intent, no result) is finished",
       join(many(255, 1000, true, false, 10), many(1, 10, false, false, 65 * kMiB)), "m0"},
  };
  // The case name is streamed so that a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(tags(c.held, receipts::evictions(c.held)), c.want) << c.name;

  // Same issue time: the smaller id first; the input's order does not matter.
  std::vector<Held> tied = many(256, 1000, true, true, 10);
  // Every issue time is equal and the input is reversed, so only the id tie-break can choose. The
  // smallest id is the one whose embedded time is 1000.
  for (Held& h : tied) h.issued = 7;
  std::reverse(tied.begin(), tied.end());
  auto evicted = receipts::evictions(tied);
  ASSERT_TRUE(evicted);
  ASSERT_EQ(evicted->size(), 1u);
  // The result is an index into the reversed input, so it is mapped back through tied before the
  // comparison.
  EXPECT_EQ(tied[evicted->front()].id, timedId(1000, "m0"));
}

// Builds 5 unfinished operations and 251 finished ones, 256 intents in all. Each of three begins
// must then delete exactly the oldest finished operation with every kind of receipt it has, and
// must leave the older unfinished ones alone.
TEST_F(Receipts, CapacityMakesRoomFromTheOldestFinishedOperations) {
  // What the status says of the id before the operation ever existed.
  const std::string never_seen = statusOf(timedId(now - 4000, "done0"));
  // never_seen is taken before the directory exists, so it is the answer for an id with no
  // receipts at all.
  lmtest::makeDirs(dir);
  // The oldest operations never finished (one died after its commit): they stay.
  std::vector<std::string> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(timedId(now - 5000 + i, "open" + std::to_string(i)));
    lmtest::writeFile(receipt(open.back(), "intent"), "{}");
  }
  // An unfinished operation with a decision, like one that died after its commit, still counts as
  // unfinished and must keep its decision.
  lmtest::writeFile(receipt(open[0], "decision"), R"({"save":"saved"})");
  std::vector<std::string> done;
  for (int i = 0; i < 251; ++i) {
    done.push_back(timedId(now - 4000 + i, "done" + std::to_string(i)));
    lmtest::writeFile(receipt(done.back(), "intent"), "{}");
    // Only even-numbered operations get a decision, 126 of the 251, so the final count has to
    // track which ones remain.
    if (i % 2 == 0) lmtest::writeFile(receipt(done.back(), "decision"), R"({"save":"saved"})");
    lmtest::writeFile(receipt(done.back(), "result"), R"({"ok":true})");
  }
  ASSERT_EQ(statusOf(done[0]), R"({"ok":true})");

  // 256 intents: each new operation makes the oldest finished one go, whole.
  for (int k = 0; k < 3; ++k) {
    // Each new intent is issued now, later than every existing one, so it is never itself a
    // candidate for eviction.
    std::string id = timedId(now, "new" + std::to_string(k));
    auto begun = receipts::begin(id, "noctalia", "{}");
    ASSERT_TRUE(begun) << errorOf(begun);
    EXPECT_FALSE(*begun);
    // done[k] goes whole, decision included, while done[k + 1] survives. That shows no more than
    // one operation is deleted per begin.
    for (const char* kind : {"intent", "decision", "result"}) EXPECT_FALSE(lmtest::exists(receipt(done[k], kind)));
    EXPECT_TRUE(lmtest::exists(receipt(done[k + 1], "result")));
    for (const std::string& o : open) EXPECT_TRUE(lmtest::exists(receipt(o, "intent"))) << o;
    EXPECT_TRUE(lmtest::exists(receipt(open[0], "decision")));
  }
  // A deleted operation is answered as one never seen.
  EXPECT_EQ(statusOf(done[0]), never_seen);
  // 248 finished operations remain with an intent and a result each. The even ones among
  // done[3..250] number 124 and keep a decision. Add the 5 open intents, open[0]'s decision and
  // the 3 new intents.
  EXPECT_NE(never_seen.find(R"("reason":"absent")"), std::string::npos);
  // The three new operations are unfinished; with 253 unfinished, finishing none, the
  // remaining 248 finished ones are still room enough for as many again.
  EXPECT_EQ(names().size(), 5u + 1u + 248u * 2u + 124u + 3u);
}

// Each case builds its own state root, so byte totals from one case do not leak into the next.
TEST_F(Receipts, ByteCapacity) {
  struct Case {
    const char* name;
    std::vector<const char*> big_kinds;  // the big operation's receipts; the largest is sparse
    uint64_t big_bytes;
    std::string want;
    bool big_kept;
  };
  // The big operation is older than the small one, issued now - 100 against now - 50, so it is the
  // first candidate whenever it is finished.
  const uint64_t limit = receipts::kMaxLiveBytes;
  const Case cases[] = {
      {"a finished operation over the limit goes", {"intent", "decision", "result"}, limit, "ok", false},
      {"an unfinished one over the limit leaves no room", {"intent", "decision"}, limit + 1, "ReceiptCapacity", true},
      {"exactly the limit with the other receipts fits", {"intent", "decision"}, limit - 300, "ok", true},
  };
  // case_tmp lives only for this iteration, and XDG_STATE_HOME is switched to it before any
  // receipt is written.
  for (const Case& c : cases) {
    lmtest::TempDir case_tmp;
    env.set("XDG_STATE_HOME", case_tmp / "state");
    const std::string case_dir = case_tmp / "state/lumaren/config-writer/receipts";
    lmtest::makeDirs(case_dir);
    const std::string big = timedId(now - 100, "big");
    for (const char* kind : c.big_kinds) lmtest::writeFile(case_dir + "/" + big + "." + kind, std::string(100, 'b'));
    // Sparse: its size counts, not its blocks.
    const std::string largest = case_dir + "/" + big + "." + c.big_kinds.back();
    // Every kind but the last holds 100 bytes, and the last is extended to make big_bytes in all.
    // With three kinds at the limit, that is limit − 200 bytes. The small operation's 300 bytes
    // then push the total over, or in the third case land exactly on it.
    ASSERT_EQ(truncate(largest.c_str(), static_cast<off_t>(c.big_bytes - 100 * (c.big_kinds.size() - 1))), 0);
    const std::string small = timedId(now - 50, "small");
    lmtest::writeFile(case_dir + "/" + small + ".intent", std::string(100, 's'));
    lmtest::writeFile(case_dir + "/" + small + ".result", std::string(200, 's'));

    const std::string id = timedId(now, "new");
    // Case two fails because an unfinished operation holding limit + 1 bytes cannot be evicted, so
    // nothing may be deleted.
    EXPECT_EQ(errorOf(receipts::begin(id, "noctalia", "{}")), c.want) << c.name;
    EXPECT_EQ(lmtest::exists(largest), c.big_kept) << c.name;
    // The newer, finished one stays whenever the older one made room, and when nothing could.
    EXPECT_TRUE(lmtest::exists(case_dir + "/" + small + ".result")) << c.name;
    // The new intent exists exactly when begin succeeded.
    EXPECT_EQ(lmtest::exists(case_dir + "/" + id + ".intent"), c.want == "ok") << c.name;
  }
}

// Leftovers without an intent count as finished. Status still returns their result, but a fresh
// begin of the same id must clear them before writing its intent.
TEST_F(Receipts, AnOperationWhoseDeletionStoppedHalfWayAnswersWithItsResultUntilBegunAgain) {
  // The prune takes the intent first and the result last: a kill in between leaves these.
  const std::vector<std::vector<const char*>> left = {{"decision", "result"}, {"result"}};
  const std::string request = "{}";
  const std::string stored = R"({"ok":true,"save":"saved"})";
  for (const auto& kinds : left) {
    // The tag records how many kinds were left, so the two rounds use different ids.
    std::string id = timedId(now, std::string("half") + std::to_string(kinds.size()));
    lmtest::makeDirs(dir);
    for (const char* kind : kinds) {
      lmtest::writeFile(receipt(id, kind), std::string(kind) == "result" ? stored : R"({"save":"saved"})");
    }
    // With no intent, the stored result still answers, whether or not a decision is present.
    EXPECT_EQ(statusOf(id), stored) << kinds.size();
    // Begun again, the id is new: no answer of the earlier operation may stand for it.
    auto begun = receipts::begin(id, "noctalia", request);
    // None means the intent was written and the caller would run the operation, so the id counts
    // as new, not as a repeat.
    ASSERT_TRUE(begun) << errorOf(begun);
    EXPECT_FALSE(*begun);
    // Both old receipts are gone. The status after this reflects only the new intent.
    EXPECT_FALSE(lmtest::exists(receipt(id, "result")));
    EXPECT_FALSE(lmtest::exists(receipt(id, "decision")));
    EXPECT_NE(statusOf(id).find(R"("reason":"incomplete")"), std::string::npos);
  }
}

// Prune must leave every file that is not a regular file named <timed id>.<kind>. Such files must
// also not count toward capacity, or the 300 junk intents would exhaust it.
TEST_F(Receipts, PruneTouchesOnlyReceipts) {
  lmtest::makeDirs(dir);
  std::string expired = timedId(now - 604801, "gone");
  // Each entry here is a regular file with junk content that prune must skip: its name has no ".",
  // a short id, or an id with no issue time.
  std::vector<std::string> kept = {
      "notes.txt",
      ".hidden",
      expired,                                    // no "."
      timedId(now - 604801, "short").substr(0, 31) + ".intent",
      "1__2345678-aaaaaaaaaaaaaaaaaaaaa.intent",  // no issue time
  };
  for (const std::string& n : kept) lmtest::writeFile(dir + "/" + n, "junk");
  // Not regular files: a directory and a symbolic link with receipt names.
  std::string sub = receipt(timedId(now - 604801, "dir"), "intent");
  // A directory that has a receipt's name and holds a file must survive with its contents.
  lmtest::makeDirs(sub);
  lmtest::writeFile(sub + "/inside", "x");
  std::string target = tmp / "outside";
  lmtest::writeFile(target, "outside");
  std::string link = receipt(timedId(now - 604801, "link"), "result");
  // A symbolic link with a receipt name is not a regular file, so neither the link nor its target
  // may be touched.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Were these counted, 300 intents would exhaust the capacity.
  for (int i = 0; i < 300; ++i) lmtest::writeFile(dir + "/junk-" + std::to_string(i) + ".intent", "{}");
  // The one real expired receipt must go. It shares its id with the dot-less plain file, which
  // stays.
  lmtest::writeFile(receipt(expired, "decision"), "{}");

  // prune is called directly, so this test passes the fixture's clock itself.
  ASSERT_TRUE(receipts::prune(now));
  for (const std::string& n : kept) EXPECT_TRUE(lmtest::exists(dir + "/" + n)) << n;
  EXPECT_TRUE(lmtest::exists(sub + "/inside"));
  EXPECT_TRUE(lmtest::exists(link));
  EXPECT_EQ(lmtest::readFile(target), "outside");
  EXPECT_FALSE(lmtest::exists(receipt(expired, "decision")));
  // What remains is the kept names, the directory, the link and the 300 junk intents. The expired
  // decision is the only entry removed.
  EXPECT_EQ(names().size(), kept.size() + 2 + 300);
}

// With a fixed clock, now - 604800 is kept and one second earlier is deleted. An id from far in
// the future is kept, because prune deletes only by age.
TEST_F(Receipts, PruneAgeBoundary) {
  lmtest::makeDirs(dir);
  const int64_t fixed = 1700000000;
  std::string edge = timedId(fixed - 604800, "edge");
  std::string past = timedId(fixed - 604801, "past");
  std::string future = timedId(fixed + 100000, "future");
  for (const std::string& id : {edge, past, future}) lmtest::writeFile(receipt(id, "intent"), "{}");
  // Prune works directly on the receipts directory, so this test calls it without going through
  // begin or status.
  ASSERT_TRUE(receipts::prune(fixed));
  EXPECT_TRUE(lmtest::exists(receipt(edge, "intent")));
  EXPECT_FALSE(lmtest::exists(receipt(past, "intent")));
  // The future id would fail checkIssueTime in begin, but prune never deletes on that ground.
  EXPECT_TRUE(lmtest::exists(receipt(future, "intent")));
}

// ---- finish and decision ----

TEST_F(Receipts, LargestResultIsStoredAndReadBack) {
  // The wrapper {"r":"…"} adds 8 bytes, so 8 fewer 'r' make exactly kMaxResultBytes. That is still
  // a JSON object, as status needs in order to return it.
  std::string id = timedId(now);
  // The largest result a receipt may hold, and still a JSON object as status requires.
  std::string result = "{\"r\":\"" + std::string(receipts::kMaxResultBytes - 8, 'r') + "\"}";
  // The size check guards the arithmetic above. One byte more would test the refusal instead.
  ASSERT_EQ(result.size(), receipts::kMaxResultBytes);
  // Reading back works only because kResultLimit is one byte above the largest stored size.
  ASSERT_TRUE(receipts::finish(id, result));
  EXPECT_EQ(statusOf(id), result);

  std::string other = timedId(now, "toolarge");
  // At kMaxResultBytes + 1 the result is refused, and no partial receipt may be left.
  result.push_back(' ');
  EXPECT_EQ(errorOf(receipts::finish(other, result)), "ResultTooLarge");
  EXPECT_FALSE(lmtest::exists(receipt(other, "result")));
  // "short-id" fails ConfigTransaction::validOperationId, so finish refuses it before anything is
  // written.
  EXPECT_EQ(errorOf(receipts::finish("short-id", "{}")), "InvalidOperationId");
}

TEST_F(Receipts, FinishReplacesAndNeedsNoIssueTime) {
  // Only the id's spelling matters to finish: an old id still records its result.
  std::string id = timedId(now - 604801 * 2);
  // This id was issued two retention periods ago. finish still stores the result, because only
  // begin and status check the issue time.
  ASSERT_TRUE(receipts::finish(id, "{\"first\":1}"));
  ASSERT_TRUE(receipts::finish(id, "{\"second\":2}"));
  // The second finish replaces the whole file, and the mode stays 0600.
  EXPECT_EQ(lmtest::readFile(receipt(id, "result")), "{\"second\":2}");
  struct stat st {};
  ASSERT_EQ(stat(receipt(id, "result").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// decision() turns every failure into none: a missing file, an id it refuses and a receipt at the
// limit. The largest size it reads back is kDecisionLimit − 1.
TEST_F(Receipts, DecisionReader) {
  std::string id = timedId(now);
  EXPECT_EQ(receipts::decision(id), std::nullopt);
  EXPECT_EQ(receipts::decision("bad/id"), std::nullopt);
  lmtest::makeDirs(dir);
  lmtest::writeFile(receipt(id, "decision"), "{\"save\":\"saved\"}");
  EXPECT_EQ(receipts::decision(id), "{\"save\":\"saved\"}");
  // kDecisionLimit − 1 bytes is the largest decision still read. The next case, at the limit,
  // gives none.
  lmtest::writeFile(receipt(id, "decision"), std::string(receipts::kDecisionLimit - 1, ' '));
  EXPECT_TRUE(receipts::decision(id));
  lmtest::writeFile(receipt(id, "decision"), std::string(receipts::kDecisionLimit, ' '));
  EXPECT_EQ(receipts::decision(id), std::nullopt);
}

// ---- The writer lock ----

TEST_F(Receipts, EveryWriterAndTheStatusTakeTheLock) {
  // The lock file is held here by a separate open file description. flock on a separate open
  // conflicts even within the same process, so the module's own attempt sees the lock as busy.
  lmtest::makeDirs(root);
  int fd = open((root + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes this call fail at once instead of blocking if the lock were already held.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string id = timedId(now);
  std::string out;
  // All three entry points that need the writer lock fail fast with ConfigWriterBusy instead of
  // waiting.
  EXPECT_EQ(errorOf(receipts::begin(id, "noctalia", "{}")), "ConfigWriterBusy");
  EXPECT_EQ(errorOf(receipts::finish(id, "{}")), "ConfigWriterBusy");
  EXPECT_EQ(errorOf(receipts::status(id, out)), "ConfigWriterBusy");
  // An id without an issue time is refused before the lock is tried.
  EXPECT_EQ(errorOf(receipts::status(id.substr(0, 31), out)), "InvalidOperationId");
  // Closing the descriptor drops the flock, so the next status gets the lock.
  close(fd);
  EXPECT_EQ(errorOf(receipts::status(id, out)), "ok");
}

// ---- operation-status ----

// A journal left by a commit of `id` that died before it finished.
ct::Journal leftover(const std::string& id, const std::string& path) {
  // The journal is left in the prepared phase with one entry whose before and after texts differ.
  // Recovery compares the file against both digests to decide what to do.
  ct::Journal j;
  j.transaction_id = std::string(64, 't');
  j.operation_id = id;
  j.candidate_digest = std::string(64, 'c');
  j.before_generation = "0000000000000001";
  j.after_generation = "0000000000000002";
  // In the prepared phase, recovery rolls the entry back when the file still holds the after text,
  // as StatusAfterRecovery shows.
  j.phase = ct::Phase::prepared;
  ct::Entry e;
  e.path = path;
  e.before = "old = 1\n";
  e.after = "new = 2\n";
  // The digests are computed from the texts themselves, so they always match the entry.
  e.before_digest = ct::digest(*e.before);
  e.after_digest = ct::digest(e.after);
  j.entries.push_back(e);
  return j;
}

// Covers each form the status takes: absent, incomplete, expired, an id from the future, a stored
// result, and a result rejected in favour of the decision.
TEST_F(Receipts, StatusForms) {
  const std::string head = R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")";
  // Before any receipt directory exists, the answer is the "absent" unknown status with null
  // generation and digest.
  std::string absent = timedId(now, "absent");
  EXPECT_EQ(statusOf(absent), head + absent +
                                  R"(","receipt":"unknown","reason":"absent","save":"uncertain","reload":"unknown",)"
                                  R"("display":"not_requested","before_generation":null,"candidate_digest":null,)"
                                  R"("retry_allowed":false})");

  // The intent's values come back as stored.
  std::string incomplete = timedId(now, "incomplete");
  // The intent holds only a digest, an id and a candidate digest. Status copies the intent's
  // values into the document.
  lmtest::makeDirs(dir);
  lmtest::writeFile(receipt(incomplete, "intent"),
                    R"({"version":1,"request_digest":")" + std::string(64, 'd') + R"(","operation_id":")" +
                        incomplete + R"(","preview_token":null,"candidate_digest":")" + std::string(64, 'c') +
                        R"(","expected_generation":null})");
  EXPECT_EQ(statusOf(incomplete),
            head + incomplete +
                R"(","receipt":"unknown","reason":"incomplete","save":"uncertain","reload":"unknown",)"
                R"("display":"not_requested","before_generation":null,"candidate_digest":")" +
                std::string(64, 'c') + R"(","retry_allowed":false})");

  // Too old to be trusted: no receipt is read, however many exist.
  std::string expired = timedId(now - 604801 - 60, "expired");
  // All three receipts exist, yet the expired id must be answered as "expired" without reading any
  // of them.
  for (const char* kind : {"intent", "decision", "result"}) lmtest::writeFile(receipt(expired, kind), "{\"x\":1}");
  EXPECT_EQ(statusOf(expired), head + expired +
                                   R"(","receipt":"unknown","reason":"expired","save":"uncertain","reload":"unknown",)"
                                   R"("display":"not_requested","before_generation":null,"candidate_digest":null,)"
                                   R"("retry_allowed":false})");

  // An id from the future is answered like any other.
  std::string future = timedId(now + 100000, "future");
  // The future id is not expired. With no receipts it reads as absent, since the window check
  // applies only to begin.
  EXPECT_NE(statusOf(future).find(R"("reason":"absent")"), std::string::npos);

  // A stored result wins over the decision, byte for byte.
  std::string done = timedId(now, "done");
  // The double space shows that the result is returned byte for byte, not parsed and written out
  // again.
  const std::string stored = "{\"ok\":true,  \"spacing\":\"kept\"}";
  lmtest::writeFile(receipt(done, "decision"), R"({"save":"failed"})");
  lmtest::writeFile(receipt(done, "result"), stored);
  EXPECT_EQ(statusOf(done), stored);

  // Only a result that reads as a JSON object is given back; any other counts as
  // missing and the decision answers. The deepest object the reader takes passes.
  const std::string deep = std::string(lm::json::kMaxDepth - 1, '[') + std::string(lm::json::kMaxDepth - 1, ']');
  // Each stored result is either returned as it stands or treated as missing, in which case the
  // decision answers with "recovered".
  struct Stored {
    std::string text;
    bool returned;
  };
  // deep has kMaxDepth − 1 levels, so inside an object it reaches kMaxDepth and is accepted, while
  // one more array level is rejected. 1E400 and an escaped é pass, but duplicate members at any
  // depth, invalid UTF-8, a truncated or trailing text, and an array all fail.
  const Stored results[] = {
      {R"({"snapshot":{"a":1,"b":[1E400,"\u00e9"]}})", true},
      {"{\"a\":" + deep + "}", true},
      {"{\"a\":[" + deep + "]}", false},
      {R"({"a":1,"a":2})", false},
      {R"({"snapshot":{"a":1,"a":2}})", false},
      {R"({"a":"\xff"})", false},
      {R"({"a":1)", false},
      {R"({"a":1} x)", false},
      {R"(["not an object"])", false},
  };
  // Each round rewrites the same id's decision and result, so the answer depends only on the
  // current text.
  for (const Stored& r : results) {
    std::string id = timedId(now, "stored");
    lmtest::writeFile(receipt(id, "decision"), R"({"save":"saved"})");
    lmtest::writeFile(receipt(id, "result"), r.text);
    const std::string answer = statusOf(id);
    // Only the first 40 bytes are streamed, because the deep rows are very long.
    EXPECT_EQ(answer == r.text, r.returned) << r.text.substr(0, 40);
    // A rejected result must fall through to the decision, not to an error or to the unknown
    // status.
    if (!r.returned) EXPECT_NE(answer.find(R"("receipt":"recovered")"), std::string::npos) << r.text.substr(0, 40);
  }
}

// The status first settles the leftover journal, then reports the decision that recovery recorded.
TEST_F(Receipts, StatusAfterRecovery) {
  // The status settles the interrupted commit first and then reports its decision.
  std::string id = timedId(now);
  // The file starts out with the entry's after text, so recovery of the prepared commit restores
  // the before text.
  std::string file = tmp / "wm.toml";
  lmtest::writeFile(file, "new = 2\n");
  ct::Journal j = leftover(id, file);
  // The journal is written under the same state root, so the lock taken by status runs recovery
  // over it.
  ASSERT_TRUE(ct::writeJournal(j));

  std::string files = R"([{"path":")" + file + R"(","existed":true,"before_digest":")" + *j.entries[0].before_digest +
                      R"(","after_digest":")" + j.entries[0].after_digest + R"(","decision":"rolled_back"}])";
  // The rolled-back commit reports save failed and after_generation null. Each file is listed with
  // its digests and the decision "rolled_back".
  EXPECT_EQ(statusOf(id), R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")" + id +
                              R"(","receipt":"recovered","save":"failed","reload":"unknown","display":"not_requested",)"
                              R"("before_generation":"0000000000000001","after_generation":null,"candidate_digest":")" +
                              std::string(64, 'c') + R"(","files":)" + files +
                              R"(,"toolkit":{"typography":"unknown","cursor":"unknown"}})");
  // The file is back to its before text, and the journal file is gone, so the recovery completed.
  EXPECT_EQ(lmtest::readFile(file), "old = 1\n");
  EXPECT_FALSE(lmtest::exists(root + "/active.json"));

  // Values of any type are copied as stored; missing ones are null.
  std::string odd = timedId(now, "odd");
  // This decision has no matching journal, and its members have unusual types. They are copied as
  // they stand, "extra" is not carried over, and members it lacks come out as null.
  lmtest::writeFile(receipt(odd, "decision"), R"({"save":{"nested":[1,2.5,"x"]},"files":7,"extra":true})");
  // reload stays "unknown" and toolkit is filled with fixed unknowns whatever the decision holds.
  EXPECT_EQ(statusOf(odd), R"({"ok":true,"protocol":1,"result_version":1,"operation_id":")" + odd +
                               R"(","receipt":"recovered","save":{"nested":[1,2.5,"x"]},"reload":"unknown",)"
                               R"("display":"not_requested","before_generation":null,"after_generation":null,)"
                               R"("candidate_digest":null,"files":7,"toolkit":{"typography":"unknown","cursor":"unknown"}})");
}

// The longest decision a valid journal can produce: six paths of the longest length,
// every byte of them one that is written as a six-byte escape, and an invalid UTF-8
// byte that turns a path into an array of numbers. Every reader takes it back.
TEST_F(Receipts, TheLongestDecisionIsReadBackByEveryReader) {
  // The journal is turned into a committed one with a preview token, and its entries are replaced
  // with the longest paths validate allows.
  std::string id = timedId(now);
  ct::Journal j = leftover(id, "/x");
  j.phase = ct::Phase::committed;
  j.preview_token = std::string(64, 'p');
  j.entries.clear();
  // Each of the five paths ends in a different letter, so no two are the same.
  for (char last : {'a', 'b', 'c', 'd', 'e'}) {
    ct::Entry e = leftover(id, "/x").entries[0];
    e.path = "/" + std::string(ct::kMaxPathBytes - 2, '\x01') + last;
    j.entries.push_back(e);
  }
  ct::Entry bytes = leftover(id, "/x").entries[0];
  // The \xff bytes are invalid UTF-8, so this path takes the array-of-numbers form.
  bytes.path = "/" + std::string(ct::kMaxPathBytes - 1, '\xff');
  j.entries.push_back(bytes);
  // The journal is valid, so a real commit could write this decision.
  ASSERT_EQ(errorOf(ct::validate(j)), "ok");
  // recordDecision writes the decision receipt that decision() and status read back below.
  ASSERT_TRUE(ct::recordDecision(id, j));
  const std::string stored = lmtest::readFile(receipt(id, "decision"));
  // More than 30 times kMaxPathBytes, and decision() must still return it in full.
  EXPECT_GT(stored.size(), 6 * 5 * ct::kMaxPathBytes) << "far beyond the 64 KiB it once had";
  // Equal to the file's bytes, so the read did not stop at the limit.
  ASSERT_EQ(receipts::decision(id), stored);
  std::string status = statusOf(id);
  // The status must parse as JSON and list all six files. The first path comes back with its
  // original bytes.
  auto parsed = lm::json::parse(status);
  ASSERT_TRUE(parsed.has_value()) << status.substr(0, 200);
  const lm::json::Value* files = parsed->find("files");
  ASSERT_TRUE(files != nullptr && files->isArray()) << status.substr(0, 200);
  ASSERT_EQ(files->items.size(), 6u);
  EXPECT_EQ(files->items[0].find("path")->text, j.entries[0].path);

  // Only an outsize preview token could pass the limit; such a journal is invalid, so
  // no commit writes it and no recovery repairs files and then fails on the receipt.
  j.preview_token = std::string(ct::kDecisionLimit, 'p');
  // A token of kDecisionLimit bytes alone would fill the decision, and validate refuses such a
  // journal.
  EXPECT_EQ(errorOf(ct::validate(j)), "InvalidJournal");
}

// The file matches neither the before text nor the after text, so the journal cannot be settled.
// Status reports this as a document, while begin fails.
TEST_F(Receipts, RecoveryConflictIsAStatusNotAFailure) {
  std::string id = timedId(now);
  std::string file = tmp / "wm.toml";
  // Content that matches neither digest is what makes recovery unable to choose a side.
  lmtest::writeFile(file, "edited by hand\n");
  // The journal names the conflicting file, and the status call below runs recovery over it.
  ASSERT_TRUE(ct::writeJournal(leftover(id, file)));

  // "ok" is false inside the document, yet statusOf returns the document instead of "error …"
  // because status returns success.
  EXPECT_EQ(statusOf(id), R"({"ok":false,"protocol":1,"result_version":1,"operation_id":")" + id +
                              R"(","receipt":"recovery_conflict","save":"recovery_conflict","reload":"unknown",)"
                              R"("display":"not_requested"})");
  // Starting an operation is refused outright.
  EXPECT_EQ(errorOf(receipts::begin(timedId(now, "next"), "noctalia", "{}")), "RecoveryConflict");
  // The journal is kept and the file is untouched, so nothing is lost, and the lock is released
  // despite the refusal.
  EXPECT_TRUE(lmtest::exists(root + "/active.json"));
  EXPECT_EQ(lmtest::readFile(file), "edited by hand\n");
  EXPECT_EQ(ct::lockDepth(), 0u);
}

// Damaged decision and intent receipts surface as errors from status. A result that cannot be read
// is treated as missing and does not count as an error.
TEST_F(Receipts, DamagedReceiptsTable) {
  struct Case {
    std::string kind, text, want;
  } cases[] = {
      {"decision", "[1,2]", "error InvalidJson"},
      {"decision", "\"text\"", "error InvalidJson"},
      {"decision", "{\"save\":", "error UnexpectedEndOfInput"},
      {"decision", std::string(receipts::kDecisionLimit, ' '), "error StreamTooLong"},
      {"intent", "null", "error InvalidJson"},
      {"intent", "{,}", "error SyntaxError"},
      {"intent", std::string(4096, ' '), "error StreamTooLong"},
  };
  // Every row uses its own numbered id, so each status sees only that row's single receipt.
  lmtest::makeDirs(dir);
  int n = 0;
  // The counter gives each row a distinct tag, and so a distinct id.
  for (const Case& c : cases) {
    std::string id = timedId(now, "damaged" + std::to_string(n++));
    lmtest::writeFile(receipt(id, c.kind), c.text);
    EXPECT_EQ(statusOf(id), c.want) << c.kind << " " << c.text.substr(0, 20);
  }
  // An unreadable result is no result: the decision answers.
  std::string id = timedId(now, "unreadable");
  // A directory where the result should be cannot be read as a file, so the decision answers.
  lmtest::makeDirs(receipt(id, "result"));
  lmtest::writeFile(receipt(id, "decision"), R"({"save":"saved"})");
  // "save" is copied from the decision right after "receipt", which this substring checks.
  EXPECT_NE(statusOf(id).find(R"("receipt":"recovered","save":"saved")"), std::string::npos);
}

// ---- The preview's display state ----

TEST_F(Receipts, DisplayStateFromTheCompositor) {
  // Each row starts its own compositor with one scripted reply to "display.preview.status". Only
  // the four listed states are passed through. Other text, another type, no state, an error reply
  // or a connection closed early all give "unknown".
  const std::string token(64, 'k');
  struct Case {
    std::string name;
    lmtest::FakeReply reply;
    std::string want;
  } cases[] = {
      {"kept", {.result = R"({"state":"kept"})"}, "kept"},
      {"reverted", {.result = R"({"state":"reverted","extra":[1]})"}, "reverted"},
      {"invalidated", {.result = R"({"state":"invalidated"})"}, "invalidated"},
      {"failed", {.result = R"({"state":"failed"})"}, "failed"},
      {"other text", {.result = R"({"state":"Kept"})"}, "unknown"},
      {"not a string", {.result = R"({"state":1})"}, "unknown"},
      {"bare string", {.result = R"("kept")"}, "unknown"},
      {"no state", {.result = R"({})"}, "unknown"},
      {"refused", {.error = "preview_not_found"}, "unknown"},
      {"hung up", {.result = R"({"state":"kept"})", .close_before_newline = true}, "unknown"},
  };
  // A token of type String is the only form that is ever asked about.
  lm::json::Value tok;
  tok.type = lm::json::Type::String;
  tok.text = token;
  for (Case& c : cases) {
    lmtest::FakeScript script;
    script.on("display.preview.status") = c.reply;
    // The socket path is reused between rows. Each compositor lives only for its iteration.
    lmtest::FakeCompositor fake(tmp / "s", script);
    env.set("LUMAREN_SOCKET", fake.socket());
    EXPECT_EQ(receipts::displayState(&tok), c.want) << c.name;
    // Waiting for the compositor to go idle ensures the request is recorded before ops() is read.
    ASSERT_TRUE(fake.waitIdle());
    // The client greets with "hello" before it asks, even in rows whose reply leads to "unknown".
    ASSERT_EQ(fake.ops(), (std::vector<std::string>{"hello", "display.preview.status"})) << c.name;
    // The query carries the token as its only parameter.
    EXPECT_NE(fake.requests()[1].find(R"("params":{"token":")" + token + R"("})"), std::string::npos)
        << fake.requests()[1];
  }

  // Without a token that is a string the compositor is not asked; without a compositor
  // nobody can tell.
  lmtest::FakeScript script;
  // The compositor is ready to answer "kept", so a "not_requested" result below proves the query
  // never went out.
  script.on("display.preview.status").result = R"({"state":"kept"})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());
  // A default Value is compared as null, and an Integer has the wrong type. Both read as
  // "not_requested".
  lm::json::Value number;
  number.type = lm::json::Type::Integer;
  lm::json::Value null;
  EXPECT_EQ(receipts::displayState(nullptr), "not_requested");
  EXPECT_EQ(receipts::displayState(&null), "not_requested");
  EXPECT_EQ(receipts::displayState(&number), "not_requested");
  // No connection was made for a missing or non-string token.
  EXPECT_EQ(fake.connections(), 0u);
  env.set("LUMAREN_SOCKET", std::nullopt);
  // With a string token and no socket set, the compositor cannot be reached, so the state is
  // "unknown".
  EXPECT_EQ(receipts::displayState(&tok), "unknown");
}

TEST_F(Receipts, StatusAsksAboutThePreviewItCarried) {
  // One compositor serves the whole test, so its query count adds up across the status calls.
  lmtest::FakeScript script;
  script.on("display.preview.status").result = R"({"state":"kept"})";
  lmtest::FakeCompositor fake(tmp / "s", script);
  env.set("LUMAREN_SOCKET", fake.socket());

  // A short token is still asked about: only the intent's writer bounds its length.
  std::string decided = timedId(now, "decided");
  // This intent has only a preview token. Status reads the intent as plain JSON, so the token is
  // still used without request_digest or operation_id.
  std::string begun = timedId(now, "begun");
  lmtest::makeDirs(dir);
  // "short" is far from 64 bytes, but status still sends it, because the length is enforced only
  // when the intent is written.
  lmtest::writeFile(receipt(decided, "decision"), R"({"preview_token":"short","save":"saved"})");
  lmtest::writeFile(receipt(begun, "intent"), R"({"preview_token":")" + std::string(64, 'p') + R"("})");
  // The display value sits right after reload in the rebuilt decision status.
  EXPECT_NE(statusOf(decided).find(R"("save":"saved","reload":"unknown","display":"kept")"), std::string::npos);
  EXPECT_NE(statusOf(begun).find(R"("reload":"unknown","display":"kept")"), std::string::npos);
  ASSERT_TRUE(fake.waitIdle());
  // Two queries, one per status call.
  EXPECT_EQ(fake.count("display.preview.status"), 2u);

  // A stored result is returned without asking.
  lmtest::writeFile(receipt(begun, "result"), "{}");
  // A stored result is returned as it stands, so the compositor is not queried for it.
  EXPECT_EQ(statusOf(begun), "{}");
  // The count staying at 2 proves no query was made.
  EXPECT_EQ(fake.count("display.preview.status"), 2u);
}

}  // namespace
