#!/usr/bin/env python3
"""error_cost.py: what the gateway log's error records cost the device server.

Runs device-server-bench (the device server alone) against load-terminals with silent
units: every unit registers and then answers nothing, so each poll round ends in the
answer wait's timeout and its error record "接收指令超时" with the call-stack listing.
The same load runs at log level INFO (the records written to the bench's standard
output, a pipe that this script drains) and at CRITICAL (none written); the server's
CPU time per round in the two is the cost of the records. The runs alternate between
the levels.

    error_cost.py --build-dir build --units 10000 --window 30 --runs 3

Prints each run, then per level the median CPU per round with min and max, and the
ratio INFO / CRITICAL (median, and min and max over the runs paired in order).
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")
POLL_DELAY_MS = 2000  # from a connection to its first poll (the gateway's is 10 s)
POLL_MS = 10000       # the gateway's poll interval; the answer wait is its 5 s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


class Drain(threading.Thread):
    """Reads a child's output; counts error records, keeps the last value of a key."""

    def __init__(self, stream, key=None):
        super().__init__(daemon=True)
        self.stream, self.key, self.value, self.errors = stream, key, 0, 0
        self.start()

    def run(self):
        for line in self.stream:
            if b"[ERRO]" in line:
                self.errors += 1
            if self.key and line.startswith(b"t="):
                for item in line.split():
                    if item.startswith(self.key):
                        self.value = int(item[len(self.key):])


def one_run(args, level):
    port = free_port()
    bench = subprocess.Popen(
        [str(args.build_dir / "tools/device-server-bench/device-server-bench"), "--port", str(port),
         "--level", level, "--poll-ms", str(POLL_MS), "--poll-delay-ms", str(POLL_DELAY_MS)],
        stdout=subprocess.PIPE)
    bench_out = Drain(bench.stdout)
    time.sleep(0.5)
    connect_s = args.units / args.rate
    settle_s = connect_s + POLL_DELAY_MS / 1000 + POLL_MS / 1000  # every unit polled once
    terminals = subprocess.Popen(
        [str(args.build_dir / "tools/load-terminals/load-terminals"), "--addr",
         f"127.0.0.1:{port}", "--count", str(args.units), "--rate", str(args.rate),
         "--silent", "--seconds", str(int(settle_s + args.window + 3))],
        stdout=subprocess.PIPE)
    polls = Drain(terminals.stdout, b"ignored=")
    time.sleep(settle_s)
    cpu0, polls0, errors0 = cpu_seconds(bench.pid), polls.value, bench_out.errors
    time.sleep(args.window)
    cpu1, polls1, errors1 = cpu_seconds(bench.pid), polls.value, bench_out.errors
    terminals.wait()
    bench.terminate()
    bench.wait()
    rounds = polls1 - polls0
    return {"level": level, "cpu_s": cpu1 - cpu0, "rounds": rounds,
            "errors": errors1 - errors0,
            "us_per_round": (cpu1 - cpu0) * 1e6 / rounds if rounds else float("nan")}


def figure(values):
    v = sorted(values)
    return v[len(v) // 2], v[0], v[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", type=Path, default=Path("build"))
    p.add_argument("--units", type=int, default=10000)
    p.add_argument("--rate", type=int, default=5000, help="connections per second")
    p.add_argument("--window", type=float, default=30.0, help="seconds measured per run")
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()

    print(f"error_cost: {args.units} silent units, poll every {POLL_MS} ms, "
          f"{args.window:.0f} s measured per run; load average before: "
          f"{open('/proc/loadavg').read().split()[0]}", flush=True)
    results = {"INFO": [], "CRITICAL": []}
    for r in range(args.runs):
        for level in ("CRITICAL", "INFO"):
            res = one_run(args, level)
            results[level].append(res)
            print(f"run {r + 1} {level:8}: cpu {res['cpu_s']:.2f} s, {res['rounds']} rounds, "
                  f"{res['us_per_round']:.1f} us/round, {res['errors']} error records",
                  flush=True)
    for level in ("CRITICAL", "INFO"):
        med, lo, hi = figure([x["us_per_round"] for x in results[level]])
        print(f"{level:8}: CPU per round {med:.1f} us (min {lo:.1f}, max {hi:.1f})")
    ratios = [i["us_per_round"] / c["us_per_round"]
              for i, c in zip(results["INFO"], results["CRITICAL"])]
    crit = figure([x["us_per_round"] for x in results["CRITICAL"]])[0]
    info = figure([x["us_per_round"] for x in results["INFO"]])[0]
    _, lo, hi = figure(ratios)
    print(f"INFO / CRITICAL: {info / crit:.2f} (median over median; pairs {lo:.2f} to {hi:.2f}); "
          f"load average after: {open('/proc/loadavg').read().split()[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
