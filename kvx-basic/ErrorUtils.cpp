/*
 * Turns status codes into texts through a registry of lookup functions keyed by translator number.
 * status_string asks the translators registered under the code's number in registration order and
 * takes the first text that is not null; if they all decline, it falls back to a title for the
 * code's top byte and then to fixed phrases. The registry is one object made on first use and
 * handed out by reference. It has no lock, so registration has to be finished before other threads
 * look codes up.
 */
#include "ErrorUtils.h"

#include <cstddef>

namespace {

struct StatusCodeTitle {
  uint32_t code;
  const char* text;
};

// The library's own texts (translator 0), searched in this order.
const StatusCodeTitle g_StatusCodeTitles[] = {
    {0x00000001u, "success"},
    {0x00000002u, "success with warnings"},
    {0x10000001u, "client error"},
    {0x10000002u, "invalid command"},
    {0x10000003u, "invalid argument"},
    {0x12000001u, "application error"},
    {0x12000002u, "authentication error (harbix requires sudo for this command)"},
    {0x14000001u, "error on host system"},
    {0x16000001u, "error on external system"},
    {0x20000001u, "multiple results"},
    {0x24000001u, "internal error"},
    {0x24000002u, "unimplemented"},
    {0x14000002u, "stdlib error: opendir"},
    {0x14000003u, "stdlib error: readlink"},
    {0x14000004u, "stdlib error: file stat"},
    {0x14000005u, "stdlib error: file open"},
    {0x14000006u, "stdlib error: file read"},
    {0x14000007u, "stdlib error: file write"},
    {0x14000008u, "stdlib error: chmod"},
    {0x14000009u, "stdlib error: getifaddrs"},
    {0x1400000Au, "stdlib error: fork"},
    {0x1400000Bu, "stdlib error: waitpid"},
    {0x1400000Cu, "stdlib error: unlink"},
    {0x1400000Du, "stdlib error: unlink(directory)"},
    {0x1400000Eu, "stdlib error: rmdir"},
    {0x1400000Fu, "stdlib error: mkdir"},
    {0x14000010u, "stdlib error: rename"},
    {0x14000011u, "stdlib error: copyfile"},
    {0x14000012u, "stdlib error: getcwd"},
    {0x14000013u, "stdlib error: system"},
    {0x00000000u, "invalid status code"},
};

// Title of each category, for codes that no translator knows.
const StatusCodeTitle g_CategoryTitles[] = {
    {0x00u, "generic success"},
    {0x10u, "generic client error"},
    {0x12u, "generic application error"},
    {0x14u, "generic host error"},
    {0x16u, "generic external-dependency error"},
    {0x20u, "unrecognized informational status code"},
    {0x22u, "unrecognized transient-error status code"},
    {0x24u, "unrecognized internal-error status code"},
};

// The cast comes before the shift so that a negative code brings in zeros, not copies of its sign
// bit. 0x14001002 gives 1, and 0x14000002 gives 0.
inline uint32_t translator_number(int code) { return (static_cast<uint32_t>(code) >> 12) & 0xFFFu; }

}  // namespace

errorutils_globals& get_errorutils_globals() {
  // Made once, safely against threads that arrive first together; the
  // library's own lookup is always entry 0.
  static errorutils_globals s_globals = [] {
    errorutils_globals g;
    g.numbers.push_back(0);
    g.translators.push_back(&basic_status_string);
    return g;
  }();
  return s_globals;
}

void register_status_translator(int number, StatusTranslator translator) {
  errorutils_globals& g = get_errorutils_globals();
  if (translator == nullptr) return;
  // Both lists must grow together, because status_string uses one index for the two.
  g.numbers.push_back(number);
  g.translators.push_back(translator);
}

const char* basic_status_string(int code) {
  if (translator_number(code) != 0) return nullptr;
  for (const StatusCodeTitle& row : g_StatusCodeTitles) {
    if (row.code == static_cast<uint32_t>(code)) return row.text;
  }
  // Null is not a failure here: it lets status_string go on to later translators and then to the
  // category titles.
  return nullptr;
}

const char* status_string(int code) {
  const errorutils_globals& g = get_errorutils_globals();
  const int n = static_cast<int>(translator_number(code));
  for (size_t i = 0; i < g.numbers.size(); ++i) {
    if (g.numbers[i] != n) continue;
    const char* text = g.translators[i](code);
    if (text != nullptr) return text;
  }

  // 0x14000099, for example, has no row in the library's table, so its top byte 0x14 yields
  // "generic host error".
  const uint32_t category = static_cast<uint32_t>(code) >> 24;
  for (const StatusCodeTitle& row : g_CategoryTitles) {
    if (row.code == category) return row.text;
  }
  // Left between 0x10 and 0x16: the odd high bytes 0x11, 0x13 and 0x15.
  if (static_cast<uint32_t>(code) - 0x10000000u <= 0x6FFFFFFu) return "generic error code";
  if (code > 0) return "unrecognized status code value";
  // Only negative codes get this far, since 0 has its own row in the library's table.
  return "integer is not a status code";
}
