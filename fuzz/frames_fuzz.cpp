// Fuzzes the control socket's frame reader: any byte stream a local user can
// write is fed through a socket pair into the real connection
// (DomainSocketConnection) and read by the real dispatch
// (hipcontrol_dispatch), as the daemon's server reads its peers.
//
// The input: one flag byte (the reader's per-call limit, whether the peer
// closes its end after writing, whether bytes arrive in pieces between
// reads, the connection's frame limit, whether it bounds a frame's values),
// one byte for the piece size, then the bytes the peer writes.
//
// Properties: the reader hands over whole messages only: exactly the JSON
// objects that a straightforward reading of the frames gives (a frame past
// the bound on values as its envelope and the refusal; the refusal field of
// any other taken out), in order (when
// the peer closes its end, a prefix of them: what is buffered after the end
// of file may be dropped), and it closes the connection where the frames say
// so (a bad header, a length above the limit) and never otherwise. The
// memory it holds stays bounded by the frame limit. Dispatch hands each
// message at most once to a handler, in order, only for a known kind.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DatagramConnection.h"
#include "FuzzSupport.h"
#include "HipControlProtocol.h"
#include "StringUtils.h"
#include "jsParse.h"
#include "jsRender.h"

namespace {

const int kFrameLimits[8] = {kMaxFrameLengthDefault, 16, 100, 1000, 5000, 12000, kMaxFrameLengthDefault, 64};
// The bound on a frame's values when the flag asks for one.
constexpr int kValueBound = 24;
const char* const kEnvelope[] = {"protocol", "control", "session", "interface", "method", "request", nullptr};

std::string rendered(const jsNode* node) {
  std::string text;
  jsTools::render(text, node);
  return text;
}

// What the frames in bytes hold, read the plain way.
struct Expected {
  std::vector<std::string> objects;  // rendered, in order
  bool closes = false;               // a header closes the connection
};

// What the reader should hand over for one payload: the object, or NULL.
jsNode* expected_object(const char* payload, int length, int valueBound) {
  bool tooMany = false;
  jsNode* value = jsTools::parse(payload, length, valueBound, tooMany);
  if (tooMany) {
    FUZZ_CHECK(value == nullptr);
    jsObject* refused = jsTools::parseRootStrings(payload, length, kEnvelope);
    if (refused != nullptr) {
      refused->add_string(CONTROL_FRAME_REFUSED_FIELD,
                          "more than " + std::to_string(valueBound) + " values in one message");
    }
    return refused;
  }
  if (value != nullptr && value->is_object()) value->as_object()->set_field(CONTROL_FRAME_REFUSED_FIELD, nullptr);
  return value;
}

Expected read_frames(const std::string& bytes, int limit, int valueBound) {
  Expected e;
  size_t pos = 0;
  for (;;) {
    if (bytes.size() - pos < static_cast<size_t>(kFrameHeaderLength)) break;
    const char* h = bytes.data() + pos;
    pos += kFrameHeaderLength;
    if (h[0] != '0' || (h[1] != 'x' && h[1] != 'X') || h[10] != '\n') {
      e.closes = true;
      break;
    }
    unsigned long long length = 0;
    bool digits = true;
    for (int i = 2; i < 10; ++i) {
      int d = hex_to_decimal(h[i]);
      if (d < 0) digits = false;
      length = length * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    if (!digits) continue;
    if (length > static_cast<unsigned long long>(limit)) {
      e.closes = true;
      break;
    }
    if (bytes.size() - pos < length) break;
    jsNode* value = expected_object(bytes.data() + pos, static_cast<int>(length), valueBound);
    pos += length;
    if (value != nullptr && value->is_object()) e.objects.push_back(rendered(value));
    jsNode::release(value);
  }
  return e;
}

// The real connection, with a copy of every object it hands over.
class RecordingConnection : public MessageConnectionBase {
 public:
  explicit RecordingConnection(DomainSocketConnection* conn) : m_conn(conn) {}
  ~RecordingConnection() override { delete m_conn; }
  bool sendConnectionBytes(const char* data, int length) override {
    return m_conn->sendConnectionBytes(data, length);
  }
  bool validSender() const override { return m_conn->validSender(); }
  bool validReceiver() const override { return m_conn->validReceiver(); }
  int readConnectionMessages(std::vector<jsObject*>& out, int limit) override {
    size_t before = out.size();
    int n = m_conn->readConnectionMessages(out, m_limit > 0 ? m_limit : limit);
    FUZZ_CHECK(n == -4 || n >= 0);
    FUZZ_CHECK(out.size() - before == static_cast<size_t>(n > 0 ? n : 0));
    if (m_limit > 0) FUZZ_CHECK(n <= m_limit);
    for (size_t i = before; i < out.size(); ++i) {
      FUZZ_CHECK(out[i] != nullptr && out[i]->is_object());
      check_refusal(*out[i]);
      received.push_back(rendered(out[i]));
      const jsNode* control = out[i]->cased_value("control");
      kinds.push_back(control != nullptr && control->is_string() ? control->as_string()->value() : "");
    }
    return n;
  }
  void close(const char* reason) override { m_conn->close(reason); }
  long long getAuthUID() const override { return m_conn->getAuthUID(); }
  int getFD() const override { return m_conn->getFD(); }

  DomainSocketConnection* real() const { return m_conn; }
  void setLimit(int limit) { m_limit = limit; }
  void setValueBound(int bound) { m_valueBound = bound; }

  std::vector<std::string> received;
  std::vector<std::string> kinds;  // "control" of each received object

 private:
  // Only a bound makes a refusal, and a refused object holds nothing but
  // its envelope's strings besides.
  void check_refusal(const jsObject& object) const {
    const jsNode* refusal = object.cased_value(CONTROL_FRAME_REFUSED_FIELD);
    if (refusal == nullptr) return;
    FUZZ_CHECK(m_valueBound > 0 && refusal->is_string());
    for (int i = 0; i < object.size(); ++i) {
      const char* name = object.name_at(i);
      bool listed = strcmp(name, CONTROL_FRAME_REFUSED_FIELD) == 0;
      for (const char* const* n = kEnvelope; *n != nullptr; ++n) listed = listed || strcmp(name, *n) == 0;
      FUZZ_CHECK(listed && object.value_at(i)->is_string());
    }
  }

  DomainSocketConnection* m_conn;
  int m_limit = 0;
  int m_valueBound = 0;
};

// Notes the kind of every message a handler gets.
class RecordingReceiver : public HipControlReceiver {
 public:
  void onSessionHello(HipControlSender*, const ControlMessage::SessionHello&) override {
    handled.push_back(HIPCONTROL_SESSION_HELLO);
  }
  void onSessionReady(HipControlSender*, const ControlMessage::SessionReady& m) override {
    FUZZ_CHECK(!m.server_transmit.empty() && !m.server_receive.empty());
    handled.push_back(HIPCONTROL_SESSION_READY);
  }
  void onSessionClose(HipControlSender*, const ControlMessage::SessionClose&) override {
    handled.push_back(HIPCONTROL_SESSION_CLOSE);
  }
  void onMessageRequest(HipControlSender*, ControlMessage::MessageRequest& m) override {
    FUZZ_CHECK(m.refused.empty() || (m.data.get() != nullptr && m.data->empty()));
    // The handler may take the payload over, as the daemon's modules do.
    ScopedJson payload(m.data.detach());
    handled.push_back(HIPCONTROL_MESSAGE_REQUEST);
  }
  void onMessageResponse(HipControlSender*, ControlMessage::MessageResponse&) override {
    handled.push_back(HIPCONTROL_MESSAGE_RESPONSE);
  }
  void onFlowPause(HipControlSender*, const ControlMessage::FlowPause&) override {
    handled.push_back(HIPCONTROL_FLOW_PAUSE);
  }
  void onFlowResume(HipControlSender*, const ControlMessage::FlowResume&) override {
    handled.push_back(HIPCONTROL_FLOW_RESUME);
  }
  void onFlowProbe(HipControlSender*, const ControlMessage::FlowProbe&) override {
    handled.push_back(HIPCONTROL_FLOW_PROBE);
  }
  void onEchoRequest(HipControlSender*, const ControlMessage::EchoRequest&) override {
    handled.push_back(HIPCONTROL_ECHO_REQUEST);
  }
  void onEchoReply(HipControlSender*, const ControlMessage::EchoReply&) override {
    handled.push_back(HIPCONTROL_ECHO_REPLY);
  }

  std::vector<std::string> handled;
};

// Writes what the socket takes now; returns the bytes written.
size_t write_some(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  fuzzsupport::InputReader in(data, size);
  const uint8_t flags = in.byte();
  const size_t piece = 1 + in.byte();
  const std::string bytes = in.rest();
  const int callLimit = flags & 3;
  const bool peerCloses = (flags & 4) != 0;
  const bool inPieces = (flags & 8) != 0;
  const int frameLimit = kFrameLimits[(flags >> 4) & 7];
  const int valueBound = (flags & 128) != 0 ? kValueBound : 0;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int peer = fds[1];
  ScopedPtr<DomainSocketConnection> conn;
  FUZZ_CHECK(DomainSocketConnection::from_listener(conn, fds[0]));
  conn->setMaxFrameLength(frameLimit);
  conn->setMaxFrameValues(valueBound);
  FUZZ_CHECK(conn->getAuthUID() == static_cast<long long>(getuid()));
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  RecordingConnection* recording = new RecordingConnection(conn.detach());
  recording->setLimit(callLimit);
  recording->setValueBound(valueBound);
  HipControlSender sender(recording);
  sender.setSessionID("1");
  RecordingReceiver receiver;

  // One chunk per read: every chunk but the first and last is full, and a
  // connection buffers at most one frame beyond its limit.
  const int maxChunks = (kFrameHeaderLength + frameLimit + kPacketDataSize) / kPacketDataSize + 2;
  bool closed = false;
  auto read_once = [&]() {
    if (closed) return;
    int n = hipcontrol_dispatch(&receiver, &sender);
    FUZZ_CHECK(recording->real()->receiveChunkCount() <= maxChunks);
    if (n == -4) closed = true;
  };

  size_t written = 0;
  int stalled = 0;
  while (written < bytes.size()) {
    size_t want = inPieces ? std::min(piece, bytes.size() - written) : bytes.size() - written;
    size_t n = write_some(peer, bytes.data() + written, want);
    written += n;
    // A full socket must drain: the reader takes a frame on every call.
    stalled = n == 0 ? stalled + 1 : 0;
    FUZZ_CHECK(stalled < 1000);
    if (inPieces || n < want) read_once();
    if (closed) break;
  }
  if (peerCloses) ::close(peer);

  // Each call either ends, or takes at least one header or payload.
  const size_t calls = 2 * (bytes.size() / kFrameHeaderLength) + 8;
  for (size_t i = 0; i < calls && !closed; ++i) read_once();
  if (!peerCloses) ::close(peer);

  const Expected expected = read_frames(bytes, frameLimit, valueBound);
  const std::vector<std::string>& got = recording->received;
  FUZZ_CHECK(got.size() <= expected.objects.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == expected.objects[i]);
  if (!peerCloses && written == bytes.size()) {
    FUZZ_CHECK(got.size() == expected.objects.size());
    FUZZ_CHECK(closed == expected.closes);
  }
  if (peerCloses && written == bytes.size()) FUZZ_CHECK(closed);

  // Handlers run in arrival order, at most once per message, for its kind.
  size_t k = 0;
  for (const std::string& kind : receiver.handled) {
    while (k < recording->kinds.size() && recording->kinds[k] != kind) ++k;
    FUZZ_CHECK(k < recording->kinds.size());
    ++k;
  }

  fuzzsupport::drain_logging();
  return 0;
}
