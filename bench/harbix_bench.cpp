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
#include "support/BenchInstall.h"

namespace {

using bench::fmt;
using bench::hold_connections;
using bench::Installation;
using bench::load_average;
using bench::median;
using bench::percentile95;
using bench::read_text;
using bench::report;
using bench::run;
using bench::stop_child;

constexpr int kRuns = 100;
constexpr int kIdleSeconds = 10;
constexpr int kLockStepClients = 8;
constexpr int kLockStepSeconds = 3;
constexpr int kStuckRuns = 20;
constexpr int kIdleConnections = 1000;
constexpr int kLoopClients = 50;
constexpr int kNobody = 65534;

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
  int loopSeconds = 30;
  if (!bench::start_table_bench("harbix_bench", "control socket benchmark", loopSeconds)) return 1;
  Installation inst(bench::built_programs());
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
