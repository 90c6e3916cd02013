#!/usr/bin/env python3
"""The stand-in servers on their own, on loopback: what the end-to-end tests
rely on them to answer and record. Needs no root and no meshwave client."""

import os
import re
import socket
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402


# How long a test listens for a message that must not come, or for one more
# after those it waited for. Not scaled: a slow machine can only make such a
# check see less.
QUIET_WINDOW = 0.3


class Loopback:
    """One stand-in on 127.0.0.1 with a system-chosen port."""

    def __init__(self, build, program, args):
        self.tmp = tempfile.mkdtemp(prefix="mw-standin-")
        self.control_path = os.path.join(self.tmp, "control.sock")
        # As root, an IPC namespace of its own keeps its log out of any other ring.
        wrap = ["unshare", "--ipc"] if os.geteuid() == 0 else []
        argv = wrap + [os.path.join(build, "tools", "standin", program)] + args + ["--control", self.control_path]
        self.process = lab.Process(program, argv)
        try:
            self.ready = self.process.wait_output(r"(?m)^ready .*$", 15).group(0)
        except AssertionError:
            self.close()
            raise

    def command(self, line):
        return lab.control(self.control_path, line)

    def events(self):
        return [lab.Event(line) for line in self.command("events")]

    def close(self):
        status = self.process.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---------------------------------------------------------------------------
# Index stand-in

def http_get(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=lab.scaled(5)) as c:
        c.sendall(request)
        reply = b""
        while True:
            data = c.recv(4096)
            if not data:
                return reply
            reply += data


def case_index_answers_and_records(build):
    with Loopback(build, "meshwave-index-standin", ["--listen", "127.0.0.1:0"]) as idx:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", idx.ready).group(1))
        head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
        request = b"GET /group/client_group_ip.php?group_name=g1&user_name=u&passwd=\x01ab HTTP/1.0\nHost:h\n\n"
        other = request.replace(b"g1", b"g2")
        idx.command("body g1 x;00;10.200.0.2;19000;")
        cases = [
            # (commands before, request, expected reply, recorded mode)
            ([], request, head + b"x;00;10.200.0.2;19000;", "body"),
            ([], other, head + b"x;02;", "body"),
            (["default x;01;"], other, head + b"x;01;", "body"),
            (["raw HTTP/1.0 200 OK\\r\\nx;00;h;1;"], request, b"HTTP/1.0 200 OK\r\nx;00;h;1;", "raw"),
            (["silent"], request, b"", "silent"),
            (["normal", "body g1 "], request, head, "body"),
        ]
        for commands, req, expected, mode in cases:
            for c in commands:
                assert idx.command(c) == ["ok"], c
            got = http_get(port, req)
            assert got == expected, (commands, got, expected)
        recorded = [e for e in idx.events() if e.kind == "request"]
        assert [e.mode for e in recorded] == [c[3] for c in cases], recorded
        assert [e.text.encode("latin-1") for e in recorded] == [c[1] for c in cases], recorded
        assert all(e.peer.startswith("127.0.0.1:") for e in recorded), recorded
        idx.command("clear")
        assert idx.events() == []
        try:
            idx.command("bogus")
        except RuntimeError as e:
            assert "unknown command" in str(e)
        else:
            raise AssertionError("an unknown command was accepted")
        assert idx.close() == 0, "the index stand-in did not end cleanly on SIGTERM"


# ---------------------------------------------------------------------------
# Relay stand-in

class Peer:
    """A UDP socket speaking the message socket's framing to the relay."""

    def __init__(self, relay_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.relay = ("127.0.0.1", relay_port)
        self.seq = 100

    def send(self, text, kind="R"):
        self.seq += 1
        self.sock.sendto(b"STUN;%09d;%s;" % (self.seq, kind.encode()) + text.encode("latin-1") + b"\0", self.relay)
        return self.seq

    def receive(self, timeout=3, ack=True):
        """Datagrams within `timeout` s as (seq, type, body text, source
        port); reliable ones are acknowledged unless `ack` is false. A window
        in which something must not come; to wait for something, collect()."""
        out = []
        end = lab.time.monotonic() + timeout
        while lab.time.monotonic() < end:
            try:
                data, src = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            seq, kind, body = int(data[5:14]), data[15:16].decode(), data[17:-1].decode("latin-1")
            out.append((seq, kind, body, src[1]))
            if kind == "R" and ack:
                self.sock.sendto(b"STUN;%09d;A;\0" % seq, src)
        return out

    def collect(self, enough, timeout=5, ack=True):
        """Receives (as receive) until enough(datagrams so far) holds or
        `timeout` s (scaled) passed; everything received."""
        got = []
        end = lab.time.monotonic() + lab.scaled(timeout)
        while not enough(got) and lab.time.monotonic() < end:
            got += self.receive(0.3, ack)
        return got

    def expect(self, count, timeout=5, ack=True):
        """The messages ('R' and 'U') that come: waits for `count` of them,
        then takes what else comes within a short window, so that an extra
        one shows."""
        got = self.collect(lambda g: len([m for m in g if m[1] in "RU"]) >= count, timeout, ack)
        return got + self.receive(QUIET_WINDOW, ack)

    def wait_message(self, name, timeout=5, ack=True):
        got = []
        end = lab.time.monotonic() + lab.scaled(timeout)
        while lab.time.monotonic() < end:
            got += self.receive(0.3, ack)
            found = [g for g in got if g[1] in "RU" and g[2].startswith(name + ";")]
            if found:
                return found[0], got
        raise AssertionError("no %s arrived; got %r" % (name, got))

    def close(self):
        self.sock.close()


def register(peer, group, user, first="1"):
    return peer.send("Register;%s;%s;\x01%s;%s;%s;;3.4.0;02000ac800fe;" % (group, user, "0" * 32, first, "d" * 32))


def case_relay_login_and_commands(build):
    with Loopback(build, "meshwave-relay-standin", ["--listen", "127.0.0.1:0", "--foreign-port", "0",
                                                      "--pool", "10.7.0.0/24", "--heartbeat", "7"]) as relay:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))
        foreign = int(re.search(r"foreign (\d+)", relay.ready).group(1))
        a, b = Peer(port), Peer(port)
        try:
            # Login: acknowledged, answered reliably with all 14 fields.
            seq = register(a, "g", "alice")
            (_, kind, body, src), got = a.wait_message("AuthResult")
            assert ("A" in [g[1] for g in got if g[0] == seq]), "Register not acknowledged: %r" % got
            fields = lab.message_fields(body)
            assert kind == "R" and src == port, (kind, src)
            assert fields == ["AuthResult", "Success", "10.7.0.2", "255.255.255.0", "00", "7", "", "", "1",
                              "127.0.0.1", str(a.sock.getsockname()[1]), "0", "2", "0", ""], fields
            # Addresses: a second user gets the next one, the same user the same again.
            register(b, "g", "bob")
            assert lab.message_fields(b.wait_message("AuthResult")[0][2])[2] == "10.7.0.3"
            register(a, "g", "alice", first="0")
            assert lab.message_fields(a.wait_message("AuthResult")[0][2])[2] == "10.7.0.2"

            # Failure injection: the next Register only, with code and user message.
            relay.command("fail 07 1 try\\x20elsewhere")
            register(a, "g", "alice", first="0")
            failed = lab.message_fields(a.wait_message("AuthResult")[0][2])
            assert failed[1:5] == ["Fail", "0.0.0.0", "0.0.0.0", "07"] and failed[6] == "try elsewhere", failed
            register(a, "g", "alice", first="0")
            assert lab.message_fields(a.wait_message("AuthResult")[0][2])[1] == "Success"

            # Heartbeats are recorded with their datagram type; UserQuit removes.
            a.send("HearBeat;g;alice;0;;", kind="U")
            b.send("UserQuit;g;bob;")
            lab.wait_until("bob to leave", lambda: [m[1] for m in members(relay)] == ["alice"], 5)
            beats = [e for e in relay.events() if e.kind == "rx" and e.name == "HearBeat"]
            assert [(e.type, e.fields) for e in beats] == [("U", ["HearBeat", "g", "alice", "0", ""])], beats

            # ServerQuit from the own socket and from the foreign one.
            relay.command("serverquit g alice own")
            assert a.wait_message("ServerQuit")[0][3] == port
            relay.command("serverquit g alice foreign")
            assert a.wait_message("ServerQuit")[0][3] == foreign

            # Arbitrary texts, escapes decoded, unreliable as asked.
            relay.command("send g alice U own Hello;x\\x01y;")
            (_, kind, body, _), _ = a.wait_message("Hello")
            assert kind == "U" and body == "Hello;x\x01y;", (kind, body)

            # A reliable message nobody acknowledges is sent again.
            relay.command("send g alice R own Probe;1;")
            got = a.collect(lambda g: len([m for m in g if m[2] == "Probe;1;"]) >= 2, ack=False)
            probes = [g for g in got if g[2] == "Probe;1;"]
            assert len(probes) >= 2 and len({p[0] for p in probes}) == 1, got
            a.receive(0.5)  # acknowledge it now

            # Stopped: nothing is acknowledged or answered; started: again.
            relay.command("stop")
            seq = register(a, "g", "alice", first="0")
            assert a.receive(1.5) == []
            relay.command("start")
            register(a, "g", "alice", first="0")
            assert lab.message_fields(a.wait_message("AuthResult")[0][2])[1] == "Success"
            kinds = [e.kind for e in relay.events()]
            assert "stopped" in kinds and kinds.index("stopped") < kinds.index("started"), kinds
        finally:
            a.close()
            b.close()
        assert relay.close() == 0, "the relay stand-in did not end cleanly on SIGTERM"


def raw_datagrams(peer, timeout):
    """Every datagram that arrives within `timeout` s, as bytes (a window in
    which something must not come)."""
    out = []
    end = lab.time.monotonic() + timeout
    while lab.time.monotonic() < end:
        try:
            out.append(peer.sock.recvfrom(4096)[0])
        except socket.timeout:
            pass
    return out


def data_packets(peer, count, timeout=5):
    """The data packets ('D') that come: waits for `count` of them, then
    takes what else comes within a short window."""
    got = []
    end = lab.time.monotonic() + lab.scaled(timeout)
    while len(got) < count and lab.time.monotonic() < end:
        got += [d for d in raw_datagrams(peer, 0.3) if d[15:16] == b"D"]
    return got + [d for d in raw_datagrams(peer, QUIET_WINDOW) if d[15:16] == b"D"]


def icmp_frame(src, dst, seq):
    """An Ethernet frame with an ICMP echo request whose bytes include ';',
    ',' and NUL, as a client would wrap it."""
    mac = lambda ip: b"\0\0" + socket.inet_aton(ip)
    ip = (b"\x45\x00\x00\x24\x00\x01\x00\x00\x40\x01\x00\x00" + socket.inet_aton(src) +
          socket.inet_aton(dst))
    icmp = b"\x08\x00\x00\x00\x12\x34" + seq.to_bytes(2, "big") + b";,\0\\x;"
    return mac(dst) + mac(src) + b"\x08\x00" + ip + icmp


def data_msg(group, user, dst, frame):
    packet = b"STUN;000000000;D;%s;P;%d;" % (user.encode(), len(frame)) + frame + b";"
    return b"DataMsg;%s;%s;%s;" % (group.encode(), user.encode(), dst.encode()) + packet, packet + b"\0"


def send_raw(peer, body, kind="U"):
    peer.seq += 1
    peer.sock.sendto(b"STUN;%09d;%s;" % (peer.seq, kind.encode()) + body + b"\0", peer.relay)


def send_sliced(peer, body, size=1300):
    """Sends a message text in slices as the message socket cuts it: each
    "STUN;<seq>;S;<index>;<count>;" + up to 1300 bytes + ";" NUL."""
    chunks = [body[i:i + size] for i in range(0, len(body), size)]
    for index, chunk in enumerate(chunks):
        peer.seq += 1
        peer.sock.sendto(b"STUN;%09d;S;%d;%d;" % (peer.seq, index, len(chunks)) + chunk + b";\0", peer.relay)


def case_relay_introductions_relaying_and_quit(build):
    with Loopback(build, "meshwave-relay-standin", ["--listen", "127.0.0.1:0", "--foreign-port", "0"]) as relay:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))
        a, b, c = Peer(port), Peer(port), Peer(port)
        try:
            for peer, group, user in ((a, "g", "alice"), (b, "g", "bob"), (c, "h", "carol")):
                register(peer, group, user)
                peer.wait_message("AuthResult")
            a_port, b_port = a.sock.getsockname()[1], b.sock.getsockname()[1]

            # ByName: ContactReq to the target at once, IntroduceAck to the
            # asker only with the target's ContactAck, whose fields it carries.
            relay.command("contactwait 5000")
            a.send("IntroduceReqByName;g;alice;bob;19800\\,10.0.0.5\\,;10.9.9.9:19000;encrypt;3.4.0;4000;")
            (_, kind, body, _), _ = b.wait_message("ContactReq")
            assert kind == "R", kind
            assert lab.message_fields(body) == [
                "ContactReq", "alice", "10.7.0.2", "127.0.0.1", str(a_port), "19800,10.0.0.5,", "1",
                "10.9.9.9:19000", "encrypt", "3.4.0", "4000", ""], body
            assert not [m for m in a.receive(0.5) if m[2].startswith("IntroduceAck")]
            b.send("ContactAck;g;bob;alice;OK;19801\\,10.0.0.6\\,;127.0.0.1:%d;encrypt:AB:2:CD;3.4.0;;" % port)
            (_, kind, body, _), _ = a.wait_message("IntroduceAck")
            assert kind == "R" and lab.message_fields(body) == [
                "IntroduceAck", "bob", "10.7.0.3", "127.0.0.1", str(b_port), "19801,10.0.0.6,", "1",
                "127.0.0.1:%d" % port, "encrypt:AB:2:CD", "3.4.0", "", ""], body

            # Naks: unknown address (kind "0"), a member of another group and
            # oneself (kind "1"), a refused contact; none reaches anyone else.
            naks = [
                ("IntroduceReqByIP;g;alice;10.7.0.99;;x;nocrypt;3.4.0;;", ["10.7.0.99", "no such user", "0"]),
                ("IntroduceReqByName;g;alice;carol;;x;nocrypt;3.4.0;;", ["carol", "no such user", "1"]),
                ("IntroduceReqByName;g;alice;alice;;x;nocrypt;3.4.0;;", ["alice", "no such user", "1"]),
            ]
            for request, expected in naks:
                a.send(request)
                assert lab.message_fields(a.wait_message("IntroduceNak")[0][2])[1:] == expected, request
            a.send("IntroduceReqByIP;g;alice;10.7.0.3;;x;nocrypt;3.4.0;;")
            b.wait_message("ContactReq")
            b.send("ContactAck;g;bob;alice;Refuse;;;nocrypt;3.4.0;;")
            assert lab.message_fields(a.wait_message("IntroduceNak")[0][2])[1:] == ["10.7.0.3", "refused", "0"]
            assert not [m for m in c.receive(0.3) if m[1] in "RU"], "carol heard of group g"

            # Without a ContactAck the IntroduceAck goes out when the contact
            # wait ends, with what the stand-in knows of the target; with a
            # wait of 0 at once.
            for wait in (300, 0):
                relay.command("contactwait %d" % wait)
                b.send("IntroduceReqByName;g;bob;alice;;x;nocrypt;3.4.0;;")
                a.wait_message("ContactReq")
                fields = lab.message_fields(b.wait_message("IntroduceAck")[0][2])
                assert fields[1:] == ["alice", "10.7.0.2", "127.0.0.1", str(a_port), "", "1",
                                      "127.0.0.1:%d" % port, "nocrypt", "3.4.0", "", ""], fields

            # DataMsg: the data packet reaches the destination as sent,
            # unescaped bytes and all, and is counted and summarised.
            frame = icmp_frame("10.7.0.2", "10.7.0.3", 7)
            msg, packet = data_msg("g", "alice", "10.7.0.3", frame)
            send_raw(a, msg)
            got = data_packets(b, 1)
            assert got == [packet], got
            data = [e for e in relay.events() if e.kind == "data"]
            assert len(data) == 1, data
            d = data[0]
            assert (d.type, d.peer, d.socket, d.group, d.user, d.dest, d.outcome) == (
                "U", "127.0.0.1:%d" % a_port, "own", "g", "alice", "10.7.0.3", "relayed"), d
            assert d.summary == ["P", str(len(frame)), "ipv4", "10.7.0.2", "10.7.0.3", "1", "icmp", "8", "4660",
                                 "7"], d.summary

            # A DataMsg longer than a slice arrives in slices, whose reassembly
            # ends the text with one ';' more; the packet relayed is exact.
            big, big_packet = data_msg("g", "alice", "10.7.0.3", icmp_frame("10.7.0.2", "10.7.0.3", 8) + b"x" * 1400)
            send_sliced(a, big)
            got = data_packets(b, 1)
            assert got == [big_packet], (len(got), [len(g) for g in got], len(big_packet))

            # Relaying off, unknown destination, non-member, malformed: dropped
            # (and counted for the sender when it is a member).
            relay.command("relay off")
            send_raw(a, msg)
            relay.command("relay on")
            send_raw(a, data_msg("g", "alice", "10.7.0.77", frame)[0])
            send_raw(a, data_msg("g", "mallory", "10.7.0.3", frame)[0])
            send_raw(a, b"DataMsg;g;alice;10.7.0.3;STUN;000000000;D;alice;P;")
            assert [d for d in raw_datagrams(b, 0.5) if d[15:16] == b"D"] == []
            lab.wait_equal("the relay's counts", lambda: sorted(relay.command("relayed")),
                           sorted(["member g alice 4 0", "member g bob 0 2", "dropped malformed 1",
                                   "dropped nodest 1", "dropped nosender 1", "dropped refused 1"]), 5)
            relay.command("resetcounts")
            assert relay.command("relayed") == []

            # UserQuit: told to the rest of the group only with "quitnotice on".
            relay.command("quitnotice on")
            b.send("UserQuit;g;bob;")
            (_, kind, body, _), _ = a.wait_message("UserQuit")
            assert kind == "R" and body == "UserQuit;bob;", body
            assert not [m for m in c.receive(0.3) if m[2].startswith("UserQuit")]
            assert [m[1] for m in members(relay)] == ["alice", "carol"]
        finally:
            for p in (a, b, c):
                p.close()
        assert relay.close() == 0


def case_relay_answers_every_introduction(build):
    """Two requests of one asker for one target each get their own round:
    two ContactReqs, and two IntroduceAcks, each with the fields of the
    ContactAck that answered it, in order; without ContactAcks two
    unconfirmed IntroduceAcks. ContactReqs and CryptParas held back: the
    asker's DataMsg sent after its request reaches the target before the
    ContactReq."""
    with Loopback(build, "meshwave-relay-standin", ["--listen", "127.0.0.1:0", "--foreign-port", "0"]) as relay:
        port = int(re.search(r"127\.0\.0\.1:(\d+)", relay.ready).group(1))
        a, b = Peer(port), Peer(port)
        try:
            for peer, user in ((a, "alice"), (b, "bob")):
                register(peer, "g", user)
                peer.wait_message("AuthResult")
            requests = ["IntroduceReqByIP;g;alice;10.7.0.3;;x;encrypt;3.4.0;;",
                        "IntroduceReqByName;g;alice;bob;;x;encrypt;3.4.0;;"]

            def named(got, name):
                """The messages named so, each once (a retransmission that
                crossed its acknowledgement comes twice)."""
                first = {}
                for m in got:
                    if m[1] == "R" and m[2].startswith(name + ";"):
                        first.setdefault(m[0], m)
                return [m for _, m in sorted(first.items())]

            def expect_named(peer, name, count):
                """Waits for `count` of them, then takes what else comes within
                a short window, so that an extra one shows."""
                got = peer.collect(lambda g: len(named(g, name)) >= count)
                return named(got + peer.receive(QUIET_WINDOW), name)

            def contact_reqs(count):
                return expect_named(b, "ContactReq", count)

            def introduce_acks(count):
                return [lab.message_fields(m[2]) for m in expect_named(a, "IntroduceAck", count)]

            relay.command("contactwait 5000")
            for r in requests:
                a.send(r)
            assert len(contact_reqs(2)) == 2
            assert introduce_acks(0) == []
            cryptos = ["encrypt:A1:2:C1", "encrypt:A2:2:C2"]
            for n, crypt in enumerate(cryptos):
                b.send("ContactAck;g;bob;alice;OK;%d\\,10.0.0.6\\,;x;%s;3.4.0;;" % (19801 + n, crypt))
            acks = introduce_acks(2)
            assert [(f[5], f[8]) for f in acks] == [("19801,10.0.0.6,", cryptos[0]),
                                                    ("19802,10.0.0.6,", cryptos[1])], acks
            # A ContactAck that nothing waits for any more is only recorded.
            b.send("ContactAck;g;bob;alice;OK;;x;nocrypt;3.4.0;;")
            assert introduce_acks(0) == []

            relay.command("contactwait 300")
            for r in requests:
                a.send(r)
            assert len(contact_reqs(2)) == 2
            acks = introduce_acks(2)
            assert [f[1] + " " + f[8] for f in acks] == ["bob nocrypt"] * 2, acks

            # Held back: the DataMsg sent after the request reaches the
            # target before the ContactReq; a CryptPara passed on waits too.
            relay.command("delay ContactReq 600")
            asked = lab.time.monotonic()
            a.send(requests[1])
            send_raw(a, data_msg("g", "alice", "10.7.0.3", icmp_frame("10.7.0.2", "10.7.0.3", 1))[0])
            got = b.collect(lambda g: [m for m in g if m[2].startswith("ContactReq;")])
            assert lab.time.monotonic() - asked >= 0.6, got
            kinds = [m[1] + m[2].split(";")[0] for m in got if m[1] in "RUD"]
            assert kinds == ["Dalice", "RContactReq"], got
            relay.command("delay CryptPara 600")
            crypt_para = "CryptPara;g;alice;bob;10.7.0.2;128;AB;05;CD;"
            sent = lab.time.monotonic()
            a.send(crypt_para)
            assert [m[2] for m in b.wait_message("CryptPara")[1] if m[1] in "RU"] == [crypt_para]
            assert lab.time.monotonic() - sent >= 0.6
            for bad in ("delay ContactReq x", "delay CryptPara 60001", "delay CryptPara", "delay DataMsg 5", "delay"):
                try:
                    relay.command(bad)
                except RuntimeError as e:
                    assert "usage: delay" in str(e), e
                else:
                    raise AssertionError("%r was accepted" % bad)
        finally:
            a.close()
            b.close()
        assert relay.close() == 0


def members(relay):
    return [tuple(line.split(" ")[:2]) for line in relay.command("members")]


CASES = {
    "index_answers_and_records": (case_index_answers_and_records, 60),
    "relay_login_and_commands": (case_relay_login_and_commands, 90),
    "relay_introductions_relaying_and_quit": (case_relay_introductions_relaying_and_quit, 90),
    "relay_answers_every_introduction": (case_relay_answers_every_introduction, 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES, needs_root=False))
