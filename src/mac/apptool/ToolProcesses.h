// The programs vornix starts and the processes it signals.
//
// Programs that root runs (harbix, the uninstall script) are refused unless
// no user other than root could change them (FileUtils::checkTrustedFile
// below the installation folder). They get a clean environment: a fixed
// PATH and KVX_INSTALL_DIR naming the installation folder the tool uses,
// nothing else of the caller's. The menu-bar application is started for the
// console owner as brenlod starts it (AppLauncher.h), with that user's own
// variables. Every failure is logged to helper.log.
#pragma once

#include <string>
#include <vector>

#include "StringUtils.h"

// The PATH of the programs the tool starts.
constexpr const char* kToolProgramPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The process names the tool looks for. Tests give names of their own.
struct ToolProcessNames {
  std::string hipd = "kvx-hipd";
  std::string app = "KorvaneNetworksHIP";
};
ToolProcessNames& tool_process_names();

// The environment of the programs the tool starts as root.
void tool_program_environment(std::vector<std::string>& env);

// The installation folder followed by "MacOS/harbix".
void harbix_program_path(std::string& out);
// The installation folder followed by "Resources/uninstall.sh".
void uninstall_script_path(std::string& out);

// Runs the program (args[0] first) and waits for it: its exit status (128 +
// the signal when one ended it), or -1 when it was refused or could not be
// started.
int run_trusted_program(const std::string& program, const StringVector& args);

// Replaces the tool with the program. Returns only when it was refused or
// could not be executed.
void exec_trusted_program(const std::string& program, const StringVector& args);

// Starts the shell script with args after it, detached: a session of its
// own, standard streams on /dev/null, not waited for. False when the script
// was refused or could not be started.
bool start_detached_script(const std::string& script, const StringVector& args);

// Starts the menu-bar application for the console owner, with extraArgs
// after the program. True when it was started.
bool start_console_application(const StringVector& extraArgs);

// Sends sig to every process named name. False when the process table
// cannot be read or a signal cannot be sent (other than to a process that
// ended meanwhile).
bool signal_processes(const std::string& name, int sig);

// Stops every process named name (SIGTERM, SIGKILL after 10 s, up to 15 s
// each).
void emulate_killall(const std::string& name);

// True when the process table can be read and no process is named name.
bool no_process_named(const std::string& name);
