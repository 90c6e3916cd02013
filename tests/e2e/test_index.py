#!/usr/bin/env python3
"""The index server's answers end to end: only the backup index answering,
a wrong password, no available server, and an answer without a server; and
a query whose look-ups of the index hosts hang on a name server that never
answers, while the client's loop keeps serving its peer."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import GATEWAY, Lab, stays_false, wait_until  # noqa: E402


def case_only_backup_index_answers(build):
    # meshwave-index1 names the gateway, where nothing listens on port 80.
    with Lab(build, index1=GATEWAY) as L:
        c = L.login(group="g2", user="u2", password="pw2")
        requests = L.index.requests()
        assert len(requests) == 1, requests
        expected = ("GET /group/client_group_ip.php?group_name=g2&user_name=u2&passwd=%s HTTP/1.0\n"
                    "Host:meshwave-index2\n\n" % lab.stored_password("pw2"))
        assert requests[0].text == expected, (requests[0].text, expected)
        c.wait_log(r"Can not connect to main index server, try backup index server:10\.200\.0\.1/80", 10)
        assert c.interrupt() == 0


def case_wrong_password_ends_program(build):
    with Lab(build) as L:
        L.index.set_body("g3", "x;01;")
        c = L.clients[0].start("g3", "u3", "wrong")
        status = c.process.wait_exit(20)
        assert status == 0, (status, c.process.stderr()[-2000:])
        assert "Wrong username or password!\n" in c.stdout(), c.stdout()
        assert len(L.index.requests()) == 1, L.index.requests()
        assert not any(r.received("Register") for r in L.relays)


def case_no_available_server_stays_idle(build):
    with Lab(build) as L:
        L.index.set_body("g4", "x;02;")
        c = L.clients[0].start("g4", "u4", "pw4")
        c.process.wait_output(r"No available server for your group!\n", 15)
        stays_false("a Register, a second index query or the end of the program",
                    lambda: ([r.name for r in L.relays if r.received("Register")] or len(L.index.requests()) > 1
                             or not c.process.running()), 15)
        assert c.interrupt() == 0


def case_answer_without_server_asks_again(build):
    with Lab(build) as L:
        L.index.set_body("g5", "x;00;")
        c = L.clients[0].start("g5", "u5", "pw5")
        c.process.wait_output(r"Contact current login server and index server failed!\n\n", 15)
        c.wait_log(r"Contact current login server and index server failed!", 10)
        assert not any(r.received("Register") for r in L.relays)
        # The next query, about 10 s later, gets servers and logs in.
        L.index.set_body("g5", L.relay_list())
        wait_until("a Register after the second query", lambda: L.relays[0].received("Register"), 30)
        first, second = L.index.requests()[:2]
        assert 9000 <= second.ms - first.ms <= 20000, (first, second)
        c.process.wait_output(r"Login Success!", 15)
        assert c.interrupt() == 0


def greetings_from(capture, client, user):
    """The Hellos that a capture saw leave the client."""
    out = []
    for line in capture.stdout().splitlines():
        words = line.split(" ")
        if len(words) == 3 and words[0].startswith(client.ip + ":"):
            payload = bytes.fromhex(words[2])
            if (";Hello;%s;" % user).encode() in payload:
                out.append(payload)
    return out


def case_loop_serves_while_index_lookups_hang(build):
    # alice's index answer names r1 alone: her second search after a
    # ServerQuit finds the list used up and asks the index server, whose
    # names then go to a name server that never answers (a sink on port 53).
    with Lab(build, clients=2) as L:
        group = "g8"
        r1 = L.relays[0]
        alice, bob = L.clients
        L.index.set_user_body(group, "alice", L.relay_list([r1]))
        # Greetings with every heartbeat check; the query's own waits long.
        keys = {"heartBeatToPeersTxInterval": 0, "IndexSrvTimerOut": 30}
        vip = L.login_all(group, ["alice", "bob"], keys_by_user={"alice": keys})
        bob.wait_direct(vip["alice"], r1)

        names = udp_probe.start_sink(L, alice, "127.0.0.1:53")
        L.rewrite_names(alice, {}, "attempts:1 timeout:30")
        r1.server_quit(group, "alice")
        wait_until("alice's second Register", lambda: len([e for e in r1.received("Register")
                                                          if e.fields[2] == "alice"]) == 2, 20)
        wait_until("alice logged in again", lambda: alice.log().count("Received auth result") >= 2, 20)
        # A login starts the peer relations over.
        bob.wait_direct(vip["alice"], r1)
        r1.server_quit(group, "alice")
        wait_until("a look-up of meshwave-index1",
                   lambda: any(b"meshwave-index1" in p for p in udp_probe.sink_payloads(names)), 20)

        # While the look-ups hang: the peer's pings pass, the heartbeat
        # check greets the peer, and SIGINT ends the client at once.
        port = int(next(m[3] for m in r1.members() if m[1] == "alice").split(":")[1])
        capture = udp_probe.start_capture(L, alice, lab.scaled(20), port)
        sent, got, out = bob.ping(vip["alice"], count=5, interval=0.2)
        assert got == sent == 5, out
        wait_until("a Hello from alice to bob", lambda: greetings_from(capture, alice, "alice"), 12)
        assert not re.search(r"m_IndexSrvAddress.set failed", alice.log()), "the look-ups ended already"
        assert alice.interrupt(timeout=1) == 0


CASES = {
    "only_backup_index_answers": (case_only_backup_index_answers, 90),
    "wrong_password_ends_program": (case_wrong_password_ends_program, 60),
    "no_available_server_stays_idle": (case_no_available_server_stays_idle, 90),
    "answer_without_server_asks_again": (case_answer_without_server_asks_again, 90),
    "loop_serves_while_index_lookups_hang": (case_loop_serves_while_index_lookups_hang, 120),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
