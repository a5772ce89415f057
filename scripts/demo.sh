#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
mkdir -p "$sample/Prog/sub"
printf 'hello\n' > "$sample/Prog/prog"
printf 'data\n' > "$sample/Prog/sub/data.bin"
build/cli/tide audit "$sample/Prog"
