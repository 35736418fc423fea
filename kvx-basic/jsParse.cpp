#include "jsParse.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StringUtils.h"

// ---------------------------------------------------------------- tokenizer

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Reads up to four hexadecimal digits at p; the count read goes to count.
unsigned read_hex4(const unsigned char* p, const unsigned char* end, int& count) {
  unsigned value = 0;
  count = 0;
  while (count < 4 && p < end && is_hex_digit(*p)) {
    unsigned char c = *p++;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++count;
  }
  return value;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the digits of a "\u" escape (p points after the "u") as UTF-8, so
// the control bytes the renderer escapes and text escaped by other peers read
// back as they were. A surrogate pair gives one code point; fewer than four
// digits or a lone surrogate give "?". Returns the position after the escape.
const unsigned char* decode_unicode_escape(std::string& out, const unsigned char* p,
                                           const unsigned char* end) {
  int count = 0;
  unsigned cp = read_hex4(p, end, count);
  p += count;
  if (count < 4) {
    out.push_back('?');
    return p;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    int low_count = 0;
    unsigned low = read_hex4(p + 2, end, low_count);
    if (low_count == 4 && low >= 0xDC00 && low <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return p + 6;
    }
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out.push_back('?');
  } else {
    append_utf8(out, cp);
  }
  return p;
}

// Decodes the bytes between a string's quotes (the closing quote is known to
// be unescaped, so a backslash is never the last byte here).
void decode_string(std::string& out, const unsigned char* p, const unsigned char* end) {
  out.clear();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p != '\\') ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    ++p;  // the backslash
    unsigned char c = *p++;
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        p = decode_unicode_escape(out, p, end);
        break;
      default:
        out.push_back('?');
        break;
    }
  }
}

}  // namespace

bool js_tokenize(TokenReceiver& receiver, const char* text, int length) {
  if (text == nullptr || length == 0) return false;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  const unsigned char* const base = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = base + n;
  const unsigned char* p = base;
  std::string buffer;

  while (p < end) {
    unsigned char c = *p;
    if (is_blank(c)) {
      ++p;
      continue;
    }
    switch (c) {
      case '{': receiver.onLeftCurly(); ++p; continue;
      case '}': receiver.onRightCurly(); ++p; continue;
      case '[': receiver.onLeftBracket(); ++p; continue;
      case ']': receiver.onRightBracket(); ++p; continue;
      case ',': receiver.onComma(); ++p; continue;
      case ':': receiver.onColon(); ++p; continue;
      default: break;
    }
    if (c == '"') {
      const unsigned char* q = p + 1;
      while (q < end && *q != '"') q += (*q == '\\') ? 2 : 1;
      if (q >= end) return true;  // no closing quote: the walk ends here
      decode_string(buffer, p + 1, q);
      receiver.onString(buffer);
      p = q + 1;
    } else if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
      const unsigned char* q = p;
      while (q < end && !is_blank(*q) && *q != ',' && *q != '}' && *q != ']') ++q;
      buffer.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
      double value = strtod_c(buffer.c_str());
      // NaN and infinities have no JSON form; refusing them here keeps them
      // out of every tree and every rendered text.
      if (std::isfinite(value)) {
        receiver.onNumber(value);
      } else {
        receiver.onError("number out of range");
      }
      p = q;
    } else if (is_letter(c)) {
      const unsigned char* q = p;
      while (q < end && (is_letter(*q) || *q == '.' || *q == '_')) ++q;
      buffer.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
      if (buffer == "null") {
        receiver.onNull();
      } else if (buffer == "true") {
        receiver.onBoolean(true);
      } else if (buffer == "false") {
        receiver.onBoolean(false);
      } else {
        receiver.onName(buffer);
      }
      p = q;
    } else {
      receiver.onError("scanner error");
      ++p;
    }
  }
  return true;
}

// ---------------------------------------------------------------- tree builder

// Builds one tree from tokens. States: 0 finished or failed, 1 a value is
// expected, 2 a value was added to an array, 3 a field was added to an object,
// 4 a field name is expected, 5 a name was read and ":" is expected.
class parserinfo : public TokenReceiver {
 public:
  // maxValues: the most values the tree may hold (0 or less: no bound).
  explicit parserinfo(int maxValues = 0) : m_maxValues(maxValues) {}
  ~parserinfo() override;
  parserinfo(const parserinfo&) = delete;
  parserinfo& operator=(const parserinfo&) = delete;

  int state() const { return m_state; }
  bool has_root() const { return m_root != nullptr; }
  // True once the text held more values than the bound.
  bool too_many() const { return m_tooMany; }
  // Hands the finished root to the caller.
  jsNode* take_root() {
    jsNode* root = m_root;
    m_root = nullptr;
    return root;
  }

  void onError(const char* message) override;
  void onLeftBracket() override { open_container(false, "onLeftBracket: wrong state"); }
  void onLeftCurly() override { open_container(true, "onLeftCurly: wrong state"); }
  void onRightBracket() override;
  void onRightCurly() override;
  void onComma() override;
  void onColon() override;
  void onNumber(double value) override {
    if (admit_scalar()) deliver(jsNumber::alloc(value), false);
  }
  void onString(const std::string& text) override;
  void onNull() override {
    if (admit_scalar()) deliver(jsNull::alloc(), false);
  }
  void onBoolean(bool value) override {
    if (admit_scalar()) deliver(jsBool::alloc(value), false);
  }
  void onName(const std::string& word) override;

 private:
  // One open container. attached: it was stored in its parent object under a
  // name when it was opened, so the parent owns it; otherwise this stack does
  // until it is delivered.
  struct Open {
    jsArray* array;
    jsObject* object;
    bool attached;
  };

  bool name_pending() const { return !m_name.empty() && m_name[0] != '\0'; }
  // One more value is about to be built: false, and the event failed, when
  // that passes the bound.
  bool count_value();
  // A scalar is about to be built: false, and the event failed, when no
  // value is expected now or it would pass the bound.
  bool admit_scalar();
  void open_container(bool object, const char* wrong_state);
  void close_innermost();
  void deliver(jsNode* value, bool attached);

  int m_state = 1;
  jsNode* m_root = nullptr;
  std::vector<Open> m_open;
  std::string m_name;
  // Set when the nesting limit or the bound on values was passed: every
  // later event fails (building nothing), so the text cannot parse into a
  // truncated tree.
  bool m_overflow = false;
  int m_maxValues;
  int m_values = 0;
  bool m_tooMany = false;
};

parserinfo::~parserinfo() {
  jsNode::release(m_root);
  m_root = nullptr;
  // Attached containers belong to their parents; every other one is freed
  // here exactly once, innermost first.
  while (!m_open.empty()) {
    Open entry = m_open.back();
    m_open.pop_back();
    if (!entry.attached) {
      jsNode::release(entry.array);
      jsNode::release(entry.object);
    }
  }
}

void parserinfo::onError(const char*) {
  m_state = 0;
  jsNode::release(m_root);
  m_root = nullptr;
}

bool parserinfo::count_value() {
  if (m_maxValues <= 0 || ++m_values <= m_maxValues) return true;
  m_overflow = true;
  m_tooMany = true;
  onError("too many values");
  return false;
}

bool parserinfo::admit_scalar() {
  if (m_overflow || m_state != 1) {
    onError("onValue: wrong state");
    return false;
  }
  return count_value();
}

void parserinfo::open_container(bool object, const char* wrong_state) {
  if (m_overflow || m_state != 1) {
    onError(wrong_state);
    return;
  }
  if (m_open.size() >= static_cast<size_t>(kJsonMaxDepth)) {
    m_overflow = true;
    onError("nesting too deep");
    return;
  }
  if (!count_value()) return;
  jsNode* container = object ? static_cast<jsNode*>(new jsObject()) : new jsArray();
  Open entry{container->as_array(), container->as_object(), false};
  if (name_pending() && !m_open.empty() && m_open.back().object != nullptr) {
    m_open.back().object->set_field(m_name.c_str(), container);
    entry.attached = true;
  }
  m_name.clear();
  m_open.push_back(entry);
  m_state = entry.object != nullptr ? 4 : 1;
}

void parserinfo::close_innermost() {
  Open entry = m_open.back();
  m_open.pop_back();
  m_state = 1;
  deliver(entry.array != nullptr ? static_cast<jsNode*>(entry.array) : entry.object, entry.attached);
}

void parserinfo::onRightBracket() {
  if (m_overflow || m_open.empty() || m_open.back().array == nullptr) {
    onError("onRightBracket: no open array");
    return;
  }
  close_innermost();
}

void parserinfo::onRightCurly() {
  if (m_overflow || m_open.empty() || m_open.back().object == nullptr) {
    onError("onRightCurly: no open object");
    return;
  }
  m_name.clear();
  close_innermost();
}

void parserinfo::onComma() {
  if (!m_overflow && m_state == 2) {
    m_state = 1;
  } else if (!m_overflow && m_state == 3) {
    m_state = 4;
  } else {
    onError("onComma: wrong state");
  }
}

void parserinfo::onColon() {
  if (!m_overflow && m_state == 5) {
    m_state = 1;
  } else {
    onError("onColon: wrong state");
  }
}

void parserinfo::onString(const std::string& text) {
  if (!m_overflow && m_state == 4) {
    m_name = text;
    m_state = 5;
    return;
  }
  if (admit_scalar()) deliver(jsString::alloc(text), false);
}

void parserinfo::onName(const std::string& word) {
  if (!m_overflow && m_state == 4) {
    m_name = word;
    m_state = 5;
    return;
  }
  onError("onName, wrong state");
}

// Places a finished value. attached: the value is a container already stored
// in the innermost object, which owns it.
void parserinfo::deliver(jsNode* value, bool attached) {
  if (m_overflow || m_state != 1) {
    if (!attached) jsNode::release(value);
    onError("onValue: wrong state");
    return;
  }
  if (m_open.empty()) {
    m_root = value;
    m_state = 0;
    return;
  }
  Open& inner = m_open.back();
  if (inner.array != nullptr) {
    inner.array->append(value);
    m_state = 2;
    return;
  }
  if (attached) {
    m_state = 3;
  } else if (name_pending()) {
    inner.object->set_field(m_name.c_str(), value);
    m_name.clear();
    m_state = 3;
  } else if (value->is_array() || value->is_object()) {
    // Opened after an empty name: stored nowhere.
    jsNode::release(value);
    m_state = 3;
  } else {
    jsNode::release(value);
    onError("onValue: no available name for field");
  }
}

// Passes every event to the current parser; each top-level object completed
// by a "}" is appended to the result and a fresh parser takes over.
class sequencer : public TokenReceiver {
 public:
  explicit sequencer(jsArray& result) : m_result(result), m_parser(new parserinfo()) {}

  void onError(const char* message) override { m_parser.get()->onError(message); }
  void onLeftBracket() override { m_parser.get()->onLeftBracket(); }
  void onLeftCurly() override { m_parser.get()->onLeftCurly(); }
  void onRightBracket() override { m_parser.get()->onRightBracket(); }
  void onRightCurly() override {
    parserinfo* parser = m_parser.get();
    parser->onRightCurly();
    if (parser->state() == 0 && parser->has_root()) {
      m_result.append(parser->take_root());
      m_parser.take(new parserinfo());
    }
  }
  void onComma() override { m_parser.get()->onComma(); }
  void onColon() override { m_parser.get()->onColon(); }
  void onNumber(double value) override { m_parser.get()->onNumber(value); }
  void onString(const std::string& text) override { m_parser.get()->onString(text); }
  void onNull() override { m_parser.get()->onNull(); }
  void onBoolean(bool value) override { m_parser.get()->onBoolean(value); }
  void onName(const std::string& word) override { m_parser.get()->onName(word); }

 private:
  jsArray& m_result;
  ScopedPtr<parserinfo> m_parser;
};

// Keeps the listed string fields of the root object and builds nothing
// else: it follows the root's names and values and only the depth of the
// containers inside it. Leaner than the tree builder, it may take a field
// from a malformed text that the tree builder would refuse; from text as
// the renderer writes it, it takes what the tree builder would give.
class RootStringReader : public TokenReceiver {
 public:
  explicit RootStringReader(const char* const* names) : m_names(names) {}

  // The fields kept, owned by the caller; NULL when the text did not begin
  // with an object.
  jsObject* take() { return m_fields.detach(); }

  void onError(const char*) override { scalar(); }
  void onLeftBracket() override { open(false); }
  void onLeftCurly() override { open(true); }
  void onRightBracket() override { close(); }
  void onRightCurly() override { close(); }
  void onComma() override {
    if (!inRoot()) return;
    m_expectName = true;
    m_haveName = false;
  }
  void onColon() override {}
  void onNumber(double) override { scalar(); }
  void onString(const std::string& text) override {
    if (inRoot() && m_expectName) {
      name(text);
      return;
    }
    if (inRoot() && m_haveName && listed()) m_fields->add_string(m_name.c_str(), text);
    scalar();
  }
  void onNull() override { scalar(); }
  void onBoolean(bool) override { scalar(); }
  void onName(const std::string& word) override {
    if (inRoot() && m_expectName) {
      name(word);
    } else {
      scalar();
    }
  }

 private:
  // True while the root object is open and no container inside it is.
  bool inRoot() const { return m_fields.get() != nullptr && !m_done && m_depth == 1; }
  void open(bool object) {
    if (!m_started) {
      m_started = true;
      if (object) {
        m_fields.take(jsObject::alloc());
        m_depth = 1;
        m_expectName = true;
      }
      return;
    }
    if (m_fields.get() == nullptr || m_done) return;
    scalar();
    ++m_depth;
  }
  void close() {
    if (m_fields.get() == nullptr || m_done) return;
    if (--m_depth == 0) m_done = true;
  }
  // A value other than a string, or the start of a container: the pending
  // name goes.
  void scalar() {
    m_started = true;
    if (!inRoot()) return;
    m_haveName = false;
    m_expectName = false;
  }
  void name(const std::string& text) {
    m_name = text;
    m_haveName = true;
    m_expectName = false;
  }
  bool listed() const {
    for (const char* const* n = m_names; n != nullptr && *n != nullptr; ++n) {
      if (m_name == *n) return true;
    }
    return false;
  }

  const char* const* m_names;
  ScopedJson m_fields;
  bool m_started = false;  // a token was seen
  bool m_done = false;     // the root object closed: the rest is ignored
  int m_depth = 0;         // open containers, the root included
  bool m_expectName = false;
  bool m_haveName = false;
  std::string m_name;
};

// Prints each event to standard output, followed by a blank.
class TokenPrinter : public TokenReceiver {
 public:
  void onError(const char* message) override { std::printf("error: %s ", message); }
  void onLeftBracket() override { std::printf("[ "); }
  void onLeftCurly() override { std::printf("{ "); }
  void onRightBracket() override { std::printf("] "); }
  void onRightCurly() override { std::printf("} "); }
  void onComma() override { std::printf(", "); }
  void onColon() override { std::printf(": "); }
  void onNumber(double value) override { std::printf("%f ", value); }
  void onString(const std::string& text) override {
    std::fputc('"', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\" ", stdout);
  }
  void onNull() override { std::printf("null "); }
  void onBoolean(bool value) override { std::printf("%s ", value ? "true" : "false"); }
  void onName(const std::string& word) override {
    std::fwrite(word.data(), 1, word.size(), stdout);
    std::fputc(' ', stdout);
  }
};

// ---------------------------------------------------------------- entry points

jsNode* jsTools::parse(const char* text, int length) {
  bool tooMany = false;
  return parse(text, length, 0, tooMany);
}

jsNode* jsTools::parse(const char* text, int length, int maxValues, bool& tooMany) {
  parserinfo parser(maxValues);
  const bool read = js_tokenize(parser, text, length);
  tooMany = parser.too_many();
  if (!read || parser.state() != 0 || !parser.has_root()) return nullptr;
  return parser.take_root();
}

jsObject* jsTools::parseRootStrings(const char* text, int length, const char* const* names) {
  RootStringReader reader(names);
  if (!js_tokenize(reader, text, length)) return nullptr;
  return reader.take();
}

jsArray* jsTools::parseSequence(const char* text, int length) {
  if (text == nullptr || length == 0 || (length < 0 && *text == '\0')) return nullptr;
  jsArray* result = new jsArray();
  {
    sequencer receiver(*result);
    if (!js_tokenize(receiver, text, length)) {
      jsNode::release(result);
      return nullptr;
    }
  }
  return result;
}

bool jsTools::print_tokens(const char* text, int length) {
  TokenPrinter printer;
  bool ok = js_tokenize(printer, text, length);
  std::fflush(stdout);
  return ok;
}
