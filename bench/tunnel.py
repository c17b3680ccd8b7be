#!/usr/bin/python3
"""Tunnel benchmark: bulk throughput, round trip and CPU per gigabyte.

In one network namespace (no traffic leaves it) the same TCP service is
reached through
  (a) a direct TCP connection,
  (b) a tavrinOstrad session (device daemon + client daemon -p) in cipher
      modes 0, 1 and 2, with the window that -p's maxoutstanding sets at 8
      and at 64, on the direct path and (window 64) through a relay of its
      own (tavrin-lab relay; the device's direct datagrams to the client are
      dropped, so that only the relay joins them), with the relay's caps
      lifted so that the row measures what forwarding costs, and once more
      (mode 1) under the relay's default caps,
  (c) kcptun (crypt none and xtea, windows 2048, no FEC, no compression),
  (d) ssh -L,
and for each path it measures one bulk download (MB/s), a request-response
ping-pong of one byte (mean round trip in microseconds) and the CPU seconds
per GB moved of each process of the path (for the relayed rows the relay's
beside the daemons'). For the sessions it also measures the time from the
lab's grant to the first byte through the tunnel.
Prints one table. Needs root (network namespaces); kcptun and ssh rows are
skipped when the programs are missing (scripts/bootstrap.sh --bench
installs them).

With --report DIR it also writes DIR/tunnel.md (the table, with the date,
the commit and the machine) and DIR/tunnel.png (throughput and CPU per GB of
each path).

usage: bench/tunnel.py [BUILD_DIR] [--mib N] [--pings N] [--report DIR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

import remote_world as rw  # noqa: E402
import service_world as sw  # noqa: E402
import world as world_module  # noqa: E402

TARGET = 8000
RESULTS = []  # (path, result) of every row, for the report
RELAY_PORT = 5971
# The lab's service nodes and the relay: the only ports the device may
# still send to in the relayed rows.
LAB_PORTS = "5959,5960,%d" % RELAY_PORT
PING = r"""
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(b"ECHO\n")
samples = []
for i in range(count + 20):
    t = time.perf_counter()
    s.sendall(b"x")
    if s.recv(16) != b"x":
        raise SystemExit("bad echo")
    if i >= 20:
        samples.append(time.perf_counter() - t)
samples.sort()
print("rtt %.1f %.1f" % (1e6 * sum(samples) / len(samples), 1e6 * samples[len(samples) // 2]))
"""


def cpu_seconds(pids):
    total = {}
    tick = os.sysconf("SC_CLK_TCK")
    for name, pid in pids.items():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total[name] = (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            total[name] = 0.0
    return total


def child_pid(program, name):
    """The pid of the program itself under 'ip netns exec' and stdbuf."""
    for _ in range(50):
        out = subprocess.run(["pgrep", "-f", "-P", str(program.proc.pid), name],
                             capture_output=True, text=True).stdout.split()
        if out:
            return int(out[0])
        # ip netns exec execs the command, so the program may be the pid.
        with open("/proc/%d/cmdline" % program.proc.pid, "rb") as f:
            if name.encode() in f.read():
                return program.proc.pid
        time.sleep(0.1)
    raise RuntimeError("no pid for " + name)


def start_relay(world, lab, key, uncapped):
    """tavrin-lab relay on RELAY_PORT, with its caps lifted or as they are
    by default."""
    caps = ["--session-rate", str(1 << 40), "--total-rate", str(1 << 40)] if uncapped else []
    relay = world.start([lab, "relay", "--key-file", key, "--address", sw.ADDRESS,
                         "--port", RELAY_PORT, *caps])
    relay.wait_line(r"^relay listening", 15)
    return relay


def iptables(world, verb, rule):
    r = world.run(["iptables", verb, *rule])
    if r.returncode != 0:
        raise RuntimeError("iptables %s: %s" % (verb, r.stderr.strip()))


def measure(world, port, mib, pings, pids):
    n = mib << 20
    before = cpu_seconds(pids)
    t = time.monotonic()
    # Integrity is the tests' business; here the sink only counts, so that
    # Python's hashing does not limit the paths being measured.
    r = rw.tcp(world, port, "zero", n, 0, timeout=600)
    elapsed = time.monotonic() - t
    after = cpu_seconds(pids)
    m = re.search(r"^zero (\d+) (\S+)", r.stdout, re.M)
    if not m or int(m.group(1)) != n:
        raise RuntimeError("transfer cut short on port %d: %s %s" % (port, r.stdout, r.stderr))
    seconds = float(m.group(2)) if m else elapsed
    cpu = {k: (after[k] - before[k]) * (1024 / mib) for k in pids}
    p = world.python(PING, port, pings, timeout=300)
    rtt = re.search(r"rtt (\S+) (\S+)", p.stdout)
    return {"mbs": mib * 1.048576 / seconds, "cpu": cpu, "rtt": float(rtt.group(1)),
            "rtt_median": float(rtt.group(2))}


def row(name, result, extra=""):
    RESULTS.append((name, result))
    cpu = ", ".join("%s %.1f" % (k, v) for k, v in result["cpu"].items()) or "-"
    return "| %-38s | %8.1f | %-40s | %8.0f | %8.0f | %s |" % (
        name, result["mbs"], cpu, result["rtt"], result["rtt_median"], extra)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build", "host"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--report", metavar="DIR", help="write DIR/tunnel.md and DIR/tunnel.png")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    daemon = os.path.join(build, "src", "tavrinOstrad")
    lab = os.path.join(build, "lab", "tavrin-lab")
    if not world_module.netns_available():
        sys.exit("the benchmark needs root for its network namespace")

    rows = []
    with tempfile.TemporaryDirectory() as tmp_dir, world_module.World() as world:
        tmp = __import__("pathlib").Path(tmp_dir)
        registry, ready = rw.registry_with_device_and_account(lab, tmp)
        key = tmp / "relay.key"
        key.write_text(os.urandom(32).hex() + "\n")
        os.chmod(key, 0o600)
        relay = start_relay(world, lab, key, uncapped=True)
        service = sw.start_lab(world, lab, registry,
                               extra=("--relay", "%s:%d" % (sw.ADDRESS, RELAY_PORT),
                                      "--relay-key-file", key))
        rw.start_blob_server(world)
        rows.append(row("direct TCP", measure(world, TARGET, args.mib, args.pings, {})))
        print(rows[-1], flush=True)

        device = rw.start_device(world, daemon, tmp, "%s:5959" % sw.ADDRESS)
        device_pid = child_pid(device, "tavrinOstrad")
        _, bound = device.wait_line(r"^!!status - bound to UDP port (\d+)", 5)
        device_port = bound.group(1)
        relay_pid = child_pid(relay, "tavrin-lab")
        cases = [(mode, window, False) for mode in (0, 1, 2) for window in (8, 64)]
        cases += [(mode, 64, "uncapped") for mode in (0, 1, 2)] + [(1, 64, "capped")]
        for mode, window, relayed in cases:
            if relayed == "capped":
                # The relay keeps nothing the lab needs: one started again
                # with other caps serves the next grant at once.
                relay.stop()
                relay = start_relay(world, lab, key, uncapped=False)
                relay_pid = child_pid(relay, "tavrin-lab")
            port = 9100 + mode * 10 + window % 10 + {False: 0, "uncapped": 5, "capped": 6}[relayed]
            block = ["OUTPUT", "-p", "udp", "--sport", device_port, "-m", "multiport", "!",
                     "--dports", LAB_PORTS, "-j", "DROP"]
            if relayed:
                iptables(world, "-I", block)
            mark = len(service.lines)
            client = world.start(rw.client_argv(daemon, "%s:5959" % sw.ADDRESS, ready,
                                                port, mode=mode, window=window))
            client.wait_line(r"^Proxy started\.$", 30)
            # Grant to first byte: the first request goes out at once.
            r = rw.tcp(world, port, "http", timeout=30)
            first = time.monotonic()
            i, _ = service.wait_line(r"grant", 5, mark)
            connect_ms = (first - service.time_of(i)) * 1000
            _, m = client.wait_line(r"^!!connected local=(\d)", 5)
            if (m.group(1) == "3") != bool(relayed):
                raise RuntimeError("the session took the %s path" %
                                   ("relay" if m.group(1) == "3" else "direct"))
            pids = {"device": device_pid, "client": child_pid(client, "tavrinOstrad")}
            if relayed:
                pids["relay"] = relay_pid
            result = measure(world, port, args.mib, args.pings, pids)
            name = "tavrinOstrad mode %d win %d%s" % (
                mode, window, {False: "", "uncapped": " relay", "capped": " relay, caps"}[relayed])
            rows.append(row(name, result, "connect %.0f ms" % connect_ms))
            print(rows[-1], flush=True)
            client.stop()
            if relayed:
                iptables(world, "-D", block)
            time.sleep(1)

        if shutil.which("kcptun-server"):
            for crypt in ("none", "xtea"):
                common = ["--crypt", crypt, "--mode", "fast", "--sndwnd", "2048", "--rcvwnd",
                          "2048", "--ds", "0", "--ps", "0", "--nocomp", "--quiet"]
                port = 9200 if crypt == "none" else 9201
                server = world.start(["kcptun-server", "-t", "127.0.0.1:%d" % TARGET, "-l",
                                      "127.0.0.1:%d" % (port + 100), *common])
                client = world.start(["kcptun-client", "-l", "127.0.0.1:%d" % port, "-r",
                                      "127.0.0.1:%d" % (port + 100), *common])
                time.sleep(1)
                pids = {"server": child_pid(server, "kcptun-server"),
                        "client": child_pid(client, "kcptun-client")}
                rows.append(row("kcptun crypt %s" % crypt,
                                measure(world, port, args.mib, args.pings, pids)))
                print(rows[-1], flush=True)
                client.stop()
                server.stop()

        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if os.path.exists(sshd) and shutil.which("ssh"):
            key = tmp / "id"
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            hostkey = tmp / "hostkey"
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey],
                           check=True)
            auth = tmp / "authorized_keys"
            shutil.copy(str(key) + ".pub", auth)
            os.chmod(auth, 0o600)
            conf = tmp / "sshd_config"
            conf.write_text("Port 2222\nListenAddress 127.0.0.1\nHostKey %s\nAuthorizedKeysFile %s\n"
                            "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                            "StrictModes no\nUsePAM no\nPidFile %s/sshd.pid\n"
                            % (hostkey, auth, tmp))
            os.makedirs("/run/sshd", exist_ok=True)
            server = world.start([sshd, "-D", "-e", "-f", conf], line_buffered=False)
            time.sleep(1)
            client = world.start(["ssh", "-N", "-i", key, "-p", "2222", "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-L", "127.0.0.1:9300:127.0.0.1:%d" % TARGET, "root@127.0.0.1"],
                                 line_buffered=False)
            time.sleep(2)
            pids = {"ssh": child_pid(client, "ssh")}
            rows.append(row("ssh -L", measure(world, 9300, args.mib, args.pings, pids)))
            print(rows[-1], flush=True)
            client.stop()
            server.stop()

    header = ["| path                                   |     MB/s | CPU s per GB                             | "
              "rtt mean | rtt med  | connection |", "|---|---|---|---|---|---|"]
    print()
    for line in header + rows:
        print(line)
    if args.report:
        write_report(args.report, header + rows, args)


def write_report(out_dir, table, args):
    out = __import__("pathlib").Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    lines = ["# Tunnel throughput, round trip and CPU per GB", "",
             "`bench/tunnel.py --mib %d --pings %d` at commit %s, %s, with %d processors "
             "visible (every process of the path shares them, and the machine is shared). One network namespace; a bulk "
             "download of %d MiB, then a one-byte ping-pong; CPU is user + system seconds "
             "per GB moved, for each process of the path; rtt in microseconds; connection: "
             "the lab's grant to the first byte through the tunnel."
             % (args.mib, args.pings, commit, time.strftime("%Y-%m-%d"), os.cpu_count(),
                args.mib), "",
             "The relay rows go through a `tavrin-lab relay` of their own (the device's "
             "direct datagrams to the client are dropped): \"relay\" with its caps lifted, "
             "which shows what forwarding costs, and \"relay, caps\" under its default "
             "caps (8 MiB/s per pair), past which it queues datagrams (256 KiB a pair) and "
             "sends them at the cap.", "", "![throughput and CPU per GB](tunnel.png)", ""]
    lines += table
    (out / "tunnel.md").write_text("\n".join(lines) + "\n")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = [name for name, _ in RESULTS if name != "direct TCP"]
    results = [result for name, result in RESULTS if name != "direct TCP"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 0.45 * len(names) + 2))
    y = range(len(names))
    left.barh(y, [r["mbs"] for r in results], color="tab:blue")
    left.set_yticks(list(y), names)
    left.invert_yaxis()
    left.set_xlabel("MB/s (bulk download)")
    processes = sorted({k for r in results for k in r["cpu"]})
    colours = {"device": "tab:green", "client": "tab:orange", "relay": "tab:purple"}
    start = [0.0] * len(results)
    for process in processes:
        values = [r["cpu"].get(process, 0.0) for r in results]
        right.barh(y, values, left=start, label=process, color=colours.get(process))
        start = [a + b for a, b in zip(start, values)]
    right.set_yticks(list(y), [""] * len(names))
    right.invert_yaxis()
    right.set_xlabel("CPU seconds per GB, by process")
    right.legend(loc="lower right")
    fig.suptitle("Tunnel paths (commit %s)" % commit, fontsize=10)
    fig.tight_layout()
    fig.savefig(out / "tunnel.png", dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()
