#!/usr/bin/env bash
# Times two versions of src/coprime.hpp against each other in one process, at
# eight code positions (bench/header_pair.cpp says how), under one compiler
# setting: a change to the kernel against the kernel before it, or a variant
# of one choice in it, whatever the build presets hold. About 30 s at the
# default 11 rounds.
#
#   bench/compare-headers.sh A.hpp B.hpp [rounds] [compiler and flags ...]
#
# The default compiler and flags are the release build's, g++ -O3. For
# example, the kernel against the one at commit c56fdbd, and the same under
# clang++ with -march=native:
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")
"${compiler[@]}" -std=c++20 -DNDEBUG -DHEADER_A="\"$a\"" -DHEADER_B="\"$b\"" \
  "$here/header_pair.cpp" -o "$work/header-pair"
echo "A: $name_a"
echo "B: $name_b"
echo "built with: ${compiler[*]}; $rounds rounds"
"$work/header-pair" "$rounds"
