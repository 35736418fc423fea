// The Linux services of the application.
#include "AppSystem.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppLauncher.h"
#include "ChildProcess.h"
#include "ConsoleOwner.h"
#include "FileUtils.h"
#include "TimeUtils.h"

namespace {

constexpr const char* kLockContent = "KVX\n";

// The account of uid (without its groups); false when it has none.
bool find_account(uint32_t uid, UserAccount& account) {
  return uid <= static_cast<uint32_t>(INT_MAX) && account_by_uid(static_cast<int>(uid), account, false);
}

// dir with a trailing "/" when it is an absolute folder (not a link) of uid
// with none of the forbidden permission bits; else empty.
std::string private_folder(const std::string& dir, uint32_t uid, mode_t forbidden) {
  struct stat st;
  if (dir.empty() || dir[0] != '/' || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != static_cast<uid_t>(uid) || (st.st_mode & forbidden) != 0) {
    return std::string();
  }
  return dir.back() == '/' ? dir : dir + "/";
}

}  // namespace

std::string home_lock_folder(const std::string& home, uint32_t uid) {
  const mode_t forbidden = S_IWGRP | S_IWOTH;
  struct stat st;
  // The home may be reached through a link (a home moved elsewhere).
  if (home.empty() || home[0] != '/' || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != static_cast<uid_t>(uid) || (st.st_mode & forbidden) != 0) {
    return std::string();
  }
  std::string dir = home.back() == '/' ? home : home + "/";
  std::string rest = kHomeLockFolder;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    dir += rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Only uid makes them: a folder made for it by another would not do.
    if (geteuid() == static_cast<uid_t>(uid) && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::string();
    }
    dir = private_folder(dir, uid, forbidden);
    if (dir.empty()) return std::string();
  }
  return dir;
}

std::string user_runtime_folder(uint32_t uid, mode_t forbidden, const std::string& logindRoot) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string dir = private_folder(runtime != nullptr ? runtime : "", uid, forbidden);
  if (dir.empty() && !logindRoot.empty()) {
    dir = private_folder(logindRoot + std::to_string(static_cast<unsigned long>(uid)), uid, forbidden);
  }
  return dir;
}

AppSystem::~AppSystem() {}

LinuxAppSystem::LinuxAppSystem(ConsoleOwner* console, const std::string& runtimeRoot)
    : m_console(console), m_runtimeRoot(runtimeRoot) {}

uint32_t LinuxAppSystem::effectiveUserID() { return static_cast<uint32_t>(geteuid()); }

int LinuxAppSystem::consoleOwner() {
  ConsoleOwner& console = m_console != nullptr ? *m_console : system_console_owner();
  return console.owner(nullptr);
}

bool LinuxAppSystem::accountName(uint32_t uid, std::string& name) {
  UserAccount account;
  if (!find_account(uid, account)) return false;
  name = account.name;
  return true;
}

bool LinuxAppSystem::changeUser(uint32_t uid) {
  UserAccount account;
  if (!find_account(uid, account)) return false;
  const gid_t gid = static_cast<gid_t>(account.gid);
  if (initgroups(account.name.c_str(), gid) != 0) return false;
  if (setgid(gid) != 0) return false;
  if (setuid(static_cast<uid_t>(uid)) != 0) return false;
  // A process that could change back has not really become the user.
  return getuid() == static_cast<uid_t>(uid) && geteuid() == static_cast<uid_t>(uid) &&
         (uid == 0 || setuid(0) != 0);
}

void LinuxAppSystem::setUserID(uint32_t uid) {
  if (setuid(static_cast<uid_t>(uid)) != 0) {
    // Reported by the caller's own checks, if any.
  }
}

std::string LinuxAppSystem::lockFolder(uint32_t uid) {
  std::string dir = user_runtime_folder(uid, S_IWGRP | S_IWOTH, m_runtimeRoot);
  if (!dir.empty()) return dir;
  UserAccount account;
  return home_lock_folder(account_by_uid(static_cast<int>(uid), account, false) ? account.home : std::string(), uid);
}

int LinuxAppSystem::acquireLock(const std::string& path, std::vector<std::string>& logLines) {
  logLines.clear();
  // A relative name (no lock folder) would land wherever the process runs.
  const bool absolute = !path.empty() && path[0] == '/';
  int fd = absolute ? open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0 && absolute) {
    // Missing, or a link (never followed): made anew, or refused.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      FileUtils::writeFully(fd, kLockContent, 4);  // the content is never read
      logLines.push_back("created lock file " + path);
    }
  }
  if (fd < 0) {
    logLines.push_back("lockfile did not exist, and we could not create it: " + path);
    return -1;
  }
  // Anyone's file, a FIFO, a device or a second name of another file would
  // let someone else decide whether this user's application may start.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    logLines.push_back("could not acquire lock file, probably another instance is running: " + path);
    return -1;
  }
  return fd;
}

void LinuxAppSystem::releaseLock(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

void LinuxAppSystem::sleepSeconds(int seconds) {
  // Sleeps the whole time on the monotonic clock, whatever interrupts it.
  const long long end = get_monotonic_time() + static_cast<long long>(seconds) * 1000000;
  for (;;) {
    long long left = end - get_monotonic_time();
    if (left <= 0) return;
    usleep(static_cast<useconds_t>(left > 500000 ? 500000 : left));
  }
}

void LinuxAppSystem::exitProcess(int status) { _exit(status); }

int LinuxAppSystem::runProgram(const std::string& path) {
  ChildOutcome outcome;
  if (!run_child(outcome, {path}, std::string(), 0)) return -1;
  return outcome.status;
}

bool LinuxAppSystem::fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
