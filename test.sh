#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the plain build through ctest and each
# unit-test program once more whole and shuffled; the build with AddressSanitizer and
# UndefinedBehaviorSanitizer (what it runs, and only that: its unit-test programs whole, its
# system tests through ctest); the ThreadSanitizer build of the programs with threads of
# their own (label "tsan"), each whole; the fuzzers for a bounded time. Each pass prints its
# time at its end, and all of them once more at the end of the run.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

pass_times=()
pass_name=""
pass_start=0
begin_pass() {
  pass_name=$1
  pass_start=$SECONDS
  echo "== pass: $pass_name"
}
end_pass() {
  local took=$((SECONDS - pass_start))
  local line
  line=$(printf '%-46s %3dm%02ds' "$pass_name" $((took / 60)) $((took % 60)))
  pass_times+=("$line")
  echo "== pass: $pass_name took ${took}s"
  pass_name=""
}
summary() {
  local rc=$?
  if [ -n "$pass_name" ]; then
    local took=$((SECONDS - pass_start))
    pass_times+=("$(printf '%-46s %3dm%02ds (failed)' "$pass_name" $((took / 60)) $((took % 60)))")
  fi
  echo "== pass times (load at the end: $(cut -d' ' -f1-3 /proc/loadavg), $jobs cores):"
  for line in "${pass_times[@]}"; do echo "   $line"; done
  echo "   total                                          $((SECONDS / 60))m$(printf '%02d' $((SECONDS % 60)))s"
  exit "$rc"
}
trap summary EXIT

build() {  # <dir> <targets, or "all", separated by spaces> <extra cmake args...>
  local dir=$1 targets
  read -r -a targets <<<"$2"
  shift 2
  # A tree configured before with another compiler starts afresh (CMake keeps the first).
  if [ -n "${CXX:-}" ] && [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$CXX\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

begin_pass "setup"
bash scripts/setup.sh
end_pass

# Calls go one way: no file of the program includes a header of a floor above its own.
begin_pass "include floors"
python3 scripts/check_includes.py
end_pass

# The plain tree's product code at -O2 as ever, with line tables instead of full debug
# information: the code compiled is the same, and the objects and the ninety-odd programs
# linked from them are a third of the size.
begin_pass "plain build"
build build all "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
end_pass

# Two tests more than there are cores: most of the time of the system tests is their units'
# waiting on each other in real time, so a core's share is left idle otherwise. On two cores
# three tests at a time kept the cores 60 % busy and took 586 s; four, side by side in the same
# run, 75 % and 485 s. Four at a time also passed in a random order, and with two busy loops
# on the same two cores.
begin_pass "plain ctest"
(cd build && ctest -j "$((jobs + 2))" --output-on-failure --timeout 300)
end_pass

# Each unit-test program once as a whole, its tests in a shuffled order, so that a test that
# leans on the fresh process ctest gives it (or on the order of the tests) is found. The
# system tests are left to ctest: each of their tests starts units of its own.
whole_one() {
  local program=$1 name rc=0 logs
  name=$(basename "$program")
  logs="$(dirname "$(dirname "$program")")/whole"
  "$program" --gtest_shuffle --gtest_random_seed="$shuffle_seed" --gtest_brief=1 >"$logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    printf '== %s (exit %s), whole and shuffled:\n' "$program" "$rc"
    grep -E '^\[  FAILED  \]|Randomizing|Failure|ERROR: AddressSanitizer|runtime error|WARNING: ThreadSanitizer|^SUMMARY' \
      "$logs/$name.log" | head -n 60
    echo "   (the whole output: $logs/$name.log)"
  else
    printf '== %s passes whole and shuffled (seed %s)\n' "$program" "$shuffle_seed"
  fi
  return "$rc"
}
# The unit-test programs of a tree, each whole, side by side: a program that fails leans on
# what a fresh process gives each test (or on the order of its tests), or broke a
# sanitizer's rule; the report names it, its seed and its log, and the run fails.
whole_programs() {  # <tree>
  rm -rf "$1/whole" && mkdir -p "$1/whole"
  find "$1/bin" -maxdepth 1 -name '*_test' -type f ! -name 'system_*' -print0 | sort -z |
    xargs -0 -n 1 -P "$jobs" bash -c 'whole_one "$1"' _
}
# The order comes from the commit (KV_SHUFFLE_SEED=N asks for another): a run of the same
# tree shuffles the same way, so a failure can be run again, and every commit tries another.
shuffle_seed=${KV_SHUFFLE_SEED:-$(( 0x$(git rev-parse --short=7 HEAD 2>/dev/null || echo 1) % 99999 + 1 ))}
export shuffle_seed
export -f whole_one

begin_pass "unit-test programs whole, shuffled"
echo "== shuffled with the seed $shuffle_seed"
whole_programs build
end_pass

# One clang tree with AddressSanitizer and UndefinedBehaviorSanitizer serves both the
# sanitizer ctest and the fuzzers: its modules carry libFuzzer's coverage hooks
# (-fsanitize=fuzzer-no-link; in a test program they only count, unread), and the fuzzers
# add libFuzzer at their link, so the modules compile once for both. It builds only the test
# programs it runs and the programs they start: no benchmarks, no tools. The real-player
# tests judge players' patience with a slowed unit, and the real-time system tests run their
# units against the same deadlines as in the plain pass, where they ran already: both stay
# out of its ctest.
asan_targets=""
[ "${KV_SKIP_SANITIZERS:-0}" != 1 ] && asan_targets+=" kv_sanitizer_tests"
[ "${KV_SKIP_FUZZ:-0}" != 1 ] && asan_targets+=" kv_fuzzers"
if [ -n "$asan_targets" ]; then
  begin_pass "address+undefined build"
  CC=clang CXX=clang++ build build-asan "$asan_targets" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_SANITIZE=address,undefined -DKV_BUILD_BENCH=OFF -DKV_BUILD_FUZZ=ON \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
  end_pass
fi

if [ "${KV_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The unit-test programs run whole here (ctest in the plain pass gave each test a process
  # of its own already; a sanitizer's start-up for each of a thousand tests was most of this
  # pass), the system tests through ctest, a unit of their own each.
  export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  begin_pass "address+undefined, unit-test programs whole"
  whole_programs build-asan
  end_pass
  begin_pass "address+undefined, system ctest"
  (cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 600 -L system -LE 'real_player|real_time' -E '_NOT_BUILT$')
  end_pass
  unset ASAN_OPTIONS UBSAN_OPTIONS

  # ThreadSanitizer with clang too: its tree builds in about a tenth less CPU time than
  # with gcc.
  begin_pass "thread build"
  CC=clang CXX=clang++ build build-tsan kv_tsan_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF
  end_pass
  # ThreadSanitizer waits a second at every program's exit (for late reports of threads that
  # still run); the programs run whole, so that is paid once a program. The tests end their
  # threads before they return; a tenth of that wait is left for a straggler's report.
  begin_pass "thread, programs whole"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=100
  whole_programs build-tsan
  unset TSAN_OPTIONS
  end_pass
fi

# The parsers of outside input under libFuzzer, for a bounded time each.
if [ "${KV_SKIP_FUZZ:-0}" != 1 ]; then
  begin_pass "fuzz runs"
  # The fuzzers run side by side (one a core; each is one thread), each reporting into a log
  # of its own that is printed when it ends.
  fuzz_one() {
    local fuzzer=$1 name
    name=$(basename "$fuzzer")
    mkdir -p "build-asan/corpus-$name" "build-asan/root-$name"
    # The fuzzers silence the program's output themselves; closing standard output is a
    # second guard (libFuzzer's own reports go to standard error).
    # The paths are absolute: an input that reaches the unit's files starts the emulated unit,
    # which enters its root's /plor, and libFuzzer reads its corpus again every second.
    local rc=0
    KV_ROOT="$PWD/build-asan/root-$name" "$fuzzer" -max_total_time="${KV_FUZZ_SECONDS:-30}" \
      -rss_limit_mb=2048 -close_fd_mask=1 -artifact_prefix="$PWD/build-asan/$name-" \
      "$PWD/build-asan/corpus-$name" > "build-asan/$name.log" 2>&1 || rc=$?
    local report
    if [ "$rc" != 0 ]; then report=$(cat "build-asan/$name.log"); else report=$(tail -n 3 "build-asan/$name.log"); fi
    printf '== %s (exit %s)\n%s\n' "$name" "$rc" "$report"
    return "$rc"
  }
  export -f fuzz_one
  fuzz_slots=$jobs
  printf '%s\0' build-asan/bin/*_fuzz | xargs -0 -n 1 -P "$fuzz_slots" bash -c 'fuzz_one "$1"' _
  end_pass
fi
