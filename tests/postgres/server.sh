#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests and the benchmark, from Debian's postgresql package.
#   tests/postgres/server.sh start DIR [-c name=value ...]   initialise (once) and start it in DIR
#   tests/postgres/server.sh stop DIR                        stop it
#   tests/postgres/server.sh url DIR                         the URL that reaches it
# The server listens only on a Unix socket in DIR (no TCP port to collide with), accepts the one
# role "quorvo" with a password (scram-sha-256), and holds the database "quorvo". initdb and
# pg_ctl refuse to run as root: as root they run as the user postgres, who must be able to reach
# DIR (a directory under /tmp is the safe choice).
set -euo pipefail

readonly kRole=quorvo
readonly kPassword=quorvo-test-password
readonly kDatabase=quorvo

usage() { echo "usage: $0 start|stop|url DIR [-c name=value ...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql)" >&2; exit 1; }

as_owner() {
    if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

url() { echo "postgresql://$kRole:$kPassword@/$kDatabase?host=$dir"; }

case "$command" in
    start)
        socket="$dir/.s.PGSQL.5432"
        [ ${#socket} -lt 100 ] || { echo "socket path too long: $socket" >&2; exit 1; }
        mkdir -p "$dir"
        [ "$(id -u)" = 0 ] && chown postgres: "$dir"
        chmod 0700 "$dir"
        if [ ! -f "$dir/data/PG_VERSION" ]; then
            as_owner sh -c "printf '%s\n' '$kPassword' > '$dir/pwfile'"
            as_owner "$bindir/initdb" -D "$dir/data" -U "$kRole" --pwfile="$dir/pwfile" \
                --auth=scram-sha-256 -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 \
                || { cat "$dir/initdb.log" >&2; exit 1; }
            rm -f "$dir/pwfile"
            fresh=1
        fi
        options="-k $dir -c listen_addresses='' -c max_connections=400"
        for extra in "$@"; do options+=" $extra"; done
        as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" start \
            >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
        if [ "${fresh:-0}" = 1 ]; then
            PGPASSWORD=$kPassword "$bindir/createdb" -h "$dir" -U "$kRole" "$kDatabase"
        fi
        url
        ;;
    stop)
        [ -f "$dir/data/postmaster.pid" ] || exit 0
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
        ;;
    url) url ;;
    *) usage ;;
esac
