#!/usr/bin/env bash
# Lints api/openapi.yaml and builds the API reference page build/docs/api.html from it: one
# self-contained file that needs no network when opened.
#   scripts/docs.sh          lint and build
#   scripts/docs.sh --lint   lint only
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/docs/api.html
lint_only=0
case ${1:-} in
  "") ;;
  --lint) lint_only=1 ;;
  *) echo "usage: scripts/docs.sh [--lint]" >&2; exit 2 ;;
esac

bash "$root/scripts/js.sh" npx --no-install redocly lint --config "$root/api/redocly.yaml" \
  "$root/api/openapi.yaml"
((lint_only)) && exit 0

mkdir -p "$(dirname "$out")"
bash "$root/scripts/js.sh" npx --no-install redocly build-docs --config "$root/api/redocly.yaml" \
  --disableGoogleFont --title "Talvora API" -o "$out" "$root/api/openapi.yaml"
bash "$root/scripts/js.sh" node inline-redoc.mjs "$out"
echo "Open file://$out in a browser."
