"""Network-namespace worlds for the process-level tests.

A World is a network namespace of its own with loopback up, one dummy
interface holding a test address from 198.18.0.0/15 and a default route
through it, so the programs inside see an ordinary host with one address and
a route to everywhere, while nothing they send can leave the namespace. The
World starts programs inside the namespace, collects their output line by
line (each with the time it arrived) and, on close, stops them all and
deletes the namespace.
"""
import contextlib
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

TEST_ADDRESS = "198.18.0.1"
_counter = 0


@contextlib.contextmanager
def time_limit(seconds):
    """Fails the scenario inside after the given seconds, whatever it waits for."""
    def expired(signum, frame):
        raise TimeoutError("scenario took longer than %d seconds" % seconds)
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def netns_available():
    """True when this process may create network namespaces."""
    if os.geteuid() != 0:
        return False
    name = "tvrprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True)
    if r.returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return True


class Program:
    """A process inside a World, with its output kept as (time, line)."""

    def __init__(self, argv, cwd, env, stdin_pipe=False):
        self.argv = argv
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env,
                                     stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            with self._cond:
                self.lines.append((time.monotonic(), line))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def output(self):
        with self._cond:
            return "".join(line for _, line in self.lines)

    def wait_line(self, pattern, timeout, start=0):
        """The first line at index >= start matching the regex, as
        (index, match); fails the test after timeout seconds."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.lines):
                    m = rx.search(self.lines[index][1])
                    if m:
                        return index, m
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and index >= len(self.lines)):
                    break
                self._cond.wait(min(left, 0.2))
        raise AssertionError("no line matching %r within %ss; output:\n%s"
                             % (pattern, timeout, self.output))

    def type(self, text):
        """Writes text to the program's standard input (started with
        stdin_pipe) at once."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def count(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for _, line in self.lines if rx.search(line))

    def has_line(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return any(rx.search(line) for _, line in self.lines)

    def time_of(self, index):
        with self._cond:
            return self.lines[index][0]

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self._reader.join(timeout=5)


class InNamespace:
    """Starting and running programs inside one network namespace; the
    class that mixes it in names the namespace (namespace) and keeps the
    started programs (program_list) so it can stop them."""

    namespace = None
    program_list = None

    def start(self, argv, cwd=None, line_buffered=True, stdin_pipe=False):
        """Starts argv inside the namespace; its standard output is made
        line-buffered so lines arrive as they are printed. With stdin_pipe
        the test writes its standard input (Program.type)."""
        env = dict(os.environ)
        # The sanitizer runtime must not object to the line-buffering preload.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
        prefix = ["ip", "netns", "exec", self.namespace]
        if line_buffered:
            prefix += ["stdbuf", "-oL"]
        program = Program(prefix + [str(a) for a in argv], cwd, env, stdin_pipe)
        self.program_list.append(program)
        return program

    def run(self, argv, timeout=30):
        """Runs argv inside the namespace to its end."""
        return subprocess.run(["ip", "netns", "exec", self.namespace] + [str(a) for a in argv],
                              capture_output=True, text=True, timeout=timeout)

    def python(self, code, *args, timeout=30, background=False):
        """Runs a Python snippet inside the namespace."""
        argv = ["/usr/bin/python3", "-c", code, *[str(a) for a in args]]
        if background:
            return self.start(argv)
        return self.run(argv, timeout=timeout)


class World(InNamespace):
    """One network namespace with its programs; use as a context manager."""

    def __init__(self, address=TEST_ADDRESS):
        global _counter
        _counter += 1
        self.name = "tvr%d_%d" % (os.getpid(), _counter)
        self.address = address
        self.programs = []
        self.namespace, self.program_list = self.name, self.programs
        self._ip("netns", "add", self.name)
        try:
            self._ip("-n", self.name, "link", "set", "lo", "up")
            # Both ends of a veth pair stay inside the namespace: the one
            # end carries the address and the default route, the other takes
            # whatever is sent out and drops it.
            self._ip("-n", self.name, "link", "add", "eth0", "type", "veth",
                     "peer", "name", "wire0")
            self._ip("-n", self.name, "addr", "add", address + "/15", "dev", "eth0")
            self._ip("-n", self.name, "link", "set", "wire0", "up")
            self._ip("-n", self.name, "link", "set", "eth0", "up")
            self._ip("-n", self.name, "route", "add", "default", "dev", "eth0")
        except Exception:
            self.close()
            raise

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for program in self.programs:
            try:
                program.stop()
            except Exception:
                pass
        self.programs.clear()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


# ---- A few service datagrams built by the tests themselves -------------------

def plain_datagram(msg_type, items=b""):
    """A plaintext service datagram: SPI 0, sequence 0, type, channel 0."""
    return struct.pack(">IIHH", 0, 0, msg_type, 0) + items + b"\x00\x00"


def item(tag, value):
    return bytes([tag, len(value)]) + value
