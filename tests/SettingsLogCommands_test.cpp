// The settings and log commands end to end: harbix runs from a temporary
// installation folder against the real brenlod. The requests brenlod sends
// to kvx-hipd are answered by a raw client of the test, or by the stand-in
// kvx-hipd when the build makes it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BasicLog.h"
#include "ConfigUtils.h"
#include "DatagramConnection.h"
#include "FileUtils.h"
#include "ControlDaemon.h"
#include "LogControl.h"
#include "TimeUtils.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"

namespace {

using e2e::kAppError;
using e2e::kInvalidArgument;
using e2e::kNobody;

const char kNotFound[] = "status_text: profile not found\nstatus_code: 0x12001001\n";
const char kFileOpen[] = "status_text: stdlib error: file open\nstatus_code: 0x14000005\n";

using e2e::Outcome;

class SettingsLogCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::prepareCommandFolder(m_inst)); }
  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
  }

  // brenlod with the command module, the kvx-hipd relay module and, when
  // withLogFile, a log file in Logs/ (moreProps: more of its properties,
  // each as "name": "value", separated by commas).
  void startDaemon(bool withLogFile = true, const std::string& moreProps = "") {
    const std::string tag = std::to_string(getpid());
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-setlog-" + tag},
                                                  m_inst.root(), "kvx-e2e-setlogapp-" + tag);
    w.modules.push_back("hipd_helpers");
    w.serverRunnerTargets = {"cli", "hipd_helpers"};
    w.entries.push_back(
        R"({"name": "hipd_helpers", "class": "hipd_helpers", "refs": {"agent_app": "agent", "agent_conn": "server"}})");
    if (withLogFile) {
      w.early = {R"({"name": "logfile", "class": "file_emitter", "props": {"dir": ")" + m_inst.path("Logs/") +
                 R"(", "prefix": "brenlod-", "interval": "1 day")" + (moreProps.empty() ? "" : ", " + moreProps) +
                 "}}"};
      w.logfileEmitter = "logfile";
    }
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
  }

  Outcome harbix(const std::vector<std::string>& args) {
    e2e::RunOptions opt;
    opt.collectErr = false;
    return e2e::runHarbix(m_inst, args, opt);
  }
  std::string settings() { return e2e::readFile(m_inst.settingsPath()); }

  // The stand-in kvx-hipd (the program at standin) for an active profile,
  // under a name of its own: a process called "kvx-hipd" that no daemon
  // supervises would only mislead whatever looks for one by that name.
  void startStandin(e2e::Daemon& hipd, const std::string& standin) {
    makeProfile("profile-1", "office", true);
    const std::string name = "kvx-e2e-setlog-standin-" + std::to_string(getpid());
    ASSERT_TRUE(m_inst.writeFile("MacOS/" + name, e2e::readFile(standin), 0755));
    e2e::Daemon::Options opt;
    opt.program = m_inst.path("MacOS/" + name);
    ASSERT_TRUE(hipd.start(m_inst, opt));
  }

  // A profile folder with a caption; active when asked.
  void makeProfile(const std::string& folder, const std::string& caption, bool active) {
    ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder));
    ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/profile_name", caption + "\n"));
    if (active) {
      ASSERT_TRUE(m_inst.writeFile("Profiles/.current", folder + "\n"));
    }
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
};

// ---------------------------------------------------------------------------
// settings

TEST_F(SettingsLogCommands, SettingsReadWriteAndDelete) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeSettings("# daemon settings\nb=2\na=1\n"));
  struct Step {
    std::vector<std::string> args;
    std::string expected;   // the reply
    const char* fileAfter;  // the whole settings file afterwards, or NULL to skip
  } steps[] = {
      {{"list", "settings"}, "a=1\nb=2\n", "# daemon settings\nb=2\na=1\n"},
      {{"show", "settings"}, "a=1\nb=2\n", nullptr},
      {{"settings", "read"}, "a=1\nb=2\n", nullptr},
      {{"settings", "read", "--all"}, "a=1\nb=2\n", nullptr},
      {{"settings", "read", "a"}, "a=1\n", nullptr},
      {{"settings", "read", "c"}, "", nullptr},
      {{"settings", "read", "A"}, "", nullptr},
      {{"settings", "write", "z=9"}, "", "# daemon settings\nb=2\na=1\nz=9\n"},
      // The file keeps its lines; a new key goes at the end.
      {{"settings", "write", "c=3"}, "", "# daemon settings\nb=2\na=1\nz=9\nc=3\n"},
      {{"settings", "write", "b=4"}, "", "# daemon settings\nb=4\na=1\nz=9\nc=3\n"},
      {{"settings", "write", "z="}, "", "# daemon settings\nb=4\na=1\nc=3\n"},
      {{"settings", "write", "key=z", "value=5"}, "", "# daemon settings\nb=4\na=1\nc=3\nz=5\n"},
      {{"settings", "write", "z", "value=6"}, "", "# daemon settings\nb=4\na=1\nc=3\nz=6\n"},
      {{"settings", "write", "z=1", "value=7"}, "", "# daemon settings\nb=4\na=1\nc=3\nz=7\n"},
      {{"settings", "write", "url=https://h:1/p?a=b"}, "", nullptr},
      {{"settings", "read", "url"}, "url=https://h:1/p?a=b\n", nullptr},
      // Nothing to name the setting by, or a control character in it.
      {{"settings", "write", "=v"}, kInvalidArgument, nullptr},
      {{"settings", "write", "x", "key="}, kInvalidArgument, nullptr},
      {{"settings", "write", "t=a\tb"}, kInvalidArgument, nullptr},
      {{"settings", "write", "t=a\nb=evil"}, kInvalidArgument, nullptr},
      {{"settings", "write", "t\x01=v"}, kInvalidArgument, nullptr},
      {{"settings", "write", "t", "value=a\x7f"}, kInvalidArgument, nullptr},
      // Nor what the file would give back otherwise: a "#" that starts a
      // comment, a "#" or blanks in the name.
      {{"settings", "write", "t=a#b"}, kInvalidArgument, nullptr},
      {{"settings", "write", "t", "value=x # note"}, kInvalidArgument, nullptr},
      {{"settings", "write", "t#1=x"}, kInvalidArgument, nullptr},
      {{"settings", "write", " t=x"}, kInvalidArgument, nullptr},
      {{"settings", "read", "t"}, "", nullptr},
      // A "#" right after the "=" belongs to the value.
      {{"settings", "write", "t=#fff"}, "", nullptr},
      {{"settings", "read", "t"}, "t=#fff\n", nullptr},
      {{"settings", "delete", "t"}, "", nullptr},
      {{"settings", "read", "b"}, "b=4\n", nullptr},
      {{"settings", "delete", "b"}, "", nullptr},
      {{"settings", "delete", "not-there"}, "", nullptr},
      {{"list", "settings"}, "a=1\nc=3\nurl=https://h:1/p?a=b\nz=7\n", nullptr},
      {{"settings", "delete", "x", "key="}, kInvalidArgument, nullptr},
      {{"settings", "delete", "--all"}, "", "\n"},
      {{"list", "settings"}, "", nullptr},
  };
  for (const Step& s : steps) {
    std::string name;
    for (const std::string& a : s.args) name += a + " ";
    SCOPED_TRACE(name);
    Outcome r = harbix(s.args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(s.expected, r.out);
    if (s.fileAfter != nullptr) {
      EXPECT_EQ(s.fileAfter, settings());
    }
  }
  EXPECT_EQ("\n", settings());
}

TEST_F(SettingsLogCommands, SettingsWithoutTheFile) {
  startDaemon();
  ASSERT_EQ(0, unlink(m_inst.settingsPath().c_str()));
  struct Step {
    std::vector<std::string> args;
    std::string expected;
  } steps[] = {
      {{"list", "settings"}, ""},
      {{"settings", "read", "a"}, ""},
      {{"settings", "delete", "a"}, kAppError},
      {{"settings", "write", "a="}, kAppError},
      // Writing a value makes the file.
      {{"settings", "write", "a=1"}, ""},
      {{"settings", "read", "a"}, "a=1\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + (s.args.size() > 2 ? s.args[2] : ""));
    EXPECT_EQ(s.expected, harbix(s.args).out);
  }
  EXPECT_EQ("a=1\n", settings());
}

// Any local user may write settings into root's file, so what one write
// may add is bounded: a key or a value of at most 4096 bytes, a file of at
// most 64 KiB afterwards. A refused write leaves the file as it was.
TEST_F(SettingsLogCommands, SettingsWritesAreBounded) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeSettings("# daemon settings\n"));
  auto asNobody = [&](const std::vector<std::string>& args) {
    e2e::RunOptions opt(kNobody);
    opt.collectErr = false;
    return e2e::runHarbix(m_inst, args, opt).out;
  };
  const std::string longest(4096, 'v');
  struct Step {
    std::string word;
    const char* expected;
  } steps[] = {
      {"v=" + longest, ""},
      {"v=" + longest + "v", kInvalidArgument},
      {std::string(4096, 'k') + "=1", ""},
      {std::string(4097, 'k') + "=1", kInvalidArgument},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word.size());
    const std::string before = settings();
    EXPECT_EQ(s.expected, asNobody({"settings", "write", s.word}));
    if (*s.expected != 0) {
      EXPECT_EQ(before, settings());
    }
  }
  EXPECT_EQ("# daemon settings\nv=" + longest + "\n" + std::string(4096, 'k') + "=1\n", settings());
  EXPECT_EQ(kInvalidArgument, asNobody({"settings", "write", "w", "value=" + longest + "v"}));

  // Fill the file up to its bound; the write that would pass it is refused.
  const std::string value(4000, 'x');
  int written = 0;
  std::string refusedKey;
  for (int i = 0; i < 20 && refusedKey.empty(); ++i) {
    const std::string key = "fill" + std::to_string(i);
    const long long sizeBefore = static_cast<long long>(settings().size());
    const std::string out = asNobody({"settings", "write", key + "=" + value});
    if (sizeBefore + static_cast<long long>(key.size() + value.size() + 2) <= 64 * 1024) {
      ASSERT_EQ("", out) << key;
      ++written;
    } else {
      EXPECT_EQ(kInvalidArgument, out);
      refusedKey = key;
    }
  }
  ASSERT_FALSE(refusedKey.empty());
  EXPECT_GT(written, 10);
  const std::string full = settings();
  EXPECT_LE(full.size(), 64u * 1024u);
  EXPECT_EQ(std::string::npos, full.find(refusedKey));
  // A write that does not make the file larger still goes through, and so
  // does a removal.
  EXPECT_EQ("", asNobody({"settings", "write", "fill0=" + std::string(4000, 'y')}));
  EXPECT_EQ(full.size(), settings().size());
  EXPECT_EQ("", asNobody({"settings", "write", "fill1="}));
  EXPECT_LT(settings().size(), full.size());
}

// Any user may change what the daemon starts: a change by a user other
// than root leaves a record naming the user and the key, with the value (a
// secret key's value redacted, a long one cut), also when the user's
// request declares more secret words than are looked for. Root's changes,
// and a write that is refused, leave none.
TEST_F(SettingsLogCommands, AUsersSettingsChangesAreRecorded) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeSettings("hipd.autostart=true\nrootkey=1\n"));
  const std::string user = std::to_string(kNobody);
  const std::string written = "] setting written by a user: uid=" + user;
  const std::string deleted = "] setting deleted by a user: uid=" + user;
  std::vector<std::string> manyWords = {"settings", "write", "agent.autostart=false"};
  for (int i = 0; i < 70; ++i) {
    manyWords.push_back("auth=password=");
    manyWords.push_back("auth=v" + std::to_string(i));
  }
  struct Step {
    std::vector<std::string> args;
    bool byUser;
    std::string record;  // the whole line after its header; empty: none
  } steps[] = {
      {{"settings", "write", "hipd.autostart=false"}, true, written + " key=hipd.autostart value=false"},
      {{"settings", "write", "orvex.password=hunter2-secret"}, true, written + " key=orvex.password value=<redacted>"},
      {{"settings", "write", "url=https://me:pw-secret@h/p"}, true, written + " key=url value=https://me:<redacted>@h/p"},
      {{"settings", "write", "key=z", "value=5"}, true, written + " key=z value=5"},
      {{"settings", "write", "long=" + std::string(1000, 'v')}, true,
       written + " key=long value=" + std::string(BasicLog::RECORD_FIELD_MAX, 'v') + " [" +
           std::to_string(1000 - BasicLog::RECORD_FIELD_MAX) + " bytes cut]"},
      {manyWords, true, written + " key=<redacted> value=<redacted>"},
      {{"settings", "write", "z="}, true, deleted + " key=z"},
      {{"settings", "delete", "hipd.autostart"}, true, deleted + " key=hipd.autostart"},
      {{"settings", "write", "rootkey=2"}, false, ""},
      {{"settings", "delete", "rootkey"}, false, ""},
      {{"settings", "write", "refusedkey=a#b"}, true, ""},
      {{"settings", "delete", "--all"}, false, ""},
      {{"settings", "delete", "--all"}, true, deleted + " key=--all"},
  };
  const size_t start = m_daemon.mark();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[1] + " " + step.args[2].substr(0, 40) + (step.byUser ? " by a user" : " by root"));
    const size_t mark = m_daemon.mark();
    e2e::RunOptions opt(step.byUser ? kNobody : -1);
    opt.collectErr = false;
    e2e::runHarbix(m_inst, step.args, opt);
    if (!step.record.empty()) {
      EXPECT_TRUE(m_daemon.waitForLog(step.record + "\n", 5000, mark)) << m_daemon.since(mark);
    }
  }
  // Written by now (the log keeps the order of the steps): nothing of
  // root's changes nor of the refused one, nothing of a secret.
  const std::string all = m_daemon.since(start);
  for (const char* absent : {"rootkey", "refusedkey", "hunter2", "pw-secret", "by a user: uid=0"}) {
    EXPECT_EQ(std::string::npos, all.find(absent)) << absent << "\n" << all;
  }
}

// Another program (here: this test, as the application tool would) keeps
// changing brenlod.conf under its lock while "settings write" runs: no key
// of either writer may get lost.
TEST_F(SettingsLogCommands, ConcurrentSettingsWritesLoseNothing) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeSettings(""));
  const std::string path = m_inst.settingsPath();
  constexpr int kRounds = 15;
  std::atomic<bool> done{false};
  // Each of its keys is written once, so a key lost is never written again.
  int written = 0;
  int failures = 0;
  std::thread other([&] {
    while (!done.load()) {
      if (ConfigUtils::setConfigValue(path, "other" + std::to_string(written), "v")) {
        ++written;
      } else {
        ++failures;
      }
      usleep(1000);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ("", harbix({"settings", "write", "cmd" + std::to_string(i) + "=w" + std::to_string(i)}).out);
  }
  done.store(true);
  other.join();

  EXPECT_EQ(0, failures);
  ConfigUtils::ConfigMap values;
  ASSERT_TRUE(ConfigUtils::getConfig(path, values, '='));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ("w" + std::to_string(i), values["cmd" + std::to_string(i)]) << i;
  }
  int lost = 0;
  for (int i = 0; i < written; ++i) lost += values.count("other" + std::to_string(i)) == 0 ? 1 : 0;
  EXPECT_EQ(0, lost) << "of " << written;
}

// "settings delete --all" waits for another program's hold of the lock.
TEST_F(SettingsLogCommands, DeleteAllWaitsForTheLock) {
  startDaemon();
  ASSERT_TRUE(m_inst.writeSettings("a=1\n"));
  Outcome r;
  {
    ScopedFileLock lock(m_inst.settingsPath());
    ASSERT_TRUE(lock.held());
    std::thread cmd([&] { r = harbix({"settings", "delete", "--all"}); });
    // While the lock is held the file stays as it is.
    usleep(700000);
    EXPECT_EQ("a=1\n", settings());
    ConfigUtils::ConfigMap values{{"a", "1"}, {"b", "2"}};
    EXPECT_TRUE(ConfigUtils::writeConfig(lock, m_inst.settingsPath(), values, '='));
    lock.release();
    cmd.join();
  }
  EXPECT_EQ("", r.out);
  EXPECT_EQ("\n", settings());
}

// ---------------------------------------------------------------------------
// list log, log read

TEST_F(SettingsLogCommands, ListLogReturnsTheTail) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  makeProfile("profile-2", "home", false);
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.log",
                               "[INFO 2024-01-01 10:00:00.000000] one\n"
                               "[DEBUG 2024-01-01 10:00:01.000000] two\n"
                               "\n"
                               "   \t\n"
                               "plain line\n"
                               "[WARNING 2024-01-01 10:00:02.000000] three\n"
                               "  [ERROR 2024-01-01 10:00:03.000000] four  \n"
                               "[TRACE 2024-01-01 10:00:04.000000] five\n"
                               "FATAL six\n"));
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"list", "log", "office"},
       "[INFO 2024-01-01 10:00:00.000000] one\nplain line\n[WARNING 2024-01-01 10:00:02.000000] three\n"
       "[ERROR 2024-01-01 10:00:03.000000] four\nFATAL six\nprofile_name: office\n"},
      {{"show", "log", "office", "log_level=warn"},
       "[WARNING 2024-01-01 10:00:02.000000] three\n[ERROR 2024-01-01 10:00:03.000000] four\nFATAL six\n"
       "profile_name: office\n"},
      {{"list", "log", "office", "log_level=trace", "max_lines=3"},
       "[ERROR 2024-01-01 10:00:03.000000] four\n[TRACE 2024-01-01 10:00:04.000000] five\nFATAL six\n"
       "profile_name: office\n"},
      {{"list", "log", "office", "log_level=error", "max_lines=1"}, "FATAL six\nprofile_name: office\n"},
      {{"list", "log", "office", "max_lines=0"}, "profile_name: office\n"},
      {{"list", "log", ".current", "log_level=fatal"}, "FATAL six\nprofile_name: office\n"},
      {{"list", "log", "dir=profile-1", "log_level=fatal"}, "FATAL six\nprofile_name: office\n"},
      {{"list", "log", "home"}, "no logfile available for this profile\nprofile_name: home\n"},
      {{"list", "log", "nobody"}, kNotFound},
      {{"list", "log", "office", "max_lines=abc"},
       "The request could not be processed (cannot process command arguments: illegal value presented: "
       "\"abc\")\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(c.expected, harbix(c.args).out);
  }
}

TEST_F(SettingsLogCommands, ListLogLineLimits) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  std::string log;
  for (int i = 1; i <= 120; ++i) log += "line " + std::to_string(i) + "\n";
  // A line longer than the read buffer comes in pieces.
  log += std::string(5000, 'x') + "\n";
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.log", log));

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  };
  struct Case {
    const char* maxLines;  // NULL: not given
    size_t count;          // lines before "profile_name"
    const char* first;
  } cases[] = {
      {nullptr, 50, "line 73"},
      {"-1", 50, "line 73"},
      {"3", 3, "line 120"},
      {"200000", 122, "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxLines != nullptr ? c.maxLines : "default");
    std::vector<std::string> args{"list", "log", "office"};
    if (c.maxLines != nullptr) args.push_back(std::string("max_lines=") + c.maxLines);
    std::vector<std::string> got = lines(harbix(args).out);
    ASSERT_EQ(c.count + 1, got.size());
    EXPECT_EQ(c.first, got[0]);
    EXPECT_EQ("profile_name: office", got.back());
    EXPECT_EQ(std::string(5000 - 4095, 'x'), got[got.size() - 2]);
    EXPECT_EQ(std::string(4095, 'x'), got[got.size() - 3]);
  }
}

TEST_F(SettingsLogCommands, HipLogLinksAreNotFollowed) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  ASSERT_TRUE(m_inst.writeFile("elsewhere.log", "[INFO 2024-01-01 10:00:00.000000] secret\n"));
  ASSERT_EQ(0, symlink(m_inst.path("elsewhere.log").c_str(), m_inst.path("Profiles/profile-1/hip.log").c_str()));
  EXPECT_EQ(kFileOpen, harbix({"list", "log", "office"}).out);
  EXPECT_EQ(kFileOpen, harbix({"log", "read", "--hipd", "profile=office"}).out);
}

// Something in hip.log's place that is no file is refused at once: the
// daemon never waits on a FIFO.
TEST_F(SettingsLogCommands, HipLogThatIsNoFileIsRefusedAtOnce) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  const std::string log = m_inst.path("Profiles/profile-1/hip.log");
  struct Case {
    const char* kind;
    int (*make)(const char* path);
    int (*remove)(const char* path);
  } cases[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0644); }, unlink},
      {"folder", [](const char* p) { return mkdir(p, 0755); }, rmdir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(0, c.make(log.c_str()));
    Outcome r = harbix({"list", "log", "office"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kFileOpen, r.out);
    EXPECT_EQ(kFileOpen, harbix({"log", "read", "--hipd", "profile=office"}).out);
    ASSERT_EQ(0, c.remove(log.c_str()));
  }
}

TEST_F(SettingsLogCommands, LogReadBothPrograms) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.log", "[WARNING 2024-01-01 10:00:02.000000] from hipd\n"));

  // The daemon's own log file holds what "log write" wrote (the file is
  // written by the logging thread, so poll for it).
  const std::string text = "note-" + std::to_string(getpid());
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text=" + text}).out);
  EXPECT_TRUE(e2e::waitFor(
      [&] { return harbix({"log", "read", "--ctld", "max_lines=100000"}).out.find(text) != std::string::npos; },
      10000));
  std::string tail = harbix({"log", "read", "--ctld", "max_lines=100000"}).out;
  EXPECT_NE(std::string::npos, tail.find("] external log write: text=" + text + "\n")) << tail;
  EXPECT_EQ(std::string::npos, harbix({"log", "read", "--ctld", "log_level=warn"}).out.find(text));

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"log", "read", "--hipd", "profile=.current"}, "[WARNING 2024-01-01 10:00:02.000000] from hipd\n"},
      {{"log", "read", "--hipd", "profile=office", "log_level=error"}, ""},
      // Without a profile argument the word "profile" is taken as a caption.
      {{"log", "read", "--hipd"}, kNotFound},
      {{"log", "read", "--other"}, kInvalidArgument},
      {{"log", "write", "--other", "text=x"}, kInvalidArgument},
      {{"log", "levels", "--other"}, kInvalidArgument},
      {{"log", "set", "--other", "log_level=warn"}, kInvalidArgument},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(c.expected, harbix(c.args).out);
  }
  makeProfile("profile-2", "profile", false);
  EXPECT_EQ("no logfile available\n", harbix({"log", "read", "--hipd"}).out);
}

// A reply of "list log" or "log read" that would pass the frame a client
// accepts keeps the newest lines that fit, after a line that says so.
TEST_F(SettingsLogCommands, LogReplyStaysWithinTheFrameLimit) {
  startDaemon();
  makeProfile("profile-1", "office", true);
  // 10 MB of lines, more than a reply frame holds.
  std::string log;
  const int count = 2500;
  for (int i = 0; i < count; ++i) {
    std::string line = "[INFO 2024-01-01 10:00:00.000000] line " + std::to_string(i) + " ";
    log += line + std::string(4000 - line.size(), 'x') + "\n";
  }
  ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/hip.log", log));
  // ("log read" takes its tail the same way.)
  Outcome r = harbix({"list", "log", "office", "max_lines=100000"});
  ASSERT_EQ(0, r.status);
  ASSERT_EQ(0u, r.out.find(std::string(LOG_REPLY_CUT_LINE) + "\n")) << r.out.substr(0, 200);
  EXPECT_LE(r.out.size(), static_cast<size_t>(LOG_REPLY_BYTES));
  EXPECT_GT(r.out.size(), static_cast<size_t>(LOG_REPLY_BYTES) * 9 / 10);
  const std::string ending = "] line " + std::to_string(count - 1) + " x";
  EXPECT_NE(std::string::npos, r.out.find(ending)) << "the newest line is kept";
  EXPECT_EQ("\nprofile_name: office\n", r.out.substr(r.out.size() - 22));
  // The kept lines follow each other up to the newest.
  const size_t second = r.out.find('\n') + 1;
  const int oldest = atoi(r.out.c_str() + r.out.find("] line ", second) + 7);
  EXPECT_GT(oldest, 0);
  EXPECT_EQ(std::string::npos, r.out.find("] line " + std::to_string(oldest - 1) + " "));
  for (int i = oldest; i < count; i += 97) {
    EXPECT_NE(std::string::npos, r.out.find("] line " + std::to_string(i) + " ", second)) << i;
  }
  // A reply that fits is whole.
  Outcome small = harbix({"list", "log", "office", "max_lines=3"});
  EXPECT_EQ(std::string::npos, small.out.find(LOG_REPLY_CUT_LINE));
  EXPECT_EQ(0u, small.out.find("[INFO 2024-01-01 10:00:00.000000] line " + std::to_string(count - 3) + " "));
}

// A flood of the daemon's log (connections and "support logwrite" texts):
// its files keep within the bound set in the actor file, the oldest lines
// going first, and the report of the loss stays readable. The flood is
// root's: a user's lines are held to that user's budget long before.
TEST_F(SettingsLogCommands, DaemonLogKeepsItsBoundUnderAFlood) {
  startDaemon(true, R"("max_size": "1M")");
  const long long bound = 1 << 20;
  const std::string logs = m_inst.path("Logs/");
  auto files = [&] {
    std::vector<std::string> names;
    FileUtils::DirectoryContents listing(logs);
    for (int i = 0; i < listing.files.size(); ++i) {
      if (listing.files[i].rfind("brenlod-", 0) == 0) names.push_back(listing.files[i]);
    }
    return names;
  };
  auto total = [&] {
    long long bytes = 0;
    for (const std::string& n : files()) bytes += FileUtils::getFileSize(logs + n);
    return bytes;
  };
  auto logged = [&](const std::string& text) {
    int found = 0;
    for (const std::string& n : files()) {
      const std::string body = e2e::readFile(logs + n);
      for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++found;
    }
    return found;
  };
  const std::string report = "] removed the oldest log lines to keep the log files within their size bound: lines=";
  ASSERT_TRUE(e2e::waitFor([&] { return logged("KX Control Daemon starting") == 1; }, 10000));

  e2e::Client flood;
  ASSERT_EQ(e2e::Client::READY, flood.connect(m_inst.socketPath(), "flood", "harbix_CLI"));
  const std::string text(20000, 't');
  const long long start = get_monotonic_time();
  long long worst = 0;
  int sent = 0;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        const std::string id = "F-" + std::to_string(++sent);
        ScopedJson reply;
        EXPECT_TRUE(flood.request("harbix_CLI", "flatCLI", id,
                                  R"({"command_args": ["support", "logwrite", ")" + text + R"("]})"));
        EXPECT_TRUE(flood.waitResponse(id, reply, 30000));
        // Connections of their own: two lines each.
        for (int fd : e2e::connectManyAsUser(m_inst.socketPath(), 0, 0, 5)) close(fd);
        worst = std::max(worst, total());
        return logged(report) > 0 && logged("KX Control Daemon starting") == 0;
      },
      240000))
      << sent << " texts";
  const long long seconds = (get_monotonic_time() - start) / 1000000;
  worst = std::max(worst, total());
  EXPECT_LE(worst, bound);
  EXPECT_GT(sent * 20000LL, 2 * bound / 3);
  EXPECT_LE(logged(report), 1 + seconds / 60) << "at most one report a minute";

  // The report is read back with the day's tail, from whichever part of the
  // day holds it.
  const std::string tail = harbix({"log", "read", "--ctld", "log_level=warn", "max_lines=100000"}).out;
  EXPECT_NE(std::string::npos, tail.find(report)) << tail;
}

// A user writes a small bound into the settings file, which every user may
// change: after a restart the daemon keeps to the bound of its actor file
// (also one that still names the settings file, as older ones did), so that
// texts past the user's bound remove none of the earlier lines. (The texts
// are root's: a user's own are held to that user's budget.) At each start
// one NOTICE says where the bound is set now.
TEST_F(SettingsLogCommands, UsersSettingLeavesTheLogBoundAlone) {
  const std::string oldProps =
      R"("settings_file": ")" + m_inst.settingsPath() + R"(", "size_setting": "log.max_size")";
  struct Case {
    const char* name;
    std::string props;
  } cases[] = {
      {"shipped", R"("max_size": "4M")"},
      {"older actor file", oldProps + R"(, "max_size": "4M")"},
  };
  const std::string logs = m_inst.path("Logs/");
  auto logText = [&] {
    std::string all;
    FileUtils::DirectoryContents listing(logs);
    for (int i = 0; i < listing.files.size(); ++i) {
      if (listing.files[i].rfind("brenlod-", 0) == 0) all += e2e::readFile(logs + listing.files[i]);
    }
    return all;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemon(true, c.props);
    e2e::RunOptions asUser(kNobody);
    asUser.collectErr = false;
    for (const char* value : {"1M", "1", "4G", "1M & 2M", "\"1M\""}) {
      const Outcome w = e2e::runHarbix(m_inst, {"settings", "write", std::string("log.max_size=") + value}, asUser);
      EXPECT_EQ(0, w.status) << value;
    }
    ASSERT_EQ(0, e2e::runHarbix(m_inst, {"settings", "write", "log.max_size=1M"}, asUser).status);
    ASSERT_NE(std::string::npos, settings().find("log.max_size=1M\n"));
    ASSERT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    const std::string marker = "mark-" + std::string(c.name[0] == 's' ? "shipped" : "older") + "-" +
                               std::to_string(get_monotonic_time());
    startDaemon(true, c.props);
    ASSERT_EQ("", harbix({"log", "write", "--ctld", "text=" + marker}).out);
    ASSERT_TRUE(e2e::waitFor([&] { return logText().find(marker) != std::string::npos; }, 10000));

    const std::string all = logText();
    const std::string notice = "] log.max_size in brenlod.conf is no longer read";
    const size_t started = all.rfind("] KX Control Daemon starting");
    const size_t at = all.find(notice, started);
    ASSERT_NE(std::string::npos, at) << all;
    const std::string noticeLine = all.substr(at, all.find('\n', at) - at);
    EXPECT_NE(std::string::npos, noticeLine.find(" setting=1M ")) << noticeLine;
    EXPECT_NE(std::string::npos, noticeLine.find(" max_size=4194304")) << noticeLine;
    EXPECT_EQ(at, all.rfind(notice)) << "one at this start";

    // Three times the user's bound in texts.
    e2e::Client user;
    ASSERT_EQ(e2e::Client::READY, user.connect(m_inst.socketPath(), "user", "harbix_CLI"));
    const std::string text(100000, 'u');
    for (int i = 0; i < 30; ++i) {
      const std::string id = "U-" + std::to_string(i);
      ScopedJson reply;
      ASSERT_TRUE(user.request("harbix_CLI", "flatCLI", id,
                               R"({"command_args": ["support", "logwrite", ")" + text + R"("]})"));
      ASSERT_TRUE(user.waitResponse(id, reply, 30000));
    }
    const std::string last = "last-" + marker;
    ASSERT_EQ("", harbix({"log", "write", "--ctld", "text=" + last}).out);
    ASSERT_TRUE(e2e::waitFor([&] { return logText().find(last) != std::string::npos; }, 20000));
    const std::string after = logText();
    EXPECT_NE(std::string::npos, after.find(marker + "\n")) << "root's line before the texts is kept";
    EXPECT_EQ(std::string::npos, after.find("] removed the oldest log lines"));
    EXPECT_GT(after.size(), 3000000u);
    ASSERT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    // The next case starts from an empty log.
    FileUtils::DirectoryContents listing(logs);
    for (int i = 0; i < listing.files.size(); ++i) ASSERT_EQ(0, unlink((logs + listing.files[i]).c_str()));
  }
}

TEST_F(SettingsLogCommands, LogReadWithoutLogFile) {
  startDaemon(false);
  EXPECT_EQ("no logfile available\n", harbix({"log", "read", "--ctld"}).out);
}

// ---------------------------------------------------------------------------
// log write, levels and set for the daemon

TEST_F(SettingsLogCommands, LogWriteRedactsTokens) {
  startDaemon();
  const std::string token = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  size_t mark = m_daemon.mark();
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text=use authToken:" + token + " now"}).out);
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text="}).out);
  EXPECT_TRUE(m_daemon.waitForLog("] external log write: text=use ", 5000, mark)) << m_daemon.output();
  EXPECT_EQ(std::string::npos, m_daemon.output().find(token));
  EXPECT_EQ(1, m_daemon.countLog("external log write", mark));
}

TEST_F(SettingsLogCommands, LogLevelsAndSetForTheDaemon) {
  startDaemon();
  struct Step {
    std::vector<std::string> args;
    std::string expected;
  } steps[] = {
      {{"log", "levels", "--ctld", "names=control,, nosuch ,harbix"},
       "loggers:\ncontrol:DEFAULT\nnosuch: no such logger\nharbix:DEFAULT\n"},
      {{"log", "set", "--ctld", "names=control, nosuch", "log_level=debug"}, ""},
      {{"log", "levels", "--ctld", "names=control"}, "loggers:\ncontrol:DEBUG\n"},
      {{"log", "set", "--ctld", "names=control", "log_level=nonsense"}, ""},
      {{"log", "levels", "--ctld", "names=control"}, "loggers:\ncontrol:INFO\n"},
      {{"log", "set", "--ctld"},
       "The request could not be processed (cannot process command arguments: illegal or missing parameter: "
       "log_level)\n"},
  };
  for (const Step& s : steps) {
    std::string name;
    for (const std::string& a : s.args) name += a + " ";
    SCOPED_TRACE(name);
    EXPECT_EQ(s.expected, harbix(s.args).out);
  }
  // Every source, in creation order, the fixed names first.
  std::string all = harbix({"log", "levels", "--ctld"}).out;
  EXPECT_EQ(0u, all.find("loggers:\ncontrol:INFO\nharbix:DEFAULT\nplugin:DEFAULT\n")) << all;

  // The default level governs every source that follows it.
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=warn"}).out);
  size_t mark = m_daemon.mark();
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text=hidden-line"}).out);
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=info"}).out);
  EXPECT_EQ("", harbix({"log", "write", "--ctld", "text=shown-line"}).out);
  EXPECT_TRUE(m_daemon.waitForLog("text=shown-line", 5000, mark)) << m_daemon.output();
  EXPECT_EQ(0, m_daemon.countLog("hidden-line", mark));
}

// A change of the log level leaves a NOTICE with the caller's uid and the
// new level, whatever that level lets through, and also when a user whose
// budget in the log is spent makes it.
TEST_F(SettingsLogCommands, LevelChangesLeaveANoticeWithTheUidAndTheLevel) {
  startDaemon();
  e2e::RunOptions asUser(kNobody);
  asUser.collectErr = false;
  const std::string user = std::to_string(kNobody);
  struct Step {
    std::vector<std::string> args;
    bool byUser;
    std::string notice;
  } steps[] = {
      {{"log", "set", "--ctld", "log_level=error"}, true, "log level set: uid=" + user + " app=--ctld level=ERROR"},
      {{"log", "set", "--ctld", "names=control, harbix", "log_level=fatal"}, false,
       "log level set: uid=0 app=--ctld level=FATAL names=control, harbix"},
      // More secret words declared than are looked for: the names, the
      // user's text, go whole; the record's facts stay.
      {{"log", "set", "--ctld", "log_level=fatal", "names=control", "auth=password=", "auth=" + std::string(9000, 'w')},
       true, "log level set: uid=" + user + " app=--ctld level=FATAL names=<redacted>"},
      {{"log", "set", "--ctld", "names=control,harbix", "log_level=info"}, true,
       "log level set: uid=" + user + " app=--ctld level=INFO names=control,harbix"},
      {{"log", "set", "--ctld", "log_level=info"}, false, "log level set: uid=0 app=--ctld level=INFO"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.notice);
    const size_t mark = m_daemon.mark();
    const Outcome r = step.byUser ? e2e::runHarbix(m_inst, step.args, asUser) : harbix(step.args);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(m_daemon.waitForLog("] " + step.notice + "\n", 5000, mark)) << m_daemon.since(mark);
  }

  // The user spends its budget with texts; its next level change still
  // leaves its NOTICE.
  e2e::LogWriter flood;
  ASSERT_TRUE(flood.connect(m_inst.socketPath(), kNobody));
  ASSERT_TRUE(flood.spend(m_daemon, std::string(20000, 'u')));
  const size_t mark = m_daemon.mark();
  EXPECT_EQ("", e2e::runHarbix(m_inst, {"log", "set", "--ctld", "log_level=warn"}, asUser).out);
  EXPECT_TRUE(m_daemon.waitForLog("] log level set: uid=" + user + " app=--ctld level=WARNING\n", 5000, mark))
      << m_daemon.since(mark);
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=info"}).out);
}

// At the 1 MiB bound (4 KiB of a user's lines at once): a user who has spent
// its budget cannot make the log say less than what happened. Its level
// changes stay on record (the first of the minute in full, the later ones
// folded into one NOTICE with the level then in force, written at the
// minute's end or, here, when the daemon stops), the reports of its dropped
// lines are written whatever levels it set, and one line too large for any
// budget takes nothing from the others' budgets.
TEST_F(SettingsLogCommands, ASpentBudgetHidesNoRecord) {
  startDaemon(true, R"("max_size": "1M")");
  constexpr int kLarge = 70101, kOther = 70102, kThird = 70103, kUser = 70104;
  auto asUser = [&](int uid, const std::vector<std::string>& args) {
    e2e::RunOptions opt(uid);
    opt.collectErr = false;
    return e2e::runHarbix(m_inst, args, opt);
  };
  // One line of 40 000 bytes: more than all users' budgets hold at once.
  const size_t bigMark = m_daemon.mark();
  EXPECT_EQ("", asUser(kLarge, {"support", "logwrite", std::string(40000, 'b')}).out);
  EXPECT_EQ("", asUser(kOther, {"support", "logwrite", "other-short-line"}).out);
  EXPECT_EQ("", asUser(kThird, {"log", "set", "--ctld", "names=harbix", "log_level=debug"}).out);
  EXPECT_TRUE(m_daemon.waitForLog("text=other-short-line\n", 5000, bigMark)) << m_daemon.since(bigMark);
  EXPECT_TRUE(m_daemon.waitForLog("] log level set: uid=" + std::to_string(kThird) +
                                      " app=--ctld level=DEBUG names=harbix\n",
                                  5000, bigMark))
      << m_daemon.since(bigMark);
  EXPECT_EQ(0, m_daemon.countLog(std::string(1000, 'b'), bigMark)) << "the large line is dropped";
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "names=harbix", "log_level=info"}).out);

  // The user spends its budget with short lines, until its lines are
  // dropped.
  const std::string user = std::to_string(kUser);
  e2e::LogWriter flood;
  ASSERT_TRUE(flood.connect(m_inst.socketPath(), kUser));
  ASSERT_TRUE(flood.spend(m_daemon, "u"));
  const size_t mark = m_daemon.mark();
  // The last two fold: the fold tells the levels in force on every source
  // changed (control stays at FATAL), and a long list of names is cut.
  const std::string longNames = "names=basiclib," + std::string(20000, 'n');
  for (const std::string& args : {std::string("log_level=info"), std::string("names=control log_level=fatal"),
                                  longNames + " log_level=info"}) {
    // What came back of the budget meanwhile goes first: never a whole
    // NOTICE's worth.
    EXPECT_TRUE(flood.write("u"));
    std::vector<std::string> words = {"log", "set", "--ctld"};
    for (const char* w = args.c_str(); *w != '\0';) {
      const char* blank = strchr(w, ' ');
      words.emplace_back(w, blank != nullptr ? blank : w + strlen(w));
      w = blank != nullptr ? blank + 1 : w + strlen(w);
    }
    EXPECT_EQ("", asUser(kUser, words).out);
  }
  EXPECT_TRUE(m_daemon.waitForLog("] log level set: uid=" + user + " app=--ctld level=INFO\n", 5000, mark))
      << m_daemon.since(mark);
  ASSERT_EQ(0, m_daemon.stop(20000));
  const std::string after = m_daemon.since(mark);
  const size_t fold = after.find("] log level set: uid=" + user + " app=--ctld level=INFO names=basiclib,nnn");
  ASSERT_NE(std::string::npos, fold) << after;
  const std::string folded = after.substr(fold, after.find('\n', fold) - fold);
  for (const char* part : {" bytes cut] levels=control=FATAL", " repeats=2"}) {
    EXPECT_NE(std::string::npos, folded.find(part)) << part << " in the fold: " << folded;
  }
  EXPECT_EQ(std::string::npos, folded.find("basiclib=")) << "at the default level: " << folded;
  EXPECT_NE(std::string::npos, after.find("] dropped log lines of a user past its budget: uid=" + user + " lines="))
      << "written at the stop, whatever levels the user set: " << after;
  std::vector<std::string> lines;
  std::stringstream in(after);
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(line.size(), 8192u) << line.substr(0, 200);
    lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("] program complete: name=")) << "the last line: " << after;
}

// A level a user lowers lets lines through that are that user's, whoever's
// work they tell of: past the user's budget of such lines, root's own
// TRACE and DEBUG lines are dropped and counted against that user, while
// root's lines at the levels root set are all written. Once root sets the
// level itself, the lines at it are root's again.
TEST_F(SettingsLogCommands, TheLinesOnlyAUsersLoweredLevelLetsThroughAreThatUsers) {
  startDaemon(true, R"("max_size": "1M")");
  e2e::RunOptions asUser(kNobody);
  asUser.collectErr = false;
  const std::string user = std::to_string(kNobody);
  // The bytes of the TRACE and DEBUG lines since mark.
  auto detailBytes = [&](size_t mark) {
    size_t bytes = 0;
    std::stringstream in(m_daemon.since(mark));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("[TRACE ", 0) == 0 || line.rfind("[DEBUG ", 0) == 0) bytes += line.size() + 1;
    }
    return bytes;
  };
  EXPECT_EQ("", e2e::runHarbix(m_inst, {"log", "set", "--ctld", "log_level=trace"}, asUser).out);
  const size_t mark = m_daemon.mark();
  for (int i = 0; i < 20; ++i) ASSERT_EQ("", harbix({"settings", "write", "probe=" + std::to_string(i)}).out);
  const std::string note = "root-note-" + std::to_string(getpid());
  EXPECT_EQ("", harbix({"support", "logwrite", note}).out);
  EXPECT_TRUE(m_daemon.waitForLog("text=" + note + "\n", 5000, mark)) << m_daemon.since(mark);
  EXPECT_TRUE(m_daemon.waitForLog("] dropped log lines of a user past its budget: uid=" + user + " ", 5000, mark))
      << m_daemon.since(mark);
  // A user holds 4 KiB of TRACE and DEBUG lines at once at this bound.
  EXPECT_LT(detailBytes(mark), 8192u) << m_daemon.since(mark);
  EXPECT_EQ(21, m_daemon.countLog("] accepted connection: clientUID=0\n", mark)) << "root's INFO lines stay";

  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=trace"}).out);
  const size_t rootsOwn = m_daemon.mark();
  for (int i = 0; i < 5; ++i) ASSERT_EQ("", harbix({"settings", "write", "probe=" + std::to_string(i)}).out);
  EXPECT_GT(detailBytes(rootsOwn), 8192u) << "root's own level lets root's lines through";
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=info"}).out);
}

// The levels a fold of level changes tells are those in force away from
// the default, the more severe first: a source a user set to FATAL stays in
// them whatever names later changes give, names kvx-hipd does not have are
// no levels, and the field is redacted as every field is.
TEST_F(SettingsLogCommands, AFoldsLevelsKeepEverySourceAwayFromTheDefault) {
  const std::string standin = e2e::programPath("kvx-hipd");
  if (standin.empty()) GTEST_SKIP() << "the build makes no stand-in kvx-hipd";
  startDaemon(true, R"("max_size": "1M")");
  e2e::Daemon hipd;
  ASSERT_NO_FATAL_FAILURE(startStandin(hipd, standin));
  EXPECT_TRUE(e2e::waitFor(
      [&] { return harbix({"log", "levels", "--hipd", "names=other"}).out.find("other:") != std::string::npos; },
      20000))
      << hipd.output();
  e2e::LogWriter spender;
  ASSERT_TRUE(spender.connect(m_inst.socketPath(), kNobody));
  ASSERT_TRUE(spender.spend(m_daemon, "u"));
  e2e::RunOptions asUser(kNobody);
  asUser.collectErr = false;
  std::string madeUp = "names=password=SEKRET";
  for (int i = 0; i < 40; ++i) madeUp += ",made-up-" + std::to_string(i);
  const size_t mark = m_daemon.mark();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"log", "set", "--hipd", "names=other", "log_level=fatal"},
           {"log", "set", "--ctld", "names=harbix", "log_level=error"},
           {"log", "set", "--hipd", madeUp, "log_level=trace"},
           {"log", "set", "--hipd", madeUp, "log_level=debug"}}) {
    EXPECT_EQ("", e2e::runHarbix(m_inst, args, asUser).out) << args[3];
  }
  ASSERT_EQ(0, m_daemon.stop(20000));
  EXPECT_EQ(0, hipd.stop(20000)) << hipd.output();
  const std::string after = m_daemon.since(mark);
  EXPECT_EQ(std::string::npos, after.find("SEKRET")) << after;
  const size_t repeats = after.find(" repeats=3\n");
  ASSERT_NE(std::string::npos, repeats) << after;
  const size_t levels = after.rfind(" levels=", repeats);
  ASSERT_NE(std::string::npos, levels) << after;
  EXPECT_EQ(" levels=harbix=ERROR; kvx-hipd: other=FATAL", after.substr(levels, repeats - levels));
}

// ---------------------------------------------------------------------------
// Requests to kvx-hipd

// The requests carry the daemon's own request IDs: two clients using the
// same ID get their own answers.
TEST_F(SettingsLogCommands, HipdRequestsCarryTheDaemonsOwnIDs) {
  startDaemon();
  e2e::Client hipd;
  ASSERT_EQ(e2e::Client::READY, hipd.connect(m_inst.socketPath(), "kvx-hipd", "hipd_helpers")) << m_daemon.output();
  e2e::Client one, two;
  ASSERT_EQ(e2e::Client::READY, one.connect(m_inst.socketPath(), "one", "harbix_CLI"));
  ASSERT_EQ(e2e::Client::READY, two.connect(m_inst.socketPath(), "two", "harbix_CLI"));

  ASSERT_TRUE(one.request("harbix_CLI", "flatCLI", "CLI-1",
                          R"({"command_args": ["log", "levels", "--hipd", "names=a,b", "output=json"]})"));
  ScopedJson first;
  std::string firstID;
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", first, firstID, 10000)) << m_daemon.output();
  EXPECT_EQ("a,b", e2e::stringField(first.get(), "names"));

  // The first command waits for its answer; the second runs meanwhile.
  ASSERT_TRUE(two.request("harbix_CLI", "flatCLI", "CLI-1",
                          R"({"command_args": ["log", "set", "--hipd", "names=x", "log_level=warn"]})"));
  ScopedJson second;
  std::string secondID;
  ASSERT_TRUE(hipd.waitRequest("set_log_levels", second, secondID, 10000)) << m_daemon.output();
  EXPECT_EQ("x", e2e::stringField(second.get(), "names"));
  EXPECT_EQ("WARNING", e2e::stringField(second.get(), "log_level"));

  EXPECT_EQ(0u, firstID.find("CTLD-")) << firstID;
  EXPECT_EQ(0u, secondID.find("CTLD-")) << secondID;
  EXPECT_NE(firstID, secondID);

  ASSERT_TRUE(hipd.respond(secondID, "{}"));
  // Once set, the daemon asks the levels of the names it set, for its record.
  ScopedJson asked;
  std::string askedID;
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", asked, askedID, 10000)) << m_daemon.output();
  EXPECT_EQ("x", e2e::stringField(asked.get(), "names"));
  ASSERT_TRUE(hipd.respond(askedID, R"({"loggers": ["x:WARNING"]})"));
  ASSERT_TRUE(hipd.respond(firstID, R"({"loggers": ["a:INFO", "b: no such logger"]})"));
  ScopedJson answerTwo, answerOne;
  ASSERT_TRUE(two.waitResponse("CLI-1", answerTwo, 10000)) << m_daemon.output();
  ASSERT_TRUE(one.waitResponse("CLI-1", answerOne, 10000)) << m_daemon.output();
  EXPECT_EQ("<missing>", e2e::stringField(answerTwo.get(), "status_code")) << e2e::render(answerTwo.get());
  EXPECT_EQ("<missing>", e2e::stringField(answerOne.get(), "status_code")) << e2e::render(answerOne.get());
  const jsNode* loggers = answerOne->cased_value("loggers");
  ASSERT_TRUE(loggers != nullptr && loggers->is_array()) << e2e::render(answerOne.get());
  ASSERT_EQ(2, loggers->as_array()->size());
  std::string rendered;
  jsTools::render(rendered, loggers);
  EXPECT_NE(std::string::npos, rendered.find("a:INFO")) << rendered;

  // "log write" goes out with its text.
  ASSERT_TRUE(one.request("harbix_CLI", "flatCLI", "CLI-2",
                          R"({"command_args": ["log", "write", "--hipd", "text=hello there"]})"));
  ScopedJson write;
  std::string writeID;
  ASSERT_TRUE(hipd.waitRequest("write_log", write, writeID, 10000));
  EXPECT_EQ("hello there", e2e::stringField(write.get(), "text"));
  EXPECT_EQ(0u, writeID.find("CTLD-")) << writeID;
  ASSERT_TRUE(hipd.respond(writeID, "{}"));
  ScopedJson answer;
  ASSERT_TRUE(one.waitResponse("CLI-2", answer, 10000));
  EXPECT_EQ("<missing>", e2e::stringField(answer.get(), "status_code"));
}

// kvx-hipd's answer to a request the daemon relays for a user is that
// user's doing: past the user's budget the lines about the answer (its
// dumps on kvx-hipd's connection) are dropped with the user's own, where
// root's relay shows them. A payload's dump keeps PAYLOAD_DUMP_MAX of it,
// whoever asked.
TEST_F(SettingsLogCommands, ARelayedAnswerIsItsRequestersAndItsDumpsAreCut) {
  startDaemon(true, R"("max_size": "1M")");
  e2e::Client hipd;
  ASSERT_EQ(e2e::Client::READY, hipd.connect(m_inst.socketPath(), "kvx-hipd", "hipd_helpers")) << m_daemon.output();
  EXPECT_EQ("", harbix({"log", "set", "--ctld", "log_level=trace"}).out);
  e2e::LogWriter spender;
  ASSERT_TRUE(spender.connect(m_inst.socketPath(), kNobody));
  ASSERT_TRUE(spender.spend(m_daemon, "u"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(spender.write("u"));  // its TRACE lines' budget too
  for (int uid : {static_cast<int>(kNobody), 0}) {
    SCOPED_TRACE(uid);
    const std::string answer = "answer-for-" + std::to_string(uid) + "-" + std::string(8000, 'a');
    const size_t mark = m_daemon.mark();
    Outcome levels;
    std::thread asker([&] {
      e2e::RunOptions opt(uid);
      opt.collectErr = false;
      levels = e2e::runHarbix(m_inst, {"log", "levels", "--hipd", "names=x"}, opt);
    });
    ScopedJson got;
    std::string id;
    const bool asked = hipd.waitRequest("get_log_levels", got, id, 10000);
    if (asked) {
      EXPECT_TRUE(hipd.respond(id, R"({"loggers": [")" + answer + R"("]})"));
    }
    asker.join();
    ASSERT_TRUE(asked) << m_daemon.since(mark);
    EXPECT_NE(std::string::npos, levels.out.find(answer)) << levels.out.substr(0, 200);
    const std::string shown = "answer-for-" + std::to_string(uid) + "-aaaa";
    if (uid != 0) {
      EXPECT_EQ(0, m_daemon.countLog(shown, mark)) << m_daemon.since(mark);
      continue;
    }
    // Root's relay: kvx-hipd's answer is dumped as it arrives and as it is
    // dispatched, root's reply as it is sent, each cut.
    EXPECT_TRUE(e2e::waitFor([&] { return m_daemon.countLog(shown, mark) >= 3; }, 5000)) << m_daemon.since(mark);
    std::stringstream in(m_daemon.since(mark));
    for (std::string line; std::getline(in, line);) {
      if (line.find(shown) == std::string::npos) continue;
      EXPECT_LE(line.size(), BasicLog::PAYLOAD_DUMP_MAX + 512) << line.substr(0, 200);
      EXPECT_NE(std::string::npos, line.find(" bytes cut]")) << line.substr(0, 200);
    }
  }
}

// Users' relays never cost the daemon its connection to kvx-hipd: a text
// too long for kvx-hipd's answer to fit in a frame is refused at once with
// the reason (root's too), and so is a user's third relay while two of its
// relays wait; another user's relay goes on meanwhile, and the connection
// stays.
TEST_F(SettingsLogCommands, UsersRelaysAreBoundedAndKvxHipdsConnectionStays) {
  startDaemon();
  e2e::Client hipd;
  ASSERT_EQ(e2e::Client::READY, hipd.connect(m_inst.socketPath(), "kvx-hipd", "hipd_helpers")) << m_daemon.output();
  const std::string tooLong = "names=" + std::string(ServerProcActor::RELAY_TEXT_MAX + 1, 'n');
  for (int uid : {static_cast<int>(kNobody), 0}) {
    e2e::RunOptions opt(uid);
    opt.collectErr = false;
    const Outcome r = e2e::runHarbix(m_inst, {"log", "levels", "--hipd", tooLong}, opt);
    EXPECT_EQ(0u, r.out.find("status_text: application error (the text for kvx-hipd is too long")) << r.out;
  }
  EXPECT_EQ(0, hipd.pump(0)) << "nothing was sent to kvx-hipd";

  auto ask = [&](e2e::Client& client, const std::string& name) {
    return client.request("harbix_CLI", "flatCLI", "L-" + name,
                          R"({"command_args": ["log", "levels", "--hipd", "names=)" + name + R"("]})");
  };
  e2e::Client first, second, third, other;
  for (e2e::Client* c : {&first, &second, &third}) {
    ASSERT_EQ(e2e::Client::READY, c->connect(m_inst.socketPath(), "relay", "harbix_CLI", kNobody, kNobody));
  }
  ASSERT_EQ(e2e::Client::READY, other.connect(m_inst.socketPath(), "relay", "harbix_CLI", kNobody - 1, kNobody - 1));
  ScopedJson got;
  std::string idA, idB, idD;
  ASSERT_TRUE(ask(first, "a"));
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, idA, 10000));
  ASSERT_TRUE(ask(second, "b"));
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, idB, 10000));
  ASSERT_TRUE(ask(third, "c"));
  ScopedJson refused;
  ASSERT_TRUE(third.waitResponse("L-c", refused, 10000)) << m_daemon.output();
  EXPECT_NE(std::string::npos,
            e2e::stringField(refused.get(), "status_text").find("earlier requests to kvx-hipd are still waiting"))
      << e2e::render(refused.get());
  ASSERT_TRUE(ask(other, "d"));
  ASSERT_TRUE(hipd.waitRequest("get_log_levels", got, idD, 10000));
  EXPECT_EQ("d", e2e::stringField(got.get(), "names"));
  for (const std::string& id : {idD, idB, idA}) ASSERT_TRUE(hipd.respond(id, R"({"loggers": ["x:INFO"]})"));
  for (auto& answered : std::vector<std::pair<e2e::Client*, std::string>>{{&other, "L-d"}, {&second, "L-b"}, {&first, "L-a"}}) {
    ScopedJson reply;
    ASSERT_TRUE(answered.first->waitResponse(answered.second, reply, 10000)) << answered.second;
    EXPECT_EQ("<missing>", e2e::stringField(reply.get(), "status_code")) << e2e::render(reply.get());
  }
  // The connection is still kvx-hipd's: root's relay reaches it.
  Outcome root;
  std::thread asker([&] { root = harbix({"log", "levels", "--hipd", "names=z"}); });
  std::string idZ;
  const bool asked = hipd.waitRequest("get_log_levels", got, idZ, 10000);
  if (asked) {
    EXPECT_TRUE(hipd.respond(idZ, R"({"loggers": ["z:INFO"]})"));
  }
  asker.join();
  ASSERT_TRUE(asked);
  EXPECT_NE(std::string::npos, root.out.find("z:INFO")) << root.out;
  EXPECT_EQ(0, m_daemon.countLog("synchronous request abandoned")) << m_daemon.output();
}

TEST_F(SettingsLogCommands, HipdCommandsFailWithoutKvxHipd) {
  startDaemon();
  const long long start = get_monotonic_time();
  EXPECT_EQ(kAppError, harbix({"log", "write", "--hipd", "text=x"}).out);
  EXPECT_EQ(kAppError, harbix({"log", "levels", "--hipd"}).out);
  EXPECT_EQ(kAppError, harbix({"log", "set", "--hipd", "log_level=warn"}).out);
  // No peer to ask: the commands do not wait for the time-out.
  EXPECT_LT(get_monotonic_time() - start, 20000000LL);
  // An empty text asks nothing.
  EXPECT_EQ("", harbix({"log", "write", "--hipd", "text="}).out);
}

// With the stand-in kvx-hipd the requests reach a real client.
TEST_F(SettingsLogCommands, HipdCommandsWithTheStandIn) {
  const std::string standin = e2e::programPath("kvx-hipd");
  if (standin.empty()) GTEST_SKIP() << "the build makes no stand-in kvx-hipd";
  startDaemon();
  e2e::Daemon hipd;
  ASSERT_NO_FATAL_FAILURE(startStandin(hipd, standin));

  // Once connected, it answers with its own log sources.
  Outcome levels;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        levels = harbix({"log", "levels", "--hipd", "names=other,nosuch"});
        return levels.out.find("loggers:") == 0;
      },
      20000))
      << levels.out << hipd.output();
  EXPECT_NE(std::string::npos, levels.out.find("other:")) << levels.out;
  EXPECT_NE(std::string::npos, levels.out.find("nosuch: no such logger")) << levels.out;

  const size_t beforeSet = m_daemon.mark();
  EXPECT_EQ("", harbix({"log", "set", "--hipd", "names=other", "log_level=debug"}).out);
  levels = harbix({"log", "levels", "--hipd", "names=other"});
  EXPECT_NE(std::string::npos, levels.out.find("other:DEBUG")) << levels.out;
  EXPECT_EQ(1, m_daemon.countLog("] log level set: uid=0 app=--hipd level=DEBUG names=other\n", beforeSet));

  const std::string text = "standin-note-" + std::to_string(getpid());
  EXPECT_EQ("", harbix({"log", "write", "--hipd", "text=" + text}).out);
  EXPECT_TRUE(e2e::waitFor(
      [&] { return harbix({"list", "log", "office", "max_lines=1000"}).out.find(text) != std::string::npos; },
      10000))
      << hipd.output();
  EXPECT_EQ(0, hipd.stop(20000)) << hipd.output();
}

}  // namespace
