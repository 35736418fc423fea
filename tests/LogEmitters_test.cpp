#include "LogEmitters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FileUtils.h"
#include "TimeUtils.h"
#include "support/ActorStubs.h"
#include "support/LogCapture.h"
#include "support/SyslogCapture.h"
#include "support/TestFiles.h"
#include "support/TimeZone.h"

namespace {

// The settings files of these tests take their locks in a folder of their own.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-logemit"));

const long long SEC = 1000000LL;
const long long HOUR = 3600 * SEC;
const long long DAY = 24 * HOUR;
// 2019-03-07 05:06:07 UTC
const long long T_2019_03_07_050607 = 1551935167LL * SEC;
// 2019-03-07 13:20:00 UTC
const long long T_2019_03_07_1320 = T_2019_03_07_050607 + 8 * HOUR + 13 * 60 * SEC + 53 * SEC;

using testsupport::capture;
using testsupport::Fields;
using testsupport::LogEntry;
using testsupport::readFile;
using testsupport::StubContext;
using testsupport::TempDir;

void touch(const std::string& path, long long mtimeTicks) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(mtimeTicks / SEC);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(0, utimes(path.c_str(), tv));
}

// Sends one descriptor (1 or 2) into a file for a while; contents() reads
// what was written without any flushing of our own.
class FdCapture {
 public:
  explicit FdCapture(int fd) : m_fd(fd) {
    char name[] = "/tmp/kvx-logemit-out-XXXXXX";
    m_tmp = mkstemp(name);
    m_path = name;
    fflush(nullptr);
    m_saved = dup(fd);
    dup2(m_tmp, fd);
  }
  ~FdCapture() {
    restore();
    close(m_tmp);
    unlink(m_path.c_str());
  }
  void restore() {
    if (m_saved < 0) return;
    dup2(m_saved, m_fd);
    close(m_saved);
    m_saved = -1;
  }
  std::string contents() const { return readFile(m_path); }

 private:
  int m_fd;
  int m_tmp;
  int m_saved;
  std::string m_path;
};

// Pins TZ to UTC for one test and puts the previous value back afterwards.
class PinnedZone : public testsupport::TimeZoneFixture {
 protected:
  void SetUp() override {
    TimeZoneFixture::SetUp();
    useZone("UTC0");
  }
};

BasicLog::LogMessage* make_entry(kvx_loglevel level, const char* text, long long time,
                                 const Fields& fields) {
  BasicLog::LogMessage* m = new BasicLog::LogMessage(level, text, __FILE__, "test", "test");
  m->time = time;
  for (const auto& f : fields) m->add(f.first, f.second);
  return m;
}

// ---------------------------------------------------------------------------
// Scrubbing

TEST(LoggingEscape, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text ~!", "plain text ~!"},
      {"a\tb\nc", "a b c"},
      {"caf\xc3\xa9", "caf??"},
      {std::string("x\x01y\x1fz", 5), "x y z"},
      {"del\x7f", "del?"},
      {"\r\n", "  "},
      {std::string("nul\0end", 7), std::string("nul end", 7)},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    BasicLog::logging_escape(s);
    EXPECT_EQ(c.out, s) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(c.in.size(), s.size());
  }
}

// ---------------------------------------------------------------------------
// The log line

TEST_F(PinnedZone, StandardLineOfStdoutEmitter) {
  struct Case {
    const char* zone;
    kvx_loglevel level;
    const char* text;
    long long time;
    Fields fields;
    const char* line;
  } cases[] = {
      {"UTC0", KVX_LOGLEVEL_WARN, "disk low", T_2019_03_07_050607 + 123456, {{"a", "1"}, {"b", "x"}},
       "[WARNING 2019-03-07 05:06:07.123456] disk low: a=1 b=x"},
      {"UTC0", KVX_LOGLEVEL_INFO, "started", T_2019_03_07_050607, {},
       "[INFO 2019-03-07 05:06:07.000000] started"},
      {"JST-9", KVX_LOGLEVEL_ERROR, "late", T_2019_03_07_050607 + 1, {},
       "[ERROR 2019-03-07 14:06:07.000001] late"},
      {"EST5", KVX_LOGLEVEL_NOTICE, "early", T_2019_03_07_050607, {{"k", ""}},
       "[NOTICE 2019-03-07 00:06:07.000000] early: k="},
      {"UTC0", KVX_LOGLEVEL_DEBUG, "tab\there\nnew caf\xc3\xa9", T_2019_03_07_050607,
       {{"v", "line1\nline2"}},
       "[DEBUG 2019-03-07 05:06:07.000000] tab here new caf??: v=line1 line2"},
  };
  StubContext ctx("console", "stdout_emitter");
  BasicLog::StdoutEmitterActor emitter(ctx);
  for (const Case& c : cases) {
    useZone(c.zone);
    BasicLog::LogMessage* m = make_entry(c.level, c.text, c.time, c.fields);
    FdCapture out(1);
    emitter.processMessage(*m);
    // No fflush here: the emitter must have flushed the line itself.
    std::string written = out.contents();
    out.restore();
    delete m;
    EXPECT_EQ(std::string(c.line) + "\n", written) << c.zone << " " << c.text;
  }
}

TEST_F(PinnedZone, StderrEmitterWritesTheSameLine) {
  StubContext ctx("errors", "stderr_emitter");
  BasicLog::StderrEmitterActor emitter(ctx);
  BasicLog::LogMessage* m =
      make_entry(KVX_LOGLEVEL_WARN, "disk low", T_2019_03_07_050607 + 123456, {{"a", "1"}});
  FdCapture err(2);
  emitter.processMessage(*m);
  std::string written = err.contents();
  err.restore();
  delete m;
  EXPECT_EQ("[WARNING 2019-03-07 05:06:07.123456] disk low: a=1\n", written);
}

TEST_F(PinnedZone, OtherFormatters) {
  BasicLog::LogMessage* m = make_entry(KVX_LOGLEVEL_WARN, "disk \"low\"",
                                       T_2019_03_07_050607 + 123456, {{"a", "1"}, {"b", "x"}});
  BasicLog::LogMessage* bare = make_entry(KVX_LOGLEVEL_INFO, "", T_2019_03_07_050607, {});
  std::string out = "stale";

  BasicLog::levelonly_format_headers(out, *m);
  EXPECT_EQ("[WARNING]", out);
  BasicLog::null_format_headers(out, *m);
  EXPECT_EQ("", out);
  out = "stale";
  BasicLog::null_format_content(out, *m);
  EXPECT_EQ("", out);

  out = "stale";
  BasicLog::json_format_headers(out, *m);
  EXPECT_EQ("{ \"level\":\"WARNING\", \"ticks\":1551935167123456.000000, "
            "\"time\":\"2019-03-07 05:06:07.123456\" }",
            out);

  out = "stale";
  BasicLog::json_format_content(out, *m);
  EXPECT_EQ("{ \"msg\":\"disk \\\"low\\\"\", \"params\":[ { \"a\":\"1\" }, { \"b\":\"x\" } ] }", out);
  BasicLog::json_format_content(out, *bare);
  EXPECT_EQ("{ \"msg\":\"\" }", out);

  useZone("JST-9");
  BasicLog::json_format_headers(out, *bare);
  EXPECT_EQ("{ \"level\":\"INFO\", \"ticks\":1551967567000000.000000, "
            "\"time\":\"2019-03-07 14:06:07.000000\" }",
            out);
  delete m;
  delete bare;
}

TEST_F(PinnedZone, EmergencyEmitterWritesJsonContentFlushed) {
  BasicLog::EmergencyEmitter emitter;
  EXPECT_STREQ("EmergencyEmitter", emitter.emitter_type());
  BasicLog::LogMessage* m =
      make_entry(KVX_LOGLEVEL_ERROR, "bad\tthing", T_2019_03_07_050607 + 1, {{"path", "/x"}});
  FdCapture out(1);
  emitter.processMessage(*m);
  std::string written = out.contents();
  out.restore();
  delete m;
  EXPECT_EQ("[ERROR 2019-03-07 05:06:07.000001] "
            "{ \"msg\":\"bad\\tthing\", \"params\":[ { \"path\":\"/x\" } ] }\n",
            written);
}

// ---------------------------------------------------------------------------
// Factory and the simple emitter actors

TEST(EmitterFactory, MakesTheFiveClassesByExactName) {
  struct Case {
    const char* cls;
    const char* type;  // nullptr: no actor
    bool fileInterface;
  } cases[] = {
      {"null_emitter", "NullEmitter", false},
      {"stdout_emitter", "StdoutEmitter", false},
      {"stderr_emitter", "StderrEmitter", false},
      {"syslog_emitter", "SyslogEmitter", false},
      {"file_emitter", "RotatedFileEmitter", true},
      {"File_emitter", nullptr, false},
      {"threadrunner", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    StubContext ctx("e", c.cls);
    kxsvc::Actor* actor = BasicLog::emitter_factory().makeActor(ctx);
    if (c.type == nullptr) {
      EXPECT_EQ(nullptr, actor) << c.cls;
      continue;
    }
    ASSERT_NE(nullptr, actor) << c.cls;
    BasicLog::Emitter* emitter = nullptr;
    ASSERT_TRUE(actor->findInterface<BasicLog::Emitter>(emitter, "log_emitter")) << c.cls;
    EXPECT_STREQ(c.type, emitter->emitter_type());
    BasicLog::FileEmitterInterface* file = nullptr;
    EXPECT_EQ(c.fileInterface,
              actor->findInterface<BasicLog::FileEmitterInterface>(file, "logfile_emitter"))
        << c.cls;
    EXPECT_EQ(nullptr, actor->findInterface("Log_emitter"));
    EXPECT_EQ(nullptr, actor->findInterface("ThreadReceiver"));
    EXPECT_EQ(3, actor->configReference("target", actor));
    delete actor;
  }
  StringVector classes;
  classes.append("first");
  BasicLog::emitter_factory().reportClasses(classes);
  ASSERT_EQ(6, classes.size());
  EXPECT_EQ("null_emitter", classes[1]);
  EXPECT_EQ("stdout_emitter", classes[2]);
  EXPECT_EQ("stderr_emitter", classes[3]);
  EXPECT_EQ("syslog_emitter", classes[4]);
  EXPECT_EQ("file_emitter", classes[5]);
  EXPECT_EQ(&BasicLog::emitter_factory(), &BasicLog::emitter_factory());
}

TEST(EmitterActors, LifeCycleCompletesAtOnce) {
  const char* classes[] = {"null_emitter", "stdout_emitter", "stderr_emitter", "file_emitter"};
  for (const char* cls : classes) {
    StubContext ctx("e", cls);
    kxsvc::Actor* actor = BasicLog::emitter_factory().makeActor(ctx);
    ASSERT_NE(nullptr, actor);
    EXPECT_EQ(3, actor->configProperty("anything", "x")) << cls;
    EXPECT_TRUE(actor->verifyConfig()) << cls;
    EXPECT_TRUE(actor->asyncStartup()) << cls;
    actor->asyncShutdown();
    EXPECT_TRUE(actor->asyncIsComplete()) << cls;
    delete actor;
  }
}

TEST(SyslogEmitter, RequiredFields) {
  capture();
  struct Case {
    const char* subsystem;  // nullptr: not configured
    const char* category;
    bool ok;
    const char* missing;
  } cases[] = {
      {nullptr, "kvx-test", false, "subsystem"},
      {"com.example", nullptr, false, "category"},
      {"", "", false, "subsystem"},
      {"com.example", "kvx-test", true, nullptr},
  };
  for (const Case& c : cases) {
    StubContext ctx("syslog1", "syslog_emitter");
    BasicLog::SyslogEmitterActor actor(ctx);
    if (c.subsystem != nullptr) {
      EXPECT_EQ(1, actor.configProperty("subsystem", c.subsystem));
    }
    if (c.category != nullptr) {
      EXPECT_EQ(1, actor.configProperty("category", c.category));
    }
    EXPECT_EQ(3, actor.configProperty("Category", "x"));
    capture().take();
    EXPECT_EQ(c.ok, actor.verifyConfig());
    std::vector<LogEntry> logged = capture().take();
    if (c.ok) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(KVX_LOGLEVEL_ERROR, logged[0].level);
    EXPECT_EQ("required config field not present", logged[0].text);
    Fields expected = {{"actor", "syslog1"}, {"field", c.missing}};
    EXPECT_EQ(expected, logged[0].fields);
  }
}

// What the syslog emitter puts on /dev/log, caught in a child whose private
// /dev holds a socket of its own there: each level under its own priority,
// so that a filter by priority (journalctl -p warning) sees what it should.
TEST(SyslogEmitter, EachLevelGoesOutUnderItsOwnPriority) {
  const auto& cases = testsupport::kLevelPriorities;
  const size_t count = sizeof cases / sizeof cases[0];
  testsupport::SyslogCapture got = testsupport::captureSyslog(
      [] {
        StubContext ctx("syslog1", "syslog_emitter");
        BasicLog::SyslogEmitterActor actor(ctx);
        actor.configProperty("subsystem", "com.example");
        actor.configProperty("category", "kvx-test-levels");
        if (!actor.verifyConfig()) _exit(3);
        setlogmask(LOG_UPTO(LOG_DEBUG));
        for (const testsupport::LevelPriority& c : testsupport::kLevelPriorities) {
          actor.send_one_line(c.level, "[headers]", "text");
        }
        // An unknown handle sends nothing.
        const kvx_loglevel_impl bogus = {KVX_LOGLEVEL_CHECK, "X~", "BOGUS", "", 6};
        actor.send_one_line(&bogus, "[headers]", "bogus");
      },
      count);
  if (got.skipped) GTEST_SKIP() << "no private mount namespace for /dev/log";
  const std::vector<std::string>& lines = got.lines;
  ASSERT_EQ(count, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(0u, lines[i].find("<" + std::to_string(LOG_DAEMON | cases[i].priority) + ">"));
    // The content alone: the headers never reach the system log.
    const std::string tail = "]: text";
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(tail, lines[i].substr(lines[i].size() - tail.size()));
  }
}

// A system log that takes its lines slowly (here: not at all until the
// sender is done) never holds up the caller: the emitter's own thread sends,
// and what passes its queue's bound is dropped. The lines that do go out are
// the oldest, in order.
TEST(SyslogEmitter, SlowSystemLogNeverHoldsUpTheCaller) {
  // Six times what the queue holds: enough to fill it and the socket, few
  // enough to be made in time on a loaded machine.
  const int kSent = 300;
  const long long lineBytes = 20000;
  testsupport::SyslogCapture got = testsupport::captureSyslog(
      [&] {
        // Left to the end of the child: its thread may still be sending.
        StubContext* ctx = new StubContext("syslog1", "syslog_emitter");
        BasicLog::SyslogEmitterActor* actor = new BasicLog::SyslogEmitterActor(*ctx);
        actor->configProperty("subsystem", "com.example");
        actor->configProperty("category", "kvx-test-slow");
        if (!actor->verifyConfig()) _exit(3);
        setlogmask(LOG_UPTO(LOG_DEBUG));
        const std::string text(static_cast<size_t>(lineBytes), 's');
        const long long start = get_monotonic_time();
        for (int i = 0; i < kSent; ++i) {
          actor->send_one_line(KVX_LOGLEVEL_INFO, "[headers]", "line " + std::to_string(i) + " " + text);
        }
        // Nothing reads yet: a caller that waited for the system log would
        // never get here in time.
        if (get_monotonic_time() - start > 20 * SEC) _exit(4);
      },
      200);
  if (got.skipped) GTEST_SKIP() << "no private mount namespace for /dev/log";
  ASSERT_FALSE(got.lines.empty()) << "the sender was held up";
  const long long most = BasicLog::SyslogEmitterActor::MAX_PENDING_BYTES / lineBytes + 64;
  EXPECT_LE(static_cast<long long>(got.lines.size()), most);
  for (size_t i = 0; i < got.lines.size(); ++i) {
    EXPECT_NE(std::string::npos, got.lines[i].find("]: line " + std::to_string(i) + " sss")) << i;
  }
}

// ---------------------------------------------------------------------------
// Rotated file emitter

// A file emitter whose clock the test sets.
class ClockedFileEmitter : public BasicLog::RotatedFileEmitterActor {
 public:
  explicit ClockedFileEmitter(kxsvc::ActorContext& ctx) : RotatedFileEmitterActor(ctx) {}
  long long now = T_2019_03_07_1320;
  long long mono = 1000 * SEC;

 protected:
  long long currentTicks() const override { return now; }
  long long monotonicTicks() const override { return mono; }
};

class FileEmitterTest : public PinnedZone {
 protected:
  void SetUp() override {
    PinnedZone::SetUp();
    ASSERT_FALSE(tmp.dir().empty());
    dir = tmp.dir() + "/";
  }
  // Configures, verifies and starts an emitter.
  void start(ClockedFileEmitter& e, const char* interval, const char* prefix, const std::string& d) {
    if (interval != nullptr) {
      ASSERT_EQ(1, e.configProperty("interval", interval));
    }
    ASSERT_EQ(1, e.configProperty("prefix", prefix));
    ASSERT_EQ(1, e.configProperty("dir", d.c_str()));
    ASSERT_TRUE(e.verifyConfig());
    ASSERT_TRUE(e.asyncStartup());
  }
  void line(ClockedFileEmitter& e, const std::string& text, kvx_loglevel level = KVX_LOGLEVEL_INFO) {
    BasicLog::LogMessage* m = make_entry(level, "", e.now, {{"text", text}});
    // The text as a field: the message text itself is cut at 599 bytes.
    if (text.size() < 500) {
      delete m;
      m = make_entry(level, text.c_str(), e.now, {});
    }
    e.processMessage(*m);
    delete m;
  }
  TempDir tmp{"kvx-logemit"};
  std::string dir;
  StubContext ctx{"logfile", "file_emitter"};
};

// A file emitter with a size bound, in an installation folder (the test's
// folder) that also holds a settings file, as the daemon's does.
class BoundedFileEmitterTest : public FileEmitterTest {
 protected:
  void SetUp() override {
    FileEmitterTest::SetUp();
    setenv("KVX_INSTALL_DIR", dir.c_str(), 1);
    conf = dir + "brenlod.conf";
  }
  void TearDown() override {
    unsetenv("KVX_INSTALL_DIR");
    FileEmitterTest::TearDown();
  }
  // maxSize: the "max_size" property, nullptr for none.
  void startBounded(ClockedFileEmitter& e, const char* maxSize, const std::string& d) {
    if (maxSize != nullptr) {
      ASSERT_EQ(1, e.configProperty("max_size", maxSize));
    }
    start(e, "1h", "ctld", d);
  }
  // The emitter's files in d (names starting with "ctld" and ending with
  // ".log"), oldest first: within one period the parts' names grow longer
  // and then sort by name.
  static std::vector<std::string> ownFiles(const std::string& d) {
    std::vector<std::string> names;
    FileUtils::DirectoryContents listing(d);
    for (int i = 0; i < listing.files.size(); ++i) {
      const std::string& n = listing.files[i];
      if (n.rfind("ctld", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
  }
  static long long ownBytes(const std::string& d) {
    long long total = 0;
    for (const std::string& n : ownFiles(d)) total += FileUtils::getFileSize(d + n);
    return total;
  }
  // Every line of the emitter's files.
  static std::vector<std::string> keptLines(const std::string& d) {
    std::vector<std::string> lines;
    for (const std::string& n : ownFiles(d)) {
      std::istringstream in(readFile(d + n));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return lines;
  }
  // The loss reports among lines, as their "lines" and "total" numbers.
  static std::vector<std::pair<long long, long long>> reports(const std::vector<std::string>& lines) {
    std::vector<std::pair<long long, long long>> found;
    const std::string mark = "] removed the oldest log lines to keep the log files within their size bound: lines=";
    for (const std::string& l : lines) {
      const size_t at = l.find(mark);
      if (l.rfind("[WARNING ", 0) != 0 || at == std::string::npos) continue;
      const size_t total = l.find(" total=", at);
      EXPECT_NE(std::string::npos, total) << l;
      EXPECT_NE(std::string::npos, l.find(" max_size=", at)) << l;
      found.emplace_back(atoll(l.c_str() + at + mark.size()), atoll(l.c_str() + total + 7));
    }
    return found;
  }
  std::string conf;
};

TEST_F(FileEmitterTest, ConfigurationTable) {
  struct Case {
    const char* interval;  // nullptr: left at the default
    long long expected;
    bool verifies;
  } cases[] = {
      {nullptr, DAY, true},     {"1h", HOUR, true},           {"12h", 12 * HOUR, true},
      {"1 min", 60 * SEC, true}, {"500 usec", 500, false},    {"10", 0, false},
      {"1000 usec", 1000, true}, {"-1h", -HOUR, false},       {"bogus", 0, false},
  };
  for (const Case& c : cases) {
    ClockedFileEmitter e(ctx);
    if (c.interval != nullptr) {
      EXPECT_EQ(1, e.configProperty("interval", c.interval));
    }
    EXPECT_EQ(c.expected, e.interval()) << (c.interval ? c.interval : "default");
    EXPECT_EQ(c.verifies, e.verifyConfig()) << (c.interval ? c.interval : "default");
  }
  ClockedFileEmitter e(ctx);
  std::string install;
  FileUtils::getBinariesDirectory(install);
  EXPECT_EQ(install, e.dir());
  EXPECT_EQ("", e.prefix());
  EXPECT_EQ(3, e.configProperty("Prefix", "x"));
  EXPECT_EQ(3, e.configProperty("directory", "/tmp/"));
}

TEST_F(FileEmitterTest, HourlyRotationCleansUpOutdatedFiles) {
  ClockedFileEmitter e(ctx);
  const long long old = T_2019_03_07_1320 - 40 * DAY;
  const long long recent = T_2019_03_07_1320 - 29 * DAY;
  // This emitter's own outdated files, of every name form.
  touch(dir + "ctld20190101-10.log", old);
  touch(dir + "ctld20190101.log", old);
  touch(dir + "ctld20190101-1000.log", old);
  touch(dir + "ctld20190101-10.2.log", old);
  // Kept: recent, or not this emitter's file.
  touch(dir + "ctld20190206-10.log", recent);
  touch(dir + "ctld.conf", old);
  touch(dir + "ctld.json", old);
  touch(dir + "ctld20190101-10.log.bak", old);
  touch(dir + "other20190101-10.log", old);
  ASSERT_EQ(0, mkdir((dir + "ctld20190101-11.log").c_str(), 0755));

  start(e, "1h", "ctld", dir);
  std::string current;
  e.getCurrentFilename(current);
  EXPECT_EQ("", current) << "the file opens with the first line";

  capture().take();
  line(e, "first");
  e.getCurrentFilename(current);
  EXPECT_EQ(dir + "ctld20190307-13.log", current);
  EXPECT_FALSE(FileUtils::pathExists(dir + "ctld20190101-10.log"));
  EXPECT_FALSE(FileUtils::pathExists(dir + "ctld20190101.log"));
  EXPECT_FALSE(FileUtils::pathExists(dir + "ctld20190101-1000.log"));
  EXPECT_FALSE(FileUtils::pathExists(dir + "ctld20190101-10.2.log"));
  for (const char* kept : {"ctld20190206-10.log", "ctld.conf", "ctld.json", "ctld20190101-10.log.bak",
                           "other20190101-10.log", "ctld20190101-11.log"}) {
    EXPECT_TRUE(FileUtils::pathExists(dir + kept)) << kept;
  }
  int removals = 0;
  for (const auto& entry : capture().take()) {
    if (entry.text != "removing outdated logfile") continue;
    ++removals;
    ASSERT_EQ(1u, entry.fields.size());
    EXPECT_EQ("filename", entry.fields[0].first);
    EXPECT_EQ(0u, entry.fields[0].second.rfind(dir + "ctld2019010", 0)) << entry.fields[0].second;
  }
  EXPECT_EQ(4, removals);

  // Same period: same file, no clean-up.
  touch(dir + "ctld20190102-10.log", old);
  e.now += 30 * 60 * SEC;  // 13:50
  line(e, "second");
  EXPECT_TRUE(FileUtils::pathExists(dir + "ctld20190102-10.log"));

  // Next hour: clean-up first, then the new file.
  e.now += 10 * 60 * SEC + SEC;  // 14:00:01
  line(e, "third");
  e.getCurrentFilename(current);
  EXPECT_EQ(dir + "ctld20190307-14.log", current);
  EXPECT_FALSE(FileUtils::pathExists(dir + "ctld20190102-10.log"));

  EXPECT_EQ("[INFO 2019-03-07 13:20:00.000000] first\n[INFO 2019-03-07 13:50:00.000000] second\n",
            readFile(dir + "ctld20190307-13.log"));
  EXPECT_EQ("[INFO 2019-03-07 14:00:01.000000] third\n", readFile(dir + "ctld20190307-14.log"));
  struct stat st;
  ASSERT_EQ(0, stat((dir + "ctld20190307-14.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  // Shutdown closes the file; a later line opens it again and appends.
  e.asyncShutdown();
  EXPECT_TRUE(e.asyncIsComplete());
  e.getCurrentFilename(current);
  EXPECT_EQ("", current);
  line(e, "after");
  e.getCurrentFilename(current);
  EXPECT_EQ(dir + "ctld20190307-14.log", current);
  EXPECT_EQ("[INFO 2019-03-07 14:00:01.000000] third\n[INFO 2019-03-07 14:00:01.000000] after\n",
            readFile(dir + "ctld20190307-14.log"));
}

TEST_F(FileEmitterTest, FileNamesFollowIntervalAndLocalTime) {
  struct Case {
    const char* zone;
    const char* interval;
    const char* name;
  } cases[] = {
      {"UTC0", nullptr, "ctld20190307.log"},
      {"UTC0", "1 day", "ctld20190307.log"},
      {"UTC0", "1h", "ctld20190307-13.log"},
      {"UTC0", "1 min", "ctld20190307-1320.log"},
      {"UTC0", "12h", "ctld20190307-120000.log"},
      {"UTC0", "2h", "ctld20190307-120000.log"},
      {"JST-9", "1h", "ctld20190307-22.log"},
      {"JST-11", "1 day", "ctld20190308.log"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    TempDir own("kvx-logemit");
    std::string d = own.dir() + "/";
    ClockedFileEmitter e(ctx);
    start(e, c.interval, "ctld", d);
    line(e, "x");
    std::string current;
    e.getCurrentFilename(current);
    EXPECT_EQ(d + c.name, current) << c.zone << " " << (c.interval ? c.interval : "default");
    e.asyncShutdown();
  }
}

TEST_F(FileEmitterTest, EmptyPrefixRemovesNothing) {
  const long long old = T_2019_03_07_1320 - 400 * DAY;
  touch(dir + "20180101.log", old);
  touch(dir + "notes.txt", old);
  touch(dir + "brenlod.conf", old);
  ClockedFileEmitter e(ctx);
  start(e, nullptr, "", dir);
  line(e, "one");
  e.now += DAY;  // a new period runs the clean-up again
  line(e, "two");
  EXPECT_TRUE(FileUtils::pathExists(dir + "20180101.log"));
  EXPECT_TRUE(FileUtils::pathExists(dir + "notes.txt"));
  EXPECT_TRUE(FileUtils::pathExists(dir + "brenlod.conf"));
  EXPECT_EQ("[INFO 2019-03-07 13:20:00.000000] one\n", readFile(dir + "20190307.log"));
  EXPECT_EQ("[INFO 2019-03-08 13:20:00.000000] two\n", readFile(dir + "20190308.log"));
}

TEST_F(FileEmitterTest, DirWithoutSlashWritesAndCleansBesideIt) {
  const long long old = T_2019_03_07_1320 - 40 * DAY;
  // The files are named dir + name, so they lie beside "logs" and start with it.
  touch(dir + "logsctld20190101.log", old);
  touch(dir + "logs.txt", old);
  ClockedFileEmitter e(ctx);
  start(e, nullptr, "ctld", dir + "logs");
  line(e, "x");
  std::string current;
  e.getCurrentFilename(current);
  EXPECT_EQ(dir + "logsctld20190307.log", current);
  EXPECT_TRUE(FileUtils::fileExists(current));
  EXPECT_FALSE(FileUtils::pathExists(dir + "logsctld20190101.log"));
  EXPECT_TRUE(FileUtils::pathExists(dir + "logs.txt"));
}

TEST_F(FileEmitterTest, UnopenableFileDropsLinesUntilItOpens) {
  ClockedFileEmitter e(ctx);
  std::string missing = dir + "no/such/";
  start(e, nullptr, "ctld", missing);
  line(e, "lost");
  std::string current;
  e.getCurrentFilename(current);
  EXPECT_EQ("", current);
  // The folder appears (one level is made by the emitter itself).
  ASSERT_EQ(0, mkdir((dir + "no").c_str(), 0755));
  line(e, "kept");
  e.getCurrentFilename(current);
  EXPECT_EQ(missing + "ctld20190307.log", current);
  EXPECT_EQ("[INFO 2019-03-07 13:20:00.000000] kept\n", readFile(current));
}

// ---------------------------------------------------------------------------
// The size bound of the file emitter

TEST_F(BoundedFileEmitterTest, BoundComesFromTheActorFile) {
  const long long DEF = BasicLog::RotatedFileEmitterActor::DEFAULT_MAX_BYTES;
  const long long MIN = BasicLog::RotatedFileEmitterActor::MIN_MAX_BYTES;
  // The most: 4 GiB, and no more than a tenth of the file system.
  long long most = BasicLog::RotatedFileEmitterActor::MAX_MAX_BYTES;
  struct statvfs fs;
  ASSERT_EQ(0, statvfs(dir.c_str(), &fs));
  most = std::min(most, static_cast<long long>(fs.f_blocks / 10) * static_cast<long long>(fs.f_frsize));
  most = std::max(most, MIN);
  struct Case {
    const char* maxSize;  // nullptr: no "max_size"
    long long expected;
    bool reported;  // an unusable value is reported (once)
  } cases[] = {
      {nullptr, DEF, false},
      {"", DEF, false},
      {"64M", 64 << 20, false},
      {"2M", 2 << 20, false},
      {"3m", 3 << 20, false},
      {"1048577", 1048577, false},
      {"2048k", 2 << 20, false},
      {"1G", std::min(1LL << 30, most), false},
      {"100G", most, false},
      // Tiny values meet the floor.
      {"100", MIN, false},
      {"512K", MIN, false},
      {"1", MIN, false},
      // Unusable values give the default.
      {"0", DEF, true},
      {"-5M", DEF, true},
      {"abc", DEF, true},
      {"64 M", DEF, true},
      {" 64M", DEF, true},
      {"5T", DEF, true},
      {"2MB", DEF, true},
      {"2M & 3M", DEF, true},
      {"\"2M\"", DEF, true},
      {"99999999999999999999", DEF, true},
      {"9999999999G", DEF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize != nullptr ? c.maxSize : "none");
    ClockedFileEmitter e(ctx);
    capture().take();
    startBounded(e, c.maxSize, dir);
    EXPECT_EQ(c.expected, e.maxBytes());
    e.now += HOUR;  // settled again with the next file: reported once only
    line(e, "x");
    EXPECT_EQ(c.expected, e.maxBytes());
    int reported = 0;
    for (const auto& entry : capture().take()) {
      if (entry.text != "unusable log size setting, using the default") continue;
      ++reported;
      EXPECT_EQ(KVX_LOGLEVEL_WARN, entry.level);
      EXPECT_EQ("logfile", entry.field("actor"));
      EXPECT_EQ("max_size", entry.field("property"));
      EXPECT_EQ(c.maxSize, entry.field("value"));
    }
    EXPECT_EQ(c.reported ? 1 : 0, reported);
    e.asyncShutdown();
  }
}

// An older actor file names a settings file and a key for the bound: both
// are taken (the actor file still loads) and ignored, whatever the settings
// file holds, with one NOTICE.
TEST_F(BoundedFileEmitterTest, SettingsFileNoLongerSetsTheBound) {
  const long long DEF = BasicLog::RotatedFileEmitterActor::DEFAULT_MAX_BYTES;
  struct Case {
    const char* maxSize;
    long long expected;
  } cases[] = {{nullptr, DEF}, {"2M", 2 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize != nullptr ? c.maxSize : "none");
    ASSERT_TRUE(testsupport::writeFileMode(conf, "log.max_size=1M\n", 0644));
    ClockedFileEmitter e(ctx);
    capture().take();
    ASSERT_EQ(1, e.configProperty("settings_file", conf.c_str()));
    ASSERT_EQ(1, e.configProperty("size_setting", "log.max_size"));
    startBounded(e, c.maxSize, dir);
    EXPECT_EQ(c.expected, e.maxBytes());
    ASSERT_TRUE(testsupport::writeFileMode(conf, "log.max_size=4G\n", 0644));
    e.now += HOUR;
    line(e, "x");
    EXPECT_EQ(c.expected, e.maxBytes());
    int notices = 0;
    for (const auto& entry : capture().take()) {
      if (entry.text.find("ignoring its settings_file and size_setting") == std::string::npos) continue;
      ++notices;
      EXPECT_EQ(KVX_LOGLEVEL_NOTICE, entry.level);
      EXPECT_EQ("logfile", entry.field("actor"));
    }
    EXPECT_EQ(1, notices);
    e.asyncShutdown();
  }
}

// Files left from before a start that pass the bound are removed with the
// first line, and one NOTICE says how many; their lines are counted without
// reading a large file whole (its first part gives the length of its lines).
TEST_F(BoundedFileEmitterTest, StartRemovalsAreNoticedAndCounted) {
  struct Case {
    std::vector<std::pair<std::string, long long>> existing;  // name, lines of 64 bytes
    long long files;  // removed at start
    long long lines;  // counted as lost
  } cases[] = {
      {{}, 0, 0},
      {{{"ctld20190306-10.log", 100}, {"ctld20190306-11.log", 100}}, 0, 0},
      // 6 MiB in one old file (read only in part) and 16 KiB in a later one.
      {{{"ctld20190306-10.log", 98304}, {"ctld20190306-11.log", 256}}, 1, 98304},
      // Eight full parts of an earlier period: the oldest go until the
      // first line fits beside the rest.
      {{{"ctld20190306-10.log", 2048},
        {"ctld20190306-10.2.log", 2048},
        {"ctld20190306-10.3.log", 2048},
        {"ctld20190306-10.4.log", 2048},
        {"ctld20190306-10.5.log", 2048},
        {"ctld20190306-10.6.log", 2048},
        {"ctld20190306-10.7.log", 2048},
        {"ctld20190306-10.8.log", 2048}},
       1, 2048},
  };
  const std::string row = std::string(63, 'r') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing.size());
    TempDir own("kvx-logemit");
    const std::string d = own.dir() + "/";
    for (const auto& f : c.existing) {
      std::string body;
      body.reserve(static_cast<size_t>(f.second) * row.size());
      for (long long i = 0; i < f.second; ++i) body += row;
      ASSERT_TRUE(testsupport::writeFileMode(d + f.first, body, 0644));
    }
    ClockedFileEmitter e(ctx);
    capture().take();
    startBounded(e, "1M", d);
    line(e, "first");
    line(e, "second");
    std::vector<LogEntry> notices;
    for (const auto& entry : capture().take()) {
      if (entry.text == "removed old log files at start to keep the log files within their size bound") {
        notices.push_back(entry);
      }
    }
    if (c.files == 0) {
      EXPECT_TRUE(notices.empty());
      EXPECT_TRUE(reports(keptLines(d)).empty());
      continue;
    }
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(KVX_LOGLEVEL_NOTICE, notices[0].level);
    EXPECT_EQ(std::to_string(c.files), notices[0].field("files"));
    EXPECT_EQ(std::to_string(1 << 20), notices[0].field("max_size"));
    EXPECT_LE(ownBytes(d), 1 << 20);
    auto found = reports(keptLines(d));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(c.lines, found[0].first);
  }
}

// A flood of lines three times the bound: the files never pass it, the
// oldest lines go first, and the loss is reported once a minute in a line
// that survives the flood.
TEST_F(BoundedFileEmitterTest, FloodKeepsTheBoundAndItsReport) {
  const long long bound = 1 << 20;  // the floor: parts of 128 KiB
  ClockedFileEmitter e(ctx);
  startBounded(e, "1", dir);
  ASSERT_EQ(bound, e.maxBytes());
  long long sent = 0;
  long long worst = 0;
  auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      line(e, "flood " + std::to_string(sent) + " " + std::string(1000, 'f'));
      ++sent;
      worst = std::max(worst, ownBytes(dir));
    }
  };
  line(e, "first line of the day");
  line(e, "early warning", KVX_LOGLEVEL_WARN);
  sent += 2;
  flood(3000);
  EXPECT_LE(worst, bound);
  EXPECT_GT(ownBytes(dir), bound - 2 * (bound / 8));

  // The day's first lines are gone, and a single report (the first loss is
  // reported at once, the rest waits for the minute) says so.
  std::vector<std::string> kept = keptLines(dir);
  for (const std::string& l : kept) {
    EXPECT_EQ(std::string::npos, l.find("first line of the day"));
    EXPECT_EQ(std::string::npos, l.find("early warning"));
  }
  auto found = reports(kept);
  ASSERT_EQ(1u, found.size());
  EXPECT_GT(found[0].first, 100);  // at least the first part's lines
  EXPECT_EQ(found[0].first, found[0].second);
  // The file with the report is no longer the newest: other files went
  // before it.
  std::vector<std::string> files = ownFiles(dir);
  EXPECT_EQ(files.end(), std::find(files.begin(), files.end(), "ctld20190307-13.log")) << "the first part is gone";
  std::string current;
  e.getCurrentFilename(current);
  EXPECT_EQ(0u, current.rfind(dir + "ctld20190307-13.", 0)) << current;
  EXPECT_EQ(std::string::npos, readFile(current).find("] removed the oldest log lines"));

  // Within the minute: losses, no report.
  e.mono += 59 * SEC;
  flood(500);
  EXPECT_EQ(1u, reports(keptLines(dir)).size());
  // The minute is over: the next line brings the report first.
  e.mono += SEC;
  flood(1);
  kept = keptLines(dir);
  found = reports(kept);
  ASSERT_EQ(2u, found.size());
  EXPECT_GT(found[1].first, 0);
  EXPECT_EQ(found[0].second + found[1].first, found[1].second);
  EXPECT_EQ(" " + std::string(1000, 'f'), kept.back().substr(kept.back().size() - 1001));
  EXPECT_NE(std::string::npos, kept[kept.size() - 2].find("] removed the oldest log lines"));

  // Losses left at shutdown are reported then; every line sent is either
  // kept or counted.
  e.mono += SEC;
  flood(300);
  e.asyncShutdown();
  EXPECT_LE(worst, bound);
  EXPECT_LE(ownBytes(dir), bound);
  kept = keptLines(dir);
  found = reports(kept);
  ASSERT_FALSE(found.empty());
  const long long reportsWritten = 3;
  EXPECT_EQ(sent + reportsWritten - static_cast<long long>(kept.size()), found.back().second);
  EXPECT_NE(std::string::npos, kept.back().find("] removed the oldest log lines"));
}

TEST_F(BoundedFileEmitterTest, LinesGoOnInTheNewestPart) {
  struct Case {
    std::vector<std::pair<std::string, size_t>> existing;  // name, bytes
    const char* current;
  } cases[] = {
      {{}, "ctld20190307-13.log"},
      {{{"ctld20190307-12.log", 10}, {"ctld20190307-12.4.log", 10}}, "ctld20190307-13.log"},
      {{{"ctld20190307-13.log", 10}, {"ctld20190307-13.3.log", 10}}, "ctld20190307-13.3.log"},
      // A part past its share (an earlier, larger bound) is left as it is.
      {{{"ctld20190307-13.log", 200000}}, "ctld20190307-13.2.log"},
      {{{"ctld20190307-13.log", 10}, {"ctld20190307-13.02.log", 10}, {"ctld20190307-13.x.log", 10}},
       "ctld20190307-13.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    TempDir own("kvx-logemit");
    const std::string d = own.dir() + "/";
    for (const auto& f : c.existing) ASSERT_TRUE(testsupport::writeFileMode(d + f.first, std::string(f.second, 'x'), 0644));
    ClockedFileEmitter e(ctx);
    startBounded(e, "1M", d);
    line(e, "x");
    std::string current;
    e.getCurrentFilename(current);
    EXPECT_EQ(d + c.current, current);
    EXPECT_EQ("[INFO 2019-03-07 13:20:00.000000] x\n", readFile(current).substr(readFile(current).size() - 36));
  }
}

TEST_F(BoundedFileEmitterTest, LineLongerThanAPartIsCut) {
  ClockedFileEmitter e(ctx);
  startBounded(e, "1M", dir);
  line(e, "short");
  line(e, std::string(300000, 'L'));
  line(e, "after");
  std::vector<std::string> files = ownFiles(dir);
  ASSERT_EQ(3u, files.size());
  for (const std::string& f : files) EXPECT_LE(FileUtils::getFileSize(dir + f), (1 << 20) / 8) << f;
  const std::string cut = readFile(dir + "ctld20190307-13.2.log");
  // One line, cut so that a loss report still fits beside it.
  EXPECT_EQ(static_cast<size_t>((1 << 20) / 8 - 256), cut.size());
  EXPECT_EQ(cut.size() - 1, cut.find('\n'));
  EXPECT_EQ("[INFO 2019-03-07 13:20:00.000000] after\n", readFile(dir + "ctld20190307-13.3.log"));
}

TEST(LogfilePeriodFiles, NewestFirstWithinThePeriod) {
  TempDir tmp("kvx-logemit");
  const std::string d = tmp.dir() + "/";
  for (const char* name : {"b-20190307.log", "b-20190307.2.log", "b-20190307.3.log", "b-20190307.5.log",
                           "b-20190306.log", "b-20190306.2.log", "b-20190307-13.log", "b-20190307-13.2.log",
                           "b-20190307-14.log", "x.20190307.log", "x.20190307.2.log", "b-20190307.02.log",
                           "b-20190307.2.log.bak", "c-20190307.2.log"}) {
    ASSERT_TRUE(testsupport::writeFileMode(d + name, "x\n", 0644));
  }
  ASSERT_EQ(0, mkdir((d + "b-20190307.4.log").c_str(), 0755));
  struct Case {
    std::string current;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {d + "b-20190307.log", {d + "b-20190307.log"}},
      {d + "b-20190307.2.log", {d + "b-20190307.2.log", d + "b-20190307.log"}},
      // A folder is no part; parts after the current one are not read.
      {d + "b-20190307.5.log", {d + "b-20190307.5.log", d + "b-20190307.3.log", d + "b-20190307.2.log",
                                d + "b-20190307.log"}},
      {d + "b-20190307-13.2.log", {d + "b-20190307-13.2.log", d + "b-20190307-13.log"}},
      {d + "x.20190307.2.log", {d + "x.20190307.2.log", d + "x.20190307.log"}},
      // Names that show no part.
      {d + "x.20190307.log", {d + "x.20190307.log"}},
      {d + "hip.log", {d + "hip.log"}},
      {d + "b.2.log", {d + "b.2.log"}},
      {d + "b-20190307.2.txt", {d + "b-20190307.2.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    std::vector<std::string> got;
    BasicLog::logfile_period_files(got, c.current);
    EXPECT_EQ(c.expected, got);
  }
}

}  // namespace
