#!/usr/bin/env bash
# Runs one cross-built Windows program under Wine in a prefix of its own whose display scale is DPI
# (96 = 100 %, 144 = 150 %):  wine-own-prefix.sh DPI prog.exe [args...]
#
# The prefix is a copy of the test prefix (build/wine, or $WINEPREFIX), made once per scale as
# build/wine-dpi<DPI>: hard links for the files, real copies of the registry, whose LogPixels are
# set to DPI. Registry entries a test writes there, and the scale, reach no other test. It is made
# again when the test prefix changed. Its Wine server is not kept: it ends on its own after the
# program.
set -euo pipefail

if [[ $# -lt 2 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: ${0##*/} DPI PROGRAM.exe [ARG...]" >&2
  exit 2
fi
dpi="$1"; shift

repo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELMORA_BUILD_DIR:-$repo_dir/build}"
[[ "$build_dir" = /* ]] || build_dir="$repo_dir/$build_dir"
base="${WINEPREFIX:-$build_dir/wine}"
copy="$build_dir/wine-dpi$dpi"

if [[ ! -f "$base/system.reg" ]]; then
  echo "${0##*/}: no Wine prefix at $base; run scripts/setup first" >&2
  exit 125
fi

(
  flock 9
  if [[ ! -f "$copy/.velmora-copy" || "$base/system.reg" -nt "$copy/.velmora-copy" || "$base/user.reg" -nt "$copy/.velmora-copy" ]]; then
    WINEPREFIX="$copy" wineserver -k 2>/dev/null || true
    rm -rf "$copy"
    cp -al "$base" "$copy"
    hex="$(printf '%08x' "$dpi")"
    for reg in system.reg user.reg userdef.reg; do
      [[ -f "$base/$reg" ]] || continue
      rm -f "$copy/$reg"
      sed "s/^\"LogPixels\"=dword:[0-9a-fA-F]*/\"LogPixels\"=dword:$hex/" "$base/$reg" >"$copy/$reg"
    done
    # The desktop's own key holds the scale the display code reads first.
    if ! grep -q '^"LogPixels"' <(sed -n '/^\[Control Panel\\\\Desktop\]/,/^\[/p' "$copy/user.reg"); then
      sed -i "/^\[Control Panel\\\\\\\\Desktop\]/a \"LogPixels\"=dword:$hex" "$copy/user.reg"
    fi
    touch "$copy/.velmora-copy"
  fi
) 9>"$copy.lock"

export WINEPREFIX="$copy"
exec "$repo_dir/cmake/wine-run.sh" "$@"
