#!/usr/bin/env bash
# A throwaway pgbouncer in transaction mode in front of the test PostgreSQL server of server.sh.
#   tests/postgres/pgbouncer.sh start DIR SERVER_DIR   start it from DIR, pooling SERVER_DIR's server
#   tests/postgres/pgbouncer.sh stop DIR               stop it
# It listens only on a Unix socket beside the server's, in SERVER_DIR, on port 6432 (so its URL is
# the server's with "&port=6432"), lets any client in (auth_type any: the tests' server is
# private) and logs in to the server as the test role, in a database of its own (quorvo_pooled:
# the pooler drops the clients' "options", so they cannot pick a schema). Each client transaction may reach another
# server connection, as in most deployments of many service instances behind one pooler. It holds
# at most 8 server connections (PGBOUNCER_POOL_SIZE in the environment sets another number).
# pgbouncer refuses to run as root: as root it runs as the user postgres.
set -euo pipefail

readonly kRole=quorvo
readonly kPassword=quorvo-test-password
readonly kDatabase=quorvo
readonly kPort=6432
readonly kServerDatabase=quorvo_pooled

usage() { echo "usage: $0 start DIR SERVER_DIR | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2

as_owner() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$command" in
    start)
        [ $# -eq 3 ] || usage
        server=$3
        command -v pgbouncer >/dev/null || { echo "pgbouncer not found (apt-get install pgbouncer)" >&2; exit 1; }
        bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
        PGPASSWORD=$kPassword "$bindir/psql" -h "$server" -U "$kRole" -d "$kDatabase" -Atqc \
            "SELECT 1 FROM pg_database WHERE datname = '$kServerDatabase'" | grep -q 1 \
            || PGPASSWORD=$kPassword "$bindir/createdb" -h "$server" -U "$kRole" "$kServerDatabase"
        mkdir -p "$dir"
        [ "$(id -u)" = 0 ] && chown postgres: "$dir"
        chmod 0700 "$dir"
        as_owner sh -c "cat > '$dir/pgbouncer.ini'" <<EOF
[databases]
$kDatabase = host=$server port=5432 dbname=$kServerDatabase user=$kRole password=$kPassword

[pgbouncer]
listen_addr =
listen_port = $kPort
unix_socket_dir = $server
auth_type = any
pool_mode = transaction
default_pool_size = ${PGBOUNCER_POOL_SIZE:-8}
max_client_conn = 500
ignore_startup_parameters = options,application_name,extra_float_digits
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
        as_owner pgbouncer -d "$dir/pgbouncer.ini"
        for _ in $(seq 100); do
            [ -S "$server/.s.PGSQL.$kPort" ] && { echo "postgresql://$kRole:$kPassword@/$kDatabase?host=$server&port=$kPort"; exit 0; }
            sleep 0.1
        done
        echo "pgbouncer did not start" >&2
        cat "$dir/pgbouncer.log" >&2 || true
        exit 1
        ;;
    stop)
        [ -f "$dir/pgbouncer.pid" ] || exit 0
        kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
        for _ in $(seq 100); do
            [ -f "$dir/pgbouncer.pid" ] || exit 0
            sleep 0.1
        done
        ;;
    *) usage ;;
esac
