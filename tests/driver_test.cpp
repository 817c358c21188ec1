#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "run_process.hpp"

namespace {

std::string const expected_100 =
    "10\n20\n30\n40\n50\n60\n70\n80\n90\n"
    "number: 30\n"
    "ratio : 3.750000\n";

// Bound 100, progress every 10: 30 = 2·3·5 has the largest ratio, and 60 and
// 90, with the same primes, tie with it and do not take its place.
TEST(Driver, SmallRunPrintsProgressThenTheBestNumberAndRatio) {
  Finished const run = run_process({DRIVER_100}, {}, StdoutTo::pipe);
  EXPECT_EQ(run.out, expected_100);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Bound 1000, progress every 100: 210 = 2·3·5·7 wins over its ties 420, 630, 840.
TEST(Driver, LargerRunPicks210) {
  Finished const run = run_process({DRIVER_1000}, {}, StdoutTo::pipe);
  EXPECT_EQ(run.out,
            "100\n200\n300\n400\n500\n600\n700\n800\n900\n"
            "number: 210\n"
            "ratio : 4.375000\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Nothing on the command line or in the environment changes the run; a locale
// with a decimal comma does not reach the ratio line either.
TEST(Driver, IgnoresArgumentsAndEnvironment) {
  Finished const run = run_process({DRIVER_100, "--help", "-n", "5", "1000"},
                                   {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "TOTIENT_BOUND=5"},
                                   StdoutTo::pipe);
  EXPECT_EQ(run.out, expected_100);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Output that cannot be written changes neither the search nor the exit
// status, and nothing is said on stderr.
TEST(Driver, UnwritableStdoutStillEndsWithStatus1) {
  for (StdoutTo const to : {StdoutTo::dev_full, StdoutTo::closed}) {
    Finished const run = run_process({DRIVER_100}, {}, to);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1) << (to == StdoutTo::closed ? "closed" : "/dev/full");
  }
}

// The shipped program, on a terminal, shows its first progress lines while it
// works; it is stopped there, as a complete run takes hours.
TEST(ShippedDriver, ShowsProgressEvery10000OnATerminal) {
  auto const lines = first_terminal_lines(SHIPPED_DRIVER, 2, std::chrono::seconds(120));
  EXPECT_EQ(lines, (std::vector<std::string>{"10000", "20000"}));
}

}  // namespace
