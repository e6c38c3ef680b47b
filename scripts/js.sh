#!/usr/bin/env bash
# Makes tools/js/node_modules match tools/js/package-lock.json (npm ci, only when missing or stale),
# then runs the given command there with the tooling's environment. Used by docs.sh, web.sh and
# test.sh; by hand: scripts/js.sh npx redocly lint ...
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
js=$root/tools/js

# Nothing here may fetch a browser or report usage.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
export NO_UPDATE_NOTIFIER=1 npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "js.sh: $tool is missing; run scripts/setup.sh --test" >&2; exit 1; }
done

stamp=$js/node_modules/.talvora-lock
want=$(cat "$js/package.json" "$js/package-lock.json" | sha256sum | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  echo "js.sh: installing the JavaScript tooling from tools/js/package-lock.json"
  (cd "$js" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi

cd "$js"
exec "$@"
