// What counts as a secret, and the one set of rules that cuts secrets out of
// words, free text, JSON, URLs and settings files: credentials, tokens,
// invitation codes and private keys.
#include "Secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BasicLog.h"
#include "ConfigUtils.h"
#include "FileUtils.h"
#include "support/LogCapture.h"
#include "support/SecretForms.h"
#include "support/StrictJson.h"
#include "support/TestFiles.h"
#include "support/TextLines.h"

namespace {

TEST(Secrets, Names) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"password", true},      {"Auth", true},          {"authToken", true},      {"credentials", true},
      {"code", true},          {"CODE", true},          {"invitation", true},     {"activation_code", true},
      {"profile.code", true},  {"Profile.Code", true},  {"status_code", false},   {"codes", false},
      {"decode", false},       {"profile.name", false}, {"invitations", false},   {"", false},
      // A secret word within a compound name, split at "_", "-", "." and
      // letter case; percent-encoded as in a URL query.
      {"invite_code", true},   {"orvex_password", true}, {"orvexPassword", true}, {"private_key", true},
      {"api_key", true},       {"apiKey", true},        {"APIKey", true},         {"psk", true},
      {"wifi-psk", true},      {"pass", true},          {"user.pass", true},      {"pin", true},
      {"sim_pin", true},       {"pinCode", true},       {"passcode", true},       {"client_secret", true},
      {"x-auth-token", true},  {"userAuth", true},      {"c%6Fde", true},         {"--password", true},
      {"AUTHTOKEN", true},     {"xauthtoken", true},
      // Look-alikes: whole words only, and "code" and "key" only where they
      // are an invitation's or a credential's.
      {"passthrough", false},  {"pass_through", false}, {"passage", false},       {"pinned", false},
      {"spinner", false},      {"author", false},       {"authorized", false},    {"authRequestID", false},
      {"error_code", false},   {"country_code", false}, {"public_key", false},    {"key", false},
      {"keyboard", false},     {"c%6Fdes", false},
      // Short names, glued words, headers.
      {"pwd", true},           {"OTP", true},           {"mypassword", true},     {"userPassword", true},
      {"clienttoken", true},   {"Set-Cookie", true},    {"dbpasswd", true},       {"totp", false},
      {"tokenizer", false},    {"passwords_changed", false},
      // A property of a secret is no secret.
      {"password_policy", false}, {"token_count", false}, {"max_pass", false},  {"password_matches", false},
      {"is_password_set", false}, {"passwordMaxAge", false}, {"min_pin", false}, {"pin_count", false},
      {"password_required", false}, {"token_expiry", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.secret, secret_is_name(c.name)) << c.name;
}

struct TextCase {
  const char* text;
  const char* shown;
  // As one word (a secret value goes to the word's end); NULL when the same.
  const char* word = nullptr;
};

void expect_redacted(const TextCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::string text = cases[i].text;
    secret_redact(text);
    EXPECT_EQ(cases[i].shown, text) << cases[i].text;
    // A word into another string: the same rules, the word one unit.
    std::string word = "stale";
    secret_redact_word(word, cases[i].text);
    EXPECT_EQ(cases[i].word != nullptr ? cases[i].word : cases[i].shown, word) << cases[i].text;
  }
}

TEST(Secrets, WordsAndPairs) {
  const TextCase cases[] = {
      {"invitation=ABC123", "invitation=<redacted>"},
      {"Invitation=", "Invitation=<redacted>"},
      {"activation_code=ABC123", "activation_code=<redacted>"},
      {"profile.code=ABC123", "profile.code=<redacted>"},
      {"code=ABC123", "code=<redacted>"},
      {"name=home", "name=home"},
      {"status_code=0x1 passthrough=yes pinned=1", "status_code=0x1 passthrough=yes pinned=1"},
      {"token=abc=def", "token=<redacted>"},
      // Tokens: the marker is a secret name too.
      {"auth=authToken:00FF", "auth=<redacted>"},
      {"authToken:00FF", "authToken:<redacted>"},
      {"x=aAUTHTOKEN:00FF", "x=aAUTHTOKEN:<redacted>"},
      // Within any text: free texts, "name: value", lists.
      {"opening now\twith invitation=DEF and code=GHI", "opening now\twith invitation=<redacted> and code=<redacted>",
       "opening now\twith invitation=<redacted>"},
      {"invitation=X code=Y", "invitation=<redacted> code=<redacted>", "invitation=<redacted>"},
      {"invitation: INVITE7Q3ZK9 next", "invitation: <redacted> next", "invitation: <redacted>"},
      {"password= orvex_password: PW next", "password= <redacted>: <redacted> next", "password= <redacted>"},
      {"pin= \"api_key\":\"PW\", x", "pin= \"<redacted>\":\"<redacted>\", x", "pin= <redacted>"},
      {"Authorization: Bearer BEARER-TOK end", "Authorization: <redacted> end", "Authorization: <redacted>"},
      {"secret=abc,COMMA;TAIL x", "secret=<redacted> x", "secret=<redacted>"},
      {"sent password='two WORDS' ok", "sent password='<redacted>' ok", "sent password=<redacted>"},
      {"arguments [\"auth=AUTHTOKEN:00FF\"]", "arguments [\"auth=<redacted>\"]"},
      {"12:00:00 status: up", "12:00:00 status: up"},
      // A value after blanks that is itself a pair goes by its own form.
      {"pin= password=\"A B\" x", "pin= <redacted>=\"<redacted>\" x", "pin= <redacted>"},
      {"pin= <password>A B</password> x", "pin= <password><redacted></password> x", "pin= <redacted>"},
      // One marker for one value: what follows a value keeps its name and
      // its own value.
      {"pin=Bearer  Cookie: a=1; b=2", "pin=<redacted>  Cookie: <redacted>"},
      {"token_type=Bearer expires_in=3600", "token_type=<redacted> expires_in=3600"},
      {"token => 'A B' x", "token => '<redacted>' x", "token => <redacted>"},
      {"password%3DA%20B&x=1", "password%3D<redacted>&x=1", "password%3D<redacted>"},
      {"code: 16 exit code: 3 status code: 0x1 code: 1234", "code: 16 exit code: 3 status code: 0x1 code: <redacted>"},
  };
  expect_redacted(cases, sizeof cases / sizeof cases[0]);
}

TEST(Secrets, Urls) {
  const TextCase cases[] = {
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
      {"?code=1", "?code=<redacted>"},
      {"&code=", "&code=<redacted>"},
      {"a?code=x\\", "a?code=<redacted>"},
      // A password in the user part; the user and the host stay.
      {"map https://alice:PW@orvex.example:8096/x?y=1", "map https://alice:<redacted>@orvex.example:8096/x?y=1"},
      {"ftp://bob:p:w@h", "ftp://bob:<redacted>@h"},
      {"https://alice@host/p", "https://alice@host/p"},
      {"https://host:8096/p", "https://host:8096/p"},
  };
  expect_redacted(cases, sizeof cases / sizeof cases[0]);
}

TEST(Secrets, Json) {
  const TextCase cases[] = {
      {R"({ "command_args":[ "internal", "execURI", "kvx://h/activate?host=h&code=ABC123&name=x" ] })",
       R"({ "command_args":[ "internal", "execURI", "kvx://h/activate?host=h&code=<redacted>&name=x" ] })"},
      {R"({ "command_args":[ "profile", "create", "home", "invitation=ABC123" ] })",
       R"({ "command_args":[ "profile", "create", "home", "invitation=<redacted>" ] })"},
      {R"({ "invitation":"ABC123", "name":"home" })", R"({ "invitation":"<redacted>", "name":"home" })"},
      {R"({ "details":{ "activation_code":"ABC123" } })", R"({ "details":{ "activation_code":"<redacted>" } })"},
      {R"({ "profile.code":"ABC123", "profile.host":"h" })", R"({ "profile.code":"<redacted>", "profile.host":"h" })"},
      {R"({ "uri":"x:/v1/activate?code=AB\"C", "n":1 })", R"({ "uri":"x:/v1/activate?code=<redacted>", "n":1 })"},
      {R"({ "status_code":"0x00000001" })", R"({ "status_code":"0x00000001" })"},
      {R"({ "password":{ "env":[ "M}IIB", 3 ] }, "x":1 })", R"({ "password":"<redacted>", "x":1 })"},
      {R"({ "pin":1234, "x":1 })", R"({ "pin":"<redacted>", "x":1 })"},
      {R"({ "password":"unterminated)", R"({ "password":"<redacted>")"},
      // A reply's rendered lines, as "profile details" gives them.
      {R"({ "invitation":"INV1", "rendering":[ "profile_name: home", "invitation: INVITE7Q3ZK9" ] })",
       R"({ "invitation":"<redacted>", "rendering":[ "profile_name: home", "invitation: <redacted>" ] })"},
      // JSON within a JSON string, and names after an escaped newline.
      {R"({ "text":"{ \"orvex_password\": \"PW\", \"n\":1 }" })",
       R"({ "text":"{ \"orvex_password\": \"<redacted>\", \"n\":1 }" })"},
      // Within a JSON string a value goes to the string's end.
      {R"({ "text":"line\npassword=PW\tpin: 1234" })", R"({ "text":"line\npassword=<redacted>" })"},
      {R"(\u00e9code=A \u password=B)", R"(\u00e9code=<redacted> \u password=<redacted>)", R"(\u00e9code=<redacted>)"},
      {"plain kvx://h/activate?code=ABC123 text", "plain kvx://h/activate?code=<redacted> text",
       "plain kvx://h/activate?code=<redacted>"},
  };
  expect_redacted(cases, sizeof cases / sizeof cases[0]);
}

TEST(Secrets, PrivateKeyBlocks) {
  const TextCase cases[] = {
      // A block's lines stay, emptied.
      {"a -----BEGIN RSA PRIVATE KEY-----\nMIIEv\n-----END RSA PRIVATE KEY----- b", "a <private key removed>\n\n b"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n",
       "<private key removed>\n\n\n\n"},
      {R"({ "k":"-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----" })", R"({ "k":"<private key removed>" })"},
      {"x -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", "x <private key removed>\n"},
      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"},
      {"a-----b ---------BEGIN", "a-----b ---------BEGIN"},
      // A key as a secret's value goes whole: its label, body and END.
      {"password = -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\nafter",
       "password = <redacted>\n\n\nafter", "password = <redacted>\n\n\n"},
      {"note: password=-----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkq MIIEv -----END PRIVATE KEY----- after",
       "note: password=<redacted> after", "note: password=<redacted>"},
      {"token=-----BEGIN RSA PRIVATE KEY-----\tMIIEvQIBADANBgkq\t-----END RSA PRIVATE KEY-----", "token=<redacted>"},
      {"pin: -----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkq MIIEv", "pin: <redacted>"},
      {R"({ "text":"password=-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\nok" })",
       R"({ "text":"password=<redacted>\nok" })"},
      // Without its END, the body's last part goes with the line it begins;
      // a secret pair there is no body.
      {"x -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\nAB==' next", "x <private key removed>\n\n' next"},
      {"x -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\nMIIEvQIBADANBgkqAB next", "x <private key removed>\n\n next",
       "x <private key removed>\n\n"},
      {"x -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\nmypassword=\"a b\" next",
       "x <private key removed>\n\nmypassword=\"<redacted>\" next", "x <private key removed>\n\nmypassword=<redacted>"},
      // Without its END, a key's label alone: what follows is no body.
      {"password=-----BEGIN PRIVATE KEY----- is expected", "password=<redacted> is expected", "password=<redacted>"},
      {"pin: \"-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END RSA PRIVATE KEY-----\"\nnext",
       "pin: \"<redacted>\"\n\n\"\nnext", "pin: <redacted>\n\n\n"},
  };
  expect_redacted(cases, sizeof cases / sizeof cases[0]);
}

// A settings line that is a secret setting loses the rest of its line; a
// private-key block that one part of a file opens goes on in the next part,
// each of its lines looked at: the key's lines are emptied, its END ends it.
TEST(Secrets, SettingsLines) {
  bool inKey = false;
  // A secret setting's line loses all after its separator, whatever quotes
  // a raw writer put in the value.
  std::string text =
      "activation_code=INVITE 7F3A\n  orvex.password = two WORDS\r\n\"passphrase\": \"sp ACE\",\n"
      "master_interface=eth0\nnote code=ABC more\npin='QA QB' QC\nactivation_code=\"QD QE\"QF:\r\n"
      "-----BEGIN EC PRIVATE KEY-----\nMHcC\n";
  secret_redact_lines(text, inKey);
  EXPECT_EQ(
      "activation_code=<redacted>\n  orvex.password = <redacted>\r\n\"passphrase\": \"<redacted>\",\n"
      "master_interface=eth0\nnote code=<redacted> more\npin=<redacted>\nactivation_code=<redacted>\r\n"
      "<private key removed>\n\n",
      text);
  EXPECT_TRUE(inKey);
  std::string middle = "AwEHoU\n";
  secret_redact_lines(middle, inKey);
  EXPECT_EQ("\n", middle);
  EXPECT_TRUE(inKey);
  std::string rest = "-----END EC PRIVATE KEY-----\npassword=x\n";
  secret_redact_lines(rest, inKey);
  EXPECT_EQ("\npassword=<redacted>\n", rest);
  EXPECT_FALSE(inKey);
}

// Large texts of the shapes that once cost quadratic time (one long word, a
// long token, many pairs, many URLs and key headers) are redacted whole.
TEST(Secrets, LargeTextsAreRedactedWhole) {
  const size_t kSize = 256 * 1024;
  struct Case {
    std::string unit;   // repeated to kSize
    std::string shown;  // what each unit becomes
  } cases[] = {
      {"x", "x"},
      {"code=A&", "code=<redacted>&"},
      {"?code=A#", "?code=<redacted>#"},
      {"h://u:p@", "h://u:<redacted>@"},
      {"-----BEGIN X-----", "-----BEGIN X-----"},
      {"\"a\":1,", "\"a\":1,"},
  };
  for (const Case& c : cases) {
    std::string text, want;
    while (text.size() < kSize) {
      text += c.unit;
      want += c.shown;
    }
    secret_redact(text);
    EXPECT_TRUE(text == want) << c.unit;
  }
  std::string token = "authToken:" + std::string(kSize, 'F') + " end";
  secret_redact(token);
  EXPECT_EQ("authToken:<redacted> end", token);
}

// "brenlod --redact" streams through the same rules, parts of complete lines
// at a time, a key block spanning parts.
TEST(Secrets, StreamsAFile) {
  testsupport::TempDir dir("kvx-secrets", 0700);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + " password=PW" + std::to_string(i) + "\n";
  text += "-----BEGIN PRIVATE KEY-----\n" + std::string(3 << 20, 'K') + "\n-----END PRIVATE KEY-----\nlast code=1";
  const std::string in = dir.dir() + "/in", out = dir.dir() + "/out";
  ASSERT_TRUE(testsupport::writeFileMode(in, text, 0600));
  const int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(inFd, 0);
  ASSERT_GE(outFd, 0);
  EXPECT_TRUE(secret_redact_stream(inFd, outFd));
  close(inFd);
  close(outFd);
  std::string want;
  for (int i = 0; i < 40000; ++i) want += "line " + std::to_string(i) + " password=<redacted>\n";
  want += "<private key removed>\n\n\nlast code=<redacted>";
  EXPECT_TRUE(testsupport::readFile(out) == want);
  EXPECT_FALSE(secret_redact_stream(-1, -1));
}

// Every form of the shared table, as a logged text and as a line of a
// settings or log file: no part of a secret survives, and a look-alike is
// left as it was.
TEST(Secrets, EveryFormInTheTable) {
  int leaks = 0;
  for (const testsupport::SecretForm& form : testsupport::secretForms()) {
    std::string logged = form.line;
    secret_redact(logged);
    std::string file = std::string("[12:00:00] ") + form.line + "\n";
    bool open = false;
    secret_redact_lines(file, open);
    const std::string leftLogged = testsupport::secretLeft(form, logged);
    const std::string leftFile = testsupport::secretLeft(form, file);
    EXPECT_EQ("", leftLogged) << form.line;
    EXPECT_EQ("", leftFile) << form.line;
    // What stands beside a secret stays, byte for byte.
    EXPECT_EQ("", testsupport::keptLost(form, logged)) << form.line << " -> " << logged;
    EXPECT_EQ("", testsupport::keptLost(form, file)) << form.line << " -> " << file;
    if (!leftLogged.empty() || !leftFile.empty() || !testsupport::keptLost(form, logged).empty()) ++leaks;
  }
  RecordProperty("forms_failing", leaks);
}

// Where the code knows the unit a value stands in, the value goes whole,
// whatever it holds: a command word to its end, a string inside JSON to its
// end (escaped quotes included). A URL query's value still ends at "&".
TEST(Secrets, UnitsAreRedactedWhole) {
  const char* const code = "ONE TWO\"THREE'FOUR&FIVE\tSIX";
  const struct {
    std::string word;
    std::string shown;
  } words[] = {
      {std::string("invitation=") + code, "invitation=<redacted>"},
      {std::string("activation_code=") + code, "activation_code=<redacted>"},
      {std::string("text=note invitation: ") + code, "text=note invitation: <redacted>"},
      {std::string("password=\"") + code + "\" tail", "password=<redacted>"},
      {"kvx:/v1/activate?code=A%20B'C\"D&name=home", "kvx:/v1/activate?code=<redacted>&name=home"},
      // A blank ends a URL as well: the rest may be its code or other words.
      {"kvx:/v1/activate?code=A B&name=home", "kvx:/v1/activate?code=<redacted>"},
      {"orvex=h.example:8096", "orvex=h.example:8096"},
      {"name=two words", "name=two words"},
  };
  for (const auto& c : words) {
    std::string out;
    secret_redact_word(out, c.word);
    EXPECT_EQ(c.shown, out) << c.word;
  }
  // The command words as the log shows them: each redacted, then joined.
  StringVector args;
  for (const char* a : {"profile", "create", "X", "orvex=h"}) args.append(a);
  args.append(std::string("invitation=") + code);
  args.append("activate");
  std::string joined;
  BasicLog::redact_arguments(joined, args);
  EXPECT_EQ("profile create X orvex=h invitation=<redacted> activate", joined);

  // JSON as the protocol renders it: quotes and tabs escaped.
  const struct {
    const char* json;
    const char* shown;
  } texts[] = {
      {R"({ "command_args":[ "profile", "create", "X", "invitation=ONE TWO\"THREE'FOUR&FIVE\tSIX", "activate" ] })",
       R"({ "command_args":[ "profile", "create", "X", "invitation=<redacted>", "activate" ] })"},
      {R"({ "rendering":[ "profile_name: home", "invitation: ONE TWO\"THREE'FOUR&FIVE", "orvex: h" ] })",
       R"({ "rendering":[ "profile_name: home", "invitation: <redacted>", "orvex: h" ] })"},
      {R"({ "invitation":"ONE \"TWO\" & THREE", "name":"home" })", R"({ "invitation":"<redacted>", "name":"home" })"},
      {R"({ "text":"line\nactivation_code=ONE TWO\nnext line" })",
       R"({ "text":"line\nactivation_code=<redacted>\nnext line" })"},
      {R"({ "uri":"kvx:/v1/activate?code=ONE%20TWO&name=home", "n":1 })",
       R"({ "uri":"kvx:/v1/activate?code=<redacted>&name=home", "n":1 })"},
      {R"({ "note":"password=\"A\\\"B\" more" })", R"({ "note":"password=<redacted>" })"},
      {R"({ "text":"{ \"pin\": \"A \\\"B\", \"n\":1 }" })", R"({ "text":"{ \"pin\": \"<redacted>\", \"n\":1 }" })"},
      {R"({ "status_code":"0x00000001", "code": 3 })", R"({ "status_code":"0x00000001", "code": 3 })"},
      {R"({ "text":"invitation=ONE TWO)", R"({ "text":"invitation=<redacted>)"},
      {"not json: invitation=ONE TWO", "not json: invitation=<redacted> TWO"},
  };
  for (const auto& c : texts) {
    std::string text = c.json;
    secret_redact_json(text);
    EXPECT_EQ(c.shown, text) << c.json;
  }
}

// The daemon's log lines at every level: each form of the table as a
// message text and as a field value, through the log builder.
TEST(Secrets, EveryFormInTheTableAtEveryLevel) {
  BasicLog::Source* source = BasicLog::make_logsource_instance("secrets-table");
  source->setOwnLevel(KVX_LOGLEVEL_TRACE);
  auto& captured = testsupport::sourceCapture("secrets-table");
  captured.clear();
  const kvx_loglevel levels[] = {KVX_LOGLEVEL_TRACE, KVX_LOGLEVEL_DEBUG, KVX_LOGLEVEL_INFO,
                                 KVX_LOGLEVEL_NOTICE, KVX_LOGLEVEL_WARN, KVX_LOGLEVEL_ERROR};
  for (kvx_loglevel level : levels) {
    for (const testsupport::SecretForm& form : testsupport::secretForms()) {
      KVX_LOG_AT(source, level, form.line).add("text", form.line);
    }
  }
  BasicLog::logger_dump();
  const std::vector<testsupport::NamedLogEntry> lines = captured.lines();
  ASSERT_EQ(sizeof levels / sizeof levels[0] * testsupport::secretForms().size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const testsupport::SecretForm& form = testsupport::secretForms()[i % testsupport::secretForms().size()];
    EXPECT_EQ("", testsupport::secretLeft(form, lines[i].text)) << lines[i].level << " " << form.line;
    EXPECT_EQ("", testsupport::secretLeft(form, lines[i].field("text"))) << lines[i].level << " " << form.line;
    EXPECT_EQ("", testsupport::keptLost(form, lines[i].text)) << lines[i].level << " " << form.line;
    EXPECT_EQ("", testsupport::keptLost(form, lines[i].field("text"))) << lines[i].level << " " << form.line;
  }
}

// The redactions of a text, each as a function of it.
struct Redaction {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};

const std::vector<Redaction>& redactions() {
  static const std::vector<Redaction> all = {
      {"text",
       [](const std::string& t) {
         std::string out = t;
         secret_redact(out);
         return out;
       }},
      {"json",
       [](const std::string& t) {
         std::string out = t;
         secret_redact_json(out);
         return out;
       }},
      {"lines",
       [](const std::string& t) {
         std::string out = t;
         bool keyBody = false;
         secret_redact_lines(out, keyBody);
         return out;
       }},
      {"stream",
       [](const std::string& t) {
         int in[2], out[2];
         if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
         EXPECT_TRUE(FileUtils::writeFully(in[1], t.data(), t.size()));
         close(in[1]);
         EXPECT_TRUE(secret_redact_stream(in[0], out[1]));
         close(in[0]);
         close(out[1]);
         std::string shown;
         char buf[4096];
         for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(got));
         close(out[0]);
         return shown;
       }},
  };
  return all;
}

const Redaction& redaction(const std::string& name) {
  for (const Redaction& r : redactions()) {
    if (r.name == name) return r;
  }
  abort();
}

// What reached a log or a bundle, measured: every line in gives one line out,
// and nothing a secret's value cannot reach is lost: not the lines after an
// unclosed quote, a mentioned key marker, or valid JSON.
TEST(Secrets, EveryLineGivesOneLineAndNothingPastItsEnd) {
  std::string json;
  for (int i = 0; i < 30; ++i) {
    json += "{\"n\":" + std::to_string(i) + ",\"msg\":\"Cookie: a=1; b=2\",\"m\":\"password=\",\"x\":[1,{\"pin\":\"P" +
            std::to_string(i) + "\"}]}\n";
  }
  const struct {
    std::string in;
    std::string shown;
  } cases[] = {
      {"login password=\"abc\nfirst line\nsecond line\nthird line\n",
       "login password=\"<redacted>\"\nfirst line\nsecond line\nthird line\n"},
      {"note secret='abc\nfirst line\nsecond line", "note secret='<redacted>'\nfirst line\nsecond line"},
      {"greeting=use the pin='1234 for the door\nmaster_interface=eth0\nlog_level=debug\n",
       "greeting=use the pin='<redacted>'\nmaster_interface=eth0\nlog_level=debug\n"},
      {"error: expected -----BEGIN PRIVATE KEY----- marker in key.pem\n[INFO] next line\nlast=1\n",
       "error: expected <private key removed> marker in key.pem\n[INFO] next line\nlast=1\n"},
      // Without its END, only what is plainly the key's goes: its body on
      // the BEGIN's line and the lines of its alphabet after it.
      {"key: -----BEGIN RSA PRIVATE KEY----- MIIEowIBAAKCAQEAx4\nMIIEowIBAAKCAQEAx4Bd\nAB==\n[INFO] after\n",
       "key: <private key removed>\n\n\n[INFO] after\n"},
      {"<password>abc\nnext</password> line\n", "<password><redacted>\nnext</password> line\n"},
      {"Cookie: sid=abc\nnext line", "Cookie: <redacted>\nnext line"},
      {"\n\nx\n\n", "\n\nx\n\n"},
  };
  for (const Redaction& r : redactions()) {
    for (const auto& c : cases) {
      // As JSON a line that is none keeps its strings: an unclosed one
      // stays unclosed.
      if (r.name == std::string("json") && c.in.find('"') != std::string::npos) continue;
      EXPECT_EQ(c.shown, r.apply(c.in)) << r.name << ": " << c.in;
    }
    const std::string shown = r.apply(json);
    const std::vector<std::string> lines = testsupport::linesOf(shown);
    ASSERT_EQ(30u, lines.size()) << r.name << "\n" << shown;
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ("{\"n\":" + std::to_string(i) +
                    ",\"msg\":\"Cookie: <redacted>\",\"m\":\"password=<redacted>\",\"x\":[1,{\"pin\":\"<redacted>\"}]}",
                lines[i])
          << r.name;
    }
  }
}

// The field "text" of one log line at INFO through the log builder, which
// shows line ends and tabs as blanks; json: the field taken as JSON.
std::string logged_field(const std::string& text, bool json = false) {
  static BasicLog::Source* const source = BasicLog::make_logsource_instance("secrets-logged");
  auto& captured = testsupport::sourceCapture("secrets-logged");
  captured.clear();
  if (json) {
    KVX_LOG_AT(source, KVX_LOGLEVEL_INFO, "logged").addJson("text", text);
  } else {
    KVX_LOG_AT(source, KVX_LOGLEVEL_INFO, "logged").add("text", text);
  }
  BasicLog::logger_dump();
  const std::vector<testsupport::NamedLogEntry> lines = captured.take();
  return lines.size() == 1 ? lines[0].field("text") : "<" + std::to_string(lines.size()) + " lines>";
}

// What "brenlod --redact-settings" makes of text.
std::string settings_redacted(const std::string& text) {
  std::string out = text;
  bool keyBody = false;
  ConfigUtils::redactSettingsLines(out, keyBody);
  return out;
}

// Which of parts stands in shown ("" when none does).
std::string parts_left(const std::vector<std::string>& parts, const std::string& shown) {
  std::string left;
  for (const std::string& part : parts) {
    if (shown.find(part) != std::string::npos) left += (left.empty() ? "" : " ") + part;
  }
  return left;
}

// A private key given as a secret's value goes whole, its label, body and
// END, in every form: in a log line (its line ends and tabs shown as
// blanks), as a file's lines ("brenlod --redact") and a settings file's
// ("brenlod --redact-settings"), as JSON and as one command word.
TEST(Secrets, APrivateKeyGivenAsASecretsValueGoesWhole) {
  const std::vector<std::string> parts = {"KEYBODY", "PRIVATE", "-----BEGIN", "-----END"};
  const std::function<std::string(const std::string&)> word = [](const std::string& t) {
    std::string out;
    secret_redact_word(out, t);
    return out;
  };
  const struct {
    const char* path;
    std::function<std::string(const std::string&)> apply;
    std::vector<const char*> seps;  // how the key's lines are joined
  } paths[] = {
      {"log line", [](const std::string& t) { return logged_field(t); }, {"\n", "\t", " ", "\r\n"}},
      {"log line, JSON", [](const std::string& t) { return logged_field(t, true); }, {"\n", " "}},
      {"--redact", redaction("stream").apply, {"\n", "\r\n", " "}},
      {"--redact-settings", settings_redacted, {"\n", " "}},
      {"json", redaction("json").apply, {"\n", " "}},
      {"word", word, {"\n", " "}},
  };
  int failing = 0;
  for (const auto& path : paths) {
    for (const char* sep : path.seps) {
      for (const char* label : {"PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}) {
        for (const std::string& text : testsupport::privateKeyValueTexts(label, "KEYBODY", sep)) {
          const std::string shown = path.apply(text);
          const std::string left = parts_left(parts, shown);
          EXPECT_EQ("", left) << path.path << ":\n" << text << "\n->\n" << shown;
          if (!left.empty()) ++failing;
        }
      }
    }
  }
  RecordProperty("key_forms_failing", failing);
}

// Every value and line that is JSON, in the public corpus and the fuzz
// corpus, and JSON lines holding each form of the table: redacted, it is
// still JSON with the same names (but for what a secret member held), and a
// second pass changes nothing.
TEST(Secrets, JsonStaysJsonWithTheSameNames) {
  std::vector<std::string> texts;
  for (const std::string& dir : {std::string(KVX_TEST_DATA_DIR) + "/JSONTestSuite/test_parsing",
                                 std::string(KVX_TEST_DATA_DIR) + "/../../fuzz/corpus/json"}) {
    FileUtils::DirectoryContents files(dir);
    for (int i = 0; i < files.files.size(); ++i) texts.push_back(testsupport::readFile(dir + "/" + files.files[i]));
  }
  ASSERT_GT(texts.size(), 300u);
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  for (const testsupport::SecretForm& form : testsupport::secretForms()) {
    texts.push_back("{\"text\":" + quoted(form.line) + ",\"n\":1}");
    texts.push_back("[" + quoted(form.line) + ", \"invitation=\", " + quoted(form.line) + "]");
    texts.push_back("{ \"password\": {\"a\":" + quoted(form.line) + "}, \"rendering\":[" + quoted(form.line) + "] }");
  }
  const auto secretName = [](const std::string& name) { return secret_is_name(name); };
  int checked = 0;
  for (const std::string& text : texts) {
    const std::vector<std::string> in = testsupport::linesOf(text);
    for (const Redaction& r : redactions()) {
      if (r.name == std::string("stream")) continue;
      const std::string shown = r.apply(text);
      EXPECT_EQ(shown, r.apply(shown)) << r.name << ": " << text;
      const std::vector<std::string> out = testsupport::linesOf(shown);
      ASSERT_EQ(in.size(), out.size()) << r.name << ": " << text;
      for (size_t i = 0; i < in.size(); ++i) {
        std::vector<std::string> before, after;
        if (!testsupport::StrictJson::read(in[i], &before, secretName)) continue;
        ++checked;
        EXPECT_TRUE(testsupport::StrictJson::read(out[i], &after, secretName)) << r.name << ": " << in[i] << " -> " << out[i];
        EXPECT_EQ(before, after) << r.name << ": " << in[i] << " -> " << out[i];
      }
    }
  }
  EXPECT_GT(checked, 600);
}

// A caller who left a secret's value as a word of its own after its name
// ("invitation= CODE"): no log line carries the word, while the reply may
// still name it as unused input.
// A word that a secret's name comes before is that secret's value, in an
// argument list and in a JSON array of words (a command's arguments as the
// protocol carries them): after a name with an empty value, also one that
// ends a longer word, after a name written as a word of its own, and after
// such a name and a separator alone.
TEST(Secrets, TheWordAfterASecretNameIsItsValue) {
  struct Case {
    std::vector<const char*> words;
    const char* joined;  // redact_arguments
  } cases[] = {
      {{"profile", "create", "P", "orvex=h:443", "invitation=", "WORDCODE1", "activate"},
       "profile create P orvex=h:443 invitation=<redacted> <redacted> activate"},
      {{"service", "stop", "auth=authToken:", "0123456789ABCDEF0123"}, "service stop auth=<redacted> <redacted>"},
      {{"settings", "write", "orvex.password", "WORDCODE2"}, "settings write orvex.password <redacted>"},
      {{"settings", "read", "password", "WORDCODE3"}, "settings read password <redacted>"},
      {{"profile", "create", "P", "invitation", "WORDCODE4"}, "profile create P invitation <redacted>"},
      {{"profile", "create", "P", "invitation", "=", "WORDCODE5", "activate"},
       "profile create P invitation = <redacted> activate"},
      {{"a=b", "invitation:", "WORDCODE6", "x"}, "a=b invitation:<redacted> <redacted> x"},
      // A value is no name, whatever it reads like.
      {{"invitation", "invitation", "x"}, "invitation <redacted> x"},
      // Neither a property of a secret nor a separator after a plain word.
      {{"password_policy", "strict", "profile", "=", "home"}, "password_policy strict profile = home"},
  };
  for (const Case& c : cases) {
    StringVector args;
    std::string json = "{ \"command_args\":[ ";
    for (size_t i = 0; i < c.words.size(); ++i) {
      args.append(c.words[i]);
      json += std::string(i > 0 ? ", " : "") + "\"" + c.words[i] + "\"";
    }
    json += " ] }";
    std::string joined;
    BasicLog::redact_arguments(joined, args);
    EXPECT_EQ(c.joined, joined);
    secret_redact_json(json);
    EXPECT_EQ(json.find("WORDCODE"), std::string::npos) << json;
    EXPECT_TRUE(testsupport::StrictJson::read(json)) << json;
  }

  std::string text = "binding invitation= WORDCODE7 activate";
  secret_redact(text);
  EXPECT_EQ("binding invitation= <redacted> activate", text);
}

// The words a request knows to be secret go wherever they stand alone, in
// every form a log line may show them, each once however often given and
// all in one pass over the text; only while the scope lives.
TEST(Secrets, KnownSecretWordsStandingAlone) {
  StringVector known;
  for (const char* w : {"WORDCODE4", "A \"B", "x", "a b", "b", "tab\there", "WORDCODE4", " \t", "\x01",
                        "-----BEGIN PRIVATE KEY-----"}) {
    known.append(w);
  }
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"details=disregarding unused input: WORDCODE4 (and WORDCODE4X)",
       "details=disregarding unused input: <redacted> (and WORDCODE4X)"},
      {R"J({ "status_text":"Invalid argument (disregarding unused input: A \"B)" })J",
       R"J({ "status_text":"Invalid argument (disregarding unused input: <redacted>)" })J"},
      {"x x xx x", "<redacted> <redacted> xx <redacted>"},
      // Overlapping words go as one; a shorter word inside a longer one that
      // stands alone goes by itself.
      {"a b c", "<redacted> c"},
      {"ab b", "ab <redacted>"},
      {"as written: tab here, as JSON: tab\\there", "as written: <redacted>, as JSON: <redacted>"},
      // A key's BEGIN as a word: the key's body after it still goes.
      {"k -----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkqhkiG9w0 -----END PRIVATE KEY----- ok",
       "k <redacted> <private key removed> ok"},
      // Words of blanks and control bytes alone are not looked for.
      {"one two \tthree \x01", "one two \tthree \x01"},
  };
  {
    ScopedSecretWords hidden(known);
    for (const Case& c : cases) {
      std::string out = c.in;
      secret_redact(out);
      EXPECT_EQ(c.want, out);
    }
    // Many words, each given many times: every one goes.
    StringVector many;
    std::string line;
    for (int i = 0; i < 5000; ++i) {
      const std::string w = "K" + std::to_string(i * 7919 % 5000);
      many.append(w);
      many.append(w);
      line += w + " ";
    }
    ScopedSecretWords inner(many);
    secret_redact(line);
    EXPECT_EQ(line.find('K'), std::string::npos);
    std::string outer = "WORDCODE4";
    secret_redact(outer);
    EXPECT_EQ("<redacted>", outer) << "an inner scope keeps the outer one's words";
  }
  std::string after = "WORDCODE4";
  secret_redact(after);
  EXPECT_EQ("WORDCODE4", after) << "the words are known only while the scope lives";
}

// A request's words past the bound are not looked for: every line of a text
// that holds anything goes whole (a JSON line as a JSON string), but for
// the program's own texts. Up to the bound every word is found; a word
// given again counts once, the outer scopes' words count too, and the
// values among a command's arguments are the words.
TEST(Secrets, SecretWordsPastTheirBoundHideEveryLineWhole) {
  auto words = [](int count, size_t bytes) {
    StringVector list;
    for (int i = 0; i < count; ++i) {
      std::string w = "W" + std::to_string(i) + "Z";
      w.resize(std::max(w.size(), bytes / static_cast<size_t>(count)), 'z');
      list.append(w);
      list.append(w);
    }
    return list;
  };
  struct Case {
    const char* what;
    StringVector declared;
    bool inner;  // declared inside a scope of 60 other words
    bool past;
  } cases[] = {
      {"at the count", words(kSecretWordsMax, 0), false, false},
      {"past the count", words(kSecretWordsMax + 1, 0), false, true},
      {"at the bytes", words(2, kSecretWordBytesMax), false, false},
      {"past the bytes", words(1, kSecretWordBytesMax + 1), false, true},
      {"past the count with the outer scope's", words(5, 0), true, true},
  };
  StringVector outerWords;
  for (int i = 0; i < 60; ++i) outerWords.append("OUTER" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScopedSecretWords> outer(c.inner ? new ScopedSecretWords(outerWords) : nullptr);
    ScopedSecretWords hidden(c.declared);
    const std::string first = c.declared[0], last = c.declared[c.declared.size() - 1];
    const std::string text = "reply " + first + " and " + last + "\n\n{\"a\":\"" + last + "\"}\n";
    std::string free = text, json = text, word, own = "command arguments refused";
    secret_redact(free);
    secret_redact_json(json);
    secret_redact_word(word, first + "\nx");
    secret_redact_own(own);
    EXPECT_EQ("command arguments refused", own);
    if (c.past) {
      EXPECT_EQ("<redacted>\n\n<redacted>\n", free);
      EXPECT_EQ("\"<redacted>\"\n\n\"<redacted>\"\n", json);
      EXPECT_EQ("<redacted>\n<redacted>", word);
    } else {
      EXPECT_EQ("reply <redacted> and <redacted>\n\n{\"a\":\"<redacted>\"}\n", free);
      EXPECT_EQ("reply <redacted> and <redacted>\n\n{\"a\":\"<redacted>\"}\n", json);
      EXPECT_EQ("<redacted>\nx", word);
    }
  }
  // A command's arguments: the values after secret names, each once.
  StringVector args;
  for (int i = 0; i < 3 * kSecretWordsMax; ++i) {
    args.append("password");
    args.append("SAME");
    args.append("plain" + std::to_string(i));
  }
  ScopedSecretWords values(ScopedSecretWords::ValuesIn{args});
  std::string line = "unused: SAME plain7";
  secret_redact(line);
  EXPECT_EQ("unused: <redacted> plain7", line);
}

// A request's declared word goes whole, found in the text as given before
// any other rule rewrites a part of it: no part of it reaches a log line
// (a reply naming it, a payload carrying it), nor what "brenlod --redact"
// and "--redact-settings" make of that line. The other rules' work around
// it stays.
TEST(Secrets, DeclaredWordsGoWholeBeforeAnyOtherRule) {
  const struct {
    const char* word;
    const char* parts;  // blank-separated; none may survive
    // What stands for it: a key's BEGIN in it still opens a block, whose
    // body may follow it.
    const char* shown = "<redacted>";
  } cases[] = {
      {"ftp://DWA1:DWB1@DWC1", "DWA1 DWB1 DWC1"},
      {"<password>DWM2</password>", "<password> DWM2 </password>"},
      {"{\"DWJ3A\":\"DWJ3B\",\"pin\":\"DWJ3C\"}", "DWJ3A DWJ3B DWJ3C"},
      {"Cookie: sid=DWK4A; theme=DWK4B", "Cookie: sid= DWK4A DWK4B"},
      {"Authorization: Bearer DWZ5", "Authorization: Bearer DWZ5"},
      {"password%3DDWE6", "password%3D DWE6"},
      {"pin: 1234", "pin: 1234"},
      {"a%3Db", "a%3Db"},
      {"-----BEGIN PRIVATE KEY----- DWB7", "-----BEGIN PRIVATE DWB7", "<redacted> <private key removed>"},
      {"pin=DWQ8A \"DWQ8B\" & 'DWQ8C'\tDWQ8D", "pin= DWQ8A DWQ8B DWQ8C DWQ8D"},
      {"Bearer DWZ9", "Bearer DWZ9"},
  };
  int failing = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::vector<std::string> parts = testsupport::formParts(c.parts);
    StringVector words;
    words.append(c.word);
    std::string reply, payload;
    {
      ScopedSecretWords hidden(words);
      reply = logged_field(std::string("password=PLAIN1 disregarding unused input: ") + c.word +
                           " (see <pin>PLAIN2</pin>)");
      std::string element;
      for (char ch : std::string(c.word)) {
        if (ch == '"' || ch == '\\') element += '\\';
        element += ch == '\t' ? std::string("\\t") : std::string(1, ch);
      }
      payload = logged_field("{ \"command_args\":[ \"profile\", \"modify\", \"work\", \"x=\", \"" + element +
                                 "\" ], \"status_text\":\"disregarding unused input: " + element + "\" }",
                             true);
    }
    const std::string shown = reply + "\n" + payload + "\n";
    const std::string lines = redaction("stream").apply(shown), settings = settings_redacted(shown);
    const std::string left = parts_left(parts, reply) + parts_left(parts, payload);
    EXPECT_EQ("", left) << reply << "\n" << payload;
    EXPECT_EQ("", parts_left(parts, lines)) << lines;
    EXPECT_EQ("", parts_left(parts, settings)) << settings;
    if (!left.empty()) ++failing;
    // The other rules still did their work around the word.
    EXPECT_EQ(std::string("password=<redacted> disregarding unused input: ") + c.shown + " (see <pin><redacted></pin>)",
              reply);
    EXPECT_TRUE(testsupport::StrictJson::read(payload)) << payload;
  }
  RecordProperty("declared_word_forms_failing", failing);
}

}  // namespace
