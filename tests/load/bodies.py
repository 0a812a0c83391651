#!/usr/bin/env python3
"""Big bodies sent to POST /.

1. A url-encoded form announcing 2 GiB ("url=" and then bytes to the
   announced length). Over 10 MiB a url-encoded form has no fields: the
   answer is 200 with a random name, and the stored URL is empty. The service
   may close the connection instead of reading the rest; then the answer, if
   any came, must still be that one.
2. A multipart form with a 100 MiB file part and then a "url" field: 200,
   and the stored URL is that field.
3. Six url-encoded bodies of 10 MiB of "a&a&..." at once, to POST / and then
   to a path with no route, while a static file is fetched over and over. Such
   a body costs memory as it is held, not per piece: peak RSS grows by at most
   256 MiB, and no static GET meanwhile takes 1 s or more.

Bounds: the service's peak RSS during each upload exceeds its RSS before by
no more than the multipart form allowance (32 MiB); no file appears in its
temporary directory (TMPDIR) and no descriptor stays open afterwards; the
service answers a normal request after each.

    tests/load/bodies.py path/to/quorvo
Settings: BIG_URLENCODED_BYTES (2 GiB), BIG_FILE_BYTES (100 MiB),
PIECES_BODIES (6), PIECES_BYTES (10 MiB).
"""

import os
import re
import socket
import sys
import threading
import time

import loadlib as L

ALLOWANCE_KIB = 32 * 1024
CHUNK = 1 << 20


def send_body(port, head, body_parts, total):
    """Sends `head` and then `total` body bytes taken from the iterator
    `body_parts`; returns (Answer or None, bytes sent, why the sending stopped)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sent = 0
    stopped = "all sent"
    try:
        sock.sendall(head)
        for part in body_parts:
            try:
                sock.sendall(part)
            except (BrokenPipeError, ConnectionResetError) as e:
                stopped = f"the service closed the connection after {sent} bytes ({e.strerror})"
                break
            sent += len(part)
        try:
            answer, _ = L.read_answer(sock)
        except (ConnectionError, OSError) as e:
            answer = None
            stopped += f"; no answer ({e})"
        return answer, sent, stopped
    finally:
        sock.close()


def urlencoded_parts(total):
    yield b"url="
    left = total - 4
    block = b"a" * CHUNK
    while left > 0:
        n = min(left, CHUNK)
        yield block[:n]
        left -= n


def multipart_parts(boundary, file_bytes, url):
    yield (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
           f"Content-Type: application/octet-stream\r\n\r\n").encode()
    pattern = bytes(range(256)) * (CHUNK // 256)
    left = file_bytes
    while left > 0:
        n = min(left, CHUNK)
        yield pattern[:n]
        left -= n
    yield (f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n"
           f"{url}\r\n--{boundary}--\r\n").encode()


def upload(service, bounds, name, head_for, parts, total, check_answer):
    tmp_before = sorted(os.listdir(service.tmp))
    fds_before = service.descriptors()
    before = service.rss_kib()
    service.reset_peak_rss()
    started = time.monotonic()
    answer, sent, stopped = send_body(service.port, head_for(total), parts, total)
    took = time.monotonic() - started
    peak = service.peak_rss_kib()
    time.sleep(0.5)
    after = service.rss_kib()
    growth = peak - before
    L.log(f"  {name}: {sent:,} of {total:,} body bytes sent in {took:.1f} s ({stopped}); "
          f"answer {answer.status if answer else None} {answer.body[:80] if answer else b''!r}")
    L.log(f"  {name}: RSS before {L.mib(before):.1f} MiB, peak {L.mib(peak):.1f} MiB "
          f"(+{L.mib(growth):.1f} MiB), after {L.mib(after):.1f} MiB")
    check_answer(answer)
    bounds.check(growth <= ALLOWANCE_KIB,
                 f"{name}: peak RSS growth {L.mib(growth):.1f} MiB (bound: the 32 MiB allowance)")
    tmp_after = sorted(os.listdir(service.tmp))
    bounds.check(tmp_after == tmp_before, f"{name}: temporary directory unchanged "
                                          f"({len(tmp_before)} -> {len(tmp_after)} entries)")
    time.sleep(0.5)
    fds_after = service.descriptors()
    deleted = [os.readlink(f"/proc/{service.pid()}/fd/{fd}")
               for fd in os.listdir(f"/proc/{service.pid()}/fd")
               if "(deleted)" in os.readlink(f"/proc/{service.pid()}/fd/{fd}")]
    bounds.check(not deleted, f"{name}: no open deleted (temporary) file: {deleted}")
    L.log(f"  {name}: descriptors before {fds_before}, after {fds_after}")
    status, _, _ = L.request_once(service.port, "GET", "/l0000")
    bounds.check(status == 302, f"{name}: a normal request afterwards answers {status}")


PIECES_GROWTH_KIB = 256 * 1024
STATIC_GET_BOUND = 1.0


def many_pieces(service, bounds, target, count, size):
    """`count` bodies of `size` bytes of "a&" sent at once to `target`, a
    static GET timed over and over meanwhile."""
    head = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    block = b"a&" * (CHUNK // 2)

    def parts():
        left = size
        while left > 0:
            n = min(left, CHUNK)
            yield block[:n]
            left -= n

    answers = [None] * count
    done = threading.Event()

    def send(i):
        answers[i], _, _ = send_body(service.port, head, parts(), size)

    gets = []

    def time_gets():
        while not done.is_set():
            started = time.monotonic()
            status, _, _ = L.request_once(service.port, "GET", "/static/img/logo.svg", timeout=30)
            gets.append((time.monotonic() - started, status))
            time.sleep(0.02)

    before = service.rss_kib()
    service.reset_peak_rss()
    getter = threading.Thread(target=time_gets)
    getter.start()
    senders = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    started = time.monotonic()
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    took = time.monotonic() - started
    time.sleep(0.2)
    done.set()
    getter.join()
    peak = service.peak_rss_kib()
    growth = peak - before
    statuses = sorted({a.status if a else None for a in answers}, key=str)
    slowest = max((g[0] for g in gets), default=0.0)
    L.log(f"  pieces {target}: {count} x {size:,} bytes in {took:.1f} s, answers {statuses}; "
          f"RSS before {L.mib(before):.1f} MiB, peak {L.mib(peak):.1f} MiB "
          f"(+{L.mib(growth):.1f} MiB); {len(gets)} static GETs, slowest {slowest * 1000:.0f} ms")
    want = 200 if target == "/" else 404
    bounds.check(statuses == [want], f"pieces {target}: every body answered {want}: {statuses}")
    bounds.check(growth <= PIECES_GROWTH_KIB,
                 f"pieces {target}: peak RSS growth {L.mib(growth):.1f} MiB (bound: 256 MiB)")
    bounds.check(all(g[1] == 200 for g in gets), f"pieces {target}: every static GET answered 200")
    bounds.check(slowest < STATIC_GET_BOUND,
                 f"pieces {target}: slowest static GET {slowest * 1000:.0f} ms (bound: 1 s)")


def main():
    binary = sys.argv[1]
    big = L.env_number("BIG_URLENCODED_BYTES", 2 << 30)
    file_bytes = L.env_number("BIG_FILE_BYTES", 100 << 20)
    bounds = L.Bounds("bodies")
    L.log(f"bodies: a url-encoded POST / of {big:,} bytes, a multipart POST / with a "
          f"{file_bytes:,}-byte file part")

    service = L.Service(binary, keep_stdout=False).start()
    try:
        service.wait_until_serving()
        L.seed_links(service.port, 1)

        def urlencoded_head(total):
            return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    f"Content-Type: application/x-www-form-urlencoded\r\n"
                    f"Content-Length: {total}\r\n\r\n").encode()

        def check_urlencoded(answer):
            if not bounds.check(answer is not None and answer.status == 200,
                                f"url-encoded: answered 200 "
                                f"(got {answer.status if answer else 'none'})"):
                return
            m = re.fullmatch(rb'\{"shortURL":"([0-9a-f]{8})"\}', answer.body)
            if not bounds.check(m is not None, f"url-encoded: body is a random name: {answer.body!r}"):
                return
            rows = service.sql("SELECT original_url FROM links WHERE short_url = ?",
                               (m.group(1).decode(),))
            bounds.check(rows == [("",)], f"url-encoded: the stored URL is empty: {rows!r}")

        upload(service, bounds, "url-encoded", urlencoded_head, urlencoded_parts(big), big,
               check_urlencoded)

        boundary = "quorvo-load-boundary-7d1f"
        url = "https://big.example/after-the-file"
        total = sum(len(p) for p in multipart_parts(boundary, file_bytes, url))

        def multipart_head(n):
            return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                    f"Content-Length: {n}\r\n\r\n").encode()

        def check_multipart(answer):
            if not bounds.check(answer is not None and answer.status == 200,
                                f"multipart: answered 200 (got {answer.status if answer else 'none'})"):
                return
            m = re.fullmatch(rb'\{"shortURL":"([0-9a-f]{8})"\}', answer.body)
            if not bounds.check(m is not None, f"multipart: body is a random name: {answer.body!r}"):
                return
            rows = service.sql("SELECT original_url FROM links WHERE short_url = ?",
                               (m.group(1).decode(),))
            bounds.check(rows == [(url,)], f"multipart: the stored URL is the url field: {rows!r}")

        upload(service, bounds, "multipart", multipart_head,
               multipart_parts(boundary, file_bytes, url), total, check_multipart)

        pieces = L.env_number("PIECES_BODIES", 6)
        pieces_bytes = L.env_number("PIECES_BYTES", 10 << 20)
        for target in ("/", "/no/route"):
            many_pieces(service, bounds, target, pieces, pieces_bytes)
        bounds.check(service.alive(), "the service is still running")
        bounds.check("panic recovered" not in service.stderr(), "no recovery report on standard error")
    finally:
        service.stop()
    return bounds.finish()


if __name__ == "__main__":
    L.main_guard(main)
