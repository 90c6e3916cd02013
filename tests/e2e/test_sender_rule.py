#!/usr/bin/env python3
"""Who may send what, end to end.

A forger on a host of its own (the lab's third client namespace, with no
meshwave in it) knows the group, the user names, the virtual addresses and
where each client listens. While alice and bob ping each other it sends each
of them, round after round, every message a forger would: login answers,
server commands, introductions, path tests, NAT reports, CryptPara, Hellos
(under made-up names, under the peer's name, claiming the peer's address,
listing third-party addresses and the server's IP on a silent port) and
data packets under the peer's name. The pings keep being answered, both
logins stay, no frame and no Hello goes to an address the forger named, and
a silent port on the server's IP never makes a client think its server lost.
With encryption on and off.

A peer's address is what a server vouched for, which the forger tries to
move in every way a datagram could: it greets alice as bob before her first
frame for him, replays one of bob's encrypted packets (captured in alice's
namespace) from its own address, greets and sends plain packets as bob, and
then sends a CryptPara as bob; it sends a plain packet under an unknown name
carrying a frame from bob's virtual address, and greets from a socket that
never acknowledges. Nothing for bob goes to the forger, the key stays, the
forged frame never reaches alice's vexNet, and a greeting costs at most two
datagrams back. A pair named "Alice" and "Bob" (ContactReq keeps the case,
Hello lower-cases it) goes direct and answers each other's path-0 probes.

And the introductions that must keep working: two relay stand-ins on one
host (one IP, two ports) introduce their members to each other with the
ContactReq sent from the asker's server, and the members go direct; on two
hosts, with encryption, the same works when the target's index answer names
the asker's server, and the peers agree on a key across the servers."""

import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import Lab, PingStream, stays_false, wait_until  # noqa: E402
from test_encryption import DECRYPT_FAILED, log_count, member_addresses, packets_during_pings, wait_kinds  # noqa: E402

GROUP = "fg"
# Addresses the forger names as third parties: aliases of its own interface,
# all listening on one port (an address list carries one port for all).
THIRD_IPS = ["10.200.0.%d" % n for n in range(40, 48)]
THIRD_PORT = 19600
# A port on the server's IP where nobody answers.
SILENT_PORT = 19500
# How long the forgery goes on: longer than a reliable message takes to be
# given up (30 sends), so that one aimed at the server's IP would have ended
# the login.
FORGING_SECONDS = 40


def escaped_list(port, ips):
    """A local address list as a message field: its commas escaped."""
    return "\\,".join([str(port)] + list(ips)) + "\\,"


class Forger:
    """The forger's sockets in its namespace: one it writes from, and one on
    each third-party address it names."""

    def __init__(self, client):
        self.ip = client.ip
        for ip in THIRD_IPS:
            client.in_ns(["ip", "addr", "add", ip + "/24", "dev", "eth0"])
        self.main = lab.socket_in(client.ns, socket.SOCK_DGRAM)
        self.main.bind((self.ip, 0))
        self.main.setblocking(False)
        self.thirds = []
        for ip in THIRD_IPS:
            s = lab.socket_in(client.ns, socket.SOCK_DGRAM)
            s.bind((ip, THIRD_PORT))
            s.setblocking(False)
            self.thirds.append(s)
        self.seq = 0

    def send(self, to, text):
        self.seq += 1
        self.main.sendto(b"STUN;%09d;U;" % self.seq + text.encode("latin-1") + b"\0", to)

    def send_data(self, to, body):
        self.main.sendto(b"STUN;000000000;D;" + body, to)

    @staticmethod
    def drain(sock):
        got = []
        while True:
            try:
                got.append(sock.recv(65536))
            except BlockingIOError:
                return got

    def close(self):
        for s in [self.main] + self.thirds:
            s.close()


def forgeries(victim, peer, vip, server_ip, third, round_):
    """The message texts forged for `victim` about `peer` in one round."""
    g, v, p = GROUP, victim, peer
    silent = "%s:%d" % (server_ip, SILENT_PORT)
    thirds = escaped_list(THIRD_PORT, THIRD_IPS)
    texts = [
        "AuthResult;Success;10.7.0.99;255.255.255.0;00;30;;;;%s;4000;0;2;;" % third,
        "AuthResult;Failed;0.0.0.0;0.0.0.0;02;",
        "ServerQuit;",
        "KickOutYou;%s;%s;%s;19800;x;1;" % (g, v, third),
        "TM_KickOffYou;",
        "OverPoint;%s;%s;a;b;c;" % (g, v),
        "UpdateYourIPPort;%s;%s;%s;4000;" % (g, v, third),
        "ServerHearBeat;",
        "RequestPeerInfoByName;%s;%s;" % (g, v),
        "RequestPeerInfoByNameAck;%s;%s;;%s;4000;x;" % (g, v, third),
        "UserQuit;%s;" % p,
        "IntroduceAck;%s;%s;%s;%d;%s;1;%s:%d;nocrypt;3.4.0;;;" % (p, vip[p], third, THIRD_PORT, thirds, third,
                                                                 THIRD_PORT),
        "ContactReq;%s;%s;%s;%d;%s;1;%s:%d;encrypt;3.4.0;;;" % (p, vip[p], third, THIRD_PORT, thirds, third,
                                                               THIRD_PORT),
        "IntroduceNak;%s;no such user;1;" % p,
        "CryptPara;%s;%s;%s;%s;128;" % (g, p, v, vip[p]),
        "NetRTTTestAck;1;1;k%d;203.0.113.7:%d;" % (round_, 40000 + round_),
        "PathTest;%s;%s;%s;5;0;%s:%d;aaaa;" % (g, v, p, third, THIRD_PORT),
        "PathTest;%s;%s;%s;6;2;%s:%d;aaaa;%s;" % (g, v, p, third, THIRD_PORT, silent),
        "PathTest;%s;%s;%s;7;2;%s:%d;aaaa;%s:%d;" % (g, v, p, third, THIRD_PORT, third, THIRD_PORT),
        "PathTestAck;%s;%s;%s;0;0;" % (g, v, p),
        "PathTestAck;%s;%s;%s;1;2;" % (g, v, p),
        "Hello;mallory%d;%s;0;1;0;3.4.0;;;" % (round_, vip[p]),
        "Hello;%s;%s;1;1;0;3.4.0;%s;;" % (p, vip[p], thirds),
        "Hello;%s;%s;1;1;0;3.4.0;%s;;" % (p, vip[p], escaped_list(SILENT_PORT, [server_ip])),
    ]
    # Greetings under made-up names: some become records, none is probed.
    for i in range(10):
        n = 150 + (round_ * 10 + i) % 100
        texts.append("Hello;made%d;10.7.0.%d;1;1;0;3.4.0;%s;;" % (n, n, thirds))
        texts.append("Hello;silent%d;10.7.0.%d;1;1;0;3.4.0;%s;;" % (n, n, escaped_list(SILENT_PORT, [server_ip])))
    return texts


def forge_while_pinging(L, encrypt):
    r1 = L.relays[0]
    vip = L.login_all(GROUP, ["alice", "bob"], enable_encrypt=1 if encrypt else 0)
    a, b, forger_host = L.clients
    a.wait_ping(vip["bob"])
    a.wait_direct(vip["bob"], r1)
    b.wait_direct(vip["alice"], r1)
    addr = member_addresses(r1)
    pings = [(a, vip["bob"]), (b, vip["alice"])]
    if encrypt:
        # The keys are agreed and have decrypted each side's packets.
        wait_kinds(L, a, pings, int(addr["alice"].split(":")[1]), {"alice": "E", "bob": "E"}, 20)
    registers = len(r1.received("Register"))

    forger = Forger(forger_host)
    try:
        victims = {"alice": "bob", "bob": "alice"}
        targets = {u: (addr[u].split(":")[0], int(addr[u].split(":")[1])) for u in victims}
        start = time.monotonic()
        round_ = 0
        while time.monotonic() - start < FORGING_SECONDS:
            for v, p in victims.items():
                for text in forgeries(v, p, vip, r1.ip, THIRD_IPS[0], round_):
                    forger.send(targets[v], text)
                # Data packets under the peer's name: garbage marked
                # encrypted and, where the peer is known to encrypt, plain.
                forger.send_data(targets[v], p.encode() + b";E;60;" + os.urandom(64) + b";\0")
                if encrypt:
                    forger.send_data(targets[v], p.encode() + b";P;60;" + os.urandom(60) + b";\0")
            for src, dst in pings:
                sent, received, out = src.ping(dst, count=3, interval=0.1)
                assert received == 3, (round_, src.tag, dst, out)
            round_ += 1

        # Both logins stayed, and nothing the forger sent ended either.
        for c in (a, b):
            assert c.process.running(), (c.tag, c.stdout())
            assert "overpoint" not in c.stdout() and "Login failed" not in c.stdout(), c.stdout()
        stays_false("a new login", lambda: len(r1.received("Register")) != registers, 2)
        # No Hello, probe or frame went to an address the forger named, and
        # no frame to the forger.
        third_party = sum(len(forger.drain(s)) for s in forger.thirds)
        assert third_party == 0, third_party
        frames = [d for d in forger.drain(forger.main) if d.startswith(b"STUN;000000000;D;")]
        assert frames == [], frames[:3]
        for c in (a, b):
            c.wait_log(r"Refused AuthResult from %s:\d+: taken only from the own server" % forger.ip, 5)
            c.wait_log(r"Refused Hello from %s:\d+: it claims another user's virtual IP" % forger.ip, 5)
            if encrypt:
                c.wait_log(r"Refused data packet P from %s:\d+: that peer encrypts" % forger.ip, 5)
    finally:
        forger.close()
    # The peers still reach each other directly.
    a.wait_direct(vip["bob"], r1)
    b.wait_direct(vip["alice"], r1)


def case_forger_plain(build):
    with Lab(build, clients=3, relays=1) as L:
        forge_while_pinging(L, encrypt=False)


def case_forger_encrypted(build):
    with Lab(build, clients=3, relays=1) as L:
        forge_while_pinging(L, encrypt=True)


# ---------------------------------------------------------------------------
# A peer's address is what a server vouched for

# A Diffie-Hellman proposal a forger could make: p an odd 128-bit modulus, g
# and the public key within 2..p-2 (what a client adopts).
FORGED_P = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61"
FORGED_G = "5"
FORGED_KEY = "123456789ABCDEF0123456789ABCDEF"
# The UDP port of the forged frame inside alice's vexNet.
FRAME_PORT = 4243


def ipv4_checksum(header):
    total = sum(struct.unpack("!10H", header))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def udp_frame(src_vip, dst_vip, payload):
    """An Ethernet frame as a member's host writes it to its TAP device: the
    members' MACs (00:00 and the virtual address), IPv4, UDP to FRAME_PORT."""
    src, dst = socket.inet_aton(src_vip), socket.inet_aton(dst_vip)
    udp = struct.pack("!HHHH", FRAME_PORT + 1, FRAME_PORT, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, dst)
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return b"\0\0" + dst + b"\0\0" + src + b"\x08\x00" + header + udp


def plain_body(user, frame):
    return user.encode() + b";P;%d;" % len(frame) + frame + b";\0"


def frames_among(datagrams):
    """The data packets and DataMsgs among `datagrams` (what the forger got)."""
    return [d for d in datagrams if d.startswith(udp_probe.DATA_HEADER) or b"DataMsg;" in d[:40]]


def address(addr_text):
    ip, port = addr_text.split(":")
    return ip, int(port)


def encrypting_pair(L):
    """alice and bob logged in with encryption, reaching each other directly
    and encrypting both ways: their virtual addresses, their addresses as the
    relay saw them, the pings both ways, and the body of one of bob's "E"
    packets to alice as captured in her namespace."""
    r1 = L.relays[0]
    vip = L.login_all(GROUP, ["alice", "bob"], enable_encrypt=1)
    a, b = L.clients[:2]
    a.wait_ping(vip["bob"])
    a.wait_direct(vip["bob"], r1)
    b.wait_direct(vip["alice"], r1)
    addr = member_addresses(r1)
    pings = [(a, vip["bob"]), (b, vip["alice"])]
    packets = wait_kinds(L, a, pings, address(addr["alice"])[1], {"alice": "E", "bob": "E"}, 20)
    bobs = [p for p in packets if p.user == "bob"]
    assert bobs, packets
    return vip, addr, pings, bobs[0].body


def greeted_first_by_the_forger(build, encrypt):
    """M greets alice as bob twice before alice ever sent bob a frame. Her
    frames for bob are relayed and his introduction asked for, as with no
    record; once the server introduced him, pings reach the real bob, and
    neither a data packet nor a DataMsg for bob ever goes to M."""
    with Lab(build, clients=3, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all(GROUP, ["alice", "bob"], enable_encrypt=1 if encrypt else 0)
        a, b, forger_host = L.clients
        alice = address(member_addresses(r1)["alice"])
        forger = Forger(forger_host)
        try:
            got = []
            for _ in range(2):
                forger.send(alice, "Hello;bob;%s;0;1;0;3.4.0;;;" % vip["bob"])
            wait_until("alice to answer the greetings",
                       lambda: got.extend(forger.drain(forger.main)) or len(got) >= 2, 10)
            a.wait_ping(vip["bob"])
            a.wait_direct(vip["bob"], r1)
            b.wait_direct(vip["alice"], r1)
            if encrypt:
                wait_kinds(L, a, [(a, vip["bob"]), (b, vip["alice"])], alice[1], {"alice": "E", "bob": "E"}, 20)
            got.extend(forger.drain(forger.main))
            assert frames_among(got) == [], frames_among(got)[:3]
            # What M got were answers to its greetings, nothing sent on.
            assert all(d.startswith(b"STUN;") and b";U;Hello;alice;" in d[:40] for d in got), got[:3]
        finally:
            forger.close()


def case_greeted_first_plain(build):
    greeted_first_by_the_forger(build, encrypt=False)


def case_greeted_first_encrypted(build):
    greeted_first_by_the_forger(build, encrypt=True)


def case_replayed_encrypted_packet(build):
    """M replays one of bob's "E" packets to alice, captured in alice's
    namespace, from its own address: its key check passes, but no server
    vouched for M's address, so nothing goes to M afterwards and alice's
    pings keep reaching bob."""
    with Lab(build, clients=3, relays=1) as L:
        vip, addr, pings, bobs_packet = encrypting_pair(L)
        a, b, forger_host = L.clients
        forger = Forger(forger_host)
        try:
            for _ in range(3):
                forger.send_data(address(addr["alice"]), bobs_packet)
            for _ in range(3):
                sent, received, out = a.ping(vip["bob"], count=3, interval=0.1)
                assert received == 3, out
            stays_false("a datagram to M", lambda: forger.drain(forger.main), 3)
            wait_kinds(L, a, pings, address(addr["alice"])[1], {"alice": "E", "bob": "E"}, 10)
        finally:
            forger.close()


def case_moves_then_crypt_para(build):
    """M tries every way a datagram could move bob's record at alice (a
    replay of bob's "E" packet, a greeting as bob, a plain packet as bob
    carrying a frame from bob's address), then sends alice a CryptPara as
    bob with a proposal of its own. alice, whom bob's name makes the side
    that adopts proposals, answers nothing to M, and the agreed key stays:
    the peers go on exchanging "E" packets that decrypt."""
    with Lab(build, clients=3, relays=1) as L:
        vip, addr, pings, bobs_packet = encrypting_pair(L)
        a, b, forger_host = L.clients
        alice = address(addr["alice"])
        failed = {c.tag: log_count(c, DECRYPT_FAILED) for c in (a, b)}
        forger = Forger(forger_host)
        try:
            forger.send_data(alice, bobs_packet)
            forger.send(alice, "Hello;bob;%s;0;1;0;3.4.0;;;" % vip["bob"])
            forger.send_data(alice, plain_body("bob", udp_frame(vip["bob"], vip["alice"], b"moved?")))
            time.sleep(0.5)
            forger.send(alice, "CryptPara;%s;bob;alice;%s;128;%s;%s;%s;" % (GROUP, vip["bob"], FORGED_P, FORGED_G,
                                                                           FORGED_KEY))
            stays_false("a CryptPara answer to M",
                        lambda: [d for d in forger.drain(forger.main) if b"CryptPara;" in d], 5)
            a.wait_log(r"Refused CryptPara from %s:\d+: taken only from a server host or the peer" % forger.ip, 5)
            for _ in range(3):
                got = packets_during_pings(L, a, pings, alice[1])
                assert got is not None and {p.kind for p in got} == {"E"}, got
            assert {c.tag: log_count(c, DECRYPT_FAILED) for c in (a, b)} == failed
        finally:
            forger.close()


def case_plain_frame_of_an_encrypting_peer(build):
    """While alice and bob encrypt, M sends alice plain packets under an
    unknown name and under none, each carrying a frame from bob's virtual
    address: nothing reaches alice's vexNet. A frame that bob's host really
    sends there does (the capture sees what arrives)."""
    with Lab(build, clients=3, relays=1) as L:
        vip, addr, _, _ = encrypting_pair(L)
        a, b, forger_host = L.clients
        capture = udp_probe.start_capture(L, a, lab.scaled(30), FRAME_PORT, iface=lab.TAP_NAME)
        forger = Forger(forger_host)
        try:
            frame = udp_frame(vip["bob"], vip["alice"], b"forged frame")
            for name in ("eve", ""):
                for _ in range(3):
                    forger.send_data(address(addr["alice"]), plain_body(name, frame))
            real = "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'real frame', " \
                   "('%s', %d))" % (vip["alice"], FRAME_PORT)
            b.in_ns([sys.executable, "-c", real])
            wait_until("bob's own frame on alice's vexNet",
                       lambda: any(p.endswith(b"real frame") for _, _, p in udp_probe.datagrams(capture)), 10)
            forged = [d for d in udp_probe.datagrams(capture) if d[2].endswith(b"forged frame")]
            assert forged == [], forged
            # One line a minute for the kind and sender: the first refusal's.
            a.wait_log(r"Refused data packet P from %s:\d+: its frame's sender encrypts" % forger.ip, 5)
        finally:
            forger.close()
            capture.stop()


def case_greeting_costs_at_most_two_datagrams(build):
    """M greets alice once from each of two sockets that never acknowledge,
    as a forged source address would be: under a made-up name, and under
    bob's. Within 20 s each gets at most two datagrams back."""
    with Lab(build, clients=3, relays=1) as L:
        vip = L.login_all(GROUP, ["alice", "bob"])
        a, b, forger_host = L.clients
        a.wait_ping(vip["bob"])
        alice = address(member_addresses(L.relays[0])["alice"])
        sockets = []
        try:
            for name, claimed in (("mallory", "10.7.0.77"), ("bob", vip["bob"])):
                s = lab.socket_in(forger_host.ns, socket.SOCK_DGRAM)
                s.bind((forger_host.ip, 0))
                s.setblocking(False)
                s.sendto(b"STUN;000000001;U;Hello;%s;%s;0;1;0;3.4.0;;;\0" % (name.encode(), claimed.encode()), alice)
                sockets.append((name, s))
            counts = {name: 0 for name, _ in sockets}
            end = time.monotonic() + 20
            while time.monotonic() < end:
                for name, s in sockets:
                    counts[name] += len(Forger.drain(s))
                time.sleep(0.2)
            assert all(n <= 2 for n in counts.values()), counts
            assert counts["mallory"] >= 1, counts  # it was answered
        finally:
            for _, s in sockets:
                s.close()


def case_names_in_capitals(build):
    """Users "Alice" and "Bob": each one's ContactReq keeps the case, its
    Hellos and path tests arrive lower-cased, and it is one peer all the
    same. They are introduced, go direct, and answer each other's path-0
    probes (the first probe of a series, 15 s after they met). Each sits
    behind a home router of its own: peers that share a LAN test no paths."""
    with Lab(build, clients=2, relays=1, home_natted=[0, 1]) as L:
        r1 = L.relays[0]
        vip = L.login_all(GROUP, ["Alice", "Bob"])
        a, b = L.clients
        # Bob learns Alice from the ContactReq alone: no frame of hers
        # reaches him first, which would make him ask his server for her.
        r1.set_relaying(False)
        a.ping(vip["Bob"])
        wait_until("Bob to take the ContactReq", lambda: contact_acted_on(r1, "Bob", "Alice"), 10)
        r1.set_relaying(True)
        a.wait_ping(vip["Bob"])
        a.wait_direct(vip["Bob"], r1)
        b.wait_direct(vip["Alice"], r1)
        with lab.Console.open(b) as con:
            alices = [line for line in con.command("neighs").splitlines() if vip["Alice"] in line]
        assert len(alices) == 1, alices
        captures = {c.tag: udp_probe.start_capture(L, c, lab.scaled(60), address(member_addresses(r1)[u])[1])
                    for c, u in ((a, "Alice"), (b, "Bob"))}

        def path0_answers(c, user):
            out = []
            for src, _, payload in udp_probe.datagrams(captures[c.tag]):
                fields = lab.message_fields(payload[17:].rstrip(b"\0").decode("latin-1"))
                if src.split(":")[0] == c.ip and fields[:1] == ["PathTestAck"] and fields[3:4] == [user] and \
                        fields[5:6] == ["0"]:
                    out.append(fields)
            return out
        try:
            wait_until("Bob to answer Alice's path-0 probes", lambda: path0_answers(b, "Bob"), 45, interval=1)
            wait_until("Alice to answer Bob's path-0 probes", lambda: path0_answers(a, "Alice"), 45, interval=1)
        finally:
            for c in captures.values():
                c.stop()
        a.wait_direct(vip["Bob"], r1)


def contact_acted_on(relay, user, asker):
    """The user's ContactAck (it took the ContactReq) at its own server."""
    return [e for e in relay.received("ContactAck") if e.fields[1:5] == [GROUP, user, asker, "OK"]]


def case_servers_sharing_a_host(build):
    """r1 and a second stand-in beside it (same IP, another port) each have
    one member. r1 sends bob the ContactReq from 10.200.0.2:19000 while bob's
    server is 10.200.0.2:19002: bob takes it (the own server's IP on any port
    is a server host), answers his server, which passes the answer to r1, and
    alice and bob go direct."""
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        r1b = L.start_relay_beside(0, lab.RELAY_PORT + 2, 102)
        r1.contact_from_asker(True)
        vip = L.login_split(GROUP, [("alice", 0), ("bob", 1)])
        a, b = L.clients
        a.wait_ping(vip["bob"])
        wait_until("bob to take the ContactReq from alice's server", lambda: contact_acted_on(r1b, "bob", "alice"),
                   10)
        assert [e for e in r1.sent("ContactReq") if e.fields[1] == "alice"], r1.sent("ContactReq")
        assert not r1b.sent("ContactReq"), r1b.sent("ContactReq")
        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r1b)


def case_contact_req_from_the_askers_server(build):
    """alice on r1, bob on r2 (another host), with encryption. bob's index
    answer names r2 and r1; r1 sends bob the ContactReq itself. bob takes it
    from r1, a server of his group, and the peers agree on a key across the
    servers: their direct packets are encrypted."""
    with Lab(build, clients=2, relays=2) as L:
        r1, r2 = L.relays
        r1.contact_from_asker(True)
        vip = L.login_split(GROUP, [("alice", 0), ("bob", 1)], enable_encrypt=1)
        a, b = L.clients
        # No frame of alice's reaches bob before her introduction does, so
        # that bob does not ask his own server for her meanwhile (which would
        # introduce her to him a second time, without her crypt values).
        for r in (r1, r2):
            r.set_relaying(False)
        a.ping(vip["bob"])
        wait_until("bob to take the ContactReq from alice's server", lambda: contact_acted_on(r2, "bob", "alice"),
                   10)
        crypt = wait_until("alice's introduction with bob's answer",
                           lambda: [e for e in r1.sent("IntroduceAck") if e.fields[1] == "bob"], 10)[0].fields[8]
        assert crypt.startswith("encrypt"), crypt
        for r in (r1, r2):
            r.set_relaying(True)
        a.wait_ping(vip["bob"])
        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r2)
        addr = {**member_addresses(r1), **member_addresses(r2)}
        wait_kinds(L, a, [(a, vip["bob"]), (b, vip["alice"])], int(addr["alice"].split(":")[1]),
                   {"alice": "E", "bob": "E"}, 30)


# ---------------------------------------------------------------------------
# Hosts that share an address with the peer

# The neighbour's address on bob's LAN (bob is 10.201.2.2 there) and its port.
NEIGHBOUR_IP = "10.201.2.3"
NEIGHBOUR_PORT = 20811
# bob's address on his own LAN, which on alice's LAN is the squatter's.
SHARED_LAN_IP = "10.201.1.3"


def is_ack(datagram):
    """An acknowledgement: the 17-byte header of type 'A' and the NUL."""
    return len(datagram) == 18 and datagram.startswith(b"STUN;") and datagram[15:17] == b"A;"


class Host(lab.SocketWorker):
    """A socket of a host that runs no meshwave, bound to ip:port in its
    namespace; its thread keeps what arrives and acknowledges every reliable
    message, as a meshwave's socket would, and `answer` (datagram -> text or
    None) may reply to a message with a reliable message of its own."""

    def __init__(self, ns, ip, port, answer=None):
        lab.SocketWorker.__init__(self, ns, (ip, port))
        self.sock.settimeout(0.2)
        self.got = []
        self.seq = 0
        self._answer = answer
        self._lock = threading.Lock()
        self.start()

    def work(self):
        while not self.stopping():
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            with self._lock:
                self.got.append(data)
            if data.startswith(b"STUN;") and data[15:17] == b"R;":
                self.sock.sendto(data[:15] + b"A;\0", sender)
            reply = self._answer(data) if self._answer else None
            if reply is not None:
                self.send(sender, reply)

    def received(self):
        with self._lock:
            return list(self.got)

    def send(self, to, text, reliable=True):
        with self._lock:
            self.seq += 1
            seq = self.seq
        self.sock.sendto(b"STUN;%09d;%s;" % (seq, b"R" if reliable else b"U") + text.encode("latin-1") + b"\0", to)

    def send_data(self, to, body):
        self.sock.sendto(udp_probe.DATA_HEADER + body, to)


def bob_in_neighs(client):
    """alice's console line for bob, "" when she has no record of him."""
    with lab.Console.open(client) as con:
        return "".join(line for line in con.command("neighs").splitlines() if "UserName:bob>" in line)


def wait_all_answered(stream, first, last):
    """Waits until every request of the ping stream from `first` to `last`
    was answered (a late answer counts)."""
    wanted = set(range(first, last + 1))
    try:
        wait_until("%s %d to %d all answered" % (stream.what, first, last), lambda: wanted <= stream.answered(), 5)
    except AssertionError as e:
        raise AssertionError("%s; unanswered %r" % (e, sorted(wanted - stream.answered()))) from None


def case_neighbour_behind_the_peers_nat(build):
    """A neighbour behind bob's home router (bob's public IP, another port)
    sends alice, while alice and bob encrypt and ping, as bob: a CryptPara
    request with a key of its own, a plain packet, the CryptPara again, a
    UserQuit and a path-0 probe. The pings go on being answered, alice keeps
    bob's record and key where they were (she asks her server for nobody),
    and the neighbour gets nothing but acknowledgements."""
    with Lab(build, clients=2, relays=1, home_natted=[1]) as L:
        r1 = L.relays[0]
        vip, addr, pings, _ = encrypting_pair(L)
        a, b = L.clients
        alice = address(addr["alice"])
        failed = {c.tag: log_count(c, DECRYPT_FAILED) for c in (a, b)}
        asked = len(r1.introduction_requests("alice", "bob", vip["bob"]))
        before = bob_in_neighs(a)
        assert "External:%s, ConntionStatus:direct_conn" % addr["bob"].replace(":", "/") in before, before
        stream = PingStream(L, a, vip["bob"])
        host = L.add_lan_host(b, NEIGHBOUR_IP)
        neighbour = Host(host.ns, host.ip, NEIGHBOUR_PORT)
        try:
            wait_until("%s to be answered" % stream.what, stream.answered, 5)
            first = stream.last_told() + 2
            crypt_para = "CryptPara;%s;bob;alice;%s;128;%s;%s;%s;" % (GROUP, vip["bob"], FORGED_P, FORGED_G, FORGED_KEY)
            for send in (lambda: neighbour.send(alice, crypt_para),
                         lambda: neighbour.send_data(alice, plain_body("bob", udp_frame(vip["bob"], vip["alice"],
                                                                                        b"moved?"))),
                         lambda: neighbour.send(alice, crypt_para),
                         lambda: neighbour.send(alice, "UserQuit;bob;"),
                         lambda: neighbour.send(alice, "PathTest;%s;alice;bob;5;0;%s:%d;aaaa;"
                                                % (GROUP, r1.ip, r1.port), reliable=False)):
                send()
                time.sleep(0.5)
            wait_until("alice to acknowledge the neighbour's messages",
                       lambda: len([d for d in neighbour.received() if is_ack(d)]) >= 3, 5)
            time.sleep(2)
            wait_all_answered(stream, first, stream.last_told())
            got = neighbour.received()
            assert all(is_ack(d) for d in got), [d for d in got if not is_ack(d)][:3]
        finally:
            neighbour.stop()
            stream.stop()
        assert bob_in_neighs(a) == before, (bob_in_neighs(a), before)
        assert len(r1.introduction_requests("alice", "bob", vip["bob"])) == asked
        wait_kinds(L, a, pings, alice[1], {"alice": "E", "bob": "E"}, 10)
        assert {c.tag: log_count(c, DECRYPT_FAILED) for c in (a, b)} == failed


def is_lan_probe(data):
    """A LAN-probe Hello: a greeting (field 5 "0") marked as a probe (field 3
    "1")."""
    fields = lab.message_fields(data[17:].rstrip(b"\0").decode("latin-1")) if data.startswith(b"STUN;") else []
    return fields[:1] == ["Hello"] and fields[3:4] == ["1"] and fields[5:6] == ["0"]


def hello_reply_as(user, vip):
    """An `answer` for Host: a reply Hello as `user` to every LAN-probe Hello."""
    def answer(data):
        return "Hello;%s;%s;1;1;1;3.4.0;;;" % (user, vip) if is_lan_probe(data) else None
    return answer


def case_lan_address_collision(build):
    """alice and bob sit behind home routers of their own whose LANs use the
    same range: bob's introduction lists his LAN address, which on alice's
    LAN a squatter holds, at bob's port. While alice cannot reach bob yet
    (their routers are cut off from each other), she probes the listed
    address; the squatter acknowledges and answers with a reply Hello as
    bob, and sends her a plain packet as bob. Once the routers reach each
    other, alice's frames for bob go to bob, directly; the squatter's
    UserQuit as bob then ends nothing. The squatter never gets a frame."""
    with Lab(build, clients=2, relays=1, home_natted=[0, 1], inner_ips={1: SHARED_LAN_IP}) as L:
        r1 = L.relays[0]
        a, b = L.clients
        vip = L.login_all(GROUP, ["alice", "bob"])
        addr = member_addresses(r1)
        alice, bob = address(addr["alice"]), address(addr["bob"])
        host = L.add_lan_host(a, SHARED_LAN_IP)
        squatter = Host(host.ns, host.ip, bob[1], answer=hello_reply_as("bob", vip["bob"]))
        try:
            L.isolate(a, b)
            a.ping(vip["bob"])
            wait_until("alice's LAN probe to reach the squatter",
                       lambda: any(b";Hello;alice;" in d[:40] for d in squatter.received()), 10)
            squatter.send_data((a.ip, alice[1]), plain_body("bob", udp_frame(vip["bob"], vip["alice"], b"moved?")))
            time.sleep(0.5)
            L.isolate(a, b, on=False)
            a.wait_ping(vip["bob"])
            a.wait_direct(vip["bob"], r1)
            asked = len(r1.introduction_requests("alice", "bob", vip["bob"]))
            squatter.send((a.ip, alice[1]), "UserQuit;bob;")
            wait_until("alice to acknowledge the UserQuit", lambda: [d for d in squatter.received() if is_ack(d)], 5)
            a.wait_direct(vip["bob"], r1)
            assert len(r1.introduction_requests("alice", "bob", vip["bob"])) == asked
            line = bob_in_neighs(a)
            assert "External:%s/%d, ConntionStatus:direct_conn" % bob in line, line
            assert frames_among(squatter.received()) == [], frames_among(squatter.received())[:3]
        finally:
            squatter.stop()


# ---------------------------------------------------------------------------
# Made-up names

# Names a second, and for how long at least. Each name a client asks its
# server for stays pending for 10 s; a table of about a thousand pending
# requests would be full 3.4 s into the flood, and stay full until the
# oldest expire, 10 s into it. (At 100 a second such a table never fills.)
FLOOD_RATE = 300
FLOOD_SECONDS = 20
# Into the flood when alice sends bob her one frame.
FLOOD_BEFORE_FRAME = 7
class Flood(lab.SocketWorker):
    """A thread that sends data packets "P" under made-up names, FLOOD_RATE
    a second, from `host`'s namespace to `to`, until stopped."""

    def __init__(self, host, to, frame):
        lab.SocketWorker.__init__(self, host.ns, (host.ip, 0))
        self.to, self.frame = to, frame
        self.sent = 0
        self.started = time.monotonic()
        self.start()

    def work(self):
        while not self.stopping(max(0.0, self.started + self.sent / FLOOD_RATE - time.monotonic())):
            name = "x" + os.urandom(6).hex()
            self.sock.sendto(udp_probe.DATA_HEADER + plain_body(name, self.frame), self.to)
            self.sent += 1

    def elapsed(self):
        return time.monotonic() - self.started


def case_made_up_names(build):
    """M sends alice data packets under made-up names, FLOOD_RATE a second,
    for FLOOD_SECONDS at least. alice and bob have not met, and the relay
    passes no frame (so that only alice's own request can introduce them).
    7 s into the flood alice sends bob one ping: her server is asked for bob
    at once, and then her pings pass, directly, while the flood goes on."""
    with Lab(build, clients=3, relays=1) as L:
        r1 = L.relays[0]
        a, b, m = L.clients
        vip = L.login_all(GROUP, ["alice", "bob"], clients=[a, b])
        r1.set_relaying(False)
        alice = address(member_addresses(r1)["alice"])
        flood = Flood(m, alice, udp_frame("10.7.0.200", vip["alice"], b"made up"))
        try:
            wait_until("the flood's first seconds", lambda: flood.elapsed() >= FLOOD_BEFORE_FRAME, FLOOD_BEFORE_FRAME)
            a.ping(vip["bob"], wait=0.2)
            wait_until("alice to ask her server for bob", lambda: r1.introduction_requests("alice", "bob", vip["bob"]),
                       3)
            a.wait_ping(vip["bob"], 5)
            a.wait_direct(vip["bob"], r1, 5)
            wait_until("the flood's end", lambda: flood.elapsed() >= FLOOD_SECONDS, FLOOD_SECONDS)
            assert flood.sent >= 0.9 * FLOOD_RATE * flood.elapsed(), (flood.sent, flood.elapsed())
        finally:
            flood.stop()


CASES = {
    "forger_plain": (case_forger_plain, 240),
    "forger_encrypted": (case_forger_encrypted, 240),
    "greeted_first_plain": (case_greeted_first_plain, 90),
    "greeted_first_encrypted": (case_greeted_first_encrypted, 90),
    "replayed_encrypted_packet": (case_replayed_encrypted_packet, 90),
    "moves_then_crypt_para": (case_moves_then_crypt_para, 90),
    "plain_frame_of_an_encrypting_peer": (case_plain_frame_of_an_encrypting_peer, 90),
    "greeting_costs_at_most_two_datagrams": (case_greeting_costs_at_most_two_datagrams, 90),
    "names_in_capitals": (case_names_in_capitals, 120),
    "servers_sharing_a_host": (case_servers_sharing_a_host, 120),
    "contact_req_from_the_askers_server": (case_contact_req_from_the_askers_server, 150),
    "neighbour_behind_the_peers_nat": (case_neighbour_behind_the_peers_nat, 90),
    "lan_address_collision": (case_lan_address_collision, 90),
    "made_up_names": (case_made_up_names, 90),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
