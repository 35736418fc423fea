// The Debian package: built from the install rules, it holds the installed
// tree (same modes, root's, the programs stripped) and only its own papers
// besides (changelog, copyright, lintian overrides), depends on the packages
// of what its programs use, marks the actor files as conffiles, ships the
// daemon's settings as their defaults, and carries maintainer scripts that
// make the settings file when it is missing, enable and start the service
// on installation, restart it on an upgrade, stop and disable it on
// removal, stop the installation's programs, and delete profiles, settings
// and logs only on purge. The scripts run here in private mount and process
// namespaces whose /opt and /run are the test's own, with the systemd
// helpers replaced by stand-ins that record their calls; so does dpkg when
// it installs the package and upgrades it.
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
  // The settings file, which an install makes from its defaults, is the
  // postinst's to make: the package holds only the defaults.
  const std::string settings = installrun::installRoot().substr(1) + "Resources/brenlod.conf";
  EXPECT_EQ(1u, installed.erase(settings));
  EXPECT_EQ(1u, installed.count(settings + ".defaults"));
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
  EXPECT_EQ(root + "Resources/brenlod.json\n" + root + "Resources/harbix.json\n",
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

// dpkg installs the package and upgrades it to a newer one, in private mount
// and process namespaces whose /opt and /run are the test's own: the files
// outside the installation folder go to a folder of the test's, dpkg keeps
// its records in another, and the maintainer scripts run without the chroot
// that folder would need, with the systemd helpers as stand-ins. The
// daemon of the installed package runs there too, its kvx-hipd seen by no
// other daemon's sweep and its sweep seeing no other kvx-hipd.
//
// The shell text leaves its findings in $W; it exits with the number of the
// step that failed, else 0.
const char* const kInstallAndUpgrade = R"sh(
set -u
chmod 0755 /opt
unset KVX_INSTALL_DIR KVX_RUN_DIR KVX_LOCK_DIR KVX_TMP_DIR
export PATH="$W/stubs:/usr/sbin:/usr/bin:/sbin:/bin"
mkdir -p "$W/files" "$W/dpkg/info" "$W/dpkg/updates" "$W/dpkg/triggers" || exit 1
: > "$W/dpkg/status"
: > "$W/dpkg/available"
ln -s /opt "$W/files/opt"
: > "$W/console"  # root's: nobody at the console, no application started
install_package() {
  dpkg --admindir="$W/dpkg" --instdir="$W/files" --force-script-chrootless --force-depends -i "$1" </dev/null
}
# Polls for a condition, for up to 60 s.
poll() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -lt 600 ] || return 1
    sleep 0.1
  done
}
hipd_starts() { cat "${C}Logs/"*.log 2>/dev/null | grep -c 'start_process started a process'; }
start_daemon() {
  KVX_CONSOLE_PATH="$W/console" "${C}MacOS/brenlod" >> "$W/brenlod.out" 2>&1 &
  DAEMON=$!
  poll '"${C}MacOS/harbix" usage >/dev/null 2>&1'
}
stop_daemon() {
  kill -TERM "$DAEMON" && wait "$DAEMON"
}

install_package "$OLD" > "$W/install.out" 2>&1 || exit 2
cp "${C}Resources/brenlod.conf" "$W/installed.conf" || exit 3
start_daemon || exit 4
"${C}MacOS/harbix" settings write hipd.keepalive=false > "$W/write.out" 2>&1 || exit 5
"${C}MacOS/harbix" settings write 'site.note=a "b" & c' >> "$W/write.out" 2>&1 || exit 5
stop_daemon
cp "${C}Resources/brenlod.conf" "$W/before.conf" || exit 6

install_package "$NEW" > "$W/upgrade.out" 2>&1 || exit 7
dpkg-query --admindir="$W/dpkg" -W -f '${Status} ${Version}' "$PACKAGE" > "$W/query.out"
cp "${C}Resources/brenlod.conf" "$W/after.conf" || exit 8
cp "${C}Resources/brenlod.conf.defaults" "$W/after.defaults" || exit 8
ls -a "${C}Resources" > "$W/resources.list"

before=$(hipd_starts)
start_daemon || exit 9
poll '[ "$(hipd_starts)" -gt "$before" ]' && echo started > "$W/hipd.started"
"${C}MacOS/harbix" settings read --all > "$W/read.out" 2>&1 || exit 10
stop_daemon
exit 0
)sh";

// The upgrade of a package whose settings an administrator changed through
// the daemon, to one whose shipped defaults add a key: dpkg asks nothing
// (there is no input to answer with), the settings file stays as it was,
// and the new key, missing from it, takes its default. So it goes from a
// package that made the settings file in its postinst, and from one that
// shipped it as a conffile, as earlier versions did.
TEST_F(DebianPackage, AnUpgradeKeepsTheSettingsAndAsksNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!installrun::privateMountsWork()) GTEST_SKIP() << "no private mount namespace here, or an installation folder outside /opt/";
  const std::string root = installrun::installRoot();
  const std::string resources = root.substr(1) + "Resources/";
  const std::string shipped = testsupport::readFile(unpacked(resources + "brenlod.conf.defaults"));
  // The older package's defaults lack hipd.autostart (true when missing);
  // the newer ones, as built, have it.
  const size_t line = shipped.find("\nhipd.autostart=");
  ASSERT_NE(std::string::npos, line) << shipped;
  const std::string older = shipped.substr(0, line + 1) + shipped.substr(shipped.find('\n', line + 1) + 1);
  const std::string oldVersion = field("Version");
  const std::string newVersion = oldVersion + ".1";

  // A package made from the built one: its version and defaults replaced,
  // with the settings file as a conffile when asked.
  testsupport::TempDir work("kvx-deb-upgrade", 0755);
  const auto derive = [&](const std::string& name, const std::string& version, const std::string& defaults,
                          bool settingsConffile) {
    const std::string dir = work.path(name);
    const std::string settings = dir + "/" + resources + "brenlod.conf";
    EXPECT_EQ(0, shell("cp -a " + shellQuote(s_top->path("root")) + " " + shellQuote(dir) + " && sed -i " +
                       shellQuote("s/^Version: .*/Version: " + version + "/") + " " +
                       shellQuote(dir + "/DEBIAN/control"))
                     .status);
    EXPECT_TRUE(testsupport::writeFileMode(settings + ".defaults", defaults, 0644));
    if (settingsConffile) {
      EXPECT_TRUE(testsupport::writeFileMode(settings, defaults, 0644));
      const std::string conffiles = testsupport::readFile(dir + "/DEBIAN/conffiles");
      EXPECT_TRUE(testsupport::writeFileMode(dir + "/DEBIAN/conffiles", conffiles + root + "Resources/brenlod.conf\n",
                                             0644));
    }
    e2e::Outcome built = shell("cd " + shellQuote(dir) +
                               " && find . -path ./DEBIAN -prune -o -type f -printf '%P\\n' | sort | xargs md5sum"
                               " > DEBIAN/md5sums && dpkg-deb -Zgzip -z1 --root-owner-group -b . " +
                               shellQuote(dir + ".deb"));
    EXPECT_EQ(0, built.status) << built.out << built.err;
    return dir + ".deb";
  };
  const std::string newer = derive("newer", newVersion, shipped, false);

  const struct {
    const char* what;
    bool settingsConffile;
  } cases[] = {
      {"settings made by the postinst", false},
      {"settings shipped as a conffile", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir run("kvx-deb-run", 0755);
    const std::string w = run.dir() + "/";
    installrun::CommandStubs stubs(run.path("stubs"));
    for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) stubs.add(helper);
    const std::string old = derive(c.settingsConffile ? "older-conffile" : "older", oldVersion, older,
                                   c.settingsConffile);
    const std::string vars = "W=" + shellQuote(run.dir()) + " C=" + shellQuote(root) + " OLD=" + shellQuote(old) +
                             " NEW=" + shellQuote(newer) + " PACKAGE=" + shellQuote(kPackage) + " ";
    e2e::Outcome r = shell(installrun::inPrivateMounts(vars + "sh -c " + shellQuote(kInstallAndUpgrade)), 300000);
    const std::string said = r.out + r.err + testsupport::readFile(w + "install.out") +
                             testsupport::readFile(w + "upgrade.out") + testsupport::readFile(w + "write.out") +
                             testsupport::readFile(w + "brenlod.out");
    ASSERT_EQ(0, r.status) << said;

    EXPECT_EQ(older, testsupport::readFile(w + "installed.conf"));
    // Changed by the daemon, and no different after the upgrade.
    const std::string changed = testsupport::readFile(w + "before.conf");
    EXPECT_NE(std::string::npos, changed.find("\nhipd.keepalive=false\n")) << changed;
    EXPECT_NE(std::string::npos, changed.find("\nsite.note=a \"b\" & c\n")) << changed;
    EXPECT_EQ(changed, testsupport::readFile(w + "after.conf"));
    const std::string read = testsupport::readFile(w + "read.out");
    EXPECT_NE(std::string::npos, read.find("hipd.keepalive=false\n")) << read;
    EXPECT_NE(std::string::npos, read.find("site.note=a \"b\" & c\n")) << read;
    EXPECT_EQ(std::string::npos, read.find("hipd.autostart")) << read;
    // Nothing asked, nothing set aside.
    const std::string upgrade = testsupport::readFile(w + "upgrade.out");
    EXPECT_EQ(std::string::npos, upgrade.find("onfiguration file")) << upgrade;
    EXPECT_EQ(std::string::npos, upgrade.find("conffile prompt")) << upgrade;
    EXPECT_EQ("install ok installed " + newVersion, testsupport::readFile(w + "query.out"));
    EXPECT_EQ(std::string::npos, testsupport::readFile(w + "resources.list").find("brenlod.conf.dpkg-"))
        << testsupport::readFile(w + "resources.list");
    EXPECT_EQ(shipped, testsupport::readFile(w + "after.defaults"));
    // The key the newer defaults add is missing from the file and takes its
    // default: the daemon starts kvx-hipd.
    EXPECT_EQ(0, access((w + "hipd.started").c_str(), F_OK)) << said;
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
    for (const char* tool : {"cp", "chown", "chmod", "mv"}) m_stubs.link(tool);  // making the settings file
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
            "; status=$?; " + m_inspect + "(cd " + shellQuote(root) + " 2>/dev/null && find . | sort) > " +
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
  std::string m_inspect;  // shell text run after the script, ending in "; "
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

// The daemon's settings file is made from the shipped defaults only where
// there is none: root's, 0644, whole. One that is there stays as it is, and
// a link in its place is neither followed nor replaced.
TEST_F(MaintainerScripts, PostinstMakesTheSettingsOnlyWhereThereAreNone) {
  const std::string tree = m_top.path("tree/Resources/");
  const std::string defaults = testsupport::readFile(tree + "brenlod.conf.defaults");
  ASSERT_NE(std::string::npos, defaults.find("hipd.autostart=")) << defaults;
  const std::string changed = "hipd.keepalive=false\nsite.note=a \"b\" & c\n";
  const std::string root = installrun::installRoot();
  m_inspect = "stat -c '%a %u %F' " + shellQuote(root + "Resources/brenlod.conf") + " > " +
              shellQuote(m_top.path("settings-kind")) + "; cat " + shellQuote(root + "Resources/brenlod.conf") +
              " > " + shellQuote(m_top.path("settings")) + " 2>/dev/null; ls -a " +
              shellQuote(root + "Resources") + " > " + shellQuote(m_top.path("resources")) + "; ";
  struct Case {
    const char* what;
    const char* args;
    const char* present;  // "" none, "file" changed settings, "link" a link to a missing file
    const char* kind;     // stat's account of Resources/brenlod.conf afterwards
    std::string text;     // what reading it gives
  } cases[] = {
      {"a first installation", "configure", "", "644 0 regular file", defaults},
      {"an upgrade that finds it gone", "configure 2.1.0", "", "644 0 regular file", defaults},
      {"an upgrade", "configure 2.1.0", "file", "600 0 regular file", changed},
      {"an aborted upgrade", "abort-upgrade 2.3.0", "file", "600 0 regular file", changed},
      {"a link", "configure", "link", "777 0 symbolic link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((tree + "brenlod.conf").c_str());
    const std::string present = c.present;
    if (present == "file") testsupport::writeFileMode(tree + "brenlod.conf", changed, 0600);
    if (present == "link") {
      ASSERT_EQ(0, symlink((root + "Resources/elsewhere.conf").c_str(), (tree + "brenlod.conf").c_str()));
    }
    e2e::Outcome r = run("postinst", c.args, false);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string(c.kind) + "\n", testsupport::readFile(m_top.path("settings-kind")));
    EXPECT_EQ(c.text, testsupport::readFile(m_top.path("settings")));
    EXPECT_FALSE(leftBehind("Resources/elsewhere.conf"));
    const std::string listed = testsupport::readFile(m_top.path("resources"));
    EXPECT_EQ(std::string::npos, listed.find("dpkg-new")) << listed;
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
