// The per-user socket over which a second start of the application hands its
// invitation URL to the running instance.
#include "UrlHandover.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "DatagramConnection.h"  // kMaxSocketPathLength
#include "FileUtils.h"
#include "TimeUtils.h"

namespace {

constexpr int kHandoverBacklog = 8;
constexpr int kConnectRetryMs = 50;

// The peer's user ID of a connected socket; -1 when it cannot be read.
long long peer_uid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return static_cast<long long>(cred.uid);
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  if (path.empty() || path.size() >= kMaxSocketPathLength) return false;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Milliseconds left until the monotonic deadline (microseconds); 0 at or
// past it.
int ms_left(long long deadline) {
  long long left = (deadline - get_monotonic_time()) / 1000;
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, long long deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, const std::string& bytes, long long deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer ends its side, at most limit bytes (one more means
// too long). False on timeout or error.
bool read_to_end(int fd, std::string& out, size_t limit, long long deadline) {
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return true;
  }
}

// Adds fd to the epoll set events, for input.
bool watch(int events, int fd) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(events, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

std::string handover_socket_path(uid_t uid, const std::string& logindRoot) {
  std::string path = user_runtime_folder(uid, 077, logindRoot);
  if (path.empty()) return std::string();
  path += "hip-" + std::to_string(static_cast<unsigned long>(uid)) + ".url";
  return path.size() < kMaxSocketPathLength ? path : std::string();
}

bool url_argument(const std::vector<std::string>& args, std::string& url) {
  url.clear();
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '-') continue;
    url = args[i];
    return true;
  }
  return false;
}

bool instance_lock_held(const std::string& lockPath) {
  if (lockPath.empty() || lockPath[0] != '/') return false;  // no lock folder
  FileUtils::ScopedFd fd(open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

HandoverResult handover_send(const std::string& path, const std::string& url, std::string& error) {
  error.clear();
  sockaddr_un addr;
  if (!fill_address(addr, path)) return HandoverResult::NoInstance;
  FileUtils::ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    error = std::string("socket: ") + strerror(errno);
    return HandoverResult::Failed;
  }
  const long long deadline = get_monotonic_time() + static_cast<long long>(kHandoverClientWaitMs) * 1000;
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return HandoverResult::NoInstance;
    // EAGAIN: the instance's backlog is full; try again shortly.
    if (errno != EAGAIN || ms_left(deadline) == 0) {
      error = std::string("connect: ") + strerror(errno);
      return HandoverResult::Failed;
    }
    usleep(kConnectRetryMs * 1000);
  }
  const long long server = peer_uid(fd.get());
  if (server != static_cast<long long>(geteuid())) {
    error = "the hand-over socket belongs to user " + std::to_string(server) + ", not to this user";
    return HandoverResult::Failed;
  }
  if (!send_all(fd.get(), std::string(kHandoverHeader) + url, deadline) || shutdown(fd.get(), SHUT_WR) != 0) {
    error = "the running instance did not take the URL";
    return HandoverResult::Failed;
  }
  std::string answer;
  if (!read_to_end(fd.get(), answer, 64, deadline) || answer != kHandoverAck) {
    error = "the running instance did not confirm the URL";
    return HandoverResult::Failed;
  }
  return HandoverResult::Delivered;
}

HandoverServer::~HandoverServer() { close(); }

bool HandoverServer::listen(const std::string& path, std::string& error) {
  close();
  error.clear();
  sockaddr_un addr;
  if (!fill_address(addr, path)) {
    error = "no usable socket path";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Only this user's leftover socket goes; the single-instance lock says
    // nobody else listens on it.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      error = "something else is in the way at " + path;
      return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the old socket " + path + ": " + strerror(errno);
      return false;
    }
  }
  const int events = epoll_create1(EPOLL_CLOEXEC);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto fail = [&](const std::string& what) {
    error = what + ": " + strerror(errno);
    for (int made : {fd, timer, events}) {
      if (made >= 0) ::close(made);
    }
    return false;
  };
  if (events < 0 || timer < 0 || fd < 0) return fail("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind " + path);
  // The folder (mode 0700) already keeps others out; the mode says so too.
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || ::listen(fd, kHandoverBacklog) != 0 ||
      !watch(events, fd) || !watch(events, timer)) {
    fail("listen " + path);
    unlink(path.c_str());
    return false;
  }
  m_listen = fd;
  m_events = events;
  m_timer = timer;
  m_path = path;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  return true;
}

void HandoverServer::acceptWaiting(std::vector<HandoverMessage>& out) {
  for (;;) {
    int conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0 && errno == EINTR) continue;
    if (conn < 0) return;  // none waiting (or a connection that went away)
    const long long peer = peer_uid(conn);
    if (peer != static_cast<long long>(geteuid())) {
      ::close(conn);
      HandoverMessage refused;
      refused.kind = HandoverMessage::Refused;
      refused.peerUid = peer;
      out.push_back(refused);
      continue;
    }
    // Enough connections are being read already: this one is not taken.
    if (m_pending.size() >= kMaxPendingHandovers || !watch(m_events, conn)) {
      ::close(conn);
      continue;
    }
    Pending p;
    p.fd = conn;
    p.deadline = get_monotonic_time() + static_cast<long long>(kHandoverServerReadMs) * 1000;
    m_pending.push_back(std::move(p));
  }
}

bool HandoverServer::readSome(Pending& conn, std::vector<HandoverMessage>& out) {
  const std::string header = kHandoverHeader;
  const size_t limit = header.size() + kMaxHandoverUrlBytes;
  char buf[4096];
  bool ended = false;
  for (;;) {
    ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return true;  // the peer went away: nothing complete came
    if (n == 0) {
      ended = true;
      break;
    }
    conn.bytes.append(buf, static_cast<size_t>(n));
    if (conn.bytes.size() > limit) break;
  }
  const bool tooLong = conn.bytes.size() > limit;
  if (!ended && !tooLong) {
    // Out of time: the sender never finished, and nothing was handed over.
    return get_monotonic_time() >= conn.deadline;
  }
  // A connection that only opened and closed (a probe) hands nothing over.
  if (conn.bytes.empty()) return true;
  HandoverMessage message;
  message.peerUid = static_cast<long long>(geteuid());
  if (tooLong || conn.bytes.compare(0, header.size(), header) != 0 || conn.bytes.find('\0') != std::string::npos) {
    message.kind = HandoverMessage::Malformed;
  } else {
    message.kind = HandoverMessage::Url;
    message.url = conn.bytes.substr(header.size());
    // Three bytes into an empty socket buffer: sent at once, or never.
    send(conn.fd, kHandoverAck, strlen(kHandoverAck), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  out.push_back(std::move(message));
  return true;
}

void HandoverServer::armTimer() {
  struct itimerspec when = {};
  if (!m_pending.empty()) {
    long long first = m_pending.front().deadline;
    for (const Pending& p : m_pending) first = std::min(first, p.deadline);
    // Relative, at least a microsecond: a zero value would disarm it.
    const long long left = std::max(1LL, first - get_monotonic_time());
    when.it_value.tv_sec = static_cast<time_t>(left / 1000000);
    when.it_value.tv_nsec = static_cast<long>(left % 1000000) * 1000;
  }
  timerfd_settime(m_timer, 0, &when, nullptr);
}

void HandoverServer::takeReady(std::vector<HandoverMessage>& out) {
  if (m_listen < 0) return;
  uint64_t expirations;
  while (read(m_timer, &expirations, sizeof expirations) > 0) {
  }
  acceptWaiting(out);
  for (size_t i = 0; i < m_pending.size();) {
    if (readSome(m_pending[i], out)) {
      epoll_ctl(m_events, EPOLL_CTL_DEL, m_pending[i].fd, nullptr);
      ::close(m_pending[i].fd);
      m_pending.erase(m_pending.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  armTimer();
}

void HandoverServer::takeWaiting(const std::function<void(const char* url)>& onUrl,
                                 const std::function<void(long long uid)>& onRefused) {
  std::vector<HandoverMessage> messages;
  takeReady(messages);
  for (const HandoverMessage& message : messages) {
    switch (message.kind) {
      case HandoverMessage::Url: onUrl(message.url.c_str()); break;
      case HandoverMessage::Malformed: onUrl(nullptr); break;
      case HandoverMessage::Refused: onRefused(message.peerUid); break;
    }
  }
}

void HandoverServer::close() {
  for (const Pending& p : m_pending) ::close(p.fd);
  m_pending.clear();
  for (int* fd : {&m_timer, &m_events}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (m_listen < 0) return;
  ::close(m_listen);
  m_listen = -1;
  // Remove the socket only when it is still ours (not a newer instance's).
  struct stat st;
  if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) unlink(m_path.c_str());
  m_path.clear();
}
