#!/usr/bin/env python3
"""The local console end to end, against a running meshwave: the line
protocol, every command of a client logged in with two peers, the
not-running reply while the client is being taken apart, many connections
dropped mid-reply while the client forwards frames, the console's absence
from every address but the loopback one, and a login with the user-keys file
that "meshwave -w" wrote."""

import ipaddress
import os
import signal
import socket
import stat
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import CONSOLE_PORT, CONSOLE_PROMPT, Console, Lab, socket_in, wait_until  # noqa: E402

PROMPT = CONSOLE_PROMPT
HELP = (b"help\tshow this\r\nquit\t\r\nstat\t\r\nip\tshow ip and netmask\r\nserver\tshow server ip and port\r\n"
        b"neighs\ttall connect mw user\r\npath mw_ip\tpath to mw_ip\r\n")
# Connections the console serves at once; it closes any further one at once.
CONSOLE_CONNECTION_LIMIT = 32


def vexnet_netmask(client):
    """The netmask of the client's TAP interface, dotted."""
    out = lab.run(["ip", "-n", client.ns, "-o", "-4", "addr", "show", "dev", lab.TAP_NAME])
    prefix = out.split(" inet ", 1)[1].split()[0]
    return str(ipaddress.ip_interface(prefix).netmask)


def open_fds(client):
    return len(os.listdir("/proc/%d/fd" % client.process.pid))


# ---------------------------------------------------------------------------
# The line protocol

STAT_LOGINED = b"logined\r\n"
SERVER_REPLY = ("%s:%d\r\n" % (lab.RELAY_IPS[0], lab.RELAY_PORT)).encode()

# (name, steps) against a client logged in at the first relay, without
# peers. Each step sends its bytes and then reads exactly the bytes it
# expects. After the last step the connection sends "quit" and "help" in one
# piece and must get "bye" and the close, nothing else: so a step that
# expects nothing also proves that nothing was answered, and the bytes after
# a quit are never processed.
LINE_CASES = [
    ("CR ends a line", [(b"help\r", HELP + PROMPT)]),
    ("LF after CR is ignored", [(b"help\r\n", HELP + PROMPT)]),
    ("LF alone ends no line", [(b"he\nlp\n", b""), (b"\r", HELP + PROMPT)]),
    ("a line in pieces", [(b"st", b""), (b"a", b""), (b"t\r", STAT_LOGINED + PROMPT)]),
    ("lines in one piece", [(b"stat\rhelp\r\r", STAT_LOGINED + PROMPT + HELP + PROMPT + HELP + PROMPT)]),
    ("an empty line gets the help", [(b"\r", HELP + PROMPT)]),
    ("an unknown line gets the help", [(b"hello there\r", HELP + PROMPT)]),
    ("the first characters name the command",
     [(b"helpme\r", HELP + PROMPT), (b"stats\r", STAT_LOGINED + PROMPT), (b"serverless\r", SERVER_REPLY + PROMPT),
      (b"neighsx\r", PROMPT)]),
    ("a path argument is taken literally", [(b"path %s%n%x\r", b"%s%n%x not conntected\r\n" + PROMPT)]),
    ("a path argument is cut to 63 characters",
     [(b"path " + b"9" * 100 + b"\r", b"9" * 63 + b" not conntected\r\n" + PROMPT)]),
    ("a 255-byte line is answered", [(b"help" + b"x" * 251 + b"\r", HELP + PROMPT)]),
    ("a 256-byte line gets the prompt alone",
     [(b"help" + b"x" * 252 + b"\r", PROMPT), (b"stat\r", STAT_LOGINED + PROMPT)]),
    ("a 10000-byte line gets the prompt alone",
     [(b"stat" + b"y" * 9996, b""), (b"\r", PROMPT), (b"help\r", HELP + PROMPT)]),
    ("bytes of every value", [(bytes(range(0, 13)) + bytes(range(14, 256)) + b"\r", HELP + PROMPT)]),
]


def run_line_case(client, name, steps):
    with Console.open(client, timeout=3) as con:
        for data, expected in steps:
            con.send(data)
            got = con.read_exactly(len(expected))
            assert got == expected, (name, data[:40], got, expected)
        con.send(b"quit\rhelp\r")
        rest = con.read_to_end()
        assert rest == b"bye\r\n", (name, "after quit", rest)


def case_line_protocol(build):
    """Every case of the table on a connection of its own; then two
    connections side by side, each with its own pending line."""
    with Lab(build, clients=1, relays=1) as L:
        c = L.login(group="lp", user="u1")
        for name, steps in LINE_CASES:
            run_line_case(c, name, steps)
        with Console.open(c, timeout=3) as one, Console.open(c, timeout=3) as two:
            one.send(b"he")
            two.send(b"st")
            one.send(b"lp\r")
            two.send(b"at\r")
            assert one.read_exactly(len(HELP + PROMPT)) == HELP + PROMPT
            assert two.read_exactly(len(STAT_LOGINED + PROMPT)) == STAT_LOGINED + PROMPT
        assert c.process.running()


# ---------------------------------------------------------------------------
# The commands


def case_commands_with_two_peers(build):
    """alice pings bob and carol, so her client knows both: neighs lists
    them (sorted by user name) with the addresses the relay sees, path says
    "through" for each, "not conntected" for an address no peer has; stat,
    ip and server show the login."""
    with Lab(build, clients=3, relays=1) as L:
        r1 = L.relays[0]
        vip = L.login_all("con", ["alice", "carol", "bob"])
        alice = L.clients[0]
        alice.wait_ping(vip["bob"])
        alice.wait_ping(vip["carol"])
        public = {m[1]: m[3].replace(":", "/") for m in r1.members()}
        expected_neighs = "".join(
            "<GroupName:con, UserName:%s>: Internal:%s, External:%s, ConntionStatus:direct_conn\r\n"
            % (user, vip[user], public[user]) for user in ("bob", "carol"))
        unused = str(ipaddress.ip_address(max(vip.values(), key=ipaddress.ip_address)) + 1)
        with Console.open(alice) as con:
            # The status turns direct_conn once the peers greeted each other.
            wait_until("neighs to show both peers reached directly",
                       lambda: con.command("neighs") == expected_neighs, 10, interval=0.2)
            replies = [
                ("stat", "logined\r\n"),
                ("ip", "%s %s\r\n" % (vip["alice"], vexnet_netmask(alice))),
                ("server", "%s:%d\r\n" % (r1.ip, r1.port)),
                ("path " + vip["bob"], "%s through\r\n" % vip["bob"]),
                ("path " + vip["carol"], "%s through\r\n" % vip["carol"]),
                ("path " + unused, "%s not conntected\r\n" % unused),
                ("neighs", expected_neighs),
            ]
            for line, expected in replies:
                assert con.command(line) == expected, (line, con.command(line), expected)


def case_stop_does_not_wait_for_the_index_query(build):
    """The index query hangs (a listener in the client's namespace takes the
    request and never answers, and the time-out is a minute). Ctrl-C ends the
    program all the same, at once: deleting the client abandons its query
    instead of waiting for it. The console goes with the program, closing its
    connection, and so does the query's connection."""
    with Lab(build, clients=1, relays=1, index1="127.0.0.1", index2="127.0.0.1") as L:
        c = L.clients[0]
        holder = socket_in(c.ns)
        try:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 80))
            holder.listen(1)
            holder.settimeout(10)
            c.start("nr", "u1", "pw1", IndexSrvTimerOut=60)
            query, _ = holder.accept()
            with query:
                query.settimeout(10)
                request = b""
                while b"\n\n" not in request:
                    data = query.recv(4096)
                    assert data, request
                    request += data
                assert request.startswith(b"GET /group/client_group_ip.php?group_name=nr&"), request
                with Console.open(c) as con:
                    # No server yet: the index query runs in svrquit.
                    status = con.command("stat")
                    assert status == "svrquit\r\n", status
                    c.process.send_signal(signal.SIGINT)
                    assert c.process.wait_exit(10) == 0, c.process.stderr()[-2000:]
                    assert con.read_to_end() == b""
                assert query.recv(4096) == b"", "the query's connection outlived the program"
        finally:
            holder.close()


# ---------------------------------------------------------------------------
# Many connections


def drop(sock, reset):
    """Closes without reading: a reset (SO_LINGER 0) or a plain close."""
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def connection_round(client, count, burst):
    """Opens `count` connections at once; the ones the console serves (up to
    its limit) get the prompt, the others are closed by it. Each served one
    asks for the burst of replies and is dropped without reading them, every
    other one with a reset. Returns how many were served."""
    socks = []
    try:
        for _ in range(count):
            s = socket_in(client.ns)
            socks.append(s)
            s.settimeout(5)
            s.connect(("127.0.0.1", CONSOLE_PORT))
        served = 0
        for s in socks:
            try:
                first = s.recv(len(PROMPT))
            except ConnectionResetError:
                first = b""
            assert first in (PROMPT, b""), first
            served += first == PROMPT
        for i, s in enumerate(socks):
            try:
                s.sendall(burst)
            except (BrokenPipeError, ConnectionResetError):
                pass  # one of those the console closed
            drop(s, reset=i % 2 == 0)
        return served
    finally:
        for s in socks:
            s.close()


def case_many_connections_while_forwarding(build):
    """Three rounds of 50 connections dropped mid-reply, while alice pings
    bob in rounds of 10: every ping is answered, the console served exactly
    its limit of connections each round, closes what was dropped (the
    client's descriptors return to their number), and answers afterwards."""
    with Lab(build, clients=2, relays=1) as L:
        vip = L.login_all("mc", ["alice", "bob"])
        alice, bob = L.clients
        alice.wait_ping(vip["bob"])
        wait_until("a full round of pings", lambda: alice.ping(vip["bob"], count=3, interval=0.05)[1] == 3, 10,
                   interval=0)
        baseline = open_fds(alice)

        done = threading.Event()
        rounds = []

        def pinger():
            while not done.is_set():
                rounds.append(alice.ping(vip["bob"], count=10, interval=0.05))
        thread = threading.Thread(target=pinger, daemon=True)
        thread.start()
        try:
            burst = (b"help\rneighs\rstat\rpath " + vip["bob"].encode() + b"\r") * 40
            served = [connection_round(alice, 50, burst) for _ in range(3)]
            # Let the pings run on past the last drops.
            wait_until("two more rounds of pings", lambda: len(rounds) >= 2, 10)
            start = len(rounds)
            wait_until("a ping round after the connections", lambda: len(rounds) > start, 10)
        finally:
            done.set()
            thread.join(timeout=15)
        assert served == [CONSOLE_CONNECTION_LIMIT] * 3, served
        lost = [out for sent, got, out in rounds if (sent, got) != (10, 10)]
        assert not lost, lost[0]
        wait_until("the dropped connections to be closed", lambda: open_fds(alice) == baseline, 5)
        with Console.open(alice) as con:
            assert con.command("stat") == "logined\r\n"
            assert con.command("path " + vip["bob"]) == "%s through\r\n" % vip["bob"]
        assert alice.process.running() and bob.process.running()


# ---------------------------------------------------------------------------
# Only the loopback address


def refused(ns, host):
    s = socket_in(ns)
    try:
        s.settimeout(5)
        s.connect((host, CONSOLE_PORT))
    except ConnectionRefusedError:
        return True
    finally:
        s.close()
    return False


def case_reached_only_through_loopback(build):
    """The console answers on 127.0.0.1 inside the client's namespace only:
    its eth0 address refuses the connection from its own namespace, from a
    peer's and from the servers'; its virtual address refuses it from a peer
    across the virtual LAN."""
    with Lab(build, clients=2, relays=1) as L:
        vip = L.login_all("lo", ["alice", "bob"])
        alice, bob = L.clients
        bob.wait_ping(vip["alice"])
        with Console.open(alice) as con:
            assert con.command("stat") == "logined\r\n"
        index_ns = L.prefix + "idx"
        for ns, host in ((alice.ns, alice.ip), (bob.ns, alice.ip), (index_ns, alice.ip), (bob.ns, vip["alice"])):
            assert refused(ns, host), (ns, host)


# ---------------------------------------------------------------------------
# The user-keys file


def case_user_keys_file_logs_in(build):
    """"meshwave -w" writes the file (mode 0600, the password only in its
    stored form); the client started with that file and nothing else asks
    the index server and logs in with the stored password form."""
    group, user, password = "ukg", "uk-user", "s3cret;=# x"
    with Lab(build, clients=1, relays=1) as L:
        path = os.path.join(L.tmp, "userkeys.conf")
        meshwave = os.path.join(L.build, "console", "meshwave")
        lab.run(["unshare", "--ipc", meshwave, "-w", path, "-g", group, "-u", user, "-p", password])
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, oct(os.stat(path).st_mode)
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        assert password not in text, text
        assert "passwd=%s\n" % lab.stored_password(password) in text, text

        L.index.set_body(group, L.relay_list())
        c = L.clients[0].start_with_file(path)
        c.process.wait_output(r"Login Success!", 20)
        requests = L.index.requests()
        assert len(requests) == 1, requests
        query = "group_name=%s&user_name=%s&passwd=%s " % (group, user, lab.stored_password(password))
        assert query in requests[0].text, requests[0].text
        register = L.relays[0].received("Register")[0]
        assert register.fields[1:4] == [group, user, lab.stored_password(password)], register.fields
        with Console.open(c) as con:
            assert con.command("stat") == "logined\r\n"
        assert c.interrupt() == 0


CASES = {
    "line_protocol": (case_line_protocol, 20),
    "commands_with_two_peers": (case_commands_with_two_peers, 25),
    "stop_does_not_wait_for_the_index_query": (case_stop_does_not_wait_for_the_index_query, 25),
    "many_connections_while_forwarding": (case_many_connections_while_forwarding, 30),
    "reached_only_through_loopback": (case_reached_only_through_loopback, 20),
    "user_keys_file_logs_in": (case_user_keys_file_logs_in, 20),
}

if __name__ == "__main__":
    sys.exit(lab.run_cases(CASES))
