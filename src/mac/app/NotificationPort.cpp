// The notification port over the hipduser_ functions.
#include "NotificationPort.h"

#include "HipdUserClient.h"

NotificationPort::~NotificationPort() {}

HipdUserNotificationPort::HipdUserNotificationPort() : m_client(hipduser_connect()) {}

// delete needs the complete type, which HipdUserClient.h supplies; the header only
// forward-declares it. A null client from a failed connect is harmless here.
HipdUserNotificationPort::~HipdUserNotificationPort() { delete m_client; }

// Tells only whether construction got a client. m_client is never reassigned, so the answer stays
// the same through disconnects and reconnects.
bool HipdUserNotificationPort::connected() { return m_client != nullptr; }

// The client object is kept, so the other methods go on using the same pointer afterwards.
void HipdUserNotificationPort::reconnect() { hipduser_disconnect(m_client); }

bool HipdUserNotificationPort::is_user_auth_requested() { return hipduser_is_user_auth_requested(m_client); }

void HipdUserNotificationPort::set_auth_request(bool value) { hipduser_set_auth_request(m_client, value); }

bool HipdUserNotificationPort::is_user_auth_authorized() { return hipduser_is_user_auth_authorized(m_client); }

void HipdUserNotificationPort::set_user_auth_authorized(bool value) {
  hipduser_set_user_auth_authorized(m_client, value);
}

bool HipdUserNotificationPort::has_pushed_message() { return hipduser_has_pushed_message(m_client); }

bool HipdUserNotificationPort::pushed_message_content(std::string& text) {
  // content may be null, and a std::string must not be assigned from a null pointer, hence the
  // test. The return value tells a notice with empty text (true) from no notice (false).
  const char* content = hipduser_pushed_message_content(m_client);
  text = content != nullptr ? content : "";
  return content != nullptr;
}

void HipdUserNotificationPort::remove_first_pushed_message() { hipduser_remove_first_pushed_message(m_client); }

bool HipdUserNotificationPort::provide_user_auth_creds(const std::string& username, const std::string& password) {
  return hipduser_provide_user_auth_creds(m_client, username.c_str(), password.c_str());
}
