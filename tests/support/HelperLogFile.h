// vornix's log "helper.log" as the tests of the tool read it: the messages
// of its lines, without their time stamps.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace testsupport {

// The lines of text, without their line feeds.
inline std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// True when something (of any kind) is at path; a link is not followed.
inline bool entryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The messages of the helper.log of the installation folder root (with its
// trailing "/"): each line without its 24-character time and the two
// blanks after it ("<short line: ...>" for a line too short for them). The
// log is removed, so the next call sees only what came after.
inline std::vector<std::string> takeHelperLog(const std::string& root) {
  const std::string path = root + "Resources/helper.log";
  std::vector<std::string> out;
  for (const std::string& line : textLines(readFile(path))) {
    out.push_back(line.size() >= 26 ? line.substr(26) : "<short line: " + line + ">");
  }
  unlink(path.c_str());
  return out;
}

}  // namespace testsupport
