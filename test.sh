#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test through ctest: the plain build, the
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and the ThreadSanitizer build
# for the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
jobs=$(nproc)

build() {  # <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

if [ "${KV_SKIP_SANITIZERS:-0}" != 1 ]; then
  build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=address,undefined -DKV_BUILD_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     ctest -j "$jobs" --output-on-failure --timeout 600 -LE real_player)
fi

if [ "${KV_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target kv_tsan_tests
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest -j "$jobs" --output-on-failure --timeout 600 -L tsan)
fi

# The parsers of outside input under libFuzzer, for a bounded time each.
if [ "${KV_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKV_BUILD_FUZZ=ON -DKV_BUILD_BENCH=OFF \
    -DKV_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
  cmake --build build-fuzz -j "$jobs" --target kv_fuzzers
  # The fuzzers run side by side (half the cores at a time, each on one core), each
  # reporting into a log of its own that is printed when it ends.
  fuzz_one() {
    local fuzzer=$1 name
    name=$(basename "$fuzzer")
    mkdir -p "build-fuzz/corpus-$name" "build-fuzz/root-$name"
    # The fuzzers silence the program's output themselves; closing standard output is a
    # second guard (libFuzzer's own reports go to standard error).
    local rc=0
    KV_ROOT="$PWD/build-fuzz/root-$name" "$fuzzer" -max_total_time="${KV_FUZZ_SECONDS:-30}" \
      -rss_limit_mb=2048 -close_fd_mask=1 "build-fuzz/corpus-$name" > "build-fuzz/$name.log" 2>&1 || rc=$?
    local report
    if [ "$rc" != 0 ]; then report=$(cat "build-fuzz/$name.log"); else report=$(tail -n 3 "build-fuzz/$name.log"); fi
    printf '== %s (exit %s)\n%s\n' "$name" "$rc" "$report"
    return "$rc"
  }
  export -f fuzz_one
  fuzz_slots=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
  printf '%s\0' build-fuzz/bin/*_fuzz | xargs -0 -n 1 -P "$fuzz_slots" bash -c 'fuzz_one "$1"' _
fi
