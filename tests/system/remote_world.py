"""Helpers for the remote-access scenarios: a lab with a device and an
account, a device daemon in front of a TCP service, a client daemon (-p)
with its local port, and the TCP programs that use that port.

The TCP service is blob_server (below): per connection it reads one command
line, "GET n seed" (it sends n pseudo-random bytes drawn from seed), "ZERO n"
(n zero bytes, for benchmarks),
"PUT n" (it reads n bytes and answers with their SHA-256), "ECHO" (it sends
back everything) or an HTTP request (it answers with a small page), so one
server covers every scenario.
"""
import base64
import hashlib
import random
import re
import subprocess

import service_world as sw

DEVICE_UID = sw.UID
DEVICE_UID_ARG = DEVICE_UID
ACCOUNT = "alice"
PASSWORD = "open sesame"
TARGET_PORT = 8000
PAGE = "<html><body><h1>Hello from the device</h1></body></html>\n"

BLOB_SERVER = r"""
import hashlib, random, socket, sys, threading
host, port, page = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()

def serve(conn):
    try:
        f = conn.makefile("rb")
        line = f.readline(200)
        if line.startswith(b"GET /"):
            while f.readline(2000) not in (b"\r\n", b"\n", b""):
                pass
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(page), page))
        elif line.startswith(b"ZERO "):
            n = int(line.split()[1]); block = bytes(65536)
            while n > 0:
                conn.sendall(block[:min(n, 65536)]); n -= 65536
        elif line.startswith(b"GET "):
            _, n, seed = line.split()
            data = random.Random(int(seed)).randbytes(int(n))
            conn.sendall(data)
        elif line.startswith(b"PUT "):
            n = int(line.split()[1]); h = hashlib.sha256(); got = 0
            while got < n:
                chunk = f.read1(min(65536, n - got))
                if not chunk:
                    break
                h.update(chunk); got += len(chunk)
            conn.sendall(("%d %s\n" % (got, h.hexdigest())).encode())
        elif line.startswith(b"ECHO"):
            while True:
                chunk = f.read1(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()

s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port)); s.listen(64)
print("blob ready", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

CLIENT = r"""
import hashlib, random, socket, sys, time
host, port, op, n, seed, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
t0 = time.monotonic()
s = socket.create_connection((host, port), timeout=timeout)
s.settimeout(timeout)
if op == "http":
    s.sendall(b"GET / HTTP/1.0\r\nHost: device\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    print("http %.3f" % (time.monotonic() - t0))
    sys.stdout.write(data.decode("latin-1"))
elif op == "get":
    s.sendall(b"GET %d %d\n" % (n, seed))
    h = hashlib.sha256(); got = 0
    while got < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        h.update(chunk); got += len(chunk)
    print("got %d %s %.3f" % (got, h.hexdigest(), time.monotonic() - t0))
elif op == "zero":
    s.sendall(b"ZERO %d\n" % n)
    got = 0; buf = bytearray(1 << 20)
    while got < n:
        k = s.recv_into(buf)
        if not k:
            break
        got += k
    print("zero %d %.6f" % (got, time.monotonic() - t0))
elif op == "put":
    data = random.Random(seed).randbytes(n)
    s.sendall(b"PUT %d\n" % n)
    s.sendall(data)
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(200)
        if not chunk:
            break
        answer += chunk
    print("put %s %.3f" % (answer.decode().strip(), time.monotonic() - t0))
elif op == "raw":
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    print("raw %r" % data)
"""


def blob_digest(n, seed):
    return hashlib.sha256(random.Random(seed).randbytes(n)).hexdigest()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def registry_with_device_and_account(lab, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, DEVICE_UID, sw.SECRET)
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", ACCOUNT,
                    "--password", PASSWORD], check=True, capture_output=True, timeout=30)
    sw.lab_permit(lab, registry, DEVICE_UID, account=ACCOUNT)
    ready = subprocess.run([str(lab), "account-hash", "--registry", str(registry), "--name",
                            ACCOUNT], check=True, capture_output=True, text=True,
                           timeout=30).stdout.strip()
    assert re.fullmatch(r"[0-9A-F]{40}", ready)
    return registry, ready


def start_blob_server(host, address="127.0.0.1", port=TARGET_PORT):
    program = host.python(BLOB_SERVER, address, port, PAGE, background=True)
    program.wait_line(r"^blob ready", 10)
    return program


def start_device(host, daemon, tmp_path, server, target_ip="127.0.0.1", target_port=TARGET_PORT,
                 extra=""):
    conf, status = sw.device_conf(tmp_path, DEVICE_UID, sw.SECRET,
                                  "proxy_dest_ip %s\nproxy_dest_port %d\n%s"
                                  % (target_ip, target_port, extra))
    device = host.start([daemon, "-s", "-f", conf, "-y", server])
    sw.wait_state(device, 5, 20)
    return device


def client_argv(daemon, server, ready_hash, local_port, mode=0, window=8, bind="0.0.0.0",
                restrict="0.0.0.0", lifetime_min=0, idle=0, peer=DEVICE_UID_ARG):
    return [daemon, "-s", "-y", server, "-p", b64(ACCOUNT), ready_hash, peer,
            "T%d" % local_port, mode, bind, restrict, window, lifetime_min, idle]


def start_client(host, daemon, server, ready_hash, local_port, timeout=30, **kw):
    client = host.start(client_argv(daemon, server, ready_hash, local_port, **kw))
    client.wait_line(r"^Proxy started\.$", timeout)
    return client


def tcp(host, port, op, n=0, seed=0, address="127.0.0.1", timeout=60, background=False):
    """Runs the TCP client program; returns its CompletedProcess (or the
    Program when background)."""
    return host.python(CLIENT, address, port, op, n, seed, timeout,
                       timeout=timeout + 30, background=background)


def parse_get(stdout):
    m = re.search(r"^got (\d+) ([0-9a-f]{64}) ", stdout, re.M)
    assert m, stdout
    return int(m.group(1)), m.group(2)


def parse_put(stdout):
    m = re.search(r"^put (\d+) ([0-9a-f]{64}) ", stdout, re.M)
    assert m, stdout
    return int(m.group(1)), m.group(2)
