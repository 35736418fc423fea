#!/bin/sh
# Runs one libFuzzer harness from build/fuzz for a while on its seed corpus:
#   fuzz/run.sh NAME SECONDS [more libFuzzer options]
# New inputs that reach new code are added to fuzz/corpus/NAME/ (the first
# corpus folder); a crash, leak or broken property stops the run with its
# input saved under build/fuzz/artifacts/ and a non-zero status.
set -eu
cd "$(dirname "$0")/.."
name=$1
seconds=$2
shift 2
program=build/fuzz/fuzz/${name}_fuzz
corpus=fuzz/corpus/$name
artifacts=build/fuzz/artifacts
mkdir -p "$corpus" "$artifacts"
dict=""
[ -f "fuzz/dict/$name.dict" ] && dict="-dict=fuzz/dict/$name.dict"
echo "fuzzing $name for ${seconds}s"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$name-" $dict "$@" "$corpus"
