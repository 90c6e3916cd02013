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
         [--cases WakeOutboundPlain,WakeInboundPlain,...] [--seconds 0.3]

Build the benchmark without sanitizers (for instance -DCMAKE_BUILD_TYPE=Release
-DCMAKE_CXX_FLAGS=-g -DMESHWAVE_TESTS=OFF); under valgrind a case runs about
fifty times slower than natively.
"""

import argparse
import os
import re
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


def calls_and_cost(path, function):
    """The calls of `function` and the instructions counted, from a callgrind
    output file (names may be compressed to "(id)" after their first use)."""
    names = {}
    total = 0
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
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return calls, total


def measure(bench, case, function, seconds, workdir):
    out = os.path.join(workdir, case + ".cg")
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--compress-strings=yes",
            "--toggle-collect=*%s*" % function, bench, "--benchmark_filter=BM_%s$" % case,
            "--benchmark_min_time=%s" % seconds]
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0 or "ERROR OCCURRED" in run.stdout:
        raise RuntimeError("%s failed:\n%s" % (case, run.stdout[-2000:]))
    calls, total = calls_and_cost(out, function)
    if calls == 0:
        raise RuntimeError("%s: no call of %s was counted" % (case, function))
    return calls, total


def main(argv=None):
    parser = argparse.ArgumentParser(description="instructions per data-path wake, by callgrind")
    parser.add_argument("bench", help="the meshwave-bench program")
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated subset of " + ",".join(CASES))
    parser.add_argument("--seconds", default="0.3", help="--benchmark_min_time of each case")
    args = parser.parse_args(argv)
    cases = [c for c in args.cases.split(",") if c]
    if any(c not in CASES for c in cases):
        parser.error("unknown case in --cases")
    with tempfile.TemporaryDirectory(prefix="mw-wake-") as workdir:
        print("| case | wakes counted | instructions per wake |")
        print("|---|---|---|")
        for case in cases:
            calls, total = measure(args.bench, case, CASES[case], args.seconds, workdir)
            print("| %s | %d | %d |" % (case, calls, total // calls), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
