#!/usr/bin/python3
"""Valgrind memcheck over the main system scenarios (on demand, not in CI).

Every daemon the scenarios start runs under memcheck: TAVRIN_DAEMON points
at a wrapper that execs valgrind on the tree's daemon, with one log per
process. After the scenarios the logs are read: every invalid access,
use of an uninitialised value, bad free or descriptor misuse is an error,
and every block definitely, indirectly or possibly lost at exit is a leak.
The run is clean when no log has either. A process killed by SIGKILL
writes no summary; those are counted apart, as are scenarios that failed
(memcheck makes the daemon some twenty times slower, and a few scenarios
wait on real-time limits).

The figures go into docs/valgrind.md.

usage: memcheck.py [BUILD_DIR] [-k EXPRESSION]   (a host tree, default build/host;
       -k narrows the scenarios as pytest's -k does, for a quick look)
"""
import datetime
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM = os.path.join(ROOT, "tests", "system")

# The main scenarios: the link to the service, the console, remote access
# in every cipher mode with transfers and many connections, the trust
# boundaries, the side channel, notifications, diagnostics and the command
# line. Left out: the slow NAT matrix, and the scenarios in DESELECT.
SCENARIOS = [
    "test_service_link.py",
    "test_console.py",
    "test_remote_access.py",
    "test_trust_peer.py",
    "test_trust_service.py",
    "test_side_channel.py",
    "test_notify.py",
    "test_diagnostics.py",
    "test_uid_retrieval.py",
    "test_command_line.py",
    "test_nat_traversal.py",
]
# Scenarios left out, each for a reason of memcheck or the wrapper, not of
# the daemon.
DESELECT = {
    "segfault": "ends the daemon with a fatal signal on purpose",
    "sigsegv": "ends the daemon with a fatal signal on purpose",
    "test_help_prints_banner_then_usage": "the usage line names the wrapper's path",
    "test_usage_for_unknown_argument_and_bad_lists": "the usage line names the wrapper's path",
    "test_udp_proxy_is_refused": "the usage line names the wrapper's path",
    "test_daemon_mode_writes_the_pid_file": "checks the process's command line, which is valgrind's",
    "test_no_busy_loop_behind_a_full_window": "checks the process's name and its CPU time, both valgrind's",
}

WRAPPER = """#!/bin/sh
# The daemon under memcheck, one log per process.
exec valgrind --tool=memcheck --leak-check=full \\
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \\
  --track-origins=yes --num-callers=30 \\
  --log-file={logs}/memcheck.%p.log {daemon} "$@"
"""

# What earlier runs found, and what became of it.
FOUND = [
    "Service messages whose length is not a multiple of four (heartbeats, relays "
    "of the side channel) sent up to three bytes that an earlier user of the pool "
    "block had left (`Syscall param socketcall.sendto(msg) points to uninitialised "
    "byte(s)` in `svc_send_enciphered`). The sender now zeroes the bytes the cipher "
    "rounds up over, as the peer session sender already did; the codec's sender "
    "test dirties the free pool blocks first and checks them.",
]

ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")
LOST = re.compile(r"(definitely|indirectly|possibly) lost: ([\d,]+) bytes")
KINDS = re.compile(r"^==\d+== (Invalid \w+|Conditional jump|Use of uninitialised|Syscall param|"
                   r"Mismatched free|Source and destination overlap|Argument '\w+')", re.M)


def main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "host"))
    p.add_argument("-k", dest="expression")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    daemon = os.path.join(build, "src", "tavrinOstrad")
    if subprocess.run(["which", "valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "install", "-y", "valgrind"], check=True)
    work = tempfile.mkdtemp(prefix="memcheck-")
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    wrapper = os.path.join(work, "tavrinOstrad")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.format(logs=logs, daemon=daemon))
    os.chmod(wrapper, 0o755)
    env = dict(os.environ, TAVRIN_BUILD_DIR=build, TAVRIN_SOURCE_DIR=ROOT, TAVRIN_DAEMON=wrapper,
               TAVRIN_SLOW_TESTS="1")
    argv = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rf",
            "-k", " and ".join(["not " + d for d in DESELECT] +
                               (["(%s)" % args.expression] if args.expression else []))]
    argv += [os.path.join(SYSTEM, s) for s in SCENARIOS]
    print("== " + " ".join(argv[3:]), flush=True)
    started = datetime.datetime.now()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    run = subprocess.run(argv, cwd=work, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    minutes = (datetime.datetime.now() - started).total_seconds() / 60
    print(run.stdout[-6000:])

    processes = errors = leaked = unfinished = 0
    findings = []
    for log in sorted(glob.glob(os.path.join(logs, "memcheck.*.log"))):
        with open(log, errors="replace") as f:
            text = f.read()
        processes += 1
        m = ERRORS.search(text)
        lost = sum(int(n.replace(",", "")) for _, n in LOST.findall(text))
        if m is None:
            # No summary: the process was killed, or it was a fork that
            # went on to exec a command. What it logged before still counts.
            unfinished += 1
            if KINDS.search(text):
                errors += len(KINDS.findall(text))
                findings.append((os.path.basename(log), text[:4000]))
            continue
        count = int(m.group(1))
        if count or lost:
            errors += count
            leaked += lost
            findings.append((os.path.basename(log), text[:4000]))

    summary = re.findall(r"^(?:=+ )?(\d+ (?:passed|failed|skipped|deselected|error)[^=]*)", run.stdout,
                         re.M)
    outcome = summary[-1].strip() if summary else "no summary"
    clean = not findings
    lines = [
        "# Valgrind memcheck over the system scenarios",
        "",
        "`scripts/memcheck.py` runs the main system scenarios with every daemon they",
        "start under valgrind's memcheck (full leak check, origins of uninitialised",
        "values, one log per process). The lab is not under memcheck; it is checked",
        "by the sanitizer build's tests and the fuzz targets. Left out: the NAT",
        "matrix, and these scenarios, for reasons of memcheck or of the wrapper:",
        "",
    ] + ["- `%s`: %s" % (k, v) for k, v in DESELECT.items()] + [
        "",
        "| | |",
        "|---|---|",
        "| date | %s |" % started.strftime("%Y-%m-%d"),
        "| commit | %s |" % commit,
        "| scenarios | %s |" % ", ".join("`%s`" % s for s in SCENARIOS),
        "| pytest | %s, %.0f min |" % (outcome, minutes),
        "| daemon processes under memcheck | %d |" % processes,
        "| memcheck errors | %d |" % errors,
        "| bytes lost at exit (definite, indirect, possible) | %d |" % leaked,
        "| processes without a summary (killed, or forked to run a command) | %d |" % unfinished,
        "| verdict | %s |" % ("clean" if clean else "NOT clean"),
        "",
    ]
    lines += ["Found by earlier runs and fixed:", ""] + ["- " + f for f in FOUND] + [""]
    failed = re.findall(r"^FAILED (\S+)", run.stdout, re.M)
    if failed:
        lines += ["Scenarios that failed under memcheck (their daemons' logs are counted above):", ""]
        lines += ["- `%s`" % f for f in failed] + [""]
    for name, text in findings[:10]:
        lines += ["## %s" % name, "", "```", text.strip(), "```", ""]
    with open(os.path.join(ROOT, "docs", "valgrind.md"), "w") as f:
        f.write("\n".join(lines))
    print("memcheck: %d processes, %d errors, %d bytes lost, %d killed; pytest: %s" % (
        processes, errors, leaked, unfinished, outcome))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
