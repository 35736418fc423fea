// The Debian package: built from the install rules, it holds the installed
// tree (same modes, root's, the programs stripped) and only its own papers
// besides (changelog, copyright, lintian overrides), depends on the packages
// of what its programs use, marks the settings and actor files as
// conffiles, and carries maintainer scripts that enable and start the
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
#include "support/SignalRecord.h"
#include "support/TestFiles.h"

namespace {

using installrun::shell;
using installrun::shellQuote;

const std::string kUnit = "brenlod.service";
const std::string kPackage = "korvanenetworks-hip";

std::string controlScript(const std::string& name) {
  return std::string(KVX_BINARY_DIR) + "/install/debian/" + name;
}

// ---------------------------------------------------------------------------
// The package file

// The package, built (a slow step, so one test reads it all) and unpacked,
// files and control files, beside it.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_top = new testsupport::TempDir("kvx-deb", 0755);
    if (shell("command -v dpkg-deb && command -v dpkg-shlibdeps").status != 0) {
      s_skip = "dpkg-deb or dpkg-shlibdeps is missing (Debian package dpkg-dev)";
      return;
    }
    e2e::Outcome built = shell("cpack --config " + shellQuote(std::string(KVX_BINARY_DIR) + "/CPackConfig.cmake") +
                               " -G DEB -B " + shellQuote(s_top->path("out")), 300000);
    if (built.status != 0) {
      s_failure = "cpack failed: " + built.out + built.err;
      return;
    }
    e2e::Outcome deb = shell("ls " + shellQuote(s_top->path("out")) + "/*.deb");
    s_deb = deb.out.substr(0, deb.out.find('\n'));
    e2e::Outcome unpacked = shell("dpkg-deb -R " + shellQuote(s_deb) + " " + shellQuote(s_top->path("root")));
    if (deb.status != 0 || unpacked.status != 0) s_failure = "no package to unpack: " + deb.err + unpacked.err;
  }
  static void TearDownTestSuite() {
    delete s_top;
    s_top = nullptr;
  }
  void SetUp() override {
    if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    ASSERT_EQ("", s_failure);
  }

  // A file of the unpacked package, by its path in the package ("DEBIAN/..."
  // for a control file).
  static std::string unpacked(const std::string& rel) { return s_top->path("root/" + rel); }
  // The value of a field of the control file ("" when absent).
  static std::string field(const std::string& name) {
    std::istringstream lines(testsupport::readFile(unpacked("DEBIAN/control")));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    }
    return "";
  }
  // The package names of Depends, without versions or alternatives' bars.
  static std::set<std::string> dependencies() {
    std::set<std::string> names;
    std::string text = field("Depends");
    for (char& c : text) {
      if (c == '|') c = ',';
    }
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
      std::istringstream words(item);
      std::string name;
      words >> name;
      name = name.substr(0, name.find(':'));
      if (!name.empty()) names.insert(name);
    }
    return names;
  }

  static testsupport::TempDir* s_top;
  static std::string s_skip;
  static std::string s_failure;
  static std::string s_deb;
};
testsupport::TempDir* DebianPackage::s_top = nullptr;
std::string DebianPackage::s_skip;
std::string DebianPackage::s_failure;
std::string DebianPackage::s_deb;

TEST_F(DebianPackage, HoldsTheInstalledTreeAndItsControlFiles) {
  // The file list against an install into DESTDIR: the same paths and modes,
  // everything root's. Only the package's own papers come on top: its
  // changelog and copyright, and the lintian tags it accepts.
  testsupport::TempDir dest("kvx-deb-install", 0755);
  ASSERT_EQ(0, installrun::installInto(dest.dir()).status);
  std::map<std::string, installrun::Entry> installed = installrun::listTree(dest.dir());
  installed.erase("");
  const struct {
    std::string path;
    char kind;
    unsigned mode;
  } packageOnly[] = {
      {"usr/share/doc", 'd', 0755},
      {"usr/share/doc/" + kPackage, 'd', 0755},
      {"usr/share/doc/" + kPackage + "/changelog.gz", 'f', 0644},
      {"usr/share/doc/" + kPackage + "/copyright", 'f', 0644},
      {"usr/share/lintian", 'd', 0755},
      {"usr/share/lintian/overrides", 'd', 0755},
      {"usr/share/lintian/overrides/" + kPackage, 'f', 0644},
  };
  for (const auto& p : packageOnly) {
    if (installed.count(p.path) == 0) installed[p.path] = installrun::Entry{p.kind, p.mode, 0};
  }
  e2e::Outcome list = shell("dpkg-deb -c " + shellQuote(s_deb));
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
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(0755u, testsupport::mode_of(unpacked(std::string("DEBIAN/") + script)));
    EXPECT_EQ(testsupport::readFile(controlScript(script)),
              testsupport::readFile(unpacked(std::string("DEBIAN/") + script)));
    EXPECT_EQ(0, shell("sh -n " + shellQuote(unpacked(std::string("DEBIAN/") + script))).status);
  }
  const std::string root = installrun::installRoot();
  EXPECT_EQ(root + "Resources/brenlod.conf\n" + root + "Resources/brenlod.json\n" + root + "Resources/harbix.json\n",
            testsupport::readFile(unpacked("DEBIAN/conffiles")));
  EXPECT_EQ(kPackage, field("Package"));
  EXPECT_EQ(1u, dependencies().count("libsystemd0")) << field("Depends");

  // Its papers: a changelog of the package's own version, signed by its
  // maintainer, where Debian keeps one for a native package, and the
  // copyright.
  const std::string doc = unpacked("usr/share/doc/" + kPackage + "/");
  e2e::Outcome changelog = shell("gzip -dc " + shellQuote(doc + "changelog.gz"));
  ASSERT_EQ(0, changelog.status) << changelog.err;
  EXPECT_EQ(0u, changelog.out.rfind(kPackage + " (" + field("Version") + ") ", 0)) << changelog.out;
  EXPECT_NE(std::string::npos, changelog.out.find("\n -- " + field("Maintainer") + "  ")) << changelog.out;
  EXPECT_FALSE(testsupport::readFile(doc + "copyright").empty());

  // The programs are shipped stripped (the build keeps its symbols for
  // debugging). Every outside program or plugin they rely on comes from a
  // package that Depends names, and none of the named packages is one every
  // system has anyway (Essential).
  const auto hasSymbols = [](const std::string& file) {
    return shell("readelf -S -W " + shellQuote(file) + " | grep -q ' \\.symtab '").status == 0;
  };
  int programs = 0;
  for (const char* name : {"brenlod", "harbix", "kvx-hipd", "kvx-authgrant", "vornix", "KorvaneNetworksHIP"}) {
    const std::string built = e2e::programPath(name);
    if (built.empty()) continue;  // not made by this build
    SCOPED_TRACE(name);
    ++programs;
    const std::string shipped = unpacked(installrun::installRoot().substr(1) + "MacOS/" + std::string(name));
    ASSERT_EQ(0755u, testsupport::mode_of(shipped));
    EXPECT_FALSE(hasSymbols(shipped));
    EXPECT_TRUE(hasSymbols(built));
  }
  EXPECT_GE(programs, 5);

  const std::set<std::string> depends = dependencies();
  const struct {
    const char* what;
    const char* pattern;  // for dpkg-query -S
  } uses[] = {
      {"pkexec: administrator rights, the uninstall script", "*bin/pkexec"},
      {"ip: the network interfaces in a support bundle", "*bin/ip"},
      {"the Qt Wayland platform plugin: the application on a Wayland desktop",
       "*/qt6/plugins/platforms/libqwayland-generic.so"},
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.what);
    e2e::Outcome owner = shell(std::string("dpkg-query -S '") + use.pattern + "'");
    ASSERT_EQ(0, owner.status) << "not installed here (make deps installs it): " << owner.err;
    const std::string package = owner.out.substr(0, owner.out.find_first_of(":,"));
    EXPECT_EQ(1u, depends.count(package)) << package << " is not in Depends: " << field("Depends");
  }
  for (const std::string& name : depends) {
    SCOPED_TRACE(name);
    e2e::Outcome essential = shell("dpkg-query -W -f '${Essential}' " + shellQuote(name));
    EXPECT_NE("yes", essential.out) << "an Essential package needs no dependency";
  }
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
    m_stubs.link("find");  // the process table, for stopping the programs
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
    std::string body = m_setup + "mkdir -p " + shellQuote(root) + " /run/kvx-hip/authgrants && cp -a " +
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
  std::string m_setup;  // shell text run first in the namespace, ending in "&& "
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
  // A program of the installation that still runs (the signal recorder as
  // the supervised daemon) is stopped; an upgrade leaves it running. The
  // recorder outlives the sweeps of any brenlod on the machine, which stop
  // every "kvx-hipd" by name, so whether it runs is the script's doing.
  const std::string root = installrun::installRoot();
  const std::string pidFile = shellQuote(m_top.path("pid"));
  const std::string record = m_top.path("hipd-signals");
  // Alive: the process exists and is no zombie.
  const std::string alive = "{ p=$(cat " + pidFile + "); [ -e /proc/$p ] && ! grep -q '^State:[[:space:]]*Z' /proc/$p/status; }";
  const std::string body =
      "mkdir -p " + shellQuote(root) + " && cp -a " + shellQuote(m_top.path("tree/")) + ". " + shellQuote(root) +
      " && cp " + shellQuote(signalrecord::recorderPath()) + " " + shellQuote(root + "MacOS/kvx-hipd") +
      " && mkdir -p /run/systemd/system && " +
      // A background job of sh ignores SIGINT, but the recorder handles it
      // itself, as the daemon's child does.
      "(" + shellQuote(root + "MacOS/kvx-hipd") + " 300 " + shellQuote(record) + " & echo $! > " + pidFile + ") && " +
      "PATH=" + shellQuote(m_stubs.dir()) + " sh " + shellQuote(controlScript("prerm")) + " upgrade && " +
      alive + " && echo alive-after-upgrade && " +
      "PATH=" + shellQuote(m_stubs.dir()) + " sh " + shellQuote(controlScript("prerm")) + " remove && " +
      "! " + alive + " && echo gone-after-remove";
  e2e::Outcome r = shell(installrun::inPrivateMounts(body));
  EXPECT_EQ(0, r.status) << r.out << r.err << signalrecord::describe(record);
  EXPECT_EQ("alive-after-upgrade\ngone-after-remove\n", r.out) << signalrecord::describe(record);
  EXPECT_EQ("deb-systemd-invoke stop brenlod.service\n", m_stubs.calls());
  // A copy left running (the test failed) ended with the namespace.
}

// Stopping the installation's programs by their path reaches only the
// script's own namespace: never a program of the same path outside it (a
// real installation's, or another test's in a mount namespace of its own).
TEST_F(MaintainerScripts, RemovalStopsNoProgramOutsideItsNamespace) {
  const std::string root = installrun::installRoot();
  const std::string hipd = root + "MacOS/kvx-hipd";
  // The signal recorder, which outlives the sweeps of any brenlod on the
  // machine (they stop every "kvx-hipd" by name).
  const std::string record = m_top.path("hipd-signals");
  const std::string line = "mount -t tmpfs tmpfs /opt && mkdir -p " + shellQuote(root + "MacOS") + " && cp " +
                           shellQuote(signalrecord::recorderPath()) + " " + shellQuote(hipd) + " && exec " +
                           shellQuote(hipd) + " 300 " + shellQuote(record);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", line.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return e2e::processesOf(hipd).count(other) == 1; }, 10000));
  e2e::Outcome r = run("prerm", "remove", true);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(e2e::processAlive(other)) << signalrecord::describe(record);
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

// A run-time folder that cannot be removed (a busy mount point here) is
// reported and left: the removal still succeeds, so dpkg never leaves the
// package half-removed, and a purge still deletes the data.
TEST_F(MaintainerScripts, PostrmSucceedsWhenTheRunTimeFolderCannotGo) {
  m_setup = "mkdir -p /run/kvx-hip && mount -t tmpfs tmpfs /run/kvx-hip && ";
  for (const char* args : {"remove", "purge"}) {
    SCOPED_TRACE(args);
    e2e::Outcome r = run("postrm", args, true);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("could not remove all of /run/kvx-hip")) << r.err;
    EXPECT_TRUE(runDirLeft());
    EXPECT_FALSE(leftBehind("Resources/brenlod.socket"));
    EXPECT_EQ(std::string(args) == "remove", leftBehind("Profiles/profile-1/hip.conf"));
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
