// The program's search with a yardstick in place of is_coprime, built the same
// way as the program: the whole-program comparisons for bench/time-to-line.sh.
// YARDSTICK names the test from baselines.hpp.

#include "baselines.hpp"
#include "search.hpp"

int main() {
  run_search<count_partners_with<YARDSTICK>, search_bound, progress_interval>();
  return 1;
}
