// The per-user socket over which a second start of the application hands its
// invitation URL to the running instance.
#include "UrlHandover.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "bind " + path + ": " + strerror(errno);
    ::close(fd);
    return false;
  }
  // The folder (mode 0700) already keeps others out; the mode says so too.
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || ::listen(fd, kHandoverBacklog) != 0) {
    error = "listen " + path + ": " + strerror(errno);
    ::close(fd);
    unlink(path.c_str());
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  return true;
}

bool HandoverServer::takeOne(HandoverMessage& out) {
  out = HandoverMessage();
  if (m_fd < 0) return false;
  int conn;
  do {
    conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (conn < 0 && errno == EINTR);
  if (conn < 0) return false;
  FileUtils::ScopedFd held(conn);

  out.peerUid = peer_uid(conn);
  if (out.peerUid != static_cast<long long>(geteuid())) {
    out.kind = HandoverMessage::Refused;
    return true;
  }
  const long long deadline = get_monotonic_time() + static_cast<long long>(kHandoverServerReadMs) * 1000;
  const std::string header = kHandoverHeader;
  std::string message;
  if (!read_to_end(conn, message, header.size() + kMaxHandoverUrlBytes, deadline) ||
      message.size() > header.size() + kMaxHandoverUrlBytes || message.compare(0, header.size(), header) != 0 ||
      message.find('\0') != std::string::npos) {
    out.kind = HandoverMessage::Malformed;
    return true;
  }
  out.kind = HandoverMessage::Url;
  out.url = message.substr(header.size());
  send_all(conn, kHandoverAck, deadline);
  return true;
}

void HandoverServer::takeWaiting(const std::function<void(const char* url)>& onUrl,
                                 const std::function<void(long long uid)>& onRefused) {
  HandoverMessage message;
  while (takeOne(message)) {
    switch (message.kind) {
      case HandoverMessage::Url: onUrl(message.url.c_str()); break;
      case HandoverMessage::Malformed: onUrl(nullptr); break;
      case HandoverMessage::Refused: onRefused(message.peerUid); break;
    }
  }
}

void HandoverServer::close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  // Remove the socket only when it is still ours (not a newer instance's).
  struct stat st;
  if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) unlink(m_path.c_str());
  m_path.clear();
}
