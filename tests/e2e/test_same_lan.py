#!/usr/bin/env python3
"""Two members behind one home router, end to end: alice and bob sit on the
LAN of one router (HomeNat in lab.py), which has no "hairpin": a datagram
from its LAN to its own public address goes nowhere. The server introduces
them with the same public IP; each probes the other's LAN address, and their
frames pass straight between the LAN addresses, never through the relay nor
toward the router.

Plain and encrypted; alice pings first, bob first (bob, whose name sorts
greater, leads the key exchange), or both at once as soon as both logged
in. The relay holds its ContactReqs back a moment, as a server farther
away would: a first frame reaches the other side relayed before the
introduction, which asks for its sender by name, and a CryptPara may come
straight from the peer's LAN address before the LAN probes were answered.
Each case passes once every request was answered, both ways, for ten
seconds (see PairTraffic in test_key_agreement.py), every data packet on
the LAN, plain or encrypted as the case has it.

And the laptop: alice shares a LAN with bob, then is carried to another
router's LAN of the same range, where an unrelated host H sits at bob's LAN
address. Her server tells her of her new public IP, and bob, behind her
former one, is introduced to her again with his LAN address listed. Her LAN
probe reaches H, which answers as bob; bob's private address is no longer
one that can be on her LAN, so H never becomes bob: it gets no frame and no
CryptPara, alice's record of bob never sends there, and the two reach each
other through their routers (plain and encrypted)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import Lab, wait_until  # noqa: E402
from test_encryption import member_addresses, wait_kinds  # noqa: E402
from test_key_agreement import AGREED_WITHIN, CONTACT_DELAY_MS, PairTraffic  # noqa: E402
from test_sender_rule import (Host, address, bob_in_neighs, frames_among, hello_reply_as, is_ack,  # noqa: E402
                              is_lan_probe)

GROUP = "sl"


def case_same_lan(build, encrypt, starters):
    """alice and bob behind one router; the users of `starters` ping the
    other as soon as both logged in."""
    with Lab(build, clients=2, relays=1, home_natted=[0], lan_of={1: 0}) as L:
        a, b = L.clients
        assert a.public_ip == b.public_ip and a.ip != b.ip, (a.public_ip, b.public_ip, a.ip, b.ip)
        L.relays[0].hold_back("ContactReq", CONTACT_DELAY_MS)
        vip = L.login_all(GROUP, ["alice", "bob"], one_by_one=True, enable_encrypt=encrypt)
        # The relay sees both at the router's address.
        seen = {m[1]: m[3].split(":")[0] for m in L.relays[0].members()}
        assert seen == {"alice": a.public_ip, "bob": a.public_ip}, seen
        clients = {"alice": a, "bob": b}
        traffic = PairTraffic(L, a, (a.ip, b.ip), "E" if encrypt else "P")
        start = time.monotonic()
        for user in starters:
            traffic.ping(clients[user], vip["bob" if user == "alice" else "alice"])
        traffic.wait_clean(start, AGREED_WITHIN)


# ---------------------------------------------------------------------------
# A laptop carried to another LAN

# Both routers' LANs use one range, as home routers do: on alice's new LAN,
# bob's address on the old one is another host's.
ALICE_LAN_IP = "192.168.1.10"
BOB_LAN_IP = "192.168.1.20"
# How long (s, scaled) the server may take to hear alice at her new address:
# her heartbeats go every 5 s.
HEARD_WITHIN = 15
# How long (s, scaled) alice may take to ask her server for bob again once
# her records are gone: the request she made before the move stays pending
# for 10 to 15 s, and until then her frames for him are only relayed.
ASKS_WITHIN = 30
# How long (s, scaled) the pings may take to be answered, the record to be
# reachable at bob's router and the key to be agreed anew, each, once the
# routers reach each other.
REACHED_WITHIN = 20


class NothingForH:
    """The check that runs with every wait once alice was told of her new
    address; it raises when H got a data packet or a CryptPara, or when
    alice's console shows her record of bob at H's address (the console
    shows the send address; a record that took H for bob on a shared LAN
    sends there)."""

    def __init__(self, alice, h):
        self.alice, self.h = alice, h

    def __call__(self):
        got = self.h.received()
        wrong = frames_among(got) + [d for d in got if udp_probe.message_name(d) == "CryptPara"]
        assert not wrong, "H, at bob's LAN address on alice's new LAN, got %d data packets or CryptParas: %r" % (
            len(wrong), wrong[:3])
        line = bob_in_neighs(self.alice)
        assert "External:%s/" % BOB_LAN_IP not in line, "alice's record of bob sends to H: %s" % line
        return False


def answered_probe(got):
    """Whether H got a LAN probe and then an acknowledgement (alice took its
    answer) among the datagrams `got`."""
    probes = [i for i, d in enumerate(got) if is_lan_probe(d)]
    return bool(probes) and any(is_ack(d) for d in got[probes[0]:])


def case_laptop_moves(build, encrypt):
    """alice and bob on the LAN of one home router; alice moves to that of
    another (the lab's third client, which runs no meshwave, is H there, at
    bob's LAN address and port). The routers reach each other only once H
    has answered alice's LAN probe, as a peer's Hello through the Internet
    comes later than an answer from the LAN."""
    with Lab(build, clients=3, relays=1, home_natted=[0, 2], lan_of={1: 0},
             inner_ips={0: ALICE_LAN_IP, 1: BOB_LAN_IP, 2: BOB_LAN_IP}) as L:
        r1 = L.relays[0]
        a, b, h_host = L.clients
        kind = "E" if encrypt else "P"
        vip = L.login_all(GROUP, ["alice", "bob"], clients=[a, b], enable_encrypt=encrypt)
        pings = [(a, vip["bob"]), (b, vip["alice"])]
        a.wait_ping(vip["bob"])
        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r1)
        port = {u: address(addr)[1] for u, addr in member_addresses(r1).items()}
        line = bob_in_neighs(a)
        assert "External:%s/%d, ConntionStatus:direct_conn" % (BOB_LAN_IP, port["bob"]) in line, line
        wait_kinds(L, a, pings, port["alice"], {"alice": kind, "bob": kind}, 20)

        h = Host(h_host.ns, h_host.ip, port["bob"], answer=hello_reply_as("bob", vip["bob"]))
        try:
            L.isolate(b, h_host)
            L.move_to_lan(a, h_host)

            def heard_at_new_ip():
                seen = address(member_addresses(r1)["alice"])
                return seen if seen[0] == a.public_ip else None
            ip, public_port = wait_until("the relay to hear alice at %s" % a.public_ip, heard_at_new_ip, HEARD_WITHIN)
            r1.send(GROUP, "alice", "UpdateYourIPPort;%s;alice;%s;%d;" % (GROUP, ip, public_port))
            a.wait_log(r"UpdateYourIPPort, GroupName\[%s\] UserName\[alice\] ExterIP\[%s\]" % (GROUP, ip), 10)
            # Until now alice could not know that she moved: her old record
            # of bob greeted his LAN address, which is H's here (no frame
            # went meanwhile). Her LAN probe and H's answer come from here on.
            since = len(h.received())
            nothing_for_h = NothingForH(a, h)
            asked = len(r1.introduction_requests("alice", "bob", vip["bob"]))

            def asks_again():
                nothing_for_h()
                a.ping(vip["bob"], wait=0.3)
                return len(r1.introduction_requests("alice", "bob", vip["bob"])) > asked
            wait_until("alice to ask her server for bob again", asks_again, ASKS_WITHIN, interval=0)
            wait_until("H to answer alice's LAN probe and alice to take the answer",
                       lambda: nothing_for_h() or answered_probe(h.received()[since:]), 10)
            L.isolate(b, h_host, on=False)

            for src, dst in pings:
                wait_until("%s to get a ping answer from %s" % (src.tag, dst),
                           lambda: nothing_for_h() or src.ping(dst, wait=1)[1] == 1, REACHED_WITHIN, interval=0)
            at_bobs_router = "External:%s/%d, ConntionStatus:direct_conn" % (b.public_ip, port["bob"])
            wait_until("alice's record of bob to be reachable at his router",
                       lambda: nothing_for_h() or at_bobs_router in bob_in_neighs(a), REACHED_WITHIN)
            wait_kinds(L, a, pings, port["alice"], {"alice": kind, "bob": kind}, REACHED_WITHIN)
            nothing_for_h()
        finally:
            h.stop()


CASES = {
    "plain_alice_first": (lambda build: case_same_lan(build, 0, ["alice"]), 60),
    "plain_bob_first": (lambda build: case_same_lan(build, 0, ["bob"]), 60),
    "plain_at_once": (lambda build: case_same_lan(build, 0, ["alice", "bob"]), 60),
    "encrypted_alice_first": (lambda build: case_same_lan(build, 1, ["alice"]), 60),
    "encrypted_bob_first": (lambda build: case_same_lan(build, 1, ["bob"]), 60),
    "encrypted_at_once": (lambda build: case_same_lan(build, 1, ["alice", "bob"]), 60),
    "laptop_moves_plain": (lambda build: case_laptop_moves(build, 0), 90),
    "laptop_moves_encrypted": (lambda build: case_laptop_moves(build, 1), 90),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
