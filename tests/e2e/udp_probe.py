#!/usr/bin/env python3
"""Watches and writes UDP datagrams on an interface, for the end-to-end
tests that look at meshwave's traffic on the wire. Run inside the namespace
of the interface:

    udp_probe.py capture IFACE SECONDS PORT
        prints every IPv4 UDP datagram to or from PORT that passes IFACE
        within SECONDS, one line each as it arrives:
        "<src ip>:<port> <dst ip>:<port> <payload in hex>"
    udp_probe.py send SRC_IP:PORT DST_IP:PORT HEX
        sends one datagram with that source address and port (which may be
        a port another program has bound) through a raw socket
    udp_probe.py sink IP:PORT
        binds IP:PORT and prints every datagram that arrives there, one
        line each: "<src ip>:<port> <payload in hex>"; never answers (as a
        name server on port 53 that reads every query and never answers)

Capture and sink print "ready" first, once their socket is open. The tests and the
data path benchmark import it for start_capture, data_packets and send_from,
which run it in a client's namespace.
"""

import os
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003  # outgoing frames reach only sockets of every protocol
ETH_P_IP = 0x0800
IPPROTO_UDP = 17


def split_addr(text):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


def capture(iface, seconds, port):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, ETH_P_ALL))
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return 0
        s.settimeout(left)
        try:
            frame = s.recv(65535)
        except socket.timeout:
            return 0
        if frame[12:14] != struct.pack("!H", ETH_P_IP):
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != IPPROTO_UDP:
            continue
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
        if port not in (sport, dport):
            continue
        payload = ip[ihl + 8:min(total, ihl + ulen)]
        print("%s:%d %s:%d %s" % (socket.inet_ntoa(ip[12:16]), sport, socket.inet_ntoa(ip[16:20]), dport,
                                  payload.hex()), flush=True)


def sink(addr):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(split_addr(addr))
        print("ready", flush=True)
        while True:
            payload, (ip, port) = s.recvfrom(65535)
            print("%s:%d %s" % (ip, port, payload.hex()), flush=True)


def send(src, dst, payload):
    (sip, sport), (dip, dport) = split_addr(src), split_addr(dst)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, IPPROTO_UDP) as s:
        s.bind((sip, 0))
        # Checksum 0: none (IPv4), so the header needs no pseudo-header sum.
        s.sendto(struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload, (dip, 0))
    return 0


# ---------------------------------------------------------------------------
# Used by the tests, in the lab's own process

DATA_HEADER = b"STUN;000000000;D;"


class DataPacket:
    """A captured 'D' datagram: addresses and the body's leading fields
    ("<user>;<kind>;<frame length>;<payload>;" NUL)."""

    def __init__(self, src, dst, body):
        self.src, self.dst = src, dst
        self.body = body
        fields = body.split(b";", 3)
        self.user = fields[0].decode("latin-1")
        self.kind = fields[1].decode("latin-1") if len(fields) > 1 else ""
        self.length = fields[2].decode("latin-1") if len(fields) > 2 else ""

    def __repr__(self):
        return "DataPacket(%s -> %s %s;%s;%s)" % (self.src, self.dst, self.user, self.kind, self.length)


def start_capture(lab, client, seconds, port, iface="eth0"):
    """Starts a capture on the client's interface (eth0, or its TAP device
    "vexNet") in its namespace (a lab process, so it ends with the lab);
    returns it once it listens."""
    return _start_in(lab, client, ["capture", iface, str(seconds), str(port)])


def _start_in(lab, client, args):
    """Runs this program with `args` in the client's namespace as a lab
    process; returns it once it printed "ready"."""
    argv = ["ip", "netns", "exec", client.ns, sys.executable, os.path.abspath(__file__)] + args
    p = lab._spawn("%s %s" % (args[0], client.tag), argv)
    p.wait_output(r"(?m)^ready$", 10)
    return p


def datagrams(capture):
    """Every datagram a capture printed so far: (source "ip:port",
    destination "ip:port", payload bytes)."""
    out = []
    for line in capture.stdout().splitlines():
        words = line.split(" ")
        if len(words) == 3:
            out.append((words[0], words[1], bytes.fromhex(words[2])))
    return out


def message_name(payload):
    """The name of the message that an 'R' or 'U' datagram carries, else
    None."""
    if payload.startswith(b"STUN;") and payload[15:17] in (b"R;", b"U;"):
        return payload[len(DATA_HEADER):].split(b";", 1)[0].decode("latin-1")
    return None


def data_packets(capture):
    """The 'D' datagrams a capture printed so far."""
    return packets_among(datagrams(capture))


def packets_among(datagrams_):
    """The 'D' datagrams among (source, destination, payload) triples."""
    return [DataPacket(src, dst, payload[len(DATA_HEADER):]) for src, dst, payload in datagrams_
            if payload.startswith(DATA_HEADER)]


def start_sink(lab, client, addr):
    """Starts a sink on `addr` in the client's namespace (a lab process, so
    it ends with the lab); returns it once it listens."""
    return _start_in(lab, client, ["sink", addr])


def sink_payloads(sink_process):
    """The payloads a sink printed so far."""
    out = []
    for line in sink_process.stdout().splitlines():
        words = line.split(" ")
        if len(words) == 2:
            out.append(bytes.fromhex(words[1]))
    return out


def send_from(client, src, dst, payload):
    """Sends one datagram from the client's namespace with the given source
    address and port."""
    client.in_ns([sys.executable, os.path.abspath(__file__), "send", src, dst, payload.hex()])


def main(argv):
    if len(argv) == 5 and argv[1] == "capture":
        return capture(argv[2], float(argv[3]), int(argv[4]))
    if len(argv) == 5 and argv[1] == "send":
        return send(argv[2], argv[3], bytes.fromhex(argv[4]))
    if len(argv) == 3 and argv[1] == "sink":
        return sink(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
