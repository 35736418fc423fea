// The menu-bar application's notification client: a background connection
// to brenlod on the interface "hipd_user" (thread "hipduser_client") over
// which brenlod relays the HIP daemon's notices ("push_message"), sign-in
// requests ("request_user_auth") and sign-in outcomes ("user_auth_results"),
// and over which the user's credentials go back ("user_auth_credentials").
// The application reaches it through the flat C interface hipduser_*.
//
// All log lines of this module go to the log source "control".
#pragma once

#include "BackgroundControlClient.h"
#include "HipControlProtocol.h"
#include "Locking.h"
#include "StringUtils.h"
#include "jsCore.h"

class HipdUserClient : private HipControlReceiver {
 public:
  HipdUserClient();
  // Stops the thread and waits for it, closes the connection with
  // "HipdUserClient dtor" and frees everything the client holds (notice
  // texts handed out become invalid).
  ~HipdUserClient() override;

  // Starts the thread; true only when it was started by this call.
  bool startup();
  // Asks the thread to end.
  void begin_shutdown();
  // Sends a request of method on "hipd_user" through the thread and waits
  // up to 30 s for its response (see BackgroundControlClient::execute).
  bool execute(ScopedJson& response, ScopedJson& payload, const char* method);
  // Sends {"username", "password"} (missing texts as "") as
  // "user_auth_credentials"; true when a response arrived within 30 s (its
  // content is not examined).
  bool provide_user_auth_creds(const char* username, const char* password);

  // The sign-in flags and the notices, each read or changed under one lock.
  bool is_user_auth_requested();
  // requested = value, authorized = false.
  void set_auth_request(bool value);
  bool is_user_auth_authorized();
  // authorized = value; true also clears requested.
  void set_user_auth_authorized(bool value);
  bool has_pushed_message();
  // The oldest notice's category / text, or null when there is none. The
  // text is owned by the client and stays valid, unchanged, until that
  // notice is removed (or the client destroyed); later notices do not move it.
  const char* pushed_message_category();
  const char* pushed_message_content();
  // Removes the oldest notice; nothing when there is none.
  void remove_first_pushed_message();
  // Frees the responses nobody claimed and has the thread close the
  // connection ("hipduser_disconnect") on its next round; the round after
  // connects again.
  void disconnect();

  HipdUserClient(const HipdUserClient&) = delete;
  HipdUserClient& operator=(const HipdUserClient&) = delete;

 private:
  // "push_message", "request_user_auth", "user_auth_results" on "hipd_user";
  // none is answered.
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) override;

  PortableMutex m_mutex;  // guards the notices and the two flags
  StringVector m_categories;
  StringVector m_texts;  // entry i of both lists is one notice, oldest first
  bool m_requested;
  bool m_authorized;

  BackgroundControlClient m_client;  // last: its thread calls back into the fields above
};

// ---- flat C interface ----
// client is a handle made by hipduser_connect. Every function does nothing and
// returns false or null for a null client.
extern "C" {
// A new client whose thread has started, or null (the client is destroyed).
HipdUserClient* hipduser_connect(void);
bool hipduser_is_user_auth_requested(HipdUserClient* client);
void hipduser_set_auth_request(HipdUserClient* client, bool value);
bool hipduser_is_user_auth_authorized(HipdUserClient* client);
void hipduser_set_user_auth_authorized(HipdUserClient* client, bool value);
bool hipduser_has_pushed_message(HipdUserClient* client);
// Owned by the client; see HipdUserClient::pushed_message_category.
const char* hipduser_pushed_message_category(HipdUserClient* client);
const char* hipduser_pushed_message_content(HipdUserClient* client);
void hipduser_remove_first_pushed_message(HipdUserClient* client);
bool hipduser_provide_user_auth_creds(HipdUserClient* client, const char* username, const char* password);
// See HipdUserClient::disconnect; the client stays usable.
void hipduser_disconnect(HipdUserClient* client);
}
