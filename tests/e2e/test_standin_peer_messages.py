#!/usr/bin/env python3
"""The relay stand-in on loopback, for the messages the encryption,
server-command and sender-rule cases rely on: CryptPara passed on to the
member it names, a ContactReq sent from the asker's server, and
RequestPeerInfoByName answered. Needs no root and no meshwave client."""

import contextlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from test_standins import Loopback, Peer, register  # noqa: E402


def case_crypt_para_reaches_its_receiver(build):
    with Loopback(build, "meshwave-relay-standin", ["--listen", "127.0.0.1:0", "--foreign-port", "0"]) as relay:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))
        a, b, c = Peer(port), Peer(port), Peer(port)
        try:
            for peer, group, user in ((a, "g", "alice"), (b, "g", "bob"), (c, "h", "carol")):
                register(peer, group, user)
                peer.wait_message("AuthResult")

            # Passed on reliably from the own port; the fields after the
            # receiver as sent, escapes and all.
            text = "CryptPara;g;alice;bob;10.7.0.2;128;C0FFEE;05;AB\\;CD;"
            a.send(text)
            (_, kind, body, src), _ = b.wait_message("CryptPara")
            assert (kind, body, src) == ("R", text, port), (kind, body, src)

            # Not passed on: a receiver that is not a member of the sender's
            # group, the sender itself, a sender that is not a member.
            for stray in ("CryptPara;g;alice;carol;10.7.0.2;128;", "CryptPara;g;alice;alice;10.7.0.2;128;",
                          "CryptPara;g;mallory;bob;10.7.0.9;128;"):
                a.send(stray)
            got = [m for p in (a, b, c) for m in p.receive(0.5) if m[2].startswith("CryptPara")]
            assert got == [], got
            lab.wait_equal("CryptPara received by the relay",
                           lambda: len([e for e in relay.events() if e.kind == "rx" and e.name == "CryptPara"]), 4, 5)
        finally:
            for p in (a, b, c):
                p.close()
        assert relay.close() == 0


@contextlib.contextmanager
def two_servers(build):
    """r1 and r2 on loopback with their members alice (r1) and bob (r2),
    each server told the other's member: (r1, r2, alice, bob) with the
    servers' and the members' ports as attributes port and member_port."""
    args = ["--listen", "127.0.0.1:0", "--foreign-port", "0"]
    with Loopback(build, "meshwave-relay-standin", args) as r1, \
            Loopback(build, "meshwave-relay-standin", args + ["--first-host", "102"]) as r2:
        r1.port, r2.port = (int(re.search(r"127\.0\.0\.1:(\d+)", r.ready).group(1)) for r in (r1, r2))
        alice, bob = Peer(r1.port), Peer(r2.port)
        try:
            register(alice, "g", "alice")
            alice.wait_message("AuthResult")
            register(bob, "g", "bob")
            bob.wait_message("AuthResult")
            alice.member_port, bob.member_port = alice.sock.getsockname()[1], bob.sock.getsockname()[1]
            r1.command("remote g bob 10.7.0.102 127.0.0.1:%d 127.0.0.1:%d" % (bob.member_port, r2.port))
            r2.command("remote g alice 10.7.0.2 127.0.0.1:%d 127.0.0.1:%d" % (alice.member_port, r1.port))
            yield r1, r2, alice, bob
        finally:
            alice.close()
            bob.close()
        assert r1.close() == 0 and r2.close() == 0


def case_crypt_para_between_servers(build):
    """alice is r1's member, bob r2's, and each server knows the other's: a
    CryptPara from alice for bob goes to r2, which delivers it from its own
    port; what came from a server is delivered, never passed on again."""
    with two_servers(build) as (r1, r2, alice, bob):
        p1, p2 = r1.port, r2.port
        text = "CryptPara;g;alice;bob;10.7.0.2;128;C0FFEE;05;ABCD;"
        alice.send(text)
        (_, kind, body, src), _ = bob.wait_message("CryptPara")
        assert (kind, body, src) == ("R", text, p2), (kind, body, src)
        assert [e.peer for e in r2.events() if e.kind == "rx" and e.name == "CryptPara"] == \
            ["127.0.0.1:%d" % p1]

        # bob's answer the same way back.
        reply = "CryptPara;g;bob;alice;10.7.0.102;128;C0FFEE;05;EF01;ABCD;"
        bob.send(reply)
        (_, kind, body, src), _ = alice.wait_message("CryptPara")
        assert (kind, body, src) == ("R", reply, p1), (kind, body, src)

        # From a third server (a socket r2 is told serves carol and dave):
        # delivered to r2's member, but not passed on to another server.
        third = Peer(p2)
        try:
            t_port = third.sock.getsockname()[1]
            for user, vip in (("carol", "10.7.0.50"), ("dave", "10.7.0.51")):
                r2.command("remote g %s %s 127.0.0.1:9 127.0.0.1:%d" % (user, vip, t_port))
            third.send("CryptPara;g;carol;dave;10.7.0.50;128;")
            third.send("CryptPara;g;carol;bob;10.7.0.50;128;")
            (_, _, body, src), _ = bob.wait_message("CryptPara")
            assert (body, src) == ("CryptPara;g;carol;bob;10.7.0.50;128;", p2), (body, src)
            assert not [m for m in third.receive(0.5) if m[2].startswith("CryptPara")]
        finally:
            third.close()


def case_contact_req_from_the_askers_server(build):
    """alice is r1's member, bob r2's, and each server knows the other's. By
    default r1 answers alice's request for bob at once, naming bob's server,
    and bob hears nothing. With "contactfromasker on" r1 sends bob the
    ContactReq itself, from its own port; bob's ContactAck to his server r2
    goes on to r1, and alice's IntroduceAck carries what bob told."""
    with two_servers(build) as (r1, r2, alice, bob):
        p1, p2 = r1.port, r2.port
        ask = "IntroduceReqByName;g;alice;bob;4000\\,127.0.0.1\\,;127.0.0.1:%d;encrypt;3.4.0;;" % p1

        alice.send(ask)
        (_, _, body, src), _ = alice.wait_message("IntroduceAck")
        assert src == p1 and lab.message_fields(body)[1:3] == ["bob", "10.7.0.102"], (src, body)
        assert lab.message_fields(body)[7] == "127.0.0.1:%d" % p2, body
        assert not [m for m in bob.receive(0.5) if m[2].startswith("ContactReq")]

        r1.command("contactfromasker on")
        alice.send(ask)
        (_, kind, body, src), _ = bob.wait_message("ContactReq")
        assert (kind, src) == ("R", p1), (kind, src)
        assert lab.message_fields(body)[1:10] == ["alice", "10.7.0.2", "127.0.0.1", str(alice.member_port),
                                                  "4000,127.0.0.1,", "1", "127.0.0.1:%d" % p1, "encrypt", "3.4.0"], body
        assert not [m for m in alice.receive(0.3) if m[2].startswith("IntroduceAck")]  # waits for bob
        bob.send("ContactAck;g;bob;alice;OK;5000\\,127.0.0.1\\,;127.0.0.1:%d;encrypt:AB:05:CD;3.4.0;;" % p2)
        (_, kind, body, src), _ = alice.wait_message("IntroduceAck")
        assert (kind, src) == ("R", p1), (kind, src)
        assert lab.message_fields(body) == ["IntroduceAck", "bob", "10.7.0.102", "127.0.0.1", str(bob.member_port),
                                            "5000,127.0.0.1,", "1", "127.0.0.1:%d" % p2, "encrypt:AB:05:CD",
                                            "3.4.0", "", ""], body
        assert [e.peer for e in r1.events() if e.kind == "rx" and e.name == "ContactAck"] == ["127.0.0.1:%d" % p2]


def case_peer_info_answered(build):
    with Loopback(build, "meshwave-relay-standin", ["--listen", "127.0.0.1:0", "--foreign-port", "0"]) as relay:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))
        a = Peer(port)
        try:
            register(a, "g", "alice")
            a.wait_message("AuthResult")
            a.send("RequestPeerInfoByName;g;alice;")
            (_, kind, body, src), _ = a.wait_message("RequestPeerInfoByNameAck")
            assert (kind, src) == ("U", port), (kind, src)
            assert lab.message_fields(body) == ["RequestPeerInfoByNameAck", "g", "alice", "10.7.0.2", "127.0.0.1",
                                                str(a.sock.getsockname()[1]), "127.0.0.1:%d" % port], body
            # Someone who is not a member learns nothing.
            a.send("RequestPeerInfoByName;g;nobody;")
            assert not [m for m in a.receive(0.5) if m[2].startswith("RequestPeerInfoByNameAck")]
        finally:
            a.close()
        assert relay.close() == 0


CASES = {
    "crypt_para_reaches_its_receiver": (case_crypt_para_reaches_its_receiver, 30),
    "crypt_para_between_servers": (case_crypt_para_between_servers, 30),
    "contact_req_from_the_askers_server": (case_contact_req_from_the_askers_server, 30),
    "peer_info_answered": (case_peer_info_answered, 30),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES, needs_root=False))
