#!/usr/bin/env python3
"""Mixed load: 10 % POST / and 90 % redirects, at 16 and then at 64
connections, on one service and one database file.

Bounds for each phase: no "database is locked" answer, no other 5xx, no socket
errors, every POST answered (200, or 400 "Short URL already exists" when its
random name is taken already: two random names meet once in about 4 billion
pairs); afterwards PRAGMA integrity_check is "ok" and the rows of `links` are
the rows before plus the acknowledged inserts (POSTs stop a few seconds before
wrk does, so none is in flight at the stop).

    tests/load/mixed.py path/to/quorvo
Settings: MIXED_SECONDS (20 per phase), MIXED_CONNECTIONS ("16,64"),
MIXED_POST_PERCENT (10), MIXED_QUIET_SECONDS (3), MIXED_DB_OPTIONS (appended
to DB_PATH, e.g. "?_journal_mode=WAL"), WRK_THREADS.
"""

import os
import sys
import time

import loadlib as L


def run_phase(service, bounds, connections, seconds, share, quiet, links):
    rows_before = service.row_count()
    quiet_from = int(time.time() + seconds - quiet) if seconds > quiet else 0
    r = L.run_wrk(service.port, "mixed.lua", connections, seconds, [links, "l", share, quiet_from])
    time.sleep(0.5)
    rows_after = service.row_count()
    integrity = service.integrity()

    rate = r["requests"] / (r["micros"] / 1e6)
    L.log(f"  {connections} connections: {r['requests']} answers in {r['micros'] / 1e6:.1f} s "
          f"= {rate:,.0f} req/s; POSTs sent {r['posts']}, answered 200 {r['created']}; "
          f"400 taken name {r['taken']}; 302 {r['redirects']}; locked {r['locked']}; "
          f"other 5xx {r['server']}; "
          f"other {r['other']}; p50 {r['p50us'] / 1000:.2f} ms, p99 {r['p99us'] / 1000:.2f} ms, "
          f"max {r['maxus'] / 1000:.1f} ms")
    L.log(f"  rows before {rows_before}, after {rows_after}")

    tag = f"[{connections} conn]"
    errors = r["connect"] + r["read"] + r["write"] + r["timeout"]
    bounds.check(errors == 0, f"{tag} socket errors: connect {r['connect']}, read {r['read']}, "
                              f"write {r['write']}, timeout {r['timeout']} (bound: 0)")
    bounds.check(r["locked"] == 0, f"{tag} \"database is locked\" answers: {r['locked']} (bound: 0)")
    bounds.check(r["server"] == 0, f"{tag} other 5xx answers: {r['server']} (bound: 0)")
    bounds.check(r["other"] == 0, f"{tag} answers that are neither 200, 302 nor 400 for a random "
                                  f"name already taken: {r['other']} (bound: 0)")
    bounds.check(r["created"] > 0, f"{tag} inserts acknowledged: {r['created']} (bound: > 0)")
    bounds.check(r["posts"] == r["created"] + r["taken"],
                 f"{tag} every POST sent was answered: 200 {r['created']} + taken {r['taken']} "
                 f"of {r['posts']}")
    bounds.check(integrity == "ok", f"{tag} PRAGMA integrity_check: {integrity!r}")
    bounds.check(rows_after == rows_before + r["created"],
                 f"{tag} rows {rows_after} = rows before {rows_before} + acknowledged {r['created']}")


def main():
    binary = sys.argv[1]
    seconds = L.env_number("MIXED_SECONDS", 20)
    phases = [int(c) for c in os.environ.get("MIXED_CONNECTIONS", "16,64").split(",")]
    share = L.env_number("MIXED_POST_PERCENT", 10)
    quiet = L.env_number("MIXED_QUIET_SECONDS", 3)
    links = 1000
    options = os.environ.get("MIXED_DB_OPTIONS", "")
    bounds = L.Bounds("mixed")
    L.log(f"mixed: {share} % POST /, the rest redirects to {links} links; phases at {phases} "
          f"connections, {seconds} s each (POSTs stop {quiet} s before the end)")

    service = L.Service(binary, keep_stdout=False)
    if options:
        service.extra_env["DB_PATH"] = service.db_path + options
    service.start()
    try:
        service.wait_until_serving()
        L.seed_links(service.port, links)
        L.log(f"  seeded {service.row_count()} rows")
        for connections in phases:
            run_phase(service, bounds, connections, seconds, share, quiet, links)
        locked_lines = service.stderr().count("database is locked")
        bounds.check(locked_lines == 0, f"\"database is locked\" in the service's log: {locked_lines}")
        bounds.check(service.alive(), "the service is still running")
    finally:
        service.stop()
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
