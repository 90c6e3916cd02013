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
and after the move is encrypted.

And while only alice sends (a datagram stream to a socket on bob's virtual
address that answers nothing), with bob behind his home router and alice on
the bridge: his router maps him toward alice anew on another port, while
his mapping toward the server stays (a router that maps each destination
apart): within REMAP_RECOVERY every datagram alice sends goes straight to
his new port again, not through the relay, "E" when encrypted. And his
router takes another public address: once alice's record of bob is not
reachable, bob's first Hello or data packet from the new address makes her
ask her server for him at once, and her datagrams go straight to the new
address a server round trip later. (His path-0 probes from there are a
stranger's and need not.)"""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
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


# ---------------------------------------------------------------------------
# Only alice sends

# The port of the socket on bob's virtual address that alice's host sends to.
SINK_PORT = 4250
# How long (s, scaled) after bob's mapping toward alice moved her datagrams
# may still go elsewhere than his new port: her record of bob fails once
# her Hellos to the old port went unanswered 30 times (about 15 s, the first
# of them up to 10 s after the move), and bob greets her from the new port
# within 10 s of hearing nothing from her.
REMAP_RECOVERY = 75
# bob's router's public address after the change.
NEW_PUBLIC_IP = "10.200.0.62"
# How long (s, scaled) after the change alice's record of bob may stay
# reachable: her Hellos to his old address fail as above.
RECORD_FAILS = 45
# How long (s, scaled) after that bob's first Hello from the new address may
# take to arrive: he greets alice within 10 s of hearing nothing from her.
BOB_GREETS = 20
# A server round trip and a greeting, on a busy machine (s, scaled): the
# time from bob's first Hello from his new address to alice's request to her
# server for him, and to her datagrams going straight to the address.
ROUND_TRIP = 4
# A look at the stream lasts WINDOW seconds; this many in a row must be
# clean (every datagram arrived, every data packet straight to the address).
WINDOW = 1.0
CLEAN_WINDOWS = 3


class OneWay(lab.SocketWorker):
    """A host that only sends: a thread sends numbered UDP datagrams from
    `sender`'s namespace to a socket on `dst_vip` (in `receiver`'s namespace)
    ten times a second, and nothing answers them. A capture on the sender's
    eth0 sees its meshwave's datagrams (on `port`)."""

    def __init__(self, L, sender, receiver, dst_vip, port):
        lab.SocketWorker.__init__(self, sender.ns, ("0.0.0.0", 0))
        self.sink = udp_probe.start_sink(L, receiver, "%s:%d" % (dst_vip, SINK_PORT))
        self.capture = udp_probe.start_capture(L, sender, lab.scaled(300), port)
        self.source = "%s:%d" % (sender.ip, port)
        self.next_seq = 0
        self._dst = (dst_vip, SINK_PORT)
        self.start()

    def work(self):
        while not self.stopping(0.1):
            self.sock.sendto(b"oneway %d" % self.next_seq, self._dst)
            self.next_seq += 1

    def arrived(self):
        return {int(p.split(b" ")[1]) for p in udp_probe.sink_payloads(self.sink) if p.startswith(b"oneway ")}

    def datagrams(self):
        return udp_probe.datagrams(self.capture)

    def window(self, target, kind):
        """Watches the stream for WINDOW seconds: "" when every datagram
        sent meanwhile arrived and every data packet the sender's meshwave
        sent went to `target` ("ip:port"), of `kind` (None: of any), none as
        a DataMsg; else what was wrong."""
        first_line, first = len(self.datagrams()), self.next_seq
        time.sleep(WINDOW)
        sent = set(range(first, self.next_seq))
        end = time.monotonic() + lab.scaled(1)
        while time.monotonic() < end and not (sent <= self.arrived() and len(self._packets(first_line)) >= len(sent)):
            time.sleep(0.05)
        packets = self._packets(first_line)
        relayed = [d for d in self.datagrams()[first_line:]
                   if d[0] == self.source and udp_probe.message_name(d[2]) == "DataMsg"]
        astray = [p for p in packets if p.dst != target or kind not in (None, p.kind)]
        lost = sorted(sent - self.arrived())
        if lost or relayed or astray or len(packets) < len(sent):
            return ("of %d sent: %d lost, %d relayed, %d data packets of which astray %r"
                    % (len(sent), len(lost), len(relayed), len(packets), astray[:3]))
        return ""

    def _packets(self, first_line):
        """The data packets the sender's meshwave sent, from that capture
        line on."""
        return [p for p in udp_probe.packets_among(self.datagrams()[first_line:]) if p.src == self.source]

    def wait_straight(self, target, kind, within, check=None):
        """Waits until CLEAN_WINDOWS windows in a row are clean (see window),
        the first of them beginning within `within` seconds (scaled);
        `check` (raising when it finds something wrong) runs after each."""
        end = time.monotonic() + lab.scaled(within)
        clean = 0
        while clean < CLEAN_WINDOWS:
            began = time.monotonic()
            wrong = self.window(target, kind)
            if check:
                check()
            clean = 0 if wrong else clean + 1
            if clean == 0 and began > end:
                raise AssertionError("after %.0f s the datagrams still do not all go straight to %s as %s: %s"
                                     % (lab.scaled(within), target, kind, wrong))


def alice_only(L, encrypt, kind):
    """alice (on the bridge) and bob (behind his home router) reach each other
    directly with data packets of `kind`; then only alice sends. The stream
    (OneWay; its caller stops it), and bob's address as the relay sees it."""
    r1 = L.relays[0]
    a, b = L.clients
    vip = L.login_all(GROUP, ["alice", "bob"], enable_encrypt=encrypt)
    port = {c.tag: udp_port(c) for c in (a, b)}
    # alice's request alone introduces the two: no frame reaches bob before
    # alice does, so he asks for nobody. A second introduction to a peer
    # already reached would start a re-introduction that comes due in the
    # middle of the case.
    r1.set_relaying(False)
    a.wait_ping(vip["bob"])
    r1.set_relaying(True)
    a.wait_direct(vip["bob"], r1)
    b.wait_direct(vip["alice"], r1)
    wait_kinds(L, a, [(a, vip["bob"]), (b, vip["alice"])], port[a.tag], {"alice": kind, "bob": kind}, 10)
    asked = [e.fields[2:4] for e in r1.received() if e.name in ("IntroduceReqByName", "IntroduceReqByIP")]
    assert asked == [["alice", vip["bob"]]], asked
    return OneWay(L, a, b, vip["bob"], port[a.tag]), "%s:%d" % (b.public_ip, port[b.tag])


class NotBackAt:
    """A check for wait_straight: once alice's console showed her record of
    bob as not reachable, it never shows it reachable again at `dead` (his
    old address, where nothing of his comes from)."""

    def __init__(self, client, dead):
        self.client, self.dead = client, dead.replace(":", "/")
        self.failed = False

    def __call__(self):
        with lab.Console.open(self.client) as con:
            line = "".join(l for l in con.command("neighs").splitlines() if "UserName:bob>" in l)
        self.failed = self.failed or "ConntionStatus:transfer" in line
        assert not (self.failed and "External:%s, ConntionStatus:direct_conn" % self.dead in line), \
            "after it failed, alice's record of bob is reachable again at his old address: %s" % line


def case_mapping_toward_alice_moves(build, encrypt, kind):
    """bob's router maps him toward alice anew on another port while only
    alice sends; toward the server he stays on his port."""
    with Lab(build, clients=2, relays=1, home_natted=[1]) as L:
        a, b = L.clients
        stream, bob = alice_only(L, encrypt, kind)
        try:
            stream.wait_straight(bob, kind, 10)
            port = int(bob.split(":")[1])
            b.nat.move_port(port, port + PORT_SHIFT, toward=a.ip)
            stream.wait_straight("%s:%d" % (b.public_ip, port + PORT_SHIFT), kind, REMAP_RECOVERY,
                                 check=NotBackAt(a, bob))
        finally:
            stream.stop()
        assert member_addresses(L.relays[0])["bob"] == bob, member_addresses(L.relays[0])


def case_public_ip_changes(build, encrypt, kind):
    """bob's router takes another public address while only alice sends."""
    with Lab(build, clients=2, relays=1, home_natted=[1]) as L:
        r1 = L.relays[0]
        a, b = L.clients
        stream, bob = alice_only(L, encrypt, kind)
        vip = {m[1]: m[2] for m in r1.members()}

        def asks():
            return len(r1.introduction_requests("alice", "bob", vip["bob"]))

        def from_new_address(d):
            return d[0].split(":")[0] == NEW_PUBLIC_IP and (d[2].startswith(udp_probe.DATA_HEADER) or
                                                           udp_probe.message_name(d[2]) == "Hello")

        def greetings_and_data_from_new_address():
            return len([d for d in stream.datagrams() if from_new_address(d)])

        def request_follows_his_datagram(since):
            """Whether the capture shows alice's request for bob since line
            `since`, after a Hello or data packet from bob's new address."""
            heard = False
            for d in stream.datagrams()[since:]:
                heard = heard or from_new_address(d)
                if d[0] == stream.source and udp_probe.message_name(d[2]) in ("IntroduceReqByName", "IntroduceReqByIP"):
                    assert heard, "alice asked for bob before anything of his came from the new address"
                    return True
            return False
        try:
            stream.wait_straight(bob, kind, 10)
            # Nobody asks for a peer whose record is reachable: every request
            # from here on follows the change.
            since, asked = len(stream.datagrams()), asks()
            b.nat.take_address(NEW_PUBLIC_IP)
            # Her request for him, which only an unreachable record makes,
            # tells it as well: a Hello or data packet of his that comes
            # right after her record failed makes her ask, and may bring the
            # record back before a look at her console shows it failed.
            with lab.Console.open(a) as con:
                wait_until("alice's record of bob to be unreachable",
                           lambda: asks() > asked or re.search(r"UserName:bob>.*ConntionStatus:transfer",
                                                               con.command("neighs")),
                           RECORD_FAILS, interval=0.2)
            # Unless one of his made her ask already, his next Hello or data
            # packet from the new address makes her ask at once.
            seen = greetings_and_data_from_new_address()
            wait_until("a Hello or data packet from bob's new address after alice's record failed",
                       lambda: asks() > asked or greetings_and_data_from_new_address() > seen, BOB_GREETS,
                       interval=0.05)
            wait_until("alice to ask her server for bob", lambda: asks() > asked, ROUND_TRIP, interval=0.05)
            # Either way the request followed a datagram of his from there.
            wait_until("alice's request for bob to show in the capture", lambda: request_follows_his_datagram(since),
                       ROUND_TRIP, interval=0.05)
            bob = "%s:%s" % (NEW_PUBLIC_IP, bob.split(":")[1])
            stream.wait_straight(bob, None, ROUND_TRIP)
            # A new introduction may agree the key anew meanwhile.
            stream.wait_straight(bob, kind, 10)
        finally:
            stream.stop()


CASES = {
    "behind_home_nats_plain": (lambda build: case_behind_home_nats(build, 0, "P"), 60),
    "behind_home_nats_encrypted": (lambda build: case_behind_home_nats(build, 1, "E"), 60),
    "mapping_toward_alice_moves_plain": (lambda build: case_mapping_toward_alice_moves(build, 0, "P"), 150),
    "mapping_toward_alice_moves_encrypted": (lambda build: case_mapping_toward_alice_moves(build, 1, "E"), 150),
    "public_ip_changes_plain": (lambda build: case_public_ip_changes(build, 0, "P"), 150),
    "public_ip_changes_encrypted": (lambda build: case_public_ip_changes(build, 1, "E"), 150),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
