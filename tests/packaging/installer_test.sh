#!/usr/bin/env bash
# The Windows installer under Wine, silently, as an administrator deploys it:
# install with the folder on PATH, the installed command line runs, a second
# install upgrades in place (one uninstall entry, PATH once), the uninstaller
# removes every file it installed, its PATH entry and its Start menu entry,
# and leaves the users' history and recordings alone.
# Usage: installer_test.sh BUILD_DIR WINE_RUN PREFIX
# PREFIX is a Wine prefix of this test's own, made afresh each run, so no
# earlier install or registry value can make it pass.
set -uo pipefail
build=$1 wine_run=$2 prefix=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() { "$wine_run" --prefix "$prefix" "$@"; }
# A registry value as reg.exe prints it; empty when there is none.
reg_value() { run reg.exe query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

# Built here, so the test never installs an installer older than the build.
cmake --build "$build" --target windows-installer >/dev/null || { echo "FAIL: the installer does not build" >&2; exit 1; }
installer=$(ls "$build"/varnholt-updater-*-windows-x64-setup.exe)
version=$(basename "$installer" | sed 's/^varnholt-updater-\(.*\)-windows-x64-setup\.exe$/\1/')

run --stop
rm -rf "$prefix" "$prefix.lock"
run --start || { echo "FAIL: no Wine prefix at $prefix" >&2; exit 1; }
trap 'run --stop' EXIT

target_windows='C:\VarnholtTest\Updater'
target=$prefix/drive_c/VarnholtTest/Updater
start_menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Varnholt Updater.lnk"
environment='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
user_folder=$(ls -d "$prefix"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -n 1)
state="$user_folder/Varnholt Updater"
mkdir -p "$state/recordings"
echo '{"result":"success","serial":"KEEP-ME"}' >"$state/history.jsonl"
echo 'recording' >"$state/recordings/kept.jsonl.gz"
state_before=$(cd "$state" && find . -type f -exec md5sum {} + | sort)

# What the installer ships: every staged file, as CPack laid it out.
staged=$(cd "$build"/packaging/windows/installer/_CPack_Packages/NSIS64/*/ && find . -type f | sort)
[ -n "$staged" ] || fail "no staged files to compare with"

path_entries() { reg_value "$environment" Path | tr ';' '\n' | grep -cixF "$target_windows"; }

# /D comes last and unquoted, as NSIS reads it.
run "$installer" /S /PATH=1 "/D=$target_windows" || fail "the first install exited with $?"
installed=$(cd "$target" 2>/dev/null && find . -type f ! -name Uninstall.exe | sort)
[ "$installed" = "$staged" ] || fail "installed files differ from the staged ones:"$'\n'"$(diff <(echo "$staged") <(echo "$installed"))"
[ -f "$target/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$start_menu" ] || fail "no Start menu entry"
[ "$(path_entries)" = 1 ] || fail "the folder is not on PATH once after the install: $(reg_value "$environment" Path)"
out=$(run "$target/varnholt-updater-cli.exe" --version | tr -d '\r')
[ "$out" = "varnholt-updater-cli $version" ] || fail "the installed command line answered '$out' to --version"
[ "$(reg_value "$uninstall_key\\Varnholt Updater" DisplayVersion)" = "$version" ] || fail "no uninstall entry"

# Upgrade in place: silent, without /PATH, over the same folder.
echo stale >"$target/varnholt-updater-cli.exe"
run "$installer" /S "/D=$target_windows" || fail "the upgrade exited with $?"
installed=$(cd "$target" && find . -type f ! -name Uninstall.exe | sort)
[ "$installed" = "$staged" ] || fail "files after the upgrade differ from the staged ones"
cmp -s "$target/varnholt-updater-cli.exe" "$(ls "$build"/packaging/windows/installer/_CPack_Packages/NSIS64/*/varnholt-updater-cli.exe)" ||
  fail "the upgrade did not replace the program"
entries=$(run reg.exe query "$uninstall_key" | tr -d '\r' | grep -ci 'Varnholt')
[ "$entries" = 1 ] || fail "$entries uninstall entries after the upgrade"
[ "$(path_entries)" = 1 ] || fail "the folder is not on PATH once after the upgrade"

# The uninstaller runs in place with _?= (otherwise it returns at once from a copy).
run "$target/Uninstall.exe" /S "_?=$target_windows" || fail "the uninstall exited with $?"
left=$(cd "$target" 2>/dev/null && find . -type f ! -name Uninstall.exe | sort)
[ -z "$left" ] || fail "files left after the uninstall:"$'\n'"$left"
[ ! -e "$start_menu" ] || fail "the Start menu entry is left"
[ "$(path_entries)" = 0 ] || fail "the folder is still on PATH"
[ -z "$(reg_value "$uninstall_key\\Varnholt Updater" DisplayVersion)" ] || fail "the uninstall entry is left"
state_after=$(cd "$state" 2>/dev/null && find . -type f -exec md5sum {} + | sort)
[ "$state_after" = "$state_before" ] || fail "the history or recordings changed:"$'\n'"$state_after"

[ "$failures" = 0 ] && echo "installer: install, upgrade and uninstall as expected"
exit $((failures > 0))
