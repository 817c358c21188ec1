#pragma once

#include <bit>
#include <cstdint>

// Greatest common divisor by Stein's binary method: shifts, subtractions,
// comparisons and trailing-zero counts only, never a division. Exact for every
// pair of 32-bit arguments; gcd(0, b) = b, gcd(a, 0) = a, gcd(0, 0) = 0.
//
// Both functions are defined here, constexpr and so inline, so that the search
// loop that calls is_coprime once per partner gets the whole loop expanded in
// place, and so that tests can check cases at compile time. They remain
// ordinary callable functions under their names.

// The gcd of two odd numbers. The trailing zeros are counted on the raw,
// wrapping difference b - a: it has the same low bits as |a - b|, so the count
// does not wait for the comparison that picks the smaller and larger value.
constexpr std::uint32_t gcd_of_odd(std::uint32_t a, std::uint32_t b) {
  // Invariant: a and b are odd.
  while (a != b) {
    std::uint32_t const diff = b - a;
    int const zeros = std::countr_zero(diff);
    std::uint32_t const lo = a < b ? a : b;
    std::uint32_t const hi_minus_lo = a < b ? diff : a - b;
    a = lo;
    b = hi_minus_lo >> zeros;
  }
  return a;
}

constexpr std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  if (a == 0) {
    return b;
  }
  if (b == 0) {
    return a;
  }
  // The largest power of two dividing both, restored at the end.
  int const common_twos = std::countr_zero(a | b);
  std::uint32_t const odd = gcd_of_odd(a >> std::countr_zero(a), b >> std::countr_zero(b));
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
  return gcd_of_odd(a >> std::countr_zero(a), b >> std::countr_zero(b)) == 1 ? 1 : 0;
}
