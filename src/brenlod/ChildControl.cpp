// Supervision of kvx-hipd, control of the menu-bar application and the
// console-login watcher.
#include "ChildControl.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "BasicLog.h"
#include "ConfigUtils.h"
#include "FileUtils.h"
#include "ServiceActors.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

// Supervises one child process, controls the menu-bar application, and watches console logins so
// that the application follows the user. ProcessControlActor keeps its child's ID under the task
// mutex: a start records it, and onSIGCHLD or a stop clears it. m_controlMutex, taken before the
// task mutex, keeps requested starts, stops and restarts apart. A stop signals the child, then
// polls with the task mutex free until the end is seen. LoginWatcherActor looks at the console
// owner at intervals and drives AppControlActor, which leaves the work to an AppLauncher.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

constexpr const char* SETTINGS_FILE = "Resources/brenlod.conf";

const char* text_or_empty(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// Settings

bool supervision_setting_value(const KXSTR& text) {
  // No text means on, so a setting has to be written out to turn something off.
  if (text.is_empty()) return true;
  bool value = false;
  parse_bool(value, text);  // leaves false for a text that is no boolean word
  return value;
}

void daemon_settings_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += SETTINGS_FILE;
}

// The key is the prefix, a dot and the name, as in "x.autostart" for prefix "x". A missing file is
// not refused here: the lookup goes ahead and its result decides.
bool read_supervision_setting(const std::string& prefix, const char* name) {
  std::string path;
  daemon_settings_path(path);
  // Nothing is started on the word of a file another user could change.
  if (FileUtils::requireTrustedFile(path).code == FileUtils::TRUST_UNSAFE) return false;
  std::string key = prefix + "." + text_or_empty(name);
  return supervision_setting_value(ConfigUtils::getConfigValue(path, key));
}

// ---------------------------------------------------------------------------
// Supervisor of kvx-hipd

ProcessControlActor::ProcessControlActor(kxsvc::ActorContext& ctx)
    : Actor(ctx),
      m_console(nullptr),
      m_runningPid(0),
      m_runningUid(-1),
      m_keepalive(true),
      m_stopPid(0),
      m_stopUser(BasicLog::NO_USER),
      m_stopDone(""),
      m_stopCutShort(false) {}

// "args" adds one argument each time it is given, in order; for the other names the last value
// wins.
int ProcessControlActor::configProperty(const char* name, const char* value) {
  const char* v = text_or_empty(value);
  if (cased_equals(name, "process")) {
    m_program = v;
  } else if (cased_equals(name, "args")) {
    m_args.append(v);
  } else if (cased_equals(name, "runas")) {
    m_runAs = v;
  } else if (cased_equals(name, "dir")) {
    m_folder = v;
  } else if (cased_equals(name, "prefix")) {
    m_prefix = v;
  } else {
    return kxsvc::CONFIG_UNKNOWN;
  }
  return kxsvc::CONFIG_ACCEPTED;
}

int ProcessControlActor::configReference(const char*, kxsvc::Actor*) {
  return kxsvc::CONFIG_UNKNOWN;
}

bool ProcessControlActor::verifyConfig() {
  // The daemon runs it as root: one that another user could change stops
  // the start-up here (each start checks it again).
  if (!FileUtils::requireTrustedFile(m_program).is_success()) return false;
  // The first argument is the child's argv[0], and process_name and the start-up clean-up read
  // m_args[0], so the list must not stay empty.
  if (m_args.is_empty()) m_args.append(m_program);
  if (m_args.size() > MAX_ARGUMENTS) return false;
  // Needs "root", "*" for the console owner, or an account name; resolveRunAs turns it into a user
  // at each start.
  if (m_runAs.empty()) return false;
  if (m_folder.empty()) m_folder = "/";
  return !m_prefix.empty();
}

kxsvc::ActorInterface* ProcessControlActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "process_control")) {
    // The cast goes by way of the named interface, so that the pointer handed out belongs to that
    // interface's part of the object.
    return static_cast<kxsvc::ActorInterface*>(static_cast<ProcessControlInterface*>(this));
  }
  if (cased_equals(name, "SignalReceiver")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<SignalReceiver*>(this));
  }
  return nullptr;
}

// With NULL, the value after construction, resolveRunAs asks system_console_owner().
void ProcessControlActor::setConsoleOwner(ConsoleOwner* console) { m_console = console; }

bool ProcessControlActor::implAsyncStartup(ScopedLock& lock) {
  m_runningPid = 0;
  m_runningUid = -1;
  m_keepalive = true;
  if (read_supervision_setting(m_prefix, "autostart")) {
    // Leftovers of an earlier daemon (which never stops its child) go first.
    std::vector<int> stopped;
    // Looks for the name the child is given as argv[0]. This happens only with autostart on;
    // otherwise a leftover child is not touched.
    ProcessUtils::emulate_killall(m_args[0].c_str(), stopped);
    int pid = 0;
    // Already holding the actor's mutex: the locked start, never a relock.
    startChildLocked(pid, lock);
  }
  // True even when the child could not be started: the daemon comes up without it, and a later
  // request can try again.
  return true;
}

bool ProcessControlActor::shuttingDownLocked(ScopedLock& lock) {
  // The program's shutdown counts from when it is asked for, before the
  // manager reaches this actor.
  const STATE state = getStateLocked(lock);
  return state == STATE_SHUTTING_DOWN || state == STATE_COMPLETE || getContext().shutdownRequested();
}

// True means the caller must drop its request. The child, running or not, is left alone, and what
// names the request in the record.
bool ProcessControlActor::refusedForShutdownLocked(const char* what, ScopedLock& lock) {
  if (!shuttingDownLocked(lock)) return false;
  KVX_RECORD_INFO("child process left as it is, the daemon is shutting down")
      .addOwn("refused", what)
      .addInt("pid", m_runningPid);
  return true;
}

// A snapshot: the mutex is free again on return, so the child may end before the caller uses pid.
// pid is 0 when no child is recorded.
bool ProcessControlActor::is_process_running(int& pid) {
  ScopedLock lock(taskMutex());
  pid = m_runningPid;
  return pid > 0;
}

bool ProcessControlActor::running_child(int& pid, int& uid) {
  ScopedLock lock(taskMutex());
  pid = m_runningPid;
  uid = m_runningUid;
  return pid > 0;
}

bool ProcessControlActor::start_process(int& pid) {
  // Control mutex first, task mutex second, as in the stop and the restart; the opposite order
  // could deadlock. A start asked for during a stop waits here until that stop is over.
  std::lock_guard<std::mutex> control(m_controlMutex);
  ScopedLock lock(taskMutex());
  return startChildLocked(pid, lock);
}

void ProcessControlActor::process_name(std::string& out) const { out = m_args[0]; }

// Works out the user afresh at each start, so with "*" a restart after a change of login runs the
// child as the new console owner.
bool ProcessControlActor::resolveRunAs(UserAccount& out) {
  out = UserAccount();
  if (m_runAs == "root") {
    // User 0 without an account lookup; its groups as initgroups gives them.
    out.uid = 0;
    out.gid = 0;
    out.name = "root";
    // If the group list cannot be read, root still starts, with group 0 alone.
    if (!root_groups(out.groups)) out.groups.assign(1, 0);
    return true;
  }
  bool found = false;
  int consoleUid = -1;
  if (m_runAs == "*") {
    ConsoleOwner& console = m_console != nullptr ? *m_console : system_console_owner();
    consoleUid = console.owner(nullptr);
    // Root at the console is accepted here: only a negative ID means nobody.
    found = consoleUid >= 0 && account_by_uid(consoleUid, out);
  } else {
    found = account_by_name(m_runAs, out);
  }
  if (!found) {
    KVX_LOG_ERROR("could not resolve the run-as user, child process not started")
        .add("runas", m_runAs)
        .addInt("console_uid", consoleUid)
        .add("program", m_program);
  }
  return found;
}

// The caller holds the task mutex throughout, including the wait inside spawn_child. pid becomes
// the new child's ID, that of a child already running (which counts as success), or 0 when the
// start fails. During a shutdown it is whatever is recorded, with false.
bool ProcessControlActor::startChildLocked(int& pid, ScopedLock& lock) {
  if (refusedForShutdownLocked("start", lock)) {
    pid = m_runningPid;
    return false;
  }
  if (m_runningPid > 0) {
    KVX_LOG_INFO("ProcessParentActor::start_process already had a process running")
        .addInt("pid", m_runningPid);
    pid = m_runningPid;
    return true;
  }
  pid = 0;
  UserAccount user;
  if (!resolveRunAs(user)) return false;

  StatusResult trusted = FileUtils::requireTrustedFile(m_program);
  if (trusted.code == FileUtils::TRUST_MISSING) {
    KVX_RECORD_WARN("child process could not be started")
        .addOwn("child", m_program)
        .addOwn("path", trusted.detail)
        .addOwn("problem", trusted.context);
  }
  // A missing program was recorded above; any other refusal ends the start without a record from
  // this method.
  if (!trusted.is_success()) return false;

  SpawnRequest request;
  request.program = m_program;
  request.args = m_args;
  // The child gets the daemon's own environment, and request.env is not filled.
  request.inheritEnvironment = true;
  request.folder = m_folder;
  request.uid = static_cast<uid_t>(user.uid);
  request.gid = static_cast<gid_t>(user.gid);
  request.groups = user.groups;
  SpawnResult spawned;
  if (!spawn_child(request, spawned)) {
    errno = spawned.error;
    // A pid of 0 means there was no fork at all, so the step need not be told.
    if (spawned.pid == 0) {
      KVX_RECORD_WARN("could not fork to run child process").addOwn("child", m_program).addErrno();
    } else {
      // The child could not become the user or run the program; it has
      // ended and is not ours to restart.
      KVX_RECORD_WARN("child process could not be started")
          .addOwn("child", m_program)
          .addOwn("step", spawned.step)
          .addOwn("runas", user.name)
          .addErrno();
    }
    return false;
  }
  // Recorded only after spawn_child reports success, so the ID of a child that failed before
  // execve never gets here and onSIGCHLD disowns it.
  m_runningPid = spawned.pid;
  m_runningUid = user.uid;
  pid = spawned.pid;
  // Started for a user's restart: its connection to the daemon, up to its
  // session, is that user's doing too.
  BasicLog::charge_child_start(pid, BasicLog::OnBehalfOf::current());
  KVX_RECORD_INFO("ProcessParentActor::start_process started a process")
      .addInt("pid", pid)
      .addInt("uid", user.uid)
      .addOwn("program", m_args[0]);
  return true;
}

// Sleeps without the mutex, so that onSIGCHLD can get in and clear the ID. Whether time is up is
// noted before the look at the child, so one last look follows the deadline.
bool ProcessControlActor::waitForExitReport(int pid, long long waitUsec, const char* done) {
  const long long start = get_monotonic_time();
  for (;;) {
    thread_nap(STOP_POLL_USEC);
    const bool late = get_monotonic_time() - start > waitUsec;
    ScopedLock lock(taskMutex());
    // cutStopShort has already written the last record and reset the fields, so nothing may be
    // added here.
    if (m_stopCutShort) return false;
    if (stopEndedLocked(pid, done, lock)) return true;
    if (late) return false;
  }
}

// The end is seen when m_runningPid no longer holds pid. No new child can take its place during
// the stop, as start requests wait for m_controlMutex and keepalive is off. On true the stop's
// fields are reset and its record is written.
bool ProcessControlActor::stopEndedLocked(int pid, const char* done, ScopedLock& lock) {
  if (m_runningPid == pid) {
    // The signal manager's thread may have ended with the shutdown: the
    // child is reaped here (only this child, which nobody else has reaped
    // while it is recorded as running), so its end is seen.
    int status = 0;
    // Outside a shutdown the child is left to the signal manager, whose report would be lost if it
    // were reaped here. WNOHANG gives 0 while the child still runs, which counts as not ended.
    if (!shuttingDownLocked(lock) || waitpid(pid, &status, WNOHANG) != pid) return false;
    BasicLog::take_child_charge(pid);
    int exitcode = 0, signum = 0;
    kxsvc::SignalManagerActor::decodeWaitStatus(status, exitcode, signum);
    KVX_RECORD_INFO("child process reaped by its stop during the shutdown")
        .chargeTo(m_stopUser)
        .addInt("pid", pid)
        .addInt("exitcode", exitcode)
        .addInt("signum", signum);
    m_runningPid = 0;
  }
  // Written with the mutex held, as every record of a stop after its
  // signal: none comes after the record of a stop cut short.
  KVX_RECORD_INFO(done).chargeTo(m_stopUser);
  m_runningUid = -1;
  // Switched on again for the next child; it was off only so that this end would not cause a
  // restart.
  m_keepalive = true;
  m_stopPid = 0;
  return true;
}

// Closes a stop that did not see the child end. With forgetChild false the child stays recorded
// and supervised; with true its ID is dropped, so that a later start is not told it is still
// running.
void ProcessControlActor::endStopLocked(bool forgetChild, ScopedLock&) {
  if (forgetChild) {
    m_runningPid = 0;
    m_runningUid = -1;
  }
  m_keepalive = true;
  m_stopPid = 0;
}

// True when the child's end was seen or there was none to stop. The control mutex is held for the
// whole stop, waits included.
bool ProcessControlActor::stop_process() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  return stopLocked();
}

namespace {

// A stop's steps: the signal, how long its end is waited for, and the
// records.
struct StopStep {
  int signum;
  long long waitUsec;
  const char* sending;
  const char* failed;
  // Also kept in m_stopDone, so that cutStopShort can write the record that fits the signal last
  // sent.
  const char* done;
};

// Tried in this order: SIGINT lets the child end in its own way, SIGKILL follows if it has not
// ended in time and cannot be caught or ignored.
const StopStep kStopSteps[] = {
    {SIGINT, ProcessControlActor::STOP_SIGINT_WAIT_USEC, "sending SIGINT to stop child process",
     "could not send SIGINT to stop child process", "stop_process is complete after SIGINT, runningPID is zero"},
    {SIGKILL, ProcessControlActor::STOP_SIGKILL_WAIT_USEC, "sending SIGKILL to stop child process",
     "could not send SIGKILL to stop child process", "stop_process is complete after SIGKILL, runningPID is zero"},
};

}  // namespace

// The caller holds m_controlMutex but not the task mutex, which is taken and released here step by
// step. Holding it throughout would keep onSIGCHLD from reporting the very end that is waited for.
bool ProcessControlActor::stopLocked() {
  int pid = 0;
  {
    ScopedLock lock(taskMutex());
    if (refusedForShutdownLocked("stop", lock)) return false;
    pid = m_runningPid;
    if (pid <= 0) {
      KVX_LOG_INFO("ProcessParentActor::stop_process did not have a running process to stop");
      return true;
    }
    // Before the signal, so the report of this child's end sees it.
    m_keepalive = false;
    // A value above 0 marks a stop under way, which is how cutStopShort, called from another
    // thread, finds it.
    m_stopPid = pid;
    m_stopUser = BasicLog::OnBehalfOf::current();
    m_stopDone = kStopSteps[0].done;
    m_stopCutShort = false;
  }
  const std::string& actor = getContext().getName();
  // Stopped for a user's request: what its end makes the daemon write, on
  // the signal manager's thread, is that user's.
  BasicLog::charge_child(pid, m_stopUser);
  // So are the last lines of its connection to the daemon, up to its end.
  BasicLog::charge_child_connection(pid, m_stopUser);

  // NULL in the first round, where no signal has been sent yet and so no end of a stop can be
  // recorded.
  const StopStep* previous = nullptr;
  for (const StopStep& step : kStopSteps) {
    {
      ScopedLock lock(taskMutex());
      if (m_stopCutShort) return false;
      // The end may have come just at the time-out: an ended child's ID is
      // never signalled.
      if (previous != nullptr && stopEndedLocked(pid, previous->done, lock)) return true;
      // Changed only after the check above, so an end that came at the SIGINT time-out is still
      // recorded as due to SIGINT.
      m_stopDone = step.done;
      KVX_RECORD_INFO(step.sending).addInt("pid", pid).addOwn("actor", actor);
      if (kill(pid, step.signum) != 0) {
        KVX_RECORD_WARN(step.failed).addInt("pid", pid).addErrno();
        // The signal did not go out, so the child stays recorded and keepalive applies to it
        // again.
        endStopLocked(false, lock);
        return false;
      }
    }
    // False stands for a time-out or for a stop cut short; the check of m_stopCutShort under the
    // mutex tells them apart.
    if (waitForExitReport(pid, step.waitUsec, step.done)) return true;
    previous = &step;
  }
  ScopedLock lock(taskMutex());
  if (m_stopCutShort) return false;
  if (stopEndedLocked(pid, previous->done, lock)) return true;
  KVX_RECORD_ERROR("child process was signalled to stop but never reported its end, abandoning it")
      .addInt("pid", pid);
  // Gives up the ID, so a later start can go ahead; if the old child's end is reported after all,
  // onSIGCHLD finds no match and ignores it.
  endStopLocked(true, lock);
  return false;
}

// Ends a stop that another thread is still waiting in. It must not take m_controlMutex, which that
// stop holds until it returns. Without a stop under way, or on a second call for the same stop, it
// does nothing.
void ProcessControlActor::cutStopShort() {
  ScopedLock lock(taskMutex());
  if (m_stopPid <= 0 || m_stopCutShort) return;
  // From here on the waiting thread returns false at its next look and writes nothing more; the
  // one closing record is written below.
  m_stopCutShort = true;
  const int pid = m_stopPid;
  if (stopEndedLocked(pid, m_stopDone, lock)) return;
  KVX_RECORD_WARN("child process left running as the daemon exits, its stop cut short")
      .chargeTo(m_stopUser)
      .addInt("pid", pid)
      .addOwn("actor", getContext().getName());
  endStopLocked(false, lock);
}

// Holds the control mutex across stop and start, so no other request comes between them. The
// result is that of the start when one is tried; otherwise it tells whether a child is recorded as
// running.
bool ProcessControlActor::bounce_process(int& pid, bool startIfNotRunning) {
  std::lock_guard<std::mutex> control(m_controlMutex);
  {
    ScopedLock lock(taskMutex());
    if (refusedForShutdownLocked("restart", lock)) {
      pid = m_runningPid;
      return false;
    }
  }
  int current = 0;
  if (is_process_running(current)) {
    // After a failed stop no second child is started; the caller learns whether the old one is
    // still recorded.
    if (!stopLocked()) return is_process_running(pid);
    ScopedLock lock(taskMutex());
    return startChildLocked(pid, lock);
  }
  if (!startIfNotRunning) return is_process_running(pid);
  ScopedLock lock(taskMutex());
  return startChildLocked(pid, lock);
}

void ProcessControlActor::receiveSignal(int signum, const char*) {
  KVX_LOG_WARN("ProcessParentActor received unexpected signal").addInt("signum", signum);
}

void ProcessControlActor::onSIGCHLD(int pid, int exitcode, int signum) {
  KVX_LOG_INFO("ProcessParentActor processing SIGCHLD signal");
  // The comparison is made under the mutex: a start holds it until the new
  // child's ID is recorded, so a child that ends at once is still ours.
  ScopedLock lock(taskMutex());
  // Without the test for 0 or less, a reported ID of 0 would match an m_runningPid of 0, which
  // means no child.
  if (pid <= 0 || pid != m_runningPid) {
    KVX_LOG_INFO("ProcessControlActor does not own this child")
        .add("actor", getContext().getName())
        .addInt("existing_pid", m_runningPid)
        .addInt("dead_pid", pid);
    return;
  }
  // Cleared before keepalive is considered, or startChildLocked would take the dead child for a
  // running one.
  m_runningPid = 0;
  m_runningUid = -1;
  bool flag = m_keepalive;
  // Both must be 0: a child ended by signal 9 counts as failed even if its exit code is given as
  // 0.
  if (exitcode == 0 && signum == 0) {
    KVX_LOG_INFO("received exit code 0, no keepalive applies").addInt("pid", pid);
    return;
  }
  KVX_LOG_INFO("child process exited in an error state")
      .addInt("pid", pid)
      .addInt("exitcode", exitcode)
      .addInt("signum", signum);
  doKeepAliveLocked(flag, lock);
}

// The caller holds the task mutex, and flag is m_keepalive as it stood when the child ended: false
// during a stop. The setting is read from the file each time, so a change applies without
// restarting the daemon.
void ProcessControlActor::doKeepAliveLocked(bool flag, ScopedLock& lock) {
  if (!flag) {
    KVX_LOG_INFO("keepalive suppressed, not restarting process");
    return;
  }
  if (shuttingDownLocked(lock)) {
    KVX_LOG_INFO("daemon shutting down, not restarting process");
    return;
  }
  if (!read_supervision_setting(m_prefix, "keepalive")) {
    KVX_LOG_INFO("keepalive turned off, not restarting process");
    return;
  }
  int pid = 0;
  if (startChildLocked(pid, lock)) {
    KVX_LOG_INFO("keepalive restarted the child process").addInt("pid", pid);
  } else {
    KVX_LOG_WARN("keepalive tried but failed to restart the child process");
  }
}

// ---------------------------------------------------------------------------
// Application control

AppControlActor::AppControlActor(kxsvc::ActorContext& ctx)
    : Actor(ctx), m_launcher(nullptr), m_startupOwner(-1) {}

int AppControlActor::configProperty(const char* name, const char* value) {
  const char* v = text_or_empty(value);
  if (cased_equals(name, "process")) {
    m_program = v;
  } else if (cased_equals(name, "appname")) {
    m_appName = v;
  } else if (cased_equals(name, "prefix")) {
    m_prefix = v;
  } else {
    return kxsvc::CONFIG_UNKNOWN;
  }
  return kxsvc::CONFIG_ACCEPTED;
}

int AppControlActor::configReference(const char*, kxsvc::Actor*) { return kxsvc::CONFIG_UNKNOWN; }

// m_program is checked here and reported by process_name, while m_appName is the name the launcher
// uses to find and stop running instances.
bool AppControlActor::verifyConfig() {
  if (m_program.empty() || m_appName.empty()) return false;
  // Started for the console user: nobody else may be able to change it.
  if (!FileUtils::requireTrustedFile(m_program).is_success()) return false;
  return !m_prefix.empty();
}

kxsvc::ActorInterface* AppControlActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "application_control")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<AppControlInterface*>(this));
  }
  return nullptr;
}

void AppControlActor::setLauncher(AppLauncher* launcher) { m_launcher = launcher; }

bool AppControlActor::implAsyncStartup(ScopedLock& lock) {
  // Reset first, so that a start-up with autostart off or a failed launch leaves no user for the
  // login watcher to spare.
  m_startupOwner.store(-1);
  if (read_supervision_setting(m_prefix, "autostart")) {
    // Already holding the actor's mutex: the locked start, never a relock.
    int startedFor = -1;
    if (startLocked(lock, startedFor)) m_startupOwner.store(startedFor);
  }
  return true;
}

// Reads the stored value without the task mutex, so the login watcher does not have to wait for a
// launch in progress.
int AppControlActor::started_at_startup_for() const { return m_startupOwner.load(); }

// Any result of the launcher other than 0 becomes 1.
int AppControlActor::launch_agent_process(int& startedFor) {
  AppLauncher& launcher = m_launcher != nullptr ? *m_launcher : system_app_launcher();
  return launcher.launchForConsoleUser(startedFor) == 0 ? 0 : 1;
}

// The unnamed lock parameter only makes callers show that they hold the task mutex. startedFor is
// -1 unless the launcher sets it.
bool AppControlActor::startLocked(ScopedLock&, int& startedFor) {
  startedFor = -1;
  if (launch_agent_process(startedFor) != 0) {
    KVX_RECORD_WARN("AppControlActor::start_process failed in launch_agent_process");
    return false;
  }
  KVX_RECORD_INFO("AppControlActor::start_process succeeded");
  return true;
}

// Asks the system by name instead of keeping an ID, so an instance that this daemon did not start
// is found as well.
bool AppControlActor::is_process_running() {
  AppLauncher& launcher = m_launcher != nullptr ? *m_launcher : system_app_launcher();
  return launcher.isRunning(m_appName);
}

bool AppControlActor::start_process() {
  ScopedLock lock(taskMutex());
  int startedFor = -1;
  return startLocked(lock, startedFor);
}

bool AppControlActor::stop_process() {
  AppLauncher& launcher = m_launcher != nullptr ? *m_launcher : system_app_launcher();
  return launcher.stopAll(m_appName);
}

void AppControlActor::process_name(std::string& out) const { out = m_program; }

// The start follows whatever the stop returned. With nothing running and no start wanted there is
// nothing to do, and that counts as success.
bool AppControlActor::bounce_process(bool startIfNotRunning) {
  if (is_process_running()) {
    stop_process();
    return start_process();
  }
  if (startIfNotRunning) return start_process();
  return true;
}

// ---------------------------------------------------------------------------
// Login watcher

LoginWatcherActor::LoginWatcherActor(kxsvc::ActorContext& ctx)
    : Actor(ctx),
      m_agent(nullptr),
      m_console(nullptr),
      m_now(&get_monotonic_time),
      m_looked(false),
      m_lastLook(0),
      m_lastOwner(-1) {}

int LoginWatcherActor::configProperty(const char*, const char*) { return kxsvc::CONFIG_UNKNOWN; }

// Accepts an actor only if it offers application_control. With no accepted reference m_agent stays
// NULL and verifyConfig refuses the configuration.
int LoginWatcherActor::configReference(const char* name, kxsvc::Actor* actor) {
  if (!cased_equals(name, "agent")) return kxsvc::CONFIG_UNKNOWN;
  AppControlInterface* agent = nullptr;
  if (actor != nullptr && actor->findInterface<AppControlInterface>(agent, "application_control")) {
    m_agent = agent;
    return kxsvc::CONFIG_ACCEPTED;
  }
  KVX_LOG_WARN("LoginWatcher rejecting ref without correct interface")
      .add("target-item", actor != nullptr ? actor->getContext().getName() : std::string())
      .add("required", "application_control");
  return kxsvc::CONFIG_REJECTED;
}

bool LoginWatcherActor::verifyConfig() { return m_agent != nullptr; }

kxsvc::ActorInterface* LoginWatcherActor::findInterface(const KXSTR& name) {
  if (cased_equals(name, "ThreadReceiver")) {
    return static_cast<kxsvc::ActorInterface*>(static_cast<ThreadReceiver*>(this));
  }
  return nullptr;
}

void LoginWatcherActor::setConsoleOwner(ConsoleOwner* console) { m_console = console; }

void LoginWatcherActor::setClock(long long (*now)()) {
  m_now = now != nullptr ? now : &get_monotonic_time;
}

bool LoginWatcherActor::implAsyncStartup(ScopedLock&) {
  m_looked = false;
  m_lastLook = 0;
  // Stands for nobody, so a first look that finds the console free sees no change and stops
  // nothing.
  m_lastOwner = -1;
  return true;
}

// Gives the next look's time on the runner's clock. If 30 units of the interval have passed on the
// watcher's clock, the result is the present monotonic time plus the interval less 30. Before the
// first look it is 0, which is already due.
long long LoginWatcherActor::threadNextTick(long long) {
  ScopedLock lock(taskMutex());
  if (!m_looked) return 0;
  // The interval runs on the watcher's own clock; the runner's is the
  // monotonic one.
  return get_monotonic_time() + (m_lastLook + LOOK_INTERVAL_USEC - m_now());
}

int LoginWatcherActor::threadIncrement() {
  long long now = m_now();
  bool firstLook = false;
  {
    ScopedLock lock(taskMutex());
    // An early call does not count as a look and leaves the time of the last one as it is.
    if (m_looked && now - m_lastLook < LOOK_INTERVAL_USEC) return 0;
    firstLook = !m_looked;
    m_looked = true;
    m_lastLook = now;
  }
  ConsoleOwner& console = m_console != nullptr ? *m_console : system_console_owner();
  // Asked with the mutex free, so that a slow answer does not hold up other users of the actor.
  int owner = console.owner(nullptr);
  std::string name;
  {
    ScopedLock lock(taskMutex());
    // Only a change of owner leads to action, so an application the user has quit is not started
    // again at every look.
    if (owner == m_lastOwner) return 0;
    m_lastOwner = owner;
  }
  UserAccount account;
  // Only the name is needed, so the group list is not read.
  if (owner >= 0 && account_by_uid(owner, account, false)) {
    name = account.name;
  } else {
    // No account counts as no login, and is acted on again at the next look.
    owner = -1;
    ScopedLock lock(taskMutex());
    m_lastOwner = -1;
  }
  if (m_agent == nullptr) return 0;

  // The daemon's start-up has just started the application for this user:
  // stopping and starting it again would start it twice.
  if (firstLook && owner > 0 && m_agent->started_at_startup_for() == owner && m_agent->is_process_running()) {
    KVX_LOG_INFO("kept the agent process instance started with the daemon").add("owner", name);
    return 0;
  }

  // Tests the name as well as the ID, so another account called root is treated alike. An owner
  // whose name begins with an underscore matches none of the acting branches: nothing is started,
  // and nothing already running is stopped.
  if (owner == 0 || name == "root") {
    m_agent->stop_process();
    KVX_LOG_INFO("stopped agent process instance (root login)");
  } else if (owner < 0) {
    m_agent->stop_process();
    KVX_LOG_INFO("stopped agent process instance (no login)");
  } else if (name[0] == '_') {
    // System accounts get no application.
  } else {
    // Stopped first, as the running instance may belong to the user who was at the console before.
    m_agent->stop_process();
    m_agent->start_process();
    KVX_LOG_INFO("started new agent process instance").add("owner", name);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Factories

namespace {

class ChildControlActorFactory : public kxsvc::ActorFactory {
 public:
  // An unknown class gives NULL. The names here must match those in reportClasses, so a new actor
  // class has to be added to both.
  kxsvc::Actor* makeActor(kxsvc::ActorContext& ctx) override {
    const std::string& cls = ctx.getClass();
    if (cls == "process_control") return new ProcessControlActor(ctx);
    if (cls == "login_watcher") return new LoginWatcherActor(ctx);
    if (cls == "application_control") return new AppControlActor(ctx);
    return nullptr;
  }
  void reportClasses(StringVector& out) override {
    out.append("process_control");
    out.append("login_watcher");
    out.append("application_control");
  }
};

// Makes application_control actors alone, for callers that go through
// AppControlInterface::factory().
kxsvc::BasicActorFactory<AppControlActor> g_appControlFactory("application_control");

}  // namespace

kxsvc::ActorFactory* AppControlInterface::factory() { return &g_appControlFactory; }

kxsvc::ActorFactory* childcontrol_actor_factory() {
  // Kept for the life of the process and never deleted, so the pointer handed out stays valid
  // during exit.
  static ChildControlActorFactory* const factory = new ChildControlActorFactory();
  return factory;
}
