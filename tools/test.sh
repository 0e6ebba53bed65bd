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

# The tests that enter a private network namespace (multicast DNS, the
# monitor and its browser tests, remote discovery) need the right to make
# one (CAP_SYS_ADMIN), which root in a container may lack.
if ! unshare -n true 2>/dev/null; then
  echo "test: no network namespace can be made here (unshare -n failed): the tests that enter" \
    "a private network namespace will fail; OT_TEST_NO_PRIVATE_NETWORK=1 skips them" \
    "(not under CI=true, where they always fail)" >&2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# count_tests dir log: "passed failed skipped" of one configuration's run.
# A test executable is one CTest test that writes its GoogleTest cases'
# results to dir/test-results/<test>.xml: those cases are counted one by
# one, a skipped case (GTEST_SKIP) or a disabled one as skipped, not
# passed. The skipped counts stand on each <testsuite> element, the
# disabled one on the top <testsuites> element. Other CTest tests (corpus
# replays, fuzz runs) count as one each, as skipped when CTest did not run
# them (a skip return code, or disabled), and so does an executable that
# failed with no failing case in its results (it crashed, timed out, or its
# sanitizer failed it on the way out), as failed.
count_tests() {
  local dir=$1 log=$2 total=0 files=0 cases=0 case_failures=0 skipped=0 extra=0 others_failed=0
  local others_skipped=0 others_disabled=0 xml counts name
  [[ "$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1)" =~ out\ of\ ([0-9]+) ]] &&
    total=${BASH_REMATCH[1]}
  for xml in "$dir"/test-results/*.xml; do
    [[ -f "$xml" ]] || continue
    counts=($(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="\([0-9]*\)" errors="\([0-9]*\)".*/\1 \2 \3 \4/p' "$xml" | head -n 1))
    ((${#counts[@]} == 4)) || continue
    files=$((files + 1))
    cases=$((cases + counts[0]))
    case_failures=$((case_failures + counts[1] + counts[3]))
    skipped=$((skipped + counts[2] + $(sed -n 's/.*<testsuite .* skipped="\([0-9]*\)".*/\1/p' "$xml" |
      awk '{ n += $1 } END { print n + 0 }')))
  done
  while read -r name; do
    xml="$dir/test-results/$name.xml"
    if [[ ! -f "$xml" ]]; then
      others_failed=$((others_failed + 1))
    elif grep -qE '<testsuites tests="[0-9]+" failures="0" disabled="[0-9]+" errors="0"' "$xml"; then
      extra=$((extra + 1))
    fi
  done < <(sed -n '/The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$log")
  # CTest's total holds the tests it skipped, not those disabled in it.
  while read -r name why; do
    [[ -f "$dir/test-results/$name.xml" ]] && continue
    if [[ "$why" == Skipped ]]; then
      others_skipped=$((others_skipped + 1))
    else
      others_disabled=$((others_disabled + 1))
    fi
  done < <(sed -n '/The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \([^ ]*\) (\(.*\))$/\1 \2/p' "$log")
  echo "$((cases - case_failures - skipped + total - files - others_failed - others_skipped))" \
    "$((case_failures + extra + others_failed)) $((skipped + others_skipped + others_disabled))"
}

passed=0
failed=0
skipped=0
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
  rm -rf "$dir/test-results"
  test_start=$SECONDS
  set +e
  (cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1 | tee "$log")
  code=${PIPESTATUS[0]}
  set -e
  test_time=$((SECONDS - test_start))
  ((code == 0)) || status=1
  counts=($(count_tests "$dir" "$log"))
  ((counts[1] > 0 || code == 0)) || counts[1]=1
  times+=("$(printf '%-8s build %5d s, tests %5d s: %d passed, %d failed, %d skipped' "$config" \
    "$build_time" "$test_time" "${counts[0]}" "${counts[1]}" "${counts[2]}")")
  passed=$((passed + counts[0]))
  failed=$((failed + counts[1]))
  skipped=$((skipped + counts[2]))
done

printf '%s\n' "${times[@]}"
echo "all configurations: $((SECONDS - started)) s"
echo "total: $passed passed, $failed failed, $skipped skipped"
exit "$status"
