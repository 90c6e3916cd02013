#!/usr/bin/env python3
"""Instructions per loop wake of the data path, counted by callgrind (by hand,
as root; not a CI gate).

Runs the wake cases of meshwave-bench (bench/bench_data_path_wake.cpp) under
valgrind's callgrind, counting only inside one wake: CStunBase::RunWake for
the client (due timers, poll, the read, the data path, the send or the TAP
write), the floor's wake function for the floor (poll, one read, one send).
It prints the user-space instructions per wake of each case. The kernel's
work is not counted, and the counts do not depend on the machine's load, so
two builds can be compared on a busy machine; a change that brings back text
parsing, formatting or allocation per frame shows at once.

    sudo python3 bench/datapath/wake_instructions.py BUILD/bench/meshwave-bench
         [--cases WakeOutboundPlain,WakeInboundPlain,...] [--seconds 0.3] [--pages]

With --pages it also counts the pages one wake touches, code and data: on a
kernel that switches page tables at each system call without tagging the TLB
(page-table isolation without PCID, as in many virtual machines) each of
them costs a page-table walk after every poll, read and send, whatever the
instruction count. Callgrind then simulates caches whose lines are pages
(64 of them), and the benchmark reads 128 pages of its own between two wakes
(MESHWAVE_BENCH_EVICT_PAGES), so every data page a wake touches misses once
in it: data pages = (D1mr + D1mw) / wakes. Code pages are the distinct pages
of the instructions that ran in at least half of the wakes; code lines, the
distinct 64-byte lines of those instructions; and "fullest set" the most of
those lines that fall on one set of an instruction cache of 32 KB, 8 ways
and 64-byte lines (this machine's): above 8 the wake's own code evicts
itself, and spread functions that share a set cost far more than the pages
they lie on.

It installs valgrind with apt-get when it is missing. Build the benchmark
without sanitizers (for instance -DCMAKE_BUILD_TYPE=Release
-DCMAKE_CXX_FLAGS=-g -DMESHWAVE_TESTS=OFF); under valgrind a case runs about
fifty times slower than natively.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Case -> the function that one wake of it is.
CASES = {
    "WakeOutboundPlain": "CStunBase::RunWake",
    "WakeInboundPlain": "CStunBase::RunWake",
    "WakeOutboundEncrypted": "CStunBase::RunWake",
    "WakeInboundEncrypted": "CStunBase::RunWake",
    "WakeOutboundFloor": "FloorWakeOutbound",
    "WakeInboundFloor": "FloorWakeInbound",
}


def calls_of(path, function):
    """The calls of `function` counted in a callgrind output file (names may
    be compressed to "(id)" after their first use)."""
    names = {}
    calls = 0
    pending = None
    with open(path) as f:
        for line in f:
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                if m.group(3) is not None:
                    names[m.group(2)] = m.group(3)
                pending = names.get(m.group(2), "") if m.group(1) == "cfn" else None
                continue
            if line.startswith("calls=") and pending is not None:
                if function in pending:
                    calls += int(line.split("=")[1].split()[0])
                pending = None
    return calls


# Caches of 64 lines of one page each, fully associative: a TLB's worth.
PAGE_CACHES = ["--cache-sim=yes", "--dump-instr=yes", "--I1=262144,64,4096", "--D1=262144,64,4096",
               "--LL=8388608,64,4096"]


def event_totals(path):
    """The totals line of a callgrind output file, by event name."""
    events, totals = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:") or line.startswith("totals:"):
                totals = [int(v) for v in line.split()[1:]]
    return dict(zip(events, totals))


# The instruction cache whose sets "fullest set" counts: 32 KB, 8 ways, 64-byte lines.
ICACHE_LINE_BITS = 6
ICACHE_SETS = 64


def code_footprint(path, least_runs):
    """Distinct 4 KB pages, distinct 64-byte lines, and the most lines on one
    instruction-cache set, of the instructions that ran at least `least_runs`
    times (positions "instr line", subposition compression as callgrind writes)."""
    lines = set()
    addr = 0
    after_call = False
    with open(path) as f:
        for line in f:
            if line.startswith("calls="):
                after_call = True
                continue
            if not line or line[0] not in "0123456789+-*":
                continue
            fields = line.split()
            pos = fields[0]
            if pos.startswith("0x"):
                addr = int(pos, 16)
            elif pos[0] in "+-":
                step = int(pos[1:], 16) if pos[1:].startswith("0x") else int(pos[1:])
                addr += step if pos[0] == "+" else -step
            elif pos != "*":
                continue
            if after_call:  # the call's inclusive cost, not an instruction's count
                after_call = False
                continue
            if len(fields) > 2 and int(fields[2]) >= least_runs:
                lines.add(addr >> ICACHE_LINE_BITS)
    pages = {line >> (12 - ICACHE_LINE_BITS) for line in lines}
    per_set = collections.Counter(line % ICACHE_SETS for line in lines)
    return len(pages), len(lines), max(per_set.values(), default=0)


def measure(bench, case, function, seconds, workdir, pages=False):
    out = os.path.join(workdir, case + ".cg")
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--compress-strings=yes",
            "--toggle-collect=*%s*" % function] + (PAGE_CACHES if pages else []) + [
            bench, "--benchmark_filter=BM_%s$" % case, "--benchmark_min_time=%s" % seconds]
    env = dict(os.environ, MESHWAVE_BENCH_EVICT_PAGES="1") if pages else None
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    if run.returncode != 0 or "ERROR OCCURRED" in run.stdout:
        raise RuntimeError("%s failed:\n%s" % (case, run.stdout[-2000:]))
    calls = calls_of(out, function)
    if calls == 0:
        raise RuntimeError("%s: no call of %s was counted" % (case, function))
    events = event_totals(out)
    if not pages:
        return calls, events["Ir"], None, None
    data = (events.get("D1mr", 0) + events.get("D1mw", 0)) / calls
    return calls, events["Ir"], code_footprint(out, calls // 2), data


def main(argv=None):
    parser = argparse.ArgumentParser(description="instructions per data-path wake, by callgrind")
    parser.add_argument("bench", help="the meshwave-bench program")
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated subset of " + ",".join(CASES))
    parser.add_argument("--seconds", default="0.3", help="--benchmark_min_time of each case")
    parser.add_argument("--pages", action="store_true",
                        help="also the code pages and lines and the data pages one wake touches")
    args = parser.parse_args(argv)
    cases = [c for c in args.cases.split(",") if c]
    if any(c not in CASES for c in cases):
        parser.error("unknown case in --cases")
    if not shutil.which("valgrind"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "valgrind"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    with tempfile.TemporaryDirectory(prefix="mw-wake-") as workdir:
        print("| case | wakes counted | instructions per wake |" +
              (" code pages | code lines | fullest set | data pages |" if args.pages else ""))
        print("|---|---|---|" + ("---|---|---|---|" if args.pages else ""))
        for case in cases:
            calls, total, code, data = measure(args.bench, case, CASES[case], args.seconds, workdir, args.pages)
            pages = " %d | %d | %d | %.1f |" % (code + (data,)) if args.pages else ""
            print("| %s | %d | %d |%s" % (case, calls, total // calls, pages), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
