#!/usr/bin/env python3
"""meshwave32 beside meshwave end to end: the i386 program (under qemu-i386)
and the x86-64 one log in to the relay stand-in, are introduced to each
other, greet each other and ping between their virtual addresses, first
while the relay introduces them, then directly. What meshwave32 sends on the
way carries its version "3.3.0" and its heartbeats carry no report.

meshwave32 writes its daily log under /tmp/vexnet_log/ and its text ring's
key file to /run: it runs in a mount namespace of its own with fresh tmpfs on
/tmp and /run, so none of that reaches the host's."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

PROGRAM32 = os.path.join("meshwave32", "meshwave32")
VERSION32, VERSION = "3.3.0", "3.4.0"
# Under emulation meshwave32 takes longer to start and to answer.
SLOW = 60


def start_meshwave32(client, group, user, password, **keys):
    """Client.start for meshwave32: the same configuration, the program run
    by qemu-i386 in the client's namespace, behind private /tmp and /run (the
    configuration is copied into the new /run first, as /tmp is covered)."""
    qemu = shutil.which("qemu-i386")
    assert qemu, "qemu-i386 not found (scripts/install-deps.sh installs qemu-user)"
    keys.setdefault("LocalPortOffset", 1000 * client.lab.clients.index(client))
    with open(client.config_path, "wb") as f:
        f.write(lab.client_config(group, user, password, **keys).encode("latin-1"))
    # The tree and the build (the program and its i386 libraries) may lie
    # below /tmp themselves: they are bound aside and back over the new /tmp.
    script = ('mount -t tmpfs tmpfs /run && cp "$1" /run/meshwave32.conf && '
              'mkdir /run/tree /run/build && mount --bind "$4" /run/tree && mount --bind "$5" /run/build && '
              'mount -t tmpfs tmpfs /tmp && mkdir -p "$4" "$5" && '
              'mount --bind /run/tree "$4" && mount --bind /run/build "$5" && '
              'exec "$2" "$3" -f /run/meshwave32.conf')
    tree = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    build = os.path.abspath(client.lab.build)
    argv = ["ip", "netns", "exec", client.ns, "unshare", "--ipc", "--mount", "--propagation", "private",
            "sh", "-c", script, "meshwave32", client.config_path, qemu, os.path.join(build, PROGRAM32), tree, build]
    client.process = client.lab._spawn("meshwave32 " + client.tag, argv)
    return client


def from_user(events, user):
    """The events whose message names `user` as its sender (field 2)."""
    return [e for e in events if len(e.fields) > 2 and e.fields[2] == user]


def case_meshwave32_and_meshwave_ping_each_other(build):
    with Lab(build, clients=2, relays=1) as L:
        r1 = L.relays[0]
        old, new = L.clients  # old: meshwave32 (alice), new: meshwave (bob)
        L.index.set_body("mix", L.relay_list())
        start_meshwave32(old, "mix", "alice", "pw-alice")
        new.start("mix", "bob", "pw-bob")
        for c in (old, new):
            c.process.wait_output(r"Login Success!", SLOW)
        vip = {"alice": old.wait_tap(SLOW), "bob": new.wait_tap(SLOW)}

        # meshwave asks for meshwave32 first, which answers the server's
        # ContactReq; then meshwave32 asks for an address nobody holds.
        new.wait_ping(vip["alice"], SLOW)
        old.wait_ping(vip["bob"], SLOW)
        stranger = ".".join(vip["alice"].split(".")[:3] + ["250"])
        old.ping(stranger)
        wait_until("meshwave32 to ask for %s" % stranger,
                   lambda: [e for e in from_user(r1.received("IntroduceReqByIP"), "alice")
                            if e.fields[3] == stranger], SLOW)

        received = r1.received()
        for user, version in (("alice", VERSION32), ("bob", VERSION)):
            register = from_user(r1.received("Register"), user)
            assert register and all(e.fields[7] == version for e in register), register
        checks = (("IntroduceReqByIP", "bob", vip["alice"], 7, VERSION),
                  ("ContactAck", "alice", "bob", 8, VERSION32),
                  ("IntroduceReqByIP", "alice", stranger, 7, VERSION32))
        for name, user, about, at, version in checks:
            sent = [e for e in from_user(r1.received(name), user) if e.fields[3] == about]
            assert sent and all(e.fields[at] == version for e in sent), (name, user, received)

        # Once they have greeted each other the pings go directly: the relay
        # passes no DataMsg between them.
        def quiet_round():
            r1.reset_counts()
            for src, dst in ((old, vip["bob"]), (new, vip["alice"])):
                if src.ping(dst, count=3, interval=0.2, wait=2)[1] != 3:
                    return False
            return r1.relayed() == ({}, {})
        wait_until("pings without a DataMsg", quiet_round, SLOW, interval=0.5)
        r1.set_relaying(False)
        for src, dst in ((old, vip["bob"]), (new, vip["alice"])):
            sent, got, out = src.ping(dst, count=5, interval=0.2, wait=2)
            assert (sent, got) == (5, 5), out

        # Heartbeats: meshwave32's carry no report, even with a direct peer.
        wait_until("unreliable heartbeats of both",
                   lambda: all(any(e.type == "U" for e in from_user(r1.received("HearBeat"), u))
                               for u in ("alice", "bob")), SLOW)
        beats = [e for e in from_user(r1.received("HearBeat"), "alice") if e.type == "U"]
        assert all(len(e.fields) == 5 for e in beats), beats

        assert old.interrupt(SLOW) == 0, old.process.stderr()[-2000:]
        assert new.interrupt() == 0, new.process.stderr()[-2000:]


CASES = {
    "meshwave32_and_meshwave_ping_each_other": (case_meshwave32_and_meshwave_ping_each_other, 300),
}

if __name__ == "__main__":
    program = None
    for i, arg in enumerate(sys.argv):
        if arg == "--build" and i + 1 < len(sys.argv):
            program = os.path.join(sys.argv[i + 1], PROGRAM32)
    if program is not None and not os.path.exists(program):
        print("SKIPPED: no %s (built with MESHWAVE_WITH_MESHWAVE32)" % program, flush=True)
        sys.exit(lab.SKIP_EXIT)
    sys.exit(lab.run_cases(CASES))
