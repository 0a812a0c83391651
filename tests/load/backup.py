#!/usr/bin/env python3
"""Backups while serving: the README's two backup commands, `sqlite3 DB ".timeout 30000"
".backup FILE"` and `sqlite3 DB ".timeout 30000" "VACUUM INTO 'FILE'"`, each taken again and
again while writing clients post new links, on the default rollback journal and under WAL.
Without ".timeout" the copy fails "database is locked" whenever it meets a commit of the
service's in the rollback-journal mode.

Bounds: every backup command exits 0; every backup passes PRAGMA integrity_check and holds,
with its URL, every link whose POST / was answered 200 before the backup began; the writers
get no answer but 200 while the backups run (a random name that another row already has
answers 400, as specified, and is not counted).

    tests/load/backup.py path/to/quorvo
Settings: BACKUP_ROUNDS (3 backups per command and journal mode), BACKUP_WRITERS (8),
BACKUP_WARM_SECONDS (2, writing before the first backup, so the file outgrows one step of
the copy), BACKUP_GAP_SECONDS (1, writing between backups); each writer pauses 10 ms between
posts (about 800 new links a second in all).
"""

import os
import subprocess
import sys
import threading
import time

import loadlib as L


class Writer(threading.Thread):
    """Posts links with URLs unique to its mode, its number and its count, on one kept-alive
    connection, until told to stop; keeps each acknowledged link with the moment its answer
    arrived."""

    def __init__(self, port, mode, number, stop, pause=0.01):
        super().__init__(daemon=True)
        self.pause = pause
        self.port = port
        self.mode = mode
        self.number = number
        self.stop = stop
        self.acked = []  # (moment, name, url)
        self.refused = []  # answers other than 200

    def run(self):
        conn = L.Connection(self.port, timeout=30)
        n = 0
        try:
            while not self.stop.is_set():
                n += 1
                url = f"https://backup.example/{self.mode}/{self.number}/{n}"
                a = L.form_post(conn, url)
                if a.status == 200:
                    self.acked.append((time.monotonic(), L.short_name_of(a), url))
                elif not (a.status == 400 and b"Short URL already exists" in a.body):
                    self.refused.append((a.status, a.body[:200]))
                # A busy service's pace, not a saturating one: in the rollback-journal mode a
                # copy needs a moment between commits, which writers that never pause may not
                # leave it (the README says so, and that WAL mode never makes a copy wait).
                time.sleep(self.pause)
        finally:
            conn.close()


COMMANDS = {
    "backup": lambda target: f".backup {target}",
    "vacuum-into": lambda target: f"VACUUM INTO '{target}'",
}


def backup(db_path, command, target):
    """Runs one of the backup commands; (exit status, seconds, standard error)."""
    started = time.monotonic()
    done = subprocess.run(["sqlite3", db_path, ".timeout 30000", COMMANDS[command](target)],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, time.monotonic() - started, done.stderr.strip()


def read_backup(path):
    """The backup's integrity_check answer and its links as a dict name -> url."""
    import sqlite3
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
        links = dict(con.execute("SELECT short_url, original_url FROM links").fetchall())
        return integrity, links
    finally:
        con.close()


def run_mode(binary, mode, command, bounds):
    rounds = L.env_number("BACKUP_ROUNDS", 3)
    writers = L.env_number("BACKUP_WRITERS", 8)
    warm = L.env_number("BACKUP_WARM_SECONDS", 2)
    gap = L.env_number("BACKUP_GAP_SECONDS", 1)
    label = f"{command}, {mode}"
    service = L.Service(binary, keep_stdout=False)
    option = "?_journal_mode=WAL" if mode == "wal" else ""
    service.extra_env["DB_PATH"] = service.db_path + option
    stop = threading.Event()
    clients = []
    results = []  # (round, status, seconds, error, integrity, rows, missing)
    try:
        service.start()
        service.wait_until_serving()
        clients = [Writer(service.port, mode, k, stop) for k in range(writers)]
        for c in clients:
            c.start()
        time.sleep(warm)
        for round_no in range(1, rounds + 1):
            target = os.path.join(service.dir, f"backup-{round_no}.db")
            began = time.monotonic()
            before = [(name, url) for c in clients for (moment, name, url) in list(c.acked)
                      if moment < began]
            status, seconds, error = backup(service.db_path, command, target)
            integrity, links = read_backup(target) if status == 0 else ("no backup", {})
            missing = [(n, u) for n, u in before if links.get(n) != u]
            results.append((round_no, status, seconds, error, integrity, len(links), len(before),
                            missing))
            L.log(f"  {label} {round_no}: exit {status} in {seconds * 1000:.0f} ms, "
                  f"integrity {integrity}, {len(links)} rows, {len(before)} acknowledged before "
                  f"it began, missing {len(missing)}" + (f", {error}" if error else ""))
            time.sleep(gap)
    finally:
        stop.set()
        for c in clients:
            c.join(30)
        service.stop()

    acked = sum(len(c.acked) for c in clients)
    refused = [r for c in clients for r in c.refused]
    failed = [(r[0], r[1], r[3]) for r in results if r[1] != 0]
    bad = [(r[0], r[4]) for r in results if r[4] != "ok"]
    missing = [(r[0], r[7][:3]) for r in results if r[7]]
    bounds.check(not failed, f"{label}: backup commands that failed: {failed} (bound: none)")
    bounds.check(not bad, f"{label}: backups failing integrity_check: {bad} (bound: none)")
    bounds.check(not missing, f"{label}: backups missing links acknowledged before they began: "
                              f"{missing} (bound: none)")
    bounds.check(acked > 0 and all(r[6] > 0 for r in results),
                 f"{label}: links acknowledged during the run: {acked}, before each backup: "
                 f"{[r[6] for r in results]} (bound: > 0)")
    bounds.check(not refused, f"{label}: answers other than 200 to POST / during backups: "
                              f"{len(refused)} {refused[:3]} (bound: 0)")


def main():
    binary = sys.argv[1]
    bounds = L.Bounds("backup")
    L.log("backup: sqlite3 .backup and VACUUM INTO under a shortening load, rollback journal "
          "and WAL")
    for command in COMMANDS:
        for mode in ("journal", "wal"):
            run_mode(binary, mode, command, bounds)
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
