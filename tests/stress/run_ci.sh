#!/usr/bin/env bash
# CI stress of the shared basis cache: 8 processes on one cache directory for a minute (against the
# morvex that python3 imports). Exits non-zero when any call failed, any result differed or the
# database is damaged. STRESS_PROCESSES and STRESS_SECONDS change the load.
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 tests/stress/cache_stress.py --processes "${STRESS_PROCESSES:-8}" --seconds "${STRESS_SECONDS:-60}"
