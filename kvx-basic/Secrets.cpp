// The one set of rules that tells secret names and cuts secrets out of a
// text, in one pass over it.
#include "Secrets.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "FileUtils.h"
#include "StringUtils.h"

// ---------------------------------------------------------------------------
// Names

namespace {

// One word of a name: bytes that are letters or digits.
struct Word {
  const char* p = nullptr;
  size_t n = 0;
};

// The word equals lower, ignoring case.
bool word_is(const Word& w, const char* lower) {
  size_t i = 0;
  for (; i < w.n; ++i) {
    if (lower[i] == '\0' || char_tolower(w.p[i]) != lower[i]) return false;
  }
  return lower[i] == '\0';
}

// Words in lower case, asked whether they hold a word or a word's end: by
// length first, as the scan asks at almost every pair of a text.
class WordSet {
 public:
  template <size_t N>
  explicit WordSet(const char* const (&list)[N]) {
    for (const char* s : list) m_words.push_back(Entry{s, strlen(s)});
  }
  bool has(const Word& w) const {
    for (const Entry& e : m_words) {
      if (e.n == w.n && same(w.p, e)) return true;
    }
    return false;
  }
  // The word is longer than one of the set and ends in it.
  bool endsLonger(const Word& w) const {
    for (const Entry& e : m_words) {
      if (w.n > e.n && same(w.p + w.n - e.n, e)) return true;
    }
    return false;
  }

 private:
  struct Entry {
    const char* s;
    size_t n;
  };
  static bool same(const char* p, const Entry& e) {
    for (size_t i = 0; i < e.n; ++i) {
      if (char_tolower(p[i]) != e.s[i]) return false;
    }
    return true;
  }
  std::vector<Entry> m_words;
};

// Words that make any name holding them secret.
const char* const kSecretWords[] = {"password",    "passwd",        "passphrase", "passcode",    "secret",
                                    "token",       "authtoken",     "credential", "credentials", "authorization",
                                    "psk",         "invitation",    "apikey",     "privatekey",  "pwd",
                                    "otp",         "cookie"};
// Words that make a name secret when they end a longer word too
// ("mypassword", "clienttoken"); short ones would match too much.
const char* const kGluedSecretWords[] = {"password", "passwd",     "passphrase", "passcode",   "secret",
                                         "token",    "credential", "credentials", "apikey",    "privatekey"};
// A name ending in one of these words is a property of a secret, not the
// secret itself ("password_policy", "token_count", "passwordMaxAge").
const char* const kPropertyLastWords[] = {"policy",  "policies", "count",      "length",   "len",     "min",
                                          "max",     "minimum",  "maximum",    "expiry",   "expires", "expiration",
                                          "expired", "age",      "matches",    "match",    "matched", "set",
                                          "required", "strength", "rules",     "changed"};
// ... and so is one beginning with one of these ("max_pass", "is_token").
const char* const kPropertyFirstWords[] = {"min", "max", "minimum", "maximum", "is", "has"};
// Words that make a name secret when they end it ("auth", "userAuth").
const char* const kSecretLastWords[] = {"auth", "pass", "pin"};
// The words before a final "code" that make it an invitation's or a
// credential's code.
const char* const kSecretCodeQualifiers[] = {"invite", "invitation", "activation", "profile",
                                             "auth",   "access",     "pin",        "pass"};
// The words before a final "key" that make it a secret key.
const char* const kSecretKeyQualifiers[] = {"private", "api", "secret", "access", "shared", "auth"};

const WordSet kSecretWordSet(kSecretWords);
const WordSet kGluedSecretWordSet(kGluedSecretWords);
const WordSet kPropertyLastWordSet(kPropertyLastWords);
const WordSet kPropertyFirstWordSet(kPropertyFirstWords);
const WordSet kSecretLastWordSet(kSecretLastWords);
const WordSet kSecretCodeQualifierSet(kSecretCodeQualifiers);
const WordSet kSecretKeyQualifierSet(kSecretKeyQualifiers);

// "%XX" decoded, as a URL's query names are read.
std::string percent_decoded(const char* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '%' && i + 2 < n) {
      int high = hex_to_decimal(p[i + 1]);
      int low = hex_to_decimal(p[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    out += p[i];
  }
  return out;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Calls each(word) for the name's words, in order: split at "_", "-", "."
// and other bytes that are neither letters nor digits, and where the letter
// case changes ("orvexPassword", "APIKey"). Without allocating: the scan
// asks this for every pair it meets.
template <typename Each>
void for_each_word(const char* p, size_t n, Each each) {
  size_t i = 0;
  while (i < n) {
    while (i < n && !is_alnum(p[i])) ++i;
    if (i == n) break;
    const size_t start = i++;
    while (i < n && is_alnum(p[i])) {
      // A capital after a small letter or digit, or a capital followed by
      // a small letter after capitals, starts a word.
      if (is_upper(p[i]) && (!is_upper(p[i - 1]) || (i + 1 < n && is_lower(p[i + 1])))) break;
      ++i;
    }
    each(Word{p + start, i - start});
  }
}

bool ends_with_nocase(const char* p, size_t n, const char* tail) {
  const size_t t = strlen(tail);
  if (n < t) return false;
  for (size_t i = 0; i < t; ++i) {
    if (char_tolower(p[n - t + i]) != tail[i]) return false;
  }
  return true;
}

bool name_is_secret(const char* p, size_t n) {
  if (n == 0) return false;
  std::string decoded;
  if (memchr(p, '%', n) != nullptr) {
    decoded = percent_decoded(p, n);
    p = decoded.data();
    n = decoded.size();
  }
  // The token marker "authToken:" also ends a longer word ("xauthtoken").
  if (ends_with_nocase(p, n, "authtoken")) return true;
  bool secret = false;
  Word first, last, before;
  for_each_word(p, n, [&](const Word& w) {
    secret = secret || kSecretWordSet.has(w) || kGluedSecretWordSet.endsLonger(w);
    if (first.n == 0) first = w;
    before = last;
    last = w;
  });
  if (last.n == 0) return false;
  if (!secret) {
    if (word_is(last, "code")) {
      secret = before.n == 0 || kSecretCodeQualifierSet.has(before);
    } else if (word_is(last, "key")) {
      secret = before.n != 0 && kSecretKeyQualifierSet.has(before);
    } else {
      secret = kSecretLastWordSet.has(last);
    }
  }
  // A property of the secret is no secret.
  return secret && !kPropertyLastWordSet.has(last) && !(first.p != last.p && kPropertyFirstWordSet.has(first));
}

}  // namespace

bool secret_is_name(const KXSTR& name) {
  return name_is_secret(name.data(), static_cast<size_t>(name.length()));
}

// ---------------------------------------------------------------------------
// The scan

namespace {

const char kKeyBegin[] = "-----BEGIN ";
const char kKeyEnd[] = "-----END ";
const char kDashes[] = "-----";
// A key block's label ("RSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK") is short.
constexpr size_t kMaxKeyLabel = 80;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
// The bytes of a name: letters, digits, "_", ".", "-" and "%" (a table, as
// the scan asks for every byte).
struct NameBytes {
  bool is[256] = {};
  NameBytes() {
    for (int c = 0; c < 256; ++c) {
      is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '%';
    }
  }
};
const NameBytes kNameBytes;
bool is_name_char(char c) { return kNameBytes.is[static_cast<unsigned char>(c)]; }

// Asked at almost every word of a text: the first byte decides most cases.
bool starts_with_at(const std::string& text, size_t at, const char* word, size_t n) {
  return at + n <= text.size() && text[at] == word[0] && memcmp(text.data() + at, word, n) == 0;
}

// The index of "-----" at or after from, within limit bytes on the same
// line; npos when there is none.
size_t dashes_within(const std::string& text, size_t from, size_t limit) {
  for (size_t i = from; i < text.size() && i < from + limit; ++i) {
    if (text[i] == '\n' || text[i] == '"') return std::string::npos;
    if (starts_with_at(text, i, kDashes, 5)) return i;
  }
  return std::string::npos;
}

// One past the "-----END ...-----" line at or after from; npos when the
// text holds none.
size_t key_block_end(const std::string& text, size_t from) {
  const size_t end = text.find(kKeyEnd, from);
  if (end == std::string::npos) return end;
  const size_t close = dashes_within(text, end + sizeof kKeyEnd - 1, kMaxKeyLabel);
  return close == std::string::npos ? end + sizeof kKeyEnd - 1 : close + 5;
}

// Where a bare value (one not in quotes) ends depends on what the text is.
enum class Unit {
  kFree,   // a free text: at a blank, a quote or "&"
  kLines,  // a file's lines: so, and a secret setting's line whole
  kWord,   // one word: at the end of the word
  kJson,   // JSON: inside a string, at the end of that string
};

// The words before a bare "code" that make it a status ("exit code: 3").
const char* const kStatusWords[] = {"status", "exit", "error", "return", "reason", "result", "response", "http"};

// The one pass. Bytes are copied to out unless a rule replaces them; every
// rule moves on past what it looked at, so no byte is looked at more than a
// bounded number of times.
class Redactor {
 public:
  Redactor(const std::string& in, std::string& out, Unit unit) : m_in(in), m_out(out), m_unit(unit) {}

  // Redacts from index from on. True when the text ends inside a key block.
  bool run(size_t from) {
    m_i = from;
    m_lineStart = true;
    while (m_i < m_in.size()) {
      const char c = m_in[m_i];
      if (c == '<' && markup()) continue;
      if (c == '-' && keyBlock()) continue;
      if (c == ':' && urlAuthority()) continue;
      if (c == '\\') {
        escape();
        continue;
      }
      if (is_name_char(c)) {
        nameRun();
        continue;
      }
      m_out += c;
      if (c == '\n') {
        m_lineStart = true;
      } else if (!is_space(c)) {
        m_lineStart = false;
      }
      ++m_i;
    }
    return m_openBlock;
  }

 private:
  // The closing quote of the JSON string that holds index i (the text's
  // end for one that does not close); npos when i is in no string. The
  // strings are found as the scan asks, from the text alone: a rule that
  // took a value across quotes cannot shift them. i never goes back.
  size_t jsonStringEnd(size_t i) {
    const size_t n = m_in.size();
    for (;;) {
      if (m_lexOpen != std::string::npos && i <= m_lexClose) return i > m_lexOpen ? m_lexClose : std::string::npos;
      const size_t from = m_lexOpen == std::string::npos ? 0 : m_lexClose + 1;
      const void* quote = from < n ? memchr(m_in.data() + from, '"', n - from) : nullptr;
      if (quote == nullptr) {
        m_lexOpen = m_lexClose = n;
        continue;
      }
      m_lexOpen = static_cast<size_t>(static_cast<const char*>(quote) - m_in.data());
      size_t e = m_lexOpen + 1;
      while (e < n && m_in[e] != '"') e += m_in[e] == '\\' ? 2 : 1;
      m_lexClose = std::min(e, n);
    }
  }

  // The index of the ">" that ends an opening tag of a secret name at at
  // ("<password>"); npos when there is none there. A tag with attributes
  // is left to the other rules, which see its pairs.
  size_t markupAt(size_t at) const {
    const size_t n = m_in.size();
    if (at >= n || m_in[at] != '<') return std::string::npos;
    size_t e = at + 1;
    while (e < n && is_name_char(m_in[e])) ++e;
    if (e == at + 1 || e >= n || m_in[e] != '>' || !name_is_secret(m_in.data() + at + 1, e - at - 1)) {
      return std::string::npos;
    }
    return e;
  }

  // "<name>" at m_i whose name is secret: what it holds goes, up to the
  // next "</" on its line.
  bool markup() {
    const size_t n = m_in.size();
    const size_t close = markupAt(m_i);
    if (close == std::string::npos) return false;
    size_t end = close + 1;
    while (end < n && m_in[end] != '\n' && !starts_with_at(m_in, end, "</", 2)) ++end;
    m_out.append(m_in, m_i, close + 1 - m_i);
    m_out += SECRET_REDACTED;
    m_i = end;
    m_lineStart = false;
    return true;
  }

  // A private-key block at m_i: replaced whole, to the end of the text when
  // it does not end.
  bool keyBlock() {
    if (!starts_with_at(m_in, m_i, kKeyBegin, sizeof kKeyBegin - 1)) return false;
    const size_t label = m_i + sizeof kKeyBegin - 1;
    const size_t close = dashes_within(m_in, label, kMaxKeyLabel);
    if (close == std::string::npos || m_in.substr(label, close - label).find("PRIVATE KEY") == std::string::npos) {
      return false;
    }
    m_out += SECRET_KEY_REMOVED;
    const size_t end = key_block_end(m_in, close + 5);
    m_openBlock = end == std::string::npos;
    m_i = m_openBlock ? m_in.size() : end;
    m_lineStart = false;
    return true;
  }

  // "://" at m_i: a password in the authority's user part is replaced.
  bool urlAuthority() {
    if (!starts_with_at(m_in, m_i, "://", 3)) return false;
    const size_t start = m_i + 3;
    size_t at = std::string::npos;
    size_t j = start;
    for (; j < m_in.size(); ++j) {
      const char c = m_in[j];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\' || is_blank(c)) break;
      if (c == '@') at = j;
    }
    const void* colonAt = at == std::string::npos ? nullptr : memchr(m_in.data() + start, ':', at - start);
    m_out.append("://");
    m_i = start;
    m_lineStart = false;
    if (colonAt == nullptr) return true;
    const size_t colon = static_cast<size_t>(static_cast<const char*>(colonAt) - m_in.data());
    // The user's name stays; the password goes; the scan goes on at the host.
    m_out.append(m_in, start, colon + 1 - start);
    m_out += SECRET_REDACTED "@";
    m_i = at + 1;
    return true;
  }

  // A backslash and what it escapes, copied as one: "\npassword=x" holds
  // the name "password".
  void escape() {
    size_t n = 1;
    if (m_i + 1 < m_in.size()) {
      n = 2;
      // "\u" and four hexadecimal digits; anything else after "\u" is text
      // of its own ("\u password=x").
      if (m_in[m_i + 1] == 'u' && m_i + 6 <= m_in.size() && hex_to_decimal(m_in[m_i + 2]) >= 0 &&
          hex_to_decimal(m_in[m_i + 3]) >= 0 && hex_to_decimal(m_in[m_i + 4]) >= 0 && hex_to_decimal(m_in[m_i + 5]) >= 0) {
        n = 6;
      }
    }
    m_out.append(m_in, m_i, n);
    m_i += n;
    m_lineStart = false;
  }

  // Blanks, and "\t" as JSON writes a tab, from k on; the index after them.
  size_t skipBlanks(size_t k) const {
    for (;;) {
      if (k < m_in.size() && is_space(m_in[k])) {
        ++k;
      } else if (starts_with_at(m_in, k, "\\t", 2)) {
        k += 2;
      } else {
        return k;
      }
    }
  }

  // "%3D" (an encoded "=") within the name run [start, end) after a secret
  // name: its index; npos when there is none.
  size_t encodedSeparator(size_t start, size_t end) const {
    for (size_t i = start; i + 3 <= end; ++i) {
      const void* at = memchr(m_in.data() + i, '%', end - i);
      if (at == nullptr) return std::string::npos;
      i = static_cast<size_t>(static_cast<const char*>(at) - m_in.data());
      if (i + 3 <= end && m_in[i + 1] == '3' && char_tolower(m_in[i + 2]) == 'd') {
        return i > start && name_is_secret(m_in.data() + start, i - start) ? i : std::string::npos;
      }
    }
    return std::string::npos;
  }

  // A bare "code" that a status word precedes ("exit code: 3") or, after
  // ":", whose value is a small number or a hexadecimal one ("code: 3"): a
  // status, not an invitation's code.
  bool statusCode(size_t start, size_t end, size_t v, char sep) const {
    if (end - start != 4 || !name_is_word(start, "code")) return false;
    size_t j = start;
    while (j > 0 && is_space(m_in[j - 1])) --j;
    size_t k = j;
    while (k > 0 && is_alpha(m_in[k - 1])) --k;
    for (const char* w : kStatusWords) {
      if (j - k == strlen(w) && name_is_word(k, w)) return true;
    }
    if (sep != ':') return false;
    size_t e = v;
    if (starts_with_at(m_in, e, "0x", 2)) {
      e += 2;
      while (e < m_in.size() && hex_to_decimal(m_in[e]) >= 0) ++e;
      if (e == v + 2) return false;
    } else {
      if (e < m_in.size() && m_in[e] == '-') ++e;
      const size_t digits = e;
      while (e < m_in.size() && is_digit(m_in[e])) ++e;
      if (e == digits || e - digits > 3) return false;
    }
    return e == m_in.size() || !is_name_char(m_in[e]);
  }

  bool name_is_word(size_t at, const char* lower) const {
    return word_is(Word{m_in.data() + at, strlen(lower)}, lower);
  }

  // The end of the name run at start (a key block's dashes are not part of
  // a name).
  size_t nameEnd(size_t start) const {
    size_t end = start;
    while (end < m_in.size() && is_name_char(m_in[end]) &&
           !(m_in[end] == '-' && end > start && starts_with_at(m_in, end, kDashes, 5))) {
      ++end;
    }
    return end;
  }

  // Whether a plain name begins at start and a separator follows it: a
  // pair.
  bool plainPairAt(size_t start) const {
    if (start >= m_in.size() || m_in[start] == '-' || !is_name_char(m_in[start])) return false;
    const size_t k = skipBlanks(nameEnd(start));
    return k < m_in.size() && (m_in[k] == '=' || m_in[k] == ':') && !starts_with_at(m_in, k, "://", 3);
  }

  // A run of name bytes at m_i: a secret pair's name, or copied.
  void nameRun() {
    const size_t start = m_i;
    const size_t end = nameEnd(start);
    const bool wholeLine = m_unit == Unit::kLines && m_lineStart;
    m_lineStart = false;
    m_i = end;
    const bool query = start > 0 && (m_in[start - 1] == '?' || m_in[start - 1] == '&');
    m_nameQuoted = false;

    // "password%3Dvalue": the name, the encoded "=" and the value.
    const size_t encoded = encodedSeparator(start, end);
    if (encoded != std::string::npos) {
      m_out.append(m_in, start, encoded + 3 - start);
      m_i = value(encoded + 3, '=', false, query, false, false, false);
      return;
    }

    // The name may be quoted: "name": or \"name\": or 'name':.
    size_t k = end;
    bool quoted = false;
    if (k < m_in.size() && (m_in[k] == '"' || m_in[k] == '\'')) {
      quoted = start > 0 && m_in[start - 1] == m_in[k];
      m_nameQuoted = quoted;
      ++k;
    } else if (starts_with_at(m_in, k, "\\\"", 2)) {
      m_nameQuoted = start > 1 && m_in[start - 1] == '"' && m_in[start - 2] == '\\';
      ++k;
      ++k;
    }
    k = skipBlanks(k);
    const bool separator = k < m_in.size() && (m_in[k] == '=' || m_in[k] == ':');
    if (!separator || starts_with_at(m_in, k, "://", 3) || !name_is_secret(m_in.data() + start, end - start)) {
      m_out.append(m_in, start, end - start);
      return;
    }
    const char sep = m_in[k];
    const size_t sepEnd = separatorEnd(k);
    const size_t v = skipBlanks(sepEnd);
    if (!query && statusCode(start, end, v, sep)) {
      m_out.append(m_in, start, end - start);
      return;
    }
    m_out.append(m_in, start, v - start);
    m_i = value(v, sep, quoted, query, wholeLine, !quoted && headerValue(start, end, sep, v), v > sepEnd);
  }

  // One past the separator at k: "=", ":", or "=>" as some languages write
  // a pair.
  size_t separatorEnd(size_t k) const {
    return k + 1 + (m_in[k] == '=' && k + 1 < m_in.size() && m_in[k + 1] == '>' ? 1 : 0);
  }

  // The value at v of the name [start, end) is an HTTP header's, which goes
  // to the end of its line: "Cookie: a=1; b=2", 'Authorization: Digest
  // a="1", b="2"'.
  bool headerValue(size_t start, size_t end, char sep, size_t v) const {
    if (sep != ':') return false;
    Word last;
    for_each_word(m_in.data() + start, end - start, [&](const Word& w) { last = w; });
    return word_is(last, "cookie") || (word_is(last, "authorization") && authParams(v));
  }

  // Replaces the value that begins at v (after blanks when afterBlank);
  // the index after it. A value that ends in a separator, or that a
  // separator follows ("pin= key: x", 'pin= "key": "x"'), was the next
  // pair's name: the value after it goes too. A value after blanks that is
  // itself a plain pair may be the value or the next pair's name: the name
  // goes, and its value goes by its own form ('pin= password="a b"').
  size_t value(size_t v, char sep, bool jsonField, bool query, bool wholeLine, bool header, bool afterBlank) {
    const size_t n = m_in.size();
    for (;;) {
      while (!header && !wholeLine) {
        // After an authorization scheme as after blanks ("pin=Bearer key: x").
        const size_t scheme = afterScheme(v);
        if (scheme > v && (plainPairAt(scheme) || markupAt(scheme) != std::string::npos)) {
          m_out += SECRET_REDACTED;
          v = scheme;
          afterBlank = true;
          continue;
        }
        if (!afterBlank || jsonField || !plainPairAt(v)) break;
        const size_t end = nameEnd(v);
        const size_t k = skipBlanks(end);
        sep = m_in[k];
        const size_t sepEnd = separatorEnd(k);
        const size_t w = skipBlanks(sepEnd);
        m_out += SECRET_REDACTED;
        m_out.append(m_in, sepEnd, w - sepEnd);
        header = headerValue(v, end, sep, w);
        query = false;
        afterBlank = w > sepEnd;
        v = w;
      }
      // Secret markup goes by its own rule ("pin= <password>x</password>").
      if (afterBlank && !header && !wholeLine && markupAt(v) != std::string::npos) {
        m_out += SECRET_REDACTED;
        return v;
      }
      const size_t e = oneValue(v, sep, jsonField, query, wholeLine, header);
      size_t next = e;
      if (e == v || (m_in[e - 1] != ':' && m_in[e - 1] != '=')) {
        while (next < n && is_space(m_in[next])) ++next;
        if (next >= n || (m_in[next] != ':' && m_in[next] != '=') || starts_with_at(m_in, next, "://", 3)) return e;
        next = separatorEnd(next);
      } else if (next < n && m_in[next] == '>' && m_in[next - 1] == '=') {
        ++next;  // "=>"
      }
      const size_t sepEnd = next;
      while (next < n && is_space(m_in[next])) ++next;
      m_out.append(m_in, e, next - e);
      if (next >= n) return n;
      afterBlank = next > sepEnd;
      v = next;
    }
  }

  // One value, within the unit it stands in: the word, or the JSON string.
  size_t oneValue(size_t v, char sep, bool jsonField, bool query, bool wholeLine, bool header) {
    size_t unitEnd = std::string::npos;
    if (m_unit == Unit::kWord) unitEnd = m_in.size();
    if (m_unit == Unit::kJson) unitEnd = jsonStringEnd(v);
    const size_t e = valueIn(v, unitEnd, sep, jsonField, query, wholeLine, header);
    return unitEnd == std::string::npos ? e : std::min(e, unitEnd);
  }

  size_t valueIn(size_t v, size_t unitEnd, char sep, bool jsonField, bool query, bool wholeLine, bool header) {
    const size_t n = m_in.size();
    const char c = v < n ? m_in[v] : '\0';
    // A pair in the unit's own words ("name=value", not a quoted field of
    // JSON within it) holds all the rest, quotes too: a value may hold them.
    if (unitEnd != std::string::npos && !m_nameQuoted && !query) {
      m_out += SECRET_REDACTED;
      return unitValueEnd(v, unitEnd, false);
    }
    if (c == '"') {
      size_t e = v + 1;
      while (e < n && m_in[e] != '"') e += m_in[e] == '\\' ? 2 : 1;
      m_out += "\"" SECRET_REDACTED "\"";
      return e < n ? e + 1 : n;
    }
    if (c == '\\' && v + 1 < n && m_in[v + 1] == '"') {
      m_out += "\\\"" SECRET_REDACTED "\\\"";
      return escapedQuoteEnd(v + 2);
    }
    if (c == '\'') {
      const size_t e = m_in.find('\'', v + 1);
      m_out += "'" SECRET_REDACTED "'";
      return e == std::string::npos ? n : e + 1;
    }
    if ((c == '{' || c == '[') && sep == ':') {
      m_out += "\"" SECRET_REDACTED "\"";
      return structureEnd(v);
    }
    if (wholeLine || (header && unitEnd == std::string::npos)) {
      size_t e = m_in.find('\n', v);
      if (e == std::string::npos) e = n;
      if (e > v && m_in[e - 1] == '\r') --e;
      m_out += SECRET_REDACTED;
      return e;
    }
    if (jsonField) {
      size_t e = afterScheme(v);
      while (e < n && m_in[e] != ',' && m_in[e] != '}' && m_in[e] != ']' && !is_blank(m_in[e])) ++e;
      m_out += "\"" SECRET_REDACTED "\"";
      return e;
    }
    m_out += SECRET_REDACTED;
    if (unitEnd != std::string::npos) return unitValueEnd(v, unitEnd, query);
    size_t e = afterScheme(v);
    while (e < n) {
      const char d = m_in[e];
      if (is_blank(d) || d == '"' || d == '\'' || d == '&' || (query && d == '#')) break;
      if (d == '\\' && e + 1 < n && (m_in[e + 1] == 'n' || m_in[e + 1] == 't' || m_in[e + 1] == 'r')) break;
      // What escaped quotes enclose belongs to the value ('x=\"a b\"').
      if (d == '\\' && e + 1 < n && m_in[e + 1] == '"') {
        e = escapedQuoteEnd(e + 2);
        continue;
      }
      e += d == '\\' ? 2 : 1;
    }
    return e < n ? e : n;
  }

  // The end of a bare value in a unit that ends at unitEnd: whatever it
  // holds, but for a URL query's next pair and, in JSON, a new line. A
  // query's value holding a blank may as well be a URL followed by other
  // words: all the rest goes.
  size_t unitValueEnd(size_t v, size_t unitEnd, bool query) const {
    size_t e = v;
    while (e < unitEnd) {
      const char d = m_in[e];
      if (query && is_blank(d)) query = false;
      if (query && (d == '&' || d == '#')) break;
      if (d == '\\' && m_unit == Unit::kJson) {
        if (e + 1 < unitEnd && (m_in[e + 1] == 'n' || m_in[e + 1] == 'r')) break;
        e += 2;
        continue;
      }
      ++e;
    }
    return std::min(e, unitEnd);
  }

  // The end of a value in escaped quotes (\"...\") whose text begins at
  // from: one past the escaped quote that closes it. Inside, an escaped
  // backslash escapes what follows ("\\\"" is a quote of the value); a
  // bare quote ends the text the value stands in.
  size_t escapedQuoteEnd(size_t from) const {
    const size_t n = m_in.size();
    bool escaped = false;
    size_t e = from;
    while (e < n && m_in[e] != '"') {
      if (m_in[e] != '\\' || e + 1 >= n) {
        escaped = false;
        ++e;
        continue;
      }
      const char t = m_in[e + 1];
      e += 2;
      if (escaped) {
        escaped = false;
      } else if (t == '\\') {
        escaped = true;
      } else if (t == '"') {
        return e;
      }
    }
    return e;
  }

  // The credentials after an authorization scheme at v are a list of
  // parameters ('Digest username="a", response="b"'), not one token.
  bool authParams(size_t v) const {
    const size_t after = afterScheme(v);
    if (after == v) return false;
    for (size_t e = after; e < m_in.size() && !is_blank(m_in[e]); ++e) {
      if (m_in[e] == ',' || starts_with_at(m_in, e, "=\"", 2)) return true;
    }
    return false;
  }

  // After "Bearer " and the like, where a value begins with one.
  size_t afterScheme(size_t v) const {
    static const char* const kSchemes[] = {"bearer", "basic", "digest", "negotiate"};
    // Asked at every value: the first letter decides most.
    const char first = v < m_in.size() ? char_tolower(m_in[v]) : '\0';
    if (first != 'b' && first != 'd' && first != 'n') return v;
    for (const char* scheme : kSchemes) {
      const size_t len = strlen(scheme);
      if (v + len >= m_in.size() || !is_space(m_in[v + len])) continue;
      bool same = true;
      for (size_t i = 0; i < len && same; ++i) same = char_tolower(m_in[v + i]) == scheme[i];
      if (!same) continue;
      size_t e = v + len;
      while (e < m_in.size() && is_space(m_in[e])) ++e;
      return e;
    }
    return v;
  }

  // One past the JSON object or array that begins at v (strings skipped).
  size_t structureEnd(size_t v) const {
    int depth = 0;
    size_t i = v;
    while (i < m_in.size()) {
      const char d = m_in[i];
      if (d == '"') {
        ++i;
        while (i < m_in.size() && m_in[i] != '"') i += m_in[i] == '\\' ? 2 : 1;
        ++i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return m_in.size();
  }

  const std::string& m_in;
  std::string& m_out;
  const Unit m_unit;
  size_t m_i = 0;
  // The JSON string found last (jsonStringEnd): its quotes.
  size_t m_lexOpen = std::string::npos;
  size_t m_lexClose = std::string::npos;
  // The name of the pair being redacted was quoted ("name": or \"name\":).
  bool m_nameQuoted = false;
  bool m_lineStart = true;
  bool m_openBlock = false;
};

}  // namespace

void secret_redact(std::string& text) {
  std::string out;
  out.reserve(text.size());
  Redactor(text, out, Unit::kFree).run(0);
  text.swap(out);
}

void secret_redact_word(std::string& out, const KXSTR& word) {
  const std::string in = word.str();
  out.clear();
  out.reserve(in.size());
  Redactor(in, out, Unit::kWord).run(0);
}

void secret_redact_json(std::string& text) {
  std::string out;
  out.reserve(text.size());
  Redactor(text, out, Unit::kJson).run(0);
  text.swap(out);
}

void secret_redact_lines(std::string& text, bool& in_key_block) {
  size_t from = 0;
  if (in_key_block) {
    const size_t end = key_block_end(text, 0);
    if (end == std::string::npos) {
      text.clear();
      return;
    }
    from = end;
    in_key_block = false;
  }
  std::string out;
  out.reserve(text.size() - from);
  in_key_block = Redactor(text, out, Unit::kLines).run(from);
  text.swap(out);
}

bool secret_redact_stream(int in_fd, int out_fd) {
  // Parts of about this size, cut after a line's end (a longer line is held
  // whole).
  constexpr size_t kPart = 1 << 20;
  std::string pending, part;
  size_t lineEnds = 0;  // the length of pending's complete lines
  bool inKeyBlock = false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(in_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const bool done = got == 0;
    const void* nl = memrchr(buffer, '\n', static_cast<size_t>(got));
    if (nl != nullptr) lineEnds = pending.size() + static_cast<size_t>(static_cast<const char*>(nl) - buffer) + 1;
    pending.append(buffer, static_cast<size_t>(got));
    if (!done && (pending.size() < kPart || lineEnds == 0)) continue;
    const size_t cut = done ? pending.size() : lineEnds;
    part.assign(pending, 0, cut);
    pending.erase(0, cut);
    lineEnds = 0;
    secret_redact_lines(part, inKeyBlock);
    if (!FileUtils::writeFully(out_fd, part.data(), part.size())) return false;
    if (done) return true;
  }
}
