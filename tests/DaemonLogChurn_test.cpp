// The daemon's log under local users' loads, end to end.
//
// Churn: one user (uid 65534) runs 8 loops that connect to the control
// socket and close at once, at the INFO level the daemon starts with and at
// TRACE (which that user sets through harbix), with no system log, with one
// that reads at once and with one that takes about 100 datagrams a second.
// The daemon's memory stays bounded during the churn and is handed back
// after it, root's "service status" is answered throughout, and the file log
// keeps up.
//
// Floods: four users loop "support logwrite" and a fifth connects, sends half
// a frame and closes, at INFO and at TRACE: root's lines from before and
// during the flood all stay in Logs/, whose bound the flood would otherwise
// turn over many times, and the warnings about dropped lines name each user.
//
// Texts made of what the redaction looks for: root is answered beside them.
//
// The end: the daemon's last line, "program complete", reaches a system log
// of its own.
//
// The limits are loose (the machine is shared); `make bench` has the figures.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/SocketChurn.h"

namespace {

using e2e::kNobody;

constexpr int kFloodUids[] = {70001, 70002, 70003, 70004};

constexpr int kLoops = 8;
constexpr double kChurnSeconds = 5.0;
// Loose limits: the goals (64 MB during, 16 MB 15 s after, 100 ms) are the
// bench's; these catch memory that grows without bound, or stays. The
// address sanitizer keeps freed memory in quarantine (and hands none back),
// so under it the memory is only held to a far looser bound during the
// churn and not looked at afterwards.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kDuringKiB = 768 << 10;
constexpr bool kMemoryGoesBack = false;
#else
constexpr long long kDuringKiB = 160 << 10;
constexpr bool kMemoryGoesBack = true;
#endif
constexpr long long kAfterKiB = 40 << 10;
constexpr long long kAfterWaitMs = 30000;
constexpr long long kStatusLimitMs = 5000;

long long rssKiB(pid_t pid) {
  const std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atoll(status.c_str() + at + 6);
}

enum class SystemLog { NONE, FAST, SLOW };

struct Case {
  const char* name;
  const char* level;  // set by the user through harbix; nullptr: the start's
  SystemLog systemLog;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The daemon with the command module, its log in files in Logs/ (with the
// given bound) and in the system log, which is devLog (none when empty) in a
// /dev of its own.
class DaemonLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::prepareCommandFolder(m_inst)); }
  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(30000));
    }
  }

  void startDaemon(const std::string& devLog, const char* maxSize = "16M") {
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-churn-" + tag},
                                                  m_inst.root(), "kvx-e2e-churnapp-" + tag);
    w.emitter.clear();  // nothing on standard output: TRACE would fill the test's memory
    w.early = {
        R"({"name": "logfile", "class": "file_emitter", "props": {"dir": ")" + m_inst.path("Logs/") +
            R"(", "prefix": "brenlod-", "interval": "1 day", "max_size": ")" + maxSize + R"("}})",
        R"({"name": "syslog", "class": "syslog_emitter", "props": {"subsystem": "com.korvanenetworks.brenlod", "category": "kvx-e2e-churn"}})"};
    w.logfileEmitter = "logfile";
    e2e::Daemon::Options opt;
    opt.devScratch = m_inst.path("dev-scratch");
    opt.devLog = devLog;
    ASSERT_TRUE(m_inst.makeDir("dev-scratch", 0700));
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w, opt));
  }

  // A system log of the daemon's own, at syslog.sock in the folder.
  std::unique_ptr<testsupport::DatagramReader> systemLog(int perSecond, size_t kept = 0) {
    const std::string sockPath = m_inst.path("syslog.sock");
    std::unique_ptr<testsupport::DatagramReader> reader(new testsupport::DatagramReader(sockPath, perSecond, kept));
    EXPECT_TRUE(reader->valid());
    EXPECT_EQ(0, chmod(sockPath.c_str(), 0666));
    return reader;
  }

  // The day's log files, read whole.
  std::string logText() {
    std::string all;
    FileUtils::DirectoryContents listing(m_inst.path("Logs"));
    for (int i = 0; i < listing.files.size(); ++i) {
      if (listing.files[i].rfind("brenlod-", 0) == 0) all += e2e::readFile(m_inst.path("Logs/") + listing.files[i]);
    }
    return all;
  }

  // The daemon's memory goes back to within kAfterKiB of base (in time;
  // not looked at under the address sanitizer, which keeps freed memory).
  void expectMemoryBack(pid_t daemon, long long base, long long worst) {
    long long after = 0;
    EXPECT_TRUE(!kMemoryGoesBack || e2e::waitFor(
        [&] {
          after = rssKiB(daemon);
          return after - base <= kAfterKiB;
        },
        kAfterWaitMs))
        << "base " << base << " KiB, worst " << worst << " KiB, after " << after << " KiB";
  }

  // Root's "service status" on an open session: its time in ms, -1 without
  // an answer.
  long long statusMs(e2e::Client& root, int n) {
    const std::string id = "S-" + std::to_string(n);
    const long long start = get_monotonic_time();
    ScopedJson reply;
    if (!root.request("harbix_CLI", "flatCLI", id, R"({"command_args": ["service", "status"]})") ||
        !root.waitResponse(id, reply, kStatusLimitMs * 4) || reply.get() == nullptr) {
      return -1;
    }
    return (get_monotonic_time() - start) / 1000;
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
};

class DaemonLogChurn : public DaemonLog, public ::testing::WithParamInterface<Case> {};

TEST_P(DaemonLogChurn, MemoryStaysBoundedAndRootIsAnswered) {
  const Case& c = GetParam();
  std::unique_ptr<testsupport::DatagramReader> reader;
  if (c.systemLog != SystemLog::NONE) reader = systemLog(c.systemLog == SystemLog::SLOW ? 100 : 0);
  startDaemon(c.systemLog == SystemLog::NONE ? "" : m_inst.path("syslog.sock"));
  const pid_t daemon = m_daemon.pid();
  ASSERT_TRUE(e2e::waitFor([&] { return logText().find("] KX Control Daemon starting") != std::string::npos; }, 10000));
  if (c.systemLog != SystemLog::NONE) {
    ASSERT_TRUE(e2e::waitFor([&] { return reader->received() > 0; }, 10000)) << "the system log is the reader's";
  }
  if (c.level != nullptr) {
    const e2e::Outcome set =
        e2e::runHarbix(m_inst, {"log", "set", "--ctld", std::string("log_level=") + c.level}, e2e::RunOptions(kNobody));
    ASSERT_EQ(0, set.status) << set.out;
  }
  e2e::Client root;
  ASSERT_EQ(e2e::Client::READY, root.connect(m_inst.socketPath(), "root", "harbix_CLI"));
  int calls = 0;
  ASSERT_LE(0, statusMs(root, calls++));
  const long long base = rssKiB(daemon);
  ASSERT_GT(base, 0);

  const pid_t churn = testsupport::start_connect_churn(m_inst.socketPath(), kNobody, kLoops, kChurnSeconds);
  ASSERT_GT(churn, 0);
  long long worst = base;
  long long slowest = 0;
  int unanswered = 0;
  const long long end = get_monotonic_time() + static_cast<long long>(kChurnSeconds * 1e6);
  while (get_monotonic_time() < end) {
    const long long ms = statusMs(root, calls++);
    if (ms < 0) ++unanswered;
    slowest = std::max(slowest, ms);
    worst = std::max(worst, rssKiB(daemon));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(testsupport::end_connect_churn(churn)) << "the user's loops connected";
  worst = std::max(worst, rssKiB(daemon));
  EXPECT_EQ(0, unanswered);
  EXPECT_LE(slowest, kStatusLimitMs);
  EXPECT_LE(worst - base, kDuringKiB) << "base " << base << " KiB";

  // The log drains and the memory goes back.
  // (Written again now and then: a log still full drops new lines.)
  const std::string mark = std::string("after-churn-") + c.name;
  long long nextWrite = 0;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        if (get_monotonic_time() >= nextWrite) {
          EXPECT_EQ(0, e2e::runHarbix(m_inst, {"log", "write", "--ctld", "text=" + mark}).status);
          nextWrite = get_monotonic_time() + 3000000;
        }
        return logText().find(mark) != std::string::npos;
      },
      60000))
      << "the file log keeps up";
  expectMemoryBack(daemon, base, worst);
  EXPECT_LE(0, statusMs(root, calls++));
  EXPECT_NE(std::string::npos, logText().find("onSessionClose completed closing session")) << "the connections' lines are written";
}

INSTANTIATE_TEST_SUITE_P(
    UserChurn, DaemonLogChurn,
    ::testing::Values(Case{"InfoNoSystemLog", nullptr, SystemLog::NONE}, Case{"InfoFastSystemLog", nullptr, SystemLog::FAST},
                      Case{"InfoSlowSystemLog", nullptr, SystemLog::SLOW}, Case{"TraceNoSystemLog", "trace", SystemLog::NONE},
                      Case{"TraceFastSystemLog", "trace", SystemLog::FAST},
                      Case{"TraceSlowSystemLog", "trace", SystemLog::SLOW}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct FloodCase {
  const char* name;
  const char* level;  // set by root; nullptr: the start's
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class DaemonLogFlood : public DaemonLog, public ::testing::WithParamInterface<FloodCase> {};

constexpr double kFloodSeconds = 6.0;
constexpr int kRootBefore = 8;

// Root's lines from before and during four users' logwrite floods and a
// fifth user's half-frame churn are all still in Logs/ afterwards: with a
// 1M bound that the flood would turn over many times, no line is removed
// for it at all. Each user is named by a warning about its dropped lines;
// root is answered throughout and the memory stays bounded.
TEST_P(DaemonLogFlood, RootsLinesStayAndTheWarningsNameTheUsers) {
  const FloodCase& c = GetParam();
  startDaemon("", "1M");
  const pid_t daemon = m_daemon.pid();
  ASSERT_TRUE(e2e::waitFor([&] { return logText().find("] KX Control Daemon starting") != std::string::npos; }, 10000));
  if (c.level != nullptr) {
    ASSERT_EQ(0, e2e::runHarbix(m_inst, {"log", "set", "--ctld", std::string("log_level=") + c.level}).status);
  }
  const std::string tag = std::string(c.name) + "-" + std::to_string(get_monotonic_time());
  std::vector<std::string> rootLines;
  for (int i = 0; i < kRootBefore; ++i) {
    rootLines.push_back("root-before-" + tag + "-" + std::to_string(i));
    ASSERT_EQ(0, e2e::runHarbix(m_inst, {"log", "write", "--ctld", "text=" + rootLines.back()}).status);
  }
  e2e::Client root;
  ASSERT_EQ(e2e::Client::READY, root.connect(m_inst.socketPath(), "root", "harbix_CLI"));
  int calls = 0;
  ASSERT_LE(0, statusMs(root, calls++));
  const long long base = rssKiB(daemon);

  std::vector<pid_t> loads{testsupport::start_connect_churn(m_inst.socketPath(), kNobody, kLoops, kFloodSeconds,
                                                            testsupport::half_frame())};
  for (int uid : kFloodUids) {
    loads.push_back(testsupport::start_logwrite_flood(m_inst.socketPath(), uid, 2, kFloodSeconds, 1000));
  }
  for (pid_t pid : loads) ASSERT_GT(pid, 0);
  long long worst = base, slowest = 0;
  int unanswered = 0;
  const long long end = get_monotonic_time() + static_cast<long long>(kFloodSeconds * 1e6);
  while (get_monotonic_time() < end) {
    rootLines.push_back("root-during-" + tag + "-" + std::to_string(rootLines.size()));
    EXPECT_EQ(0, e2e::runHarbix(m_inst, {"log", "write", "--ctld", "text=" + rootLines.back()}).status);
    const long long ms = statusMs(root, calls++);
    if (ms < 0) ++unanswered;
    slowest = std::max(slowest, ms);
    worst = std::max(worst, rssKiB(daemon));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (pid_t pid : loads) EXPECT_TRUE(testsupport::end_connect_churn(pid)) << "the users' loops ran";
  worst = std::max(worst, rssKiB(daemon));
  EXPECT_EQ(0, unanswered);
  EXPECT_LE(slowest, kStatusLimitMs);
  EXPECT_LE(worst - base, kDuringKiB) << "base " << base << " KiB";

  // Root's lines, all of them; the warnings name every user.
  const std::string warning = "] dropped log lines of a user past its budget: uid=";
  std::string all;
  std::vector<std::string> missing;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        all = logText();
        missing.clear();
        for (const std::string& line : rootLines) {
          if (all.find("text=" + line + "\n") == std::string::npos) missing.push_back(line);
        }
        bool named = all.find(warning + std::to_string(kNobody) + " ") != std::string::npos;
        for (int uid : kFloodUids) named = named && all.find(warning + std::to_string(uid) + " ") != std::string::npos;
        return missing.empty() && named;
      },
      30000))
      << missing.size() << " of root's " << rootLines.size() << " lines missing, first "
      << (missing.empty() ? std::string() : missing[0]);
  EXPECT_GT(rootLines.size(), static_cast<size_t>(kRootBefore)) << "root wrote during the flood";
  EXPECT_EQ(std::string::npos, all.find("] removed the oldest log lines")) << "the bound was never reached";
  EXPECT_EQ(std::string::npos, all.find("] dropped log lines to keep the log queue")) << "nothing of root's dropped";

  expectMemoryBack(daemon, base, worst);

  // The stop while other users flood: "program complete" is the last line,
  // after the reports of what they lost.
  loads.clear();
  for (int uid : kFloodUids) {
    loads.push_back(testsupport::start_logwrite_flood(m_inst.socketPath(), uid + 1000, 2, 2, 1000));
  }
  ASSERT_TRUE(e2e::waitFor([&] { return logText().size() > all.size() + 4096; }, 10000));
  ASSERT_TRUE(m_daemon.signal(SIGTERM));
  EXPECT_EQ(0, m_daemon.waitExit(30000));
  for (pid_t pid : loads) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The file that holds it (the log turns over into several) ends with it.
  std::string ending;
  FileUtils::DirectoryContents listing(m_inst.path("Logs"));
  for (int i = 0; i < listing.files.size(); ++i) {
    const std::string text = e2e::readFile(m_inst.path("Logs/") + listing.files[i]);
    if (listing.files[i].rfind("brenlod-", 0) == 0 && text.find("] program complete: name=") != std::string::npos) {
      ending = text.substr(text.rfind('\n', text.size() - 2) + 1);
    }
  }
  EXPECT_NE(std::string::npos, ending.find("] program complete: name=")) << ending;
}

INSTANTIATE_TEST_SUITE_P(UsersFlood, DaemonLogFlood,
                         ::testing::Values(FloodCase{"Info", nullptr}, FloodCase{"Trace", "trace"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Texts made of what the redaction looks for (private key markers without an
// END, empty secret pairs, lines of secret markup, brackets nested before
// one long string) and requests of many distinct secret words, each sent by
// a user of its own so that every one is within its budget and redacted:
// the daemon's work grows with their size only, and root's "service status"
// is answered throughout, at INFO and at TRACE.
TEST_F(DaemonLog, RootIsAnsweredBesideTextsMadeOfWhatTheRedactionLooksFor) {
  constexpr size_t kTextBytes = 200 << 10;  // within a user's burst at the 64M bound
  constexpr double kSeconds = 5.0;
  startDaemon("", "64M");
  ASSERT_TRUE(e2e::waitFor([&] { return logText().find("] KX Control Daemon starting") != std::string::npos; }, 10000));
  e2e::Client root;
  ASSERT_EQ(e2e::Client::READY, root.connect(m_inst.socketPath(), "root", "harbix_CLI"));
  int calls = 0;
  ASSERT_LE(0, statusMs(root, calls++));
  const std::vector<std::string> commands = testsupport::hostile_commands(kTextBytes);
  int uid = 71000;
  for (const char* level : {"info", "trace"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(0, e2e::runHarbix(m_inst, {"log", "set", "--ctld", std::string("log_level=") + level}).status);
    std::vector<pid_t> users;
    for (const std::string& command : commands) {
      users.push_back(testsupport::start_request_flood(m_inst.socketPath(), uid++, 1, kSeconds, {command}));
      ASSERT_GT(users.back(), 0);
    }
    // Answered every time (within statusMs's limit, loose on a busy
    // machine: the figures are the bench's).
    int unanswered = 0;
    const long long end = get_monotonic_time() + static_cast<long long>(kSeconds * 1e6);
    while (get_monotonic_time() < end) {
      if (statusMs(root, calls++) < 0) ++unanswered;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (pid_t pid : users) EXPECT_TRUE(testsupport::end_request_flood(pid)) << "each user was answered";
    EXPECT_EQ(0, unanswered);
  }
  // The markers were redacted as keys, not written.
  const std::string all = logText();
  EXPECT_NE(std::string::npos, all.find("text=<private key removed>"));
  EXPECT_EQ(std::string::npos, all.find("-----BEGIN PRIVATE KEY-----"));
}

// The daemon ends with _exit and never destroys its emitters: the lines its
// system log sender still holds at the end are written out when logging
// stops, so that its own system log ends with "program complete". Here the
// system log hangs until the daemon has been told to stop, with hundreds of
// lines waiting for it.
TEST_F(DaemonLog, TheSystemLogGetsTheLastLine) {
  std::unique_ptr<testsupport::DatagramReader> reader = systemLog(0, 5000);
  reader->hold(true);
  startDaemon(m_inst.path("syslog.sock"));
  auto lines = [&] {
    const std::string all = logText();
    return static_cast<long>(std::count(all.begin(), all.end(), '\n'));
  };
  ASSERT_TRUE(e2e::waitFor([&] { return lines() > 0; }, 10000));
  ASSERT_EQ(0, e2e::runHarbix(m_inst, {"log", "set", "--ctld", "log_level=trace"}).status);
  // Far more than the system log's queue takes (net.unix.max_dgram_qlen).
  for (int i = 0; i < 200 && lines() < 600; ++i) {
    ASSERT_EQ(0, e2e::runHarbix(m_inst, {"log", "write", "--ctld", "text=before-the-end-" + std::to_string(i)}).status);
  }
  ASSERT_GE(lines(), 600);
  ASSERT_TRUE(m_daemon.signal(SIGTERM));
  ASSERT_TRUE(e2e::waitFor([&] { return logText().find("] program complete: name=") != std::string::npos; }, 30000));
  reader->hold(false);
  EXPECT_EQ(0, m_daemon.waitExit(30000));
  std::vector<std::string> texts;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        texts = reader->texts();
        return !texts.empty() && texts.back().find("program complete: name=") != std::string::npos;
      },
      10000))
      << reader->received() << " read, the last: " << (texts.empty() ? std::string() : texts.back());
}

}  // namespace
