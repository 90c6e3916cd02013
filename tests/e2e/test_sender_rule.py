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

And the introductions that must keep working: two relay stand-ins on one
host (one IP, two ports) introduce their members to each other with the
ContactReq sent from the asker's server, and the members go direct; on two
hosts, with encryption, the same works when the target's index answer names
the asker's server, and the peers agree on a key across the servers."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, stays_false, wait_until  # noqa: E402
from test_encryption import member_addresses, wait_kinds  # noqa: E402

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


CASES = {
    "forger_plain": (case_forger_plain, 240),
    "forger_encrypted": (case_forger_encrypted, 240),
    "servers_sharing_a_host": (case_servers_sharing_a_host, 120),
    "contact_req_from_the_askers_server": (case_contact_req_from_the_askers_server, 150),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
