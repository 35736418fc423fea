// The service commands end to end: harbix runs from a temporary installation
// folder against the real brenlod, whose supervised kvx-hipd is a copy of
// sleep installed under a process name unique to this test process. "service
// status" and the stop's sweep look for the supervised program's name, so
// neither sees another test's stub nor a process that is merely called
// "kvx-hipd".
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/SignalRecord.h"
#include "support/SocketChurn.h"

namespace {

using e2e::kAppError;
using e2e::kAuthRefused;
using e2e::kNobody;

const char kSystemError[] = "status_text: stdlib error: system\nstatus_code: 0x14000013\n";

using e2e::Outcome;
using e2e::processesOf;

// The number of processes (zombies included) whose parent is pid.
int childrenOf(pid_t parent) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = e2e::readFile("/proc/" + std::string(entry->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ")": state, then the parent's pid.
    long ppid = strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent) ++count;
  }
  closedir(proc);
  return count;
}

std::string statusLines(bool running, bool orvex, bool tunnel) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("running: ") + b(running) + "\norvex: " + b(orvex) + "\ntunnel: " + b(tunnel) + "\n";
}

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    ASSERT_TRUE(e2e::installHarbix(m_inst));

    // kvx-hipd: sleep under the supervised program's name, which the
    // process table takes from the executable's file name.
    m_hipdName = "kvx-e2e-svc-" + std::to_string(getpid());
    std::string sleepBytes = e2e::readFile("/bin/sleep");
    ASSERT_FALSE(sleepBytes.empty());
    ASSERT_TRUE(m_inst.writeFile("MacOS/" + m_hipdName, sleepBytes, 0755));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));

    // One profile, the active one.
    ASSERT_TRUE(m_inst.makeDir("Profiles/profile-1"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/profile_name", "office\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-1\n"));
  }
  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
    for (pid_t pid : processesOf(hipdPath())) e2e::killProcess(pid);
  }

  std::string hipdPath() const { return m_inst.path("MacOS/" + m_hipdName); }

  // The daemon; env adds to (or replaces) its environment.
  void startDaemon(const std::vector<std::string>& env = {}) {
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w =
        e2e::commandWiring(m_inst, hipdPath(), {m_hipdName, "600"}, m_inst.root(), "kvx-e2e-svcapp-" + tag);
    // A root-owned console: nobody is logged in, so the application is never started.
    ASSERT_TRUE(m_inst.writeFile("console", ""));
    e2e::Daemon::Options opt;
    opt.env = {"KVX_CONSOLE_PATH=" + m_inst.path("console")};
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w, opt));
  }

  Outcome harbix(const std::vector<std::string>& args, int uid = -1) {
    e2e::RunOptions opt(uid);
    opt.collectErr = false;
    return e2e::runHarbix(m_inst, args, opt);
  }

  // Waits until exactly one kvx-hipd of ours runs; its pid, or 0.
  pid_t waitForHipd(pid_t other = 0) {
    pid_t found = 0;
    e2e::waitFor(
        [&] {
          std::set<pid_t> pids = processesOf(hipdPath());
          found = pids.size() == 1 && *pids.begin() != other ? *pids.begin() : 0;
          return found != 0;
        },
        10000);
    return found;
  }
  // The daemon with a kvx-hipd that is hung (stopped, so SIGINT waits
  // too); its pid, or 0.
  pid_t startHungHipd() {
    startDaemon();
    if (harbix({"service", "start"}).out != "") return 0;
    const pid_t hung = waitForHipd();
    return hung != 0 && kill(hung, SIGSTOP) == 0 ? hung : 0;
  }
  bool waitForNoHipd() {
    return e2e::waitFor([&] { return processesOf(hipdPath()).empty(); }, 10000);
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
  std::string m_hipdName;  // the supervised program's process name
};

// ---------------------------------------------------------------------------
// service status

TEST_F(ServiceCommands, StatusReadsHipvarsWhileTheProcessRuns) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  ASSERT_NE(0, waitForHipd()) << m_daemon.output();

  // Times relative to now; a case takes well under a second, so a boundary
  // case is placed one second away from its limit.
  struct Case {
    const char* name;
    std::string (*vars)(long long now);
    std::string expected;
    const char* current;  // ".current" content
  } cases[] = {
      {"settled, both links up",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\nhipd_state=running\npeers.count=2\norvex.up=true\n";
       },
       statusLines(true, true, true), "profile-1\n"},
      {"too young to judge the links",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 3) +
                "\nhipd_state=running\npeers.count=2\norvex.up=true\n";
       },
       statusLines(true, false, false), "profile-1\n"},
      {"stale file",
       [](long long n) {
         return "uptime.now=" + std::to_string(n - 6) + "\nuptime.started=" + std::to_string(n - 100) +
                "\nhipd_state=running\npeers.count=2\norvex.up=true\n";
       },
       statusLines(false, false, false), "profile-1\n"},
      {"four seconds old is alive",
       [](long long n) {
         return "uptime.now=" + std::to_string(n - 4) + "\nuptime.started=" + std::to_string(n - 100) +
                "\nhipd_state=running\npeers.count=1\norvex.up=true\n";
       },
       statusLines(true, true, true), "profile-1\n"},
      {"links down: exact comparison, no peers",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\nhipd_state=running\npeers.count=0\norvex.up=TRUE\n";
       },
       statusLines(true, false, false), "profile-1\n"},
      {"peer count not a number",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\nhipd_state=x\npeers.count=abc\norvex.up=true\n";
       },
       statusLines(true, true, false), "profile-1\n"},
      {"no hipd_state",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\npeers.count=2\norvex.up=true\n";
       },
       statusLines(true, false, false), "profile-1\n"},
      {"blanks, a line without separator, a repeated key",
       [](long long n) {
         return "uptime.now=" + std::to_string(n - 100) + "\n  uptime.now =  " + std::to_string(n) +
                "  \nuptime.started\t=" + std::to_string(n - 10) +
                "\njust words\nhipd_state=\npeers.count = 3\norvex.up= true \n";
       },
       statusLines(true, true, true), "profile-1\n"},
      {"uptime.now at the lowest 64-bit value is stale",
       [](long long) {
         return std::string("uptime.now=-9223372036854775808\nuptime.started=9223372036854775807\n"
                            "hipd_state=running\npeers.count=2\norvex.up=true\n");
       },
       statusLines(false, false, false), "profile-1\n"},
      {"times beyond 64 bits read as its limits",
       [](long long) {
         return std::string("uptime.now=99999999999999999999\nuptime.started=-99999999999999999999\n"
                            "hipd_state=running\npeers.count=2\norvex.up=true\n");
       },
       statusLines(true, true, true), "profile-1\n"},
      {"no uptime.started", [](long long n) { return "uptime.now=" + std::to_string(n) + "\n"; }, kAppError,
       "profile-1\n"},
      {"no uptime.now", [](long long n) { return "uptime.started=" + std::to_string(n) + "\n"; }, kAppError,
       "profile-1\n"},
      {"no hipvars.txt", nullptr, statusLines(false, false, false), "profile-1\n"},
      {".current names a path, not a folder name",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\nhipd_state=running\npeers.count=2\norvex.up=true\n";
       },
       statusLines(false, false, false), "../Profiles/profile-1\n"},
      {"no active profile",
       [](long long n) {
         return "uptime.now=" + std::to_string(n) + "\nuptime.started=" + std::to_string(n - 10) +
                "\nhipd_state=running\npeers.count=2\norvex.up=true\n";
       },
       statusLines(false, false, false), ""},
  };
  const std::string vars = m_inst.path("Profiles/profile-1/hipvars.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon judges the file's times against its own clock, so a case
    // counts only when its call ended within the second after the one the
    // file was written in ("four seconds old" is stale two seconds on); on a
    // loaded machine a slower call is made again.
    Outcome r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      unlink(vars.c_str());
      const long long written = current_time_usec1970() / 1000000;
      if (c.vars != nullptr) {
        ASSERT_TRUE(e2e::writeFileMode(vars, c.vars(written), 0644));
      }
      ASSERT_TRUE(m_inst.writeFile("Profiles/.current", c.current));
      r = harbix({"service", "status"});
      if (current_time_usec1970() / 1000000 - written < 2) break;
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.expected, r.out);
  }

  // A link in the profile folder is not followed, even to a good file.
  const long long now = current_time_usec1970() / 1000000;
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "profile-1\n"));
  ASSERT_TRUE(m_inst.writeFile("good-vars", "uptime.now=" + std::to_string(now) + "\nuptime.started=" +
                                                std::to_string(now - 10) + "\nhipd_state=r\n"));
  unlink(vars.c_str());
  ASSERT_EQ(0, symlink(m_inst.path("good-vars").c_str(), vars.c_str()));
  EXPECT_EQ(statusLines(false, false, false), harbix({"service", "status"}).out);

  // Neither is something that is no file: a FIFO is never waited on.
  unlink(vars.c_str());
  struct Odd {
    const char* kind;
    int (*make)(const char* path);
    int (*remove)(const char* path);
  } odd[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0644); }, unlink},
      {"folder", [](const char* p) { return mkdir(p, 0755); }, rmdir},
  };
  for (const Odd& o : odd) {
    SCOPED_TRACE(o.kind);
    ASSERT_EQ(0, o.make(vars.c_str()));
    Outcome r = harbix({"service", "status"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(statusLines(false, false, false), r.out);
    ASSERT_EQ(0, o.remove(vars.c_str()));
  }

  // --verbose reports the success as well, before the results.
  unlink(vars.c_str());
  EXPECT_EQ("method: service status\nstatus_text: success\nstatus_code: 0x00000001\n" +
                statusLines(false, false, false),
            harbix({"service", "status", "--verbose"}).out);
}

// Only the supervised program counts: a fresh hipvars.txt and a process
// called "kvx-hipd" that brenlod does not supervise make no running service,
// and the stop's sweep leaves that process alone.
TEST_F(ServiceCommands, StatusWithoutTheProcessIsAllFalse) {
  startDaemon();
  // A settled state file with both links up, written just before each look.
  auto status = [&] {
    const long long now = current_time_usec1970() / 1000000;
    EXPECT_TRUE(m_inst.writeFile("Profiles/profile-1/hipvars.txt",
                                 "uptime.now=" + std::to_string(now) + "\nuptime.started=" +
                                     std::to_string(now - 10) + "\nhipd_state=running\npeers.count=2\norvex.up=true\n"));
    return harbix({"service", "status"});
  };
  Outcome r = status();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(statusLines(false, false, false), r.out);

  const std::string record = signalrecord::decoyRecord(m_inst);
  e2e::Daemon decoy;
  signalrecord::startDecoy(m_inst, decoy);
  EXPECT_EQ(statusLines(false, false, false), status().out);
  EXPECT_EQ("", harbix({"service", "stop"}).out);
  // A sweep that took the decoy would have waited for it to end, so its
  // signal is recorded by now.
  EXPECT_FALSE(signalrecord::signalledBy(record, m_daemon.pid())) << signalrecord::describe(record);

  // The supervised one counts, with the decoy beside it.
  ASSERT_EQ("", harbix({"service", "start"}).out);
  ASSERT_NE(0, waitForHipd()) << m_daemon.output();
  EXPECT_EQ(statusLines(true, true, true), status().out);
}

// ---------------------------------------------------------------------------
// start, stop, restart

TEST_F(ServiceCommands, StartStopAndRestartAsRoot) {
  startDaemon();
  ASSERT_TRUE(processesOf(hipdPath()).empty());

  EXPECT_EQ("", harbix({"service", "start"}).out);
  pid_t first = waitForHipd();
  ASSERT_NE(0, first) << m_daemon.output();
  // Starting what runs keeps it.
  EXPECT_EQ("", harbix({"service", "start"}).out);
  EXPECT_EQ(std::set<pid_t>{first}, processesOf(hipdPath()));

  EXPECT_EQ("", harbix({"service", "restart"}).out);
  pid_t second = waitForHipd(first);
  ASSERT_NE(0, second) << m_daemon.output();
  EXPECT_FALSE(e2e::processAlive(first));

  EXPECT_EQ("", harbix({"service", "bounce"}).out);
  pid_t third = waitForHipd(second);
  ASSERT_NE(0, third) << m_daemon.output();

  EXPECT_EQ("", harbix({"service", "stop"}).out);
  EXPECT_TRUE(waitForNoHipd());
  // Stopping what does not run succeeds; a restart then starts it.
  EXPECT_EQ("", harbix({"service", "stop"}).out);
  EXPECT_EQ("", harbix({"service", "restart"}).out);
  EXPECT_NE(0, waitForHipd(third)) << m_daemon.output();
  EXPECT_EQ("", harbix({"service", "stop", "--quiet"}).out);
  EXPECT_TRUE(waitForNoHipd());
}

TEST_F(ServiceCommands, StartAndStopAreRefusedToOtherUsers) {
  startDaemon();
  Outcome r = harbix({"service", "start"}, kNobody);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kAuthRefused, r.out);
  EXPECT_EQ(kAuthRefused, harbix({"service", "start", "auth=authUID:root"}, kNobody).out);
  usleep(300000);
  EXPECT_TRUE(processesOf(hipdPath()).empty());

  ASSERT_EQ("", harbix({"service", "start"}).out);
  pid_t running = waitForHipd();
  ASSERT_NE(0, running);
  EXPECT_EQ(kAuthRefused, harbix({"service", "stop"}, kNobody).out);
  EXPECT_EQ(std::set<pid_t>{running}, processesOf(hipdPath()));

  // A restart is not a protected command.
  EXPECT_EQ("", harbix({"service", "restart"}, kNobody).out);
  EXPECT_NE(0, waitForHipd(running)) << m_daemon.output();
}

TEST_F(ServiceCommands, FullRestartResetsTheActiveProfile) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  pid_t before = waitForHipd();
  ASSERT_NE(0, before);
  const char* const stateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers", "map.state", "hipvars.txt"};
  for (const char* f : stateFiles) ASSERT_TRUE(m_inst.writeFile(std::string("Profiles/profile-1/") + f, "x\n"));
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.conf", "master_interface=auto\n"));

  // The application cannot start (nobody at the console): still a success.
  Outcome r = harbix({"service", "restart", "full"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(0, waitForHipd(before)) << m_daemon.output();
  EXPECT_TRUE(FileUtils::fileExists(m_inst.path("Profiles/profile-1/hip.conf")));

  for (const char* f : stateFiles) {
    EXPECT_FALSE(FileUtils::pathExists(m_inst.path(std::string("Profiles/profile-1/") + f))) << f;
  }

  // Without an active profile the reset fails, the restart does not.
  ASSERT_TRUE(m_inst.writeFile("Profiles/.current", ""));
  EXPECT_EQ("", harbix({"service", "restart", "full"}).out);
}

// ---------------------------------------------------------------------------
// service icon

TEST_F(ServiceCommands, ApplicationCommands) {
  startDaemon();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"service", "icon", "hide"}, ""},
      {{"service", "agent", "stop"}, ""},
      // Nobody is at the console, so the application is not started.
      {{"service", "icon", "show"}, kAppError},
      {{"service", "agent", "start"}, kAppError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_EQ(c.expected, harbix(c.args).out);
  }
}

// ---------------------------------------------------------------------------
// support bundle

TEST_F(ServiceCommands, SupportBundleReportsTheScriptsExit) {
  startDaemon();
  const std::string done = "output: support bundle file written to " + m_inst.root() + "Logs\n";
  const std::string marker = m_inst.path("Logs/bundle-ran");
  struct Case {
    const char* name;
    const char* script;  // NULL: no script
    mode_t mode;
    std::string expected;
    bool runs;
  } cases[] = {
      {"exit 0", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 0\n", 0755, done, true},
      {"exit 3", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 3\n", 0755, kAppError, true},
      {"exit 127", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 127\n", 0755, kSystemError,
       true},
      {"exit 1 after a while", "#!/bin/sh\nsleep 0.5\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 1\n",
       0755, kAppError, true},
      {"killed by a signal", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nkill -9 $$\n", 0755,
       kAppError, true},
      {"no #! line", "echo ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 0\n", 0755, done, true},
      {"not executable", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 0\n", 0644, done, true},
      {"missing", nullptr, 0, kSystemError, false},
      {"writable by others", "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 0\n", 0666,
       kSystemError, false},
  };
  const std::string script = m_inst.path("Resources/mac_sendbundle.sh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(script.c_str());
    unlink(marker.c_str());
    if (c.script != nullptr) {
      ASSERT_TRUE(e2e::writeFileMode(script, c.script, c.mode));
    }
    Outcome r = harbix({"support", "bundle"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.expected, r.out);
    EXPECT_EQ(c.runs, FileUtils::fileExists(marker));
  }
  // No process of the daemon's is left behind, not even a zombie.
  const pid_t daemon = m_daemon.pid();
  EXPECT_TRUE(e2e::waitFor([daemon] { return childrenOf(daemon) == 0; }, 5000));
}

// Programs that another user can change once the daemon runs: the one
// command that would run them fails, with the ERROR naming the path and what
// is wrong, and the daemon goes on serving. A link is judged by its target.
TEST_F(ServiceCommands, ProgramsMadeUnsafeAfterStartUpAreRefusedWhenUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to nobody";
  startDaemon();
  const std::string script = m_inst.path("Resources/mac_sendbundle.sh");
  const std::string theirs = m_inst.path("Logs/theirs.sh");
  const std::string marker = m_inst.path("Logs/bundle-ran");
  const std::string body = "#!/bin/sh\necho ran > \"$KVX_INSTALL_DIR/Logs/bundle-ran\"\nexit 0\n";
  const std::string done = "output: support bundle file written to " + m_inst.root() + "Logs\n";
  auto owner = [](const std::string& path, uid_t uid) { ASSERT_EQ(0, lchown(path.c_str(), uid, uid)) << path; };
  auto mode = [](const std::string& path, mode_t m) { ASSERT_EQ(0, chmod(path.c_str(), m)) << path; };
  // The script becomes a link to a copy (owned by uid).
  auto linkScript = [&](uid_t uid) {
    ASSERT_TRUE(e2e::writeFileMode(theirs, body, 0755));
    owner(theirs, uid);
    unlink(script.c_str());
    ASSERT_EQ(0, symlink("../Logs/theirs.sh", script.c_str()));
  };
  auto plainScript = [&] {
    unlink(script.c_str());
    unlink(theirs.c_str());
    ASSERT_TRUE(e2e::writeFileMode(script, body, 0755));
  };
  const std::vector<std::string> start{"service", "start"};
  const std::vector<std::string> bundle{"support", "bundle"};
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string reply;
    std::string refused;  // the path the ERROR names; empty: nothing refused
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"supervised program writable by others", start, [&] { mode(hipdPath(), 0757); },
       [&] { mode(hipdPath(), 0755); }, kAppError, hipdPath(), "writable by group or others (mode 0757)"},
      {"supervised program owned by nobody", start, [&] { owner(hipdPath(), kNobody); },
       [&] { owner(hipdPath(), 0); }, kAppError, hipdPath(), "owned by user 65534, not root"},
      {"MacOS writable by group", start, [&] { mode(m_inst.path("MacOS"), 0775); },
       [&] { mode(m_inst.path("MacOS"), 0755); }, kAppError, m_inst.path("MacOS"),
       "writable by group or others (mode 0775)"},
      {"bundle script owned by nobody", bundle, [&] { owner(script, kNobody); }, [&] { owner(script, 0); },
       kSystemError, script, "owned by user 65534, not root"},
      {"bundle script a link to a file nobody owns", bundle, [&] { linkScript(kNobody); }, plainScript,
       kSystemError, theirs, "owned by user 65534, not root"},
      {"Resources writable by everybody", bundle, [&] { mode(m_inst.path("Resources"), 0777); },
       [&] { mode(m_inst.path("Resources"), 0755); }, kSystemError, m_inst.path("Resources"),
       "writable by group or others (mode 0777)"},
      {"bundle script a link to root's file", bundle, [&] { linkScript(0); }, plainScript, done, "", nullptr},
  };
  plainScript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(marker.c_str());
    c.spoil();
    size_t mark = m_daemon.mark();
    Outcome r = harbix(c.command);
    c.mend();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.reply, r.out);
    const std::string log = m_daemon.since(mark);
    const std::string refusal = "refusing a file that a user other than root could change";
    if (c.refused.empty()) {
      EXPECT_EQ(std::string::npos, log.find(refusal)) << log;
    } else {
      EXPECT_NE(std::string::npos, log.find(refusal)) << log;
      EXPECT_NE(std::string::npos, log.find(" path=" + c.refused + " problem=" + c.problem + "\n")) << log;
      EXPECT_TRUE(processesOf(hipdPath()).empty());
      EXPECT_FALSE(FileUtils::pathExists(marker));
    }
    // Still serving.
    EXPECT_EQ(statusLines(false, false, false), harbix({"service", "status"}).out);
  }
  // Mended, the program starts again.
  EXPECT_EQ("", harbix(start).out);
  EXPECT_NE(0, waitForHipd()) << m_daemon.output();
}

// ---------------------------------------------------------------------------
// Root's lock files

// The daemon (root, no KVX_LOCK_DIR) keeps its lock files in a folder of
// its own under the run-time folder, never in /tmp/lock/ that any user could
// make first; its settings commands lock there. A folder of that name that
// another user could have prepared is refused, not used: the settings
// cannot be changed then.
TEST_F(ServiceCommands, RootsLockFilesLiveInItsRunTimeFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "root's lock folder needs root";
  const std::string run = m_inst.path("runtime/");
  const std::string lock = run + "lock";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool writes;
  } cases[] = {
      {"made by the daemon", [] {}, true},
      {"made before, root's and private", [&] { ASSERT_EQ(0, mkdir(lock.c_str(), 0700)); }, true},
      {"writable by everybody",
       [&] {
         ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
         ASSERT_EQ(0, chmod(lock.c_str(), 0777));
       },
       false},
      {"owned by nobody",
       [&] {
         ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
         ASSERT_EQ(0, chown(lock.c_str(), kNobody, kNobody));
       },
       false},
      {"a link to root's private folder",
       [&] {
         ASSERT_EQ(0, mkdir((run + "elsewhere").c_str(), 0700));
         ASSERT_EQ(0, symlink("elsewhere", lock.c_str()));
       },
       false},
      {"a file", [&] { ASSERT_TRUE(e2e::writeFileMode(lock, "", 0600)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileUtils::removeRecursively(run);
    ASSERT_TRUE(m_inst.makeDir("runtime", 0755));
    c.prepare();
    struct stat before;
    const bool existed = lstat(lock.c_str(), &before) == 0;
    ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=false\nhipd.keepalive=false\nagent.autostart=false\n"));
    startDaemon({"KVX_RUN_DIR=" + run});
    EXPECT_EQ(c.writes ? "" : kAppError, harbix({"settings", "write", "probe=1"}).out);
    EXPECT_EQ(c.writes, e2e::readFile(m_inst.settingsPath()).find("probe=1") != std::string::npos);
    struct stat after;
    ASSERT_EQ(0, lstat(lock.c_str(), &after));
    if (existed) {
      // Never changed, whatever it is.
      EXPECT_EQ(before.st_mode, after.st_mode);
      EXPECT_EQ(before.st_uid, after.st_uid);
    } else {
      EXPECT_TRUE(S_ISDIR(after.st_mode));
      EXPECT_EQ(0700u, after.st_mode & 07777);
      EXPECT_EQ(0u, after.st_uid);
    }
    EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    for (pid_t pid : processesOf(hipdPath())) e2e::killProcess(pid);
  }
}

// The script's end is seen while the signal manager reaps the daemon's
// other children: kvx-hipd keeps ending and being restarted meanwhile.
// A user who has spent its budget in the log cannot hide what the daemon
// did for it: the stop and start of kvx-hipd for its restart and the
// refusal of its protected command stay on record, and name the user. The
// other lines its restart makes the daemon write are the user's too, on
// whichever thread: the stopped kvx-hipd's end, reaped by the signal
// manager, is dropped with the user's lines, as root's restart shows it.
TEST_F(ServiceCommands, ASpentBudgetHidesNothingTheDaemonDid) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  pid_t running = waitForHipd();
  ASSERT_NE(0, running);
  e2e::LogWriter user;
  ASSERT_TRUE(user.connect(m_inst.socketPath(), kNobody));
  // Spent to the last bytes: long lines first, then what is left of it in
  // shorter ones (a line that does not fit takes nothing).
  ASSERT_TRUE(user.spend(m_daemon, std::string(20000, 'u')));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(user.write(std::string(2000, 'u')));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(user.write("u"));

  const std::string nobody = " requester=" + std::to_string(kNobody);
  for (int uid : {kNobody, 0}) {
    SCOPED_TRACE(uid);
    const std::string requester = uid == 0 ? "" : nobody;
    // What came back of its budget meanwhile is spent again.
    for (int i = 0; i < 20 && uid != 0; ++i) ASSERT_TRUE(user.write("u"));
    const size_t mark = m_daemon.mark();
    EXPECT_EQ("", harbix({"service", "restart"}, uid).out);
    const pid_t next = waitForHipd(running);
    ASSERT_NE(0, next) << m_daemon.output();
    for (const std::string& line :
         {"] sending SIGINT to stop child process: pid=" + std::to_string(running) + " actor=hipd" + requester + "\n",
          "] stop_process is complete after SIGINT, runningPID is zero" + (uid == 0 ? "" : ":" + requester) + "\n",
          "] ProcessParentActor::start_process started a process: pid=" + std::to_string(next) + " "}) {
      EXPECT_TRUE(m_daemon.waitForLog(line, 5000, mark)) << line << "\n" << m_daemon.since(mark);
    }
    EXPECT_EQ(uid == 0 ? 1 : 0, m_daemon.countLog("] SignalManager received SIGCHLD: pid=" + std::to_string(running), mark))
        << m_daemon.since(mark);
    running = next;
  }
  const size_t mark = m_daemon.mark();
  EXPECT_EQ(kAuthRefused, harbix({"service", "stop"}, kNobody).out);
  EXPECT_TRUE(m_daemon.waitForLog("] protected command refused, caller is not root: caller=authUID:" +
                                      std::to_string(kNobody) + nobody + "\n",
                                  5000, mark))
      << m_daemon.since(mark);
}

// A request read together with its peer's hang-up is not carried out,
// whether it would run on the server's thread or wait for kvx-hipd on a
// worker: nobody waits for its answer any more. Nothing of it is an ERROR.
TEST_F(ServiceCommands, ARequestReadWithItsHangUpIsNotCarriedOut) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  const pid_t running = waitForHipd();
  ASSERT_NE(0, running);
  ASSERT_EQ("", harbix({"log", "set", "--ctld", "names=control", "log_level=debug"}).out);
  const size_t start = m_daemon.mark();
  for (const char* args : {R"(["settings", "write", "hungup=1"])", R"(["service", "restart"])"}) {
    SCOPED_TRACE(args);
    const size_t mark = m_daemon.mark();
    e2e::Client client;
    ASSERT_EQ(e2e::Client::READY, client.connect(m_inst.socketPath(), "hang-up", "harbix_CLI", kNobody, kNobody));
    // Frozen while both arrive, the daemon reads the request with the
    // hang-up behind it.
    bool sent = false;
    {
      e2e::Freeze frozen(m_daemon);
      ASSERT_TRUE(frozen.frozen());
      sent = client.sendBytes(
          client.requestFrame("harbix_CLI", "flatCLI", "H-1", std::string(R"({"command_args": )") + args + "}"));
      client.disconnect();
    }
    ASSERT_TRUE(sent);
    EXPECT_TRUE(m_daemon.waitForLog("] not carrying out a request, its peer has hung up: requestID=H-1", 10000, mark))
        << m_daemon.since(mark);
  }
  EXPECT_EQ(std::string::npos, e2e::readFile(m_inst.settingsPath()).find("hungup"));
  EXPECT_EQ(0, m_daemon.countLog("sending SIGINT", start)) << m_daemon.since(start);
  EXPECT_EQ((std::set<pid_t>{running}), processesOf(hipdPath()));
  EXPECT_EQ(0, m_daemon.countLog("[ERROR ", start)) << m_daemon.since(start);
}

// A restart waits for kvx-hipd's end, here a kvx-hipd that is hung
// (stopped, so SIGINT waits too): meanwhile root is answered, also by a
// restart of its own once the user's is done.
TEST_F(ServiceCommands, AUsersRestartWaitingForAHungChildHoldsNoOtherRequest) {
  const pid_t hung = startHungHipd();
  ASSERT_NE(0, hung);
  const size_t mark = m_daemon.mark();
  Outcome restart;
  std::thread user([&] { restart = harbix({"service", "restart"}, kNobody); });
  const bool stopping = m_daemon.waitForLog("] sending SIGINT to stop child process: pid=" + std::to_string(hung), 20000, mark);
  Outcome status = harbix({"service", "status"});
  const bool stillWaiting = m_daemon.countLog("stop_process is complete", mark) == 0;
  kill(hung, SIGCONT);
  user.join();
  ASSERT_TRUE(stopping) << m_daemon.since(mark);
  EXPECT_EQ(0, status.status);
  EXPECT_NE(std::string::npos, status.out.find("running: ")) << status.out;
  EXPECT_TRUE(stillWaiting) << "root's status waited for the user's restart\n" << m_daemon.since(mark);
  EXPECT_EQ("", restart.out);
  const pid_t next = waitForHipd(hung);
  EXPECT_NE(0, next) << m_daemon.output();
  EXPECT_EQ("", harbix({"service", "restart"}).out);
  EXPECT_NE(0, waitForHipd(next)) << m_daemon.output();
}

// A user's restart that declares more secret words than are looked for
// (70 "sys=password=" pairs: their lines' user texts go whole) is still
// recorded with what was done and to what: the pids, the actor, the user
// and the program; a declared word equal to one of them hides none of them.
TEST_F(ServiceCommands, AUsersRestartIsRecordedWhateverWordsItDeclares) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  const pid_t running = waitForHipd();
  ASSERT_NE(0, running);
  std::vector<std::string> args = {"service", "restart"};
  for (const std::string& fact : {std::to_string(running), m_hipdName, std::string("hipd")}) {
    args.push_back("sys=password=");
    args.push_back("sys=" + fact);
  }
  for (int i = 0; static_cast<int>(args.size()) < 2 + 2 * 70; ++i) {
    args.push_back("sys=password=");
    args.push_back("sys=v" + std::to_string(i));
  }
  const size_t mark = m_daemon.mark();
  harbix(args, kNobody);
  const pid_t next = waitForHipd(running);
  ASSERT_NE(0, next) << m_daemon.since(mark);
  const std::string requester = " requester=" + std::to_string(kNobody);
  for (const std::string& line :
       {"] sending SIGINT to stop child process: pid=" + std::to_string(running) + " actor=hipd" + requester + "\n",
        "] stop_process is complete after SIGINT, runningPID is zero:" + requester + "\n",
        "] ProcessParentActor::start_process started a process: pid=" + std::to_string(next) +
            " uid=0 program=" + m_hipdName + requester + "\n"}) {
    EXPECT_TRUE(m_daemon.waitForLog(line, 5000, mark)) << line << "\n" << m_daemon.since(mark);
  }
}

// The daemon's stop cuts short a user's restart waiting on a hung kvx-hipd
// (stopped: SIGINT waits too): the daemon ends long before the stop's own
// limits, and a record says how the stop ended, with the child's pid,
// before the closing line, which stays the last.
TEST_F(ServiceCommands, AStopCutShortByTheDaemonsStopIsRecorded) {
  const pid_t hung = startHungHipd();
  ASSERT_NE(0, hung);
  const size_t mark = m_daemon.mark();
  // A raw client: harbix would wait out its own limit once the daemon has gone.
  const pid_t user = testsupport::start_request_sequence(m_inst.socketPath(), kNobody, {"[\"service\",\"restart\"]"});
  ASSERT_GT(user, 0);
  const bool stopping =
      m_daemon.waitForLog("] sending SIGINT to stop child process: pid=" + std::to_string(hung), 20000, mark);
  const bool signalled = m_daemon.signal(SIGTERM);
  const int exited = m_daemon.waitExit(30000);
  kill(user, SIGKILL);
  waitpid(user, nullptr, 0);
  kill(hung, SIGKILL);
  ASSERT_TRUE(stopping) << m_daemon.since(mark);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(0, exited) << m_daemon.since(mark);
  const std::string after = m_daemon.since(mark);
  const std::string cut = "] child process left running as the daemon exits, its stop cut short: pid=" +
                          std::to_string(hung) + " actor=hipd requester=" + std::to_string(kNobody) + "\n";
  EXPECT_EQ(1, m_daemon.countLog(cut, mark)) << after;
  for (const char* absent : {"stop_process is complete", "sending SIGKILL", "started a process"}) {
    EXPECT_EQ(std::string::npos, after.find(absent)) << absent << "\n" << after;
  }
  std::vector<std::string> lines;
  std::stringstream in(after);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("] program complete: name=")) << after;
}

// The stop of the daemon while users loop restarts: a restart under way
// goes on to its child's end, and nothing is started once the supervisor
// knows of the shutdown: the waiting restarts are refused. The daemon ends
// long before the stop's own limits (30 s for SIGINT, then SIGKILL). What
// kvx-hipd runs afterwards outlives the daemon, as always: the one that
// ran when the stop came, or whose start was under way then.
TEST_F(ServiceCommands, TheStopDuringUsersRestartLoopsStartsNothingAndEndsEveryStop) {
  startDaemon();
  ASSERT_EQ("", harbix({"service", "start"}).out);
  ASSERT_NE(0, waitForHipd());
  std::vector<pid_t> users;
  for (int uid = kNobody - 3; uid <= kNobody; ++uid) {
    users.push_back(testsupport::start_request_flood(m_inst.socketPath(), uid, 1, 60, {"[\"service\",\"restart\"]"}));
  }
  EXPECT_TRUE(e2e::waitFor([&] { return m_daemon.countLog("stop_process is complete after SIGINT") >= 8; }, 30000))
      << m_daemon.output();
  ASSERT_TRUE(m_daemon.signal(SIGTERM));
  EXPECT_EQ(0, m_daemon.waitExit(30000)) << m_daemon.output();
  for (pid_t pid : users) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  const std::string log = m_daemon.output();
  const size_t shutdown = log.find("received signal, beginning shutdown now");
  ASSERT_NE(std::string::npos, shutdown) << log;
  const std::string after = log.substr(shutdown);
  const std::string started = "ProcessParentActor::start_process started a process: pid=";
  const size_t refused = after.find("child process left as it is, the daemon is shutting down");
  EXPECT_LE(m_daemon.countLog(started, shutdown), 1) << after;
  if (refused != std::string::npos) {
    EXPECT_EQ(std::string::npos, after.find(started, refused)) << after;
  }
  for (const char* absent : {"sending SIGKILL", "never reported its end"}) {
    EXPECT_EQ(std::string::npos, log.find(absent)) << absent << "\n" << after;
  }
  // Every child signalled to stop has ended; one left running is one the
  // daemon started.
  for (size_t at = log.find("sending SIGINT to stop child process: pid="); at != std::string::npos;
       at = log.find("sending SIGINT to stop child process: pid=", at + 1)) {
    const pid_t pid = atoi(log.c_str() + log.find('=', at) + 1);
    EXPECT_FALSE(e2e::processAlive(pid)) << pid;
  }
  const std::set<pid_t> left = processesOf(hipdPath());
  EXPECT_LE(left.size(), 1u);
  for (pid_t pid : left) EXPECT_NE(std::string::npos, log.find(started + std::to_string(pid) + " ")) << pid;
  EXPECT_NE(std::string::npos, after.find("program complete")) << after;
}

TEST_F(ServiceCommands, SupportBundleStatusSurvivesReapingOfOtherChildren) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh", "#!/bin/sh\nsleep 0.2\nexit 4\n"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ("", harbix({"service", "start"}).out);
    pid_t hipd = waitForHipd();
    ASSERT_NE(0, hipd);
    // kvx-hipd ends while the script runs; the signal manager reaps it.
    std::thread killer([hipd] {
      usleep(100000);
      kill(hipd, SIGTERM);
    });
    Outcome r = harbix({"support", "bundle"});
    killer.join();
    EXPECT_EQ(kAppError, r.out);
    EXPECT_TRUE(waitForNoHipd());
  }
}

}  // namespace
