"""The real tavrinOstrad binary: banner, usage text, exit statuses, and the
start-up up to the identity report with a configuration file."""
import os
import re
import subprocess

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


def test_notification_modes_need_network_services(daemon):
    for args in (["-n"], ["-note", "0", "m", "1"], ["-notecl", "u", "s", "0", "m", "1"]):
        r = run(daemon, *args)
        assert r.returncode == 1, args
        assert split_banner(r.stdout) == "this build has no network services yet\n"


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


def test_identity_report_from_file_and_options(daemon, tmp_path):
    conf = tmp_path / "dev.conf"
    conf.write_text("# device\nUID 00:11:22:33:44:55:66:77\ndovri_server1_ip lab.test\n"
                    "dovri_server1_port 6000\napi_server api.lab.test\n")
    r = run(daemon, "-s", "-f", str(conf), "-x", "T8080", cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert out.startswith("config file %s\n" % conf)
    assert "setting web config port to dest_server_port 8080\n" in out
    assert re.search(r"!!status - pid=\d+\n  Using API server api\.lab\.test\n"
                     r"  Using server lab\.test on port 6000\n"
                     r"  Using device uid = 00:11:22:33:44:55:66:77\n"
                     r"Static Pool Free \n$", out), out


def test_client_mode_reads_no_file(daemon, tmp_path):
    r = run(daemon, "-c", "dXNlcg==", "cGFzcw==", "f2:00:00:00:00:00:00:01", "T0", "2", "0.0.0.0",
            "16", cwd=tmp_path)
    assert r.returncode == 0
    out = split_banner(r.stdout)
    assert "config file" not in out
    assert out.endswith("  User user connecting to f2:00:00:00:00:00:00:01\nStatic Pool Free \n")
