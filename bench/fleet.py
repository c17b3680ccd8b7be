#!/usr/bin/python3
"""The fleet benchmark: how many devices one tavrin-lab serve process holds.

For each fleet size, a registry of that many devices (and a share of account
clients) is made with tavrin-lab-fleet --write-registry and imported; a lab
is started on 127.0.0.1 (no NAT check, log lines to /dev/null) and
tavrin-lab-fleet logs the fleet in and keeps it heartbeating at the daemon's
cadence, the clients asking for a session now and then. Sampled from /proc
every second: the lab's CPU time and resident memory. Reported per size:
the login rate (devices logged in over the time it took), the lab's CPU
share over one full heartbeat cycle once all were online, its resident
memory per device (growth over the idle lab, divided by the fleet), and
whether the heartbeats were answered. Results go to docs/lab-fleet.md with
the data as JSON. Everything stays on 127.0.0.0/8.

    bench/fleet.py BUILD_DIR [--sizes 10000 30000 100000] [--clients 0.01]
                   [--cycle 135]
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SLICE = 18000  # simulated peers per generator process
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def udp_receive_buffer_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def run_size(build, devices, clients, cycle, port):
    lab = build / "lab" / "tavrin-lab"
    fleet = build / "lab" / "tavrin-lab-fleet"
    accounts = int(devices * clients)
    with tempfile.TemporaryDirectory(prefix="tavrin-fleet-") as tmp:
        tmp = pathlib.Path(tmp)
        subprocess.run([fleet, "--devices", str(devices), "--accounts", str(accounts),
                        "--write-registry", tmp / "fleet.txt"], check=True)
        subprocess.run([lab, "registry-import", "--registry", tmp / "fleet.db",
                        "--from", tmp / "fleet.txt"], check=True, capture_output=True)
        server = subprocess.Popen([lab, "serve", "--registry", tmp / "fleet.db",
                                   "--address", "127.0.0.1", "--port", str(port),
                                   "--no-nat-check", "--web-port", "0", "--max-sessions", "0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            base_rss = rss_bytes(server.pid)
            seconds = devices / 500 + cycle + 60  # generous login phase, then a cycle
            # One generator per slice of SLICE peers: a process has a
            # bounded number of descriptors, one per simulated peer.
            slices = max(1, -(-(devices + accounts) // SLICE))
            gens = []
            for k in range(slices):
                d0, d1 = devices * k // slices, devices * (k + 1) // slices
                a0, a1 = accounts * k // slices, accounts * (k + 1) // slices
                gens.append(subprocess.Popen(
                    [fleet, "--lab", "127.0.0.1:%d" % port, "--devices", str(d1 - d0),
                     "--accounts", str(a1 - a0), "--first-device", str(d0),
                     "--first-account", str(a0), "--fleet-devices", str(devices),
                     "--window", str(max(1, 200 // slices)), "--seconds", str(seconds)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            drops_before = udp_receive_buffer_errors()
            samples = []  # (time, lab cpu seconds, lab rss)
            start = time.monotonic()
            while any(g.poll() is None for g in gens):
                time.sleep(1)
                samples.append((time.monotonic() - start, cpu_seconds(server.pid),
                                rss_bytes(server.pid)))
            parts = []
            for g in gens:
                out, err = g.communicate()
                if g.returncode != 0:
                    raise RuntimeError("tavrin-lab-fleet failed: " + err[-2000:])
                parts.append(json.loads(out.strip().splitlines()[-1]))
            drops = udp_receive_buffer_errors() - drops_before
            result = {key: sum(p[key] for p in parts) for key in parts[0]
                      if key not in ("seconds", "all_online_at", "login_seconds_sum")}
            result["seconds"] = parts[0]["seconds"]
            result["slices"] = len(parts)
            ats = [p["all_online_at"] for p in parts]
            result["all_online_at"] = max(ats) if min(ats) >= 0 else -1
            result["login_seconds_mean"] = round(
                sum(p["login_seconds_sum"] for p in parts) / max(1, result["logins"]), 4)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(30)
    all_online = result["all_online_at"]
    steady = [s for s in samples if all_online >= 0 and s[0] >= all_online + 5]
    cpu_share = None
    if len(steady) >= 2:
        cpu_share = (steady[-1][1] - steady[0][1]) / (steady[-1][0] - steady[0][0])
    peak_rss = max(s[2] for s in samples)
    return {
        "devices": devices,
        "clients": accounts,
        "all_online_seconds": all_online,
        "login_rate_per_s": round((devices + accounts) / all_online, 1) if all_online > 0 else None,
        "steady_cpu_share": round(cpu_share, 4) if cpu_share is not None else None,
        "steady_window_s": round(steady[-1][0] - steady[0][0], 1) if len(steady) >= 2 else 0,
        "idle_rss_mib": round(base_rss / 2**20, 1),
        "peak_rss_mib": round(peak_rss / 2**20, 1),
        "rss_per_device_bytes": round((peak_rss - base_rss) / (devices + accounts)),
        "udp_receive_buffer_drops": drops,
        "fleet": result,
    }


def write_report(rows, path):
    lines = [
        "# tavrin-lab: a fleet on one machine",
        "",
        "Measured with `bench/fleet.py` (tavrin-lab-fleet against one `tavrin-lab serve`",
        "on 127.0.0.1, no NAT check, log lines to /dev/null, on the shared 2-core",
        "build machine with the generator on the same cores). A device sends nine",
        "one-byte keep-alives 3.5 s and then every 14 s after an answer, then a full",
        "heartbeat (the daemon's cadence); 1 % of the fleet are account clients that",
        "ask for a session with a random device every 30 s. CPU share: the lab's",
        "user and system time over wall time during a full heartbeat cycle after all",
        "were online (1.0 = one core). Memory: resident set growth over the idle lab",
        "per logged-in peer.",
        "",
        "| devices | clients | all online after | login rate | lab CPU (steady) | RSS per device | peak RSS | heartbeats answered | UDP drops (host) |",
        "|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for r in rows:
        f = r["fleet"]
        answered = "%d / %d" % (f["heartbeats_answered"], f["heartbeats"])
        lines.append("| %d | %d | %s s | %s /s | %s | %d B | %.1f MiB | %s | %d |" % (
            r["devices"], r["clients"], r["all_online_seconds"], r["login_rate_per_s"],
            "%.1f %%" % (100 * r["steady_cpu_share"]) if r["steady_cpu_share"] is not None else "-",
            r["rss_per_device_bytes"], r["peak_rss_mib"], answered, r["udp_receive_buffer_drops"]))
    lines += ["", "Data:", "", "```json", json.dumps(rows, indent=1), "```", ""]
    path.write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 30000, 100000])
    parser.add_argument("--clients", type=float, default=0.01)
    parser.add_argument("--cycle", type=float, default=135)
    parser.add_argument("--port", type=int, default=17000)
    parser.add_argument("--out", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "docs" / "lab-fleet.md")
    args = parser.parse_args()
    subprocess.run(["cmake", "--build", str(args.build), "--target", "tavrin-lab",
                    "tavrin-lab-fleet"], check=True)
    rows = []
    for size in args.sizes:
        row = run_size(args.build, size, args.clients, args.cycle, args.port)
        print(json.dumps(row), flush=True)
        rows.append(row)
        write_report(rows, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
