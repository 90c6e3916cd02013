#!/usr/bin/env python3
"""Sends one ARP request per address out of an interface, as the host's
own stack would, and prints the replies that come back into it within the
time-out, one "ADDRESS MAC" line each. Run inside the namespace of the
interface (the end-to-end tests use it on meshwave's TAP interface, whose
answers come from meshwave's ARP proxy):

    arp_probe.py IFACE SECONDS ADDRESS...
"""

import fcntl
import socket
import struct
import sys
import time

ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4
SIOCGIFADDR = 0x8915


def interface_ip(sock, iface):
    req = struct.pack("256s", iface.encode()[:15])
    return fcntl.ioctl(sock.fileno(), SIOCGIFADDR, req)[20:24]


def main(argv):
    iface, seconds, addresses = argv[1], float(argv[2]), argv[3:]
    with open("/sys/class/net/%s/address" % iface) as f:
        mac = bytes.fromhex(f.read().strip().replace(":", ""))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind((iface, ETH_P_ARP))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        own_ip = interface_ip(u, iface)
    for a in addresses:
        arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, mac, own_ip, b"\0" * 6, socket.inet_aton(a))
        s.send(b"\xff" * 6 + mac + struct.pack("!H", ETH_P_ARP) + arp)
    wanted = {socket.inet_aton(a) for a in addresses}
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return 0
        s.settimeout(left)
        try:
            frame, addr = s.recvfrom(2048)
        except socket.timeout:
            return 0
        if addr[2] == PACKET_OUTGOING or len(frame) < 42:
            continue
        op, sender_mac, sender_ip, target_mac, target_ip = struct.unpack("!6xH6s4s6s4s", frame[14:42])
        if op == 2 and sender_ip in wanted and target_ip == own_ip and target_mac == mac:
            print("%s %s" % (socket.inet_ntoa(sender_ip), ":".join("%02x" % b for b in sender_mac)), flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
