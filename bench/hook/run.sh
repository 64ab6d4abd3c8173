#!/usr/bin/env bash
# Benchmark, not a test. Builds build/default first, then:
#   small: a typical event, process start to exit, in paired runs beside the floor program
#          (floor.c, built static here) and curl posting the same body;
#   large: 1, 10 and 50 MB events, end of input to the POST received, beside node_hook.mjs.
#   bash bench/hook/run.sh [small-runs] [large-runs]     (defaults 200 and 7)
set -euo pipefail
cd "$(dirname "$0")/../.."
small_runs=${1:-200}
large_runs=${2:-7}
build=build/default
cmake --preset default >/dev/null
cmake --build "$build" --target ostrand-hook ostrand_testkit >/dev/null
mkdir -p "$build/bench"
g++ -std=c++23 -O2 -Wall -Wextra -Werror -I tests -I native/src bench/hook/hook_bench.cpp \
  "$build/tests/libostrand_testkit.a" -pthread -o "$build/bench/hook_bench"
gcc -std=c11 -O2 -static -Wall -Wextra bench/hook/floor.c -o "$build/bench/hook_floor"
"$build/bench/hook_bench" "$build/native/ostrand-hook" small "$small_runs" "$build/bench/hook_floor"
echo
"$build/bench/hook_bench" "$build/native/ostrand-hook" large "$large_runs" bench/hook/node_hook.mjs
