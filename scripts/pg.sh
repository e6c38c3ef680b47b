#!/usr/bin/env bash
# A private PostgreSQL cluster for local runs and tests (never the system service).
#
#   pg.sh start DATADIR PORT [--fsync-off]   create the cluster if needed, start it, wait until ready
#   pg.sh stop DATADIR                       stop it (quietly succeeds when it is not running)
#   pg.sh apply-schema PORT DBNAME FILE      create DBNAME if missing, then run FILE in it
#   pg.sh usable DIR                         exit 0 when the server user can keep a cluster at DIR
#
# The server listens on 127.0.0.1 and ::1 only, trusts local connections, and its superuser is
# "postgres". As root, the server programs run as the "postgres" OS user, which owns DATADIR.
# --fsync-off is for throwaway clusters: it is recorded in the cluster and kept on later starts.
set -euo pipefail

PG_BIN=${TALVORA_PG_BIN:-/usr/lib/postgresql/15/bin}
SERVER_USER=postgres

die() { echo "pg.sh: $*" >&2; exit 1; }
is_root() { [[ $(id -u) -eq 0 ]]; }

# Runs a command as the server's OS user when we are root, as ourselves otherwise.
as_server() {
  if ! is_root; then
    (cd / && "$@")
  elif command -v runuser >/dev/null; then
    (cd / && runuser -u "$SERVER_USER" -- "$@")
  else
    (cd / && su -s /bin/sh "$SERVER_USER" -c "$(printf '%q ' "$@")")
  fi
}

# DIR made absolute with symlinks resolved, even when its last parts do not exist yet.
absolute() {
  local dir=$1 rest=""
  [[ $dir == /* ]] || dir="$PWD/$dir"
  while [[ ! -e $dir ]]; do
    rest="/$(basename "$dir")$rest"
    dir=$(dirname "$dir")
  done
  echo "$(cd "$dir" && pwd -P)$rest"
}

nearest_existing() {
  local dir=$1
  while [[ ! -e $dir ]]; do dir=$(dirname "$dir"); done
  echo "$dir"
}

usable() {
  local dir
  dir=$(absolute "$1" 2>/dev/null) || return 1
  if is_root; then
    getent passwd "$SERVER_USER" >/dev/null ||
      die "the OS user '$SERVER_USER' is missing (install postgresql-15: scripts/setup.sh)"
    # Directories we create are world-searchable, so reaching the nearest existing one is enough.
    local base
    base=$(nearest_existing "$dir")
    [[ $base == "$dir" ]] && base=$(dirname "$dir")
    as_server test -x "$base"
  else
    local base
    base=$(nearest_existing "$dir")
    [[ -w $base || -e $dir ]]
  fi
}

psql_cmd() {
  local port=$1 db=$2
  shift 2
  PGCONNECT_TIMEOUT=10 "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d "$db" "$@"
}

wait_ready() {
  local port=$1 i
  for ((i = 0; i < 10; i++)); do
    "$PG_BIN/pg_isready" -q -t 2 -h 127.0.0.1 -p "$port" -U postgres && return 0
    sleep 0.5
  done
  return 1
}

running_port() { # the port of the server running in DATADIR, if any
  local pidfile=$1/postmaster.pid
  [[ -r $pidfile ]] && as_server "$PG_BIN/pg_ctl" status -D "$1" >/dev/null 2>&1 &&
    sed -n 4p "$pidfile"
}

start() {
  [[ $# -ge 2 && $# -le 3 ]] || die "usage: pg.sh start DATADIR PORT [--fsync-off]"
  local data port=$2 fsync_off=0
  [[ $port =~ ^[0-9]+$ ]] || die "port must be a number: $port"
  if [[ $# -eq 3 ]]; then
    [[ $3 == --fsync-off ]] || die "unknown option: $3"
    fsync_off=1
  fi
  [[ -x $PG_BIN/initdb ]] || die "PostgreSQL 15 is not installed in $PG_BIN (run scripts/setup.sh)"
  data=$(absolute "$1")
  usable "$data" || die "the '$SERVER_USER' OS user cannot reach $data; use a directory under /var/tmp or /tmp"

  ( umask 022 && mkdir -p "$data" )
  if is_root && [[ $(stat -c %U "$data") != "$SERVER_USER" ]]; then
    chown -R "$SERVER_USER:" "$data"
  fi
  chmod 700 "$data"

  local running
  running=$(running_port "$data" || true)
  if [[ -n $running ]]; then
    [[ $running == "$port" ]] || die "the cluster in $data already runs on port $running; stop it first: scripts/pg.sh stop $data"
    wait_ready "$port" || die "the cluster in $data runs but does not answer on 127.0.0.1:$port"
    echo "PostgreSQL already running: $data on 127.0.0.1:$port"
    return 0
  fi

  if [[ ! -s $data/PG_VERSION ]]; then
    local locale=C
    locale -a 2>/dev/null | grep -qix 'c\.utf-\?8' && locale=C.UTF-8
    as_server "$PG_BIN/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 \
      --locale="$locale" >/dev/null ||
      die "initdb failed for $data"
    echo "include_if_exists = 'talvora.conf'" | as_server tee -a "$data/postgresql.conf" >/dev/null
  fi

  # A unix socket needs a short path (108 bytes); TCP on 127.0.0.1 is what everything here uses.
  local socket_dir=$data
  ((${#data} + 20 < 108)) || socket_dir=""
  local fsync_lines=""
  if ((fsync_off)) || grep -q '^fsync = off' "$data/talvora.conf" 2>/dev/null; then
    fsync_lines=$'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n'
  fi
  as_server tee "$data/talvora.conf" >/dev/null <<EOF
# Written by scripts/pg.sh on each start.
listen_addresses = '127.0.0.1,::1'
port = $port
unix_socket_directories = '$socket_dir'
max_connections = 200
${fsync_lines}
EOF

  if ! as_server "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 start >/dev/null; then
    tail -n 20 "$data/server.log" >&2 || true
    die "PostgreSQL did not start (log: $data/server.log)"
  fi
  if ! wait_ready "$port"; then
    as_server "$PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null || true
    tail -n 20 "$data/server.log" >&2 || true
    die "PostgreSQL did not answer on 127.0.0.1:$port, so it was stopped (log: $data/server.log)"
  fi
  echo "PostgreSQL running: $data on 127.0.0.1:$port"
}

stop() {
  [[ $# -eq 1 ]] || die "usage: pg.sh stop DATADIR"
  local data
  data=$(absolute "$1")
  [[ -n $(running_port "$data" || true) ]] || return 0
  as_server "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
  echo "PostgreSQL stopped: $data"
}

apply_schema() {
  [[ $# -eq 3 ]] || die "usage: pg.sh apply-schema PORT DBNAME FILE"
  local port=$1 db=$2 file=$3
  [[ -r $file ]] || die "cannot read $file"
  local exists
  exists=$(psql_cmd "$port" postgres -tA -v db="$db" <<<"SELECT 1 FROM pg_database WHERE datname = :'db'")
  if [[ $exists != 1 ]]; then
    "$PG_BIN/createdb" -h 127.0.0.1 -p "$port" -U postgres "$db"
  fi
  psql_cmd "$port" "$db" -v ON_ERROR_STOP=1 -f "$file"
}

cmd=${1:-}
[[ $# -gt 0 ]] && shift
case $cmd in
  start) start "$@" ;;
  stop) stop "$@" ;;
  apply-schema) apply_schema "$@" ;;
  usable) [[ $# -eq 1 ]] || die "usage: pg.sh usable DIR"; usable "$1" ;;
  *) die "usage: pg.sh start DATADIR PORT [--fsync-off] | stop DATADIR | apply-schema PORT DBNAME FILE | usable DIR" ;;
esac
