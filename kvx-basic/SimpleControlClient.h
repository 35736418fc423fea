// The synchronous command client and the flat C interface (ctld_*) through
// which the menu-bar application sends commands to brenlod.
//
// Each ctld_ command function builds one command as a word list, sends it on
// the interface "harbix_CLI" with the method "flatCLI", waits on the calling
// thread (on the socket, at most kCommandReplyTimeoutMs) for the reply and
// turns it into a bool, a heap string or a list of heap strings.
//
// All log lines of this module go to the log source "control".
#pragma once

#include <string>
#include <vector>

#include "HipControlProtocol.h"
#include "Locking.h"
#include "StringUtils.h"
#include "jsCore.h"

// How long a command waits for its reply.
constexpr int kCommandReplyTimeoutMs = 30000;

// Names requests: the prefix followed by a counter from 1 ("CLI-1", "CLI-2",
// ...). Safe from any thread; two calls never get the same ID.
class RequestTagger {
 public:
  explicit RequestTagger(const char* prefix);

  // out = the prefix and the next counter value in decimal.
  void next(std::string& out);

  RequestTagger(const RequestTagger&) = delete;
  RequestTagger& operator=(const RequestTagger&) = delete;

 private:
  PortableMutex m_mutex;
  const std::string m_prefix;
  int m_counter;
};

// A command client on one lazily made connection to brenlod's control socket
// ("<installation folder>Resources/brenlod.socket"). Every call holds the
// client's own mutex from start to end, so threads sharing a client take
// turns; a call blocks for at most the handshake plus kCommandReplyTimeoutMs.
//
// Owns its connection and the responses received but not yet claimed (those
// that arrived after their request gave up); both are freed by disconnect()
// and the destructor.
class SimpleControlClient : private HipControlReceiver {
 public:
  SimpleControlClient(const char* clientName, const char* interfaceName, const char* methodName);
  // Closes the connection with "SimpleControlClient dtor" and frees the kept
  // responses.
  ~SimpleControlClient() override;

  // Sends command (an object with "command_args" and "params"; the "params"
  // elements are moved to the end of "command_args") and waits for its reply.
  // The command is consumed whatever the outcome. True when the reply
  // arrived: response then holds its payload, with the field "requestID".
  // False, with response empty, for a missing command, a failed connect or
  // send, a closed connection or no reply in time. A connection that failed
  // the send or was closed is dropped: the next call connects anew (to a
  // restarted brenlod).
  bool execute(ScopedJson& response, ScopedJson& command);
  // The same for a command given as JSON text, sent as it stands. False for
  // an empty text or one that is not a whole JSON object.
  bool execute(ScopedJson& response, const char* commandText);

  // Closes the connection with reason and frees the kept responses. The
  // client stays usable: its next call connects anew.
  void disconnect(const char* reason);

  // How the last call to execute ended, for telling "brenlod said no" from
  // "brenlod said nothing": Answered when its reply arrived (whatever it
  // says), NoAnswer when none did (no connection, a failed send, a closed
  // connection or no reply in time), None after clear_outcome() and before
  // any call.
  enum class Outcome { None, Answered, NoAnswer };
  Outcome last_outcome();
  void clear_outcome();

  SimpleControlClient(const SimpleControlClient&) = delete;
  SimpleControlClient& operator=(const SimpleControlClient&) = delete;

 private:
  // Keeps the response's payload, tagged "requestID" with its request ID.
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& msg) override;

  bool send_and_wait(ScopedJson& response, ScopedJson& command, const char* closedWarning,
                     ScopedLock& held);
  bool ensure_connected(ScopedLock& held);
  bool claim_response(const std::string& requestID, ScopedJson& response, ScopedLock& held);
  void free_responses(ScopedLock& held);

  PortableMutex m_callMutex;  // held across every whole call
  Outcome m_outcome = Outcome::None;  // guarded by m_callMutex
  HipControlSender m_sender;
  RequestTagger m_tagger;
  const std::string m_clientName;
  const std::string m_interfaceName;
  const std::string m_methodName;
  std::vector<jsObject*> m_responses;  // owned, oldest first
};

// True when reply has a "status_code" that reads as a success code: a finite
// value from 0 to 0xFFFFFF. A text starting with "0x"/"0X" is read as a whole
// hexadecimal number, any other text as a whole decimal number, a number is
// rounded to the nearest integer. Anything else, and a missing reply or
// field, is not a success.
bool response_is_success(const jsObject* reply);

// ---- flat C interface ----
// client is a handle made by ctld_connect, opaque to the caller. Text
// arguments may be null (counts as empty); token is the administrator token
// (64 hexadecimal digits). Arguments a function refuses are refused before
// anything else, without sending or logging; after that a null client gives
// false (or null). "Success" below means that a reply arrived in time and
// response_is_success holds for it.
//
// Strings returned are malloc'd NUL-terminated copies owned by the caller
// (free with ctld_string_dispose); string lists are StringVectors owned by
// the caller (free with ctld_stringvec_dispose).
extern "C" {
// A new client whose first command (a log line announcing the application)
// has succeeded; null when it did not (the client is then destroyed).
SimpleControlClient* ctld_connect(void);
// Closes the client's connection and frees its kept responses; the client
// stays usable and reconnects on its next command. Null is ignored.
void ctld_disconnect(SimpleControlClient* client);

// "support logwrite <text>": success. An empty text is true without sending.
bool ctld_writelog(SimpleControlClient* client, const char* text);
// "service status": success. Each given flag is set to false first; after a
// success running takes the reply's bool "running", and only when that is
// true orvex and tunnel take "orvex" and "tunnel".
bool ctld_servicestatus(SimpleControlClient* client, bool* running, bool* orvex, bool* tunnel);
// "service restart" (with the word "full" when full): success.
bool ctld_servicebounce(SimpleControlClient* client, bool full);
// "service start" / "service stop": success; false without sending for an
// empty token.
bool ctld_servicestart(SimpleControlClient* client, const char* token);
bool ctld_servicestop(SimpleControlClient* client, const char* token);
// "profile details" for name (the active profile when name is empty):
// success. *out is set to null first, and after a success to a new list of
// key=value lines (profile_dir, profile_name, network.master, orvex.address,
// orvex.port, deviceID, ostrel.device_ip, ostrel.device_mask,
// activation_code, log_level; a reply field that is not text gives no line).
// False without sending when out is null.
bool ctld_profiledetails(SimpleControlClient* client, StringVector** out, const char* name);
// "profile create": the name the new profile got (a heap copy of the reply's
// "profile_name"), or null. Refused (null) for an empty name, address or
// token or a log level that names no level. The command takes no log level:
// a valid one is checked but not sent.
char* ctld_profilecreate(SimpleControlClient* client, const char* token, const char* name,
                         bool allowRename, const char* orvexAddress, const char* network,
                         const char* invitation, const char* logLevel, bool activate);
// "profile modify": success. Refused (false) for an empty token or name or a
// log level that names no level; true without sending when nothing is to
// change (no new name, address, network, invitation or log level, activate
// false).
bool ctld_profilemodify(SimpleControlClient* client, const char* token, const char* name,
                        const char* newName, const char* orvexAddress, const char* network,
                        const char* invitation, const char* logLevel, bool activate);
// "profile delete": success; refused for an empty token or name.
bool ctld_profiledelete(SimpleControlClient* client, const char* token, const char* name);
// "profile rename": success; refused for an empty token, name or new name.
bool ctld_profilerename(SimpleControlClient* client, const char* token, const char* name,
                        const char* newName);
// "profile activate": success; refused for an empty name. Needs no token.
bool ctld_profileactivate(SimpleControlClient* client, const char* name);
// "internal execURI": success; refused for an empty URL. The token is sent
// when given (the one protected command that may go out without one).
bool ctld_execURI(SimpleControlClient* client, const char* token, const char* url);
// "list interfaces": success; *out receives a new list of the texts of the
// reply's array "_interfaces" (empty when it is missing). Refused when out is
// null.
bool ctld_getinterfaces(SimpleControlClient* client, StringVector** out);
// "internal messages": as ctld_getinterfaces, with the array "_notices".
bool ctld_fetchnotify(SimpleControlClient* client, StringVector** out);
// The command given as JSON text: the reply (with its "requestID") rendered
// as one line of JSON, or null when no reply arrived.
char* ctld_execute(SimpleControlClient* client, const char* json);
// Always false; sends nothing.
bool ctld_uninstall(SimpleControlClient* client, const char* token);

// Frees a returned string; null is ignored. Returns 0.
int ctld_string_dispose(char* text);
// Number of strings in a list; 0 for null.
int ctld_stringvec_size(const StringVector* list);
// A new heap copy of element index; null for a null list or an index outside
// 0..size-1.
char* ctld_stringvec_fetch(const StringVector* list, int index);
// Frees a list and its strings; null is ignored. Returns 0.
int ctld_stringvec_dispose(StringVector* list);
}
