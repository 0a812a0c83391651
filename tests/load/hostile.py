#!/usr/bin/env python3
"""Hostile clients of the HTTP layer, each on the real service.

1. Chunk lines: `POST /nope` chunked, then `5;` and 256 MiB of `a` (a chunk-size
   line that never ends), and the same with `0\\r\\nX: ` (a trailer line). The
   lines of a chunked body share the head's 1 MiB allowance: the request is
   refused (400, or the connection closed while it is still sending) and the
   service's peak RSS grows by a few MiB, not by what was sent.
2. Framings: Transfer-Encoding lists, other codings, two fields, and HTTP/1.0
   with Transfer-Encoding each get one 400 and the end of the connection; the
   chunk bytes after them are never read as a request of their own.
3. Trickling uploads: 20 multipart uploads of 41 MiB that then send one byte
   every 20 s. Every window of the 60 s progress deadline must move 1 KiB, so
   the service closes all of them within 130 s of the trickle's start (a
   service that refuses the uploads outright closes them sooner), and its RSS
   afterwards is back near its RSS before.

Bounds as above; the service answers a normal request after each part and
never reports a recovered panic.

    tests/load/hostile.py path/to/quorvo
Settings: LINE_BYTES (256 MiB), TRICKLE_CLIENTS (20), TRICKLE_UPLOAD_BYTES
(41 MiB), TRICKLE_EVERY (20 s), TRICKLE_BOUND (130 s).
"""

import select
import socket
import sys
import time

import loadlib as L

GROWTH_BOUND_KIB = 16 * 1024
RELEASED_SLACK_KIB = 64 * 1024
BLOCK = 1 << 20


def send_until_refused(port, head, filler, total):
    """Sends `head` and then `total` bytes of `filler`, stopping when the service
    closes the connection; (bytes sent, the answer's status line or None)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sent = 0
    block = filler * BLOCK
    try:
        sock.sendall(head)
        while sent < total:
            n = min(BLOCK, total - sent)
            sock.sendall(block[:n])
            sent += n
    except OSError:
        pass
    status = None
    try:
        sock.settimeout(10)
        data = sock.recv(4096)
        if data.startswith(b"HTTP/"):
            status = data.split(b"\r\n", 1)[0].decode("latin-1")
    except OSError:
        pass
    sock.close()
    return sent, status


def chunk_lines(service, bounds, total):
    head = b"POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    for name, lead in (("chunk-size line", b"5;"), ("trailer line", b"0\r\nX: ")):
        time.sleep(0.5)
        before = service.rss_kib()
        service.reset_peak_rss()
        started = time.monotonic()
        sent, status = send_until_refused(service.port, head + lead, b"a", total)
        took = time.monotonic() - started
        peak = service.peak_rss_kib()
        L.log(f"  {name}: {sent:,} of {total:,} bytes sent in {took:.1f} s; answer {status}; "
              f"RSS before {L.mib(before):.1f} MiB, peak {L.mib(peak):.1f} MiB "
              f"(+{L.mib(peak - before):.1f} MiB)")
        bounds.check(peak - before <= GROWTH_BOUND_KIB,
                     f"{name}: peak RSS growth {L.mib(peak - before):.1f} MiB "
                     f"(bound: {L.mib(GROWTH_BOUND_KIB):.0f} MiB)")
        bounds.check(sent < total and status in (None, "HTTP/1.1 400 Bad Request"),
                     f"{name}: refused while sending (answer {status}, {sent:,} bytes sent)")
        expect_serving(service, bounds, name)


def exchange(port, data, wait=3.0):
    """Sends `data`, then reads until the service closes or `wait` passes;
    (bytes received, whether the service closed the connection)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=wait)
    sock.sendall(data)
    got = b""
    closed = False
    deadline = time.monotonic() + wait
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
    except socket.timeout:
        pass
    except OSError:
        closed = True
    sock.close()
    return got, closed


def framings(service, bounds):
    body = b"5\r\nhello\r\n0\r\n\r\n"
    cases = [
        (b"HTTP/1.1", b"Transfer-Encoding: chunked, chunked\r\n"),
        (b"HTTP/1.1", b"Transfer-Encoding: gzip, chunked\r\n"),
        (b"HTTP/1.1", b"Transfer-Encoding: chunked, gzip\r\n"),
        (b"HTTP/1.1", b"Transfer-Encoding: gzip\r\n"),
        (b"HTTP/1.1", b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
        (b"HTTP/1.1", b"Transfer-Encoding: chunked\r\nContent-Length: 15\r\n"),
        (b"HTTP/1.0", b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n"),
    ]
    for version, framing in cases:
        request = b"POST /nope " + version + b"\r\nHost: 127.0.0.1\r\n" + framing + b"\r\n" + body
        got, closed = exchange(service.port, request)
        statuses = [line.decode("latin-1") for line in got.split(b"\r\n")
                    if line.startswith(b"HTTP/1.")]
        what = (version + b" " + framing.replace(b"\r\n", b"; ")).decode("latin-1")
        L.log(f"  {what}-> {statuses}, closed: {closed}")
        bounds.check(statuses == [version.decode() + " 400 Bad Request"] and closed,
                     f"framing {what}: one 400 and the connection closed")
    expect_serving(service, bounds, "framings")


def multipart_head(boundary, length):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def trickle(service, bounds, clients, upload, every, bound):
    boundary = "quorvo-trickle-boundary"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n").encode()
    length = len(part) + upload + (1 << 20)  # more than is ever sent
    block = b"a" * BLOCK
    before = service.rss_kib()
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", service.port), timeout=120)
        socks.append(s)
    started = time.monotonic()
    for s in socks:
        try:
            s.sendall(multipart_head(boundary, length) + part)
            left = upload - len(part)
            while left > 0:
                n = min(BLOCK, left)
                s.sendall(block[:n])
                left -= n
        except OSError:
            pass  # refused early: counted below as closed
    sent_at = time.monotonic()
    L.log(f"  {clients} uploads of {upload:,} bytes sent in {sent_at - started:.1f} s; "
          f"RSS before {L.mib(before):.1f} MiB, now {L.mib(service.rss_kib()):.1f} MiB")
    open_since = {s: sent_at for s in socks}
    closed_after = {}
    answers = {}
    next_byte = sent_at + every
    during = service.rss_kib()
    while open_since and time.monotonic() < sent_at + bound + every:
        readable, _, _ = select.select(list(open_since), [], [], 0.5)
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data.startswith(b"HTTP/"):
                answers[s] = data.split(b"\r\n", 1)[0].decode("latin-1")
            if not data or data.startswith(b"HTTP/"):
                closed_after[s] = time.monotonic() - sent_at
                del open_since[s]
        during = max(during, service.rss_kib())
        if time.monotonic() >= next_byte:
            for s in list(open_since):
                try:
                    s.send(b"a")
                except OSError:
                    closed_after[s] = time.monotonic() - sent_at
                    del open_since[s]
            next_byte += every
    for s in socks:
        s.close()
    time.sleep(2.0)
    after = service.rss_kib()
    latest = max(closed_after.values()) if closed_after else None
    refused = sorted(set(answers.values()))
    L.log(f"  trickle: {len(closed_after)} of {clients} closed by the service, the last "
          + (f"{latest:.1f} s" if latest is not None else "never")
          + f" after the trickle began; answers before closing: {refused or 'none'}")
    L.log(f"  trickle: RSS before {L.mib(before):.1f} MiB, highest while trickling "
          f"{L.mib(during):.1f} MiB, after {L.mib(after):.1f} MiB")
    bounds.check(not open_since and latest is not None and latest <= bound,
                 f"trickle: every upload closed within {bound:.0f} s of the trickle's start "
                 f"({len(open_since)} still open)")
    bounds.check(after <= before + RELEASED_SLACK_KIB,
                 f"trickle: RSS after {L.mib(after):.1f} MiB <= before {L.mib(before):.1f} MiB "
                 f"+ {L.mib(RELEASED_SLACK_KIB):.0f} MiB (their memory released)")
    expect_serving(service, bounds, "trickle")


def expect_serving(service, bounds, name):
    status, _, _ = L.request_once(service.port, "GET", "/l0000")
    bounds.check(status == 302, f"{name}: a normal request afterwards answers {status}")


def main():
    binary = sys.argv[1]
    line_bytes = L.env_number("LINE_BYTES", 256 << 20)
    clients = L.env_number("TRICKLE_CLIENTS", 20)
    upload = L.env_number("TRICKLE_UPLOAD_BYTES", 41 << 20)
    every = L.env_number("TRICKLE_EVERY", 20.0)
    bound = L.env_number("TRICKLE_BOUND", 130.0)
    bounds = L.Bounds("hostile")
    L.log(f"hostile: chunk lines of {line_bytes:,} bytes, Transfer-Encoding framings, "
          f"{clients} uploads of {upload:,} bytes trickling a byte every {every:.0f} s")
    service = L.Service(binary, keep_stdout=False).start()
    try:
        service.wait_until_serving()
        L.seed_links(service.port, 1)
        chunk_lines(service, bounds, line_bytes)
        framings(service, bounds)
        trickle(service, bounds, clients, upload, every, bound)
        bounds.check(service.alive(), "the service is still running")
        bounds.check("panic recovered" not in service.stderr(),
                     "no recovery report on standard error")
    finally:
        service.stop()
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
