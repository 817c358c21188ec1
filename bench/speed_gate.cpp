// The timing gate: the program's partner loop against the previous kernel
// (bench/previous_coprime.hpp, frozen), in one process, over the width
// windows of 16 to 20 bits (bench/windows.hpp), which hold all but 0.2% of a
// complete run's tests. The previous kernel has the program's shape, the same
// step and prefix lengths in front of the same loop, so what else runs on the
// host slows it as it slows the program, where the single-chain and plain
// yardsticks slow less.
//
// What runs is the code shipped, byte for byte: tests/check_speed.sh copies
// the machine code of count_coprime_partners out of the release build's
// totient-ratio into PROGRAM-CODE, and that of the previous kernel's count,
// count_partners_with<previous_is_coprime> of this program, built beside it
// with the same flags, into PREVIOUS-CODE. A compiler lays out a loop
// expanded into another function otherwise than the function itself (g++ 12
// drops the copies of the last steps that the program's count has), so no
// expansion here would be the program's loop. The gate runs each at eight
// code positions: copies in memory of their own, 16 bytes apart, the
// alignment the compiler gives a function.
//
// A round takes, for each width and position, one pass of each over the
// window, adjacent, the order swapped from one position and one round to the
// next (bench/timing.hpp). Each round and position gives a complete run's
// time for each, the widths' ns per test weighted by their share of the run's
// tests, and their ratio; the figure is the median over positions of the
// median over rounds of previous / program. It fails (status 1) when the
// figure is below MARGIN or when any count of either differs from the
// totient. Its seven rounds by default take seconds, short enough for every
// CI run.
//
//   totient-speed-gate PROGRAM-CODE PREVIOUS-CODE MARGIN [ROUNDS]   (ROUNDS 1 to 99, default 7)
//
// Run by tests/check_speed.sh, which reads the margin from
// tests/speed-gate-margin.txt.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "baselines.hpp"
#include "processor.hpp"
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

// The bytes of the file at path, or an empty vector.
std::vector<unsigned char> read_code(char const* path) {
  std::vector<unsigned char> code;
  if (std::FILE* file = std::fopen(path, "rb")) {
    for (int byte = std::fgetc(file); byte != EOF; byte = std::fgetc(file)) {
      code.push_back(static_cast<unsigned char>(byte));
    }
    std::fclose(file);
  }
  return code;
}

// A function's machine code at each code position: copy p in pages of its
// own, code_step * p bytes past their start, then made executable. The code
// must need nothing of where it was but itself, which tests/check_speed.sh
// checks before it copies: no call, no address relative to its own, every
// jump within it. The pages stay mapped until the process ends.
constexpr std::size_t code_step = 16;

std::vector<PlacedCount> placed_code(std::vector<unsigned char> const& code, char const* who) {
  auto const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t const span = ((position_count - 1) * code_step + code.size() + page - 1) / page * page;
  std::vector<PlacedCount> at;
  for (std::size_t p = 0; p < position_count; ++p) {
    void* const pages = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    unsigned char* const start = static_cast<unsigned char*>(pages) + p * code_step;
    std::memcpy(start, code.data(), code.size());
    if (mprotect(pages, span, PROT_READ | PROT_EXEC) != 0) {
      std::perror("mprotect");
      std::printf("cannot run %s copied into memory\n", who);
      std::exit(1);
    }
    at.push_back(reinterpret_cast<PlacedCount>(start));
  }
  return at;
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
  if (argc < 4 || argc > 5 || !read_margin(argv[3], margin) || (argc == 5 && !read_rounds(argv[4], rounds))) {
    std::fprintf(stderr,
                 "usage: %s PROGRAM-CODE PREVIOUS-CODE MARGIN [ROUNDS]   (MARGIN such as 0.95; ROUNDS 1 to 99, "
                 "default 7)\n",
                 argv[0]);
    return 2;
  }
  // The previous kernel's count, built in this program as a function of its
  // own for tests/check_speed.sh to copy: its address escapes, so the
  // compiler keeps it.
  PlacedCount const previous_count = count_partners_with<previous_is_coprime>;
  asm volatile("" : : "r"(previous_count));
  std::vector<unsigned char> const program_code = read_code(argv[1]);
  std::vector<unsigned char> const previous_code = read_code(argv[2]);
  if (program_code.empty() || previous_code.empty()) {
    std::printf("cannot read the code of %s\n", program_code.empty() ? argv[1] : argv[2]);
    return 1;
  }
  Contender const program{"the program's partner loop", placed_code(program_code, argv[1])};
  Contender const before{"the previous kernel", placed_code(previous_code, argv[2])};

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
  print_load_average();
  std::printf("the run's previous / program: %.3f, margin %.3f: %s\n", run.median, margin, ok ? "ok" : "TOO SLOW");
  return ok ? 0 : 1;
}
