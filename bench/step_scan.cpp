// The Stein steps that every odd pair below one million takes to be decided:
// each pair (x, y), 1 <= y < x < 1,000,000, both odd, stepped as
// steps_to_decide (bench/baselines.hpp) steps it, until y <= 1. Prints the
// histogram of steps counted two ways,
//   pairs: each odd pair once;
//   tests: each pair weighted by the number of the program's own tests that
//          run the GCD on it: the tests (n, j), 2 <= j < n < 1,000,000, not
//          both even, whose odd parts are x and y in either order (the step
//          takes (x, y) and (y, x) to the same pair, so the order does not
//          change the count), and, in a full scan only, those whose odd
//          parts are equal, (a 2^s, a), which take 2 steps and are counted,
//          not stepped;
// then the most steps, how many pairs and tests take them, the first pairs
// that do, and for each bit width of x the most steps of any pair and of a
// coprime pair. A full scan also checks that the tests add up to every test of
// a complete run that is not both even.
//
//   build/release/totient-step-scan [FIRST LAST]
//
// scans the pairs of the odd x with FIRST <= x < LAST (default: every x below
// one million), on one thread for each core the process may use, 16 pairs at
// a time in vector lanes; the last group of each x has its first pair stepped
// again by steps_to_decide as a check. The full scan is 1.25e11 pairs, a
// quarter of an hour or so on two cores; the family 25 report of doc/processors/
// gives its time there.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "baselines.hpp"
#include "command_line.hpp"
#include "processor.hpp"
#include "timing.hpp"

namespace {

constexpr std::uint32_t bound = run_bound;

// Each step at least halves x * y (x' <= |x - y| / 2, y' = min(x, y)), so a
// pair below 2^20 is decided within 41 steps; a lane still undecided after
// the last slot's worth of steps is reported as an error.
constexpr int step_slots = 64;

// Pairs stepped side by side with the same x, as lanes of a vector, so that
// their steps overlap; the group runs until its slowest pair is decided, and
// a decided pair stays decided (y never grows, and y <= 1 is the end).
// Vectors of four lanes, the width of baseline x86-64's vector registers
// (wider generic vectors are compiled lane by lane where they compare).
using Lanes = std::int32_t __attribute__((vector_size(16)));
using FloatLanes = float __attribute__((vector_size(16)));
constexpr int per_vector = 4;
constexpr int vectors = 4;
constexpr int lanes = per_vector * vectors;
using Group = std::array<Lanes, vectors>;

constexpr int most_examples = 6;

// doublings[a]: the s >= 1 with a 2^s < bound, for odd a, so the numbers
// below the bound whose odd part is a are a 2^0 .. a 2^doublings[a].
std::vector<std::uint8_t> doublings_below_bound() {
  std::vector<std::uint8_t> doublings(bound, 0);
  for (std::uint32_t a = 1; a < bound; a += 2) {
    std::uint8_t s = 0;
    while ((std::uint64_t{a} << (s + 1)) < bound) {
      ++s;
    }
    doublings[a] = s;
  }
  return doublings;
}

// The program's tests (n, j), 2 <= j < n < bound, not both even, with odd
// parts x and y, x > y: one for each unordered pair of distinct numbers
// {x 2^s, y 2^t} below the bound with s = 0 or t = 0, less the pairs whose
// smaller member is 1, as j = 1 is never tested.
std::uint64_t tests_with_odd_parts(std::uint32_t x, std::uint32_t y, std::vector<std::uint8_t> const& doublings) {
  if (y == 1) {
    return doublings[1];  // (x, 2^t) for t >= 1
  }
  return 1U + doublings[x] + doublings[y];
}

struct Pair {
  std::uint32_t x;
  std::uint32_t y;
};

struct Tally {
  // [steps][lane], a row of counters per lane so that consecutive groups'
  // increments do not wait on one another.
  std::array<std::array<std::uint64_t, lanes>, step_slots> pairs{};
  std::array<std::array<std::uint64_t, lanes>, step_slots> tests{};
  std::array<int, 33> most_by_width{};
  std::array<int, 33> most_coprime_by_width{};
  int most = 0;
  std::vector<Pair> examples;  // the smallest pairs that take `most` steps
  bool overflow = false;
  std::optional<Pair> wrong_lane;
};

void keep_example(Tally& tally, int steps, Pair pair) {
  auto const before = [](Pair a, Pair b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
  if (steps > tally.most) {
    tally.most = steps;
    tally.examples.clear();
  }
  if (steps == tally.most) {
    tally.examples.push_back(pair);
    std::sort(tally.examples.begin(), tally.examples.end(), before);
    if (tally.examples.size() > most_examples) {
      tally.examples.pop_back();
    }
  }
}

// stein_step_plain on every lane, for values below 2^24, where every value is
// exact as a float. The vector instructions of baseline x86-64 have no
// trailing-zero count and no shift by a count per lane, so the odd part of
// the distance d is taken as d / 2^tz(d) by subtracting the exponent of the
// float 2^tz(d) = d & -d from that of the float d; a distance of 0 gives 0.
void stein_step_lanes(Lanes& x, Lanes& y) {
  Lanes const diff = x - y;
  Lanes const below = diff >> 31;  // -1 where x < y
  Lanes const smaller = y + (diff & below);
  Lanes const distance = (diff ^ below) - below;
  Lanes const lowest = distance & -distance;
  // A cast between vectors of one size keeps the bits.
  Lanes const one = (Lanes)(FloatLanes{} + 1.0F);
  Lanes const odd_bits =
      ((Lanes)__builtin_convertvector(distance, FloatLanes) - (Lanes)__builtin_convertvector(lowest, FloatLanes) + one) &
      (distance != 0);
  x = __builtin_convertvector((FloatLanes)odd_bits, Lanes);
  y = smaller;
}

bool any_undecided(Group const& y) {
  Lanes undecided{};
#pragma GCC unroll 4
  for (Lanes const& v : y) {
    undecided |= v > 1;
  }
  std::array<std::int32_t, per_vector> each{};
  std::memcpy(each.data(), &undecided, sizeof undecided);
  return (each[0] | each[1] | each[2] | each[3]) != 0;
}

// Every odd y below x, a group of lanes at a time. The last group's first
// pair is also stepped by steps_to_decide, as a check on the lanes.
void scan_x(std::uint32_t x, Tally& tally, std::vector<std::uint8_t> const& doublings) {
  int const width = std::bit_width(x);
  int most = 0;
  int most_coprime = 0;
  for (std::uint32_t first = 1; first < x; first += 2 * lanes) {
    std::array<std::int32_t, lanes> start{};
    for (int i = 0; i < lanes; ++i) {
      std::uint32_t const y = first + 2U * static_cast<std::uint32_t>(i);
      start[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(y < x ? y : 1);  // a lane past x is decided
    }
    Group x_lanes{};
    Group y_lanes{};
    Group step_lanes{};
    for (std::size_t v = 0; v < vectors; ++v) {
      x_lanes[v] = Lanes{} + static_cast<std::int32_t>(x);
      std::memcpy(&y_lanes[v], &start[v * per_vector], sizeof y_lanes[v]);
    }
    // Steps in rounds of 4 between the tests for the end: a decided lane
    // counts no more steps.
    for (int round = 0; any_undecided(y_lanes) && round < step_slots - 4; round += 4) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < vectors; ++v) {
          step_lanes[v] -= y_lanes[v] > 1;
          stein_step_lanes(x_lanes[v], y_lanes[v]);
        }
      }
    }
    if (any_undecided(y_lanes)) {
      tally.overflow = true;
    }
    std::array<std::int32_t, lanes> xs{};
    std::array<std::int32_t, lanes> ys{};
    std::array<std::int32_t, lanes> steps{};
    std::memcpy(xs.data(), x_lanes.data(), sizeof x_lanes);
    std::memcpy(ys.data(), y_lanes.data(), sizeof y_lanes);
    std::memcpy(steps.data(), step_lanes.data(), sizeof step_lanes);
    if (first + 2 * lanes >= x && steps[0] != steps_to_decide(x, first)) {
      tally.wrong_lane = Pair{x, first};
    }
    for (int i = 0; i < lanes; ++i) {
      std::uint32_t const y = first + 2U * static_cast<std::uint32_t>(i);
      if (y >= x) {
        break;
      }
      auto const lane = static_cast<std::size_t>(i);
      int const s = steps[lane];
      tally.pairs[static_cast<std::size_t>(s)][lane] += 1;
      tally.tests[static_cast<std::size_t>(s)][lane] += tests_with_odd_parts(x, y, doublings);
      // Decided at y = 1 (coprime) or y = 0 with the gcd in x; the steps run
      // since then keep the gcd, and take (0, 1) to (1, 0).
      bool const coprime = ys[lane] == 1 || xs[lane] == 1;
      most = std::max(most, s);
      most_coprime = std::max(most_coprime, coprime ? s : 0);
      if (s >= tally.most) {
        keep_example(tally, s, Pair{x, y});
      }
    }
  }
  auto const w = static_cast<std::size_t>(width);
  tally.most_by_width[w] = std::max(tally.most_by_width[w], most);
  tally.most_coprime_by_width[w] = std::max(tally.most_coprime_by_width[w], most_coprime);
}

// Every test (n, j), 2 <= j < n < bound, that is not both even.
std::uint64_t odd_tests_of_a_run() {
  std::uint64_t total = 0;
  for (std::uint64_t n = 3; n < bound; ++n) {
    total += (n - 2) - (n % 2 == 0 ? (n - 2) / 2 : 0);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t first = 3;
  std::uint32_t last = bound;
  if (argc != 1 && (argc != 3 || !read_number(argv[1], bound, first) || !read_number(argv[2], bound, last) || first > last)) {
    std::fprintf(stderr, "usage: %s [FIRST LAST]   (the odd x with FIRST <= x < LAST <= %u)\n", argv[0], bound);
    return 2;
  }
  first = std::max(first | 1U, 3U);
  bool const whole = first == 3 && last == bound;
  auto const started = std::chrono::steady_clock::now();
  auto const doublings = doublings_below_bound();

  // Blocks of x from the top down: a pair's cost grows with x, so the dearest
  // come first and the cheap ones fill the end.
  constexpr std::uint32_t block = 64;
  std::atomic<std::uint32_t> next_top{last};
  Tally total;
  std::mutex merging;
  auto worker = [&] {
    Tally tally;
    for (;;) {
      std::uint32_t top = next_top.load();
      std::uint32_t bottom = 0;
      do {
        if (top <= first) {
          bottom = top;
          break;
        }
        bottom = top - std::min(block, top - first);
      } while (!next_top.compare_exchange_weak(top, bottom));
      if (top == bottom) {
        break;
      }
      for (std::uint32_t x = bottom | 1U; x < top; x += 2) {
        scan_x(x, tally, doublings);
      }
    }
    std::lock_guard const lock(merging);
    for (std::size_t s = 0; s < step_slots; ++s) {
      for (std::size_t i = 0; i < lanes; ++i) {
        total.pairs[s][i] += tally.pairs[s][i];
        total.tests[s][i] += tally.tests[s][i];
      }
    }
    for (std::size_t w = 0; w < total.most_by_width.size(); ++w) {
      total.most_by_width[w] = std::max(total.most_by_width[w], tally.most_by_width[w]);
      total.most_coprime_by_width[w] = std::max(total.most_coprime_by_width[w], tally.most_coprime_by_width[w]);
    }
    for (Pair const pair : tally.examples) {
      keep_example(total, tally.most, pair);
    }
    total.overflow = total.overflow || tally.overflow;
    if (tally.wrong_lane) {
      total.wrong_lane = tally.wrong_lane;
    }
  };

  unsigned const cores = usable_cores();
  print_where_measured();
  std::printf("odd pairs (x, y), 1 <= y < x, both odd, %u <= x < %u, on %u threads\n", first, last, cores);
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back(worker);
  }
  for (auto& t : threads) {
    t.join();
  }
  if (total.wrong_lane) {
    std::printf("error: the lanes give (%u, %u) another count than steps_to_decide\n", total.wrong_lane->x,
                total.wrong_lane->y);
    return 1;
  }
  if (total.overflow) {
    std::printf("error: a pair was not decided within %d steps\n", step_slots - 1);
    return 1;
  }

  // The tests whose odd parts are equal: (a 2^s, a), s >= 1, a >= 3.
  std::uint64_t equal_tests = 0;
  int const equal_steps = steps_to_decide(3, 3);
  if (whole) {
    for (std::uint32_t a = 3; a < bound; a += 2) {
      if (steps_to_decide(a, a) != equal_steps) {
        std::printf("error: (%u, %u) takes %d steps, (3, 3) %d\n", a, a, steps_to_decide(a, a), equal_steps);
        return 1;
      }
      equal_tests += doublings[a];
    }
  }

  std::array<std::uint64_t, step_slots> pairs{};
  std::array<std::uint64_t, step_slots> tests{};
  for (std::size_t s = 0; s < step_slots; ++s) {
    pairs[s] = std::accumulate(total.pairs[s].begin(), total.pairs[s].end(), std::uint64_t{0});
    tests[s] = std::accumulate(total.tests[s].begin(), total.tests[s].end(), std::uint64_t{0});
  }
  tests[static_cast<std::size_t>(equal_steps)] += equal_tests;
  std::printf("%5s %16s %18s\n", "steps", "pairs", "tests");
  for (std::size_t s = 0; s < step_slots; ++s) {
    if (pairs[s] != 0 || tests[s] != 0) {
      std::printf("%5zu %16llu %18llu\n", s, static_cast<unsigned long long>(pairs[s]),
                  static_cast<unsigned long long>(tests[s]));
    }
  }
  std::uint64_t const all_pairs = std::accumulate(pairs.begin(), pairs.end(), std::uint64_t{0});
  std::uint64_t const all_tests = std::accumulate(tests.begin(), tests.end(), std::uint64_t{0});
  std::printf("%5s %16llu %18llu\n", "all", static_cast<unsigned long long>(all_pairs),
              static_cast<unsigned long long>(all_tests));
  auto const most = static_cast<std::size_t>(total.most);
  std::printf("most steps: %d, taken by %llu pairs and %llu tests\n", total.most,
              static_cast<unsigned long long>(pairs[most]), static_cast<unsigned long long>(tests[most]));
  std::printf("the first pairs that take them:");
  for (Pair const pair : total.examples) {
    std::printf(" {%u, %u} (gcd %u)", pair.x, pair.y, std::gcd(pair.x, pair.y));
  }
  std::printf("\n%5s %10s %10s\n", "width", "most", "coprime");
  for (std::size_t w = 0; w < total.most_by_width.size(); ++w) {
    if (total.most_by_width[w] != 0) {
      std::printf("%5zu %10d %10d\n", w, total.most_by_width[w], total.most_coprime_by_width[w]);
    }
  }
  if (whole) {
    std::uint64_t const expected = odd_tests_of_a_run();
    std::printf("tests: %llu, a complete run's tests that are not both even: %llu (%s)\n",
                static_cast<unsigned long long>(all_tests), static_cast<unsigned long long>(expected),
                all_tests == expected ? "equal" : "NOT EQUAL");
  }
  auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("wall time %.1f s on %u threads\n", seconds, cores);
  return 0;
}
