// How long the fixed prefix of the GCD should be for operands of each bit
// width: times the partner count over a window of 30 numbers of that width
// with prefixes of fixed lengths, in alternating slices in one process, next
// to the single-chain yardstick, and prints the median ns per test of each.
// The program's prefix_table comes from here; widths above 20 would need n
// above one million, so they are not swept.
//
// Beside them, the program's test against the fixed prefix of its own row's
// length: each built at eight code positions (count_partners_placed), the
// two at the same position in adjacent slices, the order swapped from one
// position and one round to the next; printed as the median over positions
// of the median over rounds of program / row, and the lowest and highest
// position's. Each function sits at a code position of its own, which alone
// moves a loop by several per cent, so the program's time beside one
// length's, each at one position, would say more about where they sit than
// about the width test.
//
//   build/release/totient-prefix-sweep [rounds]   (default 5: about 6 minutes)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "processor.hpp"

namespace {

// is_coprime with a prefix of exactly Steps steps whatever the width. Forced
// in line as the program's test is: with every length built at eight code
// positions, g++ would otherwise call the loop out of line from each count.
template <int Steps>
[[gnu::always_inline]] inline int fixed_prefix_is_coprime(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0) {
    return (a | b) == 1 ? 1 : 0;
  }
  if (((a | b) & 1U) == 0) {
    return 0;
  }
  std::uint32_t x = a >> trailing_zeros(a);
  std::uint32_t y = b >> trailing_zeros(b);
  // The kernel's shape: one straight run, the loop, the answer without a branch.
#if defined(__BMI2__)
  stein_steps<Steps, 0, true>(x, y);
#else
  stein_steps<Steps, 0>(x, y);
#endif
  while (y > 1) {
    stein_step(x, y);
  }
  return static_cast<int>(y | (x == 1 ? 1U : 0U));
}

using Count = std::uint32_t (*)(std::uint32_t);

constexpr int shortest = 2;
template <int... I>
std::vector<Count> fixed_prefix_counts(std::integer_sequence<int, I...> /*lengths*/) {
  return {count_partners_with<fixed_prefix_is_coprime<I + shortest>>...};
}

constexpr int widest = 20;
constexpr int position_step = 8;
constexpr std::size_t position_count = 8;

// The row of prefix_table that serves operands of the width.
constexpr std::size_t row_of(int width) {
  std::size_t row = 0;
  while (width >= prefix_table[row].width_below) {
    ++row;
  }
  return row;
}

template <int (*Test)(std::uint32_t, std::uint32_t), int... I>
std::vector<Count> placed(std::integer_sequence<int, I...> /*positions*/) {
  return {count_partners_placed<Test, I * position_step>...};
}

// [row][position]: the fixed prefix of each swept row's length.
template <std::size_t... R>
std::vector<std::vector<Count>> rows_placed(std::index_sequence<R...> /*rows*/) {
  return {placed<fixed_prefix_is_coprime<prefix_table[R].steps>>(
      std::make_integer_sequence<int, position_count>{})...};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t const half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

double ns_per_test(Count count, std::uint32_t first, int repeats, std::uint64_t tests) {
  auto const started = std::chrono::steady_clock::now();
  std::uint32_t sum = 0;
  for (int r = 0; r < repeats; ++r) {
    for (std::uint32_t n = first; n < first + 30; ++n) {
      sum += count(n);
    }
  }
  std::chrono::duration<double, std::nano> const took = std::chrono::steady_clock::now() - started;
  asm volatile("" : : "r"(sum));
  return took.count() / static_cast<double>(tests * static_cast<std::uint64_t>(repeats));
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  print_where_measured();
  std::vector<Count> kernels = fixed_prefix_counts(std::make_integer_sequence<int, 19>{});
  kernels.push_back(count_partners_with<single_chain_is_coprime>);
  std::size_t const fixed = kernels.size() - 1;
  auto const program = placed<is_coprime>(std::make_integer_sequence<int, position_count>{});
  auto const rows = rows_placed(std::make_index_sequence<row_of(widest) + 1>{});

  std::printf("medians of %d rounds; program / row: the program's test over the fixed prefix of its row's length,"
              " %zu code positions\n",
              rounds, position_count);
  std::printf("width  window  mean steps  row  program / row (positions)  single-chain"
              "  best fixed prefix, share of pairs past it  | ns per test by prefix length\n");
  for (int width = 8; width <= widest; ++width) {
    // A window in the upper half of the width, from 1.5 * 2^(width - 1).
    std::uint32_t const first = std::min(3U << (width - 2), 999'000U);
    std::uint64_t tests = 0;
    for (std::uint32_t n = first; n < first + 30; ++n) {
      tests += n - 2;
    }
    auto const repeats = static_cast<int>(std::max<std::uint64_t>(1, 20'000'000 / tests));
    // A slice of the program or its row at one position: an eighth of a
    // fixed length's, or one pass over the window.
    int const placed_repeats = std::max(1, repeats / static_cast<int>(position_count));
    std::vector<Count> const& row = rows[row_of(width)];
    std::vector<std::vector<double>> times(kernels.size());
    std::vector<std::vector<double>> program_over_row(position_count);
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < kernels.size(); ++k) {
        times[k].push_back(ns_per_test(kernels[k], first, repeats, tests));
      }
      for (std::size_t p = 0; p < position_count; ++p) {
        double program_ns = 0;
        double row_ns = 0;
        if ((static_cast<std::size_t>(round) + p) % 2 == 0) {
          program_ns = ns_per_test(program[p], first, placed_repeats, tests);
          row_ns = ns_per_test(row[p], first, placed_repeats, tests);
        } else {
          row_ns = ns_per_test(row[p], first, placed_repeats, tests);
          program_ns = ns_per_test(program[p], first, placed_repeats, tests);
        }
        program_over_row[p].push_back(program_ns / row_ns);
      }
    }
    std::vector<double> by_position;
    for (auto const& at : program_over_row) {
      by_position.push_back(median(at));
    }
    auto const [lowest, highest] = std::minmax_element(by_position.begin(), by_position.end());
    std::size_t best = 0;
    for (std::size_t k = 0; k < fixed; ++k) {
      if (median(times[k]) < median(times[best])) {
        best = k;
      }
    }
    // How many steps the window's pairs take, odd parts only as the kernel sees them.
    std::uint64_t pairs = 0;
    std::uint64_t steps = 0;
    std::uint64_t past_best = 0;
    for (std::uint32_t n = first; n < first + 30; ++n) {
      for (std::uint32_t j = 2; j < n; ++j) {
        if (((n | j) & 1U) != 0) {
          int const s = steps_to_decide(n >> trailing_zeros(n), j >> trailing_zeros(j));
          ++pairs;
          steps += static_cast<std::uint64_t>(s);
          past_best += s > static_cast<int>(best) + shortest ? 1 : 0;
        }
      }
    }
    std::printf("%5d %7u %11.2f %4d  %6.3f (%.3f to %.3f)  %12.2f  %2zu steps: %.2f ns, %4.1f%%  |", width, first,
                static_cast<double>(steps) / static_cast<double>(pairs), prefix_table[row_of(width)].steps,
                median(by_position), *lowest, *highest, median(times[fixed]), best + shortest, median(times[best]),
                100.0 * static_cast<double>(past_best) / static_cast<double>(pairs));
    for (std::size_t k = 0; k < fixed; ++k) {
      std::printf(" %zu:%.2f", k + shortest, median(times[k]));
    }
    std::printf("\n");
  }
}
