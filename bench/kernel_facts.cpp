// The kernel's facts that the speed guards need, printed by the build that
// compiled the kernel, so that no script reads src/coprime.hpp:
//
//   steps WIDTH STEPS      for every width of the larger odd member, 1 to 32
//                          bits, the steps the prefix runs (prefix_steps)
//   row WIDTH_BELOW STEPS  the prefix table, one row a line
//   zero-count-first yes|no
//                          whether each row's first step zeroes its count
//                          register first (a build with BMI2)
//   statement NAME BEGIN END
//                          one of the kernel's assembly statements, built
//                          from its macros, lies between the labels BEGIN and
//                          END of this program: a disassembler shows what the
//                          assembler made of it (step, zeroed-step,
//                          trailing-zeros)
//   operands NAME TEXT     that statement's operands and constraints, as the
//                          macros write them
//
// A build of the portable step has no assembly: it prints "assembly-step no"
// and no statements. Used by the speed guards of tests/speed; takes no
// arguments.

#include <bit>
#include <cstdint>
#include <cstdio>

#include "coprime.hpp"
#include "search.hpp"

#define FACT_STRING(...) #__VA_ARGS__
#define FACT_TEXT(...) FACT_STRING(__VA_ARGS__)

#if TOTIENT_ASM_STEP
// Each function holds one statement, its text wrapped in two labels and
// nothing else, so that the instructions between the labels are exactly the
// statement's. Never inlined or cloned: a second copy would define the labels
// twice. The names of the variables are the ones the operand macros use.
[[gnu::noinline]] std::uint32_t step_statement(std::uint32_t x, std::uint32_t y) {
  constexpr int Tag = -1;
  std::uint32_t back = 0;
  std::uint32_t distance = 0;
  std::uint32_t zeros = 0;
  asm("kernel_fact_step:\n\t" TOTIENT_STEIN_STEP_ASM "\nkernel_fact_step_end:" TOTIENT_STEIN_STEP_OPERANDS);
  return back ^ distance ^ zeros ^ y;
}

[[gnu::noinline]] std::uint32_t zeroed_step_statement(std::uint32_t x, std::uint32_t y) {
  constexpr int Tag = -1;
  std::uint32_t back = 0;
  std::uint32_t distance = 0;
  std::uint32_t zeros = 0;
  asm("kernel_fact_zeroed_step:\n\t" TOTIENT_ZERO_COUNT_ASM TOTIENT_STEIN_STEP_ASM
      "\nkernel_fact_zeroed_step_end:" TOTIENT_STEIN_STEP_OPERANDS);
  return back ^ distance ^ zeros ^ y;
}

[[gnu::noinline]] std::uint32_t trailing_zeros_statement(std::uint32_t x) {
  std::uint32_t count = 0;
  asm("kernel_fact_trailing_zeros:\n\t" TOTIENT_TRAILING_ZEROS_ASM
      "\nkernel_fact_trailing_zeros_end:" TOTIENT_TRAILING_ZEROS_OPERANDS);
  return count;
}
#endif

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s   (prints the kernel's facts; takes no arguments)\n", argv[0]);
    return 2;
  }
  // The shipped search's bound: the speed guards count a width class for
  // every width of an n below it.
  std::printf("bound %d\n", search_bound);
  for (int width = 1; width <= 32; ++width) {
    std::printf("steps %d %d\n", width, prefix_steps(std::uint32_t{1} << (width - 1)));
  }
  for (auto const& row : prefix_table) {
    std::printf("row %d %d\n", row.width_below, row.steps);
  }
  std::puts(prefix_zeroes_count ? "zero-count-first yes" : "zero-count-first no");
#if TOTIENT_ASM_STEP
  std::puts("assembly-step yes");
  std::puts("statement step kernel_fact_step kernel_fact_step_end");
  std::puts("statement zeroed-step kernel_fact_zeroed_step kernel_fact_zeroed_step_end");
  std::puts("statement trailing-zeros kernel_fact_trailing_zeros kernel_fact_trailing_zeros_end");
  std::puts("operands step " FACT_TEXT(TOTIENT_STEIN_STEP_OPERANDS));
  std::puts("operands zeroed-step " FACT_TEXT(TOTIENT_STEIN_STEP_OPERANDS));
  std::puts("operands trailing-zeros " FACT_TEXT(TOTIENT_TRAILING_ZEROS_OPERANDS));
#else
  std::puts("assembly-step no");
#endif
  return 0;
}
