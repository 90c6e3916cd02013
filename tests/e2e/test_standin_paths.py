#!/usr/bin/env python3
"""The stand-ins' part in path tests and between servers, on loopback: two
relay stand-ins that know each other's members pass probes, answers and data
on to the member's server; the peer's server adds the prober's address to a
path-2 probe and carries out FwdMsg; NetRTTTestAck, the rank and the path
delay on request; the index stand-in's per-user answers. Needs no root."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from test_standins import Loopback, Peer, register, http_get, icmp_frame, data_msg, send_raw, data_packets  # noqa: E402


def relay_port(relay):
    return int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))


def send_to(peer, port, text):
    """An unreliable message from the peer's socket to another relay."""
    home, peer.relay = peer.relay, ("127.0.0.1", port)
    try:
        peer.send(text, kind="U")
    finally:
        peer.relay = home


def messages(peer, count):
    """[(type, body, source port)] of the messages that arrive: `count` of
    them waited for, and any that follow within a short window."""
    return [(k, body, src) for _, k, body, src in peer.expect(count) if k in "RU"]


def case_relays_pass_path_tests_between_servers(build):
    args = ["--listen", "127.0.0.1:0", "--foreign-port", "0"]
    with Loopback(build, "meshwave-relay-standin", args) as r1, \
            Loopback(build, "meshwave-relay-standin", args + ["--first-host", "102"]) as r2:
        p1, p2 = relay_port(r1), relay_port(r2)
        alice, bob, outsider = Peer(p1), Peer(p2), Peer(p2)
        try:
            assert r1.command("rank 3") == ["ok"]
            register(alice, "g", "alice")
            assert lab.message_fields(alice.wait_message("AuthResult")[0][2])[12] == "3"
            register(bob, "g", "bob")
            assert lab.message_fields(bob.wait_message("AuthResult")[0][2])[2] == "10.7.0.102"
            a_port, b_port = alice.sock.getsockname()[1], bob.sock.getsockname()[1]
            r1.command("remote g bob 10.7.0.102 127.0.0.1:%d 127.0.0.1:%d" % (b_port, p2))
            r2.command("remote g alice 10.7.0.2 127.0.0.1:%d 127.0.0.1:%d" % (a_port, p1))

            # A path-1 probe goes from alice's server to bob's, which delivers
            # it unchanged; bob's answer goes back the same way.
            probe1 = "PathTest;g;bob;alice;1;1;127.0.0.1:%d;aaaa;" % p1
            alice.send(probe1, kind="U")
            assert messages(bob, 1) == [("U", probe1, p2)]
            ack1 = "PathTestAck;g;alice;bob;1;1;"
            bob.send(ack1, kind="U")
            assert messages(alice, 1) == [("U", ack1, p1)]

            # A path-2 probe, straight to bob's server, reaches bob with
            # alice's address as that server saw it.
            probe2 = "PathTest;g;bob;alice;2;2;127.0.0.1:%d;aaaa;" % p1
            send_to(alice, p2, probe2)
            assert messages(bob, 1) == [("U", probe2 + "127.0.0.1:%d;" % a_port, p2)]
            # FwdMsg: the answer in it goes to the address it names, raw.
            bob.send("FwdMsg;U;127.0.0.1;%d;PathTestAck;g;alice;bob;2;2;;" % a_port, kind="U")
            assert messages(alice, 1) == [("U", "PathTestAck;g;alice;bob;2;2;", p2)]

            # A path-2 probe is for the peer's own server: one for a member of
            # another server goes nowhere. And nothing that came from a server
            # is passed on again: with carol (wrongly) at each other's server,
            # a probe for her goes from r2 to r1 once and stops there.
            for r, other in ((r1, p2), (r2, p1)):
                r.command("remote g carol 10.7.0.50 127.0.0.1:9 127.0.0.1:%d" % other)
            outsider.send("PathTest;g;alice;carl;3;2;127.0.0.1:%d;aaaa;" % p2, kind="U")
            outsider.send("PathTest;g;carol;carl;4;1;127.0.0.1:%d;aaaa;" % p2, kind="U")
            assert [m for m in alice.receive(0.5) if m[1] in "RU"] == []
            lab.wait_equal("the probes the relays passed on",
                           lambda: [[e.peer for e in r.events() if e.kind == "tx" and e.name == "PathTest"]
                                    for r in (r1, r2)],
                           [["127.0.0.1:%d" % p2], ["127.0.0.1:%d" % b_port] * 2 + ["127.0.0.1:%d" % p1]], 5)
            lab.wait_equal("the probe for carol at r1",
                           lambda: [e.peer for e in r1.events()
                                    if e.kind == "rx" and e.name == "PathTest" and "carol" in e.text],
                           ["127.0.0.1:%d" % p2], 5)

            # Data for a member of the other server goes through its server,
            # which relays it as its own member's data packet.
            frame = icmp_frame("10.7.0.2", "10.7.0.102", 9)
            msg, packet = data_msg("g", "alice", "10.7.0.102", frame)
            send_raw(alice, msg)
            assert data_packets(bob, 1) == [packet]
            outcomes = [(e.user, e.outcome) for r in (r1, r2) for e in r.events() if e.kind == "data"]
            assert outcomes == [("alice", "forwarded"), ("alice", "relayed")], outcomes

            # An introduction to her names bob's server as his.
            alice.send("IntroduceReqByIP;g;alice;10.7.0.102;;127.0.0.1:%d;nocrypt;3.4.0;;" % p1)
            fields = lab.message_fields(alice.wait_message("IntroduceAck")[0][2])
            assert fields[1:9] == ["bob", "10.7.0.102", "127.0.0.1", str(b_port), "", "1", "127.0.0.1:%d" % p2,
                                   "nocrypt"], fields

            # NetRTTTestAck: to a member, and to a prober under the address
            # its probe came from; nobody else.
            r1.command("netrtt g alice k1 7")
            r2.command("netrtt g alice k2")
            got = sorted(messages(alice, 2))
            assert got == [("U", "NetRTTTestAck;x;1;k2;127.0.0.1:%d;" % a_port, p2),
                           ("U", "NetRTTTestAck;x;7;k1;127.0.0.1:%d;" % a_port, p1)], got
            for bad in ("netrtt g nobody k1", "netrtt g alice", "rank x", "pathdelay 99999999",
                        "remote g u 10.7.0.9 127.0.0.1:1 nowhere"):
                try:
                    r1.command(bad)
                except RuntimeError:
                    continue
                raise AssertionError("accepted: " + bad)

            # The path delay holds every path-test message it sends.
            r2.command("pathdelay 500")
            send_to(alice, p2, probe2)
            assert [m for m in bob.receive(0.2) if m[1] in "RU"] == []
            assert [m[1] for m in messages(bob, 1)] == [probe2 + "127.0.0.1:%d;" % a_port]
        finally:
            for p in (alice, bob, outsider):
                p.close()


def case_index_answers_per_user(build):
    with Loopback(build, "meshwave-index-standin", ["--listen", "127.0.0.1:0"]) as idx:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", idx.ready).group(1))
        head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        request = "GET /group/client_group_ip.php?group_name=g&user_name=%s&passwd=\x01ab HTTP/1.0\nHost:h\n\n"
        idx.command("body g x;00;10.200.0.2;19000;")
        idx.command("userbody g bob x;00;10.200.0.3;19000;10.200.0.2;19000;")
        for user, body in (("alice", b"x;00;10.200.0.2;19000;"), ("bob", b"x;00;10.200.0.3;19000;10.200.0.2;19000;"),
                           ("bobby", b"x;00;10.200.0.2;19000;")):
            assert http_get(port, request.replace("%s", user).encode("latin-1")) == head + body, user


CASES = {
    "relays_pass_path_tests_between_servers": (case_relays_pass_path_tests_between_servers, 60),
    "index_answers_per_user": (case_index_answers_per_user, 30),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES, needs_root=False))
