#!/usr/bin/env bash
# Measures the hot paths beside the ceilings they run against, in one run on this machine:
#   listing  (GET /appointments)   vs pgbench running the same SELECT
#   booking  (POST /appointments)  vs pgbench running the same clash-test SELECT + INSERT
#   sign-in  (POST /login)         vs the bcrypt ceiling (cores / one hash's time)
# Same data and the same concurrency on both sides. Results: bench/results/summary.txt.
# Knobs: BENCH_SECONDS (default 15), BENCH_CONNECTIONS (default 25, the pool's size).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${BENCH_SECONDS:-15}
conns=${BENCH_CONNECTIONS:-25}
out=bench/results
mkdir -p "$out"

bash scripts/setup.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release --target talvora bcrypt_ceiling

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

tmp=$(mktemp -d /tmp/talvora-bench.XXXXXX)
chmod 755 "$tmp"
service_pid=""
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  bash scripts/pg.sh stop "$tmp/pgdata" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pg_port=$(free_port)
bash scripts/pg.sh start "$tmp/pgdata" "$pg_port" --fsync-off >/dev/null
bash scripts/pg.sh apply-schema "$pg_port" talvora_bench db/schema.sql >/dev/null
psql() { command psql -h 127.0.0.1 -p "$pg_port" -U postgres -d talvora_bench -qAt "$@"; }
psql -c "CREATE SEQUENCE IF NOT EXISTS bench_instant"

http_port=$(free_port)
JWT_SECRET=$(head -c 32 /dev/urandom | base64) SERVER_PORT=$http_port DB_HOST=127.0.0.1 DB_PORT=$pg_port \
  DB_NAME=talvora_bench build/release/talvora >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
for _ in $(seq 100); do grep -q 'http server started' "$tmp/service.out" 2>/dev/null && break; sleep 0.1; done
base=http://127.0.0.1:$http_port

echo "Registering 50 patients and signing them in..."
: >"$out/tokens.txt"
for i in $(seq 1 50); do
  email="bench-$i@example.com"
  [[ $i == 1 ]] && email="bench-list@example.com"
  curl -sf -o /dev/null -X POST "$base/register" -H 'Content-Type: application/json' \
    -d "{\"name\":\"Bench $i\",\"email\":\"$email\",\"password\":\"s3cret!s3cret!\"}"
  curl -sf -X POST "$base/login" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"s3cret!s3cret!\"}" | sed 's/.*"token":"\([^"]*\)".*/\1/' >>"$out/tokens.txt"
done
head -1 "$out/tokens.txt" >"$out/list_token.txt"
list_pid=$(psql -c "SELECT id FROM patient WHERE email = 'bench-list@example.com'")
echo "Giving the listed patient 20 appointments..."
for i in $(seq 1 20); do
  curl -sf -o /dev/null -X POST "$base/appointments" -H "Authorization: Bearer $(cat "$out/list_token.txt")" \
    -H 'Content-Type: application/json' -d "{\"date_time\":\"2035-01-$(printf %02d "$i")T10:00:00Z\"}"
done

rate_wrk() { awk '/Requests\/sec/ {print $2}' "$1"; }
rate_pgbench() { awk -F'= ' '/^tps/ {split($2, a, " "); print a[1]}' "$1"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "Listing: service"
wrk -t2 -c"$conns" -d"${seconds}s" -s bench/listing.lua "$base" | tee "$out/wrk_listing.txt"
echo "Listing: database ceiling"
PGPASSWORD= command pgbench -h 127.0.0.1 -p "$pg_port" -U postgres -n -M extended -c "$conns" -j 2 -T "$seconds" \
  -D pid="$list_pid" -f bench/pg_listing.sql talvora_bench | tee "$out/pg_listing.txt"

echo "Booking: service"
BENCH_TOKENS=$out/tokens.txt wrk -t2 -c"$conns" -d"${seconds}s" -s bench/booking.lua "$base" | tee "$out/wrk_booking.txt"
echo "Booking: database ceiling"
# Start from the same data the service had: only the listed patient's 20 appointments.
psql -c "DELETE FROM appointment WHERE date_time < '2035-01-01'"
command pgbench -h 127.0.0.1 -p "$pg_port" -U postgres -n -M extended -c "$conns" -j 2 -T "$seconds" \
  -f bench/pg_booking.sql talvora_bench | tee "$out/pg_booking.txt"

echo "Sign-in: service (with one listing client alongside, to show bcrypt never holds an I/O thread)"
wrk -t1 -c1 -d"${seconds}s" --latency -s bench/listing.lua "$base" >"$out/wrk_listing_during_login.txt" &
probe=$!
wrk -t2 -c"$conns" -d"${seconds}s" -s bench/login.lua "$base" | tee "$out/wrk_login.txt"
wait "$probe"
echo "Sign-in: bcrypt ceiling"
build/release/bench/bcrypt_ceiling 20 | tee "$out/bcrypt.txt"
ceiling=$(awk '{print $(NF-1)}' "$out/bcrypt.txt")

{
  echo "bench/run.sh on $(nproc) cores, ${seconds}s per scenario, $conns connections, $(date -u +%FT%TZ)"
  printf 'listing: service %s req/s, database %s tx/s, ratio %s\n' "$(rate_wrk "$out/wrk_listing.txt")" \
    "$(rate_pgbench "$out/pg_listing.txt")" "$(ratio "$(rate_wrk "$out/wrk_listing.txt")" "$(rate_pgbench "$out/pg_listing.txt")")"
  printf 'booking: service %s req/s, database %s tx/s, ratio %s\n' "$(rate_wrk "$out/wrk_booking.txt")" \
    "$(rate_pgbench "$out/pg_booking.txt")" "$(ratio "$(rate_wrk "$out/wrk_booking.txt")" "$(rate_pgbench "$out/pg_booking.txt")")"
  printf 'sign-in: service %s req/s, bcrypt ceiling %s/s, ratio %s\n' "$(rate_wrk "$out/wrk_login.txt")" \
    "$ceiling" "$(ratio "$(rate_wrk "$out/wrk_login.txt")" "$ceiling")"
  printf 'listing while sign-ins saturate the workers: %s req/s, latency %s\n' \
    "$(rate_wrk "$out/wrk_listing_during_login.txt")" \
    "$(awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {print "p50 " p50 ", p99 " p99}' "$out/wrk_listing_during_login.txt")"
  grep -h 'Non-2xx' "$out"/wrk_*.txt || true
} | tee "$out/summary.txt"
