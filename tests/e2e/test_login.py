#!/usr/bin/env python3
"""Login end to end: the index request, Register, the login result printed
once, a new login after the own server's ServerQuit (and none after a
foreign one), heartbeats, UserQuit at the end, and the identity of test
mode taken from the command line."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, stays_false, wait_until  # noqa: E402


def case_index_request_register_and_relogin(build):
    with Lab(build) as L:
        c = L.login(group="g1", user="u1", password="pw1")
        r1 = L.relays[0]

        requests = L.index.requests()
        assert len(requests) == 1, requests
        expected = ("GET /group/client_group_ip.php?group_name=g1&user_name=u1&passwd=%s HTTP/1.0\n"
                    "Host:meshwave-index1\n\n" % lab.stored_password("pw1"))
        assert requests[0].text == expected, (requests[0].text, expected)
        assert requests[0].peer.startswith(c.ip + ":"), requests[0].peer

        first = r1.received("Register")[0]
        assert first.type == "R", first
        assert first.peer.startswith(c.ip + ":"), first
        name, group, user, passwd, first_flag, digest, empty, version, lan_id = first.fields
        assert (group, user, passwd) == ("g1", "u1", lab.stored_password("pw1")), first.fields
        assert first_flag == "1", first.fields
        assert re.fullmatch(r"[0-9a-f]{32}", digest), digest
        assert empty == "" and version == "3.4.0", first.fields
        assert lan_id == L.gateway_lan_id(), (lan_id, L.gateway_lan_id())
        c.wait_log(r"Received auth result:AuthResult=Success,InternalIP=10\.7\.0\.2,LogInResultCode=00!", 10)

        # ServerQuit from the own server: a new login, to the same relay (the
        # index answer's list still names it first), without asking the index.
        r1.server_quit("g1", "u1")
        wait_until("a second Register", lambda: len(r1.received("Register")) == 2, 30)
        wait_until("the second AuthResult", lambda: len(r1.sent("AuthResult")) == 2, 10)
        second = r1.received("Register")[1]
        assert second.fields[1:5] == ["g1", "u1", lab.stored_password("pw1"), "0"], second.fields
        assert second.fields[5:] == first.fields[5:], (first.fields, second.fields)
        assert len(L.index.requests()) == 1, L.index.requests()
        wait_until("a heartbeat after the new login",
                   lambda: [e for e in r1.received("HearBeat") if e.n > second.n], 15)
        assert c.stdout().count("Login Success!") == 1, c.stdout()
        assert not L.relays[1].received(), L.relays[1].received()

        # Ctrl-C: a clean end, and the server hears UserQuit.
        assert c.interrupt() == 0, c.process.stderr()[-2000:]
        quits = r1.received("UserQuit")
        assert [q.fields for q in quits] == [["UserQuit", "g1", "u1"]], quits


def case_heartbeats_u_u_r(build):
    with Lab(build) as L:
        L.login(group="g1", user="hb")
        r1 = L.relays[0]
        beats = wait_until("three heartbeats", lambda: r1.received("HearBeat")[:3]
                           if len(r1.received("HearBeat")) >= 3 else None, 40)
        assert [b.type for b in beats] == ["U", "U", "R"], beats
        for b in beats:
            assert b.fields[1:4] == ["g1", "hb", "0"], b.fields
            assert b.peer == r1.received("Register")[-1].peer, (b.peer, r1.received("Register"))


def case_foreign_server_quit_changes_nothing(build):
    with Lab(build) as L:
        c = L.login(group="g1", user="fq")
        r1 = L.relays[0]
        before = len(r1.received("Register"))
        r1.server_quit("g1", "fq", foreign=True)
        sent = wait_until("the foreign ServerQuit to be sent",
                          lambda: [e for e in r1.sent("ServerQuit") if e.socket == "foreign"], 5)[0]
        # Refused before it is handled, with one line.
        c.wait_log(r"Refused ServerQuit from %s:%d: taken only from the own server" % (re.escape(r1.ip), r1.port + 1),
                   10)
        assert "we are in ServerQuitFunc" not in c.log()
        stays_false("a new login after a foreign ServerQuit",
                    lambda: (len(r1.received("Register")) != before or L.relays[1].received("Register")
                             or len(L.index.requests()) != 1), 7)
        wait_until("a heartbeat after the foreign ServerQuit",
                   lambda: [e for e in r1.received("HearBeat") if e.n > sent.n], 15)
        assert c.process.running()
        assert c.interrupt() == 0


def case_test_mode_identity_from_the_command_line(build):
    # The configuration file names another identity; only "-g", "-u" and
    # "-p" count, the password in its stored form. The index answers any
    # group, so that a wrong identity still reaches the relay and shows there.
    with Lab(build) as L:
        c, r1 = L.clients[0], L.relays[0]
        L.index.set_default(L.relay_list())
        c.start("gfile", "ufile", "pw-file", test_mode=("gt", "ut", "pw-t"))
        first = wait_until("a Register", lambda: r1.received("Register"), 30)[0]
        assert first.fields[1:5] == ["gt", "ut", lab.stored_password("pw-t"), "1"], first.fields
        requests = L.index.requests()
        assert len(requests) == 1, requests
        assert requests[0].text.startswith("GET /group/client_group_ip.php?group_name=gt&user_name=ut&passwd=%s "
                                           % lab.stored_password("pw-t")), requests[0].text
        c.process.wait_output(r"Login Success!", 30)
        wait_until("a heartbeat", lambda: r1.received("HearBeat"), 15)
        assert r1.received("HearBeat")[0].fields[1:3] == ["gt", "ut"], r1.received("HearBeat")
        assert c.interrupt() == 0, c.process.stderr()[-2000:]
        assert [q.fields for q in r1.received("UserQuit")] == [["UserQuit", "gt", "ut"]], r1.received("UserQuit")


CASES = {
    "index_request_register_and_relogin": (case_index_request_register_and_relogin, 120),
    "heartbeats_u_u_r": (case_heartbeats_u_u_r, 90),
    "foreign_server_quit_changes_nothing": (case_foreign_server_quit_changes_nothing, 90),
    "test_mode_identity_from_the_command_line": (case_test_mode_identity_from_the_command_line, 90),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
