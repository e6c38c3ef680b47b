#!/usr/bin/env bash
# The front-end checks of the API: lints api/openapi.yaml, then runs the contract tests and the
# browser journey against build/release/talvora (or TALVORA_BINARY) on a real PostgreSQL, and
# opens the reference page (scripts/docs.sh) offline. Chromium: TALVORA_CHROMIUM (default
# /usr/bin/chromium).
#   scripts/api-tests.sh [lint|contract|browser|all]   (default all)
# Uses the database named by TALVORA_TEST_DB_HOST/_PORT/_USER/_NAME when set (scripts/test.sh
# sets them); otherwise starts a throwaway cluster for the run and removes it afterwards.
# Screenshots of the journey go to build/browser/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

what=${1:-all}
case $what in
  lint | contract | browser | all) ;;
  *) echo "usage: scripts/api-tests.sh [lint|contract|browser|all]" >&2; exit 2 ;;
esac

failed=()
if [[ $what == lint || $what == all ]]; then
  bash scripts/docs.sh --lint || failed+=(lint)
fi
if [[ $what == lint ]]; then
  ((${#failed[@]} == 0)) || exit 1
  exit 0
fi

export TALVORA_BINARY=${TALVORA_BINARY:-$root/build/release/talvora}
if [[ ! -x $TALVORA_BINARY ]]; then
  echo "api-tests.sh: building $TALVORA_BINARY"
  cmake --preset release >/dev/null
  cmake --build --preset release --target talvora
fi

source scripts/throwaway-pg.sh
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  throwaway_pg_remove
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export TALVORA_PG_BIN=${TALVORA_PG_BIN:-/usr/lib/postgresql/15/bin}
if [[ -z ${TALVORA_TEST_DB_HOST:-} ]]; then
  throwaway_pg_start talvora-api talvora_test
  export TALVORA_TEST_DB_HOST=127.0.0.1 TALVORA_TEST_DB_PORT=$pg_port TALVORA_TEST_DB_USER=postgres
  export TALVORA_TEST_DB_NAME=talvora_test
fi

# The contract tests read some answers through fetch() in Chromium too.
export TALVORA_CHROMIUM=${TALVORA_CHROMIUM:-/usr/bin/chromium}
if [[ $what == contract || $what == all ]]; then
  bash scripts/js.sh node --test contract/ || failed+=(contract)
fi
if [[ $what == browser || $what == all ]]; then
  # The reference page is opened offline by browser/docs.test.mjs.
  bash scripts/docs.sh >/dev/null || failed+=(docs)
  bash scripts/js.sh node --test browser/ || failed+=(browser)
  echo "Screenshots of the journey: build/browser/"
fi

if ((${#failed[@]})); then
  echo "api-tests.sh FAILED: ${failed[*]}"
  exit 1
fi
