#!/usr/bin/env bash
# Sets up and runs the whole test suite:
#   release  plain build, every test
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   tsan     ThreadSanitizer, the tests labelled "concurrent"
#   fuzz     clang + libFuzzer, every fuzz target for a bounded time
# Pass configuration names to run only those (e.g. tools/test.sh release).
# OT_TEST_JOBS sets the build and test parallelism (default: every core), for
# a machine that others share.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh" --packages

configs=("$@")
((${#configs[@]})) || configs=(release asan tsan fuzz)
jobs=${OT_TEST_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
status=0
times=()
started=$SECONDS
for config in "${configs[@]}"; do
  # The plain build makes everything, programs and benchmarks included; the
  # others build only what their tests or fuzz targets need ("checks"). The
  # AddressSanitizer build uses clang, which compiles it in about two thirds
  # of GCC's CPU time.
  target=checks
  clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  case "$config" in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); target=all ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DOT_SANITIZE=address,undefined "${clang[@]}") ;;
    tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOT_SANITIZE=thread) ;;
    fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOT_FUZZ=ON "${clang[@]}") ;;
    *) echo "test: unknown configuration '$config'" >&2; exit 2 ;;
  esac
  dir="$top/build/$config"
  echo "=== $config"
  build_start=$SECONDS
  cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  build_time=$((SECONDS - build_start))
  log="$dir/ctest.log"
  test_start=$SECONDS
  set +e
  (cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1 | tee "$log")
  code=${PIPESTATUS[0]}
  set -e
  test_time=$((SECONDS - test_start))
  times+=("$(printf '%-8s build %5d s, tests %5d s' "$config" "$build_time" "$test_time")")
  ((code == 0)) || status=1
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  elif ((code != 0)); then
    failed=$((failed + 1))
  fi
done

printf '%s\n' "${times[@]}"
echo "all configurations: $((SECONDS - started)) s"
echo "total: $passed passed, $failed failed"
exit "$status"
