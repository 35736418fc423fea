// Service commands: "service start", "service stop", "service restart"
// (also "service bounce"), "service status", "service icon show" (also
// "service agent start"), "service icon hide" (also "service agent stop"),
// and "support bundle"; with the two process-wide holders through which
// they reach the HIP daemon's and the application's controls.
#pragma once

#include "CommandCore.h"
#include "HelpControl.h"
#include "ProfileUtils.h"

class ProcessControlInterface;  // control of kvx-hipd (brenlod)
class AppControlInterface;      // control of the menu-bar application (brenlod)

namespace HipControl {
// Answers of the command set's process and profile tests.
enum TRISTATE : int { TRISTATE_YES = 1, TRISTATE_NO = 2, TRISTATE_UNDETERMINED = 3 };

// The process-wide holders, NULL until set. A NULL argument is ignored;
// otherwise the held pointer is replaced. Not owned. Set once while the
// command module verifies its configuration, before any command runs.
void setServiceControlParent(ProcessControlInterface* control);
void setAgentControlParent(AppControlInterface* control);
ProcessControlInterface* getServiceControlParent();
AppControlInterface* getAgentControlParent();

// Whether kvx-hipd runs: YES when a process bears the service control's
// process name ("kvx-hipd" without a service control) (WARN when several
// do), NO when none does, UNDETERMINED when the process table cannot be
// read (logged).
TRISTATE wrapIsServiceOn();
// Whether profile is the active one (its folder name equals the one
// ".current" names, exactly): YES or NO; UNDETERMINED when ".current"
// cannot be read.
TRISTATE isProfileActive(const ProfileInfo& profile);

// Starting and stopping kvx-hipd through the service control. The result:
// 1 on success; 0x12000002 when the root check refuses auth (the cmd forms
// only); 0x12000001 without a service control or when the control refused.
// sys is passed along and not consulted. A stop also sweeps every leftover
// process of the control's process name (blocks up to 40 s for the stop
// and 15 s per leftover process).
void cmdServiceStart(CommandResult& result, const CallerAuth& auth, const char* sys);
void cmdServiceStop(CommandResult& result, const CallerAuth& auth, const char* sys);
void authlessStart(CommandResult& result, const char* sys);
void authlessStop(CommandResult& result, const char* sys);

// "service restart": without full, stop kvx-hipd when it runs and start it
// (1, or 0x12000001 when refused or without a service control). With full:
// hide the application, stop kvx-hipd, reset the active profile's state
// files, start kvx-hipd and the application; then 1 whatever the steps gave
// (0x12000001 only without the service or the agent control).
void wrapServiceBounce(CommandResult& result, const char* sys, bool full);
}  // namespace HipControl

namespace ConfigUtils {
// The key=value pairs of a small state file (such as hipvars.txt) as two
// parallel lists in file order: keys[i] belongs to values[i]. Owns its texts.
class KeyValueConfig {
 public:
  // Lines read at most; the rest of a longer file is ignored.
  static constexpr int MAX_LINES = 10000;

  // Replaces the contents with the pairs of the file. A line is read in
  // pieces of at most 1023 bytes; a piece without separator is skipped;
  // with a comment byte (not 0) before the separator it is skipped, after
  // it the piece ends there. Key and value are trimmed of bytes at or below
  // 32 and of 127, then assign()ed. The file is opened without following a
  // symbolic link at path. False for an empty path or a file that cannot be
  // opened or is not a regular file (a FIFO is never waited on); true
  // otherwise, also when no line was usable.
  bool fromFile(const KXSTR& path, char separator, char comment);
  // Ignores an empty key; replaces the value of an existing key (exact
  // match), else appends the pair.
  void assign(const KXSTR& key, const KXSTR& value);
  // Index of key (exact match), or -1.
  int find(const KXSTR& key) const;

  StringVector keys;
  StringVector values;
};
}  // namespace ConfigUtils

// "service start" (root only).
class Hipcmd_ServiceStart : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_ServiceStart();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  SysImplParam sys;  // "sys"
};

// "service stop" (root only).
class Hipcmd_ServiceStop : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_ServiceStop();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  SysImplParam sys;  // "sys"
};

// "service restart" (also "service bounce"), optionally "full".
class Hipcmd_ServiceBounce : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_ServiceBounce();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  SysImplParam sys;      // "sys"
  SingleWordParam full;  // "full"
};

// "service status".
class Hipcmd_ShowStatus : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_ShowStatus();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  BoolResult running;  // "running"
  BoolResult orvex;    // "orvex"
  BoolResult tunnel;   // "tunnel"
};

// "service icon show" (also "service agent start").
class Hipcmd_AgentStart : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_AgentStart();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);
};

// "service icon hide" (also "service agent stop").
class Hipcmd_AgentStop : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  Hipcmd_AgentStop();
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);
};

// "support bundle": runs the bundle script with the daemon's log bound (from
// agent, when given) and the caller's user ID as its arguments.
class Hipcmd_SupportBundle : public HarbixCommandInstance {
 public:
  static const CommandHelpText HELP;

  explicit Hipcmd_SupportBundle(AgentConnectionImpl* agent = nullptr);
  void impl_exec(CommandResult& result) override;
  static void command_help(StringVector& lines);
  static void command_usage(StringVector& lines);

  // "output": "support bundle file written to <installation folder>Logs".
  StringResult output;
  AgentConnectionImpl* agent;  // not owned; may be null
};
