#!/usr/bin/env python3
"""The data path end to end, two meshwave clients with real TAP interfaces:
ping between the virtual addresses directly once the peers know each other,
through the relay when forced or when the hosts cannot reach each other, and
with IP packets that fill the TAP MTU (1200 bytes) both ways."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

# ping -s 1172 -M do: 1172 bytes of data + 8 (ICMP) + 20 (IPv4) = 1200.
MTU_PAYLOAD = 1172
ECHO_REQUEST, ECHO_REPLY = "8", "0"


def relayed_echoes(relay, src, dst, icmp_type):
    """{(id, seq)} of the ICMP echoes from src to dst that the relay passed on."""
    out = set()
    for e in relay.data_events():
        s = e.summary
        if (e.outcome == "relayed" and len(s) >= 10 and s[2:5] == ["ipv4", src, dst] and s[6] == "icmp"
                and s[7] == icmp_type):
            out.add((s[8], s[9]))
    return out


def assert_every_echo_relayed(relay, a, b, count):
    """The last `count` pings from a to b: each request and each reply went
    through the relay (the relay's events were cleared before them)."""
    requests = relayed_echoes(relay, a, b, ECHO_REQUEST)
    replies = relayed_echoes(relay, b, a, ECHO_REPLY)
    seqs = {s for _, s in requests}
    assert len(requests) == count and seqs == {str(i) for i in range(1, count + 1)}, requests
    assert replies == requests, (requests, replies)


def case_direct_once_reachable(build):
    """The first frames go through the relay while the server introduces the
    peers; once they have greeted each other, pings both ways (also of the
    full MTU) go directly: the relay sees no DataMsg, and pings pass with
    relaying switched off."""
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("dp", ["alice", "bob"])
        a, b = L.clients
        a.wait_ping(vip["bob"])
        b.wait_ping(vip["alice"])

        # A frame to an unknown address asks for an introduction by IP; the
        # other side is told of the asker, the asker of the other side.
        asks = [e for e in r1.received("IntroduceReqByIP") if e.fields[1:4] == ["dp", "alice", vip["bob"]]]
        assert asks, r1.received()
        assert [e for e in r1.sent("ContactReq") if e.fields[1:3] == ["alice", vip["alice"]]], r1.sent()
        wait_until("the IntroduceAck to alice",
                   lambda: [e for e in r1.sent("IntroduceAck") if e.fields[1:3] == ["bob", vip["bob"]]], 5)

        def quiet_round():
            r1.reset_counts()
            for src, dst in ((a, vip["bob"]), (b, vip["alice"])):
                if src.ping(dst, count=3, interval=0.1)[1] != 3:
                    return False
            return r1.relayed() == ({}, {})
        wait_until("pings without a DataMsg", quiet_round, 20, interval=0.5)

        # With relaying refused, nothing changes for them.
        r1.set_relaying(False)
        r1.reset_counts()
        for src, dst in ((a, vip["bob"]), (b, vip["alice"])):
            sent, got, out = src.ping(dst, count=10, interval=0.05)
            assert (sent, got) == (10, 10), out
            sent, got, out = src.ping(dst, count=3, interval=0.1, size=MTU_PAYLOAD, dont_fragment=True)
            assert (sent, got) == (3, 3), out
        assert r1.relayed() == ({}, {}), r1.relayed()


def case_forced_forward_relays_every_frame(build):
    """ForceForward=1 on both sides: no introduction is asked, and every echo
    request and reply travels as a DataMsg through the relay, also at the
    full MTU, where the long user names make each DataMsg go in slices."""
    users = ["alice-with-a-rather-long-name", "bob-with-an-even-longer-name"]
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("dp", users, ForceForward=1)
        a, b = L.clients
        a.wait_ping(vip[users[1]])
        for size, dont_fragment in ((None, False), (MTU_PAYLOAD, True)):
            r1.clear()
            sent, got, out = a.ping(vip[users[1]], count=5, interval=0.1, size=size, dont_fragment=dont_fragment)
            assert (sent, got) == (5, 5), out
            assert_every_echo_relayed(r1, vip[users[0]], vip[users[1]], 5)
        # The last round's DataMsgs, longer than a message slice, came in slices.
        full = [e for e in r1.data_events() if e.summary[1] == str(14 + 20 + 8 + MTU_PAYLOAD)]
        assert len(full) == 10 and all(e.type == "S" for e in full), full
        assert not r1.received("IntroduceReqByIP") and not r1.received("IntroduceReqByName"), r1.received()


def case_isolated_hosts_ping_through_relay(build):
    """Hosts whose bridge ports are isolated reach the servers but not each
    other: their hellos never arrive, and the frames go through the relay."""
    users = ["alice", "bob"]
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        a, b = L.clients
        L.isolate(a, b)
        vip = L.login_all("dp", users)
        assert a.ping(b.ip)[1] == 0, "the hosts still reach each other"
        a.wait_ping(vip["bob"])
        for src, dst, size in (("alice", "bob", None), ("bob", "alice", None), ("alice", "bob", MTU_PAYLOAD)):
            r1.clear()
            client = L.clients[users.index(src)]
            sent, got, out = client.ping(vip[dst], count=5, interval=0.1, size=size, dont_fragment=bool(size))
            assert (sent, got) == (5, 5), out
            assert_every_echo_relayed(r1, vip[src], vip[dst], 5)


CASES = {
    "direct_once_reachable": (case_direct_once_reachable, 45),
    "forced_forward_relays_every_frame": (case_forced_forward_relays_every_frame, 30),
    "isolated_hosts_ping_through_relay": (case_isolated_hosts_ping_through_relay, 30),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
