// Which invitation URLs are accepted and what they carry, and how a
// mapconfig.static line is read.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ConfigControl.h"

namespace {

const std::string kHost = HARBIX_INVITATION_HOST;

TEST(InvitationURL, HostIsOneFixedNameOf33Characters) { EXPECT_EQ(33u, strlen(HARBIX_INVITATION_HOST)); }

TEST(InvitationURL, AcceptedForms) {
  struct Case {
    std::string uri;
    InvitationRequest::Action action;
    const char* host;
    int port;
    const char* code;
    const char* name;
  } cases[] = {
      {"kvx://" + kHost + "/activate?host=orvex.example&port=9000&code=ABC&caption=c&name=Office",
       InvitationRequest::ACTIVATE, "orvex.example", 9000, "ABC", "Office"},
      // The authority's port and further path segments are ignored.
      {"https://" + kHost + ":443/activate/more/segments?host=h", InvitationRequest::ACTIVATE, "h", 8096, "", ""},
      {"kvx://" + kHost + "/bounce", InvitationRequest::BOUNCE, "", 8096, "", ""},
      // A restart reads no query at all.
      {"kvx://" + kHost + "/bounce?code=a%0Ab&port=x", InvitationRequest::BOUNCE, "", 8096, "", ""},
      // Without an authority: a single "/" after the scheme's ":".
      {"kvx:/v1/activate?host=h&code=c", InvitationRequest::ACTIVATE, "h", 8096, "c", ""},
      {"Web+Tool:/v1/activate/x?host=h&port=1", InvitationRequest::ACTIVATE, "h", 1, "", ""},
      {"kvx:/v1/activate", InvitationRequest::ACTIVATE, "", 8096, "", ""},
      // Decoding, the first of a repeated name, the fragment, an empty port.
      {"kvx:/v1/activate?name=My%20Office&host=a&host=b&port=#frag", InvitationRequest::ACTIVATE, "a", 8096, "",
       "My Office"},
      {"kvx:/v1/activate?host=h&port=65535&code=%20abc%20", InvitationRequest::ACTIVATE, "h", 65535, "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    InvitationRequest r;
    ASSERT_EQ(1, parse_invitation_url(r, c.uri.c_str()));
    EXPECT_EQ(c.action, r.action);
    EXPECT_EQ(c.host, r.host);
    EXPECT_EQ(c.port, r.port);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.name, r.name);
  }
}

TEST(InvitationURL, RefusedForms) {
  const std::string refused[] = {
      "",
      "no colon at all",
      // Empty authority, and relative paths without one.
      "kvx:///v1/activate?host=h",
      "kvx://:80/v1/activate?host=h",
      "kvx:v1/activate?host=h",
      "kvx:",
      // Wrong host (compared exactly), missing or unknown action.
      "kvx://other.example.net/activate?host=h",
      "kvx://INVITE.KORVANENETWORKS.EXAMPLE.IO/activate?host=h",
      "kvx://" + kHost,
      "kvx://" + kHost + "/",
      "kvx://" + kHost + "/Activate?host=h",
      "kvx://" + kHost + "/v1/activate?host=h",
      // The form without authority only activates, under "v1".
      "kvx:/v1/bounce",
      "kvx:/v2/activate?host=h",
      "kvx:/v1",
      "kvx:/activate?host=h",
      // Ports: a decimal number from 1 to 65535.
      "kvx:/v1/activate?host=h&port=0",
      "kvx:/v1/activate?host=h&port=65536",
      "kvx:/v1/activate?host=h&port=-1",
      "kvx:/v1/activate?host=h&port=80x",
      "kvx:/v1/activate?host=h&port=99999999999",
      // Control bytes would break the profile files' lines.
      "kvx:/v1/activate?host=h&code=a%0Ab",
      "kvx:/v1/activate?host=h%0D&code=c",
      "kvx:/v1/activate?host=h&name=x%09y",
      "kvx://" + kHost + "/activate?host=h&code=%7F",
      // A NUL anywhere in a value, which the parsed query would end there.
      "kvx:/v1/activate?host=h&name=nul%00x",
      "kvx:/v1/activate?host=h%00x&code=c",
      "kvx:/v1/activate?host=h&code=c%00",
      "kvx:/v1/activate?host=h&port=80%00&code=c",
  };
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    InvitationRequest r;
    r.host = "stale";
    EXPECT_EQ(0x10000003, parse_invitation_url(r, uri.c_str()));
    EXPECT_EQ(InvitationRequest::NONE, r.action);
    EXPECT_EQ("", r.host);
  }
  InvitationRequest r;
  EXPECT_EQ(0x10000003, parse_invitation_url(r, nullptr));
}

TEST(MapconfigLine, ParsesHostAndPort) {
  struct Case {
    const char* line;
    bool parses;
    const char* host;
    const char* port;
  } cases[] = {
      {"map_uri=https://orvex.example:9000", true, "orvex.example", "9000"},
      {"map_uri=http://orvex.example:1/some/path", true, "orvex.example", "1"},
      {"map_uri=orvex.example", true, "orvex.example", "8096"},
      {"map_uri=https://orvex.example:", true, "orvex.example", ""},
      {"map_uri=", true, "", "8096"},
      {"  \tmap_uri=https://h:5 \r\n", true, "h", "5"},
      {"map_uri=https://h/x:7", true, "h", "8096"},
      {"# map_uri=https://h:5", false, "", ""},
      {"uri=https://h:5", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string host = "stale";
    std::string port = "stale";
    EXPECT_EQ(c.parses, parseURL(host, port, c.line));
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
  }
}

TEST(ConfigValues, ControlBytesAndPorts) {
  EXPECT_TRUE(config_value_is_clean("plain text #1 = ok"));
  EXPECT_TRUE(config_value_is_clean("caf\xc3\xa9"));
  EXPECT_TRUE(config_value_is_clean(""));
  for (const char* bad : {"a\nb", "a\rb", "\tx", "x\x1b", "x\x7f"}) {
    EXPECT_FALSE(config_value_is_clean(bad)) << bad;
  }
  EXPECT_FALSE(config_value_is_clean(std::string("a\0b", 3)));
  EXPECT_FALSE(orvex_port_is_valid(0));
  EXPECT_TRUE(orvex_port_is_valid(1));
  EXPECT_TRUE(orvex_port_is_valid(65535));
  EXPECT_FALSE(orvex_port_is_valid(65536));
  EXPECT_FALSE(orvex_port_is_valid(-1));
}

}  // namespace
