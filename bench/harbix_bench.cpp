// The control socket under load, measured side by side in one run against a
// real brenlod (as root, in a temporary installation folder with the shipped
// actors and the stand-in kvx-hipd under supervision), and printed as one
// table with each figure, its goal and the ratio or margin to it:
//   - idle wake-ups per second and CPU share of brenlod and of the stand-in;
//   - the wall time of "harbix list versions" (median, p95) against harbix's
//     start-up floor (harbix without arguments, which prints its usage);
//   - eight clients in lock-step: replies per second on open sessions and
//     with a new session per request;
//   - harbix's round trip while a peer pipelines requests and never reads;
//   - root's harbix while one other user holds 1000 idle connections;
//   - 50 concurrent harbix loops (KVX_BENCH_LOOP_SECONDS, default 30 s)
//     without a failed call.
// The machine's load (/proc/loadavg) is printed before and after.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "SimpleControlClient.h"
#include "StringUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "support/BenchDaemon.h"
#include "support/BenchFigures.h"

namespace {

using bench::fmt;
using bench::load_average;
using bench::make_install_folder;
using bench::median;
using bench::read_text;
using bench::replace_all;
using bench::report;
using bench::socket_accepts;
using bench::write_text;

constexpr int kRuns = 100;
constexpr long long kDaemonStartLimitUsec = 30000000;
constexpr int kIdleSeconds = 10;
constexpr int kLockStepClients = 8;
constexpr int kLockStepSeconds = 3;
constexpr int kStuckRuns = 20;
constexpr int kIdleConnections = 1000;
constexpr int kLoopClients = 50;
constexpr int kNobody = 65534;

double percentile95(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  return v[rank == 0 ? 0 : rank - 1];
}

// Runs program with args and KVX_INSTALL_DIR=root, its input and output on
// /dev/null (standard output into out when given): the exit status, -1 when
// it could not be run.
int run(const std::string& program, const std::vector<std::string>& args, const std::string& root,
        std::string* out = nullptr) {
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
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(out != nullptr ? pipefd[1] : devnull, 1);
      dup2(devnull, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child running as uid that connects n sockets to path and holds them
// until it is killed: its pid once every connect was tried, -1 on failure.
pid_t hold_connections(const std::string& path, int uid, int n) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    char byte = 1;
    ssize_t told = write(ready[1], &byte, 1);
    (void)told;
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = pid > 0 ? read(ready[0], &byte, 1) : -1;
  close(ready[0]);
  return got == 1 ? pid : -1;
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Voluntary and involuntary context switches of every thread, and the time
// they spent on a CPU (ns), of one process.
struct ProcessCost {
  long long switches = 0;
  long long cpuNs = 0;
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return cost;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string status = read_text(tasks + e->d_name + "/status");
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) cost.switches += atoll(status.c_str() + at + strlen(key));
    }
    cost.cpuNs += atoll(read_text(tasks + e->d_name + "/schedstat").c_str());
  }
  closedir(dir);
  return cost;
}

pid_t process_of(const std::string& exe) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char link[4096];
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (exe == link) found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}


// brenlod with the shipped actors in a temporary installation folder,
// supervising the stand-in under a name of its own; stopped (and the folder
// removed) when the object ends.
class Installation {
 public:
  Installation() {
    if (!make_install_folder(m_top, m_root)) {
      m_problem = "cannot make a temporary folder";
      return;
    }

    const std::string tag = std::to_string(getpid());
    m_hipd = m_root + "MacOS/kvx-bench-hipd-" + tag;
    std::string actors = read_text(KVX_SOURCE_DIR "/src/brenlod/resources/brenlod.json");
    std::string harbixActors = read_text(KVX_SOURCE_DIR "/src/harbix/harbix/resources/harbix.json");
    replace_all(actors, "\"args\": [\"kvx-hipd\"]", "\"args\": [\"kvx-bench-hipd-" + tag + "\"]");
    replace_all(actors, "@KVX_CONTENTS@MacOS/kvx-hipd", m_hipd);
    replace_all(actors, "\"appname\": \"KorvaneNetworksHIP\"", "\"appname\": \"kvx-bench-app-" + tag + "\"");
    // Nothing of the benchmark goes to the system log.
    const size_t syslogAt = actors.find("{\"name\": \"syslog\"");
    const size_t syslogEnd = actors.find("}},", syslogAt);
    if (syslogAt != std::string::npos && syslogEnd != std::string::npos) actors.erase(syslogAt, syslogEnd + 3 - syslogAt);
    replace_all(actors, "@KVX_CONTENTS@", m_root);
    replace_all(harbixActors, "@KVX_CONTENTS@", m_root);
    m_harbix = m_root + "MacOS/harbix";
    m_socket = m_root + "Resources/brenlod.socket";
    if (actors.empty() || harbixActors.empty() ||
        !write_text(m_hipd, read_text(KVX_BENCH_HIPD), 0755) ||
        !write_text(m_harbix, read_text(KVX_BENCH_HARBIX), 0755) ||
        !write_text(m_root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
        !write_text(m_root + "Resources/brenlod.conf", "hipd.autostart=true\nhipd.keepalive=true\nagent.autostart=false\n",
                    0644) ||
        !write_text(m_root + "Resources/brenlod.json", actors, 0644) ||
        !write_text(m_root + "Resources/harbix.json", harbixActors, 0644) ||
        !write_text(m_top + "/console", "", 0644)) {
      m_problem = "cannot lay out the installation folder";
      return;
    }
    setenv("KVX_INSTALL_DIR", m_root.c_str(), 1);  // for the library's own clients
    setenv("KVX_CONSOLE_PATH", (m_top + "/console").c_str(), 1);
    m_pid = fork();
    if (m_pid == 0) {
      // Its output goes to a file of the folder, shown when it fails to come up.
      int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
      int log = open((m_top + "/brenlod.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (devnull >= 0 && log >= 0) {
        dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
      }
      execl(KVX_BENCH_BRENLOD, KVX_BENCH_BRENLOD, static_cast<char*>(nullptr));
      _exit(127);
    }
    const long long end = get_monotonic_time() + kDaemonStartLimitUsec;
    while (!socket_accepts(m_socket) || process_of(m_hipd) <= 0) {
      int status = 0;
      if (m_pid < 0 || waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_problem = "brenlod ended at start-up:\n" + read_text(m_top + "/brenlod.out");
        return;
      }
      if (get_monotonic_time() > end) {
        m_problem = "brenlod or the stand-in did not come up within 30 s:\n" + read_text(m_top + "/brenlod.out");
        return;
      }
      thread_nap(20000);
    }
  }
  ~Installation() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      const long long end = get_monotonic_time() + 10000000;
      while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (get_monotonic_time() > end) {
          kill(m_pid, SIGKILL);
          waitpid(m_pid, nullptr, 0);
          break;
        }
        thread_nap(20000);
      }
    }
    // The stand-in outlives brenlod by design.
    pid_t hipd = process_of(m_hipd);
    if (hipd > 0) kill(hipd, SIGTERM);
    // The folder removal leaves sockets alone.
    if (!m_socket.empty()) unlink(m_socket.c_str());
    if (!m_top.empty()) FileUtils::removeRecursively(m_top);
  }

  const std::string& problem() const { return m_problem; }
  const std::string& root() const { return m_root; }
  const std::string& harbix() const { return m_harbix; }
  const std::string& socket() const { return m_socket; }
  pid_t daemon() const { return m_pid; }
  pid_t standin() const { return process_of(m_hipd); }

 private:
  std::string m_top, m_root, m_hipd, m_harbix, m_socket, m_problem;
  pid_t m_pid = -1;
};

// The wall time (ms) of one run of harbix with args; failures counts a run
// that did not end as it should (the usage ends with 1, a command with 0).
double time_run(const Installation& inst, const std::vector<std::string>& args, int& failures) {
  const long long start = get_monotonic_time();
  int status = run(inst.harbix(), args, inst.root());
  if (status != (args.empty() ? 1 : 0)) ++failures;
  return static_cast<double>(get_monotonic_time() - start) / 1000.0;
}

// Replies per second of kLockStepClients threads, each asking "list versions"
// and waiting for the reply before the next; newSession: a new connection and
// handshake for every request.
double lock_step(bool newSession, int& failures) {
  std::atomic<long long> replies{0};
  std::atomic<int> failed{0};
  const long long end = get_monotonic_time() + kLockStepSeconds * 1000000LL;
  std::vector<std::thread> threads;
  const long long start = get_monotonic_time();
  for (int t = 0; t < kLockStepClients; ++t) {
    threads.emplace_back([&] {
      SimpleControlClient client("bench client", "harbix_CLI", "flatCLI");
      while (get_monotonic_time() < end) {
        ScopedJson command(jsObject::alloc());
        jsArray* words = jsArray::alloc();
        words->appendString("list");
        words->appendString("versions");
        command->set_field("command_args", words);
        ScopedJson reply;
        if (client.execute(reply, command) && reply.get() != nullptr) {
          ++replies;
        } else {
          ++failed;
        }
        if (newSession) client.disconnect("bench: one request per session");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  failures = failed.load();
  return static_cast<double>(replies.load()) * 1000000.0 / static_cast<double>(get_monotonic_time() - start);
}

// A session that pipelines many requests with long replies and never reads.
class StuckPeer {
 public:
  explicit StuckPeer(const std::string& path) {
    if (!m_sender.connectStreamsDS(path.c_str(), "bench stuck peer", "harbix_CLI")) return;
    std::string bytes;
    for (int i = 0; i < 400; ++i) {
      ControlMessage::MessageRequest request;
      request.interface = "harbix_CLI";
      request.method = "flatCLI";
      request.request = "STUCK-" + std::to_string(i);
      request.data.take(jsObject::alloc());
      jsArray* words = jsArray::alloc();
      words->appendString("reference");
      request.data->set_field("command_args", words);
      if (!m_sender.sendMessageRequest(request)) break;
    }
  }
  ~StuckPeer() { m_sender.close("bench stuck peer done"); }

 private:
  HipControlSender m_sender;
};

}  // namespace

int main() {
  if (getuid() != 0 || geteuid() != 0) {
    fprintf(stderr, "harbix_bench: brenlod runs as root only: run the benchmark as root\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  int loopSeconds = 30;
  if (const char* text = getenv("KVX_BENCH_LOOP_SECONDS")) {
    int v = atoi(text);
    if (v > 0) loopSeconds = v;
  }
  printf("control socket benchmark (load before: %s)\n", load_average().c_str());
  Installation inst;
  if (!inst.problem().empty()) {
    fprintf(stderr, "harbix_bench: %s\n", inst.problem().c_str());
    return 1;
  }
  printf("  %-58s %-26s %-22s %s\n", "figure", "value", "goal", "");

  // Idle first, before any load leaves connections or deadlines behind.
  thread_nap(3000000);
  const pid_t daemon = inst.daemon();
  const pid_t standin = inst.standin();
  ProcessCost d0 = process_cost(daemon), s0 = process_cost(standin);
  const long long idleStart = get_monotonic_time();
  thread_nap(kIdleSeconds * 1000000LL);
  const double idleSeconds = static_cast<double>(get_monotonic_time() - idleStart) / 1e6;
  ProcessCost d1 = process_cost(daemon), s1 = process_cost(standin);
  const double dWakes = static_cast<double>(d1.switches - d0.switches) / idleSeconds;
  const double sWakes = static_cast<double>(s1.switches - s0.switches) / idleSeconds;
  const double dCpu = static_cast<double>(d1.cpuNs - d0.cpuNs) / (idleSeconds * 1e9) * 100.0;
  const double sCpu = static_cast<double>(s1.cpuNs - s0.cpuNs) / (idleSeconds * 1e9) * 100.0;
  report("idle brenlod: wake-ups per second", fmt("%.2f", dWakes), "<= 2", dWakes <= 2.0);
  report("idle brenlod: share of one core", fmt("%.4f %%", dCpu), "< 0.05 %", dCpu < 0.05);
  report("idle stand-in kvx-hipd: wake-ups per second", fmt("%.2f", sWakes), "<= 3", sWakes <= 3.0);
  report("idle stand-in kvx-hipd: share of one core", fmt("%.4f %%", sCpu), "(no goal)", true);

  // Wall time of one command against the floor, the two runs alternating so
  // that both meet the same load.
  int floorFailures = 0, listFailures = 0;
  std::vector<double> floorMs, listMs;
  for (int i = 0; i < kRuns; ++i) {
    floorMs.push_back(time_run(inst, {}, floorFailures));
    listMs.push_back(time_run(inst, {"list", "versions"}, listFailures));
  }
  const double floorMedian = median(floorMs), listMedian = median(listMs), listP95 = percentile95(listMs);
  report("harbix (usage, the start-up floor): median / p95 ms",
         fmt("%.2f", floorMedian) + " / " + fmt("%.2f", percentile95(floorMs)), "(floor)", floorFailures == 0);
  report("harbix list versions: median ms", fmt("%.2f", listMedian) + fmt(" (%.2fx floor)", listMedian / floorMedian),
         "< 20, <= 2x floor", listMedian < 20.0 && listMedian <= 2.0 * floorMedian && listFailures == 0);
  report("harbix list versions: p95 ms", fmt("%.2f", listP95) + fmt(" (%.2fx floor)", listP95 / floorMedian), "< 40",
         listP95 < 40.0);

  // Lock-step clients.
  int openFailures = 0, newFailures = 0;
  const double openRate = lock_step(false, openFailures);
  const double newRate = lock_step(true, newFailures);
  report("8 lock-step clients, open sessions: replies/s", fmt("%.0f", openRate) + fmt(" (%.1fx goal)", openRate / 2000),
         ">= 2000", openRate >= 2000 && openFailures == 0);
  report("8 lock-step clients, session per request: replies/s",
         fmt("%.0f", newRate) + fmt(" (%.1fx goal)", newRate / 500), ">= 500", newRate >= 500 && newFailures == 0);

  // A peer that never reads, fresh for each run (the daemon closes one after
  // 5 s without progress).
  std::vector<double> stuckMs;
  int stuckFailures = 0;
  for (int i = 0; i < kStuckRuns; ++i) {
    StuckPeer peer(inst.socket());
    thread_nap(20000);
    const long long start = get_monotonic_time();
    if (run(inst.harbix(), {"list", "versions"}, inst.root()) != 0) ++stuckFailures;
    stuckMs.push_back(static_cast<double>(get_monotonic_time() - start) / 1000.0);
  }
  const double stuckDelta = median(stuckMs) - listMedian;
  report("harbix round trip beside a never-reading peer: +ms",
         fmt("%+.2f", stuckDelta) + fmt(" (median %.2f)", median(stuckMs)), "< +50", stuckDelta < 50 && stuckFailures == 0);

  // One other user holding 1000 idle connections.
  const pid_t holder = hold_connections(inst.socket(), kNobody, kIdleConnections);
  std::string out;
  const long long heldStart = get_monotonic_time();
  const int heldStatus = run(inst.harbix(), {"list", "versions"}, inst.root(), &out);
  const double heldMs = static_cast<double>(get_monotonic_time() - heldStart) / 1000.0;
  stop_child(holder);
  const bool answered = holder > 0 && heldStatus == 0 && out.find("harbix_version") != std::string::npos;
  report("root's harbix while nobody holds 1000 idle connections",
         std::string(answered ? "answered" : "NOT answered") + fmt(" in %.2f ms", heldMs), "answered", answered);

  // Concurrent loops.
  std::atomic<long long> calls{0};
  std::atomic<long long> failures{0};
  const long long loopEnd = get_monotonic_time() + loopSeconds * 1000000LL;
  std::vector<std::thread> loops;
  for (int t = 0; t < kLoopClients; ++t) {
    loops.emplace_back([&] {
      while (get_monotonic_time() < loopEnd) {
        std::string reply;
        int status = run(inst.harbix(), {"list", "versions"}, inst.root(), &reply);
        ++calls;
        if (status != 0 || reply.find("harbix_version") == std::string::npos) ++failures;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  report(fmt("50 concurrent harbix loops for %.0f s: failed calls", loopSeconds).c_str(),
         std::to_string(failures.load()) + " of " + std::to_string(calls.load()) +
             fmt(" (%.0f calls/s)", static_cast<double>(calls.load()) / loopSeconds),
         "0", failures.load() == 0);

  printf("control socket benchmark (load after: %s)\n", load_average().c_str());
  return 0;
}
