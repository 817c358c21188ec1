#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

// Greatest common divisor by Stein's binary method: shifts, subtractions,
// comparisons and trailing-zero counts only, never a division. Exact for every
// pair of 32-bit arguments; gcd(0, b) = b, gcd(a, 0) = a, gcd(0, 0) = 0.
//
// Both functions are defined here, constexpr and so inline, so that the search
// loop that calls is_coprime once per partner gets the whole loop expanded in
// place, and so that tests can check cases at compile time. They remain
// ordinary callable functions under their names.

// The trailing zero bits of a non-zero x, as one TZCNT instruction. Left to
// itself, clang building for baseline x86-64 picks BSF, which has a longer
// latency on current cores; the count is on the critical path of every step
// of the GCD loop, which ran about 1.5x slower with BSF. Processors without
// TZCNT run its encoding as BSF, which gives the same count for a non-zero x.
constexpr int trailing_zeros(std::uint32_t x) {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    std::uint32_t count = 0;
    asm("tzcnt %1, %0" : "=r"(count) : "r"(x) : "cc");
    return static_cast<int>(count);
  }
#endif
  return std::countr_zero(x);
}

// The gcd of two odd numbers by repeated subtraction of the smaller from the
// larger, keeping the smaller and the odd part of the difference. The zeros
// are counted on the raw, wrapping b - a: it has the same low bits as the
// difference of larger and smaller, so the count does not wait for the
// comparison. Smaller and larger are plain selections, which compilers turn
// into conditional moves; a branch here would be mispredicted half the time.
constexpr std::uint32_t gcd_of_odd(std::uint32_t a, std::uint32_t b) {
  // Invariant: a and b are odd, so their difference is even.
  for (;;) {
    std::uint32_t const diff = b - a;
    if (diff == 0) {
      return a;
    }
    int const zeros = trailing_zeros(diff);
    std::uint32_t const lo = a < b ? a : b;
    std::uint32_t const hi = a < b ? b : a;
    a = lo;
    b = (hi - lo) >> zeros;
    // Nothing but 1 divides 1: stop without walking a down to it.
    if (b == 1) {
      return 1;
    }
  }
}

constexpr std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b;
  }
  if (b == 0) {
    return a;
  }
  // The largest power of two dividing both, restored at the end.
  int const common_twos = trailing_zeros(a | b);
  std::uint32_t const odd = gcd_of_odd(a >> trailing_zeros(a), b >> trailing_zeros(b));
  return odd << common_twos;
}

// 1 when gcd(a, b) is 1, else 0; never any other value.
constexpr int is_coprime(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b == 1 ? 1 : 0;
  }
  if (b == 0) {
    return a == 1 ? 1 : 0;
  }
  // Two even numbers share the factor two: no loop needed.
  if (((a | b) & 1U) == 0) {
    return 0;
  }
  return gcd_of_odd(a >> trailing_zeros(a), b >> trailing_zeros(b)) == 1 ? 1 : 0;
}
