// The status poll, the status icon, notices and the sign-in.
#include "StatusPoll.h"

#include <memory>

#include "EncryptorPKCS7Orvex.h"
#include "Locking.h"
#include "ProfileWindow.h"

namespace {

// Overwrites a text that held a secret before it is freed.
void wipe(std::string& text) {
  // The overwrite must come before clear(): it relies on size() still counting the secret's bytes,
  // and clear() sets that to zero.
  if (!text.empty()) memzero(&text[0], static_cast<int>(text.size()));
  text.clear();
}

// Lets a unique_ptr release the buffer Encrypt returns with delete[], on the early return of
// onSaveButtonSignIn as well as at its end.
struct CharArrayFree {
  void operator()(char* p) const { delete[] p; }
};

}  // namespace

StatusPoll::StatusPoll(AppContext& app, ProfileWindow& profiles) : m_app(app), m_profiles(profiles) {}

// The first test that matches decides, so the order ranks the states. Running with a tunnel and
// authorized but without orvex gives yellow, not green, because orvex is tested before the
// sign-in.
const char* StatusPoll::status_image(bool running, bool tunnel, bool orvex, bool authorized, bool requested) {
  if (!running) return IMAGE_GRAY;
  if (!tunnel) return IMAGE_RED;
  if (!orvex) return IMAGE_YELLOW;
  if (authorized) return IMAGE_GREEN;
  if (requested) return IMAGE_RED;
  return IMAGE_COLOR;
}

// The flag is read at the end of a pass, so a pass that is already queued still runs once but
// queues no other.
void StatusPoll::stop() { m_stopped = true; }

void StatusPoll::updateMenuBarIcon() {
  updateGlobalRunningState();
  processNotifyMessages();
  checkUserAuth();
  // The image is chosen when the task runs, from the flags as they are then.
  m_app.dispatch.postMain([this] {
    m_app.ui.setStatusImage(status_image(m_app.g_isDaemonRunning, m_app.g_hipdHasTunnel, m_app.g_hipdHasOrvex,
                                         m_app.uauthAuthorized, m_app.uauthCredentialsRequested));
  });
  // Queued as the pass's last step, so the interval counts from the end of this pass and a slow
  // one delays the next instead of overlapping it.
  if (!m_stopped) m_app.dispatch.postBackground(REFRESH_INTERVAL_MS, [this] { updateMenuBarIcon(); });
}

void StatusPoll::updateGlobalRunningState() {
  bool running = false, orvex = false, tunnel = false;
  // When the query fails, the three flags keep their last values, and so the icon does not change
  // because of one failed query.
  if (m_app.commands.servicestatus(running, orvex, tunnel)) {
    m_app.g_isDaemonRunning = running;
    m_app.g_hipdHasOrvex = orvex;
    m_app.g_hipdHasTunnel = tunnel;
  }
  while (m_app.notices.has_pushed_message()) {
    std::string text;
    if (m_app.notices.pushed_message_content(text) && !text.empty()) m_app.g_PendingNotify.append(text);
    // Removed even when its content was empty or could not be read; otherwise the same message
    // would stay first and the loop would not end.
    m_app.notices.remove_first_pushed_message();
  }
}

void StatusPoll::processNotifyMessages() {
  for (const std::string& text : m_app.g_PendingNotify.takeAll()) {
    AlertRequest alert;
    alert.title = ALERT_TITLE;
    alert.informative = text;
    alert.buttons = {"OK"};
    m_app.alerts.post(alert);
  }
}

void StatusPoll::checkUserAuth() {
  const bool requested = m_app.notices.is_user_auth_requested();
  const bool authorized = m_app.notices.is_user_auth_authorized();
  if (!requested) {
    addRemoveSignInMenuItem(false);
    displaySignInWindow(false);
  } else if (!m_app.uauthCredentialsRequested) {
    m_app.log("UAuth_GUI: User Auth Credentials Requested");
    addRemoveSignInMenuItem(true);
    displaySignInWindow(true);
  }
  // Stored after the comparison above, which needs the previous pass's value.
  m_app.uauthCredentialsRequested = requested;
  if (authorized) {
    addRemoveSignInMenuItem(false);
    displaySignInWindow(false);
    m_app.uauthCredentialsRequested = false;
  }
  m_app.uauthAuthorized = authorized;
}

void StatusPoll::addRemoveSignInMenuItem(bool add) {
  m_app.dispatch.postMain([this, add] {
    // Compared inside the task because the flag belongs to the main thread. It makes repeated
    // calls harmless, such as the removal asked for on each pass without a request.
    if (add == m_signInItemShown) return;
    if (add) {
      m_app.ui.addStatusMenuItem({AppAction::SignIn, MENUITEM_SIGNIN});
    } else {
      m_app.ui.removeStatusMenuItem(AppAction::SignIn);
    }
    m_signInItemShown = add;
  });
}

void StatusPoll::displaySignInWindow(bool display) {
  std::string name;
  if (display) {
    // The name is looked up before posting and copied into the task; the list is refreshed only
    // when no current profile is known.
    if (m_app.profiles().currentName.empty()) m_profiles.updateProfilesList();
    name = m_app.profiles().currentName;
  }
  m_app.dispatch.postMain([this, display, name] {
    if (display) {
      WindowRequest how;
      how.title = "User Authentication: " + name;
      how.centre = true;
      how.onTop = true;
      how.takeFocus = true;
      how.focus = TextControl::SignInUserName;
      m_app.ui.showWindow(AppWindow::SignIn, how);
    } else if (m_app.ui.isWindowVisible(AppWindow::SignIn)) {
      m_app.ui.hideWindow(AppWindow::SignIn);
    }
  });
}

void StatusPoll::onSaveButtonSignIn() {
  std::string username = m_app.ui.text(TextControl::SignInUserName);
  std::string password = m_app.ui.text(TextControl::SignInPassword);
  // Both fields are emptied before anything below can fail, so the password does not stay in the
  // window; after a failure the user types it again.
  m_app.ui.setText(TextControl::SignInUserName, "");
  m_app.ui.setText(TextControl::SignInPassword, "");
  displaySignInWindow(false);

  // Sealed for the profile active now: ".current" is read again, and only a
  // plain folder of the store gives a certificate.
  std::string dir, caption;
  m_app.files.activeProfile(dir, caption);
  // An empty folder gives an empty path, which skips Encrypt and ends in the failure branch below.
  const std::string certPath = dir.empty() ? std::string() : m_app.files.certificatePath(dir);
  m_app.log(certPath);
  std::unique_ptr<char[], CharArrayFree> envelope;
  if (!certPath.empty()) {
    envelope.reset(Encrypt(certPath.c_str(), password.data(), static_cast<int32_t>(password.size())));
  }
  // Wiped before the result is checked, so the failure return leaves no readable copy in this
  // string either.
  wipe(password);
  if (!envelope) {
    m_app.log("UAUTH: Failed to encrypt password");
    return;
  }
  if (m_app.notices.provide_user_auth_creds(username, envelope.get())) {
    m_app.log("UAUTH: Successfully sent message to hipd that creds ready");
  } else {
    m_app.log("UAUTH: Failed to tell hipd creds ready");
  }
}

void StatusPoll::passwordActionTriggered() { onSaveButtonSignIn(); }

// Sends nothing and leaves the request flag alone, so the Sign In menu item stays available for
// opening the window again.
void StatusPoll::onCancelSignIn() {
  m_app.ui.setText(TextControl::SignInUserName, "");
  m_app.ui.setText(TextControl::SignInPassword, "");
  displaySignInWindow(false);
}

void StatusPoll::onMenuItemSignIn() {
  m_app.log("entering user credentials for user auth");
  displaySignInWindow(true);
}
