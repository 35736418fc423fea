#include "Secrets.h"

#include <ctype.h>

// ---------------------------------------------------------------------------
// Names and markers

bool secret_is_name(const KXSTR& name) {
  static const char* const kSecret[] = {
      "auth",          "password",   "passwd", "passphrase",      "secret",       "token", "authToken",
      "credentials",   "credential", "authorization",
      // Invitation codes: in "profile create/modify" arguments, profile
      // details, ostrel.conf lines, invitation URLs and the application's
      // preferences.
      "code",          "invitation", "activation_code", "profile.code"};
  for (const char* s : kSecret) {
    if (equals_nocase(name, s)) return true;
  }
  return false;
}

bool secret_token_at(const std::string& text, size_t at) {
  static const char kMarker[] = "authToken:";
  return at + SECRET_TOKEN_MARKER_LENGTH <= text.size() &&
         limited_equals_nocase(KXSTR(text.c_str() + at), KXSTR(kMarker), static_cast<int>(SECRET_TOKEN_MARKER_LENGTH));
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A query name as the URI parser reads it: "%XX" decoded, so that
// "co%64e" is known as "code" too.
std::string decoded_name(const std::string& text, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '%' && i + 2 < to) {
      int high = hex_to_decimal(text[i + 1]);
      int low = hex_to_decimal(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool secret_redact_query(std::string& text) {
  bool replaced = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '?' && text[i] != '&') {
      ++i;
      continue;
    }
    // The pair's name runs to its "=".
    size_t nameStart = i + 1;
    size_t eq = nameStart;
    while (eq < text.size() && text[eq] != '=' && text[eq] != '&' && text[eq] != '#' && text[eq] != '?' &&
           text[eq] != '"' && text[eq] != '\'' && !is_blank(text[eq])) {
      ++eq;
    }
    if (eq >= text.size() || text[eq] != '=' || eq == nameStart ||
        !secret_is_name(decoded_name(text, nameStart, eq))) {
      i = eq;
      continue;
    }
    size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != '"' &&
           text[end] != '\'' && !is_blank(text[end])) {
      end += text[end] == '\\' ? 2 : 1;  // an escaped quote belongs to the value
    }
    if (end > text.size()) end = text.size();
    text.replace(eq + 1, end - eq - 1, SECRET_REDACTED);
    replaced = true;
    i = eq + 1 + sizeof(SECRET_REDACTED) - 1;
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// Words

void secret_redact_word(std::string& out, const KXSTR& word) {
  std::string key, value;
  if (split_string_pair(key, value, word, '=') && secret_is_name(key)) {
    out = key;
    out += "=" SECRET_REDACTED;
    return;
  }
  out = word.str();
  for (size_t i = 0; i < out.size(); ++i) {
    if (secret_token_at(out, i)) {
      out.resize(i);
      out += SECRET_REDACTED;
      return;
    }
  }
  secret_redact_query(out);
}

void secret_redact_words(std::string& text) {
  std::string out, redacted;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !is_blank(text[end])) ++end;
    secret_redact_word(redacted, KXSTR(text.substr(i, end - i)));
    out += redacted;
    i = end;
  }
  text.swap(out);
}

// ---------------------------------------------------------------------------
// JSON and other structured text

namespace {

const size_t kAuthTokenLength = SECRET_TOKEN_MARKER_LENGTH;

bool at_auth_token(const std::string& text, size_t i) { return secret_token_at(text, i); }

// End of the string literal whose opening quote is at start: the index of
// the closing quote, or text.size() when it is unterminated.
size_t string_end(const std::string& text, size_t start) {
  size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') return i;
    ++i;
  }
  return text.size();
}

// End (one past) of the JSON value that begins at start.
size_t value_end(const std::string& text, size_t start) {
  if (start >= text.size()) return start;
  char c = text[start];
  if (c == '"') {
    size_t e = string_end(text, start);
    return e < text.size() ? e + 1 : e;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t i = start;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = string_end(text, i);
        if (i < text.size()) ++i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  size_t i = start;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         !isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  return i;
}

size_t skip_blanks(const std::string& text, size_t i) {
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The contents of one string value (still in escaped form): an argument
// "name=value" with a secret name keeps "name=", and whatever follows
// "authToken:" goes.
void redact_string_contents(std::string& s) {
  size_t eq = s.find('=');
  if (eq != std::string::npos && eq > 0 && secret_is_name(s.substr(0, eq))) {
    s.resize(eq + 1);
    s += SECRET_REDACTED;
    return;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (at_auth_token(s, i)) {
      s.resize(i + kAuthTokenLength);
      s += SECRET_REDACTED;
      return;
    }
  }
}

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

void secret_redact_json(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"' && at_auth_token(text, i)) {
      // Outside any string: nothing after the marker can be trusted.
      out.append(text, i, kAuthTokenLength);
      out += SECRET_REDACTED;
      break;
    }
    bool quoted = c == '"';
    if (!quoted && !(is_word_char(c) && (i == 0 || !is_word_char(text[i - 1])))) {
      out += c;
      ++i;
      continue;
    }
    // A string literal or a bare word: a field name when a colon follows.
    size_t end = i;
    if (quoted) {
      end = string_end(text, i);
    } else {
      while (end < text.size() && is_word_char(text[end])) ++end;
      for (size_t j = i + 1; j < end; ++j) {
        if (at_auth_token(text, j)) {
          out.append(text, i, j + kAuthTokenLength - i);
          out += SECRET_REDACTED;
          text.swap(out);
          secret_redact_query(text);
          return;
        }
      }
    }
    std::string contents = quoted ? text.substr(i + 1, end - i - 1) : text.substr(i, end - i);
    size_t after = quoted ? (end < text.size() ? end + 1 : end) : end;
    size_t colon = skip_blanks(text, after);
    bool isName = colon < text.size() && text[colon] == ':';
    bool secretName = isName && secret_is_name(contents);
    if (quoted) {
      redact_string_contents(contents);
      out += '"';
      out += contents;
      if (end < text.size()) out += '"';
    } else {
      out += contents;
    }
    i = after;
    if (isName) {
      size_t vstart = skip_blanks(text, colon + 1);
      out.append(text, after, vstart - after);
      i = vstart;
      if (secretName) {
        out += "\"" SECRET_REDACTED "\"";
        i = value_end(text, vstart);
      }
    }
  }
  text.swap(out);
  secret_redact_query(text);
}

