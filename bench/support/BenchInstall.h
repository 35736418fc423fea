// What the benchmarks of the control socket share: brenlod with the shipped
// actors in a temporary installation folder, supervising the stand-in
// kvx-hipd under a name of its own; running a program against it; children
// that hold connections as another user; and the figures' percentiles (the
// rest of the arithmetic and the printing are in BenchFigures.h).
// Header-only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "FileUtils.h"
#include "SimpleControlClient.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsCore.h"
#include "BenchDaemon.h"
#include "BenchFigures.h"

namespace bench {

// The programs an Installation runs, and the source tree its actor files
// come from.
struct Programs {
  std::string brenlod, harbix, hipd, sourceDir;
};

inline double percentile95(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  return v[rank == 0 ? 0 : rank - 1];
}

// "median / p95 / max" of ms figures, one decimal each.
inline std::string spread_ms(const std::vector<double>& ms) {
  const double most = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return fmt("%.1f", median(ms)) + " / " + fmt("%.1f", percentile95(ms)) + " / " + fmt("%.1f", most);
}

// Keeps a round trip of t ms, or counts a failure when t is negative.
inline void keep_ms(std::vector<double>& ms, int& failed, double t) {
  if (t < 0) {
    ++failed;
  } else {
    ms.push_back(t);
  }
}

// Root's "service status" on an open session: ms, -1 without an answer.
inline double root_status_ms(SimpleControlClient& client) {
  ScopedJson command(jsObject::alloc());
  jsArray* words = jsArray::alloc();
  words->appendString("service");
  words->appendString("status");
  command->set_field("command_args", words);
  ScopedJson reply;
  const long long start = get_monotonic_time();
  if (!client.execute(reply, command) || reply.get() == nullptr || reply->cased_value("running") == nullptr) return -1;
  return static_cast<double>(get_monotonic_time() - start) / 1000.0;
}

// The daemon's memory during and after a load against its goals (+64 MB at
// its most, +16 MB some seconds after): two rows. KiB figures.
inline void report_memory_growth(long long baseKiB, long long worstKiB, long long afterKiB, const char* load) {
  const double during = static_cast<double>(worstKiB - baseKiB) / 1024.0;
  const double kept = static_cast<double>(afterKiB - baseKiB) / 1024.0;
  report((std::string("  growth at its most during the ") + load + " (MB)").c_str(), fmt("%+.1f", during), "<= +64",
         during <= 64);
  report((std::string("  growth 15 s after the ") + load + " (MB)").c_str(), fmt("%+.1f", kept), "<= +16", kept <= 16);
}

// Runs program with args and KVX_INSTALL_DIR=root, its input and output on
// /dev/null (standard output into out when given): the exit status, -1 when
// it could not be run.
inline int run(const std::string& program, const std::vector<std::string>& args, const std::string& root,
        std::string* out = nullptr) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "KVX_INSTALL_DIR=", 16) != 0) envText.push_back(*e);
  }
  envText.push_back("KVX_INSTALL_DIR=" + root);
  std::vector<char*> argv, envp;
  for (std::string& s : argvText) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (std::string& s : envText) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(out != nullptr ? pipefd[1] : devnull, 1);
      dup2(devnull, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The shipped actor files of brenlod and harbix, made for the installation
// folder root: the supervised program's process name is hipdName and the
// application's name appName (so that they meet no other brenlod's), and
// nothing of the benchmark goes to the system log. A text is empty when its
// file cannot be read.
struct ActorFiles {
  std::string brenlod, harbix;
};

inline ActorFiles shipped_actor_files(const std::string& sourceDir, const std::string& root,
                                      const std::string& hipdName, const std::string& appName,
                                      bool keepSystemLog = false) {
  ActorFiles files{read_text(sourceDir + "/src/brenlod/resources/brenlod.json"),
                   read_text(sourceDir + "/src/harbix/harbix/resources/harbix.json")};
  std::string& actors = files.brenlod;
  replace_all(actors, "\"args\": [\"kvx-hipd\"]", "\"args\": [\"" + hipdName + "\"]");
  replace_all(actors, "\"appname\": \"KorvaneNetworksHIP\"", "\"appname\": \"" + appName + "\"");
  const size_t syslogAt = actors.find("{\"name\": \"syslog\"");
  const size_t syslogEnd = actors.find("}},", syslogAt);
  if (!keepSystemLog && syslogAt != std::string::npos && syslogEnd != std::string::npos) actors.erase(syslogAt, syslogEnd + 3 - syslogAt);
  replace_all(actors, "@KVX_CONTENTS@", root);
  replace_all(files.harbix, "@KVX_CONTENTS@", root);
  return files;
}

// A child running as uid that connects n sockets to path and holds them
// until it is killed: its pid once every connect was tried, -1 on failure.
inline pid_t hold_connections(const std::string& path, int uid, int n) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (!become_user(uid)) _exit(2);
    sockaddr_un addr = unix_address(path);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    char byte = 1;
    ssize_t told = write(ready[1], &byte, 1);
    (void)told;
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = pid > 0 ? read(ready[0], &byte, 1) : -1;
  close(ready[0]);
  return got == 1 ? pid : -1;
}

inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Every process's pid and program (the target of /proc/<pid>/exe).
inline std::vector<std::pair<pid_t, std::string>> process_programs() {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char link[4096];
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    found.emplace_back(static_cast<pid_t>(pid), std::string(link, static_cast<size_t>(n)));
  }
  closedir(proc);
  return found;
}

inline pid_t process_of(const std::string& exe) {
  pid_t found = -1;
  for (const auto& p : process_programs()) {
    if (p.second == exe) found = p.first;
  }
  return found;
}

// Where an Installation's brenlod sends its system log.
struct SystemLogPlace {
  // False: the shipped syslog emitter is taken out of the actor file.
  bool keep = false;
  // With keep: the datagram socket that is brenlod's /dev/log (in a /dev of
  // its own), none when empty.
  std::string devLog;
};

// brenlod with the shipped actors in a temporary installation folder,
// supervising the stand-in under a name of its own; stopped (and the folder
// removed) when the object ends.
class Installation {
 public:
  explicit Installation(const Programs& programs, const SystemLogPlace& systemLog = SystemLogPlace()) {
    if (!make_install_folder(m_top, m_root)) {
      m_problem = "cannot make a temporary folder";
      return;
    }

    const std::string tag = std::to_string(getpid());
    m_hipd = m_root + "MacOS/kvx-bench-hipd-" + tag;
    ActorFiles files = shipped_actor_files(programs.sourceDir, m_root, "kvx-bench-hipd-" + tag, "kvx-bench-app-" + tag,
                                           systemLog.keep);
    // The supervised program runs from its copy under that name.
    replace_all(files.brenlod, m_root + "MacOS/kvx-hipd", m_hipd);
    m_harbix = m_root + "MacOS/harbix";
    m_socket = m_root + "Resources/brenlod.socket";
    if (files.brenlod.empty() || files.harbix.empty() ||
        !write_text(m_hipd, read_text(programs.hipd), 0755) ||
        !write_text(m_harbix, read_text(programs.harbix), 0755) ||
        !write_text(m_root + "MacOS/KorvaneNetworksHIP", "#!/bin/sh\nexit 0\n", 0755) ||
        !write_text(m_root + "Resources/brenlod.conf", "hipd.autostart=true\nhipd.keepalive=true\nagent.autostart=false\n",
                    0644) ||
        !write_text(m_root + "Resources/brenlod.json", files.brenlod, 0644) ||
        !write_text(m_root + "Resources/harbix.json", files.harbix, 0644) ||
        !write_text(m_top + "/console", "", 0644)) {
      m_problem = "cannot lay out the installation folder";
      return;
    }
    setenv("KVX_INSTALL_DIR", m_root.c_str(), 1);  // for the library's own clients
    setenv("KVX_CONSOLE_PATH", (m_top + "/console").c_str(), 1);
    // Its output goes to a file of the folder, shown when it fails to come up.
    SpawnOptions opt;
    opt.outputFile = m_top + "/brenlod.out";
    opt.outputMode = 0600;
    if (systemLog.keep) {
      opt.devScratch = m_top + "/dev-scratch";
      opt.devLog = systemLog.devLog;
      mkdir(opt.devScratch.c_str(), 0700);
    }
    m_pid = spawn(programs.brenlod, {}, m_root, opt);
    const long long end = get_monotonic_time() + kDaemonStartLimitUsec;
    while (!socket_accepts(m_socket) || process_of(m_hipd) <= 0) {
      int status = 0;
      if (m_pid < 0 || waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_problem = "brenlod ended at start-up:\n" + read_text(m_top + "/brenlod.out");
        return;
      }
      if (get_monotonic_time() > end) {
        m_problem = "brenlod or the stand-in did not come up within 30 s:\n" + read_text(m_top + "/brenlod.out");
        return;
      }
      thread_nap(20000);
    }
  }
  ~Installation() {
    end_process(m_pid);
    // The stand-in outlives brenlod by design.
    pid_t hipd = process_of(m_hipd);
    if (hipd > 0) kill(hipd, SIGTERM);
    if (!m_top.empty()) FileUtils::removeTree(m_top);
  }

  const std::string& problem() const { return m_problem; }
  const std::string& root() const { return m_root; }
  const std::string& harbix() const { return m_harbix; }
  const std::string& socket() const { return m_socket; }
  pid_t daemon() const { return m_pid; }
  pid_t standin() const { return process_of(m_hipd); }

  // SIGTERM to brenlod, then its end: how long that took (monotonic
  // microseconds), or -1 when it outlived limitUsec (it is killed then).
  long long stopDaemon(long long limitUsec) {
    const long long took = end_process(m_pid, limitUsec);
    m_pid = -1;
    return took;
  }
  // The processes running a program of the installation folder.
  std::vector<pid_t> processesInside() const {
    std::vector<pid_t> found;
    for (const auto& p : process_programs()) {
      if (p.second.compare(0, m_root.size(), m_root) == 0) found.push_back(p.first);
    }
    return found;
  }

 private:
  std::string m_top, m_root, m_hipd, m_harbix, m_socket, m_problem;
  pid_t m_pid = -1;
};

// The shipped actor files with the log bound maxSize, as a source tree of
// their own in top (for Installation): the programs that use it.
inline Programs with_log_bound(const Programs& programs, const std::string& top, const char* maxSize) {
  Programs changed = programs;
  std::string actors = read_text(programs.sourceDir + "/src/brenlod/resources/brenlod.json");
  replace_all(actors, "\"max_size\": \"64M\"", std::string("\"max_size\": \"") + maxSize + "\"");
  const std::string brenlod = top + "/src/brenlod/resources", harbix = top + "/src/harbix/harbix/resources";
  for (const std::string& dir : {top + "/src", top + "/src/brenlod", brenlod, top + "/src/harbix",
                                 top + "/src/harbix/harbix", harbix}) {
    mkdir(dir.c_str(), 0755);
  }
  if (actors.find(std::string("\"max_size\": \"") + maxSize + "\"") == std::string::npos ||
      !write_text(brenlod + "/brenlod.json", actors, 0644) ||
      !write_text(harbix + "/harbix.json", read_text(programs.sourceDir + "/src/harbix/harbix/resources/harbix.json"),
                  0644)) {
    return Programs();
  }
  changed.sourceDir = top;
  return changed;
}

// The start of a benchmark that prints its own table: refuses to run unless
// root, keeps a peer's end from ending it (SIGPIPE), reads the loop length
// KVX_BENCH_LOOP_SECONDS into loopSeconds (kept when unset or not positive)
// and prints the title with the machine's load. False when not root.
inline bool start_table_bench(const char* name, const char* title, int& loopSeconds) {
  if (getuid() != 0 || geteuid() != 0) {
    fprintf(stderr, "%s: brenlod runs as root only: run the benchmark as root\n", name);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  if (const char* text = getenv("KVX_BENCH_LOOP_SECONDS")) {
    int v = atoi(text);
    if (v > 0) loopSeconds = v;
  }
  printf("%s (load before: %s)\n", title, load_average().c_str());
  return true;
}

#if defined(KVX_BENCH_BRENLOD) && defined(KVX_BENCH_HIPD)
// The programs the build made for the benchmark (bench/CMakeLists.txt).
inline Programs built_programs() {
  return Programs{KVX_BENCH_BRENLOD, KVX_BENCH_HARBIX, KVX_BENCH_HIPD, KVX_SOURCE_DIR};
}
#endif

}  // namespace bench
