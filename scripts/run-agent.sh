#!/usr/bin/env bash
# Builds the agent (release with debug info) and starts it in this terminal; extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --run-only
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF >/dev/null
cmake --build build --target lpa-agent lpa-agent-console
exec build/bin/lpa-agent "$@"
