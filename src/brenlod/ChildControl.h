// The daemon's child programs: supervision of the HIP daemon kvx-hipd
// (actor class "process_control"), control of the menu-bar application
// ("application_control") and the console-login watcher that keeps the
// application in step with the console user ("login_watcher").
//
// Supervision settings come from the daemon's settings file
// ("<installation folder>Resources/brenlod.conf"), read anew each time:
// "<prefix>.autostart" and "<prefix>.keepalive" are true when absent or
// empty, or one of "true", "yes", "1", "on" in any letter case; any other
// text is false.
//
// Nothing here stops a program when the daemon shuts down: kvx-hipd and the
// application outlive it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "AppLauncher.h"
#include "ConsoleOwner.h"
#include "ServiceCore.h"
#include "StringUtils.h"

// Control of kvx-hipd, used by the command set. Interface name
// "process_control".
class ProcessControlInterface : public virtual kxsvc::ActorInterface {
 public:
  ~ProcessControlInterface() override {}
  // pid = the running child's process ID, 0 when none; true when one runs.
  virtual bool is_process_running(int& pid) = 0;
  // Starts the child unless one runs (pid = the running or new child).
  // False when it could not be started (logged).
  virtual bool start_process(int& pid) = 0;
  // SIGINT, up to 30 s for the exit report, then SIGKILL and up to 10 s
  // more. True when no child runs afterwards (also when none ran); false
  // when a signal could not be sent or the report never came.
  // Once the daemon's shutdown has begun, a start, stop or restart is
  // refused (false, logged) and the child is left as it is; a stop under
  // way goes on to the child's end.
  virtual bool stop_process() = 0;
  // out = the process name (the first argument).
  virtual void process_name(std::string& out) const = 0;
  // Stops a running child and starts a new one; with startIfNotRunning also
  // starts one when none runs. The start's result; without a start,
  // is_process_running.
  virtual bool bounce_process(int& pid, bool startIfNotRunning) = 0;
  // The running child's process ID and user ID (0 and -1 when none runs);
  // true when one runs. For checking who a "hipd_helpers" peer is.
  virtual bool running_child(int& pid, int& uid) = 0;
};

// Control of the menu-bar application, used by the command set, the relays
// and the login watcher. Interface name "application_control".
class AppControlInterface : public virtual kxsvc::ActorInterface {
 public:
  ~AppControlInterface() override {}
  // True when a process bears the application's name.
  virtual bool is_process_running() = 0;
  // Starts the application for the console user; false when it was not
  // started (logged).
  virtual bool start_process() = 0;
  // Stops every process of the application's name; false when one could not
  // be stopped or the process table could not be read.
  virtual bool stop_process() = 0;
  // out = the application's program path (the "process" property).
  virtual void process_name(std::string& out) const = 0;
  // When it runs: stop, then start (the start's result). Otherwise, with
  // startIfNotRunning, start (its result), else true.
  virtual bool bounce_process(bool startIfNotRunning) = 0;
  // The console user the daemon's start-up started the application for, -1
  // when it started none. Lets the login watcher's first look leave that
  // start alone instead of starting the application a second time.
  virtual int started_at_startup_for() const { return -1; }

  // The process-wide factory of "application_control" (exists before main).
  static kxsvc::ActorFactory* factory();
};

// The truth value of a supervision setting's text (see the file comment).
bool supervision_setting_value(const KXSTR& text);
// "<prefix>.<name>" read from the daemon's settings file, as a truth value;
// a missing or unreadable file counts as absent (true), and one that a user
// other than root could change is refused (ERROR): every setting is false.
bool read_supervision_setting(const std::string& prefix, const char* name);
// The daemon's settings file: the installation folder + "Resources/brenlod.conf".
void daemon_settings_path(std::string& out);

// "process_control": runs kvx-hipd as the run-as user ("root", "*" for the
// console user, or an account name) in the configured folder, restarts it
// after a failure when keepalive allows, and learns of its end from the
// signal manager's onSIGCHLD (route "SIGCHLD" here). Once the shutdown has
// begun the signal manager's thread may have ended, so a stop under way
// then reaps its child itself. The running process ID, user ID and
// keepalive flag are guarded by the actor's mutex. Starts, stops and
// restarts come from any thread (the server's, its workers) and are carried
// out one at a time.
class ProcessControlActor : public kxsvc::Actor,
                            public ProcessControlInterface,
                            public SignalReceiver {
 public:
  static constexpr int MAX_ARGUMENTS = 100;
  static constexpr long long STOP_POLL_USEC = 50000;
  static constexpr long long STOP_SIGINT_WAIT_USEC = 30000000;
  static constexpr long long STOP_SIGKILL_WAIT_USEC = 10000000;

  explicit ProcessControlActor(kxsvc::ActorContext& ctx);

  // "process", "runas", "dir", "prefix" (last wins), "args" (appends): 1;
  // any other name 3.
  int configProperty(const char* name, const char* value) override;
  // 3 for every name.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // False when the program is missing or another user could change it or a
  // folder on its way (FileUtils::requireTrustedFile, ERROR), with more than
  // MAX_ARGUMENTS arguments, or without run-as user or prefix. Without
  // arguments the program is the only one; without a folder it is "/".
  bool verifyConfig() override;
  // "process_control" and "SignalReceiver".
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  bool is_process_running(int& pid) override;
  bool start_process(int& pid) override;
  bool stop_process() override;
  void process_name(std::string& out) const override;
  bool bounce_process(int& pid, bool startIfNotRunning) override;
  bool running_child(int& pid, int& uid) override;

  void receiveSignal(int signum, const char* signame) override;
  void onSIGCHLD(int pid, int exitcode, int signal) override;

  // The console owner that "*" stands for (not owned; the system's by
  // default). Set before the actor starts.
  void setConsoleOwner(ConsoleOwner* console);

  // Called as the program ends, after the actors have stopped: a stop still
  // waiting for its child (the server gives a request's work only so long)
  // is cut short. Its record tells how it ended: the end seen, or the child
  // left running as the daemon exits. The stop writes nothing after it.
  void cutStopShort();

 protected:
  // Resets the state; with autostart stops every process of the process
  // name, then starts the child. Never fails.
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  // The user the child runs as; false (logged) when it cannot be resolved.
  bool resolveRunAs(UserAccount& out);
  // Start with the actor's mutex held (lock).
  bool startChildLocked(int& pid, ScopedLock& lock);
  // After a failed child with the mutex held: restart when allowed.
  void doKeepAliveLocked(bool flag, ScopedLock& lock);
  // Polls every 50 ms for up to waitUsec until the stop of pid is over
  // (stopEndedLocked with done) and gives true. False at the time-out, and
  // at once when the stop has been cut short.
  bool waitForExitReport(int pid, long long waitUsec, const char* done);
  // With the mutex held: true when pid's end is recorded or, once the
  // shutdown has begun, reaped here; the stop is then ended (user ID -1,
  // keepalive flag true) with its record done.
  bool stopEndedLocked(int pid, const char* done, ScopedLock& lock);
  // With the mutex held: true when the program's shutdown has begun.
  bool shuttingDownLocked(ScopedLock& lock);
  // The same, and then what was asked is logged as refused.
  bool refusedForShutdownLocked(const char* what, ScopedLock& lock);
  // Stop with the control mutex held.
  bool stopLocked();
  // With the mutex held, ends a stop that failed or was cut short:
  // keepalive flag true; with forgetChild also no child.
  void endStopLocked(bool forgetChild, ScopedLock& lock);

  std::string m_program;
  StringVector m_args;
  std::string m_folder;
  std::string m_runAs;
  std::string m_prefix;
  ConsoleOwner* m_console;  // not owned
  // Held through each start, stop and restart asked for (never by the
  // signal manager's report): one at a time, each waiting for its child.
  std::mutex m_controlMutex;

  // Guarded by the actor's mutex.
  int m_runningPid;
  int m_runningUid;
  bool m_keepalive;
  // The stop under way: its child (0 for none), the user it is for, the
  // record its end will write, and whether the program's end cut it short.
  int m_stopPid;
  long long m_stopUser;
  const char* m_stopDone;
  bool m_stopCutShort;
};

// "application_control": the menu-bar application. Starts it through the
// application launcher for the console user and stops it by name.
class AppControlActor : public kxsvc::Actor, public AppControlInterface {
 public:
  explicit AppControlActor(kxsvc::ActorContext& ctx);

  // "process", "appname", "prefix": 1; any other name 3.
  int configProperty(const char* name, const char* value) override;
  // 3 for every name.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // False without program, application name or prefix, or when the program
  // is missing or another user could change it (ERROR).
  bool verifyConfig() override;
  // "application_control" only.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  bool is_process_running() override;
  bool start_process() override;
  bool stop_process() override;
  void process_name(std::string& out) const override;
  bool bounce_process(bool startIfNotRunning) override;
  int started_at_startup_for() const override;

  // 0 when the launcher started the application, 1 otherwise; startedFor =
  // the user it was started for, -1 when not started.
  int launch_agent_process(int& startedFor);

  // The launcher to use (not owned; the system's by default). Set before the
  // actor starts.
  void setLauncher(AppLauncher* launcher);

 protected:
  // With autostart, starts the application (its result unused). Never fails.
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  bool startLocked(ScopedLock& lock, int& startedFor);

  std::string m_program;
  std::string m_appName;
  std::string m_prefix;
  AppLauncher* m_launcher;  // not owned
  std::atomic<int> m_startupOwner;  // set by the start-up, read by the watcher
};

// "login_watcher": at most every 2 s (monotonic clock) looks at the console
// owner; on a change stops the application when nobody, root or an owner
// without an account is at the console, does nothing for names beginning
// with "_", and otherwise stops and starts it again. The first look leaves
// the application alone when the daemon's start-up has started it for that
// very user and it still runs: it is started once.
class LoginWatcherActor : public kxsvc::Actor, public ThreadReceiver {
 public:
  static constexpr long long LOOK_INTERVAL_USEC = 2000000;

  explicit LoginWatcherActor(kxsvc::ActorContext& ctx);

  // 3 for every name.
  int configProperty(const char* name, const char* value) override;
  // "agent": 1 when the actor offers "application_control", else 2
  // (logged); other names 3.
  int configReference(const char* name, kxsvc::Actor* actor) override;
  // True when "agent" was given.
  bool verifyConfig() override;
  // "ThreadReceiver" only.
  kxsvc::ActorInterface* findInterface(const KXSTR& name) override;
  using kxsvc::Actor::findInterface;

  bool threadStarted() override { return true; }
  void threadStopped() override {}
  // One look (see the class comment); returns 0.
  int threadIncrement() override;
  // The next look is due LOOK_INTERVAL_USEC after the last one.
  long long threadNextTick(long long lastTick) override;

  // Test seams, set before the actor starts: the console owner (not owned;
  // the system's by default) and the monotonic clock in microseconds.
  void setConsoleOwner(ConsoleOwner* console);
  void setClock(long long (*now)());

 protected:
  bool implAsyncStartup(ScopedLock& lock) override;

 private:
  AppControlInterface* m_agent;  // not owned: another actor
  ConsoleOwner* m_console;       // not owned
  long long (*m_now)();
  // Guarded by the actor's mutex.
  bool m_looked;
  long long m_lastLook;
  int m_lastOwner;
};

// Makes "process_control", "login_watcher" and "application_control"
// (process-wide, never destroyed).
kxsvc::ActorFactory* childcontrol_actor_factory();
