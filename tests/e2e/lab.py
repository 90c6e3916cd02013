#!/usr/bin/env python3
"""End-to-end lab for meshwave: network namespaces, the stand-in servers and
meshwave clients, with waiting by polling and clean-up on every exit.

The lab of one case (all names begin with "mwe2e<pid>-<n>-": the pid of the
Python process that made them and the number of the lab within it, so that
what one case could not remove never stands in the way of the next):

    <prefix>br    bridge br0, 10.200.0.254/24: the clients' default gateway
    <prefix>idx   10.200.0.1   meshwave-index-standin on port 80
    <prefix>r1    10.200.0.2   meshwave-relay-standin on UDP 19000 (foreign 19001),
                               virtual addresses 10.7.0.2 upward
    <prefix>r2    10.200.0.3   a second relay stand-in, likewise, 10.7.0.102 upward
                  (start_relay_beside adds a relay stand-in on the host of
                  another, its IP and another port)
    <prefix>c1..  10.200.0.11, .12, ...  clients; their veth is "eth0",
                  default route via 10.200.0.254, and /etc/netns/<ns>/hosts
                  maps meshwave-index1 and meshwave-index2
    <prefix>c1nat a client's NAT router, when the lab puts that client behind
                  one: the router has the client's bridge address, the client
                  sits at 10.201.<n>.2 behind it (inner_ips= gives it another
                  address; the router's LAN is then that address's /24, at
                  .1). natted= gives a router that masquerades with a random
                  port for each new flow (a "symmetric" NAT); home_natted= one
                  that keeps the client's port, as home routers do (see
                  HomeNat). The router's LAN side is a bridge, so that more
                  hosts can join the client's LAN (add_lan_host), and more
                  clients (lan_of=: no router of their own, the next address
                  of that LAN, .3 and up, unless inner_ips= names one).
                  move_to_lan carries a client to another router's LAN
    <prefix>c1h1..  such hosts: no meshwave, only what a test runs there

Every server sits in a namespace of its own, so that its address is the only
one there and its replies leave from it. Every process runs in an IPC
namespace of its own (unshare --ipc), since the log ring's key is fixed.

The harness itself stays in the host's namespace: socket_in makes a socket
inside a lab namespace, and Console uses one to reach a client's local
console on 127.0.0.1:60000 there.

Used by the tests/e2e/test_*.py programs (one ctest test each) and by the
README's demo:

    python3 tests/e2e/lab.py demo --build build/release   # ping across a lab, then remove it
    python3 tests/e2e/lab.py demo --keep ...               # and keep the lab until Ctrl-C
    python3 tests/e2e/lab.py ctl SOCKET COMMAND...         # a stand-in command

Every deadline of the harness (waits, case deadlines, command time-outs)
is multiplied by one factor, MESHWAVE_TIME_FACTOR: 1 by default, 3 under
CI=true (see TIME_FACTOR). Windows in which something must NOT happen
(stays_false) are product periods and do not scale.

Standard library only. Needs root (network namespaces); test programs skip
without it (exit status 77), except under CI=true, where that is a failure.
"""

import argparse
import ctypes
import hashlib
import itertools
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SKIP_EXIT = 77
PREFIX_TAG = "mwe2e"
GATEWAY = "10.200.0.254"
BRIDGE_MAC = "02:00:0a:c8:00:fe"
INDEX_IP = "10.200.0.1"
RELAY_IPS = ("10.200.0.2", "10.200.0.3")
RELAY_PORT = 19000
# Each relay hands out virtual addresses of its own (10.7.0.2 up, 10.7.0.102
# up), so that members of different servers can meet.
RELAY_FIRST_HOSTS = (2, 102)
FIRST_CLIENT_HOST = 11
TAP_NAME = "vexNet"
INDEX_HOSTS = ("meshwave-index1", "meshwave-index2")
# Short intervals keep the whole set quick: a heartbeat check runs every 5 s
# and sends when 0 whole seconds have passed, a login waits 3 s, an index
# connection 1 s.
FAST_CONFIG = {
    "heartBeatTxInterval": 500,
    "loginTimerout": 3000,
    "IndexSrvTimerOut": 1,
    "LocalPortOffset": 0,
}


def _time_factor():
    """The one factor by which every deadline of the e2e tests and of the
    process tests grows. CI's default of 3: with factor 1, cases overran
    their deadlines by up to 1.4 times on an 8-core machine kept at a load of
    about 30 by other builds, and CI may run on 2 cores beside other work;
    3 leaves about twice the worst overrun seen. A deadline only bounds how
    long a broken run takes (every wait polls), so a large factor costs
    nothing while the tests pass."""
    text = os.environ.get("MESHWAVE_TIME_FACTOR", "")
    if text == "":
        return 3.0 if os.environ.get("CI") == "true" else 1.0
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= 100:
        raise SystemExit("MESHWAVE_TIME_FACTOR must be a number above 0 and at most 100, not %r" % text)
    return value


TIME_FACTOR = _time_factor()


def scaled(seconds):
    """A deadline of `seconds` on an idle machine, as it holds here."""
    return seconds * TIME_FACTOR


def late_ms(ms):
    """How late (ms) a product timer may be seen to fire where an idle
    machine allows `ms`: a busy one may run the program's loop later, never
    earlier, so only this side of a tolerance grows."""
    return ms * TIME_FACTOR


class Interrupted(Exception):
    """SIGINT or SIGTERM arrived: unwind so that every finally block runs."""


class CaseTimeout(Exception):
    """A test case ran past its own deadline."""


# ---------------------------------------------------------------------------
# Waiting


def wait_until(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns something true; that value is returned.
    Fails with `what` in the message when `timeout` seconds (scaled) pass
    first."""
    limit = scaled(timeout)
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (limit, what))
        time.sleep(interval)


def wait_equal(what, get, expected, timeout, interval=0.1):
    """Polls get() until it returns `expected`; fails when `timeout` seconds
    (scaled) pass first, showing the last value."""
    last = []

    def equal():
        last[:] = [get()]
        return last[0] == expected
    try:
        wait_until(what, equal, timeout, interval)
    except AssertionError as e:
        raise AssertionError("%s: last %r, expected %r" % (e, last[0], expected)) from None
    return last[0]


def stays_false(what, predicate, duration, interval=0.2):
    """Checks for `duration` seconds that predicate stays false (the only way
    to see that something does not happen); fails as soon as it turns true.
    Not scaled: the window is a period of the product (a timer, a repeat),
    and a slow machine can only make the check see less, never fail it."""
    end = time.monotonic() + duration
    while time.monotonic() < end:
        value = predicate()
        if value:
            raise AssertionError("%s happened: %r" % (what, value))
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Texts


def unescape(text):
    """Reverses the stand-ins' escaping ("\\\\" and "\\xNN") into a str whose
    characters are the bytes (latin-1)."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and text.startswith("\\\\", i):
            out.append("\\")
            i += 2
        elif c == "\\" and re.match(r"\\x[0-9a-fA-F]{2}", text[i:i + 4]):
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        else:
            out.append(c)
            i += 1
    return "".join(out)


def message_fields(text):
    """Splits a message text ("Name;f1;f2;...;") at its unescaped ';' and
    drops the escaping backslashes; the name is element 0."""
    fields, cur, escaped = [], [], False
    for c in text:
        if escaped:
            cur.append(c)
            escaped = False
        elif c == "\\":
            escaped = True
        elif c == ";":
            fields.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    if cur:
        fields.append("".join(cur))
    return fields


def stored_password(password):
    """The form the configuration keeps: 0x01 and the MD5 in lower-case hex."""
    return "\x01" + hashlib.md5(password.encode()).hexdigest()


def client_config(group, user, password, **keys):
    """Configuration file text for a client: the identity, the fast timing of
    FAST_CONFIG, then `keys` (which may replace any of them)."""
    values = {"groupname": group, "username": user, "passwd": stored_password(password)}
    values.update(FAST_CONFIG)
    values.update(keys)
    return "".join("%s=%s\n" % (k, v) for k, v in values.items())


# ---------------------------------------------------------------------------
# Processes

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A harness killed outright (ctest's time-out) takes its children along.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def run(argv, check=True):
    """Runs a short command; its standard output, or an error with stderr."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=scaled(30))
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                   r.stderr.decode("latin-1").strip()))
    return r.stdout.decode("latin-1")


class Process:
    """A program started in the background whose output is collected as it
    arrives. Stopped by its pid only."""

    def __init__(self, name, argv, cwd=None):
        self.name = name
        self.argv = argv
        self._lock = threading.Lock()
        self._out = []
        self._err = []
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, cwd=cwd, preexec_fn=_die_with_parent)
        self.pid = self.popen.pid
        self._readers = [threading.Thread(target=self._collect, args=(self.popen.stdout, self._out), daemon=True),
                         threading.Thread(target=self._collect, args=(self.popen.stderr, self._err), daemon=True)]
        for t in self._readers:
            t.start()

    def _collect(self, stream, into):
        for raw in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                into.append(raw.decode("latin-1"))

    def stdout(self):
        with self._lock:
            return "".join(self._out)

    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def running(self):
        return self.popen.poll() is None

    def wait_output(self, pattern, timeout):
        """Waits until standard output matches the regular expression."""
        return wait_until("%s to print %r" % (self.name, pattern),
                          lambda: re.search(pattern, self.stdout()), timeout)

    def wait_exit(self, timeout):
        """Waits (`timeout` s, scaled) for the program to end by itself; its
        exit status."""
        try:
            return self.popen.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.0f s" % (self.name, scaled(timeout))) from None

    def send_signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGTERM, grace=5):
        """Ends the program (sig, then SIGKILL after `grace` s, scaled); its
        status."""
        if self.running():
            try:
                os.kill(self.pid, sig)
                self.popen.wait(timeout=scaled(grace))
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(timeout=scaled(10))
            except ProcessLookupError:
                pass
        for t in self._readers:
            t.join(timeout=2)
        return self.popen.wait()


# ---------------------------------------------------------------------------
# Stand-ins


def control(path, line, timeout=10):
    """Sends one command to a stand-in's control socket; the reply lines
    (each read waits `timeout` s, scaled)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(scaled(timeout))
        s.connect(path)
        s.sendall(line.encode("latin-1") + b"\n")
        buf = b""
        while not (buf == b".\n" or buf.endswith(b"\n.\n")):
            data = s.recv(65536)
            if not data:
                raise RuntimeError("control channel %s closed during %r" % (path, line))
            buf += data
    lines = buf.decode("latin-1").split("\n")[:-2]
    if lines and lines[0].startswith("error"):
        raise RuntimeError("%s: %r -> %s" % (path, line, lines[0]))
    return lines


class Event:
    """One line of a stand-in's "events": number, milliseconds, kind and the
    kind's words; `text` is the unescaped message text or request bytes."""

    def __init__(self, line):
        n, ms, self.kind, rest = (line.split(" ", 3) + [""])[:4]
        self.n, self.ms = int(n), int(ms)
        self.type = self.peer = self.socket = self.mode = None
        self.group = self.user = self.dest = self.outcome = None
        self.summary = []
        self.text = ""
        if self.kind in ("rx", "tx", "txrefused"):
            self.type, self.peer, self.socket, text = (rest.split(" ", 3) + [""])[:4]
            self.text = unescape(text)
        elif self.kind == "request":
            self.peer, self.mode, text = (rest.split(" ", 2) + [""])[:3]
            self.text = unescape(text)
        elif self.kind == "txfail":
            self.peer, self.socket = (rest.split(" ", 1) + [""])[:2]
        elif self.kind == "data":
            words = rest.split(" ")
            (self.type, self.peer, self.socket, self.group, self.user, self.dest,
             self.outcome) = (words + [""] * 7)[:7]
            self.group, self.user, self.dest = unescape(self.group), unescape(self.user), unescape(self.dest)
            self.summary = words[7:]
        self.fields = message_fields(self.text) if self.kind in ("rx", "tx", "txrefused") else []
        self.name = self.fields[0] if self.fields else None

    def __repr__(self):
        return "Event(%d %d %s %s %s %r)" % (self.n, self.ms, self.kind, self.type, self.peer, self.text)


class Standin:
    """A running stand-in server and its control socket."""

    def __init__(self, name, process, control_path, ready_line):
        self.name = name
        self.process = process
        self.control_path = control_path
        self.ready_line = ready_line

    def command(self, line):
        return control(self.control_path, line)

    def events(self):
        return [Event(line) for line in self.command("events")]

    def clear(self):
        self.command("clear")


class IndexStandin(Standin):
    def set_body(self, group, body):
        self.command("body %s %s" % (group, body))

    def set_default(self, body):
        self.command("default " + body)

    def set_user_body(self, group, user, body):
        """A body for one user of the group, before the group's own."""
        self.command("userbody %s %s %s" % (group, user, body))

    def raw(self, reply):
        self.command("raw " + reply)

    def silent(self):
        self.command("silent")

    def normal(self):
        self.command("normal")

    def requests(self):
        return [e for e in self.events() if e.kind == "request"]


class RelayStandin(Standin):
    def __init__(self, name, process, control_path, ready_line, ip, port):
        Standin.__init__(self, name, process, control_path, ready_line)
        self.ip, self.port = ip, port

    def received(self, name=None):
        """Messages received, oldest first, optionally only those named."""
        return [e for e in self.events() if e.kind == "rx" and (name is None or e.name == name)]

    def sent(self, name=None):
        return [e for e in self.events() if e.kind == "tx" and (name is None or e.name == name)]

    def introduction_requests(self, asker, *keys):
        """The asker's IntroduceReqByName and IntroduceReqByIP received, for
        any of `keys` (user names or virtual addresses)."""
        return [e for e in self.events() if e.kind == "rx" and e.name in ("IntroduceReqByName", "IntroduceReqByIP")
                and e.fields[2:3] == [asker] and e.fields[3:4] and e.fields[3] in keys]

    def members(self):
        """(group, user, virtual IP, "ip:port", ms since heard) per member."""
        out = []
        for line in self.command("members"):
            g, u, vip, addr, ms = line.split(" ")
            out.append((unescape(g), unescape(u), vip, addr, int(ms)))
        return out

    def fail(self, code, count=1, message=""):
        self.command("fail %s %d %s" % (code, count, message))

    def server_quit(self, group, user, foreign=False):
        self.command("serverquit %s %s %s" % (group, user, "foreign" if foreign else "own"))

    def send(self, group, user, text, reliable=True, foreign=False):
        self.command("send %s %s %s %s %s" % (group, user, "R" if reliable else "U",
                                             "foreign" if foreign else "own", text))

    def data_events(self):
        """The DataMsgs received, oldest first (Event kind "data")."""
        return [e for e in self.events() if e.kind == "data"]

    def relayed(self):
        """DataMsg counters: {(group, user): (from it, to it)} and
        {outcome: count} of the dropped ones."""
        members, dropped = {}, {}
        for line in self.command("relayed"):
            words = line.split(" ")
            if words[0] == "member":
                members[(unescape(words[1]), unescape(words[2]))] = (int(words[3]), int(words[4]))
            else:
                dropped[words[1]] = int(words[2])
        return members, dropped

    def reset_counts(self):
        self.command("resetcounts")

    def set_relaying(self, on):
        self.command("relay " + ("on" if on else "off"))

    def set_rank(self, rank):
        """The rank of the next successful logins (AuthResult field 12)."""
        self.command("rank %d" % rank)

    def add_remote(self, group, user, vip, addr, server):
        """Makes a member of another server known: its virtual address, its
        external "ip:port" and its server's "ip:port"."""
        self.command("remote %s %s %s %s %s" % (group, user, vip, addr, server))

    def path_delay(self, ms):
        """Every path-test message this server sends waits `ms` first."""
        self.command("pathdelay %d" % ms)

    def hold_back(self, name, ms):
        """Every ContactReq this server sends, or CryptPara it passes on
        (`name`), waits `ms` first."""
        self.command("delay %s %d" % (name, ms))

    def net_rtt_ack(self, group, user, key, msg_id="1"):
        """A NetRTTTestAck from sender `key` telling the user the address
        under which this server saw it."""
        self.command("netrtt %s %s %s %s" % (group, user, key, msg_id))

    def heartbeats(self, user):
        """The user's periodic HearBeats, oldest first: (type letter, fields),
        fields[4] the online list and fields[5], when present, the report."""
        return [(e.type, e.fields) for e in self.received("HearBeat") if e.fields[2:3] == [user]]

    def contact_from_asker(self, on):
        """Whether this server sends the ContactReq for a member of another
        server itself (that server passes the ContactAck back)."""
        self.command("contactfromasker " + ("on" if on else "off"))

    def stop_answering(self):
        self.command("stop")

    def start_answering(self):
        self.command("start")


class Client:
    """One meshwave in its namespace."""

    def __init__(self, lab, ns, ip, tag, bridge_port=None):
        self.lab, self.ns, self.ip, self.tag = lab, ns, ip, tag
        self.bridge_port = bridge_port or "p-" + tag  # the bridge port its traffic passes
        self.process = None
        self.follower = None
        self.config_path = os.path.join(lab.tmp, tag + ".conf")
        self.program = None  # the meshwave it runs; None: the lab's build

    def start(self, group, user, password, test_mode=None, **keys):
        """Writes the client's configuration file and runs meshwave with it.
        `test_mode`, a (group, user, password) triple, runs it in test mode
        instead ("-t" with "-g", "-u" and "-p"): the file's identity is then
        one that the client must not use."""
        if self.follower:
            self.follower.stop()
            self.follower = None
        # Each client its own UDP port (19800, 20800, ...): a message socket
        # takes an 'R' message for one already delivered when the sum of its
        # sender's address, port and sequence number equals that of one of
        # the last 21 delivered. Clients started together count from nearly
        # the same number, so on one port the relay would drop messages of
        # the client whose address is one lower.
        keys.setdefault("LocalPortOffset", 1000 * self.lab.clients.index(self))
        with open(self.config_path, "wb") as f:
            f.write(client_config(group, user, password, **keys).encode("latin-1"))
        options = []
        if test_mode:
            options = ["-t", "-g", test_mode[0], "-u", test_mode[1], "-p", test_mode[2]]
        return self.start_with_file(self.config_path, options)

    def start_with_file(self, config_path, options=()):
        """Runs meshwave with a configuration file as it stands, and `options`."""
        program = self.program or os.path.join(self.lab.build, "console", "meshwave")
        argv = ["ip", "netns", "exec", self.ns, "unshare", "--ipc", program, "-f", config_path] + list(options)
        self.process = self.lab._spawn("meshwave " + self.tag, argv)
        return self

    def crash(self):
        """Ends meshwave at once, as a crash would: SIGTERM, which it does not
        catch, so it says goodbye to neither its server nor its peers."""
        self.process.stop()
        if self.follower:
            self.follower.stop()
            self.follower = None

    def start_again(self):
        """Runs meshwave again with the configuration file it last started
        with: a new process, with new keys."""
        return self.start_with_file(self.config_path)

    def stdout(self):
        return self.process.stdout()

    def log(self):
        """The records of the client's log ring so far, one per line; after
        the client ended, what a follower (follow_log) read of it, if any."""
        if not self.process.running():
            return self.follower.stdout() if self.follower else ""
        return run(["nsenter", "-t", str(self.process.pid), "-i",
                    os.path.join(self.lab.build, "tools", "meshwave-log")], check=False)

    def follow_log(self):
        """Keeps reading the client's log ring from now on, so that its last
        records (those of its shutdown) outlive the ring."""
        argv = ["nsenter", "-t", str(self.process.pid), "-i", os.path.join(self.lab.build, "tools", "meshwave-log"),
                "-f"]
        self.follower = self.lab._spawn("log " + self.tag, argv)

    def wait_log(self, pattern, timeout):
        return wait_until("%s to log %r" % (self.tag, pattern), lambda: re.search(pattern, self.log()), timeout,
                          interval=0.5)

    def interrupt(self, timeout=15):
        """SIGINT, as a user's Ctrl-C; the exit status."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait_exit(timeout)

    # ---- the virtual interface ----

    def in_ns(self, argv, check=True):
        """Runs a short command in the client's namespace; its output."""
        return run(["ip", "netns", "exec", self.ns] + argv, check=check)

    def wait_tap(self, timeout=20):
        """Waits until the TAP interface is up with a virtual address; that
        address."""
        def address():
            out = run(["ip", "-n", self.ns, "-o", "-4", "addr", "show", "dev", TAP_NAME], check=False)
            m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
            return m.group(1) if m else None
        return wait_until("%s to bring up %s" % (self.tag, TAP_NAME), address, timeout)

    def ping(self, dst, count=1, interval=0.2, wait=1, size=None, dont_fragment=False):
        """ping from the client's namespace: (sent, received, output), of the
        first `count` requests. An answer may take `wait` s (scaled).

        Of several requests, ping waits for the last answers only twice the
        longest round trip once one answer came back: on a busy machine an
        answer a millisecond late would count as lost. So with more than one
        request ping runs to a deadline instead, which waits for every
        answer; should one be missing when the next request is due, ping
        sends more, whose answers do not count."""
        wait = scaled(wait)
        argv = ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "%g" % wait]
        if count > 1:
            argv += ["-w", str(math.ceil(count * interval + wait))]
        if size is not None:
            argv += ["-s", str(size)]
        if dont_fragment:
            argv += ["-M", "do"]
        r = subprocess.run(["ip", "netns", "exec", self.ns] + argv + [dst], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=count * interval + wait + scaled(30))
        out = r.stdout.decode("latin-1")
        m = re.search(r"(\d+) packets transmitted", out)
        if not m:
            return 0, 0, out
        answered = {int(n) for n in re.findall(r"bytes from \S+ icmp_seq=(\d+) ", out)}
        return min(int(m.group(1)), count), len([n for n in answered if n <= count]), out

    def wait_ping(self, dst, timeout=20):
        """Pings once a second until one answer comes back."""
        return wait_until("%s to get a ping answer from %s" % (self.tag, dst),
                          lambda: self.ping(dst, wait=1)[1] == 1, timeout, interval=0)

    def wait_direct(self, dst, relay, timeout=20):
        """Pings in rounds of three until a round passes whole without a
        DataMsg reaching the relay: the peer is reached directly both ways.
        Resets the relay's counters."""
        def quiet_round():
            relay.reset_counts()
            return self.ping(dst, count=3, interval=0.1)[1] == 3 and relay.relayed() == ({}, {})
        return wait_until("%s to reach %s without the relay" % (self.tag, dst), quiet_round, timeout, interval=0.5)


class PingStream:
    """ping running in a client's namespace, ten requests a second, whose
    output is read while it runs; it ends with the lab, or by stop()."""

    def __init__(self, lab, client, dst):
        self.what = "%s's pings to %s" % (client.tag, dst)
        self.process = lab._spawn("ping " + client.tag,
                                  ["ip", "netns", "exec", client.ns, "ping", "-n", "-O", "-i", "0.1", dst])

    def _seqs(self, pattern):
        return {int(n) for n in re.findall(pattern, self.process.stdout())}

    def answered(self):
        """The sequence numbers answered so far."""
        return self._seqs(r"bytes from \S+ icmp_seq=(\d+) ")

    def last_told(self):
        """The highest sequence number ping has told of, answered or not
        ("no answer yet" is told when the next request goes): every request
        from this number + 2 on is sent after the call."""
        return max(self.answered() | self._seqs(r"no answer yet for icmp_seq=(\d+)"), default=0)

    def stop(self):
        self.process.stop()


# ---------------------------------------------------------------------------
# Sockets inside a namespace

_CLONE_NEWNET = 0x40000000
CONSOLE_PORT = 60000
CONSOLE_PROMPT = b"#> "


def _enter_netns(f, what):
    if _libc.setns(f.fileno(), _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns into %s: %s" % (what, os.strerror(err)))


def socket_in(ns, kind=socket.SOCK_STREAM, family=socket.AF_INET, proto=0):
    """A socket (IPv4 by default) that belongs to network namespace `ns`, for
    use from this process: the calling thread is inside `ns` only while it
    makes it."""
    with open("/proc/thread-self/ns/net") as home, open(os.path.join("/run/netns", ns)) as there:
        _enter_netns(there, ns)
        try:
            return socket.socket(family, kind, proto)
        finally:
            _enter_netns(home, "the harness's own namespace")


class SocketWorker:
    """A UDP socket bound to `addr` in namespace `ns`, and a thread that runs
    the subclass's work() with it until stop(), which also closes the
    socket. A subclass sets up what work() reads, then calls start()."""

    def __init__(self, ns, addr):
        self.sock = socket_in(ns, socket.SOCK_DGRAM)
        self.sock.bind(addr)
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self.work, daemon=True)

    def start(self):
        self._thread.start()

    def stopping(self, wait=0):
        """Whether stop() was called, waiting up to `wait` seconds for it."""
        return self._stopping.wait(wait)

    def work(self):
        raise NotImplementedError

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=5)
        self.sock.close()


class Console:
    """A connection to a client's local console, made from inside the
    client's namespace; every read has the deadline `timeout` (scaled)."""

    def __init__(self, client, timeout=5):
        self.sock = socket_in(client.ns)
        self.sock.settimeout(scaled(timeout))
        try:
            self.sock.connect(("127.0.0.1", CONSOLE_PORT))
        except BaseException:
            self.sock.close()
            raise

    @classmethod
    def open(cls, client, timeout=5):
        """A connection whose first prompt has been read."""
        con = cls(client, timeout)
        first = con.read_exactly(len(CONSOLE_PROMPT))
        if first != CONSOLE_PROMPT:
            con.close()
            raise AssertionError("the console greeted with %r" % first)
        return con

    def send(self, data):
        self.sock.sendall(data)

    def read_exactly(self, count):
        """`count` bytes, or what came before the console closed."""
        buf = b""
        while len(buf) < count:
            data = self.sock.recv(count - len(buf))
            if not data:
                break
            buf += data
        return buf

    def read_to_end(self):
        """Everything up to the console's close of the connection."""
        buf = b""
        for data in iter(lambda: self.sock.recv(65536), b""):
            buf += data
        return buf

    def command(self, line):
        """Sends `line` ended by CR; the reply up to the next prompt, as text."""
        self.send(line.encode("latin-1") + b"\r")
        buf = b""
        while not buf.endswith(CONSOLE_PROMPT):
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("the console closed the connection after %r: %r" % (line, buf))
            buf += data
        return buf[:-len(CONSOLE_PROMPT)].decode("latin-1")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---------------------------------------------------------------------------
# NAT routers

_NETLINK_NETFILTER = 12
_CTNETLINK_DELETE = (1 << 8) | 2  # subsystem ctnetlink, IPCTNL_MSG_CT_DELETE
_NLM_F_REQUEST_ACK = 0x1 | 0x4
_NLMSG_ERROR = 2


class NatRouter:
    """A client's NAT router: its namespace, its address on the lab's bridge
    (`public_ip`) and the address behind it of the client it was made for
    (`inner_ip`; other clients of its LAN share the router, see Lab). A
    kind of router is a subclass with its nftables RULES."""

    def __init__(self, ns, public_ip, inner_ip, tmp):
        self.ns, self.public_ip, self.inner_ip = ns, public_ip, inner_ip
        self._script = os.path.join(tmp, ns + ".nft")

    def set_up(self):
        self.nft(self.RULES % {"inner": self.inner_ip})

    def nft(self, script):
        """Applies an nft script in the router, as one transaction."""
        with open(self._script, "w") as f:
            f.write(script)
        run(["ip", "netns", "exec", self.ns, "nft", "-f", self._script])

    def forget_mappings(self):
        """Empties the router's connection-tracking table (what "conntrack
        -F" does there): every mapping is gone, and the next datagram of each
        flow gets a new one under the rules then in force."""
        with socket_in(self.ns, socket.SOCK_RAW, socket.AF_NETLINK, _NETLINK_NETFILTER) as s:
            s.settimeout(scaled(5))
            s.bind((0, 0))
            body = struct.pack("=BBH", socket.AF_INET, 0, 0)
            s.send(struct.pack("=IHHII", 16 + len(body), _CTNETLINK_DELETE, _NLM_F_REQUEST_ACK, 1, 0) + body)
            reply = s.recv(4096)
        kind, = struct.unpack_from("=H", reply, 4)
        code, = struct.unpack_from("=i", reply, 16)
        if kind != _NLMSG_ERROR or code != 0:
            raise RuntimeError("flushing the connection tracking of %s: message %d, error %d" % (self.ns, kind, code))


class SymmetricNat(NatRouter):
    """A NAT router that masquerades with a random source port for every new
    flow, so each server sees the client under another port."""

    RULES = """table ip nat {
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "eth0" masquerade random,fully-random
    }
}
"""


class HomeNat(NatRouter):
    """A NAT router as home routers are. It masquerades the client's network
    and keeps each flow's source port where that is free, so servers and
    peers all see the client under one public port, its own. From the bridge
    it lets in replies, and datagrams to a mapped port from any port of an
    address that the client has sent to from that port ("address-restricted"
    filtering): two clients behind such routers reach each other once each
    has sent to the other (hole punching), and a peer whose mapping moved to
    another port still gets in. Anything else is dropped unanswered, so it
    leaves no connection-tracking entry that would take the client's port.
    Several hosts of its LAN may use it, each on ports of its own; a
    datagram from its LAN to its public address goes nowhere (no "hairpin")."""

    # `contacted`: (address sent to, public port sent from), and `inner`:
    # the LAN host behind each public port, refreshed by every datagram out,
    # read in the chain behind the masquerade.
    RULES = """table ip nat {
    set contacted {
        type ipv4_addr . inet_service
        flags dynamic,timeout
        timeout 180s
    }
    map inner {
        type inet_service : ipv4_addr
        flags dynamic,timeout
        timeout 180s
    }
    chain pre {
        type nat hook prerouting priority dstnat; policy accept;
        iifname "eth0" ip saddr . udp dport @contacted dnat to udp dport map @inner
    }
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "eth0" masquerade
    }
    chain mapped {
        type filter hook postrouting priority srcnat + 10; policy accept;
        oifname "eth0" meta l4proto udp update @contacted { ip daddr . udp sport }
        oifname "eth0" meta l4proto udp update @inner { udp sport : ct original ip saddr }
    }
    chain unsolicited {
        type filter hook input priority filter; policy accept;
        iifname "eth0" ct state new drop
    }
}
"""

    def __init__(self, *args):
        NatRouter.__init__(self, *args)
        self._moved = {}  # (inner port, destination or None): the public port it was moved to

    def move_port(self, inner_port, public_port, toward=None):
        """The mapping of the client's `inner_port` moves to `public_port`,
        as when the router forgets its mappings and the old port is taken:
        every mapping is forgotten, the new ones of that port go out from
        `public_port`, and the old public port lets nothing new in any more
        (so no datagram that arrives meanwhile brings the old mapping back).
        With `toward` (an IP), only the mapping toward that address moves,
        as a router that maps each destination apart may do: the others
        are made anew on the old port, and only that address's datagrams
        to the old port are dropped."""
        old = self._moved.get((inner_port, toward), inner_port)
        self._moved[(inner_port, toward)] = public_port
        to = "ip daddr %s " % toward if toward else ""
        old_from = "ip saddr %s " % toward if toward else ""
        self.nft('insert rule ip nat post oifname "eth0" %sudp sport %d snat to %s:%d\n'
                 'insert rule ip nat pre iifname "eth0" udp dport %d ip saddr . udp dport @contacted dnat to %s:%d\n'
                 'insert rule ip nat pre iifname "eth0" %sudp dport %d drop\n'
                 % (to, inner_port, self.public_ip, public_port, public_port, self.inner_ip, inner_port, old_from,
                    old))
        self.forget_mappings()

    def take_address(self, new_ip):
        """The router's public address becomes `new_ip` (on the same
        bridge), as when a line gets a new address: every mapping is
        forgotten and made anew from `new_ip`, ports kept, and nothing gets
        in through the old address any more. The router's public_ip becomes
        `new_ip`; the client's stays the one it started with."""
        old, self.public_ip = self.public_ip, new_ip
        run(["ip", "-n", self.ns, "addr", "add", new_ip + "/24", "dev", "eth0"])
        self.nft('insert rule ip nat post oifname "eth0" snat to %s\n'
                 'insert rule ip nat pre iifname "eth0" ip daddr %s drop\n' % (new_ip, old))
        self.forget_mappings()


# ---------------------------------------------------------------------------
# The lab


def lab_prefix(pid=None):
    """The beginning of every name that the labs of process `pid` (this one
    by default) make; each lab adds its own number (Lab.prefix)."""
    return "%s%d-" % (PREFIX_TAG, os.getpid() if pid is None else pid)


# Numbers of this process's labs, and those of them not yet removed.
_lab_numbers = itertools.count(1)
_open_labs = set()
_NAME_PATTERN = re.compile(r"^%s(\d+)-(?:(\d+)-)?\S+$" % PREFIX_TAG)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _left_behind(name):
    """Whether `name` belongs to a lab that nobody removes any more: one of
    a process that ended, or an earlier lab of this process whose clean-up
    did not finish."""
    m = _NAME_PATTERN.match(name)
    if not m:
        return False
    pid = int(m.group(1))
    if pid != os.getpid():
        return not _pid_alive(pid)
    return m.group(2) is None or int(m.group(2)) not in _open_labs


def _pids_in_namespaces(namespaces):
    """The processes inside any of the named network namespaces: one pass
    over /proc for all of them (what "ip netns pids" does for one)."""
    wanted = set()
    for ns in namespaces:
        try:
            st = os.stat(os.path.join("/run/netns", ns))
        except OSError:
            continue
        wanted.add((st.st_dev, st.st_ino))
    pids = []
    for entry in os.listdir("/proc") if wanted else []:
        if not entry.isdigit():
            continue
        try:
            st = os.stat("/proc/%s/ns/net" % entry)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in wanted:
            pids.append(int(entry))
    return pids


def _remove_namespaces(namespaces):
    """Ends whatever still runs inside the namespaces (a grandchild goes
    with them) and deletes them; the error texts of those that stay."""
    for pid in _pids_in_namespaces(namespaces):
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    errors = []
    for ns in namespaces:
        if not os.path.exists(os.path.join("/run/netns", ns)):
            continue
        try:
            run(["ip", "netns", "del", ns])
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            errors.append(str(e))
    return errors


def sweep_stale_labs():
    """Removes what labs that nobody removes any more left behind (see
    _left_behind): namespaces, /etc/netns entries and temporary directories
    named by this scheme. A crashed process's and a failed clean-up's
    leftovers go alike; another live process's labs are never touched."""
    names = [line.split()[0] for line in run(["ip", "netns", "list"], check=False).splitlines() if line.strip()]
    etc = os.listdir("/etc/netns") if os.path.isdir("/etc/netns") else []
    tmp = tempfile.gettempdir()
    _remove_namespaces([n for n in names if _left_behind(n)])
    for name in etc:
        if _left_behind(name):
            shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
    for name in os.listdir(tmp):
        if _left_behind(name):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


class CleanupFailed(Exception):
    """A lab could not be removed whole; what stayed is named. The next lab
    of the process removes it (its names are its own, so nothing blocks
    it)."""


# While a lab is being removed, the case deadline and a stop signal wait
# until it is done: an exception in the middle would leave namespaces and
# processes behind. The held signal is raised right after.
_shield = {"depth": 0, "held": None}


def _hold_or_raise(exc):
    if _shield["depth"] > 0:
        if _shield["held"] is None:
            _shield["held"] = exc
        return
    raise exc


class _Shielded:
    def __enter__(self):
        _shield["depth"] += 1

    def __exit__(self, *exc):
        _shield["depth"] -= 1
        return False


def _raise_after_cleanup(error):
    """Raises, once the outermost clean-up is done, a stop signal held
    meanwhile (it must end the run), else `error` (the clean-up's own), else
    a held case deadline."""
    if _shield["depth"] > 0:
        if error is not None:
            raise error
        return
    held, _shield["held"] = _shield["held"], None
    if isinstance(held, Interrupted):
        raise held from error
    if error is not None:
        raise error
    if held is not None:
        raise held


class LanHost:
    """A host on a client's LAN behind its router (Lab.add_lan_host): its
    namespace and address."""

    def __init__(self, ns, ip):
        self.ns, self.ip = ns, ip


class Lab:
    """Namespaces, stand-ins and clients of one test case; close() (or leaving
    the with block) removes all of it, whatever happened. Each lab's names
    are its own (prefix "mwe2e<pid>-<n>-"), so a lab that could not be
    removed leaves nothing in the next one's way; the next one removes it."""

    def __init__(self, build, clients=1, relays=2, index1=INDEX_IP, index2=INDEX_IP, relay_heartbeat=10,
                 natted=(), home_natted=(), inner_ips=None, lan_of=None):
        self.build = os.path.abspath(build)
        self.number = next(_lab_numbers)
        self.prefix = "%s%d-" % (lab_prefix(), self.number)
        self.namespaces = []
        self.etc_dirs = []
        self.processes = []
        self.clients = []
        self.relays = []
        self.index = None
        self.bridge_ns = self.prefix + "br"
        self._closed = False
        _open_labs.add(self.number)
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        try:
            sweep_stale_labs()
            self._make_bridge()
            idx_ns = self._make_node("idx", INDEX_IP)
            relay_ns = [self._make_node("r%d" % (i + 1), RELAY_IPS[i]) for i in range(relays)]
            for i in range(clients):
                tag = "c%d" % (i + 1)
                ip = "10.200.0.%d" % (FIRST_CLIENT_HOST + i)
                hosts = {INDEX_HOSTS[0]: index1, INDEX_HOSTS[1]: index2}
                if i in (lan_of or {}):
                    owner = self.clients[lan_of[i]]
                    inner = (inner_ips or {}).get(i, "%s.%d" % (owner.lan_gateway.rsplit(".", 1)[0],
                                                                len(owner.lan_clients) + 2))
                    self.clients.append(self._join_lan(tag, owner, inner, hosts))
                    continue
                inner = (inner_ips or {}).get(i, "10.201.%d.2" % (i + 1))
                if i in natted:
                    self.clients.append(self._make_natted_client(tag, ip, inner, hosts))
                    continue
                if i in home_natted:
                    self.clients.append(self._make_natted_client(tag, ip, inner, hosts, HomeNat))
                    continue
                ns = self._make_node(tag, ip, gateway=GATEWAY, hosts=hosts)
                self.clients.append(Client(self, ns, ip, tag))
            self.index = self._start_index(idx_ns)
            for i, ns in enumerate(relay_ns):
                self.relays.append(self._start_relay("r%d" % (i + 1), ns, RELAY_IPS[i], relay_heartbeat,
                                                     RELAY_FIRST_HOSTS[i]))
        except BaseException:
            self._close_reporting()
            raise

    # ---- building ----

    def _ns_add(self, name):
        # The name is this lab's own: a namespace under it is a leftover of
        # a dead process whose pid this one now has.
        _remove_namespaces([name])
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])

    def _make_bridge(self):
        self._ns_add(self.bridge_ns)
        br = ["ip", "-n", self.bridge_ns]
        run(br + ["link", "add", "br0", "type", "bridge"])
        run(br + ["link", "set", "br0", "address", BRIDGE_MAC])
        run(br + ["addr", "add", GATEWAY + "/24", "dev", "br0"])
        run(br + ["link", "set", "br0", "up"])

    def _make_natted_client(self, tag, public_ip, inner, hosts, router_class=SymmetricNat):
        """A client behind a NAT router of its own: the router has
        `public_ip` on the bridge and translates the client's network (the
        /24 of `inner`, the client's address; the router is its .1) by the
        rules of router_class (a NatRouter), which becomes the client's
        `nat`; the client's `public_ip` is the router's."""
        router = self._make_node(tag + "nat", public_ip, gateway=GATEWAY)
        ns = self.prefix + tag
        self._write_hosts(ns, hosts)
        self._ns_add(ns)
        gateway = inner.rsplit(".", 1)[0] + ".1"
        run(["ip", "-n", router, "link", "add", "lan", "type", "bridge"])
        run(["ip", "-n", router, "addr", "add", gateway + "/24", "dev", "lan"])
        run(["ip", "-n", router, "link", "set", "lan", "up"])
        self._plug_into_lan(router, "lan0", ns, inner, gateway)
        run(["ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        c = Client(self, ns, inner, tag, bridge_port="p-%snat" % tag)
        c.public_ip = public_ip
        c.lan_gateway = gateway
        c.lan_hosts = []
        c.lan_clients = [c]
        c.nat = router_class(router, public_ip, inner, self.tmp)
        c.nat.set_up()
        return c

    def _join_lan(self, tag, owner, inner, hosts):
        """A client on the LAN of `owner`'s router, at `inner`, whose traffic
        out passes that router like the owner's: the two share the router,
        its public IP and its LAN (and its hosts)."""
        ns = self.prefix + tag
        self._write_hosts(ns, hosts)
        self._ns_add(ns)
        self._plug_into_lan(owner.nat.ns, "lan-" + tag, ns, inner, owner.lan_gateway)
        c = Client(self, ns, inner, tag, bridge_port=owner.bridge_port)
        c.public_ip, c.lan_gateway, c.nat = owner.public_ip, owner.lan_gateway, owner.nat
        c.lan_hosts, c.lan_clients = owner.lan_hosts, owner.lan_clients
        c.lan_clients.append(c)
        return c

    def _plug_into_lan(self, router, port, ns, ip, gateway):
        """Joins namespace `ns` to the router's LAN bridge through its veth
        `port`: eth0 there, with `ip`/24 and the default route via the
        router."""
        run(["ip", "-n", router, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns])
        run(["ip", "-n", router, "link", "set", port, "master", "lan", "up"])
        run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0"])
        run(["ip", "-n", ns, "link", "set", "eth0", "up"])
        run(["ip", "-n", ns, "route", "add", "default", "via", gateway])

    def add_lan_host(self, client, ip):
        """One more host on the LAN of a client behind a NAT router: a
        namespace of its own at `ip` (in the LAN's /24), whose traffic out
        passes the client's router like the client's; it runs nothing. Its
        LanHost (ns, ip)."""
        n = len(client.lan_hosts) + 1
        host = LanHost(self.prefix + "%sh%d" % (client.tag, n), ip)
        self._ns_add(host.ns)
        self._plug_into_lan(client.nat.ns, "h%d" % n, host.ns, ip, client.lan_gateway)
        client.lan_hosts.append(host)
        return host

    def move_to_lan(self, client, owner):
        """Carries a client behind a NAT router to the LAN of `owner`'s router,
        as a laptop taken to another network whose LAN uses the same range:
        its link is replaced by one into the new LAN at the same address (so
        its neighbour table starts empty, as after a link change), and what
        runs in its namespace keeps running. From then on its traffic out
        passes the new router: its public_ip, nat, bridge port and LAN are
        those of `owner`."""
        if client.ip.rsplit(".", 1)[0] != owner.lan_gateway.rsplit(".", 1)[0]:
            raise ValueError("%s is not in the range of %s's LAN" % (client.ip, owner.tag))
        client.lan_clients.remove(client)
        run(["ip", "-n", client.ns, "link", "del", "eth0"])
        self._plug_into_lan(owner.nat.ns, "lan-" + client.tag, client.ns, client.ip, owner.lan_gateway)
        client.public_ip, client.lan_gateway, client.nat = owner.public_ip, owner.lan_gateway, owner.nat
        client.bridge_port = owner.bridge_port
        client.lan_hosts, client.lan_clients = owner.lan_hosts, owner.lan_clients
        client.lan_clients.append(client)

    def _write_hosts(self, ns, hosts):
        # Written before the namespace exists, so no process there ever sees
        # the host's own name resolution.
        etc = os.path.join("/etc/netns", ns)
        os.makedirs(etc, exist_ok=True)
        self.etc_dirs.append(etc)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for host, addr in hosts.items():
                f.write("%s %s\n" % (addr, host))
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def _make_node(self, tag, ip, gateway=None, hosts=None):
        ns = self.prefix + tag
        if hosts is not None:
            self._write_hosts(ns, hosts)
        self._ns_add(ns)
        port = "p-" + tag
        run(["ip", "-n", self.bridge_ns, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns])
        run(["ip", "-n", self.bridge_ns, "link", "set", port, "master", "br0", "up"])
        run(["ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0"])
        run(["ip", "-n", ns, "link", "set", "eth0", "up"])
        if gateway:
            run(["ip", "-n", ns, "route", "add", "default", "via", gateway])
        return ns

    def _spawn(self, name, argv):
        p = Process(name, argv, cwd=self.tmp)
        self.processes.append(p)
        return p

    def _start_standin(self, name, ns, program, args):
        path = os.path.join(self.tmp, name + ".sock")
        argv = ["ip", "netns", "exec", ns, "unshare", "--ipc",
                os.path.join(self.build, "tools", "standin", program)] + args + ["--control", path]
        p = self._spawn(name, argv)
        try:
            m = p.wait_output(r"(?m)^ready .*$", 15)
        except AssertionError:
            raise RuntimeError("%s did not start: %s" % (name, p.stderr().strip()))
        return p, path, m.group(0)

    def _start_index(self, ns):
        p, path, ready = self._start_standin("index", ns, "meshwave-index-standin", ["--listen", INDEX_IP + ":80"])
        return IndexStandin("index", p, path, ready)

    def _start_relay(self, name, ns, ip, heartbeat, first_host):
        p, path, ready = self._start_standin(name, ns, "meshwave-relay-standin",
                                             ["--listen", "%s:%d" % (ip, RELAY_PORT), "--heartbeat", str(heartbeat),
                                              "--first-host", str(first_host)])
        return RelayStandin(name, p, path, ready, ip, RELAY_PORT)

    def start_relay_beside(self, relay, port, first_host):
        """One more relay stand-in on the host of relays[relay] (the same IP),
        listening on `port` (foreign `port` + 1) and handing out virtual
        addresses from `first_host`; appended to the relays and returned."""
        ns = self.prefix + "r%d" % (relay + 1)
        ip = self.relays[relay].ip
        name = "r%d-%d" % (relay + 1, port)
        p, path, ready = self._start_standin(name, ns, "meshwave-relay-standin",
                                             ["--listen", "%s:%d" % (ip, port), "--first-host", str(first_host)])
        r = RelayStandin(name, p, path, ready, ip, port)
        self.relays.append(r)
        return r

    # ---- using ----

    def relay_list(self, relays=None):
        """The index body naming the relays (all by default) in order."""
        relays = self.relays if relays is None else relays
        return "x;00;" + "".join("%s;%d;" % (r.ip, r.port) for r in relays)

    def login(self, client=0, group="g1", user="u1", password="pw1", timeout=30, **keys):
        """Serves the relay list for `group`, starts the client and waits until
        it printed its login success and the first relay answered it."""
        c = self.clients[client]
        self.index.set_body(group, self.relay_list())
        c.start(group, user, password, **keys)
        wait_until("%s to register at r1" % c.tag, lambda: self.relays[0].received("Register"), timeout)
        c.process.wait_output(r"Login Success!", timeout)
        return c

    def login_all(self, group, users, timeout=30, keys_by_user=None, clients=None, one_by_one=False, **keys):
        """Logs every client (or those of `clients`) in, one user each, and
        waits for their TAP interfaces; the virtual addresses by user.
        `keys_by_user` adds configuration keys for single users. With
        `one_by_one` each client starts once the one before it logged in, so
        that the relay hands out the virtual addresses in the order of
        `users` (the first gets the lowest)."""
        clients = self.clients if clients is None else clients
        self.index.set_body(group, self.relay_list())
        started = list(zip(clients, users))
        for c, user in started:
            c.start(group, user, "pw-" + user, **dict(keys, **(keys_by_user or {}).get(user, {})))
            if one_by_one:
                c.process.wait_output(r"Login Success!", timeout)
        for c, _ in started:
            c.process.wait_output(r"Login Success!", timeout)
            c.follow_log()
        return {user: c.wait_tap() for c, user in started}

    def login_split(self, group, placement, timeout=30, **keys):
        """Logs users in at different servers: placement is [(user, relay
        index)], one per client in order. Each user's index answer names its
        relay first. Then every relay learns the others' members ("remote"),
        so that their members can be introduced to each other and reached.
        The virtual addresses by user."""
        for (user, r), c in zip(placement, self.clients):
            first = self.relays[r]
            self.index.set_user_body(group, user, self.relay_list([first] + [o for o in self.relays
                                                                              if o is not first]))
            c.start(group, user, "pw-" + user, **keys)
        for (user, r), c in zip(placement, self.clients):
            c.process.wait_output(r"Login Success!", timeout)
            c.follow_log()
        vip = {user: c.wait_tap() for (user, _), c in zip(placement, self.clients)}
        self.share_members()
        return vip

    def share_members(self):
        """Tells every relay the members of the others, with their server."""
        for r in self.relays:
            for g, u, v, addr, _ in r.members():
                for other in self.relays:
                    if other is not r:
                        other.add_remote(g, u, v, addr, "%s:%d" % (r.ip, r.port))

    def isolate(self, *clients, on=True):
        """Bridge port isolation: the clients still reach the servers and the
        gateway, but no longer each other (on=False ends it)."""
        for c in clients:
            run(["bridge", "-n", self.bridge_ns, "link", "set", "dev", c.bridge_port, "isolated",
                 "on" if on else "off"])

    def rewrite_names(self, client, hosts, resolver_options=""):
        """Rewrites the client's hosts file (`hosts` maps names to addresses)
        and its resolver configuration (the name server 127.0.0.1 of its
        namespace, with `resolver_options`) in place, so that the meshwave
        already running there sees them at its next look-up."""
        etc = os.path.join("/etc/netns", client.ns)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join("%s %s\n" % (a, h) for h, a in hosts.items()))
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n" + ("options %s\n" % resolver_options if resolver_options else ""))

    def gateway_lan_id(self):
        """The LAN id a client should send: the gateway's MAC, no colons."""
        out = run(["ip", "-n", self.bridge_ns, "-o", "link", "show", "br0"])
        mac = re.search(r"link/ether ([0-9a-f:]{17})", out).group(1)
        return mac.replace(":", "")

    def diagnostics(self):
        """What a failed case shows: clients' output and log, stand-ins' events."""
        parts = []
        for c in self.clients:
            if c.process is None:
                continue
            parts.append("---- %s stdout (exit %s)\n%s" % (c.tag, c.process.popen.poll(), c.stdout()))
            parts.append("---- %s stderr\n%s" % (c.tag, c.process.stderr()[-4000:]))
            log = [line for line in c.log().splitlines() if "ReTransmitReliableMsg, Num of dest" not in line]
            parts.append("---- %s log (last 60 records)\n%s" % (c.tag, "\n".join(log[-60:])))
        for s in ([self.index] if self.index else []) + self.relays:
            try:
                lines = s.command("events")
            except Exception as e:  # a dead stand-in still leaves the rest to show
                lines = ["(no events: %s)" % e]
            parts.append("---- %s events (last 40)\n%s" % (s.name, "\n".join(lines[-40:])))
            if s.process.stderr():
                parts.append("---- %s stderr\n%s" % (s.name, s.process.stderr()[-2000:]))
        return "\n".join(parts)

    def close(self):
        """Stops every process and removes the namespaces, /etc/netns entries
        and the temporary directory. Every step is tried, whatever an
        earlier one did; the case deadline and a stop signal wait until the
        end. Raises CleanupFailed naming what stayed (the next lab removes
        it), then the deadline or signal that came meanwhile."""
        if self._closed:
            return
        self._closed = True
        with _Shielded():
            errors = []
            for p in reversed(self.processes):
                try:
                    p.stop()
                except Exception as e:
                    errors.append("stopping %s: %r" % (p.name, e))
            try:
                errors += _remove_namespaces(list(reversed(self.namespaces)))
            except Exception as e:
                errors.append("removing the namespaces: %r" % e)
            for d in self.etc_dirs:
                shutil.rmtree(d, ignore_errors=True)
            shutil.rmtree(self.tmp, ignore_errors=True)
            # From now on what is left of it is a leftover for the next lab.
            _open_labs.discard(self.number)
        _raise_after_cleanup(CleanupFailed("lab %s not removed whole: %s" % (self.prefix, "; ".join(errors)))
                             if errors else None)

    def _close_reporting(self):
        """close() while another exception is on its way: what goes wrong
        here is printed, not raised, so that the first failure stays the
        one reported."""
        try:
            self.close()
        except Interrupted:
            raise
        except Exception:
            traceback.print_exc()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
            return False
        if not issubclass(exc_type, Interrupted):
            try:
                print(self.diagnostics(), flush=True)
            except Exception:
                traceback.print_exc()
        self._close_reporting()
        return False


# ---------------------------------------------------------------------------
# Running test programs


def _on_stop_signal(signum, frame):
    _hold_or_raise(Interrupted(signum))


def _on_alarm(signum, frame):
    _hold_or_raise(CaseTimeout("test case deadline passed"))


def require_root():
    """Skips (exit 77) without root, except under CI, where it is a failure."""
    if os.geteuid() == 0:
        return
    print("SKIPPED: end-to-end tests need root for network namespaces", flush=True)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP_EXIT)


def run_cases(cases, argv=None, needs_root=True):
    """The main program of a test file. `cases` maps a name to (function,
    deadline in seconds on an idle machine, scaled here); each function gets
    the build directory. A case that fails, runs past its deadline or
    cannot be cleaned up fails alone: the next one starts afresh."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="build directory holding console/meshwave")
    parser.add_argument("--case", action="append", help="run only this case (repeatable)")
    args = parser.parse_args(argv)
    if needs_root:
        require_root()
    signal.signal(signal.SIGINT, _on_stop_signal)
    signal.signal(signal.SIGTERM, _on_stop_signal)
    signal.signal(signal.SIGALRM, _on_alarm)
    chosen = args.case or list(cases)
    passed = failed = 0
    for name in chosen:
        func, deadline = cases[name]
        print("=== %s" % name, flush=True)
        start = time.monotonic()
        _shield["held"] = None
        try:
            signal.setitimer(signal.ITIMER_REAL, scaled(deadline))
            try:
                func(args.build)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            passed += 1
            print("--- ok %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
        except Interrupted as stop:
            print("--- interrupted in %s" % name, flush=True)
            return 128 + stop.args[0]
        except Exception:
            failed += 1
            traceback.print_exc()
            print("--- FAILED %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
    print("%d passed, %d failed" % (passed, failed), flush=True)
    return 0 if failed == 0 else 1


# ---------------------------------------------------------------------------
# Demo and control from the command line


def demo(build, clients, keep):
    """Two (or more) meshwave clients log in through the stand-ins; the first
    pings the second's virtual address, and the result and each client's log
    are shown. With `keep` the lab then runs on until Ctrl-C."""
    require_root()
    signal.signal(signal.SIGINT, _on_stop_signal)
    signal.signal(signal.SIGTERM, _on_stop_signal)
    users = ["alice", "bob", "carol", "dave"][:clients]
    status = 0
    with Lab(build, clients=len(users)) as lab:
        print("lab %s: index %s, relays %s; gateway %s" % (
            lab.prefix, INDEX_IP, ", ".join("%s:%d" % (r.ip, r.port) for r in lab.relays), GATEWAY))
        try:
            vip = lab.login_all("demo", users)
        except AssertionError as e:
            print("the clients did not come up: %s" % e)
            for c in lab.clients:
                print("[%s] %s" % (c.tag, c.stdout().strip()))
            return 1
        for c, user in zip(lab.clients, users):
            print("meshwave %s: user %s, pid %d, namespace %s, %s %s" % (c.tag, user, c.process.pid, c.ns, TAP_NAME,
                                                                    vip[user]))
        a, b = users[0], users[1 % len(users)]
        print("\n%s pings %s (%s -> %s):" % (a, b, vip[a], vip[b]), flush=True)
        c = lab.clients[0]
        answered = False
        for _ in range(3):  # the first frames wait for the introduction
            sent, got, out = c.ping(vip[b], count=5, interval=0.2, wait=1)
            if got > 0:
                answered = True
                break
        print("\n".join("  " + line for line in out.strip().splitlines()))
        print("result: %s" % ("%d of %d pings answered" % (got, sent) if answered else "no answer"))
        status = 0 if answered else 1
        members, _ = lab.relays[0].relayed()
        relayed = sum(n for n, _ in members.values())
        print("frames relayed by the relay server: %d (while the two were being introduced; "
              "the others went straight to the peer)\n" % relayed)

        tool = os.path.relpath(os.path.join(lab.build, "tools", "meshwave-log"))
        print("logs: each meshwave writes into the shared-memory log ring of its own IPC namespace;")
        print("while it runs, read it with (-f keeps following):")
        for c in lab.clients:
            print("  nsenter -t %d -i %s" % (c.process.pid, tool))
        for c in lab.clients:
            lines = [l for l in c.log().splitlines()
                     if "Hash Value for" not in l and "ReTransmitReliableMsg, Num of dest" not in l]
            print("last lines of %s's log:" % c.tag)
            print("\n".join("  " + line for line in lines[-5:]))
        if keep:
            print("\nthe lab keeps running; in another shell, for example:")
            print("  python3 %s ctl %s members" % (sys.argv[0], lab.relays[0].control_path))
            print("  python3 %s ctl %s relayed" % (sys.argv[0], lab.relays[0].control_path))
            print("  ip netns exec %s ping %s" % (lab.clients[0].ns, vip[b]))
            print("Ctrl-C ends the demo and removes the lab.", flush=True)
            try:
                while all(c.process.running() for c in lab.clients):
                    time.sleep(0.5)
                print("a meshwave ended")
            except Interrupted:
                pass
        print("\nremoving the lab", flush=True)
    print("done")
    return status


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    d = sub.add_parser("demo", help="run a lab with index, two relays and meshwave clients, ping across it")
    d.add_argument("--build", default="build/release")
    d.add_argument("--clients", type=int, default=2, choices=range(2, 5))
    d.add_argument("--keep", action="store_true", help="keep the lab running until Ctrl-C")
    c = sub.add_parser("ctl", help="send one command to a stand-in's control socket")
    c.add_argument("socket")
    c.add_argument("command", nargs="+")
    args = parser.parse_args(argv)
    if args.what == "demo":
        return demo(args.build, args.clients, args.keep)
    for line in control(args.socket, " ".join(args.command)):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
