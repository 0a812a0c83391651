#!/usr/bin/env python3
"""The time `quorvo --check` takes with a large .env file: a generated file of LINES lines
(50,000 unless told) of plain, quoted and single-quoted values, a third of them with ${VAR}
references and comments, in a temporary directory. Each binary runs REPS times, alternating,
and the median wall-clock time of each is printed.

    bench/dotenv_load.py BINARY [BINARY ...] [--lines N] [--reps N]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time


def dotenv_text(lines):
    out = [
        "DB_PATH=links.db",
        "PORT=8080",
        "COOKIE_SECRET=0123456789abcdef0123456789abcdef",
        "GITHUB_CLIENT_ID=id",
        "GITHUB_CLIENT_SECRET=secret",
        "GITHUB_REDIRECT_URL=https://go.example.org/callback",
    ]
    for i in range(lines - len(out)):
        kind = i % 4
        if kind == 0:
            out.append(f"VAR_{i}=value-{i}")
        elif kind == 1:
            out.append(f'export VAR_{i}="quoted {i} ${{VAR_{i - 1}}}"')
        elif kind == 2:
            out.append(f"VAR_{i}=${{VAR_{i - 2}}}/x # comment")
        else:
            out.append(f"VAR_{i}='single {i}'")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--lines", type=int, default=50000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, ".env"), "w") as f:
            f.write(dotenv_text(args.lines))
        # Only the .env file's settings: nothing of the caller's environment but PATH.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        times = {b: [] for b in binaries}
        for _ in range(args.reps):
            for binary in binaries:
                started = time.monotonic()
                done = subprocess.run([binary, "--check"], cwd=work, env=env,
                                      capture_output=True, text=True)
                times[binary].append(time.monotonic() - started)
                if done.returncode != 0:
                    raise SystemExit(f"{binary} --check failed:\n{done.stdout}{done.stderr}")
        for binary in binaries:
            print(f"{statistics.median(times[binary]):8.3f} s  {binary}  "
                  f"({args.lines} lines, {args.reps} runs)")


if __name__ == "__main__":
    main()
