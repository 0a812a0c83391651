#!/usr/bin/env python3
"""The PostgreSQL store's lookup memory (QUORVO_PG_LOOKUP_MEMORY=1), measured from outside.

  python3 bench/pg_memory.py BINARY [--cores 5-9] [--seconds 10] [--rounds 3] [--renames 300]

1. Redirect hits: one instance on the PostgreSQL store with the memory on against the same
   instance on SQLite (and on PostgreSQL with the memory off), wrk on cores of its own, the
   kinds alternated round by round, the ratios of their req/s.
2. Coherence: two instances with the memory on, redirects under wrk load on the second; a rename
   through the first, then GETs of the old name on the second until it answers 404: the time
   from the rename's answer to the first new answer, and whether an old answer ever comes after
   a new one.

Cores (five or more): the instances on the first two, wrk on the next two, PostgreSQL on the last.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))
import loadlib as L  # noqa: E402

PG_SERVER = os.path.join(ROOT, "tests", "postgres", "server.sh")
COOKIE_SECRET = "quorvo-bench-cookie-secret"
NAMES = 1000
PORTS = iter(range(23100, 23999))  # this benchmark's own port range


def cores_of(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def signed_in_cookie():
    import hashlib
    import hmac
    mac = hmac.new(COOKIE_SECRET.encode(), b"42", hashlib.sha256).hexdigest()
    return ("Cookie", f"user_id=42.{mac}")


def seed(port, prefix, count, cookie=None):
    conn = L.Connection(port)
    try:
        for i in range(count):
            body = f"url={L.percent(f'https://example.com/page/{i}')}&custom_name={prefix}{i:05d}"
            headers = [("Content-Type", "application/x-www-form-urlencoded")]
            if cookie:
                headers.append(cookie)
            a = conn.request("POST", "/", headers, body.encode())
            if a.status != 200:
                raise RuntimeError(f"seeding {prefix}{i}: {a.status} {a.body!r}")
    finally:
        conn.close()


def psql(url_dir, statement):
    bindir = sorted(os.listdir("/usr/lib/postgresql"))[-1]
    out = subprocess.run([f"/usr/lib/postgresql/{bindir}/bin/psql", "-h", url_dir, "-U", "quorvo",
                          "-d", "quorvo", "-Atc", statement], capture_output=True, text=True,
                         env={"PGPASSWORD": "quorvo-test-password", "PATH": "/usr/bin:/bin"},
                         check=True)
    return [line.split("|") for line in out.stdout.splitlines() if line]


def start(binary, cores, db, memory):
    """The service pinned to `cores`, on `db` (None: an SQLite file of its own), serving."""
    env = {"COOKIE_SECRET": COOKIE_SECRET}
    if memory:
        env["QUORVO_PG_LOOKUP_MEMORY"] = "1"
    service = L.Service(binary, extra_env=env, keep_stdout=False, port=next(PORTS))
    if db:
        service.db_path = db
    err = open(service.err_path, "ab")
    service.started_at = time.monotonic()
    service.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), service.binary],
                                    cwd=service.dir, env=service.env(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    service.wait_until_serving()
    return service


def wrk(port, cores, seconds, connections=64):
    return L.run_wrk(port, "redirect.lua", connections, seconds, args=(NAMES,), threads=2,
                     cores=cores)


def hits(binary, pg_url, cores, seconds, rounds):
    """Redirect hits, SQLite against PostgreSQL with the memory, alternated."""
    service_cores, wrk_cores = cores[0:2], cores[2:4]
    figures = {"sqlite": [], "postgres": [], "postgres_memory_off": []}
    for r in range(rounds):
        for kind in ("sqlite", "postgres", "postgres_memory_off"):
            s = start(binary, service_cores, None if kind == "sqlite" else pg_url,
                      kind == "postgres")
            try:
                if kind == "sqlite" or (r == 0 and kind == "postgres"):  # PostgreSQL keeps rows
                    seed(s.port, "s", NAMES)
                L.warm_up(s.port, "/s00000", seconds=2)
                wrk(s.port, wrk_cores, 2)  # fills the memory with every name
                result = wrk(s.port, wrk_cores, seconds)
                L.log(f"  round {r + 1} {kind}: {result['rps']:.0f} req/s, p99 {result['p99_us']} us, "
                      f"errors {result['errors']}")
                figures[kind].append(result["rps"])
            finally:
                s.stop()
    ratios = [p / q for p, q in zip(figures["postgres"], figures["sqlite"])]
    figures["memory_on_over_off"] = [
        round(p / q, 3) for p, q in zip(figures["postgres"], figures["postgres_memory_off"])]
    return figures, ratios


def coherence(binary, pg_url, pg_dir, cores, renames, seconds):
    """Coherence: a rename through one instance, its first new answer on the other."""
    one = start(binary, cores[0:1], pg_url, True)
    other = start(binary, cores[1:3], pg_url, True)
    cookie = signed_in_cookie()
    try:
        seed(one.port, "r", renames, cookie)
        ids = dict((name, id_) for id_, name in psql(
            pg_dir, "SELECT convert_from(id, 'UTF8'), convert_from(short_url, 'UTF8') FROM links "
                    "WHERE short_url >= 'r' AND short_url < 's'"))
        load = {}

        def loading():
            load["result"] = wrk(other.port, cores[3:4], seconds)

        worker = threading.Thread(target=loading)
        worker.start()
        time.sleep(1.0)
        a = L.Connection(one.port)
        b = L.Connection(other.port)
        delays = []
        stale_after_new = 0
        old_answers = 0
        for i in range(renames):
            name = f"r{i:05d}"
            for _ in range(3):  # the other instance remembers the name
                assert b.request("GET", "/" + name).status == 302
            body = json.dumps({"id": ids[name], "new_name": f"n{i:05d}"}).encode()
            answer = a.request("PUT", "/dashboard", [cookie, ("Content-Type", "application/json")],
                               body)
            answered = time.monotonic()
            if answer.status != 200:
                raise RuntimeError(f"rename: {answer.status} {answer.body!r}")
            while True:
                status = b.request("GET", "/" + name).status
                if status == 404:
                    delays.append(time.monotonic() - answered)
                    break
                old_answers += 1
            for _ in range(20):
                if b.request("GET", "/" + name).status != 404:
                    stale_after_new += 1
            if b.request("GET", f"/n{i:05d}").status != 302:
                stale_after_new += 1
            if not worker.is_alive():
                break
        worker.join()
        a.close()
        b.close()
        return delays, old_answers, stale_after_new, load.get("result")
    finally:
        one.stop()
        other.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--cores", default="5-9")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--renames", type=int, default=300)
    args = parser.parse_args()
    cores = cores_of(args.cores)
    if len(cores) < 5:
        sys.exit("five cores or more")
    pg_dir = tempfile.mkdtemp(prefix="quorvo-pgmem-")
    os.chmod(pg_dir, 0o755)
    pg_data = os.path.join(pg_dir, "pg")
    pg_url = subprocess.run(["taskset", "-c", str(cores[-1]), PG_SERVER, "start", pg_data],
                            capture_output=True, text=True, check=True).stdout.strip()
    try:
        L.log(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
        figures, ratios = hits(args.binary, pg_url, cores, args.seconds, args.rounds)
        delays, old, stale, load = coherence(args.binary, pg_url, pg_data, cores, args.renames,
                                             max(args.seconds, 30))
        delays_ms = sorted(d * 1000 for d in delays)
        p = lambda q: delays_ms[min(len(delays_ms) - 1, int(q * len(delays_ms)))]
        print(json.dumps({
            "redirect_hits_rps": figures,
            "postgres_over_sqlite": [round(r, 3) for r in ratios],
            "postgres_over_sqlite_median": round(statistics.median(ratios), 3),
            "renames": len(delays_ms),
            "rename_to_new_answer_ms": {"p50": round(p(0.5), 3), "p99": round(p(0.99), 3),
                                        "max": round(delays_ms[-1], 3)},
            "old_answers_before_the_new": old,
            "old_answers_after_a_new_one": stale,
            "load_on_the_other_rps": round(load["rps"]) if load else None,
            "load_errors": load["errors"] if load else None,
        }, indent=2))
    finally:
        subprocess.run([PG_SERVER, "stop", pg_data], capture_output=True)
        subprocess.run(["rm", "-rf", pg_dir])


if __name__ == "__main__":
    main()
