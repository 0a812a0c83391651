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

This file is the driver (options, the order of the run, the kept figures): bench/servers.py starts
and measures the processes, bench/scenarios.py holds the scenarios and their references,
bench/scale.py the scale-out scenarios (1, 2 and 4 instances on PostgreSQL, straight and through
pgbouncer), bench/report.py prints the tables; the HTTP client, /proc readers and wrk runner are the load
tiers' (tests/load/loadlib.py), and the wrk scenarios are in tests/load/lua/.
"""

import argparse
import json
import os
import shutil
import signal
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "load"))  # loadlib, the shared load harness

import report  # noqa: E402
import scale  # noqa: E402
import scenarios  # noqa: E402
from servers import Cores, Rig, log, pgbouncer_missing, postgres_missing  # noqa: E402

# The most connections one service instance holds to PostgreSQL (PostgresPool::kMaxConnections),
# so that the pgbench ceiling puts the same number of concurrent inserts on the server as the
# instances do; --pg-pool gives another should the pool change.
PG_POOL = 16
# The server connections pgbouncer holds in the scale-out scenarios through it.
PGBOUNCER_POOL = 16


def wanted(args, measured):
    """The scenario keys --only names (None: all), checked, with shorten64 added to a
    PostgreSQL shortening, whose figures are set beside it, and whether the PostgreSQL scenarios
    are skipped; exits when PostgreSQL is missing for a scenario that --only names."""
    keys = measured.keys() + scale.keys()
    chosen = set(args.only.split(",")) if args.only else None
    if chosen and scale.GROUP_KEY in chosen:
        chosen = (chosen - {scale.GROUP_KEY}) | set(scale.keys())
    if chosen:
        unknown = sorted(chosen - set(keys))
        if unknown:
            sys.exit(f"unknown scenario keys {', '.join(unknown)}; keys: {' '.join(keys)} "
                     f"{scale.GROUP_KEY}")
        if chosen & {"pg-shorten64", "pg2-shorten64"} and "shorten64" not in chosen:
            log("shorten64 runs too: the PostgreSQL shortening figures stand beside it")
            chosen.add("shorten64")
    pg_skipped = False
    if not chosen or chosen & (set(scenarios.PG_KEYS) | set(scale.keys()) | {"flush"}):
        missing = postgres_missing()
        if missing and chosen and chosen & set(scenarios.PG_KEYS):
            sys.exit(missing)
        if missing:
            measured.note(f"PostgreSQL scenarios and the flush on PostgreSQL skipped: {missing}")
            pg_skipped = True
    return chosen, pg_skipped


def scale_groups(chosen, pg_skipped, measured, scaled):
    """The scale-out groups to run (see scale.Scale.plan). Those through pgbouncer are skipped
    with a note when it is missing (the run stops when --only names one of them), and the
    instance counts the machine has no cores for with a note."""
    names = set(scale.keys()) if chosen is None else chosen & set(scale.keys())
    if pg_skipped or not names:
        return []
    skipped = ()
    missing = pgbouncer_missing()
    if missing and any(k.endswith("-pgbouncer") for k in names):
        if chosen is not None:
            sys.exit(missing)
        measured.note(f"scale-out scenarios through pgbouncer skipped: {missing}")
        skipped = ("pgbouncer",)
    shortfall = scaled.layout.shortfall()
    if shortfall:
        measured.note(f"scale-out scenarios: {shortfall}")
    return scaled.plan(chosen, skipped)


def measure(args, rig, measured, scaled):
    """Builds, seeds, starts nginx, and runs every chosen scenario in order."""
    chosen, pg_skipped = wanted(args, measured)
    groups = scale_groups(chosen, pg_skipped, measured, scaled)
    if not args.no_build:
        rig.compile()
    rig.seed(scenarios.SEEDED_LINKS, scenarios.DASHBOARD_USER, scenarios.DASHBOARD_LINKS)
    measured.nginx = rig.start_nginx()
    measured.nginx_idle_kib = measured.nginx.rss_kib()
    try:
        for key, title, conns, load, ref in measured.scenarios():
            if chosen and key not in chosen:
                continue
            measured.run_scenario(key, title, conns, load, ref)
        if not chosen or "clicks64" in chosen:
            measured.run_clicks_scenario()
        if not chosen or "flush" in chosen:
            measured.flush_cost_sqlite()
        try:
            for key, title, instances, kind in scenarios.pg_scenarios():
                if pg_skipped or (chosen and key not in chosen):
                    continue
                measured.run_pg_scenario(key, title, instances, kind)
            if not pg_skipped and (not chosen or "flush" in chosen):
                measured.flush_cost_postgres()
        finally:
            measured.stop_postgres()
        scaled.run(groups)  # a PostgreSQL server and pgbouncer of its own, stopped at its end
        if not chosen or "lookup" in chosen:
            measured.lookup()
        if not chosen or "memory" in chosen:
            measured.memory_and_startup()
    finally:
        measured.nginx.stop()


def machine(args, rig, measured):
    c = rig.cores
    return {"cpus": c.count, "server_cores": c.server, "load_cores": c.load,
            "wrk_threads": c.wrk_threads, "filesystem": rig.filesystem(), "seconds": args.seconds,
            "reps": args.reps, "clicks_reps": args.clicks_reps, "kernel": os.uname().release,
            "postgres": measured.pg_info}


def keep_figures(args, rig, measured, scaled):
    """Writes the figures to --json (or results.json in the run's directory) and, without
    --keep, removes the databases, logs and profiles."""
    out = args.json or os.path.join(rig.work, "results.json")
    with open(out, "w") as f:
        json.dump({"machine": machine(args, rig, measured), "results": measured.results,
                   "lookup_ceiling": measured.lookup_ceiling, "memory": measured.memory,
                   "flush": measured.flush, "scale": scaled.figures(), "notes": measured.notes},
                  f, indent=2)
    if args.keep:
        log(f"figures in {out}; databases, logs and profiles in {rig.work}")
        return
    for name in os.listdir(rig.work):
        path = os.path.join(rig.work, name)
        if name.endswith((".db", ".db-journal", ".log", ".data", ".sql")) and \
                os.path.isfile(path):
            os.remove(path)
        if name == "quorvo-cwd" or (name.startswith("nginx-") and os.path.isdir(path)):
            shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(os.path.join(rig.work, "nginx.conf")):
        os.remove(os.path.join(rig.work, "nginx.conf"))
    if not os.listdir(rig.work):
        os.rmdir(rig.work)  # the figures went to --json
    log(f"figures in {out}")


def run(args):
    rig = Rig(args.build_dir, args.work_dir, Cores(), instance_env=args.instance_env,
              ports=args.ports)
    measured = scenarios.Measurements(args, rig)
    scaled = scale.Scale(args, rig, measured, scale.Layout(os.sched_getaffinity(0), scale.most_instances(args.only)))
    measure(args, rig, measured, scaled)
    if measured.results or measured.lookup_ceiling or measured.memory:
        report.print_table(machine(args, rig, measured), measured)
    else:
        report.print_notes(measured)
    report.print_scale(scaled.figures(), args)
    keep_figures(args, rig, measured, scaled)


def environment_pair(text):
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    return name, value


def port_range(text):
    low, _, high = text.partition("-")
    try:
        ports = range(int(low), int(high or low) + 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not LOW-HIGH") from None
    if not ports or ports.start < 1 or ports.stop > 65536:
        raise argparse.ArgumentTypeError(f"{text!r} is not a range of ports")
    return ports


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--clicks-reps", type=int, default=scenarios.CLICKS_REPS,
                        help="repetitions of clicks64, whose bar compares figures 5 %% apart "
                        f"({scenarios.CLICKS_REPS})")
    parser.add_argument("--warmup", type=float, default=3)
    parser.add_argument("--quick", action="store_true", help="2 s runs, one repetition")
    parser.add_argument("--only", help="comma-separated scenario keys (hits64, hits256, miss64, "
                        "home64, static64, shorten1, shorten16, shorten64, mixed64, dashboard16, "
                        "clicks64, flush, pg-hits64, pg-shorten64, pg2-hits64, pg2-shorten64, "
                        "lookup, memory; scale1-hits256, scale2-hits256, scale4-hits256, "
                        "scale1-shorten256, ..., each also with -pgbouncer; scale: all of those)")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true",
                        help="use the programs already built in --build-dir, as they are")
    parser.add_argument("--work-dir", default=None, help="where databases and logs go (/tmp)")
    parser.add_argument("--perf", action="store_true",
                        help="profile Quorvo with perf during each scenario's first repetition")
    parser.add_argument("--keep", action="store_true",
                        help="keep the databases, logs and perf data of the run")
    parser.add_argument("--json", help="write the figures here as well")
    parser.add_argument("--pg-pool", type=int, default=PG_POOL,
                        help="the most connections one service instance holds to PostgreSQL "
                        f"(its pool's size, {PG_POOL}): the pgbench clients per instance")
    parser.add_argument("--instance-env", action="append", type=environment_pair, default=[],
                        metavar="NAME=VALUE",
                        help="environment for every Quorvo instance of the run (repeatable)")
    parser.add_argument("--pgbench-trigger", choices=("auto", "yes", "no"), default="auto",
                        help="whether the PostgreSQL tables carry the lookup memory's notify "
                        "trigger, which every insert fires, pgbench's included (auto: yes when "
                        "--instance-env sets QUORVO_PG_LOOKUP_MEMORY=1, whose instances make it)")
    parser.add_argument("--pgbouncer-pool", type=int, default=PGBOUNCER_POOL,
                        help="server connections of pgbouncer in the scale-out scenarios "
                        f"({PGBOUNCER_POOL})")
    parser.add_argument("--pooled-options", default="",
                        help="more DB_PATH query options for instances behind pgbouncer, "
                        "after _pooler=transaction (\"{server}\": the pooled database's own URL "
                        "on the server, encoded)")
    parser.add_argument("--ports", type=port_range, default=None, metavar="LOW-HIGH",
                        help="the TCP ports the run's servers listen on (any free one unless "
                        "given)")
    args = parser.parse_args()
    args.instance_env = dict(args.instance_env)
    memory = args.instance_env.get("QUORVO_PG_LOOKUP_MEMORY") == "1"
    if memory and args.pgbench_trigger == "no":
        sys.exit("--pgbench-trigger no: instances with QUORVO_PG_LOOKUP_MEMORY=1 make the trigger")
    args.notify_trigger = memory or args.pgbench_trigger == "yes"
    if args.quick:
        args.seconds, args.reps, args.warmup, args.clicks_reps = 2, 1, 1, 1
    for tool in ("wrk", "nginx", "taskset", "cmake", "ninja"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh --load")
    args.seconds = int(args.seconds) if args.seconds == int(args.seconds) else args.seconds
    args.warmup = int(args.warmup) if args.warmup == int(args.warmup) else args.warmup
    # A termination unwinds like an interruption, so that the servers are stopped and the
    # PostgreSQL server's directory removed.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    run(args)


if __name__ == "__main__":
    main()
