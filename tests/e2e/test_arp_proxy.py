#!/usr/bin/env python3
"""meshwave's ARP proxy on its TAP interface: an ARP request for any address
but the client's own is answered with the MAC derived from that address
(00:00 and its four bytes), whether a member has it or not and whether it
lies in the virtual subnet or not; a request for the own address is not."""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arp_probe.py")


def derived_mac(ip):
    return "00:00:" + ":".join("%02x" % b for b in socket.inet_aton(ip))


def case_answers_every_other_address(build):
    with Lab(build, clients=2, relays=1) as L:
        vip = L.login_all("arp", ["alice", "bob"])
        a = L.clients[0]
        own, peer = vip["alice"], vip["bob"]
        nobody = "10.7.0.77"          # in the virtual subnet, no member has it
        outside = "10.8.0.1"          # outside the virtual subnet
        out = a.in_ns([sys.executable, PROBE, lab.TAP_NAME, "2", own, peer, nobody, outside])
        answers = sorted(line.split() for line in out.splitlines())
        assert answers == sorted([[peer, derived_mac(peer)], [nobody, derived_mac(nobody)],
                                  [outside, derived_mac(outside)]]), out

        # The host's own stack learns the same: after a ping to an address
        # without a member (unanswered), the neighbour entry holds its MAC.
        a.ping(nobody, wait=1)
        neigh = wait_until("a neighbour entry for %s" % nobody,
                           lambda: a.in_ns(["ip", "neigh", "show", "dev", lab.TAP_NAME, nobody]).strip(), 5)
        assert "lladdr %s" % derived_mac(nobody) in neigh, neigh
        mac = a.in_ns(["cat", "/sys/class/net/%s/address" % lab.TAP_NAME]).strip()
        assert mac == derived_mac(own), (mac, own)


CASES = {
    "answers_every_other_address": (case_answers_every_other_address, 30),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
