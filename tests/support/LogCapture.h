// Log capture for tests: emitters installed once per test program (as early
// emitters, so entries are caught on the producing thread) that keep what
// the library logs for the test to look at.
//
//   testsupport::capture()               every entry, level as kvx_loglevel
//   testsupport::sourceCapture("control") the entries of one log source,
//                                        level as "TRACE" ... "WARN" ... "FATAL"
//   testsupport::lineCapture()           the content line of every entry
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BasicLog.h"

namespace testsupport {

typedef std::vector<std::pair<std::string, std::string>> Fields;

// The value of the field name, or "<missing>".
inline std::string fieldOf(const Fields& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return "<missing>";
}

// The level's short name: "TRACE", "DEBUG", "INFO", "NOTICE", "WARN",
// "ERROR", "FATAL"; "?" for anything else.
inline std::string levelName(kvx_loglevel level) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"};
  int index = loglevel_index(level);
  return index >= 0 ? kNames[index] : "?";
}

inline std::string describeEntry(const std::string& level, const std::string& text, const Fields& fields) {
  std::string s = level + " " + text;
  for (const auto& f : fields) s += " " + f.first + "=" + f.second;
  return s;
}

// One entry with its level handle.
struct LogEntry {
  kvx_loglevel level = nullptr;
  std::string text;
  Fields fields;
  long long charged = BasicLog::NO_USER;  // the user it counts against
  std::string field(const std::string& name) const { return fieldOf(fields, name); }
  bool atLeastWarning() const { return loglevel_index(level) >= loglevel_index(KVX_LOGLEVEL_WARN); }
  // "LEVEL text name=value ..." (for messages).
  std::string all() const { return describeEntry(levelName(level), text, fields); }
};

// One entry with its level by short name (levelName).
struct NamedLogEntry {
  std::string level;
  std::string text;
  Fields fields;
  std::string field(const std::string& name) const { return fieldOf(fields, name); }
  bool atLeastWarning() const { return level == "WARN" || level == "ERROR" || level == "FATAL"; }
  // "LEVEL text name=value ..." (for messages).
  std::string all() const { return describeEntry(level, text, fields); }
};

inline void fillEntry(LogEntry& e, const BasicLog::LogMessage& m) {
  e.level = m.level;
  e.charged = m.chargedUser;
}
inline void fillEntry(NamedLogEntry& e, const BasicLog::LogMessage& m) { e.level = levelName(m.level); }

// Keeps every entry (of one source, when given) in logging order.
template <class Entry>
class CaptureEmitter : public BasicLog::Emitter {
 public:
  // source: only that log source's entries; empty for all.
  explicit CaptureEmitter(const std::string& source = std::string()) : m_source(source) {}

  void processMessage(const BasicLog::LogMessage& m) override {
    if (!m_source.empty() && m_source != m.source_name) return;
    Entry e;
    fillEntry(e, m);
    e.text = m.text();
    for (int i = 0; i < m.names.size(); ++i) e.fields.emplace_back(m.names[i], m.values[i]);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.push_back(e);
  }
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "CaptureEmitter"; }

  void clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.clear();
  }
  std::vector<Entry> snapshot() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_entries;
  }
  std::vector<Entry> lines() { return snapshot(); }
  // Everything so far, leaving nothing behind.
  std::vector<Entry> take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<Entry> out;
    out.swap(m_entries);
    return out;
  }
  // take(), each entry as all().
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    for (const Entry& e : take()) out.push_back(e.all());
    return out;
  }
  int count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return static_cast<int>(m_entries.size());
  }
  // Entries with this text, in logging order.
  std::vector<Entry> find(const std::string& text) {
    std::vector<Entry> out;
    for (const Entry& e : snapshot()) {
      if (e.text == text) out.push_back(e);
    }
    return out;
  }
  // Entries whose level and text match.
  std::vector<Entry> find(const decltype(Entry::level)& level, const std::string& text) {
    std::vector<Entry> out;
    for (const Entry& e : snapshot()) {
      if (e.level == level && e.text == text) out.push_back(e);
    }
    return out;
  }
  // Entries at WARN and above.
  std::vector<Entry> warnings() {
    std::vector<Entry> out;
    for (const Entry& e : snapshot()) {
      if (e.atLeastWarning()) out.push_back(e);
    }
    return out;
  }
  // Texts of the entries in logging order that are among texts.
  std::vector<std::string> sequence(const std::set<std::string>& texts) {
    std::vector<std::string> out;
    for (const Entry& e : snapshot()) {
      if (texts.count(e.text) != 0) out.push_back(e.text);
    }
    return out;
  }
  // True when some entry's text or field value holds needle.
  bool mentions(const std::string& needle) {
    for (const Entry& e : snapshot()) {
      if (e.text.find(needle) != std::string::npos) return true;
      for (const auto& f : e.fields) {
        if (f.second.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  const std::string m_source;
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// Every entry logged in this process.
inline CaptureEmitter<LogEntry>& capture() {
  static CaptureEmitter<LogEntry>* const c = [] {
    auto* e = new CaptureEmitter<LogEntry>();
    BasicLog::add_early_emitter(e);
    return e;
  }();
  return *c;
}

// Every entry of the log source named source (one capture per source).
inline CaptureEmitter<NamedLogEntry>& sourceCapture(const std::string& source) {
  static std::mutex mutex;
  static std::map<std::string, CaptureEmitter<NamedLogEntry>*> made;
  std::lock_guard<std::mutex> hold(mutex);
  CaptureEmitter<NamedLogEntry>*& c = made[source];
  if (c == nullptr) {
    c = new CaptureEmitter<NamedLogEntry>(source);
    BasicLog::add_early_emitter(c);
  }
  return *c;
}

// Keeps the content line of every entry (text and fields as the library
// formats them, headers aside).
class LineCapture : public BasicLog::Emitter {
 public:
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string& content) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.push_back(content);
  }
  const char* emitter_type() const override { return "LineCapture"; }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.clear();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> out;
    out.swap(m_lines);
    return out;
  }
  bool contains(const std::string& text) {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

inline LineCapture& lineCapture() {
  static LineCapture* const c = [] {
    auto* e = new LineCapture();
    BasicLog::add_early_emitter(e);
    return e;
  }();
  return *c;
}

}  // namespace testsupport
