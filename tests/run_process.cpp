/*
 * Starts a program with posix_spawn, points its stdout at a pipe, a device, nothing or a
 * pseudo-terminal, gathers what it writes and reports how it ended. Each public function lists the
 * child's redirections as file actions, spawns, reads in the parent and then reaps the child, so
 * no zombie is left behind. With pipes, the parent must close its own writing ends after the spawn
 * and before reading, because a pipe reports its end only once every writer has closed it. A
 * failed system call that goes through check becomes a std::runtime_error.
 */
#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX defines environ but no header has to declare it.
extern "C" {
extern char** environ;
}

namespace {

// The pointers lead into the strings' own storage, so the vector passed in must outlive the result
// and stay unchanged. The cast only satisfies the char* const[] parameter of posix_spawn, which
// does not write to the strings.
std::vector<char*> c_strings(std::vector<std::string> const& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto const& s : strings) {
    result.push_back(const_cast<char*>(s.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

void check(bool ok, char const* what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

// The status macros are valid only after their matching test: exit(3) gives {3, 0}, death by
// SIGPIPE gives {-1, 13}.
Ending ending_of(int status) {
  if (WIFEXITED(status)) {
    return exited(WEXITSTATUS(status));
  }
  return WIFSIGNALED(status) ? killed_by(WTERMSIG(status)) : still_running;
}

Ending wait_for(pid_t pid) {
  int status = 0;
  check(waitpid(pid, &status, 0) == pid, "waitpid");
  return ending_of(status);
}

// Waits for the child until the deadline; a child still running then is
// killed, and reported as still running.
Ending wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs and its pid once it has ended. Asking
    // before looking at the clock gives a child that has already ended its real ending even when
    // the deadline has passed.
    pid_t const waited = waitpid(pid, &status, WNOHANG);
    check(waited >= 0, "waitpid");
    if (waited == pid) {
      return ending_of(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child; its status is dropped, since it would report this function's own
      // SIGKILL as the program's ending.
      wait_for(pid);
      return still_running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts argv[0] with SIGPIPE at its default action whatever the test's own
// is (a test runner may ignore it, and an ignored signal stays ignored across
// exec), so that the child meets a closed pipe as it would from a shell.
pid_t spawn(std::vector<std::string> const& argv, char* const* envp, posix_spawn_file_actions_t const& actions) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // The signal set takes effect only with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  auto args = c_strings(argv);
  pid_t pid = 0;
  // argv must not be empty, and args[0] is used as a path, without a search through PATH. Failure
  // comes back as the return value, so it is checked after the attributes have been released.
  int const spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp);
  posix_spawnattr_destroy(&attributes);
  check(spawned == 0, "posix_spawn");
  return pid;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Ending const& ending) {
  if (ending.signal != 0) {
    return out << "killed by signal " << ending.signal << " (" << strsignal(ending.signal) << ")";
  }
  if (ending.exit_status >= 0) {
    return out << "exit status " << ending.exit_status;
  }
  return out << "still running";
}

Finished run_process(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                     StdoutTo stdout_to) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 do not
  // carry the flag. A child that inherited a reading end would never meet a broken pipe.
  check(pipe2(err.data(), O_CLOEXEC) == 0, "pipe");
  // In packet mode (O_DIRECT) each read returns what one write wrote, so
  // the reads count the program's writes whatever the scheduling; to the
  // program it is a pipe like any other.
  if (stdout_to == StdoutTo::pipe || stdout_to == StdoutTo::pipe_without_reader) {
    check(pipe2(out.data(), O_CLOEXEC | O_DIRECT) == 0, "pipe");
  }
  if (stdout_to == StdoutTo::pipe_without_reader) {
    // Closed before the spawn, so even the child's first write finds no reader. The -1 keeps this
    // end out of the poll list below.
    close(out[0]);
    out[0] = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (stdout_to) {
    case StdoutTo::pipe:
    case StdoutTo::pipe_without_reader:
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      break;
    case StdoutTo::dev_full:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutTo::closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  auto envp = c_strings(env);
  pid_t const pid = spawn(argv, envp.data(), actions);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (out[1] >= 0) {
    close(out[1]);
  }

  // Drain both pipes together so that neither can fill up and stall the child.
  Finished result{};
  std::vector<pollfd> fds{{err[0], POLLIN, 0}};
  if (out[0] >= 0) {
    fds.push_back({out[0], POLLIN, 0});
  }
  std::size_t open_fds = fds.size();
  while (open_fds > 0) {
    check(poll(fds.data(), fds.size(), -1) >= 0, "poll");
    for (auto& p : fds) {
      // poll skips negative descriptors, which is how a finished pipe stays in the list without
      // being read again.
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      // A packet is at most PIPE_BUF bytes; a smaller buffer would drop the rest.
      std::array<char, PIPE_BUF> buffer{};
      ssize_t const n = read(p.fd, buffer.data(), buffer.size());
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
      } else if (p.fd == err[0]) {
        result.err.append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        result.out.append(buffer.data(), static_cast<std::size_t>(n));
        // With a PIPE_BUF of 4096, one write of 10,000 bytes arrives as packets of 4096, 4096 and
        // 1808 and counts 3.
        ++result.out_writes;
      }
    }
  }
  // Waiting comes after draining: a child blocked on a full pipe would never end.
  result.ending = wait_for(pid);
  return result;
}

AfterFirstLine close_after_first_line(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                      std::chrono::seconds limit) {
  std::array<int, 2> out{-1, -1};
  check(pipe2(out.data(), O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto envp = c_strings(env);
  pid_t const pid = spawn(argv, envp.data(), actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  AfterFirstLine result{"", still_running};
  std::string line;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The cast to milliseconds truncates, so less than 1 ms left counts as none. Testing for that
    // first also keeps a negative timeout, which means no limit, from reaching poll.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    std::array<char, 256> buffer{};
    ssize_t const n = read(out[0], buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    line.append(buffer.data(), static_cast<std::size_t>(n));
    // A line may arrive over several reads, so the search runs on all the text so far. Output that
    // ends without a newline leaves first_line empty.
    if (auto const end = line.find('\n'); end != std::string::npos) {
      result.first_line = line.substr(0, end);
      break;
    }
  }
  // Must precede the wait, so that the child's further writes meet a closed pipe. The wait then
  // gets only what the reading left of the limit.
  close(out[0]);
  result.ending = wait_until(pid, deadline);
  return result;
}

std::vector<std::string> first_terminal_lines(std::vector<std::string> const& argv, std::size_t count,
                                              std::chrono::seconds limit) {
  int const master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pseudo-terminal");
  char const* const slave_name = ptsname(master);
  check(slave_name != nullptr, "ptsname");
  // Held open here too, so the terminal stays up however the child ends.
  int const slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(slave >= 0, "open pseudo-terminal");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  // The child gets the test's own environment here.
  pid_t const pid = spawn(argv, environ, actions);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<std::string> lines;
  std::string partial;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < count) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    std::array<char, 256> buffer{};
    ssize_t const n = read(master, buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    for (char c : std::string_view(buffer.data(), static_cast<std::size_t>(n))) {
      if (c == '\n') {
        lines.push_back(partial);
        partial.clear();
      } else if (c != '\r') {  // the terminal shows each newline as \r\n
        partial.push_back(c);
      }
    }
  }
  // A child that has already ended keeps its pid until it is waited for, so the signal cannot
  // reach another process.
  kill(pid, SIGKILL);
  wait_for(pid);
  close(slave);
  close(master);
  // One read can complete several lines: with count 2, reading "1\r\n2\r\n3\r\n" at once stores
  // three, and the third is cut here.
  if (lines.size() > count) {
    lines.resize(count);
  }
  return lines;
}
