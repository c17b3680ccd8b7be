"""What a refusal tells the operator, with the real lab and daemons in a
World: a refused login carries its cause in its detail, the lab's line says
it in words beside the detail line, and the daemon prints the reason beside
its "!!exit - authentication error" line; the enrollment policy of
serve --enroll decides who is enrolled; a client whose session request is
refused is told why and ends at once, without its time-outs."""
import subprocess

import pytest

import service_world as sw
from remote_world import ACCOUNT, PASSWORD, b64

SERVER = "%s:5959" % sw.ADDRESS
OTHER_DEVICE = "00:00:00:00:00:00:0a:0a"  # in every registry, so it is never empty
MALLORY = "mallory"                       # an account without permission


def make_registry(lab, tmp_path, record):
    """A registry with the other device and, for the device under test, no
    record (None), a record without a secret ("") or one with that secret."""
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, OTHER_DEVICE, sw.OTHER_SECRET)
    if record is not None:
        sw.lab_device_add(lab, registry, sw.UID, record or None)
    return registry


# (name, the device's record at the lab, the daemon's secret, serve's
# policy, detail, the lab's reason)
REFUSALS = [
    ("wrong secret", sw.SECRET, sw.OTHER_SECRET, "any", 1,
     "the key does not match its secret"),
    ("secret lost", sw.SECRET, None, "any", 3,
     "it logged in without a secret, but one is enrolled for it: restore the device's "
     "password line, or re-enroll it (device-add --replace --unenroll)"),
    ("unknown, enrolling known ones", None, None, "known", 2,
     "unknown device, and the lab enrolls only known devices (--enroll known)"),
    ("unknown, enrolling none", None, None, "none", 2,
     "unknown device, and the lab enrolls no devices (--enroll none)"),
    ("no secret, enrolling none", "", None, "none", 4,
     "no secret is enrolled for it, and the lab enrolls no devices (--enroll none)"),
]


@pytest.mark.parametrize("name,record,secret,policy,detail,reason", REFUSALS,
                         ids=[case[0] for case in REFUSALS])
def test_a_refused_login_names_its_cause(world, lab, daemon, tmp_path, name, record, secret,
                                         policy, detail, reason):
    registry = make_registry(lab, tmp_path, record)
    service = sw.start_lab(world, lab, registry, extra=("--enroll", policy))
    conf, _ = sw.device_conf(tmp_path, secret=secret)
    device = sw.start_device(world, daemon, conf, SERVER)

    i, _ = service.wait_line(r"^lab refused %s detail %d$" % (sw.UID, detail), 20)
    j, m = service.wait_line(r"^lab refused %s: (.*)$" % sw.UID, 5, i + 1)
    assert m.group(1) == reason
    device.wait_line(r"^the service refused the login: .+ \(detail %d\)$" % detail, 10)
    device.wait_line(r"^!!exit - authentication error %d$" % detail, 10)
    assert not device.has_line(r"changed to state 5")
    # Nothing was made or enrolled for it: the record is as it was.
    assert not service.has_line(r"^lab (accepted|enrolled) %s" % sw.UID)
    expected = [] if record is None else [bool(record)]
    assert [d["has_secret"] for d in sw.admin_devices(world) if d["uid"] == sw.UID] == expected


# (name, the device's record, the daemon's secret, policy, enrolled)
ADMITTED = [
    ("anyone, a stranger", None, None, "any", True),
    ("known ones, a known device without a secret", "", None, "known", True),
    ("none, a device with its secret", sw.SECRET, sw.SECRET, "none", False),
]


@pytest.mark.parametrize("name,record,secret,policy,enrolled", ADMITTED,
                         ids=[case[0] for case in ADMITTED])
def test_the_enrollment_policy_admits(world, lab, daemon, tmp_path, name, record, secret, policy,
                                      enrolled):
    registry = make_registry(lab, tmp_path, record)
    service = sw.start_lab(world, lab, registry, extra=("--enroll", policy))
    conf, _ = sw.device_conf(tmp_path, secret=secret)
    device = sw.start_device(world, daemon, conf, SERVER)
    i, _ = service.wait_line(r"^lab accepted %s " % sw.UID, 20)
    sw.wait_state(device, 5, 10)
    if enrolled:
        service.wait_line(r"^lab stored secret %s$" % sw.UID, 10, i)
        assert [d["has_secret"] for d in sw.admin_devices(world) if d["uid"] == sw.UID] == [True]
    else:
        assert not service.has_line(r"^lab enrolled ")
    assert not service.has_line(r"^lab refused ")


def add_account(lab, registry, name):
    """Adds an account with the shared password; returns its ready hash."""
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", name,
                    "--password", PASSWORD], check=True, capture_output=True, text=True,
                   timeout=30)
    r = subprocess.run([str(lab), "account-hash", "--registry", str(registry), "--name", name],
                       check=True, capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def client(world, daemon, ready, name, peer, port):
    return world.start([daemon, "-s", "-y", SERVER, "-p", b64(name), ready, peer,
                        "T%d" % port, 0, "0.0.0.0", "0.0.0.0", 8, 0, 0])


# (name, the account that asks, the lab's word, the client's reason)
SESSION_REFUSALS = [
    ("device offline", ACCOUNT, "offline", "device offline"),
    ("not permitted", MALLORY, "not permitted", "not permitted"),
]


@pytest.mark.parametrize("name,account,word,reason", SESSION_REFUSALS,
                         ids=[case[0] for case in SESSION_REFUSALS])
def test_a_refused_session_request_tells_the_client_why(world, lab, daemon, tmp_path, name,
                                                        account, word, reason):
    # The device is registered and permitted to the first account, but not
    # running.
    registry = make_registry(lab, tmp_path, sw.SECRET)
    ready = {n: add_account(lab, registry, n) for n in (ACCOUNT, MALLORY)}
    sw.lab_permit(lab, registry, sw.UID, account=ACCOUNT)
    service = sw.start_lab(world, lab, registry)
    asking = client(world, daemon, ready[account], account, sw.UID, 18091)

    service.wait_line(r"^lab connect refused [0-9a-f:]+ for %s: %s$" % (sw.UID, word), 30)
    i, _ = asking.wait_line(r"^the service refused the session to %s: %s$" % (sw.UID, reason), 10)
    # It ends at once, the way a client that gave up ends, not after its retries.
    asking.wait_line(r"^!!exit - ", 15, i)
    assert asking.wait(15) is not None
    assert asking.count(r"^timeout---Retry auto connect") == 0, asking.output
    assert service.count(r"^lab connect refused ") == 1, service.output
    assert not service.has_line(r"^lab grant ")
