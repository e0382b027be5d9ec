# shellcheck shell=bash disable=SC2034 # the scripts that source this file use the names
# What the build, the code and the scripts share, written once: the bundle layout, the bundles' names
# and identifiers, the runtime directory and the supervision timings. CMake reads this file
# (cmake/Facts.cmake) and generates from it the constants that the C++ headers use (facts/Facts.hpp)
# and the Info.plists' and the install's names; the shell scripts source it through scripts/lib/kiv.sh,
# before any build exists. Change a fact here and nowhere else.
#
# One name="value" a line, nothing else on it: no expansion, no quote or backslash inside a value.

# --- The bundle layout: B/Contents/Info.plist, B/Contents/MacOS/<executable> -----------------------------
kiv_bundle_contents="Contents"
kiv_bundle_executables="MacOS" # below Contents
kiv_bundle_info_plist="Info.plist" # below Contents

# --- The bundles --------------------------------------------------------------------------------------------
kiv_main_bundle="Kiv.app"
kiv_main_executable="Kiv"
kiv_main_identifier="io.kiv.mac.beta"
kiv_guardian_bundle="Kiv Guardian.app"
kiv_guardian_executable="Kiv Guardian"
kiv_guardian_identifier="io.kiv.mac.beta.guardian"
kiv_login_items="Library/LoginItems" # below Kiv.app/Contents: where Kiv carries its guardian
kiv_remover_bundle="Remove Kiv.app"
kiv_remover_executable="Remove Kiv"
kiv_remover_identifier="io.kiv.mac.beta.remover"
kiv_embedded_main_directory="Resources" # below Remove Kiv.app/Contents: where it carries Kiv.app

# --- The runtime directory, below the user's home --------------------------------------------------------
kiv_runtime_relative_path="Library/Application Support/Kiv/Runtime"

# --- The supervision timings, in seconds (guardian/SupervisionTimings.hpp says what each means) ----------
kiv_tick_interval="3.0"    # the guardian ticks at its start and then every tick interval
kiv_wake_threshold="12.0"  # more than this between two ticks is a wake
kiv_launch_cooldown="5.0"  # a launch needs a tick this long after a new Kiv, a launch, a kill or a wake
kiv_grace_period="60.0"    # a Kiv seen, launched or woken to less than this long ago is never killed
kiv_heartbeat_limit="60.0" # a heartbeat this old or older is stale
