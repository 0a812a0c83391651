#!/usr/bin/env python3
"""Crash durability: rounds of kill -9 at a random moment while writing
clients post new links, each followed by a restart on the same file.

Bounds: after every restart PRAGMA integrity_check is "ok", every link whose
POST / was answered 200 (in any round so far) is stored with its URL, the
links acknowledged in the round just ended redirect to their URLs, and the
time from the restart's spawn to its first answer stays under 2 s. At the
end every acknowledged link redirects.

    tests/load/crash.py path/to/quorvo
Settings: CRASH_ROUNDS (30), CRASH_WRITERS (8), CRASH_MIN_SECONDS (0.2) and
CRASH_MAX_SECONDS (1.5) for the moment of the kill, LOAD_SEED (the random
seed; printed, to replay a run).
"""

import os
import random
import sys
import threading
import time

import loadlib as L

RESTART_BOUND = 2.0


class Writer(threading.Thread):
    """Posts links with URLs unique to its round, its number and its count,
    on one kept-alive connection, until the connection fails; keeps what was
    answered 200."""

    def __init__(self, port, round_no, number):
        super().__init__(daemon=True)
        self.port = port
        self.round_no = round_no
        self.number = number
        self.acked = []  # (name, url)
        self.refused = []  # answers other than 200 while the service ran

    def run(self):
        try:
            conn = L.Connection(self.port, timeout=10)
        except OSError:
            return
        n = 0
        try:
            while True:
                n += 1
                url = f"https://crash.example/{self.round_no}/{self.number}/{n}"
                a = L.form_post(conn, url)
                if a.status == 200:
                    self.acked.append((L.short_name_of(a), url))
                elif a.status == 400 and b"Short URL already exists" in a.body:
                    pass  # a random name another row has: answered as specified
                else:
                    self.refused.append((a.status, a.body[:200]))
        except (OSError, ValueError):
            pass  # the kill
        finally:
            conn.close()


def check_redirects(port, links):
    """The links that do not redirect to their URL, as (name, status, location)."""
    wrong = []
    conn = L.Connection(port)
    try:
        for name, url in links:
            a = conn.request("GET", "/" + name)
            if a.status != 302 or a.header("Location") != url:
                wrong.append((name, a.status, a.header("Location")))
    finally:
        conn.close()
    return wrong


def main():
    binary = sys.argv[1]
    rounds = L.env_number("CRASH_ROUNDS", 30)
    writers = L.env_number("CRASH_WRITERS", 8)
    low = L.env_number("CRASH_MIN_SECONDS", 0.2)
    high = L.env_number("CRASH_MAX_SECONDS", 1.5)
    seed = L.env_number("LOAD_SEED", int(time.time()))
    rng = random.Random(seed)
    bounds = L.Bounds("crash")
    L.log(f"crash: {rounds} rounds of kill -9 under {writers} writing clients, "
          f"kill after {low}-{high} s (LOAD_SEED={seed})")

    service = L.Service(binary, keep_stdout=False).start()
    acked = {}  # name -> url, every round
    restarts = []
    refused = []
    bad_integrity = []
    missing_rows = []
    not_redirecting = []
    journals_found = 0
    try:
        service.wait_until_serving()
        for round_no in range(1, rounds + 1):
            clients = [Writer(service.port, round_no, k) for k in range(writers)]
            for c in clients:
                c.start()
            time.sleep(rng.uniform(low, high))
            service.kill9()
            for c in clients:
                c.join(30)
            round_acked = [pair for c in clients for pair in c.acked]
            for c in clients:
                refused.extend(c.refused)
            acked.update(round_acked)
            if any(name.endswith("-journal") for name in os.listdir(service.dir)):
                journals_found += 1

            service.start()
            restarts.append(service.wait_until_serving())

            integrity = service.integrity()
            if integrity != "ok":
                bad_integrity.append((round_no, integrity))
            stored = dict(service.sql("SELECT short_url, original_url FROM links"))
            lost = [(n, u) for n, u in acked.items() if stored.get(n) != u]
            missing_rows.extend((round_no, n) for n, _ in lost)
            wrong = check_redirects(service.port, round_acked)
            not_redirecting.extend((round_no,) + w for w in wrong)
            L.log(f"  round {round_no:2d}: {len(round_acked):4d} acknowledged, "
                  f"{len(stored)} rows, restart answered in {restarts[-1] * 1000:.0f} ms, "
                  f"integrity {integrity}, lost {len(lost)}, not redirecting {len(wrong)}")

        final_wrong = check_redirects(service.port, list(acked.items()))
        rows = service.row_count()
    finally:
        service.stop()

    L.log(f"  acknowledged inserts in all: {len(acked)}; rows at the end {rows}; "
          f"rounds that left a journal beside the file: {journals_found}")
    L.log(f"  restart to first answer: max {max(restarts) * 1000:.0f} ms, "
          f"mean {sum(restarts) / len(restarts) * 1000:.0f} ms")
    bounds.check(not bad_integrity, f"integrity_check ok after every restart (failures: {bad_integrity[:5]})")
    bounds.check(not missing_rows, f"acknowledged links missing after a restart: {len(missing_rows)} "
                                   f"{missing_rows[:5]} (bound: 0)")
    bounds.check(not not_redirecting, f"acknowledged links of the round not redirecting after the "
                                      f"restart: {len(not_redirecting)} {not_redirecting[:5]} (bound: 0)")
    bounds.check(not final_wrong, f"acknowledged links not redirecting at the end: {len(final_wrong)} "
                                  f"of {len(acked)} {final_wrong[:5]} (bound: 0)")
    bounds.check(rows >= len(acked), f"rows {rows} >= acknowledged {len(acked)}")
    bounds.check(len(acked) > 0, f"inserts acknowledged: {len(acked)} (bound: > 0)")
    bounds.check(not refused, f"answers other than 200 to POST / while serving: {len(refused)} "
                              f"{refused[:3]} (bound: 0)")
    bounds.check(max(restarts) < RESTART_BOUND,
                 f"restart to first answer: max {max(restarts):.3f} s (bound: < {RESTART_BOUND} s)")
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
