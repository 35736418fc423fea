// What no local user can make brenlod carry, end to end against the real
// daemon and harbix in a temporary installation folder: a long command
// (the support-bundle script) holds up no other client, a request of too
// many values is answered with an error and holds up nothing, and the
// leftovers of writers killed in the middle of a rewrite are gone after the
// next start.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/SocketChurn.h"

namespace {

using e2e::kNobody;
using e2e::Outcome;

class ServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "brenlod runs only as root";
    ASSERT_TRUE(m_inst.valid());
  }
  // brenlod with the command module; its supervised program is a stub that
  // never starts (autostart off) under a name of this test's own.
  void startWithCommands() {
    ASSERT_TRUE(e2e::installHarbix(m_inst));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    const std::string tag = std::to_string(getpid());
    ASSERT_TRUE(m_inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n"));
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-bounds-" + tag},
                                                  m_inst.root(), "kvx-e2e-boundsapp-" + tag);
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
  }

  // Writes the file at path once done() is called, or after a while in any
  // case, so that a daemon that waits for a held script cannot hang the test.
  class Releaser {
   public:
    explicit Releaser(const std::string& path)
        : m_thread([this, path] {
            e2e::waitFor([&] { return m_done.load(); }, 30000);
            m_released.store(true);
            e2e::writeFileMode(path, "", 0644);
          }) {}
    ~Releaser() { done(); }
    // Lets the scripts go; true when the release was still held until now.
    bool done() {
      const bool held = !m_released.load();
      m_done.store(true);
      if (m_thread.joinable()) m_thread.join();
      return held;
    }

   private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_released{false};
    std::thread m_thread;
  };

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
};

// While one user's support bundle waits for its script (which here waits
// until the test releases it), root's "service status" and another long
// command are answered; the bundle's reply is the usual one once the script
// ends.
TEST_F(ServerBounds, OtherClientsAreServedWhileABundleScriptWaits) {
  const std::string started = m_inst.path("Logs/bundle-started");
  const std::string release = m_inst.path("Logs/bundle-release");
  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh",
                                 "#!/bin/sh\n: > \"$KVX_INSTALL_DIR/Logs/bundle-started\"\n"
                                 "while [ ! -e \"$KVX_INSTALL_DIR/Logs/bundle-release\" ]; do sleep 0.05; done\n"
                                 "exit 0\n"));
  startWithCommands();
  if (HasFatalFailure()) return;

  Outcome bundle;
  std::thread asker([&] { bundle = e2e::runHarbix(m_inst, {"support", "bundle"}, e2e::RunOptions(kNobody)); });
  Releaser releaser(release);
  const bool scriptStarted = e2e::waitFor([&] { return access(started.c_str(), F_OK) == 0; }, 20000);

  Outcome status = e2e::runHarbix(m_inst, {"service", "status"});
  Outcome log = e2e::runHarbix(m_inst, {"log", "read", "--ctld"});
  const bool answeredWhileWaiting = releaser.done() && scriptStarted;
  asker.join();

  ASSERT_TRUE(scriptStarted) << m_daemon.output();
  EXPECT_TRUE(answeredWhileWaiting) << "the other clients were answered only once the script had ended";
  EXPECT_EQ(0, status.status) << status.err;
  EXPECT_EQ("running: false\norvex: false\ntunnel: false\n", status.out);
  EXPECT_EQ(0, log.status) << log.err;
  EXPECT_EQ("no logfile available\n", log.out);
  EXPECT_EQ(0, bundle.status) << bundle.err;
  EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", bundle.out) << m_daemon.output();
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
}

// Root's long commands never wait for users', and no user can queue up
// bundles: users' bundles are made one at a time, each user has at most one
// waiting (another is refused at once), and one whose peer hangs up before
// it starts is not made. While one user's bundle is held (its script waits
// until the test lets it go) and another's waits, root's log read is
// answered and root's own bundle is written.
TEST_F(ServerBounds, RootsLongCommandsDoNotQueueBehindUsers) {
  // Each run of the script is counted; the first waits for the release.
  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh",
                                 "#!/bin/sh\nlogs=\"$KVX_INSTALL_DIR/Logs\"\necho run >> \"$logs/runs\"\n"
                                 "if mkdir \"$logs/held-1\" 2>/dev/null; then\n"
                                 "  while [ ! -e \"$logs/bundle-release\" ]; do sleep 0.05; done\n"
                                 "fi\n"
                                 "exit 0\n"));
  startWithCommands();
  if (HasFatalFailure()) return;
  const int A = 70001, B = 70002;
  const std::string bundleArgs = R"({"command_args": ["support", "bundle"]})";

  Outcome held[2];
  std::vector<std::thread> askers;
  askers.emplace_back([&] { held[0] = e2e::runHarbix(m_inst, {"support", "bundle"}, e2e::RunOptions(A)); });
  Releaser releaser(m_inst.path("Logs/bundle-release"));
  const bool aHeld = e2e::waitFor([&] { return access(m_inst.path("Logs/held-1").c_str(), F_OK) == 0; }, 20000);
  ASSERT_TRUE(aHeld) << m_daemon.output();

  // Of A's next two, one waits and the other is refused at once.
  e2e::Client next[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(e2e::Client::READY, next[i].connect(m_inst.socketPath(), "next", "harbix_CLI", A));
    ASSERT_TRUE(next[i].request("harbix_CLI", "flatCLI", "A-" + std::to_string(i), bundleArgs));
  }
  int refused = -1;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        for (int i = 0; i < 2; ++i) {
          if (next[i].pump(10) >= 0 && !next[i].responseIDs().empty()) refused = i;
        }
        return refused >= 0;
      },
      10000))
      << m_daemon.output();
  ScopedJson reply;
  ASSERT_TRUE(next[refused].waitResponse("A-" + std::to_string(refused), reply, 1000));
  EXPECT_EQ("The request could not be processed (a support bundle of this user is waiting already)",
            e2e::stringField(reply.get(), "error"));
  // The waiting one loses its peer; B's waits behind A's held one.
  next[1 - refused].disconnect();
  askers.emplace_back([&] { held[1] = e2e::runHarbix(m_inst, {"support", "bundle"}, e2e::RunOptions(B)); });

  Outcome log = e2e::runHarbix(m_inst, {"log", "read", "--ctld", "max_lines=10"});
  Outcome bundle = e2e::runHarbix(m_inst, {"support", "bundle"});
  const bool answeredWhileHeld = releaser.done();
  for (std::thread& t : askers) t.join();

  EXPECT_TRUE(answeredWhileHeld) << "root's commands were answered only once the users' bundles had ended";
  EXPECT_EQ(0, log.status) << log.err;
  EXPECT_EQ("no logfile available\n", log.out);
  EXPECT_EQ(0, bundle.status) << bundle.err;
  EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", bundle.out);
  for (const Outcome& h : held) {
    EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", h.out) << h.err << m_daemon.output();
  }
  // A's first, root's and B's ran; A's abandoned one never did.
  EXPECT_TRUE(m_daemon.waitForLog("dropping detached work, its peer has hung up", 10000)) << m_daemon.output();
  EXPECT_EQ("run\nrun\nrun\n", testsupport::readFile(m_inst.path("Logs/runs")));
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
}

// At start-up the temporaries that an interrupted rewrite leaves (".<name>.
// and six letters or digits") are removed from Resources/ (the settings
// file's only, of any age: no writer of it runs unseen) and from the profile
// store (the root and each folder in it, once they are a few seconds old).
// Nothing else goes: not a link (nor what it points at), a FIFO, a folder,
// a name of another form, a fresh file, nor anything behind a linked
// profile folder.
// A user's request whose frame holds more values than a frame may (within
// the frame's length) gets the command module's error reply naming why, and
// a WARN naming the user; its connection stays, and its next request is
// answered as usual.
TEST_F(ServerBounds, RequestsOfTooManyValuesGetTheErrorReplyAndTheConnectionStays) {
  startWithCommands();
  if (HasFatalFailure()) return;
  using testsupport::json_list;
  const struct {
    const char* title;
    std::string args;
  } cases[] = {
      {"250000 empty objects", json_list("{}", 250000)},
      {"200000 one-byte words", json_list("\"a\"", 200000)},
      {"the words past the bound, the rest a plain command", "[\"service\",\"status\"," + json_list("\"a\"", 70000).substr(1)},
  };
  const std::string refusal = "The request could not be processed (more than " +
                              std::to_string(kMaxFrameValuesServer) + " values in one message)";
  e2e::Client c;
  ASSERT_EQ(e2e::Client::READY, c.connect(m_inst.socketPath(), "test", "harbix_CLI", kNobody));
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.title);
    const std::string id = "BIG-" + std::to_string(++n);
    const size_t mark = m_daemon.mark();
    // Written as it stands: the renderer's blanks would pass the frame's length.
    const std::string payload = std::string(R"({"protocol":")") + HIPCONTROL_PROTOCOL_ID +
                                R"(","control":"message.request","session":")" + c.session() +
                                R"(","interface":"harbix_CLI","method":"flatCLI","request":")" + id +
                                R"(","data":{"command_args":)" + k.args + "}}";
    ASSERT_LE(payload.size(), static_cast<size_t>(kMaxFrameLengthDefault));
    ASSERT_TRUE(c.sendFrame(payload));
    ScopedJson reply;
    ASSERT_TRUE(c.waitResponse(id, reply, 30000)) << m_daemon.since(mark);
    EXPECT_EQ(refusal, e2e::stringField(reply.get(), "error"));
    EXPECT_EQ(refusal, e2e::stringField(reply.get(), "rendering"));
    EXPECT_TRUE(m_daemon.waitForLog("refusing a MessageRequest whose frame holds too many values", 5000, mark));
    const std::string warned = m_daemon.since(mark);
    EXPECT_NE(std::string::npos, warned.find("limit=" + std::to_string(kMaxFrameValuesServer))) << warned;
    EXPECT_NE(std::string::npos, warned.find("uid=" + std::to_string(kNobody))) << warned;

    ScopedJson status;
    ASSERT_TRUE(c.request("harbix_CLI", "flatCLI", id + "-next", R"({"command_args":["service","status"]})"));
    ASSERT_TRUE(c.waitResponse(id + "-next", status, 10000)) << m_daemon.since(mark);
    EXPECT_EQ(nullptr, status->cased_value("error")) << e2e::render(status.get());
    EXPECT_NE(nullptr, status->cased_value("running")) << e2e::render(status.get());
  }
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
}

TEST_F(ServerBounds, StartupRemovesLeftoverTemporaries) {
  enum Kind { FILE_, LINK, FIFO, DIR_ };
  struct Entry {
    const char* path;  // in the installation folder
    Kind kind;
    bool old;          // last modified an hour ago (else now; an hour ahead when it stays)
    bool removed;
  } entries[] = {
      {"Resources/.brenlod.conf.AbC123", FILE_, false, true},
      {"Resources/.brenlod.json.AbC123", FILE_, true, false},
      {"Profiles/..current.Qw3rty", FILE_, true, true},
      {"Profiles/work/.mapconfig.static.XyZ789", FILE_, true, true},
      {"Profiles/work/.profile_name.a1B2c3", FILE_, true, true},
      {"Profiles/.factory/.mapconfig.static.f4C7ry", FILE_, true, true},
      {"Profiles/work/.mapconfig.static.N0w123", FILE_, false, false},
      {"Profiles/work/.mapconfig.static.TooLong", FILE_, true, false},
      {"Profiles/work/.mapconfig.static.Ab_123", FILE_, true, false},
      {"Profiles/work/mapconfig.static.AbC123", FILE_, true, false},
      {"Profiles/work/..AbC123", FILE_, true, false},
      {"Profiles/work/.mapconfig.static.Lnk123", LINK, true, false},
      {"Profiles/work/.mapconfig.static.Fif123", FIFO, true, false},
      {"Profiles/work/.mapconfig.static.Dir123", DIR_, true, false},
      {"outside/.mapconfig.static.AbC123", FILE_, true, false},
      {"outside/target", FILE_, true, false},
  };
  ASSERT_TRUE(m_inst.makeDir("Profiles/work"));
  ASSERT_TRUE(m_inst.makeDir("Profiles/.factory"));
  ASSERT_TRUE(m_inst.makeDir("outside"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/work/mapconfig.static", "map_uri=https://orvex.example.com:8096\n"));
  ASSERT_EQ(0, symlink(m_inst.path("outside").c_str(), m_inst.path("Profiles/linked").c_str()));
  const time_t hourAgo = time(nullptr) - 3600, hourAhead = time(nullptr) + 3600;
  for (const Entry& e : entries) {
    const std::string path = m_inst.path(e.path);
    switch (e.kind) {
      case FILE_: ASSERT_TRUE(m_inst.writeFile(e.path, "partial")) << e.path; break;
      case LINK: ASSERT_EQ(0, symlink(m_inst.path("outside/target").c_str(), path.c_str())) << e.path; break;
      case FIFO: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)) << e.path; break;
      case DIR_: ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << e.path; break;
    }
    // A fresh one the store keeps is dated ahead, so that a slow start
    // cannot age it past the limit.
    const time_t when = e.old ? hourAgo : hourAhead;
    if (e.old || !e.removed) {
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << e.path;
    }
  }
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=false\n"));
  ASSERT_TRUE(m_inst.writeActorFile(e2e::ActorFile::standard(m_inst.socketPath()).text()));
  ASSERT_TRUE(m_daemon.start(m_inst));
  ASSERT_TRUE(m_daemon.waitForSocket(m_inst.socketPath(), 30000)) << m_daemon.output();

  int removed = 0;
  for (const Entry& e : entries) {
    struct stat st;
    const bool present = lstat(m_inst.path(e.path).c_str(), &st) == 0;
    EXPECT_EQ(!e.removed, present) << e.path;
    removed += e.removed ? 1 : 0;
  }
  EXPECT_TRUE(m_daemon.waitForLog("removed temporary files left by interrupted writes", 10000)) << m_daemon.output();
  EXPECT_NE(std::string::npos, m_daemon.output().find("count=" + std::to_string(removed))) << m_daemon.output();
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
}

}  // namespace
