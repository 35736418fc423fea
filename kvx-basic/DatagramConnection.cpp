// Framed Unix-domain connections, the listener and the client handshake.
#include "DatagramConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "BasicLog.h"
#include "FileUtils.h"
#include "HipControlProtocol.h"
#include "StringUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "jsParse.h"

KVX_LOG_SOURCE(BasicLog::LOGGERNAME_CTLD)

namespace {

long long ptr_id(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

// A write that failed with errno. A peer that has gone (it closed, or was
// stopped) is no error of the daemon's: a DEBUG line of that peer's.
void log_write_error(int fd) {
  if (errno == EPIPE || errno == ECONNRESET) {
    KVX_LOG_DEBUG("write to a domain socket whose peer has gone").addInt("fd", fd).addErrno();
  } else {
    KVX_LOG_ERROR("write error on domain socket").addInt("fd", fd).addErrno();
  }
}

bool path_is_usable(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  return strlen(path) < kMaxSocketPathLength;
}

// Zeroes the address; copies the path only when it is usable, so a refused
// path leaves an empty address that connect and bind reject.
void init_sockaddr_un(sockaddr_un* addr, const char* path) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path_is_usable(path)) memcpy(addr->sun_path, path, strlen(path));
}

void fd_set_nonblock(int fd) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    KVX_LOG_DEBUG("DomainSocketConnection: could not get flags").addInt("fd", fd);
    return;
  }
  int status = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  KVX_LOG_DEBUG("DomainSocketConnection: set O_NONBLOCK").addInt("fd", fd).addInt("status", status);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
    KVX_LOG_TRACE("setsockopt SO_KEEPALIVE failed").addInt("fd", fd).addErrno();
  } else {
    KVX_LOG_TRACE("successfully setsockopt SO_KEEPALIVE").addInt("fd", fd);
  }
}

// The peer's user and process IDs from the kernel; 0, or errno when they
// cannot be read (uid and pid then -1).
int read_peer_credentials(int fd, long long& uid, long long& pid) {
  uid = -1;
  pid = -1;
  ucred cred;
  socklen_t len = sizeof(cred);
  memset(&cred, 0, sizeof(cred));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno != 0 ? errno : EINVAL;
  if (len != sizeof(cred)) return EINVAL;
  uid = static_cast<long long>(static_cast<uint32_t>(cred.uid));
  pid = cred.pid;
  return 0;
}

// The envelope of a message: what a frame refused for its values keeps.
const char* const kEnvelopeFields[] = {"protocol", "control", "session", "interface", "method", "request", nullptr};

// The object handed over for a frame that held more than limit values: its
// envelope's string fields and CONTROL_FRAME_REFUSED_FIELD; NULL when the
// payload is not an object.
jsObject* refused_frame(const std::string& payload, int limit) {
  jsObject* refused = jsTools::parseRootStrings(payload.c_str(), static_cast<int>(payload.size()), kEnvelopeFields);
  if (refused != nullptr) {
    refused->add_string(CONTROL_FRAME_REFUSED_FIELD, "more than " + std::to_string(limit) + " values in one message");
  }
  return refused;
}

// Milliseconds left until deadline (monotonic microseconds), never negative.
int ms_left(long long deadline) {
  long long left = deadline - get_monotonic_time();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999) / 1000);
}

}  // namespace

// ---------------------------------------------------------------------------
// MessageConnectionBase

MessageConnectionBase::~MessageConnectionBase() {}

bool MessageConnectionBase::waitForInput(int timeoutMs) {
  int fd = getFD();
  if (fd < 0) return true;
  pollfd p = {fd, POLLIN, 0};
  int rc = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  return rc != 0;
}

// ---------------------------------------------------------------------------
// DomainSocketConnection

DomainSocketConnection::DomainSocketConnection()
    : m_fd(-1), m_peerUID(-1), m_peerPID(-1), m_buffered(0), m_pending(-1),
      m_maxFrame(kMaxFrameLengthDefault), m_maxValues(0), m_writeTimeoutMs(kWriteTimeoutMs),
      m_connectedAt(get_monotonic_time()), m_lastFrameAt(0), m_queuedWrites(false), m_accepted(false), m_outOffset(0),
      m_outBytes(0), m_outProgressAt(0), m_startCharge(BasicLog::NO_USER), m_endCharge(BasicLog::NO_USER),
      m_keepWhenFull(false) {}

DomainSocketConnection* DomainSocketConnection::allocate() {
  return new (std::nothrow) DomainSocketConnection();
}

long long DomainSocketConnection::chargedUser() const { return m_accepted ? chargedUID() : BasicLog::NO_USER; }

long long DomainSocketConnection::chargedUID() const {
  // A peer a user's request stopped: what its connection does up to its end
  // (its last messages, the end of file, the close) is that user's.
  long long end = m_endCharge.load();
  if (end == BasicLog::NO_USER && m_accepted && m_peerPID > 0) {
    end = BasicLog::child_connection_charge(m_peerPID);
    if (end != BasicLog::NO_USER) m_endCharge.store(end);
  }
  if (end != BasicLog::NO_USER) return end;
  const long long start = m_startCharge.load();
  return start != BasicLog::NO_USER ? start : m_peerUID;
}

void DomainSocketConnection::endStartCharge() {
  if (m_startCharge.exchange(BasicLog::NO_USER) != BasicLog::NO_USER) BasicLog::end_child_start_charge(m_peerPID);
}

void DomainSocketConnection::chargeResponse(const std::string& requestID, long long uid) {
  constexpr size_t kMaxResponseCharges = 32;
  ScopedLock hold(m_mutex);
  if (m_responseCharges.size() >= kMaxResponseCharges) m_responseCharges.erase(m_responseCharges.begin());
  m_responseCharges.emplace_back(requestID, uid);
}

bool DomainSocketConnection::responseChargeLocked(const jsObject& message, bool take, long long& uid, ScopedLock&) {
  if (m_responseCharges.empty()) return false;
  const jsNode* control = message.cased_value("control");
  const jsNode* request = message.cased_value("request");
  if (control == nullptr || !control->is_string() || control->as_string()->value() != HIPCONTROL_MESSAGE_RESPONSE ||
      request == nullptr || !request->is_string()) {
    return false;
  }
  for (auto it = m_responseCharges.begin(); it != m_responseCharges.end(); ++it) {
    if (it->first != request->as_string()->value()) continue;
    uid = it->second;
    if (take) m_responseCharges.erase(it);
    return true;
  }
  return false;
}

bool DomainSocketConnection::messageCharge(const jsObject& message, bool take, long long& uid) {
  ScopedLock hold(m_mutex);
  return responseChargeLocked(message, take, uid, hold);
}

void DomainSocketConnection::setKeepWhenFull(bool keep) {
  ScopedLock hold(m_mutex);
  m_keepWhenFull = keep;
}

DomainSocketConnection::~DomainSocketConnection() {
  BasicLog::OnBehalfOf onBehalf(chargedUser());
  if (m_endCharge.load() != BasicLog::NO_USER) BasicLog::end_child_connection_charge(m_peerPID);
  ScopedLock hold(m_mutex);
  _close(hold, "DomainSocketConnection dtor");
  for (PacketData* chunk : m_recv) delete chunk;
  m_recv.clear();
  m_buffered = 0;
}

bool DomainSocketConnection::client_connect(ScopedPtr<DomainSocketConnection>& out, const char* path) {
  return client_connect_within(out, path, 0);
}

bool DomainSocketConnection::client_connect_within(ScopedPtr<DomainSocketConnection>& out, const char* path,
                                                   int timeoutMs) {
  out.clear();
  // errno always tells why: a caller waits again only for a full listen queue.
  if (!path_is_usable(path)) {
    errno = path == nullptr || *path == '\0' ? EINVAL : ENAMETOOLONG;
    return false;
  }
  sockaddr_un addr;
  init_sockaddr_un(&addr, path);
  // Without a time to wait, non-blocking before connect: a server whose
  // backlog is full makes the connect fail with EAGAIN instead of hanging
  // the caller. With one, blocking, with the send timeout as the connect's
  // limit: a connect that finds the queue full sleeps until the server
  // takes one off it.
  const bool waits = timeoutMs > 0;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return false;
  const long long deadline = get_monotonic_time() + static_cast<long long>(timeoutMs) * 1000;
  int rc = -1;
  for (;;) {
    if (waits) {
      const int left = ms_left(deadline);
      const timeval limit = {left / 1000, (left % 1000) * 1000};
      if (left <= 0) {
        errno = EAGAIN;
        break;
      }
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) break;
    }
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (rc == 0 || errno != EINTR) break;
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;  // the caller tells a full listen queue (EAGAIN) from the rest
    return false;
  }
  if (waits) {
    const timeval none = {0, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  fd_set_nonblock(fd);
  DomainSocketConnection* conn = allocate();
  if (conn == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return false;
  }
  KVX_LOG_TRACE("DomainSocketConnection::client_connect").addInt("ptr", ptr_id(conn)).addInt("fd", fd);
  conn->m_fd = fd;
  conn->m_maxFrame = kMaxFrameLengthClient;
  out.take(conn);
  return true;
}

bool DomainSocketConnection::from_listener(ScopedPtr<DomainSocketConnection>& out, int fd) {
  out.clear();
  if (fd < 0) return false;
  long long uid, pid;
  const int credsErrno = read_peer_credentials(fd, uid, pid);
  return wrap_accepted(out, fd, uid, pid, credsErrno);
}

bool DomainSocketConnection::wrap_accepted(ScopedPtr<DomainSocketConnection>& out, int fd, long long uid,
                                           long long pid, int credsErrno) {
  out.clear();
  if (fd < 0) return false;
  // Everything this connection logs is its peer's doing, or, while it sets
  // up its session, the doing of the user whose request started the peer.
  const long long start = BasicLog::child_start_charge(pid);
  BasicLog::OnBehalfOf onBehalf(start != BasicLog::NO_USER ? start : uid);
  DomainSocketConnection* conn = allocate();
  if (conn == nullptr) {
    ::close(fd);
    return false;
  }
  KVX_LOG_TRACE("DomainSocketConnection::from_listener").addInt("ptr", ptr_id(conn)).addInt("fd", fd);
  conn->m_fd = fd;
  conn->m_peerUID = uid;
  conn->m_peerPID = pid;
  conn->m_accepted = true;
  conn->m_startCharge.store(start);
  if (credsErrno != 0) {
    errno = credsErrno;
    KVX_LOG_WARN("failed to retrieve peer credentials from domain socket").addInt("fd", fd).addErrno();
  }
  KVX_LOG_INFO("accepted connection").addInt("clientUID", static_cast<int32_t>(conn->m_peerUID));
  out.take(conn);
  return true;
}

DomainSocketConnection* DomainSocketClientConnect(const char* path) {
  ScopedPtr<DomainSocketConnection> conn;
  if (!DomainSocketConnection::client_connect(conn, path)) return nullptr;
  return conn.detach();
}

bool DomainSocketConnection::validSender() const {
  ScopedLock hold(m_mutex);
  return m_fd >= 0;
}

bool DomainSocketConnection::validReceiver() const {
  ScopedLock hold(m_mutex);
  return m_fd >= 0;
}

void DomainSocketConnection::setMaxFrameLength(int maxLength) {
  if (maxLength < 1) return;
  ScopedLock hold(m_mutex);
  m_maxFrame = maxLength;
}

void DomainSocketConnection::setWriteTimeoutMs(int timeoutMs) {
  if (timeoutMs < 1) return;
  ScopedLock hold(m_mutex);
  m_writeTimeoutMs = timeoutMs;
}

int DomainSocketConnection::receiveChunkCount() const {
  ScopedLock hold(m_mutex);
  return static_cast<int>(m_recv.size());
}

int DomainSocketConnection::maxFrameLength() const {
  ScopedLock hold(m_mutex);
  return m_maxFrame;
}

void DomainSocketConnection::setMaxFrameValues(int maxValues) {
  ScopedLock hold(m_mutex);
  m_maxValues = maxValues > 0 ? maxValues : 0;
}

int DomainSocketConnection::maxFrameValues() const {
  ScopedLock hold(m_mutex);
  return m_maxValues;
}

void DomainSocketConnection::close(const char* reason) {
  BasicLog::OnBehalfOf onBehalf(chargedUser());
  ScopedLock hold(m_mutex);
  _close(hold, reason);
}

void DomainSocketConnection::_close(ScopedLock&, const char* reason) {
  KVX_LOG_TRACE("DomainSocketConnection::close")
      .addInt("ptr", ptr_id(this))
      .addInt("fd", m_fd)
      .add("reason", reason);
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_out.clear();
  m_outOffset = 0;
  m_outBytes = 0;
  m_outProgressAt = 0;
}

void DomainSocketConnection::setQueuedWrites(bool queued) {
  ScopedLock hold(m_mutex);
  m_queuedWrites = queued;
}

long long DomainSocketConnection::outgoingBytes() const {
  ScopedLock hold(m_mutex);
  return m_outBytes;
}

long long DomainSocketConnection::outgoingProgressAt() const {
  ScopedLock hold(m_mutex);
  return m_outBytes > 0 ? m_outProgressAt : 0;
}

long long DomainSocketConnection::flushOutgoing() {
  BasicLog::OnBehalfOf onBehalf(chargedUser());
  ScopedLock hold(m_mutex);
  if (m_fd < 0) return -1;
  flush_queue(hold);
  return m_fd < 0 ? -1 : m_outBytes;
}

bool DomainSocketConnection::flush_queue(ScopedLock&) {
  while (!m_out.empty() && m_fd >= 0) {
    const std::string& head = m_out.front();
    ssize_t n = send(m_fd, head.data() + m_outOffset, head.size() - m_outOffset, MSG_NOSIGNAL);
    if (n > 0) {
      m_outOffset += static_cast<size_t>(n);
      m_outBytes -= n;
      m_outProgressAt = get_monotonic_time();
      if (m_outOffset == head.size()) {
        m_out.pop_front();
        m_outOffset = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The peer has gone: what it did not take can no longer reach it. The
    // next read notices the end of the connection.
    log_write_error(m_fd);
    m_out.clear();
    m_outOffset = 0;
    m_outBytes = 0;
    m_outProgressAt = 0;
    return false;
  }
  return true;
}

bool DomainSocketConnection::queue_frame(const std::string& header, const char* payload, int length,
                                         ScopedLock& hold) {
  const size_t headerLength = header.size();
  const size_t size = headerLength + static_cast<size_t>(length);
  // Whatever the peer does, the connection never holds more than the bound
  // for it: a frame that cannot fit even an empty queue is refused whole,
  // before any of it reaches the socket.
  if (static_cast<long long>(size) > kOutgoingQueueLimit) {
    KVX_LOG_WARN("refusing a frame longer than a connection holds for its peer")
        .addInt("fd", m_fd)
        .addInt("length", static_cast<long long>(size))
        .addInt("limit", kOutgoingQueueLimit)
        .addInt("uid", m_peerUID)
        .addInt("pid", m_peerPID);
    return false;
  }
  if (!flush_queue(hold)) return false;
  if (!m_out.empty()) {
    if (m_outBytes + static_cast<long long>(size) > kOutgoingQueueLimit) {
      if (m_keepWhenFull) {
        KVX_LOG_WARN("refusing a frame, its peer has not yet read what is queued for it")
            .addInt("fd", m_fd)
            .addInt("length", static_cast<long long>(size))
            .addInt("queued", m_outBytes)
            .addInt("limit", kOutgoingQueueLimit)
            .addInt("uid", m_peerUID)
            .addInt("pid", m_peerPID);
        return false;
      }
      KVX_LOG_WARN("closing connection, its peer does not read what is sent to it")
          .addInt("fd", m_fd)
          .addInt("queued", m_outBytes)
          .addInt("limit", kOutgoingQueueLimit)
          .addInt("uid", m_peerUID)
          .addInt("pid", m_peerPID);
      _close(hold, "outgoing queue full");
      return false;
    }
    std::string frame;
    frame.reserve(size);
    frame.append(header);
    frame.append(payload, static_cast<size_t>(length));
    m_outBytes += static_cast<long long>(size);
    m_out.push_back(std::move(frame));
    return true;  // written behind what is ahead of it
  }

  // Nothing ahead of it: the socket takes what it can straight from the
  // caller's bytes, header and payload in one call, and only the rest is
  // copied into the queue.
  size_t written = 0;
  while (written < size) {
    iovec parts[2];
    int count = 0;
    if (written < headerLength) {
      parts[count++] = iovec{const_cast<char*>(header.data()) + written, headerLength - written};
      parts[count++] = iovec{const_cast<char*>(payload), static_cast<size_t>(length)};
    } else {
      const size_t done = written - headerLength;
      parts[count++] = iovec{const_cast<char*>(payload) + done, static_cast<size_t>(length) - done};
    }
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(m_fd, &message, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer has gone; the next read notices the end of the connection.
    log_write_error(m_fd);
    return false;
  }
  if (written == size) return true;
  std::string rest;
  rest.reserve(size - written);
  if (written < headerLength) {
    rest.append(header, written, std::string::npos);
    rest.append(payload, static_cast<size_t>(length));
  } else {
    const size_t done = written - headerLength;
    rest.append(payload + done, static_cast<size_t>(length) - done);
  }
  m_outBytes = static_cast<long long>(rest.size());
  m_outOffset = 0;
  m_outProgressAt = get_monotonic_time();
  m_out.push_back(std::move(rest));
  return true;
}

bool DomainSocketConnection::sendConnectionBytes(const char* data, int length) {
  if (length < 1) return true;
  if (data == nullptr) return false;
  std::string header = "0x";
  std::string digits;
  render_hex32(digits, static_cast<uint32_t>(length), true);
  header += digits;
  header += '\n';
  if (static_cast<size_t>(length) > static_cast<size_t>(INT32_MAX) - header.size()) return false;
  BasicLog::OnBehalfOf onBehalf(chargedUser());
  ScopedLock hold(m_mutex);
  if (m_fd < 0) return false;
  if (m_queuedWrites) return queue_frame(header, data, length, hold);
  // One write for header and payload, so a reader never wakes on a bare header.
  std::string frame;
  frame.reserve(header.size() + static_cast<size_t>(length));
  frame.append(header);
  frame.append(data, static_cast<size_t>(length));
  return fdwrite(frame.data(), static_cast<int>(frame.size()), hold);
}

bool DomainSocketConnection::fdwrite(const char* data, int length, ScopedLock& hold) {
  if (m_fd < 0) return false;
  long long deadline = get_monotonic_time() + static_cast<long long>(m_writeTimeoutMs) * 1000;
  int done = 0;
  while (done < length) {
    ssize_t n = send(m_fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer is not reading: wait for room, but not forever.
      int left = ms_left(deadline);
      if (left > 0) {
        pollfd p = {m_fd, POLLOUT, 0};
        int rc = poll(&p, 1, left);
        if (rc > 0 || (rc < 0 && errno == EINTR)) continue;
      }
      KVX_LOG_ERROR("write timed out on domain socket, closing connection")
          .addInt("fd", m_fd)
          .addInt("timeout_ms", m_writeTimeoutMs)
          .addInt("written", done)
          .addInt("length", length);
      _close(hold, "write timed out");
      return false;
    }
    log_write_error(m_fd);
    return false;
  }
  return true;
}

void DomainSocketConnection::fdread(ScopedLock& hold) {
  // Memory per connection stays bounded: once one largest frame could be
  // complete, the rest waits in the socket until the parser has taken some.
  const long long cap = static_cast<long long>(kFrameHeaderLength) + m_maxFrame;
  while (m_fd >= 0 && m_buffered < cap) {
    // Fill the free end of the newest chunk before making another: a peer
    // that trickles its bytes must not make each one cost a whole chunk.
    PacketData* chunk = nullptr;
    bool fresh = false;
    if (!m_recv.empty()) {
      PacketData* last = m_recv.back();
      if (last->offset + last->remaining < kPacketDataSize) chunk = last;
    }
    if (chunk == nullptr) {
      chunk = new (std::nothrow) PacketData();
      if (chunk == nullptr) return;
      fresh = true;
    }
    const int start = chunk->offset + chunk->remaining;
    ssize_t n = recv(m_fd, chunk->data + start, static_cast<size_t>(kPacketDataSize - start), 0);
    if (n > 0) {
      KVX_LOG_TRACE("read DS packet").addInt("bytes", n);
      chunk->remaining += static_cast<int>(n);
      if (fresh) m_recv.push_back(chunk);
      m_buffered += n;
      continue;
    }
    int err = errno;
    if (fresh) delete chunk;
    if (n == 0) {
      KVX_LOG_TRACE("closing socket after eof").addInt("ptr", ptr_id(this)).addInt("fd", m_fd).addInt("errno", 0);
      _close(hold, "fdread eof");
      return;
    }
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    _close(hold, "fdread error");
    return;
  }
}

int DomainSocketConnection::measure_readbuf(ScopedLock&) const {
  return m_buffered > 0x7fffffff ? 0x7fffffff : static_cast<int>(m_buffered);
}

bool DomainSocketConnection::copy_out(char* buffer, int count, ScopedLock& hold) {
  int copied = 0;
  while (copied < count) {
    if (m_recv.empty()) {
      _close(hold, "bad read measuring");
      return false;
    }
    PacketData* chunk = m_recv.front();
    int take = count - copied;
    if (take > chunk->remaining) take = chunk->remaining;
    memcpy(buffer + copied, chunk->data + chunk->offset, static_cast<size_t>(take));
    chunk->offset += take;
    chunk->remaining -= take;
    copied += take;
    m_buffered -= take;
    if (chunk->remaining == 0) {
      m_recv.pop_front();
      delete chunk;
    }
  }
  return true;
}

bool DomainSocketConnection::frame_ready(ScopedLock&) const {
  if (m_pending >= 0) return m_buffered >= m_pending;
  return m_buffered >= kFrameHeaderLength;
}

long long DomainSocketConnection::lastFrameAt() const {
  ScopedLock hold(m_mutex);
  return m_lastFrameAt;
}

bool DomainSocketConnection::hasBufferedFrame() const {
  ScopedLock hold(m_mutex);
  return m_fd >= 0 && frame_ready(hold);
}

int DomainSocketConnection::readConnectionMessages(std::vector<jsObject*>& out, int limit) {
  BasicLog::OnBehalfOf onBehalf(chargedUser());
  ScopedLock hold(m_mutex);
  if (m_fd < 0) return -4;
  fdread(hold);
  // Once the peer's end has been read no later call parses anything: every
  // complete frame it sent before is taken now, whatever the limit.
  if (m_fd < 0) limit = 0;
  int count = 0;
  for (;;) {
    if (limit > 0 && count >= limit) break;
    if (m_pending >= 0) {
      if (m_buffered < m_pending) break;
      std::string payload(static_cast<size_t>(m_pending), '\0');
      if (m_pending > 0 && !copy_out(&payload[0], m_pending, hold)) break;
      m_pending = -1;
      m_lastFrameAt = get_monotonic_time();
      bool tooMany = false;
      jsNode* value = jsTools::parse(payload.c_str(), static_cast<int>(payload.size()), m_maxValues, tooMany);
      if (tooMany) {
        // Its tree was dropped as soon as it passed the bound; its envelope
        // alone is read again, so that its sender can be told.
        jsObject* refused = refused_frame(payload, m_maxValues);
        if (refused == nullptr) {
          KVX_LOG_WARN("dropping a message that holds too many values")
              .addInt("fd", m_fd)
              .addInt("limit", m_maxValues)
              .addInt("uid", m_peerUID)
              .addInt("pid", m_peerPID);
          break;
        }
        out.push_back(refused);
        ++count;
        continue;
      }
      if (value == nullptr) {
        KVX_LOG_ERROR("received JSON message but could not parse it")
            .addJson("payload", payload);
        break;
      }
      jsObject* object = value->as_object();
      {
        // A response to a request relayed for a user is that user's doing.
        long long charge = BasicLog::NO_USER;
        if (object == nullptr || !responseChargeLocked(*object, false, charge, hold)) charge = chargedUser();
        BasicLog::OnBehalfOf forMessage(charge);
        KVX_LOG_TRACE("accepted JSON message").addJson("payload", payload);
      }
      if (object == nullptr) {
        jsNode::release(value);
        break;
      }
      object->set_field(CONTROL_FRAME_REFUSED_FIELD, nullptr);
      out.push_back(object);
      ++count;
      continue;
    }
    if (m_buffered < kFrameHeaderLength) break;
    char header[kFrameHeaderLength];
    if (!copy_out(header, kFrameHeaderLength, hold)) break;
    if (header[0] != '0' || (header[1] != 'x' && header[1] != 'X') || header[10] != '\n') {
      _close(hold, "no length prefix");
      break;
    }
    KVX_LOG_TRACE("processing length-prefix line").add("text", std::string(header, 10));
    uint32_t length = 0;
    bool digits = true;
    for (int i = 2; i < 10; ++i) {
      int d = hex_to_decimal(header[i]);
      if (d < 0) {
        digits = false;
        break;
      }
      length = (length << 4) | static_cast<uint32_t>(d);
    }
    if (!digits) break;  // header consumed, nothing pending
    if (length >= 0x80000000u || length > static_cast<uint32_t>(m_maxFrame)) {
      KVX_LOG_WARN("frame length exceeds the connection's limit, closing connection")
          .addInt("fd", m_fd)
          .addInt("length", static_cast<long long>(length))
          .addInt("limit", m_maxFrame);
      _close(hold, "frame too long");
      break;
    }
    m_pending = static_cast<int>(length);
  }
  if (count > 0) return count;
  return m_fd < 0 ? -4 : 0;
}

bool DomainSocketConnection::waitForInput(int timeoutMs) {
  long long deadline = get_monotonic_time() + static_cast<long long>(timeoutMs < 0 ? 0 : timeoutMs) * 1000;
  int fd;
  {
    ScopedLock hold(m_mutex);
    if (m_fd < 0) return true;
    if (frame_ready(hold)) return true;
    fd = m_fd;
  }
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, ms_left(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

// ---------------------------------------------------------------------------
// DomainSocketListener

int listen_backlog_max() {
  std::vector<char> bytes;
  if (FileUtils::readBinaryFile(bytes, "/proc/sys/net/core/somaxconn").is_success()) {
    std::string text(bytes.begin(), bytes.end());
    string_trim(text);
    int value = 0;
    if (parse_decimal32(value, text) && value > 0) return value;
  }
  return SOMAXCONN;
}

DomainSocketListener::DomainSocketListener(const char* path, int backlog) : m_fd(-1), m_pausedUntil(0) {
  if (path == nullptr || *path == '\0') return;
  if (!path_is_usable(path)) {
    KVX_LOG_WARN("socket path is too long").add("filename", path).addInt("limit", kMaxSocketPathLength - 1);
    return;
  }
  sockaddr_un addr;
  init_sockaddr_un(&addr, path);

  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      KVX_LOG_WARN("declining to remove socket because file is not a socket").add("filename", path);
      return;
    }
    if (unlink(path) != 0 && errno != ENOENT) return;
  } else if (errno != ENOENT) {
    return;
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return;
  }
  (void)FileUtils::setAccess(path, 0666);
  // A burst of clients waits in the queue instead of being refused.
  if (listen(fd, backlog > 0 ? backlog : listen_backlog_max()) != 0) {
    ::close(fd);
    return;
  }
  fd_set_nonblock(fd);
  m_fd = fd;
}

DomainSocketListener::~DomainSocketListener() {
  ScopedLock hold(m_mutex);
  _close(hold);
  clear_vector(m_pending);
}

int DomainSocketListener::listeningFD() const {
  ScopedLock hold(m_mutex);
  return m_fd;
}

int DomainSocketListener::pendingCount() const {
  ScopedLock hold(m_mutex);
  return static_cast<int>(m_pending.size());
}

void DomainSocketListener::close() {
  ScopedLock hold(m_mutex);
  _close(hold);
}

void DomainSocketListener::_close(ScopedLock&) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

int DomainSocketListener::watchFD() const {
  ScopedLock hold(m_mutex);
  if (m_pausedUntil != 0 && get_monotonic_time() < m_pausedUntil) return -1;
  return m_fd;
}

long long DomainSocketListener::acceptPausedUntil() const {
  ScopedLock hold(m_mutex);
  return m_pausedUntil;
}

void DomainSocketListener::accept_connections(std::vector<HipControlSender*>& out, int max) {
  ScopedLock hold(m_mutex);
  if (m_pausedUntil != 0) {
    if (get_monotonic_time() < m_pausedUntil) return;
    m_pausedUntil = 0;
  }
  // The listen queue may hold thousands: take a bounded batch, so that the
  // descriptors held stay bounded too; the rest wait for the next call.
  while (m_fd >= 0 && static_cast<int>(m_pending.size()) < max) {
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the waiting connection stays
        // readable, so pause instead of trying again at once.
        KVX_LOG_WARN("cannot accept a connection now, pausing").addInt("fd", m_fd).addErrno();
        m_pausedUntil = get_monotonic_time() + ACCEPT_PAUSE_USEC;
      }
      break;
    }
    // The peer is known first, so that every line about its connection is
    // charged to it.
    long long uid, pid;
    const int credsErrno = read_peer_credentials(fd, uid, pid);
    const long long start = BasicLog::child_start_charge(pid);
    BasicLog::OnBehalfOf onBehalf(start != BasicLog::NO_USER ? start : uid);
    KVX_LOG_INFO("DomainSocketListener accepted a connection").addInt("fd", fd);
    fd_set_nonblock(fd);
    ScopedPtr<DomainSocketConnection> conn;
    if (!DomainSocketConnection::wrap_accepted(conn, fd, uid, pid, credsErrno)) break;
    conn->setQueuedWrites(true);
    conn->setMaxFrameValues(kMaxFrameValuesServer);
    HipControlSender* sender = new (std::nothrow) HipControlSender(conn.get());
    if (sender == nullptr) break;  // conn still owns the descriptor and closes it
    conn.detach();
    m_pending.push_back(sender);
  }
  while (static_cast<int>(out.size()) < max && !m_pending.empty()) {
    out.push_back(m_pending.back());
    m_pending.pop_back();
  }
}

DomainSocketListener* makeListenerDS(const char* path, int backlog) {
  return new (std::nothrow) DomainSocketListener(path, backlog);
}

// ---------------------------------------------------------------------------
// Sessions and the client handshake

namespace {
std::atomic<int> g_sessionCounter{0};
}

void HipControlSender::makeSessionID(std::string& out) {
  int id = ++g_sessionCounter;
  render_decimal32(out, id);
}

bool HipControlSender::connectStreamsDS(const char* path, const char* clientName, const char* interfaceName) {
  if (m_conn.get() != nullptr) close("connectStreamsDS setup");
  m_interfaceName = interfaceName != nullptr ? interfaceName : "";

  const long long deadline = get_monotonic_time() + static_cast<long long>(kHandshakeTimeoutMs) * 1000;
  ScopedPtr<MessageConnectionBase> conn;
  {
    // A full listen queue empties as the server accepts: the connect waits
    // its turn within the handshake's time. Anything else (no server) fails
    // at once.
    ScopedPtr<DomainSocketConnection> made;
    if (!DomainSocketConnection::client_connect_within(made, path, ms_left(deadline))) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) KVX_LOG_ERROR("connectDS timed out");
      return false;
    }
    conn.take(made.detach());
  }

  ControlMessage::SessionHello hello;
  hello.client_transmit = "now-unused-ctx-name";
  hello.client_receive = "now-unused-crx-name";
  hello.client_name = clientName != nullptr ? clientName : "";
  hello.interface_name = m_interfaceName;
  ScopedJson message;
  SessionHello_toJSON(message, hello);
  if (!sendJSON(*conn.get(), *message.get())) return false;

  for (;;) {
    // One object at a time: whatever follows "session.ready" stays buffered
    // in the connection for the owner's first dispatch.
    std::vector<jsObject*> list;
    int n = conn->readConnectionMessages(list, 1);
    if (n == -4) return false;
    if (n > 0) {
      ScopedJson first(list[0]);
      for (size_t i = 1; i < list.size(); ++i) jsNode::release(list[i]);
      const jsNode* control = first->cased_value("control");
      ControlMessage::SessionReady ready;
      if (hipcontrol_protocol_matches(first->cased_value("protocol")) && control != nullptr &&
          control->is_string() && control->as_string()->value() == HIPCONTROL_SESSION_READY &&
          SessionReady_jsonparse(ready, *first.get())) {
        if (ready.session.empty()) {
          KVX_LOG_ERROR("connectDS received session.ready without a session ID");
          return false;
        }
        m_sessionID = ready.session;
        adoptConnection(conn.detach());
        return true;
      }
    }
    int left = ms_left(deadline);
    if (left <= 0) {
      KVX_LOG_ERROR("connectDS timed out");
      return false;
    }
    if (n == 0) conn->waitForInput(left);
  }
}
