// End-to-end rig around the stand-in HIP daemon: a temporary installation
// with the stand-in copied under a supervised name of its own, the real
// brenlod supervising it with both relays (and, when asked, the command
// module), a fake application process so the relays never start one, and
// the stand-in's test-control folder.
//
// The stand-in is driven through that folder: each command is written to
// "<name>.tmp" and renamed to "<name>.cmd"; the stand-in reads and removes
// it and appends "<name> <command> ok|failed ..." to results.log.
//
// Use it as a base of a test fixture: call prepareStandin() in SetUp (it
// skips nothing itself: check standinBuilt() first) and stopStandin() in
// TearDown. Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2E.h"

namespace e2e {

class StandinRig {
 protected:
  static constexpr const char* kProfile = "profile-1";

  // The stand-in and brenlod are built.
  static bool standinBuilt() {
    std::string brenlod = programPath("brenlod");
    return !programPath("kvx-hipd").empty() && !brenlod.empty() && access(brenlod.c_str(), X_OK) == 0;
  }

  // Lays out the installation (KVX_INSTALL_DIR of this process points at
  // it): the stand-in under its own name, "profile-1" active, the control
  // folder.
  void prepareStandin() {
    m_program = programPath("kvx-hipd");
    ASSERT_TRUE(m_inst.valid());
    setenv("KVX_INSTALL_DIR", m_inst.root().c_str(), 1);

    // A name of this test's own for the supervised program.
    std::string top = m_inst.root();
    m_name = "kvx-hipd-" + top.substr(top.size() - 16, 6);
    ASSERT_TRUE(m_inst.writeScript("MacOS/" + m_name, readFile(m_program)));
    m_appName = "KvxStandinApp" + top.substr(top.size() - 16, 6);

    ASSERT_TRUE(m_inst.makeDir("Profiles/" + std::string(kProfile)));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.current", std::string(kProfile) + "\n"));
    ASSERT_TRUE(m_inst.makeDir("ctl", 0700));
    m_control = m_inst.path("ctl/");
  }

  // Stops the daemon, every stand-in it ran and the fake application.
  void stopStandin() {
    if (m_daemon.pid() > 0) m_daemon.stop(20000);
    // The stand-in outlives the daemon; end it and any that replaced it.
    for (int i = 0; i < 5; ++i) {
      pid_t pid = standinPid();
      if (!processAlive(pid)) break;
      kill(pid, SIGTERM);
      if (!waitFor([&] { return !processAlive(pid); }, 10000)) killProcess(pid);
    }
    if (m_appPid > 0) {
      kill(m_appPid, SIGKILL);
      waitpid(m_appPid, nullptr, 0);
      m_appPid = -1;
    }
  }

  // The application's process, already running so that the relays never
  // try to start it.
  void startFakeApp() {
    ASSERT_TRUE(m_inst.writeScript("MacOS/" + m_appName, readFile("/bin/sleep")));
    m_appPid = fork();
    if (m_appPid == 0) {
      std::string prog = m_inst.path("MacOS/" + m_appName);
      execl(prog.c_str(), m_appName.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(m_appPid, 0);
  }

  void writeSettings(bool autostart) {
    ASSERT_TRUE(m_inst.writeSettings(std::string("hipd.autostart=") + (autostart ? "true" : "false") +
                                     "\nhipd.keepalive=true\nagent.autostart=off\n"));
  }

  // brenlod with the supervisor, the application control and both relays;
  // with commands also the command module ("harbix_CLI"). extraEnv is added
  // to its environment.
  void startDaemon(bool autostart = true, bool commands = false, const std::vector<std::string>& extraEnv = {}) {
    writeSettings(autostart);
    ActorFile::Wiring w;
    w.modules = {"hipd_helpers", "hipd_user"};
    w.entries = {
        R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + m_inst.path("MacOS/" + m_name) +
            R"(", "args": [")" + m_name + R"("], "runas": "root", "dir": ")" + m_inst.path("Profiles/") +
            R"(", "prefix": "hipd"}})",
        R"({"name": "agent_app", "class": "application_control", "props": {"process": ")" +
            m_inst.path("MacOS/" + m_appName) + R"(", "appname": ")" + m_appName + R"(", "prefix": "agent"}})",
        R"({"name": "hipd_helpers", "class": "hipd_helpers", "refs": {"agent_app": "agent_app", "agent_conn": "server"}})",
        R"({"name": "hipd_user", "class": "hipd_user", "refs": {"agent_conn": "server"}})",
    };
    if (commands) {
      w.modules.push_back("cli");
      w.entries.push_back(
          R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent_app", "agent_conn": "server"}})");
    }
    w.serverRunnerTargets = {"hipd_helpers"};
    w.sigchld = "hipd";
    if (m_logFile) {
      const std::string maxSize = m_logMaxSize.empty() ? "" : R"(, "max_size": ")" + m_logMaxSize + "\"";
      w.early.push_back(R"({"name": "logfile", "class": "file_emitter", "props": {"dir": ")" + m_inst.path("Logs/") +
                        R"(", "prefix": "brenlod-", "interval": "1 day")" + maxSize + "}}");
      w.logfileEmitter = "logfile";
    }
    ASSERT_TRUE(m_inst.writeActorFile(ActorFile::standard(m_inst.socketPath(), w).text()));
    Daemon::Options opt;
    opt.env = {"KVX_HIPD_CONTROL_DIR=" + m_control};
    opt.env.insert(opt.env.end(), extraEnv.begin(), extraEnv.end());
    ASSERT_TRUE(m_daemon.start(m_inst, opt));
    ASSERT_TRUE(m_daemon.waitForSocket(m_inst.socketPath(), 20000)) << m_daemon.output();
  }

  pid_t standinPid() { return readPidFile(m_control + "kvx-hipd.pid"); }
  std::string hipvars() { return readFile(m_inst.path("Profiles/" + std::string(kProfile) + "/hipvars.txt")); }
  std::string hipLog() { return readFile(m_inst.path("Profiles/" + std::string(kProfile) + "/hip.log")); }
  std::string results() { return readFile(m_control + "results.log"); }

  // The value of key in hipvars.txt, "<missing>" when absent.
  std::string hipvar(const std::string& key) {
    std::string text = hipvars();
    std::string prefix = key + "=";
    size_t at = text.find("\n" + prefix);
    if (text.compare(0, prefix.size(), prefix) == 0) at = 0;
    else if (at != std::string::npos) ++at;
    if (at == std::string::npos) return "<missing>";
    size_t end = text.find('\n', at);
    return text.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
  }

  // Drops one command and waits for its outcome line; returns that line.
  std::string command(const std::string& text, long long timeoutMs = 40000) {
    std::string name = "c" + std::to_string(++m_commands);
    std::string tmp = m_control + name + ".tmp";
    EXPECT_TRUE(writeFileMode(tmp, text + "\n", 0600));
    EXPECT_EQ(0, rename(tmp.c_str(), (m_control + name + ".cmd").c_str()));
    std::string line;
    waitFor(
        [&] {
          std::string all = results();
          size_t at = all.find(name + ".cmd ");
          if (at == std::string::npos || (at > 0 && all[at - 1] != '\n')) return false;
          line = all.substr(at, all.find('\n', at) - at);
          return true;
        },
        timeoutMs);
    return line;
  }

  // Waits until the stand-in has a session with brenlod (its hip.log says so
  // n times in all).
  bool waitStandinConnected(int n = 1, long long timeoutMs = 15000) {
    return waitFor(
        [&] {
          std::string log = hipLog();
          int count = 0;
          const std::string text = "established control-client domain socket connection";
          for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
          return count >= n;
        },
        timeoutMs);
  }

  Install m_inst;
  Daemon m_daemon;
  // True: startDaemon also writes the daemon's log to files in Logs/ (the
  // shipped file emitter), as its "logfile_emitter".
  bool m_logFile = false;
  // With m_logFile: the files' size bound ("1M"), which sets the users'
  // budgets; empty for the shipped default.
  std::string m_logMaxSize;
  std::string m_program, m_name, m_appName, m_control;
  pid_t m_appPid = -1;
  int m_commands = 0;
};

}  // namespace e2e
