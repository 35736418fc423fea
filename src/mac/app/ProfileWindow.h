// The profile configuration window: the list of profiles by the names
// brenlod knows them by, the active one marked, the selected profile's
// settings in the controls, and saving changed settings through brenlod.
// Main thread, except updateProfilesList, which the status poll may call.
#pragma once

#include <string>
#include <vector>

#include "AppContext.h"

class ProfileWindow {
 public:
  explicit ProfileWindow(AppContext& app);

  // "Configure...": rereads the profiles, shows the active profile's
  // settings, builds the profile pull-down, reloads the table and shows the
  // window in front.
  void onMenuItemConfigure();
  // Rereads the active profile and the display names (any thread): folders
  // only, named by the captions brenlod gives them, sorted by their
  // lower-cased forms, equal forms in listing order.
  void updateProfilesList();
  // The key=value details of the profile with that display name (the active
  // profile for an empty name); empty when they cannot be read.
  std::vector<std::string> loadConfigFromHelper(const std::string& profile);
  // The value of the first line "<key>=..." of cfgdict; empty when none.
  static std::string findConfigValue(const std::vector<std::string>& cfgdict, const std::string& key);
  // Fills the controls from g_Config (asking brenlod for the interfaces).
  void applyConfigToControls();
  // Hands the table its rows, selecting the active profile's row; a changed
  // selection loads that profile's settings.
  void reloadTable();
  // The user selected row (-1: none).
  void tableViewSelectionDidChange(int row);
  // Whether the four values differ from destProfile's stored settings (read
  // anew).
  bool isStateChanged(const std::string& destProfile, const std::string& setOrvexAddress,
                      const std::string& setOrvexPort, const std::string& setActivationCode,
                      const std::string& setNetwork);
  // The save button.
  void doSaveConfig();

 private:
  AppContext& m_app;
  std::vector<std::string> m_interfaceItems;  // the items of the interface list
};
