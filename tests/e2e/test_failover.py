#!/usr/bin/env python3
"""Failover end to end: the relay stops answering, the client's reliable
sends to it fail, and it logs in to the next server of the index answer;
and when every server of the answer is lost, it asks the index server again
and logs in to a server of the new answer."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

# Another port of r2's host, for a relay that the first answer does not name.
RELAY_BESIDE_PORT = 19010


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


def case_every_listed_server_lost_asks_the_index_again(build):
    with Lab(build) as L:
        c = L.login(group="g7", user="u7")
        r1, r2 = L.relays
        # A server that only the next answer names, on r2's host.
        r3 = L.start_relay_beside(1, RELAY_BESIDE_PORT, 202)
        wait_until("a heartbeat at r1", lambda: r1.received("HearBeat"), 15)
        L.index.set_body("g7", L.relay_list([r3]))
        r1.stop_answering()
        r2.stop_answering()
        # r1 (lost), r1 again and r2 from the list, each login timing out;
        # then the index server once more.
        register = wait_until("a Register at r3", lambda: r3.received("Register"), 150)[0]
        assert register.fields[1:5] == ["g7", "u7", lab.stored_password("pw1"), "0"], register.fields
        wait_until("a heartbeat at r3", lambda: r3.received("HearBeat"), 20)
        assert len(L.index.requests()) == 2, L.index.requests()
        assert c.interrupt() == 0
        assert [q.fields for q in r3.received("UserQuit")] == [["UserQuit", "g7", "u7"]]

CASES = {
    "lost_server_fails_over_to_next": (case_lost_server_fails_over_to_next, 180),
    "every_listed_server_lost_asks_the_index_again": (case_every_listed_server_lost_asks_the_index_again, 240),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
