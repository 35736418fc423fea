// The uninstall scripts: "uninstall.sh" (started by vornix) purges the
// package when the installation is one, else stops and disables the
// service, stops the installation's programs and removes what the install
// rules put in place, never following a link out of the installation
// folder; "do_uninstall.sh" (started by the application as the user) runs it,
// which asks pkexec for administrator rights when not root. The scripts run
// against a staged tree whose system paths (unit, polkit and desktop folders,
// run-time folder) all lie inside the test's folder, with the outside
// commands replaced by stand-ins that record their calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/InstallRun.h"
#include "support/SignalRecord.h"
#include "support/TestFiles.h"

namespace {

using installrun::shellQuote;

class UninstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_top.valid());
    for (const char* sub : {"sys", "sys/unit", "sys/polkit", "sys/apps", "outside"}) {
      ASSERT_EQ(0, mkdir(m_top.path(sub).c_str(), 0755));
    }
    e2e::Outcome staged =
        installrun::stageInto(contents(), {"-DKVX_UNIT_DIR=" + m_top.path("sys/unit/"),
                                           "-DKVX_POLKIT_DIR=" + m_top.path("sys/polkit/"),
                                           "-DKVX_DESKTOP_DIR=" + m_top.path("sys/apps/"),
                                           "-DKVX_RUN_DIR_PATH=" + m_top.path("sys/run/")});
    ASSERT_EQ(0, staged.status) << staged.out << staged.err;
    // What the install rules put outside the folder, and what the running
    // system made: a profile, a profile linked from elsewhere, a grant.
    testsupport::put(m_top.path("sys/unit/brenlod.service"), "[Service]\n");
    testsupport::put(m_top.path("sys/polkit/com.korvanenetworks.pellux.general.policy"), "<policyconfig/>\n");
    testsupport::put(contents() + "Resources/KorvaneNetworksHIP.desktop", "[Desktop Entry]\n");
    testsupport::put(m_top.path("sys/apps/KorvaneNetworksHIP.desktop"), "[Desktop Entry]\n");
    testsupport::put(m_top.path("sys/apps/other.desktop"), "[Desktop Entry]\n");
    ASSERT_EQ(0, mkdir(m_top.path("sys/run").c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_top.path("sys/run/authgrants").c_str(), 0700));
    testsupport::put(m_top.path("sys/run/authgrants/grant"), "right=x\n", 0600);
    ASSERT_EQ(0, mkdir((contents() + "Profiles/profile-1").c_str(), 0755));
    testsupport::put(contents() + "Profiles/profile-1/hip.conf", "master_interface=auto\n");
    testsupport::put(m_top.path("outside/hip.conf"), "kept\n");
    ASSERT_EQ(0, symlink(m_top.path("outside").c_str(), (contents() + "Profiles/profile-2").c_str()));
    m_stubs.add("systemctl");
    m_stubs.add("pkexec");
    m_stubs.link("find");  // the process table, for stopping the programs
  }

  std::string contents() const { return m_top.path("Contents/"); }
  std::string script(const std::string& name) const { return contents() + "Resources/" + name; }
  bool exists(const std::string& path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Runs a script with only the stand-ins on PATH, as root or as uid.
  e2e::Outcome run(const std::string& name, int uid = -1) const {
    e2e::RunOptions opt(uid);
    return e2e::runProgram("/bin/sh", {"-c", "PATH=" + shellQuote(m_stubs.dir()) + " " + shellQuote(script(name))},
                           contents(), opt);
  }

  testsupport::TempDir m_top{"kvx-uninstall", 0755};
  installrun::CommandStubs m_stubs{m_top.path("stubs")};
};

TEST_F(UninstallScript, ByHandRemovesWhatTheInstallPutInPlaceAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "the uninstall runs as root";
  // A program of the installation still running (the signal recorder as the
  // supervised daemon) is stopped. The recorder outlives the sweeps of any
  // brenlod on the machine, which stop every "kvx-hipd" by name, so the
  // signal that ends it is the script's.
  const std::string hipd = contents() + "MacOS/kvx-hipd";
  const std::string record = m_top.path("hipd-signals");
  ASSERT_EQ(0, installrun::shell("cp " + shellQuote(signalrecord::recorderPath()) + " " + shellQuote(hipd)).status);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(hipd.c_str(), "kvx-hipd", "300", record.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return !e2e::processesOf(hipd).empty(); }, 10000));
  // The desktop entries go by the names the install gave them, whatever
  // Resources/ holds: its own copy of the entry missing, another program's
  // entry there.
  ASSERT_EQ(0, unlink((contents() + "Resources/KorvaneNetworksHIP.desktop").c_str()));
  testsupport::put(contents() + "Resources/other.desktop", "[Desktop Entry]\n");

  e2e::Outcome r = run("uninstall.sh");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(128 + SIGINT, testsupport::wait_child(child)) << signalrecord::describe(record);
  EXPECT_FALSE(exists(m_top.path("Contents")));
  EXPECT_FALSE(exists(m_top.path("sys/unit/brenlod.service")));
  EXPECT_FALSE(exists(m_top.path("sys/polkit/com.korvanenetworks.pellux.general.policy")));
  EXPECT_FALSE(exists(m_top.path("sys/apps/KorvaneNetworksHIP.desktop")));
  EXPECT_FALSE(exists(m_top.path("sys/run")));
  // Another program's desktop entry, and a profile linked from elsewhere.
  EXPECT_TRUE(exists(m_top.path("sys/apps/other.desktop")));
  EXPECT_EQ("kept\n", testsupport::readFile(m_top.path("outside/hip.conf")));
  // No systemd runs here: the unit is only disabled.
  EXPECT_EQ("systemctl disable brenlod.service\n", m_stubs.calls());
}

TEST_F(UninstallScript, PurgesThePackageThatOwnsTheInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "the uninstall runs as root";
  const std::string owner = "echo \"korvanenetworks-hip: $2\"";
  struct Case {
    int dpkgStatus;
    int want;
  } cases[] = {{0, 0}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpkgStatus);
    testsupport::writeFileMode(m_stubs.dir() + "/calls.log", "", 0666);
    m_stubs.add("dpkg-query", 0, owner);
    m_stubs.add("dpkg", c.dpkgStatus);
    e2e::Outcome r = run("uninstall.sh");
    EXPECT_EQ(c.want, r.status) << r.out << r.err;
    EXPECT_EQ("dpkg-query -S " + contents() + "MacOS/brenlod\ndpkg --purge korvanenetworks-hip\n", m_stubs.calls());
    // The package's own scripts do the rest.
    EXPECT_TRUE(exists(contents() + "MacOS/brenlod"));
    EXPECT_TRUE(exists(m_top.path("sys/unit/brenlod.service")));
  }
  // A package that does not own this folder (another installation) is left
  // alone: the folder is removed by hand.
  testsupport::writeFileMode(m_stubs.dir() + "/calls.log", "", 0666);
  m_stubs.add("dpkg-query", 0, "echo \"dpkg-query: no path found matching pattern $2\" >&2; exit 1");
  e2e::Outcome r = run("uninstall.sh");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, m_stubs.calls().find("dpkg --purge"));
  EXPECT_FALSE(exists(m_top.path("Contents")));
}

TEST_F(UninstallScript, AnOrdinaryUserIsAskedForAdministratorRights) {
  e2e::Outcome r = run("do_uninstall.sh", e2e::kNobody);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("pkexec " + script("uninstall.sh") + "\n", m_stubs.calls());
  EXPECT_TRUE(exists(contents() + "MacOS/brenlod"));
  EXPECT_TRUE(exists(m_top.path("sys/unit/brenlod.service")));
}

TEST_F(UninstallScript, RefusesAFolderWithoutAnInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "the uninstall runs as root";
  ASSERT_EQ(0, unlink((contents() + "MacOS/brenlod").c_str()));
  e2e::Outcome r = run("uninstall.sh");
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(exists(contents() + "Profiles/profile-1/hip.conf"));
  EXPECT_TRUE(exists(m_top.path("sys/unit/brenlod.service")));
  EXPECT_EQ("", m_stubs.calls());
}

}  // namespace
