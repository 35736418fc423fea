// What the core asks of the desktop: the status item (image and menu), the
// windows and their controls, alerts, and the application's activation. The
// desktop layer only draws what it is told and forwards the user's actions
// to AppDelegate (the operation of the same name as the action). Controls
// and windows are named by the names the desktop layer gives its widgets
// (control_name, window_name, action_name).
//
// Every call comes on the main thread.
#pragma once

#include <string>
#include <vector>

// Status-item images.
constexpr const char* IMAGE_GRAY = "hipGray";
constexpr const char* IMAGE_COLOR = "hipColor";
constexpr const char* IMAGE_GREEN = "hipColor_Green";
constexpr const char* IMAGE_YELLOW = "hipColor_Yellow";
constexpr const char* IMAGE_ORANGE = "hipColor_Orange";  // shipped, never shown
constexpr const char* IMAGE_RED = "hipColor_Red";

// The actions of menus and buttons; each is forwarded to the AppDelegate
// operation that action_name gives.
enum class AppAction {
  Separator,     // no action: a separator line in a menu
  About,         // onMenuItemAbout
  Start,         // onMenuItemStart
  Stop,          // onMenuItemStop
  Reset,         // onMenuItemReset
  Configure,     // onMenuItemConfigure
  SignIn,        // onMenuItemSignIn
  Quit,          // onMenuItemExit
  MakeActive,    // onMenuItemMakeActiveProfile
  Rename,        // onMenuItemRenameProfile
  Logs,          // onMenuItemOpenLogs
  SaveConfig,    // doSaveConfig (the configuration window's save button)
  Uninstall,     // doUninstall
};

// One menu item: its action and title (a separator has neither).
struct MenuEntry {
  AppAction action = AppAction::Separator;
  std::string title;
};

enum class AppWindow {
  About,                 // "aboutWindow"
  Rename,                // "renameWindow"
  ProfileConfiguration,  // "profileConfigurationWindow"
  SignIn,                // "signInWindow"
  LogLevel,              // "tempLogView"
};

// Text fields and labels.
enum class TextControl {
  None,
  SignInUserName,   // "fieldUserName"
  SignInPassword,   // "fieldPassword" (shows no text)
  OrvexAddress,     // "fieldOrvexAddress"
  OrvexPort,        // "fieldOrvexPort"
  InvitationCode,   // "fieldInvitationCode"
  DeviceID,         // "fieldDeviceID"
  OstrelIP,         // "fieldOstrelIP"
  OstrelMask,       // "fieldOstrelMask"
  HeaderMessage,    // "HeaderMessage"
  RenameText,       // "fieldRenameText"
  FirmwareVersion,  // "labelFirmwareVersion"
};

// Lists the user picks one item from.
enum class ChoiceControl {
  NetworkInterfaces,  // "listboxNetworkInterfaces"
  LogLevel,           // "logLevelButton"
};

// How to show a window.
struct WindowRequest {
  std::string title;       // empty: keep the title
  bool centre = false;     // centre it on the screen
  bool onTop = false;      // above normal windows (the original's window level 1)
  bool immovable = false;  // the user cannot drag it
  bool takeFocus = false;  // make it the key window
  TextControl focus = TextControl::None;  // give this control the keyboard focus
  // Place the window's origin at relativeTo's origin plus (dx, dy) points,
  // origins being bottom-left corners and y counting upward, as the original
  // desktop places windows.
  bool placeRelative = false;
  AppWindow relativeTo = AppWindow::ProfileConfiguration;
  int dx = 0;
  int dy = 0;
};

// A modal alert.
struct AlertRequest {
  std::string title;        // window title; empty for none
  std::string message;      // message text
  std::string informative;  // informative text
  std::vector<std::string> buttons;
  // The button Return presses: a confirmation of something that cannot be
  // undone defaults to its safe choice.
  size_t defaultButton = 0;
};

// One row of the profiles table.
struct ProfileRow {
  std::string name;     // display name
  bool active = false;  // shown with the "available" mark, else "none"
};

class AppUI {
 public:
  virtual ~AppUI();

  // ---- status item
  virtual void setStatusImage(const std::string& imageName) = 0;
  // Replaces the status menu.
  virtual void setStatusMenu(const std::vector<MenuEntry>& entries) = 0;
  // Appends one item at the end of the status menu / removes it.
  virtual void addStatusMenuItem(const MenuEntry& entry) = 0;
  virtual void removeStatusMenuItem(AppAction action) = 0;
  // Replaces the menu of the configuration window's profile pull-down
  // ("modifyProfile"); the button's own face is the desktop layer's.
  virtual void setProfileActionsMenu(const std::vector<MenuEntry>& entries) = 0;

  // ---- windows
  virtual void showWindow(AppWindow window, const WindowRequest& how) = 0;
  // Hides the window and gives up the keyboard focus it had.
  virtual void hideWindow(AppWindow window) = 0;
  virtual bool isWindowVisible(AppWindow window) = 0;

  // ---- controls
  virtual void setText(TextControl control, const std::string& text) = 0;
  virtual std::string text(TextControl control) = 0;
  // Replaces the items and selects the item at selected (-1: none).
  virtual void setChoices(ChoiceControl control, const std::vector<std::string>& items, int selected) = 0;
  // The selected item's index; -1 for none.
  virtual int selectedChoice(ChoiceControl control) = 0;
  // Replaces the profiles table ("myTableView") and selects row selected
  // (-1: none), scrolling it into view. A selection the user makes is
  // forwarded to AppDelegate::tableViewSelectionDidChange.
  virtual void setProfileRows(const std::vector<ProfileRow>& rows, int selected) = 0;

  // ---- alerts
  // Shows a modal alert and returns when the user dismissed it: the index of
  // the button that ended it.
  virtual int runAlert(const AlertRequest& alert) = 0;

  // ---- the application
  // Brings the application in front of all others.
  virtual void activate() = 0;
  // Gives the focus back to the application used before.
  virtual void deactivate() = 0;
  // Asks the application to end; the desktop layer then calls
  // AppDelegate::applicationWillTerminate and leaves its main loop.
  virtual void terminate() = 0;
};

// The object names of windows, controls and actions.
const char* window_name(AppWindow window);
const char* control_name(TextControl control);
const char* choice_name(ChoiceControl control);
const char* action_name(AppAction action);
