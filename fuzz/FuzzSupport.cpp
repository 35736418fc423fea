// Shared pieces of the fuzz harnesses (see FuzzSupport.h).
#include "FuzzSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BasicLog.h"
#include "FileUtils.h"

// Gives the harnesses a process-wide environment plus helpers for slicing input. The first
// install_folder() call builds the directory tree and points the KVX_* variables at it, so it must
// run before code that reads them. quiet_logging() likewise registers its emitter once, and
// drain_logging() then empties the queue. Folder and emitter live in static pointers for the whole
// process, while InputReader keeps only a cursor over bytes its caller owns.
void fuzz_property_failed(const char* file, int line, const char* text) {
  fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, text);
  fflush(stderr);
  abort();
}

namespace fuzzsupport {

namespace {

// Formats each entry as the daemon's emitters do, then drops the line.
class DiscardEmitter : public BasicLog::Emitter {
 public:
  void send_one_line(const kvx_loglevel_impl*, const std::string&, const std::string&) override {}
  const char* emitter_type() const override { return "fuzz_discard"; }
};

std::string* g_installFolder = nullptr;

void remove_install_folder() {
  if (g_installFolder != nullptr) FileUtils::removeRecursively(*g_installFolder);
}

std::string make_install_folder() {
  struct stat st;
  std::string base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "";
  if (base.empty()) {
    const char* tmp = getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  std::string pattern = base + "/kvx-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  std::string folder = std::string(buf.data()) + "/";
  for (const char* sub : {"Resources", "Profiles", "Logs", "MacOS", "lock", "tmp"}) {
    mkdir((folder + sub).c_str(), 0700);
  }
  // The final 1 overwrites a value inherited from the calling shell, which could otherwise name a
  // real installation.
  setenv("KVX_INSTALL_DIR", folder.c_str(), 1);
  setenv("KVX_LOCK_DIR", (folder + "lock/").c_str(), 1);
  setenv("KVX_TMP_DIR", (folder + "tmp/").c_str(), 1);
  return folder;
}

}  // namespace

void quiet_logging() {
  static DiscardEmitter* const emitter = new DiscardEmitter();
  static bool added = false;
  if (added) return;
  added = true;
  BasicLog::add_queued_emitter(emitter);
  set_default_loglevel(KVX_LOGLEVEL_INFO);
}

void drain_logging() { BasicLog::logger_dump(); }

const std::string& install_folder() {
  if (g_installFolder == nullptr) {
    g_installFolder = new std::string(make_install_folder());
    // The string is never deleted, so the exit handler can still read the path.
    atexit(remove_install_folder);
  }
  return *g_installFolder;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  bool ok = text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so the file is closed even after a short write; it also
  // reports errors from flushing buffered data.
  ok = fclose(f) == 0 && ok;
  chmod(path.c_str(), 0600);
  return ok;
}

std::vector<std::string> fgets_lines(const std::string& text, size_t buffer) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    // One byte is reserved for the terminator: with buffer 4, "abcdef\n" gives "abc", "def" and
    // "\n". A buffer below 2 would never advance pos.
    while (pos + len < text.size() && len + 1 < buffer) {
      ++len;
      if (text[pos + len - 1] == '\n') break;
    }
    const std::string line = text.substr(pos, len);
    lines.push_back(line.substr(0, line.find('\0')));
    pos += len;
  }
  return lines;
}

uint8_t InputReader::byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

std::string InputReader::text(char sep) {
  size_t start = m_pos;
  while (m_pos < m_size && m_data[m_pos] != static_cast<uint8_t>(sep)) ++m_pos;
  std::string out(reinterpret_cast<const char*>(m_data + start), m_pos - start);
  // Skipping the separator makes "a,,b" yield "a", "" and "b", while "a," yields just "a" before
  // empty() turns true.
  if (m_pos < m_size) ++m_pos;  // the separator
  return out;
}

std::string InputReader::rest() {
  std::string out(reinterpret_cast<const char*>(m_data + m_pos), m_size - m_pos);
  m_pos = m_size;
  return out;
}

}  // namespace fuzzsupport
