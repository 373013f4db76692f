# The self-update of the installed launcher, and the installer beside a running launcher, under
# Wine with the test web view runtime. Sourced by release_test.sh after its installer checks: it
# uses that script's check(), folders and packages (A = $work/unsigned, B = $work/newer, both made
# for the loopback origin $origin) and adds its checks to the same count.
#
# Wine's tools differ from Windows' where the update script relies on them: its tasklist lists no
# processes and its find knows no /i, so the launcher gets our stand-ins first on its PATH, as
# the swap test does. And Wine's NUL device keeps to sharing rules that Windows' does not: an
# open of NUL for writing can fail with "Sharing violation." and then the command is not run.
# Lines 23 and 24 (">nul 2>nul") meet this whenever cmd.exe's own handles are not on NUL, and
# Wine's cmd refuses line 25 ("(goto)"), so the script stays behind. The launcher starts the
# script with its handles on NUL; in some Wine sessions every redirected line of that run fails,
# and the wait loop spins at its first line for ever. Then, and only then, the test ends that
# cmd.exe and runs the very same script file itself (took_over), and checks what that leaves.
echo "== self-update of the installed launcher (Wine, test web view runtime)"
win_bin="${VELMORA_WIN64_BIN:-$build/win64/bin}"
win_programs=(stand_in_setup.exe EmbeddedBrowserWebView.dll EmbeddedBrowserWebViewNoEntry.dll tasklist_stand_in.exe find_stand_in.exe window_texts.exe)
missing_programs() { for f in "${win_programs[@]}"; do [[ -f "$win_bin/$f" ]] || echo "$f"; done; }
if [[ -n "$(missing_programs)" && -f "$build/win64/build.ninja" ]]; then
  ninja -C "$build/win64" -j"${VELMORA_JOBS:-2}" stand_in_setup EmbeddedBrowserWebView tasklist_stand_in find_stand_in window_texts \
    >"$work/win64-tools.log" 2>&1
fi
check "the Windows test programs are built ($win_bin)" test -z "$(missing_programs)"

tools="$work/tools"
mkdir -p "$tools"
cp "$win_bin/tasklist_stand_in.exe" "$tools/tasklist.exe" 2>/dev/null
cp "$win_bin/find_stand_in.exe" "$tools/find.exe" 2>/dev/null
tools_win="$(winepath -w "$tools" 2>/dev/null)"
journal_py="$repo/tests/release/journal.py"
# The interpreter itself, not a wrapper that finds it: the journal is read many times a second.
py="$(python3 -c 'import sys; print(sys.executable)')"
setup_a="$work/unsigned/$setup"
setup_b="$work/newer/VelmoraHelper-Setup-$version_b.exe"
program_a="$work/unsigned/VelmoraHelper.exe"
program_b="$work/newer/VelmoraHelper.exe"
started_at=$SECONDS

# --- the service, at the origin built into A and B -------------------------------------------
service_dir="$work/service"
service_pid=""
start_service() {
  rm -f "$service_dir/service.json"
  python3 "$repo/tests/fixtures/fake_service.py" --dir "$service_dir" --http-port "$update_port" --lifetime 1800 \
    >"$service_dir.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [[ -s "$service_dir/service.json" ]] && return 0; sleep 0.1; done
  return 1
}
stop_service() { [[ -z "$service_pid" ]] || { kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; service_pid=""; }; }
trap 'kill $tsa_pid 2>/dev/null; stop_service; restore_user' EXIT
# What the service answers: latest.json from a file, and each archive path from a file. Extra
# members of the archive's reply (as JSON) may follow the archive.
offer() {
  local latest="$1" path="$2" archive="$3" extra="${4:-}"
  mkdir -p "$service_dir/scenarios"
  rm -f "$service_dir/scenarios/default.requests.jsonl"
  printf '{"routes": [{"method": "GET", "path": "/releases/latest.json", "reply": {"file": "%s", "content_type": "application/json"}}, {"method": "GET", "path": "%s", "reply": {"file": "%s", "content_type": "application/zip"%s}}]}' \
    "$latest" "$path" "$archive" "$extra" >"$service_dir/scenarios/default.json"
}
requests() { python3 -c 'import json,sys; print(" ".join(json.loads(l)["path"] for l in open(sys.argv[1])))' "$service_dir/scenarios/default.requests.jsonl" 2>/dev/null; }
archive_path() { python3 -c 'import json,sys,urllib.parse; print(urllib.parse.urlsplit(json.load(open(sys.argv[1]))["url"]).path)' "$1"; }

# --- one player's machine --------------------------------------------------------------------
# user: the Windows user folder name. Another user than the prefix's own gets its LOCALAPPDATA,
# TEMP and TMP where Wine takes them from for every new process (the user's environment in the
# registry), as that user's Windows would set them; restore_user puts the prefix's own back.
# The prefix's own are Wine's defaults for its user, not what the registry says now: a run cut
# short in the middle must not leave the next one with another user's folders.
own_local='C:\users\'"$(basename "$profile")"'\AppData\Local'
own_temp='C:\users\'"$(basename "$profile")"'\Temp'
own_tmp="$own_temp"
set_user_env() {
  wine reg add 'HKCU\Volatile Environment' /v LOCALAPPDATA /d "$1" /f >/dev/null 2>&1
  wine reg add 'HKCU\Environment' /v TEMP /d "$2" /f >/dev/null 2>&1
  wine reg add 'HKCU\Environment' /v TMP /d "$3" /f >/dev/null 2>&1
}
restore_user() { [[ -z "${own_local:-}" ]] || set_user_env "$own_local" "$own_temp" "$own_tmp"; }
use_user() {
  user="$1"
  user_win='C:\users\'"$user"
  if [[ "$user" == "$(basename "$profile")" ]]; then
    local_win="$own_local" temp_win="$own_temp"
  else
    local_win="$user_win"'\AppData\Local' temp_win="$user_win"'\AppData\Local\Temp'
    set_user_env "$local_win" "$temp_win" "$temp_win"
  fi
  install_win="$local_win"'\Programs\VelmoraHelper'
  user_unix="$WINEPREFIX/drive_c/users/$user"
  install_unix="$(winepath -u "$install_win" 2>/dev/null)"
  temp_unix="$(winepath -u "$temp_win" 2>/dev/null)"
  state_unix="$(winepath -u "$local_win" 2>/dev/null)/VelmoraHelper"
  installed="$install_unix/VelmoraHelper.exe"
  mkdir -p "$temp_unix"
}
# The system's language for Wine's programs (a Russian Windows for the Cyrillic user).
wine_env=()
install_silently() { rm -rf "$install_unix"; timeout 120 env "${wine_env[@]}" wine "$1" /S "/D=$install_win" >>"$work/update.log" 2>&1; }
fresh_state() { rm -rf "$state_unix" "$temp_unix"/vlm_update_* "$temp_unix"/CMD*.tmp; }
stand_in() {
  local folder
  folder="$(wine "$win_bin/stand_in_setup.exe" install 'C:\velmora-stand-in\'"$1" 2>>"$work/update.log" | tr -d '\r')"
  journal="$(winepath -u "$folder" 2>/dev/null)/journal.jsonl"
  rm -f "$journal"
}
story() { "$py" "$journal_py" story "$journal"; }
story_is() {
  local got
  got="$(story)"
  [[ "$got" == "$1" ]] || { printf 'story:\n%s\nexpected:\n%s\n' "$got" "$1"; return 1; }
}
# The launcher as the player starts it, with the stand-ins for tasklist and find first on PATH.
start_launcher() {
  # Wine sets a new session's user environment afresh; within this one it holds.
  [[ "$user" == "$(basename "$profile")" ]] || set_user_env "$local_win" "$temp_win" "$temp_win"
  env "${wine_env[@]}" WINEPATH="$tools_win" wine "$install_win\\VelmoraHelper.exe" >>"$work/update.log" 2>&1 &
  launcher_pid=$!
}
# The exit code of the launcher started last, once it ended (124: it did not within $1 seconds).
launcher_exit() {
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$launcher_pid" 2>/dev/null || { wait "$launcher_pid"; return $?; }
    sleep 0.1
  done
  return 124
}
exited_with_0() { launcher_exit 120; }
# The process id of the launcher of that version on its main page, as the page would know it.
page_pid() { "$py" "$journal_py" pid "$journal" "$1"; }
close_through_page() {
  local pid
  pid="$(page_pid "$1")" || return 1
  wine "$win_bin/stand_in_setup.exe" command "$pid" 'message {"id": 1, "op": "close", "args": []}' >>"$work/update.log" 2>&1
}
launchers_running() { wine "$tools/tasklist.exe" /fi "IMAGENAME eq VelmoraHelper.exe" 2>/dev/null | grep -qi "^VelmoraHelper.exe"; }
none_running() { for _ in $(seq 100); do launchers_running || return 0; sleep 0.2; done; return 1; }
# The update script's cmd.exe of this prefix, if one is still there (see the top of this file).
script_pids() {
  local p
  for p in /proc/[0-9]*; do
    grep -qa "vlm_apply_update.bat" "$p/cmdline" 2>/dev/null && grep -qaz "^WINEPREFIX=$WINEPREFIX\$" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
}
# Until the command holds, at most $1 seconds; its last output is kept for the log.
wait_for() {
  local end=$((SECONDS + $1)) out
  shift
  while :; do
    out="$("$@" 2>&1)" && return 0
    ((SECONDS < end)) || { echo "$out"; return 1; }
    sleep 0.2
  done
}
update_events() { sed -n 's/^\[[^]]*\] //p' "$state_unix/logs/update.log" 2>/dev/null | tr -d '\r'; }
events_are() { local got; got="$(update_events | paste -sd'|')"; [[ "$got" == "$1" ]] || { echo "update.log: '$got', expected '$1'"; return 1; }; }
no_temp_folder() { ! compgen -G "$temp_unix/vlm_update_*"; }
no_file() { [[ ! -e "$1" ]] || { cat "$1"; return 1; }; }
netdiag_is() {
  local got
  got="$(sed 's/^\[[^]]*\] //' "$state_unix/logs/netdiag.log" 2>/dev/null | cut -d: -f1-2 | paste -sd'|')"
  [[ "$got" == "$1" ]] || { echo "netdiag.log: '$got', expected '$1'"; cat "$state_unix/logs/netdiag.log" 2>/dev/null; return 1; }
}
# A launcher that stays on its version: it shows the main page, its program is untouched, and it
# closes through the page with exit code 0.
stays() {
  local what="$1" expected_story="$2"
  check "$what: A goes on to its main page" wait_for 60 story_is "$expected_story"
  check "$what: the installed program is untouched" cmp "$installed" "$program_a"
  close_through_page "$version_a.0"
  check "$what: A closes through its page with exit code 0" exited_with_0
}
checking="$version_a.0 start
$version_a.0 stage Проверяем обновления…"
downloading="$checking
$version_a.0 stage Загружаем обновление $version_b…"
installing="$downloading
$version_a.0 stage Устанавливаем обновление…"

use_user "$(basename "$profile")"
install_silently "$setup_a"
check "A is installed silently for the self-update runs" cmp "$installed" "$program_a"

# The service unreachable: nothing listens at the origin.
fresh_state
stand_in unreachable
start_launcher
stays "service unreachable" "$checking
$version_a.0 main page"
check "service unreachable: one line in netdiag.log under \"update\"" bash -c "[[ \$(grep -c '\\] update: ' '$state_unix/logs/netdiag.log') == 1 ]]"

check "the service starts at the launchers' origin $origin" start_service

# latest.json naming the running version: no download at all.
fresh_state
stand_in same-version
offer "$work/unsigned/latest.json" "$(archive_path "$work/unsigned/latest.json")" "$work/unsigned/update.zip"
start_launcher
stays "latest.json names $version_a" "$checking
$version_a.0 main page"
check "latest.json names $version_a: only latest.json was asked for" bash -c "[[ \"\$(python3 -c 'import json,sys; print(\" \".join(json.loads(l)[\"path\"] for l in open(sys.argv[1])))' '$service_dir/scenarios/default.requests.jsonl')\" == /releases/latest.json ]]"

# B's latest.json, but the archive arrives with one byte changed.
fresh_state
stand_in digest
offer "$work/newer/latest.json" "$(archive_path "$work/newer/latest.json")" "$work/newer/update.zip" ', "corrupt": true'
start_launcher
stays "an archive whose digest does not match" "$downloading
$version_a.0 main page"
check "an archive whose digest does not match: its temporary folder is gone" no_temp_folder
check "an archive whose digest does not match: nothing in netdiag.log" no_file "$state_unix/logs/netdiag.log"
check "an archive whose digest does not match: no update script ran" no_file "$state_unix/logs/update.log"

# Archives with the digest latest.json names, made from B's: cut in half, and with its
# executable under another name.
bad="$work/bad-releases"
mkdir -p "$bad"
head -c $(($(stat -c %s "$work/newer/update.zip") / 2)) "$work/newer/update.zip" >"$bad/damaged.zip"
python3 - "$program_b" "$bad/renamed.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[1], "Velmora.exe")
PY
for kind in damaged renamed; do
  python3 - "$bad/$kind.zip" "$bad/$kind.json" "$origin/releases/$version_b/$kind.zip" "$version_b" <<'PY'
import hashlib, json, sys
archive, out, url, version = sys.argv[1:]
with open(out, "w") as f:
    json.dump({"version": version, "url": url, "sha256": hashlib.sha256(open(archive, "rb").read()).hexdigest()}, f)
PY
done
fresh_state
stand_in damaged
offer "$bad/damaged.json" "/releases/$version_b/damaged.zip" "$bad/damaged.zip"
start_launcher
stays "a damaged archive" "$installing
$version_a.0 main page"
check "a damaged archive: one line in netdiag.log, update: archive" netdiag_is "update: archive"
check "a damaged archive: its temporary folder is gone" no_temp_folder

fresh_state
stand_in renamed
offer "$bad/renamed.json" "/releases/$version_b/renamed.zip" "$bad/renamed.zip"
start_launcher
stays "an archive without VelmoraHelper.exe" "$installing
$version_a.0 main page"
check "an archive without VelmoraHelper.exe: its temporary folder is gone" no_temp_folder
check "an archive without VelmoraHelper.exe: nothing in netdiag.log" no_file "$state_unix/logs/netdiag.log"

# The update itself, as scripts/package made B.
updated_story="$installing
$version_b.0 start
$version_b.0 stage Проверяем обновления…
$version_b.0 main page"
swapped() {
  local what="$1"
  check "$what: A ends with exit code 0 once the script runs" exited_with_0
  take_over_script "$what"
  check "$what: the script puts B in place, byte for byte" wait_for 120 cmp "$installed" "$program_b"
  check "$what: B starts and shows its main page" wait_for 120 story_is "${2:-$updated_story}"
  check "$what: update.log tells the way" events_are "update: wait all instances|all gone, settling|copied, starting"
  check "$what: the service was asked for latest.json, B's archive, then latest.json by B" bash -c \
    "[[ \"\$(python3 -c 'import json,sys; print(\" \".join(json.loads(l)[\"path\"] for l in open(sys.argv[1])))' '$service_dir/scenarios/default.requests.jsonl')\" == '/releases/latest.json $(archive_path "$work/newer/latest.json") /releases/latest.json' ]]"
  check "$what: nothing in netdiag.log" no_file "$state_unix/logs/netdiag.log"
  # Wine refuses line 25, so the script stays; lines 23 and 24 ran only in A's own run.
  if ((took_over)); then
    check "$what: (script run by the test) the stage, the archive and the script stay behind" bash -c \
      "cd '$temp_unix' && ls -d vlm_update_*/stage/VelmoraHelper.exe vlm_update_*/update.zip vlm_update_*/vlm_apply_update.bat"
  else
    check "$what: (script run as A started it) the stage and the archive are gone, the script stays" bash -c \
      "cd '$temp_unix' && ! ls -d vlm_update_*/stage vlm_update_*/update.zip && ls vlm_update_*/vlm_apply_update.bat"
  fi
}
# What is left of a script that Wine's cmd.exe could not run (see the top) goes, by process id.
has_script() { [[ -n "$(script_pids)" ]]; }
no_script() { [[ -z "$(script_pids)" ]]; }
end_script() { local p; for p in $(script_pids); do kill "$p" 2>/dev/null; done; wait_for 10 no_script; }
# A's script as A started it; when Wine's cmd cannot run it (see the top: it stays at its first
# line, spinning), the same file run by the test. took_over tells which happened.
took_over=0
take_over_script() {
  local what="$1" folder
  took_over=0
  check "$what: A started its update script (cmd.exe /c .\\vlm_apply_update.bat)" wait_for 30 has_script
  # The script as written needs about five seconds when nothing else runs.
  wait_for 15 no_script && return 0
  [[ "$(update_events)" == "update: wait all instances" ]] || return 0
  took_over=1
  echo "$what: the script A started is stuck at its wait loop; the test runs it" | tee -a "$work/checks.log"
  end_script
  folder="$(compgen -G "$temp_unix/vlm_update_*" | head -1)"
  [[ -n "$folder" ]] || return 0
  (cd "$folder" && env "${wine_env[@]}" WINEPATH="$tools_win" timeout 600 wine cmd /c '.\vlm_apply_update.bat' >>"$work/update.log" 2>&1) &
}
closes_cleanly() {
  local what="$1" version="$2"
  close_through_page "$version.0"
  check "$what: B closes through its page and no launcher is left" wait_for 60 bash -c "$(declare -f launchers_running); tools='$tools'; ! launchers_running"
}

fresh_state
stand_in update
offer "$work/newer/latest.json" "$(archive_path "$work/newer/latest.json")" "$work/newer/update.zip"
start_launcher
swapped "the update to $version_b"
if [[ -n "${DISPLAY:-}" ]]; then
  mkdir -p "$shots"
  import -display "$DISPLAY" -window root "$shots/update-b-main-page.png" 2>>"$work/update.log" \
    && echo "B's main page after the update: $shots/update-b-main-page.png"
fi
closes_cleanly "the update to $version_b" "$version_b"

# A second instance of A open meanwhile: the script waits for it, then swaps.
install_silently "$setup_a"
fresh_state
stand_in second
offer "$work/unsigned/latest.json" "$(archive_path "$work/unsigned/latest.json")" "$work/unsigned/update.zip"
start_launcher
first_pid=$launcher_pid
check "second instance: the first A is on its main page" wait_for 60 page_pid "$version_a.0"
first_page="$(page_pid "$version_a.0")"
offer "$work/newer/latest.json" "$(archive_path "$work/newer/latest.json")" "$work/newer/update.zip"
start_launcher
check "second instance: the second A starts the script and ends" exited_with_0
check "second instance: its script waits" wait_for 30 events_are "update: wait all instances"
sleep 6  # about six more looks of the script's wait loop
check "second instance: six seconds later it still waits and A is in place" bash -c \
  "[[ \"\$(sed -n 's/^\\[[^]]*\\] //p' '$state_unix/logs/update.log' | tr -d '\\r')\" == 'update: wait all instances' ]] && cmp '$installed' '$program_a'"
wine "$win_bin/stand_in_setup.exe" command "$first_page" 'message {"id": 1, "op": "close", "args": []}' >>"$work/update.log" 2>&1
launcher_pid=$first_pid
check "second instance: the first A closes with exit code 0" exited_with_0
take_over_script "second instance"
check "second instance: then the script puts B in place" wait_for 120 cmp "$installed" "$program_b"
check "second instance: B shows its main page" wait_for 120 bash -c "'$py' '$journal_py' story '$journal' | grep -qx '$version_b.0 main page'"
check "second instance: update.log tells the way" events_are "update: wait all instances|all gone, settling|copied, starting"
closes_cleanly "second instance" "$version_b"

# A player whose Windows user name is Cyrillic, on a Russian system (code pages 1251 and 866).
# Wine takes the system's language from the locale; one of our own, made here once, so that the
# machine needs no Russian locale of its own (the Linux side stays UTF-8 either way).
locale_dir="$build/locale"
if [[ ! -d "$locale_dir/ru_RU.UTF-8" ]]; then
  mkdir -p "$locale_dir" && localedef -i ru_RU -f UTF-8 "$locale_dir/ru_RU.UTF-8" >>"$work/update.log" 2>&1
fi
wine_env=(LOCPATH="$locale_dir" LC_ALL=ru_RU.UTF-8)
use_user "Игрок"
install_silently "$setup_a"
check "Cyrillic user: A is installed into $install_win" cmp "$installed" "$program_a"
fresh_state
stand_in cyrillic
offer "$work/newer/latest.json" "$(archive_path "$work/newer/latest.json")" "$work/newer/update.zip"
start_launcher
swapped "Cyrillic user"
closes_cleanly "Cyrillic user" "$version_b"
timeout 120 wine "$install_unix/Uninstall.exe" /S "_?=$install_win" >>"$work/update.log" 2>&1
rm -rf "$user_unix"
wine_env=()
restore_user
use_user "$(basename "$profile")"
wine "$win_bin/stand_in_setup.exe" remove >>"$work/update.log" 2>&1

echo "== the installer beside a running launcher, twice at once, and without WebView2 (Wine)"
# What the installer shows, by window title and message.
window_texts() { wine "$win_bin/window_texts.exe" list 2>/dev/null | tr -d '\r'; }
box_with() { window_texts | grep -F -- "$1"; }
press() { wine "$win_bin/window_texts.exe" press "$1" "$2" >/dev/null 2>&1; }
setup_exit() { for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }; sleep 0.1; done; return 124; }

install_silently "$setup_a"
stand_in installer
fresh_state
offer "$work/unsigned/latest.json" "$(archive_path "$work/unsigned/latest.json")" "$work/unsigned/update.zip"
start_launcher
check "a launcher is running for the installer checks" wait_for 60 page_pid "$version_a.0"
timeout 120 wine "$setup_b" /S "/D=$install_win" >>"$work/update.log" 2>&1
code=$?
check "silent install while the launcher runs fails with exit code 2 (got $code)" test "$code" = 2
check "and leaves the old program whole" cmp "$installed" "$program_a"
check "and writes no new uninstall entry" entry_is DisplayVersion "$version_a"
wine "$setup_b" "/D=$install_win" >>"$work/update.log" 2>&1 &
setup_pid=$!
check "the interactive installer says the launcher runs and offers to retry" wait_for 60 bash -c \
  "$(declare -f window_texts box_with); win_bin='$win_bin'; box_with 'сейчас запущен. Закройте лаунчер и повторите попытку'"
box_with "сейчас запущен" >>"$work/checks.log"
if [[ -n "${DISPLAY:-}" ]]; then
  import -display "$DISPLAY" -window root "$shots/installer-launcher-running.png" 2>>"$work/update.log" \
    && echo "the installer's \"already running\" message: $shots/installer-launcher-running.png"
fi
press "Velmora Helper" 4  # retry while the launcher still runs: asked again
sleep 2
check "retrying while it still runs asks again, nothing replaced" bash -c \
  "$(declare -f window_texts box_with); win_bin='$win_bin'; box_with 'сейчас запущен' && cmp '$installed' '$program_a'"
close_through_page "$version_a.0"
check "the launcher closes with exit code 0" exited_with_0
press "Velmora Helper" 4
check "once it is closed, retry installs $version_b" wait_for 120 cmp "$installed" "$program_b"
# The runtime is registered: the installer has nothing to say about it and ends on its last page.
sleep 2
kill "$setup_pid" 2>/dev/null
wait "$setup_pid" 2>/dev/null

# Twice at once: the first one waits on its question about WebView2 (now missing).
wine "$win_bin/stand_in_setup.exe" remove >>"$work/update.log" 2>&1
install_silently "$setup_a"
wine "$setup_b" "/D=$install_win" >>"$work/update.log" 2>&1 &
first_setup=$!
check "without WebView2 the interactive installer says so and offers the download page" wait_for 90 bash -c \
  "$(declare -f window_texts box_with); win_bin='$win_bin'; box_with 'нужен компонент Microsoft Edge WebView2 Runtime' | grep -q 'Открыть страницу загрузки?'"
box_with "WebView2" >>"$work/checks.log"
timeout 120 wine "$setup_a" /S "/D=$install_win" >>"$work/update.log" 2>&1
code=$?
check "a second installer started meanwhile ends with exit code 2 (got $code)" test "$code" = 2
wine "$setup_a" "/D=$install_win" >>"$work/update.log" 2>&1 &
second_setup=$!
check "an interactive second installer says one is already running" wait_for 60 bash -c \
  "$(declare -f window_texts box_with); win_bin='$win_bin'; box_with 'уже идёт в другом окне'"
press "Velmora Helper" 1
setup_exit "$second_setup" 30
code=$?
check "and ends when told so, with exit code 2 (got $code)" test "$code" = 2
press "Velmora Helper" 7  # the first one: no download page
check "the first installer's install is whole: $version_b" wait_for 60 cmp "$installed" "$program_b"
sleep 2
kill "$first_setup" 2>/dev/null
wait "$first_setup" 2>/dev/null
check "the uninstall entry names $version_b" entry_is DisplayVersion "$version_b"
# The silent one never asks: without WebView2 it runs to its end by itself.
timeout 120 wine "$setup_a" /S "/D=$install_win" >>"$work/update.log" 2>&1
code=$?
check "without WebView2 the silent installer never blocks: it ends by itself with exit code 0 (got $code)" test "$code" = 0
check "and installs $version_a" cmp "$installed" "$program_a"
timeout 120 wine "$install_unix/Uninstall.exe" /S "_?=$install_win" >>"$work/update.log" 2>&1
rm -rf "$install_unix" "$state_unix"
wine reg delete "$key" /f >/dev/null 2>&1
stop_service
echo "(self-update and installer runs: $((SECONDS - started_at)) s)"
