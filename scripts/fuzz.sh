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
# Inputs are at most 64 KiB there, which keeps a run at thousands of inputs a second.
#
# A target with a seed generator (<Name>Seeds, built beside it) then runs a second session of twice the
# seconds at the real sizes, announced as <Name>Fuzzer:real-sizes: from the seeds that the generator
# writes into <build>/fuzz-seeds/<name> (once per build of the generator), with inputs up to the
# largest that its reader accepts (the generator prints it with --limit). What that session finds is
# not kept from one run to the next: a corpus of inputs of megabytes, replayed at every start, would
# soon take the whole session.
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

# One libFuzzer session: fuzz_session <binary> <label> <seconds> <max_len> <name> <corpus...>, where new
# inputs go to the first corpus directory.
fuzz_session() {
  local binary=$1 label=$2 session_seconds=$3 max_len=$4 name=$5
  shift 5
  local artifacts="$build/fuzz-artifacts"
  mkdir -p "$artifacts" "$1"
  local options=(-max_total_time="$session_seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
                 -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  if [[ -f $root/tests/fuzz/$name.dict ]]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  echo "== fuzz: $label for $session_seconds s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$binary" "${options[@]}" "$@"
}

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
  fuzz_session "$binary" "$target" "$seconds" 65536 "$name" "$build/fuzz-corpus/$name" "$seeds"

  generator="$build/tests/fuzz/${target%Fuzzer}Seeds"
  if [[ -x $generator ]]; then
    generated="$build/fuzz-seeds/$name"
    if [[ ! -f $generated.complete || $generator -nt $generated.complete ]]; then
      rm -rf "$generated" "$generated.complete"
      "$generator" "$generated"
      touch "$generated.complete"
    fi
    found="$build/fuzz-corpus/$name-real-sizes"
    rm -rf "$found"
    fuzz_session "$binary" "$target:real-sizes" $((seconds * 2)) "$("$generator" --limit)" "$name" \
      "$found" "$generated"
  fi
done
