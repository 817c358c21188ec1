#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_process.hpp"

namespace {

// The command that runs a built driver: in a cross build, under the
// target's emulator, so that the tests can start it from the emulated
// totient-tests too.
std::vector<std::string> driver(std::string const& path, std::vector<std::string> const& arguments = {}) {
  std::vector<std::string> command{DRIVER_EMULATOR};
  command.push_back(path);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::string const expected_100 =
    "10\n20\n30\n40\n50\n60\n70\n80\n90\n"
    "number: 30\n"
    "ratio : 3.750000\n";

// Bound 100, progress every 10: 30 = 2·3·5 has the largest ratio, and 60 and
// 90, with the same primes, tie with it and do not take its place.
TEST(Driver, SmallRunPrintsProgressThenTheBestNumberAndRatio) {
  Finished const run = run_process(driver(DRIVER_100), {}, StdoutTo::pipe);
  EXPECT_EQ(run.out, expected_100);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Bound 1000, progress every 100: 210 = 2·3·5·7 wins over its ties 420, 630, 840.
TEST(Driver, LargerRunPicks210) {
  Finished const run = run_process(driver(DRIVER_1000), {}, StdoutTo::pipe);
  EXPECT_EQ(run.out,
            "100\n200\n300\n400\n500\n600\n700\n800\n900\n"
            "number: 210\n"
            "ratio : 4.375000\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Nothing on the command line or in the environment changes the run.
TEST(Driver, IgnoresArgumentsAndEnvironment) {
  Finished const run = run_process(driver(DRIVER_100, {"--help", "-n", "5", "1000"}),
                                   {"TOTIENT_BOUND=5", "TOTIENT_PROGRESS_INTERVAL=1"}, StdoutTo::pipe);
  EXPECT_EQ(run.out, expected_100);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// A locale with a decimal comma, made by localedef in a folder of its own:
// a stock machine has only C and POSIX, and a locale that does not exist
// proves nothing. Returns why not when it cannot be made or does not take.
std::string make_comma_locale(std::filesystem::path const& folder) {
  if (!std::filesystem::exists("/usr/bin/localedef") || !std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
    return "localedef or the de_DE locale source is missing (Debian: locales)";
  }
  Finished const made = run_process(
      {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (folder / "de_DE.UTF-8").string()}, {}, StdoutTo::pipe);
  if (made.exit_status != 0) {
    return "localedef failed: " + made.err;
  }
  // Any C program that takes its locale from the environment prints a comma.
  Finished const shown = run_process({"/usr/bin/printf", "%f", "3.75"},
                                     {"LOCPATH=" + folder.string(), "LC_ALL=de_DE.UTF-8"}, StdoutTo::pipe);
  if (shown.out != "3,750000") {
    return "printf under the made locale shows '" + shown.out + "', not 3,750000";
  }
  return "";
}

// The ratio line keeps its decimal point under a locale that has a comma:
// the program never takes its locale from the environment. CI sets
// TOTIENT_REQUIRE_LOCALE, so that there the locale must be made and the test
// runs for real; elsewhere it is skipped, with the reason, when it cannot be.
TEST(Driver, KeepsTheDecimalPointUnderACommaLocale) {
  std::string folder_name = (std::filesystem::temp_directory_path() / "totient-locale-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder_name.data()), nullptr);
  std::filesystem::path const folder = folder_name;
  std::string const why_not = make_comma_locale(folder);
  if (!why_not.empty()) {
    std::filesystem::remove_all(folder);
    if (std::getenv("TOTIENT_REQUIRE_LOCALE") != nullptr) {
      FAIL() << why_not;
    }
    GTEST_SKIP() << why_not;
  }
  Finished const run = run_process(
      driver(DRIVER_100), {"LOCPATH=" + folder.string(), "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"}, StdoutTo::pipe);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(run.out, expected_100);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

// Output that cannot be written changes neither the search nor the exit
// status, and nothing is said on stderr.
TEST(Driver, UnwritableStdoutStillEndsWithStatus1) {
  for (StdoutTo const to : {StdoutTo::dev_full, StdoutTo::closed}) {
    Finished const run = run_process(driver(DRIVER_100), {}, to);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1) << (to == StdoutTo::closed ? "closed" : "/dev/full");
  }
}

// The shipped program, on a terminal, shows its first progress lines while it
// works; it is stopped there, as a complete run takes hours.
TEST(ShippedDriver, ShowsProgressEvery10000OnATerminal) {
  auto const lines = first_terminal_lines(driver(SHIPPED_DRIVER), 2, std::chrono::seconds(120));
  EXPECT_EQ(lines, (std::vector<std::string>{"10000", "20000"}));
}

}  // namespace
