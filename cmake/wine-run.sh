#!/usr/bin/env bash
# Runs one cross-built Windows program under Wine and exits with its exit code.
# CMake uses it as CMAKE_CROSSCOMPILING_EMULATOR, so CTest, gtest_discover_tests()
# and try_run() all go through here:  wine-run.sh prog.exe [args...]
#
# The Wine prefix is the one scripts/setup prepares inside the build folder, so
# test runs never touch ~/.wine. A display is used only when DISPLAY is already
# set (scripts/test starts Xvfb); nothing here starts an X server.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: ${0##*/} PROGRAM.exe [ARG...]" >&2
  exit 2
fi

repo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELMORA_BUILD_DIR:-$repo_dir/build}"
[[ "$build_dir" = /* ]] || build_dir="$repo_dir/$build_dir"

export WINEPREFIX="${WINEPREFIX:-$build_dir/wine}"
export WINEARCH=win64
# Wine's own diagnostics would be mixed into the test output and logs.
export WINEDEBUG="${WINEDEBUG:--all}"
# Should Wine ever decide to update the prefix (a newer Wine package), it must
# not block a headless run on the Mono or Gecko install dialog; and a program
# that makes a shortcut must not put menu entries into the user's home folder.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=;winemenubuilder.exe=d}"

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "${0##*/}: no Wine prefix at $WINEPREFIX; run scripts/setup first" >&2
  exit 125
fi

# exec keeps Wine's exit status, which is the Windows program's exit code.
exec wine "$@"
