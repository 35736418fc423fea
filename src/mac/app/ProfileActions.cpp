// The profile actions of the configuration window.
#include "ProfileActions.h"

#include "AuthRights.h"
#include "ProfileWindow.h"
#include "StringUtils.h"

namespace {

const char* const kLogLevels[] = {"trace", "debug", "info", "warn", "error"};

}  // namespace

ProfileActions::ProfileActions(AppContext& app, ProfileWindow& window) : m_app(app), m_window(window) {}

// The window is refreshed whether or not a profile was created, since the action reports no
// result.
void ProfileActions::addProfile() {
  onMenuItemCreateEmptyProfile();
  m_window.onMenuItemConfigure();
}

void ProfileActions::removeProfile() {
  onMenuItemDeleteProfile();
  m_window.onMenuItemConfigure();
}

void ProfileActions::onMenuItemCreateEmptyProfile() {
  const std::string token = m_app.makeAuthArg("create profile", false);
  const std::string created =
      m_app.commands.profilecreate(token, INITIAL_PROFILE_NAME, true, "orvex", "", "", "", false);
  // An empty name means that nothing was created, so there is no notice and the service is not
  // restarted.
  if (created.empty()) return;
  m_app.g_PendingNotify.append("created profile with initial name: " + created);
  m_app.ui.deactivate();
  m_app.ui.hideWindow(AppWindow::Rename);
  m_app.restartService();
}

bool ProfileActions::revampNAG(const std::string& caption, const std::string& confirmText) {
  // Titled like every other alert of the application; Return keeps the
  // profile.
  AlertRequest alert{ALERT_TITLE, "Delete Profile", caption + "?", {confirmText, "Cancel"}, 1};
  // Button 0 is confirmText and button 1 is "Cancel", so any result other than 0 keeps the
  // profile.
  return m_app.ui.runAlert(alert) == 0;
}

void ProfileActions::onMenuItemDeleteProfile() {
  const std::string name = m_app.selectedProfileName();
  if (name.empty()) return;
  // The question comes before makeAuthArg, so a cancelled deletion asks for no authorization
  // argument and sends nothing.
  if (!revampNAG("Are you sure you want to delete Orvex Profile  \"" + name + "\"", "Delete")) return;
  const std::string token = m_app.makeAuthArg("delete profile", true);
  const CommandResult result = m_app.commands.profiledelete(token, name);
  if (result == CommandResult::Done) {
    m_app.ui.deactivate();
    m_app.ui.hideWindow(AppWindow::Rename);
    m_app.restartService();
  } else {
    // No answer from brenlod gets its own notice, apart from an answer that reports failure. In
    // both cases the service is left running as it was.
    m_app.g_PendingNotify.append(result == CommandResult::NoAnswer ? NOTICE_NO_ANSWER : "profile was not deleted");
  }
}

void ProfileActions::onMenuItemRenameProfile() {
  const std::string name = m_app.selectedProfileName();
  if (name.empty()) return;
  // The field is filled before the window shows, so it opens with the present name ready to edit.
  m_app.ui.setText(TextControl::RenameText, name);
  WindowRequest how;
  how.placeRelative = true;
  how.relativeTo = AppWindow::ProfileConfiguration;
  how.dx = 120;
  how.dy = 262;
  how.immovable = true;
  how.onTop = true;
  m_app.ui.showWindow(AppWindow::Rename, how);
  m_app.ui.activate();
}

// The local checks all come before makeAuthArg, so a name that cannot be used costs no
// authorization and no command. Each early return leaves the rename window open for another try.
void ProfileActions::renameProfile() {
  std::string newName;
  // Trimming comes first, so a name of blanks counts as empty and " Office " is compared as
  // "Office".
  string_trim(newName, m_app.ui.text(TextControl::RenameText));
  const std::string oldName = m_app.selectedProfileName();
  if (oldName.empty()) return;
  if (newName.empty()) {
    m_app.g_PendingNotify.append("Profile names must contain text");
    return;
  }
  // This has to come before the search below: the old name is itself in the list and would be
  // reported as used by another profile.
  if (newName == oldName) return;
  // The comparison is exact, so "office" and "Office" are different names. The list is the last
  // snapshot taken by ProfileWindow::updateProfilesList, so brenlod may still turn the name down;
  // that is reported further on.
  for (const std::string& existing : m_app.profiles().names) {
    if (existing == newName) {
      m_app.g_PendingNotify.append("That name is already in use by another profile");
      return;
    }
  }
  const std::string token = m_app.makeAuthArg("rename profile", true);
  const CommandResult result = m_app.commands.profilerename(token, oldName, newName);
  if (result != CommandResult::Done) {
    m_app.g_PendingNotify.append(result == CommandResult::NoAnswer ? NOTICE_NO_ANSWER
                                                                   : "The profile could not be renamed");
    return;
  }
  m_app.ui.deactivate();
  m_app.ui.hideWindow(AppWindow::Rename);
  m_app.restartService();
  // The snapshot still holds the old name; this rereads the store so that the table shows the new
  // one.
  m_window.onMenuItemConfigure();
}

void ProfileActions::renameProfileActionTriggered() { renameProfile(); }

void ProfileActions::doCancel() {
  m_app.ui.deactivate();
  m_app.ui.hideWindow(AppWindow::Rename);
}

void ProfileActions::onMenuItemMakeActiveProfile() {
  const std::string name = m_app.selectedProfileName();
  if (name.empty()) {
    m_app.log("selecting profile, but none chosen");
    return;
  }
  // Choosing the profile that is already active would only restart the service for nothing, so it
  // ends here with a log line.
  if (name == m_app.profiles().currentName) {
    m_app.log("selecting profile that was already selected: " + name);
    return;
  }
  // The restart and the refresh depend on brenlod having accepted the change; otherwise the old
  // profile stays active and the window is left alone.
  if (!m_app.commands.profileactivate(name)) return;
  m_app.restartService();
  m_window.onMenuItemConfigure();
  m_window.reloadTable();
  m_app.log("changed the active profile to " + name);
}

void ProfileActions::doubleClickedProfile() { onMenuItemMakeActiveProfile(); }

void ProfileActions::onMenuItemOpenLogs() {
  std::vector<std::string> levels(std::begin(kLogLevels), std::end(kLogLevels));
  // The items are set with no selection before the profile is looked up, so no earlier profile's
  // level stays marked when there is none to show.
  m_app.ui.setChoices(ChoiceControl::LogLevel, levels, -1);
  const std::string name = m_app.selectedProfileName();
  if (name.empty()) {
    m_app.log("no profiles available");
    return;
  }
  // The stored level is brought to one of the kLogLevels spellings. For example, "WARNING" becomes
  // "warning", then "warn", and selects index 3; a missing level becomes "info", index 2.
  std::string level = ProfileWindow::findConfigValue(m_window.loadConfigFromHelper(name), "log_level");
  string_tolower(level);
  if (level.empty()) level = "info";
  // The command client sends this window's "warn" as "warning", and
  // brenlod stores that: read back, it is the window's own choice.
  if (level == "warning") level = "warn";
  // Stays -1 for a stored level that is not in the list, so the window then opens with nothing
  // selected.
  int selected = -1;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == level) selected = static_cast<int>(i);
  }
  m_app.ui.setChoices(ChoiceControl::LogLevel, levels, selected);
  WindowRequest how;
  how.title = "Set Log Type";
  how.placeRelative = true;
  how.relativeTo = AppWindow::ProfileConfiguration;
  how.dx = 215;
  how.dy = 225;
  how.immovable = true;
  how.onTop = true;
  m_app.ui.showWindow(AppWindow::LogLevel, how);
}

// Only records the choice; nothing is sent until doneWithLogs.
void ProfileActions::setLogMode(const std::string& title) { m_app.g_logType = title; }

void ProfileActions::doneWithLogs() {
  // With no level chosen there is nothing to save, so the window closes without authorization or a
  // restart.
  if (m_app.g_logType.empty()) {
    m_app.ui.hideWindow(AppWindow::LogLevel);
    return;
  }
  const std::string name = m_app.selectedProfileName();
  if (name.empty()) {
    m_app.log("selecting profile, but none chosen");
    return;
  }
  // auth_string is read only after the rights were acquired. On refusal the window stays open and
  // nothing is sent.
  if (m_app.acquire_auth(true) != kAuthStatusSuccess) {
    m_app.log("could not acquire rights to change profile log level");
    return;
  }
  const std::string token = m_app.rights.auth_string();
  m_app.log("processing command: saving log level");
  // Only the log level is filled in. The empty places include those where
  // ProfileWindow::doSaveConfig passes the address with port, the interface and the activation
  // code.
  m_app.commands.profilemodify(token, name, "", "", "", "", m_app.g_logType, false);
  m_app.restartService();
  m_app.ui.hideWindow(AppWindow::LogLevel);
}
