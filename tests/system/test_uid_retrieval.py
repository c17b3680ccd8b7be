"""A device without a UID gets one from the lab's web side, each scenario in
a network namespace of its own: the signed two-step web API for a device
provisioned with a project secret, the plain UID service for a uid_init
device, and a project that has no UIDs left."""
import re
import subprocess
import time

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
PROJECT = "3f2a9c1e-5b7d-4e8f-a0c2-6d1b9e4f7a30"
PROJECT_SECRET = "ps-7Qx2-secret"
UID_RX = r"80:00:00(?::[0-9a-f]{2}){5}"


def lab_run(lab, *args):
    done = subprocess.run([str(lab), *map(str, args)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done


def provisioned_conf(lab, tmp_path, registry, uids):
    """Registers the project with the lab and writes the device's
    provisioning file: (file, status file)."""
    lab_run(lab, "project-add", "--registry", registry, "--id", PROJECT,
            "--secret", PROJECT_SECRET, "--uids", uids)
    assert PROJECT_SECRET.encode() not in sw.registry_bytes(registry)
    body = tmp_path / "body.txt"
    body.write_text("project_key pk-0042\nproject_secret %s\napi_server %s\n"
                    % (PROJECT_SECRET, sw.ADDRESS))
    status = tmp_path / "status.js"
    trailer = tmp_path / "trailer.txt"
    trailer.write_text("info_file %s\n" % status)
    conf = tmp_path / "device.conf"
    lab_run(lab, "provision", "--project", PROJECT, "--body", body, "--trailer", trailer,
            "--out", conf)
    return conf, status


def wait_file(path, text, timeout):
    deadline = time.monotonic() + timeout
    while text not in (path.read_text() if path.exists() else ""):
        assert time.monotonic() < deadline, path.read_text() if path.exists() else "(none)"
        time.sleep(0.2)


def written_back_uid(conf):
    m = re.search(r"\n\n# server retrieved UID \nUID ((?:[0-9A-F]{2}:){7}[0-9A-F]{2})\n",
                  conf.read_text())
    assert m, conf.read_text()
    return m.group(1).lower()


def test_provisioned_device_gets_its_uid_through_the_web_api(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    conf, _ = provisioned_conf(lab, tmp_path, registry, 3)
    service = sw.start_lab(world, lab, registry)
    assert service.has_line(r"^lab listening .* web %s:80 relay \S+$" % re.escape(sw.ADDRESS))
    device = sw.start_device(world, daemon, conf, SERVER)

    i, _ = service.wait_line(r"^lab web token for project %s$" % PROJECT, 20)
    _, m = service.wait_line(r"^lab web uid (%s) for project %s$" % (UID_RX, PROJECT), 10, i)
    uid = m.group(1)
    sw.wait_state(device, 5, 30)
    service.wait_line(r"^lab accepted %s from " % uid, 5)
    service.wait_line(r"^lab enrolled %s$" % uid, 5)
    assert written_back_uid(conf) == uid
    assert not device.has_line(r"Failed to get UID")

    # The lab keeps the UID as a device and counts it against the project.
    text = sw.registry_text(lab, registry)
    assert re.search(r"^device %s " % uid, text, re.M), text
    assert re.search(r"^project %s [0-9A-F]+ 2$" % PROJECT, text, re.M), text
    assert PROJECT_SECRET not in service.output and PROJECT_SECRET not in device.output


def test_uid_init_device_gets_its_uid_from_the_uid_service(world, lab, daemon, tmp_path,
                                                           monkeypatch):
    monkeypatch.setenv("TAVRIN_UID_HOST", sw.ADDRESS)
    registry = tmp_path / "registry.txt"
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, uid="00:00:00:00:00:00:00:00")
    conf.write_text(re.sub(r"^UID .*\n", "", conf.read_text(), flags=re.M) + "uid_init 1\n")
    device = sw.start_device(world, daemon, conf, SERVER)

    _, m = service.wait_line(r"^lab web plain uid (%s)$" % UID_RX, 20)
    uid = m.group(1)
    sw.wait_state(device, 5, 30)
    service.wait_line(r"^lab accepted %s from " % uid, 5)
    assert written_back_uid(conf) == uid
    assert re.search(r"^device %s " % uid, sw.registry_text(lab, registry), re.M)


def test_project_out_of_uids_stops_the_device_before_login(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    conf, status = provisioned_conf(lab, tmp_path, registry, 0)
    before = conf.read_text()
    service = sw.start_lab(world, lab, registry)
    device = sw.start_device(world, daemon, conf, SERVER)

    service.wait_line(r"^lab web refused project %s: no UIDs left$" % PROJECT, 20)
    device.wait_line(r"^Failed to get UID, project is out of UIDs'$", 10)
    wait_file(status, "tavrin_last_error=Failed to get UID from Tavrin Service, "
                      "Project is out of UID's\n", 10)
    # One exchange only, nothing written back, no login.
    assert service.count(r"^lab web token for project ") == 1
    time.sleep(1)
    assert not service.has_line(r"^lab (challenge|accepted)")
    assert not device.has_line(r"changed to state 5")
    assert conf.read_text() == before
