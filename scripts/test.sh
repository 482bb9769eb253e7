#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then fuzzes the channel codec
# for a bounded time. Exits non-zero when anything fails.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$ROOT/scripts/install_deps.sh"

BUILD="$ROOT/build-sanitize"
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_SANITIZE=ON -DORVA_BUILD_TESTS=ON

export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1

# The codec decoder takes bytes from the other side of the plugin boundary:
# let libFuzzer throw malformed input at it for a while.
FUZZ="$ROOT/build-fuzz"
if [ -f "$ROOT/host/CMakeLists.txt" ]; then
  cmake -S "$ROOT" -B "$FUZZ" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORVA_FUZZ=ON -DORVA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$FUZZ" -j "$JOBS" --target fuzz_codec
  if [ -x "$FUZZ/bin/fuzz_codec" ]; then
    mkdir -p "$FUZZ/corpus"
    # New inputs go to the first folder; the committed seeds are only read.
    if "$FUZZ/bin/fuzz_codec" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
        "$FUZZ/corpus" "$ROOT/host/fuzz/corpus"; then
      echo "fuzz_codec: no crash"
    else
      echo "fuzz_codec: FAILED"
      status=1
    fi
  fi
fi

if [ "$status" -eq 0 ]; then echo "test.sh: all passed"; else echo "test.sh: FAILURES"; fi
exit "$status"
