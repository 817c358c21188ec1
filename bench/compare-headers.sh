#!/usr/bin/env bash
# Times two versions of the kernel's header against each other in one
# process, at eight code positions, over the headline windows (high, middle,
# low), under one compiler and setting: the kernel against the kernel before
# it, or a variant of one choice in it. bench/compare_headers.cpp says how it
# times; bench/README.md gives the columns it prints. About 30 s at the
# default 11 rounds. Its first lines name the processor, the compiler, the
# setting and the two headers.
#
#   bench/compare-headers.sh A.hpp B.hpp [rounds] [compiler and flags ...]
#
# The default compiler and flags are the release build's, g++ -O3 (with
# -DNDEBUG, as every setting here). A header may be given twice: each is
# compiled from a copy. For example, the kernel against the previous one, and
# the same under clang++ with -march=native:
#
#   taskset -c 2 bench/compare-headers.sh bench/previous_coprime.hpp src/coprime.hpp
#   taskset -c 2 bench/compare-headers.sh bench/previous_coprime.hpp src/coprime.hpp 11 clang++ -O3 -march=native
#
# A header compiled here must include only standard headers, and each is
# compiled into a namespace of its own: the two may define the same macros
# (the first's are undefined before the second), and the same functions.
set -euo pipefail
usage() {
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
}
if (($# < 2)) || [[ ! -f $1 || ! -f $2 ]]; then
  usage
fi
if (($# > 2)) && [[ ! $3 =~ ^[1-9][0-9]{0,2}$ ]]; then
  usage
fi
name_a=$1
name_b=$2
rounds=${3:-11}
shift $(($# < 3 ? $# : 3))
compiler=(g++ -O3)
if (($# > 0)); then
  compiler=("$@")
fi
if ! command -v "${compiler[0]}" >/dev/null; then
  echo "$0: no compiler ${compiler[0]}" >&2
  usage
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Copies without #pragma once, so that one header given twice is compiled
# twice; each copy is included once.
sed '/^#pragma once/d' "$name_a" >"$work/a.hpp"
sed '/^#pragma once/d' "$name_b" >"$work/b.hpp"
# Versions that compile to the same code must stay two functions, each timed
# at its own address: g++ would fold one into the other.
macros=$("${compiler[@]}" -dM -E -x c++ /dev/null)
if [[ $macros != *__clang__* ]]; then
  compiler+=(-fno-ipa-icf)
fi
flags=(-std=c++20 -DNDEBUG)
# Each macro A's own lines define, undefined before B.
sed -n 's/^[[:space:]]*#[[:space:]]*define[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\).*/#undef \1/p' \
  "$work/a.hpp" >"$work/undefine-a.hpp"
here=$(dirname "$0")
# The include directories of the build's own compile of compare_headers.cpp
# (build/release, the target totient-compare-headers), never a copy here.
commands=$here/../build/release/compile_commands.json
if [[ ! -f $commands ]]; then
  echo "$0: no $commands: build it first with cmake --workflow --preset release" >&2
  exit 2
fi
read -r -a includes <<<"$(jq -r '.[] | select(.file | endswith("/bench/compare_headers.cpp")) | .command' "$commands" |
  tr ' ' '\n' | grep -E '^-(I|isystem)' | paste -sd ' ')"
"${compiler[@]}" "${flags[@]}" "${includes[@]}" -DTOTIENT_SETTING="\"${compiler[*]:1} ${flags[*]}\"" \
  -DHEADER_A="\"$work/a.hpp\"" -DHEADER_B="\"$work/b.hpp\"" -DUNDEFINE_A="\"$work/undefine-a.hpp\"" \
  "$here/compare_headers.cpp" -o "$work/compare-headers"
"$work/compare-headers" "$rounds" | {
  # The processor, compiler and setting lines first, then the versions.
  for _ in 1 2 3; do
    IFS= read -r line
    echo "$line"
  done
  echo "A: $name_a"
  echo "B: $name_b"
  cat
}
