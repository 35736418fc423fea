// The signal recorder (tests/progs/signal_recorder.cpp): a stand-in that
// runs under a shipped program name, which any brenlod on the machine may
// signal, so a test judges who signalled it from its record instead of from
// whether it still runs.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace signalrecord {

// The built recorder, to be copied into place under the name a test needs.
inline std::string recorderPath() { return KVX_SIGNAL_RECORDER; }

struct Entry {
  int signal = 0;
  pid_t sender = 0;  // 0: from outside the recorder's process namespace
  std::string senderName;  // the sender's program name; "" when unknown
};

// The record's lines, oldest first; none when the file is missing.
inline std::vector<Entry> entries(const std::string& path) {
  std::vector<Entry> out;
  std::istringstream lines(testsupport::readFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Entry e;
    long sender = 0;
    if (!(fields >> e.signal >> sender)) continue;
    e.sender = static_cast<pid_t>(sender);
    fields >> e.senderName;
    out.push_back(e);
  }
  return out;
}

// The record as text, for a failure message.
inline std::string describe(const std::string& path) { return "signal record:\n" + testsupport::readFile(path); }

// True when the record holds a signal sent by pid.
inline bool signalledBy(const std::string& path, pid_t pid) {
  for (const Entry& e : entries(path)) {
    if (e.sender == pid) return true;
  }
  return false;
}

}  // namespace signalrecord
