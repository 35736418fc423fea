// The install rules: `cmake --install` into a temporary DESTDIR puts every
// file in place with its mode, nothing is writable by group or others, the
// daemon trusts every file it reads or runs there, the installed and the
// staged trees are alike, the systemd unit passes `systemd-analyze verify`,
// and brenlod tells systemd it is ready only once its socket listens.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "FileUtils.h"
#include "support/CommandRunner.h"
#include "support/E2E.h"
#include "support/InstallRun.h"
#include "support/TestFiles.h"

namespace {

using installrun::Entry;

// The installation folder relative to DESTDIR, without the leading "/".
std::string rootRel() { return installrun::installRoot().substr(1); }

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dest.valid());
    chmod(m_dest.dir().c_str(), 0755);
    e2e::Outcome r = installrun::installInto(m_dest.dir());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    m_tree = installrun::listTree(m_dest.dir());
  }
  std::string installed(const std::string& rel) const { return m_dest.dir() + "/" + rel; }

  testsupport::TempDir m_dest{"kvx-install"};
  std::map<std::string, Entry> m_tree;
};

TEST_F(InstalledTree, EveryFileIsInPlaceWithItsMode) {
  const std::string root = rootRel();
  struct Want {
    std::string path;
    char kind;
    unsigned mode;
  };
  std::vector<Want> wants = {
      {root.substr(0, root.size() - 1), 'd', 0755},
      {root + "MacOS", 'd', 0755},
      {root + "MacOS/brenlod", 'f', 0755},
      {root + "MacOS/harbix", 'f', 0755},
      {root + "MacOS/kvx-hipd", 'f', 0755},
      {root + "MacOS/kvx-authgrant", 'f', 0755},
      {root + "MacOS/KorvaneNetworksHIP", 'f', 0755},
      {root + "Resources", 'd', 0755},
      {root + "Resources/brenlod.json", 'f', 0644},
      {root + "Resources/brenlod.conf", 'f', 0644},
      {root + "Resources/brenlod.conf.defaults", 'f', 0644},
      {root + "Resources/harbix.json", 'f', 0644},
      {root + "Resources/mac_sendbundle.sh", 'f', 0755},
      {root + "Resources/uninstall.sh", 'f', 0755},
      {root + "Resources/do_uninstall.sh", 'f', 0755},
      // Sourced by the scripts above, never run: no program.
      {root + "Resources/stop_programs.sh", 'f', 0644},
      {root + "Profiles", 'd', 0755},
      {root + "Profiles/.factory", 'd', 0755},
      {root + "Profiles/.factory/hip.conf", 'f', 0644},
      {root + "Profiles/.factory/ostrel.conf", 'f', 0644},
      {root + "Profiles/.factory/mapconfig.static", 'f', 0644},
      {root + "Profiles/.factory/profile_name", 'f', 0644},
      {root + "Profiles/.factory/firmware_revision", 'f', 0644},
      {root + "Logs", 'd', 0755},
      {"lib/systemd/system/brenlod.service", 'f', 0644},
      {"usr/share/polkit-1/actions/com.korvanenetworks.pellux.general.policy", 'f', 0644},
  };
  if (!e2e::programPath("vornix").empty()) wants.push_back({root + "MacOS/vornix", 'f', 0755});
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    auto it = m_tree.find(w.path);
    ASSERT_NE(m_tree.end(), it);
    EXPECT_EQ(w.kind, it->second.kind);
    EXPECT_EQ(w.mode, it->second.mode) << std::oct << it->second.mode;
  }
  // The log folder starts empty; profiles are made at run time.
  for (const auto& [path, entry] : m_tree) {
    EXPECT_NE(0u, path.find(root + "Logs/")) << path;
    EXPECT_FALSE(path.rfind(root + "Profiles/profile-", 0) == 0) << path;
  }
}

TEST_F(InstalledTree, NothingIsWritableByGroupOrOthersAndRootOwnsEverything) {
  ASSERT_FALSE(m_tree.empty());
  for (const auto& [path, entry] : m_tree) {
    SCOPED_TRACE(path);
    EXPECT_EQ(0u, entry.mode & 022) << std::oct << entry.mode;
    EXPECT_EQ(0u, entry.mode & 06000) << std::oct << entry.mode;  // no set-user-ID program
    EXPECT_NE('l', entry.kind);
    if (geteuid() == 0) {
      EXPECT_EQ(0u, entry.uid);
    }
  }
}

// The paths inside the installed files name the installation folder, never
// the folder the install was written to.
TEST_F(InstalledTree, FilesNameTheInstallationFolder) {
  const std::string root = installrun::installRoot();
  for (const char* rel : {"Resources/brenlod.json", "Resources/harbix.json", "Resources/uninstall.sh",
                          "Resources/mac_sendbundle.sh", "Resources/do_uninstall.sh"}) {
    SCOPED_TRACE(rel);
    const std::string text = testsupport::readFile(installed(rootRel() + rel));
    EXPECT_EQ(std::string::npos, text.find(m_dest.dir()));
    EXPECT_EQ(std::string::npos, text.find("@KVX_"));
    EXPECT_NE(std::string::npos, text.find(root));
  }
  const std::string unit = testsupport::readFile(installed("lib/systemd/system/brenlod.service"));
  EXPECT_NE(std::string::npos, unit.find("ExecStart=" + root + "MacOS/brenlod\n"));
  const std::string policy =
      testsupport::readFile(installed("usr/share/polkit-1/actions/com.korvanenetworks.pellux.general.policy"));
  EXPECT_NE(std::string::npos, policy.find(">" + root + "MacOS/kvx-authgrant<"));
}

// What the daemon refuses to read or run unless root alone can change it:
// every file of the installed folder passes its own check.
TEST_F(InstalledTree, TheDaemonTrustsEveryInstalledFile) {
  const std::string top = installed(rootRel());
  int files = 0;
  for (const auto& [path, entry] : m_tree) {
    if (entry.kind != 'f' || path.rfind(rootRel(), 0) != 0) continue;
    ++files;
    StatusResult verdict = FileUtils::checkTrustedFile(top, m_dest.dir() + "/" + path);
    EXPECT_TRUE(verdict.is_success()) << path << ": " << verdict.detail << " " << verdict.context;
  }
  EXPECT_GT(files, 10);
}

// The daemon's settings file is made from the shipped defaults where it is
// missing; installing or staging again keeps it as it was set since, and
// renews the defaults.
TEST_F(InstalledTree, InstallingAgainKeepsTheSettings) {
  const std::string settings = installed(rootRel() + "Resources/brenlod.conf");
  const std::string defaults = testsupport::readFile(settings + ".defaults");
  ASSERT_NE(std::string::npos, defaults.find("hipd.autostart=")) << defaults;
  EXPECT_EQ(defaults, testsupport::readFile(settings));
  const std::string changed = "hipd.keepalive=false\nsite.note=a \"b\" & c\n";
  ASSERT_TRUE(testsupport::writeFileMode(settings, changed, 0644));
  ASSERT_TRUE(testsupport::writeFileMode(settings + ".defaults", "stale\n", 0644));
  e2e::Outcome again = installrun::installInto(m_dest.dir());
  ASSERT_EQ(0, again.status) << again.out << again.err;
  EXPECT_EQ(changed, testsupport::readFile(settings));
  EXPECT_EQ(defaults, testsupport::readFile(settings + ".defaults"));
  // A tree that lost it gets it back.
  ASSERT_EQ(0, unlink(settings.c_str()));
  again = installrun::installInto(m_dest.dir());
  ASSERT_EQ(0, again.status) << again.out << again.err;
  EXPECT_EQ(defaults, testsupport::readFile(settings));
  EXPECT_EQ(0644u, testsupport::mode_of(settings));

  // Staging, as `make stage` and the tests do it, alike.
  testsupport::TempDir stageTop("kvx-stage", 0755);
  const std::string staged = stageTop.path("Contents/");
  ASSERT_EQ(0, installrun::stageInto(staged).status);
  EXPECT_EQ(defaults, testsupport::readFile(staged + "Resources/brenlod.conf"));
  ASSERT_TRUE(testsupport::writeFileMode(staged + "Resources/brenlod.conf", changed, 0644));
  ASSERT_EQ(0, installrun::stageInto(staged).status);
  EXPECT_EQ(changed, testsupport::readFile(staged + "Resources/brenlod.conf"));
}

// The staged and the installed folder: the same entries with the same modes,
// and the same contents once the folder they name is set aside.
TEST_F(InstalledTree, IsTheStagedTreeAlike) {
  testsupport::TempDir stageTop("kvx-stage", 0755);
  const std::string staged = stageTop.path("Contents/");
  e2e::Outcome r = installrun::stageInto(staged);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::map<std::string, Entry> stagedTree = installrun::listTree(stageTop.path("Contents"));
  std::map<std::string, Entry> installedTree = installrun::listTree(installed(rootRel().substr(0, rootRel().size() - 1)));
  ASSERT_FALSE(stagedTree.empty());
  std::set<std::string> names;
  for (const auto& [path, entry] : stagedTree) names.insert(path);
  for (const auto& [path, entry] : installedTree) names.insert(path);
  for (const std::string& path : names) {
    SCOPED_TRACE(path);
    ASSERT_EQ(1u, stagedTree.count(path)) << "only installed";
    ASSERT_EQ(1u, installedTree.count(path)) << "only staged";
    EXPECT_TRUE(stagedTree[path] == installedTree[path])
        << std::oct << stagedTree[path].mode << " staged, " << installedTree[path].mode << " installed";
    if (stagedTree[path].kind != 'f') continue;
    std::string a = testsupport::readFile(staged + path);
    std::string b = testsupport::readFile(installed(rootRel()) + path);
    for (size_t at = a.find(staged); at != std::string::npos; at = a.find(staged, at)) {
      a.replace(at, staged.size(), installrun::installRoot());
    }
    EXPECT_TRUE(a == b) << "contents differ";
  }
}

// ---------------------------------------------------------------------------
// The systemd unit

TEST_F(InstalledTree, UnitPassesSystemdAnalyzeVerify) {
  if (installrun::shell("command -v systemd-analyze").status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // verify checks that ExecStart names an executable: the copy checked here
  // names the installed program under DESTDIR, and differs in nothing else.
  const std::string unitText = testsupport::readFile(installed("lib/systemd/system/brenlod.service"));
  ASSERT_FALSE(unitText.empty());
  std::string copy = unitText;
  const std::string root = installrun::installRoot();
  const std::string there = installed(rootRel());
  for (size_t at = copy.find(root); at != std::string::npos; at = copy.find(root, at + there.size())) {
    copy.replace(at, root.size(), there);
  }
  testsupport::TempDir unitDir("kvx-unit", 0755);
  ASSERT_TRUE(testsupport::writeFileMode(unitDir.path("brenlod.service"), copy, 0644));
  e2e::Outcome r;
  // A unit loader that lost a race with the machine's own unit folder says
  // "Unit sysinit.target not found" once in a while: try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = installrun::shell("cd / && systemd-analyze verify " + installrun::shellQuote(unitDir.path("brenlod.service")));
    if ((r.out + r.err).find("sysinit.target not found") == std::string::npos) break;
  }
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // Warnings about this unit (unknown keys, bad values) fail it too.
  EXPECT_EQ(std::string::npos, (r.out + r.err).find("brenlod.service")) << r.out << r.err;
}

// Type=notify: READY=1 arrives only once the control socket accepts
// connections, so `systemctl start` returns when harbix can reach the daemon.
TEST(ServiceNotify, DaemonSaysReadyOnceItsSocketListens) {
  e2e::Install inst;
  ASSERT_TRUE(inst.valid());
  ASSERT_TRUE(e2e::writeQuietServices(inst));
  ASSERT_TRUE(inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\nexit 0\n"));
  const std::string tag = std::to_string(getpid());
  e2e::ActorFile::Wiring w = e2e::commandWiring(inst, inst.path("MacOS/kvx-hipd"), {"kvx-e2e-notify-" + tag},
                                                inst.root(), "kvx-e2e-notifyapp-" + tag);
  ASSERT_TRUE(inst.writeActorFile(e2e::ActorFile::standard(inst.socketPath(), w).text()));

  const std::string notifyPath = inst.path("notify.socket");
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(notifyPath.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, notifyPath.c_str());
  ASSERT_EQ(0, bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  e2e::Daemon daemon;
  e2e::Daemon::Options opt;
  opt.env = {"NOTIFY_SOCKET=" + notifyPath};
  ASSERT_TRUE(daemon.start(inst, opt));
  std::string message;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        char buf[512];
        ssize_t n = recv(notify, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) message.assign(buf, static_cast<size_t>(n));
        return !message.empty();
      },
      30000))
      << daemon.output();
  close(notify);
  EXPECT_EQ("READY=1", message);
  // At once, without waiting for the socket: it already listens.
  e2e::Client client;
  EXPECT_EQ(e2e::Client::READY, client.connect(inst.socketPath(), "test", "harbix_CLI")) << daemon.output();
  EXPECT_EQ(0, daemon.stop(20000)) << daemon.output();
}

}  // namespace
