#!/usr/bin/python3
"""The end-to-end remote-access demo, on this machine's loopback only.

Starts the lab service, a small web page, a device daemon whose proxy target
is that page, and a client daemon (-p) that asks the lab for a session with
the device and listens on a local TCP port; then fetches the page through
the client's port (so through the peer session and the tunnel), prints it
with the time the connection took, and stops everything.

usage: demo.py BUILD_DIR
"""
import base64
import http.server
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

UID = "00:11:22:33:44:55:66:77"
SECRET = "00112233445566778899AABBCCDDEEFF00112233"
PAGE = b"""<!doctype html>
<html><head><title>tavrinOstrad demo</title></head>
<body><h1>Hello from the device</h1>
<p>This page is served on the device's side and was fetched through a peer
session brokered by the lab service.</p></body></html>
"""


def free_port(kind=socket.SOCK_STREAM, pair=False):
    """A port free for TCP and UDP on 127.0.0.1 (and port+1 for UDP)."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65000:
            continue
        try:
            checks = [(socket.SOCK_STREAM, port), (socket.SOCK_DGRAM, port)]
            if pair:
                checks.append((socket.SOCK_DGRAM, port + 1))
            for k, p in checks:
                with socket.socket(socket.AF_INET, k) as t:
                    t.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


class Proc:
    def __init__(self, name, argv, env):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["stdbuf", "-oL", *argv], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("%s: no line matching %r; output:\n%s"
                                       % (self.name, pattern, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/host")
    daemon = os.path.join(build, "src", "tavrinOstrad")
    lab = os.path.join(build, "lab", "tavrin-lab")
    env = dict(os.environ, TAVRIN_ROUTE_PROBE="127.0.0.1")
    # A sanitizer build must not object to stdbuf's line-buffering preload.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    procs = []
    with tempfile.TemporaryDirectory(prefix="tavrin-demo-") as tmp:
        registry = os.path.join(tmp, "registry.txt")
        run = lambda *a: subprocess.run([lab, *a], check=True, capture_output=True, text=True)
        run("device-add", "--registry", registry, "--uid", UID, "--secret", SECRET)
        run("account-add", "--registry", registry, "--name", "demo", "--password", "demo pass")
        # The lab denies by default: the account may reach this device only.
        run("permission-add", "--registry", registry, "--device", UID, "--account", "demo")
        ready = run("account-hash", "--registry", registry, "--name", "demo").stdout.strip()

        lab_port = free_port(pair=True)
        web_port = free_port()
        client_port = free_port()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        web = http.server.ThreadingHTTPServer(("127.0.0.1", web_port), Page)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        try:
            print("== lab service on 127.0.0.1:%d, web page on 127.0.0.1:%d" % (lab_port, web_port))
            # No web side: the demo runs on the host's loopback, where port 80
            # may belong to something else.
            service = Proc("lab", [lab, "serve", "--registry", registry, "--address", "127.0.0.1",
                                   "--port", str(lab_port), "--web-port", "0"], env)
            procs.append(service)
            service.wait_line(r"^lab listening", 15)

            conf = os.path.join(tmp, "device.conf")
            with open(conf, "w") as f:
                f.write("UID %s\npassword %s\ninfo_file %s\nproxy_dest_ip 127.0.0.1\n"
                        "proxy_dest_port %d\n" % (UID, SECRET, os.path.join(tmp, "status.js"),
                                                  web_port))
            server = "127.0.0.1:%d" % lab_port
            device = Proc("device", [daemon, "-s", "-f", conf, "-y", server], env)
            procs.append(device)
            device.wait_line(r"changed to state 5 ", 30)
            print("== device %s registered with the lab" % UID)

            t0 = time.monotonic()
            client = Proc("client", [daemon, "-s", "-y", server, "-p",
                                     base64.b64encode(b"demo").decode(), ready,
                                     UID, "T%d" % client_port, "1",
                                     "127.0.0.1", "0.0.0.0", "8", "0", "0"], env)
            procs.append(client)
            m = client.wait_line(r"^!!connected local=(\d) encryption=(\d+) ", 30)
            client.wait_line(r"^Proxy started\.$", 10)
            session_ms = (time.monotonic() - t0) * 1000
            print("== client session up in %.0f ms (local path %s, cipher mode %s); "
                  "proxy on 127.0.0.1:%d" % (session_ms, m.group(1), m.group(2), client_port))

            t1 = time.monotonic()
            with urllib.request.urlopen("http://127.0.0.1:%d/" % client_port, timeout=20) as r:
                status = r.status
                body = r.read()
            fetch_ms = (time.monotonic() - t1) * 1000
            print("== GET http://127.0.0.1:%d/ through the tunnel: HTTP %d, %d bytes in %.1f ms"
                  % (client_port, status, len(body), fetch_ms))
            print(body.decode())
            ok = body == PAGE
        finally:
            codes = [(p.name, p.stop()) for p in reversed(procs)]
            web.shutdown()
        print("== stopped: " + ", ".join("%s (status %s)" % c for c in codes))
        if not ok:
            print("the page did not arrive intact", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
