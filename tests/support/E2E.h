// End-to-end test support: a temporary installation folder laid out like the
// staged one, an actor-file builder with the daemon's standard wiring, the
// real brenlod process (started with KVX_INSTALL_DIR pointing at the folder,
// its standard output and error collected by a reader thread) and raw
// control clients that connect over the real socket, optionally with the
// credentials of another user.
//
// Header-only. Test programs that include it get, from tests/CMakeLists.txt,
// a build dependency on the programs and the definitions KVX_E2E_PROGRAMS
// ("name=path," repeated), KVX_E2E_STAGE_COMMAND (the staging command without
// its destination) and KVX_E2E_STAGE_SCRIPT.
//
//   e2e::Install inst;                     // /tmp/kvx-e2e-XXXXXX/Contents/
//   e2e::ActorFile actors = e2e::ActorFile::standard(inst.socketPath());
//   inst.writeActorFile(actors.text());
//   e2e::Daemon d;
//   ASSERT_TRUE(d.start(inst));
//   ASSERT_TRUE(d.waitForSocket(inst.socketPath(), 20000)) << d.output();
//   e2e::Client c;
//   ASSERT_EQ(e2e::Client::READY, c.connect(inst.socketPath(), "test", "harbix_CLI"));
//   ...
//   EXPECT_EQ(0, d.stop(20000)) << d.output();
//
// Habits that keep parallel tests apart:
//   - give a supervised stub (process_control) a process name of its own in
//     "args" (e.g. "kvx-e2e-hipd-<pid>") and, where nothing must start,
//     write "hipd.autostart=false" / "agent.autostart=false" settings: the
//     supervisor's start-up stops every process bearing that name;
//   - set KVX_CONSOLE_PATH (Daemon::Options::env) to a file of the folder,
//     chowned to the user that is to own the console (root: nobody logged in);
//   - wait with waitForLog / waitFor and a deadline, never with fixed sleeps.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatagramConnection.h"
#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "TimeUtils.h"
#include "PrivateDevLog.h"
#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"

#include "Messages.h"
#include "TestFiles.h"
#include "Wait.h"

namespace e2e {

// ---------------------------------------------------------------------------
// Small helpers (waiting, reading and writing files: Wait.h, TestFiles.h)

using testsupport::parseObject;
using testsupport::readFile;
using testsupport::waitFor;
using testsupport::writeFileMode;

// The path of a built program ("brenlod", "harbix", "kvx-hipd", ...), empty
// when the build does not make it.
inline std::string programPath(const std::string& name) {
#ifdef KVX_E2E_PROGRAMS
  std::stringstream list(KVX_E2E_PROGRAMS);
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq + 1 < item.size()) {
      return item.substr(eq + 1);
    }
  }
#endif
#ifdef KVX_BINARY_DIR
  if (name == "brenlod") return std::string(KVX_BINARY_DIR) + "/src/brenlod/brenlod";
#endif
  return std::string();
}

// The first line of a pid file as a number; 0 when missing or not a number.
inline pid_t readPidFile(const std::string& path) {
  std::string text = readFile(path);
  long v = strtol(text.c_str(), nullptr, 10);
  return v > 0 ? static_cast<pid_t>(v) : 0;
}

// True while pid exists and is not a zombie.
inline bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// How many of pid's sockets are connected to the listener at path: the
// peers of the connections accepted there (ss from iproute2 gives them)
// matched against the sockets pid holds. -1 when ss cannot be run.
inline int connectionsTo(pid_t pid, const std::string& path) {
  FILE* ss = popen("ss -xn 2>/dev/null", "r");
  if (ss == nullptr) return -1;
  std::set<std::string> peers;
  char line[1024];
  while (fgets(line, sizeof line, ss) != nullptr) {
    std::istringstream fields(line);
    std::string netid, state, recvq, sendq, local, localInode, peer, peerInode;
    if (!(fields >> netid >> state >> recvq >> sendq >> local >> localInode >> peer >> peerInode)) continue;
    if (netid == "u_str" && state == "ESTAB" && local == path) peers.insert(peerInode);
  }
  if (pclose(ss) != 0) return -1;
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return 0;
  while (dirent* e = readdir(fds)) {
    char link[64];
    ssize_t len = readlink((dir + e->d_name).c_str(), link, sizeof link - 1);
    if (len > 9 && strncmp(link, "socket:[", 8) == 0) {
      n += peers.count(std::string(link + 8, static_cast<size_t>(len) - 9)) != 0 ? 1 : 0;
    }
  }
  closedir(fds);
  return n;
}

// True once every thread of pid is stopped (a SIGSTOP takes effect
// asynchronously, thread by thread).
inline bool processStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false, all = true;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = readFile(tasks + "/" + entry->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    any = true;
    if (stat[close + 2] != 'T' && stat[close + 2] != 't') all = false;
  }
  closedir(dir);
  return any && all;
}

// Live processes whose executable is path.
inline std::set<pid_t> processesOf(const std::string& path) {
  std::set<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (path == exe && processAlive(static_cast<pid_t>(pid))) found.insert(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// SIGKILLs pid (when alive) and waits up to 5 s for it to vanish.
inline void killProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitFor([pid] { return !processAlive(pid); }, 5000);
}

// ---------------------------------------------------------------------------
// Installation folder

// A temporary installation folder, "/tmp/kvx-e2e-XXXXXX/Contents/", with
// MacOS/, Resources/, Profiles/ and Logs/ (all 0755). Removed with everything
// in it when the object ends. root() is what KVX_INSTALL_DIR is set to.
class Install {
 public:
  Install() {
    char buf[] = "/tmp/kvx-e2e-XXXXXX";
    if (mkdtemp(buf) == nullptr) return;
    m_top = buf;
    chmod(m_top.c_str(), 0755);  // supervised children may run as another user
    m_root = m_top + "/Contents/";
    mkdir(m_root.c_str(), 0755);
    for (const char* sub : {"MacOS", "Resources", "Profiles", "Logs"}) {
      mkdir((m_root + sub).c_str(), 0755);
    }
  }
  ~Install() {
    if (!m_top.empty() && !m_keep) testsupport::removeTree(m_top);
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  bool valid() const { return !m_top.empty(); }
  // The installation folder, with a trailing "/".
  const std::string& root() const { return m_root; }
  // root() followed by rel.
  std::string path(const std::string& rel) const { return m_root + rel; }
  std::string resources() const { return m_root + "Resources/"; }
  std::string socketPath() const { return m_root + "Resources/brenlod.socket"; }
  std::string settingsPath() const { return m_root + "Resources/brenlod.conf"; }
  // Leaves the folder in place after the test (for debugging).
  void keep() { m_keep = true; }

  // Writes root()/rel with exactly that mode.
  bool writeFile(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    return writeFileMode(path(rel), text, mode);
  }
  bool writeActorFile(const std::string& text, const std::string& name = "brenlod.json") const {
    return writeFile("Resources/" + name, text, 0644);
  }
  bool writeSettings(const std::string& text) const { return writeFile("Resources/brenlod.conf", text, 0644); }
  // An executable file (0755), e.g. a stub "MacOS/kvx-hipd" shell script.
  bool writeScript(const std::string& rel, const std::string& text) const {
    return writeFile(rel, text, 0755);
  }
  // A folder with exactly that mode (0777 for a place a child running as
  // another user may write to).
  bool makeDir(const std::string& rel, mode_t mode = 0755) const {
    if (mkdir(path(rel).c_str(), mode) != 0 && errno != EEXIST) return false;
    return chmod(path(rel).c_str(), mode) == 0;
  }

  // Stages the shipped programs and resources into this folder with the same
  // script as `make stage` (paths inside the resources point here). False
  // when the build gives no staging command or the script fails.
  bool stage() const {
#ifdef KVX_E2E_STAGE_COMMAND
    std::string cmd = std::string(KVX_E2E_STAGE_COMMAND) + " -DKVX_STAGE_DIR='" + m_root +
                      "' -P " KVX_E2E_STAGE_SCRIPT " >/dev/null";
    return system(cmd.c_str()) == 0;
#else
    return false;
#endif
  }

 private:
  std::string m_top;
  std::string m_root;
  bool m_keep = false;
};

// ---------------------------------------------------------------------------
// Actor file

// Builds an actor file (a JSON array of entries) in order. Entries are JSON
// object texts.
class ActorFile {
 public:
  // What standard() wires in besides the server and the signal handling.
  struct Wiring {
    // Entry names the server's "modules" reference names, in order.
    std::vector<std::string> modules;
    // Entries placed before the signal manager (nothing needs this normally).
    std::vector<std::string> early;
    // Entries placed after the signal manager and before the runners: the
    // supervisor, modules, watchers, ...
    std::vector<std::string> entries;
    // Further "ThreadReceiver" entry names ticked by the server's runner.
    std::vector<std::string> serverRunnerTargets;
    // Further "ThreadReceiver" entry names ticked by a third runner.
    std::vector<std::string> otherRunnerTargets;
    // The entry that receives SIGCHLD (the supervisor), empty for none.
    std::string sigchld;
    // The file emitter entry for the server's "logfile_emitter", empty for none.
    std::string logfileEmitter;
    // The emitter entry; the default writes to standard output; empty for
    // none.
    std::string emitter = R"({"name": "console", "class": "stdout_emitter"})";
  };

  ActorFile& add(const std::string& entry) {
    m_entries.push_back(entry);
    return *this;
  }
  std::string text() const {
    std::string out = "[\n";
    for (size_t i = 0; i < m_entries.size(); ++i) {
      out += "  " + m_entries[i] + (i + 1 < m_entries.size() ? ",\n" : "\n");
    }
    return out + "]\n";
  }

  // JSON text of a string list: ["a", "b"].
  static std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
  }

  // The daemon's wiring for tests: the emitter, "shutdown" (signal_shutdown),
  // "signals" (signalmanager: SIGINT, SIGTERM, SIGPIPE to shutdown, SIGCHLD to
  // w.sigchld), w.entries, "server" (harbix_server on socketPath with
  // w.modules), "server_runner" (ticks the server and
  // w.serverRunnerTargets), "signal_runner" (ticks the signal manager alone)
  // and, when w.otherRunnerTargets is not empty, "other_runner".
  static ActorFile standard(const std::string& socketPath, const Wiring& w) {
    ActorFile f;
    if (!w.emitter.empty()) f.add(w.emitter);
    for (const std::string& e : w.early) f.add(e);
    f.add(R"({"name": "shutdown", "class": "signal_shutdown"})");
    std::string sigrefs = R"("SIGINT": "shutdown", "SIGTERM": "shutdown", "SIGPIPE": "shutdown")";
    if (!w.sigchld.empty()) sigrefs += R"(, "SIGCHLD": ")" + w.sigchld + "\"";
    f.add(R"({"name": "signals", "class": "signalmanager", "refs": {)" + sigrefs + "}}");
    for (const std::string& e : w.entries) f.add(e);
    std::string serverRefs;
    if (!w.modules.empty()) serverRefs = "\"modules\": " + list(w.modules);
    if (!w.logfileEmitter.empty()) {
      serverRefs += (serverRefs.empty() ? "" : ", ") + std::string("\"logfile_emitter\": \"") +
                    w.logfileEmitter + "\"";
    }
    f.add(R"({"name": "server", "class": "harbix_server", "props": {"server_path": ")" + socketPath +
          R"("}, "refs": {)" + serverRefs + "}}");
    std::vector<std::string> targets{"server"};
    targets.insert(targets.end(), w.serverRunnerTargets.begin(), w.serverRunnerTargets.end());
    f.add(R"({"name": "server_runner", "class": "threadrunner", "refs": {"target": )" + list(targets) + "}}");
    f.add(R"({"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}})");
    if (!w.otherRunnerTargets.empty()) {
      f.add(R"({"name": "other_runner", "class": "threadrunner", "refs": {"target": )" +
            list(w.otherRunnerTargets) + "}}");
    }
    return f;
  }
  static ActorFile standard(const std::string& socketPath) { return standard(socketPath, Wiring()); }

 private:
  std::vector<std::string> m_entries;
};

// ---------------------------------------------------------------------------
// The daemon process

// One run of a program (brenlod by default) against an installation folder.
// Standard output and standard error go to one pipe that a reader thread
// drains into output(), so the program never blocks on a full pipe. The
// destructor SIGKILLs a program still running.
class Daemon {
 public:
  struct Options {
    // The program; empty means brenlod.
    std::string program;
    // Arguments after the program's path.
    std::vector<std::string> args;
    // "NAME=value" entries added to the environment, each replacing an
    // inherited variable of that name.
    std::vector<std::string> env;
    // When 0 or more, the child sets real, effective and saved user (and
    // group, from gid) IDs to these before exec.
    int uid = -1;
    int gid = -1;
    // When 0 or more, only the real (or only the effective) user ID is
    // changed, the other staying root: the "one of the two IDs is not root"
    // cases.
    int realUidOnly = -1;
    int effectiveUidOnly = -1;
    // True: the environment holds only KVX_INSTALL_DIR and env, nothing of
    // this process's environment.
    bool cleanEnvironment = false;
    // (file, target) pairs: in a mount namespace of the child's own, each
    // file is bind-mounted over its target before the user changes (root
    // only). Lets a test put a stand-in where a program expects a system
    // tool, for that program alone.
    std::vector<std::pair<std::string, std::string>> binds;
    // When set (an empty folder), the program gets a /dev/log of its own
    // (root only): the socket bound at devLog, none when devLog is empty
    // (testsupport::use_private_dev_log).
    std::string devScratch;
    std::string devLog;
  };

  Daemon() = default;
  ~Daemon() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    stopReader();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool start(const Install& install) { return start(install, Options()); }
  bool start(const Install& install, const Options& opt) {
    if (m_pid > 0) return false;
    std::string program = opt.program.empty() ? programPath("brenlod") : opt.program;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), opt.args.begin(), opt.args.end());
    std::vector<std::string> envText;
    // A variable of opt.env replaces the inherited one of that name.
    auto overridden = [&opt](const char* entry) {
      if (strncmp(entry, "KVX_INSTALL_DIR=", 16) == 0) return true;
      for (const std::string& e : opt.env) {
        size_t eq = e.find('=');
        if (eq != std::string::npos && strncmp(entry, e.c_str(), eq + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; !opt.cleanEnvironment && *e != nullptr; ++e) {
      if (!overridden(*e)) envText.push_back(*e);
    }
    envText.push_back("KVX_INSTALL_DIR=" + install.root());
    envText.insert(envText.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> argv, envp;
    for (std::string& s : argvText) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string& s : envText) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
      close(p[0]);
      close(p[1]);
      return false;
    }
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      if (!opt.devScratch.empty() && !testsupport::use_private_dev_log(opt.devScratch, opt.devLog)) _exit(125);
      if (!opt.binds.empty()) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
        for (const auto& bind : opt.binds) {
          if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(125);
        }
      }
      if (opt.uid >= 0) {
        gid_t g = static_cast<gid_t>(opt.gid >= 0 ? opt.gid : opt.uid);
        if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0) _exit(126);
        uid_t u = static_cast<uid_t>(opt.uid);
        if (setresuid(u, u, u) != 0) _exit(126);
      } else if (opt.realUidOnly >= 0) {
        if (setresuid(static_cast<uid_t>(opt.realUidOnly), 0, 0) != 0) _exit(126);
      } else if (opt.effectiveUidOnly >= 0) {
        if (setresuid(0, static_cast<uid_t>(opt.effectiveUidOnly), 0) != 0) _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(p[1]);
    m_pid = pid;
    m_exitStatus = -2;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_output.clear();
      m_eof = false;
    }
    stopReader();
    m_readFd = p[0];
    m_reader = std::thread([this] { readLoop(); });
    return true;
  }

  pid_t pid() const { return m_pid; }

  // True once a connect to the socket succeeds (the server is listening),
  // false when timeoutMs passed or the program ended first.
  bool waitForSocket(const std::string& socketPath, long long timeoutMs) {
    return waitFor(
        [&] {
          if (!running()) return true;  // ended: checked below
          int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) return false;
          struct sockaddr_un addr;
          memset(&addr, 0, sizeof addr);
          addr.sun_family = AF_UNIX;
          strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
          bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
          close(fd);
          return ok;
        },
        timeoutMs) &&
           running();
  }

  // True while the program has not ended (reaps it when it has).
  bool running() {
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      m_pid = -1;
      return false;
    }
    return true;
  }

  // Everything the program wrote so far.
  std::string output() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_output;
  }
  // The current length of output(), to look only at later lines with since().
  size_t mark() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_output.size();
  }
  std::string since(size_t mark) {
    std::lock_guard<std::mutex> hold(m_mutex);
    return mark < m_output.size() ? m_output.substr(mark) : std::string();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream ss(output());
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
  // Lines holding text, counted from mark on.
  int countLog(const std::string& text, size_t from = 0) {
    std::string out = since(from);
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits until the output (from mark on) holds text.
  bool waitForLog(const std::string& text, long long timeoutMs, size_t from = 0) {
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
      if (from <= m_output.size() && m_output.find(text, from) != std::string::npos) return true;
      long long left = end - get_monotonic_time();
      if (left <= 0 || m_eof) return false;
      m_cond.wait_for(hold, std::chrono::microseconds(std::min(left, 100000LL)));
    }
  }

  bool signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }

  // Waits for the program's end: its exit status (128 + signal when killed
  // by one), or -1 when timeoutMs passed first. The output is drained.
  int waitExit(long long timeoutMs) {
    if (m_pid > 0 && !waitFor([this] { return !running(); }, timeoutMs)) return -1;
    if (m_exitStatus >= 0) {
      std::unique_lock<std::mutex> hold(m_mutex);
      // The pipe may stay open in children that outlive the program; give
      // the reader a moment for what is still buffered.
      m_cond.wait_for(hold, std::chrono::milliseconds(200), [this] { return m_eof; });
    }
    return m_exitStatus >= 0 ? m_exitStatus : -1;
  }
  // SIGTERM, then waitExit.
  int stop(long long timeoutMs) {
    if (m_pid > 0) kill(m_pid, SIGTERM);
    return waitExit(timeoutMs);
  }

 private:
  void readLoop() {
    char buf[8192];
    for (;;) {
      struct pollfd pfd = {m_readFd, POLLIN, 0};
      int n = poll(&pfd, 1, 100);
      if (m_stopReader.load()) break;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = read(m_readFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> hold(m_mutex);
      if (got <= 0) {
        m_eof = true;
        m_cond.notify_all();
        break;
      }
      m_output.append(buf, static_cast<size_t>(got));
      m_cond.notify_all();
    }
  }
  void stopReader() {
    if (m_reader.joinable()) {
      m_stopReader.store(true);
      m_reader.join();
      m_stopReader.store(false);
    }
    if (m_readFd >= 0) {
      close(m_readFd);
      m_readFd = -1;
    }
  }

  pid_t m_pid = -1;
  int m_exitStatus = -2;
  int m_readFd = -1;
  std::thread m_reader;
  std::atomic<bool> m_stopReader{false};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::string m_output;
  bool m_eof = false;
};

// A daemon frozen (SIGSTOP) for a scope: hung, not gone. The constructor
// waits until every thread has stopped (false from frozen() when that did
// not happen within 10 s); resume() or the end of the scope lets it go on.
class Freeze {
 public:
  explicit Freeze(Daemon& daemon) : m_pid(daemon.pid()) {
    m_frozen = m_pid > 0 && kill(m_pid, SIGSTOP) == 0 && waitFor([this] { return processStopped(m_pid); }, 10000);
  }
  ~Freeze() { resume(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  bool frozen() const { return m_frozen; }
  void resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
    m_pid = -1;
  }

 private:
  pid_t m_pid;
  bool m_frozen = false;
};

// ---------------------------------------------------------------------------
// Raw clients

// n sockets connected to path by one child process running with the given
// user and group IDs (their peer credentials are that user's), handed back
// over a socket pair; non-blocking once connected. A connect finding the
// listen queue full waits for room, up to 10 s, as the clients do. Fewer
// than n when connects fail or the child cannot be made. The caller closes
// them.
inline std::vector<int> connectManyAsUser(const std::string& path, int uid, int gid, int n) {
  std::vector<int> fds;
  int pair[2];
  if (n <= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fds;
  constexpr int kBatch = 200;  // descriptors per message, below the kernel's limit
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return fds;
  }
  if (pid == 0) {
    close(pair[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int done = 0; done < n;) {
      int batch[kBatch];
      int count = 0;
      while (count < kBatch && done + count < n) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const struct timeval limit = {10, 0};
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
          n = done + count;  // stop after this batch
          if (fd >= 0) close(fd);
          break;
        }
        batch[count++] = fd;
      }
      if (count == 0) break;
      char byte = static_cast<char>(count);
      struct iovec iov = {&byte, 1};
      char control[CMSG_SPACE(sizeof(int) * kBatch)];
      memset(control, 0, sizeof control);
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
      memcpy(CMSG_DATA(cm), batch, sizeof(int) * count);
      if (sendmsg(pair[1], &msg, MSG_NOSIGNAL) != 1) _exit(4);
      for (int i = 0; i < count; ++i) close(batch[i]);
      done += count;
    }
    _exit(0);
  }
  close(pair[1]);
  for (;;) {
    char byte = 0;
    struct iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int) * kBatch)];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) != 1) break;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) break;
    const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  close(pair[0]);
  waitpid(pid, nullptr, 0);
  return fds;
}

// One socket (non-blocking) connected to path as in connectManyAsUser; -1 on
// failure.
inline int connectAsUser(const std::string& path, int uid, int gid) {
  std::vector<int> fds = connectManyAsUser(path, uid, gid, 1);
  return fds.empty() ? -1 : fds[0];
}

// One client end of the control protocol, driven by the test thread. It
// collects every response and request the daemon sends it.
class Client : private HipControlReceiver {
 public:
  enum Result {
    READY = 0,      // "session.ready" arrived
    NO_CONNECT,     // the socket could not be reached
    CLOSED,         // the daemon closed the connection instead of answering
    TIMEOUT,        // no answer in time
  };
  Client() = default;
  ~Client() override { clearRequests(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (as this process, or as uid/gid when uid >= 0) without a
  // handshake. True when connected.
  bool connectRaw(const std::string& path, int uid = -1, int gid = -1) {
    ScopedPtr<DomainSocketConnection> conn;
    if (uid < 0) {
      if (!DomainSocketConnection::client_connect(conn, path.c_str())) return false;
    } else {
      int fd = connectAsUser(path, uid, gid >= 0 ? gid : uid);
      if (fd < 0) return false;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (!DomainSocketConnection::from_listener(conn, fd)) return false;
    }
    conn->setMaxFrameLength(kMaxFrameLengthClient);
    m_sender.adoptConnection(conn.detach());
    return true;
  }

  // Connects and performs the handshake with clientName and interfaceName,
  // waiting up to timeoutMs for "session.ready".
  Result connect(const std::string& path, const std::string& clientName, const std::string& interfaceName,
                 int uid = -1, int gid = -1, long long timeoutMs = 10000) {
    if (!connectRaw(path, uid, gid)) return NO_CONNECT;
    return hello(clientName, interfaceName, timeoutMs);
  }

  // Sends "session.hello" on an open connection and waits for the answer.
  Result hello(const std::string& clientName, const std::string& interfaceName, long long timeoutMs = 10000) {
    ControlMessage::SessionHello msg;
    msg.client_transmit = "now-unused-ctx-name";
    msg.client_receive = "now-unused-crx-name";
    msg.client_name = clientName;
    msg.interface_name = interfaceName;
    if (!m_sender.sendSessionHello(nullptr, nullptr, msg)) return CLOSED;
    // Read one object at a time, as the library's handshake does: what
    // follows "session.ready" stays buffered for later dispatch.
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    for (;;) {
      m_sender.waitForInput(50);
      std::vector<jsObject*> list;
      int n = m_sender.readMessages(list, 1);
      if (n == -4) return CLOSED;
      for (size_t i = 0; i < list.size(); ++i) {
        ScopedJson held(list[i]);
        const jsNode* control = held->cased_value("control");
        ControlMessage::SessionReady ready;
        if (hipcontrol_protocol_matches(held->cased_value("protocol")) && control != nullptr &&
            control->is_string() && control->as_string()->value() == HIPCONTROL_SESSION_READY &&
            SessionReady_jsonparse(ready, *held.get()) && !ready.session.empty()) {
          m_sender.setSessionID(ready.session);
          m_sender.setInterfaceName(interfaceName);
          for (size_t j = i + 1; j < list.size(); ++j) jsNode::release(list[j]);
          return READY;
        }
      }
      if (get_monotonic_time() > end) return TIMEOUT;
    }
  }

  const std::string& session() const { return m_sender.sessionID(); }
  HipControlSender& sender() { return m_sender; }

  // A "message.request" with the given payload (JSON object text; "{}" when
  // empty). False when it could not be written.
  bool request(const std::string& interface, const std::string& method, const std::string& requestID,
               const std::string& payload = "{}") {
    ControlMessage::MessageRequest msg;
    msg.session = m_sender.sessionID();
    msg.interface = interface;
    msg.method = method;
    msg.request = requestID;
    msg.data.take(parseObject(payload));
    return m_sender.sendMessageRequest(msg);
  }
  // The bytes of one framed "message.request" of this session, to send many
  // at once with sendBytes.
  std::string requestFrame(const std::string& interface, const std::string& method, const std::string& requestID,
                           const std::string& payload = "{}") const {
    ScopedJson data(parseObject(payload));
    std::string text = std::string(R"({ "protocol":")") + HIPCONTROL_PROTOCOL_ID + R"(", "control":"message.request", )" +
                       R"("session":")" + m_sender.sessionID() + R"(", "interface":")" + interface +
                       R"(", "method":")" + method + R"(", "request":")" + requestID + R"(", "data":)";
    std::string rendered;
    jsTools::render(rendered, data.get());
    return testsupport::frame(text + rendered + " }");
  }
  // A "message.response" with the given payload.
  bool respond(const std::string& requestID, const std::string& payload = "{}") {
    ControlMessage::MessageResponse msg;
    msg.session = m_sender.sessionID();
    msg.request = requestID;
    msg.data.take(parseObject(payload));
    return m_sender.sendMessageResponse(msg);
  }
  bool closeSession() {
    ControlMessage::SessionClose msg;
    msg.session = m_sender.sessionID();
    return m_sender.sendSessionClose(msg);
  }
  // One frame whose payload is exactly these bytes.
  bool sendFrame(const std::string& payload) {
    MessageConnectionBase* c = m_sender.connection();
    return c != nullptr && c->sendConnectionBytes(payload.data(), static_cast<int>(payload.size()));
  }
  // Raw bytes, no framing.
  bool sendBytes(const std::string& bytes) {
    MessageConnectionBase* c = m_sender.connection();
    if (c == nullptr || c->getFD() < 0) return false;
    return ::send(c->getFD(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void disconnect() { m_sender.close("test client done"); }

  // Reads and dispatches what arrived within waitMs: the number of messages,
  // or -4 once the connection is closed.
  int pump(int waitMs) {
    if (m_sender.connection() == nullptr) return -4;
    m_sender.waitForInput(waitMs);
    return hipcontrol_dispatch(this, &m_sender);
  }

  // Waits for the response to requestID and moves its payload into out
  // (with the field "requestID"). False on timeout or a closed connection.
  bool waitResponse(const std::string& requestID, ScopedJson& out, long long timeoutMs) {
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    for (;;) {
      for (size_t i = 0; i < m_responses.size(); ++i) {
        if (m_responses[i].first == requestID) {
          out.take(m_responses[i].second);
          m_responses.erase(m_responses.begin() + static_cast<long>(i));
          return true;
        }
      }
      if (get_monotonic_time() > end) return false;
      if (pump(50) == -4) {
        if (m_responses.empty()) return false;
      }
    }
  }
  // Waits for a request with that method sent by the daemon; the payload is
  // moved into out, its request ID into requestID.
  bool waitRequest(const std::string& method, ScopedJson& out, std::string& requestID, long long timeoutMs) {
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    for (;;) {
      for (size_t i = 0; i < m_requests.size(); ++i) {
        if (m_requests[i]->method == method) {
          requestID = m_requests[i]->request;
          out.take(m_requests[i]->data.detach());
          delete m_requests[i];
          m_requests.erase(m_requests.begin() + static_cast<long>(i));
          return true;
        }
      }
      if (get_monotonic_time() > end) return false;
      if (pump(50) == -4) return false;
    }
  }
  // Waits until the daemon closes the connection.
  bool waitClosed(long long timeoutMs) {
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    while (get_monotonic_time() <= end) {
      if (pump(50) == -4) return true;
    }
    return false;
  }
  // Requests received so far and not taken by waitRequest.
  int pendingRequests() const { return static_cast<int>(m_requests.size()); }
  // The request IDs of the responses received so far and not taken by
  // waitResponse, in arrival order.
  std::vector<std::string> responseIDs() const {
    std::vector<std::string> ids;
    for (const auto& r : m_responses) ids.push_back(r.first);
    return ids;
  }

 private:
  struct Held {
    std::string interface, method, request;
    ScopedJson data;
  };

  void onMessageResponse(HipControlSender*, ControlMessage::MessageResponse& msg) override {
    jsObject* payload = msg.data.detach();
    if (payload == nullptr) payload = jsObject::alloc();
    payload->set_field("requestID", jsString::alloc(msg.request));
    m_responses.emplace_back(msg.request, payload);
  }
  void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& msg) override {
    Held* h = new Held;
    h->interface = msg.interface;
    h->method = msg.method;
    h->request = msg.request;
    h->data.take(msg.data.detach());
    m_requests.push_back(h);
  }
  void clearRequests() {
    for (Held* h : m_requests) delete h;
    m_requests.clear();
    for (auto& r : m_responses) jsNode::release(r.second);
    m_responses.clear();
  }

  HipControlSender m_sender;
  std::vector<std::pair<std::string, jsObject*>> m_responses;
  std::vector<Held*> m_requests;
};

// A user's session that writes "support logwrite" texts: to spend that
// user's budget in the daemon's log.
class LogWriter {
 public:
  // The session as uid (group of the same number); true when it is ready.
  bool connect(const std::string& socketPath, int uid) {
    m_uid = uid;
    return m_client.connect(socketPath, "log writer", "harbix_CLI", uid, uid) == Client::READY;
  }
  // True when the daemon answered.
  bool write(const std::string& text) {
    const std::string id = "W-" + std::to_string(++m_sent);
    ScopedJson reply;
    return m_client.request("harbix_CLI", "flatCLI", id,
                            R"({"command_args": ["support", "logwrite", ")" + text + R"("]})") &&
           m_client.waitResponse(id, reply, 10000);
  }
  // Writes text until daemon reports this user's lines dropped past its
  // budget (a minute at most); true when it did.
  bool spend(Daemon& daemon, const std::string& text) {
    const std::string report = "dropped log lines of a user past its budget: uid=" + std::to_string(m_uid) + " ";
    return waitFor([&] { return write(text) && daemon.countLog(report) > 0; }, 60000);
  }

 private:
  Client m_client;
  int m_uid = -1;
  int m_sent = 0;
};

// The one-line JSON text of an object (for assertions).
inline std::string render(const jsObject* object) {
  std::string out;
  if (object != nullptr) jsTools::render(out, object);
  return out;
}

using testsupport::stringField;

}  // namespace e2e
