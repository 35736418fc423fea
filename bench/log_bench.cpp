// The daemon's log files, measured against a real brenlod (as root, in a
// temporary installation folder with the shipped actors and settings) and
// printed as one table with each figure, its goal and the ratio to it:
//   - the wall time of "harbix log read --ctld" (the default 50 lines) on a
//     1 MB and a 64 MB log, against "harbix list versions" in the same run,
//     the runs alternating so that both meet the same load;
//   - a flood (KVX_BENCH_FLOOD_SECONDS, default 30 s): connect/close loops
//     and "support logwrite" texts of 20 KB: what the daemon logged, against
//     the most its log files held at any sample and the bound of its actor
//     file, and the report of the lines removed. The flood is root's: a
//     user's own is held to that user's budget long before it nears the
//     bound (log_flood_bench measures that).
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "SimpleControlClient.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "support/BenchInstall.h"

namespace {

using bench::fmt;
using bench::load_average;
using bench::median;
using bench::report;

constexpr int kRuns = 30;
constexpr int kTextBytes = 20000;
constexpr int kLogwriteClients = 4;
constexpr int kConnectLoops = 4;
constexpr long long kSampleUsec = 100000;
constexpr double kTailGoal = 1.5;  // at most this many times "list versions"

// The wall time (ms) of one harbix run; failures counts a run that did not
// end with 0.
double time_harbix(const std::string& root, const std::vector<std::string>& args, int& failures) {
  const long long start = get_monotonic_time();
  if (bench::run(root + "MacOS/harbix", args, root) != 0) ++failures;
  return static_cast<double>(get_monotonic_time() - start) / 1000.0;
}

// The daemon's log files in Logs/ and their sizes.
std::map<std::string, long long> log_files(const std::string& root) {
  std::map<std::string, long long> files;
  const std::string folder = root + "Logs/";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, "brenlod-", 8) != 0) continue;
    const long long size = FileUtils::getFileSize(folder + e->d_name);
    if (size >= 0) files[e->d_name] = size;
  }
  closedir(dir);
  return files;
}

long long total_of(const std::map<std::string, long long>& files) {
  long long total = 0;
  for (const auto& f : files) total += f.second;
  return total;
}

// brenlod on the shipped actor file (without the system log; the
// supervised program a stand-in of its own name that is never started) and
// the shipped settings with conf added; harbix beside it.
bool start_daemon(bench::IdleDaemon& daemon, const std::string& conf) {
  const std::string root = daemon.root();
  const std::string tag = std::to_string(getpid());
  const bench::ActorFiles files =
      bench::shipped_actor_files(KVX_SOURCE_DIR, root, "kvx-logbench-hipd-" + tag, "kvx-logbench-app-" + tag);
  std::string settings = bench::read_text(KVX_SOURCE_DIR "/src/brenlod/resources/brenlod.conf");
  // A key given twice reads as its last value.
  settings += "hipd.autostart=false\nagent.autostart=false\n" + conf;
  if (files.brenlod.empty() || files.harbix.empty() || settings.empty() ||
      !bench::write_text(root + "MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n", 0755) ||
      !bench::write_text(root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
      !bench::write_text(root + "MacOS/harbix", bench::read_text(KVX_BENCH_HARBIX), 0755) ||
      !bench::write_text(root + "Resources/brenlod.conf", settings, 0644) ||
      !bench::write_text(root + "Resources/brenlod.json", files.brenlod, 0644) ||
      !bench::write_text(root + "Resources/harbix.json", files.harbix, 0644) ||
      !bench::write_text(root + "console", "", 0644)) {
    daemon.fail("cannot lay out the installation folder");
    return false;
  }
  return daemon.start(KVX_BENCH_BRENLOD, {"KVX_CONSOLE_PATH=" + root + "console"});
}

// Appends lines like the daemon's own to path until it holds bytes.
bool grow_log(const std::string& path, long long bytes) {
  long long size = FileUtils::getFileSize(path);
  if (size < 0) return false;
  FILE* out = fopen(path.c_str(), "ae");
  if (out == nullptr) return false;
  for (long long n = 0; size < bytes; ++n) {
    const int written = fprintf(out, "[INFO 2026-01-01 10:00:00.000000] accepted connection: clientUID=%lld\n", n % 70000);
    if (written <= 0) break;
    size += written;
  }
  return fclose(out) == 0 && size >= bytes;
}

void BM_LogTail(benchmark::State& state) {
  bench::IdleDaemon daemon;
  // One part holds the whole 64 MB log.
  if (!start_daemon(daemon, "log.max_size=1G\n")) {
    state.SkipWithError(daemon.problem().c_str());
    return;
  }
  const std::string root = daemon.root();
  std::string current;
  const long long end = get_monotonic_time() + 10000000;
  while (current.empty() && get_monotonic_time() < end) {
    auto files = log_files(root);
    if (!files.empty()) current = root + "Logs/" + files.rbegin()->first;
    thread_nap(20000);
  }
  if (current.empty()) {
    state.SkipWithError("brenlod wrote no log file");
    return;
  }
  printf("log tail against list versions (medians of %d runs each; load before: %s)\n", kRuns,
         load_average().c_str());
  for (auto _ : state) {
    for (long long size : {1000000LL, 64000000LL}) {
      if (!grow_log(current, size)) {
        state.SkipWithError("cannot grow the log file");
        return;
      }
      int failures = 0;
      std::vector<double> listMs, tailMs;
      for (int i = 0; i < kRuns; ++i) {
        listMs.push_back(time_harbix(root, {"list", "versions"}, failures));
        tailMs.push_back(time_harbix(root, {"log", "read", "--ctld"}, failures));
      }
      const double list = median(listMs), tail = median(tailMs);
      const double ratio = tail / list;
      const std::string figure = "log read --ctld, " + std::to_string(size / 1000000) + " MB log: median ms (x list versions)";
      report(figure.c_str(), fmt("%.2f", tail) + fmt(" (%.2fx of", ratio) + fmt(" %.2f)", list),
             fmt("<= %.1fx list versions", kTailGoal), ratio <= kTailGoal && failures == 0);
      state.counters[size < 10000000 ? "tail_1MB_x_list" : "tail_64MB_x_list"] = ratio;
    }
  }
}

// A child that sends "support logwrite" texts of 20 KB over one session
// until the deadline; its pid.
pid_t logwrite_loop(long long deadline) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string command =
      R"({"command_args": ["support", "logwrite", ")" + std::string(kTextBytes, 't') + R"("]})";
  SimpleControlClient client("log bench", "harbix_CLI", "flatCLI");
  while (get_monotonic_time() < deadline) {
    ScopedJson reply;
    if (!client.execute(reply, command.c_str())) thread_nap(10000);
  }
  _exit(0);
}

// A child that connects to path and closes at once until the deadline; its
// pid.
pid_t connect_loop(const std::string& path, long long deadline) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  sockaddr_un addr = bench::unix_address(path);
  while (get_monotonic_time() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) thread_nap(1000);
    close(fd);
  }
  _exit(0);
}

// The reports of removed lines in the log files: how many, and the last
// one's "total".
void read_reports(const std::string& root, int& count, long long& total) {
  count = 0;
  total = 0;
  const std::string mark = "] removed the oldest log lines to keep the log files within their size bound: lines=";
  for (const auto& f : log_files(root)) {
    const std::string text = bench::read_text(root + "Logs/" + f.first);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      ++count;
      const size_t t = text.find(" total=", at);
      if (t != std::string::npos) total = std::max(total, atoll(text.c_str() + t + 7));
    }
  }
}

void BM_LogFlood(benchmark::State& state) {
  int seconds = 30;
  if (const char* text = getenv("KVX_BENCH_FLOOD_SECONDS")) {
    if (atoi(text) > 0) seconds = atoi(text);
  }
  bench::IdleDaemon daemon;
  // The shipped bound.
  if (!start_daemon(daemon, "")) {
    state.SkipWithError(daemon.problem().c_str());
    return;
  }
  const std::string root = daemon.root();
  const long long bound = 64LL << 20;
  setenv("KVX_INSTALL_DIR", root.c_str(), 1);  // for the children's clients
  printf("log flood by root for %d s (load before: %s)\n", seconds, load_average().c_str());
  for (auto _ : state) {
    std::map<std::string, long long> seen = log_files(root);
    const long long before = total_of(seen);
    long long removed = 0, peak = before;
    const long long deadline = get_monotonic_time() + seconds * 1000000LL;
    std::vector<pid_t> children;
    for (int i = 0; i < kLogwriteClients; ++i) children.push_back(logwrite_loop(deadline));
    for (int i = 0; i < kConnectLoops; ++i) children.push_back(connect_loop(daemon.socketPath(), deadline));
    // Sample the files; a file gone since the last sample was removed whole.
    auto sample = [&] {
      std::map<std::string, long long> now = log_files(root);
      for (const auto& f : seen) {
        if (now.count(f.first) == 0) removed += f.second;
      }
      for (const auto& f : now) seen[f.first] = f.second;
      for (auto it = seen.begin(); it != seen.end();) it = now.count(it->first) == 0 ? seen.erase(it) : ++it;
      peak = std::max(peak, total_of(now));
    };
    while (get_monotonic_time() < deadline) {
      sample();
      thread_nap(kSampleUsec);
    }
    for (pid_t pid : children) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    // What is still queued reaches the files.
    thread_nap(2000000);
    sample();
    const long long after = total_of(seen);
    const double mib = 1024.0 * 1024.0;
    const double written = static_cast<double>(after + removed - before);
    int reports = 0;
    long long lines = 0;
    read_reports(root, reports, lines);
    report("log written during the flood: MiB (x the 64 MiB bound)",
           fmt("%.1f", written / mib) + fmt(" (%.2fx)", written / bound), "(the load)", written > 0);
    report("most the log files held: MiB (x the bound)",
           fmt("%.2f", static_cast<double>(peak) / mib) + fmt(" (%.3fx)", static_cast<double>(peak) / bound),
           "<= 1.000x", peak <= bound);
    // The first loss is reported at once, the rest once a minute.
    const int most = 1 + seconds / 60;
    report("reports of removed lines kept (lines removed)",
           std::to_string(reports) + " (" + std::to_string(lines) + " lines)",
           "1 to " + std::to_string(most), removed == 0 || (reports >= 1 && reports <= most));
    state.counters["written_MiB"] = written / mib;
    state.counters["peak_x_bound"] = static_cast<double>(peak) / bound;
    state.counters["reports"] = reports;
  }
}

BENCHMARK(BM_LogTail)->Name("log_tail")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogFlood)->Name("log_flood")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
