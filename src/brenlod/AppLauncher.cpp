// Account lookups, the child start as another user, and the menu-bar
// application launcher.
#include "AppLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "BasicLog.h"
#include "FileUtils.h"
#include "ThreadUtils.h"

// Looks up accounts and their groups, starts a child process as a given user and learns whether it
// really reached its program, and uses both to start the menu-bar application for the console
// user. A launch goes from console owner to account, trust check, environment and SpawnRequest,
// which spawn_child turns into a fork and an execve. Between those two calls a close-on-exec pipe
// is the link back to the parent: end of file means success, a full ChildReport names the step
// that failed.
extern char** environ;

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

// Bounds for the password-database buffers and group lists.
constexpr size_t MAX_PWBUF_BYTES = 1 << 20;
constexpr int MAX_GROUPS = 65536;
// Used to close descriptors one by one where close_range is missing.
constexpr long MAX_FALLBACK_FDS = 1 << 20;

constexpr const char* APP_BINARY = "MacOS/KorvaneNetworksHIP";
// Ends in a slash because buildEnvironment joins the user ID straight onto it: user 1000 gives
// /run/user/1000.
constexpr const char* RUNTIME_ROOT = "/run/user/";
constexpr const char* USER_PATH = "/usr/local/bin:/usr/bin:/bin";

// Retries getgrouplist with the size it asks for. An account in 40 groups fails the first call,
// made for 32, which leaves 40 in count; the second call fits. out.groups changes only on success.
bool fill_groups(UserAccount& out) {
  int capacity = 32;
  for (;;) {
    std::vector<gid_t> groups(static_cast<size_t>(capacity));
    int count = capacity;
    if (getgrouplist(out.name.c_str(), static_cast<gid_t>(out.gid), groups.data(), &count) >= 0) {
      // The unused tail must go: its entries are 0, and setgroups would take them as membership of
      // root's group.
      groups.resize(static_cast<size_t>(count));
      out.groups.swap(groups);
      return true;
    }
    // count now holds the number needed.
    if (count <= capacity || count > MAX_GROUPS) return false;
    capacity = count;
  }
}

// Copies what it needs, because the strings of pw lie in the buffer of lookup_account, which ends
// with that call. On false, out may be partly filled.
bool fill_account(const struct passwd* pw, UserAccount& out, bool withGroups) {
  out = UserAccount();
  out.uid = static_cast<int>(pw->pw_uid);
  out.gid = static_cast<int>(pw->pw_gid);
  out.name = pw->pw_name != nullptr ? pw->pw_name : "";
  out.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  if (out.name.empty()) return false;
  return !withGroups || fill_groups(out);
}

// One getpw*_r call with a buffer grown on ERANGE; lookup(pw, buf, size, result).
template <typename Lookup>
bool lookup_account(Lookup lookup, UserAccount& out, bool withGroups) {
  // Only a hint, and -1 where the system states none; the loop below corrects one that is too
  // small.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    // From 16384 the buffer doubles six times to reach the bound of 1048576. An ERANGE at the
    // bound falls through and counts as a failed lookup.
    if (rc == ERANGE && size < MAX_PWBUF_BYTES) {
      size *= 2;
      continue;
    }
    // An unknown account is no error to getpw*_r: rc is 0 and found stays NULL, so both are
    // tested.
    if (rc != 0 || found == nullptr) return false;
    return fill_account(found, out, withGroups);
  }
}

// Failure report of a child, written to the parent before the child ends.
struct ChildReport {
  int step;
  int error;
};

// Numbered from 1 in the order run_child takes the steps, so the 0 a ChildReport starts with names
// none of them.
enum ChildStep { STEP_SETSID = 1, STEP_SETGROUPS, STEP_SETGID, STEP_SETUID, STEP_EXECVE };

const char* step_name(int step) {
  switch (step) {
    case STEP_SETSID: return "setsid";
    case STEP_SETGROUPS: return "setgroups";
    case STEP_SETGID: return "setgid";
    case STEP_SETUID: return "setuid";
    case STEP_EXECVE: return "execve";
    default: return "child";
  }
}

// From here on only async-signal-safe calls: the parent may have had other
// threads holding locks at the fork.
[[noreturn]] void child_fail(int reportFd, int step, int error) {
  ChildReport report{step, error};
  ssize_t ignored = write(reportFd, &report, sizeof report);
  (void)ignored;
  exit_process(EXIT_PROCESS_INIT);
}

// Without limit, a call with last at UINT_MAX would try some four billion numbers. Closing a
// number that is not open merely fails.
void close_range_fallback(unsigned first, unsigned last, long limit) {
  for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor above 2 except keep.
void close_inherited(int keep, long limit) {
  // Two ranges leave keep open: with keep 7 they are 3 to 6 and 8 upwards, with keep 3 the first
  // is empty and skipped.
  if (keep > 3 && close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
    close_range_fallback(3, static_cast<unsigned>(keep - 1), limit);
  }
  unsigned from = keep >= 3 ? static_cast<unsigned>(keep + 1) : 3u;
  if (close_range(from, UINT_MAX, 0) != 0) close_range_fallback(from, UINT_MAX, limit);
}

// Runs in the child only. Arguments, environment, folder and descriptor limit are worked out
// before the fork, since allocating memory here could wait for a lock that no thread is left to
// release.
[[noreturn]] void run_child(const SpawnRequest& request, char* const* argv, char* const* envp,
                            const char* folder, int reportFd, long fdLimit) {
  if (request.newSession && setsid() < 0) child_fail(reportFd, STEP_SETSID, errno);

  // Handlers are reset by execve, ignored signals and the mask are not.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Groups come first, then the group ID, then the user ID: after setuid to an ordinary user the
  // process may no longer change the other two, and would keep the daemon's groups.
  if (setgroups(request.groups.size(), request.groups.data()) != 0) {
    child_fail(reportFd, STEP_SETGROUPS, errno);
  }
  if (setgid(request.gid) != 0) child_fail(reportFd, STEP_SETGID, errno);
  if (setuid(request.uid) != 0) child_fail(reportFd, STEP_SETUID, errno);
  // Done after setuid, so the user's own rights decide whether the folder can be entered; if not,
  // the child runs in the root folder.
  if (chdir(folder) != 0) {
    int ignored = chdir("/");
    (void)ignored;
  }
  close_inherited(reportFd, fdLimit);
  execve(request.program.c_str(), argv, envp);
  // Reached only when execve fails, as a successful one does not return.
  child_fail(reportFd, STEP_EXECVE, errno);
}

}  // namespace

bool account_by_name(const std::string& name, UserAccount& out, bool withGroups) {
  if (name.empty()) return false;
  return lookup_account(
      [&name](struct passwd* pw, char* buf, size_t size, struct passwd** found) {
        return getpwnam_r(name.c_str(), pw, buf, size, found);
      },
      out, withGroups);
}

bool account_by_uid(int uid, UserAccount& out, bool withGroups) {
  // Cast to uid_t, -1 would become a large positive ID instead of meaning nobody.
  if (uid < 0) return false;
  return lookup_account(
      [uid](struct passwd* pw, char* buf, size_t size, struct passwd** found) {
        return getpwuid_r(static_cast<uid_t>(uid), pw, buf, size, found);
      },
      out, withGroups);
}

bool root_groups(std::vector<gid_t>& out) {
  UserAccount root;
  root.name = "root";
  root.gid = 0;
  if (!fill_groups(root)) return false;
  out.swap(root.groups);
  return true;
}

// True once the child has passed execve. False with result.pid set means a child was forked but
// failed at result.step; without it, the pipe or the fork failed. The child is not reaped here in
// either case.
bool spawn_child(const SpawnRequest& request, SpawnResult& result) {
  result = SpawnResult();
  std::vector<char*> argv;
  // The pointers lead into request, which must stay unchanged until the fork gives the child its
  // own copy.
  for (int i = 0; i < request.args.size(); ++i) argv.push_back(const_cast<char*>(request.args[i].c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(request.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!request.inheritEnvironment) {
    for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* envArg = request.inheritEnvironment ? environ : envp.data();
  const char* folder = request.folder.empty() ? "/" : request.folder.c_str();
  long fdLimit = sysconf(_SC_OPEN_MAX);
  if (fdLimit <= 0 || fdLimit > MAX_FALLBACK_FDS) fdLimit = MAX_FALLBACK_FDS;

  int report[2];
  // O_CLOEXEC lets a successful execve close the write end, which is the success signal. It also
  // keeps programs started by other threads from holding that end open.
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.error = errno;
    result.step = "pipe";
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    result.error = errno;
    result.step = "fork";
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    run_child(request, argv.data(), envArg, folder, report[1], fdLimit);
  }
  // With the parent's own write end still open, the read below would never see end of file.
  close(report[1]);
  result.pid = static_cast<int>(pid);
  // End of file: execve closed the write end. A report: the child failed.
  ChildReport got{0, 0};
  size_t have = 0;
  // Blocks until the child runs its program or ends; a read broken off by a signal is repeated.
  while (have < sizeof got) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(&got) + have, sizeof got - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(report[0]);
  if (have == sizeof got) {
    result.error = got.error;
    result.step = step_name(got.step);
    return false;
  }
  return true;
}

void application_binary_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += APP_BINARY;
}

AppLauncher::~AppLauncher() {}

void SystemAppLauncher::buildEnvironment(std::vector<std::string>& out, const UserAccount& account,
                                         const ConsoleSession& session,
                                         const std::string& runtimeRoot) {
  out.clear();
  out.push_back("HOME=" + account.home);
  out.push_back("USER=" + account.name);
  out.push_back("LOGNAME=" + account.name);
  out.push_back(std::string("PATH=") + USER_PATH);
  std::string runtime = runtimeRoot + std::to_string(account.uid);
  bool haveRuntime = FileUtils::dirExists(runtime);
  if (haveRuntime) {
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (FileUtils::pathExists(runtime + "/bus")) {
      out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  bool haveDisplay = false;
  // Both displays may be set: a Wayland session that also has an X display gets WAYLAND_DISPLAY
  // and DISPLAY.
  if (session.type == "wayland" && haveRuntime && FileUtils::pathExists(runtime + "/wayland-0")) {
    out.push_back("WAYLAND_DISPLAY=wayland-0");
    haveDisplay = true;
  }
  if (!session.display.empty()) {
    out.push_back("DISPLAY=" + session.display);
    haveDisplay = true;
  }
  // The first X server is the usual place of a console session.
  if (!haveDisplay) out.push_back("DISPLAY=:0");
}

int SystemAppLauncher::launchForConsoleUser() {
  ConsoleSession session;
  int uid = m_console.owner(&session);
  // Root at the console (0) is turned away here together with nobody (negative).
  if (uid <= 0) {
    KVX_LOG_INFO("no console user to start the application for").addInt("uid", uid);
    return 1;
  }
  UserAccount account;
  if (!account_by_uid(uid, account)) {
    KVX_LOG_WARN("no account for the console user, application not started").addInt("uid", uid);
    return 1;
  }
  if (account.uid == 0) return 1;  // never as root, whatever the name

  std::string program;
  application_binary_path(program);
  // Whoever could change it would run code as the console user.
  StatusResult trusted = FileUtils::requireTrustedFile(program);
  if (trusted.code == FileUtils::TRUST_MISSING) {
    KVX_LOG_WARN("application program not found").add("program", program).add("path", trusted.detail);
  }
  if (!trusted.is_success()) return 1;

  SpawnRequest request;
  request.program = program;
  request.args.append(program);
  request.inheritEnvironment = false;
  buildEnvironment(request.env, account, session, RUNTIME_ROOT);
  request.folder = FileUtils::dirExists(account.home) ? account.home : "/";
  request.newSession = true;
  request.uid = static_cast<uid_t>(account.uid);
  request.gid = static_cast<gid_t>(account.gid);
  request.groups = account.groups;

  SpawnResult spawned;
  if (!spawn_child(request, spawned)) {
    // spawn_child makes further calls after the failure, so errno is set again from the saved
    // error for the record below.
    errno = spawned.error;
    KVX_LOG_WARN("could not start the application")
        .add("program", program)
        .add("step", spawned.step)
        .addErrno();
    return 1;
  }
  KVX_LOG_INFO("started the application for the console user")
      .addInt("pid", spawned.pid)
      .addInt("uid", account.uid)
      .add("user", account.name);
  return 0;
}

bool SystemAppLauncher::stopAll(const std::string& name) {
  std::vector<int> stopped;
  return ProcessUtils::emulate_killall(name.c_str(), stopped);
}

bool SystemAppLauncher::isRunning(const std::string& name) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  bool listed = ProcessUtils::get_processes(found, name.c_str());
  // A process list that could not be read counts as not running; the entries are freed either way.
  bool any = listed && !found.empty();
  ProcessUtils::clear_processes(found);
  return any;
}

AppLauncher& system_app_launcher() {
  // Built once, even if several threads ask first at the same time, and never destroyed, so it
  // stays usable while the process exits.
  static SystemAppLauncher* const instance = new SystemAppLauncher(system_console_owner());
  return *instance;
}
