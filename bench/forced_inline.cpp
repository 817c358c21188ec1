// The coprimality test built with -fno-inline (bench/CMakeLists.txt), which
// expands only the calls that [[gnu::always_inline]] forces: a function of
// the test that this program holds out of line has lost the attribute.
// tests/speed/inlined.py reads its symbols; it is never run.
// This asks the templates too, as g++ cannot (__builtin_has_attribute
// answers "no" for every specialization of a function template).
#include <cstdint>

#include "coprime.hpp"

int main(int argc, char** /*argv*/) {
  // An argument known at run time only, so that the test is compiled.
  return is_coprime(static_cast<std::uint32_t>(argc) + 6U, 35U);
}
