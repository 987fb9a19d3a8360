#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a given time with its
# dictionary (fuzz/dicts/<target>.dict) and seeds (fuzz/seeds/<target>/),
# growing a corpus under <build>/corpus/<target>. Prints per target the
# executions, the coverage libFuzzer reached (cov: edges, ft: features) and
# whether anything was found; exits 1 on any finding.
#
#   bash scripts/fuzz.sh [SECONDS] [--parallel N] [--build DIR] [--target NAME]...
#
#   SECONDS        per target (default 20)
#   --parallel N   targets run at once (default 1); each uses one core
#   --build DIR    build directory (default build/fuzz)
#   --target NAME  only this target; may be repeated
#
# A finding is kept as <build>/findings/<target>/crash-* (or leak-, timeout-,
# oom-), and libFuzzer's output as <build>/logs/<target>.log.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

usage() {
  sed -n '/^#   bash/,/^#   --target/p' "${BASH_SOURCE[0]}" | sed 's/^# //' >&2
  exit 2
}

seconds=20
parallel=1
build=$ZS_ROOT/build/fuzz
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --parallel) [ $# -ge 2 ] || usage; parallel=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$(realpath -m "$2"); shift 2 ;;
    --target) [ $# -ge 2 ] || usage; targets+=("$2"); shift 2 ;;
    -h | --help) usage ;;
    *) [[ $1 =~ ^[0-9]+$ ]] || usage; seconds=$1; shift ;;
  esac
done
[[ $parallel =~ ^[1-9][0-9]*$ ]] || usage
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find "$ZS_ROOT/fuzz" -name '*_fuzz.cc' -printf '%f\n' | sed 's/\.cc$//' | sort)
fi

zs_setup
zs_log "building ${targets[*]} in $build"
cmake -S "$ZS_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZS_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Runs one target and leaves a one-line summary in <build>/logs/<target>.summary.
run_target() {
  local name=$1
  local corpus=$build/corpus/$name findings=$build/findings/$name
  local log=$build/logs/$name.log summary=$build/logs/$name.summary
  mkdir -p "$corpus" "$findings" "$build/logs"
  local dirs=("$corpus")
  [ -d "$ZS_ROOT/fuzz/seeds/$name" ] && dirs+=("$ZS_ROOT/fuzz/seeds/$name")
  local options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20
                 -artifact_prefix="$findings/")
  [ -f "$ZS_ROOT/fuzz/dicts/$name.dict" ] && options+=(-dict="$ZS_ROOT/fuzz/dicts/$name.dict")

  local status=0
  "$build/fuzz/$name" "${options[@]}" "${dirs[@]}" >"$log" 2>&1 || status=$?

  local execs coverage features corpus_units found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The last status line: DONE after a clean run, the last progress line otherwise.
  local last
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1 || true)
  coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus_units=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  if [ "$status" -eq 0 ]; then
    found="nothing found"
  else
    local artifact reason
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    reason=$(grep -m1 -E "^$name: |ERROR: |runtime error" "$log" || echo "exit status $status")
    found="FOUND: ${artifact:-no artifact} -- $reason"
  fi
  printf '%-16s execs %-10s cov %-6s ft %-7s corpus %-6s %s\n' "$name" "${execs:-?}" \
         "${coverage:-?}" "${features:-?}" "${corpus_units:-?}" "$found" >"$summary"
  return 0
}

zs_log "fuzzing ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
running=0
for name in "${targets[@]}"; do
  rm -f "$build/logs/$name.summary"
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

findings=0
for name in "${targets[@]}"; do
  summary=$build/logs/$name.summary
  if [ ! -f "$summary" ]; then
    echo "$name: did not run" && findings=$((findings + 1))
    continue
  fi
  cat "$summary"
  if grep -q ' FOUND: ' "$summary"; then
    findings=$((findings + 1))
    tail -40 "$build/logs/$name.log" >&2
  fi
done
[ "$findings" -eq 0 ] || { zs_log "$findings target(s) found something"; exit 1; }
zs_log "no findings"
