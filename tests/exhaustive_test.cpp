// Every count of a complete run, checked: the program's own partner counting
// for each n from 1 through 999,999, spread over all cores, against the
// totients of an independent sieve, and then the program's selection over
// those counts. Takes minutes on many cores; run it through its own preset.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "search.hpp"
#include "totient_sieve.hpp"

namespace {

constexpr std::uint32_t last = 999'999;

// As many threads as this process may run on: its CPU affinity, which taskset
// and cgroup CPU sets narrow, not the machine's core count.
unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

struct WrongCount {
  std::uint32_t n;
  std::uint32_t count;
  std::uint32_t phi;
};

TEST(Exhaustive, EveryCountOfACompleteRunMatchesTheSieve) {
  auto const started = std::chrono::steady_clock::now();
  auto const phi = sieve_totients(last);
  std::vector<std::uint32_t> counts(last + 1, 0);

  // Work is handed out in small blocks from the top down: the cost of a count
  // grows with n, so the dearest come first and the cheap ones fill the end.
  constexpr std::uint32_t block = 64;
  std::atomic<std::uint32_t> next_top{last};
  std::atomic<std::uint64_t> tests_done{0};
  std::atomic<bool> stop{false};
  std::mutex report;
  std::optional<WrongCount> wrong;
  constexpr std::uint64_t total_tests = std::uint64_t{last - 1} * (last - 2) / 2;
  int shown_percent = 0;

  auto worker = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint32_t const top = next_top.fetch_sub(block, std::memory_order_relaxed);
      if (top == 0 || top > last) {
        return;  // handed out past 1, and wrapped
      }
      std::uint32_t const bottom = top > block ? top - block + 1 : 1;
      std::uint64_t tests = 0;
      for (std::uint32_t n = top; n >= bottom && !stop.load(std::memory_order_relaxed); --n) {
        std::uint32_t const count = count_coprime_partners(n);
        counts[n] = count;
        tests += n > 2 ? n - 2 : 0;
        if (count != phi[n]) {
          std::lock_guard const lock(report);
          if (!wrong) {
            wrong = WrongCount{n, count, phi[n]};
          }
          stop = true;
        }
      }
      std::uint64_t const done = tests_done.fetch_add(tests) + tests;
      std::lock_guard const lock(report);
      int const percent = static_cast<int>(done * 100 / total_tests);
      if (percent >= shown_percent + 5) {
        shown_percent = percent - percent % 5;
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%3d%% of the coprimality tests done after %.0f s\n", shown_percent, seconds);
        std::fflush(stdout);
      }
    }
  };

  unsigned const cores = usable_cores();
  std::printf("counting every n from 1 through %u on %u threads, one for each core this process may use\n",
              last, cores);
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back(worker);
  }
  for (auto& t : threads) {
    t.join();
  }
  auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("wall time %.1f s on %u threads\n", seconds, cores);
  RecordProperty("wall_seconds", static_cast<int>(seconds));
  RecordProperty("threads", static_cast<int>(cores));

  ASSERT_FALSE(wrong.has_value()) << "n = " << wrong->n << ": counted " << wrong->count
                                  << " coprime partners, the totient is " << wrong->phi;

  // The selection of a complete run, over the counts just checked.
  Best best{};
  for (std::uint32_t n = 1; n <= last; ++n) {
    best = keep_best(best, static_cast<std::int32_t>(n), counts[n]);
  }
  char number_line[64];
  char ratio_line[64];
  std::snprintf(number_line, sizeof number_line, "number: %i\n", best.number);
  std::snprintf(ratio_line, sizeof ratio_line, "ratio : %f\n", best.ratio);
  EXPECT_STREQ(number_line, "number: 510510\n");
  EXPECT_STREQ(ratio_line, "ratio : 5.539388\n");
}

}  // namespace
