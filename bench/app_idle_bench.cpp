// The menu-bar application at rest: its share of one processor core and its
// resident memory while it runs its 1 s status poll against an idle brenlod
// and has nothing to show. The goal is under 0.5 % of one core; the label
// says whether the run met it.
//
// And while brenlod is away (app_brenlod_away): brenlod is stopped under the
// running application and its control socket taken by a listener that
// accepts each connection and closes it at once, unanswered, counting them:
// every one is a handshake the application tried. After kSettleSeconds (the
// retries slow down meanwhile), over kSampleSeconds, the application's share
// of a core and its attempts a second are measured (goals: under 0.5 % and
// at most 2 a second). Then brenlod starts again
// and the time until both of the application's connections (command and
// notification) are up again is measured (goal: within 2 s); a connection
// counts from when brenlod has accepted it (its handshake follows at once).
//
// The application runs as nobody, the console user, on Qt's offscreen
// platform (no display needed: at rest the status icon is not redrawn, so a
// tray host would add nothing), with its notification connection up. It
// settles for kSettleSeconds, then kSampleSeconds are measured from
// /proc/<pid>/stat (all threads) and VmRSS.
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <cstring>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/AppRig.h"
#include "support/BenchDaemon.h"

namespace {

// A /proc file (its size reads as 0, so it is read to its end).
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr int kSettleSeconds = 5;
constexpr int kSampleSeconds = 30;
constexpr double kGoalPercent = 0.5;

// User and system time of pid so far, in clock ticks; -1 when unreadable.
long long cpu_ticks(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  // Fields 3 to 15 of the file: utime is the 14th, stime the 15th.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = atoll(field.c_str());
    if (n == 15) stime = atoll(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}



// The application's share of a core over kSampleSeconds, after
// kSettleSeconds; -1 when it ended. sampleStarts, when given, runs as the
// sample begins.
double cpu_percent(pid_t pid, const std::function<void()>& sampleStarts = nullptr) {
  thread_nap(kSettleSeconds * 1000000LL);
  if (sampleStarts) sampleStarts();
  const long long before = cpu_ticks(pid);
  thread_nap(kSampleSeconds * 1000000LL);
  const long long after = cpu_ticks(pid);
  if (before < 0 || after < 0) return -1;
  return 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / kSampleSeconds;
}

void BM_AppIdle(benchmark::State& state) {
  bench::AppRig rig;
  const std::string problem = rig.startDaemon();
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  rig.startApp();
  double percent = 0;
  long long rss = -1;
  for (auto _ : state) {
    percent = cpu_percent(rig.pid());
    rss = bench::rss_kib(rig.pid());
    if (percent < 0 || rss < 0) {
      state.SkipWithError("the application ended");
      break;
    }
  }
  state.counters["cpu_percent_of_core"] = percent;
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.SetLabel(percent < kGoalPercent ? "goal < 0.5 % of a core: met" : "goal < 0.5 % of a core: NOT met");
}

BENCHMARK(BM_AppIdle)->Name("app_idle")->Iterations(1)->Unit(benchmark::kSecond);

constexpr double kGoalAttemptsPerSecond = 2.0;
constexpr double kGoalReturnSeconds = 2.0;
constexpr long long kReturnLimitUsec = 30000000;

// brenlod's control socket while brenlod is away: accepts each connection
// and closes it at once, counting them.
class HangupListener {
 public:
  explicit HangupListener(const std::string& path) {
    unlink(path.c_str());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = bench::unix_address(path);
    // Open to everyone, as brenlod's socket is: the application runs as nobody.
    if (m_fd >= 0 && (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                      chmod(path.c_str(), 0666) != 0 || listen(m_fd, 16) != 0)) {
      close(m_fd);
      m_fd = -1;
    }
    m_path = path;
    if (m_fd >= 0) m_thread = std::thread([this] { run(); });
  }
  ~HangupListener() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    unlink(m_path.c_str());
  }
  bool ok() const { return m_fd >= 0; }
  long long attempts() const { return m_attempts.load(); }

 private:
  void run() {
    while (!m_stop) {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++m_attempts;
      close(conn);
    }
  }
  int m_fd = -1;
  std::string m_path;
  std::atomic<bool> m_stop{false};
  std::atomic<long long> m_attempts{0};
  std::thread m_thread;
};

// The socket inodes pid holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char link[64];
    ssize_t n = readlink((dir + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 8 || strncmp(link, "socket:[", 8) != 0) continue;
    out.insert(std::string(link + 8, static_cast<size_t>(n) - 9));
  }
  closedir(d);
  return out;
}

// How many of pid's sockets are connected to the listener at path: the peers
// of the connections accepted there (from ss), matched against pid's.
int connections_to(pid_t pid, const std::string& path) {
  FILE* ss = popen("ss -xn 2>/dev/null", "r");
  if (ss == nullptr) return -1;
  std::set<std::string> peers;
  char line[1024];
  while (fgets(line, sizeof line, ss) != nullptr) {
    std::istringstream fields(line);
    std::string netid, st, recvq, sendq, local, localInode, peer, peerInode;
    if (!(fields >> netid >> st >> recvq >> sendq >> local >> localInode >> peer >> peerInode)) continue;
    if (netid == "u_str" && st == "ESTAB" && local == path) peers.insert(peerInode);
  }
  pclose(ss);
  int n = 0;
  for (const std::string& inode : socket_inodes(pid)) n += peers.count(inode) != 0 ? 1 : 0;
  return n;
}

// Waits until pid has count connections to path; the time it took in
// seconds, or -1 past kReturnLimitUsec.
double wait_connections(pid_t pid, const std::string& path, int count) {
  const long long start = get_monotonic_time();
  while (connections_to(pid, path) < count) {
    if (get_monotonic_time() - start > kReturnLimitUsec) return -1;
    thread_nap(10000);
  }
  return static_cast<double>(get_monotonic_time() - start) / 1e6;
}

void BM_AppBrenlodAway(benchmark::State& state) {
  bench::AppRig rig;
  std::string problem = rig.startDaemon();
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  rig.startApp();
  const std::string socket = rig.daemon().socketPath();
  if (wait_connections(rig.pid(), socket, 2) < 0) {
    state.SkipWithError("the application did not connect to brenlod");
    return;
  }
  double percent = 0, perSecond = 0, back = -1;
  for (auto _ : state) {
    rig.daemon().stopDaemon();
    {
      HangupListener away(socket);
      if (!away.ok()) {
        state.SkipWithError("cannot listen in brenlod's place");
        break;
      }
      // The retries slow down over the first seconds (the settling); the
      // rate is that of the sample, when they have.
      long long first = 0, start = 0;
      percent = cpu_percent(rig.pid(), [&] {
        first = away.attempts();
        start = get_monotonic_time();
      });
      perSecond = static_cast<double>(away.attempts() - first) * 1e6 /
                  static_cast<double>(get_monotonic_time() - start);
    }
    if (percent < 0) {
      state.SkipWithError("the application ended");
      break;
    }
    problem = rig.startDaemon();
    if (!problem.empty()) {
      state.SkipWithError(problem.c_str());
      break;
    }
    back = wait_connections(rig.pid(), socket, 2);
  }
  state.counters["away_cpu_percent_of_core"] = percent;
  state.counters["away_attempts_per_s"] = perSecond;
  state.counters["back_after_s"] = back;
  const bool met = percent < kGoalPercent && perSecond <= kGoalAttemptsPerSecond && back >= 0 &&
                   back <= kGoalReturnSeconds;
  state.SetLabel(std::string("goals < 0.5 % of a core, <= 2 attempts/s, both connections back within 2 s: ") +
                 (met ? "met" : "NOT met"));
}

BENCHMARK(BM_AppBrenlodAway)->Name("app_brenlod_away")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
