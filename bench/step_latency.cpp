// What limits the coprimality test, in processor cycles: one Stein step's
// latency, one test's latency, and one test's time when consecutive tests are
// free to overlap, each against a clock calibrated in the same process by a
// chain of dependent ADDs (one cycle each on every x86-64 core in use). This
// machine gives no performance counters, so cycles are read off that clock.
// It also counts the steps the headline windows' pairs take.
//
//   build/release/totient-step-latency [ROUNDS]          (default 11: about 10 s)
//   build/release/totient-step-latency probes [ROUNDS]   (default 5: about 40 s)
//
// Every figure is measured once a round, in turn, and the median over rounds
// is printed; cycle figures divide each time by the same round's ADD time.
// bench/README.md gives the columns each mode prints.
//
// The probes mode asks which resource of the core the test runs out of: it
// inserts a few instructions of one kind into every step of a copy of the
// kernel and times that against the unchanged step, in the high window, at
// each code position. An instruction that costs nothing found a free slot;
// one that costs time competes for what binds. See probes() for the kinds.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <iterator>
#include <vector>

#include "baselines.hpp"
#include "command_line.hpp"
#include "processor.hpp"
#include "search.hpp"
#include "timing.hpp"
#include "windows.hpp"

namespace {

#if TOTIENT_ASM_STEP

constexpr int chain_length = 1'000'000;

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
  asm(TOTIENT_STEIN_STEP_ASM_WITH("bsf") : TOTIENT_STEIN_STEP_OUTPUTS : TOTIENT_STEIN_STEP_INPUTS : "cc");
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

// ns per test over the window; stops the program if a count is wrong.
double ns_per_test(Count count, Window const& w, std::vector<std::uint32_t> const& expected) {
  std::vector<std::uint32_t> counts(w.numbers);
  auto const started = Clock::now();
  for (std::uint32_t i = 0; i < w.numbers; ++i) {
    counts[i] = count(w.first + i);
  }
  double const ns = nanoseconds_since(started);
  if (counts != expected) {
    std::printf("a kernel's count over %s is wrong\n", window_label(w).c_str());
    std::exit(1);
  }
  return ns / static_cast<double>(tests_in(w));
}

// The steps the odd pairs of a window take (partners whose odd parts go
// into the GCD), and the share of them that go on past the prefix row that
// the raw n | j chooses.
struct Steps {
  double mean;
  double past_prefix;
};

Steps window_steps(Window const& w) {
  std::uint64_t pairs = 0;
  std::uint64_t steps = 0;
  std::uint64_t past = 0;
  for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
    for (std::uint32_t j = 2; j < n; ++j) {
      if (((n | j) & 1U) == 0) {
        continue;
      }
      int const s = steps_to_decide(n >> std::countr_zero(n), j >> std::countr_zero(j));
      ++pairs;
      steps += static_cast<std::uint64_t>(s);
      past += s > prefix_steps(n | j) ? 1 : 0;
    }
  }
  return {static_cast<double>(steps) / static_cast<double>(pairs),
          static_cast<double>(past) / static_cast<double>(pairs)};
}

// One kernel, its tests free to overlap and chained.
struct Kernel {
  char const* name;
  Count free;
  Count chained;
};

void print_figure(char const* figure, Window const* w, double value, char const* unit) {
  if (w == nullptr) {
    std::printf("%-26s %-7s %7s %7s %9.2f %s\n", figure, "-", "-", "-", value, unit);
  } else {
    std::printf("%-26s %-7s %7u %7u %9.2f %s\n", figure, w->name, w->first, w->first + w->numbers, value, unit);
  }
}

int latencies(int rounds) {
  Kernel const kernels[] = {
      {"program", count_coprime_partners, count_chained_with<is_coprime>},
      {"single_chain", count_partners_with<single_chain_is_coprime>, count_chained_with<single_chain_is_coprime>},
  };
  constexpr std::size_t kernel_count = std::size(kernels);
  constexpr std::size_t window_count = std::size(headline_windows);
  std::vector<std::vector<std::uint32_t>> expected;
  for (Window const& w : headline_windows) {
    expected.push_back(expected_counts(w));
  }

  std::vector<double> ghz;
  std::vector<double> tzcnt_step;
  std::vector<double> bsf_step;
  // [kernel][window], one a round.
  std::vector<std::vector<std::vector<double>>> free_cycles(kernel_count, std::vector<std::vector<double>>(window_count));
  auto chained_cycles = free_cycles;
  auto in_flight = free_cycles;
  for (int round = 0; round < rounds; ++round) {
    double const cycle = ns_per_add();
    ghz.push_back(1.0 / cycle);
    tzcnt_step.push_back(ns_per_step<stein_step_x86>() / cycle);
    bsf_step.push_back(ns_per_step<stein_step_bsf>() / cycle);
    for (std::size_t k = 0; k < kernel_count; ++k) {
      for (std::size_t w = 0; w < window_count; ++w) {
        double const free = ns_per_test(kernels[k].free, headline_windows[w], expected[w]);
        double const chained = ns_per_test(kernels[k].chained, headline_windows[w], expected[w]);
        free_cycles[k][w].push_back(free / cycle);
        chained_cycles[k][w].push_back(chained / cycle);
        in_flight[k][w].push_back(chained / free);
      }
    }
  }
  std::printf("medians of %d rounds; cycles from a chain of dependent ADDs in the same round\n", rounds);
  std::printf("%-26s %-7s %7s %7s %9s %s\n", "figure", "window", "first", "last", "value", "unit");
  print_figure("clock", nullptr, median(ghz), "GHz");
  print_figure("step_tzcnt", nullptr, median(tzcnt_step), "cycles");
  print_figure("step_bsf", nullptr, median(bsf_step), "cycles");
  for (Window const& w : headline_windows) {
    Steps const s = window_steps(w);
    print_figure("steps_per_odd_pair", &w, s.mean, "steps");
    print_figure("past_prefix", &w, 100.0 * s.past_prefix, "percent");
  }
  for (std::size_t k = 0; k < kernel_count; ++k) {
    for (std::size_t w = 0; w < window_count; ++w) {
      std::string const name = kernels[k].name;
      print_figure((name + "_free").c_str(), &headline_windows[w], median(free_cycles[k][w]), "cycles_per_test");
      print_figure((name + "_chained").c_str(), &headline_windows[w], median(chained_cycles[k][w]),
                   "cycles_per_test");
      print_figure((name + "_in_flight").c_str(), &headline_windows[w], median(in_flight[k][w]), "tests");
    }
  }
  return 0;
}

// The program's step with probe instructions inserted: before, ahead of its
// first instruction, and after, behind its last. The probes may use k, a
// value ready from the start of the test and never on the step's chain (the
// test's n | j, which stein_decide hands each step as wider), and t1 and t2,
// two free registers. The step's flags are written by its own
// subtractions before they are read, so no probe feeds the chain.
#define PROBED_STEP(before, after)                                                         \
  std::uint32_t back = 0;                                                                  \
  std::uint32_t distance = 0;                                                              \
  std::uint32_t zeros = 0;                                                                 \
  std::uint32_t t1 = 0;                                                                    \
  std::uint32_t t2 = 0;                                                                    \
  asm(before TOTIENT_STEIN_STEP_ASM after                                                  \
      : TOTIENT_STEIN_STEP_OUTPUTS, [t1] "=&r"(t1), [t2] "=&r"(t2)                          \
      : TOTIENT_STEIN_STEP_INPUTS, [k] "r"(k)                                               \
      : "cc");                                                                             \
  x = distance

#define NOP "nop\n\t"
// Two copies of a value off the chain: renamed away on cores that eliminate moves.
#define COPIES "mov {%[k], %[t1]|%[t1], %[k]}\n\tmov {%[t1], %[t2]|%[t2], %[t1]}\n\t"
// An ALU operation whose input is ready at once; its flags are never read.
#define READY_ALU "test %[k], %[k]\n\t"
// A branch on a value ready at once, never taken (k is n | j, not 0). The core
// fuses the test with the jump into one operation.
#define READY_BRANCH "test %[k], %[k]\n\tjz 1f\n1:\n\t"
// An ALU operation that waits for the step's result; its flags are never read.
#define WAITING_ALU "\n\ttest %[distance], %[distance]"
// A branch that waits for the step's result, never taken: the new x is
// below max(x, y), and both are at most n | j.
#define WAITING_BRANCH "\n\tcmp {%[k], %[distance]|%[distance], %[k]}\n\tje 1f\n1:"

// A step in the form of the kernel's loop step (stein_decide), k in place of
// wider.
using ProbeStep = DecisionPart;

void reference_step(std::uint32_t /*k*/, std::uint32_t& x, std::uint32_t& y) { stein_step(x, y); }
void operands_only(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP("", ""); }
void one_nop(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(NOP, ""); }
void two_nops(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(NOP NOP, ""); }
void four_nops(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(NOP NOP NOP NOP, ""); }
void two_copies(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(COPIES, ""); }
void one_ready_alu(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(READY_ALU, ""); }
void two_ready_alu(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(READY_ALU READY_ALU, ""); }
void four_ready_alu(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) {
  PROBED_STEP(READY_ALU READY_ALU READY_ALU READY_ALU, "");
}
void one_ready_branch(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP(READY_BRANCH, ""); }
void two_ready_branches(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) {
  PROBED_STEP(READY_BRANCH READY_BRANCH, "");
}
void one_waiting_alu(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP("", WAITING_ALU); }
void two_waiting_alu(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) {
  PROBED_STEP("", WAITING_ALU WAITING_ALU);
}
void one_waiting_branch(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) { PROBED_STEP("", WAITING_BRANCH); }

// The steps of the prefix row that the high window's pairs take.
constexpr int high_prefix = prefix_steps(high_window.first);
static_assert(prefix_steps(high_window.first + high_window.numbers - 1) == high_prefix,
              "one prefix row serves the whole high window");

// The program's test for the high window's partners with Step for every
// step: the steps of their prefix row, then Step in the loop.
template <ProbeStep Step>
[[gnu::always_inline]] inline void probed_prefix(std::uint32_t k, std::uint32_t& x, std::uint32_t& y) {
#pragma GCC unroll 32
  for (int i = 0; i < high_prefix; ++i) {
    Step(k, x, y);
  }
}

template <ProbeStep Step>
[[gnu::always_inline]] inline int probe_is_coprime(std::uint32_t a, std::uint32_t b) {
  return is_coprime_with<probed_prefix<Step>, Step>(a, b);
}

struct Probe {
  char const* name;
  char const* description;
  std::vector<PlacedCount> at;
};

template <ProbeStep Step>
Probe probe(char const* name, char const* description) {
  return {name, description, placed_counts<probe_is_coprime<Step>>()};
}

// Each probe against the reference at the same code position, in adjacent
// passes over the high window, the order swapped from one position and one
// round to the next (bench/timing.hpp). The cost is the median over
// positions of the median over rounds of probe / reference, less 1.
int probes(int rounds) {
  Window const w = high_window;
  Contender const reference{"the program's step", placed_counts<probe_is_coprime<reference_step>>()};
  Probe const kinds[] = {
      probe<operands_only>("none", "none: the probes' operands only"),
      probe<one_nop>("nop_1", "1 NOP"),
      probe<two_nops>("nop_2", "2 NOPs"),
      probe<four_nops>("nop_4", "4 NOPs"),
      probe<two_copies>("copies_2", "2 register copies, off the chain"),
      probe<one_ready_alu>("ready_alu_1", "1 ALU op, ready at once"),
      probe<two_ready_alu>("ready_alu_2", "2 ALU ops, ready at once"),
      probe<four_ready_alu>("ready_alu_4", "4 ALU ops, ready at once"),
      probe<one_ready_branch>("ready_branch_1", "1 branch, ready at once"),
      probe<two_ready_branches>("ready_branch_2", "2 branches, ready at once"),
      probe<one_waiting_alu>("waiting_alu_1", "1 ALU op waiting on the chain"),
      probe<two_waiting_alu>("waiting_alu_2", "2 ALU ops waiting on the chain"),
      probe<one_waiting_branch>("waiting_branch_1", "1 branch waiting on the chain"),
  };
  auto const expected = expected_counts(w);
  std::vector<double> cycle;
  std::vector<PairTimes> times(std::size(kinds));
  for (int round = 0; round < rounds; ++round) {
    cycle.push_back(ns_per_add());
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      time_pair_round(reference, Contender{kinds[k].name, kinds[k].at}, w, expected, round, times[k]);
    }
  }
  std::vector<double> reference_ns;
  for (auto const& t : times) {
    for (auto const& by_round : t.a) {
      reference_ns.insert(reference_ns.end(), by_round.begin(), by_round.end());
    }
  }
  std::printf("instructions inserted in every step, %zu code positions, medians of %d rounds\n", position_count,
              rounds);
  std::printf("window: %s\n", window_label(w).c_str());
  std::printf("clock_ghz: %.2f\n", 1.0 / median(cycle));
  std::printf("reference_ns_per_test: %.2f\n", median(reference_ns));
  std::printf("reference_cycles_per_test: %.1f\n", median(reference_ns) / median(cycle));
  std::printf("%-16s %12s %14s %15s  %s\n", "probe", "cost_percent", "lowest_percent", "highest_percent",
              "description");
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    Spread const cost = spread_of(ratio_by_position(times[k].b, times[k].a));
    std::printf("%-16s %+12.1f %+14.1f %+15.1f  %s\n", kinds[k].name, 100.0 * (cost.median - 1),
                100.0 * (cost.lowest - 1), 100.0 * (cost.highest - 1), kinds[k].description);
  }
  return 0;
}

#endif

int usage(char const* program) {
  std::fprintf(stderr, "usage: %s [ROUNDS]\n       %s probes [ROUNDS]   (ROUNDS 1 to 999)\n", program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool const probing = argc > 1 && std::strcmp(argv[1], "probes") == 0;
  int const first_number = probing ? 2 : 1;
  std::uint32_t rounds = probing ? 5 : 11;
  if (argc > first_number + 1 || (argc == first_number + 1 && (!read_number(argv[first_number], 999, rounds) || rounds < 1))) {
    return usage(argv[0]);
  }
  print_where_measured();
#if TOTIENT_ASM_STEP
  return probing ? probes(static_cast<int>(rounds)) : latencies(static_cast<int>(rounds));
#else
  std::puts("the latency figures are measured on the x86-64 assembly step only");
  return 0;
#endif
}
