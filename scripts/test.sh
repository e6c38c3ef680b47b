#!/usr/bin/env bash
# Builds the release and sanitizer configurations and runs every test against a throwaway
# PostgreSQL cluster. TALVORA_SKIP_ASAN=1 skips the sanitizer pass (quick local runs only).
# The sanitizer build runs (at a lower priority) while the release tests and the checks that use
# the release binary run; test processes run side by side, each in a database of its own.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

section() { printf '\n==== %s ====\n' "$*"; }

source scripts/throwaway-pg.sh

asan_build=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $asan_build ]]; then kill -- "-$asan_build" 2>/dev/null || true; fi
  throwaway_pg_remove
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

asan=1
[[ ${TALVORA_SKIP_ASAN:-} == 1 ]] && asan=0

section "Setup"
bash scripts/setup.sh --test

jobs=$(nproc 2>/dev/null || echo 2)

section "Build: release"
cmake --preset release -DTALVORA_WERROR=ON
cmake --build --preset release
if ((asan)); then
  section "Build: asan-ubsan (in the background, output at the end)"
  cmake --preset asan-ubsan -DTALVORA_WERROR=ON
  asan_log=build/asan-ubsan/build.log
  # A process group of its own (set -m), so that an interrupted run stops the whole build.
  set -m
  nice -n 10 cmake --build --preset asan-ubsan >"$asan_log" 2>&1 &
  asan_build=$!
  set +m
fi

section "Throwaway PostgreSQL"
if [[ ! -e db/schema.sql ]]; then
  mkdir -p db
  echo "-- Tables of the service; filled by the persistence work." >db/schema.sql
fi
# Each test process copies talvora_template into a database of its own; nothing ever connects
# to the template itself.
throwaway_pg_start talvora-test talvora_test talvora_template

export TALVORA_TEST_DB_HOST=127.0.0.1 TALVORA_TEST_DB_PORT=$pg_port TALVORA_TEST_DB_USER=postgres
export TALVORA_TEST_DB_NAME=talvora_test TALVORA_TEST_DB_TEMPLATE=talvora_template
export TALVORA_REQUIRE_DB=1
export TALVORA_PG_BIN=${TALVORA_PG_BIN:-/usr/lib/postgresql/15/bin} TALVORA_TEST_PG_DATA=$pg_data

failed=()
section "Tests: release"
ctest --preset release --parallel "$jobs" || failed+=(release)

# ---- Front-end checks of the API ---------------------------------------------------------
# The API description's lint, the contract tests and the browser journey, against the release
# binary and the cluster above (scripts/api-tests.sh; Node tooling from tools/js).
section "JavaScript tooling: its own helpers under the installed Node and under Debian 12's"
bash scripts/js.sh node --test lib/ || failed+=(js-helpers)
if debian_node=$(bash scripts/debian-node.sh); then
  bash scripts/js.sh "$debian_node" --test lib/ || failed+=(js-helpers-debian-node)
else
  failed+=(js-helpers-debian-node)
fi
section "API: description lint, contract tests, browser journey"
bash scripts/api-tests.sh lint || failed+=(api-lint)
bash scripts/api-tests.sh contract || failed+=(api-contract)
bash scripts/api-tests.sh browser || failed+=(api-browser)
# ---- end of the front-end checks ------------------------------------------------------------

# ---- The deployment recipe ------------------------------------------------------------------
# Two instances behind nginx on loopback, one restarted gracefully under load (deploy/).
section "Deployment recipe: two instances behind nginx, graceful restart under load"
bash scripts/deploy-test.sh || failed+=(deploy)
# ---- end of the deployment recipe -------------------------------------------------------------

# ---- The chaos soak, short ------------------------------------------------------------------
# About a minute of the mixed load with faults against the release binary and a cluster of its
# own; every answer is checked against the committed history (bench/soak/README.md).
section "Chaos soak: a minute of mixed load with faults"
python3 -m unittest discover -s bench/soak && python3 bench/soak/soak.py --ci || failed+=(soak)
# ---- end of the chaos soak --------------------------------------------------------------------

# ---- The database drills --------------------------------------------------------------------
# Failover and point-in-time restore on loopback, each with clusters of its own (deploy/drills/).
# Each installs its Debian package when missing; where it cannot (no root, no sudo) it says what
# to install and exits 77, which counts as skipped, not failed.
skipped=()
drill() {
  local name=$1 rc=0
  shift
  python3 "$@" || rc=$?
  if ((rc == 77)); then
    skipped+=("$name")
  elif ((rc != 0)); then
    failed+=("$name")
  fi
}
section "Failover drill: the primary lost, then switched over, under booking load"
python3 -m unittest discover -s deploy/drills || failed+=(drill-figures)
drill failover-drill deploy/drills/failover.py --binary build/release/talvora
section "Restore drill: a point-in-time restore from pgBackRest"
drill restore-drill deploy/drills/restore.py --binary build/release/talvora
# ---- end of the database drills ---------------------------------------------------------------

if ((asan)); then
  section "Build: asan-ubsan (finishing)"
  build_rc=0
  wait "$asan_build" || build_rc=$?
  asan_build=""
  cat "$asan_log"
  ((build_rc == 0)) || { echo "the asan-ubsan build failed"; exit 1; }
  section "Tests: asan-ubsan"
  ctest --preset asan-ubsan --parallel "$jobs" || failed+=(asan-ubsan)
else
  echo "TALVORA_SKIP_ASAN=1: sanitizer pass skipped"
fi

section "Result"
if ((${#skipped[@]})); then
  echo "SKIPPED (a package could not be installed here; see above): ${skipped[*]}"
fi
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
