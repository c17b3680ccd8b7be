"""A PostgreSQL server of the tests' own, in a temporary directory.

The lab's PostgreSQL store is tested against a server that the tests start
themselves: initdb and pg_ctl run as an unprivileged account (tavrinpg,
made here when missing), the data and the socket live in a temporary
directory, and the server listens on its Unix socket only (no TCP at all),
so it sends nothing on any network while every network namespace of a test
reaches it by its path. Local connections are trusted: the directory is the
only door. No system service is used or needed.

PgServer is usable on its own (the fleet benchmark starts one); pg_server
is the session fixture of the tests, which skips when the PostgreSQL
binaries are not installed.
"""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import time

ACCOUNT = "tavrinpg"
START_SECONDS = 60  # initdb and the first start on a loaded machine


def pg_bin_dir():
    """The newest /usr/lib/postgresql/<version>/bin holding initdb, or None."""
    found = []
    for path in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = path.split("/")[4]
        try:
            found.append((int(version.split(".")[0]), os.path.dirname(path)))
        except ValueError:
            continue
    return max(found)[1] if found else None


def _account():
    """The unprivileged account that owns the server (made when missing)."""
    try:
        return pwd.getpwnam(ACCOUNT)
    except KeyError:
        pass
    if os.geteuid() != 0:
        return None
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", ACCOUNT], check=True, capture_output=True)
    return pwd.getpwnam(ACCOUNT)


class PgServer:
    """One running server; stop() ends it and deletes its directory."""

    def __init__(self, fast=True, settings=None):
        self.bin = pg_bin_dir()
        if self.bin is None:
            raise RuntimeError("PostgreSQL is not installed (apt-get install postgresql)")
        self.account = _account()
        if self.account is None:
            raise RuntimeError("no account %s, and only root may make it" % ACCOUNT)
        self.dir = tempfile.mkdtemp(prefix="tavrinpg-")
        os.chmod(self.dir, 0o755)
        os.chown(self.dir, self.account.pw_uid, self.account.pw_gid)
        self.socket_dir = self.dir
        self.data_dir = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "server.log")
        self.user = ACCOUNT
        self._databases = set()
        self._running = False
        try:
            self._as_owner([os.path.join(self.bin, "initdb"), "-D", self.data_dir, "-U", ACCOUNT,
                            "--auth=trust", "--encoding=UTF8", "--locale=C"])
            lines = ["listen_addresses = ''",
                     "unix_socket_directories = '%s'" % self.socket_dir,
                     "unix_socket_permissions = 0777",
                     "max_connections = 200"]
            if fast:
                # The tests kill serve nodes, not this server or the machine.
                lines += ["fsync = off", "full_page_writes = off"]
            for key, value in (settings or {}).items():
                lines.append("%s = %s" % (key, value))
            with open(os.path.join(self.data_dir, "postgresql.conf"), "a") as conf:
                conf.write("\n" + "\n".join(lines) + "\n")
            self._as_owner([os.path.join(self.bin, "pg_ctl"), "-D", self.data_dir, "-l",
                            self.log_path, "-w", "-t", str(START_SECONDS), "start"])
            self._running = True
        except BaseException:
            self.stop()
            raise

    def _as_owner(self, argv, **kwargs):
        return subprocess.run(argv, check=True, capture_output=True, cwd=self.dir,
                              user=self.account.pw_uid, group=self.account.pw_gid,
                              extra_groups=[], timeout=START_SECONDS, **kwargs)

    @property
    def pid(self):
        """The postmaster's process id (its CPU time is the server's main one)."""
        with open(os.path.join(self.data_dir, "postmaster.pid")) as f:
            return int(f.readline())

    def psql(self, dbname, sql, timeout=30):
        """Runs sql in dbname; its rows as text, fields split by '|'."""
        r = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t",
                            "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir, "-U", self.user,
                            "-d", dbname, "-c", sql],
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("psql failed: %s" % r.stderr.strip())
        return r.stdout

    def create_database(self, dbname):
        if dbname in self._databases:
            return
        r = subprocess.run([os.path.join(self.bin, "createdb"), "-h", self.socket_dir,
                            "-U", self.user, dbname], capture_output=True, text=True, timeout=30)
        if r.returncode != 0 and "already exists" not in r.stderr:
            raise RuntimeError("createdb %s failed: %s" % (dbname, r.stderr.strip()))
        self._databases.add(dbname)

    def url(self, dbname):
        """The --registry URL of dbname (made when missing), by the socket."""
        self.create_database(dbname)
        return "postgresql:///%s?host=%s&user=%s" % (dbname, self.socket_dir, self.user)

    def backends(self, dbname):
        """How many client connections dbname has now."""
        return int(self.psql("postgres", "SELECT count(*) FROM pg_stat_activity "
                             "WHERE datname = '%s'" % dbname.replace("'", "''")).strip())

    def stop(self):
        if self._running:
            try:
                self._as_owner([os.path.join(self.bin, "pg_ctl"), "-D", self.data_dir,
                                "-m", "fast", "-w", "stop"])
            except (subprocess.SubprocessError, OSError):
                try:
                    os.kill(self.pid, 9)
                    time.sleep(0.5)
                except OSError:
                    pass
            self._running = False
        shutil.rmtree(self.dir, ignore_errors=True)


def registry_url(server, lab, dbname):
    """A --registry URL of a fresh database on server that this tavrin-lab
    can open, or None when it is built without PostgreSQL."""
    url = server.url(dbname)
    r = subprocess.run([str(lab), "registry-export", "--registry", url],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 and "without PostgreSQL" in r.stderr:
        return None
    assert r.returncode == 0, r.stderr
    return url


def main(argv):
    """pg_world.py PROGRAM [ARGS...]: runs the program with TAVRIN_TEST_PG_URL
    naming a database of a server started for it (the store's unit tests
    run so from CTest); 77, CTest's "skipped", without PostgreSQL."""
    import sys
    if len(argv) < 2:
        print("usage: pg_world.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    if pg_bin_dir() is None or _account() is None:
        print("pg_world: no PostgreSQL server to start: skipped", file=sys.stderr)
        return 77
    server = PgServer()
    try:
        env = dict(os.environ, TAVRIN_TEST_PG_URL=server.url("unit"))
        return subprocess.run(argv[1:], env=env).returncode
    finally:
        server.stop()


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv))

try:
    import pytest
except ImportError:  # the benchmark runs without pytest
    pytest = None

if pytest is not None:
    @pytest.fixture(scope="session")
    def pg_server():
        """A PostgreSQL server for the whole test session, on a Unix socket only."""
        if pg_bin_dir() is None:
            pytest.skip("PostgreSQL is not installed (apt-get install postgresql)")
        if _account() is None:
            pytest.skip("the PostgreSQL server needs the account %s, made only by root" % ACCOUNT)
        server = PgServer()
        try:
            yield server
        finally:
            server.stop()
