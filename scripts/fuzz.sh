#!/usr/bin/env bash
# Fuzzes every family of entry points and the matrix helpers with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (clang 14).
#
#   scripts/fuzz.sh              each target for FUZZ_SECONDS (default 300) s
#   scripts/fuzz.sh --ci         each target for about 30 s; fails on any crash
#   scripts/fuzz.sh --coverage   line and region coverage of src/ reached by
#                                the seed and working corpora
#
# Every run first replays the minimized inputs of past findings
# (fuzz/regressions/<target>/) and the seed corpora (fuzz/corpus/<target>/).
# New inputs go to fuzz/corpus-work/<target>/, crashes to
# fuzz/artifacts/<target>/ (both ignored by git); logs to build/fuzz/logs/.
# The exit status is non-zero when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=full
seconds=${FUZZ_SECONDS:-300}
case "${1:-}" in
--ci)
  mode=ci
  seconds=${FUZZ_SECONDS:-30}
  ;;
--coverage) mode=coverage ;;
"") ;;
*)
  echo "usage: $0 [--ci | --coverage]" >&2
  exit 2
  ;;
esac

targets=(binary count two_effect two_part helpers adaptive problem)

need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
[ -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ] ||
  compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  need+=(libclang-rt-14-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v R >/dev/null || need+=(r-base-dev)
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y --no-install-recommends "${need[@]}"
  else
    echo "missing: run  sudo apt-get install -y --no-install-recommends ${need[*]}" >&2
    exit 1
  fi
fi

build=build/fuzz
cov_flag=OFF
if [ "$mode" = coverage ]; then
  build=build/fuzz-cov
  cov_flag=ON
fi
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVFUZZ_COVERAGE=$cov_flag >/dev/null
cmake --build "$build" -j8 >/dev/null

# No leak detection here: libR allocates through malloc during a call and
# frees at its next garbage collection, so libFuzzer's per-input leak check
# would scan R's whole heap after almost every input (and find only R's own
# reachable memory), cutting the rate of executions twentyfold.  The library
# itself takes no heap memory; the valgrind run (scripts/valgrind.sh) checks
# for definite leaks in its frames and the soak run (scripts/soak.sh) for
# resident memory that grows.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export R_HOME=${R_HOME:-$(R RHOME)}

if [ "$mode" = coverage ]; then
  prof=$build/profiles
  rm -rf "$prof"
  mkdir -p "$prof"
  objects=()
  for t in "${targets[@]}"; do
    dirs=("fuzz/corpus/$t")
    [ -d "fuzz/corpus-work/$t" ] && dirs+=("fuzz/corpus-work/$t")
    [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
    LLVM_PROFILE_FILE="$prof/$t.profraw" "$build/fuzz_$t" -runs=0 "${dirs[@]}" \
      >"$prof/$t.log" 2>&1 || {
      echo "fuzz_$t failed while replaying its corpus; see $prof/$t.log" >&2
      exit 1
    }
    objects+=(-object "$build/fuzz_$t")
  done
  llvm-profdata-14 merge -sparse "$prof"/*.profraw -o "$prof/all.profdata"
  echo "coverage of src/ by the seed, working and regression corpora of all targets:"
  llvm-cov-14 report "${objects[@]:1}" -instr-profile="$prof/all.profdata" \
    "$root"/src/*.cpp "$root"/src/*.h
  exit 0
fi

mkdir -p "$build/logs"
status=0

# Past findings and the seeds must all pass before any new fuzzing.
for t in "${targets[@]}"; do
  files=()
  for d in fuzz/regressions/$t fuzz/corpus/$t; do
    [ -d "$d" ] && while IFS= read -r -d '' f; do files+=("$f"); done \
      < <(find "$d" -type f -print0)
  done
  [ "${#files[@]}" -eq 0 ] && continue
  if ! "$build/fuzz_$t" "${files[@]}" >"$build/logs/$t.replay.log" 2>&1; then
    echo "fuzz_$t: a committed input fails; see $build/logs/$t.replay.log" >&2
    status=1
  fi
done

pids=()
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus-work/$t" "fuzz/artifacts/$t"
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$t/" \
    "fuzz/corpus-work/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

printf '%-11s %12s %9s %7s %7s %7s  %s\n' target executions exec/s edges feats corpus result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log=$build/logs/$t.log
  if wait "${pids[$i]}"; then result=ok; else
    result="CRASH (see $log, input in fuzz/artifacts/$t/)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -a -E '^#[0-9]+' "$log" | tail -1 || true)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  feats=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-11s %12s %9s %7s %7s %7s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "${edges:-?}" \
    "${feats:-?}" "${corp:-?}" "$result"
  grep -a '^velmoran-fuzz: ' "$log" | sed 's/^/    /' || true
done
exit $status
