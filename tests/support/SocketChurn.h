// Loads that a local user or a busy system log bring, shared by the
// end-to-end tests and the benchmarks: a user's loops that connect to a
// Unix socket and close at once (optionally after half a frame), a user's
// loops that write to brenlod's log with "support logwrite" as fast as it
// answers, and a system log reader (a datagram socket) that takes what it
// is sent at full speed or at a set pace. Header-only.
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
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HipControlProtocol.h"
#include "Messages.h"  // frame

namespace testsupport {

inline bool unix_address_of(sockaddr_un& addr, const std::string& path) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// In a forked child: becomes uid (group of the same number, no
// supplementary groups). False when a step failed.
inline bool become_uid(int uid) {
  const gid_t g = static_cast<gid_t>(uid);
  const uid_t u = static_cast<uid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(g, g, g) == 0 && setresuid(u, u, u) == 0;
}

// The start of a frame of the control socket that never ends: a header
// announcing 64 bytes, then 12 of them.
inline const std::string& half_frame() {
  static const std::string text = "0x00000040\n{\"protocol\":";
  return text;
}

// A child that becomes uid and runs body on loops threads until seconds
// have passed: body(index, end, addr) returns how often it succeeded; the
// child ends with 0 when any did. Its pid, -1 when it could not be made.
template <typename Body>
inline pid_t start_user_loops(const std::string& path, int uid, int loops, double seconds, Body body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!become_uid(uid)) _exit(2);
  sockaddr_un addr;
  if (!unix_address_of(addr, path)) _exit(3);
  std::atomic<long> succeeded{0};
  const std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    threads.emplace_back([&, i] { succeeded += body(i, end, addr); });
  }
  for (std::thread& t : threads) t.join();
  _exit(succeeded.load() > 0 ? 0 : 4);
}

// A child that becomes uid (group of the same number, no supplementary
// groups) and runs loops threads, each connecting to path and closing at
// once (after writing send, when not empty), again and again, for seconds.
// Its pid (wait for it with end_connect_churn), -1 when it could not be
// made.
inline pid_t start_connect_churn(const std::string& path, int uid, int loops, double seconds,
                                 const std::string& send = std::string()) {
  return start_user_loops(path, uid, loops, seconds,
                          [&](int, std::chrono::steady_clock::time_point end, const sockaddr_un& addr) {
                            long connects = 0;
                            while (std::chrono::steady_clock::now() < end) {
                              const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                              if (fd < 0) continue;
                              if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                                ++connects;
                                if (!send.empty()) (void)::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
                              }
                              close(fd);
                            }
                            return connects;
                          });
}

// Waits for the churn child: true when it made at least one connection.
inline bool end_connect_churn(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace flood_detail {

inline bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one frame's payload (waiting at most 30 s in all); false when the
// peer closed or did not answer.
inline bool read_frame(int fd, std::string& buffered, std::string& payload) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (buffered.size() >= 11) {
      const size_t length = strtoul(buffered.substr(2, 8).c_str(), nullptr, 16);
      if (buffered.size() >= 11 + length) {
        payload = buffered.substr(11, length);
        buffered.erase(0, 11 + length);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace flood_detail

// A "harbix_CLI" session with brenlod at addr on a new socket: fd and the
// session ID; the ID is empty (and fd closed) when it could not be made.
inline std::string open_cli_session(int& fd, const sockaddr_un& addr, std::string& buffered) {
  const std::string protocol = "\"protocol\":\"" HIPCONTROL_PROTOCOL_ID "\"";
  std::string payload;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            flood_detail::write_all(fd, frame(
                "{" + protocol + ",\"control\":\"session.hello\",\"client_transmit\":\"t\",\"client_receive\":\"r\","
                "\"client_name\":\"flood\",\"interface_name\":\"harbix_CLI\"}")) &&
            flood_detail::read_frame(fd, buffered, payload);
  const size_t at = payload.find("\"session\":");
  const size_t open = at == std::string::npos ? at : payload.find('"', at + 10);
  const size_t shut = open == std::string::npos ? open : payload.find('"', open + 1);
  ok = ok && shut != std::string::npos;
  if (!ok) {
    close(fd);
    fd = -1;
    return std::string();
  }
  return payload.substr(open + 1, shut - open - 1);
}

// The frame of one "flatCLI" command (the JSON text of its "command_args"
// array) on the session.
inline std::string cli_request_frame(const std::string& session, const std::string& id, const std::string& args) {
  const std::string protocol = "\"protocol\":\"" HIPCONTROL_PROTOCOL_ID "\"";
  return frame("{" + protocol + ",\"control\":\"message.request\",\"session\":\"" + session +
               "\",\"interface\":\"harbix_CLI\",\"method\":\"flatCLI\",\"request\":\"" + id +
               "\",\"data\":{\"command_args\":" + args + "}}");
}
// One such command on the session, and its reply: false when none came;
// reply (when given) receives the reply's payload.
inline bool cli_request(int fd, const std::string& session, const std::string& id, const std::string& args,
                        std::string& buffered, std::string* reply = nullptr) {
  std::string payload;
  return flood_detail::write_all(fd, cli_request_frame(session, id, args)) &&
         flood_detail::read_frame(fd, buffered, reply != nullptr ? *reply : payload);
}

// A child that becomes uid and runs loops threads, each holding a session
// with brenlod at path and sending commands, the next as soon as the reply
// is in, for seconds (a new session when brenlod closes one): each command
// is the JSON text of its "command_args" array, taken in turn. A loop that
// a busy machine started late, or whose first reply is slow, goes on until
// it has one answer (a minute more at most). Its pid (wait for it with
// end_request_flood), -1 when it could not be made.
inline pid_t start_request_flood(const std::string& path, int uid, int loops, double seconds,
                                 const std::vector<std::string>& commands) {
  return start_user_loops(path, uid, loops, seconds, [&](int i, std::chrono::steady_clock::time_point end,
                                                         const sockaddr_un& addr) {
    long answered = 0, n = 0;
    const auto going = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now < end || (answered == 0 && now < end + std::chrono::seconds(60));
    };
    while (going()) {
      int fd = -1;
      std::string buffered;
      const std::string session = open_cli_session(fd, addr, buffered);
      bool ok = !session.empty();
      while (ok && going()) {
        const std::string id = "F-" + std::to_string(i) + "-" + std::to_string(++n);
        ok = cli_request(fd, session, id, commands[static_cast<size_t>(n) % commands.size()], buffered);
        if (ok) ++answered;
      }
      if (fd >= 0) close(fd);
    }
    return answered;
  });
}

// A child that becomes uid and sends each of commands once, in order, on one
// session, each when the last is answered. Its pid (wait for it with
// end_request_flood: true when every one was answered), -1 when it could not
// be made.
inline pid_t start_request_sequence(const std::string& path, int uid, const std::vector<std::string>& commands) {
  return start_user_loops(path, uid, 1, 0, [&](int, std::chrono::steady_clock::time_point, const sockaddr_un& addr) {
    int fd = -1;
    std::string buffered;
    const std::string session = open_cli_session(fd, addr, buffered);
    long answered = 0;
    for (size_t n = 0; !session.empty() && n < commands.size(); ++n) {
      if (!cli_request(fd, session, "S-" + std::to_string(n), commands[n], buffered)) break;
      ++answered;
    }
    if (fd >= 0) close(fd);
    return answered == static_cast<long>(commands.size()) ? 1L : 0L;
  });
}

// Waits for the flood child: true when brenlod answered it at least once.
inline bool end_request_flood(pid_t pid) { return end_connect_churn(pid); }

// The JSON text of an array of count copies of element (JSON text), written
// without blanks.
inline std::string json_list(const std::string& element, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += element;
  }
  return text + "]";
}

// The "command_args" of "support logwrite" with jsonText (written as in a
// JSON string) as its text.
inline std::string logwrite_command(const std::string& jsonText) {
  return "[\"support\",\"logwrite\",\"" + jsonText + "\"]";
}

// Commands whose texts are made of what the redaction looks for, each about
// bytes long as JSON (a frame towards brenlod holds at most 1 MiB): private
// key markers without an END (with blanks, with a tab, glued, with a base64
// word after each), a long word followed by empty secret pairs, one
// argument of many lines of secret markup, brackets nested deeper than JSON
// is read before one long string, and words that each follow "password" as
// its value, all distinct (with a tab; with DEL bytes). For
// start_request_flood.
inline std::vector<std::string> hostile_commands(size_t bytes) {
  auto repeated = [bytes](const std::string& unit) {
    std::string text;
    while (text.size() + unit.size() < bytes) text += unit;
    return text;
  };
  std::string emptyPairs = logwrite_command(std::string(bytes / 2, 'a'));
  emptyPairs.pop_back();
  while (emptyPairs.size() + 10 < bytes) emptyPairs += ",\"auth=\"";
  std::string nested = std::string(513, '[') + "\\\"\\\\q";
  while (nested.size() + 64 < bytes) nested += "a_";
  nested += "_password=\\\"";
  // Distinct values: a count in letters, then what follows it.
  auto secretWords = [bytes](const std::string& after) {
    std::string command = "[\"settings\",\"read\"";
    for (unsigned i = 0;; ++i) {
      std::string value;
      for (unsigned n = i, k = 0; k < 5; ++k, n /= 26) value += static_cast<char>('a' + n % 26);
      const std::string pair = ",\"password\",\"" + value + after + "\"";
      if (command.size() + pair.size() + 1 > bytes) break;
      command += pair;
    }
    return command + "]";
  };
  return {logwrite_command(repeated("-----BEGIN PRIVATE KEY----- ")),
          logwrite_command(repeated("-----BEGIN\\tPRIVATE KEY-----")),
          logwrite_command(repeated("-----BEGIN RSA PRIVATE KEY-----MIIEvQIBADANBgkqhkiG9w0BAQEFAASC ")),
          emptyPairs + "]",
          logwrite_command(repeated("<pin>\\n")),
          logwrite_command(nested),
          secretWords("QRSTUVWXYZK\\t"),
          secretWords(std::string(200, '\x7f'))};
}

// start_request_flood with "support logwrite" and a text of textBytes bytes.
inline pid_t start_logwrite_flood(const std::string& path, int uid, int loops, double seconds, size_t textBytes) {
  return start_request_flood(path, uid, loops, seconds, {logwrite_command(std::string(textBytes, 'f'))});
}

// Waits for the flood child: true when brenlod answered it at least once.
inline bool end_logwrite_flood(pid_t pid) { return end_connect_churn(pid); }

// A datagram socket bound at a path, read by a thread of its own: every
// datagram at once (perSecond 0), or about perSecond a second, as a busy
// system log would. Counts what it read and keeps the last kept datagrams
// (none by default). While held it reads nothing (a system log that hangs:
// once its queue is full, a sender waits). Closed (and the path removed)
// when the object ends.
class DatagramReader {
 public:
  DatagramReader(const std::string& path, int perSecond, size_t kept = 0)
      : m_path(path), m_perSecond(perSecond), m_kept(kept) {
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
  void hold(bool held) { m_held.store(held); }
  // The last datagrams read (at most kept), oldest first, as syslog(3) wrote
  // them ("<pri>" first).
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_texts;
  }

 private:
  void run() {
    char buf[65536];
    while (!m_stop.load()) {
      if (m_held.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        ++m_received;
        if (m_kept > 0) {
          std::lock_guard<std::mutex> hold(m_mutex);
          if (m_texts.size() >= m_kept) m_texts.erase(m_texts.begin());
          m_texts.emplace_back(buf, static_cast<size_t>(n));
        }
      }
      if (m_perSecond > 0) std::this_thread::sleep_for(std::chrono::microseconds(1000000 / m_perSecond));
    }
  }

  std::string m_path;
  int m_perSecond;
  size_t m_kept;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_held{false};
  std::atomic<long> m_received{0};
  std::mutex m_mutex;
  std::vector<std::string> m_texts;  // under m_mutex
  std::thread m_thread;
};

}  // namespace testsupport
