// The supervisor of kvx-hipd (with a stub shell script as the child, run by
// an actor manager with a real signal manager), the application control and
// the login watcher (with a fake launcher), and the application launcher.
#include "ChildControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppLauncher.h"
#include "BasicLog.h"
#include "ConsoleOwner.h"
#include "FileUtils.h"
#include "ServiceActors.h"
#include "ServiceCore.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "support/ActorStubs.h"
#include "support/E2E.h"
#include "support/LogCapture.h"

namespace {

using e2e::processAlive;
using e2e::readFile;
using e2e::writeFileMode;
using testsupport::capture;
using testsupport::Fields;
using testsupport::StubContext;
using testsupport::waitFor;

// The target of a symbolic link, empty when it cannot be read.
std::string read_link(const std::string& path) {
  // readlink does not end the text with a zero byte, so the string is built from the returned
  // length. An error gives -1 and yields an empty string.
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Goes through memory and writes the copy with mode 0755, so that it can be executed under a name
// of the test's choosing. The tests copy /bin/sleep this way to get a process that bears a given
// name.
bool copy_binary(const std::string& from, const std::string& to) {
  std::vector<char> bytes;
  if (!FileUtils::readBinaryFile(bytes, from).is_success()) return false;
  // Built from the byte range and not from a C string, because an executable holds zero bytes that
  // would cut it short.
  return writeFileMode(to, std::string(bytes.begin(), bytes.end()), 0755);
}

// Kills pid and reaps it, when it is a child of this process not yet reaped
// (the number of a reaped one may belong to another process by now).
void kill_and_reap(int pid) {
  // With WNOHANG, waitpid returns 0 just for a child that still runs. It returns the pid when the
  // child had ended, which this call has then reaped, and -1 when pid is no child of ours; in both
  // cases nothing is left to kill. Zero and negative numbers are turned away first, because kill
  // and waitpid would take them for whole groups of processes.
  if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) return;
  kill(pid, SIGKILL);
  // Blocks until the killed child is gone, so no zombie keeps the pid in the process table when
  // the next round begins.
  waitpid(pid, nullptr, 0);
}

// The groups the account database gives a user, as decimal texts, to be compared with what the
// stub got from "id -G". A set is used because the two sources may list them in a different order.
// A user with more than 256 groups gives an empty set, which then fails the comparison.
std::set<std::string> group_set_of(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  std::set<std::string> out;
  if (getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) return out;
  for (int i = 0; i < n; ++i) out.insert(std::to_string(groups[static_cast<size_t>(i)]));
  return out;
}

// Splits at white space; repeated words collapse into one, as they do in the set that group_set_of
// builds.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::stringstream ss(text);
  std::string w;
  while (ss >> w) out.insert(w);
  return out;
}

// The customary uid of "nobody" on Linux. The tests that need the account look it up with getpwuid
// and stop if this host has none under that number.
const int NOBODY_UID = 65534;

// The ERROR of a file that another user could change.
const char* const kRefusal = "refusing a file that a user other than root could change";

// Gives this (root) process an extra supplementary group while it lives, so
// that a child which keeps the daemon's groups shows it.
class ExtraGroup {
 public:
  // The expected groups come from getgrouplist, so the number must belong to neither root's nor
  // nobody's groups. A child that kept the daemon's list would then report 4321 as one group too
  // many.
  static constexpr gid_t GID = 4321;
  ExtraGroup() {
    // Asked with size 0, getgroups returns just the count, which sizes the buffer for the second
    // call. The old list is kept so that the destructor can put it back.
    int n = getgroups(0, nullptr);
    saved.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0 && getgroups(n, saved.data()) != n) saved.clear();
    std::vector<gid_t> more = saved;
    more.push_back(GID);
    // Changing the groups needs root. A failure is only noted here, since a constructor cannot run
    // a fatal assertion; the tests assert ok right after making the object.
    ok = setgroups(more.size(), more.data()) == 0;
  }
  ~ExtraGroup() { setgroups(saved.size(), saved.data()); }
  bool ok = false;

 private:
  std::vector<gid_t> saved;
};

// A temporary installation folder, "/tmp/kvx-cc-XXXXXX/Contents/", with
// MacOS/ and Resources/; KVX_INSTALL_DIR points at it while the object
// lives. Everything is readable by other users, since children may run as
// nobody.
class TempInstall {
 public:
  // The steps build on each other: when mkdtemp fails, top stays empty and nothing else is made.
  // The destructor tests for that, so it never asks to remove an empty path.
  TempInstall() {
    char buf[] = "/tmp/kvx-cc-XXXXXX";
    if (mkdtemp(buf) == nullptr) return;
    top = buf;
    // mkdtemp creates the folder with mode 0700. Without this a child running as nobody could not
    // pass through it to reach the program or the reports.
    chmod(top.c_str(), 0755);
    // The trailing slash matters: path() joins by plain concatenation, so path("MacOS") gives
    // "/tmp/kvx-cc-XXXXXX/Contents/MacOS" with the random letters in place.
    root = top + "/Contents/";
    mkdir(root.c_str(), 0755);
    mkdir((root + "MacOS").c_str(), 0755);
    mkdir((root + "Resources").c_str(), 0755);
    // The environment belongs to the whole process, so two of these objects alive at the same time
    // would redirect each other, and the one that ends first would clear the variable for both.
    setenv("KVX_INSTALL_DIR", root.c_str(), 1);
  }
  ~TempInstall() {
    unsetenv("KVX_INSTALL_DIR");
    // This class does not set KVX_CONSOLE_PATH; several tests do, to a file inside the folder.
    // Clearing it here keeps a later test from looking at a console file that has been removed.
    unsetenv("KVX_CONSOLE_PATH");
    if (!top.empty()) testsupport::removeTree(top);
  }
  std::string path(const std::string& rel) const { return root + rel; }
  // A folder under the top that everybody may write.
  std::string openDir(const std::string& name) const {
    std::string dir = top + "/" + name;
    mkdir(dir.c_str(), 0777);
    // mkdir subtracts the umask, so with 022 the folder would come out as 0755 and nobody could
    // not write its report. chmod sets the mode exactly.
    chmod(dir.c_str(), 0777);
    return dir;
  }
  bool settings(const std::string& text) const {
    // Mode 0644 is needed for the settings to count: the reader refuses a file that group or
    // others may write and then answers false for its settings.
    return writeFileMode(path("Resources/brenlod.conf"), text, 0644);
  }

  std::string top;
  std::string root;
};

// The stub kvx-hipd. Arguments: the report folder. It writes
// "report.<pid>" (uid, gid, groups, cwd, session), ignores SIGINT when the
// folder holds "ignore-int", takes a second to end on it when the folder
// holds "slow-int", and exits with the code written into "exit" (removing
// that file).
const char* STUB_HIPD =
    "#!/bin/sh\n"
    "dir=\"$1\"\n"
    "if [ -e \"$dir/ignore-int\" ]; then trap '' INT; fi\n"
    "if [ -e \"$dir/slow-int\" ]; then trap 'sleep 1; exit 0' INT; fi\n"
    "{\n"
    "  echo \"uid=$(id -u)\"\n"
    "  echo \"gid=$(id -g)\"\n"
    "  echo \"groups=$(id -G)\"\n"
    "  echo \"cwd=$(pwd)\"\n"
    "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "} > \"$dir/report.$$.tmp\" && mv \"$dir/report.$$.tmp\" \"$dir/report.$$\"\n"
    "while :; do\n"
    "  if [ -e \"$dir/exit\" ]; then code=$(cat \"$dir/exit\"); rm -f \"$dir/exit\"; exit \"$code\"; fi\n"
    "  sleep 0.05\n"
    "done\n";

// key=value lines of a report file.
std::map<std::string, std::string> parse_report(const std::string& text) {
  std::map<std::string, std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    // Splits at the first "=", so a value may itself contain one: "env:A=b=c" becomes the key
    // "env:A" with the value "b=c". Lines without "=" are skipped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Waits for the report of pid in dir.
std::map<std::string, std::string> wait_report(const std::string& dir, int pid) {
  // The stub writes under a ".tmp" name and renames the finished file, so once this path exists
  // the report is complete. Its traps are set before it writes, so waiting here also tells a test
  // that signals will be handled as planned.
  std::string path = dir + "/report." + std::to_string(pid);
  waitFor([&] { return FileUtils::fileExists(path); }, 5000);
  return parse_report(readFile(path));
}

// The built-in actors and ours.
kxsvc::ActorFactory& test_factory() {
  // Built by the first call and kept until the process ends, so the managers of the different
  // tests share one factory. It joins the built-in classes, such as signalmanager and
  // threadrunner, with the three classes under test.
  static kxsvc::MultiActorFactory* f = [] {
    kxsvc::MultiActorFactory* m = new kxsvc::MultiActorFactory();
    m->addFactory(&kxsvc::service_actor_factory());
    m->addFactory(childcontrol_actor_factory());
    return m;
  }();
  return *f;
}

// Answers false both for text that does not parse and for a configuration that the manager turns
// down, for example because an actor's verification failed. Nothing is started here; the caller
// can still swap in fakes before asyncStartup.
bool configure_from(kxsvc::ActorManager& manager, const std::string& json) {
  std::vector<kxsvc::ActorConfig*> configs;
  if (!kxsvc::ActorConfig::fromJSON(configs, json)) return false;
  return manager.configure(test_factory(), configs);
}

// A console whose owner the test sets. The watcher's thread may ask while the test changes the
// owner or reads the looks, so the uid is atomic and the list of looks is guarded by the mutex.
class FakeConsole : public ConsoleOwner {
 public:
  int owner(ConsoleSession* session) override {
    // Read once, so that the session and the return value name the same owner even when the test
    // changes uid in between.
    int u = uid.load();
    if (session != nullptr) {
      *session = ConsoleSession();
      session->uid = u;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    // The time is taken while the mutex is held, so the list is in rising order even with several
    // callers.
    m_looks.push_back(get_monotonic_time());
    return u;
  }
  // When each look was made (monotonic microseconds), in order.
  std::vector<long long> looks() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_looks;
  }
  // Starts as -1, which stands for a console that nobody owns; the launcher refuses to start
  // anything for it.
  std::atomic<int> uid{-1};

 private:
  std::mutex m_mutex;
  std::vector<long long> m_looks;
};

// Records what the application control asks of the launcher.
class FakeLauncher : public AppLauncher {
 public:
  int launchForConsoleUser(int& startedFor) override {
    record("launch");
    // Follows the contract that the real launcher is tested for further down: the uid on success,
    // -1 when nothing was started.
    startedFor = launchResult.load() == 0 ? consoleUid.load() : -1;
    return launchResult.load();
  }
  bool stopAll(const std::string& name) override {
    // The name is part of the record, so a test sees that the configured appname is passed on and
    // not the path of the program.
    record("stop:" + name);
    return true;
  }
  // Does not follow from launches or stops: the value stays what the test set. A test must
  // therefore set it to match the situation it wants to play.
  bool isRunning(const std::string&) override { return running.load(); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> out;
    // The swap hands over the calls and empties the list in one step under the mutex, so each
    // check sees what happened since the previous take().
    out.swap(m_calls);
    return out;
  }
  // Zero counts as a successful start, anything else as a failure, as with the real launcher.
  std::atomic<int> launchResult{0};
  std::atomic<int> consoleUid{NOBODY_UID};  // who a start is for
  std::atomic<bool> running{false};

 private:
  // Both launches and stops go through here, so that the one list shows their order. That order is
  // what the tests of a restart compare.
  void record(const std::string& what) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_calls.push_back(what);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// ---------------------------------------------------------------------------
// Settings

TEST(SupervisionSettings, TruthValuesOfTheSettingTexts) {
  // An empty text is true, so a key without a value behaves like an absent key. Otherwise the
  // words true, yes, on and 1 count in either case, and other texts are false: "2" is not a truthy
  // number, and "tru" and "yes please" show that the whole text must match.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"", true},      {"true", true},   {"TRUE", true},  {"Yes", true},   {"1", true},
      {"on", true},    {"ON", true},     {"false", false}, {"no", false},  {"0", false},
      {"off", false},  {"OFF", false},   {"maybe", false}, {"2", false},   {"tru", false},
      {"yes please", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, supervision_setting_value(c.text)) << "'" << c.text << "'";
  }
}

TEST(SupervisionSettings, ReadFromTheDaemonSettingsFile) {
  TempInstall inst;
  std::string path;
  // The path is derived from KVX_INSTALL_DIR, which the TempInstall above has set, so the reads
  // below go to this test's own file.
  daemon_settings_path(path);
  EXPECT_EQ(inst.root + "Resources/brenlod.conf", path);
  // No file: both count as true.
  EXPECT_TRUE(read_supervision_setting("hipd", "autostart"));
  EXPECT_TRUE(read_supervision_setting("hipd", "keepalive"));

  // The file covers the forms the reader must cope with: a comment, spaces around "=", a missing
  // value, another case and a quoted word, whose quotes have to be removed before 'yes' can count
  // as true.
  ASSERT_TRUE(inst.settings(
      "# daemon settings\n"
      "hipd.autostart = maybe\n"
      "hipd.keepalive=\n"
      "agent.autostart=Off\n"
      "agent.keepalive='yes'\n"));
  struct Case {
    const char* prefix;
    const char* name;
    bool expected;
  } cases[] = {
      {"hipd", "autostart", false},  // not a boolean word
      {"hipd", "keepalive", true},   // empty
      {"agent", "autostart", false},
      {"agent", "keepalive", true},
      {"other", "autostart", true},  // absent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, read_supervision_setting(c.prefix, c.name)) << c.prefix << "." << c.name;
  }

  // A settings file that another user could change counts for nothing:
  // every setting is false, with an ERROR naming it.
  capture();
  // 0664 adds the write bit of the group and 0646 that of others, so each of the two bits is shown
  // to be enough for a refusal on its own.
  for (mode_t mode : {0664, 0646}) {
    SCOPED_TRACE(mode);
    // The count of two below must belong to this mode alone, so the lines of the round before are
    // dropped.
    capture().clear();
    ASSERT_TRUE(inst.settings("hipd.autostart=true\n"));
    // The mode is changed after the text is in place, so the refusal rests on the mode and not on
    // the content, which says true.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    EXPECT_FALSE(read_supervision_setting("hipd", "autostart"));
    // This key is not in the file and would count as true if the file were merely missing. Here it
    // is false, because a refused file is treated differently from an absent one.
    EXPECT_FALSE(read_supervision_setting("other", "keepalive"));
    auto refused = capture().find(kRefusal);
    // One ERROR for each of the two reads: the refusal is reported again and not remembered from
    // the first time.
    ASSERT_EQ(2u, refused.size());
    EXPECT_EQ(path, refused[0].field("path"));
  }
  // With the old mode back the same text counts again, so a refusal lasts no longer than its
  // cause.
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  EXPECT_TRUE(read_supervision_setting("hipd", "autostart"));
}

// ---------------------------------------------------------------------------
// Supervisor configuration

TEST(ProcessControlConfig, PropertiesAndVerification) {
  TempInstall inst;
  std::string program = inst.path("MacOS/kvx-hipd");
  // Verification looks at the program on the disk, so the file has to exist and be a regular one
  // before the cases run.
  ASSERT_TRUE(writeFileMode(program, STUB_HIPD, 0755));

  // Repeated properties differ in effect: a second "process" replaces the first, while each "args"
  // adds one argument. The expected name is the first argument when there is one, otherwise the
  // path of the program. It stays empty in the rows that fail, where it is not compared.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> props;
    bool verified;
    std::string name;  // process_name after verification
  } cases[] = {
      {"complete", {{"process", program}, {"args", "kvx-hipd"}, {"runas", "root"}, {"prefix", "hipd"}},
       true, "kvx-hipd"},
      {"no args: the program is the only one", {{"process", program}, {"runas", "root"}, {"prefix", "hipd"}},
       true, program},
      {"last process wins",
       {{"process", "/nonexistent/x"}, {"process", program}, {"runas", "root"}, {"prefix", "hipd"}}, true,
       program},
      {"missing program", {{"process", inst.path("MacOS/none")}, {"runas", "root"}, {"prefix", "hipd"}},
       false, ""},
      {"a folder is no program", {{"process", inst.path("MacOS")}, {"runas", "root"}, {"prefix", "hipd"}},
       false, ""},
      {"empty runas", {{"process", program}, {"runas", ""}, {"prefix", "hipd"}}, false, ""},
      {"no prefix", {{"process", program}, {"runas", "root"}}, false, ""},
  };
  for (const Case& c : cases) {
    StubContext ctx("hipd", "process_control");
    ProcessControlActor actor(ctx);
    for (const auto& p : c.props) {
      // The answer 1 means the property is known and taken. It comes even for values that are no
      // good, such as an empty runas or a missing program; those are caught by verifyConfig, once
      // the properties have been handed in.
      EXPECT_EQ(1, actor.configProperty(p.first.c_str(), p.second.c_str())) << c.label;
    }
    EXPECT_EQ(c.verified, actor.verifyConfig()) << c.label;
    if (c.verified) {
      std::string name;
      actor.process_name(name);
      EXPECT_EQ(c.name, name) << c.label;
    }
  }

  // The daemon runs the program as root: one that group or others may write
  // fails the verification, with an ERROR naming it and its mode.
  capture();
  // What decides is the mode masked with 022. 0755 and 0700 give 0 and pass; 0775 and 0620 give
  // 020, 0757 gives 002 and 0777 gives 022, and these fail.
  struct ModeCase {
    mode_t mode;
    bool verified;
  } modes[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {0777, false}, {0620, false}};
  std::string unsafe = inst.path("MacOS/kvx-hipd-mode");
  for (const ModeCase& m : modes) {
    SCOPED_TRACE(m.mode);
    capture().clear();
    ASSERT_TRUE(writeFileMode(unsafe, STUB_HIPD, m.mode));
    StubContext ctx("hipd", "process_control");
    ProcessControlActor actor(ctx);
    actor.configProperty("process", unsafe.c_str());
    actor.configProperty("runas", "root");
    actor.configProperty("prefix", "hipd");
    EXPECT_EQ(m.verified, actor.verifyConfig());
    auto lines = capture().find(kRefusal);
    // A program that passes leaves no line at all, and one that fails leaves exactly one. The
    // assertion also protects lines[0] below from an empty list.
    ASSERT_EQ(m.verified ? 0u : 1u, lines.size());
    if (!m.verified) {
      EXPECT_EQ(KVX_LOGLEVEL_ERROR, lines[0].level);
      // The field "file" names the configured program and "path" the object that is at fault. Here
      // they are the same; they differ when a folder or the target of a link causes the refusal.
      EXPECT_EQ(unsafe, lines[0].field("file"));
      EXPECT_EQ(unsafe, lines[0].field("path"));
      char octal[8];
      // Four octal digits with a leading zero, so 0775 prints as "0775"; with the closing zero
      // byte that fits into the eight characters.
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(m.mode));
      EXPECT_EQ(std::string("writable by group or others (mode ") + octal + ")", lines[0].field("problem"));
    }
  }

  // Argument count: 100 is allowed, 101 is not.
  for (int count : {100, 101}) {
    // A fresh actor for each count, since arguments add up and cannot be taken back.
    StubContext ctx("hipd", "process_control");
    ProcessControlActor actor(ctx);
    actor.configProperty("process", program.c_str());
    actor.configProperty("runas", "root");
    actor.configProperty("prefix", "hipd");
    // Each call is accepted even beyond the limit, as the return value is not looked at here; the
    // limit shows when the configuration is verified.
    for (int i = 0; i < count; ++i) actor.configProperty("args", std::to_string(i).c_str());
    EXPECT_EQ(count <= 100, actor.verifyConfig()) << count;
  }

  StubContext ctx("hipd", "process_control");
  ProcessControlActor actor(ctx);
  // The answer 3 means an unknown name. Names are compared with their case, so "Process" is not
  // "process", and "appname" belongs to the application control, not to the supervisor.
  EXPECT_EQ(3, actor.configProperty("Process", "x"));
  EXPECT_EQ(3, actor.configProperty("appname", "x"));
  EXPECT_EQ(3, actor.configReference("agent", &actor));
  // The lookup goes through the base class, as it does for code that only knows an Actor and asks
  // for an interface by its name.
  kxsvc::Actor* base = &actor;
  ProcessControlInterface* pc = nullptr;
  SignalReceiver* sr = nullptr;
  EXPECT_TRUE(base->findInterface<ProcessControlInterface>(pc, "process_control"));
  EXPECT_TRUE(base->findInterface<SignalReceiver>(sr, "SignalReceiver"));
  // The supervisor offers no thread interface. In the actor file of the tests below the runner
  // therefore targets the signal manager, and the supervisor is reached by its signals.
  EXPECT_EQ(nullptr, actor.findInterface("ThreadReceiver"));
  EXPECT_EQ(nullptr, actor.findInterface("application_control"));
}

// Compares two factories: the one for the whole module, which makes its three classes, and the one
// of AppControlInterface, which makes the application control alone. The order of the reported
// classes is checked too.
TEST(ChildControlFactory, MakesItsClassesByExactName) {
  StringVector classes;
  childcontrol_actor_factory()->reportClasses(classes);
  ASSERT_EQ(3, classes.size());
  EXPECT_EQ("process_control", classes[0]);
  EXPECT_EQ("login_watcher", classes[1]);
  EXPECT_EQ("application_control", classes[2]);

  // A class name that differs in case, or that belongs to the built-in factory, gives a null
  // pointer and not an error.
  struct Case {
    const char* cls;
    bool byAll;
    bool byApp;
  } cases[] = {
      {"process_control", true, false}, {"login_watcher", true, false},
      {"application_control", true, true}, {"Application_control", false, false},
      {"threadrunner", false, false},
  };
  for (const Case& c : cases) {
    StubContext ctx("x", c.cls);
    kxsvc::Actor* a = childcontrol_actor_factory()->makeActor(ctx);
    EXPECT_EQ(c.byAll, a != nullptr) << c.cls;
    // The caller owns what makeActor returns. Deleting a null pointer does nothing, so the rows
    // without an actor need no special path.
    delete a;
    a = AppControlInterface::factory()->makeActor(ctx);
    EXPECT_EQ(c.byApp, a != nullptr) << c.cls;
    delete a;
  }
}

// ---------------------------------------------------------------------------
// Supervisor with a stub child

// A supervisor run by an actor manager: signal manager (SIGCHLD to the
// supervisor) on a runner of its own.
class SupervisorTest : public ::testing::Test {
 protected:
  // The program and the report folder have to exist before start(), because verification checks
  // the one and the stub writes into the other. The log is cleared last, so the counts in the
  // tests begin at zero.
  void SetUp() override {
    capture();
    program = inst.path("MacOS/kvx-hipd");
    ASSERT_TRUE(writeFileMode(program, STUB_HIPD, 0755));
    reports = inst.openDir("reports");
    // The pid of the test makes the name unique to this run. Autostart ends processes of the same
    // name, so with a fixed name two runs on one host would end each other's children.
    procName = "kvxcc-hipd-" + std::to_string(getpid());
    capture().clear();
  }
  // The manager is shut down first: while it runs, the supervisor would take the killing of a
  // child for a crash and restart it. The children have to be ended here because they outlive the
  // shutdown.
  void TearDown() override {
    shutdown();
    for (int pid : children) kill_and_reap(pid);
    // Signal dispositions belong to the whole process, so the default ones are put back for the
    // tests that follow.
    for (int s : {SIGCHLD, SIGINT, SIGTERM}) signal(s, SIG_DFL);
  }

  // Wires three actors: the runner gives the signal manager a thread, and the signal manager
  // passes SIGCHLD to the supervisor, which so learns of a child's end. The first argument is the
  // name the child bears; the second reaches the stub script as $1, its report folder.
  std::string actorFile(const std::string& runas, const std::string& dir) {
    // With no folder the property is left out altogether, which is a different configuration from
    // an empty "dir".
    std::string dirProp = dir.empty() ? "" : R"(, "dir": ")" + dir + "\"";
    return R"([
      {"name": "signals", "class": "signalmanager", "refs": {"SIGCHLD": "hipd"}},
      {"name": "hipd", "class": "process_control",
       "props": {"process": ")" + program + R"(", "args": [")" + procName + R"(", ")" + reports +
           R"("], "runas": ")" + runas + "\"" + dirProp + R"(, "prefix": "hipd"}},
      {"name": "signal_runner", "class": "threadrunner", "refs": {"target": "signals"}}])";
  }

  // Configures and starts; sup points at the supervisor.
  bool start(const std::string& runas = "root", const std::string& dir = "") {
    if (!configure_from(manager, actorFile(runas, dir))) return false;
    // findByName returns the base class, so the cast yields null both for a missing actor and for
    // one of another class.
    sup = dynamic_cast<ProcessControlActor*>(manager.findByName("hipd"));
    if (sup == nullptr) return false;
    bool ok = manager.asyncStartup();
    // Autostart may already have started a child, even when the start-up as a whole reports a
    // failure. It is noted before returning, so that TearDown can end it.
    noteChild();
    return ok;
  }
  // The running child's pid (remembered for clean-up), 0 when none.
  int noteChild() {
    // Safe to call at any time: with sup null, before start() and after shutdown(), it answers 0.
    // A pid noted twice is kept once, since children is a set.
    int pid = 0;
    if (sup != nullptr && sup->is_process_running(pid)) children.insert(pid);
    return pid;
  }
  // Waits for a running child other than previous.
  int waitNewChild(int previous, long long timeout_ms = 5000) {
    int pid = 0;
    // Notes the child at each poll, so one that is replaced again before the wait ends is still
    // likely to be on the list for clean-up.
    waitFor([&] {
      pid = noteChild();
      return pid > 0 && pid != previous;
    }, timeout_ms);
    // On a timeout pid may still be the previous child, which counts as none. A caller checks for
    // a result above 0.
    return pid != previous ? pid : 0;
  }
  void shutdown() {
    // Tests with managers of their own leave this one without actors, and there is then nothing to
    // wait for. TearDown calls this again after a test that has shut down itself.
    if (manager.rootCount() == 0) return;
    noteChild();
    manager.requestShutdown();
    waitFor([&] { return manager.asyncIsComplete(); }, 10000);
    // The pointer is dropped so that noteChild asks nothing more. A test that still needs the
    // supervisor takes a copy first; the actor belongs to the manager, which lives as long as the
    // fixture.
    sup = nullptr;
  }

  // Members are destroyed in reverse order, so the folder outlasts the manager, which may still
  // use the program and the settings in it.
  TempInstall inst;
  std::string program;
  std::string reports;
  std::string procName;
  kxsvc::ActorManager manager;
  ProcessControlActor* sup = nullptr;
  // The pids this test has seen. Entries may be long gone; kill_and_reap acts just on those that
  // are still unreaped children of this process.
  std::set<int> children;
};

// Runs a supervisor for each combination of user and folder and compares what the stub reports
// about itself with the account database. Each round has its own manager and ends with the child
// outliving it.
TEST_F(SupervisorTest, StartsTheChildAsTheRunAsUserInItsFolder) {
  std::string work = inst.openDir("work");
  std::string closed = inst.top + "/closed";
  mkdir(closed.c_str(), 0700);  // nobody cannot enter it
  std::string consoleFile = inst.top + "/console";
  ASSERT_TRUE(writeFileMode(consoleFile, "", 0644));
  // The owner of this file is the console owner once KVX_CONSOLE_PATH points at it, so the user
  // "*" resolves to nobody.
  ASSERT_EQ(0, chown(consoleFile.c_str(), NOBODY_UID, NOBODY_UID));
  // A descriptor the daemon leaked without close-on-exec: no child may hold it.
  std::string marker = inst.top + "/leak-marker";
  ASSERT_TRUE(writeFileMode(marker, "x", 0644));
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it on. The child is clean of it
  // just when the start itself closes inherited descriptors.
  int leaked = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  struct passwd* nobody = getpwuid(NOBODY_UID);
  ASSERT_NE(nullptr, nobody);
  // getpwuid returns storage that later lookups overwrite, so the name and the group are copied
  // before the supervisor looks up accounts of its own.
  std::string nobodyName = nobody->pw_name;
  gid_t nobodyGid = nobody->pw_gid;
  ExtraGroup extra;
  ASSERT_TRUE(extra.ok);

  // The uid is the one expected both from the supervisor and from the stub. The folder "closed"
  // belongs to root with mode 0700, so nobody fails to enter it and ends up in "/", yet the start
  // still succeeds.
  struct Case {
    std::string runas;
    std::string dir;
    int uid;
    std::string cwd;
  } cases[] = {
      {nobodyName, work, NOBODY_UID, work},
      {nobodyName, closed, NOBODY_UID, "/"},  // cannot enter its folder: "/"
      {"*", work, NOBODY_UID, work},          // the console owner
      {"root", work, 0, work},
      {"root", "", 0, "/"},                   // no folder given
  };
  setenv("KVX_CONSOLE_PATH", consoleFile.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runas + " in " + c.dir);
    // Made on the heap so that it can be deleted in the middle of the round. The check after that
    // shows that the child survives even the end of the manager object.
    kxsvc::ActorManager* m = new kxsvc::ActorManager();
    std::vector<kxsvc::ActorConfig*> configs;
    ASSERT_TRUE(kxsvc::ActorConfig::fromJSON(configs, actorFile(c.runas, c.dir)));
    ASSERT_TRUE(m->configure(test_factory(), configs));
    ProcessControlActor* s = dynamic_cast<ProcessControlActor*>(m->findByName("hipd"));
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(m->asyncStartup());
    // -2 is neither a real user nor the -1 that stands for no child, so a uid that was never
    // filled in fails the comparison.
    int pid = 0, uid = -2;
    EXPECT_TRUE(s->running_child(pid, uid));
    ASSERT_GT(pid, 0);
    children.insert(pid);
    EXPECT_EQ(c.uid, uid);

    auto report = wait_report(reports, pid);
    EXPECT_EQ(std::to_string(c.uid), report["uid"]);
    std::string name = c.uid == 0 ? "root" : nobodyName;
    gid_t gid = c.uid == 0 ? 0 : nobodyGid;
    EXPECT_EQ(std::to_string(gid), report["gid"]);
    // Equal sets mean that the child has its user's groups and nothing more; the daemon's extra
    // group 4321 would show up here.
    EXPECT_EQ(group_set_of(name, gid), words(report["groups"]));
    EXPECT_EQ(c.cwd, report["cwd"]);

    // No inherited descriptor reaches the child.
    std::vector<std::string> links;
    // The stub loops until it is told to end, so its /proc folder can be read without a race
    // against its exit.
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* d = opendir(fdDir.c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent* e = readdir(d)) {
      char target[4096];
      ssize_t n = readlink((fdDir + e->d_name).c_str(), target, sizeof target - 1);
      // The entries "." and ".." are no links; readlink fails on them and they are passed over.
      if (n > 0) links.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(d);
    // Looks for the marker by its path and does not count descriptors, because the shell holds
    // some of its own.
    EXPECT_EQ(links.end(), std::find(links.begin(), links.end(), marker));

    // The log is not cleared between rounds, so the last such line belongs to this round's child.
    auto started = capture().find("ProcessParentActor::start_process started a process");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(std::to_string(pid), started.back().field("pid"));
    EXPECT_EQ(std::to_string(c.uid), started.back().field("uid"));
    // The log names the child by its first argument, not by the path of the script.
    EXPECT_EQ(procName, started.back().field("program"));

    m->requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m->asyncIsComplete(); }, 10000));
    delete m;
    // Shutting the daemon down leaves the child running.
    EXPECT_TRUE(processAlive(pid));
    // Ended here so that the next round starts without a process of the same name left over.
    kill_and_reap(pid);
  }
  close(leaked);
}

// Starts a child with the given settings, ends it in the given way and waits for the log line that
// tells what the supervisor decided. Being killed and ending with a code other than 0 are failures
// that keepalive answers; an exit with 0 is final whatever the setting.
TEST_F(SupervisorTest, KeepaliveAfterTheChildEnds) {
  struct Case {
    const char* label;
    std::string settings;
    std::string end;  // "kill" (SIGKILL from outside) or an exit code
    bool restarted;
    const char* line;
  } cases[] = {
      {"killed, keepalive absent", "", "kill", true, "keepalive restarted the child process"},
      {"killed, keepalive on", "hipd.keepalive=on\n", "kill", true, "keepalive restarted the child process"},
      {"error exit, keepalive yes", "hipd.keepalive=yes\n", "3", true, "keepalive restarted the child process"},
      {"killed, keepalive off", "hipd.keepalive=off\n", "kill", false,
       "keepalive turned off, not restarting process"},
      {"killed, keepalive maybe", "hipd.keepalive=maybe\n", "kill", false,
       "keepalive turned off, not restarting process"},
      {"killed, another prefix off", "agent.keepalive=off\n", "kill", true,
       "keepalive restarted the child process"},
      {"exit 0", "", "0", false, "received exit code 0, no keepalive applies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    capture().clear();
    // An empty text leaves a settings file without the key, so that keepalive counts as on.
    ASSERT_TRUE(inst.settings(c.settings));
    kxsvc::ActorManager m;
    std::vector<kxsvc::ActorConfig*> configs;
    ASSERT_TRUE(kxsvc::ActorConfig::fromJSON(configs, actorFile("root", "")));
    ASSERT_TRUE(m.configure(test_factory(), configs));
    ProcessControlActor* s = dynamic_cast<ProcessControlActor*>(m.findByName("hipd"));
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(m.asyncStartup());
    int first = 0;
    ASSERT_TRUE(s->is_process_running(first));
    children.insert(first);
    // Waits until the stub is up, so that the end comes from the kill or the exit file and not
    // from an unfinished start.
    wait_report(reports, first);

    if (c.end == "kill") {
      ASSERT_EQ(0, kill(first, SIGKILL));
    } else {
      // The stub looks for this file about every 0.05 seconds, removes it and exits with the code
      // in it. Because it is removed, the restarted stub does not find it and stays up.
      ASSERT_TRUE(writeFileMode(reports + "/exit", c.end, 0666));
    }
    // The end is handled on the signal manager's thread, some time after the kill. Waiting for the
    // line keeps the checks below from running ahead of the decision.
    ASSERT_TRUE(waitFor([&] { return !capture().find(c.line).empty(); }, 5000));
    int now = 0;
    EXPECT_EQ(c.restarted, s->is_process_running(now));
    if (now > 0) children.insert(now);
    // Holds in both outcomes: after a restart the pid is a new one, and without a restart it is 0.
    EXPECT_NE(first, now);
    if (c.end != "0") {
      auto failed = capture().find("child process exited in an error state");
      ASSERT_EQ(1u, failed.size());
      EXPECT_EQ(std::to_string(first), failed[0].field("pid"));
      // Exit code and signal exclude each other. A kill is logged with exit code 0 and signal 9,
      // an exit with 3 as exit code 3 and signal 0.
      EXPECT_EQ(c.end == "kill" ? "0" : c.end, failed[0].field("exitcode"));
      EXPECT_EQ(c.end == "kill" ? std::to_string(SIGKILL) : "0", failed[0].field("signum"));
    }
    if (c.restarted) {
      EXPECT_EQ(std::to_string(now), capture().find(c.line)[0].field("pid"));
      wait_report(reports, now);
    }
    // The shutdown comes before the kill below, otherwise keepalive would answer that kill with
    // yet another child.
    m.requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m.asyncIsComplete(); }, 10000));
    if (now > 0) kill_and_reap(now);
    // Normally the supervisor has reaped this one already and the call fails harmlessly; WNOHANG
    // keeps it from blocking otherwise.
    waitpid(first, nullptr, WNOHANG);
  }
}

// Places a foreign process with the child's name beside the supervisor and starts it with
// autostart on and off. The sweep is part of an automatic start, so with autostart off the
// leftover stays alive.
TEST_F(SupervisorTest, AutostartSweepsSameNamedProcessesFirst) {
  // A leftover of an earlier daemon: a process bearing the child's name.
  std::string leftoverProgram = inst.top + "/" + procName;
  // A copy of sleep, since the name of a process follows from the file it executes; running
  // /bin/sleep itself would not match.
  ASSERT_TRUE(copy_binary("/bin/sleep", leftoverProgram));
  struct Case {
    const char* settings;
    bool started;
  } cases[] = {
      {"", true},
      {"hipd.autostart=YES\n", true},
      {"hipd.autostart=off\n", false},
      {"hipd.autostart=maybe\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_TRUE(inst.settings(c.settings));
    pid_t leftover = fork();
    ASSERT_GE(leftover, 0);
    if (leftover == 0) {
      execl(leftoverProgram.c_str(), procName.c_str(), "600", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and the buffered output that this
      // copy has inherited from the test process.
      _exit(127);
    }
    children.insert(leftover);
    // The process table names it once it has executed.
    ASSERT_TRUE(waitFor([&] {
      // Until the exec is done, the link still names the test program. A sweep that ran before
      // that would not recognise the leftover.
      return read_link("/proc/" + std::to_string(leftover) + "/exe") == leftoverProgram;
    }, 5000));

    kxsvc::ActorManager m;
    std::vector<kxsvc::ActorConfig*> configs;
    ASSERT_TRUE(kxsvc::ActorConfig::fromJSON(configs, actorFile("root", "")));
    ASSERT_TRUE(m.configure(test_factory(), configs));
    ProcessControlActor* s = dynamic_cast<ProcessControlActor*>(m.findByName("hipd"));
    ASSERT_TRUE(m.asyncStartup());
    int pid = 0;
    EXPECT_EQ(c.started, s->is_process_running(pid));
    if (pid > 0) children.insert(pid);
    // Started and swept go together: true and dead, or false and alive.
    EXPECT_EQ(c.started, !processAlive(leftover));
    m.requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m.asyncIsComplete(); }, 10000));
    // Works in both outcomes, as an already reaped process or a pid of 0 is passed over.
    kill_and_reap(leftover);
    kill_and_reap(pid);
  }
}

// Leads one supervisor through its commands in turn. The log is never cleared on the way, so the
// counts of the lines add up from step to step.
TEST_F(SupervisorTest, StopStartAndBounce) {
  // Without autostart the test decides on each start itself and can check the commands while there
  // is no child.
  ASSERT_TRUE(inst.settings("hipd.autostart=off\n"));
  ASSERT_TRUE(start());
  int pid = 0;
  EXPECT_FALSE(sup->is_process_running(pid));
  EXPECT_EQ(0, pid);

  // Stop with no child: true at once.
  EXPECT_TRUE(sup->stop_process());
  EXPECT_EQ(1u, capture().find("ProcessParentActor::stop_process did not have a running process to stop").size());

  // Bounce without a child and without starting: false, pid 0.
  pid = 7;
  // The pid was set to 7 before the call, so the 0 checked next must have been written by it and
  // is not just a leftover of the start value.
  EXPECT_FALSE(sup->bounce_process(pid, false));
  EXPECT_EQ(0, pid);
  // Bounce that starts one.
  EXPECT_TRUE(sup->bounce_process(pid, true));
  EXPECT_GT(pid, 0);
  children.insert(pid);
  int first = pid;
  // A second start reports the running child.
  int again = 0;
  // Starting again is a success and not an error: it hands out the running pid and leaves the
  // child alone, so there are never two.
  EXPECT_TRUE(sup->start_process(again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(1u, capture().find("ProcessParentActor::start_process already had a process running").size());
  wait_report(reports, first);

  // Bounce of a running child: SIGINT ends it, a new one starts, and the
  // end of the old one is not taken for a failure to restart.
  long long begin = get_monotonic_time();
  EXPECT_TRUE(sup->bounce_process(pid, false));
  // The stub sets no trap here, so SIGINT ends it at once and the restart takes well below five
  // seconds.
  EXPECT_LT(get_monotonic_time() - begin, 5000000);
  children.insert(pid);
  EXPECT_GT(pid, 0);
  EXPECT_NE(first, pid);
  EXPECT_FALSE(processAlive(first));
  // The supervisor ended this child itself, so its end must not set off keepalive as well;
  // otherwise the restart and keepalive would each start a new one.
  EXPECT_EQ(1u, capture().find("keepalive suppressed, not restarting process").size());
  EXPECT_EQ(1u, capture().find("stop_process is complete after SIGINT, runningPID is zero").size());
  auto sigint = capture().find("sending SIGINT to stop child process");
  ASSERT_EQ(1u, sigint.size());
  EXPECT_EQ(std::to_string(first), sigint[0].field("pid"));
  EXPECT_EQ("hipd", sigint[0].field("actor"));

  // Plain stop: no child afterwards, the user ID is forgotten, no restart.
  int second = pid;
  wait_report(reports, second);
  EXPECT_TRUE(sup->stop_process());
  // A value that is neither a real uid of this test nor -1, so that the reset by running_child is
  // visible.
  int uid = 5;
  EXPECT_FALSE(sup->running_child(pid, uid));
  EXPECT_EQ(0, pid);
  EXPECT_EQ(-1, uid);
  // Leaves time for an unwanted restart to happen, since its absence cannot be waited for.
  usleep(500000);
  EXPECT_FALSE(sup->is_process_running(pid));
  // The second such line: the first came from the restart above, this one from the plain stop.
  EXPECT_EQ(2u, capture().find("keepalive suppressed, not restarting process").size());

  // After a stop the keepalive flag is back on: a killed child is restarted.
  ASSERT_TRUE(sup->start_process(pid));
  children.insert(pid);
  wait_report(reports, pid);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  EXPECT_GT(waitNewChild(pid), 0);
}

// Checks the second stage of a stop. A child that ignores SIGINT gets the full waiting time and is
// then ended with SIGKILL, which cannot be ignored.
TEST_F(SupervisorTest, StopEscalatesToSigkillForAChildIgnoringSigint) {
  // The file has to be there before the start, because the stub looks for it once, at its
  // beginning.
  ASSERT_TRUE(writeFileMode(reports + "/ignore-int", "", 0644));
  ASSERT_TRUE(start());
  int pid = noteChild();
  ASSERT_GT(pid, 0);
  wait_report(reports, pid);  // the trap is in place
  long long begin = get_monotonic_time();
  EXPECT_TRUE(sup->stop_process());
  long long took = get_monotonic_time() - begin;
  // The lower bound shows that SIGKILL does not come early. The upper one leaves five seconds on
  // top for a busy machine.
  EXPECT_GE(took, ProcessControlActor::STOP_SIGINT_WAIT_USEC);
  EXPECT_LT(took, ProcessControlActor::STOP_SIGINT_WAIT_USEC + 5000000);
  EXPECT_FALSE(processAlive(pid));
  int now = 0;
  EXPECT_FALSE(sup->is_process_running(now));
  // The restart line is among the five texts asked for but not among the four expected, so this
  // checks the order of the stop and the absence of a restart together.
  EXPECT_EQ((std::vector<std::string>{"sending SIGINT to stop child process",
                                      "sending SIGKILL to stop child process",
                                      "keepalive suppressed, not restarting process",
                                      "stop_process is complete after SIGKILL, runningPID is zero"}),
            capture().sequence({"sending SIGINT to stop child process", "sending SIGKILL to stop child process",
                                "keepalive suppressed, not restarting process",
                                "stop_process is complete after SIGKILL, runningPID is zero",
                                "keepalive restarted the child process"}));
}

// The shutdown comes while a restart waits for its child's end, and the
// signal manager's thread ends with it: the stop reaps its child itself and
// the restart starts nothing. From then on nothing is started, stopped or
// restarted: the child a daemon leaves running outlives it.
TEST_F(SupervisorTest, TheShutdownLetsAStopUnderWayEndAndStartsNothing) {
  // With this file the stub sleeps a second on SIGINT before it exits. That second is the window
  // in which the shutdown has to fall.
  ASSERT_TRUE(writeFileMode(reports + "/slow-int", "", 0644));
  ASSERT_TRUE(start());
  const int first = noteChild();
  ASSERT_GT(first, 0);
  wait_report(reports, first);  // the trap is in place
  // shutdown() clears sup, but the actor is still owned by the fixture's manager, so the copy
  // stays usable until the test ends.
  ProcessControlActor* supervisor = sup;
  // Both start values are the opposite of what is expected, so a call that never fills them in
  // fails the test.
  int pid = -1;
  bool restarted = true;
  // The restart blocks until its child has ended, so it runs on a thread of its own while this one
  // brings on the shutdown.
  std::thread restart([&] { restarted = supervisor->bounce_process(pid, true); });
  // The shutdown must not come before the stop has begun, or the restart would be refused from the
  // outset and nothing would be tested.
  EXPECT_TRUE(waitFor([&] { return !capture().find("sending SIGINT to stop child process").empty(); }, 5000));
  shutdown();
  // Only after the join may this thread read pid and restarted, which the other thread writes.
  restart.join();
  EXPECT_FALSE(restarted);
  EXPECT_EQ(0, pid);
  // Reaped here: not even a zombie is left.
  EXPECT_NE(0, kill(first, 0));
  EXPECT_EQ(1u, capture().find("child process reaped by its stop during the shutdown").size());
  // The slow child does end, within about a second, so the stop must not give it up as lost.
  EXPECT_FALSE(capture().mentions("never reported its end"));
  EXPECT_TRUE(capture().find("ProcessParentActor::start_process started a process").size() == 1);

  // The three commands given after the shutdown. Each must fail and leave no child, and p starts
  // as -1 so that an answer left out would show.
  struct Case {
    const char* name;
    std::function<bool(int&)> call;
  } cases[] = {
      {"start", [&](int& p) { return supervisor->start_process(p); }},
      {"restart", [&](int& p) { return supervisor->bounce_process(p, true); }},
      {"stop", [&](int&) { return supervisor->stop_process(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p = -1;
    EXPECT_FALSE(c.call(p));
    EXPECT_FALSE(supervisor->is_process_running(p));
  }
  // The log still holds the lines from the first part of the test, so this total covers more than
  // the three calls of the table.
  EXPECT_EQ(4u, capture().find("child process left as it is, the daemon is shutting down").size());
  EXPECT_TRUE(capture().find("ProcessParentActor::start_process started a process").size() == 1);
}

// The program's end cuts short a user's restart still waiting for a hung
// child (stopped: SIGINT waits too): one record says the child is left
// running, with its pid, the actor and the user; the stop writes nothing
// after it, though it goes on polling until it sees the cut.
TEST_F(SupervisorTest, AStopCutShortByTheProgramsEndIsRecordedLast) {
  // The stub runs without special files here: what keeps it from ending is the SIGSTOP below, not
  // a trap.
  ASSERT_TRUE(start());
  const int hung = noteChild();
  ASSERT_GT(hung, 0);
  wait_report(reports, hung);
  // A stopped process does not act on SIGINT until it is continued, so the stop stays in its
  // waiting phase for as long as the test needs.
  ASSERT_EQ(0, kill(hung, SIGSTOP));
  ProcessControlActor* supervisor = sup;
  int pid = -1;
  bool restarted = true;
  std::thread restart([&] {
    // Says on whose behalf this thread acts while the object lives. The record of the cut must
    // carry this user, although it is the main thread that calls cutStopShort.
    BasicLog::OnBehalfOf user(70021);
    restarted = supervisor->bounce_process(pid, true);
  });
  EXPECT_TRUE(waitFor([&] { return !capture().find("sending SIGINT to stop child process").empty(); }, 5000));
  shutdown();
  // Called after the shutdown and while the stop still polls. The second call finds the cut
  // already made and must add no second record.
  supervisor->cutStopShort();
  supervisor->cutStopShort();  // once only
  restart.join();
  // Sent after the join, so that the stop cannot see the child end. Once continued, the child
  // receives the waiting SIGINT, and TearDown reaps it.
  kill(hung, SIGCONT);
  // It answers as a failed stop does: the child that still runs.
  EXPECT_TRUE(restarted);
  EXPECT_EQ(hung, pid);
  // The line of the first start; the cut restart must not have started another child.
  EXPECT_EQ(1u, capture().find("ProcessParentActor::start_process started a process").size());
  const auto cut = capture().find("child process left running as the daemon exits, its stop cut short");
  ASSERT_EQ(1u, cut.size());
  EXPECT_EQ(std::to_string(hung), cut[0].field("pid"));
  EXPECT_EQ("hipd", cut[0].field("actor"));
  EXPECT_EQ("70021", cut[0].field("requester"));
  // Each of these lines would be another ending of the same stop. One of them beside the record of
  // the cut would give the log two contradicting accounts of the child.
  for (const char* absent : {"stop_process is complete after SIGINT, runningPID is zero",
                             "child process reaped by its stop during the shutdown", "sending SIGKILL to stop child process",
                             "child process was signalled to stop but never reported its end, abandoning it"}) {
    EXPECT_TRUE(capture().find(absent).empty()) << absent;
  }
}

// Each row breaks one condition of a start and expects the same outcome on two routes, autostart
// and command: a log line, no child and a daemon that still starts up and shuts down in order.
TEST_F(SupervisorTest, StartsThatFailLogAndLeaveTheDaemonRunning) {
  std::string consoleFile = inst.top + "/console";
  struct Case {
    const char* label;
    std::string runas;
    mode_t mode;
    // "missing" or a uid without an account; for a refused program "owner"
    // (nobody owns it) or "folder" (MacOS/ is 0777).
    const char* consoleOwner;
    kvx_loglevel level;
    const char* line;
  } cases[] = {
      {"unknown user", "no-such-user-kvx", 0755, nullptr, KVX_LOGLEVEL_ERROR,
       "could not resolve the run-as user, child process not started"},
      {"no console", "*", 0755, "missing", KVX_LOGLEVEL_ERROR,
       "could not resolve the run-as user, child process not started"},
      {"console owner without account", "*", 0755, "54321", KVX_LOGLEVEL_ERROR,
       "could not resolve the run-as user, child process not started"},
      {"group may write", "root", 0775, nullptr, KVX_LOGLEVEL_ERROR, kRefusal},
      {"others may write", "root", 0757, nullptr, KVX_LOGLEVEL_ERROR, kRefusal},
      {"owned by nobody", "root", 0755, "owner", KVX_LOGLEVEL_ERROR, kRefusal},
      {"its folder writable by everybody", "root", 0755, "folder", KVX_LOGLEVEL_ERROR, kRefusal},
      {"not executable", "root", 0644, nullptr, KVX_LOGLEVEL_WARN, "child process could not be started"},
  };
  const std::string macos = inst.path("MacOS");
  setenv("KVX_CONSOLE_PATH", consoleFile.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    capture().clear();
    // Configured while safe (an unsafe program fails the verification);
    // the mode changes before the starts, which check it again.
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    // Undoes what the round before has changed, so that the program passes the verification again
    // and each row spoils one thing.
    ASSERT_EQ(0, chown(program.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(macos.c_str(), 0755));
    unlink(consoleFile.c_str());
    // Null becomes an empty text, so the comparisons below need no check for null.
    const std::string spoil = c.consoleOwner != nullptr ? c.consoleOwner : "";
    // What is left after the named kinds is a uid. A console file is made just for that case; for
    // "missing" it stays removed by the unlink above.
    if (!spoil.empty() && spoil != "missing" && spoil != "owner" && spoil != "folder") {
      ASSERT_TRUE(writeFileMode(consoleFile, "", 0644));
      ASSERT_EQ(0, chown(consoleFile.c_str(), static_cast<uid_t>(atoi(c.consoleOwner)), 0));
    }
    // Through start-up (autostart) and through a command.
    kxsvc::ActorManager m;
    std::vector<kxsvc::ActorConfig*> configs;
    ASSERT_TRUE(kxsvc::ActorConfig::fromJSON(configs, actorFile(c.runas, "")));
    ASSERT_TRUE(m.configure(test_factory(), configs));
    // Changed after the configuration has passed, so the refusal must come from the check made at
    // the start itself.
    ASSERT_EQ(0, chmod(program.c_str(), c.mode));
    if (spoil == "owner") {
      ASSERT_EQ(0, chown(program.c_str(), NOBODY_UID, NOBODY_UID));
    }
    if (spoil == "folder") {
      ASSERT_EQ(0, chmod(macos.c_str(), 0777));
    }
    ProcessControlActor* s = dynamic_cast<ProcessControlActor*>(m.findByName("hipd"));
    // The start-up is expected to succeed although its autostart fails: a child that cannot be
    // started does not stop the daemon.
    ASSERT_TRUE(m.asyncStartup());
    int pid = 9;
    EXPECT_FALSE(s->start_process(pid));
    EXPECT_EQ(0, pid);
    EXPECT_FALSE(s->is_process_running(pid));
    auto lines = capture().find(c.line);
    // One line from the autostart and one from start_process: both run the same checks.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(c.level, lines[0].level);
    // Compares pointers, not texts. This works because the rows use the constant kRefusal itself;
    // a copy of the words in the table would not match.
    if (c.line == kRefusal) {
      EXPECT_EQ(program, lines[0].field("file"));
      char octal[8];
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
      // An owner other than root is reported for the program. For the folder, "path" names MacOS
      // while "file" still names the program.
      if (spoil == "owner") {
        EXPECT_EQ(program, lines[0].field("path"));
        EXPECT_EQ("owned by user 65534, not root", lines[0].field("problem"));
      } else if (spoil == "folder") {
        EXPECT_EQ(macos, lines[0].field("path"));
        EXPECT_EQ("writable by group or others (mode 0777)", lines[0].field("problem"));
      } else {
        EXPECT_EQ(program, lines[0].field("path"));
        EXPECT_EQ(std::string("writable by group or others (mode ") + octal + ")", lines[0].field("problem"));
      }
    }
    // The row without an execute bit: not even root may execute such a file, so execve fails with
    // EACCES. The process for the child has already been made by then, and its end arrives as a
    // SIGCHLD of its own.
    if (c.mode == 0644) {
      EXPECT_EQ("execve", lines[0].field("step"));
      EXPECT_EQ(std::to_string(EACCES), lines[0].field("errno"));
      // The failed child's end is not taken for the end of a running one.
      EXPECT_TRUE(waitFor([] {
        return !capture().find("ProcessControlActor does not own this child").empty();
      }, 5000));
    }
    // A failed start is not a child that died, so keepalive must not turn it into a series of new
    // attempts.
    EXPECT_TRUE(capture().find("keepalive restarted the child process").empty());
    m.requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m.asyncIsComplete(); }, 10000));
  }
  chmod(program.c_str(), 0755);
  EXPECT_EQ(0, chown(program.c_str(), 0, 0));
  chmod(macos.c_str(), 0755);
}

// Calls the signal handlers of a bare actor directly, without a manager or a signal manager, since
// the reaction to a report does not depend on how it arrives.
TEST(ProcessControlSignals, ForeignChildrenAndUnexpectedSignals) {
  capture();
  StubContext ctx("hipd", "process_control");
  ProcessControlActor actor(ctx);
  capture().clear();
  // A process 4242 that ended with code 1. The supervisor has no child, so it notes that the pid
  // is not its own and neither reports an error nor restarts.
  actor.onSIGCHLD(4242, 1, 0);
  auto foreign = capture().find("ProcessControlActor does not own this child");
  ASSERT_EQ(1u, foreign.size());
  EXPECT_EQ((Fields{{"actor", "hipd"}, {"existing_pid", "0"}, {"dead_pid", "4242"}}), foreign[0].fields);
  EXPECT_TRUE(capture().find("child process exited in an error state").empty());

  // A signal the supervisor has no use for is logged as a warning and otherwise ignored.
  actor.receiveSignal(SIGUSR1, "SIGUSR1");
  auto unexpected = capture().find("ProcessParentActor received unexpected signal");
  ASSERT_EQ(1u, unexpected.size());
  EXPECT_EQ(KVX_LOGLEVEL_WARN, unexpected[0].level);
  EXPECT_EQ(std::to_string(SIGUSR1), unexpected[0].field("signum"));
}

// ---------------------------------------------------------------------------
// Application control and login watcher

class AppTest : public ::testing::Test {
 protected:
  // The script is never run in these tests, as the launcher is a fake. It has to exist because the
  // verification of the application control looks for it.
  void SetUp() override {
    capture();
    program = inst.path("MacOS/KorvaneNetworksHIP");
    ASSERT_TRUE(writeFileMode(program, "#!/bin/sh\nexit 0\n", 0755));
    capture().clear();
  }
  void TearDown() override {
    // Tests that use a manager of their own leave this one empty; they have nothing to shut down
    // here.
    if (manager.rootCount() > 0) {
      manager.requestShutdown();
      waitFor([&] { return manager.asyncIsComplete(); }, 10000);
    }
  }
  // Configures app control and watcher, hands them the fakes, starts them.
  bool start() {
    // There is no runner in this wiring, so the watcher never looks by itself. The tests call
    // threadIncrement and so decide when a look happens.
    std::string json = R"([
      {"name": "agent_app", "class": "application_control",
       "props": {"process": ")" + program + R"(", "appname": "KorvaneNetworksHIP", "prefix": "agent"}},
      {"name": "watcher", "class": "login_watcher", "refs": {"agent": "agent_app"}}])";
    if (!configure_from(manager, json)) return false;
    app = dynamic_cast<AppControlActor*>(manager.findByName("agent_app"));
    watcher = dynamic_cast<LoginWatcherActor*>(manager.findByName("watcher"));
    if (app == nullptr || watcher == nullptr) return false;
    // Has to come before asyncStartup: autostart launches during the start-up and would otherwise
    // go to the real launcher.
    app->setLauncher(&launcher);
    return manager.asyncStartup();
  }

  TempInstall inst;
  std::string program;
  // Declared before the manager and therefore destroyed after it, so the actors never hold a
  // pointer to a launcher that is gone.
  FakeLauncher launcher;
  kxsvc::ActorManager manager;
  AppControlActor* app = nullptr;
  LoginWatcherActor* watcher = nullptr;
};

// Repeats the truth values of autostart for the application, with the prefix "agent". The last row
// shows that a setting of the other prefix has no influence.
TEST_F(AppTest, AutostartOfTheApplication) {
  struct Case {
    const char* settings;
    bool launched;
  } cases[] = {
      {"", true}, {"agent.autostart=Yes\n", true}, {"agent.autostart=off\n", false},
      {"agent.autostart=maybe\n", false}, {"hipd.autostart=off\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_TRUE(inst.settings(c.settings));
    kxsvc::ActorManager m;
    std::vector<kxsvc::ActorConfig*> configs;
    ASSERT_TRUE(kxsvc::ActorConfig::fromJSON(configs, R"({"name": "agent_app", "class": "application_control",
       "props": {"process": ")" + program + R"(", "appname": "KorvaneNetworksHIP", "prefix": "agent"}})"));
    ASSERT_TRUE(m.configure(test_factory(), configs));
    AppControlActor* a = dynamic_cast<AppControlActor*>(m.findByName("agent_app"));
    // The fake replaces the real launcher between configuration and start-up, the one time at
    // which autostart has not yet used it.
    a->setLauncher(&launcher);
    // Start-up holds the actor's mutex while it starts the application.
    ASSERT_TRUE(m.asyncStartup());
    std::vector<std::string> expected;
    if (c.launched) expected.push_back("launch");  // nothing is stopped first
    EXPECT_EQ(expected, launcher.take());
    m.requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m.asyncIsComplete(); }, 10000));
  }
}

// Autostart is off, so the recorded calls come from the commands of the test alone.
TEST_F(AppTest, OperationsOfTheApplicationControl) {
  ASSERT_TRUE(inst.settings("agent.autostart=off\n"));
  ASSERT_TRUE(start());
  std::string name;
  app->process_name(name);
  EXPECT_EQ(program, name);

  launcher.launchResult = 1;
  EXPECT_FALSE(app->start_process());
  EXPECT_EQ(1u, capture().find("AppControlActor::start_process failed in launch_agent_process").size());
  launcher.launchResult = 0;
  EXPECT_TRUE(app->start_process());
  EXPECT_EQ(1u, capture().find("AppControlActor::start_process succeeded").size());
  EXPECT_TRUE(app->stop_process());
  // The failed start is in the list as well: the launcher was asked both times, and the difference
  // lay in its answer.
  EXPECT_EQ((std::vector<std::string>{"launch", "launch", "stop:KorvaneNetworksHIP"}), launcher.take());

  // A running application is stopped and launched whatever startIfNotRunning says; the flag
  // matters when none runs. The last row sets a failing launch result yet expects success, which
  // shows that the launcher is not asked at all.
  struct Case {
    bool running;
    bool startIfNotRunning;
    int launchResult;
    bool result;
    std::vector<std::string> calls;
  } cases[] = {
      {true, false, 0, true, {"stop:KorvaneNetworksHIP", "launch"}},
      {true, true, 1, false, {"stop:KorvaneNetworksHIP", "launch"}},
      {false, true, 0, true, {"launch"}},
      {false, true, 1, false, {"launch"}},
      {false, false, 1, true, {}},
  };
  for (const Case& c : cases) {
    // The fake does not clear this when it is asked to stop, so the restart has to decide from the
    // state it found at the beginning.
    launcher.running = c.running;
    launcher.launchResult = c.launchResult;
    EXPECT_EQ(c.running, app->is_process_running());
    EXPECT_EQ(c.result, app->bounce_process(c.startIfNotRunning)) << c.running << c.startIfNotRunning;
    EXPECT_EQ(c.calls, launcher.take()) << c.running << c.startIfNotRunning;
  }
}

// First the application control on its own, then the watcher and its one reference. Properties are
// accepted one by one, and what is missing shows in verifyConfig.
TEST_F(AppTest, VerificationAndReferences) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> props;
    bool verified;
  } cases[] = {
      {"complete", {{"process", program}, {"appname", "A"}, {"prefix", "agent"}}, true},
      {"no program", {{"appname", "A"}, {"prefix", "agent"}}, false},
      {"no appname", {{"process", program}, {"prefix", "agent"}}, false},
      {"missing program", {{"process", program + "x"}, {"appname", "A"}, {"prefix", "agent"}}, false},
      {"no prefix", {{"process", program}, {"appname", "A"}}, false},
  };
  for (const Case& c : cases) {
    StubContext ctx("agent_app", "application_control");
    AppControlActor a(ctx);
    for (const auto& p : c.props) EXPECT_EQ(1, a.configProperty(p.first.c_str(), p.second.c_str()));
    EXPECT_EQ(c.verified, a.verifyConfig()) << c.label;
    // The application is started for whoever owns the console, so unlike the supervisor this class
    // has no "runas" and answers 3, an unknown name.
    EXPECT_EQ(3, a.configProperty("runas", "root"));
    EXPECT_EQ(3, a.configReference("agent", &a));
  }

  // The watcher takes only an actor offering "application_control".
  StubContext wctx("watcher", "login_watcher");
  LoginWatcherActor w(wctx);
  EXPECT_FALSE(w.verifyConfig());
  StubContext pctx("hipd", "process_control");
  ProcessControlActor p(pctx);
  // Three answers are told apart here: 1 takes the reference, 2 means a known name with an actor
  // that lacks the interface, and 3 means an unknown name.
  EXPECT_EQ(2, w.configReference("agent", &p));
  auto warn = capture().find("LoginWatcher rejecting ref without correct interface");
  ASSERT_EQ(1u, warn.size());
  EXPECT_EQ((Fields{{"target-item", "hipd"}, {"required", "application_control"}}), warn[0].fields);
  StubContext actx("agent_app", "application_control");
  AppControlActor a(actx);
  EXPECT_EQ(3, w.configReference("target", &a));
  EXPECT_EQ(3, w.configProperty("agent", "x"));
  EXPECT_EQ(1, w.configReference("agent", &a));
  // The refused attempts above leave no trace: with one proper reference the watcher verifies.
  EXPECT_TRUE(w.verifyConfig());
  // This is the interface that lets a threadrunner drive the watcher, and the application control
  // does not offer it.
  EXPECT_NE(nullptr, w.findInterface("ThreadReceiver"));
  EXPECT_EQ(nullptr, w.findInterface("application_control"));
  EXPECT_NE(nullptr, a.findInterface("application_control"));
  EXPECT_EQ(nullptr, a.findInterface("ThreadReceiver"));
}

// The clock is handed to the watcher as a plain function, which cannot capture anything, so its
// time is kept in a global. The unit is microseconds; each test sets its own start.
std::atomic<long long> g_fakeNow{0};
long long fake_now() { return g_fakeNow.load(); }

// Drives the watcher by hand with a clock that stands still between steps. Each step changes the
// owner of the console file, moves the time and compares the launcher calls and the log line of
// one tick.
TEST_F(AppTest, LoginWatcherFollowsTheConsoleOwner) {
  ASSERT_TRUE(inst.settings("agent.autostart=off\n"));
  std::string consoleFile = inst.top + "/console";
  setenv("KVX_CONSOLE_PATH", consoleFile.c_str(), 1);
  ASSERT_TRUE(start());
  g_fakeNow = 1000000000;
  watcher->setClock(&fake_now);

  struct passwd* nobody = getpwuid(NOBODY_UID);
  ASSERT_NE(nullptr, nobody);
  // Copied before the loop over the accounts, which reuses the storage behind the pointer.
  std::string nobodyName = nobody->pw_name;
  // A system account whose name begins with "_", when this host has one.
  int underscoreUid = -1;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    // Root is left out because it has a rule of its own in the steps below, whatever the account
    // with uid 0 is called.
    if (pw->pw_name[0] == '_' && pw->pw_uid != 0) {
      underscoreUid = static_cast<int>(pw->pw_uid);
      break;
    }
  }
  endpwent();

  const std::string stop = "stop:KorvaneNetworksHIP";
  // The time counts from the last real look. "root, too early" comes 1999999 after it and does
  // nothing; one microsecond more makes 2000000 and the look is due, so the early tick has not
  // restarted the interval. An owner without an account is stopped again at each due look. A
  // system account causes no call, yet the user after it gets a fresh stop and launch.
  struct Step {
    const char* label;
    long long advance;  // microseconds before the tick
    int owner;          // -2: no console file
    std::vector<std::string> calls;
    const char* line;   // the INFO line, or nullptr for none
    bool needsSystemAccount;
  } steps[] = {
      {"a user logs in", 0, NOBODY_UID, {stop, "launch"}, "started new agent process instance", false},
      {"same user", 2000000, NOBODY_UID, {}, nullptr, false},
      {"root, too early", 1999999, 0, {}, nullptr, false},
      {"root, due", 1, 0, {stop}, "stopped agent process instance (root login)", false},
      {"root again", 2000000, 0, {}, nullptr, false},
      {"no console", 2000000, -2, {stop}, "stopped agent process instance (no login)", false},
      {"no console still", 2000000, -2, {}, nullptr, false},
      {"owner without account", 2000000, 54321, {stop}, "stopped agent process instance (no login)", false},
      {"still without account: again", 2000000, 54321, {stop}, "stopped agent process instance (no login)",
       false},
      {"user again", 2000000, NOBODY_UID, {stop, "launch"}, "started new agent process instance", false},
      {"system account", 2000000, underscoreUid, {}, nullptr, true},
      {"user after system account", 2000000, NOBODY_UID, {stop, "launch"}, "started new agent process instance",
       true},
  };
  for (const Step& s : steps) {
    // Both rows that need such an account are skipped together. The clock is not moved for them,
    // so the steps before remain valid.
    if (s.needsSystemAccount && underscoreUid < 0) continue;  // no "_" account here
    SCOPED_TRACE(s.label);
    capture().clear();
    if (s.owner == -2) {
      unlink(consoleFile.c_str());
    } else {
      // The file is written anew because a step before may have removed it; the chown then decides
      // who owns the console.
      ASSERT_TRUE(writeFileMode(consoleFile, "", 0644));
      ASSERT_EQ(0, chown(consoleFile.c_str(), static_cast<uid_t>(s.owner), 0));
    }
    g_fakeNow += s.advance;
    // Plays one round of a runner. With the fixed clock it either looks once or finds that the
    // interval is not over.
    watcher->threadIncrement();
    EXPECT_EQ(s.calls, launcher.take());
    std::vector<std::string> lines =
        capture().sequence({"started new agent process instance", "stopped agent process instance (root login)",
                            "stopped agent process instance (no login)"});
    if (s.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one line for each action: the stop that precedes a launch is not reported
      // separately.
      EXPECT_EQ(std::vector<std::string>{s.line}, lines);
      if (std::string(s.line) == "started new agent process instance") {
        EXPECT_EQ(nobodyName, capture().find(s.line)[0].field("owner"));
      }
    }
  }
}

// The daemon's start-up and the watcher's first look must not both start
// the application: the first look leaves alone what the start-up started
// for the same user, as long as it runs; anything else is acted on.
TEST_F(AppTest, TheFirstLookDoesNotStartAgainWhatTheStartUpStarted) {
  const std::string stop = "stop:KorvaneNetworksHIP";
  // Start-up and first look are set separately. Leaving the application alone takes three things
  // at once: the start-up did start it, it did so for the present console owner, and it still
  // runs. Each further row removes one of them and expects the watcher to act.
  struct Case {
    const char* label;
    const char* settings;
    int launchResult;   // of the start-up's start
    bool stillRunning;  // at the first look
    int consoleAtLook;
    std::vector<std::string> startUp, firstLook;
  } cases[] = {
      {"started for this user, running", "", 0, true, NOBODY_UID, {"launch"}, {}},
      {"started for this user, ended since", "", 0, false, NOBODY_UID, {"launch"}, {stop, "launch"}},
      {"started, then root took the console", "", 0, true, 0, {"launch"}, {stop}},
      {"start-up start failed", "", 1, true, NOBODY_UID, {"launch"}, {stop, "launch"}},
      {"no autostart", "agent.autostart=off\n", 0, true, NOBODY_UID, {}, {stop, "launch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(inst.settings(c.settings));
    // Declared before the manager, so that it outlives the watcher that points at it.
    FakeConsole console;
    // The same uid that the fake launcher reports as the one it started for, so both sides agree
    // about the user at start-up.
    console.uid = NOBODY_UID;
    launcher.launchResult = c.launchResult;
    launcher.running = false;
    kxsvc::ActorManager m;
    ASSERT_TRUE(configure_from(m, R"([
      {"name": "agent_app", "class": "application_control",
       "props": {"process": ")" + program + R"(", "appname": "KorvaneNetworksHIP", "prefix": "agent"}},
      {"name": "watcher", "class": "login_watcher", "refs": {"agent": "agent_app"}}])"));
    auto* a = dynamic_cast<AppControlActor*>(m.findByName("agent_app"));
    auto* w = dynamic_cast<LoginWatcherActor*>(m.findByName("watcher"));
    ASSERT_TRUE(a != nullptr && w != nullptr);
    a->setLauncher(&launcher);
    w->setConsoleOwner(&console);
    // The clock starts at the same value in each row, and no look has been made yet; the first one
    // below is due without any waiting.
    g_fakeNow = 1000000000;
    w->setClock(&fake_now);
    ASSERT_TRUE(m.asyncStartup());
    EXPECT_EQ(c.startUp, launcher.take());

    // The configured failure concerns the start-up alone. From here a launch succeeds, so the
    // first look can make good what the start-up missed.
    launcher.launchResult = 0;
    launcher.running = c.stillRunning;
    console.uid = c.consoleAtLook;
    w->threadIncrement();
    EXPECT_EQ(c.firstLook, launcher.take());

    // Later looks follow the console as always.
    g_fakeNow += LoginWatcherActor::LOOK_INTERVAL_USEC;
    console.uid = 0;
    w->threadIncrement();
    std::vector<std::string> later = launcher.take();
    // When root already owned the console at the first look, nothing has changed and nothing is
    // called. In the other rows the user leaves now and the application is stopped once.
    EXPECT_EQ(c.consoleAtLook == 0 ? std::vector<std::string>{} : std::vector<std::string>{stop}, later);
    m.requestShutdown();
    ASSERT_TRUE(waitFor([&] { return m.asyncIsComplete(); }, 10000));
  }
}

// The one watcher test with a real thread and the real clock. It reads the times at which the fake
// console was asked, so the gaps are measured where the looks happen and not from the log.
TEST_F(AppTest, LoginWatcherOnItsRunnerLooksEveryTwoSeconds) {
  ASSERT_TRUE(inst.settings("agent.autostart=off\n"));
  FakeConsole console;
  console.uid = NOBODY_UID;
  std::string json = R"([
    {"name": "agent_app", "class": "application_control",
     "props": {"process": ")" + program + R"(", "appname": "KorvaneNetworksHIP", "prefix": "agent"}},
    {"name": "watcher", "class": "login_watcher", "refs": {"agent": "agent_app"}},
    {"name": "runner", "class": "threadrunner", "refs": {"target": "watcher"}}])";
  ASSERT_TRUE(configure_from(manager, json));
  app = dynamic_cast<AppControlActor*>(manager.findByName("agent_app"));
  watcher = dynamic_cast<LoginWatcherActor*>(manager.findByName("watcher"));
  app->setLauncher(&launcher);
  // Set before the start-up, because the runner's thread may look at the console as soon as it
  // exists.
  watcher->setConsoleOwner(&console);
  ASSERT_TRUE(manager.asyncStartup());
  // The first look acts at once.
  ASSERT_TRUE(waitFor([&] { return !capture().find("started new agent process instance").empty(); }, 3000));
  // Changed after the first look has acted, so the stop must come from a later one. This
  // guarantees at least two looks.
  console.uid = 0;
  ASSERT_TRUE(waitFor([&] {
    return !capture().find("stopped agent process instance (root login)").empty();
  }, 10000));
  // The looks, as the watcher made them: about two seconds apart (later on a
  // busy machine, never sooner).
  const std::vector<long long> looks = console.looks();
  ASSERT_GE(looks.size(), 2u);
  for (size_t i = 1; i < looks.size(); ++i) {
    const long long gap = looks[i] - looks[i - 1];
    // A quarter of a second of tolerance below the interval covers the time between the watcher's
    // own reading of the clock and the fake's. Above it five seconds are allowed.
    EXPECT_GE(gap, LoginWatcherActor::LOOK_INTERVAL_USEC - 250000) << i;
    EXPECT_LT(gap, LoginWatcherActor::LOOK_INTERVAL_USEC + 5000000) << i;
  }
}

// ---------------------------------------------------------------------------
// Application launcher

// One entry of a runtime folder: a socket, a regular file or a link, owned
// by uid (a link's own owner).
struct RuntimeEntry {
  enum Kind { SOCKET, FILE, LINK } kind;
  std::string name;
  int uid;
  std::string target;  // of a link
};

bool make_entry(const std::string& folder, const RuntimeEntry& e) {
  const std::string path = folder + "/" + e.name;
  const size_t slash = e.name.rfind('/');
  // Names such as "gdm/Xauthority" need their folder first. The result is not checked: if the
  // folder is missing, creating the entry in it fails and is reported there.
  if (slash != std::string::npos) mkdir((folder + "/" + e.name.substr(0, slash)).c_str(), 0700);
  if (e.kind == RuntimeEntry::SOCKET) {
    if (!testsupport::makeSocketFile(path)) return false;
  } else if (e.kind == RuntimeEntry::FILE) {
    if (!writeFileMode(path, "cookie", 0600)) return false;
  } else if (symlink(e.target.c_str(), path.c_str()) != 0) {
    return false;
  }
  // lchown changes the link itself. A plain chown would follow it and give the target away, which
  // would spoil the case of a link to someone else's file.
  return lchown(path.c_str(), static_cast<uid_t>(e.uid), static_cast<gid_t>(e.uid)) == 0;
}

// Builds runtime folders with different contents and compares the whole environment as an ordered
// list, so a variable too many or in another place fails as well.
TEST(AppLauncherEnvironment, BuiltFromAccountAndSession) {
  char buf[] = "/tmp/kvx-cc-env-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(buf));
  // Ends in a slash because the user's folder is found by appending the uid: "1000" lies directly
  // below it.
  std::string runtimeRoot = std::string(buf) + "/";
  const std::string runtime = runtimeRoot + "1000";
  // A cookie outside the runtime folder that stays with the user running the test. A link to it,
  // though owned by the session's user, must not be handed to the application.
  const std::string rootsFile = std::string(buf) + "/roots-cookie";
  ASSERT_TRUE(writeFileMode(rootsFile, "cookie", 0600));
  // X servers' sockets: root's on :0, the user's own (an XWayland) on :1 and
  // :3; and a folder without any.
  const std::string x11 = std::string(buf) + "/x11", noX11 = std::string(buf) + "/no-x11";
  ASSERT_EQ(0, mkdir(x11.c_str(), 0755));
  ASSERT_EQ(0, mkdir(noX11.c_str(), 0755));
  // X3 is made before X1, and the expected display is :1, so the lowest number counts and not the
  // order of creation. X0 belongs to root and is passed over although it is lower still.
  for (const RuntimeEntry& e : {RuntimeEntry{RuntimeEntry::SOCKET, "X0", 0, ""},
                                RuntimeEntry{RuntimeEntry::SOCKET, "X3", 1000, ""},
                                RuntimeEntry{RuntimeEntry::SOCKET, "X1", 1000, ""}}) {
    ASSERT_TRUE(make_entry(x11, e));
  }

  UserAccount user;
  user.uid = 1000;
  user.name = "alice";
  user.home = "/home/alice";
  // Differs in the uid alone. Since "1001" has no folder, neither the runtime folder nor the bus
  // address may appear for this user.
  UserAccount other = user;
  other.uid = 1001;  // no runtime folder

  const std::vector<std::string> base{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                      "PATH=/usr/local/bin:/usr/bin:/bin"};
  const std::vector<std::string> withRuntime{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                             "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
                                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
  // Takes the first list by value and appends to that copy, so the shared base lists stay
  // unchanged from row to row.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  using E = RuntimeEntry;
  const E bus{E::FILE, "bus", 1000, ""};
  const E wayland0{E::SOCKET, "wayland-0", 1000, ""};
  const E gdmCookie{E::FILE, "gdm/Xauthority", 1000, ""};
  const std::string xauth = "XAUTHORITY=" + runtime + "/gdm/Xauthority";
  // The rows follow one order of choice. A Wayland session gets the socket of its compositor; the
  // session's own X display comes next, then an X server of the user's own. With neither socket
  // nor display, :0 is the fallback. A cookie is added just when a DISPLAY is set and the cookie
  // is the user's own regular file.
  struct Case {
    const char* label;
    const UserAccount* account;
    const char* type;
    const char* display;
    std::vector<RuntimeEntry> entries;
    std::vector<std::string> expected;
    // The default lets the rows without an X server of the user's own leave the field out; for
    // those the empty socket folder is used.
    bool xwayland = false;  // the user's own X servers run
  } cases[] = {
      {"x11", &user, "x11", ":1", {bus}, join(withRuntime, {"DISPLAY=:1"})},
      {"wayland", &user, "wayland", "", {bus, wayland0}, join(withRuntime, {"WAYLAND_DISPLAY=wayland-0"})},
      {"wayland with X", &user, "wayland", ":0", {bus, wayland0},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"})},
      {"wayland-0 comes first", &user, "wayland", "",
       {bus, {E::SOCKET, "wayland-1", 1000, ""}, wayland0}, join(withRuntime, {"WAYLAND_DISPLAY=wayland-0"})},
      {"a compositor socket of another name", &user, "wayland", "",
       {bus, {E::FILE, "wayland-1.lock", 1000, ""}, {E::SOCKET, "wayland-kvx7", 1000, ""}},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-kvx7"})},
      {"only the user's own sockets", &user, "wayland", "",
       {bus, {E::SOCKET, "wayland-0", 1001, ""}, {E::SOCKET, "wayland-2", 1000, ""}},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-2"})},
      {"no compositor socket", &user, "wayland", "",
       {bus, {E::FILE, "wayland-0", 1000, ""}, {E::LINK, "wayland-1", 1000, "/tmp/.X11-unix/X0"}},
       join(withRuntime, {"DISPLAY=:0"})},
      {"unknown session", &user, "", "", {bus, wayland0}, join(withRuntime, {"DISPLAY=:0"})},
      {"no runtime folder", &other, "wayland", "", {}, join(base, {"DISPLAY=:0"})},
      // The X cookie a display manager keeps for the session.
      {"x11 with the session's cookie", &user, "x11", ":1", {bus, gdmCookie},
       join(withRuntime, {"DISPLAY=:1", xauth})},
      {"the cookie goes with the fallback display", &user, "", "", {bus, gdmCookie},
       join(withRuntime, {"DISPLAY=:0", xauth})},
      {"no X display, no cookie", &user, "wayland", "", {bus, wayland0, gdmCookie},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-0"})},
      {"a cookie of someone else's", &user, "x11", ":1", {bus, {E::FILE, "gdm/Xauthority", 0, ""}},
       join(withRuntime, {"DISPLAY=:1"})},
      {"a link to someone else's file", &user, "x11", ":1", {bus, {E::LINK, "gdm/Xauthority", 1000, rootsFile}},
       join(withRuntime, {"DISPLAY=:1"})},
      // A Wayland session's XWayland: the user's own X server, its cookie.
      {"XWayland beside Wayland", &user, "wayland", "", {bus, wayland0},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1"}), true},
      {"XWayland and its cookie", &user, "wayland", "",
       {bus, wayland0, {E::FILE, ".mutter-Xwaylandauth.Q2X7K1", 1000, ""}},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1",
                          "XAUTHORITY=" + runtime + "/.mutter-Xwaylandauth.Q2X7K1"}),
       true},
      {"the session's display comes first", &user, "wayland", ":7", {bus, wayland0},
       join(withRuntime, {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:7"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each row from an empty folder, so no socket or cookie of the row before can be found.
    testsupport::removeTree(runtime);
    ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
    for (const RuntimeEntry& e : c.entries) ASSERT_TRUE(make_entry(runtime, e)) << e.name;
    ConsoleSession session;
    session.uid = c.account->uid;
    session.type = c.type;
    session.display = c.display;
    // An entry that must be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> env{"stale=1"};
    SystemAppLauncher::buildEnvironment(env, *c.account, session, runtimeRoot, c.xwayland ? x11 : noX11);
    EXPECT_EQ(c.expected, env);
  }
  testsupport::removeTree(buf);
}

// Uses the real launcher with a fake console. First come the owners nothing may be started for,
// then a start whose script reports its own surroundings, and last the programs that are refused.
TEST(AppLauncherStart, StartsTheApplicationAsTheConsoleUserOnly) {
  capture();
  TempInstall inst;
  std::string reports = inst.openDir("reports");
  std::string app = inst.path("MacOS/KorvaneNetworksHIP");
  // The application stand-in reports who it is and what it got, then ends.
  std::string script =
      "#!/bin/sh\n"
      "{\n"
      "  echo \"uid=$(id -u)\"\n"
      "  echo \"groups=$(id -G)\"\n"
      "  echo \"cwd=$(pwd)\"\n"
      "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
      "  echo \"pid=$$\"\n"
      "  echo \"fds=$(ls -l /proc/$$/fd | grep -c leak-marker)\"\n"
      "  env | sort | sed 's/^/env:/'\n"
      "} > \"" + reports + "/app.tmp\" && mv \"" + reports + "/app.tmp\" \"" + reports + "/app\"\n";
  ASSERT_TRUE(writeFileMode(app, script, 0755));
  std::string marker = inst.top + "/leak-marker";
  ASSERT_TRUE(writeFileMode(marker, "x", 0644));
  // Left open across the start without O_CLOEXEC. The script counts links to the marker among its
  // own descriptors and must find none.
  int leaked = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  // A variable of the daemon's own environment that must not reach the application; the report is
  // searched for it below.
  setenv("KVX_TEST_DAEMON_ONLY", "1", 1);

  ExtraGroup extra;
  ASSERT_TRUE(extra.ok);
  FakeConsole console;
  SystemAppLauncher launcher(console);
  // Nobody, the login screen (root) and an unknown console: never started.
  int startedFor = 0;
  // No owner, root and a uid without an account each fail with 1, and startedFor is reset to -1 so
  // that no caller takes an old value for a user.
  for (int uid : {-1, 0, 54321}) {
    console.uid = uid;
    EXPECT_EQ(1, launcher.launchForConsoleUser(startedFor)) << uid;
    EXPECT_EQ(-1, startedFor);
  }
  // Checks the effect and not just the return value: had the script run, it would have left its
  // report here.
  EXPECT_FALSE(FileUtils::pathExists(reports + "/app"));

  console.uid = NOBODY_UID;
  ASSERT_EQ(0, launcher.launchForConsoleUser(startedFor));
  EXPECT_EQ(NOBODY_UID, startedFor);
  ASSERT_TRUE(waitFor([&] { return FileUtils::fileExists(reports + "/app"); }, 5000));
  std::string text = readFile(reports + "/app");
  auto report = parse_report(text);
  struct passwd* nobody = getpwuid(NOBODY_UID);
  ASSERT_NE(nullptr, nobody);
  EXPECT_EQ(std::to_string(NOBODY_UID), report["uid"]);
  EXPECT_EQ(group_set_of(nobody->pw_name, nobody->pw_gid), words(report["groups"]));
  // A process whose session number equals its own pid leads that session, so it is detached from
  // the daemon's terminal and session.
  EXPECT_EQ(report["pid"], report["sid"]);  // a session of its own
  EXPECT_EQ("0", report["fds"]);
  // The home folder from the account database need not exist, which is common for nobody; the
  // application then starts in "/".
  EXPECT_EQ(FileUtils::dirExists(nobody->pw_dir) ? std::string(nobody->pw_dir) : "/", report["cwd"]);
  // The text is searched with the "env:" mark in front and the line break behind, so the whole
  // line has to match and not just the beginning of a value.
  EXPECT_NE(std::string::npos, text.find("env:USER=" + std::string(nobody->pw_name) + "\n"));
  EXPECT_NE(std::string::npos, text.find("env:HOME=" + std::string(nobody->pw_dir) + "\n"));
  EXPECT_NE(std::string::npos, text.find("env:PATH=/usr/local/bin:/usr/bin:/bin\n"));
  // The daemon's own environment stays behind, but for the installation
  // folder, which the application needs to reach this daemon.
  EXPECT_EQ(std::string::npos, text.find("KVX_TEST_DAEMON_ONLY"));
  EXPECT_NE(std::string::npos, text.find("env:KVX_INSTALL_DIR=" + inst.root + "\n")) << text;
  int appPid = atoi(report["pid"].c_str());
  // Reaps the application if it is a direct child of this process; in any other case waitpid
  // returns at once.
  if (appPid > 0) waitpid(appPid, nullptr, 0);

  // An application binary that another user could change is refused: it
  // would run as the console user.
  const std::string theirs = inst.path("theirs");
  // An executable that is fine in its mode but belongs to nobody. It serves as the target of the
  // link in the last row below.
  ASSERT_TRUE(writeFileMode(theirs, script, 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), NOBODY_UID, NOBODY_UID));
  const std::string macos = inst.path("MacOS");
  struct Refusal {
    const char* name;
    // Spoiling and mending are functions because the rows change different things: a mode, an
    // owner, a folder or the file itself.
    std::function<void()> spoil, mend;
    std::string path;
    const char* problem;
  } refusals[] = {
      {"group may write", [&] { chmod(app.c_str(), 0775); }, [&] { chmod(app.c_str(), 0755); }, app,
       "writable by group or others (mode 0775)"},
      {"owned by nobody", [&] { ASSERT_EQ(0, chown(app.c_str(), NOBODY_UID, NOBODY_UID)); },
       [&] { ASSERT_EQ(0, chown(app.c_str(), 0, 0)); }, app, "owned by user 65534, not root"},
      {"its folder writable by everybody", [&] { chmod(macos.c_str(), 0777); }, [&] { chmod(macos.c_str(), 0755); },
       macos, "writable by group or others (mode 0777)"},
      {"a link to a file nobody owns",
       [&] {
         // The real program is moved aside and a link takes its place. Renaming it back replaces
         // the link, not the file behind it, so mending restores the first state.
         ASSERT_EQ(0, rename(app.c_str(), (app + ".saved").c_str()));
         ASSERT_EQ(0, symlink(theirs.c_str(), app.c_str()));
       },
       [&] { ASSERT_EQ(0, rename((app + ".saved").c_str(), app.c_str())); }, theirs, "owned by user 65534, not root"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Removes the report of the successful start, so that its presence later could only come from
    // a program that should have been refused.
    unlink((reports + "/app").c_str());
    capture().clear();
    r.spoil();
    EXPECT_EQ(1, launcher.launchForConsoleUser(startedFor));
    // Mended before the checks, so the next row, or the rest of the test, finds the program as it
    // was.
    r.mend();
    auto refused = capture().find(kRefusal);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(KVX_LOGLEVEL_ERROR, refused[0].level);
    EXPECT_EQ(app, refused[0].field("file"));
    // For the link this is the file behind it: the owner that counts is that of the file which
    // would really run, while "file" keeps the configured name.
    EXPECT_EQ(r.path, refused[0].field("path"));
    EXPECT_EQ(r.problem, refused[0].field("problem"));
  }
  // A missing one fails too.
  unlink(app.c_str());
  EXPECT_EQ(1, launcher.launchForConsoleUser(startedFor));
  // Gives a program started against expectation time to write its report, since an absence cannot
  // be waited for.
  usleep(200000);
  EXPECT_FALSE(FileUtils::pathExists(reports + "/app"));
  unsetenv("KVX_TEST_DAEMON_ONLY");
  close(leaked);
}

// Uses real processes: two copies of sleep under a name unique to this run, so that stopAll cannot
// reach a process of another run.
TEST(AppLauncherStop, StopsEveryProcessOfTheName) {
  TempInstall inst;
  std::string name = "kvxcc-app-" + std::to_string(getpid());
  std::string binary = inst.top + "/" + name;
  ASSERT_TRUE(copy_binary("/bin/sleep", binary));
  FakeConsole console;
  SystemAppLauncher launcher(console);
  EXPECT_FALSE(launcher.isRunning(name));
  // Stopping when none runs counts as success: the goal, no process of that name, is already met.
  EXPECT_TRUE(launcher.stopAll(name));  // none: true

  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The copy runs under its own file name with the same name as first argument, and 600
      // seconds are far longer than the test, so an early end is the work of stopAll.
      execl(binary.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  // Both have executed the binary (and so bear its name).
  ASSERT_TRUE(waitFor([&] {
    for (pid_t pid : pids) {
      // Waits for both to finish the exec; until then a forked copy still shows the test program
      // and would not be found by name.
      if (read_link("/proc/" + std::to_string(pid) + "/exe") != binary) return false;
    }
    return true;
  }, 5000));
  EXPECT_TRUE(launcher.isRunning(name));
  EXPECT_TRUE(launcher.stopAll(name));
  // Checked without waiting, so stopAll must return only after the processes have gone, not right
  // after the signals.
  EXPECT_FALSE(launcher.isRunning(name));
  // Both are children of the test, so besides being dead they have to be reaped here if that has
  // not yet happened.
  for (pid_t pid : pids) {
    EXPECT_FALSE(processAlive(pid));
    kill_and_reap(pid);
  }
}

// Looks up root and nobody, which these tests count on, and then what must not resolve: an unknown
// name, an empty one, an unused uid and -1, the value for no user.
TEST(AccountLookup, ByNameAndByUid) {
  UserAccount root;
  ASSERT_TRUE(account_by_name("root", root));
  EXPECT_EQ(0, root.uid);
  EXPECT_EQ(0, root.gid);
  // The supplementary groups are loaded with the account; a start needs them to give the child its
  // user's groups.
  EXPECT_FALSE(root.groups.empty());
  UserAccount byUid;
  ASSERT_TRUE(account_by_uid(NOBODY_UID, byUid));
  EXPECT_EQ(NOBODY_UID, byUid.uid);
  EXPECT_FALSE(byUid.name.empty());
  UserAccount none;
  EXPECT_FALSE(account_by_name("no-such-user-kvx", none));
  EXPECT_FALSE(account_by_name("", none));
  EXPECT_FALSE(account_by_uid(54321, none));
  EXPECT_FALSE(account_by_uid(-1, none));
}


// ---------------------------------------------------------------------------
// The real daemon

// The newest report in dir ("report.<pid>") other than those in seen; 0
// when there is none.
int new_report_pid(const std::string& dir, const std::set<int>& seen) {
  int found = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    // A name ending in ".tmp" is a report still being written, which the stub renames when it is
    // complete; taking it would give half a report.
    if (strncmp(e->d_name, "report.", 7) != 0 || strstr(e->d_name, ".tmp") != nullptr) continue;
    int pid = atoi(e->d_name + 7);
    // The last match in the order of the folder wins, and that order says nothing about age. The
    // callers therefore add each pid to seen before waiting for the next, so at most one new
    // report is expected.
    if (pid > 0 && seen.count(pid) == 0) found = pid;
  }
  closedir(d);
  return found;
}

// The same behaviour against the daemon as a separate process: the test sees it just through the
// report files, the log and the exit code, since it has no supervisor object to ask.
TEST(BrenlodSupervision, KeepaliveRestartsAKilledChildUntilTurnedOff) {
  e2e::Install inst;
  ASSERT_TRUE(inst.valid());
  ASSERT_TRUE(inst.makeDir("reports", 0777));
  // The child runs as nobody and writes its report here, so the mode must not be narrowed by the
  // umask.
  chmod(inst.path("reports").c_str(), 0777);
  std::string reports = inst.path("reports");
  ASSERT_TRUE(inst.writeScript("MacOS/kvx-hipd", STUB_HIPD));
  e2e::ActorFile::Wiring w;
  w.entries = {R"({"name": "hipd", "class": "process_control", "props": {"process": ")" +
               inst.path("MacOS/kvx-hipd") + R"(", "args": ["kvxcc-e2e-)" + std::to_string(getpid()) +
               R"(", ")" + reports + R"("], "runas": "nobody", "dir": ")" + reports + R"(", "prefix": "hipd"}})"};
  // Routes SIGCHLD to the supervisor; without it the daemon would not learn that its child has
  // ended.
  w.sigchld = "hipd";
  ASSERT_TRUE(inst.writeActorFile(e2e::ActorFile::standard(inst.socketPath(), w).text()));
  ASSERT_TRUE(inst.writeSettings("hipd.autostart=yes\n"));

  e2e::Daemon daemon;
  ASSERT_TRUE(daemon.start(inst));
  ASSERT_TRUE(daemon.waitForSocket(inst.socketPath(), 30000)) << daemon.output();
  std::set<int> seen;
  int first = 0;
  // The assignment inside the condition keeps the pid that ended the wait, so it need not be
  // searched for again.
  ASSERT_TRUE(e2e::waitFor([&] { return (first = new_report_pid(reports, seen)) > 0; }, 10000))
      << daemon.output();
  seen.insert(first);
  auto report = parse_report(readFile(reports + "/report." + std::to_string(first)));
  EXPECT_EQ(std::to_string(NOBODY_UID), report["uid"]);
  EXPECT_EQ(reports, report["cwd"]);

  // Killed from outside: restarted.
  ASSERT_EQ(0, kill(first, SIGKILL));
  int second = 0;
  ASSERT_TRUE(e2e::waitFor([&] { return (second = new_report_pid(reports, seen)) > 0; }, 10000))
      << daemon.output();
  seen.insert(second);
  EXPECT_TRUE(daemon.waitForLog("keepalive restarted the child process", 5000)) << daemon.output();

  // The setting is read anew: turned off, the next end is final.
  ASSERT_TRUE(inst.writeSettings("hipd.autostart=yes\nhipd.keepalive=off\n"));
  // Marks the present end of the log, so the line waited for must come from the kill that follows.
  size_t mark = daemon.mark();
  ASSERT_EQ(0, kill(second, SIGKILL));
  EXPECT_TRUE(daemon.waitForLog("keepalive turned off, not restarting process", 10000, mark)) << daemon.output();
  // Time for an unwanted restart to write its report before the folder is checked.
  usleep(500000);
  EXPECT_EQ(0, new_report_pid(reports, seen));
  EXPECT_EQ(0, daemon.stop(30000)) << daemon.output();
  // The children outlive the daemon and are no children of the test, so kill_and_reap would pass
  // them over; they are ended by pid instead.
  for (int pid : seen) e2e::killProcess(pid);
}

}  // namespace
