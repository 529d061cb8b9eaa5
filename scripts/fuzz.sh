#!/usr/bin/env bash
# Bounded libFuzzer runs, under AddressSanitizer and UndefinedBehaviorSanitizer, of the whole
# load of a settings file and of the HTTP intake's request parsing and routing:
#   scripts/fuzz.sh [SECONDS]      (SECONDS for each target)
# Each starts from its corpus in tests/fuzz (real inputs, and every input that ever found a
# fault; example/ too for the settings) and keeps what it learns in build/fuzz/corpus-NAME.
# A crash, a leak, a sanitizer report or an input that takes more than 10 s fails the run; the
# input is left in build/fuzz/ (crash-*, leak-*, timeout-*). Once fixed, keep it in the
# target's corpus (for the settings, under a name that says how its load must end: loads-,
# settings-error-, reading-error-).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

run() { # name max_len corpus...
    local name="$1" max_len="$2"
    shift 2
    mkdir -p "build/fuzz/corpus-$name"
    local status=0
    "build/fuzz/tests/fuzz/$name" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/ \
      "build/fuzz/corpus-$name" "$@" >"build/fuzz/last-run-$name.log" 2>&1 || status=$?
    tail -n 15 "build/fuzz/last-run-$name.log"
    if [ "$status" -ne 0 ]; then
      grep -E "ERROR|SUMMARY|Test unit written" "build/fuzz/last-run-$name.log" >&2 || true
      echo "fuzzing $name found a fault (status $status); the whole log is build/fuzz/last-run-$name.log" >&2
    fi
    return "$status"
}

status=0
run settings_fuzz 4096 tests/fuzz/corpus example || status=$?
run http_fuzz 8192 tests/fuzz/http_corpus || status=$?
exit "$status"
