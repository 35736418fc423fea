// What the system counts as a secret in what it logs, and the one set of
// rules that cut secrets out of a text before it reaches a log line. The log
// builder's argument redaction, the command set's word redaction and the
// control protocol's payload redaction all go through here, so a new kind
// of secret is added in this one place.
//
// A secret is: the value of a field, argument or URL query pair whose name
// is secret (secret_is_name: credentials, tokens and invitation codes), and
// whatever follows the token marker "authToken:" (any letter case).
#pragma once

#include <stddef.h>

#include <string>

#include "StringUtils.h"

// The text a secret is replaced with.
#define SECRET_REDACTED "<redacted>"
// The length of the token marker "authToken:".
constexpr size_t SECRET_TOKEN_MARKER_LENGTH = 10;

// True for the names of fields, arguments and query pairs that carry
// secrets, compared ignoring case: "auth", "password", "passwd",
// "passphrase", "secret", "token", "authToken", "credentials", "credential",
// "authorization", and the invitation codes "code", "invitation",
// "activation_code" and "profile.code".
bool secret_is_name(const KXSTR& name);

// True when the token marker "authToken:" (any letter case) starts at index
// at of text.
bool secret_token_at(const std::string& text, size_t at);

// The value of every URL query pair in text whose name (percent-decoded) is
// secret, such as the "code" of an invitation URL, becomes "<redacted>": a
// pair follows "?" or "&", and its value runs to the next "&", "#", blank,
// or quote that is not escaped, or to the end. True when one was replaced.
bool secret_redact_query(std::string& text);

// One blank-free word (an argument, a command word) as it may be logged, into
// out: "name=value" with a secret name becomes "name=<redacted>"; otherwise
// from a token marker on everything becomes "<redacted>"; otherwise the
// secret query values are redacted; anything else is copied unchanged.
void secret_redact_word(std::string& out, const KXSTR& word);

// Free text (a log line from outside), in place: each word between blanks
// (space, tab, CR, LF) redacted as secret_redact_word, the blanks kept.
void secret_redact_words(std::string& text);

// A text that is or holds JSON, or "name: value" pairs, in place: the value
// of every field with a secret name (a string or any other value) becomes
// "<redacted>"; a string "name=value" with a secret name keeps "name=";
// whatever follows a token marker up to the end of the enclosing string (or
// of the text) becomes "<redacted>", the marker kept; and the secret query
// values are redacted.
void secret_redact_json(std::string& text);
