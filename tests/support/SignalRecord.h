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

#include "support/E2E.h"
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

// Where the decoy of startDecoy records the signals it gets.
inline std::string decoyRecord(const e2e::Install& inst) { return inst.path("decoy/signals"); }

// Starts a process that the process table names "kvx-hipd" but that is not
// the supervised program: the recorder as decoy/kvx-hipd of inst, recording
// to decoyRecord(inst). It ends with decoy. A step that fails fails the test.
inline void startDecoy(const e2e::Install& inst, e2e::Daemon& decoy) {
  ASSERT_TRUE(inst.makeDir("decoy"));
  ASSERT_TRUE(inst.writeFile("decoy/kvx-hipd", testsupport::readFile(recorderPath()), 0755));
  e2e::Daemon::Options opt;
  opt.program = inst.path("decoy/kvx-hipd");
  opt.args = {"600", decoyRecord(inst)};
  ASSERT_TRUE(decoy.start(inst, opt));
  ASSERT_TRUE(e2e::waitFor([&] { return e2e::processesOf(opt.program).size() == 1; }, 10000));
}

}  // namespace signalrecord
