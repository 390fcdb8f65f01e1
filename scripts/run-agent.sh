#!/usr/bin/env bash
# Builds the agent (release with debug info) and starts it in this terminal; extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-lock.sh
bash scripts/deps.sh --run-only
locked_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF -- --target lpa-agent lpa-agent-console
exec build/bin/lpa-agent "$@"
