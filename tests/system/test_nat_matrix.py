"""A representative part of the NAT matrix, one trial per pair, and roaming.

The pairs cover each way the protocol gets through: both sides mapping
endpoint-independently, a sequential symmetric router on either side (the
device's session probe and relayed predicted port; the client's probe before
its request), a random symmetric router against a cone that lets it in, a
carrier's double NAT, and two random symmetric routers, where no way exists
and the client must give up with its own line. Each daemon must select the
NAT type its router deserves. The whole matrix with five trials per pair is
nat_matrix.py, run on demand; its results are in docs/nat-matrix.md.

The trials run in parallel worlds, so the part takes about as long as its
slowest trial."""
import concurrent.futures

import pytest

import nat_matrix as nm

PAIRS = [
    # device, client, connects
    ("port-restricted-cone", "masquerade", True),
    ("symmetric-seq1", "port-restricted-cone", True),
    ("port-restricted-cone", "symmetric-seq2", True),
    ("symmetric-random", "full-cone", True),
    ("cgnat", "restricted-cone", True),
    ("open", "symmetric-random", True),
    ("symmetric-random", "symmetric-random", False),
]


@pytest.fixture(scope="module")
def results(netns_ok, lab, daemon, tmp_path_factory):
    env = nm.Env(daemon, lab, tmp_path_factory.mktemp("natmatrix"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(PAIRS) + 1) as pool:
        pairs = {(d, c): pool.submit(nm.pair_trial, env, d, c, 0) for d, c, _ in PAIRS}
        roaming = pool.submit(nm.roaming_trial, env, "lease")
        return {key: f.result() for key, f in pairs.items()}, roaming.result()


@pytest.mark.parametrize("device,client,connects", PAIRS,
                         ids=["%s-%s" % (d, c) for d, c, _ in PAIRS])
def test_pair(results, device, client, connects):
    r = results[0][(device, client)]
    assert r["error"] is None, r
    assert tuple(r["device_nat"]) == nm.EXPECTED_NAT[device], r
    assert tuple(r["client_nat"]) == nm.EXPECTED_NAT[client], r
    if connects:
        assert r["connected"] and r["get"], r
    else:
        # No relay exists: the client tries its connect requests and then
        # leaves with its own line, without a session.
        assert not r["connected"], r
        assert r["exit"] in nm.GIVE_UP, r


def test_roaming_device_logs_in_again_and_is_reached(results):
    r = results[1]
    assert r["error"] is None, r
    assert r["noticed_seconds"] is not None and r["relogin_seconds"] is not None, r
    assert r["get"], r
    print("roaming (new lease): noticed after %s s, logged in after %s s, new client "
          "connected after %s s" % (r["noticed_seconds"], r["relogin_seconds"],
                                   r["reconnect_seconds"]))
