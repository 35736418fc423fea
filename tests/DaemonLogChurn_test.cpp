// The daemon under a local user's connect/close churn, end to end: one user
// (uid 65534) runs 8 loops that connect to the control socket and close at
// once, at the INFO level the daemon starts with and at TRACE (which that
// user sets through harbix), with no system log, with one that reads at once
// and with one that takes about 100 datagrams a second. The daemon's memory
// stays bounded during the churn and is handed back after it, root's
// "service status" is answered throughout, and the file log keeps up. The
// limits are loose (the machine is shared); `make bench` has the figures.
#include <sys/stat.h>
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

class DaemonLogChurn : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::prepareCommandFolder(m_inst)); }
  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(30000));
    }
  }

  // The daemon with the command module, its log in files in Logs/ and in
  // the system log, which is devLog (none when empty) in a /dev of its own.
  void startDaemon(const std::string& devLog) {
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-churn-" + tag},
                                                  m_inst.root(), "kvx-e2e-churnapp-" + tag);
    w.emitter.clear();  // nothing on standard output: TRACE would fill the test's memory
    w.early = {
        R"({"name": "logfile", "class": "file_emitter", "props": {"dir": ")" + m_inst.path("Logs/") +
            R"(", "prefix": "brenlod-", "interval": "1 day", "max_size": "16M"}})",
        R"({"name": "syslog", "class": "syslog_emitter", "props": {"subsystem": "com.korvanenetworks.brenlod", "category": "kvx-e2e-churn"}})"};
    w.logfileEmitter = "logfile";
    e2e::Daemon::Options opt;
    opt.devScratch = m_inst.path("dev-scratch");
    opt.devLog = devLog;
    ASSERT_TRUE(m_inst.makeDir("dev-scratch", 0700));
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w, opt));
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

TEST_P(DaemonLogChurn, MemoryStaysBoundedAndRootIsAnswered) {
  const Case& c = GetParam();
  const std::string sockPath = m_inst.path("syslog.sock");
  std::unique_ptr<testsupport::DatagramReader> reader;
  if (c.systemLog != SystemLog::NONE) {
    reader.reset(new testsupport::DatagramReader(sockPath, c.systemLog == SystemLog::SLOW ? 100 : 0));
    ASSERT_TRUE(reader->valid());
    ASSERT_EQ(0, chmod(sockPath.c_str(), 0666));
  }
  startDaemon(c.systemLog == SystemLog::NONE ? "" : sockPath);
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
  long long after = 0;
  EXPECT_TRUE(!kMemoryGoesBack || e2e::waitFor(
      [&] {
        after = rssKiB(daemon);
        return after - base <= kAfterKiB;
      },
      kAfterWaitMs))
      << "base " << base << " KiB, worst " << worst << " KiB, after " << after << " KiB";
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

}  // namespace
