# shellcheck shell=bash
# The steps of scripts/test: each one's output goes to its own log, shown
# when it fails; its wall time is kept for the table at the end. A step runs
# in front (varnholt_step) or beside the next ones (varnholt_step_start, then
# varnholt_step_wait_any / varnholt_step_wait_all). Sourced by scripts/test.

varnholt_steps_logs=${VARNHOLT_STEP_LOGS:-$PWD/.cache/test-logs}
rm -rf "$varnholt_steps_logs"
mkdir -p "$varnholt_steps_logs"
varnholt_steps_started=$(date +%s%N)
varnholt_step_names=()
varnholt_step_ms=()
varnholt_step_cpu=()
declare -A varnholt_step_pids=()  # process of a step beside the others -> its number

# Every background step in its own process group, so that a failure can end
# it with all it started.
set -m
varnholt_steps_end_background() {
  local pid
  for pid in "${!varnholt_step_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap varnholt_steps_end_background EXIT
trap 'exit 130' INT TERM

# _varnholt_step_run NUMBER COMMAND...: runs it into its log; writes its
# status, wall milliseconds and CPU seconds (user + system) beside it.
_varnholt_step_run() {
  local i=$1 start status=0 TIMEFORMAT='%U %S'
  shift
  start=$(date +%s%N)
  { time { "$@" </dev/null >"$varnholt_steps_logs/$i.log" 2>&1 || status=$?; }; } 2>"$varnholt_steps_logs/$i.cpu"
  echo "$status $((($(date +%s%N) - start) / 1000000)) $(awk '{printf "%.1f", $1 + $2}' "$varnholt_steps_logs/$i.cpu")" \
    >"$varnholt_steps_logs/$i.result"
  return "$status"
}

# Sets varnholt_step_i to the new step's number.
_varnholt_step_new() {
  varnholt_step_i=${#varnholt_step_names[@]}
  varnholt_step_names+=("$1")
  varnholt_step_ms+=("")
  varnholt_step_cpu+=("")
}

# What a finished step said worth reading; its whole log when it failed,
# less ctest's lines for passing tests.
_varnholt_step_done() {
  local i=$1 status ms cpu
  read -r status ms cpu <"$varnholt_steps_logs/$i.result"
  varnholt_step_ms[i]=$ms
  varnholt_step_cpu[i]=$cpu
  local log=$varnholt_steps_logs/$i.log
  if [ "$status" -ne 0 ]; then
    printf '\n==> FAILED (status %s, %s s): %s\n' "$status" "$(_varnholt_seconds "$ms")" "${varnholt_step_names[i]}" >&2
    grep -v -E '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$)' "$log" >&2 || true
    printf '==> The whole log: %s\n' "$log" >&2
    exit 1
  fi
  printf '==> done in %s s: %s\n' "$(_varnholt_seconds "$ms")" "${varnholt_step_names[i]}"
  grep -E 'tests passed|^Passed on a second run|^Done [0-9]+ runs|^stat::number_of_executed_units|^Package|^Installed' "$log" || true
}

_varnholt_seconds() { printf '%d.%d' $(($1 / 1000)) $((($1 % 1000) / 100)); }

# varnholt_step NAME COMMAND...: runs it now, and ends the script if it fails.
varnholt_step() {
  local name=$1 i
  shift
  _varnholt_step_new "$name"
  i=$varnholt_step_i
  printf '\n==> %s\n' "$name"
  _varnholt_step_run "$i" "$@" || true
  _varnholt_step_done "$i"
}

# varnholt_step_start NAME COMMAND...: runs it beside what follows.
varnholt_step_start() {
  local name=$1 i
  shift
  _varnholt_step_new "$name"
  i=$varnholt_step_i
  printf '\n==> %s (beside the next steps)\n' "$name"
  _varnholt_step_run "$i" "$@" &
  varnholt_step_pids[$!]=$i
}

varnholt_steps_running() { echo "${#varnholt_step_pids[@]}"; }

varnholt_step_wait_any() {
  local pid
  wait -n -p pid "${!varnholt_step_pids[@]}" || true
  local i=${varnholt_step_pids[$pid]}
  unset "varnholt_step_pids[$pid]"
  _varnholt_step_done "$i"
}

varnholt_step_wait_all() {
  while [ "${#varnholt_step_pids[@]}" -gt 0 ]; do varnholt_step_wait_any; done
}

# ccache's hits and misses so far, as "HITS MISSES".
varnholt_ccache_counts() {
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}

# varnholt_steps_report CCACHE_COUNTS_AT_START: the table of steps, the
# whole run's time and this run's compile cache hits.
varnholt_steps_report() {
  local before_hits before_misses hits misses i
  read -r before_hits before_misses <<<"$1"
  read -r hits misses < <(varnholt_ccache_counts)
  printf '\n%-70s %8s %8s\n' "Step" "Wall s" "CPU s"
  for i in "${!varnholt_step_names[@]}"; do
    printf '%-70s %8s %8s\n' "${varnholt_step_names[i]}" "$(_varnholt_seconds "${varnholt_step_ms[i]:-0}")" \
      "${varnholt_step_cpu[i]:-0}"
  done
  printf '%-70s %8s\n' "Whole run (steps side by side count once)" \
    "$(_varnholt_seconds $((($(date +%s%N) - varnholt_steps_started) / 1000000)))"
  printf 'ccache this run: %d hits, %d misses\n' $((hits - before_hits)) $((misses - before_misses))
}
