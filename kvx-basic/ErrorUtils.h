// Status codes and their texts.
//
// A status code is a signed 32-bit integer: bits 24-31 the category, bits
// 12-23 the translator number (0 for the library, 1 for the command set),
// bits 0-11 the code within them. Success is category 0x00: the code read
// unsigned is at most 0xFFFFFF. Every other code, negative ones included,
// is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when code, read as unsigned, is at most 0xFFFFFF (category 0x00).
inline bool status_is_success(int code) {
  return static_cast<uint32_t>(code) <= 0xFFFFFFu;
}
// True for every code from 0x1000000 upward and every negative code.
inline bool status_is_error(int code) { return !status_is_success(code); }

// Outcome of a file, folder or configuration operation.
struct StatusResult {
  int code = 1;         // status code; 1 is the ordinary success
  std::string detail;   // the object concerned (as a rule the path), if set
  std::string context;  // the failing operation's name, if set

  StatusResult() = default;
  StatusResult(int c) : code(c) {}
  StatusResult(int c, const std::string& d, const std::string& ctx)
      : code(c), detail(d), context(ctx) {}

  bool is_success() const { return status_is_success(code); }
  bool is_error() const { return status_is_error(code); }
};

// A translator takes the whole code and returns a text that lives for the
// whole run, or NULL for a code it does not know.
typedef const char* (*StatusTranslator)(int code);

// The process-wide translator registry: two lists of equal length in
// registration order. Made on first use (entry 0 is basic_status_string).
// Translators are registered at start-up before other threads run; after
// that it is only read.
struct errorutils_globals {
  std::vector<int> numbers;
  std::vector<StatusTranslator> translators;
};
errorutils_globals& get_errorutils_globals();

// Appends (number, translator) to the registry. A NULL translator is ignored;
// a repeated number is tried after the earlier ones.
void register_status_translator(int number, StatusTranslator translator);

// The text of any code, never NULL: a registered translator's text, else the
// category's title, else "generic error code", "unrecognized status code
// value" or "integer is not a status code".
const char* status_string(int code);

// The library's own texts (translator 0); NULL for a code with a non-zero
// translator number or not in the library's table.
const char* basic_status_string(int code);
