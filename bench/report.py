"""The load benchmark's report on standard output: the table of each scenario beside its
reference with their ratios, the lines under it (the SQLite lookup ceiling, the mixed load's
kinds, the locked and pool-exhausted answers, PostgreSQL's CPU), memory and start-up, the notes,
and the bars of the performance goals, each PASS or MISS.

`m` is the machine's description (run.py's machine()); `measured` a scenarios.Measurements.
"""

from scenarios import PG_KEYS

# Said of the PostgreSQL tables when every insert fires the lookup memory's notify trigger.
TRIGGER = ", with the notify trigger quorvo_links_notify on links (every insert fires it)"


def print_table(m, measured):
    """The table of every scenario run, the lines under it, and the bars."""
    pin = "two pinned cores" if len(m['server_cores']) == 2 else \
        "ONE pinned core each (fewer than four cores)"
    print(f"\nQuorvo load benchmark: {m['cpus']} usable cores; servers on cores "
          f"{m['server_cores']} ({pin}), wrk on {m['load_cores']} with {m['wrk_threads']} "
          f"threads; database on {m['filesystem']}; {m['reps']} x {m['seconds']} s, medians")
    if measured.pg_info:
        pg = measured.pg_info
        where = "cores of its own" if pg["own_cores"] else "cores shared with wrk"
        print(f"{pg['version']} on cores {pg['cores']} ({where}), default durability "
              f"(fsync, synchronous_commit on), data on {pg['filesystem']}; in its scenarios "
              f"wrk on {pg['load_cores']} with {pg['wrk_threads']} threads; pgbench on the "
              f"server cores with {pg['pool']} clients per instance (an instance's most "
              f"connections){TRIGGER if pg.get('notify_trigger') else ''}; 2 instances: one per server core, two wrk of 32 connections "
              f"(req/s, errors, CPU and peak RSS summed; p50 and p99 the worse)")
    print()
    head = ["scenario", "conns", "server", "req/s", "p50 ms", "p99 ms", "errors", "CPU s",
            "peak MiB"]
    rows = []
    for r in measured.results:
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
    if rows:
        print_rows(head, rows)
    if measured.lookup_ceiling:
        c = measured.lookup_ceiling
        print(f"\nSQLite lookup ceiling ({len(m['server_cores'])} threads, no HTTP): "
              f"{c['rps']:,.0f} lookups/s, p50 {ms(c['p50_us'])} ms, p99 {ms(c['p99_us'])} ms")
    for r in measured.results:
        q = r["quorvo"]
        if r["key"] == "mixed64":
            print(f"mixed: {q['redirects']:,.0f} redirects (p50 {ms(q['redirect_p50_us'])} ms, "
                  f"p99 {ms(q['redirect_p99_us'])} ms), {q['shortenings']:,.0f} shortenings "
                  f"(p50 {ms(q['shorten_p50_us'])} ms, p99 {ms(q['shorten_p99_us'])} ms), "
                  f"{q['locked']:.0f} \"database is locked\"")
        if r["key"] == "clicks64":
            per_rep = " ".join(f"{x:.3f}" for x in r["on_off_ratios"])
            print(f"clicks64: counting on / off per repetition (alternating, off first in the "
                  f"odd ones): {per_rep}; median {r['on_off_ratio']:.3f}; {r['counted']:,} clicks "
                  f"stored for {r['answered']:,} redirects answered by wrk")
            off = r["beside"][0]["figures"]
            print(f"clicks64: CPU per redirect {off['cpu_us_per_request']:.2f} us counting off, "
                  f"{q['cpu_us_per_request']:.2f} us counting on (medians); on / off per "
                  f"repetition: {' '.join(f'{x:.3f}' for x in r['cpu_on_off_ratios'])}; median "
                  f"{r['cpu_on_off_ratio']:.3f}")
        if r["key"].startswith("shorten"):
            print(f"{r['key']}: {q['locked']:.0f} \"database is locked\" answers")
        if r["key"] in PG_KEYS:
            f = r["reference"]
            line = f"{r['key']}: PostgreSQL server CPU {q['pg_cpu_s']:.2f} s"
            if "shorten" in r["key"]:
                line += (f" ({f['pg_cpu_s']:.2f} s under pgbench); "
                         f"{q['no_connection']:.0f} \"no free database connection\" answers")
            print(line)
    for store, f in (measured.flush or {}).items():
        f = f["figures"]
        name = "SQLite" if store == "sqlite" else "PostgreSQL"
        print(f"one flush of {f['links']:,.0f} distinct links' click counts ({name}): "
              f"{f['insert_wall_s'] * 1000:.0f} ms, {f['insert_cpu_s'] * 1000:.0f} ms CPU as new "
              f"rows; {f['update_wall_s'] * 1000:.0f} ms, {f['update_cpu_s'] * 1000:.0f} ms CPU "
              f"adding to stored ones")
    if measured.memory:
        mem = measured.memory
        print(f"\nstart-up to the first answered request (existing database): "
              f"{mem['startup_ms']:.1f} ms (median of 5)")
        print(f"idle RSS: {mib(mem['idle_rss_kib'])} MiB fresh, "
              f"{mib(mem['idle_after_load_rss_kib'])} MiB after load "
              f"(nginx, all processes: {mib(mem['nginx_idle_rss_kib'])} MiB)")
        print(f"{mem['idle_connections']:,} open idle connections: "
              f"{mib(mem['connections_rss_kib'])} MiB "
              f"(nginx, {mem['nginx_idle_connections']:,}: "
              f"{mib(mem['nginx_connections_rss_kib'])} MiB)")
    for note in measured.notes:
        print(f"note: {note}")
    print_bars(measured)

def print_bars(measured):
    by = {r["key"]: r for r in measured.results}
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
        r = by["clicks64"]
        q, off = r["quorvo"], r["beside"][0]["figures"]
        bar(f"clicks64: req/s within 5 % of counting off (median of the paired ratios "
            f"{r['on_off_ratio']:.3f}; ratio of the medians {ratio(q['rps'], off['rps'])})",
            r["on_off_ratio"] >= 0.95)
        bar(f"clicks64: zero errors ({q['errors']:.0f})", q["errors"] == 0)
    for key in ("shorten1", "shorten16", "shorten64"):
        if key in by:
            q, f = by[key]["quorvo"], by[key]["reference"]
            bar(f"{key}: req/s >= 80 % of the SQLite single-writer insert rate "
                f"({ratio(q['rps'], f['rps'])})", q["rps"] >= 0.8 * f["rps"])
    if "shorten64" in by:
        q = by["shorten64"]["quorvo"]
        bar(f"shorten64: zero \"database is locked\" ({q['locked']:.0f})", q["locked"] == 0)
        group = next((b["figures"] for b in by["shorten64"].get("beside", [])
                      if b["key"] == "group"), None)
        if group:
            bar(f"shorten64: p99 <= 2.5 x the commit p99 of a bare writer committing groups of "
                f"64 ({ms(q['p99_us'])} ms, {ratio(q['p99_us'], group['p99_us'])} x "
                f"{ms(group['p99_us'])} ms)", q["p99_us"] <= 2.5 * group["p99_us"])
    if "mixed64" in by:
        q = by["mixed64"]["quorvo"]
        bar(f"mixed64: zero errors ({q['errors']:.0f})", q["errors"] == 0)
        bar(f"mixed64: redirect p99 < 20 ms ({ms(q['redirect_p99_us'])} ms)",
            q["redirect_p99_us"] < 20000)
    if measured.memory:
        mem = measured.memory
        bar(f"idle RSS < 16 MiB ({mib(mem['idle_rss_kib'])} MiB)",
            mem["idle_rss_kib"] < 16 * 1024)
        bar(f"{mem['idle_connections']:,} idle connections < 150 MiB "
            f"({mib(mem['connections_rss_kib'])} MiB)",
            mem["connections_rss_kib"] < 150 * 1024)
        bar(f"start-up < 100 ms ({mem['startup_ms']:.1f} ms)", mem["startup_ms"] < 100)
    print("\nbars:")
    for text, ok in bars:
        print(f"  {'PASS' if ok else 'MISS'}  {text}")


# ---------------------------------------------------------------------------------------------
# The scale-out scenarios (bench/scale.py)

def print_scale(figures, args):
    """The scale-out table, each instance count beside its reference and its ratio to one
    instance, then the scaling ratios of each kind and route."""
    results = figures["results"]
    if not results:
        return
    lay = figures["layout"]
    where = "cores of its own" if lay["own_pg_cores"] else "cores shared with wrk"
    bouncer = (f"; {lay['pgbouncer']} in transaction mode beside it ({lay['pgbouncer_pool']} "
               "server connections)") if lay.get("pgbouncer") else ""
    env = " ".join(f"{k}={v}" for k, v in lay["instance_env"].items()) or "none"
    print(f"\nScale-out: {lay['cpus']} usable cores; instances on {lay['instance_cores']} "
          f"(the first 1, 2 or 4 under load); {lay['postgres']} on {lay['pg_cores']} ({where}, "
          f"default durability, data on {lay['filesystem']}){bouncer}; wrk on "
          f"{lay['load_cores']}, {lay['connections']} connections shared evenly among the "
          f"instances; pgbench with {lay['pool']} clients per instance on the instances' cores"
          f"{TRIGGER if lay.get('notify_trigger') else ''}; "
          f"nginx with one worker per instance core; extra instance environment: {env}; "
          f"{args.reps} x {args.seconds} s, counts taking turns, medians")
    print()
    head = ["scenario", "inst.", "server", "req/s", "p50 ms", "p99 ms", "errors", "CPU s",
            "CPU us/req", "PG CPU s", "pgb CPU s", "x 1 inst."]
    one = {(r["kind"], r["route"]): r for r in results if r["instances"] == 1}
    rows = []
    for r in results:
        base = one.get((r["kind"], r["route"]))
        q, f = r["quorvo"], r["reference"]
        rows.append([r["title"], str(r["instances"]), "Quorvo"] + scale_cells(q) +
                    [ratio(q["rps"], base["quorvo"]["rps"]) if base else "-"])
        rows.append(["", "", r["reference_name"]] + scale_cells(f) +
                    [ratio(f["rps"], base["reference"]["rps"]) if base else "-"])
        # nginx leaves the database idle: only pgbench's database CPU makes a ratio.
        pg_ratio = ratio(q["pg_cpu_s"], f["pg_cpu_s"]) if r["kind"] == "shorten" else ""
        rows.append(["", "", "ratio", ratio(q["rps"], f["rps"]), ratio(q["p50_us"], f["p50_us"]),
                     ratio(q["p99_us"], f["p99_us"]), "", ratio(q["cpu_s"], f["cpu_s"]), "",
                     pg_ratio, "", ""])
    print_rows(head, rows)
    print()
    for e in figures["scaling"]:
        if not e["ratios"]:
            continue
        parts = []
        for label, value in e["ratios"].items():
            reps = e["repetition_ratios"][label]
            spread = f" (repetitions {min(reps):.2f} to {max(reps):.2f})" if len(reps) > 1 else ""
            parts.append(f"{label} {value:.2f}{spread}")
        refs = ", ".join(f"{label} {value:.2f}" for label, value in
                         e["reference_ratios"].items() if value is not None)
        kind = "redirect hits" if e["kind"] == "hits" else "shortenings"
        route = "straight" if e["route"] == "direct" else "through pgbouncer"
        print(f"scaling, {kind} {route}: {', '.join(parts)}; the reference: {refs or '-'}")
    for r in results:
        if r["kind"] == "shorten":
            print(f"{r['key']}: {r['quorvo'].get('no_connection', 0):.0f} \"no free database "
                  "connection\" answers")


def print_notes(measured):
    """The notes alone, for a run of nothing but scale-out scenarios."""
    for note in measured.notes:
        print(f"note: {note}")


def scale_cells(f):
    return [f"{f['rps']:,.0f}", ms(f["p50_us"]), ms(f["p99_us"]), f"{f['errors']:.0f}",
            f"{f['cpu_s']:.2f}",
            f"{f['cpu_s'] / f['requests'] * 1e6:.0f}" if f.get("requests") else "-",
            f"{f['pg_cpu_s']:.2f}",
            f"{f['pgbouncer_cpu_s']:.2f}" if "pgbouncer_cpu_s" in f else ""]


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
