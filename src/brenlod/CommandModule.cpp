#include "CommandModule.h"

#include <cstring>

#include "BasicLog.h"
#include "CommandCore.h"
#include "HipControl.h"
#include "HipControlProtocol.h"
#include "Secrets.h"
#include "ServiceControl.h"
#include "StringUtils.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

constexpr const char* kOutputPrefix = "output=";
constexpr int kOutputPrefixLength = 7;
// Why a reply that could not be written is answered with the error reply.
constexpr const char* kCannotExecute = "cannot execute command";

// Commands that may wait long, for the support-bundle script, over a long
// log file or for kvx-hipd's end: they run off the server's thread, so that
// every other connection is served meanwhile (root's status beside a
// user's restart loop). They touch nothing that only the server's thread may.
// Each is dropped unstarted when its peer has gone: nobody would read its
// answer, and a bundle nobody waits for only takes room in Logs/. Bundles
// are exclusive: made one at a time in each lane, each within its share of
// one budget, and one at most waiting for each user.
struct DetachedCommandKind {
  const char* method;
  const char* exclusiveKind;  // null: any number at once
};
const DetachedCommandKind kDetachedCommands[] = {
    {"support bundle", "support bundle"},
    {"log read", nullptr},
    {"list log", nullptr},
    {"service restart", nullptr},
    {"service start", nullptr},
    {"service stop", nullptr},
};
// Why work is refused that the daemon's shutdown came before.
constexpr const char* kShuttingDown = "the daemon is shutting down";
// Why a bundle is refused while another of the same user waits.
constexpr const char* kOneWaits = "a support bundle of this user is waiting already";

// The kind of a command that runs detached, or null.
const DetachedCommandKind* detached_kind(const HarbixCommandInstance& command) {
  for (const DetachedCommandKind& kind : kDetachedCommands) {
    if (command.method() != nullptr && strcmp(command.method(), kind.method) == 0) return &kind;
  }
  return nullptr;
}

// Writes a "message.response" with the sender's session; takes payload over.
bool send_response(HipControlSender* sender, const std::string& requestID, ScopedJson& payload) {
  if (sender == nullptr) return false;
  ControlMessage::MessageResponse response;
  response.session = sender->sessionID();
  response.request = requestID;
  response.data.take(payload.detach());
  return sender->sendMessageResponse(response);
}

// An array of string nodes, one per line.
jsArray* lines_to_array(const StringVector& lines) {
  jsArray* array = jsArray::alloc();
  for (int i = 0; i < lines.size(); ++i) array->appendString(lines[i]);
  return array;
}

// Executes a bound command and makes its reply: every result as a field and,
// in text form, the text lines in "rendering".
void execute_command(HarbixCommandInstance& command, bool json, ScopedJson& reply) {
  reply.take(jsObject::alloc());
  command.impl_exec(command.status.result);
  JsonObjectValueBinder fields(reply.get());
  command.render_response(fields);
  if (!json) {
    StringVector lines;
    StringVectorValueBinder text(&lines);
    command.render_response(text);
    reply->set_field("rendering", lines_to_array(lines));
  }
}

// A command that runs on one of the server's workers; its reply goes out on
// the server's thread.
class DetachedCommand : public DetachedWork {
 public:
  // words: the request's, whose secret values the worker's log lines must
  // hide as the server thread's do.
  DetachedCommand(HarbixCommandInstance* command, const std::string& requestID, bool json, const char* exclusiveKind,
                  const StringVector& words)
      : m_command(command), m_requestID(requestID), m_json(json), m_exclusiveKind(exclusiveKind), m_words(words) {}

  void run() override {
    ScopedSecretWords hidden(ScopedSecretWords::ValuesIn{m_words});
    m_words = StringVector();
    execute_command(*m_command.get(), m_json, m_reply);
    m_command.clear();  // only the reply is kept until it is written
  }
  bool droppable() const override { return true; }
  const char* exclusiveKind() const override { return m_exclusiveKind; }
  // The command, back to the caller, when no worker took the work.
  HarbixCommandInstance* giveBack() { return m_command.detach(); }
  void finish(HipControlSender* sender) override {
    if (sender == nullptr) return;  // its connection has gone
    if (send_response(sender, m_requestID, m_reply)) return;
    ScopedJson error;
    harbix_cli_error_payload(error, kCannotExecute);
    send_response(sender, m_requestID, error);
  }
  void refuse(HipControlSender* sender) override {
    if (sender == nullptr) return;
    ScopedJson error;
    harbix_cli_error_payload(error, kShuttingDown);
    send_response(sender, m_requestID, error);
  }

 private:
  ScopedPtr<HarbixCommandInstance> m_command;
  std::string m_requestID;
  bool m_json;
  const char* m_exclusiveKind;  // a constant text, or null
  StringVector m_words;         // until the work runs
  ScopedJson m_reply;
};

}  // namespace

void harbix_cli_error_payload(ScopedJson& out, const std::string& reason) {
  std::string text;
  if (reason.empty()) {
    text = HARBIX_CLI_ERROR_TEXT;
  } else {
    text = "The request could not be processed (" + reason + ")";
  }
  jsObject* payload = jsObject::alloc();
  payload->add_string("error", text);
  payload->add_string("rendering", text);
  out.take(payload);
}

bool harbix_cli_wants_json(const jsArray& words) {
  bool json = false;
  for (int i = 0; i < words.size(); ++i) {
    const jsNode* node = words.at(i);
    if (node == nullptr || !node->is_string()) continue;
    const std::string& word = node->as_string()->value();
    if (word == "output=json") {
      json = true;
    } else if (word == "output=text") {
      json = false;
    } else if (limited_cased_equals(word, kOutputPrefix, kOutputPrefixLength)) {
      KVX_LOG_WARN("improper value for output param, json or text expected").add("param", word);
    }
  }
  return json;
}

HipCommandLineActor::HipCommandLineActor(kxsvc::ActorContext& ctx)
    : kxsvc::Actor(ctx), m_hipd(nullptr), m_agent(nullptr), m_conn(nullptr) {}

HipCommandLineActor::~HipCommandLineActor() {}

int HipCommandLineActor::configProperty(const char*, const char*) { return kxsvc::CONFIG_UNKNOWN; }

int HipCommandLineActor::configReference(const char* name, kxsvc::Actor* actor) {
  if (cased_equals(name, "hipd")) {
    ProcessControlInterface* hipd = nullptr;
    if (actor == nullptr || !actor->findInterface<ProcessControlInterface>(hipd, "process_control")) {
      return kxsvc::CONFIG_REJECTED;
    }
    m_hipd = hipd;
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "agent")) {
    AppControlInterface* agent = nullptr;
    if (actor == nullptr || !actor->findInterface<AppControlInterface>(agent, "application_control")) {
      return kxsvc::CONFIG_REJECTED;
    }
    m_agent = agent;
    return kxsvc::CONFIG_ACCEPTED;
  }
  if (cased_equals(name, "agent_conn")) {
    AgentConnectionImpl* conn = nullptr;
    if (actor == nullptr || !actor->findInterface<AgentConnectionImpl>(conn, CTLD_AGENT_CONNECTION_INTERFACE)) {
      KVX_LOG_WARN("HipCommandLineActor rejecting ref without correct interface")
          .add("target-item", actor != nullptr ? actor->getContext().getName() : std::string())
          .add("required", CTLD_AGENT_CONNECTION_INTERFACE);
      return kxsvc::CONFIG_REJECTED;
    }
    m_conn = conn;
    KVX_LOG_INFO("HipCommandLineActor connected to agent connection")
        .add("target-item", actor->getContext().getName());
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

bool HipCommandLineActor::verifyConfig() {
  if (m_hipd == nullptr) {
    KVX_LOG_WARN("HipdCommandLineActor invalid, reference to hipd_process required");
    return false;
  }
  if (m_agent == nullptr) {
    KVX_LOG_WARN("HipdCommandLineActor invalid, reference to agent_process required");
    return false;
  }
  if (m_conn == nullptr) {
    KVX_LOG_WARN("HipdCommandLineActor actor invalid, reference to agent connection required");
    return false;
  }
  HipControl::setServiceControlParent(m_hipd);
  HipControl::setAgentControlParent(m_agent);
  return true;
}

kxsvc::ActorInterface* HipCommandLineActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, CTLD_MODULE_INTERFACE)) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ControlDaemonModule*>(this));
  }
  if (cased_equals(name, "ThreadReceiver")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ThreadReceiver*>(this));
  }
  return nullptr;
}

bool HipCommandLineActor::implAsyncStartup(ScopedLock&) { return true; }

void HipCommandLineActor::receiveMessageResponse(jsObject&, const std::string&, const std::string&) {
  KVX_LOG_WARN("unexpected response received by CLI actor which does not issue requests");
}

bool HipCommandLineActor::receiveMessageRequest(HipControlSender* sender, const std::string& method,
                                                const std::string& requestID, jsObject& payload) {
  // A word that a secret's name comes before ("invitation=", then the code;
  // "password", then the value) is that secret's value: a refusal's reply
  // may name it as unused input, but no log line of this request does. The
  // words are let go before the request is carried out.
  const jsNode* argsNode = payload.cased_value("command_args");
  ScopedSecretWords hidden(ScopedSecretWords::ValuesIn{[argsNode] {
    StringVector words;
    if (argsNode != nullptr && argsNode->is_array()) jsTools::render_vector(words, *argsNode->as_array());
    return words;
  }()});
  std::string reason;
  if (method == "help") {
    requestHelp(sender, requestID);
    return true;
  }
  if (method == "flatCLI" && requestFlatCLI(sender, requestID, payload, reason)) return true;
  ScopedJson error;
  harbix_cli_error_payload(error, reason);
  return send_response(sender, requestID, error);
}

bool HipCommandLineActor::refuseMessageRequest(HipControlSender* sender, const std::string&,
                                               const std::string& requestID, const std::string& reason) {
  ScopedJson error;
  harbix_cli_error_payload(error, reason);
  return send_response(sender, requestID, error);
}

bool HipCommandLineActor::requestHelp(HipControlSender* sender, const std::string& requestID) {
  StringVector lines;
  HipControl::program_usage(lines);
  ScopedJson payload(jsObject::alloc());
  payload->set_field("text", lines_to_array(lines));
  send_response(sender, requestID, payload);
  return true;
}

bool HipCommandLineActor::requestFlatCLI(HipControlSender* sender, const std::string& requestID,
                                         const jsObject& payload, std::string& reason) {
  // A request read together with its peer's hang-up is not carried out:
  // nobody waits for its answer (a restart or a bundle nobody asked for any
  // more).
  if (sender == nullptr || !sender->validSender()) {
    KVX_LOG_DEBUG("not carrying out a request, its peer has hung up").add("requestID", requestID);
    return true;
  }
  const jsNode* argsNode = payload.cased_value("command_args");
  if (argsNode == nullptr || !argsNode->is_array()) return false;
  const jsArray& args = *argsNode->as_array();

  StringVector words;
  jsTools::render_vector(words, args);
  int consumed = -1;
  ScopedPtr<HarbixCommandInstance> command(HarbixCommandInstance::make_instance(words, consumed, m_conn));
  if (command.get() == nullptr) {
    reason = "invalid command name (no match)";
    return false;
  }

  // The binder sees the words as the client sent them; it skips a leading
  // "harbix" just as make_instance did, so consumed lines up with them.
  CommandResult bound = bind_flat_args(*command.get(), args, consumed);
  if (bound.is_error()) {
    reason = bound.details.empty() ? std::string("cannot process command arguments")
                                   : "cannot process command arguments: " + bound.details;
    return false;
  }

  const bool json = harbix_cli_wants_json(args);

  command->auth.setAuthUID(sender != nullptr ? sender->getAuthUID() : -1);
  command->requestID.value = requestID;
  command->requestID.set = true;

  DetachedWorkRunner* runner = dynamic_cast<DetachedWorkRunner*>(m_conn);
  const DetachedCommandKind* kind = detached_kind(*command.get());
  if (runner != nullptr && kind != nullptr) {
    DetachedCommand* work = new DetachedCommand(command.detach(), requestID, json, kind->exclusiveKind, words);
    const DetachedWorkRunner::Outcome outcome = runner->runDetached(sender, work);
    if (outcome == DetachedWorkRunner::TAKEN) return true;  // answered when the work is done
    command.take(work->giveBack());
    delete work;
    if (outcome == DetachedWorkRunner::ONE_WAITS) {
      reason = kOneWaits;
      return false;
    }
  }

  ScopedJson reply;
  execute_command(*command.get(), json, reply);
  if (!send_response(sender, requestID, reply)) {
    reason = kCannotExecute;
    return false;
  }
  return true;
}

kxsvc::ActorFactory* command_module_actor_factory() {
  static kxsvc::ActorFactory* const factory =
      new kxsvc::BasicActorFactory<HipCommandLineActor>(HARBIX_CLI_MODULE_NAME);
  return factory;
}
