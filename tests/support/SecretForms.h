// The forms a secret takes in a logged text or a collected file, and the
// ordinary lines that only look like one. Shared by the tests of the
// redaction itself, of the daemon's log lines at every level and of the
// support bundle, so that all three are held to the same table.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct SecretForm {
  const char* line;    // one line of text
  const char* secret;  // blank-separated parts of which none may survive; NULL for a look-alike kept as it is
  // Blank-separated parts beside the secret that must survive as they are
  // (a field after it, JSON around it); NULL when none.
  const char* kept = nullptr;
};

// The blank-separated parts of text (NULL gives none).
inline std::vector<std::string> formParts(const char* text) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::istringstream in(text);
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

// The parts of a form's secret; empty for a look-alike.
inline std::vector<std::string> secretParts(const SecretForm& form) { return formParts(form.secret); }

// What of form's secret survived in shown ("" when nothing did); for a
// look-alike, shown when it is not the line itself.
inline std::string secretLeft(const SecretForm& form, const std::string& shown) {
  if (form.secret == nullptr) return shown.find(form.line) == std::string::npos ? shown : std::string();
  std::string left;
  for (const std::string& part : secretParts(form)) {
    if (shown.find(part) != std::string::npos) left += (left.empty() ? "" : " ") + part;
  }
  return left;
}

// What of form's kept parts is missing from shown ("" when none is).
inline std::string keptLost(const SecretForm& form, const std::string& shown) {
  std::string lost;
  for (const std::string& part : formParts(form.kept)) {
    if (shown.find(part) == std::string::npos) lost += (lost.empty() ? "" : " ") + part;
  }
  return lost;
}

inline const std::vector<SecretForm>& secretForms() {
  static const std::vector<SecretForm> forms = {
      // Short names.
      {"pwd=PWDV1A", "PWDV1A"},
      {"login otp: 'OTPV2A OTPV2B' sent", "OTPV2A OTPV2B"},
      {"PWD = PWDV3A", "PWDV3A"},
      // HTTP-style headers: the value to the end of the line.
      {"Cookie: SID=CKV4A; theme=CKV4B", "CKV4A CKV4B"},
      {"Set-Cookie: sid=SCV5A; Path=/; HttpOnly", "SCV5A"},
      {"Authorization: Digest username=\"ann\", response=\"AUV6A\"", "AUV6A"},
      {"Authorization: Bearer AUV7A", "AUV7A"},
      {"proxy-authorization: Basic AUV8A", "AUV8A"},
      // Markup.
      {"<password>MKV9A MKV9B</password>", "MKV9A MKV9B"},
      {"<user><apiKey>MKV10A</apiKey></user>", "MKV10A"},
      {"<orvex_secret>MKV11A &amp; MKV11B</orvex_secret>", "MKV11A MKV11B"},
      // A secret word glued to another word.
      {"mypassword=GLV12A", "GLV12A"},
      {"userPassword: GLV13A", "GLV13A"},
      {"dbpasswd=GLV14A next", "GLV14A"},
      {"clienttoken: GLV15A", "GLV15A"},
      // A percent-encoded "=".
      {"GET /login?user=ann&password%3DPCV16A", "PCV16A"},
      {"password%3dPCV17A%26PCV17B end", "PCV17A PCV17B"},
      // "name => value", and blanks and tabs around "=" as JSON renders them.
      {"token => \"ARV18A ARV18B\"", "ARV18A ARV18B"},
      {"password => ARV19A", "ARV19A"},
      {"{ \"text\":\"opts password\\t=\\tJTV20A next\" }", "JTV20A"},
      {"{ \"text\":\"secret = JTV21A\" }", "JTV21A"},
      // Values with blanks, quotes, escaped quotes and "&".
      {"password=\"ESV22A\\\"ESV22B\"", "ESV22A ESV22B"},
      {"{ \"note\":\"password=\\\"ESV23A\\\\\\\"ESV23B\\\" ok\" }", "ESV23A ESV23B"},
      {"secret='QTV24A QTV24B'", "QTV24A QTV24B"},
      {"passphrase=\"QTV25A & QTV25B\"", "QTV25A QTV25B"},
      {"\"password\": \"QTV26A \\\"QTV26B\\\" & QTV26C\"", "QTV26A QTV26B QTV26C"},
      {"invitation: \"QTV27A 'QTV27B' & QTV27C\"", "QTV27A QTV27B QTV27C"},
      // A quote that does not close ends at the line's end.
      {"login password=\"UCV28A UCV28B", "UCV28A UCV28B"},
      {"note secret='UCV29A", "UCV29A"},
      // Any authorization scheme: the credential and its parameters.
      {"Authorization: token AZV30A", "AZV30A"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AZV31A/20261217/s3/aws4_request, SignedHeaders=host, "
       "Signature=AZV31B",
       "AZV31A AZV31B"},
      // Plural names.
      {"passwords=PLV32A", "PLV32A"},
      {"{\"tokens\":[\"PLV33A\",\"PLV33B\"],\"n\":1}", "PLV33A PLV33B", "\"n\":1}"},
      {"secrets: PLV34A", "PLV34A"},
      {"api_keys=PLV35A", "PLV35A"},
      // One marker for one value: what follows keeps its name and value,
      // and JSON stays JSON.
      {"token_type=Bearer expires_in=3600", "Bearer", "expires_in=3600"},
      {"secret=NBV36A== next=1", "NBV36A", "next=1"},
      {"{\"msg\":\"Cookie: a=NBV37A; b=NBV37B\",\"n\":1}", "NBV37A NBV37B", "{\"msg\":\"Cookie: \",\"n\":1}"},
      {"{\"m\":\"password=\",\"n\":1}", "", "\",\"n\":1}"},
      // Look-alikes: status, exit, error, return and reason codes.
      {"error code: 0x12000002", nullptr},
      {"exit code: 3", nullptr},
      {"service status: stopped code: 3", nullptr},
      {"child exit code=1", nullptr},
      {"return code: 0x10000003", nullptr},
      {"reason code: 4", nullptr},
      {"code: 16 (not running)", nullptr},
      {"HTTP status code: 404", nullptr},
      // A property of a secret, not the secret.
      {"password_policy=strict", nullptr},
      {"token_count=12", nullptr},
      {"max_pass=4", nullptr},
      {"password_matches=true", nullptr},
      {"min_password_length: 8", nullptr},
      {"token_expiry=3600", nullptr},
      {"is_password_set=false", nullptr},
      {"password_required: yes", nullptr},
      {"passwordMaxAge=90", nullptr},
      // Kept as they are today.
      {"status_code=0x00000001", nullptr},
      {"passthrough=yes", nullptr},
      {"pin_count=2", nullptr},
      {"ping: 12 ms", nullptr},
      {"keyboard=us", nullptr},
      {"tokenizer=bpe", nullptr},
      {"codec=h264", nullptr},
      {"postcode=AB1 2CD", nullptr},
      {"public_key=PUBKEY", nullptr},
      {"Content-Type: text/plain", nullptr},
      {"<username>ann</username>", nullptr},
      {"cwd=/root", nullptr},
      // A private key given as a secret's value, its lines joined by blanks
      // as a log line shows them: its label, body and END go.
      {"note: password=-----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkqhkiG9w0BAQEFKVB40A MIIEvQKVB40B "
       "-----END PRIVATE KEY----- next=1",
       "PRIVATE KVB40A KVB40B -----END", "next=1"},
      {"text=token=-----BEGIN RSA PRIVATE KEY----- MIIEowIBAAKCAQEAx4KVB41A -----END RSA PRIVATE KEY-----",
       "PRIVATE KVB41A -----END"},
      {"pin: '-----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkqhkiG9w0BAQEFKVB42A' seen", "PRIVATE KVB42A", "seen"},
      {"{\"password\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqKVB43A\\n-----END PRIVATE KEY-----\\n\", "
       "\"n\":1}",
       "PRIVATE KVB43A -----END", "\"n\":1}"},
      {"password=-----BEGIN ENCRYPTED PRIVATE KEY----- MIIFHzBJBgkqhkiG9w0BBQ0wKVB44A", "PRIVATE KVB44A"},
  };
  return forms;
}

// A private key's lines, its body lines beginning with mark: the label line,
// two lines of body and, when withEnd, the END line.
inline std::vector<std::string> privateKeyLines(const std::string& label, const std::string& mark, bool withEnd) {
  std::vector<std::string> lines = {"-----BEGIN " + label + "-----"};
  for (const char* filler : {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj",
                             "MZUxvP5cwbl0P3DfqGmmkbRF0plaXlBVh2zV1y4ZIjDbPBQm7aKJAbyd4y3dV4xF"}) {
    lines.push_back((mark + filler).substr(0, 64));
  }
  if (withEnd) lines.push_back("-----END " + label + "-----");
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines, const std::string& sep) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? sep : "") + lines[i];
  return text;
}

// A private key given as a secret's value, in every form a text gives one:
// after "password=", "token=", "pin:" and a longer line's pair, unquoted and
// quoted, and as a JSON member and within a JSON string ("\n" between its
// lines there); with and without its END. Outside JSON, the key's lines are
// joined by sep: a file's line ends, or the blanks or tabs a log line shows
// for them. No part of the key may survive any of them: not its label, not
// a line of its body (each beginning with mark), not its END.
inline std::vector<std::string> privateKeyValueTexts(const std::string& label, const std::string& mark,
                                                     const std::string& sep) {
  std::vector<std::string> texts;
  for (bool withEnd : {true, false}) {
    const std::vector<std::string> lines = privateKeyLines(label, mark, withEnd);
    const std::string key = joined(lines, sep), json = joined(lines, "\\n");
    for (const std::string& text :
         {"password=" + key, "token=" + key, "pin: " + key, "note: password=" + key + " next",
          "text=password=" + key, "password=\"" + key + "\"", "secret='" + key + "' next", "orvex_password = " + key,
          "{\"password\": \"" + json + "\\n\", \"n\":1}", "{\"note\":\"token=" + json + "\"}",
          "{ \"text\":\"pin: " + json + " next\" }"}) {
      texts.push_back(text);
    }
  }
  return texts;
}

}  // namespace testsupport
