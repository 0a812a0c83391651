#!/usr/bin/env python3
"""Click counts under kill -9: rounds of redirects with QUORVO_CLICKS=1, each
ended by kill -9 at a random moment and followed by a restart on the same
file.

The counts are flushed every 2 s, so a kill can lose at most the redirects
answered since the last flush. Bounds, per round: the counts stored grow by
no more than the redirects answered plus those under way at the kill (one
per client), and by at least the redirects answered more than WINDOW
seconds before the kill (the 2 s flush interval and a margin for a busy
machine). After every restart integrity_check is "ok".

    tests/load/clicks.py path/to/quorvo
Settings: CLICKS_ROUNDS (8), CLICKS_CLIENTS (4), CLICKS_MIN_SECONDS (3) and
CLICKS_MAX_SECONDS (7) for the moment of the kill, LOAD_SEED.
"""

import random
import sys
import threading
import time

import loadlib as L

WINDOW = 5.0  # seconds: the flush interval (2 s) and a generous margin


class Clicker(threading.Thread):
    """Follows one link on one kept-alive connection until the connection
    fails; records when each 302 was answered."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answered = []  # monotonic times

    def run(self):
        try:
            conn = L.Connection(self.port, timeout=10)
        except OSError:
            return
        try:
            while True:
                a = conn.request("GET", "/hit")
                if a.status == 302:
                    self.answered.append(time.monotonic())
        except (OSError, ValueError):
            pass  # the kill
        finally:
            conn.close()


def stored(service):
    rows = service.sql("SELECT coalesce(sum(clicks), 0) FROM link_clicks")
    return rows[0][0]


def main():
    binary = sys.argv[1]
    rounds = L.env_number("CLICKS_ROUNDS", 8)
    clients = L.env_number("CLICKS_CLIENTS", 4)
    low = L.env_number("CLICKS_MIN_SECONDS", 3)
    high = L.env_number("CLICKS_MAX_SECONDS", 7)
    seed = L.env_number("LOAD_SEED", int(time.time()))
    rng = random.Random(seed)
    bounds = L.Bounds("clicks")
    L.log(f"clicks: {rounds} rounds of kill -9 under {clients} clients following one link, "
          f"kill after {low}-{high} s (LOAD_SEED={seed})")

    service = L.Service(binary, keep_stdout=False, extra_env={"QUORVO_CLICKS": "1"}).start()
    too_many = []
    too_few = []
    bad_integrity = []
    lost_total = 0
    answered_total = 0
    try:
        service.wait_until_serving()
        conn = L.Connection(service.port)
        a = L.form_post(conn, "https://example.com/hit", "hit")
        conn.close()
        if a.status != 200:
            raise RuntimeError(f"shortening: {a.status} {a.body!r}")
        before = stored(service)
        for round_no in range(1, rounds + 1):
            threads = [Clicker(service.port) for _ in range(clients)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(low, high))
            killed_at = time.monotonic()
            service.kill9()
            for t in threads:
                t.join(30)
            answered = sum(len(t.answered) for t in threads)
            old = sum(1 for t in threads for at in t.answered if at < killed_at - WINDOW)

            service.start()
            service.wait_until_serving()
            integrity = service.integrity()
            if integrity != "ok":
                bad_integrity.append((round_no, integrity))
            after = stored(service)
            grown = after - before
            before = after
            answered_total += answered
            lost_total += max(0, answered - grown)
            if grown > answered + clients:
                too_many.append((round_no, grown, answered))
            if grown < old:
                too_few.append((round_no, grown, old))
            L.log(f"  round {round_no:2d}: {answered:6d} redirects answered, {grown:6d} stored, "
                  f"lost {answered - grown:5d}, answered more than {WINDOW:.0f} s before the kill "
                  f"{old:6d}")
    finally:
        service.stop()

    L.log(f"  redirects answered in all: {answered_total}; lost to the kills: {lost_total}")
    bounds.check(not bad_integrity, f"integrity_check ok after every restart ({bad_integrity[:5]})")
    bounds.check(not too_many, f"rounds storing more than answered and under way: {too_many[:5]} "
                               f"(bound: none)")
    bounds.check(not too_few, f"rounds losing redirects answered more than {WINDOW:.0f} s before "
                              f"the kill: {too_few[:5]} (bound: none)")
    bounds.check(answered_total > 0, f"redirects answered: {answered_total} (bound: > 0)")
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
