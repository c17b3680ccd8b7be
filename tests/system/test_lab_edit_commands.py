"""The lab's edit commands as an operator runs them: device-add, account-add,
project-add and registry-import refuse a key the registry holds (status 2, a
line naming the record and "use --replace to change it") and change nothing;
with --replace a device keeps its enrolled and pending secrets, and a
project its secret, unless new ones are given, while an account takes the
new password. Every case starts from the same registry and reads every
record back with registry-export, so a credential lost anywhere shows.

serve: --enroll takes any, known or none and refuses anything else naming
the three; it prints where its admin token file is, never the token."""
import os
import re
import subprocess

import pytest

import service_world as sw

ENROLLED = "00:00:00:aa:bb:cc:dd:02"
ENROLLING = "00:00:00:aa:bb:cc:dd:03"
BARE = "00:00:00:aa:bb:cc:dd:01"
FRESH = "00:00:00:aa:bb:cc:dd:09"
OLD = "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"
PENDING = "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3"
NEW = "9999999999999999999999999999999999999999"
SALT = "11111111111111111111111111111111"
HASH = "E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7"

BASE = {
    "device " + BARE: "- -",
    "device " + ENROLLED: "%s -" % OLD,
    "device " + ENROLLING: "%s %s" % (OLD, PENDING),
    "account maker": "%s %s" % (SALT, HASH),
    "project P": "4A656665 7",  # the secret "Jefe"
}


def lab_run(lab, *args):
    return subprocess.run([str(lab), *map(str, args)], capture_output=True, text=True, timeout=30)


def records(lab, registry):
    """The registry's records as {"<kind> <key>": "<the rest>"}."""
    r = lab_run(lab, "registry-export", "--registry", registry)
    assert r.returncode == 0, r.stderr
    out = {}
    for line in r.stdout.splitlines():
        if line and not line.startswith("#"):
            kind, key, rest = line.split(" ", 2)
            out["%s %s" % (kind, key)] = rest
    return out


@pytest.fixture
def registry(lab, tmp_path):
    text = tmp_path / "base.txt"
    text.write_text("".join("%s %s\n" % item for item in BASE.items()))
    db = tmp_path / "registry.db"
    r = lab_run(lab, "registry-import", "--registry", db, "--from", text)
    assert r.returncode == 0, r.stderr
    assert records(lab, db) == BASE
    return db


def salted(rest):
    return rest.split(" ")[0]


# (name, arguments after --registry, the record it is about, what that
# record holds afterwards: a text, None for "refused, as it was", or a
# check of its own).
CASES = [
    ("device-add a new UID", ["device-add", "--uid", FRESH], "device " + FRESH, "- -"),
    ("device-add a new UID with a secret", ["device-add", "--uid", FRESH, "--secret", NEW],
     "device " + FRESH, NEW + " -"),
    ("device-add a known UID without a secret",
     ["device-add", "--uid", BARE, "--secret", NEW], "device " + BARE, None),
    ("device-add an enrolled UID", ["device-add", "--uid", ENROLLED], "device " + ENROLLED, None),
    ("device-add an enrolled UID with a new secret",
     ["device-add", "--uid", ENROLLED, "--secret", NEW], "device " + ENROLLED, None),
    ("device-add an enrolled UID in capitals", ["device-add", "--uid", ENROLLED.upper()],
     "device " + ENROLLED, None),
    ("device-add --replace an enrolled UID", ["device-add", "--uid", ENROLLED, "--replace"],
     "device " + ENROLLED, OLD + " -"),
    ("device-add --replace an enrolling UID", ["device-add", "--uid", ENROLLING, "--replace"],
     "device " + ENROLLING, "%s %s" % (OLD, PENDING)),
    ("device-add --replace with a new secret",
     ["device-add", "--uid", ENROLLED, "--secret", NEW, "--replace"],
     "device " + ENROLLED, NEW + " -"),
    ("device-add --replace an enrolling UID with a new secret",
     ["device-add", "--uid", ENROLLING, "--secret", NEW, "--replace"],
     "device " + ENROLLING, NEW + " -"),
    ("device-add --replace --unenroll an enrolled UID",
     ["device-add", "--uid", ENROLLED, "--replace", "--unenroll"], "device " + ENROLLED, "- -"),
    ("device-add --replace --unenroll an enrolling UID",
     ["device-add", "--uid", ENROLLING, "--replace", "--unenroll"], "device " + ENROLLING,
     "- -"),
    ("account-add a new name", ["account-add", "--name", "other", "--password", "pw"],
     "account other", lambda rest: re.fullmatch(r"[0-9A-F]{32} [0-9A-F]{40}", rest)),
    ("account-add a known name", ["account-add", "--name", "maker", "--password", "pw"],
     "account maker", None),
    ("account-add --replace a known name",
     ["account-add", "--name", "maker", "--password", "pw", "--replace"],
     "account maker", lambda rest: salted(rest) != SALT and rest.split(" ")[1] != HASH),
    ("project-add a new ID", ["project-add", "--id", "Q", "--secret", "new", "--uids", "3"],
     "project Q", "6E6577 3"),
    ("project-add a known ID", ["project-add", "--id", "P", "--secret", "new", "--uids", "3"],
     "project P", None),
    ("project-add --replace keeping the secret",
     ["project-add", "--id", "P", "--uids", "3", "--replace"], "project P", "4A656665 3"),
    ("project-add --replace with a new secret",
     ["project-add", "--id", "P", "--secret", "new", "--uids", "3", "--replace"],
     "project P", "6E6577 3"),
]


@pytest.mark.parametrize("name,args,record,after", CASES, ids=[c[0] for c in CASES])
def test_edit_commands_lose_no_credential_without_replace(lab, registry, name, args, record,
                                                          after):
    r = lab_run(lab, args[0], "--registry", registry, *args[1:])
    now = records(lab, registry)
    expected = dict(BASE)
    if after is None:
        assert r.returncode == 2, r.stderr
        assert re.fullmatch(r"tavrin-lab: %s is in the registry already: use --replace to "
                            r"change it \(.+\)\n" % re.escape(record), r.stderr), r.stderr
    else:
        assert r.returncode == 0, r.stderr
        if callable(after):
            assert after(now.get(record, "")), now
            expected[record] = now[record]
        else:
            expected[record] = after
    assert now == expected


@pytest.mark.parametrize("args,reason", [
    (["--id", "Q", "--uids", "3", "--replace"],
     "project Q is not in the registry: a new one needs --secret"),
    (["--id", "Q", "--uids", "3"], "--secret is required (only --replace keeps a project's secret)"),
    (["--id", "P", "--uids", "3"], "--secret is required (only --replace keeps a project's secret)"),
])
def test_project_add_without_a_secret_makes_no_project(lab, registry, args, reason):
    r = lab_run(lab, "project-add", "--registry", registry, *args)
    assert r.returncode == 2 and r.stderr == "tavrin-lab: %s\n" % reason, r.stderr
    assert records(lab, registry) == BASE


@pytest.mark.parametrize("args", [
    ["--uid", ENROLLED, "--unenroll"],
    ["--uid", ENROLLED, "--unenroll", "--replace", "--secret", NEW],
])
def test_unenroll_goes_only_with_replace_and_no_secret(lab, registry, args):
    r = lab_run(lab, "device-add", "--registry", registry, *args)
    assert r.returncode == 2, r.stderr
    assert r.stderr == "tavrin-lab: --unenroll goes with --replace and without --secret\n"
    assert records(lab, registry) == BASE


def test_an_import_that_meets_records_imports_nothing_unless_replacing(lab, registry, tmp_path):
    text = tmp_path / "incoming.txt"
    text.write_text("device %s - -\n" % ENROLLED +           # no secret given: keeps its own
                    "device %s %s -\n" % (ENROLLING, NEW) +  # a new one: replaces
                    "device %s - -\n" % FRESH +
                    "account maker 22222222222222222222222222222222 %s\n" % NEW +
                    "project P 6E6577 1\n")
    r = lab_run(lab, "registry-import", "--registry", registry, "--from", text)
    assert r.returncode == 2
    assert r.stderr.splitlines() == [
        "tavrin-lab: device %s is in the registry already" % ENROLLED,
        "tavrin-lab: device %s is in the registry already" % ENROLLING,
        "tavrin-lab: account maker is in the registry already",
        "tavrin-lab: project P is in the registry already",
        "tavrin-lab: nothing imported: use --replace to change them (a device given without "
        "secrets keeps its own)"], r.stderr
    assert records(lab, registry) == BASE

    r = lab_run(lab, "registry-import", "--registry", registry, "--from", text, "--replace")
    assert r.returncode == 0, r.stderr
    expected = dict(BASE)
    expected.update({"device " + ENROLLING: NEW + " -", "device " + FRESH: "- -",
                     "account maker": "22222222222222222222222222222222 " + NEW,
                     "project P": "6E6577 1"})
    assert records(lab, registry) == expected


def test_help_names_replace(lab):
    r = lab_run(lab, "help")
    assert r.returncode == 0
    for command in ("device-add", "account-add", "project-add", "registry-import"):
        m = re.search(r"^  %s .*?(?=^  \S)" % command, r.stdout, re.M | re.S)
        assert m and re.search(r"\[--replace[] ]", m.group(0)), command
    assert "sets the new\n      password" in r.stdout
    assert "unknown UIDs are enrolled automatically unless\n      --enroll known|none" in r.stdout


@pytest.mark.parametrize("value", ["", "all", "Known", "known,none", "0"])
def test_serve_refuses_an_enroll_policy_it_does_not_know(lab, tmp_path, value):
    # Refused while the command line is read, before anything is opened.
    r = lab_run(lab, "serve", "--registry", tmp_path / "r.db", "--enroll", value)
    assert r.returncode == 2
    assert r.stderr == "tavrin-lab: --enroll must be any, known or none: %s\n" % value
    assert not (tmp_path / "r.db").exists()


@pytest.mark.parametrize("value", ["any", "known", "none"])
def test_serve_takes_each_enroll_policy_and_names_its_token_file(world, lab, tmp_path, value):
    db = tmp_path / "registry.db"
    sw.lab_device_add(lab, db)
    service = sw.start_lab(world, lab, db, extra=("--enroll", value, "--web-port", "0"))
    token_file = os.path.abspath(sw.admin_token_file(db))
    service.wait_line(r"^lab admin token in %s$" % re.escape(token_file), 5)
    token = open(token_file).read().strip()
    assert token and token not in service.output
    assert service.output.count("lab admin token in") == 1


def test_serve_without_an_admin_port_names_no_token_file(world, lab, tmp_path):
    db = tmp_path / "registry.db"
    sw.lab_device_add(lab, db)
    service = sw.start_lab(world, lab, db, admin_port=0, extra=("--web-port", "0"))
    assert "admin token" not in service.output
    assert not os.path.exists(sw.admin_token_file(db))
