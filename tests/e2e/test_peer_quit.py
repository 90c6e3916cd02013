#!/usr/bin/env python3
"""A peer that quits (Ctrl-C) leaves the other's peer table: the other logs
the UserQuit it received, the relay no longer lists the peer, and the other's
next frame to the peer's address asks the server for an introduction again
(it has no record of the peer any more) instead of going straight out."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402


def case_quit_removes_the_peer(build):
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("pq", ["alice", "bob"])
        a, b = L.clients
        a.wait_ping(vip["bob"])

        # Both sides know each other: pings pass without the relay.
        def direct():
            r1.reset_counts()
            return a.ping(vip["bob"], count=3, interval=0.1)[1] == 3 and not r1.relayed()[0]
        wait_until("pings that do not use the relay", direct, 20, interval=0.5)

        assert a.interrupt() == 0, a.process.stderr()[-2000:]
        b.wait_log(r"UserQuit, username\[alice\]", 10)
        assert "alice" not in [m[1] for m in r1.members()], r1.members()
        quit_at = r1.events()[-1].n

        def asked_again():
            b.ping(vip["alice"], wait=1)
            return [e for e in r1.received("IntroduceReqByIP")
                    if e.n > quit_at and e.fields[1:4] == ["pq", "bob", vip["alice"]]]
        wait_until("bob to ask for alice's address again", asked_again, 25, interval=0)
        naks = [e for e in r1.sent("IntroduceNak") if e.n > quit_at]
        assert naks and naks[0].fields[1:] == [vip["alice"], "no such user", "0"], naks
        relayed = [e for e in r1.data_events() if e.n > quit_at]
        assert relayed and all(e.outcome == "nodest" for e in relayed), relayed


CASES = {
    "quit_removes_the_peer": (case_quit_removes_the_peer, 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
