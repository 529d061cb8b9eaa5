#!/usr/bin/env bash
# A bounded libFuzzer run over the whole load of a settings file, under AddressSanitizer and
# UndefinedBehaviorSanitizer:  scripts/fuzz.sh [SECONDS]
# It starts from the settings files in tests/fuzz/corpus (real files, and every input that
# ever found a fault) and example/, and keeps what it learns in build/fuzz/corpus. A crash, a
# leak, a sanitizer report or an input that takes more than 10 s fails the run; the input is
# left in build/fuzz/ (crash-*, leak-*, timeout-*). Once fixed, keep it in tests/fuzz/corpus
# under a name that says how its load must end (loads-, settings-error-, reading-error-).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/corpus
status=0
build/fuzz/tests/fuzz/settings_fuzz -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/ \
  build/fuzz/corpus tests/fuzz/corpus example >build/fuzz/last-run.log 2>&1 || status=$?
tail -n 15 build/fuzz/last-run.log
if [ "$status" -ne 0 ]; then
  grep -E "ERROR|SUMMARY|Test unit written" build/fuzz/last-run.log >&2 || true
  echo "fuzzing found a fault (status $status); the whole log is build/fuzz/last-run.log" >&2
fi
exit "$status"
