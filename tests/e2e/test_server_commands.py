#!/usr/bin/env python3
"""The relay server's commands end to end, and what a client does when a peer
vanishes: OverPoint, TM_KickOffYou and KickOutYou "1" end the program (exit
status 0) after UserQuit to every peer, but only from the own server's
address and port and, where the command names a user, only for this one;
KickOutYou "0" is answered with KickOutUsr and, 15 s later, a refreshing
heartbeat. What comes from anywhere else is refused with one line in the log. A peer killed outright is marked unreachable once the sends to it
fail, is asked for again on the re-introduction schedule, and is reached
again when it comes back.

The commands come from the relay stand-in ("send ... own|foreign"): its own
socket is the client's server, its foreign socket another port of the same
host."""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, stays_false, wait_until  # noqa: E402

GROUP = "sc"
OVERPOINT_LINE = r"(?m)^overpoint$"


def quit_logged(client, user):
    return re.search(r"UserQuit, username\[%s\]" % re.escape(user), client.log())


def overpoint_lines(client):
    return len(re.findall(OVERPOINT_LINE, client.stdout()))


# What each command that ends the program is sent as: the harmless variants
# first (each must change nothing), then the one that counts. An OverPoint
# from the own server prints "overpoint" whomever it names; one from anywhere
# else is refused before it can show anything.
KICK_OUT = "KickOutYou;{g};{u};10.200.0.99;19800;ts-other;1;"
TERMINAL_COMMANDS = [
    # (text, harmless (socket, text, prints "overpoint") sends, the text prints "overpoint")
    ("OverPoint;{g};{u};a;b;c;",
     [("foreign", "OverPoint;{g};{u};a;b;c;", False), ("own", "OverPoint;{g};someone;a;b;c;", True)], True),
    ("TM_KickOffYou;", [("foreign", "TM_KickOffYou;", False)], False),
    (KICK_OUT, [("foreign", KICK_OUT, False), ("own", KICK_OUT.replace("{u}", "someone"), False)], False),
]


def case_terminal_commands(build):
    """Per command a lab of three: alice, who gets the command, reaches bob
    and carol directly. The harmless sends leave her running and reachable;
    the real one ends her with status 0, and both peers log her UserQuit."""
    for text, harmless, prints in TERMINAL_COMMANDS:
        name = text.split(";")[0]
        with Lab(build, clients=3, relays=1) as L:
            r1 = L.relays[0]
            vip = L.login_all(GROUP, ["alice", "bob", "carol"])
            a, b, c = L.clients
            for peer in ("bob", "carol"):
                a.wait_ping(vip[peer])
                a.wait_direct(vip[peer], r1)

            printed = 0
            for socket_name, variant, variant_prints in harmless:
                r1.send(GROUP, "alice", variant.format(g=GROUP, u="alice"), foreign=socket_name == "foreign")
                if socket_name == "foreign":
                    a.wait_log(r"Refused %s from %s:%d: taken only from the own server"
                               % (re.escape(name), re.escape(r1.ip), r1.port + 1), 5)
                printed += 1 if variant_prints else 0
                if variant_prints:
                    wait_until("alice to print overpoint", lambda: overpoint_lines(a) == printed, 5)
                stays_false("alice ending after %s from %s" % (name, socket_name),
                            lambda: not a.process.running(), 1.5)
                assert overpoint_lines(a) == printed, (name, socket_name, a.stdout())
                assert b.ping(vip["alice"], count=2, interval=0.1)[1] == 2, (name, socket_name)
            assert not quit_logged(b, "alice") and not quit_logged(c, "alice"), name

            r1.send(GROUP, "alice", text.format(g=GROUP, u="alice"))
            assert a.process.wait_exit(10) == 0, (name, a.process.stderr())
            assert overpoint_lines(a) == (printed + 1 if prints else printed), (name, a.stdout())
            for peer in (b, c):
                peer.wait_log(r"UserQuit, username\[alice\]", 5)


def case_kick_out_notice(build):
    """KickOutYou "0" from the foreign socket changes nothing; from the own
    server it is answered with KickOutUsr (group, user, the other login's
    server id) and, 15 s later, one refreshing heartbeat (HearBeat with the
    flag "1" and no online list); the client stays logged in."""
    with Lab(build, clients=1, relays=1) as L:
        r1 = L.relays[0]
        a = L.login(group=GROUP, user="alice")
        notice = "KickOutYou;%s;alice;10.200.0.99;19800;ts-other;0;" % GROUP

        r1.send(GROUP, "alice", notice, foreign=True)
        a.wait_log(r"Refused KickOutYou from %s:%d: taken only from the own server" % (re.escape(r1.ip), r1.port + 1),
                   5)
        stays_false("KickOutUsr after the foreign notice", lambda: r1.received("KickOutUsr"), 1.5)

        r1.send(GROUP, "alice", notice)
        told = [e for e in r1.sent("KickOutYou") if e.socket == "own"][-1]
        answer = wait_until("KickOutUsr", lambda: r1.received("KickOutUsr"), 5)
        assert [e.fields for e in answer] == [["KickOutUsr", GROUP, "alice", "ts-other"]], answer

        def refreshes():
            return [e for e in r1.received("HearBeat") if e.fields == ["HearBeat", GROUP, "alice", "1"]]
        refresh = wait_until("the refreshing heartbeat", refreshes, 20, interval=0.5)
        assert len(refresh) == 1 and 14500 <= refresh[0].ms - told.ms <= 15000 + lab.late_ms(1500), (told, refresh)
        assert a.process.running(), a.stdout()
        # Only the own server's notice armed a refresh: none follows.
        stays_false("a second refreshing heartbeat", lambda: len(refreshes()) > 1, 2)


# The delay of a re-introduction armed by a second introduction, and of
# every later ask of a chain.
REINTRODUCE_MS = 40000


def relay_now(relay):
    """The relay's clock (ms), as far as its events show it: the clients'
    heartbeats keep them coming twice a second."""
    return max([e.ms for e in relay.events()] or [0])


def case_vanished_peer_reintroduced(build):
    """bob reaches alice and carol directly; both are killed (no UserQuit).
    Once bob's sends to each have failed, his frames for them go through the
    relay (the peer is no longer reachable), and he asks the server by name
    to introduce each again: alice, whose name sorts before his, 20 s after
    the failure, carol 40 s after it, then every 40 s, four times in all.
    Started again with the same identity, both are reached directly again.

    A second introduction of a peer already reached arms a re-introduction
    of its own (after 40 s), and a send failure while that one is pending
    starts no chain: its asks follow the earlier schedule. Such a second
    introduction is the rule while the peers meet. The server sends bob's
    IntroduceAck only once the victim has answered its ContactReq, and the
    victim greets bob at once: its Hellos come straight and usually first,
    so bob records the victim from its Hello and reaches it before his
    IntroduceAck replaces that record. So the victims are killed only once
    those re-introductions have come due while both were still reached
    (they end without asking). The relay passes no frames while the peers
    meet, so that bob's frames cannot reach a victim before its introduction
    and make it ask for bob in turn."""
    users = ["bob", "alice", "carol"]
    first_delay = {"alice": 20000, "carol": 40000}
    with Lab(build, clients=3, relays=1) as L:
        r1 = L.relays[0]
        r1.set_relaying(False)
        # Peers silent for a second get a Hello with every heartbeat check,
        # so the sends to a vanished one start soon.
        vip = L.login_all(GROUP, users, heartBeatToPeersTxInterval=1000)
        b = L.clients[0]
        victims = dict(zip(users[1:], L.clients[1:]))
        for user in victims:
            b.wait_ping(vip[user])
            b.wait_direct(vip[user], r1)

        def path_status(user):  # the console's view of bob's record of the user
            with lab.Console.open(b) as con:
                return con.command("path " + vip[user]).strip()
        assert [path_status(u) for u in victims] == ["%s through" % vip[u] for u in victims]

        def relayed_to(user):  # recorded also while relaying is off
            return [e for e in r1.data_events() if e.user == "bob" and e.dest == vip[user]]

        def asks_for(user):
            return [e for e in r1.received("IntroduceReqByName") if e.fields[1:4] == [GROUP, "bob", user]]

        b_addr = "%s:%d" % (b.ip, 19800)
        for user in victims:
            p = L._spawn("ping " + user, ["ip", "netns", "exec", b.ns, "ping", "-n", "-i", "0.5", vip[user]])
            assert p.running()

        # The re-introductions armed while the peers met come due (40 s after
        # bob's last introduction; the relay's clock) and, the victims being
        # reached, end without a request.
        introduced = [e.ms for e in r1.sent() if e.peer == b_addr and e.name in ("IntroduceAck", "ContactReq")]
        assert introduced, r1.sent()
        due = max(introduced) + REINTRODUCE_MS + 1000
        stays_false("bob asking for a peer he reaches", lambda: any(asks_for(u) for u in victims),
                    max(0, due - relay_now(r1)) / 1000.0)

        r1.clear()
        killed_at = time.monotonic()
        for c in victims.values():
            c.process.send_signal(signal.SIGKILL)
            c.process.wait_exit(5)

        failed = {}
        for user in victims:
            frames = wait_until("bob's frames for %s to go through the relay" % user,
                                lambda: relayed_to(user), 40, interval=0.5)
            # Not before the Hello to it had been sent 30 times, half a second apart.
            assert time.monotonic() - killed_at >= 12, (user, time.monotonic() - killed_at)
            failed[user] = frames[0].ms
            assert path_status(user) == "%s retransmission" % vip[user]
        assert not any(asks_for(u) for u in victims), r1.received("IntroduceReqByName")

        # The schedule: the last ask is carol's fourth, 160 s after her
        # failure; the fifth of either would come 40 s after its fourth.
        end = max(failed[u] + first_delay[u] + 3 * 40000 for u in victims)
        wait_until("the fourth asks", lambda: all(len(asks_for(u)) == 4 for u in victims),
                   (end - min(failed.values())) / 1000.0 + 10, interval=1)
        stays_false("a fifth ask", lambda: any(len(asks_for(u)) > 4 for u in victims), 43)
        for user in victims:
            due = [failed[user] + first_delay[user] + i * 40000 for i in range(4)]
            got = [e.ms for e in asks_for(user)]
            assert all(-1000 <= g - d <= lab.late_ms(2000) for g, d in zip(got, due)), (user, due, got)

        r1.set_relaying(True)
        for user, c in victims.items():
            c.start(GROUP, user, "pw-" + user, heartBeatToPeersTxInterval=1000)
        for user, c in victims.items():
            c.process.wait_output(r"Login Success!", 20)
            b.wait_ping(vip[user])
            b.wait_direct(vip[user], r1)


CASES = {
    "terminal_commands": (case_terminal_commands, 90),
    "kick_out_notice": (case_kick_out_notice, 40),
    "vanished_peer_reintroduced": (case_vanished_peer_reintroduced, 330),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
