#!/usr/bin/env bash
# Builds the fuzz targets and runs each in turn, one at a time, under ASan and UBSan.
#   fuzz/run_all.sh [SECONDS] [RUNS] [TARGET...]
# Each target stops after SECONDS (default 60) or RUNS executions (default 10000000), whichever
# comes first. Inputs the fuzzer finds go to build/fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>), crashes to build/fuzz/artifacts/<target>/; one line per target is
# written to build/fuzz/summary.txt. Exits non-zero when any target crashed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-60}
runs=${2:-10000000}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(http_request header_block request_target form multipart xml_reader jwt json_reader
    rfc3339 pg_timestamp env_file bcrypt_interleaved)
fi

dictionary() {
  case $1 in
    http_request | header_block) echo fuzz/dict/http.dict ;;
    request_target | form) echo fuzz/dict/form.dict ;;
    multipart | jwt | rfc3339) echo "fuzz/dict/$1.dict" ;;
    xml_reader) echo fuzz/dict/xml.dict ;;
    json_reader) echo fuzz/dict/json.dict ;;
    *) ;;
  esac
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
summary=$out/summary.txt
printf '%-16s %12s %8s %6s %7s %s\n' target executions seconds cov ft result >"$summary"
failed=0
for target in "${targets[@]}"; do
  corpus=$out/corpus/$target
  artifacts=$out/artifacts/$target
  log=$out/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  args=(-runs="$runs" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  dict=$(dictionary "$target")
  [[ -n $dict ]] && args+=(-dict="$dict")
  echo "== $target: up to ${seconds}s or $runs runs"
  start=$(date +%s)
  result=ok
  "./$out/fuzz/${target}_fuzz" "${args[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || {
    result="CRASH (see $log and $artifacts)"
    failed=1
  }
  elapsed=$(($(date +%s) - start))
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-16s %12s %8s %6s %7s %s\n' "$target" "${executions:-?}" "$elapsed" "${cov:-?}" \
    "${ft:-?}" "$result" | tee -a "$summary"
done
echo "summary: $summary"
exit "$failed"
