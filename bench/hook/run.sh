#!/usr/bin/env bash
# Benchmark, not a test: one hook event end to end beside curl posting the same body.
#   bash bench/hook/run.sh [runs]        (default 100; builds build/default first)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-100}
build=build/default
cmake --preset default >/dev/null
cmake --build "$build" --target ostrand-hook ostrand_testkit >/dev/null
mkdir -p "$build/bench"
g++ -std=c++23 -O2 -Wall -Wextra -Werror -I tests -I native/src bench/hook/hook_bench.cpp \
  "$build/tests/libostrand_testkit.a" -pthread -o "$build/bench/hook_bench"
exec "$build/bench/hook_bench" "$build/native/ostrand-hook" "$runs"
