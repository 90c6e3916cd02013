#!/usr/bin/env python3
"""Data path benchmark (by hand, as root; not a CI gate).

Measures, in the end-to-end lab's namespaces (tests/e2e/lab.py: a bridge, the
index and relay stand-ins, two client namespaces c1 and c2), for each path
between c1 and c2:

  - TCP throughput with iperf3, one stream, SECONDS (10) each way;
  - ping round-trip time, median and 99th percentile of 200 pings 10 ms apart;
  - CPU seconds per GB moved by the two forwarding processes together (user
    and system time from /proc/<pid>/stat over the two iperf3 runs, divided by
    the bytes iperf3 received), and for the relayed path the relay's too;
  - with --udp-rate RATE (iperf3's -b, say 150M): the same CPU per GB at that
    fixed UDP rate, SECONDS each way, and how often the two forwarders went to
    sleep per frame carried. Below every path's capacity the offered load is
    the same for all paths, so TCP's own dynamics play no part: this column
    compares the per-frame cost alone. With --udp-only only this column is
    measured, so that a run of the same length pairs about three times as
    many measurements.

The paths:

  veth           c1's eth0 to c2's eth0 over the bridge, no forwarder
  minifwd        bench/datapath/minifwd.c on both sides: a TAP set up like
                 vexNet, read -> sendto, recvfrom -> write, nothing else
  minifwd+des    the same with single DES-CBC per frame (the floor for the
                 encrypted data path)
  minifwd+hdr    minifwd with FILLER_BYTES filler bytes before each frame on
                 the wire, as many as meshwave's data-packet framing adds:
                 what those bytes alone cost
  meshwave       two meshwave clients sending directly (ForceForward=0,
                 measured once the relay sees no DataMsg any more)
  meshwave+des   the same with enable_encrypt=1 on both, measured once
                 every data packet between them is encrypted (kind "E")
  meshwave-relay two meshwave clients with ForceForward=1: every frame goes
                 as a DataMsg through meshwave-relay-standin
  meshwave@base  two meshwave clients of another build (--base BUILD) on
                 two more namespaces, c3 and c4, in a group of their own
                 with the same user names: the build before a change, say,
                 compared with meshwave pair by pair under --alternate

Runs the paths interleaved for ROUNDS (3) rounds, every other round in the
reverse order, and prints the median of each column as a table, then each
meshwave path against its forwarder (meshwave against minifwd and
minifwd+hdr, meshwave+des against minifwd+des) where both ran, from those
medians and round by round (the median of the ratios of the rounds, with
their quartiles), and writes the tables to --out.

With --alternate N a round instead starts each meshwave path beside its
forwarder (both run at once: their own TAPs, ports and addresses) and
measures the two one right after the other, N times, the order swapped each
time. A third table then gives, pair by pair, the median ratio and its
quartiles, and the mean ratio with its standard error. On a virtual machine whose speed drifts over minutes, two
measurements taken seconds apart compare better than two medians of rounds
taken minutes apart. With --together as well (and --udp-only) the two of
a pair carry their UDP streams at the same time, each with iperf3 ports of
its own, so that even the seconds between them drop out. With --restart as well,
both are stopped and started afresh before every pair: processes that stay
up for a whole run keep their CPUs and their memory, and with them an
offset of their own (two identical forwarders side by side have measured
5 % apart over a run of 40 pairs), which restarting spreads over the pairs.

With --pin every process that carries a stream sits on a CPU of its own:
the iperf3 client, the forwarder on each side and the iperf3 server, on
CPUs 0 to 3 (the second path of --together on 4 to 7). Left to the
scheduler, the two forwarders of a pair share a CPU in some measurements
and not in others, and which it is moves a measurement by up to a third
either way; pinned, both paths of a comparison run on the same four CPUs.

    sudo python3 bench/datapath/bench.py [--rounds 3] [--seconds 10]
         [--build build/release] [--out datapath-results.txt] [--no-build]
         [--paths minifwd,meshwave,...] [--udp-rate 150M] [--alternate N]
         [--udp-only] [--together] [--restart] [--pin] [--base BUILD]

It builds the release programs (cmake, as scripts/demo.sh does) unless
--no-build is given, compiles minifwd with "cc -O2 ... -lcrypto" into a
temporary directory, and installs iperf3 with apt-get when it is missing.
"""

import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import lab  # noqa: E402
import udp_probe  # noqa: E402
from lab import Lab, wait_until  # noqa: E402

PATHS = ["veth", "minifwd", "minifwd+des", "minifwd+hdr", "meshwave", "meshwave+des", "meshwave-relay",
         "meshwave@base"]
FWD_PORT = 19900
FWD_NET = ("10.9.0.1", "10.9.0.2", "255.255.255.0")
DES_KEY = "0123456789abcdef"
# A data packet carries besides its frame "STUN;<seq>;D;<user>;<kind>;<length>;"
# and a trailer of ";" and NUL: 32 bytes for a full-size frame from "alice",
# 30 from "bob". The filler takes the larger.
FILLER_BYTES = 32
# The UDP payload of the fixed-rate runs: a 1,128-byte IPv4 packet, well
# inside the interfaces' MTU of 1,200.
UDP_PAYLOAD = 1100
CLK_TCK = os.sysconf("SC_CLK_TCK")
# iperf3's own port; --together gives the second path of a pair the next one.
IPERF_PORT = 5201
# --pin: the CPUs of one stream's processes, by slot (the port after
# IPERF_PORT): the iperf3 client, the forwarders in c1 and c2, the iperf3 server.
PIN_CPUS = ((0, 1, 2, 3), (4, 5, 6, 7))


def cpu_seconds(pid):
    """User + system time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def cpu_since(pids, before):
    """CPU seconds the processes used since `before` (their cpu_seconds then)."""
    return sum(cpu_seconds(p) - c for p, c in zip(pids, before))


def sleeps(pid):
    """Voluntary context switches of all threads of a process so far."""
    total = 0
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "status")) as f:
                total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass  # a thread that ended meanwhile
    return total


def percentile(values, p):
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def udp_costs_together(runs):
    """The UDP cost of several running paths, measured over the same seconds:
    `runs` holds (bench, destination, forwarding pids, iperf3 port) each; the
    streams of all of them go one way at once, then the other way. Per run,
    its forwarders' CPU s/GB delivered and their sleeps per frame; bytes lost
    on the way are not counted."""
    pids = [p for _, _, run_pids, _ in runs for p in run_pids]
    cpu0 = {p: cpu_seconds(p) for p in pids}
    sleeps0 = {p: sleeps(p) for p in pids}
    delivered = [0.0] * len(runs)
    for reverse in (False, True):
        clients = [bench.udp_client(dst, port, reverse) for bench, dst, _, port in runs]
        outputs = [client.communicate()[0] for client in clients]  # all of them ended, even when one failed
        for i, (client, out) in enumerate(zip(clients, outputs)):
            if client.returncode != 0:
                raise RuntimeError("iperf3 UDP to %s failed:\n%s" % (runs[i][1], out[-500:]))
            total = json.loads(out)["end"]["sum"]
            delivered[i] += total["bytes"] * (1 - total["lost_percent"] / 100.0)
    costs = []
    for (_, _, run_pids, _), got in zip(runs, delivered):
        cpu = cpu_since(run_pids, [cpu0[p] for p in run_pids])
        slept = sum(sleeps(p) - sleeps0[p] for p in run_pids)
        costs.append((cpu / (got / 1e9), slept / (got / UDP_PAYLOAD)))
    return costs


def stop_all(running):
    """Stops the running paths (path -> what Bench.start returned) and forgets them."""
    for _, _, stop in running.values():
        stop()
    running.clear()


def udp_only_result(udp_cpu, udp_sleeps):
    """A measurement of the UDP cost alone: the other columns unmeasured."""
    return {"fwd": None, "rev": None, "rtt_med": None, "rtt_p99": None, "cpu": None, "relay_cpu": None,
            "udp_cpu": udp_cpu, "udp_sleeps": udp_sleeps}


class Bench:
    def __init__(self, L, minifwd, seconds, udp_rate=None, pair=None, group="bench", udp_only=False, pin=False):
        """Measures between the clients of `pair` (the lab's first two by
        default); meshwave logs them in to `group`. `base`, when set, is the
        Bench of the pair that runs the other build (meshwave@base). With
        `udp_only` a measurement is the UDP cost alone (no TCP, no ping);
        with `pin` each process of a stream on a CPU of its own (PIN_CPUS)."""
        self.L, self.minifwd, self.seconds, self.udp_rate = L, minifwd, seconds, udp_rate
        self.udp_only = udp_only
        self.pin = pin
        self.a, self.b = pair or L.clients[:2]
        self.group = group
        self.base = None
        self.relay = L.relays[0]
        self.servers = {}
        self.iperf_server(IPERF_PORT)

    def iperf_server(self, port):
        """An iperf3 server on `b` at `port`, started the first time it is asked for."""
        if port not in self.servers:
            server = self.L._spawn("iperf3 server %s:%d" % (self.b.tag, port),
                                   self.pinned(port - IPERF_PORT, 3,
                                               ["ip", "netns", "exec", self.b.ns, "iperf3", "-s", "-p", str(port),
                                                "--forceflush"]))
            server.wait_output(r"Server listening", 10)
            self.servers[port] = server

    def pinned(self, slot, role, argv):
        """`argv` run on the CPU of `role` (an index into PIN_CPUS' rows) in
        `slot`, with --pin; as it is without."""
        return ["taskset", "-c", str(PIN_CPUS[slot][role])] + argv if self.pin else argv

    def pin_forwarders(self, slot, pids):
        """With --pin: the forwarder in c1 and the one in c2, every thread of
        each, moved to their CPUs of `slot`."""
        if self.pin:
            for role, pid in enumerate(pids, start=1):
                subprocess.run(["taskset", "-a", "-p", "-c", str(PIN_CPUS[slot][role]), str(pid)], check=True,
                               stdout=subprocess.DEVNULL)

    # ---- the paths: each returns (destination address, forwarding pids, stop function) ----

    def veth(self):
        return self.b.ip, [], lambda: None

    def minifwd_pair(self, key=None, filler=0):
        procs = []
        for c, own, peer in ((self.a, FWD_NET[0], self.b.ip), (self.b, FWD_NET[1], self.a.ip)):
            argv = ["ip", "netns", "exec", c.ns, self.minifwd, "-t", "mfwd0", "-a", own, "-m", FWD_NET[2],
                    "-l", str(FWD_PORT), "-p", "%s:%d" % (peer, FWD_PORT)] + (["-k", key] if key else []) + \
                (["-x", str(filler)] if filler else [])
            p = self.L._spawn("minifwd " + c.tag, argv)
            p.wait_output(r"ready", 10)
            procs.append(p)
        self.a.wait_ping(FWD_NET[1], timeout=10)
        return FWD_NET[1], [p.pid for p in procs], lambda: [p.stop() for p in procs]

    def meshwave(self, force_forward, encrypt=False):
        users = ["alice", "bob"]
        vip = self.L.login_all(self.group, users, clients=[self.a, self.b], ForceForward=force_forward,
                               enable_encrypt=int(encrypt))
        self.a.wait_ping(vip["bob"])
        if force_forward == 0:
            self.a.wait_direct(vip["bob"], self.relay, timeout=30)
        if encrypt:
            self.wait_encrypted(vip)
        return vip["bob"], [c.process.pid for c in (self.a, self.b)], \
            lambda: [c.interrupt() for c in (self.a, self.b)]

    def wait_encrypted(self, vip):
        """Until a ping each way sees only encrypted data packets on c1's wire."""
        port = int({m[1]: m[3] for m in self.relay.members()}["alice"].split(":")[1])

        def encrypted():
            capture = udp_probe.start_capture(self.L, self.a, 5, port)
            answered = self.a.ping(vip["bob"], count=2, interval=0.1)[1] == 2 and \
                self.b.ping(vip["alice"], count=2, interval=0.1)[1] == 2
            capture.stop()
            packets = udp_probe.data_packets(capture)
            return answered and {p.user for p in packets} == {"alice", "bob"} and {p.kind for p in packets} == {"E"}
        wait_until("encrypted data packets", encrypted, 30, interval=0.5)

    def start(self, path):
        if path == "meshwave@base":
            return self.base.start("meshwave")
        if path == "veth":
            return self.veth()
        if path == "minifwd":
            return self.minifwd_pair()
        if path == "minifwd+des":
            return self.minifwd_pair(DES_KEY)
        if path == "minifwd+hdr":
            return self.minifwd_pair(filler=FILLER_BYTES)
        if path == "meshwave+des":
            return self.meshwave(0, encrypt=True)
        return self.meshwave(0 if path == "meshwave" else 1)

    # ---- measuring ----

    def rtts(self, dst):
        out = self.a.in_ns(self.pinned(0, 0, ["ping", "-n", "-c", "200", "-i", "0.01", "-W", "1", dst]), check=False)
        times = [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]
        if len(times) < 100:
            raise RuntimeError("ping to %s: only %d answers\n%s" % (dst, len(times), out[-500:]))
        return statistics.median(times), percentile(times, 99)

    def iperf(self, dst, reverse):
        argv = ["iperf3", "-c", dst, "-t", str(self.seconds), "-J"] + (["-R"] if reverse else [])
        out = self.a.in_ns(self.pinned(0, 0, argv))
        received = json.loads(out)["end"]["sum_received"]
        return received["bits_per_second"] / 1e6, received["bytes"]

    def udp_cost(self, dst, pids):
        """CPU s/GB of the forwarders and their sleeps per frame, with UDP at
        the fixed rate each way; bytes lost on the way are not counted."""
        return udp_costs_together([(self, dst, pids, IPERF_PORT)])[0]

    def udp_client(self, dst, port, reverse):
        """iperf3 sending UDP at the fixed rate to `dst` (from it, `reverse`), started."""
        argv = ["ip", "netns", "exec", self.a.ns, "iperf3", "-c", dst, "-p", str(port), "-u", "-b", self.udp_rate,
                "-l", str(UDP_PAYLOAD), "-t", str(self.seconds), "-J"] + (["-R"] if reverse else [])
        argv = self.pinned(port - IPERF_PORT, 0, argv)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def measure(self, path):
        dst, pids, stop = self.start(path)
        try:
            return self.measure_running(path, dst, pids)
        finally:
            stop()

    def alternate(self, pair, times, together=False, restart=False):
        """Both paths of a pair started side by side (a forwarder and meshwave
        coexist: their own TAPs, ports and addresses), then measured one right
        after the other `times` times, the order swapped each time; with
        `together` (UDP only) measured at the same time instead. With
        `restart` both are stopped and started again before every pair of
        measurements. Yields each such pair of measurements, by path."""
        running = {}
        try:
            for i in range(times):
                if restart or not running:
                    stop_all(running)
                    for path in pair:
                        running[path] = self.start(path)
                order = pair if i % 2 == 0 else pair[::-1]
                if together:
                    yield self.measure_together(order, running)
                    continue
                measured = {}
                for path in order:
                    dst, pids, _ = running[path]
                    measured[path] = self.measure_running(path, dst, pids)
                yield measured
        finally:
            stop_all(running)

    def measure_together(self, order, running):
        """The UDP cost of the running paths in `order`, over the same seconds:
        each its own iperf3 port, so that their streams do not meet."""
        runs = []
        for slot, path in enumerate(order):
            dst, pids, _ = running[path]
            owner = self.base if path == "meshwave@base" else self
            owner.iperf_server(IPERF_PORT + slot)
            owner.pin_forwarders(slot, pids)
            runs.append((owner, dst, pids, IPERF_PORT + slot))
        return {path: udp_only_result(*cost) for path, cost in zip(order, udp_costs_together(runs))}

    def measure_running(self, path, dst, pids):
        if path == "meshwave@base":
            return self.base.measure_running("meshwave", dst, pids)
        self.pin_forwarders(0, pids)
        if self.udp_only:
            return udp_only_result(*(self.udp_cost(dst, pids) if pids else (None, None)))
        med, p99 = self.rtts(dst)
        relay_pid = self.relay.process.pid
        cpu0 = [cpu_seconds(p) for p in pids]
        relay0 = cpu_seconds(relay_pid)
        fwd, fwd_bytes = self.iperf(dst, False)
        rev, rev_bytes = self.iperf(dst, True)
        gb = (fwd_bytes + rev_bytes) / 1e9
        cpu = cpu_since(pids, cpu0) / gb if pids else None
        relay_cpu = (cpu_seconds(relay_pid) - relay0) / gb if path == "meshwave-relay" else None
        udp_cpu = udp_sleeps = None
        if self.udp_rate and pids:
            udp_cpu, udp_sleeps = self.udp_cost(dst, pids)
        return {"fwd": fwd, "rev": rev, "rtt_med": med, "rtt_p99": p99, "cpu": cpu, "relay_cpu": relay_cpu,
                "udp_cpu": udp_cpu, "udp_sleeps": udp_sleeps}


def table(results, runs, seconds, udp_rate=None, udp_only=False):
    """The median of each column by path; `runs` says over what ("3 rounds")."""
    head = ["path", "TCP c1->c2 Mbit/s", "TCP c2->c1 Mbit/s", "RTT median ms", "RTT p99 ms",
            "clients CPU s/GB", "relay CPU s/GB"]
    keys = ["fwd", "rev", "rtt_med", "rtt_p99", "cpu", "relay_cpu"]
    if udp_rate:
        head += ["UDP %s CPU s/GB" % udp_rate, "UDP %s sleeps/frame" % udp_rate]
        keys += ["udp_cpu", "udp_sleeps"]
    rows = []
    for path in PATHS:
        row = [path]
        for k in keys:
            values = [r[k] for r in results[path] if r[k] is not None]
            if not values:
                row.append("-")
            elif k.startswith("rtt"):
                row.append("%.3f" % statistics.median(values))
            elif k in ("cpu", "relay_cpu", "udp_cpu", "udp_sleeps"):
                row.append("%.2f" % statistics.median(values))
            else:
                row.append("%.0f" % statistics.median(values))
        rows.append(row)
    if udp_only:
        what = "iperf3 UDP at %s only, %d s each way" % (udp_rate, seconds)
    else:
        what = "iperf3 one TCP stream %d s each way; 200 pings 10 ms apart" % seconds
    return "Medians of %s; %s.\n\n" % (runs, what) + markdown(head, rows)


def markdown(head, rows):
    """A table in Markdown, its columns padded to line up."""
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(r) for r in rows]
    return "\n".join(out) + "\n"


# Each meshwave path beside the forwarder that does the same work per frame.
# meshwave@base is the other build's meshwave (--base): the build before a
# change, say, or the same build to see how far two pairs differ by chance.
YARDSTICKS = [("meshwave", "minifwd"), ("meshwave", "minifwd+hdr"), ("meshwave+des", "minifwd+des"),
              ("meshwave", "meshwave@base")]


# The columns of both ratio tables: the measurement, its heading, and whether
# the ratio reads as a share of the yardstick (throughput) or a multiple of it.
RATIO_COLUMNS = [("fwd", "TCP c1->c2", True), ("rev", "TCP c2->c1", True), ("rtt_med", "RTT median", False),
                 ("cpu", "clients CPU/GB", False), ("udp_cpu", "UDP CPU/GB", False)]


def ratio_table(results):
    """Each meshwave path against its forwarder, from the medians of the
    same run: throughput as a share of the forwarder's, the ping median and
    the CPU per GB as multiples of the forwarder's."""
    def median(path, key):
        values = [r[key] for r in results[path] if r[key] is not None]
        return statistics.median(values) if values else None

    head = ["path", "against"] + [title for _, title, _ in RATIO_COLUMNS]
    rows = []
    for path, base in YARDSTICKS:
        cells = []
        for key, _, share in RATIO_COLUMNS:
            a, b = median(path, key), median(base, key)
            cells.append("-" if a is None or not b else "%.0f%%" % (100 * a / b) if share else "%.2fx" % (a / b))
        if any(c != "-" for c in cells):
            rows.append([path, base] + cells)
    return "\n" + markdown(head, rows) if rows else ""


def yardsticks_among(paths):
    """The (meshwave path, yardstick) pairs of YARDSTICKS of which both are in `paths`."""
    return [(path, base) for path, base in YARDSTICKS if path in paths and base in paths]


def quartiles(values):
    ordered = sorted(values)
    return percentile(ordered, 25), statistics.median(ordered), percentile(ordered, 75)


def mean_and_se(values):
    """The mean of `values` and its standard error (the standard deviation
    of one value over the square root of their number); no error for fewer
    than two values."""
    mean = statistics.mean(values)
    return mean, statistics.stdev(values) / math.sqrt(len(values)) if len(values) > 1 else None


def ratio_cell(ratios, share):
    """The median ratio, between brackets the quartiles, then the mean and
    its standard error: "1.04x (1.00-1.09) mean 1.043x se 0.010"."""
    q1, med, q3 = quartiles(ratios)
    mean, se = mean_and_se(ratios)
    if share:
        cell = "%.0f%% (%.0f-%.0f) mean %.1f%%" % (100 * med, 100 * q1, 100 * q3, 100 * mean)
        return cell + (" se %.1f%%" % (100 * se) if se is not None else "")
    cell = "%.2fx (%.2f-%.2f) mean %.3fx" % (med, q1, q3, mean)
    return cell + (" se %.3f" % se if se is not None else "")


def paired_table(paired, heading):
    """Each meshwave path against its yardstick (a forwarder, or
    meshwave@base), pair by pair of measurements taken close together (one
    right after the other or at once with --alternate, in the same round
    without): the median ratio, between brackets the quartiles of the
    ratios, and their mean with its standard error."""
    head = ["path", "against", "pairs"] + [title for _, title, _ in RATIO_COLUMNS]
    rows = []
    for (path, base), pairs in paired.items():
        row = [path, base, str(len(pairs))]
        for key, _, share in RATIO_COLUMNS:
            ratios = [m[path][key] / m[base][key] for m in pairs if m[path][key] and m[base][key]]
            row.append(ratio_cell(ratios, share) if ratios else "-")
        rows.append(row)
    return "\n%s:\n\n" % heading + markdown(head, rows) if rows else ""


def report(round_no, path, m, seconds_taken):
    def value(key, spec):
        return "-" if m[key] is None else spec % m[key]
    udp = "" if m["udp_cpu"] is None else "  udp cpu %.2f s/GB, %.2f sleeps/frame" % (m["udp_cpu"], m["udp_sleeps"])
    print("round %d %-15s fwd %7s rev %7s Mbit/s  rtt %s/%s ms  cpu %s s/GB%s  (%.0f s)" % (
        round_no, path, value("fwd", "%.0f"), value("rev", "%.0f"), value("rtt_med", "%.3f"), value("rtt_p99", "%.3f"),
        value("cpu", "%.2f"), udp, seconds_taken), flush=True)


def run_rounds(bench, paths, rounds, results):
    """Each path started, measured and stopped in turn, round after round,
    every other round in the reverse order, so that a drift of the machine
    over a round weighs on no path more than on another. Returns each
    meshwave path's measurements beside its yardstick's of the same round,
    by (path, yardstick)."""
    by_round = {}
    for r in range(rounds):
        measured = {}
        for path in paths if r % 2 == 0 else paths[::-1]:
            start = time.monotonic()
            m = bench.measure(path)
            results[path].append(m)
            measured[path] = m
            report(r + 1, path, m, time.monotonic() - start)
        for path, base in yardsticks_among(paths):
            by_round.setdefault((path, base), []).append({path: measured[path], base: measured[base]})
    return by_round


def run_alternating(bench, paths, rounds, times, results, together=False, restart=False):
    """--alternate: per round, each meshwave path and its yardstick side by
    side, measured in turn (with `restart`, started afresh for every pair);
    the pairs of measurements by (path, yardstick)."""
    paired = {}
    for r in range(rounds):
        for path, base in yardsticks_among(paths):
            start = time.monotonic()
            for measured in bench.alternate((base, path), times, together, restart):
                paired.setdefault((path, base), []).append(measured)
                for p, m in measured.items():
                    results[p].append(m)
                    report(r + 1, p, m, time.monotonic() - start)
                start = time.monotonic()
    return paired


def build(build_dir):
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh")], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DMESHWAVE_TESTS=OFF",
                    "-DMESHWAVE_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j%d" % os.cpu_count(), "--target", "meshwave", "meshwave-log",
                    "meshwave-index-standin", "meshwave-relay-standin"], check=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="meshwave data path benchmark")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--out", default="datapath-results.txt")
    parser.add_argument("--paths", help="comma-separated subset of " + ",".join(PATHS) +
                        " (default: all, meshwave@base only with --base)")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--udp-rate", help="also measure CPU per GB with UDP at this iperf3 rate (-b), e.g. 150M")
    parser.add_argument("--udp-only", action="store_true",
                        help="with --udp-rate: measure the UDP cost alone, without TCP and ping (about a third "
                             "of the time per measurement, so more pairs in the same run)")
    parser.add_argument("--alternate", type=int, metavar="N",
                        help="per round, start each meshwave path beside its yardstick (a forwarder, or "
                             "meshwave@base) and measure the two in turn N times; adds the table of ratios "
                             "pair by pair")
    parser.add_argument("--together", action="store_true",
                        help="with --alternate and --udp-only: measure the two paths of a pair at the same time, "
                             "each with its own iperf3 streams, instead of one after the other")
    parser.add_argument("--restart", action="store_true",
                        help="with --alternate: stop both paths of a pair and start them again before every pair "
                             "of measurements, so that where their processes landed does not carry over")
    parser.add_argument("--pin", action="store_true",
                        help="each process of a stream (iperf3 client, the two forwarders, iperf3 server) on a CPU "
                             "of its own: CPUs 0-3, and 4-7 for the second path of --together")
    parser.add_argument("--base", metavar="BUILD",
                        help="the build whose meshwave the path meshwave@base runs, on two more clients")
    args = parser.parse_args(argv)
    lab.require_root()
    paths = [p for p in args.paths.split(",") if p] if args.paths else \
        [p for p in PATHS if p != "meshwave@base" or args.base]
    if any(p not in PATHS for p in paths):
        parser.error("unknown path in --paths")
    if args.udp_only and not args.udp_rate:
        parser.error("--udp-only needs --udp-rate")
    if args.together and not (args.alternate and args.udp_only):
        parser.error("--together needs --alternate and --udp-only")
    if args.restart and not args.alternate:
        parser.error("--restart needs --alternate")
    if args.pin and os.cpu_count() < (8 if args.together else 4):
        parser.error("--pin needs 4 CPUs, 8 with --together")
    if ("meshwave@base" in paths) != bool(args.base):
        parser.error("the path meshwave@base and --base BUILD go together")
    if not shutil.which("iperf3"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "iperf3"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not args.no_build:
        build(args.build)
    tmp = tempfile.mkdtemp(prefix="mw-bench-")
    try:
        minifwd = os.path.join(tmp, "minifwd")
        subprocess.run(["cc", "-O2", "-Wall", "-Wno-deprecated-declarations", "-o", minifwd,
                        os.path.join(HERE, "minifwd.c"), "-lcrypto"], check=True)
        results = {p: [] for p in PATHS}
        paired = {}
        with Lab(args.build, clients=4 if args.base else 2, relays=1) as L:
            bench = Bench(L, minifwd, args.seconds, args.udp_rate, udp_only=args.udp_only, pin=args.pin)
            if args.base:
                for c in L.clients[2:]:
                    c.program = os.path.join(os.path.abspath(args.base), "console", "meshwave")
                bench.base = Bench(L, minifwd, args.seconds, args.udp_rate, pair=L.clients[2:], group="benchbase",
                               udp_only=args.udp_only, pin=args.pin)
            if args.alternate:
                paired = run_alternating(bench, paths, args.rounds, args.alternate, results, args.together,
                                         args.restart)
            else:
                paired = run_rounds(bench, paths, args.rounds, results)
        runs = "%d rounds" % args.rounds + (" of %d pairs" % args.alternate if args.alternate else "") + \
            (", the two of a pair at once" if args.together else "") + \
            (", started afresh for every pair" if args.restart else "") + \
            (", each process of a stream on a CPU of its own" if args.pin else "")
        text = table({p: results[p] for p in PATHS}, runs, args.seconds, args.udp_rate, args.udp_only) + \
            ratio_table(results) + paired_table(paired, "Pair by pair" if args.alternate else "Round by round")
        print("\n" + text)
        with open(args.out, "w") as f:
            f.write(text)
        print("written to %s" % args.out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
