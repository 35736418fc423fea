// Shared pieces of the fuzz harnesses: the property check that stops a run,
// a private temporary installation folder, logging that runs as in the
// daemon (INFO, every entry formatted) but writes nothing, and a reader that
// cuts one input into the pieces a harness needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// A broken property: prints what and where, then aborts, so that libFuzzer
// keeps the input and the replay test fails.
[[noreturn]] void fuzz_property_failed(const char* file, int line, const char* text);
#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) fuzz_property_failed(__FILE__, __LINE__, #cond);     \
  } while (0)

namespace fuzzsupport {

// Logging at INFO into an emitter that formats every entry and drops it;
// call once before the first input.
void quiet_logging();
// Formats and drops every queued entry; call at the end of each input so the
// queue never grows.
void drain_logging();

// A temporary installation folder made once per process (with Resources/,
// Profiles/, Logs/ and MacOS/, and the lock and temporary folders inside
// it), named by KVX_INSTALL_DIR, KVX_LOCK_DIR and KVX_TMP_DIR, and removed
// when the process exits. In /dev/shm when it exists, so file work stays in
// memory. Returns the folder with a trailing "/".
const std::string& install_folder();

// Writes text to path (created or truncated, mode 0600); false on failure.
bool write_file(const std::string& path, const std::string& text);

// The lines of text as fgets with a buffer of that many bytes reads them
// (so a longer line comes in pieces), each cut at its first NUL byte, as a
// reader that takes the buffer as a C string sees it; line feeds kept.
std::vector<std::string> fgets_lines(const std::string& text, size_t buffer);

// Cuts an input into pieces: the first byte as flags, then texts separated
// by the byte sep (the last text runs to the end).
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  // The next byte, 0 at the end.
  uint8_t byte();
  // The next text up to sep (not included) or to the end.
  std::string text(char sep);
  // Everything not read yet.
  std::string rest();
  bool empty() const { return m_pos >= m_size; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

}  // namespace fuzzsupport

// The libFuzzer entry point every harness defines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
