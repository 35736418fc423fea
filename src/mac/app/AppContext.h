// The state the parts of the application share (the application object's
// members), the ports through which it reaches the outside, and the few
// operations every part uses: logging to brenlod, the administrator token
// for an action, and the service restart after a change of the profile
// store.
//
// Threads: the main thread runs every action; the status poll runs its
// passes on the background queue. What both touch is guarded: the notice
// list and the profile snapshot by their mutexes, the service and sign-in
// flags as atomics. Everything else is the main thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AlertQueue.h"
#include "AppSystem.h"
#include "AppUI.h"
#include "CommandPort.h"
#include "Dispatch.h"
#include "NotificationPort.h"
#include "Preferences.h"
#include "ProfileFiles.h"
#include "RightsPort.h"

// Titles of the status menu and the texts the parts share.
constexpr const char* MENUITEM_ABOUT = "About";
constexpr const char* MENUITEM_ACTIVATE = "Start HIP service";
constexpr const char* MENUITEM_SHUTDOWN = "Stop HIP service";
constexpr const char* MENUITEM_RESETHIP = "Reset HIP service";
constexpr const char* MENUITEM_CONFIGURE = "Configure...";
constexpr const char* MENUITEM_SIGNIN = "Sign In";
constexpr const char* MENUITEM_QUIT = "Quit";
constexpr const char* DIALOG_BUTTON_SAVE = "OK";
constexpr const char* DIALOG_INTERFACE_DUMMY = "[allow application to choose]";
constexpr const char* HEADER_WITH_ORVEX = "Configure the Orvex URL and preferred network.";
constexpr const char* HEADER_NO_ORVEX =
    "Welcome to the Korvane Networks pellux.  \nConfigure the Orvex URL and preferred network.";
constexpr const char* FROM_LAUNCHD = "-fld";
// The status poll's period.
constexpr long long REFRESH_INTERVAL_MS = 1000;
constexpr const char* DEFAULT_ORVEX_PORT = "8096";
// The console owner when it cannot be told.
constexpr uint32_t BAD_UID = 0xFFFFFFFF;
constexpr const char* INITIAL_PROFILE_NAME = "profile";
// The window title of every alert of the application.
constexpr const char* ALERT_TITLE = "pellux";
// The notice for a command brenlod did not answer in time (it may still
// carry it out later): not a failure, which only an answer can report.
constexpr const char* NOTICE_NO_ANSWER = "No answer from the service.";

// The outside, as the core reaches it. The ports outlive the application
// object.
struct AppPorts {
  CommandPort& commands;
  NotificationPort& notices;
  RightsPort& rights;
  AppUI& ui;
  Dispatcher& dispatch;
  ProfileFiles& files;
  Preferences& prefs;
  AppSystem& system;
};

// Notice texts waiting to be shown, oldest first. Any thread.
class PendingNotices {
 public:
  void append(const std::string& text);
  // The whole list, oldest first, leaving it empty.
  std::vector<std::string> takeAll();
  // A copy of the list.
  std::vector<std::string> snapshot();

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

// The profile list of the configuration window and the active profile.
struct ProfileSnapshot {
  // Display names, in the window's order; row i shows names[i].
  std::vector<std::string> names;
  // The active profile's folder name, empty when there is none.
  std::string currentDir;
  // Its display name, empty when there is none.
  std::string currentName;
};

class AppContext {
 public:
  explicit AppContext(const AppPorts& ports);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  CommandPort& commands;
  NotificationPort& notices;
  RightsPort& rights;
  AppUI& ui;
  Dispatcher& dispatch;
  ProfileFiles& files;
  Preferences& prefs;
  AppSystem& system;

  AlertQueue alerts;
  PendingNotices g_PendingNotify;

  // The last successful service status.
  std::atomic<bool> g_isDaemonRunning{false};
  std::atomic<bool> g_hipdHasOrvex{false};
  std::atomic<bool> g_hipdHasTunnel{false};
  // The sign-in request as the previous poll saw it, and the signed-in state.
  std::atomic<bool> uauthCredentialsRequested{false};
  std::atomic<bool> uauthAuthorized{false};

  // The profile snapshot, read and replaced whole under its mutex.
  ProfileSnapshot profiles();
  void setProfiles(const ProfileSnapshot& snapshot);

  // ---- the main thread's
  // The key=value lines of the profile the configuration window shows.
  std::vector<std::string> g_Config;
  // The level last chosen in the log-level window.
  std::string g_logType;
  // The selected row of the profiles table; -1 for none.
  int selectedRow = -1;
  std::string g_lockFilename;
  int g_lockFD = -1;
  bool g_verifyUID = true;
  bool g_launchd = false;

  // The display name of the selected row; empty when no row is selected.
  std::string selectedProfileName();

  // Hands text to brenlod's log ("support logwrite").
  void log(const std::string& text);
  // Obtains the administrator right for an action (the dialog): the rights
  // status (0 granted; -60006 dismissed; -60008 off the main thread). With
  // restore, the configuration window is brought back afterwards.
  int32_t acquire_auth(bool restore);
  // The token for an action, or empty: cancelled (no notice), or refused
  // (the notice "could not acquire rights to <logtitle> err=<status>").
  std::string makeAuthArg(const std::string& logtitle, bool restoreUI);
  // After a change of the profile store: logs "restarting daemon to load new
  // settings" and sends "service restart".
  void restartService();

 private:
  std::mutex m_profilesMutex;
  ProfileSnapshot m_profiles;
};
