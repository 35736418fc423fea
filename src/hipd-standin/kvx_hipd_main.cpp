// kvx-hipd, the stand-in HIP daemon for development, the demo and the
// end-to-end tests. It joins no overlay. What the rest of the system relies
// on it does for real:
//  - it runs as the daemon's supervised child and ends with status 0 only
//    when it was asked to stop (SIGINT, SIGTERM);
//  - every second it publishes "hipvars.txt" (replaced atomically) in the
//    active profile's folder, following ".current";
//  - its log lines go to "hip.log" in that folder (and to standard output);
//  - like brenlod it opens that folder by its plain name, never through a
//    link, and writes nothing when it is a link;
//  - it connects to brenlod as "hipd_helpers" through HipDaemonControlClient,
//    which answers the log requests of the daemon's log commands.
//
// Test control: when KVX_HIPD_CONTROL_DIR names a folder of this process's
// user that nobody else may write to, every file "<name>.cmd" dropped there
// is read, removed and carried out (one command on its first line; write the
// file under another name and rename it, so that it is never read half
// written). The outcome of each command is appended to "results.log" in the
// same folder as "<name> <command> ok|failed [key=value ...]", and the
// process ID is written to "kvx-hipd.pid" there at start-up.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BasicLog.h"
#include "FileUtils.h"
#include "HipDaemonControlClient.h"
#include "LogEmitters.h"
#include "ProfileUtils.h"
#include "StringUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_OTHER)

namespace {

const char* const kUsage =
    "usage: kvx-hipd [--help]\n"
    "\n"
    "Stand-in for the HIP daemon: it joins no overlay. It publishes hipvars.txt\n"
    "(uptime.now, uptime.started, hipd_state, peers.count, orvex.up) every second\n"
    "and appends its log to hip.log, both in the active profile's folder, and\n"
    "connects to brenlod as \"hipd_helpers\". It stops on SIGINT or SIGTERM.\n"
    "\n"
    "When KVX_HIPD_CONTROL_DIR names a folder owned by this user and writable by\n"
    "nobody else, each file <name>.cmd dropped there is read, removed and carried\n"
    "out; outcomes are appended to results.log there:\n"
    "  push CATEGORY TEXT...         push a notice for the logged-in user\n"
    "  request-auth [yes|no]         ask for the user's sign-in (default yes)\n"
    "  auth-result yes|no [ID]       report a sign-in outcome (default ID: the last\n"
    "                                request-auth's, else \"userauth\")\n"
    "  expect-password TEXT          report whether credentials carry this password\n"
    "  set KEY [VALUE...]            publish KEY=VALUE in hipvars.txt\n"
    "  unset KEY                     stop publishing KEY\n"
    "  freeze | resume               stop / resume refreshing hipvars.txt\n"
    "  ignore-sigint                 from now on ignore SIGINT\n"
    "  exit CODE                     stop and exit with CODE\n";

// Bounds on what the control folder can make us read.
constexpr long long kMaxCommandFileBytes = 64 * 1024;
constexpr int kMaxCommandsPerPass = 100;
// The refresh interval of hipvars.txt. The main loop waits for it, a signal
// or a command file; without a watch on the control folder it looks there
// every kLoopStepUsec.
constexpr long long kLoopStepUsec = 100000;
constexpr long long kRefreshUsec = 1000000;
// How long a stop waits for the control client's thread to end. It ends at
// once unless a handshake with brenlod is under way (a connect waiting in
// brenlod's listen queue, or for its answer), which may take up to 10 s:
// then the process ends without it, so that a supervisor waiting for this
// process's end is never held up by it.
constexpr long long kClientStopWaitUsec = 1000000;

// ---------------------------------------------------------------------------
// Where files go

// The active profile's folder name, kept by the main thread for the log
// emitter.
std::mutex g_profileMutex;
std::string g_profileName;

void set_profile_name(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_profileMutex);
  g_profileName = name;
}

std::string profile_name() {
  std::lock_guard<std::mutex> hold(g_profileMutex);
  return g_profileName;
}

// Appends text to the file name in the folder open as dirfd (AT_FDCWD: name
// is a path), never through a link at its last step; false when it cannot.
bool append_at(int dirfd, const char* name, const std::string& text) {
  int fd = openat(dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

// The standard log line, appended to "hip.log" of the active profile and
// written to standard output (the supervisor's output).
class HipLogEmitter : public BasicLog::Emitter {
 public:
  void send_one_line(const kvx_loglevel_impl*, const std::string& headers, const std::string& content) override {
    std::string line;
    BasicLog::make_log_line(line, headers, content);
    line += '\n';
    std::string profile = profile_name();
    if (!profile.empty()) {
      // The store's folder by its plain name, never through a link.
      FileUtils::ScopedFd dir(ProfileUtils::open_store_folder(profile));
      if (dir.get() >= 0) append_at(dir.get(), "hip.log", line);
    }
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }
  const char* emitter_type() const override { return "HipLogEmitter"; }
};

// ---------------------------------------------------------------------------
// Published values

// The values of "hipvars.txt", in file order. "uptime.now" is the time of
// each refresh unless a test has set it.
class PublishedValues {
 public:
  explicit PublishedValues(long long startedSecs) {
    m_values = {{"uptime.now", ""},
                {"uptime.started", std::to_string(startedSecs)},
                {"hipd_state", "running"},
                {"peers.count", "0"},
                {"orvex.up", "false"}};
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (key == "uptime.now") m_nowFixed = true;
    for (auto& kv : m_values) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    m_values.emplace_back(key, value);
  }
  void unset(const std::string& key) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_values.erase(std::remove_if(m_values.begin(), m_values.end(),
                                  [&](const std::pair<std::string, std::string>& kv) { return kv.first == key; }),
                   m_values.end());
  }
  void lines(std::vector<std::string>& out, long long nowSecs) {
    std::lock_guard<std::mutex> hold(m_mutex);
    out.clear();
    for (const auto& kv : m_values) {
      std::string value = kv.first == "uptime.now" && !m_nowFixed ? std::to_string(nowSecs) : kv.second;
      out.push_back(kv.first + "=" + value);
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_values;
  bool m_nowFixed = false;
};

// A key that reads back as the same key: no "=", no blanks or control bytes.
bool usable_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c == '=' || static_cast<unsigned char>(c) <= 32 || c == 127) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Test control folder

class ControlFolder {
 public:
  // Accepts dir only when it is a folder (not a link) of this process's
  // user that neither group nor others may write to.
  bool open(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      KVX_LOG_WARN("ignoring test control folder, it is not a private folder of this user").add("path", dir);
      return false;
    }
    m_dir = dir;
    FileUtils::trailing_dirsep(m_dir);
    // Command files are renamed into place: a watch wakes the main loop for
    // each one instead of a look every step.
    m_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_watch >= 0 && inotify_add_watch(m_watch, m_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(m_watch);
      m_watch = -1;
    }
    return true;
  }
  ~ControlFolder() {
    if (m_watch >= 0) ::close(m_watch);
  }
  bool active() const { return !m_dir.empty(); }
  // Readable when a file arrived in the folder; -1 without a watch.
  int watchFD() const { return m_watch; }
  // Reads the watch's events (before take, so that later ones wake again).
  void drainWatch() {
    if (m_watch < 0) return;
    char buf[4096];
    while (read(m_watch, buf, sizeof buf) > 0) {
    }
  }
  std::string path(const std::string& name) const { return m_dir + name; }

  // The commands waiting, in name order: (file name, first line). Each file
  // is removed once read; files that are no regular file or too large are
  // removed unread.
  void take(std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    if (!active()) return;
    std::vector<std::string> names;
    DIR* d = opendir(m_dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".cmd") == 0) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() > static_cast<size_t>(kMaxCommandsPerPass)) names.resize(kMaxCommandsPerPass);
    for (const std::string& name : names) {
      std::string text;
      bool ok = FileUtils::readSmallFile(m_dir + name, kMaxCommandFileBytes, text).is_success();
      unlink((m_dir + name).c_str());
      if (!ok) {
        result(name, "unreadable", false, "");
        continue;
      }
      size_t eol = text.find_first_of("\r\n");
      if (eol != std::string::npos) text.resize(eol);
      out.emplace_back(name, text);
    }
  }

  // Appends "<name> <command> ok|failed[ extra]" to results.log.
  void result(const std::string& name, const std::string& command, bool ok, const std::string& extra) {
    if (!active()) return;
    std::string line = name + " " + command + (ok ? " ok" : " failed") + (extra.empty() ? "" : " " + extra);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    append_at(AT_FDCWD, (m_dir + "results.log").c_str(), line + "\n");
  }

 private:
  std::string m_dir;
  std::mutex m_mutex;
  int m_watch = -1;
};

// ---------------------------------------------------------------------------
// The daemon's side of the sign-in

class CredentialsDelegate : public HipDaemonControlClient::Delegate {
 public:
  explicit CredentialsDelegate(ControlFolder& control) : m_control(control) {}

  void expectPassword(const std::string& password) {
    std::lock_guard<std::mutex> hold(m_mutex);
    wipe(m_expected);
    m_expected = password;
    m_expecting = true;
  }

  // Runs on the client's thread. The password is compared, never logged.
  void onUserAuthCredentials(const std::string& authRequestID, const std::string& username,
                             const std::string& password, bool flag) override {
    std::string check = "unchecked";
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_expecting) check = password == m_expected ? "true" : "false";
    }
    KVX_LOG_INFO("stand-in received sign-in credentials")
        .add("authRequestID", authRequestID)
        .add("username", username)
        .addRedacted("password")
        .add("password_matches", check)
        .addBool("flag", flag);
    m_control.result("credentials", "credentials", true,
                     "authRequestID=" + authRequestID + " username=" + username + " password_matches=" + check);
  }

  ~CredentialsDelegate() override { wipe(m_expected); }

 private:
  static void wipe(std::string& s) {
    if (!s.empty()) memzero(&s[0], static_cast<int>(s.size()));
    s.clear();
  }

  ControlFolder& m_control;
  std::mutex m_mutex;
  std::string m_expected;
  bool m_expecting = false;
};

// ---------------------------------------------------------------------------
// Relayed commands run on a worker: each blocks until brenlod answers.

class RelayWorker {
 public:
  RelayWorker(HipDaemonControlClient& client, ControlFolder& control) : m_client(client), m_control(control) {
    m_thread = std::thread([this] { run(); });
  }
  ~RelayWorker() { stop(); }

  void add(const std::string& name, const std::vector<std::string>& words) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_queue.emplace_back(name, words);
    m_cond.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_stop = true;
      m_cond.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void run() {
    thread_setname("standin_relay");
    for (;;) {
      std::pair<std::string, std::vector<std::string>> item;
      {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_cond.wait(hold, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        item = m_queue.front();
        m_queue.pop_front();
      }
      carry_out(item.first, item.second);
    }
  }

  static bool word_bool(const std::vector<std::string>& words, size_t i, bool fallback, bool& ok) {
    ok = true;
    if (i >= words.size()) return fallback;
    bool value = false;
    ok = parse_bool(value, words[i]);
    return value;
  }

  void carry_out(const std::string& name, const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    bool ok = false;
    std::string extra;
    if (verb == "push" && words.size() >= 3) {
      std::string text;
      for (size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + words[i];
      ok = m_client.push_message(words[1].c_str(), text.c_str());
    } else if (verb == "request-auth") {
      bool valid = false;
      bool requested = word_bool(words, 1, true, valid);
      if (valid) {
        std::string id;
        ok = m_client.request_user_auth(id, requested);
        m_lastAuthRequestID = id;
        extra = "authRequestID=" + id;
      }
    } else if (verb == "auth-result" && words.size() >= 2) {
      bool valid = false;
      bool authorized = word_bool(words, 1, false, valid);
      if (valid) {
        std::string id = words.size() >= 3 ? words[2]
                                           : (m_lastAuthRequestID.empty() ? "userauth" : m_lastAuthRequestID);
        ok = m_client.push_user_auth_results(id, authorized);
        extra = "authRequestID=" + id;
      }
    }
    m_control.result(name, verb, ok, extra);
  }

  HipDaemonControlClient& m_client;
  ControlFolder& m_control;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<std::pair<std::string, std::vector<std::string>>> m_queue;
  bool m_stop = false;
  std::string m_lastAuthRequestID;  // worker thread only
  std::thread m_thread;
};

// ---------------------------------------------------------------------------
// Signals

class StandinSignals : public SignalManager {
 public:
  bool stopRequested = false;
  bool ignoreSigint = false;

 protected:
  void handleSignal(int sig) override {
    if (sig == SIGINT && ignoreSigint) {
      KVX_LOG_NOTICE("stand-in ignoring SIGINT as told");
      return;
    }
    if (sig == SIGINT || sig == SIGTERM) {
      KVX_LOG_NOTICE("stand-in stopping on signal").addInt("signum", sig);
      stopRequested = true;
    }
  }
};

// ---------------------------------------------------------------------------
// The daemon

class Standin {
 public:
  Standin()
      : m_started(current_time_usec1970() / 1000000),
        m_values(m_started),
        m_delegate(m_control),
        m_client(m_delegate) {}

  int run() {
    m_signals.catchSignal(SIGINT);
    m_signals.catchSignal(SIGTERM);
    const char* controlDir = secure_getenv("KVX_HIPD_CONTROL_DIR");
    if (controlDir != nullptr && *controlDir != '\0' && m_control.open(controlDir)) {
      FileUtils::writeFile(m_control.path("kvx-hipd.pid"), std::to_string(getpid()), true);
      KVX_LOG_INFO("stand-in takes test commands").add("folder", controlDir);
    }
    if (!m_client.startup()) KVX_LOG_ERROR("stand-in could not start its control client");
    RelayWorker worker(m_client, m_control);

    long long nextRefresh = get_monotonic_time();
    int exitCode = 0;
    for (;;) {
      m_signals.checkSignals();
      if (m_signals.stopRequested) break;
      if (get_monotonic_time() >= nextRefresh) {
        nextRefresh += kRefreshUsec;
        if (nextRefresh < get_monotonic_time()) nextRefresh = get_monotonic_time() + kRefreshUsec;
        refresh();
      }
      m_control.drainWatch();
      if (controlPass(worker, exitCode)) break;
      waitForWork(nextRefresh);
    }

    // Shutting the client down first ends any relayed request still waiting.
    m_client.begin_shutdown();
    worker.stop();
    const long long limit = get_monotonic_time() + kClientStopWaitUsec;
    while (m_client.is_running() && get_monotonic_time() < limit) thread_nap(20000);
    KVX_LOG_NOTICE("kvx-hipd stand-in exiting").addInt("status", exitCode);
    return exitCode;
  }

  // True while the control client's thread has not left its loop.
  bool clientRunning() const { return m_client.is_running(); }

 private:
  // Follows ".current" and, unless frozen, rewrites "hipvars.txt".
  void refresh() {
    ProfileUtils::DotCurrentProfile current;
    if (current.dirname != m_profile) {
      m_profile = current.dirname;
      set_profile_name(m_profile);
      if (m_profile.empty()) {
        KVX_LOG_INFO("stand-in has no active profile, nothing to publish");
      } else {
        KVX_LOG_INFO("stand-in following the active profile").add("profile", current.dirname);
      }
    }
    if (m_frozen || m_profile.empty()) return;
    std::vector<std::string> lines;
    m_values.lines(lines, current_time_usec1970() / 1000000);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    FileUtils::ScopedFd dir(ProfileUtils::open_store_folder(m_profile));
    bool written = dir.get() >= 0 &&
                   FileUtils::replaceFileAt(dir.get(), "hipvars.txt", text.data(), text.size(), -1).is_success();
    if (!written && !m_writeFailed) {
      KVX_LOG_WARN("stand-in could not write hipvars.txt").add("profile", m_profile);
    }
    m_writeFailed = !written;
  }

  // Sleeps until the next refresh, a signal or a command file (at once when
  // commands were left over from the last pass).
  void waitForWork(long long nextRefresh) {
    long long until = nextRefresh;
    if (m_commandsLeft) until = 0;
    if (m_control.active() && m_control.watchFD() < 0) until = std::min(until, get_monotonic_time() + kLoopStepUsec);
    const long long left = until - get_monotonic_time();
    if (left <= 0) return;
    pollfd fds[2] = {{signal_wake_fd(), POLLIN, 0}, {m_control.watchFD(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) thread_nap(kLoopStepUsec);
  }

  // Carries out the commands waiting; true when the stand-in is to exit.
  bool controlPass(RelayWorker& worker, int& exitCode) {
    std::vector<std::pair<std::string, std::string>> commands;
    m_control.take(commands);
    m_commandsLeft = commands.size() >= static_cast<size_t>(kMaxCommandsPerPass);
    for (const auto& cmd : commands) {
      const std::string& name = cmd.first;
      std::vector<std::string> words;
      split_string_by_ws(cmd.second, words);
      if (words.empty()) {
        m_control.result(name, "empty", false, "");
        continue;
      }
      const std::string& verb = words[0];
      KVX_LOG_INFO("stand-in carrying out a test command").add("file", name).add("command", verb);
      if (verb == "push" || verb == "request-auth" || verb == "auth-result") {
        worker.add(name, words);
      } else if (verb == "set" && words.size() >= 2 && usable_key(words[1])) {
        std::string value;
        for (size_t i = 2; i < words.size(); ++i) value += (i > 2 ? " " : "") + words[i];
        m_values.set(words[1], value);
        refreshSoon();
        m_control.result(name, verb, true, words[1] + "=" + value);
      } else if (verb == "unset" && words.size() == 2) {
        m_values.unset(words[1]);
        refreshSoon();
        m_control.result(name, verb, true, words[1]);
      } else if (verb == "freeze" || verb == "resume") {
        m_frozen = verb == "freeze";
        m_control.result(name, verb, true, "");
      } else if (verb == "ignore-sigint") {
        m_signals.ignoreSigint = true;
        m_control.result(name, verb, true, "");
      } else if (verb == "expect-password" && words.size() >= 2) {
        size_t at = cmd.second.find(words[1], cmd.second.find(verb) + verb.size());
        m_delegate.expectPassword(cmd.second.substr(at));
        m_control.result(name, verb, true, "");
      } else if (verb == "exit" && words.size() == 2) {
        int code = 0;
        if (!parse_decimal32(code, words[1]) || code < 0 || code > 255) {
          m_control.result(name, verb, false, "");
          continue;
        }
        m_control.result(name, verb, true, "status=" + words[1]);
        exitCode = code;
        return true;
      } else {
        m_control.result(name, verb, false, "unknown");
      }
    }
    return false;
  }

  // The next pass of the main loop publishes the change.
  void refreshSoon() {
    if (!m_frozen) refresh();
  }

  const long long m_started;
  PublishedValues m_values;
  ControlFolder m_control;
  CredentialsDelegate m_delegate;
  HipDaemonControlClient m_client;
  StandinSignals m_signals;
  std::string m_profile;  // the active profile's folder name
  bool m_frozen = false;
  bool m_writeFailed = false;
  bool m_commandsLeft = false;  // a pass took its most: more may wait
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }

  // A supervisor may hand over blocked or ignored signals; take them back.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);

  static HipLogEmitter emitter;  // lives until the process ends
  BasicLog::add_queued_emitter(&emitter);
  set_default_loglevel(KVX_LOGLEVEL_INFO);
  {
    ProfileUtils::DotCurrentProfile current;
    set_profile_name(current.dirname);
  }
  BasicLog::logging_startup();
  KVX_LOG_NOTICE("kvx-hipd stand-in starting; it joins no overlay").addInt("pid", getpid());

  Standin* standin = new Standin();
  const int status = standin->run();
  // A client thread still in its handshake is not waited for (its end would
  // take the handshake's time): the process ends around it.
  const bool leaveClient = standin->clientRunning();
  if (!leaveClient) delete standin;
  BasicLog::logging_shutdown();
  fflush(stdout);
  if (leaveClient) _exit(status);
  return status;
}
