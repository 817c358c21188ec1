#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <type_traits>

#include "coprime.hpp"

// Yardsticks for the program's coprimality test. Each gives the same answers
// as is_coprime; only the way of computing differs.

// The kernel the program had before it chose its prefix once from the raw
// arguments: bench/previous_coprime.hpp, the header of commit c56fdbd as it
// was, in a namespace of its own. Its prefix is a cascade, narrowest row
// first, with a width test between rows on the odd parts' x | y. Including a
// header into a namespace needs of it: that the standard headers it includes
// are included before, here above, so that its own includes add nothing
// inside the namespace; and that it defines no macro the program's header
// defines otherwise (c56fdbd's defines none).
namespace previous {
#include "previous_coprime.hpp"
}

[[gnu::always_inline]] constexpr int previous_is_coprime(std::uint32_t a, std::uint32_t b) {
  return previous::is_coprime(a, b);
}

// The program's kernel before the fixed prefix, tuned as one dependency
// chain: the GCD loop tests after every step whether it is done. That exit
// branch is taken after 1 to 20 steps and cannot be predicted, so every test
// pays a mispredicted branch.
constexpr int single_chain_is_coprime(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b == 1 ? 1 : 0;
  }
  if (b == 0) {
    return a == 1 ? 1 : 0;
  }
  if (((a | b) & 1U) == 0) {
    return 0;
  }
  a >>= trailing_zeros(a);
  b >>= trailing_zeros(b);
  // Invariant: a and b are odd, so their difference is even.
  for (;;) {
    std::uint32_t const diff = b - a;
    if (diff == 0) {
      return a == 1 ? 1 : 0;
    }
    int const zeros = trailing_zeros(diff);
    std::uint32_t const lo = a < b ? a : b;
    std::uint32_t const hi = a < b ? b : a;
    a = lo;
    b = (hi - lo) >> zeros;
    if (b == 1) {
      return 1;
    }
  }
}

// The binary GCD written down step by step, with nothing tuned: trailing zeros
// by std::countr_zero, smaller and larger by ternaries, the loop testing the
// difference for zero.
constexpr int plain_is_coprime(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b == 1 ? 1 : 0;
  }
  if (b == 0) {
    return a == 1 ? 1 : 0;
  }
  int const k = std::countr_zero(a | b);
  a >>= std::countr_zero(a);
  do {
    b >>= std::countr_zero(b);
    std::uint32_t const lo = a < b ? a : b;
    std::uint32_t const hi = a < b ? b : a;
    b = hi - lo;
    a = lo;
  } while (b != 0);
  return (a << k) == 1 ? 1 : 0;
}

// The standard library's gcd.
constexpr int std_gcd_is_coprime(std::uint32_t a, std::uint32_t b) {
  return std::gcd(a, b) == 1 ? 1 : 0;
}

// Euclid's remainder loop: one division a step, fewer steps.
constexpr int euclid_is_coprime(std::uint32_t a, std::uint32_t b) {
  while (b != 0) {
    std::uint32_t const r = a % b;
    a = b;
    b = r;
  }
  return a == 1 ? 1 : 0;
}

// Steps until an odd pair is decided: y is 1 (coprime) or 0 (x is the gcd).
constexpr int steps_to_decide(std::uint32_t x, std::uint32_t y) {
  int steps = 0;
  while (y > 1) {
    stein_step_plain(x, y);
    ++steps;
  }
  return steps;
}

// The program's partner count with another test in place of is_coprime, so
// that each test is measured in the same loop.
template <int (*Test)(std::uint32_t, std::uint32_t)>
constexpr std::uint32_t count_partners_with(std::uint32_t n) {
  std::uint32_t count = 1;
  for (std::uint32_t j = 2; j < n; ++j) {
    count += static_cast<std::uint32_t>(Test(n, j));
  }
  return count;
}

// The same count with each partner made to wait for the answer before it, so
// that no two tests overlap and the time per test is one test's latency. The
// wait must be an instruction: an empty asm that names the answer orders the
// compiler but costs the processor nothing, so the tests would still overlap.
// Here the answer is turned into a zero by an AND, which the processor cannot
// know is zero before the answer is there, and added to the next partner.
template <int (*Test)(std::uint32_t, std::uint32_t)>
std::uint32_t count_chained_with(std::uint32_t n) {
  std::uint32_t count = 1;
  for (std::uint32_t j = 2; j < n; ++j) {
    auto answer = static_cast<std::uint32_t>(Test(n, j));
    count += answer;
#if defined(__x86_64__)
    asm("and {$0, %0|%0, 0}" : "+r"(answer));
#else
    answer = 0;
#endif
    j += answer;
  }
  return count;
}
