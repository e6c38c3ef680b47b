# shellcheck shell=bash
# A throwaway PostgreSQL cluster for one run of the tests. Sourced by scripts/test.sh and
# scripts/api-tests.sh from the repository root; not a command of its own.
#
#   throwaway_pg_start NAME DBNAME...   creates a directory NAME.XXXXXX under $TMPDIR (or /tmp,
#                                       when the server user cannot reach $TMPDIR), starts a
#                                       cluster in it on a free loopback port with fsync off, and
#                                       applies db/schema.sql to each DBNAME. Sets pg_tmp (the
#                                       directory), pg_data (the cluster) and pg_port.
#   throwaway_pg_remove                 stops the cluster and removes its directory, if there is
#                                       one; for the caller's EXIT trap.
#
# As root the server runs as the "postgres" OS user (scripts/pg.sh), which is why the directory
# is made searchable by everyone.

pg_tmp="" pg_data="" pg_port=""

# A loopback port nobody listens on now.
throwaway_pg_free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' &&
      return 0
  fi
  local p
  for ((p = 55433; p < 55633; p++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

throwaway_pg_start() {
  local name=$1 base attempt db
  shift
  base=${TMPDIR:-/tmp}
  bash scripts/pg.sh usable "$base/$name" || base=/tmp
  pg_tmp=$(mktemp -d "$base/$name.XXXXXX")
  chmod 755 "$pg_tmp" # as root, the postgres OS user must enter it
  pg_data=$pg_tmp/pgdata
  # The port may be taken between finding it and the server binding it: try another.
  for attempt in 1 2 3; do
    pg_port=$(throwaway_pg_free_port)
    bash scripts/pg.sh start "$pg_data" "$pg_port" --fsync-off && break
    ((attempt < 3)) || return 1
  done
  for db in "$@"; do
    bash scripts/pg.sh apply-schema "$pg_port" "$db" db/schema.sql
  done
}

throwaway_pg_remove() {
  if [[ -n $pg_data ]]; then bash scripts/pg.sh stop "$pg_data" || true; fi
  if [[ -n $pg_tmp ]]; then rm -rf "$pg_tmp"; fi
}
