#!/usr/bin/env python3
"""Read path: 1,000 stored links, wrk at 64 connections on redirects.

Bounds: no socket errors, every answer a 302, and one request-log record per
request. wrk stops with up to one request in flight per connection, which the
service may still record; so the records since the load began lie between
wrk's count of answers and that count plus the number of connections.

    tests/load/read.py path/to/quorvo
Settings: LOAD_SECONDS (30), READ_CONNECTIONS (64), READ_LINKS (1000),
WRK_THREADS.
"""

import sys
import time

import loadlib as L


def main():
    binary = sys.argv[1]
    seconds = L.env_number("LOAD_SECONDS", 30)
    connections = L.env_number("READ_CONNECTIONS", 64)
    links = L.env_number("READ_LINKS", 1000)
    bounds = L.Bounds("read")
    L.log(f"read: {links} links, wrk at {connections} connections for {seconds} s")

    service = L.Service(binary).start()
    try:
        service.wait_until_serving()
        L.seed_links(service.port, links)
        # The seeding's own records (and the start-up probe's) are out once
        # their count is complete; the load's records start after them.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            before, _, _ = L.count_records(service.stdout_bytes())
            if before >= links + 1:
                break
            time.sleep(0.05)
        offset = service.stdout_size()
        figures_before = service.figures()

        r = L.run_wrk(service.port, "read.lua", connections, seconds, [links, "l"])
        time.sleep(1.0)  # the last records of cut requests
        records, cut, statuses = L.count_records(service.records_from_offset(offset))
        figures_after = service.figures()

        rate = r["requests"] / (r["micros"] / 1e6)
        L.log(f"  wrk: {r['requests']} answers in {r['micros'] / 1e6:.1f} s = {rate:,.0f} req/s; "
              f"latency p50 {r['p50us'] / 1000:.2f} ms, p99 {r['p99us'] / 1000:.2f} ms, "
              f"max {r['maxus'] / 1000:.1f} ms")
        L.log(f"  records since the load began: {records} ({cut} with a write failure), "
              f"by status {statuses}")
        L.log(f"  service before {figures_before}, after {figures_after}")

        errors = r["connect"] + r["read"] + r["write"] + r["timeout"]
        bounds.check(errors == 0,
                     f"socket errors: connect {r['connect']}, read {r['read']}, write {r['write']}, "
                     f"timeout {r['timeout']} (bound: 0)")
        bounds.check(r["non302"] == 0 and r["status"] == 0,
                     f"answers other than 302: {r['non302']} of {r['responses']} (bound: 0)")
        bounds.check(r["responses"] == r["requests"],
                     f"answers seen by the scenario {r['responses']} = wrk's count {r['requests']}")
        bounds.check(r["requests"] <= records <= r["requests"] + connections,
                     f"request-log records {records} within [{r['requests']}, "
                     f"{r['requests'] + connections}] (one per request; in flight at the stop: "
                     f"{records - r['requests']})")
        bounds.check(set(statuses) <= {302}, f"every record shows 302: {statuses}")
        bounds.check(service.alive(), "the service is still running")
    finally:
        service.stop()
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
