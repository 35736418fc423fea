// The invitation-URL hand-over between two starts of the application: where
// the socket may live, which argument is the URL, the exchange itself, and
// the checks of the other side's user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "TimeUtils.h"
#include "UrlHandover.h"
#include "support/TestFiles.h"
#include "support/Wait.h"

namespace {

using testsupport::TempDir;

// Plays both ends of the hand-over against the real server code. The server advances only when the
// test calls take() or ready_now(), so a handover_send() that is meant to succeed runs in a second
// thread while the test's own thread serves it. raw_send() stands in for peers that stall, send
// nothing or break the exchange. Each Handover test starts with a server already listening in a
// private folder of its own. The tests that act as a second user fork, drop to kNobody in the
// child, and are skipped without root.
constexpr uid_t kNobody = 65534;

// Sets XDG_RUNTIME_DIR for one test and puts the old value back.
class RuntimeDir {
 public:
  // A null value means the variable is unset for the test, which is a different case from an empty
  // string. The old value is copied into m_old because the pointer from getenv may no longer be
  // valid once setenv has run.
  explicit RuntimeDir(const char* value) {
    const char* old = getenv("XDG_RUNTIME_DIR");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr) {
      setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDir() {
    if (m_had) {
      setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  // Tells "was unset" from "was empty", so the destructor removes the variable in the first case
  // and puts an empty one back in the second.
  bool m_had = false;
  std::string m_old;
};

// Runs the server as the main loop does (waiting for its descriptor, then
// taking what is ready) until a message arrives; false when none came
// within timeoutMs.
bool take(HandoverServer& server, HandoverMessage& out, int timeoutMs = 10000) {
  // The clock counts microseconds and poll wants milliseconds: a timeout of 10000 adds 10000000
  // here, and the division below turns the rest back. Less than a whole millisecond left counts as
  // expired.
  const long long end = get_monotonic_time() + static_cast<long long>(timeoutMs) * 1000;
  for (;;) {
    const long long left = (end - get_monotonic_time()) / 1000;
    if (left <= 0) return false;
    struct pollfd p = {server.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0) return false;
    std::vector<HandoverMessage> got;
    // Called even when poll only timed out; the next round then finds no time left and returns
    // false.
    server.takeReady(got);
    if (!got.empty()) {
      // Only the first message of a batch is handed out and the others are dropped, so use this
      // with one hand-over under way. Tests that expect several messages use ready_now().
      out = got.front();
      return true;
    }
  }
}

// 1 when fd has input now, 0 when not.
int poll_in(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0);
}

// Every message the server has ready now.
std::vector<std::string> ready_now(HandoverServer& server) {
  std::vector<std::string> got;
  // Turns both callbacks into one ordered list of strings. The brackets keep an empty URL, "[]",
  // apart from the null that stands for a malformed message, "<null>"; a refused peer shows as
  // "refused" and its uid.
  server.takeWaiting([&](const char* url) { got.push_back(url == nullptr ? "<null>" : "[" + std::string(url) + "]"); },
                     [&](long long uid) { got.push_back("refused " + std::to_string(uid)); });
  return got;
}

// Connects to path and writes bytes raw, then ends the writing side unless
// keepOpen; returns the descriptor (the caller closes it).
int raw_send(const std::string& path, const std::string& bytes, bool keepOpen = false) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  if (!bytes.empty()) {
    // An EXPECT, because gtest's ASSERT macros need a function returning void. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of a SIGPIPE that would end the test program.
    EXPECT_EQ(ssize_t(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Ending only the writing side marks the end of the message for the server, while the descriptor
  // can still read, so a caller can see whether the server closed the connection.
  if (!keepOpen) shutdown(fd, SHUT_WR);
  return fd;
}

TEST(HandoverSocketPath, OnlyInAPrivateRunTimeFolderOfTheUser) {
  TempDir good("kvx-handover", 0700);
  TempDir open("kvx-handover", 0755);
  TempDir others("kvx-handover", 0700);
  ASSERT_EQ(0, chown(others.dir().c_str(), kNobody, kNobody));
  const std::string link = good.path("link");
  // The target is itself a private folder of this user, so only the link in front of it can be the
  // reason for refusal.
  TempDir target("kvx-handover", 0700);
  ASSERT_EQ(0, symlink(target.dir().c_str(), link.c_str()));
  // The folder exists with mode 0700, so only its length can rule it out: "/", 100 letters, "/"
  // and "hip-0.url" already make 111 bytes before the temporary folder's own name, and a Linux
  // socket address holds 108.
  const std::string deep = good.dir() + "/" + std::string(100, 'd');
  ASSERT_EQ(0, mkdir(deep.c_str(), 0700));

  const std::string uid = std::to_string(geteuid());
  struct Case {
    const char* what;
    bool set;
    std::string runtime;
    std::string expected;
  } cases[] = {
      {"unset", false, "", ""},
      {"relative", true, "run/user", ""},
      {"private folder", true, good.dir(), good.dir() + "/hip-" + uid + ".url"},
      {"trailing slash", true, good.dir() + "/", good.dir() + "/hip-" + uid + ".url"},
      {"others may enter", true, open.dir(), ""},
      {"another user's", true, others.dir(), ""},
      {"a link", true, link, ""},
      {"too long for a socket", true, deep, ""},
  };
  // Names a folder that does not exist, so the fallback to logind's folder cannot hide a refused
  // XDG_RUNTIME_DIR: the result is then empty.
  const std::string noLogind = good.path("no-logind/");
  for (const Case& c : cases) {
    RuntimeDir env(c.set ? c.runtime.c_str() : nullptr);
    EXPECT_EQ(c.expected, handover_socket_path(geteuid(), noLogind)) << c.what;
  }

  // Where the environment names no usable folder, logind's folder of the
  // user serves: the place the lock file is in too.
  TempDir logind("kvx-logind", 0755);
  const std::string mine = logind.path(uid);
  ASSERT_EQ(0, mkdir(mine.c_str(), 0700));
  {
    // Each block ends the life of its RuntimeDir, so the variable is restored before the next case
    // sets it.
    RuntimeDir env(nullptr);
    EXPECT_EQ(mine + "/hip-" + uid + ".url", handover_socket_path(geteuid(), logind.dir() + "/"));
    EXPECT_EQ(LinuxAppSystem(nullptr, logind.dir() + "/").lockFolder(geteuid()), mine + "/");
  }
  {
    // A folder that is set but open to others is passed over just like an unset one, and the
    // search goes on to logind's folder.
    RuntimeDir env(open.dir().c_str());
    EXPECT_EQ(mine + "/hip-" + uid + ".url", handover_socket_path(geteuid(), logind.dir() + "/"));
  }
  {
    // With both folders usable, the one from the environment wins.
    RuntimeDir env(good.dir().c_str());
    EXPECT_EQ(good.dir() + "/hip-" + uid + ".url", handover_socket_path(geteuid(), logind.dir() + "/"));
  }
  // The fallback folder has to pass the same privacy check: group access alone (0750) is enough to
  // refuse it, leaving no place at all.
  ASSERT_EQ(0, chmod(mine.c_str(), 0750));
  RuntimeDir env(nullptr);
  EXPECT_EQ("", handover_socket_path(geteuid(), logind.dir() + "/")) << "others may enter";
}

// The first element is the program's own path and is skipped even when it looks like a URL. An
// empty argument is not a flag, so it counts as found with an empty URL.
TEST(HandoverUrlArgument, TheFirstArgumentThatIsNoFlag) {
  struct Case {
    std::vector<std::string> args;
    bool found;
    std::string url;
  } cases[] = {
      {{"KorvaneNetworksHIP"}, false, ""},
      {{"KorvaneNetworksHIP", "-fld", "-uidAny"}, false, ""},
      {{"KorvaneNetworksHIP", "-fld", "kvxhip:/v1/activate?host=a", "other"}, true, "kvxhip:/v1/activate?host=a"},
      {{"KorvaneNetworksHIP", ""}, true, ""},
      {{"kvxhip:/ignored-program-path"}, false, ""},
  };
  for (const Case& c : cases) {
    // Starts with leftover text to show that url is cleared when no argument is found, not merely
    // left untouched.
    std::string url = "stale";
    EXPECT_EQ(c.found, url_argument(c.args, url)) << c.args.size();
    EXPECT_EQ(c.url, url);
  }
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.valid());
    m_path = m_dir.path("hip.url");
    std::string error;
    ASSERT_TRUE(m_server.listen(m_path, error)) << error;
  }

  // Declared before m_server and so destroyed after it: the folder still exists while the server
  // goes away.
  TempDir m_dir{"kvx-handover", 0700};
  std::string m_path;
  HandoverServer m_server;
};

TEST_F(Handover, AUrlGoesOverExactlyAndIsConfirmed) {
  EXPECT_EQ(0600u, testsupport::mode_of(m_path) & 0777);
  // The cases cover characters with a meaning in URLs, surrounding blanks and a newline, an empty
  // URL, and one of exactly kMaxHandoverUrlBytes, the longest accepted; one byte more is malformed
  // in the next test.
  const std::vector<std::string> urls = {"kvxhip:/v1/activate?host=orvex.example.com&code=A%20B&name=Work",
                                         "  kvxhip:/v1/activate?host=h\n", "", std::string(kMaxHandoverUrlBytes, 'u')};
  for (const std::string& url : urls) {
    std::string error;
    // The future of std::async waits for its thread when destroyed. As error is declared before
    // it, the sender never writes to a string that is gone, even when an ASSERT leaves the loop
    // early.
    auto sent = std::async(std::launch::async, [&] { return handover_send(m_path, url, error); });
    HandoverMessage got;
    ASSERT_TRUE(take(m_server, got));
    EXPECT_EQ(HandoverResult::Delivered, sent.get()) << error;
    EXPECT_EQ(HandoverMessage::Url, got.kind);
    EXPECT_EQ(url, got.url);  // untrimmed: the core trims
    EXPECT_EQ(static_cast<long long>(geteuid()), got.peerUid);
  }
}

TEST_F(Handover, WhatDoesNotFollowTheExchangeIsMalformed) {
  const std::string header = kHandoverHeader;
  // The NUL case gives its length, 11, explicitly: nine characters, the NUL and the "y". Built
  // from the bare literal, the string would stop at the NUL and be a valid URL.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no header", "kvxhip:/v1/activate?host=h"},
      {"a cut header", "KVX"},
      {"another version", "KVXURL 2\nkvxhip:/x"},
      {"a NUL byte", header + std::string("kvxhip:/x\0y", 11)},
      {"too long", header + std::string(kMaxHandoverUrlBytes + 1, 'u')},
  };
  for (const Case& c : cases) {
    // Connecting and sending finish before the server runs, since the kernel queues both. Even the
    // longest case must therefore fit the socket's buffer, or send would block with nobody
    // reading.
    int fd = raw_send(m_path, c.bytes);
    ASSERT_GE(fd, 0) << c.what;
    HandoverMessage got;
    ASSERT_TRUE(take(m_server, got)) << c.what;
    EXPECT_EQ(HandoverMessage::Malformed, got.kind) << c.what;
    EXPECT_EQ("", got.url) << c.what;
    close(fd);
  }
  // A malformed message ends its connection; none stays behind to take up one of the pending
  // places.
  EXPECT_EQ(0u, m_server.pending());
}

TEST_F(Handover, EachWaitingHandOverReachesTheUrlHandlerInTheFormItTakes) {
  // A URL, an empty one, a malformed message: "the URL", "" and null.
  std::vector<int> fds = {raw_send(m_path, std::string(kHandoverHeader) + "kvxhip:/v1/activate?host=h"),
                          raw_send(m_path, kHandoverHeader), raw_send(m_path, "garbage")};
  std::vector<std::string> got;
  // One call may find only some of the three connections ready, so the results are gathered over
  // several rounds.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        for (const std::string& g : ready_now(m_server)) got.push_back(g);
        return got.size() >= 3;
      },
      10000));
  // The comparison is ordered: messages come out in the order in which their connections were
  // made.
  EXPECT_EQ((std::vector<std::string>{"[kvxhip:/v1/activate?host=h]", "[]", "<null>"}), got);
  for (int fd : fds) close(fd);
}

TEST_F(Handover, AnIdleConnectionHoldsNothingUpAndIsDroppedQuietly) {
  // Connected, nothing sent: taking what is ready returns at once with
  // nothing, and a hand-over behind it still goes through.
  const int idle = raw_send(m_path, "", true);
  // Header and URL are complete here, but the writing side stays open. Without that end the server
  // cannot know that no more bytes follow, so it must not hand out the URL yet.
  const int partial = raw_send(m_path, std::string(kHandoverHeader) + "kvxhip:/x", true);
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        EXPECT_TRUE(ready_now(m_server).empty());
        // Waiting for 2 makes sure that both connections were accepted and are held, not just
        // still queued in the kernel.
        return m_server.pending() == 2;
      },
      10000));
  std::string error;
  auto sent = std::async(std::launch::async,
                         [&] { return handover_send(m_path, "kvxhip:/v1/activate?host=next", error); });
  HandoverMessage got;
  ASSERT_TRUE(take(m_server, got));
  EXPECT_EQ(HandoverMessage::Url, got.kind);
  EXPECT_EQ("kvxhip:/v1/activate?host=next", got.url);
  EXPECT_EQ(HandoverResult::Delivered, sent.get()) << error;

  // The server's descriptor wakes the loop when their time is up; both go
  // without a message, and their peers see the connection closed.
  std::vector<std::string> late;
  // The server is served only after its descriptor became readable, so this fails if the read
  // limit passes without waking a loop that sleeps in poll. The 20 seconds on top of
  // kHandoverServerReadMs are slack for a slow machine.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        struct pollfd p = {m_server.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
          for (const std::string& g : ready_now(m_server)) late.push_back(g);
        }
        return m_server.pending() == 0;
      },
      kHandoverServerReadMs + 20000));
  // gtest evaluates the streamed part only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(late.empty()) << late.front();
  for (int fd : {idle, partial}) {
    char c;
    // recv gives 0 once the peer has closed; on a connection still open it would give -1 at once
    // because of MSG_DONTWAIT.
    EXPECT_EQ(0, recv(fd, &c, 1, MSG_DONTWAIT)) << "closed";
    close(fd);
  }

  // A connection that ends having sent nothing (a probe) goes quietly too.
  const int probe = raw_send(m_path, "");
  ASSERT_GE(probe, 0);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        EXPECT_TRUE(ready_now(m_server).empty());
        // pending() is also 0 before the connection has been accepted, so the descriptor must be
        // quiet as well.
        return m_server.pending() == 0 && poll_in(m_server.fd()) == 0;
      },
      10000));
  close(probe);
}

TEST_F(Handover, ConnectionsBeyondTheLimitAreClosedUnread) {
  // Taken as they come (a full backlog would hold the next connect up).
  std::vector<int> idle;
  // Two connections more than the limit. Waiting for a quiet descriptor each time means the server
  // has dealt with this connection, kept or closed, before the next one arrives.
  for (size_t i = 0; i < kMaxPendingHandovers + 2; ++i) {
    idle.push_back(raw_send(m_path, "", true));
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          EXPECT_TRUE(ready_now(m_server).empty());
          return poll_in(m_server.fd()) == 0;
        },
        10000));
  }
  EXPECT_EQ(kMaxPendingHandovers, m_server.pending());
  int closed = 0;
  for (int fd : idle) {
    char c;
    // Adds 1 for a closed connection and 0 for an open one, where recv returns -1. The two beyond
    // the limit should be the only ones closed.
    closed += recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    close(fd);
  }
  EXPECT_EQ(2, closed);
}

TEST_F(Handover, NothingWaitingTakesNothing) {
  std::vector<HandoverMessage> got;
  m_server.takeReady(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(0, poll_in(m_server.fd()));
}

// A socket file nobody listens on, as an instance that was killed leaves.
void leave_stale_socket(const std::string& path) {
  int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  close(stale);
}

// A missing file, an empty path, a dead socket and a closed server all give NoInstance, not
// Failed, so a caller can tell "nobody is there" from a hand-over that went wrong.
TEST_F(Handover, WithoutAListenerThereIsNoInstance) {
  std::string error;
  EXPECT_EQ(HandoverResult::NoInstance, handover_send(m_dir.path("missing.url"), "kvxhip:/x", error));
  EXPECT_EQ(HandoverResult::NoInstance, handover_send("", "kvxhip:/x", error));
  leave_stale_socket(m_dir.path("stale.url"));
  EXPECT_EQ(HandoverResult::NoInstance, handover_send(m_dir.path("stale.url"), "kvxhip:/x", error));
  m_server.close();
  EXPECT_EQ(HandoverResult::NoInstance, handover_send(m_path, "kvxhip:/x", error)) << "closing removed it";
}

TEST_F(Handover, ALeftoverSocketIsReplacedAnythingElseIsLeftAlone) {
  m_server.close();
  leave_stale_socket(m_path);
  std::string error;
  // Binding to an existing path fails, so listen() has to clear the dead socket away first. The
  // hand-over below shows that the new socket is really reachable.
  ASSERT_TRUE(m_server.listen(m_path, error)) << error;
  std::string sendError;
  auto sent = std::async(std::launch::async, [&] { return handover_send(m_path, "kvxhip:/x", sendError); });
  HandoverMessage got;
  ASSERT_TRUE(take(m_server, got));
  EXPECT_EQ(HandoverResult::Delivered, sent.get()) << sendError;

  // A file in the way stays.
  const std::string file = m_dir.path("file.url");
  testsupport::put(file, "keep");
  HandoverServer other;
  EXPECT_FALSE(other.listen(file, error));
  EXPECT_NE(std::string::npos, error.find("in the way")) << error;
  EXPECT_EQ("keep", testsupport::slurp(file));
}

TEST_F(Handover, ClosingRemovesOnlyItsOwnSocket) {
  // A newer listener took the path over: the older one leaves it be.
  HandoverServer newer;
  std::string error;
  ASSERT_TRUE(newer.listen(m_path, error)) << error;
  // Both servers use the same path, so only the inode tells whose socket is there. It must be
  // unchanged after the older server closes, and the path must be gone once the newer one does.
  const ino_t newerSocket = testsupport::inode_of(m_path);
  m_server.close();
  EXPECT_EQ(newerSocket, testsupport::inode_of(m_path));
  newer.close();
  struct stat st;
  EXPECT_NE(0, lstat(m_path.c_str(), &st));
}

TEST_F(Handover, AnotherUsersHandOverIsRefusedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  // Open the way for the other user, as a careless folder would.
  ASSERT_EQ(0, chmod(m_dir.dir().c_str(), 0711));
  ASSERT_EQ(0, chmod(m_path.c_str(), 0666));
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    std::string error;
    // _exit skips destructors and gtest's own ending, so the child does not remove the folder the
    // parent still uses. Exit code 1 means not delivered, 0 delivered, and 3 that changing the
    // user failed.
    _exit(handover_send(m_path, "kvxhip:/v1/activate?host=evil", error) == HandoverResult::Delivered ? 0 : 1);
  }
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        got = ready_now(m_server);
        return !got.empty();
      },
      10000));
  EXPECT_EQ(std::vector<std::string>{"refused 65534"}, got) << "nothing of it reaches the URL handler";
  EXPECT_EQ(1, testsupport::wait_child(child)) << "the other user is not told it was taken";
}

TEST(HandoverToAnotherUser, TheUrlIsNotSentToAListenerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  TempDir dir("kvx-handover", 0755);
  const std::string path = dir.path("hip.url");
  // The child needs to own the folder to create its socket there after giving up root.
  ASSERT_EQ(0, chown(dir.dir().c_str(), kNobody, kNobody));
  // The ready pipe holds the sender back until the child is listening; the report pipe brings back
  // the length of the URL the child received.
  int ready[2], report[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  pid_t child = fork();
  if (child == 0) {
    // Another user's listener: it reports how many bytes reached it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    HandoverServer server;
    std::string error;
    // Each step that can fail in the child has its own exit code, 3 to 7, so the status checked at
    // the end tells which one it was.
    if (!server.listen(path, error) || chmod(path.c_str(), 0666) != 0) _exit(4);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    HandoverMessage got;
    if (!take(server, got)) _exit(6);
    std::string said = std::to_string(got.url.size());
    if (write(report[1], said.data(), said.size()) < 0) _exit(7);
    _exit(0);
  }
  // With the parent's copies of the write ends closed, a child that dies early makes the reads
  // below return 0 instead of waiting forever.
  close(ready[1]);
  close(report[1]);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  std::string error;
  // Failed rather than NoInstance: something does listen on the path, but under another user.
  EXPECT_EQ(HandoverResult::Failed, handover_send(path, "kvxhip:/v1/activate?code=SECRET", error));
  EXPECT_NE(std::string::npos, error.find("belongs to user 65534")) << error;
  char said[16] = {0};
  // One byte is left unread in the zeroed buffer, so the text stays terminated for the comparison.
  EXPECT_GT(read(report[0], said, sizeof said - 1), 0);
  EXPECT_STREQ("0", said) << "nothing of the URL reached the other user";
  EXPECT_EQ(0, testsupport::wait_child(child));
  close(ready[0]);
  close(report[0]);
}

TEST(HandoverInstanceLock, HeldOnlyWhileAnotherDescriptorHasTheExclusiveLock) {
  TempDir dir("kvx-handover", 0700);
  const std::string lock = dir.path("hip.lock");
  EXPECT_FALSE(instance_lock_held(lock)) << "no file";
  testsupport::put(lock, "KVX\n", 0600);
  EXPECT_FALSE(instance_lock_held(lock)) << "not locked";
  int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // Succeeds only if the check just before left no lock of its own behind. A flock belongs to one
  // opening of the file, so the check's separate opening conflicts with it even within the same
  // process.
  ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));
  EXPECT_TRUE(instance_lock_held(lock));
  close(holder);
  EXPECT_FALSE(instance_lock_held(lock));
  const std::string link = dir.path("link.lock");
  ASSERT_EQ(0, symlink(lock.c_str(), link.c_str()));
  // The lock is taken again so that the file behind the link really is locked; false can then only
  // come from the link.
  holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));
  EXPECT_FALSE(instance_lock_held(link)) << "a link is not followed";
  close(holder);
}

}  // namespace
