// End to end: the stand-in HIP daemon supervised by the real brenlod, with
// the relays between it and a hipduser_ harness (the application's
// notification client, run in this test process).
//
// The stand-in is driven through its test-control folder (support/StandinRig.h).
// Each test copies the stand-in into the installation under a name of its
// own, so that the daemon's start-up sweep of leftover processes (by name)
// never reaches the stand-ins of tests running in parallel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "HipdUserClient.h"
#include "support/E2E.h"
#include "support/SocketChurn.h"
#include "support/StandinRig.h"

namespace {

class HipdStandinTest : public ::testing::Test, protected e2e::StandinRig {
 protected:
  void SetUp() override {
    if (!standinBuilt()) GTEST_SKIP() << "kvx-hipd or brenlod is not built";
    prepareStandin();
  }

  void TearDown() override {
    m_harness.reset();
    stopStandin();
  }

  HipdUserClient* harness() {
    if (m_harness == nullptr) m_harness.reset(hipduser_connect());
    return m_harness.get();
  }

  struct ClientDeleter {
    void operator()(HipdUserClient* c) const { delete c; }
  };

  std::unique_ptr<HipdUserClient, ClientDeleter> m_harness;
};

TEST(HipdStandinStage, IsStagedUnderTheSupervisedNameAndSaysItIsAStandIn) {
  if (e2e::programPath("kvx-hipd").empty()) GTEST_SKIP() << "kvx-hipd is not built";
  e2e::Install inst;
  ASSERT_TRUE(inst.stage());
  struct stat st;
  ASSERT_EQ(0, stat(inst.path("MacOS/kvx-hipd").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) && !(st.st_mode & (S_IWGRP | S_IWOTH)));
  std::string cmd = "'" + inst.path("MacOS/kvx-hipd") + "' --help";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[4096];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(0, pclose(p));
  EXPECT_NE(std::string::npos, out.find("Stand-in for the HIP daemon"));
}

TEST_F(HipdStandinTest, SupervisedItPublishesLogsAndIsRestartedAfterAFailure) {
  startFakeApp();
  startDaemon();
  ASSERT_TRUE(e2e::waitFor([&] { return e2e::processAlive(standinPid()); }, 10000))
      << standinPid() << " [" << e2e::readFile(m_control + "kvx-hipd.pid") << "]";
  const pid_t first = standinPid();
  // The daemon's log is written by its output thread, possibly after the
  // child is already up.
  EXPECT_TRUE(e2e::waitFor(
      [&] { return m_daemon.output().find("ProcessParentActor::start_process started a process") != std::string::npos; },
      10000));

  // hipvars.txt: the five keys, refreshed every second.
  ASSERT_TRUE(e2e::waitFor([&] { return hipvar("orvex.up") != "<missing>"; }, 10000));
  EXPECT_EQ("running", hipvar("hipd_state"));
  EXPECT_EQ("0", hipvar("peers.count"));
  EXPECT_EQ("false", hipvar("orvex.up"));
  long long started = atoll(hipvar("uptime.started").c_str());
  long long now = current_time_usec1970() / 1000000;
  EXPECT_LE(now - started, 30);
  const std::string firstNow = hipvar("uptime.now");
  EXPECT_LE(now - atoll(firstNow.c_str()), 2);
  EXPECT_TRUE(e2e::waitFor([&] { return hipvar("uptime.now") != firstNow; }, 5000));

  // Published values change on command, and stop being refreshed on command.
  EXPECT_EQ("c1.cmd set ok peers.count=2", command("set peers.count 2"));
  EXPECT_NE(std::string::npos, command("set orvex.up true").find(" ok"));
  EXPECT_NE(std::string::npos, command("unset hipd_state").find(" ok"));
  EXPECT_TRUE(e2e::waitFor([&] { return hipvar("hipd_state") == "<missing>"; }, 5000)) << hipvars();
  EXPECT_EQ("2", hipvar("peers.count"));
  EXPECT_EQ("true", hipvar("orvex.up"));
  EXPECT_EQ(std::string::npos, command("set bad=key x").find(" ok"));
  EXPECT_NE(std::string::npos, command("freeze").find(" ok"));
  usleep(1200000);
  const std::string frozen = hipvar("uptime.now");
  usleep(2200000);
  EXPECT_EQ(frozen, hipvar("uptime.now"));
  EXPECT_NE(std::string::npos, command("resume").find(" ok"));
  EXPECT_TRUE(e2e::waitFor([&] { return hipvar("uptime.now") != frozen; }, 5000));

  // hip.log holds standard log lines, the first announcing the stand-in.
  std::string log = hipLog();
  std::regex line(R"(^\[(TRACE|DEBUG|INFO|NOTICE|WARNING|ERROR|FATAL) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] .+$)");
  std::stringstream lines(log);
  std::string first_line, l;
  int count = 0;
  while (std::getline(lines, l)) {
    if (count++ == 0) first_line = l;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_NE(std::string::npos, first_line.find("kvx-hipd stand-in starting; it joins no overlay"));

  // It follows the active profile.
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-2"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-2\n"));
  const std::string otherVars = m_inst.path("Profiles/profile-2/hipvars.txt");
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::readFile(otherVars).find("orvex.up=true\n") != std::string::npos; },
                           5000));
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return e2e::readFile(m_inst.path("Profiles/profile-2/hip.log"))
                   .find("following the active profile: profile=profile-2") != std::string::npos;
      },
      5000));
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", std::string(kProfile) + "\n"));

  // A failure exit makes the supervisor start a new one.
  EXPECT_NE(std::string::npos, command("exit 3").find("ok status=3"));
  ASSERT_TRUE(e2e::waitFor([&] { return standinPid() != first && e2e::processAlive(standinPid()); }, 15000))
      << m_daemon.output();
  EXPECT_TRUE(m_daemon.waitForLog("child process exited in an error state", 5000));
  EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(first); }, 5000));

  // SIGINT stops it cleanly (status 0), and then it stays stopped.
  const pid_t second = standinPid();
  ASSERT_TRUE(waitStandinConnected(2));
  size_t mark = m_daemon.mark();
  long long start = get_monotonic_time();
  kill(second, SIGINT);
  EXPECT_TRUE(m_daemon.waitForLog("received exit code 0, no keepalive applies", 10000, mark)) << m_daemon.since(mark);
  EXPECT_LT(get_monotonic_time() - start, 3000000);
  EXPECT_FALSE(e2e::processAlive(second));
  EXPECT_NE(std::string::npos, hipLog().find("kvx-hipd stand-in exiting: status=0"));
}

TEST_F(HipdStandinTest, NoticesAndSignInTravelBetweenStandinAndApplication) {
  startFakeApp();
  startDaemon();
  HipdUserClient* app = harness();
  ASSERT_NE(nullptr, app);
  ASSERT_TRUE(waitStandinConnected()) << hipLog();

  // A notice: brenlod answers {} and the application keeps it.
  EXPECT_NE(std::string::npos, command("push warning Disk almost full").find("push ok")) << results();
  ASSERT_TRUE(e2e::waitFor([&] { return hipduser_has_pushed_message(app); }, 10000)) << m_daemon.output();
  EXPECT_STREQ("warning", hipduser_pushed_message_category(app));
  EXPECT_STREQ("Disk almost full", hipduser_pushed_message_content(app));

  // A sign-in request sets the requested state.
  std::string requested = command("request-auth yes");
  EXPECT_NE(std::string::npos, requested.find("request-auth ok authRequestID=")) << requested;
  ASSERT_TRUE(e2e::waitFor([&] { return hipduser_is_user_auth_requested(app); }, 10000));
  EXPECT_FALSE(hipduser_is_user_auth_authorized(app));

  // The application's credentials reach the stand-in's delegate under the
  // ID brenlod gives credentials without one.
  const std::string envelope = "MIIBrzCCAZ0GCSqGSIb3DQEHA6CCAZ4w-standin-secret";
  EXPECT_NE(std::string::npos, command("expect-password " + envelope).find(" ok"));
  EXPECT_TRUE(hipduser_provide_user_auth_creds(app, "alice", envelope.c_str()));
  ASSERT_TRUE(e2e::waitFor([&] { return results().find("credentials credentials ok") != std::string::npos; }, 10000))
      << hipLog();
  EXPECT_NE(std::string::npos,
            results().find("credentials credentials ok authRequestID=userauth username=alice password_matches=true"))
      << results();

  // The outcome sets the authorized state and clears the request.
  EXPECT_NE(std::string::npos, command("auth-result yes").find("auth-result ok authRequestID="));
  ASSERT_TRUE(e2e::waitFor([&] { return hipduser_is_user_auth_authorized(app); }, 10000));
  EXPECT_FALSE(hipduser_is_user_auth_requested(app));

  // The password appears in no log.
  EXPECT_EQ(std::string::npos, hipLog().find(envelope));
  EXPECT_EQ(std::string::npos, m_daemon.output().find(envelope));
  EXPECT_TRUE(e2e::waitFor([&] { return hipLog().find("password=<redacted>") != std::string::npos; }, 5000));
}

// Run as root on its own, the stand-in opens the active profile's folder the
// way brenlod does: by its plain name and never through a link. A ".current"
// naming a link in Profiles/ gets nothing written, neither outside the store
// nor in the folder the link leads to.
TEST_F(HipdStandinTest, WritesNothingThroughALinkedProfileFolder) {
  ASSERT_TRUE(m_inst.makeDir("outside"));
  ASSERT_TRUE(m_inst.makeDir("Profiles/profile-2"));
  struct Case {
    const char* name;
    std::string current;  // the folder name ".current" holds
    std::string link;     // what Profiles/<current> links to; empty: a plain folder
    std::string looked;   // the folder the stand-in would write into
    bool writes;
  } cases[] = {
      {"plain folder", kProfile, "", m_inst.path("Profiles/") + kProfile, true},
      {"link to a folder outside the store", "linked", m_inst.path("outside"), m_inst.path("outside"), false},
      {"link to another profile folder", "alias", "profile-2", m_inst.path("Profiles/profile-2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty()) {
      ASSERT_EQ(0, symlink(c.link.c_str(), m_inst.path("Profiles/" + c.current).c_str()));
    }
    ASSERT_TRUE(m_inst.writeFile("Profiles/.current", c.current + "\n"));
    e2e::Daemon standin;
    e2e::Daemon::Options opt;
    opt.program = m_inst.path("MacOS/" + m_name);
    ASSERT_TRUE(standin.start(m_inst, opt));
    if (c.writes) {
      EXPECT_TRUE(e2e::waitFor([&] { return FileUtils::fileExists(c.looked + "/hipvars.txt"); }, 10000))
          << standin.output();
      EXPECT_TRUE(e2e::waitFor([&] { return FileUtils::fileExists(c.looked + "/hip.log"); }, 10000));
    } else {
      // Every line before this one has been tried on hip.log too.
      EXPECT_TRUE(standin.waitForLog("stand-in could not write hipvars.txt", 10000)) << standin.output();
      EXPECT_FALSE(FileUtils::pathExists(c.looked + "/hipvars.txt"));
      EXPECT_FALSE(FileUtils::pathExists(c.looked + "/hip.log"));
    }
    EXPECT_EQ(0, standin.stop(20000)) << standin.output();
  }
}

// Whether a thread of pid is in the system call nr (root reads any
// process's /proc/<pid>/task/<tid>/syscall).
bool threadInSyscall(pid_t pid, long nr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string call = e2e::readFile(tasks + "/" + e->d_name + "/syscall");
    if (!call.empty() && atol(call.c_str()) == nr) found = true;
  }
  closedir(dir);
  return found;
}

// A stop never waits for a handshake with brenlod: neither a connect waiting
// in brenlod's full listen queue (its server thread busy) nor a hello that
// is never answered holds the stand-in up to the handshake's 10 s limit, at
// whose end it would log "connectDS timed out".
TEST_F(HipdStandinTest, StopsAtOnceWhileItsConnectToBrenlodWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "reads another process's system call";
  struct Case {
    const char* name;
    bool queueFull;
  } cases[] = {{"hello never answered", false}, {"listen queue full", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_inst.socketPath();
    unlink(path.c_str());
    sockaddr_un addr;
    ASSERT_TRUE(testsupport::unix_address_of(addr, path));
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // A queue of one place, which the filler takes.
    ASSERT_EQ(0, listen(listener, 0));
    int filler = -1;
    if (c.queueFull) {
      filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    }
    e2e::Daemon standin;
    e2e::Daemon::Options opt;
    opt.program = m_inst.path("MacOS/" + m_name);
    ASSERT_TRUE(standin.start(m_inst, opt));
    int accepted = -1;
    if (c.queueFull) {
      EXPECT_TRUE(e2e::waitFor([&] { return threadInSyscall(standin.pid(), SYS_connect); }, 20000))
          << standin.output();
    } else {
      // Its hello has arrived: it waits for "session.ready".
      EXPECT_TRUE(e2e::waitFor(
          [&] {
            if (accepted < 0) accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            char byte;
            return accepted >= 0 && recv(accepted, &byte, 1, MSG_PEEK) == 1;
          },
          20000))
          << standin.output();
    }
    EXPECT_EQ(0, standin.stop(20000)) << standin.output();
    EXPECT_EQ(std::string::npos, standin.output().find("connectDS timed out")) << standin.output();
    EXPECT_NE(std::string::npos, standin.output().find("kvx-hipd stand-in exiting: status=0")) << standin.output();
    for (int fd : {accepted, filler, listener}) {
      if (fd >= 0) close(fd);
    }
  }
}

// A user's restart is that user's doing up to the new kvx-hipd's session,
// and so is the end of the connection of the kvx-hipd it stopped: past the
// user's budget, those lines are dropped with the user's own, where root's
// restart shows them.
TEST_F(HipdStandinTest, ARestartsNewConnectionIsChargedToWhoAskedForIt) {
  constexpr int kUser = 65534;
  m_logFile = true;  // its size bound sets the users' budgets
  m_logMaxSize = "1M";
  startFakeApp();
  startDaemon(true, true);
  ASSERT_TRUE(waitStandinConnected()) << hipLog();
  e2e::LogWriter spender;
  ASSERT_TRUE(spender.connect(m_inst.socketPath(), kUser));
  ASSERT_TRUE(spender.spend(m_daemon, "u"));
  // Root's level: each connection's end of file is written.
  e2e::Client root;
  ASSERT_EQ(e2e::Client::READY, root.connect(m_inst.socketPath(), "root", "harbix_CLI"));
  ScopedJson set;
  ASSERT_TRUE(root.request("harbix_CLI", "flatCLI", "T-1",
                           R"({"command_args": ["log", "set", "--ctld", "names=control", "log_level=trace"]})"));
  ASSERT_TRUE(root.waitResponse("T-1", set, 10000));
  const std::string endOfFile = "reason=fdread eof\n";
  int sessions = 1;
  for (int uid : {kUser, 0}) {
    SCOPED_TRACE(uid);
    const pid_t before = standinPid();
    // What came back of the budget meanwhile is spent again.
    for (int i = 0; i < 20 && uid != 0; ++i) ASSERT_TRUE(spender.write("u"));
    const size_t mark = m_daemon.mark();
    e2e::Client asker;
    ASSERT_EQ(e2e::Client::READY, asker.connect(m_inst.socketPath(), "restart", "harbix_CLI", uid, uid));
    ScopedJson reply;
    ASSERT_TRUE(asker.request("harbix_CLI", "flatCLI", "R-1", R"({"command_args": ["service", "restart"]})"));
    ASSERT_TRUE(asker.waitResponse("R-1", reply, 30000)) << m_daemon.since(mark);
    ASSERT_TRUE(e2e::waitFor([&] { return standinPid() != before && e2e::processAlive(standinPid()); }, 15000));
    ASSERT_TRUE(waitStandinConnected(++sessions)) << hipLog();
    // The asker's own connection and the new stand-in's, each root's only
    // when root asked.
    EXPECT_TRUE(m_daemon.waitForLog("] ProcessParentActor::start_process started a process: pid=" +
                                        std::to_string(standinPid()) + " ",
                                    5000, mark));
    EXPECT_EQ(uid == 0 ? 2 : 0, m_daemon.countLog("] accepted connection: clientUID=0", mark)) << m_daemon.since(mark);
    // The asker's end of file and the stopped stand-in's: both root's only
    // when root asked.
    asker.disconnect();
    if (uid == 0) {
      EXPECT_TRUE(e2e::waitFor([&] { return m_daemon.countLog(endOfFile, mark) >= 2; }, 5000)) << m_daemon.since(mark);
    } else {
      EXPECT_EQ(0, m_daemon.countLog(endOfFile, mark)) << m_daemon.since(mark);
    }
  }
}

TEST_F(HipdStandinTest, BothClientsReconnectAfterBrenlodRestarts) {
  startFakeApp();
  startDaemon();
  HipdUserClient* app = harness();
  ASSERT_TRUE(waitStandinConnected()) << hipLog();
  EXPECT_NE(std::string::npos, command("push info before").find("push ok"));
  ASSERT_TRUE(e2e::waitFor([&] { return hipduser_has_pushed_message(app); }, 10000));
  hipduser_remove_first_pushed_message(app);
  const pid_t standin = standinPid();

  // brenlod goes away; kvx-hipd outlives it. The next brenlod must not
  // replace it, so it comes up without autostart.
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
  EXPECT_TRUE(e2e::processAlive(standin));
  startDaemon(false);

  // The stand-in tries again within its 5 s, the application at once.
  ASSERT_TRUE(waitStandinConnected(2, 15000)) << hipLog();
  EXPECT_EQ(standin, standinPid());
  EXPECT_NE(std::string::npos, command("push info after").find("push ok"));
  ASSERT_TRUE(e2e::waitFor([&] { return hipduser_has_pushed_message(app); }, 10000)) << m_daemon.output();
  EXPECT_STREQ("after", hipduser_pushed_message_content(app));
  EXPECT_NE(std::string::npos, command("request-auth").find(" ok"));
  EXPECT_TRUE(e2e::waitFor([&] { return hipduser_is_user_auth_requested(app); }, 10000));
}

}  // namespace
