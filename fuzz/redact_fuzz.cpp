// Fuzzes the one redaction of secrets (Secrets.h): any text, as a logged
// text (secret_redact), as the lines of a settings or log file
// (secret_redact_lines, as "brenlod --redact" reads a file), as one command
// word (secret_redact_word) and within JSON (secret_redact_json).
//
// The input: one text. Secret pairs are planted in it, in every form the
// rules know:
//   - a plain value (letters only) after each form of name and separator,
//     between two copies of the text, whatever they hold;
//   - a value holding blanks, both quotes, an escaped quote, "&" and a tab,
//     written as each form writes such a value (quoted and escaped, to the
//     end of a header's line, inside markup, a whole settings line, a whole
//     word, a whole JSON string). Before such a pair the text has no quotes
//     or backslashes, which would make where the value begins a matter of
//     reading; after it, the text is whole;
//   - a private key as a secret's value, in every form of the shared table
//     (tests/support/SecretForms.h: after "password=", "token=", "pin:",
//     quoted or not, in JSON, with and without its END), its lines joined
//     by line ends or by blanks, between the same texts.
//
// Properties: no part of a planted value survives any of the forms; of a
// planted key neither its label, nor its body, nor its END survives a
// logged text (also as a log line shows it, control bytes as blanks), a
// file's lines, a settings file's, JSON or a word; the text declared a
// request's secret word goes whole from a reply that names it. For the
// text itself, as a logged text, as JSON, as a file's lines and as a word:
// every line in gives one line out, a second pass changes nothing, and a
// line that is JSON stays JSON with the same names (but for what a secret
// member held); read as a settings file ("brenlod --redact-settings"), it
// hides every name that its lines' redaction ("brenlod --redact") hides.
// And the time each takes grows with the text's size, not faster: the
// input repeated to N bytes and to 4N bytes (as it is, and as one long
// line) costs about four times as much, not sixteen; so do shapes made of
// the markers and brackets the rules look for, at larger sizes. Shapes that
// make a rule read ahead (deep nesting before one long string) and requests
// of many distinct secret words (with control bytes and DEL) cost a bounded
// multiple of plain text, or of plain words, of the same size.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ConfigUtils.h"
#include "FuzzSupport.h"
#include "Secrets.h"
#include "support/SecretForms.h"
#include "support/StrictJson.h"
#include "support/TextLines.h"

namespace {

const char kMark[] = "PLANTED";
const char kPlain[] = "PLANTEDVALUE";
// The awkward value: every piece begins with kMark.
const char kAwkward[] = "PLANTEDA PLANTEDB\"PLANTEDC'PLANTEDD&PLANTEDE\\\"PLANTEDF\tPLANTEDG = PLANTEDH";

// Each planted plain pair's name and separator, a different form each.
const char* const kPairs[] = {" invitation=",      " orvex_password: ", "\n  pin = ",  " \"api_key\":\"",
                              " c%6Fde=",          " pwd: ",            " otp=",        " mypassword=",
                              " userPassword: ",   " password%3D",      " token => ",  " opts password\\t=\\t",
                              " <password>",       "\nCookie: sid=",    " Authorization: Bearer "};

// text with its double quotes escaped for a quoted string.
std::string quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// text as the content of a JSON string.
std::string json_content(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// text without quotes and backslashes.
std::string unquoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '"' && c != '\'' && c != '\\') out += c;
  }
  return out;
}

// Each form of the awkward value in a free text or a file: before it, its
// value written so, after it.
struct Form {
  const char* before;
  std::string value;
  const char* after;
};

void check_texts(const std::string& planted) {
  std::string logged = planted;
  secret_redact(logged);
  FUZZ_CHECK(logged.find(kMark) == std::string::npos);
  std::string lines = planted;
  bool open = false;
  secret_redact_lines(lines, open);
  FUZZ_CHECK(lines.find(kMark) == std::string::npos);
}

// A private key given as a secret's value, each part of it holding kMark,
// planted between before and after: no part survives any redaction, the
// key's lines as they are and joined by blanks, as a log line shows them.
void check_keys(const std::string& before, const std::string& after) {
  const std::string label = std::string(kMark) + " PRIVATE KEY";
  for (const std::string& key : testsupport::privateKeyValueTexts(label, kMark, "\n")) {
    const std::string planted = before + " " + key + " " + after;
    check_texts(planted);
    std::string json = planted, settings = planted, word;
    secret_redact_json(json);
    FUZZ_CHECK(json.find(kMark) == std::string::npos);
    bool keyBody = false;
    ConfigUtils::redactSettingsLines(settings, keyBody);
    FUZZ_CHECK(settings.find(kMark) == std::string::npos);
    secret_redact_word(word, planted);
    FUZZ_CHECK(word.find(kMark) == std::string::npos);
    // As a log line shows it: control bytes as blanks.
    std::string shown = planted;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    check_texts(shown);
  }
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The input declared secret by a request (ScopedSecretWords) goes whole
// from the reply that names it, as given and as a log line shows it, in a
// logged text, JSON and a word: it is found before any rule rewrites a part
// of it. Only a key's BEGIN that it ends without its END stays after the
// marker, for the key's rule. (A word that a marker holds is left out: the
// marker would be taken for it, and a word of blanks and control bytes
// alone is not looked for.) A request's word ends at its first NUL, as a
// StringVector keeps it.
void check_declared(const std::string& text) {
  const std::string word = text.substr(0, text.find('\0'));
  const bool blank = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  if (blank || word.size() > kSecretWordBytesMax ||
      std::string(SECRET_REDACTED " " SECRET_KEY_REMOVED).find(word) != std::string::npos) {
    return;
  }
  StringVector words;
  words.append(word);
  ScopedSecretWords hidden(words);
  std::string blanked = word;
  for (char& c : blanked) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  for (const std::string& w : {word, blanked}) {
    const std::string reply = "disregarding unused input: " + w;
    std::string logged = reply, json = reply, one;
    secret_redact(logged);
    secret_redact_json(json);
    secret_redact_word(one, reply);
    for (const std::string* shown : {&logged, &json, &one}) {
      FUZZ_CHECK(ends_with(*shown, ": " SECRET_REDACTED) ||
                 ends_with(*shown, ": " SECRET_REDACTED " " SECRET_KEY_REMOVED));
    }
  }
}

bool secret_name(const std::string& name) { return secret_is_name(name); }

using Redaction = std::function<void(std::string&)>;

// The shape of what one redaction made of in: its lines, a second pass, and
// (but for a word, whose secret value may take its later lines) its JSON.
void check_shape(const std::string& in, const Redaction& redact, bool json) {
  std::string out = in;
  redact(out);
  FUZZ_CHECK(std::count(in.begin(), in.end(), '\n') == std::count(out.begin(), out.end(), '\n'));
  std::string twice = out;
  redact(twice);
  FUZZ_CHECK(twice == out);
  if (!json) return;
  const std::vector<std::string> inLines = testsupport::linesOf(in), outLines = testsupport::linesOf(out);
  for (size_t i = 0; i < inLines.size() && i < outLines.size(); ++i) {
    std::vector<std::string> before, after;
    if (!testsupport::StrictJson::read(inLines[i], &before, secret_name)) continue;
    FUZZ_CHECK(testsupport::StrictJson::read(outLines[i], &after, secret_name));
    FUZZ_CHECK(before == after);
  }
}

// The four redactions, each on its own copy; the last one of a word.
const Redaction kRedactions[] = {
    [](std::string& t) { secret_redact(t); },
    [](std::string& t) { secret_redact_json(t); },
    [](std::string& t) {
      bool keyBody = false;
      secret_redact_lines(t, keyBody);
    },
    [](std::string& t) {
      std::string out;
      secret_redact_word(out, t);
      t.swap(out);
    },
};
constexpr size_t kWord = 3;

void check_shapes(const std::string& text) {
  // A word's secret value may take its later lines: no JSON is kept there.
  for (size_t r = 0; r < sizeof kRedactions / sizeof kRedactions[0]; ++r) check_shape(text, kRedactions[r], r != kWord);
}

// The names (runs of letters, digits, "_", ".", "-" and "%") of a line.
std::vector<std::string> names_of(const std::string& line) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < line.size()) {
    size_t e = i;
    while (e < line.size() && (isalnum(static_cast<unsigned char>(line[e])) || strchr("_.-%", line[e]) != nullptr)) ++e;
    if (e > i) names.push_back(line.substr(i, e - i));
    i = e + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Read as a settings file, the text hides at least what its lines'
// redaction hides: no name that the one leaves out of a line stands in the
// other's (the markers' own words aside).
void check_settings_hide_more(const std::string& text) {
  std::string lines = text, settings = text;
  bool keyBody = false, settingsKeyBody = false;
  secret_redact_lines(lines, keyBody);
  ConfigUtils::redactSettingsLines(settings, settingsKeyBody);
  FUZZ_CHECK(keyBody == settingsKeyBody);
  // Split at every line end: a private key's last line may be emptied.
  auto split = [](const std::string& t) {
    std::vector<std::string> out(1);
    for (char c : t) {
      if (c == '\n') {
        out.emplace_back();
      } else {
        out.back() += c;
      }
    }
    return out;
  };
  const std::vector<std::string> in = split(text), shown = split(lines), set = split(settings);
  FUZZ_CHECK(set.size() == in.size() && shown.size() == in.size());
  for (size_t i = 0; i < in.size() && i < shown.size() && i < set.size(); ++i) {
    const std::vector<std::string> kept = names_of(shown[i]), setKept = names_of(set[i]);
    for (const std::string& name : names_of(in[i])) {
      if (name == "redacted" || name == "private" || name == "key" || name == "removed") continue;
      if (std::binary_search(kept.begin(), kept.end(), name)) continue;
      FUZZ_CHECK(!std::binary_search(setKept.begin(), setKept.end(), name));
    }
  }
}

// The thread's processor time in seconds: what the work cost, whatever else
// the machine does meanwhile.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// unit repeated to at least bytes.
std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// The least time of runs of redact on text.
double least_time(const Redaction& redact, const std::string& text, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    std::string copy = text;
    const double start = cpu_seconds();
    redact(copy);
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// Linear time for unit repeated to n and to 4n bytes: 4n costs about four
// times n; sixteen times would be the square's growth. Below a
// millisecond's work the clock says too little, so a tiny cost passes; a
// ratio past the bound is measured again, the least of three runs, before
// it counts. which: the redactions to time (bits of kRedactions).
void check_linear(const std::string& unit, size_t n, unsigned which) {
  constexpr double kMaxRatio = 8;
  constexpr double kTooSmallToTell = 0.001;
  if (unit.empty()) return;
  const std::string small = repeated(unit, n), large = repeated(unit, 4 * n);
  for (size_t r = 0; r < sizeof kRedactions / sizeof kRedactions[0]; ++r) {
    if ((which & (1u << r)) == 0) continue;
    bool linear = false;
    for (int attempt = 0; attempt < 3 && !linear; ++attempt) {
      const int runs = attempt == 0 ? 1 : 3;
      const double t4 = least_time(kRedactions[r], large, runs);
      linear = t4 < kTooSmallToTell || t4 < kMaxRatio * least_time(kRedactions[r], small, runs);
    }
    FUZZ_CHECK(linear);
  }
}

// The input as a unit of repeated texts: as one long line (newlines as
// blanks), through every redaction; and as it is, through those that carry
// something from line to line (a key's body, a word's lines).
void check_linear_time(const std::string& text, size_t n) {
  constexpr unsigned kAll = 15, kAcrossLines = 12;
  std::string line = text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  check_linear(line, n, kAll);
  if (line != text) check_linear(text, n, kAcrossLines);
}

// The text made by shape for about bytes bytes costs at most this many times
// plain text of that size through each redaction and as a settings file;
// below a millisecond the
// clock says too little. A cost past it is measured again, the least of
// three runs, before it counts.
void check_near_plain(const std::function<std::string(size_t)>& shape, size_t bytes) {
  constexpr double kMaxRatio = 40;
  constexpr double kFloor = 0.001;
  const std::string text = shape(bytes), plain = repeated("a plain word ", text.size());
  std::vector<Redaction> redactions(std::begin(kRedactions), std::end(kRedactions));
  redactions.push_back([](std::string& t) {
    bool keyBody = false;
    ConfigUtils::redactSettingsLines(t, keyBody);
  });
  for (const Redaction& redact : redactions) {
    bool near = false;
    for (int attempt = 0; attempt < 3 && !near; ++attempt) {
      const int runs = attempt == 0 ? 1 : 3;
      near = least_time(redact, text, runs) < kMaxRatio * std::max(kFloor, least_time(redact, plain, runs));
    }
    FUZZ_CHECK(near);
  }
}

// Deeper than JSON is read, then a string that fails at once but runs on as
// a long name ending in an empty secret pair; also after a prefix that makes
// the line be read again.
std::string nested_before_string(const std::string& prefix, size_t bytes) {
  std::string text = prefix + std::string(513, '[') + "\"\\q";
  while (text.size() + 12 < bytes) text += "a_";
  return text + "_password=\"";
}

// A request's words, about bytes of them: each value after "password"
// (secret words) or after "plain" (plain words), distinct, with a tab and
// DEL bytes in it.
StringVector request_words(bool secret, size_t bytes) {
  StringVector args;
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    const std::string value = "V" + std::to_string(i) + "\t" + std::string(40, '\x7f');
    args.append(secret ? "password" : "plain");
    args.append(value);
    size += value.size() + 9;
  }
  return args;
}

// The request's words declared (ScopedSecretWords) and its lines redacted:
// the words as one text, one JSON array of them, and one reply naming the
// first value.
double request_time(const StringVector& args, bool secret, int runs) {
  std::string joined, json = "[";
  for (int i = 0; i < args.size(); ++i) {
    joined += args[i] + " ";
    json += std::string(i > 0 ? "," : "") + "\"" + json_content(args[i]) + "\"";
  }
  json += "]";
  const std::string reply = "disregarding unused input: " + args[1];
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const double start = cpu_seconds();
    {
      ScopedSecretWords hidden(ScopedSecretWords::ValuesIn{args});
      std::string a = joined, b = json, c = reply;
      secret_redact(a);
      secret_redact_json(b);
      secret_redact(c);
      FUZZ_CHECK(!secret || c.find('V') == std::string::npos);
    }
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// A request of many distinct secret words costs at most a bounded multiple
// of one of as many plain words.
void check_request_words(size_t bytes) {
  constexpr double kMaxRatio = 40;
  constexpr double kFloor = 0.001;
  const StringVector secret = request_words(true, bytes), plain = request_words(false, bytes);
  bool near = false;
  for (int attempt = 0; attempt < 3 && !near; ++attempt) {
    const int runs = attempt == 0 ? 1 : 3;
    near = request_time(secret, true, runs) < kMaxRatio * std::max(kFloor, request_time(plain, false, runs));
  }
  FUZZ_CHECK(near);
}

// Shapes made of what the rules look for, each as a unit repeated.
const char* const kHostileUnits[] = {
    "-----BEGIN PRIVATE KEY----- ", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY----- MIIEvQIBADANBgkqhkiG9w0BAQEFAASC ",
    "\"-----BEGIN PRIVATE KEY----- ", "{\"a\":\"-----BEGIN PRIVATE KEY----- ", "-----END PRIVATE KEY-----",
    "<pin>\n", "<pin>", "</", "\"pin\":", "\"password\":\"x\\\"", "'pin':'", "pin=\"", "pin='", "pin=\\\"a",
    "auth= ", "pin= key: ", "pin=pin=", "a=b&pin=", "?code=", "%3D", "password%3D", "x://a:b@", "://",
    "Authorization: Bearer ", "Cookie: ", "<password>", "Bearer Bearer ", "code: 1 ", "exit code ",
    "password\\t=\\t", "{\"a\":", "[\"", "{", "[", "\"x\":{\"y\":[", "[\"invitation=\",", "[\"invitation\", \"=\",",
    "{\"password\":", "\"\\u", "\\u", "\\n", "pin=\\n", "pin=<redacted> ", "<redacted>=", "\"=", ":\"", "\\\"",
    "pin=-----BEGIN PRIVATE KEY----- ", "pin=x-----BEGIN PRIVATE KEY-----", "<pin>-----BEGIN PRIVATE KEY-----",
    "\"pin\": -----BEGIN PRIVATE KEY----- ", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqAB' x\n",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* unit : kHostileUnits) {
    check_linear_time(unit, 32 << 10);
    check_linear_time(std::string("{\"a\":\"") + unit, 32 << 10);
  }
  for (const char* prefix : {"", "{\"pin\":<redacted>} ", "my password = x # "}) {
    check_near_plain([&](size_t bytes) { return nested_before_string(prefix, bytes); }, 128 << 10);
  }
  check_request_words(128 << 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_linear_time(text, std::max<size_t>(size, 4 << 10));
  check_shapes(text);
  check_settings_hide_more(text);
  check_declared(text);
  if (text.find(kMark) != std::string::npos) return 0;
  for (const char* pair : kPairs) check_texts(text + pair + kPlain + " " + text);

  const std::string awkward = kAwkward;
  const std::string clean = unquoted(text);
  if (clean.find(kMark) != std::string::npos) return 0;
  const Form forms[] = {
      {" password=\"", quoted(awkward), "\" "},
      {" {\"api_key\": \"", quoted(awkward), "\"} "},
      {" invitation: \"", quoted(awkward), "\" "},
      {" token => \"", quoted(awkward), "\" "},
      {" password=\\\"", quoted(quoted(awkward)), "\\\" "},
      {"\nCookie: ", awkward, "\n"},
      {"\nSet-Cookie: sid=", awkward, "\n"},
      {" Authorization: Digest username=\"ann\", response=\"", quoted(awkward), "\"\n"},
      {" <password>", awkward, "</password> "},
  };
  for (const Form& f : forms) check_texts(clean + f.before + f.value + f.after + text);
  check_keys(clean, text);
  // A whole settings line.
  std::string setting = clean + "\n  orvex_password = " + awkward + "\n" + text;
  bool open = false;
  secret_redact_lines(setting, open);
  FUZZ_CHECK(setting.find(kMark) == std::string::npos);

  // One command word.
  std::string word;
  secret_redact_word(word, clean + " invitation=" + awkward + " " + text);
  FUZZ_CHECK(word.find(kMark) == std::string::npos);

  // JSON as the protocol renders it: the text whole in strings of its own.
  const std::string t = json_content(text), v = json_content(awkward);
  std::string json = "{ \"a\":\"" + t + "\", \"command_args\":[ \"" + t + "\", \"invitation=" + v + "\", \"" + t +
                     "\" ], \"rendering\":[ \"invitation: " + v + "\", \"opts password\\t=\\t" + v + "\" ], " +
                     "\"note\":\"password=\\\"" + json_content(quoted(awkward)) + "\\\" " + t + "\", " +
                     "\"password\":\"" + v + "\", \"b\":\"" + t + "\" }";
  secret_redact_json(json);
  FUZZ_CHECK(json.find(kMark) == std::string::npos);
  return 0;
}
