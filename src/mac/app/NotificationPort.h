// The application's notification connection to brenlod: the notices and the
// sign-in state that the hipduser_ client keeps, and the credentials sent
// back. Tests give it a fake.
#pragma once

#include <string>

class HipdUserClient;

class NotificationPort {
 public:
  virtual ~NotificationPort();

  // True when the client was made (hipduser_connect gave one).
  virtual bool connected() = 0;
  // Drops the connection; the client's thread connects again on its next
  // round (with the process's user IDs at that time).
  virtual void reconnect() = 0;

  virtual bool is_user_auth_requested() = 0;
  // requested = value; authorized = false.
  virtual void set_auth_request(bool value) = 0;
  virtual bool is_user_auth_authorized() = 0;
  // authorized = value; true also clears requested.
  virtual void set_user_auth_authorized(bool value) = 0;
  virtual bool has_pushed_message() = 0;
  // The oldest notice's text; false when there is none.
  virtual bool pushed_message_content(std::string& text) = 0;
  virtual void remove_first_pushed_message() = 0;
  // Sends the user name and the credential envelope; true when brenlod
  // answered within 30 s. Blocks the calling thread meanwhile.
  virtual bool provide_user_auth_creds(const std::string& username, const std::string& password) = 0;
};

// The port over the hipduser_ functions and one client made with
// hipduser_connect at construction.
class HipdUserNotificationPort : public NotificationPort {
 public:
  HipdUserNotificationPort();
  // Stops the client's thread, waits for it and frees the client.
  ~HipdUserNotificationPort() override;
  HipdUserNotificationPort(const HipdUserNotificationPort&) = delete;
  HipdUserNotificationPort& operator=(const HipdUserNotificationPort&) = delete;

  bool connected() override;
  void reconnect() override;
  bool is_user_auth_requested() override;
  void set_auth_request(bool value) override;
  bool is_user_auth_authorized() override;
  void set_user_auth_authorized(bool value) override;
  bool has_pushed_message() override;
  bool pushed_message_content(std::string& text) override;
  void remove_first_pushed_message() override;
  bool provide_user_auth_creds(const std::string& username, const std::string& password) override;

 private:
  HipdUserClient* m_client;  // owned; null when hipduser_connect failed
};
