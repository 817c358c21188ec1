#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// Running a built program as a user would, for end-to-end tests.

// Where the program's stdout goes: a pipe that the test reads; a pipe whose
// reading end is closed before the program starts, as when the command after
// it in a shell pipeline has already gone; /dev/full; or nowhere (closed).
enum class StdoutTo { pipe, pipe_without_reader, dev_full, closed };

// How a process ended: by exit(), or killed by a signal, which a shell
// reports as 128 + the signal's number; or neither, when it was still
// running at a test's time limit and the test killed it.
struct Ending {
  int exit_status;  // -1 when the process did not exit
  int signal;       // the signal that killed it, 0 when it exited
  bool operator==(Ending const&) const = default;
};
constexpr Ending exited(int status) { return {status, 0}; }
constexpr Ending killed_by(int signal) { return {-1, signal}; }
constexpr Ending still_running{-1, 0};
// "exit status 1", "killed by signal 13 (Broken pipe)", "still running".
std::ostream& operator<<(std::ostream& out, Ending const& ending);

struct Finished {
  std::string out;  // empty unless stdout went to a pipe
  std::string err;
  Ending ending;
  // The writes that made out, when stdout went to a pipe (one of more than
  // PIPE_BUF bytes counts once for each PIPE_BUF): 1 when the whole output
  // arrived at once.
  std::size_t out_writes;
};

// Runs argv[0] with the given arguments and environment and waits for it.
// The child starts with SIGPIPE at its default action, as from a shell.
Finished run_process(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                     StdoutTo stdout_to);

struct AfterFirstLine {
  std::string first_line;  // without its newline; empty if none came in time
  Ending ending;
};

// Runs argv[0] with the given arguments and environment, stdout into a pipe,
// and SIGPIPE at its default action; reads until the first line has come,
// then closes the reading end, as `program | head -n 1` does, and waits for
// the program to end. Both waits together give up after `limit`; a program
// still running then is killed.
AfterFirstLine close_after_first_line(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                      std::chrono::seconds limit);

// Runs argv[0] with the given arguments and stdout on a pseudo-terminal, as
// in an interactive shell, and returns the first `count` lines it shows
// there, or fewer if the time runs out; then kills it.
std::vector<std::string> first_terminal_lines(std::vector<std::string> const& argv, std::size_t count,
                                              std::chrono::seconds limit);
