// The status poll headless: the icon rule, notices shown once each in
// arrival order, and the sign-in from request to credentials.
#include "StatusPoll.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/AppFakes.h"
#include "support/TestFiles.h"

namespace {

using appfakes::AppRig;

// The rows fix the order of the rules. A service that is not running gives gray whatever the other
// flags say, then a missing tunnel gives red, then a missing orvex gives yellow. With all three
// up, authorized gives green even while a request is open, an open request without authorization
// gives red, and neither of them gives the plain hipColor.
TEST(StatusIcon, FirstRuleThatAppliesChoosesTheImage) {
  struct Case {
    bool running, tunnel, orvex, authorized, requested;
    const char* image;
  } cases[] = {
      {false, true, true, true, false, "hipGray"},
      {false, false, false, false, true, "hipGray"},
      {true, false, true, true, false, "hipColor_Red"},
      {true, false, false, false, false, "hipColor_Red"},
      {true, true, false, true, false, "hipColor_Yellow"},
      {true, true, true, true, false, "hipColor_Green"},
      {true, true, true, true, true, "hipColor_Green"},
      {true, true, true, false, true, "hipColor_Red"},
      {true, true, true, false, false, "hipColor"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.image, StatusPoll::status_image(c.running, c.tunnel, c.orvex, c.authorized, c.requested))
        << c.running << c.tunnel << c.orvex << c.authorized << c.requested;
  }
}

TEST(StatusIcon, EachPassSetsTheImageFromTheServiceStatus) {
  AppRig rig;
  rig.pass();
  EXPECT_EQ("hipGray", rig.ui.images.back());
  rig.commands.running = rig.commands.tunnel = rig.commands.orvex = true;
  rig.pass();
  EXPECT_EQ("hipColor", rig.ui.images.back());
  // brenlod not answering: the last known state stays.
  rig.commands.statusOk = false;
  // If the poll used this value in spite of the failed status call, the image would fall back to
  // hipGray, so the unchanged hipColor shows that the whole answer is ignored.
  rig.commands.running = false;
  rig.pass();
  EXPECT_EQ("hipColor", rig.ui.images.back());
  EXPECT_EQ(3, rig.dispatch.backgroundPosts) << "each pass schedules the next";
}

TEST(Notices, ShownOnceEachInArrivalOrder) {
  AppRig rig;
  // The empty text in the list is taken like the others but must not raise an alert: four notices
  // from the service and one queued text give four alerts.
  rig.notices.messages = {"first", "", "second", "third"};
  // Text already waiting in the context goes ahead of what the pass fetches, although the fake
  // service had its messages first.
  rig.ctx().g_PendingNotify.append("queued by an action");
  rig.pass();
  EXPECT_TRUE(rig.notices.messages.empty());
  EXPECT_EQ((std::vector<std::string>{"queued by an action", "first", "second", "third"}), rig.ui.alertTexts());
  for (const AlertRequest& a : rig.ui.alerts) {
    EXPECT_EQ("pellux", a.title);
    EXPECT_EQ("", a.message);
    EXPECT_EQ(std::vector<std::string>{"OK"}, a.buttons);
  }
  // Further passes find both sources drained, so the count must stay at four.
  rig.pass();
  rig.pass();
  EXPECT_EQ(4u, rig.ui.alerts.size()) << "nothing is shown twice";
}

TEST(Notices, NoticesArrivingWhileAnAlertIsUpWaitTheirTurn) {
  AppRig rig;
  rig.notices.messages = {"one", "two"};
  // While "one" is up (a nested event loop of the desktop), the next pass
  // runs and its tasks run too.
  rig.ui.duringAlert = [&] {
    // The assignment replaces the fake's list. That "two" is still shown later means the outer
    // pass had taken both messages before it raised the first alert.
    rig.notices.messages = {"three"};
    rig.pass();
    // The inner pass may only queue "three"; the single alert counted here is "one", which is
    // still up.
    EXPECT_EQ(1u, rig.ui.alerts.size()) << "no alert on top of the one that is up";
  };
  rig.pass();
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), rig.ui.alertTexts());
  EXPECT_EQ(0u, rig.ctx().alerts.waiting());
}

// Starts each test with two profiles and running, tunnel and orvex all up, so that by the icon
// rule the image depends only on the authorized and requested flags.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.twoProfiles();
    rig.commands.running = rig.commands.tunnel = rig.commands.orvex = true;
  }
  // Counts the calls that show the window rather than its visibility, so a window raised again on
  // every pass would be noticed.
  int signInShows() { return rig.ui.windows[AppWindow::SignIn].shows; }
  // Adds each comparison as 0 or 1, which counts the log lines equal to the exact text; each new
  // request is expected to add one.
  int requestLogs() {
    int n = 0;
    for (const std::string& l : rig.commands.logs) n += l == "UAuth_GUI: User Auth Credentials Requested";
    return n;
  }
  AppRig rig;
};

TEST_F(SignIn, ARequestShowsTheItemAndTheWindowOnce) {
  rig.pass();
  EXPECT_FALSE(rig.ui.menuHas(AppAction::SignIn));
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));

  rig.notices.requested = true;
  // The request stays open over three passes, yet the log line and the window must come once: the
  // change to requested triggers them, not the state itself.
  for (int i = 0; i < 3; ++i) rig.pass();
  EXPECT_EQ(1, requestLogs());
  EXPECT_EQ(1, signInShows());
  EXPECT_TRUE(rig.ui.menuHas(AppAction::SignIn));
  EXPECT_EQ(AppAction::SignIn, rig.ui.menu.back().action);
  EXPECT_EQ("Sign In", rig.ui.menu.back().title);
  const WindowRequest& how = rig.ui.windows[AppWindow::SignIn].how;
  EXPECT_EQ("User Authentication: Home", how.title);
  EXPECT_TRUE(how.centre);
  EXPECT_TRUE(how.onTop);
  EXPECT_EQ(TextControl::SignInUserName, how.focus);
  EXPECT_EQ("hipColor_Red", rig.ui.images.back());

  // Cancelled: the window stays closed while the request stays open; the
  // item stays; the menu item brings it back.
  rig.ui.texts[TextControl::SignInUserName] = "alice";
  rig.ui.texts[TextControl::SignInPassword] = "pw";
  rig.app.poll().onCancelSignIn();
  // The button handlers are followed by runMain before the checks, so that work posted to the main
  // queue has taken effect.
  rig.dispatch.runMain();
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_EQ("", rig.ui.texts[TextControl::SignInUserName]);
  EXPECT_EQ("", rig.ui.texts[TextControl::SignInPassword]);
  // The request is still open but no longer new, so this pass must neither show the window again
  // nor drop the menu item.
  rig.pass();
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_TRUE(rig.ui.menuHas(AppAction::SignIn));
  EXPECT_TRUE(rig.notices.creds.empty());
  rig.app.perform(AppAction::SignIn);
  rig.dispatch.runMain();
  EXPECT_TRUE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_TRUE(rig.commands.logged("entering user credentials for user auth"));

  // Authorized: item and window go, the icon turns green.
  rig.notices.set_user_auth_authorized(true);
  rig.pass();
  EXPECT_FALSE(rig.ui.menuHas(AppAction::SignIn));
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_EQ("hipColor_Green", rig.ui.images.back());
  // The cleared flag is what lets the next request count as a new one; if it stayed set, the
  // second log line and window below would not come.
  EXPECT_FALSE(rig.ctx().uauthCredentialsRequested);

  // A new request after the end of the last one shows the window again.
  rig.notices.set_auth_request(true);
  rig.pass();
  EXPECT_EQ(2, requestLogs());
  EXPECT_TRUE(rig.ui.visible(AppWindow::SignIn));
}

TEST_F(SignIn, TheWindowTitleNeedsTheActiveNameFromTheStore) {
  // The poll's pass reads the store when no list was read yet.
  ASSERT_TRUE(rig.ctx().profiles().currentName.empty());
  rig.notices.requested = true;
  rig.pass();
  EXPECT_EQ("User Authentication: Home", rig.ui.windows[AppWindow::SignIn].how.title);
}

// Adds a real certificate to the sign-in fixture, so the password is really encrypted. The key
// pair is made once for the whole suite and shared by its tests, which needs the openssl command
// on the path; each test then assigns the file to a profile of its own rig.
class Credentials : public SignIn {
 protected:
  static void SetUpTestSuite() {
    s_dir = new testsupport::TempDir("kvx-signin");
    // The -nodes option leaves the key without a passphrase, so openssl does not stop to ask for
    // one. The paths are in single quotes for the shell, and the output is discarded, which leaves
    // the exit status as the only sign of failure.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kvx-signin -keyout '" +
                      s_dir->path("key.pem") + "' -out '" + s_dir->path("scmp.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    // The override hides the base version, so without this call the profiles and the service flags
    // would not be set.
    SignIn::SetUp();
    rig.files.certificates["profile-1"] = s_dir->path("scmp.pem");
    rig.ui.texts[TextControl::SignInUserName] = "alice";
    rig.ui.texts[TextControl::SignInPassword] = "p\xC3\xA4ss";
  }
  static testsupport::TempDir* s_dir;
};

testsupport::TempDir* Credentials::s_dir = nullptr;

TEST_F(Credentials, ThePasswordGoesSealedForTheProfileActiveNow) {
  rig.notices.requested = true;
  rig.pass();
  // The active profile changes after the window was shown: the envelope is
  // made for the profile active when the user signs in.
  rig.files.certificates.erase("profile-1");
  rig.files.certificates["profile-2"] = s_dir->path("scmp.pem");
  rig.files.activeDir = "profile-2";
  rig.app.poll().onSaveButtonSignIn();
  rig.dispatch.runMain();
  ASSERT_EQ(1u, rig.notices.creds.size());
  EXPECT_EQ("alice", rig.notices.creds[0].first);
  // Position 0 means that the text starts with the PEM header, not merely that it contains it.
  EXPECT_EQ(0u, rig.notices.creds[0].second.find("-----BEGIN PKCS7-----\n"));
  EXPECT_EQ(std::string::npos, rig.notices.creds[0].second.find("p\xC3\xA4ss"));
  EXPECT_TRUE(rig.commands.logged(s_dir->path("scmp.pem")));
  EXPECT_TRUE(rig.commands.logged("UAUTH: Successfully sent message to hipd that creds ready"));
  EXPECT_EQ("", rig.ui.texts[TextControl::SignInUserName]);
  EXPECT_EQ("", rig.ui.texts[TextControl::SignInPassword]);
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_TRUE(rig.ctx().uauthCredentialsRequested) << "the flags follow kvx-hipd, not the send";
}

TEST_F(Credentials, NothingIsSentWithoutAUsableCertificate) {
  struct Case {
    const char* what;
    std::string activeDir;
    bool certificate;
  } cases[] = {
      {"no active profile", "", false},
      {"no plain folder of the store", "profile-9", false},
      {"missing certificate", "profile-1", true},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case keeps a log line of one case from satisfying the check of the
    // next.
    AppRig r;
    r.files.activeDir = c.activeDir;
    // Only the third case gets an entry, and it names a file the suite does not create: the
    // profile resolves, but reading the certificate fails.
    if (c.certificate) r.files.certificates[c.activeDir] = s_dir->path("missing.pem");
    r.ui.texts[TextControl::SignInPassword] = "pw";
    r.app.poll().passwordActionTriggered();
    EXPECT_TRUE(r.notices.creds.empty()) << c.what;
    EXPECT_TRUE(r.commands.logged("UAUTH: Failed to encrypt password")) << c.what;
  }
}

TEST_F(Credentials, NoAnswerFromBrenlodIsLogged) {
  rig.notices.credsOk = false;
  rig.app.poll().onSaveButtonSignIn();
  // The fake records the attempt even though it reports failure, so a size of one also shows that
  // the send is not repeated.
  EXPECT_EQ(1u, rig.notices.creds.size());
  EXPECT_TRUE(rig.commands.logged("UAUTH: Failed to tell hipd creds ready"));
}

}  // namespace
