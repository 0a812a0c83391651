#!/usr/bin/env python3
"""Failover without loss: a PostgreSQL primary with a synchronous streaming
standby, two service instances pointed at both through a multi-host URL with
target_session_attrs=read-write, shortening load on both; then kill -9 of the
primary, promotion of the standby, and more load.

Bounds: every link answered 200 (before and after the failover) is stored on
the promoted server with its URL; writes are answered 200 again within 5 s of
the promotion; every request is answered (nothing hangs past the store's
deadline) while the primary is gone.

    tests/load/failover.py path/to/quorvo
Settings: FAILOVER_WRITERS (8), FAILOVER_SECONDS (3, the load before the kill
and again after the promotion).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import loadlib as L

SERVER_SH = os.path.join(L.HERE, "..", "postgres", "server.sh")
PASSWORD = "quorvo-test-password"
BACK_BOUND = 5.0
ANSWER_BOUND = 5.0 + 1.0 + 1.0  # the store's deadline, a second of slack, and the client's share


def pg_bin(name):
    dirs = sorted(d for d in os.listdir("/usr/lib/postgresql"))
    return os.path.join("/usr/lib/postgresql", dirs[-1], "bin", name)


def as_postgres(command, **kwargs):
    if os.geteuid() == 0:
        command = ["runuser", "-u", "postgres", "--"] + command
    env = dict(os.environ, PGPASSWORD=PASSWORD)
    return subprocess.run(command, env=env, capture_output=True, text=True, **kwargs)


def psql(socket_dir, sql):
    done = subprocess.run([pg_bin("psql"), "-h", socket_dir, "-U", "quorvo", "-d", "quorvo", "-Atqc", sql],
                          env=dict(os.environ, PGPASSWORD=PASSWORD), capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"psql: {done.stderr.strip()}")
    return done.stdout.strip()


def wait_for(what, check, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except RuntimeError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{what} did not happen within {limit:.0f} s")


def kill_cluster(data_dir):
    """kill -9 of the postmaster and every process it started."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True, text=True).stdout.split()
    for pid in [postmaster] + [int(c) for c in children]:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


class Writer(threading.Thread):
    """Posts new links to one instance until told to stop; keeps those answered
    200, when the first and last of them came, and the slowest answer."""

    def __init__(self, port, number, stop):
        super().__init__(daemon=True)
        self.port = port
        self.number = number
        self.stop = stop
        self.acked = []  # (name, url, time answered)
        self.failed = 0
        self.slowest = 0.0

    def run(self):
        n = 0
        conn = None
        while not self.stop.is_set():
            n += 1
            url = f"https://failover.example/{self.number}/{n}"
            started = time.monotonic()
            try:
                if conn is None:
                    conn = L.Connection(self.port, timeout=30)
                a = L.form_post(conn, url)
            except (OSError, ValueError):
                if conn:
                    conn.close()
                conn = None
                self.failed += 1
                time.sleep(0.05)
                continue
            self.slowest = max(self.slowest, time.monotonic() - started)
            if a.status == 200:
                self.acked.append((L.short_name_of(a), url, time.monotonic()))
            else:
                self.failed += 1
                time.sleep(0.02)
        if conn:
            conn.close()


def main():
    binary = sys.argv[1]
    bounds = L.Bounds("failover")
    writers_count = L.env_number("FAILOVER_WRITERS", 8)
    seconds = L.env_number("FAILOVER_SECONDS", 3)
    top = tempfile.mkdtemp(prefix="quorvo-fo-", dir="/tmp")
    os.chmod(top, 0o755)
    primary, standby = os.path.join(top, "p"), os.path.join(top, "s")
    services = []
    try:
        # 1. The primary, and a standby streaming from it, made synchronous once it is connected.
        subprocess.run([SERVER_SH, "start", primary], check=True, capture_output=True, timeout=120)
        os.makedirs(standby)
        if os.geteuid() == 0:
            shutil.chown(standby, "postgres")
        os.chmod(standby, 0o700)
        backup = as_postgres([pg_bin("pg_basebackup"), "-h", primary, "-U", "quorvo", "-D",
                              os.path.join(standby, "data"), "-R", "-X", "stream", "-c", "fast"], timeout=120)
        if backup.returncode != 0:
            raise RuntimeError("pg_basebackup: " + backup.stderr)
        subprocess.run([SERVER_SH, "start", standby], check=True, capture_output=True, timeout=120)
        wait_for("streaming replication",
                 lambda: psql(primary, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'") == "1")
        psql(primary, "ALTER SYSTEM SET synchronous_standby_names = '*'")
        psql(primary, "SELECT pg_reload_conf()")
        wait_for("a synchronous standby",
                 lambda: psql(primary, "SELECT sync_state FROM pg_stat_replication") == "sync")
        # The standby keeps no synchronous standby of its own: once promoted, its commits must
        # not wait for one that does not exist.
        L.log(f"  primary {primary}, synchronous standby {standby}")

        # 2. Two instances on both servers, the writable one chosen by libpq.
        url = (f"postgresql://quorvo:{PASSWORD}@/quorvo?host={primary},{standby}"
               "&target_session_attrs=read-write")
        for _ in range(2):
            service = L.Service(binary, extra_env={"DB_PATH": url})
            services.append(service)
            service.start()
            service.wait_until_serving()

        # 3. Load, the kill, the promotion, more load.
        stop = threading.Event()
        writers = [Writer(services[i % 2].port, i, stop) for i in range(writers_count)]
        for w in writers:
            w.start()
        time.sleep(seconds)
        before = sum(len(w.acked) for w in writers)
        kill_cluster(os.path.join(primary, "data"))
        killed_at = time.monotonic()
        L.log(f"  primary killed after {before} acknowledged links")
        time.sleep(0.5)
        promoted = as_postgres([pg_bin("pg_ctl"), "-D", os.path.join(standby, "data"), "promote", "-w"],
                               timeout=60)
        if promoted.returncode != 0:
            raise RuntimeError("promote: " + promoted.stderr + promoted.stdout)
        promoted_at = time.monotonic()
        time.sleep(seconds)
        stop.set()
        for w in writers:
            w.join(timeout=60)

        # 4. What was acknowledged is on the promoted server.
        acked = [(name, url) for w in writers for (name, url, _) in w.acked]
        stored = {}
        for line in psql(standby, "SELECT convert_from(short_url, 'UTF8') || ' ' || "
                                  "convert_from(original_url, 'UTF8') FROM links").splitlines():
            name, _, target = line.partition(" ")
            stored[name] = target
        lost = [a for a in acked if stored.get(a[0]) != a[1]]
        after = [t for w in writers for (_, _, t) in w.acked if t > killed_at]
        back = (min(after) - promoted_at) if after else float("inf")
        outage = (min(after) - killed_at) if after else float("inf")
        slowest = max(w.slowest for w in writers)
        L.log(f"  {len(acked)} links acknowledged ({before} before the kill), "
              f"{sum(w.failed for w in writers)} requests failed during the failover; "
              f"promotion {promoted_at - killed_at:.2f} s after the kill; writes were out for {outage:.2f} s")
        bounds.check(not lost, f"every acknowledged link is on the promoted server ({len(lost)} lost)")
        bounds.check(back <= BACK_BOUND, f"writes answered 200 again {max(back, 0):.2f} s after the promotion "
                                         f"(bound {BACK_BOUND:.0f} s)")
        bounds.check(slowest <= ANSWER_BOUND, f"slowest answer {slowest:.2f} s (bound {ANSWER_BOUND:.0f} s)")
        sample = acked[:: max(1, len(acked) // 20)]
        redirected = 0
        for name, target in sample:
            status, headers, _ = L.request_once(services[0].port, "GET", "/" + name)
            if status == 302 and dict((n.lower(), v) for n, v in headers).get("location") == target:
                redirected += 1
        bounds.check(redirected == len(sample), f"{redirected} of {len(sample)} sampled links redirect")
    finally:
        for service in services:
            service.stop()
        subprocess.run([SERVER_SH, "stop", standby], capture_output=True, timeout=120)
        subprocess.run([SERVER_SH, "stop", primary], capture_output=True, timeout=120)
        if os.environ.get("LOAD_KEEP_DIRS") != "1":
            shutil.rmtree(top, ignore_errors=True)
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
