// The timing gate: the program's kernel against the previous kernel
// (bench/previous_coprime.hpp, frozen), in one process, over the width
// windows of 16 to 20 bits (bench/windows.hpp), which hold all but 0.2% of a
// complete run's tests. The previous kernel has the program's shape, the same
// step and prefix lengths in front of the same loop, so what else runs on the
// host slows it as it slows the program, where the single-chain and plain
// yardsticks slow less.
//
// Each kernel's partner count is built at eight code positions. A round
// takes, for each width and position, one pass of each kernel over the
// window, adjacent, the order swapped from one position and one round to the
// next (bench/timing.hpp). Each round and position gives a complete run's
// time for each kernel, the widths' ns per test weighted by their share of
// the run's tests, and their ratio; the figure is the median over positions
// of the median over rounds of previous / program. It fails (status 1) when
// the figure is below MARGIN or when any count of either kernel differs from
// the totient. Its seven rounds by default take seconds, short enough for
// every CI run.
//
//   totient-speed-gate MARGIN [ROUNDS]   (ROUNDS 1 to 99, default 7)
//
// Run by tests/check_speed.sh, which reads the margin from
// tests/speed-gate-margin.txt.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "baselines.hpp"
#include "timing.hpp"
#include "windows.hpp"

namespace {

constexpr int gate_narrowest = 16;
constexpr int gate_widest = widest_width;

bool read_margin(char const* text, double& margin) {
  char* end = nullptr;
  margin = std::strtod(text, &end);
  return end != text && *end == '\0' && margin > 0 && margin < 10;
}

bool read_rounds(char const* text, int& rounds) {
  char* end = nullptr;
  long const value = std::strtol(text, &end, 10);
  rounds = static_cast<int>(value);
  return end != text && *end == '\0' && value >= 1 && value <= 99;
}

}  // namespace

int main(int argc, char** argv) {
  double margin = 0;
  int rounds = 7;
  if (argc < 2 || argc > 3 || !read_margin(argv[1], margin) || (argc == 3 && !read_rounds(argv[2], rounds))) {
    std::fprintf(stderr, "usage: %s MARGIN [ROUNDS]   (MARGIN such as 0.95; ROUNDS 1 to 99, default 7)\n", argv[0]);
    return 2;
  }
  Contender const program{"the program's kernel", placed_counts<is_coprime>()};
  Contender const before{"the previous kernel", placed_counts<previous_is_coprime>()};

  std::vector<Window> windows;
  std::vector<double> shares;
  std::vector<std::vector<std::uint32_t>> expected;
  for (int bits = gate_narrowest; bits <= gate_widest; ++bits) {
    windows.push_back(width_window(bits));
    shares.push_back(run_share(bits));
    expected.push_back(expected_counts(windows.back()));
  }
  // A pass of each at the first position, not kept: the first pass runs
  // code and touches pages that later passes find ready.
  for (std::size_t w = 0; w < windows.size(); ++w) {
    checked_ns_per_test(program.at[0], windows[w], expected[w], program.name);
    checked_ns_per_test(before.at[0], windows[w], expected[w], before.name);
  }
  std::vector<PairTimes> times(windows.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t w = 0; w < windows.size(); ++w) {
      time_pair_round(program, before, windows[w], expected[w], round, times[w]);
    }
  }

  // A complete run's time a test, [position][round], for each kernel.
  std::vector<std::vector<double>> program_run(position_count, std::vector<double>(rounds));
  std::vector<std::vector<double>> before_run(position_count, std::vector<double>(rounds));
  for (std::size_t p = 0; p < position_count; ++p) {
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t w = 0; w < windows.size(); ++w) {
        program_run[p][r] += shares[w] * times[w].a[p][r];
        before_run[p][r] += shares[w] * times[w].b[p][r];
      }
    }
  }

  std::printf("previous_over_program: the previous kernel's time over the program's, median over %zu code positions "
              "of the median over %d rounds (lowest, highest: the lowest and highest position's); share_percent: "
              "the width's share of a complete run's tests; the run's ns are per test, weighted by share\n",
              position_count, rounds);
  std::printf("%-5s %7s %7s %13s %10s %11s %21s %7s %7s\n", "width", "first", "last", "share_percent", "program_ns",
              "previous_ns", "previous_over_program", "lowest", "highest");
  for (std::size_t w = 0; w < windows.size(); ++w) {
    Spread const ratio = spread_of(ratio_by_position(times[w].b, times[w].a));
    std::printf("%-5d %7u %7u %13.2f %10.3f %11.3f %21.3f %7.3f %7.3f\n", gate_narrowest + static_cast<int>(w),
                windows[w].first, windows[w].first + windows[w].numbers, 100.0 * shares[w],
                spread_of(median_by_position(times[w].a)).median, spread_of(median_by_position(times[w].b)).median,
                ratio.median, ratio.lowest, ratio.highest);
  }
  Spread const run = spread_of(ratio_by_position(before_run, program_run));
  double shown = 0;
  for (double const share : shares) {
    shown += share;
  }
  bool const ok = run.median >= margin;
  std::printf("%-5s %7s %7s %13.2f %10.3f %11.3f %21.3f %7.3f %7.3f\n", "run", "-", "-", 100.0 * shown,
              spread_of(median_by_position(program_run)).median / shown,
              spread_of(median_by_position(before_run)).median / shown, run.median, run.lowest, run.highest);
  std::printf("the run's previous / program: %.3f, margin %.3f: %s\n", run.median, margin, ok ? "ok" : "TOO SLOW");
  return ok ? 0 : 1;
}
