// Child processes with captured output: the secrets tool, and the tests that
// run the real binary.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace base {

struct ProcessResult {
  bool started = false;  // false when the program could not be started at all
  bool exited = false;   // ended by exit() rather than by a signal
  int code = -1;         // the exit code when `exited`, else the signal number
  std::string out;
  std::string err;

  bool succeeded() const { return started && exited && code == 0; }
};

struct ProcessOptions {
  // The child's whole environment as NAME=value entries; when absent it
  // inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string input;  // written to the child's standard input, then closed
};

// Runs argv[0] (a path, not searched in PATH) with the given arguments and
// waits for it to end, with no time limit.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace base
