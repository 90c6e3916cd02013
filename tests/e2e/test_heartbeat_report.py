#!/usr/bin/env python3
"""The report on the heartbeats, as the relay receives it: only unreliable
heartbeats carry one, as a last field of jsoncpp's compact JSON (its commas
escaped in the message), and each report holds only what changed since the
last one: how many peers the client reaches directly, and its NAT type once
three servers have told it its port (NetRTTTestAck)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

GROUP = "hb"


def reports(relay, user):
    """The reports of the user's heartbeats, oldest first."""
    return [f[5] for _, f in relay.heartbeats(user) if len(f) > 5]


def check_heartbeat_forms(relay, user):
    """Reliable heartbeats carry no report; a report is one JSON object in
    the compact form (no spaces, keys in order), ended by a line feed."""
    beats = relay.heartbeats(user)
    assert beats, relay.received()
    for kind, fields in beats:
        assert (kind == "R" and len(fields) in (4, 5)) or (kind == "U" and len(fields) in (5, 6)), (kind, fields)
        if len(fields) == 6:
            text = fields[5]
            assert json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True) + "\n" == text, text


def case_report_carries_only_changes(build):
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all(GROUP, ["alice", "bob"])
        a = L.clients[0]
        # The first heartbeat (unreliable) without peers: nothing to report
        # yet (the NAT type is undecided, and 0 of 0 peers is where the
        # counts start).
        wait_until("a heartbeat of alice", lambda: r1.heartbeats("alice"), 10, interval=0.5)
        assert r1.heartbeats("alice")[0][0] == "U", r1.heartbeats("alice")
        assert reports(r1, "alice") == [], reports(r1, "alice")

        a.wait_ping(vip["bob"])
        direct = '{"ContactNodeNum":{"Directly":1,"Total":1}}\n'
        wait_until("alice to report bob as reached directly",
                   lambda: direct in reports(r1, "alice"), 20, interval=0.5)
        # Until it is reached the record may be counted once as not reached;
        # after that nothing changes, so nothing more is reported.
        assert reports(r1, "alice")[-1] == direct, reports(r1, "alice")
        online = [f[4] for _, f in r1.heartbeats("alice")]
        assert online[-1] == "bob:1|", online

        # Three servers (here: three sender keys of the one relay) saw the
        # same port: not symmetric, reported alone.
        for key in ("k1", "k2", "k3"):
            r1.net_rtt_ack(GROUP, "alice", key)
        wait_until("alice to report her NAT type", lambda: reports(r1, "alice")[-1] != direct, 15, interval=0.5)
        assert reports(r1, "alice")[-2:] == [direct, '{"NATType":-1}\n'], reports(r1, "alice")
        # The message field as sent: its comma escaped.
        raw = [e.text for e in r1.received("HearBeat") if "ContactNodeNum" in e.text and "alice" in e.text]
        assert raw and raw[-1].endswith(';{"ContactNodeNum":{"Directly":1\\,"Total":1}}\n;'), raw

        # Later heartbeats carry no report at all.
        beats, sent = len(r1.heartbeats("alice")), len(reports(r1, "alice"))
        wait_until("two more heartbeats", lambda: len(r1.heartbeats("alice")) >= beats + 2, 15, interval=0.5)
        assert len(reports(r1, "alice")) == sent, reports(r1, "alice")
        check_heartbeat_forms(r1, "alice")


CASES = {
    "report_carries_only_changes": (case_report_carries_only_changes, 60),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
