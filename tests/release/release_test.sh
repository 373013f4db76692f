#!/usr/bin/env bash
# The release as scripts/package makes it, checked from the outside:
#   - unsigned by default; signed on request with a throwaway certificate made here, its key
#     under a password that is handed over in a file, and time-stamped by a local time-stamp
#     authority: the executable, the uninstaller (as the installer writes it under Wine) and the
#     installer each verify, and signing changes nothing but the signature;
#   - the update archive holds the signed executable and latest.json names its digest;
#   - the sizes stay within the goal;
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

failures=0
check() {
  local what="$1"; shift
  if "$@" >>"$work/checks.log" 2>&1; then
    echo "ok    $what"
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
"$repo/scripts/package" --out "$work/unsigned" >"$work/unsigned.log" 2>&1 || { tail -30 "$work/unsigned.log"; exit 1; }
setup="$(cd "$work/unsigned" && ls VelmoraHelper-Setup-*.exe)"
for f in VelmoraHelper.exe "$setup"; do check "$f carries no signature" unsigned "$work/unsigned/$f"; done
check "the summary gives every file's SHA-256" bash -c "for f in VelmoraHelper.exe update.zip update.zip.sha256 latest.json $setup; do
  grep -q \"^\$f .*SHA-256 \$(sha256sum $work/unsigned/\$f | cut -d' ' -f1)\\\$\" $work/unsigned.log || exit 1; done"

echo "== signed, key password in a file"
chmod 644 "$work/password"
check "a password file others can read is refused" bash -c "! '$repo/scripts/package' --out '$work/refused' \
  --sign-cert '$work/cert.pem' --sign-key '$work/key.pem' --sign-password-file '$work/password' && [[ ! -e '$work/refused' ]]"
chmod 600 "$work/password"
VELMORA_SIGN_CERT="$work/cert.pem" VELMORA_SIGN_KEY="$work/key.pem" VELMORA_SIGN_PASSWORD_FILE="$work/password" \
  "$repo/scripts/package" --out "$work/signed" --timestamp-url "$tsa_url" >"$work/signed.log" 2>&1 \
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
  "$repo/scripts/package" --out "$work/signed-env" >"$work/signed-env.log" 2>&1 || { tail -30 "$work/signed-env.log"; exit 1; }
check "VelmoraHelper.exe is signed" osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed-env/VelmoraHelper.exe"
check "without a time stamp the signed release is the same in every run" bash -c \
  "VELMORA_SIGN_CERT='$work/cert.pem' VELMORA_SIGN_KEY='$work/key.pem' VELMORA_SIGN_PASSWORD='$password' \
   '$repo/scripts/package' --out '$work/signed-env-again' && cmp '$work/signed-env/VelmoraHelper.exe' '$work/signed-env-again/VelmoraHelper.exe' \
   && cmp '$work/signed-env/update.zip' '$work/signed-env-again/update.zip'"
check "no password file is left behind" bash -c "! grep -r -l -F '$password' \"\${TMPDIR:-/tmp}\" 2>/dev/null | grep -q ."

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

if ((quick == 0)); then
  echo "== two builds of one commit"
  check "scripts/package --check-reproducible finds no difference" "$repo/scripts/package" --check-reproducible
  sed -n '/^identical\|^DIFFERENT/p' "$work/checks.log"
fi

echo
if ((failures)); then echo "release: $failures check(s) failed"; exit 1; fi
echo "release: all checks passed"
