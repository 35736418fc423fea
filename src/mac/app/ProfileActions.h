// The configuration window's actions on profiles: a new empty profile,
// deleting, renaming and activating the selected profile, and choosing its
// log level. Each names the profile by its display name, sends one command
// to brenlod and, when the store changed, restarts the service. Main thread.
#pragma once

#include <string>

#include "AppContext.h"

class ProfileWindow;

class ProfileActions {
 public:
  ProfileActions(AppContext& app, ProfileWindow& window);

  // The add and remove buttons: the action, then the window refreshed.
  void addProfile();
  void removeProfile();
  void onMenuItemCreateEmptyProfile();
  void onMenuItemDeleteProfile();
  // Opens the rename window; its rename button (and the name field's
  // action) and its cancel button.
  void onMenuItemRenameProfile();
  void renameProfile();
  void renameProfileActionTriggered();
  void doCancel();
  // "Make Active" and a double click on a row.
  void onMenuItemMakeActiveProfile();
  void doubleClickedProfile();
  // Opens the log-level window; a level item chosen (its title); the
  // window's confirm button.
  void onMenuItemOpenLogs();
  void setLogMode(const std::string& title);
  void doneWithLogs();
  // The delete confirmation: true when the first button (confirmText) ended
  // it.
  bool revampNAG(const std::string& caption, const std::string& confirmText);

 private:
  AppContext& m_app;
  ProfileWindow& m_window;
};
