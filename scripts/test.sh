#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then fuzzes the channel codec
# for a bounded time. Exits non-zero when anything fails.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$ROOT/scripts/install_deps.sh"

BUILD="$ROOT/build-sanitize"
# Line tables are all a sanitizer's report needs (file and line of every
# frame); full debug information made the build about a fifth slower. -O1,
# the sanitizers' usual level: the coroutine-heavy HTTP files spend most of
# their compile in the optimiser, and -O2 cost them about 60 % more time.
LINES_ONLY="-O1 -g1 -DNDEBUG"
# The benchmarks are built (and run) by the optimised build of bench.sh.
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_SANITIZE=ON -DORVA_BUILD_TESTS=ON \
  -DORVA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$LINES_ONLY" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$LINES_ONLY"

# The sanitizer options themselves come with the tests (tests/CMakeLists.txt).

status=0
CTEST_LOG="$BUILD/ctest-output.log"
set +e
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600) 2>&1 | tee "$CTEST_LOG"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
set -e
summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$CTEST_LOG" | tail -n 1 || true)
# Named again at the very end, where a reader of the last lines looks.
failed_tests=$(sed -n '/The following tests FAILED:/,/Errors while running CTest/p' "$CTEST_LOG" |
  grep -vE "The following tests FAILED:|Errors while running CTest" || true)

# Two fuzzers, each on one core and both at once: the codec decoder takes
# bytes from the other side of the plugin boundary, and the API frame's
# reader, limits and request pipeline take bytes from any client on the
# network (fed in memory).
FUZZ="$ROOT/build-fuzz"
fuzz_ran=0
fuzz_ok=0
api_fuzz_ran=0
api_fuzz_ok=0
if [ -f "$ROOT/host/CMakeLists.txt" ]; then
  fuzz_targets=(fuzz_codec)
  [ -f "$ROOT/app/api/fuzz/fuzz_api.cpp" ] && fuzz_targets+=(fuzz_api)
  cmake -S "$ROOT" -B "$FUZZ" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORVA_FUZZ=ON -DORVA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$LINES_ONLY" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$LINES_ONLY"
  cmake --build "$FUZZ" -j "$JOBS" --target "${fuzz_targets[@]}" || status=1
  mkdir -p "$FUZZ/corpus" "$FUZZ/corpus_api"
  codec_pid=""
  api_pid=""
  if [ -x "$FUZZ/bin/fuzz_codec" ]; then
    fuzz_ran=1
    # New inputs go to the first folder; the committed seeds are only read.
    "$FUZZ/bin/fuzz_codec" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
      "$FUZZ/corpus" "$ROOT/host/fuzz/corpus" > "$FUZZ/fuzz_codec.log" 2>&1 &
    codec_pid=$!
  fi
  if [ -x "$FUZZ/bin/fuzz_api" ] && [ -f "$ROOT/app/api/fuzz/fuzz_api.cpp" ]; then
    api_fuzz_ran=1
    # Its handlers log every body they read: standard output is closed.
    # -timeout: an input that hangs is a failure within seconds, not 20 minutes.
    "$FUZZ/bin/fuzz_api" -max_total_time="${API_FUZZ_SECONDS:-30}" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=1 "$FUZZ/corpus_api" "$ROOT/app/api/fuzz/corpus" \
      > "$FUZZ/fuzz_api.log" 2>&1 &
    api_pid=$!
  fi
  if [ -n "$codec_pid" ]; then
    if wait "$codec_pid"; then fuzz_ok=1; fi
    # The whole report when it found something, its last lines otherwise.
    if [ "$fuzz_ok" -eq 1 ]; then
      tail -n 3 "$FUZZ/fuzz_codec.log"
      echo "fuzz_codec: no crash"
    else
      cat "$FUZZ/fuzz_codec.log"
      echo "fuzz_codec: FAILED"
      status=1
    fi
  fi
  if [ -n "$api_pid" ]; then
    if wait "$api_pid"; then api_fuzz_ok=1; fi
    # The whole report when it found something, its last lines otherwise.
    if [ "$api_fuzz_ok" -eq 1 ]; then
      tail -n 3 "$FUZZ/fuzz_api.log"
      echo "fuzz_api: no crash"
    else
      cat "$FUZZ/fuzz_api.log"
      echo "fuzz_api: FAILED"
      status=1
    fi
  fi
fi

# One closing line that counts every check: the CTest cases plus the fuzz run.
passed=0; failed=0
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((total - failed))
elif [ "$status" -ne 0 ]; then
  failed=1
fi
if [ "$fuzz_ran" -eq 1 ]; then
  if [ "$fuzz_ok" -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi
if [ "$api_fuzz_ran" -eq 1 ]; then
  if [ "$api_fuzz_ok" -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi
if [ -n "$failed_tests" ]; then
  echo "Failed CTest cases:"
  echo "$failed_tests"
fi
echo "$passed passed, $failed failed"
exit "$status"
