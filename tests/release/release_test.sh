#!/usr/bin/env bash
# The release as scripts/package makes it, checked from the outside:
#   - unsigned by default; signed on request with a throwaway certificate made here, its key
#     under a password that is handed over in a file, and time-stamped by a local time-stamp
#     authority: the executable, the uninstaller (as the installer writes it under Wine) and the
#     installer each verify, and signing changes nothing but the signature;
#   - the update archive holds the signed executable and latest.json names its digest;
#   - the sizes stay within the goal;
#   - the installer under Wine: a silent install into %LOCALAPPDATA%\Programs\VelmoraHelper, its
#     shortcuts and uninstall entry; an install of a newer version over it, which replaces the
#     program and leaves APP_DIR byte for byte; a silent uninstall, which removes the program,
#     the shortcuts and the entry and leaves APP_DIR; a screenshot of the interactive first page;
#   - the installed launcher updating itself from the fake service, and the installer beside a
#     running launcher, twice at once and without WebView2 (self_update.sh);
#   - two builds of the commit in two folders are byte for byte the same (scripts/package
#     --check-reproducible), unless --quick is given.
#
#   tests/release/release_test.sh [--quick]
#
# Needs the Wine prefix of scripts/setup and an X display in DISPLAY (Xvfb) for the installer.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELMORA_BUILD_DIR:-$repo/build}"
[[ "$build" = /* ]] || build="$repo/$build"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

work="$build/release-test"
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="${WINEPREFIX:-$build/wine}" WINEDEBUG="${WINEDEBUG:--all}"
# Every package run of this suite dates its files alike, even if a commit lands meanwhile.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=;winemenubuilder.exe=d}"
shots="${VELMORA_SHOTS_DIR:-$build/shots}"
# Every release of this suite is made for a loopback origin that its fake service takes over, so
# that the installed launcher can update itself from it. The port is fixed because the origin is
# built in; a fixed one also keeps the compiler cache warm from run to run.
update_port="${VELMORA_UPDATE_TEST_PORT:-47815}"
origin="http://127.0.0.1:$update_port"

failures=0 passes=0
check() {
  local what="$1"; shift
  if "$@" >>"$work/checks.log" 2>&1; then
    echo "ok    $what"
    passes=$((passes + 1))
  else
    echo "FAIL  $what (see $work/checks.log)"
    failures=$((failures + 1))
  fi
}
signed_by() { osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$work/tsa.pem" -in "$1"; }
unsigned() { ! osslsigncode verify -CAfile "$work/cert.pem" -in "$1"; }
digest_matches() { [[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sha256"])' "$1/latest.json")" == "$(sha256sum "$1/update.zip" | cut -d' ' -f1)" ]]; }
archive_holds() { unzip -Z1 "$1/update.zip" | grep -qx VelmoraHelper.exe && [[ "$(unzip -Z1 "$1/update.zip" | wc -l)" == 1 ]] && unzip -p "$1/update.zip" VelmoraHelper.exe | cmp - "$1/VelmoraHelper.exe"; }
at_most() { (($(stat -c %s "$1") <= $2)); }
no_secret_in() { ! grep -r -q -F "$password" "$@"; }
same_without_signature() {
  osslsigncode remove-signature -in "$1" -out "$work/stripped.exe" && cmp "$work/stripped.exe" "$2"
}

# A throwaway code-signing certificate with its key under a password, and a time-stamp authority.
password="release-test-$RANDOM-$RANDOM"
(umask 077 && printf '%s' "$password" >"$work/password")
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Velmora Helper test signing" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" -passout "file:$work/password" >"$work/openssl.log" 2>&1 \
  || { cat "$work/openssl.log"; exit 1; }
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=Velmora Helper test time stamps" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$work/tsa.key" -out "$work/tsa.pem" >>"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }
python3 "$repo/tests/release/timestamp_server.py" --dir "$work" --lifetime 1800 >"$work/tsa.url" 2>"$work/tsa.log" &
tsa_pid=$!
trap 'kill $tsa_pid 2>/dev/null' EXIT
for _ in $(seq 50); do [[ -s "$work/tsa.url" ]] && break; sleep 0.1; done
tsa_url="$(cat "$work/tsa.url")"
[[ -n "$tsa_url" ]] || { echo "the time-stamp authority did not start"; cat "$work/tsa.log"; exit 1; }

echo "== unsigned, the default"
"$repo/scripts/package" --origin "$origin" --out "$work/unsigned" >"$work/unsigned.log" 2>&1 || { tail -30 "$work/unsigned.log"; exit 1; }
setup="$(cd "$work/unsigned" && ls VelmoraHelper-Setup-*.exe)"
for f in VelmoraHelper.exe "$setup"; do check "$f carries no signature" unsigned "$work/unsigned/$f"; done
check "the summary gives every file's SHA-256" bash -c "for f in VelmoraHelper.exe update.zip update.zip.sha256 latest.json $setup; do
  grep -q \"^\$f .*SHA-256 \$(sha256sum $work/unsigned/\$f | cut -d' ' -f1)\\\$\" $work/unsigned.log || exit 1; done"

echo "== signed, key password in a file"
chmod 644 "$work/password"
check "a password file others can read is refused" bash -c "! '$repo/scripts/package' --origin '$origin' --out '$work/refused' \
  --sign-cert '$work/cert.pem' --sign-key '$work/key.pem' --sign-password-file '$work/password' && [[ ! -e '$work/refused' ]]"
chmod 600 "$work/password"
VELMORA_SIGN_CERT="$work/cert.pem" VELMORA_SIGN_KEY="$work/key.pem" VELMORA_SIGN_PASSWORD_FILE="$work/password" \
  "$repo/scripts/package" --origin "$origin" --out "$work/signed" --timestamp-url "$tsa_url" >"$work/signed.log" 2>&1 \
  || { tail -30 "$work/signed.log"; exit 1; }
for f in VelmoraHelper.exe "$setup"; do check "$f is signed and time-stamped" signed_by "$work/signed/$f"; done
check "the signature is SHA-256" bash -c "osslsigncode verify -CAfile '$work/cert.pem' -TSA-CAfile '$work/tsa.pem' -in '$work/signed/VelmoraHelper.exe' | grep -q 'Message digest algorithm *: SHA256'"
check "signing the executable changes nothing but the signature" same_without_signature "$work/signed/VelmoraHelper.exe" "$work/unsigned/VelmoraHelper.exe"
for side in unsigned signed; do
  check "$side: latest.json names the digest of update.zip" digest_matches "$work/$side"
  check "$side: update.zip holds the executable and nothing else" archive_holds "$work/$side"
  check "$side: VelmoraHelper.exe is at most 5 MB" at_most "$work/$side/VelmoraHelper.exe" $((5 * 1024 * 1024))
  check "$side: update.zip is at most 2.4 MB" at_most "$work/$side/update.zip" $((24 * 1024 * 1024 / 10))
done
check "the password appears in no file of the build" no_secret_in "$build/package-win64" "$work/signed" "$work/signed.log"

echo "== signed, key password in VELMORA_SIGN_PASSWORD, no time stamp"
VELMORA_SIGN_CERT="$work/cert.pem" VELMORA_SIGN_KEY="$work/key.pem" VELMORA_SIGN_PASSWORD="$password" \
  "$repo/scripts/package" --origin "$origin" --out "$work/signed-env" >"$work/signed-env.log" 2>&1 || { tail -30 "$work/signed-env.log"; exit 1; }
check "VelmoraHelper.exe is signed" osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed-env/VelmoraHelper.exe"
check "without a time stamp the signed release is the same in every run" bash -c \
  "VELMORA_SIGN_CERT='$work/cert.pem' VELMORA_SIGN_KEY='$work/key.pem' VELMORA_SIGN_PASSWORD='$password' \
   '$repo/scripts/package' --origin '$origin' --out '$work/signed-env-again' && cmp '$work/signed-env/VelmoraHelper.exe' '$work/signed-env-again/VelmoraHelper.exe' \
   && cmp '$work/signed-env/update.zip' '$work/signed-env-again/update.zip'"
check "no password file is left behind" bash -c "! find \"\${TMPDIR:-/tmp}\" -maxdepth 2 -type f -newer '$work/password' -print0 2>/dev/null \
  | xargs -0 -r grep -l -F '$password' 2>/dev/null | grep -q ."

echo "== the uninstaller the signed installer writes (Wine)"
target='C:\velmora-release-test'
target_unix="$(winepath -u "$target" 2>/dev/null)"
rm -rf "$target_unix"
timeout 300 wine "$work/signed/$setup" /S "/D=$target" >"$work/install.log" 2>&1
check "the installer ran silently into $target" test -f "$target_unix/VelmoraHelper.exe"
check "the installed executable is the signed one" cmp "$target_unix/VelmoraHelper.exe" "$work/signed/VelmoraHelper.exe"
check "Uninstall.exe is signed and time-stamped" signed_by "$target_unix/Uninstall.exe"
timeout 300 wine "$target_unix/Uninstall.exe" /S "_?=$target" >>"$work/install.log" 2>&1
rm -rf "$target_unix"

echo "== the installer: install, upgrade, uninstall (Wine)"
# The next version, built like any release: the last part of the version counted up.
version_a="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$work/unsigned/latest.json")"
version_b="$(python3 -c 'import sys; p=sys.argv[1].split("."); p[-1]=str(int(p[-1])+1); print(".".join(p))' "$version_a")"
"$repo/scripts/package" --origin "$origin" --version "$version_b" --out "$work/newer" >"$work/newer.log" 2>&1 || { tail -30 "$work/newer.log"; exit 1; }
wine_dir() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
local_app_data="$(wine_dir LOCALAPPDATA)"
app_data="$(wine_dir APPDATA)"
profile="$(wine_dir USERPROFILE)"
# A fresh prefix links Desktop to the Linux home; the shortcut belongs inside the prefix.
if [[ -L "$profile/Desktop" ]]; then rm "$profile/Desktop" && mkdir "$profile/Desktop"; fi
program="$local_app_data/Programs/VelmoraHelper"
program_win='C:\users\'"$(basename "$profile")"'\AppData\Local\Programs\VelmoraHelper'
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraHelper'
shortcuts=("$app_data/Microsoft/Windows/Start Menu/Programs/Velmora Helper.lnk" "$profile/Desktop/Velmora Helper.lnk")
app_dir="$local_app_data/VelmoraHelper"
# Whatever an earlier run left, so each check sees only this run's installer.
rm -rf "$program" "$app_dir" "${shortcuts[@]}"
wine reg delete "$key" /f >/dev/null 2>&1
reg_value() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
entry_is() {
  local name="$1" expected="$2" got
  got="$(reg_value "$name")"
  [[ "$got" == "$expected" ]] || { echo "$name: '$got', expected '$expected'"; return 1; }
}
shortcut_is() {
  local got
  got="$(python3 "$repo/tests/release/read_shortcut.py" "$1")" || return 1
  echo "$got"
  [[ "$got" == "target $program_win\\VelmoraHelper.exe"$'\n'"icon $program_win\\VelmoraHelper.exe,0" ]]
}
gone() { for f in "$@"; do [[ ! -e "$f" ]] || { echo "still there: $f"; return 1; }; done; }
no_entry() { ! wine reg query "$key" >/dev/null 2>&1; }
app_dir_digests() { (cd "$app_dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
wait_until() { for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

timeout 300 wine "$work/unsigned/$setup" /S >"$work/install.log" 2>&1
check "silent install puts $version_a into %LOCALAPPDATA%\\Programs\\VelmoraHelper" cmp "$program/VelmoraHelper.exe" "$work/unsigned/VelmoraHelper.exe"
check "the uninstaller is beside it" test -f "$program/Uninstall.exe"
for lnk in "${shortcuts[@]}"; do check "$(basename "$(dirname "$lnk")") shortcut points at the executable and shows its icon" shortcut_is "$lnk"; done
while IFS='|' read -r name expected; do
  check "uninstall entry: $name" entry_is "$name" "$expected"
done <<EOF
DisplayName|Velmora Helper
DisplayVersion|$version_a
DisplayIcon|$program_win\\VelmoraHelper.exe
Publisher|Velmora
InstallLocation|$program_win
UninstallString|"$program_win\\Uninstall.exe"
QuietUninstallString|"$program_win\\Uninstall.exe" /S
EOF
kib=$(( ($(stat -c %s "$program/VelmoraHelper.exe") + $(stat -c %s "$program/Uninstall.exe")) / 1024 ))
check "uninstall entry: EstimatedSize is the program's size in KiB" entry_is EstimatedSize "$(printf '0x%x' "$kib")"

# The player's state: sign-in, settings, bots and blob cache, some of it under Cyrillic names.
mkdir -p "$app_dir/bots/mushroom" "$app_dir/blobs/ab" "$app_dir/Загрузки"
head -c 4096 /dev/urandom >"$app_dir/auth.bin"
printf '{"mushroom": {"hotkey": "F5"}}' >"$app_dir/mode_settings.json"
head -c 20000 /dev/urandom >"$app_dir/bots/mushroom/bot.exe"
head -c 777 /dev/urandom >"$app_dir/blobs/ab/abcdef"
printf 'заметка' >"$app_dir/Загрузки/файл.txt"
app_dir_digests >"$work/app_dir.before"

timeout 300 wine "$work/newer/VelmoraHelper-Setup-$version_b.exe" /S >>"$work/install.log" 2>&1
check "installing $version_b over $version_a replaces the program" cmp "$program/VelmoraHelper.exe" "$work/newer/VelmoraHelper.exe"
check "the uninstall entry then names $version_b" entry_is DisplayVersion "$version_b"
check "the upgrade leaves APP_DIR byte for byte" bash -c "cd '$app_dir' && find . -type f -print0 | sort -z | xargs -0 sha256sum | cmp - '$work/app_dir.before'"

# As Windows runs QuietUninstallString: the uninstaller copies itself away and returns at once.
timeout 300 wine "$program/Uninstall.exe" /S >>"$work/install.log" 2>&1
wait_until gone "$program/VelmoraHelper.exe"
wait_until gone "$program"
check "silent uninstall removes the program folder" gone "$program"
check "and both shortcuts" gone "${shortcuts[@]}"
check "and the uninstall entry" no_entry
check "and leaves APP_DIR byte for byte" bash -c "cd '$app_dir' && find . -type f -print0 | sort -z | xargs -0 sha256sum | cmp - '$work/app_dir.before'"

# The interactive installer's first page, in Russian, as a player sees it.
if [[ -n "${DISPLAY:-}" ]]; then
  mkdir -p "$shots"
  wine "$work/unsigned/$setup" >>"$work/install.log" 2>&1 &
  setup_pid=$!
  window=""
  for _ in $(seq 300); do
    window="$(xdotool search --name "Velmora Helper" 2>/dev/null | head -1)"
    [[ -n "$window" ]] && break
    sleep 0.2
  done
  sleep 2
  title="$(xdotool getwindowname "$window" 2>/dev/null)"
  import -display "$DISPLAY" -window root "$shots/installer-first-page.png" 2>>"$work/install.log"
  echo "first page: '$title', screenshot $shots/installer-first-page.png"
  check "the interactive installer's window is titled in Russian" bash -c "[[ '$title' == *Установка* ]]"
  kill "$setup_pid" 2>/dev/null
  wait "$setup_pid" 2>/dev/null
  # Whatever the interactive run managed to install goes again.
  rm -rf "$program" "${shortcuts[@]}"
  wine reg delete "$key" /f >/dev/null 2>&1
fi
rm -rf "$app_dir"

source "$repo/tests/release/self_update.sh"

if ((quick == 0)); then
  echo "== two builds of one commit"
  check "scripts/package --check-reproducible finds no difference" "$repo/scripts/package" --check-reproducible
  sed -n '/^identical\|^DIFFERENT/p' "$work/checks.log"
fi

echo
# The closing line in the form test runners end with.
echo "release: $passes passed, $failures failed"
((failures == 0))
