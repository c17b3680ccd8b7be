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
CPU is given as the total and split into user and system time.

Then it counts what does not scatter with the machine's load, over one
download of --count-mib MiB (16 by default) in each mode, window 64, direct
path:
  - system calls per MiB of the device and the client (strace -c -f
    attached just before the download and detached just after it), the
    total and the most frequent calls;
  - user-space instructions per byte of each daemon (both run under
    callgrind, counts zeroed before the download and dumped after it), with
    the functions that spend the most;
  - beside them the session cipher alone (bench/cipher_cost, built with
    -DTAVRIN_BUILD_BENCH=ON): instructions per byte under callgrind and CPU
    seconds per GB natively, enciphering and deciphering.
--count-mib 0 leaves the counted figures out, --count-only leaves the timed
rows out.

Prints the tables. Needs root (network namespaces), and strace and valgrind
for the counted figures; kcptun and ssh rows are skipped when the programs
are missing (scripts/bootstrap.sh --bench installs them all).

With --report DIR it also writes DIR/tunnel.md (the tables, with the date,
the commit and the machine) and DIR/tunnel.png (throughput, CPU per GB split
into user and system, and system calls per MiB); --json FILE writes every
figure (compare_tunnel.py reads it); --keep-profiles DIR keeps the callgrind
dumps and strace summaries for callgrind_annotate.

usage: bench/tunnel.py [BUILD_DIR] [--mib N] [--pings N] [--report DIR]
                       [--count-mib N] [--count-only] [--json FILE]
                       [--keep-profiles DIR]
"""
import argparse
import json
import os
import re
import shutil
import signal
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
    """User and system CPU seconds so far of each process, as (user, system)."""
    total = {}
    tick = os.sysconf("SC_CLK_TCK")
    for name, pid in pids.items():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total[name] = (int(fields[11]) / tick, int(fields[12]) / tick)
        except OSError:
            total[name] = (0.0, 0.0)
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
    scale = 1024 / mib
    split = {k: ((after[k][0] - before[k][0]) * scale, (after[k][1] - before[k][1]) * scale)
             for k in pids}
    cpu = {k: u + s for k, (u, s) in split.items()}
    p = world.python(PING, port, pings, timeout=300)
    rtt = re.search(r"rtt (\S+) (\S+)", p.stdout)
    return {"mbs": mib * 1.048576 / seconds, "cpu": cpu, "split": split, "rtt": float(rtt.group(1)),
            "rtt_median": float(rtt.group(2))}


def row(name, result, extra=""):
    RESULTS.append((name, result))
    cpu = ", ".join("%s %.1f (%.1f+%.1f)" % (k, v, *result["split"][k])
                    for k, v in result["cpu"].items()) or "-"
    return "| %-38s | %8.1f | %-62s | %8.0f | %8.0f | %s |" % (
        name, result["mbs"], cpu, result["rtt"], result["rtt_median"], extra)


# ---- Counted figures: they scatter little with the machine's load. ----

COUNT_PORT = 9400
TOP_CALLS = 5       # system calls named per daemon
TOP_FUNCTIONS = 6   # functions named per daemon and mode
STRACE_ROW = re.compile(r"^\s*\d+\.\d+\s+\d+\.\d+\s+\d+\s+(\d+)\s+(?:\d+\s+)?([a-z_0-9]+)\s*$")
ANNOTATE_ROW = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(\S.*)$")


class Attached:
    """A tracer started in the root namespace against a running pid; its
    output lines are kept like a Program's."""

    def __init__(self, argv):
        self.program = world_module.Program(argv, None, dict(os.environ))

    def stop(self, sig=signal.SIGINT, timeout=60):
        self.program.signal(sig)
        try:
            self.program.wait(timeout)
        except subprocess.TimeoutExpired:
            self.program.stop()


def parse_strace(path):
    """{call: count} from a 'strace -c' summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = STRACE_ROW.match(line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = calls.get(m.group(2), 0) + int(m.group(1))
    return calls


def strace_counts(world, daemon, ready, mode, mib, tmp, device_pid):
    """System calls per MiB of the device and the client over one download
    of MIB MiB in MODE, window 64: strace -c -f attached to both daemons
    just before the transfer and detached just after it."""
    port = COUNT_PORT + mode
    client = world.start(rw.client_argv(daemon, "%s:5959" % sw.ADDRESS, ready, port,
                                        mode=mode, window=64))
    try:
        client.wait_line(r"^Proxy started\.$", 30)
        rw.tcp(world, port, "http", timeout=30)
        pids = {"device": device_pid, "client": child_pid(client, "tavrinOstrad")}
        tracers = {}
        try:
            for name, pid in pids.items():
                out = tmp / ("strace-%s-%d.txt" % (name, mode))
                tracers[name] = (Attached(["strace", "-c", "-f", "-o", str(out), "-p", str(pid)]),
                                 out)
            for tracer, _ in tracers.values():
                tracer.program.wait_line(r"attached", 15)
            r = rw.tcp(world, port, "zero", mib << 20, 0, timeout=600)
            if not re.search(r"^zero %d " % (mib << 20), r.stdout, re.M):
                raise RuntimeError("counted transfer cut short: %s %s" % (r.stdout, r.stderr))
        finally:
            # Detached on every way out: strace writes its summary then.
            for tracer, _ in tracers.values():
                tracer.stop()
        result = {}
        for name, (_, out) in tracers.items():
            calls = parse_strace(out)
            total = sum(calls.values())
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:TOP_CALLS]
            result[name] = {"per_mib": total / mib,
                            "top": [(call, n / mib) for call, n in top], "dump": str(out)}
        return result
    finally:
        client.stop()


def newest_dump(prefix, before):
    """The callgrind dump written since BEFORE (a set of names) under PREFIX."""
    folder, stem = os.path.split(prefix)
    for _ in range(100):
        fresh = [n for n in os.listdir(folder) if n.startswith(stem) and n not in before]
        if fresh:
            path = os.path.join(folder, sorted(fresh)[-1])
            # The dump is complete once its totals line is written.
            with open(path) as f:
                if re.search(r"^(totals|summary):", f.read(), re.M):
                    return path
        time.sleep(0.2)
    raise RuntimeError("no callgrind dump for " + prefix)


def callgrind_total(path):
    with open(path) as f:
        text = f.read()
    m = re.search(r"^(?:totals|summary):\s*(\d+)", text, re.M)
    return int(m.group(1))


def callgrind_top(path, count=TOP_FUNCTIONS):
    """The COUNT functions with the most instructions of their own, as
    (name, share in %). A dump taken while the daemon runs also lists the
    frames that were on the stack then (main and below) with the whole
    total; they are left out."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                         capture_output=True, text=True, timeout=120).stdout
    top = []
    total = None
    for line in out.splitlines():
        m = ANNOTATE_ROW.match(line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        if m.group(3).startswith("PROGRAM TOTALS"):
            total = ir
            continue
        if total is None or ir >= total:
            continue
        name = re.sub(r"\s*\[[^\]]*\]$", "", m.group(3))
        name = name.split(":", 1)[1] if ":" in name else name
        name = name.replace("(anonymous namespace)::", "")
        if not name.startswith("("):
            name = name.split("(", 1)[0]
        top.append((name, float(m.group(2))))
        if len(top) == count:
            break
    return top


def callgrind_control(verb, pid):
    r = subprocess.run(["callgrind_control", verb, str(pid)], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise RuntimeError("callgrind_control %s %d: %s" % (verb, pid, r.stderr.strip()))


def valgrind_argv(prefix):
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % prefix]


def callgrind_counts(world, daemon, ready, modes, mib, tmp):
    """User-space instructions per byte of the device and the client, both
    run under callgrind, over one download of MIB MiB in each mode (window
    64): the counts are zeroed just before each transfer and dumped just
    after it, so start-up and the session's set-up are left out."""
    folder = tmp / "callgrind"
    folder.mkdir(exist_ok=True)
    conf, _ = sw.device_conf(folder, rw.DEVICE_UID, sw.SECRET,
                             "proxy_dest_ip 127.0.0.1\nproxy_dest_port %d\n" % TARGET)
    device_prefix = str(folder / "device")
    device = world.start(valgrind_argv(device_prefix) + [daemon, "-s", "-f", conf, "-y",
                                                         "%s:5959" % sw.ADDRESS])
    results = {}
    try:
        sw.wait_state(device, 5, 120)
        device_pid = child_pid(device, "tavrinOstrad")
        for mode in modes:
            port = COUNT_PORT + 10 + mode
            client_prefix = str(folder / ("client-%d" % mode))
            client = world.start(valgrind_argv(client_prefix) + rw.client_argv(
                daemon, "%s:5959" % sw.ADDRESS, ready, port, mode=mode, window=64))
            try:
                client.wait_line(r"^Proxy started\.$", 120)
                rw.tcp(world, port, "http", timeout=120)
                pids = {"device": (device_pid, device_prefix),
                        "client": (child_pid(client, "tavrinOstrad"), client_prefix)}
                before = set(os.listdir(folder))
                for pid, _ in pids.values():
                    callgrind_control("-z", pid)
                t = time.monotonic()
                r = rw.tcp(world, port, "zero", mib << 20, 0, timeout=1800)
                seconds = time.monotonic() - t
                if not re.search(r"^zero %d " % (mib << 20), r.stdout, re.M):
                    raise RuntimeError("counted transfer cut short: %s %s" % (r.stdout, r.stderr))
                result = {}
                for name, (pid, prefix) in pids.items():
                    callgrind_control("-d", pid)
                    dump = newest_dump(prefix, before)
                    result[name] = {"per_byte": callgrind_total(dump) / (mib << 20),
                                    "top": callgrind_top(dump),
                                    "dump": str(shutil.copy(dump, tmp / ("callgrind-%s-mode%d.out"
                                                                         % (name, mode))))}
                result["seconds"] = seconds
                results[mode] = result
                print("callgrind mode %d: device %.1f, client %.1f instructions per byte (%.0f s)"
                      % (mode, result["device"]["per_byte"], result["client"]["per_byte"],
                         seconds), flush=True)
            finally:
                client.stop()
    finally:
        device.stop()
    return results


def cipher_alone(build, modes, mib, tmp):
    """The session cipher alone, per payload byte: CPU s per GB natively
    (over a larger run, so that the clock's grain does not matter) and
    instructions per byte under callgrind, enciphering (the device's part
    in a download) and deciphering (the client's)."""
    driver = os.path.join(build, "bench", "cipher_cost")
    if not os.path.exists(driver):
        print("no %s (configure with -DTAVRIN_BUILD_BENCH=ON): cipher alone skipped" % driver)
        return {}
    results = {}
    for mode in modes:
        native = subprocess.run([driver, str(mode), str(max(256, mib)), "both"], capture_output=True,
                                text=True, timeout=600).stdout
        result = {}
        for direction, function in (("encrypt", "encipher_pass"), ("decrypt", "decipher_pass")):
            m = re.search(r"^%s mode \d+ bytes \S+ cpu_s \S+ cpu_s_per_gb (\S+)" % direction,
                          native, re.M)
            out = tmp / ("cipher-%d-%s.out" % (mode, direction))
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out,
                            "--collect-atstart=no", "--toggle-collect=*%s*" % function,
                            driver, str(mode), str(mib), direction],
                           capture_output=True, text=True, timeout=1800, check=True)
            result[direction] = {"cpu_per_gb": float(m.group(1)),
                                 "per_byte": callgrind_total(out) / (mib << 20)}
        results[mode] = result
    return results


def keep(counted, folder):
    """Copies the profiles behind the counted figures out of the run's
    temporary directory (it goes at the end of the run)."""
    os.makedirs(folder, exist_ok=True)
    for kind in ("strace", "callgrind"):
        for result in counted.get(kind, {}).values():
            for name in ("device", "client"):
                if name in result:
                    result[name]["dump"] = str(shutil.copy(result[name]["dump"], folder))


def counted_rows(counted):
    """The counted table: one row per mode, with the timed CPU of the same
    path (window 64, direct) beside the aim it is held to: 2 s per GB in
    mode 0, the cipher's own cost plus 1 s in modes 1 and 2."""
    timed = {name: result for name, result in RESULTS}
    lines = ["| mode, window 64 | system calls per MiB: device | client | "
             "instructions per byte: device | client | cipher alone: instructions per byte "
             "(encipher / decipher) | cipher alone: CPU s per GB (encipher / decipher) | "
             "timed CPU s per GB (device / client) | aim (device / client) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for mode in sorted(set(counted.get("strace", {})) | set(counted.get("callgrind", {}))):
        st = counted.get("strace", {}).get(mode, {})
        cg = counted.get("callgrind", {}).get(mode, {})
        ci = counted.get("cipher", {}).get(mode, {})

        def calls(name):
            if name not in st:
                return "-"
            return "%.0f (%s)" % (st[name]["per_mib"], ", ".join(
                ("%s %.0f" if n >= 10 else "%s %.1f") % (call, n) for call, n in st[name]["top"]))

        def ir(name):
            return "%.1f" % cg[name]["per_byte"] if name in cg else "-"

        def both(key, form):
            if not ci:
                return "-"
            return (form + " / " + form) % (ci["encrypt"][key], ci["decrypt"][key])

        row_timed = timed.get("tavrinOstrad mode %d win 64" % mode)
        cpu = ("%.1f / %.1f" % (row_timed["cpu"]["device"], row_timed["cpu"]["client"])
               if row_timed else "-")
        if mode == 0:
            aim = "2 / 2"
        elif ci:
            aim = "%.1f / %.1f" % (ci["encrypt"]["cpu_per_gb"] + 1, ci["decrypt"]["cpu_per_gb"] + 1)
        else:
            aim = "-"
        lines.append("| mode %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            mode, calls("device"), calls("client"), ir("device"), ir("client"),
            both("per_byte", "%.1f"), both("cpu_per_gb", "%.2f"), cpu, aim))
    return lines


def profile_lines(counted):
    """The functions with the most instructions of their own, per daemon."""
    lines = []
    for mode, result in sorted(counted.get("callgrind", {}).items()):
        for name in ("device", "client"):
            top = ", ".join("`%s` %.1f %%" % (f, share) for f, share in result[name]["top"])
            lines.append("- mode %d, %s: %s" % (mode, name, top))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build", "host"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--report", metavar="DIR", help="write DIR/tunnel.md and DIR/tunnel.png")
    ap.add_argument("--count-mib", type=int, default=16,
                    help="MiB of each counted download (strace, callgrind); 0 leaves them out")
    ap.add_argument("--count-only", action="store_true",
                    help="only the counted figures, no timed rows")
    ap.add_argument("--json", metavar="FILE", help="write every figure to FILE as JSON")
    ap.add_argument("--keep-profiles", metavar="DIR",
                    help="copy the callgrind dumps and strace summaries to DIR")
    args = ap.parse_args()
    args.started = time.monotonic()
    build = os.path.abspath(args.build)
    daemon = os.path.join(build, "src", "tavrinOstrad")
    lab = os.path.join(build, "lab", "tavrin-lab")
    if not world_module.netns_available():
        sys.exit("the benchmark needs root for its network namespace")

    rows = []
    counted = {"mib": args.count_mib}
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
        if not args.count_only:
            rows.append(row("direct TCP", measure(world, TARGET, args.mib, args.pings, {})))
            print(rows[-1], flush=True)

        device = rw.start_device(world, daemon, tmp, "%s:5959" % sw.ADDRESS)
        device_pid = child_pid(device, "tavrinOstrad")
        _, bound = device.wait_line(r"^!!status - bound to UDP port (\d+)", 5)
        device_port = bound.group(1)
        relay_pid = child_pid(relay, "tavrin-lab")
        cases = [(mode, window, False) for mode in (0, 1, 2) for window in (8, 64)]
        cases += [(mode, 64, "uncapped") for mode in (0, 1, 2)] + [(1, 64, "capped")]
        if args.count_only:
            cases = []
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
            rw.tcp(world, port, "http", timeout=30)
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

        if args.count_mib > 0:
            counted["strace"] = {mode: strace_counts(world, daemon, ready, mode, args.count_mib,
                                                     tmp, device_pid) for mode in (0, 1, 2)}
            for mode, result in counted["strace"].items():
                print("strace mode %d: device %.0f, client %.0f system calls per MiB"
                      % (mode, result["device"]["per_mib"], result["client"]["per_mib"]),
                      flush=True)
            # The device under callgrind logs in with the same UID.
            device.stop()
            counted["callgrind"] = callgrind_counts(world, daemon, ready, (0, 1, 2),
                                                    args.count_mib, tmp)
            counted["cipher"] = cipher_alone(build, (0, 1, 2), args.count_mib, tmp)
            if args.keep_profiles:
                keep(counted, args.keep_profiles)

        if shutil.which("kcptun-server") and not args.count_only:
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
        if os.path.exists(sshd) and shutil.which("ssh") and not args.count_only:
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

    header = ["| path                                   |     MB/s | CPU s per GB (user+system)"
              "                                     | rtt mean | rtt med  | connection |",
              "|---|---|---|---|---|---|"]
    print()
    for line in header + rows:
        print(line)
    if args.count_mib > 0:
        print()
        for line in counted_rows(counted) + [""] + profile_lines(counted):
            print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": RESULTS, "counted": counted}, f, indent=1)
    if args.report:
        write_report(args.report, header + rows, counted, args)


def write_report(out_dir, table, counted, args):
    out = __import__("pathlib").Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    machine = "%s, %s, with %d processors visible" % (
        os.uname().machine, os.uname().release, os.cpu_count())
    lines = ["# Tunnel throughput, round trip and CPU per GB", "",
             "`bench/tunnel.py --mib %d --pings %d --count-mib %d%s` at commit %s, %s, on %s "
             "(every process of the path shares them, and the machine is shared); the run "
             "took %.0f s."
             % (args.mib, args.pings, args.count_mib, " --count-only" if args.count_only else "",
                commit, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), machine,
                time.monotonic() - args.started), ""]
    if table[2:]:
        lines += ["## Timed", "",
                  "One network namespace; a bulk download of %d MiB, then a one-byte ping-pong; "
                  "CPU is user + system seconds per GB moved, for each process of the path, "
                  "with user and system in brackets; rtt in microseconds; connection: the lab's "
                  "grant to the first byte through the tunnel. Times on this machine scatter by "
                  "up to a third from run to run; the counted figures below scatter far less."
                  % args.mib,
                  "",
                  "The relay rows go through a `tavrin-lab relay` of their own (the device's "
                  "direct datagrams to the client are dropped): \"relay\" with its caps lifted, "
                  "which shows what forwarding costs, and \"relay, caps\" under its default "
                  "caps (8 MiB/s per pair), past which it queues datagrams (256 KiB a pair) and "
                  "sends them at the cap.", "", "![throughput, CPU per GB and system calls per MiB]"
                  "(tunnel.png)", ""]
        lines += table
    if args.count_mib > 0:
        lines += ["", "## Counted", "",
                  "Each mode over the direct path, window 64, one download of %d MiB per "
                  "count. System calls: `strace -c -f` attached to each daemon just before the "
                  "download and detached just after it; the total per MiB, then the most "
                  "frequent calls per MiB. The calls per datagram (`sendto`) are exact; the "
                  "calls per pass of the loop (the wait, the batched receive) depend on how "
                  "many datagrams each pass finds, so they move by up to a sixth from run to "
                  "run, and the tracer, which slows the daemon, makes them lean low. "
                  "Instructions: "
                  "both daemons run under callgrind, whose counts are zeroed just before the "
                  "download and dumped just after it (start-up and set-up left out), user-space "
                  "instructions (Ir) per byte moved (under valgrind the clock is read by a "
                  "system call, not the vDSO, so `__gettimeofday_syscall` is its artefact). "
                  "The cipher alone: `bench/cipher_cost` "
                  "through the daemon's own cipher dispatch, on buffers of one data datagram "
                  "(a 1024-byte segment and its 16-byte header), per payload byte: "
                  "instructions under callgrind over %d MiB, CPU natively over %d MiB. In a "
                  "download the device enciphers and the client deciphers, so the aim of "
                  "\"the cipher's own cost per GB plus 1 s\" reads off the table: the "
                  "encipher figure for the device, the decipher figure for the client, plus 1 s "
                  "(the last column, beside the timed figure of the same path)."
                  % (args.count_mib, args.count_mib, max(256, args.count_mib)), ""]
        lines += counted_rows(counted)
        lines += ["", "Functions with the most instructions of their own (callgrind, share "
                  "of the daemon's user-space instructions during the download):", ""]
        lines += profile_lines(counted)
        if not table[2:]:
            lines += ["", "![system calls per MiB](tunnel.png)"]
    (out / "tunnel.md").write_text("\n".join(lines) + "\n")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = [name for name, _ in RESULTS if name != "direct TCP"]
    results = [result for name, result in RESULTS if name != "direct TCP"]
    strace = counted.get("strace", {}) if args.count_mib > 0 else {}
    panels = (2 if results else 0) + (1 if strace else 0)
    if panels == 0:
        return
    fig, axes = plt.subplots(1, panels, figsize=(6 * panels, 0.45 * max(len(names), 6) + 2),
                             squeeze=False)
    axes = list(axes[0])
    colours = {"device": "tab:green", "client": "tab:orange", "relay": "tab:purple",
               "server": "tab:green", "ssh": "tab:red"}
    if results:
        left, right = axes[0], axes[1]
        y = range(len(names))
        left.barh(y, [r["mbs"] for r in results], color="tab:blue")
        left.set_yticks(list(y), names)
        left.invert_yaxis()
        left.set_xlabel("MB/s (bulk download)")
        processes = sorted({k for r in results for k in r["cpu"]})
        start = [0.0] * len(results)
        for process in processes:
            for part, hatch, suffix in ((0, None, "user"), (1, "//", "system")):
                values = [r["split"][process][part] if process in r["split"] else 0.0
                          for r in results]
                right.barh(y, values, left=start, label="%s %s" % (process, suffix),
                           color=colours.get(process), hatch=hatch, edgecolor="white")
                start = [a + b for a, b in zip(start, values)]
        right.set_yticks(list(y), [""] * len(names))
        right.invert_yaxis()
        right.set_xlabel("CPU seconds per GB, by process (hatched: system)")
        right.legend(loc="upper right", fontsize=7)
    if strace:
        ax = axes[-1]
        modes = sorted(strace)
        y = range(len(modes))
        height = 0.38
        for k, name in enumerate(("device", "client")):
            ax.barh([i + (k - 0.5) * height for i in y],
                    [strace[m][name]["per_mib"] for m in modes], height, label=name,
                    color=colours[name])
        ax.set_yticks(list(y), ["mode %s win 64" % m for m in modes])
        ax.invert_yaxis()
        ax.set_xlabel("system calls per MiB (strace -c, %d MiB download)" % args.count_mib)
        ax.legend(loc="lower right")
    fig.suptitle("Tunnel paths (commit %s)" % commit, fontsize=10)
    fig.tight_layout()
    fig.savefig(out / "tunnel.png", dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()
