#!/usr/bin/env bash
# The README's first command, scripts/demo.sh, as a fresh machine meets it: no XDG_RUNTIME_DIR, nothing
# in /run/user and an empty /dev/shm, in a private mount namespace (whose own /dev/shm also keeps the
# names of the tests running beside it out of the demonstration's count). It installs this build's
# bundles and puts the reliability tier's scaled guardian in them, so the narration's minute-long waits
# take a fraction of that.
#
# The run must end with status 0 and its closing line, and leave no process from its scratch prefix, no
# file in its TMPDIR and no io.kiv.* name in /dev/shm. Then a run whose guardian can't start
# (/bin/false in its place) must fail with one line that says so, and leave nothing either.
#
# Environment: KIV_SOURCE_DIR, KIV_BUILD_DIR, KIV_SCALED_GUARDIAN, KIV_TIME_SCALE (the factor that
# guardian was built with). Exit status 77 (skipped) when no private mount namespace can be made.
set -euo pipefail

source_dir=${KIV_SOURCE_DIR:?}
build_dir=${KIV_BUILD_DIR:?}
guardian=${KIV_SCALED_GUARDIAN:?}
scale=${KIV_TIME_SCALE:?}

# Inside the namespace: fresh, empty /dev/shm and /run/user, no runtime directory in the environment,
# a scratch TMPDIR and HOME; runs the demonstration with the arguments given and checks what it left.
if [ "${1:-}" = --inside ]; then
  shift
  expected_status=$1 expected_line=$2
  shift 2
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user; fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demonstration.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/tmp" "$scratch/home"
  # A user other than root mounted as the namespace's root (mount(8) is setuid and refuses a user
  # otherwise), and runs the demonstration as itself again, in a user namespace of its own.
  as_user=()
  [ -z "${user_ids:-}" ] || as_user=(unshare --user --map-user="${user_ids% *}" --map-group="${user_ids#* }")
  status=0
  "${as_user[@]}" env -u XDG_RUNTIME_DIR TMPDIR="$scratch/tmp" HOME="$scratch/home" \
    "$source_dir/scripts/demo.sh" --build "$build_dir" "$@" >"$scratch/output" 2>&1 </dev/null || status=$?
  cat "$scratch/output"
  # shellcheck source=../../scripts/lib/kiv.sh
  source "$source_dir/scripts/lib/kiv.sh"
  left_running=$(processes_under "$scratch/tmp")
  [ -z "$left_running" ] || kill_processes_under "$scratch/tmp"

  fault=""
  [ "$status" -eq "$expected_status" ] || fault="exited with status $status, not $expected_status"
  grep -qF -- "$expected_line" "$scratch/output" || fault="${fault:+$fault; }no line \"$expected_line\""
  [ -z "$left_running" ] || fault="${fault:+$fault; }left running: $left_running"
  left_files=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 -printf '%f ')
  [ -z "$left_files" ] || fault="${fault:+$fault; }left in TMPDIR: $left_files"
  left_names=$(find /dev/shm -name 'io.kiv.*' -printf '%p ')
  [ -z "$left_names" ] || fault="${fault:+$fault; }left in /dev/shm: $left_names"
  if [ -n "$fault" ]; then
    echo "FAILED: scripts/demo.sh $*: $fault" >&2
    exit 1
  fi
  exit 0
fi

output=$(mktemp "${TMPDIR:-/tmp}/kiv-demonstration-output.XXXXXX")
trap 'rm -f "$output"' EXIT
namespace=(unshare --mount --propagation private)
if [ "$(id -u)" -ne 0 ]; then
  namespace=(unshare --map-root-user --mount --propagation private)
  export user_ids
  user_ids="$(id -u) $(id -g)"
fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "skipped: no private mount namespace here"
  exit 77
fi

# Both at once: the failing run is over in about 10 s, well within the other's.
"${namespace[@]}" bash "$0" --inside 1 "DEMONSTRATION FAILED: no guardian started" \
  --guardian /bin/false --time-scale "$scale" >"$output" 2>&1 &
failing=$!
echo "== the demonstration, its guardian's timings scaled by $scale"
status=0
"${namespace[@]}" bash "$0" --inside 0 "done: no process or file left behind" \
  --guardian "$guardian" --time-scale "$scale" || status=$?
echo "== the demonstration with a guardian that never runs"
wait "$failing" || status=$?
cat "$output"
exit "$status"
