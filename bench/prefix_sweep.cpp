// How long the fixed prefix of the GCD should be for operands of each bit
// width: times the partner count over a window of 30 numbers of that width
// with prefixes of fixed lengths, in alternating slices in one process, next
// to the program's test and the single-chain yardstick, and prints the median
// ns per test of each. The program's prefix_table comes from here; widths
// above 20 would need n above one million, so they are not swept.
//
//   build/release/totient-prefix-sweep [rounds]   (default 5: about 5 minutes)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "processor.hpp"
#include "search.hpp"

namespace {

// is_coprime with a prefix of exactly Steps steps whatever the width.
template <int Steps>
int fixed_prefix_is_coprime(std::uint32_t a, std::uint32_t b) {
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  print_where_measured();
  std::vector<Count> kernels = fixed_prefix_counts(std::make_integer_sequence<int, 19>{});
  kernels.push_back(count_coprime_partners);
  kernels.push_back(count_partners_with<single_chain_is_coprime>);
  std::size_t const fixed = kernels.size() - 2;

  std::printf("width  window  mean steps  program  single-chain  best fixed prefix, share of pairs past it"
              "  | ns per test by prefix length\n");
  for (int width = 8; width <= 20; ++width) {
    // A window in the upper half of the width, from 1.5 * 2^(width - 1).
    std::uint32_t const first = std::min(3U << (width - 2), 999'000U);
    std::uint64_t tests = 0;
    for (std::uint32_t n = first; n < first + 30; ++n) {
      tests += n - 2;
    }
    auto const repeats = static_cast<int>(std::max<std::uint64_t>(1, 20'000'000 / tests));
    std::vector<std::vector<double>> times(kernels.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < kernels.size(); ++k) {
        auto const started = std::chrono::steady_clock::now();
        std::uint32_t sum = 0;
        for (int r = 0; r < repeats; ++r) {
          for (std::uint32_t n = first; n < first + 30; ++n) {
            sum += kernels[k](n);
          }
        }
        std::chrono::duration<double, std::nano> const took = std::chrono::steady_clock::now() - started;
        asm volatile("" : : "r"(sum));
        times[k].push_back(took.count() / static_cast<double>(tests * repeats));
      }
    }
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
    std::printf("%5d %7u %11.2f %8.2f %13.2f  %2zu steps: %.2f ns, %4.1f%%  |", width, first,
                static_cast<double>(steps) / static_cast<double>(pairs), median(times[fixed]),
                median(times[fixed + 1]), best + shortest, median(times[best]),
                100.0 * static_cast<double>(past_best) / static_cast<double>(pairs));
    for (std::size_t k = 0; k < fixed; ++k) {
      std::printf(" %zu:%.2f", k + shortest, median(times[k]));
    }
    std::printf("\n");
  }
}
