#!/usr/bin/env python3
"""rate_bench.py: a server's poll rounds at rates of the benchmark's choosing, up to the
rate at which it saturates, beside poll-floor measured in the same run.

Two targets:
- device (default): device-server-bench, the device server alone with a cloud link that
  only counts; its yardstick is poll-floor without publishing (--publish 0).
- gateway: the whole gateway (ahu-gateway, its real MQTT client, a local mosquitto, the
  standard output written to a file), every report counted at a subscriber of topic "s";
  its poll interval is set through the benchmark knobs (AHU_BENCH_POLL_MS,
  AHU_BENCH_POLL_DELAY_MS). Its yardstick is poll-floor publishing to the same broker on
  "s", its standard output to a file too.

Each step offers one rate: --terminals terminals (load-terminals, processes of at most
--per-process) polled every terminals/rate seconds. It connects them, waits until each has
been polled a few times, then takes over --window seconds: rounds per second carried, CPU
per round and share of the cores (the scheduler's schedstat, every thread), the busiest
thread's share, system calls per round (perf stat), heap allocations per round (the
counter of tools/alloc-count), poll lateness from the terminals' kernel receive
timestamps, the broker's and the terminals' CPU, and the machine's steal time. Then the
same rate for poll-floor, on the first of the server's cores, with the same terminals'
cores: the two take turns, so that neither takes the other's terminals' time.

--sweep FROM:FACTOR:TO offers FROM rounds/s, then FACTOR times more each step, until a
loop saturates (it carries less than --saturated of what is offered: 0.95) or TO is
passed. The ceiling of a run is the most rounds per second a loop carried in any step.
--rates R1,R2,... offers the rates listed instead, in that order, and the summary gives
each rate's figures too. Without either, one step at --poll-ms.

Cores (--cpus LIST, e.g. 2-13): the first --cores of them (default: --threads) for the
server, then for the gateway target one for mosquitto and one for the subscriber (and
this script's reader of it), the rest for the terminals. The server's region is as wide
in every setting (--reserve-cores, by default the widest setting's), so that one that
takes fewer cores leaves the rest of it idle and the other parts keep their cores.
Everything is pinned (taskset); without --cpus nothing is. --threads 1,2 runs each
setting in turn in every run (one and two io threads for sessions, on as many cores by
default), so that the ratio of their ceilings comes from runs taken side by side.

    rate_bench.py --terminals 19000 --poll-ms 1900 --runs 3              # 10,000 rounds/s
    rate_bench.py --cpus 2-13 --threads 1,2 --sweep 20000:1.25:200000 --runs 3
    rate_bench.py --target gateway --cpus 2-13 --threads 1,2 --sweep 20000:1.25:150000
    rate_bench.py --target gateway --cpus 2-9 --rates 1900,10000,40000 --runs 3

Prints each step and each run, then per setting the median of the runs with min and
max, and last one line "rate-bench: {JSON}".
"""
import argparse
import json
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
sys.path.insert(0, str(HERE.parent / "scale-bench"))
from harness import (Children, Mosquitto, StreamCounter, find_binary,  # noqa: E402
                     free_port, gateway_config, start_platform, wait_port)
from scale_bench import (Histogram, cpu_times, finish_syscall_count,  # noqa: E402
                         read_allocations, runtime_ns, start_syscall_count,
                         syscall_breakdown)


def parse_cpus(text):
    """"2-5,8" as [2, 3, 4, 5, 8]."""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def pin(cpus):
    return ["taskset", "-c", cpu_list(cpus)] if cpus else []


def pin_running(pid, cpus):
    """Pins every thread of a running process."""
    if cpus:
        subprocess.run(["taskset", "-a", "-p", "-c", cpu_list(cpus), str(pid)],
                       stdout=subprocess.DEVNULL, check=False)


def runqueue_wait_ns(pid):
    """Time the threads of `pid` were ready to run but waited for a core (schedstat's
    second field), summed, in ns: what other work on the same cores took from it."""
    total = 0
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return None
    for task in tasks:
        try:
            total += int((task / "schedstat").read_text().split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


def thread_runtimes(pid):
    """{tid: (name, ns)} from the scheduler, for every thread of `pid`; the main thread
    (the gateway's cloud link and listener) is named "main"."""
    out = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return out
    for task in tasks:
        try:
            ns = int((task / "schedstat").read_text().split()[0])
            name = "main" if task.name == str(pid) else (task / "comm").read_text().strip()
            out[task.name] = (name, ns)
        except (OSError, ValueError, IndexError):
            pass
    return out


class LatestTotal(threading.Thread):
    """Follows a growing file and keeps the last number that `pattern` (one group) found
    in it: a running total that a child prints every few milliseconds."""

    def __init__(self, path, pattern):
        super().__init__(daemon=True)
        self.path, self.pattern = Path(path), re.compile(pattern)
        self.total, self.lock, self.stopped = 0, threading.Lock(), threading.Event()
        self.start()

    def run(self):
        offset, rest = 0, b""
        while not self.stopped.wait(0.01):
            try:
                with open(self.path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except OSError:
                continue
            offset += len(chunk)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for line in reversed(lines):
                m = self.pattern.search(line.decode(errors="replace"))
                if m:
                    with self.lock:
                        self.total = int(m.group(1))
                    break

    def value(self):
        with self.lock:
            return self.total

    def stop(self):
        self.stopped.set()


def count_in_file(path, marker):
    """How often `marker` occurs in a file, read in pieces."""
    count, tail = 0, b""
    try:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 22):
                data = tail + chunk
                count += data.count(marker)
                tail = data[-(len(marker) - 1):]
    except OSError:
        return None
    return count


class Layout:
    """Which cores each part of the benchmark runs on (empty lists: unpinned)."""

    def __init__(self, a, cores, reserved):
        cpus = parse_cpus(a.cpus) if a.cpus else []
        self.server, self.broker, self.subscriber, self.terminals = [], [], [], []
        if not cpus:
            return
        need = reserved + (2 if a.target == "gateway" else 0) + 1
        if len(cpus) < need:
            sys.exit(f"rate-bench: --cpus {a.cpus} gives {len(cpus)} cores; this setting needs "
                     f"at least {need} ({reserved} for the server, "
                     f"{'2 for the broker and subscriber, ' if a.target == 'gateway' else ''}"
                     f"the rest for the terminals)")
        # The server's region is as large in every setting: a setting with fewer cores
        # leaves the rest idle, so that every setting's terminals, broker and subscriber
        # run on the same cores.
        self.server, rest = cpus[:cores], cpus[reserved:]
        if a.target == "gateway":
            self.broker, self.subscriber, rest = rest[:1], rest[1:2], rest[2:]
        self.terminals = rest


class Run:
    """One run: the broker and the platform stand-in (gateway target) for all its steps,
    and for each step a fresh server or floor with fresh terminals."""

    def __init__(self, a, threads, cores, reserved):
        self.a, self.threads = a, threads
        self.layout = Layout(a, cores, reserved)
        self.work = Path(tempfile.mkdtemp(prefix="rate-bench-"))
        self.children = Children(self.work)
        b = a.build_dir
        self.bins = {
            "terminals": find_binary(None, b, "tools/load-terminals/load-terminals", "terminals"),
            "floor": find_binary(None, b, "tools/poll-floor/poll-floor", "floor"),
        }
        if a.target == "device":
            self.bins["server"] = find_binary(
                None, b, "tools/device-server-bench/device-server-bench", "bench")
        else:
            self.bins["server"] = find_binary(None, b, "ahu-gateway", "gateway")
        preload = Path(b) / "tools/alloc-count/liballoc-count-preload.so"
        self.preload = str(preload.resolve()) if preload.is_file() else None
        self.mqtt_port = self.platform_url = None
        self.subscriber = None
        self.steps = 0

    def start_shared(self):
        if self.a.target != "gateway":
            return
        self.mqtt_port = free_port()
        broker = Mosquitto(self.children, self.mqtt_port)
        if not broker.start():
            sys.exit("rate-bench: mosquitto did not start")
        pin_running(broker.proc.pid, self.layout.broker)
        self.broker_pid = broker.proc.pid
        self.platform_url = start_platform(self.children, "bench",
                                           broker=f"127.0.0.1:{self.mqtt_port}").url
        sub = self.children.spawn(pin(self.layout.subscriber) + [
            "mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.mqtt_port), "-t", "s", "-q", "0"],
            "subscriber", subprocess.PIPE)
        # devSend only: the devLogin and devLogout of each terminal are no rounds.
        self.subscriber = StreamCounter(sub.stdout, b'"action":"devSend"')
        self.subscriber_pid = sub.pid
        time.sleep(0.5)  # subscribed before the first report

    def stop(self):
        self.children.stop_all()

    def start_server(self, name, poll_ms, delay_ms):
        """The server of this step (the device server or the gateway), or the floor; its
        pid, port and a function giving its rounds so far."""
        a, port = self.a, free_port()
        step_dir = self.work / name
        step_dir.mkdir()
        allocs = step_dir / "allocations"
        env = dict(os.environ, AHU_ALLOC_COUNT_FILE=str(allocs))
        timing = ["--poll-ms", str(poll_ms), "--poll-delay-ms", str(delay_ms)]
        if name.startswith("floor"):
            argv = [self.bins["floor"], "--port", str(port), "--report-ms", "50"] + timing
            if a.target == "gateway":
                argv += ["--broker", f"127.0.0.1:{self.mqtt_port}", "--topic", "s"]
            else:
                argv += ["--publish", "0"]
            out = open(step_dir / "stdout", "wb")
            proc = self.children.spawn(pin(self.layout.server[:1]) + argv, name, out)
            rounds = LatestTotal(self.work / f"{name}.err", r"rounds=(\d+)")
            allocs = None
        elif a.target == "device":
            argv = [self.bins["server"], "--port", str(port), "--threads", str(self.threads),
                    "--count-ms", "50"] + timing
            proc = self.children.spawn(pin(self.layout.server) + argv, name,
                                       open(step_dir / "stdout", "wb"), env=env)
            rounds = LatestTotal(step_dir / "stdout", r"^count: reports=(\d+)")
        else:
            gateway_config(step_dir / "config.toml", {
                "Server.RunMode": "WARNING", "Server.Addr": "127.0.0.1", "Server.Port": port,
                "Server.Threads": self.threads,
                "Nimbra.Server": self.platform_url,
                "Nimbra.ProductKey": "bench", "Nimbra.DeviceCode": "bench-gw",
                "Nimbra.Debug": False})
            env.update(AHU_BENCH_POLL_MS=str(poll_ms), AHU_BENCH_POLL_DELAY_MS=str(delay_ms))
            if self.preload:
                env["LD_PRELOAD"] = self.preload
            else:
                allocs = None
            out = open(step_dir / "stdout", "wb")
            proc = self.children.spawn(pin(self.layout.server) + [
                self.bins["server"], "--config-dir", str(step_dir)], name, out, cwd=step_dir,
                env=env)
            rounds = None  # counted at the subscriber
        if not wait_port(port, 15, alive=lambda: proc.poll() is None):
            sys.exit(f"rate-bench: {name} did not start: {self.children.stderr_tail(name)}")
        return proc, port, rounds, allocs, step_dir

    def step(self, kind, rate):
        """One offered rate for the server ("server") or the floor ("floor")."""
        a = self.a
        self.steps += 1
        name = f"{kind}-{self.steps}"
        poll_ms = max(1, round(a.terminals * 1000 / rate))
        delay_ms = int((a.connect_seconds + 2) * 1000)
        proc, port, follower, alloc_file, step_dir = self.start_server(name, poll_ms, delay_ms)
        # The gateway target counts every loop's reports at the subscriber.
        gateway_rounds = a.target == "gateway"
        if follower is not None and gateway_rounds:
            follower.stop()
        rounds = self.subscriber.value if gateway_rounds else follower.value
        received0 = self.subscriber.value() if gateway_rounds else None

        procs = max(1, math.ceil(a.terminals / a.per_process))
        generators = []
        for i in range(procs):
            count = a.terminals // procs + (1 if i < a.terminals % procs else 0)
            argv = pin(self.layout.terminals) + [
                self.bins["terminals"], "--addr", f"127.0.0.1:{port}", "--count", str(count),
                "--first-id", str(1 + i * a.per_process),
                "--rate", str(max(1, math.ceil(count / a.connect_seconds))),
                "--poll-interval-ms", str(poll_ms)]
            generators.append(self.children.spawn(argv, f"{name}-terminals-{i}"))

        # Every terminal connected and polled a few times before the window.
        time.sleep(a.connect_seconds + delay_ms / 1000 + a.warmup_polls * poll_ms / 1000 + 1)
        if proc.poll() is not None:
            sys.exit(f"rate-bench: {name} ended: {self.children.stderr_tail(name)}")
        calls = start_syscall_count(proc.pid, a.window)
        threads0 = thread_runtimes(proc.pid)
        ns0, r0 = runtime_ns(proc.pid), rounds()
        wait0 = runqueue_wait_ns(proc.pid)
        gens0 = sum(runtime_ns(g.pid) or 0 for g in generators)
        broker0 = runtime_ns(self.broker_pid) if a.target == "gateway" else None
        sub0 = runtime_ns(self.subscriber_pid) if a.target == "gateway" else None
        allocs0 = read_allocations(alloc_file) if alloc_file else None
        machine0, t0 = cpu_times(), time.monotonic()
        time.sleep(a.window)
        span = time.monotonic() - t0
        ns1, r1 = runtime_ns(proc.pid), rounds()
        wait1 = runqueue_wait_ns(proc.pid)
        threads1 = thread_runtimes(proc.pid)
        gens1 = sum(runtime_ns(g.pid) or 0 for g in generators)
        broker1 = runtime_ns(self.broker_pid) if a.target == "gateway" else None
        sub1 = runtime_ns(self.subscriber_pid) if a.target == "gateway" else None
        allocs1 = read_allocations(alloc_file) if alloc_file else None
        machine1 = cpu_times()
        calls = finish_syscall_count(calls)

        offered = a.terminals * 1000 / poll_ms
        carried = r1 - r0
        cpu = (ns1 - ns0) / 1e9
        out = {"offered_rounds_per_s": round(offered, 1),
               "rounds_per_s": round(carried / span, 1),
               "carried_share": round(carried / span / offered, 3),
               "core_share": round(cpu / span, 3),
               # Ready but kept waiting for a core (other work on it): what it lacked.
               "runqueue_wait_share": (round((wait1 - wait0) / 1e9 / span, 3)
                                       if wait0 is not None and wait1 is not None else None),
               "cpu_us_per_round": round(cpu * 1e6 / carried, 2) if carried else None,
               "syscalls_per_round": (round(calls / carried, 2) if calls and carried else None),
               "allocations_per_round": (round((allocs1 - allocs0) / carried, 3)
                                         if carried and allocs0 is not None
                                         and allocs1 is not None else None)}
        busiest = sorted(((ns - threads0.get(tid, (name_, 0))[1]) / 1e9 / span, name_)
                         for tid, (name_, ns) in threads1.items())[::-1]
        out["threads_core_share"] = [[n, round(s, 3)] for s, n in busiest[:4] if s >= 0.01]
        if self.layout.terminals:
            out["terminals_core_share"] = round((gens1 - gens0) / 1e9 / span
                                                / len(self.layout.terminals), 3)
        if broker0 is not None and broker1 is not None:
            out["broker_core_share"] = round((broker1 - broker0) / 1e9 / span, 3)
        if sub0 is not None and sub1 is not None:
            out["subscriber_core_share"] = round((sub1 - sub0) / 1e9 / span, 3)
        total = machine1["total"] - machine0["total"]
        out["steal_share"] = (round((machine1["steal"] - machine0["steal"]) / total, 4)
                              if total else None)
        if a.breakdown > 0 and out["syscalls_per_round"]:
            # By name, over a while after the window: each name's share of all the calls
            # then, times the window's calls per round.
            by_name = syscall_breakdown(proc.pid, a.breakdown) or {}
            every = by_name.pop("total", 0)
            if every:
                out["syscalls_by_name"] = {
                    k: round(n / every * out["syscalls_per_round"], 2)
                    for k, n in sorted(by_name.items(), key=lambda kv: -kv[1]) if n}

        late = Histogram()
        for i, g in enumerate(generators):
            g.send_signal(signal.SIGTERM)
            g.wait(timeout=30)
            lines = [ln for ln in (self.work / f"{name}-terminals-{i}.out").read_text()
                     .splitlines() if ln.startswith("figures: ")]
            if lines:
                late.add(json.loads(lines[-1][len("figures: "):])["lateness_us"])
        out["lateness_us"] = {"p50": late.percentile(0.5), "p99": late.percentile(0.99),
                              "max": late.max}
        if gateway_rounds:
            # Every report written is one the subscriber must receive: let the last ones
            # arrive, then compare.
            before, settled = -1, time.monotonic() + 10
            while self.subscriber.value() != before and time.monotonic() < settled:
                before = self.subscriber.value()
                time.sleep(0.5)
        proc.terminate()
        proc.wait(timeout=30)
        if gateway_rounds:
            written = count_in_file(step_dir / "stdout", b"payload:")
            out["reports_written"] = written
            out["reports_received"] = self.subscriber.value() - received0
        else:
            follower.stop()
        for f in step_dir.glob("stdout"):
            f.unlink()  # the standard output of a fast run is large
        return out

    def sweep(self, rates):
        """Each rate for the server, then the floor, until each has saturated. Returns
        the steps and the ceilings."""
        steps, ceilings, saturated = [], {}, set()
        for rate in rates:
            for kind in ("server", "floor"):
                if kind in saturated or (kind == "floor" and self.a.no_floor):
                    continue
                r = self.step(kind, rate)
                r["loop"] = kind
                print(f"  step: threads={self.threads} {kind}: " + json.dumps(r), flush=True)
                steps.append(r)
                ceilings[kind] = max(ceilings.get(kind, 0), r["rounds_per_s"])
                if r["carried_share"] < self.a.saturated:
                    saturated.add(kind)
            if "server" in saturated and ("floor" in saturated or self.a.no_floor):
                break
        return steps, ceilings, saturated


def offered_rates(a):
    if a.rates:
        return [float(r) for r in a.rates.split(",")]
    if not a.sweep:
        return [a.terminals * 1000 / a.poll_ms]
    start, factor, end = (float(x) for x in a.sweep.split(":"))
    rates, r = [], start
    while r <= end * 1.0001:
        rates.append(r)
        r *= factor
    return rates


def median_min_max(values):
    nums = [v for v in values if v is not None]
    if not nums:
        return None
    return {"median": round(statistics.median(nums), 4), "min": min(nums), "max": max(nums)}


def fmt(v):
    return "n/a" if v is None else f"{v['median']} ({v['min']} to {v['max']})"


FIGURES = ("core_share", "runqueue_wait_share", "cpu_us_per_round", "syscalls_per_round",
           "allocations_per_round", "terminals_core_share", "broker_core_share",
           "subscriber_core_share", "steal_share")


def by_rate(results, kind):
    """{offered rate: {figure: median, min and max over the runs}} for `kind`'s steps."""
    rates = {}
    for r in results:
        for step in r["steps"]:
            if step["loop"] == kind:
                rates.setdefault(step["offered_rounds_per_s"], []).append(step)
    out = {}
    for rate, steps in rates.items():
        f = out[rate] = {key: median_min_max([s.get(key) for s in steps])
                         for key in ("rounds_per_s",) + FIGURES}
        names = {n for s in steps for n in s.get("syscalls_by_name", {})}
        if names:
            f["syscalls_by_name"] = {
                n: median_min_max([s["syscalls_by_name"].get(n, 0) for s in steps
                                   if "syscalls_by_name" in s]) for n in names}
    return out


def ratios_to_floor(results, saturated):
    """{offered rate: {figure: the server's over the floor's, per run}} for CPU and system
    calls per round, from the runs in which both carried the rate."""
    out = {}
    for key in ("cpu_us_per_round", "syscalls_per_round"):
        per_rate = {}
        for r in results:
            loops = {}
            for step in r["steps"]:
                if step["carried_share"] >= saturated:
                    loops[(step["loop"], step["offered_rounds_per_s"])] = step
            for (loop, rate), step in loops.items():
                floor = loops.get(("floor", rate))
                if loop == "server" and floor and step.get(key) and floor.get(key):
                    per_rate.setdefault(rate, []).append(round(step[key] / floor[key], 3))
        for rate, values in per_rate.items():
            out.setdefault(rate, {})[key] = median_min_max(values)
    return {rate: {k: f.get(k) for k in ("cpu_us_per_round", "syscalls_per_round")}
            for rate, f in out.items()}


def at_ceiling(steps, kind):
    """The step in which `kind` carried the most rounds."""
    mine = [s for s in steps if s["loop"] == kind]
    return max(mine, key=lambda s: s["rounds_per_s"]) if mine else None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--target", choices=("device", "gateway"), default="device")
    p.add_argument("--terminals", type=int, default=19000, help="terminals per step")
    p.add_argument("--poll-ms", type=int, default=1900,
                   help="the poll interval of a single step, without --sweep (default 1900)")
    p.add_argument("--sweep", help="FROM:FACTOR:TO offered rounds per second")
    p.add_argument("--rates", help="R1,R2,... offered rounds per second, each in turn")
    p.add_argument("--saturated", type=float, default=0.95,
                   help="a loop that carries less than this share of the offered rounds has "
                        "saturated (default 0.95)")
    p.add_argument("--window", type=float, default=15.0)
    p.add_argument("--warmup-polls", type=float, default=3.0,
                   help="polls of every terminal before the window (default 3)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--breakdown", type=float, default=0.0,
                   help="seconds after each window to count system calls by name (default 0: "
                        "not counted)")
    p.add_argument("--connect-seconds", type=float, default=5.0)
    p.add_argument("--per-process", type=int, default=2500,
                   help="terminals per load-terminals process")
    p.add_argument("--cpus", help="cores to pin everything to, e.g. 2-13 (see above)")
    p.add_argument("--cores", type=int,
                   help="cores for the server (default: as many as its io threads)")
    p.add_argument("--reserve-cores", type=int,
                   help="cores kept for the server in every setting (default: as many as the "
                        "largest setting takes); those a setting does not use stay idle")
    p.add_argument("--threads", default="1",
                   help="io threads for sessions, or a list of settings taken in turn: 1,2")
    p.add_argument("--no-floor", action="store_true")
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    a = p.parse_args()
    if a.rates and a.sweep:
        p.error("--rates and --sweep exclude each other")
    settings = [int(t) for t in a.threads.split(",")]
    rates = offered_rates(a)
    print(f"rate-bench: target {a.target}, {a.terminals} terminals, offered "
          + ", ".join(f"{r:.0f}" for r in rates) + f" rounds/s; load average "
          + " ".join(Path("/proc/loadavg").read_text().split()[:3]), flush=True)
    if a.cpus:
        os.sched_setaffinity(0, parse_cpus(a.cpus)[-1:])  # this script's own threads

    runs = {t: [] for t in settings}
    reserved = a.reserve_cores or max(a.cores or t for t in settings)
    for i in range(a.runs):
        for threads in settings:
            run = Run(a, threads, a.cores or threads, max(reserved, a.cores or threads))
            try:
                run.start_shared()
                steps, ceilings, saturated = run.sweep(rates)
            finally:
                run.stop()
            result = {"run": i + 1, "threads": threads, "ceilings": ceilings,
                      "saturated": sorted(saturated), "steps": steps,
                      "load_average": float(Path("/proc/loadavg").read_text().split()[0])}
            print(f"run {i + 1} threads={threads}: ceilings " + json.dumps(ceilings)
                  + f", saturated {sorted(saturated)}", flush=True)
            runs[threads].append(result)

    summary = {}
    for threads, results in runs.items():
        s = {}
        for kind in ("server", "floor"):
            ceilings = [r["ceilings"].get(kind) for r in results]
            if all(c is None for c in ceilings):
                continue
            best = [at_ceiling(r["steps"], kind) for r in results]
            best = [b for b in best if b]
            s[kind] = {"rounds_per_s": median_min_max(ceilings)}
            for key in FIGURES:
                s[kind][key] = median_min_max([b.get(key) for b in best])
            s[kind]["saturated_in_runs"] = sum(kind in r["saturated"] for r in results)
            if a.rates:
                s[kind]["by_rate"] = by_rate(results, kind)
        if not a.no_floor:
            s["ratio_to_floor"] = ratios_to_floor(results, a.saturated)
        summary[threads] = s
        for rate, f in s.get("ratio_to_floor", {}).items():
            print(f"threads={threads} offered {rate}: server over floor, per run: CPU/round "
                  f"{fmt(f['cpu_us_per_round'])}, syscalls/round {fmt(f['syscalls_per_round'])}")
        for kind, v in s.items():
            if kind == "ratio_to_floor":
                continue
            print(f"threads={threads} {kind:6s} {'ceiling' if a.sweep else 'rounds/s'} "
                  f"{fmt(v['rounds_per_s'])} (saturated in {v['saturated_in_runs']} of "
                  f"{len(results)} runs); at it: core share {fmt(v['core_share'])} (kept "
                  f"waiting for a core {fmt(v['runqueue_wait_share'])}), "
                  f"CPU/round {fmt(v['cpu_us_per_round'])} us, syscalls/round "
                  f"{fmt(v['syscalls_per_round'])}, allocations/round "
                  f"{fmt(v['allocations_per_round'])}, broker core {fmt(v['broker_core_share'])}"
                  f", subscriber core {fmt(v['subscriber_core_share'])}"
                  f", terminals' cores {fmt(v['terminals_core_share'])}, steal "
                  f"{fmt(v['steal_share'])}")
            for rate, f in v.get("by_rate", {}).items():
                print(f"  threads={threads} {kind:6s} offered {rate}: rounds/s "
                      f"{fmt(f['rounds_per_s'])}, CPU/round {fmt(f['cpu_us_per_round'])} us, "
                      f"syscalls/round {fmt(f['syscalls_per_round'])}, allocations/round "
                      f"{fmt(f['allocations_per_round'])}, core share {fmt(f['core_share'])}, "
                      f"steal {fmt(f['steal_share'])}")
                if "syscalls_by_name" in f:
                    names = sorted(f["syscalls_by_name"].items(),
                                   key=lambda kv: -kv[1]["median"])
                    print("    by name: " + ", ".join(f"{n} {fmt(m)}" for n, m in names
                                                      if m["median"] >= 0.01))
    if len(settings) == 2:
        one, two = settings
        ratios = [b["ceilings"].get("server") / r["ceilings"]["server"]
                  for r, b in zip(runs[one], runs[two])
                  if r["ceilings"].get("server") and b["ceilings"].get("server")]
        summary["ratio"] = median_min_max([round(x, 3) for x in ratios])
        print(f"server ceiling, threads={two} over threads={one}, per run: "
              f"{fmt(summary['ratio'])}")
    print("rate-bench: " + json.dumps({"runs": runs, "summary": summary}), flush=True)


if __name__ == "__main__":
    main()
