#!/usr/bin/env python3
"""Peers behind home routers, end to end: each client sits behind a NAT
router of its own that keeps the client's UDP port and lets in only what
belongs to a mapping (HomeNat in lab.py). The server introduces the two;
their Hellos punch the holes, and from then on the frames go straight from
router to router: the relay sees no DataMsg.

Then alice's router forgets its mappings and gives her flows another public
port while pings run both ways: bob follows her to the new port of the same
IP, and after a short gap the pings are answered again, directly.

Plain, and with encryption on both sides, where every data packet before
and after the move is encrypted."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, PingStream, wait_until  # noqa: E402
from test_encryption import member_addresses, wait_kinds  # noqa: E402

GROUP = "hn"
# alice's public port after the move: her own port plus this.
PORT_SHIFT = 37
# How long (s, scaled) the pings may stay unanswered after the move. The
# peer follows the port with the first packet that comes from it; one that
# did not would get its frames through again only once its Hellos to the old
# port failed (after 30 sends, about 15 s), if at all.
GAP = 5
# Answered in a row once the pings came back: the flow goes on.
RUN = 20


def udp_port(client):
    """The one UDP port meshwave listens on in the client's namespace."""
    ports = set(re.findall(r":(\d+)\s", client.in_ns(["ss", "-Hunl"])))
    assert len(ports) == 1, ports
    return int(ports.pop())


def wait_flowing_again(stream, first_after):
    """Waits until a request from `first_after` on is answered, then until
    the RUN requests from that one on are all answered."""
    def resumed():
        later = [n for n in stream.answered() if n >= first_after]
        return min(later) if later else None
    first = wait_until("%s sent after the move to be answered" % stream.what, resumed, GAP)
    wait_until("%s to be answered %d times in a row" % (stream.what, RUN),
               lambda: set(range(first, first + RUN)) <= stream.answered(), 10)


def case_behind_home_nats(build, encrypt, kind):
    """Goes direct through the two routers, then follows alice's port move;
    the data packets are of `kind` throughout."""
    with Lab(build, clients=2, relays=1, home_natted=[0, 1]) as L:
        r1 = L.relays[0]
        a, b = L.clients
        vip = L.login_all(GROUP, ["alice", "bob"], enable_encrypt=encrypt)
        # The routers are in the path and keep the ports: the relay sees each
        # client at its router's address and its own port.
        port = {c.tag: udp_port(c) for c in (a, b)}
        public = {"alice": "%s:%d" % (a.public_ip, port[a.tag]), "bob": "%s:%d" % (b.public_ip, port[b.tag])}
        assert member_addresses(r1) == public, (member_addresses(r1), public)

        a.wait_ping(vip["bob"])
        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r1)
        pings = [(a, vip["bob"]), (b, vip["alice"])]
        wait_kinds(L, a, pings, port[a.tag], {"alice": kind, "bob": kind}, 10)

        streams = [PingStream(L, a, vip["bob"]), PingStream(L, b, vip["alice"])]
        for s in streams:
            wait_until("%s to be answered" % s.what, s.answered, 5)
        moved = port[a.tag] + PORT_SHIFT
        a.nat.move_port(port[a.tag], moved)
        first_after = [s.last_told() + 2 for s in streams]
        for s, first in zip(streams, first_after):
            wait_flowing_again(s, first)
        for s in streams:
            s.stop()
        # The mapping did move: the relay hears alice's heartbeats from there.
        wait_until("the relay to hear alice at port %d" % moved,
                   lambda: member_addresses(r1)["alice"] == "%s:%d" % (a.public_ip, moved), 5)

        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r1)
        wait_kinds(L, a, pings, port[a.tag], {"alice": kind, "bob": kind}, 10)


CASES = {
    "behind_home_nats_plain": (lambda build: case_behind_home_nats(build, 0, "P"), 60),
    "behind_home_nats_encrypted": (lambda build: case_behind_home_nats(build, 1, "E"), 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
