#!/usr/bin/env python3
"""Path tests and path choice end to end: two clients of rank 3 on different
servers run a full test series (30 probes, 15 s after they met) and choose a
path; their frames then follow that choice.

The series takes the client's own time (no configuration key shortens it):
about a minute. While it runs the clients cannot reach each other directly
and both servers are slowed down, so that a path through the peer's server
(one server) beats a path through the own server (which passes the probe on
to the peer's server: two servers)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

GROUP = "pt"
SERIES = 30
# Each server holds every path-test message it sends this long: a probe
# through one server takes about 2 x 40 ms, through two about 4 x 40 ms.
SERVER_DELAY_MS = 40


def probes(relay, prober):
    """The probes (PathTest with a path id below 10) the relay received
    straight from the prober client: [(message id, path id)]."""
    return [(e.fields[4], e.fields[5]) for e in relay.received("PathTest")
            if e.peer.split(":")[0] == prober.ip and e.fields[5:6] in (["0"], ["1"], ["2"])]


def frames_from(relay, user):
    """How many of the user's frames the relay received (any outcome)."""
    members, _ = relay.relayed()
    return members.get((GROUP, user), (0, 0))[0]


def case_series_chooses_the_peer_server(build):
    with Lab(build, clients=2, relays=2) as L:
        r1, r2 = L.relays
        for r in L.relays:
            r.set_rank(3)
        # No sweep Hellos while the direct path is blocked: a failed reliable
        # Hello would start a re-introduction, and a new peer record starts a
        # new series.
        vip = L.login_split(GROUP, [("alice", 0), ("bob", 1)], heartBeatToPeersTxInterval=600000)
        a, b = L.clients

        # Introduced through the two servers: each learns that the other has
        # another server; then frames go directly.
        a.wait_ping(vip["bob"])
        b.wait_ping(vip["alice"])
        intro = [e for e in r1.sent("IntroduceAck") if e.fields[1:3] == ["bob", vip["bob"]]]
        assert intro and intro[0].fields[7] == "%s:%d" % (r2.ip, r2.port), r1.sent()

        def direct_round():
            for r in L.relays:
                r.reset_counts()
            ok = a.ping(vip["bob"], count=2, interval=0.1)[1] == 2 and b.ping(vip["alice"], count=2,
                                                                                   interval=0.1)[1] == 2
            return ok and all(r.relayed() == ({}, {}) for r in L.relays)
        wait_until("pings that no server relays", direct_round, 10, interval=0.5)

        L.isolate(a, b)
        for r in L.relays:
            r.path_delay(SERVER_DELAY_MS)

        # The series: 30 probes each, the path ids 0, 1, 2, 0, ...; path 1 to
        # the own server, path 2 to the peer's.
        def series_sent():
            return all(len(probes(r1, c)) + len(probes(r2, c)) >= 2 * SERIES // 3 for c in (a, b))
        wait_until("both series to be sent", series_sent, 100, interval=1)
        for prober, own, peers in ((a, r1, r2), (b, r2, r1)):
            expected_own = [(str(i), "1") for i in range(SERIES) if i % 3 == 1]
            expected_peers = [(str(i), "2") for i in range(SERIES) if i % 3 == 2]
            assert probes(own, prober) == expected_own, (prober.tag, probes(own, prober))
            assert probes(peers, prober) == expected_peers, (prober.tag, probes(peers, prober))
        # The peer's server told the answering client where the prober is.
        to_bob = [e for e in r2.sent("PathTest") if e.fields[3:4] == ["alice"] and e.fields[5:6] == ["2"]]
        assert to_bob and all(e.fields[8].split(":")[0] == a.ip for e in to_bob), to_bob[:2]
        fwd = [e for e in r2.received("FwdMsg") if e.fields[1:3] == ["U", a.ip]]
        assert len(fwd) >= SERIES // 3 - 1, r2.received("FwdMsg")

        # Once evaluated (3 s after the last probe), the choice holds even
        # with the direct path open again: each side's frames go to the
        # other's server, which hands them to its member.
        L.isolate(a, b, on=False)
        for r in L.relays:
            r.path_delay(0)

        def through_peer_servers():
            for r in L.relays:
                r.reset_counts()
            return (a.ping(vip["bob"], count=1, wait=1)[1] == 1 and b.ping(vip["alice"], count=1, wait=1)[1] == 1
                    and frames_from(r1, "bob") and frames_from(r2, "alice"))
        wait_until("frames through the servers", through_peer_servers, 15, interval=0.5)

        for r in L.relays:
            r.clear()
        for src, dst in ((a, "bob"), (b, "alice")):
            sent, got, out = src.ping(vip[dst], count=4, interval=0.1)
            assert (sent, got) == (4, 4), out
        # Every frame of alice (requests and replies) went straight to r2,
        # which handed it to bob; every frame of bob to r1. No server passed
        # one on to the other, as it would for a choice of the own server.
        for relay, client, sender, receiver in ((r2, a, "alice", "bob"), (r1, b, "bob", "alice")):
            frames = [(e.user, e.peer.split(":")[0], e.dest, e.outcome) for e in relay.data_events()]
            assert frames == [(sender, client.ip, vip[receiver], "relayed")] * 8, (relay.name, frames)

        # And so the pings go on when the direct path is blocked again.
        L.isolate(a, b)
        for src, dst in ((a, "bob"), (b, "alice")):
            sent, got, out = src.ping(vip[dst], count=4, interval=0.1)
            assert (sent, got) == (4, 4), out


CASES = {
    "series_chooses_the_peer_server": (case_series_chooses_the_peer_server, 150),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
