// Starting programs and signalling processes for vornix.
#include "ToolProcesses.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  // The verdict's detail and context are both logged, and the callers just return their failure
  // value, so this line is the sole record of a refusal.
  emit_log("refusing a program that a user other than root could change, or that is missing:",
           logarg("program", program), logarg("problem", verdict.detail + ": " + verdict.context));
  return false;
}

// The request for a program run as the tool's own user.
SpawnRequest program_request(const std::string& program, const StringVector& args) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  // With inheritance off, the child sees just the two variables that tool_program_environment puts
  // in env.
  request.inheritEnvironment = false;
  tool_program_environment(request.env);
  // A relative path among the arguments resolves from the root folder, not from wherever the tool
  // was called.
  request.folder = "/";
  request.changeIdentity = false;
  return request;
}

void log_start_failure(const std::string& program, const SpawnResult& result) {
  emit_log("could not start a program:", logarg("program", program),
           logarg("error", std::string(result.step) + " " + strerror(result.error)));
}

// Reads fd to its end, keeping at most kMaxProgramOutput bytes.
void drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so out may hold partial output. The child's
    // exit status is judged separately by wait_for.
    if (n <= 0) break;
    // The inner min keeps the unsigned subtraction from wrapping. With 65000 bytes held, room is
    // 536, so a 4096-byte read adds 536 bytes and later reads add none. Reading goes on past the
    // limit because a child writing to a full pipe would block and never exit.
    const size_t room = kMaxProgramOutput - std::min(out.size(), kMaxProgramOutput);
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// Starts request with its standard output on a new pipe instead of the
// tool's: the pipe's read end, or -1 (logged) when the pipe cannot be made
// or the program not started.
int spawn_with_output_pipe(SpawnRequest request, SpawnResult& spawned) {
  int ends[2];
  // Close-on-exec keeps the child from inheriting stray copies of either end; a copy of the write
  // end left open would hold off the end of file.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    // errno is copied first because building the log arguments may change it.
    const int error = errno;
    emit_log("could not make a pipe for a program's output:", logarg("program", request.program),
             logarg("errno", error));
    return -1;
  }
  request.stdoutFd = ends[1];
  const bool started = spawn_child(request, spawned);
  // The parent must drop its write end whether or not the start succeeded. While it stays open,
  // drain never sees the end of the output.
  close(ends[1]);
  if (started) return ends[0];
  close(ends[0]);
  log_start_failure(request.program, spawned);
  return -1;
}

// Waits for the child: its exit status, 128 + the signal that ended it, or
// -1.
int wait_for(int pid) {
  int status = 0;
  // A signal that interrupts the wait is no result, so the wait is repeated; any other error gives
  // -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by SIGKILL (9) gives 137, the same value as a program that exits with 137
  // itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool empty_text(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

ToolProcessNames& tool_process_names() {
  // Built on the first call and shared from then on. The reference is writable, so a changed name
  // holds for later calls.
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
  // No separator is added, so the folder must already end in a slash.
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
  return wait_for(spawned.pid);
}

int run_trusted_program_output(const std::string& program, const StringVector& args, std::string& out) {
  out.clear();
  if (!trusted(program)) return -1;
  SpawnResult spawned;
  const int fd = spawn_with_output_pipe(program_request(program, args), spawned);
  if (fd < 0) return -1;
  // The output is drained before the wait. In the other order, a child that fills the pipe would
  // wait for a reader while the tool waits for its exit.
  drain(fd, out);
  close(fd);
  return wait_for(spawned.pid);
}

void exec_trusted_program(const std::string& program, const StringVector& args) {
  if (!trusted(program)) return;
  SpawnResult result;
  exec_in_place(program_request(program, args), result);
  log_start_failure(program, result);
}

int local_exec_process(const char* path, const char* name, const char* first, const char* second) {
  // These checks come before the trust check, so 255 means that nothing was tried or logged.
  if (empty_text(path) || empty_text(first) || empty_text(second)) return 255;
  StringVector args;
  // A null name becomes an empty first argument, which keeps first and second in their places.
  for (const char* a : {name != nullptr ? name : "", first, second}) args.append(a);
  exec_trusted_program(path, args);
  return 0;
}

int impl_respawn() {
  StringVector args;
  args.append("-respawn");
  return start_console_application(args) ? 0 : 2;
}

bool start_detached_script(const std::string& script, const StringVector& args) {
  // The check is on the script, since the program actually started is /bin/sh, which merely reads
  // it.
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
  // True says that the shell started, not that the script succeeded; its exit status is not
  // collected.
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

bool getProcesses(std::vector<ProcessUtils::BasicProcessInfo*>& list, const char* name) {
  return ProcessUtils::get_processes(list, name);
}

bool signal_processes(const std::string& name, int sig) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  bool ok = getProcesses(found, name.c_str());
  for (const ProcessUtils::BasicProcessInfo* p : found) {
    // A pid of 0 or below would make kill address a whole process group or more, so such entries
    // are skipped. One failed signal does not stop the loop: the remaining processes are still
    // signalled.
    if (p->pid > 0 && kill(p->pid, sig) != 0 && errno != ESRCH) ok = false;
  }
  // The entries are raw pointers owned by this list, so they are freed after the last use of p.
  ProcessUtils::clear_processes(found);
  return ok;
}

void emulate_killall(const std::string& name) {
  std::vector<int> stopped;
  ProcessUtils::emulate_killall(name.c_str(), stopped);
}

bool no_process_named(const std::string& name) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  // An unreadable process table also gives false, so false does not prove that such a process
  // runs.
  bool none = getProcesses(found, name.c_str()) && found.empty();
  ProcessUtils::clear_processes(found);
  return none;
}
