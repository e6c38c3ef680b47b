#!/usr/bin/env bash
# Builds the service, starts its local PostgreSQL cluster and runs the service in the foreground.
#   TALVORA_PG_PORT   port of the local cluster (default 55432)
#   TALVORA_BINARY    an already built service binary to run instead of building one
# DB_HOST, DB_PORT, DB_USER and DB_NAME point at that cluster unless they are set already.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=""
if [[ -n ${TALVORA_BINARY:-} ]]; then
  binary=$(realpath -- "$TALVORA_BINARY") # relative to where the script was started
  [[ -f $binary && -x $binary ]] || { echo "run.sh: TALVORA_BINARY=$TALVORA_BINARY is no executable file" >&2; exit 1; }
fi
cd "$root"

bash scripts/setup.sh

if [[ -n $binary ]]; then
  echo "==== Using $binary (TALVORA_BINARY), not building ===="
else
  echo "==== Building (release) ===="
  cmake --preset release
  cmake --build --preset release --target talvora
  binary=$root/build/release/talvora
fi

echo "==== Local PostgreSQL ===="
port=${TALVORA_PG_PORT:-55432}
data=$root/.pgdata
if ! bash scripts/pg.sh usable "$data"; then
  data=/var/tmp/talvora-pgdata-$(printf '%s' "$root" | cksum | cut -d' ' -f1)
  echo "The postgres OS user cannot reach $root/.pgdata; the cluster lives in $data instead."
fi
bash scripts/pg.sh start "$data" "$port"

export DB_HOST=${DB_HOST:-127.0.0.1}
export DB_PORT=${DB_PORT:-$port}
export DB_USER=${DB_USER:-postgres}
export DB_NAME=${DB_NAME:-talvora_db}

if [[ ! -e db/schema.sql ]]; then
  mkdir -p db
  echo "-- Tables of the service; filled by the persistence work." >db/schema.sql
fi
bash scripts/pg.sh apply-schema "$port" "$DB_NAME" db/schema.sql

# The service reads .env from its working directory; the process environment wins over it.
if [[ -v JWT_SECRET ]]; then
  [[ -n $JWT_SECRET ]] ||
    echo "Warning: JWT_SECRET is set but empty in the environment, which hides .env; the service needs a value."
elif ! grep -Eq "^[[:space:]]*(export[[:space:]]+)?JWT_SECRET[[:space:]]*=[[:space:]]*[^[:space:]\"']" .env 2>/dev/null &&
  ! grep -Eq "^[[:space:]]*(export[[:space:]]+)?JWT_SECRET[[:space:]]*=[[:space:]]*([\"'])[^\"']" .env 2>/dev/null; then
  secret=$(head -c 48 /dev/urandom | base64 | tr -d '\n=' | tr '+/' '-_')
  if [[ -f .env ]]; then # drop an empty JWT_SECRET line before adding the new one
    sed -Ei "/^[[:space:]]*(export[[:space:]]+)?JWT_SECRET[[:space:]]*=/d" .env
  fi
  (umask 077 && echo "JWT_SECRET=$secret" >>.env)
  echo "Generated a random JWT_SECRET into $root/.env"
fi

stop_hint=$data
[[ $data == "$root/.pgdata" ]] && stop_hint=.pgdata
echo "==== Service ===="
echo "Running $binary (Ctrl-C stops it; the database keeps running: scripts/pg.sh stop $stop_hint)"
exec "$binary"
