// harbix, the administrator's command-line client. One run sends exactly one
// command to brenlod over the control socket, prints the reply on standard
// output and exits; the exit status tells only whether a reply arrived
// (0), never whether the command succeeded.
//
// The program is assembled from "Resources/harbix.json": the client actor
// ("harbix_client") connects during its start-up, and a thread runner, which
// watches the client's socket, ticks it as soon as bytes arrive; the tick
// that completes the reply prints it and ends the run. The main thread sends
// the command and waits, at most 120 s, for the actors to stop, then ends at
// once. Standard output carries only the reply and the few texts below; log
// lines go to the emitters of harbix.json (standard error or nowhere).
//
// All log lines go to the log source "harbix".
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "HipControlProtocol.h"
#include "LogEmitters.h"
#include "ServiceActors.h"
#include "ServiceCore.h"
#include "SimpleControlClient.h"
#include "StringUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "jsParse.h"
#include "jsRender.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

// How long the client waits for the reply, from the moment it was sent.
constexpr long long kReplyTimeoutUsec = 120000000;
// How long the actors get to stop before the program ends without them.
constexpr long long kWindDownLimitUsec = 5000000;

constexpr const char* kClientClass = "harbix_client";
constexpr const char* kClientName = "harbix CLI";
constexpr const char* kInterfaceName = "harbix_CLI";

// ---------------------------------------------------------------------------
// Printing (standard output)

void put_text(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

void put_line(const std::string& text) {
  put_text(text);
  fputc('\n', stdout);
}

}  // namespace

void print_json_node(const jsNode* node);
void print_json_object(const jsObject* object);
void print_json_array(const jsArray* array);
void print_json_number(const jsNumber* number);

// Prints one value: nothing for a missing value or null, "true"/"false", a
// number's renderer text, a string's own text (each on a line of its own),
// an array's elements in turn and an object's fields.
void print_json_node(const jsNode* node) {
  if (node == nullptr || !node->valid()) return;
  switch (node->type()) {
    case JSTYPE_NULL:
      return;
    case JSTYPE_BOOL:
      put_line(node->as_bool()->value() ? "true" : "false");
      return;
    case JSTYPE_NUMBER:
      print_json_number(node->as_number());
      return;
    case JSTYPE_STRING:
      put_line(node->as_string()->value());
      return;
    case JSTYPE_ARRAY:
      print_json_array(node->as_array());
      return;
    case JSTYPE_OBJECT:
      print_json_object(node->as_object());
      return;
    default:
      return;
  }
}

// Each field as "name: value"; objects and arrays open with "name: {" or
// "name: [" and close with a line of their own, without indentation.
void print_json_object(const jsObject* object) {
  if (object == nullptr) return;
  for (int i = 0; i < object->size(); ++i) {
    const std::string& name = object->name_string_at(i);
    const jsNode* value = object->value_at(i);
    if (value != nullptr && value->is_object()) {
      put_text(name);
      put_text(": {\n");
      print_json_object(value->as_object());
      put_line("}");
    } else if (value != nullptr && value->is_array()) {
      put_text(name);
      put_text(": [\n");
      print_json_array(value->as_array());
      put_line("]");
    } else if (value == nullptr || value->is_null()) {
      put_text(name);
      put_text(": null\n");
    } else {
      put_text(name);
      put_text(": ");
      print_json_node(value);
    }
  }
}

void print_json_array(const jsArray* array) {
  if (array == nullptr) return;
  for (int i = 0; i < array->size(); ++i) print_json_node(array->at(i));
}

void print_json_number(const jsNumber* number) {
  if (number == nullptr) return;
  std::string text;
  jsTools::render_number(text, *number);
  put_line(text);
}

namespace {

// ---------------------------------------------------------------------------
// Logging

// The one emitter handed to logging. It passes every entry on to the
// emitter actors of harbix.json while they exist. Those belong to the actor
// manager, which may free them (a failed start-up frees every actor), so main
// releases them before that can happen; from then on, and before any was
// attached, entries go to standard error as standard log lines, or nowhere
// when every configured emitter was a null emitter. Never destroyed.
class LogRelay : public BasicLog::Emitter {
 public:
  void attach(BasicLog::Emitter* emitter) {
    ScopedLock hold(m_mutex);
    m_targets.push_back(emitter);
    m_configured = true;
    if (strcmp(emitter->emitter_type(), "NullEmitter") != 0) m_loud = true;
  }
  // Stops passing entries on; afterwards the emitter actors may be freed.
  void release() {
    ScopedLock hold(m_mutex);
    m_targets.clear();
  }
  void processMessage(const BasicLog::LogMessage& entry) override {
    ScopedLock hold(m_mutex);
    if (!m_targets.empty()) {
      for (BasicLog::Emitter* target : m_targets) target->processMessage(entry);
      return;
    }
    if (m_configured && !m_loud) return;
    BasicLog::Emitter::processMessage(entry);
  }
  void send_one_line(const kvx_loglevel_impl*, const std::string& headers, const std::string& content) override {
    std::string line;
    BasicLog::make_log_line(line, headers, content);
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
  const char* emitter_type() const override { return "HarbixLogRelay"; }

 private:
  PortableMutex m_mutex;
  std::vector<BasicLog::Emitter*> m_targets;  // not owned: actors
  bool m_configured = false;
  bool m_loud = false;
};

LogRelay& log_relay() {
  static LogRelay* const relay = new LogRelay();
  return *relay;
}

// True on the runner's thread while it ticks the client (so a shutdown
// requested from inside a handler may close the connection at once).
thread_local bool tl_inClientTick = false;

struct ClientTickScope {
  ClientTickScope() { tl_inClientTick = true; }
  ~ClientTickScope() { tl_inClientTick = false; }
};

// ---------------------------------------------------------------------------
// The client actor

// "harbix_client": holds the connection to brenlod, sends the command and
// receives the reply on the thread of the runner that ticks it (the runner
// watches the socket and the actor's wake-up descriptor). Owns its sender and
// the requests sent and not yet answered.
//
// Threads: start-up and send_command run on the main thread, the handlers,
// printing and terminate on the runner's thread. The connection is closed
// (and freed) only on the runner's thread or after it has ended, and never
// while the main thread writes on it (m_connMutex).
class ClientProcActor : public kxsvc::Actor, public HipControlReceiver, public ThreadReceiver {
 public:
  explicit ClientProcActor(kxsvc::ActorContext& ctx);
  ~ClientProcActor() override;

  // "server_path": 1; any other name 3.
  int configProperty(const char* name, const char* value) override;
  // 3 for every name.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // True when the server path is not empty.
  bool verifyConfig() override;
  // "ThreadReceiver"; anything else null.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  // Sends the command of the command line (argv[0] is the program): "json"
  // and one object text as "jsonCLI", any other words as "flatCLI". False
  // when nothing was sent.
  bool send_command(int argc, char** argv);
  // Sends one request to "harbix_CLI" and records it as pending; takes the
  // payload over (null or JSON null: {}; another non-object: false).
  bool send_request(const char* method, jsNode* payload);
  // Ends the session and asks the program to shut down (runner's thread).
  void terminate();

  // ThreadReceiver. True.
  bool threadStarted() override { return true; }
  // Closes a connection still open (a shutdown asked from another thread).
  void threadStopped() override;
  // Dispatches what arrived; closes the connection when a shutdown was asked
  // for from another thread.
  int threadIncrement() override;
  // At once for a frame already buffered or a pending shutdown; otherwise
  // only when the socket or the wake-up descriptor is ready.
  long long threadNextTick(long long lastTick) override;
  void threadWatch(std::vector<pollfd>& out) override;

  // HipControlReceiver.
  void onSessionClose(HipControlSender* sender, const ControlMessage::SessionClose& close) override;
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& request) override;
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& response) override;

  // True once a reply was printed and written out.
  bool replied() const { return m_replied.load(); }

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;
  void implAsyncShutdown(ScopedLock& lock) override;

 private:
  // Sends "session.close" when the connection is open, then closes it.
  void closeConnection(const char* reason);

  std::string m_serverPath;
  RequestTagger m_tagger;
  PortableMutex m_mutex;  // guards m_pending
  std::vector<ControlMessage::MessageRequest*> m_pending;  // owned, in send order
  PortableMutex m_connMutex;  // held while the connection is written or closed
  ScopedPtr<HipControlSender> m_sender;
  std::atomic<bool> m_ready;          // the sender is connected and may be ticked
  std::atomic<bool> m_stopRequested;  // a shutdown came from another thread
  std::atomic<bool> m_replied;
  WakeupEvent m_wakeup;  // ends the runner's wait
};

ClientProcActor::ClientProcActor(kxsvc::ActorContext& ctx)
    : kxsvc::Actor(ctx),
      m_tagger("CLI-"),
      m_ready(false),
      m_stopRequested(false),
      m_replied(false) {}

ClientProcActor::~ClientProcActor() {
  m_sender.clear();
  for (ControlMessage::MessageRequest* request : m_pending) delete request;
  m_pending.clear();
}

int ClientProcActor::configProperty(const char* name, const char* value) {
  if (cased_equals(name, "server_path")) {
    m_serverPath = value != nullptr ? value : "";
    return kxsvc::CONFIG_ACCEPTED;
  }
  return kxsvc::CONFIG_UNKNOWN;
}

int ClientProcActor::configReference(const char*, kxsvc::Actor*) { return kxsvc::CONFIG_UNKNOWN; }

bool ClientProcActor::verifyConfig() { return !m_serverPath.empty(); }

kxsvc::ActorInterface* ClientProcActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "ThreadReceiver")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ThreadReceiver*>(this));
  }
  return nullptr;
}

bool ClientProcActor::implAsyncStartup(ScopedLock&) {
  m_sender.take(new HipControlSender());
  if (!m_sender->connectStreamsDS(m_serverPath.c_str(), kClientName, kInterfaceName)) {
    KVX_LOG_ERROR("could not connect with listener");
    put_line("Could not connect with Korvane Networks control process");
    fflush(stdout);
    return false;
  }
  KVX_LOG_INFO("ClientProcActor connection ready");
  m_ready.store(true);
  return true;
}

void ClientProcActor::implAsyncShutdown(ScopedLock&) {
  if (tl_inClientTick) {
    // terminate() asked for the shutdown from inside a handler: this thread
    // owns the connection.
    closeConnection("ClientProcActor shutdown");
    return;
  }
  // Another thread: the runner closes the connection at its next tick or
  // when it stops; until then it may still be using it.
  m_stopRequested.store(true);
  m_wakeup.notify();
}

void ClientProcActor::closeConnection(const char* reason) {
  ScopedLock hold(m_connMutex);
  if (m_sender.get() == nullptr || m_sender->connection() == nullptr) return;
  if (m_sender->validReceiver()) {
    ControlMessage::SessionClose close;
    close.session = m_sender->sessionID();
    m_sender->sendSessionClose(close);
  }
  m_sender->close(reason);
}

bool ClientProcActor::send_command(int argc, char** argv) {
  if (argc <= 1) return false;
  if (argc == 3 && strcmp(argv[1], "json") == 0) {
    jsNode* parsed = jsTools::parse(argv[2], static_cast<int>(strlen(argv[2])));
    if (parsed == nullptr) {
      KVX_LOG_WARN("could not parse supposed json input");
      return false;
    }
    if (!parsed->is_object()) {
      KVX_LOG_WARN("json input for the command was not an object");
      jsNode::release(parsed);
      return false;
    }
    KVX_LOG_INFO("sending harbix command").add("method", "jsonCLI");
    return send_request("jsonCLI", parsed);
  }
  KVX_LOG_INFO("sending harbix command").add("method", "flatCLI");
  jsObject* payload = jsObject::alloc();
  if (payload == nullptr) return false;
  jsArray* words = jsArray::alloc();
  for (int i = 1; i < argc; ++i) words->appendString(argv[i] != nullptr ? argv[i] : "");
  payload->set_field("command_args", words);
  return send_request("flatCLI", payload);
}

bool ClientProcActor::send_request(const char* method, jsNode* payload) {
  if (payload != nullptr && !payload->is_object() && !payload->is_null()) {
    jsNode::release(payload);
    return false;
  }
  ControlMessage::MessageRequest* request = new ControlMessage::MessageRequest();
  request->interface = kInterfaceName;
  m_tagger.next(request->request);
  request->method = method;
  if (payload == nullptr || payload->is_null()) {
    jsNode::release(payload);
    request->data.take(jsObject::alloc());
  } else {
    request->data.take(payload->as_object());
  }
  std::string requestID = request->request;
  {
    ScopedLock hold(m_mutex);
    // Listed before its frame leaves: a reply that comes at once finds it.
    m_pending.push_back(request);
  }
  bool sent = false;
  {
    ScopedLock hold(m_connMutex);
    if (m_sender.get() != nullptr) {
      request->session = m_sender->sessionID();
      sent = m_sender->sendMessageRequest(*request);
    }
  }
  if (sent) return true;
  ScopedLock hold(m_mutex);
  for (size_t i = 0; i < m_pending.size(); ++i) {
    if (m_pending[i]->request == requestID) {
      delete m_pending[i];
      m_pending.erase(m_pending.begin() + static_cast<long>(i));
      break;
    }
  }
  return false;
}

long long ClientProcActor::threadNextTick(long long) {
  if (!m_ready.load()) return THREAD_TICK_NEVER;
  if (m_stopRequested.load()) return 0;
  MessageConnectionBase* conn = m_sender->connection();
  return conn != nullptr && conn->hasBufferedFrame() ? 0 : THREAD_TICK_NEVER;
}

void ClientProcActor::threadWatch(std::vector<pollfd>& out) {
  if (m_wakeup.fd() >= 0) out.push_back(pollfd{m_wakeup.fd(), POLLIN, 0});
  if (!m_ready.load()) return;
  MessageConnectionBase* conn = m_sender->connection();
  if (conn != nullptr && conn->getFD() >= 0) out.push_back(pollfd{conn->getFD(), POLLIN, 0});
}

int ClientProcActor::threadIncrement() {
  m_wakeup.drain();
  if (!m_ready.load()) return 0;
  ClientTickScope scope;
  if (m_stopRequested.load()) {
    closeConnection("ClientProcActor shutdown");
    return 0;
  }
  if (!m_sender->validReceiver()) return 0;
  // A frame may come in pieces: what is incomplete stays buffered, and the
  // runner ticks again when the rest arrives.
  int handled = hipcontrol_dispatch(this, m_sender.get());
  if (handled == -4) {
    KVX_LOG_WARN("ClientProcActor cannot proceed, try reconnecting");
    ScopedLock hold(m_connMutex);
    m_sender->close("ClientProcActor cannot proceed");
  }
  return 100000;
}

void ClientProcActor::threadStopped() {
  if (m_ready.load()) closeConnection("ClientProcActor shutdown");
}

void ClientProcActor::onSessionClose(HipControlSender*, const ControlMessage::SessionClose&) {
  ScopedLock hold(m_connMutex);
  if (m_sender.get() != nullptr) m_sender->close("ClientProcActor::onSessionClose");
}

void ClientProcActor::onMessageRequest(HipControlSender*, ControlMessage::MessageRequest&) {
  KVX_LOG_WARN("unexpected onMessageRequest received by the client");
}

void ClientProcActor::onMessageResponse(HipControlSender*, ControlMessage::MessageResponse& response) {
  ScopedPtr<ControlMessage::MessageRequest> request;
  {
    ScopedLock hold(m_mutex);
    for (size_t i = 0; i < m_pending.size(); ++i) {
      if (m_pending[i]->request == response.request) {
        request.take(m_pending[i]);
        m_pending.erase(m_pending.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  if (request.get() == nullptr) {
    KVX_LOG_WARN("received MessageResponse for which the MessageRequest could not be identified")
        .add("requestID", response.request);
    return;
  }
  const jsObject* data = response.data.get();
  if (request->method == "help") {
    const jsNode* text = data != nullptr ? data->cased_value("text") : nullptr;
    if (text != nullptr && text->is_array()) {
      const jsArray* lines = text->as_array();
      for (int i = 0; i < lines->size(); ++i) {
        const jsNode* line = lines->at(i);
        put_line(line != nullptr && line->is_string() ? line->as_string()->value() : std::string());
      }
    }
  } else if (request->method == "flatCLI" || request->method == "jsonCLI") {
    int at = data != nullptr ? data->cased_find("rendering") : -1;
    if (at >= 0) {
      print_json_node(data->value_at(at));
    } else {
      std::string line;
      if (data != nullptr) {
        jsTools::render(line, data);
      } else {
        line = "{ }";
      }
      put_line(line);
    }
  } else {
    KVX_LOG_WARN("ClientProc received a MessageResponse, but could not process it");
    return;
  }
  // A reply that could not be written out (a full disk, a closed pipe) did
  // not reach the caller: the run fails.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    KVX_LOG_ERROR("could not write the reply").addErrno();
  } else {
    m_replied.store(true);
  }
  terminate();
}

void ClientProcActor::terminate() {
  closeConnection("ClientProcActor::terminate");
  getContext().requestShutdown();
}

// ---------------------------------------------------------------------------
// main's steps

void print_usage(const char* program) {
  printf("Usage: %s json <command request object>\n", program);
  printf("   or: %s <command name> <command-specific params>\n", program);
  printf("   or: %s help   (for a command list and short summaries)\n", program);
  printf("   or: %s help <command name>   (for longer info about that command)\n", program);
  fflush(stdout);
}

// Ends the run: stops the actors (the runner's thread included) and waits
// for them, writes out every queued log line through the emitters while they
// still exist, and only then frees the actors and ends with status. When an
// actor did not stop in time, nothing is freed and the process ends without
// running static destructors, since a thread may still use them.
[[noreturn]] void finish(kxsvc::ActorManager* manager, int status) {
  bool stopped = true;
  if (manager != nullptr) {
    manager->asyncShutdown();
    stopped = manager->waitComplete(kWindDownLimitUsec);
  }
  fflush(stdout);
  BasicLog::logging_shutdown();
  BasicLog::logger_dump();
  log_relay().release();
  delete manager;
  // The reply is only out once standard output is flushed and closed
  // without an error.
  if (fclose(stdout) != 0 && status == 0) status = 1;
  fflush(stderr);
  if (!stopped) _exit(status);
  exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "harbix";
  if (argc <= 1) {
    print_usage(program);
    return 1;
  }

  BasicLog::add_queued_emitter(&log_relay());
  KVX_LOG_NOTICE("KX harbix client starting").add("program", program);
  if (chdir("/") != 0) {
    // Not fatal: nothing here resolves relative paths.
  }

  static kxsvc::BasicActorFactory<ClientProcActor> clientFactory(kClientClass);
  static kxsvc::MultiActorFactory factories;
  factories.addFactory(&clientFactory);
  factories.addFactory(&kxsvc::service_actor_factory());
  factories.addFactory(&BasicLog::emitter_factory());

  kxsvc::ActorManager* manager = new kxsvc::ActorManager();
  std::vector<kxsvc::ActorConfig*> entries;
  kxsvc::actors_from_json(entries, *manager, "harbix.json");
  if (!manager->configure(factories, entries)) {
    KVX_LOG_ERROR("abandoning application, could not configure");
    finish(manager, 1);
  }

  ClientProcActor* client = dynamic_cast<ClientProcActor*>(manager->findByName(kClientClass));
  if (client == nullptr) {
    KVX_LOG_ERROR("no ClientProcActor configured");
    finish(manager, 1);
  }

  std::vector<kxsvc::ActorInterface*> found;
  manager->findAllByInterface(found, "log_emitter");
  int attached = 0;
  for (kxsvc::ActorInterface* candidate : found) {
    BasicLog::Emitter* emitter = dynamic_cast<BasicLog::Emitter*>(candidate);
    if (emitter == nullptr) {
      KVX_LOG_WARN("an actor incorrectly reported that it provides the log emitter interface");
      continue;
    }
    log_relay().attach(emitter);
    ++attached;
  }
  if (attached == 0) {
    KVX_LOG_WARN("no log emitter actor was configured");
    finish(manager, 1);
  }
  set_default_loglevel(KVX_LOGLEVEL_INFO);

  // The output thread starts only once the actors run: a failed start-up
  // frees every actor, the emitters included, and no thread may be writing
  // through them then.
  if (!manager->asyncStartup()) {
    log_relay().release();
    KVX_LOG_ERROR("ActorManager startup failed");
    finish(manager, 1);
  }
  BasicLog::logging_startup();

  LOG()->setOwnLevel(KVX_LOGLEVEL_DEBUG);
  KVX_LOG_INFO("KX harbix client starting").add("program", program);

  if (!client->send_command(argc, argv)) {
    KVX_LOG_ERROR("could not send command");
    finish(manager, 1);
  }

  // The client asks for the shutdown after printing the reply; any other end
  // of the run (its runner stopped) brought no reply.
  if (manager->waitComplete(kReplyTimeoutUsec)) finish(manager, client->replied() ? 0 : 1);
  KVX_LOG_ERROR("command timed out");
  put_line("The command could not be executed");
  finish(manager, 1);
}
