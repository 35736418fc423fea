// The shared state and the operations every part of the application uses.
#include "AppContext.h"

#include "AuthRights.h"

// Keeps the shared lists behind short locks and builds the common operations on them and on the
// ports. Readers get copies, so no lock is held while a caller works with the data. An action that
// needs rights calls makeAuthArg, which goes through acquire_auth and ends in a token or an empty
// string.
void PendingNotices::append(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_texts.push_back(text);
}

std::vector<std::string> PendingNotices::takeAll() {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::vector<std::string> out;
  // Copying and emptying happen under one lock, so a text appended meanwhile is neither lost nor
  // returned twice.
  out.swap(m_texts);
  return out;
}

std::vector<std::string> PendingNotices::snapshot() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_texts;
}

AppContext::AppContext(const AppPorts& ports)
    : commands(ports.commands),
      notices(ports.notices),
      rights(ports.rights),
      ui(ports.ui),
      dispatch(ports.dispatch),
      files(ports.files),
      prefs(ports.prefs),
      system(ports.system),
      alerts(ports.ui, ports.dispatch) {}

ProfileSnapshot AppContext::profiles() {
  std::lock_guard<std::mutex> hold(m_profilesMutex);
  return m_profiles;
}

void AppContext::setProfiles(const ProfileSnapshot& snapshot) {
  std::lock_guard<std::mutex> hold(m_profilesMutex);
  m_profiles = snapshot;
}

std::string AppContext::selectedProfileName() {
  // One copy serves both the range check and the lookup, so a setProfiles in between cannot make
  // the index stale. With two names, rows 0 and 1 pass, while -1 and 2 give an empty string.
  ProfileSnapshot snap = profiles();
  if (selectedRow < 0 || selectedRow >= static_cast<int>(snap.names.size())) return std::string();
  return snap.names[static_cast<size_t>(selectedRow)];
}

void AppContext::log(const std::string& text) { commands.writelog(text); }

int32_t AppContext::acquire_auth(bool restore) {
  int32_t status;
  bool onMain = dispatch.isMainThread();
  if (!onMain) {
    log("acquire_auth must be called from the main thread");
    status = kAuthStatusInternal;
  } else {
    status = rights.acquire_right();
    if (status != kAuthStatusSuccess) log("acquire_auth fail(dialog)");
  }
  if (!restore) return status;
  // Window work belongs to the main thread, wherever the caller runs.
  auto bringBack = [this] {
    WindowRequest how;
    how.takeFocus = true;
    ui.showWindow(AppWindow::ProfileConfiguration, how);
    ui.activate();
  };
  // Reached whatever the status is, so a dismissed or refused dialog brings the window back too.
  if (onMain) {
    bringBack();
  } else {
    dispatch.postMain(bringBack);
  }
  return status;
}

std::string AppContext::makeAuthArg(const std::string& logtitle, bool restoreUI) {
  int32_t status = acquire_auth(restoreUI);
  if (status == kAuthStatusCanceled) return std::string();
  if (status == kAuthStatusSuccess) return rights.auth_string();
  std::string notice = "could not acquire rights to " + logtitle + " err=" + std::to_string(status);
  // The suffix goes into the queued notice only; the log line below stays without it.
  g_PendingNotify.append(dispatch.isMainThread() ? notice : notice + "[warning, not main thread]");
  log(notice);
  return std::string();
}

void AppContext::restartService() {
  log("restarting daemon to load new settings");
  commands.servicebounce(false);
}
