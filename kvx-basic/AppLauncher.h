// Starting programs from root's programs (brenlod, vornix): account
// lookups, the fork-and-execute of a child that takes on a user's identity
// (or keeps the caller's), executing a program in place, and the launcher of
// the menu-bar application for the console user.
//
// A child is prepared completely before the fork (argument vector,
// environment, group list), so that between fork and execve it only makes
// async-signal-safe calls: a new session when asked, the default action and
// an empty mask for every signal, standard streams on /dev/null when asked,
// setgroups/setgid/setuid (each checked), the working folder, closing every
// inherited descriptor above 2, execve. Whether execve succeeded is reported
// back over a close-on-exec pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ConsoleOwner.h"
#include "ErrorUtils.h"
#include "StringUtils.h"

// One account of the password database, with its group list.
struct UserAccount {
  int uid = -1;
  int gid = -1;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // every group of the account, primary included
};

// The account of that name / user ID; its groups too unless withGroups is
// false. False when there is no such account or it cannot be read.
bool account_by_name(const std::string& name, UserAccount& out, bool withGroups = true);
bool account_by_uid(int uid, UserAccount& out, bool withGroups = true);

// The groups of the account named "root" with group 0 (as initgroups would
// set them); false when they cannot be read.
bool root_groups(std::vector<gid_t>& out);

// What a child runs and as whom.
struct SpawnRequest {
  std::string program;           // the path given to execve
  StringVector args;             // the argument vector, argv[0] first
  bool inheritEnvironment = true;  // true: the daemon's environment
  std::vector<std::string> env;  // "NAME=value" entries when not inherited
  std::string folder;            // working folder; "/" when it cannot be entered
  bool newSession = false;       // setsid in the child
  bool nullStdio = false;        // standard input, output and error on /dev/null
  int stdoutFd = -1;             // >= 0: the child's standard output (after nullStdio)
  // True: become uid/gid with exactly groups; false: keep the caller's
  // identity (uid, gid and groups are not used).
  bool changeIdentity = true;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;     // the supplementary groups to set
};

// Where a child start failed.
struct SpawnResult {
  int pid = 0;         // the child's process ID once forked
  int error = 0;       // errno of the failed step; 0 on success
  const char* step = "";  // "pipe", "devnull", "fork", "setsid", "stdio",
                          // "setgroups", "setgid", "setuid", "execve";
                          // empty on success
};

// Gives every signal its default action and empties the signal mask, for a
// child about to execve (async-signal-safe).
void reset_signals_for_exec();

// Forks and executes request. True when the child reached execve
// successfully (result.pid is the child). False with result.step and
// result.error when it failed; a child that was forked then ends with status
// 101 and is left to whoever reaps the daemon's children. Logs nothing.
bool spawn_child(const SpawnRequest& request, SpawnResult& result);

// Replaces the calling process with request, taking the same steps as a
// child of spawn_child (newSession included) without forking. Returns only
// on failure: false with result.step and result.error; descriptors above 2
// may be closed by then. The caller must be single-threaded.
bool exec_in_place(const SpawnRequest& request, SpawnResult& result);

// The installation folder followed by "MacOS/KorvaneNetworksHIP".
void application_binary_path(std::string& out);

// What one start of the application for the console user came to.
struct AppLaunchReport {
  enum Outcome {
    STARTED = 0,      // the child runs the application (spawn.pid)
    NO_CONSOLE_USER,  // nobody, the login screen or an unknown owner (uid)
    NO_ACCOUNT,       // the console owner has no account (uid)
    ROOT_ACCOUNT,     // the account is root's: never started as root
    REFUSED_PROGRAM,  // the program is missing or another user could change it (trust)
    START_FAILED      // the child could not be made or could not execute (spawn)
  };
  Outcome outcome = NO_CONSOLE_USER;
  int uid = -1;         // the console owner as found
  std::string user;     // the account's name once found
  std::string program;  // application_binary_path()
  StatusResult trust;   // FileUtils::checkTrustedFile of the program
  SpawnResult spawn;
};

// Starts the application for the owner of console as that user (groups,
// group ID and user ID from the account), in a session of its own, with an
// environment made from the account and session only
// (SystemAppLauncher::buildEnvironment) and the installation folder in use
// (KVX_INSTALL_DIR), in the user's home folder, with
// the arguments program, then extraArgs. True when it was started; the
// report says what happened either way. A program that another user could
// change is refused with the ERROR of FileUtils::requireTrustedFile; nothing
// else is logged.
bool launch_app_for_console_user(ConsoleOwner& console, const StringVector& extraArgs,
                                 AppLaunchReport& report);

// The application launcher layer. Fakes for tests derive from it.
class AppLauncher {
 public:
  virtual ~AppLauncher();
  // Starts the application for the user at the console: 0 started, 1 not
  // (no console user, root at the console, no account, unsafe or missing
  // binary, failed start; each logged). startedFor = the user ID it was
  // started for, -1 when it was not started.
  virtual int launchForConsoleUser(int& startedFor) = 0;
  // Stops every process named name (SIGTERM, SIGKILL after 10 s, up to 15 s
  // each). False when the process table cannot be read or a process
  // outlived the wait.
  virtual bool stopAll(const std::string& name) = 0;
  // True when at least one process is named name; a failed listing counts
  // as none.
  virtual bool isRunning(const std::string& name) = 0;
};

// The Linux launcher: forks, becomes the console user and executes
// application_binary_path() with an environment made from the user's
// account and session (HOME, USER, LOGNAME, PATH, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY and/or DISPLAY, XAUTHORITY).
// Never starts it as root. Does not own the console owner.
class SystemAppLauncher : public AppLauncher {
 public:
  explicit SystemAppLauncher(ConsoleOwner& console) : m_console(console) {}
  int launchForConsoleUser(int& startedFor) override;
  bool stopAll(const std::string& name) override;
  bool isRunning(const std::string& name) override;

  // The environment for account in session, in the order listed above;
  // runtimeRoot is the folder holding the users' runtime folders
  // ("/run/user/"), x11Sockets the X servers' socket folder. For a Wayland
  // session WAYLAND_DISPLAY names the user's own compositor socket in the
  // runtime folder ("wayland-0" first). DISPLAY is the session's; else,
  // beside Wayland, the user's own X server (its XWayland), if any; else
  // ":0". With DISPLAY goes XAUTHORITY when the session's X cookie lies in
  // the runtime folder ("gdm/Xauthority", ".mutter-Xwaylandauth.*"; a
  // regular file of the user's own, not a link).
  static void buildEnvironment(std::vector<std::string>& out, const UserAccount& account,
                               const ConsoleSession& session, const std::string& runtimeRoot,
                               const std::string& x11Sockets = "/tmp/.X11-unix/");

 private:
  ConsoleOwner& m_console;
};

// The process-wide launcher over system_console_owner() (never destroyed).
AppLauncher& system_app_launcher();
