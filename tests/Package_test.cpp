// The Debian package: built from the install rules, it holds the installed
// tree (nothing more, same modes, root's), marks the settings and actor files
// as conffiles, and carries maintainer scripts that enable and start the
// service on installation, restart it on an upgrade, stop and disable it on
// removal, stop the installation's programs, and delete profiles, settings
// and logs only on purge. The scripts run here in private mount and process
// namespaces whose /opt and /run are the test's own, with the systemd
// helpers replaced by stand-ins that record their calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/InstallRun.h"
#include "support/TestFiles.h"

namespace {

using installrun::shell;
using installrun::shellQuote;

const std::string kUnit = "brenlod.service";

std::string controlScript(const std::string& name) {
  return std::string(KVX_BINARY_DIR) + "/install/debian/" + name;
}

// ---------------------------------------------------------------------------
// The package file

TEST(DebianPackage, HoldsTheInstalledTreeAndItsControlFiles) {
  if (shell("command -v dpkg-deb && command -v dpkg-shlibdeps").status != 0) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is missing (Debian package dpkg-dev)";
  }
  testsupport::TempDir out("kvx-deb", 0755);
  e2e::Outcome built = shell("cpack --config " + shellQuote(std::string(KVX_BINARY_DIR) + "/CPackConfig.cmake") +
                             " -G DEB -B " + shellQuote(out.dir()), 300000);
  ASSERT_EQ(0, built.status) << built.out << built.err;
  e2e::Outcome deb = shell("ls " + shellQuote(out.dir()) + "/*.deb");
  ASSERT_EQ(0, deb.status);
  const std::string debFile = deb.out.substr(0, deb.out.find('\n'));

  // The file list against an install into DESTDIR: the same paths and modes,
  // everything root's.
  testsupport::TempDir dest("kvx-deb-install", 0755);
  ASSERT_EQ(0, installrun::installInto(dest.dir()).status);
  std::map<std::string, installrun::Entry> installed = installrun::listTree(dest.dir());
  installed.erase("");
  e2e::Outcome list = shell("dpkg-deb -c " + shellQuote(debFile));
  ASSERT_EQ(0, list.status) << list.err;
  std::map<std::string, std::string> packaged;  // path -> "drwxr-xr-x root/root"
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string perms, owner, size, date, time, path;
    words >> perms >> owner >> size >> date >> time >> path;
    ASSERT_EQ(0u, path.rfind("./", 0)) << line;
    path = path.substr(2);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) packaged[path] = perms + " " + owner;
  }
  std::set<std::string> names;
  for (const auto& [path, e] : installed) names.insert(path);
  for (const auto& [path, e] : packaged) names.insert(path);
  for (const std::string& path : names) {
    SCOPED_TRACE(path);
    ASSERT_EQ(1u, packaged.count(path)) << "not in the package";
    ASSERT_EQ(1u, installed.count(path)) << "not installed";
    const installrun::Entry& e = installed[path];
    char perms[11] = "----------";
    perms[0] = e.kind == 'd' ? 'd' : '-';
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
      if (e.mode & (0400u >> i)) perms[i + 1] = rwx[i];
    }
    EXPECT_EQ(std::string(perms) + " root/root", packaged[path]);
  }

  // Control files: the scripts, the conffiles, what the package needs.
  testsupport::TempDir control("kvx-deb-control", 0755);
  ASSERT_EQ(0, shell("dpkg-deb -e " + shellQuote(debFile) + " " + shellQuote(control.path("DEBIAN"))).status);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(0755u, testsupport::mode_of(control.path(std::string("DEBIAN/") + script)));
    EXPECT_EQ(testsupport::readFile(controlScript(script)),
              testsupport::readFile(control.path(std::string("DEBIAN/") + script)));
    EXPECT_EQ(0, shell("sh -n " + shellQuote(control.path(std::string("DEBIAN/") + script))).status);
  }
  const std::string root = installrun::installRoot();
  EXPECT_EQ(root + "Resources/brenlod.conf\n" + root + "Resources/brenlod.json\n" + root + "Resources/harbix.json\n",
            testsupport::readFile(control.path("DEBIAN/conffiles")));
  const std::string fields = testsupport::readFile(control.path("DEBIAN/control"));
  EXPECT_NE(std::string::npos, fields.find("Package: korvanenetworks-hip\n")) << fields;
  EXPECT_NE(std::string::npos, fields.find("pkexec")) << fields;
  EXPECT_NE(std::string::npos, fields.find("libsystemd0")) << fields;
}

// ---------------------------------------------------------------------------
// The maintainer scripts

// One run of a maintainer script in private mount and process namespaces: a
// tree laid out at the installation folder (in the namespace's own /opt),
// systemd running or not (/run/systemd/system), the helpers present or not.
class MaintainerScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (!installrun::privateMountsWork()) GTEST_SKIP() << "no private mount namespace here, or an installation folder outside /opt/";
    ASSERT_TRUE(m_top.valid());
    m_stubs.add("deb-systemd-helper");
    m_stubs.add("deb-systemd-invoke");
    m_stubs.add("systemctl");
    // The folder a script sees as the installation folder, with a profile,
    // a log file, the socket and a grant in the run-time folder.
    ASSERT_EQ(0, installrun::stageInto(m_top.path("tree/")).status);
    ASSERT_EQ(0, mkdir(m_top.path("tree/Profiles/profile-1").c_str(), 0755));
    testsupport::put(m_top.path("tree/Profiles/profile-1/hip.conf"), "master_interface=auto\n");
    testsupport::put(m_top.path("tree/Logs/brenlod-20260101.log"), "[INFO] started\n");
    testsupport::put(m_top.path("tree/Resources/brenlod.socket"), "");
  }

  // Runs script with args; systemd says whether /run/systemd/system exists.
  // What the installation folder and the run-time folder hold afterwards is
  // listed into after (one relative path a line, "" for gone).
  e2e::Outcome run(const std::string& script, const std::string& args, bool systemd, bool helpers = true) {
    if (!helpers) {
      for (const char* h : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
        unlink((m_stubs.dir() + "/" + h).c_str());
      }
    }
    const std::string root = installrun::installRoot();
    std::string body = "mkdir -p " + shellQuote(root) + " /run/kvx-hip/authgrants && cp -a " +
                       shellQuote(m_top.path("tree/")) + ". " + shellQuote(root) + " && ";
    if (systemd) body += "mkdir -p /run/systemd/system && ";
    body += "PATH=" + shellQuote(m_stubs.dir()) + " sh " + shellQuote(controlScript(script)) + " " + args +
            "; status=$?; (cd " + shellQuote(root) + " 2>/dev/null && find . | sort) > " +
            shellQuote(m_top.path("after")) + "; ls /run > " + shellQuote(m_top.path("run-after")) +
            "; exit $status";
    return shell(installrun::inPrivateMounts(body));
  }
  bool leftBehind(const std::string& rel) const {
    return ("\n" + testsupport::readFile(m_top.path("after"))).find("\n./" + rel + "\n") != std::string::npos;
  }
  bool runDirLeft() const { return testsupport::readFile(m_top.path("run-after")).find("kvx-hip") != std::string::npos; }

  testsupport::TempDir m_top{"kvx-maint", 0755};
  installrun::CommandStubs m_stubs{m_top.path("stubs")};
};

TEST_F(MaintainerScripts, PostinstEnablesAndStartsOrRestartsTheService) {
  struct Case {
    const char* args;
    bool systemd;
    const char* calls;
  } cases[] = {
      {"configure", true,
       "deb-systemd-helper unmask brenlod.service\n"
       "deb-systemd-helper --quiet was-enabled brenlod.service\n"
       "deb-systemd-helper enable brenlod.service\n"
       "systemctl --system daemon-reload\n"
       "deb-systemd-invoke start brenlod.service\n"},
      // An upgrade restarts the daemon, so the new programs run.
      {"configure 2.1.0", true,
       "deb-systemd-helper unmask brenlod.service\n"
       "deb-systemd-helper --quiet was-enabled brenlod.service\n"
       "deb-systemd-helper enable brenlod.service\n"
       "systemctl --system daemon-reload\n"
       "deb-systemd-invoke restart brenlod.service\n"},
      // Without a running systemd the unit is enabled for the next boot.
      {"configure", false,
       "deb-systemd-helper unmask brenlod.service\n"
       "deb-systemd-helper --quiet was-enabled brenlod.service\n"
       "deb-systemd-helper enable brenlod.service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testsupport::writeFileMode(m_stubs.dir() + "/calls.log", "", 0666);
    e2e::Outcome r = run("postinst", c.args, c.systemd);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(c.calls, m_stubs.calls());
    EXPECT_TRUE(leftBehind("Profiles/profile-1/hip.conf"));
  }
}

TEST_F(MaintainerScripts, PostinstKeepsAnAdministratorsDisabledUnitDisabled) {
  m_stubs.add("deb-systemd-helper", 0, "[ \"$1\" = --quiet ] && exit 1");
  e2e::Outcome r = run("postinst", "configure 2.1.0", false);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "deb-systemd-helper unmask brenlod.service\n"
      "deb-systemd-helper --quiet was-enabled brenlod.service\n"
      "deb-systemd-helper update-state brenlod.service\n",
      m_stubs.calls());
}

TEST_F(MaintainerScripts, RemovalStopsTheServiceAndItsPrograms) {
  // A program of the installation that still runs (a copy of sleep as the
  // supervised daemon) is stopped; an upgrade leaves it running.
  const std::string root = installrun::installRoot();
  const std::string pidFile = shellQuote(m_top.path("pid"));
  // Alive: the process exists and is no zombie.
  const std::string alive = "{ p=$(cat " + pidFile + "); [ -e /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status; }";
  const std::string body =
      "mkdir -p " + shellQuote(root) + " && cp -a " + shellQuote(m_top.path("tree/")) + ". " + shellQuote(root) +
      " && cp /bin/sleep " + shellQuote(root + "MacOS/kvx-hipd") + " && mkdir -p /run/systemd/system && " +
      // A background job of sh ignores SIGINT; the daemon's child does not.
      "(env --default-signal=INT " + shellQuote(root + "MacOS/kvx-hipd") + " 300 & echo $! > " + pidFile + ") && " +
      "PATH=" + shellQuote(m_stubs.dir()) + " sh " + shellQuote(controlScript("prerm")) + " upgrade && " +
      alive + " && echo alive-after-upgrade && " +
      "PATH=" + shellQuote(m_stubs.dir()) + " sh " + shellQuote(controlScript("prerm")) + " remove && " +
      "! " + alive + " && echo gone-after-remove";
  e2e::Outcome r = shell(installrun::inPrivateMounts(body));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("alive-after-upgrade\ngone-after-remove\n", r.out);
  EXPECT_EQ("deb-systemd-invoke stop brenlod.service\n", m_stubs.calls());
  // A copy left running (the test failed) ended with the namespace.
}

// Stopping the installation's programs by their path reaches only the
// script's own namespace: never a program of the same path outside it (a
// real installation's, or another test's in a mount namespace of its own).
TEST_F(MaintainerScripts, RemovalStopsNoProgramOutsideItsNamespace) {
  const std::string root = installrun::installRoot();
  const std::string hipd = root + "MacOS/kvx-hipd";
  const std::string line = "mount -t tmpfs tmpfs /opt && mkdir -p " + shellQuote(root + "MacOS") + " && cp /bin/sleep " +
                           shellQuote(hipd) + " && exec " + shellQuote(hipd) + " 300";
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    signal(SIGINT, SIG_DFL);
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", line.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return e2e::processesOf(hipd).count(other) == 1; }, 10000));
  e2e::Outcome r = run("prerm", "remove", true);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(e2e::processAlive(other));
  kill(other, SIGKILL);
  testsupport::wait_child(other);
}

TEST_F(MaintainerScripts, RemoveDisablesAndKeepsTheDataPurgeDeletesIt) {
  struct Case {
    const char* args;
    bool profilesKept;
    bool socketKept;
    bool runDirKept;
    const char* calls;
  } cases[] = {
      {"upgrade 2.2.0", true, true, true, ""},
      {"remove", true, false, false, "systemctl --system daemon-reload\ndeb-systemd-helper purge brenlod.service\n"},
      {"purge", false, false, false, "systemctl --system daemon-reload\ndeb-systemd-helper purge brenlod.service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testsupport::writeFileMode(m_stubs.dir() + "/calls.log", "", 0666);
    e2e::Outcome r = run("postrm", c.args, true);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(c.calls, m_stubs.calls());
    EXPECT_EQ(c.profilesKept, leftBehind("Profiles/profile-1/hip.conf"));
    EXPECT_EQ(c.profilesKept, leftBehind("Logs/brenlod-20260101.log"));
    EXPECT_EQ(c.profilesKept, leftBehind("Resources/brenlod.conf"));
    EXPECT_EQ(c.socketKept, leftBehind("Resources/brenlod.socket"));
    EXPECT_EQ(c.runDirKept, runDirLeft());
  }
}

// On a machine without systemd or its helpers every script still succeeds.
TEST_F(MaintainerScripts, SucceedWithoutSystemd) {
  const char* runs[][2] = {{"postinst", "configure"}, {"prerm", "remove"}, {"postrm", "remove"}, {"postrm", "purge"}};
  for (const auto& run1 : runs) {
    SCOPED_TRACE(std::string(run1[0]) + " " + run1[1]);
    e2e::Outcome r = run(run1[0], run1[1], false, false);
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
  EXPECT_EQ("", m_stubs.calls());
}

}  // namespace
