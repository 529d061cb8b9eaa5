#!/usr/bin/env bash
# A bounded libFuzzer run over the settings reader:  scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
corpus=build/fuzz/corpus
mkdir -p "$corpus"
cp -n example/config.yaml "$corpus/example.yaml"
build/fuzz/tests/fuzz/settings_fuzz -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$corpus" 2>&1 | tail -n 15
