// Starting programs and signalling processes for vornix.
#include "ToolProcesses.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "AppLauncher.h"
#include "ConsoleOwner.h"
#include "FileUtils.h"
#include "HelperLog.h"
#include "ThreadUtils.h"

namespace {

// The check every program that root runs passes; logs a refusal.
bool trusted(const std::string& program) {
  StatusResult verdict = FileUtils::checkTrustedFile(program);
  if (verdict.is_success()) return true;
  emit_log("refusing a program that a user other than root could change, or that is missing:",
           logarg("program", program), logarg("problem", verdict.detail + ": " + verdict.context));
  return false;
}

// The request for a program run as the tool's own user.
SpawnRequest program_request(const std::string& program, const StringVector& args) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  request.inheritEnvironment = false;
  tool_program_environment(request.env);
  request.folder = "/";
  request.changeIdentity = false;
  return request;
}

void log_start_failure(const std::string& program, const SpawnResult& result) {
  emit_log("could not start a program:", logarg("program", program),
           logarg("error", std::string(result.step) + " " + strerror(result.error)));
}

}  // namespace

ToolProcessNames& tool_process_names() {
  static ToolProcessNames names;
  return names;
}

void tool_program_environment(std::vector<std::string>& env) {
  std::string install;
  FileUtils::getBinariesDirectory(install);
  env = {std::string("PATH=") + kToolProgramPath, "KVX_INSTALL_DIR=" + install};
}

void harbix_program_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += "MacOS/harbix";
}

void uninstall_script_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += "Resources/uninstall.sh";
}

int run_trusted_program(const std::string& program, const StringVector& args) {
  if (!trusted(program)) return -1;
  SpawnResult spawned;
  if (!spawn_child(program_request(program, args), spawned)) {
    log_start_failure(program, spawned);
    return -1;
  }
  int status = 0;
  while (waitpid(spawned.pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void exec_trusted_program(const std::string& program, const StringVector& args) {
  if (!trusted(program)) return;
  SpawnResult result;
  exec_in_place(program_request(program, args), result);
  log_start_failure(program, result);
}

bool start_detached_script(const std::string& script, const StringVector& args) {
  if (!trusted(script)) return false;
  StringVector argv;
  argv.append("/bin/sh");
  argv.append(script);
  for (int i = 0; i < args.size(); ++i) argv.append(args[i]);
  SpawnRequest request = program_request("/bin/sh", argv);
  request.newSession = true;
  request.nullStdio = true;
  SpawnResult spawned;
  if (!spawn_child(request, spawned)) {
    log_start_failure(script, spawned);
    return false;
  }
  return true;
}

bool start_console_application(const StringVector& extraArgs) {
  AppLaunchReport report;
  if (launch_app_for_console_user(system_console_owner(), extraArgs, report)) return true;
  switch (report.outcome) {
    case AppLaunchReport::NO_CONSOLE_USER:
      emit_log("no console user to start the application for:", "uid=" + std::to_string(report.uid));
      break;
    case AppLaunchReport::NO_ACCOUNT:
    case AppLaunchReport::ROOT_ACCOUNT:
      emit_log("the console user cannot run the application:", logarg("uid", report.uid),
               logarg("user", report.user));
      break;
    case AppLaunchReport::REFUSED_PROGRAM:
      emit_log("refusing a program that a user other than root could change, or that is missing:",
               logarg("program", report.program),
               logarg("problem", report.trust.detail + ": " + report.trust.context));
      break;
    case AppLaunchReport::START_FAILED:
      log_start_failure(report.program, report.spawn);
      break;
    case AppLaunchReport::STARTED:
      break;
  }
  return false;
}

bool signal_processes(const std::string& name, int sig) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  bool ok = ProcessUtils::get_processes(found, name.c_str());
  for (const ProcessUtils::BasicProcessInfo* p : found) {
    if (p->pid > 0 && kill(p->pid, sig) != 0 && errno != ESRCH) ok = false;
  }
  ProcessUtils::clear_processes(found);
  return ok;
}

void emulate_killall(const std::string& name) {
  std::vector<int> stopped;
  ProcessUtils::emulate_killall(name.c_str(), stopped);
}

bool no_process_named(const std::string& name) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  bool none = ProcessUtils::get_processes(found, name.c_str()) && found.empty();
  ProcessUtils::clear_processes(found);
  return none;
}
