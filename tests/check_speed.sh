#!/usr/bin/env bash
# The timing gate: the program's kernel must be a set number of times as fast
# as the single-chain and plain yardsticks, in one process (totient-speed-gate,
# tests/speed_gate.cpp), with margins chosen for the processor it runs on.
#
#   cmake --workflow --preset test
#   tests/check_speed.sh [build-dir]   (default build/test; about two seconds)
#
# The margins come from measurements. AMD EPYC, family 26 model 2, a shared
# virtual machine, the gate pinned to one core: over 61 runs, 50 of them
# while the exhaustive check ran on six other cores, the program's kernel ran
# 1.69 to 2.68 times as fast as single-chain and 2.68 to 4.34 times as fast as
# plain; the margins, 1.5 and 2.4, stay about a tenth below the lowest. The
# figures fall in two groups, near 2.45 and near 1.95: what else runs on the
# host slows the program's kernel, which keeps several tests in flight, more
# than the yardsticks. So a margin that never fails a good kernel catches a
# 20% loss only from the lower group: the kernel with cmovbe for cmovb ran
# 1.74 to 1.85 beside a good kernel's 2.39 to 2.55, and 1.18 to 1.45 when the
# host was busy. The exact guards (check_partner_loop.sh,
# check_instruction_budget.sh) catch every such fault met so far; this gate
# is for what they cannot see. Family 25 (the earlier reference machine, not
# measured under load): its quiet figures were 1.525 and 2.403 at the least
# (the README's picture); scaled by the lowest fraction of the quiet figure
# that family 26 model 2 gave under load (1.69 of 2.45, 0.69), the margins
# are 1.05 and 1.6. Any other processor gets margins that only a kernel no
# faster than single-chain, or much slower than the program should be, fails:
# 1.0 and 1.4. A new processor's margins are measured as above and added here.
set -euo pipefail
build=${1:-build/test}
gate=$build/tests/totient-speed-gate
if [[ ! -x $gate ]]; then
  echo "$gate not found; build it with: cmake --workflow --preset test"
  exit 1
fi
# shellcheck source=bench/processor.sh
source "$(dirname "$0")/../bench/processor.sh"
family=$(cpuinfo_field 'cpu family')
model=$(cpuinfo_field model)
case "$(cpuinfo_field vendor_id)/$family/$model" in
  AuthenticAMD/26/2) margins=(1.5 2.4) ;;
  AuthenticAMD/25/*) margins=(1.05 1.6) ;;
  *)
    margins=(1.0 1.4)
    echo "no margins measured for family $family model $model: loose ones"
    ;;
esac
print_processor
echo "margins: ${margins[0]} (single-chain), ${margins[1]} (plain)"
# A kernel that never finishes would hang the gate: the tests catch that
# fault, and this limit ends the gate if it runs first.
timeout 60 "$gate" "${margins[@]}"
