#!/usr/bin/env python3
"""A fuzzing campaign over the libFuzzer targets of the fuzz tree.

For each target: copy its committed corpus (tests/fuzz/corpus/<target>/)
into a scratch directory, run the target there with parallel jobs (ASan and
UBSan are built in) until it has made the asked number of executions or
run out of time, then merge what it found back into the committed corpus
(libFuzzer's -merge=1 keeps the smallest set with the same features) and
measure the coverage of the merged corpus. A crash, leak, time-out or
sanitizer report is a finding: its input is copied into
tests/fuzz/regressions/<target>/ (never minimised away, and replayed by
every short run in CI) and the campaign exits non-zero.

Results go into docs/fuzzing.json (one record per target, the latest run)
and are rendered into docs/fuzzing.md and docs/fuzzing.png (executions,
edges and the growth of coverage per target).

  tests/fuzz/campaign.py                          every target, 10 M executions each
  tests/fuzz/campaign.py fuzz_dns_reply -e 1e6    one target, a million
  tests/fuzz/campaign.py --render                 only redraw the docs from the json

Run it from the fuzz tree's parent (cmake --preset fuzz && cmake --build
--preset fuzz). It uses --jobs cores (default 2).
"""
import argparse
import datetime
import glob
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FUZZ_DIR = os.path.join(ROOT, "tests", "fuzz")
DOCS = os.path.join(ROOT, "docs")
RESULTS = os.path.join(DOCS, "fuzzing.json")

STATUS_LINE = re.compile(r"^#(\d+)\s+(?:INITED|NEW|REDUCE|pulse|DONE)\s.*?cov: (\d+) ft: (\d+)")
EXECUTED = re.compile(r"stat::number_of_executed_units: (\d+)")
FINDING = re.compile(r"^(==\d+==ERROR|SUMMARY: (Address|Undefined|Leak)|.*runtime error:|"
                     r"==\d+== ERROR: libFuzzer)")


def target_paths(build, names):
    paths = sorted(glob.glob(os.path.join(build, "tests", "fuzz", "fuzz_*")))
    paths = [p for p in paths if os.access(p, os.X_OK) and os.path.isfile(p)]
    if names:
        wanted = set(names)
        paths = [p for p in paths if os.path.basename(p) in wanted]
        missing = wanted - {os.path.basename(p) for p in paths}
        if missing:
            sys.exit("no such target in %s: %s" % (build, ", ".join(sorted(missing))))
    return paths


def corpus_dir(name):
    return os.path.join(FUZZ_DIR, "corpus", name)


def regression_dir(name):
    return os.path.join(FUZZ_DIR, "regressions", name)


def dict_file(name):
    path = os.path.join(FUZZ_DIR, "dict", name + ".dict")
    return path if os.path.exists(path) else None


def coverage(binary, dirs):
    """Edges and features of a corpus, from the fuzzer's own counters."""
    # In a scratch directory: an input that still crashes leaves its
    # artifact there, not in the caller's.
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run([binary, "-runs=0", "-print_final_stats=0"] + dirs,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace", timeout=600, cwd=scratch).stdout
    cov = ft = 0
    for line in out.splitlines():
        m = STATUS_LINE.match(line)
        if m:
            cov, ft = int(m.group(2)), int(m.group(3))
    return cov, ft


def dir_size(path):
    files = [os.path.join(path, f) for f in os.listdir(path)] if os.path.isdir(path) else []
    return len(files), sum(os.path.getsize(f) for f in files)


def thin(series, keep=200):
    if len(series) <= keep:
        return series
    step = len(series) / keep
    return [series[int(i * step)] for i in range(keep)] + [series[-1]]


def run_target(binary, executions, jobs, max_seconds, merge):
    name = os.path.basename(binary)
    work = tempfile.mkdtemp(prefix="campaign-%s-" % name)
    live = os.path.join(work, "corpus")
    artifacts = os.path.join(work, "artifacts") + "/"
    os.makedirs(live)
    os.makedirs(artifacts)
    seeds = [d for d in (corpus_dir(name), regression_dir(name)) if os.path.isdir(d)]
    for d in seeds:
        for f in os.listdir(d):
            shutil.copy(os.path.join(d, f), live)
    cov_before, ft_before = coverage(binary, [live])

    argv = [binary, live, "-jobs=%d" % jobs, "-workers=%d" % jobs,
            "-runs=%d" % math.ceil(executions / jobs), "-max_total_time=%d" % max_seconds,
            "-artifact_prefix=" + artifacts, "-print_final_stats=1", "-timeout=10",
            "-rss_limit_mb=2048", "-max_len=4096", "-print_pcs=0"]
    d = dict_file(name)
    if d:
        argv.append("-dict=" + d)
    print("== %s: %s" % (name, " ".join(os.path.relpath(a, ROOT) if a.startswith(ROOT) else a
                                         for a in argv)), flush=True)
    start = time.time()
    subprocess.run(argv, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.time() - start

    executed = 0
    series = []  # (executions, edges) of job 0, the growth of coverage
    reports = []
    for log in sorted(glob.glob(os.path.join(work, "fuzz-*.log"))):
        with open(log, errors="replace") as f:
            text = f.read()
        for m in EXECUTED.finditer(text):
            executed += int(m.group(1))
        for line in text.splitlines():
            if FINDING.match(line) and len(reports) < 20:
                reports.append(line.strip()[:200])
            if log.endswith("fuzz-0.log"):
                m = STATUS_LINE.match(line)
                if m:
                    series.append((int(m.group(1)), int(m.group(2))))

    findings = []
    for f in sorted(os.listdir(artifacts)):
        os.makedirs(regression_dir(name), exist_ok=True)
        shutil.copy(os.path.join(artifacts, f), os.path.join(regression_dir(name), f))
        findings.append(f)

    if merge:
        merged = os.path.join(work, "merged")
        os.makedirs(merged)
        subprocess.run([binary, "-merge=1", merged, live], cwd=work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=1800)
        if os.listdir(merged):
            shutil.rmtree(corpus_dir(name), ignore_errors=True)
            shutil.copytree(merged, corpus_dir(name))
    cov, ft = coverage(binary, [d for d in (corpus_dir(name), regression_dir(name))
                                if os.path.isdir(d)])
    files, size = dir_size(corpus_dir(name))
    shutil.rmtree(work, ignore_errors=True)
    return {
        "executions": executed,
        "seconds": round(seconds),
        "jobs": jobs,
        "exec_per_second": round(executed / seconds) if seconds else 0,
        "edges_before": cov_before,
        "features_before": ft_before,
        "edges": cov,
        "features": ft,
        "corpus_files": files,
        "corpus_bytes": size,
        "findings": findings,
        "reports": reports,
        "series": thin(series),
        "dictionary": bool(d),
    }


def load():
    if os.path.exists(RESULTS):
        with open(RESULTS) as f:
            return json.load(f)
    return {"targets": {}}


def commit():
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                       stdout=subprocess.PIPE, text=True)
    return r.stdout.strip() or "unknown"


def render(results, goal):
    targets = results["targets"]
    names = sorted(targets)
    lines = [
        "# Fuzzing",
        "",
        "Every parser of outside input has a libFuzzer target in `tests/fuzz/`, built",
        "with ASan and UBSan (`cmake --preset fuzz && cmake --build --preset fuzz`).",
        "Each target starts from its committed corpus (`tests/fuzz/corpus/<target>/`),",
        "its dictionary (`tests/fuzz/dict/<target>.dict`) and the inputs of past",
        "findings (`tests/fuzz/regressions/<target>/`, never minimised away). CI gives",
        "each target a short run from the same corpora (`scripts/test.sh fuzz`).",
        "",
        "The campaign (`tests/fuzz/campaign.py`) runs each target with parallel jobs",
        "until it has made the asked number of executions, merges what it found back",
        "into the committed corpus and counts the edges that corpus covers (the",
        "fuzzer's own counters: `cov` is edges, `ft` is features). This page is",
        "written by the campaign from `docs/fuzzing.json`; the goal is %s million" % (
            "%g" % (goal / 1e6)),
        "executions per target with no open finding.",
        "",
        "| target | executions | time | exec/s | edges before | edges after | features | corpus | findings |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for n in names:
        t = targets[n]
        found = ", ".join(t["findings"]) if t["findings"] else "none"
        mark = "" if t["executions"] >= goal else " (below goal)"
        lines.append("| `%s` | %s%s | %d min | %s | %d | %d | %d | %d files, %.1f KiB | %s |" % (
            n, "{:,}".format(t["executions"]), mark, round(t["seconds"] / 60),
            "{:,}".format(t["exec_per_second"]), t["edges_before"], t["edges"], t["features"],
            t["corpus_files"], t["corpus_bytes"] / 1024, found))
    total = sum(targets[n]["executions"] for n in names)
    lines += [
        "",
        "%d targets, %s executions in all. Runs: %s." % (
            len(names), "{:,}".format(total),
            "; ".join(sorted({"%s at %s, %d jobs" % (targets[n]["date"], targets[n]["commit"],
                                                     targets[n]["jobs"]) for n in names}))),
        "",
        "![executions and coverage per target](fuzzing.png)",
        "",
        "## What each target covers",
        "",
    ]
    for n in names:
        lines.append("- `%s`: %s" % (n, describe(n)))
    notes = results.get("notes", [])
    lines += ["", "## Findings", ""]
    lines += notes if notes else ["None open."]
    lines += [
        "",
        "## Running it",
        "",
        "```",
        "cmake --preset fuzz && cmake --build --preset fuzz",
        "tests/fuzz/campaign.py                      # every target, 10 M executions, 2 jobs",
        "tests/fuzz/campaign.py fuzz_lab_http -e 2e7 # one target",
        "tests/fuzz/seeds/capture.py                 # fresh seeds from a live scenario",
        "```",
        "",
        "A finding stops nothing else: the campaign finishes the other targets, copies",
        "each crashing input into `tests/fuzz/regressions/<target>/` and exits non-zero.",
        "Reproduce one with `build/fuzz/tests/fuzz/<target> <file>`.",
        "",
    ]
    with open(os.path.join(DOCS, "fuzzing.md"), "w") as f:
        f.write("\n".join(lines))
    draw(targets, names, goal)


def describe(name):
    """The first sentence of the target's own top comment."""
    path = os.path.join(FUZZ_DIR, name + ".cpp")
    if not os.path.exists(path):
        return ""
    text = []
    with open(path) as f:
        for line in f:
            if not line.startswith("//"):
                break
            text.append(line[2:].strip())
    words = " ".join(text)
    words = re.sub(r"^(libFuzzer|[Ff]uzz) target (for|of) ", "", words)
    end = words.find(". ")
    return (words[:end + 1] if end >= 0 else words).strip()


def draw(targets, names, goal):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: docs/fuzzing.png not drawn (apt-get install python3-matplotlib)")
        return
    fig, (a, c, b) = plt.subplots(1, 3, figsize=(16, max(4, 0.38 * len(names) + 1.5)),
                                  gridspec_kw={"width_ratios": [1, 1, 1.4]})
    y = list(range(len(names)))
    a.barh(y, [targets[n]["executions"] / 1e6 for n in names], color="#4a7ab8")
    a.axvline(goal / 1e6, color="#b84a4a", linestyle="--", label="goal")
    a.set_yticks(y)
    a.set_yticklabels(names, fontsize=8)
    a.invert_yaxis()
    a.set_xlabel("executions (millions)")
    a.legend(loc="lower right", fontsize=8)
    a.set_title("Executions per target")
    c.barh([i - 0.2 for i in y], [targets[n]["edges_before"] for n in names], height=0.4,
           color="#c8c8c8", label="committed corpus before")
    c.barh([i + 0.2 for i in y], [targets[n]["edges"] for n in names], height=0.4,
           color="#4a9a6a", label="after the run")
    c.set_yticks(y)
    c.set_yticklabels([])
    c.invert_yaxis()
    c.set_xlabel("edges covered")
    c.legend(loc="lower right", fontsize=8)
    c.set_title("Coverage of the corpus")
    for n in names:
        s = [(e, v) for e, v in targets[n]["series"] if e > 0]
        if s:
            top = max(v for _, v in s) or 1
            b.plot([e for e, _ in s], [v / top for _, v in s], label=n, linewidth=1)
    b.set_xscale("log")
    b.set_xlabel("executions of job 0 (log scale)")
    b.set_ylabel("edges / final edges")
    b.set_title("Growth of coverage in the run")
    b.legend(fontsize=6, ncol=2, loc="lower right")
    fig.tight_layout()
    fig.savefig(os.path.join(DOCS, "fuzzing.png"), dpi=110)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("targets", nargs="*", help="target names (default: all)")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "fuzz"))
    p.add_argument("-e", "--executions", type=float, default=1e7)
    p.add_argument("-j", "--jobs", type=int, default=2)
    p.add_argument("--max-minutes", type=float, default=120, help="per target")
    p.add_argument("--no-merge", action="store_true", help="leave the committed corpus as it is")
    p.add_argument("--render", action="store_true", help="only rewrite the docs from the json")
    args = p.parse_args()
    results = load()
    goal = 1e7
    if not args.render:
        for binary in target_paths(args.build, args.targets):
            record = run_target(binary, int(args.executions), args.jobs,
                                int(args.max_minutes * 60), not args.no_merge)
            record["date"] = datetime.date.today().isoformat()
            record["commit"] = commit()
            # Read the file again before writing it, so that two campaigns
            # over different targets at once keep each other's records.
            results = load()
            results["targets"][os.path.basename(binary)] = record
            print("   %s executions in %d s, %d edges (%d before), findings: %s" % (
                "{:,}".format(record["executions"]), record["seconds"], record["edges"],
                record["edges_before"], ", ".join(record["findings"]) or "none"), flush=True)
            with open(RESULTS, "w") as f:
                json.dump(results, f, indent=1, sort_keys=True)
            render(results, goal)
    render(results, goal)
    return 1 if any(t["findings"] for t in results["targets"].values()) else 0


if __name__ == "__main__":
    sys.exit(main())
