// The command table of the command set: matching request words to a command
// class (HarbixCommandInstance::make_instance), the page the daemon returns
// for the request method "help" (HipControl::program_usage), the command
// set's status texts (translator 1), and the general commands "support
// logwrite", "json" and "internal shutdown".
//
// The command classes live with their work: ProfileControl.h (profiles),
// ConfigControl.h (profile configuration files, versions, interfaces,
// notices, invitation URLs), SettingsControl.h, LogControl.h,
// ServiceControl.h, and HelpControl.h (usage, help, reference).
#pragma once

#include "CommandCore.h"
#include "HelpControl.h"

// ---- status codes of translator 1 (texts in harbixStatusTranslator) ----

constexpr int HARBIX_STATUS_PROFILE_ACTIVE = 0x1001;        // "profile is active"
constexpr int HARBIX_STATUS_PROFILE_RUNNING = 0x1002;       // "profile is currently running"
constexpr int HARBIX_STATUS_PROFILE_NOT_FOUND = 0x12001001; // "profile not found"
constexpr int HARBIX_STATUS_PROFILE_BUSY = 0x12001002;      // "command cannot be executed while the profile is running"
constexpr int HARBIX_STATUS_CHILD_EXIT = 0x16001001;        // "child process returned nonzero exit code"
constexpr int HARBIX_STATUS_CHILD_SIGNAL = 0x16001002;      // "child process terminated by a signal"

// Library codes the command set answers with besides those of CommandCore.h.
constexpr int HARBIX_STATUS_UNIMPLEMENTED = 0x24000002;     // "unimplemented"

// Translator 1: the text of one of the six codes above, NULL for every other
// code (status_string then falls back to the category title). brenlod
// registers it at start-up with register_status_translator(1, ...).
const char* harbixStatusTranslator(int code);

namespace HipControl {
// The reference page without its header line, followed by the description
// of the standard result fields and of the profile-details fields. Empties
// lines first.
void program_usage(StringVector& lines);

// Answers a command whose work this build does not provide yet:
// 0x24000002 ("unimplemented"), never a success.
void not_available(CommandResult& result);
}  // namespace HipControl

// "support logwrite <text>": logs INFO "log text from external source" with
// the field "text" (any secret in it replaced by "<redacted>"); status 1.
class Hipcmd_SupportLogWrite : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_SupportLogWrite(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  StringParam text;  // "text" = positional, hidden
};

// "json <object>": accepted and answered with status 1 and an empty
// "subcommand"; it runs nothing.
class Hipcmd_JsonCommand : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_JsonCommand(const char* positional);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  StringParam object;                  // "object" = positional, hidden
  StringVectorResultField subcommand;  // "subcommand"
};

// "internal shutdown confirm=<boolean>": stops nothing; 0x24000002 when
// confirm is true, 0x10000002 when it is false.
class Hipcmd_Shutdown : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_Shutdown();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);

  BoolParam confirm;  // "confirm", required, false
};
