// vornix's command table and the run of one command: each run takes one
// word from a fixed table of 21, checks the token of a protected word,
// runs the word's handler (ToolCommands.h) and ends with its result as the
// exit status, logging the run to helper.log.
#pragma once

#include <string>

// One row of the command table.
struct CommandDispatch {
  const char* name;  // the command word, compared exactly
  int minArgs;       // the least argument count, program name included
  const char* right; // the right a protected word needs; "" for none
  int (*handler)(int argc, const char** argv);

  // Runs the handler: at once without a right; with one, only when argc is
  // at least 3 and validate_auth(argv[2], right) grants it, else 5.
  int exec(int argc, const char** argv) const;
  bool is_protected() const { return right != nullptr && *right != '\0'; }
};

constexpr int kCommandCount = 21;
extern const CommandDispatch g_Commands[kCommandCount];

// The first row, in table order, whose word equals argv[1] exactly and whose
// least count argc reaches (argc at least 2); null when none.
const CommandDispatch* find_command(int argc, const char** argv);

// True when word names a protected word in any letter case.
bool names_protected_word(const char* word);

// The text of the "incoming command: " line: "vornix(argc=<argc>)", then a
// blank and each argument from argv[1] on. The token never shows: when
// argv[1] names a protected word in any letter case, argv[2] is "<auth>";
// every other argument is redacted as a logged word (Secrets.h), the
// secret query values of a URL in it up to their "&" or "#" even when they
// hold blanks or quotes.
void incoming_command_text(std::string& out, int argc, const char** argv);

// One run of the tool: the exit status.
int tool_main(int argc, const char** argv);
