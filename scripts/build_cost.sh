#!/usr/bin/env bash
# Measures what a cold build of one of test.sh's trees costs: configures it in a fresh folder,
# builds its target with an empty private ccache, and prints the CPU seconds (user and system,
# of every compiler and linker run) and the wall time. CPU time is what a small machine pays
# (its wall time is about CPU / cores); wall time on a shared machine says little.
# The trees are test.sh's: plain (everything), asan (clang, address and undefined, the
# sanitizer tests and the fuzzers), tsan (clang, thread, the threaded tests).
#   scripts/build_cost.sh <plain|asan|tsan> [build folder] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$1
dir=${2:-/tmp/kv-build-cost-$tree}
jobs=${3:-4}
case $tree in
  plain) targets=(all);             args=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)  targets=(kv_sanitizer_tests kv_fuzzers)
         args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=address,undefined -DKV_BUILD_BENCH=OFF
               -DKV_BUILD_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link)
         export CC=clang CXX=clang++ ;;
  tsan)  targets=(kv_tsan_tests)
         args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread -DKV_BUILD_BENCH=OFF)
         export CC=clang CXX=clang++ ;;
  *) echo "unknown tree $tree" >&2; exit 2 ;;
esac
rm -rf "$dir" "$dir.ccache"
export CCACHE_DIR="$dir.ccache"
cmake -S . -B "$dir" -G Ninja "${args[@]}" ${KV_COST_CMAKE_ARGS:-} >/dev/null
/usr/bin/time -f '%U %S %e' -o "$dir.time" cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir.log" 2>&1 ||
  { tail -n 40 "$dir.log"; exit 1; }
read -r user sys wall <"$dir.time"
printf '%s: %.0f CPU s (user %.0f, sys %.0f), %.0f s wall at -j %s, load %s\n' "$tree" \
  "$(awk "BEGIN{print $user + $sys}")" "$user" "$sys" "$wall" "$jobs" "$(cut -d' ' -f1 /proc/loadavg)"
