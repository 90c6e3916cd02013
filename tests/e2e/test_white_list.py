#!/usr/bin/env python3
"""The white list of the login answer end to end: the relay's AuthResult
carries, in its extra info, the virtual addresses alice may send to. Her
frames to bob, who is on the list, pass both ways; her frames to carol, who
is not, are dropped before they leave: carol's pings get no answer, alice's
pings to her neither, and alice never even asks the server about her."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

GROUP = "wl"


def extra_info(allowed):
    """The extra-info text: four fields not read by the client, then the
    JSON white list; every field ends with "|"."""
    ips = ",".join('"%s"' % ip for ip in allowed)
    return 'f1|f2|f3|f4|{"WhiteList":{"%s":{"alice":{"IPs":[%s]}}}}|' % (GROUP, ips)


def case_white_list_limits_destinations(build):
    with Lab(build, clients=3, relays=1) as L:
        r1 = L.relays[0]
        alice, bob, carol = L.clients
        L.index.set_body(GROUP, L.relay_list())
        vip = {}
        for c, user in ((bob, "bob"), (carol, "carol")):
            c.start(GROUP, user, "pw-" + user)
            c.process.wait_output(r"Login Success!", 20)
            vip[user] = c.wait_tap()
        # Two entries, so that the list's comma travels escaped in AuthResult.
        text = extra_info([vip["bob"], "10.7.0.250"])
        r1.command("extra " + text)
        alice.start(GROUP, "alice", "pw-alice")
        alice.process.wait_output(r"Login Success!", 20)
        vip["alice"] = alice.wait_tap()
        auth = [e for e in r1.sent("AuthResult") if e.peer.startswith(alice.ip + ":")]
        assert auth and auth[-1].fields[14] == text, auth

        alice.wait_ping(vip["bob"])
        bob.wait_ping(vip["alice"], timeout=5)

        # carol's requests reach alice, but alice's replies are dropped.
        sent, got, out = carol.ping(vip["alice"], count=5, interval=0.2)
        assert sent == 5 and got == 0, out
        assert [e for e in r1.data_events() if e.user == "carol" and e.dest == vip["alice"]], r1.data_events()
        r1.clear()
        sent, got, out = alice.ping(vip["carol"], count=5, interval=0.2)
        assert sent == 5 and got == 0, out
        assert not [e for e in r1.data_events() if e.user == "alice" and e.dest == vip["carol"]], r1.data_events()
        assert not [e for e in r1.received("IntroduceReqByIP") if e.fields[2:4] == ["alice", vip["carol"]]], \
            r1.received()
        # bob, on the list, still gets every answer.
        sent, got, out = alice.ping(vip["bob"], count=5, interval=0.1)
        assert (sent, got) == (5, 5), out


CASES = {
    "white_list_limits_destinations": (case_white_list_limits_destinations, 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
