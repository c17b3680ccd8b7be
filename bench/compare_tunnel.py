#!/usr/bin/python3
"""Compares the tunnel figures of two builds of the daemon.

Runs bench/tunnel.py on build A and build B in turn, ROUNDS times each
(A, B, A, B, ...), so that both see the same machine over the same span of
time, and writes the mean and the range of every tavrinOstrad row to a
markdown table and a bar chart (PNG, needs Debian's python3-matplotlib,
which `scripts/bootstrap.sh --bench` installs). Single runs on a small
machine vary by 10 to 20 %; CPU seconds per GB vary less than MB/s and are
the better sign of a change in the cost per byte.

Needs root (tunnel.py makes network namespaces); sends nothing outside them.

usage: bench/compare_tunnel.py BUILD_A BUILD_B [--labels A B] [--rounds N]
                               [--mib N] [--pings N] [--out docs/tunnel-compare]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r"^\| (tavrinOstrad mode \d win \d+)\s*\|\s*([\d.]+) \| device ([\d.]+), client ([\d.]+)"
                 r"\s*\|\s*(\d+) \|\s*(\d+) \|")


def run_once(build, mib, pings):
    out = subprocess.run([sys.executable, os.path.join(HERE, "tunnel.py"), build, "--mib", str(mib),
                          "--pings", str(pings)], capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit("tunnel.py failed on %s:\n%s%s" % (build, out.stdout, out.stderr))
    rows = {}
    for line in out.stdout.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = tuple(float(m.group(i)) for i in range(2, 7))
    return rows


def summary(samples):
    return statistics.mean(samples), min(samples), max(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_a")
    ap.add_argument("build_b")
    ap.add_argument("--labels", nargs=2, default=["A", "B"])
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "docs", "tunnel-compare"))
    args = ap.parse_args()

    runs = {0: [], 1: []}
    for r in range(args.rounds):
        for which, build in enumerate((args.build_a, args.build_b)):
            print("round %d: %s" % (r + 1, args.labels[which]), flush=True)
            runs[which].append(run_once(build, args.mib, args.pings))

    paths = sorted(runs[0][0], key=lambda p: (int(p.split()[2]), int(p.split()[4])))
    # figure -> path -> which -> (mean, min, max)
    names = ["MB/s", "device CPU s/GB", "client CPU s/GB", "rtt mean us"]
    stats = {n: {} for n in names}
    for p in paths:
        for i, n in enumerate(names):
            stats[n][p] = [summary([run[p][i] for run in runs[w] if p in run]) for w in (0, 1)]

    a, b = args.labels
    lines = ["| path | %s MB/s | %s MB/s | change | %s device CPU s/GB | %s device CPU s/GB | "
             "%s client CPU s/GB | %s client CPU s/GB | %s rtt µs | %s rtt µs |" % (a, b, a, b, a, b, a, b),
             "|---|---|---|---|---|---|---|---|---|---|"]
    for p in paths:
        cells = [p.replace("tavrinOstrad ", "")]
        for n in names:
            sa, sb = stats[n][p]
            cells.append("%.1f (%.1f-%.1f)" % sa)
            cells.append("%.1f (%.1f-%.1f)" % sb)
            if n == "MB/s":
                cells.append("%+.1f %%" % (100.0 * (sb[0] - sa[0]) / sa[0]))
        lines.append("| " + " | ".join(cells) + " |")
    table = "\n".join(lines)
    print(table)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out + ".md", "w") as f:
        f.write("Means of %d runs each (range in brackets), %d MiB per bulk run, %d pings; "
                "runs alternated %s, %s.\n\n%s\n" % (args.rounds, args.mib, args.pings, a, b, table))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    x = range(len(paths))
    width = 0.38
    for ax, n in zip(axes, ("MB/s", "device CPU s/GB")):
        for w, label in enumerate((a, b)):
            means = [stats[n][p][w][0] for p in paths]
            low = [stats[n][p][w][0] - stats[n][p][w][1] for p in paths]
            high = [stats[n][p][w][2] - stats[n][p][w][0] for p in paths]
            ax.bar([i + (w - 0.5) * width for i in x], means, width, yerr=[low, high], capsize=3,
                   label=label)
        ax.set_xticks(list(x))
        ax.set_xticklabels([p.replace("tavrinOstrad ", "") for p in paths], rotation=30, ha="right")
        ax.set_title(n)
        ax.legend()
    fig.tight_layout()
    fig.savefig(args.out + ".png", dpi=100)
    print("wrote %s.md and %s.png" % (args.out, args.out))


if __name__ == "__main__":
    main()
