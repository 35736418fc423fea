// What counts as a secret in a log line, and the rules that cut secrets out
// of words, free text and JSON: credentials, tokens and invitation codes.
#include "Secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Secrets, Names) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"password", true},   {"Auth", true},           {"authToken", true},       {"credentials", true},
      {"code", true},       {"CODE", true},           {"invitation", true},      {"activation_code", true},
      {"profile.code", true}, {"Profile.Code", true}, {"status_code", false},    {"codes", false},
      {"decode", false},    {"profile.name", false},  {"invitations", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.secret, secret_is_name(c.name)) << c.name;
}

TEST(Secrets, Words) {
  struct Case {
    const char* word;
    const char* shown;
  } cases[] = {
      {"invitation=ABC123", "invitation=<redacted>"},
      {"Invitation=", "Invitation=<redacted>"},
      {"activation_code=ABC123", "activation_code=<redacted>"},
      {"profile.code=ABC123", "profile.code=<redacted>"},
      {"code=ABC123", "code=<redacted>"},
      {"kvx://invite.example/activate?host=h.example&port=8096&code=ABC123&name=home",
       "kvx://invite.example/activate?host=h.example&port=8096&code=<redacted>&name=home"},
      {"kvx:/v1/activate?code=ABC123", "kvx:/v1/activate?code=<redacted>"},
      {"kvx:/v1/activate?CODE=ABC123#frag", "kvx:/v1/activate?CODE=<redacted>#frag"},
      {"kvx:/v1/activate?co%64e=ABC123", "kvx:/v1/activate?co%64e=<redacted>"},
      {"kvx:/v1/activate?code=ABC&code=DEF", "kvx:/v1/activate?code=<redacted>&code=<redacted>"},
      {"URI=kvx:/v1/activate?name=n&code=ABC123", "URI=kvx:/v1/activate?name=n&code=<redacted>"},
      {"[\"kvx:/v1/activate?code=ABC123\"]", "[\"kvx:/v1/activate?code=<redacted>\"]"},
      {"https://h:1/p?a=b&decode=1", "https://h:1/p?a=b&decode=1"},
      {"kvx:/v1/activate?code", "kvx:/v1/activate?code"},
      {"name=home", "name=home"},
      // Tokens and credentials as before.
      {"auth=authToken:00FF", "auth=<redacted>"},
      {"authToken:00FF", "<redacted>"},
      {"x=aAUTHTOKEN:00FF", "x=a<redacted>"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    secret_redact_word(out, c.word);
    EXPECT_EQ(c.shown, out) << c.word;
  }
}

TEST(Secrets, FreeText) {
  std::string text = "opening kvx://h/activate?host=h&code=ABC123 now\twith invitation=DEF and code=GHI";
  secret_redact_words(text);
  EXPECT_EQ("opening kvx://h/activate?host=h&code=<redacted> now\twith invitation=<redacted> and code=<redacted>",
            text);
}

TEST(Secrets, Json) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({ "command_args":[ "internal", "execURI", "kvx://h/activate?host=h&code=ABC123&name=x" ] })",
       R"({ "command_args":[ "internal", "execURI", "kvx://h/activate?host=h&code=<redacted>&name=x" ] })"},
      {R"({ "command_args":[ "profile", "create", "home", "invitation=ABC123" ] })",
       R"({ "command_args":[ "profile", "create", "home", "invitation=<redacted>" ] })"},
      {R"({ "invitation":"ABC123", "name":"home" })", R"({ "invitation":"<redacted>", "name":"home" })"},
      {R"({ "details":{ "activation_code":"ABC123" } })", R"({ "details":{ "activation_code":"<redacted>" } })"},
      {R"({ "profile.code":"ABC123", "profile.host":"h" })", R"({ "profile.code":"<redacted>", "profile.host":"h" })"},
      {R"({ "uri":"x:/v1/activate?code=AB\"C", "n":1 })", R"({ "uri":"x:/v1/activate?code=<redacted>", "n":1 })"},
      {R"({ "status_code":"0x00000001" })", R"({ "status_code":"0x00000001" })"},
      {"plain kvx://h/activate?code=ABC123 text", "plain kvx://h/activate?code=<redacted> text"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    secret_redact_json(text);
    EXPECT_EQ(c.shown, text) << c.text;
  }
}

TEST(Secrets, Query) {
  std::string none = "https://h/p?a=b&c=d";
  EXPECT_FALSE(secret_redact_query(none));
  EXPECT_EQ("https://h/p?a=b&c=d", none);
  std::string one = "?code=1";
  EXPECT_TRUE(secret_redact_query(one));
  EXPECT_EQ("?code=<redacted>", one);
  std::string empty = "&code=";
  EXPECT_TRUE(secret_redact_query(empty));
  EXPECT_EQ("&code=<redacted>", empty);
  std::string dangling = "a?code=x\\";
  EXPECT_TRUE(secret_redact_query(dangling));
  EXPECT_EQ("a?code=<redacted>", dangling);
}

}  // namespace
