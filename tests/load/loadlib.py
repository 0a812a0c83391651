"""The load harness shared by the load and fault tiers (tests/load/*.py) and the
load benchmark (bench/run.py): starting the built service in a fresh directory
on a loopback port, a small HTTP/1.1 client, the process figures (CPU seconds,
RSS, descriptors, threads, children) read from /proc, running wrk with a Lua
scenario of lua/, and the bookkeeping of bounds.

Standard library only. Every check talks to 127.0.0.1 and nothing else.
"""

import json
import os
import re
import resource
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "lua")  # the wrk scenarios of the tiers and of the benchmark

# The service's deadlines (src/platform/server.h): the header block, and an
# idle kept-alive connection.
HEADER_DEADLINE = 20.0
IDLE_DEADLINE = 75.0

RECORD_TAG = b"[QRV] "


def env_number(name, default):
    """A numeric setting from the environment (int when it looks like one)."""
    text = os.environ.get(name, "")
    if text == "":
        return default
    return float(text) if "." in text else int(text)


def log(text):
    print(text, flush=True)


def raise_own_file_limit():
    """The clients of these checks hold more than a thousand sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Process figures from /proc


def cpu_seconds(pid):
    """User plus system CPU seconds of a process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, name):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM) in KiB, or a count
    (Threads); 0 when absent."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    """Starts the peak resident size (VmHWM) afresh from the current size; a
    process that has ended is left alone."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def child_pids(pid):
    """The processes whose parent is `pid`."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            found.append(int(entry))
                except OSError:
                    pass
        return found


# ---------------------------------------------------------------------------
# Bounds


class Bounds:
    """Collects each bound with its measured figure; the tier fails when any
    bound fails."""

    def __init__(self, tier):
        self.tier = tier
        self.failed = []

    def check(self, ok, text):
        mark = "ok  " if ok else "FAIL"
        log(f"  [{mark}] {text}")
        if not ok:
            self.failed.append(text)
        return ok

    def finish(self):
        if self.failed:
            log(f"{self.tier}: {len(self.failed)} bound(s) failed")
            return 1
        log(f"{self.tier}: every bound held")
        return 0


# ---------------------------------------------------------------------------
# The service


class Service:
    """The built binary in a fresh working directory, on a free loopback
    port, with its standard output (the request log) and standard error in
    files of that directory."""

    def __init__(self, binary, workdir=None, db_name="links.db", extra_env=None,
                 open_files=None, keep_stdout=True, port=None):
        self.binary = os.path.abspath(binary)
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="quorvo-load-")
        self.db_path = os.path.join(self.dir, db_name)
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.port = port or free_port()
        self.extra_env = dict(extra_env or {})
        self.open_files = open_files
        self.keep_stdout = keep_stdout
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.proc = None
        self.started_at = None

    def env(self):
        env = {
            "PATH": "/usr/bin:/bin",
            "DB_PATH": self.db_path,
            "PORT": str(self.port),
            "TMPDIR": self.tmp,
        }
        env.update(self.extra_env)
        return env

    def start(self):
        """Spawns the process (appending to the log files, so a restart on
        the same directory keeps what the earlier run wrote)."""
        command = [self.binary]
        if self.open_files:
            command = ["prlimit", f"--nofile={self.open_files}:{self.open_files}", "--"] + command
        out = open(self.out_path, "ab") if self.keep_stdout else open(os.devnull, "wb")
        err = open(self.err_path, "ab")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(command, cwd=self.dir, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
        out.close()
        err.close()
        return self

    def wait_until_serving(self, limit=10.0):
        """Seconds from the spawn to the first answer; raises when the
        process ends or does not answer within `limit`."""
        wait_for_answer(self.port, "/__probe__/x", limit, proc=self.proc, stderr=self.stderr)
        return time.monotonic() - self.started_at

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()

    def stop(self):
        self.kill9()
        if self.own_dir and os.environ.get("LOAD_KEEP_DIRS") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)

    def stdout_bytes(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout_size(self):
        return os.path.getsize(self.out_path) if os.path.exists(self.out_path) else 0

    def records_from_offset(self, offset):
        """Standard output from byte `offset` on."""
        with open(self.out_path, "rb") as f:
            f.seek(offset)
            return f.read()

    # -- figures from /proc ------------------------------------------------

    def pid(self):
        return self.proc.pid

    def status_field(self, name):
        return status_kib(self.pid(), name)

    def rss_kib(self):
        return self.status_field("VmRSS")

    def peak_rss_kib(self):
        return self.status_field("VmHWM")

    def reset_peak_rss(self):
        reset_peak_rss(self.pid())

    def threads(self):
        return self.status_field("Threads")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid()}/fd"))

    def sockets(self):
        """Open socket descriptors: the listener and the connections."""
        count = 0
        for fd in os.listdir(f"/proc/{self.pid()}/fd"):
            try:
                if os.readlink(f"/proc/{self.pid()}/fd/{fd}").startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def figures(self):
        return {"rss_kib": self.rss_kib(), "fds": self.descriptors(), "sockets": self.sockets(),
                "threads": self.threads()}

    # -- the database ------------------------------------------------------

    def sql(self, statement, params=()):
        con = sqlite3.connect(self.db_path, timeout=30)
        try:
            return con.execute(statement, params).fetchall()
        finally:
            con.close()

    def integrity(self):
        return self.sql("PRAGMA integrity_check")[0][0]

    def row_count(self):
        return self.sql("SELECT count(*) FROM links")[0][0]


def count_records(chunk):
    """Request-log records in a piece of standard output, and how many of them
    carry failure lines; also the records by status."""
    records = 0
    with_failures = 0
    statuses = {}
    previous_was_record = False
    for line in chunk.split(b"\n"):
        if line.startswith(RECORD_TAG):
            records += 1
            m = re.search(rb"\|\s*(\d{3}) \|", line)
            key = int(m.group(1)) if m else 0
            statuses[key] = statuses.get(key, 0) + 1
            previous_was_record = True
        elif line.startswith(b"Error #01") and previous_was_record:
            with_failures += 1
            previous_was_record = False
        else:
            previous_was_record = False
    return records, with_failures, statuses


# ---------------------------------------------------------------------------
# A small HTTP/1.1 client


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def read_answer(sock, buffered=b"", head_only=False):
    """Reads one answer from `sock`; returns (Answer, leftover bytes). Raises
    ConnectionError when the peer closes before a whole answer."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    answer = Answer(status, headers, b"")
    if head_only or status in (204, 304) or 100 <= status < 200:
        return answer, rest
    length = answer.header("Content-Length")
    if answer.header("Transfer-Encoding") and "chunked" in answer.header("Transfer-Encoding").lower():
        body = b""
        while True:
            while b"\r\n" not in rest:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed inside a chunked body")
                rest += chunk
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed inside a chunk")
                rest += chunk
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
        answer.body = body
        return answer, rest
    if length is not None:
        n = int(length)
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside the body")
            rest += chunk
        answer.body = rest[:n]
        return answer, rest[n:]
    # No length: the body runs to the close.
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    answer.body = rest
    return answer, b""


def format_request(method, target, headers=None, body=b"", host="127.0.0.1"):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host}"]
    for name, value in (headers or []):
        lines.append(f"{name}: {value}")
    if body or method in ("POST", "PUT", "DELETE"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Connection:
    """One kept-alive connection to the service."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.leftover = b""

    def request(self, method, target, headers=None, body=b""):
        self.sock.sendall(format_request(method, target, headers, body))
        answer, self.leftover = read_answer(self.sock, self.leftover, head_only=method == "HEAD")
        return answer

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def request_once(port, method, target, headers=None, body=b"", timeout=5.0):
    """One request on a connection of its own; (status, headers, body)."""
    conn = Connection(port, timeout=timeout)
    try:
        a = conn.request(method, target, (headers or []) + [("Connection", "close")], body)
        return a.status, a.headers, a.body
    finally:
        conn.close()


def wait_for_answer(port, target, limit=10.0, poll=0.005, proc=None, stderr=None):
    """Seconds until a GET of `target` on `port` is answered at all (any
    status), probing every `poll` seconds; raises when `proc` (a Popen) ends
    first, with the end of `stderr()` in the message, or when nothing answers
    within `limit`."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if proc is not None and proc.poll() is not None:
            tail = stderr()[-2000:] if stderr else ""
            raise RuntimeError(f"the service ended with status {proc.returncode}:\n" + tail)
        try:
            status, _, _ = request_once(port, "GET", target, timeout=1.0)
            if status:
                return time.monotonic() - start
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(poll)
    raise RuntimeError(f"nothing answered on port {port} within {limit:.0f} s")


def form_post(conn, url, custom_name=None):
    body = "url=" + percent(url)
    if custom_name is not None:
        body += "&custom_name=" + percent(custom_name)
    return conn.request("POST", "/", [("Content-Type", "application/x-www-form-urlencoded")],
                        body.encode())


def percent(text):
    from urllib.parse import quote
    return quote(text, safe="")


def short_name_of(answer):
    return json.loads(answer.body)["shortURL"]


def seed_links(port, count, prefix="l"):
    """Stores `count` links named prefix0000.. through POST /; their names."""
    conn = Connection(port)
    names = []
    try:
        for i in range(count):
            name = f"{prefix}{i:04d}"
            a = form_post(conn, f"https://example.com/page/{i}", name)
            if a.status != 200:
                raise RuntimeError(f"seeding {name}: {a.status} {a.body!r}")
            names.append(name)
    finally:
        conn.close()
    return names


# ---------------------------------------------------------------------------
# wrk


def scenario_path(script):
    """A wrk scenario's file: in lua/, or beside the tiers for one kept there."""
    path = os.path.join(LUA, script)
    return path if os.path.exists(path) else os.path.join(HERE, script)


def wrk_command(port, script, connections, seconds, args=(), threads=None, path="/",
                headers=(), cores=None):
    """The wrk command line for a Lua scenario (see scenario_path; a path of
    its own is taken as it is), pinned to `cores` when given; `headers` are
    whole header lines, `args` go to the scenario's init()."""
    threads = threads or env_number("WRK_THREADS", min(4, max(2, len(os.sched_getaffinity(0)))))
    threads = min(threads, connections)
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
               "-s", scenario_path(script)]
    for h in headers:
        command += ["-H", h]
    command.append(f"http://127.0.0.1:{port}{path}")
    if args:
        command += ["--"] + [str(a) for a in args]
    if cores:
        command = ["taskset", "-c", ",".join(map(str, cores))] + command
    return command


def wrk_result(stdout, stderr=""):
    """The key=value pairs of the line "RESULT ..." that every scenario's
    done() prints, as a dict of numbers, plus wrk's own text under "text";
    raises when there is no such line."""
    result = {}
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            for pair in line.split()[1:]:
                k, _, v = pair.partition("=")
                result[k] = float(v) if "." in v else int(v)
    if not result:
        raise RuntimeError(f"wrk gave no result: {stdout}\n{stderr}")
    result["text"] = stdout
    return result


def run_wrk(port, script, connections, seconds, args=(), threads=None, echo=True, **options):
    """Runs wrk with a Lua scenario (see wrk_command for `options`) and gives
    its result (see wrk_result); with `echo`, logs the command first."""
    command = wrk_command(port, script, connections, seconds, args, threads, **options)
    if echo:
        log("  $ " + " ".join(command))
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120)
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed ({done.returncode}): {done.stderr}")
    return wrk_result(done.stdout, done.stderr)


def warm_up(port, target, connections=64, seconds=2):
    """A short burst of concurrent GETs, so that the service's pools (event
    loops, store connections) reach their working size before a baseline is
    taken."""
    subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s",
                    f"http://127.0.0.1:{port}{target}"], capture_output=True, timeout=seconds + 60)


def mib(kib):
    return kib / 1024.0


def main_guard(run):
    """Runs a tier's main(), turning an unexpected exception into a failure."""
    raise_own_file_limit()
    try:
        code = run()
    except Exception as e:  # a fault of the check itself, or the service died under it
        import traceback
        traceback.print_exc()
        log(f"FAIL: {e}")
        code = 1
    sys.exit(code)
