#pragma once

#include <chrono>
#include <string>
#include <vector>

// Running a built program as a user would, for end-to-end tests.

enum class StdoutTo { pipe, dev_full, closed };

struct Finished {
  std::string out;  // empty unless stdout went to a pipe
  std::string err;
  int exit_status;  // -1 when the process did not exit normally
};

// Runs argv[0] with the given arguments and environment and waits for it.
Finished run_process(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                     StdoutTo stdout_to);

// Runs argv[0] with the given arguments and stdout on a pseudo-terminal, as
// in an interactive shell, and returns the first `count` lines it shows
// there, or fewer if the time runs out; then kills it.
std::vector<std::string> first_terminal_lines(std::vector<std::string> const& argv, std::size_t count,
                                              std::chrono::seconds limit);
