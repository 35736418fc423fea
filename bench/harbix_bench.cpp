// Wall time of one harbix command against an idle brenlod: the whole run of
// the client program (start, connect, send, reply, exit), 50 runs, reported
// as mean, median, standard deviation and 95th percentile. The daemon's
// socket server works in ticks 200 ms apart; the tick that greets a new
// client also serves its request, so the wait for that one tick (100 ms on
// average) sets most of the figure.
//
// The daemon runs as root against a temporary installation folder with the
// command module and stub supervised programs that are never started.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

namespace {

constexpr int kRuns = 50;
constexpr long long kDaemonStartLimitUsec = 30000000;

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fchmod(fd, mode) == 0 && ok;
  return close(fd) == 0 && ok;
}

std::string read_text(const std::string& path) {
  std::vector<char> bytes;
  if (!FileUtils::readBinaryFile(bytes, path).is_success()) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

// Starts program with args and KVX_INSTALL_DIR=root, its input and output on
// /dev/null: the child's pid, -1 when it could not be made.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& root) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "KVX_INSTALL_DIR=", 16) != 0) envText.push_back(*e);
  }
  envText.push_back("KVX_INSTALL_DIR=" + root);
  std::vector<char*> argv, envp;
  for (std::string& s : argvText) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (std::string& s : envText) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

bool socket_accepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The idle daemon, started on first use and stopped when the program ends.
class IdleDaemon {
 public:
  static IdleDaemon& instance() {
    static IdleDaemon* const daemon = [] {
      IdleDaemon* d = new IdleDaemon();
      atexit([] { instance().stop(); });
      return d;
    }();
    return *daemon;
  }

  // Empty when ready, else why not.
  const std::string& problem() const { return m_problem; }
  const std::string& root() const { return m_root; }

  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      const long long end = get_monotonic_time() + 10000000;
      int status = 0;
      while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (get_monotonic_time() > end) {
          kill(m_pid, SIGKILL);
          waitpid(m_pid, &status, 0);
          break;
        }
        thread_nap(20000);
      }
      m_pid = -1;
    }
    if (!m_top.empty()) FileUtils::removeRecursively(m_top);
    m_top.clear();
  }

 private:
  IdleDaemon() {
    if (getuid() != 0 || geteuid() != 0) {
      m_problem = "brenlod runs as root only: run the benchmark as root";
      return;
    }
    char buf[] = "/tmp/kvx-bench-XXXXXX";
    if (mkdtemp(buf) == nullptr) {
      m_problem = "cannot make a temporary folder";
      return;
    }
    m_top = buf;
    chmod(m_top.c_str(), 0755);
    m_root = m_top + "/Contents/";
    mkdir(m_root.c_str(), 0755);
    for (const char* sub : {"MacOS", "Resources", "Profiles", "Logs"}) mkdir((m_root + sub).c_str(), 0755);

    const std::string tag = std::to_string(getpid());
    std::string harbixActors = read_text(KVX_SOURCE_DIR "/src/harbix/harbix/resources/harbix.json");
    for (size_t at = harbixActors.find("@KVX_CONTENTS@"); at != std::string::npos;
         at = harbixActors.find("@KVX_CONTENTS@", at)) {
      harbixActors.replace(at, 14, m_root);
    }
    const std::string socketPath = m_root + "Resources/brenlod.socket";
    const std::string actors =
        "[\n"
        R"({"name": "log", "class": "null_emitter"},)" "\n"
        R"({"name": "shutdown", "class": "signal_shutdown"},)" "\n"
        R"({"name": "signals", "class": "signalmanager", "refs": {"SIGINT": "shutdown", "SIGTERM": "shutdown", "SIGPIPE": "shutdown", "SIGCHLD": "hipd"}},)" "\n"
        R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + m_root +
        R"(MacOS/kvx-hipd", "args": ["kvx-bench-hipd-)" + tag + R"("], "runas": "root", "dir": ")" + m_root +
        R"(", "prefix": "hipd"}},)" "\n"
        R"({"name": "agent", "class": "application_control", "props": {"process": ")" + m_root +
        R"(MacOS/KorvaneNetworksHIP", "appname": "kvx-bench-app-)" + tag + R"(", "prefix": "agent"}},)" "\n"
        R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent", "agent_conn": "server"}},)" "\n"
        R"({"name": "server", "class": "harbix_server", "props": {"server_path": ")" + socketPath +
        R"("}, "refs": {"modules": ["cli"]}},)" "\n"
        R"({"name": "server_runner", "class": "threadrunner", "refs": {"target": ["server", "cli"]}},)" "\n"
        R"({"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}})" "\n"
        "]\n";
    if (harbixActors.empty() ||
        !write_text(m_root + "MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n", 0755) ||
        !write_text(m_root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
        !write_text(m_root + "Resources/brenlod.conf", "hipd.autostart=false\nagent.autostart=false\n", 0644) ||
        !write_text(m_root + "Resources/brenlod.json", actors, 0644) ||
        !write_text(m_root + "Resources/harbix.json", harbixActors, 0644)) {
      m_problem = "cannot lay out the installation folder";
      return;
    }
    m_pid = spawn(KVX_BENCH_BRENLOD, {}, m_root);
    if (m_pid < 0) {
      m_problem = "cannot start brenlod";
      return;
    }
    const long long end = get_monotonic_time() + kDaemonStartLimitUsec;
    while (!socket_accepts(socketPath)) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_problem = "brenlod ended at start-up";
        return;
      }
      if (get_monotonic_time() > end) {
        m_problem = "brenlod did not listen within 30 s";
        return;
      }
      thread_nap(20000);
    }
  }

  std::string m_top;
  std::string m_root;
  std::string m_problem;
  pid_t m_pid = -1;
};

double percentile95(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  std::vector<double> sorted(v);
  std::sort(sorted.begin(), sorted.end());
  size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(sorted.size())));
  return sorted[rank == 0 ? 0 : rank - 1];
}

// One repetition: one complete harbix run of "service status". Untimed, the
// daemon first rests for 300 ms plus a random part of its 200 ms tick, so
// that it has finished with the previous client and each run meets the tick
// at another point (back-to-back runs would all meet it at the same one).
void BM_HarbixOneCommand(benchmark::State& state) {
  IdleDaemon& daemon = IdleDaemon::instance();
  if (!daemon.problem().empty()) {
    state.SkipWithError(daemon.problem().c_str());
    return;
  }
  static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(get_monotonic_time()));
  std::uniform_int_distribution<long long> phase(0, 200000);
  for (auto _ : state) {
    state.PauseTiming();
    thread_nap(300000 + phase(random));
    state.ResumeTiming();
    pid_t pid = spawn(KVX_BENCH_HARBIX, {"service", "status"}, daemon.root());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("harbix did not get a reply");
      break;
    }
  }
}

BENCHMARK(BM_HarbixOneCommand)
    ->Name("harbix_one_command")
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", percentile95)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
