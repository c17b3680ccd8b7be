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

With --nodes 2 it measures two serve nodes sharing one PostgreSQL instead
(its own server in a temporary directory, tests/system/pg_world.py): each
node serves on 0.0.0.0 in a network namespace of its own, with its own
address on one bridge, and the generator sits in a third namespace (only
addresses of 198.18.0.0/15, inside namespaces the script makes and deletes).
Half of the devices log in at each node, the clients all at node A, so a
grant to a device of node B is handed off through the database. After a
steady cycle node B is killed and its address moved to node A (announced
with a gratuitous ARP, as a floating address is); the script records when
B's devices are answered again. Reported: devices held, login rate, CPU per
node and of PostgreSQL (all its processes), the takeover times; written to
the two-node section of docs/lab-fleet.md with a figure (lab-fleet-nodes.png).

    bench/fleet.py BUILD_DIR [--sizes 10000 30000 100000] [--clients 0.01]
                   [--cycle 135]
    bench/fleet.py BUILD_DIR --nodes 2 [--sizes 20000] [--cycle 135] [--watch 135]
"""
import argparse
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

SYSTEM_TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "system"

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


def all_pids_of(root):
    """root and every process below it (PostgreSQL's backends, its workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cpu_seconds(root):
    total = 0.0
    for pid in all_pids_of(root):
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass  # a backend that ended meanwhile
    return total


# The two-node world: a bridge in a switch namespace, the nodes, the
# generator with its 64 source addresses. Nothing in it reaches anything
# outside it.
NODE_IPS = {"a": "198.18.2.1", "b": "198.18.2.2"}
GEN_IP = "198.18.2.100"
GEN_FROM = "198.18.2.128"
REPORT_SECONDS = 0.25

GRATUITOUS_ARP = r"""
import socket, struct, sys
dev, ip = sys.argv[1], socket.inet_aton(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((dev, 0))
mac = s.getsockname()[4]
arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + bytes(6) + ip
s.send(b"\xff" * 6 + mac + struct.pack("!H", 0x0806) + arp)
"""

COUNTS = re.compile(r"^t=(\S+) online=(\d+) logins=(\d+) retries=(\d+) beats=(\d+) "
                    r"answered=(\d+) grants=(\d+) connects=(\d+)")


def counts_of(program):
    """Every line of counts of a generator, as (t, dict)."""
    out = []
    for _, line in list(program.lines):
        m = COUNTS.match(line)
        if m:
            keys = ("online", "logins", "retries", "beats", "answered", "grants", "connects")
            out.append((float(m.group(1)), dict(zip(keys, map(int, m.groups()[1:])))))
    return out


def online_of(parts):
    """Peers online over a node's generator slices, by their last lines."""
    return sum(counts[-1][1]["online"] for counts in map(counts_of, parts) if counts)


def merged_counts(parts):
    """The slices' lines of counts summed at each report time (each slice
    reports on the same cadence from its own start; the k-th lines go
    together)."""
    series = [counts_of(p) for p in parts]
    out = []
    for k in range(min(len(s) for s in series)):
        t = max(s[k][0] for s in series)
        out.append((t, {key: sum(s[k][1][key] for s in series) for key in series[0][k][1]}))
    return out


def two_node_world(net):
    switch = net.host("sw")
    net.bridge(switch, "br0")
    hosts = {}
    for n, (name, ip) in enumerate(list(NODE_IPS.items()) + [("gen", GEN_IP)]):
        host = net.host(name)
        net.link(switch, None, host, ip + "/24", a_dev="p%d" % n, b_dev="eth0")
        net.attach(switch, "p%d" % n, "br0")
        host.sh("ip", "route", "add", "default", "dev", "eth0")
        hosts[name] = host
    base = int(GEN_FROM.rsplit(".", 1)[1])
    for k in range(64):
        hosts["gen"].sh("ip", "addr", "add", "198.18.2.%d/24" % (base + k), "dev", "eth0")
    return hosts


def run_nodes(build, devices, clients, cycle, watch, port):
    sys.path.insert(0, str(SYSTEM_TESTS))
    import networld
    import pg_world
    lab = build / "lab" / "tavrin-lab"
    fleet = build / "lab" / "tavrin-lab-fleet"
    accounts = int(devices * clients)
    pg = pg_world.PgServer(fast=False)  # commits as a real server makes them
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-fleet-"))
    try:
        url = pg.url("fleet")
        subprocess.run([fleet, "--devices", str(devices), "--accounts", str(accounts),
                        "--write-registry", tmp / "fleet.txt"], check=True)
        t0 = time.monotonic()
        subprocess.run([lab, "registry-import", "--registry", url, "--from", tmp / "fleet.txt"],
                       check=True, capture_output=True)
        import_seconds = time.monotonic() - t0
        with networld.Net() as net:
            hosts = two_node_world(net)
            nodes = {}
            for name in NODE_IPS:
                nodes[name] = hosts[name].start(
                    [lab, "serve", "--registry", url, "--address", "0.0.0.0", "--port", port,
                     "--no-nat-check", "--web-port", 0, "--max-sessions", 0, "--no-relay"])
            for program in nodes.values():
                program.wait_line(r"^lab listening", 60)
            node_pids = {name: node_pid(p) for name, p in nodes.items()}
            # Devices split in two halves, one per node, each run as slices
            # of at most SLICE peers (one descriptor each); the clients log
            # in at node A and ask for devices of both.
            half = devices // 2
            seconds = devices / 300 + cycle + watch + 60
            gens = {"a": [], "b": []}
            for name, first, count, accts in (("a", 0, half, accounts),
                                              ("b", half, devices - half, 0)):
                parts = max(1, -(-(count + accts) // SLICE))
                for k in range(parts):
                    d0, d1 = count * k // parts, count * (k + 1) // parts
                    a0, a1 = accts * k // parts, accts * (k + 1) // parts
                    gens[name].append(hosts["gen"].start(
                        [fleet, "--lab", "%s:%d" % (NODE_IPS[name], port), "--from", GEN_FROM,
                         "--devices", d1 - d0, "--accounts", a1 - a0, "--first-device", first + d0,
                         "--first-account", a0, "--fleet-devices", devices,
                         "--window", max(1, 100 // parts), "--seconds", seconds,
                         "--report", REPORT_SECONDS], line_buffered=False))
            start = time.monotonic()
            samples = []  # (t, cpu of a, cpu of b, cpu of PostgreSQL)

            def sample():
                samples.append((time.monotonic() - start,
                                cpu_seconds(node_pids["a"]) if node_alive(nodes["a"]) else None,
                                cpu_seconds(node_pids["b"]) if node_alive(nodes["b"]) else None,
                                tree_cpu_seconds(pg.pid)))

            def all_online():
                return (online_of(gens["a"]) == half + accounts and
                        online_of(gens["b"]) == devices - half)

            while not all_online() and time.monotonic() - start < devices / 100 + 60:
                time.sleep(1)
                sample()
            online_at = time.monotonic() - start
            steady_from = time.monotonic()
            sample()
            while time.monotonic() - steady_from < cycle:
                time.sleep(1)
                sample()
            steady = samples[-1]
            first_steady = next(s for s in samples if s[0] >= online_at - 0.01)
            # Node B dies; its address moves to node A.
            killed_t = time.monotonic() - start
            nodes["b"].signal(signal.SIGKILL)
            nodes["b"].wait(10)
            hosts["b"].sh("ip", "addr", "del", NODE_IPS["b"] + "/24", "dev", "eth0")
            hosts["a"].sh("ip", "addr", "add", NODE_IPS["b"] + "/24", "dev", "eth0")
            r = hosts["a"].python(GRATUITOUS_ARP, "eth0", NODE_IPS["b"])
            assert r.returncode == 0, r.stderr
            moved_t = time.monotonic() - start
            watch_from = time.monotonic()
            while time.monotonic() - watch_from < watch:
                time.sleep(1)
                sample()
            for part in gens["a"] + gens["b"]:
                part.signal(signal.SIGTERM)
            counts_a, counts_b = merged_counts(gens["a"]), merged_counts(gens["b"])
            logins_b_before = [c for t, c in counts_b if t <= killed_t][-1]["logins"]
            pg_connections = pg.backends("fleet")
    finally:
        pg.stop()
        subprocess.run(["rm", "-rf", str(tmp)])
    # B's devices are served again when the first heartbeat or grant
    # reaches one of them after the kill. (The generators' clocks start a
    # moment after the script's: their times are a little early, so these
    # spans are a little long, never short.)
    def again_after(key):
        before = [c[key] for t, c in counts_b if t <= killed_t]
        last = before[-1] if before else 0
        return next((round(t - killed_t, 2) for t, c in counts_b
                     if t > killed_t and c[key] > last), None)

    def delta_after(key, at):
        before = [c[key] for t, c in counts_b if t <= at]
        return counts_b[-1][1][key] - (before[-1] if before else 0)

    again = [v for v in (again_after("answered"), again_after("grants")) if v is not None]
    window = steady[0] - first_steady[0]

    def share(index):
        return round((steady[index] - first_steady[index]) / window, 4) if window > 0 else None

    return {
        "nodes": 2,
        "devices": devices,
        "clients": accounts,
        "registry_import_seconds": round(import_seconds, 1),
        "all_online_seconds": round(online_at, 1),
        "login_rate_per_s": round((devices + accounts) / online_at, 1),
        "steady_window_s": round(window, 1),
        "steady_cpu_share_a": share(1),
        "steady_cpu_share_b": share(2),
        "steady_cpu_share_postgresql": share(3),
        "killed_at_s": round(killed_t, 2),
        "address_moved_after_s": round(moved_t - killed_t, 2),
        "b_served_again_after_s": min(again) if again else None,
        "b_heartbeat_answered_again_after_s": again_after("answered"),
        "b_grant_again_after_s": again_after("grants"),
        "b_heartbeats_after_move": delta_after("beats", moved_t),
        "b_heartbeats_answered_after_move": delta_after("answered", moved_t),
        "b_logins_after_kill": counts_b[-1][1]["logins"] - logins_b_before,
        "grants": counts_a[-1][1]["grants"],
        "connects": counts_a[-1][1]["connects"],
        "postgresql_connections_after": pg_connections,
        "timeline_a": [(round(t, 2), c["answered"]) for t, c in counts_a],
        "timeline_b": [(round(t, 2), c["answered"]) for t, c in counts_b],
        "timeline_b_grants": [(round(t, 2), c["grants"]) for t, c in counts_b],
        "final_a": counts_a[-1][1],
        "final_b": counts_b[-1][1],
    }


def node_pid(program):
    """The lab's own process id (ip netns exec and stdbuf exec it in place)."""
    return program.proc.pid


def node_alive(program):
    return program.proc.poll() is None


def write_nodes_report(rows, path, figure):
    """The two-node section of the report, kept apart from the one-node rows."""
    marker = "\n## Two nodes on one PostgreSQL\n"
    text = path.read_text() if path.exists() else ""
    head = text.split(marker)[0].rstrip("\n") + "\n"
    lines = [
        marker.strip("\n"),
        "",
        "Measured with `bench/fleet.py --nodes 2`: two `tavrin-lab serve` nodes",
        "sharing one PostgreSQL 15 (started by the script in a temporary directory,",
        "on its Unix socket, with its default durable commits), each node on",
        "0.0.0.0 in a network namespace of its own; the generator in a third one.",
        "Half of the devices log in at each node, the 1 % clients all at node A and",
        "ask for devices of both, so each grant to a device of node B is handed",
        "off through the database. After a steady cycle node B is killed with",
        "SIGKILL and its address moved to node A with a gratuitous ARP. CPU: user",
        "and system time over wall time in the steady cycle (1.0 = one core);",
        "PostgreSQL's is that of all its processes. Same machine as above (2",
        "cores shared by both nodes, PostgreSQL and the generator).",
        "",
        "| devices held | clients | all online after | login rate | node A CPU | node B CPU | PostgreSQL CPU | B's devices served again after the kill | B's heartbeats answered after the move |",
        "|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]

    def pct(v):
        return "%.1f %%" % (100 * v) if v is not None else "-"

    for r in rows:
        lines.append("| %d | %d | %s s | %s /s | %s | %s | %s | %s s | %d / %d |" % (
            r["devices"], r["clients"], r["all_online_seconds"], r["login_rate_per_s"],
            pct(r["steady_cpu_share_a"]), pct(r["steady_cpu_share_b"]),
            pct(r["steady_cpu_share_postgresql"]), r["b_served_again_after_s"],
            r["b_heartbeats_answered_after_move"], r["b_heartbeats_after_move"]))
    data = [{k: v for k, v in r.items() if not k.startswith("timeline")} for r in rows]
    lines += ["", "![Heartbeats answered at each node's devices, and grants reaching "
              "node B's devices around the kill](%s)" % figure.name, "",
              "Data (the timelines are in the figure):", "", "```json",
              json.dumps(data, indent=1), "```", ""]
    path.write_text(head + "\n".join(lines))


def draw_nodes(rows, figure):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    r = rows[-1]
    killed = r["killed_at_s"]
    fig, (whole, near) = plt.subplots(1, 2, figsize=(11, 4), gridspec_kw={"width_ratios": [3, 2]})
    for key, label in (("timeline_a", "devices of node A"), ("timeline_b", "devices of node B")):
        whole.plot([t for t, _ in r[key]], [a for _, a in r[key]], label=label)
    whole.axvline(killed, color="red", linestyle="--", label="node B killed, address moved")
    whole.set_xlabel("seconds since the generators started")
    whole.set_ylabel("full heartbeats answered (total)")
    whole.set_title("%d devices, two nodes on one PostgreSQL" % r["devices"])
    whole.legend(loc="upper left")
    # Grants reaching B's devices (clients at A ask for them): the grant
    # leaves from B's address, handed to B before the kill, sent by A after.
    points = [(t - killed, g) for t, g in r["timeline_b_grants"] if killed - 10 <= t <= killed + 10]
    near.step([t for t, _ in points], [g for _, g in points], where="post",
              label="grants reaching devices of node B")
    near.axvline(0, color="red", linestyle="--")
    near.set_xlabel("seconds after node B was killed (%.2f s steps)" % REPORT_SECONDS)
    near.set_ylabel("grants (total)")
    near.set_title("B's address taken over by A")
    near.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(figure, dpi=100)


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
    parser.add_argument("--nodes", type=int, choices=(1, 2), default=1)
    parser.add_argument("--watch", type=float, default=135,
                        help="seconds watched after node B is killed (--nodes 2)")
    parser.add_argument("--out", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "docs" / "lab-fleet.md")
    args = parser.parse_args()
    subprocess.run(["cmake", "--build", str(args.build), "--target", "tavrin-lab",
                    "tavrin-lab-fleet"], check=True)
    rows = []
    if args.nodes == 2:
        figure = args.out.parent / "lab-fleet-nodes.png"
        sizes = args.sizes if args.sizes != [10000, 30000, 100000] else [20000]
        for size in sizes:
            row = run_nodes(args.build, size, args.clients, args.cycle, args.watch, args.port)
            print(json.dumps({k: v for k, v in row.items() if not k.startswith("timeline")}),
                  flush=True)
            rows.append(row)
            draw_nodes(rows, figure)
            write_nodes_report(rows, args.out, figure)
        return 0
    for size in args.sizes:
        row = run_size(args.build, size, args.clients, args.cycle, args.port)
        print(json.dumps(row), flush=True)
        rows.append(row)
        write_report(rows, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
