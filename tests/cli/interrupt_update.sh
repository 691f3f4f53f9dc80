#!/usr/bin/env bash
# Ctrl-C in the middle of an update, as a terminal sends it (SIGINT to the
# process; under Wine it reaches the program as CTRL_C_EVENT): the update
# ends interrupted (status 130), says so on its result, and the history
# gets its line.
# Usage: interrupt_update.sh STATE_FOLDER HISTORY_FILE NAME=VALUE -- COMMAND...
# NAME=VALUE is given to the command (its state folder); STATE_FOLDER holds
# this script's own files; HISTORY_FILE is where the command's history is,
# a pattern when only its user's folder is unknown. Under Wine 8 the
# program's LOCALAPPDATA is always the prefix's own, whatever the caller's
# environment says: other tests may append there at the same time, so the
# line looked for is the one naming this update's recording.
# COMMAND runs `update IMAGE --emulate RECORDING --json` on a recording whose
# machine falls silent after pack 4, so it is still busy when Ctrl-C comes.
# Ctrl-C goes at the first pack: Wine on a loaded machine takes a while to
# hand it to the program, and the silence after pack 4 ends the update on
# its own within seconds.
set -uo pipefail
state=$1 history=$2 variable=$3
[ "$4" = -- ] || { echo "usage: $0 STATE_FOLDER HISTORY_FILE NAME=VALUE -- COMMAND..." >&2; exit 2; }
shift 4
rm -rf "$state"
mkdir -p "$state"
out=$state/out err=$state/err

env "$variable" "$@" >"$out" 2>"$err" &
pid=$!
# Generous: a process start under Wine on a loaded machine takes seconds.
for _ in $(seq 1200); do
  grep -q '"event":"transfer","pack":0' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '"event":"transfer","pack":0' "$out"; then
  kill -KILL "$pid" 2>/dev/null
  echo "FAIL: the update never reached its first pack" >&2
  cat "$out" "$err" >&2
  exit 1
fi
kill -INT "$pid"
# Bounded: an update that ignores Ctrl-C would end on its own (no reply) in
# seconds; this only keeps a hang from holding the test forever.
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; echo "FAIL: still running a minute after Ctrl-C" >&2; exit 1; }
wait "$pid"
status=$?

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
[ "$status" -eq 130 ] || fail "exit status $status, not 130 (interrupted)"
grep -q '"event":"result","success":false,"interrupted":true,.*"reason":"interrupted"' "$out" ||
  fail "no interrupted result event"
recording=$(sed -n 's/^varnholt-updater-cli: the recording is in \(.*\); attach it to a report$/\1/p' "$err")
# The history's JSON has each backslash of a Windows path doubled.
recorded="\"recording\":\"${recording//\\/\\\\}\""
IFS=$'\n'
# shellcheck disable=SC2206 # the pattern is meant to be expanded
histories=($history)
unset IFS
if [ -z "$recording" ]; then
  fail "no recording named on stderr"
elif [ ! -f "${histories[0]}" ]; then
  fail "no history at $history"
else
  history=${histories[0]}
  line=$(grep -F "$recorded" "$history")
  [ "$(printf '%s\n' "$line" | grep -c .)" -eq 1 ] || fail "not one line in $history names $recording"
  grep -q '"result":"interrupted"' <<<"$line" || fail "the history's line does not say interrupted: $line"
fi
if [ "$failed" -ne 0 ]; then
  echo "--- stdout" >&2; cat "$out" >&2
  echo "--- stderr" >&2; cat "$err" >&2
  echo "--- history" >&2; cat "$history" >&2 2>/dev/null
  exit 1
fi
echo "interrupted mid-transfer: status 130, result and history say interrupted"
