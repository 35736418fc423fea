// The lines of a text as the redaction counts them: a final line end ends
// the last line rather than starting an empty one.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  do {
    const size_t e = std::min(text.find('\n', i), text.size());
    lines.push_back(text.substr(i, e - i));
    i = e + 1;
  } while (i < text.size());
  return lines;
}

}  // namespace testsupport
