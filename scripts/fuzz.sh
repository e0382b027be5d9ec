#!/usr/bin/env bash
# Runs every fuzz target built from tests/fuzz for a while, one after the other:
#   scripts/fuzz.sh [seconds] [target...]
# where the seconds (default 60) apply to each target, and naming targets (HeartbeatFuzzer, or just
# Heartbeat) runs only those.
#
# Expects the targets built already (cmake --preset fuzz && cmake --build --preset fuzz); the build
# directory is build/fuzz unless KIV_FUZZ_BUILD names another. Target <Name>Fuzzer starts from the seed
# corpus tests/fuzz/corpus/<name> (and the dictionary tests/fuzz/<name>.dict when there is one); what it
# finds goes to a scratch corpus in the build directory, so the committed seeds stay as they are.
# Exits non-zero when a target finds a crash, a leak, undefined behaviour or a hang, leaving the input
# that caused it in <build>/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds] [target...]   (seconds: a positive whole number; default 60)" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
build=${KIV_FUZZ_BUILD:-build/fuzz}
case $build in
  /*) ;;
  *) build="$root/$build" ;;
esac

shopt -s nullglob
sources=()
if (($# == 0)); then
  sources=("$root"/tests/fuzz/*Fuzzer.cpp)
else
  for wanted in "$@"; do
    source="$root/tests/fuzz/${wanted%Fuzzer}Fuzzer.cpp"
    if [[ ! -f $source ]]; then
      echo "fuzz.sh: no fuzz target $wanted in tests/fuzz" >&2
      exit 2
    fi
    sources+=("$source")
  done
fi
if ((${#sources[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets in tests/fuzz" >&2
  exit 1
fi

for source in "${sources[@]}"; do
  target=$(basename "$source" .cpp)
  binary="$build/tests/fuzz/$target"
  if [[ ! -x $binary ]]; then
    echo "fuzz.sh: $binary is not built; run: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 1
  fi
  name=${target%Fuzzer}
  name=${name,}
  seeds="$root/tests/fuzz/corpus/$name"
  if [[ ! -d $seeds ]]; then
    echo "fuzz.sh: no seed corpus $seeds for $target" >&2
    exit 1
  fi
  scratch="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts"
  mkdir -p "$scratch" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
           -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  if [[ -f $root/tests/fuzz/$name.dict ]]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  echo "== fuzz: $target for $seconds s"
  # New inputs go to the first corpus directory: the scratch one.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$binary" "${options[@]}" "$scratch" "$seeds"
done
