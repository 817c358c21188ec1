#!/usr/bin/env bash
# Runs PROGRAM with its output line-buffered until it prints LINE, then stops
# it, so that hyperfine can time how long a run takes to get that far:
#
#   hyperfine -w 1 -r 5 'bench/time-to-line.sh build/release/totient-ratio 40000' \
#                       'bench/time-to-line.sh build/release/totient-ratio-plain 40000'
set -euo pipefail
program=$1
line=$2
coproc run { exec stdbuf -oL "$program"; }
pid=$run_PID
while IFS= read -r got <&"${run[0]}"; do
  if [[ $got == "$line" ]]; then
    kill "$pid"
    exit 0
  fi
done
echo "$program ended without printing $line" >&2
exit 1
