// The application object: launch checks, the status menu's actions,
// invitation URLs, and the forwarding of every user action.
#include "AppDelegate.h"

#include <algorithm>

#include "ParseURI.h"
#include "StringUtils.h"

namespace {

// Takes the application from launch to exit and carries out or forwards what the user picks.
// applicationWillFinishLaunching runs first: it settles whether this process may go on and as
// which user, then takes the per-user lock that applicationWillTerminate gives back. Later actions
// arrive through perform, and invitations through onEventURL. Work that needs administrator rights
// gets a token from the shared context and passes it to a command; a changed profile store ends in
// a service restart.
constexpr int kRespawnWaitSeconds = 10;

std::string decimal(uint32_t v) { return std::to_string(static_cast<unsigned long>(v)); }

}  // namespace

// A URL that does not parse gives an empty string, so the caller's notice then ends after its
// colon.
std::string invitation_host(const std::string& url) {
  ParseURI parsed;
  if (!parsed.doParse(url.c_str(), static_cast<int>(url.size()))) return std::string();
  std::string host;
  parsed.query.findCasedValue(host, "host");
  return host;
}

// Members are initialised in declaration order, not in the order written here, so m_app and
// m_window belong ahead of the members built from them.
AppDelegate::AppDelegate(const AppPorts& ports)
    : m_app(ports), m_window(m_app), m_poll(m_app, m_window), m_actions(m_app, m_window) {}

// ---- life

std::vector<MenuEntry> AppDelegate::status_menu() {
  return {{AppAction::About, MENUITEM_ABOUT},         {AppAction::Separator, ""},
          {AppAction::Start, MENUITEM_ACTIVATE},      {AppAction::Stop, MENUITEM_SHUTDOWN},
          {AppAction::Separator, ""},                 {AppAction::Reset, MENUITEM_RESETHIP},
          {AppAction::Configure, MENUITEM_CONFIGURE}};
}

// True lets the launch go on. Every false return has passed through leave, which has already asked
// for the exit.
bool AppDelegate::applicationWillFinishLaunching(const std::vector<std::string>& args) {
  AppContext& app = m_app;
  // Looked up ahead of the argument loop because the connection check can leave before g_launchd
  // is set.
  const bool fromLaunchd = std::find(args.begin(), args.end(), FROM_LAUNCHD) != args.end();
  auto leave = [&app](bool wait) {
    // Waiting before the exit keeps launchd from restarting the program in a tight loop.
    if (wait) app.system.sleepSeconds(kRespawnWaitSeconds);
    app.system.exitProcess(0);
    return false;
  };

  // 1. Both connections to brenlod.
  if (!app.notices.connected() || !app.commands.connected()) {
    app.ui.runAlert(AlertRequest{ALERT_TITLE, "", "Could not connect to background process", {"OK"}});
    app.log("Could not connect to background process");
    return leave(fromLaunchd);
  }

  // 2. The status menu (the desktop layer wires the buttons and the URL
  // hand-over to the operations of the same names).
  app.ui.setStatusMenu(status_menu());

  // 4. Arguments: later ones override earlier ones; others are ignored.
  for (const std::string& arg : args) {
    if (arg == FROM_LAUNCHD) {
      app.g_launchd = true;
    } else if (arg == "-uidVerify") {
      // The flag starts out true, so this matters only after an earlier -uidAny: "-uidAny
      // -uidVerify" ends with the check on.
      app.g_verifyUID = true;
    } else if (arg == "-uidAny") {
      app.log("user specified -uidAny flag to suppress uid verification");
      app.g_verifyUID = false;
    }
  }

  // 5. Who runs the application.
  const uint32_t ours = app.system.effectiveUserID();
  const uint32_t desired = getDesiredUID();
  app.log("loading app, ourUID=" + decimal(ours) + " desiredUID=" + decimal(desired) +
          " verifyUID=" + (app.g_verifyUID ? "true" : "false"));
  uint32_t runAs = ours;
  bool changedUser = false;
  // Tested before the comparison below, so root on the console ends the launch even when ours is 0
  // as well or -uidAny was given.
  if (desired == 0) {
    app.log("abandoning client app that was run with root as the desired user");
    return leave(app.g_launchd);
  }
  // With desired 501: ours 501 skips this block. Ours 502 with the check on exits, after the wait
  // if launchd started it. Ours 0 with the check on becomes 501 and goes on, unless launchd
  // started it, which means exit and respawn. With the check off the process keeps its own ID and
  // only logs a warning.
  if (desired != ours) {
    if (app.g_verifyUID && app.g_launchd) {
      // The groups and the group go with the user ID, or nothing changes:
      // never the user's ID with root's groups, not even for the wait.
      app.system.changeUser(desired);
      app.log("forcibly changing uid to " + decimal(desired));
      app.log("agent GUI no longer can respawn itself");
      app.log("requested respawn to change users, sleeping 10sec before exiting");
      return leave(true);
    }
    // Only root can become another user, so a process of some other user has no choice but to
    // exit. It need not wait, as the launchd case was handled above.
    if (app.g_verifyUID && ours != 0) {
      app.log("agent GUI no longer can respawn itself");
      app.log("requested respawn to change users, exiting now");
      return leave(false);
    }
    if (app.g_verifyUID) {
      // Root started us for the console user: become that user for good
      // (groups, group, user), so brenlod sees the user and not root.
      if (!app.system.changeUser(desired)) {
        app.log("could not setuid to desired user, exiting now");
        return leave(false);
      }
      runAs = desired;
      changedUser = true;
    } else if (ours != 0) {
      std::string name;
      if (app.system.accountName(ours, name)) {
        app.log("warning: -uidAny specified, now running as " + name);
      } else {
        app.log("warning: -uidAny specified and cannot resolve uid=" + decimal(ours));
      }
    } else {
      app.log("warning: -uidAny specified and getuid()=0, now running as root");
    }
  }

  // 6. The run user, and both connections made again as that user.
  app.system.setUserID(runAs);
  // Only after the switch from root were the connections of step 1 opened under another user ID
  // than runAs.
  if (changedUser) {
    app.commands.disconnect();
    app.notices.reconnect();
  }
  // Built from runAs, so it has to follow the choice of user: 501 gives "hip-501.lock", and two
  // users do not block each other.
  app.g_lockFilename = app.system.lockFolder(runAs) + "hip-" + decimal(runAs) + ".lock";

  // 7. One instance per user.
  if (!acquireLock()) {
    app.log("exiting app, could not acquire process lock file: " + app.g_lockFilename);
    return leave(false);
  }

  // 9. Administrator rights.
  if (app.rights.init_auth() != 0) app.g_PendingNotify.append("Cannot connect to MacOS authorization server");

  // 10.
  checkForDefaultsProfileKeys();
  // A failed rights setup does not stop the launch; it only leaves a notice.
  return true;
}

void AppDelegate::applicationDidFinishLaunching() {
  m_app.ui.hideWindow(AppWindow::About);
  m_poll.updateMenuBarIcon();
  m_app.g_Config = m_window.loadConfigFromHelper("");
}

void AppDelegate::applicationWillTerminate() {
  m_poll.stop();
  if (m_app.g_lockFD >= 0) {
    m_app.system.releaseLock(m_app.g_lockFD);
    // Back to -1, so a second call does not release the same descriptor again.
    m_app.g_lockFD = -1;
  }
  // log sends its text through commands, so this has to come before the disconnect.
  m_app.log("pellux: terminating normally");
  m_app.commands.disconnect();
}

uint32_t AppDelegate::getDesiredUID() {
  int owner = m_app.system.consoleOwner();
  if (owner < 0) {
    m_app.log("could not stat /dev/console");
    // This is not 0, so an unknown console owner is not mistaken for root at launch.
    return BAD_UID;
  }
  m_app.log("user from /dev/console, uid=" + std::to_string(owner));
  return static_cast<uint32_t>(owner);
}

bool AppDelegate::acquireLock() {
  // Stays -1 when the lock is refused, which tells applicationWillTerminate that there is nothing
  // to release.
  m_app.g_lockFD = -1;
  std::vector<std::string> lines;
  int fd = m_app.system.acquireLock(m_app.g_lockFilename, lines);
  // Logged before the result is tested, so the lines of a failed attempt reach the log too.
  for (const std::string& line : lines) m_app.log(line);
  if (fd < 0) return false;
  m_app.g_lockFD = fd;
  return true;
}

void AppDelegate::checkForDefaultsProfileKeys() {
  std::string code, name, port, host;
  bool haveCode = m_app.prefs.value("profile.code", code);
  bool haveName = m_app.prefs.value("profile.name", name);
  m_app.prefs.value("profile.port", port);
  bool haveHost = m_app.prefs.value("profile.host", host);
  // The port is left out of this test because it has a default: host "gw" with an empty port gives
  // "gw:8096".
  if (!haveCode || !haveName || !haveHost) return;
  if (port.empty()) port = DEFAULT_ORVEX_PORT;
  const std::string address = host + ":" + port;

  std::vector<std::string> details;
  // A true result for this name ends the work. Nothing here removes the preference keys, so the
  // next launch finds them again.
  if (m_app.commands.profiledetails(details, name)) return;

  const std::string token = m_app.makeAuthArg("create profile", false);
  const std::string created = m_app.commands.profilecreate(token, name, true, address, "", code, "", true);
  if (created.empty()) return;
  // Shows the name the command returned, which need not be the one asked for.
  m_app.g_PendingNotify.append("created profile with initial name: " + created);
  m_app.ui.deactivate();
  m_app.ui.hideWindow(AppWindow::Rename);
  m_app.restartService();
}

// ---- the status menu

bool AppDelegate::validateMenuItem(AppAction action) {
  // Start and Stop read the same flag in opposite senses. It holds the last successful status, so
  // the menu follows the poll and not the click.
  if (action == AppAction::Start) return !m_app.g_isDaemonRunning;
  if (action == AppAction::Stop) return m_app.g_isDaemonRunning;
  return true;
}

void AppDelegate::onMenuItemAbout() {
  // Gives up the right obtained earlier, before the window is shown.
  m_app.rights.release_right();
  m_app.ui.showWindow(AppWindow::About, WindowRequest());
  std::string revision;
  // When no revision can be read, the empty text replaces whatever the control showed before.
  m_app.ui.setText(TextControl::FirmwareVersion,
                   m_app.files.firmwareRevision(revision) ? "Version " + revision : std::string());
  m_app.ui.activate();
}

void AppDelegate::onMenuItemStart() {
  m_app.log("processing command: start daemon");
  // The sign-in state is cleared on both sides, in the port and in the shared flags, before the
  // start command goes out. Otherwise the next poll would compare the new service's request with
  // one left from the previous run.
  m_app.notices.set_auth_request(false);
  m_app.notices.set_user_auth_authorized(false);
  m_app.uauthCredentialsRequested = false;
  m_app.uauthAuthorized = false;
  m_app.commands.servicestart(m_app.makeAuthArg("start daemon", false));
}

void AppDelegate::onMenuItemStop() {
  m_app.log("processing command: stop daemon");
  // A pending sign-in request makes no sense once the service stops, so its menu item and window
  // are withdrawn first.
  if (m_app.uauthCredentialsRequested) {
    m_poll.addRemoveSignInMenuItem(false);
    m_poll.displaySignInWindow(false);
  }
  m_app.commands.servicestop(m_app.makeAuthArg("stop daemon", false));
}

void AppDelegate::onMenuItemReset() {
  m_app.log("processing command: hard reset");
  // True marks the hard reset; restartService passes false to the same command.
  m_app.commands.servicebounce(true);
}

void AppDelegate::onMenuItemConfigure() { m_window.onMenuItemConfigure(); }

void AppDelegate::onMenuItemExit() {
  m_app.log("processing command: exit the client app");
  m_app.ui.terminate();
}

// runAlert returns the index of the button: 0 is OK, so any other result counts as a no. The
// trailing 1 makes Cancel the default.
bool AppDelegate::nagbox(const std::string& caption) {
  // It guards the uninstall: Return must not confirm it.
  return m_app.ui.runAlert(AlertRequest{ALERT_TITLE, "", "Confirm: " + caption + "?", {"OK", "Cancel"}, 1}) == 0;
}

void AppDelegate::doUninstall() {
  if (!nagbox("This will remove your KorvaneNetworks installation.  Are you sure")) return;
  m_app.log("processing command: uninstall HIP");
  const std::string script = m_app.files.resourcePath("do_uninstall.sh");
  m_app.system.runProgram(script);
  // The script lies among the application's own resources, so its absence is taken as the sign
  // that the installation is gone. If it is still there, the application keeps running.
  if (!m_app.system.fileExists(script)) m_app.ui.terminate();
}

// ---- invitation URLs

void AppDelegate::onEventURL(const char* url) {
  // Must come before url[0] is read.
  if (url == nullptr) {
    m_app.g_PendingNotify.append("Unable to handle invitation.  Invalid event.");
    return;
  }
  if (url[0] == '\0') {
    m_app.g_PendingNotify.append("Unable to handle invitation. Missing value.");
    return;
  }
  std::string text;
  string_trim(text, url);
  const std::string token = m_app.makeAuthArg("execute URI", false);
  const CommandResult result = m_app.commands.execURI(token, text);
  if (result != CommandResult::Done) {
    m_app.g_PendingNotify.append(result == CommandResult::NoAnswer ? NOTICE_NO_ANSWER : "Saving invitation failed.");
    return;
  }
  m_app.g_PendingNotify.append("Activated profile for: " + invitation_host(text));
  // Reached only after Done, so a failed or unanswered command leaves the running service alone.
  m_app.restartService();
}

// ---- forwarding

void AppDelegate::perform(AppAction action) {
  // There is no default case, so an action without an entry does nothing, and compilers can warn
  // when a new enumerator is not handled here.
  switch (action) {
    case AppAction::Separator: break;
    case AppAction::About: onMenuItemAbout(); break;
    case AppAction::Start: onMenuItemStart(); break;
    case AppAction::Stop: onMenuItemStop(); break;
    case AppAction::Reset: onMenuItemReset(); break;
    case AppAction::Configure: onMenuItemConfigure(); break;
    case AppAction::SignIn: m_poll.onMenuItemSignIn(); break;
    case AppAction::Quit: onMenuItemExit(); break;
    case AppAction::MakeActive: m_actions.onMenuItemMakeActiveProfile(); break;
    case AppAction::Rename: m_actions.onMenuItemRenameProfile(); break;
    case AppAction::Logs: m_actions.onMenuItemOpenLogs(); break;
    case AppAction::SaveConfig: m_window.doSaveConfig(); break;
    case AppAction::Uninstall: doUninstall(); break;
  }
}
