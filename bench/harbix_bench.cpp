// Wall time of one harbix command against an idle brenlod: the whole run of
// the client program (start, connect, send, reply, exit), 50 runs, reported
// as mean, median, standard deviation and 95th percentile. The daemon's
// socket server works in ticks 200 ms apart; the tick that greets a new
// client also serves its request, so the wait for that one tick (100 ms on
// average) sets most of the figure.
//
// The daemon runs as root against a temporary installation folder with the
// command module and stub supervised programs that are never started.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/BenchDaemon.h"

namespace {

constexpr int kRuns = 50;

// The idle daemon with the command module and stub supervised programs,
// started on first use and stopped when the program ends.
bench::IdleDaemon& idle_daemon() {
  static bench::IdleDaemon* const daemon = [] {
    auto* d = new bench::IdleDaemon();
    atexit([] { idle_daemon().stop(); });
    if (!d->problem().empty()) return d;
    const std::string root = d->root();
    const std::string tag = std::to_string(getpid());
    std::string harbixActors = bench::read_text(KVX_SOURCE_DIR "/src/harbix/harbix/resources/harbix.json");
    for (size_t at = harbixActors.find("@KVX_CONTENTS@"); at != std::string::npos;
         at = harbixActors.find("@KVX_CONTENTS@", at)) {
      harbixActors.replace(at, 14, root);
    }
    const std::string actors =
        "[\n"
        R"({"name": "log", "class": "null_emitter"},)" "\n"
        R"({"name": "shutdown", "class": "signal_shutdown"},)" "\n"
        R"({"name": "signals", "class": "signalmanager", "refs": {"SIGINT": "shutdown", "SIGTERM": "shutdown", "SIGPIPE": "shutdown", "SIGCHLD": "hipd"}},)" "\n"
        R"({"name": "hipd", "class": "process_control", "props": {"process": ")" + root +
        R"(MacOS/kvx-hipd", "args": ["kvx-bench-hipd-)" + tag + R"("], "runas": "root", "dir": ")" + root +
        R"(", "prefix": "hipd"}},)" "\n"
        R"({"name": "agent", "class": "application_control", "props": {"process": ")" + root +
        R"(MacOS/KorvaneNetworksHIP", "appname": "kvx-bench-app-)" + tag + R"(", "prefix": "agent"}},)" "\n"
        R"({"name": "cli", "class": "harbix_CLI", "refs": {"hipd": "hipd", "agent": "agent", "agent_conn": "server"}},)" "\n"
        R"({"name": "server", "class": "harbix_server", "props": {"server_path": ")" + d->socketPath() +
        R"("}, "refs": {"modules": ["cli"]}},)" "\n"
        R"({"name": "server_runner", "class": "threadrunner", "refs": {"target": ["server", "cli"]}},)" "\n"
        R"({"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}})" "\n"
        "]\n";
    if (harbixActors.empty() ||
        !bench::write_text(root + "MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n", 0755) ||
        !bench::write_text(root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
        !bench::write_text(root + "Resources/brenlod.conf", "hipd.autostart=false\nagent.autostart=false\n", 0644) ||
        !bench::write_text(root + "Resources/brenlod.json", actors, 0644) ||
        !bench::write_text(root + "Resources/harbix.json", harbixActors, 0644)) {
      d->fail("cannot lay out the installation folder");
      return d;
    }
    d->start(KVX_BENCH_BRENLOD);
    return d;
  }();
  return *daemon;
}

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
  bench::IdleDaemon& daemon = idle_daemon();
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
    pid_t pid = bench::spawn(KVX_BENCH_HARBIX, {"service", "status"}, daemon.root());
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
