// Loads that a local user or a busy system log bring, shared by the
// end-to-end tests and the benchmarks: a user's loops that connect to a
// Unix socket and close at once, and a system log reader (a datagram socket)
// that takes what it is sent at full speed or at a set pace. Header-only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline bool unix_address_of(sockaddr_un& addr, const std::string& path) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// A child that becomes uid (group of the same number, no supplementary
// groups) and runs loops threads, each connecting to path and closing at
// once, again and again, for seconds. Its pid (wait for it with
// end_connect_churn), -1 when it could not be made.
inline pid_t start_connect_churn(const std::string& path, int uid, int loops, double seconds) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const gid_t g = static_cast<gid_t>(uid);
  const uid_t u = static_cast<uid_t>(uid);
  if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) _exit(2);
  sockaddr_un addr;
  if (!unix_address_of(addr, path)) _exit(3);
  std::atomic<long> connects{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++connects;
        close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  _exit(connects.load() > 0 ? 0 : 4);
}

// Waits for the churn child: true when it made at least one connection.
inline bool end_connect_churn(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A datagram socket bound at a path, read by a thread of its own: every
// datagram at once (perSecond 0), or about perSecond a second, as a busy
// system log would. Counts what it read. Closed (and the path removed) when
// the object ends.
class DatagramReader {
 public:
  DatagramReader(const std::string& path, int perSecond) : m_path(path), m_perSecond(perSecond) {
    sockaddr_un addr;
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (m_fd < 0 || !unix_address_of(addr, path) ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (m_fd >= 0) close(m_fd);
      m_fd = -1;
      return;
    }
    m_thread = std::thread([this] { run(); });
  }
  ~DatagramReader() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    unlink(m_path.c_str());
  }
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  bool valid() const { return m_fd >= 0; }
  long received() const { return m_received.load(); }

 private:
  void run() {
    char buf[65536];
    while (!m_stop.load()) {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      if (recv(m_fd, buf, sizeof buf, 0) > 0) ++m_received;
      if (m_perSecond > 0) std::this_thread::sleep_for(std::chrono::microseconds(1000000 / m_perSecond));
    }
  }

  std::string m_path;
  int m_perSecond;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_received{0};
  std::thread m_thread;
};

}  // namespace testsupport
