// What the system counts as a secret, and the one set of rules that cut
// secrets out of a text before it is logged or handed out. The log
// builder's argument redaction, the command set's word redaction, the
// control protocol's payload redaction, the logged free texts and the
// support bundle (through "brenlod --redact") all go through here, so a new
// kind of secret or a new rule is added in this one place.
//
// A secret is, wherever it appears in a text:
//   - the value of a pair whose name is secret (secret_is_name): a JSON
//     field ("name": value), "name=value", "name: value", and a URL query
//     pair (?name=value, &name=value), the name also percent-encoded;
//   - the password of a URL's user part (scheme://user:password@host);
//   - a private-key block ("-----BEGIN ... PRIVATE KEY ...-----" to its
//     "-----END ...-----"), PEM and PGP alike.
// Every rule runs in one pass over the text: the cost is linear in its size.
#pragma once

#include <stddef.h>

#include <string>

#include "StringUtils.h"

// The text a secret value is replaced with.
#define SECRET_REDACTED "<redacted>"
// The text a private-key block is replaced with.
#define SECRET_KEY_REMOVED "<private key removed>"

// True when name names a secret. The name (percent-decoded) is split into
// words at "_", "-", "." and at changes of letter case ("orvexPassword",
// "API_Key"), and the words are compared whole, ignoring case:
//   - a name holding any of the words "password", "passwd", "passphrase",
//     "passcode", "secret", "token", "authtoken", "credential(s)",
//     "authorization", "psk", "invitation", "apikey" or "privatekey";
//   - a name ending in "auth", "pass" or "pin";
//   - a name ending in "code" that is "code" alone or qualified as an
//     invitation's or a credential's ("invite_code", "activation_code",
//     "profile.code", "pin_code", ...), but not "status_code";
//   - a name ending in "key" qualified as a secret one ("private_key",
//     "api_key", "access_key", ...), but not "public_key" or "key".
// So "orvex_password" and "invite_code" are secret, and "passthrough",
// "passage", "pinned", "decode", "authorized" and "authRequestID" are not.
bool secret_is_name(const KXSTR& name);

// Every secret in text (JSON, an argument list, a free text or a URL)
// replaced, in place. A secret pair keeps its name and separator; its value
// becomes "<redacted>":
//   - a quoted value (double, single or escaped double quotes) whole, the
//     quotes kept ("password": "<redacted>");
//   - a JSON object or array after "name": as a whole, "<redacted>" quoted;
//     likewise any other value of a quoted field name;
//   - any other value up to a blank, a quote or "&" (and "#" in a URL
//     query), after an authorization scheme such as "Bearer".
// A URL's password and a private-key block go as stated above.
void secret_redact(std::string& text);

// One word (an argument, a command word) as it may be logged, into out:
// secret_redact of a copy.
void secret_redact_word(std::string& out, const KXSTR& word);

// Lines of a settings or log file, in place: as secret_redact, and a line
// that is itself a secret setting ("password = two words", "  orvex.pin:x")
// loses everything after its separator, blanks included. in_key_block
// carries a private-key block that one part of a file opened and did not
// close over to the next part (false before the first part).
void secret_redact_lines(std::string& text, bool& in_key_block);

// Standard input to standard output (descriptors in_fd and out_fd) through
// secret_redact_lines, a part of complete lines at a time. False when a read
// or write failed.
bool secret_redact_stream(int in_fd, int out_fd);
