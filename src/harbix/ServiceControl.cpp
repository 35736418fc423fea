// Service commands, the service status and the support bundle.
#include "ServiceControl.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../brenlod/ChildControl.h"
#include "../brenlod/ControlDaemon.h"
#include "BasicLog.h"
#include "ConfigControl.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

extern char** environ;

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {
// Written once at configuration, before any command runs; read without a lock.
ProcessControlInterface* g_serviceControl = nullptr;
AppControlInterface* g_agentControl = nullptr;

// The name kvx-hipd's processes bear when no service control tells it.
const char* const kHipdProcessName = "kvx-hipd";
// The state file kvx-hipd publishes in the active profile's folder.
const char* const kHipVarsFile = "hipvars.txt";
// kvx-hipd counts as alive while "uptime.now" is less than this far behind
// the clock, and its links are judged once it has been up this long.
constexpr long long kStaleAfterSecs = 6;
constexpr long long kSettleSecs = 5;
// The support-bundle script, in the installation's Resources/.
const char* const kBundleScript = "Resources/mac_sendbundle.sh";
// Status of a script that could not be run ("stdlib error: system").
constexpr int kStatusSystemError = 0x14000013;
// The exit code a shell gives for a command it cannot find.
constexpr int kExitNotFound = 127;
constexpr int kExitNotExecutable = 126;
// Used to close descriptors one by one where close_range is missing.
constexpr long kMaxFallbackFds = 1 << 20;

// Trims bytes at or below 32 and the byte 127 at both ends.
void trim_control(std::string& s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

// The leading decimal number of text, as strtol reads it; 0 when there is none.
long long leading_number(const std::string& text) {
  return strtoll(text.c_str(), nullptr, 10);
}

// The name the supervised kvx-hipd's processes bear: the service control's
// process name, so that only the supervised program counts.
void hipd_process_name(std::string& out) {
  out.clear();
  if (g_serviceControl != nullptr) g_serviceControl->process_name(out);
  if (out.empty()) out = kHipdProcessName;
}

// The service stop without the root check.
void service_stop(CommandResult& result) {
  if (g_serviceControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  bool stopped = g_serviceControl->stop_process();
  std::string name;
  g_serviceControl->process_name(name);
  std::vector<int> swept;
  ProcessUtils::emulate_killall(name.c_str(), swept);
  if (!swept.empty()) {
    KVX_RECORD_INFO("stop_service killed additional processes").addInt("count", static_cast<long long>(swept.size()));
  }
  result.set(stopped ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
}

// "service icon hide" without its holder check.
void agent_stop(CommandResult& result) {
  bool stopped = g_agentControl->stop_process();
  std::string name;
  g_agentControl->process_name(name);
  std::vector<int> swept;
  ProcessUtils::emulate_killall(name.c_str(), swept);
  if (!swept.empty()) {
    KVX_RECORD_INFO("stop_agent killed additional processes").addInt("count", static_cast<long long>(swept.size()));
  }
  result.set(stopped ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
}

// ---- running the support-bundle script ----
//
// brenlod's signal manager reaps every ended child with waitpid(-1), so the
// daemon cannot wait for the script itself: the status could be taken by
// the signal manager first. The script is therefore the child of a helper
// process, which alone can wait for it, and the helper sends the wait
// status back over a pipe. The helper is reaped through a pidfd taken while
// it is known to be alive (it waits for a go-ahead first), so its own end
// is collected by whichever of the two comes first, without ever touching
// another child of the daemon.

// What the helper reports.
struct ScriptReport {
  int started;     // 1 when the script's process was made
  int waitStatus;  // its wait status
};

void close_fd_range(unsigned first, unsigned last, long limit) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) close(static_cast<int>(fd));
}

void close_inherited_fds(long limit) { close_fd_range(3, UINT_MAX, limit); }

// Closes every descriptor above 2 but the two given (nothing when one of
// them is a standard descriptor).
void close_inherited_fds_but(int a, int b, long limit) {
  if (a < 3 || b < 3) return;
  const unsigned lo = static_cast<unsigned>(a < b ? a : b);
  const unsigned hi = static_cast<unsigned>(a < b ? b : a);
  close_fd_range(3, lo - 1, limit);
  close_fd_range(lo + 1, hi - 1, limit);
  close_fd_range(hi + 1, UINT_MAX, limit);
}

// The script's process: only async-signal-safe calls from here on.
[[noreturn]] void exec_script(char* const* argv, char* const* shArgv, long fdLimit) {
  reset_signals_for_exec();
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) dup2(devnull, 0);
  close_inherited_fds(fdLimit);
  execve(argv[0], argv, environ);
  // A script without "#!" line, or one without its execute bit: the shell
  // reads it, as the C library's system() would have it do the former.
  if (errno == ENOEXEC || errno == EACCES) execve(shArgv[0], shArgv, environ);
  _exit(errno == ENOENT ? kExitNotFound : kExitNotExecutable);
}

// The helper: waits for the go-ahead, runs the script, reports, ends.
[[noreturn]] void run_helper(int gateFd, int reportFd, char* const* argv, char* const* shArgv, long fdLimit) {
  // The daemon's connections must not stay open in here while the script runs.
  close_inherited_fds_but(gateFd, reportFd, fdLimit);
  char go = 0;
  while (read(gateFd, &go, 1) < 0 && errno == EINTR) {
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
  ScriptReport report{0, 0};
  pid_t script = fork();
  if (script == 0) {
    close(gateFd);
    close(reportFd);
    exec_script(argv, shArgv, fdLimit);
  }
  if (script > 0) {
    report.started = 1;
    while (waitpid(script, &report.waitStatus, 0) < 0) {
      if (errno != EINTR) {
        report.started = 0;
        break;
      }
    }
  }
  ssize_t ignored = write(reportFd, &report, sizeof report);
  (void)ignored;
  _exit(0);
}

// Runs the script with args to its end. True with its wait status; false
// when it could not be run at all (no pipe, no process).
bool run_script(const std::string& path, std::vector<std::string> args, int& waitStatus) {
  waitStatus = 0;
  std::string shPath = "/bin/sh";
  std::string scriptArg = path;
  std::vector<char*> argv{&scriptArg[0]};
  std::vector<char*> shArgv{&shPath[0], &scriptArg[0]};
  for (std::string& arg : args) {
    argv.push_back(&arg[0]);
    shArgv.push_back(&arg[0]);
  }
  argv.push_back(nullptr);
  shArgv.push_back(nullptr);
  long fdLimit = sysconf(_SC_OPEN_MAX);
  if (fdLimit <= 0 || fdLimit > kMaxFallbackFds) fdLimit = kMaxFallbackFds;

  int gate[2], report[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return false;
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(gate[0]);
    close(gate[1]);
    return false;
  }
  pid_t helper = fork();
  if (helper == 0) {
    close(gate[1]);
    close(report[0]);
    run_helper(gate[0], report[1], argv.data(), shArgv.data(), fdLimit);
  }
  close(gate[0]);
  close(report[1]);
  if (helper < 0) {
    close(gate[1]);
    close(report[0]);
    return false;
  }
  // Its end is the user's who asked, whichever thread reaps it.
  BasicLog::charge_child(helper, BasicLog::OnBehalfOf::current());
  // The helper waits at the gate, so it is alive and not reaped yet.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
  close(gate[1]);

  ScriptReport got{0, 0};
  size_t have = FileUtils::readFully(report[0], &got, sizeof got);
  close(report[0]);

  if (pidfd >= 0) {
    siginfo_t info;
    // ECHILD: the signal manager reaped it first (and took its charge).
    int waited;
    while ((waited = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)) < 0 && errno == EINTR) {
    }
    if (waited == 0) BasicLog::take_child_charge(helper);
    close(pidfd);
  }
  if (have != sizeof got || got.started == 0) return false;
  waitStatus = got.waitStatus;
  return true;
}

// The script runs as root: it is refused unless it is a regular file that
// no other user could change (FileUtils::requireTrustedFile logs the ERROR).
// 0 when usable; otherwise the command's status.
int check_bundle_script(const std::string& path) {
  return FileUtils::requireTrustedFile(path).is_success() ? 0 : kStatusSystemError;
}

}  // namespace

namespace HipControl {

void setServiceControlParent(ProcessControlInterface* control) {
  if (control != nullptr) g_serviceControl = control;
}

void setAgentControlParent(AppControlInterface* control) {
  if (control != nullptr) g_agentControl = control;
}

ProcessControlInterface* getServiceControlParent() { return g_serviceControl; }

AppControlInterface* getAgentControlParent() { return g_agentControl; }

TRISTATE wrapIsServiceOn() {
  std::string name;
  hipd_process_name(name);
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  if (!ProcessUtils::get_processes(found, name.c_str())) {
    KVX_LOG_ERROR("could not get list of processes to determine whether kvx-hipd is running");
    return TRISTATE_UNDETERMINED;
  }
  size_t count = found.size();
  ProcessUtils::clear_processes(found);
  if (count == 0) return TRISTATE_NO;
  if (count > 1) {
    KVX_LOG_WARN("there are multiple kvx-hipd processes running").addInt("count", static_cast<long long>(count));
  }
  return TRISTATE_YES;
}

TRISTATE isProfileActive(const ProfileInfo& profile) {
  ProfileUtils::DotCurrentProfile current;
  if (!current.valid) return TRISTATE_UNDETERMINED;
  return cased_equals(current.dirname, profile.dirname) ? TRISTATE_YES : TRISTATE_NO;
}

void cmdServiceStart(CommandResult& result, const CallerAuth& auth, const char* sys) {
  if (!authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  authlessStart(result, sys);
}

void cmdServiceStop(CommandResult& result, const CallerAuth& auth, const char* sys) {
  if (!authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  authlessStop(result, sys);
}

void authlessStart(CommandResult& result, const char*) {
  if (g_serviceControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  int pid = 0;
  result.set(g_serviceControl->start_process(pid) ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
}

void authlessStop(CommandResult& result, const char*) { service_stop(result); }

void wrapServiceBounce(CommandResult& result, const char*, bool full) {
  if (g_serviceControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  int pid = 0;
  if (!full) {
    result.set(g_serviceControl->bounce_process(pid, true) ? HARBIX_STATUS_SUCCESS
                                                            : HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  if (g_agentControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  CommandResult step;
  agent_stop(step);
  service_stop(step);
  std::string caption;
  cmdResetProfile(step, "", caption);
  g_serviceControl->start_process(pid);
  g_agentControl->start_process();
  // A full restart does what it can; its steps' outcomes are not reported.
  result.set(HARBIX_STATUS_SUCCESS);
}

}  // namespace HipControl

// ---- hipvars.txt ----

namespace ConfigUtils {

bool KeyValueConfig::fromFile(const KXSTR& path, char separator, char comment) {
  keys.clear();
  values.clear();
  if (path.length() == 0) return false;
  // Never blocking on a FIFO or reading a folder: the command thread
  // serves every client.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  FILE* in = fdopen(fd, "r");
  if (in == nullptr) {
    close(fd);
    return false;
  }
  char buf[1024];
  for (int lines = 0; lines < MAX_LINES && fgets(buf, sizeof buf, in) != nullptr; ++lines) {
    std::string line(buf);
    size_t sep = line.find(separator);
    if (sep == std::string::npos) continue;
    if (comment != 0) {
      size_t mark = line.find(comment);
      if (mark != std::string::npos) {
        if (mark < sep) continue;
        line.resize(mark);
      }
    }
    std::string key = line.substr(0, sep);
    std::string value = line.substr(sep + 1);
    trim_control(key);
    trim_control(value);
    assign(key, value);
  }
  fclose(in);
  return true;
}

void KeyValueConfig::assign(const KXSTR& key, const KXSTR& value) {
  if (key.length() == 0) return;
  int at = find(key);
  if (at >= 0) {
    values.store(at, value);
  } else {
    keys.append(key);
    values.append(value);
  }
}

int KeyValueConfig::find(const KXSTR& key) const { return keys.cased_find(key); }

}  // namespace ConfigUtils

// ---- service start ----

const CommandHelpText Hipcmd_ServiceStart::HELP = {"", "Starts the kvx-hipd background process.",
                                                   "runs the HIP background process"};

Hipcmd_ServiceStart::Hipcmd_ServiceStart()
    : HarbixCommandInstance("service start"), sys(params) {}

void Hipcmd_ServiceStart::impl_exec(CommandResult& result) {
  sys.update();
  HipControl::cmdServiceStart(result, auth.caller(), sys.value.c_str());
}

void Hipcmd_ServiceStart::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ServiceStart>(lines, HELP);
}

void Hipcmd_ServiceStart::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ServiceStart>(lines, "service start");
}

// ---- service stop ----

const CommandHelpText Hipcmd_ServiceStop::HELP = {"", "Stops the kvx-hipd background process.",
                                                  "ends the background process"};

Hipcmd_ServiceStop::Hipcmd_ServiceStop() : HarbixCommandInstance("service stop"), sys(params) {}

void Hipcmd_ServiceStop::impl_exec(CommandResult& result) {
  sys.update();
  HipControl::cmdServiceStop(result, auth.caller(), sys.value.c_str());
}

void Hipcmd_ServiceStop::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ServiceStop>(lines, HELP);
}

void Hipcmd_ServiceStop::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ServiceStop>(lines, "service stop");
}

// ---- service restart ----

const CommandHelpText Hipcmd_ServiceBounce::HELP = {
    "",
    "Stops the kvx-hipd background process if it is running, and then starts it up again.",
    "stops and restarts the background process"};

Hipcmd_ServiceBounce::Hipcmd_ServiceBounce()
    : HarbixCommandInstance("service restart"), sys(params), full(params, "full") {}

void Hipcmd_ServiceBounce::impl_exec(CommandResult& result) {
  sys.update();
  HipControl::wrapServiceBounce(result, sys.value.c_str(), full.is_present());
}

void Hipcmd_ServiceBounce::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ServiceBounce>(lines, HELP);
}

void Hipcmd_ServiceBounce::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ServiceBounce>(lines, "service restart");
}

// ---- service status ----

const CommandHelpText Hipcmd_ShowStatus::HELP = {
    "",
    "Displays a report about the kvx-hipd background process: whether it is running, and some "
    "information about its connections.",
    "displays the current process status"};

Hipcmd_ShowStatus::Hipcmd_ShowStatus()
    : HarbixCommandInstance("service status"),
      running(results, "running"),
      orvex(results, "orvex"),
      tunnel(results, "tunnel") {}

void Hipcmd_ShowStatus::impl_exec(CommandResult& result) {
  using namespace HipControl;
  int orvexState = TRISTATE_UNDETERMINED;
  int tunnelState = TRISTATE_UNDETERMINED;
  int runningState = wrapIsServiceOn();
  result.set(HARBIX_STATUS_SUCCESS);

  if (runningState == TRISTATE_YES) {
    std::string path;
    ConfigUtils::KeyValueConfig vars;
    if (!ProfileUtils::file_in_current(path, kHipVarsFile) || !vars.fromFile(path, '=', 0)) {
      runningState = TRISTATE_NO;
    } else {
      int nowAt = vars.find("uptime.now");
      int startedAt = vars.find("uptime.started");
      if (nowAt < 0 || startedAt < 0) {
        result.set(HARBIX_STATUS_APPLICATION_ERROR);
        return;
      }
      const long long published = leading_number(vars.values[nowAt]);
      const long long started = leading_number(vars.values[startedAt]);
      // uptime.now is a wall-clock time written by kvx-hipd, so it is judged
      // against the wall clock.
      const long long now = current_time_usec1970() / 1000000;
      // The file's numbers may lie anywhere in 64 bits: each test is written
      // so that only the clock's side is moved, which cannot overflow (once
      // the file is fresh, published is close to now).
      if (published <= now - kStaleAfterSecs) {
        runningState = TRISTATE_NO;
      } else if (started <= published - kSettleSecs && vars.find("hipd_state") >= 0) {
        int peersAt = vars.find("peers.count");
        if (peersAt >= 0) tunnelState = leading_number(vars.values[peersAt]) > 0 ? TRISTATE_YES : TRISTATE_NO;
        int orvexAt = vars.find("orvex.up");
        if (orvexAt >= 0) orvexState = vars.values[orvexAt] == "true" ? TRISTATE_YES : TRISTATE_NO;
      }
    }
  }
  running.value = runningState == TRISTATE_YES;
  orvex.value = running.value && orvexState == TRISTATE_YES;
  tunnel.value = running.value && tunnelState == TRISTATE_YES;
}

void Hipcmd_ShowStatus::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ShowStatus>(lines, HELP);
}

void Hipcmd_ShowStatus::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ShowStatus>(lines, "service status");
}

// ---- service icon show ----

const CommandHelpText Hipcmd_AgentStart::HELP = {
    "", "Runs the KorvaneNetworksHIP application, whose icon appears in the menu bar.",
    "displays the app icon in the menu bar"};

Hipcmd_AgentStart::Hipcmd_AgentStart() : HarbixCommandInstance("service icon show") {}

void Hipcmd_AgentStart::impl_exec(CommandResult& result) {
  if (g_agentControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  result.set(g_agentControl->start_process() ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_APPLICATION_ERROR);
}

void Hipcmd_AgentStart::command_help(StringVector& lines) {
  command_help_page<Hipcmd_AgentStart>(lines, HELP);
}

void Hipcmd_AgentStart::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_AgentStart>(lines, "service icon show");
}

// ---- service icon hide ----

const CommandHelpText Hipcmd_AgentStop::HELP = {
    "", "Stops the KorvaneNetworksHIP application, removing its icon from the menu bar.",
    "removes the app icon"};

Hipcmd_AgentStop::Hipcmd_AgentStop() : HarbixCommandInstance("service icon hide") {}

void Hipcmd_AgentStop::impl_exec(CommandResult& result) {
  if (g_agentControl == nullptr) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  agent_stop(result);
}

void Hipcmd_AgentStop::command_help(StringVector& lines) {
  command_help_page<Hipcmd_AgentStop>(lines, HELP);
}

void Hipcmd_AgentStop::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_AgentStop>(lines, "service icon hide");
}

// ---- support bundle ----

const CommandHelpText Hipcmd_SupportBundle::HELP = {
    "", "Writes a new support bundle to the Logs directory.", "generate a support bundle"};

Hipcmd_SupportBundle::Hipcmd_SupportBundle(AgentConnectionImpl* agentConnection)
    : HarbixCommandInstance("support bundle"), output(results, "output"), agent(agentConnection) {
  std::string installation;
  ProfileUtils::installation_path(installation);
  output.value = "support bundle file written to " + installation + "Logs";
}

void Hipcmd_SupportBundle::impl_exec(CommandResult& result) {
  std::string script;
  ProfileUtils::installation_path(script);
  script += kBundleScript;
  int refused = check_bundle_script(script);
  if (refused != 0) {
    result.set(refused);
    return;
  }
  // The archives the script keeps count against half the daemon's log bound,
  // which only the daemon knows (empty: the script takes the default). Who
  // asked comes second: a run of another user's leaves root's bundles (an
  // unknown peer, -1, counts as another user).
  std::vector<std::string> args;
  const long long logBound = agent != nullptr ? agent->logfile_max_bytes() : 0;
  args.push_back(logBound > 0 ? std::to_string(logBound) : std::string());
  args.push_back(std::to_string(auth.peerUID));
  int waitStatus = 0;
  if (!run_script(script, args, waitStatus)) {
    result.set(kStatusSystemError);
    return;
  }
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
    result.set(HARBIX_STATUS_SUCCESS);
  } else if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kExitNotFound) {
    result.set(kStatusSystemError);
  } else {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
  }
}

void Hipcmd_SupportBundle::command_help(StringVector& lines) {
  command_help_page<Hipcmd_SupportBundle>(lines, HELP);
}

void Hipcmd_SupportBundle::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_SupportBundle>(lines, "support bundle");
}
