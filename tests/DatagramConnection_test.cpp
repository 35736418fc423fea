// Framed connections, the listener and the client handshake.
#include "DatagramConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BasicLog.h"
#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "TimeUtils.h"
#include "jsRender.h"
#include "support/LogCapture.h"
#include "support/Messages.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

namespace {

using testsupport::frame;
using testsupport::renderObject;
using testsupport::TempDir;
using Captured = testsupport::NamedLogEntry;

// Log capture: every entry of the source "control", with its fields.
testsupport::CaptureEmitter<Captured>& capture() { return testsupport::sourceCapture("control"); }

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      ASSERT_GT(poll(&p, 1, 5000), 0) << "peer stopped reading";
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

void release_all(std::vector<jsObject*>& list) {
  for (jsObject* o : list) jsNode::release(o);
  list.clear();
}

// Reads until the connection reports something or a second has passed.
int read_with_deadline(MessageConnectionBase& conn, std::vector<jsObject*>& out, int limit = 0) {
  long long deadline = get_monotonic_time() + 1000000;
  for (;;) {
    int n = conn.readConnectionMessages(out, limit);
    if (n != 0 || get_monotonic_time() > deadline) return n;
    conn.waitForInput(50);
  }
}

// One framed connection on one end of a socketpair; the test writes raw
// bytes into the other end.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().clear();
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_TRACE);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv));
    ASSERT_TRUE(DomainSocketConnection::from_listener(m_conn, sv[0]));
    m_peer = sv[1];
  }
  void TearDown() override {
    if (m_peer >= 0) ::close(m_peer);
    m_conn.clear();
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
    BasicLog::logger_dump();
  }
  void closePeer() {
    ::close(m_peer);
    m_peer = -1;
  }

  ScopedPtr<DomainSocketConnection> m_conn;
  int m_peer = -1;
};

// ---------------------------------------------------------------------------
// Frames

TEST_F(PairTest, FramesSplitAtEveryByteBoundary) {
  const std::vector<std::string> payloads = {"{\"a\":1}", "{ \"b\":\"two\", \"c\":[1, 2] }", "{\"d\":\"x\"}"};
  std::string bytes;
  for (const std::string& p : payloads) bytes += frame(p);
  // The last frame uses the upper-case header form.
  size_t last = bytes.size() - frame(payloads[2]).size();
  bytes[last + 1] = 'X';

  for (size_t split = 0; split <= bytes.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    TearDown();
    SetUp();
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_WARN);
    std::vector<jsObject*> got;
    write_all(m_peer, bytes.substr(0, split));
    EXPECT_GE(m_conn->readConnectionMessages(got, 0), 0);
    write_all(m_peer, bytes.substr(split));
    while (got.size() < payloads.size()) {
      int n = read_with_deadline(*m_conn.get(), got);
      ASSERT_GT(n, 0);
    }
    ASSERT_EQ(payloads.size(), got.size());
    EXPECT_EQ("{ \"a\":1 }", renderObject(got[0]));
    EXPECT_EQ("{ \"b\":\"two\", \"c\":[ 1, 2 ] }", renderObject(got[1]));
    EXPECT_EQ("{ \"d\":\"x\" }", renderObject(got[2]));
    EXPECT_TRUE(m_conn->validReceiver());
    release_all(got);
  }
}

TEST_F(PairTest, ByteByByteDeliveryKeepsPendingState) {
  std::string bytes = frame("{\"k\":\"v\"}") + frame("{\"n\":2}");
  std::vector<jsObject*> got;
  std::vector<size_t> countsAfterByte;
  for (char c : bytes) {
    write_all(m_peer, std::string(1, c));
    m_conn->readConnectionMessages(got, 0);
    countsAfterByte.push_back(got.size());
  }
  // Nothing is delivered before the last byte of each frame.
  size_t firstEnd = frame("{\"k\":\"v\"}").size();
  EXPECT_EQ(0u, countsAfterByte[firstEnd - 2]);
  EXPECT_EQ(1u, countsAfterByte[firstEnd - 1]);
  EXPECT_EQ(1u, countsAfterByte[bytes.size() - 2]);
  EXPECT_EQ(2u, countsAfterByte[bytes.size() - 1]);
  release_all(got);
}

TEST_F(PairTest, TrickledBytesShareChunksSoMemoryFollowsTheBytes) {
  // A peer that sends a large frame a few bytes per read must not make the
  // connection hold one 4000-byte chunk per read.
  const std::string payload = "{\"k\":\"" + std::string(9000, 'z') + "\"}";
  const std::string bytes = frame(payload);
  for (size_t piece : {size_t(1), size_t(7), size_t(3999), size_t(4001)}) {
    SCOPED_TRACE("piece of " + std::to_string(piece));
    TearDown();
    SetUp();
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_WARN);
    std::vector<jsObject*> got;
    int most = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      write_all(m_peer, bytes.substr(at, piece));
      ASSERT_GE(m_conn->readConnectionMessages(got, 0), 0);
      most = std::max(most, m_conn->receiveChunkCount());
    }
    // At most 9011 bytes are ever buffered: a partly taken chunk, a full one
    // and a partly filled one.
    EXPECT_LE(most, 3);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("{ \"k\":\"" + std::string(9000, 'z') + "\" }", renderObject(got[0]));
    EXPECT_EQ(0, m_conn->receiveChunkCount());
    release_all(got);
  }
}

TEST_F(PairTest, ManyFramesInOneWrite) {
  BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_WARN);
  std::string bytes;
  const int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) bytes += frame("{\"i\":" + std::to_string(i) + "}");
  write_all(m_peer, bytes);
  std::vector<jsObject*> got;
  ASSERT_EQ(kFrames, m_conn->readConnectionMessages(got, 0));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ("{ \"i\":" + std::to_string(i) + " }", renderObject(got[static_cast<size_t>(i)]));
  }
  release_all(got);
}

TEST_F(PairTest, LimitLeavesLaterFramesBufferedAndWaitSeesThem) {
  write_all(m_peer, frame("{\"i\":1}") + frame("{\"i\":2}") + frame("{\"i\":3}"));
  std::vector<jsObject*> got;
  ASSERT_EQ(1, read_with_deadline(*m_conn.get(), got, 1));
  EXPECT_EQ("{ \"i\":1 }", renderObject(got[0]));
  // The rest is already in the connection: the wait must not block.
  long long t0 = get_monotonic_time();
  EXPECT_TRUE(m_conn->waitForInput(2000));
  EXPECT_LT(get_monotonic_time() - t0, 500000);
  EXPECT_EQ(2, m_conn->readConnectionMessages(got, 0));
  EXPECT_EQ("{ \"i\":3 }", renderObject(got[2]));
  // Now nothing is buffered or waiting.
  EXPECT_FALSE(m_conn->waitForInput(20));
  release_all(got);
}

// What a peer sent before it went away is delivered whole: no later call
// parses anything, so a limit cannot leave frames behind, whether the end is
// read together with them or after a call the limit cut short.
TEST_F(PairTest, FramesBeforeThePeersEndAreAllDeliveredDespiteTheLimit) {
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "end read after a limited call" : "end read with the frames");
    TearDown();
    SetUp();
    std::string bytes;
    for (int i = 1; i <= 5; ++i) bytes += frame("{\"i\":" + std::to_string(i) + "}");
    write_all(m_peer, bytes);
    std::vector<jsObject*> got;
    if (readFirst) {
      ASSERT_EQ(2, read_with_deadline(*m_conn.get(), got, 2));
    }
    closePeer();
    EXPECT_EQ(readFirst ? 3 : 5, read_with_deadline(*m_conn.get(), got, 2));
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("{ \"i\":5 }", renderObject(got[4]));
    EXPECT_EQ(-4, m_conn->readConnectionMessages(got, 2));
    release_all(got);
  }
}

struct HeaderCase {
  const char* name;
  std::string bytes;    // written at once
  int firstResult;      // of the first read
  std::string firstObj; // rendered first object ("" for none)
  bool openAfter;       // connection still open after the read
};

TEST_F(PairTest, HeaderTolerance) {
  const std::string obj = "{\"h\":\"abcdefghijklmnop\"}";  // 24 bytes
  std::string bad0 = frame(obj);
  bad0[0] = '1';
  std::string badNl = frame(obj);
  badNl[10] = ' ';
  std::string badX = frame(obj);
  badX[1] = 'y';
  const std::vector<HeaderCase> cases = {
      {"upper-case X and digits", "0X00000018\n" + obj, 1, "{ \"h\":\"abcdefghijklmnop\" }", true},
      {"lower-case", "0x00000018\n" + obj, 1, "{ \"h\":\"abcdefghijklmnop\" }", true},
      {"byte 0 not zero", bad0, -4, "", false},
      {"byte 10 not newline", badNl, -4, "", false},
      {"byte 1 not x", badX, -4, "", false},
      {"good frame then bad header", frame("{\"ok\":1}") + bad0, 1, "{ \"ok\":1 }", false},
      // The header is consumed; the payload's first 11 bytes are read as the
      // next header, which is not one.
      {"non-hex digits", "0xzzzzzzzz\n" + obj, -4, "", false},
      {"non-hex digits, then a whole frame", "0x0000zz1a\n" + frame("{\"n\":1}"), 1, "{ \"n\":1 }", true},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_all(m_peer, c.bytes);
    std::vector<jsObject*> got;
    int n = read_with_deadline(*m_conn.get(), got);
    EXPECT_EQ(c.firstResult, n);
    if (!c.firstObj.empty()) {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.firstObj, renderObject(got[0]));
    }
    EXPECT_EQ(c.openAfter, m_conn->validReceiver());
    if (!c.openAfter) {
      auto closes = capture().find("TRACE", "DomainSocketConnection::close");
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ("no length prefix", closes.back().field("reason"));
      EXPECT_EQ(-4, m_conn->readConnectionMessages(got, 0));
    }
    release_all(got);
  }
}

TEST_F(PairTest, NonHexHeaderIsConsumedSilentlyAndTheNextFrameIsRead) {
  write_all(m_peer, "0x0000zz1a\n");
  std::vector<jsObject*> got;
  EXPECT_EQ(0, m_conn->readConnectionMessages(got, 0));
  EXPECT_TRUE(m_conn->validReceiver());
  for (const Captured& c : capture().lines()) EXPECT_NE("WARN", c.level) << c.text;
  write_all(m_peer, frame("{\"n\":1}"));
  EXPECT_EQ(1, read_with_deadline(*m_conn.get(), got));
  release_all(got);
}

TEST_F(PairTest, ZeroLengthFrameIsAParseFailureAndTheConnectionStays) {
  write_all(m_peer, frame("") + frame("{\"n\":1}"));
  std::vector<jsObject*> got;
  EXPECT_EQ(0, m_conn->readConnectionMessages(got, 0));
  auto errors = capture().find("ERROR", "received JSON message but could not parse it");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("", errors[0].field("payload"));
  EXPECT_TRUE(m_conn->validReceiver());
  EXPECT_EQ(1, m_conn->readConnectionMessages(got, 0));
  release_all(got);
}

TEST_F(PairTest, NonObjectPayloadEndsTheCall) {
  write_all(m_peer, frame("{\"a\":1}") + frame("[1, 2]") + frame("{\"b\":2}"));
  std::vector<jsObject*> got;
  EXPECT_EQ(1, read_with_deadline(*m_conn.get(), got));
  EXPECT_EQ(1, m_conn->readConnectionMessages(got, 0));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("{ \"b\":2 }", renderObject(got[1]));
  EXPECT_TRUE(capture().find("ERROR", "received JSON message but could not parse it").empty());
  release_all(got);
}

struct ValueBoundCase {
  const char* title;
  std::string payload;
  int maxValues;
  const char* expected;  // the object handed over, "" for none (then a WARN)
};

// A frame past the bound on values is handed over as its envelope and the
// refusal, or dropped when it holds no object; the connection stays and
// reads on. No peer sets the refusal itself.
TEST_F(PairTest, FramesPastTheValueBound) {
  std::string empties;
  for (int i = 0; i < 249999; ++i) empties += "{},";
  const ValueBoundCase cases[] = {
      {"at the bound", R"({"protocol":"p","data":[1,2]})", 5, R"({ "protocol":"p", "data":[ 1, 2 ] })"},
      {"one past the bound", R"({"protocol":"p","data":[1,2]})", 4,
       R"({ "protocol":"p", "frame_refused":"more than 4 values in one message" })"},
      {"the envelope's strings alone are kept",
       R"({"protocol":"p","control":"c","session":"s","interface":"i","method":"m","request":"r","extra":"x",)"
       R"("data":{"protocol":"inner"}})",
       3,
       R"({ "protocol":"p", "control":"c", "session":"s", "interface":"i", "method":"m", "request":"r", )"
       R"("frame_refused":"more than 3 values in one message" })"},
      {"250000 empty objects", R"({"request":"r","data":[)" + empties + "{}]}", kMaxFrameValuesServer,
       R"({ "request":"r", "frame_refused":"more than 65536 values in one message" })"},
      {"a peer's own refusal is taken out", R"({"frame_refused":"mine","a":1})", 0, R"({ "a":1 })"},
      {"a peer's own refusal is taken out within the bound", R"({"a":1,"frame_refused":"mine"})", 10,
       R"({ "a":1 })"},
      {"a peer's own refusal past the bound", R"({"frame_refused":"mine","data":[1,2,3]})", 2,
       R"({ "frame_refused":"more than 2 values in one message" })"},
      {"an array past the bound", "[1,2,3]", 2, ""},
  };
  for (const ValueBoundCase& c : cases) {
    SCOPED_TRACE(c.title);
    capture().clear();
    const std::string& payload = c.payload;
    m_conn->setMaxFrameValues(c.maxValues);
    EXPECT_EQ(c.maxValues, m_conn->maxFrameValues());
    std::thread writer([&] { write_all(m_peer, frame(payload) + frame(R"({"next":1})")); });
    std::vector<jsObject*> got;
    const long long deadline = get_monotonic_time() + 10000000;
    while (got.size() < (*c.expected != '\0' ? 2u : 1u) && get_monotonic_time() < deadline) {
      ASSERT_GE(m_conn->readConnectionMessages(got, 0), 0);
      m_conn->waitForInput(100);
    }
    writer.join();
    ASSERT_EQ(*c.expected != '\0' ? 2u : 1u, got.size());
    if (*c.expected != '\0') {
      EXPECT_EQ(c.expected, renderObject(got[0]));
    }
    EXPECT_EQ(R"({ "next":1 })", renderObject(got.back()));
    const auto warns = capture().find("WARN", "dropping a message that holds too many values");
    if (*c.expected == '\0') {
      ASSERT_EQ(1u, warns.size());
      EXPECT_EQ(std::to_string(c.maxValues), warns[0].field("limit"));
      EXPECT_EQ(std::to_string(getpid()), warns[0].field("pid"));
    } else {
      EXPECT_TRUE(warns.empty());
    }
    EXPECT_TRUE(m_conn->validReceiver());
    release_all(got);
  }
}

TEST_F(PairTest, PeerSendsOneFrameAndCloses) {
  write_all(m_peer, frame("{\"last\":true}"));
  closePeer();
  std::vector<jsObject*> got;
  EXPECT_EQ(1, read_with_deadline(*m_conn.get(), got));
  EXPECT_EQ(-4, m_conn->readConnectionMessages(got, 0));
  EXPECT_FALSE(m_conn->validSender());
  auto closes = capture().find("TRACE", "DomainSocketConnection::close");
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ("fdread eof", closes.back().field("reason"));
  // A closed connection answers at once: nothing to wait for.
  EXPECT_TRUE(m_conn->waitForInput(5000));
  release_all(got);
}

TEST_F(PairTest, PeerClosesBeforeItsReply) {
  // The peer sends half of its reply and goes away.
  std::string reply = frame("{\"reply\":\"never whole\"}");
  write_all(m_peer, reply.substr(0, reply.size() / 2));
  closePeer();
  std::vector<jsObject*> got;
  EXPECT_EQ(-4, read_with_deadline(*m_conn.get(), got));
  EXPECT_TRUE(got.empty());
}

// ---------------------------------------------------------------------------
// Oversized frames

struct OversizeCase {
  const char* name;
  int limit;            // 0: the default
  const char* header;   // the announced length
  bool closes;
};

TEST_F(PairTest, OversizedLengthsCloseTheConnectionWithAWarning) {
  char atDefault[16];
  snprintf(atDefault, sizeof(atDefault), "0x%08x\n", kMaxFrameLengthDefault);
  char aboveDefault[16];
  snprintf(aboveDefault, sizeof(aboveDefault), "0x%08x\n", kMaxFrameLengthDefault + 1);
  const std::vector<OversizeCase> cases = {
      {"one above the default", 0, aboveDefault, true},
      {"2^31", 0, "0x80000000\n", true},
      {"all ones", 0, "0xFFFFFFFF\n", true},
      {"above a small limit", 100, "0x00000065\n", true},
      {"exactly the default", 0, atDefault, false},
      {"exactly a small limit", 100, "0x00000064\n", false},
  };
  for (const OversizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.limit > 0) m_conn->setMaxFrameLength(c.limit);
    write_all(m_peer, c.header);
    std::vector<jsObject*> got;
    // A socketpair holds the bytes as soon as the write returns.
    int n = m_conn->readConnectionMessages(got, 0);
    auto warns = capture().find("WARN", "frame length exceeds the connection's limit, closing connection");
    if (c.closes) {
      EXPECT_EQ(-4, n);
      EXPECT_FALSE(m_conn->validReceiver());
      ASSERT_EQ(1u, warns.size());
      EXPECT_EQ(std::to_string(c.limit > 0 ? c.limit : kMaxFrameLengthDefault), warns[0].field("limit"));
    } else {
      EXPECT_EQ(0, n);
      EXPECT_TRUE(m_conn->validReceiver());
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST_F(PairTest, FrameAtTheLimitIsDeliveredAndAClientLimitAllowsMore) {
  BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_WARN);
  auto big = [](int length) {
    // {"t":"xxx..."} of exactly length bytes.
    return "{\"t\":\"" + std::string(static_cast<size_t>(length - 8), 'x') + "\"}";
  };
  std::thread writer([&] { write_all(m_peer, frame(big(kMaxFrameLengthDefault))); });
  std::vector<jsObject*> got;
  long long deadline = get_monotonic_time() + 10000000;
  while (got.empty() && get_monotonic_time() < deadline) {
    ASSERT_GE(m_conn->readConnectionMessages(got, 0), 0);
    m_conn->waitForInput(100);
  }
  writer.join();
  ASSERT_EQ(1u, got.size());
  release_all(got);

  // A connection whose limit was raised (as a client's is) takes a frame
  // twice the default.
  m_conn->setMaxFrameLength(kMaxFrameLengthClient);
  EXPECT_EQ(kMaxFrameLengthClient, m_conn->maxFrameLength());
  std::thread writer2([&] { write_all(m_peer, frame(big(2 * kMaxFrameLengthDefault))); });
  deadline = get_monotonic_time() + 10000000;
  while (got.empty() && get_monotonic_time() < deadline) {
    ASSERT_GE(m_conn->readConnectionMessages(got, 0), 0);
    m_conn->waitForInput(100);
  }
  writer2.join();
  EXPECT_EQ(1u, got.size());
  release_all(got);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(PairTest, WritesOneFrameWithALowerCaseHeader) {
  const std::string payload(26, 'p');
  ASSERT_TRUE(m_conn->sendConnectionBytes(payload.data(), 26));
  char buf[64];
  ssize_t n = recv(m_peer, buf, sizeof(buf), 0);
  ASSERT_EQ(37, n);
  EXPECT_EQ("0x0000001a\n" + payload, std::string(buf, 37));
  EXPECT_TRUE(m_conn->sendConnectionBytes("x", 0));
  EXPECT_EQ(-1, recv(m_peer, buf, sizeof(buf), MSG_DONTWAIT));
  m_conn->close("test");
  EXPECT_FALSE(m_conn->sendConnectionBytes("{}", 2));
}

TEST_F(PairTest, WriteToAPeerThatHasGoneFailsWithoutASignal) {
  closePeer();
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  std::string payload(100000, 'a');
  EXPECT_FALSE(m_conn->sendConnectionBytes(payload.data(), static_cast<int>(payload.size())));
  // A peer that has gone is no error of the writer's.
  EXPECT_TRUE(capture().find("ERROR", "write error on domain socket").empty());
  EXPECT_FALSE(capture().find("DEBUG", "write to a domain socket whose peer has gone").empty());
}

TEST_F(PairTest, WriteToAPeerThatStopsReadingTimesOutAndCloses) {
  m_conn->setWriteTimeoutMs(300);
  std::string payload(8 << 20, 'a');  // more than any socket buffer takes
  long long t0 = get_monotonic_time();
  EXPECT_FALSE(m_conn->sendConnectionBytes(payload.data(), static_cast<int>(payload.size())));
  long long took = get_monotonic_time() - t0;
  EXPECT_GE(took, 250000);
  EXPECT_LT(took, 3000000);
  EXPECT_FALSE(m_conn->validSender());
  auto errors = capture().find("ERROR", "write timed out on domain socket, closing connection");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("300", errors[0].field("timeout_ms"));
}

// With queued writes (a server's connection) what is held for the peer,
// the frame being written included, never passes the bound: a frame longer
// than the bound is refused before any of it is written and the connection
// stays; a frame that would pass it behind unread bytes closes the
// connection. What is held reaches the peer whole once it reads.
TEST_F(PairTest, QueuedWritesHoldAtMostTheBoundForThePeer) {
  struct Case {
    const char* name;
    std::vector<int> payloads;  // sent in order while the peer does not read
    std::vector<bool> sent;     // what each send answers
    bool open;                  // the connection is open afterwards
    const char* warning;        // the WARN, or null
    bool keepWhenFull = false;  // the daemon's connection to kvx-hipd
  } cases[] = {
      {"a frame of the largest payload", {kMaxFrameLengthDefault}, {true}, true, nullptr},
      {"one byte longer",
       {kMaxFrameLengthDefault + 1},
       {false},
       true,
       "refusing a frame longer than a connection holds for its peer"},
      {"small frames, then a long one behind them",
       {100, 100, kMaxFrameLengthDefault / 2, kMaxFrameLengthDefault},
       {true, true, true, false},
       false,
       "closing connection, its peer does not read what is sent to it"},
      {"the same to a peer the connection is kept for",
       {100, 100, kMaxFrameLengthDefault / 2, kMaxFrameLengthDefault, 100},
       {true, true, true, false, true},
       true,
       "refusing a frame, its peer has not yet read what is queued for it",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture().clear();
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv));
    ScopedPtr<DomainSocketConnection> conn;
    ASSERT_TRUE(DomainSocketConnection::from_listener(conn, sv[0]));
    conn->setQueuedWrites(true);
    conn->setKeepWhenFull(c.keepWhenFull);
    std::string expected;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const std::string payload(static_cast<size_t>(c.payloads[i]), static_cast<char>('a' + i));
      EXPECT_EQ(c.sent[i], conn->sendConnectionBytes(payload.data(), c.payloads[i])) << i;
      EXPECT_LE(conn->outgoingBytes(), kOutgoingQueueLimit) << i;
      if (c.sent[i]) expected += frame(payload);
    }
    EXPECT_EQ(c.open, conn->validSender());
    if (c.warning != nullptr) {
      EXPECT_EQ(1u, capture().find("WARN", c.warning).size());
    }
    // The peer reads: the frames that were taken arrive whole, nothing of a
    // refused one.
    std::string got;
    char buf[65536];
    const bool drained = testsupport::waitFor(
        [&] {
          if (c.open) conn->flushOutgoing();
          ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return c.open ? got.size() >= expected.size() && conn->outgoingBytes() == 0 : n <= 0;
        },
        10000);
    EXPECT_TRUE(drained);
    if (c.open) {
      EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    }
    ::close(sv[1]);
  }
}

// The lines a connection writes about a response to a request relayed for
// a user are that user's (the response's charge is taken when it is
// dispatched); a request bearing the same ID stays the peer's. Once a
// user's request has stopped the peer, everything its connection writes up
// to its end is that user's, and the charge goes with the connection.
TEST_F(PairTest, TheLinesOfARelayedAnswerAndOfAStoppedPeerAreTheirUsers) {
  testsupport::CaptureEmitter<testsupport::LogEntry>& all = testsupport::capture();
  const long long peer = m_conn->getAuthUID();
  m_conn->chargeResponse("CTLD-7", 70030);
  all.clear();
  write_all(m_peer, frame(R"({"control":"message.request","request":"CTLD-7"})") +
                        frame(R"({"control":"message.response","request":"CTLD-7"})"));
  std::vector<jsObject*> got;
  ASSERT_EQ(2, read_with_deadline(*m_conn.get(), got));
  std::vector<long long> charges;
  for (const testsupport::LogEntry& e : all.find("accepted JSON message")) charges.push_back(e.charged);
  EXPECT_EQ((std::vector<long long>{peer, 70030}), charges);
  long long uid = 0;
  EXPECT_FALSE(m_conn->messageCharge(*got[0], true, uid)) << "a request is the peer's";
  EXPECT_TRUE(m_conn->messageCharge(*got[1], true, uid));
  EXPECT_EQ(70030, uid);
  EXPECT_FALSE(m_conn->messageCharge(*got[1], true, uid)) << "taken once";
  release_all(got);

  EXPECT_EQ(peer, m_conn->chargedUID());
  BasicLog::charge_child_connection(getpid(), 70031);
  EXPECT_EQ(70031, m_conn->chargedUID());
  all.clear();
  closePeer();
  EXPECT_EQ(-4, read_with_deadline(*m_conn.get(), got));
  const auto eof = all.find("closing socket after eof");
  ASSERT_EQ(1u, eof.size());
  EXPECT_EQ(70031, eof[0].charged);
  m_conn.clear();
  EXPECT_EQ(BasicLog::NO_USER, BasicLog::child_connection_charge(getpid())) << "gone with its connection";
}

TEST_F(PairTest, ConcurrentWritersNeverInterleaveFrames) {
  BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_WARN);
  const int kPerThread = 200;
  std::atomic<bool> ok{true};
  auto writer = [&](char tag) {
    std::string payload = "{\"w\":\"" + std::string(3000, tag) + "\"}";
    for (int i = 0; i < kPerThread; ++i) {
      if (!m_conn->sendConnectionBytes(payload.data(), static_cast<int>(payload.size()))) ok = false;
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // Read the raw stream on the peer side and parse it with a second connection.
  ScopedPtr<DomainSocketConnection> reader;
  ASSERT_TRUE(DomainSocketConnection::from_listener(reader, m_peer));
  m_peer = -1;
  std::vector<jsObject*> got;
  long long deadline = get_monotonic_time() + 20000000;
  while (got.size() < 2 * kPerThread && get_monotonic_time() < deadline) {
    if (reader->readConnectionMessages(got, 0) < 0) break;
    reader->waitForInput(100);
  }
  a.join();
  b.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(static_cast<size_t>(2 * kPerThread), got.size());
  for (jsObject* o : got) {
    const jsNode* w = o->cased_value("w");
    ASSERT_TRUE(w != nullptr && w->is_string());
    const std::string& s = w->as_string()->value();
    EXPECT_EQ(std::string(3000, s[0]), s);
  }
  release_all(got);
}

// ---------------------------------------------------------------------------
// Sockets, paths and the listener

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { capture().clear(); }
  void TearDown() override { BasicLog::logger_dump(); }
  TempDir m_dir{"kvx-dgc", 0755};
};

TEST_F(ListenerTest, PathLengthLimits) {
  struct PathCase {
    std::string path;
    bool usable;
  };
  std::string base = m_dir.dir() + "/";
  const std::vector<PathCase> cases = {
      {"", false},
      {base + std::string(kMaxSocketPathLength - 1 - base.size(), 's'), true},  // 103 bytes
      {base + std::string(kMaxSocketPathLength - base.size(), 't'), false},     // 104 bytes
      {base + std::string(107 - base.size(), 'u'), false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.path.size()) + " bytes");
    ScopedPtr<DomainSocketListener> listener(makeListenerDS(c.path.c_str()));
    ASSERT_TRUE(listener.get() != nullptr);
    EXPECT_EQ(c.usable, listener->listeningFD() >= 0);
    ScopedPtr<DomainSocketConnection> conn;
    EXPECT_EQ(c.usable, DomainSocketConnection::client_connect(conn, c.path.c_str()));
    EXPECT_EQ(c.usable, conn.get() != nullptr);
    // Nothing may have been created under a truncated name.
    if (!c.usable && !c.path.empty()) {
      struct stat st;
      EXPECT_NE(0, lstat(c.path.substr(0, kMaxSocketPathLength - 1).c_str(), &st));
    }
  }
  EXPECT_EQ(nullptr, DomainSocketClientConnect(nullptr));
}

TEST_F(ListenerTest, SocketFileModeStaleSocketAndRegularFile) {
  std::string path = m_dir.path("ctl.socket");
  {
    ScopedPtr<DomainSocketListener> first(makeListenerDS(path.c_str()));
    ASSERT_GE(first->listeningFD(), 0);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_TRUE(cloexec(first->listeningFD()));
  }
  // The socket file of the earlier listener is left over and replaced.
  ScopedPtr<DomainSocketListener> second(makeListenerDS(path.c_str()));
  EXPECT_GE(second->listeningFD(), 0);
  ScopedPtr<DomainSocketConnection> conn;
  EXPECT_TRUE(DomainSocketConnection::client_connect(conn, path.c_str()));
  second.clear();

  std::string plain = m_dir.path("plain.file");
  ASSERT_TRUE(FileUtils::writeFile(plain, "keep me", true).is_success());
  ScopedPtr<DomainSocketListener> refused(makeListenerDS(plain.c_str()));
  EXPECT_EQ(-1, refused->listeningFD());
  auto warns = capture().find("WARN", "declining to remove socket because file is not a socket");
  ASSERT_EQ(1u, warns.size());
  EXPECT_EQ(plain, warns[0].field("filename"));
  EXPECT_TRUE(FileUtils::fileExists(plain));
  std::vector<HipControlSender*> out;
  refused->accept_connections(out, 10);
  EXPECT_TRUE(out.empty());
}

// However many wait in the (long) listen queue, one call takes a bounded
// batch: at most max are accepted and handed over, the rest wait in the queue.
TEST_F(ListenerTest, AcceptsABoundedBatchAndHandsOverAtMostMax) {
  std::string path = m_dir.path("accept.socket");
  ScopedPtr<DomainSocketListener> listener(makeListenerDS(path.c_str()));
  ASSERT_GE(listener->listeningFD(), 0);
  std::vector<DomainSocketConnection*> clients;
  for (int i = 0; i < 5; ++i) {
    DomainSocketConnection* c = DomainSocketClientConnect(path.c_str());
    ASSERT_TRUE(c != nullptr);
    EXPECT_TRUE(cloexec(c->getFD()));
    EXPECT_EQ(-1, c->getAuthUID());
    EXPECT_EQ(kMaxFrameLengthClient, c->maxFrameLength());
    EXPECT_EQ(0, c->maxFrameValues());
    clients.push_back(c);
  }
  std::vector<HipControlSender*> out;
  listener->accept_connections(out, 2);
  EXPECT_EQ(2u, out.size());
  EXPECT_EQ(0, listener->pendingCount());
  EXPECT_EQ(2u, capture().find("INFO", "DomainSocketListener accepted a connection").size());
  for (HipControlSender* s : out) {
    ASSERT_TRUE(s->connection() != nullptr);
    EXPECT_TRUE(s->sessionID().empty());
    EXPECT_TRUE(s->interfaceName().empty());
    EXPECT_TRUE(cloexec(s->connection()->getFD()));
    EXPECT_EQ(static_cast<long long>(geteuid()), s->getAuthUID());
    EXPECT_EQ(static_cast<long long>(getpid()), s->getAuthPID());
    DomainSocketConnection* dc = dynamic_cast<DomainSocketConnection*>(s->connection());
    ASSERT_TRUE(dc != nullptr);
    EXPECT_EQ(kMaxFrameLengthDefault, dc->maxFrameLength());
    EXPECT_EQ(kMaxFrameValuesServer, dc->maxFrameValues());
  }
  std::vector<HipControlSender*> more;
  listener->accept_connections(more, 2);
  EXPECT_EQ(2u, more.size());
  listener->accept_connections(more, 3);
  EXPECT_EQ(3u, more.size());
  EXPECT_EQ(0, listener->pendingCount());
  EXPECT_EQ(5u, capture().find("INFO", "DomainSocketListener accepted a connection").size());
  // With out already full nothing is handed over: one accepted stays pending
  // (and is deleted by the listener).
  DomainSocketConnection* sixth = DomainSocketClientConnect(path.c_str());
  ASSERT_TRUE(sixth != nullptr);
  clients.push_back(sixth);
  listener->accept_connections(more, 3);
  EXPECT_EQ(3u, more.size());
  EXPECT_EQ(1, listener->pendingCount());
  clear_vector(out);
  clear_vector(more);
  listener.clear();
  clear_vector(clients);
}

// A plain connect finds a full listen queue at once (EAGAIN) instead of
// hanging; the default queue is the system's maximum, far beyond a burst of
// clients.
TEST_F(ListenerTest, FullBacklogFailsAtOnce) {
  std::string path = m_dir.path("full.socket");
  const int kBacklog = 4;
  ScopedPtr<DomainSocketListener> listener(makeListenerDS(path.c_str(), kBacklog));
  ASSERT_GE(listener->listeningFD(), 0);
  std::vector<DomainSocketConnection*> clients;
  long long t0 = get_monotonic_time();
  int refusal = 0;
  for (int i = 0; i < 64 && refusal == 0; ++i) {
    DomainSocketConnection* c = DomainSocketClientConnect(path.c_str());
    if (c == nullptr) {
      refusal = errno;
    } else {
      clients.push_back(c);
    }
  }
  EXPECT_EQ(EAGAIN, refusal);
  EXPECT_GE(clients.size(), static_cast<size_t>(kBacklog));
  EXPECT_LT(get_monotonic_time() - t0, 2000000);
  clear_vector(clients);

  std::string widePath = m_dir.path("wide.socket");
  ScopedPtr<DomainSocketListener> wide(makeListenerDS(widePath.c_str()));
  ASSERT_GE(wide->listeningFD(), 0);
  ASSERT_GT(listen_backlog_max(), 64);
  for (int i = 0; i < 64; ++i) {
    DomainSocketConnection* c = DomainSocketClientConnect(widePath.c_str());
    ASSERT_TRUE(c != nullptr) << i;
    clients.push_back(c);
  }
  clear_vector(clients);
}

// A connect that may wait finds a full listen queue and waits its turn: it
// gets in as soon as the server takes a connection off the queue, and gives
// up with EAGAIN when none is taken in its time.
TEST_F(ListenerTest, AWaitingConnectGetsInOnceTheServerAccepts) {
  std::string path = m_dir.path("wait.socket");
  ScopedPtr<DomainSocketListener> listener(makeListenerDS(path.c_str(), 2));
  ASSERT_GE(listener->listeningFD(), 0);
  std::vector<DomainSocketConnection*> fillers;
  for (int i = 0; i < 64; ++i) {
    DomainSocketConnection* c = DomainSocketClientConnect(path.c_str());
    if (c == nullptr) break;
    fillers.push_back(c);
  }
  ASSERT_EQ(EAGAIN, errno) << "the queue is full";

  ScopedPtr<DomainSocketConnection> late;
  long long t0 = get_monotonic_time();
  EXPECT_FALSE(DomainSocketConnection::client_connect_within(late, path.c_str(), 300));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GE(get_monotonic_time() - t0, 250000) << "it waited";
  EXPECT_EQ(nullptr, late.get());

  std::atomic<int> outcome{-1};
  ScopedPtr<DomainSocketConnection> waiting;
  std::thread client([&] {
    outcome.store(DomainSocketConnection::client_connect_within(waiting, path.c_str(), 20000) ? 1 : 0);
  });
  EXPECT_FALSE(testsupport::waitFor([&] { return outcome.load() != -1; }, 200)) << "still waiting";
  std::vector<HipControlSender*> taken;
  listener->accept_connections(taken, 1);
  EXPECT_TRUE(testsupport::waitFor([&] { return outcome.load() != -1; }, 10000));
  client.join();
  EXPECT_EQ(1, outcome.load());
  ASSERT_NE(nullptr, waiting.get());
  EXPECT_EQ(kMaxFrameLengthClient, waiting->maxFrameLength());
  EXPECT_TRUE(cloexec(waiting->getFD()));
  EXPECT_NE(0, fcntl(waiting->getFD(), F_GETFL) & O_NONBLOCK) << "non-blocking once connected";
  clear_vector(taken);
  clear_vector(fillers);
}

TEST_F(ListenerTest, PeerUIDAndPIDComeFromTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  const uid_t kNobody = 65534;
  std::string path = m_dir.path("peer.socket");
  ScopedPtr<DomainSocketListener> listener(makeListenerDS(path.c_str()));
  ASSERT_GE(listener->listeningFD(), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    char c;
    if (read(fd, &c, 1) < 0) c = 0;  // hold the connection until the parent closes it
    _exit(0);
  }
  std::vector<HipControlSender*> out;
  long long deadline = get_monotonic_time() + 5000000;
  while (out.empty() && get_monotonic_time() < deadline) {
    listener->accept_connections(out, 1);
    if (out.empty()) usleep(5000);
  }
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(static_cast<long long>(kNobody), out[0]->getAuthUID());
  EXPECT_EQ(static_cast<long long>(child), out[0]->getAuthPID());
  auto infos = capture().find("INFO", "accepted connection");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ("65534", infos.back().field("clientUID"));
  clear_vector(out);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------
// Sessions

TEST(SessionIDs, FirstOfAProcessIsOneThenCountsUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing has made a session yet.
  auto firstTwo = [] {
    std::string a, b;
    HipControlSender::makeSessionID(a);
    HipControlSender::makeSessionID(b);
    _exit(a == "1" && b == "2" ? 0 : 1);
  };
  EXPECT_EXIT(firstTwo(), ::testing::ExitedWithCode(0), "");
  std::string x, y;
  HipControlSender::makeSessionID(x);
  HipControlSender::makeSessionID(y);
  EXPECT_EQ(std::to_string(std::stoi(x) + 1), y);
}

// ---------------------------------------------------------------------------
// The client handshake against a real listener

// How the test server answers a "session.hello".
enum class ServerMode {
  kAnswer,            // "session.ready" with a new session ID
  kAnswerPlusExtra,   // ready and a request in the same write
  kJunkThenAnswer,    // a wrong message first, then ready
  kEmptySession,      // ready whose "session" is ""
  kCloseAtHello,      // closes the connection
  kDelayedAnswer,     // ready after 300 ms
  kSilent,            // never answers
};

std::string ready_text(const std::string& session) {
  return std::string("{ \"protocol\":\"") + kHipControlProtocolID +
         "\", \"control\":\"session.ready\", \"session\":\"" + session +
         "\", \"server_transmit\":\"now-unused-stx\", \"server_receive\":\"now-unused-srx\", \"server_name\":\"\" }";
}

class TestServer : public HipControlReceiver {
 public:
  // backlog 0: the system's maximum. A paused server accepts nothing until
  // resume().
  TestServer(const std::string& path, ServerMode mode, int backlog = 0, bool paused = false)
      : m_mode(mode), m_paused(paused) {
    m_listener.take(makeListenerDS(path.c_str(), backlog));
    m_thread = std::thread([this] { run(); });
  }
  void resume() { m_paused = false; }
  ~TestServer() override {
    m_stop = true;
    m_thread.join();
    clear_vector(m_senders);
  }
  std::string lastSession() {
    ScopedLock hold(m_mutex);
    return m_lastSession;
  }
  std::string lastHelloInterface() {
    ScopedLock hold(m_mutex);
    return m_helloInterface;
  }
  std::string lastHelloName() {
    ScopedLock hold(m_mutex);
    return m_helloName;
  }

  void onSessionHello(HipControlSender* sender, const ControlMessage::SessionHello& hello) override {
    {
      ScopedLock hold(m_mutex);
      m_helloInterface = sender->interfaceName();
      m_helloName = hello.client_name;
    }
    if (m_mode == ServerMode::kSilent) return;
    if (m_mode == ServerMode::kCloseAtHello) {
      sender->close("test server");
      return;
    }
    std::string id;
    HipControlSender::makeSessionID(id);
    if (m_mode == ServerMode::kEmptySession) id.clear();
    sender->setSessionID(id);
    {
      ScopedLock hold(m_mutex);
      m_lastSession = id;
    }
    int fd = sender->connection()->getFD();
    std::string bytes;
    if (m_mode == ServerMode::kJunkThenAnswer) {
      bytes += frame("{ \"protocol\":\"" + std::string(kHipControlProtocolID) +
                     "\", \"control\":\"echo.request\", \"session\":\"" + id + "\", \"key\":\"k\" }");
      bytes += frame("[\"not an object\"]");
    }
    if (m_mode == ServerMode::kDelayedAnswer) usleep(300000);
    bytes += frame(ready_text(id));
    if (m_mode == ServerMode::kAnswerPlusExtra) {
      bytes += frame("{ \"protocol\":\"" + std::string(kHipControlProtocolID) +
                     "\", \"control\":\"message.request\", \"session\":\"" + id +
                     "\", \"interface\":\"hipd_user\", \"method\":\"push_message\", \"request\":\"CTLD-1\", "
                     "\"data\":{ \"text\":\"hello\" } }");
    }
    write_all(fd, bytes);
  }

 private:
  void run() {
    while (!m_stop) {
      if (m_paused) {
        usleep(5000);
        continue;
      }
      std::vector<HipControlSender*> fresh;
      m_listener->accept_connections(fresh, 100);
      m_senders.insert(m_senders.end(), fresh.begin(), fresh.end());
      for (HipControlSender* s : m_senders) hipcontrol_dispatch(this, s);
      usleep(5000);
    }
  }

  ServerMode m_mode;
  ScopedPtr<DomainSocketListener> m_listener;
  std::vector<HipControlSender*> m_senders;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused;
  std::thread m_thread;
  PortableMutex m_mutex;
  std::string m_lastSession, m_helloInterface, m_helloName;
};

class RecordingReceiver : public HipControlReceiver {
 public:
  void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& r) override {
    calls.push_back(r.interface + "/" + r.method + "/" + r.request + "/" + renderObject(r.data.get()));
  }
  void onEchoRequest(HipControlSender*, const ControlMessage::EchoRequest& r) override {
    calls.push_back("echo " + r.key);
  }
  std::vector<std::string> calls;
};

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture().clear();
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_TRACE);
  }
  void TearDown() override {
    BasicLog::make_logsource_instance("control")->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
    BasicLog::logger_dump();
  }
  TempDir m_dir{"kvx-dgc", 0755};
};

TEST_F(HandshakeTest, SucceedsAgainstARealListener) {
  std::string path = m_dir.path("hs.socket");
  TestServer server(path, ServerMode::kAnswer);
  HipControlSender client;
  long long t0 = get_monotonic_time();
  ASSERT_TRUE(client.connectStreamsDS(path.c_str(), "unit test", "harbix_CLI"));
  EXPECT_LT(get_monotonic_time() - t0, 2000000);
  EXPECT_EQ(server.lastSession(), client.sessionID());
  EXPECT_FALSE(client.sessionID().empty());
  EXPECT_EQ("harbix_CLI", client.interfaceName());
  EXPECT_TRUE(client.validSender());
  EXPECT_EQ("harbix_CLI", server.lastHelloInterface());
  EXPECT_EQ("unit test", server.lastHelloName());
  DomainSocketConnection* dc = dynamic_cast<DomainSocketConnection*>(client.connection());
  ASSERT_TRUE(dc != nullptr);
  EXPECT_EQ(kMaxFrameLengthClient, dc->maxFrameLength());

  // A second handshake on the same sender replaces the connection.
  std::string first = client.sessionID();
  ASSERT_TRUE(client.connectStreamsDS(path.c_str(), nullptr, "harbix_CLI"));
  EXPECT_NE(first, client.sessionID());
  bool sawSetup = false;
  for (const Captured& c : capture().lines()) {
    if (c.text == "DomainSocketConnection::close" && c.field("reason") == "connectStreamsDS setup") sawSetup = true;
  }
  EXPECT_TRUE(sawSetup);
  // An absent client name falls back to the receive filler.
  EXPECT_EQ("now-unused-crx-name", server.lastHelloName());
}

// A connect that finds the listen queue full is tried again within the
// handshake's time instead of failing, and the handshake completes once the
// server takes connections again.
TEST_F(HandshakeTest, FullListenQueueDelaysTheHandshake) {
  std::string path = m_dir.path("queue.socket");
  TestServer server(path, ServerMode::kAnswer, 2, true);
  std::vector<DomainSocketConnection*> fillers;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    DomainSocketConnection* c = DomainSocketClientConnect(path.c_str());
    if (c == nullptr) {
      ASSERT_EQ(EAGAIN, errno);
      full = true;
    } else {
      fillers.push_back(c);
    }
  }
  ASSERT_TRUE(full);
  std::atomic<int> outcome{-1};
  std::string session;
  std::thread client([&] {
    HipControlSender sender;
    bool ok = sender.connectStreamsDS(path.c_str(), "unit test", "harbix_CLI");
    session = sender.sessionID();
    outcome.store(ok ? 1 : 0);
  });
  // Still trying, not failed, while the queue stays full.
  EXPECT_FALSE(testsupport::waitFor([&] { return outcome.load() != -1; }, 300));
  server.resume();
  EXPECT_TRUE(testsupport::waitFor([&] { return outcome.load() != -1; }, 9000));
  client.join();
  EXPECT_EQ(1, outcome.load());
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(capture().find("ERROR", "connectDS timed out").empty());
  clear_vector(fillers);
}

TEST_F(HandshakeTest, ObjectsBehindSessionReadyAreKeptForDispatch) {
  std::string path = m_dir.path("extra.socket");
  TestServer server(path, ServerMode::kAnswerPlusExtra);
  HipControlSender client;
  ASSERT_TRUE(client.connectStreamsDS(path.c_str(), "unit test", "hipd_user"));
  RecordingReceiver receiver;
  long long deadline = get_monotonic_time() + 2000000;
  while (receiver.calls.empty() && get_monotonic_time() < deadline) {
    ASSERT_GE(hipcontrol_dispatch(&receiver, &client), 0);
    client.waitForInput(100);
  }
  ASSERT_EQ(1u, receiver.calls.size());
  EXPECT_EQ("hipd_user/push_message/CTLD-1/{ \"text\":\"hello\" }", receiver.calls[0]);
}

TEST_F(HandshakeTest, OtherMessagesBeforeSessionReadyAreSkipped) {
  std::string path = m_dir.path("junk.socket");
  TestServer server(path, ServerMode::kJunkThenAnswer);
  HipControlSender client;
  ASSERT_TRUE(client.connectStreamsDS(path.c_str(), "unit test", "hipd_user"));
  EXPECT_EQ(server.lastSession(), client.sessionID());
  RecordingReceiver receiver;
  EXPECT_EQ(0, hipcontrol_dispatch(&receiver, &client));
  EXPECT_TRUE(receiver.calls.empty());
}

TEST_F(HandshakeTest, WaitsOnTheSocketNotInSteps) {
  std::string path = m_dir.path("late.socket");
  TestServer server(path, ServerMode::kDelayedAnswer);
  HipControlSender client;
  long long t0 = get_monotonic_time();
  ASSERT_TRUE(client.connectStreamsDS(path.c_str(), "unit test", "harbix_CLI"));
  long long took = get_monotonic_time() - t0;
  EXPECT_GE(took, 250000);
  // Napping in whole seconds would take at least 1 s here.
  EXPECT_LT(took, 900000);
}

struct FailureCase {
  const char* name;
  ServerMode mode;
  const char* errorText;  // "" when none is expected
};

TEST_F(HandshakeTest, FailsAtOnceWhenTheServerRefuses) {
  const std::vector<FailureCase> cases = {
      {"server closes the connection", ServerMode::kCloseAtHello, ""},
      {"ready with an empty session", ServerMode::kEmptySession,
       "connectDS received session.ready without a session ID"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture().clear();
    std::string path = m_dir.path("refuse.socket");
    TestServer server(path, c.mode);
    HipControlSender client;
    long long t0 = get_monotonic_time();
    EXPECT_FALSE(client.connectStreamsDS(path.c_str(), "unit test", "harbix_CLI"));
    EXPECT_LT(get_monotonic_time() - t0, 3000000);
    EXPECT_EQ(nullptr, client.connection());
    EXPECT_FALSE(client.validSender());
    EXPECT_TRUE(client.sessionID().empty());
    if (*c.errorText != '\0') {
      EXPECT_EQ(1u, capture().find("ERROR", c.errorText).size());
    }
    EXPECT_TRUE(capture().find("ERROR", "connectDS timed out").empty());
  }
}

// Only a full listen queue is tried again: a path that cannot be reached
// fails at once, whatever an earlier call left in errno.
TEST_F(HandshakeTest, FailsAtOnceWithoutASocket) {
  const std::vector<std::pair<const char*, std::string>> paths = {
      {"missing socket", m_dir.path("missing.socket")},
      {"empty path", ""},
      {"path too long", "/tmp/" + std::string(kMaxSocketPathLength, 'p')},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.first);
    capture().clear();
    HipControlSender client;
    errno = EAGAIN;
    long long t0 = get_monotonic_time();
    EXPECT_FALSE(client.connectStreamsDS(p.second.c_str(), "unit test", "harbix_CLI"));
    EXPECT_LT(get_monotonic_time() - t0, 3000000);
    EXPECT_TRUE(capture().find("ERROR", "connectDS timed out").empty());
    EXPECT_EQ("harbix_CLI", client.interfaceName());
  }
}

TEST_F(HandshakeTest, SilentServerTimesOutAfterTenSeconds) {
  std::string path = m_dir.path("silent.socket");
  TestServer server(path, ServerMode::kSilent);
  HipControlSender client;
  long long t0 = get_monotonic_time();
  EXPECT_FALSE(client.connectStreamsDS(path.c_str(), "unit test", "harbix_CLI"));
  long long took = get_monotonic_time() - t0;
  EXPECT_GE(took, 9900000);
  EXPECT_LT(took, 11000000);
  EXPECT_EQ(1u, capture().find("ERROR", "connectDS timed out").size());
  EXPECT_EQ(nullptr, client.connection());
  EXPECT_EQ("harbix_CLI", server.lastHelloInterface());
}

}  // namespace
