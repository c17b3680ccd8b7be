#!/usr/bin/python3
"""Compares the tunnel figures of two builds of the daemon.

Runs bench/tunnel.py on build A and build B in turn, ROUNDS times each
(A, B, A, B, ...), so that both see the same machine over the same span of
time, and writes the mean and the range of every tavrinOstrad row to a
markdown table and a bar chart (PNG, needs Debian's python3-matplotlib,
which `scripts/bootstrap.sh --bench` installs). Single runs on a small
machine vary by 10 to 30 %; CPU seconds per GB vary less than MB/s and are
the better sign of a change in the cost per byte.

The counted figures (system calls per MiB, user-space instructions per
byte, the cipher alone) do not scatter: they are taken from one run per
build (tunnel.py --count-only) and set side by side in a second table.

Needs root (tunnel.py makes network namespaces); sends nothing outside them.

usage: bench/compare_tunnel.py BUILD_A BUILD_B [--labels A B] [--rounds N]
                               [--mib N] [--pings N] [--count-mib N]
                               [--out docs/tunnel-compare]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r"^tavrinOstrad mode \d win \d+$")


def run_once(build, mib, pings, count_mib, count_only):
    """The figures of one tunnel.py run, as its --json writes them."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = [sys.executable, os.path.join(HERE, "tunnel.py"), build, "--mib", str(mib),
                "--pings", str(pings), "--json", out.name]
        argv += ["--count-only", "--count-mib", str(count_mib)] if count_only else ["--count-mib", "0"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=3600)
        if r.returncode != 0:
            raise SystemExit("tunnel.py failed on %s:\n%s%s" % (build, r.stdout, r.stderr))
        with open(out.name) as f:
            figures = json.load(f)
    if count_only:
        return figures["counted"]
    rows = {}
    for name, result in figures["rows"]:
        if ROW.match(name):
            rows[name] = (result["mbs"], result["cpu"]["device"], result["cpu"]["client"],
                          result["rtt"], result["split"]["device"][0], result["split"]["device"][1],
                          result["split"]["client"][0], result["split"]["client"][1])
    return rows


def summary(samples):
    return statistics.mean(samples), min(samples), max(samples)


def counted_table(counted, a, b, mib):
    """Markdown lines setting the counted figures of the two builds side by
    side, one row per mode."""
    lines = ["", "Counted, one run per build, %d MiB per count (window 64, direct path): "
             "system calls per MiB (strace -c), user-space instructions per byte (callgrind), "
             "the cipher alone per payload byte (encipher / decipher):" % mib, "",
             "| mode | %s device calls/MiB | %s device calls/MiB | %s client calls/MiB | "
             "%s client calls/MiB | %s device Ir/B | %s device Ir/B | %s client Ir/B | "
             "%s client Ir/B | %s cipher Ir/B | %s cipher Ir/B | %s cipher CPU s/GB | "
             "%s cipher CPU s/GB |" % ((a, b) * 6),
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]

    def get(w, kind, mode, *keys):
        value = counted[w].get(kind, {}).get(mode)
        for k in keys:
            if value is None:
                return None
            value = value.get(k)
        return value

    modes = sorted(set(counted[0].get("strace", {})) | set(counted[0].get("callgrind", {})))
    for mode in modes:
        cells = ["mode %s" % mode]
        for kind, name, key, form in (("strace", "device", "per_mib", "%.0f"),
                                      ("strace", "client", "per_mib", "%.0f"),
                                      ("callgrind", "device", "per_byte", "%.1f"),
                                      ("callgrind", "client", "per_byte", "%.1f")):
            for w in (0, 1):
                v = get(w, kind, mode, name, key)
                cells.append(form % v if v is not None else "-")
        for key, form in (("per_byte", "%.1f"), ("cpu_per_gb", "%.2f")):
            for w in (0, 1):
                e = get(w, "cipher", mode, "encrypt", key)
                d = get(w, "cipher", mode, "decrypt", key)
                cells.append((form + " / " + form) % (e, d) if e is not None else "-")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_a")
    ap.add_argument("build_b")
    ap.add_argument("--labels", nargs=2, default=["A", "B"])
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--count-mib", type=int, default=16,
                    help="MiB of each counted download, one run per build; 0 leaves them out")
    ap.add_argument("--out", default=os.path.join(HERE, "..", "docs", "tunnel-compare"))
    args = ap.parse_args()

    runs = {0: [], 1: []}
    for r in range(args.rounds):
        for which, build in enumerate((args.build_a, args.build_b)):
            print("round %d: %s" % (r + 1, args.labels[which]), flush=True)
            runs[which].append(run_once(build, args.mib, args.pings, 0, False))
    counted = {}
    if args.count_mib > 0:
        for which, build in enumerate((args.build_a, args.build_b)):
            print("counted: %s" % args.labels[which], flush=True)
            counted[which] = run_once(build, args.mib, args.pings, args.count_mib, True)

    paths = sorted(runs[0][0], key=lambda p: (int(p.split()[2]), int(p.split()[4])))
    # figure -> path -> which -> (mean, min, max)
    names = ["MB/s", "device CPU s/GB", "client CPU s/GB", "rtt mean us", "device user",
             "device system", "client user", "client system"]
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
        for n in names[:4]:
            sa, sb = stats[n][p]
            cells.append("%.1f (%.1f-%.1f)" % sa)
            cells.append("%.1f (%.1f-%.1f)" % sb)
            if n == "MB/s":
                cells.append("%+.1f %%" % (100.0 * (sb[0] - sa[0]) / sa[0]))
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "CPU s per GB split into user and system time (means):", "",
              "| path | %s device user | %s device user | %s device system | %s device system | "
              "%s client user | %s client user | %s client system | %s client system |"
              % (a, b, a, b, a, b, a, b), "|---|---|---|---|---|---|---|---|---|"]
    for p in paths:
        cells = [p.replace("tavrinOstrad ", "")]
        for n in names[4:]:
            cells += ["%.1f" % stats[n][p][w][0] for w in (0, 1)]
        lines.append("| " + " | ".join(cells) + " |")
    if counted:
        lines += counted_table(counted, a, b, args.count_mib)
    table = "\n".join(lines)
    print(table)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out + ".md", "w") as f:
        f.write("Means of %d runs each (range in brackets), %d MiB per bulk run, %d pings; "
                "runs alternated %s, %s.\n\n%s\n" % (args.rounds, args.mib, args.pings, a, b, table))

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 3 if counted else 2, figsize=(18 if counted else 12, 4.5))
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
    if counted:
        ax = axes[2]
        modes = sorted(set(counted[0].get("strace", {})) & set(counted[1].get("strace", {})))
        labels = []
        for name in ("device", "client"):
            labels += ["mode %s %s" % (m, name) for m in modes]
        x = range(len(labels))
        for w, label in enumerate((a, b)):
            values = [counted[w]["strace"][m][name]["per_mib"]
                      for name in ("device", "client") for m in modes]
            ax.bar([i + (w - 0.5) * width for i in x], values, width, label=label)
        ax.set_xticks(list(x))
        ax.set_xticklabels(labels, rotation=30, ha="right")
        ax.set_title("system calls per MiB (strace, %d MiB)" % args.count_mib)
        ax.legend()
    fig.tight_layout()
    fig.savefig(args.out + ".png", dpi=100)
    print("wrote %s.md and %s.png" % (args.out, args.out))


if __name__ == "__main__":
    main()
