// The byte layer of the control protocol: framed Unix-domain stream
// connections, the listening socket of the server side and the session ID
// numbering. The client handshake is HipControlSender::connectStreamsDS
// (declared in HipControlProtocol.h, built here).
//
// The frame: "0x", the payload length as eight lower-case hexadecimal digits,
// a newline, then the payload (the text of one JSON object). A reader also
// takes "0X" and either letter case in the digits.
//
// All log lines of this module go to the log source "control".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "Locking.h"
#include "jsCore.h"

class HipControlSender;  // HipControlProtocol.h

// Size of a frame header: "0x", 8 hex digits, newline.
constexpr int kFrameHeaderLength = 11;
// Largest payload a connection accepts unless told otherwise; a server's
// connections keep it (frames towards the daemon are small).
constexpr int kMaxFrameLengthDefault = 1 << 20;  // 1 MiB
// Largest payload a client-side connection accepts (log replies can be long).
constexpr int kMaxFrameLengthClient = 16 << 20;  // 16 MiB
// The most values (every string, number, bool, null, array and object) one
// frame may hold on the connections a listener accepts. Frames towards the
// daemon hold tens; the longest, kvx-hipd's answer to "get_log_levels",
// holds one string per logger asked for, fewer than this in a frame of the
// largest payload. Reading a frame builds at most this many nodes, so its
// memory is bounded by its length whatever its shape.
constexpr int kMaxFrameValuesServer = 65536;
// The field that readConnectionMessages sets in the object of a frame it
// refused for holding too many values; its text says why. Such an object
// holds only the envelope's string fields besides ("protocol", "control",
// "session", "interface", "method", "request"), so that the message can
// still be answered. The field is taken out of every other object handed
// over: no peer can set it.
#define CONTROL_FRAME_REFUSED_FIELD "frame_refused"
// How long one frame write may wait for a peer that does not read before the
// connection is closed and the write fails. A server's connections never wait
// (see setQueuedWrites); their owner closes one whose queue makes no progress
// for as long.
constexpr int kWriteTimeoutMs = 5000;
// What a connection with queued writes holds for its peer at most, the
// frame being written included: one frame of the largest payload
// (kMaxFrameLengthDefault) fits. A frame that would pass it behind bytes
// still queued closes the connection (the peer does not read); a frame longer
// than the bound itself is refused and the connection stays.
constexpr long long kOutgoingQueueLimit = kFrameHeaderLength + kMaxFrameLengthDefault;
// Bytes read in one go; every read becomes one PacketData chunk.
constexpr int kPacketDataSize = 4000;
// Socket paths must be shorter than this (and not empty).
constexpr size_t kMaxSocketPathLength = 104;
// The handshake waits this long for "session.ready", the connect included:
// a connect that finds the listen queue full waits within it for room.
constexpr int kHandshakeTimeoutMs = 10000;

// The backlog a listener asks for: the system's maximum
// (/proc/sys/net/core/somaxconn, else SOMAXCONN).
int listen_backlog_max();

// The abstract framed connection to one peer. Owned by whoever made it
// (normally a HipControlSender).
class MessageConnectionBase {
 public:
  virtual ~MessageConnectionBase();
  // Writes one frame whose payload is the given bytes. True when written (a
  // length below 1 writes nothing and is true); false on a closed connection
  // or a failed write. A frame that a peer does not take in within the
  // connection's write timeout closes the connection, and the write fails.
  virtual bool sendConnectionBytes(const char* data, int length) = 0;
  // True while the connection is open.
  virtual bool validSender() const = 0;
  virtual bool validReceiver() const = 0;
  // Reads what the socket holds and appends every complete received JSON
  // object to out (the caller owns them; see CONTROL_FRAME_REFUSED_FIELD for
  // a frame that held too many values), at most limit of them when limit is
  // above 0 (frames behind stay buffered for the next call), except when this
  // read finds the peer's end: then every complete frame is taken. Returns
  // the count appended when above 0; else -4 when the connection is closed,
  // else 0.
  virtual int readConnectionMessages(std::vector<jsObject*>& out, int limit) = 0;
  // Closes the descriptor (the object stays; its owner deletes it).
  virtual void close(const char* reason) = 0;
  // The peer's user ID, -1 when unknown (always -1 on a client connection).
  virtual long long getAuthUID() const = 0;
  // The socket descriptor, -1 once closed.
  virtual int getFD() const = 0;
  // The peer's process ID, -1 when unknown.
  virtual long long getAuthPID() const { return -1; }
  // Whom the lines about this connection are charged to (BasicLog's
  // OnBehalfOf): its peer; or, while the session of a peer that a user's
  // request started is set up (BasicLog::charge_child_start), that user.
  virtual long long chargedUID() const { return getAuthUID(); }
  // The peer's session is set up: from now on its lines are its own.
  virtual void endStartCharge() {}
  // A response to requestID read on this connection answers a request the
  // daemon relayed for user uid: the lines about that response are that
  // user's (messageCharge). The newest few are kept.
  virtual void chargeResponse(const std::string& /*requestID*/, long long /*uid*/) {}
  // Whom the lines about a message read on this connection are charged to
  // when that is not chargedUID(): the user a response's request was relayed
  // for (chargeResponse; forgotten when take is true), else -1 with false.
  virtual bool messageCharge(const jsObject& /*message*/, bool /*take*/, long long& /*uid*/) { return false; }
  // Queued writes only: a frame that would pass kOutgoingQueueLimit behind
  // what is queued is refused (the send fails; the connection stays and
  // keeps what it holds) instead of closing the connection. For a peer the
  // daemon keeps whatever its users ask of it (kvx-hipd).
  virtual void setKeepWhenFull(bool /*keep*/) {}
  // When the connection was made (monotonic microseconds), 0 when unknown.
  virtual long long connectedAt() const { return 0; }
  // When the last complete frame arrived (monotonic microseconds), 0 when
  // none has.
  virtual long long lastFrameAt() const { return 0; }
  // True when a complete frame is buffered and waits for the next
  // readConnectionMessages (no system call).
  virtual bool hasBufferedFrame() const { return false; }
  // Queued writes (see DomainSocketConnection::setQueuedWrites): the bytes
  // waiting for the socket, 0 when none.
  virtual long long outgoingBytes() const { return 0; }
  // Writes what the socket takes of the queue; the bytes still queued, or -1
  // when the connection is closed.
  virtual long long flushOutgoing() { return 0; }
  // While bytes are queued: when the socket last took some, or when the queue
  // began (monotonic microseconds); 0 when nothing is queued.
  virtual long long outgoingProgressAt() const { return 0; }
  // Waits at most timeoutMs (0: no wait) until readConnectionMessages has
  // something to report: a complete frame already buffered, bytes or end of
  // file on the socket, or a closed connection. True when it has; false when
  // the time ran out. The default polls getFD().
  virtual bool waitForInput(int timeoutMs);
};

// One chunk of received bytes. Owned by the connection's receive list.
struct PacketData {
  char data[kPacketDataSize];
  int offset = 0;     // bytes already taken from the front of data
  int remaining = 0;  // bytes from offset on not yet taken
};

// A framed connection over a connected AF_UNIX stream socket (non-blocking,
// close-on-exec, keep-alive). Made only on the heap, through allocate(),
// client_connect() or from_listener(). Owns its descriptor and its buffered
// chunks.
class DomainSocketConnection : public MessageConnectionBase {
 public:
  // A new unconnected connection (descriptor, peer IDs and pending length
  // -1, maximum frame length kMaxFrameLengthDefault, no bound on a frame's
  // values), or null.
  static DomainSocketConnection* allocate();
  // Connects to the socket at path (non-blocking connect: a server whose
  // backlog is full fails at once). out is emptied first and receives the
  // connection on success, with maximum frame length kMaxFrameLengthClient.
  // False for an empty path, one of kMaxSocketPathLength bytes or more, or a
  // failed connect; no log line.
  // errno tells why it failed (EAGAIN: the listen queue is full).
  static bool client_connect(ScopedPtr<DomainSocketConnection>& out, const char* path);
  // client_connect, except that a full listen queue is waited out, at most
  // timeoutMs: the caller waits in the kernel's line of connects for that
  // socket and is let in, in turn, as the server accepts (so a short queue
  // shared with a flood of another user's connects still lets it in soon).
  // errno EAGAIN when the queue stayed full that long. A timeoutMs of 0 or
  // less waits not at all (client_connect).
  static bool client_connect_within(ScopedPtr<DomainSocketConnection>& out, const char* path, int timeoutMs);
  // Wraps a descriptor returned by accept and reads the peer's credentials
  // (uid and pid; -1 with a WARN when unreadable). out is emptied first.
  // False for a negative descriptor or when out of memory (the descriptor is
  // then closed). The connection's own log lines are charged to its peer
  // (BasicLog::OnBehalfOf).
  static bool from_listener(ScopedPtr<DomainSocketConnection>& out, int fd);
  // from_listener for a descriptor whose peer credentials were read already
  // (credsErrno: 0, or the errno of the failed read; uid and pid -1 then).
  static bool wrap_accepted(ScopedPtr<DomainSocketConnection>& out, int fd, long long uid, long long pid,
                            int credsErrno);

  ~DomainSocketConnection() override;

  bool sendConnectionBytes(const char* data, int length) override;
  bool validSender() const override;
  bool validReceiver() const override;
  int readConnectionMessages(std::vector<jsObject*>& out, int limit) override;
  void close(const char* reason) override;
  long long getAuthUID() const override { return m_peerUID; }
  int getFD() const override { return m_fd; }
  long long getAuthPID() const override { return m_peerPID; }
  long long chargedUID() const override;
  void endStartCharge() override;
  void chargeResponse(const std::string& requestID, long long uid) override;
  bool messageCharge(const jsObject& message, bool take, long long& uid) override;
  void setKeepWhenFull(bool keep) override;
  bool waitForInput(int timeoutMs) override;
  long long connectedAt() const override { return m_connectedAt; }
  long long lastFrameAt() const override;
  bool hasBufferedFrame() const override;
  long long outgoingBytes() const override;
  long long flushOutgoing() override;
  long long outgoingProgressAt() const override;

  // Queued writes, for a server that must never wait for a peer: what the
  // socket does not take of a frame at once is queued (behind what is queued
  // already) and written by flushOutgoing when the socket has room. The
  // queue never holds more than kOutgoingQueueLimit bytes: a frame longer
  // than that is refused before any of it is written (WARN; the send fails,
  // the connection stays), and one that would pass it behind what is queued
  // closes the connection (WARN) and the send fails. Off by default: a write
  // then waits up to the write timeout.
  void setQueuedWrites(bool queued);

  // Largest payload length this connection accepts; a header announcing
  // more (or 0x80000000 and up) closes the connection with a WARN. Values
  // below 1 are ignored.
  void setMaxFrameLength(int maxLength);
  int maxFrameLength() const;
  // The most values a frame may hold (0 or less: no bound). A frame that
  // holds more is handed over refused (CONTROL_FRAME_REFUSED_FIELD) when its
  // payload is an object, else dropped with a WARN; the connection stays.
  void setMaxFrameValues(int maxValues);
  int maxFrameValues() const;
  // How long one frame write may wait for room before the connection is
  // closed and the write fails (default kWriteTimeoutMs). Values below 1
  // are ignored.
  void setWriteTimeoutMs(int timeoutMs);
  // Chunks in the receive list (for diagnostics): every chunk but the
  // first and the last is full, so the memory held stays close to the bytes
  // buffered.
  int receiveChunkCount() const;

  DomainSocketConnection(const DomainSocketConnection&) = delete;
  DomainSocketConnection& operator=(const DomainSocketConnection&) = delete;

 private:
  DomainSocketConnection();
  // Whom this connection's log lines are charged to: its peer when it was
  // accepted, nobody on a client's side.
  long long chargedUser() const;

  void _close(ScopedLock&, const char* reason);
  bool fdwrite(const char* data, int length, ScopedLock&);
  void fdread(ScopedLock&);
  int measure_readbuf(ScopedLock&) const;
  bool copy_out(char* buffer, int count, ScopedLock&);
  // True when the buffered bytes hold one complete frame (or a header that
  // the parser will act on).
  bool frame_ready(ScopedLock&) const;
  // Queued writes: sends from the queue's head until the socket is full;
  // false after a write error (the queue is dropped).
  bool flush_queue(ScopedLock&);
  // Queues (or writes at once what the socket takes of) the frame made of
  // header and payload.
  bool queue_frame(const std::string& header, const char* payload, int length, ScopedLock&);

  mutable PortableMutex m_mutex;
  int m_fd;
  long long m_peerUID;
  long long m_peerPID;
  std::list<PacketData*> m_recv;
  long long m_buffered;  // sum of remaining over m_recv
  int m_pending;         // announced payload length, -1 when none
  int m_maxFrame;
  int m_maxValues;  // 0: no bound
  int m_writeTimeoutMs;
  long long m_connectedAt;
  long long m_lastFrameAt;  // see lastFrameAt
  bool m_queuedWrites;
  bool m_accepted;  // made by a listener: its peer is the user it serves
  std::list<std::string> m_out;  // frames waiting for the socket, oldest first
  size_t m_outOffset;            // bytes of the first frame already written
  long long m_outBytes;          // bytes still to write over m_out
  long long m_outProgressAt;     // see outgoingProgressAt
  // The user whose request started the peer, until its session is set up;
  // BasicLog::NO_USER otherwise.
  std::atomic<long long> m_startCharge;
  // The user whose request stopped the peer (BasicLog::charge_child_connection),
  // once seen; BasicLog::NO_USER before.
  mutable std::atomic<long long> m_endCharge;
  bool m_keepWhenFull;
  // Responses charged to users (chargeResponse): request ID and user, oldest
  // first.
  std::vector<std::pair<std::string, long long>> m_responseCharges;
  bool responseChargeLocked(const jsObject& message, bool take, long long& uid, ScopedLock&);
};

// The connection made by client_connect, owned by the caller, or null.
DomainSocketConnection* DomainSocketClientConnect(const char* path);

// The abstract listener: accepts connections and hands each one over wrapped
// in a new T.
template <typename T>
class ConnectionListener {
 public:
  virtual ~ConnectionListener() {}
  // Accepts waiting connections while fewer than max are pending, then moves
  // the most recently accepted pending ones to the end of out while out holds
  // fewer than max entries. The moved objects belong to the caller.
  virtual void accept_connections(std::vector<T*>& out, int max) = 0;
  virtual void close() = 0;
  // The descriptor that turns readable when a connection waits to be
  // accepted; -1 when none (or while accepting is paused).
  virtual int watchFD() const { return -1; }
  // When a paused accept resumes (monotonic microseconds), 0 when not paused.
  virtual long long acceptPausedUntil() const { return 0; }
};

// The listening Unix-domain socket of the server side. Owns the senders it
// has accepted and not handed over yet.
class DomainSocketListener : public ConnectionListener<HipControlSender> {
 public:
  // When the process runs out of descriptors, accepting pauses this long.
  static constexpr long long ACCEPT_PAUSE_USEC = 100000;

  // Sets up the listener at path (see makeListenerDS); backlog 0 or less
  // means listen_backlog_max(). A failed set-up leaves listeningFD() at -1;
  // such a listener never accepts.
  explicit DomainSocketListener(const char* path, int backlog = 0);
  ~DomainSocketListener() override;

  // Accepted connections get queued writes and kMaxFrameValuesServer.
  void accept_connections(std::vector<HipControlSender*>& out, int max) override;
  void close() override;
  int watchFD() const override;
  long long acceptPausedUntil() const override;

  // The listening descriptor, -1 when not listening.
  int listeningFD() const;
  // Senders accepted but not yet handed over.
  int pendingCount() const;

  DomainSocketListener(const DomainSocketListener&) = delete;
  DomainSocketListener& operator=(const DomainSocketListener&) = delete;

 private:
  void _close(ScopedLock&);

  mutable PortableMutex m_mutex;
  int m_fd;
  std::vector<HipControlSender*> m_pending;
  long long m_pausedUntil;  // monotonic; 0 when accepting
};

// A new listener at path: a leftover socket file is replaced, any other file
// of that name is left alone (WARN) and fails the set-up; the socket file gets
// mode 0666; backlog: listen_backlog_max() unless a positive one is given.
// Returns the object even when set-up failed (then listeningFD() is -1); null
// only when out of memory.
DomainSocketListener* makeListenerDS(const char* path, int backlog = 0);
