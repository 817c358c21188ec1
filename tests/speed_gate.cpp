// The program's kernel against the single-chain and plain yardsticks
// (bench/baselines.hpp), in one process, over the high window [999000,
// 999004) and the low window [40000, 40100): each kernel's best time of three
// per window, the three kernels taken in turn in each round, the order
// rotated from round to round. Fails (exit 1) when the program's kernel is
// not at least SINGLE-CHAIN times as fast as the single-chain yardstick and
// PLAIN times as fast as the plain one in both windows, or when any count
// differs from the plain yardstick's. About two seconds.
//
//   totient-speed-gate SINGLE-CHAIN PLAIN   (margins, such as 2.1 2.0)
//
// Run by tests/check_speed.sh, which chooses the margins for the processor.
// Each kernel's partner loop is its own function, aligned to 64 bytes, so
// that no kernel is expanded in the timing loop.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "baselines.hpp"

namespace {

using Count = std::uint32_t (*)(std::uint32_t);
using Clock = std::chrono::steady_clock;

struct Kernel {
  char const* name;
  Count count;
};

// The plain yardstick is last: its counts are the ones the others must give.
constexpr Kernel kernels[] = {
    {"program", count_partners_placed<is_coprime, 0>},
    {"single-chain", count_partners_placed<single_chain_is_coprime, 0>},
    {"plain", count_partners_placed<plain_is_coprime, 0>},
};
constexpr std::size_t kernel_count = std::size(kernels);

struct Window {
  char const* name;
  std::uint32_t first;
  std::uint32_t numbers;
};

constexpr Window windows[] = {
    {"high", 999'000, 4},
    {"low", 40'000, 100},
};

// Seconds for the window, or a negative value if a count differs from the
// expected one (expected is filled when empty).
double seconds_for(Count count, Window const& w, std::array<std::uint32_t, 128>& expected, bool fill) {
  std::array<std::uint32_t, 128> counts{};
  auto const started = Clock::now();
  for (std::uint32_t i = 0; i < w.numbers; ++i) {
    counts[i] = count(w.first + i);
  }
  std::chrono::duration<double> const took = Clock::now() - started;
  if (fill) {
    expected = counts;
  }
  return counts == expected ? took.count() : -1.0;
}

bool read_margin(char const* text, double& margin) {
  char* end = nullptr;
  margin = std::strtod(text, &end);
  return end != text && *end == '\0' && margin > 0;
}

}  // namespace

int main(int argc, char** argv) {
  double single_chain_margin = 0;
  double plain_margin = 0;
  if (argc != 3 || !read_margin(argv[1], single_chain_margin) || !read_margin(argv[2], plain_margin)) {
    std::fprintf(stderr, "usage: %s SINGLE-CHAIN-MARGIN PLAIN-MARGIN\n", argv[0]);
    return 2;
  }
  static_assert(windows[0].numbers <= 128 && windows[1].numbers <= 128, "seconds_for keeps at most 128 counts");
  constexpr int rounds = 3;
  bool failed = false;
  for (auto const& w : windows) {
    std::array<std::uint32_t, 128> expected{};
    // The plain yardstick's counts, and a warm-up of every kernel.
    seconds_for(kernels[kernel_count - 1].count, w, expected, true);
    std::array<double, kernel_count> best{};
    best.fill(1e30);
    for (int round = 0; round < rounds + 1; ++round) {  // round 0 warms up and is not kept
      for (std::size_t k = 0; k < kernel_count; ++k) {
        std::size_t const kernel = (k + static_cast<std::size_t>(round)) % kernel_count;
        double const seconds = seconds_for(kernels[kernel].count, w, expected, false);
        if (seconds < 0) {
          std::printf("%s window: %s gives a count that differs from the plain yardstick's\n", w.name,
                      kernels[kernel].name);
          return 1;
        }
        if (round > 0) {
          best[kernel] = std::min(best[kernel], seconds);
        }
      }
    }
    double tests = 0;
    for (std::uint32_t i = 0; i < w.numbers; ++i) {
      tests += w.first + i - 2;
    }
    double const single_chain = best[1] / best[0];
    double const plain = best[2] / best[0];
    bool const ok = single_chain >= single_chain_margin && plain >= plain_margin;
    failed = failed || !ok;
    std::printf(
        "%-4s [%u, %u): program %.3f ns a test, single-chain %.3f (%.3fx the program's time, margin %.2f), "
        "plain %.3f (%.3fx, margin %.2f): %s\n",
        w.name, w.first, w.first + w.numbers, best[0] / tests * 1e9, best[1] / tests * 1e9, single_chain,
        single_chain_margin, best[2] / tests * 1e9, plain, plain_margin, ok ? "ok" : "TOO SLOW");
  }
  return failed ? 1 : 0;
}
