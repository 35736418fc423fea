// The menu-bar application against a real brenlod, for the benchmarks that
// measure it: needs KVX_BENCH_BRENLOD and KVX_BENCH_APP (bench/CMakeLists.txt).
// Header-only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "BenchDaemon.h"

namespace bench {

// The console user the application runs as (nobody).
constexpr int kAppUser = 65534;

// brenlod with the command module and both relays (nothing starts) on a
// temporary installation, and the application started against it as
// kAppUser, the console user. brenlod logs nowhere, or with withLogFile to
// its daily files in Logs/ (the shipped 64M bound).
class AppRig {
 public:
  // Only lays out files and options; no process starts here. A failed step is recorded in
  // m_daemon, so the caller learns of it from startDaemon().
  explicit AppRig(bool withLogFile = false) {
    const std::string root = m_daemon.root();
    // The pid keeps the names apart between benchmark processes running at once; two rigs in one
    // process would share them.
    const std::string tag = std::to_string(getpid());
    const std::string appName = "kvx-bench-app-" + tag;
    // root ends in a slash, so folder names are appended directly:
    // "/tmp/kvx-bench-Ab12Cd/Contents/" gives the log dir "/tmp/kvx-bench-Ab12Cd/Contents/Logs/".
    // An actor named "log" exists in both variants, but the server refers to it only with
    // withLogFile.
    m_actors =
        std::string("[\n") +
        (withLogFile ? R"({"name": "log", "class": "file_emitter", "props": {"dir": ")" + root +
                           R"(Logs/", "prefix": "brenlod-", "interval": "1 day", "max_size": "64M"}},)" "\n"
                     : std::string(R"({"name": "log", "class": "null_emitter"},)" "\n")) +
        R"({"name": "shutdown", "class": "signal_shutdown"},)" "\n"
        R"({"name": "signals", "class": "signalmanager", "refs": {"SIGINT": "shutdown", "SIGTERM": "shutdown", "SIGPIPE": "shutdown", "SIGCHLD": "hipd"}},)" "\n"
        R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + root +
        R"(MacOS/kvx-hipd", "args": ["kvx-bench-hipd-)" + tag + R"("], "runas": "root", "dir": ")" + root +
        R"(Profiles/", "prefix": "hipd"}},)" "\n"
        R"({"name": "agent_app", "class": "application_control", "props": {"process": ")" + root +
        R"(MacOS/KorvaneNetworksHIP", "appname": "kvx-bench-stub-)" + tag + R"(", "prefix": "agent"}},)" "\n"
        R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent_app", "agent_conn": "server"}},)" "\n"
        R"({"name": "hipd_helpers", "class": "hipd_helpers", "refs": {"agent_app": "agent_app", "agent_conn": "server"}},)" "\n"
        R"({"name": "hipd_user", "class": "hipd_user", "refs": {"agent_conn": "server"}},)" "\n"
        R"({"name": "server", "class": "harbix_server", "props": {"server_path": ")" + m_daemon.socketPath() +
        R"("}, "refs": {"modules": ["cli", "hipd_helpers", "hipd_user"])" + (withLogFile ? R"(, "logfile_emitter": "log")" : "") +
        R"(}},)" "\n"
        R"({"name": "server_runner", "class": "threadrunner", "refs": {"target": ["server", "cli", "hipd_helpers"]}},)" "\n"
        R"({"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}})" "\n"
        "]\n";
    m_console = root + "console";
    const std::string runtime = root + "run-user", home = root + "home";
    m_app = root + "MacOS/" + appName;
    // The chain stops at the first step that fails. Each chown must follow the creation of its
    // path: root makes them, and the 0700 folders would otherwise be closed to kAppUser.
    if (!write_text(root + "MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n", 0755) ||
        !write_text(root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
        !write_text(m_app, read_text(KVX_BENCH_APP), 0755) ||
        !write_text(root + "Resources/brenlod.conf", "hipd.autostart=false\nagent.autostart=false\n", 0644) ||
        !write_text(root + "Resources/brenlod.json", m_actors, 0644) ||
        !write_text(m_console, "", 0644) || chown(m_console.c_str(), kAppUser, kAppUser) != 0 ||
        mkdir(runtime.c_str(), 0700) != 0 || chown(runtime.c_str(), kAppUser, kAppUser) != 0 ||
        mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), kAppUser, kAppUser) != 0) {
      // fail() keeps an earlier problem, so "run the benchmark as root" is not overwritten by this
      // one.
      m_daemon.fail("cannot lay out the installation folder");
    }
    m_opt.uid = kAppUser;
    // Keeps root's own variables from reaching a process that runs as kAppUser; spawn() still adds
    // KVX_INSTALL_DIR.
    m_opt.cleanEnv = true;
    // The console path must be the one startDaemon() hands to brenlod. The offscreen platform lets
    // Qt run without a display.
    m_opt.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime, "KVX_CONSOLE_PATH=" + m_console,
                 "QT_QPA_PLATFORM=offscreen"};
    // spawn() opens this file before it changes user, so kAppUser needs no write access to the
    // path; each start truncates it.
    if (getenv("KVX_BENCH_APP_OUTPUT") != nullptr) m_opt.outputFile = getenv("KVX_BENCH_APP_OUTPUT");
  }
  // The application ends first; m_daemon is destroyed after this body, stopping brenlod and
  // removing the folder.
  ~AppRig() { end_process(m_pid); }

  // Starts brenlod; empty when it runs, else why not.
  std::string startDaemon() {
    // Returns at once when a problem is already recorded, so the result can be ignored: problem()
    // covers layout and start-up alike.
    m_daemon.start(KVX_BENCH_BRENLOD, {"KVX_CONSOLE_PATH=" + m_console});
    return m_daemon.problem();
  }
  // Does not wait for the application to be ready. Call it once, after startDaemon() returned
  // empty: the destructor ends only the last pid.
  void startApp() { m_pid = spawn(m_app, {}, m_daemon.root(), m_opt); }

  IdleDaemon& daemon() { return m_daemon; }
  // -1 before startApp() or when the fork failed; a failed exec still leaves a positive pid.
  pid_t pid() const { return m_pid; }

 private:
  IdleDaemon m_daemon;
  std::string m_actors, m_console, m_app;
  SpawnOptions m_opt;
  pid_t m_pid = -1;
};

}  // namespace bench
