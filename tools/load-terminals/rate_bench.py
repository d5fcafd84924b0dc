#!/usr/bin/env python3
"""rate_bench.py: the device server at a poll rate of its own choosing, beside poll-floor.

Runs device-server-bench (the device server alone, with a cloud link that only counts)
and poll-floor (the yardstick of tools/scale-bench, with a local mosquitto as its broker),
each with N terminals of its own (load-terminals, processes of at most --per-process),
both polling every --poll-ms. Over --window seconds it takes for each: rounds per second,
CPU per round and its share of one core (the scheduler's schedstat), system calls per
round (perf stat), and poll lateness from the terminals' kernel receive timestamps; and
the machine's steal time over the window.

    rate_bench.py --terminals 19000 --poll-ms 1900 --runs 3       # 10,000 rounds/s
    rate_bench.py --terminals 19000 --poll-ms 633 --cpu 2 --runs 3  # the one-core ceiling

--threads N runs the server's sessions on N io threads of their own (Server.Threads N).
--cpu C pins the server to core C (with --threads N to cores C to C+N-1) and poll-floor to
the next core (taskset), so that each has its cores (the terminals keep off them); a loop
that cannot keep up polls less often than asked (rounds per second below the offered
rate, its core's share near 100 %). The floor's round costs more than the server's here:
it also writes the MQTT PUBLISH and the standard-output line, which device-server-bench
leaves out.

Prints each run, then the median of the runs with min and max, and last one line
"rate-bench: {JSON}".
"""
import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "harness"))
sys.path.insert(0, str(HERE.parent / "scale-bench"))
from harness import (Children, Mosquitto, StreamCounter, find_binary,  # noqa: E402
                     free_port, wait_port)
from scale_bench import (Histogram, cpu_times, finish_syscall_count,  # noqa: E402
                         runtime_ns, start_syscall_count)


class ReportCounter(threading.Thread):
    """Adds up the reports/s of device-server-bench's once-a-second lines."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.total, self.lock = stream, 0, threading.Lock()

    def run(self):
        for raw in self.stream:
            for word in raw.decode(errors="replace").split():
                if word.startswith("reports/s="):
                    with self.lock:
                        self.total += int(word.split("=", 1)[1])

    def value(self):
        with self.lock:
            return self.total


def one_run(a, index):
    work = Path(tempfile.mkdtemp(prefix="rate-bench-"))
    children = Children(work)
    try:
        bench_bin = find_binary(None, a.build_dir,
                                "tools/load-terminals/device-server-bench", "bench")
        floor_bin = find_binary(None, a.build_dir, "tools/scale-bench/poll-floor", "floor")
        terminals_bin = find_binary(None, a.build_dir,
                                    "tools/load-terminals/load-terminals", "terminals")
        pin = (lambda cores: ["taskset", "-c", cores]) if a.cpu is not None else (lambda cores: [])
        server_cores = (None if a.cpu is None
                        else ",".join(str(a.cpu + i) for i in range(a.threads)))
        floor_core = None if a.cpu is None else str(a.cpu + a.threads)

        mqtt_port = free_port()
        if not Mosquitto(children, mqtt_port).start():
            sys.exit("rate-bench: mosquitto did not start")
        timing = ["--poll-ms", str(a.poll_ms), "--poll-delay-ms", str(a.poll_delay_ms)]
        server_port, floor_port = free_port(), free_port()
        server = children.spawn(pin(server_cores) + [bench_bin, "--port", str(server_port),
                                                     "--threads", str(a.threads)] + timing,
                                "server", subprocess.PIPE)
        reports = ReportCounter(server.stdout)
        reports.start()
        fleets = {"server": (server, server_port, reports)}
        if not a.no_floor:
            floor = children.spawn(
                pin(floor_core) +
                [floor_bin, "--port", str(floor_port), "--broker", f"127.0.0.1:{mqtt_port}"]
                + timing,
                "floor", subprocess.PIPE)
            fleets["floor"] = (floor, floor_port, StreamCounter(floor.stdout, b"payload:"))
        for name, (proc, port, _) in fleets.items():
            if not wait_port(port):
                sys.exit(f"rate-bench: {name} did not start: "
                         f"{(work / (name + '.err')).read_text()}")

        # With the two pinned, the terminals keep off their cores.
        others = [] if a.cpu is None else ["taskset", "-c", ",".join(
            str(c) for c in range(os.cpu_count()) if not a.cpu <= c <= a.cpu + a.threads)]
        procs = max(1, math.ceil(a.terminals / a.per_process))
        generators = {name: [] for name in fleets}
        for name, (_, port, _) in fleets.items():
            for i in range(procs):
                count = a.terminals // procs + (1 if i < a.terminals % procs else 0)
                argv = others + [terminals_bin, "--addr", f"127.0.0.1:{port}",
                                 "--count", str(count),
                                 "--first-id", str(1 + i * a.per_process),
                                 "--rate", str(max(1, math.ceil(count / a.connect_seconds))),
                                 "--poll-interval-ms", str(a.poll_ms)]
                generators[name].append(children.spawn(argv, f"terminals-{name}-{i}"))

        # Every terminal connected and polled a few times before the window.
        time.sleep(a.connect_seconds + a.poll_delay_ms / 1000 + 3 * a.poll_ms / 1000 + 2)
        for name, (proc, _, _) in fleets.items():
            if proc.poll() is not None:
                sys.exit(f"rate-bench: {name} ended: "
                         f"{(work / (name + '.err')).read_text()[-2000:]}")
        calls = {name: start_syscall_count(proc.pid, a.window)
                 for name, (proc, _, _) in fleets.items()}
        before = {name: (runtime_ns(proc.pid), counter.value())
                  for name, (proc, _, counter) in fleets.items()}
        machine0, t0 = cpu_times(), time.monotonic()
        time.sleep(a.window)
        span = time.monotonic() - t0
        after = {name: (runtime_ns(proc.pid), counter.value())
                 for name, (proc, _, counter) in fleets.items()}
        machine1 = cpu_times()
        calls = {name: finish_syscall_count(p) for name, p in calls.items()}

        out = {"run": index, "offered_rounds_per_s": round(a.terminals * 1000 / a.poll_ms, 1)}
        total = machine1["total"] - machine0["total"]
        out["steal_share"] = (round((machine1["steal"] - machine0["steal"]) / total, 4)
                              if total else None)
        for name in fleets:
            ns0, r0 = before[name]
            ns1, r1 = after[name]
            rounds = r1 - r0
            cpu = (ns1 - ns0) / 1e9
            out[f"{name}_rounds_per_s"] = round(rounds / span, 1)
            out[f"{name}_core_share"] = round(cpu / span, 3)
            out[f"{name}_cpu_us_per_round"] = round(cpu * 1e6 / rounds, 1) if rounds else None
            out[f"{name}_syscalls_per_round"] = (round(calls[name] / rounds, 2)
                                                 if calls[name] and rounds else None)
        for name, procs_ in generators.items():
            late = Histogram()
            for i, p in enumerate(procs_):
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
                lines = [l for l in (work / f"terminals-{name}-{i}.out").read_text().splitlines()
                         if l.startswith("figures: ")]
                if lines:
                    late.add(json.loads(lines[-1][len("figures: "):])["lateness_us"])
            out[f"{name}_lateness_us"] = {"p50": late.percentile(0.5), "p99": late.percentile(0.99),
                                          "max": late.max, "count": late.count}
        return out
    finally:
        children.stop_all()


def summary(runs):
    """Median, min and max of every figure over the runs."""
    def walk(values):
        if isinstance(values[0], dict):
            return {k: walk([v[k] for v in values]) for k in values[0] if k != "run"}
        nums = [v for v in values if v is not None]
        if not nums:
            return None
        return {"median": statistics.median(nums), "min": min(nums), "max": max(nums)}
    return walk(runs)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--terminals", type=int, default=19000, help="terminals per fleet")
    p.add_argument("--poll-ms", type=int, default=1900, help="poll interval of both (default 1900)")
    p.add_argument("--poll-delay-ms", type=int,
                   help="connection to first poll (default: --connect-seconds + 2 s, so that "
                        "the polls begin once every terminal is in: the terminals' lateness "
                        "covers the whole run, and an accept storm under the polls would count)")
    p.add_argument("--window", type=float, default=30.0)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--connect-seconds", type=float, default=10.0)
    p.add_argument("--per-process", type=int, default=2500,
                   help="terminals per load-terminals process")
    p.add_argument("--cpu", type=int,
                   help="pin the server to this core (and the next ones, one per "
                        "thread), the floor to the next")
    p.add_argument("--threads", type=int, default=1, help="the server's io threads for sessions")
    p.add_argument("--no-floor", action="store_true")
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    a = p.parse_args()
    if a.poll_delay_ms is None:
        a.poll_delay_ms = int((a.connect_seconds + 2) * 1000)
    runs = []
    for i in range(a.runs):
        r = one_run(a, i + 1)
        print("run: " + json.dumps(r), flush=True)
        runs.append(r)
    s = summary(runs)
    for name in ("server", "floor"):
        if f"{name}_rounds_per_s" not in s:
            continue
        def f(key, sub=None):
            v = s[key] if sub is None else s[key][sub]
            return "n/a" if v is None else f"{v['median']} ({v['min']}..{v['max']})"
        print(f"{name:6s} rounds/s {f(name + '_rounds_per_s')}, "
              f"core share {f(name + '_core_share')}, "
              f"CPU/round {f(name + '_cpu_us_per_round')} us, syscalls/round "
              f"{f(name + '_syscalls_per_round')}, "
              f"lateness p50 {f(name + '_lateness_us', 'p50')} us, "
              f"p99 {f(name + '_lateness_us', 'p99')} us, "
              f"max {f(name + '_lateness_us', 'max')} us")
    print(f"steal share of the machine's CPU time {f('steal_share')} (the machine is shared)")
    print("rate-bench: " + json.dumps({"runs": runs, "summary": s}), flush=True)


if __name__ == "__main__":
    main()
