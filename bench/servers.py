"""The processes the load benchmark runs and measures: the cores they are pinned to, the built
service, nginx, the throwaway PostgreSQL server, and the figures of each (CPU seconds and
memory, for nginx and PostgreSQL of all their processes) read through the shared load harness.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import loadlib as L

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PG_SERVER = os.path.join(ROOT, "tests", "postgres", "server.sh")
PG_BOUNCER = os.path.join(ROOT, "tests", "postgres", "pgbouncer.sh")

COOKIE_SECRET = "quorvo-bench-cookie-secret"
NGINX_TARGET = "https://example.com/articles/42?ref=bench"


def log(*parts):
    """Progress goes to standard error: standard output is the report."""
    print(*parts, file=sys.stderr, flush=True)


def pinned(cores, argv):
    return ["taskset", "-c", ",".join(map(str, cores))] + argv


class Cores:
    """The usable cores shared out: the servers on two, wrk on the others (with fewer than four,
    one core each). PostgreSQL is the database, not the service under test: it gets cores of its
    own from the load side when enough are left for wrk, and shares wrk's otherwise; its
    scenarios run wrk (and the nginx reference's wrk) on the load cores that remain."""

    def __init__(self):
        allowed = sorted(os.sched_getaffinity(0))
        self.count = len(allowed)
        if len(allowed) >= 4:
            self.server, self.load = allowed[:2], allowed[2:]
        else:
            self.server = allowed[:1]
            self.load = allowed[1:2] or allowed[:1]
        self.wrk_threads = min(4, len(self.load)) if len(self.load) >= 1 else 1
        if len(self.load) >= 4:
            self.pg, self.pg_load = self.load[:2], self.load[2:]
        elif len(self.load) >= 2:
            self.pg, self.pg_load = self.load[:1], self.load[1:]
        else:
            self.pg = self.pg_load = self.load


# ---------------------------------------------------------------------------------------------
# Servers and their figures

class Server:
    """A server process (and, for nginx, its workers) whose CPU time and memory are read."""

    def __init__(self, name, popen, port):
        self.name = name
        self.popen = popen
        self.port = port

    def pids(self):
        return [self.popen.pid] + L.child_pids(self.popen.pid)

    def cpu(self):
        return sum(L.cpu_seconds(p) for p in self.pids())

    def rss_kib(self):
        return sum(L.status_kib(p, "VmRSS") for p in self.pids())

    def peak_kib(self):
        return sum(L.status_kib(p, "VmHWM") for p in self.pids())

    def reset_peak(self):
        for p in self.pids():
            L.reset_peak_rss(p)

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


class ServerGroup:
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


# ---------------------------------------------------------------------------------------------
# The built programs, the run's directory, Quorvo and nginx

class Rig:
    """The Release build, the run's working directory (databases, logs, profiles) and the cores:
    builds the programs, makes the seeded database and its fresh copies, and starts Quorvo and
    nginx pinned to the server cores."""

    def __init__(self, build_dir, work_dir, cores, instance_env=None, ports=None):
        self.build = os.path.abspath(build_dir)
        self.instance_env = dict(instance_env or {})  # given to every Quorvo instance
        self.ports = ports  # range of TCP ports to listen on, or None: any free one
        self.ports_taken = set()
        self.work = tempfile.mkdtemp(prefix="quorvo-bench-", dir=work_dir)
        self.cores = cores
        self.seed_db = os.path.join(self.work, "seed.db")
        self.runs = 0
        self.quorvo = os.path.join(self.build, "quorvo")
        self.reference = os.path.join(self.build, "bench", "quorvo_store_reference")
        self.flush_cost = os.path.join(self.build, "bench", "quorvo_flush_cost")

    def compile(self):
        log(f"building Release into {self.build}")
        subprocess.run(["cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DQUORVO_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", self.build, "quorvo", "quorvo_store_reference",
                        "quorvo_bench", "quorvo_flush_cost"], check=True,
                       stdout=subprocess.DEVNULL)

    def seed(self, links, owner, owned):
        subprocess.run([self.reference, "seed", self.seed_db, str(links), owner, str(owned)],
                       check=True)

    def next_run(self):
        """A number of its own for each database copy and pgbench log of the run."""
        self.runs += 1
        return self.runs

    def port(self):
        """A free TCP port for a server: from `ports` when given (each handed out once, unless
        none is left free), otherwise any the kernel picks."""
        if self.ports is None:
            return L.free_port()
        for number in [p for p in self.ports if p not in self.ports_taken] + list(self.ports):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", number))
                except OSError:
                    continue
            self.ports_taken.add(number)
            return number
        raise RuntimeError(f"no free port in {self.ports.start}-{self.ports.stop - 1}")

    def fresh_db(self):
        path = os.path.join(self.work, f"run{self.next_run()}.db")
        shutil.copyfile(self.seed_db, path)
        return path

    def start_quorvo(self, db=None, cores=None, settings=None):
        """Starts the service on `db` (a file, or a PostgreSQL URL) pinned to `cores` (the server
        cores unless given), with `settings` added to its environment (a name given None is
        removed from it), and waits until it answers."""
        db = db or self.fresh_db()
        port = self.port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GITHUB_", "COOKIE_"))}
        env.update(DB_PATH=db, PORT=str(port), COOKIE_SECRET=COOKIE_SECRET,
                   GITHUB_CLIENT_ID="bench", GITHUB_CLIENT_SECRET="bench",
                   GITHUB_REDIRECT_URL=f"http://127.0.0.1:{port}/callback")
        env.update(self.instance_env)
        for name, value in (settings or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        cwd = os.path.join(self.work, "quorvo-cwd")  # no .env there
        os.makedirs(cwd, exist_ok=True)
        out = open(os.path.join(self.work, "quorvo-requests.log"), "ab")
        err = open(os.path.join(self.work, "quorvo-stderr.log"), "ab")
        started = time.monotonic()
        popen = subprocess.Popen(pinned(cores or self.cores.server, [self.quorvo]), env=env,
                                 cwd=cwd, stdout=out, stderr=err)
        out.close()
        err.close()
        server = Server("quorvo", popen, port)
        try:
            L.wait_for_answer(port, "/s00000", poll=0.001)
        except BaseException:
            server.stop()
            raise
        server.startup_s = time.monotonic() - started
        return server

    def start_nginx(self, cores=None, name=None):
        """nginx on `cores` (the server cores unless given), one worker per core; with a `name`,
        its configuration, logs and temporary files go to a directory of that name in the run's
        directory (which should begin with "nginx-"), so that several can run at once."""
        cores = cores or self.cores.server
        home = self.work if name is None else os.path.join(self.work, name)
        os.makedirs(home, exist_ok=True)
        port = self.port()
        conf = os.path.join(home, "nginx.conf")
        workers = len(cores)
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}worker_processes {workers};
daemon off;
pid {home}/nginx.pid;
error_log {home}/nginx-error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 20000; }}
http {{
    access_log {home}/nginx-access.log;
    client_body_temp_path {home}/nginx-body;
    proxy_temp_path {home}/nginx-proxy;
    fastcgi_temp_path {home}/nginx-fastcgi;
    uwsgi_temp_path {home}/nginx-uwsgi;
    scgi_temp_path {home}/nginx-scgi;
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
        popen = subprocess.Popen(pinned(cores, ["nginx", "-c", conf, "-p", home]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server("nginx", popen, port)
        L.wait_for_answer(port, "/", poll=0.001)
        time.sleep(0.2)  # let the workers come up
        return server

    def filesystem(self, path=None):
        return subprocess.run(["stat", "-f", "-c", "%T", path or self.work], capture_output=True,
                              text=True).stdout.strip()


# ---------------------------------------------------------------------------------------------
# PostgreSQL

def postgres_bindir():
    """The newest installed PostgreSQL's program directory, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                   key=lambda d: [int(x) for x in d.split("/")[-2].split(".") if x.isdigit()])
    found = [d for d in found if os.access(os.path.join(d, "pgbench"), os.X_OK)]
    return found[-1] if found else None


def postgres_missing():
    """Why the PostgreSQL scenarios cannot run here, or None."""
    if not postgres_bindir():
        return "PostgreSQL's server programs are missing (apt-get install postgresql)"
    if os.geteuid() == 0 and not shutil.which("runuser"):
        return "runuser is missing (util-linux): root runs PostgreSQL as postgres"
    return None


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
        done = subprocess.run(pinned(self.cores, [PG_SERVER, "start", self.dir]),
                              capture_output=True, text=True)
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
        for child in L.child_pids(self.pid):
            try:
                live += L.cpu_seconds(child)
            except OSError:
                pass  # ended in between: its time is in the postmaster's children's now
        return own + live

    def psql(self, *commands, url=None):
        """Runs each command in its own transaction, stopping at the first failure, in the
        server's database (or the one `url` names)."""
        argv = [os.path.join(self.bindir, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                url or self.url]
        for c in commands:
            argv += ["-c", c]
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout

    def value(self, query, url=None):
        """The one value `query` gives, as text, in the server's database (or `url`'s)."""
        argv = [os.path.join(self.bindir, "psql"), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                "-c", query, url or self.url]
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout.strip()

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


# ---------------------------------------------------------------------------------------------
# pgbouncer

def pgbouncer_missing():
    """Why the scenarios through pgbouncer cannot run here, or None."""
    return None if shutil.which("pgbouncer") else \
        "pgbouncer is missing (apt-get install pgbouncer)"


class Pgbouncer:
    """tests/postgres/pgbouncer.sh's pooler in transaction mode in front of a started Postgres,
    pinned to `cores`, holding at most `pool` server connections. It listens on a Unix socket in
    the server's directory (port 6432 there, a port of its own) and pools the server's database
    "quorvo_pooled" (made at start when missing; `server_url` reaches it straight). `stop` stops
    it and removes its directory, whatever state `start` left it in."""

    def __init__(self, postgres, cores, pool):
        self.postgres = postgres
        self.cores = cores
        self.pool = pool
        self.dir = tempfile.mkdtemp(prefix="qrv-pgb-", dir="/tmp")
        self.url = None
        self.pid = None
        self.server_url = postgres.url.replace("/quorvo?", "/quorvo_pooled?", 1)

    def start(self):
        env = dict(os.environ, PGBOUNCER_POOL_SIZE=str(self.pool))
        done = subprocess.run(pinned(self.cores, [PG_BOUNCER, "start", self.dir,
                                                  self.postgres.dir]),
                              capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"pgbouncer did not start: {done.stdout}{done.stderr}")
        self.url = done.stdout.strip().splitlines()[-1]
        with open(os.path.join(self.dir, "pgbouncer.pid")) as f:
            self.pid = int(f.read().split()[0])
        about = subprocess.run(["pgbouncer", "--version"], capture_output=True, text=True).stdout
        number = re.search(r"\d+(\.\d+)*", about)
        self.version = "pgbouncer " + (number.group(0) if number else "?")

    def cpu(self):
        return L.cpu_seconds(self.pid)

    def stop(self, keep_log=None):
        blocked = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        try:
            subprocess.run([PG_BOUNCER, "stop", self.dir], stdout=subprocess.DEVNULL)
            log_file = os.path.join(self.dir, "pgbouncer.log")
            if keep_log and os.path.exists(log_file):
                shutil.copyfile(log_file, keep_log)
            shutil.rmtree(self.dir, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
