#!/usr/bin/env python3
"""The NAT type end to end: a client behind a NAT router that gives every
new flow another public port (masquerading with random ports) is seen by its
two servers under two different ports; told so by NetRTTTestAck from three
senders, it reports itself symmetric (NATType 1) on its heartbeat. Its peer,
which has no NAT and is seen by both servers under one port, reports -1.

The client reaches the second server only with its path tests (probes
through its peer's server), so the two clients are of rank 2 on different
servers and wait for their first probes."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

GROUP = "nt"


def nat_reports(relay, user):
    """The NATType values of the user's heartbeat reports, oldest first."""
    return [json.loads(f[5])["NATType"] for _, f in relay.heartbeats(user)
            if len(f) > 5 and "NATType" in json.loads(f[5])]


def case_port_changing_nat_is_symmetric(build):
    with Lab(build, clients=2, relays=2, natted=[0]) as L:
        r1, r2 = L.relays
        a, b = L.clients
        vip = L.login_split(GROUP, [("alice", 0), ("bob", 1)])
        a.wait_ping(vip["bob"], timeout=10)

        # alice's probes through bob's server, bob's through alice's.
        def path2_probe(relay, user):
            return [e for e in relay.received("PathTest") if e.fields[3:4] == [user] and e.fields[5:6] == ["2"]]
        wait_until("path-2 probes of both", lambda: path2_probe(r2, "alice") and path2_probe(r1, "bob"), 30,
                   interval=0.5)

        # The premise: r1 knows alice under one public port, r2 under another.
        at_r1 = {m[3] for m in r1.members() if m[1] == "alice"}
        at_r2 = {e.peer for e in path2_probe(r2, "alice")}
        assert len(at_r1) == 1 and len(at_r2) == 1 and at_r1 != at_r2, (at_r1, at_r2)
        assert all(addr.split(":")[0] == a.public_ip for addr in at_r1 | at_r2), (at_r1, at_r2)
        at_r2_bob = {e.peer for e in path2_probe(r1, "bob")}
        assert at_r2_bob == {m[3] for m in r2.members() if m[1] == "bob"}, at_r2_bob

        # Each server tells what it saw; r2 answers under two keys, as a
        # third server beside it would.
        for user, own, other in (("alice", r1, r2), ("bob", r2, r1)):
            own.net_rtt_ack(GROUP, user, "s1")
            other.net_rtt_ack(GROUP, user, "s2")
            other.net_rtt_ack(GROUP, user, "s3")
        wait_until("alice to report a symmetric NAT", lambda: nat_reports(r1, "alice"), 15, interval=0.5)
        wait_until("bob to report no symmetric NAT", lambda: nat_reports(r2, "bob"), 15, interval=0.5)
        assert nat_reports(r1, "alice") == [1], nat_reports(r1, "alice")
        assert nat_reports(r2, "bob") == [-1], nat_reports(r2, "bob")


CASES = {
    "port_changing_nat_is_symmetric": (case_port_changing_nat_is_symmetric, 75),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
