#!/usr/bin/env bash
# Installs, by name from Debian 12, the tools that only the measuring command needs (monit,
# supervisor, gnuplot-nox, inotify-tools, procps), without leaving a service behind. Idempotent:
# does nothing when all are present. Uses sudo when not root. The package manager's output goes to
# standard output; scripts/measure.sh sends it to its log.
#
# monit and supervisor are system daemons: their maintainer scripts start them (through invoke-rc.d
# or deb-systemd-invoke) and enable them at boot (update-rc.d, deb-systemd-helper), and the measuring
# command wants neither, as it runs both as plain foreground processes of its own. So:
#   - while apt-get runs, /usr/sbin/policy-rc.d is one that denies every start (exit 101, the
#     interface both invokers honour); a policy that was already there is renamed aside and renamed
#     back afterwards, so it returns byte for byte with its mode, owner and times, also when the
#     install fails or is interrupted;
#   - a policy cannot keep a package from enabling its unit, so for each package installed here, and
#     only those, the boot links it created are removed again (systemctl disable, which covers the
#     systemd unit and the init script; update-rc.d disable where there is no systemctl); a package
#     that was already installed is left exactly as it was;
#   - should a daemon of a package installed here run all the same (a policy file that another
#     program replaced meanwhile), it is stopped.
set -euo pipefail

packages=(monit supervisor gnuplot-nox inotify-tools procps)
# The packages among them that ship a system service: package, then its unit and init script name.
declare -A services=([monit]=monit [supervisor]=supervisor)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

policy=/usr/sbin/policy-rc.d
saved=$policy.kiv-measure-saved
if [ -e "$saved" ] || [ -L "$saved" ]; then
  echo "$saved exists: an earlier run was cut short; put it back as $policy by hand first" >&2
  exit 1
fi
had_policy=no
ours=no
restore_policy() {
  if [ "$ours" = yes ]; then
    "${as_root[@]}" rm -f "$policy"
    ours=no
  fi
  if [ "$had_policy" = yes ]; then
    "${as_root[@]}" mv "$saved" "$policy"
    had_policy=no
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT TERM

if [ -e "$policy" ] || [ -L "$policy" ]; then
  "${as_root[@]}" mv "$policy" "$saved"
  had_policy=yes
fi
ours=yes
printf '#!/bin/sh\n# Written by scripts/install-measure-tools.sh while it installs; removed after.\nexit 101\n' |
  "${as_root[@]}" tee "$policy" >/dev/null
"${as_root[@]}" chmod 755 "$policy"

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

for package in "${missing[@]}"; do
  service=${services[$package]:-}
  [ -n "$service" ] || continue
  echo "Leaving $service neither running nor enabled"
  # Nothing should run; a stop of what does not run fails, which is no error here.
  if [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl stop "$service.service" || true
  elif [ -x "/etc/init.d/$service" ]; then
    "${as_root[@]}" "/etc/init.d/$service" stop || true
  fi
  # systemctl edits the unit links without a running systemd too, and passes the init script's links
  # on to update-rc.d; a later upgrade of the package keeps the unit disabled.
  if command -v systemctl >/dev/null; then
    "${as_root[@]}" systemctl disable "$service.service"
  else
    "${as_root[@]}" update-rc.d "$service" disable
  fi
done
restore_policy
