// The menu-bar application at rest: its share of one processor core and its
// resident memory while it runs its 1 s status poll against an idle brenlod
// and has nothing to show. The goal is under 0.5 % of one core; the label
// says whether the run met it.
//
// The application runs as nobody, the console user, on Qt's offscreen
// platform (no display needed: at rest the status icon is not redrawn, so a
// tray host would add nothing), with its notification connection up. It
// settles for kSettleSeconds, then kSampleSeconds are measured from
// /proc/<pid>/stat (all threads) and VmRSS.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/BenchDaemon.h"

namespace {

// A /proc file (its size reads as 0, so it is read to its end).
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr int kNobody = 65534;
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


void BM_AppIdle(benchmark::State& state) {
  bench::IdleDaemon daemon;
  const std::string root = daemon.root();
  const std::string tag = std::to_string(getpid());
  const std::string appName = "kvx-bench-app-" + tag;
  // brenlod with the command module and both relays; nothing starts.
  const std::string actors =
      "[\n"
      R"({"name": "log", "class": "null_emitter"},)" "\n"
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
      R"({"name": "server", "class": "harbix_server", "props": {"server_path": ")" + daemon.socketPath() +
      R"("}, "refs": {"modules": ["cli", "hipd_helpers", "hipd_user"]}},)" "\n"
      R"({"name": "server_runner", "class": "threadrunner", "refs": {"target": ["server", "cli", "hipd_helpers"]}},)" "\n"
      R"({"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}})" "\n"
      "]\n";
  const std::string console = root + "console", runtime = root + "run-user", home = root + "home";
  const std::string app = root + "MacOS/" + appName;
  if (!bench::write_text(root + "MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n", 0755) ||
      !bench::write_text(root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
      !bench::write_text(app, bench::read_text(KVX_BENCH_APP), 0755) ||
      !bench::write_text(root + "Resources/brenlod.conf", "hipd.autostart=false\nagent.autostart=false\n", 0644) ||
      !bench::write_text(root + "Resources/brenlod.json", actors, 0644) ||
      !bench::write_text(console, "", 0644) || chown(console.c_str(), kNobody, kNobody) != 0 ||
      mkdir(runtime.c_str(), 0700) != 0 || chown(runtime.c_str(), kNobody, kNobody) != 0 ||
      mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), kNobody, kNobody) != 0) {
    daemon.fail("cannot lay out the installation folder");
  }
  daemon.start(KVX_BENCH_BRENLOD, {"KVX_CONSOLE_PATH=" + console});
  if (!daemon.problem().empty()) {
    state.SkipWithError(daemon.problem().c_str());
    return;
  }

  bench::SpawnOptions opt;
  opt.uid = kNobody;
  opt.cleanEnv = true;
  opt.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime, "KVX_CONSOLE_PATH=" + console,
             "QT_QPA_PLATFORM=offscreen"};
  if (getenv("KVX_BENCH_APP_OUTPUT") != nullptr) opt.outputFile = getenv("KVX_BENCH_APP_OUTPUT");
  const pid_t pid = bench::spawn(app, {}, root, opt);
  double percent = 0;
  long long rss = -1;
  for (auto _ : state) {
    thread_nap(kSettleSeconds * 1000000LL);
    const long long before = cpu_ticks(pid);
    thread_nap(kSampleSeconds * 1000000LL);
    const long long after = cpu_ticks(pid);
    rss = bench::rss_kib(pid);
    if (before < 0 || after < 0 || rss < 0) {
      state.SkipWithError("the application ended");
      break;
    }
    percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
              kSampleSeconds;
  }
  bench::end_process(pid);
  state.counters["cpu_percent_of_core"] = percent;
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.SetLabel(percent < kGoalPercent ? "goal < 0.5 % of a core: met" : "goal < 0.5 % of a core: NOT met");
}

BENCHMARK(BM_AppIdle)->Name("app_idle")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
