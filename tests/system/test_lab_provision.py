"""tavrin-lab provision as a program: the file it writes, its exit codes and
its error lines. The sealed body is opened here with Python's own HMAC and a
few lines of RC4, a third opinion beside the lab and the daemon."""
import base64
import hashlib
import hmac
import re
import stat
import subprocess

import pytest

PROJECT = "3f2a9c1e-5b7d-4e8f-a0c2-6d1b9e4f7a30"
BODY = "project_key pk-0042\napi_server api.lab.test\nuid 0\n"


def run(lab, *args):
    return subprocess.run([str(lab), *map(str, args)], capture_output=True, text=True, timeout=30)


def signing_constant(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^TAVRIN_PROVISION_SIGNING_KEY:STRING=(.*)$", cache, re.M).group(1).encode()


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


@pytest.fixture
def inputs(tmp_path):
    body = tmp_path / "body"
    body.write_text(BODY)
    trailer = tmp_path / "trailer"
    trailer.write_text("enabled 0\n")
    return body, trailer


def test_usage_and_unknown_command(lab):
    for args in ([], ["help"]):
        done = run(lab, *args)
        assert done.returncode == 0
        assert "provision" in done.stdout
    done = run(lab, "frobnicate")
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("tavrin-lab: ")
    assert "provision" in done.stderr


def test_provision_writes_a_private_file_that_opens(lab, build_dir, inputs, tmp_path):
    body, trailer = inputs
    out = tmp_path / "device.conf"
    done = run(lab, "provision", "--project", PROJECT, "--salt", "YWJj", "--body", body,
               "--trailer", trailer, "--out", out)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and done.stderr == ""
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    text = out.read_text()
    assert list(tmp_path.glob("device.conf.*")) == []

    # Without --out the same text goes to standard output.
    to_stdout = run(lab, "provision", "--project", PROJECT, "--salt", "YWJj", "--body", body,
                    "--trailer", trailer)
    assert to_stdout.returncode == 0
    assert to_stdout.stdout == text

    lines = text.split("\n")
    assert lines[:4] == [PROJECT, "1", "YWJj", "-----BEGIN CONFIG-----"]
    end = lines.index("-----END CONFIG-----")
    assert lines[end + 1:] == ["enabled 0", ""]
    body_lines = lines[4:end]
    assert all(len(line) == 64 for line in body_lines[:-1]) and len(body_lines[-1]) <= 64

    key = hmac.new(signing_constant(build_dir), PROJECT.encode() + b"abc", hashlib.sha1).digest()
    plain = rc4(key, base64.b64decode("".join(body_lines), validate=True))
    signed = (BODY + "#end\n").encode()
    tag = base64.b64encode(hmac.new(key, signed, hashlib.sha1).digest())
    assert plain == signed + tag + b"\n"


def test_random_salt_differs_between_runs(lab, inputs):
    body, _ = inputs
    salts = set()
    for _ in range(2):
        done = run(lab, "provision", "--project", PROJECT, "--body", body)
        assert done.returncode == 0, done.stderr
        salt = done.stdout.split("\n")[2]
        assert len(base64.b64decode(salt, validate=True)) == 16
        salts.add(salt)
    assert len(salts) == 2


@pytest.mark.parametrize("args, reason", [
    (["--body", "{body}"], "--project is required"),
    (["--project", PROJECT], "--body is required"),
    (["--project", PROJECT[1:], "--body", "{body}"], "exactly 36 characters"),
    (["--project", PROJECT, "--body", "{body}", "--version", "one"], "--version"),
    (["--project", PROJECT, "--body", "{body}", "--salt", "YQ!="], "salt"),
    (["--project", PROJECT, "--body", "{body}", "--salt", "=="], "salt"),
    (["--project", PROJECT, "--body", "{tmp}/missing"], "cannot read body file"),
    (["--project", PROJECT, "--body", "{early_end}"], "#end"),
    (["--project", PROJECT, "--body", "{body}", "--colour", "red"], "unknown option --colour"),
    (["--project", PROJECT, "--body"], "--body needs a value"),
    (["--project", PROJECT, "--project", PROJECT, "--body", "{body}"], "given twice"),
    (["--project", PROJECT, "--body", "{body}", "--out", "{tmp}/no/such/dir/f"], "cannot write"),
])
def test_bad_arguments_exit_2_with_one_line(lab, inputs, tmp_path, args, reason):
    body, _ = inputs
    early_end = tmp_path / "early_end"
    early_end.write_text("project_key a#end\nproject_secret b\n")
    args = [a.format(body=body, tmp=tmp_path, early_end=early_end) for a in args]
    if "--out" not in args:
        args = ["--out", str(tmp_path / "out.conf"), *args]
    done = run(lab, "provision", *args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("tavrin-lab: ")
    assert done.stderr.count("\n") == 1 and done.stderr.endswith("\n")
    assert reason in done.stderr
    assert not (tmp_path / "out.conf").exists()
