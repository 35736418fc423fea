// Scripted control-protocol servers for client tests, each a thread of the
// test listening on a control socket:
//   - ScriptedServer, built from the library's listener and dispatch: it
//     answers the handshake, answers each request as the test scripts it,
//     records what arrived and sends the requests the test pushes;
//   - FrameServer, the raw frames without the library, as the base of a
//     server that must answer in ways the library never would.
// InstallFolderTest gives each test a temporary installation folder for the
// socket.
//
//   ScriptedServer server(socketPath());
//   server.setReply([](const Seen& r) { return std::string(R"({"status_code": 1})"); });
//   ... start the client, waitFor([&] { return server.hellos().size() == 1; }) ...
//   server.push("hipd_user", "push_message", R"({"category_name": "info", "message_text": "x"})");
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DatagramConnection.h"
#include "HipControlProtocol.h"

#include "Messages.h"
#include "TestFiles.h"

namespace testsupport {

// A request or response as the server read it.
struct Seen {
  std::string session;  // the connection's session when it arrived
  std::string interface, method, requestID;
  std::string payload;  // one line of JSON
};

// The server end of the control socket on its own thread, built from the
// library's listener and dispatch. Session IDs are "S1", "S2", ... per
// server. reply decides the answer to each request: a JSON object text, or
// empty for none.
class ScriptedServer : private HipControlReceiver {
 public:
  explicit ScriptedServer(const std::string& path) : m_listener(makeListenerDS(path.c_str())) {
    m_thread = std::thread([this] { run(); });
  }
  ~ScriptedServer() override {
    m_stop = true;
    m_thread.join();
    for (HipControlSender* s : m_conns) delete s;
  }

  bool listening() const { return m_listener.get() != nullptr && m_listener->listeningFD() >= 0; }
  void setReply(std::function<std::string(const Seen&)> reply) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_reply = std::move(reply);
  }
  // Sends a request to every connection whose hello named target; the
  // request names interface (target when empty).
  void push(const std::string& target, const std::string& method, const std::string& payload,
            const std::string& interface = std::string(), const std::string& requestID = "CTLD-1") {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_outgoing.push_back({target, interface.empty() ? target : interface, method, requestID, payload});
  }
  // Closes every connection (the listener stays).
  void dropConnections() { m_drop = true; }

  std::vector<std::string> hellos() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_hellos;
  }
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }
  std::vector<Seen> responses() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_responses;
  }
  int openConnections() { return m_open.load(); }

 private:
  struct Outgoing {
    std::string target, interface, method, requestID, payload;
  };

  void run() {
    while (!m_stop) {
      std::vector<HipControlSender*> fresh;
      if (m_listener.get() != nullptr) m_listener->accept_connections(fresh, 100);
      m_conns.insert(m_conns.end(), fresh.begin(), fresh.end());
      if (m_drop.exchange(false)) {
        for (HipControlSender* s : m_conns) delete s;
        m_conns.clear();
      }
      for (size_t i = 0; i < m_conns.size();) {
        if (hipcontrol_dispatch(this, m_conns[i]) == -4) {
          delete m_conns[i];
          m_conns.erase(m_conns.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
      }
      std::vector<Outgoing> out;
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        out.swap(m_outgoing);
      }
      for (const Outgoing& o : out) {
        for (HipControlSender* s : m_conns) {
          if (s->interfaceName() != o.target || !s->validSender()) continue;
          ControlMessage::MessageRequest msg;
          msg.interface = o.interface;
          msg.method = o.method;
          msg.request = o.requestID;
          msg.data.take(parseObject(o.payload));
          s->sendMessageRequest(msg);
        }
      }
      m_open = static_cast<int>(m_conns.size());
      usleep(2000);
    }
  }

  void onSessionHello(HipControlSender* sender, const ControlMessage::SessionHello& hello) override {
    std::string session = "S" + std::to_string(++m_sessions);
    sender->setSessionID(session);
    sender->setInterfaceName(hello.interface_name);
    ControlMessage::SessionReady ready;
    ready.session = session;
    ready.server_transmit = "tx";
    ready.server_receive = "rx";
    ready.server_name = "scripted";
    sender->sendSessionReady(ready);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_hellos.push_back(hello.client_name + "/" + hello.interface_name);
  }
  void onMessageRequest(HipControlSender* sender, ControlMessage::MessageRequest& msg) override {
    Seen seen{sender->sessionID(), msg.interface, msg.method, msg.request, renderObject(msg.data.get())};
    std::function<std::string(const Seen&)> reply;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_requests.push_back(seen);
      reply = m_reply;
    }
    std::string answer = reply ? reply(seen) : std::string("{}");
    if (answer.empty()) return;
    ControlMessage::MessageResponse response;
    response.request = msg.request;
    response.data.take(parseObject(answer));
    sender->sendMessageResponse(response);
  }
  void onMessageResponse(HipControlSender* sender, ControlMessage::MessageResponse& msg) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_responses.push_back({sender->sessionID(), "", "", msg.request, renderObject(msg.data.get())});
  }

  ScopedPtr<DomainSocketListener> m_listener;
  std::vector<HipControlSender*> m_conns;  // server thread only
  int m_sessions = 0;                      // server thread only
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_drop{false};
  std::atomic<int> m_open{0};
  std::thread m_thread;
  std::mutex m_mutex;
  std::function<std::string(const Seen&)> m_reply;
  std::vector<Outgoing> m_outgoing;
  std::vector<std::string> m_hellos;
  std::vector<Seen> m_requests;
  std::vector<Seen> m_responses;
};

// The raw control socket on a thread of its own: accepts connections, cuts
// what arrives into frames and hands each JSON object to handle(). A
// malformed frame header closes the connection. A derived class calls
// start() at the end of its constructor and stop() first in its destructor,
// so that the thread only sees it whole.
class FrameServer {
 public:
  FrameServer(const std::string& path, int backlog) {
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    m_ok = m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(m_listen, backlog) == 0;
  }
  virtual ~FrameServer() {
    stop();
    for (const Conn& c : m_conns) ::close(c.fd);
    if (m_listen >= 0) ::close(m_listen);
  }
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // True when the socket listens.
  bool ok() const { return m_ok; }

  // The string field name of a message, or "<?>".
  static std::string text(const jsObject& o, const char* name) {
    const jsNode* n = o.cased_value(name);
    return n != nullptr && n->is_string() ? n->as_string()->value() : std::string("<?>");
  }

 protected:
  void start() { m_thread = std::thread([this] { run(); }); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // One message read from the connection fd (server thread).
  virtual void handle(int fd, const jsObject& msg) = 0;
  // Called each round of the server thread, before it waits for input.
  virtual void tick() {}
  // Called when the connection fd was closed (server thread).
  virtual void dropped(int) {}

  // Closes the connection fd (server thread).
  void drop(int fd) {
    for (size_t i = 0; i < m_conns.size(); ++i) {
      if (m_conns[i].fd == fd) {
        ::close(fd);
        m_conns.erase(m_conns.begin() + static_cast<long>(i));
        dropped(fd);
        return;
      }
    }
  }
  static void sendBytes(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  struct Conn {
    int fd;
    std::string buffer;
  };

  void run() {
    while (!m_stop) {
      tick();
      std::vector<pollfd> fds = {{m_listen, POLLIN, 0}};
      for (const Conn& c : m_conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_conns.push_back({fd, std::string()});
      }
      std::vector<int> gone;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          gone.push_back(fds[i].fd);  // the client has gone
          continue;
        }
        Conn* c = find(fds[i].fd);
        if (c == nullptr) continue;
        c->buffer.append(buf, static_cast<size_t>(n));
        if (!consume(c->fd)) gone.push_back(fds[i].fd);
      }
      for (int fd : gone) drop(fd);
    }
  }

  Conn* find(int fd) {
    for (Conn& c : m_conns) {
      if (c.fd == fd) return &c;
    }
    return nullptr;
  }

  // Handles every complete frame of fd; false when the connection is to be
  // dropped.
  bool consume(int fd) {
    for (;;) {
      Conn* c = find(fd);  // handle() may have dropped it
      if (c == nullptr) return true;
      if (c->buffer.size() < 11) return true;
      if (c->buffer.compare(0, 2, "0x") != 0 || c->buffer[10] != '\n') return false;
      size_t length = strtoul(c->buffer.substr(2, 8).c_str(), nullptr, 16);
      if (c->buffer.size() < 11 + length) return true;
      std::string payload = c->buffer.substr(11, length);
      c->buffer.erase(0, 11 + length);
      jsNode* node = jsTools::parse(payload.c_str(), static_cast<int>(payload.size()));
      if (node == nullptr || !node->is_object()) {
        jsNode::release(node);
        continue;
      }
      ScopedJson msg(node->as_object());
      handle(fd, *msg.get());
    }
  }

  int m_listen = -1;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::vector<Conn> m_conns;  // the server thread's own
};

// A control socket where brenlod is away: every connection is accepted and
// closed at once, unanswered, and counted (each is one handshake a client
// tried).
class HangupServer {
 public:
  explicit HangupServer(const std::string& path) : m_path(path) {
    unlink(path.c_str());
    m_listen = bindUnixSocket(path);
    // Open to every user, as brenlod's socket is.
    if (m_listen >= 0 && (chmod(path.c_str(), 0666) != 0 || listen(m_listen, 16) != 0)) {
      ::close(m_listen);
      m_listen = -1;
    }
    if (m_listen >= 0) m_thread = std::thread([this] { run(); });
  }
  ~HangupServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) {
      ::close(m_listen);
      unlink(m_path.c_str());
    }
  }
  HangupServer(const HangupServer&) = delete;
  HangupServer& operator=(const HangupServer&) = delete;

  bool listening() const { return m_listen >= 0; }
  int attempts() const { return m_attempts.load(); }

 private:
  void run() {
    while (!m_stop) {
      pollfd p = {m_listen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_attempts;
      ::close(fd);
    }
  }

  std::string m_path;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_attempts{0};
  std::thread m_thread;
};

// A temporary installation folder with Resources/, named by KVX_INSTALL_DIR
// while the test runs; socketPath() is the control socket in it.
class InstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_folder.valid());
    ASSERT_EQ(0, mkdir(m_folder.path("Resources").c_str(), 0755));
    setenv("KVX_INSTALL_DIR", (m_folder.dir() + "/").c_str(), 1);
  }
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }

  std::string socketPath() const { return m_folder.path("Resources/brenlod.socket"); }

  TempDir m_folder{"kvx-install"};
};

}  // namespace testsupport
