#!/usr/bin/env python3
"""The index server's answers end to end: only the backup index answering,
a wrong password, no available server, and an answer without a server."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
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


CASES = {
    "only_backup_index_answers": (case_only_backup_index_answers, 90),
    "wrong_password_ends_program": (case_wrong_password_ends_program, 60),
    "no_available_server_stays_idle": (case_no_available_server_stays_idle, 90),
    "answer_without_server_asks_again": (case_answer_without_server_asks_again, 90),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
