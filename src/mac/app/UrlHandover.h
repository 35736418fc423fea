// Invitation URLs handed from a second start of the application to the
// instance that already runs for the same user: the desktop starts the
// program with the URL (its .desktop file registers the URL scheme), the new
// process hands the URL over a socket in the user's run-time folder and
// ends, and the running instance passes it to AppDelegate::onEventURL.
//
// Both sides check the other's user ID (SO_PEERCRED): the URL carries an
// invitation code, and only the user's own instance may take it; only the
// user's own processes may hand one in. The socket lives only in a run-time
// folder of the user with mode 0700.
//
// The exchange: the client writes kHandoverHeader and the URL's bytes, then
// ends its side; the server answers kHandoverAck once it has taken the
// message and closes. Plain POSIX, no toolkit.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "AppSystem.h"

// The URL scheme the application registers for invitations.
constexpr const char* kInvitationScheme = "kvxhip";
// What a hand-over begins with, and what the server answers.
constexpr const char* kHandoverHeader = "KVXURL 1\n";
constexpr const char* kHandoverAck = "OK\n";
// Longest URL a hand-over carries; a longer message counts as malformed.
constexpr size_t kMaxHandoverUrlBytes = 16384;
// How long the server gives one connection to deliver its message, and how
// long the client waits for the answer.
constexpr int kHandoverServerReadMs = 2000;
constexpr int kHandoverClientWaitMs = 5000;
// Connections the server reads at once; a further one is closed unread.
constexpr size_t kMaxPendingHandovers = 8;

// The hand-over socket of uid: "<run-time folder>/hip-<uid>.url", where the
// run-time folder is the one user_runtime_folder finds (XDG_RUNTIME_DIR, else
// "<logindRoot><uid>") with no permission for group or others. Empty when
// there is no such folder or the path would be too long for a socket.
std::string handover_socket_path(uid_t uid, const std::string& logindRoot = kUserRuntimeRoot);

// The invitation URL among the command-line arguments (the program's path
// first): the first later argument that does not begin with "-" (an empty
// argument counts: it is an empty URL). False when there is none.
bool url_argument(const std::vector<std::string>& args, std::string& url);

// True when another process holds the single-instance lock at lockPath (a
// regular file of this user): an instance is running, or starting. False
// when the file is missing, not this user's, or not locked.
bool instance_lock_held(const std::string& lockPath);

enum class HandoverResult {
  Delivered,   // the running instance took the URL
  NoInstance,  // nobody listens at the path (or there is no path)
  Failed,      // connected, but the exchange did not complete (error says why)
};

// Hands url to the instance listening at path, as this process's user.
// Refuses a listener of another user. Waits at most kHandoverClientWaitMs.
HandoverResult handover_send(const std::string& path, const std::string& url, std::string& error);

// What one incoming hand-over brought.
struct HandoverMessage {
  enum Kind {
    Url,        // a well-formed message; url may be empty
    Malformed,  // no header, a NUL byte, or too long
    Refused,    // the peer is another user (nothing was read)
  };
  Kind kind = Malformed;
  std::string url;
  long long peerUid = -1;
};

// The listening side, owned by the running instance's main thread. It never
// blocks: the main loop watches fd() and calls takeReady (or takeWaiting)
// whenever it becomes readable, and each call takes only what has arrived.
class HandoverServer {
 public:
  HandoverServer() = default;
  // close().
  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

  // Listens at path: a leftover socket of this user there is removed first;
  // anything else at the path is left alone and refused. The socket is made
  // mode 0600; every descriptor is non-blocking and close-on-exec. False,
  // with error, when it cannot listen.
  bool listen(const std::string& path, std::string& error);
  // The descriptor to watch for input (-1 when not listening): readable
  // when a connection waits, one of the connections being read sent more or
  // ended, or one ran out of time.
  int fd() const { return m_events; }
  // Without waiting: accepts the waiting connections, reads what the open
  // ones sent, and appends a message for each connection that ended its
  // side (or sent too much) and for each connection of another user (closed
  // unread). A connection that ends without sending anything, or has not
  // ended within kHandoverServerReadMs, is closed without a message.
  void takeReady(std::vector<HandoverMessage>& out);
  // takeReady, handing each message on: a URL goes to onUrl as the text
  // (empty when the message carried none) and a malformed message as null,
  // the forms AppDelegate::onEventURL takes; another user's goes to
  // onRefused with that user's ID.
  void takeWaiting(const std::function<void(const char* url)>& onUrl,
                   const std::function<void(long long uid)>& onRefused);
  // Connections being read.
  size_t pending() const { return m_pending.size(); }
  // Stops listening, closes the connections being read, and removes the
  // socket when it is still the one made here.
  void close();

 private:
  struct Pending {
    int fd = -1;
    long long deadline = 0;  // monotonic microseconds
    std::string bytes;
  };
  void acceptWaiting(std::vector<HandoverMessage>& out);
  // Reads what conn sent: true when it is done with (a message appended to
  // out, or dropped), false while more may come.
  bool readSome(Pending& conn, std::vector<HandoverMessage>& out);
  void armTimer();

  int m_listen = -1;
  int m_events = -1;  // epoll: the listening socket, the timer, the connections
  int m_timer = -1;   // timerfd: the earliest deadline of the connections
  std::vector<Pending> m_pending;
  std::string m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};
