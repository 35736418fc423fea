// The names the desktop layer gives the windows, controls and actions.
#include "AppUI.h"

// Defined out of line although empty: the base needs a body that each implementation's destructor
// can call, and being virtual it lets an implementation be deleted through an AppUI pointer.
AppUI::~AppUI() {}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// window added without a name. The result is a string literal: it stays valid for the whole run
// and must not be freed.
const char* window_name(AppWindow window) {
  switch (window) {
    case AppWindow::About: return "aboutWindow";
    case AppWindow::Rename: return "renameWindow";
    case AppWindow::ProfileConfiguration: return "profileConfigurationWindow";
    case AppWindow::SignIn: return "signInWindow";
    case AppWindow::LogLevel: return "tempLogView";
  }
  // Reached only by a value cast from outside the enumerators; the caller gets an empty string,
  // not null.
  return "";
}

// None and an unknown value both give "", so an empty name cannot tell the two apart.
const char* control_name(TextControl control) {
  switch (control) {
    case TextControl::None: return "";
    case TextControl::SignInUserName: return "fieldUserName";
    case TextControl::SignInPassword: return "fieldPassword";
    case TextControl::OrvexAddress: return "fieldOrvexAddress";
    case TextControl::OrvexPort: return "fieldOrvexPort";
    case TextControl::InvitationCode: return "fieldInvitationCode";
    case TextControl::DeviceID: return "fieldDeviceID";
    case TextControl::OstrelIP: return "fieldOstrelIP";
    case TextControl::OstrelMask: return "fieldOstrelMask";
    case TextControl::HeaderMessage: return "HeaderMessage";
    case TextControl::RenameText: return "fieldRenameText";
    case TextControl::FirmwareVersion: return "labelFirmwareVersion";
  }
  return "";
}

const char* choice_name(ChoiceControl control) {
  switch (control) {
    case ChoiceControl::NetworkInterfaces: return "listboxNetworkInterfaces";
    case ChoiceControl::LogLevel: return "logLevelButton";
  }
  return "";
}

// The name cannot be built from the enumerator: Quit gives "onMenuItemExit" and SaveConfig gives
// "doSaveConfig".
const char* action_name(AppAction action) {
  switch (action) {
    case AppAction::Separator: return "";
    case AppAction::About: return "onMenuItemAbout";
    case AppAction::Start: return "onMenuItemStart";
    case AppAction::Stop: return "onMenuItemStop";
    case AppAction::Reset: return "onMenuItemReset";
    case AppAction::Configure: return "onMenuItemConfigure";
    case AppAction::SignIn: return "onMenuItemSignIn";
    case AppAction::Quit: return "onMenuItemExit";
    case AppAction::MakeActive: return "onMenuItemMakeActiveProfile";
    case AppAction::Rename: return "onMenuItemRenameProfile";
    case AppAction::Logs: return "onMenuItemOpenLogs";
    case AppAction::SaveConfig: return "doSaveConfig";
    case AppAction::Uninstall: return "doUninstall";
  }
  return "";
}
