#!/usr/bin/env python3
"""Two encrypting members agree on one key, end to end, whatever the order
in which their first frames, introduction requests, ContactReqs,
IntroduceAcks and CryptPara messages cross, and agree anew when one of them
comes back with a new key.

The relay answers every introduction request, as a real server may: a
member that asks for a peer twice (by address for its own frame, by name
for the peer's frame that reached it relayed) is introduced twice.

Each case watches ping streams (ten requests a second) between alice and
bob and the data packets on the wire: it passes once every request was
answered, both ways, for CLEAN_WINDOWS windows in a row, each data packet
going straight between the two hosts, encrypted ("E"), none through the
relay.
  - both ping each other at once right after login, each first frame
    reaching the other relayed before any introduction;
  - one side pings first and its first frame reaches the other relayed
    before the ContactReq (the relay holds its ContactReqs back a moment),
    so that the other asks for it by name; alice first and bob first (bob,
    whose name sorts greater, leads the key exchange), with the starter on
    the bridge and behind a router that maps each flow anew (its datagrams
    toward the peer leave from another port than toward the server);
  - bob, behind such a router, crashes and starts again (a new key, a new
    mapping) while alice's record of him is still reachable, and pings
    again at once;
  - bob crashes and starts again and stays silent, with relaying off, so
    that alice, whose name sorts lower, asks her server for him again once
    her direct sends to his old mapping failed: the re-introduction that
    the side not leading the key exchange starts."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import Lab, PingStream, wait_until  # noqa: E402
from test_nat_paths import udp_port  # noqa: E402

GROUP = "ka"
# A look at the traffic lasts WINDOW seconds; CLEAN_WINDOWS clean ones in a
# row are ten seconds of every ping answered both ways.
WINDOW = 1.0
CLEAN_WINDOWS = 10
# How long (s, scaled) after the pings begin, or after a restart or
# re-introduction, the clean run may take to begin.
AGREED_WITHIN = 20
AGAIN_WITHIN = 30
# How long the relay holds each ContactReq back: the asker's first frame,
# which it relays at once, reaches the target first.
CONTACT_DELAY_MS = 500
# How long the relay holds each CryptPara back where the peers' direct path
# is to open first.
CRYPT_DELAY_MS = 1000


def ip_of(addr):
    return addr.rsplit(":", 1)[0]


class PairTraffic:
    """Ping streams between two clients, and a capture of the datagrams of
    `watch`'s meshwave (on its UDP port, on its eth0). `hosts` are the two
    addresses (IPs, as seen at `watch`) between which every data packet must
    pass, of `kind`."""

    def __init__(self, L, watch, hosts, kind):
        self.L = L
        self.capture = udp_probe.start_capture(L, watch, lab.scaled(600), udp_port(watch))
        self.hosts = set(hosts)
        self.kind = kind
        self.streams = {}

    def ping(self, client, dst):
        self.streams[client.tag] = PingStream(self.L, client, dst)

    def stop(self, client):
        self.streams.pop(client.tag).stop()

    def window(self):
        """Watches the traffic for WINDOW seconds: "" when every request the
        streams sent meanwhile was answered and every data packet went
        straight between the hosts, of the kind; else what was wrong."""
        first_line = len(udp_probe.datagrams(self.capture))
        streams = list(self.streams.values())
        firsts = [s.last_told() + 2 for s in streams]
        time.sleep(WINDOW)
        wanted = [set(range(f, s.last_told() + 1)) for f, s in zip(firsts, streams)]
        end = time.monotonic() + lab.scaled(1)
        while time.monotonic() < end and not all(w <= s.answered() for w, s in zip(wanted, streams)):
            time.sleep(0.05)
        datagrams = udp_probe.datagrams(self.capture)[first_line:]
        packets = udp_probe.packets_among(datagrams)
        relayed = [d for d in datagrams if udp_probe.message_name(d[2]) == "DataMsg"]
        astray = [p for p in packets if {ip_of(p.src), ip_of(p.dst)} != self.hosts or p.kind != self.kind]
        unanswered = ["%s: %d of %d" % (s.what, len(w - s.answered()), len(w)) for w, s in zip(wanted, streams)
                      if not w <= s.answered()]
        if unanswered or relayed or astray or not packets or not all(wanted):
            return ("unanswered %r; %d data packets, astray %r; %d relayed"
                    % (unanswered, len(packets), astray[:3], len(relayed)))
        return ""

    def wait_clean(self, since, within):
        """Waits until CLEAN_WINDOWS windows in a row are clean, the first of
        them beginning within `within` seconds (scaled) of `since` (a
        time.monotonic())."""
        end = since + lab.scaled(within)
        clean = 0
        while clean < CLEAN_WINDOWS:
            began = time.monotonic()
            wrong = self.window()
            clean = 0 if wrong else clean + 1
            if wrong and began > end:
                raise AssertionError("%.0f s on, the pings are still not all answered straight between %s as %s: "
                                     "%s" % (time.monotonic() - since, sorted(self.hosts), self.kind, wrong))


def login(L, first, second, **keys):
    """Logs in the user `first` (the lowest virtual address), then `second`;
    alice is the first client, bob the second. The virtual addresses."""
    clients = {"alice": L.clients[0], "bob": L.clients[1]}
    return L.login_all(GROUP, [first, second], clients=[clients[first], clients[second]], one_by_one=True,
                       enable_encrypt=1, **keys)


def seen_ip(client):
    """The client's address as the lab's bridge sees it."""
    return getattr(client, "public_ip", client.ip)


def case_both_ping_at_once(build):
    """alice and bob ping each other at the same moment, right after both
    logged in. The relay holds its ContactReqs back a moment, so that each
    side's first frame reaches the other relayed before any introduction
    does (two pings that start within a few milliseconds do so without
    it): each side asks twice, by address for its own frame and by name for
    the other's, is contacted twice and introduced twice."""
    with Lab(build, clients=2, relays=1) as L:
        a, b = L.clients
        r1 = L.relays[0]
        r1.hold_back("ContactReq", CONTACT_DELAY_MS)
        vip = login(L, "alice", "bob")
        traffic = PairTraffic(L, a, (a.ip, b.ip), "E")
        start = time.monotonic()
        traffic.ping(a, vip["bob"])
        traffic.ping(b, vip["alice"])
        traffic.wait_clean(start, AGREED_WITHIN)
        for asker, key in (("alice", "bob"), ("bob", "alice")):
            kinds = sorted(e.name for e in r1.introduction_requests(asker, key, vip[key]))
            assert kinds == ["IntroduceReqByIP", "IntroduceReqByName"], (asker, kinds)


def case_one_side_starts(build, starter, natted):
    """Only `starter` pings; its first frame reaches the other side relayed
    before the ContactReq. With `natted` the starter sits behind a router
    that maps each flow anew."""
    users = ["alice", "bob"]
    s = users.index(starter)
    other_user = users[1 - s]
    with Lab(build, clients=2, relays=1, natted=[s] if natted else ()) as L:
        r1 = L.relays[0]
        r1.hold_back("ContactReq", CONTACT_DELAY_MS)
        vip = login(L, "alice", "bob")
        first, other = L.clients[s], L.clients[1 - s]
        traffic = PairTraffic(L, other, (other.ip, seen_ip(first)), "E")
        start = time.monotonic()
        traffic.ping(first, vip[other_user])
        traffic.wait_clean(start, AGREED_WITHIN)

        # What the case is about did happen: the starter's frame reached the
        # other side relayed before its ContactReq, and the other side asked
        # for the starter by name.
        events = r1.events()
        relayed = [e.n for e in events if e.kind == "data" and e.outcome == "relayed" and e.user == starter]
        contacted = [e.n for e in events if e.kind == "tx" and e.name == "ContactReq" and e.fields[1] == starter]
        assert relayed and contacted and relayed[0] < contacted[0], (relayed[:3], contacted[:3])
        asked = [e for e in r1.introduction_requests(other_user, starter) if e.name == "IntroduceReqByName"]
        assert asked, r1.introduction_requests(other_user, starter)
        if natted:
            toward_server = {m[1]: m[3] for m in r1.members()}[starter]
            toward_peer = {p.src for p in udp_probe.data_packets(traffic.capture)
                           if p.user == starter and ip_of(p.src) == first.public_ip}
            assert toward_peer and toward_server not in toward_peer, (toward_server, toward_peer)


def introduce_once(L, client, dst):
    """The client's first pings to `dst` (a virtual address) introduce the
    two, and nothing else does: the relay passes no frame meanwhile, so that
    the other side asks for nobody. What a case does after it starts from
    one agreed key."""
    r1 = L.relays[0]
    r1.set_relaying(False)
    client.wait_ping(dst)
    r1.set_relaying(True)


def restart(client):
    """The client crashes; its router forgets its mappings, so that it comes
    back under new ones; it starts again. When it is logged in again."""
    client.crash()
    client.nat.forget_mappings()
    client.start_again()
    client.process.wait_output(r"Login Success!", 30)
    client.follow_log()
    client.wait_tap()


def case_peer_restarts(build, who):
    """The other side pings `who`, their key agreed; `who`, behind a router
    that maps each flow anew, crashes and starts again, and pings the other
    as soon as it is back. The relay holds CryptParas back a moment, so that
    the direct path opens before the exchange ends."""
    users = ["alice", "bob"]
    r = users.index(who)
    with Lab(build, clients=2, relays=1, natted=[r]) as L:
        back, other = L.clients[r], L.clients[1 - r]
        vip = login(L, "alice", "bob")
        introduce_once(L, other, vip[who])
        traffic = PairTraffic(L, other, (other.ip, back.public_ip), "E")
        traffic.ping(other, vip[who])
        traffic.wait_clean(time.monotonic(), AGREED_WITHIN)
        L.relays[0].hold_back("CryptPara", CRYPT_DELAY_MS)
        restarted = time.monotonic()
        restart(back)
        traffic.ping(back, vip[users[1 - r]])
        traffic.wait_clean(restarted, AGAIN_WITHIN)


# How long (s, scaled) after bob's restart alice may take to ask her server
# for him again: her next Hello to his old mapping goes out within 5 s (she
# greets him every second; the sweep runs every 5 s), it is given up after
# 30 sends (about 15 s), and as the side whose name sorts lower she asks 40 s
# after that.
REINTRODUCED_WITHIN = 75


def case_reintroduction_by_the_non_boss(build):
    """bob logs in first, so that alice has the greater virtual address. They
    agree on a key while alice pings bob; then relaying stops (no frame of
    alice's reaches bob through the server, so he asks for nobody), and bob,
    behind a router that maps each flow anew, crashes and starts again and
    stays silent. alice's sends to his old mapping fail, and she asks her
    server for him again."""
    with Lab(build, clients=2, relays=1, natted=[1]) as L:
        r1 = L.relays[0]
        a, b = L.clients
        vip = login(L, "bob", "alice", keys_by_user={"alice": {"heartBeatToPeersTxInterval": 1000}})
        introduce_once(L, a, vip["bob"])
        traffic = PairTraffic(L, a, (a.ip, b.public_ip), "E")
        traffic.ping(a, vip["bob"])
        traffic.wait_clean(time.monotonic(), AGREED_WITHIN)
        r1.set_relaying(False)
        r1.hold_back("CryptPara", CRYPT_DELAY_MS)
        r1.clear()
        restart(b)
        wait_until("alice to ask her server for bob again",
                   lambda: r1.introduction_requests("alice", "bob", vip["bob"]), REINTRODUCED_WITHIN, interval=0.2)
        reintroduced = time.monotonic()
        assert not r1.introduction_requests("bob", "alice", vip["alice"]), "bob asked first"
        r1.set_relaying(True)
        traffic.wait_clean(reintroduced, AGAIN_WITHIN)


CASES = {
    "both_ping_at_once": (case_both_ping_at_once, 60),
    "alice_starts": (lambda build: case_one_side_starts(build, "alice", False), 60),
    "bob_starts": (lambda build: case_one_side_starts(build, "bob", False), 60),
    "alice_starts_behind_mapping_router": (lambda build: case_one_side_starts(build, "alice", True), 60),
    "bob_starts_behind_mapping_router": (lambda build: case_one_side_starts(build, "bob", True), 60),
    "alice_restarts": (lambda build: case_peer_restarts(build, "alice"), 90),
    "bob_restarts": (lambda build: case_peer_restarts(build, "bob"), 90),
    "reintroduction_by_the_non_boss": (case_reintroduction_by_the_non_boss, 180),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
