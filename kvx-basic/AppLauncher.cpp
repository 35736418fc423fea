// Account lookups, the child start as another user, execution in place, and
// the menu-bar application launcher.
#include "AppLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "BasicLog.h"
#include "FileUtils.h"
#include "ThreadUtils.h"

extern char** environ;

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_BASICLIB)

namespace {

// Bounds for the password-database buffers and group lists.
constexpr size_t MAX_PWBUF_BYTES = 1 << 20;
constexpr int MAX_GROUPS = 65536;
// Used to close descriptors one by one where close_range is missing.
constexpr long MAX_FALLBACK_FDS = 1 << 20;

constexpr const char* APP_BINARY = "MacOS/KorvaneNetworksHIP";
constexpr const char* RUNTIME_ROOT = "/run/user/";
constexpr const char* USER_PATH = "/usr/local/bin:/usr/bin:/bin";

bool fill_groups(UserAccount& out) {
  int capacity = 32;
  for (;;) {
    std::vector<gid_t> groups(static_cast<size_t>(capacity));
    int count = capacity;
    if (getgrouplist(out.name.c_str(), static_cast<gid_t>(out.gid), groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      out.groups.swap(groups);
      return true;
    }
    // count now holds the number needed.
    if (count <= capacity || count > MAX_GROUPS) return false;
    capacity = count;
  }
}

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
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < MAX_PWBUF_BYTES) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    return fill_account(found, out, withGroups);
  }
}

// Failure report of a child, written to the parent before the child ends.
struct ChildReport {
  int step;
  int error;
};

enum ChildStep { STEP_SETSID = 1, STEP_STDIO, STEP_SETGROUPS, STEP_SETGID, STEP_SETUID, STEP_EXECVE };

const char* step_name(int step) {
  switch (step) {
    case STEP_SETSID: return "setsid";
    case STEP_STDIO: return "stdio";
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

void close_range_fallback(unsigned first, unsigned last, long limit) {
  for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor above 2 except keep.
void close_inherited(int keep, long limit) {
  if (keep > 3 && close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
    close_range_fallback(3, static_cast<unsigned>(keep - 1), limit);
  }
  unsigned from = keep >= 3 ? static_cast<unsigned>(keep + 1) : 3u;
  if (close_range(from, UINT_MAX, 0) != 0) close_range_fallback(from, UINT_MAX, limit);
}

// The steps before execve, shared by a child and an execution in place:
// 0 when done, else the failing step with errno set. Only async-signal-safe
// calls. devnull is an open /dev/null when request.nullStdio, else -1.
int prepare_exec(const SpawnRequest& request, int devnull, const char* folder) {
  if (request.newSession && setsid() < 0) return STEP_SETSID;

  reset_signals_for_exec();

  if (request.nullStdio) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(devnull, fd) < 0) return STEP_STDIO;
    }
    // Opened where a standard stream was closed: dup2 left it close-on-exec.
    if (devnull <= 2 && fcntl(devnull, F_SETFD, 0) != 0) return STEP_STDIO;
  }
  if (request.stdoutFd >= 0) {
    // Already descriptor 1 (the caller had none): it only loses close-on-exec.
    if (request.stdoutFd == 1 ? fcntl(1, F_SETFD, 0) != 0 : dup2(request.stdoutFd, 1) < 0) return STEP_STDIO;
  }
  if (request.changeIdentity) {
    if (setgroups(request.groups.size(), request.groups.data()) != 0) return STEP_SETGROUPS;
    if (setgid(request.gid) != 0) return STEP_SETGID;
    if (setuid(request.uid) != 0) return STEP_SETUID;
  }
  if (chdir(folder) != 0) {
    int ignored = chdir("/");
    (void)ignored;
  }
  return 0;
}

[[noreturn]] void run_child(const SpawnRequest& request, char* const* argv, char* const* envp,
                            const char* folder, int devnull, int reportFd, long fdLimit) {
  int failed = prepare_exec(request, devnull, folder);
  if (failed != 0) child_fail(reportFd, failed, errno);
  close_inherited(reportFd, fdLimit);
  execve(request.program.c_str(), argv, envp);
  child_fail(reportFd, STEP_EXECVE, errno);
}

// Everything a child needs, made before the fork. The vectors point into
// the request, which must outlive the start.
struct ExecPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  char* const* envArg = nullptr;
  const char* folder = "/";
  long fdLimit = MAX_FALLBACK_FDS;
  int devnull = -1;

  ExecPlan(const SpawnRequest& request, SpawnResult& result) {
    for (int i = 0; i < request.args.size(); ++i) argv.push_back(const_cast<char*>(request.args[i].c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(request.program.c_str()));
    argv.push_back(nullptr);
    if (!request.inheritEnvironment) {
      for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    envArg = request.inheritEnvironment ? environ : envp.data();
    folder = request.folder.empty() ? "/" : request.folder.c_str();
    fdLimit = sysconf(_SC_OPEN_MAX);
    if (fdLimit <= 0 || fdLimit > MAX_FALLBACK_FDS) fdLimit = MAX_FALLBACK_FDS;
    if (request.nullStdio) {
      devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull < 0) {
        result.error = errno;
        result.step = "devnull";
      }
    }
  }
  ~ExecPlan() {
    if (devnull >= 0) close(devnull);
  }
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;
};

}  // namespace

void reset_signals_for_exec() {
  // Handlers are reset by execve, ignored signals and the mask are not.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool account_by_name(const std::string& name, UserAccount& out, bool withGroups) {
  if (name.empty()) return false;
  return lookup_account(
      [&name](struct passwd* pw, char* buf, size_t size, struct passwd** found) {
        return getpwnam_r(name.c_str(), pw, buf, size, found);
      },
      out, withGroups);
}

bool account_by_uid(int uid, UserAccount& out, bool withGroups) {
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

bool spawn_child(const SpawnRequest& request, SpawnResult& result) {
  result = SpawnResult();
  ExecPlan plan(request, result);
  if (result.error != 0) return false;

  int report[2];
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
    run_child(request, plan.argv.data(), plan.envArg, plan.folder, plan.devnull, report[1], plan.fdLimit);
  }
  close(report[1]);
  result.pid = static_cast<int>(pid);
  // End of file: execve closed the write end. A report: the child failed.
  ChildReport got{0, 0};
  size_t have = FileUtils::readFully(report[0], &got, sizeof got);
  close(report[0]);
  if (have == sizeof got) {
    result.error = got.error;
    result.step = step_name(got.step);
    return false;
  }
  return true;
}

bool exec_in_place(const SpawnRequest& request, SpawnResult& result) {
  result = SpawnResult();
  ExecPlan plan(request, result);
  if (result.error != 0) return false;
  int failed = prepare_exec(request, plan.devnull, plan.folder);
  if (failed == 0) {
    close_inherited(-1, plan.fdLimit);
    execve(request.program.c_str(), plan.argv.data(), plan.envArg);
    failed = STEP_EXECVE;
  }
  result.error = errno;
  result.step = step_name(failed);
  return false;
}

void application_binary_path(std::string& out) {
  FileUtils::getBinariesDirectory(out);
  out += APP_BINARY;
}

namespace {

// True when path is, itself and not through a link, a file of that type
// that belongs to uid.
bool owned_entry(const std::string& path, int uid, mode_t type) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && static_cast<int>(st.st_uid) == uid;
}

// The sorted names in folder that begin with prefix and name an entry of
// that type belonging to uid (not through a link).
std::vector<std::string> owned_entries(const std::string& folder, const std::string& prefix, int uid, mode_t type) {
  FileUtils::DirectoryContents entries(folder);
  const StringVector& names = type == S_IFREG ? entries.files : entries.others;
  std::vector<std::string> found;
  for (int i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        owned_entry(folder + "/" + name, uid, type)) {
      found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The name of the user's Wayland compositor socket in their run-time
// folder: "wayland-0" when it is there, else the first other "wayland-*"
// socket (a compositor takes the next free number, and a test or a nested
// session may name its own). Empty when there is none.
std::string wayland_socket_name(const std::string& runtime, int uid) {
  if (owned_entry(runtime + "/wayland-0", uid, S_IFSOCK)) return "wayland-0";
  std::vector<std::string> sockets = owned_entries(runtime, "wayland-", uid, S_IFSOCK);
  return sockets.empty() ? std::string() : sockets.front();
}

// The X display of the user's own X server (the XWayland of a Wayland
// session runs as the user): the lowest ":N" whose socket "X<N>" in
// x11Sockets belongs to uid; empty when there is none.
std::string own_x_display(const std::string& x11Sockets, int uid) {
  long lowest = -1;
  for (const std::string& name : owned_entries(x11Sockets, "X", uid, S_IFSOCK)) {
    if (name.find_first_not_of("0123456789", 1) != std::string::npos || name.size() > 7) continue;
    long n = strtol(name.c_str() + 1, nullptr, 10);
    if (lowest < 0 || n < lowest) lowest = n;
  }
  return lowest < 0 ? std::string() : ":" + std::to_string(lowest);
}

// The X authority file of the session, where the display manager or the
// compositor keeps it in the user's run-time folder: GDM's "gdm/Xauthority"
// for an X session, mutter's ".mutter-Xwaylandauth.*" for the XWayland of a
// Wayland session. Only a regular file of the user's own, not a link;
// otherwise none, and the X libraries look in the home folder as usual.
std::string session_xauthority(const std::string& runtime, int uid) {
  const std::string gdm = runtime + "/gdm/Xauthority";
  if (owned_entry(gdm, uid, S_IFREG)) return gdm;
  std::vector<std::string> mutter = owned_entries(runtime, ".mutter-Xwaylandauth.", uid, S_IFREG);
  return mutter.empty() ? std::string() : runtime + "/" + mutter.front();
}

}  // namespace

AppLauncher::~AppLauncher() {}

void SystemAppLauncher::buildEnvironment(std::vector<std::string>& out, const UserAccount& account,
                                         const ConsoleSession& session, const std::string& runtimeRoot,
                                         const std::string& x11Sockets) {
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
  if (session.type == "wayland" && haveRuntime) {
    const std::string socket = wayland_socket_name(runtime, account.uid);
    if (!socket.empty()) {
      out.push_back("WAYLAND_DISPLAY=" + socket);
      haveDisplay = true;
    }
  }
  // An X display besides Wayland (its XWayland) lets the application fall
  // back to X; without Wayland the first X server is the usual place of a
  // console session.
  std::string xDisplay = session.display;
  if (xDisplay.empty()) xDisplay = haveDisplay ? own_x_display(x11Sockets, account.uid) : ":0";
  if (!xDisplay.empty()) {
    out.push_back("DISPLAY=" + xDisplay);
    // An X server that a display manager started wants the session's cookie.
    const std::string xauthority = haveRuntime ? session_xauthority(runtime, account.uid) : std::string();
    if (!xauthority.empty()) out.push_back("XAUTHORITY=" + xauthority);
  }
}

bool launch_app_for_console_user(ConsoleOwner& console, const StringVector& extraArgs,
                                 AppLaunchReport& report) {
  report = AppLaunchReport();
  ConsoleSession session;
  report.uid = console.owner(&session);
  if (report.uid <= 0) return false;
  UserAccount account;
  if (!account_by_uid(report.uid, account)) {
    report.outcome = AppLaunchReport::NO_ACCOUNT;
    return false;
  }
  report.user = account.name;
  if (account.uid == 0) {  // never as root, whatever the name
    report.outcome = AppLaunchReport::ROOT_ACCOUNT;
    return false;
  }

  application_binary_path(report.program);
  // Whoever could change it would run code as the console user.
  report.trust = FileUtils::requireTrustedFile(report.program);
  if (!report.trust.is_success()) {
    report.outcome = AppLaunchReport::REFUSED_PROGRAM;
    return false;
  }

  SpawnRequest request;
  request.program = report.program;
  request.args.append(report.program);
  for (int i = 0; i < extraArgs.size(); ++i) request.args.append(extraArgs[i]);
  request.inheritEnvironment = false;
  SystemAppLauncher::buildEnvironment(request.env, account, session, RUNTIME_ROOT);
  // The application talks to the daemon of the installation it was started
  // from, also when that is not the built-in folder.
  std::string installation;
  FileUtils::getBinariesDirectory(installation);
  request.env.push_back("KVX_INSTALL_DIR=" + installation);
  request.folder = FileUtils::dirExists(account.home) ? account.home : "/";
  request.newSession = true;
  request.uid = static_cast<uid_t>(account.uid);
  request.gid = static_cast<gid_t>(account.gid);
  request.groups = account.groups;
  if (!spawn_child(request, report.spawn)) {
    report.outcome = AppLaunchReport::START_FAILED;
    return false;
  }
  report.outcome = AppLaunchReport::STARTED;
  return true;
}

int SystemAppLauncher::launchForConsoleUser(int& startedFor) {
  startedFor = -1;
  AppLaunchReport report;
  if (launch_app_for_console_user(m_console, StringVector(), report)) {
    startedFor = report.uid;
    KVX_RECORD_INFO("started the application for the console user")
        .addInt("pid", report.spawn.pid)
        .addInt("uid", report.uid)
        .addOwn("user", report.user);
    return 0;
  }
  switch (report.outcome) {
    case AppLaunchReport::NO_CONSOLE_USER:
      KVX_LOG_INFO("no console user to start the application for").addInt("uid", report.uid);
      break;
    case AppLaunchReport::NO_ACCOUNT:
      KVX_LOG_WARN("no account for the console user, application not started").addInt("uid", report.uid);
      break;
    case AppLaunchReport::REFUSED_PROGRAM:
      if (report.trust.code == FileUtils::TRUST_MISSING) {
        KVX_RECORD_WARN("application program not found")
            .addOwn("program", report.program)
            .addOwn("path", report.trust.detail);
      }
      break;
    case AppLaunchReport::START_FAILED:
      errno = report.spawn.error;
      KVX_RECORD_WARN("could not start the application")
          .addOwn("program", report.program)
          .addOwn("step", report.spawn.step)
          .addErrno();
      break;
    default:
      break;
  }
  return 1;
}

bool SystemAppLauncher::stopAll(const std::string& name) {
  std::vector<int> stopped;
  return ProcessUtils::emulate_killall(name.c_str(), stopped);
}

bool SystemAppLauncher::isRunning(const std::string& name) {
  std::vector<ProcessUtils::BasicProcessInfo*> found;
  bool listed = ProcessUtils::get_processes(found, name.c_str());
  bool any = listed && !found.empty();
  ProcessUtils::clear_processes(found);
  return any;
}

AppLauncher& system_app_launcher() {
  static SystemAppLauncher* const instance = new SystemAppLauncher(system_console_owner());
  return *instance;
}
