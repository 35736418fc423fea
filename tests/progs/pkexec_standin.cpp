// pkexec for tests: instead of asking polkit, it hands its arguments and its
// standard input to the test's PolkitStandin (tests/support/PolkitStandin.h)
// over the socket KVX_TEST_POLKIT_SOCKET names, which runs the program as
// root when the caller may, and passes the program's standard output and
// exit status back as its own. A test mounts it over /usr/bin/pkexec for
// the program under test alone.
//
// Exit status: the program's; 127 (pkexec's "not authorized") when the
// stand-in cannot be reached or refuses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kNotAuthorized = 127;
constexpr size_t kMaxInput = 65536;

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.size() <= limit && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = getenv("KVX_TEST_POLKIT_SOCKET");
  if (path == nullptr || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    fprintf(stderr, "pkexec stand-in: KVX_TEST_POLKIT_SOCKET is not set\n");
    return kNotAuthorized;
  }
  // One argument a line, an empty line, then standard input.
  std::string request;
  for (int i = 1; i < argc; ++i) request += std::string(argv[i]) + "\n";
  request += "\n" + read_all(0, kMaxInput);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !write_all(fd, request) ||
      shutdown(fd, SHUT_WR) != 0) {
    fprintf(stderr, "pkexec stand-in: cannot reach %s\n", path);
    return kNotAuthorized;
  }
  // The answer: the exit status on a line, then the standard output.
  const std::string answer = read_all(fd, kMaxInput);
  close(fd);
  const size_t eol = answer.find('\n');
  if (eol == std::string::npos) return kNotAuthorized;
  const std::string out = answer.substr(eol + 1);
  if (!out.empty() && write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return kNotAuthorized;
  return atoi(answer.substr(0, eol).c_str());
}
