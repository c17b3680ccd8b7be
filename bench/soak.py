#!/usr/bin/python3
"""Soak: one device daemon under an hour of churn on a lossy link.

Not part of CI; run it by hand, as root (it makes network namespaces):

    sudo bench/soak.py [BUILD_DIR] [--minutes 60] [--seed 1] [--out docs/]

The world (every namespace and link is made here and deleted at the end, no
namespace has a link to the machine's own network, so nothing leaves):

    dev  10.9.1.2 (later 10.9.1.42)  the device daemon, its console on a pipe,
                                     and blob_server on its 127.0.0.1:8000
    lab  10.9.3.2                    tavrin-lab serve, SQLite registry
    cli  10.9.2.2                    client daemons (-p) and the traffic agent
    r    10.9.{1,2,3}.1              forwards between them; every forwarded
                                     packet passes impair.py (5 % loss, 1 %
                                     duplicates, 5 % reordered), as in the
                                     lossy system test

While it runs:
- churn: client daemons start and stop at random (each a new session with a
  random cipher mode and window), and while one runs the traffic agent opens
  TCP connections through its local port (each a new tunnel): GET n seed and
  PUT n of random sizes, a few small HTTP requests, and transfers abandoned
  on purpose part way. Every byte is compared with what blob_server sends or
  with the digest it answers; a wrong byte is a fault;
- the lab is stopped and started again six times an hour (every minutes/6);
- the device's address changes once, a little after the middle;
- at every minute mark the device daemon is sampled twice: at once ("live",
  whatever the churn is doing) and once the churn has been paused, the client
  stopped and the device's console reports no session and no proxy
  connection ("quiet"). A sample holds VmRSS (/proc/PID/status), the pool's
  blocks out and validity (console commands "s" and "m": the device runs
  with its console on a pipe, so it is started with the lab's address in its
  configuration file instead of -y, which turns the console off), the open
  descriptors (/proc/PID/fd) and utime+stime (/proc/PID/stat).

At the end it writes OUT/soak.json (samples, transfers, events), OUT/soak.png
(RSS, pool blocks, descriptors and CPU seconds per minute over time, with the
lab restarts and the address change marked) and OUT/soak.md (the world, the
counts, the table of samples and the verdict). The verdict: "flat" when, over
the samples after the first third of the run, the quiet RSS varies by at most
64 KiB and the quiet pool blocks and descriptors do not vary at all.

Exit status 1 when a transfer returned wrong bytes, the device daemon died,
a client daemon died of a signal it was not sent, or the pool was reported
not valid; else 0 (a verdict other than "flat" is reported, not failed).
"""
import argparse
import hashlib
import json
import math
import os
import pathlib
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

import natworld  # noqa: E402
import networld  # noqa: E402
import remote_world as rw  # noqa: E402
import service_world as sw  # noqa: E402
import world as world_module  # noqa: E402

LAB_PORT = 5959
DEV_NET, CLI_NET, LAB_NET = "10.9.1", "10.9.2", "10.9.3"
DEV_ADDRESS, DEV_NEW_ADDRESS = DEV_NET + ".2", DEV_NET + ".42"
LAB_ADDRESS = LAB_NET + ".2"
SERVER = "%s:%d" % (LAB_ADDRESS, LAB_PORT)
LOSS, DUP, REORDER = 0.05, 0.01, 0.05
LOCAL_PORTS = range(9100, 9140)  # a client takes the next; a closed one may linger in TIME_WAIT
RSS_TOLERANCE_KIB = 64
QUIET_WAIT_SECONDS = 120
CLIENT_START_SECONDS = 45
IDLE_TIMEOUT = 60.0  # seconds without progress before a transfer counts as timed out
MAX_IN_FLIGHT = 3
NOTICE_CLASS = "open unanswered, notice instead of data"

# The traffic agent runs in the client's namespace and takes one command per
# line on standard input:
#   TID PORT OP N SEED CUT RST IDLE LIMIT
# OP is get, put or http; CUT >= 0 abandons the transfer after CUT bytes (RST
# 1: with a reset). It answers each with
#   res TID STATUS BYTES DETAIL SECONDS
# STATUS: ok (every byte right), cut (abandoned on purpose, the bytes so far
# right), notice (instead of any data the client daemon wrote its notice that
# the tunnel's open went unanswered, and closed), wrong (a byte differs, or
# more came than were sent), short (the connection ended early or was
# refused), timeout.
AGENT = r"""
import hashlib, random, socket, struct, sys, threading, time
lock = threading.Lock()
PAGE = sys.argv[1].encode()
HTTP = (b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
        b"Connection: close\r\n\r\n%s" % (len(PAGE), PAGE))

def say(text):
    with lock:
        sys.stdout.write(text + "\n"); sys.stdout.flush()

# What a client daemon writes to its TCP client, and nothing else, when the
# open of the tunnel went unanswered three times.
NOTICE = b"Peer TCP Service Down<br>\r\n"

def only_notice(s, head, deadline):
    # Reads on after head (bytes that were no data): True when the stream
    # held the notice and then ended.
    data = head
    while NOTICE.startswith(data) and len(data) < len(NOTICE) and time.monotonic() < deadline:
        chunk = s.recv(64)
        if not chunk:
            break
        data += chunk
    if data != NOTICE:
        return False
    s.settimeout(5)
    try:
        return s.recv(64) == b""
    except OSError:
        return True

def first_difference(chunk, want):
    for i, (a, b) in enumerate(zip(chunk, want)):
        if a != b:
            return i
    return min(len(chunk), len(want))

def receive(s, want, cut, deadline):
    got = 0
    while True:
        if time.monotonic() > deadline:
            raise socket.timeout("deadline")
        chunk = s.recv(65536)
        if not chunk:
            return ("ok" if got == len(want) else "short"), got, "eof"
        end = got + len(chunk)
        if end > len(want) or chunk != want[got:end]:
            if got == 0 and NOTICE.startswith(chunk[:len(NOTICE)]) and \
                    only_notice(s, chunk, deadline):
                return "notice", 0, "-"
            return "wrong", end, "offset=%d" % (got + first_difference(chunk, want[got:end]))
        got = end
        if 0 <= cut <= got:
            return "cut", got, "-"

def put(s, n, seed, cut, deadline):
    data = random.Random(seed).randbytes(n)
    s.sendall(b"PUT %d\n" % n)
    upto = n if cut < 0 else min(cut, n)
    view, sent = memoryview(data), 0
    try:
        while sent < upto:
            if time.monotonic() > deadline:
                raise socket.timeout("deadline")
            sent += s.send(view[sent:min(upto, sent + 65536)])
    except (BrokenPipeError, ConnectionResetError):
        # The client daemon may have closed after writing its notice.
        try:
            s.settimeout(2)
            if s.recv(200) == NOTICE:
                return "notice", sent, "-"
        except OSError:
            pass
        raise
    if cut >= 0:
        return "cut", sent, "-"
    answer = b""
    while not answer.endswith(b"\n") and len(answer) < 200:
        if time.monotonic() > deadline:
            raise socket.timeout("deadline")
        chunk = s.recv(200)
        if not chunk:
            break
        answer += chunk
    expected = b"%d %s\n" % (n, hashlib.sha256(data).hexdigest().encode())
    if answer == expected:
        return "ok", sent, "-"
    if answer == NOTICE:
        return "notice", sent, "-"
    if not answer.endswith(b"\n"):
        if expected.startswith(answer):
            return "short", sent, "answer=%d" % len(answer)
        return "wrong", sent, "answer=%r" % answer[:80]
    parts = answer.split()
    if len(parts) == 2 and parts[0].isdigit() and int(parts[0]) < n and \
            parts[1] == hashlib.sha256(data[:int(parts[0])]).hexdigest().encode():
        return "short", sent, "server-got=%s" % parts[0].decode()
    return "wrong", sent, "answer=%r" % answer[:80]

def run(tid, port, op, n, seed, cut, rst, idle, limit):
    t0 = time.monotonic()
    deadline = t0 + limit
    status, got, detail = "short", 0, "-"
    s = None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=idle)
        s.settimeout(idle)
        if op == "get":
            s.sendall(b"GET %d %d\n" % (n, seed))
            status, got, detail = receive(s, random.Random(seed).randbytes(n), cut, deadline)
        elif op == "http":
            s.sendall(b"GET / HTTP/1.0\r\nHost: device\r\n\r\n")
            status, got, detail = receive(s, HTTP, cut, deadline)
        else:
            status, got, detail = put(s, n, seed, cut, deadline)
    except socket.timeout as e:
        status, detail = "timeout", str(e) or "idle"
    except ConnectionRefusedError:
        status, detail = "short", "refused"
    except OSError as e:
        status, detail = "short", type(e).__name__
    finally:
        if s is not None:
            if rst:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    say("res %s %s %d %s %.3f" % (tid, status, got, detail.replace(" ", "_"),
                                  time.monotonic() - t0))

print("agent ready", flush=True)
for line in sys.stdin:
    f = line.split()
    if len(f) != 9:
        continue
    threading.Thread(target=run, args=(f[0], int(f[1]), f[2], int(f[3]), int(f[4]), int(f[5]),
                                       f[6] == "1", float(f[7]), float(f[8])),
                     daemon=True).start()
"""


def now():
    return time.monotonic()


def new_lines(program, start):
    """The lines of program from index start on, and the next index."""
    with program._cond:
        lines = [line for _, line in program.lines[start:]]
    return lines, start + len(lines)


def find_line(program, pattern, start=0):
    """(index, match, time) of the first line at index >= start matching, or None."""
    rx = re.compile(pattern)
    with program._cond:
        for i in range(start, len(program.lines)):
            m = rx.search(program.lines[i][1])
            if m:
                return i, m, program.lines[i][0]
    return None


def alive(program):
    return program.proc.poll() is None


# ---- The device's own figures ---------------------------------------------------

def proc_figures(pid):
    """VmRSS in KiB, open descriptors and utime+stime in seconds of pid."""
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return {"rss_kib": rss, "fds": fds, "cpu_s": cpu}


class Console:
    """The device's console through its standard input: "s" (status, with
    the pool's blocks out, the sessions and the proxy connections) followed
    by "m" (blocks out and the pool's validity)."""

    def __init__(self, device):
        self.device = device
        self.lock = threading.Lock()

    def read(self, timeout=20):
        with self.lock:
            start = len(self.device.lines)
            self.device.type("s\nm\n")
            i, _ = self.device.wait_line(r"^command in = s$", timeout, start)
            j, _ = self.device.wait_line(r"^command in = m$", timeout, i)
            k, valid = self.device.wait_line(r"^pool (not )?valid$", timeout, j)
            with self.device._cond:
                status = [line for _, line in self.device.lines[i + 1:j]]
                memory = [line for _, line in self.device.lines[j + 1:k + 1]]
        blocks = [int(m.group(1)) for m in (re.search(r"^blocks out (-?\d+)$", x)
                                            for x in memory) if m]
        sessions = [int(m.group(1)) for m in (re.search(r"^Active Sessions (\d+)$", x)
                                              for x in status) if m]
        proxies = sum(1 for x in status if re.match(r"^state \d+, tunnel num", x))
        states = [int(m.group(1)) for m in (re.search(r"^server state is (\d+) ", x)
                                            for x in status) if m]
        self.last_sessions = [x.strip() for x in status
                              if re.match(r"^(session index|\s*Connect(ed|ing) to)", x)]
        return {"blocks": blocks[-1] if blocks else None,
                "server_state": states[-1] if states else None,
                "sessions": sessions[-1] if sessions else None,
                "proxies": proxies, "pool_valid": valid.group(1) is None}


# ---- The churn: client sessions and tunnels -------------------------------------

class Churn(threading.Thread):
    """Starts and stops client daemons at random and, while one is up, sends
    transfers through its local port with the agent. pause() stops the client
    and holds the churn until resume()."""

    def __init__(self, soak):
        super().__init__(daemon=True)
        self.soak = soak
        self.rng = random.Random(soak.seed * 7919 + 1)
        self.lock = threading.Lock()
        self.sessions = []
        self.transfers = {}  # tid -> record
        self.in_flight = set()
        self._next_tid = 0
        self._agent_index = 0
        self._port_turn = 0
        self.stop_flag = threading.Event()
        self.pause_flag = threading.Event()
        self.paused = threading.Event()
        self.error = None

    # -- agent results
    def collect(self):
        lines, self._agent_index = new_lines(self.soak.agent, self._agent_index)
        for line in lines:
            m = re.match(r"^res (\d+) (\w+) (\d+) (\S+) ([\d.]+)$", line.strip())
            if not m:
                continue
            with self.lock:
                t = self.transfers[int(m.group(1))]
                t.update(status=m.group(2), bytes=int(m.group(3)), detail=m.group(4),
                         seconds=float(m.group(5)), end=now() - self.soak.t0)
                self.in_flight.discard(t["tid"])
                if t["status"] == "wrong":
                    self.soak.fault("transfer %d (%s %d bytes seed %d) returned wrong bytes: %s"
                                    % (t["tid"], t["op"], t["n"], t["seed"], t["detail"]))

    def start_transfer(self, session):
        rng = self.rng
        kind = rng.random()
        cut, rst = -1, 0
        if kind < 0.08:
            op, n = "http", 0
        else:
            op = "get" if kind < 0.55 else "put"
            n = 0 if rng.random() < 0.02 else int(2 ** rng.uniform(0, 20))
            if rng.random() < 0.12 and n > 1:
                cut, rst = rng.randrange(0, n), rng.randrange(2)
        seed = rng.randrange(1 << 31)
        # A generous overall limit: 20 KB/s at least plus a minute.
        limit = 60 + n / 20000.0
        with self.lock:
            self._next_tid += 1
            tid = self._next_tid
            self.transfers[tid] = {"tid": tid, "session": session["id"], "op": op, "n": n,
                                   "seed": seed, "cut": cut, "rst": rst,
                                   "start": now() - self.soak.t0, "status": None}
            self.in_flight.add(tid)
        self.soak.agent.type("%d %d %s %d %d %d %d %.0f %.0f\n"
                             % (tid, session["port"], op, n, seed, cut, rst, IDLE_TIMEOUT, limit))

    def sleep(self, seconds, client=None):
        """Sleeps, collecting results; False when asked to stop or pause, or
        when the client ended."""
        end = now() + seconds
        while now() < end:
            self.collect()
            if self.stop_flag.is_set() or self.pause_flag.is_set():
                return False
            if client is not None and not alive(client):
                return False
            time.sleep(0.1)
        return True

    def drain(self, seconds):
        end = now() + seconds
        while self.in_flight and now() < end:
            self.collect()
            time.sleep(0.1)
        self.collect()

    def stop_client(self, session, client):
        if alive(client):
            session["stop_requested"] = now() - self.soak.t0
            client.stop()
        self.finish_session(session, client)

    def finish_session(self, session, client):
        try:
            client.wait(10)
        except subprocess.TimeoutExpired:
            client.proc.kill()
            client.wait(10)
        session["end"] = now() - self.soak.t0
        code = client.proc.returncode
        session["exit_code"] = code
        hit = find_line(client, r"!!exit - (.*)$")
        session["exit_reason"] = hit[1].group(1).strip() if hit else None
        hit = find_line(client, r"Leaked Memory blocks blocks out (-?\d+)")
        session["leaked_blocks"] = int(hit[1].group(1)) if hit else None
        # ip netns exec and stdbuf exec the daemon, so the code is its own.
        # SIGTERM is the stop; any other signal is a crash.
        if code is not None and code < 0 and code != -signal.SIGTERM:
            self.soak.fault("client daemon of session %d died of signal %d"
                            % (session["id"], -code))
        # Keep the soak's own memory flat: the client's lines are not needed
        # any more.
        with client._cond:
            session["lines"] = len(client.lines)
            if session["connected"] is None or session["exit_reason"] not in (
                    None, "termination from signal 15"):
                # Kept for the report: how a client without a session ended.
                session["tail"] = [line.rstrip("\n") for _, line in client.lines[-25:]]
            client.lines = []
        if client in self.soak.net.programs:
            self.soak.net.programs.remove(client)

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported by the soak, which then stops
            self.error = "%s: %s" % (type(e).__name__, e)
            self.soak.fault("churn stopped: " + self.error)

    def _run(self):
        rng = self.rng
        while not self.stop_flag.is_set():
            if self.pause_flag.is_set():
                self.drain(30)
                self.paused.set()
                while self.pause_flag.is_set() and not self.stop_flag.is_set():
                    time.sleep(0.1)
                self.paused.clear()
                continue
            port = LOCAL_PORTS[self._port_turn % len(LOCAL_PORTS)]
            self._port_turn += 1
            mode, window = rng.choice((0, 1, 2)), rng.choice((8, 16))
            session = {"id": len(self.sessions) + 1, "port": port, "mode": mode,
                       "window": window, "start": now() - self.soak.t0, "connected": None,
                       "stop_requested": None, "stopped_because": None,
                       "lifetime": rng.uniform(10, 50)}
            self.sessions.append(session)
            client = self.soak.cli.start(rw.client_argv(self.soak.daemon, SERVER, self.soak.ready,
                                                        port, mode=mode, window=window))
            started = None
            deadline = now() + CLIENT_START_SECONDS
            while now() < deadline and alive(client) and not self.stop_flag.is_set() \
                    and not self.pause_flag.is_set():
                started = find_line(client, r"^Proxy started\.$")
                if started:
                    break
                time.sleep(0.1)
            if started:
                session["connected"] = started[2] - self.soak.t0
                end = now() + session["lifetime"]
                session["stopped_because"] = "lifetime"
                while now() < end:
                    if len(self.in_flight) < MAX_IN_FLIGHT:
                        self.start_transfer(session)
                    if not self.sleep(rng.expovariate(1 / 1.5), client):
                        session["stopped_because"] = "pause"
                        break
            elif alive(client):
                session["stopped_because"] = ("pause" if self.pause_flag.is_set() else
                                              "no proxy within %d s" % CLIENT_START_SECONDS)
            if alive(client):
                self.stop_client(session, client)
            else:
                self.finish_session(session, client)
            self.drain(15)
            self.sleep(rng.uniform(1, 8))
        self.drain(30)


# ---- The soak ----------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.duration = args.minutes * 60.0
        self.faults = []
        self.events = []
        self.samples = []
        self.fault_lock = threading.Lock()
        self.labs = []  # every lab process, the first one first

    def readdress_at(self):
        """About half way between the restarts of the lab in the middle of the
        run, at a half minute, away from the sampling pauses."""
        return 60 * math.floor((self.duration / 2 + self.duration / 12) / 60) + 30

    def fault(self, text):
        with self.fault_lock:
            self.faults.append({"t": round(now() - self.t0, 1), "fault": text})
        print("FAULT: " + text, flush=True)

    def event(self, kind, **details):
        e = {"t": round(now() - self.t0, 1), "kind": kind, **details}
        self.events.append(e)
        print("[%7.1f s] %s %s" % (e["t"], kind, json.dumps(details)), flush=True)
        return e

    def build_world(self, tmp):
        net = self.net
        r = net.host("r")
        self.dev, self.lab_host, self.cli = net.host("dev"), net.host("lab"), net.host("cli")
        net.link(r, DEV_NET + ".1/24", self.dev, DEV_ADDRESS + "/24", a_dev="rd", b_dev="eth0")
        net.link(r, CLI_NET + ".1/24", self.cli, CLI_NET + ".2/24", a_dev="rc", b_dev="eth0")
        net.link(r, LAB_NET + ".1/24", self.lab_host, LAB_ADDRESS + "/24", a_dev="rl",
                 b_dev="eth0")
        for host, prefix in ((self.dev, DEV_NET), (self.cli, CLI_NET), (self.lab_host, LAB_NET)):
            net.default_route(host, prefix + ".1")
        # The device's segment, so that natworld's readdress moves its address.
        self.dev_segment = natworld.Segment(net, r, None, DEV_NET, DEV_NET + ".1")
        self.dev_segment.take(DEV_ADDRESS)
        self.impair = net.impair(r, os.path.join(HERE, "..", "tests", "system", "impair.py"),
                                 ["rd", "rc", "rl"], seed=self.seed, loss=LOSS, dup=DUP,
                                 reorder=REORDER)
        self.registry, self.ready = rw.registry_with_device_and_account(self.lab_bin, tmp)
        self.start_lab()
        rw.start_blob_server(self.dev)
        home = tmp / "device"
        home.mkdir()
        conf, _ = sw.device_conf(home, rw.DEVICE_UID, sw.SECRET,
                                 "proxy_dest_ip 127.0.0.1\nproxy_dest_port %d\n"
                                 "dovri_server1_ip %s\ndovri_server1_port %d\n"
                                 % (rw.TARGET_PORT, LAB_ADDRESS, LAB_PORT))
        self.device = self.dev.start([self.daemon, "-s", "-f", conf], stdin_pipe=True)
        _, m = self.device.wait_line(r"^!!status - pid=(\d+)$", 10)
        self.device_pid = int(m.group(1))
        sw.wait_state(self.device, 5, 60)
        self.device.wait_line(r"^Command Processor now active\.$", 10)
        self.console = Console(self.device)
        self.agent = self.cli.start(["/usr/bin/python3", "-u", "-c", AGENT, rw.PAGE],
                                    stdin_pipe=True)
        self.agent.wait_line(r"^agent ready", 10)

    def start_lab(self):
        self.lab = self.lab_host.start([self.lab_bin, "serve", "--registry", self.registry,
                                        "--address", LAB_ADDRESS, "--port", LAB_PORT,
                                        "--admin-port", sw.ADMIN_PORT])
        self.lab.wait_line(r"^lab listening", 15)
        self.labs.append(self.lab)

    def churn_now(self):
        """What the churn is doing: a client with a session up, and the
        transfers in flight."""
        sessions = self.churn.sessions
        live = bool(sessions) and sessions[-1]["connected"] is not None and \
            "end" not in sessions[-1] and sessions[-1]["stop_requested"] is None
        return {"session_live": live, "transfers_in_flight": len(self.churn.in_flight)}

    def restart_lab(self):
        mark = len(self.device.lines)
        e = self.event("lab restart", **self.churn_now())
        self.lab.stop()
        self.net.programs.remove(self.lab)
        e["lab_exit"] = self.lab.proc.returncode
        time.sleep(2)
        self.start_lab()
        e["device_line"] = mark

    def readdress(self):
        # The change should meet a live session with tunnels open: wait for
        # one, a minute and a half at most.
        deadline = now() + 90
        while now() < deadline and not (self.churn_now()["session_live"]
                                         and self.churn_now()["transfers_in_flight"]):
            time.sleep(0.2)
        mark = len(self.device.lines)
        new = self.dev_segment.readdress(self.dev, "eth0", DEV_ADDRESS, DEV_NEW_ADDRESS)
        self.event("address change", old=DEV_ADDRESS, new=new, device_line=mark,
                   **self.churn_now())

    def sample(self, minute):
        t = now() - self.t0
        live = {**proc_figures(self.device_pid), **self.console.read()}
        # The same phase every time: no client, no session, no tunnel.
        self.churn.pause_flag.set()
        waited = now()
        if self.churn.is_alive():
            self.churn.paused.wait(90)
        quiet = None
        lingering = None
        while now() - waited < QUIET_WAIT_SECONDS:
            reading = self.console.read()
            if reading["sessions"] == 0 and reading["proxies"] == 0:
                quiet = {**proc_figures(self.device_pid), **reading}
                break
            if lingering is None and now() - waited > 10:
                # What the device still holds ten seconds after the client went.
                lingering = {"proxies": reading["proxies"],
                             "sessions": self.console.last_sessions}
            time.sleep(2)
        quiet_wait = now() - waited
        self.churn.pause_flag.clear()
        s = {"minute": minute, "t": round(t, 1), "live": live, "quiet": quiet,
             "quiet_wait_s": round(quiet_wait, 1)}
        if lingering is not None:
            s["lingering"] = lingering
        for reading in (live, quiet):
            if reading is not None and not reading["pool_valid"]:
                self.fault("the device reported its pool not valid at minute %d" % minute)
        self.samples.append(s)
        print("[%7.1f s] sample %d: live %s quiet %s (after %.0f s)"
              % (t, minute, json.dumps(live), json.dumps(quiet), quiet_wait), flush=True)

    def run(self):
        args = self.args
        build = os.path.abspath(args.build)
        with tempfile.TemporaryDirectory(prefix="soak") as tmp_dir, networld.Net() as net:
            tmp = pathlib.Path(tmp_dir)
            # The run uses copies, so that a rebuild of the tree during the
            # hour changes nothing under it.
            self.daemon = str(tmp / "tavrinOstrad")
            self.lab_bin = str(tmp / "tavrin-lab")
            shutil.copy2(os.path.join(build, "src", "tavrinOstrad"), self.daemon)
            shutil.copy2(os.path.join(build, "lab", "tavrin-lab"), self.lab_bin)
            with open(self.daemon, "rb") as f:
                self.binary_sha256 = hashlib.sha256(f.read()).hexdigest()
            self.binary_built = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(
                os.path.getmtime(os.path.join(build, "src", "tavrinOstrad"))))
            head = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "rev-parse", "--short",
                                   "HEAD"], capture_output=True, text=True)
            self.source_head = head.stdout.strip() or None
            self.net = net
            self.t0 = now()
            self.build_world(tmp)
            self.t0 = now()
            self.event("start", device_pid=self.device_pid)
            self.churn = Churn(self)
            schedule = [(60.0 * k, "sample", k) for k in range(int(args.minutes) + 1)]
            period = self.duration / 6
            schedule += [(period * k + 0.5, "lab", k) for k in range(1, 6)]
            schedule.append((self.readdress_at(), "readdress", 0))
            schedule.sort()
            self.sample(0)
            self.churn.start()
            for at, what, k in schedule[1:]:
                while now() - self.t0 < at:
                    time.sleep(0.5)
                    if not alive(self.device):
                        break
                if not alive(self.device):
                    self.fault("the device daemon died (exit code %s)"
                               % self.device.proc.returncode)
                    break
                if what == "sample":
                    self.sample(k)
                elif what == "lab":
                    self.restart_lab()
                else:
                    self.readdress()
            self.churn.stop_flag.set()
            self.churn.join(120)
            self.event("end")
            self.final = {}
            if alive(self.device):
                mark = len(self.device.lines)
                self.device.type("q\n")
                try:
                    self.device.wait(20)
                except subprocess.TimeoutExpired:
                    pass
                hit = find_line(self.device, r"Leaked Memory blocks blocks out (-?\d+)", mark)
                self.final = {"exit_code": self.device.proc.returncode,
                              "leaked_blocks": int(hit[1].group(1)) if hit else None}
            self.impair_counts = self.impair_summary()
            self.states = self.login_states()
            self.spans = self.unregistered_spans()
            self.device_events = self.device_timeline()
        return self.report()

    def impair_summary(self):
        hit = None
        for _, line in self.impair.lines:
            m = re.match(r"^impair (\d+) in (\d+) lost (\d+) dup (\d+) reordered", line)
            if m:
                hit = m
        if not hit:
            return None
        return dict(zip(("in", "lost", "dup", "reordered"), map(int, hit.groups())))

    def login_states(self):
        """(time, state) of every change of the device's server connection
        state, from the start on."""
        out = []
        rx = re.compile(r"server connection changed to state (\d) ")
        with self.device._cond:
            for t, line in self.device.lines:
                m = rx.search(line)
                if m:
                    out.append((round(t - self.t0, 1), int(m.group(1))))
        return out

    def lab_lines(self, pattern):
        """(time, match) of the lines of every lab process matching pattern."""
        rx = re.compile(pattern)
        out = []
        for lab in self.labs:
            with lab._cond:
                for t, line in lab.lines:
                    m = rx.search(line)
                    if m:
                        out.append((round(t - self.t0, 1), m))
        return out

    def unregistered_spans(self):
        """(from, to) of every span in which no session could be had with the
        device: its own state was not 5 (logged in), or the lab running then
        had not accepted its login yet (a restarted lab knows nothing of the
        logins of the one before). to is None: up to the end."""
        spans, since = [], None
        for t, state in self.states:
            if state != 5 and since is None:
                since = t
            elif state == 5 and since is not None:
                spans.append((since, t))
                since = None
        if since is not None:
            spans.append((since, None))
        accepted = [t for t, _ in self.lab_lines(r"^lab accepted %s " % re.escape(rw.DEVICE_UID))]
        restarts = [e["t"] for e in self.events if e["kind"] == "lab restart"]
        for r in restarts:
            later = [t for t in accepted if t >= r]
            spans.append((r, later[0] if later else None))
        spans = sorted((max(lo, 0.0), hi) for lo, hi in spans if hi is None or hi > 0)
        merged = []
        for lo, hi in spans:
            if merged and (merged[-1][1] is None or lo <= merged[-1][1]):
                last = merged[-1]
                merged[-1] = (last[0], None if hi is None or last[1] is None else max(hi, last[1]))
            else:
                merged.append((lo, hi))
        return merged

    def registered_throughout(self, a, b):
        for lo, hi in self.spans:
            if lo < b and (hi is None or hi > a):
                return False
        return True

    def device_timeline(self):
        """For each lab restart and the address change: when the lab accepted
        the device's login again, when it saw a heartbeat from the new
        address, and when the device noticed the change itself."""
        uid = re.escape(rw.DEVICE_UID)
        accepted = [t for t, _ in self.lab_lines(r"^lab accepted %s " % uid)]
        from_new = [t for t, _ in self.lab_lines(r"^lab (accepted|heartbeat) %s from %s:"
                                                 % (uid, re.escape(DEV_NEW_ADDRESS)))]
        out = []
        for e in self.events:
            if e["kind"] not in ("lab restart", "address change"):
                continue
            r = {"kind": e["kind"], "t": e["t"], "session_live": e.get("session_live"),
                 "transfers_in_flight": e.get("transfers_in_flight")}
            later = [t for t in accepted if t >= e["t"]]
            r["accepted_s"] = round(later[0] - e["t"], 1) if later else None
            if e["kind"] == "address change":
                hit = find_line(self.device, r"local IP address changed to ([\d.]+)",
                                e["device_line"])
                r["noticed_s"] = round(hit[2] - self.t0 - e["t"], 1) if hit else None
                r["lab_saw_new_address_s"] = round(from_new[0] - e["t"], 1) if from_new else None
            out.append(r)
        return out

    # ---- classification and report
    def classify(self):
        sessions = {s["id"]: s for s in self.churn.sessions}
        readdress = next((e["t"] for e in self.events if e["kind"] == "address change"), None)
        transfers = sorted(self.churn.transfers.values(), key=lambda t: t["tid"])
        # The window after the address change lasts until the first transfer
        # started after it arrives intact.
        window_end = None
        if readdress is not None:
            ok_after = [t["start"] for t in transfers
                        if t["start"] >= readdress and t["status"] == "ok"]
            window_end = min(ok_after) if ok_after else float("inf")
        self.readdress_window = (readdress, window_end)
        for t in transfers:
            s = sessions[t["session"]]
            status = t["status"]
            if status == "ok":
                t["class"] = "intact"
            elif status == "cut":
                t["class"] = "abandoned on purpose"
            elif status == "notice":
                t["class"] = NOTICE_CLASS
            elif status == "wrong":
                t["class"] = "WRONG BYTES"
            elif status is None:
                t["class"] = "no answer"
            elif s["stop_requested"] is not None and t["end"] >= s["stop_requested"] - 0.5:
                t["class"] = "cut by a client stop"
            elif readdress is not None and readdress <= t["end"] and t["start"] < window_end:
                t["class"] = "cut by the address change"
            elif status == "timeout":
                t["class"] = "timeout"
            else:
                t["class"] = "failed"
        for s in sessions.values():
            if s["connected"] is not None:
                s["class"] = "connected"
            elif s["stopped_because"] == "pause":
                s["class"] = "stopped by a sampling pause before connecting"
            elif readdress is not None and readdress <= s["start"] < window_end:
                s["class"] = "no connection after the address change"
            elif not self.registered_throughout(s["start"], s["end"]):
                s["class"] = "no connection, the device was not registered throughout"
            elif s["stopped_because"] is not None:
                s["class"] = "no connection, stopped after %d s" % CLIENT_START_SECONDS
            else:
                s["class"] = "no connection, exited: %s" % s.get("exit_reason")
        return transfers

    def verdict(self):
        quiet = [s for s in self.samples if s["quiet"] is not None]
        skip = math.ceil(len(self.samples) / 3)
        tail = [s for s in self.samples[skip:] if s["quiet"] is not None]
        missing = len(self.samples[skip:]) - len(tail)

        def spread(key):
            values = [s["quiet"][key] for s in tail]
            return (max(values) - min(values)) if values else None

        v = {"samples_after_warm_up": len(tail), "warm_up_samples": skip,
             "without_quiet_phase": missing, "quiet_samples": len(quiet),
             "rss_spread_kib": spread("rss_kib"), "blocks_spread": spread("blocks"),
             "fds_spread": spread("fds"), "rss_tolerance_kib": RSS_TOLERANCE_KIB}
        flat = (len(tail) >= 2 and missing == 0 and v["rss_spread_kib"] <= RSS_TOLERANCE_KIB
                and v["blocks_spread"] == 0 and v["fds_spread"] == 0)
        v["flat"] = flat
        return v

    def report(self):
        transfers = self.classify()
        counts = {}
        for t in transfers:
            counts[t["class"]] = counts.get(t["class"], 0) + 1
        session_counts = {}
        for s in self.churn.sessions:
            session_counts[s["class"]] = session_counts.get(s["class"], 0) + 1
        connect = [s["connected"] - s["start"] for s in self.churn.sessions
                   if s["connected"] is not None]
        v = self.verdict()
        cpu = []
        for a, b in zip(self.samples, self.samples[1:]):
            minutes = (b["t"] - a["t"]) / 60.0
            cpu.append(round((b["live"]["cpu_s"] - a["live"]["cpu_s"]) / minutes, 2))
        for s, c in zip(self.samples[1:], cpu):
            s["cpu_s_per_min"] = c
        client_leaks = [s for s in self.churn.sessions if s.get("leaked_blocks")]
        data = {
            "minutes": self.args.minutes, "seed": self.seed, "binary_sha256": self.binary_sha256,
            "binary_built": self.binary_built, "source_head_at_start": self.source_head,
            "link": {"loss": LOSS, "dup": DUP, "reorder": REORDER,
                     "impair_counts": self.impair_counts},
            "verdict": v, "faults": self.faults, "device_final": self.final,
            "transfer_counts": counts, "session_counts": session_counts,
            "bytes_intact": sum(t["bytes"] for t in transfers if t["class"] == "intact"),
            "connect_seconds": {"median": round(statistics.median(connect), 2),
                                "max": round(max(connect), 2)} if connect else None,
            "client_leaks": [{"session": s["id"], "blocks": s["leaked_blocks"]}
                             for s in client_leaks],
            "client_exits": self._client_exits(),
            "events": [{k: v2 for k, v2 in e.items() if k != "device_line"}
                       for e in self.events],
            "device_timeline": self.device_events,
            "device_states": self.states,
            "device_unregistered_spans": self.spans,
            "durations": self.durations(transfers),
            "readdress_window_s": [self.readdress_window[0],
                                   None if self.readdress_window[1] in (None, float("inf"))
                                   else self.readdress_window[1]],
            "samples": self.samples,
            "sessions": self.churn.sessions,
            "transfers": transfers,
        }
        out = pathlib.Path(self.args.out)
        out.mkdir(parents=True, exist_ok=True)
        with open(out / "soak.json", "w") as f:
            json.dump(data, f, indent=1)
            f.write("\n")
        self.plot(out / "soak.png")
        (out / "soak.md").write_text(self.markdown(data))
        print("verdict: %s" % ("flat" if v["flat"] else "NOT flat"), json.dumps(v))
        print("transfers: %s" % json.dumps(counts))
        print("wrote %s/soak.md, soak.png, soak.json" % out)
        return 1 if self.faults else 0

    @staticmethod
    def durations(transfers):
        """Seconds taken by the intact transfers: small ones (at most 64 KiB,
        the HTTP requests among them) and the MiB/s of the large ones."""
        small = sorted(t["seconds"] for t in transfers
                       if t["class"] == "intact" and t["bytes"] <= 65536)
        large = [t["bytes"] / 1048576.0 / t["seconds"] for t in transfers
                 if t["class"] == "intact" and t["bytes"] > 65536 and t["seconds"] > 0]

        def pick(q):
            return round(small[min(len(small) - 1, int(q * len(small)))], 3)

        out = {"small_count": len(small), "large_count": len(large)}
        if small:
            out.update(small_median_s=pick(0.5), small_p95_s=pick(0.95),
                       small_max_s=round(small[-1], 3))
        if large:
            out.update(large_median_mib_s=round(statistics.median(large), 3))
        return out

    @staticmethod
    def _durations_text(d):
        parts = []
        if d.get("small_count"):
            parts.append("%d of at most 64 KiB took %.2f s (median), %.2f s (95th "
                         "percentile), %.1f s at most" % (d["small_count"], d["small_median_s"],
                                                          d["small_p95_s"], d["small_max_s"]))
        if d.get("large_count"):
            parts.append("%d larger ones moved %.2f MiB/s (median)"
                         % (d["large_count"], d["large_median_mib_s"]))
        return "; ".join(parts) or "none"

    def _client_exits(self):
        exits = {}
        for s in self.churn.sessions:
            key = "%s: %s" % (s.get("exit_code"), s.get("exit_reason"))
            exits[key] = exits.get(key, 0) + 1
        return exits

    def plot(self, path):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator
        minutes = [s["t"] / 60 for s in self.samples]
        fig, axes = plt.subplots(2, 2, figsize=(10, 6), sharex=True)
        panels = (("rss_kib", "VmRSS (KiB)"), ("blocks", "pool blocks out"),
                  ("fds", "open descriptors"), (None, "CPU s per minute"))
        for ax, (key, title) in zip(axes.flat, panels):
            if key is None:
                ax.plot(minutes[1:], [s["cpu_s_per_min"] for s in self.samples[1:]], "o-",
                        ms=3, color="tab:green")
            else:
                ax.plot(minutes, [s["live"][key] for s in self.samples], "o-", ms=3,
                        color="tab:orange", alpha=0.7, label="live")
                qm = [m for m, s in zip(minutes, self.samples) if s["quiet"]]
                ax.plot(qm, [s["quiet"][key] for s in self.samples if s["quiet"]], "s-", ms=3,
                        color="tab:blue", label="quiet")
                ax.legend(fontsize=7, loc="best")
            for lo, hi in self.spans:
                ax.axvspan(lo / 60, (hi if hi is not None else self.samples[-1]["t"]) / 60,
                           color="gold", alpha=0.25, lw=0)
            for e in self.events:
                if e["kind"] == "lab restart":
                    ax.axvline(e["t"] / 60, color="gray", ls="--", lw=0.8)
                elif e["kind"] == "address change":
                    ax.axvline(e["t"] / 60, color="red", ls="-", lw=1.0)
            ax.set_title(title, fontsize=9)
            if key in ("blocks", "fds"):
                ax.yaxis.set_major_locator(MaxNLocator(integer=True))
            ax.grid(alpha=0.3)
            ax.margins(y=0.15)
        for ax in axes[1]:
            ax.set_xlabel("minutes", fontsize=8)
        fig.suptitle("tavrinOstrad device daemon, %g-minute soak (orange: live, blue: quiet; "
                     "dashed: lab restart, red: address change, shaded: device not registered)"
                     % self.args.minutes, fontsize=9)
        fig.tight_layout()
        fig.savefig(path, dpi=90)
        plt.close(fig)

    def markdown(self, data):
        v = data["verdict"]
        c = data["transfer_counts"]
        a = self.args
        lines = [
            "# Soak: the device daemon under an hour of churn",
            "",
            "Made by `bench/soak.py` (not part of CI). Run it by hand, as root, on a built "
            "host tree:",
            "",
            "    sudo bench/soak.py build/host --minutes 60 --seed 1 --out docs/",
            "",
            "It writes `soak.md` (this page), `soak.png` and `soak.json` (every sample, "
            "session, transfer and event) to `--out`. `--minutes 6` is a quick check of the "
            "script itself. It copies the daemon and the lab out of the build tree first, so "
            "a rebuild during the run does not change them.",
            "",
            "## The world",
            "",
            "Four network namespaces made by the script (`tests/system/networld.py`), joined "
            "only to each other:",
            "",
            "| host | address | runs |",
            "|---|---|---|",
            "| dev | %s, later %s | the device daemon (`-s -f conf`, console on a pipe), "
            "blob_server on 127.0.0.1:%d as its proxy target |"
            % (DEV_ADDRESS, DEV_NEW_ADDRESS, rw.TARGET_PORT),
            "| lab | %s | `tavrin-lab serve` with its SQLite registry |" % LAB_ADDRESS,
            "| cli | %s.2 | client daemons (`-p`), the traffic agent |" % CLI_NET,
            "| r | %s.1, %s.1, %s.1 | forwards; every forwarded packet passes "
            "`tests/system/impair.py` (%.0f %% loss, %.0f %% duplicated, %.0f %% reordered) |"
            % (DEV_NET, CLI_NET, LAB_NET, 100 * LOSS, 100 * DUP, 100 * REORDER),
            "",
            "The churn: a client daemon is started with a random cipher mode (0, 1, 2) and "
            "window (8, 16), lives 10 to 50 s and is stopped with SIGTERM, then the next one "
            "starts 1 to 8 s later on another local port. While a client is up, the agent "
            "opens a TCP connection through its port (a new tunnel) about every 1.5 s, at "
            "most %d at a time: GET n seed and PUT n with n log-uniform from 1 B to 1 MiB, "
            "small HTTP requests, and 12 %% of the transfers abandoned on purpose part way "
            "(half of those with a reset). Every byte received is compared with the bytes "
            "blob_server sends, every PUT with the digest it answers." % MAX_IN_FLIGHT,
            "",
            "Events: the lab is stopped and started again every %.0f s (dashed lines in the "
            "chart); the device's address changes from %s to %s at %.0f s, or as soon "
            "after as a client has a session up with transfers in flight (red line), as "
            "`natworld.Segment.readdress` does it (address and default route)."
            % (self.duration / 6, DEV_ADDRESS, DEV_NEW_ADDRESS, self.readdress_at()),
            "",
            "Samples, at every minute mark: *live* at once, whatever the churn is doing; "
            "*quiet* after the churn was paused, its client stopped, and the device's "
            "console said \"Active Sessions 0\" with no proxy connection. Pool blocks come "
            "from the console's `blocks out` line (commands `s` and `m`; `m` also checks the "
            "pool), RSS from VmRSS, descriptors from /proc/PID/fd, CPU from utime+stime.",
            "",
            "## Result of this run (%g minutes, seed %d)" % (a.minutes, self.seed),
            "",
            "Daemon built %s (sha256 %s...), source tree at %s when the run started."
            % (self.binary_built, self.binary_sha256[:16], self.source_head),
            "",
        ]
        verdict = "**flat**" if v["flat"] else "**not flat**"
        lines += [
            "Verdict: %s. Over the %d samples after the first third (the first %d samples "
            "are warm-up), the quiet RSS varied by %s KiB (tolerance %d KiB), the quiet pool "
            "blocks by %s and the quiet descriptors by %s (both must be 0)%s."
            % (verdict, v["samples_after_warm_up"], v["warm_up_samples"], v["rss_spread_kib"],
               RSS_TOLERANCE_KIB, v["blocks_spread"], v["fds_spread"],
               "; %d of those samples never reached the quiet phase" % v["without_quiet_phase"]
               if v["without_quiet_phase"] else ""),
            "",
            "Faults: %s." % ("none" if not self.faults else
                             "; ".join("%s s: %s" % (f["t"], f["fault"]) for f in self.faults)),
            "",
            "![soak](soak.png)",
            "",
            "### Transfers",
            "",
            "| outcome | count |",
            "|---|---|",
        ]
        order = ["intact", "WRONG BYTES", NOTICE_CLASS, "abandoned on purpose",
                 "cut by a client stop",
                 "cut by the address change", "timeout", "failed", "no answer"]
        for k in order + sorted(set(c) - set(order)):
            if k in c or k in ("intact", "WRONG BYTES", "timeout", "failed"):
                lines.append("| %s | %d |" % (k, c.get(k, 0)))
        lines += [
            "",
            "%.1f MiB arrived intact. \"%s\": the client daemon's three requests to open "
            "the tunnel went unanswered (a request or its answer lost each time), and as "
            "designed it wrote its 27-byte notice \"Peer TCP Service Down<br>\\r\\n\" to "
            "the TCP client instead of data and closed; the agent recognises exactly that "
            "stream, anything else that differs is wrong bytes. \"Cut by a client stop\": "
            "the transfer ended after its client daemon was stopped on purpose; \"cut by "
            "the address change\": it was running when the device's address changed, or "
            "started before the first intact transfer after it. None of these is a fault; "
            "\"timeout\" (%.0f s without progress) and \"failed\" (connection ended or "
            "refused while its client was up) are counted, not excused."
            % (data["bytes_intact"] / 1048576.0, NOTICE_CLASS, IDLE_TIMEOUT),
            "",
            "Durations of the intact transfers: %s." % self._durations_text(data["durations"]),
            "",
            "### Sessions",
            "",
            "| client run | count |",
            "|---|---|",
        ]
        for k, n in sorted(data["session_counts"].items()):
            lines.append("| %s | %d |" % (k, n))
        cs = data["connect_seconds"]
        lines += [""]
        if cs:
            lines.append("From client start to \"Proxy started\": median %.1f s, longest %.1f s."
                         % (cs["median"], cs["max"]))
        lines.append("Client exits (code: reason): %s." % "; ".join(
            "%s ×%d" % (k, n) for k, n in sorted(data["client_exits"].items())))
        lines.append("Client daemons reporting blocks still out at exit: %s."
                     % ("none" if not data["client_leaks"] else ", ".join(
                         "session %d: %d" % (x["session"], x["blocks"])
                         for x in data["client_leaks"])))
        fin = data["device_final"]
        if fin:
            lines.append("The device, told `q` at the end: exit code %s, blocks still out %s."
                         % (fin.get("exit_code"), fin.get("leaked_blocks")))
        ic = data["link"]["impair_counts"]
        if ic:
            lines.append("The lossy link passed %d packets: %d lost, %d duplicated, %d "
                         "reordered." % (ic["in"], ic["lost"], ic["dup"], ic["reordered"]))
        lines += ["", "### Events", "", "| at (s) | event | session up, transfers in flight "
                  "| lab accepted the device again after (s) | lab saw the new address after (s) "
                  "| device noticed after (s) |", "|---|---|---|---|---|---|"]
        def shown(value):
            return "not in the run" if value is None else "%.0f" % value

        for r in data["device_timeline"]:
            lines.append("| %.0f | %s | %s, %s | %s | %s | %s |" % (
                r["t"], r["kind"], "yes" if r["session_live"] else "no",
                r["transfers_in_flight"], shown(r["accepted_s"]),
                shown(r["lab_saw_new_address_s"]) if "noticed_s" in r else "-",
                shown(r["noticed_s"]) if "noticed_s" in r else "-"))
        lines += ["", "\"Accepted again\": the lab's \"lab accepted\" line for the device "
                  "(a restarted lab knows nothing of earlier logins; the device logs in again "
                  "once it has counted its heartbeats unanswered). \"Saw the new address\": "
                  "the first heartbeat or login from it. \"Noticed\": the device's own line "
                  "\"local IP address changed\". No session could be had with the device "
                  "(not logged in, or not known to the lab then running) during: %s." % (
                      ", ".join("%.0f-%s s" % (lo, "end" if hi is None else "%.0f" % hi)
                                for lo, hi in data["device_unregistered_spans"]) or "never")]
        w = data["readdress_window_s"]
        if w[0] is not None:
            lines.append("")
            lines.append("After the address change the first intact transfer started %s."
                         % ("%.0f s later" % (w[1] - w[0]) if w[1] is not None
                            else "never (no transfer arrived intact afterwards)"))
        lines += ["", "### Samples", "",
                  "| min | RSS KiB live / quiet | blocks live / quiet | fds live / quiet | "
                  "sessions live | proxies live | lab state live | CPU s/min | quiet after (s) |",
                  "|---|---|---|---|---|---|---|---|---|"]
        for s in self.samples:
            q = s["quiet"] or {}
            lines.append("| %d | %d / %s | %s / %s | %d / %s | %s | %s | %s | %s | %.0f |" % (
                s["minute"], s["live"]["rss_kib"], q.get("rss_kib", "-"), s["live"]["blocks"],
                q.get("blocks", "-"), s["live"]["fds"], q.get("fds", "-"),
                s["live"]["sessions"], s["live"]["proxies"], s["live"]["server_state"],
                s.get("cpu_s_per_min", "-"), s["quiet_wait_s"]))
        lines += ["", "Lab state: the console's \"server state\" (5: logged in). Proxies: the "
                  "device's proxy connections (one per open tunnel). Quiet after: seconds from "
                  "the pause until the device held no session and no proxy connection (at "
                  "most %d s are waited)." % QUIET_WAIT_SECONDS]
        slow = [s for s in self.samples if "lingering" in s]
        if slow:
            lines += ["", "What the device still held ten seconds after its client was "
                      "stopped, at the samples that waited longer:", ""]
            for s in slow:
                lines.append("- minute %d (quiet after %.0f s): %d proxy connections; %s"
                             % (s["minute"], s["quiet_wait_s"], s["lingering"]["proxies"],
                                " / ".join(s["lingering"]["sessions"]) or "no session lines"))
        lines.append("")
        return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build", "host"))
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "docs"))
    args = ap.parse_args()
    if not world_module.netns_available():
        sys.exit("the soak needs root for its network namespaces")
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
