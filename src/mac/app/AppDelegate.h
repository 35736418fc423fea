// The menu-bar application's object: its state (AppContext) and every
// operation the desktop calls: the launch checks (connections, console user,
// one instance per user), the status menu and its actions, the poll, the
// configuration window and the profile actions, the sign-in window and
// invitation URLs. It has no toolkit in it: the outside is reached through
// the ports of AppPorts, and the desktop layer forwards each user action to
// the operation of the same name here (perform() by action).
#pragma once

#include <string>
#include <vector>

#include "AppContext.h"
#include "ProfileActions.h"
#include "ProfileWindow.h"
#include "StatusPoll.h"

class AppDelegate {
 public:
  // The ports must be made before (the command connection first, then the
  // notification connection) and outlive this object. Never fails: a
  // missing connection is found by the launch checks.
  explicit AppDelegate(const AppPorts& ports);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // ---- life
  // The launch checks, given the command line (the program path first).
  // True when the application may run; false after the process was asked
  // to end (status 0), which a fake system lets return.
  bool applicationWillFinishLaunching(const std::vector<std::string>& args);
  // Hides About, runs the first poll pass on this (the main) thread, and
  // loads the active profile's settings.
  void applicationDidFinishLaunching();
  // Releases the lock, says goodbye in the log, closes the command
  // connection; the poll schedules nothing more.
  void applicationWillTerminate();

  // The console owner; BAD_UID when it cannot be told.
  uint32_t getDesiredUID();
  // The single-instance lock named by g_lockFilename.
  bool acquireLock();
  // A profile from the preferences "profile.code", "profile.name",
  // "profile.host" and "profile.port", unless one of that name exists.
  void checkForDefaultsProfileKeys();

  // ---- the status menu
  // The items in menu order (separators included); Sign In is added and
  // removed by the poll.
  static std::vector<MenuEntry> status_menu();
  // Whether the item of action is enabled now.
  bool validateMenuItem(AppAction action);
  void onMenuItemAbout();
  void onMenuItemStart();
  void onMenuItemStop();
  void onMenuItemReset();
  void onMenuItemConfigure();
  void onMenuItemExit();
  void doUninstall();
  // A confirmation alert: true when "OK" ended it.
  bool nagbox(const std::string& caption);

  // An invitation URL handed to the application (null: the request carried
  // no URL; empty: it carried no text).
  void onEventURL(const char* url);

  // Runs the operation behind a menu item or button.
  void perform(AppAction action);

  // ---- the parts, for the desktop layer's other forwards
  StatusPoll& poll() { return m_poll; }
  ProfileWindow& profileWindow() { return m_window; }
  ProfileActions& profileActions() { return m_actions; }
  AppContext& context() { return m_app; }

 private:
  AppContext m_app;
  ProfileWindow m_window;
  StatusPoll m_poll;
  ProfileActions m_actions;
};

// The host that the notice after an invitation names: the value of the
// first "host" query item, percent-decoded; empty when there is none or the
// URL does not parse. The first, because brenlod makes the profile from the
// first one: the notice names the server the profile is for.
std::string invitation_host(const std::string& url);
