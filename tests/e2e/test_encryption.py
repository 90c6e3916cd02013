#!/usr/bin/env python3
"""Encryption end to end, two meshwave clients with real TAP interfaces and
`enable_encrypt`: the peers agree on a key through CryptPara messages that
the relay passes on, and their data packets then carry kind "E"; with
encryption on one side only they stay plain and ping all the same; a data
packet whose key-check bytes are wrong is dropped with the client's log line
and the link goes on; relayed frames pass with encryption on.

The data packets are watched on the wire (udp_probe.py in a client's
namespace): the 'D' datagram body is "<user>;<kind>;<length>;<payload>;"."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

DECRYPT_FAILED = "Decrypt failed!!!!!!!!!!!!!!!!"


def member_addresses(relay):
    """{user: "ip:port"} as the relay saw each member's datagrams: with no
    NAT in the lab, the address the peers know each other by as well."""
    return {m[1]: m[3] for m in relay.members()}


def packets_during_pings(L, watch, pings, port):
    """Captures on `watch`'s eth0 while each (client, destination) pings three
    times; the 'D' datagrams seen, or None when a ping went unanswered."""
    capture = udp_probe.start_capture(L, watch, lab.scaled(5), port)
    answered = all(src.ping(dst, count=3, interval=0.1)[1] == 3 for src, dst in pings)
    if answered:
        settle(capture, 2 * 3 * len(pings), 2)
    capture.stop()
    return udp_probe.data_packets(capture) if answered else None


def settle(capture, count, timeout):
    """Until the capture has printed `count` data packets, for at most
    `timeout` seconds (scaled): a datagram reaches the capture's output a
    moment after the ping that sent it returned, later on a busy machine.
    Fewer are normal when some frames went through the relay instead."""
    end = time.monotonic() + lab.scaled(timeout)
    while len(udp_probe.data_packets(capture)) < count and time.monotonic() < end:
        time.sleep(0.05)


def kinds_by_sender(packets):
    """{user: set of kinds} of the captured data packets."""
    out = {}
    for p in packets:
        out.setdefault(p.user, set()).add(p.kind)
    return out


def wait_kinds(L, watch, pings, port, expected, timeout):
    """Pings until every data packet the capture sees is of the expected
    kind per sender ({user: kind}); the last round's packets."""
    def round_():
        packets = packets_during_pings(L, watch, pings, port)
        if packets is None:
            return None
        return packets if kinds_by_sender(packets) == {u: {k} for u, k in expected.items()} else None
    return wait_until("data packets of kinds %r" % expected, round_, timeout, interval=0.5)


def log_count(client, text):
    return client.log().count(text)


def case_both_encrypt_direct(build):
    """Both sides encrypt: after the key exchange every data packet between
    them, each way, is kind "E" and goes straight to the peer."""
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("enc", ["alice", "bob"], enable_encrypt=1)
        a, b = L.clients
        a.wait_ping(vip["bob"])
        a.wait_direct(vip["bob"], r1)
        b.wait_direct(vip["alice"], r1)
        port = int(member_addresses(r1)["alice"].split(":")[1])
        packets = wait_kinds(L, a, [(a, vip["bob"]), (b, vip["alice"])], port, {"alice": "E", "bob": "E"}, 20)
        # Six requests and six replies each way, no datagram in the clear.
        assert len(packets) >= 12, packets
        assert r1.relayed() == ({}, {}), r1.relayed()
        # The key was agreed through CryptPara messages, at least one each
        # way passed on by the relay from its own socket.
        passed = {e.fields[3] for e in r1.sent("CryptPara") if e.socket == "own"}
        assert passed == {"alice", "bob"}, r1.sent("CryptPara")


def case_one_side_encrypts(build):
    """Only bob encrypts (bob is also the side that would lead the exchange,
    by name and by address): alice answers his request for encryption with
    "nocrypt", no CryptPara is sent, and the data packets stay plain ("P")
    both ways, directly."""
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("enc", ["alice", "bob"], keys_by_user={"bob": {"enable_encrypt": 1}})
        a, b = L.clients
        b.wait_ping(vip["alice"])
        b.wait_direct(vip["alice"], r1)
        a.wait_direct(vip["bob"], r1)
        port = int(member_addresses(r1)["alice"].split(":")[1])
        packets = wait_kinds(L, a, [(a, vip["bob"]), (b, vip["alice"])], port, {"alice": "P", "bob": "P"}, 10)
        assert len(packets) >= 12, packets
        acks = {e.fields[2]: e.fields[7] for e in r1.received("ContactAck")}
        assert acks.get("alice") == "nocrypt", r1.received("ContactAck")
        assert not r1.received("CryptPara"), r1.received("CryptPara")


def case_bad_check_bytes_dropped(build):
    """A data packet from bob's address and port, named as bob's and marked
    "E", whose cipher text does not decrypt to the agreed key-check bytes, is
    dropped by alice with the log line; bob's own packets pass before and
    after. The cipher text is random, so each packet matches the two check
    bytes by chance once in 65536: four are sent and three must be refused."""
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("enc", ["alice", "bob"], enable_encrypt=1)
        a, b = L.clients
        a.wait_ping(vip["bob"])
        a.wait_direct(vip["bob"], r1)
        addr = member_addresses(r1)
        port = int(addr["alice"].split(":")[1])
        pings = [(a, vip["bob"]), (b, vip["alice"])]
        wait_kinds(L, a, pings, port, {"alice": "E", "bob": "E"}, 20)

        before = log_count(a, DECRYPT_FAILED)
        frame_len = 98  # an ICMP echo of ping's default size
        cipher_len = (frame_len + 2 + 7) // 8 * 8
        for _ in range(4):
            body = b"bob;E;%d;" % frame_len + os.urandom(cipher_len) + b";\0"
            udp_probe.send_from(b, addr["bob"], addr["alice"], udp_probe.DATA_HEADER + body)
        wait_until("alice to refuse the forged packets",
                   lambda: log_count(a, DECRYPT_FAILED) - before >= 3, 5, interval=0.3)

        # The agreed key is untouched: bob's packets still decrypt, directly.
        packets = wait_kinds(L, a, pings, port, {"alice": "E", "bob": "E"}, 10)
        assert len(packets) >= 12, packets
        assert r1.relayed() == ({}, {}), r1.relayed()


def relayed_echo_kinds(relay, src, dst):
    """Kinds of the relayed DataMsgs from the user src to the address dst."""
    return [e.summary[0] for e in relay.data_events()
            if e.outcome == "relayed" and e.user == src and e.dest == dst]


def case_relayed_with_encryption(build):
    """Encryption on, every frame through the relay. With ForceForward=1 the
    peers are never introduced, so no key is agreed and the relayed packets
    are plain; hosts that cannot reach each other are introduced, agree on a
    key through the relay, and their relayed packets are encrypted."""
    setups = [
        # (ForceForward, hosts isolated, kind of the relayed packets)
        (1, False, "P"),
        (0, True, "E"),
    ]
    for force_forward, isolated, kind in setups:
        with Lab(build, clients=2, relays=1) as L:
            r1 = L.relays[0]
            a, b = L.clients
            if isolated:
                L.isolate(a, b)
            vip = L.login_all("enc", ["alice", "bob"], enable_encrypt=1, ForceForward=force_forward)
            a.wait_ping(vip["bob"])

            asked = []

            def round_():
                asked.extend(r1.received("IntroduceReqByIP") + r1.received("IntroduceReqByName"))
                r1.clear()
                for src, dst in ((a, vip["bob"]), (b, vip["alice"])):
                    if src.ping(dst, count=3, interval=0.1)[1] != 3:
                        return False
                kinds = (relayed_echo_kinds(r1, "alice", vip["bob"]), relayed_echo_kinds(r1, "bob", vip["alice"]))
                return all(len(k) == 6 and set(k) == {kind} for k in kinds)
            wait_until("pings relayed as kind %s (ForceForward=%d)" % (kind, force_forward), round_, 20,
                       interval=0.5)
            assert bool(asked) == (force_forward == 0), asked


CASES = {
    "both_encrypt_direct": (case_both_encrypt_direct, 45),
    "one_side_encrypts": (case_one_side_encrypts, 40),
    "bad_check_bytes_dropped": (case_bad_check_bytes_dropped, 45),
    "relayed_with_encryption": (case_relayed_with_encryption, 70),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
