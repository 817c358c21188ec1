// Two versions of the kernel's header, A and B, compiled into one program in
// namespaces of their own and timed against each other in one process, at
// the eight code positions of bench/timing.hpp, over the headline windows of
// bench/windows.hpp, or over the width windows of the widths given (the
// budget's raise times the classes it raises so). In each round, at each position, a pass of A and a pass
// of B over the window run in adjacent slices, the order swapped from one
// position and one round to the next. Every count of both is checked against
// the totient, or it stops (status 1).
//
// Built by the release build as totient-compare-headers (the previous kernel
// against the current one), and built and run by bench/lab compare-headers
// with any two headers; each passes HEADER_A, HEADER_B, UNDEFINE_A (an #undef
// for each macro header A defines) and the setting. bench/README.md gives the
// columns it prints.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "command_line.hpp"
#include "processor.hpp"
#include "timing.hpp"
#include "windows.hpp"

namespace version_a {
#include HEADER_A
}
#include UNDEFINE_A
namespace version_b {
#include HEADER_B
}

namespace {

[[gnu::always_inline]] inline int a_is_coprime(std::uint32_t a, std::uint32_t b) {
  return version_a::is_coprime(a, b);
}
[[gnu::always_inline]] inline int b_is_coprime(std::uint32_t a, std::uint32_t b) {
  return version_b::is_coprime(a, b);
}

void print_by_position(std::vector<double> const& values) {
  for (std::size_t p = 0; p < values.size(); ++p) {
    std::printf("%s%.3f", p == 0 ? "" : ",", values[p]);
  }
}

// Passes of a window that make a slice of about as many tests as a headline
// window's: a narrow width's window is too short to time in one pass.
std::uint32_t passes_for(Window const& w) {
  std::uint64_t const tests = tests_in(w);
  return static_cast<std::uint32_t>(tests >= 4'000'000 ? 1 : (4'000'000 + tests - 1) / tests);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t rounds = 11;
  std::vector<Window> windows(std::begin(headline_windows), std::end(headline_windows));
  bool usable = argc < 2 || (read_number(argv[1], 999, rounds) && rounds >= 1);
  if (argc > 2) {
    windows.clear();
  }
  for (int i = 2; i < argc && usable; ++i) {
    std::uint32_t bits = 0;
    usable = read_number(argv[i], widest_width, bits) && bits >= narrowest_width;
    if (usable) {
      windows.push_back(width_window(static_cast<int>(bits)));
    }
  }
  if (!usable) {
    std::fprintf(stderr, "usage: %s [ROUNDS [BITS ...]]   (ROUNDS 1 to 999, default 11; BITS %d to %d, a width "
                 "window each, default the headline windows)\n", argv[0], narrowest_width, widest_width);
    return 2;
  }
  print_where_measured();
  Contender const a{"A", placed_counts<a_is_coprime>()};
  Contender const b{"B", placed_counts<b_is_coprime>()};
  std::printf("a_over_b: A's time over B's (above 1: B is faster), median over %zu code positions of the median over "
              "%d rounds; a_ns, b_ns: ns per test, the same medians; _lowest, _highest: the lowest and highest "
              "position's\n",
              position_count, static_cast<int>(rounds));
  std::printf("%-7s %7s %7s %8s %8s %15s %16s %6s %11s %12s %6s %11s %12s %s\n", "window", "first", "last", "tests",
              "a_over_b", "a_over_b_lowest", "a_over_b_highest", "a_ns", "a_ns_lowest", "a_ns_highest", "b_ns",
              "b_ns_lowest", "b_ns_highest", "a_over_b_by_position");
  for (Window const& w : windows) {
    auto const expected = expected_counts(w);
    auto const passes = static_cast<int>(passes_for(w));
    PairTimes times;
    for (int round = 0; round < static_cast<int>(rounds); ++round) {
      time_pair_round(a, b, w, expected, round, times, passes);
    }
    std::vector<double> const ratios = ratio_by_position(times.a, times.b);
    Spread const ratio = spread_of(ratios);
    Spread const a_ns = spread_of(median_by_position(times.a));
    Spread const b_ns = spread_of(median_by_position(times.b));
    std::printf("%-7s %7u %7u %8llu %8.3f %15.3f %16.3f %6.2f %11.2f %12.2f %6.2f %11.2f %12.2f ", w.name, w.first,
                w.first + w.numbers, static_cast<unsigned long long>(tests_in(w) * static_cast<std::uint64_t>(passes)), ratio.median, ratio.lowest,
                ratio.highest, a_ns.median, a_ns.lowest, a_ns.highest, b_ns.median, b_ns.lowest, b_ns.highest);
    print_by_position(ratios);
    std::printf("\n");
    std::fflush(stdout);
  }
  print_load_average();
  return 0;
}
