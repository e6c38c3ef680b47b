#!/usr/bin/env bash
# The deployment recipe of deploy/ on loopback: two instances of build/release/talvora behind
# nginx (deploy/nginx/talvora.conf, ports rewritten to free ones), a bounded booking and listing
# load through nginx, and one instance stopped gracefully and started again meanwhile.
# Needs the database scripts/test.sh names (TALVORA_TEST_DB_HOST/_PORT/_USER/_NAME), nginx
# (nginx-light) and node. Runs as an ordinary process; nothing listens beyond 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

: "${TALVORA_TEST_DB_HOST:?set by scripts/test.sh}" "${TALVORA_TEST_DB_PORT:?}"
: "${TALVORA_TEST_DB_USER:?}" "${TALVORA_TEST_DB_NAME:?}"
export TALVORA_BINARY=${TALVORA_BINARY:-$root/build/release/talvora}
export PATH=$PATH:/usr/sbin

tmp=$(mktemp -d "${TMPDIR:-/tmp}/talvora-deploy.XXXXXX")
cleanup() {
  if [[ -f $tmp/nginx.pid ]]; then kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Five free loopback ports: two instances, their operations listeners, and nginx.
ports=$(node -e '
  const net = require("node:net");
  const take = () => new Promise((r) => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => r(s)); });
  Promise.all([1, 2, 3, 4, 5].map(take)).then((all) => {
    console.log(all.map((s) => s.address().port).join(" "));
    all.forEach((s) => s.close());
  });')

DEPLOY_TMP=$tmp DEPLOY_PORTS=$ports DEPLOY_NGINX_SITE=$root/deploy/nginx/talvora.conf \
  timeout 90 node scripts/deploy-test.mjs
