#!/usr/bin/env bash
# Checks that the figures the documents state that depend on the code and
# the numbers only, not on the machine, are what the tools print now. Each
# such figure is written after a marker that names the tool's line, and this
# check runs the tools and compares:
#
#   <!-- step-latency FIGURE WINDOW -->VALUE
#     the line FIGURE of `build/release/totient-step-latency 1` for WINDOW,
#     its value column (steps_per_odd_pair, past_prefix: the steps of an odd
#     pair and the share past the prefix, exact for the table and the
#     numbers);
#   <!-- callgrind-counts COMPILER KERNEL WINDOW COLUMN -->VALUE
#     the figure COLUMN (per-test, odd-pairs, both-even) that
#     `tests/speed/counts.py figures build/release` prints for KERNEL
#     (program: the shipped partner loop) over the window named WINDOW
#     (callgrind-high, callgrind-low: bench/windows.hpp), from the speed
#     guards' callgrind pass (`ctest --test-dir build/release -L speed` runs
#     it first), its instruction counts, exact for a binary and so for one compiler:
#     COMPILER as `tools/build_facts.py compiler-key build/release` gives
#     it (GNU-12.2.0). A build by another compiler checks the other
#     figures and says how many of these it could not.
#
# A figure that differs fails, with its file and line, and so does a marker
# that names no line the tool prints. With --write, it writes each figure as
# the tool prints it now in place of the old one: the deliberate step after
# a change of the kernel, the table or a window, whose diff shows what moved.
# It needs build/release (cmake --workflow --preset release) and valgrind.
#
#   tests/check_doc_figures.sh [--write]
set -euo pipefail
write=false
if (($# == 1)) && [[ $1 == --write ]]; then
  write=true
elif (($# != 0)); then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."
compiler=$(tools/build_facts.py compiler-key build/release)
for tool in build/release/totient-step-latency build/release/totient-callgrind-window; do
  if [[ ! -x $tool ]]; then
    echo "$0: no $tool: build it with cmake --workflow --preset release" >&2
    exit 1
  fi
done
documents=(README.md doc/*.md bench/README.md)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every figure the tools print, a line "KEY<TAB>VALUE", KEY as the markers
# write it.
build/release/totient-step-latency 1 >"$work/step-latency.txt"
# Only the figures of the code and the numbers: the timings move from run to run.
/usr/bin/python3 tools/tables.py columns figure figure window value <"$work/step-latency.txt" |
  awk -F '\t' '$1 == "steps_per_odd_pair" || $1 == "past_prefix" { print "step-latency " $1 " " $2 "\t" $3 }' \
    >"$work/figures.tsv"
# The instruction figures, "KEY<TAB>VALUE" as the markers write KEY.
if ! tests/speed/counts.py figures build/release >"$work/callgrind.txt"; then
  cat "$work/callgrind.txt" >&2
  exit 1
fi
cat "$work/callgrind.txt" >>"$work/figures.tsv"
if ! grep -q '^step-latency ' "$work/figures.tsv" || ! grep -q '^callgrind-counts ' "$work/figures.tsv"; then
  echo "$0: read no figures from one of the tools' output:" >&2
  cat "$work/step-latency.txt" "$work/callgrind.txt" >&2
  exit 1
fi

failed=0
checked=0
unchecked=0
for document in "${documents[@]}"; do
  if ! awk -v write="$write" -v out="$work/rewritten" -v file="$document" -v compiler="$compiler" '
    FNR == NR { split($0, kv, "\t"); figure[kv[1]] = kv[2]; next }
    {
      line = $0; done = ""
      while (match(line, /<!-- (step-latency|callgrind-counts) [^>]* -->[-0-9.,]+/)) {
        whole = substr(line, RSTART, RLENGTH)
        key = whole; sub(/^<!-- /, "", key); sub(/ -->.*$/, "", key)
        value = whole; sub(/^.* -->/, "", value)
        split(key, word, " ")
        if (word[1] == "callgrind-counts" && word[2] != compiler) {
          ++other
        } else if (!(key in figure)) {
          printf "%s:%d: \"%s\": the tool prints no such figure\n", file, FNR, key
          bad = 1
        } else if (value != figure[key]) {
          if (write == "true") {
            whole = "<!-- " key " -->" figure[key]
            printf "%s:%d: %s: %s written as %s\n", file, FNR, key, value, figure[key] > "/dev/stderr"
          } else {
            printf "%s:%d: %s is %s, and the tool prints %s\n", file, FNR, key, value, figure[key]
            bad = 1
          }
        }
        ++count
        done = done substr(line, 1, RSTART - 1) whole
        line = substr(line, RSTART + RLENGTH)
      }
      print done line > out
    }
    END { print count - other > (out ".count"); print other + 0 > (out ".other"); exit bad }' "$work/figures.tsv" "$document"; then
    failed=1
  fi
  checked=$((checked + $(<"$work/rewritten.count")))
  unchecked=$((unchecked + $(<"$work/rewritten.other")))
  if $write && ! cmp -s "$work/rewritten" "$document"; then
    cat "$work/rewritten" >"$document"
  fi
  rm -f "$work/rewritten"
done
if ((failed)); then
  echo "figures in the documents differ from what the tools print: correct the text, or after a deliberate change write them again with $0 --write"
  exit 1
fi
if ((checked == 0)); then
  echo "$0: no marked figure in ${documents[*]}" >&2
  exit 1
fi
echo "the ${checked} marked figures of the documents are what build/release/totient-step-latency and tests/speed/counts.py figures print"
if ((unchecked > 0)); then
  echo "not checked: ${unchecked} instruction counts of another compiler than this build's ${compiler}"
fi
