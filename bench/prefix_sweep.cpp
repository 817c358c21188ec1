// How long the fixed prefix of the GCD should be for operands of each bit
// width: times the partner count over the width window of each width from 8
// to 20 bits (bench/windows.hpp) with prefixes of fixed lengths 2 to 20, in
// alternating slices in one process, next to the single-chain yardstick, and
// prints the median ns per test of each. The program's prefix_table comes
// from here; widths above 20 would need n above one million, so they are not
// swept.
//
// Beside them, the program's test against the fixed prefix of its own row's
// length (prefix_steps), each at the eight code positions of
// bench/timing.hpp, the two at the same position in adjacent slices:
// printed as the median over positions of the median over rounds of
// program / row, and the lowest and highest position's. Each function sits
// at a code position of its own, which alone moves a loop by several per
// cent, so the program's time beside one length's, each at one position,
// would say more about where they sit than about the width test.
// bench/README.md gives the columns it prints.
//
//   build/release/totient-prefix-sweep [ROUNDS]   (default 5: about four minutes)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "command_line.hpp"
#include "processor.hpp"
#include "timing.hpp"
#include "windows.hpp"

namespace {

// A prefix of exactly Steps steps whatever the width, its first step
// tagged and zeroing its count as a row of the program's table does.
template <int Steps>
[[gnu::always_inline]] constexpr void fixed_prefix(std::uint32_t /*wider*/, std::uint32_t& x, std::uint32_t& y) {
  stein_steps<Steps, 0, prefix_zeroes_count>(x, y);
}

// The program's test with that prefix in place of the table's. Forced in
// line as the program's test is: with every length built at eight code
// positions, g++ would otherwise call the loop out of line from each count.
template <int Steps>
[[gnu::always_inline]] constexpr int fixed_prefix_is_coprime(std::uint32_t a, std::uint32_t b) {
  return is_coprime_with<fixed_prefix<Steps>>(a, b);
}

using Count = std::uint32_t (*)(std::uint32_t);

constexpr int shortest = 2;
template <int... I>
std::vector<Count> fixed_prefix_counts(std::integer_sequence<int, I...> /*lengths*/) {
  return {count_partners_with<fixed_prefix_is_coprime<I + shortest>>...};
}

// The table rows that serve the swept widths, up to the widest's.
constexpr std::size_t row_of_steps(int steps) {
  std::size_t row = 0;
  while (prefix_table[row].steps != steps) {
    ++row;
  }
  return row;
}
constexpr std::size_t swept_rows = row_of_steps(prefix_steps(width_window(widest_width).first)) + 1;

// [row][position]: the fixed prefix of each swept row's length.
template <std::size_t... R>
std::vector<std::vector<PlacedCount>> rows_placed(std::index_sequence<R...> /*rows*/) {
  return {placed_counts<fixed_prefix_is_coprime<prefix_table[R].steps>>()...};
}

double ns_per_test(Count count, Window const& w, int passes) {
  auto const started = Clock::now();
  std::uint32_t sum = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
      sum += count(n);
    }
  }
  double const ns = nanoseconds_since(started);
  asm volatile("" : : "r"(sum));
  return ns / static_cast<double>(tests_in(w) * static_cast<std::uint64_t>(passes));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t rounds = 5;
  if (argc > 2 || (argc == 2 && (!read_number(argv[1], 999, rounds) || rounds < 1))) {
    std::fprintf(stderr, "usage: %s [ROUNDS]   (1 to 999, default 5)\n", argv[0]);
    return 2;
  }
  print_where_measured();
  std::vector<Count> const lengths = fixed_prefix_counts(std::make_integer_sequence<int, 19>{});
  Count const single_chain = count_partners_with<single_chain_is_coprime>;
  Contender const program{"the program's test", placed_counts<is_coprime>()};
  auto const rows = rows_placed(std::make_index_sequence<swept_rows>{});

  std::printf("medians of %u rounds; program_over_row: the program's test over the fixed prefix of its row's "
              "length, median over %zu code positions (_lowest, _highest: the lowest and highest position's); "
              "ns_by_length: LENGTH:NS for each fixed prefix length\n",
              rounds, position_count);
  std::printf("%5s %7s %7s %9s %10s %9s %16s %23s %24s %15s %11s %7s %17s %s\n", "width", "first", "last", "tests",
              "mean_steps", "row_steps", "program_over_row", "program_over_row_lowest", "program_over_row_highest",
              "single_chain_ns", "best_length", "best_ns", "past_best_percent", "ns_by_length");
  for (int width = narrowest_width; width <= widest_width; ++width) {
    Window const w = width_window(width);
    std::uint64_t const tests = tests_in(w);
    auto const passes = static_cast<int>(std::max<std::uint64_t>(1, 20'000'000 / tests));
    // A slice of the program or its row at one position: an eighth of a
    // fixed length's, or one pass over the window.
    int const placed_passes = std::max(1, passes / static_cast<int>(position_count));
    int const row_steps = prefix_steps(w.first);
    Contender const row{"the row's fixed prefix", rows[row_of_steps(row_steps)]};
    auto const expected = expected_counts(w);
    std::vector<std::vector<double>> times(lengths.size());
    std::vector<double> single_chain_times;
    PairTimes program_and_row;
    for (int round = 0; round < static_cast<int>(rounds); ++round) {
      for (std::size_t k = 0; k < lengths.size(); ++k) {
        times[k].push_back(ns_per_test(lengths[k], w, passes));
      }
      single_chain_times.push_back(ns_per_test(single_chain, w, passes));
      time_pair_round(program, row, w, expected, round, program_and_row, placed_passes);
    }
    Spread const over_row = spread_of(ratio_by_position(program_and_row.a, program_and_row.b));
    std::size_t best = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      if (median(times[k]) < median(times[best])) {
        best = k;
      }
    }
    int const best_length = static_cast<int>(best) + shortest;
    // How many steps the window's pairs take, odd parts only as the kernel sees them.
    std::uint64_t pairs = 0;
    std::uint64_t steps = 0;
    std::uint64_t past_best = 0;
    for (std::uint32_t n = w.first; n < w.first + w.numbers; ++n) {
      for (std::uint32_t j = 2; j < n; ++j) {
        if (((n | j) & 1U) != 0) {
          int const s = steps_to_decide(n >> trailing_zeros(n), j >> trailing_zeros(j));
          ++pairs;
          steps += static_cast<std::uint64_t>(s);
          past_best += s > best_length ? 1 : 0;
        }
      }
    }
    std::printf("%5d %7u %7u %9llu %10.2f %9d %16.3f %23.3f %24.3f %15.2f %11d %7.2f %17.1f ", width, w.first,
                w.first + w.numbers, static_cast<unsigned long long>(tests),
                static_cast<double>(steps) / static_cast<double>(pairs), row_steps, over_row.median,
                over_row.lowest, over_row.highest, median(single_chain_times), best_length, median(times[best]),
                100.0 * static_cast<double>(past_best) / static_cast<double>(pairs));
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      std::printf("%s%zu:%.2f", k == 0 ? "" : ",", k + shortest, median(times[k]));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
