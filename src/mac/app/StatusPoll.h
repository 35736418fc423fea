// The status poll: once per REFRESH_INTERVAL_MS it asks brenlod for the
// service status, takes the notices kvx-hipd pushed, shows pending notices
// (one alert at a time, in arrival order), follows kvx-hipd's request for
// the user's sign-in, and sets the status icon. Also the sign-in window's
// actions: the password goes back sealed for the active profile's
// certificate.
//
// The first pass runs on the main thread, every later one on the background
// queue; passes never overlap, and every window, menu and icon change is
// posted to the main thread.
#pragma once

#include <atomic>
#include <string>

#include "AppContext.h"

class ProfileWindow;

class StatusPoll {
 public:
  StatusPoll(AppContext& app, ProfileWindow& profiles);

  // One pass; it schedules the next itself until stop().
  void updateMenuBarIcon();
  // The service status and the pushed notices.
  void updateGlobalRunningState();
  // Shows every pending notice.
  void processNotifyMessages();
  // Follows the sign-in request.
  void checkUserAuth();
  // Adds or removes the Sign In item (on the main thread).
  void addRemoveSignInMenuItem(bool add);
  // Shows or hides the sign-in window (on the main thread).
  void displaySignInWindow(bool display);
  // The sign-in window's actions and the Sign In item (main thread).
  void onSaveButtonSignIn();
  void passwordActionTriggered();
  void onCancelSignIn();
  void onMenuItemSignIn();
  // No pass is scheduled after the running one.
  void stop();

  // The icon for a service state: gray when not running; red without a
  // tunnel; yellow without the management server; green when signed in;
  // red while a sign-in is requested; else the plain colour image.
  static const char* status_image(bool running, bool tunnel, bool orvex, bool authorized, bool requested);

 private:
  AppContext& m_app;
  ProfileWindow& m_profiles;
  std::atomic<bool> m_stopped{false};
  bool m_signInItemShown = false;  // main thread only
};
