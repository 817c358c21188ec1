# shellcheck shell=bash
# Where a timing was taken, for the scripts of bench/ to source: the processor
# as /proc/cpuinfo names it and the compiler and setting of a build, in the
# same lines as the C++ tools print (bench/processor.hpp).

# The value of the first line "key<tabs> : value" of /proc/cpuinfo, or
# "unknown" where the machine gives no such line.
cpuinfo_field() {
  local value
  value=$(awk -v key="$1" '{ colon = index($0, ":") } colon == 0 { next }
    { name = substr($0, 1, colon - 1); sub(/[ \t]+$/, "", name) }
    name == key { value = substr($0, colon + 1); sub(/^[ \t]+/, "", value); print value; exit }' \
    /proc/cpuinfo 2>/dev/null || true)
  echo "${value:-unknown}"
}

# "AuthenticAMD, AMD EPYC, family 26 model 2".
processor_description() {
  echo "$(cpuinfo_field vendor_id), $(cpuinfo_field 'model name'), family $(cpuinfo_field 'cpu family') model $(cpuinfo_field model)"
}

# "amd-epyc-family-26-model-2": the model name, family and model in lower
# case, each run of other characters than letters and digits one '-'.
processor_slug() {
  echo "$(cpuinfo_field 'model name')-family-$(cpuinfo_field 'cpu family')-model-$(cpuinfo_field model)" |
    tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9]+/-/g; s/^-//; s/-$//'
}

print_processor() {
  echo "processor: $(processor_description)"
}

# The compiler and setting lines of the CMake build in directory $1, which
# bench/CMakeLists.txt writes at configure time.
print_build_setting() {
  if [[ -f $1/bench-setting.txt ]]; then
    cat "$1/bench-setting.txt"
  else
    printf 'compiler: unknown\nsetting: unknown (no %s/bench-setting.txt)\n' "$1"
  fi
}
