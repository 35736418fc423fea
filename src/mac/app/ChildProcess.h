// Running a helper program from the application: the administrator-rights
// issuer through pkexec and the uninstall script. The child gets the
// application's environment, its own standard input and output pipes, and no
// other descriptor of the application.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What one run left behind.
struct ChildOutcome {
  // The exit status; 128 + the signal when a signal ended it; -1 when it
  // could not be started or waited for.
  int status = -1;
  // Standard output, at most the limit given to run_child.
  std::string out;
};

// Runs argv[0] (a path, not searched for) with argv, writes input to its
// standard input (then closes it), collects at most maxOut bytes of its
// standard output and waits for it to end. Standard error is the
// application's. Blocks the calling thread until the child ends. False when
// it could not be started (outcome.status -1).
bool run_child(ChildOutcome& outcome, const std::vector<std::string>& argv, const std::string& input,
               size_t maxOut);

// Starts argv like run_child, hands it input, and returns at once; a
// detached thread reaps the child. Standard output goes to /dev/null. False
// when it could not be started.
bool spawn_child_detached(const std::vector<std::string>& argv, const std::string& input);
