#!/usr/bin/env python3
"""Slow and idle clients, with the service's open-file limit at 1024.

Wave 1: 1,100 connections that each send part of a request header and then
hold still. Wave 2 (on a fresh service): 1,000 kept-alive connections that
each get one answer and then sit idle. Meanwhile a normal client probes
every 0.5 s with a request of its own (0.5 s to answer).

Bounds for each wave: a new client that comes once the wave is open is
answered within 2 s (near its descriptor limit the service closes the
connections waiting longest for a request head); the probe is answered again
no later than the header deadline (wave 1) or the idle deadline (wave 2) plus
5 s after the wave started; the service does not crash; its RSS once the wave
is gone is under twice its RSS before the wave.

    tests/load/slow.py path/to/quorvo
Settings: SLOW_CLIENTS (1100), IDLE_CLIENTS (1000), SLOW_OPEN_FILES (1024),
IDLE_UNTIL_CLOSED (0; 1 holds the idle wave until the service closes it, to
see the idle deadline at work, ~75 s).
"""

import os
import selectors
import socket
import sys
import threading
import time

import loadlib as L

SLACK = 5.0
PROBE_EVERY = 0.5
NEW_CLIENT_BOUND = 2.0


class Prober(threading.Thread):
    """Sends GET /l0000 every 0.5 s on a new connection, 0.5 s to answer;
    keeps (time, answered) for each try."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.results = []
        self.stopping = threading.Event()

    def run(self):
        next_at = time.monotonic()
        while not self.stopping.is_set():
            at = time.monotonic()
            ok = False
            try:
                status, _, _ = L.request_once(self.port, "GET", "/l0000", timeout=PROBE_EVERY)
                ok = status == 302
            except (OSError, ValueError, IndexError):
                ok = False
            self.results.append((at, ok))
            next_at += PROBE_EVERY
            self.stopping.wait(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.join(10)

    def first_failure_after(self, start):
        for at, ok in self.results:
            if at >= start and not ok:
                return at
        return None

    def answered_again_after(self, start, quiet_until):
        """When the probe was answered again after the wave began: the first
        answered try after the first failed one. When no try failed up to
        `quiet_until` (and one was answered after it), the service never
        stopped answering: the wave's start. None while that is not known."""
        failed = self.first_failure_after(start)
        if failed is None:
            if any(at >= quiet_until and ok for at, ok in self.results):
                return start
            return None
        for at, ok in self.results:
            if at > failed and ok:
                return at
        return None


def open_wave(port, count, payload, read_answer):
    """Opens `count` connections to the port, each sending `payload`; with
    `read_answer`, each reads one whole answer (of the wave's kept-alive
    request). Connections that the service has not accepted yet still
    complete in the kernel's backlog."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    pending = set(socks)
    deadline = time.monotonic() + 30
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(1.0):
            s = key.fileobj
            try:
                s.send(payload)
            except OSError:
                pass
            sel.unregister(s)
            pending.discard(s)
    sel.close()
    if read_answer:
        # One answer each; an answer is small, a recv of 64 KiB takes it whole.
        sel = selectors.DefaultSelector()
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        waiting = set(socks)
        deadline = time.monotonic() + 30
        while waiting and time.monotonic() < deadline:
            for key, _ in sel.select(1.0):
                s = key.fileobj
                try:
                    s.recv(65536)
                except OSError:
                    pass
                sel.unregister(s)
                waiting.discard(s)
        sel.close()
    return socks


def closed_by_service(socks):
    """How many of the wave's sockets the service has closed (EOF or reset)."""
    closed = 0
    for s in socks:
        try:
            data = s.recv(65536)
            if data == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def run_wave(binary, bounds, name, count, payload, read_answer, deadline_s, open_files,
             until_closed=False):
    service = L.Service(binary, keep_stdout=False, open_files=open_files).start()
    try:
        service.wait_until_serving()
        L.seed_links(service.port, 1)
        time.sleep(0.5)
        cold = service.figures()
        # The baseline is that of a service that has served concurrent
        # clients: its pool of store connections then has its working size,
        # which the wave's requests would otherwise grow and count as the wave's.
        L.warm_up(service.port, "/l0000")
        time.sleep(1.0)
        before = service.figures()
        prober = Prober(service.port)
        prober.start()
        time.sleep(1.0)

        started = time.monotonic()
        socks = open_wave(service.port, count, payload, read_answer)
        opened = time.monotonic() - started
        bound = deadline_s + SLACK
        L.log(f"  {name}: {count} connections open after {opened:.1f} s; "
              f"service {service.figures()}")
        asked = time.monotonic()
        try:
            status, _, _ = L.request_once(service.port, "GET", "/l0000", timeout=30)
        except (OSError, ValueError, IndexError) as e:
            status = repr(e)
        answered = time.monotonic() - asked
        L.log(f"  {name}: a new client was answered {status} after {answered:.2f} s")
        bounds.check(status == 302 and answered <= NEW_CLIENT_BOUND,
                     f"{name}: a new client answered 302 within {answered:.2f} s "
                     f"(bound: {NEW_CLIENT_BOUND:.0f} s)")

        recovered = None
        during = None
        limit = started + (deadline_s + SLACK + 10 if until_closed else bound + 2)
        while time.monotonic() < limit:
            if not service.alive():
                break
            if during is None and time.monotonic() > started + 2:
                during = service.figures()
            recovered = prober.answered_again_after(started, started + opened + 3.0)
            if recovered is not None and not until_closed:
                break
            time.sleep(0.25)
        closed = closed_by_service(socks)
        first_fail = prober.first_failure_after(started)
        alive = service.alive()
        prober.stop()
        for s in socks:
            s.close()
        time.sleep(2.0)
        after = service.figures() if alive and service.alive() else None

        L.log(f"  {name}: first failed probe "
              + (f"{first_fail - started:.1f} s" if first_fail is not None else "none")
              + " after the wave began; answered again "
              + (f"{recovered - started:.1f} s" if recovered is not None else "never")
              + f" after it began; the service had closed {closed} of the wave's connections")
        L.log(f"  {name}: service cold {cold}, before the wave (after a warm-up of 64 "
              f"connections for 2 s) {before}, during {during}, after {after}")
        bounds.check(alive and service.alive(), f"{name}: the service is still running")
        bounds.check(recovered is not None and recovered - started <= bound,
                     f"{name}: probe answered again "
                     + (f"{recovered - started:.1f} s" if recovered is not None else "never")
                     + f" after the wave began (bound: {bound:.0f} s)")
        if after:
            bounds.check(after["rss_kib"] < 2 * before["rss_kib"],
                         f"{name}: RSS after {L.mib(after['rss_kib']):.1f} MiB < twice before "
                         f"{L.mib(before['rss_kib']):.1f} MiB")
            bounds.check(after["sockets"] == before["sockets"],
                         f"{name}: open sockets after {after['sockets']} = before {before['sockets']} "
                         f"(every connection of the wave closed)")
        stderr = service.stderr()
        bounds.check("panic recovered" not in stderr, f"{name}: no recovery report on standard error")
    finally:
        service.stop()


def main():
    binary = sys.argv[1]
    slow = L.env_number("SLOW_CLIENTS", 1100)
    idle = L.env_number("IDLE_CLIENTS", 1000)
    open_files = L.env_number("SLOW_OPEN_FILES", 1024)
    until_closed = os.environ.get("IDLE_UNTIL_CLOSED") == "1"
    bounds = L.Bounds("slow")
    L.log(f"slow: open-file limit {open_files}; {slow} partial headers, then {idle} idle "
          f"kept-alive connections; probe every {PROBE_EVERY} s")

    partial = b"GET /l0000 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Slow: aaaa"
    run_wave(binary, bounds, "partial headers", slow, partial, False, L.HEADER_DEADLINE, open_files)
    whole = b"GET /l0000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    run_wave(binary, bounds, "idle kept-alive", idle, whole, True, L.IDLE_DEADLINE, open_files,
             until_closed)
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
