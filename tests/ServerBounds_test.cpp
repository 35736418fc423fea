// What no local user can make brenlod carry, end to end against the real
// daemon and harbix in a temporary installation folder: a long command
// (the support-bundle script) holds up no other client.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CommandRunner.h"
#include "support/E2E.h"

namespace {

using e2e::kNobody;
using e2e::Outcome;

class ServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "brenlod runs only as root";
    ASSERT_TRUE(m_inst.valid());
  }
  // brenlod with the command module; its supervised program is a stub that
  // never starts (autostart off) under a name of this test's own.
  void startWithCommands() {
    ASSERT_TRUE(e2e::installHarbix(m_inst));
    ASSERT_TRUE(e2e::writeQuietServices(m_inst));
    const std::string tag = std::to_string(getpid());
    ASSERT_TRUE(m_inst.writeScript("MacOS/kvx-hipd", "#!/bin/sh\nexec sleep 600\n"));
    e2e::ActorFile::Wiring w = e2e::commandWiring(m_inst, m_inst.path("MacOS/kvx-hipd"), {"kvx-e2e-bounds-" + tag},
                                                  m_inst.root(), "kvx-e2e-boundsapp-" + tag);
    ASSERT_TRUE(e2e::startDaemon(m_daemon, m_inst, w));
  }

  e2e::Install m_inst;
  e2e::Daemon m_daemon;
};

// While one user's support bundle waits for its script (which here waits
// until the test releases it), root's "service status" and another long
// command are answered; the bundle's reply is the usual one once the script
// ends.
TEST_F(ServerBounds, OtherClientsAreServedWhileABundleScriptWaits) {
  const std::string started = m_inst.path("Logs/bundle-started");
  const std::string release = m_inst.path("Logs/bundle-release");
  ASSERT_TRUE(m_inst.writeScript("Resources/mac_sendbundle.sh",
                                 "#!/bin/sh\n: > \"$KVX_INSTALL_DIR/Logs/bundle-started\"\n"
                                 "while [ ! -e \"$KVX_INSTALL_DIR/Logs/bundle-release\" ]; do sleep 0.05; done\n"
                                 "exit 0\n"));
  startWithCommands();
  if (HasFatalFailure()) return;

  Outcome bundle;
  std::thread asker([&] { bundle = e2e::runHarbix(m_inst, {"support", "bundle"}, e2e::RunOptions(kNobody)); });
  // Released by the test once the others are answered, or after a while in
  // any case, so that a daemon that waits for the script cannot hang the test.
  std::atomic<bool> othersDone{false};
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    e2e::waitFor([&] { return othersDone.load(); }, 30000);
    released.store(true);
    e2e::writeFileMode(release, "", 0644);
  });
  const bool scriptStarted = e2e::waitFor([&] { return access(started.c_str(), F_OK) == 0; }, 20000);

  Outcome status = e2e::runHarbix(m_inst, {"service", "status"});
  Outcome log = e2e::runHarbix(m_inst, {"log", "read", "--ctld"});
  const bool answeredWhileWaiting = scriptStarted && !released.load();
  othersDone.store(true);
  releaser.join();
  asker.join();

  ASSERT_TRUE(scriptStarted) << m_daemon.output();
  EXPECT_TRUE(answeredWhileWaiting) << "the other clients were answered only once the script had ended";
  EXPECT_EQ(0, status.status) << status.err;
  EXPECT_EQ("running: false\norvex: false\ntunnel: false\n", status.out);
  EXPECT_EQ(0, log.status) << log.err;
  EXPECT_EQ("no logfile available\n", log.out);
  EXPECT_EQ(0, bundle.status) << bundle.err;
  EXPECT_EQ("output: support bundle file written to " + m_inst.root() + "Logs\n", bundle.out) << m_daemon.output();
  EXPECT_EQ(0, m_daemon.stop(20000)) << m_daemon.output();
}

}  // namespace
