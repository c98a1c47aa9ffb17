#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests.
#
#   pg_server.sh start DIR   creates (or reuses) a cluster in DIR/data, starts
#                            it and prints the libpq URI of its database
#                            "tervok_test" on standard output
#   pg_server.sh uri DIR     prints that URI again
#   pg_server.sh stop DIR    stops the server (the files stay in DIR)
#
# The server listens on no TCP port at all, only on a unix socket in
# DIR/socket (or, when that path is too long for a socket, in a fresh folder
# under /tmp that DIR/socket_dir names). Clients authenticate with a
# password (SCRAM-SHA-256) as user "tervok", the cluster's superuser; the
# password is made at random when the cluster is created and kept in
# DIR/password. The printed URI holds it.
#
# The server refuses to run as root: run as root, the script runs the
# server as the system user "tervok-pg" (created when missing) and gives
# DIR to it. Everything is non-interactive. PG_BIN selects the server's
# binaries (default: PostgreSQL 15 of Debian).
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
SERVER_USER=tervok-pg
DB_USER=tervok
DB_NAME=tervok_test

die() {
  echo "pg_server.sh: $*" >&2
  exit 1
}

usage() {
  die "usage: pg_server.sh start|uri|stop DIR"
}

[[ $# -eq 2 ]] || usage
command=$1
[[ -n $2 ]] || usage
mkdir -p "$2"
DIR=$(cd "$2" && pwd)
DATA=$DIR/data
LOG=$DIR/server.log

# Runs a command as the user that owns the server.
as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd "$DIR" && runuser -u "$SERVER_USER" -- "$@")
  else
    (cd "$DIR" && "$@")
  fi
}

# The folder that holds the server's socket.
socket_dir() {
  if [[ -f $DIR/socket_dir ]]; then
    cat "$DIR/socket_dir"
  else
    echo "$DIR/socket"
  fi
}

# Percent-encodes $1 for a URI query value.
uri_encode() {
  local LC_ALL=C s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [a-zA-Z0-9._~/-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

print_uri() {
  [[ -f $DIR/password ]] || die "no cluster in $DIR"
  printf 'postgresql://%s:%s@/%s?host=%s\n' "$DB_USER" "$(cat "$DIR/password")" "$DB_NAME" \
    "$(uri_encode "$(socket_dir)")"
}

running() {
  as_server "$PG_BIN/pg_ctl" status -D "$DATA" >/dev/null 2>&1
}

start() {
  [[ -x $PG_BIN/initdb ]] || die "no PostgreSQL server binaries in $PG_BIN (install postgresql-15)"
  if [[ $(id -u) -eq 0 ]]; then
    if ! id -u "$SERVER_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$SERVER_USER"
    fi
    runuser -u "$SERVER_USER" -- test -x "$(dirname "$DIR")" ||
      die "$SERVER_USER cannot reach $DIR (a parent folder is closed to other users); use a folder under /tmp"
    chown "$SERVER_USER:" "$DIR"
  fi

  if [[ ! -f $DATA/PG_VERSION ]]; then
    rm -rf "$DATA"
    # A password of letters and digits, made at random.
    head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$DIR/password.new"
    mv "$DIR/password.new" "$DIR/password"
    chmod 600 "$DIR/password"
    [[ $(id -u) -ne 0 ]] || chown "$SERVER_USER:" "$DIR/password"
    as_server "$PG_BIN/initdb" -D "$DATA" -U "$DB_USER" --pwfile="$DIR/password" \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 \
      --encoding=UTF8 --no-locale >"$DIR/initdb.log" 2>&1 ||
      die "initdb failed, see $DIR/initdb.log"
  fi

  # A unix socket path holds at most 107 bytes.
  local sock=$DIR/socket
  if ((${#sock} + 20 > 107)); then
    if [[ -f $DIR/socket_dir ]]; then
      sock=$(cat "$DIR/socket_dir")
    else
      sock=$(mktemp -d /tmp/tervok-pg.XXXXXX)
      echo "$sock" >"$DIR/socket_dir"
    fi
  fi
  mkdir -p "$sock"
  chmod 755 "$sock"
  [[ $(id -u) -ne 0 ]] || chown "$SERVER_USER:" "$sock"

  if ! running; then
    as_server "$PG_BIN/pg_ctl" start -D "$DATA" -l "$LOG" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$sock' -c port=5432" >/dev/null ||
      die "the server did not start, see $LOG"
  fi

  local exists
  exists=$(PGPASSWORD=$(cat "$DIR/password") "$PG_BIN/psql" -X -q -At -h "$sock" -U "$DB_USER" \
    -d postgres -c "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'" </dev/null) ||
    die "cannot reach the server, see $LOG"
  if [[ $exists != 1 ]]; then
    PGPASSWORD=$(cat "$DIR/password") "$PG_BIN/createdb" -h "$sock" -U "$DB_USER" \
      -E UTF8 -T template0 "$DB_NAME" </dev/null || die "cannot create database $DB_NAME"
  fi
  print_uri
}

stop() {
  if [[ -f $DATA/PG_VERSION ]] && running; then
    as_server "$PG_BIN/pg_ctl" stop -D "$DATA" -m fast -w -t 60 >/dev/null
  fi
  if [[ -f $DIR/socket_dir ]]; then
    rm -rf "$(cat "$DIR/socket_dir")"
    rm -f "$DIR/socket_dir"
  fi
}

case $command in
  start) start ;;
  uri) print_uri ;;
  stop) stop ;;
  *) usage ;;
esac
