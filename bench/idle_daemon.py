#!/usr/bin/python3
"""Idle cost of a registered daemon: CPU time and resident memory over time.

Starts the lab service and one device inside a network namespace of its own
(nothing leaves it), waits for the login, then samples the daemon's CPU time
(user + system, from /proc/PID/stat) and VmRSS every interval for the given
duration, and prints one line per sample and a summary. Needs root.

    bench/idle_daemon.py BUILD_DIR [SECONDS [INTERVAL]]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
import service_world as sw  # noqa: E402
from world import World  # noqa: E402


def sample(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss = 0
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), rss


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    daemon = build / "src" / "tavrinOstrad"
    lab = build / "lab" / "tavrin-lab"
    with tempfile.TemporaryDirectory() as tmp, World() as world:
        tmp = pathlib.Path(tmp)
        registry = tmp / "registry.txt"
        sw.lab_device_add(lab, registry, secret=sw.SECRET)
        sw.start_lab(world, lab, registry)
        conf, _ = sw.device_conf(tmp, secret=sw.SECRET)
        # No -s: the idle daemon prints nothing once registered.
        device = world.start([daemon, "-i", "-f", conf, "-y", "%s:5959" % sw.ADDRESS],
                             line_buffered=False)
        time.sleep(15)
        pid = device.proc.pid
        start = time.monotonic()
        cpu0, rss0 = sample(pid)
        print("seconds cpu_seconds rss_kib")
        print("%7.0f %11.2f %7d" % (0, 0, rss0), flush=True)
        while time.monotonic() - start < seconds:
            time.sleep(interval)
            cpu, rss = sample(pid)
            print("%7.0f %11.2f %7d" % (time.monotonic() - start, cpu - cpu0, rss), flush=True)
        elapsed = time.monotonic() - start
        print("cpu %.2f s in %.0f s (%.3f%%), rss %d -> %d KiB"
              % (cpu - cpu0, elapsed, 100 * (cpu - cpu0) / elapsed, rss0, rss))


if __name__ == "__main__":
    main()
