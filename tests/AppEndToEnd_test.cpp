// End to end: the application core (with a fake desktop) against the real
// brenlod and the stand-in kvx-hipd in a temporary installation. The core
// runs on this thread as its main thread, its poll on the real background
// queue; its connections, the profile store, the rights (the real issuer,
// through a pkexec stand-in that runs it directly as root) and the
// credential envelope are the real ones.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "AppDelegate.h"
#include "AuthRights.h"
#include "support/AppFakes.h"
#include "support/E2E.h"
#include "support/StandinRig.h"

namespace {

using appfakes::FakePrefs;
using appfakes::FakeSystem;
using appfakes::FakeUI;

// The rights of one AuthRights over the given programs.
class IssuerRights : public RightsPort {
 public:
  explicit IssuerRights(const AuthRights::Programs& programs) : m_rights(programs) {}
  int32_t init_auth() override { return m_rights.init(); }
  int32_t acquire_right() override { return m_rights.acquire(); }
  std::string auth_string() override { return m_rights.authString(); }
  void release_right() override { m_rights.release(); }

 private:
  AuthRights m_rights;
};

class AppEndToEnd : public ::testing::Test, protected e2e::StandinRig {
 protected:
  void SetUp() override {
    if (!standinBuilt() || e2e::programPath("kvx-authgrant").empty()) GTEST_SKIP() << "programs not built";
    if (geteuid() != 0) GTEST_SKIP() << "the token issuer runs as root";
    prepareStandin();
    ASSERT_TRUE(m_inst.writeFile("Profiles/profile-1/profile_name", "Home\n"));
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kvx-e2e -keyout '" +
                      m_inst.path("key.pem") + "' -out '" + m_inst.path("Profiles/profile-1/scmp.pem") +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));

    // Grants go to a store of this test's own.
    ASSERT_TRUE(m_inst.makeDir("run", 0700));
    m_runDir = m_inst.path("run/");
    setenv("KVX_RUN_DIR", m_runDir.c_str(), 1);
    ASSERT_TRUE(m_inst.writeScript("pkexec", "#!/bin/sh\nexec \"$@\"\n"));
    m_issuer = e2e::programPath("kvx-authgrant");

    startFakeApp();
    startDaemon(false, true, {"KVX_RUN_DIR=" + m_runDir});
  }

  void TearDown() override {
    if (m_app) {
      m_app->applicationWillTerminate();
      m_dispatch.stopBackground();
      m_app.reset();
    }
    m_notices.reset();
    m_commands.reset();
    stopStandin();
    unsetenv("KVX_RUN_DIR");
  }

  // Builds the ports and the application object, as the desktop's main
  // does: the command connection first.
  void startApp() {
    m_commands.reset(new CtldCommandPort());
    m_notices.reset(new HipdUserNotificationPort());
    m_rights.reset(new IssuerRights(AuthRights::Programs{m_inst.path("pkexec"), m_issuer}));
    m_system.euid = m_system.console = 1000;
    m_app.reset(new AppDelegate(AppPorts{*m_commands, *m_notices, *m_rights, m_ui, m_dispatch, m_files, m_prefs,
                                         m_system}));
  }

  // Runs the main thread's tasks until pred holds or timeoutMs passed.
  bool pumpUntil(const std::function<bool()>& pred, long long timeoutMs = 20000) {
    const long long end = get_monotonic_time() + timeoutMs * 1000;
    for (;;) {
      m_dispatch.runMainTasks();
      if (pred()) return true;
      if (get_monotonic_time() > end) return false;
      m_dispatch.waitForMainTask(50);
    }
  }

  int alertsWith(const std::string& text) {
    int n = 0;
    for (const AlertRequest& a : m_ui.alerts) n += a.informative == text;
    return n;
  }

  std::string m_runDir, m_issuer;
  QueuedDispatcher m_dispatch;
  FakeUI m_ui;
  StoreProfileFiles m_files;
  FakePrefs m_prefs;
  FakeSystem m_system;
  std::unique_ptr<CtldCommandPort> m_commands;
  std::unique_ptr<HipdUserNotificationPort> m_notices;
  std::unique_ptr<IssuerRights> m_rights;
  std::unique_ptr<AppDelegate> m_app;
};

TEST_F(AppEndToEnd, PollNoticesAndSignInAgainstBrenlodAndTheStandin) {
  startApp();
  ASSERT_TRUE(m_app->applicationWillFinishLaunching({"KorvaneNetworksHIP"})) << m_daemon.output();
  EXPECT_TRUE(m_app->context().g_PendingNotify.snapshot().empty()) << "the rights layer is there";
  m_app->applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return !m_ui.images.empty(); }));
  EXPECT_EQ("hipGray", m_ui.images.back()) << "nothing runs yet";
  EXPECT_TRUE(m_app->validateMenuItem(AppAction::Start));

  // Start: the administrator token from the real issuer, "service start",
  // and the poll sees the service come up.
  m_app->perform(AppAction::Start);
  ASSERT_TRUE(pumpUntil([&] { return m_app->context().g_isDaemonRunning.load(); }, 30000)) << m_daemon.output();
  ASSERT_TRUE(pumpUntil([&] { return m_ui.images.back() == "hipColor_Red"; })) << "running, no tunnel yet";
  EXPECT_FALSE(m_app->validateMenuItem(AppAction::Start));
  EXPECT_TRUE(m_app->validateMenuItem(AppAction::Stop));
  ASSERT_TRUE(waitStandinConnected()) << hipLog();

  // A notice pushed by the stand-in reaches the alert queue once.
  EXPECT_NE(std::string::npos, command("push warning Disk almost full").find("push ok")) << results();
  ASSERT_TRUE(pumpUntil([&] { return alertsWith("Disk almost full") == 1; })) << m_daemon.output();
  const size_t passes = m_ui.images.size();
  ASSERT_TRUE(pumpUntil([&] { return m_ui.images.size() >= passes + 3; }));
  EXPECT_EQ(1, alertsWith("Disk almost full"));
  EXPECT_EQ("pellux", m_ui.alerts.back().title);

  // A sign-in request: the item and the window; the credentials the user
  // types reach the stand-in, the password sealed.
  EXPECT_NE(std::string::npos, command("request-auth yes").find("request-auth ok"));
  ASSERT_TRUE(pumpUntil([&] { return m_ui.visible(AppWindow::SignIn) && m_ui.menuHas(AppAction::SignIn); }));
  EXPECT_EQ("User Authentication: Home", m_ui.windows[AppWindow::SignIn].how.title);
  const std::string password = "e2e-Secret-\xC3\xA4";
  m_ui.texts[TextControl::SignInUserName] = "alice";
  m_ui.texts[TextControl::SignInPassword] = password;
  m_app->poll().onSaveButtonSignIn();
  ASSERT_TRUE(e2e::waitFor([&] { return results().find("credentials credentials ok") != std::string::npos; }, 20000))
      << hipLog();
  EXPECT_NE(std::string::npos, results().find("credentials credentials ok authRequestID="));
  EXPECT_NE(std::string::npos, results().find(" username=alice "));
  EXPECT_TRUE(m_daemon.waitForLog("UAUTH: Successfully sent message to hipd that creds ready", 10000));

  // The outcome ends the request.
  EXPECT_NE(std::string::npos, command("auth-result yes").find("auth-result ok"));
  ASSERT_TRUE(pumpUntil([&] {
    return m_app->context().uauthAuthorized.load() && !m_ui.menuHas(AppAction::SignIn) &&
           !m_ui.visible(AppWindow::SignIn);
  }));

  // Neither the password nor the token shows in any log.
  EXPECT_EQ(std::string::npos, m_daemon.output().find(password));
  EXPECT_EQ(std::string::npos, hipLog().find(password));
  const std::string token = m_rights->auth_string();
  ASSERT_EQ(64u, token.size());
  EXPECT_EQ(std::string::npos, m_daemon.output().find(token));
}

// brenlod frozen (SIGSTOP) while an invitation is opened: the command gets
// no reply in its 30 s and the user is told so, not that saving failed, and
// nothing follows (no service restart). Once brenlod goes on it carries out
// what it was sent; the late reply changes nothing in the application: no
// second notice, and later commands get their own replies.
TEST_F(AppEndToEnd, AnInvitationAFrozenBrenlodNeverAnsweredIsReportedAsUnanswered) {
  startApp();
  ASSERT_TRUE(m_app->applicationWillFinishLaunching({"KorvaneNetworksHIP"})) << m_daemon.output();
  e2e::Freeze freeze(m_daemon);
  ASSERT_TRUE(freeze.frozen());

  const long long start = get_monotonic_time();
  m_app->onEventURL("kvxhip:/v1/activate?host=orvex.frozen.example&code=INV-4714&name=Frozen");
  EXPECT_LT(get_monotonic_time() - start, 90000000LL);
  EXPECT_EQ(std::vector<std::string>{"No answer from the service."}, m_app->context().g_PendingNotify.snapshot());

  freeze.resume();
  // A later command gets its own reply, after brenlod has read the earlier
  // ones on the same connection.
  m_app->context().log("after the freeze");
  EXPECT_TRUE(m_daemon.waitForLog("text=after the freeze", 20000))
      << "brenlod " << (m_daemon.running() ? std::string("still runs") : "ended: " + std::to_string(m_daemon.waitExit(0)))
      << "\n" << m_daemon.output();
  m_app->applicationDidFinishLaunching();
  ASSERT_TRUE(pumpUntil([&] { return m_ui.images.size() >= 3; }));
  EXPECT_EQ(1, alertsWith("No answer from the service."));
  EXPECT_EQ(0, alertsWith("Saving invitation failed."));
  EXPECT_EQ(0, m_daemon.countLog("restarting daemon to load new settings")) << m_daemon.output();
}

}  // namespace
