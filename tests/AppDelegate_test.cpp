// The application object headless: launch checks over flags and user IDs,
// termination, the preference-seeded profile, the status menu and its
// actions, and invitation URLs.
#include "AppDelegate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/AppFakes.h"

namespace {

using appfakes::AppRig;
using appfakes::token;

// ---- launch checks

struct LaunchCase {
  // Also the last part of the listed test name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  // The flags alone; the test puts the program path in front of them.
  std::vector<std::string> args;
  uint32_t euid;
  // The console owner's user ID; -1 stands for an owner that could not be found out.
  int console;
  // Whether the faked change of user succeeds. Cases that expect no attempt leave it true.
  bool changeUserOk;
  // expected
  bool runs;
  int sleepSeconds;  // 0: no wait before the exit
  // The IDs a change was attempted to, failed attempts included: RootThatCannotBecomeTheUserExits
  // expects 1000 here although its change fails.
  std::vector<uint32_t> changedTo;
  std::vector<std::string> logs;  // lines that must be logged
  std::string lockPath;           // when it runs
};

// The case's name stands for it in test listings: the default printer dumps
// the object's bytes, pointers included, so the listed name changed with
// every build.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: the test body builds a new AppRig for each case, so no log line or exit carries
// over from one case to the next.
class LaunchChecks : public ::testing::TestWithParam<LaunchCase> {};

// The two outcomes leave opposite traces. A launch that goes on records no exit and takes one
// lock; one that ends records a single exit with status 0 and takes no lock.
TEST_P(LaunchChecks, DecideWhoRunsAndWhetherToGoOn) {
  const LaunchCase& c = GetParam();
  AppRig rig;
  rig.system.euid = c.euid;
  rig.system.console = c.console;
  rig.system.changeUserOk = c.changeUserOk;
  rig.system.lockDir = "/run/user/x/";
  // The program path stands where argv[0] would, so a case's own flags begin at index 1.
  std::vector<std::string> args{"/opt/KorvaneNetworksHIP/MacOS/KorvaneNetworksHIP"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  EXPECT_EQ(c.runs, rig.app.applicationWillFinishLaunching(args));
  EXPECT_EQ(c.changedTo, rig.system.changedTo);
  if (!c.runs) {
    EXPECT_TRUE(rig.system.setUIDs.empty()) << "never a bare change of the user ID";
  }
  for (const std::string& line : c.logs) EXPECT_TRUE(rig.commands.logged(line)) << line;
  if (c.runs) {
    EXPECT_TRUE(rig.system.exits.empty());
    // An ASSERT, because the next line reads element 0 and must not be reached with an empty list.
    ASSERT_EQ(1u, rig.system.lockPaths.size());
    EXPECT_EQ(c.lockPath, rig.system.lockPaths[0]);
    // The descriptor has to stay in the context: applicationWillTerminate releases the lock
    // through it.
    EXPECT_EQ(rig.system.lockFD, rig.ctx().g_lockFD);
    EXPECT_EQ(AppDelegate::status_menu().size(), rig.ui.menu.size());
  } else {
    EXPECT_EQ(std::vector<int>{0}, rig.system.exits);
    EXPECT_TRUE(rig.system.lockPaths.empty());
    // Whole lists are compared, so an unwanted wait fails as well: 10 asks for exactly {10}, and 0
    // for an empty list.
    EXPECT_EQ(c.sleepSeconds ? std::vector<int>{c.sleepSeconds} : std::vector<int>{}, rig.system.sleeps);
  }
  // The connections are made again only after a change of user.
  const bool changed = c.runs && !c.changedTo.empty();
  // Both conditions count. RootForTheConsoleUserBecomesThatUser changes and runs, so it expects 1;
  // RootFromLaunchdBecomesTheUserWhollyBeforeWaiting changes too but then exits, so it expects 0.
  EXPECT_EQ(changed ? 1 : 0, rig.commands.disconnects);
  EXPECT_EQ(changed ? 1 : 0, rig.notices.reconnects);
}

// The lock file carries the ID the application ends up with: root that became 1000 locks
// hip-1000.lock, while -uidAny under 1001 keeps its own ID and locks hip-1001.lock. Of -uidAny and
// -uidVerify the later one wins. In the cases that end, -fld brings the wait of 10 seconds. An
// unknown console owner, -1, becomes 4294967295 (2^32 - 1) as an unsigned 32-bit ID; it matches no
// ordinary user, and root's attempt to change to it is expected to fail.
const LaunchCase kLaunchCases[] = {
    {"ConsoleUserNoArguments", {}, 1000, 1000, true, true, 0, {},
     {"user from /dev/console, uid=1000", "loading app, ourUID=1000 desiredUID=1000 verifyUID=true"},
     "/run/user/x/hip-1000.lock"},
    {"RootForTheConsoleUserBecomesThatUser", {}, 0, 1000, true, true, 0, {1000},
     {"loading app, ourUID=0 desiredUID=1000 verifyUID=true"}, "/run/user/x/hip-1000.lock"},
    {"RootThatCannotBecomeTheUserExits", {}, 0, 1000, false, false, 0, {1000},
     {"could not setuid to desired user, exiting now"}, ""},
    {"OtherUserFromLaunchdWaitsThenExits", {"-fld"}, 1001, 1000, false, false, 10, {1000},
     {"forcibly changing uid to 1000", "agent GUI no longer can respawn itself",
      "requested respawn to change users, sleeping 10sec before exiting"},
     ""},
    {"RootFromLaunchdBecomesTheUserWhollyBeforeWaiting", {"-uidVerify", "-fld"}, 0, 1000, true, false, 10, {1000},
     {"forcibly changing uid to 1000", "requested respawn to change users, sleeping 10sec before exiting"}, ""},
    {"OtherUserExitsAtOnce", {}, 1001, 1000, true, false, 0, {},
     {"agent GUI no longer can respawn itself", "requested respawn to change users, exiting now"}, ""},
    {"RootAtTheConsoleAbandons", {}, 1000, 0, true, false, 0, {},
     {"abandoning client app that was run with root as the desired user"}, ""},
    {"RootAtTheConsoleFromLaunchdWaits", {"-fld"}, 1000, 0, true, false, 10, {},
     {"abandoning client app that was run with root as the desired user"}, ""},
    {"UidAnyAfterUidVerifyTurnsVerificationOff", {"-uidVerify", "-uidAny"}, 1001, 1000, true, true, 0, {},
     {"user specified -uidAny flag to suppress uid verification",
      "loading app, ourUID=1001 desiredUID=1000 verifyUID=false", "warning: -uidAny specified, now running as bob"},
     "/run/user/x/hip-1001.lock"},
    {"UidVerifyAfterUidAnyTurnsItOnAgain", {"-uidAny", "-uidVerify"}, 1001, 1000, true, false, 0, {},
     {"user specified -uidAny flag to suppress uid verification",
      "loading app, ourUID=1001 desiredUID=1000 verifyUID=true", "requested respawn to change users, exiting now"},
     ""},
    {"UidAnyAsRoot", {"-uidAny"}, 0, 1000, true, true, 0, {},
     {"warning: -uidAny specified and getuid()=0, now running as root"}, "/run/user/x/hip-0.lock"},
    {"UidAnyWithoutAccount", {"-uidAny"}, 1002, 1000, true, true, 0, {},
     {"warning: -uidAny specified and cannot resolve uid=1002"}, "/run/user/x/hip-1002.lock"},
    {"UnknownConsoleOwnerIsAnotherUser", {}, 1000, -1, true, false, 0, {},
     {"could not stat /dev/console", "loading app, ourUID=1000 desiredUID=4294967295 verifyUID=true"}, ""},
    {"UnknownConsoleOwnerNeverBecomesAUser", {}, 0, -1, false, false, 0, {4294967295u},
     {"could not setuid to desired user, exiting now"}, ""},
    {"RespawnFlagIsIgnored", {"-respawn"}, 1000, 1000, true, true, 0, {}, {}, "/run/user/x/hip-1000.lock"},
};

// The lambda replaces the default numbering with the case's name, giving tests such as
// Table/LaunchChecks.DecideWhoRunsAndWhetherToGoOn/UidAnyAsRoot, which can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Table, LaunchChecks, ::testing::ValuesIn(kLaunchCases),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

// Runs the same failure with and without -fld: the alert, the log line and exit status 0 are the
// same, and just the 10 second wait depends on the flag. The menu stays empty because the launch
// ends before it is built.
TEST(LaunchFailures, NoConnectionAlertsLogsAndExits) {
  for (bool fromLaunchd : {false, true}) {
    AppRig rig;
    rig.notices.isConnected = false;
    std::vector<std::string> args{"app"};
    if (fromLaunchd) args.push_back("-fld");
    EXPECT_FALSE(rig.app.applicationWillFinishLaunching(args));
    // Stops the test here if no alert came, since the lines below read alerts[0].
    ASSERT_EQ(1u, rig.ui.alerts.size());
    EXPECT_EQ("pellux", rig.ui.alerts[0].title);
    EXPECT_EQ("", rig.ui.alerts[0].message);
    EXPECT_EQ("Could not connect to background process", rig.ui.alerts[0].informative);
    EXPECT_EQ(std::vector<std::string>{"OK"}, rig.ui.alerts[0].buttons);
    EXPECT_TRUE(rig.commands.logged("Could not connect to background process"));
    EXPECT_EQ(fromLaunchd ? std::vector<int>{10} : std::vector<int>{}, rig.system.sleeps);
    EXPECT_EQ(std::vector<int>{0}, rig.system.exits);
    EXPECT_TRUE(rig.ui.menu.empty());
  }
}

TEST(LaunchFailures, ALockHeldElsewhereEndsTheSecondInstance) {
  AppRig rig;
  // A descriptor of -1 is how the lock attempt reports failure; lockLines holds the text that
  // comes with it, and the test expects the application to pass that text on to the log.
  rig.system.lockFD = -1;
  rig.system.lockLines = {"could not acquire lock file, probably another instance is running: /run/user/1000/hip-1000.lock"};
  EXPECT_FALSE(rig.app.applicationWillFinishLaunching({"app", "-fld"}));
  EXPECT_TRUE(rig.commands.logged(rig.system.lockLines[0]));
  // The application adds a line of its own after the one from the lock attempt. This test sets
  // neither a lock folder nor a user ID, so the path rests on AppRig's defaults.
  EXPECT_TRUE(rig.commands.logged("exiting app, could not acquire process lock file: /run/user/1000/hip-1000.lock"));
  EXPECT_EQ(std::vector<int>{0}, rig.system.exits);
  EXPECT_TRUE(rig.system.sleeps.empty()) << "no wait, even from launchd";
  EXPECT_EQ(-1, rig.ctx().g_lockFD);
}

// Unlike a missing connection or a held lock, a failed start of the rights layer does not end the
// launch. It leaves one notice in g_PendingNotify, and the return value stays true.
TEST(LaunchFailures, WithoutTheRightsLayerItRunsWithANotice) {
  AppRig rig;
  rig.rights.initStatus = kAuthStatusInternal;
  EXPECT_TRUE(rig.app.applicationWillFinishLaunching({"app"}));
  EXPECT_EQ(std::vector<std::string>{"Cannot connect to MacOS authorization server"},
            rig.ctx().g_PendingNotify.snapshot());
}

// Follows one application object from launch to termination. The order matters: the launch takes
// the lock, finishing the launch starts the poll, and termination has to undo both.
TEST(Lifecycle, FinishingStartsThePollAndTerminatingReleasesTheLock) {
  AppRig rig;
  rig.twoProfiles();
  ASSERT_TRUE(rig.app.applicationWillFinishLaunching({"app"}));
  // Made visible beforehand, since otherwise the check that finishing the launch hides the window
  // would pass without any work done.
  rig.ui.windows[AppWindow::About].visible = true;
  rig.app.applicationDidFinishLaunching();
  EXPECT_FALSE(rig.ui.visible(AppWindow::About));
  EXPECT_EQ(1, rig.commands.statusCalls) << "the first pass runs at once";
  EXPECT_EQ(1, rig.dispatch.backgroundPosts) << "and schedules the next";
  EXPECT_EQ(rig.commands.details[""], rig.ctx().g_Config);

  rig.app.applicationWillTerminate();
  // The descriptor is handed back exactly once and the field then goes to -1, the same value it
  // has when no lock was obtained.
  EXPECT_EQ(std::vector<int>{rig.system.lockFD}, rig.system.released);
  EXPECT_EQ(-1, rig.ctx().g_lockFD);
  EXPECT_TRUE(rig.commands.logged("pellux: terminating normally"));
  EXPECT_EQ(1, rig.commands.disconnects);
  // Asks for a pass directly. A poll still alive would post its successor and raise the count to
  // 2; it stays at the 1 from the launch.
  rig.app.poll().updateMenuBarIcon();
  EXPECT_EQ(1, rig.dispatch.backgroundPosts) << "no pass after termination";
}

// ---- the preference-seeded profile

TEST(PreferenceProfile, CreatedWithTheDefaultPortWhenNoneIsGiven) {
  // Goes through the whole launch instead of calling checkForDefaultsProfileKeys, which shows that
  // the launch itself makes the check.
  AppRig rig;
  // Code, name and host are enough. With profile.port left out, the command below is expected to
  // carry port 8096.
  rig.prefs.values = {{"profile.code", "INV-1"}, {"profile.name", "Corp"}, {"profile.host", "orvex.corp"}};
  rig.commands.created = "Corp";
  ASSERT_TRUE(rig.app.applicationWillFinishLaunching({"app"}));
  EXPECT_EQ(1, rig.rights.acquires);
  // The comparison fixes the order as well as the content: first the lookup of a profile with that
  // name, then the creation with the token, and last the restart that makes the daemon load it.
  EXPECT_EQ((std::vector<std::string>{"profiledetails Corp",
                                      "profilecreate " + token() +
                                          " Corp rename orvex.corp:8096 net= code=INV-1 level= activate",
                                      "servicebounce plain"}),
            rig.commands.calls);
  EXPECT_EQ(std::vector<std::string>{"created profile with initial name: Corp"}, rig.ctx().g_PendingNotify.snapshot());
  EXPECT_TRUE(rig.commands.logged("restarting daemon to load new settings"));
  EXPECT_EQ(1, rig.ui.deactivations);
}

// Each row breaks one condition: no host, no code, or a profile of that name already there. A port
// does not make up for the missing host, as the first row shows.
TEST(PreferenceProfile, NothingHappensWithoutAllThreeKeysOrWhenTheProfileExists) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> prefs;
    bool exists;
  } cases[] = {
      {"no host", {{"profile.code", "C"}, {"profile.name", "Corp"}, {"profile.port", "9"}}, false},
      {"no code", {{"profile.host", "h"}, {"profile.name", "Corp"}}, false},
      {"exists", {{"profile.code", "C"}, {"profile.name", "Corp"}, {"profile.host", "h"}}, true},
  };
  for (const Case& c : cases) {
    AppRig rig;
    rig.prefs.values = c.prefs;
    // The lookup finds a profile when the fake has details under its name; in the other rows it
    // finds none.
    if (c.exists) rig.commands.details["Corp"] = {"profile_name=Corp"};
    rig.app.checkForDefaultsProfileKeys();
    EXPECT_TRUE(rig.commands.callsOf("profilecreate").empty()) << c.what;
    // No rights may be asked for either, or the user would face a dialog at launch with nothing to
    // create.
    EXPECT_EQ(0, rig.rights.acquires) << c.what;
  }
}

// Calls the check directly, without a launch, in two separate rigs, so the second starts with no
// command or notice from the first.
TEST(PreferenceProfile, GivenPortIsUsedAndACancelledDialogCreatesNothing) {
  AppRig rig;
  rig.prefs.values = {{"profile.code", "C"}, {"profile.name", "Corp"}, {"profile.host", "h"}, {"profile.port", "9443"}};
  rig.commands.created = "Corp";
  rig.app.checkForDefaultsProfileKeys();
  ASSERT_EQ(1u, rig.commands.callsOf("profilecreate").size());
  // The spaces on both sides make the search match the whole address field; h:94430 or xh:9443
  // would not pass.
  EXPECT_NE(std::string::npos, rig.commands.callsOf("profilecreate")[0].find(" h:9443 "));

  AppRig cancelled;
  cancelled.prefs.values = rig.prefs.values;
  cancelled.rights.acquireStatus = kAuthStatusCanceled;
  cancelled.app.checkForDefaultsProfileKeys();
  EXPECT_TRUE(cancelled.commands.callsOf("profilecreate").empty());
  // Cancelling is the user's own choice, so it leaves no notice, just as with Stop below.
  EXPECT_TRUE(cancelled.ctx().g_PendingNotify.snapshot().empty());
}

// ---- the status menu

TEST(StatusMenu, ItemsInOrderWithoutQuitOrSignIn) {
  std::vector<MenuEntry> menu = AppDelegate::status_menu();
  std::vector<std::string> titles;
  // A separator is recognised by its action, and "-" stands in for it, so the comparison does not
  // depend on what title a separator has.
  for (const MenuEntry& e : menu) titles.push_back(e.action == AppAction::Separator ? "-" : e.title);
  EXPECT_EQ((std::vector<std::string>{"About", "-", "Start HIP service", "Stop HIP service", "-",
                                      "Reset HIP service", "Configure..."}),
            titles);
}

// Three passes in a row on one rig. The service is seen running, then stopped, and then a poll
// fails; the enabled items have to follow the last poll that succeeded.
TEST(StatusMenu, StartAndStopFollowTheLastPoll) {
  AppRig rig;
  rig.commands.running = true;
  rig.pass();
  EXPECT_FALSE(rig.app.validateMenuItem(AppAction::Start));
  EXPECT_TRUE(rig.app.validateMenuItem(AppAction::Stop));
  EXPECT_TRUE(rig.app.validateMenuItem(AppAction::Reset));
  rig.commands.running = false;
  rig.pass();
  EXPECT_TRUE(rig.app.validateMenuItem(AppAction::Start));
  EXPECT_FALSE(rig.app.validateMenuItem(AppAction::Stop));
  // A failed poll keeps the last known state.
  rig.commands.running = true;
  // The fake now says the service runs, but the status call fails. Start staying enabled shows
  // that the earlier "stopped" was kept, because a state taken from this pass would disable it.
  rig.commands.statusOk = false;
  rig.pass();
  EXPECT_TRUE(rig.app.validateMenuItem(AppAction::Start));
  // These four do not depend on the service's state, so they are enabled even after the failed
  // poll.
  for (AppAction a : {AppAction::About, AppAction::Configure, AppAction::SignIn, AppAction::Quit}) {
    EXPECT_TRUE(rig.app.validateMenuItem(a));
  }
}

// The sign-in state is held twice, in the notification side and in the context, and Start has to
// clear both. A flag left set would carry a sign-in request from the previous run into the new
// one.
TEST(StatusMenu, StartClearsTheSignInStateAndNeedsTheRights) {
  AppRig rig;
  rig.notices.requested = true;
  rig.ctx().uauthCredentialsRequested = true;
  rig.ctx().uauthAuthorized = true;
  rig.app.perform(AppAction::Start);
  EXPECT_FALSE(rig.notices.requested);
  EXPECT_FALSE(rig.notices.authorized);
  EXPECT_FALSE(rig.ctx().uauthCredentialsRequested);
  EXPECT_FALSE(rig.ctx().uauthAuthorized);
  EXPECT_TRUE(rig.commands.logged("processing command: start daemon"));
  // The full list is compared: one command, with the token in it, and nothing else sent.
  EXPECT_EQ(std::vector<std::string>{"servicestart " + token()}, rig.commands.calls);
}

// Without a token no stop command goes out. A cancelled dialog stays silent, while a denied or
// failed request leaves a notice with its status number; in all three rows the log records the
// failed request.
TEST(StatusMenu, RefusedOrCancelledRightsSendNothing) {
  struct Case {
    int32_t status;
    std::vector<std::string> notices;
  } cases[] = {
      {kAuthStatusCanceled, {}},
      {kAuthStatusDenied, {"could not acquire rights to stop daemon err=-60005"}},
      {kAuthStatusInternal, {"could not acquire rights to stop daemon err=-60008"}},
  };
  for (const Case& c : cases) {
    AppRig rig;
    rig.rights.acquireStatus = c.status;
    rig.app.onMenuItemStop();
    EXPECT_TRUE(rig.commands.calls.empty()) << c.status;
    EXPECT_EQ(c.notices, rig.ctx().g_PendingNotify.snapshot());
    EXPECT_TRUE(rig.commands.logged("acquire_auth fail(dialog)"));
  }
}

// The thread is checked before the rights are requested, so the acquire count stays 0. The caller
// gets an empty string for the token and the same error number as an internal failure, -60008.
TEST(StatusMenu, OffTheMainThreadTheRightsAreNotAskedFor) {
  AppRig rig;
  rig.dispatch.onMain = false;
  EXPECT_EQ("", rig.ctx().makeAuthArg("delete profile", false));
  EXPECT_EQ(0, rig.rights.acquires);
  EXPECT_TRUE(rig.commands.logged("acquire_auth must be called from the main thread"));
  // The notice carries a bracketed remark about the thread; the log text checked below is given
  // without it.
  EXPECT_EQ(std::vector<std::string>{"could not acquire rights to delete profile err=-60008[warning, not main thread]"},
            rig.ctx().g_PendingNotify.snapshot());
  EXPECT_TRUE(rig.commands.logged("could not acquire rights to delete profile err=-60008"));
}

TEST(StatusMenu, StopHidesAnOpenSignInAndResetNeedsNoRights) {
  AppRig rig;
  rig.notices.requested = true;
  rig.pass();
  // Both are asserted before Stop is chosen, because their absence afterwards proves something
  // only if they were there.
  ASSERT_TRUE(rig.ui.menuHas(AppAction::SignIn));
  ASSERT_TRUE(rig.ui.visible(AppWindow::SignIn));
  rig.app.perform(AppAction::Stop);
  // Has to come before the checks, so that work put off to the main thread is done when they look
  // at the menu and the window.
  rig.dispatch.runMain();
  EXPECT_FALSE(rig.ui.menuHas(AppAction::SignIn));
  EXPECT_FALSE(rig.ui.visible(AppWindow::SignIn));
  EXPECT_EQ(std::vector<std::string>{"servicestop " + token()}, rig.commands.callsOf("servicestop"));

  // Stop has already asked for the rights, so the count is remembered and compared instead of
  // being expected to be 0.
  const int acquires = rig.rights.acquires;
  rig.app.perform(AppAction::Reset);
  EXPECT_EQ(acquires, rig.rights.acquires);
  // The command carries no token, in contrast to servicestart and servicestop. It also says
  // "full", where a new profile or an invitation brings about a "plain" restart.
  EXPECT_EQ(std::vector<std::string>{"servicebounce full"}, rig.commands.callsOf("servicebounce"));
  EXPECT_TRUE(rig.commands.logged("processing command: hard reset"));
}

TEST(StatusMenu, AboutDropsTheRightsAndShowsTheFirmwareRevision) {
  AppRig rig;
  rig.files.haveFirmware = true;
  // The trailing newline is deliberate input: the text goes into the label untrimmed, as "Version
  // 4.2.1" with the newline still at its end.
  rig.files.firmware = "4.2.1\n";
  rig.app.perform(AppAction::About);
  EXPECT_EQ(1, rig.rights.releases);
  EXPECT_TRUE(rig.ui.visible(AppWindow::About));
  EXPECT_EQ("Version 4.2.1\n", rig.ui.texts[TextControl::FirmwareVersion]);
  EXPECT_EQ(1, rig.ui.activations);

  // With the firmware text gone, a second look at About has to empty the label; otherwise the
  // version from the first look would still stand there.
  rig.files.haveFirmware = false;
  rig.app.onMenuItemAbout();
  EXPECT_EQ("", rig.ui.texts[TextControl::FirmwareVersion]);
}

// Goes through three attempts on one rig: cancelled, confirmed with a script that stays in place,
// and confirmed with one that removes itself. Just the last one ends the application.
TEST(StatusMenu, UninstallAsksRunsTheScriptAndQuitsOnlyWhenItIsGone) {
  AppRig rig;
  // Answers are indexes into the alert's buttons, {"OK", "Cancel"}, so 1 is Cancel. The later
  // alerts have no answer listed here and still let the script run.
  rig.ui.alertAnswers = {1};  // Cancel
  rig.app.doUninstall();
  EXPECT_TRUE(rig.system.ran.empty());
  ASSERT_EQ(1u, rig.ui.alerts.size());
  EXPECT_EQ("Confirm: This will remove your KorvaneNetworks installation.  Are you sure?",
            rig.ui.alerts[0].informative);
  EXPECT_EQ((std::vector<std::string>{"OK", "Cancel"}), rig.ui.alerts[0].buttons);
  EXPECT_EQ(1u, rig.ui.alerts[0].defaultButton) << "Return does not uninstall";

  const std::string script = "/fake/Resources/do_uninstall.sh";
  // Whether the script still exists after its run is what tells success from failure, so its
  // presence has to be set up first.
  rig.system.existing[script] = true;
  rig.app.doUninstall();
  EXPECT_EQ(std::vector<std::string>{script}, rig.system.ran);
  EXPECT_EQ(0, rig.ui.terminations) << "the script left itself in place";

  // Plays a script that deletes itself as its last step. The lambda holds rig by reference, so it
  // is valid just as long as rig is.
  rig.system.onRun = [&](const std::string& path) { rig.system.existing[path] = false; };
  rig.app.perform(AppAction::Uninstall);
  EXPECT_TRUE(rig.commands.logged("processing command: uninstall HIP"));
  EXPECT_EQ(1, rig.ui.terminations);

  rig.app.perform(AppAction::Quit);
  EXPECT_TRUE(rig.commands.logged("processing command: exit the client app"));
  // One termination from the completed uninstall and one from Quit.
  EXPECT_EQ(2, rig.ui.terminations);
}

// ---- invitation URLs

TEST(InvitationURL, TheNoticeNamesTheFirstHostItem) {
  struct Case {
    const char* url;
    std::string host;
  } cases[] = {
      {"kvxhip:/v1/activate?host=first.example&host=second.example", "first.example"},
      {"kvxhip:/v1/activate?code=1&host=my%20host", "my host"},
      {"kvxhip:/v1/activate?code=1", ""},
      {"kvxhip:/v1/activate?host", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.host, invitation_host(c.url)) << c.url;
    AppRig rig;
    rig.app.onEventURL(c.url);
    EXPECT_EQ(std::vector<std::string>{"Activated profile for: " + c.host}, rig.ctx().g_PendingNotify.snapshot());
    EXPECT_EQ(std::vector<std::string>{"servicebounce plain"}, rig.commands.callsOf("servicebounce")) << c.url;
  }
  // Text without ":" cannot be parsed as a URL, and the result is then an empty name, the same as
  // for a URL that has no host item.
  EXPECT_EQ("", invitation_host("no colon here"));
}

// The expected text puts the URL in brackets so that leftover white space would show: the two
// spaces in front and the space and newline behind must be gone.
TEST(InvitationURL, TheURLGoesTrimmedWithTheTokenOrWithoutIt) {
  AppRig rig;
  rig.app.onEventURL("  kvxhip:/v1/activate?host=h \n");
  EXPECT_EQ(std::vector<std::string>{"execURI " + token() + " [kvxhip:/v1/activate?host=h]"},
            rig.commands.callsOf("execURI"));

  AppRig cancelled;
  cancelled.rights.acquireStatus = kAuthStatusCanceled;
  cancelled.app.onEventURL("kvxhip:/v1/activate?host=h");
  // A cancelled dialog does not stop an invitation, in contrast to Stop, which sends nothing. The
  // command goes out marked as having no token, and the decision is left to the receiver.
  EXPECT_EQ(std::vector<std::string>{"execURI <no token> [kvxhip:/v1/activate?host=h]"},
            cancelled.commands.callsOf("execURI"));
}

// A failure is reported only when brenlod answered with one; a command it
// never answered (hung, or gone) is reported as unanswered.
TEST(InvitationURL, FailuresLeaveANoticeAndNoRestart) {
  // A null URL and an empty one have separate notices. For the others, answered outranks
  // commandOk: the last two rows differ in commandOk alone and expect the same notice, because
  // without an answer the outcome is unknown.
  struct Case {
    const char* url;
    bool commandOk;
    bool answered;
    std::string notice;
  } cases[] = {
      {nullptr, true, true, "Unable to handle invitation.  Invalid event."},
      {"", true, true, "Unable to handle invitation. Missing value."},
      {"kvxhip:/v1/activate?host=h", false, true, "Saving invitation failed."},
      {"kvxhip:/v1/activate?host=h", false, false, "No answer from the service."},
      {"kvxhip:/v1/activate?host=h", true, false, "No answer from the service."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    AppRig rig;
    rig.commands.commandOk = c.commandOk;
    rig.commands.commandAnswered = c.answered;
    rig.app.onEventURL(c.url);
    EXPECT_EQ(std::vector<std::string>{c.notice}, rig.ctx().g_PendingNotify.snapshot());
    // A restart would have nothing new to load, so it has to be left out in all five rows.
    EXPECT_TRUE(rig.commands.callsOf("servicebounce").empty());
  }
}

}  // namespace
