"""The real tavrinOstrad binary: banner, usage text, exit statuses, and the
start-up with a configuration file. Runs that get past the configuration use
-life -1 (stop before the first pass) and a loopback server, so no public
name is ever resolved; the long-running cases stop on a signal."""
import os
import re
import signal
import subprocess
import time

BANNER = re.compile(
    r"TavrinOstrad built [A-Z][a-z]{2} [ 0-9]\d \d{4} at \d\d:\d\d:\d\d Now Starting Up\n"
    r"   Version 3\.0 - [^\n]+\n"
    r"   Built with ALIGN BROADCAST MALLOC_POOL LINUX RESOLVE NOTE pool=131072\n"
    r"   [^\n]+ ARM Version\n")

USAGE_LINES = [
    "\t\t-f specify a config file.",
    "\t\t-d runs the program as a daemon with optional pid file.",
    "\t\t-e creates a pid file specified, not for use with -d option.",
    " -c and -p must be last switch on the list",
    "\t\t-c run without config file, -c base64(dovriid) base64(password) UID_to_connect "
    "TPort_to_bind encryption bind_to_address maxoutstanding <optional proxy-lifetime-min "
    "idle_limit both must be provided>",
    "\t\t-p run without config file  -p <Base64(username)> <PlainText(passwordHash)> <peeruid> "
    "<proxyport> <encryptflag> <bindaddress> <restrictedconnectip 0.0.0.0=any> <maxoutstanding> "
    "<proxylifetime-minutes 0=no-limit> <idle-limit 0=no-limit>",
    "\t\t-unixpid echo process id of unix application (this one that you're running).",
    "\t\t-y server:port\t- server to connect to.",
    "\t\t-s prints out !! status and info.",
    "\t\t-i turn interactive processor off",
    "\t\t-h print this message.",
    "\t\t-u <http auth (base64)> for writing credentials in embedded",
    "\t\t-a <auth string> This is the auth credentials 40 byte HEXASC string. (with or without |A|)",
    "\t\t-t <targetIP> Target IP works in conjunction with target port -x",
    "\t\t-x <port list>  IE T80 T442 (should be last)",
    "\t\t-z <web port> (if not first in <port list> (default))",
    "\t\t-life lifetime in seconds, negitive values cause program to exit before login",
    "\t\t-l <log port> <id> (must have both log port and ID)",
    "\t\t-n network diagnostics, if this is set network diagnostics will be done, results are "
    "printed and program exits",
    "\t\t-uid <uid> Use this UID",
    "\t\t-sn <sn> Use this Serial Number (0 to disable, default disabled)",
    "      -side <port> side channel port.",
    "      -note <type =1 RC4 =0 none> <msg> <status>",
    "      -notecl <uid> <secret> <type =1 RC4 =0 none> <msg> <status>",
]


def usage(program):
    return ("usage: %s [-h] [-d][pid file] [-f config_file]\n" % program
            + "".join(line + "\n" for line in USAGE_LINES))


def run(daemon, *args, cwd=None, timeout=20):
    return subprocess.run([str(daemon), *args], capture_output=True, text=True,
                          cwd=cwd, timeout=timeout)


def split_banner(out):
    match = BANNER.match(out)
    assert match, out[:400]
    return out[match.end():]


def test_help_prints_banner_then_usage(daemon):
    r = run(daemon, "-h")
    assert r.returncode == 0
    assert split_banner(r.stdout) == usage(str(daemon))


def test_usage_for_unknown_argument_and_bad_lists(daemon):
    for args in (["-nx"], ["word"], ["-f"],
                 ["-c", "dXNlcg==", "cGFzcw==", "1", "T1", "2", "0.0.0.0", "16", "60"]):
        r = run(daemon, *args)
        assert r.returncode == 0, args
        assert split_banner(r.stdout).endswith(usage(str(daemon))), args


def test_udp_proxy_is_refused(daemon):
    r = run(daemon, "-c", "dXNlcg==", "cGFzcw==", "1", "U5000", "2", "0.0.0.0", "16")
    assert r.returncode == 0
    assert split_banner(r.stdout) == ("UDP proxy is not currently supported\n\n"
                                      + usage(str(daemon)))


def test_pid_file_failure_ends_with_status_zero(daemon, tmp_path):
    path = tmp_path / "missing" / "x.pid"
    r = run(daemon, "-e", str(path))
    assert r.returncode == 0
    assert re.fullmatch(r"Failed creating pidfile %s with PID \d+ -errno 2\n" % re.escape(str(path)),
                        split_banner(r.stdout))


def test_missing_configuration_file_stops_with_status_file(daemon, tmp_path):
    r = run(daemon, "-f", str(tmp_path / "none.conf"), cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "cannot open %s config file.\n" % (tmp_path / "none.conf") in out
    assert out.endswith("+failed to read config file.\nStatic Pool Free \n")


def test_disabled_by_configuration(daemon, tmp_path):
    status = tmp_path / "status.js"
    conf = tmp_path / "tavrinOstrad.conf"
    conf.write_text("info_file %s\nenabled 0\n" % status)
    r = run(daemon, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.endswith("Tavrin Has Been Disabled by Configuration.  Exiting Now.\n"
                             "Static Pool Free \n")
    assert status.read_text() == (
        'tavrin_server_status = 1;tavrin_peer_status = "";\n'
        "tavrin_state = 0;\n"
        "tavrin_initialized = 0;\n"
        "tavrin_last_error=\n"
        'ostrad_current_state="Not Connected to Tavrin Servcie (code 0)."\n')


SHUTDOWN_WITH_LINES = ("tavrinOstrad terminated, freeing up resources\n"
                       "!!status session tx bytes 0\n"
                       "!!status session rx bytes 0\n"
                       "!!status re-transmit pkts 0\n"
                       "!!status dup-in pkts 0\n"
                       "!!status out of order pkts 0\n"
                       "Leaked Memory blocks blocks out 0\n"
                       "Static Pool Free \n"
                       "!!exit - process closed.\n")


def test_identity_report_from_file_and_options(daemon, tmp_path):
    conf = tmp_path / "dev.conf"
    conf.write_text("# device\nUID 00:11:22:33:44:55:66:77\ndovri_server1_ip 127.0.0.1\n"
                    "dovri_server1_port 6000\napi_server api.lab.test\n")
    r = run(daemon, "-s", "-life", "-1", "-y", "127.0.0.2", "-f", str(conf), "-x", "T8080",
            cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert out.startswith("setting lifetime to -1\nconfig file %s\n" % conf)
    assert "setting web config port to dest_server_port 8080\n" in out
    assert re.search(r"!!status - pid=\d+\n  Using API server api\.lab\.test\n"
                     r"  Using server 127\.0\.0\.1 on port 6000\n"
                     r"  Using device uid = 00:11:22:33:44:55:66:77\n"
                     r"primary local ip = ", out), out
    assert "initialize proxy client target 127.0.0.1 port 8080\nAttach to Tavrin Service...\n" in out
    assert re.search(r"Command Processor now active\.\n!!status -?\d+ seconds since startup\n"
                     r"DeviceType=00:00:00:01:00:03:00:00:00:00:00:00\n$",
                     out[:-len(SHUTDOWN_WITH_LINES)]), out
    assert out.endswith(SHUTDOWN_WITH_LINES)


def test_client_mode_reads_no_file(daemon, tmp_path):
    r = run(daemon, "-life", "-1", "-y", "127.0.0.1", "-c", "dXNlcg==", "cGFzcw==",
            "f2:00:00:00:00:00:00:01", "T0", "2", "0.0.0.0", "16", cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "config file" not in out
    assert "  User user connecting to f2:00:00:00:00:00:00:01\nprimary local ip = " in out
    assert re.search(r"generate our own UID= f2(:[0-9a-f]{2}){7}\n"
                     r"Command Processor now active\.\n"
                     r"DeviceType=00:07:00:01:00:03:00:00:00:00:00:00\n"
                     r"tavrinOstrad terminated, freeing up resources\nStatic Pool Free \n$", out), out
    own = re.search(r"generate our own UID= (f2(:[0-9a-f]{2}){7})", out).group(1)
    assert ":00" not in own


def test_disabled_by_auth_argument_masks_the_value(daemon, tmp_path):
    status = tmp_path / "status.js"
    conf = tmp_path / "tavrinOstrad.conf"
    conf.write_text("info_file %s\nUID 00:11:22:33:44:55:66:77\n" % status)
    value = "|D|" + "5" * 40
    r = run(daemon, "-y", "127.0.0.1", "-a", value, cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "config data = |D|5...\n" in out
    assert value not in out
    assert "Attach to" not in out and "Command Processor" not in out
    assert out.endswith("tavrinOstrad terminated, freeing up resources\nStatic Pool Free \n")
    assert status.read_text().startswith(
        'tavrin_server_status = 1;tavrin_peer_status = "";\ntavrin_state = 0;\n')


def test_secret_from_auth_argument(daemon, tmp_path):
    conf = tmp_path / "tavrinOstrad.conf"
    conf.write_text("UID 00:11:22:33:44:55:66:77\n")
    r = run(daemon, "-life", "-1", "-y", "127.0.0.1", "-a", "|A|" + "AB12" * 10, cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "config data = |A|A...\n" in out
    assert "AB12AB12" not in out
    # The key is named by the start of its SHA-1, never by key bytes.
    assert "Secret Provided (hash 17:6f)\n" in out


def test_termination_signal_runs_the_shutdown_sequence(daemon, tmp_path):
    status = tmp_path / "status.js"
    conf = tmp_path / "tavrinOstrad.conf"
    conf.write_text("info_file %s\nUID 00:11:22:33:44:55:66:77\ndovri_server1_ip 127.0.0.1\n"
                    "dovri_server1_port 9\n" % status)
    proc = subprocess.Popen([str(daemon), "-s", "-i"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not status.exists():
            time.sleep(0.1)
        assert status.exists()
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert "Command Processor now active.\n" in out
    assert "!!throughput txBps=0 rxBps=0 pl=100000\n" in out
    assert out.endswith(SHUTDOWN_WITH_LINES), out[-600:]
    assert status.read_text().endswith(
        'ostrad_current_state="Not Connected to Tavrin Servcie (code 0)."\n')


def test_daemon_writes_its_pid_file_and_leaves_the_foreground(daemon, tmp_path):
    pid_file = tmp_path / "daemon.pid"
    conf = tmp_path / "dev.conf"
    conf.write_text("UID 00:11:22:33:44:55:66:77\n")
    r = run(daemon, "-life", "-1", "-y", "127.0.0.1", "-f", str(conf), "-d", str(pid_file),
            cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "Starting up as daemon\nPID file specifed as %s\n" % pid_file in out
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (pid_file.exists() and pid_file.read_text()):
        time.sleep(0.1)
    assert re.fullmatch(r"\d+", pid_file.read_text())
