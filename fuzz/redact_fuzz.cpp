// Fuzzes the one redaction of secrets (Secrets.h): any text, as a logged
// text (secret_redact) and as the lines of a settings or log file
// (secret_redact_lines, as "brenlod --redact" reads a file).
//
// The input: one text; a secret pair, in one of five forms, is planted
// between two copies of it.
//
// Property: whatever surrounds it (open quotes, escapes, URLs, key-block
// headers, other pairs), the planted value never survives either form.
#include <string>

#include "FuzzSupport.h"
#include "Secrets.h"

namespace {

const char kPlanted[] = "PLANTEDVALUE";

// Each planted pair's name and separator, a different form each.
const char* const kPairs[] = {" invitation=", " orvex_password: ", "\n  pin = ", " \"api_key\":\"", " c%6Fde="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find(kPlanted) != std::string::npos) return 0;
  for (const char* pair : kPairs) {
    const std::string planted = text + pair + kPlanted + " " + text;
    std::string logged = planted;
    secret_redact(logged);
    FUZZ_CHECK(logged.find(kPlanted) == std::string::npos);

    std::string whole = planted;
    bool open = false;
    secret_redact_lines(whole, open);
    FUZZ_CHECK(whole.find(kPlanted) == std::string::npos);
  }

  return 0;
}
