// Every window of bench/windows.hpp by name, for the scripts, which take
// their ranges of n from here instead of writing them again:
//
//   build/release/totient-windows           every window: name first last stride
//   build/release/totient-windows NAME ...  first last stride of each window named
//
// A window holds the n from first below last by stride (1 but for the width
// classes). The names: high, middle, low; callgrind-high, callgrind-low;
// width-BITS for the width windows and class-BITS for the width classes (BITS
// 8 to 20); range-FIRST for the range windows.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "windows.hpp"

namespace {

struct Named {
  std::string name;
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
};

Named named(Window const& w) { return {w.name, w.first, w.first + w.numbers, 1}; }

std::vector<Named> every_window() {
  std::vector<Named> all;
  for (Window const& w : headline_windows) {
    all.push_back(named(w));
  }
  for (Window const& w : callgrind_windows) {
    all.push_back(named(w));
  }
  for (int bits = narrowest_width; bits <= widest_width; ++bits) {
    all.push_back(named(width_window(bits)));
  }
  for (int bits = narrowest_width; bits <= widest_width; ++bits) {
    WidthClass const c = width_class(bits);
    all.push_back({"class-" + std::to_string(bits), c.low, c.high, c.stride});
  }
  for (std::uint32_t const first : range_firsts) {
    Window const w = range_window(first);
    all.push_back({std::string(w.name) + "-" + std::to_string(first), w.first, w.first + w.numbers, 1});
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Named> const all = every_window();
  if (argc == 1) {
    std::printf("%-16s %7s %7s %6s\n", "window", "first", "last", "stride");
    for (Named const& w : all) {
      std::printf("%-16s %7u %7u %6u\n", w.name.c_str(), w.first, w.last, w.stride);
    }
    return 0;
  }
  std::vector<Named const*> asked;
  for (int k = 1; k < argc; ++k) {
    Named const* found = nullptr;
    for (Named const& w : all) {
      if (w.name == argv[k]) {
        found = &w;
      }
    }
    if (found == nullptr) {
      std::fprintf(stderr, "%s: no window named '%s'\nusage: %s [NAME ...]   (%s alone lists every name)\n",
                   argv[0], argv[k], argv[0], argv[0]);
      return 2;
    }
    asked.push_back(found);
  }
  for (Named const* w : asked) {
    std::printf("%u %u %u\n", w->first, w->last, w->stride);
  }
  return 0;
}
