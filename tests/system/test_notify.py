"""-note and -notecl as programs against the lab's notification service on
port 80 of 198.18.0.1, inside a world: both send forms verified by the lab,
a wrong secret refused by the lab, no secret and -notecl sending nothing.

The device's configuration is a provisioning file (note_server is a
provisioning key) whose plain lines after the body give UID and password;
the password is the registry's secret text exactly as the registry's text form
keeps it (40 upper-case hex digits), since the text itself keys the HMACs."""
import re
import subprocess

import pytest

import service_world as sw
from test_command_line import split_banner

PROJECT = "3f2a9c1e-5b7d-4e8f-a0c2-6d1b9e4f7a30"


@pytest.fixture
def registry(tmp_path, lab):
    path = tmp_path / "registry.txt"
    sw.lab_device_add(lab, path, secret=sw.SECRET)
    return path


def registry_secret(lab, registry, uid=sw.UID):
    for line in sw.registry_text(lab, registry).splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[0] == "device" and fields[1] == uid:
            return fields[2]
    raise AssertionError("no device %s in the registry" % uid)


def provisioned_conf(lab, tmp_path, password=None, name="device.conf"):
    body = tmp_path / (name + ".body")
    body.write_text("note_server %s\n" % sw.ADDRESS)
    trailer = tmp_path / (name + ".trailer")
    trailer.write_text("UID %s\n" % sw.UID + ("password %s\n" % password if password else ""))
    out = tmp_path / name
    done = subprocess.run([str(lab), "provision", "--project", PROJECT, "--body", str(body),
                           "--trailer", str(trailer), "--out", str(out)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return out


def note(world, daemon, conf, *values):
    r = world.run([daemon, "-f", conf, "-note", *values], timeout=60)
    return r.returncode, split_banner(r.stdout)


def expected(conf, *middle):
    # The -f line, the pool around the run and the reader's format line.
    return ("config file {0}\nalloc pool\nconfig file {0}\nFile is encrypted new format\n"
            .format(conf) + "".join(middle) + "Static Pool Free \n")


def lab_note_lines(service):
    return [line for line in service.output.splitlines() if line.startswith("lab note")]


def test_both_forms_reach_the_lab_verified(world, lab, daemon, tmp_path, registry):
    service = sw.start_lab(world, lab, registry)
    secret = registry_secret(lab, registry)
    assert re.fullmatch(r"[0-9A-F]{40}", secret)
    conf = provisioned_conf(lab, tmp_path, password=secret)

    status, out = note(world, daemon, conf, "0", "Hi", "OK")
    assert (status, out) == (0, expected(conf, "OK\n"))
    status, out = note(world, daemon, conf, "1", "Hi", "OK")
    assert (status, out) == (0, expected(conf, "key is = (not shown)\n", "OK\n"))
    # Two values: an empty status.
    status, out = note(world, daemon, conf, "0", "Bye")
    assert (status, out) == (0, expected(conf, "OK\n"))

    service.wait_line(r"^lab note %s event status message Bye status $" % sw.UID, 10)
    verified = "lab note %s event status message Hi status OK" % sw.UID
    assert lab_note_lines(service) == [
        "lab note code %s" % sw.UID, verified,
        "lab note code %s" % sw.UID, verified,
        "lab note code %s" % sw.UID, "lab note %s event status message Bye status " % sw.UID,
    ]
    # The key never shows, nor the secret.
    assert secret not in service.output


def test_wrong_or_missing_secret_and_notecl(world, lab, daemon, tmp_path, registry):
    service = sw.start_lab(world, lab, registry)

    # The daemon's own secret is fine for login (hex either case), but the
    # notification hash is keyed with the text: lower case is another key.
    wrong = provisioned_conf(lab, tmp_path, password=registry_secret(lab, registry).lower(),
                             name="wrong.conf")
    status, out = note(world, daemon, wrong, "0", "Hi", "OK")
    assert (status, out) == (1, expected(wrong, "FAIL : bad hash\n"))
    service.wait_line(r"^lab note refused %s: bad hash$" % sw.UID, 10)

    # No password: nothing is asked of the lab.
    before = len(lab_note_lines(service))
    bare = provisioned_conf(lab, tmp_path, name="bare.conf")
    status, out = note(world, daemon, bare, "0", "Hi", "OK")
    assert (status, out) == (1, expected(bare, "FAIL \n"))

    # -notecl collects and sends nothing, ending with status 1.
    r = world.run([daemon, "-notecl", sw.UID, registry_secret(lab, registry), "0", "Hi", "OK"])
    assert r.returncode == 1
    assert split_banner(r.stdout) == ""

    # A request that did reach the lab would have been logged by now: send
    # one more good notification and see it is the next line after the refusal.
    good = provisioned_conf(lab, tmp_path, password=registry_secret(lab, registry), name="good.conf")
    status, out = note(world, daemon, good, "0", "Hi", "OK")
    assert (status, out) == (0, expected(good, "OK\n"))
    service.wait_line(r"^lab note %s event status message Hi status OK$" % sw.UID, 10)
    assert lab_note_lines(service)[before:] == [
        "lab note code %s" % sw.UID, "lab note %s event status message Hi status OK" % sw.UID]


def test_plain_configuration_with_the_host_from_the_environment(world, lab, daemon, tmp_path,
                                                               registry):
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=registry_secret(lab, registry))
    r = world.run(["env", "TAVRIN_NOTE_HOST=%s" % sw.ADDRESS, daemon, "-f", conf,
                   "-note", "0", "Hi", "OK"], timeout=60)
    assert r.returncode == 0
    assert split_banner(r.stdout) == (
        "config file {0}\nalloc pool\nconfig file {0}\nFile is not encrypted\nOK\n"
        "Static Pool Free \n".format(conf))
    service.wait_line(r"^lab note %s event status message Hi status OK$" % sw.UID, 10)
