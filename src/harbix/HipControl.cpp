// Command table, word matching, the daemon's "help" page, the command set's
// status texts and the general commands.
#include "HipControl.h"

#include <cctype>

#include "BasicLog.h"
#include "ConfigControl.h"
#include "LogControl.h"
#include "ProfileControl.h"
#include "ServiceControl.h"
#include "SettingsControl.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

// The word a client may put before the command words (the program's name).
const char* const kProgramWord = "harbix";

}  // namespace

// ---- status texts ----

const char* harbixStatusTranslator(int code) {
  // The texts are string literals, so the caller must not free them. A code without a case of its
  // own gives NULL, which tells the caller that this command set has no text for it.
  switch (code) {
    case HARBIX_STATUS_PROFILE_ACTIVE:
      return "profile is active";
    case HARBIX_STATUS_PROFILE_RUNNING:
      return "profile is currently running";
    case HARBIX_STATUS_PROFILE_NOT_FOUND:
      return "profile not found";
    case HARBIX_STATUS_PROFILE_BUSY:
      return "command cannot be executed while the profile is running";
    case HARBIX_STATUS_CHILD_EXIT:
      return "child process returned nonzero exit code";
    case HARBIX_STATUS_CHILD_SIGNAL:
      return "child process terminated by a signal";
    default:
      return nullptr;
  }
}

// ---- word matching ----

HarbixCommandInstance* HarbixCommandInstance::make_instance(StringVector& words, int& consumed,
                                                            AgentConnectionImpl* agent) {
  // -1 means that no command matched. On a match consumed is the number of words that belong to
  // the command, counted after the program word is gone: "harbix service start" leaves "service",
  // "start" and gives 2.
  consumed = -1;
  // This changes the caller's list, so the caller's indexes and consumed agree afterwards. It has
  // to come before the positional values are read, or each of them would be off by one. A request
  // of just the program word becomes an empty list and gets the usage page below.
  if (words.size() >= 1 && cased_equals(words[0], kProgramWord)) words.remove(0);

  // The positional values; an index past the end reads as the empty text.
  const std::string third = words[2];
  const std::string second = words[1];
  // Points into the local string third, so it is valid only until this function returns.
  const char* pos3 = third.c_str();

  // consumed is set before each group, so every return inside the group reports the right count.
  // The three-word forms come first because some share their first two words with a shorter form:
  // "settings read" with a key has to be taken here, before the two-word form that reads all keys.
  // A nullptr marks the place of the free word, which goes to the constructor as pos3.
  consumed = 3;
  if (check_args_3(words, "profile", "create", nullptr)) return new Hipcmd_CreateProfile(pos3);
  if (check_args_3(words, "profile", "activate", nullptr)) return new Hipcmd_ActivateProfile(pos3);
  if (check_args_3(words, "profile", "delete", nullptr)) return new Hipcmd_DeleteProfile(pos3);
  if (check_args_3(words, "profile", "details", nullptr)) return new Hipcmd_ShowProfile(pos3);
  if (check_args_3(words, "profile", "modify", nullptr)) return new Hipcmd_ModifyProfile(pos3);
  if (check_args_3(words, "profile", "rename", nullptr)) return new Hipcmd_RenameProfile(pos3);
  // Here the third word is part of the command, so there is no positional value to pass. "icon
  // show" and "agent start" are two spellings of one command, as are "icon hide" and "agent stop".
  if (check_args_3(words, "service", "icon", "show")) return new Hipcmd_AgentStart();
  if (check_args_3(words, "service", "agent", "start")) return new Hipcmd_AgentStart();
  if (check_args_3(words, "service", "icon", "hide")) return new Hipcmd_AgentStop();
  if (check_args_3(words, "service", "agent", "stop")) return new Hipcmd_AgentStop();
  if (check_args_3(words, "settings", "delete", nullptr)) return new Hipcmd_DeleteSettings(pos3);
  if (check_args_3(words, "settings", "read", nullptr)) return new Hipcmd_ReadSettings(pos3);
  if (check_args_3(words, "settings", "write", nullptr)) return new Hipcmd_WriteSettings(pos3);
  if (check_args_3(words, "list", "log", nullptr)) return new Hipcmd_GetHipLog(pos3);
  if (check_args_3(words, "show", "log", nullptr)) return new Hipcmd_GetHipLog(pos3);
  if (check_args_3(words, "internal", "execURI", nullptr)) return new Hipcmd_ExecURI(pos3);
  if (check_args_3(words, "support", "reset", nullptr)) return new Hipcmd_ProfileReset(pos3);
  if (check_args_3(words, "support", "logwrite", nullptr)) return new Hipcmd_SupportLogWrite(pos3);
  // The "log" commands, and "support bundle" further down, also get the agent connection; this
  // function only hands the pointer on.
  if (check_args_3(words, "log", "levels", nullptr)) return new Hipcmd_LogLevels(pos3, agent);
  if (check_args_3(words, "log", "set", nullptr)) return new Hipcmd_LogSet(pos3, agent);
  if (check_args_3(words, "log", "read", nullptr)) return new Hipcmd_LogRead(pos3, agent);
  if (check_args_3(words, "log", "write", nullptr)) return new Hipcmd_LogWrite(pos3, agent);

  consumed = 2;
  // The free word is the second one here, so the whole JSON object has to arrive as a single word.
  if (check_args_2(words, "json", nullptr)) return new Hipcmd_JsonCommand(second.c_str());
  if (check_args_2(words, "service", "start")) return new Hipcmd_ServiceStart();
  if (check_args_2(words, "service", "stop")) return new Hipcmd_ServiceStop();
  if (check_args_2(words, "service", "restart")) return new Hipcmd_ServiceBounce();
  if (check_args_2(words, "service", "bounce")) return new Hipcmd_ServiceBounce();
  if (check_args_2(words, "service", "status")) return new Hipcmd_ShowStatus();
  if (check_args_2(words, "list", "interfaces")) return new Hipcmd_GetInterfaces();
  if (check_args_2(words, "show", "interfaces")) return new Hipcmd_GetInterfaces();
  if (check_args_2(words, "list", "profiles")) return new Hipcmd_GetProfiles();
  if (check_args_2(words, "show", "profiles")) return new Hipcmd_GetProfiles();
  if (check_args_2(words, "list", "versions")) return new Hipcmd_GetVersions();
  if (check_args_2(words, "show", "versions")) return new Hipcmd_GetVersions();
  // Three spellings without a key; ALL_KEYS is passed in the place where the three-word form
  // passes the key.
  if (check_args_2(words, "list", "settings") || check_args_2(words, "show", "settings") ||
      check_args_2(words, "settings", "read")) {
    return new Hipcmd_ReadSettings(Hipcmd_ReadSettings::ALL_KEYS);
  }
  if (check_args_2(words, "internal", "shutdown")) return new Hipcmd_Shutdown();
  if (check_args_2(words, "support", "bundle")) return new Hipcmd_SupportBundle(agent);
  if (check_args_2(words, "internal", "messages")) return new Hipcmd_InternalMessages();

  // The one-word commands take the whole rest of the line.
  consumed = 1;
  // Counting all words as consumed leaves none over: "usage a b" gives 3, although the extra words
  // have no effect on the page.
  if (check_args_1(words, "usage")) {
    consumed = words.size();
    return new Hipcmd_Usage();
  }
  if (check_args_1(words, "help")) {
    consumed = words.size();
    // The list is passed with "help" still at index 0, because select_page looks for the category
    // at index 1.
    return new Hipcmd_SimpleHelp(words, words.size());
  }
  if (check_args_1(words, "reference")) {
    consumed = words.size();
    return new Hipcmd_ReferenceHelp();
  }

  // No words at all is a valid request, so consumed is 0 and not the -1 of an unknown command.
  if (words.size() == 0) {
    consumed = 0;
    return new Hipcmd_Usage();
  }
  // The last group left consumed at 1; without this reset an unknown command would look like a
  // matched one-word command.
  consumed = -1;
  return nullptr;
}

// ---- the daemon's "help" page ----

namespace HipControl {

// Produces the page by running the "reference" command in place: impl_exec fills its result field,
// and render_response then writes the reply through the binder into lines. The notes on standard
// fields are added last, so they follow the command blocks.
void program_usage(StringVector& lines) {
  lines.clear();
  Hipcmd_ReferenceHelp reference;
  // Has to run before render_response, because the page text is put into the result field only
  // here. The command's own status record is passed in, so the rendered reply is based on the
  // status set by this call.
  reference.impl_exec(reference.status.result);
  StringVectorValueBinder binder(&lines);
  reference.render_response(binder);

  static const char* const kAppendix[] = {
      "",
      "Commands also return standard fields for result status:",
      "  method: <string, the name of the method invoked>",
      "  status_code: <integer, a code giving the specific result>",
      "  status_text: <string, readable explanatory text for the status>",
      "  status_details: <optional string, more detail about the status code>",
      "  status_context: <optional string, detail about where an error occurred>",
      "",
      "Commands that return profile details do so with this set of fields:",
      "  profile_name: <string, the common name of the profile>",
      "  profile_dir: <string, the subdirectory in which the profile is stored>",
      "  network: <string, the name of the underlay interface>",
      "  deviceID: <string, the device ID for a managed profile",
      "  overlay_device_ip: <string, the IP address on the overlay network>",
      "  overlay_mask: <string, the subnet mask for this HIP service>",
      "  invitation: <string, a code used when creating the profile>",
      "  orvex: <string in host:port form, the Orvex address>",
      "  networks: <local interfaces suitable for use as the underlay network>",
  };
  for (const char* line : kAppendix) lines.append(line);
}

void not_available(CommandResult& result) { result.set(HARBIX_STATUS_UNIMPLEMENTED); }

}  // namespace HipControl

// ---- support logwrite ----

const CommandHelpText Hipcmd_SupportLogWrite::HELP = {
    " <text>", "Writes a line to the current ctld*.log logfile", "write to the brenlod log file"};

Hipcmd_SupportLogWrite::Hipcmd_SupportLogWrite(const char* positional)
    : HarbixCommandInstance("support logwrite"), text(params, "text", positional) {
  // Keeps the positional text out of the rendered parameter lists; the help page shows it through
  // the tail " <text>" instead.
  text.hidden = true;
}

void Hipcmd_SupportLogWrite::impl_exec(CommandResult& result) {
  // The line comes from outside; the log redacts a token in it. It is the
  // caller's own line, held to the caller's budget.
  KVX_LOG_INFO("log text from external source").chargeTo(auth.peerUID).add("text", text.value);
  // Nothing about the log call is checked, so the command reports success whatever the text is,
  // even an empty one.
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_SupportLogWrite::command_help(StringVector& lines) {
  // The empty text only satisfies the constructor. The instance is asked for its parameters and
  // never executed, so building the help page writes nothing to the log.
  command_help_page<Hipcmd_SupportLogWrite>(lines, HELP, "");
}

void Hipcmd_SupportLogWrite::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_SupportLogWrite>(lines, "support logwrite", "");
}

// ---- json ----

const CommandHelpText Hipcmd_JsonCommand::HELP = {" <json object>",
                                                  "Executes a command given in JSON form.", nullptr};

Hipcmd_JsonCommand::Hipcmd_JsonCommand(const char* positional)
    : HarbixCommandInstance("json <object>"),
      object(params, "object", positional),
      subcommand(results, "subcommand") {
  // Like the text of "support logwrite", the object is shown on the help page by the tail, here "
  // <json object>".
  object.hidden = true;
}

// Neither object nor subcommand is touched here, so this status says nothing about the command
// inside the object.
void Hipcmd_JsonCommand::impl_exec(CommandResult& result) { result.set(HARBIX_STATUS_SUCCESS); }

void Hipcmd_JsonCommand::command_help(StringVector& lines) {
  // The NULL category_line in HELP does no harm here, as command_help_page reads only the tail and
  // the description.
  command_help_page<Hipcmd_JsonCommand>(lines, HELP, "");
}

// ---- internal shutdown ----

const CommandHelpText Hipcmd_Shutdown::HELP = {
    "",
    "Stops all the processes associated with the HIP installation, including the harbix "
    "application.  The confirm=true argument is required.  Restarting can be done with 'sudo "
    "launchctl start com.korvanenetworks.ctld'.",
    "shut down the brenlod process"};

Hipcmd_Shutdown::Hipcmd_Shutdown()
    : HarbixCommandInstance("internal shutdown"), confirm(params, "confirm", false, true) {}

void Hipcmd_Shutdown::impl_exec(CommandResult& result) {
  result.set(confirm.value ? HARBIX_STATUS_UNIMPLEMENTED : HARBIX_STATUS_INVALID_COMMAND);
}

void Hipcmd_Shutdown::command_help(StringVector& lines) {
  // There is no positional value, so no argument follows HELP and the template builds the instance
  // with the default constructor.
  command_help_page<Hipcmd_Shutdown>(lines, HELP);
}
