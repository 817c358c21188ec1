#!/usr/bin/env bash
# Times two versions of src/coprime.hpp against each other in one process, at
# eight code positions (bench/header_pair.cpp says how), under one compiler
# and setting: the kernel against the kernel before it, or a variant of one
# choice in it, whatever the build presets hold. About 30 s at the default 11
# rounds. Its first lines name the processor, the compiler and the setting.
#
#   bench/compare-headers.sh A.hpp B.hpp [rounds] [compiler and flags ...]
#
# The default compiler and flags are the release build's, g++ -O3 (with
# -DNDEBUG, as every setting here). For example, the kernel against the one
# at commit c56fdbd, and the same under clang++ with -march=native:
#
#   git show c56fdbd:src/coprime.hpp >/tmp/previous.hpp
#   taskset -c 2 bench/compare-headers.sh /tmp/previous.hpp src/coprime.hpp
#   taskset -c 2 bench/compare-headers.sh /tmp/previous.hpp src/coprime.hpp 11 clang++ -O3 -march=native
set -euo pipefail
if (($# < 2)); then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
name_a=$1
name_b=$2
a=$(realpath "$1")
b=$(realpath "$2")
rounds=${3:-11}
shift $(($# < 3 ? $# : 3))
compiler=(g++ -O3)
if (($# > 0)); then
  compiler=("$@")
fi
# Versions that compile to the same code must stay two functions, each timed
# at its own address: g++ would fold one into the other.
macros=$("${compiler[@]}" -dM -E -x c++ /dev/null)
if [[ $macros != *__clang__* ]]; then
  compiler+=(-fno-ipa-icf)
fi
flags=(-std=c++20 -DNDEBUG)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")
"${compiler[@]}" "${flags[@]}" -DTOTIENT_SETTING="\"${compiler[*]:1} ${flags[*]}\"" \
  -DHEADER_A="\"$a\"" -DHEADER_B="\"$b\"" "$here/header_pair.cpp" -o "$work/header-pair"
"$work/header-pair" "$rounds" | {
  # The processor, compiler and setting lines first, then the versions.
  for _ in 1 2 3; do
    IFS= read -r line
    echo "$line"
  done
  echo "A: $name_a"
  echo "B: $name_b"
  cat
}
