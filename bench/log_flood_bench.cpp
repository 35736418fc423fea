// What several local users' floods do to root's record in brenlod's log,
// measured against a real brenlod (as root, in a temporary installation
// folder with the shipped actors and their 64M log bound): four users
// (uids 70001 to 70004) each loop "support logwrite" with a 1000-byte text on
// two sessions, as fast as brenlod answers, and one more (uid 65534) runs 8
// loops that connect, send half a frame and close, for
// KVX_BENCH_FLOOD_SECONDS (default 30 s), at INFO and at TRACE (set by root).
// Before the flood root writes 8 lines of its own; during it root makes 20
// state changes (service stop and start, taking turns) and asks "service
// status" every 100 ms, in turns with harbix (a new connection, which waits
// in the listen queue the users share) and on a session it holds open. Printed per case: the daemon's resident memory at
// its most during the flood and 15 s after it, root's status round trips,
// how many of root's lines are still in Logs/ afterwards, which users the
// warnings about dropped lines name, and how many lines the file bound
// removed. A first case measures root's status during the half-frame churn
// alone, against root's status with no load (the floor).
//
// A case at a 1M bound (a user holds 8 KiB an hour of its own lines) measures
// what users past their budgets still leave in the log: one user looping
// every request that leaves a record, then one looping restarts alone, for
// KVX_BENCH_RECORD_SECONDS each (default 300 s): the bytes each added, its
// longest line, whether root's first line stays, the lines per restart; then
// the daemon's memory after 100 users each asked two level changes with a
// 1 MB list of names. A last case at that bound puts users beside kvx-hipd's
// connection: one user past its budget looping relays of 120 KiB, restarts
// and TRACE beside root's status once a second (KVX_BENCH_RECORD_SECONDS,
// 120 s at most), ten restarts each hung up at once while kvx-hipd is
// stopped, and 60 users' relays of 1000 KiB three at a time.
//
// A case at a 1M bound measures the reports of dropped lines that many users
// leave: KVX_BENCH_REPORT_USERS users (default 300) each send one protected
// command they may not run ("service stop" without a token), then the daemon
// stops: the bytes and lines of those reports and of everything the users
// added, for this build and, when KVX_BENCH_BRENLOD names another brenlod,
// for that one too, side by side.
//
// Where the application is built (KVX_BENCH_APP), a last case measures what
// the menu-bar application at rest puts in the log, as its user's budget
// counts it: its start and 30 s at INFO, then 30 s at TRACE, as bytes an
// hour, against a user's budget.
//
// KVX_BENCH_BRENLOD and KVX_BENCH_SOURCE_DIR, when set, name another brenlod
// and the source tree of its shipped actor file (to measure an earlier
// build in its place, and beside this build in the reports' case).
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "support/BenchInstall.h"
#ifdef KVX_BENCH_APP
#include <utility>

#include "LogEmitters.h"
#include "UserLogBudget.h"
#include "support/AppRig.h"
#endif
#include "../tests/support/SocketChurn.h"

namespace {

using bench::fmt;
using bench::report;

constexpr int kChurnUid = 65534;
constexpr int kFloodUids[] = {70001, 70002, 70003, 70004};
constexpr int kChurnLoops = 8;
constexpr int kFloodLoops = 2;
constexpr size_t kFloodTextBytes = 1000;
constexpr int kRootLinesBefore = 8;
constexpr int kRootStateChanges = 20;
constexpr int kChurnAloneSeconds = 20;
constexpr long long kAfterUsec = 15000000;
constexpr int kAppSeconds = 30;
constexpr long long kAppQuietUsec = 5000000;
constexpr long long kAppStartLimitUsec = 60000000;
constexpr long long kStatusGapUsec = 100000;
constexpr long long kSettleUsec = 2000000;
constexpr int kFloorCalls = 20;
constexpr double kStatusMedianGoalMs = 50;

// Every brenlod-* file in Logs/, read whole.
std::string log_text(const std::string& root) {
  const std::string logs = root + "Logs/";
  std::string all;
  FileUtils::DirectoryContents listing(logs);
  for (int i = 0; i < listing.files.size(); ++i) {
    if (listing.files[i].compare(0, 8, "brenlod-") == 0) all += bench::read_text(logs + listing.files[i]);
  }
  return all;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The last value of field name= on lines holding message, 0 when none.
long long last_field(const std::string& text, const std::string& message, const std::string& name) {
  long long value = 0;
  for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + message.size())) {
    const size_t eol = text.find('\n', at);
    const size_t f = text.find(" " + name + "=", at);
    if (f != std::string::npos && f < eol) value = atoll(text.c_str() + f + name.size() + 2);
  }
  return value;
}

// The users named by a warning about a user's dropped lines (field "uid").
std::string users_named(const std::string& text) {
  std::set<long long> uids;
  for (size_t at = text.find("[WARNING "); at != std::string::npos; at = text.find("[WARNING ", at + 1)) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol - at);
    if (line.find("dropped") == std::string::npos) continue;
    const size_t f = line.find(" uid=");
    if (f != std::string::npos) uids.insert(atoll(line.c_str() + f + 5));
  }
  std::string out;
  for (long long uid : uids) out += (out.empty() ? "" : " ") + std::to_string(uid);
  return out.empty() ? "none" : out;
}

// Root's "service status" through harbix (a new connection): ms, -1 when
// it failed.
double harbix_status_ms(const bench::Installation& inst) {
  const long long start = get_monotonic_time();
  if (bench::run(inst.harbix(), {"service", "status"}, inst.root()) != 0) return -1;
  return static_cast<double>(get_monotonic_time() - start) / 1000.0;
}

struct Case {
  const char* name;
  const char* level;  // nullptr: the level brenlod starts with
  bool floods;        // false: the half-frame churn alone
};

bool run_case(const bench::Programs& programs, const Case& c, int seconds) {
  printf("%s\n", c.name);
  bench::Installation inst(programs);
  if (!inst.problem().empty()) {
    fprintf(stderr, "log_flood_bench: %s\n", inst.problem().c_str());
    return false;
  }
  if (c.level != nullptr &&
      bench::run(inst.harbix(), {"log", "set", "--ctld", std::string("log_level=") + c.level}, inst.root()) != 0) {
    fprintf(stderr, "log_flood_bench: root could not set the level\n");
  }
  for (int i = 0; i < (c.floods ? kRootLinesBefore : 0); ++i) {
    bench::run(inst.harbix(), {"log", "write", "--ctld", "text=root-before-" + std::to_string(i)}, inst.root());
  }
  thread_nap(kSettleUsec);
  SimpleControlClient root("bench root", "harbix_CLI", "flatCLI");
  bench::root_status_ms(root);
  std::vector<double> floorMs;
  for (int i = 0; i < kFloorCalls; ++i) floorMs.push_back(harbix_status_ms(inst));
  const pid_t daemon = inst.daemon();
  const long long base = bench::rss_kib(daemon);

  const pid_t churn =
      testsupport::start_connect_churn(inst.socket(), kChurnUid, kChurnLoops, seconds, testsupport::half_frame());
  std::vector<pid_t> floods;
  for (int uid : kFloodUids) {
    if (c.floods) floods.push_back(testsupport::start_logwrite_flood(inst.socket(), uid, kFloodLoops, seconds, kFloodTextBytes));
  }
  const long long start = get_monotonic_time();
  const long long end = start + seconds * 1000000LL;
  long long worst = base;
  std::vector<double> ms, harbixMs, changeMs;
  int failed = 0, changes = 0;
  while (get_monotonic_time() < end) {
    if (c.floods && changes < kRootStateChanges &&
        get_monotonic_time() >= start + changes * (seconds * 1000000LL / kRootStateChanges)) {
      const long long t = get_monotonic_time();
      bench::run(inst.harbix(), {"service", changes % 2 == 0 ? "stop" : "start"}, inst.root());
      changeMs.push_back(static_cast<double>(get_monotonic_time() - t) / 1000.0);
      ++changes;
    }
    bench::keep_ms(harbixMs, failed, harbix_status_ms(inst));
    bench::keep_ms(ms, failed, bench::root_status_ms(root));
    worst = std::max(worst, bench::rss_kib(daemon));
    thread_nap(kStatusGapUsec);
  }
  bool loopsRan = testsupport::end_connect_churn(churn);
  for (pid_t flood : floods) loopsRan = testsupport::end_logwrite_flood(flood) && loopsRan;
  worst = std::max(worst, bench::rss_kib(daemon));
  const long long afterEnd = get_monotonic_time() + kAfterUsec;
  while (get_monotonic_time() < afterEnd) {
    worst = std::max(worst, bench::rss_kib(daemon));
    thread_nap(500000);
  }
  const long long after = bench::rss_kib(daemon);
  const double median = bench::median(harbixMs);
  bench::report_memory_growth(base, worst, after, "flood");
  report("  root's harbix service status with no load (ms)", bench::spread_ms(floorMs), "(floor)", true);
  report("  root's harbix service status: median / p95 / max (ms)", bench::spread_ms(harbixMs), "median <= 50",
         failed == 0 && median <= kStatusMedianGoalMs);
  report("  the same on root's open session (ms)", bench::spread_ms(ms), "", true);
  report("  root's calls without an answer", std::to_string(failed), "0", failed == 0);
  report("  the users' loops ran", loopsRan ? "yes" : "NO", "yes", loopsRan);
  if (c.floods) {
    const std::string text = log_text(inst.root());
    int before = 0;
    for (int i = 0; i < kRootLinesBefore; ++i) {
      if (text.find("text=root-before-" + std::to_string(i) + "\n") != std::string::npos) ++before;
    }
    // The supervised program was started once at start-up; root then stopped
    // and started it in turns.
    const int stops = (changes + 1) / 2, starts = changes / 2;
    const int keptChanges = std::min(stops, count_of(text, "] sending SIGINT to stop child process")) +
                            std::min(starts, count_of(text, "] ProcessParentActor::start_process started a process") - 1);
    report("  root's state changes: median (ms)", fmt("%.1f", bench::median(changeMs)), "", true);
    report("  root's lines from before the flood in Logs/", std::to_string(before) + " of " + std::to_string(kRootLinesBefore),
           "all", before == kRootLinesBefore);
    report("  root's state changes during it in Logs/", std::to_string(keptChanges) + " of " + std::to_string(changes),
           "all", keptChanges == changes && changes == kRootStateChanges);
    const std::string named = users_named(text);
    const bool allNamed = named == "65534 70001 70002 70003 70004";
    report("  users named by warnings of dropped lines", named, "each of the five", allNamed);
    report("  lines the file bound removed",
           std::to_string(last_field(text, "] removed the oldest log lines", "total")), "", true);
    report("  lines the queue dropped for its memory bound",
           std::to_string(last_field(text, "] dropped log lines to keep the log queue", "total")), "", true);
  }
  return true;
}

// The lines of text written after the line that ends with mark (the last
// line of Logs/ when a phase began; the log's own order, by time stamp):
// their bytes, the longest one's, and the lines themselves.
struct LinesSince {
  long long bytes = 0;
  size_t longest = 0;
  std::vector<std::string> lines;
};
LinesSince lines_since(const std::string& text, const std::string& stamp) {
  LinesSince out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    const size_t close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || line.compare(blank + 1, close - blank - 1, stamp) <= 0) continue;
    out.bytes += static_cast<long long>(line.size()) + 1;
    out.longest = std::max(out.longest, line.size());
    out.lines.push_back(line);
  }
  return out;
}

// The time stamp of the newest line of the log ("YYYY-MM-DD hh:mm:ss.uuuuuu").
std::string newest_stamp(const std::string& text) {
  std::string newest;
  for (size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1)) {
    const size_t blank = text.find(' ', at), close = text.find(']', at);
    if (blank != std::string::npos && close != std::string::npos && blank < close) {
      newest = std::max(newest, text.substr(blank + 1, close - blank - 1));
    }
  }
  return newest;
}

// Restarts a log's lines tell: each "sending SIGINT" line, and the repeats
// its folds carry.
long long restarts_in(const std::vector<std::string>& lines) {
  long long n = 0;
  for (const std::string& line : lines) {
    if (line.find("] sending SIGINT to stop child process") == std::string::npos) continue;
    const size_t r = line.find(" repeats=");
    n += r == std::string::npos ? 1 : atoll(line.c_str() + r + 9);
  }
  return n;
}

// An installation of the shipped programs at the 1M log bound, settled;
// nullptr (told why) when it could not be made.
std::unique_ptr<bench::Installation> at_small_bound(const bench::Programs& shipped) {
  std::string top = "/tmp/kvx-bench-src-XXXXXX";
  if (mkdtemp(&top[0]) == nullptr) return nullptr;
  std::unique_ptr<bench::Installation> inst(new bench::Installation(bench::with_log_bound(shipped, top, "1M")));
  FileUtils::removeTree(top);
  if (!inst->problem().empty()) {
    fprintf(stderr, "log_flood_bench: %s\n", inst->problem().c_str());
    return nullptr;
  }
  thread_nap(kSettleUsec);
  return inst;
}

// The "command_args" of a request, as JSON.
std::string command_json(const std::vector<std::string>& words) {
  std::string json = "[";
  for (const std::string& w : words) json += (json.size() > 1 ? ",\"" : "\"") + w + "\"";
  return json + "]";
}

// What a user past its budget still puts in the log at a 1M bound (8 KiB
// an hour of its own lines): one user looping every request that leaves a
// record (level changes with a 120 KB list of names, refused protected
// commands with and without a bad token, restart, the icon shown and
// hidden), then another looping restarts alone, each for seconds after
// spending its budget; then 100 users each asking two level changes with a
// 1 MB list of names, against the daemon's memory before.
bool records_case(const bench::Programs& shipped, int seconds) {
  printf("a 1M log bound: what users past their budgets leave, %d s each\n", seconds);
  std::unique_ptr<bench::Installation> made = at_small_bound(shipped);
  if (made == nullptr) return false;
  bench::Installation& inst = *made;
  bench::run(inst.harbix(), {"log", "write", "--ctld", "text=root-first-line"}, inst.root());
  const std::string token = "auth=authToken:" + std::string(64, 'A');
  const std::vector<std::string> everything = {
      command_json({"log", "set", "--ctld", "names=" + std::string(120000, 'n'), "log_level=info"}),
      command_json({"log", "set", "--ctld", "names=control", "log_level=fatal"}),
      command_json({"log", "set", "--ctld", "names=basiclib", "log_level=info"}),
      command_json({"service", "stop"}),
      command_json({"service", "stop", token}),
      command_json({"service", "restart"}),
      command_json({"service", "icon", "show"}),
      command_json({"service", "icon", "hide"})};
  struct Loop {
    const char* name;
    int uid;
    std::vector<std::string> commands;
  } loops[] = {{"every request that leaves a record", 70301, everything},
               {"service restart alone", 70302, {command_json({"service", "restart"})}}};
  bool ok = true;
  for (const Loop& loop : loops) {
    const pid_t spend = testsupport::start_request_flood(inst.socket(), loop.uid, 1, 3,
                                                         {testsupport::logwrite_command(std::string(100, 'u'))});
    testsupport::end_request_flood(spend);
    const std::string stamp = newest_stamp(log_text(inst.root()));
    const pid_t user = testsupport::start_request_flood(inst.socket(), loop.uid, 1, seconds, loop.commands);
    const bool ran = testsupport::end_request_flood(user);
    bench::run(inst.harbix(), {"log", "set", "--ctld", "log_level=info"}, inst.root());
    bench::run(inst.harbix(), {"log", "set", "--ctld", "names=control,basiclib", "log_level=info"}, inst.root());
    thread_nap(kSettleUsec);
    const std::string text = log_text(inst.root());
    const LinesSince added = lines_since(text, stamp);
    const bool firstKept = text.find("text=root-first-line\n") != std::string::npos;
    printf("  one user past its budget looping %s:\n", loop.name);
    const double goal = 24.0 * seconds / 300.0;
    report("    bytes it added (KiB)", fmt("%.1f", static_cast<double>(added.bytes) / 1024.0),
           fmt("<= %.1f", goal) + " (24 / 5 min)", ran && static_cast<double>(added.bytes) / 1024.0 <= goal);
    report("    its longest line (bytes)", std::to_string(added.longest), "<= 8192", added.longest <= 8192);
    report("    root's first line still in Logs/", firstKept ? "yes" : "NO", "yes", firstKept);
    if (loop.commands.size() == 1) {
      const long long restarts = restarts_in(added.lines);
      report("    restarts, and the log's lines per restart", std::to_string(restarts) +
             fmt(", %.2f", restarts > 0 ? static_cast<double>(added.lines.size()) / static_cast<double>(restarts) : 0.0),
             "", restarts > 0);
    }
    ok = ok && ran;
  }

  // 100 users, each two level changes with names of 1 MB (a frame holds 1 MiB).
  const pid_t daemon = inst.daemon();
  const long long before = bench::rss_kib(daemon);
  const std::string names = "names=" + std::string(1000000, 'm');
  std::vector<pid_t> users;
  for (int u = 0; u < 100; ++u) {
    users.push_back(testsupport::start_request_sequence(
        inst.socket(), 70400 + u,
        {command_json({"log", "set", "--ctld", names, "log_level=info"}), command_json({"log", "set", "--ctld", names, "log_level=debug"})}));
  }
  int answered = 0;
  for (pid_t pid : users) answered += testsupport::end_request_flood(pid) ? 1 : 0;
  thread_nap(3000000);
  const long long after = bench::rss_kib(daemon);
  const double grown = static_cast<double>(after - before) / 1024.0;
  report("  brenlod's memory 3 s after 100 users' two 1 MB level changes (MiB)",
         fmt("%+.1f", grown) + " (" + std::to_string(answered) + " answered)", "<= +32",
         grown <= 32 && answered == 100);
  return ok;
}

// A child that becomes uid and sends one command (the JSON text of its
// "command_args") on a session of its own; hangUp: it closes at once, else
// it waits for the reply. Its exit status tells the outcome (see
// request_outcome). Its pid, -1 when it could not be made.
pid_t start_one_request(const std::string& path, int uid, const std::string& args, bool hangUp) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  sockaddr_un addr;
  if (!testsupport::become_uid(uid) || !testsupport::unix_address_of(addr, path)) _exit(2);
  int fd = -1;
  std::string buffered, payload;
  const std::string session = testsupport::open_cli_session(fd, addr, buffered);
  if (session.empty()) _exit(3);
  if (hangUp) _exit(testsupport::flood_detail::write_all(fd, testsupport::cli_request_frame(session, "O-1", args)) ? 0 : 3);
  if (!testsupport::cli_request(fd, session, "O-1", args, buffered, &payload)) _exit(4);
  if (payload.find("\"status_code\"") == std::string::npos) _exit(0);
  // Refused with its reason ("status_text": "... (reason)"), or failed
  // without one (kvx-hipd's answer never came).
  _exit(payload.find("(") != std::string::npos ? 5 : 6);
}

enum Outcome { ANSWERED, REFUSED, FAILED, UNANSWERED };
Outcome request_outcome(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return UNANSWERED;
  switch (WEXITSTATUS(status)) {
    case 0: return ANSWERED;
    case 5: return REFUSED;
    case 6: return FAILED;
    default: return UNANSWERED;
  }
}

// The lines of text since stamp at level ("ERROR").
int lines_at(const LinesSince& lines, const char* level) {
  int n = 0;
  for (const std::string& line : lines.lines) n += line.compare(1, strlen(level) + 1, std::string(level) + " ") == 0;
  return n;
}

// Users beside kvx-hipd's connection at a 1M bound:
//  - one user, its budget spent, sets TRACE and loops "log levels --hipd"
//    with 120 KiB of names, "service restart" and "log set --ctld
//    log_level=trace", while root asks "service status" once a second: the
//    bytes the log gained against root's status alone for as long (at the
//    shipped levels), its longest line, root's first line;
//  - ten users' restarts, each hung up at once, while kvx-hipd is stopped
//    (SIGSTOP) for a few seconds: how many ran, and the ERROR lines;
//  - 60 users' "log levels --hipd" with 1000 KiB of names at TRACE, three at
//    a time: answered, refused with a reason, failed without one (their
//    request abandoned, kvx-hipd's connection closed) or unanswered.
bool relays_figures(const bench::Programs& shipped, int seconds) {
  std::unique_ptr<bench::Installation> made = at_small_bound(shipped);
  if (made == nullptr) return false;
  bench::Installation& inst = *made;
  bench::run(inst.harbix(), {"log", "write", "--ctld", "text=root-first-line"}, inst.root());
  // kvx-hipd's connection is up once root's relay is answered.
  for (long long end = get_monotonic_time() + 30000000LL; get_monotonic_time() < end; thread_nap(200000)) {
    std::string out;
    bench::run(inst.harbix(), {"log", "levels", "--hipd", "names=other"}, inst.root(), &out);
    if (out.find("other:") != std::string::npos) break;
  }
  auto rootStatusFor = [&](int secs) {
    for (long long next = get_monotonic_time(), end = next + secs * 1000000LL; next < end; next += 1000000) {
      bench::run(inst.harbix(), {"service", "status"}, inst.root());
      const long long wait = next + 1000000 - get_monotonic_time();
      if (wait > 0) thread_nap(wait);
    }
  };
  std::string stamp = newest_stamp(log_text(inst.root()));
  rootStatusFor(seconds);
  const LinesSince alone = lines_since(log_text(inst.root()), stamp);

  constexpr int kLoopUid = 70501;
  const pid_t spend = testsupport::start_request_flood(inst.socket(), kLoopUid, 1, 3,
                                                       {testsupport::logwrite_command(std::string(100, 'u'))});
  testsupport::end_request_flood(spend);
  stamp = newest_stamp(log_text(inst.root()));
  const std::string trace = R"(["log","set","--ctld","log_level=trace"])";
  request_outcome(start_one_request(inst.socket(), kLoopUid, trace, false));
  const pid_t loop = testsupport::start_request_flood(
      inst.socket(), kLoopUid, 1, seconds,
      {R"(["log","levels","--hipd","names=)" + std::string(120 * 1024, 'n') + R"("])", R"(["service","restart"])",
       trace});
  rootStatusFor(seconds);
  const bool ran = testsupport::end_request_flood(loop);
  bench::run(inst.harbix(), {"log", "set", "--ctld", "log_level=info"}, inst.root());
  thread_nap(kSettleUsec);
  std::string text = log_text(inst.root());
  const LinesSince beside = lines_since(text, stamp);
  const double aloneKiB = static_cast<double>(alone.bytes) / 1024.0;
  const double besideKiB = static_cast<double>(beside.bytes) / 1024.0;
  const double goal = 1.5 * aloneKiB + 24;
  report("    root's status once a second alone: bytes added (KiB)", fmt("%.1f", aloneKiB), "(floor)", true);
  report("    the same beside the user's loop (KiB)", fmt("%.1f", besideKiB), "<= " + fmt("%.1f", goal),
         ran && besideKiB <= goal);
  report("    the longest line added (bytes)", std::to_string(beside.longest), "<= 8192", beside.longest <= 8192);
  const bool firstKept = text.find("text=root-first-line\n") != std::string::npos;
  report("    root's first line still in Logs/", firstKept ? "yes" : "NO", "yes", firstKept);

  // Ten restarts, each hung up at once, while kvx-hipd is stopped.
  const pid_t standin = inst.standin();
  stamp = newest_stamp(text);
  kill(standin, SIGSTOP);
  std::vector<pid_t> restarts;
  for (int u = 0; u < 10; ++u) {
    restarts.push_back(start_one_request(inst.socket(), 70510 + u, R"(["service","restart"])", true));
  }
  for (pid_t pid : restarts) request_outcome(pid);
  thread_nap(3000000);
  kill(standin, SIGCONT);
  // Until the log has been quiet for a while.
  for (long long quiet = get_monotonic_time(), end = quiet + 60000000LL, size = -1;
       get_monotonic_time() - quiet < 5000000 && get_monotonic_time() < end;) {
    thread_nap(500000);
    const long long now = static_cast<long long>(log_text(inst.root()).size());
    if (now != size) quiet = get_monotonic_time();
    size = now;
  }
  const LinesSince hungUp = lines_since(log_text(inst.root()), stamp);
  const long long ranRestarts = restarts_in(hungUp.lines);
  const int errors = lines_at(hungUp, "ERROR");
  report("    ten restarts hung up at once, kvx-hipd stopped: how many ran", std::to_string(ranRestarts), "<= 2",
         ranRestarts <= 2);
  report("    their ERROR lines", std::to_string(errors), "0", errors == 0);

  // 60 users' relays of 1000 KiB of names at TRACE, three at a time.
  bench::run(inst.harbix(), {"log", "set", "--ctld", "log_level=trace"}, inst.root());
  int outcomes[4] = {0, 0, 0, 0};
  const std::string huge = R"(["log","levels","--hipd","names=)" + std::string(1000 * 1024, 'h') + R"("])";
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<pid_t> three;
    for (int i = 0; i < 3; ++i) three.push_back(start_one_request(inst.socket(), 70600 + batch * 3 + i, huge, false));
    for (pid_t pid : three) ++outcomes[request_outcome(pid)];
  }
  bench::run(inst.harbix(), {"log", "set", "--ctld", "log_level=info"}, inst.root());
  report("    60 users' 1000 KiB relays at TRACE: answered / refused with a reason",
         std::to_string(outcomes[ANSWERED]) + " / " + std::to_string(outcomes[REFUSED]), "", true);
  report("    failed without one (kvx-hipd's connection closed) / unanswered",
         std::to_string(outcomes[FAILED]) + " / " + std::to_string(outcomes[UNANSWERED]), "0 / 0",
         outcomes[FAILED] == 0 && outcomes[UNANSWERED] == 0);
  return ran;
}

// The same for this build and another (when named), one after the other.
bool relays_case(const bench::Programs& built, const bench::Programs* other, int seconds) {
  printf("a 1M log bound: users' requests to kvx-hipd and their restarts, %d s loops\n", seconds);
  bool ok = true;
  for (int i = 0; i < (other != nullptr ? 2 : 1); ++i) {
    const bench::Programs& programs = i == 0 ? built : *other;
    printf("  %s: %s\n", i == 0 ? "this build" : "KVX_BENCH_BRENLOD", programs.brenlod.c_str());
    ok = relays_figures(programs, seconds) && ok;
  }
  return ok;
}

// What users, each sending one refused protected command, leave at a 1M
// bound, up to the daemon's stop: the reports of dropped lines ("dropped log
// lines of ..."), and every line.
struct RefusedUsers {
  bool ran = false;
  int answered = 0;
  long long reportBytes = 0, reportLines = 0, bytes = 0, lines = 0;
};
RefusedUsers refused_users(const bench::Programs& shipped, int users) {
  RefusedUsers out;
  std::unique_ptr<bench::Installation> made = at_small_bound(shipped);
  if (made == nullptr) return out;
  bench::Installation& inst = *made;
  const std::string stamp = newest_stamp(log_text(inst.root()));
  constexpr int kAtOnce = 25;
  for (int from = 0; from < users; from += kAtOnce) {
    std::vector<pid_t> batch;
    for (int u = from; u < std::min(users, from + kAtOnce); ++u) {
      batch.push_back(testsupport::start_request_sequence(inst.socket(), 71000 + u, {command_json({"service", "stop"})}));
    }
    for (pid_t pid : batch) out.answered += testsupport::end_request_flood(pid) ? 1 : 0;
  }
  // The stop writes out every report still pending.
  if (inst.stopDaemon(30000000) < 0) return out;
  const LinesSince added = lines_since(log_text(inst.root()), stamp);
  for (const std::string& line : added.lines) {
    if (line.find("] dropped log lines of ") == std::string::npos) continue;
    out.reportBytes += static_cast<long long>(line.size()) + 1;
    ++out.reportLines;
  }
  out.bytes = added.bytes;
  out.lines = static_cast<long long>(added.lines.size());
  out.ran = true;
  return out;
}

// The reports of dropped lines that users each refused one request leave,
// for this build and another (when named), side by side.
bool reports_case(const bench::Programs& built, const bench::Programs* other, int users) {
  printf("a 1M log bound: %d users each refused one protected command, to the daemon's stop\n", users);
  constexpr double kGoalKiB = 16;
  bool ok = true;
  for (int i = 0; i < (other != nullptr ? 2 : 1); ++i) {
    const bench::Programs& programs = i == 0 ? built : *other;
    const RefusedUsers r = refused_users(programs, users);
    printf("  %s: %s\n", i == 0 ? "this build" : "KVX_BENCH_BRENLOD", programs.brenlod.c_str());
    const double kib = static_cast<double>(r.reportBytes) / 1024.0;
    report("    reports of dropped lines: KiB (lines)", fmt("%.1f", kib) + " (" + std::to_string(r.reportLines) + ")",
           i == 0 ? fmt("<= %.0f", kGoalKiB) : "", !r.ran || i != 0 || kib <= kGoalKiB);
    report("    everything the users added: KiB (lines)",
           fmt("%.1f", static_cast<double>(r.bytes) / 1024.0) + " (" + std::to_string(r.lines) + ")", "", true);
    report("    users answered", std::to_string(r.answered) + " of " + std::to_string(users), "all",
           r.answered == users);
    ok = ok && r.ran;
  }
  return ok;
}

#ifdef KVX_BENCH_APP
// Bytes of the lines in Logs/ (every brenlod-* file): (INFO and above,
// TRACE and DEBUG).
std::pair<long long, long long> log_bytes_by_kind(const std::string& root) {
  std::pair<long long, long long> bytes{0, 0};
  const std::string text = log_text(root);
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size() - 1;
    const long long n = static_cast<long long>(eol + 1 - at);
    const bool detail = text.compare(at, 7, "[TRACE ") == 0 || text.compare(at, 7, "[DEBUG ") == 0;
    (detail ? bytes.second : bytes.first) += n;
    at = eol + 1;
  }
  return bytes;
}

// What the menu-bar application at rest puts in the log an hour, against a
// user's budget (the daemon logs nothing of its own meanwhile, so every line
// is counted as the application's).
bool run_application_case() {
  printf("the menu-bar application at rest (its start, then %d s at INFO and %d s at TRACE)\n", kAppSeconds,
         kAppSeconds);
  bench::AppRig rig(true);
  const std::string problem = rig.startDaemon();
  if (!problem.empty()) {
    fprintf(stderr, "log_flood_bench: %s\n", problem.c_str());
    return false;
  }
  const std::string root = rig.daemon().root();
  setenv("KVX_INSTALL_DIR", root.c_str(), 1);  // for root's client
  thread_nap(kSettleUsec);
  const auto before = log_bytes_by_kind(root);
  rig.startApp();
  // Started once its lines have stopped coming for a while (a loaded
  // machine starts it slowly).
  auto started = log_bytes_by_kind(root);
  for (long long quiet = get_monotonic_time(), give = quiet + kAppStartLimitUsec;
       get_monotonic_time() - quiet < kAppQuietUsec && get_monotonic_time() < give;) {
    thread_nap(500000);
    const auto now = log_bytes_by_kind(root);
    if (now != started || started == before) quiet = get_monotonic_time();
    started = now;
  }
  thread_nap(kAppSeconds * 1000000LL);
  const auto atInfo = log_bytes_by_kind(root);
  SimpleControlClient client("bench root", "harbix_CLI", "flatCLI");
  ScopedJson reply;
  if (!client.execute(reply, R"({"command_args": ["log", "set", "--ctld", "log_level=trace"]})")) {
    fprintf(stderr, "log_flood_bench: root could not set the level\n");
  }
  const auto set = log_bytes_by_kind(root);
  thread_nap(kAppSeconds * 1000000LL);
  const auto atTrace = log_bytes_by_kind(root);
  const double perHour = 3600.0 / kAppSeconds;
  const double startKiB = static_cast<double>(started.first - before.first) / 1024.0;
  const double infoKiB = startKiB + static_cast<double>(atInfo.first - started.first) * perHour / 1024.0;
  const double traceKiB = static_cast<double>(atTrace.second - set.second) * perHour / 1024.0;
  const double floorBudgetKiB = static_cast<double>(BasicLog::RotatedFileEmitterActor::MIN_MAX_BYTES /
                                                    BasicLog::UserLogBudget::USER_DIVISOR) / 1024.0;
  const double shippedBudgetKiB = static_cast<double>(BasicLog::RotatedFileEmitterActor::DEFAULT_MAX_BYTES /
                                                      BasicLog::UserLogBudget::USER_DIVISOR) / 1024.0;
  report("  its lines at INFO and above in an hour, its start included (KiB)", fmt("%.1f", infoKiB),
         "< " + fmt("%.0f", floorBudgetKiB) + " (budget at 1M)", infoKiB < floorBudgetKiB);
  report("  its TRACE and DEBUG lines in an hour at TRACE (KiB)", fmt("%.0f", traceKiB),
         "(budget " + fmt("%.0f", shippedBudgetKiB) + " at 64M)", true);
  return true;
}
#endif

}  // namespace

int main() {
  int seconds = 30;
  if (!bench::start_table_bench("log_flood_bench", "local users' log floods benchmark", seconds)) return 1;
  if (const char* text = getenv("KVX_BENCH_FLOOD_SECONDS")) {
    const int v = atoi(text);
    if (v > 0) seconds = v;
  }
  const bench::Programs built = bench::built_programs();
  bench::Programs programs = built;
  const char* otherBrenlod = getenv("KVX_BENCH_BRENLOD");
  if (otherBrenlod != nullptr) programs.brenlod = otherBrenlod;
  if (const char* other = getenv("KVX_BENCH_SOURCE_DIR")) programs.sourceDir = other;
  printf("  brenlod: %s\n", programs.brenlod.c_str());
  printf("  %-58s %-26s %-22s %s\n", "figure", "value", "goal", "");
  bool ok = run_case(programs, Case{"INFO, one user's half-frame churn alone", nullptr, false},
                     std::min(seconds, kChurnAloneSeconds));
  ok = run_case(programs, Case{"INFO, four users' logwrite floods and one user's half-frame churn", nullptr, true},
                seconds) && ok;
  ok = run_case(programs, Case{"TRACE, four users' logwrite floods and one user's half-frame churn", "trace", true},
                seconds) && ok;
  int recordSeconds = 300;
  if (const char* text = getenv("KVX_BENCH_RECORD_SECONDS")) {
    const int v = atoi(text);
    if (v > 0) recordSeconds = v;
  }
  ok = records_case(programs, recordSeconds) && ok;
  int reportUsers = 300;
  if (const char* text = getenv("KVX_BENCH_REPORT_USERS")) {
    const int v = atoi(text);
    if (v > 0) reportUsers = v;
  }
  ok = reports_case(built, otherBrenlod != nullptr ? &programs : nullptr, reportUsers) && ok;
  ok = relays_case(built, otherBrenlod != nullptr ? &programs : nullptr, std::min(recordSeconds, 120)) && ok;
#ifdef KVX_BENCH_APP
  ok = run_application_case() && ok;
#endif
  printf("local users' log floods benchmark (load after: %s)\n", bench::load_average().c_str());
  return ok ? 0 : 1;
}
