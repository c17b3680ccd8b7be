"""The lab's registry database as an operator meets it, inside a world: a
registry in the older text form is refused by serve and read by
registry-import, after which its device logs in with the secret it had; a
lab killed with SIGKILL while it enrolls a device loses nothing, so the
device logs in afterwards with whatever secret it then holds."""
import re
import signal
import subprocess
import time

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS


def lab_run(lab, *args):
    return subprocess.run([str(lab), *map(str, args)], capture_output=True, text=True, timeout=30)


def test_a_text_registry_is_imported_and_serves(world, lab, daemon, tmp_path):
    text = tmp_path / "registry.txt"
    text.write_text("# tavrin-lab registry\n"
                    "device %s %s -\n" % (sw.UID, sw.SECRET) +
                    "account maker 00112233445566778899AABBCCDDEEFF "
                    "00112233445566778899AABBCCDDEEFF00112233\n")
    r = lab_run(lab, "serve", "--registry", text, "--port", 0, "--web-port", 0)
    assert r.returncode == 2 and "registry-import" in r.stderr, r.stderr
    assert text.read_text().startswith("# tavrin-lab registry\n")  # left as it was
    db = tmp_path / "registry.db"
    r = lab_run(lab, "registry-import", "--registry", db, "--from", text)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "imported 1 devices, 1 accounts, 0 projects, 0 permissions\n"
    assert sw.registry_text(lab, db).endswith(text.read_text().split("\n", 1)[1])
    service = sw.start_lab(world, lab, db)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    service.wait_line(r"^lab accepted %s " % sw.UID, 5)
    assert not service.has_line(r"^lab enrolled")


def conf_password(conf):
    m = re.search(r"^password ([0-9A-F]{40})$", conf.read_text(), re.M)
    return m.group(1) if m else None


def test_sigkill_during_enrollment_loses_nothing(world, lab, daemon, tmp_path):
    db = tmp_path / "registry.db"
    sw.lab_device_add(lab, db)  # known, without a secret: enrolled at login
    service = sw.start_lab(world, lab, db)
    conf, _ = sw.device_conf(tmp_path)
    device = sw.start_device(world, daemon, conf, SERVER)
    # Killed as soon as it has sent the new secret, before or while the
    # device acknowledges it.
    service.wait_line(r"^lab enrolled %s$" % sw.UID, 20)
    service.signal(signal.SIGKILL)
    service.wait(10)
    deadline = time.monotonic() + 5
    while conf_password(conf) is None and time.monotonic() < deadline:
        time.sleep(0.1)
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0
    # What the lab committed is there: the secret sent, pending or stored.
    m = re.search(r"^device %s (\S+) (\S+)$" % sw.UID, sw.registry_text(lab, db), re.M)
    assert m, sw.registry_text(lab, db)
    password = conf_password(conf)
    if password is not None:
        assert password in (m.group(1), m.group(2))
    # A new lab on the same database takes the device back, with the secret
    # it now holds (or, had it none yet, the same pending one again), and
    # ends with that secret stored and nothing pending.
    service = sw.start_lab(world, lab, db)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 30)
    service.wait_line(r"^lab accepted %s " % sw.UID, 10)
    deadline = time.monotonic() + 15
    while True:
        final = conf_password(conf)
        text = sw.registry_text(lab, db)
        if final and re.search(r"^device %s %s -$" % (sw.UID, final), text, re.M):
            break
        assert time.monotonic() < deadline, (final, text)
        time.sleep(0.2)
    if password is not None:
        assert final == password
