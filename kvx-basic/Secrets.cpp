// The one set of rules that tells secret names and cuts secrets out of a
// text: line by line, one pass over each line.
#include "Secrets.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "FileUtils.h"
#include "StringUtils.h"
#include "jsParse.h"
#include "jsRender.h"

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
// length first, as the scan asks at almost every pair of a text (and at
// every word of a long name).
class WordSet {
 public:
  template <size_t N>
  explicit WordSet(const char* const (&list)[N]) {
    for (const char* s : list) {
      m_words.push_back(Entry{s, strlen(s)});
      m_lengths |= uint64_t{1} << strlen(s);
      m_shortest = std::min(m_shortest, strlen(s));
    }
  }
  bool has(const Word& w) const {
    if (w.n >= 64 || (m_lengths >> w.n & 1) == 0) return false;
    for (const Entry& e : m_words) {
      if (e.n == w.n && same(w.p, e)) return true;
    }
    return false;
  }
  // The word is longer than one of the set and ends in it.
  bool endsLonger(const Word& w) const {
    if (w.n <= m_shortest) return false;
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
  uint64_t m_lengths = 0;  // bit n: a word of n bytes is in the set
  size_t m_shortest = 64;
};

// Words that make any name holding them secret.
const char* const kSecretWords[] = {
    "password",   "passwords",   "passwd",        "passwds",     "passphrase", "passphrases", "passcode",
    "passcodes",  "secret",      "secrets",       "token",       "tokens",     "authtoken",   "authtokens",
    "credential", "credentials", "authorization", "psk",         "psks",       "invitation",  "apikey",
    "apikeys",    "privatekey",  "privatekeys",   "pwd",         "pwds",       "otp",         "otps",
    "cookie",     "cookies"};
// Words that make a name secret when they end a longer word too
// ("mypassword", "clienttoken"); short ones would match too much.
const char* const kGluedSecretWords[] = {"password",  "passwords",   "passwd",     "passwds",     "passphrase",
                                         "passphrases", "passcode", "passcodes", "secret",      "secrets",
                                         "token",     "tokens",      "credential", "credentials", "apikey",
                                         "apikeys",   "privatekey",  "privatekeys"};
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
    } else if (word_is(last, "key") || word_is(last, "keys")) {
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

using View = std::string_view;

const char kKeyBegin[] = "-----BEGIN ";
const char kKeyEnd[] = "-----END ";
const char kDashes[] = "-----";
// A key block's label ("RSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK") is short.
constexpr size_t kMaxKeyLabel = 80;
// A run of this many base64 bytes after a key's BEGIN on its line is the
// key's body written on one line, not a word of a sentence.
constexpr size_t kKeyMaterialRun = 16;
constexpr size_t kMarkerLength = sizeof SECRET_REDACTED - 1;
// JSON nested deeper than the parser takes is read as free text.
constexpr int kMaxJsonDepth = kJsonMaxDepth;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/'; }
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
bool starts_with_at(View text, size_t at, const char* word, size_t n) {
  return at + n <= text.size() && text[at] == word[0] && memcmp(text.data() + at, word, n) == 0;
}

// The marker of a value redacted before stands at at, as a value of its
// own: a second pass leaves it as it is.
bool marker_at(View text, size_t at) {
  return starts_with_at(text, at, SECRET_REDACTED, kMarkerLength) &&
         (at + kMarkerLength == text.size() || !is_name_char(text[at + kMarkerLength]));
}

// end, or the start of the name run that end cuts in two: what comes
// before stays a text of whole names.
size_t whole_names_end(View text, size_t end) {
  if (end == 0 || end >= text.size() || !is_name_char(text[end]) || !is_name_char(text[end - 1])) return end;
  while (end > 0 && is_name_char(text[end - 1])) --end;
  return end;
}

// The index of "-----" at or after from, within limit bytes; npos when there
// is none (a label never holds a quote).
size_t dashes_within(View text, size_t from, size_t limit) {
  for (size_t i = from; i < text.size() && i < from + limit; ++i) {
    if (text[i] == '\n' || text[i] == '"') return View::npos;
    if (starts_with_at(text, i, kDashes, 5)) return i;
  }
  return View::npos;
}

// The index of the dashes that close a key's label at label; npos when
// there are none. A label is capitals, digits and blanks ("ENCRYPTED
// PRIVATE KEY").
size_t label_close(View text, size_t label) {
  const size_t close = dashes_within(text, label, kMaxKeyLabel);
  for (size_t i = label; i < close && close != View::npos; ++i) {
    if (!is_upper(text[i]) && !is_digit(text[i]) && text[i] != ' ') return View::npos;
  }
  return close;
}

// One past the closing dashes of a private key's "-----BEGIN ...-----" at
// at; npos when there is none there.
size_t key_begin_end(View text, size_t at) {
  if (!starts_with_at(text, at, kKeyBegin, sizeof kKeyBegin - 1)) return View::npos;
  const size_t label = at + sizeof kKeyBegin - 1;
  const size_t close = label_close(text, label);
  if (close == View::npos || text.substr(label, close - label).find("PRIVATE KEY") == View::npos) return View::npos;
  return close + 5;
}

// One past the closing dashes of the "-----END ...-----" at end (past its
// "-----END " when no label follows: not into the next key's BEGIN).
size_t key_end_close(View text, size_t end) {
  const size_t close = label_close(text, end + sizeof kKeyEnd - 1);
  return close == View::npos ? end + sizeof kKeyEnd - 1 : close + 5;
}

// One past the first "-----END ...-----" at or after from; npos when the
// text holds none.
size_t key_end_end(View text, size_t from) {
  const size_t end = text.find(kKeyEnd, from);
  return end == View::npos ? end : key_end_close(text, end);
}

// The length of the base64 word at from ("MIIEvQ", "AB==", the armour's
// checksum "=Xy1z"), 0 when none begins there.
size_t base64_word(View text, size_t from) {
  size_t e = from;
  if (e < text.size() && text[e] == '=') ++e;
  const size_t start = e;
  while (e < text.size() && is_base64(text[e])) ++e;
  if (e == start) return 0;
  for (int pad = 0; pad < 2 && e < text.size() && text[e] == '='; ++pad) ++e;
  return e - from;
}

// Whether the word [b, e) of the key's alphabet is a secret pair's name: a
// secret name that "=" ends (read as the word's padding) or that a
// separator at after follows.
bool secret_pair_name(View text, size_t b, size_t e, size_t after) {
  size_t name = e;
  while (name > b && text[name - 1] == '=') --name;
  const bool separator = name < e || (after < text.size() && (text[after] == '=' || text[after] == ':'));
  return separator && name > b && name_is_secret(text.data() + b, name - b);
}

// One past the key material that follows a BEGIN on its own line, when the
// key's body was written on that line (its lines joined by blanks or by
// escaped line ends, as JSON writes them in any text): base64 words, one of
// them long. from when what follows is no key material.
size_t key_material_end(View text, size_t from) {
  size_t e = from, last = from;
  bool material = false;
  while (e < text.size()) {
    const char c = text[e];
    if (is_blank(c)) {
      ++e;
    } else if (c == '\\' && e + 1 < text.size() && strchr("nrt", text[e + 1]) != nullptr) {
      e += 2;
    } else {
      const size_t word = base64_word(text, e);
      const size_t end = e + word;
      // A word ends at a blank, an escape, a quote (the key's last in a
      // quoted value or a string) or the end.
      if (word == 0 || (end < text.size() && !is_blank(text[end]) && strchr("\\\"'", text[end]) == nullptr)) break;
      // A secret name that a separator follows (or ends it, read as the
      // padding) is a pair's name, no key's; any other word may be either,
      // and goes with the key.
      size_t after = end;
      while (after < text.size() && (is_space(text[after]) || (text[after] == '\\' && after + 1 < text.size() &&
                                                             text[after + 1] == 't'))) {
        after += text[after] == '\\' ? 2 : 1;
      }
      if (secret_pair_name(text, e, end, after)) break;
      material = material || word >= kKeyMaterialRun;
      e = last = end;
    }
  }
  return material ? last : from;
}

// The number of digits at i, i moved past them.
size_t digits_at(View text, size_t& i) {
  const size_t from = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

// A line of a private key's body (after its BEGIN and before its END): the
// key's alphabet alone, an armour header or nothing.
bool is_key_body_line(View line) {
  size_t b = 0, e = line.size();
  while (b < e && is_blank(line[b])) ++b;
  while (e > b && is_blank(line[e - 1])) --e;
  if (b == e) return true;
  line = line.substr(b, e - b);
  static const char* const kHeaders[] = {"Proc-Type:", "DEK-Info:", "Version:", "Comment:",
                                         "Hash:",      "Charset:",  "MessageID:"};
  for (const char* header : kHeaders) {
    if (starts_with_at(line, 0, header, strlen(header))) return true;
  }
  // A number or a JSON word alone is no key's line.
  if (line == "true" || line == "false" || line == "null") return false;
  size_t i = 0;
  const size_t whole = digits_at(line, i);
  if (whole > 0) {
    if (i < line.size() && line[i] == '.') digits_at(line, ++i);
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E') && digits_at(line, ++i) > 0 && i == line.size()) {
      return false;
    }
    if (i == line.size()) return false;
  }
  return base64_word(line, 0) == line.size();
}

// After a private key's body, a line that begins with the body's last part
// and goes on ("...AB==\" next", "MIIEv...Q next"): one past that part,
// which is a word of the key's alphabet that a quote closes, or a long one
// that a blank ends; 0 for any other line, and for a secret pair's name
// ('password="x"', "mypassword = x").
size_t key_tail_end(View line) {
  size_t b = 0;
  while (b < line.size() && is_space(line[b])) ++b;
  const size_t word = base64_word(line, b), e = b + word;
  if (word == 0 || e >= line.size()) return 0;
  size_t after = e;
  while (after < line.size() && is_space(line[after])) ++after;
  if (secret_pair_name(line, b, e, after)) return 0;
  if (line[e] == '"' || line[e] == '\'') return e;
  return is_blank(line[e]) && word >= kKeyMaterialRun ? e : 0;
}

// Where a bare value (one not in quotes) ends depends on what the text is.
enum class Unit {
  kFree,        // a free text: at a blank, a quote or "&"
  kLines,       // a file's line: so, and a secret setting's line whole
  kWord,        // one word: at the end of the word
  kJsonString,  // the text of a JSON string: at its end, or at an escaped line end
  kJsonLoose,   // a line that should be JSON but is none: its strings are units (LooseJsonLine)
};

// How much failed reading of JSON one line may cost, so that text full of
// brackets that never close stays linear.
struct JsonBudget {
  size_t left;
};

// The kinds of header whose value is not a bare word.
enum class Header {
  kNone,
  kToEnd,          // "Cookie: a=1; b=2": the rest of the line
  kAuthorization,  // a scheme and its credentials
};

size_t redact_json_value(View text, size_t from, std::string& out, JsonBudget& budget, size_t* failed_at = nullptr);
size_t redact_json_line(View text, size_t from, std::string& out, JsonBudget& budget, size_t* failed_at = nullptr);

// A status code's number at v: up to three digits, or a hexadecimal one,
// and no more of a name after it.
bool status_number_at(View text, size_t v) {
  size_t e = v;
  if (starts_with_at(text, e, "0x", 2)) {
    e += 2;
    while (e < text.size() && hex_to_decimal(text[e]) >= 0) ++e;
    if (e == v + 2) return false;
  } else {
    if (e < text.size() && text[e] == '-') ++e;
    const size_t digits = e;
    while (e < text.size() && is_digit(text[e])) ++e;
    if (e == digits || e - digits > 3) return false;
  }
  return e == text.size() || !is_name_char(text[e]);
}

// A member named "code" whose value at v in text is a status's number: a
// status, not an invitation's code.
bool status_code_member(View name, View text, size_t v) {
  return name.size() == 4 && word_is(Word{name.data(), 4}, "code") && status_number_at(text, v);
}

// The words before a bare "code" that make it a status ("exit code: 3").
const char* const kStatusWords[] = {"status", "exit", "error", "return", "reason", "result", "response", "http"};

// The one pass over one line (or one word, or one JSON string's text).
// Bytes are copied to out unless a rule replaces them; every rule moves on
// past what it looked at and never past the end of what it was given.
class Redactor {
 public:
  Redactor(View in, std::string& out, Unit unit, JsonBudget& budget)
      : m_in(in), m_out(out), m_unit(unit), m_budget(budget) {}

  // The text is followed by a string, which a pair at its end takes as its
  // value: then pendingValue() tells so, and nothing stands for the value.
  // The text lies between the strings of a line that should be JSON: no
  // marker comes in quotes, which would make a string of it.
  void betweenStrings() { m_betweenStrings = true; }
  void valueFollows() { m_valueFollows = true; }
  bool pendingValue() const { return m_pendingValue; }
  // A rule replaced what kept a part of the text from reading as JSON: read
  // what it wrote once more, so that a second pass finds nothing to do.
  bool reread() const { return m_reread; }
  // The text before index cut is a secret setting's key, the separator at
  // cut: keptEnd() then tells where, in out, what stands for the key ends,
  // and separatorKept() whether the separator was written there as given.
  // A rule that took the separator with what came before it keeps only what
  // it wrote as given of the key (a whole JSON value, a quoted value).
  void keepBefore(size_t cut) { m_cut = cut; }
  size_t keptEnd() const { return m_keptEnd; }
  bool separatorKept() const { return m_separatorKept; }

  // True when a private key's BEGIN had no END after it: the lines that
  // follow may be its body.
  bool run() {
    m_i = 0;
    m_lineStart = true;
    // A line that is one JSON value (a string too) is read as JSON.
    if (m_unit == Unit::kFree || m_unit == Unit::kLines) {
      size_t first = 0;
      while (first < m_in.size() && is_blank(m_in[first])) ++first;
      if (first < m_in.size() && m_in[first] == '"') {
        const size_t mark = m_out.size();
        m_out.append(m_in.data(), first);
        size_t failedAt = View::npos;
        if (redact_json_line(m_in, first, m_out, m_budget, &failedAt) != View::npos) {
          m_i = m_in.size();
          passCut(0, mark);
          return false;
        }
        m_out.resize(mark);
        jsonFailedAt(failedAt);
      }
    }
    // Where the step at hand began, in the text and in out.
    size_t stepIn = 0, stepOut = m_out.size();
    while (m_i < m_in.size()) {
      if (m_i > m_cut) passCut(stepIn, stepOut);
      stepIn = m_i;
      stepOut = m_out.size();
      const char c = m_in[m_i];
      if ((c == '{' || c == '[') && json()) continue;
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
      if (!is_space(c)) m_lineStart = false;
      ++m_i;
    }
    if (m_i > m_cut) passCut(stepIn, stepOut);
    return m_openBlock;
  }

 private:
  // The step that began at stepIn (writing from stepOut on) went past the
  // cut: what it wrote as given of the text up to the cut stands for the
  // key.
  void passCut(size_t stepIn, size_t stepOut) {
    const size_t most = m_cut + 1 - stepIn;
    size_t same = 0;
    while (same < most && stepOut + same < m_out.size() && m_out[stepOut + same] == m_in[stepIn + same]) ++same;
    m_separatorKept = same == most;
    m_keptEnd = m_separatorKept ? stepOut + same : whole_names_end(m_out, stepOut + same);
    m_cut = View::npos;
  }
  // [from, to] of the input was replaced by what was written for it; the
  // line ends within it stay (only a word may hold them).
  void replaced(size_t from, size_t to) {
    if (m_unit == Unit::kWord) {
      for (size_t i = from; i < to; ++i) {
        if (m_in[i] == '\n') m_out += '\n';
      }
    }
    for (size_t f : m_jsonFailures) m_reread = m_reread || (f >= from && f <= to);
  }

  // Where reading JSON from m_i on failed: a byte that a later rule may
  // replace, after which the text may read as JSON.
  void jsonFailedAt(size_t at) {
    size_t keep = 0;
    for (size_t f : m_jsonFailures) {
      if (f >= m_i && f != at) m_jsonFailures[keep++] = f;
    }
    m_jsonFailures.resize(keep);
    if (at != View::npos) m_jsonFailures.push_back(at);
  }

  // A JSON object or array at m_i, its secrets redacted as JSON's own.
  bool json() {
    size_t failedAt = View::npos;
    const size_t end = redact_json_value(m_in, m_i, m_out, m_budget, &failedAt);
    if (end == View::npos) {
      jsonFailedAt(failedAt);
      return false;
    }
    m_i = end;
    m_lineStart = false;
    return true;
  }

  // The index of the ">" that ends an opening tag of a secret name at at
  // ("<password>"); npos when there is none there. A tag with attributes
  // is left to the other rules, which see its pairs.
  size_t markupAt(size_t at) const {
    const size_t n = m_in.size();
    if (at >= n || m_in[at] != '<') return View::npos;
    size_t e = at + 1;
    while (e < n && is_name_char(m_in[e])) ++e;
    if (e == at + 1 || e >= n || m_in[e] != '>' || !name_is_secret(m_in.data() + at + 1, e - at - 1)) {
      return View::npos;
    }
    return e;
  }

  // "<name>" at m_i whose name is secret: what it holds goes, up to the
  // next "</".
  bool markup() {
    const size_t close = markupAt(m_i);
    if (close == View::npos) return false;
    const size_t line = lineEnd(close);
    const size_t end = keysEnd(close + 1, std::min(View(m_in.data(), line).find("</", close + 1), line));
    m_out.append(m_in.data() + m_i, close + 1 - m_i);
    m_out += SECRET_REDACTED;
    replaced(close + 1, end);
    m_i = end;
    m_lineStart = false;
    return true;
  }

  // A private key's BEGIN at m_i: the block goes, to its END when this
  // line (or word, or string) holds it, else with what plainly is its body
  // on this line; the caller then looks at the lines that follow.
  bool keyBlock() {
    const size_t close = key_begin_end(m_in, m_i);
    if (close == View::npos) return false;
    m_out += SECRET_KEY_REMOVED;
    const size_t to = blockEnd(close);
    replaced(m_i, to);
    m_i = to;
    m_lineStart = false;
    return true;
  }

  // One past the private key whose BEGIN closes at close: its END, or
  // without one (m_openBlock then set) what plainly is its body.
  size_t blockEnd(size_t close) {
    size_t to = keyEnd(close);
    m_openBlock = to == View::npos;
    if (m_openBlock) {
      to = key_material_end(m_in, close);
      // A word may hold the lines of the body too, and a line that begins
      // with the body's last part.
      while (m_unit == Unit::kWord && to < m_in.size() && m_in[to] == '\n') {
        const size_t next = std::min(m_in.find('\n', to + 1), m_in.size());
        const View line = m_in.substr(to + 1, next - to - 1);
        if (!is_key_body_line(line)) {
          const size_t tail = key_tail_end(line);
          if (tail > 0) to += 1 + tail;
          break;
        }
        to = next;
      }
    }
    return to;
  }

  // One past the first END at or after from. Where the last search began
  // and what it found are kept: BEGINs without an END must not each search
  // the rest of the text again.
  size_t keyEnd(size_t from) {
    if (from < m_endFrom || (m_endAt != View::npos && from > m_endAt)) {
      m_endFrom = from;
      m_endAt = m_in.find(kKeyEnd, from);
    }
    return m_endAt == View::npos ? View::npos : key_end_close(m_in, m_endAt);
  }

  // "://" at m_i: a password in the authority's user part is replaced.
  bool urlAuthority() {
    if (!starts_with_at(m_in, m_i, "://", 3)) return false;
    const size_t start = m_i + 3;
    size_t at = View::npos;
    for (size_t j = start; j < m_in.size(); ++j) {
      const char c = m_in[j];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\' || is_blank(c)) break;
      if (c == '@') at = j;
    }
    const void* colonAt = at == View::npos ? nullptr : memchr(m_in.data() + start, ':', at - start);
    m_out.append("://");
    m_i = start;
    m_lineStart = false;
    if (colonAt == nullptr) return true;
    const size_t colon = static_cast<size_t>(static_cast<const char*>(colonAt) - m_in.data());
    // The user's name stays; the password goes; the scan goes on at the host.
    m_out.append(m_in.data() + start, colon + 1 - start);
    m_out += SECRET_REDACTED "@";
    replaced(colon + 1, at);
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
    m_out.append(m_in.data() + m_i, n);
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
      if (at == nullptr) return View::npos;
      i = static_cast<size_t>(static_cast<const char*>(at) - m_in.data());
      if (i + 3 <= end && m_in[i + 1] == '3' && char_tolower(m_in[i + 2]) == 'd') {
        return i > start && name_is_secret(m_in.data() + start, i - start) ? i : View::npos;
      }
    }
    return View::npos;
  }

  // A bare "code" that a status word precedes ("exit code: 3") or, after
  // ":", whose value is a small number or a hexadecimal one ("code: 3"): a
  // status, not an invitation's code.
  bool statusCode(size_t start, size_t end, size_t v, char sep) const {
    if (end - start != 4 || !name_is_word(start, "code")) return false;
    // The word before as written out, which is what a second pass reads.
    size_t j = m_out.size();
    while (j > 0 && is_space(m_out[j - 1])) --j;
    size_t k = j;
    while (k > 0 && is_alpha(m_out[k - 1])) --k;
    for (const char* w : kStatusWords) {
      if (j - k == strlen(w) && word_is(Word{m_out.data() + k, j - k}, w)) return true;
    }
    return sep == ':' && status_number_at(m_in, v);
  }

 private:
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

  // Whether a name with its separator right after it begins at start
  // ("expires_in=3600", not "word :").
  bool tightPairAt(size_t start) const {
    if (start >= m_in.size() || m_in[start] == '-' || !is_name_char(m_in[start])) return false;
    const size_t k = nameEnd(start);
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
    if (encoded != View::npos) {
      m_out.append(m_in.data() + start, encoded + 3 - start);
      m_i = value(encoded + 3, '=', false, query, false, Header::kNone, false);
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
      k += 2;
    }
    k = skipBlanks(k);
    const bool separator = k < m_in.size() && (m_in[k] == '=' || m_in[k] == ':');
    if (!separator || starts_with_at(m_in, k, "://", 3) || !name_is_secret(m_in.data() + start, end - start)) {
      m_out.append(m_in.data() + start, end - start);
      return;
    }
    const char sep = m_in[k];
    const size_t sepEnd = separatorEnd(k);
    const size_t v = skipBlanks(sepEnd);
    if (!query && statusCode(start, end, v, sep)) {
      m_out.append(m_in.data() + start, end - start);
      return;
    }
    m_out.append(m_in.data() + start, v - start);
    m_i = value(v, sep, quoted, query, wholeLine, quoted ? Header::kNone : headerKind(start, end, sep), v > sepEnd);
  }

  // One past the separator at k: "=", ":", or "=>" as some languages write
  // a pair.
  size_t separatorEnd(size_t k) const {
    return k + 1 + (m_in[k] == '=' && k + 1 < m_in.size() && m_in[k + 1] == '>' ? 1 : 0);
  }

  // What kind of header the name [start, end) with its separator is.
  Header headerKind(size_t start, size_t end, char sep) const {
    if (sep != ':') return Header::kNone;
    Word last;
    for_each_word(m_in.data() + start, end - start, [&](const Word& w) { last = w; });
    if (word_is(last, "cookie")) return Header::kToEnd;
    if (word_is(last, "authorization")) return Header::kAuthorization;
    return Header::kNone;
  }

  // Replaces the value that begins at v (after blanks when afterBlank);
  // the index after it. One marker stands for one value:
  //   - after an authorization scheme, a pair or markup is a field of its
  //     own ("token_type=Bearer expires_in=3600"): the value is the scheme;
  //   - a value after blanks that is itself a pair may be the value or the
  //     next pair's name: the name goes, and its value by its own form
  //     ('pin= password="a b"');
  //   - a value followed by a separator, or ending in ":", was the next
  //     pair's name ('pin= "key": "x"'): the value after it goes too.
  size_t value(size_t v, char sep, bool jsonField, bool query, bool wholeLine, Header header, bool afterBlank) {
    const size_t n = m_in.size();
    for (;;) {
      // A value that its unit holds whole takes all the rest of the unit.
      const bool whole = !m_nameQuoted && !query && (m_unit == Unit::kWord || m_unit == Unit::kJsonString);
      // At the end of a part of a line that a string follows, that string
      // is the value.
      if (v >= n && m_valueFollows) {
        m_pendingValue = true;
        return n;
      }
      if (header == Header::kNone && !wholeLine && !jsonField) {
        // After an authorization scheme, a pair (or markup) is a field of
        // its own, even in a unit that holds a value whole.
        const size_t scheme = afterScheme(v);
        if (scheme > v && (tightPairAt(scheme) || markupAt(scheme) != View::npos)) {
          size_t w = v;
          while (w < scheme && !is_space(m_in[w])) ++w;
          m_out += SECRET_REDACTED;
          replaced(v, w);
          return w;
        }
        // So after the scheme redacted before.
        if (whole && marker_at(m_in, v)) {
          size_t after = v + kMarkerLength;
          while (after < n && is_space(m_in[after])) ++after;
          if (after > v + kMarkerLength && (tightPairAt(after) || markupAt(after) != View::npos)) {
            m_out += SECRET_REDACTED;
            return v + kMarkerLength;
          }
        }
      }
      if (header == Header::kNone && !wholeLine && !jsonField && !whole) {
        if (afterBlank && plainPairAt(v)) {
          const size_t end = nameEnd(v);
          const size_t k = skipBlanks(end);
          sep = m_in[k];
          const size_t sepEnd = separatorEnd(k);
          const size_t w = skipBlanks(sepEnd);
          m_out += SECRET_REDACTED;
          replaced(v, end);
          m_out.append(m_in.data() + end, w - end);
          header = headerKind(v, end, sep);
          query = false;
          afterBlank = w > sepEnd;
          v = w;
          continue;
        }
        // Secret markup goes by its own rule ("pin= <password>x</password>").
        if (afterBlank && markupAt(v) != View::npos) return v;
      }
      const size_t e = oneValue(v, sep, jsonField, query, wholeLine, header);
      if (e >= n || whole || wholeLine || header == Header::kToEnd) return e;
      size_t next = e;
      if (!(e > v && m_in[e - 1] == ':' && !marker_at(m_in, v))) {
        next = skipBlanks(next);
        if (next >= n || (m_in[next] != ':' && m_in[next] != '=') || starts_with_at(m_in, next, "://", 3)) return e;
        next = separatorEnd(next);
      }
      const size_t sepEnd = next;
      next = skipBlanks(next);
      m_out.append(m_in.data() + e, next - e);
      afterBlank = next > sepEnd;
      v = next;
      jsonField = false;
    }
  }

  // One value, within the unit it stands in: the word, or the JSON string.
  size_t oneValue(size_t v, char sep, bool jsonField, bool query, bool wholeLine, Header header) {
    size_t unitEnd = View::npos;
    if (m_unit == Unit::kWord || m_unit == Unit::kJsonString) unitEnd = m_in.size();
    const size_t e = keysEnd(v, valueIn(v, unitEnd, sep, jsonField, query, wholeLine, header));
    const size_t end = unitEnd == View::npos ? e : std::min(e, unitEnd);
    replaced(v, end);
    return end;
  }

  // The value [v, e) as it grows by the private keys whose BEGIN it holds
  // (or a part of it: "pin=x-----BEGIN", cut at the label's blank): each
  // goes whole, its label, body and END, wherever a value of its form would
  // end.
  size_t keysEnd(size_t v, size_t e) {
    for (size_t at = v;; ++at) {
      at = View(m_in.data(), std::min(m_in.size(), e + sizeof kKeyBegin - 1)).find(kKeyBegin, at);
      if (at == View::npos || at >= e) return e;
      const size_t close = key_begin_end(m_in, at);
      if (close != View::npos) e = std::max(e, blockEnd(close));
    }
  }

  size_t valueIn(size_t v, size_t unitEnd, char sep, bool jsonField, bool query, bool wholeLine, Header header) {
    const size_t n = m_in.size();
    const char c = v < n ? m_in[v] : '\0';
    // A pair in the unit's own words ("name=value", not a quoted field of
    // JSON within it) holds all the rest, quotes too: a value may hold them.
    if (unitEnd != View::npos && !m_nameQuoted && !query) {
      m_out += SECRET_REDACTED;
      // Redacted before, a name's and its value's markers ("<redacted>=<redacted>").
      const size_t after = v + kMarkerLength;
      if (marker_at(m_in, v) && (after == unitEnd || m_in[after] == '=' || m_in[after] == ':')) return after;
      return unitValueEnd(v, unitEnd, false);
    }
    // A header's value, quotes and all ("Cookie: a=1; b=2"); so a secret
    // setting's line: a raw writer may have put quotes anywhere in its
    // value ('pin="a b" c').
    if (header == Header::kToEnd || wholeLine) return lineValueEnd(v, unitEnd);
    if (c == '"') {
      const size_t line = lineEnd(v);
      size_t e = v + 1;
      while (e < line && m_in[e] != '"') e += m_in[e] == '\\' ? 2 : 1;
      m_out += "\"" SECRET_REDACTED "\"";
      return e < line ? e + 1 : line;
    }
    if (c == '\\' && v + 1 < n && m_in[v + 1] == '"') {
      m_out += "\\\"" SECRET_REDACTED "\\\"";
      return escapedQuoteEnd(v + 2);
    }
    if (c == '\'') {
      const size_t line = lineEnd(v);
      const size_t e = m_in.find('\'', v + 1);
      m_out += "'" SECRET_REDACTED "'";
      return e < line ? e + 1 : line;
    }
    if ((c == '{' || c == '[') && sep == ':') {
      quotedMarker();
      // A marker without quotes takes what a bare value would after it.
      return m_betweenStrings ? bareValueEnd(structureEnd(v), query) : structureEnd(v);
    }
    // Redacted before: the marker is the value.
    if (marker_at(m_in, v)) {
      m_out += SECRET_REDACTED;
      return v + kMarkerLength;
    }
    if (header == Header::kAuthorization) {
      m_out += SECRET_REDACTED;
      return credentialsEnd(v);
    }
    if (jsonField) {
      size_t e = afterScheme(v);
      while (e < n && m_in[e] != ',' && m_in[e] != '}' && m_in[e] != ']' && !is_blank(m_in[e])) ++e;
      quotedMarker();
      return e;
    }
    m_out += SECRET_REDACTED;
    if (unitEnd != View::npos) return unitValueEnd(v, unitEnd, query);
    return bareValueEnd(afterScheme(v), query);
  }

  // The marker in quotes, for a value that was no text: escaped within a
  // JSON string, so that the string stays whole.
  void quotedMarker() {
    if (m_betweenStrings) {
      m_out += SECRET_REDACTED;
    } else {
      m_out += m_unit == Unit::kJsonString ? "\\\"" SECRET_REDACTED "\\\"" : "\"" SECRET_REDACTED "\"";
    }
  }

  // Replaces all the rest of the line (or of the unit) from v.
  size_t lineValueEnd(size_t v, size_t unitEnd) {
    size_t e = unitEnd == View::npos ? lineEnd(v) : unitEnd;
    if (e > v && m_in[e - 1] == '\r') --e;
    m_out += SECRET_REDACTED;
    return e;
  }

  // The end of a bare value in a free text: at a blank, a quote or "&" (and
  // "#" in a URL query). What escaped quotes enclose belongs to it
  // ('x=\"a b\"').
  size_t bareValueEnd(size_t e, bool query) const {
    const size_t n = m_in.size();
    while (e < n) {
      const char d = m_in[e];
      if (is_blank(d) || d == '"' || d == '\'' || d == '&' || (query && d == '#')) break;
      if (d == '\\' && e + 1 < n && (m_in[e + 1] == 'n' || m_in[e + 1] == 't' || m_in[e + 1] == 'r')) break;
      if (d == '\\' && e + 1 < n && m_in[e + 1] == '"') {
        e = escapedQuoteEnd(e + 2);
        continue;
      }
      // An escaped byte belongs to the value; a blank still ends it.
      e += d == '\\' && e + 1 < n && !is_blank(m_in[e + 1]) ? 2 : 1;
    }
    return std::min(e, n);
  }

  // The credentials of an "Authorization:" header at v: a scheme and the
  // credential after it ("Bearer x", "token x"); all the rest of the line
  // when parameters follow the scheme ('Digest a="1", b="2"',
  // "AWS4-HMAC-SHA256 Credential=a/b, Signature=c"); a word alone is the
  // credential.
  size_t credentialsEnd(size_t v) const {
    const size_t n = m_in.size();
    // Parameters from the first word on ('password="a b"', "<pwd>x</pwd>").
    if (plainPairAt(v) || markupAt(v) != View::npos) return n > v && m_in[n - 1] == '\r' ? n - 1 : n;
    const size_t first = bareValueEnd(v, false);
    size_t second = first;
    while (second < n && is_space(m_in[second])) ++second;
    if (second >= n || first == v || !is_space(m_in[first]) || markupAt(second) != View::npos) return first;
    const size_t secondEnd = bareValueEnd(second, false);
    bool params = m_in[second] == '"' || m_in[second] == '\'' || plainPairAt(second);
    for (size_t i = second; i < secondEnd && !params; ++i) params = m_in[i] == '=' || m_in[i] == ',';
    if (!params) return secondEnd == second ? first : secondEnd;
    size_t e = n;
    if (e > v && m_in[e - 1] == '\r') --e;
    return e;
  }

  // The end of a bare value in a unit that ends at unitEnd: whatever it
  // holds, but for a URL query's next pair and, in JSON, a new line. A
  // query's value holding a blank may as well be a URL followed by other
  // words: all the rest goes.
  size_t unitValueEnd(size_t v, size_t unitEnd, bool query) const {
    const bool json = m_unit == Unit::kJsonString;
    size_t e = v;
    while (e < unitEnd) {
      const char d = m_in[e];
      if (query && is_blank(d)) query = false;
      if (query && (d == '&' || d == '#')) break;
      if (d == '\\' && json) {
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
    const size_t n = lineEnd(from);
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
    const size_t n = lineEnd(v);
    int depth = 0;
    size_t i = v;
    while (i < n) {
      const char d = m_in[i];
      if (d == '"') {
        ++i;
        while (i < n && m_in[i] != '"') i += m_in[i] == '\\' ? 2 : 1;
        ++i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return n;
  }

  // The end of the line that holds from: only a word holds more than one.
  // Asked at every value and tag: the last answer is kept for the line.
  size_t lineEnd(size_t from) const {
    if (m_unit != Unit::kWord) return m_in.size();
    if (from < m_lineFrom || from > m_lineEnd) {
      m_lineFrom = from;
      m_lineEnd = std::min(m_in.find('\n', from), m_in.size());
    }
    return m_lineEnd;
  }

  const View m_in;
  std::string& m_out;
  const Unit m_unit;
  JsonBudget& m_budget;
  size_t m_i = 0;
  // A string follows the text (in a line that should be JSON): a pair at
  // its end takes it as its value (m_pendingValue).
  bool m_valueFollows = false;
  bool m_pendingValue = false;
  bool m_betweenStrings = false;
  // Where JSON failed to read ahead of the scan, and whether a rule then
  // replaced such a byte: the line is to be read again.
  std::vector<size_t> m_jsonFailures;
  bool m_reread = false;
  // The name of the pair being redacted was quoted ("name": or \"name\":).
  bool m_nameQuoted = false;
  bool m_lineStart = true;
  bool m_openBlock = false;
  // A secret setting's separator (keepBefore), and what stands for its key.
  size_t m_cut = View::npos;
  size_t m_keptEnd = View::npos;
  bool m_separatorKept = false;
  // The last search for a key's END (keyEnd) and for a line's end (lineEnd).
  size_t m_endFrom = View::npos, m_endAt = View::npos;
  mutable size_t m_lineFrom = View::npos, m_lineEnd = 0;
};

// Whether text (a JSON string's text, or a word) ends in a secret name with
// its separator and nothing after it ("invitation=", "auth=authToken:"):
// the word that follows it is its value.
bool empty_secret_pair(View text) {
  if (text.size() < 2) return false;
  size_t sep = text.size() - 1;
  if (text[sep] == '>' && text[sep - 1] == '=') {
    --sep;
  } else if (text[sep] != '=' && text[sep] != ':') {
    return false;
  }
  size_t start = sep;
  while (start > 0 && is_name_char(text[start - 1])) --start;
  return start < sep && name_is_secret(text.data() + start, sep - start);
}

// Whether text is a secret name and nothing else ("password").
bool secret_name_alone(View text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return name_is_secret(text.data(), text.size());
}

bool separator_alone(View text) { return text == "=" || text == ":" || text == "=>"; }

// The words of a list read one by one (a command's arguments, a JSON
// array's strings): whether word is a secret's value by the words before it,
// which state carries (0 before the first word).
bool secret_value_next(int& state, View word) {
  enum { kNone, kName, kValue };
  if (state == kValue || (state == kName && !separator_alone(word))) {
    state = kNone;
    return true;
  }
  if (state == kName) {
    state = kValue;
    return false;
  }
  state = empty_secret_pair(word) ? kValue : secret_name_alone(word) ? kName : kNone;
  return false;
}

// Where the text of a JSON string is unfit to stand between its quotes (a
// quote, a control byte or a broken escape); npos when it is fit.
size_t json_string_fault(View text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return i;
    if (c != '\\') continue;
    if (++i >= text.size()) return i - 1;
    if (text[i] == 'u') {
      for (int h = 1; h <= 4; ++h) {
        if (i + h >= text.size() || hex_to_decimal(text[i + h]) < 0) return i + h;
      }
      i += 4;
    } else if (text[i] == '\0' || strchr("\"\\/bfnrt", text[i]) == nullptr) {
      return i;
    }
  }
  return View::npos;
}

// Reads one JSON value strictly and writes it with its secrets redacted:
// the value of a member whose name is secret goes whole (but null, true and
// false, and a small number after "code"); a string holding a pair keeps its
// name and loses the value to the end of the string; a string after one that
// is a secret name with an empty value ("invitation=") goes whole. Nothing
// else changes, byte for byte.
class JsonRedactor {
 public:
  JsonRedactor(View in, std::string& out, JsonBudget& budget) : m_in(in), m_out(out), m_budget(budget) {}

  // One past the value at from; npos when none is there (out unchanged),
  // and failed_at tells where reading it failed.
  size_t run(size_t from, size_t* failed_at = nullptr) {
    const size_t mark = m_out.size();
    m_i = from;
    if (value(false, 0)) return m_i;
    m_out.resize(mark);
    if (failed_at != nullptr) *failed_at = std::min(m_i, m_in.size());
    // Charged for all it read, the strings it looked ahead into too: else
    // a failure early in a long string would cost its length at every try.
    const size_t spent = std::max(m_i, m_far) - from + 1;
    m_budget.left = spent >= m_budget.left ? 0 : m_budget.left - spent;
    return View::npos;
  }

 private:
  void emit(size_t from, size_t to) {
    if (m_silent == 0) m_out.append(m_in.data() + from, to - from);
  }
  void space() {
    const size_t from = m_i;
    while (m_i < m_in.size() && is_blank(m_in[m_i])) ++m_i;
    emit(from, m_i);
  }
  bool take(char c) {
    if (m_i >= m_in.size() || m_in[m_i] != c) return false;
    emit(m_i, m_i + 1);
    ++m_i;
    return true;
  }

  // A value; hidden: it is a secret, written as one marker.
  bool value(bool hidden, int depth) {
    if (m_i >= m_in.size() || depth > kMaxJsonDepth) return false;
    const char c = m_in[m_i];
    if (c == 'n' || c == 't' || c == 'f') return literal();
    if (hidden) {
      if (m_silent == 0) m_out += "\"" SECRET_REDACTED "\"";
      ++m_silent;
      const bool ok = value(false, depth);
      --m_silent;
      return ok;
    }
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return string(true);
    return number();
  }

  bool literal() {
    for (const char* word : {"null", "true", "false"}) {
      if (starts_with_at(m_in, m_i, word, strlen(word))) {
        emit(m_i, m_i + strlen(word));
        m_i += strlen(word);
        return true;
      }
    }
    return false;
  }

  bool number() {
    const size_t from = m_i, n = m_in.size();
    if (m_i < n && m_in[m_i] == '-') ++m_i;
    if (m_i < n && m_in[m_i] == '0') {
      ++m_i;
    } else {
      const size_t digits = m_i;
      while (m_i < n && is_digit(m_in[m_i])) ++m_i;
      if (m_i == digits) return false;
    }
    if (m_i < n && m_in[m_i] == '.') {
      const size_t digits = ++m_i;
      while (m_i < n && is_digit(m_in[m_i])) ++m_i;
      if (m_i == digits) return false;
    }
    if (m_i < n && (m_in[m_i] == 'e' || m_in[m_i] == 'E')) {
      ++m_i;
      if (m_i < n && (m_in[m_i] == '+' || m_in[m_i] == '-')) ++m_i;
      const size_t digits = m_i;
      while (m_i < n && is_digit(m_in[m_i])) ++m_i;
      if (m_i == digits) return false;
    }
    emit(from, m_i);
    return true;
  }

  // The text of the string at at, to its closing quote or the end.
  View stringText(size_t at) {
    const size_t e = stringEnd(at);
    return m_in.substr(at + 1, std::min(e, m_in.size()) - at - 1);
  }

  // The index of the quote that closes the string at at (past the end when
  // none does); what was read is noted for the budget.
  size_t stringEnd(size_t at) {
    size_t e = at + 1;
    while (e < m_in.size() && m_in[e] != '"') e += m_in[e] == '\\' ? 2 : 1;
    m_far = std::max(m_far, std::min(e, m_in.size()));
    return e;
  }

  // A string at m_i; its text (between the quotes) into text. redact: its
  // text is redacted as a text of its own.
  bool string(bool redact, View* text = nullptr) {
    const size_t open = m_i, n = m_in.size();
    const size_t e = stringEnd(open);
    if (e >= n) {
      m_i = n;
      return false;
    }
    const View inner = m_in.substr(open + 1, e - open - 1);
    const size_t fault = json_string_fault(inner);
    if (fault != View::npos) {
      m_i = open + 1 + fault;
      return false;
    }
    if (text != nullptr) *text = inner;
    m_i = e + 1;
    if (m_silent > 0) return true;
    if (!redact) {
      m_out.append(m_in.data() + open, m_i - open);
      return true;
    }
    m_out += '"';
    const size_t mark = m_out.size();
    Redactor(inner, m_out, Unit::kJsonString, m_budget).run();
    // A rule that could break the string takes it whole instead.
    if (json_string_fault(View(m_out).substr(mark)) != View::npos) {
      m_out.resize(mark);
      m_out += SECRET_REDACTED;
    }
    m_out += '"';
    return true;
  }

  bool object(int depth) {
    take('{');
    space();
    if (take('}')) return true;
    for (;;) {
      if (m_i >= m_in.size() || m_in[m_i] != '"') return false;
      View name;
      if (!string(false, &name)) return false;
      space();
      if (!take(':')) return false;
      space();
      const bool secret = name_is_secret(name.data(), name.size()) && !status_code_member(name, m_in, m_i);
      if (!value(secret, depth + 1)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool array(int depth) {
    take('[');
    space();
    if (take(']')) return true;
    int follows = 0;  // secret_value_next's state
    for (;;) {
      if (m_i >= m_in.size()) return false;
      if (m_in[m_i] == '"') {
        View text = stringText(m_i);
        // A string that does not read ends the try: what it names is not
        // asked (a long name would be read at every try).
        if (m_i + 1 + text.size() >= m_in.size() || json_string_fault(text) != View::npos) return string(false);
        const bool hidden = secret_value_next(follows, text);
        if (hidden) {
          if (m_silent == 0) m_out += "\"" SECRET_REDACTED "\"";
          ++m_silent;
        }
        const bool ok = string(true, &text);
        if (hidden) --m_silent;
        if (!ok) return false;
      } else {
        if (!value(false, depth + 1)) return false;
        follows = 0;
      }
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  const View m_in;
  std::string& m_out;
  JsonBudget& m_budget;
  size_t m_i = 0;
  // The furthest index read ahead of m_i.
  size_t m_far = 0;
  // Inside a hidden value: read, not written.
  int m_silent = 0;
};

size_t redact_json_value(View text, size_t from, std::string& out, JsonBudget& budget, size_t* failed_at) {
  if (budget.left == 0) return View::npos;
  return JsonRedactor(text, out, budget).run(from, failed_at);
}

// The JSON value at from that fills the rest of the line (blanks after it
// kept), as redact_json_value; npos, with nothing written, when the rest of
// the line is not one value.
size_t redact_json_line(View text, size_t from, std::string& out, JsonBudget& budget, size_t* failed_at) {
  if (budget.left == 0) return View::npos;
  const size_t mark = out.size();
  size_t end = JsonRedactor(text, out, budget).run(from, failed_at);
  if (end == View::npos) return end;
  const size_t value = end;
  while (end < text.size() && is_blank(text[end])) ++end;
  if (end != text.size()) {
    out.resize(mark);
    if (failed_at != nullptr) *failed_at = end;
    return View::npos;
  }
  out.append(text.data() + value, end - value);
  return end;
}

// A line that should be JSON but does not read as JSON (a payload that
// could not be parsed, cut or broken): its strings are found as JSON would
// find them and each is a unit of its own, whose secret pair's value goes to
// the string's end; a string named by a secret member's name, or after a
// secret name with an empty value, goes whole; the text between strings goes
// by the rules of a free text, its values never reaching into a string. So
// the quotes of the line stay where they were, and a second pass finds the
// same strings.
class LooseJsonLine {
 public:
  LooseJsonLine(View in, std::string& out, JsonBudget& budget) : m_in(in), m_out(out), m_budget(budget) {}

  bool run() {
    const size_t n = m_in.size();
    bool keyBlock = false;
    size_t i = 0;
    while (i < n) {
      if (m_in[i] == '"') {
        i = string(i);
        continue;
      }
      size_t q = i;
      while (q < n && m_in[q] != '"') ++q;
      // What a secret member's name or a chained value left to come.
      if (m_member) {
        const size_t next = memberValue(i, q);
        if (next != View::npos) {
          i = next;
          continue;
        }
      }
      Redactor text(m_in.substr(i, q - i), m_out, Unit::kFree, m_budget);
      text.betweenStrings();
      if (q < n) text.valueFollows();
      keyBlock = text.run();
      m_hide = text.pendingValue();
      m_listed = separatorOnly(i, q);
      i = q;
    }
    return keyBlock;
  }

 private:
  // The string at at; the index after it (the line's end when it does not
  // close there).
  size_t string(size_t at) {
    const size_t n = m_in.size();
    size_t e = at + 1;
    while (e < n && m_in[e] != '"') e += m_in[e] == '\\' ? 2 : 1;
    const bool closed = e < n;
    const View text = m_in.substr(at + 1, std::min(e, n) - at - 1);
    const size_t end = closed ? e + 1 : n;
    int follows = m_listed ? m_follows : 0;
    const bool hidden = secret_value_next(follows, text) || m_hide;
    m_follows = hidden ? 0 : follows;
    m_hide = m_member = m_listed = false;
    m_out += '"';
    if (hidden) {
      m_out += SECRET_REDACTED;
      // A value followed by a separator was the next pair's name.
      m_member = true;
    } else {
      const size_t mark = m_out.size();
      Redactor(text, m_out, Unit::kJsonString, m_budget).run();
      // Whether it names a secret is read from what was written, as a
      // second pass reads it.
      const View shown = View(m_out).substr(mark);
      size_t k = end;
      while (k < n && is_blank(m_in[k])) ++k;
      const bool named = k < n && (m_in[k] == ':' || m_in[k] == '=') && name_is_secret(shown.data(), shown.size());
      m_member = named && !status_code_member(shown, m_in, valueAfter(k));
    }
    if (closed) m_out += '"';
    return end;
  }

  // After a secret member's name (or a value that was one), in the text
  // [i, q) before the next string: its separator, and its value when it is
  // no string (then the string that follows is, m_hide). npos when no
  // separator follows: the text goes by the free rules.
  size_t memberValue(size_t i, size_t q) {
    m_member = false;
    size_t k = i;
    while (k < q && is_blank(m_in[k])) ++k;
    if (k >= q || (m_in[k] != ':' && m_in[k] != '=')) return View::npos;
    ++k;
    if (k < q && m_in[k] == '>' && m_in[k - 1] == '=') ++k;
    while (k < q && is_blank(m_in[k])) ++k;
    m_out.append(m_in.data() + i, k - i);
    if (k == q) {
      m_hide = q < m_in.size();
      return q;
    }
    // Literals say nothing of the secret.
    for (const char* word : {"null", "true", "false"}) {
      const size_t len = strlen(word);
      if (starts_with_at(m_in, k, word, len) && (k + len == q || !is_name_char(m_in[k + len]))) return k;
    }
    size_t e = k;
    const size_t keyClose = key_begin_end(m_in.substr(0, q), k);
    if (starts_with_at(m_in, k, SECRET_REDACTED, kMarkerLength)) {
      e = k + kMarkerLength;  // redacted before
    } else if (keyClose != View::npos) {
      // A private key whole: to its END, or with what plainly is its body.
      const View text = m_in.substr(0, q);
      e = key_end_end(text, keyClose);
      if (e == View::npos) e = key_material_end(text, keyClose);
    } else if (m_in[k] == '{' || m_in[k] == '[') {
      // To its end, or to the next string, which may be in it: the
      // string is taken as the value too.
      int depth = 0;
      while (e < q) {
        if (m_in[e] == '{' || m_in[e] == '[') ++depth;
        if ((m_in[e] == '}' || m_in[e] == ']') && --depth == 0) break;
        ++e;
      }
      if (e < q) ++e;
    } else {
      while (e < q && m_in[e] != ',' && m_in[e] != '}' && m_in[e] != ']' && !is_blank(m_in[e])) ++e;
    }
    // No quotes around it: they would make a string of it on a second pass.
    m_out += SECRET_REDACTED;
    m_hide = e == q && q < m_in.size();
    return e;
  }

  // Where the value after the separator at k begins.
  size_t valueAfter(size_t k) const {
    ++k;
    while (k < m_in.size() && is_blank(m_in[k])) ++k;
    return k;
  }

  // [i, q) holds only blanks and ",": the next array element.
  bool separatorOnly(size_t i, size_t q) const {
    for (size_t k = i; k < q; ++k) {
      if (!is_blank(m_in[k]) && m_in[k] != ',') return false;
    }
    return true;
  }

  const View m_in;
  std::string& m_out;
  JsonBudget& m_budget;
  // The next string is a secret's value, written as one marker.
  bool m_hide = false;
  // The string just read was a secret member's name (or a value that may
  // have been one): a separator after it brings a value.
  bool m_member = false;
  // The next string follows the one before as the next element of a list,
  // and secret_value_next's state after that one.
  bool m_listed = false;
  int m_follows = 0;
};

}  // namespace

// Words that the work on a thread knows to be secret (ScopedSecretWords),
// each once, found in a text in one pass whatever their number: a trie of
// the words with, for each node, the longest word that ends the text read
// so far (Aho-Corasick). Nodes are a few arrays, in breadth-first order.
struct SecretWordSet {
  explicit SecretWordSet(std::vector<std::string> words);
  // Each word that stands alone in text (no byte of a name beside it)
  // replaced; words that overlap go as one. given: the text is as given,
  // the rules are still to read it.
  void redact(std::string& text, bool given) const;

 private:
  int child(int node, unsigned char c) const;
  std::vector<std::string> m_words;  // sorted, each once
  // For each word, the longest shorter one that ends it and has no byte of
  // a name before it there: it stands alone wherever the word is found,
  // when the word itself does not; -1 for none.
  std::vector<int> m_alone;
  // Node n's children are the nodes m_first[n] to m_first[n + 1] - 1, in
  // the order of m_byte, the byte that leads to each node.
  std::vector<unsigned char> m_byte;
  std::vector<int> m_first;
  std::vector<int> m_fail;  // the longest proper suffix that is a node
  std::vector<int> m_out;   // the longest word that ends here (this node or a suffix), -1 for none
};

namespace {

// The scope of this thread's work (ScopedSecretWords).
thread_local const ScopedSecretWords* t_secretWords = nullptr;

}  // namespace

// What the redactions ask of this thread's ScopedSecretWords.
struct SecretWordScope {
  // It holds more words than are looked for: every text goes whole.
  static bool pastBound() { return t_secretWords != nullptr && t_secretWords->m_pastBound; }
  // Its words replaced in text (given: before the rules read it); what
  // finds them is made on the first call.
  static void redact(std::string& text, bool given);
};

namespace {

// text with every line that holds anything replaced by marker whole.
void hide_lines(std::string& text, const char* marker) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t nl = text.find('\n', i);
    const size_t e = nl == std::string::npos ? text.size() : nl;
    if (e > i) out += marker;
    if (nl == std::string::npos) break;
    out += '\n';
    i = e + 1;
  }
  text.swap(out);
}

// One line that should be JSON: as JSON when it reads as JSON, else as a
// LooseJsonLine. True when a private key's BEGIN had no END after it.
bool json_line(View line, std::string& out, JsonBudget& budget) {
  size_t first = 0;
  while (first < line.size() && is_blank(line[first])) ++first;
  const size_t mark = out.size();
  out.append(line.data(), first);
  if (redact_json_line(line, first, out, budget) != View::npos) return false;
  out.resize(mark);
  const bool keyBlock = LooseJsonLine(line, out, budget).run();
  // What its redaction made JSON is read as JSON, as a second pass would.
  if (View(out).substr(mark) != line) {
    const std::string before = out.substr(mark);
    std::string again;
    budget.left = 2 * before.size() + 4096;
    if (redact_json_line(before, 0, again, budget) != View::npos) {
      out.resize(mark);
      out += again;
    }
  }
  return keyBlock;
}

// One line (without its line end) redacted into out. True when a private
// key's BEGIN had no END after it. A secret setting's line (its separator at
// cut) keeps what stands for its key, then "<redacted>".
bool redact_line(View line, std::string& out, Unit unit, size_t cut = View::npos) {
  const size_t mark = out.size();
  JsonBudget budget{2 * line.size() + 4096};
  if (unit == Unit::kJsonLoose) return json_line(line, out, budget);
  Redactor first(line, out, unit, budget);
  first.keepBefore(cut);
  const bool keyBlock = first.run();
  size_t kept = cut == View::npos ? 0 : first.keptEnd() - mark;
  bool separator = first.separatorKept();
  // What now reads as JSON is read as JSON: a second pass would.
  bool again = first.reread();
  const std::string key = again && cut != View::npos ? out.substr(mark, kept) : std::string();
  for (int pass = 0; again && pass < 2; ++pass) {
    const std::string before = out.substr(mark);
    out.resize(mark);
    budget.left = 2 * before.size() + 4096;
    Redactor next(before, out, unit, budget);
    next.run();
    again = next.reread();
    // Of the key, what the passes after left as it was.
    size_t same = 0;
    while (same < kept && mark + same < out.size() && out[mark + same] == key[same]) ++same;
    if (same < kept) {
      kept = whole_names_end(View(out).substr(mark), same);
      separator = false;
    }
  }
  if (cut == View::npos) return keyBlock;
  out.resize(mark + kept);
  if (separator) {
    size_t blanks = cut + 1;
    while (blanks < line.size() && is_space(line[blanks])) ++blanks;
    out.append(line.data() + cut + 1, blanks - cut - 1);
  }
  out += SECRET_REDACTED;
  if (!line.empty() && line.back() == '\r') out += '\r';
  return keyBlock;
}

// The last private key's BEGIN ("-----BEGIN ...-----") in text when no END
// follows it there; empty for none. Each candidate costs at most a label's
// length, the END one search.
View open_key_begin(View text) {
  for (size_t at = text.rfind(kKeyBegin); at != View::npos; at = at == 0 ? View::npos : text.rfind(kKeyBegin, at - 1)) {
    const size_t close = key_begin_end(text, at);
    if (close != View::npos) return key_end_end(text, close) == View::npos ? text.substr(at, close - at) : View();
  }
  return View();
}

// True when line holds a private key's BEGIN without its END after it: its
// body follows on the next lines, also when a secret value's redaction took
// the BEGIN with it ("password = -----BEGIN PRIVATE KEY-----").
bool opens_key_block(View line) { return !open_key_begin(line).empty(); }

// text redacted line by line into out: every line gives one line, with its
// line end. key_body: the line before was a private key's BEGIN or body
// without its END yet; then a line of the key's alphabet goes whole, and its
// END ends it. setting, when given, tells the separator of a line that is
// a secret setting (npos for any other line).
void redact_lines(View text, std::string& out, Unit unit, bool& key_body, SecretSeparator setting = nullptr) {
  size_t i = 0;
  do {
    const void* nl = memchr(text.data() + i, '\n', text.size() - i);
    const size_t e = nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    View line = text.substr(i, e - i);
    size_t cut = setting == nullptr ? View::npos : setting(line.data(), line.size());
    bool judged = false;
    if (key_body) {
      const bool body = is_key_body_line(line);
      size_t end = key_end_end(line, 0);
      // Without its END, the body's last part that begins this line.
      if (end == View::npos && !body && key_tail_end(line) > 0) end = key_tail_end(line);
      if (end != View::npos) {
        key_body = false;
        if (cut == View::npos || cut >= end) {
          line = line.substr(end);
          if (cut != View::npos) cut -= end;
        } else {
          // A setting whose separator the key's END holds: all after it
          // goes, and a key it opens goes on.
          out += SECRET_REDACTED;
          if (line.back() == '\r') out += '\r';
          key_body = opens_key_block(line.substr(end));
          judged = true;
        }
      } else if (body) {
        if (!line.empty() && line.back() == '\r') out += '\r';
        judged = true;
      } else {
        key_body = false;
      }
    }
    if (!judged) key_body = redact_line(line, out, unit, cut) || opens_key_block(line);
    if (nl != nullptr) out += '\n';
    i = e + 1;
  } while (i < text.size());
}

// known_words: this thread's secret words are looked for too.
void redact_text(std::string& text, Unit unit, bool known_words) {
  if (known_words && SecretWordScope::pastBound()) {
    hide_lines(text, unit == Unit::kJsonLoose ? "\"" SECRET_REDACTED "\"" : SECRET_REDACTED);
    return;
  }
  // The words first, in the text as given: a rule that rewrote a part of
  // one would leave the rest unfound. Then once more in what the rules
  // wrote, where a marker may have left one standing alone.
  if (known_words) SecretWordScope::redact(text, true);
  std::string out;
  out.reserve(text.size() + 16);
  bool keyBody = false;
  redact_lines(text, out, unit, keyBody);
  if (known_words) SecretWordScope::redact(out, false);
  text.swap(out);
}

}  // namespace

SecretWordSet::SecretWordSet(std::vector<std::string> list) : m_words(std::move(list)) {
  m_words.erase(std::remove(m_words.begin(), m_words.end(), std::string()), m_words.end());
  std::sort(m_words.begin(), m_words.end());
  m_words.erase(std::unique(m_words.begin(), m_words.end()), m_words.end());
  // The trie, level by level: a node's children are the groups of its
  // words by their next byte, made one after the other, so that they lie
  // side by side in byte order. While it is made, ranges[n] holds the words
  // through node n, and depth[n] its depth.
  std::vector<std::pair<size_t, size_t>> ranges;
  std::vector<size_t> depth;
  std::vector<int> wordNode(m_words.size());
  m_byte.push_back(0);
  m_out.push_back(-1);
  ranges.emplace_back(0, m_words.size());
  depth.push_back(0);
  for (size_t n = 0; n < m_byte.size(); ++n) {
    size_t i = ranges[n].first;
    const size_t hi = ranges[n].second, d = depth[n];
    if (i < hi && m_words[i].size() == d) {
      m_out[n] = static_cast<int>(i);
      wordNode[i++] = static_cast<int>(n);
    }
    m_first.push_back(static_cast<int>(m_byte.size()));
    while (i < hi) {
      const char c = m_words[i][d];
      size_t j = i + 1;
      while (j < hi && m_words[j][d] == c) ++j;
      m_byte.push_back(static_cast<unsigned char>(c));
      m_out.push_back(-1);
      ranges.emplace_back(i, j);
      depth.push_back(d + 1);
      i = j;
    }
  }
  m_first.push_back(static_cast<int>(m_byte.size()));
  std::vector<std::pair<size_t, size_t>>().swap(ranges);
  std::vector<size_t>().swap(depth);
  // Suffix links in the same order: a node's suffix is shallower, so it is
  // done before the node.
  m_fail.assign(m_byte.size(), 0);
  for (size_t n = 0; n < m_byte.size(); ++n) {
    for (int v = m_first[n]; v < m_first[n + 1]; ++v) {
      int fail = 0;
      if (n != 0) {
        for (int f = m_fail[n];; f = m_fail[static_cast<size_t>(f)]) {
          const int g = child(f, m_byte[static_cast<size_t>(v)]);
          if (g >= 0) {
            fail = g;
            break;
          }
          if (f == 0) break;
        }
      }
      m_fail[static_cast<size_t>(v)] = fail;
      if (m_out[static_cast<size_t>(v)] < 0) m_out[static_cast<size_t>(v)] = m_out[static_cast<size_t>(fail)];
    }
  }
  // For each word, the next shorter one that stands alone inside it.
  m_alone.assign(m_words.size(), -1);
  for (size_t w = 0; w < m_words.size(); ++w) {
    const std::string& word = m_words[w];
    const size_t node = static_cast<size_t>(wordNode[w]);
    for (int o = m_out[static_cast<size_t>(m_fail[node])]; o >= 0;
         o = m_out[static_cast<size_t>(m_fail[static_cast<size_t>(wordNode[static_cast<size_t>(o)])])]) {
      if (!is_name_char(word[word.size() - m_words[static_cast<size_t>(o)].size() - 1])) {
        m_alone[w] = o;
        break;
      }
    }
  }
}

int SecretWordSet::child(int node, unsigned char c) const {
  const auto first = m_byte.begin() + m_first[static_cast<size_t>(node)];
  const auto last = m_byte.begin() + m_first[static_cast<size_t>(node) + 1];
  const auto at = std::lower_bound(first, last, c);
  return at != last && *at == c ? static_cast<int>(at - m_byte.begin()) : -1;
}

void SecretWordSet::redact(std::string& text, bool given) const {
  if (m_words.empty()) return;
  // The stretches to replace, merged where they overlap; their ends rise.
  std::vector<std::pair<size_t, size_t>> spans;
  int state = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    for (;;) {
      const int g = child(state, c);
      if (g >= 0) {
        state = g;
        break;
      }
      if (state == 0) break;
      state = m_fail[static_cast<size_t>(state)];
    }
    const size_t end = i + 1;
    if (end < n && is_name_char(text[end])) continue;
    int o = m_out[static_cast<size_t>(state)];
    if (o < 0) continue;
    size_t start = end - m_words[static_cast<size_t>(o)].size();
    if (start > 0 && is_name_char(text[start - 1])) {
      o = m_alone[static_cast<size_t>(o)];
      if (o < 0) continue;
      start = end - m_words[static_cast<size_t>(o)].size();
    }
    while (!spans.empty() && start < spans.back().second) {
      start = std::min(start, spans.back().first);
      spans.pop_back();
    }
    spans.emplace_back(start, end);
  }
  if (spans.empty()) return;
  std::string out;
  out.reserve(n + spans.size() * kMarkerLength);
  size_t from = 0;
  for (const auto& span : spans) {
    out.append(text, from, span.first - from);
    out += SECRET_REDACTED;
    // In a text the rules are still to read, a key's BEGIN that the word
    // ends without its END stays after the marker: the key's body that
    // follows the word still goes by its rule.
    const View begin = given ? open_key_begin(View(text).substr(span.first, span.second - span.first)) : View();
    if (!begin.empty()) (out += ' ').append(begin.data(), begin.size());
    from = span.second;
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

namespace {

// The forms a secret word may take in a log, each once: as given, as a log
// line writes it (control bytes as blanks) and as the JSON renderer writes
// it. A word of blanks and control bytes alone is not looked for: it would
// take every blank of a line, and shows nothing.
void add_word_forms(std::vector<std::string>& forms, const std::string& word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) return;
  forms.push_back(word);
  if (std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    std::string blanked = word;
    for (char& c : blanked) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    forms.push_back(std::move(blanked));
  }
  jsString* node = jsString::alloc(word);
  if (node == nullptr) return;
  std::string quoted;
  jsTools::render_string(quoted, *node);
  jsString::release(node);
  if (quoted.compare(1, quoted.size() - 2, word) != 0) forms.push_back(quoted.substr(1, quoted.size() - 2));
}

}  // namespace

ScopedSecretWords::ScopedSecretWords(const StringVector& words) : m_outer(t_secretWords) {
  begin();
  for (int i = 0; i < words.size(); ++i) add(words[i]);
}

ScopedSecretWords::ScopedSecretWords(ValuesIn values) : m_outer(t_secretWords) {
  begin();
  SecretValueWords secret;
  for (int i = 0; i < values.args.size(); ++i) {
    if (secret.next(values.args[i])) add(values.args[i]);
  }
}

ScopedSecretWords::~ScopedSecretWords() {
  t_secretWords = m_outer;
  delete m_set;
}

void ScopedSecretWords::begin() {
  if (m_outer != nullptr) {
    m_count = m_outer->m_count;
    m_bytes = m_outer->m_bytes;
    m_pastBound = m_outer->m_pastBound;
  }
  t_secretWords = this;
}

void ScopedSecretWords::add(const KXSTR& word) {
  const View w(word.data(), static_cast<size_t>(word.length()));
  if (m_pastBound || w.empty()) return;
  for (const ScopedSecretWords* scope = this; scope != nullptr; scope = scope->m_outer) {
    if (std::find(scope->m_words.begin(), scope->m_words.end(), w) != scope->m_words.end()) return;
  }
  m_bytes += w.size();
  if (++m_count > kSecretWordsMax || m_bytes > kSecretWordBytesMax) {
    m_pastBound = true;
    std::vector<std::string>().swap(m_words);
    return;
  }
  m_words.emplace_back(w);
}

void SecretWordScope::redact(std::string& text, bool given) {
  const ScopedSecretWords* scope = t_secretWords;
  if (scope == nullptr || scope->m_count == 0) return;
  if (scope->m_set == nullptr) {
    std::vector<std::string> forms;
    for (const ScopedSecretWords* s = scope; s != nullptr; s = s->m_outer) {
      for (const std::string& word : s->m_words) add_word_forms(forms, word);
    }
    scope->m_set = new SecretWordSet(std::move(forms));
  }
  scope->m_set->redact(text, given);
}

bool SecretValueWords::next(const KXSTR& word) {
  return secret_value_next(m_state, View(word.data(), static_cast<size_t>(word.length())));
}

void secret_redact(std::string& text) { redact_text(text, Unit::kFree, true); }

void secret_redact_own(std::string& text) { redact_text(text, Unit::kFree, false); }

void secret_redact_word(std::string& out, const KXSTR& word) {
  const View in(word.data(), static_cast<size_t>(word.length()));
  std::string shown;
  if (SecretWordScope::pastBound()) {
    shown.assign(in);
    hide_lines(shown, SECRET_REDACTED);
    out.swap(shown);
    return;
  }
  // The words first, in the word as given (as redact_text does).
  std::string given(in);
  SecretWordScope::redact(given, true);
  shown.reserve(given.size());
  JsonBudget budget{2 * given.size() + 4096};
  Redactor(given, shown, Unit::kWord, budget).run();
  SecretWordScope::redact(shown, false);
  out.swap(shown);
}

void secret_redact_json(std::string& text) { redact_text(text, Unit::kJsonLoose, true); }

void secret_redact_lines(std::string& text, bool& in_key_block) { secret_redact_setting_lines(text, in_key_block, nullptr); }

void secret_redact_setting_lines(std::string& text, bool& key_body, SecretSeparator secret_separator) {
  std::string out;
  out.reserve(text.size() + 16);
  redact_lines(text, out, Unit::kLines, key_body, secret_separator);
  text.swap(out);
}

bool secret_redact_stream(int in_fd, int out_fd) { return secret_redact_stream(in_fd, out_fd, secret_redact_lines); }

bool secret_redact_stream(int in_fd, int out_fd, void (*redact_lines)(std::string& text, bool& key_body)) {
  // Parts of about this size, cut after a line's end (a longer line is held
  // whole).
  constexpr size_t kPart = 1 << 20;
  std::string pending, part;
  size_t lineEnds = 0;  // the length of pending's complete lines
  bool keyBody = false;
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
    if (cut > 0) {
      part.assign(pending, 0, cut);
      pending.erase(0, cut);
      lineEnds = 0;
      redact_lines(part, keyBody);
      if (!FileUtils::writeFully(out_fd, part.data(), part.size())) return false;
    }
    if (done) return true;
  }
}
