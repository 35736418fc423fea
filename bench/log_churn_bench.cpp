// brenlod's memory and root's answers under one local user's connect/close
// churn, measured against a real brenlod (as root, in a temporary
// installation folder with the shipped actors, its system log kept and sent
// to a /dev/log of its own): one user (uid 65534) runs 8 loops that connect
// to the control socket and close at once, for KVX_BENCH_LOOP_SECONDS
// (default 20 s), at the INFO level brenlod starts with and at TRACE (set by
// that user through harbix), with no /dev/log, with a reader that takes
// every datagram at once and with one that takes about 100 a second (a busy
// journal). Printed per case: the daemon's resident memory at the start, at
// its most during the churn and 15 s after it, root's "service status"
// round trips during it, and how long after the churn a line that root logs
// (again every 2 s until one is there) reaches the log file.
//
// KVX_BENCH_BRENLOD and KVX_BENCH_SOURCE_DIR, when set, name another brenlod
// and the source tree of its shipped actor file (to measure an earlier
// build side by side).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "support/BenchInstall.h"
#include "../tests/support/SocketChurn.h"

namespace {

using bench::fmt;
using bench::report;

constexpr int kNobody = 65534;
constexpr int kLoops = 8;
constexpr long long kAfterUsec = 15000000;
constexpr long long kStatusGapUsec = 100000;
constexpr long long kSettleUsec = 2000000;
constexpr double kMiB = 1024.0;  // KiB per MiB
constexpr double kStatusGoalMs = 100;

enum SystemLog { NONE, FAST, SLOW };

struct Case {
  const char* name;
  const char* level;  // nullptr: the level brenlod starts with
  SystemLog systemLog;
};

// True when the newest part of the daemon's log file (its last MiB) holds
// text.
bool log_holds(const std::string& root, const std::string& text) {
  const std::string logs = root + "Logs/";
  FileUtils::DirectoryContents listing(logs);
  std::string newest;
  long long newestTime = 0;
  for (int i = 0; i < listing.files.size(); ++i) {
    if (listing.files[i].compare(0, 8, "brenlod-") != 0) continue;
    struct stat st;
    if (stat((logs + listing.files[i]).c_str(), &st) != 0) continue;
    const long long t = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (t >= newestTime) {
      newestTime = t;
      newest = logs + listing.files[i];
    }
  }
  if (newest.empty()) return false;
  const int fd = open(newest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string tail;
  if (fstat(fd, &st) == 0) {
    const off_t from = st.st_size > (1 << 20) ? st.st_size - (1 << 20) : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t n = pread(fd, &tail[0], tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return tail.find(text) != std::string::npos;
}

bool run_case(const bench::Programs& programs, const Case& c, int loopSeconds) {
  printf("%s\n", c.name);
  char scratch[] = "/tmp/kvx-bench-devlog-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return false;
  chmod(scratch, 0755);
  const std::string sockPath = std::string(scratch) + "/log.sock";
  std::unique_ptr<testsupport::DatagramReader> reader;
  if (c.systemLog != NONE) {
    reader.reset(new testsupport::DatagramReader(sockPath, c.systemLog == SLOW ? 100 : 0));
    if (!reader->valid()) return false;
  }
  bench::SystemLogPlace place;
  place.keep = true;
  place.devLog = c.systemLog == NONE ? "" : sockPath;
  bool ok = true;
  {
    bench::Installation inst(programs, place);
    if (!inst.problem().empty()) {
      fprintf(stderr, "log_churn_bench: %s\n", inst.problem().c_str());
      ok = false;
    } else {
      if (c.level != nullptr) {
        bench::SpawnOptions asUser;
        asUser.uid = kNobody;
        const pid_t pid =
            bench::spawn(inst.harbix(), {"log", "set", "--ctld", std::string("log_level=") + c.level}, inst.root(), asUser);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          fprintf(stderr, "log_churn_bench: the user could not set the level\n");
        }
      }
      thread_nap(kSettleUsec);
      SimpleControlClient root("bench root", "harbix_CLI", "flatCLI");
      bench::root_status_ms(root);
      const pid_t daemon = inst.daemon();
      const long long base = bench::rss_kib(daemon);
      const pid_t churn = testsupport::start_connect_churn(inst.socket(), kNobody, kLoops, loopSeconds);
      const long long end = get_monotonic_time() + loopSeconds * 1000000LL;
      long long worst = base;
      std::vector<double> ms;
      int failed = 0;
      while (get_monotonic_time() < end) {
        bench::keep_ms(ms, failed, bench::root_status_ms(root));
        worst = std::max(worst, bench::rss_kib(daemon));
        thread_nap(kStatusGapUsec);
      }
      const bool connected = testsupport::end_connect_churn(churn);
      worst = std::max(worst, bench::rss_kib(daemon));
      // How far behind the file log is: a line root logs now (again every
      // 2 s, since the log may still drop lines while it is full).
      const std::string mark = "bench-mark-" + std::to_string(get_monotonic_time());
      const long long markStart = get_monotonic_time();
      double lagSeconds = -1;
      for (long long nextWrite = markStart; get_monotonic_time() - markStart < 60000000LL; thread_nap(100000)) {
        if (get_monotonic_time() >= nextWrite) {
          bench::run(inst.harbix(), {"log", "write", "--ctld", "text=" + mark}, inst.root());
          nextWrite += 2000000;
        }
        if (log_holds(inst.root(), mark)) {
          lagSeconds = static_cast<double>(get_monotonic_time() - markStart) / 1e6;
          break;
        }
      }
      const long long afterEnd = markStart + kAfterUsec;
      while (get_monotonic_time() < afterEnd) {
        worst = std::max(worst, bench::rss_kib(daemon));
        thread_nap(500000);
      }
      const long long after = bench::rss_kib(daemon);
      const double maxMs = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
      report("  resident memory at the start (MB)", fmt("%.1f", static_cast<double>(base) / kMiB), "", true);
      bench::report_memory_growth(base, worst, after, "churn");
      report("  root's service status: median / p95 / max (ms)", bench::spread_ms(ms), "max <= 100",
             failed == 0 && maxMs <= kStatusGoalMs);
      report("  root's calls without an answer", std::to_string(failed), "0", failed == 0);
      report("  the user's loops connected", connected ? "yes" : "NO", "yes", connected);
      report("  root's line in the log file after the churn (s)",
             lagSeconds < 0 ? std::string("not within 60") : fmt("%.2f", lagSeconds), "", lagSeconds >= 0);
      if (reader) report("  datagrams the system log read", std::to_string(reader->received()), "", true);
    }
  }
  reader.reset();
  rmdir(scratch);
  return ok;
}

}  // namespace

int main() {
  int loopSeconds = 20;
  if (!bench::start_table_bench("log_churn_bench", "one user's connect/close churn benchmark", loopSeconds)) return 1;
  bench::Programs programs = bench::built_programs();
  if (const char* other = getenv("KVX_BENCH_BRENLOD")) programs.brenlod = other;
  if (const char* other = getenv("KVX_BENCH_SOURCE_DIR")) programs.sourceDir = other;
  printf("  brenlod: %s\n", programs.brenlod.c_str());
  printf("  %-58s %-26s %-22s %s\n", "figure", "value", "goal", "");
  const Case cases[] = {
      {"INFO, no /dev/log", nullptr, NONE},   {"INFO, a fast /dev/log reader", nullptr, FAST},
      {"INFO, a slow /dev/log reader (about 100/s)", nullptr, SLOW},
      {"TRACE, no /dev/log", "trace", NONE},  {"TRACE, a fast /dev/log reader", "trace", FAST},
      {"TRACE, a slow /dev/log reader (about 100/s)", "trace", SLOW},
  };
  bool ok = true;
  for (const Case& c : cases) ok = run_case(programs, c, loopSeconds) && ok;
  printf("one user's connect/close churn benchmark (load after: %s)\n", bench::load_average().c_str());
  return ok ? 0 : 1;
}
