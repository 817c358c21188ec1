#!/usr/bin/env bash
# Runs PROGRAM with its output line-buffered until it prints LINE, then stops
# it and waits for it, so that its CPU time counts as this script's and
# hyperfine can time how long a run takes to get that far:
#
#   taskset -c 2 hyperfine -N -w 1 -r 5 'bench/time-to-line.sh build/release/totient-ratio 40000' \
#     'bench/time-to-line.sh build/release/totient-ratio-single-chain 40000'
#
#   bench/time-to-line.sh PROGRAM LINE
set -euo pipefail
if (($# != 2)) || ! command -v "$1" >/dev/null || [[ ! $2 =~ ^[1-9][0-9]*$ ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
program=$1
line=$2
coproc run { exec stdbuf -oL "$program"; }
pid=$run_PID
while IFS= read -r got <&"${run[0]}"; do
  if [[ $got == "$line" ]]; then
    kill "$pid"
    wait "$pid" || true  # killed on purpose: its status is the signal's
    exit 0
  fi
done
wait "$pid" || true
echo "$program ended without printing $line" >&2
exit 1
