#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

// What every complete run shows: the expected lines on stdout, all in one
// write, which a program can make only once it has the last line, so none
// before the end, as the standard buffering does into a pipe; nothing on
// stderr; exit status 1.
void expect_complete_run(Finished const& run, std::string const& expected) {
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.out_writes, 1U) << "the output came in parts, so not all at the end:\n" << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.ending, exited(1));
}

struct DriverRun {
  char const* why;
  char const* driver;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string expected;
};

DriverRun const driver_runs[] = {
    // The answer and its ties: the first number with the largest ratio stays,
    // as a later one with the same primes has the same ratio.
    {"bound 100, progress every 10: 30 = 2*3*5, and 60 and 90 tie with it", DRIVER_100, {}, {}, expected_100},
    {"bound 1000, progress every 100: 210 = 2*3*5*7 over its ties 420, 630, 840",
     DRIVER_1000,
     {},
     {},
     "100\n200\n300\n400\n500\n600\n700\n800\n900\n"
     "number: 210\n"
     "ratio : 4.375000\n"},
    // Nothing on the command line or in the environment changes the run.
    {"arguments and environment that would change the run if the program read them",
     DRIVER_100,
     {"--help", "-n", "5", "1000"},
     {"TOTIENT_BOUND=5", "TOTIENT_PROGRESS_INTERVAL=1"},
     expected_100},
};

TEST(Driver, PipedRunsPrintTheirWholeOutputAtTheEnd) {
  for (auto const& row : driver_runs) {
    SCOPED_TRACE(row.why);
    expect_complete_run(run_process(driver(row.driver, row.arguments), row.environment, StdoutTo::pipe),
                        row.expected);
  }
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
  if (made.ending != exited(0)) {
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
  expect_complete_run(run, expected_100);
}

// Output that cannot be written changes neither the search nor the exit
// status, and nothing is said on stderr.
TEST(Driver, UnwritableStdoutStillEndsWithStatus1) {
  for (StdoutTo const to : {StdoutTo::dev_full, StdoutTo::closed}) {
    Finished const run = run_process(driver(DRIVER_100), {}, to);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.ending, exited(1)) << (to == StdoutTo::closed ? "closed" : "/dev/full");
  }
}

// A pipe whose reader has gone ends the program by SIGPIPE at its first
// write, which for a piped run is the whole output at the end (the shell
// reports 141), and says nothing on stderr.
TEST(Driver, PipeWithoutAReaderEndsTheRunBySigpipe) {
  Finished const run = run_process(driver(DRIVER_100), {}, StdoutTo::pipe_without_reader);
  EXPECT_EQ(run.ending, killed_by(SIGPIPE));
  EXPECT_EQ(run.err, "");
}

// The shipped program, on a terminal, shows its first progress lines while it
// works; it is stopped there, as a complete run takes hours.
TEST(ShippedDriver, ShowsProgressEvery10000OnATerminal) {
  auto const lines = first_terminal_lines(driver(SHIPPED_DRIVER), 2, std::chrono::seconds(120));
  EXPECT_EQ(lines, (std::vector<std::string>{"10000", "20000"}));
}

// stdbuf -oL makes the output line-buffered by preloading a library:
// AddressSanitizer will not start unless its own runtime comes first, unless
// ASAN_OPTIONS waives that, and a program emulated for another processor
// cannot load the host's library at all.
std::vector<std::string> line_buffered(std::vector<std::string> const& command) {
  std::vector<std::string> result{"/usr/bin/stdbuf", "-oL"};
  result.insert(result.end(), command.begin(), command.end());
  return result;
}
std::vector<std::string> const line_buffered_environment{"ASAN_OPTIONS=verify_asan_link_order=0"};

// Line-buffered into a pipe whose reader leaves after the first line, as
// `stdbuf -oL totient-ratio | head -n 1` does, the shipped program dies by
// SIGPIPE at its second line, seconds into the run, instead of searching on
// for an hour with nowhere to write. A small driver shows first that stdbuf
// takes: its 11 lines come in 11 writes.
TEST(ShippedDriver, DiesBySigpipeWhenTheReaderLeavesAfterTheFirstLine) {
  if (!std::filesystem::exists("/usr/bin/stdbuf")) {
    FAIL() << "/usr/bin/stdbuf is missing (Debian: coreutils)";
  }
  Finished const probe = run_process(line_buffered(driver(DRIVER_100)), line_buffered_environment, StdoutTo::pipe);
  if (probe.err.find("LD_PRELOAD") != std::string::npos) {
    GTEST_SKIP() << "stdbuf cannot line-buffer the program here: " << probe.err;
  }
  ASSERT_EQ(probe.out, expected_100) << probe.err;
  ASSERT_EQ(probe.out_writes, 11U) << "stdbuf -oL did not make the output line-buffered";
  AfterFirstLine const run =
      close_after_first_line(line_buffered(driver(SHIPPED_DRIVER)), line_buffered_environment, std::chrono::seconds(120));
  EXPECT_EQ(run.first_line, "10000");
  EXPECT_EQ(run.ending, killed_by(SIGPIPE));
}

}  // namespace
