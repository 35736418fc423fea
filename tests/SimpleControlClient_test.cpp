// The command client and the ctld_ interface against a scripted server: a
// thread in the test that speaks raw frames on a socket in a temporary
// installation folder (KVX_INSTALL_DIR), records every request and answers
// as each test scripts it.
#include "SimpleControlClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BasicLog.h"
#include "HipControlProtocol.h"
#include "TimeUtils.h"
#include "jsParse.h"
#include "jsRender.h"
#include "support/LogCapture.h"
#include "support/StrictJson.h"
#include "support/Messages.h"
#include "support/ScriptedServer.h"

namespace {

// The log tests search for the first 20 characters of this value, so a new token must keep that
// prefix or expect_no_secret would pass without testing anything.
const char* const kToken = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// Stands as the default reply data, so a script that leaves Reply untouched answers with success.
// The log line sent by ctld_connect relies on this in scripts that handle a single command.
const char* const kOK = R"({ "status_code":"0x00000001" })";

// One request as the server read it.
struct SeenRequest {
  std::string session;
  std::string interface;
  std::string method;
  std::string requestID;
  std::vector<std::string> args;  // texts of "command_args" (non-texts as "<?>")
  int paramsCount = -1;           // size of "params"; -1 when it is no array
};

// What the server does with one request.
struct Reply {
  std::string data = kOK;  // the response's data object, as JSON text
  bool send = true;        // false: never answer
  bool close = false;      // close the connection instead of answering
  // Milliseconds from the handling of the request to its answer or, with close set, to the
  // closing. Responses in "before" are not held back by it.
  int delayMs = 0;
  // Responses for other request IDs sent first: (request ID, data text).
  std::vector<std::pair<std::string, std::string>> before;
};

using Script = std::function<Reply(const SeenRequest&)>;

using testsupport::frame;
using testsupport::renderObject;

std::string response_frame(const std::string& session, const std::string& requestID,
                           const std::string& dataText) {
  ScopedJson msg(jsObject::alloc());
  msg->add_string("protocol", kHipControlProtocolID);
  msg->add_string("control", HIPCONTROL_MESSAGE_RESPONSE);
  msg->add_string("session", session);
  msg->add_string("request", requestID);
  // A text that does not parse turns into an empty object instead of an error. A typing slip in a
  // script thus reaches the client as a reply without "status_code", which response_is_success
  // counts as a failure.
  jsNode* data = jsTools::parse(dataText.c_str(), static_cast<int>(dataText.size()));
  msg->set_field("data", data != nullptr ? data : jsObject::alloc());
  return frame(renderObject(msg.get()));
}

// A control-socket server on its own thread. Answers "session.hello" with
// "session.ready" (session "7") and each request as the script says.
class ScriptedServer : public testsupport::FrameServer {
 public:
  // The start belongs in the constructor body: by then m_script, m_pending and the mutex exist,
  // and the virtual calls from the server's thread reach this class's handle(), tick() and
  // dropped().
  ScriptedServer(const std::string& path, Script script) : FrameServer(path, 10), m_script(std::move(script)) {
    start();
  }
  // Stopping must happen here and not be left to the base destructor. By the time that one runs,
  // the members used by handle() and tick() are gone and calls no longer reach the overrides.
  ~ScriptedServer() override { stop(); }

  // Returns a copy made under the lock, so a test can walk through it while the server thread goes
  // on appending. The copy does not grow; call again to see later requests.
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests.size();
  }
  std::vector<std::string> hellos() {  // "client_name/interface_name" of each hello
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_hellos;
  }
  // Whether the server answers hellos at all.
  void setAnswerHello(bool answer) { m_answerHello = answer; }

 private:
  // An answer or a closing that waits for its time. With close set, bytes is empty and not looked
  // at.
  struct Pending {
    long long due;  // monotonic microseconds
    int fd;
    std::string bytes;
    bool close;
  };

  // Forgets whatever was still waiting for this connection. Left in place, an entry could be
  // written later to a descriptor number that the system has since given to a new connection.
  void dropped(int fd) override {
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [fd](const Pending& p) { return p.fd == fd; }),
                    m_pending.end());
  }
  // Sends what is due.
  void tick() override {
    // The time is read once per pass, so an entry that becomes due during the pass waits for the
    // next tick.
    long long now = get_monotonic_time();
    for (size_t i = 0; i < m_pending.size();) {
      if (m_pending[i].due > now) {
        ++i;
        continue;
      }
      // The entry is copied and erased before it is acted on, since drop() may lead to dropped(),
      // which changes m_pending and would invalidate a reference into it.
      Pending p = m_pending[i];
      m_pending.erase(m_pending.begin() + static_cast<long>(i));
      if (p.close) {
        drop(p.fd);
        // The index starts again at 0 because entries of the dropped connection may have been
        // removed before or after this position. Entries that are not yet due are simply passed
        // over a second time.
        i = 0;
        continue;
      }
      sendBytes(p.fd, p.bytes);
    }
  }
  // Turns the delay into an absolute time in microseconds: 300 ms becomes now + 300000. Takes no
  // lock, because m_pending is touched by handle(), tick() and dropped() alone, on the server's
  // thread; do not call it from a test.
  void queue(int fd, std::string bytes, int delayMs, bool close) {
    m_pending.push_back({get_monotonic_time() + delayMs * 1000LL, fd, std::move(bytes), close});
  }

  // Works in a fixed order: a hello is recorded and perhaps answered, other control messages that
  // are not requests are ignored, and a request is first read, then recorded, then given to the
  // script. Nothing is sent directly; the answers go through queue() and leave in tick().
  void handle(int fd, const jsObject& msg) override {
    std::string control = text(msg, "control");
    if (control == HIPCONTROL_SESSION_HELLO) {
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_hellos.push_back(text(msg, "client_name") + "/" + text(msg, "interface_name"));
      }
      // The hello has already been recorded, so hellos() lists it even when it gets no answer.
      if (!m_answerHello) return;
      ScopedJson ready(jsObject::alloc());
      ready->add_string("protocol", kHipControlProtocolID);
      ready->add_string("control", HIPCONTROL_SESSION_READY);
      ready->add_string("session", "7");
      ready->add_string("server_transmit", "now-unused-stx");
      ready->add_string("server_receive", "now-unused-srx");
      ready->add_string("server_name", "");
      queue(fd, frame(renderObject(ready.get())), 0, false);
      return;
    }
    // Control messages besides hello and request get no answer and leave no record.
    if (control != HIPCONTROL_MESSAGE_REQUEST) return;
    SeenRequest r;
    r.session = text(msg, "session");
    r.interface = text(msg, "interface");
    r.method = text(msg, "method");
    r.requestID = text(msg, "request");
    // Each step down to "command_args" may be missing or of another type. In that case args stays
    // empty and paramsCount stays -1, so a malformed request is still recorded and a test can see
    // what was wrong.
    const jsNode* data = msg.cased_value("data");
    const jsObject* d = data != nullptr ? data->as_object() : nullptr;
    const jsNode* args = d != nullptr ? d->cased_value("command_args") : nullptr;
    if (args != nullptr && args->is_array()) {
      for (int i = 0; i < args->as_array()->size(); ++i) {
        const jsNode* a = args->as_array()->at(i);
        r.args.push_back(a != nullptr && a->is_string() ? a->as_string()->value() : "<?>");
      }
    }
    const jsNode* params = d != nullptr ? d->cased_value("params") : nullptr;
    if (params != nullptr && params->is_array()) r.paramsCount = params->as_array()->size();
    {
      // Recording comes before the answer is queued. When a ctld_ call has returned with its
      // reply, requestCount() and requests() therefore already include its request, and the tests
      // need no waiting.
      std::lock_guard<std::mutex> hold(m_mutex);
      m_requests.push_back(r);
    }
    // The script runs on the server's thread, which is why the tests share atomics with it. The
    // mutex is not held here, so a script that reads requests() would not deadlock.
    Reply reply = m_script(r);
    // These are queued ahead of the real answer with no delay. As tick() goes through the list
    // from the front, they leave first even when the answer has no delay either.
    for (const auto& other : reply.before)
      queue(fd, response_frame("7", other.first, other.second), 0, false);
    if (reply.close) {
      queue(fd, std::string(), reply.delayMs, true);
    } else if (reply.send) {
      queue(fd, response_frame("7", r.requestID, reply.data), reply.delayMs, false);
    }
  }

  Script m_script;
  // Atomic because setAnswerHello() runs on the test's thread while handle() reads the flag on the
  // server's.
  std::atomic<bool> m_answerHello{true};
  std::vector<Pending> m_pending;  // the server thread's own
  std::mutex m_mutex;
  std::vector<SeenRequest> m_requests;
  std::vector<std::string> m_hellos;
};

// Captures a copy of the text, so the script stays valid after the caller's string is gone.
Script always(const std::string& data) {
  return [data](const SeenRequest&) {
    Reply r;
    r.data = data;
    return r;
  };
}

// A temporary installation folder with "Resources/", named by
// KVX_INSTALL_DIR for the test's duration, and the server on its socket.
class ClientTest : public testsupport::InstallFolderTest {
 protected:
  // The server goes before the base class takes down the folder that its socket lies in.
  void TearDown() override {
    m_server.reset();
    InstallFolderTest::TearDown();
  }
  // The old server is destroyed first, because both use the same socket path; a plain assignment
  // would construct the new one while the old one still held it. The returned reference is valid
  // until the next serve() or until m_server is reset.
  ScriptedServer& serve(Script script) {
    m_server.reset();
    m_server = std::make_unique<ScriptedServer>(socketPath(), std::move(script));
    EXPECT_TRUE(m_server->ok());
    return *m_server;
  }
  // A client made by ctld_connect against the current server.
  std::unique_ptr<SimpleControlClient> connect() {
    SimpleControlClient* c = ctld_connect();
    EXPECT_NE(c, nullptr);
    return std::unique_ptr<SimpleControlClient>(c);
  }

  std::unique_ptr<ScriptedServer> m_server;
};

// Comparing the joined texts instead of the vectors makes a mismatch print as two readable lines.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " | ") + w;
  return out;
}

// Each fetch hands out a copy that the caller must dispose of, which happens here. The list itself
// stays with the caller.
std::vector<std::string> list_items(StringVector* list) {
  std::vector<std::string> out;
  for (int i = 0; i < ctld_stringvec_size(list); ++i) {
    char* s = ctld_stringvec_fetch(list, i);
    out.push_back(s != nullptr ? s : "<null>");
    ctld_string_dispose(s);
  }
  return out;
}

// Takes the copy a ctld_ function returned and frees it.
std::string take_string(char* s) {
  // A null pointer shows up as the text "<null>", so a comparison fails with a readable message
  // instead of building a string from null, which is undefined behaviour.
  std::string out = s != nullptr ? s : "<null>";
  ctld_string_dispose(s);
  return out;
}

// ---------------------------------------------------------------------------

TEST(RequestTagger, CountsFromOneAndNeverRepeatsAcrossThreads) {
  RequestTagger tagger("CLI-");
  std::string id;
  tagger.next(id);
  EXPECT_EQ(id, "CLI-1");
  tagger.next(id);
  EXPECT_EQ(id, "CLI-2");

  RequestTagger shared("HIPCLI-");
  // One vector per thread, all four created before the threads start. Each thread appends to its
  // own element, so the tagger is the one thing they share.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &seen, t] {
      std::string out;
      for (int i = 0; i < 500; ++i) {
        shared.next(out);
        seen[t].push_back(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 4 threads x 500 calls must leave 2000 entries. Together with the
  // first and the last number being present, this shows that the counter neither repeated nor
  // began elsewhere.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_TRUE(all.count("HIPCLI-1") && all.count("HIPCLI-2000"));
}

// The parameters each command takes (besides the hidden "auth", "requestID"
// and "output"); brenlod fails a command given any other.
const std::map<std::string, std::set<std::string>> kParamsTaken = {
    {"support logwrite", {}},
    {"service status", {}},
    {"service restart", {"sys", "full"}},
    {"service start", {"sys"}},
    {"service stop", {"sys"}},
    {"profile details", {"profile"}},
    {"profile create", {"new_name", "allow_rename", "orvex", "network", "invitation", "sys", "activate"}},
    {"profile modify",
     {"profile", "new_name", "orvex", "network", "invitation", "log_level", "sys", "activate"}},
    {"profile delete", {"profile"}},
    {"profile rename", {"profile", "new_name"}},
    {"profile activate", {"profile", "sys"}},
    {"internal execURI", {"URI"}},
    {"list interfaces", {}},
    {"internal messages", {}},
};
// The commands whose third word is an operand, such as a profile name or a URI, and not a
// parameter. For these the parameter check begins at index 3 instead of 2; an operand like "B C"
// or one containing "=" would otherwise be taken for an unknown parameter.
const std::set<std::string> kThreeWord = {"support logwrite", "profile details", "profile create",
                                          "profile modify",   "profile delete",  "profile rename",
                                          "profile activate", "internal execURI"};
// Output switches, accepted after any command. "--active" is not among them, because in "profile
// details" it stands in the operand's place at index 2 and is skipped there.
const std::set<std::string> kFlags = {"--verbose", "--quiet", "--json", "--text"};

// Fails the test for every argument word the command would refuse.
void expect_only_taken_params(const std::vector<std::string>& args) {
  // An ASSERT in a helper ends the helper and not the test that called it. It stops here because
  // the command is built from the first two words.
  ASSERT_GE(args.size(), 2u);
  std::string command = args[0] + " " + args[1];
  auto taken = kParamsTaken.find(command);
  ASSERT_NE(taken, kParamsTaken.end()) << command;
  size_t first = kThreeWord.count(command) ? 3 : 2;
  for (size_t i = first; i < args.size(); ++i) {
    if (kFlags.count(args[i])) continue;
    // Cuts the word at its first "=": "orvex=h:1" gives "orvex". Without a "=" find returns npos
    // and substr keeps the whole word, so the bare parameter "full" is looked up as "full".
    std::string name = args[i].substr(0, args[i].find('='));
    bool standard = name == "auth" || name == "requestID" || name == "output";
    EXPECT_TRUE(standard || taken->second.count(name))
        << command << " does not take " << name << " (" << args[i] << ")";
  }
}

// The call returns true when the function reported success, and args holds the complete
// "command_args" that the server must then have seen, in order.
struct WordsCase {
  const char* label;
  std::function<bool(SimpleControlClient*)> call;
  std::vector<std::string> args;
};

TEST_F(ClientTest, EachFunctionSendsItsWordsAndOnlyParametersItsCommandTakes) {
  // The reply carries a profile name for the two create cases, which compare it with the returned
  // string. The other commands ignore it.
  ScriptedServer& server = serve(always(R"({ "status_code":"0x00000001", "profile_name":"P" })"));
  auto client = connect();
  ASSERT_TRUE(client);
  const std::string auth = std::string("auth=authToken:") + kToken;

  // The expected words show the common layout: the command, its operand if it has one,
  // "--verbose", and then the parameters, with auth in front where there is a token. The
  // parameters are last because the client moves "params" behind the words before sending.
  const std::vector<WordsCase> cases = {
      {"writelog", [](SimpleControlClient* c) { return ctld_writelog(c, "hello world"); },
       {"support", "logwrite", "hello world", "--verbose"}},
      {"servicestatus",
       [](SimpleControlClient* c) { return ctld_servicestatus(c, nullptr, nullptr, nullptr); },
       {"service", "status", "--verbose"}},
      {"servicebounce", [](SimpleControlClient* c) { return ctld_servicebounce(c, false); },
       {"service", "restart", "--verbose"}},
      {"servicebounce full", [](SimpleControlClient* c) { return ctld_servicebounce(c, true); },
       {"service", "restart", "--verbose", "full"}},
      {"servicestart", [](SimpleControlClient* c) { return ctld_servicestart(c, kToken); },
       {"service", "start", "--verbose", auth}},
      {"servicestop", [](SimpleControlClient* c) { return ctld_servicestop(c, kToken); },
       {"service", "stop", "--verbose", auth}},
      {"profiledetails active",
       [](SimpleControlClient* c) {
         StringVector* out = nullptr;
         bool ok = ctld_profiledetails(c, &out, "");
         ctld_stringvec_dispose(out);
         return ok;
       },
       {"profile", "details", "--active", "--verbose"}},
      {"profiledetails named",
       [](SimpleControlClient* c) {
         StringVector* out = nullptr;
         bool ok = ctld_profiledetails(c, &out, "Home");
         ctld_stringvec_dispose(out);
         return ok;
       },
       {"profile", "details", "Home", "--verbose"}},
      {"profilecreate everything",
       [](SimpleControlClient* c) {
         // The level "warn" is accepted but does not appear among the expected words, since
         // "profile create" takes no log_level parameter.
         return take_string(ctld_profilecreate(c, kToken, "New", true, "orvex.example:9000", "eth0",
                                               "INV-1", "warn", true)) == "P";
       },
       {"profile", "create", "New", "--verbose", auth, "allow_rename=true",
        "orvex=orvex.example:9000", "network=eth0", "invitation=INV-1", "activate=true"}},
      {"profilecreate minimal",
       [](SimpleControlClient* c) {
         // Optional texts that are null or empty are left out. allow_rename is sent with either
         // value, whereas activate appears when it is true.
         return take_string(ctld_profilecreate(c, kToken, "New", false, "orvex", nullptr, "", "",
                                               false)) == "P";
       },
       {"profile", "create", "New", "--verbose", auth, "allow_rename=false", "orvex=orvex"}},
      {"profilemodify everything",
       [](SimpleControlClient* c) {
         // Level names are matched without regard to case and sent in one spelling: "WARN" goes
         // out as "warning", and "Err" in a case below as "error".
         return ctld_profilemodify(c, kToken, "Old", "Newer", "h:1", "en0", "INV", "WARN", true);
       },
       {"profile", "modify", "Old", "--verbose", auth, "new_name=Newer", "orvex=h:1",
        "network=en0", "invitation=INV", "log_level=warning", "activate=true"}},
      {"profilemodify activate only",
       [](SimpleControlClient* c) {
         // Null and empty both mean "leave this setting alone", so a single parameter remains
         // besides auth.
         return ctld_profilemodify(c, kToken, "Old", "", nullptr, "", nullptr, "", true);
       },
       {"profile", "modify", "Old", "--verbose", auth, "activate=true"}},
      {"profilemodify log level only",
       [](SimpleControlClient* c) {
         return ctld_profilemodify(c, kToken, "Old", nullptr, nullptr, nullptr, nullptr, "Err",
                                   false);
       },
       {"profile", "modify", "Old", "--verbose", auth, "log_level=error"}},
      {"profiledelete", [](SimpleControlClient* c) { return ctld_profiledelete(c, kToken, "Gone"); },
       {"profile", "delete", "Gone", "--verbose", auth}},
      {"profilerename",
       [](SimpleControlClient* c) { return ctld_profilerename(c, kToken, "A", "B C"); },
       {"profile", "rename", "A", "--verbose", auth, "new_name=B C"}},
      {"profileactivate", [](SimpleControlClient* c) { return ctld_profileactivate(c, "Work"); },
       {"profile", "activate", "Work", "--verbose"}},
      {"execURI with token",
       [](SimpleControlClient* c) { return ctld_execURI(c, kToken, "kvx://x/activate?code=1"); },
       {"internal", "execURI", "kvx://x/activate?code=1", "--verbose", auth}},
      {"execURI without token",
       [](SimpleControlClient* c) { return ctld_execURI(c, "", "kvx://x/activate?code=1"); },
       {"internal", "execURI", "kvx://x/activate?code=1", "--verbose"}},
      {"getinterfaces",
       [](SimpleControlClient* c) {
         StringVector* out = nullptr;
         bool ok = ctld_getinterfaces(c, &out);
         ctld_stringvec_dispose(out);
         return ok;
       },
       {"list", "interfaces", "--verbose"}},
      {"fetchnotify",
       [](SimpleControlClient* c) {
         StringVector* out = nullptr;
         bool ok = ctld_fetchnotify(c, &out);
         ctld_stringvec_dispose(out);
         return ok;
       },
       {"internal", "messages", "--verbose"}},
  };

  for (const WordsCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Taken before each call so that the case can demand exactly one new request. A function that
    // sent two, or none, would fail here even if the last words matched.
    size_t before = server.requestCount();
    EXPECT_TRUE(tc.call(client.get()));
    std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& r = seen.back();
    EXPECT_EQ(joined(r.args), joined(tc.args));
    EXPECT_EQ(r.paramsCount, 0) << "params must be moved into command_args";
    EXPECT_EQ(r.interface, "harbix_CLI");
    EXPECT_EQ(r.method, "flatCLI");
    EXPECT_EQ(r.session, "7");
    // The counter runs in step with the number of requests: the log line from connecting was 1, so
    // the first case finds before = 1 and expects "CLI-2".
    EXPECT_EQ(r.requestID, "CLI-" + std::to_string(before + 1));
    expect_only_taken_params(r.args);
  }
  // A single hello for the whole table shows that the commands share one connection.
  EXPECT_EQ(server.hellos(), std::vector<std::string>{"brenlod client/harbix_CLI"});
  std::vector<SeenRequest> seen = server.requests();
  ASSERT_FALSE(seen.empty());
  // The first request is the log line that ctld_connect writes. Its four words are "support",
  // "logwrite", the text and "--verbose".
  EXPECT_EQ(seen[0].requestID, "CLI-1");
  ASSERT_EQ(seen[0].args.size(), 4u);
  EXPECT_EQ(seen[0].args[1], "logwrite");
  EXPECT_NE(seen[0].args[2].find("app connected to brenlod"), std::string::npos);
}

struct RefusalCase {
  const char* label;
  std::function<bool(SimpleControlClient*)> call;  // true when the expected result came
};

// Goes through the table twice, first with a connected client and then with none. Both passes must
// give the same results without a request reaching the server.
TEST_F(ClientTest, RefusedArgumentsSendNothingAndProtectedCommandsNeedAToken) {
  ScriptedServer& server = serve(always(kOK));
  auto client = connect();
  ASSERT_TRUE(client);
  auto details = [](SimpleControlClient* c, const char* name) {
    return ctld_profiledetails(c, nullptr, name);
  };
  const std::vector<RefusalCase> cases = {
      {"writelog empty is true", [](SimpleControlClient* c) { return ctld_writelog(c, ""); }},
      {"writelog null is true", [](SimpleControlClient* c) { return ctld_writelog(c, nullptr); }},
      {"servicestart no token", [](SimpleControlClient* c) { return !ctld_servicestart(c, ""); }},
      {"servicestart null token",
       [](SimpleControlClient* c) { return !ctld_servicestart(c, nullptr); }},
      {"servicestop no token", [](SimpleControlClient* c) { return !ctld_servicestop(c, ""); }},
      {"profiledetails no out", [&](SimpleControlClient* c) { return !details(c, "x"); }},
      {"profilecreate no token",
       [](SimpleControlClient* c) {
         return ctld_profilecreate(c, "", "N", true, "o", "", "", "", false) == nullptr;
       }},
      {"profilecreate no name",
       [](SimpleControlClient* c) {
         return ctld_profilecreate(c, kToken, nullptr, true, "o", "", "", "", false) == nullptr;
       }},
      {"profilecreate no orvex",
       [](SimpleControlClient* c) {
         return ctld_profilecreate(c, kToken, "N", true, "", "", "", "", false) == nullptr;
       }},
      {"profilecreate bad level",
       [](SimpleControlClient* c) {
         // "verbose" is no log level. The level is checked even though a create does not send it.
         return ctld_profilecreate(c, kToken, "N", true, "o", "", "", "verbose", false) == nullptr;
       }},
      {"profilemodify no token",
       [](SimpleControlClient* c) {
         return !ctld_profilemodify(c, "", "N", "M", "", "", "", "", false);
       }},
      {"profilemodify no name",
       [](SimpleControlClient* c) {
         return !ctld_profilemodify(c, kToken, "", "M", "", "", "", "", false);
       }},
      {"profilemodify bad level",
       [](SimpleControlClient* c) {
         return !ctld_profilemodify(c, kToken, "N", "", "", "", "", "verbose", true);
       }},
      {"profilemodify nothing to change is true",
       [](SimpleControlClient* c) {
         // With a token and a name but no setting to change there is nothing to send, and that
         // counts as success, just as for an empty log text.
         return ctld_profilemodify(c, kToken, "N", "", nullptr, "", nullptr, "", false);
       }},
      {"profiledelete no token",
       [](SimpleControlClient* c) { return !ctld_profiledelete(c, nullptr, "N"); }},
      {"profiledelete no name",
       [](SimpleControlClient* c) { return !ctld_profiledelete(c, kToken, ""); }},
      {"profilerename no token",
       [](SimpleControlClient* c) { return !ctld_profilerename(c, "", "A", "B"); }},
      {"profilerename no name",
       [](SimpleControlClient* c) { return !ctld_profilerename(c, kToken, "", "B"); }},
      {"profilerename no new name",
       [](SimpleControlClient* c) { return !ctld_profilerename(c, kToken, "A", nullptr); }},
      {"profileactivate no name",
       [](SimpleControlClient* c) { return !ctld_profileactivate(c, ""); }},
      {"execURI no URL", [](SimpleControlClient* c) { return !ctld_execURI(c, kToken, ""); }},
      {"getinterfaces no out",
       [](SimpleControlClient* c) { return !ctld_getinterfaces(c, nullptr); }},
      {"fetchnotify no out", [](SimpleControlClient* c) { return !ctld_fetchnotify(c, nullptr); }},
      {"uninstall", [](SimpleControlClient* c) { return !ctld_uninstall(c, kToken); }},
      {"execute empty text", [](SimpleControlClient* c) { return ctld_execute(c, "") == nullptr; }},
      {"execute not an object",
       [](SimpleControlClient* c) { return ctld_execute(c, "[1, 2]") == nullptr; }},
      {"execute malformed",
       [](SimpleControlClient* c) { return ctld_execute(c, "{ \"a\": ") == nullptr; }},
  };
  size_t sent = server.requestCount();
  for (const RefusalCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_TRUE(tc.call(client.get()));
    // No waiting is needed here: a command that sends also waits for its reply, and the server
    // records a request before answering, so a stray one would already be counted.
    EXPECT_EQ(server.requestCount(), sent) << "a refused call sent a request";
  }
  // The refusals come before the test for a client; with none the same
  // results come back (execute has nothing to refuse before it).
  for (const RefusalCase& tc : cases) {
    if (std::string(tc.label).find("execute") == 0) continue;
    SCOPED_TRACE(std::string("null client: ") + tc.label);
    EXPECT_TRUE(tc.call(nullptr));
  }
  EXPECT_EQ(server.requestCount(), sent);
}

TEST_F(ClientTest, NullClientFailsEveryCommandThatWouldSend) {
  StringVector* out = nullptr;
  // Starts as true so that the check for false proves the function wrote to it before giving up.
  bool flag = true;
  EXPECT_FALSE(ctld_writelog(nullptr, "text"));
  EXPECT_FALSE(ctld_servicestatus(nullptr, &flag, nullptr, nullptr));
  EXPECT_FALSE(flag);
  EXPECT_FALSE(ctld_servicebounce(nullptr, true));
  EXPECT_FALSE(ctld_servicestart(nullptr, kToken));
  EXPECT_FALSE(ctld_profiledetails(nullptr, &out, "x"));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ctld_profilecreate(nullptr, kToken, "N", true, "o", "", "", "", false), nullptr);
  EXPECT_FALSE(ctld_profilemodify(nullptr, kToken, "N", "M", "", "", "", "", false));
  EXPECT_FALSE(ctld_profileactivate(nullptr, "N"));
  EXPECT_FALSE(ctld_execURI(nullptr, "", "kvx://x"));
  EXPECT_FALSE(ctld_getinterfaces(nullptr, &out));
  EXPECT_EQ(ctld_execute(nullptr, "{ }"), nullptr);
  // There is no result to check; the call just has to return on null.
  ctld_disconnect(nullptr);
}

// ---------------------------------------------------------------------------
// Reading replies

struct SuccessCase {
  const char* reply;  // JSON text
  bool success;
};

// The upper limit is 0xFFFFFF, that is 16777215, for hexadecimal texts, decimal texts and numbers
// alike. Numbers with a fraction pass up to just below the next half: 16777215.4 is accepted and
// 16777215.5 is not.
TEST(ResponseIsSuccess, AcceptsOnlyFiniteCodesFromZeroTo0xFFFFFF) {
  // Several values would look like success after a careless cast to 32 bits: 4294967297 is 2^32 +
  // 1 and would wrap to 1, and so would -4294967295. Texts must be a number from end to end, so
  // "0x", "0x1g" and "1 " fail.
  const std::vector<SuccessCase> cases = {
      {R"({ "status_code":"0x12000002" })", false},
      {R"({ "status_code":"0X0" })", true},
      {R"({ "status_code":"0" })", true},
      {R"({ "status_code":0 })", true},
      {R"({ "status_code":"0x00000001" })", true},
      {R"({ "status_code":"0x00001002" })", true},
      {R"({ "status_code":"0x00ffffff" })", true},
      {R"({ "status_code":"0x01000000" })", false},
      {R"({ "status_code":"0xffffffff" })", false},
      {R"({ "status_code":"0x1ffffffff" })", false},
      {R"({ "status_code":"0x" })", false},
      {R"({ "status_code":"0x1g" })", false},
      {R"({ "status_code":"16777215" })", true},
      {R"({ "status_code":"16777216" })", false},
      {R"({ "status_code":"-1" })", false},
      {R"({ "status_code":"-4294967295" })", false},
      {R"({ "status_code":"1 " })", false},
      {R"({ "status_code":"" })", false},
      {R"({ "status_code":"success" })", false},
      {R"({ "status_code":16777215 })", true},
      {R"({ "status_code":16777215.4 })", true},
      {R"({ "status_code":16777215.5 })", false},
      {R"({ "status_code":16777216 })", false},
      {R"({ "status_code":-1 })", false},
      {R"({ "status_code":-4294967295 })", false},
      {R"({ "status_code":4294967297 })", false},
      {R"({ "status_code":1e300 })", false},
      {R"({ "status_code":-1e300 })", false},
      {R"({ "status_code":0.4 })", true},
      {R"({ "status_code":true })", false},
      {R"({ "status_code":null })", false},
      {R"({ "status_code":[1] })", false},
      {R"({ "status_text":"success" })", false},
      {R"({ })", false},
  };
  for (const SuccessCase& tc : cases) {
    SCOPED_TRACE(tc.reply);
    jsNode* node = jsTools::parse(tc.reply, -1);
    ASSERT_NE(node, nullptr);
    ScopedJson reply(node->as_object());
    EXPECT_EQ(response_is_success(reply.get()), tc.success);
  }
  EXPECT_FALSE(response_is_success(nullptr));
  // JSON text has no way to write these values, so the node is built by hand. Range checks need
  // care with NaN, because every ordered comparison with it is false.
  for (double x : {NAN, INFINITY, -INFINITY}) {
    ScopedJson reply(jsObject::alloc());
    reply->set_field("status_code", jsNumber::alloc(x));
    EXPECT_FALSE(response_is_success(reply.get())) << x;
  }
}

struct StatusCase {
  const char* reply;
  bool result, running, orvex, tunnel;
};

TEST_F(ClientTest, ServiceStatusReadsItsFlags) {
  const std::vector<StatusCase> cases = {
      {R"({ "status_code":"0x1", "running":true, "orvex":true, "tunnel":false })", true, true, true,
       false},
      {R"({ "status_code":"0x1", "running":true, "orvex":"yes", "tunnel":true })", true, true,
       false, true},
      // Not running: the other flags stay false whatever the reply says.
      {R"({ "status_code":"0x1", "running":false, "orvex":true, "tunnel":true })", true, false,
       false, false},
      {R"({ "status_code":"0x1", "running":1, "orvex":true, "tunnel":true })", true, false, false,
       false},
      {R"({ "status_code":"0x12000001", "running":true, "orvex":true, "tunnel":true })", false,
       false, false, false},
  };
  // The test's thread sets the index and the script reads it on the server's thread, so both work
  // on the same case without a new server for each one.
  std::atomic<size_t> index{0};
  serve([&cases, &index](const SeenRequest& r) {
    Reply reply;
    // The log line from connecting has "logwrite" as its second word and gets the default success;
    // the table's replies go to "status" requests alone.
    if (r.args.size() > 1 && r.args[1] == "status") reply.data = cases[index].reply;
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  for (index = 0; index < cases.size(); ++index) {
    const StatusCase& tc = cases[index];
    SCOPED_TRACE(tc.reply);
    // All three start as true, so each expected false proves that the function wrote the flag,
    // also when the reply is a failure.
    bool running = true, orvex = true, tunnel = true;
    EXPECT_EQ(ctld_servicestatus(client.get(), &running, &orvex, &tunnel), tc.result);
    EXPECT_EQ(running, tc.running);
    EXPECT_EQ(orvex, tc.orvex);
    EXPECT_EQ(tunnel, tc.tunnel);
  }
  // Without running the other flags are not read.
  index = 0;
  bool orvex = true;
  EXPECT_TRUE(ctld_servicestatus(client.get(), nullptr, &orvex, nullptr));
  EXPECT_FALSE(orvex);
}

struct DetailsCase {
  const char* reply;
  std::vector<std::string> lines;
};

// Checks how reply fields are renamed to settings keys, for example "network" to "network.master",
// and how "orvex" is split into an address and a port.
TEST_F(ClientTest, ProfileDetailsBecomeSettingsLines) {
  const std::vector<DetailsCase> cases = {
      {R"({ "status_code":"0x1", "profile_dir":"profile-1", "profile_name":"Home",
            "network":"auto", "orvex":"https://orvex.example.com:9000", "deviceID":"D-1",
            "overlay_device_ip":"10.1.2.3", "overlay_mask":"255.0.0.0", "invitation":"INV",
            "log_level":"info" })",
       {"profile_dir=profile-1", "profile_name=Home", "network.master=auto",
        "orvex.address=orvex.example.com", "orvex.port=9000", "deviceID=D-1",
        "ostrel.device_ip=10.1.2.3", "ostrel.device_mask=255.0.0.0", "activation_code=INV",
        "log_level=info"}},
      {R"({ "status_code":"0x1", "orvex":"orvex.example.com" })",
       {"orvex.address=orvex.example.com", "orvex.port=8096"}},
      {R"({ "status_code":"0x1", "orvex":":9000" })", {"orvex.address=:9000", "orvex.port=8096"}},
      {R"({ "status_code":"0x1", "orvex":"http:h:1" })", {"orvex.address=h", "orvex.port=1"}},
      {R"({ "status_code":"0x1", "orvex":"http://h" })", {"orvex.address=h", "orvex.port=8096"}},
      {R"({ "status_code":"0x1", "orvex":"HTTPS://h:5" })",
       {"orvex.address=HTTPS", "orvex.port=//h:5"}},
      {R"({ "status_code":"0x1", "orvex":"" })", {"orvex.address=", "orvex.port=8096"}},
      // Fields that are not texts give no line.
      {R"({ "status_code":"0x1", "profile_name":7, "orvex":null, "deviceID":"" })",
       {"deviceID="}},
  };
  std::atomic<size_t> index{0};
  serve([&cases, &index](const SeenRequest& r) {
    Reply reply;
    if (r.args.size() > 1 && r.args[1] == "details") reply.data = cases[index].reply;
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  for (index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].reply);
    StringVector* out = nullptr;
    // The name asked for has no effect here, because the script answers by case number and not by
    // profile.
    ASSERT_TRUE(ctld_profiledetails(client.get(), &out, "Home"));
    EXPECT_EQ(joined(list_items(out)), joined(cases[index].lines));
    ctld_stringvec_dispose(out);
  }
}

TEST_F(ClientTest, ListsAndStringsComeBackAsHeapCopies) {
  serve([](const SeenRequest& r) {
    Reply reply;
    std::string words = joined(r.args);
    if (words.find("interfaces") != std::string::npos)
      reply.data = R"({ "status_code":"0x1", "_interfaces":["en0", 5, null, "en1", ""] })";
    else if (words.find("messages") != std::string::npos)
      reply.data = R"({ "status_code":"0x1" })";
    else if (words.find("create") != std::string::npos)
      reply.data = R"({ "status_code":"0x1", "profile_name":7 })";
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);

  StringVector* list = nullptr;
  ASSERT_TRUE(ctld_getinterfaces(client.get(), &list));
  // Of the five elements the number and the null are dropped, while the empty text is kept as an
  // entry of its own. Valid indexes are therefore 0 to 2, and both -1 and 3 give null.
  EXPECT_EQ(list_items(list), (std::vector<std::string>{"en0", "en1", ""}));
  EXPECT_EQ(ctld_stringvec_size(list), 3);
  EXPECT_EQ(ctld_stringvec_fetch(list, -1), nullptr);
  EXPECT_EQ(ctld_stringvec_fetch(list, 3), nullptr);
  EXPECT_EQ(ctld_stringvec_dispose(list), 0);

  list = nullptr;
  ASSERT_TRUE(ctld_fetchnotify(client.get(), &list));  // no array: an empty list
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ctld_stringvec_size(list), 0);
  ctld_stringvec_dispose(list);

  // A successful create whose reply has no text name gives no name.
  EXPECT_EQ(ctld_profilecreate(client.get(), kToken, "N", true, "o", "", "", "", false), nullptr);

  EXPECT_EQ(ctld_stringvec_size(nullptr), 0);
  EXPECT_EQ(ctld_stringvec_fetch(nullptr, 0), nullptr);
  EXPECT_EQ(ctld_stringvec_dispose(nullptr), 0);
  EXPECT_EQ(ctld_string_dispose(nullptr), 0);
}

// The failing reply still carries a profile name and an interface list. A function that read its
// data without looking at the status code would return them and be caught.
TEST_F(ClientTest, FailedRepliesGiveFalseNullAndNoList) {
  serve([](const SeenRequest& r) {
    Reply reply;
    // The log line must go on succeeding, because ctld_connect returns null when it is refused.
    if (r.args.size() > 1 && r.args[1] != "logwrite")
      reply.data = R"({ "status_code":"0x12000002", "status_text":"authentication error",
                        "profile_name":"P", "_interfaces":["en0"] })";
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  // Lives on the stack and serves only as a non-null address. The functions must overwrite the
  // pointer with null and must not dispose of what it pointed to.
  StringVector dummy;
  StringVector* list = &dummy;  // must be reset
  EXPECT_FALSE(ctld_profiledetails(client.get(), &list, "x"));
  EXPECT_EQ(list, nullptr);
  list = &dummy;
  EXPECT_FALSE(ctld_getinterfaces(client.get(), &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(ctld_profilecreate(client.get(), kToken, "N", true, "o", "", "", "", false), nullptr);
  EXPECT_FALSE(ctld_servicestart(client.get(), kToken));
  EXPECT_FALSE(ctld_profiledelete(client.get(), kToken, "N"));
  // ctld_execute hands back any reply, failed or not.
  std::string text =
      take_string(ctld_execute(client.get(), R"({ "command_args":["list", "interfaces"] })"));
  EXPECT_NE(text.find("\"status_code\":\"0x12000002\""), std::string::npos) << text;
}

TEST_F(ClientTest, ExecuteSendsTheObjectAsItStandsAndRendersTheReply) {
  ScriptedServer& server = serve(always(R"({ "status_code":"0x00000001", "x":[1, "two"] })"));
  auto client = connect();
  ASSERT_TRUE(client);
  std::string text = take_string(
      ctld_execute(client.get(), R"({ "params":["a=b"], "command_args":["list", "interfaces"] })"));
  // The reply comes back with "requestID" added at its end by the client, since the script's data
  // has no such field. It is "CLI-2" because connecting used 1.
  EXPECT_EQ(text, R"({ "status_code":"0x00000001", "x":[ 1, "two" ], "requestID":"CLI-2" })");
  SeenRequest r = server.requests().back();
  EXPECT_EQ(joined(r.args), "list | interfaces");
  // The text form leaves "params" where it is, so the server still sees one entry there and two
  // words in "command_args".
  EXPECT_EQ(r.paramsCount, 1);

  // The object form moves the params behind the words; a missing element
  // becomes null.
  ScopedJson command(jsObject::alloc());
  jsArray* params = jsArray::alloc();
  params->appendString("k=v");
  // A null element must survive the move into "command_args" without a crash. It arrives as a JSON
  // null, which the server notes as "<?>".
  params->append(nullptr);
  command->set_field("command_args", jsArray::alloc());
  command->cased_value("command_args")->as_array()->appendString("w");
  command->set_field("params", params);
  ScopedJson reply;
  ASSERT_TRUE(client->execute(reply, command));
  // execute takes the command object over and leaves the caller's holder empty, so a command has
  // to be built anew for each call.
  EXPECT_EQ(command.get(), nullptr);
  r = server.requests().back();
  EXPECT_EQ(joined(r.args), "w | k=v | <?>");
  EXPECT_EQ(r.paramsCount, 0);
  ScopedJson none;
  // An empty holder is refused, and the reply from the call before is cleared, so old data cannot
  // pass for an answer.
  EXPECT_FALSE(client->execute(reply, none));
  EXPECT_EQ(reply.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(ClientTest, NoServerFailsAtOnceAndUsesNoRequestID) {
  long long start = get_monotonic_time();
  EXPECT_EQ(ctld_connect(), nullptr);
  // Built directly instead of through ctld_connect, which gives no client without a server. This
  // one sends no log line, so its first command is its first request.
  SimpleControlClient client("brenlod client", "harbix_CLI", "flatCLI");
  EXPECT_FALSE(ctld_servicebounce(&client, false));
  EXPECT_FALSE(ctld_execURI(&client, "", "kvx://x"));
  EXPECT_EQ(ctld_execute(&client, R"({ "command_args":["x"] })"), nullptr);
  // One limit of 3 s covers all four attempts, far below the 30 s that a command waits for a
  // reply.
  EXPECT_LT(get_monotonic_time() - start, 3000000LL) << "a missing socket must fail at once";

  // The failed calls used no request ID: the first one sent is still 1.
  ScriptedServer& server = serve(always(kOK));
  EXPECT_TRUE(ctld_servicebounce(&client, false));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].requestID, "CLI-1");
}

// The code 0x10000003 lies above 0xFFFFFF and so counts as a failure. One request in total shows
// that the log line is not tried again.
TEST_F(ClientTest, ConnectFailsWhenTheFirstLogLineIsRefused) {
  ScriptedServer& server = serve(always(R"({ "status_code":"0x10000003" })"));
  EXPECT_EQ(ctld_connect(), nullptr);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientTest, DisconnectedClientReconnectsOnItsNextCommand) {
  ScriptedServer& server = serve(always(kOK));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(ctld_servicebounce(client.get(), false));
  ctld_disconnect(client.get());
  EXPECT_TRUE(ctld_servicebounce(client.get(), true));
  EXPECT_EQ(server.hellos().size(), 2u);
  std::vector<SeenRequest> seen = server.requests();
  // The log line and the two restarts make three. Reconnecting adds a hello but does not write
  // another log line.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].requestID, "CLI-3");  // the counter is the client's, not the connection's
}

TEST_F(ClientTest, ConnectionClosedWhileWaitingFailsPromptlyAndReconnects) {
  std::atomic<int> calls{0};
  ScriptedServer& server = serve([&calls](const SeenRequest&) {
    Reply reply;
    // Request 1 is the log line, so the closing hits the first command. The command after it is
    // request 3 and gets the default success.
    if (++calls == 2) reply.close = true;  // the first command after the log line
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  long long start = get_monotonic_time();
  EXPECT_FALSE(ctld_servicebounce(client.get(), false));
  // The limit of 5 s lies well below the 30 s reply time, so a client that kept waiting after the
  // closing would fail here.
  EXPECT_LT(get_monotonic_time() - start, 5000000LL) << "nothing can arrive on a closed connection";
  EXPECT_TRUE(ctld_servicebounce(client.get(), false));
  EXPECT_EQ(server.hellos().size(), 2u);
}


// Whether the last command got a reply at all, whatever it said: a refusal
// is an answer; no server, or a connection closed while waiting, is none.
TEST_F(ClientTest, TheLastOutcomeTellsARefusalFromNoAnswer) {
  using Outcome = SimpleControlClient::Outcome;
  SimpleControlClient lonely("brenlod client", "harbix_CLI", "flatCLI");
  EXPECT_EQ(Outcome::None, lonely.last_outcome());
  EXPECT_FALSE(ctld_execURI(&lonely, "", "kvx://x"));
  EXPECT_EQ(Outcome::NoAnswer, lonely.last_outcome()) << "no server";

  serve([](const SeenRequest& r) {
    Reply reply;
    // The third word of an execURI command is its URI, which selects the behaviour. The log line
    // from connecting also has a third word, but it matches neither and succeeds.
    if (r.args.size() > 2 && r.args[2] == "kvx://refused") reply.data = R"({ "status_code":"0x12000002" })";
    if (r.args.size() > 2 && r.args[2] == "kvx://hangup") reply.close = true;
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    const char* url;
    bool ok;
    Outcome outcome;
  } cases[] = {
      {"kvx://done", true, Outcome::Answered},
      {"kvx://refused", false, Outcome::Answered},
      {"kvx://hangup", false, Outcome::NoAnswer},
      {"kvx://done", true, Outcome::Answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared before each call so that the outcome checked afterwards must come from this call and
    // not from the one before.
    client->clear_outcome();
    EXPECT_EQ(Outcome::None, client->last_outcome());
    EXPECT_EQ(c.ok, ctld_execURI(client.get(), kToken, c.url));
    EXPECT_EQ(c.outcome, client->last_outcome());
  }
  // Refused here, nothing sent: the outcome is left as it was.
  client->clear_outcome();
  EXPECT_FALSE(ctld_execURI(client.get(), kToken, ""));
  EXPECT_EQ(Outcome::None, client->last_outcome());
}

// brenlod restarted while the client was idle: at the latest from the call
// after the one that meets the old connection, the client talks to the new
// server, and keeps doing so.
TEST_F(ClientTest, AfterTheServerRestartsBetweenTwoCallsTheNextCallConnectsAnew) {
  serve(always(kOK));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(ctld_servicebounce(client.get(), false));

  // serve() would also do this, but resetting here makes the gap between the two servers explicit.
  // The client is not told and still holds its old connection.
  m_server.reset();  // the old server and its connections are gone
  ScriptedServer& restarted = serve(always(kOK));
  // The result is left unchecked because either is allowed: the call may fail on the old
  // connection or notice the loss in time and connect again.
  ctld_servicebounce(client.get(), false);  // meets the old connection
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ctld_servicebounce(client.get(), false)) << i;
  EXPECT_EQ(restarted.hellos().size(), 1u) << "one new connection, kept";
  // Three or four, depending on whether the call that met the old connection got through to the
  // new server.
  EXPECT_GE(restarted.requestCount(), 3u);
}
TEST_F(ClientTest, ResponsesToOtherRequestsAreNotTakenForTheReply) {
  serve([](const SeenRequest& r) {
    Reply reply;
    // Sent ahead of each real answer, including the one to the log line: one response for an ID
    // that was not asked for and one with an empty ID. Both report success, so the "who" field has
    // to tell which response was taken.
    reply.before = {{"CLI-999", R"({ "status_code":"0x1", "who":"other" })"},
                    {"", R"({ "status_code":"0x1", "who":"none" })"}};
    reply.data = std::string(R"({ "status_code":"0x1", "who":")") + r.requestID + "\" }";
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    std::string text = take_string(ctld_execute(client.get(), R"({ "command_args":["x"] })"));
    // Connecting used "CLI-1", so the first pass expects "CLI-2".
    std::string id = "CLI-" + std::to_string(i + 2);
    EXPECT_NE(text.find("\"who\":\"" + id + "\""), std::string::npos) << text;
  }
}

TEST_F(ClientTest, AReplyIsSeenAsSoonAsItArrives) {
  std::atomic<int> delayMs{0};
  serve([&delayMs](const SeenRequest&) {
    Reply reply;
    reply.delayMs = delayMs;
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  // Five round trips on a local socket take milliseconds; a client that naps
  // between looks at the socket needs at least a nap per command.
  long long start = get_monotonic_time();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ctld_servicebounce(client.get(), false));
  long long elapsed = get_monotonic_time() - start;
  // An average of 100 ms per command, generous for a local socket.
  EXPECT_LT(elapsed, 500000LL) << elapsed << " us for five commands";

  // A reply that comes after a pause is taken when it comes.
  delayMs = 300;
  start = get_monotonic_time();
  EXPECT_TRUE(ctld_servicebounce(client.get(), false));
  elapsed = get_monotonic_time() - start;
  // The lower bound, 10 ms under the scripted delay, shows that the call really waited for this
  // reply. The upper one shows that it ended with the arrival and not with the reply time of 30 s.
  EXPECT_GE(elapsed, 290000LL);
  EXPECT_LT(elapsed, 3000000LL);
}

TEST_F(ClientTest, TwoThreadsShareOneClient) {
  std::atomic<int> served{0};
  ScriptedServer& server = serve([&served](const SeenRequest& r) {
    Reply reply;
    // Gives delays of 1, 2 and 0 ms in turn, starting with the log line.
    reply.delayMs = ++served % 3;  // vary the timing a little
    std::string echo = r.args.size() > 2 ? r.args[2] : "";
    // Sends the third word back, so each thread can tell whether it received the reply to its own
    // request or to the other thread's.
    reply.data = R"({ "status_code":"0x1", "echo":")" + echo + "\" }";
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  const int kPerThread = 40;
  std::atomic<int> mismatches{0}, failures{0};
  // The workers count problems in atomics and leave the checks to the main thread after both have
  // been joined.
  auto worker = [&](const std::string& name) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string word = name + "-" + std::to_string(i);
      std::string json = R"({ "command_args":["support", "logwrite", ")" + word + "\"] }";
      char* text = ctld_execute(client.get(), json.c_str());
      if (text == nullptr) {
        ++failures;
        continue;
      }
      // The closing quote is part of the search, so that "a-1" does not match an echo of "a-10".
      if (std::string(text).find("\"echo\":\"" + word + "\"") == std::string::npos) ++mismatches;
      ctld_string_dispose(text);
      if (!ctld_writelog(client.get(), word.c_str())) ++failures;
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  std::vector<SeenRequest> seen = server.requests();
  // Each pass sends two requests, one by ctld_execute and one by ctld_writelog: 2 threads x 40
  // passes x 2 = 160, plus the log line from connecting, makes 161.
  EXPECT_EQ(seen.size(), 1u + 4 * kPerThread);
  std::set<std::string> ids;
  for (const SeenRequest& r : seen) ids.insert(r.requestID);
  // As many different IDs as requests means that none was used twice, and the single hello below
  // means that both threads used one connection.
  EXPECT_EQ(ids.size(), seen.size());
  EXPECT_EQ(server.hellos().size(), 1u);
}

// ---------------------------------------------------------------------------
// Secrets in logs

// The text of every entry, headers aside.
testsupport::LineCapture& capture() { return testsupport::lineCapture(); }

// Every level of the control log source while it lives.
class VerboseControlLog {
 public:
  // Raises the level and then empties the capture, so that lines logged earlier do not count.
  // Create it before connecting if the connection's own log lines are to be examined too.
  VerboseControlLog() : m_source(BasicLog::make_logsource_instance(BasicLog::LOGGERNAME_CTLD)) {
    m_source->setOwnLevel(KVX_LOGLEVEL_TRACE);
    capture().take();
  }
  // Goes back to the default level and not to whatever was set before. The source is not owned and
  // so is not deleted.
  ~VerboseControlLog() { m_source->setOwnLevel(KVX_LOGLEVEL_DEFAULT); }

 private:
  BasicLog::Source* m_source;
};

void expect_no_secret(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The first 20 characters of kToken. The shorter token in the execute test is exactly this
    // text, so one search covers both.
    EXPECT_EQ(line.find("0123456789ABCDEF0123"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(ClientTest, LoggedPayloadsHideTokensAndPasswords) {
  VerboseControlLog verbose;
  serve(always(R"({ "status_code":"0x1", "password":"hunter2" })"));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(ctld_servicestart(client.get(), kToken));
  // Puts a token inside a command word and a password in a field of its own, while the server's
  // reply carries a password as well. Both directions of the traffic are thus tested for leaks.
  std::string text = take_string(ctld_execute(
      client.get(), R"({ "command_args":["x", "auth=authToken:0123456789ABCDEF0123"],
                         "password":"hunter2" })"));
  EXPECT_NE(text, "<null>");
  std::vector<std::string> lines = capture().take();
  // Without this check, and the one for "<redacted>" below, the test would also pass if nothing
  // had been logged at all.
  EXPECT_FALSE(lines.empty()) << "the trace level logged nothing";
  expect_no_secret(lines);
  bool redacted = false;
  for (const std::string& line : lines) redacted |= line.find("<redacted>") != std::string::npos;
  EXPECT_TRUE(redacted);
}

// Takes the full reply time (30 s).
TEST_F(ClientTest, SlowNoReplyGivesUpAfterItsTimeAndALateReplyIsNotMistaken) {
  VerboseControlLog verbose;
  std::atomic<int> calls{0};
  // Needs no lock: it is written at call 2 and read at call 3, both times inside the script on the
  // server's thread.
  std::string lateID;
  serve([&calls, &lateID](const SeenRequest& r) {
    Reply reply;
    int n = ++calls;
    // Call 1 is the log line. Call 2 is left without an answer until the client gives up, and call
    // 3 first delivers a failure under the ID of call 2 and then its own success.
    if (n == 2) {
      reply.send = false;  // never answered in time
      lateID = r.requestID;
    } else if (n == 3) {
      reply.before = {{lateID, R"({ "status_code":"0x12000002" })"}};
    }
    return reply;
  });
  auto client = connect();
  ASSERT_TRUE(client);
  long long start = get_monotonic_time();
  EXPECT_FALSE(ctld_servicestart(client.get(), kToken));
  long long elapsed = get_monotonic_time() - start;
  // The reply time of 30 s with 100 ms of slack below and 3 s above, in microseconds.
  EXPECT_GE(elapsed, 29900000LL);
  EXPECT_LT(elapsed, 33000000LL);
  EXPECT_EQ(SimpleControlClient::Outcome::NoAnswer, client->last_outcome()) << "no reply is not a refusal";
  // The next command gets its own (successful) reply, not the late failure.
  EXPECT_TRUE(ctld_servicestart(client.get(), kToken));
  EXPECT_EQ(SimpleControlClient::Outcome::Answered, client->last_outcome());

  std::vector<std::string> lines = capture().take();
  expect_no_secret(lines);
  bool gaveUp = false;
  for (const std::string& line : lines) {
    // Passes over other log lines. At least one entry of this kind must exist, or gaveUp stays
    // false and the test fails.
    if (line.find("SimpleControlClient gave up waiting for a reply") == std::string::npos) continue;
    gaveUp = line.find("<redacted>") != std::string::npos;
    // The request is logged redacted as JSON, and stays JSON.
    const size_t payload = line.find("payload=");
    ASSERT_NE(std::string::npos, payload) << line;
    // The 8 is the length of "payload=". Everything after it up to the end of the line must be
    // valid JSON, so the payload has to remain the last item of this log message.
    EXPECT_TRUE(testsupport::StrictJson::read(line.substr(payload + 8))) << line;
  }
  EXPECT_TRUE(gaveUp);
}

}  // namespace
