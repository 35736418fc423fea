// The test's polkit: the far side of tests/progs/pkexec_standin, which a
// test mounts over /usr/bin/pkexec for a program running as an ordinary
// user. The program runs "pkexec <issuer> issue" as pkexec is meant to be
// used; the stand-in client hands the request to this object, which runs in
// the (root) test process and, for a request of the allowed user naming the
// allowed issuer, runs the real issuer as root with "--uid" set to the
// caller's user and "--pid" to the process that ran pkexec (the issuer's
// requester, as under the real pkexec). The issuer's output and exit
// status go back as the client's. Nobody is asked for a password.
//
// Header-only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "TimeUtils.h"

namespace testsupport {

class PolkitStandin {
 public:
  PolkitStandin() = default;
  ~PolkitStandin() { stop(); }
  PolkitStandin(const PolkitStandin&) = delete;
  PolkitStandin& operator=(const PolkitStandin&) = delete;

  // Serves socketPath (made reachable for everyone: the callers are checked
  // by their user ID) for requests of allowedUid to run issuer; env is the
  // issuer's whole environment.
  bool start(const std::string& socketPath, const std::string& issuer, uid_t allowedUid,
             const std::vector<std::string>& env) {
    m_issuer = issuer;
    m_allowed = allowedUid;
    m_env = env;
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_fd < 0 || socketPath.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    unlink(socketPath.c_str());
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(socketPath.c_str(), 0666) != 0 ||
        listen(m_fd, 4) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
      return false;
    }
    m_thread = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    if (m_thread.joinable()) {
      ssize_t ignored = write(m_wake[1], "x", 1);
      (void)ignored;
      m_thread.join();
    }
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // Requests run, as "<mode> uid=<uid> status=<exit status>" lines.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }

 private:
  static long long parent_of(long long pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long long ppid = -1;
    rest >> state >> ppid;
    return ppid;
  }

  static std::string read_all(int fd, long long deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      long long left = (deadline - get_monotonic_time()) / 1000;
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      close(conn);
    }
  }

  void answer(int conn) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != m_allowed) return;
    const long long deadline = get_monotonic_time() + 20000000LL;
    const std::string request = read_all(conn, deadline);
    // The arguments, one a line, up to an empty line; then standard input.
    std::vector<std::string> args;
    size_t at = 0;
    for (;;) {
      size_t eol = request.find('\n', at);
      if (eol == std::string::npos) return;
      std::string line = request.substr(at, eol - at);
      at = eol + 1;
      if (line.empty()) break;
      args.push_back(line);
    }
    const std::string input = request.substr(at);
    if (args.size() != 2 || args[0] != m_issuer || (args[1] != "issue" && args[1] != "release")) return;

    std::vector<std::string> argvText{m_issuer, args[1], "--uid", std::to_string(cred.uid)};
    if (args[1] == "issue") {
      argvText.push_back("--pid");
      argvText.push_back(std::to_string(parent_of(cred.pid)));
    }
    std::string out;
    const int status = run(argvText, input, out, deadline);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_requests.push_back(args[1] + " uid=" + std::to_string(cred.uid) + " status=" + std::to_string(status));
    }
    const std::string reply = std::to_string(status) + "\n" + out;
    ssize_t ignored = send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

  // Runs argv as this (root) process with m_env, input on its standard
  // input; its exit status, 128 + signal, or 127 when it did not run.
  int run(const std::vector<std::string>& argvText, const std::string& input, std::string& out, long long deadline) {
    int in[2], outPipe[2];
    if (pipe2(in, O_CLOEXEC) != 0) return 127;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return 127;
    }
    std::vector<std::string> argvCopy = argvText, envCopy = m_env;
    std::vector<char*> argv, envp;
    for (std::string& s : argvCopy) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string& s : envCopy) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(outPipe[1], 1);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(outPipe[1]);
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
    close(in[1]);
    out = read_all(outPipe[0], deadline);
    close(outPipe[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string m_issuer;
  uid_t m_allowed = 0;
  std::vector<std::string> m_env;
  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

}  // namespace testsupport
