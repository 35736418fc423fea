// The operating-system services the application's start-up and actions use:
// user IDs and accounts, the console owner, changing to another user, the
// single-instance lock file, waiting, ending the process and running the
// uninstall script. Tests give it a fake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class ConsoleOwner;

// Where logind makes each user's run-time folder ("<root><uid>").
constexpr const char* kUserRuntimeRoot = "/run/user/";

// The run-time folder of uid, with a trailing "/": XDG_RUNTIME_DIR, else
// logind's "<logindRoot><uid>", the first that is an absolute folder (not a
// link) of uid with none of the permission bits in forbidden; empty when
// neither is. Falling back to logind's folder keeps the lock file and the
// hand-over socket in one place whether or not a start's environment names
// the folder (a start from root, su or a bare shell), so one instance per
// user stays one.
std::string user_runtime_folder(uint32_t uid, mode_t forbidden, const std::string& logindRoot = kUserRuntimeRoot);

// Where the lock file goes in a home without a run-time folder.
constexpr const char* kHomeLockFolder = ".cache/KorvaneNetworksHIP";

// The lock folder of uid in its home, with a trailing "/":
// "<home>/.cache/KorvaneNetworksHIP/", each missing level made with mode
// 0700 when this process runs as uid. home (links followed) and each level (no link) must be a folder of
// uid that neither group nor others may write to, so that only uid (or
// root) can have made what is in it. Empty when one is not.
std::string home_lock_folder(const std::string& home, uint32_t uid);

class AppSystem {
 public:
  virtual ~AppSystem();

  virtual uint32_t effectiveUserID() = 0;
  // The user at the graphical console: 0 for nobody (or the login screen),
  // -1 when it cannot be told.
  virtual int consoleOwner() = 0;
  // The account name of uid; false when it has none.
  virtual bool accountName(uint32_t uid, std::string& name) = 0;
  // Becomes uid for good: supplementary groups of its account
  // (initgroups), its group ID, its user ID, each checked. False as soon as
  // one step fails (or uid has no account).
  virtual bool changeUser(uint32_t uid) = 0;
  // setuid(uid); the result is not reported.
  virtual void setUserID(uint32_t uid) = 0;
  // The folder for the lock file of uid, with a trailing "/": the run-time
  // folder of uid (user_runtime_folder) that nobody else may write to; else
  // the folder in the home of uid's account (home_lock_folder). Empty when
  // there is neither: never a shared folder such as /tmp, where another
  // user could make the lock file first.
  virtual std::string lockFolder(uint32_t uid) = 0;
  // Takes the single-instance lock at path (see LinuxAppSystem): the open
  // descriptor, or -1 when it cannot be taken. logLines receives the texts
  // to log, in order.
  virtual int acquireLock(const std::string& path, std::vector<std::string>& logLines) = 0;
  // Unlocks and closes the descriptor of acquireLock.
  virtual void releaseLock(int fd) = 0;
  virtual void sleepSeconds(int seconds) = 0;
  // Ends the process with status (a fake records it and returns).
  virtual void exitProcess(int status) = 0;
  // Runs the program at path without arguments as this process's user and
  // waits for it: its exit status, or -1 when it could not be run.
  virtual int runProgram(const std::string& path) = 0;
  virtual bool fileExists(const std::string& path) = 0;
};

class LinuxAppSystem : public AppSystem {
 public:
  // console: the console-owner layer to ask (the system's when null);
  // runtimeRoot: where logind makes the users' run-time folders.
  explicit LinuxAppSystem(ConsoleOwner* console = nullptr, const std::string& runtimeRoot = kUserRuntimeRoot);

  uint32_t effectiveUserID() override;
  int consoleOwner() override;
  bool accountName(uint32_t uid, std::string& name) override;
  bool changeUser(uint32_t uid) override;
  void setUserID(uint32_t uid) override;
  std::string lockFolder(uint32_t uid) override;
  // Opens path (absolute) read-write without following a link, creating it
  // (mode 0600, holding "KVX" and a newline) when missing; refuses anything
  // but a regular file of this process's effective user with a single link;
  // then takes an exclusive flock without waiting. The descriptor is
  // close-on-exec. The texts to log are the usual lock-file texts.
  int acquireLock(const std::string& path, std::vector<std::string>& logLines) override;
  void releaseLock(int fd) override;
  void sleepSeconds(int seconds) override;
  // _exit(status): nothing is flushed or destroyed.
  void exitProcess(int status) override;
  int runProgram(const std::string& path) override;
  bool fileExists(const std::string& path) override;

 private:
  ConsoleOwner* m_console;  // not owned
  std::string m_runtimeRoot;
};
