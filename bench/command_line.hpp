#pragma once

#include <cstdint>
#include <cstdlib>

// A whole decimal number from the command line, no larger than limit: false
// for anything else (empty, trailing characters, too large).
inline bool read_number(char const* text, std::uint32_t limit, std::uint32_t& value) {
  char* end = nullptr;
  unsigned long const parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed > limit) {
    return false;
  }
  value = static_cast<std::uint32_t>(parsed);
  return true;
}
