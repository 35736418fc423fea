// vornix's flows across programs, with the real programs on both ends: the
// real vornix runs the real harbix, which talks to a live brenlod over the
// real socket of a temporary installation folder. brenlod supervises a stub
// kvx-hipd (a copy of sleep under a process name unique to the test process)
// and never starts anything on its own. Covers the invitations of "activate"
// and "exec_uri" (the profile made, filled and activated by brenlod; its
// refusals), and the removal of a profile folder holding every kind of entry
// by vornix's "deleteprofile" and brenlod's "profile delete" alike.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigControl.h"
#include "authverify.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/Grants.h"
#include "support/HelperLogFile.h"
#include "support/TestFiles.h"

namespace {

using e2e::Outcome;
using e2e::RunOptions;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-vornix-flows"));

using testsupport::entryExists;

class VornixFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_inst.valid());
    m_vornix = e2e::programPath("vornix");
    ASSERT_FALSE(m_vornix.empty()) << "the build makes no vornix";
    ASSERT_TRUE(e2e::installHarbix(m_inst));
    ASSERT_GE(m_grants.fd(), 0);
    m_token = testsupport::plantGrant(m_grants.fd(), testsupport::grantFor(KVX_AUTH_RIGHT_NAME, 0));

    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory"));
    ASSERT_TRUE(m_inst.makeDir("Profiles/.factory/ca-certs"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/profile_name", "factory\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/hip.conf", "master_interface=auto\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/mapconfig.static", "map_uri=\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/.factory/ostrel.conf", "log_level=info\n"));
    // The profile that is active at first.
    makeProfile("home", "Home");
    ASSERT_TRUE(m_inst.writeFile("Profiles/.current", "home\n"));

    m_stubName = "kvx-e2e-vxflows-" + std::to_string(getpid());
    m_stub = m_inst.path("MacOS/" + m_stubName);
    ASSERT_TRUE(m_inst.writeFile("MacOS/" + m_stubName, e2e::readFile("/bin/sleep"), 0755));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_stub, {m_stubName, "600"}, m_inst.path("Profiles/"),
                                                  "kvx-e2e-vxflowsapp-" + std::to_string(getpid()));
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
  }

  void TearDown() override {
    if (m_daemon.pid() > 0) {
      EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
    }
    // kvx-hipd outlives the daemon; the stub must not outlive the test.
    for (pid_t pid : e2e::processesOf(m_stub)) e2e::killProcess(pid);
  }

  void makeProfile(const std::string& folder, const std::string& caption) {
    ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder));
    ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/profile_name", caption + "\n"));
    ASSERT_TRUE(m_inst.writeFile("Profiles/" + folder + "/hip.conf", "master_interface=auto\n"));
  }
  std::string profileFile(const std::string& folder, const std::string& name) {
    return e2e::readFile(m_inst.path("Profiles/" + folder + "/" + name));
  }
  // The folders of the store whose caption is caption.
  std::vector<std::string> foldersCaptioned(const std::string& caption) {
    std::vector<std::string> found;
    FileUtils::DirectoryContents list(m_inst.path("Profiles"));
    for (int i = 0; i < list.folders.size(); ++i) {
      if (list.folders[i][0] != '.' && profileFile(list.folders[i], "profile_name") == caption + "\n") {
        found.push_back(list.folders[i]);
      }
    }
    return found;
  }

  Outcome vornix(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions opt;
    opt.input = input;
    return e2e::runProgram(m_vornix, args, m_inst.root(), opt);
  }
  Outcome harbix(const std::vector<std::string>& args) { return e2e::runHarbix(m_inst, args); }

  // helper.log's messages (each line without its time and the two blanks),
  // and the log emptied for the next run.
  std::vector<std::string> takeLog() { return testsupport::takeHelperLog(m_inst.root()); }

  e2e::Install m_inst;
  testsupport::PrivateGrantStore m_grants{"kvx-vornix-flows-grants"};
  e2e::Daemon m_daemon;
  std::string m_vornix, m_token, m_stubName, m_stub;
};

// ---------------------------------------------------------------------------
// Invitations

// Both words make the profile through brenlod: it exists afterwards with its
// server and invitation code, it is the active one and its service runs. An
// invitation already applied makes nothing. The codes never reach
// helper.log.
TEST_F(VornixFlows, InvitationsMakeFillAndActivateTheProfileThroughBrenlod) {
  const std::string code1 = "Secret-Code-7731";
  const std::string code2 = "Secret-Code-8842";
  const std::string uri = "kvx://" HARBIX_INVITATION_HOST "/activate?host=srv2.example&code=" + code2 + "&name=Work";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::string caption, mapconfig, code;
  } cases[] = {
      {"activate", {"activate", m_token},
       "orvex.address=srv.example\norvex.port=444\nactivation_code=" + code1 + "\ninvite.profile_name=Lab\n",
       "Lab", "map_uri=https://srv.example:444\n", code1},
      {"exec_uri", {"exec_uri", m_token, uri}, "", "Work", "map_uri=https://srv2.example:8096\n", code2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome r = vornix(c.args, c.input);
    EXPECT_EQ(0, r.status) << r.err << m_daemon.output();
    const std::vector<std::string> made = foldersCaptioned(c.caption);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(c.mapconfig, profileFile(made[0], "mapconfig.static"));
    EXPECT_NE(std::string::npos, profileFile(made[0], "ostrel.conf").find("activation_code=" + c.code + "\n"));
    EXPECT_EQ(made[0] + "\n", e2e::readFile(m_inst.path("Profiles/.current")));
    // brenlod reads it back so, and names it the active one.
    const std::string details = harbix({"profile", "details", c.caption}).out;
    EXPECT_NE(std::string::npos, details.find("\ninvitation: " + c.code + "\n")) << details;
    EXPECT_NE(std::string::npos, harbix({"list", "profiles"}).out.find("current_name: " + c.caption + "\n"));
    EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processesOf(m_stub).empty(); }, 20000));
  }
  // The same invitation again: nothing new.
  Outcome again = vornix(cases[0].args, cases[0].input);
  EXPECT_EQ(0, again.status);
  EXPECT_EQ(1u, foldersCaptioned("Lab").size());

  const std::string log = e2e::readFile(m_inst.path("Resources/helper.log"));
  EXPECT_NE(std::string::npos, log.find("profile exists, ignoring activation"));
  EXPECT_NE(std::string::npos, log.find("code=<redacted>"));
  EXPECT_EQ(std::string::npos, log.find(code1));
  EXPECT_EQ(std::string::npos, log.find(code2));
}

// When brenlod makes nothing, vornix says so: exit status 2 and a
// helper.log line with the reply's status (none for the daemon's error
// reply), the code never in clear.
TEST_F(VornixFlows, ARefusalOfBrenlodIsLoggedAndExitsWithTwo) {
  const std::string code = "Secret-Code-9953";
  struct Case {
    const char* label;
    std::function<void()> prepare, restore;
    std::vector<std::string> args;
    std::string input;
    std::string logged;  // the start of the line
  } cases[] = {
      {"a port that is not a number: the arguments are refused", [] {}, [] {}, {"activate", m_token},
       "orvex.address=srv.example\norvex.port=abc\nactivation_code=" + code + "\n",
       "brenlod did not make the profile: status=none reply=The request could not be processed (cannot process "
       "command arguments: illegal value presented: "},
      {"no factory template: the command fails",
       [&] { ASSERT_EQ(0, rename(m_inst.path("Profiles/.factory").c_str(), m_inst.path("factory-aside").c_str())); },
       [&] { ASSERT_EQ(0, rename(m_inst.path("factory-aside").c_str(), m_inst.path("Profiles/.factory").c_str())); },
       {"exec_uri", m_token, "kvx:/v1/activate?host=srv3.example&code=" + code + "&name=Lab"}, "",
       "brenlod did not make the profile: status=0x14000002 reply=stdlib error: opendir ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    takeLog();
    c.prepare();
    Outcome r = vornix(c.args, c.input);
    c.restore();
    EXPECT_EQ(2, r.status) << r.err;
    const std::vector<std::string> log = takeLog();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(0u, log[1].find(c.logged)) << log[1];
    EXPECT_EQ("returning exit code 2", log[2]);
    for (const std::string& line : log) EXPECT_EQ(std::string::npos, line.find(code)) << line;
    EXPECT_EQ("home\n", e2e::readFile(m_inst.path("Profiles/.current")));
    EXPECT_TRUE(foldersCaptioned("Lab").empty());
  }
}

// ---------------------------------------------------------------------------
// Removing a profile

// One kind of entry, made at path; outside is a folder beside the store that
// links may point into and that must stay whole.
struct EntryKind {
  const char* label;
  std::function<bool(const std::string& path, const std::string& outside)> make;
};

const EntryKind kEntryKinds[] = {
    {"regular file", [](const std::string& p, const std::string&) { return testsupport::writeFileMode(p, "x", 0600); }},
    {"link to a file outside",
     [](const std::string& p, const std::string& o) { return symlink((o + "/file").c_str(), p.c_str()) == 0; }},
    {"link to a folder outside", [](const std::string& p, const std::string& o) { return symlink(o.c_str(), p.c_str()) == 0; }},
    {"dangling link", [](const std::string& p, const std::string&) { return symlink("nowhere", p.c_str()) == 0; }},
    {"FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; }},
    {"socket", [](const std::string& p, const std::string&) { return testsupport::makeSocketFile(p); }},
    {"character device (null)",
     [](const std::string& p, const std::string&) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    {"block device (loop0)",
     [](const std::string& p, const std::string&) { return mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }},
    {"folder holding a FIFO",
     [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0 && mkfifo((p + "/f").c_str(), 0600) == 0; }},
};

// Both commands remove a profile folder whatever it holds, at its top and
// deep inside, without opening an entry or following a link: nothing is
// left of it, nothing outside changes, and another profile stays active.
TEST_F(VornixFlows, DeletingAProfileRemovesEveryKindOfEntry) {
  const std::string outside = m_inst.path("outside");
  ASSERT_TRUE(m_inst.makeDir("outside"));
  ASSERT_TRUE(m_inst.writeFile("outside/file", "keep"));
  struct Command {
    const char* label;
    std::function<bool(const std::string& caption)> remove;
  } commands[] = {
      {"vornix deleteprofile",
       [&](const std::string& caption) {
         Outcome r = vornix({"deleteprofile", m_token, caption});
         EXPECT_EQ("", r.out);
         return r.status == 0;
       }},
      {"harbix profile delete",
       [&](const std::string& caption) {
         Outcome r = harbix({"profile", "delete", caption});
         EXPECT_EQ("", r.out);
         return r.status == 0 && r.out.empty();
       }},
  };
  int n = 0;
  for (const Command& command : commands) {
    for (const EntryKind& kind : kEntryKinds) {
      SCOPED_TRACE(std::string(command.label) + ": " + kind.label);
      const std::string folder = "kind" + std::to_string(++n);
      const std::string caption = "Kind " + std::to_string(n);
      makeProfile(folder, caption);
      const std::string top = m_inst.path("Profiles/" + folder);
      ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder + "/peer_certs"));
      ASSERT_TRUE(m_inst.makeDir("Profiles/" + folder + "/peer_certs/deep"));
      if (!kind.make(top + "/entry", outside)) {
        ADD_FAILURE() << "cannot make the entry: " << strerror(errno);
        continue;
      }
      ASSERT_TRUE(kind.make(top + "/peer_certs/deep/entry", outside));
      EXPECT_TRUE(command.remove(caption));
      EXPECT_FALSE(entryExists(top));
      EXPECT_EQ("keep", e2e::readFile(outside + "/file"));
      EXPECT_EQ("home\n", e2e::readFile(m_inst.path("Profiles/.current")));
    }
  }
  EXPECT_EQ(std::vector<std::string>{"home"}, foldersCaptioned("Home"));
}

}  // namespace
