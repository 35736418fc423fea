// The notification client and the hipduser_ interface against a scripted
// server: a thread in the test that listens on the control socket of a
// temporary installation folder (KVX_INSTALL_DIR), answers the handshake,
// records what the client sends and pushes the requests each test scripts.
#include "HipdUserClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TimeUtils.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/Wait.h"

namespace {

using testsupport::InstallFolderTest;
using testsupport::ScriptedServer;
using testsupport::Seen;
using testsupport::waitFor;

testsupport::LineCapture& collector() { return testsupport::lineCapture(); }

// Each test with a temporary installation folder for the server's socket.
class HipdUserClientTest : public InstallFolderTest {
 protected:
  void SetUp() override {
    collector().clear();
    InstallFolderTest::SetUp();
  }

  // A started client connected to server.
  HipdUserClient* connected(ScriptedServer& server) {
    HipdUserClient* client = hipduser_connect();
    EXPECT_NE(nullptr, client);
    EXPECT_TRUE(waitFor([&] { return server.hellos().size() == 1; }, 5000));
    return client;
  }
};

struct ClientDeleter {
  void operator()(HipdUserClient* c) const { delete c; }
};
using ClientPtr = std::unique_ptr<HipdUserClient, ClientDeleter>;

TEST_F(HipdUserClientTest, HandshakeNamesTheClientAndAnnouncesTheConnection) {
  ScriptedServer server(socketPath());
  ASSERT_TRUE(server.listening());
  testing::internal::CaptureStdout();
  ClientPtr client(connected(server));
  ASSERT_TRUE(waitFor([&] { return server.openConnections() == 1; }, 2000));
  client.reset();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::vector<std::string>{"hipd user/hipd_user"}, server.hellos());
  EXPECT_NE(std::string::npos, out.find("established hipd_user domain socket connection\n"));
}

TEST_F(HipdUserClientTest, NoticesAreKeptInArrivalOrderAndInvalidOnesDropped) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  struct Case {
    const char* payload;
    bool kept;
  } cases[] = {
      {R"({"category_name": "info", "message_text": "first"})", true},
      {R"({"category_name": "info", "message_text": ""})", false},
      {R"({"message_text": "no category"})", false},
      {R"({"category_name": "info"})", false},
      {R"({"category_name": 7, "message_text": "number category"})", false},
      {R"({})", false},
      {R"({"category_name": "warn", "message_text": "second", "authRequestID": "x"})", true},
  };
  for (const Case& c : cases) server.push("hipd_user", "push_message", c.payload);
  server.push("hipd_user", "push_message", R"({"category_name": "end", "message_text": "third"})");
  ASSERT_TRUE(waitFor([&] { return collector().contains("\"third\""); }, 5000));
  EXPECT_TRUE(collector().contains("onPushMessageRequest: invalid incoming payload"));

  // Texts handed out stay put while later notices arrive.
  const char* firstCategory = hipduser_pushed_message_category(client.get());
  const char* firstText = hipduser_pushed_message_content(client.get());
  ASSERT_NE(nullptr, firstText);
  for (int i = 0; i < 40; ++i)
    server.push("hipd_user", "push_message", R"({"category_name": "bulk", "message_text": "more"})");
  server.push("hipd_user", "push_message", R"({"category_name": "bulk", "message_text": "last-of-bulk"})");
  ASSERT_TRUE(waitFor([&] { return collector().contains("last-of-bulk"); }, 5000));
  EXPECT_EQ(firstCategory, hipduser_pushed_message_category(client.get()));
  EXPECT_STREQ("first", firstText);

  std::vector<std::string> got;
  while (hipduser_has_pushed_message(client.get())) {
    got.push_back(std::string(hipduser_pushed_message_category(client.get())) + ":" +
                  hipduser_pushed_message_content(client.get()));
    hipduser_remove_first_pushed_message(client.get());
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ("info:first", got[0]);
  EXPECT_EQ("warn:second", got[1]);
  EXPECT_EQ("end:third", got[2]);
  EXPECT_EQ(nullptr, hipduser_pushed_message_category(client.get()));
  EXPECT_EQ(nullptr, hipduser_pushed_message_content(client.get()));
  hipduser_remove_first_pushed_message(client.get());  // nothing to remove: harmless
  // No request on hipd_user is ever answered.
  EXPECT_TRUE(server.responses().empty());
}

TEST_F(HipdUserClientTest, SignInFlagsFollowRequestsResultsAndLocalCalls) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  HipdUserClient* c = client.get();
  // Each step is either a request from brenlod or a local call, then the
  // flags expected afterwards.
  struct Step {
    const char* method;   // request method, or null for the local call
    const char* payload;  // request payload
    std::function<void()> local;
    bool requested, authorized;
  } steps[] = {
      {"request_user_auth", R"({"authRequestID": "1", "isRequested": true})", nullptr, true, false},
      {"user_auth_results", R"({"authRequestID": "1", "isAuthorized": false})", nullptr, true, false},
      {"user_auth_results", R"({"authRequestID": "1", "isAuthorized": true})", nullptr, false, true},
      {"request_user_auth", R"({"isRequested": true})", nullptr, true, false},
      {nullptr, nullptr, [c] { hipduser_set_user_auth_authorized(c, true); }, false, true},
      {nullptr, nullptr, [c] { hipduser_set_auth_request(c, true); }, true, false},
      {nullptr, nullptr, [c] { hipduser_set_user_auth_authorized(c, false); }, true, false},
      {"user_auth_results", R"({"isAuthorized": "true"})", nullptr, true, false},
      {"request_user_auth", R"({"authRequestID": "2"})", nullptr, false, false},
      {"request_user_auth", R"({"isRequested": 1})", nullptr, false, false},
      {"user_auth_results", R"({"isAuthorized": true})", nullptr, false, true},
      {"request_user_auth", R"({"isRequested": false})", nullptr, false, false},
      {nullptr, nullptr, [c] { hipduser_set_auth_request(c, false); }, false, false},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (s.method != nullptr) {
      server.push("hipd_user", s.method, s.payload);
      // A notice pushed behind the request is handled after it.
      server.push("hipd_user", "push_message", R"({"category_name": "sync", "message_text": "sync"})");
      ASSERT_TRUE(waitFor([&] { return hipduser_has_pushed_message(c); }, 5000));
      hipduser_remove_first_pushed_message(c);
    } else {
      s.local();
    }
    EXPECT_EQ(s.requested, hipduser_is_user_auth_requested(c));
    EXPECT_EQ(s.authorized, hipduser_is_user_auth_authorized(c));
  }
}

TEST_F(HipdUserClientTest, RequestsForAnotherInterfaceOrMethodAreIgnored) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  struct Case {
    const char* interface;
    const char* method;
    const char* warning;
  } cases[] = {
      {"hipd_helpers", "push_message", "interface=hipd_helpers"},
      {"hipd_user", "user_auth_credentials", "method=user_auth_credentials"},
      {"hipd_user", "Push_Message", "method=Push_Message"},
  };
  for (const Case& c : cases) {
    server.push("hipd_user", c.method, R"({"category_name": "a", "message_text": "b", "isRequested": true})",
                c.interface);
    EXPECT_TRUE(waitFor([&] { return collector().contains(c.warning); }, 5000)) << c.warning;
  }
  EXPECT_TRUE(collector().contains("HipdUserClient received incorrect request"));
  EXPECT_FALSE(hipduser_has_pushed_message(client.get()));
  EXPECT_FALSE(hipduser_is_user_auth_requested(client.get()));
  EXPECT_TRUE(server.responses().empty());
}

TEST_F(HipdUserClientTest, CredentialsAreSentOnTheSessionWithTaggedIDs) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  set_default_loglevel(KVX_LOGLEVEL_TRACE);
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), "alice", "MIIB-envelope-secret"));
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), nullptr, nullptr));
  set_default_loglevel(KVX_LOGLEVEL_INFO);

  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("S1", seen[0].session);
  EXPECT_EQ("hipd_user", seen[0].interface);
  EXPECT_EQ("user_auth_credentials", seen[0].method);
  EXPECT_EQ("HIPDUSER-CLI-1", seen[0].requestID);
  EXPECT_EQ(R"({ "username":"alice", "password":"MIIB-envelope-secret" })", seen[0].payload);
  EXPECT_EQ("HIPDUSER-CLI-2", seen[1].requestID);
  EXPECT_EQ(R"({ "username":"", "password":"" })", seen[1].payload);
  // Not even at TRACE does a log line show the password.
  EXPECT_FALSE(collector().contains("MIIB-envelope-secret"));
  EXPECT_TRUE(collector().contains("<redacted>"));
}

TEST_F(HipdUserClientTest, ReconnectsAfterTheServerRestartsAndSendsWhatWasQueued) {
  ClientPtr client;
  {
    ScriptedServer first(socketPath());
    client.reset(connected(first));
  }
  // brenlod gone: credentials wait in the queue until it is back.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = hipduser_provide_user_auth_creds(client.get(), "bob", "pw") ? 1 : 0; });
  usleep(300000);
  EXPECT_EQ(-1, result.load());
  ScriptedServer second(socketPath());
  bool done = waitFor([&] { return result.load() != -1; }, 10000);
  sender.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(1, result.load());
  ASSERT_EQ(1u, second.hellos().size());
  ASSERT_EQ(1u, second.requests().size());
  EXPECT_EQ("S1", second.requests()[0].session);
  EXPECT_EQ("HIPDUSER-CLI-1", second.requests()[0].requestID);
  EXPECT_TRUE(collector().contains("HipdUserClient cannot proceed, try reconnecting"));

  // A connection the server drops is made again at once.
  second.dropConnections();
  ASSERT_TRUE(waitFor([&] { return second.hellos().size() == 2; }, 5000));
  second.push("hipd_user", "push_message", R"({"category_name": "c", "message_text": "after"})");
  ASSERT_TRUE(waitFor([&] { return hipduser_has_pushed_message(client.get()); }, 5000));
  EXPECT_STREQ("after", hipduser_pushed_message_content(client.get()));
}

// A request brenlod closes the connection on (a frame above its 1 MiB limit)
// is sent again once after reconnecting and then dropped; it must not hold
// up the requests queued behind it.
TEST_F(HipdUserClientTest, ARequestBrenlodRefusesIsDroppedAndLaterOnesStillGoOut) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  std::atomic<int> big{-1};
  std::thread oversize([&] {
    big = client->provide_user_auth_creds("u", std::string(2 << 20, 'x').c_str()) ? 1 : 0;
  });
  // The first failed send made the client connect again.
  ASSERT_TRUE(waitFor([&] { return server.hellos().size() >= 2; }, 10000));
  long long start = get_monotonic_time();
  EXPECT_TRUE(hipduser_provide_user_auth_creds(client.get(), "alice", "small"));
  EXPECT_LT(get_monotonic_time() - start, 10000000);
  EXPECT_TRUE(waitFor(
      [&] { return collector().contains("control-client dropping request that could not be sent"); }, 5000));
  std::vector<Seen> seen = server.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(R"({ "username":"alice", "password":"small" })", seen[0].payload);
  // The reconnecting has stopped: the first connection and at most two more.
  usleep(300000);
  EXPECT_LE(server.hellos().size(), 3u);
  EXPECT_EQ(1, server.openConnections());
  client->begin_shutdown();
  oversize.join();
  EXPECT_EQ(0, big.load());
}

// hipduser_disconnect from other threads while the client's thread reads and
// sends on the connection: run under AddressSanitizer, a connection freed
// under the running thread is caught here.
TEST_F(HipdUserClientTest, DisconnectWhileTheThreadRunsIsSafeAndReconnects) {
  ScriptedServer server(socketPath());
  ClientPtr client(connected(server));
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      server.push("hipd_user", "push_message", R"({"category_name": "c", "message_text": "t"})");
      usleep(1000);
    }
  });
  std::thread creds([&] {
    while (!stop) hipduser_provide_user_auth_creds(client.get(), "u", "p");
  });
  const long long end = get_monotonic_time() + 1000000;
  while (get_monotonic_time() < end) {
    hipduser_disconnect(client.get());
    usleep(200);
  }
  stop = true;
  pusher.join();
  // The last disconnect is carried out at the thread's next round: wait for
  // the reconnecting to settle (no new hello for three rounds).
  size_t hellos = 0;
  long long quietSince = get_monotonic_time();
  EXPECT_TRUE(waitFor(
      [&] {
        size_t now = server.hellos().size();
        if (now != hellos) {
          hellos = now;
          quietSince = get_monotonic_time();
        }
        return server.openConnections() == 1 && get_monotonic_time() - quietSince > 150000;
      },
      5000));
  EXPECT_GE(server.hellos().size(), 2u);
  // Still working after all that.
  while (hipduser_has_pushed_message(client.get())) hipduser_remove_first_pushed_message(client.get());
  server.push("hipd_user", "request_user_auth", R"({"isRequested": true})");
  EXPECT_TRUE(waitFor([&] { return hipduser_is_user_auth_requested(client.get()); }, 5000));
  // A credentials call whose response a disconnect threw away would wait
  // its full 30 s; the shutdown ends that wait.
  client->begin_shutdown();
  creds.join();
}

// While brenlod is away the client tries again ever more slowly (about once
// a second at last, not every few milliseconds), and finds it soon once it
// is back. The limits are loose: a busy machine only makes fewer attempts.
TEST_F(HipdUserClientTest, WhileBrenlodIsAwayTheHandshakeBacksOffAndFindsItAgain) {
  ClientPtr client;
  {
    testsupport::HangupServer away(socketPath());
    ASSERT_TRUE(away.listening());
    client.reset(hipduser_connect());
    ASSERT_NE(nullptr, client.get());
    ASSERT_TRUE(waitFor([&] { return away.attempts() >= 1; }, 5000));
    usleep(3000000);
    // Without backing off: some 600 attempts in these 3 s.
    EXPECT_LE(away.attempts(), 30);
    // Backed off to about a second: the last 2 s saw few attempts.
    const int before = away.attempts();
    usleep(2000000);
    EXPECT_LE(away.attempts() - before, 4);
  }
  ScriptedServer back(socketPath());
  ASSERT_TRUE(back.listening());
  EXPECT_TRUE(waitFor([&] { return back.hellos().size() == 1; }, 10000));

  // Connected, the wait starts small again: a dropped connection is made
  // again at once.
  back.dropConnections();
  EXPECT_TRUE(waitFor([&] { return back.hellos().size() == 2; }, 5000));
}

TEST_F(HipdUserClientTest, ShutdownIsPromptWhileTheServerIsUnreachable) {
  HipdUserClient* client = hipduser_connect();
  ASSERT_NE(nullptr, client);
  usleep(100000);
  // A request waiting for brenlod gives up once the client shuts down.
  std::atomic<int> result{-1};
  std::thread sender([&] { result = client->provide_user_auth_creds("u", "p") ? 1 : 0; });
  usleep(100000);
  long long start = get_monotonic_time();
  client->begin_shutdown();
  sender.join();
  delete client;
  EXPECT_EQ(0, result.load());
  EXPECT_LT(get_monotonic_time() - start, 2000000);
}

TEST(HipdUserClientNull, EveryFunctionToleratesANullClient) {
  hipduser_set_auth_request(nullptr, true);
  hipduser_set_user_auth_authorized(nullptr, true);
  hipduser_remove_first_pushed_message(nullptr);
  hipduser_disconnect(nullptr);
  EXPECT_FALSE(hipduser_is_user_auth_requested(nullptr));
  EXPECT_FALSE(hipduser_is_user_auth_authorized(nullptr));
  EXPECT_FALSE(hipduser_has_pushed_message(nullptr));
  EXPECT_EQ(nullptr, hipduser_pushed_message_category(nullptr));
  EXPECT_EQ(nullptr, hipduser_pushed_message_content(nullptr));
  EXPECT_FALSE(hipduser_provide_user_auth_creds(nullptr, "u", "p"));
}

}  // namespace
