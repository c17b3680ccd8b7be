"""A representative part of the NAT matrix, one trial per pair, and roaming.

The pairs cover each way the protocol gets through: both sides mapping
endpoint-independently, a sequential symmetric router on either side (the
device's session probe and relayed predicted port; the client's probe before
its request), a random symmetric router against a cone that lets it in, a
carrier's double NAT, a pair that connects only at the second hello burst
(it starts on the relay and must end on the direct path), and the pairs
that no direct path joins, which the lab's relay carries. The same hardest
pair without a relay shows what the relay changes: the client gives up with
its own line. Each daemon must select the NAT type its router deserves. The
whole matrix with five trials per pair is nat_matrix.py, run on demand; its
results are in docs/nat-matrix.md.

The trials run in parallel worlds, so the part takes about as long as its
slowest trial."""
import concurrent.futures

import pytest

import nat_matrix as nm

DIRECT = ("local", "public", "sweep")

PAIRS = [
    # device, client, how it ends: "direct", "relay", or "gives up" (no relay offered)
    ("port-restricted-cone", "masquerade", "direct"),
    ("symmetric-seq1", "port-restricted-cone", "direct"),
    ("port-restricted-cone", "symmetric-seq2", "direct"),
    ("symmetric-random", "full-cone", "direct"),
    ("cgnat", "restricted-cone", "direct"),
    ("open", "symmetric-random", "direct"),
    ("symmetric-seq1", "full-cone", "direct"),
    ("symmetric-random", "symmetric-random", "relay"),
    ("port-restricted-cone", "symmetric-random", "relay"),
    ("symmetric-seq2", "symmetric-seq1", "relay"),
    ("symmetric-random", "symmetric-random", "gives up"),
]


@pytest.fixture(scope="module")
def results(netns_ok, lab, daemon, tmp_path_factory):
    env = nm.Env(daemon, lab, tmp_path_factory.mktemp("natmatrix"))
    bare = nm.Env(daemon, lab, tmp_path_factory.mktemp("natmatrix-bare"), lab_extra=("--no-relay",))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(PAIRS) + 1) as pool:
        pairs = {(d, c, end): pool.submit(nm.pair_trial, bare if end == "gives up" else env, d, c, 0)
                 for d, c, end in PAIRS}
        roaming = pool.submit(nm.roaming_trial, env, "lease")
        return {key: f.result() for key, f in pairs.items()}, roaming.result()


@pytest.mark.parametrize("device,client,end", PAIRS,
                         ids=["%s-%s-%s" % (d, c, e.replace(" ", "-")) for d, c, e in PAIRS])
def test_pair(results, device, client, end):
    r = results[0][(device, client, end)]
    assert r["error"] is None, r
    assert tuple(r["device_nat"]) == nm.EXPECTED_NAT[device], r
    assert tuple(r["client_nat"]) == nm.EXPECTED_NAT[client], r
    if end == "gives up":
        # Without a relay the client tries its connect requests and then
        # leaves with its own line, without a session.
        assert not r["connected"], r
        assert r["exit"] in nm.GIVE_UP, r
        return
    assert r["connected"] and r["get"], r
    if end == "relay":
        assert r["path"] == "relay" and r["first_path"] == "relay", r
    else:
        assert r["path"] in DIRECT, r
    print("%s x %s: %s, connected on %s after %s s, first byte after %s s"
          % (device, client, r["path"], r["first_path"], r["seconds"], r["first_byte_seconds"]))


def test_roaming_device_logs_in_again_and_is_reached(results):
    r = results[1]
    assert r["error"] is None, r
    assert r["noticed_seconds"] is not None and r["relogin_seconds"] is not None, r
    assert r["get"], r
    print("roaming (new lease): noticed after %s s, the lab knew after %s s, logged in after "
          "%s s, new client connected after %s s" % (
              r["noticed_seconds"], r["lab_knows_seconds"], r["relogin_seconds"],
              r["reconnect_seconds"]))
    # The kernel tells the daemon at once and the heartbeat goes then.
    assert r["lab_knows_seconds"] <= 5, r
    assert r["reconnect_seconds"] is not None and r["reconnect_seconds"] <= 10, r
