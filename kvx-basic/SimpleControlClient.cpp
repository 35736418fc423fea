/*
 * Sends JSON commands to brenlod over its control socket and waits for the matching reply, first
 * as a C++ class, then as a flat C interface on top of it. The ctld_ functions build a command
 * from words and parameters, execute joins these into one list, and send_and_wait tags the
 * request, dispatches incoming messages and picks the reply with that tag from m_responses.
 * m_callMutex is held for the whole of a call, so calls through one client run one after another.
 * The connection is opened by the first command, and again after it was dropped.
 */
#include "SimpleControlClient.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "BasicLog.h"
#include "ProfileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

// The control socket, relative to the installation folder.
const char* const kControlSocketName = "Resources/brenlod.socket";

// The first command of every ctld_connect; brenlod logs it.
const char* const kConnectAnnouncement = "C++ app connected to brenlod";

// The name is appended without a separator, so the installation path has to end with one.
void control_socket_path(std::string& out) {
  ProfileUtils::installation_path(out);
  out += kControlSocketName;
}

}  // namespace

// ---------------------------------------------------------------------------
// RequestTagger

RequestTagger::RequestTagger(const char* prefix)
    : m_prefix(prefix != nullptr ? prefix : ""), m_counter(0) {}

// Only the increment needs the lock; the text is built from the local copy. The first tag of a
// client is "CLI-1", the next "CLI-2", so two requests of one client can be told apart.
void RequestTagger::next(std::string& out) {
  int value;
  {
    ScopedLock hold(m_mutex);
    value = ++m_counter;
  }
  std::string digits;
  render_decimal32(digits, value);
  out = m_prefix + digits;
}

// ---------------------------------------------------------------------------
// SimpleControlClient

SimpleControlClient::SimpleControlClient(const char* clientName, const char* interfaceName,
                                         const char* methodName)
    : m_tagger("CLI-"),
      m_clientName(clientName != nullptr ? clientName : ""),
      m_interfaceName(interfaceName != nullptr ? interfaceName : ""),
      m_methodName(methodName != nullptr ? methodName : "") {}

SimpleControlClient::~SimpleControlClient() {
  ScopedLock held(m_callMutex);
  m_sender.close("SimpleControlClient dtor");
  free_responses(held);
}

// Waits for a running call to end, because that call holds the same mutex. The client stays
// usable: the next command finds no valid sender and connects again.
void SimpleControlClient::disconnect(const char* reason) {
  ScopedLock held(m_callMutex);
  m_sender.close(reason);
  free_responses(held);
}

// The unnamed lock parameter makes the caller show that it holds m_callMutex. Each slot is nulled
// before its object is released, so the list never points at a freed reply.
void SimpleControlClient::free_responses(ScopedLock&) {
  for (jsObject*& r : m_responses) {
    jsObject* p = r;
    r = nullptr;
    jsNode::release(p);
  }
  m_responses.clear();
}

// Runs from hipcontrol_dispatch inside send_and_wait, where m_callMutex is already held, so it
// must not lock it again. It takes the payload over from the message and writes the request's tag
// into it as "requestID", which is how claim_response finds it and why the caller's reply carries
// that field too. A message without data is dropped, and its request goes on waiting.
void SimpleControlClient::onMessageResponse(HipControlSender*,
                                            ControlMessage::MessageResponse& msg) {
  jsObject* payload = msg.data.detach();
  if (payload == nullptr) return;
  payload->set_field("requestID", jsString::alloc(msg.request));
  m_responses.push_back(payload);
}

// Moves the reply with this tag out of the list and into response. Replies with other tags, such
// as a late answer to a request that was given up, are passed over and stay queued until
// free_responses.
bool SimpleControlClient::claim_response(const std::string& requestID, ScopedJson& response,
                                         ScopedLock&) {
  for (size_t i = 0; i < m_responses.size();) {
    jsObject* r = m_responses[i];
    const jsNode* id = r->cased_value("requestID");
    if (id == nullptr || !id->is_string()) {
      // An entry without a text tag could never be claimed, so it is discarded. Erasing moves the
      // next entry to position i, which is why i is not advanced here.
      m_responses.erase(m_responses.begin() + static_cast<long>(i));
      jsNode::release(r);
      continue;
    }
    if (id->as_string()->value() == requestID) {
      m_responses.erase(m_responses.begin() + static_cast<long>(i));
      response.take(r);
      return true;
    }
    ++i;
  }
  return false;
}

// Keeps a connection that is still valid and opens one otherwise; constructing the client does not
// connect.
bool SimpleControlClient::ensure_connected(ScopedLock&) {
  if (m_sender.validSender()) return true;
  std::string path;
  control_socket_path(path);
  return m_sender.connectStreamsDS(path.c_str(), m_clientName.c_str(), m_interfaceName.c_str());
}

// Performs one exchange for both execute overloads, with m_callMutex held by the caller. The
// command is handed to the request, so the caller's holder is empty once a connection exists.
bool SimpleControlClient::send_and_wait(ScopedJson& response, ScopedJson& command,
                                        const char* closedWarning, ScopedLock& held) {
  // Set before the first step that can fail, so a failed connect, a failed send, a closed
  // connection and a timeout all leave NoAnswer; only a claimed reply changes it.
  m_outcome = Outcome::NoAnswer;
  if (!ensure_connected(held)) return false;

  ControlMessage::MessageRequest request;
  request.interface = m_interfaceName;
  request.method = m_methodName;
  m_tagger.next(request.request);
  request.data.take(command.detach());
  if (!m_sender.sendMessageRequest(request)) {
    // A connection that cannot take a request (brenlod went away or was
    // restarted) is dropped, so the next call connects anew instead of
    // failing on it for ever.
    m_sender.close("SimpleControlClient send failed");
    return false;
  }

  // Wait on the socket, so a reply is claimed as soon as it is read.
  const long long deadline = get_monotonic_time() + kCommandReplyTimeoutMs * 1000LL;
  for (;;) {
    // The reply is looked for before the result -4 is examined, so an answer read just before the
    // connection closed still counts.
    int read = hipcontrol_dispatch(this, &m_sender);
    if (claim_response(request.request, response, held)) {
      m_outcome = Outcome::Answered;
      return true;
    }
    if (read == -4) {
      // Nothing more can arrive on a closed connection; dropping it makes
      // the next call connect anew.
      KVX_LOG_WARN(closedWarning);
      m_sender.close("SimpleControlClient connection closed");
      return false;
    }
    long long now = get_monotonic_time();
    // Checked after a dispatch, so input that arrived during the last wait is still read. Unlike a
    // closed connection, a timeout keeps the connection open; a late reply carries its old tag and
    // cannot be taken for the answer to a later request.
    if (now >= deadline) {
      std::string payload = "{ }";
      // The command is rendered only when a warning would be logged; otherwise the placeholder is
      // enough.
      if (source_admits(LOG(), KVX_LOGLEVEL_WARN) && request.data.get() != nullptr) {
        payload.clear();
        jsTools::render_object(payload, *request.data.get());
      }
      KVX_LOG_WARN("SimpleControlClient gave up waiting for a reply")
          .add("requestID", request.request)
          .addJson("payload", payload);
      return false;
    }
    // Returns at once for a buffered frame or a closed connection; else
    // sleeps until bytes arrive.
    long long remainingMs = (deadline - now + 999) / 1000;
    // The remaining time was rounded up: 1500 microseconds give 2 ms and 1 microsecond gives 1 ms.
    // Rounding down would ask for a wait of 0 ms near the deadline and keep the loop busy.
    m_sender.waitForInput(static_cast<int>(remainingMs));
  }
}

// Blocks while a call is running, so it reports the outcome of a finished one.
SimpleControlClient::Outcome SimpleControlClient::last_outcome() {
  ScopedLock held(m_callMutex);
  return m_outcome;
}

// execute leaves the outcome untouched when it refuses a command before sending. Clearing it first
// lets a caller tell such a refusal (None) from a command that went unanswered (NoAnswer).
void SimpleControlClient::clear_outcome() {
  ScopedLock held(m_callMutex);
  m_outcome = Outcome::None;
}

// Consumes the command even on failure, and empties response first so that no earlier reply can be
// mistaken for this one.
bool SimpleControlClient::execute(ScopedJson& response, ScopedJson& command) {
  ScopedLock held(m_callMutex);
  response.clear();
  ScopedJson cmd(command.detach());
  if (cmd.get() == nullptr) return false;

  // brenlod reads every word from "command_args": move the key=value
  // parameters behind the command words.
  jsNode* argsNode = cmd->cased_value("command_args");
  jsNode* paramsNode = cmd->cased_value("params");
  if (argsNode != nullptr && argsNode->is_array() && paramsNode != nullptr &&
      paramsNode->is_array()) {
    // Taking from the front keeps the parameters in order: words "service", "restart", "--verbose"
    // with parameter "full" become "service", "restart", "--verbose", "full", and "params" is left
    // empty.
    jsArray* args = argsNode->as_array();
    jsArray* params = paramsNode->as_array();
    while (!params->empty()) args->append(params->detach(0));
  }
  return send_and_wait(response, cmd, "SimpleControlClient cannot proceed(2), try reconnecting",
                       held);
}

// Sends the caller's JSON as it was parsed: "params" are not moved behind the command words here,
// so the text must already have brenlod's form.
bool SimpleControlClient::execute(ScopedJson& response, const char* commandText) {
  ScopedLock held(m_callMutex);
  response.clear();
  if (commandText == nullptr || *commandText == '\0') return false;
  size_t length = strlen(commandText);
  // The parser takes the length as an int, so a longer text is refused rather than cut by the
  // cast.
  if (length > static_cast<size_t>(INT_MAX)) return false;
  jsNode* node = jsTools::parse(commandText, static_cast<int>(length));
  if (node == nullptr) return false;
  // Valid JSON that is not an object, such as an array or a number, is no command; it has no owner
  // yet and is released by hand.
  if (!node->is_object()) {
    jsNode::release(node);
    return false;
  }
  ScopedJson cmd(node->as_object());
  return send_and_wait(response, cmd, "SimpleControlClient cannot proceed(1), try reconnecting",
                       held);
}

// ---------------------------------------------------------------------------
// Replies

bool response_is_success(const jsObject* reply) {
  // Success has to be stated: no reply, no "status_code" or one of another type than text or
  // number counts as failure.
  if (reply == nullptr) return false;
  const jsNode* code = reply->cased_value("status_code");
  if (code == nullptr) return false;
  if (code->is_string()) {
    const std::string& text = code->as_string()->value();
    // Codes from 0 to 0xFFFFFF mean success in all three forms. As text, "0x00000010" succeeds,
    // while "0x80000001" is above the limit and fails.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      unsigned int value = 0;
      if (!parse_hex32(value, KXSTR(text))) return false;
      return value <= 0xFFFFFFu;
    }
    // The same range in decimal: "0" succeeds, "-1" and "16777216" fail, and so does text that is
    // not a number.
    int value = 0;
    if (!parse_decimal32(value, KXSTR(text))) return false;
    return value >= 0 && value <= 0xFFFFFF;
  }
  if (code->is_number()) {
    // Compared as a double: a cast of a huge, negative or non-finite value to
    // an integer would be undefined or wrap into the success range.
    double x = code->as_number()->value();
    if (!std::isfinite(x)) return false;
    // Rounds to the nearest whole number before the range test: -0.4 becomes 0 and succeeds, -0.6
    // becomes -1 and fails.
    double rounded = std::floor(x + 0.5);
    return rounded >= 0.0 && rounded <= 16777215.0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Flat C interface

namespace {

// Null and "" mean the same to the functions below: the argument was not given.
bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// A malloc'd NUL-terminated copy, or null when memory runs out.
char* heap_copy(const std::string& text) {
  // Allocated with malloc because ctld_string_dispose releases it with free; the extra byte holds
  // the terminator.
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// A command: "params" empty, "command_args" word1, then word2 and word3 when
// not empty, then "--verbose". Parameters added later follow "--verbose".
void make_empty_command(ScopedJson& out, const char* word1, const char* word2,
                        const char* word3) {
  // The holder owns the object from the start, and the parts are attached to it. For "profile",
  // "create", "home" the words become "profile", "create", "home", "--verbose".
  out.take(jsObject::alloc());
  out->set_field("params", jsArray::alloc());
  jsArray* args = jsArray::alloc();
  args->appendString(or_empty(word1));
  if (!is_empty(word2)) args->appendString(word2);
  if (!is_empty(word3)) args->appendString(word3);
  args->appendString("--verbose");
  out->set_field("command_args", args);
}

// Call it after make_empty_command, which creates the array, and before run_command, which uses
// the command up. Without a "params" array the word is silently dropped.
void add_param(ScopedJson& command, const std::string& word) {
  jsNode* params = command->cased_value("params");
  if (params != nullptr && params->is_array()) params->as_array()->appendString(word);
}

// "<key>=<value>", joined as it stands.
void add_keyvalue(ScopedJson& command, const char* key, const char* value) {
  add_param(command, std::string(key) + "=" + or_empty(value));
}

// A missing token adds nothing and is not an error here; functions that require one test for it
// before they build the command.
void add_authparam(ScopedJson& command, const char* token) {
  if (is_empty(token)) return;
  add_param(command, std::string("auth=authToken:") + token);
}

// The level brenlod's "log_level" parameter knows; empty for no level given.
// False for a text that names no level.
bool normalize_loglevel(std::string& out, const char* level) {
  out.clear();
  if (is_empty(level)) return true;
  string_tolower(out, KXSTR(level));
  // Short forms are mapped after lower-casing, so "WARN" becomes "warning" and "Err" becomes
  // "error".
  if (out == "warn") out = "warning";
  if (out == "err") out = "error";
  static const char* const kLevels[] = {"trace", "debug", "info",  "warning",
                                        "error", "notice", "fatal"};
  for (const char* known : kLevels) {
    if (out == known) return true;
  }
  // The unknown text is removed, so out holds either a known level or nothing.
  out.clear();
  return false;
}

// Sends the command; true when a successful reply arrived (held in reply).
bool run_command(SimpleControlClient* client, ScopedJson& command, ScopedJson& reply) {
  // Needs a client that is not null. False covers both no reply and a reply with a failing status;
  // in the second case reply still holds what brenlod sent.
  if (!client->execute(reply, command)) return false;
  return response_is_success(reply.get());
}

// Null when the object or the field is missing or the field is not text. The string still belongs
// to the object, so it must not be used after the reply is gone.
const jsString* string_field(const jsObject* object, const char* name) {
  const jsNode* node = object != nullptr ? object->cased_value(name) : nullptr;
  return node != nullptr ? node->as_string() : nullptr;
}

// The reply's bool field; false when it is missing or not a bool.
bool bool_field(const jsObject* object, const char* name) {
  const jsNode* node = object != nullptr ? object->cased_value(name) : nullptr;
  const jsBool* b = node != nullptr ? node->as_bool() : nullptr;
  return b != nullptr && b->value();
}

// A missing field adds no line, so readers of the list must go by the key and not by the position.
void append_line(StringVector& lines, const char* key, const jsObject* reply, const char* field) {
  const jsString* value = string_field(reply, field);
  if (value != nullptr) lines.append(KXSTR(std::string(key) + value->value()));
}

// The orvex address of a profile as "orvex.address=" and "orvex.port=" lines.
void append_orvex_lines(StringVector& lines, const jsObject* reply) {
  const jsString* value = string_field(reply, "orvex");
  if (value == nullptr) return;
  std::string rest = value->value();
  static const char* const kSchemes[] = {"https://", "http://", "https:", "http:"};
  for (const char* scheme : kSchemes) {
    if (string_starts_with(KXSTR(rest), KXSTR(scheme))) {
      rest.erase(0, strlen(scheme));
      break;
    }
  }
  std::string address = rest;
  std::string port;
  size_t colon = rest.find(':');
  // Splits at the first colon, so "host:9000" gives address "host" and port "9000". A colon at the
  // very start does not split, and the whole text stays the address.
  if (colon != std::string::npos && colon > 0) {
    address = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  lines.append(KXSTR("orvex.address=" + address));
  // The default port serves both a text without a port and one that ends in the colon, such as
  // "host:".
  lines.append(KXSTR("orvex.port=" + (port.empty() ? std::string("8096") : port)));
}

// A new list of the texts of the reply's array field (empty when missing).
StringVector* text_list(const jsObject* reply, const char* field) {
  // The caller owns the list. Items that are not text are skipped, so it can be shorter than the
  // array and its positions need not match.
  StringVector* list = new StringVector();
  const jsNode* node = reply != nullptr ? reply->cased_value(field) : nullptr;
  const jsArray* array = node != nullptr ? node->as_array() : nullptr;
  if (array != nullptr) {
    for (int i = 0; i < array->size(); ++i) {
      const jsNode* item = array->at(i);
      const jsString* text = item != nullptr ? item->as_string() : nullptr;
      if (text != nullptr) list->append(KXSTR(text->value()));
    }
  }
  return list;
}

// Sets *out to null before anything can fail, so a caller never sees a stale pointer. A successful
// reply without the array gives true and an empty list, which the caller must dispose of too.
bool fetch_list(SimpleControlClient* client, StringVector** out, const char* word1,
                const char* word2, const char* field) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, word1, word2, nullptr);
  ScopedJson reply;
  if (!run_command(client, command, reply)) return false;
  *out = text_list(reply.get(), field);
  return true;
}

// "service <word>" with the token; refused without one.
bool protected_service_command(SimpleControlClient* client, const char* token,
                               const char* word) {
  // Refused here, before any message is sent, so a missing token costs no exchange.
  if (is_empty(token)) return false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "service", word, nullptr);
  add_authparam(command, token);
  ScopedJson reply;
  return run_command(client, command, reply);
}

}  // namespace

extern "C" {

SimpleControlClient* ctld_connect(void) {
  SimpleControlClient* client = new SimpleControlClient("brenlod client", "harbix_CLI", "flatCLI");
  // Creating the client opens nothing, so this first command is what connects and shows that
  // brenlod answers. The announcement must not be empty: ctld_writelog returns true for an empty
  // text without sending anything.
  if (!ctld_writelog(client, kConnectAnnouncement)) {
    delete client;
    return nullptr;
  }
  return client;
}

// Closes the connection and frees queued replies but does not delete the client; a later command
// through the same pointer connects again.
void ctld_disconnect(SimpleControlClient* client) {
  if (client == nullptr) return;
  client->disconnect("ctld_disconnect");
}

bool ctld_writelog(SimpleControlClient* client, const char* text) {
  // Tested before the client, so an empty text succeeds even with a null client.
  if (is_empty(text)) return true;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "support", "logwrite", text);
  ScopedJson reply;
  return run_command(client, command, reply);
}

// The result says whether the status could be read, not whether the service runs. All outputs
// given are false first, so they are defined after a failure too.
bool ctld_servicestatus(SimpleControlClient* client, bool* running, bool* orvex, bool* tunnel) {
  if (running != nullptr) *running = false;
  if (orvex != nullptr) *orvex = false;
  if (tunnel != nullptr) *tunnel = false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "service", "status", nullptr);
  ScopedJson reply;
  if (!run_command(client, command, reply)) return false;
  // The details are filled only when running was asked for and is true; a caller that passes null
  // for it gets false for orvex and tunnel.
  if (running != nullptr) {
    *running = bool_field(reply.get(), "running");
    if (*running) {
      if (orvex != nullptr) *orvex = bool_field(reply.get(), "orvex");
      if (tunnel != nullptr) *tunnel = bool_field(reply.get(), "tunnel");
    }
  }
  return true;
}

bool ctld_servicebounce(SimpleControlClient* client, bool full) {
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "service", "restart", nullptr);
  // Sent as a bare word, not as key=value.
  if (full) add_param(command, "full");
  ScopedJson reply;
  return run_command(client, command, reply);
}

bool ctld_servicestart(SimpleControlClient* client, const char* token) {
  return protected_service_command(client, token, "start");
}

bool ctld_servicestop(SimpleControlClient* client, const char* token) {
  return protected_service_command(client, token, "stop");
}

bool ctld_profiledetails(SimpleControlClient* client, StringVector** out, const char* name) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (client == nullptr) return false;
  ScopedJson command;
  // Without a name the request is for the active profile.
  make_empty_command(command, "profile", "details", is_empty(name) ? "--active" : name);
  ScopedJson reply;
  if (!run_command(client, command, reply)) return false;

  const jsObject* r = reply.get();
  // The list is created only after a successful reply and handed over at the end, so no failure
  // path has to free it. The text ending in "=" is the key callers read, the last argument the
  // reply's field; the two can differ, as "network.master=" and "network" do.
  StringVector* lines = new StringVector();
  append_line(*lines, "profile_dir=", r, "profile_dir");
  append_line(*lines, "profile_name=", r, "profile_name");
  append_line(*lines, "network.master=", r, "network");
  append_orvex_lines(*lines, r);
  append_line(*lines, "deviceID=", r, "deviceID");
  append_line(*lines, "ostrel.device_ip=", r, "overlay_device_ip");
  append_line(*lines, "ostrel.device_mask=", r, "overlay_mask");
  append_line(*lines, "activation_code=", r, "invitation");
  append_line(*lines, "log_level=", r, "log_level");
  *out = lines;
  return true;
}

char* ctld_profilecreate(SimpleControlClient* client, const char* token, const char* name,
                         bool allowRename, const char* orvexAddress, const char* network,
                         const char* invitation, const char* logLevel, bool activate) {
  // Name, address and token are required, and are tested before the client and the log level.
  if (is_empty(name) || is_empty(orvexAddress) || is_empty(token)) return nullptr;
  // "profile create" takes no log level (brenlod would refuse the whole
  // command), so a valid one is checked here and not sent.
  std::string level;
  if (!normalize_loglevel(level, logLevel)) return nullptr;
  if (client == nullptr) return nullptr;

  ScopedJson command;
  make_empty_command(command, "profile", "create", name);
  add_authparam(command, token);
  // Sent for true and for false, while "activate" further down is sent only when wanted.
  add_keyvalue(command, "allow_rename", allowRename ? "true" : "false");
  add_keyvalue(command, "orvex", orvexAddress);
  if (!is_empty(network)) add_keyvalue(command, "network", network);
  if (!is_empty(invitation)) add_keyvalue(command, "invitation", invitation);
  if (activate) add_param(command, "activate=true");
  ScopedJson reply;
  if (!run_command(client, command, reply)) return nullptr;
  const jsString* created = string_field(reply.get(), "profile_name");
  // The new profile's name comes from the reply, since it may differ from the one asked for when
  // renaming is allowed. Null is returned here although brenlod reported success, so null alone
  // does not prove that nothing was created.
  if (created == nullptr) return nullptr;
  return heap_copy(created->value());
}

bool ctld_profilemodify(SimpleControlClient* client, const char* token, const char* name,
                        const char* newName, const char* orvexAddress, const char* network,
                        const char* invitation, const char* logLevel, bool activate) {
  if (is_empty(token) || is_empty(name)) return false;
  std::string level;
  // Tested before the check for an empty change, so an unknown level fails even when nothing else
  // was given.
  if (!normalize_loglevel(level, logLevel)) return false;
  // With nothing to change the call succeeds without contacting brenlod, even with a null client.
  if (is_empty(newName) && is_empty(orvexAddress) && is_empty(network) && is_empty(invitation) &&
      level.empty() && !activate)
    return true;
  if (client == nullptr) return false;

  ScopedJson command;
  make_empty_command(command, "profile", "modify", name);
  add_authparam(command, token);
  // Only values that were given are sent, so an empty argument means "leave as it is" and cannot
  // be used to blank a setting.
  if (!is_empty(newName)) add_keyvalue(command, "new_name", newName);
  if (!is_empty(orvexAddress)) add_keyvalue(command, "orvex", orvexAddress);
  if (!is_empty(network)) add_keyvalue(command, "network", network);
  if (!is_empty(invitation)) add_keyvalue(command, "invitation", invitation);
  // Sends the normalized form: "WARN" goes out as "log_level=warning".
  if (!level.empty()) add_keyvalue(command, "log_level", level.c_str());
  if (activate) add_param(command, "activate=true");
  ScopedJson reply;
  return run_command(client, command, reply);
}

bool ctld_profiledelete(SimpleControlClient* client, const char* token, const char* name) {
  if (is_empty(token) || is_empty(name)) return false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "profile", "delete", name);
  add_authparam(command, token);
  ScopedJson reply;
  return run_command(client, command, reply);
}

bool ctld_profilerename(SimpleControlClient* client, const char* token, const char* name,
                        const char* newName) {
  // Unlike in ctld_profilemodify, the new name is required here, as it is the only change.
  if (is_empty(token) || is_empty(name) || is_empty(newName)) return false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "profile", "rename", name);
  add_authparam(command, token);
  add_keyvalue(command, "new_name", newName);
  ScopedJson reply;
  return run_command(client, command, reply);
}

// Takes no token, unlike the calls that create, modify, rename or delete a profile.
bool ctld_profileactivate(SimpleControlClient* client, const char* name) {
  if (is_empty(name)) return false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "profile", "activate", name);
  ScopedJson reply;
  return run_command(client, command, reply);
}

bool ctld_execURI(SimpleControlClient* client, const char* token, const char* url) {
  if (is_empty(url)) return false;
  if (client == nullptr) return false;
  ScopedJson command;
  make_empty_command(command, "internal", "execURI", url);
  // The token is optional here: without one the command is sent with no "auth" parameter.
  add_authparam(command, token);
  ScopedJson reply;
  return run_command(client, command, reply);
}

// On success the caller owns the list and gives it back through ctld_stringvec_dispose; the same
// holds for ctld_fetchnotify.
bool ctld_getinterfaces(SimpleControlClient* client, StringVector** out) {
  return fetch_list(client, out, "list", "interfaces", "_interfaces");
}

bool ctld_fetchnotify(SimpleControlClient* client, StringVector** out) {
  return fetch_list(client, out, "internal", "messages", "_notices");
}

// Returns the reply as JSON text whatever its "status_code" says, so the caller has to judge
// success. Null means a refused command, no answer or no memory for the copy.
char* ctld_execute(SimpleControlClient* client, const char* json) {
  if (client == nullptr) return nullptr;
  ScopedJson reply;
  if (!client->execute(reply, json)) return nullptr;
  std::string text;
  // The reply can be dereferenced untested, because execute returns true only after claim_response
  // has stored an object in it.
  jsTools::render_object(text, *reply.get());
  return heap_copy(text);
}

bool ctld_uninstall(SimpleControlClient*, const char*) { return false; }

// For texts returned by this interface, which come from malloc; null is allowed, as free ignores
// it.
int ctld_string_dispose(char* text) {
  free(text);
  return 0;
}

int ctld_stringvec_size(const StringVector* list) { return list != nullptr ? list->size() : 0; }

// Each call returns a fresh copy that the caller disposes of and that stays valid after the list
// is gone. A null list or an index outside 0 to size - 1 gives null.
char* ctld_stringvec_fetch(const StringVector* list, int index) {
  if (list == nullptr || index < 0 || index >= list->size()) return nullptr;
  return heap_copy(list->get(index));
}

// The list was made with new, so it is deleted and not passed to free; null is allowed.
int ctld_stringvec_dispose(StringVector* list) {
  delete list;
  return 0;
}

}  // extern "C"
