"""The load benchmark's scenarios and how each is measured: the seeded data, the table of
scenarios with the reference each stands beside, the repetitions taking turns, the PostgreSQL
scenarios and their pgbench ceiling, the SQLite lookup ceiling, and memory and start-up.

A Measurements collects the figures; bench/report.py prints them.
"""

import glob
import hashlib
import hmac
import json
import os
import re
import resource
import selectors
import signal
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time

import loadlib as L
from servers import COOKIE_SECRET, Postgres, ServerGroup, log, pinned

SEEDED_LINKS = 10000
DASHBOARD_USER = "4242"
DASHBOARD_LINKS = 1000
IDLE_CONNECTIONS = 10000
SHORTEN_URL = "https://example.com/bench/article?id=42"  # what tests/load/lua/shorten.lua posts
# The rows per commit of the group-committing writer that shorten64's p99 is set beside.
GROUP_ROWS = 64

# clicks64 sends a browser's User-Agent, so that the robot check reads a whole agent, as it does
# for most real visits (wrk sends none).
BROWSER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/120.0.0.0 Safari/537.36")
# clicks64 repeats more than the other scenarios: its bar compares two figures 5 % apart.
CLICKS_REPS = 9
FLUSH_LINKS = 100000
# The database of the flush cost on the PostgreSQL server, beside the scenarios' own.
PG_FLUSH_DATABASE = "quorvo_flush"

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
# The store's INSERT for pgbench, prepared once per client like the store's; the names are drawn
# from 10^18, so that no run meets a taken one (which would end the pgbench client).
PG_INSERT = """\\set id random(1, 999999999999999999)
\\set name random(1, 999999999999999999)
INSERT INTO links (id, original_url, short_url, user_id) VALUES (:id, :url, :name, '');
"""
# The lookup memory's notify trigger on `links`, enabled: how many (0 or 1).
PG_TRIGGER_COUNT = ("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass('links') "
                    "AND tgname = 'quorvo_links_notify' AND tgenabled <> 'D'")


def table_settings(args):
    """The settings of the instance that makes a PostgreSQL scenario's table: with
    --pgbench-trigger it makes the lookup memory's notify trigger too, so that every insert of
    the scenario, the service's and pgbench's, fires it (instances with QUORVO_PG_LOOKUP_MEMORY=1
    make it themselves)."""
    return {"QUORVO_PG_LOOKUP_MEMORY": "1"} if args.notify_trigger else None


def pgbench_name(args, clients, pooled=False):
    """The pgbench reference's name in the tables."""
    return (f"pgbench -c {clients}" + (" -M extended, pooled" if pooled else "")
            + (", notify trigger" if args.notify_trigger else ""))


def cookie_code():
    return hmac.new(COOKIE_SECRET.encode(), DASHBOARD_USER.encode(), hashlib.sha256).hexdigest()


def median_of(runs):
    keys = runs[0].keys()
    return {k: statistics.median(r[k] for r in runs) for k in keys
            if isinstance(runs[0][k], (int, float))}


class Measurements:
    """Runs the scenarios on a Rig with the options of the command line (seconds, reps, warmup,
    perf, keep, pg_pool) and keeps their figures: `results` (one entry per scenario, in the
    order run), `lookup_ceiling`, `memory`, `pg_info` and `notes`."""

    def __init__(self, args, rig):
        self.args = args
        self.rig = rig
        self.cores = rig.cores
        self.nginx = None
        self.nginx_idle_kib = None
        self.pg = None
        self.pg_info = None
        self.results = []
        self.notes = []
        self.lookup_ceiling = None
        self.memory = None
        self.flush = None

    def note(self, text):
        log(text)
        self.notes.append(text)

    # Load ------------------------------------------------------------------------------------

    def wrk_command(self, port, script, connections, seconds, script_args=(), threads=None,
                    cores=None, **options):
        cores = cores or self.cores.load
        threads = threads or min(self.cores.wrk_threads, len(cores), connections)
        return L.wrk_command(port, script, connections, seconds, script_args, threads,
                             cores=cores, **options)

    def wrk(self, port, script, connections, seconds, **options):
        """One wrk run (on the load cores unless `cores` says otherwise) and its figures."""
        done = subprocess.run(self.wrk_command(port, script, connections, seconds, **options),
                              capture_output=True, text=True)
        figures = L.wrk_result(done.stdout, done.stderr)
        del figures["text"]  # wrk's own text stays out of the kept figures
        return figures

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
                    self.wrk_command(port, script, connections // n, seconds, cores=share,
                                     **options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True))
            for w in running:
                outputs.append(w.communicate())
        finally:
            for w in running:
                if w.poll() is None:
                    w.kill()
                    w.wait()
        parts = [L.wrk_result(out, err) for out, err in outputs]
        for p in parts:
            del p["text"]  # wrk's own text stays out of the kept figures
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
            perf_report(profile)
        figures["cpu_s"] = server.cpu() - before
        figures["peak_rss_kib"] = server.peak_kib()
        return figures

    def store_reference(self, mode, seconds, *extra):
        argv = pinned(self.cores.server, [self.rig.reference, mode, extra[0], str(seconds)] +
                      [str(e) for e in extra[1:]])
        done = subprocess.run(argv, capture_output=True, text=True, check=True)
        for line in done.stdout.splitlines():
            if line.startswith("QRVREF "):
                r = json.loads(line[len("QRVREF "):])
                r["rps"] = r["rate"]
                return r
        raise RuntimeError(f"store reference gave no result: {done.stdout}{done.stderr}")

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
                profile = os.path.join(self.rig.work, f"perf-{key}.data")
            ours.append(run_ours(a.seconds, profile))
            theirs.append(run_ref(a.seconds))
        return ours, theirs

    # The SQLite scenarios --------------------------------------------------------------------

    def scenarios(self):
        cookie = f"Cookie: user_id={DASHBOARD_USER}.{cookie_code()}"
        # key, title, connections, the Quorvo load, the reference (name, how it runs)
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
             lambda q, s: self.wrk(q.port, "mixed_latency.lua", 64, s, threads=64),
             ("nginx 302", lambda n, s: self.wrk(n.port, "mixed_latency.lua", 64, s,
                                                 threads=64))),
            ("dashboard16", "dashboard, 1,000 links", 16,
             lambda q, s: self.wrk(q.port, "get.lua", 16, s, path="/dashboard", headers=[cookie]),
             ("SQLite list", "list")),
        ]

    def keys(self):
        """Every scenario key, in the order run."""
        return [k for k, *_ in self.scenarios()] + ["clicks64", "flush"] + \
            [k for k, *_ in pg_scenarios()] + ["lookup", "memory"]

    def run_scenario(self, key, title, connections, load, reference):
        quorvo = self.rig.start_quorvo()
        try:
            if key == "home64":
                status, _, body = L.request_once(quorvo.port, "GET", "/")
                if status != 200:
                    self.note(f"GET / skipped: the service answers {status} "
                              f"({body[:40].decode(errors='replace')!r}); the home page route is "
                              "not registered yet")
                    return
            if key == "dashboard16":
                status, _, _ = L.request_once(
                    quorvo.port, "GET", "/dashboard",
                    [("Cookie", f"user_id={DASHBOARD_USER}.{cookie_code()}")], timeout=10)
                if status != 200:
                    raise RuntimeError(f"dashboard answers {status}")
            ref_name, ref_how = reference
            ref_db = None
            if isinstance(ref_how, str):
                ref_db = self.rig.fresh_db()
            # shorten64 also stands beside a bare writer committing groups of GROUP_ROWS, each
            # run right after the single-writer one, so that it takes its turn with Quorvo too.
            group_runs = [] if key == "shorten64" else None

            def run_ref(seconds):
                if ref_how == "insert":
                    figures = self.store_reference("insert", seconds, ref_db)
                    if group_runs is not None:
                        group_runs.append(self.store_reference("group", seconds, ref_db,
                                                               GROUP_ROWS))
                    return figures
                if ref_how == "list":
                    return self.store_reference("list", seconds, ref_db, DASHBOARD_USER)
                return self.measured(self.nginx, lambda: ref_how(self.nginx, seconds))

            ours, theirs = self.take_turns(
                key, lambda seconds, profile=None: self.measured(
                    quorvo, lambda: load(quorvo, seconds), profile), run_ref)
            result = {"key": key, "title": title, "connections": connections,
                      "quorvo": median_of(ours), "reference_name": ref_name,
                      "reference": median_of(theirs), "quorvo_runs": ours,
                      "reference_runs": theirs}
            if group_runs:
                group_runs = group_runs[-self.args.reps:]  # the warm-up's run left out
                result["beside"] = [{"name": f"SQLite groups of {GROUP_ROWS}", "key": "group",
                                     "figures": median_of(group_runs)}]
                result["group_runs"] = group_runs
            self.results.append(result)
        finally:
            quorvo.stop()

    # Click counting --------------------------------------------------------------------------

    def run_clicks_scenario(self):
        """clicks64: redirect hits on a service counting clicks (QUORVO_CLICKS=1) beside the same
        hits on one that does not, and nginx, all on the same cores. The two services alternate
        (off, on in one repetition, on, off in the next, so that a drift of the machine weighs
        on both alike), nginx after them; the bar takes the median of the per-repetition ratios.
        With --perf, one more run of each is profiled, outside the repetitions. The counts the
        service stored at its stop are set beside the redirects it answered."""
        key = "clicks64"
        a = self.args
        reps = a.clicks_reps
        on_db = self.rig.fresh_db()
        servers = {"off": self.rig.start_quorvo(settings={"QUORVO_CLICKS": None}),
                   "on": self.rig.start_quorvo(on_db, settings={"QUORVO_CLICKS": "1"}),
                   "nginx": self.nginx}
        headers = [f"User-Agent: {BROWSER_AGENT}"]
        answered = 0

        def load(name, seconds, profile=None):
            nonlocal answered
            server = servers[name]
            figures = self.measured(server, lambda: self.wrk(
                server.port, "redirect.lua", 64, seconds, headers=headers), profile)
            if name == "on":
                answered += figures["requests"]
            # The CPU a redirect costs, which other load on the machine moves less than req/s.
            figures["cpu_us_per_request"] = \
                figures["cpu_s"] / figures["requests"] * 1e6 if figures["requests"] else 0.0
            return figures

        try:
            log(f"[{key}] warm-up")
            for name in ("off", "on", "nginx"):
                load(name, a.warmup)
            runs = {"off": [], "on": [], "nginx": []}
            for rep in range(reps):
                log(f"[{key}] repetition {rep + 1}/{reps}")
                for name in (("off", "on") if rep % 2 == 0 else ("on", "off")) + ("nginx",):
                    runs[name].append(load(name, a.seconds))
            if a.perf:
                for name in ("off", "on"):
                    log(f"[{key}] profiling counting {name}")
                    load(name, a.seconds, os.path.join(self.rig.work, f"perf-{key}-{name}.data"))
        finally:
            servers["on"].stop()  # a stop stores the counts
            servers["off"].stop()
        paired = [on["rps"] / off["rps"] if off["rps"] else 0.0
                  for on, off in zip(runs["on"], runs["off"])]
        cpu_paired = [on["cpu_us_per_request"] / off["cpu_us_per_request"]
                      if off["cpu_us_per_request"] else 0.0
                      for on, off in zip(runs["on"], runs["off"])]
        self.results.append({"key": key, "title": "redirect hits, counting clicks",
                             "connections": 64, "quorvo": median_of(runs["on"]),
                             "beside": [{"name": "counting off",
                                         "figures": median_of(runs["off"])}],
                             "reference_name": "nginx 302", "reference": median_of(runs["nginx"]),
                             "quorvo_runs": runs["on"], "beside_runs": runs["off"],
                             "reference_runs": runs["nginx"], "on_off_ratios": paired,
                             "on_off_ratio": statistics.median(paired),
                             "cpu_on_off_ratios": cpu_paired,
                             "cpu_on_off_ratio": statistics.median(cpu_paired),
                             "answered": answered, "counted": stored_clicks(on_db)})

    def run_flush_cost(self, db):
        """quorvo_flush_cost on the server cores against `db` (a new SQLite file, or a
        PostgreSQL URL whose database is empty): its figures."""
        argv = pinned(self.cores.server, [self.rig.flush_cost, db, str(FLUSH_LINKS)])
        done = subprocess.run(argv, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if line.startswith("QRVFLUSH "):
                return json.loads(line[len("QRVFLUSH "):])
        raise RuntimeError(f"flush cost gave no result: {done.stdout}{done.stderr}")

    def flush_cost_sqlite(self):
        """flush: one flush of FLUSH_LINKS distinct links' counts, into a fresh SQLite file
        each repetition; the medians and the repetitions."""
        runs = []
        for rep in range(self.args.reps):
            log(f"[flush] SQLite, repetition {rep + 1}/{self.args.reps}")
            db = os.path.join(self.rig.work, f"flush{self.rig.next_run()}.db")
            runs.append(self.run_flush_cost(db))
            os.remove(db)
        self.flush = {"sqlite": {"figures": median_of(runs), "runs": runs}}

    def flush_cost_postgres(self):
        """The same on the PostgreSQL server, in a database of its own made afresh for each
        repetition, with the server's CPU seconds over the whole run (the seeding of the links
        included) kept beside."""
        pg = self.postgres()
        url = pg.url.replace("/quorvo?", f"/{PG_FLUSH_DATABASE}?", 1)
        runs = []
        for rep in range(self.args.reps):
            log(f"[flush] PostgreSQL, repetition {rep + 1}/{self.args.reps}")
            pg.psql(f"DROP DATABASE IF EXISTS {PG_FLUSH_DATABASE}",
                    f"CREATE DATABASE {PG_FLUSH_DATABASE}")
            runs.append(self.run_flush_cost(url))
        pg.psql(f"DROP DATABASE IF EXISTS {PG_FLUSH_DATABASE}")
        self.flush = self.flush or {}
        self.flush["postgres"] = {"figures": median_of(runs), "runs": runs}

    # PostgreSQL ------------------------------------------------------------------------------

    def postgres(self):
        """The PostgreSQL server, started on first use, holding the table the service creates."""
        if self.pg is None:
            self.pg = Postgres(self.cores.pg)
            log(f"starting PostgreSQL on cores {self.cores.pg}")
            self.pg.start()
            # The service creates its table at start-up.
            self.rig.start_quorvo(self.pg.url, settings=table_settings(self.args)).stop()
            with open(os.path.join(self.rig.work, "pg-insert.sql"), "w") as f:
                f.write(PG_INSERT)
            self.pg_info = {"version": self.pg.version, "cores": self.cores.pg,
                            "pool": self.args.pg_pool,
                            "notify_trigger": self.args.notify_trigger,
                            "own_cores": self.cores.pg != self.cores.pg_load,
                            "load_cores": self.cores.pg_load,
                            "wrk_threads": min(4, len(self.cores.pg_load)),
                            "filesystem": self.rig.filesystem(self.pg.dir)}
        return self.pg

    def stop_postgres(self):
        if self.pg is not None:
            pg, self.pg = self.pg, None
            keep = os.path.join(self.rig.work, "postgres-server.log") if self.args.keep else None
            pg.stop(keep_log=keep)

    def seed_postgres(self):
        """Gives the table `links` the seeded links alone, analysed and checkpointed, so that a
        scenario neither finds the rows of the one before nor pays for writing out the seeding."""
        self.postgres().psql(PG_SEED, "VACUUM ANALYZE links", "CHECKPOINT")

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
                            cores=self.cores.pg_load)
        return self.wrk_split(ports, script, 64, seconds, self.cores.pg_load,
                              script_args=script_args)

    def pgbench_insert(self, seconds, clients, pg=None, url=None, cores=None,
                       protocol="prepared"):
        """The PostgreSQL insert ceiling: pgbench with `clients` clients running the store's
        INSERT, prepared (or with another query `protocol`), on the server cores (or `cores`),
        against this run's server (or `pg`, at `url`); its figures as the store reference gives
        them (CPU seconds and peak RSS are pgbench's, the latencies its per-transaction log's).
        Stops the run unless the table carries the notify trigger exactly when --pgbench-trigger
        says so."""
        pg = pg or self.pg
        cores = cores or self.cores.server
        triggers = pg.value(PG_TRIGGER_COUNT, url=url)
        if triggers != ("1" if self.args.notify_trigger else "0"):
            raise RuntimeError(f"the notify trigger is {'missing' if triggers == '0' else 'there'}"
                               f" for pgbench (--pgbench-trigger, {self.args.pgbench_trigger})")
        prefix = os.path.join(self.rig.work, f"pgbench{self.rig.next_run()}")
        argv = pinned(cores, [
            os.path.join(pg.bindir, "pgbench"), "-n", "-M", protocol,
            "-f", os.path.join(self.rig.work, "pg-insert.sql"), "-D", f"url={SHORTEN_URL}",
            "-c", str(clients), "-j", str(min(clients, len(cores))),
            "-T", str(max(1, round(seconds))),
            "-l", f"--log-prefix={prefix}", url or pg.url])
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
        self.seed_postgres()
        pg = self.pg
        servers = []
        try:
            for i in range(instances):
                cores = self.cores.server if instances == 1 else \
                    [self.cores.server[i % len(self.cores.server)]]
                servers.append(self.rig.start_quorvo(pg.url, cores))
            quorvo = servers[0] if instances == 1 else ServerGroup(servers)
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
                clients = self.args.pg_pool * instances
                ref_name = pgbench_name(self.args, clients)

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

    # The lookup ceiling, memory and start-up -------------------------------------------------

    def lookup(self):
        runs = [self.store_reference("lookup", self.args.seconds, self.rig.seed_db,
                                     len(self.cores.server), SEEDED_LINKS)
                for _ in range(self.args.reps)]
        self.lookup_ceiling = median_of(runs)

    def memory_and_startup(self):
        db = self.rig.fresh_db()
        startups = []
        for _ in range(5):
            q = self.rig.start_quorvo(db)
            startups.append(q.startup_s)
            q.stop()
        q = self.rig.start_quorvo(db)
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


def pg_scenarios():
    # key, title, Quorvo instances (sharing the database), what the load does
    return [
        ("pg-hits64", "redirect hits, PostgreSQL", 1, "hits"),
        ("pg-shorten64", "POST / shortening, PostgreSQL", 1, "shorten"),
        ("pg2-hits64", "redirect hits, PostgreSQL, 2 instances", 2, "hits"),
        ("pg2-shorten64", "POST / shortening, PostgreSQL, 2 instances", 2, "shorten"),
    ]


def stored_clicks(db):
    """The clicks a SQLite store holds in link_clicks (0 without the table)."""
    conn = sqlite3.connect(db)
    try:
        return conn.execute("SELECT coalesce(sum(clicks), 0) FROM link_clicks").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        conn.close()


def perf_report(data):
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


def hold_idle_connections(server, count, path="/s00001"):
    """Opens `count` connections, has each answer one request, and gives how many are held open
    and the server's resident size while they are."""
    L.raise_own_file_limit()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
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
