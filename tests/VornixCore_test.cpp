// vornix's pieces in this process (or a forked child of it): the command
// table, the "incoming command" text that hides tokens, the token check for
// the user who started the tool, the helper.log line, "bounce" and
// "hardreset" against processes of names of their own, the URI parser and
// the network list (in a network namespace of its own).
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandDispatch.h"
#include "ConfigControl.h"
#include "HelperLog.h"
#include "HipConfig.h"
#include "NetworkList.h"
#include "ProfileStore.h"
#include "ToolCommands.h"
#include "ToolProcesses.h"
#include "URI.h"
#include "appauth.h"
#include "authverify.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/Grants.h"
#include "support/HelperLogFile.h"
#include "support/TestFiles.h"

namespace {

// The initializer runs before main, so the environment is registered before any test starts. gtest
// takes ownership of the object and deletes it; the pointer exists only to give the call a place
// at namespace scope.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-vornix-core"));

// Runs fn in a forked child and gives its exit status (128 + signal when
// one ended it). The child ends with _exit: nothing of the test runs twice.
int in_child(const std::function<int()>& fn) {
  // Text still buffered at the fork would be copied into the child and printed twice, once by each
  // process, so both streams are emptied first.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only this number comes back to the parent. A failed EXPECT inside fn would be recorded in
    // the child's copy of gtest and lost, so callers have fn return a distinct status for each
    // thing that can go wrong.
    int status = fn();
    // _exit skips the flushing that exit does, so whatever fn printed has to be written out here.
    fflush(stdout);
    _exit(status);
  }
  return testsupport::wait_child(pid);
}

// Calls the tool's entry point as a shell would: "vornix" comes first and the closing nullptr is
// not counted, so {"hardreset", token} arrives as argc 3. The pointers borrow from args and are
// good only during the call. Tests that need the tool's exit status or changed user IDs wrap this
// in in_child.
int tool(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"vornix"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return tool_main(static_cast<int>(argv.size()) - 1, argv.data());
}

// ---------------------------------------------------------------------------
// The table and the logged command

TEST(VornixTable, WordsRightsAndLeastCountsInOrder) {
  const std::string R = KVX_AUTH_RIGHT_NAME;
  struct Row {
    const char* word;
    int min;
    bool protectedWord;
  } expected[kCommandCount] = {
      {"status", 0, false},        {"read", 0, false},          {"readloglevel", 0, false},
      {"hipapp", 0, false},        {"respawn", 0, false},       {"start", 0, true},
      {"stop", 0, true},           {"bounce", 0, false},        {"hardreset", 0, true},
      {"profilereset", 4, false},  {"newprofile", 4, true},     {"deleteprofile", 4, true},
      {"renameprofile", 5, true},  {"selectprofile", 4, true},  {"write", 0, true},
      {"setlog", 4, true},         {"reset", 0, true},          {"nodevice", 0, true},
      {"activate", 0, true},       {"uninstall", 4, true},      {"exec_uri", 4, true},
  };
  // Rows are compared by position, so moving a command in the table fails here as surely as
  // renaming it. The least counts include the program's name and the word: renameprofile's 5 is
  // vornix, the word, a token and two names.
  for (int i = 0; i < kCommandCount; ++i) {
    SCOPED_TRACE(expected[i].word);
    EXPECT_STREQ(expected[i].word, g_Commands[i].name);
    EXPECT_EQ(expected[i].min, g_Commands[i].minArgs);
    EXPECT_EQ(expected[i].protectedWord ? R : std::string(), g_Commands[i].right);
  }
}

TEST(VornixTable, FindCommandNeedsTheExactWordAndTheLeastCount) {
  struct Case {
    std::vector<const char*> argv;
    const char* found;  // nullptr: none
  } cases[] = {
      {{"vornix"}, nullptr},
      {{"vornix", "status"}, "status"},
      {{"vornix", "STATUS"}, nullptr},
      {{"vornix", "status "}, nullptr},
      {{"vornix", "renameprofile", "t", "A"}, nullptr},
      {{"vornix", "renameprofile", "t", "A", "B"}, "renameprofile"},
      {{"vornix", "setlog", "t", "info"}, "setlog"},
      {{"vornix", "uninstall", "t"}, nullptr},
  };
  for (const Case& c : cases) {
    // The argument lists have no closing nullptr, so argc is the only bound the lookup gets. With
    // "renameprofile", "t", "A" it is 4, one short of the table's 5, and nothing is found; one
    // more name makes it 5.
    const CommandDispatch* row = find_command(static_cast<int>(c.argv.size()), const_cast<const char**>(c.argv.data()));
    if (c.found == nullptr) {
      EXPECT_EQ(nullptr, row) << c.argv.size();
    } else {
      ASSERT_NE(nullptr, row);
      EXPECT_STREQ(c.found, row->name);
    }
  }
}

TEST(VornixTable, TheLoggedCommandNeverHoldsTheToken) {
  const std::string token(64, 'A');
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{}, "vornix(argc=1)"},
      {{"read", "Work"}, "vornix(argc=3) read Work"},
      {{"start", token}, "vornix(argc=3) start <auth>"},
      {{"Start", token}, "vornix(argc=3) Start <auth>"},
      {{"HARDRESET", token}, "vornix(argc=3) HARDRESET <auth>"},
      {{"deleteprofile", token}, "vornix(argc=3) deleteprofile <auth>"},
      {{"renameprofile", "short"}, "vornix(argc=3) renameprofile <auth>"},
      {{"setlog", token, "info", "Work", "extra"}, "vornix(argc=6) setlog <auth> info Work extra"},
      {{"profilereset", "p1", "x"}, "vornix(argc=4) profilereset p1 x"},
      {{"exec_uri", token, "x://h/activate?code=C1&host=h"},
       "vornix(argc=4) exec_uri <auth> x://h/activate?code=<redacted>&host=h"},
      {{"frobnicate", "auth=authToken:ABC"}, "vornix(argc=3) frobnicate auth=<redacted>"},
  };
  // The token's place is hidden because of the word before it, not because of how the token looks:
  // "short" is hidden after renameprofile, while profilereset, which takes no token, shows "p1".
  // Case is ignored here although find_command insists on it, since a mistyped "Start" may still
  // be followed by a real token. Values of code= and auth= are hidden inside other arguments as
  // well.
  for (const Case& c : cases) {
    std::vector<const char*> argv{"vornix"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    std::string text;
    incoming_command_text(text, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.text, text);
  }
  EXPECT_TRUE(names_protected_word("wRiTe"));
  EXPECT_FALSE(names_protected_word("bounce"));
  EXPECT_FALSE(names_protected_word(nullptr));
}

TEST(VornixLog, LineIsTheCtimeTextTwoBlanksAndTheMessage) {
  std::string line;
  const time_t when = 1700000000;
  helper_log_line(line, when, "hello");
  char expected[32];
  // ctime_r depends on the time zone, so the expected text is made in the same process instead of
  // being written out. It is 24 characters, a newline and a NUL; taking 24 drops the newline.
  ASSERT_NE(nullptr, ctime_r(&when, expected));
  EXPECT_EQ(std::string(expected, 24) + "  hello", line);

  // A message stays on its line whatever its bytes.
  helper_log_line(line, when, "a\nb\r\tc\x1b\x7f\\d \xC3\xB6");
  // The backslash is doubled so that a typed "\n" can be told from an escaped newline. Bytes above
  // 0x7F pass unchanged, which keeps UTF-8 readable, while 0x7F itself is escaped.
  EXPECT_EQ(std::string(expected, 24) + "  a\\nb\\r\\tc\\x1b\\x7f\\\\d \xC3\xB6", line);
}

// ---------------------------------------------------------------------------
// Running the tool in a child of this process

class VornixInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    ASSERT_GE(m_grants.fd(), 0);
    // The variable is set in the test process and forked children inherit it, so direct calls and
    // calls through in_child work on the same temporary installation.
    setenv("KVX_INSTALL_DIR", m_inst.root().c_str(), 1);
    ASSERT_TRUE(m_inst.makeDir("Profiles/p1"));
    // The folder is p1 and the profile's name is Work. Keeping them different lets a test see
    // which one was stored: selecting "Work" has to write "p1".
    ASSERT_TRUE(m_inst.writeFile("Profiles/p1/profile_name", "Work\n"));
    ASSERT_TRUE(m_inst.makeDir("records"));
  }
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }

  std::vector<std::string> takeLog() { return testsupport::takeHelperLog(m_inst.root()); }
  // Plants a grant for the one right the protected commands ask for, issued to uid, and returns
  // the token that stands for it. Planting does not check who will use it; that is decided when
  // the token is validated.
  std::string token(long long uid) {
    return testsupport::plantGrant(m_grants.fd(), testsupport::grantFor(KVX_AUTH_RIGHT_NAME, uid));
  }

  e2e::Install m_inst;
  testsupport::PrivateGrantStore m_grants{"kvx-vornix-core-grants"};
};

TEST_F(VornixInProcess, AGrantServesOnlyTheUserWhoStartedTheTool) {
  const std::string theirs = token(1000);
  const std::string nobodys = token(e2e::kNobody);
  const std::string current = m_inst.path("Profiles/.current");
  // Started by nobody with root's effective user ID (set-user-ID root).
  auto asNobody = [](const std::string& tok) {
    return [tok] {
      // Real user nobody with effective and saved user root is what a set-user-ID root program
      // sees. It is done in the child, since the test process must stay root for the later steps;
      // 99 sets a failed setup apart from the tool's own codes.
      if (setresuid(e2e::kNobody, 0, 0) != 0) return 99;
      return tool({"selectprofile", tok, "Work"});
    };
  };
  EXPECT_EQ(5, in_child(asNobody(theirs)));
  EXPECT_EQ((std::vector<std::string>{"incoming command:  vornix(argc=4) selectprofile <auth> Work",
                                      "validate_auth failed, code=2", "returning exit code 5"}),
            takeLog());
  // The refusal came before any change: no current profile was written.
  EXPECT_EQ("", e2e::readFile(current));

  EXPECT_EQ(0, in_child(asNobody(nobodys)));
  EXPECT_EQ("p1\n", e2e::readFile(current));
  // Without this the file left by the previous run would satisfy the next check even if root's run
  // wrote nothing.
  unlink(current.c_str());

  // Root passes whoever the grant was issued to.
  EXPECT_EQ(0, in_child([&] { return tool({"selectprofile", theirs, "Work"}); }));
  EXPECT_EQ("p1\n", e2e::readFile(current));

  // The tool's check with the caller it was given.
  set_auth_caller_uid(1000);
  EXPECT_EQ(0, validate_auth(theirs.c_str(), KVX_AUTH_RIGHT_NAME));
  EXPECT_EQ(2, validate_auth(nobodys.c_str(), KVX_AUTH_RIGHT_NAME));
  EXPECT_EQ(1, validate_auth(nullptr, KVX_AUTH_RIGHT_NAME));
  set_auth_caller_uid(-1);
  EXPECT_EQ(2, validate_auth(theirs.c_str(), KVX_AUTH_RIGHT_NAME));
}

// Processes running a copy of /bin/sleep under a name of their own.
class NamedSleepers {
 public:
  // Running a copy gives the processes a path and name that nothing else on the machine has, so a
  // test that signals by name reaches only these. Each sleep ends by itself after 600 seconds
  // should the test die before the destructor runs.
  NamedSleepers(const std::string& folder, const std::string& name, int count) : m_name(name) {
    m_binary = folder + "/" + name;
    std::string bytes = e2e::readFile("/bin/sleep");
    if (!testsupport::writeFileMode(m_binary, bytes, 0755)) return;
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        execl(m_binary.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
        // Reached only when exec fails; the child must end here or it would go on running the test
        // as a second copy.
        _exit(127);
      }
      m_pids.push_back(pid);
    }
  }
  ~NamedSleepers() {
    for (pid_t pid : m_pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // True once every process runs the copy.
  bool started() {
    // Between fork and exec a child is still the test program, and a search by name would miss it.
    // Tests wait for this before they send a signal.
    return testsupport::waitFor([&] { return e2e::processesOf(m_binary).size() == m_pids.size(); }, 10000);
  }
  // True once every process has ended (and is reaped).
  bool ended() {
    return testsupport::waitFor(
        [&] {
          for (pid_t pid : m_pids) {
            // Zero means still running. A process reaped in an earlier round gives -1, which
            // counts as ended too, so polling the whole list again is harmless.
            if (waitpid(pid, nullptr, WNOHANG) == 0) return false;
          }
          return true;
        },
        20000);
  }

 private:
  std::string m_name;
  std::string m_binary;
  std::vector<pid_t> m_pids;
};

TEST_F(VornixInProcess, BounceSignalsTheHipDaemonByName) {
  // The process ID in the name keeps test runs at the same time from signalling each other's
  // sleepers.
  const std::string name = "kvx-vx-hipd-" + std::to_string(getpid());
  NamedSleepers hipd(m_inst.path("records"), name, 2);
  ASSERT_TRUE(hipd.started());
  // The names are shared by the whole process and this test calls the commands without a fork, so
  // the old value is put back at the end.
  const std::string saved = tool_process_names().hipd;
  tool_process_names().hipd = name;
  EXPECT_EQ(0, cmdBounceDaemon(0, nullptr));  // SIGHUP ends a sleep
  EXPECT_TRUE(hipd.ended());
  EXPECT_EQ(0, cmdBounceDaemon(0, nullptr));  // none left: nothing to signal

  // An invitation URL can ask for the same; a bounce takes no values, so
  // even a NUL among them is no reason to refuse it.
  NamedSleepers again(m_inst.path("records"), name + "b", 1);
  ASSERT_TRUE(again.started());
  tool_process_names().hipd = name + "b";
  // The command function is called directly, past the dispatcher, so "token" only fills its
  // position and no grant is planted. argc is 4 because the closing nullptr is not counted.
  const char* argv[] = {"vornix", "exec_uri", "token", "kvx://" HARBIX_INVITATION_HOST "/bounce?name=%00", nullptr};
  EXPECT_EQ(0, cmdExecURI(4, argv));
  EXPECT_TRUE(again.ended());
  tool_process_names().hipd = saved;
}

TEST_F(VornixInProcess, HardresetStopsBothAndStartsTheServiceThroughHarbix) {
  const std::string tag = std::to_string(getpid());
  NamedSleepers hipd(m_inst.path("records"), "kvx-vx-hr-hipd-" + tag, 1);
  NamedSleepers app(m_inst.path("records"), "kvx-vx-hr-app-" + tag, 1);
  ASSERT_TRUE(hipd.started());
  ASSERT_TRUE(app.started());
  const std::string rec = m_inst.path("records/");
  // This script takes harbix's place: it records each argument on a line of its own and exits with
  // 9, a status that can only reach the test if the tool's process was replaced by it.
  ASSERT_TRUE(m_inst.writeScript("MacOS/harbix", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rec + "harbix.args\nexit 9\n"));
  // Nobody at the console: the application is not started again.
  ASSERT_TRUE(m_inst.writeFile("console", ""));
  const std::string console = m_inst.path("console");
  const std::string tok = token(0);
  // The names and the console path are changed in the child alone, so nothing has to be restored
  // afterwards.
  int status = in_child([&] {
    setenv("KVX_CONSOLE_PATH", console.c_str(), 1);
    tool_process_names().hipd = "kvx-vx-hr-hipd-" + tag;
    tool_process_names().app = "kvx-vx-hr-app-" + tag;
    return tool({"hardreset", tok});
  });
  EXPECT_EQ(9, status);  // the tool became harbix
  // The sleepers are children of the test process, not of the tool, so only this process can reap
  // them and see that they ended.
  EXPECT_TRUE(hipd.ended());
  EXPECT_TRUE(app.ended());
  EXPECT_EQ("service\nstart\n", e2e::readFile(rec + "harbix.args"));
  std::vector<std::string> log = takeLog();
  // The first entry is the incoming command, so the action is the second; the size is asserted
  // before indexing.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ("invoking cmdHardReset", log[1]);
}

// ---------------------------------------------------------------------------
// The readers' helpers

TEST(VornixHelpers, KeyedValuesAndTrimming) {
  struct Case {
    const char* line;
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"orvex.address= srv \t", "orvex.address", true, "srv"},
      {"orvex.address=", "orvex.address", true, ""},
      {"orvex.address", "orvex.address", false, "old"},
      {"orvex.addressX=a", "orvex.address", false, "old"},
      {" orvex.address=a", "orvex.address", false, "old"},
      {"activation_code=\xC3\x96X\xC3\x96", "activation_code", true, "\xC3\x96X\xC3\x96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starting from "old" shows that a failed lookup leaves the output alone. A key with nothing
    // after "=" is found and gives an empty value, which is not the same as missing. The key must
    // begin the line and be followed directly by "=".
    std::string value = "old";
    EXPECT_EQ(c.found, extractKeyedValue(value, c.line, c.key));
    EXPECT_EQ(c.value, value);
  }
  // The profile files' trimming drops bytes above 0x7F at the ends.
  std::string out;
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "a"
  // would become part of \xB6. Blanks inside the text stay.
  EXPECT_STREQ("a b", HipConfig::trim_string(out, " \t\xC3\xB6" "a b\r\n"));
  std::string text = "\x01x\x7f";
  EXPECT_EQ("x", HipConfig::trim_string(text));
  EXPECT_STREQ("", HipConfig::trim_string(out, nullptr));
}

TEST_F(VornixInProcess, FolderListingsLengthsAndKeyErasing) {
  ASSERT_TRUE(m_inst.writeFile("Profiles/p1/ostrel.conf", "activation_code=A\nlog_level=info\nactivation_code=B\n"));
  ASSERT_TRUE(m_inst.makeDir("Profiles/p1/sub"));
  ASSERT_EQ(0, mkfifo(m_inst.path("Profiles/p1/pipe").c_str(), 0600));
  ASSERT_EQ(0, symlink("ostrel.conf", m_inst.path("Profiles/p1/link").c_str()));
  // The old contents show that both lists are emptied before filling. The pipe and the link appear
  // in neither list: a link is not followed, even to a regular file.
  std::vector<std::string> folders{"x"}, files{"y"};
  ASSERT_TRUE(local_getDirectoryEntries(folders, files, m_inst.path("Profiles/p1").c_str()));
  // A directory is read in no fixed order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::vector<std::string>{"sub"}, folders);
  EXPECT_EQ((std::vector<std::string>{"ostrel.conf", "profile_name"}), files);
  EXPECT_FALSE(local_getDirectoryEntries(folders, files, ""));
  EXPECT_TRUE(folders.empty() && files.empty());
  EXPECT_FALSE(local_getDirectoryEntries(folders, files, m_inst.path("Profiles/none").c_str()));

  // "Work" and its newline make 5 bytes. Failure is -1, because 0 would be the length of an empty
  // file.
  EXPECT_EQ(5, file_length(m_inst.path("Profiles/p1/profile_name").c_str()));
  EXPECT_EQ(-1, file_length(m_inst.path("Profiles/p1/none").c_str()));
  EXPECT_EQ(-1, file_length(""));
  EXPECT_EQ(-1, file_length(nullptr));

  // erase_config_key works on the working profile's file by its name.
  const int status = in_child([&] {
    select_profile_directory("Work");
    if (erase_config_key("../p1/ostrel.conf", "activation_code=") != HARBIX_STATUS_INVALID_ARGUMENT) return 3;
    // Both activation_code lines go, yet the result is 1: it reports that something was erased,
    // not how many lines.
    return erase_config_key(HARBIX_OSTREL_CONF, "activation_code=") == 1 ? 0 : 4;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("log_level=info\n", e2e::readFile(m_inst.path("Profiles/p1/ostrel.conf")));
  EXPECT_EQ(HARBIX_STATUS_INVALID_ARGUMENT, erase_config_key(HARBIX_OSTREL_CONF, "x"));  // no working profile here
}

TEST(VornixProcesses, ExecNeedsBothArgumentsAndATrustedProgram) {
  // These calls need no fork because an empty or null argument is turned down before any exec; a
  // call that got through would replace the test process itself.
  EXPECT_EQ(255, local_exec_process("", "harbix", "service", "start"));
  EXPECT_EQ(255, local_exec_process("/bin/true", "true", "", "start"));
  EXPECT_EQ(255, local_exec_process("/bin/true", "true", "service", nullptr));
  // A program outside the installation folder is refused, and the tool
  // goes on.
  EXPECT_EQ(0, in_child([] { return local_exec_process("/no/such/program", "p", "a", "b") == 0 ? 0 : 1; }));
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  // Finding no process is a success with an empty list, not an error.
  EXPECT_TRUE(getProcesses(found, "kvx-no-such-process-name"));
  EXPECT_TRUE(found.empty());
}

// ---------------------------------------------------------------------------
// URI parser and network list

TEST(VornixURI, ParsesAsTheLibraryDoes) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    std::vector<std::string> segments;
    bool absolute;
    std::vector<std::string> query;  // name=value
    const char* fragment;
  } cases[] = {
      {"kvx://h.example:8443/activate/x%2Fy?host=a%20b&code=&x#fr%41g", true, "kvx", "h.example", 8443,
       {"activate", "x/y"}, false, {"host=a b", "code=", "x="}, "frAg"},
      {"kvx:/v1/activate?name=N", true, "kvx", "", 0, {"v1", "activate"}, true, {"name=N"}, ""},
      {"kvx://host.only", true, "kvx", "host.only", 0, {}, false, {}, ""},
      {"kvx://h:99999/a", true, "kvx", "h", 0, {"a"}, false, {}, ""},
      {"no colon here", false, "", "", 0, {}, false, {}, ""},
  };
  // Escapes are decoded after splitting, so "x%2Fy" stays one segment, "x/y". Port 99999 is beyond
  // 65535 and reads as 0, like a missing port, without failing the parse. A path is absolute only
  // when no authority precedes it, and a bare "x" in the query counts as a name with an empty
  // value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    URI uri;
    ASSERT_EQ(c.ok, uri.parseURI(c.text, -1));
    if (!c.ok) continue;
    EXPECT_EQ(c.scheme, uri.scheme);
    EXPECT_EQ(c.host, uri.authority.host);
    EXPECT_EQ(c.port, uri.authority.port);
    std::vector<std::string> segments;
    for (int i = 0; i < uri.path.segments.size(); ++i) segments.push_back(uri.path.segments[i]);
    EXPECT_EQ(c.segments, segments);
    if (!c.segments.empty()) {
      EXPECT_EQ(c.absolute, uri.path.absolute);
    }
    std::vector<std::string> query;
    for (int i = 0; i < uri.query.names.size(); ++i) query.push_back(uri.query.names[i] + "=" + uri.query.values[i]);
    EXPECT_EQ(c.query, query);
    EXPECT_EQ(c.fragment, uri.fragment);
  }
  URI uri;
  ASSERT_TRUE(uri.parseURI("x://h/a?k=1&k=2", -1));
  std::string value;
  // With a repeated name the first value wins, and names are compared by case.
  EXPECT_TRUE(uri.query.findCasedValue(value, "k"));
  EXPECT_EQ("1", value);
  EXPECT_FALSE(uri.query.findCasedValue(value, "K"));
  EXPECT_FALSE(uri.parseURI(nullptr, -1));
}

TEST(VornixURI, TheEncodersAreTheLibrarys) {
  for (int b = 0; b < 256; ++b) {
    std::string one;
    // Building the string by length lets byte 0 be tested like the other 255.
    percent_encode(one, std::string(1, static_cast<char>(b)));
    ASSERT_EQ(one, URI_Encoding::pct_escaped[static_cast<size_t>(b)]) << b;
  }
  EXPECT_EQ("%2F", URI_Encoding::pct_escaped['/']);
  EXPECT_EQ("a", URI_Encoding::pct_escaped['a']);
  EXPECT_STREQ("0123456789ABCDEF", URI_Encoding::hex_encoded);
  // Only the low four bits count: 0x1F gives the digit for 15.
  EXPECT_EQ('F', URI_Encoding::encode_hex(0x1F));
  EXPECT_EQ(11, URI_Encoding::decode_hex('b'));
  EXPECT_EQ(0, URI_Encoding::decode_hex('g'));  // not a digit: 0
  std::string first, second, out;
  // The split is at the first separator, so later ones stay in the second part.
  EXPECT_TRUE(URI_Encoding::divide_string(first, second, "k=v=w", '='));
  EXPECT_EQ("k", first);
  EXPECT_EQ("v=w", second);
  URI_Encoding::percent_decode(out, "a%20b");
  EXPECT_EQ("a b", out);
  URI_Encoding::normalize_scheme(out, "KvX+1");
  EXPECT_EQ("kvx+1", out);
  URI::QueryString query;
  query.addQueryPair("k", "1");
  query.addQueryPair("k", "2");
  EXPECT_TRUE(query.findCasedValue(out, "k"));
  EXPECT_EQ("1", out);
}

TEST(VornixNetworkList, EntriesCompareByNameAndType) {
  NetworkDetailsIP4 a("eth0"), b("eth0"), c("eth1");
  EXPECT_TRUE(a.equals(&b));
  EXPECT_FALSE(a.equals(&c));
  EXPECT_FALSE(a.equals(nullptr));
  EXPECT_STREQ("", a.address());
  EXPECT_STREQ("", a.netmask());
  NetworkList list;
  // Building the list reads this machine's real interfaces, so only an answer that holds on every
  // machine is checked here.
  EXPECT_FALSE(list.contains(nullptr));
}

// The interfaces of a fresh network namespace, made with `ip`: the names
// the list gives there, or a reason to skip.
struct NamespaceRun {
  // When this is set, reason says why and names stays empty; otherwise names is the result.
  bool skipped = false;
  std::string reason;
  std::vector<std::string> names;
};

NamespaceRun list_in_namespace(const std::vector<std::string>& commands) {
  NamespaceRun run;
  int pipefd[2];
  // Close-on-exec keeps the programs started by system() from inheriting the pipe; one that stayed
  // alive with the write end open would keep the reader from seeing the end.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    run.skipped = true;
    run.reason = "no pipe";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string out;
    // The new namespace belongs to the child, so the test's own network is untouched and the
    // interfaces disappear once the child is gone.
    if (unshare(CLONE_NEWNET) != 0) {
      out = "SKIP cannot make a network namespace: " + std::string(strerror(errno));
    } else {
      for (const std::string& cmd : commands) {
        if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
          out = "SKIP the namespace could not be set up: " + cmd;
          break;
        }
      }
      if (out.empty()) {
        NetworkList list;
        for (const NetworkDetailsBase* e : list.entries) out += e->name + "\n";
      }
    }
    (void)!write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  // The parent's copy of the write end has to be closed first, or reading to the end would never
  // finish. The child is waited for only after the reading, so it cannot block on a full pipe.
  close(pipefd[1]);
  std::string text = testsupport::readAll(pipefd[0]);
  close(pipefd[0]);
  testsupport::wait_child(pid);
  // An interface name cannot contain a blank, so a list of names is never mistaken for a reason to
  // skip.
  if (text.compare(0, 5, "SKIP ") == 0) {
    run.skipped = true;
    run.reason = text.substr(5);
    return run;
  }
  run.names = testsupport::textLines(text);
  return run;
}

TEST(VornixNetworkList, ListsUsableIPv4InterfacesOnceInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace with interfaces of its own needs root";
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) {
    GTEST_SKIP() << "the ip program (iproute2) is missing";
  }
  // Dummy interfaces where the kernel has them, else bridges (which need no
  // peer either).
  NamespaceRun run;
  for (const char* type : {"dummy", "bridge"}) {
    const std::string add = std::string(" type ") + type;
    // Each type gets a new child and namespace, so a half-finished attempt with dummy interfaces
    // leaves nothing in the way of the bridges. Links are made before their addresses, and none is
    // brought up: an address is enough to be listed.
    run = list_in_namespace({
        "ip addr add 127.0.0.1/8 dev lo",
        "ip link add kvxa" + add,
        "ip link add tap7" + add,
        "ip link add kvxb" + add,
        "ip link add kvxc" + add,
        "ip addr add 10.77.0.1/24 dev kvxa",
        "ip addr add 10.77.1.1/24 dev tap7",
        "ip addr add 169.254.3.4/16 dev kvxb",
        "ip addr add 10.77.2.1/24 dev kvxc",
        "ip addr add 10.77.0.2/24 dev kvxa",
    });
    if (!run.skipped) break;
  }
  if (run.skipped) GTEST_SKIP() << run.reason;
  // Loopback, "tap" names and 169.254.0.0/16 are left out; kvxa's two
  // addresses give one entry.
  EXPECT_EQ((std::vector<std::string>{"kvxa", "kvxc"}), run.names);
}

}  // namespace
