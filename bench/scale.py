"""The scale-out scenarios: redirect hits and shortenings on the PostgreSQL store with 1, 2 and 4
service instances sharing one database, each instance on two cores of its own, PostgreSQL on
cores of its own and wrk on the rest; each straight to the server and through pgbouncer in
transaction mode (DB_PATH with `_pooler=transaction`). Beside each: nginx on the same cores as
the instances under the same load (the ceiling of the HTTP side with this many load cores), or
pgbench inserting the store's rows with as many clients as the instances hold connections, by
the same route. The figures that matter are the ratios of 2 and 4 instances to 1.

The instance counts of one kind and route share one seeding and one set of started instances
(the ones not under load stay idle on their own cores), and take turns within each repetition,
in alternating order, so that the ratios come from figures measured side by side.
"""

import os
import subprocess
from urllib.parse import quote

import loadlib as L
from scenarios import PG_INSERT, PG_SEED, median_of, pgbench_name, table_settings
from servers import Pgbouncer, Postgres, ServerGroup, log

COUNTS = (1, 2, 4)
CONNECTIONS = 256
KINDS = {"hits": "redirect hits", "shorten": "POST / shortening"}
ROUTES = {"direct": "straight to PostgreSQL", "pgbouncer": "through pgbouncer"}
GROUP_KEY = "scale"  # --only scale: every scale-out scenario


def key(kind, route, count):
    return f"scale{count}-{kind}{CONNECTIONS}" + ("-pgbouncer" if route == "pgbouncer" else "")


def keys():
    """Every scale-out scenario key, in the order run."""
    return [key(k, r, n) for k in KINDS for r in ROUTES for n in COUNTS]


def most_instances(only):
    """The most instances any scale-out scenario that --only names runs (all of them: 4)."""
    if not only:
        return max(COUNTS)
    names = set(only.split(","))
    if GROUP_KEY in names:
        return max(COUNTS)
    counts = [n for n in COUNTS for k in KINDS for r in ROUTES if key(k, r, n) in names]
    return max(counts, default=max(COUNTS))


class Layout:
    """The usable cores shared out for the scale-out scenarios, the same for every instance
    count so that the counts compare: two cores for each of up to four instances (4 where at
    least 12 cores are usable, 2 from 8, otherwise 1; one core each below 4 cores; never more
    than `most`, the most any chosen scenario runs, so that the cores of instances no scenario
    starts go to the others), then about half of the rest for PostgreSQL (pgbouncer runs beside
    it there: the database side) and the others for wrk; with too few cores, wrk shares
    PostgreSQL's."""

    def __init__(self, allowed, most=max(COUNTS)):
        allowed = sorted(allowed)
        n = len(allowed)
        self.count = n
        self.most = most
        self.per_instance = 2 if n >= 4 else 1
        slots = min(most, 4 if n >= 12 else 2 if n >= 8 else 1)
        self.instances = [allowed[i * self.per_instance:(i + 1) * self.per_instance]
                          for i in range(slots)]
        if n < 2:
            self.instances = [allowed]
        rest = allowed[slots * self.per_instance:] or allowed[-1:]
        self.pg = rest[:max(1, (len(rest) + 1) // 2)]
        self.load = rest[len(self.pg):] or self.pg
        self.counts = tuple(c for c in COUNTS if c <= slots)

    def cores_of(self, count):
        """The cores of the first `count` instances."""
        return [c for cores in self.instances[:count] for c in cores]

    def describe(self):
        return {"cpus": self.count, "instance_cores": self.instances, "pg_cores": self.pg,
                "load_cores": self.load, "counts": list(self.counts),
                "own_pg_cores": self.load != self.pg}

    def shortfall(self):
        """What the layout leaves out for want of cores, or None."""
        missing = [c for c in COUNTS if c not in self.counts and c <= self.most]
        if not missing and self.per_instance == 2 and self.load != self.pg:
            return None
        parts = []
        if missing:
            parts.append(f"{' and '.join(map(str, missing))} instances skipped")
        if self.per_instance == 1:
            parts.append("ONE core per instance")
        if self.load == self.pg:
            parts.append("wrk shares PostgreSQL's cores")
        return f"only {self.count} usable cores: " + ", ".join(parts)


class Scale:
    """Runs the chosen scale-out scenarios (a Measurements gives the load, the measuring and
    pgbench) on a PostgreSQL server and a pgbouncer of their own, and keeps `results` (one entry
    per kind, route and count) and `scaling` (the ratios of 2 and 4 instances to 1)."""

    def __init__(self, args, rig, measured, layout):
        self.args = args
        self.rig = rig
        self.measured = measured
        self.layout = layout
        self.pg = None
        self.bouncer = None
        self.info = None
        self.results = []
        self.scaling = []

    def plan(self, chosen, skipped_routes=()):
        """The groups to run, (kind, route, counts), for the chosen keys (None: all), each with
        one instance added when a ratio needs it."""
        groups = []
        for kind in KINDS:
            for route in ROUTES:
                if route in skipped_routes:
                    continue
                counts = [n for n in self.layout.counts
                          if chosen is None or key(kind, route, n) in chosen]
                if counts and 1 not in counts:
                    log(f"{key(kind, route, 1)} runs too: the ratios are to one instance")
                    counts.insert(0, 1)
                if counts:
                    groups.append((kind, route, counts))
        return groups

    def run(self, groups):
        try:
            for kind, route, counts in groups:
                self.run_group(kind, route, counts)
        finally:
            self.stop()

    # The servers -----------------------------------------------------------------------------

    def start(self, with_bouncer):
        if self.pg is None:
            log(f"starting PostgreSQL for the scale-out scenarios on cores {self.layout.pg}")
            self.pg = Postgres(self.layout.pg)
            self.pg.start()
            self.rig.start_quorvo(self.pg.url, self.layout.instances[0],
                                  settings=table_settings(self.args)).stop()  # the table
            sql = os.path.join(self.rig.work, "pg-insert.sql")
            if not os.path.exists(sql):
                with open(sql, "w") as f:
                    f.write(PG_INSERT)
            self.info = dict(self.layout.describe(), postgres=self.pg.version,
                             pool=self.args.pg_pool, pgbouncer=None,
                             notify_trigger=self.args.notify_trigger,
                             pgbouncer_pool=self.args.pgbouncer_pool,
                             instance_env=self.rig.instance_env,
                             connections=CONNECTIONS,
                             filesystem=self.rig.filesystem(self.pg.dir))
        if with_bouncer and self.bouncer is None:
            log(f"starting pgbouncer (transaction mode, {self.args.pgbouncer_pool} server "
                f"connections) on cores {self.layout.pg}")
            self.bouncer = Pgbouncer(self.pg, self.layout.pg, self.args.pgbouncer_pool)
            self.bouncer.start()
            self.rig.start_quorvo(self.bouncer.server_url, self.layout.instances[0],
                                  settings=table_settings(self.args)).stop()
            self.info["pgbouncer"] = self.bouncer.version

    def stop(self):
        keep = self.args.keep
        if self.bouncer is not None:
            bouncer, self.bouncer = self.bouncer, None
            bouncer.stop(keep_log=os.path.join(self.rig.work, "pgbouncer.log") if keep else None)
        if self.pg is not None:
            pg, self.pg = self.pg, None
            pg.stop(keep_log=os.path.join(self.rig.work, "postgres-scale.log") if keep else None)

    def instance_url(self, route):
        """DB_PATH of the instances: the server, or the pooler with `_pooler=transaction` and
        --pooled-options (where "{server}" stands for the pooled database's own URL on the
        server, encoded for a query value)."""
        if route == "direct":
            return self.pg.url
        extra = self.args.pooled_options or ""
        if extra:
            extra = "&" + extra.replace("{server}", quote(self.bouncer.server_url, safe=""))
        return f"{self.bouncer.url}&_pooler=transaction{extra}"

    def seed(self, route):
        url = self.pg.url if route == "direct" else self.bouncer.server_url
        self.pg.psql(PG_SEED, "VACUUM ANALYZE links", "CHECKPOINT", url=url)

    # Load and figures ------------------------------------------------------------------------

    def load(self, ports, kind, seconds):
        """One wrk per port at once, the connections shared out evenly, every wrk on all the
        load cores (the threads shared out, rounded up); the figures summed (latency
        percentiles and duration the worst of any)."""
        script, script_args = ("redirect.lua", ()) if kind == "hits" else ("shorten.lua", ("200",))
        cores = self.layout.load
        threads = max(1, -(-len(cores) // len(ports)))
        running = []
        try:
            for port in ports:
                running.append(subprocess.Popen(
                    self.measured.wrk_command(port, script, CONNECTIONS // len(ports), seconds,
                                              script_args=script_args, threads=threads,
                                              cores=cores),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            outputs = [w.communicate() for w in running]
        finally:
            for w in running:
                if w.poll() is None:
                    w.kill()
                    w.wait()
        parts = [L.wrk_result(out, err) for out, err in outputs]
        merged = {}
        for k in parts[0]:
            if k == "text":
                continue
            values = [p.get(k, 0) for p in parts]
            merged[k] = max(values) if k.endswith("_us") or k == "seconds" else sum(values)
        return merged

    def with_db_cpu(self, run, route):
        """Runs `run`, adding the CPU seconds of PostgreSQL and (through it) of pgbouncer."""
        pg_before = self.pg.cpu()
        bouncer_before = self.bouncer.cpu() if route == "pgbouncer" else 0.0
        figures = run()
        figures["pg_cpu_s"] = self.pg.cpu() - pg_before
        if route == "pgbouncer":
            figures["pgbouncer_cpu_s"] = self.bouncer.cpu() - bouncer_before
        return figures

    # A group: one kind, one route, the instance counts taking turns -------------------------

    def run_group(self, kind, route, counts):
        self.start(route == "pgbouncer")
        self.seed(route)
        m = self.measured
        servers, nginxes = [], {}
        try:
            url = self.instance_url(route)
            for cores in self.layout.instances[:max(counts)]:
                servers.append(self.rig.start_quorvo(url, cores))
            if kind == "hits":
                for n in counts:
                    nginxes[n] = self.rig.start_nginx(self.layout.cores_of(n), f"nginx-scale{n}")

            def ours(n, seconds):
                group = ServerGroup(servers[:n])
                if kind == "shorten":
                    self.seed(route)
                return self.with_db_cpu(lambda: m.measured(
                    group, lambda: self.load([s.port for s in servers[:n]], kind, seconds)),
                    route)

            def reference(n, seconds):
                if kind == "hits":
                    nginx = nginxes[n]
                    return self.with_db_cpu(lambda: m.measured(
                        nginx, lambda: self.load([nginx.port] * n, kind, seconds)), route)
                self.seed(route)
                clients = self.args.pg_pool * n
                if route == "direct":
                    return self.with_db_cpu(lambda: m.pgbench_insert(
                        seconds, clients, pg=self.pg, cores=self.layout.cores_of(n)), route)
                # Through the pooler a name prepared on one server connection is unknown on
                # the next: pgbench sends unnamed statements, as the store does there.
                return self.with_db_cpu(lambda: m.pgbench_insert(
                    seconds, clients, pg=self.pg, url=self.bouncer.url,
                    cores=self.layout.cores_of(n), protocol="extended"), route)

            self.take_turns(kind, route, counts, ours, reference)
        finally:
            for s in servers:
                s.stop()
            for nginx in nginxes.values():
                nginx.stop()

    def reference_name(self, kind, route, n):
        if kind == "hits":
            return f"nginx 302 ({2 * n if self.layout.per_instance == 2 else n} workers)"
        return pgbench_name(self.args, self.args.pg_pool * n, pooled=route == "pgbouncer")

    def take_turns(self, kind, route, counts, ours, reference):
        """A warm-up of each count and its reference, then the repetitions, each running every
        count (in alternating order) with its reference right after it; medians kept."""
        a = self.args
        tag = f"[{kind}, {route}]"
        for n in counts:
            log(f"{tag} warm-up, {n} instance{'s' if n > 1 else ''}")
            ours(n, a.warmup)
            reference(n, a.warmup)
        runs = {n: ([], []) for n in counts}
        for rep in range(a.reps):
            order = counts if rep % 2 == 0 else list(reversed(counts))
            for n in order:
                log(f"{tag} repetition {rep + 1}/{a.reps}, {n} instance{'s' if n > 1 else ''}")
                runs[n][0].append(ours(n, a.seconds))
                runs[n][1].append(reference(n, a.seconds))
        for n in counts:
            q, r = runs[n]
            self.results.append({
                "key": key(kind, route, n), "kind": kind, "route": route, "instances": n,
                "title": f"{KINDS[kind]}, {ROUTES[route]}", "connections": CONNECTIONS,
                "cores": self.layout.cores_of(n), "quorvo": median_of(q),
                "reference_name": self.reference_name(kind, route, n),
                "reference": median_of(r), "quorvo_runs": q, "reference_runs": r})
        self.keep_scaling(kind, route)

    def keep_scaling(self, kind, route):
        """The ratios of 2 and 4 instances to 1 (by the medians, and the spread of the
        repetitions' own ratios), and the same of the reference."""
        by = {r["instances"]: r for r in self.results
              if r["kind"] == kind and r["route"] == route}
        if 1 not in by:
            return
        one = by[1]
        entry = {"kind": kind, "route": route, "ratios": {}, "reference_ratios": {},
                 "repetition_ratios": {}}
        for n in sorted(by):
            if n == 1:
                continue
            label = f"{n}/1"
            entry["ratios"][label] = by[n]["quorvo"]["rps"] / one["quorvo"]["rps"] \
                if one["quorvo"]["rps"] else None
            entry["reference_ratios"][label] = \
                by[n]["reference"]["rps"] / one["reference"]["rps"] \
                if one["reference"]["rps"] else None
            entry["repetition_ratios"][label] = [
                a["rps"] / b["rps"] for a, b in zip(by[n]["quorvo_runs"], one["quorvo_runs"])
                if b["rps"]]
        self.scaling.append(entry)

    def figures(self):
        """What --json keeps of the scale-out scenarios."""
        return {"layout": self.info or self.layout.describe(), "results": self.results,
                "scaling": self.scaling}

