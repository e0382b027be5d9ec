#!/usr/bin/env bash
# Checks that the measuring command's install step leaves no daemon running or enabled, on a machine
# whose package policy lets services start. Re-runnable; needs root (or sudo) and the Debian mirror.
#
#   scripts/check-measure-install.sh [INSTALL COMMAND...]     (default: scripts/install-measure-tools.sh)
#
# Two cases, each from monit and supervisor purged: no /usr/sbin/policy-rc.d at all, and one that
# allows every start (exit 0). After the install step it checks that no monit or supervisord daemon
# runs, that neither has a systemd unit or an init script enabled, and that the policy is exactly as
# it was before (absent, or the same file: contents, mode, owner, inode and modification time).
#
# A machine without a running init (a container) cannot say its runlevel, and invoke-rc.d then starts
# nothing whatever the policy says; so there, for the length of the check, /sbin/runlevel answers
# "N 2", as a booted System V machine would. The machine's own /sbin/runlevel and policy-rc.d are
# renamed aside first and renamed back on every exit, Ctrl-C included.
#
# The packages stay installed (disabled) at the end. Prints one line per check and exits non-zero
# when any failed; the package manager's output goes to build/check-measure-install.log.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
install_command=("$@")
[ ${#install_command[@]} -gt 0 ] || install_command=(scripts/install-measure-tools.sh)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
mkdir -p build || exit 1
log=$(pwd)/build/check-measure-install.log
: >"$log" || exit 1

policy=/usr/sbin/policy-rc.d
runlevel=/sbin/runlevel
policy_aside=$policy.kiv-check-saved
runlevel_aside=$runlevel.kiv-check-saved
for path in "$policy_aside" "$runlevel_aside"; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path exists: an earlier check was cut short; put it back by hand first" >&2
    exit 1
  fi
done

# What a path is, to tell "exactly as before" from anything else: absent, or its type, mode, owner,
# inode, size, modification time and contents' checksum (a rename changes only the change time).
identity() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    "${as_root[@]}" stat -c '%F %a %U:%G inode %i size %s mtime %Y' "$1"
    [ -L "$1" ] || "${as_root[@]}" sha256sum <"$1"
  else
    echo absent
  fi
}

policy_before=$(identity "$policy")
runlevel_before=$(identity "$runlevel")
policy_moved=no
runlevel_moved=no
restored=no
restore() { # once: the end of the check, or the exit trap when the check was cut short
  [ "$restored" = no ] || return 0
  restored=yes
  "${as_root[@]}" rm -f "$policy"
  [ "$policy_moved" = no ] || "${as_root[@]}" mv "$policy_aside" "$policy"
  policy_moved=no
  if [ "$runlevel_moved" = yes ]; then
    "${as_root[@]}" rm -f "$runlevel"
    "${as_root[@]}" mv "$runlevel_aside" "$runlevel"
    runlevel_moved=no
  fi
}
trap restore EXIT
trap 'exit 130' INT TERM

if [ -e "$policy" ] || [ -L "$policy" ]; then
  "${as_root[@]}" mv "$policy" "$policy_aside" && policy_moved=yes || exit 1
fi
if [ ! -d /run/systemd/system ]; then
  if [ -e "$runlevel" ] || [ -L "$runlevel" ]; then
    "${as_root[@]}" mv "$runlevel" "$runlevel_aside" && runlevel_moved=yes || exit 1
  fi
  printf '#!/bin/sh\necho "N 2"\n' | "${as_root[@]}" tee "$runlevel" >/dev/null &&
    "${as_root[@]}" chmod 755 "$runlevel" || exit 1
  echo "no running init: /sbin/runlevel answers \"N 2\" during the check"
fi

failures=0
check() { # $1: what, $2: "" when it holds, else what was found
  if [ -z "$2" ]; then
    printf 'ok      %s\n' "$1"
  else
    printf 'FAILED  %s: %s\n' "$1" "$2"
    failures=$((failures + 1))
  fi
}

# Daemons of the system: the measuring command's own foreground ones read a configuration from its
# scratch directory and do not count.
system_daemons() {
  { pgrep -a -x monit; pgrep -a -f '/usr/bin/supervisord'; } 2>/dev/null |
    grep -v -e '-c /tmp/kiv-measure\.' | tr '\n' ';' || true
}

enabled_units() {
  local found="" unit state
  for unit in monit supervisor; do
    # systemctl works on the unit files without a running systemd.
    state=$(systemctl is-enabled "$unit" 2>/dev/null) || true
    [ "$state" = enabled ] && found+="systemctl is-enabled $unit: $state; "
  done
  # shellcheck disable=SC2231 # the globs are meant
  for link in /etc/systemd/system/*.wants/{monit,supervisor}.service /etc/rc[2345].d/S[0-9][0-9]{monit,supervisor}; do
    [ -e "$link" ] || [ -L "$link" ] && found+="$link; "
  done
  echo "$found"
}

run_case() { # $1: name, $2: the policy to put in place ("" for none)
  local name=$1 before
  echo "== $name"
  printf '\n===== %s\n' "$name" >>"$log"
  "${as_root[@]}" rm -f "$policy"
  if [ -n "$2" ]; then
    printf '%s' "$2" | "${as_root[@]}" tee "$policy" >/dev/null && "${as_root[@]}" chmod 755 "$policy"
  fi
  before=$(identity "$policy")
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get purge -y -qq monit supervisor >>"$log" 2>&1
  check "monit and supervisor purged first" \
    "$(dpkg-query -W -f='${Status}\n' monit supervisor 2>/dev/null | grep 'install ok installed')"
  sleep 1 # let a daemon the purge stopped go
  check "no daemon before the install step" "$(system_daemons)"
  local status=0
  "${install_command[@]}" >>"$log" 2>&1 || status=$?
  check "install step succeeded" "$([ "$status" -eq 0 ] || echo "status $status, see $log")"
  sleep 2 # a daemon started in the background has its process by now
  check "no monit or supervisord daemon runs" "$(system_daemons)"
  check "no unit of theirs is enabled" "$(enabled_units)"
  check "policy-rc.d as before ($(head -n1 <<<"$before"))" "$([ "$(identity "$policy")" = "$before" ] ||
    echo "now $(identity "$policy" | tr '\n' ' ')")"
}

run_case "no policy-rc.d" ""
run_case "a policy-rc.d that allows every start" $'#!/bin/sh\n# allows every start\nexit 0\n'

restore
echo "== the machine"
check "policy-rc.d restored exactly" "$([ "$(identity "$policy")" = "$policy_before" ] || echo changed)"
check "/sbin/runlevel restored exactly" "$([ "$(identity "$runlevel")" = "$runlevel_before" ] || echo changed)"
echo "log: $log"
[ "$failures" -eq 0 ]
