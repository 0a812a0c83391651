#!/usr/bin/env python3
"""Quorvo's load benchmark: the service side by side with its ceilings, in one run.

    bench/run.py                 build (Release), measure everything, print the table
    bench/run.py --quick         2 s runs, one repetition: a smoke test of the driver
    bench/run.py --only hits64,mixed64

Absolute figures drift on shared machines, so every figure is set beside a reference measured in
the same run on the same pinned cores:
  * nginx (Debian's) with a generated configuration whose location answers `return 302` to a fixed
    URL, and serves /static/ from the source tree: the ceiling of an HTTP answer on this machine;
  * bench/store_reference.cpp, the service's own INSERT and SELECT statements run straight against
    SQLite with the service's connection settings and no HTTP: the ceiling the store allows;
  * pgbench running the store's INSERT on PostgreSQL, for the scenarios whose links live in a
    PostgreSQL database (a throwaway server from tests/postgres/server.sh).
The servers (Quorvo, nginx, the store reference, pgbench) run on the same two cores, taskset-pinned,
and wrk on the others; with fewer than four cores each gets one core, and the table says so.
PostgreSQL, the database rather than the service under test, gets cores of its own taken from the
load side when there are enough. Each scenario runs a warm-up, then three 10 s repetitions, Quorvo
and its reference taking turns; medians are reported. Needs wrk and nginx
(scripts/install-deps.sh --load), and PostgreSQL's server programs for its scenarios.
"""

import argparse
import glob
import hashlib
import hmac
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import resource

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUA = os.path.join(ROOT, "bench", "lua")

SEEDED_LINKS = 10000
DASHBOARD_USER = "4242"
DASHBOARD_LINKS = 1000
COOKIE_SECRET = "quorvo-bench-cookie-secret"
NGINX_TARGET = "https://example.com/articles/42?ref=bench"
IDLE_CONNECTIONS = 10000
SHORTEN_URL = "https://example.com/bench/article?id=42"  # what lua/shorten.lua posts

PG_SERVER = os.path.join(ROOT, "tests", "postgres", "server.sh")
PG_KEYS = ("pg-hits64", "pg-shorten64", "pg2-hits64", "pg2-shorten64")
# The seeded links of seed.db, as rows of the PostgreSQL store's table (every column bytea; the
# service creates the table): s00000 to s09999, every tenth of the first 10,000 owned by the
# dashboard user, the others by nobody (the empty text, as an anonymous shortening stores).
PG_SEED = f"""TRUNCATE links;
INSERT INTO links (id, original_url, short_url, user_id)
SELECT convert_to(md5('bench-' || i)::uuid::text, 'UTF8'),
       convert_to('https://example.com/articles/' || i || '?ref=bench', 'UTF8'),
       convert_to('s' || lpad(i::text, 5, '0'), 'UTF8'),
       convert_to(CASE WHEN i % {SEEDED_LINKS // DASHBOARD_LINKS} = 0
                        AND i / {SEEDED_LINKS // DASHBOARD_LINKS} < {DASHBOARD_LINKS}
                       THEN '{DASHBOARD_USER}' ELSE '' END, 'UTF8')
FROM generate_series(0, {SEEDED_LINKS - 1}) AS i ORDER BY i;
"""
# The most connections one service instance holds to PostgreSQL, read from its pool, so that the
# pgbench ceiling puts the same number of concurrent inserts on the server as the instances do.
PG_POOL_HEADER = os.path.join(ROOT, "src", "platform", "postgres.h")
# The store's INSERT for pgbench, prepared once per client like the store's; the names are drawn
# from 10^18, so that no run meets a taken one (which would end the pgbench client).
PG_INSERT = """\\set id random(1, 999999999999999999)
\\set name random(1, 999999999999999999)
INSERT INTO links (id, original_url, short_url, user_id) VALUES (:id, :url, :name, '');
"""


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Processes and their figures

def proc_times(pid):
    """User plus system CPU seconds of a process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid, key):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Starts the peak resident size (VmHWM) afresh from the current size."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def children(pid):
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


class Server:
    """A server process (and, for nginx, its workers) whose CPU time and memory are read."""

    def __init__(self, name, popen, port):
        self.name = name
        self.popen = popen
        self.port = port

    def pids(self):
        return [self.popen.pid] + children(self.popen.pid)

    def cpu(self):
        return sum(proc_times(p) for p in self.pids())

    def rss_kib(self):
        return sum(proc_status(p, "VmRSS") for p in self.pids())

    def peak_kib(self):
        return sum(proc_status(p, "VmHWM") for p in self.pids())

    def reset_peak(self):
        for p in self.pids():
            reset_peak(p)

    def profiled_pids(self):
        return [self.popen.pid]

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


class Servers:
    """Several instances of a server measured as one: CPU seconds, RSS and peak RSS summed."""

    def __init__(self, servers):
        self.servers = servers
        self.name = servers[0].name

    def pids(self):
        return [p for s in self.servers for p in s.pids()]

    def cpu(self):
        return sum(s.cpu() for s in self.servers)

    def rss_kib(self):
        return sum(s.rss_kib() for s in self.servers)

    def peak_kib(self):
        return sum(s.peak_kib() for s in self.servers)

    def reset_peak(self):
        for s in self.servers:
            s.reset_peak()

    def profiled_pids(self):
        return [p for s in self.servers for p in s.profiled_pids()]

    def stop(self):
        for s in self.servers:
            s.stop()


def postgres_pool_size():
    """PostgresPool::kMaxConnections as the source states it (16 when it cannot be read)."""
    try:
        with open(PG_POOL_HEADER) as f:
            found = re.search(r"kMaxConnections\s*=\s*(\d+)", f.read())
        if found:
            return int(found.group(1))
    except OSError:
        pass
    log(f"no kMaxConnections in {PG_POOL_HEADER}: pgbench uses 16 clients per instance")
    return 16


def postgres_bindir():
    """The newest installed PostgreSQL's program directory, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                   key=lambda d: [int(x) for x in d.split("/")[-2].split(".") if x.isdigit()])
    found = [d for d in found if os.access(os.path.join(d, "pgbench"), os.X_OK)]
    return found[-1] if found else None


class Postgres:
    """The throwaway PostgreSQL server of the PostgreSQL scenarios (tests/postgres/server.sh) in a
    fresh directory under /tmp (its socket path must stay short), pinned to `cores`, with the
    default durability (fsync and synchronous_commit on). `stop` stops it and removes the
    directory, whatever state `start` left it in."""

    def __init__(self, cores):
        self.cores = cores
        self.bindir = postgres_bindir()
        self.dir = tempfile.mkdtemp(prefix="qrv-pg-", dir="/tmp")
        self.url = None
        self.pid = None

    def start(self):
        done = subprocess.run(["taskset", "-c", ",".join(map(str, self.cores)), PG_SERVER,
                               "start", self.dir], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"PostgreSQL did not start: {done.stdout}{done.stderr}")
        self.url = done.stdout.strip().splitlines()[-1]
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            self.pid = int(f.readline())
        about = subprocess.run([os.path.join(self.bindir, "postgres"), "--version"],
                               capture_output=True, text=True).stdout
        number = re.search(r"\d+(\.\d+)*", about)
        self.version = "PostgreSQL " + (number.group(0) if number else "?")

    def cpu(self):
        """CPU seconds of the postmaster and its backends, those that have ended included."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        own = sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")  # and waited children
        live = 0.0
        for child in children(self.pid):
            try:
                live += proc_times(child)
            except OSError:
                pass  # ended in between: its time is in the postmaster's children's now
        return own + live

    def psql(self, *commands):
        """Runs each command in its own transaction, stopping at the first failure."""
        argv = [os.path.join(self.bindir, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", self.url]
        for c in commands:
            argv += ["-c", c]
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout

    def seed(self):
        """Gives the table `links` the seeded links alone, analysed and checkpointed, so that a
        scenario neither finds the rows of the one before nor pays for writing out the seeding."""
        self.psql(PG_SEED, "VACUUM ANALYZE links", "CHECKPOINT")

    def stop(self, keep_log=None):
        # Interrupting the clean-up would leave a server running: signals wait until it is done.
        blocked = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        try:
            subprocess.run([PG_SERVER, "stop", self.dir], stdout=subprocess.DEVNULL)
            log_file = os.path.join(self.dir, "server.log")
            if keep_log and os.path.exists(log_file):
                shutil.copyfile(log_file, keep_log)
            shutil.rmtree(self.dir, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)


def pinned(cores, argv):
    return ["taskset", "-c", ",".join(map(str, cores))] + argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=1.0):
    """The status of one GET over a fresh connection, or None when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            parts = data.split(b" ", 2)
            return int(parts[1]) if len(parts) > 1 else None
    except OSError:
        return None


def http_answer(port, path, extra_headers="", timeout=5):
    """Status and body of one GET (the body read to the connection's end); `extra_headers` are
    whole header lines, each ending in CRLF."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n{extra_headers}"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def wait_until_answering(port, path, deadline_s=10.0):
    start = time.monotonic()
    while time.monotonic() - start < deadline_s:
        if http_get(port, path, timeout=0.2) is not None:
            return time.monotonic() - start
        time.sleep(0.001)
    raise RuntimeError(f"nothing answers on port {port}")


# ---------------------------------------------------------------------------------------------
# The bench

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.work = tempfile.mkdtemp(prefix="quorvo-bench-", dir=args.work_dir)
        allowed = sorted(os.sched_getaffinity(0))
        self.cpus = len(allowed)
        if len(allowed) >= 4:
            self.server_cores, self.load_cores = allowed[:2], allowed[2:]
        else:
            self.server_cores = allowed[:1]
            self.load_cores = allowed[1:2] or allowed[:1]
        self.wrk_threads = min(4, len(self.load_cores)) if len(self.load_cores) >= 1 else 1
        # PostgreSQL is the database, not the service under test: it gets cores of its own from
        # the load side when enough are left for wrk, and shares wrk's otherwise. Its scenarios
        # run wrk (and the nginx reference's wrk) on the load cores that remain.
        if len(self.load_cores) >= 4:
            self.pg_cores, self.pg_load_cores = self.load_cores[:2], self.load_cores[2:]
        elif len(self.load_cores) >= 2:
            self.pg_cores, self.pg_load_cores = self.load_cores[:1], self.load_cores[1:]
        else:
            self.pg_cores = self.pg_load_cores = self.load_cores
        self.pg = None
        self.pg_info = None
        self.results = []
        self.notes = []
        self.nginx = None
        self.seed_db = os.path.join(self.work, "seed.db")
        self.runs = 0

    # Pinning ---------------------------------------------------------------------------------

    def on_server_cores(self, argv):
        return pinned(self.server_cores, argv)

    def on_load_cores(self, argv):
        return pinned(self.load_cores, argv)

    # Building --------------------------------------------------------------------------------

    def compile(self):
        log(f"building Release into {self.build}")
        subprocess.run(["cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DQUORVO_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", self.build, "quorvo", "quorvo_store_reference",
                        "quorvo_bench", "quorvo_flush_cost"], check=True, stdout=subprocess.DEVNULL)
        self.flush_cost_program = os.path.join(self.build, "bench", "quorvo_flush_cost")
        self.quorvo = os.path.join(self.build, "quorvo")
        self.reference = os.path.join(self.build, "bench", "quorvo_store_reference")

    def seed(self):
        subprocess.run([self.reference, "seed", self.seed_db, str(SEEDED_LINKS), DASHBOARD_USER,
                        str(DASHBOARD_LINKS)], check=True)

    def fresh_db(self):
        self.runs += 1
        path = os.path.join(self.work, f"run{self.runs}.db")
        shutil.copyfile(self.seed_db, path)
        return path

    # Servers ---------------------------------------------------------------------------------

    def start_quorvo(self, db=None, cores=None, extra_env=None):
        """Starts the service on `db` (a file, or a PostgreSQL URL) pinned to `cores` (the server
        cores unless given), with `extra_env` added to its environment, and waits until it
        answers."""
        db = db or self.fresh_db()
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GITHUB_", "COOKIE_"))}
        env.update(DB_PATH=db, PORT=str(port), COOKIE_SECRET=COOKIE_SECRET,
                   GITHUB_CLIENT_ID="bench", GITHUB_CLIENT_SECRET="bench",
                   GITHUB_REDIRECT_URL=f"http://127.0.0.1:{port}/callback")
        env.update(extra_env or {})
        cwd = os.path.join(self.work, "quorvo-cwd")  # no .env there
        os.makedirs(cwd, exist_ok=True)
        out = open(os.path.join(self.work, "quorvo-requests.log"), "ab")
        err = open(os.path.join(self.work, "quorvo-stderr.log"), "ab")
        started = time.monotonic()
        popen = subprocess.Popen(pinned(cores or self.server_cores, [self.quorvo]), env=env,
                                 cwd=cwd, stdout=out, stderr=err)
        out.close()
        err.close()
        server = Server("quorvo", popen, port)
        try:
            wait_until_answering(port, "/s00000")
        except BaseException:
            server.stop()
            raise
        server.startup_s = time.monotonic() - started
        return server

    def start_nginx(self):
        port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        workers = len(self.server_cores)
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}worker_processes {workers};
daemon off;
pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
    access_log {self.work}/nginx-access.log;
    client_body_temp_path {self.work}/nginx-body;
    proxy_temp_path {self.work}/nginx-proxy;
    fastcgi_temp_path {self.work}/nginx-fastcgi;
    uwsgi_temp_path {self.work}/nginx-uwsgi;
    scgi_temp_path {self.work}/nginx-scgi;
    keepalive_requests 100000000;
    keepalive_timeout 75s;
    types {{ image/svg+xml svg; }}
    server {{
        listen 127.0.0.1:{port};
        location /static/ {{ root {ROOT}; }}
        location / {{ return 302 {NGINX_TARGET}; }}
    }}
}}
""")
        popen = subprocess.Popen(self.on_server_cores(["nginx", "-c", conf, "-p", self.work]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server("nginx", popen, port)
        wait_until_answering(port, "/")
        time.sleep(0.2)  # let the workers come up
        return server

    # Load ------------------------------------------------------------------------------------

    def wrk_argv(self, port, script, connections, seconds, path="/", script_args=(), headers=(),
                 threads=None, cores=None):
        cores = cores or self.load_cores
        threads = threads or min(self.wrk_threads, len(cores), connections)
        argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                "--timeout", "10s", "-s", os.path.join(LUA, script)]
        for h in headers:
            argv += ["-H", h]
        argv.append(f"http://127.0.0.1:{port}{path}")
        if script_args:
            argv += ["--"] + list(script_args)
        return pinned(cores, argv)

    def wrk(self, port, script, connections, seconds, **options):
        """One wrk run (on the load cores unless `cores` says otherwise) and its figures."""
        done = subprocess.run(self.wrk_argv(port, script, connections, seconds, **options),
                              capture_output=True, text=True)
        return wrk_figures(done.stdout, done.stderr)

    def wrk_split(self, ports, script, connections, seconds, cores, **options):
        """wrk against each port at once, the connections and `cores` shared out evenly, and
        the figures of all: requests, rates and errors summed, latency percentiles and the
        duration the worst of any."""
        n = len(ports)
        shares = [cores[i * len(cores) // n:(i + 1) * len(cores) // n] for i in range(n)]
        if len(cores) < n:
            shares = [cores] * n
        outputs = []
        running = []
        try:
            for port, share in zip(ports, shares):
                running.append(subprocess.Popen(
                    self.wrk_argv(port, script, connections // n, seconds, cores=share,
                                  **options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True))
            for w in running:
                outputs.append(w.communicate())
        finally:
            for w in running:
                if w.poll() is None:
                    w.kill()
                    w.wait()
        parts = [wrk_figures(out, err) for out, err in outputs]
        merged = {}
        for k in parts[0]:
            values = [p.get(k, 0) for p in parts]
            if k.endswith("_us") or k == "seconds":
                merged[k] = max(values)
            else:
                merged[k] = sum(values)
        merged["parts"] = parts
        return merged

    def measured(self, server, run, profile=None):
        """Runs `run` against `server`, adding the server's CPU seconds and peak RSS to it; with
        `profile`, under perf record, whose report's top entries go to that file's side."""
        server.reset_peak()
        perf = None
        if profile:
            perf = subprocess.Popen(["perf", "record", "-F", "1999", "-g", "-p",
                                     ",".join(map(str, server.profiled_pids())), "-o", profile],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        before = server.cpu()
        figures = run()
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
            self.perf_report(profile)
        figures["cpu_s"] = server.cpu() - before
        figures["peak_rss_kib"] = server.peak_kib()
        return figures

    def perf_report(self, data):
        top = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                              "--percent-limit", "0.7", "-g", "none", "--sort", "dso,symbol"],
                             capture_output=True, text=True).stdout
        lines = [" ".join(l.split()) for l in top.splitlines()
                 if l.strip() and not l.startswith("#")]
        with open(data + ".txt", "w") as f:
            f.write("\n".join(lines) + "\n")
        log(f"profile: {data}.txt")
        for l in lines[:25]:
            log("  " + l)

    def store_reference(self, mode, seconds, *extra):
        argv = self.on_server_cores([self.reference, mode, extra[0], str(seconds)] +
                                    [str(e) for e in extra[1:]])
        done = subprocess.run(argv, capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            if line.startswith("QRVREF "):
                r = json.loads(line[len("QRVREF "):])
                r["rps"] = r["rate"]
                return r
        raise RuntimeError(f"store reference gave no result: {done.stdout}{done.stderr}")

    # Scenarios -------------------------------------------------------------------------------

    def scenarios(self):
        cookie = f"Cookie: user_id={DASHBOARD_USER}.{self.cookie_code()}"
        # name, connections, the Quorvo load, the reference (name, how it runs), notes
        return [
            ("hits64", "redirect hits", 64,
             lambda q, s: self.wrk(q.port, "redirect.lua", 64, s),
             ("nginx 302", lambda n, s: self.wrk(n.port, "redirect.lua", 64, s))),
            ("hits256", "redirect hits", 256,
             lambda q, s: self.wrk(q.port, "redirect.lua", 256, s),
             ("nginx 302", lambda n, s: self.wrk(n.port, "redirect.lua", 256, s))),
            ("miss64", "redirect misses (404)", 64,
             lambda q, s: self.wrk(q.port, "miss.lua", 64, s),
             ("nginx 302", lambda n, s: self.wrk(n.port, "miss.lua", 64, s, script_args=["302"]))),
            ("home64", "GET / (home page)", 64,
             lambda q, s: self.wrk(q.port, "get.lua", 64, s, path="/"),
             ("nginx 302", lambda n, s: self.wrk(n.port, "get.lua", 64, s, path="/"))),
            ("static64", "GET /static/img/hero.svg", 64,
             lambda q, s: self.wrk(q.port, "get.lua", 64, s, path="/static/img/hero.svg"),
             ("nginx file", lambda n, s: self.wrk(n.port, "get.lua", 64, s,
                                                  path="/static/img/hero.svg"))),
            ("shorten1", "POST / shortening", 1,
             lambda q, s: self.wrk(q.port, "shorten.lua", 1, s),
             ("SQLite insert", "insert")),
            ("shorten16", "POST / shortening", 16,
             lambda q, s: self.wrk(q.port, "shorten.lua", 16, s),
             ("SQLite insert", "insert")),
            ("shorten64", "POST / shortening", 64,
             lambda q, s: self.wrk(q.port, "shorten.lua", 64, s),
             ("SQLite insert", "insert")),
            ("mixed64", "mixed 90 % GET / 10 % POST", 64,
             lambda q, s: self.wrk(q.port, "mixed.lua", 64, s, threads=64),
             ("nginx 302", lambda n, s: self.wrk(n.port, "mixed.lua", 64, s, threads=64))),
            ("dashboard16", "dashboard, 1,000 links", 16,
             lambda q, s: self.wrk(q.port, "get.lua", 16, s, path="/dashboard", headers=[cookie]),
             ("SQLite list", "list")),
        ]

    def cookie_code(self):
        return hmac.new(COOKIE_SECRET.encode(), DASHBOARD_USER.encode(), hashlib.sha256).hexdigest()

    def take_turns(self, key, run_ours, run_ref):
        """A warm-up of both, then the repetitions with Quorvo and its reference taking turns;
        the first of Quorvo's is profiled when --perf asks. Both lists of figures."""
        a = self.args
        log(f"[{key}] warm-up")
        run_ours(a.warmup)
        run_ref(a.warmup)
        ours, theirs = [], []
        for rep in range(a.reps):
            log(f"[{key}] repetition {rep + 1}/{a.reps}")
            profile = None
            if a.perf and rep == 0:
                profile = os.path.join(self.work, f"perf-{key}.data")
            ours.append(run_ours(a.seconds, profile))
            theirs.append(run_ref(a.seconds))
        return ours, theirs

    def run_scenario(self, key, title, connections, load, reference):
        quorvo = self.start_quorvo()
        try:
            if key == "home64":
                status, body = http_answer(quorvo.port, "/")
                if status != 200:
                    note = (f"GET / skipped: the service answers {status} "
                            f"({body[:40].decode(errors='replace')!r}); the home page route is "
                            "not registered yet")
                    log(note)
                    self.notes.append(note)
                    return
            if key == "dashboard16":
                status, body = http_answer_cookie(quorvo.port, "/dashboard",
                                                  f"user_id={DASHBOARD_USER}.{self.cookie_code()}")
                if status != 200:
                    raise RuntimeError(f"dashboard answers {status}")
            ref_name, ref_how = reference
            ref_db = None
            if isinstance(ref_how, str):
                ref_db = self.fresh_db()

            def run_ref(seconds):
                if ref_how == "insert":
                    return self.store_reference("insert", seconds, ref_db)
                if ref_how == "list":
                    return self.store_reference("list", seconds, ref_db, DASHBOARD_USER)
                return self.measured(self.nginx, lambda: ref_how(self.nginx, seconds))

            ours, theirs = self.take_turns(
                key, lambda seconds, profile=None: self.measured(
                    quorvo, lambda: load(quorvo, seconds), profile), run_ref)
            self.results.append({"key": key, "title": title, "connections": connections,
                                 "quorvo": median_of(ours), "reference_name": ref_name,
                                 "reference": median_of(theirs), "quorvo_runs": ours,
                                 "reference_runs": theirs})
        finally:
            quorvo.stop()

    # Click counting --------------------------------------------------------------------------

    def run_clicks_scenario(self):
        """clicks64: redirect hits with QUORVO_CLICKS=1, beside the same service with counting
        off and nginx, the three taking turns in each repetition on the same cores."""
        key = "clicks64"
        on = self.start_quorvo(extra_env={"QUORVO_CLICKS": "1"})
        off = self.start_quorvo()
        try:
            def load(server, seconds, profile=None):
                return self.measured(server, lambda: self.wrk(server.port, "redirect.lua", 64,
                                                              seconds), profile)

            a = self.args
            log(f"[{key}] warm-up")
            for server in (on, off, self.nginx):
                load(server, a.warmup)
            runs = {"on": [], "off": [], "nginx": []}
            for rep in range(a.reps):
                log(f"[{key}] repetition {rep + 1}/{a.reps}")
                profile = os.path.join(self.work, f"perf-{key}.data") if a.perf and rep == 0 \
                    else None
                runs["on"].append(load(on, a.seconds, profile))
                runs["off"].append(load(off, a.seconds))
                runs["nginx"].append(load(self.nginx, a.seconds))
            self.results.append({"key": key, "title": "redirect hits, counting clicks",
                                 "connections": 64, "quorvo": median_of(runs["on"]),
                                 "beside": [{"name": "counting off",
                                             "figures": median_of(runs["off"])}],
                                 "reference_name": "nginx 302",
                                 "reference": median_of(runs["nginx"]),
                                 "quorvo_runs": runs["on"], "reference_runs": runs["nginx"]})
        finally:
            on.stop()
            off.stop()

    def flush_cost(self):
        """One flush of 100,000 distinct links' counts into a fresh SQLite file, on the server
        cores: wall and CPU seconds, once as inserts and once as updates."""
        db = os.path.join(self.work, "flush.db")
        done = subprocess.run(self.on_server_cores([self.flush_cost_program, db, "100000"]),
                              capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            if line.startswith("QRVFLUSH "):
                return json.loads(line[len("QRVFLUSH "):])
        raise RuntimeError(f"flush cost gave no result: {done.stdout}{done.stderr}")

    # PostgreSQL ------------------------------------------------------------------------------

    def pg_scenarios(self):
        # name, title, Quorvo instances (sharing the database), what the load does
        return [
            ("pg-hits64", "redirect hits, PostgreSQL", 1, "hits"),
            ("pg-shorten64", "POST / shortening, PostgreSQL", 1, "shorten"),
            ("pg2-hits64", "redirect hits, PostgreSQL, 2 instances", 2, "hits"),
            ("pg2-shorten64", "POST / shortening, PostgreSQL, 2 instances", 2, "shorten"),
        ]

    def postgres(self):
        """The PostgreSQL server, started on first use, holding the table the service creates."""
        if self.pg is None:
            self.pg = Postgres(self.pg_cores)
            log(f"starting PostgreSQL on cores {self.pg_cores}")
            self.pg.start()
            self.start_quorvo(self.pg.url).stop()  # the service creates its table at start-up
            with open(os.path.join(self.work, "pg-insert.sql"), "w") as f:
                f.write(PG_INSERT)
            self.pg_pool = postgres_pool_size()
            self.pg_info = {"version": self.pg.version, "cores": self.pg_cores,
                            "pool": self.pg_pool,
                            "own_cores": self.pg_cores != self.pg_load_cores,
                            "load_cores": self.pg_load_cores,
                            "wrk_threads": min(4, len(self.pg_load_cores)),
                            "filesystem": subprocess.run(
                                ["stat", "-f", "-c", "%T", self.pg.dir], capture_output=True,
                                text=True).stdout.strip()}
        return self.pg

    def stop_postgres(self):
        if self.pg is not None:
            pg, self.pg = self.pg, None
            keep = os.path.join(self.work, "postgres-server.log") if self.args.keep else None
            pg.stop(keep_log=keep)

    def with_pg_cpu(self, run):
        """Runs `run`, adding the PostgreSQL server's CPU seconds to its figures."""
        before = self.pg.cpu()
        figures = run()
        figures["pg_cpu_s"] = self.pg.cpu() - before
        return figures

    def pg_load(self, ports, kind, seconds):
        """wrk at 64 connections on the PostgreSQL scenarios' load cores; with several ports,
        one wrk per port, the connections and cores shared out. Shortenings count every answer
        but 200 as an error."""
        script, script_args = ("redirect.lua", ()) if kind == "hits" else ("shorten.lua", ("200",))
        if len(ports) == 1:
            return self.wrk(ports[0], script, 64, seconds, script_args=script_args,
                            cores=self.pg_load_cores)
        return self.wrk_split(ports, script, 64, seconds, self.pg_load_cores,
                              script_args=script_args)

    def pgbench_insert(self, seconds, clients):
        """The PostgreSQL insert ceiling: pgbench with `clients` clients running the store's
        INSERT, prepared, on the server cores; its figures as the store reference gives them (CPU
        seconds and peak RSS are pgbench's, the latencies its per-transaction log's)."""
        self.runs += 1
        prefix = os.path.join(self.work, f"pgbench{self.runs}")
        argv = self.on_server_cores([
            os.path.join(self.pg.bindir, "pgbench"), "-n", "-M", "prepared",
            "-f", os.path.join(self.work, "pg-insert.sql"), "-D", f"url={SHORTEN_URL}",
            "-c", str(clients), "-j", str(min(clients, len(self.server_cores))),
            "-T", str(max(1, round(seconds))),
            "-l", f"--log-prefix={prefix}", self.pg.url])
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            popen = subprocess.Popen(argv, stdout=out, stderr=err)
            try:
                _, status, usage = os.wait4(popen.pid, 0)  # taskset has become pgbench
            except BaseException:
                popen.kill()
                popen.wait()
                raise
            popen.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        latencies = []
        for name in glob.glob(glob.escape(prefix) + ".*"):
            with open(name) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 3 and fields[2].isdigit():
                        latencies.append(int(fields[2]))
            os.remove(name)
        tps = re.search(r"^tps = ([0-9.]+)", stdout, re.M)
        if not tps or not latencies:
            raise RuntimeError(f"pgbench gave no result: {stdout}{stderr}")
        failed = re.search(r"^number of failed transactions: (\d+)", stdout, re.M)
        aborted = stderr.count("aborted in command")  # a client that fails stops for good
        if aborted:
            log(f"pgbench: {aborted} clients aborted: {stderr.strip().splitlines()[0]}")
        latencies.sort()

        def percentile(p):
            return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))]

        return {"requests": len(latencies), "seconds": max(1, round(seconds)),
                "rps": float(tps.group(1)), "p50_us": percentile(50), "p99_us": percentile(99),
                "errors": (int(failed.group(1)) if failed else 0) + aborted,
                "aborted_clients": aborted, "cpu_s": usage.ru_utime + usage.ru_stime,
                "peak_rss_kib": usage.ru_maxrss}

    def run_pg_scenario(self, key, title, instances, kind):
        """A scenario on the PostgreSQL store: `instances` services sharing the freshly seeded
        database, each on a server core of its own when there are two, against nginx (hits)
        or the pgbench insert ceiling (shortenings), taking turns; shortenings are also set
        beside the SQLite store's shorten64 figures of this run."""
        pg = self.postgres()
        pg.seed()
        servers = []
        try:
            for i in range(instances):
                cores = self.server_cores if instances == 1 else \
                    [self.server_cores[i % len(self.server_cores)]]
                servers.append(self.start_quorvo(pg.url, cores))
            quorvo = servers[0] if instances == 1 else Servers(servers)
            ports = [s.port for s in servers]

            def run_ours(seconds, profile=None):
                return self.with_pg_cpu(lambda: self.measured(
                    quorvo, lambda: self.pg_load(ports, kind, seconds), profile))

            if kind == "hits":
                ref_name = "nginx 302"

                def run_ref(seconds):
                    return self.with_pg_cpu(lambda: self.measured(
                        self.nginx,
                        lambda: self.pg_load([self.nginx.port] * instances, kind, seconds)))
            else:
                # As many inserting clients as the instances hold connections: 64 pgbench
                # clients on the database's two cores insert less than 16 or 32 do.
                clients = self.pg_pool * instances
                ref_name = f"pgbench -c {clients}"

                def run_ref(seconds):
                    return self.with_pg_cpu(lambda: self.pgbench_insert(seconds, clients))

            ours, theirs = self.take_turns(key, run_ours, run_ref)
            result = {"key": key, "title": title, "connections": 64, "instances": instances,
                      "quorvo": median_of(ours), "reference_name": ref_name,
                      "reference": median_of(theirs), "quorvo_runs": ours,
                      "reference_runs": theirs}
            sqlite = next((r for r in self.results if r["key"] == "shorten64"), None)
            if kind == "shorten" and sqlite:
                result["beside"] = [{"name": "Quorvo SQLite", "key": "shorten64",
                                     "figures": sqlite["quorvo"]}]
            self.results.append(result)
        finally:
            for s in servers:
                s.stop()

    # Memory and start-up ---------------------------------------------------------------------

    def memory_and_startup(self):
        db = self.fresh_db()
        startups = []
        for _ in range(5):
            q = self.start_quorvo(db)
            startups.append(q.startup_s)
            q.stop()
        q = self.start_quorvo(db)
        try:
            time.sleep(0.5)
            idle = q.rss_kib()
            self.wrk(q.port, "redirect.lua", 256, max(2, self.args.warmup))
            time.sleep(1.0)
            idle_after = q.rss_kib()
            held, conn_rss = hold_idle_connections(q, IDLE_CONNECTIONS)
        finally:
            q.stop()
        nginx_held, nginx_rss = hold_idle_connections(self.nginx, IDLE_CONNECTIONS, path="/")
        self.memory = {"startup_ms": statistics.median(startups) * 1000,
                       "startup_runs_ms": [s * 1000 for s in startups],
                       "idle_rss_kib": idle, "idle_after_load_rss_kib": idle_after,
                       "idle_connections": held, "connections_rss_kib": conn_rss,
                       "nginx_idle_connections": nginx_held, "nginx_connections_rss_kib": nginx_rss,
                       "nginx_idle_rss_kib": self.nginx_idle_kib}

    # The whole run ---------------------------------------------------------------------------

    def wanted(self):
        """The scenario keys --only names (None: all), checked, with shorten64 added to a
        PostgreSQL shortening, whose figures are set beside it; exits when PostgreSQL is
        missing for a scenario that --only names."""
        keys = [k for k, *_ in self.scenarios()] + ["clicks64", "flush"] + list(PG_KEYS) + \
            ["lookup", "memory"]
        wanted = set(self.args.only.split(",")) if self.args.only else None
        if wanted:
            unknown = sorted(wanted - set(keys))
            if unknown:
                sys.exit(f"unknown scenario keys {', '.join(unknown)}; keys: {' '.join(keys)}")
            if wanted & {"pg-shorten64", "pg2-shorten64"} and "shorten64" not in wanted:
                log("shorten64 runs too: the PostgreSQL shortening figures stand beside it")
                wanted.add("shorten64")
        if not wanted or wanted & set(PG_KEYS):
            missing = None
            if not postgres_bindir():
                missing = "PostgreSQL's server programs are missing (apt-get install postgresql)"
            elif os.geteuid() == 0 and not shutil.which("runuser"):
                missing = "runuser is missing (util-linux): root runs PostgreSQL as postgres"
            if missing and wanted:
                sys.exit(missing)
            if missing:
                note = f"PostgreSQL scenarios skipped: {missing}"
                log(note)
                self.notes.append(note)
                self.pg_missing = True
        return wanted

    def run(self):
        self.pg_missing = False
        wanted = self.wanted()
        self.compile()
        self.seed()
        self.nginx = self.start_nginx()
        self.nginx_idle_kib = self.nginx.rss_kib()
        try:
            for key, title, conns, load, ref in self.scenarios():
                if wanted and key not in wanted:
                    continue
                self.run_scenario(key, title, conns, load, ref)
            if not wanted or "clicks64" in wanted:
                self.run_clicks_scenario()
            self.flush = None
            if not wanted or "flush" in wanted:
                self.flush = self.flush_cost()
            try:
                for key, title, instances, kind in self.pg_scenarios():
                    if self.pg_missing or (wanted and key not in wanted):
                        continue
                    self.run_pg_scenario(key, title, instances, kind)
            finally:
                self.stop_postgres()
            self.lookup_ceiling = None
            if not wanted or "lookup" in wanted:
                runs = [self.store_reference("lookup", self.args.seconds, self.seed_db,
                                             len(self.server_cores), SEEDED_LINKS)
                        for _ in range(self.args.reps)]
                self.lookup_ceiling = median_of(runs)
            self.memory = None
            if not wanted or "memory" in wanted:
                self.memory_and_startup()
        finally:
            self.nginx.stop()
        self.print_table()
        out = self.args.json or os.path.join(self.work, "results.json")
        with open(out, "w") as f:
            json.dump({"machine": self.machine(), "results": self.results,
                       "lookup_ceiling": self.lookup_ceiling, "memory": self.memory,
                       "flush": self.flush,
                       "notes": self.notes}, f, indent=2)
        if not self.args.keep:
            for name in os.listdir(self.work):
                path = os.path.join(self.work, name)
                if name.endswith((".db", ".db-journal", ".log", ".data", ".sql")) and \
                        os.path.isfile(path):
                    os.remove(path)
                if name == "quorvo-cwd" or (name.startswith("nginx-") and os.path.isdir(path)):
                    shutil.rmtree(path, ignore_errors=True)
            if os.path.exists(os.path.join(self.work, "nginx.conf")):
                os.remove(os.path.join(self.work, "nginx.conf"))
            if not os.listdir(self.work):
                os.rmdir(self.work)  # the figures went to --json
            log(f"figures in {out}")
        else:
            log(f"figures in {out}; databases, logs and profiles in {self.work}")

    def machine(self):
        fs = subprocess.run(["stat", "-f", "-c", "%T", self.work], capture_output=True,
                            text=True).stdout.strip()
        return {"cpus": self.cpus, "server_cores": self.server_cores,
                "load_cores": self.load_cores, "wrk_threads": self.wrk_threads,
                "filesystem": fs, "seconds": self.args.seconds, "reps": self.args.reps,
                "kernel": os.uname().release, "postgres": self.pg_info}

    # The table -------------------------------------------------------------------------------

    def print_table(self):
        m = self.machine()
        pin = "two pinned cores" if len(self.server_cores) == 2 else \
            "ONE pinned core each (fewer than four cores)"
        print(f"\nQuorvo load benchmark: {m['cpus']} usable cores; servers on cores "
              f"{m['server_cores']} ({pin}), wrk on {m['load_cores']} with {m['wrk_threads']} "
              f"threads; database on {m['filesystem']}; {m['reps']} x {m['seconds']} s, medians")
        if self.pg_info:
            pg = self.pg_info
            where = "cores of its own" if pg["own_cores"] else "cores shared with wrk"
            print(f"{pg['version']} on cores {pg['cores']} ({where}), default durability "
                  f"(fsync, synchronous_commit on), data on {pg['filesystem']}; in its scenarios "
                  f"wrk on {pg['load_cores']} with {pg['wrk_threads']} threads; pgbench on the "
                  f"server cores with {pg['pool']} clients per instance (an instance's most "
                  f"connections); 2 instances: one per server core, two wrk of 32 connections "
                  f"(req/s, errors, CPU and peak RSS summed; p50 and p99 the worse)")
        print()
        head = ["scenario", "conns", "server", "req/s", "p50 ms", "p99 ms", "errors", "CPU s",
                "peak MiB"]
        rows = []
        for r in self.results:
            q = r["quorvo"]
            rows.append([r["title"], str(r["connections"]), "Quorvo", f"{q['rps']:,.0f}",
                         ms(q["p50_us"]), ms(q["p99_us"]), f"{q['errors']:.0f}",
                         f"{q['cpu_s']:.2f}", mib(q["peak_rss_kib"])])
            # Each figure it stands beside, then the reference, each followed by Quorvo's ratio
            # to it.
            others = [(b["name"], b["figures"]) for b in r.get("beside", [])]
            for name, f in others + [(r["reference_name"], r["reference"])]:
                rows.append(["", "", name, f"{f['rps']:,.0f}", ms(f["p50_us"]),
                             ms(f["p99_us"]), f"{f['errors']:.0f}", f"{f['cpu_s']:.2f}",
                             mib(f["peak_rss_kib"])])
                rows.append(["", "", "ratio", ratio(q["rps"], f["rps"]),
                             ratio(q["p50_us"], f["p50_us"]), ratio(q["p99_us"], f["p99_us"]),
                             "", ratio(q["cpu_s"], f["cpu_s"]),
                             ratio(q["peak_rss_kib"], f["peak_rss_kib"])])
        print_rows(head, rows)
        if self.lookup_ceiling:
            c = self.lookup_ceiling
            print(f"\nSQLite lookup ceiling ({len(self.server_cores)} threads, no HTTP): "
                  f"{c['rps']:,.0f} lookups/s, p50 {ms(c['p50_us'])} ms, p99 {ms(c['p99_us'])} ms")
        for r in self.results:
            q = r["quorvo"]
            if r["key"] == "mixed64":
                print(f"mixed: {q['redirects']:,.0f} redirects (p50 {ms(q['redirect_p50_us'])} ms, "
                      f"p99 {ms(q['redirect_p99_us'])} ms), {q['shortenings']:,.0f} shortenings "
                      f"(p50 {ms(q['shorten_p50_us'])} ms, p99 {ms(q['shorten_p99_us'])} ms), "
                      f"{q['locked']:.0f} \"database is locked\"")
            if r["key"].startswith("shorten"):
                print(f"{r['key']}: {q['locked']:.0f} \"database is locked\" answers")
            if r["key"] in PG_KEYS:
                f = r["reference"]
                line = f"{r['key']}: PostgreSQL server CPU {q['pg_cpu_s']:.2f} s"
                if "shorten" in r["key"]:
                    line += (f" ({f['pg_cpu_s']:.2f} s under pgbench); "
                             f"{q['no_connection']:.0f} \"no free database connection\" answers")
                print(line)
        if self.flush:
            f = self.flush
            print(f"\none flush of {f['links']:,} distinct links' click counts (SQLite): "
                  f"{f['insert_wall_s'] * 1000:.0f} ms, {f['insert_cpu_s'] * 1000:.0f} ms CPU as "
                  f"new rows; {f['update_wall_s'] * 1000:.0f} ms, {f['update_cpu_s'] * 1000:.0f} ms "
                  f"CPU adding to stored ones")
        if self.memory:
            mem = self.memory
            print(f"\nstart-up to the first answered request (existing database): "
                  f"{mem['startup_ms']:.1f} ms (median of 5)")
            print(f"idle RSS: {mib(mem['idle_rss_kib'])} MiB fresh, "
                  f"{mib(mem['idle_after_load_rss_kib'])} MiB after load "
                  f"(nginx, all processes: {mib(mem['nginx_idle_rss_kib'])} MiB)")
            print(f"{mem['idle_connections']:,} open idle connections: "
                  f"{mib(mem['connections_rss_kib'])} MiB "
                  f"(nginx, {mem['nginx_idle_connections']:,}: "
                  f"{mib(mem['nginx_connections_rss_kib'])} MiB)")
        for note in self.notes:
            print(f"note: {note}")
        self.print_bars()

    def print_bars(self):
        by = {r["key"]: r for r in self.results}
        bars = []

        def bar(text, ok):
            bars.append((text, ok))

        for key in ("hits64", "hits256"):
            if key in by:
                q, f = by[key]["quorvo"], by[key]["reference"]
                bar(f"{key}: req/s >= 50 % of nginx ({ratio(q['rps'], f['rps'])})",
                    q["rps"] >= 0.5 * f["rps"])
                bar(f"{key}: p99 <= 2 x nginx ({ratio(q['p99_us'], f['p99_us'])})",
                    q["p99_us"] <= 2 * f["p99_us"])
                bar(f"{key}: zero errors ({q['errors']:.0f})", q["errors"] == 0)
        if "clicks64" in by:
            q, off = by["clicks64"]["quorvo"], by["clicks64"]["beside"][0]["figures"]
            bar(f"clicks64: req/s >= 95 % of counting off ({ratio(q['rps'], off['rps'])})",
                q["rps"] >= 0.95 * off["rps"])
            bar(f"clicks64: zero errors ({q['errors']:.0f})", q["errors"] == 0)
        for key in ("shorten1", "shorten16", "shorten64"):
            if key in by:
                q, f = by[key]["quorvo"], by[key]["reference"]
                bar(f"{key}: req/s >= 80 % of the SQLite single-writer insert rate "
                    f"({ratio(q['rps'], f['rps'])})", q["rps"] >= 0.8 * f["rps"])
        if "shorten64" in by:
            q = by["shorten64"]["quorvo"]
            bar(f"shorten64: zero \"database is locked\" ({q['locked']:.0f})", q["locked"] == 0)
        if "mixed64" in by:
            q = by["mixed64"]["quorvo"]
            bar(f"mixed64: zero errors ({q['errors']:.0f})", q["errors"] == 0)
            bar(f"mixed64: redirect p99 < 20 ms ({ms(q['redirect_p99_us'])} ms)",
                q["redirect_p99_us"] < 20000)
        if self.memory:
            mem = self.memory
            bar(f"idle RSS < 16 MiB ({mib(mem['idle_rss_kib'])} MiB)",
                mem["idle_rss_kib"] < 16 * 1024)
            bar(f"{mem['idle_connections']:,} idle connections < 150 MiB "
                f"({mib(mem['connections_rss_kib'])} MiB)",
                mem["connections_rss_kib"] < 150 * 1024)
            bar(f"start-up < 100 ms ({mem['startup_ms']:.1f} ms)", mem["startup_ms"] < 100)
        print("\nbars:")
        for text, ok in bars:
            print(f"  {'PASS' if ok else 'MISS'}  {text}")


def http_answer_cookie(port, path, cookie):
    return http_answer(port, path, f"Cookie: {cookie}\r\n", timeout=10)


def hold_idle_connections(server, count, path="/s00001"):
    """Opens `count` connections, has each answer one request, and gives how many are held open
    and the server's resident size while they are."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(count, hard - 200)
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    socks = []
    try:
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", server.port))
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
            if i % 500 == 499:
                drain(sel, request, 0.05)
        pending = drain(sel, request, 20.0)
        time.sleep(0.5)
        held = count - pending
        return held, server.rss_kib()
    finally:
        sel.close()
        for s in socks:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def drain(sel, request, seconds):
    """Writes the request on each connection that is ready and reads its answer head; gives how
    many connections still wait."""
    end = time.monotonic() + seconds
    while sel.get_map() and time.monotonic() < end:
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ)
                except OSError:
                    sel.unregister(s)
            elif events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data or b"\r\n\r\n" in data:
                    sel.unregister(s)
    return len(sel.get_map())


def wrk_figures(stdout, stderr):
    """The figures of the line our wrk scripts print at the end."""
    for line in stdout.splitlines():
        if line.startswith("QRVWRK "):
            return json.loads(line[len("QRVWRK "):])
    raise RuntimeError(f"wrk gave no result: {stdout}\n{stderr}")


def median_of(runs):
    keys = runs[0].keys()
    return {k: statistics.median(r[k] for r in runs) for k in keys
            if isinstance(runs[0][k], (int, float))}


def ms(us):
    return f"{us / 1000:.2f}"


def mib(kib):
    return f"{kib / 1024:.1f}"


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def print_rows(head, rows):
    widths = [max(len(head[i]), *(len(r[i]) for r in rows)) if rows else len(head[i])
              for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) if i in (0, 2) else c.rjust(w)
                                for i, (c, w) in enumerate(zip(r, widths))) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=3)
    parser.add_argument("--quick", action="store_true", help="2 s runs, one repetition")
    parser.add_argument("--only", help="comma-separated scenario keys (hits64, hits256, miss64, "
                        "home64, static64, shorten1, shorten16, shorten64, mixed64, dashboard16, "
                        "pg-hits64, pg-shorten64, pg2-hits64, pg2-shorten64, lookup, memory)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--work-dir", default=None, help="where databases and logs go (/tmp)")
    parser.add_argument("--perf", action="store_true",
                        help="profile Quorvo with perf during each scenario's first repetition")
    parser.add_argument("--keep", action="store_true",
                        help="keep the databases, logs and perf data of the run")
    parser.add_argument("--json", help="write the figures here as well")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.reps, args.warmup = 2, 1, 1
    for tool in ("wrk", "nginx", "taskset", "cmake", "ninja"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh --load")
    args.seconds = int(args.seconds) if args.seconds == int(args.seconds) else args.seconds
    args.warmup = int(args.warmup) if args.warmup == int(args.warmup) else args.warmup
    # A termination unwinds like an interruption, so that the servers are stopped and the
    # PostgreSQL server's directory removed.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    Bench(args).run()


if __name__ == "__main__":
    main()
