// The hardening test's program: a local buffer (which the stack protector
// guards) written by calls whose bounds the compiler can check
// (_FORTIFY_SOURCE), with sizes known only at run time.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  char text[64];
  // A bound from the command line: only a checked call can refuse one
  // larger than the buffer.
  const size_t bound = static_cast<size_t>(argc) * 16;
  std::snprintf(text, bound, "%s", argc > 1 ? argv[1] : "probe");
  char copy[32];
  size_t n = std::strlen(text);
  if (n >= sizeof copy) n = sizeof copy - 1;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  std::printf("%s\n", copy);
  return 0;
}
