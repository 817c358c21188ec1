#!/usr/bin/env bash
# Checks the report's arithmetic: bench/lab summary on the saved tool outputs
# in tests/report-summary (a few runs of totient-step-latency, totient-bench's
# JSON, hyperfine's JSON and totient-predict, and one of the two-header
# comparison, in the tools' own formats) must
# print tests/report-summary/summary.md, whose medians and ranges were worked
# out by hand. The fixture is laid out so that the usual slips change a
# figure: no figure's first run is its median; one figure has four runs, so
# its median is the mean of the middle two; the benchmark JSON holds mean and
# stddev aggregates beside the medians, each with another per_test; a ratio
# is of each run's own medians (their median, 2.500, is not the ratio of the
# kernels' medians, 2.439); totient-predict's passes are read by the
# names of their figures; the step with BSF takes other cycles than the step
# with TZCNT; and the comparison's ratios are A's time over B's, one above 1
# and one below, so that either read as its inverse changes. tests/lab/test_reports.py checks each reader alone.
#
#   tests/check_report_summary.sh
set -euo pipefail
if (($# != 0)); then
  echo "$0: takes no arguments" >&2
  echo "usage: $0" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
fixture=tests/report-summary
printed=$(bench/lab summary "$fixture")
if ! diff -u --label "$fixture/summary.md (worked out by hand)" \
  --label "bench/lab summary $fixture (printed)" "$fixture/summary.md" - <<<"$printed"; then
  echo "the report's summary of $fixture is not the one worked out by hand"
  exit 1
fi
echo "the report's summary of $fixture gives the $(($(wc -l <"$fixture/summary.md") - 2)) figures worked out by hand"
