#!/usr/bin/env bash
# Serves the patient page (web/) on its own origin, talking to the API at TALVORA_API_BASE
# (default http://127.0.0.1:8000, the service of scripts/run.sh), as the browser reaches it.
# TALVORA_WEB_PORT (default 8080) picks the page's port and TALVORA_WEB_HOST (default 127.0.0.1)
# its address (0.0.0.0 to open it from a phone on the same network). Stop with Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command -v node >/dev/null || { echo "web.sh: node is missing; run scripts/setup.sh --test" >&2; exit 1; }
export TALVORA_API_BASE=${TALVORA_API_BASE:-http://127.0.0.1:8000}
export TALVORA_WEB_PORT=${TALVORA_WEB_PORT:-8080}
exec node "$root/tools/js/web-server.mjs"
