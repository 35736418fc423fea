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
#include "ThreadUtils.h"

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

// The most of a program's output run_trusted_program_output keeps.
constexpr size_t kMaxProgramOutput = 64 * 1024;

// As run_trusted_program, with the program's standard output collected into
// out (its first kMaxProgramOutput bytes) instead of going to the tool's.
int run_trusted_program_output(const std::string& program, const StringVector& args, std::string& out);

// Replaces the tool with the program. Returns only when it was refused or
// could not be executed.
void exec_trusted_program(const std::string& program, const StringVector& args);

// Replaces the tool with the program path, its arguments name, first and
// second (exec_trusted_program). 255 when path, first or second is missing
// or empty; 0 when the program was refused or could not be executed.
int local_exec_process(const char* path, const char* name, const char* first, const char* second);

// Starts the menu-bar application for the console owner with the argument
// "-respawn" (start_console_application): 0 started, 2 not.
int impl_respawn();

// Starts the shell script with args after it, detached: a session of its
// own, standard streams on /dev/null, not waited for. False when the script
// was refused or could not be started.
bool start_detached_script(const std::string& script, const StringVector& args);

// Starts the menu-bar application for the console owner, with extraArgs
// after the program. True when it was started.
bool start_console_application(const StringVector& extraArgs);

// The processes named name (ProcessUtils::get_processes, freed with
// ProcessUtils::clear_processes). False when the process table cannot be
// read.
bool getProcesses(std::vector<ProcessUtils::BasicProcessInfo*>& list, const char* name);

// Sends sig to every process named name. False when the process table
// cannot be read or a signal cannot be sent (other than to a process that
// ended meanwhile).
bool signal_processes(const std::string& name, int sig);

// Stops every process named name (SIGTERM, SIGKILL after 10 s, up to 15 s
// each).
void emulate_killall(const std::string& name);

// True when the process table can be read and no process is named name.
bool no_process_named(const std::string& name);
