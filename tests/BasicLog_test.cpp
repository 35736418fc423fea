// Logging core: levels, sources, entries and the output life cycle.
#include "BasicLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogEmitters.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "UserLogBudget.h"
#include "support/TestFiles.h"
#include "support/SyslogCapture.h"
#include "support/TimeZone.h"

// Checks the logging library from parsing a level name up to stopping the output thread. Tests of
// single entries give a LogMessageBuilder a KeepingProcessor, so the finished entry can be
// inspected without going through the output. Tests of the output log through LOG(), start, stop
// or dump the output, and read back what emitters attached to it recorded. Those emitters, the
// default level, the users' bound and the output thread belong to the whole process and outlast a
// test. So the tests look for texts with a unique marker, put the output into the state they need
// first, and undo the levels they change.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_TEST)

namespace {

using BasicLog::LogMessage;
using BasicLog::LogMessageBuilder;
using BasicLog::LogMessageProcessor;

// Keeps the entries handed to it instead of queueing them.
class KeepingProcessor : public LogMessageProcessor {
 public:
  // Entries arrive as raw pointers and become this object's to free. References into an entry,
  // such as the tests' m, are valid only while the processor lives.
  ~KeepingProcessor() override {
    for (LogMessage* m : entries) delete m;
  }
  // Takes no lock, so builders that share one processor have to run on one thread.
  void processMessage(LogMessage* entry) override { entries.push_back(entry); }
  std::vector<LogMessage*> entries;
};

// Holds copies of the strings, so a record can be read after the entry it came from is gone.
struct Captured {
  kvx_loglevel level;
  std::string headers;
  std::string content;
  std::string text;
  std::string source;
};

// Records every entry whose text holds "cap::", plus an optional delay
// per recorded entry to simulate a slow output.
class CaptureEmitter : public BasicLog::Emitter {
 public:
  // The filter comes first, so lines that other code in the process logs are neither recorded nor
  // delayed. Formatting and sleeping happen before the lock is taken, which leaves texts() and
  // entries() free to run while a slow entry is in progress. An entry counts as written only after
  // its delay has passed.
  void processMessage(const LogMessage& entry) override {
    std::string text = entry.text();
    if (text.find("cap::") == std::string::npos) return;
    std::string headers, content;
    formatHeaders(headers, entry);
    formatContent(content, entry);
    if (delay_ms.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    std::lock_guard<std::mutex> hold(m);
    got.push_back({entry.level, headers, content, text, entry.source_name});
  }
  // The default formatting would deliver here, but processMessage is overridden and does the
  // recording itself.
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "CaptureEmitter"; }

  // Texts recorded so far that hold prefix, in arrival order.
  std::vector<std::string> texts(const std::string& prefix) {
    // The text may hold prefix anywhere, not just at its start. EmitterMayLogWhileEmitting relies
    // on this when it finds a request and its reply by the id in the middle of both. The result is
    // a copy made under the lock, so the output may go on recording while a test looks at it.
    std::lock_guard<std::mutex> hold(m);
    std::vector<std::string> out;
    for (const Captured& c : got) {
      if (c.text.find(prefix) != std::string::npos) out.push_back(c.text);
    }
    return out;
  }
  // Works like texts() but returns the whole records, for tests that also check level, source or
  // formatted content.
  std::vector<Captured> entries(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(m);
    std::vector<Captured> out;
    for (const Captured& c : got) {
      if (c.text.find(prefix) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  // Atomic because a test sets it while the output thread may be reading it. The emitter is shared
  // by later tests, so whoever raises it has to put it back to 0.
  std::atomic<int> delay_ms{0};

 private:
  // Guards got, which the emitting thread appends to while the test's thread reads it.
  std::mutex m;
  std::vector<Captured> got;
};

// The process-wide capturing emitter, attached once to the output side.
CaptureEmitter& capture() {
  // The static initialiser runs once even if the first calls race, so the emitter is attached a
  // single time and no entry is recorded twice. It is not deleted, so the pointer given to the
  // output stays valid until the process ends. Entries written before the first call are not
  // recorded, so tests call capture() before they log.
  static CaptureEmitter* const c = [] {
    CaptureEmitter* e = new CaptureEmitter();
    BasicLog::add_queued_emitter(e);
    return e;
  }();
  return *c;
}

// A marker unique to this process and call, so parallel cases never mix.
std::string marker(const char* what) {
  // With process id 4321, a first call marker("warm") gives "cap::warm#4321-0::". The "cap::" gets
  // the text past the filter in CaptureEmitter. The closing "::" ends the number, so the marker
  // with counter 1 is not found inside the one with counter 12.
  static std::atomic<int> counter{0};
  return std::string("cap::") + what + "#" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "::";
}

// Polls cond about every 5 ms until it holds or the time is up, so cond has to be cheap and
// repeatable. The steady clock keeps the limit right when the wall clock is changed.
template <typename F>
bool eventually(F cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that became true during the final sleep.
  return cond();
}

// Covers from up to but not including to: (m, 0, 3) logs m0, m1 and m2. NOTICE is above the INFO
// default that LevelRestore puts back, so the lines pass unless a test raises the level.
void log_numbered(const std::string& prefix, int from, int to) {
  for (int i = from; i < to; ++i) {
    KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, prefix + std::to_string(i));
  }
}

// Builds the texts log_numbered produces for the same arguments, in the same order, so the two can
// be compared as whole lists. An empty range gives an empty list.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// For tests that change the default level or install an assert hook. The clean-up runs after a
// failed ASSERT as well, so one failure does not leak into later tests. Levels set on a single
// source are not covered: a test that sets one on LOG() has to undo it itself.
class LevelRestore : public ::testing::Test {
 protected:
  void TearDown() override {
    set_default_loglevel(KVX_LOGLEVEL_INFO);
    setAssertFailure(nullptr);
  }
};

// ---------------------------------------------------------------------------
// Levels

TEST(LogLevels, ParseTable) {
  // Blanks around the text are dropped and case is ignored, but the word has to match whole:
  // "warn" and "warning" are levels, "warnx" falls back to INFO, and "critical" is FATAL while
  // "Crit" is not known. One opening bracket is accepted, two are not. The short forms are decided
  // by letter and tilde alone, so "d~x" still reads as DEBUG.
  struct Case {
    const char* text;
    kvx_loglevel want;
  } cases[] = {
      {nullptr, KVX_LOGLEVEL_INFO},     {"", KVX_LOGLEVEL_INFO},
      {"   ", KVX_LOGLEVEL_INFO},       {"trace", KVX_LOGLEVEL_TRACE},
      {"DEBUG", KVX_LOGLEVEL_DEBUG},    {"Info", KVX_LOGLEVEL_INFO},
      {" notice ", KVX_LOGLEVEL_NOTICE}, {"warn", KVX_LOGLEVEL_WARN},
      {"warning", KVX_LOGLEVEL_WARN},   {"WARNING", KVX_LOGLEVEL_WARN},
      {"warnx", KVX_LOGLEVEL_INFO},     {"err", KVX_LOGLEVEL_ERROR},
      {"[err]", KVX_LOGLEVEL_ERROR},    {"Error", KVX_LOGLEVEL_ERROR},
      {"errors", KVX_LOGLEVEL_INFO},    {"fatal", KVX_LOGLEVEL_FATAL},
      {"panic", KVX_LOGLEVEL_FATAL},    {"EMERG", KVX_LOGLEVEL_FATAL},
      {"emergency", KVX_LOGLEVEL_FATAL}, {"critical", KVX_LOGLEVEL_FATAL},
      {"Crit", KVX_LOGLEVEL_INFO},      {"alert", KVX_LOGLEVEL_FATAL},
      {"w~", KVX_LOGLEVEL_WARN},        {"T~", KVX_LOGLEVEL_TRACE},
      {"d~x", KVX_LOGLEVEL_DEBUG},      {"N~", KVX_LOGLEVEL_NOTICE},
      {"e~", KVX_LOGLEVEL_ERROR},       {"F~", KVX_LOGLEVEL_FATAL},
      {"i~", KVX_LOGLEVEL_INFO},        {"x~", KVX_LOGLEVEL_INFO},
      // Lines of a log file start with the level in brackets.
      {"[WARNING 2019-03-07 05:06:07.123456] disk low", KVX_LOGLEVEL_WARN},
      {"[DEBUG]", KVX_LOGLEVEL_DEBUG},  {"[[debug]", KVX_LOGLEVEL_INFO},
      {"debug: x", KVX_LOGLEVEL_INFO},  {"\tfatal\n", KVX_LOGLEVEL_FATAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_loglevel(c.text), c.want) << "text: " << (c.text ? c.text : "(null)");
  }
}

// The rows run from the least to the most severe level, which the index check at the end of the
// loop depends on. TRACE and DEBUG share syslog priority 7, so a priority cannot be turned back
// into a level. FATAL is 2, syslog's critical, and priorities 1 and 0 are not used.
TEST(LogLevels, NamesAndOrder) {
  struct Case {
    kvx_loglevel level;
    const char* full;
    const char* shortname;
    int syslog;
  } cases[] = {
      {KVX_LOGLEVEL_TRACE, "TRACE", "T~", 7},    {KVX_LOGLEVEL_DEBUG, "DEBUG", "D~", 7},
      {KVX_LOGLEVEL_INFO, "INFO", "I~", 6},      {KVX_LOGLEVEL_NOTICE, "NOTICE", "N~", 5},
      {KVX_LOGLEVEL_WARN, "WARNING", "W~", 4},   {KVX_LOGLEVEL_ERROR, "ERROR", "E~", 3},
      {KVX_LOGLEVEL_FATAL, "FATAL", "F~", 2},
  };
  // Starts below zero so that index 0 passes for the first row. From there each index has to be
  // strictly greater than the one before.
  int prev = -1;
  for (const Case& c : cases) {
    EXPECT_STREQ(loglevel_fullname(c.level), c.full);
    EXPECT_STREQ(loglevel_shortname(c.level), c.shortname);
    EXPECT_EQ(loglevel_to_syslog(c.level), c.syslog);
    // Every full name reads back as its own level.
    EXPECT_EQ(parse_loglevel(c.full), c.level);
    EXPECT_GT(loglevel_index(c.level), prev);
    prev = loglevel_index(c.level);
  }
}

// Global because the hook is a plain function and cannot capture a test's local variable. Tests
// clear it before they install the hook. It has no lock, which suits checks that fail on the
// test's own thread.
std::vector<std::string> g_asserts;
// Drops file and line so that expectations depend on the message alone. A null text is kept as an
// empty string, since a std::string must not be built from null.
void record_assert(const char* file, int line, const char* text) {
  (void)file;
  (void)line;
  g_asserts.push_back(text ? text : "");
}

// KVX_LOGLEVEL_DEFAULT is a placeholder and not a level with a name, so the name functions treat
// it like a bad handle. The hook goes in first, because without one the reports would become log
// entries instead.
TEST_F(LevelRestore, InvalidHandleReportsAndFallsBack) {
  g_asserts.clear();
  setAssertFailure(&record_assert);
  // Carries the check value and plausible names but is not one of the library's own levels. It has
  // to be refused all the same, so a matching check value is not enough to make a handle valid.
  kvx_loglevel_impl fake = {KVX_LOGLEVEL_CHECK, "Q~", "QUIET", "", 1};
  EXPECT_STREQ(loglevel_fullname(KVX_LOGLEVEL_DEFAULT), "<log level>");
  EXPECT_STREQ(loglevel_shortname(KVX_LOGLEVEL_DEFAULT), "X~");
  // 6 is the priority of INFO, the fallback for a handle that is not a level.
  EXPECT_EQ(loglevel_to_syslog(&fake), 6);
  EXPECT_STREQ(loglevel_fullname(&fake), "<log level>");
  // Four calls with a bad handle, four reports: each call reports once and still returns a usable
  // value.
  EXPECT_EQ(g_asserts, std::vector<std::string>(4, "invalid log level"));
}

// ---------------------------------------------------------------------------
// Sources

TEST(LogSources, NameFromPathOrText) {
  // The directory part goes first, then endings are tried in a fixed order. "two.h.cpp" loses
  // .cpp, becomes "two.h", and then loses .h to give "two". "two.cpp.h" does not end in .cpp when
  // that is tried, loses .h, and stays "two.cpp". When nothing is left after the last slash, the
  // anonymous name is used.
  struct Case {
    const char* input;
    const char* name;
  } cases[] = {
      {"/work/src/kvx-basic/ThreadUtils.cpp", "ThreadUtils"},
      {"ThreadUtils", "ThreadUtils"},
      {"x/y/Widget.hpp", "Widget"},
      {"Mixed.c", "Mixed"},
      {"Obj.m", "Obj"},
      {"two.h.cpp", "two"},    // .cpp first, then .h
      {"two.cpp.h", "two.cpp"},  // .h is tested after .cpp
      {".h", ".h"},            // not longer than the ending
      {"dir/", "<anonymous logger>"},
      {"", "<anonymous logger>"},
      {nullptr, "<anonymous logger>"},
  };
  for (const Case& c : cases) {
    BasicLog::Source* s = BasicLog::make_logsource_instance(c.input);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name(), c.name) << "input: " << (c.input ? c.input : "(null)");
    // A source is identified by its reduced name. Both ThreadUtils rows have to reach the same
    // object, and so do the three rows that end up anonymous.
    EXPECT_EQ(BasicLog::find_logsource(c.name), s);
    EXPECT_EQ(BasicLog::make_logsource_instance(c.input), s) << "same source again";
  }
}

// The twelve fixed names hold indexes 0 to 11 whatever else has been registered, and sources made
// later come after them.
TEST(LogSources, FixedNamesComeFirstAndLookupIsExact) {
  StringVector names;
  BasicLog::logsource_instance_list(names);
  const char* fixed[] = {"control", "harbix",    "plugin",    "hydrane", "basiclib", "map2",
                         "oscommon", "ios",      "mapclient", "mapserver", "test",   "other"};
  // At least 12 and not exactly 12, because this process may already have made other sources. It
  // is an ASSERT because the loop below indexes up to 11.
  ASSERT_GE(names.size(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(names[i], fixed[i]);

  BasicLog::Source* made = BasicLog::make_logsource_instance("LookupCase.cpp");
  EXPECT_EQ(BasicLog::find_logsource("LookupCase"), made);
  // A lookup is sensitive to case and does not match by prefix. A miss returns null and creates no
  // source.
  EXPECT_EQ(BasicLog::find_logsource("lookupcase"), nullptr);
  EXPECT_EQ(BasicLog::find_logsource("LookupCas"), nullptr);
  EXPECT_EQ(BasicLog::find_logsource(nullptr), nullptr);
  StringVector after;
  BasicLog::logsource_instance_list(after);
  // Index 12 or higher shows both that the new source is listed and that it did not land among the
  // fixed names.
  EXPECT_GE(after.cased_find("LookupCase"), 12);
}

// A source with its own level ignores the process default, and one without follows each change of
// it at once, although both were made before the change. The sources stay registered under their
// names, so the names are used by this test alone and the own level is cleared before the end.
TEST_F(LevelRestore, OwnLevelOverridesDefault) {
  BasicLog::Source* own = BasicLog::make_logsource_instance("OwnLevelSource");
  BasicLog::Source* plain = BasicLog::make_logsource_instance("PlainLevelSource");
  own->setOwnLevel(KVX_LOGLEVEL_DEBUG);

  set_default_loglevel(KVX_LOGLEVEL_INFO);
  EXPECT_TRUE(own->admits(KVX_LOGLEVEL_DEBUG));
  EXPECT_FALSE(plain->admits(KVX_LOGLEVEL_DEBUG));
  EXPECT_TRUE(plain->admits(KVX_LOGLEVEL_INFO));

  set_default_loglevel(KVX_LOGLEVEL_WARN);
  EXPECT_EQ(get_default_loglevel(), KVX_LOGLEVEL_WARN);
  // The default went up to WARN, but the own level DEBUG still decides for this source.
  EXPECT_TRUE(own->admits(KVX_LOGLEVEL_DEBUG));
  EXPECT_FALSE(plain->admits(KVX_LOGLEVEL_INFO));
  EXPECT_TRUE(plain->admits(KVX_LOGLEVEL_WARN));
  EXPECT_TRUE(plain->admits(KVX_LOGLEVEL_FATAL));

  // A source made now starts at the current default.
  BasicLog::Source* later = BasicLog::make_logsource_instance("LaterLevelSource");
  // The default at creation is copied into the source, while its own level stays at DEFAULT, which
  // means that it follows the default.
  EXPECT_EQ(later->getDefaultLevel(), KVX_LOGLEVEL_WARN);
  EXPECT_EQ(later->getOwnLevel(), KVX_LOGLEVEL_DEFAULT);

  // Back to following the default.
  own->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  // DEBUG is refused now because the default in force is still WARN from above.
  EXPECT_FALSE(own->admits(KVX_LOGLEVEL_DEBUG));

  // DEFAULT (or anything invalid) as the process default means INFO.
  set_default_loglevel(KVX_LOGLEVEL_DEFAULT);
  EXPECT_EQ(get_default_loglevel(), KVX_LOGLEVEL_INFO);
  EXPECT_TRUE(plain->admits(KVX_LOGLEVEL_INFO));
  // A null source admits nothing, not even FATAL.
  EXPECT_FALSE(BasicLog::source_admits(nullptr, KVX_LOGLEVEL_FATAL));
}

// A refused statement must not run its arguments, so callers may put costly expressions into
// add(). The counter in field() shows whether they ran.
TEST_F(LevelRestore, DroppedStatementEvaluatesNoField) {
  int evaluated = 0;
  auto field = [&] {
    ++evaluated;
    return std::string("v");
  };
  // Refuses the INFO and DEBUG statements below. Together they contain three field() calls, and
  // none may run.
  LOG()->setOwnLevel(KVX_LOGLEVEL_WARN);
  KVX_LOG_INFO("cap::dropped").add("f", field());
  KVX_LOG_DEBUG("cap::dropped").add("f", field()).add("g", field());
  EXPECT_EQ(evaluated, 0);
  KVX_LOG_WARN("cap::kept").add("f", field());
  EXPECT_EQ(evaluated, 1);
  // The fixture resets only the default level. Left at WARN, this source would drop the NOTICE
  // lines that later tests wait for.
  LOG()->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
}

// ---------------------------------------------------------------------------
// Entries

TEST(LogEntries, FieldsInCallOrderWithTheirForms) {
  // Declared outside the inner block so that it outlives the builder, which hands its entry over
  // when the block ends.
  KeepingProcessor proc;
  {
    LogMessageBuilder b(proc, "src", KVX_LOGLEVEL_WARN, "disk low", "file.cpp", "fn");
    // 9007199254740993 is 2^53 + 1, which a double cannot represent, so it fails if integers are
    // formatted through floating point. Hex values are padded to eight digits: 255 becomes
    // 000000ff. A wide character outside ASCII becomes one question mark. A null or empty wide
    // text adds no field, so eleven calls give nine fields.
    b.add("text", "a b").addInt("neg", -5).addInt("big", 9007199254740993LL)
        .addHex("hex", 255).addHex("max", 0xFFFFFFFFu).addBool("yes", true)
        .addBool("no", false).addHost("peer", "10.0.0.1", 8080)
        .addWide("wide", L"h\u00e9!").addWide("none", nullptr).addWide("empty", L"");
    EXPECT_TRUE(proc.entries.empty()) << "submitted only when the builder ends";
  }
  ASSERT_EQ(proc.entries.size(), 1u);
  const LogMessage& m = *proc.entries[0];
  EXPECT_EQ(m.level, KVX_LOGLEVEL_WARN);
  EXPECT_STREQ(m.source_name, "src");
  EXPECT_STREQ(m.file, "file.cpp");
  EXPECT_STREQ(m.function, "fn");
  EXPECT_STREQ(m.text(), "disk low");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"text", "a b"}, {"neg", "-5"},     {"big", "9007199254740993"}, {"hex", "000000ff"},
      {"max", "ffffffff"}, {"yes", "true"}, {"no", "false"}, {"peer", "10.0.0.1:8080"},
      {"wide", "h?!"}};
  // Names and values are parallel lists: index i in both belongs to the same field.
  ASSERT_EQ(m.names.size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.names[static_cast<int>(i)], want[i].first);
    EXPECT_EQ(m.values[static_cast<int>(i)], want[i].second);
  }
  // Entry times are microseconds since 1970. The entry was made before this reading, so its time
  // cannot be later, and one minute leaves room for a slow machine.
  long long now = current_time_usec1970();
  EXPECT_LE(m.time, now);
  EXPECT_GT(m.time, now - 60LL * 1000000);
}

// The limit counts bytes. The rows sit on both sides of it, and an empty text has to pass too.
TEST(LogEntries, TextIsCutTo599Bytes) {
  struct Case {
    size_t len;
    size_t kept;
  } cases[] = {{0, 0}, {598, 598}, {599, 599}, {600, 599}, {700, 599}};
  for (const Case& c : cases) {
    KeepingProcessor proc;
    std::string text(c.len, 'x');
    // Marks the last byte to show which end is cut. With 599 bytes the E at index 598 is kept.
    // With 600 it sits at index 599 and is lost, leaving only x.
    if (c.len > 0) text[c.len - 1] = 'E';
    { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_INFO, text, "", ""); }
    ASSERT_EQ(proc.entries.size(), 1u);
    EXPECT_EQ(strlen(proc.entries[0]->text()), c.kept) << "length " << c.len;
    EXPECT_EQ(std::string(proc.entries[0]->text()), text.substr(0, c.kept));
  }
}

// addErrno has to report the error of the call before the log statement, and the caller must still
// find errno unchanged after the entry was built and submitted. That lets code log a failure first
// and act on errno afterwards.
TEST(LogEntries, ErrnoFieldsAfterFailedCall) {
  KeepingProcessor proc;
  errno = 0;
  int fd = open("/nonexistent-dir-for-log-test/x", O_RDONLY | O_CLOEXEC);
  ASSERT_LT(fd, 0);
  // Pins errno before the builder starts, so a wrong value further down can only come from the
  // logging.
  ASSERT_EQ(errno, ENOENT);
  { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_ERROR, "open failed", "", "").addErrno(); }
  EXPECT_EQ(errno, ENOENT) << "logging keeps errno";
  const LogMessage& m = *proc.entries.at(0);
  ASSERT_EQ(m.names.size(), 2);
  EXPECT_EQ(m.names[0], "errmsg");
  EXPECT_EQ(m.values[0], strerror(ENOENT));
  EXPECT_EQ(m.names[1], "errno");
  EXPECT_EQ(m.values[1], std::to_string(ENOENT));
}

// An entry needs a real level for its header and priority, so the DEFAULT placeholder is replaced
// by INFO when the entry is built.
TEST(LogEntries, InvalidLevelIsLoggedAsInfo) {
  KeepingProcessor proc;
  { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_DEFAULT, "x", "", ""); }
  EXPECT_EQ(proc.entries.at(0)->level, KVX_LOGLEVEL_INFO);
}

// The name before the first equals sign is compared as a whole and without case, so "authorized"
// is not taken for "auth". Everything after that sign goes, including further equals signs:
// "token=abc=def" becomes "token=<redacted>". The name keeps the caller's spelling. The authToken
// form with a colon is hidden even without a name in front.
TEST(LogRedaction, Arguments) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"auth=authToken:0123456789ABCDEF", "auth=<redacted>"},
      {"AUTH=authUID:501", "AUTH=<redacted>"},
      {"password=hunter2", "password=<redacted>"},
      {"Password=", "Password=<redacted>"},
      {"token=abc=def", "token=<redacted>"},
      {"authToken:0123456789abcdef", "authToken:<redacted>"},
      {"AUTHTOKEN:ff", "AUTHTOKEN:<redacted>"},
      {"name=bob", "name=bob"},
      {"authorized=yes", "authorized=yes"},
      {"output=json", "output=json"},
      {"profile", "profile"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that the result replaces the old contents instead of being
    // appended.
    std::string out = "stale";
    BasicLog::redact_argument(out, c.arg);
    EXPECT_EQ(out, c.want) << "arg: " << c.arg;
  }
  // A list is joined with single blanks after each argument was redacted, so its harmless words
  // stay readable.
  StringVector args;
  args.append("profile");
  args.append("modify");
  args.append("auth=authToken:DEADBEEF");
  args.append("name=home");
  std::string joined;
  BasicLog::redact_arguments(joined, args);
  EXPECT_EQ(joined, "profile modify auth=<redacted> name=home");
}

// Covers the other ways a value enters a builder: addChecked decides by the field's name,
// addRedacted takes no value at all, and addArgs applies the argument rules to a list.
TEST(LogRedaction, BuilderNeverCarriesTheSecret) {
  KeepingProcessor proc;
  StringVector args;
  args.append("service");
  args.append("auth=authToken:SECRETSECRET");
  {
    LogMessageBuilder(proc, "src", KVX_LOGLEVEL_INFO, "command", "", "")
        .addChecked("password", "SECRETSECRET")
        .addChecked("user", "alice")
        .addRedacted("credentials")
        .addArgs("command_args", args);
  }
  const LogMessage& m = *proc.entries.at(0);
  ASSERT_EQ(m.values.size(), 4);
  EXPECT_EQ(m.values[0], "<redacted>");
  EXPECT_EQ(m.values[1], "alice");
  EXPECT_EQ(m.values[2], "<redacted>");
  EXPECT_EQ(m.values[3], "service auth=<redacted>");
  // A sweep over all the values, in case the secret turns up in a field other than the one it was
  // given to.
  for (int i = 0; i < m.values.size(); ++i) {
    EXPECT_EQ(m.values[i].find("SECRET"), std::string::npos);
  }
}

// A payload is redacted once, as JSON: it stays JSON with its names, and a
// value that holds blanks goes whole; the argument after an empty secret
// pair is its value.
TEST(LogRedaction, PayloadsStayJsonAndArgumentsKeepTheirNeighbours) {
  KeepingProcessor proc;
  StringVector args;
  // "invitation=" and "ONE" are separate arguments. The empty pair marks the next argument as its
  // value, so both are hidden, and "name=home" after them is left alone.
  for (const char* a : {"profile", "create", "P", "invitation=", "ONE", "name=home"}) args.append(a);
  {
    // Inside a JSON string the secret runs to the closing quote, so "ONE TWO" goes whole and the
    // quote itself stays. All the pairs of a Cookie header go together. The payload named
    // "password" is replaced entirely, because its own name is secret.
    LogMessageBuilder(proc, "src", KVX_LOGLEVEL_INFO, "sent", "", "")
        .addJson("payload", R"({ "command_args":[ "logwrite", "invitation=ONE TWO" ], "n":1, "rendering":[ "Cookie: a=1; b=2" ] })")
        .addJson("password", "{ }")
        .addArgs("words", args);
  }
  const LogMessage& m = *proc.entries.at(0);
  ASSERT_EQ(m.values.size(), 3);
  EXPECT_EQ(m.values[0],
            R"({ "command_args":[ "logwrite", "invitation=<redacted>" ], "n":1, "rendering":[ "Cookie: <redacted>" ] })");
  EXPECT_EQ(m.values[1], "<redacted>");
  EXPECT_EQ(m.values[2], "profile create P invitation=<redacted> <redacted> name=home");
}

// Whatever a caller adds, a secret inside a text never reaches an entry: a
// notice from the HIP daemon, a rendered line, a URL, the message itself.
TEST(LogRedaction, SecretsInsideAnyTextAreRedacted) {
  // In free text a secret ends at a blank or an ampersand, so what follows it stays readable. A
  // name that ends in a secret word, such as orvex_password, hides its value. status_code does
  // not, because an error code has to stay in the log.
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"message", "your invitation code=SECRETQ1 expires", "your invitation code=<redacted> expires"},
      {"line", "invitation: SECRETQ2", "invitation: <redacted>"},
      {"url", "kvxhip://x/activate?host=h&code=SECRETQ3&name=n", "kvxhip://x/activate?host=h&code=<redacted>&name=n"},
      {"orvex_password", "SECRETQ4", "<redacted>"},
      {"status_code", "0x10000003", "0x10000003"},
      {"path", "/opt/KorvaneNetworksHIP/Profiles/profile-1", "/opt/KorvaneNetworksHIP/Profiles/profile-1"},
  };
  KeepingProcessor proc;
  {
    // The entry's message takes the same redaction as the field values. Here the secret sits
    // inside a quoted part of it.
    LogMessageBuilder b(proc, "src", KVX_LOGLEVEL_INFO, "pushed text=\"code=SECRETQ5\"", "", "");
    for (const Case& c : cases) b.add(c.name, c.value);
  }
  const LogMessage& m = *proc.entries.at(0);
  EXPECT_EQ(std::string(m.text()).find("SECRETQ"), std::string::npos) << m.text();
  ASSERT_EQ(m.values.size(), static_cast<int>(sizeof cases / sizeof cases[0]));
  // Fields are added in table order, so index i names both the value and the row it is compared
  // with.
  for (int i = 0; i < m.values.size(); ++i) EXPECT_EQ(m.values[i], cases[i].want) << cases[i].name;
}

// ---------------------------------------------------------------------------
// Standard formatting

// The local time zone is UTC while each test runs.
class UtcZone : public testsupport::TimeZoneFixture {
 protected:
  // Headers show local time. Without a fixed zone the expected stamps would depend on the machine
  // that runs the tests.
  void SetUp() override {
    TimeZoneFixture::SetUp();
    useZone("UTC");
  }
};

// A builder stamps the current time, so the tests overwrite time after the entry was submitted.
// 1551935167 seconds are 17962 full days and 18367 seconds, which is 05:06:07. The 123456
// microseconds become the six digits after the point.
TEST_F(UtcZone, StandardLineParts) {
  // 2019-03-07 05:06:07.123456 UTC
  const long long t = 1551935167LL * 1000000 + 123456;
  KeepingProcessor proc;
  { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_WARN, "disk low", "", "").add("a", "1").add("b", "x"); }
  { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_INFO, "started", "", ""); }
  proc.entries[0]->time = t;
  proc.entries[1]->time = 1551935167LL * 1000000;

  std::string h, c;
  BasicLog::standard_format_headers(h, *proc.entries[0]);
  BasicLog::standard_format_content(c, *proc.entries[0]);
  EXPECT_EQ(h, "[WARNING 2019-03-07 05:06:07.123456]");
  EXPECT_EQ(c, "disk low: a=1 b=x");
  // h and c still hold the first entry's text, so these calls also show that the formatters
  // replace what they find.
  BasicLog::standard_format_headers(h, *proc.entries[1]);
  BasicLog::standard_format_content(c, *proc.entries[1]);
  // Whole seconds still print six digits after the point.
  EXPECT_EQ(h, "[INFO 2019-03-07 05:06:07.000000]");
  // The colon belongs to the fields: an entry without fields is its text alone.
  EXPECT_EQ(c, "started");
}

// An emitter relying on the default formatting sends headers and content.
class LineEmitter : public BasicLog::Emitter {
 public:
  // processMessage is not overridden here, so the base class formats the entry and passes the
  // parts on. The bars keep level, headers and content apart in the recorded line.
  void send_one_line(const kvx_loglevel_impl* level, const std::string& headers,
                     const std::string& content) override {
    lines.push_back(std::string(loglevel_shortname(level)) + "|" + headers + "|" + content);
  }
  const char* emitter_type() const override { return "LineEmitter"; }
  std::vector<std::string> lines;
};

TEST_F(UtcZone, DefaultEmitterFormatting) {
  KeepingProcessor proc;
  { LogMessageBuilder(proc, "src", KVX_LOGLEVEL_ERROR, "bad", "", "").addInt("n", 3); }
  // Time 0 makes the expected stamp the start of 1970 in UTC.
  proc.entries[0]->time = 0;
  LineEmitter e;
  e.processMessage(*proc.entries[0]);
  ASSERT_EQ(e.lines.size(), 1u);
  EXPECT_EQ(e.lines[0], "E~|[ERROR 1970-01-01 00:00:00.000000]|bad: n=3");
}

// ---------------------------------------------------------------------------
// Assertions

TEST_F(LevelRestore, AssertHookAndDefault) {
  // The list is shared with the invalid-handle test, so leftovers have to go before the
  // comparison.
  g_asserts.clear();
  setAssertFailure(&record_assert);
  invokeAssertFailure("f.cpp", 12, "hooked");
  EXPECT_EQ(g_asserts, std::vector<std::string>{"hooked"});

  // Without a hook the report also becomes an ERROR entry of "basiclib".
  setAssertFailure(nullptr);
  // Attaches the emitter before the report is made, since entries written earlier would be missed.
  CaptureEmitter& cap = capture();
  std::string m = marker("assert");
  invokeAssertFailure("f.cpp", 12, m.c_str());
  // Null file and null text have to be survived. The line this may produce does not hold the
  // marker, so it is not counted below.
  invokeAssertFailure(nullptr, 3, nullptr);
  // The report is only queued. Dumping hands it to the emitters before the call returns, so the
  // result can be read without waiting.
  BasicLog::logger_dump();
  std::vector<Captured> got = cap.entries(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, KVX_LOGLEVEL_ERROR);
  EXPECT_EQ(got[0].source, "basiclib");
  // The text ends with the closing quote, a blank and a newline.
  EXPECT_EQ(got[0].text, "assert error, f.cpp line 12, \"" + m + "\" \n");
}

// ---------------------------------------------------------------------------
// Output life cycle

using namespace std::chrono_literals;

// Starts the output thread and waits until it has gone idle.
void start_idle_output(CaptureEmitter& cap) {
  // Stops first because logging_startup returns false while the output is running. The ASSERT
  // macros return from the enclosing function, so this helper has to be void.
  ASSERT_TRUE(BasicLog::logging_shutdown());
  ASSERT_TRUE(BasicLog::logging_startup());
  std::string warm = marker("warm");
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, warm);
  // Seeing the warm entry written proves that the thread is up and has worked through the queue.
  ASSERT_TRUE(eventually([&] { return cap.texts(warm).size() == 1; }));
}

// Entries logged while no output runs are kept and written in order once it starts.
TEST(LogOutput, EarlyEntriesAppearAfterStartupInOrder) {
  CaptureEmitter& cap = capture();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  EXPECT_TRUE(BasicLog::logging_complete());
  std::string m = marker("early");
  log_numbered(m, 0, 50);
  // Gives a wrongly running output time to show itself. Without the pause the emptiness check
  // could pass just by being early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cap.texts(m).empty()) << "nothing is written before start-up";

  ASSERT_TRUE(BasicLog::logging_startup());
  // Complete means that the output has ended. It turns false with start-up and true again after
  // the stop, whatever the queue holds.
  EXPECT_FALSE(BasicLog::logging_complete());
  EXPECT_FALSE(BasicLog::logging_startup()) << "already running";
  EXPECT_TRUE(eventually([&] { return cap.texts(m).size() == 50; }));
  EXPECT_EQ(cap.texts(m), numbered(m, 0, 50));
  EXPECT_TRUE(BasicLog::logging_shutdown());
  EXPECT_TRUE(BasicLog::logging_complete());
}

// A stop has to write the whole backlog before it returns. For that reason the result is compared
// directly, without polling.
TEST(LogOutput, StopWritesEveryQueuedEntry) {
  CaptureEmitter& cap = capture();
  start_idle_output(cap);
  // Queued while the output thread idles; the program's last line included.
  std::string m = marker("last");
  log_numbered(m, 0, 250);
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "program complete");
  ASSERT_TRUE(BasicLog::logging_shutdown());
  EXPECT_TRUE(BasicLog::logging_complete());
  std::vector<std::string> want = numbered(m, 0, 250);
  want.push_back(m + "program complete");
  EXPECT_EQ(cap.texts(m), want);
}

TEST(LogOutput, IdleThreadWritesANewEntryAtOnce) {
  CaptureEmitter& cap = capture();
  start_idle_output(cap);
  // Each entry is logged right after the previous one was written, when the
  // thread is about to idle again. A thread that only looked at the queue
  // once a second would need about that long for every one of them.
  const int kRounds = 5;
  // The limit tells the two designs apart: five rounds at about a second each would need around 5
  // s, twice the 2.5 s allowed. Polling in eventually() adds only some 5 ms per round.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::string m = marker("prompt");
    KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m);
    ASSERT_TRUE(eventually([&] { return cap.texts(m).size() == 1; })) << "round " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(BasicLog::logging_shutdown());
}

TEST(LogOutput, CompleteOnlyOnceTheThreadHasEnded) {
  CaptureEmitter& cap = capture();
  start_idle_output(cap);
  // 15 entries at 20 ms each keep the output busy for at least 300 ms, long enough for the loop
  // below to look many times during the stop.
  cap.delay_ms = 20;
  std::string m = marker("slow");
  log_numbered(m, 0, 15);
  std::atomic<bool> done{false};
  bool stopped = false;
  // The stop blocks until the entries are written, so it runs on a thread of its own while this
  // one watches. stopped needs no atomic, since it is read only after join().
  std::thread stopper([&] {
    stopped = BasicLog::logging_shutdown();
    done = true;
  });
  int earlyComplete = 0;
  while (!done) {
    // The order matters: complete is read first, the count second. The other way round, the count
    // could be read at 14, the last entry written and the thread ended, and complete would then
    // look too early.
    if (BasicLog::logging_complete() && cap.texts(m).size() < 15) ++earlyComplete;
    std::this_thread::sleep_for(1ms);
  }
  stopper.join();
  // The emitter is shared, so a delay left on would slow all later tests.
  cap.delay_ms = 0;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(earlyComplete, 0) << "complete reported while entries were still being written";
  EXPECT_TRUE(BasicLog::logging_complete());
  EXPECT_EQ(cap.texts(m).size(), 15u);
}

// After a stop, entries are queued again and not lost. logger_dump writes them although no output
// thread runs.
TEST(LogOutput, EntriesAfterStopStayQueuedUntilDumped) {
  CaptureEmitter& cap = capture();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  std::string m = marker("after");
  log_numbered(m, 0, 3);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(cap.texts(m).empty());
  BasicLog::logger_dump();
  EXPECT_EQ(cap.texts(m), numbered(m, 0, 3));
}

// The first call brings the output to a stop whatever came before. The second finds nothing
// running and has to report success without waiting for a thread.
TEST(LogOutput, StopWithoutThreadReturnsAtOnce) {
  ASSERT_TRUE(BasicLog::logging_shutdown());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(BasicLog::logging_shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(BasicLog::logging_complete());
}

// Lines of different threads may mix, but those of one thread must come out in the order it logged
// them. The stop writes all 4 x 300 entries before the comparison.
TEST(LogOutput, ManyProducersKeepTheirOrder) {
  CaptureEmitter& cap = capture();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  ASSERT_TRUE(BasicLog::logging_startup());
  const int kThreads = 4, kEach = 300;
  std::vector<std::string> marks;
  for (int i = 0; i < kThreads; ++i) marks.push_back(marker("producer"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The markers are made before the first thread starts, so the vector does not grow while the
    // threads read it. i is copied because the loop goes on changing it.
    threads.emplace_back([&, i] { log_numbered(marks[i], 0, kEach); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(cap.texts(marks[i]), numbered(marks[i], 0, kEach));
}

// Returns the first field with that name. For a missing one the text is not a number, so atoll
// turns it into 0 and the count checks fail instead of passing by accident.
std::string field_of(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return "<missing>";
}

// Keeps the queue's reports of lost entries.
class LossReportEmitter : public BasicLog::Emitter {
 public:
  // Matches the full text, so the reports about users' budgets are not taken for the queue's own.
  // Names and values are copied because the entry is not kept.
  void processMessage(const LogMessage& entry) override {
    if (std::string(entry.text()) != "dropped log lines to keep the log queue within its memory bound") return;
    std::lock_guard<std::mutex> hold(m);
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < entry.names.size(); ++i) fields.emplace_back(entry.names[i], entry.values[i]);
    EXPECT_EQ(KVX_LOGLEVEL_WARN, entry.level);
    got.push_back(fields);
  }
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "LossReportEmitter"; }
  // Empties the list as it returns it, so each round sees just the reports made since the last
  // call.
  std::vector<std::vector<std::pair<std::string, std::string>>> take() {
    std::lock_guard<std::mutex> hold(m);
    auto out = got;
    got.clear();
    return out;
  }

 private:
  std::mutex m;
  std::vector<std::vector<std::pair<std::string, std::string>>> got;
};

// Entries past the queue's memory bound are dropped (the newest go), and
// the loss is reported with the numbers; a stop writes out what was kept
// and the report.
TEST(LogOutput, QueueKeepsItsMemoryBoundAndReportsTheLoss) {
  CaptureEmitter& cap = capture();
  static LossReportEmitter* const reports = [] {
    LossReportEmitter* e = new LossReportEmitter();
    BasicLog::add_queued_emitter(e);
    return e;
  }();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  // Throws away reports left by earlier tests, which would upset the count of one per round.
  reports->take();
  // 64 << 10 is 65536 bytes, so 400 entries carry 25 MiB in this field alone, and the size of the
  // rest of an entry hardly matters.
  const std::string big(64 << 10, 'b');
  const int kSent = 400;  // about 25 MiB
  long long totalBefore = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string m = marker("bound");
    // No output thread runs, so nothing leaves the queue while it fills.
    for (int i = 0; i < kSent; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + std::to_string(i)).add("big", big);
    ASSERT_TRUE(BasicLog::logging_startup());
    ASSERT_TRUE(BasicLog::logging_shutdown());
    const std::vector<std::string> kept = cap.texts(m);
    // The number of big fields that fit if an entry had no other cost, 16 for each MiB of bound.
    // Real entries cost a little more, so it is an upper limit, and the check after next accepts
    // anything over 90 percent of it.
    const long long most = BasicLog::LOG_QUEUE_MAX_BYTES / static_cast<long long>(big.size());
    EXPECT_LE(static_cast<long long>(kept.size()), most);
    EXPECT_GT(static_cast<long long>(kept.size()), most * 9 / 10);
    // If n lines were kept, they have to be exactly 0 to n - 1: a full queue refuses new entries
    // and does not push out old ones.
    EXPECT_EQ(numbered(m, 0, static_cast<int>(kept.size())), kept) << "the oldest are kept, in order";
    auto got = reports->take();
    ASSERT_EQ(1u, got.size()) << "reported at once in the first round, at the stop in the second";
    const long long lost = kSent - static_cast<long long>(kept.size());
    EXPECT_EQ(std::to_string(lost), field_of(got[0], "lines"));
    const long long total = atoll(field_of(got[0], "total").c_str());
    // The total runs on for the life of the process, so the second round has to show at least the
    // first round's total plus its own loss.
    EXPECT_GE(total, totalBefore + lost);
    totalBefore = total;
    EXPECT_EQ(std::to_string(BasicLog::LOG_QUEUE_MAX_BYTES), field_of(got[0], "max_size"));
  }
  // Within the bound nothing is lost and nothing reported.
  const std::string m = marker("within");
  // 500 short lines stay far below the bound, so the earlier overflow must not have left the queue
  // refusing entries.
  log_numbered(m, 0, 500);
  ASSERT_TRUE(BasicLog::logging_startup());
  ASSERT_TRUE(BasicLog::logging_shutdown());
  EXPECT_EQ(numbered(m, 0, 500), cap.texts(m));
  EXPECT_TRUE(reports->take().empty());
}

// What the output hands its emitters, in order: the entries of this test
// (texts holding "cap::") and the reports of lost lines, with their fields,
// and each drain with its deadline.
class OrderEmitter : public BasicLog::Emitter {
 public:
  struct Event {
    std::string text;  // "<drain>" for a drain
    std::vector<std::pair<std::string, std::string>> fields;
    long long deadline = 0;
  };
  // rfind with position 0 tests whether the text begins with the phrase, without searching the
  // rest.
  void processMessage(const LogMessage& entry) override {
    const std::string text = entry.text();
    if (text.find("cap::") == std::string::npos && text.rfind("dropped log lines", 0) != 0) return;
    Event e;
    e.text = text;
    for (int i = 0; i < entry.names.size(); ++i) e.fields.emplace_back(entry.names[i], entry.values[i]);
    std::lock_guard<std::mutex> hold(m);
    got.push_back(e);
  }
  // Recorded in the same list as the entries, so a test can see that the drain came after the last
  // of them.
  void drain(long long deadline) override {
    std::lock_guard<std::mutex> hold(m);
    got.push_back(Event{"<drain>", {}, deadline});
  }
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "OrderEmitter"; }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(m);
    return got;
  }
  // The events whose text begins with prefix.
  std::vector<Event> starting(const std::string& prefix) {
    // Takes no lock itself: events() locks and returns a copy. Locking m here as well would
    // deadlock, because the mutex is not recursive.
    std::vector<Event> out;
    for (const Event& e : events()) {
      if (e.text.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex m;
  std::vector<Event> got;
};

// Attached once and kept until the process ends, like capture(). Its list is not emptied between
// tests, so a test that counts events first notes how many there were.
OrderEmitter& order() {
  static OrderEmitter* const e = [] {
    OrderEmitter* made = new OrderEmitter();
    BasicLog::add_queued_emitter(made);
    return made;
  }();
  return *e;
}

// Used as a prefix. The report about the budget that all users share reads "past the", so this
// does not match it.
const char* const kUserReport = "dropped log lines of a user past its budget";

std::string field_in(const OrderEmitter::Event& e, const std::string& name) {
  for (const auto& f : e.fields) {
    if (f.first == name) return f.second;
  }
  return "<missing>";
}

// A user's lines (charged by the thread's OnBehalfOf, or by chargeTo) pass
// until the user's budget is spent; the rest are dropped without being built
// and counted, and a WARN naming the user comes at once, the rest of the
// count at the stop. Root's lines and other users' are not held.
TEST(UsersLog, AUsersLinesPastItsBudgetAreDroppedAndReportedByUid) {
  CaptureEmitter& cap = capture();
  OrderEmitter& rec = order();
  start_idle_output(cap);
  // The bound is 1048576 bytes. The budget in a report is 1/128 of it, 8192, and lines at INFO and
  // above may fill half of that.
  const long long bound = 1 << 20;  // a user holds 4 KiB of lines at INFO and up
  BasicLog::set_users_log_bound(bound);
  const std::string m = marker("user");
  const int kLines = 200;
  int evaluated = 0;
  auto field = [&] {
    ++evaluated;
    return std::string("v");
  };
  {
    BasicLog::OnBehalfOf user(70001);
    // field() runs only for a line that is really built, so evaluated shows how many lines got
    // that far.
    for (int i = 0; i < kLines; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + std::to_string(i)).add("f", field());
    // The inner scope takes over for the lines below. At the closing brace the objects end in
    // reverse order, and after that no user is charged.
    BasicLog::OnBehalfOf root(0);  // nested: root's own
    log_numbered(m + "root", 0, kLines);
  }
  log_numbered(m + "daemon", 0, kLines);
  // chargeTo sets the user for this one statement, without a scope.
  for (int i = 0; i < 10; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "other" + std::to_string(i)).chargeTo(70002);
  EXPECT_TRUE(eventually([&] { return !rec.starting(kUserReport).empty(); })) << "reported at once";
  ASSERT_TRUE(BasicLog::logging_shutdown());

  const std::vector<std::string> kept = cap.texts(m);
  std::vector<std::string> userKept;
  for (const std::string& t : kept) {
    // A marker ends in "::", so the words root, daemon and other follow it directly. What is left
    // are the lines with a bare number, which belong to user 70001.
    if (t.find("::root") == std::string::npos && t.find("::daemon") == std::string::npos &&
        t.find("::other") == std::string::npos) {
      userKept.push_back(t);
    }
  }
  const int n = static_cast<int>(userKept.size());
  // A loose range, because the charge for a line includes overhead: between 20 and 100 lines in
  // 4096 bytes means roughly 41 to 205 bytes a line.
  EXPECT_GT(n, 20);
  EXPECT_LT(n, 100);
  EXPECT_EQ(numbered(m, 0, n), userKept) << "the first ones, in order";
  // One more than was written is allowed, since the line that meets the end of the budget may
  // already have been built.
  EXPECT_LE(evaluated, n + 1) << "lines past the budget are not built";
  EXPECT_EQ(kLines, static_cast<int>(cap.texts(m + "root").size()));
  EXPECT_EQ(kLines, static_cast<int>(cap.texts(m + "daemon").size()));
  EXPECT_EQ(10, static_cast<int>(cap.texts(m + "other").size()));

  long long reported = 0;
  int reports = 0;
  std::string total;
  for (const OrderEmitter::Event& e : rec.starting(kUserReport)) {
    ASSERT_EQ("70001", field_in(e, "uid")) << "only that user's are dropped";
    // Each report counts the lines lost since the one before, while total runs on. With 40 lines
    // kept, the counts have to add up to 160 and the last total has to read 160.
    reported += atoll(field_in(e, "lines").c_str());
    total = field_in(e, "total");
    EXPECT_EQ(std::to_string(bound / 128), field_in(e, "budget"));
    ++reports;
  }
  EXPECT_LE(reports, 2) << "at once, then at the stop";
  EXPECT_EQ(kLines - n, reported);
  EXPECT_EQ(std::to_string(kLines - n), total);
}

// Many users past the budget all users share, each within its own: their
// drops are reported as the shared budget's, a few users' at once each on a
// line of its own, the rest together on one line; the reports stay within a
// few KiB and every line a user logged is either written or counted once.
TEST(UsersLog, ManyUsersPastTheSharedBudgetAreReportedInAFewLines) {
  CaptureEmitter& cap = capture();
  OrderEmitter& rec = order();
  start_idle_output(cap);
  const long long bound = 1 << 20;  // all users together hold 32 KiB, each 4 KiB
  BasicLog::set_users_log_bound(bound);
  // Events of earlier tests come before this position and are cut off below.
  const size_t seen = rec.events().size();
  const std::string m = marker("crowd");
  // Three lines of a little over 300 bytes stay well inside a user's 4 KiB, but 900 of them carry
  // 270000 bytes of field text, far more than the shared 32 KiB. So it is the shared budget that
  // runs out.
  constexpr int kUsers = 300, kEach = 3;
  for (int u = 0; u < kUsers; ++u) {
    BasicLog::OnBehalfOf user(71000 + u);
    for (int i = 0; i < kEach; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + std::to_string(u)).add("t", std::string(300, 'z'));
  }
  // Has to come before the closing line. Reports still pending at the stop would otherwise be
  // written after it.
  BasicLog::write_out_reports();
  KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "program complete");
  ASSERT_TRUE(BasicLog::logging_shutdown());

  std::vector<OrderEmitter::Event> events = rec.events();
  events.erase(events.begin(), events.begin() + static_cast<long>(seen));
  while (!events.empty() && events.back().text == "<drain>") events.pop_back();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(m + "program complete", events.back().text);
  long long reported = 0, bytes = 0;
  int single = 0, together = 0;
  for (const OrderEmitter::Event& e : events) {
    if (e.text.rfind("dropped log lines", 0) != 0) continue;
    // Estimates the size of a written report: header, text and newline, then for each field its
    // name, its value and two bytes for the equals sign and the blank.
    bytes += static_cast<long long>(BasicLog::LINE_HEADER_BYTES + e.text.size() + 1);
    for (const auto& f : e.fields) bytes += static_cast<long long>(f.first.size() + f.second.size() + 2);
    if (e.text == "dropped log lines of a user past the budget all users share") {
      ++single;
      // The shared budget is 1/16 of the bound, 65536 bytes, of which lines at INFO and above get
      // half.
      EXPECT_EQ(std::to_string(bound / 16), field_in(e, "budget"));
      reported += atoll(field_in(e, "lines").c_str());
    } else if (e.text == "dropped log lines of many users") {
      ++together;
      EXPECT_EQ("0", field_in(e, "past_own")) << "no user spent its own";
      EXPECT_EQ(field_in(e, "lines"), field_in(e, "past_shared"));
      // The list of users is too long for one line and has to end in a note of how much was cut.
      EXPECT_NE(std::string::npos, field_in(e, "uids").find(" bytes cut]"));
      reported += atoll(field_in(e, "lines").c_str());
    } else {
      ADD_FAILURE() << "another report: " << e.text;
    }
  }
  EXPECT_EQ(BasicLog::UserLogBudget::REPORT_LINES, single);
  EXPECT_EQ(1, together);
  EXPECT_LE(bytes, 4096) << "the reports in a few KiB";
  // The closing line holds the marker too and is not a user's line, so it is taken off.
  const long long written = static_cast<long long>(cap.texts(m).size()) - 1;
  // At 300 bytes of field text a line, 32768 bytes hold at most 109 lines, and fewer once overhead
  // is counted. The limits leave room on both sides.
  EXPECT_GT(written, 30) << "the shared budget's worth passed";
  EXPECT_LT(written, 200);
  // 900 lines in all. A sum below that means a line vanished unreported, and a sum above it means
  // one was counted twice.
  EXPECT_EQ(kUsers * kEach, written + reported) << "each line written or counted once";
}

// A user's record is written whatever the levels in force, names the user
// who asked and keeps RECORD_FIELD_MAX of each field; the daemon's record
// and the user's own line within its budget keep theirs whole. The closing
// line logged after write_out_reports is the last written, though a report
// of the user's dropped lines was still pending.
TEST(UsersLog, RecordsAreCutAndNameTheRequesterAndTheClosingLineIsLast) {
  CaptureEmitter& cap = capture();
  OrderEmitter& rec = order();
  start_idle_output(cap);
  BasicLog::set_users_log_bound(1 << 20);  // a user holds 4 KiB of lines at INFO and up
  // User 70005 is not the only one reported under this prefix, so the checks below count from
  // here.
  const size_t before = rec.starting(kUserReport).size();  // earlier cases' in this process
  const std::string m = marker("records");
  const std::string longText(2000, 'x');
  {
    BasicLog::OnBehalfOf user(70005);
    // 1000 bytes fit the user's budget, and this is an ordinary line and not a record, so its
    // field has to come through uncut.
    KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "user line").add("text", std::string(1000, 'y'));
  }
  // Refuses ordinary INFO lines. The two records below have to be written all the same.
  LOG()->setOwnLevel(KVX_LOGLEVEL_FATAL);
  {
    BasicLog::OnBehalfOf user(70005);
    KVX_RECORD_INFO(m + "user record").add("names", longText);
  }
  KVX_RECORD_INFO(m + "daemon record").add("names", longText);
  LOG()->setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  // 100 lines with 100 bytes each are over 10000 bytes, more than the 4 KiB allowance whatever the
  // user has spent already, so each call loses lines.
  auto spend = [&] {
    BasicLog::OnBehalfOf user(70005);
    for (int i = 0; i < 100; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "spent").add("t", std::string(100, 'z'));
  };
  spend();
  // The first loss is reported at once. Waiting for it makes sure that the second spend() falls
  // into the time in which reports are held back.
  ASSERT_TRUE(eventually([&] { return rec.starting(kUserReport).size() > before; }));
  spend();  // its report waits for the minute's end
  BasicLog::write_out_reports();
  KVX_RECORD_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "program complete");
  ASSERT_TRUE(BasicLog::logging_shutdown());

  std::vector<OrderEmitter::Event> events = rec.events();
  while (!events.empty() && events.back().text == "<drain>") events.pop_back();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(m + "program complete", events.back().text);
  // One report made at once and one written by write_out_reports. More would mean that the stop
  // repeated a count.
  EXPECT_EQ(before + 2, rec.starting(kUserReport).size());
  const std::vector<OrderEmitter::Event> user = rec.starting(m + "user record");
  ASSERT_EQ(1u, user.size());
  // The field keeps its first RECORD_FIELD_MAX bytes and names the rest. If the limit were 500,
  // the note would read "[1500 bytes cut]".
  EXPECT_EQ(std::string(BasicLog::RECORD_FIELD_MAX, 'x') + " [" + std::to_string(2000 - BasicLog::RECORD_FIELD_MAX) +
                " bytes cut]",
            field_in(user[0], "names"));
  EXPECT_EQ("70005", field_in(user[0], "requester"));
  const std::vector<OrderEmitter::Event> daemon = rec.starting(m + "daemon record");
  ASSERT_EQ(1u, daemon.size());
  EXPECT_EQ(longText, field_in(daemon[0], "names"));
  // Without a user there is nobody to name, so the field is left out and not filled with a
  // placeholder.
  EXPECT_EQ("<missing>", field_in(daemon[0], "requester"));
  const std::vector<OrderEmitter::Event> line = rec.starting(m + "user line");
  ASSERT_EQ(1u, line.size());
  EXPECT_EQ(std::string(1000, 'y'), field_in(line[0], "text"));
}

// A level lowered by a user other than root makes the lines it lets through
// below the level root set that user's: the last user who lowered the
// source's own level, or the default the source follows, until root sets
// that level again. Lines at root's levels are charged as before; a record
// keeps whose request it is, and a line charged by name keeps its charge.
TEST(UsersLog, ALoweredLevelChargesTheLinesItLetsThroughToItsUser) {
  // Declared before the source that delivers to it, so it is destroyed after it.
  KeepingProcessor kept;
  // Built directly and not through the registry, so its levels affect no other test.
  BasicLog::Source source("lowered", kept, KVX_LOGLEVEL_INFO);
  const long long none = BasicLog::NO_USER;
  // A mark used by this table alone: the level must be refused, so there is no charge to compare.
  const long long notAdmitted = -2;
  // The steps build on each other and cannot be reordered. A user's lowering of the default is
  // remembered while an own level hides it, so 70041 is charged again in the fourth step. When
  // root raises the default to WARN, that record is cleared. After 70043 lowers it to DEBUG, INFO
  // is charged as well, because it now lies below root's WARN.
  struct Step {
    const char* what;
    std::function<void()> set;
    std::vector<std::pair<kvx_loglevel, long long>> charges;  // level and its charge
  } steps[] = {
      {"a user lowers the default",
       [&] { source.setDefaultLevel(KVX_LOGLEVEL_TRACE, 70041); },
       {{KVX_LOGLEVEL_TRACE, 70041}, {KVX_LOGLEVEL_DEBUG, 70041}, {KVX_LOGLEVEL_INFO, none}}},
      {"another user sets the source's own level",
       [&] { source.setOwnLevel(KVX_LOGLEVEL_DEBUG, 70042); },
       {{KVX_LOGLEVEL_TRACE, notAdmitted}, {KVX_LOGLEVEL_DEBUG, 70042}, {KVX_LOGLEVEL_INFO, none}}},
      {"root sets the same level", [&] { source.setOwnLevel(KVX_LOGLEVEL_DEBUG); }, {{KVX_LOGLEVEL_DEBUG, none}}},
      {"root lets the source follow the default, which a user lowered",
       [&] { source.setOwnLevel(KVX_LOGLEVEL_DEFAULT); },
       {{KVX_LOGLEVEL_TRACE, 70041}, {KVX_LOGLEVEL_INFO, none}}},
      {"root raises the default",
       [&] { source.setDefaultLevel(KVX_LOGLEVEL_WARN); },
       {{KVX_LOGLEVEL_INFO, notAdmitted}, {KVX_LOGLEVEL_WARN, none}}},
      {"a user lowers it below root's",
       [&] { source.setDefaultLevel(KVX_LOGLEVEL_DEBUG, 70043); },
       {{KVX_LOGLEVEL_DEBUG, 70043}, {KVX_LOGLEVEL_INFO, 70043}, {KVX_LOGLEVEL_WARN, none}}},
      {"root's own level below a user's default",
       [&] { source.setOwnLevel(KVX_LOGLEVEL_TRACE); },
       {{KVX_LOGLEVEL_TRACE, none}, {KVX_LOGLEVEL_INFO, none}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.set();
    for (const auto& c : step.charges) {
      SCOPED_TRACE(loglevel_fullname(c.first));
      EXPECT_EQ(c.second != notAdmitted, source.admits(c.first));
      if (c.second == notAdmitted) continue;
      EXPECT_EQ(c.second, source.chargeFor(c.first));
      // The temporary builder ends with the statement and submits its entry, so the last one kept
      // is the one just built.
      LogMessageBuilder(&source, c.first, "line", __FILE__, __func__);
      EXPECT_EQ(c.second, kept.entries.back()->chargedUser);
    }
  }
  // Drops root's own TRACE level, which brings back the default that 70043 lowered. INFO is then
  // charged to 70043 unless something stronger applies, and the two cases below provide that.
  source.setOwnLevel(KVX_LOGLEVEL_DEFAULT);
  ASSERT_EQ(70043, source.chargeFor(KVX_LOGLEVEL_INFO));
  {
    BasicLog::OnBehalfOf asker(70045);
    LogMessageBuilder(&source, KVX_LOGLEVEL_INFO, "record", __FILE__, __func__).record();
    EXPECT_EQ(70045, kept.entries.back()->chargedUser) << "a record names whose request it was";
  }
  // An explicit chargeTo wins over the user who lowered the level.
  LogMessageBuilder(&source, KVX_LOGLEVEL_INFO, "own", __FILE__, __func__).chargeTo(70046);
  EXPECT_EQ(70046, kept.entries.back()->chargedUser);
}

// A user's record keeps its facts whatever words the request declared
// secret: numbers and the daemon's own texts are written (the latter
// redacted by the program's own rules, a secret name's value hidden), also
// when a declared word equals one of them, and past the declared words'
// bound, where the text the user gave goes whole. Under the bound the same
// word in the user's text is still hidden.
TEST(UsersLog, ARecordsFactsOutliveTheWordsARequestDeclares) {
  // Each word equals a fact the record will carry: the pid, the flag's text, the padded hex
  // number, the program and the level. Hiding by simple comparison would blank them all.
  StringVector few;
  for (const char* w : {"4242", "true", "00004242", "kvx-prog-a7", "FATAL"}) few.append(w);
  StringVector many = few;
  // Goes past the allowed count. few stays at the front, so the user's text still contains one of
  // the declared words.
  for (int i = 0; i < kSecretWordsMax + 6; ++i) many.append("word" + std::to_string(i));
  // A single word, one byte longer than the total allowed, which passes the size bound without
  // passing the count.
  const StringVector tooLong = [] {
    StringVector v;
    v.append(std::string(kSecretWordBytesMax + 1, 'w'));
    return v;
  }();
  // Within the bounds only the matching word in the user's text is replaced and ",control" stays.
  // Past either bound the words can no longer be looked for one by one, so the user's whole text
  // goes.
  struct Case {
    const char* name;
    const StringVector* words;
    const char* usersText;  // what add("names", "kvx-prog-a7,control") gives
  } cases[] = {
      {"declared words", &few, "<redacted>,control"},
      {"past the count", &many, "<redacted>"},
      {"past the bytes", &tooLong, "<redacted>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingProcessor proc;
    {
      // The words apply while this object lives. It is created before the builder, so they are in
      // force for every field added.
      ScopedSecretWords hidden(*c.words);
      // Set directly before the statement. addErrno comes last in the chain and still has to
      // report this value after all the other fields were added.
      errno = ENOENT;
      LogMessageBuilder(proc, "src", KVX_LOGLEVEL_INFO, "started a process", "", "")
          .chargeTo(70011)
          .record()
          .addInt("pid", 4242)
          .addHex("flags", 0x4242)
          .addBool("ok", true)
          .addOwn("program", "kvx-prog-a7")
          .addOwn("level", "FATAL")
          .addOwn("actor", "hipd password=own-secret")
          .addOwn("token", "kvx-prog-a7")
          .addInt("pin", 4242)
          .addOwn("path", std::string(BasicLog::RECORD_FIELD_MAX + 10, 'p'))
          .add("names", "kvx-prog-a7,control")
          .addErrno();
    }
    ASSERT_EQ(1u, proc.entries.size());
    const LogMessage& m = *proc.entries[0];
    // token and pin are hidden because of their names, even though one is the daemon's own text
    // and the other a number. The path is longer than RECORD_FIELD_MAX but was added with addOwn,
    // so it is not cut. The requester is not added by the test: the record appends it from the
    // charge, after the last field.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"pid", "4242"},
        {"flags", "00004242"},
        {"ok", "true"},
        {"program", "kvx-prog-a7"},
        {"level", "FATAL"},
        {"actor", "hipd password=<redacted>"},
        {"token", "<redacted>"},
        {"pin", "<redacted>"},
        {"path", std::string(BasicLog::RECORD_FIELD_MAX + 10, 'p')},
        {"names", c.usersText},
        {"errmsg", strerror(ENOENT)},
        {"errno", std::to_string(ENOENT)},
        {"requester", "70011"}};
    ASSERT_EQ(static_cast<int>(want.size()), m.names.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].first, m.names[static_cast<int>(i)]);
      EXPECT_EQ(want[i].second, m.values[static_cast<int>(i)]) << want[i].first;
    }
  }
}

// Entries charged to a user leave the queue's reserve to the others: with
// the output stopped, a user's entries (warnings too) stop at the bound
// less the reserve, while root's still fill the reserve.
TEST(UsersLog, AUsersEntriesLeaveTheQueuesReserveToRoot) {
  CaptureEmitter& cap = capture();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  // The LL is needed because 4 << 30 does not fit an int. With budgets this large, it is the queue
  // that limits the user here and not the user's allowance.
  BasicLog::set_users_log_bound(4LL << 30);  // budgets far beyond the queue
  const std::string big(64 << 10, 'b');
  const std::string m = marker("reserve");
  const int kSent = 400;  // 25 MiB each
  {
    BasicLog::OnBehalfOf user(70001);
    for (int i = 0; i < kSent; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "user" + std::to_string(i)).add("big", big);
    // By now the user's share of the queue is full, so these are expected to be refused although
    // they are more severe.
    for (int i = 0; i < 10; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_WARN, m + "userwarn" + std::to_string(i)).add("big", big);
  }
  // Outside the user's scope, so these may use what the user left and the reserve as well.
  for (int i = 0; i < kSent; ++i) KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "root" + std::to_string(i)).add("big", big);
  ASSERT_TRUE(BasicLog::logging_startup());
  ASSERT_TRUE(BasicLog::logging_shutdown());
  const long long each = static_cast<long long>(big.size());
  // "user" is also the beginning of "userwarn", so this count would include any warnings that got
  // through.
  const long long user = static_cast<long long>(cap.texts(m + "user").size());
  const long long root = static_cast<long long>(cap.texts(m + "root").size());
  // The most big fields that fit below the reserve. As in the queue test, entry overhead makes the
  // real number slightly smaller, so 90 percent is accepted.
  const long long usersMost = (BasicLog::LOG_QUEUE_MAX_BYTES - BasicLog::LOG_QUEUE_RESERVE_BYTES) / each;
  EXPECT_LE(user, usersMost);
  EXPECT_GT(user, usersMost * 9 / 10);
  EXPECT_TRUE(cap.texts(m + "userwarn").empty()) << "a user's warnings too";
  EXPECT_LE(user + root, BasicLog::LOG_QUEUE_MAX_BYTES / each);
  EXPECT_GT(root, BasicLog::LOG_QUEUE_RESERVE_BYTES / each * 9 / 10) << "root's fill the reserve";
}

// When logging stops, every emitter is asked to write out what it holds
// itself, after the last entry, by the stop's deadline.
TEST(LogOutput, AStopDrainsTheEmittersAfterTheLastEntry) {
  CaptureEmitter& cap = capture();
  OrderEmitter& rec = order();
  start_idle_output(cap);
  const std::string m = marker("drain");
  log_numbered(m, 0, 100);
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m + "program complete");
  // Read before the stop, so the deadline handed to the emitters has to lie after it. The upper
  // limit is taken from a second reading once the stop has returned.
  const long long before = get_monotonic_time();
  ASSERT_TRUE(BasicLog::logging_shutdown());
  const std::vector<OrderEmitter::Event> events = rec.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("<drain>", events.back().text);
  ASSERT_GE(events.size(), 2u);
  // The entry right before the drain has to be the last line logged, so nothing was written
  // between the two.
  EXPECT_EQ(m + "program complete", events[events.size() - 2].text);
  EXPECT_GT(events.back().deadline, before);
  EXPECT_LE(events.back().deadline, get_monotonic_time() + 30000000);
  EXPECT_TRUE(BasicLog::logging_shutdown());
  // The list must not have grown: there is no output left to end, so the emitters are not asked
  // again.
  EXPECT_EQ(events.size(), rec.events().size()) << "a stop of a stopped output drains nothing";
}

// Logs a reply for every request it emits, from inside the output.
class EchoEmitter : public BasicLog::Emitter {
 public:
  // Logging from inside an emitter would hang if the output held a lock that queueing an entry
  // needs. The reply says "echo-reply", which does not match the request text, so a reply does not
  // set off another one.
  void processMessage(const LogMessage& entry) override {
    std::string text = entry.text();
    static const std::string kRequest = "cap::echo-request";
    size_t at = text.find(kRequest);
    if (at == std::string::npos) return;
    KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, "cap::echo-reply" + text.substr(at + kRequest.size()));
  }
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "EchoEmitter"; }
};

TEST(LogOutput, EmitterMayLogWhileEmitting) {
  CaptureEmitter& cap = capture();
  static EchoEmitter* echo = [] {
    EchoEmitter* e = new EchoEmitter();
    BasicLog::add_queued_emitter(e);
    return e;
  }();
  (void)echo;
  start_idle_output(cap);
  std::string m = marker("echo-request");
  // Cuts the front off the marker. From "cap::echo-request#4321-7::" the id is "#4321-7::", which
  // the reply repeats, so one search finds both.
  std::string id = m.substr(strlen("cap::echo-request"));
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m);
  EXPECT_TRUE(eventually([&] { return cap.texts(id).size() == 2; }));
  // The reply is queued while the request is being written, so it has to come second.
  EXPECT_EQ(cap.texts(id), (std::vector<std::string>{m, "cap::echo-reply" + id}));
  EXPECT_TRUE(BasicLog::logging_shutdown());
}

// An early emitter is called by the logging thread before the statement returns, so its record can
// be read without waiting or dumping. The entry still goes through the queue to the other
// emitters.
TEST(LogOutput, EarlyEmitterRunsOnTheProducerThread) {
  CaptureEmitter& cap = capture();
  // A second instance with its own list, so what is seen early is kept apart from what capture()
  // gets from the queue.
  static CaptureEmitter* early = [] {
    CaptureEmitter* e = new CaptureEmitter();
    BasicLog::add_early_emitter(e);
    return e;
  }();
  // Adding null has to be tolerated: the log statement below would otherwise meet it.
  BasicLog::add_early_emitter(nullptr);
  std::string m = marker("early-emitter");
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, m).add("k", "v");
  std::vector<Captured> got = early->entries(m);
  ASSERT_EQ(got.size(), 1u) << "seen before the log statement returned";
  EXPECT_EQ(got[0].content, m + ": k=v");
  BasicLog::logger_dump();  // the entry is queued as well
  EXPECT_EQ(cap.texts(m).size(), 1u);
}

// Runs in a fresh process: logs, dumps the queue to a file standing in for
// standard output, and checks the lines.
void dump_log_child() {
  char path[] = "/tmp/kvx-dumplog-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) _exit(3);
  // The open descriptor keeps the file usable, and nothing is left behind however the process
  // ends.
  unlink(path);
  // Text still buffered has to go to the old standard output. After dup2 it would land in the file
  // that is checked.
  fflush(stdout);
  if (dup2(fd, 1) < 0) _exit(3);
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_ERROR, "cap::dump first").add("k", "v \"q\"").add("n", "2");
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_NOTICE, "cap::dump second");
  BasicLog::dump_log();
  // Logged after dump_log, so it shows that logger_dump also reaches standard output from then on.
  KVX_LOG_AT(LOG(), KVX_LOGLEVEL_WARN, "cap::dump third");
  BasicLog::logger_dump();

  std::string all;
  char buf[4096];
  ssize_t n;
  // Standard output was made from fd by dup2, and the two share one file position, which is now at
  // the end.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    // Skips lines that other code in the process may have logged.
    if (line.find("cap::dump") != std::string::npos) lines.push_back(line);
  }
  // Standard headers, then the entry as one JSON object.
  const std::string stamp = R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \{.*\}$)";
  struct Want {
    std::string head;
    std::vector<std::string> parts;
  };
  const std::vector<Want> want = {
      {"ERROR", {R"("msg":"cap::dump first")", R"("params":)", R"("k":"v \"q\"")", R"("n":"2")"}},
      {"NOTICE", {R"("msg":"cap::dump second")"}},
      {"WARNING", {R"("msg":"cap::dump third")"}},
  };
  // A wrong number of lines ends the check here. The loop runs only while ok holds, so lines[i]
  // stays in range.
  bool ok = lines.size() == want.size();
  for (size_t i = 0; ok && i < want.size(); ++i) {
    ok = std::regex_search(lines[i], std::regex("^\\[" + want[i].head + stamp));
    for (const std::string& part : want[i].parts) {
      ok = ok && lines[i].find(part) != std::string::npos;
    }
    // An entry without fields has a single part in the table, and its JSON must then not contain
    // "params" at all.
    ok = ok && (want[i].parts.size() > 1 || lines[i].find("params") == std::string::npos);
  }
  if (!ok) {
    // Goes to standard error because standard output is the file by now, and because that is where
    // the death test looks for the message.
    fprintf(stderr, "unexpected dump:\n%s\n", all.c_str());
    _exit(1);
  }
  fprintf(stderr, "dump ok\n");
  _exit(0);
}

TEST(LogOutputDeathTest, DumpLogWritesTheQueueToStandardOutput) {
  // This style runs the test program again for the child, so it starts without the output thread,
  // the emitters and the queued entries that earlier tests left in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dump_log_child(), ::testing::ExitedWithCode(0), "dump ok");
}

// ---------------------------------------------------------------------------
// The system log handles

TEST(SystemLog, EachLevelHasItsOwnPriority) {
  for (const testsupport::LevelPriority& c : testsupport::kLevelPriorities) {
    EXPECT_EQ(c.priority, kvx_syslog_priority(c.level)) << loglevel_index(c.level);
    // The levels' own table and the system log agree.
    EXPECT_EQ(c.priority, loglevel_to_syslog(c.level)) << loglevel_index(c.level);
  }
  // The DEFAULT placeholder gets the priority of INFO, while a handle that is not a level gives
  // -1. loglevel_to_syslog differs here, as it answers 6 for a bad handle.
  EXPECT_EQ(LOG_INFO, kvx_syslog_priority(KVX_LOGLEVEL_DEFAULT));
  const kvx_loglevel_impl bogus = {KVX_LOGLEVEL_CHECK, "X~", "BOGUS", "", 6};
  EXPECT_EQ(-1, kvx_syslog_priority(&bogus));
  // Missing handles and texts are ignored.
  kvx_syslog_send(nullptr, KVX_LOGLEVEL_ERROR, "nothing");
  kvx_syslog_close(nullptr);
}

// What kvx_syslog_send puts on /dev/log, caught in a child whose private
// /dev holds a socket of its own there: the text arrives as it was given
// (scrubbed), never read as a format, under the category and priority.
TEST(SystemLog, SendWritesTheTextAsItIs) {
  // Four texts are sent but three messages are expected, because an empty text sends nothing.
  testsupport::SyslogCapture got = testsupport::captureSyslog(
      [] {
        kvx_syslog_handle log = kvx_syslog_open("kvx-test-cat");
        kvx_syslog_send(log, KVX_LOGLEVEL_WARN, "");  // nothing
        // The percent signs have to arrive as they are. The tab becomes a blank, and the two UTF-8
        // bytes of the last letter become two question marks.
        kvx_syslog_send(log, KVX_LOGLEVEL_WARN, "100%s %n %x\tdone\xc3\xa9");
        kvx_syslog_send(log, KVX_LOGLEVEL_DEFAULT, "plain");
        kvx_syslog_close(log);
        // An empty category is replaced by a fixed name, which the third expected line shows.
        kvx_syslog_handle unnamed = kvx_syslog_open("");
        kvx_syslog_send(unnamed, KVX_LOGLEVEL_TRACE, "last");
        kvx_syslog_close(unnamed);
      },
      3);
  // Catching the messages needs a private /dev. Where the system does not allow that, there is
  // nothing to check, which is not a failure.
  if (got.skipped) GTEST_SKIP() << "no private mount namespace for /dev/log";
  const pid_t pid = got.child;
  const std::vector<std::string>& lines = got.lines;
  ASSERT_EQ(3u, lines.size());
  const std::string child = "[" + std::to_string(pid) + "]: ";
  // The number on the wire combines facility and priority. LOG_DAEMON is 24, so WARN with 4 gives
  // <28>, INFO with 6 gives <30> and TRACE with 7 gives <31>.
  struct Expect {
    int priority;
    std::string ident;
    std::string text;
  } expects[] = {
      {LOG_DAEMON | kvx_syslog_priority(KVX_LOGLEVEL_WARN), "kvx-test-cat", "100%s %n %x done??"},
      {LOG_DAEMON | kvx_syslog_priority(KVX_LOGLEVEL_INFO), "kvx-test-cat", "plain"},
      {LOG_DAEMON | kvx_syslog_priority(KVX_LOGLEVEL_TRACE), "<appname unavailable>", "last"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(0u, lines[i].find("<" + std::to_string(expects[i].priority) + ">"));
    // The middle of a message, between the priority and the category, is not compared, because it
    // can change from run to run. The check takes the start and the end of the line.
    const std::string tail = expects[i].ident + child + expects[i].text;
    // Guards the subtraction below, which would wrap around for a line shorter than the expected
    // end.
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(tail, lines[i].substr(lines[i].size() - tail.size()));
  }
}

}  // namespace
