#!/usr/bin/env python3
"""Soak: the mixed load (10 % POST /, 90 % redirects) at 32 connections for
10 minutes, with the service's RSS, descriptors and threads sampled every
10 s.

Bounds: from the first minute on, RSS stays within 25 % (and at least 8 MiB)
of its value at the first minute, descriptors within 8 of theirs, threads
equal to theirs; no "database is locked" or other 5xx answer; afterwards
integrity_check is "ok" and the rows are the seed plus the acknowledged
inserts.

    tests/load/soak.py path/to/quorvo
Settings: SOAK_SECONDS (600), SOAK_CONNECTIONS (32), SOAK_SAMPLE_SECONDS (10),
SOAK_SETTLE_SECONDS (60), WRK_THREADS.
"""

import sys
import threading
import time

import loadlib as L


def main():
    binary = sys.argv[1]
    seconds = L.env_number("SOAK_SECONDS", 600)
    connections = L.env_number("SOAK_CONNECTIONS", 32)
    every = L.env_number("SOAK_SAMPLE_SECONDS", 10)
    settle = L.env_number("SOAK_SETTLE_SECONDS", 60)
    links = 1000
    bounds = L.Bounds("soak")
    L.log(f"soak: mixed load at {connections} connections for {seconds} s, "
          f"samples every {every} s, baseline at {settle} s")

    service = L.Service(binary, keep_stdout=False).start()
    samples = []
    try:
        service.wait_until_serving()
        L.seed_links(service.port, links)
        rows_before = service.row_count()
        stop = threading.Event()
        started = time.monotonic()

        def sample():
            while not stop.wait(every):
                if not service.alive():
                    return
                f = service.figures()
                f["t"] = time.monotonic() - started
                samples.append(f)
                L.log(f"  t={f['t']:5.0f} s  RSS {L.mib(f['rss_kib']):7.1f} MiB  "
                      f"fds {f['fds']:4d}  threads {f['threads']:3d}")

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        quiet_from = int(time.time() + seconds - 3)
        r = L.run_wrk(service.port, "mixed.lua", connections, seconds, [links, "l", 10, quiet_from])
        stop.set()
        sampler.join(every + 5)
        time.sleep(0.5)
        rows_after = service.row_count()
        integrity = service.integrity()
        alive = service.alive()
    finally:
        service.stop()

    rate = r["requests"] / (r["micros"] / 1e6)
    L.log(f"  {r['requests']} answers = {rate:,.0f} req/s; POSTs answered 200 {r['created']} of "
          f"{r['posts']}; 400 taken random name {r['taken']}; locked {r['locked']}; "
          f"other 5xx {r['server']}; other {r['other']}; "
          f"p99 {r['p99us'] / 1000:.1f} ms")
    base = next((s for s in samples if s["t"] >= settle), None)
    later = [s for s in samples if base and s["t"] >= base["t"]]
    bounds.check(alive, "the service ran to the end")
    if bounds.check(base is not None, f"a sample at or after {settle} s exists"):
        rss_max = max(s["rss_kib"] for s in later)
        fds_max = max(s["fds"] for s in later)
        threads = sorted({s["threads"] for s in later})
        rss_bound = base["rss_kib"] + max(base["rss_kib"] // 4, 8 * 1024)
        bounds.check(rss_max <= rss_bound,
                     f"RSS at most {L.mib(rss_max):.1f} MiB after {base['t']:.0f} s "
                     f"(baseline {L.mib(base['rss_kib']):.1f} MiB, bound {L.mib(rss_bound):.1f} MiB)")
        bounds.check(fds_max <= base["fds"] + 8,
                     f"descriptors at most {fds_max} (baseline {base['fds']}, bound +8)")
        bounds.check(threads == [base["threads"]],
                     f"threads {threads} (baseline {base['threads']})")
    errors = r["connect"] + r["read"] + r["write"] + r["timeout"]
    bounds.check(errors == 0, f"socket errors {errors} (bound: 0)")
    bounds.check(r["other"] == 0, f"answers that are neither 200, 302 nor 400 for a taken random "
                                  f"name: {r['other']} (bound: 0)")
    bounds.check(r["locked"] == 0 and r["server"] == 0,
                 f"\"database is locked\" {r['locked']}, other 5xx {r['server']} (bound: 0)")
    bounds.check(integrity == "ok", f"PRAGMA integrity_check: {integrity!r}")
    bounds.check(rows_after == rows_before + r["created"],
                 f"rows {rows_after} = seed {rows_before} + acknowledged {r['created']}")
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
