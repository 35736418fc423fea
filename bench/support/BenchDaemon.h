// What the benchmarks that run the real programs share: a temporary
// installation folder with an idle brenlod (as root) on a given actor file,
// and starting a program against it. Header-only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "../../tests/support/PrivateDevLog.h"

namespace bench {

constexpr long long kDaemonStartLimitUsec = 30000000;

inline bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fchmod(fd, mode) == 0 && ok;
  return close(fd) == 0 && ok;
}

// The whole file (also /proc files, whose size reads as 0); empty on failure.
inline std::string read_text(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// In a child: becomes uid (and the group of that number, no supplementary
// groups). False when any step failed.
inline bool become_user(int uid) {
  const gid_t g = static_cast<gid_t>(uid);
  const uid_t u = static_cast<uid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(g, g, g) == 0 && setresuid(u, u, u) == 0;
}

// The address of the Unix-domain socket at path.
inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// The value in KiB of field (such as "VmRSS:") in pid's status; -1 when
// unreadable.
inline long long status_kib(pid_t pid, const std::string& field) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : atoll(status.c_str() + at + field.size());
}

// VmRSS of pid in KiB; -1 when unreadable.
inline long long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// VmHWM of pid in KiB (its resident memory at its most since it started, or
// since reset_peak); -1 when unreadable.
inline long long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// Sets pid's VmHWM back to its resident memory now (root only); false when
// that failed.
inline bool reset_peak(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// How to start a program.
struct SpawnOptions {
  // "NAME=value" entries added to the environment, each replacing an
  // inherited variable of that name.
  std::vector<std::string> env;
  // True: only KVX_INSTALL_DIR and env, nothing of this process's.
  bool cleanEnv = false;
  // When 0 or more, the child becomes this user (and group) before exec.
  int uid = -1;
  // When set, standard output and error go to this file, made with outputMode.
  std::string outputFile;
  mode_t outputMode = 0644;
  // When set (an empty folder), the program gets a /dev/log of its own: the
  // socket bound at devLog, none when devLog is empty
  // (testsupport::use_private_dev_log; root only).
  std::string devScratch;
  std::string devLog;
};

// Starts program with args and KVX_INSTALL_DIR=root, its input and output on
// /dev/null: the child's pid, -1 when it could not be made.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                   const SpawnOptions& opt = SpawnOptions()) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  // A variable of opt.env replaces the inherited one of that name.
  auto overridden = [&opt](const char* entry) {
    if (strncmp(entry, "KVX_INSTALL_DIR=", 16) == 0) return true;
    for (const std::string& e : opt.env) {
      const size_t eq = e.find('=');
      if (eq != std::string::npos && strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; !opt.cleanEnv && *e != nullptr; ++e) {
    if (!overridden(*e)) envText.push_back(*e);
  }
  envText.push_back("KVX_INSTALL_DIR=" + root);
  envText.insert(envText.end(), opt.env.begin(), opt.env.end());
  std::vector<char*> argv, envp;
  for (std::string& s : argvText) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (std::string& s : envText) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out = opt.outputFile.empty()
                  ? devnull
                  : open(opt.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opt.outputMode);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (!opt.devScratch.empty() && !testsupport::use_private_dev_log(opt.devScratch, opt.devLog)) _exit(125);
    if (opt.uid >= 0 && !become_user(opt.uid)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Ends pid: SIGTERM, SIGKILL after limitUsec. How long its end took after
// the SIGTERM (monotonic microseconds), -1 when it had to be killed or there
// was none.
inline long long end_process(pid_t pid, long long limitUsec = 10000000) {
  if (pid <= 0) return -1;
  const long long start = get_monotonic_time();
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (get_monotonic_time() - start > limitUsec) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    thread_nap(10000);
  }
  return get_monotonic_time() - start;
}

inline bool socket_accepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = unix_address(path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A new temporary installation folder, "/tmp/kvx-bench-XXXXXX/Contents/"
// (root) with MacOS/, Resources/, Profiles/ and Logs/, every folder 0755;
// top is the folder above it. False when it cannot be made.
inline bool make_install_folder(std::string& top, std::string& root) {
  char buf[] = "/tmp/kvx-bench-XXXXXX";
  if (mkdtemp(buf) == nullptr) return false;
  top = buf;
  chmod(top.c_str(), 0755);
  root = top + "/Contents/";
  mkdir(root.c_str(), 0755);
  for (const char* sub : {"MacOS", "Resources", "Profiles", "Logs"}) mkdir((root + sub).c_str(), 0755);
  return true;
}

// An idle brenlod on a temporary installation folder
// ("/tmp/kvx-bench-XXXXXX/Contents/" with MacOS/, Resources/, Profiles/,
// Logs/). The caller lays out its files (the actor file names the socket
// socketPath()), then start()s it; the folder and the daemon go with the
// object.
class IdleDaemon {
 public:
  IdleDaemon() {
    if (getuid() != 0 || geteuid() != 0) {
      m_problem = "brenlod runs as root only: run the benchmark as root";
      return;
    }
    if (!make_install_folder(m_top, m_root)) {
      m_problem = "cannot make a temporary folder";
      return;
    }
  }
  ~IdleDaemon() { stop(); }
  IdleDaemon(const IdleDaemon&) = delete;
  IdleDaemon& operator=(const IdleDaemon&) = delete;

  // Empty when ready, else why not.
  const std::string& problem() const { return m_problem; }
  void fail(const std::string& why) {
    if (m_problem.empty()) m_problem = why;
  }
  const std::string& root() const { return m_root; }
  std::string socketPath() const { return m_root + "Resources/brenlod.socket"; }

  // Starts brenlod (with env added to its environment) and waits until it
  // listens. False, with problem(), when it did not come up.
  bool start(const std::string& brenlod, const std::vector<std::string>& env = {}) {
    if (!m_problem.empty()) return false;
    SpawnOptions opt;
    opt.env = env;
    m_pid = spawn(brenlod, {}, m_root, opt);
    if (m_pid < 0) {
      fail("cannot start brenlod");
      return false;
    }
    const long long end = get_monotonic_time() + kDaemonStartLimitUsec;
    while (!socket_accepts(socketPath())) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        fail("brenlod ended at start-up");
        return false;
      }
      if (get_monotonic_time() > end) {
        fail("brenlod did not listen within 30 s");
        return false;
      }
      thread_nap(20000);
    }
    return true;
  }

  // Ends brenlod, keeping the folder (start() runs it again).
  void stopDaemon() {
    end_process(m_pid);
    m_pid = -1;
  }

  void stop() {
    stopDaemon();
    if (!m_top.empty()) FileUtils::removeTree(m_top);
    m_top.clear();
  }

 private:
  std::string m_top;
  std::string m_root;
  std::string m_problem;
  pid_t m_pid = -1;
};

}  // namespace bench
