#!/usr/bin/env python3
"""Failover end to end: the relay stops answering, the client's reliable
sends to it fail, and it logs in to the next server of the index answer."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402


def case_lost_server_fails_over_to_next(build):
    with Lab(build) as L:
        c = L.login(group="g6", user="u6")
        r1, r2 = L.relays
        wait_until("a heartbeat at r1", lambda: r1.received("HearBeat"), 15)
        r1.stop_answering()
        # A reliable heartbeat is given up after 30 sends; the list of the
        # first answer then names r1 once more (its login times out) and r2.
        register = wait_until("a Register at r2", lambda: r2.received("Register"), 90)[0]
        assert register.fields[1:5] == ["g6", "u6", lab.stored_password("pw1"), "0"], register.fields
        wait_until("a heartbeat at r2", lambda: r2.received("HearBeat"), 20)
        assert len(L.index.requests()) == 1, L.index.requests()
        assert c.stdout().count("Login Success!") == 1, c.stdout()
        assert c.interrupt() == 0
        assert [q.fields for q in r2.received("UserQuit")] == [["UserQuit", "g6", "u6"]]


CASES = {
    "lost_server_fails_over_to_next": (case_lost_server_fails_over_to_next, 180),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
