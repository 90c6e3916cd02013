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
the LAN, plain or encrypted as the case has it."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from test_key_agreement import AGREED_WITHIN, CONTACT_DELAY_MS, PairTraffic  # noqa: E402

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


CASES = {
    "plain_alice_first": (lambda build: case_same_lan(build, 0, ["alice"]), 60),
    "plain_bob_first": (lambda build: case_same_lan(build, 0, ["bob"]), 60),
    "plain_at_once": (lambda build: case_same_lan(build, 0, ["alice", "bob"]), 60),
    "encrypted_alice_first": (lambda build: case_same_lan(build, 1, ["alice"]), 60),
    "encrypted_bob_first": (lambda build: case_same_lan(build, 1, ["bob"]), 60),
    "encrypted_at_once": (lambda build: case_same_lan(build, 1, ["alice", "bob"]), 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
