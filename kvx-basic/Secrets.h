// What the system counts as a secret, and the one set of rules that cut
// secrets out of a text before it is logged or handed out. The log
// builder's argument redaction, the command set's word redaction, the
// control protocol's payload redaction, the logged free texts and the
// support bundle (through "brenlod --redact") all go through here, so a new
// kind of secret or a new rule is added in this one place.
//
// A secret is, wherever it appears in a text:
//   - the value of a pair whose name is secret (secret_is_name): a JSON
//     field ("name": value), "name=value", "name: value", "name => value"
//     (blanks, tabs and JSON's "\t" around the separator), and a URL query
//     pair (?name=value, &name=value), the name or the "=" also
//     percent-encoded ("password%3Dvalue");
//   - what a markup element of a secret name holds ("<password>x</password>");
//   - the password of a URL's user part (scheme://user:password@host);
//   - a private-key block ("-----BEGIN ... PRIVATE KEY ...-----" to its
//     "-----END ...-----"), PEM and PGP alike.
// Every rule runs in one pass over each line: the cost is linear in the
// text's size.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "StringUtils.h"

// The text a secret value is replaced with.
#define SECRET_REDACTED "<redacted>"
// The text a private-key block is replaced with.
#define SECRET_KEY_REMOVED "<private key removed>"

// True when name names a secret. The name (percent-decoded) is split into
// words at "_", "-", "." and at changes of letter case ("orvexPassword",
// "API_Key"), and the words are compared whole, ignoring case:
//   - a name holding any of the words "password", "passwd", "passphrase",
//     "passcode", "secret", "token", "authtoken", "credential",
//     "authorization", "psk", "invitation", "apikey", "privatekey", "pwd",
//     "otp" or "cookie" (or, but for "invitation" and "authorization", their
//     plurals: "passwords", "tokens"), or a word ending in one of the long
//     ones ("mypassword", "clienttokens");
//   - a name ending in "auth", "pass" or "pin";
//   - a name ending in "code" that is "code" alone or qualified as an
//     invitation's or a credential's ("invite_code", "activation_code",
//     "profile.code", "pin_code", ...), but not "status_code";
//   - a name ending in "key" or "keys" qualified as a secret one
//     ("private_key", "api_keys", "access_key", ...), but not "public_key"
//     or "key".
// But a name that ends in a property of a secret ("policy", "count",
// "length", "min", "max", "expiry", "age", "matches", "set", "required",
// ...) or begins with "min", "max", "is" or "has" names that property, not a
// secret: "password_policy", "token_count", "max_pass", "is_password_set".
// So "orvex_password" and "invite_code" are secret, and "passthrough",
// "passage", "pinned", "decode", "authorized" and "authRequestID" are not.
bool secret_is_name(const KXSTR& name);

// Every secret in text (JSON, an argument list, a free text or a URL)
// replaced, in place. The text is read line by line: every line gives one
// line, with its line end, and no rule reaches past the end of its line. A
// secret pair keeps its name and separator; its value becomes "<redacted>",
// one marker for one value:
//   - a quoted value (double, single or escaped double quotes) whole, the
//     quotes kept ("password": "<redacted>"), to the line's end when its
//     quote does not close on the line;
//   - a JSON object or array after "name": as a whole, "<redacted>" quoted;
//     likewise any other value of a quoted field name;
//   - the value of a "Cookie:" or "Set-Cookie:" header to the end of its
//     line; an "Authorization:" header's scheme and credential, and every
//     parameter when parameters follow the scheme;
//   - any other value up to a blank, a quote or "&" (and "#" in a URL
//     query), after an authorization scheme such as "Bearer"; what escaped
//     quotes enclose within it belongs to it; a pair after a scheme is a
//     field of its own ("token_type=Bearer expires_in=3600");
//   - a value after blanks that is itself a pair ("pin= key: x") may be the
//     value or the next pair's name: the name becomes "<redacted>" and its
//     value goes by its own form ('pin= password="a b"' loses "a b").
// A JSON object or array within the text that reads as JSON is redacted as
// JSON: the value of a member whose name is secret goes whole (null, true,
// false and a small number after "code" stay); a string holding a pair loses
// the value to the end of that string (or to an escaped line end in it); a
// string after one that is a secret name with an empty value
// ("invitation=", then the code) goes whole; the rest stays byte for byte,
// so valid JSON stays valid with the same names.
// A bare "code" is a status, not a secret, after "status", "exit", "error",
// "return", "reason", "result", "response" or "http" ("exit code: 3"), or
// when after ":" its value is a number of up to three digits or a
// hexadecimal one ("code: 16", "code: 0x12000002"); a URL query's "code"
// always is secret.
// A URL's password goes. A private-key block goes from its BEGIN to its END
// ("<private key removed>" on the BEGIN's line, the lines of its body
// emptied); without an END, only what plainly is its body goes: base64 on
// the BEGIN's line, the lines of the key's alphabet after it, and the
// body's last part that begins the line after them ('AB==" next'). A key
// that is a secret pair's value is that value: one "<redacted>" stands for
// its label, body and END, whatever form the value has ("password=", "pin:",
// quoted or not, its lines joined by blanks or by JSON's "\n").
// What was redacted before stays as it is: a second pass changes nothing.
void secret_redact(std::string& text);

// One word (an argument, a command word) as it may be logged, into out: as
// secret_redact, but the word is one unit: a secret pair's value goes to
// the end of the word, whatever it holds (a URL query's value to the next
// "&" or "#"). Words are redacted so before they are joined.
void secret_redact_word(std::string& out, const KXSTR& word);

// Reads the words of a list in order (a command's arguments) and tells which
// is a secret's value by the words before it: the word after a secret name
// with an empty value ("invitation=", "auth=authToken:"), after a secret
// name written as a word of its own ("password", then the value), or after
// such a name and a separator alone ("invitation", "=", then the value).
// JSON arrays of strings are read so too.
class SecretValueWords {
 public:
  // Whether word is a secret's value; word is then taken as the last read.
  bool next(const KXSTR& word);

 private:
  int m_state = 0;
};

// As secret_redact, for a text the program wrote itself (a log line's
// message): no word of a caller stands in it, so the words of a
// ScopedSecretWords are not looked for.
void secret_redact_own(std::string& text);

// JSON text (a logged message or payload), in place: as secret_redact; a
// line that does not read as JSON is taken as JSON's strings would be: a
// secret pair's value within a string goes to the end of that string.
void secret_redact_json(std::string& text);

// Lines of a settings or log file, in place: as secret_redact, and a line
// that is itself a secret setting ("password = two words", "  orvex.pin:x")
// loses everything after its separator, blanks included. key_body carries
// an unfinished private-key block from one part of a file to the next
// (false before the first part): the next part's lines are each looked at,
// and only those of the key's alphabet go.
void secret_redact_lines(std::string& text, bool& key_body);

// The separator of a line that is a secret setting: its index in the line
// (n bytes, without the line end), npos for any other line.
typedef size_t (*SecretSeparator)(const char* line, size_t n);

// Lines of a settings file, in place: as secret_redact_lines, and a line
// that secret_separator tells to be a secret setting loses everything after
// its separator, its comment included. What stays of it is what
// secret_redact_lines leaves of its key (a rule that took the separator
// together with a part of the key takes that part too), the separator and
// the blanks after it, then "<redacted>". Each line is read once.
void secret_redact_setting_lines(std::string& text, bool& key_body, SecretSeparator secret_separator);

// Standard input to standard output (descriptors in_fd and out_fd) through
// secret_redact_lines, a part of complete lines at a time. False when a read
// or write failed.
bool secret_redact_stream(int in_fd, int out_fd);
// The same through redact_lines, a redaction of lines that carries a private
// key's block from part to part as secret_redact_lines does.
bool secret_redact_stream(int in_fd, int out_fd, void (*redact_lines)(std::string& text, bool& key_body));

// Words that the work on this thread knows to be secret though no rule
// could tell (the word a caller gave after "invitation=" as a word of its
// own, which the reply must still name): while one lives, secret_redact,
// secret_redact_word and secret_redact_json on this thread also replace
// each of them wherever it stands alone (no byte of a name beside it),
// also as a log line writes it (control bytes as blanks) and as a JSON
// string writes it. They are looked for in the text as given, before any
// other rule rewrites a part of one ("ftp://a:b@c", "Cookie: x=1"), and once
// more in what the rules wrote; a key's BEGIN that a word ends without its
// END stays after the word's marker, so that the key's body after it still
// goes. Scopes nest.
// The words are kept as given, each distinct one once; what finds them is
// made by the first redaction that looks for them (a log line that is
// written), and finds them all in one pass over a text. Past
// kSecretWordsMax distinct words or kSecretWordBytesMax bytes of them
// (the outer scopes' counted), none is looked for: those redactions then
// replace every line of a text that holds anything whole ("<redacted>", in
// JSON "\"<redacted>\""), which leaks none of them.
constexpr int kSecretWordsMax = 64;
constexpr size_t kSecretWordBytesMax = 8192;
struct SecretWordSet;
class ScopedSecretWords {
 public:
  // Each of words is secret.
  explicit ScopedSecretWords(const StringVector& words);
  // The values among a command's arguments that SecretValueWords tells are
  // secret. The arguments are copied from only while the scope is made.
  struct ValuesIn {
    const StringVector& args;
  };
  explicit ScopedSecretWords(ValuesIn values);
  ~ScopedSecretWords();
  ScopedSecretWords(const ScopedSecretWords&) = delete;
  ScopedSecretWords& operator=(const ScopedSecretWords&) = delete;

 private:
  friend struct SecretWordScope;
  void begin();
  void add(const KXSTR& word);

  const ScopedSecretWords* m_outer;
  std::vector<std::string> m_words;  // this scope's, each once; none past the bound
  // Distinct words and their bytes, the outer scopes' with them.
  int m_count = 0;
  size_t m_bytes = 0;
  bool m_pastBound = false;
  // Owned: made on first use, for these words and the outer scopes'.
  mutable SecretWordSet* m_set = nullptr;
};
