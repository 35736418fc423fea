// The daemon module that executes commands (actor class "harbix_CLI"). It
// answers the requests of the interface "harbix_CLI", which harbix and the
// application's command client use:
//   - "help": the reference page, {"text": [lines]};
//   - "flatCLI": one command given as the word list "command_args"; the
//     command set picks the command from the leading words, binds the rest,
//     executes it and the reply carries its results as fields, plus the text
//     lines in "rendering" unless the words hold "output=json";
//   - any other method ("jsonCLI" included) and every failure of "flatCLI":
//     the error reply, "error" and "rendering" holding the same text;
//   - a request whose frame the server refused (too many values): the error
//     reply with the server's reason.
// The caller's identity comes from the peer's socket credentials: "auth"
// becomes "authUID:root" for uid 0 and "authUID:<uid>" otherwise, unless the
// client sent a token ("authToken:...") itself.
//
// Everything runs on the socket server's thread, except the commands that
// may wait long ("support bundle", "log read", "list log", and "service
// start", "service stop" and "service restart", which wait for kvx-hipd):
// they run on the server's workers (DetachedWork), and their connection's
// later requests wait until they have answered. The replies are the same
// either way, but for work the daemon's shutdown came before: it is
// answered with the error reply. The
// module keeps no state between requests. All log lines go to the log
// source "control".
#pragma once

#include <string>

#include "ChildControl.h"
#include "ControlDaemon.h"
#include "ServiceCore.h"
#include "jsCore.h"

// The module name requests are matched against, whatever the entry is called.
#define HARBIX_CLI_MODULE_NAME "harbix_CLI"
// The error reply without a reason; with one it reads
// "The request could not be processed (<reason>)".
#define HARBIX_CLI_ERROR_TEXT "The request could not be processed."

// Makes the error payload {"error": text, "rendering": text} into out.
void harbix_cli_error_payload(ScopedJson& out, const std::string& reason);

// The reply form chosen by the words: true for JSON, false for text. Every
// text element counts, the command words included: exactly "output=json"
// selects JSON, exactly "output=text" text, the last one wins; any other
// element beginning with "output=" is logged (WARN "improper value for output
// param, json or text expected") and changes nothing.
bool harbix_cli_wants_json(const jsArray& words);

// "harbix_CLI": references "hipd" (an actor offering "process_control"),
// "agent" ("application_control") and "agent_conn" ("agent_connection"), all
// required and not owned. Verification hands the first two to the command
// set's process-wide holders.
class HipCommandLineActor : public kxsvc::Actor, public ControlDaemonModule, public ThreadReceiver {
 public:
  explicit HipCommandLineActor(kxsvc::ActorContext& ctx);
  ~HipCommandLineActor() override;

  // 3 for every name: the module takes no properties.
  int configProperty(const char* name, const char* value) override;
  // "hipd", "agent", "agent_conn": 1 when the actor offers the interface,
  // else 2 (logged only for "agent_conn"); other names 3.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // False (WARN) when a reference is missing; otherwise fills the command
  // set's holders and answers true.
  bool verifyConfig() override;
  // "harbix_module" and "ThreadReceiver".
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  // ThreadReceiver: nothing to do on ticks.
  bool threadStarted() override { return true; }
  void threadStopped() override {}
  int threadIncrement() override { return 0; }
  long long threadNextTick(long long) override { return THREAD_TICK_NEVER; }

  // ControlDaemonModule.
  const char* getName() const override { return HARBIX_CLI_MODULE_NAME; }
  void closeRequest(HipControlSender*, const std::string&, const std::string&, const std::string&) override {}
  void closeSession(HipControlSender*, const ControlMessage::SessionClose&) override {}
  // Answers exactly one reply on sender. True when the reply was written
  // ("help" answers true whatever the write did).
  bool receiveMessageRequest(HipControlSender* sender, const std::string& method, const std::string& requestID,
                             jsObject& payload) override;
  // The error reply, whatever the method, with the reason.
  bool refuseMessageRequest(HipControlSender* sender, const std::string& method, const std::string& requestID,
                            const std::string& reason) override;
  // Logged only: the module sends no requests.
  void receiveMessageResponse(jsObject& payload, const std::string& method, const std::string& requestID) override;
  void onRequestSent(const std::string&, const std::string&, long long) override {}

  // "help": {"text": [the reference page]}. True.
  bool requestHelp(HipControlSender* sender, const std::string& requestID);
  // "flatCLI": runs the command and writes its reply. True when the reply
  // was written; false with reason set (possibly empty) otherwise, and the
  // caller then answers with the error reply.
  bool requestFlatCLI(HipControlSender* sender, const std::string& requestID, const jsObject& payload,
                      std::string& reason);

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  ProcessControlInterface* m_hipd;  // not owned: another actor
  AppControlInterface* m_agent;     // not owned: another actor
  AgentConnectionImpl* m_conn;      // not owned: another actor
};

// Makes "harbix_CLI" (process-wide, never destroyed).
kxsvc::ActorFactory* command_module_actor_factory();
