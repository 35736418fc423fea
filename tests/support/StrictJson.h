// A strict reader of one JSON text, by the grammar alone (RFC 8259; bytes
// above 0x7F are taken as they are; containers nested no deeper than the
// system's parser takes), for checking what the redaction leaves of JSON:
// that it is still JSON, and the names it holds. It shares no code with the
// reader it checks.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "jsParse.h"

namespace testsupport {

class StrictJson {
 public:
  // hide(name): the members of that name are listed, what they hold is not.
  using Hide = std::function<bool(const std::string&)>;

  // Whether text is exactly one JSON value with blanks around it. Then
  // names holds the path of every member ("a/2/b": member "b" of the third
  // element of member "a"), in order.
  static bool read(const std::string& text, std::vector<std::string>* names = nullptr, const Hide& hide = nullptr) {
    StrictJson r(text, hide);
    r.blanks();
    if (!r.value("", 0)) return false;
    r.blanks();
    if (r.m_i != text.size()) return false;
    if (names != nullptr) *names = r.m_names;
    return true;
  }

 private:
  StrictJson(const std::string& text, const Hide& hide) : m_t(text), m_hide(hide) {}

  void blanks() {
    while (m_i < m_t.size() && strchr(" \t\r\n", m_t[m_i]) != nullptr && m_t[m_i] != '\0') ++m_i;
  }
  bool is(char c) const { return m_i < m_t.size() && m_t[m_i] == c; }
  bool digits() {
    const size_t from = m_i;
    while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9') ++m_i;
    return m_i > from;
  }

  bool value(const std::string& path, int depth) {
    if (depth >= kJsonMaxDepth || m_i >= m_t.size()) return false;
    const char c = m_t[m_i];
    if (c == '{') return object(path, depth);
    if (c == '[') return array(path, depth);
    if (c == '"') return string(nullptr);
    for (const char* word : {"true", "false", "null"}) {
      if (m_t.compare(m_i, strlen(word), word) == 0) {
        m_i += strlen(word);
        return true;
      }
    }
    if (is('-')) ++m_i;
    if (is('0')) {
      ++m_i;
    } else if (!digits()) {
      return false;
    }
    if (is('.')) {
      ++m_i;
      if (!digits()) return false;
    }
    if (is('e') || is('E')) {
      ++m_i;
      if (is('+') || is('-')) ++m_i;
      if (!digits()) return false;
    }
    return true;
  }

  bool string(std::string* text) {
    ++m_i;
    while (m_i < m_t.size() && m_t[m_i] != '"') {
      const unsigned char c = static_cast<unsigned char>(m_t[m_i]);
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++m_i >= m_t.size()) return false;
        if (m_t[m_i] == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++m_i >= m_t.size() || !isxdigit(static_cast<unsigned char>(m_t[m_i]))) return false;
          }
        } else if (strchr("\"\\/bfnrt", m_t[m_i]) == nullptr || m_t[m_i] == '\0') {
          return false;
        }
      }
      if (text != nullptr) *text += m_t[m_i];
      ++m_i;
    }
    if (m_i >= m_t.size()) return false;
    ++m_i;
    return true;
  }

  bool object(const std::string& path, int depth) {
    ++m_i;
    blanks();
    if (is('}')) {
      ++m_i;
      return true;
    }
    for (;;) {
      if (!is('"')) return false;
      std::string name;
      if (!string(&name)) return false;
      const std::string at = path.empty() ? name : path + "/" + name;
      m_names.push_back(at);
      blanks();
      if (!is(':')) return false;
      ++m_i;
      blanks();
      const size_t listed = m_names.size();
      if (!value(at, depth + 1)) return false;
      if (m_hide && m_hide(name)) m_names.resize(listed);
      blanks();
      if (is('}')) {
        ++m_i;
        return true;
      }
      if (!is(',')) return false;
      ++m_i;
      blanks();
    }
  }

  bool array(const std::string& path, int depth) {
    ++m_i;
    blanks();
    if (is(']')) {
      ++m_i;
      return true;
    }
    for (int index = 0;; ++index) {
      if (!value(path + "/" + std::to_string(index), depth + 1)) return false;
      blanks();
      if (is(']')) {
        ++m_i;
        return true;
      }
      if (!is(',')) return false;
      ++m_i;
      blanks();
    }
  }

  const std::string& m_t;
  const Hide& m_hide;
  size_t m_i = 0;
  std::vector<std::string> m_names;
};

}  // namespace testsupport
