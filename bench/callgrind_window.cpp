// The program's search over some n, first <= n < last in steps of stride (1
// unless given), with one kernel, for valgrind's callgrind: each kernel's
// window is one [[gnu::noinline]] function named window_<kernel>, so that
// --toggle-collect='*window_<kernel>*' counts the instructions of that
// window's partner loops and nothing else (not start-up, argument parsing or
// output). The loop over n keeps the best ratio as src/main.cpp does and
// stops below the program's bound. The program's kernel is the shipped
// partner loop itself: window_program calls count_coprime_partners, which
// both g++ and clang++ keep out of line here as in totient-ratio, where main
// calls it for every n; the speed guards (tests/speed/counts.py) count that
// function alone and require it, instruction for instruction, to be the one
// totient-ratio holds. The yardsticks' partner loops are expanded in their
// window functions.
//
//   build/release/totient-callgrind-window KERNEL FIRST LAST [STRIDE]
//     KERNEL: program (is_coprime), single-chain or plain (bench/baselines.hpp);
//     2 <= FIRST <= LAST <= 1,000,000; 1 <= STRIDE
//
// Prints the tests made (the partners 2..n-1 of every n), the both-even pairs
// among them and the best n, so that a script can divide callgrind's count.
// Run by bench/lab counts, which gives the time it takes, and by
// tests/speed/counts.py, which also runs the two commands that
// need no valgrind:
//
//   build/release/totient-callgrind-window classes
//     each width class of the n below the run's bound, "BITS FIRST LAST
//     STRIDE", n from FIRST below LAST by STRIDE (bench/windows.hpp's
//     width_class);
//   build/release/totient-callgrind-window check FIRST LAST [STRIDE]
//     the shipped partner loop's count for each of those n against the
//     totient found by trial division: "wrong N COUNTED TOTIENT" for each
//     that differs, and exit status 1 when one does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselines.hpp"
#include "command_line.hpp"
#include "search.hpp"
#include "totient.hpp"
#include "windows.hpp"

constexpr std::uint32_t bound = run_bound;

[[gnu::noinline]] std::int32_t window_program(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
  Best best{};
  for (std::uint32_t n = first; n < last && n < bound; n += stride) {
    best = keep_best(best, static_cast<std::int32_t>(n), count_coprime_partners(n));
  }
  return best.number;
}

[[gnu::noinline]] std::int32_t window_single_chain(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
  Best best{};
  for (std::uint32_t n = first; n < last && n < bound; n += stride) {
    best = keep_best(best, static_cast<std::int32_t>(n), count_partners_with<single_chain_is_coprime>(n));
  }
  return best.number;
}

[[gnu::noinline]] std::int32_t window_plain(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
  Best best{};
  for (std::uint32_t n = first; n < last && n < bound; n += stride) {
    best = keep_best(best, static_cast<std::int32_t>(n), count_partners_with<plain_is_coprime>(n));
  }
  return best.number;
}

// Through a pointer the compiler cannot see through, so that the count is
// made by the out-of-line count_coprime_partners that the budget counts, not
// by a copy expanded here.
int check_counts(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
  std::uint32_t (*volatile const counted)(std::uint32_t) = count_coprime_partners;
  int wrong = 0;
  for (std::uint32_t n = first; n < last && n < bound; n += stride) {
    std::uint32_t const count = counted(n);
    if (count != totient(n)) {
      std::printf("wrong %u %u %u\n", n, count, totient(n));
      wrong = 1;
    }
  }
  return wrong;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "classes") == 0) {
    for (int bits = narrowest_width; bits <= widest_width; ++bits) {
      WidthClass const c = width_class(bits);
      std::printf("%d %u %u %u\n", c.bits, c.low, c.high, c.stride);
    }
    return 0;
  }
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t stride = 1;
  if ((argc != 4 && argc != 5) || !read_number(argv[2], bound, first) || !read_number(argv[3], bound, last) ||
      (argc == 5 && !read_number(argv[4], bound, stride)) || first < 2 || last < first || stride < 1) {
    std::fprintf(stderr,
                 "usage: %s program|single-chain|plain|check FIRST LAST [STRIDE]   (2 <= FIRST <= LAST <= %u, 1 <= "
                 "STRIDE), or %s classes\n",
                 argv[0], bound, argv[0]);
    return 2;
  }
  std::int32_t (*window)(std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
  if (std::strcmp(argv[1], "check") == 0) {
    return check_counts(first, last, stride);
  }
  if (std::strcmp(argv[1], "program") == 0) {
    window = window_program;
  } else if (std::strcmp(argv[1], "single-chain") == 0) {
    window = window_single_chain;
  } else if (std::strcmp(argv[1], "plain") == 0) {
    window = window_plain;
  } else {
    std::fprintf(stderr, "%s: unknown kernel '%s'\n", argv[0], argv[1]);
    return 2;
  }
  std::uint64_t tests = 0;
  std::uint64_t both_even = 0;
  for (std::uint64_t n = first; n < last; n += stride) {
    tests += n - 2;
    // The even partners 2, 4, ..., below n.
    both_even += n % 2 == 0 ? (n - 2) / 2 : 0;
  }
  std::int32_t const best = window(first, last, stride);
  std::printf("tests %llu both_even %llu best %i\n", static_cast<unsigned long long>(tests),
              static_cast<unsigned long long>(both_even), best);
  return 0;
}
