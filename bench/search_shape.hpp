#pragma once

// The partner count of totient-search-shape: src/main.cpp itself, with the
// shipped bound and interval, built with this count in place of the real one.
// It records every call and, once main has returned, says whether main
// examined every n from 1 through the bound - 1, once each, in increasing
// order, with each progress line printed just before its multiple is
// examined and nothing written before the end, as the standard buffering
// into a file does: exit status 0, or "wrong: ..." lines and status 1.
//
// main's standard output goes to a file in memory, so that at each call the
// stream's position (ftell: what main has printed so far, buffered or not)
// and the file's size (what has reached it) can be read.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "search.hpp"

namespace search_shape {

struct Recording {
  int verdict = -1;  // the program's own standard output, for what it finds
  int output = -1;   // the file in memory that main's standard output goes to
  std::uint32_t calls = 0;
  std::uint32_t last = 0;          // the n of the call before
  long progress_bytes = 0;         // the progress lines' bytes through the last n
  bool in_order = true;            // every call so far examined the n after the one before
  bool progress_right = true;
  bool nothing_written = true;
  bool wrong = false;
};

inline Recording& recording() {
  static Recording state;
  return state;
}

inline void wrong(std::string const& what) {
  recording().wrong = true;
  dprintf(recording().verdict, "wrong: %s\n", what.c_str());
}

inline std::string progress_line(std::uint32_t n) {
  return std::to_string(n) + "\n";
}

// What main must print: the progress line of every multiple of the interval
// below the bound, then, as every n counts 1 here, so that each ratio is n
// itself and beats all before it, the last n main compared.
inline std::string expected_output() {
  std::string text;
  for (std::uint32_t n = progress_interval; n < search_bound; n += progress_interval) {
    text += progress_line(n);
  }
  std::uint32_t const last = search_bound - 1;
  return text + "number: " + std::to_string(last) + "\nratio : " + std::to_string(last) + ".000000\n";
}

inline std::string read_all(int file) {
  std::string text;
  char block[4096];
  for (off_t at = 0;;) {
    ssize_t const got = pread(file, block, sizeof block, at);
    if (got <= 0) {
      return text;
    }
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
}

// The first line where the two texts differ, shown in both.
inline std::string first_difference(std::string const& got, std::string const& expected) {
  std::size_t at = 0;
  std::size_t line = 1;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
    if (got[at] == '\n') {
      ++line;
    }
    ++at;
  }
  std::size_t start = at == 0 ? std::string::npos : got.rfind('\n', at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  auto const line_of = [start](std::string const& text) {
    if (start >= text.size()) {
      return std::string("nothing");
    }
    std::string quoted(1, '"');
    quoted.append(text, start, text.find('\n', start) - start);
    return quoted + '"';
  };
  return "line " + std::to_string(line) + " is " + line_of(got) + ", not " + line_of(expected);
}

// After main has returned: what the calls and the output show, and the
// status.
inline void judge() {
  Recording& state = recording();
  std::fflush(stdout);
  std::uint32_t const last = search_bound - 1;
  if (state.calls == 0) {
    wrong("main never called the partner count");
  } else if (state.in_order && state.last != last) {
    wrong("main stopped after n = " + std::to_string(state.last) + ", short of " + std::to_string(last));
  }
  std::string const output = read_all(state.output);
  std::string const expected = expected_output();
  if (output != expected) {
    wrong("main printed otherwise than the progress lines and the last n compared: " +
          first_difference(output, expected));
  }
  if (!state.wrong) {
    dprintf(state.verdict,
            "main examined every n from 1 through %u once each, in increasing order, the progress line of each "
            "multiple of %i printed just before it is examined, nothing written before the end\n",
            last, progress_interval);
  }
  std::_Exit(state.wrong ? 1 : 0);
}

// Before main starts, so that every byte it writes is seen.
[[gnu::constructor]] inline void start() {
  Recording& state = recording();
  state.verdict = dup(STDOUT_FILENO);
  state.output = memfd_create("main's standard output", 0);
  if (state.verdict < 0 || state.output < 0 || dup2(state.output, STDOUT_FILENO) < 0) {
    std::perror("totient-search-shape: cannot send main's standard output to a file in memory");
    std::_Exit(2);
  }
  std::atexit(judge);
}

}  // namespace search_shape

// Every n counts 1: the real count would take the whole run's hour.
inline std::uint32_t record_partner_count(std::uint32_t n) {
  using namespace search_shape;
  Recording& state = recording();
  ++state.calls;
  if (state.in_order && n != state.last + 1) {
    state.in_order = false;
    wrong(state.calls == 1 ? "main examined first n = " + std::to_string(n) + ", not 1"
                           : "after n = " + std::to_string(state.last) + " main examined n = " + std::to_string(n) +
                                 ", not " + std::to_string(state.last + 1));
  }
  // The progress lines' bytes are followed only while the order holds: once
  // it breaks, main has already failed.
  if (state.in_order && state.progress_right) {
    if (n % progress_interval == 0) {
      state.progress_bytes += static_cast<long>(progress_line(n).size());
    }
    long const printed = std::ftell(stdout);
    if (printed != state.progress_bytes) {
      state.progress_right = false;
      wrong(printed < state.progress_bytes
                ? "n = " + std::to_string(n) + " was examined before its progress line was printed"
                : "before n = " + std::to_string(n) + " was examined, main had printed " + std::to_string(printed) +
                      " bytes, more than the " + std::to_string(state.progress_bytes) +
                      " of the progress lines through it");
    }
  }
  struct stat file {};
  if (state.nothing_written && fstat(state.output, &file) == 0 && file.st_size > 0) {
    state.nothing_written = false;
    wrong("main's output reached the file before n = " + std::to_string(n) +
          " was examined: the program flushed it or changed stdio's buffering");
  }
  state.last = n;
  return 1;
}
