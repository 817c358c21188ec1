// What limits the coprimality test, in processor cycles: one Stein step's
// latency, one test's latency, and one test's time when consecutive tests are
// free to overlap, each against a clock calibrated in the same process by a
// chain of dependent ADDs (one cycle each on every x86-64 core in use). This
// machine gives no performance counters, so cycles are read off that clock.
// It also counts the steps the headline windows' pairs take.
//
//   build/release/totient-step-latency [rounds]          (default 11: about 25 s)
//   build/release/totient-step-latency probes [rounds]   (default 5: about a minute)
//
// Every figure is measured once a round, in turn, and the median over rounds
// is printed; cycle figures divide each time by the same round's ADD time.
//
// The probes mode asks which resource of the core the test runs out of: it
// inserts a few instructions of one kind into every step of a copy of the
// kernel and times that against the unchanged step, in the high window. An
// instruction that costs nothing found a free slot; one that costs time
// competes for what binds. See probes() for the kinds.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "processor.hpp"
#include "search.hpp"

namespace {

#if defined(__x86_64__)

constexpr int chain_length = 1'000'000;

using Clock = std::chrono::steady_clock;

double nanoseconds_since(Clock::time_point started) {
  return std::chrono::duration<double, std::nano>(Clock::now() - started).count();
}

// A chain of dependent ADDs: ns per ADD is ns per cycle.
double ns_per_add() {
  std::uint32_t value = 0;
  std::uint32_t const one = 1;
  auto const started = Clock::now();
  for (int i = 0; i < chain_length / 100; ++i) {
    asm(".rept 100\n\tadd {%1, %0|%0, %1}\n\t.endr" : "+r"(value) : "r"(one));
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(value));
  return ns / chain_length;
}

// The program's step with BSF in place of TZCNT, as a processor without BMI1
// runs the program's bytes.
void stein_step_bsf(std::uint32_t& x, std::uint32_t& y) {
  std::uint32_t back = 0;
  std::uint32_t distance = 0;
  std::uint32_t zeros = 0;
  asm("mov {%[y], %[back]|%[back], %[y]}\n\t"
      "sub {%[x], %[back]|%[back], %[x]}\n\t"
      "bsf {%[back], %[zeros]|%[zeros], %[back]}\n\t"
      "mov {%[x], %[distance]|%[distance], %[x]}\n\t"
      "sub {%[y], %[distance]|%[distance], %[y]}\n\t"
      "cmovb {%[back], %[distance]|%[distance], %[back]}\n\t"
      "cmovb {%[x], %[y]|%[y], %[x]}\n\t"
      "shr {%%cl, %[distance]|%[distance], cl}"
      : [back] "=&r"(back), [distance] "=&r"(distance), [zeros] "=&c"(zeros), [y] "+r"(y)
      : [x] "r"(x)
      : "cc");
  x = distance;
}

// Steps chained on themselves: each step's input is the one before's output.
// Whatever the values (a finished pair stays where it is), the processor
// cannot start a step before the last one's result is there.
template <void (*Step)(std::uint32_t&, std::uint32_t&)>
double ns_per_step() {
  std::uint32_t x = 699'051;
  std::uint32_t y = 349'525;
  auto const started = Clock::now();
  for (int i = 0; i < chain_length / 10; ++i) {
#pragma GCC unroll 10
    for (int k = 0; k < 10; ++k) {
      Step(x, y);
    }
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(x), "r"(y));
  return ns / chain_length;
}

using Count = std::uint32_t (*)(std::uint32_t);

// ns per test over every partner of a window of 30 numbers from first.
double ns_per_test(Count count, std::uint32_t first) {
  std::uint64_t tests = 0;
  std::uint32_t sum = 0;
  auto const started = Clock::now();
  for (std::uint32_t n = first; n < first + 30; ++n) {
    sum += count(n);
    tests += n - 2;
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(sum));
  return ns / static_cast<double>(tests);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t const half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

// The steps the odd pairs of a window take (partners whose odd parts go
// into the GCD), and the share of them that go on past the prefix. The
// kernel takes its prefix row from the width of the raw n | j, that is the
// width of n, since j < n.
struct Steps {
  double mean;
  double past_prefix;
};

Steps window_steps(std::uint32_t first) {
  std::uint64_t pairs = 0;
  std::uint64_t steps = 0;
  std::uint64_t past = 0;
  for (std::uint32_t n = first; n < first + 30; ++n) {
    for (std::uint32_t j = 2; j < n; ++j) {
      if (((n | j) & 1U) == 0) {
        continue;
      }
      std::uint32_t const x = n >> std::countr_zero(n);
      std::uint32_t const y = j >> std::countr_zero(j);
      int const s = steps_to_decide(x, y);
      int length = 0;
      for (auto const& row : prefix_table) {
        if (static_cast<int>(std::bit_width(n | j)) < row.width_below) {
          length = row.steps;
          break;
        }
      }
      ++pairs;
      steps += static_cast<std::uint64_t>(s);
      past += s > length ? 1 : 0;
    }
  }
  return {static_cast<double>(steps) / static_cast<double>(pairs),
          static_cast<double>(past) / static_cast<double>(pairs)};
}

// One kernel in one window, its tests free to overlap and chained.
struct TestCase {
  char const* name;
  Count free;
  Count chained;
  std::uint32_t first;
};

// The program's step (stein_step_x86) with probe instructions inserted:
// before, ahead of its first instruction, and after, behind its last. The
// probes may use k, a value ready from the start of the test and never on
// the step's chain, and t1 and t2, two free registers. The step's flags are
// written by its own subtractions before they are read, so no probe feeds
// the chain.
#define PROBED_STEP(before, after)                                                        \
  std::uint32_t back = 0;                                                                 \
  std::uint32_t distance = 0;                                                             \
  std::uint32_t zeros = 0;                                                                \
  std::uint32_t t1 = 0;                                                                   \
  std::uint32_t t2 = 0;                                                                   \
  asm(before "mov {%[y], %[back]|%[back], %[y]}\n\t"                                      \
             "sub {%[x], %[back]|%[back], %[x]}\n\t"                                      \
             "tzcnt {%[back], %[zeros]|%[zeros], %[back]}\n\t"                            \
             "mov {%[x], %[distance]|%[distance], %[x]}\n\t"                              \
             "sub {%[y], %[distance]|%[distance], %[y]}\n\t"                              \
             "cmovb {%[back], %[distance]|%[distance], %[back]}\n\t"                      \
             "cmovb {%[x], %[y]|%[y], %[x]}\n\t"                                          \
             "shr {%%cl, %[distance]|%[distance], cl}" after                              \
      : [back] "=&r"(back), [distance] "=&r"(distance), [zeros] "=&c"(zeros), [y] "+r"(y), \
        [t1] "=&r"(t1), [t2] "=&r"(t2)                                                    \
      : [x] "r"(x), [k] "r"(k)                                                            \
      : "cc");                                                                            \
  x = distance

#define NOP "nop\n\t"
// Two copies of a value off the chain: renamed away on cores that eliminate moves.
#define COPIES "mov {%[k], %[t1]|%[t1], %[k]}\n\tmov {%[t1], %[t2]|%[t2], %[t1]}\n\t"
// An ALU operation whose input is ready at once; its flags are never read.
#define READY_ALU "test %[k], %[k]\n\t"
// A branch on a value ready at once, never taken (k is n, not 0). The core
// fuses the test with the jump into one operation.
#define READY_BRANCH "test %[k], %[k]\n\tjz 1f\n1:\n\t"
// An ALU operation that waits for the step's result; its flags are never read.
#define WAITING_ALU "\n\ttest %[distance], %[distance]"
// A branch that waits for the step's result, never taken: the new x is
// below max(x, y), and both are at most n.
#define WAITING_BRANCH "\n\tcmp {%[k], %[distance]|%[distance], %[k]}\n\tje 1f\n1:"

using ProbeStep = void (*)(std::uint32_t&, std::uint32_t&, std::uint32_t);

void reference_step(std::uint32_t& x, std::uint32_t& y, std::uint32_t /*k*/) { stein_step(x, y); }
void operands_only(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP("", ""); }
void one_nop(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(NOP, ""); }
void two_nops(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(NOP NOP, ""); }
void four_nops(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(NOP NOP NOP NOP, ""); }
void two_copies(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(COPIES, ""); }
void one_ready_alu(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(READY_ALU, ""); }
void two_ready_alu(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(READY_ALU READY_ALU, ""); }
void four_ready_alu(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) {
  PROBED_STEP(READY_ALU READY_ALU READY_ALU READY_ALU, "");
}
void one_ready_branch(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP(READY_BRANCH, ""); }
void two_ready_branches(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) {
  PROBED_STEP(READY_BRANCH READY_BRANCH, "");
}
void one_waiting_alu(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP("", WAITING_ALU); }
void two_waiting_alu(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) {
  PROBED_STEP("", WAITING_ALU WAITING_ALU);
}
void one_waiting_branch(std::uint32_t& x, std::uint32_t& y, std::uint32_t k) { PROBED_STEP("", WAITING_BRANCH); }

// The kernel for the high window's partners (a = n >= 3, 2 <= b < n), with
// Step for every step: the odd parts, the 16 steps of the prefix row for
// 20-bit pairs, single steps until y is 0 or 1, and the answer without a
// branch.
template <ProbeStep Step>
[[gnu::always_inline]] inline int probe_is_coprime(std::uint32_t a, std::uint32_t b) {
  if (((a | b) & 1U) == 0) {
    return 0;
  }
  std::uint32_t x = a >> trailing_zeros(a);
  std::uint32_t y = b >> trailing_zeros(b);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    Step(x, y, a);
  }
  while (y > 1) {
    Step(x, y, a);
  }
  return static_cast<int>(y | (x == 1 ? 1U : 0U));
}

constexpr int probe_position_step = 8;
constexpr std::size_t probe_positions = 8;

template <ProbeStep Step, int... I>
std::vector<Count> placed_probe(std::integer_sequence<int, I...> /*positions*/) {
  return {count_partners_placed<probe_is_coprime<Step>, I * probe_position_step>...};
}

struct Probe {
  char const* name;
  std::vector<Count> at;  // one count a code position
};

template <ProbeStep Step>
Probe probe(char const* name) {
  return {name, placed_probe<Step>(std::make_integer_sequence<int, probe_positions>{})};
}

// ns per test over the numbers from first, one count each; aborts if a
// count is not the expected one.
double checked_ns_per_test(Count count, std::uint32_t first, std::vector<std::uint32_t> const& expected) {
  std::vector<std::uint32_t> counts(expected.size());
  std::uint64_t tests = 0;
  auto const started = Clock::now();
  for (std::uint32_t i = 0; i < counts.size(); ++i) {
    counts[i] = count(first + i);
  }
  double const ns = nanoseconds_since(started);
  for (std::uint32_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != expected[i]) {
      std::fprintf(stderr, "count of %u: %u, the program's is %u\n", first + i, counts[i], expected[i]);
      std::abort();
    }
    tests += first + i - 2;
  }
  return ns / static_cast<double>(tests);
}

// Each probe against the reference at the same code position, in adjacent
// slices of about 50 ms, the order swapped from one probe to the next and
// from one round to the next. The cost is the median over positions of the
// median over rounds of probe / reference, less 1.
int probes(int rounds) {
  constexpr std::uint32_t first = 999'000;
  constexpr std::uint32_t numbers = 4;
  Probe const reference = probe<reference_step>("the program's step");
  Probe const kinds[] = {
      probe<operands_only>("none: the probes' operands only"),
      probe<one_nop>("1 NOP"),
      probe<two_nops>("2 NOPs"),
      probe<four_nops>("4 NOPs"),
      probe<two_copies>("2 register copies, off the chain"),
      probe<one_ready_alu>("1 ALU op, ready at once"),
      probe<two_ready_alu>("2 ALU ops, ready at once"),
      probe<four_ready_alu>("4 ALU ops, ready at once"),
      probe<one_ready_branch>("1 branch, ready at once"),
      probe<two_ready_branches>("2 branches, ready at once"),
      probe<one_waiting_alu>("1 ALU op waiting on the chain"),
      probe<two_waiting_alu>("2 ALU ops waiting on the chain"),
      probe<one_waiting_branch>("1 branch waiting on the chain"),
  };
  constexpr std::size_t kind_count = std::size(kinds);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = first; n < first + numbers; ++n) {
    expected.push_back(count_coprime_partners(n));
  }

  std::vector<double> cycle;
  std::vector<double> reference_ns;
  // [kind][position]: probe / reference, one a round.
  std::vector<std::vector<std::vector<double>>> ratio(kind_count, std::vector<std::vector<double>>(probe_positions));
  for (int round = 0; round < rounds; ++round) {
    cycle.push_back(ns_per_add());
    for (std::size_t p = 0; p < probe_positions; ++p) {
      for (std::size_t k = 0; k < kind_count; ++k) {
        double probed = 0;
        double unchanged = 0;
        if ((round + k) % 2 == 0) {
          unchanged = checked_ns_per_test(reference.at[p], first, expected);
          probed = checked_ns_per_test(kinds[k].at[p], first, expected);
        } else {
          probed = checked_ns_per_test(kinds[k].at[p], first, expected);
          unchanged = checked_ns_per_test(reference.at[p], first, expected);
        }
        reference_ns.push_back(unchanged);
        ratio[k][p].push_back(probed / unchanged);
      }
    }
  }

  std::printf("instructions inserted in every step, high window [%u, %u), %zu code positions, medians of %d rounds\n",
              first, first + numbers, probe_positions, rounds);
  std::printf("the program's step: %.2f ns, %.1f cycles a test (clock %.2f GHz)\n", median(reference_ns),
              median(reference_ns) / median(cycle), 1.0 / median(cycle));
  std::printf("%-34s %8s  %s\n", "inserted per step", "cost", "lowest and highest position");
  for (std::size_t k = 0; k < kind_count; ++k) {
    std::vector<double> by_position;
    for (auto const& rounds_at : ratio[k]) {
      by_position.push_back(median(rounds_at));
    }
    auto const [low, high] = std::minmax_element(by_position.begin(), by_position.end());
    std::printf("%-34s %+7.1f%%  %+.1f%% to %+.1f%%\n", kinds[k].name, 100.0 * (median(by_position) - 1),
                100.0 * (*low - 1), 100.0 * (*high - 1));
  }
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  print_where_measured();
#if defined(__x86_64__)
  if (argc > 1 && std::strcmp(argv[1], "probes") == 0) {
    return probes(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  }
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  constexpr auto program = count_coprime_partners;
  constexpr auto single_chain = count_partners_with<single_chain_is_coprime>;
  TestCase const cases[] = {
      {"program, high [999000, 999030)", program, count_chained_with<is_coprime>, 999'000},
      {"program, low [40000, 40030)", program, count_chained_with<is_coprime>, 40'000},
      {"single-chain, high", single_chain, count_chained_with<single_chain_is_coprime>, 999'000},
      {"single-chain, low", single_chain, count_chained_with<single_chain_is_coprime>, 40'000},
  };
  constexpr std::size_t case_count = std::size(cases);

  // Cycles a round: the TZCNT step, the BSF step, then free, chained and
  // chained over free for each case.
  std::vector<double> ghz;
  std::vector<double> tzcnt_step;
  std::vector<double> bsf_step;
  std::vector<std::vector<double>> free_cycles(case_count);
  std::vector<std::vector<double>> chained_cycles(case_count);
  std::vector<std::vector<double>> in_flight(case_count);
  for (int round = 0; round < rounds; ++round) {
    double const cycle = ns_per_add();
    ghz.push_back(1.0 / cycle);
    tzcnt_step.push_back(ns_per_step<stein_step_x86>() / cycle);
    bsf_step.push_back(ns_per_step<stein_step_bsf>() / cycle);
    for (std::size_t c = 0; c < case_count; ++c) {
      double const free = ns_per_test(cases[c].free, cases[c].first);
      double const chained = ns_per_test(cases[c].chained, cases[c].first);
      free_cycles[c].push_back(free / cycle);
      chained_cycles[c].push_back(chained / cycle);
      in_flight[c].push_back(chained / free);
    }
  }
  std::printf("clock, from a chain of dependent ADDs: %.2f GHz; medians of %d rounds\n", median(ghz), rounds);
  std::printf("one step chained on itself: %.2f cycles with TZCNT (the program's), %.2f with BSF\n",
              median(tzcnt_step), median(bsf_step));
  for (std::uint32_t const first : {999'000U, 40'000U}) {
    Steps const w = window_steps(first);
    std::printf("odd pairs of [%u, %u): %.2f steps on average, %.1f%% of them past the prefix\n", first,
                first + 30, w.mean, 100.0 * w.past_prefix);
  }
  std::printf("%-32s %13s %13s %15s\n", "cycles per test", "free", "chained", "tests in flight");
  for (std::size_t c = 0; c < case_count; ++c) {
    std::printf("%-32s %13.1f %13.1f %15.2f\n", cases[c].name, median(free_cycles[c]), median(chained_cycles[c]),
                median(in_flight[c]));
  }
  return 0;
#else
  (void)argc;
  (void)argv;
  std::puts("the latency figures are measured on x86-64 only");
  return 0;
#endif
}
