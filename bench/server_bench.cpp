// brenlod beside hostile local users, measured side by side in one run against
// a real brenlod (as root, in a temporary installation folder with the
// shipped actors, the stand-in kvx-hipd under supervision and the shipped
// support-bundle script), and printed as one table with each figure, its goal
// and the ratio to root's time alone:
//   - root's "service status" round trip (an open session, as the
//     application polls) alone, and beside each flood:
//       - three users each holding 32 connections that asked for a long
//         log reply and never read: the largest ("log read --ctld
//         max_lines=100000" over an 8 MB log; its reply is cut to the newest
//         lines that fit one frame), and one that just fits the largest
//         frame;
//       - one user looping "support bundle" and that log read
//         (KVX_BENCH_LOOP_SECONDS, default 20 s);
//       - seven users each holding 32 idle sessions (every place but root's);
//       - eight users each looping one request whose text is made of what
//         the redaction looks for (private key markers, empty secret pairs,
//         lines of secret markup, brackets nested before one long string,
//         many distinct secret words with a tab or DEL bytes; 200 KiB,
//         within a user's budget, so that the first of each is redacted),
//         at INFO and at TRACE, against eight users looping plain texts of
//         the same size;
//   - the daemon's resident memory before, during and after each
//     unread-replies flood;
//   - whether a new user gets in once the idle sessions have sent nothing for
//     the idle limit;
//   - Logs/ (log files, bundles kept, work folders of bundles being made)
//     sampled about every millisecond while eight users loop "support
//     bundle" beside root's flood of log text that barely compresses, at the
//     shipped bound and at 4 MiB (each on an installation of its own),
//     against one and a half times the bound;
//   - after eight users each asked for 28 bundles and hung up at once, how
//     many bundles were still made for them, and for how long;
//   - root's status beside three users looping "service restart", and the
//     daemon's stop beside four such users (on an installation of its own):
//     how long it takes, and what of the installation runs after it;
//   - a user's request of about 1 MB by its shape (250000 empty objects,
//     200000 one-byte words, against a plain text): how far the daemon's
//     resident memory rises at its most while it reads and answers it, each
//     on a daemon of its own (the median of a few).
// The machine's load (/proc/loadavg) is printed before and after.
//
// KVX_BENCH_BRENLOD and KVX_BENCH_SOURCE_DIR, when set, name another brenlod
// and the source tree of its shipped actor file: then only the request
// shapes are measured, for both brenlods side by side (runs interleaved).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ControlDaemon.h"
#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "SimpleControlClient.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "support/BenchInstall.h"
#include "../../tests/support/FolderSize.h"
#include "../../tests/support/SocketChurn.h"

namespace {

using bench::fmt;
using bench::Installation;
using bench::load_average;
using bench::median;
using bench::percentile95;
using bench::read_text;
using bench::replace_all;
using bench::report;
using bench::rss_kib;
using bench::write_text;

constexpr int kNobody = 65534;
// Root's status calls per phase, this far apart.
constexpr int kStatusCalls = 60;
constexpr long long kStatusGapUsec = 50000;
// The unread-replies flood.
constexpr int kReplyUsers = 3;
constexpr int kPerUser = 32;
constexpr int kLogLines = 100000;
// A log read whose reply (its lines twice: as a list and as the text
// rendering) just fits a frame of the largest payload.
constexpr int kLinesThatFit = 5500;
// How long the memory is watched during the flood, and how long after its
// connections have closed it is looked at again.
constexpr long long kFloodWatchUsec = 10000000;
constexpr long long kAfterCloseUsec = 3000000;
// The idle sessions: seven users fill every place but root's.
constexpr int kIdleUsers = 7;
// Root's own connections (the stand-in's) count against the places of the
// other users.
constexpr int kRootPeers = 2;
constexpr long long kSettleUsec = 3000000;
// The users looping "support bundle" beside root, and root's calls then.
constexpr int kBundleUsers[] = {70001, 70002};
constexpr int kRootBundles = 3;
constexpr int kRootLogReads = 100;
constexpr long long kLogReadGapUsec = 100000;
constexpr double kMiB = 1024.0 * 1024.0;
// The bundles' budget: eight users loop beside root's flood, whose lines of
// this many bytes of random text barely compress.
constexpr int kBudgetUsers = 8;
constexpr int kBudgetUidBase = 71001;
constexpr size_t kFloodLineBytes = 20000;
// Requests of each of eight users that hang up at once, and how long the
// scripts they leave are watched at most; the end is this long without one.
constexpr int kAbandonedPerUser = 28;
constexpr long long kAbandonedWatchUsec = 600000000;
constexpr long long kScriptsQuietUsec = 3000000;
// The request shapes: runs of each, and how long a fresh daemon settles
// before its memory is looked at.
constexpr int kShapeRuns = 3;
constexpr long long kShapeSettleUsec = 2000000;

// Root's round trips of a command on one open session (ms), calls of them
// gapUsec apart; failed counts calls without a reply that has field.
std::vector<double> command_times(const std::vector<std::string>& words, const char* field, int calls,
                                  long long gapUsec, int& failed) {
  std::vector<double> ms;
  SimpleControlClient client("bench root", "harbix_CLI", "flatCLI");
  for (int i = 0; i < calls; ++i) {
    ScopedJson command(jsObject::alloc());
    jsArray* args = jsArray::alloc();
    for (const std::string& w : words) args->appendString(w);
    command->set_field("command_args", args);
    ScopedJson reply;
    const long long start = get_monotonic_time();
    if (!client.execute(reply, command) || reply.get() == nullptr || reply->cased_value(field) == nullptr ||
        reply->cased_value("error") != nullptr) {
      ++failed;
    }
    ms.push_back(static_cast<double>(get_monotonic_time() - start) / 1000.0);
    thread_nap(gapUsec);
  }
  return ms;
}

// Root's round trips of "service status" (ms), as the application polls.
std::vector<double> status_times(int& failed) {
  return command_times({"service", "status"}, "running", kStatusCalls, kStatusGapUsec, failed);
}

// A child that becomes uid, opens n sessions on the harbix interface and, when
// words is not empty, sends that command on each without ever reading a
// reply; then it holds them until it is killed. Its pid once every session
// was tried, -1 on failure; opened receives how many have a session.
pid_t hold_sessions(const std::string& path, int uid, int n, const std::vector<std::string>& words, int& opened) {
  int ready[2];
  opened = 0;
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (!bench::become_user(uid)) _exit(2);
    std::vector<HipControlSender*> held;
    int count = 0;
    for (int i = 0; i < n; ++i) {
      HipControlSender* sender = new HipControlSender();
      if (!sender->connectStreamsDS(path.c_str(), "bench flood", "harbix_CLI")) {
        delete sender;
        continue;
      }
      ++count;
      held.push_back(sender);
      if (words.empty()) continue;
      ControlMessage::MessageRequest request;
      request.session = sender->sessionID();
      request.interface = "harbix_CLI";
      request.method = "flatCLI";
      request.request = "FLOOD-" + std::to_string(i);
      request.data.take(jsObject::alloc());
      jsArray* args = jsArray::alloc();
      for (const std::string& w : words) args->appendString(w);
      request.data->set_field("command_args", args);
      sender->sendMessageRequest(request);
    }
    ssize_t told = write(ready[1], &count, sizeof count);
    (void)told;
    for (;;) pause();
  }
  close(ready[1]);
  ssize_t got = pid > 0 ? read(ready[0], &opened, sizeof opened) : -1;
  close(ready[0]);
  if (got != sizeof opened) {
    bench::stop_child(pid);
    return -1;
  }
  return pid;
}

// The daemon's current log file (the file emitter's), empty when none.
std::string daemon_log(const std::string& root) {
  FileUtils::DirectoryContents logs(root + "Logs");
  for (int i = 0; i < logs.files.size(); ++i) {
    if (logs.files[i].compare(0, 8, "brenlod-") == 0) return root + "Logs/" + logs.files[i];
  }
  return std::string();
}

// Appends lines of about 80 bytes to the log file until it holds count more.
bool grow_log(const std::string& path, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[128];
    snprintf(line, sizeof line, "[INFO] 2024-01-01 00:00:00.000 bench filler line %07d of the daemon's log file\n", i);
    text += line;
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = FileUtils::writeFully(fd, text.data(), text.size());
  return close(fd) == 0 && ok;
}

// The shipped support-bundle script, placed as staging places it, and the
// daemon's program beside harbix (the script redacts with it, and refuses to
// run without it).
bool install_bundle_script(const std::string& root, const bench::Programs& programs) {
  std::string script = read_text(KVX_SOURCE_DIR "/src/brenlod/resources/mac_sendbundle.sh");
  replace_all(script, "@KVX_CONTENTS@", root);
  replace_all(script, "@KVX_PACKAGE_NAME@", "korvanenetworks-hip");
  return !script.empty() && write_text(root + "Resources/mac_sendbundle.sh", script, 0755) &&
         write_text(root + "MacOS/brenlod", read_text(programs.brenlod), 0755);
}

struct Phase {
  std::vector<double> ms;
  int failed = 0;
};

void report_phase(const char* figure, const Phase& p, double alone, double goalMs) {
  const double med = median(p.ms), p95 = percentile95(p.ms);
  const double worst = p.ms.empty() ? 0.0 : *std::max_element(p.ms.begin(), p.ms.end());
  report(figure, fmt("%.2f", med) + fmt(" / %.2f", p95) + fmt(" / %.1f", worst) + fmt(" (%.2fx)", med / alone),
         goalMs > 0 ? fmt("max < %.0f", goalMs) : "(the base)", p.failed == 0 && (goalMs <= 0 || worst < goalMs));
}

// A user's request of about 1 MB (its "command_args" as JSON text) on a
// daemon of its own: how far the daemon's resident memory rose at its most
// while it read and answered it (MiB), -1 when it could not be measured;
// answered tells whether the reply came.
double request_rise_mib(const bench::Programs& programs, const std::string& args, bool& answered) {
  answered = false;
  Installation inst(programs);
  if (!inst.problem().empty()) return -1;
  thread_nap(kShapeSettleUsec);
  const pid_t daemon = inst.daemon();
  if (!bench::reset_peak(daemon)) return -1;
  const long long before = bench::peak_kib(daemon);
  const pid_t user = testsupport::start_request_sequence(inst.socket(), kNobody, {args});
  answered = user > 0 && testsupport::end_request_flood(user);
  const long long peak = bench::peak_kib(daemon);
  return before > 0 && peak > 0 ? static_cast<double>(peak - before) / 1024.0 : -1;
}

// The request shapes against a plain text of the same size, for each of
// the brenlods (labels beside them), runs interleaved so that the machine's
// load falls on all alike. Goal: each shape within max(32 MiB, 2x plain).
void request_shapes(const std::vector<bench::Programs>& builds, const std::vector<std::string>& labels) {
  using testsupport::json_list;
  const struct {
    const char* name;
    std::string args;
  } shapes[] = {
      {"a plain 1 MB text (support logwrite)", testsupport::logwrite_command(std::string(1000000, 'f'))},
      {"250000 {} in command_args", json_list("{}", 250000)},
      {"200000 one-byte words", json_list("\"a\"", 200000)},
      // With the envelope, the data object and the array: at the bound.
      {"65527 {} (at the bound on values)", json_list("{}", kMaxFrameValuesServer - 9)},
      {"65527 numbers 1e300 (each renders as 300 digits)", json_list("1e300", kMaxFrameValuesServer - 9)},
      {"one word: an array of 65526 numbers 1e300", "[" + json_list("1e300", kMaxFrameValuesServer - 10) + "]"},
  };
  const size_t count = sizeof shapes / sizeof shapes[0];
  std::vector<std::vector<std::vector<double>>> rise(builds.size(), std::vector<std::vector<double>>(count));
  std::vector<int> unanswered(builds.size(), 0);
  for (int run = 0; run < kShapeRuns; ++run) {
    for (size_t s = 0; s < count; ++s) {
      for (size_t b = 0; b < builds.size(); ++b) {
        bool answered = false;
        const double mib = request_rise_mib(builds[b], shapes[s].args, answered);
        if (mib >= 0) rise[b][s].push_back(mib);
        if (!answered) ++unanswered[b];
      }
    }
  }
  printf("  a user's request of about 1 MB by its shape: the daemon's memory at its most, above before\n"
         "  (MiB, median of %d, a daemon of its own each):\n",
         kShapeRuns);
  for (size_t b = 0; b < builds.size(); ++b) {
    printf("  %s: %s\n", labels[b].c_str(), builds[b].brenlod.c_str());
    const double plain = median(rise[b][0]);
    const double goal = std::max(32.0, 2 * plain);
    report("    a plain 1 MB text (support logwrite)", fmt("%+.1f MiB", plain), "(the base)", !rise[b][0].empty());
    for (size_t s = 1; s < count; ++s) {
      const double mib = median(rise[b][s]);
      report((std::string("    ") + shapes[s].name).c_str(), fmt("%+.1f MiB", mib) + fmt(" (%.1fx plain)", mib / plain),
             fmt("<= %.1f MiB", goal), !rise[b][s].empty() && mib <= goal);
    }
    report("    requests without a reply", std::to_string(unanswered[b]), "0", unanswered[b] == 0);
  }
}

// Three users each hold kPerUser connections that send words and never read
// the reply: root's status beside them, and the daemon's resident memory
// before, at most during (sampled for kFloodWatchUsec) and after their
// connections have closed.
void reply_flood(const Installation& inst, const std::vector<std::string>& words, const std::string& what,
                 double base) {
  const pid_t daemon = inst.daemon();
  const long long rssBefore = rss_kib(daemon);
  std::vector<pid_t> flood;
  int sessions = 0;
  for (int u = 0; u < kReplyUsers; ++u) {
    int opened = 0;
    flood.push_back(hold_sessions(inst.socket(), kNobody - u, kPerUser, words, opened));
    sessions += opened;
  }
  std::atomic<long long> rssPeak{rss_kib(daemon)};
  Phase replies;
  const long long watchEnd = get_monotonic_time() + kFloodWatchUsec;
  std::atomic<bool> watching{true};
  std::thread sampler([&] {
    while (watching.load() || get_monotonic_time() < watchEnd) {
      rssPeak.store(std::max(rssPeak.load(), rss_kib(daemon)));
      thread_nap(20000);
    }
  });
  replies.ms = status_times(replies.failed);
  watching.store(false);
  sampler.join();
  for (pid_t pid : flood) bench::stop_child(pid);
  thread_nap(kAfterCloseUsec);
  const long long rssAfter = rss_kib(daemon);
  printf("  3 users x 32 connections, unread: %s\n", what.c_str());
  report_phase("  root's service status beside them", replies, base, 100);
  const double during = static_cast<double>(rssPeak.load() - rssBefore) / 1024.0;
  const double after = static_cast<double>(rssAfter - rssBefore) / 1024.0;
  report("  brenlod's resident memory before", fmt("%.1f MiB", static_cast<double>(rssBefore) / 1024.0),
         "(the base)", rssBefore > 0);
  report("  its growth at most meanwhile",
         fmt("%+.1f MiB", during) + " (" + std::to_string(sessions) + " sessions)", "< 64 MB",
         during * kMiB < 64e6 && sessions == kReplyUsers * kPerUser);
  report("  its growth once their connections closed", fmt("%+.1f MiB", after), "< 16 MB", after * kMiB < 16e6);
}

// What users' "support bundle" loops got: bundles written, refusals because
// one of the user's bundles waits already, and anything else.
struct BundleTally {
  std::atomic<int> made{0}, refused{0}, failed{0};
  int calls() const { return made.load() + refused.load() + failed.load(); }
};

// Each of uids looping "support bundle" as itself until stop, into tally.
std::vector<std::thread> loop_bundles(const Installation& inst, const std::vector<int>& uids, std::atomic<bool>& stop,
                                      BundleTally& tally) {
  std::vector<std::thread> loops;
  for (int uid : uids) {
    loops.emplace_back([&inst, &stop, &tally, uid] {
      // harbix ends with 0 whenever the daemon answered: the answer tells
      // whether the bundle was written.
      bench::SpawnOptions opt;
      opt.uid = uid;
      opt.outputFile = inst.root() + "../bundle-" + std::to_string(uid) + ".out";
      while (!stop.load()) {
        const pid_t pid = bench::spawn(inst.harbix(), {"support", "bundle"}, inst.root(), opt);
        int status = 0;
        const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::string out = read_text(opt.outputFile);
        if (ran && out.find("output: support bundle file written") != std::string::npos) {
          ++tally.made;
        } else if (ran && out.find("is waiting already") != std::string::npos) {
          ++tally.refused;
        } else {
          ++tally.failed;
        }
      }
    });
  }
  return loops;
}

// Root's long commands beside two users each looping "support bundle": its
// short log read, and its own bundle against its time alone.
void bundle_lane(const Installation& inst) {
  const std::vector<std::string> bundle = {"support", "bundle"};
  const std::vector<std::string> logRead = {"log", "read", "--ctld", "max_lines=10"};
  Phase bundleAlone, readAlone;
  bundleAlone.ms = command_times(bundle, "output", kRootBundles, 0, bundleAlone.failed);
  readAlone.ms = command_times(logRead, "rendering", kRootLogReads / 4, kLogReadGapUsec, readAlone.failed);
  const double bundleBase = median(bundleAlone.ms), readBase = median(readAlone.ms);

  std::atomic<bool> stop{false};
  BundleTally tally;
  std::vector<std::thread> loops =
      loop_bundles(inst, std::vector<int>(std::begin(kBundleUsers), std::end(kBundleUsers)), stop, tally);
  // Their bundles under way first.
  for (const long long end = get_monotonic_time() + 10000000; tally.calls() < 2 && get_monotonic_time() < end;) {
    thread_nap(50000);
  }
  Phase readBeside, bundleBeside;
  readBeside.ms = command_times(logRead, "rendering", kRootLogReads, kLogReadGapUsec, readBeside.failed);
  bundleBeside.ms = command_times(bundle, "output", kRootBundles, 0, bundleBeside.failed);
  stop.store(true);
  for (std::thread& t : loops) t.join();
  // One loop a user: a refusal is a failure here.
  const int failures = tally.failed.load() + tally.refused.load();

  printf("  2 users (uids %d, %d) each looping support bundle; root's calls (median / p95 / max ms):\n",
         kBundleUsers[0], kBundleUsers[1]);
  report_phase("  root's log read --ctld max_lines=10 alone", readAlone, readBase, 0);
  report_phase("  root's log read --ctld max_lines=10 beside them", readBeside, readBase, 100);
  report_phase("  root's support bundle alone", bundleAlone, bundleBase, 0);
  const double ratio = median(bundleBeside.ms) / bundleBase;
  report("  root's support bundle beside them",
         fmt("%.0f ms", median(bundleBeside.ms)) + fmt(" (%.2fx)", ratio), "< 1.5x alone",
         bundleBeside.failed == 0 && ratio < 1.5);
  report("  the users' bundles meanwhile (failed / made)",
         std::to_string(failures) + " / " + std::to_string(tally.calls()), "0 failed", failures == 0 && tally.calls() > 0);
}

// The bytes of the daemon's log files in root's Logs/.
long long log_files_bytes(const std::string& root) {
  long long total = 0;
  FileUtils::DirectoryContents logs(root + "Logs");
  for (int i = 0; i < logs.files.size(); ++i) {
    if (logs.files[i].compare(0, 8, "brenlod-") == 0) total += FileUtils::getFileSize(root + "Logs/" + logs.files[i]);
  }
  return total;
}


// Root's flood: "support logwrite" with lines of random text until stop;
// written counts the bytes.
void flood_log(std::atomic<bool>& stop, std::atomic<long long>& written) {
  SimpleControlClient client("bench flood", "harbix_CLI", "flatCLI");
  const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned seed = 12345;
  while (!stop.load()) {
    std::string text(kFloodLineBytes, ' ');
    for (char& c : text) c = digits[(seed = seed * 1103515245u + 12345u) >> 26];
    ScopedJson command(jsObject::alloc());
    jsArray* args = jsArray::alloc();
    for (const char* w : {"support", "logwrite"}) args->appendString(w);
    args->appendString(text);
    command->set_field("command_args", args);
    ScopedJson reply;
    if (!client.execute(reply, command)) thread_nap(10000);
    written += static_cast<long long>(text.size());
  }
}

// Eight users loop "support bundle" beside root's flood for loopSeconds,
// once the flood has filled the log, on an installation of its own with the
// log bound maxSize (null: the shipped one); Logs/ is sampled meanwhile.
void bundle_budget(const bench::Programs& shipped, const char* maxSize, int loopSeconds) {
  std::string top = "/tmp/kvx-bench-src-XXXXXX";
  if (maxSize != nullptr && mkdtemp(&top[0]) == nullptr) return;
  const bench::Programs programs = maxSize != nullptr ? bench::with_log_bound(shipped, top, maxSize) : shipped;
  Installation inst(programs);
  if (maxSize != nullptr) FileUtils::removeTree(top);
  if (!inst.problem().empty() || !install_bundle_script(inst.root(), shipped)) {
    report("  the bundles' budget: installation", inst.problem().empty() ? "no bundle script" : inst.problem(), "",
           false);
    return;
  }
  const long long bound = testsupport::log_bound_in_force(inst.root() + "Logs", maxSize != nullptr ? 4LL << 20 : 64LL << 20);
  std::atomic<bool> stop{false};
  std::atomic<long long> flooded{0};
  std::thread flood([&] { flood_log(stop, flooded); });
  const long long fillStart = get_monotonic_time();
  while (log_files_bytes(inst.root()) < bound - bound / 16 && get_monotonic_time() - fillStart < 120000000LL) {
    thread_nap(50000);
  }
  const double fillSeconds = static_cast<double>(get_monotonic_time() - fillStart) / 1e6;

  testsupport::FolderWatch watch(inst.root() + "Logs", bound + bound / 2);
  std::atomic<bool> loopsStop{false};
  BundleTally tally;
  std::vector<int> uids;
  for (int u = 0; u < kBudgetUsers; ++u) uids.push_back(kBudgetUidBase + u);
  std::vector<std::thread> loops = loop_bundles(inst, uids, loopsStop, tally);
  for (const long long end = get_monotonic_time() + loopSeconds * 1000000LL; get_monotonic_time() < end;) {
    thread_nap(50000);
  }
  loopsStop.store(true);
  for (std::thread& t : loops) t.join();
  watch.stop();
  stop.store(true);
  flood.join();

  const double peak = static_cast<double>(watch.peak()) / static_cast<double>(bound);
  printf("  %d users looping support bundle beside root's flood, log bound %.0f MiB (filled in %.1f s):\n",
         kBudgetUsers, static_cast<double>(bound) / kMiB, fillSeconds);
  report("  Logs/ at its peak", fmt("%.1f MiB", static_cast<double>(watch.peak()) / kMiB) + fmt(" (%.2fx)", peak),
         "<= 1.5x the bound", peak <= 1.5);
  report("  samples above 1.5x", std::to_string(watch.over()) + " of " + std::to_string(watch.samples()), "0",
         watch.over() == 0 && watch.samples() > 0);
  report("  the users' bundles (made / refused / failed)",
         std::to_string(tally.made.load()) + " / " + std::to_string(tally.refused.load()) + " / " +
             std::to_string(tally.failed.load()),
         "made, 0 failed", tally.made.load() > 0 && tally.failed.load() == 0);
}

// The work folders of the bundles being made in root's Logs/ now: each run
// of the script makes one of its own.
std::vector<std::string> bundles_in_making(const std::string& root) {
  std::vector<std::string> found;
  FileUtils::DirectoryContents logs(root + "Logs");
  for (int i = 0; i < logs.folders.size(); ++i) {
    if (logs.folders[i].compare(0, 8, ".bundle-") == 0) found.push_back(logs.folders[i]);
  }
  return found;
}

// Eight users each ask for kAbandonedPerUser bundles on connections of their
// own and hang up at once: how many bundle scripts ran after that, and for
// how long.
void abandoned_bundles(const Installation& inst) {
  std::vector<pid_t> gone;
  int asked = 0;
  for (int u = 0; u < kBudgetUsers; ++u) {
    int opened = 0;
    gone.push_back(hold_sessions(inst.socket(), kBudgetUidBase + u, kAbandonedPerUser, {"support", "bundle"}, opened));
    asked += opened;
  }
  const long long hungUp = get_monotonic_time();
  for (pid_t pid : gone) bench::stop_child(pid);
  std::vector<std::string> seen;
  long long lastSeen = hungUp;
  for (;;) {
    const long long now = get_monotonic_time();
    std::vector<std::string> running = bundles_in_making(inst.root());
    for (const std::string& work : running) {
      if (std::find(seen.begin(), seen.end(), work) == seen.end()) seen.push_back(work);
    }
    if (!running.empty()) lastSeen = now;
    if (now - lastSeen > kScriptsQuietUsec || now - hungUp > kAbandonedWatchUsec) break;
    thread_nap(10000);
  }
  const double busy = static_cast<double>(lastSeen - hungUp) / 1e6;
  printf("  %d users each asked for %d bundles and hung up at once (%d requests):\n", kBudgetUsers,
         kAbandonedPerUser, asked);
  report("  bundles made or being made after the hang-up", std::to_string(seen.size()), "<= 2 (those started)",
         seen.size() <= 2);
  report("  the last of them done after", fmt("%.1f s", busy), "one bundle's time", seen.size() <= 2);
}

// Users, each looping a request whose text is made of what the redaction
// looks for, at INFO and then at TRACE: root's status beside them, against
// root's status beside as many users looping plain texts of the same size
// (the daemon's work for a long request that is not redaction).
void hostile_texts(const Installation& inst, double base, int loopSeconds) {
  constexpr size_t kTextBytes = 200 << 10;
  const double seconds = std::min(loopSeconds, 10);
  const std::vector<std::string> hostile = testsupport::hostile_commands(kTextBytes);
  const std::vector<std::string> plain(hostile.size(), testsupport::logwrite_command(std::string(kTextBytes, 'a')));
  int uid = 71000;
  // Root's status beside users, each looping one of commands.
  auto beside = [&](const std::vector<std::string>& commands, int& answered) {
    std::vector<pid_t> users;
    for (const std::string& command : commands) {
      users.push_back(testsupport::start_request_flood(inst.socket(), uid++, 1, seconds, {command}));
    }
    Phase phase;
    const long long end = get_monotonic_time() + static_cast<long long>(seconds * 1e6);
    while (get_monotonic_time() < end) {
      std::vector<double> ms = status_times(phase.failed);
      phase.ms.insert(phase.ms.end(), ms.begin(), ms.end());
    }
    answered = 0;
    for (pid_t pid : users) answered += testsupport::end_request_flood(pid) ? 1 : 0;
    return phase;
  };
  for (const char* level : {"info", "trace"}) {
    bench::run(inst.harbix(), {"log", "set", "--ctld", std::string("log_level=") + level}, inst.root());
    int plainAnswered = 0, hostileAnswered = 0;
    const Phase besidePlain = beside(plain, plainAnswered);
    const Phase besideHostile = beside(hostile, hostileAnswered);
    printf("  %zu users looping 200 KiB texts, at %s:\n", hostile.size(), level);
    const double peer = median(besidePlain.ms), med = median(besideHostile.ms);
    report("  root's status beside plain texts",
           fmt("%.2f", peer) + fmt(" / %.2f", percentile95(besidePlain.ms)) + fmt(" (%.2fx alone)", peer / base),
           "(the peer)", besidePlain.failed == 0);
    report("  root's status beside texts of what the redaction looks for",
           fmt("%.2f", med) + fmt(" / %.2f", percentile95(besideHostile.ms)) + fmt(" (%.2fx plain)", med / peer),
           "median <= 2x plain", besideHostile.failed == 0 && med <= 2 * peer);
    report("  the users answered (plain, hostile)",
           std::to_string(plainAnswered) + ", " + std::to_string(hostileAnswered) + " / " + std::to_string(hostile.size()),
           "all", plainAnswered == static_cast<int>(plain.size()) && hostileAnswered == static_cast<int>(hostile.size()));
  }
  bench::run(inst.harbix(), {"log", "set", "--ctld", "log_level=info"}, inst.root());
}

// Users looping "service restart" (each restart waits for the supervised
// stand-in's end, on a worker), while root polls its status: root's times
// beside them. Goal: the worst at most max(1 s, 20x alone).
void restart_loops(const Installation& inst, double base, int loopSeconds) {
  constexpr int kRestartUsers = 3;
  std::vector<pid_t> users;
  for (int u = 0; u < kRestartUsers; ++u) {
    users.push_back(testsupport::start_request_flood(inst.socket(), 72001 + u, 1, loopSeconds, {"[\"service\",\"restart\"]"}));
  }
  Phase phase;
  const long long end = get_monotonic_time() + loopSeconds * 1000000LL;
  while (get_monotonic_time() < end) {
    std::vector<double> ms = status_times(phase.failed);
    phase.ms.insert(phase.ms.end(), ms.begin(), ms.end());
  }
  int answered = 0;
  for (pid_t pid : users) answered += testsupport::end_request_flood(pid) ? 1 : 0;
  const double goal = std::max(1000.0, 20 * base);
  report_phase("beside 3 users looping service restart", phase, base, goal);
  report("  the users answered", std::to_string(answered) + " / " + std::to_string(kRestartUsers), "all",
         answered == kRestartUsers);
}

// brenlod's stop (SIGTERM) while four users loop "service restart", on an
// installation of its own: how long it takes, and what of the installation
// runs after it. kvx-hipd outlives the daemon by design, so at most the one
// that ran when the stop came is left; none may have been started after the
// shutdown began.
void stop_during_restarts(const bench::Programs& programs) {
  constexpr int kRestartUsers = 4;
  constexpr long long kLoopsBeforeStopUsec = 3000000;
  Installation inst(programs);
  if (!inst.problem().empty()) {
    report("stop during 4 users' restart loops", "could not start: " + inst.problem(), "<= 15 s", false);
    return;
  }
  std::vector<pid_t> users;
  for (int u = 0; u < kRestartUsers; ++u) {
    users.push_back(testsupport::start_request_flood(inst.socket(), 72101 + u, 1, 120, {"[\"service\",\"restart\"]"}));
  }
  thread_nap(kLoopsBeforeStopUsec);
  const long long took = inst.stopDaemon(90000000);
  for (pid_t pid : users) bench::stop_child(pid);
  const std::vector<pid_t> left = inst.processesInside();
  // The kvx-hipd started after the shutdown began (its log's own order),
  // but for a start already under way (its spawn) when the signal came:
  // that one's line comes first, before any other of the supervisor's.
  const std::string log = read_text(daemon_log(inst.root()));
  const size_t shutdown = log.find("received signal, beginning shutdown now");
  const std::string started = "started a process: pid=";
  int startedAfter = 0;
  size_t supervisor = std::string::npos;
  for (const char* other : {"sending SIGINT to stop child process", "child process left as it is",
                            "never reported its end"}) {
    supervisor = std::min(supervisor, shutdown == std::string::npos ? shutdown : log.find(other, shutdown));
  }
  bool first = true;
  for (size_t at = shutdown == std::string::npos ? shutdown : log.find(started, shutdown); at != std::string::npos;
       at = log.find(started, at + 1)) {
    if (!(first && at < supervisor)) ++startedAfter;  // the first, alone, may have been under way at the signal
    first = false;
  }
  report("stop during 4 users' restart loops (s)", took < 0 ? std::string("over 90, killed") : fmt("%.2f", took / 1e6),
         "<= 15", took >= 0 && took <= 15000000);
  report("  processes of the installation left (kvx-hipd outlives)", std::to_string(left.size()), "<= 1",
         left.size() <= 1);
  report("  kvx-hipd started after the shutdown began (not under way)", std::to_string(startedAfter), "0",
         startedAfter == 0);
  report("  abandoned stops (\"never reported its end\")",
         std::to_string(log.find("never reported its end") == std::string::npos ? 0 : 1), "0",
         log.find("never reported its end") == std::string::npos);
  for (pid_t pid : left) kill(pid, SIGTERM);
}

}  // namespace

int main() {
  int loopSeconds = 20;
  if (!bench::start_table_bench("server_bench", "hostile users benchmark", loopSeconds)) return 1;
  if (const char* other = getenv("KVX_BENCH_BRENLOD")) {
    bench::Programs programs = bench::built_programs();
    programs.brenlod = other;
    if (const char* source = getenv("KVX_BENCH_SOURCE_DIR")) programs.sourceDir = source;
    printf("  %-58s %-26s %-22s %s\n", "figure", "value", "goal", "");
    request_shapes({bench::built_programs(), programs}, {"this build", "the other brenlod"});
    printf("hostile users benchmark (load after: %s)\n", load_average().c_str());
    return 0;
  }
  Installation inst(bench::built_programs());
  if (!inst.problem().empty()) {
    fprintf(stderr, "server_bench: %s\n", inst.problem().c_str());
    return 1;
  }
  // The file emitter makes the day's file with its first line.
  std::string log;
  for (const long long end = get_monotonic_time() + 10000000; log.empty() && get_monotonic_time() < end;) {
    log = daemon_log(inst.root());
    if (log.empty()) thread_nap(50000);
  }
  if (log.empty() || !grow_log(log, kLogLines) || !install_bundle_script(inst.root(), bench::built_programs())) {
    fprintf(stderr, "server_bench: cannot lay out the log file or the bundle script\n");
    return 1;
  }
  printf("  %-58s %-26s %-22s %s\n", "figure (root's service status: median / p95 / max ms)", "value", "goal", "");
  thread_nap(kSettleUsec);
  Phase alone;
  alone.ms = status_times(alone.failed);
  const double base = median(alone.ms);
  report_phase("root's service status alone", alone, base, 0);

  // Three users' connections that asked for a long reply and never read:
  // the most lines the command gives (the reply cut to the newest lines that
  // fit one frame), and a read that just fits the frame.
  const std::vector<std::string> logRead = {"log", "read", "--ctld", "max_lines=100000"};
  reply_flood(inst, logRead, "the largest log read (100000 lines, cut to the newest that fit)", base);
  reply_flood(inst, {"log", "read", "--ctld", "max_lines=" + std::to_string(kLinesThatFit)},
              "a log read just within the bound", base);

  // One user looping the bundle and the log read.
  std::atomic<int> loops{0};
  std::atomic<int> loopFailures{0};
  const long long loopEnd = get_monotonic_time() + loopSeconds * 1000000LL;
  std::thread looper([&] {
    bench::SpawnOptions opt;
    opt.uid = kNobody;
    for (int i = 0; get_monotonic_time() < loopEnd; ++i) {
      const std::vector<std::string> args =
          i % 2 == 0 ? std::vector<std::string>{"support", "bundle"} : logRead;
      const pid_t pid = bench::spawn(inst.harbix(), args, inst.root(), opt);
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++loopFailures;
      ++loops;
    }
  });
  Phase looping;
  while (get_monotonic_time() < loopEnd) {
    std::vector<double> ms = status_times(looping.failed);
    looping.ms.insert(looping.ms.end(), ms.begin(), ms.end());
  }
  looper.join();
  report_phase("beside one user looping support bundle and log read", looping, base, 100);
  report("  the user's calls in the loop (failed / made)",
         std::to_string(loopFailures.load()) + " / " + std::to_string(loops.load()), "0 failed",
         loopFailures.load() == 0);

  bundle_lane(inst);
  hostile_texts(inst, base, loopSeconds);
  restart_loops(inst, base, loopSeconds);

  // Seven users holding every place but root's with idle sessions.
  std::vector<pid_t> idle;
  int idleSessions = 0;
  for (int u = 0; u < kIdleUsers; ++u) {
    int opened = 0;
    idle.push_back(hold_sessions(inst.socket(), kNobody - u, kPerUser, {}, opened));
    idleSessions += opened;
  }
  const long long idleSince = get_monotonic_time();
  Phase idling;
  idling.ms = status_times(idling.failed);
  report_phase("beside 7 users x 32 idle sessions", idling, base, 100);
  // A new user once those sessions have sent nothing for the idle limit.
  const long long idleLeft = idleSince + ServerProcActor::IDLE_SESSION_USEC + 1000000 - get_monotonic_time();
  if (idleLeft > 0) thread_nap(idleLeft);
  bench::SpawnOptions newcomer;
  newcomer.uid = kNobody - kIdleUsers;
  const long long newStart = get_monotonic_time();
  const pid_t newPid = bench::spawn(inst.harbix(), {"service", "status"}, inst.root(), newcomer);
  int newStatus = -1;
  const bool newAnswered = newPid > 0 && waitpid(newPid, &newStatus, 0) == newPid && WIFEXITED(newStatus) &&
                           WEXITSTATUS(newStatus) == 0;
  const double newMs = static_cast<double>(get_monotonic_time() - newStart) / 1000.0;
  for (pid_t pid : idle) bench::stop_child(pid);
  report("  a new user after the sessions idled the limit (harbix)",
         std::string(newAnswered ? "answered" : "NOT answered") + fmt(" in %.1f ms", newMs) + " (" +
             std::to_string(idleSessions) + " sessions)",
         "answered", newAnswered && idleSessions >= kIdleUsers * kPerUser - kRootPeers);

  abandoned_bundles(inst);
  request_shapes({bench::built_programs()}, {"this build"});
  stop_during_restarts(bench::built_programs());
  bundle_budget(bench::built_programs(), nullptr, loopSeconds);
  bundle_budget(bench::built_programs(), "4M", loopSeconds);

  printf("hostile users benchmark (load after: %s)\n", load_average().c_str());
  return 0;
}
